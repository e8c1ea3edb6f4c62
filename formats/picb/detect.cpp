#include "formats/picb/picb.h"

#include "core/endian.h"

namespace tabrix {

[[gnu::hot]] bool DetectPICB::detect(InStream& stream, DetectResult* result) const {
    uint8_t h[76];
    stream.read(h, sizeof h);
    if (load16LE(h + 54) != 12345) return false;
    const uint32_t width = load16LE(h);
    const uint32_t height = load16LE(h + 2);
    if (width == 0 || height == 0) return false;
    uint32_t bits;
    switch (load16LE(h + 14)) {  // the byte-format flag
        case 1: bits = 8; break;
        case 0: bits = 16; break;
        default: return false;
    }
    if (result) *result = {width, height, bits, FormatCode("PICB")};
    return true;
}

}  // namespace tabrix
