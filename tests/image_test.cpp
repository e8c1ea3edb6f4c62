// Image model: row layout, the 2 GiB refusal, sharing, palettes, documents.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "core/image.h"

using namespace tabrix;

TEST(Image, RowPaddingAndSizes) {
    struct Case {
        uint32_t width, height, bits, bytesPerRow;
    } cases[] = {
        {1, 1, 24, 4}, {1, 1, 8, 4}, {33, 2, 8, 36}, {3, 1, 24, 12}, {4, 1, 8, 4}, {5, 7, 24, 16},
    };
    for (const Case& c : cases) {
        Image img(c.width, c.height, c.bits, 0);
        EXPECT_EQ(img.bytesPerRow(), c.bytesPerRow) << c.width << "x" << c.height << "@" << c.bits;
        EXPECT_EQ(img.byteSize(), c.bytesPerRow * c.height);
    }
}

TEST(Image, RefusesTwoGibibytes) {
    // 8-bit rows of 65536 bytes: 32768 rows make exactly 2^31 bytes, one row
    // less is the largest image accepted.
    EXPECT_EQ(Image::checkedByteSize(65536, 32767, 8), 65536u * 32767u);
    EXPECT_EQ(Image::checkedByteSize(65535, 32767, 8), 65536u * 32767u) << "rows are padded";
    struct Case {
        uint32_t width, height, bits;
    } refused[] = {
        {65536, 32768, 8},
        {65533, 32768, 8},            // padded to 65536 per row
        {0xFFFFFFFFu, 0xFFFFFFFFu, 24},  // the 64-bit product exceeds 2^32
        {0x40000000u, 16, 24},
        {0x80000000u, 1, 8},
        {1, 0x80000000u, 8},          // 4 bytes per row
    };
    for (const Case& c : refused) {
        try {
            Image::checkedByteSize(c.width, c.height, c.bits);
            ADD_FAILURE() << c.width << "x" << c.height << "@" << c.bits << " accepted";
        } catch (IMAGEERROR e) {
            EXPECT_EQ(e, IMAGEERROR::TooLarge);
        }
        // The constructors refuse before allocating anything.
        EXPECT_THROW(Image(c.width, c.height, c.bits, 0), IMAGEERROR);
        EXPECT_THROW(Image(c.width, c.height, GreyPalette(), nullptr, 0), IMAGEERROR);
    }
}

TEST(Image, PaletteConstructorChoosesDepth) {
    Image trueColour(2, 2, Palette(), nullptr, 7);
    EXPECT_EQ(trueColour.bitsPerPixel(), 24u);
    EXPECT_TRUE(trueColour.palette().empty());
    EXPECT_EQ(trueColour.pixels()[0], 7);

    Palette one;
    one.append(1, 2, 3);
    Image indexed(2, 2, one, nullptr, 0);
    EXPECT_EQ(indexed.bitsPerPixel(), 8u);
    EXPECT_EQ(indexed.palette().count(), 1u);
    EXPECT_EQ(indexed.palette()[0], Palette::makeColor(1, 2, 3));

    std::vector<uint8_t> src(8);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i + 1);
    Image copied(2, 2, one, src.data(), 0);
    EXPECT_EQ(std::vector<uint8_t>(copied.pixels(), copied.pixels() + 8), src);
}

TEST(Image, CopiesSharePixelsAndOutliveEachOther) {
    auto* a = new Image(4, 4, 24, 9);
    Image b = *a;
    EXPECT_TRUE(b.sharesPixelsWith(*a));
    EXPECT_EQ(b.pixelUseCount(), 2u);
    b.xScale = 2.0;
    Image c;
    c = b;
    EXPECT_EQ(c.xScale, 2.0);
    delete a;
    EXPECT_EQ(b.pixelUseCount(), 2u);
    EXPECT_EQ(b.pixels()[b.byteSize() - 1], 9);

    b.replacePixels(nullptr);
    EXPECT_FALSE(b.sharesPixelsWith(c));
    EXPECT_EQ(c.pixelUseCount(), 1u);
    EXPECT_EQ(c.pixels()[0], 9);
}

