// Quarter turns, reflections, crops and turns by any angle, against
// ImageMagick, netpbm and Pillow where they are installed, and the rules
// that hold without them: masks follow the picture, four quarter turns are
// the identity, a stop leaves the document alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "core/fileinfo.h"
#include "formats/tiff/tiff_directory.h"
#include "formats/tiff/tiff_items.h"
#include "processing/geometry.h"
#include "tests/test_support.h"

namespace tabrix {
namespace {

using testsupport::Rgba;

// Writes an RGB picture as binary PPM, which every oracle reads.
void writePpm(const std::string& path, const Image& image) {
    // toRgba is given an empty Image as the mask; each pixel of the result takes four bytes, and
    // the loop writes the first three of them and skips the fourth. The header's 255 makes every
    // sample one byte.
    const Rgba px = testsupport::toRgba(image, Image());
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << px.width << " " << px.height << "\n255\n";
    // The pixel count is computed in size_t, and the source offset steps four bytes a pixel, so
    // pixel 5 starts at byte 20.
    for (size_t i = 0; i < size_t(px.width) * px.height; ++i) out.write(reinterpret_cast<const char*>(&px.px[i * 4]), 3);
}

// The empty mask makes the comparison look at colours alone; testsupport::differences is fed this
// form throughout.
Rgba rgbOf(const Image& image) { return testsupport::toRgba(image, Image()); }

// A document whose masks are functions of the picture (alpha = blue channel,
// pointer = red channel > 127), so after any exact move they can be checked
// against the moved picture.
ImageDocument documentWithMasks(uint32_t w, uint32_t h, uint32_t seed) {
    ImageDocument doc;
    // The picture is true colour, so the rows below hold three bytes a pixel, read at offset 3 *
    // x.
    doc.setImage(testsupport::trueColour(w, h, seed));
    doc.alphaMask = Image::indexed(w, h, GreyPalette());
    doc.pointerMask = Image::indexed(w, h, GreyPalette());
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; ++x) {
            // Bytes are stored blue, green, red, so p[0] is the blue copied into the alpha mask
            // and p[2] is the red that sets the pointer bit.
            const uint8_t* p = doc.image().row(r) + 3 * x;
            doc.alphaMask.mutableRow(r)[x] = p[0];
            // The pointer mask holds only 0 or 255: a red of 127 gives 0 and a red of 128 gives
            // 255.
            doc.pointerMask.mutableRow(r)[x] = p[2] > 127 ? 255 : 0;
        }
    return doc;
}

// Whether every mask pixel still matches the picture pixel it was made from.
void expectMasksFollow(const ImageDocument& doc, bool pointer = true) {
    // Pass false for a move that blends neighbours. A blend of the pointer values 0 and 255 need
    // not equal the threshold of the blended red, while the alpha mask, a plain copy of blue,
    // blends as the picture does.
    const Image& img = doc.image();
    // An ASSERT that fails here ends only this helper, not the calling test.
    ASSERT_EQ(doc.alphaMask.width(), img.width());
    ASSERT_EQ(doc.alphaMask.height(), img.height());
    // Mismatches are counted rather than reported one by one, so a wrong move gives one failure
    // with a total.
    size_t wrong = 0;
    for (uint32_t r = 0; r < img.height(); ++r)
        for (uint32_t x = 0; x < img.width(); ++x) {
            const uint8_t* p = img.row(r) + 3 * x;
            wrong += doc.alphaMask.row(r)[x] != p[0];
            if (pointer) wrong += doc.pointerMask.row(r)[x] != (p[2] > 127 ? 255 : 0);
        }
    EXPECT_EQ(wrong, 0u);
}

bool samePixels(const Image& a, const Image& b) {
    // Bit depth is compared too, so an indexed picture never equals a true-colour one of the same
    // size; palettes are not compared.
    if (a.width() != b.width() || a.height() != b.height() || a.bitsPerPixel() != b.bitsPerPixel()) return false;
    // Only the pixel bytes of each row are compared, not any padding after them: 67 pixels at 24
    // bits gives 201 bytes.
    const size_t n = size_t(a.width()) * a.bitsPerPixel() / 8;
    for (uint32_t r = 0; r < a.height(); ++r)
        if (std::memcmp(a.row(r), b.row(r), n) != 0) return false;
    return true;
}

struct Move {
    // The name also labels the trace of each case.
    const char* name;
    // The lambda returns what the operation returns, which is false when a Progress asked it to
    // stop, as the stop test expects.
    std::function<bool(ImageDocument&, Progress*)> apply;
    // This option string and the pamflip one are pasted into shell command lines as they stand.
    const char* magick;  // ImageMagick options
    const char* pamflip;  // pamflip option
};

// The tools' options give one turn as a clockwise quarter turn (-rotate 90, -cw) and three as
// counterclockwise (-ccw). Flip swaps top and bottom, and mirror swaps left and right.
const Move kMoves[] = {
    {"rot90", [](ImageDocument& d, Progress* p) { return rotateQuarter(d, p, 1); }, "-rotate 90", "-cw"},
    {"rot180", [](ImageDocument& d, Progress* p) { return rotateQuarter(d, p, 2); }, "-rotate 180", "-r180"},
    {"rot270", [](ImageDocument& d, Progress* p) { return rotateQuarter(d, p, 3); }, "-rotate 270", "-ccw"},
    {"flip", [](ImageDocument& d, Progress* p) { return flipVertical(d, p); }, "-flip", "-tb"},
    {"mirror", [](ImageDocument& d, Progress* p) { return mirrorHorizontal(d, p); }, "-flop", "-lr"},
};

TEST(Geometry, ExactMovesMatchImageMagickAndPamflip) {
    // Each tool is checked on its own, so the test runs with either one and checks against both
    // when both are there.
    const bool magick = testsupport::installed("convert"), netpbm = testsupport::installed("pamflip");
    if (!magick && !netpbm) GTEST_SKIP() << "neither ImageMagick nor netpbm is installed";
    testsupport::ScratchDir dir("geometry");
    // Odd sizes, so a swapped axis or an off-by-one in a tile edge shows;
    // the larger one spans several cache tiles.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{37, 23}, {130, 71}}) {
        // The seed differs per size, 282 for 37 × 23 and 981 for 130 × 71, so the two pictures
        // differ.
        ImageDocument doc = documentWithMasks(w, h, w * 7 + h);
        // The input file is written once per size and read by every move's commands.
        writePpm(dir.path() + "/in.ppm", doc.image());
        for (const Move& m : kMoves) {
            SCOPED_TRACE(std::string(m.name) + " " + std::to_string(w) + "x" + std::to_string(h));
            // Each move works on its own copy of doc, so the moves are checked one at a time, not
            // chained.
            ImageDocument d = doc;
            ASSERT_TRUE(m.apply(d, nullptr));
            expectMasksFollow(d);
            if (magick) {
                // ImageMagick writes PAM, the form readPam reads; the output name is reused by
                // every move, so each comparison reads the file just written.
                ASSERT_TRUE(testsupport::run("convert " + dir.path() + "/in.ppm " + m.magick + " " + dir.path() +
                                             "/im.pam"));
                EXPECT_EQ(testsupport::differences(testsupport::readPam(dir.path() + "/im.pam"), rgbOf(d.image())), 0u);
            }
            if (netpbm) {
                // pamflip writes PNM, which pamtopam turns into PAM for readPam.
                ASSERT_TRUE(testsupport::run("(pamflip " + std::string(m.pamflip) + " " + dir.path() + "/in.ppm | pamtopam > " +
                                             dir.path() + "/nb.pam)"));
                EXPECT_EQ(testsupport::differences(testsupport::readPam(dir.path() + "/nb.pam"), rgbOf(d.image())), 0u);
            }
        }
    }
}

