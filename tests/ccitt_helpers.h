// Shared by the CCITT unit and interop tests: byte windows over vectors,
// whole-bitmap encode and decode, and test bitmaps.
#pragma once
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs/ccitt/ccitt.h"
#include "tests/codec_windows.h"

namespace tabrix::ccitt_test {

using Bytes = std::vector<uint8_t>;

// Windows of at most `window` bytes.
using WindowSource = tabrix::testing::ChunkSource;

// A small window by default, so every flush path runs.
class VectorDest : public tabrix::testing::VectorDest {
public:
    explicit VectorDest(size_t window = 64) : tabrix::testing::VectorDest(window) {}
};

// Rows of one byte per pixel, 1 black and 0 white.
struct Bitmap {
    uint32_t width = 0, height = 0;
    Bytes pixels;
    const uint8_t* row(uint32_t y) const { return pixels.data() + size_t(y) * width; }
    uint8_t* row(uint32_t y) { return pixels.data() + size_t(y) * width; }
};

// Values as the codec sees them: white is 0 with kWhiteZero, else 1.
inline Bytes asCodecValues(const Bytes& blackIsOne, uint32_t options) {
    if (options & ccitt::kWhiteZero) return blackIsOne;
    Bytes v(blackIsOne);
    for (auto& b : v) b = uint8_t(1 - b);
    return v;
}

inline Bytes encodeBitmap(const Bitmap& bm, uint32_t options, bool final = true, size_t window = 64) {
    const Bytes values = asCodecValues(bm.pixels, options);
    VectorDest dest(window);
    CCITTEncode enc(options);
    enc.setDest(&dest);
    enc.begin(bm.width, bm.height);
    for (uint32_t y = 0; y < bm.height; ++y) enc.encode(values.data() + size_t(y) * bm.width, bm.width);
    enc.finish(final);
    enc.end();
    dest.flush();
    return dest.bytes;
}

// Decodes `height` rows; black comes back as 1 whatever the white value.
inline Bitmap decodeBitmap(const Bytes& data, uint32_t options, uint32_t width, uint32_t height,
                           size_t window = 1 << 20) {
    WindowSource src(data, window);
    CCITTDecode dec(options);
    dec.setSource(&src);
    dec.begin(width, height);
    Bitmap bm{width, height, Bytes(size_t(width) * height)};
    for (uint32_t y = 0; y < height; ++y) dec.decode(bm.row(y), width);
    dec.end();
    if (!(options & ccitt::kWhiteZero))
        for (auto& b : bm.pixels) b = uint8_t(1 - b);
    return bm;
}

// Runs of random length; short runs make busy rows, long ones fax-like pages.
inline Bitmap runBitmap(uint32_t width, uint32_t height, uint32_t meanRun, uint32_t seed) {
    Bitmap bm{width, height, Bytes(size_t(width) * height)};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> len(1, 2 * meanRun);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t color = rng() & 1;
        for (uint32_t x = 0; x < width;) {
            const uint32_t n = std::min(len(rng), width - x);
            std::fill_n(bm.row(y) + x, n, color);
            x += n;
            color ^= 1;
        }
    }
    return bm;
}

// Rows that mostly repeat the row above with edges moved a little, as text
// and drawings do: this is what two-dimensional coding is for.
inline Bitmap shapesBitmap(uint32_t width, uint32_t height, uint32_t seed) {
    Bitmap bm{width, height, Bytes(size_t(width) * height)};
    std::mt19937 rng(seed);
    std::vector<uint32_t> edges;
    for (uint32_t x = 0; x < width; x += 1 + rng() % 40) edges.push_back(x);
    for (uint32_t y = 0; y < height; ++y) {
        for (auto& e : edges) {
            const int shift = int(rng() % 7) - 3;
            e = uint32_t(std::clamp(int(e) + shift, 0, int(width)));
        }
        std::sort(edges.begin(), edges.end());
        uint8_t color = 0;
        uint32_t x = 0;
        for (uint32_t e : edges) {
            std::fill(bm.row(y) + x, bm.row(y) + std::max(x, e), color);
            x = std::max(x, e);
            color ^= 1;
        }
        std::fill(bm.row(y) + x, bm.row(y) + width, color);
        if (rng() % 9 == 0) std::fill_n(bm.row(y), width, uint8_t(rng() & 1));
    }
    return bm;
}

}  // namespace tabrix::ccitt_test
