// Save options as values: read from the settings store only by fromSettings,
// and writers side by side each keep their own.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "codecs/jpeg/jpeg.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/settings.h"
#include "core/strings.h"
#include "formats/gif/gif.h"
#include "formats/png/png.h"
#include "formats/registry.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

class SaveOptionsTest : public SettingsTest {};

auto fields(const PngSaveOptions& o) { return std::tuple(o.interlace, o.histogram, o.time, o.useTRNS, o.grayPLTE); }
auto fields(const GifSaveOptions& o) {
    return std::tuple(o.gif89a, o.interlace, o.colourCount, uint32_t(o.reduce.palette), uint32_t(o.reduce.dither));
}
auto fields(const JpegCompressOptions& o) { return std::tuple(o.quality, o.smooth, o.entropy); }

void override(const std::vector<std::string>& settings) {
    settings::clearOverrides();
    settings::resetCachesForTesting();
    for (const std::string& s : settings) ASSERT_TRUE(settings::addOverride(s)) << s;
}

template <typename Writer, typename Options>
Bytes written(const ImageDocument& original, const Options& options) {
    ImageDocument doc = original;
    MemoryOutFile out;
    Progress progress;
    Writer(out, options).write(doc, progress);
    return out.data();
}

// The same through the save core, the options carried by the job.
template <typename Options>
Bytes saved(const ImageDocument& original, FormatCode code, const Options& options) {
    ImageDocument doc = original;
    MemoryOutFile out;
    Progress progress;
    SaveOptions job;
    job.format = std::make_shared<OptionsOf<Options>>(options);
    if (saveDocument(builtinFormats(), doc, code, out, progress, job) != 0) return {};
    return out.data();
}

}  // namespace

// With nothing stored the values are the compiled-in defaults of the
// settings; each key moves its own field.
TEST_F(SaveOptionsTest, FromSettingsReadsEachKey) {
    PngSaveOptions png;
    EXPECT_EQ(fields(PngSaveOptions::fromSettings()), fields(png)) << "defaults";
    EXPECT_EQ(fields(png), std::tuple(false, false, false, true, true));
    override({"SaveOptions\\PNG\\Interlace=1", "SaveOptions\\PNG\\Histogram=1", "SaveOptions\\PNG\\Time=1",
              "SaveOptions\\PNG\\UseTRNS=0", "SaveOptions\\PNG\\GrayPLTE=0"});
    EXPECT_EQ(fields(PngSaveOptions::fromSettings()), std::tuple(true, true, true, false, false));
    override({"SaveOptions\\PNG\\Time=1"});
    EXPECT_EQ(fields(PngSaveOptions::fromSettings()), std::tuple(false, false, true, true, true));

    override({});
    EXPECT_EQ(fields(GifSaveOptions::fromSettings()), fields(GifSaveOptions{}));
    EXPECT_EQ(fields(GifSaveOptions{}), std::tuple(false, false, 256u, 0u, 2u));
    override({"SaveOptions\\GIF\\GIF89a=1"});
    EXPECT_EQ(fields(GifSaveOptions::fromSettings()), std::tuple(true, false, 256u, 0u, 2u));
    override({"SaveOptions\\GIF\\Interlace=1"});
    EXPECT_EQ(fields(GifSaveOptions::fromSettings()), std::tuple(false, true, 256u, 0u, 2u));
    // The colour reduction a GIF needs follows "Convert to 256 colors".
    override({"ColorConvert\\256\\PaletteType=5", "ColorConvert\\256\\DitherType=1",
              "ColorConvert\\256\\ColorCount=64"});
    EXPECT_EQ(fields(GifSaveOptions::fromSettings()), std::tuple(false, false, 64u, 5u, 1u));

    override({});
    EXPECT_EQ(fields(JpegCompressOptions::fromSettings()), fields(JpegCompressOptions{}));
    EXPECT_EQ(fields(JpegCompressOptions{}), std::tuple(75u, 0u, true));
    override({"SaveOptions\\JFIF\\Quality=90", "SaveOptions\\JFIF\\Smooth=20", "SaveOptions\\JFIF\\Entropy=0"});
    EXPECT_EQ(fields(JpegCompressOptions::fromSettings()), std::tuple(90u, 20u, false));
}

