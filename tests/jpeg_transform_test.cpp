// Lossless JPEG transformation: the result of every code over files of every
// sampling, checked against jpegtran; markers, EXIF, trailing bytes; and the
// command's in-place rules (atomic, links, read-only, nothing to do).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "codecs/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_write.h"
#include "formats/jpeg/transform.h"
#include "tests/jpeg_test_helpers.h"
#include "tests/test_support.h"

namespace tabrix {
namespace {

using jpegtest::Bytes;
using jpegtest::Segment;
using testsupport::ScratchDir;

// Indexed by the numeric value of JpegTransform. The loop below starts at 1, so entry 0 is never
// used, and entries 1 to 7 must name the jpegtran option with the same effect as that code.
const char* const kJpegtranOp[8] = {"",           "-flip horizontal", "-flip vertical", "-transpose",
                                    "-transverse", "-rotate 90",       "-rotate 180",    "-rotate 270"};

// Holds what the transform reported and what it wrote. The bytes stay empty whenever the transform
// writes nothing, which the refusal and nothing-to-do checks rely on.
struct Transformed {
    JpegTransformResult result;
    Bytes bytes;
};

// Runs transformJPEG into an in-memory file with a Progress that never stops. Any JFIFERROR or
// OUTFILEERROR reaches the caller, which the failure tests catch.
Transformed transform(const Bytes& source, JpegTransform code, JpegTransformOptions options = {}) {
    MemoryOutFile out;
    Progress progress;
    Transformed t;
    t.result = transformJPEG(source, code, out, progress, options);
    t.bytes = out.data();
    return t;
}

// "Exif", two zero bytes, a TIFF structure with Orientation and the Exif
// pixel dimensions, written by the shared directory writer.
Bytes exifSegment(uint16_t orientation, TiffByteOrder order, uint32_t width, uint32_t height) {
    // The Orientation value keeps only its low byte, enough for codes 0 to 9. The width is stored
    // as a SHORT from its low 16 bits and the height as a LONG from its low 16 bits. Every value
    // is given in Intel order, while exifBlock receives the order wanted for the whole block.
    std::vector<TiffRawEntry> entries;
    entries.push_back({0, 271, kTiffAscii, 4, {'C', 'a', 'm', 0}, TiffByteOrder::Intel});
    entries.push_back({0, 274, kTiffShort, 1, {uint8_t(orientation), 0}, TiffByteOrder::Intel});
    entries.push_back({kTiffTagExifIFD, 40962, kTiffShort, 1, {uint8_t(width), uint8_t(width >> 8)},
                       TiffByteOrder::Intel});
    entries.push_back({kTiffTagExifIFD, 40963, kTiffLong, 1,
                       {uint8_t(height), uint8_t(height >> 8), 0, 0}, TiffByteOrder::Intel});
    return exifBlock(entries, order);
}

// source with segments put right after its SOI, in this order.
Bytes withSegments(const Bytes& source, const std::vector<Segment>& segments, bool dropApp0 = false) {
    // Starts with the source's two SOI bytes, so the added segments come before anything the
    // source had, including its JFIF APP0.
    Bytes out(source.begin(), source.begin() + 2);
    for (const Segment& s : segments) {
        out.push_back(0xFF);
        out.push_back(s.marker);
        // The big-endian length counts its own two bytes plus the payload, so a 3-byte comment
        // gets length 5.
        out.push_back(uint8_t((s.data.size() + 2) >> 8));
        out.push_back(uint8_t(s.data.size() + 2));
        out.insert(out.end(), s.data.begin(), s.data.end());
    }
    size_t at = 2;
    // When asked, skips the source's first segment if it is APP0: 2 marker bytes plus the length
    // held in bytes 4 and 5.
    if (dropApp0 && source[3] == 0xE0) at += 2 + (size_t(source[4]) << 8 | source[5]);
    out.insert(out.end(), source.begin() + long(at), source.end());
    return out;
}

// A JPEG of a picture with detail everywhere, coded by Tabrix's writer.
Bytes ourJpeg(uint32_t w, uint32_t h) {
    // Uses default save options, so the result begins with a JFIF APP0 and has no EXIF. Callers
    // pick sizes that are multiples of 16 where nothing may be trimmed.
    ImageDocument doc;
    doc.setImage(jpegtest::colourPicture(w, h));
    MemoryOutFile out;
    Progress progress;
    WriteJFIF(out, {}).write(doc, progress);
    return out.data();
}

// Reads only the first APP1 that starts with "Exif\0\0" and has room for a TIFF header (6 + 8
// bytes). If that one fails to parse, the result is nullopt and later segments are not tried. A
// parent of 0 means the main directory; otherwise the parent tag's sub-directory is opened, and
// the first value of the tag is returned.
std::optional<uint32_t> exifValue(const Bytes& jpeg, uint16_t parent, uint16_t tag) {
    for (const Segment& s : jpegtest::appAndComments(jpeg)) {
        if (s.marker != 0xE1 || s.data.size() < 14 || std::memcmp(s.data.data(), "Exif\0\0", 6) != 0) continue;
        MemoryInStream in(s.data.data() + 6, s.data.size() - 6);
        TiffDirectoryReader reader(in);
        if (!reader.readHeader() || !reader.readNextDirectory()) return std::nullopt;
        if (parent == 0) return reader.find(tag) ? reader.integer(0) : std::nullopt;
        if (!reader.find(parent)) return std::nullopt;
        auto sub = reader.openSubDirectory();
        return sub && sub->find(tag) ? sub->integer(0) : std::nullopt;
    }
    return std::nullopt;
}

// ---- against jpegtran ----

struct CorpusFile {
    const char* name;
    const char* make;  // shell command; $IN is a PPM of the size, $OUT the JPEG
    uint32_t width, height;
};

// Sizes such as 61 x 45 and 33 x 17 leave partial MCUs, so trimming is compared with jpegtran
// -trim. The 48 x 32 file fills whole 16 x 16 MCUs, and the 1 x 1 files test the smallest frame.
// The CMYK files come from ImageMagick because cjpeg is not asked for CMYK here.
const CorpusFile kCorpus[] = {
    {"420", "cjpeg -sample 2x2 -outfile $OUT $IN", 61, 45},
    {"422", "cjpeg -sample 2x1 -outfile $OUT $IN", 61, 45},
    {"411", "cjpeg -sample 4x1 -outfile $OUT $IN", 61, 45},
    {"444", "cjpeg -sample 1x1 -outfile $OUT $IN", 61, 45},
    {"grey", "cjpeg -grayscale -outfile $OUT $IN", 61, 45},
    {"progressive", "cjpeg -progressive -sample 2x2 -outfile $OUT $IN", 61, 45},
    {"progressive-444", "cjpeg -progressive -sample 1x1 -outfile $OUT $IN", 61, 45},
    {"progressive-grey", "cjpeg -progressive -grayscale -outfile $OUT $IN", 33, 17},
    {"restart", "cjpeg -restart 1 -sample 2x2 -outfile $OUT $IN", 61, 45},
    {"odd", "cjpeg -sample 2x2 -outfile $OUT $IN", 33, 17},
    {"whole-mcus", "cjpeg -sample 2x2 -outfile $OUT $IN", 48, 32},
    {"tiny", "cjpeg -sample 2x2 -outfile $OUT $IN", 1, 1},
    {"tiny-grey", "cjpeg -grayscale -outfile $OUT $IN", 1, 1},
    {"cmyk", "convert $IN -colorspace CMYK -quality 90 $OUT", 37, 21},
    {"progressive-cmyk", "convert $IN -colorspace CMYK -interlace JPEG -quality 90 $OUT", 37, 21},
};

// What a file decodes to, by djpeg, or ImageMagick where djpeg has no PNM
// form (CMYK).
std::string decoded(const std::string& path, bool cmyk) {
    // Returns an empty string when decoding fails, so callers must check for empty before
    // comparing two results.
    if (!cmyk) return jpegtest::djpeg(path);
    bool ok = false;
    const std::string out = testsupport::output("convert '" + path + "' -depth 8 rgb:- 2>/dev/null", ok);
    return ok ? out : std::string();
}

TEST(JpegTransform, EveryCodeMatchesJpegtranOverTheCorpus) {
    // Each of the four tools is needed: cjpeg and convert make the corpus, jpegtran makes the
    // reference, and djpeg or convert decode both.
    for (const char* tool : {"djpeg", "cjpeg", "jpegtran", "convert"})
        if (!testsupport::installed(tool)) GTEST_SKIP() << tool << " is not installed";
    ScratchDir dir("jpegt");
    ASSERT_FALSE(dir.path().empty());
    for (const CorpusFile& f : kCorpus) {
        const std::string in = dir.path() + "/" + f.name + ".ppm", src = dir.path() + "/" + f.name + ".jpg";
        // The picture uses seed 7 at the corpus file's own size.
        dir.save(std::string(f.name) + ".ppm", jpegtest::ppmOf(jpegtest::colourPicture(f.width, f.height, 7)));
        std::string make = f.make;
        // Each placeholder appears once and is replaced by a quoted path.
        make.replace(make.find("$OUT"), 4, "'" + src + "'");
        make.replace(make.find("$IN"), 3, "'" + in + "'");
        ASSERT_TRUE(testsupport::run(make)) << make;
        const Bytes source = testsupport::readFile(src);
        const bool cmyk = std::string(f.name).find("cmyk") != std::string::npos;
        // A CMYK file must really have four components, or it tests nothing; the file is reported
        // and skipped rather than ending the whole loop.
        if (cmyk && jpegtest::frameOf(source).components != 4) {
            ADD_FAILURE() << "ImageMagick made no CMYK JPEG";
            continue;
        }
        // Our output keeps the source's progressiveness, so jpegtran is asked for -progressive to
        // match.
        const bool progressive = jpegtest::frameOf(source).progressive;
        for (uint32_t code = 1; code <= 7; ++code) {
            SCOPED_TRACE(std::string(f.name) + " code " + std::to_string(code));
            const Transformed ours = transform(source, JpegTransform(code));
            // An explicit code is always applied as given, unlike FromExif.
            ASSERT_EQ(uint32_t(ours.result.applied), code);
            const std::string oursPath = dir.path() + "/ours.jpg", refPath = dir.path() + "/ref.jpg";
            dir.save("ours.jpg", ours.bytes);
            // -trim matches our default of dropping partial edge blocks, and -copy all keeps the
            // markers.
            ASSERT_TRUE(testsupport::run(std::string("jpegtran ") + kJpegtranOp[code] + " -trim -copy all" +
                                         (progressive ? " -progressive" : "") + " -outfile '" + refPath + "' '" +
                                         src + "'"));
            const Bytes ref = testsupport::readFile(refPath);
            const jpegtest::Frame a = jpegtest::frameOf(ours.bytes), b = jpegtest::frameOf(ref);
            EXPECT_EQ(a.width, b.width);
            EXPECT_EQ(a.height, b.height);
            EXPECT_EQ(a.width, ours.result.width);
            EXPECT_EQ(a.height, ours.result.height);
            EXPECT_EQ(a.components, b.components);
            EXPECT_EQ(a.progressive, progressive);
            const std::string pixels = decoded(oursPath, cmyk);
            ASSERT_FALSE(pixels.empty()) << "the result does not decode cleanly";
            // Only the decoded pixels are compared, because the two programs may code their
            // Huffman tables differently.
            EXPECT_TRUE(pixels == decoded(refPath, cmyk)) << "pixels differ from jpegtran's";
            // Tables counted before coding (edge padding included) and scans
            // coded on two threads give the file one library coder writes.
            JpegTransformOptions oneCoder;
            // With both switches off, the bytes must be identical, so counting symbols first and
            // splitting the scans may not change a single output byte.
            oneCoder.countSymbolsFirst = false;
            oneCoder.splitProgressiveScans = false;
            EXPECT_TRUE(transform(source, JpegTransform(code), oneCoder).bytes == ours.bytes)
                << "the result differs from the library's own optimised coding";
        }
    }
}

// ---- trimming ----

TEST(JpegTransform, PartialEdgeBlocksAreDroppedAndCounted) {
    // 4:2:0 (16 x 16 MCUs), 1000 x 750: 750 = 46 x 16 + 14.
    if (!testsupport::installed("cjpeg")) GTEST_SKIP() << "cjpeg is not installed";
    // Along the width, 1000 = 62 x 16 + 8, so a move of the right edge drops 8 columns.
    ScratchDir dir("jpegt");
    dir.save("in.ppm", jpegtest::ppmOf(jpegtest::colourPicture(1000, 750)));
    ASSERT_TRUE(testsupport::run("cjpeg -sample 2x2 -outfile '" + dir.path() + "/x.jpg' '" + dir.path() + "/in.ppm'"));
    const Bytes source = dir.load("x.jpg");
    struct Case {
        JpegTransform code;
        uint32_t width, height, droppedColumns, droppedRows;
    };
    // An edge that stays at the right or bottom keeps its partial blocks, so Transpose drops
    // nothing. Rotate90 turns the old bottom edge into the left edge: width 750 - 14 = 736, height
    // 1000, 14 rows dropped. Rotate270 moves the old right edge to the top: height 1000 - 8 = 992,
    // 8 columns dropped.
    const Case cases[] = {
        {JpegTransform::MirrorLeftRight, 992, 750, 8, 0}, {JpegTransform::MirrorTopBottom, 1000, 736, 0, 14},
        {JpegTransform::Transpose, 750, 1000, 0, 0},      {JpegTransform::Transverse, 736, 992, 8, 14},
        {JpegTransform::Rotate90, 736, 1000, 0, 14},      {JpegTransform::Rotate180, 992, 736, 8, 14},
        {JpegTransform::Rotate270, 750, 992, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(uint32_t(c.code));
        const Transformed t = transform(source, c.code);
        EXPECT_EQ(t.result.width, c.width);
        EXPECT_EQ(t.result.height, c.height);
        EXPECT_EQ(t.result.droppedColumns, c.droppedColumns);
        EXPECT_EQ(t.result.droppedRows, c.droppedRows);
        // The frame in the written bytes must agree with the reported width.
        EXPECT_EQ(jpegtest::frameOf(t.bytes).width, c.width);
        // Perfect refuses exactly the ones that drop something, writing nothing.
        JpegTransformOptions perfect;
        perfect.perfect = true;
        const Transformed p = transform(source, c.code, perfect);
        // perfect refuses only the cases that would drop columns or rows, and never the lossless
        // ones.
        EXPECT_EQ(p.result.refused, c.droppedColumns || c.droppedRows);
        // Refusal and an empty output go together: a refused run writes nothing, and an accepted
        // one always writes bytes.
        EXPECT_EQ(p.bytes.empty(), p.result.refused);
    }
}

// ---- markers, EXIF, trailing bytes ----

TEST(JpegTransform, MarkersKeepTheirOrderAndExifIsCorrected) {
    // Whole MCUs both ways, so nothing is trimmed.
    const Bytes plain = ourJpeg(48, 32);
    // Both TIFF byte orders are tried, so the rewrite of the EXIF block must keep the order it
    // found.
    for (TiffByteOrder order : {TiffByteOrder::Intel, TiffByteOrder::Motorola}) {
        SCOPED_TRACE(int(order));
        // These go before the writer's own JFIF APP0, giving the order COM, APP1, APP2, APP14,
        // COM, APP0 that the result must repeat.
        const std::vector<Segment> added = {
            {0xFE, {'o', 'n', 'e'}},
            {0xE1, exifSegment(6, order, 48, 32)},
            {0xE2, Bytes(300, 0x5A)},
            {0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1}},
            {0xFE, {'t', 'w', 'o'}},
        };
        const Bytes source = withSegments(plain, added);
        const std::vector<Segment> before = jpegtest::appAndComments(source);
        // Orientation 6 maps to Rotate90, as the table in the next test also shows.
        const Transformed t = transform(source, JpegTransform::FromExif);
        EXPECT_EQ(t.result.applied, JpegTransform::Rotate90);
        const std::vector<Segment> after = jpegtest::appAndComments(t.bytes);
        // No second JFIF or Adobe segment, and everything where it was.
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].marker, before[i].marker) << i;
            // Only the APP1 payload may differ, because the orientation and dimensions inside it
            // are rewritten.
            if (after[i].marker != 0xE1) {
                EXPECT_TRUE(after[i].data == before[i].data) << i;
            }
        }
        // After the rotation, orientation becomes 1 and the 48 x 32 dimensions are swapped to 32 x
        // 48.
        EXPECT_EQ(exifValue(t.bytes, 0, 274), 1u);
        EXPECT_EQ(exifValue(t.bytes, kTiffTagExifIFD, 40962), 32u);
        EXPECT_EQ(exifValue(t.bytes, kTiffTagExifIFD, 40963), 48u);
        EXPECT_EQ(jpegExifOrientation(t.bytes), 1u);
        // Upright now: a second auto does nothing.
        EXPECT_TRUE(transform(t.bytes, JpegTransform::FromExif).result.nothingToDo());
    }
}

