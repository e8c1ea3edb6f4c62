// The OS/2 boot logo reader and writer: hand-made files whose bytes follow
// the published layout (four (length, offset) pairs, then packed bit
// planes), the plane packer on its own, round trips under every save option,
// and the faults a damaged file can carry.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "formats/lgo/lgo.h"
#include "formats/registry.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

constexpr uint32_t kPlane = 80 * 480;

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs of `value` filling `count` bytes: tokens 0, n, value with n <= 255.
Bytes runs(uint32_t count, uint8_t value) {
    Bytes out;
    while (count) {
        const uint32_t n = std::min<uint32_t>(count, 255);
        out.insert(out.end(), {0, uint8_t(n), value});
        count -= n;
    }
    return out;
}

const Bytes kEnd = {0, 0};

// The header's pairs: plane p's block is blocks[which[p]]; blocks follow the
// header in order.
Bytes logoFile(const std::vector<Bytes>& blocks, const int (&which)[4]) {
    Bytes f(32, 0);
    std::vector<uint32_t> offsets;
    uint32_t next = 32;
    for (const Bytes& b : blocks) {
        offsets.push_back(next);
        next += uint32_t(b.size());
    }
    for (int p = 0; p < 4; ++p) {
        store32LE(&f[8 * p], uint32_t(blocks[which[p]].size()));
        store32LE(&f[8 * p + 4], offsets[which[p]]);
    }
    for (const Bytes& b : blocks) f = cat(f, b);
    return f;
}

// The index at (x, y) of a loaded picture.
uint8_t indexAt(const Loaded& l, uint32_t x, uint32_t y) { return l.doc.image().topRow(y)[x]; }

Saved save(const Image& image, LgoSaveOptions options) {
    SaveOptions so;
    so.format = std::make_shared<OptionsOf<LgoSaveOptions>>(options);
    return saveToMemory(image, "LOGO", so);
}

// Indices in the boot palette: flat bands (runs), a repeating motif (back
// references) and noise (literals), with planes that differ from each other.
Image logoPicture(uint32_t w, uint32_t h, uint32_t seed) {
    Image image = Image::indexed(w, h, lgo::bootPalette());
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = image.mutableTopRow(y);
        for (uint32_t x = 0; x < w; ++x) {
            if (y < h / 3)
                row[x] = uint8_t((y / 8) % 16);
            else if (y < 2 * h / 3)
                row[x] = uint8_t((x * 7 / 5 + y % 11) % 16);
            else
                row[x] = uint8_t(rng() % 16);
        }
    }
    return image;
}

class LgoTest : public SettingsTest {};

TEST_F(LgoTest, HandMadeFileDecodesThroughEveryTokenKind) {
    // Plane 0 (blue): every byte 0xF0, as runs.
    const Bytes plane0 = cat(runs(kPlane, 0xF0), kEnd);
    // Plane 1 (green), its first 22 bytes made by each token kind:
    // The literal token 0x04 takes 0x04 >> 2 = 1 byte: FF.
    // The mid token 2 | (len - 3) << 2 | distance << 4 with length 3,
    // distance 1 = 0x0012: three copies of the byte just written -> FF FF FF FF.
    // The short token 1 | literals << 2 | (len - 3) << 4 | distance << 7 with
    // 2 literals (00 0F), length 4, distance 5 = 0x0299: out[6..9] = out[1..4]
    // -> FF FF FF 00.
    // The long token 3 | literals << 2 | len << 6 | distance << 12 with 1
    // literal (AA), length 11 (unbiased), distance 11 = 0x00B2C7: out[11..21]
    // = out[0..10].
    Bytes plane1 = {0x04, 0xFF, 0x12, 0x00, 0x99, 0x02, 0x00, 0x0F, 0xC7, 0xB2, 0x00, 0xAA};
    plane1 = cat(cat(plane1, runs(kPlane - 22, 0x00)), kEnd);
    const uint8_t head[11] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x0F, 0xFF, 0xFF, 0xFF, 0x00, 0xAA};
    // Planes 2 and 3 (red, intensity) share one block: the top row set.
    const Bytes shared = cat(cat(runs(80, 0xFF), runs(kPlane - 80, 0x00)), kEnd);
    const Loaded l = load(logoFile({plane0, plane1, shared}, {0, 1, 2, 2}));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_EQ(l.doc.formatCode, FormatCode("LOGO"));
    ASSERT_EQ(l.doc.image().width(), 640u);
    ASSERT_EQ(l.doc.image().height(), 480u);
    EXPECT_EQ(l.doc.image().palette().count(), 16u);
    EXPECT_EQ(l.doc.image().palette()[1], 0x000080u);  // index 1 is plane 0 alone: dark blue
    for (uint32_t y : {0u, 1u, 479u})
        for (uint32_t x = 0; x < 640; ++x) {
            uint32_t byte1 = 0;
            if (y == 0 && x / 8 < 22) byte1 = head[(x / 8) % 11];
            const uint32_t want = (x % 8 < 4 ? 1 : 0) | ((byte1 >> (7 - x % 8)) & 1) << 1 | (y == 0 ? 12 : 0);
            ASSERT_EQ(indexAt(l, x, y), want) << x << "," << y;
        }
}

