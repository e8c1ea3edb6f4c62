// The IDAT chunk framing between PNG files and the deflate codec, and the
// row filters both directions share.
#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "core/fuzzing.h"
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
            const uint32_t stored = stream_.read32BE();
            if (kVerifyChecksums && stored != chunk_.crc.result()) throw PNGERROR::BadCRC;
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

namespace {

inline uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    // Branch-free selection; the order of the tests keeps the a, b, c tie rule.
    const int bc = pb <= pc ? b : c;
    return uint8_t((pa <= pb && pa <= pc) ? a : bc);
}

// BPP fixed at compile time keeps each channel's left neighbour in a
// register, so the channels' dependency chains run side by side.
template <uint32_t BPP>
void unpaethPixels(uint8_t* row, const uint8_t* prev, uint32_t bytes) {
    uint8_t a[BPP], c[BPP];
    for (uint32_t k = 0; k < BPP; ++k) a[k] = row[int(k) - int(BPP)], c[k] = prev[int(k) - int(BPP)];
    uint32_t i = 0;
    for (; i + BPP <= bytes; i += BPP) {
        for (uint32_t k = 0; k < BPP; ++k) {
            const uint8_t b = prev[i + k];
            a[k] = uint8_t(row[i + k] + paeth(a[k], b, c[k]));
            row[i + k] = a[k];
            c[k] = b;
        }
    }
    for (ptrdiff_t j = i; j < ptrdiff_t(bytes); ++j)
        row[j] = uint8_t(row[j] + paeth(row[j - ptrdiff_t(BPP)], prev[j], prev[j - ptrdiff_t(BPP)]));
}

template <uint32_t BPP>
void unaveragePixels(uint8_t* row, const uint8_t* prev, uint32_t bytes) {
    for (ptrdiff_t i = 0; i < ptrdiff_t(bytes); ++i)
        row[i] = uint8_t(row[i] + ((uint32_t(row[i - ptrdiff_t(BPP)]) + prev[i]) >> 1));
}

}  // namespace

void unfilterPngRow(uint8_t type, uint8_t* row, const uint8_t* prev, uint32_t bytes, uint32_t bpp) {
    switch (type) {
    case 1:
        for (uint32_t i = bpp; i < bytes; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
        break;
    case 2:
        for (uint32_t i = 0; i < bytes; ++i) row[i] = uint8_t(row[i] + prev[i]);
        break;
    case 3:
        switch (bpp) {
        case 1: unaveragePixels<1>(row, prev, bytes); break;
        case 2: unaveragePixels<2>(row, prev, bytes); break;
        case 3: unaveragePixels<3>(row, prev, bytes); break;
        case 4: unaveragePixels<4>(row, prev, bytes); break;
        case 6: unaveragePixels<6>(row, prev, bytes); break;
        default: unaveragePixels<8>(row, prev, bytes); break;
        }
        break;
    case 4:
        switch (bpp) {
        case 1: unpaethPixels<1>(row, prev, bytes); break;
        case 2: unpaethPixels<2>(row, prev, bytes); break;
        case 3: unpaethPixels<3>(row, prev, bytes); break;
        case 4: unpaethPixels<4>(row, prev, bytes); break;
        case 6: unpaethPixels<6>(row, prev, bytes); break;
        default: unpaethPixels<8>(row, prev, bytes); break;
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
