// The JPEG writer: checked against cjpeg coding the same pixels with the same
// settings, ImageMagick's quality estimate and exiftool's EXIF validation,
// plus the density, EXIF and size rules read back from the file's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "core/fileinfo.h"
#include "core/pipeline.h"
#include "formats/jpeg/jpeg_write.h"
#include "formats/registry.h"
#include "formats/tiff/tiff_items.h"
#include "tests/jpeg_test_helpers.h"
#include "tests/test_support.h"
#include "tests/tiff_write_helpers.h"

namespace tabrix {
namespace {

using jpegtest::Bytes;
using testsupport::ScratchDir;

// step cancels once done reaches row. With UINT32_MAX it never cancels and serves only to collect
// warning ids.
class StopAt : public Progress {
public:
    explicit StopAt(uint32_t row) : row_(row) {}
    bool step(uint32_t done, uint32_t) override { return done >= row_; }
    void warning(uint32_t id) override { warnings.push_back(id); }
    std::vector<uint32_t> warnings;

private:
    uint32_t row_;
};

// Without a progress object, a silent Progress is used instead.
Bytes writeJpeg(ImageDocument& doc, const JfifSaveOptions& options, Progress* progress = nullptr) {
    MemoryOutFile out;
    Progress quiet;
    WriteJFIF writer(out, options);
    writer.write(doc, progress ? *progress : quiet);
    return out.data();
}

void addTag(ImageDocument& doc, uint16_t parent, uint16_t tag, uint16_t type, uint32_t count, Bytes value) {
    // Creates the info list on first use, so a document without metadata can be given tags.
    if (!doc.infoItems) doc.infoItems = std::make_shared<InfoItemList>();
    doc.infoItems->push_back(std::make_shared<TiffTagInfo>(parent, tag, type, count, std::move(value)));
}

// Little-endian helpers, matching the Intel order the camera EXIF declares.
Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Adds the terminating NUL, so "Maker" gives 6 bytes, the count passed with it.
Bytes ascii(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// The EXIF a camera file gives: what exiftool requires of a JPEG file's
// EXIF, and values the writer must replace (Orientation 6, the camera's
// 4000 x 3000 and 72 dpi).
void addCameraExif(ImageDocument& doc) {
    if (!doc.infoItems) doc.infoItems = std::make_shared<InfoItemList>();
    // The byte order comes first, before the tags.
    doc.infoItems->push_back(std::make_shared<TiffHeaderInfo>(TiffByteOrder::Intel));
    addTag(doc, 0, 271, kTiffAscii, 6, ascii("Maker"));
    addTag(doc, 0, 272, kTiffAscii, 6, ascii("Model"));
    addTag(doc, 0, 274, kTiffShort, 1, le16(6));
    // A RATIONAL of 72/1: numerator, then denominator, 8 bytes in all.
    Bytes r72 = le32(72);
    const Bytes one = le32(1);
    r72.insert(r72.end(), one.begin(), one.end());
    addTag(doc, 0, 282, kTiffRational, 1, r72);
    addTag(doc, 0, 283, kTiffRational, 1, r72);
    addTag(doc, 0, 296, kTiffShort, 1, le16(2));
    addTag(doc, 0, 531, kTiffShort, 1, le16(1));
    addTag(doc, 0, 34665, kTiffLong, 1, le32(0));  // pointer: rebuilt by the writer
    addTag(doc, 0, 256, kTiffLong, 1, le32(4000));  // a layout tag: dropped
    // Tags that exiftool expects in the Exif sub-directory of a JPEG, together with the camera's
    // 4000 x 3000 pixel dimensions.
    addTag(doc, kTiffTagExifIFD, 36864, kTiffUndefined, 4, Bytes{'0', '2', '3', '1'});
    addTag(doc, kTiffTagExifIFD, 36867, kTiffAscii, 20, ascii("2024:01:02 03:04:05"));
    addTag(doc, kTiffTagExifIFD, 37121, kTiffUndefined, 4, Bytes{1, 2, 3, 0});
    addTag(doc, kTiffTagExifIFD, 40960, kTiffUndefined, 4, Bytes{'0', '1', '0', '0'});
    addTag(doc, kTiffTagExifIFD, 40961, kTiffShort, 1, le16(1));
    addTag(doc, kTiffTagExifIFD, 40962, kTiffLong, 1, le32(4000));
    addTag(doc, kTiffTagExifIFD, 40963, kTiffLong, 1, le32(3000));
}

// The TIFF structure inside the first APP1 Exif segment.
tiffwrite_test::ParsedTiff exifOf(const Bytes& jpeg) {
    // Only the first Exif APP1 counts. When there is none, a default ParsedTiff is returned, whose
    // ok is false.
    for (const jpegtest::Segment& s : jpegtest::appAndComments(jpeg))
        if (s.marker == 0xE1 && s.data.size() > 6 && std::memcmp(s.data.data(), "Exif\0\0", 6) == 0)
            return tiffwrite_test::parseTiff(Bytes(s.data.begin() + 6, s.data.end()));
    return {};
}

// ---- against cjpeg, identify and exiftool ----

using Settings = std::tuple<int, int, bool, bool, bool>;  // quality, smooth, entropy, progressive, exif

class JpegWriterOracle : public ::testing::TestWithParam<Settings> {};

TEST_P(JpegWriterOracle, DecodesAsCjpegOfTheSamePixelsAndCarriesItsQuality) {
    for (const char* tool : {"djpeg", "cjpeg", "identify", "exiftool"})
        if (!testsupport::installed(tool)) GTEST_SKIP() << tool << " is not installed";
    const auto [quality, smooth, entropy, progressive, exif] = GetParam();
    ScratchDir dir("jpegw");
    ASSERT_FALSE(dir.path().empty());
    // Sizes that are not whole MCUs, so the edge padding is compared too.
    ImageDocument doc;
    // The picture is seeded with the quality, so each quality codes different pixels.
    doc.setImage(jpegtest::colourPicture(45, 29, uint32_t(quality)));
    addCameraExif(doc);
    JfifSaveOptions options;
    options.coding.quality = uint32_t(quality);
    options.coding.smooth = uint32_t(smooth);
    options.coding.entropy = entropy;
    options.progressive = progressive;
    options.exif = exif;
    const Bytes ours = writeJpeg(doc, options);
    dir.save("ours.jpg", ours);
    dir.save("in.ppm", jpegtest::ppmOf(doc.image()));

    // cjpeg receives the same quality and smoothing, and -optimize stands for our entropy option.
    std::string cjpeg = "cjpeg -quality " + std::to_string(quality) + " -smooth " + std::to_string(smooth);
    if (entropy) cjpeg += " -optimize";
    if (progressive) cjpeg += " -progressive";
    ASSERT_TRUE(testsupport::run(cjpeg + " -outfile '" + dir.path() + "/ref.jpg' '" + dir.path() + "/in.ppm'"));

    const std::string decoded = jpegtest::djpeg(dir.path() + "/ours.jpg");
    ASSERT_FALSE(decoded.empty()) << "djpeg failed or warned";
    // The pixels must be identical, including the padding of the 45 x 29 edges.
    EXPECT_TRUE(decoded == jpegtest::djpeg(dir.path() + "/ref.jpg"));
    EXPECT_EQ(jpegtest::frameOf(ours).progressive, progressive);

    bool ok = false;
    const std::string q = testsupport::output("identify -format %Q '" + dir.path() + "/ours.jpg'", ok);
    ASSERT_TRUE(ok);
    // ImageMagick's estimate from the quantisation tables must give back the exact quality.
    EXPECT_EQ(q, std::to_string(quality));

    const auto segments = jpegtest::appAndComments(ours);
    ASSERT_FALSE(segments.empty());
    // With EXIF off, the file starts with JFIF APP0 and has no Exif segment.
    if (!exif) {
        EXPECT_EQ(segments[0].marker, 0xE0);
        EXPECT_FALSE(exifOf(ours).ok);
        return;
    }
    // EXIF in place of the JFIF header.
    EXPECT_EQ(segments[0].marker, 0xE1);
    const std::string report =
        testsupport::output("exiftool -validate -warning -a '" + dir.path() + "/ours.jpg' 2>&1", ok);
    EXPECT_EQ(report.find("Error"), std::string::npos) << report;
    EXPECT_EQ(report.find("Warning"), std::string::npos) << report;
}

// 5 x 2 x 2 x 2 x 2 = 80 runs.
INSTANTIATE_TEST_SUITE_P(Settings, JpegWriterOracle,
                         ::testing::Combine(::testing::Values(10, 50, 75, 90, 100), ::testing::Values(0, 40),
                                            ::testing::Bool(), ::testing::Bool(), ::testing::Bool()));

// ---- pixels ----

TEST(JpegWriter, ColoursKeepTheirChannelsAndGreyPalettesWriteOneComponent) {
    if (!testsupport::installed("djpeg")) GTEST_SKIP() << "djpeg is not installed";
    ScratchDir dir("jpegw");
    struct Case {
        const char* name;
        Image image;
        uint32_t components;
        uint8_t r, g, b;  // expected colour of every pixel
    };
    // Only the third byte of each 24-bit pixel is set, and the expected colour is pure red, so
    // each pixel stores blue, green, red in that order.
    Image red(16, 8, 24, 0);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 16; ++x) red.mutableTopRow(y)[3 * x + 2] = 255;
    Palette colours;
    colours.append(0, 0, 255);
    colours.append(255, 255, 0);
    Image blue = Image::indexed(16, 8, colours, 0);
    Palette greys;
    for (int i = 0; i < 4; ++i) greys.append(uint8_t(i * 60), uint8_t(i * 60), uint8_t(i * 60));
    // Index 2 is grey 120; a palette of greys alone is written with one component.
    Image grey = Image::indexed(16, 8, greys, 2);
    // Without a palette, index 200 is read as grey level 200.
    Image unpaletted = Image::indexed(16, 8, Palette(), 200);  // no palette: the grey ramp
    const Case cases[] = {{"red", red, 3, 255, 0, 0},
                          {"blue palette", blue, 3, 0, 0, 255},
                          {"grey palette", grey, 1, 120, 120, 120},
                          {"no palette", unpaletted, 1, 200, 200, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageDocument doc;
        doc.setImage(c.image);
        JfifSaveOptions options;
        // Quality 100 keeps every channel within the ±3 tolerance.
        options.coding.quality = 100;
        const Bytes file = writeJpeg(doc, options);
        EXPECT_EQ(jpegtest::frameOf(file).components, c.components);
        dir.save("x.jpg", file);
        const std::string pnm = jpegtest::djpeg(dir.path() + "/x.jpg");
        ASSERT_FALSE(pnm.empty());
        // The last pixel of the PNM (grey or RGB).
        const uint8_t* last = reinterpret_cast<const uint8_t*>(pnm.data() + pnm.size() - c.components);
        EXPECT_NEAR(last[0], c.r, 3);
        if (c.components == 3) {
            EXPECT_NEAR(last[1], c.g, 3);
            EXPECT_NEAR(last[2], c.b, 3);
        }
    }
}

// ---- resolution ----

TEST(JpegWriter, DensityFollowsTheResolutionRule) {
    struct Case {
        double x, y;
        ResolutionUnit unit;
        uint8_t wantUnit;
        uint16_t wantX, wantY;
    };
    const Case cases[] = {
        {11811, 11811, ResolutionUnit::Metre, 2, 118, 118},  // 118.11 per cm: off by 11
        {11850, 11850, ResolutionUnit::Metre, 1, 301, 301},  // 118.5 rounds to 119, off by 50: inches
        {300, 150, ResolutionUnit::Inch, 1, 300, 150},
        {72.5, 72.4, ResolutionUnit::Inch, 1, 73, 72},
        {1, 2, ResolutionUnit::None, 0, 1, 2},
        {0, 0, ResolutionUnit::Inch, 1, 1, 1},              // a density of 0 means nothing to readers
        {1e7, 70000, ResolutionUnit::Inch, 1, 65535, 65535},  // beyond the 16-bit fields
        {1e9, 1e9, ResolutionUnit::Metre, 2, 65535, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        // Converts the document's resolution into the JFIF unit byte and two 16-bit densities,
        // choosing the unit as the cases show.
        const JfifDensity d = jfifDensity({c.x, c.y, c.unit});
        EXPECT_EQ(d.unit, c.wantUnit);
        EXPECT_EQ(d.x, c.wantX);
        EXPECT_EQ(d.y, c.wantY);
    }
    // And the file says so.
    ImageDocument doc;
    doc.setImage(jpegtest::colourPicture(8, 8));
    doc.setResolution(11811, 11811, ResolutionUnit::Metre);
    const Bytes file = writeJpeg(doc, {});
    const auto segments = jpegtest::appAndComments(file);
    ASSERT_FALSE(segments.empty());
    ASSERT_EQ(segments[0].marker, 0xE0);
    const Bytes& app0 = segments[0].data;
    ASSERT_GE(app0.size(), 12u);
    EXPECT_EQ(std::memcmp(app0.data(), "JFIF\0", 5), 0);
    // JFIF APP0 holds the unit at byte 7 and the big-endian x and y densities at bytes 8 to 11.
    EXPECT_EQ(app0[7], 2);
    EXPECT_EQ(app0[8] << 8 | app0[9], 118);
    EXPECT_EQ(app0[10] << 8 | app0[11], 118);
}

// ---- EXIF ----

TEST(JpegWriter, ExifIsRebuiltForTheSavedPicture) {
    ImageDocument doc;
    doc.setImage(jpegtest::colourPicture(40, 30));
    addCameraExif(doc);
    doc.setResolution(300, 200, ResolutionUnit::Inch);
    doc.infoItems->push_back(std::make_shared<FileComment>("first"));
    // Only the last comment is written.
    doc.infoItems->push_back(std::make_shared<FileComment>("the last comment"));
    for (TiffByteOrder order : {TiffByteOrder::Intel, TiffByteOrder::Motorola}) {
        SCOPED_TRACE(int(order));
        // Each pass adds another header item, and the written EXIF must take the order of this
        // newest one.
        doc.infoItems->push_back(std::make_shared<TiffHeaderInfo>(order));
        const Bytes file = writeJpeg(doc, {});
        const tiffwrite_test::ParsedTiff exif = exifOf(file);
        ASSERT_TRUE(exif.ok);
        EXPECT_EQ(exif.order, order);
        const auto& page = exif.page;
        // Orientation is reset to 1.
        EXPECT_EQ(page.value(274), 1);
        EXPECT_EQ(page.value(282), 300);  // the document's resolution, not the camera's 72
        EXPECT_EQ(page.value(283), 200);
        // The unit 2 goes with a resolution in inches.
        EXPECT_EQ(page.value(296), 2);
        EXPECT_TRUE(page.has(271));
        EXPECT_TRUE(page.has(531));
        // Tag 256, which addCameraExif marks as a layout tag, is gone.
        EXPECT_FALSE(page.has(256));
        ASSERT_TRUE(page.sub.count(kTiffTagExifIFD));
        const auto& sub = page.sub.at(kTiffTagExifIFD);
        // The pixel dimensions now give the saved 40 x 30, not the camera's 4000 x 3000.
        EXPECT_EQ(sub.value(40962), 40);
        EXPECT_EQ(sub.value(40963), 30);
        EXPECT_TRUE(sub.has(36867));
        // Only one directory is written.
        EXPECT_FALSE(exif.secondPage);
        // The last comment of the list.
        const auto segments = jpegtest::appAndComments(file);
        ASSERT_EQ(segments.back().marker, 0xFE);
        EXPECT_EQ(std::string(segments.back().data.begin(), segments.back().data.end()), "the last comment");
    }
    // Metres are written as centimetres with unit 3.
    doc.setResolution(5000, 5000, ResolutionUnit::Metre);
    const auto page = exifOf(writeJpeg(doc, {})).page;
    // 5000 per metre becomes 50 per centimetre.
    EXPECT_EQ(page.value(282), 50);
    EXPECT_EQ(page.value(296), 3);
}

TEST(JpegWriter, ExifTooLargeForASegmentIsLeftOutWithAWarning) {
    ImageDocument doc;
    doc.setImage(jpegtest::colourPicture(8, 8));
    addCameraExif(doc);
    // A maker note that fills the segment on its own.
    addTag(doc, kTiffTagExifIFD, 37500, kTiffUndefined, 65520, Bytes(65520, 7));
    // Never cancels; it only records warnings.
    StopAt progress(UINT32_MAX);
    const Bytes file = writeJpeg(doc, {}, &progress);
    EXPECT_FALSE(exifOf(file).ok);
    EXPECT_EQ(jpegtest::appAndComments(file)[0].marker, 0xE0);  // a plain JFIF file
    // Exactly one warning, and it is the too-large one.
    EXPECT_EQ(progress.warnings, std::vector<uint32_t>{msg::JpegExifTooLarge});
    EXPECT_EQ(jpegtest::frameOf(file).width, 8u);

    // Just small enough: kept.
    doc.infoItems->pop_back();
    addTag(doc, kTiffTagExifIFD, 37500, kTiffUndefined, 64000, Bytes(64000, 7));
    StopAt quiet(UINT32_MAX);
    EXPECT_TRUE(exifOf(writeJpeg(doc, {}, &quiet)).ok);
    EXPECT_TRUE(quiet.warnings.empty());
}

TEST(JpegWriter, ExifSwitchedOffOrAbsentWritesAJfifHeader) {
    ImageDocument doc;
    doc.setImage(jpegtest::colourPicture(8, 8));
    // Without any EXIF, the file starts with JFIF APP0.
    EXPECT_EQ(jpegtest::appAndComments(writeJpeg(doc, {}))[0].marker, 0xE0);
    addCameraExif(doc);
    JfifSaveOptions off;
    off.exif = false;
    const Bytes file = writeJpeg(doc, off);
    EXPECT_EQ(jpegtest::appAndComments(file)[0].marker, 0xE0);
    EXPECT_FALSE(exifOf(file).ok);
}

// ---- failures ----

TEST(JpegWriter, TooWideFailsWithTheLibrarysMessage) {
    const FormatRegistry& registry = builtinFormats();
    for (uint32_t width : {65500u, 65501u}) {
        auto doc = std::make_shared<ImageDocument>();
        doc->setImage(Image(width, 1, 24, 128));
        MemoryOutFile out;
        Progress progress;
        SaveOptions options;
        // Failure comes back as a message id from saveDocument, not as an exception. 65500 still
        // works, and 65501 fails.
        const uint32_t result = saveDocument(registry, *doc, "JFIF", out, progress, options);
        EXPECT_EQ(result, width > 65500 ? uint32_t(msg::JpegImageTooBig) : 0u) << width;
    }
}

TEST(JpegWriter, CancelStopsTheWrite) {
    ImageDocument doc;
    doc.setImage(jpegtest::colourPicture(16, 40));
    // Cancels once 5 rows are done of the 40.
    StopAt progress(5);
    MemoryOutFile out;
    WriteJFIF writer(out, {});
    EXPECT_THROW(writer.write(doc, progress), OUTFILEERROR);
}

// ---- the command ----

TEST(JpegWriter, ConvertWritesJpegByNameOrByCode) {
    if (!testsupport::installed("djpeg")) GTEST_SKIP() << "djpeg is not installed";
    ScratchDir dir("jpegw");
    const std::string ppm = dir.path() + "/in.ppm";
    dir.save("in.ppm", jpegtest::ppmOf(jpegtest::colourPicture(20, 10)));
    // A PNG to start from, written by Tabrix itself.
    const std::string png = dir.path() + "/in.png";
    ImageDocument doc;
    doc.setImage(jpegtest::colourPicture(20, 10));
    {
        MemoryOutFile out;
        Progress progress;
        // The PNG format code is four characters, with a trailing space.
        ASSERT_EQ(saveDocument(builtinFormats(), doc, "PNG ", out, progress, SaveOptions{}), 0u);
        dir.save("in.png", out.data());
    }
    const std::string bin = TABRIX_BINARY;
    // Covers the format given as jpg, given as jfif, and bare --convert with the .jpg output name.
    for (const std::string& args : {std::string("--convert jpg"), std::string("--convert jfif"), std::string("--convert")}) {
        SCOPED_TRACE(args);
        const std::string out = dir.path() + "/out.jpg";
        // Removes the previous pass's output, so a stale file cannot pass the checks.
        std::filesystem::remove(out);
        const auto r = testsupport::runCommand(bin + " " + args + " '" + png +
                                               "' --set 'SaveOptions\\JFIF\\Quality=100' -o '" + out + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        const Bytes file = testsupport::readFile(out);
        EXPECT_EQ(jpegtest::frameOf(file).width, 20u);
        EXPECT_FALSE(jpegtest::djpeg(out).empty());
    }
}

}  // namespace
}  // namespace tabrix
