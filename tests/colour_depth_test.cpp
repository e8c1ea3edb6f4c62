// Colour reduction, mapping onto palettes and widening to true colour:
// exact colours kept, median cut against ImageMagick, ordered dithering
// against djpeg's one-pass quantizer, the fixed palettes, stops that leave
// the document as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/progress.h"
#include "core/strings.h"
#include "processing/colour_depth.h"
#include "tests/load_support.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

ImageDocument documentOf(const Image& image) {
    ImageDocument doc;
    doc.setImage(image);
    return doc;
}

uint32_t colourAt(const Image& image, uint32_t x, uint32_t y) {
    const uint8_t* row = image.topRow(y);
    if (image.bitsPerPixel() == 8) return image.palette()[row[x]];
    return Palette::makeColor(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
}

void setColour(Image& image, uint32_t x, uint32_t y, uint32_t rgb) {
    uint8_t* p = image.mutableTopRow(y) + 3 * x;
    p[0] = Palette::blue(rgb), p[1] = Palette::green(rgb), p[2] = Palette::red(rgb);
}

std::set<uint32_t> coloursOf(const Image& image) {
    std::set<uint32_t> s;
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x) s.insert(colourAt(image, x, y));
    return s;
}

// Every pixel the same colour in both.
bool samePicture(const Image& a, const Image& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (uint32_t y = 0; y < a.height(); ++y)
        for (uint32_t x = 0; x < a.width(); ++x)
            if (colourAt(a, x, y) != colourAt(b, x, y)) return false;
    return true;
}

double psnr(const Image& a, const Image& b) {
    double sum = 0;
    for (uint32_t y = 0; y < a.height(); ++y)
        for (uint32_t x = 0; x < a.width(); ++x) {
            const uint32_t p = colourAt(a, x, y), q = colourAt(b, x, y);
            for (int s = 0; s < 24; s += 8) {
                const double d = double((p >> s) & 0xFF) - double((q >> s) & 0xFF);
                sum += d * d;
            }
        }
    const double mse = sum / (3.0 * a.width() * a.height());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A smooth picture with noise, far more than 256 colours.
Image photoLike(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    Image img(w, h, 24, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int r = int(255 * x / w) + int(rng() % 9) - 4, g = int(255 * y / h) + int(rng() % 9) - 4;
            const int b = int(128 + 100 * std::sin(double(x + y) / 9.0)) + int(rng() % 9) - 4;
            setColour(img, x, y, Palette::makeColor(uint8_t(std::clamp(r, 0, 255)), uint8_t(std::clamp(g, 0, 255)),
                                                    uint8_t(std::clamp(b, 0, 255))));
        }
    return img;
}

// P6 files as 24-bit pictures; empty when the file is something else.
Image readPpm(const std::string& path) {
    const Bytes b = readFile(path);
    uint32_t v[3];
    size_t at = 2;
    if (b.size() < 2 || b[0] != 'P' || b[1] != '6') return {};
    for (uint32_t& n : v) {
        while (at < b.size() && std::isspace(b[at])) ++at;
        n = 0;
        while (at < b.size() && std::isdigit(b[at])) n = n * 10 + uint32_t(b[at++] - '0');
    }
    ++at;
    if (v[2] != 255 || b.size() < at + size_t(v[0]) * v[1] * 3) return {};
    Image img(v[0], v[1], 24, 0);
    for (uint32_t y = 0; y < v[1]; ++y)
        for (uint32_t x = 0; x < v[0]; ++x, at += 3) setColour(img, x, y, Palette::makeColor(b[at], b[at + 1], b[at + 2]));
    return img;
}

void writePpm(const Image& img, const std::string& path) {
    std::string out = "P6\n" + std::to_string(img.width()) + " " + std::to_string(img.height()) + "\n255\n";
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x) {
            const uint32_t c = colourAt(img, x, y);
            out += char(Palette::red(c)), out += char(Palette::green(c)), out += char(Palette::blue(c));
        }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
}

