// PNG reading and writing: the corpus and the PngSuite against reference
// decodes, hand-made files for the chunk rules, the IDAT framing, truncation
// and size limits, and writer output read back and taken apart.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "formats/registry.h"
#include "codecs/zip/zip.h"
#include "core/errors.h"
#include "core/fileinfo.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/settings.h"
#include "core/strings.h"
#include "formats/png/png.h"
#include "platform/files.h"
#include "platform/settings_file.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

struct Loaded {
    ImageDocument doc;
    uint32_t message = 0;
    // Joins the image and its alpha mask into the RGBA form that the references and the
    // differences checks use.
    Rgba picture() const { return toRgba(doc.image(), doc.alphaMask); }
    std::string item(const std::string& label) const {
        for (const auto& i : *doc.infoItems)
            if (i->label() == label) return i->value();
        return "<none>";
    }
    std::string itemClass(const std::string& label) const {
        for (const auto& i : *doc.infoItems)
            if (i->label() == label) return i->className();
        return "<none>";
    }
};

// bufferSize is passed through to the memory stream; the IDAT split test loads with 0 and with 7.
Loaded load(const Bytes& bytes, uint32_t bufferSize = 0) {
    Loaded r;
    MemoryInStream s(bytes.data(), bytes.size(), bufferSize);
    ReadProgress quiet;
    r.message = loadDocument(builtinFormats(), s, r.doc, quiet);
    return r;
}

// ---------------------------------------------------------------- building files

// A CRC-32 written out bit by bit, independent of the table the code uses.
uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFFu) {
    // Bits are taken least significant first with the reflected polynomial 0xEDB88320. Passing an
    // earlier result as crc carries the sum on over more bytes; the caller does the final
    // complement.
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is XORed in only on a set bit.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return crc;
}

// Big-endian, as PNG stores every 32-bit field: 0x0102 becomes 00 00 01 02.
void put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
uint32_t get32(const Bytes& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

Bytes chunk(const std::string& type, const Bytes& data, bool goodCrc = true) {
    Bytes c;
    c.reserve(12 + data.size());
    put32(c, uint32_t(data.size()));
    for (char ch : type) c.push_back(uint8_t(ch));
    for (uint8_t b : data) c.push_back(b);
    // The CRC runs over the four type bytes and then the data, but not the length; the result is
    // complemented at the end.
    const uint32_t crc = ~crc32(data.data(), data.size(), crc32(reinterpret_cast<const uint8_t*>(type.data()), 4));
    // goodCrc false flips the lowest bit, which gives a checksum that is wrong by exactly one bit.
    put32(c, goodCrc ? crc : crc ^ 1);
    return c;
}

// IHDR stores width, height, depth, colour type, compression, filter and interlace, in that order.
// The parameters put interlace before compression, so the insert below reorders them into the 13
// data bytes.
Bytes ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t type, uint8_t interlace = 0, uint8_t compression = 0,
           uint8_t filter = 0) {
    Bytes d;
    put32(d, w);
    put32(d, h);
    d.insert(d.end(), {depth, type, compression, filter, interlace});
    return chunk("IHDR", d);
}

// A zlib stream of stored blocks: no codec involved in making it.
Bytes storedZlib(const Bytes& raw) {
    // 0x78 0x01 is a zlib header for deflate; 0x7801 = 30721 = 31 × 991, so the header check
    // divides evenly.
    Bytes z = {0x78, 0x01};
    size_t at = 0;
    do {
        // A stored block holds at most 65535 bytes. The do-while writes one final, empty block
        // even for empty input, which keeps the stream valid.
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        // The header byte holds BFINAL (set only on the last block) and BTYPE 00, meaning stored;
        // its other bits are padding up to the byte boundary that stored data needs.
        z.push_back(at + n == raw.size() ? 1 : 0);
        // LEN is written little-endian and then NLEN, its ones' complement; a reader checks one
        // against the other.
        z.insert(z.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
        z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
        at += n;
    } while (at < raw.size());
    uint32_t a = 1, b = 0;
    // Adler-32 modulo 65521, written big-endian after the blocks. For the bytes {1, 2}: a goes 2
    // then 4 and b goes 2 then 6, giving 0x00060004.
    for (uint8_t v : raw) a = (a + v) % 65521, b = (b + a) % 65521;
    put32(z, (b << 16) | a);
    return z;
}

const Bytes kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Puts the signature in front of the chunks, in the order given. No IEND is added, so each caller
// chooses whether the file ends properly.
Bytes png(std::initializer_list<Bytes> chunks) {
    Bytes f = kSignature;
    for (const Bytes& c : chunks) f.insert(f.end(), c.begin(), c.end());
    return f;
}

// IDAT chunks carrying data in pieces of the given sizes (0 = an empty chunk);
// the last piece takes the rest.
Bytes idats(const Bytes& z, const std::vector<size_t>& pieces) {
    Bytes out;
    size_t at = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Earlier pieces are clipped to what remains, and the last takes everything left whatever
        // its size. With {40, 0}, for example, the first chunk gets 40 bytes and the second the
        // rest; {0} puts all the data in one chunk.
        const size_t n = i + 1 == pieces.size() ? z.size() - at : std::min(pieces[i], z.size() - at);
        const Bytes c = chunk("IDAT", Bytes(z.begin() + long(at), z.begin() + long(at + n)));
        out.insert(out.end(), c.begin(), c.end());
        at += n;
    }
    return out;
}

// IEND has an empty body, so only its length, type and CRC make up the chunk.
const Bytes kIEND = chunk("IEND", {});

// An 8-bit RGB picture with filter 0 rows: (x*16, y*16, x+y).
Bytes rgbRows(uint32_t w, uint32_t h) {
    Bytes raw;
    for (uint32_t y = 0; y < h; ++y) {
        // Each row starts with filter byte 0 (None), so the raw bytes are the pixels themselves.
        // uint8_t wraps the values: x * 16 is back to 0 at x = 16.
        raw.push_back(0);
        for (uint32_t x = 0; x < w; ++x) raw.insert(raw.end(), {uint8_t(x * 16), uint8_t(y * 16), uint8_t(x + y)});
    }
    return raw;
}

// The settings fixture unchanged; separate names group the reading and writing tests.
class PngRead : public testsupport::SettingsTest {};
class PngWrite : public testsupport::SettingsTest {};

}  // namespace

// ---------------------------------------------------------------- reference files

