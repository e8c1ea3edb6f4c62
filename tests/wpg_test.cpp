// WordPerfect Graphics: files built here from the WPG 1 record layout (each
// builder says where its bytes come from), the faults a reader must survive,
// and the writer read back by us and by ImageMagick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "formats/registry.h"
#include "formats/wpg/wpg.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

void add16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 16-byte file header: 0xFF "WPC", the data offset (32-bit LE, 16: the
// records follow at once), product type 1, file type 22, major version 1,
// minor 0, encryption key 0, two reserved bytes.
Bytes header() { return {0xFF, 'W', 'P', 'C', 16, 0, 0, 0, 1, 22, 1, 0, 0, 0, 0, 0}; }

// A record: the type byte, then the length of what follows in its shortest
// form: one byte below 0xFF; 0xFF and a 16-bit LE length below 0x8000; else
// 0xFF, the high 15 bits with the top bit set, then the low 16 bits.
Bytes record(uint8_t type, const Bytes& body) {
    Bytes r{type};
    const uint32_t n = uint32_t(body.size());
    if (n < 0xFF) {
        r.push_back(uint8_t(n));
    } else if (n < 0x8000) {
        r.push_back(0xFF);
        add16(r, n);
    } else {
        r.push_back(0xFF);
        add16(r, 0x8000 | (n >> 16));
        add16(r, n & 0xFFFF);
    }
    return cat(r, body);
}

// Start (type 15): version 1, flags 0, the picture size in 1200ths of an inch.
Bytes start() { return record(15, {1, 0, 0x10, 0x0E, 0x60, 0x09}); }
// End (type 16), empty.
Bytes end() { return record(16, {}); }

// Colour map (type 14): first index, count, then red-green-blue triples.
Bytes colourMap(uint32_t first, const std::vector<std::array<uint8_t, 3>>& rgb) {
    Bytes b;
    add16(b, first);
    add16(b, uint32_t(rgb.size()));
    for (const auto& c : rgb) b.insert(b.end(), c.begin(), c.end());
    return record(14, b);
}

// Bitmap type 1 (type 11): width, height, depth, horizontal and vertical
// dots per inch (16-bit LE each), then the coded rows.
Bytes bitmap1(uint32_t w, uint32_t h, uint32_t depth, const Bytes& coded) {
    Bytes b;
    for (uint32_t v : {w, h, depth, 75u, 75u}) add16(b, v);
    return record(11, cat(b, coded));
}

// Bitmap type 2 (type 20): a rotation angle and the four corner coordinates
// come before the same five fields.
Bytes bitmap2(uint32_t w, uint32_t h, uint32_t depth, const Bytes& coded) {
    Bytes b;
    for (uint32_t v : {0u, 0u, 0u, w, h, w, h, depth, 300u, 150u}) add16(b, v);
    return record(20, cat(b, coded));
}

Bytes wpg(std::initializer_list<Bytes> records) {
    Bytes f = header();
    for (const Bytes& r : records) f = cat(f, r);
    return f;
}

// Row bytes as literal strings of at most 127 (count byte n < 0x80, n bytes).
Bytes literal(const Bytes& rows) {
    Bytes out;
    for (size_t i = 0; i < rows.size(); i += 127) {
        const size_t n = std::min<size_t>(127, rows.size() - i);
        out.push_back(uint8_t(n));
        out.insert(out.end(), rows.begin() + ptrdiff_t(i), rows.begin() + ptrdiff_t(i + n));
    }
    return out;
}

using RGB = std::array<uint8_t, 3>;
RGB rgbAt(const Rgba& p, uint32_t x, uint32_t y) { return {p.at(x, y)[0], p.at(x, y)[1], p.at(x, y)[2]}; }

// What ImageMagick reads from a file, as RGBA; empty when it cannot.
Rgba imageMagickRead(const ScratchDir& dir, const Bytes& file) {
    dir.save("in.wpg", file);
    if (!run("convert " + dir.path() + "/in.wpg pam:" + dir.path() + "/im.pam")) return {};
    return readPam(dir.path() + "/im.pam");
}

class WpgTest : public SettingsTest {};

// 8 x 4, 8 bits, every kind of run: row 0 = 1 1 1 1 2 3 FF FF, rows 1 and 2
// repeat it, row 3 is all 3.
const Bytes kRuns = {
    0x84, 1,        // 0x80 | 4: four bytes of 1
    0x02, 2, 3,     // two literal bytes
    0x80, 2,        // 0x80 with count 0: two bytes of 0xFF
    0x00, 2,        // 0 and 2: the row before, twice
    0x88, 3,        // eight bytes of 3
};
const std::vector<RGB> kMapColours = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

Bytes runsFile() {
    std::vector<RGB> map(256, RGB{9, 9, 9});
    std::copy(kMapColours.begin(), kMapColours.end(), map.begin());
    map[255] = {255, 255, 255};
    return wpg({start(), colourMap(0, map), bitmap1(8, 4, 8, kRuns), end()});
}

TEST_F(WpgTest, RunsAndColourMap) {
    const Loaded l = load(runsFile());
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_EQ(l.doc.formatCode, FormatCode("WPG "));
    const Rgba p = l.picture();
    ASSERT_EQ(p.width, 8u);
    ASSERT_EQ(p.height, 4u);
    const RGB red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
    const RGB row0[8] = {red, red, red, red, green, blue, white, white};
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(rgbAt(p, x, y), y < 3 ? row0[x] : blue) << x << "," << y;
    EXPECT_EQ(l.doc.resolution().unit, ResolutionUnit::Inch);
    EXPECT_EQ(l.doc.resolution().x, 75.0);
}

// Depths below 8 without a colour map take the default colours; a colour map
// that sets some entries leaves the others at their defaults.
TEST_F(WpgTest, DepthsAndDefaultColours) {
    const RGB black{0, 0, 0}, white{255, 255, 255};
    struct Case {
        const char* name;
        Bytes file;
        uint32_t width;
        std::vector<RGB> expected;  // the first row
    } cases[] = {
        // 1 bit, MSB first: 1010 0000 then 0101 (10 pixels, 2 bytes a row).
        {"1 bit", wpg({start(), bitmap1(10, 1, 1, literal({0xA0, 0x40})), end()}), 10,
         {white, black, white, black, black, black, black, black, black, white}},
        // 1 bit, a map of entry 0 only: entry 1 stays the 1-bit default white.
        {"1 bit, partial map", wpg({colourMap(0, {{0, 90, 0}}), bitmap1(2, 1, 1, literal({0x40})), end()}), 2,
         {{0, 90, 0}, white}},
        // 4 bits in a type-20 record: indices 1, 6, 7, 15 (the display
        // colours blue, brown, light grey, white).
        {"4 bits, type 20", wpg({bitmap2(4, 1, 4, literal({0x16, 0x7F})), end()}), 4,
         {{0, 0, 170}, {170, 85, 0}, {170, 170, 170}, white}},
        // 2 bits, indices 0 1 2 3 with entry 2 from a map starting at index 2.
        {"2 bits, partial map", wpg({colourMap(2, {{10, 20, 30}}), bitmap1(4, 1, 2, literal({0x1B})), end()}), 4,
         {black, {0, 0, 170}, {10, 20, 30}, {0, 170, 170}}},
        // 8 bits, no map: index 16 (first grey), 31 (last grey), 32 (first
        // hue, blue), 40 (red), 248 (black filler).
        {"8 bits", wpg({bitmap1(5, 1, 8, literal({16, 31, 32, 40, 248})), end()}), 5,
         {black, white, {0, 0, 255}, {255, 0, 0}, black}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        const Rgba p = l.picture();
        ASSERT_EQ(p.width, c.width);
        for (uint32_t x = 0; x < c.width; ++x) EXPECT_EQ(rgbAt(p, x, 0), c.expected[x]) << x;
    }
}

// Records before the bitmap are stepped over whatever their length form;
// the first bitmap is the picture.
TEST_F(WpgTest, LengthFormsAndRecordsBeforeTheBitmap) {
    // A polyline record (type 6) of 300 bytes: a 16-bit length.
    const Bytes polyline = record(6, Bytes(300, 0x11));
    ASSERT_EQ(polyline[1], 0xFF);
    // 256 x 130 bytes of literals (about 33 KB): a 32-bit length.
    Bytes rows(256 * 130);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 7 + i / 256);
    const Bytes big = bitmap1(256, 130, 8, literal(rows));
    ASSERT_EQ(big[3] & 0x80, 0x80);
    const Bytes second = bitmap1(1, 1, 8, literal({5}));
    const Loaded l = load(wpg({start(), polyline, big, second, end()}));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    ASSERT_EQ(l.doc.image().width(), 256u);
    ASSERT_EQ(l.doc.image().height(), 130u);
    size_t wrong = 0;
    for (uint32_t y = 0; y < 130; ++y)
        for (uint32_t x = 0; x < 256; ++x) wrong += l.doc.image().topRow(y)[x] != rows[y * 256 + x];
    EXPECT_EQ(wrong, 0u);
}

TEST_F(WpgTest, FaultsGiveTheirMessages) {
    const Bytes runs = runsFile();
    struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
        int rowsRight;  // top rows equal to the sound file's; -1: no picture
    } cases[] = {
        // Only vector records (a line, type 5) before the end.
        {"vector only", wpg({start(), record(5, Bytes(8, 0)), end()}), msg::WpgNoBitmap, -1},
        // The bitmap's 32-bit length claims more than the file holds, which
        // ends two rows early: the rows present are kept.
        {"bitmap past the file", [&] {
             Bytes f = cat(header(), bitmap1(8, 6, 8, kRuns));
             // The one-byte length becomes 0xFF, 0x8001, 0x0000: 0x10000 bytes.
             f[17] = 0xFF, f.insert(f.begin() + 18, {0x01, 0x80, 0x00, 0x00});
             return f;
         }(), msg::UnexpectedEndOfFile, 4},
        // The record ends two rows early; the end record follows.
        {"record data short", wpg({bitmap1(8, 6, 8, kRuns), end()}), msg::DataIntegrityError, 4},
        // A row repeat before any row.
        {"repeat first", wpg({bitmap1(2, 2, 8, {0x00, 1, 0x82, 7}), end()}), msg::DataIntegrityError, -2},
        {"depth 3", wpg({bitmap1(8, 1, 3, {0x83, 0}), end()}), msg::InvalidFile, -1},
        {"zero width", wpg({bitmap1(0, 1, 8, {0x83, 0}), end()}), msg::InvalidFile, -1},
        // A bitmap record shorter than its own header.
        {"bitmap header short", wpg({record(11, {8, 0, 1, 0}), end()}), msg::DataIntegrityError, -1},
        // A colour map of 10 entries in a record that holds 2.
        {"map count", [] {
             Bytes f = wpg({colourMap(0, {{1, 2, 3}, {4, 5, 6}}), bitmap1(1, 1, 8, {0x81, 0}), end()});
             f[16 + 4] = 10;
             return f;
         }(), msg::DataIntegrityError, -1},
    };
    const Loaded sound = load(runs);
    ASSERT_EQ(sound.message, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        if (c.rowsRight == -1) {
            EXPECT_FALSE(l.doc.image().hasPixels());
        } else if (c.rowsRight > 0) {
            ASSERT_TRUE(l.doc.image().hasPixels());
            const Image& got = l.doc.image();
            for (int y = 0; y < c.rowsRight; ++y)
                EXPECT_EQ(0, std::memcmp(got.topRow(y), sound.doc.image().topRow(y), 8)) << y;
        }
    }
}