// The recursive 16 x 16 Bayer order, built from the bits of x and y: bit k
// of x XOR y gives bit 7 - 2k of the value, bit k of x bit 6 - 2k.
uint32_t bayer(uint32_t x, uint32_t y) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < 4; ++k) v |= (((x ^ y) >> k) & 1) << (7 - 2 * k) | ((x >> k) & 1) << (6 - 2 * k);
    return v;
}

// Stops at the given step and remembers the texts it was shown.
class Recorder : public Progress {
public:
    explicit Recorder(uint32_t stopAt = UINT32_MAX) : stopAt_(stopAt) {}
    bool step(uint32_t, uint32_t) override { return ++steps == stopAt_; }
    void status(uint32_t id) override { texts.push_back(id); }
    uint32_t steps = 0;
    std::vector<uint32_t> texts;

private:
    uint32_t stopAt_;
};

}  // namespace

// The fault mended: pictures that already have at most `count` colours keep
// exactly those colours, whatever the dithering asked for.
TEST(ColourDepth, PicturesWithFewColoursKeepThem) {
    Image ramp(256, 3, 24, 0);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 256; ++x) setColour(ramp, x, y, Palette::makeColor(uint8_t(x), uint8_t(x), uint8_t(x)));
    Image one(7, 5, 24, 0);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 7; ++x) setColour(one, x, y, 0x336699);
    Image two = one;
    for (uint32_t x = 0; x < 7; ++x) setColour(two, x, 2, 0xFEFEFE);
    Image sixteen(40, 30, 24, 0);
    const Palette sixteenColours = colours(16, 5);
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x) setColour(sixteen, x, y, sixteenColours[(x * 7 + y * 3) % 16]);
    // An indexed picture using 10 entries of a 256-entry palette.
    const Palette many = colours(256, 9);
    Image sparse = Image::indexed(33, 9, many);
    for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < 33; ++x) sparse.mutableTopRow(y)[x] = uint8_t(20 * ((x + y) % 10) + 3);

    const struct {
        const char* name;
        Image image;
        uint32_t count;
        uint32_t colours;
    } cases[] = {
        {"a 256-level grey ramp to 256", ramp, 256, 256},
        {"one colour to 256", one, 256, 1},
        {"two colours to 256", two, 256, 2},
        {"two colours to 2", two, 2, 2},
        {"16 colours to 16", sixteen, 16, 16},
        {"16 colours to 256", sixteen, 256, 16},
        {"10 used entries of 256 to 16", sparse, 16, 10},
    };
    for (const auto& c : cases)
        for (DitherType dither : {DitherType::None, DitherType::Diffusion}) {
            SCOPED_TRACE(std::string(c.name) + (dither == DitherType::None ? ", no dithering" : ", diffusion"));
            ImageDocument doc = documentOf(c.image);
            ASSERT_TRUE(reduceColors(doc, nullptr, c.count, {PaletteType::Adaptive, dither}));
            EXPECT_EQ(doc.image().bitsPerPixel(), 8u);
            EXPECT_EQ(doc.image().palette().count(), c.colours);
            EXPECT_TRUE(samePicture(doc.image(), c.image));
        }
}

// An indexed picture whose palette already fits is left alone, pixels and all.
TEST(ColourDepth, IndexedPictureThatFitsIsUnchanged) {
    const Image img = indexed(20, 10, colours(16, 3), 4);
    ImageDocument doc = documentOf(img);
    ASSERT_TRUE(reduceColors(doc, nullptr, 256, {}));
    EXPECT_TRUE(doc.image().sharesPixelsWith(img));
    EXPECT_EQ(doc.image().palette().count(), 16u);
}

