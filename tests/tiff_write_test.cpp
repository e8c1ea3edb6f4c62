// The TIFF writer and the shared directory writer, read back through the
// directory reader: layouts, compressions the writer falls back from, the
// sample tables, strips, resolution, alpha and the entries copied from a
// TIFF that was read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "codecs/ccitt/ccitt.h"
#include "codecs/lzw/lzw.h"
#include "codecs/zip/zip.h"
#include "core/image.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_items.h"
#include "core/settings.h"
#include "tests/codec_windows.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"
#include "tests/tiff_write_helpers.h"

using namespace tabrix;
using namespace tiffwrite_test;

namespace {

// Short names for the two byte orders; most tests below loop over both, so each check must hold
// for Intel and Motorola files alike.
constexpr auto II = TiffByteOrder::Intel;
constexpr auto MM = TiffByteOrder::Motorola;

// Sets the bilevel and colour compression to the same code, so a test gets that code whichever
// layout the plan picks; the byte order is Intel unless given.
TiffSaveOptions optionsWith(uint32_t compression, TiffByteOrder order = II) {
    TiffSaveOptions o;
    o.byteOrder = order;
    o.compressionBilevel = o.compressionColour = compression;
    return o;
}

// Each flag gives one palette entry in order: true is black (0) and false is white (0xFFFFFF). For
// example {false, true} makes index 0 white and index 1 black.
Palette blackWhite(std::initializer_list<bool> blacks) {
    Palette p;
    for (bool b : blacks) p.append(b ? 0u : 0xFFFFFFu);
    return p;
}

// ------------------------------------------------------------ directory writer

TEST(TiffDirectoryWriter, EntriesSortedValuesOutOfLineBothOrders) {
    for (TiffByteOrder order : {II, MM}) {
        SCOPED_TRACE(order == II ? "II" : "MM");
        TiffDirectoryWriter dir(order);
        // Three longs take 12 bytes, more than the 4 an entry's value field holds, so they must be
        // written out of line and reached through an offset.
        const uint32_t offsets[] = {8, 100000, 70000};
        dir.addLongs(0, 273, offsets);
        dir.addShort(0, 259, 5);
        dir.addAscii(0, 305, "Tabrix");
        const uint32_t res[] = {300, 1};
        dir.addRationals(0, 282, res);
        // Tag 256 is added twice; the checks below expect a single entry holding the later LONG
        // 640, not the SHORT 17.
        dir.addShort(0, 256, 17);  // replaced below
        dir.addLong(0, 256, 640);
        // The header points at a directory at offset 8, and layout(8) places the body as if it
        // starts there; the body's length must equal what size() predicted.
        const auto header = TiffDirectoryWriter::header(order, 8);
        Bytes file(header.begin(), header.end());
        const Bytes body = dir.layout(8);
        EXPECT_EQ(body.size(), dir.size());
        file.insert(file.end(), body.begin(), body.end());

        // The entries' tags in the order they stand in the file.
        const bool le = order == II;
        // Reads a 16-bit value at a file offset in the file's own byte order: low byte first for
        // Intel, high byte first for Motorola.
        auto u16 = [&](size_t at) {
            return le ? uint16_t(file[at] | file[at + 1] << 8) : uint16_t(file[at] << 8 | file[at + 1]);
        };
        // The entry count at offset 8 is 5, not 6, because the duplicate 256 replaced the first
        // one.
        ASSERT_EQ(u16(8), 5);
        std::vector<uint16_t> tags;
        // The 2-byte count ends at offset 10 and entries are 12 bytes each, so entry i's tag sits
        // at 10 + 12 * i. The expected list is ascending although the tags were added as 273, 259,
        // 305, 282, 256.
        for (size_t i = 0; i < 5; ++i) tags.push_back(u16(10 + 12 * i));
        EXPECT_EQ(tags, (std::vector<uint16_t>{256, 259, 273, 282, 305}));

        const ParsedTiff p = parseTiff(file);
        ASSERT_TRUE(p.ok);
        EXPECT_FALSE(p.secondPage);
        EXPECT_EQ(p.page.values.at(273), (std::vector<double>{8, 100000, 70000}));
        EXPECT_EQ(p.page.value(256), 640);
        EXPECT_EQ(p.page.type.at(256), kTiffLong);
        EXPECT_EQ(p.page.value(259), 5);
        EXPECT_EQ(p.page.value(282), 300);
        // "Tabrix" is 6 characters; the terminating NUL makes the count 7.
        EXPECT_EQ(p.page.count.at(305), 7u);
        // Every long value starts on an even offset.
        for (size_t i = 0; i < 5; ++i) {
            const size_t at = 10 + 12 * i;
            // Only the low 16 bits of the 32-bit count are read: bytes 4 and 5 in Intel order,
            // bytes 7 and 6 in Motorola order. That is enough for the small counts here.
            const uint32_t count = le ? file[at + 4] | file[at + 5] << 8 : file[at + 7] | file[at + 6] << 8;
            // A value wider than 4 bytes does not fit in the entry, so its value field holds an
            // offset instead.
            const uint32_t size = count * tiffTypeSize(u16(at + 2));
            if (size > 4) {
                // The offset's low byte is the first of the four value bytes in Intel order and
                // the last in Motorola order; its parity is the parity of the whole offset.
                EXPECT_EQ((le ? file[at + 8] : file[at + 11]) % 2, 0) << "tag " << u16(at);
            }
        }
    }
}

TEST(TiffDirectoryWriter, SubDirectoriesAtABase) {
    // An EXIF block puts the TIFF header after other bytes: offsets count
    // from the header, wherever it is.
    for (TiffByteOrder order : {II, MM}) {
        SCOPED_TRACE(order == II ? "II" : "MM");
        TiffDirectoryWriter dir(order);
        dir.addAscii(0, 271, "Maker");
        // The stale 12345 must not survive. The parsed file below must still have a readable Exif
        // directory, which shows the writer put the real directory offset in this entry.
        dir.addLong(0, kTiffTagExifIFD, 12345);  // a stale pointer gives way to the real one
        dir.addLong(kTiffTagExifIFD, 40962, 640);
        // No Interoperability pointer is added by hand; the checks expect the writer to hang this
        // directory inside the Exif directory.
        dir.addAscii(kTiffTagInteropIFD, 1, "R98");
        dir.addAscii(kTiffTagGpsIFD, 1, "N");
        const uint32_t lat[] = {51, 1, 30, 1, 0, 1};
        dir.addRationals(kTiffTagGpsIFD, 2, lat);
        dir.addAscii(999, 1, "an unknown parent is not written");

        // Six filler bytes come before the header, and parseTiff is told the header starts at 6.
        // Every offset in the body must therefore count from the header, not from the start of the
        // block.
        Bytes block(6, 0xEE);
        const auto header = TiffDirectoryWriter::header(order, 8);
        block.insert(block.end(), header.begin(), header.end());
        const Bytes body = dir.layout(8);
        block.insert(block.end(), body.begin(), body.end());

        const ParsedTiff p = parseTiff(block, 6);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.page.type.at(kTiffTagExifIFD), kTiffLong);
        ASSERT_EQ(p.page.sub.count(kTiffTagExifIFD), 1u);
        ASSERT_EQ(p.page.sub.count(kTiffTagGpsIFD), 1u);
        const Directory& exif = p.page.sub.at(kTiffTagExifIFD);
        EXPECT_EQ(exif.value(40962), 640);
        ASSERT_EQ(exif.sub.count(kTiffTagInteropIFD), 1u);
        // "R98" plus its NUL gives count 4.
        EXPECT_EQ(exif.sub.at(kTiffTagInteropIFD).count.at(1), 4u);
        const Directory& gps = p.page.sub.at(kTiffTagGpsIFD);
        // The GPS rationals 51/1, 30/1 and 0/1 come back from the reader as quotients.
        EXPECT_EQ(gps.values.at(2), (std::vector<double>{51, 30, 0}));
        // Top-level entries are 271 and the Exif and GPS pointers. The entry under parent 999 is
        // dropped, and the Interoperability pointer lives in the Exif directory.
        EXPECT_EQ(p.page.values.size(), 3u);  // 271 and the two pointers
    }
}