TEST(Geometry, IndexedPicturesKeepPaletteAndIndices) {
    // The palette is expected to still have 7 entries after each move.
    const Palette pal = testsupport::colours(7, 3);
    const Image src = testsupport::indexed(29, 13, pal, 5);
    for (const Move& m : kMoves) {
        SCOPED_TRACE(m.name);
        ImageDocument d;
        d.setImage(src);
        ASSERT_TRUE(m.apply(d, nullptr));
        // Still 8 bits a pixel: the move must shift indices, not expand them to colours.
        ASSERT_EQ(d.image().bitsPerPixel(), 8u);
        // The result's palette must share its entries with the source, and the count check after
        // it rules out entries added or dropped.
        EXPECT_TRUE(d.image().palette().sharesEntriesWith(pal));
        EXPECT_EQ(d.image().palette().count(), 7u);
        // Indices moved as the colours moved: the same move of the widened
        // picture gives the same colours.
        ImageDocument wide;
        // A blank 24-bit picture of the same size is filled below with each index's colour; moved
        // the same way, it shows where every index should have gone.
        wide.setImage(Image(29, 13, 24, 0));
        // The pixels are filled in a local image and handed back with setImage.
        Image w = wide.image();
        for (uint32_t r = 0; r < 13; ++r)
            for (uint32_t x = 0; x < 29; ++x) {
                const uint32_t c = pal[src.row(r)[x]];
                uint8_t* p = w.mutableRow(r) + 3 * x;
                // Blue, green and red are stored in that byte order, the order the mask helpers
                // read.
                p[0] = Palette::blue(c), p[1] = Palette::green(c), p[2] = Palette::red(c);
            }
        wide.setImage(w);
        ASSERT_TRUE(m.apply(wide, nullptr));
        // Colours are compared, not indices, so the check holds whatever order the palette's
        // indices have.
        EXPECT_EQ(testsupport::differences(rgbOf(wide.image()), rgbOf(d.image())), 0u);
    }
}