TEST_F(PngRead, CorpusRowsMatchTheirReferences) {
    // Only rows for PNG that are expected to load and that name a reference are compared.
    size_t checked = 0;
    for (const ManifestRow& row : readManifest(kData + "/corpus/manifest.tsv")) {
        if (row.code != "PNG " || row.expect != "ok" || row.ref == "-") continue;
        SCOPED_TRACE(row.path);
        const Loaded l = load(readFile(kData + "/corpus/" + row.path));
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("PNG "));
        const Rgba ref = readPam(kData + "/corpus/" + row.ref);
        ASSERT_GT(ref.width, 0u) << "reference missing: " << row.ref;
        EXPECT_EQ(differences(ref, l.picture()), 0u);
        ++checked;
    }
    // The floor makes sure a manifest that matched almost nothing does not pass.
    EXPECT_GE(checked, 30u);
}

// Every PngSuite file: valid ones against the libpng decodes, corrupt ones
// refused with the message their notes name.
TEST_F(PngRead, PngSuite) {
    const std::string base = kData + "/png/pngsuite/";
    // RGB files with a tRNS colour: the reference shows the matching pixels
    // opaque, but a pixel of exactly that colour is transparent.
    const std::map<std::string, std::array<uint8_t, 3>> trnsColour = {
        {"tbbn2c16.png", {255, 255, 255}}, {"tbgn2c16.png", {255, 255, 255}}, {"tbrn2c08.png", {255, 255, 255}}};
    size_t valid = 0, refused = 0, transparentSeen = 0;
    for (const ManifestRow& row : readManifest(base + "expected.tsv")) {
        SCOPED_TRACE(row.path);
        const Loaded l = load(readFile(base + row.path));
        if (row.expect == "ok") {
            ASSERT_EQ(l.message, 0u) << loadString(l.message);
            Rgba ref = readPam(base + row.ref);
            ASSERT_GT(ref.width, 0u);
            // The reference pixels of exactly the tRNS colour are given alpha 0 before the
            // comparison; transparentSeen proves that at least one pixel was changed.
            if (auto t = trnsColour.find(row.path); t != trnsColour.end())
                for (size_t i = 0; i < ref.px.size(); i += 4)
                    if (std::memcmp(&ref.px[i], t->second.data(), 3) == 0) {
                        ref.px[i + 3] = 0;
                        ++transparentSeen;
                    }
            EXPECT_EQ(differences(ref, l.picture()), 0u);
            ++valid;
        } else {
            // Notes of the form "PNGERROR n" map to message 12110 + n: PNGERROR 1 gives 12111, the
            // message the checksum cases below expect.
            uint32_t want = 12000;  // not recognised
            if (size_t at = row.notes.find("PNGERROR "); at != std::string::npos)
                want = 12110 + uint32_t(std::stoul(row.notes.substr(at + 9)));
            EXPECT_EQ(l.message, want) << loadString(l.message);
            ++refused;
        }
    }
    // Exact counts, so a file that goes missing or moves between the two groups is noticed.
    EXPECT_EQ(valid, 161u);
    EXPECT_EQ(refused, 14u);
    EXPECT_GT(transparentSeen, 0u);
}

// ---------------------------------------------------------------- hand-made files

TEST_F(PngRead, SixteenBitSamplesKeepTheirHighByte) {
    // One row of two 16-bit RGB pixels behind filter byte 0, each sample stored high byte first.
    Bytes raw = {0};
    for (uint16_t v : {0x1234, 0xABCD, 0xFF01, 0x00FF, 0x8000, 0x7FFF}) raw.insert(raw.end(), {uint8_t(v >> 8), uint8_t(v)});
    const Loaded l = load(png({ihdr(2, 1, 16, 2), idats(storedZlib(raw), {0}), kIEND}));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    ASSERT_EQ(l.doc.image().bitsPerPixel(), 24u);
    const uint8_t* p = l.doc.image().topRow(0);
    // Only the high byte of each sample is kept, in blue, green, red order: the first pixel
    // (0x1234, 0xABCD, 0xFF01) becomes FF AB 12.
    EXPECT_EQ(Bytes(p, p + 6), (Bytes{0xFF, 0xAB, 0x12, 0x7F, 0x80, 0x00}));  // blue, green, red
}

