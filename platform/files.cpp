#include "platform/files.h"
#include "core/image.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tabrix {

namespace {

thread_local int tInputError = 0;
thread_local const std::atomic<bool>* tInputStop = nullptr;
std::atomic<bool (*)()> gInputStopCheck{nullptr};

// How long one wait for input lasts before the stop flags are looked at again.
constexpr int kInputWaitSliceMs = 100;

[[noreturn]] void inputFailed(INFILEERROR e, int error) {
    tInputError = error;
    throw e;
}

bool inputStopAsked() {
    if (tInputStop && tInputStop->load()) return true;
    bool (*check)() = gInputStopCheck.load();
    return check && check();
}

// Returns once fd has data, an error or a hang-up for read() to report. A FIFO
// opened before any writer reports nothing here (while read() would already
// say end of file), so the wait lasts until a writer comes.
void waitForInput(int fd) {
    for (;;) {
        if (inputStopAsked()) throw INFILEERROR::Cancelled;
        pollfd waitFor{fd, POLLIN, 0};
        const int n = poll(&waitFor, 1, kInputWaitSliceMs);
        if (n > 0) return;
        if (n < 0 && errno != EINTR) inputFailed(INFILEERROR::ReadFailed, errno);
    }
}

// Opens name for reading without waiting: a FIFO without a writer would
// otherwise hold the open itself, where no stop flag can reach it. Refuses a
// folder.
int openInput(const std::string& name, struct stat& st) {
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) inputFailed(INFILEERROR::OpenFailed, errno);
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        inputFailed(INFILEERROR::OpenFailed, error);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        inputFailed(INFILEERROR::IsDirectory, EISDIR);
    }
    return fd;
}

bool readInPlace(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

}  // namespace

int lastInputError() { return tInputError; }
void resetInputError() { tInputError = 0; }
void setInputStopCheck(bool (*check)()) { gInputStopCheck = check; }

InputStopScope::InputStopScope(const std::atomic<bool>& stop) : previous_(tInputStop) { tInputStop = &stop; }
InputStopScope::~InputStopScope() { tInputStop = previous_; }

InFileLowLevelControl::~InFileLowLevelControl() { close(); }

bool readsOnce(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !readInPlace(st);
}

