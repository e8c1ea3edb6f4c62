// Reading PAM (P7) files: every tuple type Tabrix reads at several MAXVALs,
// damaged headers and data, the files `tabrix --decode` writes, and files
// netpbm and ImageMagick write (skipped when they are not installed).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "formats/registry.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

// The result of one load: the document, the message code (0 for success) and how many times the
// reader reported an image ready.
struct Loaded {
    ImageDocument doc;
    uint32_t message = 0;
    int imagesReady = 0;
    // Combines the image with its alpha mask into RGBA for comparison.
    Rgba picture() const { return toRgba(doc.image(), doc.alphaMask); }
};

struct Watch : ReadProgress {
    int imagesReady = 0;
    // Counted by load, so a test can tell a file refused before any image from one that failed
    // part way.
    void imageReady() override { ++imagesReady; }
};

// A bufferSize of 0 uses the default. The message loadDocument returns is kept for the caller to
// check, not checked here.
Loaded load(const Bytes& bytes, uint32_t bufferSize = 0) {
    Loaded r;
    MemoryInStream s(bytes.data(), bytes.size(), bufferSize);
    Watch watch;
    r.message = loadDocument(builtinFormats(), s, r.doc, watch);
    r.imagesReady = watch.imagesReady;
    return r;
}

// The whole file is read into memory first and then loaded like any buffer.
Loaded loadPath(const std::string& path) { return load(readFile(path)); }

std::string header(uint32_t w, uint32_t h, uint32_t depth, uint32_t maxval, const std::string& tuple) {
    // Header lines in a fixed order, with single spaces and LF line ends. Tests that need other
    // layouts write the header by hand.
    return "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " + std::to_string(depth) +
           "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + tuple + "\nENDHDR\n";
}

// The header, then the samples at one byte each, or two (high byte first)
// above MAXVAL 255.
Bytes pam(const std::string& head, const std::vector<uint32_t>& samples, uint32_t maxval) {
    // For MAXVAL above 255 each sample is two bytes, high byte first: 700 at MAXVAL 1000 becomes
    // 0x02 0xBC.
    Bytes f(head.begin(), head.end());
    for (uint32_t v : samples) {
        if (maxval > 255) f.push_back(uint8_t(v >> 8));
        f.push_back(uint8_t(v));
    }
    return f;
}

// What a picture of these samples looks like: grey and colour scaled to 8
// bits with rounding, black-and-white as black and white.
Rgba expected(uint32_t w, uint32_t h, const std::string& tuple, uint32_t maxval, const std::vector<uint32_t>& samples) {
    // Depth follows the tuple name: 1 for grey or black-and-white and 3 for RGB, plus one with
    // _ALPHA, the alpha sample coming last.
    const bool alpha = tuple.ends_with("_ALPHA");
    const bool colour = tuple.starts_with("RGB");
    const uint32_t depth = (colour ? 3 : 1) + (alpha ? 1 : 0);
    // Scales to 0..255, rounding halves away from zero. MAXVAL 15 with sample 7 gives 119; MAXVAL
    // 1000 with sample 500 gives 127.5, so 128; MAXVAL 1 gives 0 or 255.
    auto eight = [&](uint32_t v) { return uint8_t(std::lround(double(v) * 255.0 / maxval)); };
    Rgba r{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        const uint32_t* s = &samples[i * depth];
        uint8_t* d = &r.px[i * 4];
        d[0] = eight(s[0]);
        // Grey and black-and-white copy their one sample into all three colour channels.
        d[1] = eight(colour ? s[1] : s[0]);
        d[2] = eight(colour ? s[2] : s[0]);
        // Without alpha, every pixel is opaque.
        d[3] = alpha ? eight(s[depth - 1]) : 255;
    }
    return r;
}

