#include "formats/rleu/rleu.h"

#include "core/endian.h"

namespace tabrix {

[[gnu::hot]] bool DetectRLEU::detect(InStream& stream, DetectResult* result) const {
    uint8_t h[15];
    stream.read(h, sizeof h);
    if (load16LE(h) != 0xCC52) return false;
    const uint32_t width = load16LE(h + 6);
    const uint32_t height = load16LE(h + 8);
    const uint32_t colours = h[11];
    const uint32_t bitsPerChannel = h[12];
    // Only a non-zero channel count multiplies the depth.
    const uint32_t bits = bitsPerChannel * (colours != 0 ? colours : 1);
    if (width == 0 || height == 0 || bits == 0) return false;
    if (result) *result = {width, height, bits, FormatCode("RLEU")};
    return true;
}

}  // namespace tabrix
