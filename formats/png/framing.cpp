// The IDAT chunk framing between PNG files and the deflate codec, and the
// row filters both directions share.
#include <algorithm>
#include <cstdlib>

#include "formats/png/png.h"

namespace tabrix {

namespace {
constexpr uint32_t kIDAT = 0x49444154;
}

ReadPNG_DataSource::ReadPNG_DataSource(InStream& stream, PngChunkState& chunk) : stream_(stream), chunk_(chunk) {
    cursorRef = &stream.bufferCursor();
    windowEnd = cursor();
}

uint32_t ReadPNG_DataSource::fill() {
    try {
        while (chunk_.left == 0) {
            if (stream_.read32BE() != chunk_.crc.result()) throw PNGERROR::BadCRC;
            chunk_.left = stream_.read32BE();
            chunk_.crc.reset();
            uint8_t type[4];
            stream_.read(type, 4);
            chunk_.crc.update(type, 4);
            const uint32_t code = (uint32_t(type[0]) << 24) | (uint32_t(type[1]) << 16) | (uint32_t(type[2]) << 8) | type[3];
            if (code != kIDAT) throw PNGERROR::BadIDAT;
        }
        if (stream_.available() == 0) stream_.refillBuffer();
    } catch (...) {
        windowEnd = cursor();  // nothing readable while the error travels
        throw;
    }
    const uint32_t n = uint32_t(std::min<size_t>(chunk_.left, stream_.available()));
    chunk_.crc.update(cursor(), n);
    windowEnd = cursor() + n;
    chunk_.left -= n;
    total += n;
    return n;
}

void ReadPNG_DataSource::end() { cursor() = windowEnd; }

void unfilterPngRow(uint8_t type, uint8_t* row, const uint8_t* prev, uint32_t bytes, uint32_t bpp) {
    switch (type) {
    case 1:
        for (uint32_t i = bpp; i < bytes; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
        break;
    case 2:
        for (uint32_t i = 0; i < bytes; ++i) row[i] = uint8_t(row[i] + prev[i]);
        break;
    case 3:
        for (uint32_t i = 0; i < bytes; ++i) {
            const uint32_t a = i >= bpp ? row[i - bpp] : 0;
            row[i] = uint8_t(row[i] + ((a + prev[i]) >> 1));
        }
        break;
    case 4:
        for (uint32_t i = 0; i < bytes; ++i) {
            const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            row[i] = uint8_t(row[i] + ((pa <= pb && pa <= pc) ? a : pb <= pc ? b : c));
        }
        break;
    default:
        break;
    }
}

void filterPngRow(uint8_t type, const uint8_t* row, const uint8_t* prev, uint8_t* out, uint32_t bytes, uint32_t bpp) {
    for (uint32_t i = 0; i < bytes; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
        int predictor = 0;
        switch (type) {
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) >> 1; break;
        case 4: {
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            predictor = (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
            break;
        }
        default: break;
        }
        out[i] = uint8_t(row[i] - predictor);
    }
}

uint64_t pngFilterScore(const uint8_t* residuals, uint32_t bytes) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < bytes; ++i) sum += residuals[i] < 128 ? residuals[i] : 256u - residuals[i];
    return sum;
}

}  // namespace tabrix
