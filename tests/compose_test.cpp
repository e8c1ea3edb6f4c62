// The viewer's picture composition: placement and clipping, the scaling
// kinds, palettes and depths, transparency over checkerboard or background.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <vector>

#include "core/image.h"
#include "viewer/compose.h"
#include "viewer/precompose.h"

using namespace tabrix;
using namespace tabrix::view;

namespace {

// A 24-bit picture whose pixel (x, y) has red x*16+1, green y*16+2, blue 7.
Image gradient(uint32_t w, uint32_t h) {
    // Each pixel takes three bytes in blue, green, red order, which is why byte 2 carries red; for
    // x or y of 16 and more, the values wrap at 256.
    Image image(w, h, 24, 0);
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = image.mutableTopRow(y);
        for (uint32_t x = 0; x < w; ++x) {
            row[x * 3 + 0] = 7;
            row[x * 3 + 1] = uint8_t(y * 16 + 2);
            row[x * 3 + 2] = uint8_t(x * 16 + 1);
        }
    }
    return image;
}

// Packs an opaque 0xAARRGGBB value with alpha forced to 0xFF, the form composeView is expected to
// write; rgb(1, 2, 7) gives 0xFF010207.
uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return 0xFF000000u | r << 16 | g << 8 | b; }

// Client-area buffer prefilled with 0xDEADBEEF, so a pixel the composer never writes is caught by
// any comparison.
struct Canvas {
    int w, h;
    std::vector<uint32_t> px;
    Canvas(int width, int height) : w(width), h(height), px(size_t(width * height), 0xDEADBEEF) {}
    uint32_t at(int x, int y) const { return px[size_t(y * w + x)]; }
};

// Composes into a fresh Canvas whose stride equals the client width, so rows lie back to back and
// at(x, y) indexes y * w + x.
Canvas compose(const Image& image, const Image& alpha, Point origin, Size displayed, Size client,
               ComposeOptions options = {}) {
    Canvas c(client.width, client.height);
    composeView(image, alpha, ViewGeometry{origin, displayed, client}, options, c.px.data(), size_t(client.width));
    return c;
}

TEST(Compose, OneToOnePlacedAndClippedWithBackgroundAround) {
    const Image image = gradient(4, 3);
    ComposeOptions o;
    o.background = 0x102030;
    struct Case {
        Point origin;
    } cases[] = {{{0, 0}}, {{2, 1}}, {{-1, -2}}, {{5, 4}}};
    for (const Case& k : cases) {
        const Canvas c = compose(image, Image(), k.origin, {4, 3}, {6, 5}, o);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 6; ++x) {
                // Maps a client pixel back to the source by subtracting the origin, since no
                // scaling applies at 4x3 shown as 4x3.
                const int sx = x - k.origin.x, sy = y - k.origin.y;
                const bool inside = sx >= 0 && sx < 4 && sy >= 0 && sy < 3;
                // The background colour is given without alpha, yet every uncovered pixel is
                // expected back as opaque 0xFF102030.
                const uint32_t want = inside ? rgb(sx * 16 + 1, sy * 16 + 2, 7) : 0xFF102030u;
                ASSERT_EQ(c.at(x, y), want) << "origin " << k.origin.x << "," << k.origin.y << " at " << x << "," << y;
            }
    }
}

TEST(Compose, ZoomInSharpRepeatsWholePixelsSmoothInterpolates) {
    const Image image = gradient(3, 2);
    // 3x2 shown at 12x8 is four times each way, so the sharp mode must paint each source pixel as
    // a 4x4 block of copies.
    const Canvas sharp = compose(image, Image(), {0, 0}, {12, 8}, {12, 8});
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x) ASSERT_EQ(sharp.at(x, y), rgb((x / 4) * 16 + 1, (y / 4) * 16 + 2, 7));

    ComposeOptions smooth;
    smooth.sharpZoomIn = false;
    const Canvas soft = compose(image, Image(), {0, 0}, {12, 8}, {12, 8}, smooth);
    // Between the centres of source columns 0 and 1 the red lies strictly between.
    const uint32_t red = (soft.at(4, 0) >> 16) & 0xFF;
    EXPECT_GT(red, 1u);
    EXPECT_LT(red, 17u);
    // Rows stay monotonic left to right.
    for (int x = 1; x < 12; ++x) EXPECT_GE((soft.at(x, 3) >> 16) & 0xFF, (soft.at(x - 1, 3) >> 16) & 0xFF);
}

