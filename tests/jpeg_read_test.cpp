// JPEG reading: pixels against djpeg for every coding process cjpeg writes,
// reduced-size loading against djpeg's scaled output, orientation and CMYK
// against reference pictures, EXIF items against exiftool, and a pile of
// damaged and hostile files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <jpeglib.h>

#include "core/fileinfo.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "formats/jpeg/exif.h"
#include "formats/jpeg/jpeg.h"
#include "formats/registry.h"
#include "formats/tiff/tiff_items.h"
#include "platform/files.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

// Input JPEGs live under the corpus directory; the reference pictures compared against them (PAM
// files) live under the jpeg directory.
const std::string kJpegCorpus = kData + "/corpus/jpeg/";
const std::string kJpegRefs = kData + "/jpeg/";

// Pairs the loaded document with the value loadDocument returned; the tests treat 0 as success,
// while warnings travel separately in doc.errorMessageId.
struct Loaded {
    ImageDocument doc;
    uint32_t message = 0;
    // Flattens the image and its alpha mask into one RGBA buffer so pictures from any path can be
    // compared pixel by pixel.
    Rgba picture() const { return toRgba(doc.image(), doc.alphaMask); }
    // Dereferences without a check; this only works because load always gives the document a fresh
    // item list.
    const InfoItemList& items() const { return *doc.infoItems; }
};

// thumbnailSize asks for a reduced-size load. bufferSize is handed to the memory stream, and the
// chunking test varies it to show the result does not depend on how the bytes arrive.
Loaded load(const Bytes& bytes, uint32_t thumbnail = 0, uint32_t bufferSize = 0) {
    Loaded r;
    r.doc.thumbnailSize = thumbnail;
    // The list must exist before loading so the reader has somewhere to put comment and EXIF
    // items, and so items() can dereference it afterwards.
    r.doc.infoItems = std::make_shared<InfoItemList>();
    MemoryInStream s(bytes.data(), bytes.size(), bufferSize);
    // A plain ReadProgress: nothing watches rows or asks the load to stop early.
    ReadProgress quiet;
    r.message = loadDocument(builtinFormats(), s, r.doc, quiet);
    return r;
}

// Relies on the JPEG warning ids being numbered consecutively from JpegWarnAdobeXform to
// JpegWarnTooMuchData; an id outside that span counts as a failure message, not a warning.
bool isJpegWarning(uint32_t id) { return id >= msg::JpegWarnAdobeXform && id <= msg::JpegWarnTooMuchData; }

// ---------------------------------------------------------------- oracles

// P5 or P6 with MAXVAL 255, as djpeg writes them.
Rgba parsePnm(const Bytes& b) {
    // Only the first 64 bytes are parsed as text, which is enough for the magic, the two sizes and
    // MAXVAL that djpeg writes.
    std::string header(b.begin(), b.begin() + std::min<size_t>(b.size(), 64));
    std::istringstream in(header);
    std::string magic;
    uint32_t w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    if ((magic != "P5" && magic != "P6") || maxval != 255) return {};
    // tellg stands just after MAXVAL, and PNM puts exactly one whitespace byte before the samples,
    // hence the +1.
    const size_t start = size_t(in.tellg()) + 1;
    const uint32_t channels = magic == "P6" ? 3 : 1;
    // A file too short for w * h samples gives an empty Rgba with width 0, which callers read as
    // "djpeg produced nothing usable".
    if (b.size() < start + size_t(w) * h * channels) return {};
    // Alpha starts at 255 everywhere; only the three colour bytes are filled below.
    Rgba r{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 255)};
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (int c = 0; c < 3; ++c) r.px[i * 4 + c] = b[start + i * channels + (channels == 3 ? c : 0)];
    return r;
}

bool haveJpegTools() { return installed("cjpeg") && installed("djpeg"); }

// A picture with smooth areas and edges, so every coding step matters.
Bytes ppm(uint32_t w, uint32_t h, uint32_t seed) {
    // A binary P6 header with MAXVAL 255, the form cjpeg reads and parsePnm accepts.
    std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes b(head.begin(), head.end());
    // The seed only sets the generator's starting state, so the same seed and size always give the
    // same bytes.
    uint32_t state = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // A linear congruential step; bits 16 to 19 of the state give a noise value from 0 to
            // 15.
            state = state * 1103515245u + 12345u;
            const uint8_t noise = uint8_t((state >> 16) & 15);
            // Red is a horizontal ramp XORed with noise; max(1, w - 1) keeps one-pixel-wide
            // pictures from dividing by zero. For w = 101, x = 50 gives 50 * 255 / 100 = 127.
            b.push_back(uint8_t(x * 255 / std::max(1u, w - 1)) ^ noise);
            // Green is a clean vertical ramp, so at least one channel has no noise at all.
            b.push_back(uint8_t(y * 255 / std::max(1u, h - 1)));
            // Blue is a checkerboard of 7 x 5 cells at 30 or 220 plus noise; 220 + 15 still fits
            // in a byte. Its sharp edges exercise the high-frequency coefficients.
            b.push_back(uint8_t(((x / 7 + y / 5) & 1) ? 220 : 30) + noise);
        }
    return b;
}

// Returns an empty Bytes when cjpeg fails. The options are pasted into the command unquoted, so
// one string can carry several flags.
Bytes cjpeg(const ScratchDir& dir, const Bytes& source, const std::string& options) {
    dir.save("src.ppm", source);
    // The paths are single-quoted so the scratch directory may contain spaces.
    if (!run("cjpeg " + options + " -outfile '" + dir.path() + "/out.jpg' '" + dir.path() + "/src.ppm'")) return {};
    return dir.load("out.jpg");
}

// Decodes with djpeg into the scratch directory and parses its PNM output; extra options such as
// -scale go straight onto the command line.
Rgba djpeg(const ScratchDir& dir, const Bytes& jpeg, const std::string& options = "") {
    dir.save("in.jpg", jpeg);
    // djpeg also decodes damaged files (with a warning and a non-zero status).
    std::system(("djpeg " + options + " -pnm -outfile '" + dir.path() + "/ref.pnm' '" + dir.path() +
                 "/in.jpg' 2>/dev/null")
                    .c_str());
    // If djpeg wrote no complete picture, parsePnm returns width 0, which the truncation test
    // checks for.
    return parsePnm(dir.load("ref.pnm"));
}

// ---------------------------------------------------------------- editing files

struct Segment {
    size_t at = 0;      // offset of the 0xFF of the marker
    uint8_t marker = 0;
    size_t length = 0;  // the segment's length field (0 for markers without one)
};

// The marker segments up to and including the first start of scan.
std::vector<Segment> segments(const Bytes& j) {
    // Parsing starts at offset 2, after the start-of-image marker. The walk stops at the first
    // byte that is not 0xFF, when fewer than four bytes remain, or at the start of scan.
    std::vector<Segment> out;
    size_t i = 2;
    while (i + 4 <= j.size() && j[i] == 0xFF) {
        // The length is read big-endian from the two bytes after the marker; it counts itself but
        // not the marker.
        Segment s{i, j[i + 1], size_t(j[i + 2]) << 8 | j[i + 3]};
        out.push_back(s);
        // The start-of-scan segment is kept, but the entropy-coded data after it is not walked.
        if (s.marker == 0xDA) break;
        // The next marker sits 2 + length bytes on. For example, an APP0 at offset 2 with length
        // 16 puts the next marker at 20.
        i += 2 + s.length;
    }
    return out;
}

// Returns the first segment with that marker, or nullptr if the walk never reached one.
const Segment* find(const std::vector<Segment>& list, uint8_t marker) {
    for (const Segment& s : list)
        if (s.marker == marker) return &s;
    return nullptr;
}

// The first start-of-frame segment, whatever its process.
const Segment* frame(const std::vector<Segment>& list) {
    // Frame markers are 0xC0 to 0xCF except 0xC4 (Huffman tables), 0xC8 (reserved JPG) and 0xCC
    // (arithmetic conditioning), which share that range.
    for (const Segment& s : list)
        if (s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC)
            return &s;
    return nullptr;
}

