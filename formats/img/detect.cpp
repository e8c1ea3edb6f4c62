#include "formats/img/img.h"

#include <cstring>

#include "core/endian.h"

namespace tabrix {

[[gnu::hot]] bool DetectIMG::detect(InStream& stream, DetectResult* result) const {
    uint8_t h[20] = {};
    // The eight-word header alone: a small picture's data can be a single
    // byte, so a longer read would refuse a whole file.
    stream.read(h, 16);
    const uint16_t headerWords = load16BE(h + 2);
    if (headerWords > 8) stream.read(h + 16, headerWords > 9 ? 4 : 2);
    // A longer header is the XIMG colour table.
    const bool ximg = headerWords >= 11 && std::memcmp(h + 16, "XIMG", 4) == 0;
    if (load16BE(h) != 1 || (headerWords != 8 && headerWords != 9 && !ximg)) return false;
    uint32_t bits = load16BE(h + 4);
    const uint32_t width = load16BE(h + 12);
    const uint32_t height = load16BE(h + 14);
    // A nine-word header with its flag bit set marks one plane in four as
    // outside the colour depth.
    if (headerWords == 9 && (h[17] & 1) && bits % 4 == 0) bits -= bits / 4;
    if (width == 0 || height == 0 || bits == 0) return false;
    if (result) *result = {width, height, bits, FormatCode("GEMP")};
    return true;
}

}  // namespace tabrix