// Every output pixel of the halved view covers a 2x2 source block holding two 0s and two 200s, and
// the expected mean is 100; a quarter-size pixel covers 4x4, with eight of each, and again gives
// 100.
TEST(Compose, ZoomOutAveragesEachBlock) {
    // 8x8 of 2x2 blocks with values 0 and 200 in a checker: at half size the
    // blocks average exactly, at a quarter the four blocks do.
    Image image = Image::indexed(8, 8, Palette::grey(8));
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) image.mutableTopRow(y)[x] = (x & 1) ^ (y & 1) ? 200 : 0;
    const Canvas half = compose(image, Image(), {0, 0}, {4, 4}, {4, 4});
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) ASSERT_EQ(half.at(x, y), rgb(100, 100, 100));
    const Canvas quarter = compose(image, Image(), {0, 0}, {2, 2}, {2, 2});
    EXPECT_EQ(quarter.at(1, 1), rgb(100, 100, 100));
}

TEST(Compose, SmallDepthsReadThroughTheirPalette) {
    Palette two;
    two.append(10, 20, 30);
    two.append(200, 100, 50);
    // A 1-bit row of 9 pixels spans two bytes, and the leftmost pixel sits in the highest bit of
    // the first byte.
    Image image(9, 1, 1, 0);
    image.palette() = two;
    image.mutableTopRow(0)[0] = 0b10100000;  // pixels 0 and 2 set
    image.mutableTopRow(0)[1] = 0b10000000;  // pixel 8 set
    const Canvas c = compose(image, Image(), {0, 0}, {9, 1}, {9, 1});
    for (int x = 0; x < 9; ++x)
        EXPECT_EQ(c.at(x, 0), (x == 0 || x == 2 || x == 8) ? rgb(200, 100, 50) : rgb(10, 20, 30)) << x;

    Image four(3, 1, 4, 0);
    Palette p;
    for (int i = 0; i < 16; ++i) p.append(uint8_t(i * 10), 0, 0);
    four.palette() = p;
    // At 4 bits the high nibble is the left pixel, and palette entry i has red i * 10, so 0x5A
    // reads as 50 then 100.
    four.mutableTopRow(0)[0] = 0x5A;  // 5, 10
    four.mutableTopRow(0)[1] = 0xF0;  // 15
    const Canvas d = compose(four, Image(), {0, 0}, {3, 1}, {3, 1});
    EXPECT_EQ(d.at(0, 0), rgb(50, 0, 0));
    EXPECT_EQ(d.at(1, 0), rgb(100, 0, 0));
    EXPECT_EQ(d.at(2, 0), rgb(150, 0, 0));
}

