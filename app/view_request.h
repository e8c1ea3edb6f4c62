// What the command line hands to the viewer window.
#pragma once
#include <string>
#include <vector>

#include "app/startup.h"
#include "processing/operation_args.h"

namespace tabrix {

class FormatRegistry;

namespace app {

struct ViewRequest {
    std::vector<std::string> files;  // files, folders and shows, as given
    StartupOptions startup;
    // The start-up colour record, applied to every picture loaded.
    std::vector<ImageOperation> ops;
};

// The window's entry point; the program without a window has none.
using ViewerEntry = int (*)(const FormatRegistry& registry, const ViewRequest& request);

}  // namespace app
}  // namespace tabrix
