#include "app/cli.h"
#ifdef TABRIX_WINDOW
#include "viewer/window/viewer_main.h"
#endif

int main(int argc, char** argv) {
#ifdef TABRIX_WINDOW
    return tabrix::runCli(argc, argv, &tabrix::window::runViewer);
#else
    return tabrix::runCli(argc, argv);
#endif
}
