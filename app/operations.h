// The --script and --op operations of --decode and --convert, applied
// between loading and writing.
#pragma once
#include <string>
#include <vector>

#include "convert/script.h"
#include "core/image.h"
#include "core/progress.h"
#include "processing/operation_args.h"

namespace tabrix::app {

// Applies the image operations of script, then ops, in order to the
// document and to every frame of its animation. Returns the exit status: 0,
// or kExitFailed after printing why (the operation and the reason), or the
// interrupted status on Ctrl-C.
int applyOperations(const std::string& file, ImageDocument& document, const Script& script,
                    const std::vector<ImageOperation>& ops);

// The same for a worker: false when progress asked to stop; a failure throws
// std::invalid_argument naming the operation and the reason.
bool applyOperationsTo(ImageDocument& document, const std::vector<ImageOperation>& ops, Progress& progress,
                       const Script& script = {});

}  // namespace tabrix::app