// Reduced to 2, a picture of a dark and a bright half gets one colour for
// each half, near each half's mean.
TEST(ColourDepth, MedianCutToTwo) {
    std::mt19937 rng(7);
    Image img(64, 32, 24, 0);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const uint8_t base = x < 32 ? 20 : 200;
            setColour(img, x, y,
                      Palette::makeColor(uint8_t(base + rng() % 40), uint8_t(base + rng() % 40), uint8_t(base + rng() % 40)));
        }
    for (DitherType dither : {DitherType::None, DitherType::Diffusion}) {
        ImageDocument doc = documentOf(img);
        ASSERT_TRUE(reduceColors(doc, nullptr, 2, {PaletteType::Adaptive, dither}));
        const Palette& p = doc.image().palette();
        ASSERT_EQ(p.count(), 2u);
        const uint32_t dark = Palette::red(p[0]) < Palette::red(p[1]) ? 0 : 1;
        for (uint32_t i : {dark, 1 - dark}) {
            const int mean = i == dark ? 40 : 220;
            for (uint8_t c : {Palette::red(p[i]), Palette::green(p[i]), Palette::blue(p[i])}) EXPECT_NEAR(c, mean, 4);
        }
        // Each half is far from the other's colour, so even diffusion keeps to its own.
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 64; ++x)
                ASSERT_EQ(doc.image().topRow(y)[x], x < 32 ? dark : 1 - dark) << x << "," << y;
    }
}

// A colour so crowded that its cell's counter stops still gets its exact
// colour: the means come from the pixels, not from cell centres. The same
// through an indexed picture, whose colours are counted by index.
TEST(ColourDepth, CrowdedColourKeepsItsExactValue) {
    std::mt19937 rng(12);
    const uint32_t w = 400, h = 300, crowded = 0x123456;  // 80 000 pixels of it
    Image deep(w, h, 24, 0);
    Palette bright;
    bright.append(crowded);
    for (uint32_t i = 1; i < 256; ++i) bright.append(uint8_t(200 + rng() % 56), uint8_t(200 + rng() % 56), uint8_t(200 + rng() % 56));
    Image flat = Image::indexed(w, h, bright);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t i = x < w * 2 / 3 ? 0 : uint8_t(1 + rng() % 255);
            flat.mutableTopRow(y)[x] = i;
            setColour(deep, x, y, bright[i]);
        }
    for (const Image& img : {deep, flat}) {
        SCOPED_TRACE(img.bitsPerPixel());
        ImageDocument doc = documentOf(img);
        ASSERT_TRUE(reduceColors(doc, nullptr, 2, {PaletteType::Adaptive, DitherType::None}));
        const Palette& p = doc.image().palette();
        ASSERT_EQ(p.count(), 2u);
        EXPECT_TRUE(p[0] == crowded || p[1] == crowded) << std::hex << p[0] << " " << p[1];
        EXPECT_EQ(colourAt(doc.image(), 0, 0), crowded);
    }
}