void put16BE(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// Expects a frame header to exist, since sof is dereferenced. Only the header changes: the scan
// data still codes the original size.
Bytes withSize(Bytes j, uint32_t width, uint32_t height) {
    const std::vector<Segment> list = segments(j);
    const Segment* sof = frame(list);
    // Frame layout: marker (2 bytes), length (2), precision (1), then height at +5 and width at
    // +7, both big-endian.
    put16BE(j, sof->at + 5, height);
    put16BE(j, sof->at + 7, width);
    return j;
}

// The frame header rewritten with `count` components, all using the first
// component's tables and 1 x 1 sampling.
Bytes withComponents(const Bytes& j, uint32_t count) {
    // Builds a new frame segment and splices it in place of the old one; the scan header is left
    // as it was, so it may name components the new frame lacks.
    const std::vector<Segment> list = segments(j);
    const Segment* sof = frame(list);
    Bytes seg = {0xFF, sof->marker, 0, 0};
    // Copies the length placeholder's neighbours: precision, height, width and the component count
    // (bytes 4 to 9 of the segment).
    for (int k = 4; k < 10; ++k) seg.push_back(j[sof->at + k]);
    // Index 9 of the new segment is the component count byte.
    seg[9] = uint8_t(count);
    for (uint32_t c = 0; c < count; ++c) {
        seg.push_back(uint8_t(c + 1));
        seg.push_back(0x11);
        // Byte 12 is the first component's quantisation table selector; its spec starts at +10
        // with id, then sampling, then table.
        seg.push_back(j[sof->at + 12]);
    }
    // The length is 8 + 3 * count; for 2 components the segment is 16 bytes and its length field
    // 14.
    put16BE(seg, 2, uint32_t(seg.size() - 2));
    // Keeps everything before the old frame, then the new segment, then everything from the old
    // segment's end (at + 2 + length).
    Bytes out(j.begin(), j.begin() + long(sof->at));
    out.insert(out.end(), seg.begin(), seg.end());
    out.insert(out.end(), j.begin() + long(sof->at + 2 + sof->length), j.end());
    return out;
}

Bytes app1(const Bytes& payload) {
    Bytes s = {0xFF, 0xE1, 0, 0};
    // The APP1 length counts its own two bytes, hence payload size + 2.
    put16BE(s, 2, uint32_t(payload.size() + 2));
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

// The segment inserted right after the start of image.
Bytes withSegment(const Bytes& j, const Bytes& segment) {
    // Inserts right after the two-byte start of image, ahead of APP0. Nested calls therefore
    // stack, with the last-inserted segment first in the file.
    Bytes out(j.begin(), j.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), j.begin() + 2, j.end());
    return out;
}

// One little-endian directory entry; values of more than 4 bytes go to the
// data area after the directories.
struct Entry {
    // type follows TIFF codes: 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED.
    uint16_t tag, type;
    uint32_t count;
    Bytes value;
    // When set, this is written verbatim in place of the inline value or computed offset, so an
    // entry can point anywhere.
    std::optional<uint32_t> rawField;  // the value-or-offset field as given
};

Bytes le16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// The two-byte value is padded to four bytes when the directory is written.
Entry shortEntry(uint16_t tag, uint32_t v) { return {tag, 3, 1, le16(v), {}}; }
// Numerator then denominator: eight bytes, so a rational always goes to the data area.
Entry rationalEntry(uint16_t tag, uint32_t num, uint32_t den) {
    Bytes v = le32(num), d = le32(den);
    v.insert(v.end(), d.begin(), d.end());
    return {tag, 5, 1, v, {}};
}
// The terminating NUL is included in both the bytes and the count.
Entry asciiEntry(uint16_t tag, const std::string& text) {
    Bytes v(text.begin(), text.end());
    v.push_back(0);
    return {tag, 2, uint32_t(v.size()), v, {}};
}

struct ExifOptions {
    std::optional<uint32_t> firstOffset;  // of the first directory, else 8
    std::optional<uint16_t> firstCount;   // the first directory's entry count, else the real one
};

// "Exif\0\0" and an Intel TIFF structure: the first directory, and the Exif
// sub-directory when `exif` has entries (with its pointer added).
Bytes exifPayload(std::vector<Entry> first, const std::vector<Entry>& exif = {}, ExifOptions options = {}) {
    // The Exif pointer is appended with a dummy value; the directory writer puts subAt in its
    // field unless rawField overrides it.
    if (!exif.empty()) first.push_back({34665, 4, 1, le32(0), {}});
    const uint32_t firstAt = 8;
    // Offsets are relative to the TIFF header. A directory takes 2 + 12n + 4 bytes, so one entry
    // puts subAt at 8 + 2 + 12 + 4 = 26.
    const uint32_t subAt = firstAt + 2 + 12 * uint32_t(first.size()) + 4;
    // The data area follows both directories. With two first entries and one Exif entry, subAt =
    // 38 and dataAt = 38 + 18 = 56.
    uint32_t dataAt = subAt + (exif.empty() ? 0 : 2 + 12 * uint32_t(exif.size()) + 4);
    Bytes tiff = {'I', 'I', 42, 0};
    // Only the stored offset changes; the first directory is still laid out at 8, so a different
    // offset points away from it.
    Bytes o = le32(options.firstOffset.value_or(firstAt));
    tiff.insert(tiff.end(), o.begin(), o.end());
    Bytes data;
    // The count written may differ from the entries written, which is how firstCount makes a
    // directory claim more entries than it holds.
    auto directory = [&](const std::vector<Entry>& entries, uint16_t count) {
        Bytes c = le16(count);
        tiff.insert(tiff.end(), c.begin(), c.end());
        for (const Entry& e : entries) {
            Bytes f = le16(e.tag), t = le16(e.type), n = le32(e.count);
            tiff.insert(tiff.end(), f.begin(), f.end());
            tiff.insert(tiff.end(), t.begin(), t.end());
            tiff.insert(tiff.end(), n.begin(), n.end());
            Bytes field;
            // rawField wins over everything else, including the Exif pointer's computed subAt.
            if (e.rawField) field = le32(*e.rawField);
            else if (e.tag == 34665 && e.type == 4) field = le32(subAt);
            else if (e.value.size() <= 4) field = e.value, field.resize(4);
            else {
                // Each out-of-line value lands at the current end of the shared data area, in the
                // order entries are written across both directories.
                field = le32(dataAt + uint32_t(data.size()));
                data.insert(data.end(), e.value.begin(), e.value.end());
            }
            tiff.insert(tiff.end(), field.begin(), field.end());
        }
        // A next-directory offset of 0 means no further directory follows.
        Bytes next = le32(0);
        tiff.insert(tiff.end(), next.begin(), next.end());
    };
    directory(first, options.firstCount.value_or(uint16_t(first.size())));
    if (!exif.empty()) directory(exif, uint16_t(exif.size()));
    tiff.insert(tiff.end(), data.begin(), data.end());
    // The six-byte Exif identifier goes first; TIFF offsets count from just after it.
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    return payload;
}

// The picture as the given EXIF orientation says it is shown, computed from
// the Exif definition: for each shown pixel, where it is stored.
Rgba oriented(const Rgba& stored, uint32_t orientation) {
    // Orientations 5 to 8 swap width and height. Each shown pixel then looks up where it is
    // stored.
    const bool swap = orientation >= 5 && orientation <= 8;
    const uint32_t W = stored.width, H = stored.height;
    // The buffer size needs no change, since swapping the sides keeps the area.
    Rgba r{swap ? H : W, swap ? W : H, std::vector<uint8_t>(stored.px.size())};
    for (uint32_t y = 0; y < r.height; ++y)
        for (uint32_t x = 0; x < r.width; ++x) {
            uint32_t sx = x, sy = y;
            switch (orientation) {
                case 2: sx = W - 1 - x; break;
                case 3: sx = W - 1 - x, sy = H - 1 - y; break;
                case 4: sy = H - 1 - y; break;
                case 5: sx = y, sy = x; break;
                // Orientation 6 turns clockwise. For a stored 101 x 67 picture, the shown (0, 0)
                // comes from stored (0, 66), the bottom-left pixel.
                case 6: sx = y, sy = H - 1 - x; break;
                case 7: sx = W - 1 - y, sy = H - 1 - x; break;
                case 8: sx = W - 1 - y, sy = x; break;
                // Orientation 1 and any value outside 2 to 8 copy the picture unchanged.
                default: break;
            }
            // Copies all four bytes, so alpha moves with the colour.
            std::memcpy(&r.px[(size_t(y) * r.width + x) * 4], stored.at(sx, sy), 4);
        }
    return r;
}

// Counts channel bytes, alpha included, that differ by more than the tolerance. Differing sizes
// return SIZE_MAX so an expectation of 0 fails.
size_t beyond(const Rgba& ref, const Rgba& got, int tolerance) {
    if (ref.width != got.width || ref.height != got.height) return SIZE_MAX;
    size_t n = 0;
    for (size_t i = 0; i < ref.px.size(); ++i) n += std::abs(int(ref.px[i]) - int(got.px[i])) > tolerance;
    return n;
}

size_t countItems(const InfoItemList& items, const std::string& label) {
    size_t n = 0;
    // Matches on the label exactly, so it counts the items of one kind, for example "Comment" or
    // "Orientation".
    for (const auto& i : items) n += i->label() == label;
    return n;
}

// parent is the directory's pointer tag, or 0 for the first directory. Returns nullptr when there
// is no such entry, so callers that dereference directly assume it exists.
const TiffTagInfo* tagItem(const InfoItemList& items, uint16_t parent, uint16_t tag) {
    for (const auto& i : items)
        if (std::strcmp(i->className(), "TiffTagInfo") == 0) {
            // The class name is checked first, so the static_cast only applies to TiffTagInfo
            // items.
            const auto* t = static_cast<const TiffTagInfo*>(i.get());
            if (t->parent() == parent && t->tag() == tag) return t;
        }
    return nullptr;
}

// A baseline colour file of 101 x 67 made by cjpeg, the base of the edits below.
class JpegEdits : public ::testing::Test {
protected:
    // Every test on this fixture is skipped without the libjpeg tools. base_ uses seed 7 and
    // plain_ is djpeg's decoding of it, the upright reference for every edit.
    void SetUp() override {
        if (!haveJpegTools()) GTEST_SKIP() << "needs cjpeg and djpeg (libjpeg-turbo-progs)";
        base_ = cjpeg(dir_, ppm(101, 67, 7), "-quality 85");
        ASSERT_FALSE(base_.empty());
        plain_ = djpeg(dir_, base_);
        ASSERT_EQ(plain_.width, 101u);
    }
    // Member initialisers run before SetUp, so the scratch directory exists when cjpeg writes into
    // it.
    ScratchDir dir_{"jpeg-edits"};
    Bytes base_;
    Rgba plain_;
};

}  // namespace

