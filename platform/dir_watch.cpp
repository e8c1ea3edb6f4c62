#include "platform/dir_watch.h"

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

namespace tabrix {

DirectoryWatch::DirectoryWatch(const std::string& directory) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (inotify_add_watch(fd_, directory.c_str(), kEvents) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

DirectoryWatch::~DirectoryWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool DirectoryWatch::poll() {
    if (fd_ < 0) return false;
    // Any event at all means the list is stale; the events themselves do not
    // matter, so they are read in bulk and dropped.
    alignas(inotify_event) char buffer[4096];
    bool fired = false;
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            fired = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EAGAIN: drained
    }
    return fired;
}

}  // namespace tabrix
