#include "core/pixel_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace tabrix;

namespace {

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// Every index through its own entry, whatever the length (the vector path
// takes 64 at a time, the rest goes one by one), and nothing written past
// the last pixel.
TEST(PixelRows, IndicesExpandThroughTheirTableEntries) {
    // Colours, and grey levels (three equal bytes: a path of their own).
    for (const bool grey : {false, true}) {
        SCOPED_TRACE(grey ? "grey" : "colour");
        uint8_t colours[256][3];
        const std::vector<uint8_t> table = randomBytes(sizeof colours, 7);
        std::memcpy(colours, table.data(), sizeof colours);
        if (grey)
            for (auto& c : colours) c[1] = c[2] = c[0];
        const TripleTable expand(colours);
        for (size_t count : {size_t(0), size_t(1), size_t(2), size_t(63), size_t(64), size_t(65), size_t(127),
                             size_t(128), size_t(200), size_t(1027)}) {
            // Indices with and without the top bit and the table's two ends; then
            // only the lower half, as a small palette gives (its own vector path).
            for (const uint8_t mask : {uint8_t(0xFF), uint8_t(0x7F)}) {
                std::vector<uint8_t> src = randomBytes(count, uint32_t(count) + 11);
                if (count > 1) src[0] = 0, src[count - 1] = 255;
                for (uint8_t& v : src) v &= mask;
                std::vector<uint8_t> dst(3 * count + 8, 0xA5);
                expand.expand(dst.data(), src.data(), count);
                for (size_t i = 0; i < count; ++i)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(dst[3 * i + c], colours[src[i]][c])
                            << "count " << count << " mask " << int(mask) << " pixel " << i << " byte " << c;
                for (size_t i = 3 * count; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5) << "count " << count;
            }
        }
    }
}

}  // namespace

// Every length up to a few steps of the widest vector path (64 pixels), so
// the tail after the last whole step and the byte a narrower step writes past
// its pixels are both exercised; the guard bytes after the row must stay
// untouched.
TEST(PixelRows, SwapTriplesExchangesFirstAndThirdBytesAtEveryLength) {
    for (size_t count = 0; count <= 200; ++count) {
        const std::vector<uint8_t> src = randomBytes(3 * count, uint32_t(count));
        std::vector<uint8_t> dst(3 * count + 8, 0xA5);
        swapTriples(dst.data(), src.data(), count);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(dst[3 * i], src[3 * i + 2]) << "count " << count << " pixel " << i;
            ASSERT_EQ(dst[3 * i + 1], src[3 * i + 1]) << "count " << count << " pixel " << i;
            ASSERT_EQ(dst[3 * i + 2], src[3 * i]) << "count " << count << " pixel " << i;
        }
        for (size_t i = 3 * count; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5) << "count " << count;
    }
}

TEST(PixelRows, TriplesSwapAtEveryAlignmentAndWhereTheyLie) {
    // Long rows start with the pixels that align their output, so every
    // alignment of the output counts; a row may also be converted in place.
    for (size_t count : {size_t(256), size_t(257), size_t(700)})
        for (size_t offset = 0; offset < 64; ++offset)
            for (bool inPlace : {false, true}) {
                const std::vector<uint8_t> src = randomBytes(3 * count, uint32_t(count + offset));
                std::vector<uint8_t> buffer(3 * count + 64 + 8, 0xA5);
                uint8_t* dst = buffer.data() + offset;
                if (inPlace) {
                    std::copy(src.begin(), src.end(), dst);
                    swapTriples(dst, dst, count);
                } else {
                    swapTriples(dst, src.data(), count);
                }
                for (size_t i = 0; i < count; ++i)
                    ASSERT_TRUE(dst[3 * i] == src[3 * i + 2] && dst[3 * i + 1] == src[3 * i + 1] && dst[3 * i + 2] == src[3 * i])
                        << "count " << count << " offset " << offset << " in place " << inPlace << " pixel " << i;
                for (size_t i = 0; i < offset; ++i) ASSERT_EQ(buffer[i], 0xA5) << "offset " << offset;
                for (size_t i = offset + 3 * count; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "offset " << offset;
            }
}

TEST(PixelRows, PlanesInterleaveIntoTriplesAtEveryLength) {
    for (size_t count = 0; count <= 200; ++count) {
        const std::vector<uint8_t> planes = randomBytes(3 * count, uint32_t(count) + 500);
        const uint8_t *a = planes.data(), *b = a + count, *c = b + count;
        std::vector<uint8_t> dst(3 * count + 8, 0xA5);
        interleaveTriples(dst.data(), a, b, c, count);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(dst[3 * i], a[i]) << "count " << count << " pixel " << i;
            ASSERT_EQ(dst[3 * i + 1], b[i]) << "count " << count << " pixel " << i;
            ASSERT_EQ(dst[3 * i + 2], c[i]) << "count " << count << " pixel " << i;
        }
        for (size_t i = 3 * count; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5) << "count " << count;
    }
}

TEST(PixelRows, SmallSamplesSpreadMostSignificantFirst) {
    for (uint32_t bits : {1u, 2u, 4u}) {
        for (size_t count = 0; count <= 19; ++count) {
            const std::vector<uint8_t> src = randomBytes((count * bits + 7) / 8, bits * 100 + uint32_t(count));
            std::vector<uint8_t> dst(count + 8, 0xA5);
            ASSERT_TRUE(unpackSmallSamples(dst.data(), src.data(), bits, count));
            for (size_t i = 0; i < count; ++i) {
                const size_t bit = i * bits;
                const uint32_t expected = (src[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                ASSERT_EQ(dst[i], expected) << bits << " bits, count " << count << ", sample " << i;
            }
            for (size_t i = count; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5) << bits << " bits, count " << count;
        }
    }
    uint8_t out[4] = {};
    const uint8_t in[2] = {0xFF, 0xFF};
    for (uint32_t bits : {3u, 5u, 8u}) EXPECT_FALSE(unpackSmallSamples(out, in, bits, 2)) << bits;
}
