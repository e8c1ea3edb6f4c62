// GIF files written by Tabrix, read by independent programs: ImageMagick must
// decode the same pixels and giflib's gifbuild must find the structure the
// options asked for. Skipped when those programs are not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "formats/registry.h"
#include "core/fileinfo.h"
#include "core/image.h"
#include "formats/gif/gif.h"
#include "processing/colour_depth.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;

namespace {

using testsupport::installed;
using testsupport::output;
using testsupport::slurp;

// Each test gets its own scratch directory. SetUp runs the base settings setup first, then fails
// the test at once if the directory gave no path, because every file written below is placed under
// dir_.
class GifInterop : public testsupport::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        dir_ = scratch_.path();
        ASSERT_FALSE(dir_.empty());
    }
    // scratch_ is declared before dir_ and built by its in-class initialiser, so it already exists
    // when SetUp copies its path into dir_.
    testsupport::ScratchDir scratch_{"gif-interop"};
    std::string dir_;
};

// One writer configuration: the picture size, how many palette entries are filled, the interlace
// and gif89a save options, whether a transparency mask is attached, and a comment that is empty
// when none is wanted.
struct Case {
    const char* name;
    uint32_t width, height, colours;
    bool interlace, gif89a, mask;
    const char* comment;
};

const Case kCases[] = {
    {"87a", 37, 23, 16, false, false, false, ""},
    {"89a", 33, 17, 200, false, true, false, ""},
    {"interlaced", 101, 67, 256, true, false, false, ""},
    {"transparent", 40, 30, 7, false, false, true, ""},
    {"transparent, full palette, interlaced", 64, 45, 256, true, false, true, ""},
    {"comment", 20, 10, 2, false, false, false, "written by Tabrix, read by others"},
    {"large, table resets", 400, 300, 256, false, false, false, ""},
};

// The picture as RGBA, top row first; alpha from the mask.
std::string rgba(const Image& image, const Image& mask) {
    // Four bytes per pixel in the order ImageMagick's rgba: output uses, so the two strings can be
    // compared byte for byte. When there is no mask, every alpha byte is 255.
    std::string out;
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x) {
            // topRow gives rows top first, which matches the order a decoder writes them out,
            // whatever order the image stores them in.
            const uint32_t c = image.palette()[image.topRow(y)[x]];
            out += char(Palette::red(c));
            out += char(Palette::green(c));
            out += char(Palette::blue(c));
            out += char(mask.hasPixels() ? mask.topRow(y)[x] : 255);
        }
    return out;
}

}  // namespace

