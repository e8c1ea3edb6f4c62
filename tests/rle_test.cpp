// Bitmap RLE for 4, 8 and 24 bits: escapes (end of line, end of bitmap,
// delta) and the mask they write, runs bounded by the row, padding, the
// encoder's packets and stream end, round trips, and RLE8 bitmaps exchanged
// with ImageMagick (when convert is installed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec_windows.h"
#include "tests/test_support.h"
#include "codecs/rle/rle.h"

using namespace tabrix;
using namespace tabrix::testing;

namespace {

constexpr uint8_t kUntouched = 0xFF;  // mask bytes the decoder must leave alone

struct Rows {
    Bytes pixels;  // rows of width * pixel bytes
    Bytes mask;    // rows of width bytes
    uint32_t consumed = 0;
};

uint32_t pixelBytes(uint32_t bits) { return bits == 24 ? 3 : 1; }

// Decodes `rows` rows into exact-size buffers (prefilled with 0xEE and the
// mask with kUntouched), so ASan sees any write past a row.
Rows decodeRows(const Bytes& stream, uint32_t bits, uint32_t width, uint32_t rows, size_t chunk = SIZE_MAX) {
    ChunkSource src(stream, chunk);
    RLEDecode dec(bits);
    dec.setSource(&src);
    dec.begin(width, rows);
    Rows r;
    const size_t rowBytes = size_t(width) * pixelBytes(dec.bits());
    for (uint32_t y = 0; y < rows; ++y) {
        std::vector<uint8_t> row(rowBytes, 0xEE), mask(width, kUntouched);
        dec.decodeRow(row.data(), mask.data(), width);
        r.pixels.insert(r.pixels.end(), row.begin(), row.end());
        r.mask.insert(r.mask.end(), mask.begin(), mask.end());
    }
    dec.end();
    r.consumed = src.consumed();
    return r;
}

Bytes encodeRows(const Bytes& pixels, uint32_t bits, uint32_t width, size_t window = 4096) {
    RLEEncode enc(bits);
    VectorDest dest(window);
    enc.setDest(&dest);
    const size_t rowBytes = size_t(width) * pixelBytes(bits);
    enc.begin(width, uint32_t(pixels.size() / std::max<size_t>(rowBytes, 1)));
    for (size_t i = 0; i < pixels.size(); i += rowBytes) enc.encode(pixels.data() + i, uint32_t(rowBytes));
    enc.finish(true);
    enc.end();
    dest.flush();
    return dest.bytes;
}

TEST(RLEDecode, DeltaSkipsRestOfRowRowsAndColumns) {
    // Width 6: two pixels, delta (3, 2); two skipped rows; the row after
    // starts with 3 skipped pixels, then a run of 3.
    const Bytes stream = {2, 7, 0, 2, 3, 2, 3, 9, 0, 0, 0, 1};
    const Rows r = decodeRows(stream, 8, 6, 5);
    const Bytes pixels = {7, 7, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 9, 9, 9,  0, 0, 0, 0, 0, 0};
    const uint8_t U = kUntouched;
    const Bytes mask = {U, U, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, U, U, U,  0, 0, 0, 0, 0, 0};
    EXPECT_EQ(r.pixels, pixels);
    EXPECT_EQ(r.mask, mask);
    EXPECT_EQ(r.consumed, stream.size());
}

TEST(RLEDecode, DeltaWithoutRowsSkipsWithinTheRow) {
    const Bytes stream = {1, 5, 0, 2, 2, 0, 2, 6, 0, 0};
    const Rows r = decodeRows(stream, 8, 6, 1);
    EXPECT_EQ(r.pixels, Bytes({5, 0, 0, 6, 6, 0}));
    EXPECT_EQ(r.mask, Bytes({kUntouched, 0, 0, kUntouched, kUntouched, 0}));
}

TEST(RLEDecode, EndOfBitmapFillsTheRemainingRowsWithoutReading) {
    const Bytes stream = {2, 7, 0, 1};
    const Rows r = decodeRows(stream, 8, 4, 3);
    EXPECT_EQ(r.pixels, Bytes({7, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.mask, Bytes({kUntouched, kUntouched, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.consumed, stream.size());
}

TEST(RLEDecode, BeginClearsSkipsAndEndOfBitmap) {
    ChunkSource src({0, 1, 0, 2, 1, 3, 2, 4, 0, 0});
    RLEDecode dec(8);
    dec.setSource(&src);
    dec.begin(2, 2);
    Bytes row(2);
    dec.decode(row.data(), 2);  // end of bitmap
    dec.begin(2, 2);
    dec.decode(row.data(), 2);  // delta (1, 3), ends the row
    dec.begin(2, 2);
    dec.decode(row.data(), 2);
    EXPECT_EQ(row, Bytes({4, 4}));
}

// Every packet kind in every depth, with rows narrower than the packets:
// nothing is written past the row, and the excess is read so the next row
// starts at the right packet.
TEST(RLEDecode, PacketsAreBoundedByTheRowAndPadded) {
    struct Case {
        const char* name;
        uint32_t bits, width, rows;
        Bytes stream, pixels;
    } cases[] = {
        {"8: run longer than row", 8, 3, 2, {255, 4, 0, 0, 1, 5, 0, 1}, {4, 4, 4, 5, 0, 0}},
        {"8: absolute longer than row", 8, 2, 2, {0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 1, 6, 0, 1}, {1, 2, 6, 0}},
        {"8: absolute padded", 8, 4, 1, {0, 3, 1, 2, 3, 0, 1, 9, 0, 1}, {1, 2, 3, 9}},
        {"4: run alternates nibbles", 4, 5, 1, {5, 0x12, 0, 1}, {1, 2, 1, 2, 1}},
        {"4: run longer than row", 4, 3, 2, {200, 0x34, 0, 0, 1, 0x56, 0, 1}, {3, 4, 3, 5, 0, 0}},
        {"4: absolute of 5 padded", 4, 6, 1, {0, 5, 0x12, 0x34, 0x50, 0, 1, 0x77, 0, 1}, {1, 2, 3, 4, 5, 7}},
        {"4: absolute of 3 unpadded", 4, 4, 1, {0, 3, 0x12, 0x30, 1, 0x88, 0, 1}, {1, 2, 3, 8}},
        {"4: absolute longer than row", 4, 3, 2, {0, 7, 0x12, 0x34, 0x56, 0x70, 0, 0, 1, 0x99, 0, 1},
         {1, 2, 3, 9, 0, 0}},
        {"24: run", 24, 2, 1, {2, 1, 2, 3, 0, 1}, {1, 2, 3, 1, 2, 3}},
        {"24: run longer than row", 24, 1, 2, {9, 1, 2, 3, 0, 0, 1, 4, 5, 6, 0, 1}, {1, 2, 3, 4, 5, 6}},
        {"24: absolute of 3 padded", 24, 4, 1, {0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 10, 11, 12, 0, 1},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"24: absolute longer than row", 24, 1, 2, {0, 4, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 0, 0, 1, 5, 5, 5, 0, 1},
         {1, 1, 1, 5, 5, 5}},
        {"1 bit is coded as 4", 1, 2, 1, {2, 0x10, 0, 1}, {1, 0}},
    };
    for (const auto& c : cases) {
        for (size_t chunk : {size_t(1), SIZE_MAX}) {
            const Rows r = decodeRows(c.stream, c.bits, c.width, c.rows, chunk);
            EXPECT_EQ(r.pixels, c.pixels) << c.name;
            EXPECT_EQ(r.consumed, c.stream.size()) << c.name;
        }
    }
}

TEST(RLEDecode, EmptyRowsStillReadTheirPackets) {
    // A zero-width row has no buffer at all; its packets are still read, also
    // when they are already in the window.
    ChunkSource src({3, 7, 0, 3, 1, 2, 3, 0, 0, 0, 1, 9, 0, 0, 2, 4, 0, 0, 1, 6, 0, 1});
    RLEDecode dec(8);
    dec.setSource(&src);
    dec.decodeRow(nullptr, nullptr, 0);
    EXPECT_EQ(src.consumed(), 10u);
    Bytes row(1, 0xEE);
    dec.decodeRow(row.data(), nullptr, 1);
    EXPECT_EQ(row, Bytes({9}));
    dec.decodeRow(nullptr, nullptr, 0);
    EXPECT_EQ(src.consumed(), 18u);
    dec.decodeRow(row.data(), nullptr, 1);
    EXPECT_EQ(row, Bytes({6}));
}

TEST(RLEDecode, RunningOutOfDataIsTheSourcesError) {
    const Bytes cases[] = {{}, {3}, {0}, {0, 2, 1}, {0, 5, 1, 2}, {4, 1, 0}};
    for (const auto& stream : cases) EXPECT_THROW(decodeRows(stream, 8, 4, 2), INFILEERROR) << stream.size();
    EXPECT_THROW(decodeRows({2, 1, 2}, 24, 4, 1), INFILEERROR);
}

// A row cut short by the end of the data holds exactly the pixels decoded
// before it ended, in narrow and wide rows, read whole or a byte at a time;
// the rest of the row is left as it was.
TEST(RLEDecode, ACutRowKeepsExactlyWhatWasDecoded) {
    struct Case {
        const char* name;
        Bytes stream, decoded;
    } cases[] = {
        {"packets", {1, 7, 2, 9}, {7, 9, 9}},
        {"long run", {20, 5}, Bytes(20, 5)},
        {"absolute run cut inside", {1, 4, 0, 6, 1, 2, 3}, {4, 1, 2, 3}},
        {"delta then packet", {0, 2, 2, 0, 1, 8}, {0, 0, 8}},
    };
    for (const auto& c : cases)
        for (uint32_t width : {5u, 40u})
            for (size_t chunk : {size_t(1), SIZE_MAX}) {
                ChunkSource src(c.stream, chunk);
                RLEDecode dec(8);
                dec.setSource(&src);
                dec.begin(width, 1);
                Bytes row(width, 0xEE);
                EXPECT_THROW(dec.decodeRow(row.data(), nullptr, width), INFILEERROR) << c.name;
                Bytes want(width, 0xEE);
                const size_t kept = std::min<size_t>(c.decoded.size(), width);
                std::copy(c.decoded.begin(), c.decoded.begin() + kept, want.begin());
                EXPECT_EQ(row, want) << c.name << ", width " << width << ", chunk " << chunk;
            }
}

TEST(RLEEncode, Packets) {
    Bytes run300(300, 7);
    struct Case {
        const char* name;
        uint32_t bits, width;
        Bytes row, coded;
    } cases[] = {
        {"8: distinct pixels are absolute", 8, 4, {1, 2, 3, 4}, {0, 4, 1, 2, 3, 4, 0, 0, 0, 1}},
        {"8: odd absolute is padded", 8, 3, {1, 2, 3}, {0, 3, 1, 2, 3, 0, 0, 0, 0, 1}},
        {"8: run", 8, 4, {5, 5, 5, 5}, {4, 5, 0, 0, 0, 1}},
        {"8: two before a triple are runs", 8, 5, {1, 2, 3, 3, 3}, {1, 1, 1, 2, 3, 3, 0, 0, 0, 1}},
        {"8: run of 300", 8, 300, run300, {255, 7, 45, 7, 0, 0, 0, 1}},
        {"4: absolute packs nibbles", 4, 3, {1, 2, 3}, {0, 3, 0x12, 0x30, 0, 0, 0, 1}},
        {"4: run repeats the nibble", 4, 4, {6, 6, 6, 6}, {4, 0x66, 0, 0, 0, 1}},
        {"24: one pixel", 24, 1, {1, 2, 3}, {1, 1, 2, 3, 0, 0, 0, 1}},
        {"24: absolute of 3 padded", 24, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeRows(c.row, c.bits, c.width), c.coded) << c.name;
    EXPECT_EQ(encodeRows({}, 8, 0), Bytes({0, 1}));
}

// Rows of flat areas, gradients and noise.
Bytes structuredPixels(size_t pixels, uint32_t bits, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint32_t pb = pixelBytes(bits);
    const uint32_t mask = bits == 4 ? 15 : 255;
    Bytes out;
    while (out.size() < pixels * pb) {
        const uint32_t kind = rng() % 3;
        const size_t n = 1 + rng() % (kind == 0 ? 400 : 12);
        uint8_t v[3] = {uint8_t(rng() & mask), uint8_t(rng() & mask), uint8_t(rng() & mask)};
        for (size_t i = 0; i < n && out.size() < pixels * pb; ++i)
            for (uint32_t k = 0; k < pb; ++k)
                out.push_back(kind == 0 ? v[k] : kind == 1 ? uint8_t((v[k] + i) & mask) : uint8_t(rng() & mask));
    }
    return out;
}

// Checks the stream structure independently of the decoder: every row ends
// with 0 0, the stream with 0 1, absolute runs are at least 3 pixels and
// padded to an even byte count.
void checkStructure(const Bytes& coded, uint32_t bits, uint32_t rows) {
    const uint32_t pb = pixelBytes(bits);
    size_t at = 0;
    uint32_t lines = 0;
    while (at < coded.size()) {
        const uint8_t c = coded[at++];
        if (c) {
            at += pb;
            continue;
        }
        const uint8_t e = coded.at(at++);
        ASSERT_NE(e, 2) << "the encoder never writes a delta";
        if (e == 0) {
            ++lines;
            continue;
        }
        if (e == 1) {
            ASSERT_EQ(at, coded.size()) << "end of bitmap is last";
            break;
        }
        const size_t bytes = bits == 4 ? (e + 1) / 2 : size_t(e) * pb;
        at += bytes;
        if (bytes & 1) {
            ASSERT_EQ(coded.at(at++), 0) << "pad byte";
        }
    }
    ASSERT_GE(coded.size(), 2u);
    EXPECT_EQ(coded[coded.size() - 2], 0);
    EXPECT_EQ(coded.back(), 1);
    EXPECT_EQ(lines, rows);
}

TEST(RLERoundTrip, AllDepths) {
    for (uint32_t bits : {4u, 8u, 24u})
        for (uint32_t width : {1u, 2u, 3u, 254u, 255u, 256u, 777u}) {
            const uint32_t rows = 9;
            const Bytes pixels = structuredPixels(size_t(width) * rows, bits, bits * 1000 + width);
            const Bytes coded = encodeRows(pixels, bits, width, 5);
            checkStructure(coded, bits, rows);
            for (size_t chunk : {size_t(1), SIZE_MAX}) {
                const Rows r = decodeRows(coded, bits, width, rows, chunk);
                EXPECT_EQ(r.pixels, pixels) << bits << " bits, width " << width;
                EXPECT_EQ(r.mask, Bytes(size_t(width) * rows, kUntouched)) << bits << " bits, width " << width;
                // Everything but the final end of bitmap is read.
                EXPECT_EQ(r.consumed + 2, coded.size());
            }
        }
}

// --- ImageMagick interop (8-bit palette bitmaps, RLE8) ---

uint32_t le32(const Bytes& b, size_t p) { return b.at(p) | b.at(p + 1) << 8 | b.at(p + 2) << 16 | uint32_t(b.at(p + 3)) << 24; }

class RLEInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::installed("convert")) GTEST_SKIP() << "ImageMagick convert not installed";
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
    }
    void save(const std::string& name, const Bytes& b) { scratch_.save(name, b); }
    Bytes load(const std::string& name) { return scratch_.load(name); }
    bool run(const std::string& command) { return testsupport::run(command); }
    testsupport::ScratchDir scratch_{"rle"};
    std::string dir_;
};

constexpr uint32_t kW = 77, kH = 23;

// A picture of few colours with flat areas and noise, as RGB triples top-down.
Bytes picture() {
    static const uint8_t colours[6][3] = {{0, 0, 0}, {255, 255, 255}, {200, 30, 40}, {20, 180, 60}, {10, 40, 220}, {250, 220, 0}};
    std::mt19937 rng(5);
    Bytes rgb;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const uint32_t c = x < 30 ? (y / 4) % 6 : x < 50 ? rng() % 6 : (x / 7 + y) % 6;
            rgb.insert(rgb.end(), colours[c], colours[c] + 3);
        }
    return rgb;
}

Bytes ppm(const Bytes& rgb) {
    const std::string header = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

TEST_F(RLEInterop, DecodesImageMagickRLE8) {
    const Bytes rgb = picture();
    save("in.ppm", ppm(rgb));
    ASSERT_TRUE(run("convert " + dir_ + "/in.ppm -type Palette -compress RLE BMP3:" + dir_ + "/out.bmp"));
    const Bytes bmp = load("out.bmp");
    ASSERT_GT(bmp.size(), 54u);
    ASSERT_EQ(le32(bmp, 18), kW);
    ASSERT_EQ(le32(bmp, 22), kH);
    ASSERT_EQ(bmp.at(28), 8);
    ASSERT_EQ(le32(bmp, 30), 1u) << "not RLE8";
    const uint32_t colours = le32(bmp, 46) ? le32(bmp, 46) : 256;
    const Bytes data(bmp.begin() + le32(bmp, 10), bmp.end());
    const Rows r = decodeRows(data, 8, kW, kH);
    EXPECT_EQ(r.mask, Bytes(size_t(kW) * kH, kUntouched));
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const uint32_t index = r.pixels[size_t(kH - 1 - y) * kW + x];  // bottom-up
            ASSERT_LT(index, colours);
            const size_t entry = 54 + 4 * size_t(index);
            const size_t p = 3 * (size_t(y) * kW + x);
            ASSERT_EQ(bmp.at(entry + 2), rgb[p]) << x << "," << y;
            ASSERT_EQ(bmp.at(entry + 1), rgb[p + 1]) << x << "," << y;
            ASSERT_EQ(bmp.at(entry), rgb[p + 2]) << x << "," << y;
        }
}

TEST_F(RLEInterop, ImageMagickReadsOurRLE8) {
    const Bytes rgb = picture();
    // Palette of the picture's colours; indices bottom-up.
    std::vector<uint32_t> palette;
    Bytes indices(size_t(kW) * kH);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const size_t p = 3 * (size_t(y) * kW + x);
            const uint32_t c = uint32_t(rgb[p]) << 16 | rgb[p + 1] << 8 | rgb[p + 2];
            auto it = std::find(palette.begin(), palette.end(), c);
            if (it == palette.end()) it = palette.insert(palette.end(), c);
            indices[size_t(kH - 1 - y) * kW + x] = uint8_t(it - palette.begin());
        }
    const Bytes coded = encodeRows(indices, 8, kW);
    Bytes bmp;
    auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) bmp.push_back(uint8_t(v >> (8 * i))); };
    auto put16 = [&](uint32_t v) { bmp.push_back(uint8_t(v)); bmp.push_back(uint8_t(v >> 8)); };
    const uint32_t offset = 54 + 4 * uint32_t(palette.size());
    bmp.push_back('B');
    bmp.push_back('M');
    put32(offset + uint32_t(coded.size()));
    put32(0);
    put32(offset);
    put32(40);
    put32(kW);
    put32(kH);
    put16(1);
    put16(8);
    put32(1);  // RLE8
    put32(uint32_t(coded.size()));
    put32(2835);
    put32(2835);
    put32(uint32_t(palette.size()));
    put32(0);
    for (uint32_t c : palette) put32(c);
    bmp.insert(bmp.end(), coded.begin(), coded.end());
    save("ours.bmp", bmp);
    ASSERT_TRUE(run("convert " + dir_ + "/ours.bmp -depth 8 " + dir_ + "/back.ppm"));
    EXPECT_EQ(load("back.ppm"), ppm(rgb));
}

}  // namespace
