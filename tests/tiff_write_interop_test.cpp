// TIFF files Tabrix writes, checked by libtiff: every byte order x
// compression x layout passes `tiffinfo -D` without a warning, decodes with
// `tiff2rgba` to the source picture (JPEG within its tolerance) and shows
// the expected tags in `tiffdump`. Skips when libtiff's tools are missing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <string>

#include "core/image.h"
#include "formats/tiff/tiff.h"
#include "tests/test_support.h"
#include "tests/tiff_write_helpers.h"

using namespace tabrix;
using namespace tiffwrite_test;
using testsupport::Rgba;

namespace {

// All three libtiff tools must be present, since the test below uses tiffinfo, tiff2rgba and
// tiffdump together.
bool haveLibtiffTools() {
    return testsupport::installed("tiffinfo") && testsupport::installed("tiff2rgba") &&
           testsupport::installed("tiffdump");
}

// An uncompressed 8-bit RGBA TIFF, as tiff2rgba -c none writes it.
Rgba readRgbaTiff(const Bytes& file) {
    // Anything other than four samples per pixel (tag 277) or Compression 1 (tag 259) gives an
    // empty Rgba, which then fails the width and height checks of the caller.
    const ParsedTiff p = parseTiff(file);
    if (!p.ok || p.page.value(277) != 4 || p.page.value(259) != 1) return {};
    const uint32_t w = uint32_t(p.page.value(256)), h = uint32_t(p.page.value(257));
    // Strips are joined in tag order, and any bytes past w*h*4 are cut off, so only the leading
    // pixel data counts.
    Bytes data = stripBytes(file, p.page);
    if (data.size() < size_t(w) * h * 4) return {};
    data.resize(size_t(w) * h * 4);
    return Rgba{w, h, data};
}

// Synthetic pictures with edges and gradients, so that every coder has runs,
// repeats and noise to work on.
Image bilevelPicture(uint32_t w, uint32_t h) {
    // Indices 1 and 2 both hold black and 0 and 3 both hold white, so a writer that maps pixels by
    // index instead of by colour would produce wrong bits.
    Palette p;  // two entries of each colour: each must be mapped by its own colour
    for (uint32_t c : {0xFFFFFFu, 0u, 0u, 0xFFFFFFu}) p.append(c);
    Image img = Image::indexed(w, h, p);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int dx = int(x) - int(w / 2), dy = int(y) - int(h / 2);
            // A pixel is black inside a centred disc (squared radius below h*h/6, 3750 for h =
            // 150), flipped wherever (x/16 + y/8) % 5 is zero, which gives both long runs and
            // short stripes.
            const bool black = (dx * dx + dy * dy < int(h * h / 6)) != ((x / 16 + y / 8) % 5 == 0);
            // Black alternates between index 1 and 2 across x, and white between 0 and 3 across y.
            img.mutableTopRow(y)[x] = uint8_t(black ? 1 + (x & 1) : 3 * (y & 1));
        }
    return img;
}

Image greyPicture(uint32_t w, uint32_t h) {
    Image img = Image::indexed(w, h, GreyPalette());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) img.mutableTopRow(y)[x] = uint8_t((x * 255 / w + y) & 255);
    return img;
}

Image palettePicture(uint32_t w, uint32_t h, uint32_t colours) {
    Image img = Image::indexed(w, h, testsupport::colours(colours, 11));
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) img.mutableTopRow(y)[x] = uint8_t((x / 5 + y / 7 * 3) % colours);
    return img;
}

Image rgbPicture(uint32_t w, uint32_t h) {
    // Three bytes per pixel, laid out as red ramp in x, green ramp in y and a sine wave in the
    // third byte for fine detail.
    Image img(w, h, 24, 0);
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* p = img.mutableTopRow(y);
        for (uint32_t x = 0; x < w; ++x) {
            p[3 * x] = uint8_t(x * 255 / w);
            p[3 * x + 1] = uint8_t(y * 255 / h);
            // The sine term keeps the value in 28..228, so it never wraps.
            p[3 * x + 2] = uint8_t(128 + 100 * std::sin(x * 0.05 + y * 0.03));
        }
    }
    return img;
}

Image alphaMask(uint32_t w, uint32_t h) {
    Image m = Image::indexed(w, h, GreyPalette());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) m.mutableTopRow(y)[x] = x < w / 4 ? 0 : x < w / 2 ? 255 : uint8_t(x + y);
    return m;
}

