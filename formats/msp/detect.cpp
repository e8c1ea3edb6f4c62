#include "formats/msp/msp.h"

#include <cstring>

#include "core/endian.h"

namespace tabrix {

[[gnu::hot]] bool DetectMSP::detect(InStream& stream, DetectResult* result) const {
    uint8_t h[32];
    stream.read(h, sizeof h);
    // "DanM" is the uncompressed version 1, "LinS" the run-length version 2.
    if (std::memcmp(h, "DanM", 4) != 0 && std::memcmp(h, "LinS", 4) != 0) return false;
    const uint32_t width = load16LE(h + 4);
    const uint32_t height = load16LE(h + 6);
    if (width == 0 || height == 0) return false;
    if (result) *result = {width, height, 1, FormatCode("MSP ")};
    return true;
}

}  // namespace tabrix
