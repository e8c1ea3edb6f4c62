// Resampling: the kernels and their weight tables, the scaler against a
// double-precision computation written from the filter's definition, the
// resize rules (fit, bands, masks, stop) and the size checks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image.h"
#include "processing/resample.h"
#include "tests/test_support.h"

using namespace tabrix;

namespace {

// Mitchell and Netravali's cubic as their paper writes it, |x| form.
double mitchellReference(double x) {
    constexpr double B = 1.0 / 3.0, C = 1.0 / 3.0;
    x = std::fabs(x);
    if (x < 1) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
    if (x < 2)
        return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6;
    return 0;
}

double triangleReference(double x) { return std::max(0.0, 1.0 - std::fabs(x)); }

struct RefTap {
    int index;
    double weight;
};

// Normalised weights of every destination pixel of an axis: destination
// pixel b's centre lies at source coordinate (b + 0.5) n / m, source pixel i
// at i + 0.5; a reduction stretches the kernel by n / m.
std::vector<std::vector<RefTap>> referenceAxis(int n, int m, const std::function<double(double)>& k, double support) {
    const double blur = std::max(1.0, double(n) / m), reach = blur * support;
    std::vector<std::vector<RefTap>> axis(m);
    for (int b = 0; b < m; ++b) {
        const double c = (b + 0.5) * n / m;
        double sum = 0;
        for (int i = std::max(0, int(std::floor(c - reach)) - 1); i < std::min(n, int(std::ceil(c + reach)) + 1); ++i) {
            const double w = k((i + 0.5 - c) / blur);
            if (w != 0) axis[b].push_back({i, w}), sum += w;
        }
        for (RefTap& t : axis[b]) t.weight /= sum;
    }
    return axis;
}

// A picture as planes of doubles, top row first: 1 plane for grey, 3 for
// blue, green, red.
struct Planes {
    int width = 0, height = 0, channels = 0;
    std::vector<double> v;
    double& at(int c, int x, int y) { return v[(size_t(c) * height + y) * width + x]; }
    double at(int c, int x, int y) const { return v[(size_t(c) * height + y) * width + x]; }
};

Planes planesOf(const Image& image, int channels) {
    Planes p{int(image.width()), int(image.height()), channels, {}};
    p.v.resize(size_t(channels) * p.width * p.height);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < channels; ++c) {
                const uint8_t* row = image.topRow(uint32_t(y));
                if (image.bitsPerPixel() == 24) {
                    p.at(c, x, y) = row[3 * x + c];
                } else {
                    const uint32_t e = image.palette().empty() ? row[x] * 0x010101u : image.palette()[row[x]];
                    p.at(c, x, y) = channels == 1 ? Palette::red(e) : uint8_t(e >> (8 * c));
                }
            }
    return p;
}

Planes referenceResize(const Planes& src, int w, int h, const std::function<double(double)>& k, double support) {
    const auto ax = referenceAxis(src.width, w, k, support), ay = referenceAxis(src.height, h, k, support);
    Planes mid{w, src.height, src.channels, std::vector<double>(size_t(src.channels) * w * src.height)};
    Planes out{w, h, src.channels, std::vector<double>(size_t(src.channels) * w * h)};
    for (int c = 0; c < src.channels; ++c) {
        for (int y = 0; y < src.height; ++y)
            for (int x = 0; x < w; ++x)
                for (const RefTap& t : ax[x]) mid.at(c, x, y) += t.weight * src.at(c, t.index, y);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (const RefTap& t : ay[y]) out.at(c, x, y) += t.weight * mid.at(c, x, t.index);
    }
    return out;
}

// Largest difference between the picture and the exact values rounded and
// clamped to 0 ... 255.
int maxDifference(const Image& got, const Planes& want) {
    const Planes g = planesOf(got, want.channels);
    if (g.width != want.width || g.height != want.height) return 1000;
    int worst = 0;
    for (size_t i = 0; i < want.v.size(); ++i) {
        const double exact = std::clamp(std::round(want.v[i]), 0.0, 255.0);
        worst = std::max(worst, int(std::fabs(g.v[i] - exact)));
    }
    return worst;
}