TEST(TiffDirectoryWriter, EmptySubDirectoryLosesItsPointer) {
    TiffDirectoryWriter dir(II);
    dir.addShort(0, 259, 1);
    dir.addLong(0, kTiffTagGpsIFD, 0);
    const auto header = TiffDirectoryWriter::header(II, 8);
    Bytes file(header.begin(), header.end());
    const Bytes body = dir.layout(8);
    file.insert(file.end(), body.begin(), body.end());
    const ParsedTiff p = parseTiff(file);
    ASSERT_TRUE(p.ok);
    EXPECT_FALSE(p.page.has(kTiffTagGpsIFD));
    // 8-byte header, 2-byte count, one 12-byte entry and a 4-byte next-directory offset make 26.
    // The GPS pointer and its empty directory take no bytes at all.
    EXPECT_EQ(file.size(), 8u + 2 + 12 + 4);
}

TEST(TiffDirectoryWriter, ValuesOfTheOtherByteOrderAreConverted) {
    // Entries copied from a Motorola file into an Intel one, and back.
    const uint8_t shortsBE[] = {0x01, 0x02, 0x03, 0x04};
    // A big-endian rational, 72/1.
    const uint8_t rationalBE[] = {0, 0, 0, 72, 0, 0, 0, 1};
    double d = 2.5;
    uint8_t doubleBE[8];
    // Copies the host's bytes of 2.5 and reverses them, which gives the big-endian form only on a
    // little-endian host, as the trailing note says.
    std::memcpy(doubleBE, &d, 8);
    std::reverse(doubleBE, doubleBE + 8);  // the host is little-endian
    const uint8_t text[] = {'a', 'b', 'c', 'd', 'e', 0};
    for (TiffByteOrder target : {II, MM}) {
        SCOPED_TRACE(target == II ? "into II" : "into MM");
        TiffDirectoryWriter dir(target);
        // A raw entry is parent, tag, type, count, value bytes and the byte order those bytes are
        // in; add reports whether it was accepted.
        EXPECT_TRUE(dir.add({0, 700, kTiffShort, 2, Bytes(shortsBE, shortsBE + 4), MM}));
        EXPECT_TRUE(dir.add({0, 701, kTiffRational, 1, Bytes(rationalBE, rationalBE + 8), MM}));
        EXPECT_TRUE(dir.add({0, 702, kTiffDouble, 1, Bytes(doubleBE, doubleBE + 8), MM}));
        EXPECT_TRUE(dir.add({0, 703, kTiffAscii, 6, Bytes(text, text + 6), MM}));
        // Three shorts need 6 bytes, but only 4 are given.
        EXPECT_FALSE(dir.add({0, 704, kTiffShort, 3, Bytes(4, 0), MM})) << "value shorter than its count";
        EXPECT_FALSE(dir.add({0, 705, 14, 1, Bytes(4, 0), MM})) << "type outside 1..13";
        const auto header = TiffDirectoryWriter::header(target, 8);
        Bytes file(header.begin(), header.end());
        const Bytes body = dir.layout(8);
        file.insert(file.end(), body.begin(), body.end());
        const ParsedTiff p = parseTiff(file);
        ASSERT_TRUE(p.ok);
        // Reading the same numbers back in both targets shows each short was swapped from Motorola
        // into Intel order, and kept as is into Motorola.
        EXPECT_EQ(p.page.values.at(700), (std::vector<double>{0x0102, 0x0304}));
        EXPECT_EQ(p.page.value(701), 72);
        EXPECT_EQ(p.page.value(702), 2.5);
        EXPECT_EQ(p.page.count.at(703), 6u);
    }
}

TEST(TiffDirectoryWriter, OffsetsBeyond32BitsRefused) {
    TiffDirectoryWriter dir(II);
    dir.addAscii(0, 270, "long enough to stand outside the entry");
    // The text does not fit in its entry, so it needs an out-of-line offset. Laid out from base
    // 0xFFFFFFF0, the directory's end passes 2^32, and layout throws.
    EXPECT_THROW(dir.layout(0xFFFFFFF0u), OUTFILEERROR);
    // A base of 0xFFFFFFFF minus the directory's size puts its last byte just inside 32-bit range,
    // so layout succeeds.
    EXPECT_NO_THROW(dir.layout(0xFFFFFFFFu - uint32_t(dir.size())));
}

// ------------------------------------------------------------ plan

struct PlanCase {
    const char* what;
    int kind;  // 0 bilevel, 1 grey, 2 16 colours, 3 17 colours, 4 true colour
    bool alpha;
    // The compression code asked for; written is the code the plan actually puts in the file.
    uint32_t compression;
    bool predictor;
    TiffLayout layout;
    // written, photometric, bits and samples are expected values of the plan's compression,
    // photometric, bitsPerSample and samplesPerPixel. Photometric follows the TIFF codes: 0 grey
    // with white as zero, 2 RGB, 3 palette.
    uint16_t written, photometric, bits, samples;
    bool predicted;
};

