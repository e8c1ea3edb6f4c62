#pragma once

#include "app/view_request.h"

namespace tabrix {

// viewer: the window the program opens without a command (none: no window).
int runCli(int argc, char** argv, app::ViewerEntry viewer = nullptr);

}  // namespace tabrix
