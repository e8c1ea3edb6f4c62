// The bitmap, icon, cursor and pointer writers: byte layouts checked against
// fixtures built by hand from the published formats, files read back by
// independent decoders (ImageMagick, netpbm's bmptopnm, Pillow; each check
// skips when its tool is missing), and round trips through our own reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/settings.h"
#include "formats/bmp/bmp.h"
#include "formats/png/png.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using testsupport::Bytes;
using testsupport::Rgba;

namespace {

// None leaves doc.alphaMask unset. TwoLevel fills it with 0 and 255 only. Soft also mixes in
// random values between them, so some pixels are partly transparent; that is what takes an indexed
// picture to 32 bits in the depth test.
enum class MaskKind { None, TwoLevel, Soft };

// Colours far apart, so no decoder could round one into another.
uint32_t colourOf(uint32_t i) {
    // Each component is i times its own multiplier plus an offset, wrapped to a byte. For example,
    // i = 0 gives 11, 7 and 0, and i = 1 gives 48, 108 and 59.
    return Palette::makeColor(uint8_t(i * 37 + 11), uint8_t(i * 101 + 7), uint8_t(i * 59));
}

// A picture whose every pixel is random, with every one of `colours`
// palette entries in use (0: 24-bit), and the mask asked for.
ImageDocument picture(uint32_t w, uint32_t h, uint32_t colours, MaskKind mask, uint32_t seed = 1) {
    // The seed mixes in the size and colour count, so each case gets its own pixels while a
    // repeated call returns the same picture; the depth test relies on that when it rebuilds the
    // picture to compare indices.
    std::mt19937 rng(seed * 7919 + w * 31 + h + colours);
    Image image;
    if (colours) {
        Palette palette;
        for (uint32_t i = 0; i < colours; ++i) palette.append(colourOf(i));
        // The first `colours` pixels in row order take indices 0, 1, 2 and so on, and the rest are
        // random. Every entry is therefore in use whenever the picture has at least that many
        // pixels.
        image = Image::indexed(w, h, palette);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                image.mutableRow(y)[x] = uint8_t((y * w + x) < colours ? (y * w + x) : rng() % colours);
    } else {
        // This is a 24-bit picture whose rows are 3 * w random bytes, with no palette.
        image = Image(w, h, 24, 0);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < 3 * w; ++x) image.mutableRow(y)[x] = uint8_t(rng());
    }
    ImageDocument doc;
    doc.setImage(image);
    // Two-level masks make about a quarter of the pixels transparent. Soft masks make a quarter 0,
    // a quarter 255 and the remaining half a random byte, so values such as 100 appear and cannot
    // be kept in one bit.
    if (mask != MaskKind::None) {
        doc.alphaMask = Image::indexed(w, h, GreyPalette(), 255);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t v = rng() % 4;
                doc.alphaMask.mutableRow(y)[x] =
                    mask == MaskKind::TwoLevel ? (v == 0 ? 0 : 255) : uint8_t(v == 0 ? 0 : v == 1 ? 255 : rng());
            }
    }
    return doc;
}

// Precondition: `out` must be the MemoryOutFile the writer was built on, since the cast relies on
// it. The bytes are read only after write() returns, so they hold the whole file.
Bytes written(FileWriter&& writer, ImageDocument& doc, OutStream& out) {
    Progress quiet;
    writer.write(doc, quiet);
    return static_cast<MemoryOutFile&>(out).data();
}

// The document is taken by value because the writer receives it as a mutable reference and changes
// it (it stamps formatCode, as HeaderFieldsOfWindowsBitmaps shows); the caller's copy stays as it
// was.
template <typename W, typename O>
Bytes writeWith(ImageDocument doc, O options) {
    MemoryOutFile out;
    return written(W(out, options), doc, out);
}

// These are little-endian reads matching the file fields. For example, bytes 0x36 0x00 at offset
// 10 read as 54.
uint32_t le16(const Bytes& b, size_t at) { return uint32_t(b.at(at) | b.at(at + 1) << 8); }
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// Builds the fixtures byte by byte.
struct Builder {
    Bytes b;
    // Each call appends and returns *this, so a fixture is written as one chain. u16 and u32 put
    // the lowest byte first, as the bitmap headers do.
    Builder& u8(uint32_t v) { return b.push_back(uint8_t(v)), *this; }
    Builder& u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Builder& u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Builder& text(const char* s) {
        while (*s) u8(uint8_t(*s++));
        return *this;
    }
    Builder& zeros(size_t n) { return b.insert(b.end(), n, 0), *this; }
    // Bitmap palettes store blue, green, red. `pad` adds the fourth zero byte of 4-byte entries
    // (Windows and OS/2 2.x); OS/2 1.x entries are 3 bytes.
    Builder& bgr(uint32_t c, bool pad) {
        u8(Palette::blue(c)).u8(Palette::green(c)).u8(Palette::red(c));
        return pad ? u8(0) : *this;
    }
    // Bits are packed most significant first. For example, "101" gives 0xA0, and a 12-character
    // code gives two bytes, the second ending in four zero bits.
    Builder& bits(const std::string& s) {  // "0101...", zero-filled to a byte
        for (size_t i = 0; i < s.size(); i += 8) {
            uint8_t v = 0;
            for (size_t k = 0; k < 8; ++k) v = uint8_t(v << 1 | (i + k < s.size() && s[i + k] == '1'));
            u8(v);
        }
        return *this;
    }
};

// The expected picture as a decoder shows it: the mask cut at half for
// bitmaps that keep one bit of it.
Rgba expected(const ImageDocument& doc, bool softAlpha) {
    // With softAlpha false, alpha below 128 becomes 0 and the rest 255. For example, 127 becomes 0
    // and 128 becomes 255, matching writers that keep only an AND mask.
    Rgba r = testsupport::toRgba(doc.image(), doc.alphaMask);
    if (!softAlpha)
        for (size_t i = 3; i < r.px.size(); i += 4) r.px[i] = r.px[i] < 128 ? 0 : 255;
    return r;
}

// This is for decoders that report no alpha for the file, so the expectation is made fully opaque
// before comparing.
void opaque(Rgba& r) {
    for (size_t i = 3; i < r.px.size(); i += 4) r.px[i] = 255;
}

