// The adjustment table and its use on every kind of picture.
#include <gtest/gtest.h>

#include <cmath>

#include "processing/adjust.h"
#include "tests/test_support.h"

namespace tabrix {
namespace {

// Each helper takes one channel of a 0x00RRGGBB table entry at input level i.
uint32_t red(const ColorLut& t, int i) { return t[size_t(i)] >> 16 & 0xFF; }
uint32_t green(const ColorLut& t, int i) { return t[size_t(i)] >> 8 & 0xFF; }
uint32_t blue(const ColorLut& t, int i) { return t[size_t(i)] & 0xFF; }

TEST(AdjustTable, LevelsAtChosenPoints) {
    struct Point {
        int in;
        uint32_t r, g, b;
    };
    struct Case {
        const char* what;
        AdjustParams params;
        std::vector<Point> points;
    };
    // Applies a setter to default parameters, so each case changes a single field.
    auto with = [](auto set) {
        AdjustParams p;
        set(p);
        return p;
    };
    // The expected values trace the scales. Brightness 10 lifts 0 to 25 and clamps 240 at 255.
    // Contrast 100 splits at 127/128. Solarize 128 inverts levels below 128 (0 to 255, 127 to 128)
    // and keeps the rest. Gamma 2.2 maps 128 to 186.
    const Case cases[] = {
        {"nothing", {}, {{0, 0, 0, 0}, {77, 77, 77, 77}, {255, 255, 255, 255}}},
        {"brightness 10", with([](AdjustParams& p) { p.brightness = 10; }), {{0, 25, 25, 25}, {240, 255, 255, 255}}},
        {"contrast 100", with([](AdjustParams& p) { p.contrast = 100; }),
         {{0, 0, 0, 0}, {127, 0, 0, 0}, {128, 255, 255, 255}, {255, 255, 255, 255}}},
        {"contrast 50", with([](AdjustParams& p) { p.contrast = 50; }),
         {{63, 0, 0, 0}, {128, 128, 128, 128}, {191, 253, 253, 253}}},
        {"contrast -50", with([](AdjustParams& p) { p.contrast = -50; }),
         {{0, 63, 63, 63}, {128, 128, 128, 128}, {255, 192, 192, 192}}},
        {"red 10, blue -10", with([](AdjustParams& p) { p.red = 10, p.blue = -10; }),
         {{0, 25, 0, 0}, {100, 125, 100, 75}, {250, 255, 250, 225}}},
        {"negative", with([](AdjustParams& p) { p.negate = true; }), {{0, 255, 255, 255}, {200, 55, 55, 55}}},
        {"solarize 128", with([](AdjustParams& p) { p.solarize = 128; }),
         {{0, 255, 255, 255}, {127, 128, 128, 128}, {128, 128, 128, 128}, {255, 255, 255, 255}}},
        {"gamma 1", with([](AdjustParams& p) { p.gamma = 1; }), {{0, 0, 0, 0}, {128, 128, 128, 128}}},
        {"gamma 2.2", with([](AdjustParams& p) { p.gamma = 2.2; }), {{128, 186, 186, 186}, {255, 255, 255, 255}}},
        {"gamma huge", with([](AdjustParams& p) { p.gamma = 1e300; }), {{0, 0, 0, 0}, {1, 255, 255, 255}}},
        {"gamma tiny", with([](AdjustParams& p) { p.gamma = 1e-300; }), {{254, 0, 0, 0}, {255, 255, 255, 255}}},
        // Gamma that is not a positive number is off, rather than a table of
        // infinities.
        {"gamma -2", with([](AdjustParams& p) { p.gamma = -2; }), {{0, 0, 0, 0}, {128, 128, 128, 128}}},
        {"gamma NaN", with([](AdjustParams& p) { p.gamma = NAN; }), {{9, 9, 9, 9}}},
        {"gamma infinite", with([](AdjustParams& p) { p.gamma = INFINITY; }), {{9, 9, 9, 9}}},
        // The percentages stop at 100: contrast 101 would invert the picture,
        // and 102 divides by zero.
        {"contrast 101", with([](AdjustParams& p) { p.contrast = 101; }), {{127, 0, 0, 0}, {128, 255, 255, 255}}},
        {"contrast 1000000", with([](AdjustParams& p) { p.contrast = 1000000; }),
         {{127, 0, 0, 0}, {128, 255, 255, 255}}},
        {"brightness -500", with([](AdjustParams& p) { p.brightness = -500; }), {{255, 0, 0, 0}}},
        {"green 2^31-1", with([](AdjustParams& p) { p.green = INT32_MAX; }), {{0, 0, 255, 0}}},
        {"black and white 0", blackWhiteParams(0), {{127, 0, 0, 0}, {128, 255, 255, 255}}},
        {"black and white 100", blackWhiteParams(100), {{0, 0, 0, 0}, {1, 255, 255, 255}}},
    };
    for (const Case& c : cases) {
        // The trace names the failing case, and each expectation reports the input level.
        SCOPED_TRACE(c.what);
        const ColorLut t = buildColorLut(c.params);
        for (const Point& p : c.points) {
            EXPECT_EQ(red(t, p.in), p.r) << p.in;
            EXPECT_EQ(green(t, p.in), p.g) << p.in;
            EXPECT_EQ(blue(t, p.in), p.b) << p.in;
        }
    }
    // Negating twice must give back every level 0 ... 255.
    AdjustParams twice;
    twice.negate = true;
    const ColorLut neg = buildColorLut(twice);
    // neg[i] & 0xFF is the negated blue level; using it as an index negates it back.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(neg[neg[size_t(i)] & 0xFF] & 0xFF, uint32_t(i));
}

// Every adjustment at its limits on each kind of picture keeps the size and
// kind; indexed pictures change their palette only.
TEST(AdjustColours, EveryKindOfPicture) {
    // Four extreme parameter sets: plus and minus 100, the int32 limits, and gamma near the double
    // limits.
    std::vector<AdjustParams> all;
    for (int32_t v : {-100, 100, INT32_MIN, INT32_MAX}) {
        AdjustParams p;
        p.brightness = p.contrast = p.colour = p.red = p.green = p.blue = v;
        p.solarize = v;
        // Negation is switched on only in the positive sets.
        p.negate = v > 0;
        p.gamma = v > 0 ? 1e308 : 1e-308;
        all.push_back(p);
    }
    for (const AdjustParams& params : all) {
        // Kinds 0 and 1 are 24-bit pictures. Kinds 2 and 3 are indexed, with a grey palette and
        // with testsupport::colours.
        for (int kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE(std::to_string(params.brightness) + " kind " + std::to_string(kind));
            ImageDocument d;
            if (kind == 0) d.setImage(Image(1, 1, 24, 99));
            if (kind == 1) d.setImage(testsupport::trueColour(7, 5, 2));
            if (kind == 2) d.setImage(testsupport::indexed(7, 5, GreyPalette(), 3));
            if (kind == 3) d.setImage(testsupport::indexed(7, 5, testsupport::colours(9, 1), 3));
            const Image before = d.image();
            ASSERT_TRUE(adjustColours(d, params, nullptr));
            EXPECT_EQ(d.image().width(), before.width());
            EXPECT_EQ(d.image().bitsPerPixel(), before.bitsPerPixel());
            if (kind >= 2) {
                // An indexed picture must keep its pixel data shared with the copy taken before,
                // so only its palette changed.
                EXPECT_TRUE(d.image().sharesPixelsWith(before));
            }
            for (int32_t t : {-255, 0, 255}) {
                // Each threshold starts from a fresh copy of the same adjusted document.
                ImageDocument bw = d;
                ASSERT_TRUE(toBlackWhite(bw, t, nullptr));
                // Every threshold, including both extremes, must give a two-entry palette.
                EXPECT_EQ(bw.image().palette().count(), 2u);
            }
        }
    }
}

// Colour -100 leaves the luminance in every channel.
TEST(AdjustColours, NoColourIsTheLuminance) {
    ImageDocument d;
    d.setImage(testsupport::trueColour(11, 6, 8));
    const Image src = d.image();
    AdjustParams p;
    p.colour = -100;
    ASSERT_TRUE(adjustColours(d, p, nullptr));
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 11; ++x) {
            const uint8_t* s = src.topRow(y) + 3 * x;
            const uint8_t* o = d.image().topRow(y) + 3 * x;
            // The source bytes are passed in reverse order, s[2] first, and all three output bytes
            // must equal the result.
            const uint32_t lum = luminance(s[2], s[1], s[0]);
            ASSERT_EQ(o[0], lum);
            ASSERT_EQ(o[1], lum);
            ASSERT_EQ(o[2], lum);
        }
}

// Black and white: dark pixels take the black entry of the two-entry
// palette; threshold 100 lifts every level above 0 to white.
TEST(AdjustColours, BlackAndWhite) {
    ImageDocument d;
    Image img(4, 1, 24, 0);
    const uint8_t levels[4] = {0, 1, 127, 128};
    // Each pixel carries its level in all three bytes, so the picture is pure grey: 0, 1, 127 and
    // 128.
    for (int x = 0; x < 4; ++x) std::fill_n(img.mutableTopRow(0) + 3 * x, 3, levels[x]);
    d.setImage(img);
    // Threshold 0 whitens only 128; threshold 100 whitens every level above 0.
    for (auto [threshold, expected] : {std::pair<int32_t, std::array<uint32_t, 4>>{0, {0, 0, 0, 0xFFFFFF}},
                                       {100, {0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF}}}) {
        ImageDocument bw = d;
        ASSERT_TRUE(toBlackWhite(bw, threshold, nullptr));
        ASSERT_EQ(bw.image().bitsPerPixel(), 8u);
        // Entry 0 must be black for both thresholds.
        EXPECT_EQ(bw.image().palette()[0], 0u);
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(bw.image().palette()[bw.image().topRow(0)[x]], expected[size_t(x)]) << threshold << " " << x;
    }
}

}  // namespace
}  // namespace tabrix
