// TIFF reading against libtiff: files rewritten by tiffcp in every layout,
// compression, predictor, fill order and byte order it offers, decoded by
// tifftopnm as the oracle; and the libtiff test pictures of the rarer kinds
// (old-style JPEG, YCbCr, LogL, ThunderScan, 16-bit palettes, an Exif
// pointer of type IFD) against their reference decodes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "formats/registry.h"
#include "tests/load_support.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

// Colour only: the oracle's output has no alpha.
size_t colourDifferences(const Rgba& ref, const Rgba& got, int tolerance = 0, uint32_t rows = UINT32_MAX,
                         uint32_t columns = UINT32_MAX) {
    if (ref.width != got.width || ref.height != got.height) return SIZE_MAX;
    size_t n = 0;
    for (uint32_t y = 0; y < std::min(rows, ref.height); ++y)
        for (uint32_t x = 0; x < std::min(columns, ref.width); ++x)
            for (int c = 0; c < 3; ++c) n += std::abs(int(ref.at(x, y)[c]) - int(got.at(x, y)[c])) > tolerance;
    return n;
}

const std::string kCorpus = kData + "/tiff/corpus/tiff/";
const std::string kPics = kData + "/tiff/libtiff-pics/";

}  // namespace

TEST(TiffInterop, EveryLayoutTiffcpWritesDecodesAsTifftopnmDoes) {
    if (!installed("tiffcp") || !installed("tifftopnm") || !installed("pamtopam"))
        GTEST_SKIP() << "needs libtiff-tools (tiffcp) and netpbm (tifftopnm, pamtopam)";
    ScratchDir dir("tiff-interop");
    const std::vector<std::string> sources = {"tiffcp-none.tif",         "tiffcp-grey-lzw.tif",
                                              "pamtotiff-palette8.tif",  "pamtotiff-palette4.tif",
                                              "pamtotiff-palette1.tif",  "pamtotiff-rgb16.tif",
                                              "pamtotiff-grey16.tif",    "pamtotiff-miniswhite.tif",
                                              "tiffcp-fax-packbits.tif"};
    const std::vector<std::string> options = {
        "-c none",         "-c none -B",        "-c lzw",           "-c lzw:2 -B",     "-c zip:2",
        "-c packbits",     "-c none -r 1",      "-c lzw -r 7",      "-c none -f lsb2msb",
        "-c lzw -t -w 16 -l 16", "-c zip -t -w 32 -l 48 -B", "-c none -p separate",
        "-c lzw:2 -p separate -t -w 16 -l 32", "-c g3:2d", "-c g4", "-c g3:1d:fill -f lsb2msb"};
    size_t compared = 0;
    for (const std::string& source : sources)
        for (const std::string& option : options) {
            SCOPED_TRACE(source + " " + option);
            const std::string in = kCorpus + source, out = dir.path() + "/x.tif", ref = dir.path() + "/x.pam";
            // tiffcp refuses what does not fit the file (fax codes for colour,
            // predictors below 8 bits): those pairs are not compared.
            if (!run("tiffcp " + option + " '" + in + "' '" + out + "'")) continue;
            // 16-bit output keeps its high byte; fewer than 8 bits are scaled up.
            const std::string pnm = "tifftopnm -byrow '" + out + "' 2>/dev/null";
            if (std::system((pnm + " | pamtopam > '" + ref + "'").c_str()) != 0) continue;
            const std::string header = slurp(ref).substr(0, 64);
            if (header.find("MAXVAL 255\n") == std::string::npos && header.find("MAXVAL 65535\n") == std::string::npos &&
                std::system((pnm + " | pamdepth 255 2>/dev/null | pamtopam > '" + ref + "'").c_str()) != 0)
                continue;
            const Loaded l = loadFile(out);
            ASSERT_EQ(l.message, 0u) << loadString(l.message);
            const Rgba want = readPam(ref);
            ASSERT_GT(want.width, 0u);
            EXPECT_EQ(colourDifferences(want, l.picture()), 0u);
            ++compared;
        }
    EXPECT_GE(compared, 80u);
}