std::vector<uint32_t> randomSamples(size_t n, uint32_t maxval, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(n);
    // n must be at least 1 for the two lines below.
    for (auto& x : v) x = rng() % (maxval + 1);
    // Both ends of the range always show up.
    v[0] = 0;
    v[n - 1] = maxval;
    return v;
}

// The largest difference of any channel; SIZE_MAX when the sizes differ.
size_t largestDifference(const Rgba& a, const Rgba& b) {
    if (a.width != b.width || a.height != b.height) return SIZE_MAX;
    size_t most = 0;
    // Compares every byte, alpha included.
    for (size_t i = 0; i < a.px.size(); ++i) most = std::max<size_t>(most, size_t(std::abs(int(a.px[i]) - int(b.px[i]))));
    return most;
}

// A shell command whose output is redirected by the command itself.
bool shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

class PamRead : public SettingsTest {};

}  // namespace

TEST_F(PamRead, EveryTupleTypeAtSeveralMaxvals) {
    const uint32_t w = 7, h = 5;
    const struct {
        const char* tuple;
        uint32_t depth, maxval;
        const char* code;
        uint32_t bits;  // of the image Tabrix makes
    } cases[] = {
        {"BLACKANDWHITE", 1, 1, "PBM ", 8},        {"BLACKANDWHITE_ALPHA", 2, 1, "PBM ", 8},
        {"GRAYSCALE", 1, 255, "PGM ", 8},          {"GRAYSCALE", 1, 15, "PGM ", 8},
        {"GRAYSCALE", 1, 65535, "PGM ", 8},        {"GRAYSCALE_ALPHA", 2, 255, "PGM ", 8},
        {"GRAYSCALE_ALPHA", 2, 300, "PGM ", 8},    {"RGB", 3, 255, "PPM ", 24},
        {"RGB", 3, 1000, "PPM ", 24},              {"RGB", 3, 2, "PPM ", 24},
        {"RGB_ALPHA", 4, 255, "PPM ", 24},         {"RGB_ALPHA", 4, 65535, "PPM ", 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tuple) + " maxval " + std::to_string(c.maxval));
        // The seed comes from depth and MAXVAL, so each case gets its own samples; RGB at 1000,
        // for example, uses 1021.
        const auto samples = randomSamples(size_t(w) * h * c.depth, c.maxval, c.depth * 7 + c.maxval);
        const Bytes file = pam(header(w, h, c.depth, c.maxval, c.tuple), samples, c.maxval);
        const Rgba want = expected(w, h, c.tuple, c.maxval, samples);
        // Lines straddle refills with the small buffers.
        for (uint32_t buffer : {0u, 7u, 1u}) {
            SCOPED_TRACE(buffer);
            const Loaded l = load(file, buffer);
            ASSERT_EQ(l.message, 0u) << loadString(l.message);
            // Black-and-white, grey and RGB tuple types are filed under the four-character PBM,
            // PGM and PPM codes. The image is 8 bits for the first two and 24 for RGB, with alpha
            // kept in a separate mask.
            EXPECT_EQ(l.doc.formatCode, FormatCode::fromString(c.code));
            EXPECT_EQ(l.doc.image().bitsPerPixel(), c.bits);
            EXPECT_EQ(l.doc.alphaMask.hasPixels(), std::string(c.tuple).ends_with("_ALPHA"));
            EXPECT_EQ(differences(want, l.picture()), 0u);
        }
        DetectResult found;
        MemoryInStream s(file.data(), file.size());
        ASSERT_NE(detectFormat(builtinFormats(), s, &found), nullptr);
        EXPECT_EQ(found.formatCode, FormatCode::fromString(c.code));
        EXPECT_EQ(found.width, w);
        EXPECT_EQ(found.height, h);
        // Detection reports the bits of the file's samples, depth times the bits MAXVAL needs: RGB
        // at 1000 gives 3 × 10 = 30, and GRAYSCALE_ALPHA at 300 gives 2 × 9 = 18.
        EXPECT_EQ(found.bitsPerPixel, c.depth * uint32_t(std::bit_width(c.maxval)));
    }
}