TEST(JpegTransform, AutoTakesTheFirstExifSegmentWhereverItStands) {
    const Bytes plain = ourJpeg(32, 16);  // starts with its JFIF APP0
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::optional<JpegTransform> expected;  // none: nothing to do
    };
    // Only the first Exif APP1 is read, even when it comes after other segments. An upright first
    // block hides a later rotated one. An APP1 without the Exif prefix, an out-of-range
    // orientation and an unreadable TIFF all mean nothing to do.
    const Case cases[] = {
        {"after JFIF", {{0xE1, exifSegment(3, TiffByteOrder::Intel, 32, 16)}}, JpegTransform::Rotate180},
        {"after a comment", {{0xFE, {'x'}}, {0xE1, exifSegment(8, TiffByteOrder::Motorola, 32, 16)}},
         JpegTransform::Rotate270},
        {"two blocks: the first counts",
         {{0xE1, exifSegment(1, TiffByteOrder::Intel, 32, 16)}, {0xE1, exifSegment(6, TiffByteOrder::Intel, 32, 16)}},
         std::nullopt},
        {"XMP is not Exif", {{0xE1, {'h', 't', 't', 'p', ':', '/', '/'}}}, std::nullopt},
        {"orientation 1", {{0xE1, exifSegment(1, TiffByteOrder::Intel, 32, 16)}}, std::nullopt},
        {"orientation 9", {{0xE1, exifSegment(9, TiffByteOrder::Intel, 32, 16)}}, std::nullopt},
        {"broken TIFF", {{0xE1, {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0}}}, std::nullopt},
        {"no EXIF", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Transformed t = transform(withSegments(plain, c.segments), JpegTransform::FromExif);
        if (!c.expected) {
            // Nothing to do writes no bytes at all.
            EXPECT_TRUE(t.result.nothingToDo());
            EXPECT_TRUE(t.bytes.empty());
        } else {
            EXPECT_EQ(t.result.applied, *c.expected);
            EXPECT_FALSE(t.bytes.empty());
        }
    }
    // Orientation code table.
    const std::optional<JpegTransform> table[] = {std::nullopt,
                                                  std::nullopt,
                                                  JpegTransform::MirrorLeftRight,
                                                  JpegTransform::Rotate180,
                                                  JpegTransform::MirrorTopBottom,
                                                  JpegTransform::Transpose,
                                                  JpegTransform::Rotate90,
                                                  JpegTransform::Transverse,
                                                  JpegTransform::Rotate270,
                                                  std::nullopt};
    for (uint32_t o = 0; o < 10; ++o) EXPECT_EQ(transformForOrientation(o), table[o]) << o;
}