TEST_F(PngRead, TwoBitGreyHasAFourEntryRamp) {
    // Samples 0,1,2,3 then 3,2,1,0: two rows of four pixels.
    const Loaded l = load(png({ihdr(4, 2, 2, 0), idats(storedZlib({0, 0x1B, 0, 0xE4}), {0}), kIEND}));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    const Image& img = l.doc.image();
    ASSERT_EQ(img.palette().count(), 4u);
    // A 2-bit grey ramp goes up in steps of 255 / 3 = 0x55.
    EXPECT_EQ(img.palette()[1], 0x555555u);
    EXPECT_EQ(img.palette()[2], 0xAAAAAAu);
    EXPECT_EQ(Bytes(img.topRow(0), img.topRow(0) + 4), (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(Bytes(img.topRow(1), img.topRow(1) + 4), (Bytes{3, 2, 1, 0}));
}

TEST_F(PngRead, IdatSplitOverManyChunksReadsLikeOne) {
    const Bytes z = storedZlib(rgbRows(9, 7));
    const Loaded one = load(png({ihdr(9, 7, 8, 2), idats(z, {0}), kIEND}));
    ASSERT_EQ(one.message, 0u) << loadString(one.message);
    // Empty chunks mixed between full ones, with a last piece that takes the rest. For {5, 0, 0,
    // 50, 0}: 5 bytes, two empty chunks, 50 bytes, then the remainder. Each layout is also loaded
    // with a stream buffer of 7.
    for (const std::vector<size_t>& pieces :
         {std::vector<size_t>{0, 0, 0}, {1, 0, 1, 0, 3, 0}, {2, 2, 2, 2, 2, 2, 2, 2, 2}, {5, 0, 0, 50, 0}}) {
        for (uint32_t buffer : {0u, 7u}) {
            const Loaded l = load(png({ihdr(9, 7, 8, 2), idats(z, pieces), kIEND}), buffer);
            ASSERT_EQ(l.message, 0u) << loadString(l.message);
            EXPECT_EQ(differences(one.picture(), l.picture()), 0u);
        }
    }
    // An empty IDAT after the last one of the run is part of the run.
    Bytes trailing = idats(z, {0});
    const Bytes empty = chunk("IDAT", {});
    trailing.insert(trailing.end(), empty.begin(), empty.end());
    EXPECT_EQ(load(png({ihdr(9, 7, 8, 2), trailing, kIEND})).message, 0u);
}

TEST_F(PngRead, FramingAndChecksumErrors) {
    const Bytes z = storedZlib(rgbRows(9, 7));
    // head.begin() + 40 + 12 keeps the first chunk whole (12 bytes of length, type and CRC around
    // 40 of data). A tEXt chunk follows while the zlib stream is still incomplete, and the rest of
    // the data comes after it.
    const Bytes head = idats(z, {40, 0});  // the rest of the data would follow in a second IDAT
    Bytes interrupted = Bytes(head.begin(), head.begin() + 40 + 12);
    const Bytes text = chunk("tEXt", {'a', 0, 'b'});
    interrupted.insert(interrupted.end(), text.begin(), text.end());
    const Bytes rest = chunk("IDAT", Bytes(z.begin() + 40, z.end()));
    interrupted.insert(interrupted.end(), rest.begin(), rest.end());

    Bytes badIdatCrc = idats(z, {0});
    // The last byte of the chunk is part of its CRC, so flipping a bit there spoils only the
    // checksum.
    badIdatCrc.back() ^= 0x40;
    const Bytes badIhdr = chunk("IHDR", {0, 0, 0, 9, 0, 0, 0, 7, 8, 2, 0, 0, 0}, false);
    // All the data in one IDAT, then a tEXt chunk, then one more IDAT. This gives 12128, where the
    // interrupted stream above gives 12127.
    Bytes late = idats(z, {0});
    late.insert(late.end(), text.begin(), text.end());
    late.insert(late.end(), rest.begin(), rest.end());

    struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
    } cases[] = {
        {"chunk inside the data", png({ihdr(9, 7, 8, 2), interrupted, kIEND}), 12127},
        {"IDAT CRC", png({ihdr(9, 7, 8, 2), badIdatCrc, kIEND}), 12111},
        {"IHDR CRC", png({badIhdr, idats(z, {0}), kIEND}), 12111},
        {"IDAT after another chunk", png({ihdr(9, 7, 8, 2), late, kIEND}), 12128},
        {"IEND CRC", png({ihdr(9, 7, 8, 2), idats(z, {0}), chunk("IEND", {}, false)}), 12111},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is loaded again only to print the message text when the check fails.
        EXPECT_EQ(load(c.file).message, c.message) << loadString(load(c.file).message);
    }
}

TEST_F(PngRead, ChunkRulesGiveTheirMessages) {
    const Bytes z = storedZlib(rgbRows(2, 2));
    const Bytes data = idats(z, {0});
    const Bytes plte = chunk("PLTE", {1, 2, 3, 4, 5, 6});
    const Bytes gama = chunk("gAMA", {0, 1, 0x86, 0xA0});
    Bytes shortIhdr = ihdr(2, 2, 8, 2);
    // Bytes 8 to 20 of the chunk are the first 12 of its 13 data bytes; wrapped again, they form
    // an IHDR that lacks its interlace byte.
    shortIhdr = chunk("IHDR", Bytes(shortIhdr.begin() + 8, shortIhdr.begin() + 20));
    Bytes badFilter = rgbRows(2, 2);
    // A row of two RGB pixels takes 1 + 6 = 7 bytes, so byte 7 starts the second row. Filter types
    // only go from 0 to 4.
    badFilter[7] = 5;  // the second row's filter byte
    struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
    } cases[] = {
        {"short IHDR", png({shortIhdr, data, kIEND}), 12112},
        {"compression 1", png({ihdr(2, 2, 8, 2, 0, 1), data, kIEND}), 12114},
        {"interlace 2", png({ihdr(2, 2, 8, 2, 2), data, kIEND}), 12115},
        {"grey depth 3", png({ihdr(2, 2, 3, 0), data, kIEND}), 12116},
        {"palette depth 16", png({ihdr(2, 2, 16, 3), plte, data, kIEND}), 12116},
        {"RGB depth 4", png({ihdr(2, 2, 4, 2), data, kIEND}), 12116},
        {"colour type 5", png({ihdr(2, 2, 8, 5), data, kIEND}), 12117},
        {"PLTE of 4 bytes", png({ihdr(2, 2, 8, 2), chunk("PLTE", {1, 2, 3, 4}), data, kIEND}), 12118},
        {"two IHDR", png({ihdr(2, 2, 8, 2), ihdr(2, 2, 8, 2), data, kIEND}), 12119},
        {"two PLTE", png({ihdr(2, 2, 8, 2), plte, plte, data, kIEND}), 12120},
        {"two gAMA", png({ihdr(2, 2, 8, 2), gama, gama, data, kIEND}), 12121},
        {"filter type 5", png({ihdr(2, 2, 8, 2), idats(storedZlib(badFilter), {0}), kIEND}), 12122},
        {"filter method 1", png({ihdr(2, 2, 8, 2, 0, 0, 1), data, kIEND}), 12123},
        {"IDAT before IHDR", png({data, ihdr(2, 2, 8, 2), kIEND}), 12124},
        {"palette without PLTE", png({ihdr(2, 2, 8, 3), data, kIEND}), 12125},
        {"no IDAT", png({ihdr(2, 2, 8, 2), kIEND}), 12126},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
    }
    EXPECT_EQ(load(png({ihdr(2, 2, 8, 2), data, kIEND})).message, 0u);
    // Message 12127, the one for data interrupted by another chunk, reads as a bad IDAT length.
    EXPECT_EQ(std::string(loadString(12127)), "Invalid IDAT chunk length");

    // Detection already turns a zero size away; the reader says why on its own.
    for (const Bytes& file : {png({ihdr(2, 0, 8, 2), data, kIEND}), png({ihdr(0, 2, 8, 2), data, kIEND})}) {
        MemoryInStream s(file.data(), file.size());
        ReadPNG reader(s);
        ImageDocument doc;
        ReadProgress quiet;
        try {
            reader.read(doc, quiet);
            ADD_FAILURE() << "no exception";
        } catch (PNGERROR e) {
            EXPECT_EQ(e, PNGERROR::ZeroSize);
        }
    }
}

TEST_F(PngRead, CutShortFilesKeepTheirFirstRows) {
    const uint32_t w = 16, h = 40;
    const Bytes full = png({ihdr(w, h, 8, 2), idats(storedZlib(rgbRows(w, h)), {0}), kIEND});
    const Loaded whole = load(full);
    ASSERT_EQ(whole.message, 0u);
    // Signature, IHDR, IDAT header, zlib and stored-block headers, then 20 rows.
    const size_t cut = 8 + 25 + 8 + 2 + 5 + 20 * (1 + w * 3) + 5;
    const Loaded l = load(Bytes(full.begin(), full.begin() + long(cut)));
    EXPECT_NE(l.message, 0u);
    // The picture keeps its full height of 40; only the first 20 rows, 4 RGBA bytes each, are
    // compared with the complete load.
    ASSERT_EQ(l.doc.image().height(), h);
    const Rgba a = whole.picture(), b = l.picture();
    EXPECT_EQ(std::memcmp(a.px.data(), b.px.data(), size_t(20) * w * 4), 0);
}

