// Resizing against independent programs: ImageMagick's Mitchell resize and
// its point sampling, and netpbm's pamscale as a second Mitchell oracle.
// Skipped when the programs are not installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/image.h"
#include "processing/resample.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

struct Error {
    double mse = 1e9;
    int max = 1000;
};

Error compare(const Rgba& want, const Rgba& got) {
    Error e;
    if (want.width != got.width || want.height != got.height || want.px.empty()) return e;
    double sum = 0;
    e.max = 0;
    size_t n = 0;
    for (size_t i = 0; i < want.px.size(); ++i) {
        if (i % 4 == 3) continue;
        const int d = std::abs(int(want.px[i]) - int(got.px[i]));
        sum += double(d) * d;
        e.max = std::max(e.max, d);
        ++n;
    }
    e.mse = sum / double(n);
    return e;
}

Rgba ours(const Image& src, uint32_t w, uint32_t h, bool filtered) {
    ImageDocument doc;
    doc.setImage(src);
    const bool done = filtered ? resizeFiltered(doc, nullptr, w, h, 0, 0) : resizePoint(doc, nullptr, w, h, 0, 0);
    EXPECT_TRUE(done);
    return toRgba(doc.image(), Image());
}

struct Size {
    uint32_t sw, sh, dw, dh;
};

// Reductions and enlargements, by whole and uneven factors, with the two
// axes apart.
const Size kSizes[] = {
    {200, 150, 50, 38}, {199, 101, 40, 60},  {160, 120, 57, 119}, {300, 40, 100, 20},
    {40, 30, 80, 60},   {37, 23, 100, 61},   {64, 48, 200, 49},   {25, 25, 26, 24},
};

bool reduction(const Size& s) { return s.dw <= s.sw && s.dh <= s.sh; }

}  // namespace

// ImageMagick's Mitchell resize is the reference: mean square error at most
// 0.01 everywhere, and no sample more than 1 away when reducing.
TEST(ResampleInterop, MitchellMatchesImageMagick) {
    if (!installed("convert")) GTEST_SKIP() << "needs ImageMagick (convert)";
    ScratchDir dir("resample-im");
    uint32_t seed = 1;
    for (const Size& s : kSizes) {
        SCOPED_TRACE(std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " + std::to_string(s.dw) + "x" +
                     std::to_string(s.dh));
        const Image src = shadedPhoto(s.sw, s.sh, seed++);
        writePpm(dir.path() + "/in.ppm", src);
        const std::string size = std::to_string(s.dw) + "x" + std::to_string(s.dh) + "!";
        ASSERT_TRUE(run("convert " + dir.path() + "/in.ppm -filter Mitchell -resize " + size + " -depth 16 pam:" +
                        dir.path() + "/im.pam"));
        const Error e = compare(readPam16(dir.path() + "/im.pam"), ours(src, s.dw, s.dh, true));
        EXPECT_LE(e.mse, 0.01);
        if (reduction(s)) {
            EXPECT_LE(e.max, 1);
        }
        std::printf("  ImageMagick %ux%u -> %ux%u: MSE %.4f, largest difference %d\n", s.sw, s.sh, s.dw, s.dh, e.mse,
                    e.max);
    }
}

// pamscale implements the same kernel independently but rounds its own way
// (here it differs from ImageMagick more than we do): looser bounds, with
// room over the MSE of at most 0.03 reducing and 0.13 enlarging seen here.
TEST(ResampleInterop, MitchellMatchesPamscale) {
    if (!installed("pamscale") || !installed("pamtopam")) GTEST_SKIP() << "needs netpbm (pamscale, pamtopam)";
    ScratchDir dir("resample-pamscale");
    uint32_t seed = 50;
    for (const Size& s : kSizes) {
        SCOPED_TRACE(std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " + std::to_string(s.dw) + "x" +
                     std::to_string(s.dh));
        const Image src = shadedPhoto(s.sw, s.sh, seed++);
        writePpm(dir.path() + "/in.ppm", src);
        ASSERT_TRUE(run("(pamscale -filter=mitchell -xsize=" + std::to_string(s.dw) + " -ysize=" + std::to_string(s.dh) +
                        " " + dir.path() + "/in.ppm | pamtopam > " + dir.path() + "/pamscale.pam)"));
        const Error e = compare(readPam(dir.path() + "/pamscale.pam"), ours(src, s.dw, s.dh, true));
        EXPECT_LE(e.mse, reduction(s) ? 0.05 : 0.2);
        EXPECT_LE(e.max, reduction(s) ? 2 : 3);
        std::printf("  pamscale %ux%u -> %ux%u: MSE %.4f, largest difference %d\n", s.sw, s.sh, s.dw, s.dh, e.mse, e.max);
    }
}

// Point resizing picks the same source pixel as ImageMagick's -sample.
TEST(ResampleInterop, PointResizeIsImageMagickSample) {
    if (!installed("convert")) GTEST_SKIP() << "needs ImageMagick (convert)";
    ScratchDir dir("resample-sample");
    const Size sizes[] = {{200, 150, 50, 38}, {7, 5, 100, 90}, {97, 61, 33, 200}, {30, 30, 31, 29}, {255, 3, 17, 7}};
    uint32_t seed = 100;
    for (const Size& s : sizes) {
        SCOPED_TRACE(std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " + std::to_string(s.dw) + "x" +
                     std::to_string(s.dh));
        const Image src = trueColour(s.sw, s.sh, seed++);
        writePpm(dir.path() + "/in.ppm", src);
        const std::string size = std::to_string(s.dw) + "x" + std::to_string(s.dh) + "!";
        ASSERT_TRUE(run("convert " + dir.path() + "/in.ppm -sample " + size + " -depth 8 pam:" + dir.path() + "/im.pam"));
        EXPECT_EQ(differences(readPam(dir.path() + "/im.pam"), ours(src, s.dw, s.dh, false)), 0u);
    }
}
