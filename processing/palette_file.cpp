// Palette files read line by line with a bound on every line and on the
// number of lines, and written through an output stream.
#include "processing/palette_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/strings.h"
#include "processing/text_in_file.h"

namespace tabrix {

namespace {

class PaletteOutFile : public OutStream {
public:
    explicit PaletteOutFile(const std::string& path) {
        handle_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (handle_ < 0) throw OUTFILEERROR::WriteFailed;
        struct stat st;
        regular_ = fstat(handle_, &st) == 0 && S_ISREG(st.st_mode);
    }
    ~PaletteOutFile() override {
        if (handle_ >= 0) ::close(handle_);
    }
    bool canSeek() const override { return false; }
    void flush() override {
        const uint8_t* p = buffer_;
        size_t n = size_t(cursor_ - buffer_);
        while (n) {
            const ssize_t w = ::write(handle_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw errno == ENOSPC ? OUTFILEERROR::DiskFull : OUTFILEERROR::WriteFailed;
            p += w, n -= size_t(w);
        }
        bufferStart_ += cursor_ - buffer_;
        cursor_ = buffer_;
    }
    void close() {
        flush();
        const int h = handle_;
        handle_ = -1;
        if (::close(h) != 0) throw OUTFILEERROR::WriteFailed;
    }
    // Only a regular file is removed after a failed write; never a device.
    bool regular() const { return regular_; }

private:
    int handle_ = -1;
    bool regular_ = false;
};

// One line without its end; false at the end of the stream.
bool readLine(InStream& in, std::string& line) {
    try {
        return readBoundedLine(in, line, kPaletteLineMax);
    } catch (LineTooLong) {
        throw PALERROR::NotAPalette;
    }
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

void skipSpaces(std::string_view& s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
}

// A decimal number without sign, at most `max`.
bool number(std::string_view& s, uint32_t max, uint32_t& value) {
    if (s.empty() || s.front() < '0' || s.front() > '9') return false;
    uint64_t v = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        v = v * 10 + uint64_t(s.front() - '0');
        if (v > max) return false;
        s.remove_prefix(1);
    }
    value = uint32_t(v);
    return true;
}

// The whole line is one number (spaces around it allowed).
uint32_t countLine(std::string_view s) {
    uint32_t n = 0;
    skipSpaces(s);
    if (!number(s, UINT32_MAX, n)) throw PALERROR::NotAPalette;
    skipSpaces(s);
    if (!s.empty() || n == 0) throw PALERROR::NotAPalette;
    return n;
}

uint32_t colourLine(std::string_view s) {
    uint32_t c[3];
    for (int i = 0; i < 3; ++i) {
        const size_t before = s.size();
        skipSpaces(s);
        if (i > 0 && s.size() == before) throw PALERROR::NotAPalette;  // numbers need a space between
        if (!number(s, 255, c[i])) throw PALERROR::NotAPalette;
    }
    skipSpaces(s);
    if (!s.empty()) throw PALERROR::NotAPalette;
    return Palette::makeColor(uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2]));
}

}  // namespace

Palette readPalette(InStream& stream) {
    std::string line;
    if (!readLine(stream, line)) throw PALERROR::NotAPalette;
    uint32_t count = 0;
    if (line.compare(0, 14, "Tabrix Palette") == 0) {
        if (!readLine(stream, line)) throw PALERROR::NotAPalette;
        std::string_view s = line;
        skipSpaces(s);
        if (s.substr(0, 6) != "Colors") throw PALERROR::NotAPalette;
        s.remove_prefix(6);
        skipSpaces(s);
        if (s.empty() || s.front() != '=') throw PALERROR::NotAPalette;
        s.remove_prefix(1);
        count = countLine(s);
    } else if (line.compare(0, 8, "JASC-PAL") == 0) {
        if (!readLine(stream, line)) throw PALERROR::NotAPalette;  // the version says nothing we use
        if (!readLine(stream, line)) throw PALERROR::NotAPalette;
        count = countLine(line);
    } else {
        throw PALERROR::NotAPalette;
    }
    Palette palette;
    const uint32_t take = std::min<uint32_t>(count, Palette::kMaxEntries);
    for (uint32_t i = 0; i < take; ++i) {
        if (!readLine(stream, line)) throw PALERROR::NotAPalette;
        palette.append(colourLine(line));
    }
    return palette;
}

Palette readPaletteFile(const std::string& path) {
    try {
        TextInFile in(path);
        return readPalette(in);
    } catch (INFILEERROR) {
        throw PALERROR::CannotOpen;
    }
}

void writePalette(const Palette& palette, OutStream& stream, PaletteFileForm form) {
    if (palette.empty()) throw std::invalid_argument("the palette has no colours");
    char text[64];
    if (form == PaletteFileForm::Tabrix)
        std::snprintf(text, sizeof text, "Tabrix Palette\r\nColors = %u\r\n", palette.count());
    else
        std::snprintf(text, sizeof text, "JASC-PAL\r\n0100\r\n%u\r\n", palette.count());
    stream.writeText(std::string_view(text));
    for (uint32_t i = 0; i < palette.count(); ++i) {
        const uint32_t c = palette[i];
        std::snprintf(text, sizeof text, form == PaletteFileForm::Tabrix ? "%u %u %u\r\n" : "%3u %3u %3u\r\n",
                      unsigned(Palette::red(c)), unsigned(Palette::green(c)), unsigned(Palette::blue(c)));
        stream.writeText(std::string_view(text));
    }
}

void writePaletteFile(const Palette& palette, const std::string& path, PaletteFileForm form) {
    if (palette.empty()) throw std::invalid_argument("the palette has no colours");
    PaletteOutFile out(path);
    try {
        writePalette(palette, out, form);
        out.close();
    } catch (...) {
        // No half-written palette is left behind.
        if (out.regular()) ::unlink(path.c_str());
        throw;
    }
}

uint32_t messageForPaletteError(PALERROR error) {
    return error == PALERROR::CannotOpen ? msg::PaletteCannotOpen : msg::PaletteDamaged;
}

}  // namespace tabrix