TEST_F(PngRead, HugeSizesAreRefusedBeforeAllocating) {
    const Bytes z = storedZlib(rgbRows(2, 2));
    Bytes hugeText;
    // A tEXt length of 0xFFFFFFF0 with only three data bytes behind it, and no IEND.
    put32(hugeText, 0xFFFFFFF0u);
    hugeText.insert(hugeText.end(), {'t', 'E', 'X', 't', 'K', 0, 'v'});
    // 0x7FFFFFFF squared at 16-bit RGBA, 65536 × 65536 at 8-bit RGBA (16 GiB at 4 bytes a pixel)
    // and one row of 0x7FFFFFFF 16-bit RGBA pixels.
    for (const Bytes& file : {png({ihdr(0x7FFFFFFF, 0x7FFFFFFF, 16, 6), idats(z, {0}), kIEND}),
                              png({ihdr(0x10000, 0x10000, 8, 6), idats(z, {0}), kIEND}),
                              png({ihdr(0x7FFFFFFF, 1, 16, 6), idats(z, {0}), kIEND}),
                              png({ihdr(2, 2, 8, 2), hugeText})}) {
        const Loaded l = load(file);
        EXPECT_NE(l.message, 0u);
        // A picture under 16 MiB shows that nothing of the asked-for size was kept.
        EXPECT_LT(size_t(l.doc.image().byteSize()), size_t(1) << 24);
    }
}

// A palette picture needs 1 to 256 entries, whole ones; entries its depth
// cannot reach are dropped. For true colour the chunk is a mere suggestion.
TEST_F(PngRead, PaletteChunkRules) {
    auto entries = [](uint32_t n) {
        Bytes b;
        // Entry i is (10i, 10i+1, 10i+2), cut to 8 bits for the large counts.
        for (uint32_t i = 0; i < n; ++i) b.insert(b.end(), {uint8_t(i * 10), uint8_t(i * 10 + 1), uint8_t(i * 10 + 2)});
        return b;
    };
    // 2 x 2 pixels, top row (0, last), bottom row (last, 1), at each depth.
    auto indices = [](uint8_t depth, uint8_t last) {
        // At depth 8 each index takes a whole byte behind the filter byte.
        if (depth == 8) return storedZlib({0, 0, last, 0, last, 1});
        // Two indices packed into one byte, most significant first: at depth 4, pack(0, 15) =
        // 0x0F; at depth 1, pack(0, 1) = 0x40.
        const auto pack = [&](uint8_t a, uint8_t b) { return uint8_t(a << (8 - depth) | b << (8 - 2 * depth)); };
        return storedZlib({0, pack(0, last), 0, pack(last, 1)});
    };
    struct Case {
        const char* name;
        uint8_t depth, colourType;
        Bytes plte;
        uint32_t message, count;  // count: palette entries kept
    } cases[] = {
        {"no entries", 8, 3, {}, 12118, 0},
        {"257 entries", 8, 3, entries(257), 12118, 0},
        {"1000 entries", 8, 3, entries(1000), 12118, 0},
        {"a partial entry", 8, 3, Bytes(7, 1), 12118, 0},
        {"256 entries", 8, 3, entries(256), 0, 256},
        {"fewer than the depth allows", 8, 3, entries(2), 0, 2},
        {"20 entries at depth 4", 4, 3, entries(20), 0, 16},
        {"3 entries at depth 1", 1, 3, entries(3), 0, 2},
        {"true colour, no entries", 8, 2, {}, 0, 0},
        {"true colour, 1000 entries", 8, 2, entries(1000), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The highest index the palette and the depth both allow.
        const uint8_t last = uint8_t(std::max(1u, std::min(c.count, 1u << c.depth)) - 1);
        // True-colour cases carry ordinary RGB rows; their PLTE is only given to see that it is
        // tolerated.
        const Bytes data = c.colourType == 3 ? indices(c.depth, last) : storedZlib(rgbRows(2, 2));
        const Loaded l = load(png({ihdr(2, 2, c.depth, c.colourType), chunk("PLTE", c.plte), idats(data, {0}), kIEND}));
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        if (c.message) {
            EXPECT_FALSE(l.doc.image().hasPixels()) << "refused before any picture is made";
            continue;
        }
        ASSERT_TRUE(l.doc.image().hasPixels());
        // A palette picture is held at 8 bits per pixel even when the file is 1- or 4-bit; true
        // colour is held as 24-bit.
        EXPECT_EQ(l.doc.image().bitsPerPixel(), c.colourType == 3 ? 8u : 24u);
        EXPECT_EQ(l.doc.image().palette().count(), c.count);
        if (c.colourType != 3) continue;
        const uint8_t top[] = {0, last}, bottom[] = {last, 1};
        const Rgba got = l.picture();
        for (uint32_t x = 0; x < 2; ++x) {
            // Index i shows entry i opaque: index 15 must read 150, 151, 152, 255.
            const uint8_t t = uint8_t(top[x] * 10), b = uint8_t(bottom[x] * 10);
            EXPECT_EQ(Bytes(got.at(x, 0), got.at(x, 0) + 4), (Bytes{t, uint8_t(t + 1), uint8_t(t + 2), 255})) << x;
            EXPECT_EQ(Bytes(got.at(x, 1), got.at(x, 1) + 4), (Bytes{b, uint8_t(b + 1), uint8_t(b + 2), 255})) << x;
        }
    }
}

namespace {

// Headers asking for more memory than the tests leave, each with a token IDAT
// and a private chunk after it, so the size still looks plausible for the file.
struct Hungry {
    const char* name;
    uint32_t width, height;
    uint8_t depth, type;
    size_t padding;
    // The padding chunk's lower-case first letter marks it ancillary under PNG's naming rules, so
    // a reader may skip it.
    Bytes file() const {
        return png({ihdr(width, height, depth, type), idats(storedZlib(Bytes(9)), {0}), chunk("paDd", Bytes(padding)),
                    kIEND});
    }
};
const Hungry kHungry[] = {
    // 1.2 GB of picture.
    {"no room for the picture", 20000, 20000, 8, 6, size_t(1600) << 10},
    // 100 MB of picture and mask are made and shown; two rows of 200 MB
    // (16-bit samples) are not.
    {"no room for the rows once the picture is shown", 25'000'000, 1, 16, 6, size_t(200) << 10},
};

// VmSize is reported in kB, so shifting by 10 gives bytes; strtoull skips the spaces after the
// colon. Returns 0 when the line is missing.
uint64_t addressSpaceInUse() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
    return 0;
}

}  // namespace

