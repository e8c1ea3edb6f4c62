#include "formats/sgi/sgi.h"

#include "core/endian.h"

namespace tabrix {

[[gnu::hot]] bool DetectSGI::detect(InStream& stream, DetectResult* result) const {
    // The header block is always 512 bytes; a shorter file cannot hold an image.
    uint8_t h[512];
    stream.read(h, sizeof h);
    if (load16BE(h) != 474) return false;
    const uint32_t width = load16BE(h + 6);
    const uint32_t height = load16BE(h + 8);
    const uint32_t channels = load16BE(h + 10);
    if (width == 0 || height == 0 || channels == 0) return false;
    if (result) *result = {width, height, 8 * channels, FormatCode("SGI ")};
    return true;
}

}  // namespace tabrix
