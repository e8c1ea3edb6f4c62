// Convolution filters and colour adjustments against independent programs:
// ImageMagick's correlation, gamma, negation and per-channel addition, and
// Pillow's grey conversion, solarize and colour enhancer. Skipped when the
// programs are not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/image.h"
#include "processing/adjust.h"
#include "processing/convolution.h"
#include "processing/lookup.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

// The system Python carries Debian's Pillow (a Python on the PATH may not).
const std::string kPython = "/usr/bin/python3";

bool havePillow() { return run(kPython + " -c 'import PIL.Image, PIL.ImageOps, PIL.ImageEnhance'"); }

// The largest difference of any channel, and where it first occurs.
struct Worst {
    int diff = 1000;
    uint32_t x = 0, y = 0, channel = 0;
    int want = -1, got = -1;
};

Worst compare(const Rgba& want, const Rgba& got) {
    Worst w;
    if (want.width != got.width || want.height != got.height || want.px.empty()) return w;
    w.diff = 0;
    for (uint32_t y = 0; y < want.height; ++y)
        for (uint32_t x = 0; x < want.width; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                const int a = want.at(x, y)[c], b = got.at(x, y)[c];
                if (std::abs(a - b) > w.diff) w = {std::abs(a - b), x, y, c, a, b};
            }
    return w;
}

std::string describe(const Worst& w) {
    if (w.want < 0) return "pictures of different sizes (or the oracle gave nothing)";
    return "largest difference " + std::to_string(w.diff) + " at (" + std::to_string(w.x) + ", " +
           std::to_string(w.y) + ") channel " + "RGB"[w.channel] + ": oracle " + std::to_string(w.want) + ", ours " +
           std::to_string(w.got);
}

// Grey levels of the shaded photo's green channel: an 8-bit picture with
// the identity grey palette.
Image greyPhoto(uint32_t w, uint32_t h, uint32_t seed) {
    const Image photo = shadedPhoto(w, h, seed);
    Image grey = Image::indexed(w, h, GreyPalette());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) grey.mutableTopRow(y)[x] = photo.topRow(y)[3 * x + 1];
    return grey;
}

// The same kind of picture through a palette of 64 greys in shuffled order:
// indices are not levels, so a filter must read through the palette.
Image shuffledGreyPhoto(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> levels(64);
    for (uint32_t i = 0; i < 64; ++i) levels[i] = uint8_t(i * 4 + 2);
    std::shuffle(levels.begin(), levels.end(), rng);
    Palette p;
    std::vector<uint8_t> indexOf(256);
    for (uint32_t i = 0; i < 64; ++i) p.append(levels[i], levels[i], levels[i]), indexOf[levels[i] / 4] = uint8_t(i);
    const Image photo = shadedPhoto(w, h, seed);
    Image img = Image::indexed(w, h, p);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) img.mutableTopRow(y)[x] = indexOf[photo.topRow(y)[3 * x + 1] / 4];
    return img;
}

bool allGrey(const Palette& p) {
    for (uint32_t i = 0; i < p.count(); ++i)
        if (Palette::red(p[i]) != Palette::green(p[i]) || Palette::green(p[i]) != Palette::blue(p[i])) return false;
    return true;
}

// ImageMagick's kernel text for `kernel` scaled by its divisor, each
// coefficient negated when `sign` is -1: "WxH: c,c,c ...", top row first.
std::string kernelText(const ConvolutionKernel& k, int sign) {
    std::string s = std::to_string(k.width) + "x" + std::to_string(k.height) + ":";
    char num[40];
    for (size_t i = 0; i < k.coefficients.size(); ++i) {
        std::snprintf(num, sizeof num, "%s%.17g", i % k.width == 0 ? " " : ",",
                      sign * double(k.coefficients[i]) / double(k.divisor));
        s += num;
    }
    return s;
}

// ImageMagick's correlation (the kernel as it stands; -morphology Convolve
// would turn it by 180 degrees) with edge pixels repeated outside the
// picture. Its bias is added after the scaled sum, so ours (added before the
// division) is passed divided, in 16-bit quantum units.
std::string correlate(const ConvolutionKernel& k) {
    char bias[64];
    std::snprintf(bias, sizeof bias, "%.17g", double(k.bias) / double(k.divisor) * 257.0);
    return std::string("-define convolve:bias=") + bias + " -morphology Correlate '" + kernelText(k, 1) + "'";
}