// Running out of memory anywhere in a load says so, and leaves no half-made
// picture behind. Each load runs in a child with 256 MiB of address space to spare.
TEST_F(PngRead, OutOfMemoryGivesItsMessageAndNoPicture) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer needs terabytes of address space";
    for (const Hungry& c : kHungry) {
        SCOPED_TRACE(c.name);
        const Bytes file = c.file();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Each load runs in a child process, so the address-space limit and any failed allocations
        // stay out of the test process.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            // The limit is set relative to what the child already maps, which leaves exactly 256
            // MiB for the load.
            const rlim_t limit = addressSpaceInUse() + (rlim_t(256) << 20);
            const rlimit rl{limit, limit};
            // Left at zero if setrlimit fails, which then fails the message check in the parent.
            uint32_t result[3] = {0, 0, 0};
            if (setrlimit(RLIMIT_AS, &rl) == 0) {
                const Loaded l = load(file);
                result[0] = l.message;
                // A picture counts as kept if pixels remain or even just a nonzero width.
                result[1] = l.doc.image().hasPixels() || l.doc.image().width() != 0;
                result[2] = l.doc.alphaMask.hasPixels();
            }
            const bool sent = write(fds[1], result, sizeof result) == ssize_t(sizeof result);
            // _exit ends the child without running the inherited test framework's exit handlers a
            // second time.
            _exit(sent ? 0 : 1);
        }
        close(fds[1]);
        // Starts as all ones, so a child that never reports cannot pass the checks below.
        uint32_t result[3] = {1, 1, 1};
        const bool got = read(fds[0], result, sizeof result) == ssize_t(sizeof result);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // The child must have exited normally with status 0, which it uses only after sending the
        // whole result.
        ASSERT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not report";
        EXPECT_EQ(result[0], msg::InsufficientMemory) << loadString(result[0]);
        EXPECT_EQ(result[1], 0u) << "a picture was kept";
        EXPECT_EQ(result[2], 0u) << "a mask was kept";
    }
}

// The same through the command under a ulimit: exit 1, nothing written. The
// limit (480 MB) is below what either file needs and above what the second
// needs to show its picture, for a program of up to 180 MB of its own.
TEST_F(PngRead, OutOfMemoryFailsTheDecodeCommand) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer needs terabytes of address space";
    ScratchDir dir("png-oom");
    ASSERT_FALSE(dir.path().empty());
    for (const Hungry& c : kHungry) {
        SCOPED_TRACE(c.name);
        dir.save("hungry.png", c.file());
        const std::string out = dir.path() + "/out.pam";
        // ulimit -v counts KiB, so 480000 is the 480 MB limit; exec lets the program replace the
        // shell and run under that limit.
        const CliRun r = runCommand("ulimit -v 480000 && exec " + std::string(TABRIX_BINARY) + " --decode " +
                                    dir.path() + "/hungry.png -o " + out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << "a picture was written";
        EXPECT_NE(r.err.find("Insufficient memory"), std::string::npos) << r.err;
    }
}

TEST_F(PngRead, AncillaryChunksBecomeItemsAndResolution) {
    Bytes phys;
    // pHYs holds x = 3780 and y = 7560 pixels per unit; unit byte 1 means metre.
    put32(phys, 3780);
    put32(phys, 7560);
    phys.push_back(1);
    auto text = [](const std::string& k, const std::string& v) {
        Bytes d(k.begin(), k.end());
        d.push_back(0);
        d.insert(d.end(), v.begin(), v.end());
        return chunk("tEXt", d);
    };
    // 1-bit rows: 0x30 is 0011 0000 and 0xF0 is 1111 0000; only the first four bits of each are
    // pixels.
    const Bytes z = storedZlib({0, 0x30, 0, 0xF0});  // 1-bit palette: 0,0,1,1 then 1,1,1,1
    // tRNS {255, 0} keeps entry 0 opaque and makes entry 1 fully transparent. One text chunk sits
    // before IDAT and one after it.
    const Loaded l = load(png({ihdr(4, 2, 1, 3), chunk("PLTE", {0, 0, 0, 250, 10, 20}), chunk("tRNS", {255, 0}),
                               chunk("pHYs", phys), text("Title", "A title"), idats(z, {0}),
                               text("Comment", "made by hand"), kIEND}));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_EQ(l.item("Color Type"), "Palette");
    EXPECT_EQ(l.item("Palette size"), "2");
    EXPECT_EQ(l.item("Transparent Index (Opacity)"), "1 (0)");
    EXPECT_EQ(l.item("Title"), "A title");
    // The keyword Comment becomes a FileComment item; the Title keyword becomes a GFFI item.
    EXPECT_EQ(l.itemClass("Title"), "GFFI");
    EXPECT_EQ(l.item("Comment"), "made by hand");
    EXPECT_EQ(l.itemClass("Comment"), "FileComment");
    EXPECT_EQ(l.doc.resolution().unit, ResolutionUnit::Metre);
    EXPECT_DOUBLE_EQ(l.doc.resolution().x, 3780);
    EXPECT_DOUBLE_EQ(l.doc.resolution().y, 7560);
    const Rgba p = l.picture();
    // Row 0 of the picture is the top row: (0,0) is index 0 and opaque, (3,0) and all of row 1 are
    // index 1, transparent, with red 250.
    EXPECT_EQ(p.at(0, 0)[3], 255);
    EXPECT_EQ(p.at(3, 0)[3], 0);
    EXPECT_EQ(p.at(0, 1)[3], 0);
    EXPECT_EQ(p.at(0, 1)[0], 250);
}

// ---------------------------------------------------------------- writing

