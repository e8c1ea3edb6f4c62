// WBMP, XBM and XPM: the reference corpus and suite files, crafted files for
// each layout and fault, exact writer output, round trips, netpbm reading
// what the writers produce, and the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/pipeline.h"
#include "core/settings.h"
#include "core/strings.h"
#include "formats/registry.h"
#include "formats/wbmp/wbmp.h"
#include "formats/xbm/xbm.h"
#include "formats/xpm/xpm.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Saved save(ImageDocument doc, FormatCode code, std::shared_ptr<const FormatOptions> options = nullptr) {
    SaveOptions so;
    so.format = std::move(options);
    return saveToMemory(std::move(doc), code, so);
}

Saved save(const Image& image, FormatCode code, std::shared_ptr<const FormatOptions> options = nullptr) {
    ImageDocument doc;
    doc.setImage(image);
    return save(std::move(doc), code, std::move(options));
}

Image bilevel(uint32_t w, uint32_t h) {
    Image image = Image::indexed(w, h, WhiteFirstPalette());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) image.mutableTopRow(y)[x] = uint8_t((x * 5 + y * 3) % 7 < 3);
    return image;
}

// Corpus rows of one code whose file lies under prefix.
void checkCorpus(const std::string& prefix, const std::string& code) {
    int checked = 0;
    for (const ManifestRow& row : readManifest(kData + "/corpus/manifest.tsv")) {
        if (row.path.rfind(prefix, 0) != 0) continue;
        SCOPED_TRACE(row.path);
        const Loaded l = loadFile(kData + "/corpus/" + row.path);
        ++checked;
        if (row.expect == "unrecognised") {
            EXPECT_EQ(l.message, msg::UnrecognizedFormat);
            continue;
        }
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode::fromString(code));
        // This file holds ImageMagick's 224-colour reduction of its source,
        // not the source pixels the manifest names (GraphicsMagick differs
        // from them in the same 157 pixels): ImageMagick's decode is the
        // reference.
        const Rgba ref = row.path == "xpm/im-transparent.xpm"
                             ? readPam(kData + "/xpm/ref/im-transparent-imagemagick.pam")
                             : readPam(kData + "/corpus/" + row.ref);
        ASSERT_GT(ref.width, 0u) << "reference missing: " << row.ref;
        EXPECT_EQ(differences(ref, l.picture()), 0u);
    }
    EXPECT_GT(checked, 0);
}

// The suite files listed in <dir>/suite.tsv.
void checkSuite(const std::string& dir) {
    std::ifstream in(kData + "/" + dir + "/suite.tsv");
    std::string line;
    std::getline(in, line);
    int checked = 0;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string file, code, ref;
        std::getline(ss, file, '\t');
        std::getline(ss, code, '\t');
        std::getline(ss, ref, '\t');
        SCOPED_TRACE(file);
        const Loaded l = loadFile(kData + "/" + dir + "/" + file);
        ++checked;
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode::fromString(code));
        EXPECT_EQ(differences(readPam(kData + "/" + dir + "/" + ref), l.picture()), 0u);
    }
    EXPECT_GT(checked, 0);
}

// Reads what netpbm's converter makes of a file, through pamtopam.
Rgba throughNetpbm(const ScratchDir& dir, const std::string& file, const std::string& converter) {
    const std::string out = dir.path() + "/netpbm.pam";
    // Not run(), which sends the output to /dev/null.
    if (std::system((converter + " " + dir.path() + "/" + file + " | pamtopam > " + out).c_str()) != 0) return {};
    Rgba r = readPam(out);
    // Bitmaps come back as BLACKANDWHITE samples of maxval 1.
    if (slurp(out).find("TUPLTYPE BLACKANDWHITE") != std::string::npos)
        for (size_t i = 0; i < r.px.size(); i += 4)
            for (size_t k = 0; k < 3; ++k) r.px[i + k] = uint8_t(r.px[i + k] * 255);
    return r;
}

class XbmXpmWbmpTest : public SettingsTest {};

}  // namespace

// ---------------------------------------------------------------- WBMP

