#include "formats/pcx/pcx.h"

#include "core/endian.h"

namespace tabrix {

bool checkPCXHeader(InStream& stream, DetectResult& found) {
    uint8_t header[128];
    stream.read(header, sizeof header);
    const uint8_t version = header[1];
    if (header[0] != 10 || version == 1 || version > 5) return false;
    const int32_t width = int32_t(load16LE(header + 8)) - load16LE(header + 4) + 1;
    const int32_t height = int32_t(load16LE(header + 10)) - load16LE(header + 6) + 1;
    const uint32_t bits = uint32_t(header[65]) * header[3];
    if (width < 1 || height < 1 || bits == 0) return false;
    found.width = uint32_t(width);
    found.height = uint32_t(height);
    found.bitsPerPixel = bits;
    return true;
}

[[gnu::hot]] bool DetectPCX::detect(InStream& stream, DetectResult* result) const {
    DetectResult found;
    if (!checkPCXHeader(stream, found)) return false;
    if (result) {
        found.formatCode = "PCX ";
        *result = found;
    }
    return true;
}

}  // namespace tabrix