// ImageMagick's picture for `kernel` on in.ppm, read at 16 bits.
//
// ImageMagick has no absolute kernels. For one whose bias and sums are whole
// numbers and whose divisor is 1 (the emboss kernel), ours gives
// v = bias + S when that is not negative; when it is, bias + S + 0.5
// truncates toward zero to bias + S + 1, so |v| = -(bias + S) - 1. The first
// is the plain correlation (clamped at 0); the second is the correlation with
// the negated kernel and bias -bias - 1 (also clamped at 0). Where one is
// positive the other is 0, so the channel-wise lighter of the two is the
// expected picture.
Rgba imageMagickFiltered(const std::string& dir, const ConvolutionKernel& k) {
    std::string cmd = "convert " + dir + "/in.ppm -virtual-pixel edge ";
    if (!k.absolute) {
        cmd += correlate(k);
    } else {
        if (k.divisor != 65536 || k.bias % 65536 != 0) return {};
        char minusOne[64];
        std::snprintf(minusOne, sizeof minusOne, "%.17g", (-double(k.bias) / 65536 - 1) * 257.0);
        cmd += "\\( -clone 0 " + correlate(k) + " \\) \\( -clone 0 -define convolve:bias=" + minusOne +
               " -morphology Correlate '" + kernelText(k, -1) + "' \\) -delete 0 -compose Lighten -composite";
    }
    if (!run(cmd + " -depth 16 pam:" + dir + "/im.pam")) return {};
    return readPam16(dir + "/im.pam");
}

Rgba filtered(const Image& src, const ConvolutionKernel& k, uint32_t& bits, bool& greyPalette) {
    ImageDocument doc;
    doc.setImage(src);
    EXPECT_TRUE(convolve(doc, nullptr, k));
    bits = doc.image().bitsPerPixel();
    greyPalette = bits == 8 && allGrey(doc.image().palette());
    return toRgba(doc.image(), Image());
}

// A picture holding every level in every channel (red i, green 255 - i,
// blue 7i mod 256 at pixel i), then a few rows of the shaded photo.
Image levelsAndPhoto() {
    const Image photo = shadedPhoto(64, 20, 9);
    Image img(64, 24, 24, 0);
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t* p = img.mutableTopRow(i / 64) + 3 * (i % 64);
        p[2] = uint8_t(i), p[1] = uint8_t(255 - i), p[0] = uint8_t(i * 7);
    }
    for (uint32_t y = 4; y < 24; ++y)
        std::copy(photo.topRow(y - 4), photo.topRow(y - 4) + 64 * 3, img.mutableTopRow(y));
    return img;
}

Rgba adjusted(const Image& src, const AdjustParams& params) {
    ImageDocument doc;
    doc.setImage(src);
    EXPECT_TRUE(adjustColours(doc, params, nullptr));
    return toRgba(doc.image(), Image());
}

// Runs a Pillow script on in.ppm in `dir`; its standard output is raw RGB
// (or L) bytes, turned into a picture of the given size.
Rgba pillow(const std::string& dir, const std::string& script, uint32_t w, uint32_t h, bool grey) {
    std::ofstream(dir + "/oracle.py") << "import sys\nfrom PIL import Image, ImageOps, ImageEnhance\n"
                                         "im = Image.open(sys.argv[1]).convert('RGB')\n"
                                      << script << "\nsys.stdout.buffer.write(out.tobytes())\n";
    bool ok = false;
    const std::string bytes = output(kPython + " " + dir + "/oracle.py " + dir + "/in.ppm 2>/dev/null", ok);
    const size_t depth = grey ? 1 : 3;
    if (!ok || bytes.size() != size_t(w) * h * depth) return {};
    Rgba r{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 255)};
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (size_t c = 0; c < 3; ++c) r.px[i * 4 + c] = uint8_t(bytes[i * depth + (grey ? 0 : c)]);
    return r;
}

}  // namespace

