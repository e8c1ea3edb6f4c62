// The GIF writer's animations: every composed frame, its delay and the loop
// count come back from Tabrix's own reader and from independent decoders
// (ImageMagick's coalesced frames, giflib, netpbm), and a writer that keeps
// one frame of an animation says so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/animation.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "formats/gif/gif.h"
#include "formats/registry.h"
#include "tests/gif_save.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

// The loop count that means play for ever; the cases expect it stored as 0 in the NETSCAPE block
// and read back as kForever.
constexpr uint32_t kForever = AnimationInfo::kLoopForever;

// ---------------------------------------------------------------- frames

Palette paletteOf(std::initializer_list<uint32_t> colours) {
    Palette p;
    // Entries are appended in the order given, so the first colour is index 0.
    for (uint32_t c : colours) p.append(c);
    return p;
}

Palette randomPalette(uint32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Palette p;
    // Distinct colours: the low byte numbers them.
    for (uint32_t i = 0; i < n; ++i) p.append((rng() & 0xFFFF00) | i);
    return p;
}

Image randomIndexed(uint32_t w, uint32_t h, const Palette& p, uint32_t seed) {
    std::mt19937 rng(seed);
    Image img = Image::indexed(w, h, p);
    // std::max keeps the modulus at least 1, so an empty palette gives index 0 everywhere rather
    // than a division by zero.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) img.mutableRow(y)[x] = uint8_t(rng() % std::max<uint32_t>(p.count(), 1));
    return img;
}

// A true-colour picture of about `colours` colours.
Image randomTrue(uint32_t w, uint32_t h, uint32_t colours, uint32_t seed) {
    std::mt19937 rng(seed);
    Image img(w, h, 24, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Colour number k becomes k × 0x010305, so k = 2 gives 0x02060A. With colours up to
            // 253, the products stay below 2^24 and distinct draws give distinct colours; "about"
            // because some numbers may never be drawn.
            const uint32_t c = (rng() % colours) * 0x010305;
            uint8_t* p = img.mutableRow(y) + 3 * x;
            // The packed colour is stored low byte first, as blue, green, red.
            p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16);
        }
    return img;
}

// What a frame shows: an indexed picture without a palette is grey.
Rgba shown(const AnimationFrame& f) {
    Image image = f.image;
    // An 8-bit picture with an empty palette is shown as if each index were a grey level, so index
    // 200 shows as grey 200.
    if (image.bitsPerPixel() == 8 && image.palette().empty()) image.palette() = GreyPalette();
    // The frame's own mask goes with it, so holes count in the comparison.
    return toRgba(image, f.alphaMask);
}

// An 8-bit grey mask with every pixel 255, fully opaque.
Image opaque(uint32_t w, uint32_t h) { return Image::indexed(w, h, GreyPalette(), 255); }

// Clears mask pixels [x0, x1) x [y0, y1), counted from the top.
Image withHole(Image mask, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    // mutableTopRow counts rows from the top, so y0 = 0 is the top row.
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) mask.mutableTopRow(y)[x] = 0;
    return mask;
}

// The picture with pixels [x0, x1) x [y0, y1) set to palette index i (8-bit)
// or to colour i (24-bit).
Image painted(Image image, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t i) {
    // Rows are counted from the top here too. An 8-bit picture takes i as an index; a true-colour
    // one takes i's blue, green and red bytes.
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) {
            uint8_t* p = image.mutableTopRow(y);
            if (image.bitsPerPixel() == 8) {
                p[x] = uint8_t(i);
            } else {
                p[3 * x] = Palette::blue(i), p[3 * x + 1] = Palette::green(i), p[3 * x + 2] = Palette::red(i);
            }
        }
    return image;
}

ImageDocument animated(std::vector<AnimationFrame> frames, uint32_t loops) {
    // The first frame becomes the document's own picture and mask, so frames must not be empty,
    // since frames[0] is read.
    auto a = std::make_shared<AnimationInfo>();
    a->frames = std::move(frames);
    a->loopCount = loops;
    ImageDocument d;
    d.setImage(a->frames[0].image);
    d.alphaMask = a->frames[0].alphaMask;
    d.animation = a;
    return d;
}