// ---------------------------------------------------------------- pixels

TEST(JpegRead, EveryProcessCjpegWritesDecodesAsDjpegDoes) {
    if (!haveJpegTools()) GTEST_SKIP() << "needs cjpeg and djpeg (libjpeg-turbo-progs)";
    ScratchDir dir("jpeg-read");
    // The options cover baseline, optimised Huffman tables, progressive, restart intervals in rows
    // and in blocks (3B), arithmetic coding, grey, several subsamplings, untransformed RGB, and
    // very low quality with smoothing.
    const std::vector<std::string> options = {
        "-quality 90",          "-quality 90 -optimize",       "-progressive",          "-restart 1",
        "-restart 3B",          "-arithmetic",                 "-grayscale",            "-progressive -grayscale",
        "-sample 1x1",          "-sample 2x1",                 "-sample 4x1 -quality 40", "-rgb",
        "-progressive -arithmetic -sample 1x1", "-quality 5 -smooth 40"};
    // The sizes include 1 x 1, one column, and sides that are not multiples of 8 or 16, so partial
    // edge blocks are decoded.
    const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{101, 67}, {33, 17}, {1, 1}, {1, 37}, {130, 9}};
    for (const auto& [w, h] : sizes)
        for (const std::string& option : options) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + option);
            // Seeding with w + h gives each size a different picture.
            const Bytes jpeg = cjpeg(dir, ppm(w, h, w + h), option);
            ASSERT_FALSE(jpeg.empty());
            const Loaded got = load(jpeg);
            ASSERT_EQ(got.message, 0u);
            EXPECT_EQ(got.doc.errorMessageId, 0u);
            EXPECT_EQ(got.doc.formatCode, FormatCode("JFIF"));
            // Only the grey variants come out at 8 bits; -rgb and every colour option give 24.
            EXPECT_EQ(got.doc.image().bitsPerPixel(), option.find("-grayscale") != std::string::npos ? 8u : 24u);
            // The expectation is zero differing pixels, so the decode must match djpeg bit for
            // bit, including upsampling.
            EXPECT_EQ(differences(djpeg(dir, jpeg), got.picture()), 0u);
        }
}

TEST(JpegRead, TheStreamBufferSizeDoesNotChangeTheResult) {
    if (!haveJpegTools()) GTEST_SKIP() << "needs cjpeg and djpeg (libjpeg-turbo-progs)";
    ScratchDir dir("jpeg-chunks");
    // A comment segment: marker FF FE and length 7, which is its two length bytes plus "hello".
    const Bytes comment = {0xFF, 0xFE, 0, 7, 'h', 'e', 'l', 'l', 'o'};
    for (const std::string option : {"-progressive", "-restart 2"}) {
        // Orientation 6 EXIF and the comment are both inserted before APP0, with the comment
        // first.
        const Bytes jpeg = withSegment(
            withSegment(cjpeg(dir, ppm(64, 40, 3), option), app1(exifPayload({shortEntry(274, 6)}))), comment);
        const Loaded whole = load(jpeg);
        ASSERT_EQ(whole.message, 0u);
        // Orientation 6 turns the 64 x 40 picture, so it is 40 wide.
        EXPECT_EQ(whole.doc.image().width(), 40u);
        // Buffers of 1 and 7 bytes split markers, lengths and EXIF data across reads; the result
        // must equal the unbuffered load.
        for (uint32_t buffer : {1u, 7u, 4096u}) {
            SCOPED_TRACE(option + " buffer " + std::to_string(buffer));
            const Loaded pieces = load(jpeg, 0, buffer);
            ASSERT_EQ(pieces.message, 0u);
            EXPECT_EQ(differences(whole.picture(), pieces.picture()), 0u);
            EXPECT_EQ(countItems(pieces.items(), "Comment"), 1u);
            // The item count must match too, so no segment may be lost or read twice at a chunk
            // boundary.
            EXPECT_EQ(pieces.items().size(), whole.items().size());
        }
    }
}

TEST(JpegRead, ReducedSizeLoadingMatchesDjpegScaledFast) {
    if (!haveJpegTools()) GTEST_SKIP() << "needs cjpeg and djpeg (libjpeg-turbo-progs)";
    ScratchDir dir("jpeg-thumb");
    // max(width, height) / thumbnail picks the scale: > 8 gives 1/8, 5..8
    // gives 1/4, 3..4 gives 1/2, less gives 1/1 (still the fast path).
    struct Case {
        // denominator is the expected scale; the width is checked against it below.
        uint32_t thumbnail, denominator;
    };
    // For the 200-wide picture: 200/100 = 2 gives 1/1, 200/66 = 3 and 200/50 = 4 give 1/2, 200/40
    // = 5 and 200/25 = 8 give 1/4, 200/22 = 9 and 200/1 give 1/8, and 200/200 = 1 gives 1/1.
    const Case cases[] = {{100, 1}, {66, 2}, {50, 2}, {40, 4}, {25, 4}, {22, 8}, {1, 8}, {200, 1}};
    for (const std::string option : {"-quality 90", "-progressive -grayscale", "-sample 2x1"}) {
        const Bytes jpeg = cjpeg(dir, ppm(200, 150, 11), option);
        for (const Case& c : cases) {
            SCOPED_TRACE(option + " thumbnail " + std::to_string(c.thumbnail));
            const Loaded got = load(jpeg, c.thumbnail);
            ASSERT_EQ(got.message, 0u);
            // The width is rounded up: at 1/8, 200 gives 25; an odd width such as 101 at 1/2 would
            // give 51.
            EXPECT_EQ(got.doc.image().width(), (200 + c.denominator - 1) / c.denominator);
            // The reduced path must match djpeg's fast integer DCT without fancy upsampling
            // exactly, not just approximately.
            const Rgba ref = djpeg(dir, jpeg, "-scale 1/" + std::to_string(c.denominator) + " -dct fast -nosmooth");
            EXPECT_EQ(differences(ref, got.picture()), 0u);
        }
    }
    // A camera-sized frame (its data cut short: only the size matters here):
    // 4000 / 160 = 25 gives 1/8, 4000 / 1000 = 4 gives 1/2, 4000 / 800 = 5 gives 1/4.
    const Bytes camera = withSize(cjpeg(dir, ppm(16, 16, 1), "-quality 50"), 4000, 3000);
    // Heights follow the same scale: 3000 / 8 = 375, 3000 / 2 = 1500, 3000 / 4 = 750.
    for (const auto& [thumbnail, width, height] : {std::tuple{160u, 500u, 375u}, {1000u, 2000u, 1500u}, {800u, 1000u, 750u}}) {
        const Loaded got = load(camera, thumbnail);
        // The load still succeeds although the data falls far short of the claimed size.
        ASSERT_EQ(got.message, 0u);
        EXPECT_EQ(got.doc.image().width(), width);
        EXPECT_EQ(got.doc.image().height(), height);
    }
}