TEST(Geometry, FourQuarterTurnsAndTwoReflectionsAreTheIdentity) {
    // 67 × 41 is neither square nor even, so a quarter turn gives 41 × 67 and any mix-up of the
    // axes changes the size or the pixels.
    const ImageDocument start = documentWithMasks(67, 41, 11);
    // One quarter turn done four times is four quarters, and three quarters done four times is
    // twelve; both are whole turns.
    for (int turns : {1, 3}) {
        ImageDocument d = start;
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(rotateQuarter(d, nullptr, turns));
        EXPECT_TRUE(samePixels(d.image(), start.image()));
        // The masks must come back bit for bit, not just the picture.
        EXPECT_TRUE(samePixels(d.alphaMask, start.alphaMask));
        EXPECT_TRUE(samePixels(d.pointerMask, start.pointerMask));
    }
    ImageDocument d = start;
    // A flip from top to bottom and then a mirror from left to right move pixel (x, y) to (w − 1 −
    // x, h − 1 − y), the same as a half turn.
    ASSERT_TRUE(flipVertical(d, nullptr));
    ASSERT_TRUE(mirrorHorizontal(d, nullptr));
    ImageDocument half = start;
    ASSERT_TRUE(rotateQuarter(half, nullptr, 2));
    EXPECT_TRUE(samePixels(d.image(), half.image()));
    // A half turn after the flip and the mirror adds up to a whole turn, which gives back the
    // start.
    ASSERT_TRUE(rotateQuarter(d, nullptr, 2));
    EXPECT_TRUE(samePixels(d.image(), start.image()));
}

// Asks to stop at the given step.
class StopAt : public Progress {
public:
    explicit StopAt(uint32_t at) : at_(at) {}
    // Counts every call, whatever its two arguments are, and asks to stop once the count reaches
    // at_: StopAt(1) stops at the first call and StopAt(3) at the third.
    bool step(uint32_t, uint32_t) override { return ++calls_ >= at_; }
    uint32_t calls() const { return calls_; }

private:
    uint32_t at_;
    uint32_t calls_ = 0;
};