TEST_F(XbmXpmWbmpTest, WbmpCorpusRowsMatchTheirReferences) { checkCorpus("wbmp/", "WBMP"); }

TEST_F(XbmXpmWbmpTest, WbmpReadsMultiByteSizesAndHeaderExtensions) {
    // Width 130 (0x81 0x02), height 2, two extension bytes in the fixed header.
    Bytes file = {0, 0x80, 0x80, 0x00, 0x81, 0x02, 2};
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t i = 0; i < 17; ++i) file.push_back(y == 0 ? 0x80 : 0x7F);
    const Loaded l = load(file);
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    ASSERT_EQ(l.doc.image().width(), 130u);
    const Rgba p = l.picture();
    EXPECT_EQ(p.at(0, 0)[0], 255) << "a set bit is white";
    EXPECT_EQ(p.at(1, 0)[0], 0);
    EXPECT_EQ(p.at(0, 1)[0], 0);
    EXPECT_EQ(p.at(1, 1)[0], 255);
}

TEST_F(XbmXpmWbmpTest, WbmpWrongTypeIsItsOwnErrorWhenReadDirectly) {
    const Bytes file = {1, 0, 8, 1, 0xFF};
    EXPECT_EQ(load(file).message, msg::UnrecognizedFormat);
    MemoryInStream s(file.data(), file.size());
    ReadProgress quiet;
    ImageDocument doc;
    ReadWBMP reader(s);
    EXPECT_THROW(reader.read(doc, quiet), WBMPERROR);
}

// Shortest integers, a zero fixed header, white as 1, top row first.
TEST_F(XbmXpmWbmpTest, WbmpWriterOutputIsExact) {
    Image image = Image::indexed(200, 2, BlackFirstPalette());
    image.mutableTopRow(0)[0] = 1;    // white
    image.mutableTopRow(1)[199] = 1;  // white
    const Saved s = save(image, "WBMP");
    ASSERT_EQ(s.message, 0u) << loadString(s.message);
    Bytes want = {0, 0, 0x81, 0x48, 2};
    want.resize(5 + 2 * 25, 0);
    want[5] = 0x80;
    want[5 + 25 + 24] = 0x01;
    EXPECT_EQ(s.bytes, want);
}

TEST_F(XbmXpmWbmpTest, WbmpRoundTripAndNetpbmReadsIt) {
    const Image image = bilevel(35, 21);
    const Saved s = save(image, "WBMP");
    ASSERT_EQ(s.message, 0u);
    const Loaded back = load(s.bytes);
    ASSERT_EQ(back.message, 0u);
    EXPECT_EQ(back.doc.formatCode, FormatCode("WBMP"));
    EXPECT_EQ(differences(toRgba(image, Image()), back.picture()), 0u);
    if (!installed("wbmptopbm")) GTEST_SKIP() << "needs netpbm";
    ScratchDir dir("wbmp-netpbm");
    dir.save("out.wbmp", s.bytes);
    EXPECT_EQ(differences(toRgba(image, Image()), throughNetpbm(dir, "out.wbmp", "wbmptopbm")), 0u);
}

// ---------------------------------------------------------------- XBM

TEST_F(XbmXpmWbmpTest, XbmCorpusAndSuiteFilesMatchTheirReferences) {
    checkCorpus("xbm/", "XBM ");
    checkSuite("xbm");
}

