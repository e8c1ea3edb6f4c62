// PBM, PGM and PPM: the reference corpus and suite files, maxval scaling,
// header and plain-text forms, damaged and oversized files, the writers'
// raw and plain output read back by Tabrix and by netpbm, and the choice of
// the smallest type.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/pipeline.h"
#include "core/settings.h"
#include "core/strings.h"
#include "formats/pnm/pnm.h"
#include "formats/registry.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Largest channel difference, or 256 when the sizes differ.
int maxDifference(const Rgba& a, const Rgba& b) {
    if (a.width != b.width || a.height != b.height) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.px.size(); ++i) worst = std::max(worst, std::abs(int(a.px[i]) - int(b.px[i])));
    return worst;
}

struct Row {
    std::string path, code, ref;
    int tolerance = 0;
    std::string expect;
};

// The manifest with its tolerance column, which readManifest leaves out.
std::vector<Row> manifestRows(const std::string& file) {
    std::ifstream in(file);
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) f.push_back(cell);
        if (f.size() >= 13) rows.push_back({f[0], f[1], f[7], std::stoi(f[11]), f[12]});
    }
    return rows;
}

// A grey picture's levels, top row first.
std::vector<uint8_t> greyLevels(const ImageDocument& doc) {
    std::vector<uint8_t> out;
    const Rgba rgba = toRgba(doc.image(), doc.alphaMask);
    for (size_t i = 0; i < rgba.px.size(); i += 4) out.push_back(rgba.px[i]);
    return out;
}

Saved save(const Image& image, FormatCode code, std::optional<bool> raw = std::nullopt) {
    SaveOptions options;
    if (raw) options.format = std::make_shared<OptionsOf<PnmSaveOptions>>(PnmSaveOptions{*raw});
    return saveToMemory(image, code, options);
}

std::string magic(const Bytes& b) { return b.size() >= 2 ? std::string(b.begin(), b.begin() + 2) : ""; }

Image bilevel(uint32_t w, uint32_t h) {
    Image image = Image::indexed(w, h, WhiteFirstPalette());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) image.mutableTopRow(y)[x] = uint8_t((x * 7 + y * 3) % 5 < 2);
    return image;
}

Image greyRamp(uint32_t w, uint32_t h) {
    Image image = Image::indexed(w, h, GreyPalette());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) image.mutableTopRow(y)[x] = uint8_t(x * 37 + y * 11);
    return image;
}

class PnmTest : public SettingsTest {};

}  // namespace

// ---------------------------------------------------------------- reference files

TEST_F(PnmTest, CorpusRowsMatchTheirReferences) {
    for (const Row& row : manifestRows(kData + "/corpus/manifest.tsv")) {
        if (row.path.rfind("pnm/", 0) != 0 || row.expect != "ok") continue;
        SCOPED_TRACE(row.path);
        const Loaded l = loadFile(kData + "/corpus/" + row.path);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode::fromString(row.code));
        const Rgba ref = readPam(kData + "/corpus/" + row.ref);
        ASSERT_GT(ref.width, 0u) << "reference missing: " << row.ref;
        EXPECT_LE(maxDifference(ref, l.picture()), row.tolerance);
    }
}

TEST_F(PnmTest, SuiteFilesMatchTheirReferences) {
    std::ifstream in(kData + "/pnm/suite.tsv");
    std::string line;
    std::getline(in, line);
    int files = 0;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string file, code, ref;
        std::getline(ss, file, '\t');
        std::getline(ss, code, '\t');
        std::getline(ss, ref, '\t');
        SCOPED_TRACE(file);
        const Loaded l = loadFile(kData + "/pnm/" + file);
        ++files;
        if (code == "-") {
            EXPECT_EQ(l.message, msg::UnrecognizedFormat);
            continue;
        }
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode::fromString(code));
        const Rgba want = readPam(kData + "/pnm/" + ref);
        ASSERT_GT(want.width, 0u);
        EXPECT_EQ(differences(want, l.picture()), 0u);
    }
    EXPECT_GT(files, 0) << "suite.tsv not read";
}