// Independent decoders, each writing PAM; empty when the tool failed.
class Oracles {
public:
    // Every oracle saves its input as "in" in this one scratch directory, so each call replaces
    // the previous input file.
    Oracles() : dir_("bmp-write") {}
    const std::string& dir() const { return dir_.path(); }

    // ImageMagick takes the file header's size field for the file's length
    // and fails an OS/2 file, whose field holds the headers' size, after
    // decoding it: with os2Size that complaint alone is let pass.
    Rgba magick(const Bytes& file, const char* prefix, bool os2Size = false) {
        dir_.save("in", file);
        // The old result is removed first, so that a convert that wrote nothing cannot leave the
        // previous case's PAM to be read as this one's.
        std::filesystem::remove(dir() + "/im.pam");
        bool ok = false;
        const std::string err = testsupport::output(
            "convert '" + std::string(prefix) + dir() + "/in' -depth 8 'pam:" + dir() + "/im.pam' 2>&1", ok);
        // A failure is accepted only with os2Size, and only when the output is exactly one line
        // and that line is the length complaint; any other message still returns an empty result.
        if (!ok && !(os2Size && err.find("length and filesize do not match") != std::string::npos &&
                     std::count(err.begin(), err.end(), '\n') == 1))
            return {};
        return testsupport::readPam(dir() + "/im.pam");
    }
    Rgba bmptopnm(const Bytes& file) {
        dir_.save("in", file);
        // The decoder's output is piped through pamtopam so all three oracles hand readPam the
        // same PAM form.
        if (!testsupport::run("(bmptopnm '" + dir() + "/in' | pamtopam > '" + dir() + "/nb.pam')")) return {};
        return testsupport::readPam(dir() + "/nb.pam");
    }
    Rgba pillow(const Bytes& file) {
        dir_.save("in", file);
        // The script converts to RGBA and writes a PAM header by hand, taking width and height
        // from im.size, followed by the raw pixel bytes.
        const std::string script =
            "import sys\n"
            "from PIL import Image\n"
            "im = Image.open(sys.argv[1]).convert('RGBA')\n"
            "with open(sys.argv[2], 'wb') as f:\n"
            "    f.write(b'P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH 4\\nMAXVAL 255\\n'\n"
            "            b'TUPLTYPE RGB_ALPHA\\nENDHDR\\n' % im.size)\n"
            "    f.write(im.tobytes())\n";
        dir_.save("pil.py", Bytes(script.begin(), script.end()));
        if (!testsupport::run("/usr/bin/python3 '" + dir() + "/pil.py' '" + dir() + "/in' '" + dir() + "/pil.pam'"))
            return {};
        return testsupport::readPam(dir() + "/pil.pam");
    }

private:
    testsupport::ScratchDir dir_;
};

// This is true only when the fixed interpreter path can import PIL; it decides whether the Pillow
// checks run.
bool hasPillow() { return testsupport::run("/usr/bin/python3 -c 'import PIL'"); }

class BmpWrite : public testsupport::SettingsTest {};

}  // namespace

// The depth follows the entries in use: one bit only for two, four up to 16.
TEST_F(BmpWrite, DepthFollowsThePaletteEntriesInUse) {
    struct Case {
        uint32_t colours;  // 0: 24-bit
        MaskKind mask;
        uint32_t bits;
    } const cases[] = {{1, MaskKind::None, 1},   {2, MaskKind::None, 1},       {3, MaskKind::None, 4},
                       {4, MaskKind::None, 4},   {10, MaskKind::None, 4},      {16, MaskKind::None, 4},
                       {17, MaskKind::None, 8},  {256, MaskKind::None, 8},     {0, MaskKind::None, 24},
                       {3, MaskKind::Soft, 32},  {0, MaskKind::TwoLevel, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.colours << " colours, mask " << int(c.mask));
        // Offsets checked: 2 holds the file size, 10 the pixel offset, 28 the bits per pixel and
        // 46 the colours used. For example, at 4 bits the palette is 16 entries of 4 bytes, so the
        // offset is 54 + 64 = 118; at 24 and 32 bits there is no palette and it stays 54.
        const Bytes f = writeWith<WriteBMPW>(picture(9, 5, c.colours, c.mask), BmpSaveOptions{});
        EXPECT_EQ(le16(f, 28), c.bits);
        EXPECT_EQ(le32(f, 46), c.bits <= 8 ? 1u << c.bits : 0u);  // colours used
        EXPECT_EQ(le32(f, 10), 54 + (c.bits <= 8 ? 4u << c.bits : 0u));
        EXPECT_EQ(le32(f, 2), f.size());
        // Every pixel of a 3- or 4-colour picture keeps its own index.
        if (c.bits == 4) {
            const ImageDocument doc = picture(9, 5, c.colours, c.mask);
            const uint32_t offset = le32(f, 10);
            for (uint32_t y = 0; y < 5; ++y)
                for (uint32_t x = 0; x < 9; ++x) {
                    // At 4 bits, 9 pixels take 5 bytes, padded to 8, so row y starts 8 * y bytes
                    // in. Even x is the high nibble and odd x the low one. File row y is compared
                    // with image.row(y), in the same row order.
                    const uint8_t byte = f[offset + y * 8 + x / 2];
                    EXPECT_EQ((x & 1 ? byte : byte >> 4) & 15, doc.image().row(y)[x]) << x << "," << y;
                }
        }
    }

    // Indices past the palette's end still get entries of their own (black).
    ImageDocument doc = picture(4, 1, 2, MaskKind::None);
    Image image = doc.image();
    image.mutableRow(0)[3] = 5;
    doc.setImage(image);
    const Bytes f = writeWith<WriteBMPW>(doc, BmpSaveOptions{});
    EXPECT_EQ(le16(f, 28), 4u);
    EXPECT_EQ(le32(f, 54 + 5 * 4), 0u);
    EXPECT_EQ(f[le32(f, 10) + 1] & 15, 5);
}

