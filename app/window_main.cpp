// The window program: the same command line, with the window as its viewer.
#include "app/cli.h"
#include "viewer/window/viewer_main.h"

int main(int argc, char** argv) { return tabrix::runCli(argc, argv, &tabrix::window::runViewer); }
