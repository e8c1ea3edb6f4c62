// TIFF reading: the corpus against its reference decodes, and hand-made
// files for depths, predictors, photometrics, alpha, orientation, layouts,
// floats, the page chain and every kind of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "codecs/ccitt/ccitt.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "formats/registry.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_directory.h"
#include "platform/files.h"
#include "tests/load_support.h"
#include "tests/test_support.h"
#include "tests/tiff_write_helpers.h"

using namespace tabrix;
using namespace testsupport;

namespace {

// ---------------------------------------------------------------- building files

struct Field {
    // Each value is written at the width tiffTypeSize gives for `type`, so a 64-bit slot can also
    // carry a double's bit pattern, as the float tests do, or a packed rational.
    uint16_t tag, type;
    std::vector<uint64_t> values;  // RATIONAL: numerator << 32 | denominator
};
// Values wider than the field's type are not checked: put writes only the low bytes of each.
Field shorts(uint16_t tag, std::vector<uint64_t> v) { return {tag, kTiffShort, std::move(v)}; }
Field longs(uint16_t tag, std::vector<uint64_t> v) { return {tag, kTiffLong, std::move(v)}; }
// Example: rational(282, 204, 1) keeps 204 in the high half and 1 in the low half; build writes
// them as two 4-byte words, numerator first.
Field rational(uint16_t tag, uint32_t num, uint32_t den) { return {tag, kTiffRational, {(uint64_t(num) << 32) | den}}; }

// A page's directory fields and its strip or tile data; build adds the offsets and byte-count tags
// itself from units unless the flags below say otherwise.
struct Page {
    std::vector<Field> fields;
    std::vector<Bytes> units;     // strip or tile data, in file order
    bool tiles = false;           // offsets and counts as tile tags
    // Clearing either flag lets a test leave that tag out, or put its own value for it in fields,
    // such as an offset past the end of the file.
    bool offsets = true;          // write the offsets tag
    bool counts = true;           // write the byte counts tag
};

struct File {
    bool bigEndian = false;
    std::vector<Page> pages;
    bool loop = false;  // the last directory points back to the first
};

// Lays out a classic TIFF: an 8-byte header, then for each page its data units, its long values
// and its directory, in that order. Each directory is linked from the header or from the previous
// directory's next pointer. A page's directory is the last thing written for it, so when every
// value fits in its entry the file ends with the last directory's entries and its zero link, which
// the broken-directory test relies on.
Bytes build(const File& f) {
    Bytes out(8, 0);
    // Writes the low `size` bytes of x at `at` in the file's byte order, first growing the buffer
    // with zeros, so entries and links can be written past the current end.
    auto put = [&](size_t at, uint64_t x, unsigned size) {
        if (out.size() < at + size) out.resize(at + size, 0);
        for (unsigned i = 0; i < size; ++i) out[at + i] = uint8_t(x >> (f.bigEndian ? 8 * (size - 1 - i) : 8 * i));
    };
    // 'II' marks little-endian and 'MM' big-endian; the 42 after it is written in that same order.
    out[0] = out[1] = f.bigEndian ? 'M' : 'I';
    put(2, 42, 2);
    // Where the next directory's offset goes: first the header's slot at 4, then each directory's
    // next pointer in turn.
    size_t linkAt = 4;
    std::vector<size_t> dirAt;
    for (const Page& p : f.pages) {
        std::vector<uint64_t> offsets, counts;
        for (const Bytes& u : p.units) {
            // Each offset is the output size at the moment of appending, so units lie back to back
            // in file order with no padding between them.
            offsets.push_back(out.size());
            counts.push_back(u.size());
            out.insert(out.end(), u.begin(), u.end());
        }
        std::vector<Field> fields = p.fields;
        // Tags 273 and 279 for strips, 324 and 325 for tiles; offsets and counts are always
        // written as LONGs.
        if (p.offsets) fields.push_back(longs(p.tiles ? 324 : 273, offsets));
        if (p.counts) fields.push_back(longs(p.tiles ? 325 : 279, counts));
        // Directory entries go in ascending tag order; the stable sort keeps fields of the same
        // tag in the order given.
        std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
        // Values too long for the entry go before the directory.
        std::vector<size_t> valueAt(fields.size(), 0);
        // Example: shorts(258, {8, 8, 8}) is 3 x 2 = 6 bytes and gets space here, while a single
        // LONG of 4 bytes stays in its entry. A valueAt of 0 means the value sits in its entry:
        // the header takes bytes 0 to 7, so no value placed here can start at 0.
        for (size_t i = 0; i < fields.size(); ++i) {
            const size_t bytes = fields[i].values.size() * tiffTypeSize(fields[i].type);
            if (bytes <= 4) continue;
            // Each value placed out of line starts on an even offset, and so does the directory
            // after them.
            if (out.size() & 1) out.push_back(0);
            valueAt[i] = out.size();
            out.resize(out.size() + bytes, 0);
        }
        if (out.size() & 1) out.push_back(0);
        const size_t dir = out.size();
        dirAt.push_back(dir);
        // Links this directory from the header or from the previous page's next pointer.
        put(linkAt, dir, 4);
        put(dir, fields.size(), 2);
        for (size_t i = 0; i < fields.size(); ++i) {
            const Field& e = fields[i];
            // Each entry takes 12 bytes after the 2-byte entry count: tag, type, count, then
            // either the value itself or the offset of the value.
            const size_t entry = dir + 2 + 12 * i, size = tiffTypeSize(e.type);
            put(entry, e.tag, 2);
            put(entry + 2, e.type, 2);
            put(entry + 4, e.values.size(), 4);
            const size_t at = valueAt[i] ? valueAt[i] : entry + 8;
            if (valueAt[i]) put(entry + 8, at, 4);
            for (size_t k = 0; k < e.values.size(); ++k) {
                // A rational takes 8 bytes: the numerator word, then the denominator word, both in
                // the file's byte order.
                if (e.type == kTiffRational) {
                    put(at + 8 * k, e.values[k] >> 32, 4);
                    put(at + 8 * k + 4, e.values[k] & 0xFFFFFFFF, 4);
                } else {
                    put(at + size * k, e.values[k], unsigned(size));
                }
            }
        }
        // The 4-byte next pointer follows the last entry; it is zeroed here and overwritten when a
        // later page is linked or when loop is set.
        linkAt = dir + 2 + 12 * fields.size();
        put(linkAt, 0, 4);
    }
    // Points the last directory back to the first, so the chain has no end.
    if (f.loop && !dirAt.empty()) put(linkAt, dirAt.front(), 4);
    return out;
}

// One page of w x h pixels in one strip of stored bytes.
Bytes simple(uint32_t w, uint32_t h, std::vector<Field> fields, Bytes data, bool bigEndian = false) {
    // Width and height go in as LONGs after the caller's fields; build sorts them into place.
    fields.push_back(longs(256, {w}));
    fields.push_back(longs(257, {h}));
    return build(File{bigEndian, {Page{std::move(fields), {std::move(data)}}}});
}

// Samples of `bits` each packed most significant bit first, rows padded to bytes.
Bytes pack(const std::vector<uint64_t>& samples, uint32_t bits, uint32_t perRow) {
    // Bits gather in acc and leave as soon as eight are in. At the end of each row a partial byte
    // is shifted up so its unused low bits are zero. Example: at 3 bits with 3 per row, the 9 bits
    // give one full byte, then a byte holding one bit at its top.
    Bytes out;
    uint64_t acc = 0;
    uint32_t n = 0, inRow = 0;
    for (uint64_t s : samples) {
        for (int b = int(bits) - 1; b >= 0; --b) {
            acc = (acc << 1) | ((s >> b) & 1);
            if (++n == 8) out.push_back(uint8_t(acc)), acc = 0, n = 0;
        }
        if (++inRow == perRow) {
            if (n) out.push_back(uint8_t(acc << (8 - n))), acc = 0, n = 0;
            inRow = 0;
        }
    }
    return out;
}

// A sample of 8 * size bits in the given byte order.
void putSample(Bytes& b, uint64_t v, uint32_t size, bool bigEndian) {
    // Example: for size 2 and v 1000, little-endian gives E8 03 and big-endian 03 E8.
    for (uint32_t i = 0; i < size; ++i) b.push_back(uint8_t(v >> (bigEndian ? 8 * (size - 1 - i) : 8 * i)));
}

// Turns a message id into text for assertion output; 0 stands for success and prints "none".
std::string messageText(uint32_t id) { return id ? std::string(loadString(id)) : "none"; }

// An empty fixture that only groups these tests.
class TiffRead : public ::testing::Test {};

}  // namespace

