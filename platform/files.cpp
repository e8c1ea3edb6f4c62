#include "platform/files.h"
#include "core/image.h"

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tabrix {

InFileLowLevelControl::~InFileLowLevelControl() { close(); }

void InFileLowLevelControl::open(const std::string& name, uint32_t openFlags, uint32_t, int64_t& position) {
    close();
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw INFILEERROR::OpenFailed;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        throw INFILEERROR::OpenFailed;
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw INFILEERROR::IsDirectory;
    }
    handle_ = fd;
    name_ = name;
    fileSize_ = int64_t(st.st_size);
    open_ = true;
    textMode_ = (openFlags & kTextMode) != 0;
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        current_ = -1;
        throw INFILEERROR::SeekFailed;
    }
    current_ = position = int64_t(pos);
}

size_t InFileLowLevelControl::readAt(uint8_t* buffer, size_t count, int64_t& position) {
    if (current_ != position) {
        off_t landed = position < 0 ? off_t(-1) : lseek(handle_, off_t(position), SEEK_SET);
        if (landed != off_t(position)) {
            current_ = -1;
            throw INFILEERROR::SeekFailed;
        }
        current_ = position;
    }
    ssize_t n;
    do {
        n = ::read(handle_, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        current_ = -1;
        throw INFILEERROR::ReadFailed;
    }
    if (textMode_) {
        off_t pos = lseek(handle_, 0, SEEK_CUR);
        if (pos < 0) {
            current_ = -1;
            throw INFILEERROR::SeekFailed;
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

OutFile::OutFile(int handle, uint32_t bufferSize) : OutStream(bufferSize), handle_(handle) {
    off_t pos = lseek(handle, 0, SEEK_CUR);
    if (pos < 0) throw OUTFILEERROR::SeekFailed;
    bufferStart_ = int64_t(pos);
    origin_ = 0;
    open_ = true;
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
    size_t n = size_t(cursor_ - buffer_);
    off_t pos = lseek(handle_, 0, SEEK_CUR);
    if (pos != off_t(bufferStart_)) {
        if (bufferStart_ < 0 || lseek(handle_, off_t(bufferStart_), SEEK_SET) != off_t(bufferStart_))
            throw OUTFILEERROR::SeekFailed;
    }
    const uint8_t* p = buffer_;
    while (n) {
        ssize_t w = ::write(handle_, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w == 0 || (w < 0 && errno == ENOSPC)) throw OUTFILEERROR::DiskFull;
        if (w < 0) throw OUTFILEERROR::WriteFailed;
        p += w;
        n -= size_t(w);
    }
    pos = lseek(handle_, 0, SEEK_CUR);
    if (pos < 0) throw OUTFILEERROR::SeekFailed;
    bufferStart_ = int64_t(pos);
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

// ---------------------------------------------------------------- standard input

std::vector<uint8_t> readStandardInput() {
    std::vector<uint8_t> bytes;
    size_t used = 0;
    for (;;) {
        if (bytes.size() - used < 65536) {
            if (bytes.size() >= kStandardInputLimit) throw IMAGEERROR::TooLarge;
            bytes.resize(std::min<size_t>(kStandardInputLimit, std::max<size_t>(bytes.size() * 2, 1 << 20)));
        }
        ssize_t n = ::read(STDIN_FILENO, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw INFILEERROR::ReadFailed;
        if (n == 0) break;
        used += size_t(n);
    }
    bytes.resize(used);
    bytes.shrink_to_fit();
    return bytes;
}

}  // namespace tabrix