// X10 words hold 16 pixels, least significant bit first, and rows pad to a
// whole word; X11 bytes hold 8. Decimal values count too.
TEST_F(XbmXpmWbmpTest, XbmReadsBytesAndWords) {
    const std::string x11 = "#define t_width 10\n#define t_height 2\nstatic char t_bits[] = {\n"
                            "0x01, 0x02, 0xFE, 3 };\n";
    const std::string x10 = "/* x10 */\n#define t_width 18\n#define t_height 1\n"
                            "static short t_bits[] = { 0x8001, 0x0002 };\n";
    const Loaded a = load(text(x11));
    ASSERT_EQ(a.message, 0u) << loadString(a.message);
    const Rgba pa = a.picture();
    auto black = [](const Rgba& p, uint32_t x, uint32_t y) { return p.at(x, y)[0] == 0; };
    EXPECT_TRUE(black(pa, 0, 0));
    EXPECT_FALSE(black(pa, 1, 0));
    EXPECT_TRUE(black(pa, 9, 0));
    EXPECT_FALSE(black(pa, 0, 1));
    EXPECT_TRUE(black(pa, 1, 1));
    EXPECT_TRUE(black(pa, 8, 1) && black(pa, 9, 1));
    const Loaded b = load(text(x10));
    ASSERT_EQ(b.message, 0u) << loadString(b.message);
    const Rgba pb = b.picture();
    EXPECT_TRUE(black(pb, 0, 0));
    EXPECT_TRUE(black(pb, 15, 0));
    EXPECT_FALSE(black(pb, 16, 0));
    EXPECT_TRUE(black(pb, 17, 0));
}