// Files the detector turns away (it needs an end or bitmap record it can
// reach), handed to the reader directly.
TEST_F(WpgTest, ReaderAloneOnUndetectableFiles) {
    const auto read = [](const Bytes& file) {
        MemoryInStream s(file.data(), file.size());
        ImageDocument doc;
        ReadProgress quiet;
        ReadWPG(s).read(doc, quiet);
    };
    // Vector records, then the file stops between records.
    try {
        read(wpg({start(), record(5, Bytes(8, 0))}));
        ADD_FAILURE() << "no error";
    } catch (WPGERROR e) {
        EXPECT_EQ(e, WPGERROR::NoBitmap);
    }
    // A polyline whose 16-bit length runs 200 bytes past the file.
    Bytes f = wpg({start(), record(6, Bytes(300, 0))});
    f.erase(f.end() - 200, f.end());
    try {
        read(f);
        ADD_FAILURE() << "no error";
    } catch (WPGERROR e) {
        EXPECT_EQ(e, WPGERROR::DataIntegrity);
    }
    // Not a WPG file at all.
    try {
        read(Bytes(40, 0));
        ADD_FAILURE() << "no error";
    } catch (WPGERROR e) {
        EXPECT_EQ(e, WPGERROR::Invalid);
    }
}

// Runs that go on past the last row stop there; literal strings and runs may
// cross from one row into the next.
TEST_F(WpgTest, RunsAcrossRowsAndPastTheEnd) {
    // 3 x 3: a run of 4 fills row 0 and starts row 1, a literal of 4 ends
    // row 1 and fills row 2 but one, then a run of 127 overruns the picture.
    const Loaded l = load(wpg({bitmap1(3, 3, 8, {0x84, 1, 0x04, 2, 3, 4, 5, 0xFF, 6, 0x83, 9}), end()}));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    const uint8_t expected[3][3] = {{1, 1, 1}, {1, 2, 3}, {4, 5, 6}};
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(l.doc.image().topRow(y)[x], expected[y][x]) << x << "," << y;
}

