// The Targa reader and writer: the reference corpus and suite files, crafted
// files for every pixel layout, origin and interleave, the colour-map and
// run-length faults, bad headers, and what tgatoppm and Pillow read back
// from what WriteTGA writes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/fileinfo.h"
#include "core/format.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "formats/registry.h"
#include "formats/tga/tga.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

const std::string kTga = kData + "/tga/";

// A Targa file put together field by field.
struct TgaFile {
    uint8_t mapType = 0, imageType = 2;
    uint16_t firstIndex = 0, mapLength = 0;
    uint8_t entryBits = 0;
    uint16_t width = 1, height = 1;
    uint8_t depth = 24, descriptor = 0;
    Bytes id, map, pixels, tail;

    Bytes bytes() const {
        Bytes b = {uint8_t(id.size()),
                   mapType,
                   imageType,
                   uint8_t(firstIndex),
                   uint8_t(firstIndex >> 8),
                   uint8_t(mapLength),
                   uint8_t(mapLength >> 8),
                   entryBits,
                   0,
                   0,
                   0,
                   0,
                   uint8_t(width),
                   uint8_t(width >> 8),
                   uint8_t(height),
                   uint8_t(height >> 8),
                   depth,
                   descriptor};
        for (const Bytes* part : {&id, &map, &pixels, &tail}) b.insert(b.end(), part->begin(), part->end());
        return b;
    }
};

struct Rgb {
    uint8_t r, g, b;
};