TEST_F(LgoTest, PlanesOfFourHundredRowsAreAWarp3Logo) {
    const Bytes plane = cat(runs(80 * 400, 0x0F), kEnd);
    const Loaded l = load(logoFile({plane}, {0, 0, 0, 0}));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    ASSERT_EQ(l.doc.image().height(), 400u);
    EXPECT_EQ(indexAt(l, 0, 0), 0);
    EXPECT_EQ(indexAt(l, 7, 399), 15);
}

TEST_F(LgoTest, PackerRoundTripsEveryKindOfData) {
    std::mt19937 rng(7);
    std::vector<Bytes> inputs = {{}, {0x42}, Bytes(1000, 0x00), Bytes(kPlane, 0xFF)};
    Bytes noise(5000), motif(kPlane), mixed;
    for (auto& b : noise) b = uint8_t(rng());
    for (size_t i = 0; i < motif.size(); ++i) motif[i] = uint8_t((i % 37) * 3 + (i / 4000));
    for (int k = 0; k < 200; ++k) {
        const Bytes part = k % 3 ? Bytes(rng() % 300, uint8_t(rng())) : Bytes(noise.begin(), noise.begin() + rng() % 70);
        mixed = cat(mixed, part);
    }
    inputs.insert(inputs.end(), {noise, motif, mixed});
    for (const Bytes& in : inputs) {
        for (bool search : {false, true}) {
            const Bytes packed = lgo::pack(in.data(), in.size(), search);
            ASSERT_GE(packed.size(), 2u);
            EXPECT_EQ(packed[packed.size() - 2], 0);
            EXPECT_EQ(packed.back(), 0);
            Bytes out(in.size() + 16);
            size_t produced = 0;
            EXPECT_TRUE(lgo::unpack(packed.data(), packed.size(), out.data(), out.size(), produced));
            ASSERT_EQ(produced, in.size()) << "search " << search;
            EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << "search " << search;
        }
    }
    // Back-references make a repeating plane far smaller than runs alone.
    EXPECT_LT(lgo::pack(motif.data(), motif.size(), true).size() * 4,
              lgo::pack(motif.data(), motif.size(), false).size());
}

TEST_F(LgoTest, WriterRoundTripsUnderEveryOption) {
    const Image full = logoPicture(640, 480, 3), warp3 = logoPicture(640, 400, 4);
    for (bool warp4 : {true, false})
        for (bool optimize : {false, true})
            for (bool dither : {false, true}) {
                SCOPED_TRACE(testing::Message() << "warp4 " << warp4 << " optimize " << optimize << " dither " << dither);
                const Image& picture = warp4 ? full : warp3;
                const Saved s = save(picture, {warp4, optimize, dither});
                ASSERT_EQ(s.message, 0u) << loadString(s.message);
                const Loaded l = load(s.bytes);
                ASSERT_EQ(l.message, 0u) << loadString(l.message);
                EXPECT_EQ(l.doc.formatCode, FormatCode("LOGO"));
                ASSERT_EQ(l.doc.image().height(), picture.height());
                size_t wrong = 0;
                for (uint32_t y = 0; y < picture.height(); ++y)
                    wrong += std::memcmp(picture.topRow(y), l.doc.image().topRow(y), 640) != 0;
                EXPECT_EQ(wrong, 0u);
            }
}