TEST_F(XbmXpmWbmpTest, XbmDamagedFilesAreRefusedOrShownInPart) {
    const std::string head = "#define t_width 8\n#define t_height 3\nstatic char t_bits[] = {\n";
    struct Case {
        const char* name;
        std::string file;
        uint32_t message;
        uint32_t height;
    } cases[] = {
        {"too few values", head + "0xFF, 0x00 };\n", msg::DataIntegrityError, 3},
        {"a word", head + "0xFF, zero, 0x00 };\n", msg::DataIntegrityError, 3},
        {"0x without digits", head + "0x, 0, 0 };\n", msg::DataIntegrityError, 3},
        {"cut off", head + "0xFF, 0x", msg::UnexpectedEndOfFile, 3},
        {"huge header alone",
         "#define t_width 40000\n#define t_height 40000\nstatic char t_bits[] = {\n0x00 };\n",
         msg::UnexpectedEndOfFile, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(text(c.file));
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        EXPECT_EQ(l.doc.image().height(), c.height);
    }
}

TEST_F(XbmXpmWbmpTest, XbmWriterRoundTripAndNetpbmReadsIt) {
    const Image image = bilevel(35, 21);
    const Saved s = save(image, "XBM ");
    ASSERT_EQ(s.message, 0u);
    const std::string file(s.bytes.begin(), s.bytes.end());
    EXPECT_EQ(file.rfind("#define image_width 35\n#define image_height 21\nstatic unsigned char image_bits[] = {", 0),
              0u)
        << file.substr(0, 100);
    const Loaded back = load(s.bytes);
    ASSERT_EQ(back.message, 0u) << loadString(back.message);
    EXPECT_EQ(differences(toRgba(image, Image()), back.picture()), 0u);
    if (!installed("xbmtopbm")) GTEST_SKIP() << "needs netpbm";
    ScratchDir dir("xbm-netpbm");
    dir.save("out.xbm", s.bytes);
    EXPECT_EQ(differences(toRgba(image, Image()), throughNetpbm(dir, "out.xbm", "xbmtopbm")), 0u);
}

// ---------------------------------------------------------------- XPM

TEST_F(XbmXpmWbmpTest, XpmCorpusAndSuiteFilesMatchTheirReferences) {
    checkCorpus("xpm/", "XPM ");
    checkSuite("xpm");
}

TEST_F(XbmXpmWbmpTest, XpmColourNamesAndNumbers) {
    struct Case {
        const char* text;
        std::optional<uint32_t> rgb;
    } cases[] = {
        {"#FFF", 0xFFFFFF},
        {"#1a2", 0x11AA22},
        {"#7D74D3", 0x7D74D3},
        {"#123456789", 0x124578},
        {"#FFFF0000abcd", 0xFF00AB},
        {"green", 0x00FF00},
        {"Gray", 0xBEBEBE},
        {"gray42", 0x6B6B6B},
        {"Light Goldenrod Yellow", 0xFAFAD2},
        {"lightgoldenrodyellow", 0xFAFAD2},
        {"grey100", 0xFFFFFF},
        {"#12345", std::nullopt},
        {"#GGGGGG", std::nullopt},
        {"#", std::nullopt},
        {"None", std::nullopt},
        {"chartreuse9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(xpm::parseColour(c.text), c.rgb);
    }
}

// The colour key wins over grey and mono; symbolic names are skipped; a
// value may be several words; None makes the pixel transparent.
TEST_F(XbmXpmWbmpTest, XpmColourEntriesAndVersions) {
    const std::string xpm3 = "/* XPM */\nstatic char *x[] = {\n\"4 1 4 1\",\n"
                             "\"a m white c red\",\n\"b s border c light grey\",\n\"c m black\",\n"
                             "\"d c None\",\n/* pixels */ \"abcd\"\n};\n";
    const std::string xpm1 = "#define x_format 1\n#define x_width 4\n#define x_height 1\n#define x_ncolors 4\n"
                             "#define x_chars_per_pixel 1\nstatic char *x_colors[] = {\n\"a\", \"red\",\n"
                             "\"b\", \"#D3D3D3\",\n\"c\", \"black\",\n\"d\", \"None\"\n};\n"
                             "static char *x_mono[] = {\"a\", \"white\"};\nstatic char *x_pixels[] = {\n\"abcd\"\n};\n";
    const std::string xpm2 = "! XPM2\n4 1 4 1\na c red\nb c lightgray\nc m black\nd c none\nabcd\n";
    // Three characters per pixel, keys sharing their first characters.
    const std::string wide = "/* XPM */\nstatic char *x[] = {\n\"4 1 4 3\",\n\"aaa c red\",\n\"aab c #D3D3D3\",\n"
                             "\"aba c #000\",\n\"baa c None\",\n\"aaaaabababaa\"\n};\n";
    for (const auto& [name, file] : {std::pair{"XPM3", xpm3}, {"XPM1", xpm1}, {"XPM2", xpm2}, {"3 per pixel", wide}}) {
        SCOPED_TRACE(name);
        const Loaded l = load(text(file));
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("XPM "));
        const Rgba p = l.picture();
        ASSERT_EQ(p.width, 4u);
        const std::vector<uint8_t> want = {255, 0, 0, 255, 211, 211, 211, 255, 0, 0, 0, 255};
        EXPECT_EQ(std::vector<uint8_t>(p.px.begin(), p.px.begin() + 12), want);
        EXPECT_EQ(p.at(3, 0)[3], 0) << "None is transparent";
    }
}

// More than 256 colours give a true-colour picture.
TEST_F(XbmXpmWbmpTest, XpmOfManyColoursReadsAsTrueColour) {
    const uint32_t n = 300;
    std::string file = "/* XPM */\nstatic char *x[] = {\n\"" + std::to_string(n) + " 1 " + std::to_string(n) + " 2\",\n";
    auto key = [](uint32_t i) { return std::string{char('A' + i / 26), char('a' + i % 26)}; };
    char colour[8];
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(colour, sizeof colour, "%06X", i * 0x10101 % 0xFFFFFF);
        file += "\"" + key(i) + " c #" + colour + "\",\n";
    }
    file += "\"";
    for (uint32_t i = 0; i < n; ++i) file += key(n - 1 - i);
    file += "\"\n};\n";
    const Loaded l = load(text(file));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    ASSERT_EQ(l.doc.image().bitsPerPixel(), 24u);
    const Rgba p = l.picture();
    for (uint32_t x : {0u, 150u, 299u}) {
        const uint32_t rgb = (n - 1 - x) * 0x10101 % 0xFFFFFF;
        EXPECT_EQ(p.at(x, 0)[0], uint8_t(rgb >> 16));
        EXPECT_EQ(p.at(x, 0)[2], uint8_t(rgb));
    }
}