// Read across a row, each case is: picture kind, alpha or not, compression and predictor asked,
// then the expected plan. For example, grey with CCITT code 3 is written stored (1) in 8-bit grey.
// A 17-colour palette with LZW and predictor gets Palette8 at 8 bits, predicted.
TEST(TiffPlan, LayoutAndCompressionWritten) {
    const PlanCase cases[] = {
        {"bilevel stored", 0, false, 1, false, TiffLayout::Bilevel, 1, 0, 1, 1, false},
        {"bilevel G4", 0, false, 4, false, TiffLayout::Bilevel, 4, 0, 1, 1, false},
        {"bilevel JPEG is 8-bit grey", 0, false, 7, false, TiffLayout::Grey, 7, 0, 8, 1, false},
        {"bilevel with alpha is grey", 0, true, 4, false, TiffLayout::GreyAlpha, 1, 0, 8, 2, false},
        {"bilevel LZW never predicted", 0, false, 5, true, TiffLayout::Bilevel, 5, 0, 1, 1, false},
        {"grey CCITT falls back", 1, false, 3, false, TiffLayout::Grey, 1, 0, 8, 1, false},
        {"grey word-aligned RLE falls back", 1, false, 32771, false, TiffLayout::Grey, 1, 0, 8, 1, false},
        {"grey LZW predicted", 1, false, 5, true, TiffLayout::Grey, 5, 0, 8, 1, true},
        {"grey deflate not predicted", 1, false, 8, true, TiffLayout::Grey, 8, 0, 8, 1, false},
        {"old JPEG code stored", 1, false, 6, false, TiffLayout::Grey, 1, 0, 8, 1, false},
        {"unknown code stored", 4, false, 34712, false, TiffLayout::Rgb, 1, 2, 8, 3, false},
        {"16 colours in 4 bits", 2, false, 32773, false, TiffLayout::Palette4, 32773, 3, 4, 1, false},
        {"4-bit LZW never predicted", 2, false, 5, true, TiffLayout::Palette4, 5, 3, 4, 1, false},
        {"17 colours in 8 bits", 3, false, 5, true, TiffLayout::Palette8, 5, 3, 8, 1, true},
        {"palette JPEG is RGB", 3, false, 7, false, TiffLayout::Rgb, 7, 2, 8, 3, false},
        {"palette with alpha is RGBA", 2, true, 5, false, TiffLayout::RgbAlpha, 5, 2, 8, 4, false},
        {"JPEG with alpha stored", 4, true, 7, false, TiffLayout::RgbAlpha, 1, 2, 8, 4, false},
        {"RGB LZW predicted", 4, false, 5, true, TiffLayout::Rgb, 5, 2, 8, 3, true},
    };
    // Every case uses a 9 by 5 picture; the kind picks bilevel, grey, a 16- or 17-colour palette,
    // or true colour.
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        Image image;
        switch (c.kind) {
            case 0: image = testsupport::indexed(9, 5, blackWhite({false, true}), 1); break;
            case 1: image = testsupport::indexed(9, 5, GreyPalette(), 1); break;
            case 2: image = testsupport::indexed(9, 5, testsupport::colours(16, 2), 1); break;
            case 3: image = testsupport::indexed(9, 5, testsupport::colours(17, 2), 1); break;
            default: image = testsupport::trueColour(9, 5, 3); break;
        }
        // The mask is built every time but passed to the document only when the case asks for
        // alpha.
        const Image mask = testsupport::maskOf(9, 5, false, 4);
        const ImageDocument doc = document(image, c.alpha ? &mask : nullptr);
        TiffSaveOptions o = optionsWith(c.compression);
        o.predictor = c.predictor;
        const TiffPlan plan = planTiff(doc, o);
        EXPECT_EQ(plan.layout, c.layout);
        EXPECT_EQ(plan.compression, c.written);
        EXPECT_EQ(plan.photometric, c.photometric);
        EXPECT_EQ(plan.bitsPerSample, c.bits);
        EXPECT_EQ(plan.samplesPerPixel, c.samples);
        EXPECT_EQ(plan.predictor, c.predicted);
    }
}

// Expected rows follow the row size. A 100-pixel bilevel row packs into 13 bytes, and 4,096 / 13 =
// 315.07 gives 315; 8,192 / 13 = 630.15 gives 630. Fax cases round the height up to a multiple of
// 4, so 10 rows give 12 and 2 give 4.
TEST(TiffPlan, RowsPerStrip) {
    const struct {
        uint32_t width, height, compression, stripSize, rows;
    } cases[] = {
        {100, 10, 3, 3, 12},         // fax: a multiple of 4, however short the picture
        {100, 10, 4, 3, 12},
        {100, 2, 3, 3, 4},
        {8000, 30, 3, 0, 4},         // 1,000 bytes a row: 4 rows, though 4,096 bytes hold 4
        {40000, 30, 3, 0, 4},        // a row bigger than the strip still gets 4 rows
        {100, 1000, 1, 0, 315},      // 13 bytes a row in 4,096
        {100, 1000, 1, 4, 1000},     // one strip
        {100, 1000, 1, 77, 630},     // an unknown size is 8,192 bytes
        {100, 1000, 2, 1, 630},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " compression " << c.compression
                                          << " size " << c.stripSize);
        const ImageDocument doc = document(Image::indexed(c.width, c.height, blackWhite({false, true})));
        TiffSaveOptions o = optionsWith(c.compression);
        o.stripSize = c.stripSize;
        EXPECT_EQ(planTiff(doc, o).rowsPerStrip, c.rows);
    }
    // JPEG strips hold whole 8-row blocks.
    const ImageDocument rgb = document(testsupport::trueColour(700, 100, 1));
    TiffSaveOptions o = optionsWith(7);
    o.stripSize = 0;
    // A 700-pixel RGB row is 2,100 bytes, so one row fits in 4,096 bytes; the plan raises that to
    // one whole 8-row block.
    EXPECT_EQ(planTiff(rgb, o).rowsPerStrip, 8u);
}

// ------------------------------------------------------------ pixels and tags

