// The viewer window over SDL: the program's window when it has no command.
#pragma once
#include "app/view_request.h"

namespace tabrix::window {

// Opens the window on the files of request and runs it until it is closed;
// returns the exit status.
int runViewer(const FormatRegistry& registry, const app::ViewRequest& request);

}  // namespace tabrix::window
