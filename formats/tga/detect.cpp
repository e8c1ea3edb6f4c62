#include "formats/tga/tga.h"

#include "core/endian.h"

namespace tabrix {

namespace {
bool isTgaDepth(uint8_t bits) { return bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32; }
}  // namespace

[[gnu::hot]] bool DetectTGA::detect(InStream& stream, DetectResult* result) const {
    // The TGA header has no magic number, so every field we can check is checked.
    uint8_t h[18];
    stream.read(h, sizeof h);
    const uint8_t mapType = h[1];
    const uint8_t imageType = h[2];
    switch (imageType) {
        case 1: case 9:  // colour-mapped
            if (mapType != 1) return false;
            break;
        case 2: case 3: case 10: case 11:  // true colour, grey
            if (mapType > 1) return false;
            break;
        default:
            return false;
    }
    if (mapType == 1) {
        const uint16_t firstIndex = load16LE(h + 3);
        const uint16_t mapLength = load16LE(h + 5);
        if (firstIndex >= mapLength || !isTgaDepth(h[7])) return false;
    }
    const uint32_t width = load16LE(h + 12);
    const uint32_t height = load16LE(h + 14);
    const uint8_t depth = h[16];
    if (width == 0 || height == 0 || !isTgaDepth(depth)) return false;
    if (result) *result = {width, height, depth, FormatCode("TGA ")};
    return true;
}

}  // namespace tabrix