TEST_F(PamRead, HeaderLinesInAnyOrderWithCommentsAndBlanks) {
    const auto samples = randomSamples(4 * 3 * 3, 255, 3);
    const Rgba want = expected(4, 3, "RGB", 255, samples);
    // Beyond the plain header, these cover comments, blank lines, leading and trailing spaces, a
    // tab, a comment holding ENDHDR that must not end the header, and CR LF line ends. They also
    // cover a WIDTH given twice, where the later 4 must win, and text after ENDHDR.
    const std::string heads[] = {
        header(4, 3, 3, 255, "RGB"),
        "P7\n# written by hand\nTUPLTYPE RGB\nMAXVAL 255\n\n  DEPTH 3\nHEIGHT\t3\nWIDTH 4  \n#ENDHDR in a comment\nENDHDR\n",
        "P7\r\nWIDTH 4\r\nHEIGHT 3\r\nDEPTH 3\r\nMAXVAL 255\r\nTUPLTYPE RGB\r\nENDHDR\n",
        "P7\nWIDTH 9\nWIDTH 4\nHEIGHT 3\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR anything\n",
    };
    for (const std::string& head : heads) {
        SCOPED_TRACE(head);
        const Loaded l = load(pam(head, samples, 255));
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(differences(want, l.picture()), 0u);
    }
}