Image scaled(const Image& src, uint32_t w, uint32_t h, uint32_t bpp, const ScaleFilter& f) {
    Image dst = bpp == 24 ? Image(w, h, 24, 0) : Image::indexed(w, h, GreyPalette(), 0);
    EXPECT_TRUE(scaleImage(src, {0, 0, int32_t(src.width()) - 1, int32_t(src.height()) - 1}, dst,
                           {0, 0, int32_t(w) - 1, int32_t(h) - 1}, f, f, nullptr));
    return dst;
}

Image greyImage(uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& f) {
    Image img = Image::indexed(w, h, GreyPalette());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) img.mutableTopRow(y)[x] = f(x, y);
    return img;
}

Image colourImage(uint32_t w, uint32_t h, const std::function<uint32_t(uint32_t, uint32_t)>& f) {
    Image img(w, h, 24, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t c = f(x, y);
            uint8_t* p = img.mutableTopRow(y) + 3 * x;
            p[0] = Palette::blue(c), p[1] = Palette::green(c), p[2] = Palette::red(c);
        }
    return img;
}

uint32_t pixel(const Image& img, uint32_t x, uint32_t y) {
    const uint8_t* p = img.topRow(y);
    if (img.bitsPerPixel() == 8) return img.palette().empty() ? p[x] : img.palette()[p[x]];
    return Palette::makeColor(p[3 * x + 2], p[3 * x + 1], p[3 * x]);
}

ImageDocument documentOf(const Image& image) {
    ImageDocument doc;
    doc.setImage(image);
    return doc;
}

// Asks to stop after a given number of rows, counting every call.
class StopAfter : public Progress {
public:
    explicit StopAfter(uint32_t calls) : limit_(calls) {}
    bool step(uint32_t done, uint32_t total) override {
        last_done = done, last_total = total;
        return ++calls >= limit_;
    }
    uint32_t calls = 0, last_done = 0, last_total = 0;

private:
    uint32_t limit_;
};

}  // namespace

TEST(ResampleFilters, KernelsHaveTheirDefiningValues) {
    const MitchellFilter mitchell;
    const TriangleFilter triangle;
    const PointFilter point;
    for (double x = -2.5; x <= 2.5; x += 1.0 / 64) {
        EXPECT_NEAR(mitchell.evaluate(x), mitchellReference(x), 1e-12) << x;
        EXPECT_DOUBLE_EQ(triangle.evaluate(x), triangleReference(x)) << x;
        EXPECT_EQ(point.evaluate(x), (x > -0.5 && x <= 0.5) ? 1.0 : 0.0) << x;
        // The cubic reproduces constants: its integer shifts sum to 1.
        if (x >= 0 && x < 1) {
            double sum = 0;
            for (int i = -3; i <= 3; ++i) sum += mitchell.evaluate(x + i);
            EXPECT_NEAR(sum, 1.0, 1e-12) << x;
        }
    }
    EXPECT_NEAR(mitchell.evaluate(0), 8.0 / 9.0, 1e-12);
    EXPECT_NEAR(mitchell.evaluate(1), 1.0 / 18.0, 1e-12);
    EXPECT_EQ(mitchell.evaluate(2), 0.0);
    EXPECT_FALSE(mitchell.cardinal);
    EXPECT_TRUE(triangle.cardinal && triangle.unitRange && point.cardinal);
    EXPECT_EQ(point.supportInt, 0);
    EXPECT_EQ(triangle.supportInt, 1);
    EXPECT_EQ(mitchell.supportInt, 2);
}