// Median cut without dithering is about as good as ImageMagick's octree
// (PSNR at most 0.3 dB below), on a small photo and on the benchmark set's
// photos when they are there.
TEST(ColourDepthInterop, MedianCutAgainstImageMagick) {
    if (!installed("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
    std::vector<std::string> files = {kData + "/corpus/jpeg/cjpeg-baseline-444.jpg", kData + "/corpus/png/im-rgb8.png"};
    for (const char* name : {"flower-rgb.png", "shot-rgb.png"}) {
        const std::string path = std::string("/tmp/tabrix-bench-corpus/") + name;
        if (std::filesystem::exists(path)) files.push_back(path);
    }
    ScratchDir dir("colours");
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        Loaded loaded = loadFile(file);
        ASSERT_EQ(loaded.message, 0u);
        ASSERT_TRUE(toTrueColor(loaded.doc, nullptr));
        const Image original = loaded.doc.image();
        writePpm(original, dir.path() + "/in.ppm");
        ASSERT_TRUE(run("convert " + dir.path() + "/in.ppm -dither None -colors 256 " + dir.path() + "/im.ppm"));
        const Image theirs = readPpm(dir.path() + "/im.ppm");
        ASSERT_FALSE(theirs.isEmpty());
        ImageDocument doc = documentOf(original);
        ASSERT_TRUE(reduceColors(doc, nullptr, 256, {PaletteType::Adaptive, DitherType::None}));
        EXPECT_LE(doc.image().palette().count(), 256u);
        const double ours = psnr(original, doc.image()), im = psnr(original, theirs);
        EXPECT_GE(ours, im - 0.3) << "ours " << ours << " dB, ImageMagick " << im << " dB";
        std::printf("  %s: median cut %.2f dB, ImageMagick -colors 256 %.2f dB\n",
                    file.substr(file.rfind('/') + 1).c_str(), ours, im);
    }
}

// Error diffusion keeps the mean of a flat area that falls between two
// palette colours, where plain mapping takes the nearer one everywhere.
TEST(ColourDepth, DiffusionKeepsTheMean) {
    Image flat(64, 64, 24, 0);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) setColour(flat, x, y, 0x787878);  // 120, between 102 and 153
    auto mean = [](const Image& img) {
        double sum = 0;
        for (uint32_t y = 0; y < img.height(); ++y)
            for (uint32_t x = 0; x < img.width(); ++x) sum += Palette::green(colourAt(img, x, y));
        return sum / (img.width() * img.height());
    };
    ImageDocument plain = documentOf(flat), diffused = documentOf(flat);
    ASSERT_TRUE(reduceColors(plain, nullptr, 256, {PaletteType::Cube666, DitherType::None}));
    ASSERT_TRUE(reduceColors(diffused, nullptr, 256, {PaletteType::Cube666, DitherType::Diffusion}));
    EXPECT_EQ(coloursOf(plain.image()), std::set<uint32_t>{0x666666});
    EXPECT_EQ(coloursOf(diffused.image()), (std::set<uint32_t>{0x666666, 0x999999}));
    EXPECT_NEAR(mean(diffused.image()), 120.0, 1.0);

    // The same through the adaptive palette: a gradient of 64 levels in 4 colours.
    Image ramp(64, 64, 24, 0);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) setColour(ramp, x, y, Palette::makeColor(uint8_t(4 * y), uint8_t(4 * y), uint8_t(4 * y)));
    ImageDocument adaptive = documentOf(ramp);
    ASSERT_TRUE(reduceColors(adaptive, nullptr, 4, {PaletteType::Adaptive, DitherType::Diffusion}));
    EXPECT_EQ(adaptive.image().palette().count(), 4u);
    EXPECT_NEAR(mean(adaptive.image()), mean(ramp), 1.5);
}