// A header that claims a picture the file cannot fill is refused before the
// memory is taken.
TEST_F(WpgTest, HugeClaimsAreRefused) {
    const Loaded huge = load(wpg({bitmap1(40000, 40000, 8, {0x00, 0xFF}), end()}));
    EXPECT_EQ(huge.message, msg::UnexpectedEndOfFile) << loadString(huge.message);
    EXPECT_FALSE(huge.doc.image().hasPixels());

    // Row repeats make a small file a large picture legitimately: 4096 x 4600
    // from a first row of 0xFF runs and 19 row repeats.
    Bytes coded;
    for (int i = 0; i < 16; ++i) coded.insert(coded.end(), {0x80, 0xFF});
    coded.insert(coded.end(), {0x80, 16});  // 16 * 255 + 16 = 4096
    for (int i = 0; i < 18; ++i) coded.insert(coded.end(), {0x00, 0xFF});
    coded.insert(coded.end(), {0x00, 9});  // 1 + 18 * 255 + 9 = 4600
    const Loaded large = load(wpg({bitmap1(4096, 4600, 8, coded), end()}));
    ASSERT_EQ(large.message, 0u) << loadString(large.message);
    EXPECT_EQ(large.doc.image().topRow(4599)[4095], 0xFF);
}

// ---------------------------------------------------------------- writer