// The source picture as libtiff's RGBA interface gives it: RGB multiplied
// by an unassociated alpha (grey it passes as it is).
Rgba expected(const Image& image, const Image* mask) {
    Image plain = image;
    Rgba r = testsupport::toRgba(plain, mask ? *mask : Image());
    // Only 24-bit pictures are premultiplied, with rounding: colour 200 under alpha 128 becomes
    // (25600 + 127) / 255 = 100.
    if (mask && image.bitsPerPixel() == 24)
        for (size_t i = 0; i < r.px.size(); i += 4)
            for (size_t c = 0; c < 3; ++c) r.px[i + c] = uint8_t((r.px[i + c] * r.px[i + 3] + 127) / 255);
    return r;
}

// code is the TIFF Compression value, t4 the T4Options value passed as is (bit 0 selects 2-D
// coding, bit 2 fill bits), and predictor asks for horizontal differencing.
struct Compression {
    const char* name;
    uint32_t code;
    uint32_t t4 = 0;
    bool predictor = false;
};

enum class Kind { Bilevel, Grey, GreyAlpha, Palette4, Palette8, Rgb, RgbAlpha };

struct LayoutCase {
    const char* name;
    Kind kind;
};

// Returns the dump line that starts at the first occurrence of name, or "" if name is absent; on
// the last line find gives npos and substr takes the rest of the dump.
std::string tagLine(const std::string& dump, const std::string& name) {
    const size_t at = dump.find(name);
    if (at == std::string::npos) return "";
    return dump.substr(at, dump.find('\n', at) - at);
}

