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

// A photograph-like picture: smooth shading, hard-edged shapes and a little
// grain, repeatable.
Image photoLike(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    Image img(w, h, 24, 0);
    const double cx = w * 0.4, cy = h * 0.6, r = std::min(w, h) * 0.3;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* p = img.mutableTopRow(y);
        for (uint32_t x = 0; x < w; ++x, p += 3) {
            const bool disc = (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r;
            const bool bar = (x / 7) % 5 == 0 && y > h / 5;
            const double shade = 128 + 100 * std::sin(x * 0.09 + seed) * std::cos(y * 0.07);
            for (int c = 0; c < 3; ++c) {
                double v = disc ? 40.0 + 60 * c : bar ? 250.0 - 20 * c : shade + 30 * c - 30;
                v += int(rng() % 9) - 4;
                p[c] = uint8_t(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return img;
}

void writePpm(const std::string& path, const Image& img) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << img.width() << " " << img.height() << "\n255\n";
    for (uint32_t y = 0; y < img.height(); ++y) {
        const uint8_t* p = img.topRow(y);
        for (uint32_t x = 0; x < img.width(); ++x, p += 3) {
            const char rgb[3] = {char(p[2]), char(p[1]), char(p[0])};
            out.write(rgb, 3);
        }
    }
}

// A 16-bit PAM rounded to 8 bits. ImageMagick's own 8-bit output of a
// resize truncates about half its samples one level low, so the comparison
// takes its full-precision result.
Rgba readPam16(const std::string& path) {
    const Bytes data = readFile(path);
    const std::string text(data.begin(), data.end());
    const size_t end = text.find("ENDHDR\n");
    if (text.compare(0, 3, "P7\n") != 0 || end == std::string::npos) return {};
    std::istringstream header(text.substr(3, end - 3));
    uint32_t w = 0, h = 0, depth = 0, maxval = 0;
    std::string key;
    while (header >> key) {
        if (key == "WIDTH") header >> w;
        else if (key == "HEIGHT") header >> h;
        else if (key == "DEPTH") header >> depth;
        else if (key == "MAXVAL") header >> maxval;
        else header >> key;
    }
    const size_t body = end + 7;
    if (maxval != 65535 || depth != 3 || data.size() < body + size_t(w) * h * 6) return {};
    Rgba r{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 255)};
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (size_t c = 0; c < 3; ++c) {
            const uint32_t v = uint32_t(data[body + (i * 3 + c) * 2]) << 8 | data[body + (i * 3 + c) * 2 + 1];
            r.px[i * 4 + c] = uint8_t((v * 255 + 32767) / 65535);
        }
    return r;
}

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
        const Image src = photoLike(s.sw, s.sh, seed++);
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
        const Image src = photoLike(s.sw, s.sh, seed++);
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