TEST(Compose, TransparencyOverCheckerboardOrBackground) {
    // Two checker squares wide and fully red; the mask makes pixel 0 opaque, the first pixel of
    // the second square half covered (128) and all the rest transparent (0).
    Image image(kCheckerSquare * 2, 1, 24, 0);
    uint8_t* row = image.mutableTopRow(0);
    for (int x = 0; x < kCheckerSquare * 2; ++x) row[x * 3 + 2] = 255;  // red
    Image alpha = Image::indexed(kCheckerSquare * 2, 1, GreyPalette(), 0);
    alpha.mutableTopRow(0)[0] = 255;
    alpha.mutableTopRow(0)[kCheckerSquare] = 128;
    const Size size{kCheckerSquare * 2, 1};
    const Canvas checker = compose(image, alpha, {0, 0}, size, size);
    EXPECT_EQ(checker.at(0, 0), rgb(255, 0, 0));  // opaque
    // A transparent pixel shows exactly the checker colour under it, with opaque alpha.
    EXPECT_EQ(checker.at(1, 0), 0xFF000000u | checkerAt(1, 0));
    EXPECT_EQ(checker.at(kCheckerSquare + 1, 0), 0xFF000000u | checkerAt(kCheckerSquare + 1, 0));
    // The two sample points must fall on differently coloured squares, or a wrongly placed checker
    // would go unnoticed.
    EXPECT_NE(checkerAt(1, 0), checkerAt(kCheckerSquare + 1, 0));
    const uint32_t half = checker.at(kCheckerSquare, 0);
    const uint32_t under = checkerAt(kCheckerSquare, 0);
    // The blend weights foreground by alpha/255 and the checker by the rest: (255 * 128 + under *
    // 127) / 255, with one step allowed for rounding.
    EXPECT_NEAR(int((half >> 16) & 0xFF), (255 * 128 + int((under >> 16) & 0xFF) * 127) / 255, 1);

    ComposeOptions plain;
    plain.checkerboard = false;
    plain.background = 0x0000FF;
    const Canvas bg = compose(image, alpha, {0, 0}, size, size, plain);
    EXPECT_EQ(bg.at(1, 0), rgb(0, 0, 255));
    // Averaging down weighs colour by alpha: transparent pixels lend none.
    const Canvas shrunk = compose(image, alpha, {0, 0}, {2, 1}, {2, 1}, plain);
    const uint32_t left = shrunk.at(0, 0);
    EXPECT_GT((left >> 16) & 0xFF, 0u);
    EXPECT_EQ((left >> 8) & 0xFF, 0u);
}

TEST(Compose, HugeReductionAndEmptyPictureStaySafe) {
    const Image image = gradient(1000, 3);
    // 1000x3 squeezed into one pixel; red wraps with x so only green is checked, and averaging
    // rows 2, 18 and 34 gives 18.
    const Canvas tiny = compose(image, Image(), {0, 0}, {1, 1}, {3, 3});
    EXPECT_EQ(tiny.at(2, 2), 0xFF000000u);  // background outside
    EXPECT_EQ((tiny.at(0, 0) >> 8) & 0xFF, 18u);  // the middle row's green
    // An empty picture with zero displayed size leaves the whole client in the default background,
    // expected as opaque black.
    const Canvas none = compose(Image(), Image(), {0, 0}, {0, 0}, {2, 2});
    for (uint32_t p : none.px) EXPECT_EQ(p, 0xFF000000u);
    // A mask of another size is ignored rather than read out of bounds.
    const Canvas odd = compose(gradient(4, 4), Image::indexed(2, 2, GreyPalette(), 0), {0, 0}, {4, 4}, {4, 4});
    EXPECT_EQ(odd.at(3, 3), rgb(3 * 16 + 1, 3 * 16 + 2, 7));
}

}  // namespace