TEST_F(BmpWrite, HeaderFieldsOfWindowsBitmaps) {
    // Resolution: converted to dots per metre and rounded; square unitless is none.
    struct Res {
        double x, y;
        ResolutionUnit unit;
        uint32_t xppm, yppm;
    } const resolutions[] = {{300, 300, ResolutionUnit::Inch, 11811, 11811},
                             {72, 96, ResolutionUnit::Inch, 2835, 3780},
                             {2000.4, 999.6, ResolutionUnit::Metre, 2000, 1000},
                             {5, 5, ResolutionUnit::None, 0, 0},
                             {1, 2, ResolutionUnit::None, 1, 2}};
    for (const Res& r : resolutions) {
        ImageDocument doc = picture(3, 2, 0, MaskKind::None);
        doc.setResolution(r.x, r.y, r.unit);
        const Bytes f = writeWith<WriteBMPW>(doc, BmpSaveOptions{});
        // Values are dots per inch over 0.0254 m, rounded. For example, 300 gives 11811.02, stored
        // as 11811; 72 gives 2834.6, stored as 2835; 96 gives 3779.5, stored as 3780. Metre values
        // round directly, so 2000.4 becomes 2000 and 999.6 becomes 1000. With no unit, a square
        // pair stores 0 and an unequal one keeps its numbers.
        EXPECT_EQ(le32(f, 38), r.xppm) << r.x;
        EXPECT_EQ(le32(f, 42), r.yppm) << r.y;
    }

    // Encode compresses 4 and 8 bits only; 1 and 24 bits stay uncompressed.
    struct Enc {
        uint32_t colours, compression;
    } const encodings[] = {{2, 0}, {9, 2}, {200, 1}, {0, 0}};
    for (const Enc& e : encodings) {
        const Bytes f = writeWith<WriteBMPW>(picture(21, 7, e.colours, MaskKind::None), BmpSaveOptions{.encode = true});
        EXPECT_EQ(le32(f, 30), e.compression) << e.colours;
        // When compressed, the image-size field at 34 equals everything after the pixel offset;
        // uncompressed files leave it 0.
        EXPECT_EQ(le32(f, 34), e.compression ? f.size() - le32(f, 10) : 0u) << e.colours;  // image size
        EXPECT_EQ(le32(f, 2), f.size());
    }

    ImageDocument doc = picture(3, 2, 0, MaskKind::None);
    MemoryOutFile out;
    written(WriteBMPW(out, BmpSaveOptions{}), doc, out);
    // The writer records the format it wrote into the document it was given, which `written`
    // passes by reference.
    EXPECT_EQ(doc.formatCode, FormatCode("BMPW"));
}

// OS/2 bitmaps no decoder we have reads in every form: the bytes are
// compared with files laid out by hand.
TEST_F(BmpWrite, Os2BitmapsMatchHandBuiltFiles) {
    const uint32_t red = 0xFF0000, blue = 0x0000FF;
    // `topDown` lists pixels from the top row down, written through mutableTopRow, so the fixtures
    // show the bottom-up file order explicitly.
    auto indexed = [](uint32_t w, uint32_t h, std::vector<uint32_t> colours, std::vector<uint8_t> topDown) {
        Palette p;
        for (uint32_t c : colours) p.append(c);
        Image image = Image::indexed(w, h, p);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) image.mutableTopRow(y)[x] = topDown[y * w + x];
        ImageDocument doc;
        doc.setImage(image);
        return doc;
    };

    {
        SCOPED_TRACE("1.x, 1 bit, 3-byte palette entries, 16-bit sides");
        // Encode is asked for, yet the 1.x fixture has no compression field and uncompressed rows,
        // so 1.x output stays uncompressed.
        const Bytes f = writeWith<WriteBMP2>(indexed(3, 2, {red, blue}, {0, 1, 0, 1, 1, 0}),
                                             Os2BmpSaveOptions{.version1 = true, .encode = true});
        Builder want;
        // The size field 26 is 14 + 12, the two headers, not the file length. The pixel offset
        // adds two 3-byte entries, giving 32. The 12-byte info header holds 16-bit width, height,
        // planes and bit count.
        want.text("BM").u32(26).u32(0).u32(26 + 6);
        want.u32(12).u16(3).u16(2).u16(1).u16(1);
        want.bgr(red, false).bgr(blue, false);
        // Each 3-pixel, 1-bit row fits in one byte padded to 4. The bottom row {1, 1, 0} gives
        // 0xC0 and the top row {0, 1, 0} gives 0x40.
        want.u32(0xC0).u32(0x40);  // bottom row 1 1 0 first
        EXPECT_EQ(f, want.b);
    }
    // The 2.x header pair: a 14-byte file header whose size field is 78,
    // a 64-byte info header, 4-byte palette entries.
    auto header2 = [](Builder& b, uint32_t w, uint32_t h, uint32_t bits, uint32_t compression, uint32_t dataBytes) {
        // After the 14-byte file header, the info header holds size 64, width, height, planes,
        // bits, compression, data bytes, two zero resolutions, colours used and important colours;
        // that is 40 bytes, and 24 zero bytes fill it to 64.
        const uint32_t palette = bits <= 8 ? 4u << bits : 0;
        b.text("BM").u32(78).u32(0).u32(78 + palette);
        b.u32(64).u32(w).u32(h).u16(1).u16(bits).u32(compression).u32(dataBytes).u32(0).u32(0);
        b.u32(bits <= 8 ? 1u << bits : 0).u32(0).zeros(24);
    };
    {
        SCOPED_TRACE("2.x, RLE4");
        const Bytes f = writeWith<WriteBMP2>(indexed(5, 1, {red, blue, 0x00FF00}, {2, 2, 2, 2, 1}),
                                             Os2BmpSaveOptions{.encode = true});
        Builder want;
        // RLE4 is compression 2, and the palette is 16 entries with 13 unused. Four pixels of
        // index 2 become count 4 with 0x22. One pixel of index 1 becomes count 1 with 0x11, whose
        // high nibble is the pixel. Then 0 0 ends the line and 0 1 ends the bitmap: 8 bytes.
        header2(want, 5, 1, 4, 2, 8);
        want.bgr(red, true).bgr(blue, true).bgr(0x00FF00, true).zeros(13 * 4);
        want.u8(4).u8(0x22).u8(1).u8(0x11).u8(0).u8(0).u8(0).u8(1);
        EXPECT_EQ(f, want.b);
    }
    {
        SCOPED_TRACE("2.x, Huffman 1-D, index 0 white");
        const ImageDocument doc = indexed(8, 2, {red, blue}, {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0});
        // Index 0 is coded as white. The bottom row is all index 0 (white run 8, 10011). The top
        // row is white run 4 (1011) then black run 4 (011). That makes 12 + 5 + 12 + 4 + 3 + 72 =
        // 108 bits, padded to 14 bytes.
        const Bytes f = writeWith<WriteBMP2>(doc, Os2BmpSaveOptions{.encode = true});
        // EOL, white 8 (bottom row); EOL, white 4, black 4; RTC (six EOLs).
        const std::string eol = "000000000001";
        std::string codes = eol + "10011" + eol + "1011" + "011";
        for (int i = 0; i < 6; ++i) codes += eol;
        Builder data;
        data.bits(codes);
        Builder want;
        // Compression 3 marks the 1-D Huffman code. The data-bytes field is the packed code
        // length, here 14.
        header2(want, 8, 2, 1, 3, uint32_t(data.b.size()));
        want.bgr(red, true).bgr(blue, true);
        want.b.insert(want.b.end(), data.b.begin(), data.b.end());
        EXPECT_EQ(f, want.b);
    }
    {
        SCOPED_TRACE("2.x, RLE24");
        ImageDocument doc = picture(3, 1, 0, MaskKind::None);
        Image image(3, 1, 24, 0);
        for (uint32_t x = 0; x < 3; ++x) image.mutableRow(0)[3 * x] = 3, image.mutableRow(0)[3 * x + 1] = 2,
                                         image.mutableRow(0)[3 * x + 2] = 1;
        doc.setImage(image);
        const Bytes f = writeWith<WriteBMP2>(doc, Os2BmpSaveOptions{.encode = true});
        Builder want;
        header2(want, 3, 1, 24, 4, 8);
        want.u8(3).u8(3).u8(2).u8(1).u8(0).u8(0).u8(0).u8(1);
        EXPECT_EQ(f, want.b);
    }
    {
        SCOPED_TRACE("2.x, uncompressed without Encode");
        const Bytes f = writeWith<WriteBMP2>(indexed(5, 1, {red, blue, 0x00FF00}, {2, 2, 2, 2, 1}),
                                             Os2BmpSaveOptions{});
        Builder want;
        // Without Encode, both compression and data size are 0. Five 4-bit pixels 2 2 2 2 1 pack
        // as 0x22 0x22 0x10, padded by one zero byte to 4.
        header2(want, 5, 1, 4, 0, 0);
        want.bgr(red, true).bgr(blue, true).bgr(0x00FF00, true).zeros(13 * 4);
        want.u8(0x22).u8(0x22).u8(0x10).u8(0);
        EXPECT_EQ(f, want.b);
    }
}