TEST(TiffWrite, BilevelDefaultsStoreBlackAsOne) {
    // Palette entries 0 and 3 black, 1 and 2 white: each entry by its own colour.
    Image image = Image::indexed(10, 2, blackWhite({true, false, false, true}));
    const uint8_t rows[2][10] = {{0, 1, 2, 3, 0, 1, 2, 3, 3, 3}, {1, 1, 2, 2, 1, 1, 0, 0, 2, 1}};
    // Row 0 is the top row; each byte is a palette index.
    for (uint32_t y = 0; y < 2; ++y) std::memcpy(image.mutableTopRow(y), rows[y], 10);
    for (bool blackIsZero : {false, true}) {
        SCOPED_TRACE(blackIsZero ? "black is zero" : "white is zero");
        ImageDocument doc = document(image);
        TiffSaveOptions o;
        o.blackIsZero = blackIsZero;
        const Bytes file = writeTiff(doc, o);
        EXPECT_EQ(doc.formatCode, FormatCode("TIFF"));
        const ParsedTiff p = parseTiff(file);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.page.value(259), 1);
        // Tag 262 is Photometric: 1 when black is zero, 0 when white is zero.
        EXPECT_EQ(p.page.value(262), blackIsZero ? 1 : 0);
        EXPECT_EQ(p.page.value(258), 1);
        const Bytes data = stripBytes(file, p.page);
        // Ten 1-bit pixels need 2 bytes a row, so two rows give 4 bytes.
        ASSERT_EQ(data.size(), 4u);
        // Black stored as 1 under white-is-zero: 1001 1001 11 and 0000 0011 00.
        const Bytes whiteIsZero = {0x99, 0xC0, 0x03, 0x00};
        for (size_t i = 0; i < 4; ++i) {
            // The second byte of each row holds only 2 pixels, in its top two bits (0xC0); the
            // other 6 bits are padding.
            const uint8_t used = i % 2 ? 0xC0 : 0xFF;  // pad bits are not pixels
            // Under black-is-zero each pixel bit must be the inverse of the white-is-zero one.
            EXPECT_EQ(data[i] & used, (blackIsZero ? ~whiteIsZero[i] : whiteIsZero[i]) & used) << "byte " << i;
        }
    }
}

TEST(TiffWrite, FourBitPackingNeverSpills) {
    // Index 200 is outside a 16-colour palette; it must not touch the nibble beside it.
    Image image = Image::indexed(5, 1, testsupport::colours(16, 7));
    // Five 4-bit pixels take 2.5 bytes, so 3. The expected 0xF0 and 0x0F show each 200 written as
    // nibble 0, with the 15s beside it untouched. The third byte's low nibble is padding.
    const uint8_t row[5] = {15, 200, 200, 15, 7};
    std::memcpy(image.mutableTopRow(0), row, 5);
    ImageDocument doc = document(image);
    const Bytes file = writeTiff(doc, TiffSaveOptions{});
    const ParsedTiff p = parseTiff(file);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.page.value(258), 4);
    // Tag 320 is the colour map: 3 channels of 2^4 entries give 48 values.
    EXPECT_EQ(p.page.values.at(320).size(), 48u);
    const Bytes data = stripBytes(file, p.page);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0], 0xF0);
    EXPECT_EQ(data[1], 0x0F);
    EXPECT_EQ(data[2] & 0xF0, 0x70);
    // The colour map: entry i is the palette's colour times 257, each channel in a block.
    const Palette& pal = image.palette();
    for (uint32_t i = 0; i < 16; ++i) {
        // Multiplying by 257 maps 8-bit 255 to 16-bit 65535. The red block comes first, then green
        // at 16, then blue at 32.
        EXPECT_EQ(p.page.value(320, i), Palette::red(pal[i]) * 257.0);
        EXPECT_EQ(p.page.value(320, 16 + i), Palette::green(pal[i]) * 257.0);
        EXPECT_EQ(p.page.value(320, 32 + i), Palette::blue(pal[i]) * 257.0);
    }
}

TEST(TiffWrite, SeventeenColoursMapOf768) {
    ImageDocument doc = document(testsupport::indexed(6, 4, testsupport::colours(17, 3), 5));
    const Bytes file = writeTiff(doc, TiffSaveOptions{});
    const ParsedTiff p = parseTiff(file);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.page.value(258), 8);
    // 17 colours need 8 bits, so the map is 3 × 256 = 768 values.
    ASSERT_EQ(p.page.values.at(320).size(), 768u);
    EXPECT_EQ(p.page.value(320, 17), 0) << "entries past the palette are black";
    // 6 by 4 pixels at one byte each gives 24 bytes.
    EXPECT_EQ(stripBytes(file, p.page).size(), 24u);
}

TEST(TiffWrite, AlphaIsUnassociatedAndNeverInverted) {
    const Image grey = testsupport::indexed(7, 3, GreyPalette(), 9);
    const Image mask = testsupport::maskOf(7, 3, false, 10);
    for (bool blackIsZero : {false, true}) {
        SCOPED_TRACE(blackIsZero ? "black is zero" : "white is zero");
        ImageDocument doc = document(grey, &mask);
        TiffSaveOptions o;
        o.blackIsZero = blackIsZero;
        const Bytes file = writeTiff(doc, o);
        const ParsedTiff p = parseTiff(file);
        ASSERT_TRUE(p.ok);
        // Tag 277 gives 2 samples a pixel, grey plus alpha, each 8 bits in tag 258. Tag 338
        // (ExtraSamples) 2 is unassociated alpha.
        EXPECT_EQ(p.page.value(277), 2);
        EXPECT_EQ(p.page.values.at(258), (std::vector<double>{8, 8}));
        EXPECT_EQ(p.page.value(338), 2);
        const Bytes data = stripBytes(file, p.page);
        // 7 × 3 pixels × 2 samples make 42 bytes.
        ASSERT_EQ(data.size(), 42u);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 7; ++x) {
                const uint8_t level = grey.topRow(y)[x];
                // Grey is stored inverted (255 − level) under white-is-zero. The alpha byte is the
                // mask value under both settings.
                EXPECT_EQ(data[(y * 7 + x) * 2], blackIsZero ? level : 255 - level);
                EXPECT_EQ(data[(y * 7 + x) * 2 + 1], mask.topRow(y)[x]);
            }
    }
}

