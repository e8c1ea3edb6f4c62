// Lookup tables on indexed and true-colour pictures, and the threshold and
// grey conversions.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "processing/lookup.h"
#include "tests/test_support.h"

namespace tabrix {
namespace {

std::array<uint32_t, 256> negative() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) t[i] = (255 - i) * 0x010101u;
    return t;
}

std::array<uint32_t, 256> identity() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) t[i] = i * 0x010101u;
    return t;
}

class StopNow : public Progress {
public:
    bool step(uint32_t, uint32_t) override { return true; }
};

TEST(LookupTable, IndexedPicturesChangeOnlyTheirPalette) {
    const Palette pal = testsupport::colours(12, 4);
    ImageDocument d;
    d.setImage(testsupport::indexed(17, 9, pal, 2));
    const Image before = d.image();
    ASSERT_TRUE(applyLookupTable(d, negative().data(), kLookupIndexedBit, nullptr));
    EXPECT_TRUE(d.image().sharesPixelsWith(before));  // indices untouched
    ASSERT_EQ(d.image().palette().count(), 12u);
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(d.image().palette()[i], pal[i] ^ 0xFFFFFFu);
    EXPECT_EQ(before.palette()[0], pal[0]);  // the old image keeps its palette
}

TEST(LookupTable, TrueColourPixelsAreRewrittenAside) {
    ImageDocument d;
    d.setImage(testsupport::trueColour(13, 7, 3));
    const Image before = d.image();
    ASSERT_TRUE(applyLookupTable(d, negative().data(), 0, nullptr));
    EXPECT_FALSE(d.image().sharesPixelsWith(before));
    for (uint32_t r = 0; r < 7; ++r)
        for (uint32_t x = 0; x < 39; ++x) ASSERT_EQ(d.image().row(r)[x], 255 - before.row(r)[x]);
    // Twice is the identity.
    ASSERT_TRUE(applyLookupTable(d, negative().data(), 0, nullptr));
    for (uint32_t r = 0; r < 7; ++r)
        for (uint32_t x = 0; x < 39; ++x) ASSERT_EQ(d.image().row(r)[x], before.row(r)[x]);
    // A stop leaves the picture as it was.
    const Image current = d.image();
    StopNow stop;
    EXPECT_FALSE(applyLookupTable(d, negative().data(), 0, &stop));
    EXPECT_TRUE(d.image().sharesPixelsWith(current));
}

// Three different channel tables over every width up to a few wide
// vectors and past, on pictures large and small: each sample takes its own
// channel's entry (the wide paths work in runs of whole vectors).
TEST(LookupTable, EachChannelTakesItsOwnTable) {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) t[i] = ((i * 7 + 3) & 255) << 16 | ((255 - i) << 8) | ((i * i) & 255);
    std::array<uint32_t, 256> same{};
    for (uint32_t i = 0; i < 256; ++i) same[i] = ((i * 5 + 1) & 255) * 0x010101u;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (uint32_t w = 1; w <= 140; ++w) sizes.emplace_back(w, 3);
    sizes.emplace_back(1709, 1300);  // over 8 MiB
    for (const auto* table : {&t, &same})
        for (auto [w, h] : sizes) {
            ImageDocument d;
            d.setImage(testsupport::trueColour(w, h, w));
            const Image src = d.image();
            ASSERT_TRUE(applyLookupTable(d, table->data(), 0, nullptr));
            size_t wrong = 0;
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const uint8_t* s = src.topRow(y) + 3 * x;
                    const uint8_t* o = d.image().topRow(y) + 3 * x;
                    wrong += o[0] != Palette::blue((*table)[s[0]]) || o[1] != Palette::green((*table)[s[1]]) ||
                             o[2] != Palette::red((*table)[s[2]]);
                }
            ASSERT_EQ(wrong, 0u) << w << "x" << h;
        }
}

TEST(LookupTable, ColourAmountMovesChannelsAroundTheLuminance) {
    ImageDocument d;
    Image img(3, 1, 24, 0);
    const uint8_t px[9] = {10, 200, 40, 255, 0, 0, 30, 30, 30};  // blue, green, red
    std::copy(px, px + 9, img.mutableRow(0));
    d.setImage(img);
    // -100 (as the low 16 bits of param2) gives grey levels equal to the luminance.
    ASSERT_TRUE(applyLookupTable(d, identity().data(), uint16_t(-100), nullptr));
    const uint8_t* p = d.image().row(0);
    EXPECT_EQ(p[0], luminance(40, 200, 10));
    EXPECT_EQ(p[1], p[0]);
    EXPECT_EQ(p[2], p[0]);
    EXPECT_EQ(p[3], luminance(0, 0, 255));
    EXPECT_EQ(p[6], 30);
    // +50: away from the luminance, truncating, clamped.
    d.setImage(img);
    ASSERT_TRUE(applyLookupTable(d, identity().data(), 50, nullptr));
    const int32_t y = int32_t(luminance(40, 200, 10));
    p = d.image().row(0);
    EXPECT_EQ(p[0], std::clamp(10 + (10 - y) * 50 / 100, 0, 255));
    EXPECT_EQ(p[1], std::clamp(200 + (200 - y) * 50 / 100, 0, 255));
    EXPECT_EQ(p[2], std::clamp(40 + (40 - y) * 50 / 100, 0, 255));
}

TEST(LookupTable, ThresholdAndGrey) {
    ImageDocument d;
    Image img(4, 1, 24, 0);
    // Luminance 127, 128, 0 and 255.
    const uint8_t px[12] = {127, 127, 127, 128, 128, 128, 0, 0, 0, 255, 255, 255};
    std::copy(px, px + 12, img.mutableRow(0));
    d.setImage(img);
    ImageDocument g = d;
    ASSERT_TRUE(thresholdToBlackWhite(d, nullptr));
    ASSERT_EQ(d.image().bitsPerPixel(), 8u);
    EXPECT_TRUE(d.image().palette().sharesEntriesWith(BlackFirstPalette()));
    const uint8_t* p = d.image().row(0);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 1);
    EXPECT_EQ(p[2], 0);
    EXPECT_EQ(p[3], 1);
    ASSERT_TRUE(convertToGrey(g, nullptr));
    EXPECT_EQ(g.image().bitsPerPixel(), 8u);
    EXPECT_EQ(g.image().row(0)[0], 127);
    EXPECT_EQ(g.image().row(0)[3], 255);
    // Indexed sources go through their palette.
    ImageDocument i;
    Palette pal;
    pal.append(255, 0, 0);
    pal.append(0, 255, 0);
    Image ii = Image::indexed(2, 1, pal);
    ii.mutableRow(0)[1] = 1;
    i.setImage(ii);
    ASSERT_TRUE(convertToGrey(i, nullptr));
    EXPECT_EQ(i.image().row(0)[0], luminance(255, 0, 0));
    EXPECT_EQ(i.image().row(0)[1], luminance(0, 255, 0));
}

}  // namespace
}  // namespace tabrix