TEST(Geometry, AStopLeavesTheDocumentAsItWas) {
    // Each operation gets a StopAt(1), so it is asked to stop at its first progress step.
    const ImageDocument start = documentWithMasks(300, 200, 2);
    // The five exact moves are joined by two turns by an angle and by the two crops; the empty
    // option strings are not used in this test.
    std::vector<Move> ops(std::begin(kMoves), std::end(kMoves));
    ops.push_back({"angle", [](ImageDocument& d, Progress* p) { return rotateAngle(d, p, 30, true, 0xFF0000); }, "", ""});
    // A negative angle with nearest sampling and a black background covers the other sampling
    // path.
    ops.push_back({"angle-nearest", [](ImageDocument& d, Progress* p) { return rotateAngle(d, p, -75, false, 0); }, "", ""});
    // Both crop rectangles lie inside the 300 × 200 picture, so each crop would change the
    // document if it ran to the end.
    ops.push_back({"crop", [](ImageDocument& d, Progress* p) { return cropSelection(d, p, {10, 10, 50, 50}); }, "", ""});
    ops.push_back({"script-crop", [](ImageDocument& d, Progress* p) { return cropScript(d, p, {1, 1, 5, 5}); }, "", ""});
    for (const Move& m : ops) {
        SCOPED_TRACE(m.name);
        ImageDocument d = start;
        StopAt stop(1);
        // A stopped operation reports false rather than throwing.
        EXPECT_FALSE(m.apply(d, &stop));
        // sharesPixelsWith asks for the very same pixel storage, not just equal pixels, so a stop
        // must leave the picture and both masks in place rather than put back a copy.
        EXPECT_TRUE(d.image().sharesPixelsWith(start.image()));
        EXPECT_TRUE(d.alphaMask.sharesPixelsWith(start.alphaMask));
        EXPECT_TRUE(d.pointerMask.sharesPixelsWith(start.pointerMask));
    }
}

// ------------------------------------------------------------ crops

TEST(Geometry, CropsMatchPamcut) {
    const ImageDocument start = documentWithMasks(45, 31, 9);
    struct Case {
        SelectionRect rect;
        uint32_t left, top, width, height;  // what is kept, from the top left
    };
    // A rectangle is left, top, right, bottom, with the right and bottom edges excluded. {3, 4,
    // 20, 30} keeps 20 − 3 = 17 columns and 30 − 4 = 26 rows; {40, 25, 99, 99} on the 45 × 31
    // picture keeps 5 × 6.
    const Case cases[] = {
        {{3, 4, 20, 30}, 3, 4, 17, 26},
        {{0, 0, 45, 31}, 0, 0, 45, 31},
        {{-5, -7, 10, 12}, 0, 0, 10, 12},    // clipped at the top left
        {{40, 25, 99, 99}, 40, 25, 5, 6},    // clipped at the bottom right
        {{44, 30, 45, 31}, 44, 30, 1, 1},
    };
    // Without pamcut, each crop is still checked against the source pixels.
    const bool netpbm = testsupport::installed("pamcut");
    testsupport::ScratchDir dir("crop");
    writePpm(dir.path() + "/in.ppm", start.image());
    // The whole source is converted once and is the reference that every crop is compared with.
    const Rgba whole = rgbOf(start.image());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rect.left) + "," + std::to_string(c.rect.top));
        ImageDocument d = start;
        ASSERT_TRUE(cropSelection(d, nullptr, c.rect));
        ASSERT_EQ(d.image().width(), c.width);
        ASSERT_EQ(d.image().height(), c.height);
        expectMasksFollow(d);
        // Compares the source region that starts at (left, top) with the crop from (0, 0), over
        // the kept width and height.
        EXPECT_EQ(testsupport::differences(whole, c.left, c.top, rgbOf(d.image()), 0, 0, c.width, c.height), 0u);
        if (netpbm) {
            // pamcut is given the expected rectangle, not the selection, so it also checks that
            // the clipping came out right.
            ASSERT_TRUE(testsupport::run("(pamcut -left " + std::to_string(c.left) + " -top " + std::to_string(c.top) +
                                         " -width " + std::to_string(c.width) + " -height " +
                                         std::to_string(c.height) + " " + dir.path() + "/in.ppm | pamtopam > " +
                                         dir.path() + "/cut.pam)"));
            EXPECT_EQ(testsupport::differences(testsupport::readPam(dir.path() + "/cut.pam"), rgbOf(d.image())), 0u);
        }
    }
    // Empty, inverted and wholly outside rectangles change nothing.
    for (SelectionRect r : {SelectionRect{5, 5, 5, 20}, SelectionRect{9, 9, 3, 3}, SelectionRect{50, 0, 60, 10}}) {
        ImageDocument d = start;
        EXPECT_TRUE(cropSelection(d, nullptr, r));
        EXPECT_TRUE(d.image().sharesPixelsWith(start.image()));
    }
}