namespace {

struct Chunk {
    std::string type;
    Bytes data;
    bool crcOk;
};

std::vector<Chunk> chunksOf(const Bytes& f) {
    std::vector<Chunk> out;
    // Returns no chunks when the signature is wrong. The walk stops at the first chunk whose
    // stated length runs past the end of the file.
    if (f.size() < 8 || !std::equal(kSignature.begin(), kSignature.end(), f.begin())) return out;
    for (size_t at = 8; at + 12 <= f.size();) {
        const uint32_t n = get32(f, at);
        if (at + 12 + n > f.size()) break;
        Chunk c{std::string(f.begin() + long(at + 4), f.begin() + long(at + 8)),
                Bytes(f.begin() + long(at + 8), f.begin() + long(at + 8 + n)), false};
        // The checksum is recomputed exactly as chunk() makes it, over type and data.
        c.crcOk = ~crc32(&f[at + 8], n, crc32(&f[at + 4], 4)) == get32(f, at + 8 + n);
        out.push_back(std::move(c));
        at += 12 + n;
    }
    return out;
}

std::string order(const std::vector<Chunk>& chunks) {
    std::string s;
    // Joins the chunk types with commas in file order, so one string comparison checks the whole
    // order.
    for (const Chunk& c : chunks) s += (s.empty() ? "" : ",") + c.type;
    return s;
}

struct Written {
    Bytes bytes;
    uint32_t message = 0;
    std::vector<Chunk> chunks;
    // Returns the first chunk of the type, or nullptr if there is none.
    const Chunk* find(const std::string& type) const {
        for (const Chunk& c : chunks)
            if (c.type == type) return &c;
        return nullptr;
    }
    // IHDR data byte 8 is the depth and byte 9 the colour type.
    uint32_t colourType() const { return find("IHDR")->data[9]; }
    uint32_t depth() const { return find("IHDR")->data[8]; }
    // The filtered rows of a non-interlaced file, filter byte first.
    Bytes inflated() const {
        Bytes z;
        for (const Chunk& c : chunks)
            if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
        const Chunk* h = find("IHDR");
        const uint32_t w = get32(h->data, 0), rows = get32(h->data, 4);
        // Colour type 2 has 3 channels, 6 has 4 and 4 has 2; grey and palette have 1.
        const uint32_t channels = colourType() == 2 ? 3 : colourType() == 6 ? 4 : colourType() == 4 ? 2 : 1;
        // rows × (1 + bytes per row, rounded up). A 64 × 8 RGB picture at depth 8 gives 8 × (1 +
        // 192) = 1544 bytes. The sum holds only for non-interlaced files.
        const size_t n = size_t(rows) * (1 + (size_t(w) * channels * depth() + 7) / 8);
        Bytes out(n);
        MemoryInStream s(z.data(), z.size());
        DecompressionMethod::InStreamDS source(s);
        ZIPDecompress zip;
        // The source is attached before begin, and the whole expected size is decoded in one call.
        zip.setSource(&source);
        zip.begin(w, rows);
        zip.decode(out.data(), uint32_t(n));
        zip.finish();
        zip.end();
        return out;
    }
};

// Any exception from the writer becomes the registry's save message. Whatever bytes were written
// are still kept and split into chunks.
Written save(ImageDocument doc, const PngSaveOptions& options = {}) {
    MemoryOutFile out;
    Progress progress;
    Written w;
    try {
        WritePNG(out, options).write(doc, progress);
    } catch (...) {
        w.message = builtinFormats().messageForSaveException();
    }
    w.bytes = out.data();
    w.chunks = chunksOf(w.bytes);
    return w;
}

ImageDocument document(const Image& image, const Image& mask = Image()) {
    ImageDocument d;
    d.setImage(image);
    d.alphaMask = mask;
    return d;
}

}  // namespace

// Each kind of picture comes back unchanged, in the colour type and depth the
// choice rules give, interlaced or not.
TEST_F(PngWrite, PicturesReadBackInTheirChosenType) {
    struct Case {
        const char* name;
        Image image, mask;
        uint32_t type, depth;
        bool trns;
    } cases[] = {
        {"black and white", indexed(35, 21, greys({0, 255}), 1), {}, 0, 1, false},
        {"four even greys", indexed(35, 21, greys({0, 85, 170, 255}), 2), {}, 0, 2, false},
        {"multiples of 17", indexed(64, 64, greys({0, 17, 34, 255, 136}), 3), {}, 0, 4, false},
        {"full grey ramp", indexed(40, 40, GreyPalette(), 4), {}, 0, 8, false},
        {"two colours", indexed(35, 21, colours(2, 5), 5), {}, 3, 1, false},
        {"sixteen colours", indexed(35, 21, colours(16, 6), 6), {}, 3, 4, false},
        {"256 colours", indexed(64, 64, colours(256, 7), 7), {}, 3, 8, false},
        {"true colour", trueColour(33, 17, 8), {}, 2, 8, false},
        {"true colour, alpha", trueColour(33, 17, 9), maskOf(33, 17, false, 9), 6, 8, false},
        {"true colour, binary mask", trueColour(33, 17, 10), maskOf(33, 17, true, 10), 2, 8, true},
        {"colours, binary mask", indexed(35, 21, colours(5, 11), 11), maskOf(35, 21, true, 11), 3, 4, true},
        {"full palette, binary mask", indexed(35, 21, colours(256, 12), 12), maskOf(35, 21, true, 12), 2, 8, true},
        {"greys, binary mask", indexed(35, 21, greys({0, 255}), 13), maskOf(35, 21, true, 13), 0, 2, true},
        {"greys, alpha", indexed(35, 21, greys({0, 85, 255}), 14), maskOf(35, 21, false, 14), 4, 8, false},
        {"colours, alpha", indexed(35, 21, colours(5, 15), 15), maskOf(35, 21, false, 15), 6, 8, false},
    };
    for (bool interlace : {false, true}) {
        PngSaveOptions options;
        options.interlace = interlace;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (interlace ? ", interlaced" : ""));
            const Written w = save(document(c.image, c.mask), options);
            ASSERT_EQ(w.message, 0u) << loadString(w.message);
            ASSERT_NE(w.find("IHDR"), nullptr);
            EXPECT_EQ(w.colourType(), c.type);
            EXPECT_EQ(w.depth(), c.depth);
            EXPECT_EQ(w.find("tRNS") != nullptr, c.trns);
            // IHDR data byte 12 is the interlace method: 1 for Adam7, 0 for none.
            EXPECT_EQ(w.find("IHDR")->data[12], interlace ? 1 : 0);
            // Every chunk the writer makes must carry a correct CRC.
            for (const Chunk& k : w.chunks) EXPECT_TRUE(k.crcOk) << k.type;
            const Loaded l = load(w.bytes);
            ASSERT_EQ(l.message, 0u) << loadString(l.message);
            EXPECT_EQ(differences(toRgba(c.image, c.mask), l.picture()), 0u);
        }
    }
}

