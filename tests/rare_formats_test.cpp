// Bio-Rad PIC, MacPaint, Microsoft Paint, GEM, Utah RLE and the EPS writer:
// the reference corpus, crafted files for the coding rules and the faults,
// round trips, and netpbm, Pillow and Ghostscript as independent readers of
// what the writers write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "formats/registry.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void put16LE(Bytes& b, size_t at, uint32_t v) { store16LE(&b[at], uint16_t(v)); }
void put16BE(Bytes& b, size_t at, uint32_t v) { store16BE(&b[at], uint16_t(v)); }


// Black (1) and white (0) pixels, top row first.
struct Bits {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> px;
    uint8_t& at(uint32_t x, uint32_t y) { return px[size_t(y) * width + x]; }
    uint8_t at(uint32_t x, uint32_t y) const { return px[size_t(y) * width + x]; }
};

// Blocks, stripes and noise: runs of every length and literal stretches.
Bits pattern(uint32_t w, uint32_t h, uint32_t seed) {
    Bits b{w, h, std::vector<uint8_t>(size_t(w) * h)};
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t v;
            if (y % 16 < 4)
                v = 0;
            else if (x < w / 3)
                v = ((x / 5 + y / 7) & 1);
            else if (x < 2 * w / 3)
                v = rng() % 3 == 0;
            else
                v = y % 16 < 10;
            b.at(x, y) = v;
        }
    return b;
}

Image imageOf(const Bits& b) {
    Image image = Image::indexed(b.width, b.height, WhiteFirstPalette());
    for (uint32_t y = 0; y < b.height; ++y) std::memcpy(image.mutableTopRow(y), &b.px[size_t(y) * b.width], b.width);
    return image;
}

// Black is a dark pixel, whatever the palette.
Bits bitsOf(const Rgba& picture) {
    Bits b{picture.width, picture.height, std::vector<uint8_t>(size_t(picture.width) * picture.height)};
    for (uint32_t y = 0; y < b.height; ++y)
        for (uint32_t x = 0; x < b.width; ++x) b.at(x, y) = picture.at(x, y)[0] < 128;
    return b;
}

size_t wrongBits(const Bits& a, const Bits& b) {
    if (a.width != b.width || a.height != b.height) return SIZE_MAX;
    size_t n = 0;
    for (size_t i = 0; i < a.px.size(); ++i) n += a.px[i] != b.px[i];
    return n;
}

// What a shell command writes as netpbm output, as 8-bit PAM (a bitmap's
// 0 and 1 become 0 and 255); empty when it fails.
Rgba netpbmOutput(const ScratchDir& dir, const std::string& command) {
    bool ok = false;
    const std::string pam = output(command + " 2>/dev/null | pamdepth 255 2>/dev/null | pamtopam", ok);
    if (!ok) return {};
    dir.save("read.pam", Bytes(pam.begin(), pam.end()));
    return readPam(dir.path() + "/read.pam");
}

// An independent reader's view of a file in dir.
Rgba readWith(const ScratchDir& dir, const std::string& reader, const std::string& file) {
    return netpbmOutput(dir, reader + " " + dir.path() + "/" + file);
}

class RareFormatsTest : public SettingsTest {};

// ---------------------------------------------------------------- file builders

Bytes picbFile(uint32_t w, uint32_t h, uint32_t sections, bool eightBit, const Bytes& data) {
    Bytes f(76, 0);
    put16LE(f, 0, w);
    put16LE(f, 2, h);
    put16LE(f, 4, sections);
    put16LE(f, 14, eightBit ? 1 : 0);
    put16LE(f, 54, 12345);
    return cat(f, data);
}

Bytes mspHeader(const char* key, uint32_t w, uint32_t h) {
    Bytes f(32, 0);
    std::memcpy(f.data(), key, 4);
    put16LE(f, 4, w);
    put16LE(f, 6, h);
    for (size_t i = 8; i < 16; i += 2) put16LE(f, i, 1);
    uint16_t check = 0;
    for (size_t i = 0; i < 24; i += 2) check ^= load16LE(&f[i]);
    put16LE(f, 24, check);
    return f;
}