Saved save(const Image& image) { return saveToMemory(image, "WPG "); }

// Where the bitmap record's depth field sits in what the writer writes: the
// header, the 8-byte start record, the colour map record (type, length in one
// or three bytes, 4 + 3 n bytes), the bitmap record's type and length.
uint32_t writtenDepth(const Bytes& f) {
    size_t at = 16 + 8;
    EXPECT_EQ(f[at], 14);
    const uint32_t mapLength = f[at + 1] == 0xFF ? load16LE(&f[at + 2]) : f[at + 1];
    at += (f[at + 1] == 0xFF ? 4 : 2) + mapLength;
    EXPECT_EQ(f[at], 11);
    at += f[at + 1] != 0xFF ? 2 : (f[at + 3] & 0x80 ? 6 : 4);
    return load16LE(&f[at + 4]);
}

TEST_F(WpgTest, WriterDepthsReadBackByUsAndImageMagick) {
    struct Case {
        const char* name;
        Image image;
        uint32_t depth;
    } cases[] = {
        {"two colours, odd width", indexed(301, 37, colours(2, 4), 1), 1},
        {"16 colours", indexed(99, 40, colours(16, 5), 2), 4},
        {"200 colours", indexed(130, 31, colours(200, 6), 3), 8},
        {"five greys", indexed(50, 20, greys({0, 40, 80, 200, 255}), 4), 4},
        // Equal rows coded as repeats, more than one repeat pair's 255.
        {"600 equal rows", [] {
             Image g = indexed(40, 1, colours(50, 8), 9);
             Image tall = Image::indexed(40, 600, g.palette());
             for (uint32_t y = 0; y < 600; ++y) std::memcpy(tall.mutableTopRow(y), g.topRow(0), 40);
             return tall;
         }(), 8},
    };
    const bool haveIm = installed("convert");
    ScratchDir dir("wpg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Saved s = save(c.image);
        ASSERT_EQ(s.message, 0u) << loadString(s.message);
        EXPECT_EQ(writtenDepth(s.bytes), c.depth);
        const Rgba in = toRgba(c.image, Image());
        const Loaded l = load(s.bytes);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(differences(in, l.picture()), 0u);
        if (haveIm) {
            EXPECT_EQ(differences(in, imageMagickRead(dir, s.bytes)), 0u);
        }
    }
    if (!haveIm) GTEST_SKIP() << "ImageMagick not installed: only our own reader checked";
}