// Every built-in kernel on a colour photo, a grey photo with the identity grey
// palette, one with shuffled greys and a colour-indexed picture, against
// ImageMagick's correlation: within 1 (ImageMagick rounds the scaled sum to
// nearest, ours adds half a level before dividing and truncates), exact
// where the divisor is 1. Grey palettes give grey 8-bit results, other
// pictures 24-bit ones.
TEST(FilterInterop, BuiltinKernelsMatchImageMagickCorrelation) {
    if (!installed("convert")) GTEST_SKIP() << "needs ImageMagick (convert)";
    ScratchDir dir("filter-im");
    struct Picture {
        const char* name;
        Image image;
        bool grey;
    };
    const Picture pictures[] = {
        {"colour photo", shadedPhoto(53, 37, 3), false},
        {"grey photo", greyPhoto(41, 29, 5), true},
        {"shuffled grey palette", shuffledGreyPhoto(23, 31, 7), true},
        {"colour palette", indexed(29, 19, colours(40, 8), 9), false},
    };
    for (const Picture& pic : pictures) {
        writePpm(dir.path() + "/in.ppm", pic.image);
        for (uint32_t n = 0; n < kBuiltinKernelCount; ++n) {
            const ConvolutionKernel k = *builtinKernel(n);
            SCOPED_TRACE(std::string(pic.name) + ", kernel " + std::to_string(n) + " (" + builtinKernelName(n) + ")");
            const Rgba want = imageMagickFiltered(dir.path(), k);
            ASSERT_FALSE(want.px.empty()) << "ImageMagick failed";
            uint32_t bits = 0;
            bool greyPalette = false;
            const Rgba got = filtered(pic.image, k, bits, greyPalette);
            EXPECT_EQ(bits, pic.grey ? 8u : 24u);
            if (pic.grey) {
                EXPECT_TRUE(greyPalette);
            }
            const Worst w = compare(want, got);
            EXPECT_LE(w.diff, k.divisor == 65536 ? 0 : 1) << describe(w);
        }
    }
}

// Kernels from real numbers, against the same correlation: sides that
// differ (so width and height cannot be swapped unseen), fractional
// coefficients, bias and divisor, a negative divisor and an absolute kernel
// with a whole bias. Within 1, exact for whole numbers over divisor 1.
TEST(FilterInterop, CustomKernelsMatchImageMagickCorrelation) {
    if (!installed("convert")) GTEST_SKIP() << "needs ImageMagick (convert)";
    ScratchDir dir("filter-custom");
    auto ramp = [](uint32_t n) {
        std::vector<double> v(n);
        for (uint32_t i = 0; i < n; ++i) v[i] = double(i * 7 % 11) - 4;
        return v;
    };
    struct Custom {
        const char* name;
        uint32_t width, height;
        bool absolute;
        double bias, divisor;
        std::vector<double> coefficients;
    };
    const Custom kernels[] = {
        {"5x3", 5, 3, false, 20, 5, {1, 2, 0, -1, -3, 0, 4, 1, 0, 0, -2, 0, 0, 1, 2}},
        {"1x7 box", 1, 7, false, 0, 7, {1, 1, 1, 1, 1, 1, 1}},
        {"9x1 fractional", 9, 1, false, 12.5, 3.25, {0.5, -0.25, 1.5, 0, 2, 0, -1.25, 0.75, 0}},
        {"3x5 absolute", 3, 5, true, 10, 1, {1, 0, -1, 2, 0, -2, 0, 0, 0, -1, 0, 1, 0, 3, -3}},
        {"3x3 negative divisor", 3, 3, false, -4080, -16, {1, 2, 1, 2, 4, 2, 1, 2, 1}},
        // Coefficients with no large common factor in fixed point.
        {"3x3 thirds and tenths", 3, 3, false, 0, 2.5, {1 / 3.0, 0.1, -0.2, 0.7, 1, 0.7, -0.2, 0.1, 1 / 3.0}},
        {"25x5", 25, 5, false, 0, 30, ramp(125)},
    };
    // The last picture is narrower and lower than the kernels' reach.
    const Image pictures[] = {shadedPhoto(45, 33, 21), greyPhoto(27, 38, 22), shadedPhoto(4, 3, 23)};
    for (const Image& pic : pictures) {
        writePpm(dir.path() + "/in.ppm", pic);
        for (const Custom& c : kernels) {
            SCOPED_TRACE(std::string(c.name) + " on a " + std::to_string(pic.bitsPerPixel()) + "-bit picture");
            const ConvolutionKernel k =
                ConvolutionKernel::fromReal(c.width, c.height, c.absolute, c.bias, c.divisor, c.coefficients);
            const Rgba want = imageMagickFiltered(dir.path(), k);
            ASSERT_FALSE(want.px.empty()) << "ImageMagick failed";
            uint32_t bits = 0;
            bool greyPalette = false;
            const Rgba got = filtered(pic, k, bits, greyPalette);
            const bool whole = c.divisor == 1 && std::all_of(c.coefficients.begin(), c.coefficients.end(),
                                                             [](double v) { return v == std::floor(v); });
            const Worst w = compare(want, got);
            EXPECT_LE(w.diff, whole ? 0 : 1) << describe(w);
        }
    }
}

