// The CompuServe RLE reader and writer: hand-made files whose bytes follow
// the published layout (ESC G M or H, run lengths plus 0x20 alternating
// background and foreground, ESC G N), round trips onto both canvases,
// netpbm's cistopbm and pbmtocis as the independent reader and writer, and
// damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "formats/registry.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

// 1 for foreground (white), 0 for background (black), top row first.
struct Bits {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> px;
    uint8_t at(uint32_t x, uint32_t y) const { return px[size_t(y) * width + x]; }
};

Bits bitsOf(const Rgba& picture) {
    Bits b{picture.width, picture.height, std::vector<uint8_t>(size_t(picture.width) * picture.height)};
    for (uint32_t y = 0; y < b.height; ++y)
        for (uint32_t x = 0; x < b.width; ++x) b.px[size_t(y) * b.width + x] = picture.at(x, y)[0] >= 128;
    return b;
}

// White and black blocks, stripes and noise: short and long runs.
Image pattern(uint32_t w, uint32_t h, uint32_t seed) {
    Image image = Image::indexed(w, h, BlackFirstPalette());
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t v;
            if (y < h / 4)
                v = 1;
            else if (x < w / 2)
                v = (x / 3 + y / 5) & 1;
            else
                v = rng() % 4 == 0;
            image.mutableTopRow(y)[x] = v;
        }
    return image;
}

Saved save(const Image& image) { return saveToMemory(image, "RLEC"); }

class RlecTest : public SettingsTest {};

TEST_F(RlecTest, HandMadeFileDecodesToTheStatedPixels) {
    const Bytes f = {
        0x1B, 'G', 'M',  // 128 x 96
        0x25, 0x21,      // 5 background, 1 foreground: x 0-4 black, x 5 white
        0x0D, 0x0A,      // line noise, skipped
        0x20 + 122,      // background to the row's end (x 6-127)
        0x20 + 130,      // foreground across the row break: row 1 and x 0-1 of row 2
        0x1B, 'G', 'N',  // the end: the rest stays background
    };
    const Loaded l = load(f);
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_EQ(l.doc.formatCode, FormatCode("RLEC"));
    const Bits b = bitsOf(l.picture());
    ASSERT_EQ(b.width, 128u);
    ASSERT_EQ(b.height, 96u);
    for (uint32_t x = 0; x < 128; ++x) {
        EXPECT_EQ(b.at(x, 0), x == 5 ? 1 : 0) << x;
        EXPECT_EQ(b.at(x, 1), 1) << x;
        EXPECT_EQ(b.at(x, 2), x < 2 ? 1 : 0) << x;
        EXPECT_EQ(b.at(x, 95), 0) << x;
    }

    // 'H' is the large canvas; a picture that ends with its last pixel needs
    // no closing sequence. 0x7E is a run of 94: 192 rows of 256 pixels are
    // 49152 = 522 x 94 + 84, alternating colours from background.
    Bytes large = {0x1B, 'G', 'H'};
    for (int i = 0; i < 522; ++i) large.push_back(0x7E);
    large.push_back(0x20 + 84);
    const Loaded h = load(large);
    ASSERT_EQ(h.message, 0u) << loadString(h.message);
    const Bits hb = bitsOf(h.picture());
    ASSERT_EQ(hb.width, 256u);
    ASSERT_EQ(hb.height, 192u);
    EXPECT_EQ(hb.at(93, 0), 0);
    EXPECT_EQ(hb.at(94, 0), 1);
    EXPECT_EQ(hb.at(255, 191), 0);  // run 523, the 84 of background
}

