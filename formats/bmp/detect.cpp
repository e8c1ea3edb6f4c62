#include "formats/bmp/bmp.h"

#include <algorithm>
#include <cstring>

#include "core/endian.h"

namespace tabrix {

namespace {
constexpr uint16_t fileType(char a, char b) { return uint16_t(uint8_t(a) | (uint8_t(b) << 8)); }
constexpr uint16_t kBA = fileType('B', 'A'), kBM = fileType('B', 'M'), kIC = fileType('I', 'C'),
                   kPT = fileType('P', 'T'), kCI = fileType('C', 'I'), kCP = fileType('C', 'P');
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
}  // namespace

[[gnu::hot]] bool DetectBMP::detect(InStream& stream, DetectResult* result) const {
    uint16_t type = stream.read16LE();
    if (type == kBA) {
        stream.seek(14);  // the first member's own file header
        type = stream.read16LE();
    }

    FormatCode code;
    bool halveHeight = false;
    if (type == kBM || type == kIC || type == kPT) {
        code = type == kBM ? FormatCode("BMP ") : type == kIC ? FormatCode("ICO ") : FormatCode("PTR ");
        halveHeight = type != kBM;  // the AND and XOR masks are stacked
        stream.skip(12);
    } else if (type == 0) {
        const uint16_t iconType = stream.read16LE();
        if (iconType == 1) code = "ICOW";
        else if (iconType == 2) code = "CUR ";
        else return false;
        stream.read16LE();  // image count
        uint8_t entry[16];
        stream.read(entry, sizeof entry);
        stream.seek(load32LE(entry + 12));
        // Entries of modern icons hold whole PNG files: the size is in IHDR.
        uint8_t png[8 + 8 + 13];
        stream.read(png, 8);
        if (std::memcmp(png, kPngSignature, 8) == 0) {
            stream.read(png + 8, sizeof png - 8);
            if (load32BE(png + 12) != load32BE(reinterpret_cast<const uint8_t*>("IHDR"))) return false;
            const uint32_t width = load32BE(png + 16), height = load32BE(png + 20);
            const uint32_t depth = png[24], colourType = png[25];
            if (width == 0 || height == 0 || depth == 0) return false;
            if (result) {
                result->width = width;
                result->height = height;
                result->bitsPerPixel = colourType == 2 || colourType == 6 ? 3 * depth : depth;
                result->formatCode = code;
            }
            return true;
        }
        stream.seek(load32LE(entry + 12));
        halveHeight = true;
    } else if (type == kCI || type == kCP) {
        code = type == kCI ? FormatCode("ICO ") : FormatCode("PTR ");
        stream.skip(12);
        // Pass over the monochrome mask bitmap to the colour bitmap's header.
        const int64_t maskHeader = stream.tell();
        const uint32_t maskHeaderSize = stream.read32LE();
        if (maskHeaderSize != 12 && maskHeaderSize < 16) return false;
        stream.skip(maskHeaderSize == 12 ? 4 + 2 : 8 + 2);
        const uint16_t maskBits = stream.read16LE();
        int64_t palette = 0;
        if (maskBits < 9) palette = (maskHeaderSize == 12 ? 3 : 4) * (int64_t(1) << maskBits);
        stream.seek(maskHeader + maskHeaderSize + palette + 14);
    } else {
        return false;
    }

    int64_t width, height;
    uint32_t bitCount, compression = 0;
    const uint32_t headerSize = stream.read32LE();
    if (headerSize == 12) {
        width = stream.read16LE();
        height = stream.read16LE();
        stream.read16LE();  // planes
        bitCount = stream.read16LE();
    } else if (headerSize < 16) {
        return false;
    } else {
        uint8_t info[60] = {};  // fields beyond the header's size read as 0
        const uint32_t n = std::min<uint32_t>(headerSize, 64) - 4;
        stream.read(info, n);
        width = int32_t(load32LE(info));
        height = int32_t(load32LE(info + 4));
        bitCount = load16LE(info + 10);
        compression = load32LE(info + 12);
    }
    if (type == kBM && headerSize >= 40 && headerSize != 64 && (compression < 4 || compression == 6))
        code = "BMPW";
    if (halveHeight) height /= 2;
    if (height < 0) height = -height;
    if (width <= 0 || height == 0 || bitCount < 1 || bitCount > 32) return false;

    if (result) {
        result->width = uint32_t(width);
        result->height = uint32_t(height);
        result->bitsPerPixel = bitCount;
        result->formatCode = code;
    }
    return true;
}

}  // namespace tabrix