TEST(TiffInterop, LibtiffPicturesMatchTheirReferences) {
    struct Case {
        const char* path;
        const char* ref;
        int tolerance;
    };
    const std::vector<Case> cases = {
        // Old-style JPEG, tiled, tables per sample, YCbCr 2 x 2.
        {"libtiffpic/zackthecat.tif", "ref/libtiffpic_zackthecat-efc5c983.pam.gz", 0},
        // Old-style JPEG as one interchange stream, chroma repeated.
        {"libtiffpic/smallliz.tif", "ref/libtiffpic_smallliz-398f0580.pam.gz", 0},
        // YCbCr with subsampling and ReferenceBlackWhite.
        {"libtiffpic/ycbcr-cat.tif", "ref/libtiffpic_ycbcr-cat-02159104.pam.gz", 0},
        {"libtiffpic/depth/flower-palette-16.tif", "ref/libtiffpic_depth_flower-palette-16-b80eed47.pam", 0},
        // Associated alpha.
        {"libtiffpic/strike.tif", "ref/libtiffpic_strike-50f9b29f.pam.gz", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Loaded l = loadFile(kPics + c.path);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        const Rgba ref = readPam(kPics + c.ref);
        ASSERT_GT(ref.width, 0u);
        const Rgba got = l.picture();
        EXPECT_EQ(colourDifferences(ref, got, c.tolerance), 0u);
        size_t alpha = 0;
        for (size_t i = 3; i < ref.px.size() && ref.px.size() == got.px.size(); i += 4) alpha += ref.px[i] != got.px[i];
        EXPECT_EQ(alpha, 0u);
    }
}

TEST(TiffInterop, RareCodingsAgreeWithTiff2rgba) {
    if (!installed("tiff2rgba") || !installed("tifftopnm") || !installed("pamtopam"))
        GTEST_SKIP() << "needs libtiff-tools (tiff2rgba) and netpbm";
    ScratchDir dir("tiff-rare");
    auto oracle = [&](const std::string& path) {
        const std::string rgba = dir.path() + "/o.tif", pam = dir.path() + "/o.pam";
        std::system(("tiff2rgba -c none '" + path + "' '" + rgba + "' 2>/dev/null").c_str());
        std::system(("tifftopnm -byrow '" + rgba + "' 2>/dev/null | pamtopam > '" + pam + "'").c_str());
        return readPam(pam);
    };
    // LogL luminance and CMYK with an Exif pointer stored as type IFD (13).
    for (const char* path : {"libtiffpic/off_l16.tif", "images/cmyk-4c-8b.tiff"}) {
        SCOPED_TRACE(path);
        const Loaded l = loadFile(kPics + path);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        const Rgba want = oracle(kPics + path);
        ASSERT_GT(want.width, 0u);
        EXPECT_EQ(colourDifferences(want, l.picture()), 0u);
    }
    // The CMYK file has a fifth, unassociated alpha sample.
    EXPECT_TRUE(loadFile(kPics + "images/cmyk-4c-8b.tiff").doc.alphaMask.hasPixels());

    // ThunderScan data that stops at row 320 of 359: the rows before are
    // shown, with the end-of-file message. libtiff drops the whole of a run
    // that crosses the end of a row, so the last columns are not compared.
    const Loaded text = loadFile(kPics + "libtiffpic/text.tif");
    EXPECT_EQ(text.message, uint32_t(msg::UnexpectedEndOfFile)) << loadString(text.message);
    ASSERT_TRUE(text.doc.image().hasPixels());
    const Rgba want = oracle(kPics + "libtiffpic/text.tif");
    ASSERT_GT(want.width, 0u);
    EXPECT_EQ(colourDifferences(want, text.picture(), 0, 320, want.width - 64), 0u);
}