TEST(TiffWrite, PredictorDifferencesSamplesOfThePreviousPixel) {
    // Decoded with our LZW decoder and summed back up, the strip gives the picture.
    const Image rgb = testsupport::trueColour(13, 6, 4);
    ImageDocument doc = document(rgb);
    TiffSaveOptions o = optionsWith(5);
    o.predictor = true;
    const Bytes file = writeTiff(doc, o);
    const ParsedTiff p = parseTiff(file);
    ASSERT_TRUE(p.ok);
    // Tag 317 is the predictor; 2 is horizontal differencing.
    EXPECT_EQ(p.page.value(317), 2);
    const Bytes coded = stripBytes(file, p.page);
    MemoryInStream in(coded.data(), coded.size());
    DecompressionMethod::InStreamDS source(in);
    LZWDecompress lzw(8, true, true);
    lzw.setSource(&source);
    lzw.begin(13, 6);
    // 13 RGB pixels make 39 bytes a row, over 6 rows.
    Bytes rows(13 * 3 * 6);
    lzw.decode(rows.data(), uint32_t(rows.size()));
    for (uint32_t y = 0; y < 6; ++y) {
        uint8_t* r = &rows[y * 39];
        // Undoes the differencing. Each sample adds back the same channel of the previous pixel, 3
        // bytes earlier; starting at 3 leaves the first pixel as stored.
        for (uint32_t i = 3; i < 39; ++i) r[i] = uint8_t(r[i] + r[i - 3]);
        for (uint32_t x = 0; x < 13; ++x) {
            const uint8_t* s = rgb.topRow(y) + 3 * x;
            // The image's pixel bytes are in reverse channel order to the file's, so file byte 0
            // matches image byte 2.
            ASSERT_EQ(r[3 * x], s[2]);
            ASSERT_EQ(r[3 * x + 1], s[1]);
            ASSERT_EQ(r[3 * x + 2], s[0]);
        }
    }
}

TEST(TiffWrite, FaxStripsAndTags) {
    ImageDocument doc = document(testsupport::indexed(40, 10, blackWhite({false, true}), 3));
    // 196 lines per inch is at or below the 200 at which fax coding changes, as the
    // fine-resolution test below shows.
    doc.setResolution(204, 196, ResolutionUnit::Inch);
    TiffSaveOptions o = optionsWith(3);
    o.t4Options = 5;
    const Bytes file = writeTiff(doc, o);
    const ParsedTiff p = parseTiff(file);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.page.value(259), 3);
    // Tag 266 FillOrder 1 and tag 292 T4Options carrying the 5 that was asked for.
    EXPECT_EQ(p.page.value(266), 1);
    EXPECT_EQ(p.page.value(292), 5);
    // 10 rows rounded up to a multiple of 4 give 12 rows a strip, so the picture is one strip.
    EXPECT_EQ(p.page.value(278), 12);
    EXPECT_EQ(p.page.values.at(273).size(), 1u);
    // A Group 3 file carries no T6Options (293) and no predictor tag (317).
    EXPECT_FALSE(p.page.has(293));
    EXPECT_FALSE(p.page.has(317));
}

TEST(TiffWrite, FaxUncompressedModeWhenAsked) {
    // libtiff reads no uncompressed mode, so our decoder checks these strips.
    const Image image = testsupport::indexed(50, 9, blackWhite({false, true}), 6);
    const struct {
        // t4 and t6 are the options asked for; bit value 2 requests uncompressed mode.
        // decoderOptions are the decoder flags that read such a strip back, 3 adding 2-D coding to
        // Group 3.
        uint32_t compression, t4, t6, decoderOptions;
    } cases[] = {
        {3, 2, 0, ccitt::kEOL | ccitt::kNoRTC},
        {3, 3, 0, ccitt::kEOL | ccitt::kTwoD | ccitt::kNoRTC},
        {4, 0, 2, ccitt::kGroup4 | ccitt::kNoRTC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "compression " << c.compression << " t4 " << c.t4 << " t6 " << c.t6);
        ImageDocument doc = document(image);
        TiffSaveOptions o = optionsWith(c.compression);
        o.t4Options = c.t4;
        o.t6Options = c.t6;
        const Bytes withMode = writeTiff(doc, o);
        // Clears the uncompressed-mode bit and the Group 4 options to write a file for comparison.
        o.t4Options &= ~2u;
        o.t6Options = 0;
        const Bytes without = writeTiff(doc, o);
        const ParsedTiff p = parseTiff(withMode);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.page.value(c.compression == 3 ? 292 : 293), c.compression == 3 ? c.t4 : c.t6);
        const Bytes strip = stripBytes(withMode, p.page);
        EXPECT_NE(strip, stripBytes(without, parseTiff(without).page)) << "the option changes nothing";
        MemoryInStream in(strip.data(), strip.size());
        DecompressionMethod::InStreamDS source(in);
        // kWhiteZero matches the writer's default white-is-zero, so decoded values compare
        // directly with the indices, where 1 is black.
        CCITTDecode decoder(c.decoderOptions | ccitt::kWhiteZero);
        decoder.setSource(&source);
        decoder.begin(50, 9);
        Bytes row(50);
        for (uint32_t y = 0; y < 9; ++y) {
            decoder.decode(row.data(), 50);
            for (uint32_t x = 0; x < 50; ++x)
                ASSERT_EQ(row[x], image.topRow(y)[x]) << "row " << y << " pixel " << x;  // index 1 is black
        }
    }
}

TEST(TiffWrite, JpegStripsFollowTheQuality) {
    const Image rgb = testsupport::trueColour(64, 40, 8);
    size_t sizes[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        ImageDocument doc = document(rgb);
        TiffSaveOptions o = optionsWith(7);
        o.jpeg.quality = i ? 95 : 20;
        o.stripSize = 0;
        const Bytes file = writeTiff(doc, o);
        const ParsedTiff p = parseTiff(file);
        ASSERT_TRUE(p.ok);
        // A 64-pixel RGB row is 192 bytes: 4,096 / 192 = 21.3 rows, down to whole 8-row blocks
        // gives 16, so 40 rows take 3 strips.
        EXPECT_EQ(p.page.value(278), 16);  // 4,096 bytes hold 21 rows: whole 8-row blocks
        EXPECT_EQ(p.page.values.at(273).size(), 3u);
        // Tag 347 holds the shared JPEG tables, typed UNDEFINED.
        ASSERT_TRUE(p.page.has(347));
        EXPECT_EQ(p.page.type.at(347), kTiffUndefined);
        sizes[i] = stripBytes(file, p.page).size();
    }
    // Quality 95 must give strips more than twice the size of quality 20.
    EXPECT_LT(sizes[0] * 2, sizes[1]);
}