TEST_F(WpgTest, TrueColourIsReducedToAPalette) {
    const Image photo = shadedPhoto(120, 80, 3);
    const Saved s = save(photo);
    ASSERT_EQ(s.message, 0u) << loadString(s.message);
    EXPECT_EQ(writtenDepth(s.bytes), 8u);
    const Loaded l = load(s.bytes);
    ASSERT_EQ(l.message, 0u);
    ASSERT_EQ(l.doc.image().bitsPerPixel(), 8u);
    // Reduced, not scrambled: every pixel near its original.
    const Rgba in = toRgba(photo, Image()), out = l.picture();
    ASSERT_EQ(out.width, in.width);
    uint64_t error = 0;
    for (size_t i = 0; i < in.px.size(); ++i) error += uint64_t(std::abs(int(in.px[i]) - int(out.px[i])));
    EXPECT_LT(double(error) / double(in.px.size()), 12.0);
    if (installed("convert")) {
        ScratchDir dir("wpg");
        EXPECT_EQ(differences(out, imageMagickRead(dir, s.bytes)), 0u);
    }
}

// The hand-made files above, read by ImageMagick too (those with a colour map:
// its default colours are not the ones we use).
TEST_F(WpgTest, HandMadeFilesAgreeWithImageMagick) {
    if (!installed("convert")) GTEST_SKIP() << "ImageMagick not installed";
    ScratchDir dir("wpg");
    std::vector<std::array<uint8_t, 3>> map(256);
    for (uint32_t i = 0; i < 256; ++i) map[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)};
    const Bytes files[] = {
        runsFile(),
        wpg({start(), colourMap(0, map), bitmap1(3, 3, 8, {0x84, 1, 0x04, 2, 3, 4, 5, 0x81, 6}), end()}),
        wpg({colourMap(0, map), bitmap2(10, 2, 1, literal({0xA0, 0x40, 0x5F, 0xC0})), end()}),
        wpg({colourMap(0, map), bitmap1(7, 2, 4, {0x84, 0x3C, 0x00, 1}), end()}),
    };
    for (size_t i = 0; i < std::size(files); ++i) {
        SCOPED_TRACE(i);
        const Loaded l = load(files[i]);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(differences(imageMagickRead(dir, files[i]), l.picture()), 0u);
    }
}

}  // namespace