TEST(Image, ReferenceCountIsThreadSafe) {
    Image shared(8, 8, 8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                Image copy = shared;
                (void)copy;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(shared.pixelUseCount(), 1u);
}

TEST(Image, DefaultIsEmptyButUsable) {
    Image img;
    EXPECT_EQ(img.width(), 0u);
    EXPECT_EQ(img.byteSize(), 0u);
    EXPECT_FALSE(img.hasPixels());
    Image copy = img;
    EXPECT_TRUE(copy.isEmpty());
}

TEST(Palette, AppendStopsAt256) {
    Palette p;
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(p.append(uint8_t(i), 0, 0));
    EXPECT_FALSE(p.append(1, 2, 3));
    EXPECT_EQ(p.count(), 256u);
    EXPECT_EQ(p[255], Palette::makeColor(255, 0, 0));
}

TEST(Palette, GreyLevelsByBitReplication) {
    struct Case {
        uint32_t bits;
        std::vector<uint8_t> levels;
    } cases[] = {
        {1, {0, 255}},
        {2, {0, 85, 170, 255}},
        {4, {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}},
    };
    for (const Case& c : cases) {
        Palette p = Palette::grey(c.bits);
        ASSERT_EQ(p.count(), c.levels.size());
        for (size_t i = 0; i < c.levels.size(); ++i) {
            uint8_t g = c.levels[i];
            EXPECT_EQ(p[uint32_t(i)], Palette::makeColor(g, g, g)) << c.bits << " bits, entry " << i;
        }
    }
    Palette g8 = GreyPalette();
    ASSERT_EQ(g8.count(), 256u);
    EXPECT_EQ(g8[200], Palette::makeColor(200, 200, 200));
    EXPECT_EQ(g8[3], Palette::makeColor(3, 3, 3));
}

TEST(Palette, SharedBlackAndWhite) {
    EXPECT_EQ(BlackFirstPalette().count(), 2u);
    EXPECT_EQ(BlackFirstPalette()[0], 0u);
    EXPECT_EQ(BlackFirstPalette()[1], 0xFFFFFFu);
    EXPECT_EQ(WhiteFirstPalette()[0], 0xFFFFFFu);
    EXPECT_EQ(WhiteFirstPalette()[1], 0u);
}

TEST(Palette, CopyOfFirstEntries) {
    Palette p;
    for (int i = 0; i < 10; ++i) p.append(uint8_t(i), 0, 0);
    EXPECT_EQ(Palette(p, 4).count(), 4u);
    EXPECT_EQ(Palette(p, 0).count(), 10u);
    EXPECT_EQ(Palette(p, 99).count(), 10u);
    EXPECT_EQ(Palette(p, 4)[3], Palette::makeColor(3, 0, 0));
}

TEST(Palette, NearestColour) {
    Palette p;
    p.append(0, 0, 0);
    p.append(255, 255, 255);
    p.append(255, 0, 0);
    p.append(255, 0, 0);  // duplicate: the first index wins
    EXPECT_EQ(p.nearest(Palette::makeColor(255, 0, 0), true), 2u);
    EXPECT_EQ(p.count(), 4u) << "an exact match must not append";
    EXPECT_EQ(p.nearest(Palette::makeColor(200, 10, 10), false), 2u);
    EXPECT_EQ(p.nearest(Palette::makeColor(20, 20, 20), false), 0u);
    EXPECT_EQ(p.nearest(Palette::makeColor(240, 240, 250), false), 1u);
    // Not found and appending allowed: appended at the end.
    EXPECT_EQ(p.nearest(Palette::makeColor(1, 2, 3), true), 4u);
    EXPECT_EQ(p[4], Palette::makeColor(1, 2, 3));

    Palette empty;
    EXPECT_EQ(empty.nearest(Palette::makeColor(9, 9, 9), false), 0u);
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_EQ(empty.nearest(Palette::makeColor(9, 9, 9), true), 0u);
    EXPECT_EQ(empty.count(), 1u);

    // A full palette answers the nearest instead of appending.
    Palette full;
    for (int i = 0; i < 256; ++i) full.append(uint8_t(i), uint8_t(i), uint8_t(i));
    EXPECT_EQ(full.nearest(Palette::makeColor(100, 100, 101), true), 100u);
    EXPECT_EQ(full.count(), 256u);
}

TEST(Palette, NearestWeighsGreenMostAndNeverWraps) {
    // Green differences weigh most: a green miss of 10 loses to a blue miss of 40.
    Palette p;
    p.append(0, 10, 0);
    p.append(0, 0, 40);
    EXPECT_EQ(p.nearest(Palette::makeColor(0, 0, 0), false), 1u);
    // Squared weighted differences exceed 32 bits; a miss of 1 must still beat
    // a miss of 3 (with 32-bit wrap-around it would not).
    Palette q;
    q.append(0, 3, 0);
    q.append(0, 1, 0);
    EXPECT_EQ(q.nearest(Palette::makeColor(0, 0, 0), false), 1u);
    Palette r;
    r.append(0, 0, 0);
    r.append(255, 255, 255);
    EXPECT_EQ(r.nearest(Palette::makeColor(200, 210, 220), false), 1u);
    // Ties keep the earlier index.
    Palette t;
    t.append(0, 0, 10);
    t.append(0, 0, 30);
    EXPECT_EQ(t.nearest(Palette::makeColor(0, 0, 20), false), 0u);
}

TEST(ImageDocument, SerialNumbersAndDefaults) {
    ImageDocument a;
    ImageDocument b;
    EXPECT_EQ(b.serialNumber(), a.serialNumber() + 1);
    EXPECT_EQ(a.pageNumber, 1u);
    EXPECT_EQ(a.pageCount, 1u);
    EXPECT_TRUE(a.formatCode.isUnknown());
    EXPECT_EQ(a.resolution().x, 1.0);
    EXPECT_EQ(a.resolution().unit, ResolutionUnit::None);
    EXPECT_EQ(a.flags[0], 1);
    EXPECT_EQ(a.flags[1], 0);
    EXPECT_EQ(a.flags[2], 1);
    ASSERT_TRUE(a.infoItems);
    EXPECT_TRUE(a.infoItems->empty());
    EXPECT_FALSE(a.animation);
}

TEST(ImageDocument, ResolutionRule) {
    ImageDocument d;
    d.setResolution(0, 300, ResolutionUnit::Inch);
    EXPECT_EQ(d.resolution().x, 1.0);
    EXPECT_EQ(d.resolution().y, 1.0);
    EXPECT_EQ(d.resolution().unit, ResolutionUnit::Inch);
    d.setResolution(std::nan(""), 72, ResolutionUnit::Metre);
    EXPECT_EQ(d.resolution().y, 1.0);
    d.setResolution(203, 196, ResolutionUnit::Inch);
    EXPECT_EQ(d.resolution().x, 203.0);
    EXPECT_EQ(d.resolution().y, 196.0);
}

TEST(ImageDocument, HistogramCountsMaskedPixelsAndCaches) {
    ImageDocument d;
    Palette p = Palette::grey(8);
    Image img(3, 2, p, nullptr, 0);
    // Bottom row: 5 5 7; top row: 5 9 9 (padding bytes must not count).
    uint8_t* r0 = img.row(0);
    r0[0] = 5; r0[1] = 5; r0[2] = 7; r0[3] = 5;
    uint8_t* r1 = img.row(1);
    r1[0] = 5; r1[1] = 9; r1[2] = 9; r1[3] = 5;
    d.setImage(img);
    auto h = d.histogram();
    EXPECT_EQ(h[5], 3u);
    EXPECT_EQ(h[7], 1u);
    EXPECT_EQ(h[9], 2u);

    // A mask hides pixels, but the cached result stays until forced.
    d.alphaMask = Image(3, 2, GreyPalette(), nullptr, 255);
    d.alphaMask.row(1)[1] = 0;
    EXPECT_EQ(d.histogram()[9], 2u);
    EXPECT_EQ(d.histogram(true)[9], 1u);

    // A new image clears the cache.
    d.alphaMask = Image();
    d.setImage(Image(2, 2, 24, 0));
    EXPECT_FALSE(d.histogramCached());
    auto empty = d.histogram();
    for (uint32_t c : empty) EXPECT_EQ(c, 0u);
}

TEST(ImageDocument, CopySharesImagesAndLists) {
    ImageDocument d;
    d.setImage(Image(2, 2, 24, 1));
    d.alphaMask = Image(2, 2, GreyPalette(), nullptr, 255);
    ImageDocument e = d;
    EXPECT_TRUE(e.image().sharesPixelsWith(d.image()));
    EXPECT_TRUE(e.alphaMask.sharesPixelsWith(d.alphaMask));
    EXPECT_EQ(e.infoItems, d.infoItems);
}
