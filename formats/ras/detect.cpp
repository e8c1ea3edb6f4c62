#include "formats/ras/ras.h"

#include "core/endian.h"

namespace tabrix {

[[gnu::hot]] bool DetectRAS::detect(InStream& stream, DetectResult* result) const {
    uint8_t h[32];
    stream.read(h, sizeof h);
    if (load32BE(h) != 0x59A66A95) return false;
    const uint32_t width = load32BE(h + 4);
    const uint32_t height = load32BE(h + 8);
    const uint32_t depth = load32BE(h + 12);
    // Sizes are signed in the file: the top bit set means a negative value.
    if (width == 0 || height == 0 || width >= 0x80000000u || height >= 0x80000000u) return false;
    if (depth == 0 || depth > 255) return false;
    if (result) *result = {width, height, depth, FormatCode("RAS ")};
    return true;
}

}  // namespace tabrix
