// The convolution against a plain evaluation of its rule, the built-in
// kernels' behaviour on simple pictures, and kernel construction.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "processing/convolution.h"
#include "tests/test_support.h"

namespace tabrix {
namespace {

// Progress whose step returns true once done reaches row_; the convolution takes that as a stop,
// and convolve then returns false.
class StopAt : public Progress {
public:
    explicit StopAt(uint32_t row) : row_(row) {}
    bool step(uint32_t done, uint32_t) override { return done >= row_; }

private:
    uint32_t row_;
};

// The sample at (x, y), channel c (0 blue, 1 green, 2 red; grey: the level),
// read as the filter must read it.
uint8_t sampleOf(const Image& img, bool grey, uint32_t x, uint32_t y, uint32_t c) {
    // True-colour rows are read in place; palette pictures go through their palette entry, and
    // grey pictures use the entry's red as the level.
    const uint8_t* row = img.topRow(y);
    if (img.bitsPerPixel() == 24) return row[3 * x + c];
    const uint32_t colour = img.palette()[row[x]];
    if (grey) return Palette::red(colour);
    return c == 0 ? Palette::blue(colour) : c == 1 ? Palette::green(colour) : Palette::red(colour);
}

// The rule, one sample at a time, in 64 bits.
Image reference(const Image& src, const ConvolutionKernel& k, bool grey) {
    const uint32_t w = src.width(), h = src.height(), channels = grey ? 1 : 3;
    Image out(w, h, grey ? 8 : 24, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                int64_t sum = 0;
                for (uint32_t j = 0; j < k.height; ++j)
                    for (uint32_t i = 0; i < k.width; ++i) {
                        // Taps are centred on (x, y) with offset width / 2 and clamped to the
                        // picture's edge, so pictures smaller than the kernel still read valid
                        // samples.
                        const int64_t sx = std::clamp<int64_t>(int64_t(x) + i - k.width / 2, 0, w - 1);
                        const int64_t sy = std::clamp<int64_t>(int64_t(y) + j - k.height / 2, 0, h - 1);
                        sum += int64_t(k.coefficients[j * k.width + i]) * sampleOf(src, grey, uint32_t(sx), uint32_t(sy), c);
                    }
                // Coefficients, bias and divisor are all scaled by 65536, so the division cancels
                // the scale; the 32768 is added before dividing, and negatives truncate toward
                // zero as in C++.
                int64_t v = (k.bias + sum + 32768) / k.divisor;
                // Non-absolute kernels clamp negatives to 0, absolute ones take the magnitude, and
                // both cap at 255.
                v = k.absolute ? std::abs(v) : std::max<int64_t>(v, 0);
                out.mutableTopRow(y)[x * channels + c] = uint8_t(std::min<int64_t>(v, 255));
            }
    return out;
}

// Differing samples between the filter's picture and the reference.
size_t differences(const Image& got, const Image& want) {
    size_t n = 0;
    // Only width times bytes-per-pixel bytes of each row are compared, so row padding is never
    // read.
    const uint32_t bytes = got.width() * (got.bitsPerPixel() / 8);
    for (uint32_t y = 0; y < got.height(); ++y)
        for (uint32_t b = 0; b < bytes; ++b) n += got.topRow(y)[b] != want.topRow(y)[b];
    return n;
}

Palette greyRamp(uint32_t n) {
    Palette p;
    for (uint32_t i = 0; i < n; ++i) {
        // Spreads n levels evenly over 0 to 255, for example 200 entries giving level i * 255 /
        // 199; the max keeps n = 1 from dividing by zero.
        const uint8_t v = uint8_t(i * 255 / std::max(1u, n - 1));
        p.append(v, v, v);
    }
    return p;
}

ConvolutionKernel randomKernel(std::mt19937& rng, uint32_t w, uint32_t h, double scale, bool fractions) {
    std::uniform_real_distribution<double> coefficient(-scale, scale);
    std::vector<double> c(size_t(w) * h);
    for (double& v : c) {
        // About a quarter of the taps are zeroed afterwards, and integer cases are rounded so they
        // take the integer paths.
        v = coefficient(rng);
        if (!fractions) v = std::round(v);
        if (rng() % 4 == 0) v = 0;
    }
    // Divisors stop below 32768: their fixed point is 32-bit.
    const double divisor = fractions ? std::uniform_real_distribution<double>(0.3, std::min(scale * 3, 32000.0))(rng)
                                     : double(1 + rng() % 40);
    // Bias ranges from -100 to 199, and absolute is chosen at random.
    return ConvolutionKernel::fromReal(w, h, rng() % 2, double(int(rng() % 300) - 100), divisor, c);
}

// Every path of the filter (small integer kernels, fractions whose fixed
// point leaves 16 bits, sums that leave 32 bits) agrees with the rule on
// true-colour, grey-palette and colour-palette pictures of every small
// shape, including pictures narrower and shorter than the kernel.
TEST(Convolution, AgreesWithTheRuleEverywhere) {
    std::mt19937 rng(7);
    struct KernelCase {
        const char* what;
        uint32_t w, h;
        double scale;
        bool fractions;
    };
    const KernelCase kernels[] = {
        {"small integers 3x3", 3, 3, 20, false},
        {"small integers 5x3", 5, 3, 9, false},
        {"one row", 7, 1, 5, false},
        {"fractions", 3, 5, 2.5, true},
        {"large integers", 5, 5, 20000, false},
        {"130 each, 25x25", 25, 25, 130, false},
        {"sums past 32 bits", 25, 25, 30000, false},
        {"fractions past 16 bits", 3, 3, 30000, true},
    };
    // Includes a 1x1 picture and shapes narrower or shorter than the 25x25 kernels, so edge
    // clamping is exercised in both directions.
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {2, 3}, {5, 1}, {17, 9}, {33, 4}};
    std::vector<std::pair<std::string, ConvolutionKernel>> all;
    for (const KernelCase& kc : kernels) all.emplace_back(kc.what, randomKernel(rng, kc.w, kc.h, kc.scale, kc.fractions));
    // The built-in kernels take few sums: those go through a table.
    for (uint32_t n = 0; n < kBuiltinKernelCount; ++n) all.emplace_back(builtinKernelName(n), *builtinKernel(n));
    for (const auto& [what, k] : all) {
        for (auto [w, h] : sizes) {
            for (int kind = 0; kind < 3; ++kind) {
                SCOPED_TRACE(what + " " + std::to_string(w) + "x" + std::to_string(h) + " kind " +
                             std::to_string(kind));
                ImageDocument doc;
                if (kind == 0) doc.setImage(testsupport::trueColour(w, h, rng()));
                if (kind == 1) doc.setImage(testsupport::indexed(w, h, greyRamp(200), rng()));
                if (kind == 2) doc.setImage(testsupport::indexed(w, h, testsupport::colours(40, rng()), rng()));
                const Image src = doc.image();
                const bool grey = kind == 1;
                ASSERT_TRUE(convolve(doc, nullptr, k));
                // Grey-palette pictures stay 8-bit with a full 256-level ramp (entry 77 is
                // 0x4D4D4D); the others become 24-bit.
                ASSERT_EQ(doc.image().bitsPerPixel(), grey ? 8u : 24u);
                if (grey) {
                    EXPECT_EQ(doc.image().palette().count(), 256u);
                    EXPECT_EQ(doc.image().palette()[77], 0x4D4D4Du);
                }
                EXPECT_EQ(differences(doc.image(), reference(src, k, grey)), 0u);
            }
        }
    }
}

// Coefficients of 130 over 25 x 25 sum past 2^31 in fixed point even on
// level 3; a 32-bit sum would wrap and give black.
TEST(Convolution, LargeSumsDoNotWrap) {
    // In fixed point the sum is 625 * 130 * 65536 * 3, about 1.6e10, past 2^31; the divisor of
    // 32767 scales to 2147418112, just under it.
    std::vector<double> c(625, 130.0);
    const ConvolutionKernel k = ConvolutionKernel::fromReal(25, 25, false, 0, 32767, c);
    ImageDocument doc;
    doc.setImage(Image(30, 30, 24, 3));
    ASSERT_TRUE(convolve(doc, nullptr, k));
    EXPECT_EQ(doc.image().topRow(15)[4], 7);  // 625 x 130 x 3 / 32767
}

TEST(Convolution, BuiltinKernelsOnSimplePictures) {
    auto flat = [](uint8_t level) {
        ImageDocument d;
        d.setImage(Image(9, 6, 24, level));
        return d;
    };
    struct Case {
        uint32_t filter;
        uint8_t level, expected;
    };
    // Find edges gives black, trace contour white and emboss mid-grey on
    // flat pictures; blurs and sharpens keep a flat level (their weights
    // add up to the divisor).
    const Case cases[] = {{17, 90, 0}, {20, 90, 255}, {21, 90, 128}, {1, 90, 90}, {5, 37, 37}, {9, 200, 200},
                          {16, 13, 13 * 2}, {12, 250, 250}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        ImageDocument d = flat(c.level);
        ASSERT_TRUE(convolve(d, nullptr, *builtinKernel(c.filter)));
        for (uint32_t y = 0; y < 6; ++y)
            for (uint32_t b = 0; b < 27; ++b) ASSERT_EQ(d.image().topRow(y)[b], c.expected) << y << "," << b;
    }

    // Dark above, light below: horizontal edges light up where they meet.
    ImageDocument split;
    Image img(6, 8, 24, 20);
    // 18 bytes are six pixels times three channels, so rows 4 to 7 turn light across the whole
    // width.
    for (uint32_t y = 4; y < 8; ++y) std::fill_n(img.mutableTopRow(y), 18, 220);
    split.setImage(img);
    ASSERT_TRUE(convolve(split, nullptr, *builtinKernel(18)));
    // Byte 9 is the blue of pixel 3; only the rows on either side of the boundary, 3 and 4, are
    // expected at 255.
    for (uint32_t y = 0; y < 8; ++y) EXPECT_EQ(split.image().topRow(y)[9], y == 3 || y == 4 ? 255 : 0) << y;

    // One pixel is every tap of its own filter.
    ImageDocument one;
    // With one pixel, clamping makes every tap of the 7x7 ring read that same pixel.
    one.setImage(Image(1, 1, 24, 77));
    ASSERT_TRUE(convolve(one, nullptr, *builtinKernel(3)));
    EXPECT_EQ(one.image().topRow(0)[1], 77);
}

TEST(Convolution, BuiltinTableAndNames) {
    // One in 16.16 fixed point is 65536: a plus-shaped blur of four ones divided by four.
    EXPECT_EQ(builtinKernel(0)->coefficients, (std::vector<int32_t>{0, 65536, 0, 65536, 0, 65536, 0, 65536, 0}));
    EXPECT_EQ(builtinKernel(0)->divisor, 4 * 65536);
    const ConvolutionKernel ring = *builtinKernel(3);
    EXPECT_EQ(ring.width, 7u);
    int ones = 0;
    for (int32_t c : ring.coefficients) ones += c == 65536;
    EXPECT_EQ(ones, 24);
    EXPECT_EQ(builtinKernel(5)->coefficients[12], 44 * 65536);
    EXPECT_EQ(builtinKernel(5)->coefficients[6], 5 * 65536);
    EXPECT_EQ(builtinKernel(14)->coefficients, builtinKernel(9)->coefficients);
    EXPECT_TRUE(builtinKernel(21)->absolute);
    EXPECT_EQ(builtinKernel(21)->bias, 128 * 65536);
    // Index 22 has no kernel and no name: nullopt and an empty string.
    EXPECT_FALSE(builtinKernel(22).has_value());
    EXPECT_EQ(builtinKernelName(0), "Apply mild blurring");
    EXPECT_EQ(builtinKernelName(21), "Apply the Emboss effect");
    EXPECT_EQ(builtinKernelName(22), "");
}

TEST(Convolution, StopLeavesThePictureAndMasksKept) {
    ImageDocument d;
    d.setImage(testsupport::trueColour(12, 10, 5));
    d.alphaMask = Image::indexed(12, 10, GreyPalette(), 9);
    const Image before = d.image();
    StopAt stop(4);
    // A stop at row 4 makes convolve fail and leave the document's picture sharing its pixels with
    // the copy taken before.
    EXPECT_FALSE(convolve(d, &stop, *builtinKernel(2)));
    EXPECT_TRUE(d.image().sharesPixelsWith(before));
    ASSERT_TRUE(convolve(d, nullptr, *builtinKernel(2)));
    // After a full run the alpha mask keeps its size and values.
    EXPECT_EQ(d.alphaMask.width(), 12u);
    EXPECT_EQ(d.alphaMask.topRow(3)[3], 9);
}

TEST(Convolution, KernelsFromRealNumbers) {
    const std::vector<double> nine(9, 1.0);
    const ConvolutionKernel k = ConvolutionKernel::fromReal(3, 3, true, -0.5, 1.0 / 3, std::vector<double>{
        0.25, -1, 2, 1e-6, 0, 3.00001, -32767, 1.5, 0});
    // -0.5 scales to -32768 and 1/3 to 21845; each coefficient is rounded to the nearest 1/65536,
    // so 1e-6 becomes 0 and 3.00001 becomes 196609.
    EXPECT_EQ(k.bias, -32768);
    EXPECT_EQ(k.divisor, 21845);
    EXPECT_EQ(k.coefficients, (std::vector<int32_t>{16384, -65536, 131072, 0, 0, 196609, -32767 * 65536, 98304, 0}));
    struct Bad {
        uint32_t w, h;
        double divisor, coefficient;
        KERNELERROR why;
    };
    const double inf = INFINITY;
    // Even or zero sizes, sides over 25, divisors that round to zero in fixed point, NaN and
    // infinity, and values whose 16.16 form leaves 32 bits (32768 or 1e300) are each refused with
    // their own error.
    const Bad bad[] = {
        {4, 3, 1, 1, KERNELERROR::EvenSize},      {3, 0, 1, 1, KERNELERROR::EvenSize},
        {27, 3, 1, 1, KERNELERROR::TooLarge},     {3, 3, 1e-9, 1, KERNELERROR::ZeroDivisor},
        {3, 3, 0, 1, KERNELERROR::ZeroDivisor},   {3, 3, NAN, 1, KERNELERROR::BadNumber},
        {3, 3, 1, inf, KERNELERROR::BadNumber},   {3, 3, 1, 32768, KERNELERROR::BadNumber},
        {3, 3, 1e300, 1, KERNELERROR::BadNumber},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(std::to_string(b.w) + "x" + std::to_string(b.h) + " " + std::to_string(b.divisor));
        const std::vector<double> c(size_t(b.w) * b.h, b.coefficient);
        try {
            ConvolutionKernel::fromReal(b.w, b.h, false, 0, b.divisor, c);
            ADD_FAILURE() << "accepted";
        } catch (KERNELERROR e) {
            EXPECT_EQ(e, b.why);
        }
    }
}

}  // namespace
}  // namespace tabrix
