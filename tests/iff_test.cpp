// The IFF (ILBM) reader and writer: the netpbm corpus files, hand-made
// files for each picture layout and each fault, round trips through the
// writer, and netpbm's ilbmtoppm and ppmtoilbm as the independent side.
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
#include "formats/iff/iff.h"
#include "formats/registry.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

// ---------------------------------------------------------------- building files

void be16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void be32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Type, big-endian length, data, a pad byte after odd data.
Bytes chunk(const char* type, const Bytes& data, std::optional<uint32_t> length = {}) {
    Bytes b(type, type + 4);
    be32(b, length.value_or(uint32_t(data.size())));
    b = cat(b, data);
    if (data.size() & 1) b.push_back(0);
    return b;
}

// A group: "FORM", "LIST" or "CAT ", its length, its type, its chunks.
Bytes group(const char* kind, const char* type, std::initializer_list<Bytes> chunks) {
    Bytes inner(type, type + 4);
    for (const Bytes& c : chunks) inner = cat(inner, c);
    return chunk(kind, inner);
}
Bytes ilbm(std::initializer_list<Bytes> chunks) { return group("FORM", "ILBM", chunks); }

struct Bmhd {
    uint32_t width = 1, height = 1, planes = 1;
    uint8_t masking = 0, compression = 0;
    uint32_t transparent = 0;
};
// BMHD: width, height, x, y (16 bits each), planes, masking, compression,
// a pad byte, the transparent colour (16 bits), x and y aspect, page width
// and height (16 bits each): 20 bytes.
Bytes bmhd(const Bmhd& h) {
    Bytes b;
    be16(b, h.width);
    be16(b, h.height);
    be16(b, 0);
    be16(b, 0);
    b.insert(b.end(), {uint8_t(h.planes), h.masking, h.compression, 0});
    be16(b, h.transparent);
    b.insert(b.end(), {1, 1});
    be16(b, h.width);
    be16(b, h.height);
    return chunk("BMHD", b);
}

// CMAP: three bytes (red, green, blue) a colour.
Bytes cmap(std::initializer_list<uint32_t> colours) {
    Bytes b;
    for (uint32_t c : colours) b.insert(b.end(), {Palette::red(c), Palette::green(c), Palette::blue(c)});
    return chunk("CMAP", b);
}
Bytes cmapOf(uint32_t n, uint32_t first = 0) {
    Bytes b;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = first + i * 0x030507;
        b.insert(b.end(), {Palette::red(c), Palette::green(c), Palette::blue(c)});
    }
    return chunk("CMAP", b);
}
Bytes camg(uint32_t mode) {
    Bytes b;
    be32(b, mode);
    return chunk("CAMG", b);
}

// ---------------------------------------------------------------- pictures

Rgba rgba(uint32_t w, uint32_t h, std::initializer_list<uint32_t> rgb) {
    Rgba r{w, h, {}};
    for (uint32_t c : rgb) r.px.insert(r.px.end(), {Palette::red(c), Palette::green(c), Palette::blue(c), 255});
    return r;
}

Rgba pictureOf(const Image& image) { return toRgba(image, Image()); }

Saved save(const Image& image) { return saveToMemory(image, "IFF "); }

// The reader on its own, for files no detector hands it.
std::optional<IFFERROR> readDirect(const Bytes& bytes) {
    MemoryInStream s(bytes.data(), bytes.size());
    ReadProgress quiet;
    ImageDocument doc;
    try {
        ReadIFF(s).read(doc, quiet);
    } catch (IFFERROR e) {
        return e;
    }
    return std::nullopt;
}

class IffTest : public SettingsTest {};

}  // namespace

// ---------------------------------------------------------------- corpus