// Version 2: the row map from the rows' lengths, then the rows.
Bytes mspV2(uint32_t w, const std::vector<Bytes>& rows) {
    Bytes f = mspHeader("LinS", w, uint32_t(rows.size()));
    for (const Bytes& r : rows) f.insert(f.end(), {uint8_t(r.size()), uint8_t(r.size() >> 8)});
    for (const Bytes& r : rows) f = cat(f, r);
    return f;
}

Bytes gemHeader(uint32_t w, uint32_t h, uint32_t planes = 1, uint32_t patternLength = 1) {
    Bytes f(16, 0);
    const uint32_t words[] = {1, 8, planes, patternLength, 85, 85, w, h};
    for (size_t i = 0; i < 8; ++i) put16BE(f, 2 * i, words[i]);
    return f;
}

struct RleHeader {
    uint32_t width = 0, height = 0, channels = 3;
    uint8_t flags = 0x02;  // no background
    uint32_t bits = 8, mapChannels = 0, mapBits = 0;
    Bytes background;
};

RleHeader rleHeader(uint32_t w, uint32_t h, uint32_t channels = 3, uint8_t flags = 0x02, uint32_t bits = 8,
                    uint32_t mapChannels = 0, uint32_t mapBits = 0) {
    RleHeader r;
    r.width = w, r.height = h, r.channels = channels, r.flags = flags, r.bits = bits;
    r.mapChannels = mapChannels, r.mapBits = mapBits;
    return r;
}

Bytes rleFile(const RleHeader& h, const Bytes& maps, const Bytes& ops) {
    Bytes f(15, 0);
    put16LE(f, 0, 0xCC52);
    put16LE(f, 6, h.width);
    put16LE(f, 8, h.height);
    f[10] = h.flags;
    f[11] = uint8_t(h.channels);
    f[12] = uint8_t(h.bits);
    f[13] = uint8_t(h.mapChannels);
    f[14] = uint8_t(h.mapBits);
    if (h.flags & 0x02) {
        f.push_back(0);
    } else {
        f = cat(f, h.background);
        if (h.background.size() % 2 == 0) f.push_back(0);
    }
    return cat(cat(f, maps), ops);
}

// Utah opcodes in their short forms.
Bytes op(uint8_t code, uint8_t operand) { return {code, operand}; }
Bytes skipLines(uint8_t n) { return op(1, n); }
Bytes setColor(uint8_t c) { return op(2, c); }
Bytes skipPixels(uint8_t n) { return op(3, n); }
Bytes byteData(const Bytes& b) {
    Bytes out = cat(op(5, uint8_t(b.size() - 1)), b);
    if (b.size() & 1) out.push_back(0);
    return out;
}
Bytes runData(uint8_t count, uint8_t value) { return {6, uint8_t(count - 1), value, 0}; }
const Bytes kEnd = {7, 0};

}  // namespace

// ---------------------------------------------------------------- reference files

TEST_F(RareFormatsTest, CorpusRowsMatchTheirReferences) {
    size_t checked = 0;
    for (const ManifestRow& row : readManifest(kData + "/corpus/manifest.tsv")) {
        if (row.code != "PICB" && row.code != "PNTG" && row.code != "MSP " && row.code != "GEMP" && row.code != "RLEU")
            continue;
        SCOPED_TRACE(row.path);
        ASSERT_EQ(row.expect, "ok");
        const Loaded l = loadFile(kData + "/corpus/" + row.path);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode::fromString(row.code));
        const Rgba ref = readPam(kData + "/corpus/" + row.ref);
        ASSERT_GT(ref.width, 0u) << "reference missing: " << row.ref;
        EXPECT_EQ(differences(ref, l.picture()), 0u);
        ++checked;
    }
    EXPECT_EQ(checked, 13u);
}

TEST_F(RareFormatsTest, PillowMspFiles) {
    const Loaded hopper = loadFile(kData + "/msp/hopper.msp");
    ASSERT_EQ(hopper.message, 0u) << loadString(hopper.message);
    EXPECT_EQ(hopper.doc.formatCode, FormatCode("MSP "));
    EXPECT_EQ(differences(readPam(kData + "/msp/hopper.pam"), hopper.picture()), 0u);
    // The same bytes with a header checksum that does not hold.
    const Loaded bad = loadFile(kData + "/msp/hopper_bad_checksum.msp");
    EXPECT_EQ(bad.message, msg::MspNotMsp);
}