TEST(TiffWriteInterop, LibtiffReadsEveryLayoutAndCompression) {
    if (!haveLibtiffTools()) GTEST_SKIP() << "libtiff-tools not installed";
    testsupport::ScratchDir dir("tiffw");
    // Each entry is run for every layout and both byte orders, so this table times layouts times
    // two gives the number of files written.
    const Compression compressions[] = {
        {"none", 1},          {"CCITT RLE", 2},       {"G3 1-D", 3, 0},         {"G3 2-D", 3, 1},
        {"G3 fill", 3, 4},    {"G3 2-D fill", 3, 5},  {"G4", 4},                {"RLE word", 32771},
        {"LZW", 5},           {"LZW predictor", 5, 0, true},                    {"JPEG", 7},
        {"deflate", 8},       {"PackBits", 32773},
    };
    const LayoutCase layouts[] = {
        {"bilevel", Kind::Bilevel}, {"grey", Kind::Grey},        {"grey+alpha", Kind::GreyAlpha},
        {"4-bit palette", Kind::Palette4}, {"8-bit palette", Kind::Palette8}, {"RGB", Kind::Rgb},
        {"RGBA", Kind::RgbAlpha},
    };
    // The odd width makes bilevel rows end mid-byte (301 bits) and 4-bit rows end on a half byte,
    // exercising row padding.
    const uint32_t w = 301, h = 150;
    const Image mask = alphaMask(w, h);
    for (const LayoutCase& l : layouts) {
        Image image;
        const Image* m = nullptr;
        switch (l.kind) {
            case Kind::Bilevel: image = bilevelPicture(w, h); break;
            case Kind::Grey: image = greyPicture(w, h); break;
            // The comma operator sets both the image and the mask pointer in one statement.
            case Kind::GreyAlpha: image = greyPicture(w, h), m = &mask; break;
            case Kind::Palette4: image = palettePicture(w, h, 13); break;
            case Kind::Palette8: image = palettePicture(w, h, 200); break;
            case Kind::Rgb: image = rgbPicture(w, h); break;
            case Kind::RgbAlpha: image = rgbPicture(w, h), m = &mask; break;
        }
        // The expected pixels depend only on the layout, so they are computed once and reused for
        // every compression and byte order.
        const Rgba want = expected(image, m);
        const bool bilevel = l.kind == Kind::Bilevel;
        const bool alpha = m != nullptr;
        const bool greyish = bilevel || l.kind == Kind::Grey || l.kind == Kind::GreyAlpha;
        for (const Compression& c : compressions)
            for (TiffByteOrder order : {TiffByteOrder::Intel, TiffByteOrder::Motorola}) {
                const bool motorola = order == TiffByteOrder::Motorola;
                SCOPED_TRACE(::testing::Message() << l.name << ", " << c.name << ", " << (motorola ? "MM" : "II"));
                TiffSaveOptions o;
                o.byteOrder = order;
                o.compressionBilevel = o.compressionColour = c.code;
                o.t4Options = c.t4;
                o.predictor = c.predictor;
                // Tying BlackIsZero to big-endian files covers both grey photometrics without
                // doubling the loops.
                o.blackIsZero = motorola;  // both photometrics over the matrix
                o.stripSize = 1;
                o.jpeg.quality = 95;
                ImageDocument doc = document(image, m);
                if (c.t4 & 1) doc.setResolution(204, 392, ResolutionUnit::Inch);  // fine: K = 4
                const Bytes file = writeTiff(doc, o);
                const std::string path = dir.path() + "/t.tif";
                // The same file name is overwritten on every iteration.
                dir.save("t.tif", file);

                // libtiff's word-aligned RLE decoder drops the look-ahead it
                // has loaded at the end of a row, so it loses its place in
                // rows that end on an even byte; those strips are checked
                // against the byte-aligned coding below instead.
                const bool libtiffDecodes = !(c.code == 32771 && bilevel);
                // tiffinfo also runs for the cases it cannot decode, though its result is then not
                // checked.
                const testsupport::CliRun info = testsupport::runCommand("tiffinfo -D " + path);
                if (libtiffDecodes) {
                    EXPECT_EQ(info.status, 0);
                    EXPECT_EQ(info.err, "") << "tiffinfo complains";
                }

                // The tags a reader goes by.
                const bool ccitt = c.code == 2 || c.code == 3 || c.code == 4 || c.code == 32771;
                // CCITT codings apply only to bilevel images, and JPEG cannot carry the mask, so
                // in those cases the writer is expected to fall back to Compression 1; for
                // example, RLE word on RGB is written as <1>.
                const uint32_t written = (ccitt && !bilevel) || (c.code == 7 && alpha) ? 1 : c.code;
                // Bilevel images stay 1-bit unless JPEG is written, and the 4-bit palette stays
                // 4-bit; only the remaining cases count as 8-bit for the predictor.
                const bool eightBit = !(bilevel && written != 7) && l.kind != Kind::Palette4;
                bool ok = false;
                const std::string dump = testsupport::output("tiffdump " + path, ok);
                ASSERT_TRUE(ok);
                EXPECT_NE(tagLine(dump, "Compression (259)").find("<" + std::to_string(written) + ">"),
                          std::string::npos) << tagLine(dump, "Compression (259)");
                const bool palette = l.kind == Kind::Palette4 || l.kind == Kind::Palette8;
                // Grey-like layouts expect BlackIsZero (1) in MM files and WhiteIsZero (0) in II
                // files; palette layouts expect 3 unless written as JPEG, which is RGB (2), as are
                // all others.
                const uint32_t photometric = greyish ? (motorola ? 1 : 0) : palette && written != 7 ? 3 : 2;
                EXPECT_NE(tagLine(dump, "Photometric (262)").find("<" + std::to_string(photometric) + ">"),
                          std::string::npos) << tagLine(dump, "Photometric (262)");
                // Exactly one extra sample of type 2, unassociated alpha, and no tag at all
                // without a mask.
                EXPECT_EQ(tagLine(dump, "ExtraSamples (338)"), alpha ? "ExtraSamples (338) SHORT (3) 1<2>" : "");
                // The Predictor tag appears only with LZW, and is 2 only when it was asked for and
                // the samples are eight bits.
                if (written == 5)
                    EXPECT_NE(tagLine(dump, "Predictor (317)").find(c.predictor && eightBit ? "<2>" : "<1>"),
                              std::string::npos);
                else
                    EXPECT_EQ(tagLine(dump, "Predictor (317)"), "");
                // FillOrder is written exactly for CCITT-coded bilevel images and never otherwise.
                EXPECT_EQ(!tagLine(dump, "FillOrder (266)").empty(), ccitt && bilevel);
                EXPECT_EQ(tagLine(dump, "JPEGTables (347)").empty(), written != 7);
                // The header's first two bytes name the byte order: II for Intel, MM for Motorola.
                EXPECT_NE(dump.find(motorola ? "Magic: 0x4d4d" : "Magic: 0x4949"), std::string::npos);

                // Tag checks above still apply to word-aligned RLE bilevel files; their pixel data
                // is verified by the next test instead.
                if (!libtiffDecodes) continue;
                // -c none makes the converted file readable by readRgbaTiff, which accepts only
                // uncompressed RGBA.
                ASSERT_TRUE(testsupport::run("tiff2rgba -c none " + path + " " + dir.path() + "/rgba.tif"));
                const Rgba got = readRgbaTiff(dir.load("rgba.tif"));
                ASSERT_EQ(got.width, w);
                ASSERT_EQ(got.height, h);
                // worst is the largest per-byte difference and sum the total, used for the mean
                // under JPEG.
                uint32_t worst = 0;
                uint64_t sum = 0;
                for (size_t i = 0; i < got.px.size(); ++i) {
                    const uint32_t d = uint32_t(std::abs(int(got.px[i]) - int(want.px[i])));
                    worst = std::max(worst, d);
                    sum += d;
                }
                if (written == 7) {
                    // Quality 95: small on average; a bilevel picture's edges ring more.
                    EXPECT_LE(double(sum) / double(got.px.size()), bilevel ? 6.0 : 1.5);
                    EXPECT_LE(worst, bilevel ? 160u : 40u);
                } else {
                    // Lossless codings must match exactly, except that alpha layouts may differ by
                    // one from libtiff's premultiplication rounding.
                    EXPECT_LE(worst, alpha ? 1u : 0u) << "libtiff rounds when it multiplies by alpha";
                }
            }
    }
}