// Written by netpbm ppmtoilbm; the references are the source pictures, and
// for HAM (lossy) ilbmtoppm's decode.
TEST_F(IffTest, NetpbmFilesMatchTheirReferences) {
    const struct {
        const char* file;
        std::string ref;
    } rows[] = {
        {"netpbm-pal16-byterun1.iff", "corpus/ref/pal16-4fe6533f.pam"},
        {"netpbm-pal16-raw.iff", "corpus/ref/pal16-4fe6533f.pam"},
        {"netpbm-pal256.iff", "corpus/ref/photo_pal256-bb675510.pam"},
        {"netpbm-bilevel.iff", "corpus/ref/im-bilevel-3a662b5c.pam"},
        {"netpbm-odd.iff", "iff/iff-odd-633156ec.pam"},
        {"netpbm-deep24.iff", "corpus/ref/photo-a07b5e0b.pam"},
        {"netpbm-ham6.iff", "iff/iff-ham6-2db36660.pam"},
        {"netpbm-ham8.iff", "iff/iff-ham8-aabd7c24.pam"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const Loaded l = loadFile(kData + "/corpus/iff/" + row.file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("IFF "));
        const Rgba ref = readPam(kData + "/" + row.ref);
        ASSERT_GT(ref.width, 0u) << "reference missing: " << row.ref;
        EXPECT_TRUE(samePicture(ref, l.picture()));
    }
}

// ---------------------------------------------------------------- layouts

TEST_F(IffTest, PictureLayouts) {
    const uint32_t K = 0x000000, W = 0xFFFFFF;
    struct Case {
        const char* name;
        Bytes file;
        Rgba want;
        uint32_t bitsPerPixel;
    } cases[] = {
        // Rows are padded to 16 bits in each plane. Plane 0 = 101, plane 1 =
        // 011: the three pixels are indices 1, 2 and 3.
        {"2 planes stored",
         ilbm({bmhd({.width = 3, .planes = 2}), cmap({K, 0x112233, 0x445566, 0x778899}),
               chunk("BODY", {0xA0, 0x00, 0x60, 0x00})}),
         rgba(3, 1, {0x112233, 0x445566, 0x778899}), 8},
        // ByteRun1: 0x01 copies the next two bytes; 0xFF repeats the next
        // byte twice; 0x80 is no packet at all.
        {"2 planes ByteRun1",
         ilbm({bmhd({.width = 3, .planes = 2, .compression = 1}), cmap({K, 0x112233, 0x445566, 0x778899}),
               chunk("BODY", {0x01, 0xA0, 0x00, 0x80, 0xFF, 0x60})}),
         rgba(3, 1, {0x112233, 0x445566, 0x778899}), 8},
        // No CMAP: the indices are grey levels spread over 0..255.
        {"grey without CMAP", ilbm({bmhd({.width = 4, .planes = 2}), chunk("BODY", {0x50, 0x00, 0x30, 0x00})}),
         rgba(4, 1, {K, 0x555555, 0xAAAAAA, W}), 8},
        // Extra half-brite (CAMG 0x80): six planes, 32 colours; index 33 is
        // colour 1 at half intensity. Pixel 0 has plane 0 set (index 1),
        // pixel 1 planes 0 and 5 (index 33).
        {"extra half-brite",
         ilbm({bmhd({.width = 2, .planes = 6}), camg(0x80), cmapOf(32, 0xC86433),
               chunk("BODY", {0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0})}),
         rgba(2, 1, {0xC86433 + 0x030507, (0xC86433 + 0x030507) >> 1 & 0x7F7F7F}), 8},
        // Six planes, no CAMG, 32 colours: half-brite as well.
        {"half-brite without CAMG",
         ilbm({bmhd({.width = 2, .planes = 6}), cmapOf(32, 0xC86433),
               chunk("BODY", {0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0})}),
         rgba(2, 1, {0xC86433 + 0x030507, (0xC86433 + 0x030507) >> 1 & 0x7F7F7F}), 8},
        // HAM6 (CAMG 0x800): the top two of six planes choose set (0), blue
        // (1), red (2) or green (3); the low four bits replace the top four
        // of that component. Indices 0x02 (set colour 2), 0x2F (red F),
        // 0x31 (green 1), 0x10 (blue 0); each plane byte holds bit p of the
        // four indices, first pixel first.
        {"HAM6",
         ilbm({bmhd({.width = 4, .planes = 6}), camg(0x800), cmap({K, K, 0x123456, K}),
               chunk("BODY", {0x60, 0, 0xC0, 0, 0x40, 0, 0x40, 0, 0x30, 0, 0x60, 0})}),
         rgba(4, 1, {0x123456, 0xF23456, 0xF21456, 0xF21406}), 24},
        // HAM8: six value bits replace the top six; index 0xBF is red 0x3F.
        // Each row starts from colour 0.
        {"HAM8",
         ilbm({bmhd({.width = 1, .planes = 8}), camg(0x800), cmap({0x030303}),
               chunk("BODY", {0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0, 0, 0x80, 0})}),
         rgba(1, 1, {0xFF0303}), 24},
        // Deep 24: red, green, blue planes, lowest bit first. Red 0x81 (planes
        // 0 and 7), green 0x02 (plane 9), blue 0x40 (plane 22).
        {"deep 24",
         [] {
             Bytes body(48, 0);
             for (int p : {0, 7, 9, 22}) body[size_t(p) * 2] = 0x80;
             return ilbm({bmhd({.planes = 24}), chunk("BODY", body)});
         }(),
         rgba(1, 1, {0x810240}), 24},
        // DCOL: 2 bits of red, 1 of green, 1 of blue, a pad byte; four planes
        // in that order, lowest bit first. Red 2 of 3 is 170.
        {"direct colour",
         ilbm({bmhd({.planes = 4}), chunk("DCOL", {2, 1, 1, 0}), chunk("BODY", {0x00, 0, 0x80, 0, 0x00, 0, 0x80, 0})}),
         rgba(1, 1, {0xAA00FF}), 24},
        // A mask plane follows each row's planes and changes nothing.
        {"mask plane skipped",
         ilbm({bmhd({.width = 8, .height = 2, .planes = 1, .masking = 1}), cmap({K, W}),
               chunk("BODY", {0xF0, 0, 0xFF, 0, 0x0F, 0, 0xFF, 0})}),
         rgba(8, 2, {W, W, W, W, K, K, K, K, K, K, K, K, W, W, W, W}), 8},
        // PCHG, 12-bit changes: header (compression 0, flags 1, start line 1,
        // 2 lines, 1 changed, registers 0..1, 1 change at most, 1 in all),
        // the line mask (line 1 only), then 1 change below register 16 and
        // none above: register 1 = 0xF00 (red).
        {"PCHG small changes",
         ilbm({bmhd({.width = 1, .height = 3, .planes = 1}), cmap({K, W}),
               chunk("PCHG", {0, 0, 0, 1, 0, 1, 0, 2, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1,  //
                              0x80, 0, 0, 0, 1, 0, 0x1F, 0x00}),
               chunk("BODY", {0x80, 0, 0x80, 0, 0x80, 0})}),
         rgba(1, 3, {W, 0xFF0000, 0xFF0000}), 24},
        // The same changes Huffman-coded (compression 1): tree size 12 and
        // data size 8 (32 bits each), the tree words (decoding starts at the
        // last: a 1 bit takes a leaf value or jumps by a negative byte
        // offset, a 0 bit steps one word back, a leaf when 0x100 is set)
        // give 0x00 = 0, 0x80 = 10, 0x01 = 110, 0x1F = 111, then the bits of
        // 80 00 00 00 01 00 1F 00: 10 0 0 0 110 0 111 0, padded with zeros.
        {"PCHG Huffman-coded",
         ilbm({bmhd({.width = 1, .height = 3, .planes = 1}), cmap({K, W}),
               chunk("PCHG", {0, 1, 0, 1, 0, 1, 0, 2, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1,  //
                              0, 0, 0, 12, 0, 0, 0, 8,                                     //
                              0x01, 0x01, 0x00, 0x1F, 0x01, 0x80, 0xFF, 0xFC, 0x01, 0x00, 0xFF, 0xFC, 0x86, 0x70}),
               chunk("BODY", {0x80, 0, 0x80, 0, 0x80, 0})}),
         rgba(1, 3, {W, 0xFF0000, 0xFF0000}), 24},
        // PCHG, 32-bit changes from line -1 (before the picture): one change
        // of register 0 stored as register, alpha, red, blue, green.
        {"PCHG big changes",
         ilbm({bmhd({.width = 1, .height = 1, .planes = 1}), cmap({K, W}),
               chunk("PCHG", {0, 0, 0, 2, 0xFF, 0xFF, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1,  //
                              0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0x11, 0x33, 0x22}),
               chunk("BODY", {0x00, 0})}),
         rgba(1, 1, {0x112233}), 24},
        // The first FORM ILBM inside a LIST, after a FORM of another type,
        // and one inside a CAT inside a LIST.
        {"inside a LIST",
         group("LIST", "ILBM",
               {group("FORM", "8SVX", {chunk("VHDR", Bytes(20, 0))}),
                ilbm({bmhd({.planes = 1}), cmap({K, 0x0A0B0C}), chunk("BODY", {0x80, 0})}),
                ilbm({bmhd({.planes = 1}), cmap({K, W}), chunk("BODY", {0x80, 0})})}),
         rgba(1, 1, {0x0A0B0C}), 8},
        {"inside a CAT inside a LIST",
         group("LIST", "ILBM",
               {group("CAT ", "ILBM", {ilbm({bmhd({.planes = 1}), cmap({K, 0x0A0B0C}), chunk("BODY", {0x80, 0})})})}),
         rgba(1, 1, {0x0A0B0C}), 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("IFF "));
        EXPECT_EQ(l.doc.image().bitsPerPixel(), c.bitsPerPixel);
        EXPECT_TRUE(samePicture(c.want, l.picture()));
    }
}

TEST_F(IffTest, TransparencyBecomesTheAlphaMask) {
    // mskHasTransparentColor (2) with colour 1: the second pixel is clear.
    const Loaded colour = load(ilbm({bmhd({.width = 2, .planes = 1, .masking = 2, .transparent = 1}),
                                     cmap({0x102030, 0x405060}), chunk("BODY", {0x40, 0})}));
    ASSERT_EQ(colour.message, 0u);
    const Rgba a = colour.picture();
    EXPECT_EQ(a.at(0, 0)[3], 255);
    EXPECT_EQ(a.at(1, 0)[3], 0);
    // Deep 32: planes 24..31 are alpha; 0x80 is plane 31 alone.
    Bytes body(64, 0);
    body[62] = 0x80;
    const Loaded deep = load(ilbm({bmhd({.planes = 32}), chunk("BODY", body)}));
    ASSERT_EQ(deep.message, 0u);
    EXPECT_EQ(deep.picture().at(0, 0)[3], 0x80);
}

// ---------------------------------------------------------------- faults

TEST_F(IffTest, FaultsGiveTheirMessages) {
    const Bytes body = chunk("BODY", {0x80, 0});
    const Bytes pchgHead = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1};
    auto withPchgHead = [&](std::initializer_list<std::pair<size_t, uint8_t>> set, Bytes tail) {
        Bytes h = pchgHead;
        for (auto [at, v] : set) h[at] = v;
        return ilbm({bmhd({}), chunk("PCHG", cat(h, tail)), body});
    };
    struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
    } cases[] = {
        {"FORM of another type", group("FORM", "8SVX", {bmhd({}), body}), msg::IffUnknownSubtype},
        {"LIST without an ILBM", group("LIST", "8SVX", {group("FORM", "8SVX", {bmhd({}), body})}), msg::IffNotForm},
        {"masking 4", ilbm({bmhd({.masking = 4}), body}), msg::IffUnknownMask},
        {"compression 2", ilbm({bmhd({.compression = 2}), body}), msg::IffUnknownCompression},
        {"PCHG compression 2", withPchgHead({{1, 2}}, {0x80, 0, 0, 0, 1, 0, 0, 0}), msg::IffUnknownPchgCompression},
        {"PCHG of neither size", withPchgHead({{3, 0}}, {0x80, 0, 0, 0, 1, 0, 0, 0}), msg::IffUnsupportedPchg},
        {"PCHG line mask past the chunk", withPchgHead({{6, 0xFF}, {7, 0xFF}}, {0x80, 0, 0, 0}), msg::IffShortPchg},
        {"PCHG changes past the chunk", withPchgHead({}, {0x80, 0, 0, 0, 200, 0, 0x1F}), msg::IffShortPchg},
        // Huffman-coded, a tree of one word that jumps 128 words back.
        {"PCHG tree leading outside", withPchgHead({{1, 1}}, {0, 0, 0, 2, 0, 0, 0, 4, 0xFF, 0x00, 0xFF}),
         msg::IffShortPchg},
        {"PCHG header cut", ilbm({bmhd({}), chunk("PCHG", Bytes(12, 0)), body}), msg::IffShortPchg},
        {"CMAP past its FORM", ilbm({bmhd({}), chunk("CMAP", Bytes(6, 0), 600), body}), msg::IffShortChunk},
        {"CAMG of 2 bytes", ilbm({bmhd({}), chunk("CAMG", {0, 0}), body}), msg::IffShortChunk},
        {"no BODY", ilbm({bmhd({}), cmap({0, 0xFFFFFF})}), msg::IffNoBody},
        {"BODY before BMHD", ilbm({body, bmhd({})}), msg::IffNoBmhd},
        {"9 planes", ilbm({bmhd({.planes = 9}), body}), msg::IffUnsupportedPlanes},
        {"25 planes", ilbm({bmhd({.planes = 25}), body}), msg::IffUnsupportedPlanes},
        {"HAM with 5 planes", ilbm({bmhd({.planes = 5}), camg(0x800), body}), msg::IffUnsupportedPlanes},
        {"HAM with 24 planes", ilbm({bmhd({.planes = 24}), camg(0x800), body}), msg::IffUnsupportedPlanes},
        {"DCOL bits other than the planes", ilbm({bmhd({.planes = 4}), chunk("DCOL", {2, 2, 1, 0}), body}),
         msg::IffUnsupportedPlanes},
        {"CMAP of 257 colours", ilbm({bmhd({.planes = 8}), cmapOf(257), body}), msg::IffUnsupportedPlanes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
    }
    // What no detector passes on: no group at all, and no planes.
    EXPECT_EQ(readDirect(chunk("RIFF", Bytes(40, 0))), IFFERROR::NotIff);
    EXPECT_EQ(readDirect(ilbm({bmhd({.planes = 0}), body})), IFFERROR::UnsupportedPlanes);
}

