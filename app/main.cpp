#include "app/cli.h"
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
    return tabrix::runCli(argc, argv, &launchWindow);
#else
    return tabrix::runCli(argc, argv);
#endif
}