TEST_F(XbmXpmWbmpTest, XpmDamagedFilesGiveTheirMessages) {
    const std::string start = "/* XPM */\nstatic char *x[] = {\n";
    struct Case {
        const char* name;
        std::string file;
        uint32_t message;
        uint32_t height;  // of the picture kept
    } cases[] = {
        {"unknown colour name", start + "\"2 1 2 1\",\n\"a c red\",\n\"b c blurple\",\n\"ab\"\n};\n",
         msg::XpmUnknownColor, 0},
        {"entry without a key", start + "\"2 1 2 1\",\n\"a c red\",\n\"b\",\n\"ab\"\n};\n", msg::XpmColorMapError, 0},
        {"table cut short", start + "\"2 1 3 1\",\n\"a c red\",\n\"b c blue\"\n};\n\"abababababab\"",
         msg::XpmColorMapError, 0},
        {"unknown pixel", start + "\"2 2 1 1\",\n\"a c red\",\n\"aa\",\n\"az\"\n};\n", msg::XpmUnknownPixel, 2},
        {"short pixel string", start + "\"4 2 1 2\",\n\"aa c red\",\n\"aaaaaaaa\",\n\"aaa\"\n};\n",
         msg::XpmUnknownPixel, 2},
        {"missing rows", start + "\"2 3 1 1\",\n\"a c red\",\n\"aa\"\n};\n", msg::XpmUnknownPixel, 3},
        {"colours the file cannot hold", start + "\"2 1 100000000 1\",\n\"a c red\",\n\"aa\"\n};\n",
         msg::XpmHeaderError, 0},
        {"characters per pixel the file cannot hold", start + "\"2 1 1 4000000000\",\n\"a c red\",\n\"aa\"\n};\n",
         msg::XpmHeaderError, 0},
        {"no characters per pixel", start + "\"2 1 1 0\",\n\"a c red\",\n\"aa\"\n};\n", msg::UnrecognizedFormat, 0},
        {"rows wider than the file", start + "\"60000 60000 1 1\",\n\"a c red\",\n\"aa\"\n};\n",
         msg::XpmHeaderError, 0},
        {"giant picture, one row", start + "\"5000 5000 1 1\",\n\"a c red\",\n\"" + std::string(5000, 'a') + "\"\n};\n",
         msg::UnexpectedEndOfFile, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto begin = std::chrono::steady_clock::now();
        const Loaded l = load(text(c.file));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        EXPECT_EQ(l.doc.image().height(), c.height);
    }
    // The rows before the fault stay.
    const Loaded l = load(text(start + "\"2 2 2 1\",\n\"a c red\",\n\"b c blue\",\n\"ab\",\n\"a?\"\n};\n"));
    EXPECT_EQ(l.message, msg::XpmUnknownPixel);
    const Rgba p = l.picture();
    EXPECT_EQ(p.at(1, 0)[2], 255);
    EXPECT_EQ(p.at(0, 1)[0], 255);
}

// Both versions read back exactly, transparency included; XPM3 also
// through netpbm's xpmtoppm.
TEST_F(XbmXpmWbmpTest, XpmWritersRoundTrip) {
    ImageDocument masked;
    masked.setImage(indexed(37, 23, colours(16, 4), 6));
    masked.alphaMask = maskOf(37, 23, true, 3);
    ImageDocument plain;
    plain.setImage(indexed(30, 20, colours(200, 2), 9));  // two characters per pixel
    Image few(12, 7, 24, 0);
    for (uint32_t y = 0; y < 7; ++y)
        for (uint32_t x = 0; x < 12; ++x) few.mutableTopRow(y)[3 * x + (x + y) % 3] = uint8_t(40 * x);
    ImageDocument trueFew;
    trueFew.setImage(few);
    struct Case {
        const char* name;
        const ImageDocument& doc;
    } cases[] = {{"16 colours and a mask", masked}, {"200 colours", plain}, {"24-bit, few colours", trueFew}};
    ScratchDir dir("xpm-netpbm");
    for (const auto& c : cases) {
        for (const uint32_t type : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.name) + (type ? " XPM1" : " XPM3"));
            XpmSaveOptions options;
            options.type = type;
            const Saved s = save(c.doc, "XPM ", std::make_shared<OptionsOf<XpmSaveOptions>>(options));
            ASSERT_EQ(s.message, 0u) << loadString(s.message);
            const std::string file(s.bytes.begin(), s.bytes.end());
            EXPECT_EQ(file.rfind(type ? "#define image_format 1\n" : "/* XPM */\n", 0), 0u);
            const Rgba want = toRgba(c.doc.image(), c.doc.alphaMask);
            const Loaded back = load(s.bytes);
            ASSERT_EQ(back.message, 0u) << loadString(back.message);
            EXPECT_EQ(differences(want, back.picture()), 0u);
            if (type == 0 && installed("xpmtoppm")) {
                dir.save("out.xpm", s.bytes);
                Rgba theirs = throughNetpbm(dir, "out.xpm", "xpmtoppm");
                ASSERT_GT(theirs.width, 0u);
                // xpmtoppm gives the colours; its alpha goes to another file.
                Rgba opaque = want;
                for (size_t i = 0; i < opaque.px.size(); i += 4)
                    if (opaque.px[i + 3] == 0) theirs.px[i] = theirs.px[i + 1] = theirs.px[i + 2] = 0,
                                                opaque.px[i] = opaque.px[i + 1] = opaque.px[i + 2] = 0;
                for (size_t i = 3; i < opaque.px.size(); i += 4) opaque.px[i] = 255;
                EXPECT_EQ(differences(opaque, theirs), 0u);
            }
        }
    }
}