TEST_F(LgoTest, OptimizeSharesEqualPlanesAndPacksSmaller) {
    // Indices 0 and 3 only: planes 0 and 1 are equal, 2 and 3 empty.
    Image picture = logoPicture(640, 480, 5);
    for (uint32_t y = 0; y < 480; ++y)
        for (uint32_t x = 0; x < 640; ++x) picture.mutableTopRow(y)[x] = picture.topRow(y)[x] & 1 ? 3 : 0;
    const Saved plain = save(picture, {true, false, false});
    const Saved small = save(picture, {true, true, false});
    ASSERT_EQ(plain.message, 0u);
    ASSERT_EQ(small.message, 0u);
    EXPECT_LT(small.bytes.size(), plain.bytes.size());
    const auto pair = [](const Bytes& f, int p) { return std::make_pair(load32LE(&f[8 * p]), load32LE(&f[8 * p + 4])); };
    EXPECT_EQ(pair(small.bytes, 0), pair(small.bytes, 1));
    EXPECT_EQ(pair(small.bytes, 2), pair(small.bytes, 3));
    EXPECT_NE(pair(plain.bytes, 0), pair(plain.bytes, 1));
    const Loaded l = load(small.bytes);
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_EQ(indexAt(l, 0, 479), picture.topRow(479)[0]);
}

TEST_F(LgoTest, PicturesAreFittedOntoTheLogoCanvas) {
    // Smaller: centred as it is, black around.
    const Image small = logoPicture(100, 60, 6);
    const Loaded s = load(save(small, {true, false, false}).bytes);
    ASSERT_EQ(s.message, 0u);
    for (uint32_t y = 0; y < 60; ++y)
        ASSERT_EQ(std::memcmp(s.doc.image().topRow(210 + y) + 270, small.topRow(y), 100), 0) << y;
    EXPECT_EQ(indexAt(s, 269, 210), 0);
    EXPECT_EQ(indexAt(s, 370, 269), 0);
    EXPECT_EQ(indexAt(s, 300, 209), 0);

    // Larger: scaled down into the Warp 3 size, black bands above and below.
    Image wide(1280, 400, 24, 0);
    for (uint32_t y = 0; y < 400; ++y) std::memset(wide.mutableTopRow(y), 0xFF, 3 * 1280);
    const Loaded w = load(save(wide, {false, false, false}).bytes);
    ASSERT_EQ(w.message, 0u);
    ASSERT_EQ(w.doc.image().height(), 400u);
    EXPECT_EQ(indexAt(w, 320, 200), 15);
    EXPECT_EQ(indexAt(w, 320, 50), 0);
    EXPECT_EQ(indexAt(w, 320, 350), 0);
}

TEST_F(LgoTest, DitherMixesColoursThatNearestColourFlattens) {
    // A flat orange is no boot colour: the nearest takes one index, the
    // diffusion several.
    Image orange(64, 64, 24, 0);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            uint8_t* p = orange.mutableTopRow(y) + 3 * x;
            p[0] = 0x20, p[1] = 0x90, p[2] = 0xF0;  // blue, green, red
        }
    const auto distinct = [](const Loaded& l) {
        bool seen[16] = {};
        for (uint32_t y = 208; y < 272; ++y)
            for (uint32_t x = 288; x < 352; ++x) seen[indexAt(l, x, y)] = true;
        return std::count(std::begin(seen), std::end(seen), true);
    };
    const Loaded flat = load(save(orange, {true, false, false}).bytes);
    const Loaded mixed = load(save(orange, {true, false, true}).bytes);
    ASSERT_EQ(flat.message, 0u);
    ASSERT_EQ(mixed.message, 0u);
    EXPECT_EQ(distinct(flat), 1);
    EXPECT_GE(distinct(mixed), 2);
}