// Ordered dithering onto the cubes against djpeg's one-pass quantizer, which
// picks the 2-2-2 cube for 8 colours, 6-6-6 for 216 and 6-7-6 for 252, with
// the same Bayer matrix, offsets and level values (rows from the top).
// djpeg's level boundaries are rounded up ((2j + 1) 255 + (n - 1)) / (2 (n - 1)),
// ours lie halfway between the levels: so a pixel may differ only where a
// dithered channel value is exactly one of djpeg's boundaries.
TEST(ColourDepthInterop, OrderedDitherMatchesDjpeg) {
    if (!installed("cjpeg") || !installed("djpeg")) GTEST_SKIP() << "cjpeg and djpeg are not installed";
    const uint32_t firstRows[2][16] = {{0, 192, 48, 240, 12, 204, 60, 252, 3, 195, 51, 243, 15, 207, 63, 255},
                                       {128, 64, 176, 112, 140, 76, 188, 124, 131, 67, 179, 115, 143, 79, 191, 127}};
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(bayer(x, y), firstRows[y][x]);
    ScratchDir dir("ordered");
    writePpm(photoLike(97, 61, 11), dir.path() + "/in.ppm");
    ASSERT_TRUE(run("cjpeg -quality 95 -outfile " + dir.path() + "/in.jpg " + dir.path() + "/in.ppm"));
    ASSERT_TRUE(run("djpeg -pnm -outfile " + dir.path() + "/dec.ppm " + dir.path() + "/in.jpg"));
    const Image source = readPpm(dir.path() + "/dec.ppm");
    ASSERT_FALSE(source.isEmpty());
    const struct {
        uint32_t colours;
        PaletteType type;
        uint32_t levels[3];
    } cubes[] = {{8, PaletteType::Cube222, {2, 2, 2}}, {216, PaletteType::Cube666, {6, 6, 6}}, {252, PaletteType::Cube676, {6, 7, 6}}};
    for (const auto& cube : cubes) {
        SCOPED_TRACE(cube.colours);
        const std::string out = dir.path() + "/q" + std::to_string(cube.colours) + ".ppm";
        ASSERT_TRUE(run("djpeg -colors " + std::to_string(cube.colours) + " -onepass -dither ordered -pnm -outfile " +
                        out + " " + dir.path() + "/in.jpg"));
        const Image theirs = readPpm(out);
        ASSERT_FALSE(theirs.isEmpty());
        ImageDocument doc = documentOf(source);
        ASSERT_TRUE(reduceColors(doc, nullptr, 256, {cube.type, DitherType::Ordered}));
        const Image& ours = doc.image();
        EXPECT_EQ(ours.palette().count(), cube.colours);
        // The boundaries where djpeg's rounding differs from halfway, per channel.
        std::set<int> djpegOnly[3];
        for (int c = 0; c < 3; ++c) {
            const int maxj = int(cube.levels[c]) - 1;
            for (int j = 0; j < maxj; ++j) {
                const int theirsLast = ((2 * j + 1) * 255 + maxj) / (2 * maxj), oursLast = (2 * j + 1) * 255 / (2 * maxj);
                for (int v = oursLast + 1; v <= theirsLast; ++v) djpegOnly[c].insert(v);
            }
        }
        uint32_t exact = 0, explained = 0;
        for (uint32_t y = 0; y < source.height(); ++y)
            for (uint32_t x = 0; x < source.width(); ++x) {
                const uint32_t a = colourAt(ours, x, y), b = colourAt(theirs, x, y);
                if (a == b) {
                    ++exact;
                    continue;
                }
                // Each channel that differs must have been dithered onto a djpeg-only boundary.
                const uint32_t in = colourAt(source, x, y), m = bayer(x % 16, y % 16);
                bool ok = true;
                for (int c = 0; c < 3; ++c) {
                    const int shift = 16 - 8 * c;
                    if (((a >> shift) & 0xFF) == ((b >> shift) & 0xFF)) continue;
                    const int offset = (65025 - 510 * int(m)) / (512 * (int(cube.levels[c]) - 1));
                    ok = ok && djpegOnly[c].count(std::clamp(int((in >> shift) & 0xFF) + offset, 0, 255)) > 0;
                }
                explained += ok;
                EXPECT_TRUE(ok) << "pixel " << x << "," << y;
            }
        std::printf("  %u colours: %u pixels as djpeg, %u at djpeg's rounded boundaries\n", cube.colours, exact, explained);
        EXPECT_GT(exact, source.width() * source.height() * 9 / 10);
    }
}

// The fault mended: a colour that is in the palette keeps its entry, even
// where the YCbCr cache would put two entries in one cell; other colours go
// to the nearest entry.
TEST(ColourDepth, MapToPaletteExactColoursFirst) {
    Palette p;
    for (uint32_t c : {0x000000u, 0xFFFFFFu, 0xFF0000u, 0x646464u, 0x656464u, 0x646465u}) p.append(c);
    Image img(6, 2, 24, 0);
    for (uint32_t i = 0; i < 6; ++i) setColour(img, i, 0, p[i]);
    const uint32_t others[] = {0xC81E1E, 0x0A0A0A, 0xF0F0F0, 0x666666, 0xFF0000, 0x656464};
    for (uint32_t x = 0; x < 6; ++x) setColour(img, x, 1, others[x]);
    for (bool diffuse : {false, true}) {
        SCOPED_TRACE(diffuse);
        ImageDocument doc = documentOf(img);
        ASSERT_TRUE(mapToPalette(doc, p, diffuse, nullptr));
        const Image& out = doc.image();
        ASSERT_EQ(out.palette().count(), 6u);
        for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(out.topRow(0)[i], i) << "exact colour " << i;
        if (diffuse) continue;  // the second row then carries errors from the first
        EXPECT_EQ(out.topRow(1)[0], 2u) << "dark red goes to red";
        EXPECT_EQ(out.topRow(1)[1], 0u);
        EXPECT_EQ(out.topRow(1)[2], 1u);
        EXPECT_GE(out.topRow(1)[3], 3u) << "a grey near 100 goes to one of the greys";
    }

    // A cube without dithering maps pure red to its pure red entry.
    Image red(1, 1, 24, 0);
    setColour(red, 0, 0, 0xFF0000);
    ImageDocument doc = documentOf(red);
    ASSERT_TRUE(reduceColors(doc, nullptr, 256, {PaletteType::Cube666, DitherType::None}));
    EXPECT_EQ(doc.image().topRow(0)[0], 180u);
    EXPECT_EQ(colourAt(doc.image(), 0, 0), 0xFF0000u);
}