struct Loaded {
    ImageDocument doc;
    // 0 means the load succeeded, which the tests assert before they use doc.
    uint32_t message = 0;
};

Loaded read(const Bytes& bytes) {
    Loaded r;
    MemoryInStream s(bytes.data(), bytes.size(), 0);
    ReadProgress quiet;
    // The frames and the loop count land in r.doc, and the message is kept for the caller to
    // check.
    r.message = loadDocument(builtinFormats(), s, r.doc, quiet);
    return r;
}

// ---------------------------------------------------------------- file structure

struct ImageBlock {
    // Disposal and delay come from the graphic control extension before an image; the delay is in
    // hundredths of a second.
    uint32_t disposal = 0, delay = 0;
    bool transparent = false, local = false;
    // The image descriptor's rectangle on the canvas, and whether the image brings its own colour
    // table.
    uint32_t left = 0, top = 0, width = 0, height = 0;
};

// The blocks of a GIF file as a decoder meets them.
struct Structure {
    bool netscape = false;
    uint32_t loops = 0;
    std::vector<ImageBlock> images;
    bool complete = false;  // ended with the trailer, inside the file
};

Structure parse(const Bytes& f) {
    Structure s;
    if (f.size() < 13) return s;
    // Six bytes of signature and seven of screen descriptor come first. Byte 10's top bit says a
    // global table follows, of 3 << (n + 1) bytes for its low three bits n: n = 7 gives 768 bytes,
    // 256 colours.
    size_t at = 13 + ((f[10] & 0x80) ? 3u << ((f[10] & 7) + 1) : 0);
    ImageBlock next;
    // Data sub-blocks each start with a length byte and end with a zero byte; the final ++at steps
    // over that zero.
    auto skipBlocks = [&] {
        while (at < f.size() && f[at]) at += f[at] + 1;
        ++at;
    };
    while (at < f.size()) {
        const uint8_t kind = f[at++];
        if (kind == 0x3B) {
            s.complete = true;
            break;
        }
        if (kind == 0x21 && at + 1 < f.size()) {
            const uint8_t label = f[at++];
            // at is on the block size byte, so at + 1 is the packed byte, with disposal in bits 2
            // to 4 and the transparency flag in bit 0. at + 2 and at + 3 hold the delay, low byte
            // first.
            if (label == 0xF9 && at + 5 <= f.size()) {
                next.disposal = (f[at + 1] >> 2) & 7;
                next.transparent = f[at + 1] & 1;
                next.delay = f[at + 2] | f[at + 3] << 8;
            } else if (label == 0xFF && at + 17 <= f.size() &&
                       std::string(f.begin() + long(at) + 1, f.begin() + long(at) + 12) == "NETSCAPE2.0") {
                s.netscape = true;
                // After the size byte come the eleven bytes NETSCAPE2.0, a sub-block length and a
                // sub-block number, so the loop count starts at at + 14, low byte first.
                s.loops = f[at + 14] | f[at + 15] << 8;
            }
            // The fixed part's size byte reads as one more sub-block length, so this one skip
            // passes both the fixed part and the data.
            skipBlocks();
        } else if (kind == 0x2C && at + 10 <= f.size()) {
            // Left, top, width and height are little-endian pairs, followed by a packed byte whose
            // top bit marks a local table.
            next.left = f[at] | f[at + 1] << 8;
            next.top = f[at + 2] | f[at + 3] << 8;
            next.width = f[at + 4] | f[at + 5] << 8;
            next.height = f[at + 6] | f[at + 7] << 8;
            next.local = f[at + 8] & 0x80;
            // The step covers the 9 descriptor bytes, any local table (sized as the global one is)
            // and the one LZW code-size byte before the image data.
            at += 9 + ((f[at + 8] & 0x80) ? 3u << ((f[at + 8] & 7) + 1) : 0) + 1;
            skipBlocks();
            s.images.push_back(next);
            // A graphic control extension applies only to the next image, so its values are
            // cleared after each one.
            next = ImageBlock();
        } else {
            // Any other byte ends parsing with complete still false.
            return s;
        }
    }
    return s;
}