TEST(JpegRead, OrientationsOneToEightComeOutUpright) {
    // One landscape reference for orientations 1 to 4, and one turned reference each for 5 and 6
    // and for 7 and 8.
    const Rgba landscape = readPam(kJpegRefs + "exif-upright-landscape.pam");
    const Rgba turned56 = readPam(kJpegRefs + "exif-upright-o5o6.pam");
    const Rgba turned78 = readPam(kJpegRefs + "exif-upright-o7o8.pam");
    ASSERT_EQ(landscape.width, 64u);
    for (uint32_t o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        const Loaded got = load(readFile(kJpegCorpus + "exif-orientation-" + std::to_string(o) + ".jpg"));
        ASSERT_EQ(got.message, 0u);
        // Picks the reference matching the orientation groups above.
        const Rgba& ref = o <= 4 ? landscape : o <= 6 ? turned56 : turned78;
        EXPECT_EQ(differences(ref, got.picture()), 0u);
        // Every corpus orientation file states 300 dpi in both directions.
        EXPECT_EQ(got.doc.resolution().unit, ResolutionUnit::Inch);
        EXPECT_EQ(got.doc.resolution().x, 300.0);
        EXPECT_EQ(got.doc.resolution().y, 300.0);
        // The orientation item shows a name, not a number, and the list is indexed by o - 1.
        EXPECT_EQ(tagItem(got.items(), 0, 274)->value(), std::vector<std::string>({"Top-Left", "Top-Right", "Bottom-Right", "Bottom-Left", "Left-Top", "Right-Top", "Right-Bottom", "Left-Bottom"})[o - 1]);
    }
    // A camera file without the JFIF segment.
    const Loaded noApp0 = load(readFile(kJpegCorpus + "no-app0.jpg"));
    ASSERT_EQ(noApp0.message, 0u);
    // This file carries no JFIF segment, and it must still come out turned like the orientation 5
    // and 6 files.
    EXPECT_EQ(differences(turned56, noApp0.picture()), 0u);
}

TEST_F(JpegEdits, EachOrientationMapsPixelsAsExifDefinesIt) {
    for (uint32_t o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        // The EXIF block carries x = 300, y = 150 and unit 2 (inch), so a quarter turn shows up in
        // the resolution.
        const Bytes jpeg = withSegment(base_, app1(exifPayload({shortEntry(274, o), rationalEntry(282, 300, 1),
                                                                rationalEntry(283, 150, 1), shortEntry(296, 2)})));
        const Loaded got = load(jpeg);
        ASSERT_EQ(got.message, 0u);
        EXPECT_EQ(differences(oriented(plain_, o), got.picture()), 0u);
        // Turned a quarter, the picture's x is the file's y.
        const bool turned = o >= 5;
        EXPECT_EQ(got.doc.resolution().x, turned ? 150.0 : 300.0);
        EXPECT_EQ(got.doc.resolution().y, turned ? 300.0 : 150.0);
        // Reduced-size loading (101 / 25 = 4: half size) turns the same way.
        const Loaded thumb = load(jpeg, 25);
        ASSERT_EQ(thumb.message, 0u);
        // 101 / 25 = 4 selects 1/2, so the stored 101 x 67 becomes 51 x 34; once turned, the width
        // is the stored height, 34.
        EXPECT_EQ(thumb.doc.image().width(), turned ? 34u : 51u);
    }
}

TEST(JpegRead, CmykIsConvertedThroughTheInks) {
    const Rgba ref = readPam(kJpegRefs + "im-cmyk.pam");
    const Loaded got = load(readFile(kJpegCorpus + "im-cmyk.jpg"));
    ASSERT_EQ(got.message, 0u);
    // CMYK input comes out as 24-bit colour, with no fourth channel kept.
    EXPECT_EQ(got.doc.image().bitsPerPixel(), 24u);
    // ImageMagick rounds where the product table truncates.
    EXPECT_EQ(beyond(ref, got.picture(), 3), 0u);
    // Mirrored by orientation 2 as well: the CMYK line goes through its own buffer.
    Bytes jpeg = withSegment(readFile(kJpegCorpus + "im-cmyk.jpg"), app1(exifPayload({shortEntry(274, 6)})));
    // The inserted entry is orientation 6, and the reference is turned with the same value before
    // comparison.
    const Loaded turned = load(jpeg);
    ASSERT_EQ(turned.message, 0u);
    // The same three-step tolerance applies after turning.
    EXPECT_EQ(beyond(oriented(ref, 6), turned.picture(), 3), 0u);
}

namespace {

// Four-component files written by libjpeg itself: inks stored as given
// (CMYK) or transformed (YCCK), both with the Adobe marker libjpeg adds.
Bytes encodeInks(uint32_t w, uint32_t h, J_COLOR_SPACE stored) {
    // A libjpeg compressor writing to a memory buffer. The standard error manager ends the process
    // on a libjpeg error, which is acceptable in a test.
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = w;
    c.image_height = h;
    // Four input channels in CMYK order; jpeg_set_colorspace below picks what is stored.
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, stored);
    // Quality 95 with TRUE forces baseline-compatible quantisation tables.
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(w) * 4);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // C is a horizontal ramp, M a vertical ramp, Y (x + y) * 3 and K 255 - (x ^ y). The
            // uint8_t casts wrap the values that exceed 255 on the 257-wide picture.
            row[4 * x] = uint8_t(x * 255 / w);
            row[4 * x + 1] = uint8_t(y * 255 / h);
            row[4 * x + 2] = uint8_t((x + y) * 3);
            row[4 * x + 3] = uint8_t(255 - (x ^ y));
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes b(out, out + size);
    // jpeg_mem_dest allocated the buffer with malloc, so it is released with free once copied.
    std::free(out);
    return b;
}

// libjpeg's own CMYK output turned into colour by the product rule,
// computed here without the reader's table.
Rgba inksToRgb(const Bytes& jpeg) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    // Asking for CMYK output makes libjpeg undo the YCCK transform, so both stored forms yield the
    // same four inks.
    d.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&d);
    // Alpha is set to 255 below for every pixel.
    Rgba r{d.output_width, d.output_height, std::vector<uint8_t>(size_t(d.output_width) * d.output_height * 4)};
    std::vector<uint8_t> row(size_t(d.output_width) * 4);
    for (uint32_t y = 0; y < r.height; ++y) {
        JSAMPROW p = row.data();
        jpeg_read_scanlines(&d, &p, 1);
        for (uint32_t x = 0; x < r.width; ++x) {
            const uint32_t k = row[4 * x + 3];
            uint8_t* q = &r.px[(size_t(y) * r.width + x) * 4];
            // The product rule: each colour byte is ink * K / 255, truncated. For example, ink 200
            // with K 128 gives 25600 / 255 = 100.
            for (int i = 0; i < 3; ++i) q[i] = uint8_t(row[4 * x + i] * k / 255);
            q[3] = 255;
        }
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return r;
}

}  // namespace

TEST(JpegRead, CmykAndYcckBecomeColourByTheProductRule) {
    for (const J_COLOR_SPACE stored : {JCS_CMYK, JCS_YCCK}) {
        // 257 x 9 crosses the 256 mark where the pattern wraps; 1 x 1 and 3 x 40 exercise tiny and
        // narrow lines.
        for (const auto& [w, h] : {std::pair{257u, 9u}, {1u, 1u}, {3u, 40u}}) {
            SCOPED_TRACE(std::string(stored == JCS_CMYK ? "CMYK " : "YCCK ") + std::to_string(w) + "x" +
                         std::to_string(h));
            const Bytes jpeg = encodeInks(w, h, stored);
            const Loaded got = load(jpeg);
            ASSERT_EQ(got.message, 0u);
            EXPECT_EQ(got.doc.image().bitsPerPixel(), 24u);
            // The reader must match the product rule exactly on libjpeg's own decoding, with no
            // tolerance.
            EXPECT_EQ(differences(inksToRgb(jpeg), got.picture()), 0u);
            // Turned, the four-byte line still goes through its own buffer.
            const Loaded turned = load(withSegment(jpeg, app1(exifPayload({shortEntry(274, 7)}))));
            ASSERT_EQ(turned.message, 0u);
            EXPECT_EQ(differences(oriented(inksToRgb(jpeg), 7), turned.picture()), 0u);
        }
    }
}