TEST(Geometry, ScriptCropCountsFromTheBottomAndMovesToFit) {
    const ImageDocument start = documentWithMasks(20, 10, 4);
    struct Case {
        // The cases show that CropParams hold left, bottom, width and height in that order.
        CropParams p;
        uint32_t left, bottom, width, height;  // memory rows from the bottom
    };
    // Rows count in memory order from the bottom. {0, 9, 3, 4} would reach row 13 of 10, so it
    // moves down to start at 10 − 4 = 6; {18, 0, 5, 2} would reach column 23 of 20, so it starts
    // at 20 − 5 = 15.
    const Case cases[] = {
        {{2, 3, 5, 4}, 2, 3, 5, 4},
        {{0, 0, 100, 100}, 0, 0, 20, 10},  // larger than the picture: all of it
        {{18, 0, 5, 2}, 15, 0, 5, 2},      // left + width past the edge: moved left
        {{0, 9, 3, 4}, 0, 6, 3, 4},        // moved down
    };
    for (const Case& c : cases) {
        ImageDocument d = start;
        ASSERT_TRUE(cropScript(d, nullptr, c.p));
        ASSERT_EQ(d.image().width(), c.width);
        ASSERT_EQ(d.image().height(), c.height);
        expectMasksFollow(d);
        for (uint32_t r = 0; r < c.height; ++r)
            EXPECT_EQ(std::memcmp(d.image().row(r), start.image().row(c.bottom + r) + 3 * c.left, 3 * c.width), 0);
    }
    ImageDocument d = start;
    // Unlike an empty selection, which is a no-op, a zero width or height given to the script crop
    // throws.
    EXPECT_THROW(cropScript(d, nullptr, {0, 0, 0, 5}), std::invalid_argument);
    EXPECT_THROW(cropScript(d, nullptr, {0, 0, 5, 0}), std::invalid_argument);
}

// ------------------------------------------------------------ any angle

TEST(Geometry, QuarterAnglesEqualQuarterTurnsAndZeroKeepsThePicture) {
    const ImageDocument start = documentWithMasks(31, 17, 21);
    // Both sampling modes must reproduce quarter turns exactly, with no blending and no background
    // border.
    for (bool resample : {false, true}) {
        // Negative angles and angles past one turn must reduce: −90 is three quarter turns, and
        // 450 is 360 + 90, one quarter turn.
        for (auto [deg, turns] : {std::pair<double, int>{90, 1}, {180, 2}, {270, 3}, {-90, 3}, {450, 1}}) {
            SCOPED_TRACE(deg);
            ImageDocument a = start, b = start;
            // The background colour must not show anywhere: the result has to equal the quarter
            // turn pixel for pixel.
            ASSERT_TRUE(rotateAngle(a, nullptr, deg, resample, 0x123456));
            ASSERT_TRUE(rotateQuarter(b, nullptr, turns));
            EXPECT_TRUE(samePixels(a.image(), b.image()));
            EXPECT_TRUE(samePixels(a.alphaMask, b.alphaMask));
        }
        ImageDocument z = start;
        ASSERT_TRUE(rotateAngle(z, nullptr, 0, resample, 0xFFFFFF));
        EXPECT_TRUE(samePixels(z.image(), start.image()));
        z = start;
        // 360 × 1e6 is 360,000,000 degrees, a whole number of turns, so it must keep the picture
        // just as a turn of 0 does.
        ASSERT_TRUE(rotateAngle(z, nullptr, 360 * 1e6, resample, 0xFFFFFF));
        EXPECT_TRUE(samePixels(z.image(), start.image()));
    }
}