// ---------------------------------------------------------------- Bio-Rad PIC

TEST_F(RareFormatsTest, PicbSixteenBitSectionsKeepTheHighByte) {
    // Two sections of 3 x 2: the second page is the second section.
    Bytes data;
    for (uint32_t i = 0; i < 12; ++i) data.insert(data.end(), {uint8_t(0x11 * i), uint8_t(20 * i + 5)});
    const Bytes file = picbFile(3, 2, 2, false, data);
    for (uint32_t page : {1u, 2u}) {
        SCOPED_TRACE(page);
        const Loaded l = load(file, page);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.pageCount, 2u);
        const Rgba p = l.picture();
        ASSERT_EQ(p.width, 3u);
        ASSERT_EQ(p.height, 2u);
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(p.at(x, y)[0], 20 * ((page - 1) * 6 + y * 3 + x) + 5);
    }
}

TEST_F(RareFormatsTest, PicbShortAndOversizedFiles) {
    // Four of six rows: those show, with the end-of-file message.
    Bytes rows(40);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i + 1);
    const Loaded cut = load(picbFile(10, 6, 1, true, rows));
    EXPECT_EQ(cut.message, msg::UnexpectedEndOfFile);
    ASSERT_EQ(cut.doc.image().height(), 6u);
    const Rgba p = cut.picture();
    EXPECT_EQ(p.at(9, 3)[0], 40);
    EXPECT_EQ(p.at(0, 4)[0], 0);
    // 40000 x 40000 (1.6 GB) from a header alone: refused without taking its memory.
    const Loaded huge = load(picbFile(40000, 40000, 1, true, Bytes(100, 7)));
    EXPECT_EQ(huge.message, msg::UnexpectedEndOfFile);
    EXPECT_FALSE(huge.doc.image().hasPixels());
    // An unknown sample format.
    Bytes odd = picbFile(4, 4, 1, true, Bytes(16));
    put16LE(odd, 14, 2);
    EXPECT_EQ(load(odd).message, msg::UnrecognizedFormat);
}

// ---------------------------------------------------------------- MacPaint

