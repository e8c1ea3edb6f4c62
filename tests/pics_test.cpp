// The Softimage picture reader and writer: hand-made files whose every byte
// follows the published layout (a 104-byte header, 4-byte channel packets,
// rows top first coded packet by packet), the faults, and round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/settings.h"
#include "core/strings.h"
#include "formats/pics/pics.h"
#include "formats/registry.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

class PicsTest : public SettingsTest {};

// Header: magic 53 80 F6 34, version (float), 80 bytes of comment, "PICT",
// width and height (16-bit), pixel ratio (float), fields (3: both), 2 bytes
// of padding; then the packets: chained flag, bits a channel, coding (0 raw,
// 1 pure run-length, 2 mixed run-length), channel mask (R 80, G 40, B 20,
// A 10).
struct Packet {
    uint8_t chained, bits, coding, mask;
};
Bytes picsFile(uint16_t w, uint16_t h, const std::vector<Packet>& packets, const Bytes& data) {
    Bytes b(104, 0);
    store32BE(&b[0], 0x5380F634);
    store32BE(&b[4], 0x406D70A4);
    std::memcpy(&b[88], "PICT", 4);
    store16BE(&b[92], w);
    store16BE(&b[94], h);
    store32BE(&b[96], 0x3F800000);
    store16BE(&b[100], 3);
    for (const Packet& p : packets) b.insert(b.end(), {p.chained, p.bits, p.coding, p.mask});
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
constexpr Packet kRgbRaw{0, 8, 0, 0xE0}, kRgbMixed{0, 8, 2, 0xE0};

// Pixels as RGBA, top row first.
Rgba rgba(uint32_t w, uint32_t h, std::initializer_list<uint32_t> rgbaValues) {
    Rgba r{w, h, {}};
    for (uint32_t c : rgbaValues) r.px.insert(r.px.end(), {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    return r;
}
Rgba filled(uint32_t w, uint32_t h, uint32_t c) {
    Rgba r{w, h, {}};
    for (uint32_t i = 0; i < w * h; ++i) r.px.insert(r.px.end(), {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    return r;
}

Saved save(const Image& image) { return saveToMemory(image, "PICS"); }

std::optional<PICSERROR> readDirect(const Bytes& bytes) {
    MemoryInStream s(bytes.data(), bytes.size());
    ReadProgress quiet;
    ImageDocument doc;
    try {
        ReadPICS(s).read(doc, quiet);
    } catch (PICSERROR e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace

TEST_F(PicsTest, HandMadeFilesDecodeToTheirPixels) {
    const struct Case {
        const char* name;
        Bytes file;
        Rgba want;
        bool alpha;
    } cases[] = {
        // One raw RGB packet, rows top first: red green / blue white.
        {"raw rows top first",
         picsFile(2, 2, {kRgbRaw}, {0xFF, 0, 0, 0, 0xFF, 0, /**/ 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
         rgba(2, 2, {0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0xFFFFFFFF}), false},
        // A packet a channel, each coded its own way: red raw 10 20 30; green
        // pure runs (2 x 40, 1 x 41); blue mixed: 0x81 repeats 50 twice
        // (0x81 - 127), 0x00 brings one literal 51.
        {"one packet a channel",
         picsFile(3, 1, {{1, 8, 0, 0x80}, {1, 8, 1, 0x40}, {0, 8, 2, 0x20}},
              {0x10, 0x20, 0x30, /**/ 2, 0x40, 1, 0x41, /**/ 0x81, 0x50, 0x00, 0x51}),
         rgba(3, 1, {0x104050FF, 0x204050FF, 0x304151FF}), false},
        // RGB mixed then alpha pure: 0x01 brings two literal pixels, 0x81
        // repeats 77 88 99 twice; alpha 3 x FF then 1 x 00.
        {"alpha in a second packet",
         picsFile(4, 1, {{1, 8, 2, 0xE0}, {0, 8, 1, 0x10}},
              {0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x81, 0x77, 0x88, 0x99, /**/ 3, 0xFF, 1, 0x00}),
         rgba(4, 1, {0x112233FF, 0x445566FF, 0x778899FF, 0x77889900}), true},
        // 0x80 takes a 16-bit count: 0x012C = 300 pixels of 12 34 56.
        {"16-bit run", picsFile(300, 1, {kRgbMixed}, {0x80, 0x01, 0x2C, 0x12, 0x34, 0x56}), filled(300, 1, 0x123456FF),
         false},
        // Alpha and blue in one packet keep red, green, blue, alpha order
        // whatever else the mask holds: 0x30 is blue and alpha.
        {"blue and alpha packet",
         picsFile(1, 1, {{1, 8, 0, 0xC0}, {0, 8, 0, 0x30}}, {0x01, 0x02, /**/ 0x03, 0x80}), rgba(1, 1, {0x01020380}),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("PICS"));
        EXPECT_EQ(l.doc.alphaMask.hasPixels(), c.alpha);
        EXPECT_TRUE(samePicture(c.want, l.picture()));
    }
}

TEST_F(PicsTest, BadHeadersAreRefused) {
    const struct Case {
        const char* name;
        Bytes file;
        PICSERROR error;
    } cases[] = {
        {"chain without end", picsFile(1, 1, std::vector<Packet>(9, {1, 8, 0, 0xE0}), Bytes(64, 0)), PICSERROR::BadPacket},
        {"16 bits a channel", picsFile(1, 1, {{0, 16, 0, 0xE0}}, Bytes(6, 0)), PICSERROR::BadPacket},
        {"coding 3", picsFile(1, 1, {{0, 8, 3, 0xE0}}, Bytes(3, 0)), PICSERROR::BadPacket},
        {"empty channel mask", picsFile(1, 1, {{1, 8, 0, 0x00}, kRgbRaw}, Bytes(3, 0)), PICSERROR::BadPacket},
        {"width 0", picsFile(0, 1, {kRgbRaw}, Bytes(3, 0)), PICSERROR::BadSize},
        {"alpha only", picsFile(1, 1, {{0, 8, 0, 0x10}}, Bytes(1, 0)), PICSERROR::BadSize},
        {"no magic", [] {
             Bytes b = picsFile(1, 1, {kRgbRaw}, Bytes(3, 0));
             b[88] = 'X';
             return b;
         }(),
         PICSERROR::NotPics},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readDirect(c.file), c.error);
        // Through the pipeline: refused by detection or with the error's
        // message, never a picture.
        const Loaded l = load(c.file);
        EXPECT_TRUE(l.message == msg::InvalidFile || l.message == msg::UnrecognizedFormat) << loadString(l.message);
    }
}

TEST_F(PicsTest, OverrunsKeepTheRowsBeforeThem) {
    // 2 x 2; the first row is sound, the second overruns: the first row and
    // what fits of the second are kept.
    const Bytes row0 = {0x81, 0x0A, 0x0B, 0x0C};  // two pixels 0A 0B 0C
    const struct Case {
        const char* name;
        Packet packet;
        Bytes row1;
    } cases[] = {
        {"mixed run", kRgbMixed, {0x82, 0x01, 0x02, 0x03}},                       // three repeats
        {"mixed literal", kRgbMixed, {0x02, 1, 2, 3, 1, 2, 3, 1, 2, 3}},         // three literals
        {"16-bit mixed run", kRgbMixed, {0x80, 0x00, 0x03, 0x01, 0x02, 0x03}},   // 16-bit count 3
        {"pure run", {0, 8, 1, 0xE0}, {3, 0x01, 0x02, 0x03}},                     // three repeats
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes first = c.packet.coding == 1 ? Bytes{2, 0x0A, 0x0B, 0x0C} : row0;
        Bytes data = first;
        data.insert(data.end(), c.row1.begin(), c.row1.end());
        const Loaded l = load(picsFile(2, 2, {c.packet}, data));
        EXPECT_EQ(l.message, msg::DataIntegrityError) << loadString(l.message);
        EXPECT_TRUE(samePicture(rgba(2, 2, {0x0A0B0CFF, 0x0A0B0CFF, 0x010203FF, 0x010203FF}), l.picture()));
    }
}

TEST_F(PicsTest, ShortFilesGiveWhatWasDecoded) {
    // Raw 2 x 2 cut inside the second row: the first row and the whole
    // bytes of the second stay.
    const Loaded cut = load(picsFile(2, 2, {kRgbRaw}, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(cut.message, msg::UnexpectedEndOfFile);
    ASSERT_EQ(cut.doc.image().height(), 2u);
    EXPECT_TRUE(samePicture(rgba(2, 2, {0x010203FF, 0x040506FF, 0x000000FF, 0x000000FF}), cut.picture()));

    // A header that claims 20000 x 20000 is refused before its 1.2 GB are
    // taken, raw or coded.
    for (Packet p : {kRgbRaw, kRgbMixed}) {
        SCOPED_TRACE(int(p.coding));
        const Loaded big = load(picsFile(20000, 20000, {p}, Bytes(16, 0)));
        EXPECT_EQ(big.message, msg::UnexpectedEndOfFile);
        EXPECT_FALSE(big.doc.image().hasPixels());
    }
}

TEST_F(PicsTest, MixedRunsAreCodedAsPublished) {
    // Three-byte pixels A A A B C D D: a run of three (0x82), two literals
    // (0x01), a run of two (0x81).
    const uint8_t A[] = {1, 1, 1}, B[] = {2, 0, 0}, C[] = {3, 0, 0}, D[] = {4, 4, 4};
    Bytes pixels;
    for (const uint8_t* p : {A, A, A, B, C, D, D}) pixels.insert(pixels.end(), p, p + 3);
    Bytes out;
    pics::packMixed(pixels.data(), 7, 3, out);
    EXPECT_EQ(out, (Bytes{0x82, 1, 1, 1, 0x01, 2, 0, 0, 3, 0, 0, 0x81, 4, 4, 4}));

    // 128 repeats is the longest short run; 129 and more take 0x80 and 16 bits.
    for (uint32_t n : {128u, 129u, 300u}) {
        SCOPED_TRACE(n);
        const Bytes same(size_t(n) * 3, 7);
        out.clear();
        pics::packMixed(same.data(), n, 3, out);
        const Bytes want = n == 128 ? Bytes{0xFF, 7, 7, 7} : Bytes{0x80, uint8_t(n >> 8), uint8_t(n), 7, 7, 7};
        EXPECT_EQ(out, want);
    }

    // 130 different pixels: 128 literals (0x7F) then 2 (0x01).
    Bytes ramp;
    for (uint32_t i = 0; i < 130; ++i) ramp.insert(ramp.end(), {uint8_t(i), 0, 0});
    out.clear();
    pics::packMixed(ramp.data(), 130, 3, out);
    ASSERT_EQ(out.size(), 2 + 130 * 3u);
    EXPECT_EQ(out[0], 0x7F);
    EXPECT_EQ(out[1 + 128 * 3], 0x01);
}

TEST_F(PicsTest, WriterRoundTripsWithEitherCoding) {
    const Image colour = trueColour(37, 13, 1);
    const Image palette = indexed(37, 13, colours(200, 2), 3);
    const Image flat(300, 4, 24, 0x80);  // runs longer than 128
    const Image two = indexed(5, 3, colours(2, 5), 6);
    const struct {
        const char* name;
        const Image& image;
    } pictures[] = {{"colour", colour}, {"palette", palette}, {"flat", flat}, {"two colours", two}};
    for (const char* encode : {"0", "1"}) {
        settings::addOverride(std::string("SaveOptions\\Softimage PIC\\Encode=") + encode);
        for (const auto& c : pictures) {
            SCOPED_TRACE(std::string("encode ") + encode + " " + c.name);
            const Saved s = save(c.image);
            ASSERT_EQ(s.message, 0u) << loadString(s.message);
            EXPECT_EQ(s.code, FormatCode("PICS"));
            ASSERT_GT(s.bytes.size(), 108u);
            EXPECT_EQ(s.bytes[106], encode[0] == '1' ? 2 : 0);  // the packet's coding
            const Loaded l = load(s.bytes);
            ASSERT_EQ(l.message, 0u) << loadString(l.message);
            EXPECT_EQ(l.doc.formatCode, FormatCode("PICS"));
            EXPECT_TRUE(samePicture(toRgba(c.image, Image()), l.picture()));
        }
    }
    // The default codes runs: a flat picture shrinks.
    settings::clearOverrides();
    settings::resetCachesForTesting();
    const Saved s = save(flat);
    EXPECT_LT(s.bytes.size(), 300u * 4 * 3 / 10);
}