TEST_F(BmpWrite, Os2IconsAndPointersMatchHandBuiltFiles) {
    const uint32_t red = 0xFF0000, green = 0x00FF00;
    Palette p;
    p.append(red);
    p.append(green);
    Image image = Image::indexed(2, 2, p);
    image.mutableTopRow(0)[0] = 0, image.mutableTopRow(0)[1] = 1;
    image.mutableTopRow(1)[0] = 1, image.mutableTopRow(1)[1] = 1;
    ImageDocument doc;
    doc.setImage(image);
    // The mask starts at 255 everywhere and only one pixel is cleared. The pointer mask starts at
    // 0, with one pixel set.
    doc.alphaMask = Image::indexed(2, 2, GreyPalette(), 255);
    doc.alphaMask.mutableTopRow(0)[0] = 0;  // top left transparent
    doc.pointerMask = Image::indexed(2, 2, GreyPalette(), 0);
    doc.pointerMask.mutableTopRow(1)[1] = 255;  // bottom right inverted

    struct Case {
        const char* name;
        bool pointer, version1;
    } const cases[] = {{"icon, 1.x", false, true}, {"pointer, 2.x", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IconSaveOptions o{.size = 2, .colorType = 0, .resizeSmall = false, .transparent = true, .version1 = c.version1};
        const Bytes f = c.pointer ? writeWith<WritePTR>(doc, PointerSaveOptions{o})
                                  : writeWith<WriteICO2>(doc, Os2IconSaveOptions{o});
        // Two colours that are not black and white: 4 bits.
        const uint32_t pair = c.version1 ? 26 : 78, entry = c.version1 ? 3 : 4;
        const uint32_t mono = 2 * pair + 2 * entry + 16 * entry, colour = mono + 4 * 4;
        Builder want;
        auto headerPair = [&](uint32_t offset, uint32_t height, uint32_t bits) {
            // The pair size is the field after the type. The two 16-bit fields of 1 each are half
            // the 2-pixel side. The last field is where this image's pixels start.
            want.text(c.pointer ? "CP" : "CI").u32(pair).u16(1).u16(1).u32(offset);
            if (c.version1) {
                want.u32(12).u16(2).u16(height).u16(1).u16(bits);
            } else {
                // The 2.x form leaves compression, data size and both resolutions 0, then gives
                // the palette's entry count (2 or 16) as the colours used.
                want.u32(64).u32(2).u32(height).u16(1).u16(bits).u32(0).u32(0).u32(0).u32(0);
                want.u32(1u << bits).u32(0).zeros(24);
            }
        };
        // The mono image declares height 4, twice the side, because it holds the XOR and AND
        // halves stacked.
        headerPair(mono, 4, 1);
        want.bgr(0x000000, !c.version1).bgr(0xFFFFFF, !c.version1);
        headerPair(colour, 2, 4);
        want.bgr(red, !c.version1).bgr(green, !c.version1);
        for (int i = 2; i < 16; ++i) want.bgr(0, !c.version1);
        // The XOR half carries the pointer mask: bit 0x40 is the bottom-right pixel. For the AND
        // half, bit 0x80 on the top row is the transparent top-left pixel. The colour rows are
        // bottom 1 1 (0x11) and top 0 1 (0x01), each padded to 4 bytes.
        want.u32(0x40).u32(0);  // XOR: the lower half, bottom row first
        want.u32(0).u32(0x80);  // AND
        want.u32(0x11).u32(0x01);
        EXPECT_EQ(f, want.b);
    }
}

// Each writer reads its own keys, with their defaults.
TEST_F(BmpWrite, EachWriterReadsItsOwnSettings) {
    EXPECT_FALSE(BmpSaveOptions::fromSettings().encode);
    EXPECT_FALSE(Os2BmpSaveOptions::fromSettings().version1);
    const IconSaveOptions defaults[] = {WindowsIconSaveOptions::fromSettings(), CursorSaveOptions::fromSettings(),
                                        Os2IconSaveOptions::fromSettings(), PointerSaveOptions::fromSettings()};
    // Only the OS/2 icon defaults to 40; the other three default to 64.
    const uint32_t sizes[] = {64, 64, 40, 64};
    for (size_t i = 0; i < std::size(defaults); ++i) {
        EXPECT_EQ(defaults[i].size, sizes[i]) << i;
        EXPECT_EQ(defaults[i].colorType, 0u) << i;
        EXPECT_FALSE(defaults[i].resizeSmall) << i;
        EXPECT_TRUE(defaults[i].transparent) << i;
        EXPECT_FALSE(defaults[i].version1) << i;
        EXPECT_FALSE(defaults[i].encode) << i;
    }

    // Each key is scoped by its writer's section, so for example the Windows Icon size or the OS2
    // Pointer encode must not reach the cursor or the OS/2 icon.
    for (const char* set : {"SaveOptions\\Windows Bitmap\\Encode=1", "SaveOptions\\OS2 Bitmap\\Format=1",
                            "SaveOptions\\OS2 Bitmap\\Encode=1", "SaveOptions\\Windows Icon\\Size=300",
                            "SaveOptions\\Windows Icon\\ColorType=3", "SaveOptions\\Windows Cursor\\ResizeSmall=1",
                            "SaveOptions\\Windows Cursor\\Transparent=0", "SaveOptions\\OS2 Icon\\Format=1",
                            "SaveOptions\\OS2 Icon\\Size=16", "SaveOptions\\OS2 Pointer\\Encode=1",
                            "SaveOptions\\OS2 Pointer\\ColorType=7"}) {
        std::string warning;
        ASSERT_TRUE(settings::addOverride(set, &warning)) << set;
        EXPECT_EQ(warning, "") << set;
    }
    // The caches are reset so that fromSettings reads the overrides just added, rather than values
    // read earlier in this test.
    settings::resetCachesForTesting();
    EXPECT_TRUE(BmpSaveOptions::fromSettings().encode);
    EXPECT_TRUE(Os2BmpSaveOptions::fromSettings().version1);
    EXPECT_TRUE(Os2BmpSaveOptions::fromSettings().encode);
    const WindowsIconSaveOptions icon = WindowsIconSaveOptions::fromSettings();
    EXPECT_EQ(icon.size, 300u);  // the writer takes it as 256
    EXPECT_EQ(icon.colorType, 3u);
    EXPECT_FALSE(icon.resizeSmall);
    const CursorSaveOptions cursor = CursorSaveOptions::fromSettings();
    EXPECT_TRUE(cursor.resizeSmall);
    EXPECT_FALSE(cursor.transparent);
    // The cursor keeps 64 although the Windows icon size was set to 300, which shows the two
    // writers' Size keys are separate.
    EXPECT_EQ(cursor.size, 64u);
    const Os2IconSaveOptions os2 = Os2IconSaveOptions::fromSettings();
    EXPECT_TRUE(os2.version1);
    // Encode was set only for the OS/2 pointer, and the OS/2 icon must not see it.
    EXPECT_FALSE(os2.encode);
    EXPECT_EQ(os2.size, 16u);
    const PointerSaveOptions pointer = PointerSaveOptions::fromSettings();
    EXPECT_TRUE(pointer.encode);
    EXPECT_FALSE(pointer.version1);
    EXPECT_EQ(pointer.colorType, 7u);
}

// Size clamped to 1 ... 256, the directory's byte 0 standing for 256.
TEST_F(BmpWrite, IconSideFollowsSizeAndResizeSmall) {
    struct Case {
        uint32_t size;
        bool resizeSmall;
        uint32_t w, h, side;
    } const cases[] = {{64, false, 100, 50, 64}, {64, false, 20, 10, 20}, {64, true, 20, 10, 64},
                       {0, true, 5, 5, 1},       {1000, true, 5, 5, 256}, {300, false, 400, 10, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " from " << c.w << "x" << c.h);
        IconSaveOptions o;
        o.size = c.size;
        o.resizeSmall = c.resizeSmall;
        const ImageDocument doc = picture(c.w, c.h, 0, MaskKind::None);
        const Bytes ico = writeWith<WriteICOW>(doc, WindowsIconSaveOptions{o});
        // Bytes 6 and 7 are the directory entry's width and height; 256 & 255 is 0.
        EXPECT_EQ(ico[6], c.side & 255);
        EXPECT_EQ(ico[7], c.side & 255);
        // The image's info header starts at 22, after the 6-byte header and one 16-byte entry. Its
        // height is twice the side because it covers colour rows and AND mask.
        EXPECT_EQ(le32(ico, 22 + 4), c.side);
        EXPECT_EQ(le32(ico, 22 + 8), 2 * c.side);
        EXPECT_EQ(le32(ico, 14), ico.size() - 22);  // resource size
        const Bytes cur = writeWith<WriteCUR>(doc, CursorSaveOptions{o});
        EXPECT_EQ(le16(cur, 2), 2u);
        // The hot spot is the centre, side / 2. For example, side 64 gives 32 and side 1 gives 0.
        EXPECT_EQ(le16(cur, 10), c.side / 2);  // hot spot
        EXPECT_EQ(le16(cur, 12), c.side / 2);
        const Bytes os2 = writeWith<WriteICO2>(doc, Os2IconSaveOptions{o});
        // In the OS/2 2.x icon, width sits at 18 and the doubled height at 22, inside the info
        // header that follows the 14-byte file header.
        EXPECT_EQ(le32(os2, 18), c.side);
        EXPECT_EQ(le32(os2, 22), 2 * c.side);
    }
}

TEST_F(BmpWrite, RefusesWhatTheFieldsCannotHold) {
    // 1.x sides are 16-bit: 65,535 fits, 65,536 does not (and nothing is written).
    for (uint32_t w : {65535u, 65536u}) {
        ImageDocument doc = picture(w, 1, 2, MaskKind::None);
        MemoryOutFile out;
        Progress quiet;
        WriteBMP2 writer(out, Os2BmpSaveOptions{.version1 = true});
        if (w <= 65535) {
            writer.write(doc, quiet);
            // Offset 18 is the 1.x header's 16-bit width.
            EXPECT_EQ(le16(out.data(), 18), w);
        } else {
            EXPECT_THROW(writer.write(doc, quiet), IMAGEERROR);
            EXPECT_TRUE(out.data().empty());
        }
    }
    // Offsets and sizes past 32 bits: checked without making the picture.
    struct Plan {
        bmpwrite::Layout layout;
        uint64_t w, h;
        uint32_t bits;
        bool fits;
    } const plans[] = {
        {bmpwrite::Layout::Windows, 32768, 32767, 32, true},    // 4 GiB - 128 KiB + 54
        {bmpwrite::Layout::Windows, 32768, 32768, 32, false},   // 4 GiB + 54
        {bmpwrite::Layout::Os2v2, 65536, 65535, 8, true},
        {bmpwrite::Layout::Os2v2, 65536, 65536, 8, false},
        {bmpwrite::Layout::Windows, 1u << 30, 1, 32, false},     // one row of 4 GiB
        {bmpwrite::Layout::Os2v1, 65535, 65535, 8, true},
        {bmpwrite::Layout::Os2v1, 65535, 65536, 1, false},
    };
    for (const Plan& p : plans) {
        SCOPED_TRACE(testing::Message() << p.w << "x" << p.h << "x" << p.bits);
        if (p.fits) {
            const bmpwrite::FilePlan plan = bmpwrite::planFile(p.layout, p.w, p.h, p.bits);
            // Both sides are widened to 64 bits, so a sum that wrapped past 32 bits would show as
            // a mismatch instead of passing.
            EXPECT_EQ(uint64_t(plan.fileBytes), uint64_t(plan.pixelOffset) + Image::rowBytes(p.w, p.bits) * p.h);
        } else if (p.layout == bmpwrite::Layout::Os2v1) {
            EXPECT_THROW(bmpwrite::planFile(p.layout, p.w, p.h, p.bits), IMAGEERROR);
        } else {
            try {
                bmpwrite::planFile(p.layout, p.w, p.h, p.bits);
                ADD_FAILURE() << "accepted";
            } catch (OUTFILEERROR e) {
                EXPECT_EQ(e, OUTFILEERROR::OffsetTooLarge);
            }
        }
    }
    // Compressed data counts with its own size.
    EXPECT_THROW(bmpwrite::planFile(bmpwrite::Layout::Windows, 10, 10, 8, uint64_t(UINT32_MAX) - 100, true),
                 OUTFILEERROR);

    // A stop asked for during the rows.
    struct Stop : Progress {
        // step() returns true once 3 rows are done; the writer treats that as a stop. Both the
        // plain and the encoded paths must end in Cancelled instead of finishing the file.
        bool step(uint32_t done, uint32_t) override { return done >= 3; }
    } stop;
    ImageDocument doc = picture(10, 10, 0, MaskKind::None);
    for (bool encode : {false, true}) {
        MemoryOutFile out;
        try {
            WriteBMP2(out, Os2BmpSaveOptions{.encode = encode}).write(doc, stop);
            ADD_FAILURE() << "not stopped";
        } catch (OUTFILEERROR e) {
            EXPECT_EQ(e, OUTFILEERROR::Cancelled);
        }
    }
}

// Every depth and compression of the two bitmap writers, read by
// ImageMagick and bmptopnm, and by Pillow, the one of them that reads the
// 64-byte OS/2 2.x header (ImageMagick takes its palette entries for 3
// bytes, bmptopnm refuses it).
TEST_F(BmpWrite, BitmapsReadBackByImageMagickBmptopnmAndPillow) {
    const bool magick = testsupport::installed("convert");
    const bool netpbm = testsupport::installed("bmptopnm") && testsupport::installed("pamtopam");
    const bool pillow = hasPillow();
    if (!magick && !netpbm && !pillow)
        GTEST_SKIP() << "needs ImageMagick (convert), netpbm (bmptopnm, pamtopam) or Pillow for /usr/bin/python3";
    enum class Form { Windows, Os2v1, Os2v2 };
    struct Case {
        const char* name;
        uint32_t w, h, colours;
        MaskKind mask;
        Form form;
        bool encode;
    } const cases[] = {
        {"1 bit", 37, 23, 2, MaskKind::None, Form::Windows, false},
        {"4 bits from 3 colours", 33, 17, 3, MaskKind::None, Form::Windows, false},
        {"4 bits from 4 colours, RLE4", 33, 17, 4, MaskKind::None, Form::Windows, true},
        {"4 bits, RLE4, odd width", 101, 67, 16, MaskKind::None, Form::Windows, true},
        {"8 bits", 35, 21, 17, MaskKind::None, Form::Windows, false},
        {"8 bits, RLE8", 101, 67, 256, MaskKind::None, Form::Windows, true},
        {"8 bits, RLE8, one column", 1, 37, 40, MaskKind::None, Form::Windows, true},
        {"24 bits", 33, 17, 0, MaskKind::None, Form::Windows, false},
        {"24 bits, one pixel", 1, 1, 0, MaskKind::None, Form::Windows, false},
        {"32 bits with alpha", 45, 9, 0, MaskKind::Soft, Form::Windows, false},
        {"32 bits from an indexed picture", 20, 9, 5, MaskKind::TwoLevel, Form::Windows, false},
        {"OS/2 1.x, 1 bit", 35, 21, 2, MaskKind::None, Form::Os2v1, false},
        {"OS/2 1.x, 4 bits", 37, 23, 16, MaskKind::None, Form::Os2v1, false},
        {"OS/2 1.x, 8 bits", 101, 67, 256, MaskKind::None, Form::Os2v1, false},
        {"OS/2 1.x, 24 bits", 33, 17, 0, MaskKind::None, Form::Os2v1, false},
        {"OS/2 2.x, 1 bit", 35, 21, 2, MaskKind::None, Form::Os2v2, false},
        {"OS/2 2.x, 4 bits", 37, 23, 16, MaskKind::None, Form::Os2v2, false},
        {"OS/2 2.x, 8 bits", 101, 67, 256, MaskKind::None, Form::Os2v2, false},
        {"OS/2 2.x, 24 bits", 33, 17, 0, MaskKind::None, Form::Os2v2, false},
        {"OS/2 2.x, RLE8", 101, 67, 256, MaskKind::None, Form::Os2v2, true},
    };
    Oracles oracles;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageDocument doc = picture(c.w, c.h, c.colours, c.mask);
        const Bytes f =
            c.form == Form::Windows
                ? writeWith<WriteBMPW>(doc, BmpSaveOptions{.encode = c.encode})
                : writeWith<WriteBMP2>(doc, Os2BmpSaveOptions{.version1 = c.form == Form::Os2v1, .encode = c.encode});
        // Only the 32-bit Windows case has a mask, and it is Soft, so alpha is kept exactly; the
        // other cases are opaque anyway.
        const Rgba want = expected(doc, true);
        // bmptopnm and Pillow leave the fourth byte of 32-bit pixels aside.
        Rgba rgb = want;
        opaque(rgb);
        if (magick && c.form != Form::Os2v2) {
            // OS/2 1.x files are the only ones reaching this call with os2Size set, since 2.x
            // files are skipped here and their size field holds the headers' size.
            const Rgba got = oracles.magick(f, "bmp:", c.form != Form::Windows);
            EXPECT_EQ(testsupport::differences(want, got), 0u) << "ImageMagick";
        }
        if (netpbm && c.form != Form::Os2v2) {
            const Rgba got = oracles.bmptopnm(f);
            EXPECT_EQ(testsupport::differences(rgb, got), 0u) << "bmptopnm";
        }
        // Pillow 9.4 reads an absolute RLE4 run of odd length one byte short
        // (n / 2 rather than (n + 1) / 2), so RLE4 is left to the others.
        const bool rle4 = c.encode && c.colours > 2 && c.colours <= 16;
        if (pillow && !rle4) {
            const Rgba got = oracles.pillow(f);
            EXPECT_EQ(testsupport::differences(rgb, got), 0u) << "Pillow";
        }
    }
}