TEST_F(IffTest, CutDataKeepsTheRowsBeforeIt) {
    const uint32_t K = 0x000000, W = 0xFFFFFF;
    // Two rows of 8 pixels; the BODY holds the first.
    const Bytes header = cat(bmhd({.width = 8, .height = 2, .planes = 1}), cmap({K, W}));
    const Loaded shortBody = load(group("FORM", "ILBM", {header, chunk("BODY", {0xF0, 0})}));
    EXPECT_EQ(shortBody.message, msg::IffShortChunk);
    EXPECT_TRUE(samePicture(rgba(8, 2, {W, W, W, W, K, K, K, K, K, K, K, K, K, K, K, K}), shortBody.picture()));

    // A BODY claiming more than its FORM: the FORM's bytes are decoded.
    Bytes inner = cat(Bytes{'I', 'L', 'B', 'M'}, header);
    inner = cat(inner, chunk("BODY", {0xF0, 0}, 0x7FFFFFF0));
    const Loaded pastForm = load(chunk("FORM", inner));
    EXPECT_EQ(pastForm.message, msg::IffShortChunk);
    EXPECT_TRUE(samePicture(shortBody.picture(), pastForm.picture()));

    // A file cut inside the BODY.
    Bytes cut = ilbm({header, chunk("BODY", {0xF0, 0, 0x0F, 0})});
    cut.erase(cut.end() - 3, cut.end());
    const Loaded cutFile = load(cut);
    EXPECT_EQ(cutFile.message, msg::UnexpectedEndOfFile);
    EXPECT_TRUE(samePicture(shortBody.picture(), cutFile.picture()));

    // A ByteRun1 run longer than the plane row stops at its end: 0xFD
    // repeats 0xAA four times into a row of two bytes.
    const Loaded overrun = load(ilbm({bmhd({.width = 16, .planes = 1, .compression = 1}), cmap({K, W}),
                                      chunk("BODY", {0xFD, 0xAA})}));
    EXPECT_EQ(overrun.message, 0u);
    EXPECT_TRUE(samePicture(rgba(16, 1, {W, K, W, K, W, K, W, K, W, K, W, K, W, K, W, K}), overrun.picture()));
}

