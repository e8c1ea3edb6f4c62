// Where an output file name leads, opened the way its kind needs: a regular
// file (or a new name) is replaced whole through AtomicFile; a device, FIFO
// or socket is written straight through, since renaming over it would
// replace the node and its reader would get nothing.
#pragma once
#include <memory>
#include <string>

#include "platform/atomic_file.h"

namespace tabrix {

// Why a target could not be opened: the system's errno, and the text for
// the cases errno names poorly (a FIFO nobody reads answers ENXIO).
struct OutputTargetError {
    int error = 0;
    std::string reason;
};

class OutputTarget {
public:
    // Symbolic links are followed to what they finally name (at most
    // kMaxLinkDepth of them), so the link stays and its target is replaced.
    static constexpr int kMaxLinkDepth = 40;

    // Throws OutputTargetError. A FIFO with no reader fails at once instead
    // of waiting: a script that forgot its reader gets an answer.
    explicit OutputTarget(const std::string& name);
    ~OutputTarget();
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;

    // False for devices, FIFOs, sockets and descriptors named through
    // /proc/self/fd: the bytes go straight there.
    bool replacesWhole() const { return atomic_ != nullptr; }
    // The name written to once links are followed.
    const std::string& path() const { return path_; }
    // The temporary file's name while one exists, else empty.
    std::string temporaryName() const { return atomic_ ? atomic_->temporaryName() : std::string(); }

    // The descriptor for the writer, which owns it from then on.
    int release();
    // Puts a complete temporary file in place. False (errno set) on failure.
    bool commit();

private:
    std::string path_;
    std::unique_ptr<AtomicFile> atomic_;
    int handle_ = -1;
};

}  // namespace tabrix