// ---------------------------------------------------------------- reference files

TEST_F(TiffRead, CorpusRowsMatchTheirReferences) {
    // The manifest is read twice: here only for column 12 (index 11), the per-row tolerance, then
    // through readManifest for the other columns. A row whose column 12 is empty or does not start
    // with a digit gets no entry.
    const std::string base = kData + "/tiff/corpus/";
    // Lossy rows name the largest channel difference still counted as right.
    std::map<std::string, int> tolerances;
    {
        std::ifstream in(base + "manifest.tsv");
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> cells;
            std::stringstream ss(line);
            for (std::string cell; std::getline(ss, cell, '\t');) cells.push_back(cell);
            if (cells.size() > 11 && !cells[11].empty() && std::isdigit(uint8_t(cells[11][0])))
                tolerances[cells[0]] = std::stoi(cells[11]);
        }
    }
    size_t checked = 0;
    for (const ManifestRow& row : readManifest(base + "manifest.tsv")) {
        // Only TIFF rows that are expected to load and that have a reference file are compared.
        if (row.code != "TIFF" || row.expect != "ok" || row.ref == "-") continue;
        SCOPED_TRACE(row.path);
        std::string path = row.path;
        uint32_t page = 1;
        // A path ending in "#n" names page n of its file; without one, page 1 is loaded.
        if (const size_t hash = path.find('#'); hash != std::string::npos) {
            page = uint32_t(std::stoul(path.substr(hash + 1)));
            path.resize(hash);
        }
        const Loaded l = load(readFile(base + path), page);
        ASSERT_EQ(l.message, 0u) << messageText(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("TIFF"));
        Rgba ref = readPam(base + row.ref);
        ASSERT_GT(ref.width, 0u) << "reference missing: " << row.ref;
        Rgba got = l.picture();
        // Low-resolution fax pages come with every row once and a vertical
        // scale of 2; the reference shows them doubled.
        if (l.doc.image().yScale == 2.0 && ref.height == 2 * got.height) {
            // Each doubled row y copies got's row y / 2, so rows 0 and 1 both show stored row 0.
            Rgba doubled{got.width, got.height * 2, {}};
            for (uint32_t y = 0; y < doubled.height; ++y)
                doubled.px.insert(doubled.px.end(), got.px.begin() + long(size_t(y / 2) * got.width * 4),
                                  got.px.begin() + long(size_t(y / 2 + 1) * got.width * 4));
            got = doubled;
        }
        ASSERT_EQ(got.width, ref.width);
        ASSERT_EQ(got.height, ref.height);
        // operator[] yields 0 for rows without a tolerance, so those must match exactly in every
        // channel, alpha included.
        const int tolerance = tolerances[row.path];
        size_t differing = 0;
        for (size_t i = 0; i < ref.px.size(); ++i) differing += std::abs(int(ref.px[i]) - int(got.px[i])) > tolerance;
        EXPECT_EQ(differing, 0u);
        ++checked;
    }
    // A floor on the rows compared, so a missing or unreadable manifest fails the test instead of
    // passing with nothing checked.
    EXPECT_GE(checked, 35u);
}

// Three one-row pages of 2 pixels, greys 10, 20 and 30; the page numbers given to load start at 1.
TEST_F(TiffRead, ThreePagesGivePageTwoAndCountAll) {
    File f;
    for (uint8_t v : {10, 20, 30})
        f.pages.push_back(Page{{longs(256, {2}), longs(257, {1}), shorts(258, {8}), shorts(262, {1})}, {{v, v}}});
    const Bytes bytes = build(f);
    const Loaded l = load(bytes, 2);
    ASSERT_EQ(l.message, 0u) << messageText(l.message);
    EXPECT_EQ(l.doc.pageCount, 3u);
    EXPECT_EQ(l.picture().at(1, 0)[0], 20);
    EXPECT_NE(load(bytes, 4).message, 0u) << "no page 4";

    // A chain that comes back to its start counts each directory once.
    f.loop = true;
    // Through the looped link, page 3 still loads by number and the count does not grow past 3.
    const Loaded looped = load(build(f), 3);
    ASSERT_EQ(looped.message, 0u) << messageText(looped.message);
    EXPECT_EQ(looped.doc.pageCount, 3u);
    EXPECT_EQ(looped.picture().at(0, 0)[0], 30);
}

// ---------------------------------------------------------------- depths and predictors

TEST_F(TiffRead, IntegerDepthsKeepTheirTopBitsWithAndWithoutPredictor) {
    // Grey ramps at every depth: below 8 bits the value's bits are repeated
    // down to 8; above, the top 8 bits are kept. With predictor 2 the file
    // holds differences modulo 2^bits, which wrap at least once here.
    for (uint32_t bits : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 10u, 12u, 14u, 16u, 24u, 32u, 64u})
        for (bool predictor : {false, true})
            for (bool bigEndian : {false, true}) {
                SCOPED_TRACE("bits " + std::to_string(bits) + (predictor ? " predictor" : "") + (bigEndian ? " MM" : " II"));
                const uint32_t w = 9;
                // 64 bits is taken apart because shifting a 64-bit 1 by 64 is undefined in C++.
                const uint64_t max = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
                std::vector<uint64_t> values(w);
                // For x 0 to 8, (x * 5) % 9 runs 0, 5, 1, 6, 2, 7, 3, 8, 4, so neighbours jump up
                // and down. At 4 bits (max 15) the values are 0, 5, 1, 6, 2, 7, 3, 8, 11. Below 4
                // bits max / 8 is 0, so only x 8 is non-zero, and it holds max.
                for (uint32_t x = 0; x < w; ++x) values[x] = (max / 8) * ((x * 5) % 9) + (x == 8 ? max % 8 : 0);
                std::vector<uint64_t> stored = values;
                if (predictor)
                    for (uint32_t x = w - 1; x > 0; --x) stored[x] = (values[x] - values[x - 1]) & max;
                Bytes data;
                // Whole-byte depths above 8 are written sample by sample in the file's byte order.
                // Every other depth, 10, 12 and 14 included, is a stream of bits most significant
                // first, whose bytes do not depend on byte order.
                if (bits % 8 == 0 && bits > 8)
                    for (uint64_t v : stored) putSample(data, v, bits / 8, bigEndian);
                else
                    data = pack(stored, bits, w);
                std::vector<Field> fields = {shorts(258, {bits}), shorts(262, {1})};
                if (predictor) fields.push_back(shorts(317, {2}));
                const Loaded l = load(simple(w, 1, fields, data, bigEndian));
                ASSERT_EQ(l.message, 0u) << messageText(l.message);
                const Rgba got = l.picture();
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t want;
                    // At 8 bits and more the top 8 bits are kept, so 12-bit 0xABC gives 0xAB.
                    // Below 8 the value is repeated downwards: 3-bit 5 (101) with shifts 5, 2 and
                    // -1 gives 160 | 20 | 2 = 182.
                    if (bits >= 8) {
                        want = uint32_t(values[x] >> (bits - 8));
                    } else {
                        want = 0;
                        for (int shift = 8 - int(bits); shift > -int(bits); shift -= int(bits))
                            want |= shift >= 0 ? uint32_t(values[x]) << shift : uint32_t(values[x]) >> -shift;
                        want &= 0xFF;
                    }
                    EXPECT_EQ(got.at(x, 0)[0], want) << "x " << x;
                }
            }
}