// Every table: 14-bit weights summing to exactly 16384, no zero at either
// end, inside the source, and each weight the rounded exact share except the
// one nearest the centre, which takes the rounding difference.
TEST(ResampleWeights, SumTo16384WithTheRoundingOnTheCentreTap) {
    const MitchellFilter mitchell;
    const TriangleFilter triangle;
    struct Case {
        const ScaleFilter* filter;
        std::function<double(double)> reference;
        uint32_t n, m;
    } cases[] = {
        {&mitchell, mitchellReference, 3840, 960}, {&mitchell, mitchellReference, 7, 3},
        {&mitchell, mitchellReference, 5, 13},     {&mitchell, mitchellReference, 1, 9},
        {&mitchell, mitchellReference, 100, 99},   {&mitchell, mitchellReference, 3, 1000},
        {&triangle, triangleReference, 10, 4},     {&triangle, triangleReference, 4, 10},
        {&triangle, triangleReference, 17, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " -> " + std::to_string(c.m) + (c.filter == &mitchell ? " mitchell" : " triangle"));
        const std::vector<TapWeights> tables = axisWeights(*c.filter, c.n, c.m);
        ASSERT_EQ(tables.size(), c.m);
        const double blur = std::max(1.0, double(c.n) / c.m);
        for (uint32_t b = 0; b < c.m; ++b) {
            const TapWeights& t = tables[b];
            ASSERT_FALSE(t.weights.empty());
            ASSERT_GE(t.first, 0);
            ASSERT_LE(t.first + t.weights.size(), c.n);
            EXPECT_NE(t.weights.front(), 0);
            EXPECT_NE(t.weights.back(), 0);
            int32_t sum = 0;
            for (int32_t w : t.weights) sum += w;
            EXPECT_EQ(sum, 16384) << "pixel " << b;

            const double centre = (b + 0.5) * c.n / c.m;
            const int support = int(std::ceil(blur * c.filter->support)) + 1;
            double total = 0;
            for (int i = std::max(0, int(centre) - support); i < std::min(int(c.n), int(centre) + support + 1); ++i)
                total += c.reference((i + 0.5 - centre) / blur);
            const int nearest = std::clamp(int(std::floor(centre)), t.first, t.first + int(t.weights.size()) - 1);
            for (size_t k = 0; k < t.weights.size(); ++k) {
                const int i = t.first + int(k);
                if (i == nearest) continue;
                EXPECT_EQ(t.weights[k], std::lround(c.reference((i + 0.5 - centre) / blur) * 16384 / total))
                    << "pixel " << b << " source " << i;
            }
        }
    }
    // Point sampling: one source pixel each, the one under the centre (the
    // one before it when the centre falls on an edge).
    for (auto [n, m] : {std::pair{10u, 4u}, {4u, 2u}, {3u, 7u}, {30u, 29u}}) {
        const std::vector<TapWeights> point = axisWeights(PointFilter(), n, m);
        ASSERT_EQ(point.size(), m);
        for (uint32_t b = 0; b < m; ++b) {
            const double centre = (b + 0.5) * n / m;
            EXPECT_EQ(point[b].first, int32_t(std::ceil(centre)) - 1) << n << " -> " << m << " pixel " << b;
            EXPECT_EQ(point[b].weights, std::vector<int32_t>{16384});
        }
    }
}

// Reductions and enlargements, even and uneven, both pass orders, grey and
// colour, against the exact separable filter: within 1 everywhere.
TEST(ResampleScale, MatchesTheExactFilterWithinOne) {
    const MitchellFilter mitchell;
    const TriangleFilter triangle;
    struct Case {
        uint32_t sw, sh, dw, dh, bpp;
    } cases[] = {
        {64, 48, 16, 12, 24},  {64, 48, 128, 96, 24}, {37, 23, 11, 50, 24}, {23, 37, 50, 11, 24},
        {40, 40, 41, 39, 24},  {3, 2, 17, 19, 24},    {300, 20, 7, 20, 24}, {20, 300, 20, 7, 24},
        {61, 47, 19, 13, 8},   {19, 13, 61, 47, 8},   {50, 9, 9, 50, 8},    {1, 1, 5, 3, 24},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        for (const ScaleFilter* f : {static_cast<const ScaleFilter*>(&mitchell), static_cast<const ScaleFilter*>(&triangle)}) {
            SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" +
                         std::to_string(c.dh) + " bpp " + std::to_string(c.bpp) + (f == &mitchell ? " mitchell" : " triangle"));
            const Image src = c.bpp == 24 ? testsupport::trueColour(c.sw, c.sh, seed++)
                                          : testsupport::indexed(c.sw, c.sh, GreyPalette(), seed++);
            const Image got = scaled(src, c.dw, c.dh, c.bpp, *f);
            const auto k = f == &mitchell ? std::function<double(double)>(mitchellReference) : triangleReference;
            EXPECT_LE(maxDifference(got, referenceResize(planesOf(src, c.bpp / 8), int(c.dw), int(c.dh), k, f->support)), 1);
        }
    }
}

