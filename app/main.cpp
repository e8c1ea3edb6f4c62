#include "app/cli.h"

#include <cstdio>
#include <cstdlib>
#ifdef TABRIX_WINDOW_PROGRAM
#include "app/window_launch.h"

namespace {

char** gArgv = nullptr;

int launchWindow(const tabrix::FormatRegistry&, const tabrix::app::ViewRequest&) {
    return tabrix::app::execWindowProgram(gArgv);
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef TABRIX_WINDOW_PROGRAM
    gArgv = argv;
    const int status = tabrix::runCli(argc, argv, &launchWindow);
#else
    const int status = tabrix::runCli(argc, argv);
#endif
#if defined(__SANITIZE_ADDRESS__)
    return status;  // the leak check runs at a normal exit
#else
    // Everything the command wrote is closed by now; what remains is static
    // teardown, which only costs a short run its pages.
    std::fflush(nullptr);
    std::_Exit(status);
#endif
}