// A photo has far more than 256 colours: it is reduced, not refused.
TEST_F(XbmXpmWbmpTest, XpmWriterReducesTrueColourPhotos) {
    const Image photo = shadedPhoto(64, 48, 7);
    const Saved s = save(photo, "XPM ");
    ASSERT_EQ(s.message, 0u) << loadString(s.message);
    const Loaded back = load(s.bytes);
    ASSERT_EQ(back.message, 0u) << loadString(back.message);
    EXPECT_EQ(back.doc.image().bitsPerPixel(), 8u);
    EXPECT_LE(back.doc.image().palette().count(), 256u);
    EXPECT_EQ(back.doc.image().width(), 64u);
}

TEST_F(XbmXpmWbmpTest, XpmTypeSettingPicksTheVersion) {
    ASSERT_TRUE(settings::addOverride("SaveOptions\\XPM\\Type=1"));
    const Saved s = save(indexed(4, 4, colours(3, 1), 1), "XPM ");
    ASSERT_EQ(s.message, 0u);
    EXPECT_EQ(std::string(s.bytes.begin(), s.bytes.begin() + 22), "#define image_format 1");
}

// Every writer stops at the row where progress asks it to, with nothing
// after it.
TEST_F(XbmXpmWbmpTest, WritersStopWhenAskedAfterARow) {
    class StopAfter : public Progress {
    public:
        bool step(uint32_t done, uint32_t) override { return done >= 3; }
    };
    const Image image = bilevel(64, 40);
    for (const char* code : {"WBMP", "XBM ", "XPM ", "PBM ", "PGM ", "PPM "}) {
        SCOPED_TRACE(code);
        ImageDocument doc;
        doc.setImage(image);
        MemoryOutFile full, cut;
        Progress never;
        StopAfter stop;
        ASSERT_EQ(saveDocument(builtinFormats(), doc, FormatCode::fromString(code), full, never, SaveOptions{}), 0u);
        ImageDocument again;
        again.setImage(image);
        saveDocument(builtinFormats(), again, FormatCode::fromString(code), cut, stop, SaveOptions{});
        EXPECT_LT(cut.data().size(), full.data().size() / 2);
        EXPECT_NE(again.formatCode, FormatCode::fromString(code)) << "a cancelled save set the code";
    }
}

TEST_F(XbmXpmWbmpTest, CommandLineConvertsToEachCode) {
    ScratchDir dir("xbm-cli");
    const std::string t = TABRIX_BINARY;
    const std::string in = kData + "/corpus/pnm/p6-raw.ppm";
    for (const char* code : {"WBMP", "XBM", "XPM"}) {
        SCOPED_TRACE(code);
        const std::string out = dir.path() + "/out." + code;
        const CliRun r = runCommand(t + " --convert " + code + " " + in + " -o " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        const Loaded back = loadFile(out);
        ASSERT_EQ(back.message, 0u) << loadString(back.message);
        EXPECT_EQ(back.doc.formatCode.str().substr(0, std::string(code).size()), code);
        EXPECT_EQ(back.doc.image().width(), 101u);
    }
}