TEST_F(TiffRead, WhiteIsZeroReversesOnlyTheGreySample) {
    // Grey with an unassociated alpha sample: the grey is reversed, the alpha is not.
    const Loaded l = load(simple(3, 1, {shorts(258, {8, 8}), shorts(262, {0}), shorts(277, {2}), shorts(338, {2})},
                                 {0, 255, 255, 128, 200, 0}));
    ASSERT_EQ(l.message, 0u) << messageText(l.message);
    const Rgba got = l.picture();
    // With ExtraSamples 2 the second sample is unassociated alpha: grey 200 is shown as 255 - 200
    // = 55, while its alpha of 0 stays 0.
    EXPECT_EQ(got.at(0, 0)[0], 255);
    EXPECT_EQ(got.at(0, 0)[3], 255);
    EXPECT_EQ(got.at(1, 0)[0], 0);
    EXPECT_EQ(got.at(1, 0)[3], 128);
    EXPECT_EQ(got.at(2, 0)[0], 55);
    EXPECT_EQ(got.at(2, 0)[3], 0);
}

// ---------------------------------------------------------------- alpha

TEST_F(TiffRead, ExtraSamplesGiveAMaskAndAssociatedAlphaIsUndone) {
    // The single pixel is given as its stored samples, 8 bits each.
    struct Case {
        const char* name;
        std::vector<uint64_t> extra;  // empty: no ExtraSamples tag
        uint32_t photometric, samples;
        Bytes pixel;                  // one pixel
        std::array<uint8_t, 4> want;  // RGBA
    };
    // Associated alpha: 100 x 255 / 128 is 199.2 and 50 x 255 / 128 is 99.6, expected as 199 and
    // 99, so fractions are dropped. CMYK without alpha: black 127 leaves 255 - 127 = 128 in red
    // and green, and yellow 255 takes all of the blue.
    const std::vector<Case> cases = {
        {"unassociated", {2}, 2, 4, {200, 100, 50, 128}, {200, 100, 50, 128}},
        {"associated: colour divided by alpha", {1}, 2, 4, {100, 50, 25, 128}, {199, 99, 49, 128}},
        {"associated, alpha 0", {1}, 2, 4, {100, 50, 25, 0}, {0, 0, 0, 0}},
        {"unspecified", {0}, 2, 4, {200, 100, 50, 64}, {200, 100, 50, 64}},
        {"no tag, one sample more than the colour", {}, 2, 4, {200, 100, 50, 64}, {200, 100, 50, 64}},
        {"CMYK counts four colour samples", {2}, 5, 5, {0, 255, 255, 0, 77}, {255, 0, 0, 77}},
        {"CMYK without alpha", {}, 5, 4, {0, 0, 255, 127}, {128, 128, 0, 255}},
        {"grey", {2}, 1, 2, {90, 10}, {90, 90, 90, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One BitsPerSample value for each sample.
        std::vector<uint64_t> bits(c.samples, 8);
        std::vector<Field> fields = {shorts(258, bits), shorts(262, {c.photometric}), shorts(277, {c.samples})};
        if (!c.extra.empty()) fields.push_back(shorts(338, c.extra));
        const Loaded l = load(simple(1, 1, fields, c.pixel));
        ASSERT_EQ(l.message, 0u) << messageText(l.message);
        const Rgba got = l.picture();
        const uint8_t* p = got.at(0, 0);
        EXPECT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(c.want.begin(), c.want.end()));
    }
}

// ---------------------------------------------------------------- orientation

TEST_F(TiffRead, OrientationsMirrorFlipAndTranspose) {
    // A 3 x 2 picture of six distinct greys; each orientation names where
    // the stored row 0, column 0 is shown.
    const uint32_t w = 3, h = 2;
    // Stored pixel (c, r) is data[r * w + c].
    const Bytes data = {10, 20, 30, 40, 50, 60};
    for (uint32_t o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        const Loaded l = load(simple(w, h, {shorts(258, {8}), shorts(262, {1}), shorts(274, {o})}, data));
        ASSERT_EQ(l.message, 0u) << messageText(l.message);
        const Rgba got = l.picture();
        // Orientations 5 to 8 exchange rows and columns, so the picture shown is 2 wide and 3
        // high.
        const bool swap = o >= 5;
        ASSERT_EQ(got.width, swap ? h : w);
        ASSERT_EQ(got.height, swap ? w : h);
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c) {
                // Where stored pixel (c, r) appears, by the TIFF definition of each value.
                uint32_t x = c, y = r;
                // Example for 6: stored (0, 0) shows at (1, 0), the top right of the 2-wide
                // result, and stored (2, 1) shows at (0, 2).
                switch (o) {
                    case 2: x = w - 1 - c; break;
                    case 3: x = w - 1 - c, y = h - 1 - r; break;
                    case 4: y = h - 1 - r; break;
                    case 5: x = r, y = c; break;
                    case 6: x = h - 1 - r, y = c; break;
                    case 7: x = h - 1 - r, y = w - 1 - c; break;
                    case 8: x = r, y = w - 1 - c; break;
                    default: break;
                }
                EXPECT_EQ(got.at(x, y)[0], data[r * w + c]) << "stored " << c << "," << r;
            }
    }
}

// ---------------------------------------------------------------- layouts

TEST_F(TiffRead, TilesPlanesAndStripsGiveTheSamePicture) {
    // 5 x 3 RGB; tiles of 4 x 2 are clipped at the right and bottom edges.
    const uint32_t w = 5, h = 3;
    // Each value depends on column, row and channel, truncated to a byte; the checks below call
    // the same function.
    auto sample = [](uint32_t x, uint32_t y, uint32_t s) { return uint8_t(x * 40 + y * 7 + s * 60); };
    std::vector<Field> common = {longs(256, {w}), longs(257, {h}), shorts(258, {8, 8, 8}), shorts(262, {2}),
                                 shorts(277, {3})};
    Bytes chunky;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t s = 0; s < 3; ++s) chunky.push_back(sample(x, y, s));

    Page strips{common, {}};
    // RowsPerStrip 1: three strips of 15 bytes each.
    strips.fields.push_back(longs(278, {1}));
    for (uint32_t y = 0; y < h; ++y)
        strips.units.push_back(Bytes(chunky.begin() + y * w * 3, chunky.begin() + (y + 1) * w * 3));

    Page planar{common, {}};
    // PlanarConfiguration 2 with RowsPerStrip 2: each channel has a strip for rows 0 and 1 (10
    // bytes) and a shorter one for row 2 (5 bytes), all of channel 0 first, six strips in all.
    planar.fields.push_back(shorts(284, {2}));
    planar.fields.push_back(longs(278, {2}));
    for (uint32_t s = 0; s < 3; ++s)
        for (uint32_t y0 = 0; y0 < h; y0 += 2) {
            Bytes u;
            for (uint32_t y = y0; y < std::min(h, y0 + 2); ++y)
                for (uint32_t x = 0; x < w; ++x) u.push_back(sample(x, y, s));
            planar.units.push_back(u);
        }

    auto tiled = [&](bool separate) {
        // tiles is true, so offsets and counts go out as tags 324 and 325.
        Page p{common, {}, true};
        // Tiles of 4 x 2 cover 8 x 4 as 2 x 2 tiles, taken row by row. Each tile is stored whole,
        // and 0xEE fills its parts outside the picture, which must never show. With separate
        // planes, the four tiles of each channel follow one another, twelve units in all.
        p.fields.push_back(longs(322, {4}));
        p.fields.push_back(longs(323, {2}));
        if (separate) p.fields.push_back(shorts(284, {2}));
        for (uint32_t s = 0; s < (separate ? 3u : 1u); ++s)
            for (uint32_t ty = 0; ty < 2; ++ty)
                for (uint32_t tx = 0; tx < 2; ++tx) {
                    Bytes u;
                    for (uint32_t y = ty * 2; y < ty * 2 + 2; ++y)
                        for (uint32_t x = tx * 4; x < tx * 4 + 4; ++x)
                            for (uint32_t k = 0; k < (separate ? 1u : 3u); ++k)
                                u.push_back(x < w && y < h ? sample(x, y, separate ? s : k) : 0xEE);
                    p.units.push_back(u);
                }
        return p;
    };

    const std::vector<std::pair<const char*, Page>> layouts = {
        {"strips of one row", strips}, {"planar strips", planar}, {"tiles", tiled(false)}, {"planar tiles", tiled(true)}};
    for (const auto& [name, page] : layouts) {
        SCOPED_TRACE(name);
        const Loaded l = load(build(File{false, {page}}));
        ASSERT_EQ(l.message, 0u) << messageText(l.message);
        const Rgba got = l.picture();
        ASSERT_EQ(got.width, w);
        ASSERT_EQ(got.height, h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t s = 0; s < 3; ++s) EXPECT_EQ(got.at(x, y)[s], sample(x, y, s)) << x << "," << y;
    }
}