TEST_F(RareFormatsTest, MacPaintRoundTripPlacesThePictureTopLeft) {
    struct Case {
        uint32_t w, h;
    } cases[] = {{576, 720}, {100, 50}, {700, 800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const Bits in = pattern(c.w, c.h, c.w);
        const Saved s = saveToMemory(imageOf(in), "PNTG");
        ASSERT_EQ(s.message, 0u);
        const Loaded l = load(s.bytes);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("PNTG"));
        const Bits got = bitsOf(l.picture());
        ASSERT_EQ(got.width, 576u);
        ASSERT_EQ(got.height, 720u);
        size_t wrong = 0;
        for (uint32_t y = 0; y < 720; ++y)
            for (uint32_t x = 0; x < 576; ++x) wrong += got.at(x, y) != (x < c.w && y < c.h ? in.at(x, y) : 0);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(RareFormatsTest, MacPaintPacketsBelongToOneRow) {
    // Rows of one run each, black and half black in turn.
    const auto runRows = [](uint32_t longRow) {
        Bytes file(512, 0);
        for (uint32_t y = 0; y < 720; ++y) {
            const uint8_t v = y % 2 ? 0xFF : 0x0F;
            file.insert(file.end(), {uint8_t(257 - (y == longRow ? 73 : 72)), v});
        }
        return file;
    };
    // Row 100's run is one byte too long.
    const Loaded l = load(runRows(100));
    EXPECT_EQ(l.message, msg::UnknownError);
    ASSERT_EQ(l.doc.image().height(), 720u);
    const Bits got = bitsOf(l.picture());
    EXPECT_EQ(got.at(0, 99), 1);
    EXPECT_EQ(got.at(0, 98), 0);
    EXPECT_EQ(got.at(4, 98), 1);
    // Nothing from the faulty row on.
    EXPECT_EQ(got.at(4, 100), 0);
    EXPECT_EQ(got.at(0, 101), 0);
    // The file cut inside row 300: the rows before it are there.
    const Bytes sound = runRows(720);
    const Bytes cut(sound.begin(), sound.begin() + 512 + 2 * 300 + 1);
    const Loaded c = load(cut);
    EXPECT_EQ(c.message, msg::UnexpectedEndOfFile);
    EXPECT_EQ(bitsOf(c.picture()).at(0, 299), 1);
}

// ---------------------------------------------------------------- Microsoft Paint

TEST_F(RareFormatsTest, MspVersion2Runs) {
    // 20 pixels a row (3 bytes), 1 for white: a run, a literal, an empty row.
    const Loaded l = load(mspV2(20, {{0, 3, 0x00}, {3, 0xF0, 0x0F, 0xAA}, {}}));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    const Bits got = bitsOf(l.picture());
    ASSERT_EQ(got.width, 20u);
    for (uint32_t x = 0; x < 20; ++x) {
        EXPECT_EQ(got.at(x, 0), 1) << x;
        EXPECT_EQ(got.at(x, 1), x < 16 ? uint8_t(x >= 4 && x < 12) : uint8_t(x % 2 == 1)) << x;
        EXPECT_EQ(got.at(x, 2), 0) << x;
    }
}

TEST_F(RareFormatsTest, MspFaultsGiveTheirMessages) {
    struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
        int firstRowBlack;  // -1: no picture
    } cases[] = {
        // A run of 9 bytes in a row of 3: cut to the row, the picture kept.
        {"run overrun", mspV2(20, {{0, 9, 0x00}, {0, 3, 0xFF}}), msg::DataIntegrityError, 1},
        // A literal claiming more bytes than its row's length.
        {"literal overrun", mspV2(20, {{5, 0x00, 0x00, 0x00}, {0, 3, 0xFF}}), msg::DataIntegrityError, 1},
        // The row map promises more bytes than the file holds.
        {"row map overrun", cat(mspHeader("LinS", 20, 2), {3, 0, 200, 0, 0, 3, 0x00}), msg::UnexpectedEndOfFile, 1},
        {"bad checksum", [] {
             Bytes f = mspV2(20, {{0, 3, 0x00}});
             f[24] ^= 1;
             return f;
         }(), msg::MspNotMsp, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        if (c.firstRowBlack < 0) {
            EXPECT_FALSE(l.doc.image().hasPixels());
        } else {
            ASSERT_TRUE(l.doc.image().hasPixels());
            EXPECT_EQ(bitsOf(l.picture()).at(19, 0), c.firstRowBlack);
        }
    }
}

TEST_F(RareFormatsTest, MspWriterRoundTripAndPillow) {
    const Bits in = pattern(301, 77, 3);
    const Saved s = saveToMemory(imageOf(in), "MSP ");
    ASSERT_EQ(s.message, 0u);
    ASSERT_EQ(std::string(s.bytes.begin(), s.bytes.begin() + 4), "LinS");
    const Loaded l = load(s.bytes);
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_EQ(wrongBits(in, bitsOf(l.picture())), 0u);

    if (!run("/usr/bin/python3 -c 'import PIL'")) GTEST_SKIP() << "Pillow not installed";
    ScratchDir dir("msp");
    dir.save("out.msp", s.bytes);
    const Rgba pillow = netpbmOutput(dir, "/usr/bin/python3 -c 'import sys; from PIL import Image; "
                                          "Image.open(sys.argv[1]).convert(\"RGB\").save(sys.stdout.buffer, \"PPM\")' " +
                                              dir.path() + "/out.msp");
    EXPECT_EQ(wrongBits(in, bitsOf(pillow)), 0u);
}

// ---------------------------------------------------------------- GEM

TEST_F(RareFormatsTest, GemRunKinds) {
    // 24 pixels (3 bytes) a line, 1 plane, pattern length 2.
    const Bytes data = {
        0x83,                    // solid black, 3 bytes
        0x00, 0x00, 0xFF, 0x02,  // the next line twice
        0x80, 0x03, 0xF0, 0x0F, 0x55,  // literal
        0x00, 0x01, 0xAA, 0x81,  // pattern once: AA 81, then a solid white byte follows
        0x01,
        0x00, 0x00, 0xFF, 0x09,  // past the height: cut
        0x03,
    };
    const Loaded l = load(cat(gemHeader(24, 5, 1, 2), data));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    const Bits got = bitsOf(l.picture());
    const uint8_t lines[5][3] = {{0xFF, 0xFF, 0xFF}, {0xF0, 0x0F, 0x55}, {0xF0, 0x0F, 0x55}, {0xAA, 0x81, 0}, {0, 0, 0}};
    size_t wrong = 0;
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 24; ++x) wrong += got.at(x, y) != ((lines[y][x / 8] >> (7 - x % 8)) & 1);
    EXPECT_EQ(wrong, 0u);
}

TEST_F(RareFormatsTest, GemColourPlanesAndTheirTable) {
    // 2 planes, 8 pixels: plane 0 then plane 1 of each line.
    Bytes file = gemHeader(8, 1, 2, 1);
    put16BE(file, 2, 11 + 12);
    file = cat(file, {'X', 'I', 'M', 'G', 0, 0});
    const uint16_t table[4][3] = {{1000, 1000, 1000}, {1000, 0, 0}, {0, 500, 0}, {0, 0, 0}};
    for (const auto& c : table)
        for (uint16_t v : c) file.insert(file.end(), {uint8_t(v >> 8), uint8_t(v)});
    file = cat(file, {0x80, 0x01, 0b11001100, 0x80, 0x01, 0b10101010});
    const Loaded l = load(file);
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    const Rgba p = l.picture();
    const uint8_t expected[4][3] = {{255, 255, 255}, {255, 0, 0}, {0, 128, 0}, {0, 0, 0}};
    for (uint32_t x = 0; x < 8; ++x) {
        const uint32_t index = ((0b11001100 >> (7 - x)) & 1) | (((0b10101010 >> (7 - x)) & 1) << 1);
        EXPECT_EQ(std::memcmp(p.at(x, 0), expected[index], 3), 0) << x;
    }
}

TEST_F(RareFormatsTest, GemFaultsGiveTheirMessages) {
    struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
    } cases[] = {
        {"pattern length 0", cat(gemHeader(8, 2, 1, 0), {0x00, 0x05, 0x81}), msg::InvalidFile},
        {"9 planes", cat(gemHeader(8, 2, 9, 1), {0x81, 0x81}), msg::InvalidColorPlanes},
        {"repeat without its mark", cat(gemHeader(8, 2), {0x00, 0x00, 0x00, 0x02, 0x81}), msg::DataIntegrityError},
        {"ends early", cat(gemHeader(8, 3), {0x81, 0x81}), msg::UnexpectedEndOfFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.file).message, c.message) << loadString(load(c.file).message);
    }
    // Pattern runs of 255 repeated 255 times describe 40000 x 40000 in a few
    // bytes: refused before the memory is taken.
    Bytes huge = gemHeader(40000, 40000, 1, 1);
    for (int i = 0; i < 20; ++i) huge = cat(huge, {0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00});
    const Loaded l = load(huge);
    EXPECT_EQ(l.message, msg::UnexpectedEndOfFile);
    EXPECT_FALSE(l.doc.image().hasPixels());
}