// An indexed source is read through its palette: colours into a true-colour
// destination, grey levels into a grey one.
TEST(ResampleScale, IndexedSourcesAreReadThroughThePalette) {
    const MitchellFilter mitchell;
    const Palette palette = testsupport::colours(37, 5);
    const Image src = testsupport::indexed(45, 31, palette, 6);
    EXPECT_LE(maxDifference(scaled(src, 20, 70, 24, mitchell),
                            referenceResize(planesOf(src, 3), 20, 70, mitchellReference, 2.0)),
              1);
    const Image greySrc = testsupport::indexed(45, 31, testsupport::greys({0, 30, 200, 255, 7}), 7);
    EXPECT_LE(maxDifference(scaled(greySrc, 70, 20, 8, mitchell),
                            referenceResize(planesOf(greySrc, 1), 70, 20, mitchellReference, 2.0)),
              1);
}

// A mirror-symmetric picture stays mirror-symmetric, in both directions and
// at every ratio (a centre mapped twice shifts everything by
// 1/2 - 1/(2 scale) source pixels and breaks this).
TEST(ResampleScale, SymmetricPictureStaysSymmetric) {
    const MitchellFilter mitchell;
    const Image src = colourImage(40, 30, [](uint32_t x, uint32_t y) {
        const uint32_t mx = std::min(x, 39 - x), my = std::min(y, 29 - y);
        return Palette::makeColor(uint8_t(mx * 13 + my * 7), uint8_t((mx * my * 5) & 0xFF), uint8_t(mx > 10 ? 255 : 0));
    });
    for (auto [w, h] : {std::pair{80u, 60u}, {20u, 15u}, {13u, 7u}, {101u, 77u}, {40u, 30u}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Image out = scaled(src, w, h, 24, mitchell);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                ASSERT_EQ(pixel(out, x, y), pixel(out, w - 1 - x, y)) << x << "," << y;
                ASSERT_EQ(pixel(out, x, y), pixel(out, x, h - 1 - y)) << x << "," << y;
            }
    }
}

// Mitchell's negative lobes overshoot at a hard edge; the results are
// clamped at 0 and 255 where the exact values go beyond.
TEST(ResampleScale, HardEdgeOvershootIsClamped) {
    const MitchellFilter mitchell;
    const Image src = greyImage(8, 4, [](uint32_t x, uint32_t) { return uint8_t(x < 4 ? 0 : 255); });
    const Image out = scaled(src, 64, 4, 8, mitchell);
    const Planes exact = referenceResize(planesOf(src, 1), 64, 4, mitchellReference, 2.0);
    double low = 0, high = 255;
    for (double v : exact.v) low = std::min(low, v), high = std::max(high, v);
    ASSERT_LT(low, -0.5);  // the picture does overshoot
    ASSERT_GT(high, 255.5);
    EXPECT_LE(maxDifference(out, exact), 1);
    for (uint32_t x = 0; x < 64; ++x) {
        const double e = exact.at(0, int(x), 0);
        if (e < -0.5) {
            EXPECT_EQ(pixel(out, x, 0), 0u) << x;
        }
        if (e > 255.5) {
            EXPECT_EQ(pixel(out, x, 0), 0xFFFFFFu) << x;
        }
    }
}

// A sub-rectangle scales like the same pixels cut out; the destination
// rectangle is written and nothing around it.
TEST(ResampleScale, RectanglesAreHonoured) {
    const MitchellFilter mitchell;
    const Image src = testsupport::trueColour(50, 40, 9);
    Image cut(20, 10, 24, 0);
    for (uint32_t y = 0; y < 10; ++y) std::memcpy(cut.mutableTopRow(y), src.topRow(y + 5) + 3 * 7, 60);
    const Image want = scaled(cut, 33, 17, 24, mitchell);

    Image dst(60, 30, 24, 0xAB);
    ASSERT_TRUE(scaleImage(src, {7, 5, 26, 14}, dst, {4, 6, 36, 22}, mitchell, mitchell, nullptr));
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 60; ++x) {
            const bool inside = x >= 4 && x <= 36 && y >= 6 && y <= 22;
            ASSERT_EQ(pixel(dst, x, y), inside ? pixel(want, x - 4, y - 6) : 0xABABABu) << x << "," << y;
        }
}