TEST_F(TiffRead, FillOrderTwoReversesTheBitsOfEveryByte) {
    const Bytes data = {0x01, 0x80};  // reversed: 0x80, 0x01
    // Bilevel BlackIsZero, one byte per 8-pixel row.
    const Loaded l = load(simple(8, 2, {shorts(258, {1}), shorts(262, {1}), shorts(266, {2})}, data));
    ASSERT_EQ(l.message, 0u) << messageText(l.message);
    const Rgba got = l.picture();
    // After reversal row 0 is 0x80, so only its first pixel is a 1 bit, shown white. Row 1 is
    // 0x01, so it is white only at x 7.
    EXPECT_EQ(got.at(0, 0)[0], 255);
    EXPECT_EQ(got.at(1, 0)[0], 0);
    EXPECT_EQ(got.at(7, 1)[0], 255);
    EXPECT_EQ(got.at(0, 1)[0], 0);
}

TEST_F(TiffRead, PalettesOfEightAndSixteenBits) {
    // 8-bit ColorMap values in 16-bit fields are used as they are.
    std::vector<uint64_t> map8(3 * 4, 0);
    // The map holds all reds, then all greens, then all blues, with 4 entries each at 2 bits;
    // index 1 gets 200, 100 and 50. The data byte 0x40 holds index 1, then index 0.
    map8[1] = 200, map8[4 + 1] = 100, map8[8 + 1] = 50;
    const Loaded small = load(simple(2, 1, {shorts(258, {2}), shorts(262, {3}), shorts(320, map8)}, {0x40}));
    ASSERT_EQ(small.message, 0u) << messageText(small.message);
    const Rgba smallPicture = small.picture();
    EXPECT_EQ(std::vector<uint8_t>(smallPicture.at(0, 0), smallPicture.at(0, 0) + 3),
              (std::vector<uint8_t>{200, 100, 50}));

    // A 16-bit palette: every index keeps its own colour, high bytes of the map.
    const uint32_t n = 65536;
    // 3 x 65,536 shorts, written out of line as 393,216 bytes. Only indexes 1000 and 1001 are set,
    // and the expected colours are the high byte of each entry.
    std::vector<uint64_t> map16(3 * n, 0);
    map16[1000] = 0x1200, map16[n + 1000] = 0x3400, map16[2 * n + 1000] = 0x5600;
    map16[1001] = 0xAB00, map16[n + 1001] = 0xCD00, map16[2 * n + 1001] = 0xEF00;
    Bytes data;
    putSample(data, 1000, 2, false);
    putSample(data, 1001, 2, false);
    const Loaded wide = load(simple(2, 1, {shorts(258, {16}), shorts(262, {3}), shorts(320, map16)}, data));
    ASSERT_EQ(wide.message, 0u) << messageText(wide.message);
    const Rgba got = wide.picture();
    EXPECT_EQ(std::vector<uint8_t>(got.at(0, 0), got.at(0, 0) + 3), (std::vector<uint8_t>{0x12, 0x34, 0x56}));
    EXPECT_EQ(std::vector<uint8_t>(got.at(1, 0), got.at(1, 0) + 3), (std::vector<uint8_t>{0xAB, 0xCD, 0xEF}));
}

// ---------------------------------------------------------------- floating point

TEST_F(TiffRead, FloatSamplesSpreadTheirRangeOrClampToTheGivenOne) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        uint32_t bits;
        std::vector<double> values;
        std::vector<Field> range;
        std::vector<uint8_t> want;
    };
    // Stores a double's bits in a DOUBLE field; used for SMinSampleValue (340) and SMaxSampleValue
    // (341).
    auto dbl = [](uint16_t tag, double v) { return Field{tag, kTiffDouble, {std::bit_cast<uint64_t>(v)}}; };
    // The range -2..2 puts 0 at half of 255, 127.5, expected as 128; the range 10..20 puts 12.5 at
    // a quarter, 63.75, expected as 64. The last case's own range is 1..3, taken from the finite
    // values only, with infinity shown at 255.
    const std::vector<Case> cases = {
        {"own range, 32-bit", 32, {-2.0, 0.0, 2.0}, {}, {0, 128, 255}},
        {"own range, 64-bit", 64, {10.0, 12.5, 20.0}, {}, {0, 64, 255}},
        {"given range clamps what lies outside", 32, {-1.0, 0.5, 3.0}, {dbl(340, 0.0), dbl(341, 1.0)}, {0, 128, 255}},
        {"infinities clamp, NaN gives 0", 32, {-inf, nan, inf}, {dbl(340, 0.0), dbl(341, 1.0)}, {0, 0, 255}},
        {"infinities do not widen the own range", 64, {inf, 1.0, 3.0}, {}, {255, 0, 255}},
    };
    for (const Case& c : cases)
        for (bool bigEndian : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bigEndian ? " MM" : " II"));
            Bytes data;
            for (double v : c.values)
                putSample(data, c.bits == 32 ? std::bit_cast<uint32_t>(float(v)) : std::bit_cast<uint64_t>(v),
                          c.bits / 8, bigEndian);
            // SampleFormat 3 marks IEEE floating point.
            std::vector<Field> fields = {shorts(258, {c.bits}), shorts(262, {1}), shorts(339, {3})};
            fields.insert(fields.end(), c.range.begin(), c.range.end());
            const Loaded l = load(simple(uint32_t(c.values.size()), 1, fields, data, bigEndian));
            ASSERT_EQ(l.message, 0u) << messageText(l.message);
            for (size_t x = 0; x < c.want.size(); ++x) EXPECT_EQ(l.picture().at(uint32_t(x), 0)[0], c.want[x]) << x;
        }
}

// ---------------------------------------------------------------- fax

