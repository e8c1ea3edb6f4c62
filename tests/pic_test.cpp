// The PC Paint / Pictor reader and writer: hand-made files whose every byte
// follows the published layout (a 17-byte little-endian header, the palette,
// a block count, then the picture bottom row first, plane after plane,
// stored as it is or in marker-byte run-length blocks), the faults, and
// round trips with either palette option.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/settings.h"
#include "core/strings.h"
#include "formats/pic/pic.h"
#include "formats/registry.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

class PicTest : public SettingsTest {};

// Header: key 0x1234, width, height, x and y offset (16-bit each), the
// plane/bit byte (planes - 1 above, bits a plane below), the palette flag
// (FF: the palette fields hold), the video mode, palette type (0 none, 1 CGA,
// 2 PCjr, 3 EGA, 4 VGA) and palette size in bytes; then the palette and the
// body, which starts with the 16-bit block count (0: stored as it is).
Bytes picFile(uint16_t w, uint16_t h, uint8_t planeBits, uint16_t paletteType, const Bytes& palette, const Bytes& body,
          uint8_t flag = 0xFF) {
    Bytes b(17, 0);
    store16LE(&b[0], 0x1234);
    store16LE(&b[2], w);
    store16LE(&b[4], h);
    b[10] = planeBits;
    b[11] = flag;
    store16LE(&b[13], paletteType);
    store16LE(&b[15], uint16_t(palette.size()));
    if (flag == 0xFF) b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
// A block: its size with the 5-byte header, the unpacked size, the marker.
Bytes block(uint8_t marker, const Bytes& coded, uint16_t unpacked) {
    Bytes b = {0, 0, uint8_t(unpacked), uint8_t(unpacked >> 8), marker};
    store16LE(&b[0], uint16_t(5 + coded.size()));
    b.insert(b.end(), coded.begin(), coded.end());
    return b;
}
Bytes blocks(std::initializer_list<Bytes> list) {
    Bytes b = {uint8_t(list.size()), uint8_t(list.size() >> 8)};
    for (const Bytes& x : list) b.insert(b.end(), x.begin(), x.end());
    return b;
}
Bytes stored(const Bytes& data) {
    Bytes b = {0, 0};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Pixels as RGB, top row first.
Rgba rgb(uint32_t w, uint32_t h, const std::vector<uint32_t>& values) {
    Rgba r{w, h, {}};
    for (uint32_t c : values) r.px.insert(r.px.end(), {Palette::red(c), Palette::green(c), Palette::blue(c), 255});
    return r;
}

Saved save(const Image& image) { return saveToMemory(image, "PIC "); }

std::vector<uint32_t> repeated(uint32_t c, size_t n) { return std::vector<uint32_t>(n, c); }

}  // namespace

TEST_F(PicTest, EgaColoursAreTheDisplaysSixtyFour) {
    // Bits 0-2 two thirds (AA) of blue, green, red; bits 3-5 one third (55).
    const struct {
        uint32_t index, colour;
    } cases[] = {{0, 0x000000}, {1, 0x0000AA}, {7, 0xAAAAAA}, {9, 0x0000FF}, {20, 0xAA5500}, {56, 0x555555},
                 {63, 0xFFFFFF}};
    for (const auto& c : cases) EXPECT_EQ(pic::egaColour(c.index), c.colour) << c.index;
}

TEST_F(PicTest, HandMadeFilesDecodeToTheirPixels) {
    // Bottom half black (300 zero bytes), top half white (300 FF bytes), each
    // half one run with a 16-bit count: marker 77, 0, 0x012C little-endian.
    const Bytes longRuns = block(0x77, {0x77, 0, 0x2C, 0x01, 0x00, 0x77, 0, 0x2C, 0x01, 0xFF}, 600);
    std::vector<uint32_t> halves = repeated(0xFFFFFF, 16 * 150);
    const std::vector<uint32_t> black = repeated(0, 16 * 150);
    halves.insert(halves.end(), black.begin(), black.end());

    const struct Case {
        const char* name;
        Bytes file;
        Rgba want;
    } cases[] = {
        // VGA triples of 6 bits: 0 0 0, 63 0 0, 0 32 63 (32 of 63 is 130 of
        // 255). Stored rows, bottom first: 0 1 2, then the top row 2 1 0.
        {"8 bits, VGA palette, stored", picFile(3, 2, 0x08, 4, {0, 0, 0, 63, 0, 0, 0, 32, 63}, stored({0, 1, 2, 2, 1, 0})),
         rgb(3, 2, {0x0082FF, 0xFF0000, 0x000000, 0x000000, 0xFF0000, 0x0082FF})},
        // EGA entries 0, 63, 20, 9: black, white, brown, blue. Rows of 5
        // pixels take 3 bytes: bottom 11 11 10 (all 1), top 23 02 30
        // (2 3 0 2 3). Coded with marker AB: AB 02 11 is two 11 bytes.
        {"4 bits, EGA palette, one block",
         picFile(5, 2, 0x04, 3, {0, 63, 20, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
             blocks({block(0xAB, {0xAB, 0x02, 0x11, 0x10, 0x23, 0x02, 0x30}, 6)})),
         rgb(5, 2,
             {0xAA5500, 0x0000FF, 0x000000, 0xAA5500, 0x0000FF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF})},
        // Four planes of one bit, no palette (the sixteen default colours),
        // one row of 8: planes F0, CC, AA, 00 give indices 7 3 5 1 6 2 4 0.
        // Two blocks; the second ends with marker 55, 0 and a 16-bit count
        // of 1 for the last plane's 00.
        {"planar EGA, default palette, two blocks",
         picFile(8, 1, 0x31, 0, {},
             blocks({block(0x00, {0xF0, 0xCC}, 2), block(0x55, {0xAA, 0x55, 0x00, 0x01, 0x00, 0x00}, 2)})),
         rgb(8, 1, {0xAAAAAA, 0x00AAAA, 0xAA00AA, 0x0000AA, 0xAA5500, 0x00AA00, 0xAA0000, 0x000000})},
        // 1 bit, 16 x 300: runs longer than a count byte holds.
        {"1 bit, 16-bit runs", picFile(16, 300, 0x01, 0, {}, blocks({longRuns})), rgb(16, 300, halves)},
        // 2 bits, pixels 0 1 2 3 in the byte 1B. CGA byte 11: palette 1
        // (cyan, magenta, grey) on background 1 (blue).
        {"2 bits, CGA palette", picFile(4, 1, 0x02, 1, {0x11}, stored({0x1B})),
         rgb(4, 1, {0x0000AA, 0x00AAAA, 0xAA00AA, 0xAAAAAA})},
        // The CGA's start-up palette when the file names none.
        {"2 bits, no palette", picFile(4, 1, 0x02, 0, {}, stored({0x1B})),
         rgb(4, 1, {0x000000, 0x55FFFF, 0xFF55FF, 0xFFFFFF})},
        // Without the FF flag the palette fields (type 1, size 1 here) are
        // not there: the body follows the header.
        {"no palette flag", picFile(4, 1, 0x02, 1, {0x11}, stored({0x1B}), 0x00),
         rgb(4, 1, {0x000000, 0x55FFFF, 0xFF55FF, 0xFFFFFF})},
        // 8 bits and no palette: grey levels.
        {"8 bits, no palette", picFile(3, 1, 0x08, 0, {}, stored({0, 128, 255})), rgb(3, 1, {0x000000, 0x808080, 0xFFFFFF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("PIC "));
        EXPECT_TRUE(samePicture(c.want, l.picture()));
    }
}

TEST_F(PicTest, FaultsGiveTheirMessageAndThePictureSoFar) {
    const struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
        std::optional<Rgba> want;  // the picture kept, when there is one
    } cases[] = {
        {"3 planes of 3 bits", picFile(2, 1, 0x23, 0, {}, stored(Bytes(6, 0))), msg::InvalidFile, std::nullopt},
        {"3 bits", picFile(2, 1, 0x03, 0, {}, stored(Bytes(1, 0))), msg::InvalidFile, std::nullopt},
        {"6 planes", picFile(2, 1, 0x51, 0, {}, stored(Bytes(6, 0))), msg::InvalidFile, std::nullopt},
        {"VGA palette of 257 entries", picFile(2, 1, 0x08, 4, Bytes(771, 0), stored({0, 0})), msg::ColormapTooLarge,
         std::nullopt},
        {"EGA palette of 257 entries", picFile(2, 1, 0x08, 3, Bytes(257, 0), stored({0, 0})), msg::ColormapTooLarge,
         std::nullopt},
        {"palette past the file", picFile(2, 1, 0x08, 4, Bytes(768, 0), {}), msg::UnexpectedEndOfFile, std::nullopt},
        // 8-bit grey 2 x 2 from here on; the bottom row comes first.
        {"block shorter than its header", picFile(2, 2, 0x08, 0, {}, {1, 0, 3, 0, 4, 0, 0}), msg::DataIntegrityError,
         rgb(2, 2, {0, 0, 0, 0})},
        {"run past the picture", picFile(2, 2, 0x08, 0, {}, blocks({block(0, {0x05, 0x06, 0, 5, 0x80}, 4)})),
         msg::DataIntegrityError, rgb(2, 2, {0x808080, 0x808080, 0x050505, 0x060606})},
        {"16-bit run past the picture", picFile(2, 2, 0x08, 0, {}, blocks({block(0, {0, 0, 0xFF, 0xFF, 0x40}, 4)})),
         msg::DataIntegrityError, rgb(2, 2, {0x404040, 0x404040, 0x404040, 0x404040})},
        {"marker at the end of the block", picFile(2, 2, 0x08, 0, {}, blocks({block(9, {0x05, 0x06, 9}, 4)})),
         msg::DataIntegrityError, rgb(2, 2, {0, 0, 0x050505, 0x060606})},
        {"blocks end before the picture", picFile(2, 2, 0x08, 0, {}, blocks({block(9, {0x05, 0x06}, 2)})),
         msg::DataIntegrityError, rgb(2, 2, {0, 0, 0x050505, 0x060606})},
        // The second block claims 100 bytes and the file ends after 3.
        {"block past the file", picFile(2, 2, 0x08, 0, {}, [] {
             Bytes b = blocks({block(9, {0x05, 0x06}, 2), block(9, {1, 2, 3}, 2)});
             b[2 + 7] = 100;
             return b;
         }()),
         msg::UnexpectedEndOfFile, rgb(2, 2, {0, 0, 0x050505, 0x060606})},
        {"stored rows cut short", picFile(2, 2, 0x08, 0, {}, stored({0x05, 0x06, 0x07})), msg::UnexpectedEndOfFile,
         rgb(2, 2, {0, 0, 0x050505, 0x060606})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        if (c.want) {
            EXPECT_TRUE(samePicture(*c.want, l.picture()));
        }
    }
}

TEST_F(PicTest, HugeSizesWithoutDataAreRefusedBeforeAllocating) {
    // 20000 x 20000 at 8 bits is 400 MB the few bytes here cannot fill,
    // stored or coded.
    for (const Bytes& body : {stored(Bytes(16, 0)), blocks({block(0, {0, 0, 0xFF, 0xFF, 0}, 0xFFFF)})}) {
        const Loaded l = load(picFile(20000, 20000, 0x08, 0, {}, body));
        EXPECT_EQ(l.message, msg::UnexpectedEndOfFile) << loadString(l.message);
        EXPECT_FALSE(l.doc.image().hasPixels());
    }
}

TEST_F(PicTest, BlocksAreCodedAsPublished) {
    // Marker 9: a run of five 5s (9 05 05), 7 as it is, the marker itself as
    // a run of one (9 01 09), two 8s as they are.
    const Bytes data = {5, 5, 5, 5, 5, 7, 9, 8, 8};
    Bytes out;
    pic::packBlock(data.data(), uint32_t(data.size()), 9, out);
    EXPECT_EQ(out, (Bytes{9, 5, 5, 7, 9, 1, 9, 8, 8}));
    // Above 255 the count takes 16 bits after a 0.
    const Bytes run(300, 0x42);
    out.clear();
    pic::packBlock(run.data(), 300, 0, out);
    EXPECT_EQ(out, (Bytes{0, 0, 0x2C, 0x01, 0x42}));
}

TEST_F(PicTest, VgaWriterKeepsSixBitsOfEachComponent) {
    // Colours a 6-bit palette holds exactly come back unchanged.
    Palette exact;
    for (uint32_t i = 0; i < 200; ++i) {
        const auto level = [](uint32_t v) { return uint8_t(((v % 64) * 255 + 31) / 63); };
        exact.append(level(i * 7), level(i * 13 + 5), level(i * 29 + 11));
    }
    const Image six = indexed(37, 13, exact, 3);
    const Image flat(300, 5, 24, 0xFF);  // one colour, long runs
    for (const Image* image : {&six, &flat}) {
        const Saved s = save(*image);
        ASSERT_EQ(s.message, 0u) << loadString(s.message);
        EXPECT_EQ(s.code, FormatCode("PIC "));
        ASSERT_GT(s.bytes.size(), 17u);
        EXPECT_EQ(s.bytes[10], 0x08);
        EXPECT_EQ(load16LE(&s.bytes[13]), 4u);
        const Loaded l = load(s.bytes);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("PIC "));
        EXPECT_TRUE(samePicture(toRgba(*image, Image()), l.picture()));
    }
    // Any other colour comes back within 2 of each component.
    const Image any = indexed(41, 9, colours(256, 2), 4);
    const Saved s = save(any);
    ASSERT_EQ(s.message, 0u);
    const Loaded l = load(s.bytes);
    ASSERT_EQ(l.message, 0u);
    const Rgba want = toRgba(any, Image()), got = l.picture();
    ASSERT_EQ(got.px.size(), want.px.size());
    int worst = 0;
    for (size_t i = 0; i < want.px.size(); ++i) worst = std::max(worst, std::abs(int(want.px[i]) - int(got.px[i])));
    EXPECT_LE(worst, 2);
    EXPECT_GT(worst, 0);  // a 6-bit palette cannot hold them all
}

TEST_F(PicTest, EgaWriterStoresSixteenEgaColoursInPlanes) {
    settings::addOverride("SaveOptions\\PC Paint/Pictor\\EGA Palette=1");
    // Sixteen EGA colours, none of them the default sixteen in order.
    Palette ega;
    for (uint32_t i = 0; i < 16; ++i) ega.append(pic::egaColour((i * 37 + 5) % 64));
    const Image picture = indexed(37, 13, ega, 3);  // odd width: planes pad their rows
    const Saved s = save(picture);
    ASSERT_EQ(s.message, 0u) << loadString(s.message);
    ASSERT_GT(s.bytes.size(), 33u);
    EXPECT_EQ(s.bytes[10], 0x31);  // four planes of one bit
    EXPECT_EQ(load16LE(&s.bytes[13]), 3u);
    EXPECT_EQ(load16LE(&s.bytes[15]), 16u);
    const Loaded l = load(s.bytes);
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_TRUE(samePicture(toRgba(picture, Image()), l.picture()));

    // True colour is reduced to 16 colours, each one of the 64.
    std::set<uint32_t> sixtyFour;
    for (uint32_t i = 0; i < 64; ++i) sixtyFour.insert(pic::egaColour(i));
    const Saved photo = save(shadedPhoto(64, 48, 9));
    ASSERT_EQ(photo.message, 0u);
    const Loaded back = load(photo.bytes);
    ASSERT_EQ(back.message, 0u);
    const Rgba got = back.picture();
    std::set<uint32_t> used;
    for (size_t i = 0; i < got.px.size(); i += 4) used.insert(Palette::makeColor(got.px[i], got.px[i + 1], got.px[i + 2]));
    EXPECT_LE(used.size(), 16u);
    EXPECT_GT(used.size(), 1u);
    for (uint32_t c : used) EXPECT_TRUE(sixtyFour.count(c)) << std::hex << c;
}