// Channels a 5-bit field widens to exactly, so 15/16-bit files hold the same picture.
constexpr Rgb kColours[6] = {{0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, {0x00, 0x00, 0xFF},
                             {0x42, 0x84, 0xC5}, {0xFF, 0xFF, 0xFF}, {0xC5, 0x42, 0x00}};
// 3 x 2, top row first: indices into kColours.
constexpr uint8_t kPicture[2][3] = {{0, 1, 2}, {3, 4, 5}};

enum class Layout { Rgb24, Rgba32, Argb16, Rgb15, Map24, Map15, Map16, Map32, Grey };

uint16_t pack16(Rgb c, bool attribute) {
    return uint16_t((attribute ? 0x8000 : 0) | (c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3);
}

uint8_t greyOf(uint8_t index) { return uint8_t(index * 40 + 15); }

void put16(Bytes& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// The file bytes of one pixel of kPicture in a layout.
void putPixel(Bytes& out, Layout layout, uint8_t index) {
    const Rgb c = kColours[index];
    switch (layout) {
        case Layout::Rgb24: out.insert(out.end(), {c.b, c.g, c.r}); break;
        case Layout::Rgba32: out.insert(out.end(), {c.b, c.g, c.r, 255}); break;
        case Layout::Argb16: put16(out, pack16(c, true)); break;
        case Layout::Rgb15: put16(out, pack16(c, false)); break;
        case Layout::Grey: out.push_back(greyOf(index)); break;
        default: out.push_back(uint8_t(index + 1)); break;  // maps start one entry in
    }
}

// kPicture stored from the descriptor's corner, raw or as one literal packet
// that runs across the row ends.
TgaFile pictureFile(Layout layout, uint8_t descriptor, bool rle) {
    TgaFile f;
    f.width = 3, f.height = 2, f.descriptor = descriptor;
    const bool mapped = layout >= Layout::Map24 && layout <= Layout::Map32;
    f.imageType = mapped ? 1 : layout == Layout::Grey ? 3 : 2;
    f.depth = layout == Layout::Rgb24 ? 24 : layout == Layout::Rgba32 ? 32 : layout == Layout::Argb16 ? 16
              : layout == Layout::Rgb15 ? 15 : 8;
    if (mapped) {
        f.mapType = 1, f.firstIndex = 1, f.mapLength = 6;
        f.entryBits = layout == Layout::Map24 ? 24 : layout == Layout::Map15 ? 15 : layout == Layout::Map16 ? 16 : 32;
        for (const Rgb& c : kColours) {
            if (f.entryBits == 24) f.map.insert(f.map.end(), {c.b, c.g, c.r});
            if (f.entryBits == 32) f.map.insert(f.map.end(), {c.b, c.g, c.r, 0});
            if (f.entryBits <= 16) put16(f.map, pack16(c, false));
        }
    }
    if (rle) {
        f.imageType += 8;
        f.pixels.push_back(6 - 1);
    }
    const bool rightToLeft = descriptor & 0x10, topDown = descriptor & 0x20;
    for (uint32_t k = 0; k < 2; ++k)
        for (uint32_t i = 0; i < 3; ++i) putPixel(f.pixels, layout, kPicture[topDown ? k : 1 - k][rightToLeft ? 2 - i : i]);
    return f;
}

Rgba expectedPicture(Layout layout) {
    Rgba r{3, 2, std::vector<uint8_t>(24)};
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x) {
            const uint8_t i = kPicture[y][x];
            const Rgb c = kColours[i];
            uint8_t* d = &r.px[(y * 3 + x) * 4];
            if (layout == Layout::Grey)
                d[0] = d[1] = d[2] = greyOf(i);
            else
                d[0] = c.r, d[1] = c.g, d[2] = c.b;
            d[3] = 255;
        }
    return r;
}

// A reader run on its own, for files the detector turns away; the message
// its error maps to.
uint32_t readDirect(const Bytes& bytes, ImageDocument& doc) {
    MemoryInStream s(bytes.data(), bytes.size());
    ReadProgress quiet;
    try {
        ReadTGA(s).read(doc, quiet);
    } catch (...) {
        return builtinFormats().messageForLoadException();
    }
    return 0;
}

Saved save(ImageDocument doc, std::optional<TgaSaveOptions> options) {
    SaveOptions o;
    if (options) o.format = std::make_shared<OptionsOf<TgaSaveOptions>>(*options);
    return saveToMemory(std::move(doc), "TGA ", o);
}

ImageDocument documentOf(const Image& image, const Image& mask = Image()) {
    ImageDocument doc;
    doc.setImage(image);
    doc.alphaMask = mask;
    return doc;
}

// Pictures for the writer: palette colours, a grey palette, true colour with
// long flat stretches (runs past 128 pixels), and true colour with alpha.
struct WriterCase {
    const char* name;
    ImageDocument doc;
};

std::vector<WriterCase> writerCases() {
    Image flat = shadedPhoto(301, 9, 3);
    for (uint32_t y = 0; y < 9; y += 2) std::memset(flat.mutableTopRow(y), 0x5A, 3 * 301);
    Image greyPicture = indexed(37, 23, greys({0, 17, 99, 100, 200, 255}), 5);
    return {
        {"palette", documentOf(indexed(37, 23, colours(19, 7), 8))},
        {"grey", documentOf(greyPicture)},
        {"true colour", documentOf(flat)},
        {"alpha", documentOf(shadedPhoto(33, 17, 4), maskOf(33, 17, false, 6))},
    };
}

std::vector<TgaSaveOptions> everyOption(bool interlaced) {
    std::vector<TgaSaveOptions> all;
    for (uint32_t bits = 0; bits < 16; ++bits)
        for (uint32_t interlace = 0; interlace <= (interlaced ? 2u : 0u); ++interlace)
            all.push_back({bool(bits & 1), bool(bits & 2), bool(bits & 4), bool(bits & 8), interlace});
    return all;
}

std::string describe(const TgaSaveOptions& o) {
    return std::string(o.encode ? "rle" : "raw") + (o.fullColorMap ? " fullmap" : "") +
           (o.bottomToTop ? " bottom-up" : " top-down") + (o.rightToLeft ? " right-to-left" : "") + " interlace " +
           std::to_string(o.interlace);
}

Rgba opaque(Rgba r) {
    for (size_t i = 3; i < r.px.size(); i += 4) r.px[i] = 255;
    return r;
}

Rgba mirrored(const Rgba& r) {
    Rgba m = r;
    for (uint32_t y = 0; y < r.height; ++y)
        for (uint32_t x = 0; x < r.width; ++x) std::memcpy(&m.px[(size_t(y) * r.width + x) * 4], r.at(r.width - 1 - x, y), 4);
    return m;
}

class TgaTest : public SettingsTest {};

}  // namespace

// ---------------------------------------------------------------- reference files

TEST_F(TgaTest, CorpusRowsMatchTheirReferences) {
    size_t checked = 0;
    for (const ManifestRow& row : readManifest(kData + "/corpus/manifest.tsv")) {
        if (row.code != "TGA " || row.expect != "ok" || row.ref == "-") continue;
        SCOPED_TRACE(row.path);
        const Loaded l = loadFile(kData + "/corpus/" + row.path);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("TGA "));
        const Rgba ref = readPam(kData + "/corpus/" + row.ref);
        ASSERT_GT(ref.width, 0u) << "reference missing: " << row.ref;
        EXPECT_EQ(differences(ref, l.picture()), 0u);
        ++checked;
    }
    EXPECT_EQ(checked, 13u);
}