TEST_F(TiffRead, FaxPagesCorrectTheirDepthAndAspect) {
    // Two rows of 16 pixels, Group 4: the first half of each row black.
    CCITTEncode enc(ccitt::kGroup4 | ccitt::kNoRTC | ccitt::kWhiteZero);
    // Starts with its window over buf. flush appends the bytes from buf up to cursor() to out and
    // sets the cursor back to buf, and end flushes whatever remains.
    struct Sink : CompressionMethod::DataDest {
        Bytes out;
        uint8_t buf[64];
        Sink() { ownCursor = buf, windowEnd = buf + sizeof buf; }
        void flush() override {
            out.insert(out.end(), buf, cursor());
            cursor() = buf;
        }
        void end() override { flush(); }
    } sink;
    enc.setDest(&sink);
    enc.begin(16, 2);
    uint8_t row[16];
    // Value 1 for the first 8 pixels, the black runs of each row.
    for (int i = 0; i < 16; ++i) row[i] = i < 8 ? 1 : 0;
    enc.encode(row, 16);
    enc.encode(row, 16);
    enc.finish(true);
    enc.end();

    for (uint32_t photometric : {0u, 1u}) {
        SCOPED_TRACE("photometric " + std::to_string(photometric));
        // BitsPerSample 8 with Compression 4 must not stop the load: message stays 0, and
        // TiffInvalidBitsPerSample is left in errorMessageId as a warning. XResolution 204 against
        // YResolution 98 means about twice as dense across as down, so the page gets yScale 2 and
        // xScale 1.
        const Loaded l = load(simple(16, 2,
                                     {shorts(258, {8}), shorts(259, {4}), shorts(262, {photometric}),
                                      rational(282, 204, 1), rational(283, 98, 1)},
                                     sink.out));
        ASSERT_EQ(l.message, 0u) << messageText(l.message);
        EXPECT_EQ(l.doc.errorMessageId, uint32_t(msg::TiffInvalidBitsPerSample));
        const Rgba got = l.picture();
        ASSERT_EQ(got.width, 16u);
        // Black runs are bits of 1: black under white-is-zero, white under black-is-zero.
        const uint8_t ink = photometric == 0 ? 0 : 255;
        EXPECT_EQ(got.at(0, 1)[0], ink);
        EXPECT_EQ(got.at(15, 1)[0], 255 - ink);
        EXPECT_EQ(l.doc.image().yScale, 2.0);
        EXPECT_EQ(l.doc.image().xScale, 1.0);
    }
}

TEST_F(TiffRead, BilevelWithoutPhotometricIsWhiteIsZeroWithAWarning) {
    // Neither BitsPerSample nor PhotometricInterpretation is given. 0x0F holds 0 bits for pixels 0
    // to 3 and 1 bits for pixels 4 to 7, so white-is-zero shows x 0 white and x 7 black, and the
    // missing tag is reported in errorMessageId.
    const Loaded l = load(simple(8, 1, {}, {0x0F}));
    ASSERT_EQ(l.message, 0u) << messageText(l.message);
    EXPECT_EQ(l.doc.errorMessageId, uint32_t(msg::TiffNoPhotometry));
    ASSERT_TRUE(l.doc.image().hasPixels());
    EXPECT_EQ(l.picture().at(0, 0)[0], 255);
    EXPECT_EQ(l.picture().at(7, 0)[0], 0);
}

// ---------------------------------------------------------------- bad input

TEST_F(TiffRead, BadInputGivesItsMessage) {
    const std::vector<Field> grey = {shorts(258, {8}), shorts(262, {1})};
    // Returns the grey fields with each extra replacing any field of the same tag, so a case
    // changes one tag and keeps the rest.
    auto with = [&](std::vector<Field> extra) {
        std::vector<Field> f = grey;
        for (Field& e : extra) {
            f.erase(std::remove_if(f.begin(), f.end(), [&](const Field& g) { return g.tag == e.tag; }), f.end());
            f.push_back(e);
        }
        return f;
    };
    struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
    };
    // The data is in the file, but no StripOffsets tag says where.
    Page noOffsets{with({longs(256, {4}), longs(257, {1})}), {{1, 2, 3, 4}}};
    noOffsets.offsets = false;
    // A tile of 2^30 x 2^30 for a 4 x 1 picture, with only a single 4-byte unit behind it.
    Page hugeTile{with({longs(256, {4}), longs(257, {1}), longs(322, {1u << 30}), longs(323, {1u << 30})}),
                  {{1, 2, 3, 4}}, true};
    // Unlike the one-bit case, a missing photometric at 8 bits is an error, not a warning.
    const std::vector<Case> cases = {
        {"BitsPerSample 0", simple(4, 1, with({shorts(258, {0})}), {1, 2, 3, 4}), msg::TiffZeroBitsPerSample},
        {"BitsPerSample 65", simple(4, 1, with({shorts(258, {65})}), Bytes(40, 0)), msg::TiffUnsupportedDataType},
        {"SamplesPerPixel 0", simple(4, 1, with({shorts(277, {0})}), {1, 2, 3, 4}), msg::TiffBadSamplesPerPixel},
        {"unknown compression", simple(4, 1, with({shorts(259, {50000})}), {1, 2, 3, 4}), msg::UnsupportedCompression},
        {"predictor 3", simple(4, 1, with({shorts(317, {3})}), {1, 2, 3, 4}), msg::TiffUnsupportedPredictor},
        {"photometric 4", simple(4, 1, with({shorts(262, {4})}), {1, 2, 3, 4}), msg::TiffUnsupportedPhotometry},
        {"no photometric at 8 bits", simple(4, 1, {shorts(258, {8})}, {1, 2, 3, 4}), msg::TiffNoPhotometry},
        {"fill order 3", simple(4, 1, with({shorts(266, {3})}), {1, 2, 3, 4}), msg::TiffUnsupportedFillOrder},
        {"planar configuration 3", simple(4, 1, with({shorts(284, {3})}), {1, 2, 3, 4}),
         msg::TiffUnsupportedPlanarConfig},
        {"JPEGProc lossless", simple(4, 1, with({shorts(259, {6}), shorts(512, {14})}), {1, 2, 3, 4}),
         msg::TiffUnsupportedJpeg},
        {"16-bit float", simple(4, 1, with({shorts(258, {16}), shorts(339, {3})}), Bytes(8, 0)),
         msg::TiffZeroBitsPerSample},
        {"RGB with two samples", simple(4, 1, with({shorts(258, {8, 8}), shorts(262, {2}), shorts(277, {2})}), Bytes(8, 0)),
         msg::DataIntegrityError},
        {"no strip offsets", build(File{false, {noOffsets}}), msg::DataIntegrityError},
        {"tiles far bigger than the picture", build(File{false, {hugeTile}}), msg::DataIntegrityError},
        {"ColorMap shorter than the palette", simple(4, 1, with({shorts(262, {3}), shorts(320, {1, 2, 3})}), {1, 2, 3, 4}),
         msg::DataIntegrityError},
        {"no ColorMap", simple(4, 1, with({shorts(262, {3})}), {1, 2, 3, 4}), msg::DataIntegrityError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, c.message) << messageText(l.message);
    }
}

TEST_F(TiffRead, ShortDataGivesThePictureSoFar) {
    const Bytes data = {10, 20, 30, 40, 50, 60};
    // RowsPerStrip 0 and huge both mean one strip.
    for (uint64_t rows : {uint64_t(0), uint64_t(0xFFFFFFFF)}) {
        const Loaded l = load(simple(3, 2, {shorts(258, {8}), shorts(262, {1}), longs(278, {rows})}, data));
        ASSERT_EQ(l.message, 0u) << messageText(l.message);
        EXPECT_EQ(l.picture().at(2, 1)[0], 60);
    }

    // A byte count too short for stored data: what is there is shown, with
    // the end-of-file message.
    Page shortStrip{{longs(256, {3}), longs(257, {2}), shorts(258, {8}), shorts(262, {1})}, {{10, 20, 30, 40}}};
    const Loaded cut = load(build(File{false, {shortStrip}}));
    EXPECT_NE(cut.message, 0u);
    ASSERT_TRUE(cut.doc.image().hasPixels());
    EXPECT_EQ(cut.picture().at(2, 0)[0], 30);
}

