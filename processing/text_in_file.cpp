/*
 * Opens a file read-only as a buffered input stream and reads its text one bounded line at a time.
 * The constructor turns folders away and records a size only for regular files. refill loads the
 * next buffer, retrying interrupted reads, and throws EndOfFile when nothing is left;
 * readBoundedLine catches that throw to finish the last line.
 */
#include "processing/text_in_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tabrix {

TextInFile::TextInFile(const std::string& path) : InStream(kDefaultBufferSize), name_(path) {
    handle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (handle_ >= 0 && (fstat(handle_, &st) != 0 || S_ISDIR(st.st_mode))) {
        ::close(handle_);
        handle_ = -1;
    }
    if (handle_ < 0) throw INFILEERROR::OpenFailed;
    // Pipes and devices report -1, since their st_size does not give a length.
    size_ = S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
}

TextInFile::~TextInFile() { ::close(handle_); }

void TextInFile::refill() {
    cursor_ = end_ = buffer_;
    ssize_t n;
    do n = ::read(handle_, buffer_, bufferSize_);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw INFILEERROR::ReadFailed;
    if (n == 0) throw INFILEERROR::EndOfFile;
    end_ = buffer_ + n;
    filePosition_ += n;
}

bool readBoundedLine(InStream& in, std::string& line, size_t max) {
    line.clear();
    bool any = false;
    try {
        for (;;) {
            const uint8_t c = in.readByte();
            any = true;
            if (c == '\n') break;
            // Room for the '\r' of the line end.
            if (line.size() > max) throw LineTooLong{};
            line.push_back(char(c));
        }
    } catch (INFILEERROR e) {
        if (e != INFILEERROR::EndOfFile) throw;
        if (!any) return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The check in the loop lets one byte past max through for a CR, so a plain overlong line is
    // caught here: with max 3, "abcd\n" collects "abcd" and throws.
    if (line.size() > max) throw LineTooLong{};
    return true;
}

}  // namespace tabrix