class GifAnimationWrite : public SettingsTest {};

// ---------------------------------------------------------------- round trips

struct RoundTrip {
    // The name doubles as the trace label, so it says what the case checks.
    const char* name;
    std::function<std::vector<AnimationFrame>()> frames;
    uint32_t loops;
    // A loops value of 0 expects no NETSCAPE block at all.
    bool interlace = false;
    // Checked when not empty: per image of the file.
    std::vector<uint32_t> disposals = {};
    std::vector<bool> local = {};
    std::vector<std::array<uint32_t, 4>> rects = {};  // left, top, width, height
};

// In the expected disposals, 2 (restore to background) stands on each frame that is followed by
// one clearing pixels it showed, and 1 stands elsewhere.
const RoundTrip kRoundTrips[] = {
    {"palettes differ: the odd frame brings its own table",
     [] {
         // The first and third frames use palette a and the second uses b, so only the second
         // image is expected to bring a local table; the third frame has a delay of 0.
         const Palette a = paletteOf({0x102030, 0xFF0000, 0x00FF00, 0x0000FF});
         const Palette b = paletteOf({0xFFFF00, 0x00FFFF, 0xFF00FF, 0x808080, 0x404040});
         const Image first = randomIndexed(24, 16, a, 1);
         return std::vector<AnimationFrame>{
             {first, {}, 100}, {randomIndexed(24, 16, b, 2), {}, 70}, {first, {}, 0}};
     },
     3, false, {1, 1, 1}, {false, true, false}, {}},
    {"a hole appears where the previous frame drew nothing",
     [] {
         const Image first = randomTrue(20, 12, 40, 3);
         // The second frame differs from the first only in its top left 3 × 2 pixels, painted
         // 0xABCDEF.
         const Image second = painted(first, 0, 0, 3, 2, 0xABCDEF);
         return std::vector<AnimationFrame>{{first, {}, 50},
                                            {second, {}, 60},
                                            {second, withHole(opaque(20, 12), 12, 6, 17, 10), 70},
                                            {painted(second, 12, 6, 17, 10, 0x123456), {}, 80}};
     },
     kForever, false,
     // The second frame clears what it drew and the hole, and the third
     // redraws the rest of that rectangle.
     {1, 2, 1, 1}, {},
     {{0, 0, 20, 12}, {0, 0, 17, 10}, {0, 0, 17, 10}, {12, 6, 5, 4}}},
    {"holes come and go, interlaced",
     [] {
         // This case is interlaced and has loops 0. The first frame is followed by a new hole at
         // columns 20 to 29, and the third by a fully transparent frame, hence disposal 2 on both.
         const Palette p = randomPalette(12, 4);
         const Image base = randomIndexed(33, 21, p, 5);
         const Image mask = withHole(opaque(33, 21), 4, 4, 10, 9);
         return std::vector<AnimationFrame>{{base, mask, 40},
                                            {base, withHole(mask, 20, 10, 30, 20), 40},
                                            {painted(base, 0, 0, 33, 21, 3), {}, 40},
                                            {base, withHole(opaque(33, 21), 0, 0, 33, 21), 40}};
     },
     0, true, {2, 1, 2, 1}, {}, {}},
    {"an unchanged frame keeps its delay",
     [] {
         // The second frame equals the first yet is expected as a 1 × 1 image at the origin, so
         // its 1200 ms delay survives; the third is a clone of the same pixels and mask.
         const Image img = randomIndexed(9, 7, randomPalette(5, 6), 7);
         const Image mask = withHole(opaque(9, 7), 0, 0, 2, 2);
         return std::vector<AnimationFrame>{{img, mask, 50}, {img, mask, 1200}, {img.clone(), mask.clone(), 30}};
     },
     2, false, {1, 1, 1}, {}, {{0, 0, 9, 7}, {0, 0, 1, 1}, {0, 0, 1, 1}}},
    {"1 x 1 frames, transparent between",
     [] {
         const Palette p = paletteOf({0xFF0000, 0x0000FF});
         // One-pixel frames: the middle mask is index 0 of a grey palette, fully transparent, so
         // the first frame carries disposal 2.
         Image red = Image::indexed(1, 1, p, 0), blue = Image::indexed(1, 1, p, 1);
         const Image clear = Image::indexed(1, 1, GreyPalette(), 0);
         return std::vector<AnimationFrame>{{red, {}, 10}, {red, clear, 20}, {blue, {}, 30}};
     },
     0, false, {2, 1, 1}, {}, {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}}},
    {"256 colours, every one used in each change",
     [] {
         // Every index of a full 256-entry table is used and no frame has a hole; all three images
         // are expected to use the global table.
         const Palette p = randomPalette(256, 8);
         const Image first = randomIndexed(40, 40, p, 9);
         return std::vector<AnimationFrame>{{first, {}, 100}, {randomIndexed(40, 40, p, 10), {}, 100},
                                            {painted(first, 0, 0, 40, 40, 255), {}, 100}};
     },
     kForever, false, {1, 1, 1}, {false, false, false}, {}},
    {"255 colours and a hole",
     [] {
         // One index short of a full table, with a hole in the second frame, so that the first
         // frame carries disposal 2.
         const Palette p = randomPalette(255, 11);
         const Image first = randomIndexed(30, 30, p, 12);
         return std::vector<AnimationFrame>{{first, {}, 100},
                                            {randomIndexed(30, 30, p, 13), withHole(opaque(30, 30), 3, 3, 7, 7), 100}};
     },
     1, false, {2, 1}, {}, {}},
    {"palettes of one entry and of none",
     [] {
         // Single-entry palettes, then a picture without one: painted gives that one index 200
         // over the middle 4 × 2 pixels, which shown reads as grey 200. Both later frames are
         // expected with local tables.
         const Image one = Image::indexed(6, 4, paletteOf({0x336699}), 0);
         const Image other = Image::indexed(6, 4, paletteOf({0x996633}), 0);
         Image none = Image::indexed(6, 4, Palette(), 0);
         none = painted(none, 1, 1, 5, 3, 200);  // grey 200 without a palette
         return std::vector<AnimationFrame>{{one, {}, 10}, {other, {}, 10}, {none, {}, 10}};
     },
     7, false, {1, 1, 1}, {false, true, true}, {}},
    {"true colour with many colours per frame",
     [] {
         // loops is 65535, the largest count a NETSCAPE block's two bytes hold; the second frame's
         // expected rectangle is exactly the 20 × 10 area painted green at (10, 10).
         const Image first = randomTrue(64, 48, 200, 14);
         const Image second = painted(first, 10, 10, 30, 20, 0x00FF00);
         return std::vector<AnimationFrame>{
             {first, {}, 90}, {second, {}, 90}, {randomTrue(64, 48, 250, 15), {}, 90}};
     },
     65535, false, {1, 1, 1}, {false, true, true}, {{0, 0, 64, 48}, {10, 10, 20, 10}, {0, 0, 64, 48}}},
};

