#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/streams.h"

namespace tabrix {

namespace {

// When this process started: temporary files last written before then and
// held by no writer were left by a run that was killed.
const timespec kProcessStart = [] {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}();

// Read once, before any thread runs: asking changes it for a moment, and
// other threads may be creating files meanwhile.
const mode_t kProcessUmask = [] {
    const mode_t m = umask(0);
    umask(m);
    return m;
}();

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

bool isTemporaryName(std::string_view name) {
    constexpr std::string_view kTag = ".tabrix-";
    constexpr size_t kRandom = 6;  // mkstemp's XXXXXX
    if (name.size() < 2 + kTag.size() + kRandom || name[0] != '.') return false;
    if (name.substr(name.size() - kRandom - kTag.size(), kTag.size()) != kTag) return false;
    for (char c : name.substr(name.size() - kRandom))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

int removeStaleTemporaries(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return 0;
    const int dirHandle = dirfd(dir);
    int removed = 0;
    while (const dirent* entry = readdir(dir)) {
        if (!isTemporaryName(entry->d_name)) continue;
        const int fd = openat(dirHandle, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // A live writer holds its lock until the file is renamed or removed.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            before(st.st_mtim, kProcessStart) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            unlinkat(dirHandle, entry->d_name, 0) == 0)
            ++removed;
        ::close(fd);
    }
    closedir(dir);
    return removed;
}

namespace {

// Each folder is swept once per run: a batch writes many files to one folder.
void sweepOnce(const std::string& folder) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    {
        std::lock_guard lock(mutex);
        if (!swept.insert(folder).second) return;
    }
    removeStaleTemporaries(folder);
}

}  // namespace

AtomicFile::AtomicFile(std::string target, int* error) : target_(std::move(target)) {
    std::string folder = ".";
    size_t slash = target_.find_last_of('/');
    if (slash != std::string::npos) folder = slash == 0 ? "/" : target_.substr(0, slash);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    folder_ = folder;
    sweepOnce(folder);
    temp_ = (folder == "/" ? "" : folder) + "/." + base + ".tabrix-XXXXXX";
    handle_ = mkostemp(temp_.data(), O_CLOEXEC);
    if (handle_ < 0) {
        if (!error) throw OUTFILEERROR::WriteFailed;
        *error = errno;
        committed_ = true;  // nothing to remove
        return;
    }
    // The lock marks the file as in use for other runs' sweeps; a second
    // descriptor keeps it (and serves the final sync) after the writer has
    // closed its own.
    flock(handle_, LOCK_EX);
    lock_ = fcntl(handle_, F_DUPFD_CLOEXEC, 0);
    // The new file gets the old one's permissions, else the usual ones.
    struct stat st;
    mode_t mode;
    if (stat(target_.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode = 0666 & ~kProcessUmask;
    }
    fchmod(handle_, mode);
}

AtomicFile::~AtomicFile() {
    if (handle_ >= 0) ::close(handle_);
    if (!committed_) ::unlink(temp_.c_str());
    if (lock_ >= 0) ::close(lock_);
}

void AtomicFile::keepOwnerAndMode(const struct stat& st) {
    // Only a privileged process may give the owner away, the group any
    // member of it. Changing the owner clears set-id bits, so the mode is set
    // again after.
    if (fchown(handle_, st.st_uid, st.st_gid) != 0) (void)!fchown(handle_, -1, st.st_gid);
    fchmod(handle_, st.st_mode & 07777);
}

int AtomicFile::release() {
    int h = handle_;
    handle_ = -1;
    return h;
}

bool AtomicFile::syncTemporary() {
    int fd = handle_ >= 0 ? handle_ : lock_ >= 0 ? lock_ : ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    if (fd != handle_ && fd != lock_) ::close(fd);
    return synced;
}

void AtomicFile::syncFolder() {
    // The rename itself survives a crash only once the folder is synced;
    // the new file is already complete either way.
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
}

bool AtomicFile::commit() {
    if (!syncTemporary()) return false;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return false;
    committed_ = true;
    syncFolder();
    return true;
}

bool AtomicFile::commitNew(bool durable) {
    if (durable && !syncTemporary()) return false;
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
        // Some file systems cannot rename that way; a hard link cannot
        // replace anything either.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
        if (::link(temp_.c_str(), target_.c_str()) != 0) return false;
        ::unlink(temp_.c_str());
    }
    committed_ = true;
    if (durable) syncFolder();
    return true;
}

}  // namespace tabrix