TEST_F(TiffRead, RowsNotReachedAndPaddingAreBlankInReusedMemory) {
    // Pictures are not cleared before the reader overwrites them, so memory
    // that held an earlier picture must not show through where a cut file
    // ends, nor in the padding at the end of each row. A picture large enough
    // to be mapped goes back to the allocator's spare when dropped, and the
    // next one of its size takes it. 511 pixels leave padding in both depths.
    const uint32_t w = 511, h = 512, rowsThere = 10;
    for (uint16_t compression : {uint16_t(1), uint16_t(32773)})
        for (uint16_t photometric : {uint16_t(1), uint16_t(2)}) {
            SCOPED_TRACE(testing::Message() << "compression " << compression << ", photometric " << photometric);
            // rb is the stored bytes of one row, 511 for grey and 1533 for RGB; whatever
            // bytesPerRow holds past rb is padding.
            const uint32_t spp = photometric == 2 ? 3 : 1, rb = w * spp;
            std::vector<Field> fields = {shorts(258, std::vector<uint64_t>(spp, 8)), shorts(262, {photometric}),
                                         shorts(277, {spp})};
            {
                // One pixel wider: its rows fill what is padding in the next.
                const Loaded white = load(simple(w + 1, h, fields, Bytes(size_t(w + 1) * spp * h, 0xFF)));
                // The white picture is dropped at the end of this block, so its memory is free for
                // the cut picture below.
                ASSERT_EQ(white.message, 0u) << messageText(white.message);
            }
            Bytes data;
            if (compression == 1) {
                // Only 10 of the 512 rows are given, uncompressed.
                data.assign(size_t(rb) * rowsThere, 0x80);
            } else {
                // Runs of 0x80, each row packed on its own.
                for (uint32_t y = 0; y < rowsThere; ++y)
                    for (uint32_t left = rb; left;) {
                        // A PackBits repeat header of 257 - n, read as signed 1 - n, repeats the
                        // next byte n times for n from 2 to 128; n of 1 is a literal packet with
                        // header 0. Example: 511 bytes become three runs of 128 (header 129) and
                        // one of 127 (header 130).
                        const uint32_t n = std::min(left, 128u);
                        data.push_back(n == 1 ? 0 : uint8_t(257 - n));
                        data.push_back(0x80);
                        left -= n;
                    }
            }
            fields.push_back(shorts(259, {compression}));
            const Loaded cut = load(simple(w, h, fields, data));
            EXPECT_EQ(cut.message, msg::UnexpectedEndOfFile) << messageText(cut.message);
            const Image& image = cut.doc.image();
            ASSERT_EQ(image.height(), h);
            // Without padding, the second count below would check nothing.
            ASSERT_GT(image.bytesPerRow(), rb);
            size_t wrong = 0;
            for (uint32_t y = 0; y < h; ++y) {
                const uint8_t* row = image.topRow(y);
                // Rows past the data must read 0, and the padding must be 0 on every row, given or
                // not.
                const uint8_t want = y < rowsThere ? 0x80 : 0;
                wrong += size_t(std::count_if(row, row + rb, [&](uint8_t b) { return b != want; }));
                wrong += size_t(std::count_if(row + rb, row + image.bytesPerRow(), [](uint8_t b) { return b != 0; }));
            }
            EXPECT_EQ(wrong, 0u) << "bytes of the earlier picture show through";
        }
}

TEST_F(TiffRead, ManyStripsOfOneRowAndHugeClaimsCostNoMemory) {
    // 65,535 strips of one row, each one byte.
    const uint32_t h = 65535;
    // RowsPerStrip 1 gives one strip per row, 65,535 offsets and counts. Each strip's byte is its
    // row number truncated, so row 300 holds 44.
    Page p{{longs(256, {1}), longs(257, {h}), shorts(258, {8}), shorts(262, {1}), longs(278, {1})}, {}};
    for (uint32_t y = 0; y < h; ++y) p.units.push_back({uint8_t(y)});
    const Loaded l = load(build(File{false, {p}}));
    ASSERT_EQ(l.message, 0u) << messageText(l.message);
    EXPECT_EQ(l.picture().at(0, 300)[0], uint8_t(300));

    // A picture of 60000 x 60000 claimed by a file of a few hundred bytes is
    // refused before its memory is taken.
    const Loaded big = load(simple(60000, 60000, {shorts(258, {8}), shorts(262, {2}), shorts(277, {3})}, Bytes(16, 0)));
    EXPECT_NE(big.message, 0u);
    EXPECT_FALSE(big.doc.image().hasPixels());

    // PackBits makes at most 64 bytes of 1: 100 KB cannot fill 10000 x 10000.
    const Loaded packed =
        load(simple(10000, 10000, {shorts(258, {8}), shorts(259, {32773}), shorts(262, {1})}, Bytes(100000, 0)));
    EXPECT_EQ(packed.message, uint32_t(msg::UnexpectedEndOfFile)) << messageText(packed.message);
    EXPECT_FALSE(packed.doc.image().hasPixels());
}

TEST_F(TiffRead, BadEntriesArePassedOverAndAnIfdTypedPointerIsRead) {
    // An entry of unknown type and one of type IFD stand before the width:
    // neither ends the directory, so the page still loads.
    std::vector<Field> fields = {shorts(258, {8}), shorts(262, {1}), Field{254, 99, {1}}, Field{255, kTiffIfd, {0}}};
    Bytes file = simple(2, 1, fields, {5, 6});
    const Loaded l = load(file);
    ASSERT_EQ(l.message, 0u) << messageText(l.message);
    EXPECT_EQ(l.picture().at(1, 0)[0], 6);
}

TEST_F(TiffRead, OffsetsAndTablesOutsideTheFile) {
    auto page = [](std::vector<Field> extra, bool offsets = true) {
        // A 4 x 2 grey page with one 8-byte strip; the extra fields are appended, and build sorts
        // them.
        Page p{{longs(256, {4}), longs(257, {2}), shorts(258, {8}), shorts(262, {1})}, {{1, 2, 3, 4, 5, 6, 7, 8}}};
        p.fields.insert(p.fields.end(), extra.begin(), extra.end());
        p.offsets = offsets;
        return build(File{false, {p}});
    };
    // A strip that starts past the end: the picture is there, empty, with
    // the end-of-file message.
    const Loaded past = load(page({longs(273, {1u << 30})}, false));
    EXPECT_EQ(past.message, uint32_t(msg::UnexpectedEndOfFile)) << messageText(past.message);
    EXPECT_TRUE(past.doc.image().hasPixels());

    // A byte count past the end is not believed; stored data is then taken
    // as rows x row bytes.
    Page overflow{{longs(256, {4}), longs(257, {2}), shorts(258, {8}), shorts(262, {1}), longs(279, {0xFFFFFFFFu})},
                  {{1, 2, 3, 4, 5, 6, 7, 8}}};
    overflow.counts = false;
    const Loaded counted = load(build(File{false, {overflow}}));
    ASSERT_EQ(counted.message, 0u) << messageText(counted.message);
    EXPECT_EQ(counted.picture().at(3, 1)[0], 8);

    // Old-style JPEG tables: one offset per sample, inside the file.
    const std::vector<Field> oldJpeg = {shorts(259, {6}), longs(519, {0x7FFFFFF0}), longs(520, {8}), longs(521, {8})};
    EXPECT_EQ(load(page(oldJpeg)).message, uint32_t(msg::DataIntegrityError));
    // Two Q tables for a picture of one sample.
    const std::vector<Field> twoTables = {shorts(259, {6}), longs(519, {8, 8}), longs(520, {8}), longs(521, {8})};
    EXPECT_EQ(load(page(twoTables)).message, uint32_t(msg::DataIntegrityError));
}