TEST_F(PamRead, DamagedHeadersAndDataAreRefusedOrShownInPart) {
    const auto rgb = randomSamples(5 * 4 * 3, 255, 9);
    const Bytes good = pam(header(5, 4, 3, 255, "RGB"), rgb, 255);
    const size_t headerSize = header(5, 4, 3, 255, "RGB").size();
    // A row is 5 pixels of 3 bytes, 15 bytes, so the header plus 30 + 7 bytes holds two rows and 7
    // bytes of the third.
    const Bytes cut(good.begin(), good.begin() + long(headerSize + 5 * 3 * 2 + 7));  // two rows and a bit
    // The header followed by data bytes of 0x41. The default of 64 is more than the 60 bytes a 5
    // by 4 RGB picture needs, so for those headers the data is not what falls short.
    auto text = [](const std::string& s, size_t data = 64) {
        Bytes b(s.begin(), s.end());
        b.resize(b.size() + data, 0x41);
        return b;
    };
    const std::string noEnd = "P7\nWIDTH 5\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n";
    const struct {
        const char* what;
        Bytes file;
        uint32_t message;
        int imagesReady;     // 0: refused before allocating
        uint32_t rowsShown;  // rows that must match the samples
    } cases[] = {
        {"no ENDHDR", text(noEnd), msg::UnrecognizedFormat, 0, 0},
        {"ENDHDR after 4 KiB of comments", text("P7\n" + std::string(4100, '#') + "\n" + noEnd.substr(3) + "ENDHDR\n"),
         msg::UnrecognizedFormat, 0, 0},
        {"no MAXVAL", text("P7\nWIDTH 5\nHEIGHT 4\nDEPTH 3\nTUPLTYPE RGB\nENDHDR\n"), msg::UnrecognizedFormat, 0, 0},
        {"MAXVAL 0", text(header(5, 4, 3, 0, "RGB")), msg::UnrecognizedFormat, 0, 0},
        {"MAXVAL 70000", text(header(5, 4, 3, 70000, "RGB")), msg::UnrecognizedFormat, 0, 0},
        {"WIDTH 0", text(header(0, 4, 3, 255, "RGB")), msg::UnrecognizedFormat, 0, 0},
        {"DEPTH 0", text(header(5, 4, 0, 255, "RGB")), msg::UnrecognizedFormat, 0, 0},
        {"WIDTH not a number", text("P7\nWIDTH 5x\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nENDHDR\n"), msg::UnrecognizedFormat, 0, 0},
        {"WIDTH beyond 32 bits", text("P7\nWIDTH 4294967296\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"),
         msg::UnrecognizedFormat, 0, 0},
        {"unknown keyword", text("P7\nWIDTH 5\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nCOLOUR RGB\nENDHDR\n"),
         msg::UnrecognizedFormat, 0, 0},
        {"an XV thumbnail, also P7", text("P7 332\n#XVVERSION:Version 2.28\n#END_OF_COMMENTS\n5 4 255\n"),
         msg::UnrecognizedFormat, 0, 0},
        {"DEPTH 3 for GRAYSCALE", text(header(5, 4, 3, 255, "GRAYSCALE")), msg::InvalidFile, 0, 0},
        {"DEPTH 3 for RGB_ALPHA", text(header(5, 4, 3, 255, "RGB_ALPHA")), msg::InvalidFile, 0, 0},
        {"DEPTH 4 for RGB", text(header(5, 4, 4, 255, "RGB")), msg::InvalidFile, 0, 0},
        {"DEPTH 1 for BLACKANDWHITE_ALPHA", text(header(5, 4, 1, 1, "BLACKANDWHITE_ALPHA")), msg::InvalidFile, 0, 0},
        {"BLACKANDWHITE with MAXVAL 255", text(header(5, 4, 1, 255, "BLACKANDWHITE")), msg::InvalidFile, 0, 0},
        {"a tuple type Tabrix does not read", text(header(5, 4, 4, 255, "CMYK")), msg::InvalidFile, 0, 0},
        {"no TUPLTYPE", text("P7\nWIDTH 5\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nENDHDR\n"), msg::InvalidFile, 0, 0},
        {"a picture of 2 GiB and more", text(header(65536, 32768, 1, 255, "GRAYSCALE")), msg::ImageTooLarge, 0, 0},
        {"sizes whose product overflows 32 bits",
         text(header(4294967295u, 4294967295u, 3, 255, "RGB")), msg::ImageTooLarge, 0, 0},
        {"a picture of 900 MB in a tiny file", text(header(30000, 30000, 1, 255, "GRAYSCALE")),
         msg::UnexpectedEndOfFile, 0, 0},
        {"an alpha mask that makes the pictures too large for a tiny file",
         text(header(3000, 3000, 2, 255, "GRAYSCALE_ALPHA")), msg::UnexpectedEndOfFile, 0, 0},
        {"data cut in the third row", cut, msg::UnexpectedEndOfFile, 1, 2},
        {"no data at all", text(header(5, 4, 3, 255, "RGB"), 0), msg::UnexpectedEndOfFile, 1, 0},
    };
    const Rgba want = expected(5, 4, "RGB", 255, rgb);
    // An unreadable or non-PAM header gives UnrecognizedFormat. A readable header that does not
    // fit its tuple type gives InvalidFile, and a size too large gives ImageTooLarge; 65536 ×
    // 32768 one-byte samples is 2 GiB. A huge size in a tiny file gives UnexpectedEndOfFile with
    // no image ready, while data that runs out after the header gives it after one image was
    // ready.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        EXPECT_EQ(l.imagesReady, c.imagesReady);
        // A short file shows what it holds.
        if (c.imagesReady) {
            // Only the first rowsShown rows, 5 pixels wide, are compared. For data cut in the
            // third row, that means the two complete rows.
            EXPECT_EQ(differences(want, 0, 0, l.picture(), 0, 0, 5, c.rowsShown), 0u);
        }
    }
}

// The test support's own PAM parser is the reference.
TEST_F(PamRead, CorpusFileMatchesAnIndependentParse) {
    const Loaded l = loadPath(kData + "/corpus/pnm/netpbm-p7.pam");
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    const Rgba ref = readPam(kData + "/corpus/pnm/netpbm-p7.pam");
    // A width above 0 shows that the reference parse found a picture.
    ASSERT_GT(ref.width, 0u);
    EXPECT_EQ(differences(ref, l.picture()), 0u);
}