TEST_F(RareFormatsTest, GemWriterRoundTripAndGemtopnm) {
    ScratchDir dir("gem");
    const Bits in = pattern(333, 90, 5);
    const Saved s = saveToMemory(imageOf(in), "GEMP");
    ASSERT_EQ(s.message, 0u);
    const Loaded l = load(s.bytes);
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_EQ(wrongBits(in, bitsOf(l.picture())), 0u);
    if (!installed("gemtopnm")) GTEST_SKIP() << "gemtopnm (netpbm) not installed";
    dir.save("out.img", s.bytes);
    EXPECT_EQ(wrongBits(in, bitsOf(readWith(dir, "gemtopnm", "out.img"))), 0u);
}

// ---------------------------------------------------------------- Utah RLE

TEST_F(RareFormatsTest, UtahRleChannelsRunsAndSkips) {
    // 6 x 3, bottom row first: row 0 gets red runs and green bytes, row 1 is
    // skipped (background), row 2 gets blue after a pixel skip.
    RleHeader h = rleHeader(6, 3, 3, 0x00);
    h.background = {10, 20, 30};
    const Bytes ops = cat(cat(cat(cat(setColor(0), runData(6, 200)), cat(setColor(1), byteData({1, 2, 3, 4, 5, 6}))),
                              cat(skipLines(2), cat(setColor(2), cat(skipPixels(2), runData(3, 99))))),
                          kEnd);
    const Loaded l = load(rleFile(h, {}, ops));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    const Rgba p = l.picture();
    ASSERT_EQ(p.width, 6u);
    for (uint32_t x = 0; x < 6; ++x) {
        SCOPED_TRACE(x);
        const uint8_t* bottom = p.at(x, 2);
        EXPECT_EQ(bottom[0], 200);
        EXPECT_EQ(bottom[1], x + 1);
        EXPECT_EQ(bottom[2], 30);
        EXPECT_EQ(std::memcmp(p.at(x, 1), "\x0a\x14\x1e", 3), 0);
        const uint8_t* top = p.at(x, 0);
        EXPECT_EQ(top[2], x >= 2 && x < 5 ? 99 : 30);
    }
}