// A cardinal kernel at scale 1 is point sampling: an indexed picture keeps
// its indices, a true-colour one its bytes, even placed at an offset.
TEST(ResampleScale, CardinalKernelAtScaleOneCopiesPixels) {
    const TriangleFilter triangle;
    const Palette palette = testsupport::colours(200, 8);
    const Image indexedSrc = testsupport::indexed(23, 19, palette, 9);
    Image indexedDst = Image::indexed(30, 25, palette, 0);
    ASSERT_TRUE(scaleImage(indexedSrc, {0, 0, 22, 18}, indexedDst, {5, 3, 27, 21}, triangle, triangle, nullptr));
    const Image colourSrc = testsupport::trueColour(23, 19, 10);
    Image colourDst(30, 25, 24, 0);
    ASSERT_TRUE(scaleImage(colourSrc, {0, 0, 22, 18}, colourDst, {5, 3, 27, 21}, triangle, triangle, nullptr));
    for (uint32_t y = 0; y < 19; ++y)
        for (uint32_t x = 0; x < 23; ++x) {
            ASSERT_EQ(indexedDst.topRow(y + 3)[x + 5], indexedSrc.topRow(y)[x]) << x << "," << y;
            ASSERT_EQ(pixel(colourDst, x + 5, y + 3), pixel(colourSrc, x, y)) << x << "," << y;
        }
}

TEST(ResampleResize, EnlargingOnePixelGivesAFlatPicture) {
    for (const bool filtered : {true, false}) {
        ImageDocument doc = documentOf(colourImage(1, 1, [](uint32_t, uint32_t) { return 0x3C9F12u; }));
        ASSERT_TRUE(filtered ? resizeFiltered(doc, nullptr, 100, 100, 0, 0) : resizePoint(doc, nullptr, 100, 100, 0, 0));
        ASSERT_EQ(doc.image().width(), 100u);
        ASSERT_EQ(doc.image().height(), 100u);
        for (uint32_t y = 0; y < 100; ++y)
            for (uint32_t x = 0; x < 100; ++x) ASSERT_EQ(pixel(doc.image(), x, y), 0x3C9F12u) << x << "," << y;
    }
}

// Fit and placement: the picture's rectangle shows as the opaque part of the
// mask that transparent bands make.
TEST(ResampleResize, FitAndPlacementRules) {
    using namespace resizeflags;
    struct Case {
        uint32_t sw, sh, width, height, flags;
        PixelRect picture;
    } cases[] = {
        {400, 300, 200, 200, Proportional | CentreY, {0, 25, 199, 174}},
        {400, 300, 200, 200, Proportional, {0, 0, 199, 149}},
        {400, 300, 200, 200, Proportional | Bottom, {0, 50, 199, 199}},
        {300, 400, 100, 100, Proportional | CentreX, {12, 0, 86, 99}},
        {301, 400, 100, 100, Proportional | Right, {24, 0, 99, 99}},
        {301, 400, 100, 100, Proportional, {0, 0, 75, 99}},
        {300, 300, 100, 100, Proportional | CentreX | CentreY, {0, 0, 99, 99}},
        {400, 300, 200, 200, CentreY, {0, 0, 199, 199}},  // no fit: stretched, no bands
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " flags " + std::to_string(c.flags));
        for (const bool filtered : {true, false}) {
            ImageDocument doc = documentOf(testsupport::trueColour(c.sw, c.sh, 3));
            const uint32_t fill = 0x102030;
            ASSERT_TRUE(filtered ? resizeFiltered(doc, nullptr, c.width, c.height, c.flags | TransparentBands, fill)
                                 : resizePoint(doc, nullptr, c.width, c.height, c.flags | TransparentBands, fill));
            ASSERT_EQ(doc.image().width(), c.width);
            ASSERT_EQ(doc.image().height(), c.height);
            ASSERT_EQ(doc.alphaMask.width(), c.width);
            for (uint32_t y = 0; y < c.height; ++y)
                for (uint32_t x = 0; x < c.width; ++x) {
                    const bool inside = int32_t(x) >= c.picture.left && int32_t(x) <= c.picture.right &&
                                        int32_t(y) >= c.picture.top && int32_t(y) <= c.picture.bottom;
                    ASSERT_EQ(doc.alphaMask.topRow(y)[x], inside ? 255 : 0) << x << "," << y;
                    if (!inside) {
                        ASSERT_EQ(pixel(doc.image(), x, y), fill) << x << "," << y;
                    }
                }
        }
    }
}

