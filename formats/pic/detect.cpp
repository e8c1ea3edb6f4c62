#include "formats/pic/pic.h"

#include "core/endian.h"

namespace tabrix {

[[gnu::hot]] bool DetectPIC::detect(InStream& stream, DetectResult* result) const {
    uint8_t h[17];
    stream.read(h, sizeof h);
    if (load16LE(h) != 0x1234) return false;
    const uint32_t width = load16LE(h + 2);
    const uint32_t height = load16LE(h + 4);
    // High nibble: planes - 1; low nibble: bits per pixel in each plane.
    const uint8_t b = h[10];
    const uint32_t bits = ((b >> 4) + 1u) * (b & 15u);
    if (width == 0 || height == 0 || bits == 0) return false;
    if (result) *result = {width, height, bits, FormatCode("PIC ")};
    return true;
}

}  // namespace tabrix