TEST(JpegTransform, BytesAfterTheEndOfImageFollowTheNewOne) {
    Bytes source = ourJpeg(24, 16);
    // The trailer starts with an SOI marker, so the transform must stop at the first EOI and copy
    // what follows unchanged.
    const std::string trailer = "\xFF\xD8 second picture or maker data";
    source.insert(source.end(), trailer.begin(), trailer.end());
    const Transformed t = transform(source, JpegTransform::Rotate180);
    // Requires room for the trailer plus the two EOI bytes before it.
    ASSERT_GT(t.bytes.size(), trailer.size() + 2);
    EXPECT_EQ(std::string(t.bytes.end() - long(trailer.size()), t.bytes.end()), trailer);
    // The new image's EOI must sit right before the copied trailer.
    const size_t eoi = t.bytes.size() - trailer.size() - 2;
    EXPECT_EQ(t.bytes[eoi], 0xFF);
    EXPECT_EQ(t.bytes[eoi + 1], 0xD9);
}

// ---- failures ----

TEST(JpegTransform, DamagedOrHostileSourcesFail) {
    const Bytes good = ourJpeg(64, 48);
    struct Case {
        const char* name;
        Bytes source;
        uint32_t message;
    };
    // Cut at two thirds, which ends inside the entropy-coded data.
    Bytes truncated(good.begin(), good.begin() + long(good.size() * 2 / 3));
    Bytes corrupt = good;
    // A marker in the middle of the entropy-coded data.
    corrupt[good.size() - 40] = 0xFF;
    // This is RST5 placed 40 bytes before the end. The exact message is not fixed, so only the
    // exception type is checked below.
    corrupt[good.size() - 39] = 0xD0 + 5;
    const Case cases[] = {
        {"truncated", truncated, msg::JpegWarnJpegEof},
        {"empty", {}, msg::JpegInputEmpty},
        {"not JPEG", {'G', 'I', 'F', '8', '9', 'a'}, msg::JpegNoSoi},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            transform(c.source, JpegTransform::Rotate90);
            ADD_FAILURE() << "no failure";
        } catch (JFIFERROR e) {
            // The thrown value is an offset that kJfifMessageBase turns into a message id.
            EXPECT_EQ(kJfifMessageBase + uint32_t(e), c.message);
        }
    }
    EXPECT_THROW(transform(corrupt, JpegTransform::Rotate90), JFIFERROR);
    // The coefficient arrays stay within the bound.
    JpegTransformOptions small;
    // 4096 bytes is too little for the coefficients of a 64 x 48 picture, so the transform must
    // fail with out-of-memory.
    small.memoryLimit = 4096;
    try {
        transform(good, JpegTransform::Rotate90, small);
        ADD_FAILURE() << "no failure";
    } catch (JFIFERROR e) {
        EXPECT_EQ(kJfifMessageBase + uint32_t(e), uint32_t(msg::JpegOutOfMemory));
    }
}

