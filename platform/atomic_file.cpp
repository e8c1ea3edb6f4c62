#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/streams.h"

namespace tabrix {

AtomicFile::AtomicFile(std::string target, int* error) : target_(std::move(target)) {
    std::string folder = ".";
    size_t slash = target_.find_last_of('/');
    if (slash != std::string::npos) folder = slash == 0 ? "/" : target_.substr(0, slash);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    temp_ = (folder == "/" ? "" : folder) + "/." + base + ".tabrix-XXXXXX";
    handle_ = mkstemp(temp_.data());
    if (handle_ < 0) {
        if (!error) throw OUTFILEERROR::WriteFailed;
        *error = errno;
        committed_ = true;  // nothing to remove
        return;
    }
    fcntl(handle_, F_SETFD, FD_CLOEXEC);
    // The new file gets the old one's permissions, else the usual ones.
    struct stat st;
    mode_t mode;
    if (stat(target_.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(handle_, mode);
}

AtomicFile::~AtomicFile() {
    if (handle_ >= 0) ::close(handle_);
    if (!committed_) ::unlink(temp_.c_str());
}

int AtomicFile::release() {
    int h = handle_;
    handle_ = -1;
    return h;
}

bool AtomicFile::commit() {
    int fd = handle_ >= 0 ? handle_ : ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    if (fd != handle_) ::close(fd);
    if (!synced) return false;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return false;
    committed_ = true;
    return true;
}

}  // namespace tabrix