// Icons and cursors at every depth, with their masks, read by ImageMagick
// and Pillow. The pictures have the icon's size and colours that fit the
// depth, so what was written is the picture itself.
TEST_F(BmpWrite, IconsAndCursorsReadBackByImageMagickAndPillow) {
    const bool magick = testsupport::installed("convert");
    const bool pillow = hasPillow();
    if (!magick && !pillow) GTEST_SKIP() << "needs ImageMagick (convert) or Pillow for /usr/bin/python3";
    struct Case {
        const char* name;
        bool cursor;
        uint32_t side, colours, colorType;
        MaskKind mask;
        uint32_t bits;
    } const cases[] = {
        {"1 bit", false, 32, 2, 1, MaskKind::TwoLevel, 1},
        {"automatic: black and white", true, 16, 0, 0, MaskKind::None, 1},
        {"automatic: 3 colours give 4 bits", false, 16, 3, 0, MaskKind::TwoLevel, 4},
        {"4 bits", true, 48, 16, 2, MaskKind::TwoLevel, 4},
        {"automatic: 8 bits", false, 32, 200, 0, MaskKind::TwoLevel, 8},
        {"8 bits, no mask", true, 24, 256, 4, MaskKind::None, 8},
        {"automatic: 24 bits", false, 32, 0, 0, MaskKind::TwoLevel, 24},
        {"automatic: soft mask gives 32 bits", false, 40, 0, 0, MaskKind::Soft, 32},
        {"32 bits", true, 32, 7, 7, MaskKind::Soft, 32},
        {"256 pixels", false, 256, 0, 6, MaskKind::TwoLevel, 24},
    };
    Oracles oracles;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageDocument doc = picture(c.side, c.side, c.colours, c.mask);
        // This case gets a BlackFirstPalette picture in place of the 24-bit one. Pixels where (x *
        // y + x) % 3 == 0 take index 1, so both entries appear.
        if (std::string(c.name).find("black and white") != std::string::npos) {
            Image bw = Image::indexed(c.side, c.side, BlackFirstPalette());
            for (uint32_t y = 0; y < c.side; ++y)
                for (uint32_t x = 0; x < c.side; ++x) bw.mutableRow(y)[x] = uint8_t((x * y + x) % 3 == 0);
            doc.setImage(bw);
        }
        IconSaveOptions o;
        o.size = c.side;
        o.colorType = c.colorType;
        const Bytes f = c.cursor ? writeWith<WriteCUR>(doc, CursorSaveOptions{o})
                                 : writeWith<WriteICOW>(doc, WindowsIconSaveOptions{o});
        // Offset 22 + 14 is the bit count in the image's info header, after the 6-byte header and
        // the 16-byte directory entry.
        ASSERT_EQ(le16(f, 22 + 14), c.bits);
        // Without a mask, an all-opaque one.
        const Rgba want = expected(doc, c.bits == 32);
        if (magick) {
            const Rgba got = oracles.magick(f, c.cursor ? "cur:" : "ico:");
            EXPECT_EQ(testsupport::differences(want, got), 0u) << "ImageMagick";
        }
        if (pillow) {
            Rgba got = oracles.pillow(f);
            Rgba rgb = want;
            // Pillow reads a cursor's colours only, leaving its AND mask aside.
            if (c.cursor) opaque(rgb), opaque(got);
            EXPECT_EQ(testsupport::differences(rgb, got), 0u) << "Pillow";
        }
    }
}