// Grey is Pillow's convert('L') (the same weights), within 1, for true colour
// and for a picture read through a colour palette.
TEST(FilterInterop, GreyMatchesPillow) {
    if (!havePillow()) GTEST_SKIP() << "needs " << kPython << " with Pillow";
    ScratchDir dir("grey-pil");
    const Image pictures[] = {levelsAndPhoto(), indexed(37, 21, colours(200, 3), 4)};
    for (const Image& src : pictures) {
        SCOPED_TRACE(std::to_string(src.bitsPerPixel()) + "-bit source");
        writePpm(dir.path() + "/in.ppm", src);
        const Rgba want = pillow(dir.path(), "out = im.convert('L')", src.width(), src.height(), true);
        ASSERT_FALSE(want.px.empty()) << "Pillow failed";
        ImageDocument doc;
        doc.setImage(src);
        ASSERT_TRUE(convertToGrey(doc, nullptr));
        EXPECT_EQ(doc.image().bitsPerPixel(), 8u);
        EXPECT_TRUE(allGrey(doc.image().palette()));
        const Worst w = compare(want, toRgba(doc.image(), Image()));
        EXPECT_LE(w.diff, 1) << describe(w);
        std::printf("  grey of a %u-bit picture against Pillow: largest difference %d\n", src.bitsPerPixel(), w.diff);
    }
}

// Gamma, negative and the red/green/blue balance against ImageMagick, exact.
// The balance rows use percentages where ours (percent x 255 / 100,
// truncated) is a whole level, as ImageMagick's percent of its 16-bit range
// then is: multiples of 20. Brightness adds to each channel's balance
// before the truncation, so ImageMagick gets the sum; each channel is one
// addition there, clamped once, as ours is.
TEST(FilterInterop, GammaNegativeAndBalanceMatchImageMagick) {
    if (!installed("convert")) GTEST_SKIP() << "needs ImageMagick (convert)";
    ScratchDir dir("adjust-im");
    const Image src = levelsAndPhoto();
    writePpm(dir.path() + "/in.ppm", src);
    auto add = [](const char* channel, int pct) {
        return std::string("-channel ") + channel + (pct < 0 ? " -evaluate subtract " : " -evaluate add ") +
               std::to_string(std::abs(pct)) + "% ";
    };
    struct Case {
        const char* name;
        AdjustParams params;
        std::string options;
    };
    auto gamma = [](double g) {
        AdjustParams p;
        p.gamma = g;
        return p;
    };
    AdjustParams negative, balance, withBrightness;
    negative.negate = true;
    balance.red = 20, balance.green = -40, balance.blue = 60;
    withBrightness.brightness = -20, withBrightness.red = 40, withBrightness.blue = 100;
    const Case cases[] = {
        {"gamma 0.5", gamma(0.5), "-gamma 0.5"},
        {"gamma 1.0", gamma(1.0), "-gamma 1.0"},
        {"gamma 2.2", gamma(2.2), "-gamma 2.2"},
        {"gamma 3.7", gamma(3.7), "-gamma 3.7"},
        {"negative", negative, "-negate"},
        {"red 20 green -40 blue 60", balance, add("R", 20) + add("G", -40) + add("B", 60)},
        {"brightness -20 red 40 blue 100", withBrightness, add("R", 20) + add("G", -20) + add("B", 80)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run("convert " + dir.path() + "/in.ppm " + c.options + " -depth 16 pam:" + dir.path() + "/im.pam"));
        const Worst w = compare(readPam16(dir.path() + "/im.pam"), adjusted(src, c.params));
        EXPECT_EQ(w.diff, 0) << describe(w);
    }
}