TEST_F(RareFormatsTest, UtahRleColourMapsAndAlpha) {
    // One channel through three 4-entry maps, plus alpha.
    RleHeader h = rleHeader(4, 1, 1, 0x02 | 0x04, 8, 3, 2);
    Bytes maps;
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t v = (i * 60 + c * 10) << 8;
            maps.insert(maps.end(), {uint8_t(v), uint8_t(v >> 8)});
        }
    const Bytes ops = cat(cat(setColor(0), byteData({3, 2, 1, 0})), cat(cat(setColor(255), runData(2, 255)), kEnd));
    const Loaded l = load(rleFile(h, maps, ops));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    const Rgba p = l.picture();
    for (uint32_t x = 0; x < 4; ++x) {
        SCOPED_TRACE(x);
        const uint32_t i = 3 - x;
        EXPECT_EQ(p.at(x, 0)[0], i * 60);
        EXPECT_EQ(p.at(x, 0)[1], i * 60 + 10);
        EXPECT_EQ(p.at(x, 0)[2], i * 60 + 20);
        EXPECT_EQ(p.at(x, 0)[3], x < 2 ? 255 : 0);
    }
}

TEST_F(RareFormatsTest, UtahRleFaultsGiveTheirMessages) {
    const RleHeader rgb = rleHeader(4, 2);
    struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
    } cases[] = {
        {"run past the right edge", rleFile(rgb, {}, cat(cat(setColor(0), runData(9, 50)), kEnd)), msg::DataIntegrityError},
        {"bytes past the right edge",
         rleFile(rgb, {}, cat(cat(setColor(0), cat(skipPixels(3), byteData({1, 2, 3}))), kEnd)), msg::DataIntegrityError},
        {"lines past the top", rleFile(rgb, {}, cat(cat(skipLines(200), cat(setColor(0), runData(4, 50))), kEnd)),
         msg::DataIntegrityError},
        {"channel 7", rleFile(rgb, {}, cat(cat(setColor(7), runData(4, 50)), kEnd)), msg::DataIntegrityError},
        {"unknown opcode", rleFile(rgb, {}, cat(op(12, 0), kEnd)), msg::DataIntegrityError},
        {"no end", rleFile(rgb, {}, cat(setColor(0), runData(4, 50))), msg::UnexpectedEndOfFile},
        {"4 channels", rleFile(rleHeader(4, 2, 4), {}, kEnd), msg::RleuUnsupportedChannels},
        {"16 bits", rleFile(rleHeader(4, 2, 3, 0x02, 16), {}, kEnd), msg::RleuUnsupportedBitCount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
    }
    // What fitted before the fault is kept.
    const Loaded l = load(rleFile(rgb, {}, cat(cat(setColor(0), runData(9, 50)), kEnd)));
    ASSERT_TRUE(l.doc.image().hasPixels());
    EXPECT_EQ(l.picture().at(3, 1)[0], 50);
}