// What `tabrix --decode` writes, Tabrix reads back as the same picture, and
// decoding that again writes the same bytes.
TEST_F(PamRead, DecodeOutputReadsBack) {
    ScratchDir dir("pam-read");
    for (const char* source : {"png/im-rgb8.png", "png/im-rgba8.png", "png/im-p8.png", "png/im-g1.png"}) {
        SCOPED_TRACE(source);
        const std::string out = dir.path() + "/a.pam", again = dir.path() + "/b.pam";
        ASSERT_TRUE(run(std::string(TABRIX_BINARY) + " --decode '" + kData + "/corpus/" + source + "' -o " + out));
        const Loaded original = loadPath(kData + "/corpus/" + source);
        ASSERT_EQ(original.message, 0u);
        const Loaded back = loadPath(out);
        ASSERT_EQ(back.message, 0u) << loadString(back.message);
        // The PAM has alpha exactly when the PNG had it.
        EXPECT_EQ(back.doc.alphaMask.hasPixels(), original.doc.alphaMask.hasPixels());
        EXPECT_EQ(differences(original.picture(), back.picture()), 0u);
        ASSERT_TRUE(run(std::string(TABRIX_BINARY) + " --decode " + out + " -o " + again));
        // Decoding the PAM it wrote gives the same bytes again.
        EXPECT_EQ(readFile(out), readFile(again));
    }
}

TEST_F(PamRead, NetpbmReadsWhatTabrixWritesAndTheOtherWayRound) {
    if (!installed("pamfile") || !installed("pngtopam") || !installed("pamtopnm") || !installed("pamdepth"))
        GTEST_SKIP() << "needs netpbm";
    ScratchDir dir("pam-netpbm");
    const std::string d = dir.path();
    for (const char* source : {"png/im-rgb8.png", "png/im-rgba8.png"}) {
        SCOPED_TRACE(source);
        const std::string png = kData + "/corpus/" + source;
        const Loaded original = loadPath(png);
        ASSERT_EQ(original.message, 0u);
        const bool alpha = original.doc.alphaMask.hasPixels();

        // Tabrix writes, netpbm reads.
        ASSERT_TRUE(run(std::string(TABRIX_BINARY) + " --decode '" + png + "' -o " + d + "/t.pam"));
        bool ok = false;
        const std::string described = output("pamfile " + d + "/t.pam", ok);
        ASSERT_TRUE(ok) << described;
        // pamfile names the tuple type and gives the size as W by H.
        EXPECT_NE(described.find(alpha ? "RGB_ALPHA" : "RGB"), std::string::npos) << described;
        const std::string size = std::to_string(original.doc.image().width()) + " by " +
                                 std::to_string(original.doc.image().height());
        EXPECT_NE(described.find(size), std::string::npos) << described;
        ASSERT_TRUE(shell("pamtopnm " + d + "/t.pam > " + d + "/t.ppm"));
        const Bytes ppm = readFile(d + "/t.ppm");
        Rgba opaque = original.picture();
        // Alpha is set to opaque in the expected picture, since the PPM keeps only colour.
        for (size_t i = 3; i < opaque.px.size(); i += 4) opaque.px[i] = 255;
        // The PPM's samples are the picture's colours, alpha dropped.
        const size_t samples = size_t(opaque.width) * opaque.height * 3;
        ASSERT_GE(ppm.size(), samples);
        Rgba fromPpm{opaque.width, opaque.height, std::vector<uint8_t>(size_t(opaque.width) * opaque.height * 4)};
        // The last w × h × 3 bytes of the PPM are taken as the samples, skipping its header
        // whatever its length; this holds only for one byte per sample.
        for (size_t i = 0, at = ppm.size() - samples; i < size_t(opaque.width) * opaque.height; ++i, at += 3)
            fromPpm.px[i * 4] = ppm[at], fromPpm.px[i * 4 + 1] = ppm[at + 1], fromPpm.px[i * 4 + 2] = ppm[at + 2],
            fromPpm.px[i * 4 + 3] = 255;
        EXPECT_EQ(differences(opaque, fromPpm), 0u);

        // netpbm writes, Tabrix reads: 8 bits exactly, MAXVAL 1000 within
        // rounding.
        ASSERT_TRUE(shell("pngtopam -alphapam '" + png + "' > " + d + "/n.pam"));
        const Loaded fromNetpbm = loadPath(d + "/n.pam");
        ASSERT_EQ(fromNetpbm.message, 0u) << loadString(fromNetpbm.message);
        EXPECT_EQ(differences(original.picture(), fromNetpbm.picture()), 0u);
        ASSERT_TRUE(shell("pamdepth 1000 " + d + "/n.pam > " + d + "/n1000.pam"));
        const Loaded deep = loadPath(d + "/n1000.pam");
        ASSERT_EQ(deep.message, 0u) << loadString(deep.message);
        // Rescaling to MAXVAL 1000 and back to 8 bits may move a channel by one through rounding,
        // but by no more.
        EXPECT_LE(largestDifference(original.picture(), deep.picture()), 1u);
    }
    // Grey and black-and-white tuple types as netpbm names them.
    for (const char* source : {"png/im-g8.png", "png/im-g1.png"}) {
        SCOPED_TRACE(source);
        const std::string png = kData + "/corpus/" + source;
        // pamtopam makes a P7 file whose tuple type netpbm chose, which pamfile must report.
        ASSERT_TRUE(shell("pngtopam '" + png + "' | pamtopam > " + d + "/g.pam"));
        bool ok = false;
        const std::string described = output("pamfile " + d + "/g.pam", ok);
        EXPECT_NE(described.find(std::string(source).ends_with("g1.png") ? "BLACKANDWHITE" : "GRAYSCALE"),
                  std::string::npos)
            << described;
        const Loaded grey = loadPath(d + "/g.pam");
        ASSERT_EQ(grey.message, 0u) << loadString(grey.message);
        // The PNG is loaded again as the reference picture.
        EXPECT_EQ(differences(loadPath(png).picture(), grey.picture()), 0u);
    }
}