// Without flag 32 and without a mask of its own, the result has no mask and
// the bands only carry the colour.
TEST(ResampleResize, BandsWithoutTransparencyLeaveNoMask) {
    ImageDocument doc = documentOf(testsupport::trueColour(40, 10, 4));
    ASSERT_TRUE(resizeFiltered(doc, nullptr, 20, 20, resizeflags::Proportional | resizeflags::CentreY, 0xFF0000));
    EXPECT_FALSE(doc.alphaMask.hasPixels());
    EXPECT_EQ(pixel(doc.image(), 3, 2), 0xFF0000u);
    EXPECT_EQ(pixel(doc.image(), 3, 17), 0xFF0000u);
}

// The filtered resize gives a grey picture for a grey palette and grey
// bands, true colour otherwise; the point resize keeps the palette and the
// indices.
TEST(ResampleResize, DestinationDepthFollowsTheSource) {
    const Image grey = testsupport::indexed(30, 20, testsupport::greys({0, 128, 255}), 11);
    ImageDocument a = documentOf(grey);
    ASSERT_TRUE(resizeFiltered(a, nullptr, 15, 10, 0, 0x808080));
    EXPECT_EQ(a.image().bitsPerPixel(), 8u);
    EXPECT_EQ(a.image().palette().count(), 256u);
    ImageDocument b = documentOf(grey);
    ASSERT_TRUE(resizeFiltered(b, nullptr, 15, 10, resizeflags::Proportional, 0x800000));
    EXPECT_EQ(b.image().bitsPerPixel(), 24u);
    ImageDocument c = documentOf(testsupport::indexed(30, 20, testsupport::colours(9, 2), 12));
    ASSERT_TRUE(resizeFiltered(c, nullptr, 15, 10, 0, 0));
    EXPECT_EQ(c.image().bitsPerPixel(), 24u);

    const Palette palette = testsupport::colours(9, 3);
    const Image src = testsupport::indexed(30, 20, palette, 13);
    ImageDocument d = documentOf(src);
    ASSERT_TRUE(resizePoint(d, nullptr, 7, 40, 0, 0));
    ASSERT_EQ(d.image().bitsPerPixel(), 8u);
    ASSERT_EQ(d.image().palette().count(), 9u);
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 0; x < 7; ++x)
            ASSERT_EQ(d.image().topRow(y)[x], src.topRow(((2 * y + 1) * 20 - 1) / 80)[((2 * x + 1) * 30 - 1) / 14])
                << x << "," << y;
}

// The alpha mask is filtered like a grey picture, the pointer mask point
// sampled, both into the picture's rectangle with transparent bands.
TEST(ResampleResize, MasksFollowThePicture) {
    const Image mask = testsupport::maskOf(31, 17, false, 21);
    const Image pointer = testsupport::maskOf(31, 17, true, 22);
    for (const bool filtered : {true, false}) {
        SCOPED_TRACE(filtered ? "filtered" : "point");
        ImageDocument doc = documentOf(testsupport::trueColour(31, 17, 20));
        doc.alphaMask = mask;
        doc.pointerMask = pointer;
        ASSERT_TRUE(filtered ? resizeFiltered(doc, nullptr, 40, 40, resizeflags::Proportional | resizeflags::CentreY, 0)
                             : resizePoint(doc, nullptr, 40, 40, resizeflags::Proportional | resizeflags::CentreY, 0));
        // 31 x 17 fitted into 40 x 40 is 40 x 22 (21.9 rounded up), 9 rows down.
        ImageDocument alone = documentOf(mask);
        ImageDocument pointerAlone = documentOf(pointer);
        ASSERT_TRUE(filtered ? resizeFiltered(alone, nullptr, 40, 22, 0, 0) : resizePoint(alone, nullptr, 40, 22, 0, 0));
        ASSERT_TRUE(resizePoint(pointerAlone, nullptr, 40, 22, 0, 0));
        ASSERT_EQ(doc.alphaMask.width(), 40u);
        ASSERT_EQ(doc.pointerMask.height(), 40u);
        for (uint32_t y = 0; y < 40; ++y)
            for (uint32_t x = 0; x < 40; ++x) {
                const bool inside = y >= 9 && y < 31;
                ASSERT_EQ(doc.alphaMask.topRow(y)[x], inside ? alone.image().topRow(y - 9)[x] : 0) << x << "," << y;
                ASSERT_EQ(doc.pointerMask.topRow(y)[x], inside ? pointerAlone.image().topRow(y - 9)[x] : 0) << x << "," << y;
            }
    }
}