TEST_F(TiffRead, SubsampledYCbCrIsExpandedFromItsBlocks) {
    // 4 x 2 pixels in two 2 x 2 blocks: four luma samples, then Cb and Cr.
    // Neutral chroma leaves grey at the luma; Cr above 128 adds red.
    const Bytes data = {10, 20, 30, 40, 128, 128, 100, 100, 100, 100, 128, 200};
    const Loaded l = load(simple(4, 2,
                                 {shorts(258, {8, 8, 8}), shorts(262, {6}), shorts(277, {3}), shorts(530, {2, 2})},
                                 data));
    ASSERT_EQ(l.message, 0u) << messageText(l.message);
    const Rgba got = l.picture();
    const uint8_t greys[4] = {10, 20, 30, 40};
    for (uint32_t i = 0; i < 4; ++i) {
        // The first block covers x 0 to 1 and y 0 to 1, taken row by row as i % 2 and i / 2.
        const uint8_t* p = got.at(i % 2, i / 2);
        EXPECT_EQ(std::vector<uint8_t>(p, p + 3), std::vector<uint8_t>(3, greys[i])) << i;
    }
    // Cr 200 with the default coefficients: red = Y + 1.402 x 72, green lower.
    const uint8_t* red = got.at(3, 1);
    // 100 + 1.402 x 72 is about 200.9, expected as 201; Cb 128 leaves blue at Y.
    EXPECT_EQ(red[0], 201);
    EXPECT_LT(red[1], 100);
    EXPECT_EQ(red[2], 100);
}

TEST_F(TiffRead, YCbCrReferencesOutsideAnyRangeStillDecode) {
    // ReferenceBlackWhite and YCbCrCoefficients are whatever the file says,
    // NaN and values no integer holds included; the tables built from them
    // must stay defined (the sanitizer run checks the conversions).
    auto doubles = [](uint16_t tag, std::vector<double> v) {
        Field f{tag, kTiffDouble, {}};
        for (double d : v) f.values.push_back(std::bit_cast<uint64_t>(d));
        return f;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Values near 4.3e9 lie past 32-bit integers, joined by NaN, infinities and ±1e30. Each set is
    // paired with ordinary and NaN coefficients, eight loads in all. Subsampling 1, 1 gives each
    // pixel its own three samples. Only a successful load at full width is asserted.
    const std::vector<double> references[] = {
        {4.3e9, 0, 128, 255, 128, 255},
        {0, 255, 4.3e9, 128, -4.3e9, 128},
        {nan, nan, nan, nan, nan, nan},
        {0, inf, -inf, inf, 1e30, -1e30},
    };
    for (const auto& reference : references)
        for (const auto& coefficients : {std::vector<double>{0.299, 0.587, 0.114}, std::vector<double>{nan, nan, nan}}) {
            const Loaded l = load(simple(2, 1,
                                         {shorts(258, {8, 8, 8}), shorts(262, {6}), shorts(277, {3}), shorts(530, {1, 1}),
                                          doubles(529, coefficients), doubles(532, reference)},
                                         {10, 128, 128, 200, 20, 250}));
            EXPECT_EQ(l.message, 0u) << messageText(l.message);
            EXPECT_EQ(l.doc.image().width(), 2u);
        }
}

TEST_F(TiffRead, ExtraSamplesBeyondTheAlphaArePassedOver) {
    // Grey, alpha and four more samples nobody shows, chunky and planar.
    const uint32_t spp = 6;
    const Bytes pixels = {50, 200, 1, 2, 3, 4, 60, 100, 5, 6, 7, 8};
    std::vector<Field> fields = {shorts(258, std::vector<uint64_t>(spp, 8)), shorts(262, {1}), shorts(277, {spp}),
                                 shorts(338, {2, 0, 0, 0, 0})};
    for (bool planar : {false, true}) {
        SCOPED_TRACE(planar ? "planar" : "chunky");
        Page p{fields, {}};
        p.fields.push_back(longs(256, {2}));
        p.fields.push_back(longs(257, {1}));
        if (planar) {
            p.fields.push_back(shorts(284, {2}));
            // Planar: six strips of two bytes, one per sample, each holding that sample for both
            // pixels.
            for (uint32_t s = 0; s < spp; ++s) p.units.push_back({pixels[s], pixels[spp + s]});
        } else {
            p.units.push_back(pixels);
        }
        const Loaded l = load(build(File{false, {p}}));
        ASSERT_EQ(l.message, 0u) << messageText(l.message);
        const Rgba got = l.picture();
        EXPECT_EQ(std::vector<uint8_t>(got.at(0, 0), got.at(0, 0) + 4), (std::vector<uint8_t>{50, 50, 50, 200}));
        EXPECT_EQ(std::vector<uint8_t>(got.at(1, 0), got.at(1, 0) + 4), (std::vector<uint8_t>{60, 60, 60, 100}));
    }
}

TEST_F(TiffRead, CancelStopsAfterTheRowsSoFar) {
    // step answers true once done reaches rows, and the test expects the load to stop there;
    // rowsReady counts its calls. With rows 3, three calls are expected, rows 0 to 2 are decoded
    // as 77, and row 3 stays 0.
    struct StopAfter : ReadProgress {
        uint32_t rows = 0, reported = 0;
        bool step(uint32_t done, uint32_t) override { return done >= rows; }
        void rowsReady(const RowRange&, uint32_t) override { ++reported; }
    };
    const Bytes file = simple(2, 8, {shorts(258, {8}), shorts(262, {1})}, Bytes(16, 77));
    StopAfter stop;
    stop.rows = 3;
    ImageDocument doc;
    MemoryInStream s(file.data(), file.size());
    EXPECT_EQ(loadDocument(builtinFormats(), s, doc, stop), 0u) << "a cancel shows no message";
    EXPECT_EQ(stop.reported, 3u);
    ASSERT_TRUE(doc.image().hasPixels());
    const Rgba got = toRgba(doc.image(), doc.alphaMask);
    EXPECT_EQ(got.at(0, 2)[0], 77);
    EXPECT_EQ(got.at(0, 3)[0], 0) << "rows after the cancel are not decoded";
}

TEST_F(TiffRead, LargePagesOfManyStripsDecodeAlikeFromMemoryAndFromAFile) {
    // Large pages of many strips are decoded in two halves at once; a file's
    // strips for the second half are read ahead, memory's are used in place.
    // Either way the picture is the one written, and a strip that fails in
    // either half ends the picture there, as a decode in order would: the
    // rows before it kept, the rows after it blank, the codec's message.
    struct Case {
        uint16_t compression;
        uint32_t width, height;
    };
    // Compression 5, 8 and 32773 are LZW, deflate and PackBits, as the filler comment below treats
    // them.
    const Case cases[] = {{5, 700, 500}, {8, 700, 500}, {32773, 1800, 1600}};
    ScratchDir dir("tiff-halves");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "compression " << c.compression);
        const Image source = shadedPhoto(c.width, c.height, 7);
        ImageDocument doc = tiffwrite_test::document(source);
        TiffSaveOptions options;
        options.compressionColour = c.compression;
        options.stripSize = 1;  // 8,192 bytes: many strips of a few rows
        const Bytes file = tiffwrite_test::writeTiff(doc, options);
        const auto parsed = tiffwrite_test::parseTiff(file);
        ASSERT_TRUE(parsed.ok);
        // Offsets, counts and rows per strip are read back from the written file, so a strip can
        // be spoiled at its exact bytes and mapped to its first row.
        const auto& offsets = parsed.page.values.at(273);
        const auto& counts = parsed.page.values.at(279);
        const uint32_t rowsPerStrip = uint32_t(parsed.page.value(278));
        // At least eight strips, so the strips spoiled at a quarter and at three quarters are
        // distinct.
        ASSERT_GE(offsets.size(), 8u);
        const Rgba want = toRgba(source, Image());

        // One load from memory through load, then the same bytes saved to the scratch directory
        // and loaded again through InFile with a default ReadProgress.
        auto loadBoth = [&](const Bytes& bytes, const char* name) {
            std::pair<Loaded, Loaded> both;
            both.first = load(bytes);
            dir.save(name, bytes);
            InFile in(dir.path() + "/" + name);
            ReadProgress quiet;
            both.second.message = loadDocument(builtinFormats(), in, both.second.doc, quiet);
            return both;
        };
        const auto whole = loadBoth(file, "whole.tif");
        for (const Loaded* l : {&whole.first, &whole.second}) {
            ASSERT_EQ(l->message, 0u) << messageText(l->message);
            EXPECT_TRUE(samePicture(want, l->picture()));
        }

        // A strip spoiled in the first half, then one in the second.
        for (const size_t bad : {offsets.size() / 4, offsets.size() * 3 / 4}) {
            SCOPED_TRACE(testing::Message() << "strip " << bad << " of " << offsets.size());
            Bytes spoiled = file;
            // PackBits: packets that give nothing, so the strip ends short;
            // LZW and deflate: bytes no stream starts with.
            const uint8_t filler = c.compression == 32773 ? 0x80 : 0xFF;
            std::fill_n(spoiled.begin() + long(offsets[bad]), size_t(counts[bad]), filler);
            // The memory of a picture just let go is taken again: what it
            // showed must not show through where nothing came.
            load(file);
            const auto broken = loadBoth(spoiled, "spoiled.tif");
            // The spoiled strip's first row: rows before it must match the source, and rows from
            // it on must be opaque black.
            const uint32_t firstBad = uint32_t(bad) * rowsPerStrip;
            for (const Loaded* l : {&broken.first, &broken.second}) {
                EXPECT_NE(l->message, 0u);
                const Rgba got = l->picture();
                ASSERT_EQ(got.height, c.height);
                size_t wrong = 0;
                for (uint32_t y = 0; y < c.height; ++y) {
                    // The strip itself: whatever came (PackBits: nothing).
                    if (c.compression != 32773 && y >= firstBad && y < firstBad + rowsPerStrip) continue;
                    for (uint32_t x = 0; x < c.width; ++x) {
                        const uint8_t black[4] = {0, 0, 0, 255};
                        wrong += std::memcmp(got.at(x, y), y < firstBad ? want.at(x, y) : black, 4) != 0;
                    }
                }
                EXPECT_EQ(wrong, 0u);
            }
            // Memory and file must agree on the message too.
            EXPECT_EQ(broken.first.message, broken.second.message);
        }

        // Stopped early: what the helper wrote of its half is blanked too.
        struct StopAfter : ReadProgress {
            // With rows 10, row 9 must match the source, and every row from 10 on must be opaque
            // black, whichever half the helper was decoding.
            uint32_t rows = 0;
            bool step(uint32_t done, uint32_t) override { return done >= rows; }
        } stop;
        stop.rows = 10;
        ImageDocument stopped;
        MemoryInStream in(file.data(), file.size());
        EXPECT_EQ(loadDocument(builtinFormats(), in, stopped, stop), 0u) << "a cancel shows no message";
        const Rgba got = toRgba(stopped.image(), Image());
        ASSERT_EQ(got.height, c.height);
        EXPECT_EQ(std::memcmp(got.at(0, 9), want.at(0, 9), size_t(c.width) * 4), 0);
        // An opaque black row: every channel 0 except alpha 255.
        const std::vector<uint8_t> black = [&] {
            std::vector<uint8_t> row(size_t(c.width) * 4, 0);
            for (size_t i = 3; i < row.size(); i += 4) row[i] = 255;
            return row;
        }();
        size_t notBlank = 0;
        for (uint32_t y = 10; y < c.height; ++y) notBlank += std::memcmp(got.at(0, y), black.data(), black.size()) != 0;
        EXPECT_EQ(notBlank, 0u);
    }
}

