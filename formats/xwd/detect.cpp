#include "formats/xwd/xwd.h"

#include "core/endian.h"

namespace tabrix {

[[gnu::hot]] bool DetectXWD::detect(InStream& stream, DetectResult* result) const {
    uint8_t h[28];  // the fields we need are within the shorter X10 header
    stream.read(h, sizeof h);
    // The version field tells the byte order: written by a big-endian machine,
    // it reads as 0x07000000 (or 0x06000000) in little-endian.
    const uint32_t v = load32LE(h + 4);
    const bool bigEndian = v == 0x07000000 || v == 0x06000000;
    if (!bigEndian && v != 7 && v != 6) return false;
    auto field = [&](int offset) { return bigEndian ? load32BE(h + offset) : load32LE(h + offset); };
    const bool x11 = field(4) == 7;
    // Fixed header plus a window name of at most 256 bytes.
    const uint32_t headerSize = field(0);
    const uint32_t fixedSize = x11 ? 100 : 40;
    if (headerSize < fixedSize || headerSize > fixedSize + 256) return false;
    // X11: format, depth, width, height; X10: display type, planes, format, width, height.
    const uint32_t depth = field(12);
    const uint32_t width = x11 ? field(16) : field(20);
    const uint32_t height = x11 ? field(20) : field(24);
    if (result) *result = {width, height, depth, FormatCode("XWD ")};
    return true;
}

}  // namespace tabrix
