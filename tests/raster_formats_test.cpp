// The Sun raster, SGI, XWD and FITS readers and writers: the reference
// corpus, crafted files for the layouts and the faults, round trips, and
// netpbm and Pillow as independent readers of what the writers write.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/settings.h"
#include "core/strings.h"
#include "formats/fits/fits.h"
#include "formats/ras/ras.h"
#include "formats/registry.h"
#include "formats/sgi/sgi.h"
#include "formats/xwd/xwd.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

// ---------------------------------------------------------------- building files

void be16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void be32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }
void le16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void le32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct RasHeader {
    uint32_t width = 1, height = 1, depth = 24, length = 0, type = 1, mapType = 0, mapLength = 0;
};
Bytes ras(const RasHeader& h, const Bytes& map, const Bytes& data) {
    Bytes b;
    for (uint32_t v : {0x59A66A95u, h.width, h.height, h.depth, h.length, h.type, h.mapType, h.mapLength}) be32(b, v);
    return cat(cat(b, map), data);
}

struct SgiHeader {
    uint8_t storage = 0, bpc = 1;
    uint16_t dimension = 3, x = 1, y = 1, z = 3;
    uint32_t colormap = 0;
};
Bytes sgi(const SgiHeader& h) {
    Bytes b(512, 0);
    store16BE(&b[0], 474);
    b[2] = h.storage;
    b[3] = h.bpc;
    store16BE(&b[4], h.dimension);
    store16BE(&b[6], h.x);
    store16BE(&b[8], h.y);
    store16BE(&b[10], h.z);
    store32BE(&b[104], h.colormap);
    return b;
}

// X11 header fields in file order.
struct XwdHeader {
    uint32_t headerSize = 100, version = 7, format = 2, depth = 8, width = 1, height = 1, xoffset = 0;
    uint32_t byteOrder = 1, unit = 8, bitOrder = 1, pad = 8, bitsPerPixel = 8, bytesPerLine = 1;
    uint32_t visual = 3, red = 0, green = 0, blue = 0, bitsPerRgb = 8, entries = 0, colours = 0;
    uint32_t window[5] = {1, 1, 0, 0, 0};
};
struct XColour {
    uint32_t pixel;
    uint8_t r, g, b;
};
Bytes xwd(const XwdHeader& h, const std::vector<XColour>& map, const Bytes& data, bool littleHeader = false) {
    Bytes b;
    auto put = [&](uint32_t v) { littleHeader ? le32(b, v) : be32(b, v); };
    for (uint32_t v : {h.headerSize, h.version, h.format, h.depth, h.width, h.height, h.xoffset, h.byteOrder, h.unit,
                       h.bitOrder, h.pad, h.bitsPerPixel, h.bytesPerLine, h.visual, h.red, h.green, h.blue,
                       h.bitsPerRgb, h.entries, h.colours})
        put(v);
    for (uint32_t v : h.window) put(v);
    b.resize(std::max<size_t>(b.size(), h.headerSize), 0);
    for (const XColour& c : map) {
        put(c.pixel);
        for (uint8_t v : {c.r, c.g, c.b}) littleHeader ? le16(b, v * 257u) : be16(b, v * 257u);
        b.insert(b.end(), {7, 0});
    }
    return cat(b, data);
}

// Header cards padded to a block, then the data padded to a block.
Bytes fits(const std::vector<std::string>& cards, const Bytes& data, bool end = true) {
    std::string h;
    for (const std::string& c : cards) h += (c + std::string(80, ' ')).substr(0, 80);
    if (end) h += "END" + std::string(77, ' ');
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    Bytes b(h.begin(), h.end());
    b = cat(b, data);
    b.resize((b.size() + 2879) / 2880 * 2880, 0);
    return b;
}
std::string card(const std::string& key, const std::string& value) {
    std::string k = key;
    k.resize(8, ' ');
    return k + "= " + std::string(20 - std::min<size_t>(20, value.size()), ' ') + value;
}

// ---------------------------------------------------------------- pictures

// Pixels as RGBA, top row first.
Rgba rgba(uint32_t w, uint32_t h, std::initializer_list<uint32_t> rgb) {
    Rgba r{w, h, {}};
    for (uint32_t c : rgb) r.px.insert(r.px.end(), {Palette::red(c), Palette::green(c), Palette::blue(c), 255});
    return r;
}

Rgba flipped(const Rgba& r) {
    Rgba f = r;
    const size_t row = size_t(r.width) * 4;
    for (uint32_t y = 0; y < r.height; ++y) std::memcpy(&f.px[y * row], &r.px[(r.height - 1 - y) * row], row);
    return f;
}

// A reader run on its own, for files the detectors would not hand it.
template <typename Reader, typename Error>
std::optional<Error> readDirect(const Bytes& bytes) {
    MemoryInStream s(bytes.data(), bytes.size());
    ReadProgress quiet;
    ImageDocument doc;
    try {
        Reader(s).read(doc, quiet);
    } catch (Error e) {
        return e;
    }
    return std::nullopt;
}