TEST(TiffWrite, FineFaxResolutionCodesMoreTwoDimensionalRows) {
    // Above 200 lines per inch a one-dimensional row comes every 4 rows, not every 2.
    const Image image = testsupport::indexed(64, 16, blackWhite({false, true}), 12);
    auto tagBits = [&](double dpi, ResolutionUnit unit) {
        ImageDocument doc = document(image);
        doc.setResolution(204, dpi, unit);
        TiffSaveOptions o = optionsWith(3);
        // T4Options 1 asks for 2-D coding, which is what makes the 1-D/2-D tag bit after each EOL
        // meaningful.
        o.t4Options = 1;
        const Bytes file = writeTiff(doc, o);
        const Bytes strip = stripBytes(file, parseTiff(file).page);
        // The bit after each EOL (eleven 0s and a 1) says 1-D (1) or 2-D (0).
        auto bitAt = [&](size_t i) { return (strip[i / 8] >> (7 - i % 8)) & 1; };
        std::string tags;
        uint32_t zeros = 0;
        // Stops one bit short of the end so that bitAt(i + 1) stays inside the strip.
        for (size_t i = 0; i + 1 < strip.size() * 8; ++i) {
            const bool bit = bitAt(i);
            // A 1 after at least 11 zeros ends an EOL; the next bit is that row's tag, giving one
            // character per row for the 16 rows.
            if (bit && zeros >= 11) tags += bitAt(i + 1) ? '1' : '0';
            zeros = bit ? 0 : zeros + 1;
        }
        return tags;
    };
    EXPECT_EQ(tagBits(196, ResolutionUnit::Inch), "1010101010101010");
    EXPECT_EQ(tagBits(392, ResolutionUnit::Inch), "1000100010001000");
    // 15,433 per metre × 0.0254 = 391.998, so it counts as 392 per inch and as fine as the 392 per
    // inch case.
    EXPECT_EQ(tagBits(15433, ResolutionUnit::Metre), "1000100010001000");  // 392 per inch
    EXPECT_EQ(tagBits(7000, ResolutionUnit::Metre), "1010101010101010");  // 177.8 per inch
}

TEST(TiffWrite, ResolutionAsRationals) {
    const struct {
        double x, y;
        ResolutionUnit unit;
        double unitTag;
        // ResolutionUnit 2 is inch and 3 centimetre. 11,811 per metre becomes 11811/100 per
        // centimetre, and 72.5 becomes 145/2. 1e12 is held at the largest numerator over 1, and
        // 1e-11 becomes 0/1.
        std::vector<double> xr, yr;  // numerator and denominator
    } cases[] = {
        {300, 300, ResolutionUnit::Inch, 2, {300, 1}, {300, 1}},
        {11811, 11811, ResolutionUnit::Metre, 3, {11811, 100}, {11811, 100}},
        {2, 1, ResolutionUnit::None, 1, {2, 1}, {1, 1}},
        {72.5, 1.0 / 3, ResolutionUnit::Inch, 2, {145, 2}, {1, 3}},
        {1e12, 1e-11, ResolutionUnit::Inch, 2, {4294967295.0, 1}, {0, 1}},
        {3.14159265358979, 0.5, ResolutionUnit::None, 1, {789453460, 251290841}, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << " x " << c.y);
        ImageDocument doc = document(testsupport::trueColour(3, 3, 1));
        doc.setResolution(c.x, c.y, c.unit);
        const Bytes file = writeTiff(doc, TiffSaveOptions{});
        const ParsedTiff p = parseTiff(file);
        ASSERT_TRUE(p.ok);
        // Tag 296 is ResolutionUnit.
        EXPECT_EQ(p.page.value(296), c.unitTag);
        EXPECT_EQ(p.page.type.at(282), kTiffRational);
        // The reader gives the quotient; the raw pair sits at the value offset.
        auto pair = [&](uint16_t tag) {
            MemoryInStream in(file.data(), file.size());
            TiffDirectoryReader r(in);
            r.readHeader();
            r.readNextDirectory();
            r.find(tag);
            const uint32_t at = r.current().field[0] | r.current().field[1] << 8 | r.current().field[2] << 16 |
                                uint32_t(r.current().field[3]) << 24;
            auto u32 = [&](size_t i) {
                return double(file[i] | file[i + 1] << 8 | file[i + 2] << 16 | uint32_t(file[i + 3]) << 24);
            };
            return std::vector<double>{u32(at), u32(at + 4)};
        };
        EXPECT_EQ(pair(282), c.xr);
        EXPECT_EQ(pair(283), c.yr);
    }
}

TEST(TiffWrite, CancelStops) {
    struct Cancel : Progress {
        // Returning true from step cancels, so the write is cancelled at its first progress call.
        bool step(uint32_t, uint32_t) override { return true; }
    } cancel;
    ImageDocument doc = document(testsupport::trueColour(5, 5, 1));
    MemoryOutFile out;
    WriteTIFF writer(out, TiffSaveOptions{});
    try {
        writer.write(doc, cancel);
        FAIL() << "not cancelled";
    } catch (OUTFILEERROR e) {
        EXPECT_EQ(e, OUTFILEERROR::Cancelled);
    }
    // No bytes may reach the output once cancelled; the write is all or nothing.
    EXPECT_TRUE(out.data().empty()) << "nothing goes out before the strips are done";
}

