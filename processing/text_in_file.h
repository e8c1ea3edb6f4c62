// A small text file (palette, filter) read forward through the usual 32 KiB
// buffer, for readers that bound their lines themselves.
#pragma once
#include <cstdint>
#include <string>

#include "core/streams.h"

namespace tabrix {

class TextInFile : public InStream {
public:
    // Throws INFILEERROR::OpenFailed when the file cannot be opened or is a
    // folder.
    explicit TextInFile(const std::string& path);
    ~TextInFile() override;
    std::string name() const override { return name_; }
    int64_t size() override { return size_; }

protected:
    void refill() override;

private:
    int handle_ = -1;
    int64_t size_ = -1;
    std::string name_;
};

// A line longer than a reader's bound.
struct LineTooLong {};

// One line without its end ("\n" or "\r\n") of at most max characters:
// false at the end of the stream. A longer line throws LineTooLong having
// read no more than max + 2 bytes of it, so a file without line ends is
// never read whole; other read failures pass through as INFILEERROR.
bool readBoundedLine(InStream& in, std::string& line, size_t max);

}  // namespace tabrix