TEST_F(PngWrite, ChunkOrderAndBodies) {
    PngSaveOptions options;
    options.histogram = options.time = true;
    Palette p = colours(3, 1);
    Image img = Image::indexed(70000 / 100, 100, p);  // 70000 pixels: counts above 16 bits
    for (uint32_t y = 0; y < 100; ++y)
        for (uint32_t x = 0; x < 700; ++x) img.mutableRow(y)[x] = (x == 0 && y == 0) ? 2 : (x < 650 ? 0 : 1);
    Image mask = Image::indexed(700, 100, GreyPalette(), 255);
    // That pixel is entry 0, so it leaves entry 0 with 64998. PLTE grows a fourth entry, the one
    // tRNS makes transparent.
    mask.mutableRow(99)[1] = 0;  // top row, second pixel
    ImageDocument doc = document(img, mask);
    // 300 and 150 per inch become 300 / 0.0254 = 11811.02 and 150 / 0.0254 = 5905.5 per metre,
    // written as 11811 and 5906.
    doc.setResolution(300, 150, ResolutionUnit::Inch);
    doc.infoItems = std::make_shared<InfoItemList>();
    doc.infoItems->push_back(std::make_shared<FileComment>("hello"));
    // Read before saving; the tIME fields are compared with this moment in UTC.
    const std::time_t before = std::time(nullptr);
    const Written w = save(doc, options);
    ASSERT_EQ(w.message, 0u) << loadString(w.message);
    EXPECT_EQ(order(w.chunks), "IHDR,PLTE,tRNS,hIST,pHYs,IDAT,tIME,tEXt,IEND");
    EXPECT_EQ(w.find("PLTE")->data.size(), 12u);
    EXPECT_EQ(w.find("tRNS")->data, (Bytes{255, 255, 255, 0}));
    const Bytes& hist = w.find("hIST")->data;
    ASSERT_EQ(hist.size(), 8u);
    // 64998 / 1, 5000, 1 and 1 pixel(s): entry 0 fits, nothing is halved.
    EXPECT_EQ(get32(hist, 0), (64998u << 16) | 5000u);
    EXPECT_EQ(get32(hist, 4), (1u << 16) | 1u);
    Bytes phys;
    put32(phys, 11811);
    put32(phys, 5906);
    phys.push_back(1);
    EXPECT_EQ(w.find("pHYs")->data, phys);
    const Bytes& t = w.find("tIME")->data;
    ASSERT_EQ(t.size(), 7u);
    std::tm now{};
    gmtime_r(&before, &now);
    EXPECT_EQ((t[0] << 8) | t[1], now.tm_year + 1900);
    EXPECT_EQ(t[2], now.tm_mon + 1);
    EXPECT_EQ(t[3], now.tm_mday);
    // Keyword, a zero byte, then the text: 7 + 1 + 5 = 13 bytes.
    EXPECT_EQ(std::string(w.find("tEXt")->data.begin(), w.find("tEXt")->data.end()), std::string("Comment\0hello", 13));
    const Loaded l = load(w.bytes);
    ASSERT_EQ(l.message, 0u);
    EXPECT_EQ(l.item("Comment"), "hello");
    // The transparent mask pixel shows in the picture's top row, at x = 1.
    EXPECT_EQ(l.picture().at(1, 0)[3], 0);
}

TEST_F(PngWrite, HistogramIsHalvedToFitSixteenBits) {
    PngSaveOptions options;
    options.histogram = true;
    // 1000 × 200 = 200000 pixels.
    Image img = Image::indexed(1000, 200, colours(2, 3));  // 199999 of entry 0, 1 of entry 1
    img.mutableRow(0)[0] = 1;
    const Written w = save(document(img), options);
    ASSERT_EQ(w.message, 0u);
    // 199999 needs two halvings (49999); the lone pixel stays visible as 1.
    EXPECT_EQ(get32(w.find("hIST")->data, 0), (49999u << 16) | 1u);
}

TEST_F(PngWrite, ResolutionWithoutUnitIsAnAspect) {
    ImageDocument doc = document(trueColour(4, 4, 1));
    // With no unit the two values go out as an aspect of 2 : 1 with unit byte 0.
    doc.setResolution(2, 1, ResolutionUnit::None);
    const Written w = save(doc);
    ASSERT_EQ(w.message, 0u);
    Bytes phys;
    put32(phys, 2);
    put32(phys, 1);
    phys.push_back(0);
    EXPECT_EQ(w.find("pHYs")->data, phys);
    EXPECT_EQ(order(w.chunks), "IHDR,pHYs,IDAT,IEND");
}

TEST_F(PngWrite, FilterChoice) {
    // Rows that repeat the one above: Up wins everywhere but the first row,
    // where it scores as None; a smooth first row prefers Sub.
    Image smooth(64, 8, 24, 0);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 64 * 3; ++x) smooth.mutableTopRow(y)[x] = uint8_t(100 + x);
    const Written w = save(document(smooth));
    ASSERT_EQ(w.message, 0u);
    const Bytes rows = w.inflated();
    // Each row is one filter byte plus 64 × 3 samples.
    const size_t stride = 1 + 64 * 3;
    EXPECT_EQ(rows[0], 1);
    for (uint32_t y = 1; y < 8; ++y) EXPECT_EQ(rows[y * stride], 2) << y;

    // A first row of constant colour scores 0 under None, Up and Sub alike.
    Image flat(16, 2, 24, 0);
    std::memset(flat.mutablePixels(), 0x33, flat.byteSize());
    const Bytes flatRows = save(document(flat)).inflated();
    EXPECT_EQ(flatRows[0], 1);  // Sub: 0x33 then zeros, below None's 48 * 0x33
    // Byte 1 + 48 is the second row's filter byte; that row repeats the first, so Up is chosen.
    EXPECT_EQ(flatRows[1 + 48], 2);

    const Bytes paletteRows = save(document(indexed(64, 16, colours(200, 2), 2))).inflated();
    // Rows of a palette picture all go out with filter None; each is 1 + 64 bytes.
    for (uint32_t y = 0; y < 16; ++y) EXPECT_EQ(paletteRows[y * 65], 0) << y;
}

TEST_F(PngWrite, GrayPlteChoosesTheSmallerEstimate) {
    // Grey 1 needs all 8 bits as grey but only one bit as palette.
    const Image img = indexed(256, 64, greys({1, 200}), 3);
    struct Case {
        bool grayPLTE;
        uint32_t type, depth;
    } cases[] = {{true, 3, 1}, {false, 0, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grayPLTE);
        PngSaveOptions options;
        options.grayPLTE = c.grayPLTE;
        const Written w = save(document(img), options);
        ASSERT_EQ(w.message, 0u);
        EXPECT_EQ(w.colourType(), c.type);
        EXPECT_EQ(w.depth(), c.depth);
        EXPECT_EQ(differences(toRgba(img, {}), load(w.bytes).picture()), 0u);
    }
    // Tiny: the palette's chunks outweigh the pixels, grey stays.
    EXPECT_EQ(save(document(indexed(4, 4, greys({1, 200}), 3))).colourType(), 0u);
}