TEST(JpegRead, CommentAndDensityBecomeItemsAndResolution) {
    const Loaded comment = load(readFile(kJpegCorpus + "comment.jpg"));
    ASSERT_EQ(comment.message, 0u);
    ASSERT_EQ(countItems(comment.items(), "Comment"), 1u);
    // The comment is the last item, after any items from earlier segments.
    EXPECT_EQ(comment.items().back()->value(), "Tabrix corpus comment");

    const Loaded dpi = load(readFile(kJpegCorpus + "density-dpi.jpg"));
    EXPECT_EQ(dpi.doc.resolution().unit, ResolutionUnit::Inch);
    EXPECT_EQ(dpi.doc.resolution().x, 72.0);
    // The corpus file states different horizontal and vertical densities, so a swap between x and
    // y would show.
    EXPECT_EQ(dpi.doc.resolution().y, 96.0);
    const Loaded dpcm = load(readFile(kJpegCorpus + "density-dpcm.jpg"));
    EXPECT_EQ(dpcm.doc.resolution().unit, ResolutionUnit::Metre);
    // 40 dots per centimetre become 4000 per metre.
    EXPECT_EQ(dpcm.doc.resolution().x, 4000.0);
    EXPECT_EQ(dpcm.doc.resolution().y, 4000.0);
}

TEST_F(JpegEdits, ExifResolutionOverridesTheJfifDensity) {
    struct Case {
        uint32_t unit, xNum, xDen;
        Resolution expected;
    };
    // cjpeg writes density 1:1 without a unit.
    const Case cases[] = {
        {2, 300, 1, {300, 300, ResolutionUnit::Inch}},
        {3, 40, 1, {4000, 300 * 100, ResolutionUnit::Metre}},
        {1, 300, 1, {1, 1, ResolutionUnit::None}},    // "no unit" sets nothing
        {2, 300, 0, {1, 1, ResolutionUnit::None}},    // a zero denominator is no resolution
        {2, 0, 5, {1, 1, ResolutionUnit::None}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.unit) + " " + std::to_string(c.xNum) + "/" + std::to_string(c.xDen));
        const Loaded got = load(withSegment(base_, app1(exifPayload({rationalEntry(282, c.xNum, c.xDen),
                                                                     rationalEntry(283, 300, 1),
                                                                     shortEntry(296, c.unit)}))));
        ASSERT_EQ(got.message, 0u);
        EXPECT_EQ(got.doc.resolution().unit, c.expected.unit);
        EXPECT_EQ(got.doc.resolution().x, c.expected.x);
        EXPECT_EQ(got.doc.resolution().y, c.expected.y);
    }
    // A zero denominator sets no resolution, yet the entry still appears as an item with its raw
    // fraction.
    const Loaded zero = load(withSegment(base_, app1(exifPayload({rationalEntry(282, 300, 0)}))));
    EXPECT_EQ(tagItem(zero.items(), 0, 282)->value(), "300/0");
}

// ---------------------------------------------------------------- EXIF items

TEST(JpegRead, ExifItemsAgreeWithExiftool) {
    if (!installed("exiftool")) GTEST_SKIP() << "exiftool not installed";
    // Maps exiftool's group names to the parent numbers tagItem uses: 0 for the first directory,
    // and the pointer tag for each sub-directory.
    const std::map<std::string, uint16_t> groups = {{"IFD0", 0}, {"ExifIFD", 34665}, {"GPS", 34853},
                                                    {"InteropIFD", 40965}};
    // Labels where the reader's names differ from exiftool's short names.
    const std::map<std::string, std::string> aliases = {
        {"ExifImageWidth", "PixelXDimension"}, {"ExifImageHeight", "PixelYDimension"},
        {"ExifOffset", "EXIFInfoOffset"}, {"GPSInfo", "GPSInfoOffset"}, {"InteropOffset", "InteroperabilityInfoOffset"},
        {"InteropIndex", "InteroperabilityIndex"}, {"InteropVersion", "InteroperabilityVersion"},
        {"CreateDate", "DateTimeDigitized"}, {"ModifyDate", "DateTime"}, {"FlashpixVersion", "FlashPixVersion"}};
    size_t checked = 0;
    for (const std::string name : {"exif-orientation-6.jpg", "exif-orientation-3.jpg", "no-app0.jpg"}) {
        SCOPED_TRACE(name);
        const std::string path = kJpegCorpus + name;
        bool ok = false;
        // -G1 prefixes the group, -H adds the hex tag id, -n prints numbers instead of names, and
        // -s gives short tag names; stderr is dropped.
        const std::string out = output("exiftool -G1 -H -n -s '" + path + "' 2>/dev/null", ok);
        ASSERT_TRUE(ok);
        const Loaded got = load(readFile(path));
        ASSERT_EQ(got.message, 0u);
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);) {
            // [IFD0]          0x0112 Orientation                     : 6
            if (l.size() < 2 || l[0] != '[') continue;
            const std::string group = l.substr(1, l.find(']') - 1);
            auto g = groups.find(group);
            if (g == groups.end()) continue;
            // After the group come the hex id, the tag name and a colon; the rest of the line is
            // the value.
            std::istringstream fields(l.substr(l.find(']') + 1));
            std::string hex, tagName, colon;
            fields >> hex >> tagName >> colon;
            std::string value;
            std::getline(fields, value);
            // Only the single space after the colon is dropped, so values with inner spaces stay
            // intact.
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            SCOPED_TRACE(l);
            // stoul with base 16 accepts exiftool's 0x prefix.
            const TiffTagInfo* item = tagItem(got.items(), g->second, uint16_t(std::stoul(hex, nullptr, 16)));
            ASSERT_NE(item, nullptr);
            auto alias = aliases.find(tagName);
            EXPECT_EQ(item->label(), alias == aliases.end() ? tagName : alias->second);
            // Text values must match exiftool character for character.
            if (item->type() == 2) {
                EXPECT_EQ(item->value(), value);
            } else if (item->count() == 1 && item->type() != 7) {
                // Enumerated values are shown by name; the raw number is in the bytes.
                double mine = 0;
                const Bytes& b = item->valueBytes();
                // SHORT and LONG are read from the first bytes; a RATIONAL is its numerator over
                // its denominator. Other single-value types skip the count below.
                if (item->type() == 3) mine = *reinterpret_cast<const uint16_t*>(b.data());
                else if (item->type() == 4) mine = *reinterpret_cast<const uint32_t*>(b.data());
                else if (item->type() == 5) mine = double(*reinterpret_cast<const uint32_t*>(b.data())) /
                                                   *reinterpret_cast<const uint32_t*>(b.data() + 4);
                else continue;
                EXPECT_NEAR(mine, std::stod(value), 1e-9);
            }
            ++checked;
        }
    }
    // At least 12 checked lines across the three files, so the test cannot pass by matching
    // nothing.
    EXPECT_GE(checked, 12u);
}

TEST_F(JpegEdits, OnlyTheFirstExifBlockCounts) {
    const Bytes first = app1(exifPayload({shortEntry(274, 3)}));
    const Bytes second = app1(exifPayload({shortEntry(274, 6)}));
    // An APP1 with a namespace-style prefix instead of the Exif identifier; it ends up first in
    // the file.
    const Bytes xmp = app1(Bytes{'h', 't', 't', 'p', ':', '/', '/', 'n', 's', 0, 'x'});
    // The file order is the other APP1, then orientation 3, then orientation 6, so only 3 should
    // apply.
    const Loaded got = load(withSegment(withSegment(withSegment(base_, second), first), xmp));
    ASSERT_EQ(got.message, 0u);
    EXPECT_EQ(differences(oriented(plain_, 3), got.picture()), 0u);
    // A single ByteOrder item shows that only one Exif block was parsed into items.
    EXPECT_EQ(countItems(got.items(), "ByteOrder"), 1u);
    EXPECT_EQ(countItems(got.items(), "Orientation"), 1u);

    // A block that is not Exif at all does not use up the turn.
    const Loaded later = load(withSegment(withSegment(base_, second), app1(Bytes{'E', 'x', 'i', 'f', 0, 0, 'X', 'X'})));
    EXPECT_EQ(differences(oriented(plain_, 6), later.picture()), 0u);
}

