#include "platform/output_target.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tabrix {

namespace {

[[noreturn]] void fail(int error, std::string reason = {}) {
    throw OutputTargetError{error, reason.empty() ? std::string(std::strerror(error)) : std::move(reason)};
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string canonical(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// A link in this process's own descriptor folder (/dev/stdout, /dev/fd/N):
// its "target" is the text the kernel shows for an open descriptor, a
// pipe:[...] name or a file that must not be replaced behind the shell's
// back, so the descriptor itself is the output.
int ownDescriptor(const std::string& link) {
    static const std::string fdFolder = canonical("/proc/self/fd");
    if (fdFolder.empty() || canonical(folderOf(link)) != fdFolder) return -1;
    const std::string digits = link.substr(link.find_last_of('/') + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::atoi(digits.c_str());
}

std::string readLink(const std::string& link, off_t sizeHint) {
    std::vector<char> buffer(size_t(sizeHint > 0 ? sizeHint : PATH_MAX) + 1);
    for (;;) {
        const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) fail(errno);
        if (size_t(n) < buffer.size()) return std::string(buffer.data(), size_t(n));
        if (buffer.size() > 16 * PATH_MAX) fail(ENAMETOOLONG);
        buffer.resize(buffer.size() * 2);
    }
}

int connectSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) fail(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(errno);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int e = errno;
        ::close(fd);
        fail(e);
    }
    // A reader that only reads needs no bytes from us.
    shutdown(fd, SHUT_RD);
    return fd;
}

// Character devices and FIFOs: no truncation, no temporary file.
// O_NONBLOCK keeps open from waiting for a FIFO's reader (or a serial
// line's carrier); writes block again afterwards.
int openNode(const std::string& path, mode_t expectedType) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENXIO && expectedType == S_IFIFO) fail(ENXIO, "No process reads from the FIFO");
        fail(errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != expectedType) {
        // Replaced between the look and the open: never write into a
        // regular file without the temporary-file path.
        ::close(fd);
        fail(EAGAIN, "The target changed while it was opened");
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        fail(e);
    }
    return fd;
}

}  // namespace

OutputTarget::OutputTarget(const std::string& name) : path_(name) {
    struct stat st;
    bool exists = true;
    for (int depth = 0;; ++depth) {
        if (lstat(path_.c_str(), &st) != 0) {
            if (errno != ENOENT) fail(errno);
            exists = false;  // a new name, or a dangling link's target
            break;
        }
        if (!S_ISLNK(st.st_mode)) break;
        if (const int fd = ownDescriptor(path_); fd >= 0) {
            handle_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (handle_ < 0) fail(errno);
            return;
        }
        if (depth == kMaxLinkDepth) fail(ELOOP);
        const std::string target = readLink(path_, st.st_size);
        if (target.empty()) fail(ENOENT);
        // A relative link is relative to the folder the link lives in.
        path_ = target[0] == '/' || path_.find('/') == std::string::npos ? target : folderOf(path_) + "/" + target;
    }
    if (exists && S_ISDIR(st.st_mode)) fail(EISDIR);
    if (exists && S_ISCHR(st.st_mode)) {
        handle_ = openNode(path_, S_IFCHR);
    } else if (exists && S_ISFIFO(st.st_mode)) {
        handle_ = openNode(path_, S_IFIFO);
    } else if (exists && S_ISBLK(st.st_mode)) {
        handle_ = openNode(path_, S_IFBLK);
    } else if (exists && S_ISSOCK(st.st_mode)) {
        handle_ = connectSocket(path_);
    } else {
        int error = 0;
        atomic_ = std::make_unique<AtomicFile>(path_, &error);
        if (error) fail(error);
        handle_ = atomic_->release();
    }
}

OutputTarget::~OutputTarget() {
    if (handle_ >= 0) ::close(handle_);
}

int OutputTarget::release() {
    const int h = handle_;
    handle_ = -1;
    return h;
}

bool OutputTarget::commit() { return atomic_ ? atomic_->commit() : true; }

}  // namespace tabrix
