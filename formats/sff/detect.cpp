#include "formats/sff/sff.h"

#include <algorithm>

#include "core/endian.h"

namespace tabrix {

namespace {

constexpr uint8_t kPageHeader = 254;
// A page of coded fax lines is rarely more than a few hundred kilobytes;
// counting stops here and reports the lines seen, so a crafted page is not
// walked to the end of the file.
constexpr int64_t kMaxCountedBytes = 1 << 20;

// Counts the lines of the page whose records start at the stream's position:
// one pass over the record headers, skipping line data by its length.
uint64_t countPageLines(InStream& stream) {
    uint64_t lines = 0;
    const int64_t start = stream.tell();
    try {
        while (stream.tell() - start < kMaxCountedBytes) {
            const uint8_t t = stream.readByte();
            if (t == 0) {
                stream.skip(stream.read16LE());
                ++lines;
            } else if (t <= 216) {
                stream.skip(t);
                ++lines;
            } else if (t < kPageHeader) {
                lines += t - 216u;  // white lines
            } else if (t == kPageHeader) {
                break;
            } else if (const uint8_t kind = stream.readByte()) {
                stream.skip(kind);  // user data of that many bytes; 0 flags a bad line
            }
        }
    } catch (INFILEERROR e) {
        // A last page without the closing record ends with the file.
        if (e != INFILEERROR::EndOfFile) throw;
    }
    return lines;
}

}  // namespace

[[gnu::hot]] bool DetectSFF::detect(InStream& stream, DetectResult* result) const {
    uint8_t header[20];
    stream.read(header, sizeof header);
    if (load32LE(header) != 0x66666653) return false;  // "Sfff"
    stream.seek(load16LE(header + 10));

    if (stream.readByte() != kPageHeader) return false;
    const uint8_t length = stream.readByte();
    // Too short to hold the line and page lengths; 0 closes the document.
    if (length < 8) return false;
    uint8_t page[8];
    stream.read(page, sizeof page);
    stream.skip(length - 8);
    const uint32_t lineLength = load16LE(page + 4);
    uint64_t pageLength = load16LE(page + 6);
    if (lineLength == 0) return false;
    if (pageLength == 0) pageLength = countPageLines(stream);
    if (pageLength == 0) return false;

    if (result) {
        result->width = lineLength;
        result->height = uint32_t(std::min<uint64_t>(pageLength, UINT32_MAX));
        result->bitsPerPixel = 1;
        result->formatCode = "SFF ";
    }
    return true;
}

}  // namespace tabrix