TEST_F(GifAnimationWrite, FramesDelaysAndLoopCountComeBack) {
    for (const RoundTrip& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        // The frames are built once per case, for writing and as the reference.
        const std::vector<AnimationFrame> frames = c.frames();
        GifSaveOptions options;
        options.interlace = c.interlace;
        // Interlacing is the only option taken from the case.
        const GifWritten w = saveGif(animated(frames, c.loops), options);
        ASSERT_EQ(w.message, 0u);

        const Structure s = parse(w.bytes);
        // complete means the trailer byte was reached inside the file.
        EXPECT_TRUE(s.complete);
        // The first six bytes must be the GIF89a signature, the version with extensions.
        EXPECT_EQ(std::string(w.bytes.begin(), w.bytes.begin() + 6), "GIF89a");
        // No NETSCAPE block plays once; in the block 0 means for ever.
        EXPECT_EQ(s.netscape, c.loops != 0);
        if (c.loops) {
            // kForever is expected as 0 in the block, and any other count as itself.
            EXPECT_EQ(s.loops, c.loops == kForever ? 0u : c.loops);
        }
        // Every frame, an unchanged one too, must have its own image block.
        ASSERT_EQ(s.images.size(), frames.size());
        for (size_t k = 0; k < frames.size(); ++k) {
            SCOPED_TRACE(k);
            // The file holds hundredths of a second, so every delay in the cases is a multiple of
            // 10 ms: 1200 ms is stored as 120.
            EXPECT_EQ(s.images[k].delay * 10, frames[k].delayMs);
            if (!c.disposals.empty()) {
                EXPECT_EQ(s.images[k].disposal, c.disposals[k]);
            }
            if (!c.local.empty()) {
                EXPECT_EQ(s.images[k].local, c.local[k]);
            }
            if (!c.rects.empty()) {
                const ImageBlock& b = s.images[k];
                // The extra parentheses keep the comma inside the braces from splitting the
                // macro's arguments.
                EXPECT_EQ((std::array<uint32_t, 4>{b.left, b.top, b.width, b.height}), c.rects[k]);
            }
        }

        const Loaded back = read(w.bytes);
        ASSERT_EQ(back.message, 0u);
        ASSERT_TRUE(back.doc.animation);
        // Read back, the loop count must equal the count given, kForever included.
        EXPECT_EQ(back.doc.animation->loopCount, c.loops);
        ASSERT_EQ(back.doc.animation->frames.size(), frames.size());
        for (size_t k = 0; k < frames.size(); ++k) {
            SCOPED_TRACE(k);
            const AnimationFrame& f = back.doc.animation->frames[k];
            EXPECT_EQ(f.delayMs, frames[k].delayMs);
            // Frames are compared as shown, colour and mask together, so the writer's choice of
            // palette or indices does not matter.
            EXPECT_EQ(differences(shown(frames[k]), shown(f)), 0u);
        }
    }
}