// The fixed palettes: cube levels and order, and the system tables.
TEST(ColourDepth, FixedPalettes) {
    const Palette cube = cubePalette(6, 7, 6);
    ASSERT_EQ(cube.count(), 252u);
    EXPECT_EQ(cube[0], 0x000000u);
    EXPECT_EQ(cube[1], 0x000033u) << "blue fastest";
    EXPECT_EQ(cube[6], 0x002B00u) << "green levels of 7: 0, 43, 85, ...";
    EXPECT_EQ(cube[251], 0xFFFFFFu);
    EXPECT_EQ(cubePalette(8, 8, 4)[1], 0x000055u);
    EXPECT_EQ(cubePalette(8, 8, 4)[4], 0x002400u);
    EXPECT_THROW(cubePalette(7, 7, 7), std::invalid_argument);

    const Palette& vga = systemPalette(16);
    ASSERT_EQ(vga.count(), 16u);
    EXPECT_EQ(&systemPalette(2), &vga);
    const Palette& full = systemPalette(256);
    ASSERT_EQ(full.count(), 256u);
    EXPECT_EQ(&systemPalette(17), &full);
    std::set<uint32_t> entries;
    for (uint32_t i = 0; i < 256; ++i) entries.insert(full[i]);
    EXPECT_EQ(entries.size(), 256u) << "no entry twice";
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(full[i], vga[i]);
    const Palette cube666 = cubePalette(6, 6, 6);
    for (uint32_t i = 0; i < 216; ++i) EXPECT_TRUE(entries.count(cube666[i])) << std::hex << cube666[i];
    uint32_t greys = 0;
    for (uint32_t c : entries) greys += Palette::red(c) == Palette::green(c) && Palette::green(c) == Palette::blue(c);
    EXPECT_EQ(greys, 6u + 2u + 32u) << "the cube's six, the VGA's two others, and 32 more";

    // Reduction to the system palette: 16 colours for a count up to 16.
    ImageDocument doc = documentOf(photoLike(30, 20, 2));
    ASSERT_TRUE(reduceColors(doc, nullptr, 16, {PaletteType::System, DitherType::Ordered}));
    EXPECT_EQ(doc.image().palette().count(), 16u);
}

TEST(ColourDepth, ToTrueColor) {
    const Image img = indexed(13, 7, colours(40, 8), 2);
    ImageDocument doc = documentOf(img);
    ASSERT_TRUE(toTrueColor(doc, nullptr));
    EXPECT_EQ(doc.image().bitsPerPixel(), 24u);
    EXPECT_TRUE(samePicture(doc.image(), img));
    const Image deep = doc.image();
    ASSERT_TRUE(toTrueColor(doc, nullptr));
    EXPECT_TRUE(doc.image().sharesPixelsWith(deep));
    if (!kAddressSanitizer) {
        // 1 GiB of indices would take 3 GiB as true colour.
        ImageDocument huge = documentOf(Image(32768, 32768, 8, 0));
        EXPECT_THROW(toTrueColor(huge, nullptr), IMAGEERROR);
        EXPECT_EQ(huge.image().bitsPerPixel(), 8u);
    }
}