Rgba pictureOf(const Image& image) { return toRgba(image, Image()); }

class RasterFormatsTest : public SettingsTest {};

const char* const kCodes[] = {"RAS ", "SGI ", "XWD ", "FITS"};

}  // namespace

// ---------------------------------------------------------------- corpus

TEST_F(RasterFormatsTest, CorpusRowsMatchTheirReferences) {
    size_t checked = 0;
    for (const ManifestRow& row : readManifest(kData + "/corpus/manifest.tsv")) {
        if (row.code != "RAS " && row.code != "SGI " && row.code != "XWD " && row.code != "FITS") continue;
        if (row.expect != "ok" || row.ref == "-") continue;
        SCOPED_TRACE(row.path);
        const Loaded l = load(readFile(kData + "/corpus/" + row.path));
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode::fromString(row.code));
        Rgba ref = readPam(kData + "/corpus/" + row.ref);
        ASSERT_GT(ref.width, 0u) << "reference missing: " << row.ref;
        // A 32-bit Sun raster's pad byte is no alpha, whatever the source had.
        if (row.notes.find("--ignore-alpha") != std::string::npos)
            for (size_t i = 3; i < ref.px.size(); i += 4) ref.px[i] = 255;
        // The FITS references show the first stored row at the top, as
        // fitstopnm does; this reader puts it at the bottom.
        EXPECT_TRUE(samePicture(row.code == "FITS" ? flipped(ref) : ref, l.picture()));
        ++checked;
    }
    // Every ok row has its reference here: none may drop out unnoticed.
    EXPECT_EQ(checked, 33u);
}

// ---------------------------------------------------------------- writers

TEST_F(RasterFormatsTest, WritersReadBackIdentically) {
    // Odd widths pad RAS rows and leave SGI and FITS rows unaligned.
    const Image colour = trueColour(37, 13, 1);
    const Image palette = indexed(37, 13, colours(200, 2), 3);
    const Image grey = indexed(37, 13, GreyPalette(), 4);
    const Image two = indexed(5, 3, colours(2, 5), 6);
    const Image flat(64, 4, 24, 0x80);  // long runs, 0x80 being the RAS escape byte
    struct Case {
        const char* name;
        const Image& image;
    } pictures[] = {{"colour", colour}, {"palette", palette}, {"grey", grey}, {"two colours", two}, {"flat", flat}};
    for (const char* code : kCodes) {
        for (const char* encode : {"0", "1"}) {
            settings::addOverride(std::string("SaveOptions\\RAS\\Encode=") + encode);
            settings::addOverride(std::string("SaveOptions\\SGI\\Encode=") + encode);
            for (const Case& c : pictures) {
                SCOPED_TRACE(std::string(code) + " encode " + encode + " " + c.name);
                const Saved s = saveToMemory(c.image, FormatCode::fromString(code));
                ASSERT_EQ(s.message, 0u) << loadString(s.message);
                EXPECT_EQ(s.code, FormatCode::fromString(code));
                const Loaded l = load(s.bytes);
                ASSERT_EQ(l.message, 0u) << loadString(l.message);
                EXPECT_EQ(l.doc.formatCode, FormatCode::fromString(code));
                EXPECT_TRUE(samePicture(pictureOf(c.image), l.picture()));
            }
        }
    }
}

TEST_F(RasterFormatsTest, EncodeOptionsChooseTheStorage) {
    const Image flat(200, 50, 24, 0x80);
    for (const char* encode : {"0", "1"}) {
        SCOPED_TRACE(encode);
        const bool on = encode[0] == '1';
        settings::addOverride(std::string("SaveOptions\\RAS\\Encode=") + encode);
        settings::addOverride(std::string("SaveOptions\\SGI\\Encode=") + encode);
        const Saved r = saveToMemory(flat, "RAS ");
        ASSERT_GE(r.bytes.size(), 32u);
        EXPECT_EQ(load32BE(&r.bytes[20]), on ? 2u : 1u);  // byte-encoded or standard
        EXPECT_EQ(r.bytes.size() < 200 * 50 * 3, on);
        const Saved s = saveToMemory(flat, "SGI ");
        ASSERT_GE(s.bytes.size(), 512u);
        EXPECT_EQ(s.bytes[2], on ? 1 : 0);
        EXPECT_EQ(s.bytes.size() < 200 * 50 * 3, on);
    }
}

