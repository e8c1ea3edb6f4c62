#include "formats/psd/psd.h"

#include "core/endian.h"

namespace tabrix {

[[gnu::hot]] bool DetectPSD::detect(InStream& stream, DetectResult* result) const {
    uint8_t header[26];
    stream.read(header, sizeof header);
    if (load32BE(header) != 0x38425053 || load16BE(header + 4) != 1) return false;  // "8BPS", version 1
    const uint32_t channels = load16BE(header + 12);
    const uint32_t height = load32BE(header + 14);
    const uint32_t width = load32BE(header + 18);
    const uint32_t depth = load16BE(header + 22);
    if (width == 0 || height == 0 || channels * depth == 0) return false;
    if (result) {
        result->width = width;
        result->height = height;
        result->bitsPerPixel = channels * depth;
        result->formatCode = "PSD ";
    }
    return true;
}

}  // namespace tabrix