TEST_F(JpegEdits, OrientationValuesThatAreNotOneOfTheEightChangeNothing) {
    // Each entry has the orientation tag but a wrong type, a zero count, or a value outside 1 to
    // 8.
    const std::vector<std::pair<std::string, Entry>> cases = {
        {"as text", asciiEntry(274, "6")},
        {"count 0", {274, 3, 0, {}, {}}},
        {"value 0", shortEntry(274, 0)},
        {"value 9", shortEntry(274, 9)},
        {"value 65535", shortEntry(274, 65535)},
        {"as rational", rationalEntry(274, 6, 1)},
    };
    for (const auto& [name, entry] : cases) {
        SCOPED_TRACE(name);
        const Loaded got = load(withSegment(base_, app1(exifPayload({entry}))));
        ASSERT_EQ(got.message, 0u);
        EXPECT_EQ(differences(plain_, got.picture()), 0u);
        // The picture stays as stored, yet the entry still shows up as an item.
        EXPECT_EQ(countItems(got.items(), "Orientation"), 1u);
    }
}

TEST_F(JpegEdits, ExifOffsetsNeverLeaveTheBlock) {
    // Behind the block comes the whole rest of the file: a value there would
    // be read from the picture's data if offsets were not bounded by the block.
    Entry outside = asciiEntry(270, "a description long enough to be stored apart");
    // Offset 4000 lies past the end of this small block but inside the file's scan data.
    outside.rawField = 4000;
    Entry pastEnd = asciiEntry(305, "software");
    // An offset near 2^32 where offset + count overflows 32 bits; it must be refused, not wrapped
    // around.
    pastEnd.rawField = 0xFFFFFFF0u;
    // Entries with rawField add nothing to the data area, so "maker" (six bytes, stored apart)
    // still points at real data after the bad entries.
    const Loaded got = load(withSegment(base_, app1(exifPayload({shortEntry(274, 8), outside, pastEnd,
                                                                 asciiEntry(271, "maker")},
                                                                {asciiEntry(36867, "2001:02:03 04:05:06")}))));
    ASSERT_EQ(got.message, 0u);
    EXPECT_EQ(differences(oriented(plain_, 8), got.picture()), 0u);
    EXPECT_EQ(tagItem(got.items(), 0, 270), nullptr);
    EXPECT_EQ(tagItem(got.items(), 0, 305), nullptr);
    ASSERT_NE(tagItem(got.items(), 0, 271), nullptr);
    EXPECT_EQ(tagItem(got.items(), 0, 271)->value(), "maker");
    ASSERT_NE(tagItem(got.items(), 34665, 36867), nullptr);

    // A first directory outside the block: nothing from it, the picture as stored.
    const Loaded lost = load(withSegment(base_, app1(exifPayload({shortEntry(274, 6)}, {}, {.firstOffset = 3000, .firstCount = std::nullopt}))));
    ASSERT_EQ(lost.message, 0u);
    EXPECT_EQ(differences(plain_, lost.picture()), 0u);
    EXPECT_EQ(countItems(lost.items(), "Orientation"), 0u);

    // An Exif pointer outside the block keeps its own item and loses its directory.
    Entry pointer{34665, 4, 1, {}, 0x7FFFFFF0u};
    const Loaded dangling = load(withSegment(base_, app1(exifPayload({shortEntry(274, 1), pointer}))));
    ASSERT_EQ(dangling.message, 0u);
    EXPECT_NE(tagItem(dangling.items(), 0, 34665), nullptr);
}

TEST_F(JpegEdits, ADirectoryClaimingMoreEntriesThanTheBlockHoldsKeepsTheRealOnes) {
    // The time is measured so that a directory count of 65535 cannot make the reader loop far
    // beyond the block.
    const auto start = std::chrono::steady_clock::now();
    const Loaded got = load(withSegment(
        base_, app1(exifPayload({shortEntry(274, 6), asciiEntry(271, "maker")}, {}, {.firstOffset = std::nullopt, .firstCount = 65535}))));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(got.message, 0u);
    EXPECT_EQ(differences(oriented(plain_, 6), got.picture()), 0u);
    // The entries that really fit in the block are kept.
    EXPECT_NE(tagItem(got.items(), 0, 271), nullptr);
}

TEST_F(JpegEdits, ShortAndEmptyApp1SegmentsArePassedOver) {
    // Empty payloads and growing prefixes of "Exif\0\0", then a header cut after 'I', and a
    // complete big-endian header whose first directory at 8 lies past the end.
    for (const Bytes& payload : {Bytes{}, Bytes{'E'}, Bytes{'E', 'x', 'i', 'f'}, Bytes{'E', 'x', 'i', 'f', 0},
                                 Bytes{'E', 'x', 'i', 'f', 0, 0}, Bytes{'E', 'x', 'i', 'f', 0, 0, 'I'},
                                 Bytes{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8}}) {
        SCOPED_TRACE(payload.size());
        const Loaded got = load(withSegment(base_, app1(payload)));
        ASSERT_EQ(got.message, 0u);
        EXPECT_EQ(got.doc.errorMessageId, 0u);
        EXPECT_EQ(differences(plain_, got.picture()), 0u);
        EXPECT_EQ(countItems(got.items(), "Orientation"), 0u);
    }
}

// ---------------------------------------------------------------- damaged files

TEST_F(JpegEdits, ATruncatedFileShowsWhatWasDecodedWithItsWarning) {
    ScratchDir dir("jpeg-cut");
    for (const std::string option : {"-quality 85", "-progressive", "-restart 1"}) {
        const Bytes whole = cjpeg(dir, ppm(101, 67, 7), option);
        // segments() stops at the start of scan, so its last entry gives the scan's offset.
        const size_t scan = segments(whole).back().at;
        for (int tenth = 1; tenth <= 9; ++tenth) {
            // Each cut keeps the first tenth, two tenths and so on of the file.
            const Bytes cut(whole.begin(), whole.begin() + long(whole.size() * tenth / 10));
            SCOPED_TRACE(option + " cut at " + std::to_string(tenth) + "/10");
            const Loaded got = load(cut);
            // A cut at or before the start-of-scan marker leaves no scan at all.
            if (cut.size() <= scan) {
                // Nothing of the picture yet: a clean failure without a picture.
                EXPECT_NE(got.message, 0u);
                EXPECT_FALSE(got.doc.image().hasPixels());
                continue;
            }
            // djpeg's decoding of the same cut is the oracle.
            const Rgba ref = djpeg(dir, cut);
            if (ref.width == 0) {
                // Cut inside the tables between two progressive scans: djpeg
                // fails as well, and so must we, cleanly.
                EXPECT_NE(got.message, 0u);
                EXPECT_FALSE(isJpegWarning(got.message)) << got.message;
                EXPECT_FALSE(got.doc.image().hasPixels());
                continue;
            }
            // Here the load succeeds and the warning goes in errorMessageId; got.message stays 0.
            ASSERT_EQ(got.message, 0u);
            EXPECT_TRUE(isJpegWarning(got.doc.errorMessageId)) << got.doc.errorMessageId;
            // djpeg shows the same part, and fills the rest the same way.
            EXPECT_EQ(differences(ref, got.picture()), 0u);
        }
    }
}

TEST_F(JpegEdits, BadFilesFailCleanlyWithTheirMessage) {
    const std::vector<Segment> list = segments(base_);
    const Segment* sof = frame(list);
    const Segment* sos = find(list, 0xDA);
    ASSERT_TRUE(sof && sos);
    auto patched = [&](size_t at, uint8_t v) {
        Bytes b = base_;
        b[at] = v;
        return b;
    };
    // Keeps every header segment up to the scan, then ends the file at once with an end-of-image
    // marker.
    Bytes noScan(base_.begin(), base_.begin() + long(sos->at));
    noScan.push_back(0xFF);
    noScan.push_back(0xD9);
    // A one-component file: rewritten to two components, its scan still names only component 1, so
    // the count is what gets refused.
    const Bytes grey = cjpeg(dir_, ppm(20, 10, 2), "-grayscale");
    struct Case {
        std::string name;
        Bytes file;
        uint32_t message;
    };
    // The colour base rewritten to two components keeps a scan that names component 3. The
    // precision byte at +4 and the marker byte at +1 are patched for the remaining cases.
    const std::vector<Case> cases = {
        {"no start of scan", noScan, msg::JpegSofNoSos},
        {"width 0", withSize(base_, 0, 67), msg::JpegEmptyImage},
        {"height 0", withSize(base_, 101, 0), msg::JpegEmptyImage},
        {"2 components", withComponents(grey, 2), msg::JpegComponentsUnsupported},
        {"2 components, the scan naming a third", withComponents(base_, 2), msg::JpegBadComponentId},
        {"6 components", withComponents(base_, 6), msg::JpegComponentsUnsupported},
        {"12-bit samples", patched(sof->at + 4, 12), msg::JpegBadPrecision},
        {"lossless process (SOF3)", patched(sof->at + 1, 0xC3), msg::JpegSofUnsupported},
        {"hierarchical process (SOF5)", patched(sof->at + 1, 0xC5), msg::JpegSofUnsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded got = load(c.file);
        EXPECT_EQ(got.message, c.message) << loadString(got.message);
        // Whatever the message, no partial picture is left behind.
        EXPECT_FALSE(got.doc.image().hasPixels());
    }
}

TEST(JpegRead, TheReaderOnNothingOrOnlyAStartOfImage) {
    // The detector refuses both; the reader on its own says why.
    struct Case {
        Bytes file;
        uint32_t message;
    };
    // An empty input, a lone start-of-image marker, and a single 0xFF byte.
    const Case cases[] = {{{}, msg::JpegInputEmpty}, {{0xFF, 0xD8}, msg::JpegNoImage}, {{0xFF}, msg::JpegNoSoi}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.size());
        ImageDocument doc;
        MemoryInStream s(c.file.data(), c.file.size());
        ReadProgress quiet;
        // The detector and format code are passed directly, so the reader runs even on input
        // detection would refuse.
        DetectJFIF detector;
        EXPECT_EQ(readDocument(builtinFormats(), detector, FormatCode("JFIF"), s, doc, quiet), c.message)
            << loadString(doc.errorMessageId);
        EXPECT_FALSE(doc.image().hasPixels());
    }
}