TEST_F(RlecTest, WriterCentresOnTheSmallestCanvasAndRoundTrips) {
    struct Case {
        uint32_t w, h, canvasW, canvasH;
    };
    const Case cases[] = {{128, 96, 128, 96}, {1, 1, 128, 96}, {100, 90, 128, 96},
                          {129, 10, 256, 192}, {20, 97, 256, 192}, {256, 192, 256, 192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const Image picture = pattern(c.w, c.h, c.w);
        const Saved s = save(picture);
        ASSERT_EQ(s.message, 0u) << loadString(s.message);
        // Everything between the three-byte start and ESC G N is printable.
        ASSERT_GE(s.bytes.size(), 6u);
        EXPECT_EQ(Bytes(s.bytes.end() - 3, s.bytes.end()), (Bytes{0x1B, 'G', 'N'}));
        for (size_t i = 3; i + 3 < s.bytes.size(); ++i) ASSERT_TRUE(s.bytes[i] >= 0x20 && s.bytes[i] <= 0x7E) << i;
        const Loaded l = load(s.bytes);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        const Bits b = bitsOf(l.picture());
        ASSERT_EQ(b.width, c.canvasW);
        ASSERT_EQ(b.height, c.canvasH);
        const uint32_t left = (c.canvasW - c.w) / 2, top = (c.canvasH - c.h) / 2;
        size_t wrong = 0;
        for (uint32_t y = 0; y < c.canvasH; ++y)
            for (uint32_t x = 0; x < c.canvasW; ++x) {
                const bool inside = x >= left && x < left + c.w && y >= top && y < top + c.h;
                const uint8_t want = inside ? picture.topRow(y - top)[x - left] : 0;
                wrong += b.at(x, y) != want;
            }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(RlecTest, LargerPicturesAreRefused) {
    for (auto [w, h] : {std::pair{257u, 10u}, std::pair{10u, 193u}}) {
        const Saved s = save(pattern(w, h, 1));
        EXPECT_EQ(s.message, msg::ImageTooLarge) << w << "x" << h << ": " << loadString(s.message);
    }
}

TEST_F(RlecTest, NetpbmReadsWhatWeWriteAndWeReadWhatItWrites) {
    if (!installed("cistopbm") || !installed("pbmtocis")) GTEST_SKIP() << "cistopbm/pbmtocis (netpbm) not installed";
    ScratchDir dir("rlec");
    const Image picture = pattern(256, 192, 9);
    const Saved s = save(picture);
    ASSERT_EQ(s.message, 0u);
    dir.save("ours.rle", s.bytes);
    // run() sends stdout away, so the PAM is taken from output().
    const auto cistopbm = [&](const std::string& rle, const std::string& pam) {
        bool ok = false;
        const std::string text = output("cistopbm " + dir.path() + "/" + rle + " 2>/dev/null | pamdepth 255 2>/dev/null | pamtopam", ok);
        dir.save(pam, Bytes(text.begin(), text.end()));
        return ok;
    };
    ASSERT_TRUE(cistopbm("ours.rle", "ours.pam"));
    // cistopbm draws background black, as we do.
    const Bits read = bitsOf(readPam(dir.path() + "/ours.pam"));
    ASSERT_EQ(read.width, 256u);
    size_t wrong = 0;
    for (uint32_t y = 0; y < 192; ++y)
        for (uint32_t x = 0; x < 256; ++x) wrong += read.at(x, y) != picture.topRow(y)[x];
    EXPECT_EQ(wrong, 0u);

    // pbmtocis writes a 100 x 50 bitmap padded right and below with black.
    writePpm(dir.path() + "/in.ppm", pattern(100, 50, 11));
    bool ok = false;
    const std::string rle = output("ppmtopgm " + dir.path() + "/in.ppm | pgmtopbm -threshold | pbmtocis", ok);
    ASSERT_TRUE(ok);
    dir.save("theirs.rle", Bytes(rle.begin(), rle.end()));
    ASSERT_TRUE(cistopbm("theirs.rle", "ref.pam"));
    const Loaded l = load(dir.load("theirs.rle"));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_EQ(differences(readPam(dir.path() + "/ref.pam"), l.picture()), 0u);
}

TEST_F(RlecTest, DamagedFilesGiveAMessageAndWhatWasDecoded) {
    // Rows 0-2 of background-foreground halves, then the file stops.
    Bytes cut = {0x1B, 'G', 'M'};
    for (int i = 0; i < 6; ++i) cut.push_back(0x20 + 64);
    const Loaded c = load(cut);
    EXPECT_EQ(c.message, msg::UnexpectedEndOfFile) << loadString(c.message);
    ASSERT_TRUE(c.doc.image().hasPixels());
    const Bits cb = bitsOf(c.picture());
    EXPECT_EQ(cb.at(63, 2), 0);
    EXPECT_EQ(cb.at(64, 2), 1);
    EXPECT_EQ(cb.at(64, 3), 0);

    // A last run past the picture's end: the picture is whole, the file
    // is still wrong.
    Bytes over = {0x1B, 'G', 'M'};
    // 131 runs of 94 are 12314 pixels, 26 more than 128 x 96; the 131st
    // is background (runs alternate from background) and is cut.
    for (int i = 0; i < 131; ++i) over.push_back(0x7E);
    const Loaded o = load(over);
    EXPECT_EQ(o.message, msg::InvalidFile) << loadString(o.message);
    ASSERT_TRUE(o.doc.image().hasPixels());
    EXPECT_EQ(bitsOf(o.picture()).at(127, 94), 1);  // pixel 12159, in the foreground run before the cut one
    EXPECT_EQ(bitsOf(o.picture()).at(127, 95), 0);

    // Only the start sequence.
    const Loaded empty = load({0x1B, 'G', 'H'});
    EXPECT_EQ(empty.message, msg::UnexpectedEndOfFile);
}

}  // namespace