TEST(Geometry, AngleResultSizeCornersAndMasks) {
    ImageDocument doc = documentWithMasks(100, 100, 5);
    // Background with no blue: the alpha mask (the blue channel, turned with
    // background 0 by the same arithmetic) must equal the picture's blue.
    ASSERT_TRUE(rotateAngle(doc, nullptr, 45, true, 0x80FF00));
    // Turned by 45 degrees, the 100 × 100 square needs a box of 100 × √2 ≈ 141.4 a side, which
    // comes out as 141.
    EXPECT_EQ(doc.image().width(), 141u);
    EXPECT_EQ(doc.image().height(), 141u);
    // The turn was resampled, so the pointer mask is left out of this check.
    expectMasksFollow(doc, false);
    // The four corners of the result lie outside the turned square, so they show the background.
    for (auto [x, y] : {std::pair<uint32_t, uint32_t>{0, 0}, {140, 0}, {0, 140}, {140, 140}}) {
        // topRow counts from the top, so y = 0 is the top row; bytes are blue, green, red, so p[2]
        // holds the 0x80 of the background's top byte.
        const uint8_t* p = doc.image().topRow(y) + 3 * x;
        EXPECT_EQ(p[2], 0x80);
        EXPECT_EQ(p[1], 0xFF);
        EXPECT_EQ(p[0], 0x00);
        // Pixels with only background in them are clear in both masks.
        EXPECT_EQ(doc.alphaMask.topRow(y)[x], 0);
        EXPECT_EQ(doc.pointerMask.topRow(y)[x], 0);
    }
    // −33.3 degrees is no right angle, so this checks nearest sampling away from the quarter-turn
    // path.
    ImageDocument near = documentWithMasks(60, 40, 6);
    ASSERT_TRUE(rotateAngle(near, nullptr, -33.3, false, 0x00FF00));
    expectMasksFollow(near);  // nearest moves whole pixels: the pointer mask too
}

TEST(Geometry, AngleKeepsGreyPicturesGrey) {
    // A grey palette in a scrambled order: the result holds levels, not indices.
    Palette grey;
    // Entry i holds level 255 − i, so an index and its level differ, and a result that kept the
    // indices would show the wrong greys.
    for (uint32_t i = 0; i < 256; ++i) grey.append(uint8_t(255 - i), uint8_t(255 - i), uint8_t(255 - i));
    const Image src = testsupport::indexed(40, 30, grey, 8);
    ImageDocument d;
    d.setImage(src);
    // A grey background lets the result stay 8-bit with a grey palette.
    ASSERT_TRUE(rotateAngle(d, nullptr, 20, false, 0x404040));
    EXPECT_EQ(d.image().bitsPerPixel(), 8u);
    EXPECT_TRUE(isGreyPalette(d.image().palette()));
    // Nearest: every level is one of the source's or the background.
    const Rgba out = rgbOf(d.image());
    // The top left corner lies outside the picture turned by 20 degrees, so it shows the
    // background level 0x40.
    EXPECT_EQ(out.at(0, 0)[0], 0x40);
    ImageDocument c;
    c.setImage(src);
    // 0x404041 differs from grey in one channel, which forces a 24-bit result.
    ASSERT_TRUE(rotateAngle(c, nullptr, 20, false, 0x404041));
    EXPECT_EQ(c.image().bitsPerPixel(), 24u);
    // The same levels where the picture shows.
    const Rgba colour = rgbOf(c.image());
    ASSERT_EQ(colour.width, out.width);
    size_t differ = 0, background = 0;
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x) {
            const uint8_t* a = colour.at(x, y);
            // Every source level has equal red, green and blue, so a pixel of 0x40, 0x40, 0x41 can
            // only be background; such pixels are counted and skipped.
            if (a[0] == 0x40 && a[1] == 0x40 && a[2] == 0x41) {
                ++background;
                continue;
            }
            // Every other pixel of the true-colour result must match the grey result in all three
            // colour bytes.
            differ += std::memcmp(a, out.at(x, y), 3) != 0;
        }
    EXPECT_EQ(differ, 0u);
    // At least one background pixel must be met, so the comparison did see the second background.
    EXPECT_GT(background, 0u);
}

TEST(Geometry, AngleRefusesNonsenseAndHugeResults) {
    ImageDocument d;
    d.setImage(testsupport::trueColour(8, 8, 1));
    // NaN and both infinities have no remainder modulo 360, so each is refused with
    // invalid_argument.
    EXPECT_THROW(rotateAngle(d, nullptr, std::nan(""), true, 0), std::invalid_argument);
    EXPECT_THROW(rotateAngle(d, nullptr, INFINITY, true, 0), std::invalid_argument);
    EXPECT_THROW(rotateAngle(d, nullptr, -INFINITY, false, 0), std::invalid_argument);
    // 1e300 is finite, so it is accepted.
    EXPECT_TRUE(rotateAngle(d, nullptr, 1e300, true, 0));  // reduced modulo 360
    // 45 degrees of a 1 x 60000 line needs a square of 42 427 pixels a side:
    // refused before anything is allocated.
    ImageDocument line;
    // A blank 24-bit picture, one pixel wide and 60000 tall.
    line.setImage(Image(1, 60000, 24, 0));
    // The refusal is an IMAGEERROR, not invalid_argument: the angle itself is valid.
    EXPECT_THROW(rotateAngle(line, nullptr, 45, true, 0), IMAGEERROR);
    // The document keeps its 60000 rows after the refusal.
    EXPECT_EQ(line.image().height(), 60000u);
}