TEST_F(RasterFormatsTest, FitsWriterStoresTheBottomRowFirst) {
    // Top row black, bottom row white.
    Image image = Image::indexed(2, 2, GreyPalette());
    std::memset(image.mutableTopRow(0), 0, 2);
    std::memset(image.mutableTopRow(1), 255, 2);
    const Saved s = saveToMemory(image, "FITS");
    ASSERT_EQ(s.message, 0u);
    ASSERT_EQ(s.bytes.size(), 2u * 2880);
    const std::string header(s.bytes.begin(), s.bytes.begin() + 2880);
    EXPECT_NE(header.find(card("NAXIS", "2")), std::string::npos);
    EXPECT_NE(header.find(card("BITPIX", "8")), std::string::npos);
    EXPECT_EQ(s.bytes[2880], 255);
    EXPECT_EQ(s.bytes[2882], 0);
}

// The writers' files through netpbm and Pillow. Netpbm's fitstopnm shows the
// first stored row at the top, the other reading of FITS row order.
TEST_F(RasterFormatsTest, IndependentReadersAgree) {
    if (!installed("rasttopnm") || !installed("pamtopnm")) GTEST_SKIP() << "netpbm not installed";
    const bool pillow = run("/usr/bin/python3 -c 'import PIL'");
    ScratchDir dir("rasetc");
    const Image colour = trueColour(37, 13, 7);
    const Image palette = indexed(37, 13, colours(100, 8), 9);
    const Image grey = indexed(37, 13, GreyPalette(), 10);
    struct Tool {
        const char* code;
        const char* netpbm;
        bool pillow;
    } tools[] = {{"RAS ", "rasttopnm", true}, {"SGI ", "sgitopnm", true}, {"XWD ", "xwdtopnm", false},
                 {"FITS", "fitstopnm", false}};
    for (const Tool& t : tools) {
        for (const Image* image : {&colour, &palette, &grey}) {
            SCOPED_TRACE(std::string(t.code) + " " + std::to_string(image->bitsPerPixel()));
            const Saved s = saveToMemory(*image, FormatCode::fromString(t.code));
            ASSERT_EQ(s.message, 0u);
            dir.save("in", s.bytes);
            const std::string in = dir.path() + "/in", out = dir.path() + "/out.pam";
            ASSERT_TRUE(run("(" + std::string(t.netpbm) + " " + in + " | pamtopam > " + out + ")"));
            const Rgba want = pictureOf(*image);
            const Rgba got = readPam(out);
            EXPECT_TRUE(samePicture(std::string(t.code) == "FITS" ? flipped(want) : want, got)) << t.netpbm;
            if (pillow && t.pillow) {
                ASSERT_TRUE(run("(/usr/bin/python3 -c \"from PIL import Image; import sys; "
                                "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2], 'PPM')\" " +
                                in + " " + dir.path() + "/pil.ppm && pamtopam < " + dir.path() + "/pil.ppm > " + out +
                                ")"));
                EXPECT_TRUE(samePicture(want, readPam(out))) << "Pillow";
            }
        }
    }
}

// ---------------------------------------------------------------- Sun raster

TEST_F(RasterFormatsTest, RasLayouts) {
    const uint32_t K = 0x000000, W = 0xFFFFFF;
    struct Case {
        const char* name;
        Bytes file;
        Rgba want;
    } cases[] = {
        // A set bit is black without a map; rows are padded to 16 bits.
        {"1 bit", ras({3, 2, 1, 4, 1}, {}, {0xA0, 0x00, 0x40, 0x00}), rgba(3, 2, {K, W, K, W, K, W})},
        {"1 bit with map", ras({2, 1, 1, 2, 1, 1, 6}, {10, 20, 30, 40, 50, 60}, {0x40, 0}),
         rgba(2, 1, {0x0A1E32, 0x14283C})},
        // Indices past a short map show its first colour.
        {"8 bit short map", ras({3, 1, 8, 4, 1, 1, 6}, {1, 2, 3, 4, 5, 6}, {1, 0, 7, 0}),
         rgba(3, 1, {0x020406, 0x010305, 0x010305})},
        {"8 bit grey", ras({1, 2, 8, 4, 1}, {}, {0x33, 0, 0x99, 0}), rgba(1, 2, {0x333333, 0x999999})},
        {"24 bit standard", ras({1, 1, 24, 4, 1}, {}, {1, 2, 3, 0}), rgba(1, 1, {0x030201})},
        {"24 bit RGB type", ras({1, 1, 24, 4, 3}, {}, {1, 2, 3, 0}), rgba(1, 1, {0x010203})},
        {"24 bit old type", ras({1, 1, 24, 0, 0}, {}, {1, 2, 3, 0}), rgba(1, 1, {0x030201})},
        // The first byte of a 32-bit pixel is padding, not alpha.
        {"32 bit", ras({2, 1, 32, 8, 1}, {}, {0x00, 1, 2, 3, 0x7F, 4, 5, 6}), rgba(2, 1, {0x030201, 0x060504})},
        {"32 bit RGB type", ras({1, 1, 32, 4, 3}, {}, {0xFF, 1, 2, 3}), rgba(1, 1, {0x010203})},
        // A run crosses from the first row into the second; 0x80 0 is one 0x80.
        {"byte-encoded", ras({3, 2, 8, 0, 2}, {}, {0x80, 4, 0x11, 0x80, 0, 0x22, 0}),
         rgba(3, 2, {0x111111, 0x111111, 0x111111, 0x111111, 0x808080, 0x222222})},
        // A run longer than what is left of the picture ends with it.
        {"run past the end", ras({2, 1, 8, 0, 2}, {}, {0x80, 200, 0x44}), rgba(2, 1, {0x444444, 0x444444})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_FALSE(l.doc.alphaMask.hasPixels());
        EXPECT_TRUE(samePicture(c.want, l.picture()));
    }
}

TEST_F(RasterFormatsTest, RasFaults) {
    struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
    } cases[] = {
        {"map above 768", ras({1, 1, 8, 2, 1, 1, 771}, Bytes(771, 0), {0, 0}), msg::RasUnsupportedColormap},
        {"map not whole colours", ras({1, 1, 8, 2, 1, 1, 10}, Bytes(10, 0), {0, 0}), msg::RasUnsupportedColormap},
        {"raw map", ras({1, 1, 8, 2, 1, 2, 3}, Bytes(3, 0), {0, 0}), msg::RasUnsupportedColormap},
        {"depth 4", ras({1, 1, 4, 2, 1}, {}, {0, 0}), msg::RasUnsupportedBitCount},
        {"TIFF type", ras({1, 1, 8, 2, 4}, {}, {0, 0}), msg::RasUnsupportedType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.file).message, c.message) << loadString(load(c.file).message);
    }
}