TEST_F(GifInterop, ImageMagickAndGiflibReadWhatTabrixWrites) {
    // All three tools must be present, because every case checks pixels with convert, structure
    // with gifbuild and termination with giftext.
    if (!installed("convert") || !installed("gifbuild") || !installed("giftext"))
        GTEST_SKIP() << "needs ImageMagick (convert) and giflib-tools (gifbuild, giftext)";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);

        // The seed comes from width and colour count, so each case gets a different but repeatable
        // picture. For example, the 37 by 23, 16-colour case seeds 37 * 1000 + 16 = 37016.
        std::mt19937 rng(c.width * 1000 + c.colours);
        Palette palette;
        // Masking with 0xFFFFFF keeps 24 bits of colour per entry. Random entries may repeat, and
        // the pixel check compares colours, not indices.
        for (uint32_t i = 0; i < c.colours; ++i) palette.append(rng() & 0xFFFFFF);
        Image image = Image::indexed(c.width, c.height, palette);
        ImageDocument doc;
        // The mask starts fully opaque at 255 everywhere. The loop below clears only some of its
        // pixels.
        if (c.mask) doc.alphaMask = Image::indexed(c.width, c.height, GreyPalette(), 255);
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                // With a full palette index 0 doubles as the transparent one.
                const uint32_t low = (c.mask && c.colours == 256) ? 1 : 0;
                // For the 256-colour masked case, low is 1, so indices run 1 + rng() % 255, from 1
                // to 255. Every other case uses 0 to colours - 1, e.g. 0 to 6 for the 7-colour
                // case.
                image.mutableRow(y)[x] = uint8_t(low + rng() % (c.colours - low));
                // Pixels on every fifth anti-diagonal, where (x + y) % 5 == 0, become fully
                // transparent. Examples are (0,0), (1,4) and (4,1).
                if (c.mask && (x + y) % 5 == 0) doc.alphaMask.mutableRow(y)[x] = 0;
            }
        doc.setImage(image);
        // The comment is attached as an info item only when the case's string is non-empty.
        if (*c.comment) doc.infoItems->push_back(std::make_shared<FileComment>(c.comment));

        MemoryOutFile out;
        Progress progress;
        GifSaveOptions options;
        options.interlace = c.interlace;
        options.gif89a = c.gif89a;
        WriteGIF(out, options).write(doc, progress);
        const std::string gif = dir_ + "/x.gif", raw = dir_ + "/x.rgba";
        std::ofstream(gif, std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data().data()), std::streamsize(out.data().size()));

        bool ok = false;
        // output runs the shell command and reports success through ok. Paths are single-quoted so
        // the shell takes each as one word.
        output("convert '" + gif + "' -depth 8 'rgba:" + raw + "' 2>&1", ok);
        ASSERT_TRUE(ok) << "convert failed";
        const std::string got = slurp(raw), want = rgba(image, doc.alphaMask);
        ASSERT_EQ(got.size(), want.size());
        size_t differing = 0;
        for (size_t i = 0; i < want.size(); i += 4) {
            // A pixel is skipped only when both sides are fully transparent. If just one side is
            // transparent, the alpha bytes differ and the pixel counts as differing.
            if (want[i + 3] == 0 && got[i + 3] == 0) continue;  // colour under full transparency is free
            differing += want.compare(i, 4, got, i, 4) != 0;
        }
        EXPECT_EQ(differing, 0u);

        const std::string dump = output("gifbuild -d '" + gif + "'", ok);
        ASSERT_TRUE(ok) << "gifbuild failed";
        // The sort flag is expected exactly when the case asks for gif89a or a mask, and absent
        // otherwise. The start of the dump is printed to help diagnose a mismatch.
        EXPECT_EQ(dump.find("sort flag on") != std::string::npos, c.gif89a || c.mask) << dump.substr(0, 300);
        EXPECT_EQ(dump.find("image interlaced") != std::string::npos, c.interlace);
        EXPECT_EQ(dump.find("transparent index") != std::string::npos, c.mask);
        if (*c.comment) {
            EXPECT_NE(dump.find(std::string("comment\n") + c.comment + "\n"), std::string::npos);
        }
        const std::string text = output("giftext '" + gif + "'", ok);
        // This line appears only when giftext reads through to the trailer, so it also catches a
        // truncated or malformed block sequence.
        EXPECT_NE(text.find("GIF file terminated normally."), std::string::npos) << text.substr(0, 300);
    }
}

// A picture large and random enough that the writer's LZW table fills many
// times: each time it must send a clear code, which giftopnm (netpbm) needs
// to decode the same pixels.
TEST_F(GifInterop, GiftopnmReadsAPictureWhoseTableFillsManyTimes) {
    if (!installed("giftopnm")) GTEST_SKIP() << "needs giftopnm (netpbm)";
    // With 640 by 480 pixels of uniformly random indices there are few repeated strings, so codes
    // are used up quickly.
    const uint32_t w = 640, h = 480;
    std::mt19937 rng(640480);
    Palette palette;
    for (uint32_t i = 0; i < 256; ++i) palette.append(rng() & 0xFFFFFF);
    Image image = Image::indexed(w, h, palette);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) image.mutableRow(y)[x] = uint8_t(rng() % 256);
    ImageDocument doc;
    doc.setImage(image);
    MemoryOutFile out;
    Progress progress;
    WriteGIF(out, GifSaveOptions{}).write(doc, progress);
    const std::string gif = dir_ + "/big.gif", ppm = dir_ + "/big.ppm";
    std::ofstream(gif, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data().data()), std::streamsize(out.data().size()));
    bool ok = false;
    output("giftopnm '" + gif + "' > '" + ppm + "' 2>/dev/null", ok);
    ASSERT_TRUE(ok) << "giftopnm failed";
    const std::string got = slurp(ppm);
    // giftopnm must emit binary PPM with maxval 255. Checking this exact prefix and then the total
    // size confirms that no bytes come before or after the pixels.
    const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    ASSERT_EQ(got.compare(0, header.size(), header), 0) << got.substr(0, 20);
    ASSERT_EQ(got.size(), header.size() + size_t(w) * h * 3);
    size_t differing = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t c = palette[image.topRow(y)[x]];
            // Pixels start right after the header, three bytes each. For example, pixel (2,1)
            // starts at header.size() + (640 + 2) * 3.
            const char* p = got.data() + header.size() + (size_t(y) * w + x) * 3;
            differing += uint8_t(p[0]) != Palette::red(c) || uint8_t(p[1]) != Palette::green(c) ||
                         uint8_t(p[2]) != Palette::blue(c);
        }
    EXPECT_EQ(differing, 0u);
}