// Pillow's affine transform with the same matrix and output size is the
// oracle: it samples pixel centres as we do.
TEST(Geometry, AngleMatchesPillowAffine) {
    bool ok = false;
    // output sets ok to whether the command succeeded; the import on its own checks whether Pillow
    // loads.
    testsupport::output("/usr/bin/python3 -c 'import PIL' 2>/dev/null", ok);
    if (!ok) GTEST_SKIP() << "Pillow (Debian python3-pil) is not installed";
    testsupport::ScratchDir dir("rotate");
    // Smooth areas and hard edges both.
    Image src(83, 57, 24, 0);
    // Blue ramps with x and green is x × y, wrapping every 256. Red alternates between 240 and 10
    // in cells of 9 × 7 pixels, which gives hard edges.
    for (uint32_t y = 0; y < 57; ++y)
        for (uint32_t x = 0; x < 83; ++x) {
            uint8_t* p = src.mutableTopRow(y) + 3 * x;
            p[0] = uint8_t(x * 3), p[1] = uint8_t((x * y) & 0xFF), p[2] = (x / 9 + y / 7) % 2 ? 240 : 10;
        }
    writePpm(dir.path() + "/in.ppm", src);
    for (double deg : {30.0, -17.5, 45.0, 123.4, 301.0}) {
        for (bool resample : {true, false}) {
            SCOPED_TRACE(std::to_string(deg) + (resample ? " bilinear" : " nearest"));
            ImageDocument d;
            d.setImage(src);
            ASSERT_TRUE(rotateAngle(d, nullptr, deg, resample, 0x336699));
            // Pillow is given our output size, so the two results can be compared byte for byte.
            const uint32_t W = d.image().width(), H = d.image().height();
            const double r = deg * M_PI / 180, c = std::cos(r), s = std::sin(r);
            const double cw = W / 2.0, ch = H / 2.0, sw = 83 / 2.0, sh = 57 / 2.0;
            char script[1024];
            // Pillow's affine transform maps each output point to a source point: x_in = sw + c(x
            // − cw) + s(y − ch) and y_in = sh − s(x − cw) + c(y − ch), a turn about the output
            // centre onto the source centre. %.17g prints each double with enough digits to read
            // back the same value.
            std::snprintf(script, sizeof script,
                          "from PIL import Image\n"
                          "im = Image.open('%s/in.ppm')\n"
                          "out = im.transform((%u, %u), Image.AFFINE, (%.17g, %.17g, %.17g, %.17g, %.17g, %.17g), "
                          "resample=Image.%s, fillcolor=(0x33, 0x66, 0x99))\n"
                          "out.save('%s/pil.ppm')\n",
                          dir.path().c_str(), W, H, c, s, sw - cw * c - ch * s, -s, c, sh + cw * s - ch * c,
                          resample ? "BILINEAR" : "NEAREST", dir.path().c_str());
            // The script is written to a file and run with python3.
            std::ofstream(dir.path() + "/t.py") << script;
            ASSERT_TRUE(testsupport::run("/usr/bin/python3 " + dir.path() + "/t.py"));
            // The PPM from Pillow is turned into PAM by netpbm, or by ImageMagick if pamtopam
            // fails.
            ASSERT_TRUE(testsupport::run("(pamtopam < " + dir.path() + "/pil.ppm > " + dir.path() + "/pil.pam)") ||
                        testsupport::run("convert " + dir.path() + "/pil.ppm " + dir.path() + "/pil.pam"));
            const Rgba pil = testsupport::readPam(dir.path() + "/pil.pam"), ours = rgbOf(d.image());
            ASSERT_EQ(pil.width, W);
            ASSERT_EQ(pil.height, H);
            int worst = 0;
            size_t off = 0;
            // Every byte counts, including the fourth byte of each pixel.
            for (size_t i = 0; i < pil.px.size(); ++i) {
                const int diff = std::abs(int(pil.px[i]) - int(ours.px[i]));
                worst = std::max(worst, diff);
                // off counts the bytes that are more than one level apart; for nearest sampling,
                // one byte in 2000 may be.
                off += diff > 1;
            }
            if (resample) {
                // Bilinear results may differ by at most one level anywhere, which leaves room for
                // rounding.
                EXPECT_LE(worst, 1);
            } else {
                // A point on a pixel boundary may fall either way in the last
                // bit of a double: a handful at most.
                EXPECT_LE(off, pil.px.size() / 2000);
            }
        }
    }
}