TEST(TiffWrite, LargePicturesAreCodedStripByStripAsInOrder) {
    // A large picture is coded in two halves at once. Each strip must still
    // be the stream its own rows give, at its offset, and a cancel in either
    // half must still stop the write with nothing written.
    const uint32_t w = 700, h = 500;
    const Image image = testsupport::shadedPhoto(w, h, 3);
    struct Case {
        const char* name;
        uint32_t compression;
        bool predictor;
    };
    for (const Case& c : {Case{"LZW", 5, false}, Case{"LZW predictor", 5, true}, Case{"deflate", 8, false}}) {
        SCOPED_TRACE(c.name);
        TiffSaveOptions o = optionsWith(c.compression);
        o.predictor = c.predictor;
        // A strip-size code of 1 gives many short strips, with at least 8 expected below, so the
        // picture spans both halves.
        o.stripSize = 1;
        ImageDocument doc = document(image);
        const Bytes file = writeTiff(doc, o);
        const ParsedTiff parsed = parseTiff(file);
        ASSERT_TRUE(parsed.ok);
        const auto& offsets = parsed.page.values.at(273);
        const auto& counts = parsed.page.values.at(279);
        const uint32_t rowsPerStrip = uint32_t(parsed.page.value(278));
        ASSERT_EQ(offsets.size(), size_t((h + rowsPerStrip - 1) / rowsPerStrip));
        ASSERT_GE(offsets.size(), 8u);
        for (size_t k = 0; k < offsets.size(); ++k) {
            // The strip's rows as the file keeps them: RGB, top row first.
            Bytes rows;
            // Rebuilds strip k's rows in file order, channels reversed to RGB; the last strip may
            // hold fewer rows.
            for (uint32_t y = uint32_t(k) * rowsPerStrip; y < std::min(h, uint32_t(k + 1) * rowsPerStrip); ++y) {
                const uint8_t* p = image.topRow(y);
                Bytes row(size_t(w) * 3);
                for (uint32_t x = 0; x < w; ++x)
                    for (int i = 0; i < 3; ++i) row[3 * x + i] = p[3 * x + 2 - i];
                if (c.predictor)
                    for (size_t i = row.size() - 1; i >= 3; --i) row[i] = uint8_t(row[i] - row[i - 3]);
                rows.insert(rows.end(), row.begin(), row.end());
            }
            std::unique_ptr<CompressionMethod> enc;
            if (c.compression == 5) enc = std::make_unique<LZWCompress>(8, true);
            else enc = std::make_unique<ZIPCompress>(9, 8, 15, 8, 0);
            tabrix::testing::VectorDest dest;
            enc->setDest(&dest);
            // The row count is the number of 3-byte-per-pixel rows gathered for this strip.
            enc->begin(w, uint32_t(rows.size() / (size_t(w) * 3)));
            enc->encode(rows.data(), uint32_t(rows.size()));
            // finish, end and flush complete the stream so dest holds every byte the encoder made.
            enc->finish(true);
            enc->end();
            dest.flush();
            ASSERT_EQ(size_t(counts[k]), dest.bytes.size()) << "strip " << k;
            // Each strip must equal the stream coded from its rows alone, and sit at its recorded
            // offset.
            ASSERT_TRUE(std::equal(dest.bytes.begin(), dest.bytes.end(), file.begin() + long(offsets[k])))
                << "strip " << k;
        }

        // Stopped in the first half, then once that half is done.
        for (uint32_t stopAt : {10u, h / 2 + 1}) {
            struct Cancel : Progress {
                uint32_t at = 0;
                // Cancels once the reported count of done rows reaches the threshold.
                bool step(uint32_t done, uint32_t) override { return done >= at; }
            } cancel;
            cancel.at = stopAt;
            MemoryOutFile out;
            WriteTIFF writer(out, o);
            try {
                writer.write(doc, cancel);
                ADD_FAILURE() << "not cancelled at " << stopAt;
            } catch (OUTFILEERROR e) {
                EXPECT_EQ(e, OUTFILEERROR::Cancelled);
            }
            EXPECT_TRUE(out.data().empty());
        }
    }
}

class TiffWriteSettings : public testsupport::SettingsTest {};

TEST_F(TiffWriteSettings, DefaultsAndOverrides) {
    const TiffSaveOptions d = TiffSaveOptions::fromSettings();
    EXPECT_EQ(d.byteOrder, II);
    // The default strip size works out to 32,768 bytes.
    EXPECT_EQ(d.stripBytes(), 32768u);
    EXPECT_EQ(d.compressionBilevel, 1u);
    EXPECT_EQ(d.compressionColour, 1u);
    EXPECT_FALSE(d.blackIsZero);
    EXPECT_FALSE(d.predictor);
    EXPECT_EQ(d.t4Options, 0u);

    for (const char* s : {"SaveOptions\\TIFF\\ByteOrder=1", "SaveOptions\\TIFF\\StripSize=4",
                          "SaveOptions\\TIFF\\Compression\\BlackWhite=4", "SaveOptions\\TIFF\\Compression\\Color=5",
                          "SaveOptions\\TIFF\\Photometric=1", "SaveOptions\\TIFF\\Predictor=2",
                          "SaveOptions\\TIFF\\T4Options=5", "SaveOptions\\TIFF\\T6Options=2",
                          "SaveOptions\\JFIF\\Quality=90"})
        ASSERT_TRUE(settings::addOverride(s)) << s;
    // Without resetting the caches, fromSettings would still return the values read before the
    // overrides.
    settings::resetCachesForTesting();
    const TiffSaveOptions o = TiffSaveOptions::fromSettings();
    EXPECT_EQ(o.byteOrder, MM);
    // StripSize=4 means no limit, the largest 32-bit count, which gives a single strip.
    EXPECT_EQ(o.stripBytes(), 0xFFFFFFFFu);
    EXPECT_EQ(o.compressionBilevel, 4u);
    EXPECT_EQ(o.compressionColour, 5u);
    // Photometric=1 turns on black-is-zero, and Predictor=2 turns on the predictor.
    EXPECT_TRUE(o.blackIsZero);
    EXPECT_TRUE(o.predictor);
    EXPECT_EQ(o.t4Options, 5u);
    EXPECT_EQ(o.t6Options, 2u);
    EXPECT_EQ(o.jpeg.quality, 90u);
    // Out of range: the default stays.
    std::string warning;
    // An out-of-range value is still accepted but yields a warning. t6Options keeps the 2 set by
    // the earlier override.
    EXPECT_TRUE(settings::addOverride("SaveOptions\\TIFF\\T6Options=9", &warning));
    EXPECT_FALSE(warning.empty());
    settings::resetCachesForTesting();
    EXPECT_EQ(TiffSaveOptions::fromSettings().t6Options, 2u);
}

// ------------------------------------------------------------ copied entries