TEST_F(GifAnimationWrite, OneFrameAnimationIsOnePicture) {
    const Image img = randomIndexed(5, 3, randomPalette(3, 16), 17);
    const Image mask = withHole(opaque(5, 3), 1, 1, 2, 2);
    // One 250 ms frame, asked to loop four times.
    const GifWritten w = saveGif(animated({{img, mask, 250}}, 4));
    ASSERT_EQ(w.message, 0u);
    const Structure s = parse(w.bytes);
    ASSERT_EQ(s.images.size(), 1u);
    // 250 ms is stored as 25 hundredths, and the loop count is written even for a single image.
    EXPECT_EQ(s.images[0].delay, 25u);
    EXPECT_EQ(s.loops, 4u);
    const Loaded back = read(w.bytes);
    ASSERT_EQ(back.message, 0u);
    EXPECT_FALSE(back.doc.animation) << "one image is not composed";
    // The reader's one picture and mask must match the frame.
    EXPECT_EQ(differences(toRgba(img, mask), toRgba(back.doc.image(), back.doc.alphaMask)), 0u);
}

// What cannot be written is refused before anything is half done or wrong.
TEST_F(GifAnimationWrite, RefusedAnimations) {
    const Palette p = randomPalette(256, 18);
    // A 20 × 20 frame using the 256 colours.
    const Image big = randomIndexed(20, 20, p, 19);
    const struct {
        const char* name;
        std::vector<AnimationFrame> frames;
        uint32_t message;
    } cases[] = {
        {"frames of different sizes", {{big, {}, 10}, {randomIndexed(20, 21, p, 20), {}, 10}}, msg::UnknownError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GifWritten w = saveGif(animated(c.frames, 0));
        // A 20 × 21 frame after a 20 × 20 one must be refused with msg::UnknownError; the document
        // itself takes its picture from the first frame.
        EXPECT_EQ(w.message, c.message);
    }
}

// A frame whose changes need more colours than a table holds is reduced, on
// its own, and comes back close to what it was; the others stay exact.
TEST_F(GifAnimationWrite, FramesWithTooManyColoursAreReduced) {
    const Palette p = randomPalette(256, 18);
    const Image big = randomIndexed(20, 20, p, 19);
    // 256 colours of the table plus one more in the same rectangle.
    Image mixed(20, 20, 24, 0);
    // Pixel k = 20y + x takes p[k mod 256]; with 400 pixels all 256 entries are used, entry 0 at k
    // = 0 and at k = 256.
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 20; ++x) mixed = painted(mixed, x, y, x + 1, y + 1, p[(y * 20 + x) % 256]);
    // Pixel (0, 0) becomes 0xFEFEFE while entry 0 still shows at k = 256, which gives the 257th
    // colour.
    const Image plus = painted(mixed, 0, 0, 1, 1, 0xFEFEFE);
    // A smooth ramp of 400 colours, where a reduction errs by little.
    Image ramp(20, 20, 24, 0);
    // x and y in steps of 12 give each of the 400 pixels a different colour.
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 20; ++x) ramp = painted(ramp, x, y, x + 1, y + 1, Palette::makeColor(uint8_t(x * 12), uint8_t(y * 12), uint8_t((x + y) * 6)));
    // At most three colours, so this frame can stay exact.
    const Image few = randomTrue(20, 20, 3, 21);
    const struct {
        const char* name;
        std::vector<AnimationFrame> frames;
        size_t reduced;  // the frame that cannot stay exact
        // The largest mean absolute difference per byte allowed for the reduced frame.
        double meanError;
    } cases[] = {
        {"a change of 257 colours", {{few, {}, 10}, {plus, {}, 20}}, 1, 2.0},
        {"a first frame of 257 colours", {{plus, {}, 10}, {big, {}, 20}}, 0, 2.0},
        {"a ramp of 400 colours", {{few, {}, 10}, {ramp, {}, 20}}, 1, 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is saved without a loop block and must still succeed.
        const GifWritten w = saveGif(animated(c.frames, 0));
        ASSERT_EQ(w.message, 0u);
        const Loaded back = read(w.bytes);
        ASSERT_EQ(back.message, 0u);
        ASSERT_TRUE(back.doc.animation);
        ASSERT_EQ(back.doc.animation->frames.size(), c.frames.size());
        for (size_t n = 0; n < c.frames.size(); ++n) {
            SCOPED_TRACE(n);
            // The wanted side has no mask, as every frame here is opaque.
            const Rgba want = toRgba(c.frames[n].image, {});
            const Rgba got = toRgba(back.doc.animation->frames[n].image, back.doc.animation->frames[n].alphaMask);
            ASSERT_EQ(got.px.size(), want.px.size());
            if (n != c.reduced) {
                // Frames that were not reduced must come back exactly.
                EXPECT_EQ(differences(want, got), 0u);
                continue;
            }
            uint64_t error = 0;
            // The error is summed over every byte and divided by the byte count, so a meanError of
            // 2.0 allows an average of two levels.
            for (size_t i = 0; i < want.px.size(); ++i) error += uint64_t(std::abs(int(want.px[i]) - int(got.px[i])));
            EXPECT_LT(double(error) / double(want.px.size()), c.meanError);
        }
    }
}