std::vector<uint8_t> readInputWhole(const std::string& name, uint64_t limit) {
    struct stat st;
    const int fd = openInput(name, st);
    try {
        std::vector<uint8_t> bytes = readWhole(fd, limit);
        ::close(fd);
        return bytes;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void InFileLowLevelControl::open(const std::string& name, uint32_t openFlags, uint32_t, int64_t& position) {
    close();
    struct stat st;
    const int fd = openInput(name, st);
    textMode_ = (openFlags & kTextMode) != 0;
    if (!readInPlace(st)) {
        try {
            held_ = readWhole(fd, memoryInputLimit());
        } catch (InputTooLarge) {
            ::close(fd);
            throw std::bad_alloc();
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        holding_ = true;
        name_ = name;
        fileSize_ = int64_t(held_.size());
        open_ = true;
        current_ = position = 0;
        return;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        inputFailed(INFILEERROR::OpenFailed, error);
    }
    handle_ = fd;
    name_ = name;
    fileSize_ = int64_t(st.st_size);
    open_ = true;
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        current_ = -1;
        inputFailed(INFILEERROR::SeekFailed, errno);
    }
    current_ = position = int64_t(pos);
}

size_t InFileLowLevelControl::readAt(uint8_t* buffer, size_t count, int64_t& position) {
    if (holding_) {
        if (position < 0) throw INFILEERROR::SeekFailed;
        const size_t at = size_t(std::min<int64_t>(position, int64_t(held_.size())));
        const size_t n = std::min(count, held_.size() - at);
        if (n) std::memcpy(buffer, held_.data() + at, n);
        current_ = position = int64_t(at + n);
        return n;
    }
    if (current_ != position) {
        off_t landed = position < 0 ? off_t(-1) : lseek(handle_, off_t(position), SEEK_SET);
        if (landed != off_t(position)) {
            current_ = -1;
            inputFailed(INFILEERROR::SeekFailed, position < 0 ? EINVAL : errno);
        }
        current_ = position;
    }
    ssize_t n;
    do {
        n = ::read(handle_, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        current_ = -1;
        inputFailed(INFILEERROR::ReadFailed, errno);
    }
    if (textMode_) {
        off_t pos = lseek(handle_, 0, SEEK_CUR);
        if (pos < 0) {
            current_ = -1;
            inputFailed(INFILEERROR::SeekFailed, errno);
        }
        current_ = int64_t(pos);
    } else {
        current_ += n;
    }
    position = current_;
    return size_t(n);
}

size_t InFileLowLevelControl::read(uint8_t* buffer, size_t count, int64_t& position) {
    if (!open_) throw INFILEERROR::ReadFailed;
    return readAt(buffer, count, position);
}

void InFileLowLevelControl::close() {
    if (handle_ >= 0) ::close(handle_);
    handle_ = -1;
    held_ = std::vector<uint8_t>();
    holding_ = false;
    open_ = false;
    current_ = -1;
}

size_t ShortFileLowLevelControl::read(uint8_t* buffer, size_t count, int64_t& position) {
    if (!open_) throw INFILEERROR::ReadFailed;
    int64_t lastSize = -1;
    int passed = 0;
    for (;;) {
        size_t n = readAt(buffer, count, position);
        if (n) return n;
        if (writerDone(lastSize)) {
            if (++passed >= kConsecutiveTests) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(kTestPauseMs));
        } else {
            passed = 0;
            if (stop_ && stop_->load()) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(kWriterWaitMs));
        }
    }
}

bool ShortFileLowLevelControl::writerDone(int64_t& lastSize) {
    int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    struct stat st;
    bool statOk = fstat(fd, &st) == 0;
    ::close(fd);  // also drops the lock
    if (!locked || !statOk) return false;
    bool stable = int64_t(st.st_size) == lastSize;
    lastSize = int64_t(st.st_size);
    fileSize_ = lastSize;
    // The first successful test only records the size.
    return stable;
}

// ---------------------------------------------------------------- InFile

InFile::InFile(const std::string& name, uint32_t bufferSize, InFileLowLevelControl* control)
    : InStream(bufferSize), control_(control ? control : &own_), name_(name) {
    ownsControl_ = control == nullptr;
    int64_t position = 0;
    control_->open(name, 0, 0, position);
    filePosition_ = position;
}

InFile::~InFile() {
    if (ownsControl_) own_.close();
}

void InFile::refill() {
    cursor_ = end_ = buffer_;
    size_t n = control_->read(buffer_, bufferSize_, filePosition_);
    if (n == 0) throw INFILEERROR::EndOfFile;
    end_ = buffer_ + n;
}

// ---------------------------------------------------------------- OutFile

namespace {

// Writes all of data, waiting on a non-blocking descriptor rather than failing.
std::atomic<int> gOutputError{0};

void writeFully(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waitFor{fd, POLLOUT, 0};
            if (poll(&waitFor, 1, -1) < 0 && errno != EINTR) {
                gOutputError = errno;
                throw OUTFILEERROR::WriteFailed;
            }
            continue;
        }
        if (w == 0 || (w < 0 && errno == ENOSPC)) {
            gOutputError = ENOSPC;
            throw OUTFILEERROR::DiskFull;
        }
        if (w < 0) {
            gOutputError = errno;
            throw OUTFILEERROR::WriteFailed;
        }
        p += w;
        n -= size_t(w);
    }
}

}  // namespace

OutFile::OutFile(int handle, uint32_t bufferSize) try : OutStream(bufferSize), handle_(handle) {
    struct stat st;
    const int flags = fcntl(handle, F_GETFL);
    if (flags < 0 || fstat(handle, &st) != 0 || (flags & O_ACCMODE) == O_RDONLY) throw OUTFILEERROR::WriteFailed;
    // Writes to a file opened for appending land at its end wherever it is
    // seeked, so a patch would go astray: treat it like a pipe.
    seekable_ = (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) && !(flags & O_APPEND);
    if (seekable_) {
        const off_t pos = lseek(handle, 0, SEEK_CUR);
        if (pos < 0) throw OUTFILEERROR::SeekFailed;
        bufferStart_ = descriptorAt_ = int64_t(pos);
    }
    origin_ = 0;
    open_ = true;
} catch (...) {
    if (handle >= 0) ::close(handle);
}

