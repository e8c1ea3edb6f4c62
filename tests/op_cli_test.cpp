// The --op operations of the command line: the argument parser, and one run
// of the program per family of operations.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <set>
#include <string>

#include "processing/operation_args.h"
#include "tests/test_support.h"

namespace tabrix {
namespace {

using testsupport::CliRun;

// The arguments follow the binary path on one command line; CliRun carries the exit status and the
// out and err text that the tests inspect.
CliRun tabrix(const std::string& args) { return testsupport::runCommand(std::string(TABRIX_BINARY) + " " + args); }

// Ends in a slash so test file names can be appended directly.
const std::string kPng = std::string(TABRIX_TEST_DATA) + "/png/pngsuite/";

TEST(OperationArgs, ValidTextsParse) {
    using Kind = ImageOperation::Kind;
    {
        // The original text is kept verbatim in op.text, next to the parsed fields.
        const ImageOperation op = parseOperation("resize=800x600,point,fit");
        EXPECT_EQ(op.kind, Kind::Resize);
        EXPECT_EQ(op.width, 800u);
        EXPECT_EQ(op.height, 600u);
        EXPECT_EQ(op.point, true);
        EXPECT_EQ(op.fit, ImageOperation::Fit::Fit);
        EXPECT_EQ(op.text, "resize=800x600,point,fit");
        // With no filter word point stays empty, leaving the choice to the setting; bg takes six
        // hex digits with or without a leading '#'.
        EXPECT_FALSE(parseOperation("resize=8x6").point.has_value());  // the setting decides
        EXPECT_EQ(parseOperation("resize=8x6,mitchell,pad,bg=00ff00").background, 0x00FF00u);
    }
    {
        const ImageOperation op = parseOperation("rotate=-12.5,nearest,bg=#102030");
        EXPECT_EQ(op.kind, Kind::Rotate);
        // Degrees are parsed as a floating value, and a leading '+' is accepted.
        EXPECT_EQ(op.degrees, -12.5);
        EXPECT_EQ(op.bilinear, false);
        EXPECT_EQ(op.background, 0x102030u);
        EXPECT_EQ(parseOperation("rotate=+30").degrees, 30);
    }
    {
        // The text gives left, top, width and height; the fields hold edges, so right is 3+10=13
        // and bottom is 4+20=24.
        const ImageOperation op = parseOperation("crop=3,4,10,20");
        EXPECT_EQ(op.kind, Kind::Crop);
        EXPECT_EQ(op.crop.left, 3);
        EXPECT_EQ(op.crop.top, 4);
        EXPECT_EQ(op.crop.right, 13);
        EXPECT_EQ(op.crop.bottom, 24);
    }
    {
        // Palette and dither words follow the count; with none given the defaults are an adaptive
        // palette and diffusion.
        const ImageOperation op = parseOperation("colors=16,ordered,666");
        EXPECT_EQ(op.count, 16u);
        EXPECT_EQ(op.reduce.palette, PaletteType::Cube666);
        EXPECT_EQ(op.reduce.dither, DitherType::Ordered);
        const ImageOperation d = parseOperation("colors=256");
        EXPECT_EQ(d.reduce.palette, PaletteType::Adaptive);
        EXPECT_EQ(d.reduce.dither, DitherType::Diffusion);
    }
    {
        const ImageOperation op = parseOperation("palette=a,b.pal,fs");
        EXPECT_EQ(op.paletteFile, "a,b.pal");  // only a last ",fs" is an option
        EXPECT_TRUE(op.diffuse);
        EXPECT_FALSE(parseOperation("palette=x.pal").diffuse);
    }
    {
        // Values are stored in hundredths per metre or per inch: 300 per cm becomes 30000 per
        // metre. A single value sets both axes and the unit defaults to inches.
        const ImageOperation op = parseOperation("resolution=300,150,cm");
        EXPECT_EQ(op.resolution.x, 30000);
        EXPECT_EQ(op.resolution.y, 15000);
        EXPECT_EQ(op.resolution.unit, ResolutionUnit::Metre);
        const ImageOperation one = parseOperation("resolution=72");
        EXPECT_EQ(one.resolution.y, 72);
        EXPECT_EQ(one.resolution.unit, ResolutionUnit::Inch);
    }
    {
        // Filters by number, by strength and by file.
        struct Filter {
            const char* text;
            uint32_t number;
            const char* file;
        };
        // blur=1 gives filter 0 and blur=4 gives 3; text that is not a whole number, such as "12x"
        // or a name with a comma, is taken as a filter file name.
        for (const Filter& f : {Filter{"filter=16", 16, ""}, Filter{"filter=22", 22, ""}, Filter{"blur=1", 0, ""},
                                Filter{"blur=4", 3, ""}, Filter{"soften=2", 5, ""}, Filter{"sharpen=4", 11, ""},
                                Filter{"filter=my,odd.flt", 0, "my,odd.flt"}, Filter{"filter=12x", 0, "12x"}}) {
            const ImageOperation op = parseOperation(f.text);
            EXPECT_EQ(op.kind, Kind::Filter) << f.text;
            EXPECT_EQ(op.filterNumber, f.number) << f.text;
            EXPECT_EQ(op.filterFile, f.file) << f.text;
        }
    }
    {
        // Percentages past the ends are the ends.
        const ImageOperation bcc = parseOperation("bcc=10,-20,300");
        EXPECT_EQ(bcc.kind, Kind::Adjust);
        EXPECT_EQ(bcc.adjust.brightness, 10);
        EXPECT_EQ(bcc.adjust.contrast, -20);
        EXPECT_EQ(bcc.adjust.colour, 100);
        const ImageOperation rgb = parseOperation("rgb=+5,0,-150");
        EXPECT_EQ(rgb.adjust.red, 5);
        EXPECT_EQ(rgb.adjust.green, 0);
        EXPECT_EQ(rgb.adjust.blue, -100);
        EXPECT_EQ(parseOperation("gamma=2.2").adjust.gamma, 2.2);
        EXPECT_EQ(parseOperation("solarize=128").adjust.solarize, 128);
        EXPECT_TRUE(parseOperation("negative").adjust.negate);
        // Only the negative operation sets negate; other adjustments leave it false.
        EXPECT_FALSE(parseOperation("gamma=2").adjust.negate);
        EXPECT_EQ(parseOperation("bw=-40").kind, Kind::BlackWhite);
        EXPECT_EQ(parseOperation("bw=-40").threshold, -40);
    }
    // Bare words with no value; grey and gray give the same kind.
    for (auto [text, kind] : {std::pair<const char*, Kind>{"rot90", Kind::Rot90}, {"rot180", Kind::Rot180},
                              {"rot270", Kind::Rot270}, {"flip", Kind::Flip}, {"mirror", Kind::Mirror},
                              {"truecolor", Kind::TrueColor}, {"grey", Kind::Grey}, {"gray", Kind::Grey}})
        EXPECT_EQ(parseOperation(text).kind, kind) << text;
}

TEST(OperationArgs, BadTextsNameTheOperation) {
    const char* bad[] = {
        "resize",           "resize=",           "resize=800",      "resize=0x10",     "resize=10x0",
        "resize=10x10,big", "resize=axb",        "resize=-5x5",     "resize=1x99999999999",
        "rotate=abc",       "rotate=nan",        "rotate=inf",      "rotate=30,cubic", "rotate=30,bg=12345",
        "rotate=1e999",     "crop=1,2,3",        "crop=1,2,0,5",    "crop=-1,0,5,5",   "crop=a,b,c,d",
        "crop=2147483647,0,5,5",
        "colors=1",         "colors=257",        "colors=16,fs,ordered", "colors=16,best", "colors=",
        "palette=",         "palette=,fs",       "resolution=0",    "resolution=-72",  "resolution=72,dpi",
        "resolution=1,2,3", "rot90=1",           "flip=yes",        "truecolor=24",
        "filter=23",        "filter=",           "filter=99999999999", "blur=0",       "blur=5",
        "soften=a",         "sharpen=1,2",       "bcc=1,2",         "bcc=a,b,c",       "bcc=99999999999,0,0",
        "rgb=1,2,3,4",      "gamma=0",           "gamma=-1",        "gamma=nan",       "gamma=abc",
        "gamma=inf",        "solarize=-1",       "solarize=257",    "negative=1",      "grey=1",
        "bw=300",           "bw=",               "bw=1.5",
    };
    // Each text must throw OperationSyntaxError, and its message must start with the operation
    // name and ": ".
    for (const char* text : bad) {
        try {
            parseOperation(text);
            ADD_FAILURE() << text << " was accepted";
        } catch (const OperationSyntaxError& e) {
            // The name is the text up to '='; with no '=' find gives npos and substr keeps the
            // whole text, e.g. "rot90=1" gives "rot90" but "sharpen" would give "sharpen".
            const std::string name = std::string(text).substr(0, std::string(text).find('='));
            // rfind from position 0 returns 0 only when the message starts with the prefix, so
            // this is a starts-with test.
            EXPECT_EQ(std::string(e.what()).rfind(name + ": ", 0), 0u) << text << " -> " << e.what();
        }
    }
    EXPECT_THROW(parseOperation("sharpen"), OperationSyntaxError);
    // The empty text has no name to prefix, so only the exception type is checked for it.
    EXPECT_THROW(parseOperation(""), OperationSyntaxError);
}

TEST(OpCli, UsageErrorsAndHelp) {
    struct Case {
        std::string args, needle;
    };
    const Case cases[] = {
        {"--decode " + kPng + "basn2c08.png -o - --op rotate=abc", "rotate: "},
        {"--decode " + kPng + "basn2c08.png -o - --op bogus", "'bogus' is not an operation"},
        {"--decode " + kPng + "basn2c08.png -o - --op", "--op needs"},
        {"--convert png " + kPng + "basn2c08.png -o /tmp/x.png --op colors=300", "colors: "},
        {"--info " + kPng + "basn2c08.png --op flip", "--op applies only to --decode and --convert"},
    };
    for (const Case& c : cases) {
        const CliRun r = tabrix(c.args);
        // Usage errors exit with 64 and print nothing on standard output, even for --convert where
        // output goes to a file.
        EXPECT_EQ(r.status, 64) << c.args;
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << c.args << ": " << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    // The help page must list each operation, including filter descriptions by name.
    const CliRun help = tabrix("--help ops");
    EXPECT_EQ(help.status, 0);
    for (const char* name : {"resize=", "rotate=", "rot90", "rot180", "rot270", "flip", "mirror", "crop=", "colors=",
                             "palette=", "truecolor", "resolution=", "filter=", "blur=", "soften=", "sharpen=", "bcc=",
                             "rgb=", "gamma=", "solarize=", "negative", "grey", "bw=", "Apply the Emboss effect",
                             "Apply the Mosaic effect"})
        EXPECT_NE(help.out.find(name), std::string::npos) << name;
}

TEST(OpCli, GeometryChainMatchesImageMagick) {
    // Needs ImageMagick's convert as the reference, so the test is skipped where it is absent.
    if (!testsupport::installed("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    testsupport::ScratchDir dir("opcli");
    const std::string in = kPng + "basn2c08.png";
    // Applied in the order given: turn, mirror, then cut from the turned picture.
    const CliRun r = tabrix("--decode " + in + " --op rot90 --op mirror --op crop=3,5,20,10 -o " + dir.path() +
                            "/ours.pam");
    ASSERT_EQ(r.status, 0) << r.err;
    // -flop is ImageMagick's left-right mirror; +repage drops the crop offset so the saved file
    // holds only the 20x10 cut.
    ASSERT_TRUE(testsupport::run("convert " + in + " -rotate 90 -flop -crop 20x10+3+5 +repage " + dir.path() +
                                 "/theirs.pam"));
    const testsupport::Rgba ours = testsupport::readPam(dir.path() + "/ours.pam");
    EXPECT_EQ(ours.width, 20u);
    EXPECT_EQ(ours.height, 10u);
    EXPECT_EQ(testsupport::differences(testsupport::readPam(dir.path() + "/theirs.pam"), ours), 0u);

    // rot180 turns both axes; matching a plain -flop shows that flip here reverses top and bottom,
    // undoing the vertical half of the turn.
    const CliRun flipped = tabrix("--decode " + in + " --op rot180 --op flip -o " + dir.path() + "/f.pam");
    ASSERT_EQ(flipped.status, 0) << flipped.err;
    ASSERT_TRUE(testsupport::run("convert " + in + " -flop " + dir.path() + "/flop.pam"));
    EXPECT_EQ(testsupport::differences(testsupport::readPam(dir.path() + "/flop.pam"),
                                       testsupport::readPam(dir.path() + "/f.pam")),
              0u);
}

TEST(OpCli, RotateAndCropOutsideThePicture) {
    testsupport::ScratchDir dir("opcli");
    const std::string in = kPng + "basn2c08.png";  // 32 x 32
    const CliRun r = tabrix("--decode " + in + " --op rotate=45,bg=ff0000 -o " + dir.path() + "/r.pam");
    ASSERT_EQ(r.status, 0) << r.err;
    const testsupport::Rgba out = testsupport::readPam(dir.path() + "/r.pam");
    // The turned 32x32 square's bounding box is about 32·√2 ≈ 45.25 pixels each way, and the
    // output is 45x45.
    EXPECT_EQ(out.width, 45u);
    EXPECT_EQ(out.height, 45u);
    // The corner lies outside the turned picture, so it shows the red background given with bg.
    EXPECT_EQ(out.at(0, 0)[0], 255);
    EXPECT_EQ(out.at(0, 0)[1], 0);
    const CliRun outside = tabrix("--decode " + in + " --op crop=40,0,5,5 -o " + dir.path() + "/c.pam");
    // A rectangle outside the picture passes parsing but fails while processing: status 1, not the
    // usage status 64, and no output file is written.
    EXPECT_EQ(outside.status, 1);
    EXPECT_NE(outside.err.find("crop=40,0,5,5: the rectangle lies outside the picture (32x32)"), std::string::npos)
        << outside.err;
    EXPECT_FALSE(std::ifstream(dir.path() + "/c.pam").good());
}

TEST(OpCli, ResolutionReachesTheSavedFile) {
    testsupport::ScratchDir dir("opcli");
    // No unit is given, so both values are per inch and come back unchanged in the TIFF's
    // metadata.
    const CliRun r = tabrix("--convert tiff " + kPng + "basn2c08.png --op resolution=300,150 -o " + dir.path() +
                            "/r.tif");
    ASSERT_EQ(r.status, 0) << r.err;
    const CliRun info = tabrix("--info --full --json " + dir.path() + "/r.tif");
    EXPECT_NE(info.out.find("\"x_resolution\":300"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"y_resolution\":150"), std::string::npos) << info.out;
}

// The distinct colours of a decoded picture.
std::set<uint32_t> coloursOf(const testsupport::Rgba& px) {
    std::set<uint32_t> out;
    // Packs red, green and blue into 0xRRGGBB and skips alpha; i+3 < size stops before any
    // incomplete last pixel.
    for (size_t i = 0; i + 3 < px.px.size(); i += 4) out.insert(px.px[i] << 16 | px.px[i + 1] << 8 | px.px[i + 2]);
    return out;
}

TEST(OpCli, ResizeColoursPaletteAndTrueColour) {
    testsupport::ScratchDir dir("opcli");
    const std::string in = kPng + "basn2c08.png";  // 32 x 32, many colours
    struct Size {
        std::string op;
        uint32_t width, height;
    };
    // point stretches to exactly 16x8, fit keeps the square shape inside the box (8x8), and pad
    // keeps the whole 16x8 box.
    for (const Size& c : {Size{"resize=16x8,point", 16, 8}, Size{"resize=16x8,fit", 8, 8},
                          Size{"resize=16x8,pad", 16, 8}, Size{"resize=64x48", 64, 48}}) {
        const CliRun r = tabrix("--decode " + in + " --op " + c.op + " -o " + dir.path() + "/s.pam");
        ASSERT_EQ(r.status, 0) << c.op << ": " << r.err;
        const testsupport::Rgba out = testsupport::readPam(dir.path() + "/s.pam");
        EXPECT_EQ(out.width, c.width) << c.op;
        EXPECT_EQ(out.height, c.height) << c.op;
    }
    if (testsupport::installed("convert")) {
        ASSERT_EQ(tabrix("--decode " + in + " --op resize=16x16,point -o " + dir.path() + "/p.pam").status, 0);
        // ImageMagick's -sample picks pixels without blending, and '!' forces the exact size,
        // matching point resizing pixel for pixel.
        ASSERT_TRUE(testsupport::run("convert " + in + " -sample 16x16! " + dir.path() + "/im.pam"));
        EXPECT_EQ(testsupport::differences(testsupport::readPam(dir.path() + "/im.pam"),
                                           testsupport::readPam(dir.path() + "/p.pam")),
                  0u);
    }

    // Adaptive palette without dithering must leave between 2 and 8 distinct colours.
    const CliRun reduced = tabrix("--decode " + in + " --op colors=8,adaptive,none -o " + dir.path() + "/c.pam");
    ASSERT_EQ(reduced.status, 0) << reduced.err;
    const size_t n = coloursOf(testsupport::readPam(dir.path() + "/c.pam")).size();
    EXPECT_LE(n, 8u);
    EXPECT_GE(n, 2u);

    // A two-colour JASC palette, red and blue; after mapping with diffusion no other colour may
    // appear.
    std::ofstream(dir.path() + "/two.pal") << "JASC-PAL\r\n0100\r\n2\r\n255 0 0\r\n0 0 255\r\n";
    const CliRun mapped = tabrix("--decode " + in + " --op palette=" + dir.path() + "/two.pal,fs -o " + dir.path() +
                                 "/m.pam");
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    for (uint32_t c : coloursOf(testsupport::readPam(dir.path() + "/m.pam")))
        EXPECT_TRUE(c == 0xFF0000 || c == 0x0000FF) << std::hex << c;
    const CliRun missing = tabrix("--decode " + in + " --op palette=" + dir.path() + "/none.pal -o " + dir.path() +
                                  "/x.pam");
    // A missing palette file is a processing failure (status 1) whose message names the palette
    // operation.
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("palette="), std::string::npos) << missing.err;

    // An indexed picture widened: the TIFF written is 24-bit.
    const CliRun wide = tabrix("--convert tiff " + kPng + "basn3p08.png --op truecolor -o " + dir.path() + "/w.tif");
    ASSERT_EQ(wide.status, 0) << wide.err;
    const CliRun info = tabrix("--info --json " + dir.path() + "/w.tif");
    EXPECT_NE(info.out.find("\"bits\":24"), std::string::npos) << info.out;
    // A result of 2 GiB or more fails the file with the image-size message.
    const CliRun huge = tabrix("--decode " + in + " --op resize=1x1073741823 -o " + dir.path() + "/h.pam");
    // The text parses, so this fails at run time with status 1 and the image-size message rather
    // than a syntax error.
    EXPECT_EQ(huge.status, 1);
    EXPECT_NE(huge.err.find("Image dimension exceeds maximum supported size"), std::string::npos) << huge.err;
}

// Filters and adjustments run between loading and writing, in order: the
// negative of the negative is the picture, and find-edges of a picture of
// one colour is black.
TEST(OpCli, FiltersAndAdjustments) {
    testsupport::ScratchDir dir("opfilter");
    const std::string in = kPng + "basn2c08.png";
    ASSERT_EQ(tabrix("--decode " + in + " -o " + dir.path() + "/plain.pam").status, 0);
    const CliRun twice = tabrix("--decode " + in + " --op negative --op negative -o " + dir.path() + "/n2.pam");
    ASSERT_EQ(twice.status, 0) << twice.err;
    EXPECT_EQ(testsupport::differences(testsupport::readPam(dir.path() + "/plain.pam"),
                                       testsupport::readPam(dir.path() + "/n2.pam")),
              0u);
    const CliRun once = tabrix("--decode " + in + " --op negative -o " + dir.path() + "/n1.pam");
    ASSERT_EQ(once.status, 0) << once.err;
    const testsupport::Rgba plain = testsupport::readPam(dir.path() + "/plain.pam");
    const testsupport::Rgba negative = testsupport::readPam(dir.path() + "/n1.pam");
    ASSERT_EQ(plain.px.size(), negative.px.size());
    size_t wrong = 0;
    // Index 3 of each pixel is alpha and is skipped; every colour byte must be 255 minus the
    // original.
    for (size_t i = 0; i < plain.px.size(); ++i) wrong += (i % 4 != 3) && negative.px[i] != 255 - plain.px[i];
    EXPECT_EQ(wrong, 0u);

    // Cropping 4x4, shrinking to one pixel and growing back to 9x9 with point gives a picture of
    // one colour before the filter runs.
    const CliRun edges = tabrix("--decode " + in + " --op crop=0,0,4,4 --op resize=1x1,point --op resize=9x9,point "
                                "--op filter=17 -o " + dir.path() + "/e.pam");
    ASSERT_EQ(edges.status, 0) << edges.err;
    for (uint32_t c : coloursOf(testsupport::readPam(dir.path() + "/e.pam"))) EXPECT_EQ(c, 0u);

    const CliRun bw = tabrix("--convert png " + in + " --op bw=0 -o " + dir.path() + "/bw.png");
    ASSERT_EQ(bw.status, 0) << bw.err;
    const CliRun info = tabrix("--info --json " + dir.path() + "/bw.png");
    // The trailing comma keeps a value such as 16 from passing as 1.
    EXPECT_NE(info.out.find("\"bits\":1,"), std::string::npos) << info.out;
}

// A filter file by path or, as a bare name, from the filter folder; a file
// that cannot be used fails the picture with its message and writes nothing.
TEST(OpCli, FilterFiles) {
    testsupport::ScratchDir dir("opflt");
    const std::string in = kPng + "basn2c08.png";
    // By the check below, this kernel gives each pixel its right-hand neighbour's colour; the
    // extension is upper case.
    std::ofstream(dir.path() + "/shift.FLT") << "Tabrix Filter\r\n3 1\r\n0\r\n0 1\r\n0 0 1\r\n";
    // Its declared size is 4x3, which the error below refuses because it is even.
    std::ofstream(dir.path() + "/even.flt") << "Tabrix Filter\r\n4 3\r\n0\r\n0 1\r\n";
    // The reference drops column 0, giving a 31-pixel-wide picture of columns 1 to 31.
    ASSERT_EQ(tabrix("--decode " + in + " --op crop=1,0,31,32 -o " + dir.path() + "/cut.pam").status, 0);
    // Once by full path, once as a bare name looked up in the folder that TABRIX_FILTER names.
    for (const std::string& use : {dir.path() + "/shift.FLT", std::string("shift")}) {
        // The final crop drops the last column, whose right neighbour lies outside, so the result
        // lines up with cut.pam.
        const CliRun r = testsupport::runCommand("TABRIX_FILTER=" + dir.path() + " " + TABRIX_BINARY + " --decode " +
                                                 in + " --op filter=" + use + " --op crop=0,0,31,32 -o " +
                                                 dir.path() + "/f.pam");
        ASSERT_EQ(r.status, 0) << use << ": " << r.err;
        // Each pixel takes its right-hand neighbour's colour.
        EXPECT_EQ(testsupport::differences(testsupport::readPam(dir.path() + "/f.pam"),
                                           testsupport::readPam(dir.path() + "/cut.pam")),
                  0u)
            << use;
    }
    struct Bad {
        std::string file, message;
    };
    for (const Bad& b : {Bad{dir.path() + "/even.flt", "Filter dimensions must be odd (Filter has dimensions 4x3)"},
                         Bad{dir.path() + "/none.flt", "Unable to read filter file " + dir.path() + "/none.flt"}}) {
        const CliRun r = tabrix("--decode " + in + " --op filter=" + b.file + " -o " + dir.path() + "/x.pam");
        EXPECT_EQ(r.status, 1) << b.file;
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
        // A failed filter must leave no output file behind.
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/x.pam"));
    }
}

}  // namespace
}  // namespace tabrix