// ---------------------------------------------------------------- independent decoders

std::string corpusFolder() {
    const char* env = std::getenv("TABRIX_BENCH_CORPUS");
    // An empty TABRIX_BENCH_CORPUS counts as unset.
    return env && *env ? env : "/tmp/tabrix-bench-corpus";
}

int runTabrix(const std::string& args, std::string& err) {
    // Runs the built binary with TABRIX_INI set to a path that does not exist, and returns the
    // exit status with the program's stderr put in err.
    const CliRun r = runCommand("TABRIX_INI=/nonexistent-tabrix-test/Tabrix.INI " + std::string(TABRIX_BINARY) + " " +
                                args);
    err = r.err;
    return r.status;
}

// ImageMagick's coalesced frames of a file, each the size of the canvas.
std::vector<Rgba> coalesced(const std::string& gif, uint32_t w, uint32_t h) {
    bool ok = false;
    // Each frame is coalesced onto the whole canvas and written as raw 8-bit RGBA, the frames one
    // after another.
    const std::string raw = output("convert '" + gif + "' -coalesce -depth 8 rgba:- 2>/dev/null", ok);
    std::vector<Rgba> frames;
    const size_t size = size_t(w) * h * 4;
    // ImageMagick's failure or a zero size gives an empty list, which the caller's count check
    // then rejects.
    if (!ok || size == 0) return frames;
    // Only whole frames of w × h × 4 bytes are taken; bytes left over are dropped.
    for (size_t at = 0; at + size <= raw.size(); at += size)
        frames.push_back({w, h, std::vector<uint8_t>(raw.begin() + long(at), raw.begin() + long(at + size))});
    return frames;
}