TEST_F(JpegEdits, RandomDamageEndsInAPictureOrAJpegMessage) {
    const Bytes progressive = cjpeg(dir_, ppm(40, 24, 9), "-progressive");
    const Bytes exif = withSegment(base_, app1(exifPayload({shortEntry(274, 6), asciiEntry(271, "maker")},
                                                           {asciiEntry(36867, "2001:02:03 04:05:06")})));
    // A fixed seed makes every damaged file the same on each run.
    uint32_t state = 12345;
    // Each call advances the generator and returns the state's top 24 bits.
    auto next = [&] { return state = state * 1103515245u + 12345u, state >> 8; };
    for (const Bytes* original : std::vector<const Bytes*>{&base_, &progressive, &exif}) {
        for (int round = 0; round < 150; ++round) {
            Bytes damaged = *original;
            // Mostly the headers, where damage reaches the most code.
            const size_t span = round % 2 ? damaged.size() : std::min<size_t>(damaged.size(), 700);
            // Between one and six bytes are overwritten with random values.
            for (uint32_t n = 1 + next() % 6; n > 0; --n) damaged[next() % span] = uint8_t(next());
            SCOPED_TRACE(round);
            const Loaded got = load(damaged);
            if (got.message == 0) {
                // The size the frame header states, upright.
                DetectResult frame;
                MemoryInStream s(damaged.data(), damaged.size());
                ASSERT_TRUE(DetectJFIF().detect(s, &frame));
                // Areas are compared instead of sides because orientation 6 in the EXIF variant
                // swaps width and height.
                const uint64_t area = uint64_t(got.doc.image().width()) * got.doc.image().height();
                EXPECT_EQ(area, uint64_t(frame.width) * frame.height);
            } else {
                const uint32_t id = got.message;
                // A failure must be one of the JPEG messages or a few general ones; anything else
                // means damage reached code that does not report properly.
                EXPECT_TRUE((id >= msg::JpegArithNotimpl && id <= msg::JpegTablesOnlyExpected) ||
                            id == msg::UnrecognizedFormat || id == msg::UnknownError || id == msg::ImageTooLarge ||
                            id == msg::JpegComponentsUnsupported || id == msg::JpegTooLargeForFile ||
                            id == msg::JpegTooManyScans)
                    << id << " " << loadString(id);
            }
        }
    }
}

TEST_F(JpegEdits, DataAfterTheEndOfImageIsIgnored) {
    Bytes trailing = base_;
    // 5000 bytes of a repeating pattern after the end-of-image marker.
    for (int i = 0; i < 5000; ++i) trailing.push_back(uint8_t(i * 7));
    const Loaded got = load(trailing);
    ASSERT_EQ(got.message, 0u);
    // Trailing data raises no warning either.
    EXPECT_EQ(got.doc.errorMessageId, 0u);
    EXPECT_EQ(differences(plain_, got.picture()), 0u);
}

TEST_F(JpegEdits, ATinyFileClaimingAHugePictureIsRefusedBeforeAllocating) {
    ScratchDir dir("jpeg-huge");
    const Bytes progressive = cjpeg(dir, ppm(16, 16, 1), "-progressive -grayscale");
    const Bytes colour = cjpeg(dir, ppm(16, 16, 1), "-quality 50");
    // A file under 2 KB makes the refusals below rest on the file size.
    ASSERT_LT(progressive.size(), 2048u);
    struct Case {
        std::string name;
        Bytes file;
        std::vector<uint32_t> messages;
    };
    const std::vector<Case> cases = {
        // Larger than the image model allows at all.
        {"progressive 65000 x 65000", withSize(progressive, 65000, 65000), {msg::ImageTooLarge}},
        // Allowed by the model, but no 1 KB file can fill it.
        {"progressive 30000 x 30000", withSize(progressive, 30000, 30000), {msg::JpegTooLargeForFile}},
        {"baseline 20000 x 20000", withSize(colour, 20000, 20000), {msg::JpegTooLargeForFile}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const Loaded got = load(c.file);
        // One second is the bound; refusal must come from the header without decoding or
        // allocating the full picture.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(got.message, c.messages[0]) << loadString(got.message);
        EXPECT_FALSE(got.doc.image().hasPixels());
    }
    // Within the floor a truncated picture is still shown.
    const Loaded small = load(withSize(colour, 1000, 1000));
    ASSERT_EQ(small.message, 0u);
    EXPECT_EQ(small.doc.image().width(), 1000u);
}

TEST_F(JpegEdits, ThousandsOfScansAreRefused) {
    ScratchDir dir("jpeg-scans");
    const Bytes progressive = cjpeg(dir, ppm(16, 16, 1), "-progressive -grayscale");
    // The last scan again and again: each copy is a few bytes, and each
    // would walk every block of the picture.
    size_t last = 0;
    // Entropy-coded data stuffs every 0xFF with 0x00, so FF DA can only be a real start-of-scan
    // marker.
    for (size_t i = 0; i + 1 < progressive.size(); ++i)
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA) last = i;
    ASSERT_GT(last, 0u);
    // The last scan runs from its marker to just before the two-byte end of image.
    const Bytes scan(progressive.begin() + long(last), progressive.end() - 2);
    Bytes many(progressive.begin(), progressive.end() - 2);
    // 1500 extra copies of the scan, then the end-of-image marker is put back.
    for (int i = 0; i < 1500; ++i) many.insert(many.end(), scan.begin(), scan.end());
    many.push_back(0xFF);
    many.push_back(0xD9);
    const Loaded got = load(many);
    EXPECT_EQ(got.message, msg::JpegTooManyScans) << loadString(got.message);

    // A few repeated scans are only a warning.
    Bytes few(progressive.begin(), progressive.end() - 2);
    // 20 copies of the scan still load, with message 0.
    for (int i = 0; i < 20; ++i) few.insert(few.end(), scan.begin(), scan.end());
    few.push_back(0xFF);
    few.push_back(0xD9);
    EXPECT_EQ(load(few).message, 0u);
}

// ---------------------------------------------------------------- header-only reads and dates

TEST_F(JpegEdits, AnExifReadStopsBeforeAnyLineIsDecoded) {
    class Counting : public EXIFReadProgress {
    public:
        // Counts row deliveries; an EXIF-only read must make none.
        void rowsReady(const RowRange&, uint32_t) override { ++rows; }
        uint32_t rows = 0;
    };
    for (const std::string option : {"-quality 85", "-progressive"}) {
        SCOPED_TRACE(option);
        const Bytes jpeg = withSegment(cjpeg(dir_, ppm(64, 48, 5), option),
                                       app1(exifPayload({shortEntry(274, 6)}, {asciiEntry(36867, "2020:01:02 03:04:05")})));
        ImageDocument doc;
        doc.infoItems = std::make_shared<InfoItemList>();
        Counting progress;
        MemoryInStream s(jpeg.data(), jpeg.size());
        const uint32_t id = loadDocument(builtinFormats(), s, doc, progress);
        EXPECT_EQ(id, 0u);  // stopped on request: no message
        // The header was reached and reported before the read stopped.
        EXPECT_TRUE(progress.imageWasReady());
        EXPECT_EQ(progress.rows, 0u);
        EXPECT_EQ(exifDateText(*doc.infoItems), "2020:01:02 03:04:05");
        MemoryInStream again(jpeg.data(), jpeg.size());
        // readExifDate works on a fresh stream and must give the same date as the items from the
        // full read.
        EXPECT_EQ(readExifDate(builtinFormats(), again), "2020:01:02 03:04:05");
    }
}