TEST(JpegTransform, CancelStops) {
    // Asks to stop at the first step, so even the first progress call cancels.
    class Stop : public Progress {
        bool step(uint32_t, uint32_t) override { return true; }
    } stop;
    MemoryOutFile out;
    EXPECT_THROW(transformJPEG(ourJpeg(64, 64), JpegTransform::Rotate90, out, stop), OUTFILEERROR);
}

// A progressive result is coded on two threads; a stop at any step ends
// both, and one that comes too late changes nothing.
TEST(JpegTransform, CancelStopsBothCodersAtAnyStep) {
    ImageDocument doc;
    doc.setImage(jpegtest::colourPicture(160, 96));
    MemoryOutFile source;
    Progress quiet;
    JfifSaveOptions progressive;
    progressive.progressive = true;
    // A progressive source, so the result is progressive too.
    WriteJFIF(source, progressive).write(doc, quiet);
    // Stops on call n + 1: with n = 0 the first call stops, and with n = 1 the second.
    class StopAfter : public Progress {
    public:
        explicit StopAfter(int n) : left_(n) {}
        int steps = 0;
        bool step(uint32_t, uint32_t) override {
            ++steps;
            return --left_ < 0;
        }

    private:
        int left_;
    };
    // The bytes of an uncancelled run, which any run that finishes must reproduce.
    const Transformed whole = transform(source.data(), JpegTransform::Rotate270);
    // A limit too large to reach, so this run only counts the steps of a full transform.
    StopAfter counter(1 << 30);
    MemoryOutFile counted;
    transformJPEG(source.data(), JpegTransform::Rotate270, counted, counter);
    // More than 4 steps are needed for the sweep below to stop at several different points.
    ASSERT_GT(counter.steps, 4);
    // Tries about 40 stop points from 0 up to steps. The last one, n = steps, stops on a call that
    // never comes, so that run must finish with identical bytes.
    for (int n = 0; n <= counter.steps; n += std::max(1, counter.steps / 40)) {
        SCOPED_TRACE("stop after step " + std::to_string(n));
        StopAfter stopper(n);
        MemoryOutFile out;
        try {
            transformJPEG(source.data(), JpegTransform::Rotate270, out, stopper);
            EXPECT_TRUE(out.data() == whole.bytes);
        } catch (OUTFILEERROR e) {
            // A run that does not finish must fail as Cancelled and with no other error.
            EXPECT_EQ(e, OUTFILEERROR::Cancelled);
        }
    }
}