// A picture fitted to the icon: the decoders see the side asked for and the
// transparent corner where the picture's was.
TEST_F(BmpWrite, ResizedIconsKeepTheirMaskWhereThePictureHadIt) {
    if (!testsupport::installed("convert")) GTEST_SKIP() << "needs ImageMagick (convert)";
    ImageDocument doc = picture(120, 60, 0, MaskKind::None);
    // The top-left 60x30 quarter of the 120x60 picture is made transparent.
    doc.alphaMask = Image::indexed(120, 60, GreyPalette(), 255);
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 60; ++x) doc.alphaMask.mutableTopRow(y)[x] = 0;
    IconSaveOptions o;
    o.size = 32;
    Oracles oracles;
    for (bool cursor : {false, true}) {
        const Bytes f = cursor ? writeWith<WriteCUR>(doc, CursorSaveOptions{o})
                               : writeWith<WriteICOW>(doc, WindowsIconSaveOptions{o});
        const Rgba got = oracles.magick(f, cursor ? "cur:" : "ico:");
        ASSERT_EQ(got.width, 32u);
        ASSERT_EQ(got.height, 32u);
        // The sampled points lie well inside their quarters of the 32x32 result, away from the
        // borders where resampling could blend values.
        EXPECT_EQ(got.at(3, 3)[3], 0);       // top-left quarter
        EXPECT_EQ(got.at(28, 28)[3], 255);   // bottom right
        EXPECT_EQ(got.at(28, 3)[3], 255);    // top right
    }
}

