// The three TIFF-only decoders: ThunderScan codes and deltas, NeXT row kinds,
// LogL16 planes and the 8-bit mapping, the LogLuv chromaticity grid and
// colour conversion, and what happens when a row's data ends early.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codec_windows.h"
#include "codecs/tiffonly/tiffonly.h"

using namespace tabrix;
using namespace tabrix::testing;

namespace {

// Decodes rows of `count` bytes each into exact-size buffers.
template <class Decoder>
Bytes decodeRows(Decoder& dec, const Bytes& stream, uint32_t count, uint32_t rows = 1, size_t chunk = SIZE_MAX,
                 uint32_t* consumed = nullptr) {
    ChunkSource src(stream, chunk);
    dec.setSource(&src);
    dec.begin(count, rows);
    Bytes out;
    for (uint32_t y = 0; y < rows; ++y) {
        Bytes row(count, 0xEE);
        dec.decode(row.data(), count);
        out.insert(out.end(), row.begin(), row.end());
    }
    if (consumed) *consumed = src.consumed();
    dec.setSource(nullptr);
    return out;
}

struct Case {
    const char* name;
    Bytes stream;
    uint32_t count, rows;
    Bytes out;
    size_t consumed;
};

TEST(ThunderScanDecode, Codes) {
    const Case cases[] = {
        {"0x6A emits nothing", {0x6A, 0xC7}, 1, 1, {7}, 2},
        {"0xC7 emits 7", {0xC7}, 1, 1, {7}, 1},
        {"repeat last", {0xC5, 0x03}, 4, 1, {5, 5, 5, 5}, 2},
        {"two-bit deltas +1 -1 0", {0x5C}, 3, 1, {1, 0, 0}, 1},
        {"three-bit deltas +3 -3", {0x9D}, 2, 1, {3, 0}, 1},
        {"three-bit skip code", {0xA3}, 1, 1, {3}, 1},
        {"wraps modulo 16", {0xCF, 0x5A, 0xC0, 0xBF}, 4, 1, {15, 0, 0, 15}, 4},
        // Pixels past the row are counted, not stored; each row starts at 0.
        {"run past the row, next row restarts", {0xC5, 0x05, 0x41}, 2, 2, {5, 5, 0, 0}, 3},
        {"deltas past the row", {0x45, 0x41}, 1, 2, {0, 0}, 2},
    };
    for (const auto& c : cases)
        for (size_t chunk : {size_t(1), SIZE_MAX}) {
            ThunderScanDecode dec;
            uint32_t consumed = 0;
            EXPECT_EQ(decodeRows(dec, c.stream, c.count, c.rows, chunk, &consumed), c.out) << c.name;
            EXPECT_EQ(consumed, c.consumed) << c.name;
        }
}

TEST(NextDecode, RowKinds) {
    const Case cases[] = {
        {"literal span of 0 leaves the row white", {0x40, 0, 0, 0, 0}, 6, 1, {3, 3, 3, 3, 3, 3}, 5},
        {"literal row", {0x00, 0x1B, 0xE4}, 6, 1, {0, 1, 2, 3, 3, 2}, 3},
        {"literal span at byte 1", {0x40, 0, 1, 0, 1, 0x1B}, 10, 1, {3, 3, 3, 3, 0, 1, 2, 3, 3, 3}, 6},
        {"span past the row is read, not stored", {0x40, 0, 1, 0, 2, 0x00, 0x55, 0x40, 0, 0, 0, 0}, 6, 2,
         {3, 3, 3, 3, 0, 0, 3, 3, 3, 3, 3, 3}, 12},
        {"span far beyond the row", {0x40, 0xFF, 0xFF, 0, 1, 0x00}, 4, 1, {3, 3, 3, 3}, 6},
        {"runs", {0x85, 0x03}, 7, 1, {2, 2, 2, 2, 2, 0, 0}, 2},
        {"run bytes 0x00 and 0x40 inside a row are runs", {0x81, 0x00, 0x40, 0xC1}, 2, 1, {2, 3}, 4},
        {"run longer than the row", {0xFF, 0x00, 0x00}, 3, 2, {3, 3, 3, 0, 0, 0}, 3},
    };
    for (const auto& c : cases)
        for (size_t chunk : {size_t(1), SIZE_MAX}) {
            NextDecode dec;
            uint32_t consumed = 0;
            EXPECT_EQ(decodeRows(dec, c.stream, c.count, c.rows, chunk, &consumed), c.out) << c.name;
            EXPECT_EQ(consumed, c.consumed) << c.name;
        }
}

TEST(SGILogDecode, LogL16PlanesAndMapping) {
    // Values 0, 0x3DFF, 0x3E00, 0x4000 and negative 0x4000: luminance 0,
    // just under 1/4 (127), just over 1/4 (128), over 1 (255) and below 0.
    const Bytes stream = {
        5, 0x00, 0x3D, 0x3E, 0x40, 0xC0,  // high bytes: one literal
        1, 0x00, 1, 0xFF, 129, 0x00,      // low bytes: literals and a run of 3
    };
    for (size_t chunk : {size_t(1), SIZE_MAX}) {
        SGILogDecode dec(16);
        uint32_t consumed = 0;
        EXPECT_EQ(decodeRows(dec, stream, 5, 1, chunk, &consumed), Bytes({0, 127, 128, 255, 0}));
        EXPECT_EQ(consumed, stream.size());
    }
}

TEST(SGILogDecode, PlaneRunsAndLiteralsPastTheRowKeepTheNextRowInStep) {
    // Row of 2: a run of 5 and a literal of 3 both overrun; the second row
    // must start at its own control bytes.
    const Bytes stream = {
        131, 0x40, 3, 0x00, 0x00, 0x00,  // row 1 high: run 5 (cut), low: literal 3 (last byte dropped)
        130, 0x00, 130, 0x00,            // row 2: all zero
    };
    SGILogDecode dec(16);
    EXPECT_EQ(decodeRows(dec, stream, 2, 2), Bytes({255, 255, 0, 0}));
}

TEST(SGILogDecode, ByteMapping) {
    struct {
        double v;
        uint8_t out;
    } cases[] = {{-1, 0}, {0, 0}, {1e-12, 0}, {1.0 / 65536, 1}, {0.25, 128}, {0.9999, 255}, {1, 255}, {1e9, 255}};
    for (const auto& c : cases) EXPECT_EQ(SGILogDecode::toByte(c.v), c.out) << c.v;
}

TEST(SGILogDecode, LuminanceScales) {
    EXPECT_EQ(SGILogDecode::luminance16(0), 0);
    EXPECT_EQ(SGILogDecode::luminance16(0x8000), 0);
    // 256 steps per doubling, centred at 2^-64 for magnitude 0.
    EXPECT_NEAR(SGILogDecode::luminance16(64 * 256), std::exp2(0.5 / 256), 1e-12);
    EXPECT_NEAR(SGILogDecode::luminance16(0x8000 | (62 * 256)), -std::exp2(-2 + 0.5 / 256), 1e-12);
    // 64 steps per doubling, centred at 2^-12 for 0.
    EXPECT_EQ(SGILogDecode::luminance10(0), 0);
    EXPECT_NEAR(SGILogDecode::luminance10(768), std::exp2(0.5 / 64), 1e-12);
    EXPECT_NEAR(SGILogDecode::luminance10(1023), std::exp2(4 - 0.5 / 64), 1e-12);
}

TEST(SGILogDecode, ChromaticityGrid) {
    double u = 0, v = 0;
    // First cell of the first row, first cell of the second row (the first
    // row holds 4 cells), and the last cell of the last row (21 cells).
    ASSERT_TRUE(SGILogDecode::uvFromIndex(0, u, v));
    EXPECT_NEAR(u, 0.247663 + 0.00175, 1e-6);
    EXPECT_NEAR(v, 0.01694 + 0.00175, 1e-6);
    ASSERT_TRUE(SGILogDecode::uvFromIndex(4, u, v));
    EXPECT_NEAR(u, 0.243779 + 0.00175, 1e-6);
    EXPECT_NEAR(v, 0.01694 + 1.5 * 0.0035, 1e-6);
    ASSERT_TRUE(SGILogDecode::uvFromIndex(16288, u, v));
    EXPECT_NEAR(u, 0.023659 + 20.5 * 0.0035, 1e-6);
    EXPECT_NEAR(v, 0.01694 + 162.5 * 0.0035, 1e-6);
    EXPECT_FALSE(SGILogDecode::uvFromIndex(16289, u, v));
    EXPECT_FALSE(SGILogDecode::uvFromIndex(0x3FFF, u, v));
    // Cells follow each other along rows and rows go up in v by one cell.
    double pu = 0, pv = 0;
    ASSERT_TRUE(SGILogDecode::uvFromIndex(0, pu, pv));
    int rows = 1;
    for (uint32_t i = 1; i < 16289; ++i) {
        ASSERT_TRUE(SGILogDecode::uvFromIndex(i, u, v));
        if (v == pv) {
            ASSERT_NEAR(u - pu, 0.0035, 1e-9) << i;
        } else {
            ASSERT_NEAR(v - pv, 0.0035, 1e-9) << i;
            ++rows;
        }
        pu = u;
        pv = v;
    }
    EXPECT_EQ(rows, 163);
}

// u'v' of a CIE xy chromaticity.
void uvOf(double x, double y, double& u, double& v) {
    const double d = -2 * x + 12 * y + 3;
    u = 4 * x / d;
    v = 9 * y / d;
}

TEST(SGILogDecode, PrimariesAndWhiteMapToTheirChannels) {
    // The sRGB primaries at their luminance in white, and the D65 white.
    struct {
        const char* name;
        double x, y, Y;
        int channel;  // -1: all full
    } cases[] = {
        {"red", 0.64, 0.33, 0.2126, 0},
        {"green", 0.30, 0.60, 0.7152, 1},
        {"blue", 0.15, 0.06, 0.0722, 2},
        {"white", 0.3127, 0.3290, 1.0, -1},
    };
    for (const auto& c : cases) {
        double u, v;
        uvOf(c.x, c.y, u, v);
        uint8_t rgb[3];
        SGILogDecode::yuvToRgb(c.Y, u, v, rgb);
        for (int k = 0; k < 3; ++k) {
            if (c.channel < 0 || k == c.channel)
                EXPECT_GE(rgb[k], 253) << c.name << " channel " << k;
            else
                EXPECT_LE(rgb[k], 6) << c.name << " channel " << k;
        }
        SGILogDecode::yuvToRgb(0, u, v, rgb);
        EXPECT_EQ(rgb[0] | rgb[1] | rgb[2], 0) << c.name;
    }
}

// The grid cell nearest to a chromaticity, found through the decoder.
uint32_t nearestCell(double u, double v) {
    uint32_t best = 0;
    double bestD = 1e9;
    for (uint32_t i = 0; i < 16289; ++i) {
        double cu, cv;
        SGILogDecode::uvFromIndex(i, cu, cv);
        const double d = (cu - u) * (cu - u) + (cv - v) * (cv - v);
        if (d < bestD) bestD = d, best = i;
    }
    return best;
}

TEST(SGILogDecode, LogLuv24Pixels) {
    double u, v;
    uvOf(0.64, 0.33, u, v);
    const uint32_t red = nearestCell(u, v);
    uvOf(0.3127, 0.3290, u, v);
    const uint32_t white = nearestCell(u, v);
    // 10-bit log luminance above the 14-bit cell index.
    auto pixel = [](uint32_t logL, uint32_t cell) {
        const uint32_t p = logL << 14 | cell;
        return Bytes({uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
    };
    Bytes stream;
    for (const auto& p : {pixel(768, white), pixel(0, white), pixel(768 - 64 * 2, red), pixel(768, 16289)})
        stream.insert(stream.end(), p.begin(), p.end());
    SGILogDecode dec(24);
    // 13 bytes: four pixels and one byte that is not a whole pixel.
    const Bytes out = decodeRows(dec, stream, 13);
    EXPECT_GE(std::min({out[0], out[1], out[2]}), 250);
    EXPECT_EQ(Bytes(out.begin() + 3, out.begin() + 6), Bytes({0, 0, 0}));
    // Red at luminance 1/4, above the red primary's full 0.2126: red
    // saturates, green and blue stay near 0 (a grid cell is 0.0035 wide).
    EXPECT_GE(out[6], 200);
    EXPECT_LE(std::max(out[7], out[8]), 40);
    // Off the grid: shown at the neutral chromaticity.
    uint8_t neutral[3];
    SGILogDecode::yuvToRgb(SGILogDecode::luminance10(768), 4.0 / 19, 9.0 / 19, neutral);
    EXPECT_EQ(Bytes(out.begin() + 9, out.begin() + 12), Bytes(neutral, neutral + 3));
    EXPECT_EQ(out[12], 0);
}

TEST(SGILogDecode, LogLuv32Planes) {
    // Three pixels: D65 white at luminance ~1, the same chromaticity at 0,
    // and pure sRGB blue. Planes: L high, L low, u', v' (each scaled by 410).
    double wu, wv, bu, bv;
    uvOf(0.3127, 0.3290, wu, wv);
    uvOf(0.15, 0.06, bu, bv);
    const uint32_t blueL = uint32_t(std::lround((std::log2(0.0722) + 64) * 256 - 0.5));
    auto scaled = [](double x) { return uint8_t(std::lround(x * 410 - 0.5)); };
    // Each plane mixes packet kinds: literals, and a run in the low bytes.
    Bytes s;
    s.insert(s.end(), {3, 0x40, 0x00, uint8_t(blueL >> 8)});                    // L high: literal of 3
    s.insert(s.end(), {128, 0x00, 1, uint8_t(blueL)});                        // L low: run of 2, literal of 1
    s.insert(s.end(), {2, scaled(wu), scaled(wu), 1, scaled(bu)});            // u'
    s.insert(s.end(), {2, scaled(wv), scaled(wv), 1, scaled(bv)});            // v'
    SGILogDecode dec(32);
    uint32_t consumed = 0;
    const Bytes out = decodeRows(dec, s, 9, 1, 1, &consumed);
    EXPECT_EQ(consumed, s.size());
    EXPECT_GE(std::min({out[0], out[1], out[2]}), 248);
    EXPECT_EQ(Bytes(out.begin() + 3, out.begin() + 6), Bytes({0, 0, 0}));
    EXPECT_GE(out[8], 245);
    EXPECT_LE(std::max(out[6], out[7]), 40);
}

// Found by fuzzing: an empty row offset or cleared a null pointer.
TEST(TiffOnlyDecoders, EmptyRowsReadNothing) {
    ChunkSource src(Bytes{});
    ThunderScanDecode thunder;
    NextDecode next;
    SGILogDecode logL(16), logLuv24(24), logLuv32(32);
    for (DecompressionMethod* dec : std::initializer_list<DecompressionMethod*>{&thunder, &next, &logL, &logLuv24, &logLuv32}) {
        dec->setSource(&src);
        EXPECT_NO_THROW(dec->decode(nullptr, 0));
    }
    EXPECT_EQ(src.consumed(), 0u);
}

TEST(SGILogDecode, RowsTooShortForAPixelReadNothing) {
    for (uint32_t bits : {16u, 24u, 32u})
        for (uint32_t count : {0u, 1u, 2u}) {
            if (bits == 16 && count) continue;
            SGILogDecode dec(bits);
            uint32_t consumed = 1;
            EXPECT_EQ(decodeRows(dec, {0x81, 0x40}, count, 2, SIZE_MAX, &consumed), Bytes(2 * count, 0)) << bits;
            EXPECT_EQ(consumed, 0u) << bits << " bits, " << count << " bytes";
        }
}

TEST(TiffOnlyDecoders, DataEndingEarlyIsTheSourcesError) {
    struct {
        const char* name;
        DecompressionMethod* dec;
        Bytes stream;
        uint32_t count;
    } cases[] = {
        {"thunderscan", new ThunderScanDecode, {0xC1, 0x02}, 8},
        {"next literal row", new NextDecode, {0x00, 0x1B}, 8},
        {"next span", new NextDecode, {0x40, 0, 0, 0, 3, 0x1B}, 12},
        {"next runs", new NextDecode, {0x42}, 8},
        {"logl16 high plane", new SGILogDecode(16), {130}, 4},
        {"logl16 low plane", new SGILogDecode(16), {130, 1}, 2},
        {"logluv24", new SGILogDecode(24), {1, 2, 3, 4, 5}, 6},
        {"logluv32", new SGILogDecode(32), {2, 1, 2, 0x81, 0}, 6},
    };
    for (const auto& c : cases) {
        ChunkSource src(c.stream, 1);
        c.dec->setSource(&src);
        Bytes out(c.count);
        EXPECT_THROW(c.dec->decode(out.data(), c.count), INFILEERROR) << c.name;
        delete c.dec;
    }
}

}  // namespace