// How many pictures giftopnm finds in a file, or -1 when it fails.
int giftopnmImages(const std::string& gif) {
    bool ok = false;
    // With -image=all, giftopnm writes its pictures back to back.
    const std::string all = output("giftopnm -image=all '" + gif + "' 2>/dev/null", ok);
    if (!ok) return -1;
    int n = 0;
    std::istringstream in(all);
    // Each picture starts with P, so any other byte, or the end, stops the count.
    while (in.peek() == 'P') {
        std::string magic;
        uint32_t w = 0, h = 0, maxval = 0;
        in >> magic >> w >> h >> maxval;
        // One whitespace byte separates maxval from the pixel data.
        in.get();
        // P6 has three bytes a pixel, and any other type is read at one byte a pixel.
        in.ignore(std::streamsize(w) * h * (magic == "P6" ? 3 : 1));
        // A picture cut short leaves the stream failed, which counts as failure.
        if (!in) return -1;
        ++n;
    }
    return n;
}

TEST_F(GifAnimationWrite, IndependentDecodersSeeTheSameFrames) {
    if (!installed("convert") || !installed("identify") || !installed("gifbuild") || !installed("giftext") ||
        !installed("giftopnm"))
        GTEST_SKIP() << "needs ImageMagick (convert, identify), giflib-tools (gifbuild, giftext) and netpbm";
    ScratchDir dir("gif-anim");
    // An empty path means the scratch folder was not made.
    ASSERT_FALSE(dir.path().empty());
    const std::string d = dir.path();

    // Made by ImageMagick: a frame cleared to the background, then two small
    // ones with their own tables.
    ASSERT_TRUE(run("convert -size 30x20 -delay 20 -dispose background xc:red -delay 50 -dispose none "
                    "\\( -size 10x8 xc:blue -repage 30x20+5+4 \\) -delay 7 \\( -size 4x4 xc:lime -repage 30x20+20+10 \\) "
                    "-loop 3 '" + d + "/im.gif'"));
    // Made by Tabrix: holes that come and go over a true-colour picture.
    {
        // The frames of the hole case in kRoundTrips, saved to loop for ever.
        const std::vector<AnimationFrame> frames = kRoundTrips[1].frames();
        dir.save("holes.gif", saveGif(animated(frames, kForever)).bytes);
    }

    const std::string corpus = corpusFolder();
    const struct {
        std::string file;
        // ImageMagick keeps the first frame when it says "restore to
        // previous"; Tabrix restores the empty canvas from before it, as
        // browsers do. Its output then matches Tabrix's frames, not
        // ImageMagick's reading of the source.
        bool imageMagickComposesAlike;
    } cases[] = {
        {kData + "/../../samples/animation.gif", false},
        {d + "/im.gif", true},
        {d + "/holes.gif", true},
        {corpus + "/anim-flower.gif", true},
        {corpus + "/anim-patches.gif", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A missing file is reported and skipped, not failed.
        if (!std::filesystem::exists(c.file)) {
            std::printf("  (no %s: make the benchmark set to check it)\n", c.file.c_str());
            continue;
        }
        const std::string out = d + "/out.gif";
        std::string err;
        // The file is converted to GIF through Tabrix's command line; a nonzero exit fails with
        // stderr shown, and GIF to GIF must print nothing.
        ASSERT_EQ(runTabrix("--convert gif '" + c.file + "' -o '" + out + "'", err), 0) << err;
        EXPECT_EQ(err, "");

        // Tabrix's reading of the source is the reference, and its first frame gives the canvas
        // size for coalescing.
        const Loaded source = read(readFile(c.file));
        ASSERT_EQ(source.message, 0u);
        ASSERT_TRUE(source.doc.animation);
        const auto& frames = source.doc.animation->frames;
        const uint32_t w = frames[0].image.width(), h = frames[0].image.height();
        const std::vector<Rgba> theirs = coalesced(out, w, h);
        // ImageMagick must find as many frames in the output as the source has, each matching the
        // reference.
        ASSERT_EQ(theirs.size(), frames.size());
        for (size_t k = 0; k < frames.size(); ++k)
            EXPECT_EQ(differences(shown(frames[k]), theirs[k]), 0u) << "frame " << k;
        if (c.imageMagickComposesAlike) {
            // For these files, ImageMagick's reading of the source must equal its reading of the
            // output too.
            const std::vector<Rgba> before = coalesced(c.file, w, h);
            ASSERT_EQ(before.size(), theirs.size());
            for (size_t k = 0; k < before.size(); ++k)
                EXPECT_EQ(differences(before[k], theirs[k]), 0u) << "frame " << k;
        }

        bool ok = false;
        // %T prints each frame's delay, so the comma-joined lists of source and output must agree.
        const std::string delaysIn = output("identify -format '%T,' '" + c.file + "'", ok);
        EXPECT_EQ(output("identify -format '%T,' '" + out + "'", ok), delaysIn);
        // The line of gifbuild's dump that begins with netscape loop, or "none" when there is no
        // such line.
        auto loopLine = [&](const std::string& gif) {
            const std::string dump = output("gifbuild -d '" + gif + "'", ok);
            const size_t at = dump.find("netscape loop");
            return at == std::string::npos ? std::string("none") : dump.substr(at, dump.find('\n', at) - at);
        };
        EXPECT_EQ(loopLine(out), loopLine(c.file));
        // giftext must reach the trailer and print its normal-termination line.
        EXPECT_NE(output("giftext '" + out + "'", ok).find("GIF file terminated normally."), std::string::npos);
        // giftopnm must find one picture per frame.
        EXPECT_EQ(giftopnmImages(out), int(frames.size()));
    }
}

// ---------------------------------------------------------------- other writers

TEST_F(GifAnimationWrite, WritersThatKeepOneFrameSaySo) {
    ScratchDir dir("gif-anim-warn");
    // An animated sample and a still GIF.
    const std::string animation = kData + "/../../samples/animation.gif";
    const std::string still = kData + "/corpus/gif/netpbm-comment.gif";
    const struct {
        const char* format;
        std::string source;
        // Only PNG written from the animation is expected to warn, not GIF from the same file or
        // PNG from the still.
        bool warned;
    } cases[] = {
        {"png", animation, true},
        {"gif", animation, false},
        {"png", still, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " from " + c.source);
        const std::string out = dir.path() + "/x." + c.format;
        std::string err;
        EXPECT_EQ(runTabrix(std::string("--convert ") + c.format + " '" + c.source + "' -o '" + out + "'", err), 0);
        // The warning must be exactly this one line, naming the output path; the exit status stays
        // 0 and the file is written even when there is a warning.
        EXPECT_EQ(err, c.warned ? "tabrix: " + out + ": warning: this format keeps only one frame of an animation\n"
                                : "");
        EXPECT_TRUE(std::filesystem::exists(out));
    }
}

}  // namespace
