// PNG files written by Tabrix, read by independent programs: pngcheck must
// find every file valid, and ImageMagick must decode the same pixels. Skipped
// when those programs are not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formats/registry.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/settings.h"
#include "formats/png/png.h"
#include "platform/settings_file.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;

namespace {

using namespace testsupport;

// Fixture for the interop test: it extends the settings fixture with a scratch directory that
// holds the files handed to the outside programs, so each run writes into its own place.
class PngInterop : public testsupport::SettingsTest {
protected:
    // The settings fixture is set up first, then the scratch path is taken; an empty path stops
    // the test, since every file below is written under it.
    void SetUp() override {
        SettingsTest::SetUp();
        dir_ = scratch_.path();
        ASSERT_FALSE(dir_.empty());
    }
    // Built with the fixture object, before SetUp runs, so its path already exists when SetUp
    // reads it.
    testsupport::ScratchDir scratch_{"png-interop"};
    std::string dir_;
};

}  // namespace

// One picture for every colour type and depth the writer chooses, plain and
// interlaced, with tRNS, hIST, tIME and tEXt along; large ones spread their
// data over several IDAT chunks.
TEST_F(PngInterop, WrittenFilesPassPngcheckAndDecodeAlikeInImageMagick) {
    // Skips rather than fails when either program cannot be found.
    if (!installed("pngcheck") || !installed("convert")) GTEST_SKIP() << "needs pngcheck and ImageMagick (convert)";
    struct Case {
        const char* name;
        Image image, mask;
        // The two bytes are compared with file bytes 24 and 25: 8 signature bytes, 4 of length, 4
        // of type and 8 of width and height come first. So type[0] is the depth and type[1] the
        // colour type; "\x04\x03" means depth 4, palette.
        const char* type;  // IHDR colour type and depth as bytes 8-9
        // How many IDAT chunks pngcheck must list. Only the two large pictures are expected to
        // spill into 4.
        size_t idats = 1;
    } cases[] = {
        {"grey1", indexed(35, 21, greys({0, 255}), 1), {}, "\x01\x00"},
        {"grey2", indexed(35, 21, greys({0, 85, 170, 255}), 2), {}, "\x02\x00"},
        {"grey4", indexed(37, 19, greys({0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}), 3), {},
         "\x04\x00"},
        {"grey8", indexed(40, 40, GreyPalette(), 4), {}, "\x08\x00"},
        {"grey-trns", indexed(35, 21, greys({0, 255}), 5), maskOf(35, 21, true, 5), "\x02\x00"},
        {"palette1", indexed(35, 21, colours(2, 6), 6), {}, "\x01\x03"},
        {"palette2", indexed(35, 21, colours(3, 7), 7), {}, "\x02\x03"},
        {"palette4", indexed(35, 21, colours(16, 8), 8), {}, "\x04\x03"},
        {"palette8", indexed(64, 64, colours(256, 9), 9), {}, "\x08\x03"},
        {"palette-trns", indexed(35, 21, colours(5, 10), 10), maskOf(35, 21, true, 10), "\x04\x03"},
        {"rgb", trueColour(33, 17, 11), {}, "\x08\x02"},
        {"rgb-trns", trueColour(33, 17, 12), maskOf(33, 17, true, 12), "\x08\x02"},
        {"grey-alpha", indexed(35, 21, greys({0, 85, 255}), 13), maskOf(35, 21, false, 13), "\x08\x04"},
        {"rgba", trueColour(33, 17, 14), maskOf(33, 17, false, 14), "\x08\x06"},
        {"rgb-large", trueColour(300, 260, 15), {}, "\x08\x02", 4},
        {"rgba-large", trueColour(260, 200, 16), maskOf(260, 200, false, 16), "\x08\x06", 4},
    };
    PngSaveOptions options;
    // Turns on the hIST and tIME chunks as well, so pngcheck also judges their bodies.
    options.histogram = options.time = true;
    for (bool interlace : {false, true}) {
        options.interlace = interlace;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (interlace ? " interlaced" : ""));
            ImageDocument doc;
            doc.setImage(c.image);
            doc.alphaMask = c.mask;
            MemoryOutFile out;
            Progress progress;
            WritePNG(out, options).write(doc, progress);
            const std::vector<uint8_t>& bytes = out.data();
            // 33 bytes are the signature and the whole IHDR chunk, which guarantees that bytes 24
            // and 25 exist before they are read.
            ASSERT_GT(bytes.size(), 33u);
            EXPECT_EQ(bytes[24], uint8_t(c.type[0]));
            EXPECT_EQ(bytes[25], uint8_t(c.type[1]));
            const std::string png = dir_ + "/" + c.name + ".png", pam = dir_ + "/" + c.name + ".pam";
            // Written to disk because both programs take a path; the paths are single-quoted in
            // the shell commands below.
            std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));

            bool ok = false;
            const std::string check = output("pngcheck -v '" + png + "' 2>&1", ok);
            EXPECT_TRUE(ok) << check;
            size_t idats = 0;
            // Each search starts one past the last match, so no match is counted twice. With
            // verbose output pngcheck names every chunk, and this counts the IDAT lines.
            for (size_t at = check.find("chunk IDAT"); at != std::string::npos; at = check.find("chunk IDAT", at + 1))
                ++idats;
            EXPECT_EQ(idats, c.idats) << check;
            ok = false;
            // ImageMagick converts the file to PAM at depth 8, so its samples match the 8-bit RGBA
            // the test builds from the image and mask.
            output("convert '" + png + "' -depth 8 'pam:" + pam + "' 2>&1", ok);
            ASSERT_TRUE(ok);
            const Rgba theirs = readPam(pam);
            ASSERT_EQ(theirs.width, c.image.width());
            ASSERT_EQ(theirs.height, c.image.height());
            // The picture and mask, joined the way a reader would show them, must equal
            // ImageMagick's decode pixel for pixel.
            EXPECT_EQ(differences(toRgba(c.image, c.mask), theirs), 0u);
        }
    }
}