TEST_F(TgaTest, SuiteFilesMatchTheirReferences) {
    const struct {
        const char* file;
        const char* ref;
    } cases[] = {
        {"top_left.tga", "top_left.pam"},       {"top_right.tga", "top_right.pam"},
        {"bottom_left.tga", "bottom_left.pam"}, {"bottom_right.tga", "bottom_right.pam"},
        {"cmap_offset.tga", "cmap_offset.pam"}, {"b5-cmap.tga", "b5.pam"},
        {"b5-unused-cmap.tga", "b5.pam"},       {"cross_scan_line.tga", "cross_scan_line.pam"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Loaded l = loadFile(kTga + c.file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        const Rgba ref = readPam(kTga + c.ref);
        ASSERT_GT(ref.width, 0u);
        EXPECT_EQ(differences(ref, l.picture()), 0u);
    }
}

// ---------------------------------------------------------------- layouts and origins

TEST_F(TgaTest, EveryLayoutOriginAndEncodingReadsTheSamePicture) {
    const Layout layouts[] = {Layout::Rgb24, Layout::Rgba32, Layout::Argb16, Layout::Rgb15, Layout::Map24,
                              Layout::Map15, Layout::Map16,  Layout::Map32,  Layout::Grey};
    for (const Layout layout : layouts)
        for (const uint8_t origin : {0x00, 0x10, 0x20, 0x30})
            for (const bool rle : {false, true}) {
                SCOPED_TRACE("layout " + std::to_string(int(layout)) + " origin " + std::to_string(origin) +
                             (rle ? " rle" : " raw"));
                const Loaded l = load(pictureFile(layout, origin, rle).bytes());
                ASSERT_EQ(l.message, 0u) << loadString(l.message);
                const bool eightBit = layout >= Layout::Map24;
                EXPECT_EQ(l.doc.image().bitsPerPixel(), eightBit ? 8u : 24u);
                EXPECT_EQ(differences(expectedPicture(layout), l.picture()), 0u);
            }
}

TEST_F(TgaTest, InterleavedRowsGoToTheirPlaces) {
    // One column of grey levels, the level telling the row's place counted
    // in storage direction.
    const struct {
        uint8_t descriptor;
        std::vector<uint8_t> stored;  // places in file order
    } cases[] = {
        {0x60, {0, 2, 4, 1, 3}},        // two-way, top down
        {0x40, {0, 2, 4, 1, 3}},        // two-way, bottom up
        {0xA0, {0, 4, 1, 5, 2, 3}},     // four-way
        {0x80, {0, 4, 8, 1, 5, 2, 6, 3, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.descriptor));
        TgaFile f;
        f.imageType = 3, f.depth = 8, f.descriptor = c.descriptor;
        f.height = uint16_t(c.stored.size());
        for (uint8_t place : c.stored) f.pixels.push_back(uint8_t(10 * place));
        const Loaded l = load(f.bytes());
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        const bool topDown = c.descriptor & 0x20;
        for (uint32_t place = 0; place < f.height; ++place) {
            const uint32_t y = topDown ? place : f.height - 1 - place;
            EXPECT_EQ(l.picture().at(0, y)[0], 10 * place) << "row " << y;
        }
    }
}

// ---------------------------------------------------------------- alpha

TEST_F(TgaTest, AlphaIsKeptOnlyWhenSomePixelUsesIt) {
    const struct {
        const char* name;
        uint8_t depth;
        std::vector<uint32_t> alpha;  // per pixel: the alpha byte, or the attribute bit
        bool kept;
    } cases[] = {
        {"32-bit graded", 32, {0, 16, 128, 255}, true},
        {"32-bit all zero", 32, {0, 0, 0, 0}, false},
        {"32-bit all faint", 32, {15, 3, 0, 15}, false},
        {"16-bit attribute bits", 16, {0, 1, 1, 0}, true},
        {"16-bit no attribute bit", 16, {0, 0, 0, 0}, false},
        {"15-bit ignores bit 15", 15, {1, 1, 1, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TgaFile f;
        f.width = 2, f.height = 2, f.depth = c.depth, f.descriptor = 0x20;
        for (uint32_t i = 0; i < 4; ++i) {
            const Rgb colour = kColours[i];
            if (c.depth == 32)
                f.pixels.insert(f.pixels.end(), {colour.b, colour.g, colour.r, uint8_t(c.alpha[i])});
            else
                put16(f.pixels, pack16(colour, c.alpha[i]));
        }
        const Loaded l = load(f.bytes());
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        ASSERT_EQ(l.doc.alphaMask.hasPixels(), c.kept);
        const Rgba got = l.picture();
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t* p = got.at(i % 2, i / 2);
            EXPECT_EQ(p[0], kColours[i].r);
            EXPECT_EQ(p[2], kColours[i].b);
            const uint32_t want = !c.kept ? 255 : c.depth == 32 ? c.alpha[i] : c.alpha[i] ? 255 : 0;
            EXPECT_EQ(p[3], want) << "pixel " << i;
        }
    }
}

// ---------------------------------------------------------------- the colour-map fault

// A colour map before true-colour or grey pixels is skipped, not read as pixels.
TEST_F(TgaTest, UnusedColourMapIsSkippedForEveryType) {
    for (const uint8_t type : {2, 3, 10, 11}) {
        for (const uint8_t entryBits : {15, 24, 32}) {
            SCOPED_TRACE("type " + std::to_string(type) + " entries " + std::to_string(entryBits));
            const bool grey = (type & 7) == 3;
            TgaFile f = pictureFile(grey ? Layout::Grey : Layout::Rgb24, 0x20, type >= 9);
            f.mapType = 1, f.firstIndex = 0, f.mapLength = 5, f.entryBits = entryBits;
            f.map.assign(size_t(5) * ((entryBits + 7) / 8), 0xEE);
            const Loaded l = load(f.bytes());
            ASSERT_EQ(l.message, 0u) << loadString(l.message);
            EXPECT_EQ(differences(expectedPicture(grey ? Layout::Grey : Layout::Rgb24), l.picture()), 0u);
        }
    }
}

// ---------------------------------------------------------------- run-length packets

TEST_F(TgaTest, PacketsCarryAcrossRowsAndStopAtTheImage) {
    // 3 x 2, top down: a literal pixel, a run of four crossing the row end,
    // a literal pixel; then a run of 128 and junk the picture has no room for.
    TgaFile f;
    f.width = 3, f.height = 2, f.imageType = 10, f.descriptor = 0x20;
    f.pixels = {0x00, 1, 2, 3, 0x83, 4, 5, 6, 0x00, 7, 8, 9, 0xFF, 0xAA, 0xBB, 0xCC, 0x7F, 1, 2, 3};
    const Loaded l = load(f.bytes());
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    const Rgba got = l.picture();
    const uint8_t want[6][3] = {{3, 2, 1}, {6, 5, 4}, {6, 5, 4}, {6, 5, 4}, {6, 5, 4}, {9, 8, 7}};
    for (uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(got.at(i % 3, i / 3), want[i], 3), 0);
    }

    // The same carried over from a buffer holding whole packets: a run of 30
    // that starts 16 pixels before the end of the first row.
    TgaFile grey;
    grey.width = 20, grey.height = 2, grey.imageType = 11, grey.depth = 8, grey.descriptor = 0x20;
    grey.pixels = {0x03, 1, 2, 3, 4, 0x80 | 29, 9, 0x05, 11, 12, 13, 14, 15, 16};
    grey.tail.assign(1000, 0xEE);
    const Loaded g = load(grey.bytes());
    ASSERT_EQ(g.message, 0u) << loadString(g.message);
    for (uint32_t i = 0; i < 40; ++i) {
        const uint32_t want = i < 4 ? i + 1 : i < 34 ? 9 : i - 34 + 11;
        EXPECT_EQ(g.picture().at(i % 20, i / 20)[0], want) << "pixel " << i;
    }

    // A run longer than the whole picture fills it and no more.
    TgaFile over;
    over.width = 2, over.height = 2, over.imageType = 11, over.depth = 8;
    over.pixels = {0xFF, 77};
    const Loaded o = load(over.bytes());
    ASSERT_EQ(o.message, 0u) << loadString(o.message);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(o.picture().at(i % 2, i / 2)[0], 77);
}

// Packets of every length, runs and literals, freely crossing rows, read
// through buffers of several sizes: the picture is the one the same pixels
// give stored raw.
TEST_F(TgaTest, RandomPacketsDecodeAsTheirRawPixels) {
    std::mt19937 rng(11);
    for (const uint8_t depth : {8, 16, 24, 32}) {
        const uint32_t bpp = depth / 8;
        TgaFile raw, rle;
        raw.width = rle.width = 97;
        raw.height = rle.height = 41;
        raw.depth = rle.depth = depth;
        raw.imageType = depth == 8 ? 3 : 2;
        rle.imageType = uint8_t(raw.imageType + 8);
        const uint32_t total = 97 * 41;
        for (uint32_t done = 0; done < total;) {
            const uint32_t count = std::min<uint32_t>(total - done, rng() % 3 == 0 ? 1 + rng() % 128 : 1 + rng() % 12);
            const bool run = rng() % 2;
            rle.pixels.push_back(uint8_t((run ? 0x80 : 0) | (count - 1)));
            Bytes value(bpp);
            for (uint32_t i = 0; i < count; ++i) {
                if (!run || i == 0) {
                    for (auto& b : value) b = uint8_t(rng() % 4 == 0 ? 0xFF : rng());
                    rle.pixels.insert(rle.pixels.end(), value.begin(), value.end());
                }
                raw.pixels.insert(raw.pixels.end(), value.begin(), value.end());
            }
            done += count;
        }
        const Loaded want = load(raw.bytes());
        ASSERT_EQ(want.message, 0u);
        for (const uint32_t buffer : {0u, 600u, 1000u}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + " buffer " + std::to_string(buffer));
            const Loaded got = load(rle.bytes(), 1, buffer);
            ASSERT_EQ(got.message, 0u) << loadString(got.message);
            EXPECT_EQ(differences(want.picture(), got.picture()), 0u);
        }
    }
}

TEST_F(TgaTest, MalformedSuiteFilesEndCleanly) {
    // More run-length data than pixels, cut short: the row is kept with the message.
    const Loaded over = loadFile(kTga + "overfull-image.tga");
    EXPECT_EQ(over.message, uint32_t(msg::UnexpectedEndOfFile)) << loadString(over.message);
    EXPECT_EQ(over.doc.image().width(), 10u);
    // A map start past its length and no data at all.
    const Loaded slice = loadFile(kTga + "slice-copy-length.tga");
    EXPECT_NE(slice.message, 0u);
    ImageDocument doc;
    EXPECT_EQ(readDirect(readFile(kTga + "slice-copy-length.tga"), doc), uint32_t(msg::UnexpectedEndOfFile));
}

// ---------------------------------------------------------------- bad input

TEST_F(TgaTest, BadHeadersGiveTheirMessages) {
    const auto mapped = [](uint16_t first, uint16_t length, uint8_t bits) {
        TgaFile f;
        f.imageType = 1, f.depth = 8, f.mapType = 1, f.firstIndex = first, f.mapLength = length, f.entryBits = bits;
        f.map.assign(size_t(length) * ((bits + 7) / 8), 0);
        f.pixels = {0};
        return f;
    };
    TgaFile interleave3 = pictureFile(Layout::Rgb24, 0xC0, false);
    TgaFile bigMap = mapped(100, 200, 24);
    TgaFile byteEntries = mapped(0, 4, 8);
    TgaFile mapped16 = mapped(0, 4, 24);
    mapped16.depth = 16;
    TgaFile trueColour8 = pictureFile(Layout::Grey, 0, false);
    trueColour8.imageType = 2;
    TgaFile greyAlpha = pictureFile(Layout::Argb16, 0, true);  // grey with alpha, as la.tga
    greyAlpha.imageType = 11;
    TgaFile longId = pictureFile(Layout::Rgb24, 0, false);
    longId.id.assign(255, 'x');
    longId.pixels.resize(4);
    const struct {
        const char* name;
        Bytes file;
        uint32_t message;
    } viaPipeline[] = {
        {"interleave 3", interleave3.bytes(), msg::InvalidFile},
        {"map of 100 from 100 past 256", bigMap.bytes(), msg::ColormapTooLarge},
        {"8-bit map entries", byteEntries.bytes(), msg::UnsupportedColormapFormat},
        {"mapped 16-bit pixels", mapped16.bytes(), msg::InvalidFile},
        {"true colour 8-bit pixels", trueColour8.bytes(), msg::InvalidFile},
        {"grey 16-bit pixels", greyAlpha.bytes(), msg::InvalidFile},
        {"ID of 255 bytes, then the file ends", longId.bytes(), msg::UnexpectedEndOfFile},
    };
    for (const auto& c : viaPipeline) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.doc.formatCode, FormatCode("TGA "));
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
    }

    // Headers the detector already turns away still meet the reader's own checks.
    TgaFile zeroWide = pictureFile(Layout::Rgb24, 0, false);
    zeroWide.width = 0;
    TgaFile zeroHigh = pictureFile(Layout::Rgb24, 0, false);
    zeroHigh.height = 0;
    TgaFile startPastLength = mapped(200, 100, 24);
    TgaFile mapType2 = pictureFile(Layout::Rgb24, 0, false);
    mapType2.mapType = 2;
    const struct {
        const char* name;
        Bytes file;
        uint32_t message;
    } direct[] = {
        {"zero width", zeroWide.bytes(), msg::DataIntegrityError},
        {"zero height", zeroHigh.bytes(), msg::DataIntegrityError},
        {"map of 100 from 200", startPastLength.bytes(), msg::ColormapTooLarge},
        {"map type 2", mapType2.bytes(), msg::InvalidFile},
    };
    for (const auto& c : direct) {
        SCOPED_TRACE(c.name);
        ImageDocument doc;
        EXPECT_EQ(readDirect(c.file, doc), c.message);
        EXPECT_TRUE(doc.image().isEmpty());
    }
}