TEST(ColourDepth, BadArgumentsAndEmptyPictures) {
    ImageDocument doc = documentOf(photoLike(4, 4, 1));
    for (uint32_t count : {0u, 1u, 257u}) EXPECT_THROW(reduceColors(doc, nullptr, count, {}), std::invalid_argument);
    EXPECT_THROW(mapToPalette(doc, Palette(), false, nullptr), std::invalid_argument);
    EXPECT_EQ(doc.image().bitsPerPixel(), 24u);

    for (PaletteType type : {PaletteType::Adaptive, PaletteType::System, PaletteType::Cube884}) {
        ImageDocument empty = documentOf(Image(0, 5, 24, 0));
        ASSERT_TRUE(reduceColors(empty, nullptr, 256, {type, DitherType::Diffusion}));
        EXPECT_EQ(empty.image().bitsPerPixel(), 8u);
        EXPECT_EQ(empty.image().height(), 5u);
    }
}

// A stop in any phase leaves the document as it was; a run to the end shows
// the phases' texts and reports every row.
TEST(ColourDepth, StopLeavesTheDocumentUnchanged) {
    const Image photo = photoLike(50, 40, 3);
    const Image few = indexed(50, 40, colours(200, 4), 5);
    ImageDocument widened = documentOf(few);
    ASSERT_TRUE(toTrueColor(widened, nullptr));
    const Image fewDeep = widened.image();
    const Image mask = maskOf(50, 40, true, 6);
    const Palette cube = cubePalette(2, 2, 2);
    const struct {
        const char* name;
        Image image;
        std::function<bool(ImageDocument&, Progress*)> run;
        std::vector<uint32_t> texts;
        uint32_t steps;  // rows reported in a full run
    } cases[] = {
        {"median cut, diffusion", photo, [](ImageDocument& d, Progress* p) { return reduceColors(d, p, 256, {}); },
         {msg::Quantizing, msg::Quantizing, msg::Dithering}, 80},
        {"median cut, no dithering", photo,
         [](ImageDocument& d, Progress* p) { return reduceColors(d, p, 16, {PaletteType::Adaptive, DitherType::None}); },
         {msg::Quantizing, msg::Quantizing, msg::Quantizing}, 80},
        {"median cut of an indexed picture", few,
         [](ImageDocument& d, Progress* p) { return reduceColors(d, p, 16, {PaletteType::Adaptive, DitherType::Diffusion}); },
         {msg::Quantizing, msg::Quantizing, msg::Dithering}, 80},
        {"exact colours", fewDeep, [](ImageDocument& d, Progress* p) { return reduceColors(d, p, 256, {}); },
         {msg::Quantizing}, 40},
        {"ordered dither", photo,
         [](ImageDocument& d, Progress* p) { return reduceColors(d, p, 256, {PaletteType::Cube884, DitherType::Ordered}); },
         {msg::Dithering}, 40},
        {"system palette", photo,
         [](ImageDocument& d, Progress* p) { return reduceColors(d, p, 256, {PaletteType::System, DitherType::Diffusion}); },
         {msg::Dithering}, 40},
        {"map to a palette", photo, [&](ImageDocument& d, Progress* p) { return mapToPalette(d, cube, false, p); },
         {msg::Quantizing}, 40},
        {"to true colour", few, [](ImageDocument& d, Progress* p) { return toTrueColor(d, p); }, {}, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageDocument full = documentOf(c.image);
        full.alphaMask = mask;
        Recorder all;
        ASSERT_TRUE(c.run(full, &all));
        EXPECT_EQ(all.texts, c.texts);
        EXPECT_EQ(all.steps, c.steps);
        EXPECT_TRUE(full.alphaMask.sharesPixelsWith(mask));
        for (uint32_t stopAt : {1u, c.steps / 2 + 1, c.steps}) {
            ImageDocument doc = documentOf(c.image);
            Recorder stop(stopAt);
            EXPECT_FALSE(c.run(doc, &stop)) << stopAt;
            EXPECT_TRUE(doc.image().sharesPixelsWith(c.image));
            EXPECT_EQ(doc.image().bitsPerPixel(), c.image.bitsPerPixel());
        }
    }
}