TEST_F(IffTest, SizesTheFileCannotFillAreRefused) {
    // 30000 x 30000 with 8 planes but no BODY bytes: 900 MB are never taken.
    const Loaded huge =
        load(ilbm({bmhd({.width = 30000, .height = 30000, .planes = 8}), cmapOf(256), chunk("BODY", {0, 0})}));
    EXPECT_EQ(huge.message, msg::UnexpectedEndOfFile);
    EXPECT_TRUE(huge.doc.image().isEmpty());
    // PCHG counts far beyond the chunk: 65535 lines, all changed.
    const Loaded counts = load(ilbm({bmhd({}), chunk("PCHG", {0, 0, 0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0,
                                                              1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                                     chunk("BODY", {0x80, 0})}));
    EXPECT_EQ(counts.message, msg::IffShortPchg);
    // A chunk length of 4 GiB before the BODY ends the walk at the FORM's end.
    const Loaded bigChunk = load(ilbm({bmhd({}), chunk("ANNO", {}, 0xFFFFFFF0), chunk("BODY", {0x80, 0})}));
    EXPECT_EQ(bigChunk.message, msg::IffNoBody);
}

// ---------------------------------------------------------------- writer

TEST_F(IffTest, WriterReadsBackIdentically) {
    const Image colour = trueColour(37, 13, 1);
    const Image palette = indexed(37, 13, colours(200, 2), 3);
    const Image sixteen = indexed(19, 5, colours(16, 4), 5);
    const Image two = indexed(5, 3, colours(2, 5), 6);
    const Image grey = indexed(33, 7, GreyPalette(), 7);
    const Image flat(64, 4, 24, 0x80);
    const struct {
        const char* name;
        const Image& image;
        uint32_t planes;
    } pictures[] = {{"colour", colour, 24}, {"200 colours", palette, 8}, {"16 colours", sixteen, 4},
                    {"two colours", two, 1},  {"grey", grey, 8},           {"flat", flat, 24}};
    for (const char* encode : {"0", "1"}) {
        settings::addOverride(std::string("SaveOptions\\IFF\\Encode=") + encode);
        for (const auto& c : pictures) {
            SCOPED_TRACE(std::string("encode ") + encode + " " + c.name);
            const Saved s = save(c.image);
            ASSERT_EQ(s.message, 0u) << loadString(s.message);
            EXPECT_EQ(s.code, FormatCode("IFF "));
            ASSERT_GT(s.bytes.size(), 48u);
            EXPECT_EQ(load32BE(&s.bytes[4]) + 8, s.bytes.size());  // the FORM holds the whole file
            EXPECT_EQ(s.bytes[28], c.planes);                   // BMHD planes
            EXPECT_EQ(s.bytes[30], encode[0] == '1' ? 1 : 0);  // BMHD compression
            const Loaded l = load(s.bytes);
            ASSERT_EQ(l.message, 0u) << loadString(l.message);
            EXPECT_TRUE(samePicture(pictureOf(c.image), l.picture()));
        }
    }
    // ByteRun1 codes a flat picture in far fewer bytes than it stores it.
    settings::addOverride("SaveOptions\\IFF\\Encode=0");
    const size_t stored = save(flat).bytes.size();
    settings::addOverride("SaveOptions\\IFF\\Encode=1");
    EXPECT_LT(save(flat).bytes.size() * 2, stored);
}

TEST_F(IffTest, WriterRefusesSidesAbove65535) {
    const Saved s = save(Image::indexed(65536, 1, colours(2, 1)));
    EXPECT_EQ(s.message, msg::ImageTooLarge);
}

// ---------------------------------------------------------------- netpbm

TEST_F(IffTest, IlbmtoppmReadsWhatTheWriterWrites) {
    if (!installed("ilbmtoppm") || !installed("pamtopam")) GTEST_SKIP() << "netpbm not installed";
    ScratchDir dir("iffout");
    const Image colour = trueColour(37, 13, 7);
    const Image palette = indexed(37, 13, colours(100, 8), 9);
    const Image two = indexed(21, 4, colours(2, 10), 11);
    for (const char* encode : {"0", "1"}) {
        settings::addOverride(std::string("SaveOptions\\IFF\\Encode=") + encode);
        for (const Image* image : {&colour, &palette, &two}) {
            SCOPED_TRACE(std::string("encode ") + encode + " " + std::to_string(image->bitsPerPixel()));
            const Saved s = save(*image);
            ASSERT_EQ(s.message, 0u);
            dir.save("in.iff", s.bytes);
            ASSERT_TRUE(run("(ilbmtoppm " + dir.path() + "/in.iff | pamtopam > " + dir.path() + "/out.pam)"));
            EXPECT_TRUE(samePicture(pictureOf(*image), readPam(dir.path() + "/out.pam")));
        }
    }
}

TEST_F(IffTest, PpmtoilbmFilesReadAsTheirSource) {
    if (!installed("ppmtoilbm") || !installed("ilbmtoppm") || !installed("pamtopam"))
        GTEST_SKIP() << "netpbm not installed";
    ScratchDir dir("iffin");
    const Image colour = shadedPhoto(41, 17, 3);
    const Image palette = indexed(41, 17, colours(30, 12), 13);
    writePpm(dir.path() + "/colour.ppm", colour);
    writePpm(dir.path() + "/palette.ppm", palette);
    // Lossless options: the picture comes back as it went in.
    const struct {
        const char* source;
        const Image& image;
        const char* options;
    } exact[] = {{"palette", palette, ""},         {"palette", palette, "-nocompress"},
                 {"palette", palette, "-fixplanes 7"}, {"palette", palette, "-ecs"},
                 {"colour", colour, "-24force"},    {"colour", colour, "-24force -nocompress"},
                 {"palette", palette, "-24force"},  {"colour", colour, "-aga -24if"}};
    for (const auto& c : exact) {
        SCOPED_TRACE(std::string(c.source) + " " + c.options);
        const std::string in = dir.path() + "/" + c.source + ".ppm", file = dir.path() + "/x.iff";
        ASSERT_TRUE(run("(ppmtoilbm " + std::string(c.options) + " " + in + " > " + file + ")"));
        const Loaded l = loadFile(file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_TRUE(samePicture(pictureOf(c.image), l.picture()));
    }
    // HAM is lossy, and so is direct colour of fewer than 8 bits a channel:
    // the reference is ilbmtoppm's reading of the same file, scaled to 255.
    for (const char* options :
         {"-ham6", "-ham8", "-hamforce -hamplanes 7", "-dcforce", "-dcforce -dcbits 4 4 4"}) {
        SCOPED_TRACE(options);
        const std::string file = dir.path() + "/lossy.iff", ref = dir.path() + "/lossy.pam";
        ASSERT_TRUE(run("(ppmtoilbm " + std::string(options) + " " + dir.path() + "/colour.ppm > " + file + ")"));
        ASSERT_TRUE(run("(ilbmtoppm " + file + " | pamdepth 255 | pamtopam > " + ref + ")"));
        const Loaded l = loadFile(file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_TRUE(samePicture(readPam(ref), l.picture()));
    }
}