OutFile::~OutFile() {
    if (open_) {
        try {
            close();
        } catch (...) {
            // A destructor cannot report; callers that care call close().
        }
    }
}

void OutFile::flush() {
    const size_t n = size_t(cursor_ - buffer_);
    if (!seekable_) {
        // OutStream::seek refuses to move, so bufferStart_ is where the
        // descriptor stands.
        writeFully(handle_, buffer_, n);
        bufferStart_ += int64_t(n);
        cursor_ = buffer_;
        return;
    }
    if (descriptorAt_ != bufferStart_) {
        if (bufferStart_ < 0 || lseek(handle_, off_t(bufferStart_), SEEK_SET) != off_t(bufferStart_)) {
            gOutputError = bufferStart_ < 0 ? EINVAL : errno;
            throw OUTFILEERROR::SeekFailed;
        }
    }
    // A failed write leaves the offset unknown; the next flush seeks again.
    descriptorAt_ = -1;
    writeFully(handle_, buffer_, n);
    bufferStart_ += int64_t(n);
    descriptorAt_ = bufferStart_;
    cursor_ = buffer_;
}

void OutFile::close() {
    if (!open_) return;
    open_ = false;
    try {
        flush();
    } catch (...) {
        ::close(handle_);
        handle_ = -1;
        throw;
    }
    ::close(handle_);
    handle_ = -1;
}

int lastOutputError() { return gOutputError.load(); }
void resetOutputError() { gOutputError = 0; }

// ---------------------------------------------------------------- memory input

uint64_t memoryInputLimit() {
    uint64_t available = 0;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[128];
        unsigned long long kib;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
                available = uint64_t(kib) * 1024;
                break;
            }
        std::fclose(f);
    }
    if (available == 0) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0) available = uint64_t(pages) * uint64_t(pageSize);
    }
    if (available == 0) return kMemoryInputLimit;
    return std::min(kMemoryInputLimit, available / 2);
}

std::vector<uint8_t> readWhole(int fd, uint64_t limit) {
    // Capacity grows by doubling but never past limit, so even a refused
    // input has not made us hold more than the limit.
    constexpr size_t kFirstBlock = 65536;
    size_t capacity = size_t(std::min<uint64_t>(kFirstBlock, limit));
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size > 0) {
        // The size can change while we read; it only sets the first block.
        if (uint64_t(st.st_size) > limit) throw InputTooLarge{limit};
        capacity = std::max(capacity, size_t(st.st_size));
    }
    std::vector<uint8_t> bytes(capacity);
    size_t size = 0;
    // A regular file never makes a read wait; anything else may, and only a
    // wait in poll can be stopped.
    const bool mayWait = !regular;
    auto readSome = [fd, mayWait](uint8_t* into, size_t count) {
        for (;;) {
            if (mayWait) waitForInput(fd);
            const ssize_t n = ::read(fd, into, count);
            if (n >= 0) return size_t(n);
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            inputFailed(INFILEERROR::ReadFailed, errno);
        }
    };
    for (;;) {
        if (size < bytes.size()) {
            const size_t n = readSome(bytes.data() + size, bytes.size() - size);
            if (n == 0) break;
            size += n;
            continue;
        }
        // Full: look for more aside first, so input that ends here (a file
        // of the size fstat gave) costs no growth.
        uint8_t more[4096];
        const size_t n = readSome(more, sizeof more);
        if (n == 0) break;
        if (uint64_t(size) + n > limit) throw InputTooLarge{limit};
        // reserve takes the exact size; resize alone may round up past the limit.
        const size_t grown = size_t(std::min<uint64_t>(std::max<uint64_t>(uint64_t(size) * 2, size + n), limit));
        bytes.reserve(grown);
        bytes.resize(grown);
        std::memcpy(bytes.data() + size, more, n);
        size += n;
    }
    bytes.resize(size);
    return bytes;
}

std::unique_ptr<InStream> readStandardInput(uint64_t limit) {
    return std::make_unique<MemoryInStream>(readWhole(STDIN_FILENO, limit), InStream::kDefaultBufferSize, "-");
}

}  // namespace tabrix
