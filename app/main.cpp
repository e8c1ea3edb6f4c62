#include "app/cli.h"

int main(int argc, char** argv) { return tabrix::runCli(argc, argv); }
