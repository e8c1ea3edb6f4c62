// The window links SDL and its sixty-odd libraries, whose loading would cost
// every command-line run several milliseconds; it lives in its own program.
#include "app/window_launch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/runner.h"

namespace tabrix::app {

namespace {

// The directory of the running executable. Never taken from PATH, the
// environment or argv[0], so nothing outside can choose what runs.
std::string ownDirectory() {
    std::string path(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || size_t(n) >= path.size()) return {};
    path.resize(size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

int execWindowProgram(char** argv) {
    const std::string dir = ownDirectory();
    if (dir.empty()) {
        printProgramError("this build has no viewer window (cannot find the program's own directory)");
        return kExitFailed;
    }
    const std::string program = dir + "/" + kWindowProgram;
    std::fflush(stdout);
    std::fflush(stderr);
    execv(program.c_str(), argv);
    const int error = errno;
    printProgramError("this build has no viewer window (" + program + ": " + std::strerror(error) + ")");
    return kExitFailed;
}

}  // namespace tabrix::app