// ------------------------------------------------------------ resolution

std::shared_ptr<TiffTagInfo> tag(uint16_t id, uint16_t type, std::vector<uint32_t> values) {
    // The values are stored in the host's byte order, two bytes each for a SHORT and four for any
    // other type.
    std::vector<uint8_t> bytes;
    for (uint32_t v : values) {
        if (type == kTiffShort) {
            const uint16_t s = uint16_t(v);
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&s), reinterpret_cast<const uint8_t*>(&s) + 2);
        } else {
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 4);
        }
    }
    // A RATIONAL's two numbers make one value, so {72, 1} is 72/1 with a count of 1; other types
    // count one value per number.
    return std::make_shared<TiffTagInfo>(0, id, type, type == kTiffRational ? 1 : uint32_t(values.size()), bytes);
}

TEST(Geometry, SetResolutionRewritesTheTiffItemsOfACopiedList) {
    ImageDocument d;
    // In TIFF, 282 and 283 are the X and Y resolution tags, 296 is the resolution unit and 305 is
    // the software tag; the last item is no TIFF tag at all.
    d.infoItems = std::make_shared<InfoItemList>();
    d.infoItems->push_back(tag(282, kTiffRational, {72, 1}));
    d.infoItems->push_back(tag(283, kTiffRational, {72, 1}));
    d.infoItems->push_back(tag(296, kTiffShort, {2}));
    d.infoItems->push_back(tag(305, kTiffAscii, {0}));
    d.infoItems->push_back(std::make_shared<GeneralFileFormatInfo>("Label", "value"));
    // Copying the document copies the shared_ptr, so both documents point at one list.
    const ImageDocument other = d;  // shares the list

    // 30000 and 15000 dots per metre become 300 and 150 per centimetre after dividing by 100, and
    // the unit tag becomes 3.
    setResolution(d, {30000, 15000, ResolutionUnit::Metre}, true);
    EXPECT_EQ(d.resolution().x, 30000);
    EXPECT_EQ(d.resolution().unit, ResolutionUnit::Metre);
    ASSERT_EQ(d.infoItems->size(), 5u);
    EXPECT_EQ((*d.infoItems)[0]->value(), "300");  // dots per centimetre
    EXPECT_EQ((*d.infoItems)[1]->value(), "150");
    EXPECT_EQ(static_cast<const TiffTagInfo&>(*(*d.infoItems)[2]).valueBytes()[0], 3);  // centimetre
    EXPECT_EQ((*d.infoItems)[3], (*other.infoItems)[3]);                              // untouched items kept
    EXPECT_EQ((*d.infoItems)[4], (*other.infoItems)[4]);
    // The other document still reads 72, so the list was copied before it was written.
    EXPECT_EQ((*other.infoItems)[0]->value(), "72");  // the other document's list is its own

    // A zero x gives 1 for both axes, even though y was 300, and the unit tag becomes 2 for inch.
    setResolution(d, {0, 300, ResolutionUnit::Inch}, true);
    EXPECT_EQ(d.resolution().x, 1.0);
    EXPECT_EQ(d.resolution().y, 1.0);
    EXPECT_EQ((*d.infoItems)[0]->value(), "1");
    EXPECT_EQ(static_cast<const TiffTagInfo&>(*(*d.infoItems)[2]).valueBytes()[0], 2);  // inch

    const auto before = d.infoItems;
    // With false, the list pointer stays the same and the tag still reads 1, so the TIFF items are
    // left as they were.
    setResolution(d, {600, 600, ResolutionUnit::Inch}, false);
    EXPECT_EQ(d.infoItems, before);
    EXPECT_EQ((*d.infoItems)[0]->value(), "1");
}

}  // namespace
}  // namespace tabrix