namespace {

// A very wide band averaged into a few pixels: the sums of a block run far
// past 24 bits, and a flat picture must still come out flat.
TEST(Compose, WideBlocksAverageExactly) {
    // Each of the 4x2 outputs averages a 5000x100 block of 500,000 pixels, so one channel's sum is
    // about 1.0e8, well past 2^24.
    Image image(20000, 200, 24, 0);
    for (uint32_t y = 0; y < 200; ++y) {
        uint8_t* row = image.mutableTopRow(y);
        for (uint32_t x = 0; x < 20000; ++x) row[x * 3] = 201, row[x * 3 + 1] = 202, row[x * 3 + 2] = 203;
    }
    const Canvas c = compose(image, Image(), {0, 0}, {4, 2}, {4, 2});
    // Bytes 201, 202, 203 are blue, green and red, hence rgb(203, 202, 201).
    for (uint32_t p : c.px) EXPECT_EQ(p, rgb(203, 202, 201));
}

TEST(Precompose, AFrameComposedAheadIsTheSameAsOneComposedNowAndIsTakenOnce) {
    // Large enough for the composer's second thread, reduced and with alpha.
    const Image image = gradient(1500, 1000);
    Image alpha(1500, 1000, 8, 255);
    // Every third row gets alpha y % 256 and the rest stay opaque at 255, so alpha blending runs
    // on many rows.
    for (uint32_t y = 0; y < 1000; y += 3) std::memset(alpha.mutableTopRow(y), y % 256, 1500);
    const ViewGeometry g{{5, 3}, {600, 400}, {620, 410}};
    ComposeOptions o;
    o.background = 0x203040;
    // Reference frame composed synchronously, for comparison with the one composed ahead.
    const Canvas direct = compose(image, alpha, g.origin, g.displayed, g.client, o);

    Precomposer ahead;
    ahead.start(image, alpha, g, o);
    // Another picture, place, window or setting is not this frame.
    ViewGeometry moved = g;
    moved.origin.x += 1;
    ViewGeometry wider = g;
    wider.client.width += 1;
    ComposeOptions flat = o;
    flat.checkerboard = false;
    const Image other = gradient(1500, 1000);
    Canvas untouched(620, 410);
    // Each key differs from the started frame in one thing; even an Image built the same way as
    // image gives another key. Take must refuse each one, write nothing, and keep the started
    // frame held.
    for (const ComposeKey& k : {composeKey(image, alpha, moved, o), composeKey(image, alpha, wider, o),
                                composeKey(image, alpha, g, flat), composeKey(other, alpha, g, o),
                                composeKey(image, Image(), g, o)}) {
        EXPECT_FALSE(ahead.take(k, untouched.px.data(), 620));
        EXPECT_TRUE(ahead.holds(composeKey(image, alpha, g, o)));
    }
    EXPECT_EQ(untouched.px, std::vector<uint32_t>(620 * 410, 0xDEADBEEF));

    // Into a wider buffer: rows land at the stride, the rest is left alone.
    std::vector<uint32_t> window(700 * 410, 0xDEADBEEF);
    // Stride 700 against a frame width of 620: each row must land at y * 700, and columns 620 to
    // 699 must keep their old values.
    ASSERT_TRUE(ahead.take(composeKey(image, alpha, g, o), window.data(), 700));
    for (int y = 0; y < 410; ++y) {
        ASSERT_TRUE(std::equal(direct.px.begin() + y * 620, direct.px.begin() + (y + 1) * 620, window.begin() + y * 700))
            << "row " << y;
        ASSERT_EQ(window[size_t(y) * 700 + 650], 0xDEADBEEF);
    }
    // A frame is handed over once; a second take with the same key finds nothing.
    EXPECT_FALSE(ahead.take(composeKey(image, alpha, g, o), window.data(), 700));
}

TEST(Precompose, NothingIsHeldForAnEmptyPictureOrWindow) {
    Precomposer ahead;
    const Image image = gradient(4, 3);
    // Client width 0 leaves nothing to compose, so no frame is held afterwards.
    ahead.start(image, Image(), ViewGeometry{{0, 0}, {4, 3}, {0, 3}}, {});
    EXPECT_FALSE(ahead.holds(composeKey(image, Image(), ViewGeometry{{0, 0}, {4, 3}, {0, 3}}, {})));
    ahead.start(Image(), Image(), ViewGeometry{{0, 0}, {4, 3}, {4, 3}}, {});
    uint32_t px[12];
    EXPECT_FALSE(ahead.take(composeKey(Image(), Image(), ViewGeometry{{0, 0}, {4, 3}, {4, 3}}, {}), px, 4));
}

}  // namespace