TEST(TiffWrite, CopiedEntries) {
    // Builds a NUL-terminated ASCII entry whose bytes are in Motorola order.
    auto ascii = [](uint16_t parent, uint16_t tag, const char* s) {
        Bytes v(s, s + std::strlen(s) + 1);
        return TiffRawEntry{parent, tag, kTiffAscii, uint32_t(v.size()), v, MM};
    };
    // A 128-byte ICC profile whose four-character colour space sits at byte 16 of its header; the
    // writer looks there to decide whether the profile fits.
    auto icc = [](const char* space) {
        Bytes v(128, 0);
        std::memcpy(&v[16], space, 4);
        return TiffRawEntry{0, 34675, kTiffUndefined, 128, v, MM};
    };
    const std::vector<TiffRawEntry> read = {
        ascii(0, 271, "Maker"),
        ascii(0, 272, "Model"),
        {0, 274, kTiffShort, 1, {0, 6}, MM},
        {0, 256, kTiffShort, 1, {0, 99}, MM},  // layout: written fresh
        {0, 262, kTiffShort, 1, {0, 5}, MM},
        {0, 50000, kTiffByte, 1, {1}, MM},  // not on the list
        {0, kTiffTagExifIFD, kTiffLong, 1, {0, 0, 1, 0}, MM},
        {kTiffTagExifIFD, 40962, kTiffShort, 1, {0, 99}, MM},
        {kTiffTagExifIFD, 40963, kTiffShort, 1, {0, 98}, MM},
        ascii(kTiffTagExifIFD, 36867, "2020:01:01 00:00:00"),
        {kTiffTagExifIFD, kTiffTagInteropIFD, kTiffLong, 1, {0, 0, 2, 0}, MM},
        ascii(kTiffTagInteropIFD, 1, "R98"),
        ascii(kTiffTagGpsIFD, 1, "N"),
        icc("GRAY"),
    };
    for (int kind : {0, 1}) {
        SCOPED_TRACE(kind ? "RGB picture" : "grey picture");
        const Image image = kind ? testsupport::trueColour(21, 11, 1) : testsupport::indexed(21, 11, GreyPalette(), 1);
        ImageDocument doc = document(image);
        for (TiffByteOrder order : {II, MM}) {
            MemoryOutFile out;
            Progress progress;
            WriteTIFF writer(out, optionsWith(1, order));
            writer.setCopiedEntries(read);
            writer.write(doc, progress);
            const ParsedTiff p = parseTiff(out.data());
            ASSERT_TRUE(p.ok);
            // "Maker" plus its NUL gives 6.
            EXPECT_EQ(p.page.count.at(271), 6u);
            EXPECT_EQ(p.page.count.at(272), 6u);
            // The copied orientation 6 is not kept; 1 is written.
            EXPECT_EQ(p.page.value(274), 1);
            EXPECT_EQ(p.page.value(256), 21);
            // Photometric comes from the new picture (0 grey, 2 RGB), not the copied 5.
            EXPECT_EQ(p.page.value(262), kind ? 2 : 0);
            EXPECT_FALSE(p.page.has(50000));
            EXPECT_EQ(p.page.has(34675), kind == 0) << "an ICC profile only over its own colour space";
            ASSERT_EQ(p.page.sub.count(kTiffTagExifIFD), 1u);
            const Directory& exif = p.page.sub.at(kTiffTagExifIFD);
            // The Exif pixel dimensions are the new picture's 21 by 11, not the copied 99 and 98.
            EXPECT_EQ(exif.value(40962), 21);
            EXPECT_EQ(exif.value(40963), 11);
            // The 19-character date plus its NUL gives 20.
            EXPECT_EQ(exif.count.at(36867), 20u);
            ASSERT_EQ(exif.sub.count(kTiffTagInteropIFD), 1u);
            EXPECT_EQ(exif.sub.at(kTiffTagInteropIFD).count.at(1), 4u);
            ASSERT_EQ(p.page.sub.count(kTiffTagGpsIFD), 1u);
        }
    }
}

}  // namespace

namespace {

// One tag item reduced to parent, tag and value text, ordered so lists can be sorted and compared.
struct ItemText {
    uint16_t parent, tag;
    std::string value;
    bool operator<(const ItemText& o) const { return std::tie(parent, tag, value) < std::tie(o.parent, o.tag, o.value); }
    bool operator==(const ItemText& o) const { return parent == o.parent && tag == o.tag && value == o.value; }
};

// Keeps only TiffTagInfo items and sorts them by parent, tag and value.
std::vector<ItemText> tagItems(const InfoItemList& items) {
    std::vector<ItemText> out;
    for (const auto& item : items)
        if (const auto* t = dynamic_cast<const TiffTagInfo*>(item.get())) out.push_back({t->parent(), t->tag(), t->value()});
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The tags of a TIFF that was read travel with its document: saved again,
// the descriptive ones and the Exif, GPS and Interoperability directories
// come back with the same values; the layout is the new picture's.
TEST(TiffWrite, ItemsOfTheFileReadAreWrittenAgain) {
    for (const char* name : {"exif-gps-interop-le.tif", "exif-gps-interop-be.tif"}) {
        SCOPED_TRACE(name);
        // Two fixtures with the same tags, one in each byte order.
        const Bytes source = testsupport::readFile(testsupport::kData + "/tiff/" + name);
        ASSERT_FALSE(source.empty());
        MemoryInStream in(source.data(), source.size(), 0, name);
        ImageDocument doc = document(testsupport::trueColour(5, 4, 3));
        doc.infoItems = std::make_shared<InfoItemList>();
        ASSERT_TRUE(appendTiffInfoItems(in, 0, 1, *doc.infoItems));
        // A value cut short when it was read is not written.
        doc.infoItems->push_back(std::make_shared<TiffTagInfo>(0, 305, kTiffAscii, 5000, Bytes(1024, 'x'), false));

        for (TiffByteOrder order : {II, MM}) {
            MemoryOutFile out;
            Progress progress;
            WriteTIFF(out, optionsWith(1, order)).write(doc, progress);
            MemoryInStream back(out.data().data(), out.data().size(), 0, "back.tif");
            InfoItemList again;
            ASSERT_TRUE(appendTiffInfoItems(back, 0, 1, again));

            const std::vector<ItemText> before = tagItems(*doc.infoItems), after = tagItems(again);
            auto find = [](const std::vector<ItemText>& list, uint16_t parent, uint16_t tag) -> const ItemText* {
                for (const ItemText& t : list)
                    if (t.parent == parent && t.tag == tag) return &t;
                return nullptr;
            };
            size_t kept = 0;
            for (const ItemText& t : before) {
                // Top-level tags are skipped except 270, 271, 272 and 315, as are the
                // Interoperability pointer and the Exif pixel dimensions. The writer derives these
                // from the new picture, so only the others must come back unchanged.
                const bool layoutOrPointer = (t.parent == 0 && t.tag != 270 && t.tag != 271 && t.tag != 272 &&
                                              t.tag != 315) ||
                                             t.tag == kTiffTagInteropIFD || t.tag == 40962 || t.tag == 40963;
                if (layoutOrPointer) continue;
                const ItemText* now = find(after, t.parent, t.tag);
                ASSERT_NE(now, nullptr) << t.parent << "/" << t.tag << " " << t.value;
                EXPECT_EQ(now->value, t.value) << t.parent << "/" << t.tag;
                ++kept;
            }
            // More than 8 entries must have survived the round trip.
            EXPECT_GT(kept, 8u) << "the fixture's Exif, GPS and Interoperability tags";
            EXPECT_EQ(find(after, 0, 305), nullptr);
            ASSERT_NE(find(after, 0, 256), nullptr);
            // Width tag 256 holds the new picture's 5, not the fixture's width.
            EXPECT_EQ(find(after, 0, 256)->value, "5");
        }
    }
}