TEST_F(LgoTest, OptionsComeFromTheSettingsStore) {
    EXPECT_TRUE(LgoSaveOptions::fromSettings().warp4);
    EXPECT_FALSE(LgoSaveOptions::fromSettings().optimize);
    EXPECT_TRUE(LgoSaveOptions::fromSettings().dither);
    ASSERT_TRUE(settings::addOverride("SaveOptions\\OS/2 Boot Logo\\Warp4=0"));
    ASSERT_TRUE(settings::addOverride("SaveOptions\\OS/2 Boot Logo\\Optimize=1"));
    ASSERT_TRUE(settings::addOverride("SaveOptions\\OS/2 Boot Logo\\Dither=0"));
    const LgoSaveOptions o = LgoSaveOptions::fromSettings();
    EXPECT_FALSE(o.warp4);
    EXPECT_TRUE(o.optimize);
    EXPECT_FALSE(o.dither);
}

TEST_F(LgoTest, DamagedFilesGiveAMessageAndWhatWasDecoded) {
    const Bytes zeros = cat(runs(kPlane, 0x00), kEnd);
    const Bytes ones = cat(runs(kPlane, 0xFF), kEnd);
    const Bytes good = logoFile({ones, zeros, zeros, zeros}, {0, 1, 1, 1});

    struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
        bool picture;
    };
    // Runs of 0xFF stopping 80 bytes (one row) short, and going 80 bytes past.
    const Bytes shortPlane = cat(runs(kPlane - 80, 0xFF), kEnd);
    const Bytes longPlane = cat(runs(kPlane + 80, 0xFF), kEnd);
    // A copy from 5 back when only 1 byte was written: 0x04 0x11 literal,
    // then the mid token 2 | 0 << 2 | 5 << 4.
    const Bytes early = cat(Bytes{0x04, 0x11, 0x52, 0x00}, kEnd);
    // A run token cut after its count.
    const Bytes cutToken = {0x00, 0x10};
    const std::vector<Case> cases = {
        {"file cut inside plane 0", Bytes(good.begin(), good.begin() + 32 + 300), msg::UnexpectedEndOfFile, true},
        {"header only", Bytes(good.begin(), good.begin() + 32), msg::UnexpectedEndOfFile, true},
        {"plane a row short", logoFile({shortPlane, zeros}, {0, 1, 1, 1}), msg::DataIntegrityError, true},
        {"plane past the picture", logoFile({longPlane, zeros}, {0, 1, 1, 1}), msg::DataIntegrityError, true},
        {"copy before the start", logoFile({early, zeros}, {0, 1, 1, 1}), msg::DataIntegrityError, true},
        {"token cut short", logoFile({cutToken, zeros}, {0, 1, 1, 1}), msg::DataIntegrityError, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        ASSERT_EQ(l.doc.image().hasPixels(), c.picture);
        EXPECT_EQ(l.doc.image().width(), 640u);
        EXPECT_EQ(l.doc.image().height(), 480u);
    }
    // What was decoded stays: the short plane's rows up to the last one.
    const Loaded cut = load(logoFile({shortPlane, zeros}, {0, 1, 1, 1}));
    EXPECT_EQ(indexAt(cut, 5, 478), 1);
    EXPECT_EQ(indexAt(cut, 5, 479), 0);
    const Loaded over = load(logoFile({longPlane, zeros}, {0, 1, 1, 1}));
    EXPECT_EQ(indexAt(over, 639, 479), 1);
    const Loaded sound = load(good);
    ASSERT_EQ(sound.message, 0u);
    EXPECT_EQ(indexAt(sound, 639, 479), 1);
}

}  // namespace