TEST(JpegExif, TheDateIsTheOriginalOtherwiseTheLaterOfTheOthers) {
    struct Case {
        std::string name;
        std::vector<Entry> first, exif;
        std::string expected;
    };
    // Each case places dates in different directories; the last case gives the DateTime tag a LONG
    // value instead of text.
    const std::vector<Case> cases = {
        {"none", {shortEntry(274, 1)}, {}, ""},
        {"DateTime only", {asciiEntry(306, "2001:01:01 00:00:01")}, {}, "2001:01:01 00:00:01"},
        {"DateTimeDigitized comes later",
         {asciiEntry(306, "2001:01:01 00:00:01")},
         {asciiEntry(36868, "2002:02:02 00:00:02")},
         "2002:02:02 00:00:02"},
        {"DateTimeOriginal wins",
         {asciiEntry(306, "2001:01:01 00:00:01")},
         {asciiEntry(36867, "2003:03:03 00:00:03"), asciiEntry(36868, "2002:02:02 00:00:02")},
         "2003:03:03 00:00:03"},
        {"the page directory's DateTimeOriginal",
         {asciiEntry(34867, "2004:04:04 00:00:04")},
         {asciiEntry(36868, "2002:02:02 00:00:02")},
         "2004:04:04 00:00:04"},
        {"a number is no date", {{306, 4, 1, le32(5), {}}}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes block = exifPayload(c.first, c.exif);
        InfoItemList items;
        // The block is parsed straight from the payload, identifier included, with no JPEG around
        // it.
        const ExifBlock parsed = parseExifBlock(block.data(), block.size(), &items);
        EXPECT_TRUE(parsed.parsed);
        EXPECT_EQ(exifDateText(items), c.expected);
    }
}

TEST(JpegExif, DatesAreReadAsLocalTime) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 6 is July.
    tm.tm_year = 2023 - 1900, tm.tm_mon = 6, tm.tm_mday = 14, tm.tm_hour = 10, tm.tm_min = 20, tm.tm_sec = 30;
    // tm_isdst -1 lets mktime decide daylight saving, so the expectation matches local time
    // whatever the season.
    tm.tm_isdst = -1;
    EXPECT_EQ(exifDateToTime("2023:07:14 10:20:30"), std::mktime(&tm));
    // Cases: empty, 30 February, wrong separators, month 13, hour 24, blank fields, and a trailing
    // character.
    for (const std::string bad : {"", "2023:02:30 00:00:00", "2023-07-14 10:20:30", "2023:13:01 00:00:00",
                                  "2023:07:14 24:00:00", "    :  :     :  :  ", "2023:07:14 10:20:30x"})
        EXPECT_EQ(exifDateToTime(bad), std::nullopt) << bad;
}

// ---------------------------------------------------------------- command line

TEST(JpegCli, ThumbnailLoadsAtTheReducedSize) {
    ScratchDir dir("jpeg-cli");
    // The path of the built command-line tool comes from the build.
    const std::string tabrix = TABRIX_BINARY;
    const std::string in = kJpegCorpus + "exif-orientation-6.jpg";  // stored 48 x 64, shown 64 x 48
    const CliRun decoded = runCommand(tabrix + " --decode '" + in + "' --thumbnail 8 -o '" + dir.path() + "/t.pam'");
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    // 64 / 8 = 8 is "5 to 8": a quarter.
    const Rgba thumb = readPam(dir.path() + "/t.pam");
    // 64 / 8 = 8 picks a quarter: 64 / 4 = 16 wide and 48 / 4 = 12 high, upright after orientation
    // 6.
    EXPECT_EQ(thumb.width, 16u);
    EXPECT_EQ(thumb.height, 12u);

    const CliRun info = runCommand(tabrix + " --info --json --full --thumbnail 8 '" + in + "'");
    ASSERT_EQ(info.status, 0) << info.err;
    // --thumbnail combined with --info --json --full is accepted, and the EXIF items are still
    // listed.
    EXPECT_NE(info.out.find("\"Orientation\""), std::string::npos);

    for (const std::string args : {"--info --thumbnail 8", "--convert png --thumbnail 8 -o /dev/null",
                                   "--decode -o /dev/null --thumbnail 0", "--decode -o /dev/null --thumbnail x"}) {
        SCOPED_TRACE(args);
        // These combinations and values are refused with status 64, the usage-error code.
        EXPECT_EQ(runCommand(tabrix + " " + args + " '" + in + "'").status, 64);
    }
}

// ---------------------------------------------------------------- growing files

namespace {

// Counts the lines handed over, so a test sees how many passes a load made.
class LineCounter : public ReadProgress {
public:
    // Adds one for each row delivery, so a complete pass adds the picture's height.
    void rowsReady(const RowRange&, uint32_t) override { ++lines; }
    uint64_t lines = 0;
};

struct StagedLoad {
    Rgba picture;
    uint64_t lines = 0;
    uint32_t message = 0;
};

StagedLoad loadFromFile(const std::string& path, InFileLowLevelControl* control) {
    StagedLoad r;
    // A null control reads the file as an ordinary, complete file.
    InFile in(path, 0, control);
    ImageDocument doc;
    LineCounter counter;
    r.message = loadDocument(builtinFormats(), in, doc, counter);
    // The picture is converted even when the load fails, so callers get whatever was decoded.
    r.picture = toRgba(doc.image(), doc.alphaMask);
    r.lines = counter.lines;
    return r;
}

}  // namespace

TEST(JpegRead, OnlyAFileStillBeingWrittenIsShownScanByScan) {
    if (!haveJpegTools()) GTEST_SKIP() << "needs cjpeg and djpeg (libjpeg-turbo-progs)";
    ScratchDir dir("jpeg-growing");
    const uint32_t height = 64;
    const Bytes progressive = cjpeg(dir, ppm(96, height, 5), "-progressive");
    const Bytes baseline = cjpeg(dir, ppm(96, height, 5), "-quality 90");
    const std::string whole = dir.path() + "/whole.jpg", sequential = dir.path() + "/sequential.jpg";
    dir.save("whole.jpg", progressive);
    dir.save("sequential.jpg", baseline);

    // An ordinary load makes one pass, whatever the coding.
    const StagedLoad once = loadFromFile(whole, nullptr);
    ASSERT_EQ(once.message, 0u);
    // One pass: exactly one delivery per row.
    EXPECT_EQ(once.lines, height);
    EXPECT_EQ(differences(djpeg(dir, progressive), once.picture), 0u);

    // A sequential file has nothing to show early even when it may grow.
    ShortFileLowLevelControl waitingSequential;
    // Given the same control as the growing file, a finished baseline file still makes just one
    // pass.
    const StagedLoad plain = loadFromFile(sequential, &waitingSequential);
    ASSERT_EQ(plain.message, 0u);
    EXPECT_EQ(plain.lines, height);

    // Written in pieces while it is read, under the writer's lock as a
    // downloader holds it: several passes, the last one the whole picture.
    const std::string growing = dir.path() + "/growing.jpg";
    // The file is created and exclusively locked before the first quarter is written, so the
    // reader finds it short and locked.
    const int fd = ::open(growing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const size_t firstPiece = progressive.size() / 4;
    ASSERT_EQ(::write(fd, progressive.data(), firstPiece), ssize_t(firstPiece));
    // The writer appends about a quarter every 300 ms, then unlocks and closes; pieces of size/4 +
    // 1 cover the rest in at most three writes.
    std::thread writer([&] {
        size_t at = firstPiece;
        const size_t piece = progressive.size() / 4 + 1;
        while (at < progressive.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const size_t n = std::min(piece, progressive.size() - at);
            if (::write(fd, progressive.data() + at, n) != ssize_t(n)) break;
            at += n;
        }
        flock(fd, LOCK_UN);
        ::close(fd);
    });
    ShortFileLowLevelControl waiting;
    const StagedLoad staged = loadFromFile(growing, &waiting);
    writer.join();
    ASSERT_EQ(staged.message, 0u);
    // More than two full passes, each delivering every row: the count is a multiple of the height.
    EXPECT_GT(staged.lines, 2 * uint64_t(height));
    EXPECT_EQ(staged.lines % height, 0u);
    // The final pass must equal the ordinary one-pass load.
    EXPECT_EQ(differences(once.picture, staged.picture), 0u);
}