TEST_F(TiffRead, ABrokenLaterDirectoryEndsThePageCount) {
    // Two 1 x 1 pages. Each directory has six entries (256, 257, 258, 262, 273, 279), all small
    // enough to sit in their entries, so the second directory ends the file.
    File f;
    for (uint8_t v : {10, 20})
        f.pages.push_back(Page{{longs(256, {1}), longs(257, {1}), shorts(258, {8}), shorts(262, {1})}, {{v}}});
    Bytes bytes = build(f);
    // The second directory claims more entries than the file holds.
    const size_t at = bytes.size() - 4 - 12 * 6 - 2;  // its entry count: six entries, then the link
    // 0xFF, 0x7F read little-endian is 32,767 entries, far more than the bytes left.
    bytes[at] = 0xFF;
    bytes[at + 1] = 0x7F;
    const Loaded first = load(bytes, 1);
    ASSERT_EQ(first.message, 0u) << messageText(first.message);
    EXPECT_EQ(first.picture().at(0, 0)[0], 10);
    // Only at least one page is asserted for the first load; page 2 must fail.
    EXPECT_GE(first.doc.pageCount, 1u);
    EXPECT_NE(load(bytes, 2).message, 0u);
}

TEST_F(TiffRead, CieLabBecomesRgb) {
    // L* 100 is white and 0 black whatever the (zero) a* and b*; a* > 0 is
    // towards red, b* < 0 towards blue (a* and b* are signed bytes).
    const Bytes data = {255, 0, 0, 0, 0, 0, 128, 60, 0, 128, 0, uint8_t(-60)};
    // Photometric 8 is CIELab.
    const Loaded l = load(simple(4, 1, {shorts(258, {8, 8, 8}), shorts(262, {8}), shorts(277, {3})}, data));
    ASSERT_EQ(l.message, 0u) << messageText(l.message);
    const Rgba got = l.picture();
    EXPECT_EQ(std::vector<uint8_t>(got.at(0, 0), got.at(0, 0) + 3), (std::vector<uint8_t>{255, 255, 255}));
    EXPECT_EQ(std::vector<uint8_t>(got.at(1, 0), got.at(1, 0) + 3), (std::vector<uint8_t>{0, 0, 0}));
    const uint8_t* reddish = got.at(2, 0);
    EXPECT_GT(reddish[0], reddish[1] + 60);
    const uint8_t* bluish = got.at(3, 0);
    EXPECT_GT(bluish[2], bluish[0] + 40);
    EXPECT_GT(bluish[2], bluish[1] + 20);
}

TEST_F(TiffRead, FloatColourSharesOneRange) {
    // Red spans 0..1, green 0..2: one range 0..2 for all, so red 1 is mid-grey level.
    Bytes data;
    // Pixel 0 is all 0; pixel 1 is red 1, green 2 and blue 0.5.
    for (float v : {0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 0.5f}) putSample(data, std::bit_cast<uint32_t>(v), 4, false);
    const Loaded l =
        load(simple(2, 1, {shorts(258, {32, 32, 32}), shorts(262, {2}), shorts(277, {3}), shorts(339, {3, 3, 3})}, data));
    ASSERT_EQ(l.message, 0u) << messageText(l.message);
    const Rgba got = l.picture();
    // Over 0..2, 1 is 127.5, expected as 128; 2 is 255; 0.5 is 63.75, expected as 64.
    EXPECT_EQ(std::vector<uint8_t>(got.at(1, 0), got.at(1, 0) + 3), (std::vector<uint8_t>{128, 255, 64}));
}
