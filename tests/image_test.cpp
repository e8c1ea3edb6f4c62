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
        EXPECT_THROW(Image::indexed(c.width, c.height, GreyPalette()), IMAGEERROR);
    }
}

TEST(Image, DepthIsExplicitNeverTakenFromThePalette) {
    Image emptyIndexed = Image::indexed(2, 2, Palette());
    EXPECT_EQ(emptyIndexed.bitsPerPixel(), 8u) << "an empty palette must not make a true-colour picture";
    EXPECT_EQ(emptyIndexed.bytesPerRow(), 4u);
    EXPECT_TRUE(emptyIndexed.palette().empty());

    Palette one;
    one.append(1, 2, 3);
    Image indexed = Image::indexed(2, 2, one, 5);
    EXPECT_EQ(indexed.bitsPerPixel(), 8u);
    EXPECT_EQ(indexed.palette().count(), 1u);
    EXPECT_EQ(indexed.palette()[0], Palette::makeColor(1, 2, 3));
    EXPECT_EQ(indexed.pixels()[indexed.byteSize() - 1], 5);

    Image trueColour(2, 2, 24, 7);
    EXPECT_EQ(trueColour.bitsPerPixel(), 24u);
    EXPECT_EQ(trueColour.bytesPerRow(), 8u);
    EXPECT_TRUE(trueColour.palette().empty());
    EXPECT_EQ(trueColour.pixels()[0], 7);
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

TEST(Image, WritingASharedBufferLeavesTheOtherHolderAlone) {
    struct Case {
        const char* name;
        uint8_t* (*write)(Image&);
        size_t offset;  // of the byte written, from the start of the pixels
    } cases[] = {
        {"mutablePixels", [](Image& i) { return i.mutablePixels() + 5; }, 5},
        {"mutableRow", [](Image& i) { return i.mutableRow(2) + 1; }, 2 * 12 + 1},
        {"mutableTopRow", [](Image& i) { return i.mutableTopRow(0) + 3; }, 2 * 12 + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image a = Image::indexed(10, 3, GreyPalette(), 9);
        Image b = a;
        *c.write(b) = 1;
        EXPECT_FALSE(a.sharesPixelsWith(b));
        EXPECT_EQ(a.pixelUseCount(), 1u);
        EXPECT_EQ(b.pixelUseCount(), 1u);
        for (size_t i = 0; i < a.byteSize(); ++i) ASSERT_EQ(a.pixels()[i], 9) << "byte " << i;
        for (size_t i = 0; i < b.byteSize(); ++i) ASSERT_EQ(b.pixels()[i], i == c.offset ? 1 : 9) << "byte " << i;
        EXPECT_EQ(b.bitsPerPixel(), 8u);
        EXPECT_EQ(b.palette().count(), 256u);
    }
}

TEST(Image, WritingAPrivateBufferDoesNotCopy) {
    Image a(5, 4, 24, 0);
    const uint8_t* base = a.pixels();
    EXPECT_EQ(a.mutablePixels(), base);
    EXPECT_EQ(a.mutableRow(3), base + 3 * a.bytesPerRow());
    EXPECT_EQ(a.mutableTopRow(0), base + 3 * a.bytesPerRow());
    {
        Image gone = a;  // shared for a while, then private again
    }
    EXPECT_EQ(a.mutablePixels(), base);
    EXPECT_EQ(a.pixelUseCount(), 1u);
}

TEST(Image, ReadingDoesNotDetach) {
    Image a = Image::indexed(6, 3, GreyPalette(), 4);
    Image b = a;  // not const: reading must still pick the sharing accessors
    const Image& cb = b;
    EXPECT_EQ(b.pixels(), a.pixels());
    EXPECT_EQ(b.row(1), a.row(1));
    EXPECT_EQ(b.topRow(0), a.row(2));
    EXPECT_EQ(cb.pixels(), a.pixels());
    EXPECT_EQ(cb.topRow(2), a.row(0));
    ImageDocument doc;
    doc.setImage(b);
    doc.histogram();
    EXPECT_TRUE(doc.image().sharesPixelsWith(a));
    EXPECT_EQ(a.pixelUseCount(), 3u);
}

TEST(Image, CloneHasPixelsOfItsOwn) {
    Image a(3, 2, 24, 6);
    a.xScale = 2.0;
    const Image c = a.clone();
    EXPECT_FALSE(c.sharesPixelsWith(a));
    EXPECT_EQ(a.pixelUseCount(), 1u);
    EXPECT_EQ(c.xScale, 2.0);
    EXPECT_EQ(std::vector<uint8_t>(c.pixels(), c.pixels() + c.byteSize()),
              std::vector<uint8_t>(a.pixels(), a.pixels() + a.byteSize()));
}

// The loading pattern: rows written after the document took its copy show
// there, and the document's own writes still go to a private copy.
TEST(Image, RowWriterFillsTheBufferItsLaterCopiesShare) {
    Image local = Image::indexed(4, 3, GreyPalette());
    const RowWriter rows(local);
    ImageDocument doc;
    doc.setImage(local);
    local = Image();  // the writer alone keeps the memory for the reader
    rows.topRow(0)[1] = 7;
    rows.row(0)[2] = 8;
    EXPECT_EQ(doc.image().topRow(0)[1], 7);
    EXPECT_EQ(doc.image().row(0)[2], 8);

    Image edited = doc.image();
    edited.mutableRow(1)[0] = 1;
    rows.row(1)[3] = 2;
    EXPECT_EQ(edited.row(1)[3], 0) << "a detached copy no longer sees the reader";
    EXPECT_EQ(doc.image().row(1)[0], 0) << "the document's picture is not edited through a copy";
    EXPECT_EQ(doc.image().row(1)[3], 2);

    // Taken from an image that is already shared, a writer works on a copy.
    Image shown = doc.image();
    Image other = shown;
    const RowWriter late(other);
    late.row(2)[0] = 5;
    EXPECT_EQ(shown.row(2)[0], 0);
    EXPECT_EQ(other.row(2)[0], 5);
}

TEST(Image, MovingLeavesAnEmptyImage) {
    Image a(2, 2, 24, 3);
    const uint8_t* base = a.pixels();
    Image b = std::move(a);
    EXPECT_EQ(b.pixels(), base);
    EXPECT_EQ(b.pixelUseCount(), 1u);
    EXPECT_TRUE(a.isEmpty());  // the moved-from state is defined
    EXPECT_FALSE(a.hasPixels());
    Image c = Image::indexed(1, 1, GreyPalette());
    c = std::move(b);
    EXPECT_EQ(c.pixels(), base);
    EXPECT_EQ(c.bitsPerPixel(), 24u);
    EXPECT_TRUE(c.palette().empty());
    EXPECT_TRUE(b.isEmpty());
    EXPECT_TRUE(b.palette().empty());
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
    // Entries past the cut read as zero, as in a palette built with four.
    EXPECT_EQ(Palette(p, 4).entries()[4], 0u);
    EXPECT_FALSE(Palette(p, 4).sharesEntriesWith(p));
}

TEST(Palette, CopiesShareEntriesUntilOneChanges) {
    Palette p;
    for (int i = 0; i < 3; ++i) p.append(uint8_t(i), 0, 0);
    struct Case {
        const char* name;
        void (*change)(Palette&);
        uint32_t count;
    } cases[] = {
        {"setEntry", [](Palette& q) { q.setEntry(1, 0xABCDEF); }, 3},
        {"append", [](Palette& q) { q.append(0xABCDEF); }, 4},
        {"nearest may append", [](Palette& q) { q.nearest(0xABCDEF, true); }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Palette q = p;
        EXPECT_TRUE(q.sharesEntriesWith(p));
        c.change(q);
        EXPECT_FALSE(q.sharesEntriesWith(p));
        EXPECT_EQ(q.count(), c.count);
        EXPECT_EQ(p.count(), 3u);
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(p[i], Palette::makeColor(uint8_t(i), 0, 0));
        for (uint32_t i = 3; i < Palette::kMaxEntries; ++i) ASSERT_EQ(p.entries()[i], 0u) << i;
    }
    // Answering from the palette changes nothing.
    Palette r = p;
    EXPECT_EQ(r.nearest(Palette::makeColor(1, 0, 0), true), 1u);
    EXPECT_TRUE(r.sharesEntriesWith(p));

    // Images built on the shared palettes hold the same block; their own
    // additions leave the shared palette alone.
    Image a = Image::indexed(1, 1, GreyPalette()), b = Image::indexed(1, 1, GreyPalette());
    EXPECT_TRUE(a.palette().sharesEntriesWith(b.palette()));
    Image c = Image::indexed(1, 1, BlackFirstPalette());
    c.palette().append(9, 9, 9);
    EXPECT_EQ(BlackFirstPalette().count(), 2u);
    EXPECT_EQ(BlackFirstPalette().entries()[2], 0u);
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
    Image img = Image::indexed(3, 2, p);
    // Bottom row: 5 5 7; top row: 5 9 9 (padding bytes must not count).
    uint8_t* r0 = img.mutableRow(0);
    r0[0] = 5; r0[1] = 5; r0[2] = 7; r0[3] = 5;
    uint8_t* r1 = img.mutableRow(1);
    r1[0] = 5; r1[1] = 9; r1[2] = 9; r1[3] = 5;
    d.setImage(img);
    auto h = d.histogram();
    EXPECT_EQ(h[5], 3u);
    EXPECT_EQ(h[7], 1u);
    EXPECT_EQ(h[9], 2u);

    // A mask hides pixels, but the cached result stays until forced.
    d.alphaMask = Image::indexed(3, 2, GreyPalette(), 255);
    d.alphaMask.mutableRow(1)[1] = 0;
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
    d.alphaMask = Image::indexed(2, 2, GreyPalette(), 255);
    ImageDocument e = d;
    EXPECT_TRUE(e.image().sharesPixelsWith(d.image()));
    EXPECT_TRUE(e.alphaMask.sharesPixelsWith(d.alphaMask));
    EXPECT_EQ(e.infoItems, d.infoItems);
}