// Every writer's output read by our own reader gives the picture back.
TEST_F(BmpWrite, RoundTripsThroughOurReader) {
    struct Case {
        const char* name;
        FormatCode code;
        std::function<Bytes(const ImageDocument&)> write;
        uint32_t colours;
        MaskKind mask;
    };
    auto os2 = [](bool v1, bool encode) {
        // The options are given positionally: version1, then encode, as in the designated forms
        // above.
        return [=](const ImageDocument& d) { return writeWith<WriteBMP2>(d, Os2BmpSaveOptions{v1, encode}); };
    };
    auto win = [](bool encode) {
        return [=](const ImageDocument& d) { return writeWith<WriteBMPW>(d, BmpSaveOptions{encode}); };
    };
    // Side 24 matches the 24x24 test pictures, so icons are written without resizing. Any code not
    // listed falls through to the pointer writer.
    auto icon = [](FormatCode code, bool v1, bool encode) {
        return [=](const ImageDocument& d) {
            IconSaveOptions o;
            o.size = 24;
            o.version1 = v1;
            o.encode = encode;
            if (code == FormatCode("ICOW")) return writeWith<WriteICOW>(d, WindowsIconSaveOptions{o});
            if (code == FormatCode("CUR ")) return writeWith<WriteCUR>(d, CursorSaveOptions{o});
            if (code == FormatCode("ICO ")) return writeWith<WriteICO2>(d, Os2IconSaveOptions{o});
            return writeWith<WritePTR>(d, PointerSaveOptions{o});
        };
    };
    const Case cases[] = {
        {"Windows 1 bit", "BMPW", win(false), 2, MaskKind::None},
        {"Windows RLE4", "BMPW", win(true), 12, MaskKind::None},
        {"Windows RLE8", "BMPW", win(true), 180, MaskKind::None},
        {"Windows 32 bits", "BMPW", win(false), 0, MaskKind::Soft},
        {"OS/2 1.x 4 bits", "BMP ", os2(true, false), 5, MaskKind::None},
        {"OS/2 1.x 24 bits", "BMP ", os2(true, false), 0, MaskKind::None},
        {"OS/2 2.x 8 bits", "BMP ", os2(false, false), 99, MaskKind::None},
        {"OS/2 2.x Huffman", "BMP ", os2(false, true), 2, MaskKind::None},
        {"OS/2 2.x RLE4", "BMP ", os2(false, true), 16, MaskKind::None},
        {"OS/2 2.x RLE8", "BMP ", os2(false, true), 256, MaskKind::None},
        {"OS/2 2.x RLE24", "BMP ", os2(false, true), 0, MaskKind::None},
        {"Windows icon", "ICOW", icon("ICOW", false, false), 9, MaskKind::TwoLevel},
        {"Windows icon 32 bits", "ICOW", icon("ICOW", false, false), 0, MaskKind::Soft},
        {"cursor", "CUR ", icon("CUR ", false, false), 200, MaskKind::TwoLevel},
        {"OS/2 icon 1.x", "ICO ", icon("ICO ", true, false), 16, MaskKind::TwoLevel},
        {"OS/2 icon 2.x RLE8", "ICO ", icon("ICO ", false, true), 100, MaskKind::TwoLevel},
        {"OS/2 pointer 2.x RLE24", "PTR ", icon("PTR ", false, true), 0, MaskKind::TwoLevel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool isIcon = c.code != FormatCode("BMPW") && c.code != FormatCode("BMP ");
        // The 31-pixel bitmap width is odd, so rows need padding at every depth. Icons use 24x24
        // to match the icon size.
        const ImageDocument doc = picture(isIcon ? 24 : 31, isIcon ? 24 : 13, c.colours, c.mask);
        const testsupport::Loaded back = testsupport::load(c.write(doc));
        // A nonzero message means the reader reported an error.
        ASSERT_EQ(back.message, 0u);
        // The reader must give both OS/2 1.x and 2.x bitmaps the code "BMP " and Windows bitmaps
        // "BMPW".
        EXPECT_EQ(back.doc.formatCode, c.code);
        const bool soft = c.mask == MaskKind::Soft;
        // A Soft mask is compared exactly; the others are compared after the mask is cut at 128.
        EXPECT_EQ(testsupport::differences(expected(doc, soft), back.picture()), 0u);
    }
}

// --convert reaches each writer by its code and the aliases.
TEST_F(BmpWrite, ConvertWritesEachForm) {
    testsupport::ScratchDir dir("bmp-convert");
    ImageDocument doc = picture(20, 10, 0, MaskKind::None);
    dir.save("in.png", writeWith<WritePNG>(doc, PngSaveOptions{}));
    struct Case {
        const char* format;
        std::vector<uint8_t> start;
    } const cases[] = {{"bmp", {'B', 'M'}},        {"bmpw", {'B', 'M'}},     {"'bmp '", {'B', 'M'}},
                       {"ico", {0, 0, 1, 0}},     {"icow", {0, 0, 1, 0}},   {"cur", {0, 0, 2, 0}},
                       {"'ico '", {'C', 'I'}},    {"ptr", {'C', 'P'}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string outPath = dir.path() + "/out";
        // The old output is removed, so a run that writes nothing cannot pass on the previous
        // case's file.
        std::filesystem::remove(outPath);
        const auto r = testsupport::runCommand(std::string(TABRIX_BINARY) + " --convert " + c.format + " '" +
                                               dir.path() + "/in.png' -o '" + outPath + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes out = testsupport::readFile(outPath);
        ASSERT_GE(out.size(), 16u);
        EXPECT_TRUE(std::equal(c.start.begin(), c.start.end(), out.begin()));
        if (std::string(c.format) == "bmp") {
            // Offset 14 is the info header size: 40 shows that "bmp" gives a Windows bitmap, and
            // 64 shows that "'bmp '" gives an OS/2 2.x one.
            EXPECT_EQ(le32(out, 14), 40u);
        }
        if (std::string(c.format) == "'bmp '") {
            EXPECT_EQ(le32(out, 14), 64u);
        }
    }
}