// ---------------------------------------------------------------- reading

// maxval 65535 keeps the high byte; every other maxval scales with rounding.
TEST_F(PnmTest, SamplesScaleFromTheirMaxval) {
    struct Case {
        uint32_t maxval;
        std::vector<uint32_t> samples;
        std::vector<uint8_t> levels;
    } cases[] = {
        {1, {0, 1}, {0, 255}},
        {15, {0, 1, 7, 8, 15}, {0, 17, 119, 136, 255}},
        {100, {0, 1, 2, 50, 99, 100}, {0, 3, 5, 128, 252, 255}},
        {255, {0, 1, 128, 254, 255}, {0, 1, 128, 254, 255}},
        {1023, {0, 2, 511, 512, 1023}, {0, 0, 127, 128, 255}},
        {1000, {0, 2, 998, 1000}, {0, 1, 254, 255}},
        {65535, {0, 255, 256, 0x80FF, 0xFF00, 65535}, {0, 0, 1, 0x80, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        const uint32_t w = uint32_t(c.samples.size());
        for (const bool plain : {false, true}) {
            SCOPED_TRACE("maxval " + std::to_string(c.maxval) + (plain ? " plain" : " raw"));
            std::string file = std::string(plain ? "P2" : "P5") + "\n" + std::to_string(w) + " 1\n" +
                               std::to_string(c.maxval) + "\n";
            for (uint32_t v : c.samples) {
                if (plain) {
                    file += std::to_string(v) + " ";
                } else {
                    if (c.maxval > 255) file += char(v >> 8);
                    file += char(v & 0xFF);
                }
            }
            const Loaded l = load(text(file));
            ASSERT_EQ(l.message, 0u) << loadString(l.message);
            EXPECT_EQ(l.doc.formatCode, FormatCode("PGM "));
            EXPECT_EQ(greyLevels(l.doc), c.levels);
        }
    }
}

// Header fields may be split by comments and any white space; plain bitmaps
// may run their digits together; colour samples arrive as RGB.
TEST_F(PnmTest, HeadersAndPlainDataInEveryLayout) {
    struct Case {
        const char* name;
        std::string file;
        Rgba want;
    };
    const Rgba bw{3, 2, {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255}};
    const Rgba colour{2, 1, {10, 20, 30, 255, 200, 100, 0, 255}};
    const Case cases[] = {
        {"P1 digits together", "P1\n3 2\n010110", bw},
        {"P1 comments in the data", "P1 3 2 0 1 # a note\n0\n1 1 0", bw},
        {"P4 comment between fields", "P4\n# made by hand\n3\t#width\n2\n\x40\xC0", bw},
        {"P3 spread over lines", "P3\n2 1\n255\n10\n20 30\n200\t100 0\n", colour},
        {"P6 CRLF and comment", std::string("P6\r\n2 1\r\n# x\r\n255\n\x0A\x14\x1E\xC8\x64\x00", 24), colour},
        {"P3 last sample ends the file", "P3 2 1 255 10 20 30 200 100 0", colour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(text(c.file));
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(differences(c.want, l.picture()), 0u);
    }
}

// A sample above maxval counts as maxval rather than reading past the scale.
TEST_F(PnmTest, SamplesAboveMaxvalAreClampedNotOverrun) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<uint8_t> levels;
    } cases[] = {
        {"raw", std::string("P5 3 1 100\n") + char(50) + char(101) + char(255), {128, 255, 255}},
        {"plain", "P2 3 1 15\n15 16 4000000000\n", {255, 255, 255}},
        {"plain beyond 32 bits", "P2 2 1 15\n99999999999999999999 3\n", {255, 51}},
        {"16-bit raw", std::string("P5 2 1 1000\n") + char(0x03) + char(0xE9) + char(0xFF) + char(0xFF), {255, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(text(c.file));
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(greyLevels(l.doc), c.levels);
    }
}

TEST_F(PnmTest, DamagedFilesAreRefusedOrShownInPart) {
    struct Case {
        const char* name;
        std::string file;
        uint32_t message;
        uint32_t width, height;  // of the picture kept (0: none)
    } cases[] = {
        {"maxval 0", "P5 2 2 0\n\1\1\1\1", msg::UnrecognizedFormat, 0, 0},
        {"maxval 65536", "P5 1 1 65536\n\0\0", msg::UnrecognizedFormat, 0, 0},
        {"width 0", "P6 0 2 255\n", msg::UnrecognizedFormat, 0, 0},
        {"negative height", "P6 2 -2 255\n", msg::UnrecognizedFormat, 0, 0},
        {"raw rows cut short", "P6 2 3 255\n" + std::string(6 + 3, '\x7F'), msg::UnexpectedEndOfFile, 2, 3},
        {"plain cut short", "P2 2 2 255\n1 2 3", msg::UnexpectedEndOfFile, 2, 2},
        {"plain letter", "P2 2 2 255\n1 2 x 4", msg::DataIntegrityError, 2, 2},
        {"P1 digit 2", "P1 2 1\n02", msg::DataIntegrityError, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(text(c.file));
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        EXPECT_EQ(l.doc.image().width(), c.width);
        EXPECT_EQ(l.doc.image().height(), c.height);
    }
    // The rows before the cut are there.
    const Loaded cut = load(text("P5 2 3 255\n\x10\x20\x30"));
    EXPECT_EQ(cut.message, msg::UnexpectedEndOfFile);
    ASSERT_EQ(cut.doc.image().height(), 3u);
    EXPECT_EQ(cut.doc.image().topRow(0)[0], 0x10);
    EXPECT_EQ(cut.doc.image().topRow(0)[1], 0x20);
}

// A header that claims a picture the file cannot fill allocates nothing and
// reads nothing more; a full-size file of the same header still loads.
TEST_F(PnmTest, HeaderOnlyGiantsAreRefusedBeforeAllocating) {
    for (const char* head : {"P4 16000 16000\n", "P6 40000 40000 255\n", "P1 16000 16000\n", "P5 60000 60000 65535\n"}) {
        SCOPED_TRACE(head);
        const auto start = std::chrono::steady_clock::now();
        const Loaded l = load(text(head));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(l.message, 0u);
        EXPECT_TRUE(l.doc.image().isEmpty()) << "allocated " << l.doc.image().byteSize();
        EXPECT_LT(took, std::chrono::seconds(1));
    }
    // 5000 x 5000 bits: a 25 MB picture from a 3 MB file.
    Bytes full = text("P4 5000 5000\n");
    full.resize(full.size() + 625 * 5000, 0xAA);
    const Loaded l = load(full);
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_EQ(l.doc.image().width(), 5000u);
    EXPECT_EQ(l.doc.image().topRow(4999)[0], 1);
    EXPECT_EQ(l.doc.image().topRow(4999)[1], 0);
}

// ---------------------------------------------------------------- writing

TEST_F(PnmTest, WritersReadBackExactlyRawAndPlain) {
    struct Case {
        FormatCode code;
        Image image;
        const char* rawMagic;
        const char* plainMagic;
    };
    const Image colour = trueColour(37, 23, 5);
    const Image odd = bilevel(35, 21);
    const Image grey = greyRamp(33, 17);
    const Case cases[] = {
        {"PBM ", odd, "P4", "P1"},
        {"PGM ", grey, "P5", "P2"},
        {"PPM ", colour, "P6", "P3"},
        {"PPM ", indexed(20, 9, colours(40, 3), 8), "P6", "P3"},
    };
    for (const Case& c : cases) {
        for (const bool raw : {true, false}) {
            SCOPED_TRACE(c.code.str() + (raw ? " raw" : " plain"));
            const Saved s = save(c.image, c.code, raw);
            ASSERT_EQ(s.message, 0u) << loadString(s.message);
            EXPECT_EQ(magic(s.bytes), raw ? c.rawMagic : c.plainMagic);
            EXPECT_EQ(s.code, c.code);
            if (!raw) {
                // No line of a plain file is longer than 70 characters.
                size_t longest = 0, run = 0;
                for (uint8_t b : s.bytes) run = b == '\n' ? (longest = std::max(longest, run), 0) : run + 1;
                EXPECT_LE(longest, 70u);
            }
            const Loaded back = load(s.bytes);
            ASSERT_EQ(back.message, 0u) << loadString(back.message);
            EXPECT_EQ(back.doc.formatCode, c.code);
            EXPECT_EQ(differences(toRgba(c.image, Image()), back.picture()), 0u);
        }
    }
}

// PGM of a colour picture stores luminance; PBM of a grey picture stores
// black and white.
TEST_F(PnmTest, NarrowerTypesConvertTheColours) {
    Image image(2, 1, 24, 0);
    uint8_t* p = image.mutableTopRow(0);
    p[0] = 0, p[1] = 0, p[2] = 255;      // red
    p[3] = 255, p[4] = 255, p[5] = 255;  // white
    const Saved pgm = save(image, "PGM ", true);
    ASSERT_EQ(pgm.message, 0u);
    const std::string pgmText(pgm.bytes.begin(), pgm.bytes.end());
    EXPECT_EQ(pgmText, std::string("P5\n2 1\n255\n") + char(76) + char(255));

    const Saved pbm = save(greyRamp(64, 4), "PBM ", false);
    ASSERT_EQ(pbm.message, 0u);
    const Loaded back = load(pbm.bytes);
    ASSERT_EQ(back.message, 0u);
    EXPECT_EQ(back.doc.formatCode, FormatCode("PBM "));
    EXPECT_EQ(back.doc.image().palette().count(), 2u);
}

// "PNM " takes the smallest type that keeps every colour actually used.
TEST_F(PnmTest, PnmWritesTheSmallestExactType) {
    Palette greyAndUnusedRed = greys({0, 128, 255});
    greyAndUnusedRed.append(255, 0, 0);
    Image usesGreyOnly = Image::indexed(4, 1, greyAndUnusedRed);
    usesGreyOnly.mutableTopRow(0)[1] = 1;
    Image blackWhite24(3, 1, 24, 255);
    blackWhite24.mutableTopRow(0)[0] = blackWhite24.mutableTopRow(0)[1] = blackWhite24.mutableTopRow(0)[2] = 0;
    Image grey24(2, 1, 24, 77);
    struct Case {
        const char* name;
        Image image;
        const char* magic;
        FormatCode code;
    } cases[] = {
        {"black and white palette", bilevel(9, 3), "P4", "PBM "},
        {"24-bit black and white", blackWhite24, "P4", "PBM "},
        {"grey palette", greyRamp(9, 3), "P5", "PGM "},
        {"unused colour entry", usesGreyOnly, "P5", "PGM "},
        {"24-bit grey", grey24, "P5", "PGM "},
        {"colour", trueColour(5, 5, 1), "P6", "PPM "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Saved s = save(c.image, "PNM ", true);
        ASSERT_EQ(s.message, 0u) << loadString(s.message);
        EXPECT_EQ(magic(s.bytes), c.magic);
        EXPECT_EQ(s.code, c.code);
        const Loaded back = load(s.bytes);
        ASSERT_EQ(back.message, 0u);
        EXPECT_EQ(differences(toRgba(c.image, Image()), back.picture()), 0u);
    }
}

// Each code reads its own RawData key.
TEST_F(PnmTest, EachCodeFollowsItsOwnRawDataSetting) {
    ASSERT_TRUE(settings::addOverride("SaveOptions\\PGM\\RawData=0"));
    ASSERT_TRUE(settings::addOverride("SaveOptions\\PNM\\RawData=0"));
    EXPECT_EQ(magic(save(greyRamp(4, 4), "PGM ").bytes), "P2");
    EXPECT_EQ(magic(save(trueColour(4, 4, 2), "PPM ").bytes), "P6");
    EXPECT_EQ(magic(save(bilevel(4, 4), "PBM ").bytes), "P4");
    EXPECT_EQ(magic(save(trueColour(4, 4, 2), "PNM ").bytes), "P3");
}

// netpbm reads every form the writers produce, with the same pixels.
TEST_F(PnmTest, NetpbmReadsWhatTabrixWrites) {
    if (!installed("pamfile") || !installed("pamtopam")) GTEST_SKIP() << "needs netpbm";
    ScratchDir dir("pnm-netpbm");
    struct Case {
        FormatCode code;
        Image image;
        const char* kind;
    } cases[] = {
        {"PBM ", bilevel(35, 21), "PBM"},
        {"PGM ", greyRamp(33, 17), "PGM"},
        {"PPM ", trueColour(37, 23, 9), "PPM"},
    };
    for (const auto& c : cases) {
        for (const bool raw : {true, false}) {
            SCOPED_TRACE(c.code.str() + (raw ? " raw" : " plain"));
            const Saved s = save(c.image, c.code, raw);
            ASSERT_EQ(s.message, 0u);
            dir.save("out.pnm", s.bytes);
            bool ok = false;
            const std::string info = output("pamfile " + dir.path() + "/out.pnm", ok);
            ASSERT_TRUE(ok) << info;
            EXPECT_NE(info.find(std::string(c.kind) + (raw ? " raw" : " plain")), std::string::npos) << info;
            // (run() would send the output to /dev/null.)
            ASSERT_EQ(std::system(("pamtopam < " + dir.path() + "/out.pnm > " + dir.path() + "/out.pam").c_str()), 0);
            Rgba theirs = readPam(dir.path() + "/out.pam");
            // A bitmap comes back as BLACKANDWHITE samples of maxval 1.
            if (c.code == FormatCode("PBM "))
                for (size_t i = 0; i < theirs.px.size(); i += 4)
                    for (size_t k = 0; k < 3; ++k) theirs.px[i + k] = uint8_t(theirs.px[i + k] * 255);
            EXPECT_EQ(differences(toRgba(c.image, Image()), theirs), 0u);
        }
    }
}

// The reader keeps its own guard for headers the detector would refuse.
TEST_F(PnmTest, ReaderRefusesMaxvalsOutsideTheRangeItself) {
    for (const char* file : {"P5 2 1 0\n\1\1", "P2 2 1 65536\n1 1", "P6 0 1 255\n"}) {
        SCOPED_TRACE(file);
        const std::string bytes = file;
        MemoryInStream s(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ReadProgress quiet;
        ImageDocument doc;
        ReadPNM reader(s);
        EXPECT_THROW(reader.read(doc, quiet), PNMERROR);
        EXPECT_TRUE(doc.image().isEmpty());
    }
}

TEST_F(PnmTest, CommandLineConvertsToEachCode) {
    ScratchDir dir("pnm-cli");
    const std::string t = TABRIX_BINARY;
    const std::string in = kData + "/corpus/pnm/p6-raw.ppm";
    struct Case {
        const char* code;
        const char* magic;
    } cases[] = {{"PBM", "P4"}, {"PGM", "P5"}, {"PPM", "P6"}, {"PNM", "P6"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string out = dir.path() + "/out." + c.code;
        const CliRun r = runCommand(t + " --convert " + c.code + " " + in + " -o " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(magic(readFile(out)), c.magic);
    }
    const CliRun help = runCommand(t + " --help");
    for (const char* row : {"\"PBM \"  PBMPlus Portable Bitmap          read, write",
                            "\"PGM \"  PBMPlus Portable Graymap         read, write",
                            "\"PPM \"  PBMPlus Portable Pixmap          read, write",
                            "\"PNM \"  PBMPlus Portable Anymap          write"})
        EXPECT_NE(help.out.find(row), std::string::npos) << row;
}