// A true-colour photo of thousands of colours is reduced to 256 as the
// options say (median cut with Floyd-Steinberg by default): ImageMagick reads
// back exactly the reduced picture, whose mean error is no worse than that
// of ImageMagick's own -colors 256.
TEST_F(GifInterop, TrueColourPhotoIsReducedAndReadBack) {
    if (!installed("convert")) GTEST_SKIP() << "needs ImageMagick (convert)";
    const testsupport::Loaded photo = testsupport::loadFile(testsupport::kData + "/corpus/png/im-rgb8.png");
    ASSERT_EQ(photo.message, 0u);
    const Image& original = photo.doc.image();
    // Exactly 24 bits per pixel are required, because the loop below reads three bytes per pixel.
    ASSERT_EQ(original.bitsPerPixel(), 24u);
    const uint32_t w = original.width(), h = original.height();

    ImageDocument doc;
    doc.setImage(original);
    MemoryOutFile out;
    Progress progress;
    WriteGIF(out, GifSaveOptions{}).write(doc, progress);
    const std::string gif = dir_ + "/photo.gif", raw = dir_ + "/photo.rgb", ppm = dir_ + "/photo.ppm";
    std::ofstream(gif, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data().data()), std::streamsize(out.data().size()));

    ImageDocument reduced;
    reduced.setImage(original);
    // The same reduction with default ReduceOptions that the writer is expected to apply under
    // default GifSaveOptions. The GIF should therefore decode to exactly this picture.
    ASSERT_TRUE(reduceColors(reduced, nullptr, 256, ReduceOptions{}));
    std::string rgb, ours, original3;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = original.topRow(y) + 3 * x;
            // The source bytes are in blue, green, red order, so they are appended reversed to get
            // RGB. This string is the reference both quantisations are scored against.
            original3 += char(p[2]), original3 += char(p[1]), original3 += char(p[0]);
            const uint32_t c = reduced.image().palette()[reduced.image().topRow(y)[x]];
            ours += char(Palette::red(c)), ours += char(Palette::green(c)), ours += char(Palette::blue(c));
        }
    bool ok = false;
    output("convert '" + gif + "' -depth 8 'rgb:" + raw + "' 2>&1", ok);
    ASSERT_TRUE(ok) << "convert failed";
    EXPECT_EQ(slurp(raw), ours) << "ImageMagick reads the reduced picture";

    // The original is written as PPM so that ImageMagick quantises the very same pixels with its
    // own -colors 256.
    std::ofstream(ppm, std::ios::binary) << "P6\n" << w << " " << h << "\n255\n" << original3;
    output("convert '" + ppm + "' -colors 256 -depth 8 'rgb:" + raw + "' 2>&1", ok);
    ASSERT_TRUE(ok) << "convert -colors failed";
    const std::string theirs = slurp(raw);
    ASSERT_EQ(theirs.size(), original3.size());
    auto meanError = [&](const std::string& s) {
        double sum = 0;
        // Mean absolute difference per channel byte, taken over all w * h * 3 bytes. The earlier
        // size checks make the two strings the same length.
        for (size_t i = 0; i < s.size(); ++i) sum += std::abs(int(uint8_t(s[i])) - int(uint8_t(original3[i])));
        return sum / double(s.size());
    };
    // The writer's reduction passes if its mean error is no higher than ImageMagick's. Both values
    // are printed so any margin shows in the test log.
    EXPECT_LE(meanError(ours), meanError(theirs));
    std::printf("  mean error: Tabrix GIF %.3f, ImageMagick -colors 256 %.3f\n", meanError(ours), meanError(theirs));
}
