#include "formats/png/png.h"

#include <cstring>

namespace tabrix {

std::unique_ptr<FileReader> DetectPNG::createReader(InStream& stream) const {
    return std::make_unique<ReadPNG>(stream);
}

[[gnu::hot]] bool DetectPNG::detect(InStream& stream, DetectResult* result) const {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    uint8_t signature[8];
    stream.read(signature, sizeof signature);
    if (std::memcmp(signature, kSignature, sizeof kSignature) != 0) return false;

    constexpr uint32_t kIHDR = 0x49484452;
    // IHDR must be the first chunk; a few misplaced ones before it (Apple's
    // CgBI is the known case) are passed over, a walk through the file is not.
    constexpr uint32_t kMaxChunksBeforeIHDR = 4;
    for (uint32_t chunks = 0;; ++chunks) {
        if (chunks > kMaxChunksBeforeIHDR) return false;
        const uint32_t length = stream.read32BE();
        if (stream.read32BE() == kIHDR) break;
        stream.skip(int64_t(length) + 4);  // data and CRC
    }
    const uint32_t width = stream.read32BE();
    const uint32_t height = stream.read32BE();
    const uint8_t depth = stream.readByte();
    const uint8_t colourType = stream.readByte();
    if (width == 0 || height == 0 || depth == 0) return false;
    if (result) {
        result->width = width;
        result->height = height;
        result->bitsPerPixel = (colourType == 2 || colourType == 6) ? depth * 3u : depth;
        result->formatCode = "PNG ";
    }
    return true;
}

}  // namespace tabrix