TEST_F(RareFormatsTest, UtahRleWriterRoundTripAndRletopnm) {
    ScratchDir dir("rle");
    struct Case {
        const char* name;
        Image image;
    } cases[] = {
        {"true colour", shadedPhoto(123, 45, 2)},
        {"grey", indexed(37, 20, greys({0, 17, 128, 200, 255}), 4)},
        {"palette", indexed(40, 21, colours(7, 9), 6)},
        {"wide runs", Image(700, 3, 24, 0x42)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageDocument doc;
        doc.setImage(c.image);
        const Rgba want = toRgba(c.image, Image());
        const Saved s = saveToMemory(doc, "RLEU");
        ASSERT_EQ(s.message, 0u);
        const Loaded l = load(s.bytes);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(differences(want, l.picture()), 0u);
        if (!installed("rletopnm")) continue;
        dir.save("out.rle", s.bytes);
        EXPECT_EQ(differences(want, readWith(dir, "rletopnm", "out.rle")), 0u);
    }
}

// ---------------------------------------------------------------- EPS

TEST_F(RareFormatsTest, EpsRendersBackThroughGhostscript) {
    struct Case {
        const char* name;
        Image image;
        double dpi;
        ResolutionUnit unit;
        const char* box;
    } cases[] = {
        {"true colour, no unit", shadedPhoto(61, 37, 8), 1, ResolutionUnit::None, "%%BoundingBox: 0 0 61 37\n"},
        {"grey at 144 dpi", indexed(50, 30, greys({0, 90, 180, 255}), 3), 144, ResolutionUnit::Inch,
         "%%BoundingBox: 0 0 25 15\n"},
        {"palette", indexed(33, 17, colours(12, 4), 5), 72, ResolutionUnit::Inch, "%%BoundingBox: 0 0 33 17\n"},
    };
    ScratchDir dir("eps");
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageDocument doc;
        doc.setImage(c.image);
        doc.setResolution(c.dpi, c.dpi, c.unit);
        const Saved s = saveToMemory(doc, "EPSF");
        ASSERT_EQ(s.message, 0u);
        const std::string text(s.bytes.begin(), s.bytes.end());
        EXPECT_EQ(text.rfind("%!PS-Adobe-3.0 EPSF-3.0\n", 0), 0u);
        EXPECT_NE(text.find(c.box), std::string::npos);
        if (!installed("gs")) continue;
        dir.save("out.eps", s.bytes);
        // Rendered at the picture's own resolution, a pixel is a pixel.
        const double dpi = c.unit == ResolutionUnit::None ? 72 : c.dpi;
        const Rgba got = netpbmOutput(dir, "gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=ppmraw -r" +
                                               std::to_string(int(dpi)) + " -sOutputFile=- " + dir.path() + "/out.eps");
        const Rgba want = toRgba(c.image, Image());
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        int worst = 0;
        for (size_t i = 0; i < got.px.size(); ++i) worst = std::max(worst, std::abs(int(got.px[i]) - int(want.px[i])));
        EXPECT_LE(worst, 1);
    }
}

// ---------------------------------------------------------------- command line

TEST_F(RareFormatsTest, CommandLineReachesEachWriter) {
    ScratchDir dir("rare-cli");
    const std::string at = dir.path() + "/";
    const std::string t = TABRIX_BINARY;
    const std::string source = kData + "/corpus/rle/netpbm-rgb.rle";
    struct Case {
        const char* code;
        FormatCode written;
    } cases[] = {{"pntg", "PNTG"}, {"msp", "MSP "}, {"gemp", "GEMP"}, {"rleu", "RLEU"}, {"epsf", "EPSF"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string out = at + "out." + c.code;
        const CliRun r = runCommand(t + " --convert " + c.code + " " + source + " -o " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes bytes = readFile(out);
        ASSERT_FALSE(bytes.empty());
        if (c.written == FormatCode("EPSF")) {
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "%!PS");
            continue;
        }
        const Loaded back = load(bytes);
        ASSERT_EQ(back.message, 0u) << loadString(back.message);
        EXPECT_EQ(back.doc.formatCode, c.written);
    }
}