TEST_F(TgaTest, TruncatedFileKeepsTheRowsItHas) {
    for (const bool rle : {false, true}) {
        SCOPED_TRACE(rle ? "rle" : "raw");
        // 4 x 6 grey, top down, each row its own level; the file stops inside row 3.
        TgaFile f;
        f.width = 4, f.height = 6, f.imageType = rle ? 11 : 3, f.depth = 8, f.descriptor = 0x20;
        for (uint8_t y = 0; y < 6; ++y) {
            if (rle) f.pixels.push_back(0x83);
            for (int x = 0; x < (rle ? 1 : 4); ++x) f.pixels.push_back(uint8_t(200 + y));
        }
        Bytes b = f.bytes();
        b.resize(18 + (rle ? 2 * 3 + 1 : 4 * 3 + 2));
        const Loaded l = load(b);
        EXPECT_EQ(l.message, uint32_t(msg::UnexpectedEndOfFile));
        ASSERT_EQ(l.doc.image().height(), 6u);
        for (uint32_t y = 0; y < 3; ++y) EXPECT_EQ(l.picture().at(3, y)[0], 200 + y);
    }
}

TEST_F(TgaTest, SizesTheFileCannotFillAreRefusedBeforeAllocating) {
    const auto headerOnly = [](uint16_t w, uint16_t h, uint8_t type, uint8_t depth, size_t body) {
        TgaFile f;
        f.width = w, f.height = h, f.imageType = type, f.depth = depth;
        f.pixels.assign(body, 0x7F);
        return f.bytes();
    };
    const struct {
        const char* name;
        Bytes file;
        uint32_t message;
    } cases[] = {
        {"65535 x 65535 32-bit", headerOnly(65535, 65535, 2, 32, 0), msg::ImageTooLarge},
        {"20000 x 20000 grey, 100 bytes", headerOnly(20000, 20000, 3, 8, 100), msg::UnexpectedEndOfFile},
        {"20000 x 20000 grey RLE, 4000 bytes", headerOnly(20000, 20000, 11, 8, 4000), msg::UnexpectedEndOfFile},
        {"10000 x 10000 24-bit, 1 MB", headerOnly(10000, 10000, 2, 24, 1 << 20), msg::UnexpectedEndOfFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        EXPECT_TRUE(l.doc.image().isEmpty());
    }
    // A large file cut short but holding much of its picture shows what it has.
    const Loaded part = load(headerOnly(4200, 4200, 3, 8, 4200 * 3000));
    EXPECT_EQ(part.message, uint32_t(msg::UnexpectedEndOfFile));
    ASSERT_EQ(part.doc.image().width(), 4200u);
    EXPECT_EQ(part.doc.image().row(2999)[4199], 0x7F);
}

// ---------------------------------------------------------------- footer and extension area

TEST_F(TgaTest, ExtensionAreaBecomesInformationItems) {
    TgaFile f = pictureFile(Layout::Rgb24, 0, false);
    const uint32_t extensionAt = uint32_t(f.bytes().size());
    Bytes ext(495, 0);
    ext[0] = 0xEF, ext[1] = 0x01;  // 495
    std::memcpy(&ext[2], "Ann Example", 11);
    std::memcpy(&ext[43], "first line", 10);
    std::memcpy(&ext[43 + 81 * 2], "third line  ", 12);
    const uint16_t stamp[6] = {3, 5, 2024, 6, 7, 8};
    for (int i = 0; i < 6; ++i) ext[367 + 2 * i] = uint8_t(stamp[i]), ext[368 + 2 * i] = uint8_t(stamp[i] >> 8);
    std::memcpy(&ext[426], "Painter", 7);
    const auto withFooter = [&](uint32_t offset) {
        TgaFile g = f;
        g.tail = ext;
        const uint8_t footer[26] = {uint8_t(offset), uint8_t(offset >> 8), uint8_t(offset >> 16), uint8_t(offset >> 24),
                                    0, 0, 0, 0, 'T', 'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O', 'N', '-', 'X', 'F', 'I',
                                    'L', 'E', '.', 0};
        g.tail.insert(g.tail.end(), footer, footer + 26);
        return g.bytes();
    };
    const auto items = [](const Bytes& b, uint32_t& message) {
        ImageDocument doc;
        doc.infoItems = std::make_shared<InfoItemList>();
        MemoryInStream s(b.data(), b.size());
        ReadProgress quiet;
        message = loadDocument(builtinFormats(), s, doc, quiet);
        std::vector<std::string> out;
        for (const auto& item : *doc.infoItems) out.push_back(item->label() + "=" + item->value());
        return out;
    };
    uint32_t message = 1;
    EXPECT_EQ(items(withFooter(extensionAt), message),
              (std::vector<std::string>{"Author=Ann Example", "Comment=first line\nthird line",
                                        "Date=2024-03-05 06:07:08", "Software=Painter"}));
    EXPECT_EQ(message, 0u);
    for (const uint32_t bad : {0xFFFFFFF0u, extensionAt + 100, 0u, 5u}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(items(withFooter(bad), message).empty());
        EXPECT_EQ(message, 0u);
    }
}

// ---------------------------------------------------------------- writer

TEST_F(TgaTest, WriterLayoutFollowsPictureAndOptions) {
    const Image colour = indexed(5, 3, colours(19, 7), 1);
    const Image grey = indexed(5, 3, greys({0, 50, 255}), 2);
    const Image rgb = trueColour(5, 3, 3);
    const struct {
        const char* name;
        ImageDocument doc;
        TgaSaveOptions options;
        uint8_t mapType, imageType;
        uint16_t mapLength;
        uint8_t entryBits, depth, descriptor;
    } cases[] = {
        {"grey", documentOf(grey), {}, 0, 3, 0, 0, 8, 0x20},
        {"grey, full map", documentOf(grey), {.fullColorMap = true}, 1, 1, 256, 24, 8, 0x20},
        {"palette", documentOf(colour), {}, 1, 1, 19, 24, 8, 0x20},
        {"palette, full map, rle", documentOf(colour), {.encode = true, .fullColorMap = true}, 1, 9, 256, 24, 8, 0x20},
        {"true colour, bottom up", documentOf(rgb), {.bottomToTop = true}, 0, 2, 0, 0, 24, 0x00},
        {"true colour, mirrored, 2-way", documentOf(rgb), {.rightToLeft = true, .interlace = 1}, 0, 2, 0, 0, 24, 0x70},
        {"true colour, 4-way rle", documentOf(rgb), {.encode = true, .interlace = 2}, 0, 10, 0, 0, 24, 0xA0},
        {"alpha", documentOf(rgb, maskOf(5, 3, true, 1)), {}, 0, 2, 0, 0, 32, 0x28},
        {"palette with alpha", documentOf(colour, maskOf(5, 3, true, 1)), {}, 0, 2, 0, 0, 32, 0x28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Saved s = save(c.doc, c.options);
        ASSERT_EQ(s.message, 0u);
        ASSERT_GT(s.bytes.size(), 18u + 26u);
        const uint8_t* h = s.bytes.data();
        EXPECT_EQ(h[0], 0);
        EXPECT_EQ(h[1], c.mapType);
        EXPECT_EQ(h[2], c.imageType);
        EXPECT_EQ(h[3] | h[4] << 8, 0);
        EXPECT_EQ(h[5] | h[6] << 8, c.mapLength);
        EXPECT_EQ(h[7], c.entryBits);
        EXPECT_EQ(h[12] | h[13] << 8, 5);
        EXPECT_EQ(h[14] | h[15] << 8, 3);
        EXPECT_EQ(h[16], c.depth);
        EXPECT_EQ(h[17], c.descriptor);
        if (!c.options.encode) {
            EXPECT_EQ(s.bytes.size(), 18u + c.mapLength * 3u + 15u * c.depth / 8 + 26u);
        }
        const Bytes footer(s.bytes.end() - 26, s.bytes.end());
        EXPECT_EQ(std::string(footer.begin() + 8, footer.end()), std::string("TRUEVISION-XFILE.\0", 18));
        EXPECT_EQ(footer[0] | footer[1] | footer[2] | footer[3] | footer[4] | footer[5] | footer[6] | footer[7], 0);
    }
}

TEST_F(TgaTest, EveryOptionRoundTrips) {
    for (const WriterCase& wc : writerCases()) {
        const Rgba want = toRgba(wc.doc.image(), wc.doc.alphaMask);
        for (const TgaSaveOptions& o : everyOption(true)) {
            SCOPED_TRACE(std::string(wc.name) + ", " + describe(o));
            const Saved s = save(wc.doc, o);
            ASSERT_EQ(s.message, 0u);
            const Loaded back = load(s.bytes);
            ASSERT_EQ(back.message, 0u) << loadString(back.message);
            EXPECT_EQ(back.doc.formatCode, FormatCode("TGA "));
            EXPECT_EQ(differences(want, back.picture()), 0u);
        }
    }
}

TEST_F(TgaTest, RunLengthPacketsShrinkFlatRows) {
    Image flat(1000, 4, 24, 0);
    std::memset(flat.mutablePixels(), 0x33, flat.byteSize());
    const Saved raw = save(documentOf(flat), TgaSaveOptions{});
    const Saved rle = save(documentOf(flat), TgaSaveOptions{.encode = true});
    // 8 runs of 128 a row: 1000 = 7 x 128 + 104.
    EXPECT_EQ(rle.bytes.size(), 18u + 4u * 8u * 4u + 26u);
    EXPECT_LT(rle.bytes.size(), raw.bytes.size());
}

TEST_F(TgaTest, OptionsComeFromTheSettings) {
    for (const char* o : {"SaveOptions\\TGA\\Encode=1", "SaveOptions\\TGA\\FullColorMap=1",
                          "SaveOptions\\TGA\\BottomToTop=1", "SaveOptions\\TGA\\RightToLeft=1",
                          "SaveOptions\\TGA\\InterlaceType=2"})
        ASSERT_TRUE(settings::addOverride(o)) << o;
    const Saved s = save(documentOf(indexed(5, 3, greys({0, 50, 255}), 2)), std::nullopt);
    ASSERT_EQ(s.message, 0u);
    EXPECT_EQ(s.bytes[2], 9);          // mapped, run-length
    EXPECT_EQ(s.bytes[5] | s.bytes[6] << 8, 256);
    EXPECT_EQ(s.bytes[17], 0x80 | 0x10);  // four-way, right to left, bottom up
}

TEST_F(TgaTest, DefaultOptionsWriteTopDownRawGrey) {
    const Saved s = save(documentOf(indexed(5, 3, greys({0, 50, 255}), 2)), std::nullopt);
    ASSERT_EQ(s.message, 0u);
    EXPECT_EQ(s.bytes[1], 0);
    EXPECT_EQ(s.bytes[2], 3);
    EXPECT_EQ(s.bytes[17], 0x20);
}

TEST_F(TgaTest, SidesPastSixteenBitsAreRefused) {
    for (const auto& [w, h] : {std::pair{70000u, 1u}, std::pair{1u, 70000u}}) {
        SCOPED_TRACE(w);
        const Saved s = save(documentOf(Image(w, h, 24, 0)), TgaSaveOptions{});
        EXPECT_EQ(s.message, uint32_t(msg::ImageTooLarge));
    }
    const Saved edge = save(documentOf(Image(65535, 1, 24, 0)), TgaSaveOptions{});
    EXPECT_EQ(edge.message, 0u);
}

// ---------------------------------------------------------------- independent readers

// tgatoppm and Pillow read every encoding, map and origin combination
// WriteTGA writes as the picture it was given.
TEST_F(TgaTest, TgatoppmAndPillowReadWhatWriteTGAWrites) {
    const bool haveNetpbm = installed("tgatoppm") && installed("pamtopam");
    bool havePillow = false;
    output("/usr/bin/python3 -c 'import PIL' 2>/dev/null", havePillow);
    if (!haveNetpbm && !havePillow) GTEST_SKIP() << "neither tgatoppm (netpbm) nor Pillow is installed";
    ScratchDir dir("tga");
    const std::string at = dir.path() + "/";
    struct Written {
        std::string name, label;
        Rgba want;
        bool rightToLeft;
    };
    std::vector<Written> files;
    for (const WriterCase& wc : writerCases()) {
        const Rgba want = toRgba(wc.doc.image(), wc.doc.alphaMask);
        for (const TgaSaveOptions& o : everyOption(false)) {
            const std::string name = "f" + std::to_string(files.size());
            const Saved s = save(wc.doc, o);
            ASSERT_EQ(s.message, 0u);
            dir.save(name + ".tga", s.bytes);
            files.push_back({name, std::string(wc.name) + ", " + describe(o), want, o.rightToLeft});
        }
    }
    if (havePillow) {
        std::ofstream script(at + "pil.py");
        script << "import sys\nfrom PIL import Image\n"
                  "for name in sys.argv[1:]:\n"
                  "    im = Image.open(name + '.tga').convert('RGBA')\n"
                  "    with open(name + '.pil.pam', 'wb') as f:\n"
                  "        f.write(b'P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH 4\\nMAXVAL 255\\nTUPLTYPE RGB_ALPHA\\nENDHDR\\n'"
                  " % im.size)\n"
                  "        f.write(im.tobytes())\n";
        script.close();
        std::string command = "cd " + at + " && /usr/bin/python3 pil.py";
        for (const Written& f : files) command += " " + f.name;
        ASSERT_TRUE(run(command));
    }
    for (const Written& f : files) {
        SCOPED_TRACE(f.label);
        if (havePillow) {
            EXPECT_EQ(differences(f.want, readPam(at + f.name + ".pil.pam")), 0u) << "Pillow";
        }
        if (haveNetpbm) {
            ASSERT_TRUE(run("(tgatoppm " + at + f.name + ".tga | pamtopam > " + at + f.name + ".ppm.pam)"));
            // tgatoppm ignores the right-to-left bit: it shows such files mirrored.
            const Rgba want = f.rightToLeft ? mirrored(opaque(f.want)) : opaque(f.want);
            EXPECT_EQ(differences(want, readPam(at + f.name + ".ppm.pam")), 0u) << "tgatoppm";
        }
    }
}

// ---------------------------------------------------------------- command line

TEST_F(TgaTest, CommandLineConvertsToTga) {
    ScratchDir dir("tga-cli");
    const std::string t = TABRIX_BINARY;
    const std::string source = kData + "/corpus/tga/im-cmap.tga";
    const std::string out = dir.path() + "/out.tga";
    const CliRun r = runCommand(t + " --convert tga " + source + " -o " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    const Loaded back = loadFile(out);
    ASSERT_EQ(back.message, 0u) << loadString(back.message);
    EXPECT_EQ(back.doc.formatCode, FormatCode("TGA "));
    EXPECT_EQ(differences(loadFile(source).picture(), back.picture()), 0u);
}