// The save pipeline's writers take the store's options: an override shows in
// the file.
TEST_F(SaveOptionsTest, SavePipelineWritersUseTheStore) {
    override({"SaveOptions\\PNG\\Interlace=1", "SaveOptions\\GIF\\Interlace=1"});
    ImageDocument doc;
    doc.setImage(indexed(20, 12, colours(5, 3), 3));
    Progress progress;
    MemoryOutFile png;
    ASSERT_EQ(saveDocument(builtinFormats(), doc, FormatCode("PNG "), png, progress, SaveOptions::fromSettings()), 0u);
    ASSERT_GT(png.data().size(), 29u);
    EXPECT_EQ(png.data()[28], 1) << "IHDR interlace method";
    MemoryOutFile gif;
    ASSERT_EQ(saveDocument(builtinFormats(), doc, FormatCode("GIF "), gif, progress, SaveOptions::fromSettings()), 0u);
    const Bytes& g = gif.data();
    const size_t descriptor = 13 + 3 * (2u << (g[10] & 7));
    ASSERT_GT(g.size(), descriptor + 9);
    ASSERT_EQ(g[descriptor], 0x2C);
    EXPECT_NE(g[descriptor + 9] & 0x40, 0) << "interlace flag";
}

// Two save jobs with different options on two threads at once each write
// the file their own options give, every time.
TEST_F(SaveOptionsTest, WritersOnTwoThreadsKeepTheirOwnOptions) {
    ImageDocument doc;
    doc.setImage(indexed(97, 61, colours(40, 8), 8));
    PngSaveOptions pngA, pngB;
    pngA.interlace = pngA.histogram = true;
    GifSaveOptions gifA, gifB;
    gifA.interlace = gifA.gif89a = true;
    const Bytes refPngA = written<WritePNG>(doc, pngA), refPngB = written<WritePNG>(doc, pngB);
    const Bytes refGifA = written<WriteGIF>(doc, gifA), refGifB = written<WriteGIF>(doc, gifB);
    ASSERT_NE(refPngA, refPngB);
    ASSERT_NE(refGifA, refGifB);

    constexpr int kRounds = 25;
    int mismatches[2] = {0, 0};
    auto job = [&](int which) {
        for (int i = 0; i < kRounds; ++i) {
            const bool a = which == 0;
            if (saved(doc, "PNG ", a ? pngA : pngB) != (a ? refPngA : refPngB)) ++mismatches[which];
            if (saved(doc, "GIF ", a ? gifA : gifB) != (a ? refGifA : refGifB)) ++mismatches[which];
        }
    };
    std::thread first(job, 0), second(job, 1);
    first.join();
    second.join();
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);
}

// A job starts from the format's options in the store and changes its own
// copy; the store and other jobs do not see the change.
TEST_F(SaveOptionsTest, AJobCopiesTheStoresOptionsAndChangesItsOwn) {
    override({"SaveOptions\\PNG\\Interlace=1"});
    const WriterEntry* png = builtinFormats().writer("PNG ");
    ASSERT_TRUE(png && png->defaultOptions);
    auto options = png->defaultOptions();
    auto* own = dynamic_cast<OptionsOf<PngSaveOptions>*>(options.get());
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(own->value.interlace) << "from the store";
    own->value.interlace = false;
    EXPECT_TRUE(PngSaveOptions::fromSettings().interlace) << "the store is untouched";

    ImageDocument doc;
    doc.setImage(indexed(20, 12, colours(5, 3), 3));
    Progress progress;
    MemoryOutFile out;
    SaveOptions job;
    job.format = std::move(options);
    ASSERT_EQ(saveDocument(builtinFormats(), doc, FormatCode("PNG "), out, progress, job), 0u);
    EXPECT_EQ(out.data()[28], 0) << "the job's own choice: not interlaced";

    // Options of another format are refused, not misread.
    job.format = std::make_shared<OptionsOf<GifSaveOptions>>(GifSaveOptions{});
    MemoryOutFile other;
    EXPECT_EQ(saveDocument(builtinFormats(), doc, FormatCode("PNG "), other, progress, job), msg::UnknownError);
}