TEST(TiffWriteInterop, WordAlignedRleIsByteAlignedRowsPaddedToEvenLength) {
    // Compression 2 is checked against libtiff above; 32771 is the same rows,
    // each padded to a 16-bit boundary of the strip.
    const uint32_t w = 301, h = 150;
    const Image image = bilevelPicture(w, h);
    for (bool blackIsZero : {false, true}) {
        SCOPED_TRACE(blackIsZero ? "black is zero" : "white is zero");
        TiffSaveOptions o;
        o.blackIsZero = blackIsZero;
        o.compressionBilevel = 32771;
        // With strip size 0 the writer produced two strips here, as the assertion below requires.
        o.stripSize = 0;
        ImageDocument doc = document(image);
        const Bytes word = writeTiff(doc, o);
        const ParsedTiff p = parseTiff(word);
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(p.page.values.at(273).size(), 2u) << "rows restart in each strip";
        Bytes want;
        o.compressionBilevel = 2;
        // Each row is coded alone as a one-row image, so its code starts on a byte boundary
        // exactly as a row of word-aligned RLE must.
        for (uint32_t y = 0; y < h; ++y) {
            Image row = Image::indexed(w, 1, image.palette());
            // Indexed images keep one byte per pixel in memory, so w bytes copy a whole row.
            std::memcpy(row.mutableTopRow(0), image.topRow(y), w);
            ImageDocument one = document(row);
            const Bytes file = writeTiff(one, o);
            const Bytes coded = stripBytes(file, parseTiff(file).page);
            want.insert(want.end(), coded.begin(), coded.end());
            // Since every row is padded to even length, the running total stays even, so padding
            // against it equals padding within each strip.
            if (want.size() % 2) want.push_back(0);
        }
        // stripBytes joins both strips, matching the rows joined above.
        EXPECT_EQ(stripBytes(word, p.page), want);
    }
}

TEST(TiffWriteInterop, ConvertCommandWithSettings) {
    if (!haveLibtiffTools()) GTEST_SKIP() << "libtiff-tools not installed";
    testsupport::ScratchDir dir("tiffcli");
    const std::string tabrix = TABRIX_BINARY;
    const std::string source = std::string(TABRIX_TEST_DATA) + "/../../samples/photo-256.gif";
    const std::string ref = dir.path() + "/ref.pam";
    // The reference pixels come from Tabrix's own decoder, so the check below is independent of
    // the GIF reader used by libtiff.
    ASSERT_TRUE(testsupport::run(tabrix + " --decode " + source + " -o " + ref));
    const Rgba want = testsupport::readPam(ref);
    ASSERT_GT(want.width, 0u);
    // Each case pairs command-line settings with the Compression value tiffdump must show; the
    // first keeps the default.
    const struct {
        const char* settings;
        const char* compression;
    } cases[] = {
        {"", "<1>"},
        {"--set 'SaveOptions\\TIFF\\Compression\\Color=5' --set 'SaveOptions\\TIFF\\Predictor=2' "
         "--set 'SaveOptions\\TIFF\\ByteOrder=1'", "<5>"},
        {"--set 'SaveOptions\\TIFF\\Compression\\Color=8' --set 'SaveOptions\\TIFF\\StripSize=4'", "<8>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        const std::string out = dir.path() + "/out.tif";
        const testsupport::CliRun r =
            testsupport::runCommand(tabrix + " --convert tiff " + c.settings + " " + source + " -o " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        bool ok = false;
        const std::string dump = testsupport::output("tiffdump " + out, ok);
        ASSERT_TRUE(ok);
        EXPECT_NE(tagLine(dump, "Compression (259)").find(c.compression), std::string::npos);
        ASSERT_TRUE(testsupport::run("tiff2rgba -c none " + out + " " + dir.path() + "/rgba.tif"));
        // All three settings are lossless, so the TIFF must decode to exactly the reference
        // pixels.
        EXPECT_EQ(testsupport::differences(want, readRgbaTiff(dir.load("rgba.tif"))), 0u);

        // Nothing is patched afterwards: a pipe takes the same file.
        const std::string piped = dir.path() + "/piped.tif";
        // -o - writes to standard output; the file captured through cat must equal the one written
        // to disk byte for byte.
        ASSERT_EQ(testsupport::runCommand(tabrix + " --convert tiff " + c.settings + " " + source + " -o - | cat > " +
                                          piped).status,
                  0);
        EXPECT_EQ(dir.load("piped.tif"), dir.load("out.tif"));
    }
}

}  // namespace
