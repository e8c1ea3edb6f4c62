// The window program: the same command line, with the window as its viewer.
#include <malloc.h>

#include "app/cli.h"
#include "viewer/window/viewer_main.h"

int main(int argc, char** argv) {
    // One heap for every thread: the loaders' and the composer's freed
    // buffers then go back to the system instead of staying resident in a
    // heap per thread beside the picture shown.
    ::mallopt(M_ARENA_MAX, 1);
    return tabrix::runCli(argc, argv, &tabrix::window::runViewer);
}