// A stop request in any of the three scalings leaves the document as it was.
TEST(ResampleResize, StopLeavesTheDocumentUnchanged) {
    const Image picture = testsupport::trueColour(50, 40, 30);
    const Image mask = testsupport::maskOf(50, 40, false, 31);
    const Image pointer = testsupport::maskOf(50, 40, true, 32);
    for (uint32_t stopAt : {1u, 30u, 31u, 60u, 61u, 90u, 91u}) {
        for (const bool filtered : {true, false}) {
            SCOPED_TRACE("stop at call " + std::to_string(stopAt) + (filtered ? " filtered" : " point"));
            ImageDocument doc = documentOf(picture);
            doc.alphaMask = mask;
            doc.pointerMask = pointer;
            StopAfter stop(stopAt);
            const bool done = filtered ? resizeFiltered(doc, &stop, 25, 30, 0, 0) : resizePoint(doc, &stop, 25, 30, 0, 0);
            // Three scalings of 30 rows: the count runs to 90 over all of them.
            EXPECT_EQ(stop.last_total, 90u);
            EXPECT_EQ(stop.last_done, std::min(stopAt, 90u));
            if (stopAt <= 90) {
                EXPECT_FALSE(done);
                EXPECT_TRUE(doc.image().sharesPixelsWith(picture));
                EXPECT_TRUE(doc.alphaMask.sharesPixelsWith(mask));
                EXPECT_TRUE(doc.pointerMask.sharesPixelsWith(pointer));
            } else {
                EXPECT_TRUE(done);
                EXPECT_EQ(doc.image().width(), 25u);
            }
        }
    }
}

// Nonsense and sizes beyond the image model: clear exceptions, nothing
// allocated, the document unchanged.
TEST(ResampleResize, BadSizesAreRefusedBeforeAllocation) {
    ImageDocument empty;
    EXPECT_THROW(resizeFiltered(empty, nullptr, 10, 10, 0, 0), std::invalid_argument);
    EXPECT_THROW(resizePoint(empty, nullptr, 10, 10, 0, 0), std::invalid_argument);
    const Image one = testsupport::trueColour(1, 1, 1);
    const Image greyOne = testsupport::indexed(1, 1, GreyPalette(), 1);
    struct Case {
        uint32_t width, height;
        bool tooLarge;
    } cases[] = {
        {0, 10, false}, {10, 0, false}, {0, 0, false}, {0, 0x3FFFFFFF, false},
        // 0x3FFFFFFF x 1 in grey is a 1 GiB picture the image model accepts,
        // but its weight table would not fit.
        {1, 0x3FFFFFFF, true}, {0x3FFFFFFF, 1, true}, {0x40000000, 0x40000000, true}, {0xFFFFFFFF, 0xFFFFFFFF, true},
        {46341, 46341, true},
    };
    for (const Image* src : {&one, &greyOne})
        for (const Case& c : cases)
            for (const bool filtered : {true, false}) {
                SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " bpp " +
                             std::to_string(src->bitsPerPixel()) + (filtered ? " filtered" : " point"));
                ImageDocument doc = documentOf(*src);
                auto run = [&] {
                    return filtered ? resizeFiltered(doc, nullptr, c.width, c.height, 0, 0)
                                    : resizePoint(doc, nullptr, c.width, c.height, 0, 0);
                };
                if (c.tooLarge)
                    EXPECT_THROW(run(), IMAGEERROR);
                else
                    EXPECT_THROW(run(), std::invalid_argument);
                EXPECT_TRUE(doc.image().sharesPixelsWith(*src));
            }
    // Reducing to one pixel and growing a single row or column work.
    ImageDocument small = documentOf(testsupport::trueColour(7, 5, 2));
    ASSERT_TRUE(resizeFiltered(small, nullptr, 1, 1, 0, 0));
    ASSERT_TRUE(resizeFiltered(small, nullptr, 1, 300, 0, 0));
    ASSERT_TRUE(resizePoint(small, nullptr, 300, 1, 0, 0));
    EXPECT_EQ(small.image().width(), 300u);
}