TEST_F(RasterFormatsTest, RasTruncatedDataKeepsTheRowsBeforeIt) {
    // Two rows decoded; the third ends inside an escape.
    const Loaded l = load(ras({2, 3, 8, 0, 2}, {}, {0x80, 3, 0x55, 0x80}));
    EXPECT_EQ(l.message, msg::UnexpectedEndOfFile);
    ASSERT_EQ(l.doc.image().height(), 3u);
    EXPECT_EQ(l.doc.image().topRow(0)[0], 0x55);
    EXPECT_EQ(l.doc.image().topRow(1)[1], 0x55);
}

// ---------------------------------------------------------------- SGI

TEST_F(RasterFormatsTest, SgiLayouts) {
    auto planes = [](SgiHeader h, const Bytes& data) { return cat(sgi(h), data); };
    // Run-length rows of one channel of 1 x 2: tables then rows, bottom row first.
    auto rle2 = [](SgiHeader h, const std::vector<Bytes>& rows) {
        Bytes b = sgi(h);
        uint32_t at = 512 + uint32_t(rows.size()) * 8;
        for (const Bytes& r : rows) {
            be32(b, at);
            at += uint32_t(r.size());
        }
        for (const Bytes& r : rows) be32(b, uint32_t(r.size()));
        for (const Bytes& r : rows) b = cat(b, r);
        return b;
    };
    struct Case {
        const char* name;
        Bytes file;
        Rgba want;
    } cases[] = {
        // Planes red, green, blue; the first row stored is the bottom one.
        {"verbatim RGB", planes({0, 1, 3, 1, 2, 3}, {1, 2, 3, 4, 5, 6}), rgba(1, 2, {0x020406, 0x010305})},
        {"two bytes keep the high byte", planes({0, 2, 2, 2, 1, 1}, {0x12, 0xFF, 0xAB, 0x01}),
         rgba(2, 1, {0x121212, 0xABABAB})},
        {"one dimension", planes({0, 1, 1, 2, 9, 9}, {7, 8}), rgba(2, 1, {0x070707, 0x080808})},
        {"run-length", rle2({1, 1, 2, 3, 1, 1}, {{0x02, 0x40, 0x81, 0x41, 0}}), rgba(3, 1, {0x404040, 0x404040, 0x414141})},
        {"run-length two bytes", rle2({1, 2, 2, 2, 1, 1}, {{0, 0x02, 0x90, 0x01, 0, 0}}), rgba(2, 1, {0x909090, 0x909090})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_TRUE(samePicture(c.want, l.picture()));
    }
    // The last of 2 or 4 channels is alpha.
    const Loaded ga = load(cat(sgi({0, 1, 3, 1, 1, 2}), {0x30, 0x00}));
    ASSERT_EQ(ga.message, 0u);
    EXPECT_TRUE(samePicture(Rgba{1, 1, {0x30, 0x30, 0x30, 0}}, ga.picture()));
    const Loaded rgba4 = load(cat(sgi({0, 1, 3, 1, 1, 4}), {1, 2, 3, 0x80}));
    ASSERT_EQ(rgba4.message, 0u);
    EXPECT_TRUE(samePicture(Rgba{1, 1, {1, 2, 3, 0x80}}, rgba4.picture()));
}

TEST_F(RasterFormatsTest, SgiFaults) {
    // 65,535 channels of 65,535 run-length rows would be 34 GB of tables.
    const Bytes manyChannels = sgi({1, 1, 3, 65535, 65535, 65535});
    // Four channels are accepted, but the file cannot hold their tables.
    const Bytes shortTables = cat(sgi({1, 1, 3, 65535, 65535, 4}), Bytes(64, 0));
    struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
    } cases[] = {
        {"65535 channels", manyChannels, msg::SgiUnsupportedColorType},
        {"tables past the end", shortTables, msg::DataIntegrityError},
        {"colour map only", cat(sgi({0, 1, 3, 1, 1, 3, 3}), Bytes(3, 0)), msg::SgiColormapOnly},
        {"dithered", cat(sgi({0, 1, 3, 1, 1, 3, 1}), Bytes(3, 0)), msg::SgiUnsupportedColorType},
        {"storage 2", cat(sgi({2, 1, 3, 1, 1, 3}), Bytes(3, 0)), msg::SgiUnsupportedStorage},
        {"three bytes a sample", cat(sgi({0, 3, 3, 1, 1, 3}), Bytes(9, 0)), msg::SgiUnsupportedChannelBytes},
        {"dimension 4", cat(sgi({0, 1, 4, 1, 1, 3}), Bytes(3, 0)), msg::InvalidFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

TEST_F(RasterFormatsTest, SgiDamagedRowsKeepTheRest) {
    // Three rows of 2 pixels, bottom first: good, a run overrunning its row,
    // and one whose offset lies past the end of the file.
    Bytes file = sgi({1, 1, 2, 2, 3, 1});
    const Bytes good = {0x02, 0x11, 0}, overrun = {0x7F, 0x22, 0};
    for (uint32_t v : {536u, 539u, 9000u}) be32(file, v);
    for (uint32_t v : {3u, 3u, 3u}) be32(file, v);
    file = cat(cat(file, good), overrun);
    const Loaded l = load(file);
    EXPECT_EQ(l.message, msg::DataIntegrityError);
    ASSERT_EQ(l.doc.image().height(), 3u);
    EXPECT_TRUE(samePicture(rgba(2, 3, {0, 0, 0x222222, 0x222222, 0x111111, 0x111111}), l.picture()));
}

// ---------------------------------------------------------------- XWD

TEST_F(RasterFormatsTest, XwdLayouts) {
    const std::vector<XColour> bw = {{0, 0, 0, 0}, {1, 255, 255, 255}};
    const uint32_t K = 0x000000, W = 0xFFFFFF;
    XwdHeader bits16;  // 1 bit in 16-bit units, least significant byte and bit first
    bits16.depth = 1, bits16.width = 10, bits16.unit = 16, bits16.byteOrder = 0, bits16.bitOrder = 0;
    bits16.bitsPerPixel = 1, bits16.bytesPerLine = 2, bits16.visual = 0, bits16.colours = 2;
    XwdHeader bits32 = bits16;  // MSB bytes, LSB bits in 32-bit units
    bits32.unit = 32, bits32.byteOrder = 1, bits32.bytesPerLine = 4;
    XwdHeader nibbles;  // 4 bits a pixel, PseudoColor, leftmost in the high nibble
    nibbles.depth = 4, nibbles.width = 3, nibbles.bitsPerPixel = 4, nibbles.bytesPerLine = 2, nibbles.colours = 2;
    XwdHeader rgb565;  // TrueColor 5-6-5 in 16 bits, least significant byte first
    rgb565.depth = 16, rgb565.width = 2, rgb565.bitsPerPixel = 16, rgb565.bytesPerLine = 4, rgb565.visual = 4;
    rgb565.byteOrder = 0, rgb565.red = 0xF800, rgb565.green = 0x07E0, rgb565.blue = 0x001F;
    XwdHeader rgb24 = rgb565;  // 24 bits a pixel, least significant byte first, a bit offset
    rgb24.depth = 24, rgb24.width = 1, rgb24.xoffset = 1, rgb24.bitsPerPixel = 24, rgb24.bytesPerLine = 6;
    rgb24.red = 0xFF0000, rgb24.green = 0xFF00, rgb24.blue = 0xFF;
    XwdHeader direct = rgb24;  // DirectColor through its map: component 1 of each is the map's entry 1
    direct.visual = 5, direct.depth = 2, direct.bitsPerPixel = 8, direct.bytesPerLine = 1, direct.xoffset = 0;
    direct.depth = 3, direct.red = 4, direct.green = 2, direct.blue = 1, direct.colours = 2;
    XwdHeader planes;  // XYPixmap, two planes, the most significant first
    planes.format = 1, planes.depth = 2, planes.width = 4, planes.bytesPerLine = 1, planes.colours = 4;
    XwdHeader ramp = nibbles;  // StaticGray without a map: a grey ramp
    ramp.visual = 0, ramp.colours = 0, ramp.depth = 2, ramp.bitsPerPixel = 8, ramp.width = 4, ramp.bytesPerLine = 4;
    XwdHeader named;  // entries name their pixel values out of order
    named.colours = 2, named.depth = 8;
    const std::vector<XColour> four = {{0, 10, 10, 10}, {1, 20, 20, 20}, {2, 30, 30, 30}, {3, 40, 40, 40}};
    struct Case {
        const char* name;
        Bytes file;
        Rgba want;
    } cases[] = {
        {"1 bit, 16-bit LSB units", xwd(bits16, bw, {0x05, 0x02}), rgba(10, 1, {W, K, W, K, K, K, K, K, K, W})},
        {"1 bit, 32-bit units MSB bytes", xwd(bits32, bw, {0, 0, 0x02, 0x05}),
         rgba(10, 1, {W, K, W, K, K, K, K, K, K, W})},
        {"1 bit, little-endian header", xwd(bits16, bw, {0x05, 0x02}, true), rgba(10, 1, {W, K, W, K, K, K, K, K, K, W})},
        {"4 bits", xwd(nibbles, {{0, 0, 0, 0}, {1, 9, 9, 9}}, {0x10, 0x10}), rgba(3, 1, {0x090909, 0, 0x090909})},
        {"16-bit 565", xwd(rgb565, {}, {0x1F, 0xF8, 0xE0, 0x07}), rgba(2, 1, {0xFF00FF, 0x00FF00})},
        {"24 bits with x offset", xwd(rgb24, {}, {9, 9, 9, 3, 2, 1}), rgba(1, 1, {0x010203})},
        {"DirectColor map", xwd(direct, {{0, 0, 0, 0}, {1, 100, 150, 200}}, {0x07}), rgba(1, 1, {0x6496C8})},
        {"XYPixmap", xwd(planes, four, {0x30, 0x50}), rgba(4, 1, {0x0A0A0A, 0x141414, 0x1E1E1E, 0x282828})},
        {"StaticGray ramp", xwd(ramp, {}, {0, 1, 2, 3}), rgba(4, 1, {0, 0x555555, 0xAAAAAA, 0xFFFFFF})},
        {"pixel values of entries", xwd(named, {{1, 50, 50, 50}, {0, 60, 60, 60}}, {1}), rgba(1, 1, {0x323232})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("XWD "));
        EXPECT_TRUE(samePicture(c.want, l.picture()));
    }
}

TEST_F(RasterFormatsTest, XwdVersion10Bitmap) {
    // 40-byte header, 16-bit units with the leftmost pixel in the lowest bit.
    Bytes file;
    for (uint32_t v : {40u, 6u, 0u, 1u, 0u, 3u, 2u}) le32(file, v);
    for (uint32_t v : {3u, 2u, 0u, 0u, 0u, 0u}) le16(file, v);
    file = cat(file, {0x05, 0x00, 0x02, 0x00});
    const Loaded l = load(file);
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_TRUE(samePicture(rgba(3, 2, {0xFFFFFF, 0, 0xFFFFFF, 0, 0xFFFFFF, 0}), l.picture()));
}

TEST_F(RasterFormatsTest, XwdFaults) {
    XwdHeader base;
    base.colours = 1;
    const std::vector<XColour> one = {{0, 1, 2, 3}};
    auto with = [&](auto change) {
        XwdHeader h = base;
        change(h);
        return h;
    };
    XwdHeader tc = base;  // 32-bit TrueColor
    tc.visual = 4, tc.depth = 24, tc.bitsPerPixel = 32, tc.bytesPerLine = 4, tc.colours = 0;
    tc.red = 0xFF0000, tc.green = 0xFF00, tc.blue = 0xFF;
    struct Case {
        const char* name;
        XwdHeader header;
        std::vector<XColour> map;
        XWDERROR error;
    } cases[] = {
        {"header size", with([](XwdHeader& h) { h.headerSize = 99; }), one, XWDERROR::UnsupportedFormat},
        {"more colours than the depth", with([](XwdHeader& h) { h.depth = 1, h.colours = 3; }),
         {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}}, XWDERROR::ColormapTooLarge},
        {"row shorter than its pixels", with([](XwdHeader& h) { h.width = 5, h.bytesPerLine = 4; }), one,
         XWDERROR::ImageData},
        {"zero mask", [&] { XwdHeader h = tc; h.green = 0; return h; }(), {}, XWDERROR::InvalidBitmask},
        {"overlapping masks", [&] { XwdHeader h = tc; h.green = 0x1FF00; return h; }(), {}, XWDERROR::InvalidBitmask},
        {"split mask", [&] { XwdHeader h = tc; h.blue = 0x81; return h; }(), {}, XWDERROR::InvalidBitmask},
        {"mask beyond the depth", [&] { XwdHeader h = tc; h.red = 0xFF000000; return h; }(), {},
         XWDERROR::InvalidBitmask},
        {"byte order 2", with([](XwdHeader& h) { h.byteOrder = 2; }), one, XWDERROR::UnknownByteOrder},
        {"bit order 2", with([](XwdHeader& h) { h.bitOrder = 2; }), one, XWDERROR::UnknownBitOrder},
        {"unit 64", with([](XwdHeader& h) { h.unit = 64; }), one, XWDERROR::UnsupportedChunkSize},
        {"12 bits a pixel", with([](XwdHeader& h) { h.bitsPerPixel = 12; }), one, XWDERROR::UnsupportedBitCount},
        {"pixels smaller than the depth", with([](XwdHeader& h) { h.bitsPerPixel = 4; }), one,
         XWDERROR::UnsupportedBitCount},
        {"format 3", with([](XwdHeader& h) { h.format = 3; }), one, XWDERROR::UnsupportedFormat},
        {"visual class 6", with([](XwdHeader& h) { h.visual = 6; }), one, XWDERROR::UnsupportedFormat},
        {"PseudoColor without a map", with([](XwdHeader& h) { h.colours = 0; }), {}, XWDERROR::MissingColormap},
        {"zero width", with([](XwdHeader& h) { h.width = 0; }), one, XWDERROR::ImageData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = readDirect<ReadXWD, XWDERROR>(xwd(c.header, c.map, Bytes(8, 0)));
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(*e, c.error);
    }
    // A colour count the file cannot hold is refused before it is read.
    XwdHeader many = tc;
    many.colours = 256;
    EXPECT_EQ((readDirect<ReadXWD, XWDERROR>(xwd(many, {}, Bytes(8, 0)))), XWDERROR::ImageData);
    // Through the pipeline a fault gives its message.
    const XwdHeader noMap = with([](XwdHeader& h) { h.colours = 0; });
    EXPECT_EQ(load(xwd(noMap, {}, {0})).message, msg::XwdMissingColormap);
}

// ---------------------------------------------------------------- FITS

TEST_F(RasterFormatsTest, FitsScaling) {
    const std::vector<std::string> grey2x1 = {card("SIMPLE", "T"), card("NAXIS", "2"), card("NAXIS1", "2"),
                                              card("NAXIS2", "1")};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> c = grey2x1;
        c.insert(c.begin() + 1, extra.begin(), extra.end());
        return c;
    };
    auto f32 = [](std::initializer_list<float> values) {
        Bytes b;
        for (float v : values) be32(b, std::bit_cast<uint32_t>(v));
        return b;
    };
    auto f64 = [](std::initializer_list<double> values) {
        Bytes b;
        for (double v : values) {
            const uint64_t u = std::bit_cast<uint64_t>(v);
            be32(b, uint32_t(u >> 32));
            be32(b, uint32_t(u));
        }
        return b;
    };
    struct Case {
        const char* name;
        Bytes file;
        Rgba want;
    } cases[] = {
        {"8 bits as they are", fits(with({card("BITPIX", "8"), card("DATAMIN", "0"), card("DATAMAX", "255")}), {7, 200}),
         rgba(2, 1, {0x070707, 0xC8C8C8})},
        // 16-bit data keep their high byte once BZERO makes them unsigned.
        {"16 bits with BZERO", fits(with({card("BITPIX", "16"), card("BZERO", "32768"), card("DATAMIN", "0"),
                                          card("DATAMAX", "65535")}),
                                    {0x00, 0xFF, 0xFF, 0xFF}),
         rgba(2, 1, {0x808080, 0x7F7F7F})},
        // Without a range the data's own is stretched.
        {"range from the data", fits(with({card("BITPIX", "16")}), {0x00, 0x0A, 0x00, 0x14}),
         rgba(2, 1, {0x000000, 0xFFFFFF})},
        {"values clamp to the range", fits(with({card("BITPIX", "8"), card("DATAMIN", "100"), card("DATAMAX", "355")}),
                                           {50, 255}),
         rgba(2, 1, {0x000000, 0x9B9B9B})},
        {"negative BSCALE", fits(with({card("BITPIX", "8"), card("BSCALE", "-1.0D0"), card("BZERO", "255")}), {0, 255}),
         rgba(2, 1, {0xFFFFFF, 0x000000})},
        {"32-bit reals", fits(with({card("BITPIX", "-32")}), f32({0.0f, 0.5f})), rgba(2, 1, {0x000000, 0xFFFFFF})},
        {"64-bit reals", fits(with({card("BITPIX", "-64"), card("DATAMIN", "0"), card("DATAMAX", "1")}),
                              f64({0.25, 2.0})),
         rgba(2, 1, {0x404040, 0xFFFFFF})},
        {"32-bit integers", fits(with({card("BITPIX", "32"), card("DATAMIN", "0"), card("DATAMAX", "1000000")}),
                                 {0, 0, 0, 0, 0, 0x0F, 0x42, 0x40}),
         rgba(2, 1, {0x000000, 0xFFFFFF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_TRUE(samePicture(c.want, l.picture()));
    }
}

TEST_F(RasterFormatsTest, FitsPlanesAndRowOrder) {
    // Two rows of one pixel in three planes; the first stored row is the bottom one.
    const Bytes file = fits({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "3"), card("NAXIS1", "1"),
                             card("NAXIS2", "2"), card("NAXIS3", "3"), card("DATAMIN", "0"), card("DATAMAX", "255")},
                            {1, 2, 3, 4, 5, 6});
    const Loaded l = load(file);
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_TRUE(samePicture(rgba(1, 2, {0x020406, 0x010305}), l.picture()));
    const Loaded one = load(fits({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "3"), card("NAXIS1", "1"),
                                  card("NAXIS2", "1"), card("NAXIS3", "1"), card("DATAMIN", "0"),
                                  card("DATAMAX", "255")},
                                 {9}));
    ASSERT_EQ(one.message, 0u);
    EXPECT_TRUE(samePicture(rgba(1, 1, {0x090909}), one.picture()));
}

TEST_F(RasterFormatsTest, FitsFaults) {
    auto header = [](const char* bitpix, const char* naxis, const char* n1, const char* n2, const char* n3) {
        std::vector<std::string> c = {card("SIMPLE", "T"), card("BITPIX", bitpix), card("NAXIS", naxis),
                                      card("NAXIS1", n1), card("NAXIS2", n2)};
        if (n3) c.push_back(card("NAXIS3", n3));
        return c;
    };
    struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
    } cases[] = {
        {"NAXIS 1", fits({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "1"), card("NAXIS1", "4")}, {1}),
         msg::FitsUnsupportedNaxis},
        {"NAXIS 4", fits(header("8", "4", "1", "1", "1"), {1}), msg::FitsUnsupportedNaxis},
        {"NAXIS3 4", fits(header("8", "3", "1", "1", "4"), {1, 2, 3, 4}), msg::FitsUnsupportedNaxis},
        {"NAXIS3 2", fits(header("8", "3", "1", "1", "2"), {1, 2}), msg::FitsUnsupportedNaxis},
        {"empty axis", fits(header("8", "2", "0", "5", nullptr), {}), msg::FitsUnsupportedNaxis},
        {"BITPIX 24", fits(header("24", "2", "1", "1", nullptr), {1, 2, 3}), msg::FitsUnsupportedBitpix},
        // The product of the axes is far beyond a picture.
        {"axes beyond a picture", fits(header("-64", "3", "4000000000", "4000000000", "3"), {}), msg::ImageTooLarge},
        // A header-only file claiming a big picture allocates nothing for it.
        {"data missing", fits(header("16", "2", "30000", "30000", nullptr), {}), msg::UnexpectedEndOfFile},
        {"no END", fits(header("8", "2", "1", "1", nullptr), {1}, false), msg::UnrecognizedFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
    }
}

TEST_F(RasterFormatsTest, FitsShortDataKeepsTheRowsBeforeIt) {
    // Four rows declared, the data block cut after two and a half.
    Bytes file = fits({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS1", "2"),
                       card("NAXIS2", "4"), card("DATAMIN", "0"), card("DATAMAX", "255")},
                      {});
    file.resize(2880);
    file = cat(file, {10, 11, 20, 21, 30});
    const Loaded l = load(file);
    EXPECT_EQ(l.message, msg::UnexpectedEndOfFile);
    ASSERT_EQ(l.doc.image().height(), 4u);
    // The bottom two rows arrived.
    EXPECT_EQ(l.doc.image().row(0)[0], 10);
    EXPECT_EQ(l.doc.image().row(1)[1], 21);
}

// ---------------------------------------------------------------- large claims

TEST_F(RasterFormatsTest, HeaderOnlyFilesClaimingHugePicturesAllocateNothing) {
    SgiHeader sgiBig{0, 1, 3, 20000, 20000, 3};
    XwdHeader xwdBig;
    xwdBig.width = 40000, xwdBig.height = 40000, xwdBig.bytesPerLine = 40000, xwdBig.colours = 1;
    XwdHeader xwdPadded;  // one pixel in a row of 4 GB
    xwdPadded.bytesPerLine = 0xFFFFFFF0, xwdPadded.colours = 1;
    struct Case {
        const char* name;
        Bytes file;
    } cases[] = {
        {"RAS standard", ras({25000, 25000, 24, 0, 1}, {}, {0, 0})},
        {"RAS byte-encoded", ras({25000, 25000, 24, 0, 2}, {}, {0x80, 0xFF, 0})},
        {"SGI verbatim", cat(sgi(sgiBig), Bytes(16, 0))},
        {"XWD", xwd(xwdBig, {{0, 0, 0, 0}}, Bytes(16, 0))},
        {"XWD padded rows", xwd(xwdPadded, {{0, 0, 0, 0}}, Bytes(16, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, msg::UnexpectedEndOfFile) << loadString(l.message);
        EXPECT_FALSE(l.doc.image().hasPixels());
    }
}