// ---- the command ----

class JpegTransformCommand : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        // 48 x 32 fills whole MCUs, so rot90 gives exactly 32 x 48.
        source = ourJpeg(48, 32);  // whole MCUs: nothing is trimmed
    }
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }
    testsupport::CliRun tabrix(const std::string& args) const {
        // Runs the built binary through the shell; arguments are quoted by the callers.
        return testsupport::runCommand(std::string(TABRIX_BINARY) + " " + args);
    }
    // The files in the folder: one more than the test made is a temporary file left behind.
    size_t entries() const {
        return size_t(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
    }

    ScratchDir dir{"jpegt"};
    Bytes source;
};

TEST_F(JpegTransformCommand, InPlaceReplacesTheFileKeepingItsMode) {
    dir.save("a.jpg", source);
    ASSERT_EQ(chmod(path("a.jpg").c_str(), 0640), 0);
    // Only root may give a file away; anyone else keeps their own.
    const bool root = geteuid() == 0;
    if (root) {
        // The ids are arbitrary values that no real user need own; the replacement must carry them
        // over.
        ASSERT_EQ(chown(path("a.jpg").c_str(), 1234, 4321), 0);
    }
    const auto r = tabrix("--jpeg-transform rot90 '" + path("a.jpg") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes after = dir.load("a.jpg");
    EXPECT_EQ(jpegtest::frameOf(after).width, 32u);
    EXPECT_EQ(jpegtest::frameOf(after).height, 48u);
    struct stat st;
    ASSERT_EQ(stat(path("a.jpg").c_str(), &st), 0);
    // The replaced file keeps the 0640 permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    // Only a.jpg remains, so no temporary file was left behind.
    EXPECT_EQ(entries(), 1u);

    // -o writes elsewhere and leaves the source.
    const auto o = tabrix("--jpeg-transform mirror '" + path("a.jpg") + "' -o '" + path("b.jpg") + "'");
    EXPECT_EQ(o.status, 0) << o.err;
    // The source is byte-for-byte the rot90 result written above.
    EXPECT_TRUE(dir.load("a.jpg") == after);
    // a.jpg is already 32 x 48, and mirroring keeps the width at 32.
    EXPECT_EQ(jpegtest::frameOf(dir.load("b.jpg")).width, 32u);
}

TEST_F(JpegTransformCommand, AutoOnAnUprightFileTouchesNothing) {
    dir.save("up.jpg", withSegments(source, {{0xE1, exifSegment(1, TiffByteOrder::Intel, 48, 32)}}));
    struct stat before, after;
    ASSERT_EQ(stat(path("up.jpg").c_str(), &before), 0);
    const Bytes bytes = dir.load("up.jpg");
    const auto r = tabrix("--jpeg-transform auto '" + path("up.jpg") + "'");
    EXPECT_EQ(r.status, 0);
    // An upright file exits with status 0 and reports nothing to do on stderr.
    EXPECT_NE(r.err.find(loadString(msg::JpegTransformNothingToDo)), std::string::npos) << r.err;
    ASSERT_EQ(stat(path("up.jpg").c_str(), &after), 0);
    // The same inode and modification time show the file was neither replaced nor rewritten.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(dir.load("up.jpg") == bytes);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(JpegTransformCommand, FailuresLeaveTheSourceAsItWas) {
    const Bytes large = ourJpeg(200, 150);
    // Half of a 200 x 150 file stops inside the coded data.
    Bytes truncated(large.begin(), large.begin() + long(large.size() / 2));
    dir.save("cut.jpg", truncated);
    dir.save("ro.jpg", source);
    ASSERT_EQ(chmod(path("ro.jpg").c_str(), 0444), 0);
    // 33 x 17 leaves a partial block row: 17 = 16 + 1.
    dir.save("odd.jpg", ourJpeg(33, 17));
    const Bytes odd = dir.load("odd.jpg");
    struct Case {
        const char* args;
        const char* file;
        std::string message;
        int status;
    };
    const Case cases[] = {
        {"rot90", "cut.jpg", std::string(loadString(msg::JpegWarnJpegEof)), 1},
        {"rot90", "ro.jpg", "Unable to write file", 1},
        {"rot90 --perfect", "odd.jpg", "cannot be exact", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes before = dir.load(c.file);
        const auto r = tabrix(std::string("--jpeg-transform ") + c.args + " '" + path(c.file) + "'");
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Each failure leaves the file exactly as it was.
        EXPECT_TRUE(dir.load(c.file) == before);
    }
    // Only cut.jpg, ro.jpg and odd.jpg exist.
    EXPECT_EQ(entries(), 3u);  // no temporary file left

    // Without --perfect the edge rows go, with a warning that counts them.
    const auto r = tabrix("--jpeg-transform rot90 '" + path("odd.jpg") + "'");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("warning: 0 pixel columns and 1 pixel rows"), std::string::npos) << r.err;
    // The new width is the old height 17 less the 1 dropped row.
    EXPECT_EQ(jpegtest::frameOf(dir.load("odd.jpg")).width, 16u);
    EXPECT_FALSE(dir.load("odd.jpg") == odd);
}

TEST_F(JpegTransformCommand, ReadOnlyFileIsReportedWith12248) {
    // Marked read-only for everyone: refused even where the system would
    // let this user write (root).
    dir.save("ro.jpg", source);
    // The mode gives write permission to no one.
    ASSERT_EQ(chmod(path("ro.jpg").c_str(), 0444), 0);
    const auto r = tabrix("--jpeg-transform rot180 '" + path("ro.jpg") + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to write file " + path("ro.jpg")),
              std::string::npos)
        << r.err;
    // The refused file keeps its bytes.
    EXPECT_TRUE(dir.load("ro.jpg") == source);
}

TEST_F(JpegTransformCommand, LinksAreFollowedAndOtherFilesRefused) {
    std::filesystem::create_directory(path("real"));
    dir.save("real/x.jpg", source);
    // The link sits in the scratch directory, and its target is in real/.
    std::filesystem::create_symlink(path("real/x.jpg"), path("link.jpg"));
    const auto r = tabrix("--jpeg-transform rot270 '" + path("link.jpg") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    // The link itself stays a link; only the file it points to is replaced.
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.jpg")));
    EXPECT_EQ(jpegtest::frameOf(dir.load("real/x.jpg")).width, 32u);
    EXPECT_EQ(jpegtest::frameOf(dir.load("real/x.jpg")).height, 48u);
    // Nothing extra is left beside the target, so any temporary file was made and removed there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("real")), {}), 1);

    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // A FIFO and a directory are both refused with status 1.
    for (const char* name : {"fifo", "real"}) {
        SCOPED_TRACE(name);
        const auto refused = tabrix("--jpeg-transform rot90 '" + path(name) + "'");
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("not a regular file"), std::string::npos) << refused.err;
    }
    const auto usage = tabrix("--jpeg-transform spin '" + path("link.jpg") + "'");
    // An unknown operation name is a usage error and exits with status 64.
    EXPECT_EQ(usage.status, 64);
    const auto two = tabrix("--jpeg-transform rot90 a.jpg b.jpg -o c.jpg");
    // Two inputs with -o is also a usage error.
    EXPECT_EQ(two.status, 64);
}

}  // namespace
}  // namespace tabrix