TEST_F(PamRead, ImageMagickReadsWhatTabrixWritesAndTheOtherWayRound) {
    if (!installed("convert")) GTEST_SKIP() << "needs ImageMagick (convert)";
    ScratchDir dir("pam-magick");
    const std::string d = dir.path();
    for (const char* source : {"png/im-rgb8.png", "png/im-rgba8.png", "png/im-g8.png"}) {
        SCOPED_TRACE(source);
        const std::string png = kData + "/corpus/" + source;
        const Loaded original = loadPath(png);
        ASSERT_EQ(original.message, 0u);

        // ImageMagick writes the PAM and Tabrix reads it; the picture must match the PNG exactly.
        ASSERT_TRUE(run("convert '" + png + "' " + d + "/m.pam"));
        const Loaded fromMagick = loadPath(d + "/m.pam");
        ASSERT_EQ(fromMagick.message, 0u) << loadString(fromMagick.message);
        EXPECT_EQ(differences(original.picture(), fromMagick.picture()), 0u);

        ASSERT_TRUE(run(std::string(TABRIX_BINARY) + " --decode '" + png + "' -o " + d + "/t.pam"));
        // Tabrix writes the PAM, and ImageMagick reads it and writes a PNG, which Tabrix loads to
        // compare with the original.
        ASSERT_TRUE(run("convert " + d + "/t.pam " + d + "/back.png"));
        const Loaded back = loadPath(d + "/back.png");
        ASSERT_EQ(back.message, 0u) << loadString(back.message);
        EXPECT_EQ(differences(original.picture(), back.picture()), 0u);
    }
}