TEST_F(PngWrite, UseTrnsOffKeepsTheAlphaChannel) {
    PngSaveOptions options;
    // Without tRNS, a binary mask has to go out as a full alpha channel: RGBA, type 6.
    options.useTRNS = false;
    const Image img = trueColour(9, 9, 4), mask = maskOf(9, 9, true, 4);
    const Written w = save(document(img, mask), options);
    ASSERT_EQ(w.message, 0u);
    EXPECT_EQ(w.colourType(), 6u);
    EXPECT_EQ(w.find("tRNS"), nullptr);
    EXPECT_EQ(differences(toRgba(img, mask), load(w.bytes).picture()), 0u);
}

TEST_F(PngWrite, CancelStopsTheWriter) {
    struct Stop : Progress {
        // Returning true from step cancels the write, which ends in OUTFILEERROR::Cancelled.
        bool step(uint32_t, uint32_t) override { return true; }
    } stop;
    ImageDocument doc = document(trueColour(8, 8, 1));
    MemoryOutFile out;
    WritePNG writer(out, PngSaveOptions{});
    try {
        writer.write(doc, stop);
        FAIL() << "no exception";
    } catch (OUTFILEERROR e) {
        EXPECT_EQ(e, OUTFILEERROR::Cancelled);
    }
}

// A long save shows its progress: one step per row written, counting up to
// the rows of all passes (an interlaced 13 x 11 picture writes 22 rows).
TEST_F(PngWrite, ProgressStepsOncePerRow) {
    struct Record : Progress {
        std::vector<std::pair<uint32_t, uint32_t>> calls;
        bool step(uint32_t done, uint32_t total) override {
            calls.emplace_back(done, total);
            // Returning false lets the write go on, so every call is recorded.
            return false;
        }
    };
    for (bool interlace : {false, true}) {
        Record record;
        ImageDocument doc = document(trueColour(13, 11, 3));
        MemoryOutFile out;
        PngSaveOptions options;
        options.interlace = interlace;
        WritePNG(out, options).write(doc, record);
        // Adam7 passes on 11 rows start at rows 0, 0, 4, 0, 2, 0, 1 and step 8, 8, 8, 4, 4, 2, 2.
        // That gives 2, 2, 1, 3, 3, 6 and 5 rows, 22 in all. With 13 columns every pass has
        // pixels.
        const uint32_t rows = interlace ? 2 + 2 + 1 + 3 + 3 + 6 + 5 : 11;
        ASSERT_EQ(record.calls.size(), rows) << interlace;
        for (uint32_t i = 0; i < rows; ++i) {
            EXPECT_EQ(record.calls[i].first, i + 1) << interlace;
            EXPECT_EQ(record.calls[i].second, rows) << interlace;
        }
    }
}

// The compressed stream leaves in complete chunks of the chosen size, the
// last one shorter (or full when the data ends on a boundary), however the
// codec hands its bytes over.
TEST_F(PngWrite, DataDestEmitsCompleteIdatChunks) {
    struct Case {
        size_t bytes;
        std::vector<uint32_t> lengths;
    } cases[] = {{0, {}}, {1, {1}}, {9, {9}}, {10, {10}}, {11, {10, 1}}, {25, {10, 10, 5}}, {30, {10, 10, 10}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Bytes data(c.bytes);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
        MemoryOutFile out;
        out.write(kSignature.data(), kSignature.size());
        WritePNG::deflateRows::PNGDataDest dest(out, 10);
        // Alternately single bytes and runs, as the codec's putByte and write do.
        for (size_t at = 0; at < data.size();) {
            // Even positions go out one byte at a time, the others as runs of up to 7. This way
            // chunk boundaries fall inside both kinds of call.
            if (at % 2 == 0) {
                dest.putByte(data[at++]);
            } else {
                const uint32_t n = uint32_t(std::min<size_t>(7, data.size() - at));
                dest.write(&data[at], n);
                at += n;
            }
        }
        // consumed counts the bytes handed over, whether or not they have already left in a chunk.
        EXPECT_EQ(dest.consumed(), c.bytes);
        // end sends the last, partial chunk.
        dest.end();
        const Bytes& file = out.data();
        const std::vector<Chunk> chunks = chunksOf(file);
        std::vector<uint32_t> lengths;
        Bytes joined;
        // Starts after the 8 signature bytes; each chunk adds 12 bytes of framing to its data.
        size_t walked = 8;
        for (const Chunk& k : chunks) {
            EXPECT_EQ(k.type, "IDAT");
            EXPECT_TRUE(k.crcOk);
            lengths.push_back(uint32_t(k.data.size()));
            joined.insert(joined.end(), k.data.begin(), k.data.end());
            walked += 12 + k.data.size();
        }
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(joined, data);
        EXPECT_EQ(walked, file.size()) << "nothing but whole chunks";
    }
}

// A picture whose data passes one chunk: full chunks then a shorter one, the
// same bytes whether the stream can seek or is a pipe.
TEST_F(PngWrite, LargePicturesGoOutInFullIdatChunksAndThroughAPipe) {
    // 256 × 200 × 3 = 153600 bytes of noise, which deflate can hardly shrink.
    const Image img = trueColour(256, 200, 21);  // noise: about 150 KiB of deflate data
    ImageDocument doc = document(img);
    const Written w = save(doc);
    ASSERT_EQ(w.message, 0u);
    std::vector<size_t> idats;
    for (const Chunk& k : w.chunks) {
        EXPECT_TRUE(k.crcOk) << k.type;
        if (k.type == "IDAT") idats.push_back(k.data.size());
    }
    // The deflate output lies between two and three chunk sizes, so there are two full IDATs and a
    // shorter tail.
    ASSERT_EQ(idats.size(), 3u) << order(w.chunks);
    EXPECT_EQ(idats[0], kIdatChunkBytes);
    EXPECT_EQ(idats[1], kIdatChunkBytes);
    EXPECT_GT(idats[2], 0u);
    EXPECT_LT(idats[2], kIdatChunkBytes);
    EXPECT_EQ(order(w.chunks), "IHDR,pHYs,IDAT,IDAT,IDAT,IEND");
    const Loaded l = load(w.bytes);
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_EQ(differences(toRgba(img, {}), l.picture()), 0u);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Bytes piped;
    // The pipe is drained on another thread, so the writer does not block once the pipe's buffer
    // is full; it stops at end of file.
    std::thread reader([&] {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) piped.insert(piped.end(), buf, buf + n);
        ::close(fds[0]);
    });
    {
        // A pipe cannot seek, so every chunk must be written in order as it is made.
        OutFile out(fds[1]);
        EXPECT_FALSE(out.canSeek());
        Progress progress;
        WritePNG(out, PngSaveOptions{}).write(doc, progress);
        // Closing the write end gives the reader thread its end of file.
        out.close();
    }
    reader.join();
    // Byte for byte the same as the save to memory.
    EXPECT_EQ(piped, w.bytes);
}