// Solarize at T inverts levels below T. Pillow's solarize(t) inverts those
// at or above t, so invert(solarize(invert(img), 256 - T)) inverts exactly
// the levels below T: invert maps i to 255 - i, which is at or above 256 - T
// when i < T; solarize turns it back to i and the last invert gives 255 - i;
// for i >= T both inverts cancel. With negative on as well, the outer invert
// goes. Exact.
TEST(FilterInterop, SolarizeMatchesPillowComposition) {
    if (!havePillow()) GTEST_SKIP() << "needs " << kPython << " with Pillow";
    ScratchDir dir("solarize-pil");
    const Image src = levelsAndPhoto();
    writePpm(dir.path() + "/in.ppm", src);
    for (const int32_t t : {1, 100, 128, 255})
        for (const bool negate : {false, true}) {
            SCOPED_TRACE("solarize " + std::to_string(t) + (negate ? " with negative" : ""));
            const std::string inner = "ImageOps.solarize(ImageOps.invert(im), " + std::to_string(256 - t) + ")";
            const Rgba want = pillow(dir.path(), "out = " + (negate ? inner : "ImageOps.invert(" + inner + ")"),
                                     src.width(), src.height(), false);
            ASSERT_FALSE(want.px.empty()) << "Pillow failed";
            AdjustParams p;
            p.solarize = t;
            p.negate = negate;
            const Worst w = compare(want, adjusted(src, p));
            EXPECT_EQ(w.diff, 0) << describe(w);
        }
}

// A colour amount k moves each channel k percent of its distance from the
// luminance: Pillow's ImageEnhance.Color with factor 1 + k / 100 (a blend
// away from or towards convert('L')). Pillow truncates the blended value,
// ours truncates the move toward zero: within 1.
TEST(FilterInterop, ColourAmountMatchesPillowEnhancer) {
    if (!havePillow()) GTEST_SKIP() << "needs " << kPython << " with Pillow";
    ScratchDir dir("colour-pil");
    const Image src = levelsAndPhoto();
    writePpm(dir.path() + "/in.ppm", src);
    for (const int32_t k : {-100, -50, 40, 100}) {
        SCOPED_TRACE("colour " + std::to_string(k));
        const Rgba want = pillow(dir.path(), "out = ImageEnhance.Color(im).enhance(" + std::to_string(1 + k / 100.0) + ")",
                                 src.width(), src.height(), false);
        ASSERT_FALSE(want.px.empty()) << "Pillow failed";
        AdjustParams p;
        p.colour = k;
        const Worst w = compare(want, adjusted(src, p));
        EXPECT_LE(w.diff, 1) << describe(w);
        std::printf("  colour %d against Pillow's enhancer: largest difference %d\n", k, w.diff);
    }
}

// Black and white at threshold T: brightness T / 2 and contrast 100 leave
// every channel 0 or 255 (255 when level + offset >= 128, the offset being
// the brightness percent of 255, truncated). Among the eight corners of the
// colour cube exactly those with green have luminance 128 or more, so green
// alone decides. The result is the two-entry black and white palette.
TEST(FilterInterop, BlackAndWhiteSplitsByGreenAfterTheTable) {
    const Image src = levelsAndPhoto();
    for (const int32_t t : {0, 61, 128, 200, 255}) {
        SCOPED_TRACE("threshold " + std::to_string(t));
        ImageDocument doc;
        doc.setImage(src);
        ASSERT_TRUE(toBlackWhite(doc, t, nullptr));
        const Image& out = doc.image();
        ASSERT_EQ(out.bitsPerPixel(), 8u);
        ASSERT_EQ(out.palette().count(), 2u);
        const uint32_t a = out.palette()[0] & 0xFFFFFF, b = out.palette()[1] & 0xFFFFFF;
        EXPECT_TRUE((a == 0 && b == 0xFFFFFF) || (a == 0xFFFFFF && b == 0)) << std::hex << a << " " << b;
        const int32_t offset = std::min(t / 2, 100) * 255 / 100;
        size_t wrong = 0, white = 0;
        for (uint32_t y = 0; y < src.height(); ++y)
            for (uint32_t x = 0; x < src.width(); ++x) {
                const bool wantWhite = src.topRow(y)[3 * x + 1] + offset >= 128;
                const bool isWhite = (out.palette()[out.topRow(y)[x]] & 0xFFFFFF) == 0xFFFFFF;
                wrong += wantWhite != isWhite;
                white += isWhite;
            }
        EXPECT_EQ(wrong, 0u) << white << " white pixels";
    }
}
