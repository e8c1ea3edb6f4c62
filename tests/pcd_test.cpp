// Photo CD: an ImageMagick-written pack against ImageMagick's own decode,
// packs built here byte by byte for the levels, the turn, the residuals and
// each fault, and the residual decoder on its own.
//
// Where the bytes of a built pack come from (the published image pack layout):
// - byte 2048: "PCD_IPI" and a zero byte; byte 3586: the attributes, the
//   rotation in bits 0-1 (quarter turns to undo), the largest level in bits 2-3
//   (0 Base, 1 4Base, 2 16Base);
// - sectors of 2048 bytes: Base/16 (192 x 128) at sector 4, Base/4 (384 x 256)
//   at 23, Base (768 x 512) at 96; per pair of rows two luminance rows, then
//   one row of each chrominance at half width;
// - 4Base: its Huffman table at sector 388, coded lines behind it; 16Base: its
//   three tables (luminance, chrominance 1, chrominance 2) 13 sectors past the
//   sector in which the 4Base end mark ends;
// - a table: entries - 1, then per entry code length - 1, the code in 16 bits
//   aligned to the top, the signed difference;
// - a line: the synch mark 0xFFFFFE, plane (2 bits: 0 luminance, 2 and 3
//   chrominance), line number (13 bits), a spare bit, then one code per
//   sample; the line number equal to the height ends the pack.
//
// The 64Base extension of the tests is built from our reading of the
// published layout; no independent decoder has checked it:
// - <disc>/PHOTO_CD/IPE/IMGnnnn/64BASE/INFO.IC, big-endian: at byte 44 the
//   offsets of the descriptors, the names, the pointers (unused) and the tables;
// - descriptors: their count (1 or 3), then per plane its length, colour, a
//   spare byte, width, height, column offset (16 bits each), sequence length,
//   pointer list offset and table offset (32 bits each), 6 spare bytes;
// - names: their count (1 to 10), then 12 characters and a 32-bit size each;
// - a pointer per sequence (width x height / sequence length of them): file
//   number (16 bits) and offset (32 bits);
// - tables as in the pack, one a plane;
// - a sequence: the synch mark, 24 bits (2 spare, plane 0-2, row in 14 bits,
//   a spare bit, sequence in the row in 4 bits, a spare bit), then one code
//   per sample; chrominance at 3072 x 2048.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/strings.h"
#include "formats/pcd/ipe.h"
#include "formats/pcd/pcd.h"
#include "platform/files.h"
#include "tests/load_support.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

constexpr size_t kSector = 2048;

struct Ycc {
    uint8_t y, c1, c2;
};

// A pack holding `sectors` sectors, every plain level filled with one colour.
Bytes pack(uint8_t attributes, Ycc base, Ycc small = {0, 156, 137}, size_t sectors = 388) {
    Bytes f(sectors * kSector, 0);
    std::memcpy(&f[kSector], "PCD_IPI", 8);
    f[3586] = attributes;
    const struct {
        size_t sector;
        uint32_t w, h;
        Ycc c;
    } levels[] = {{4, 192, 128, small}, {23, 384, 256, small}, {96, 768, 512, base}};
    for (const auto& l : levels) {
        uint8_t* p = &f[l.sector * kSector];
        for (uint32_t r = 0; r < l.h / 2; ++r, p += l.w * 3) {
            std::memset(p, l.c.y, 2 * l.w);
            std::memset(p + 2 * l.w, l.c.c1, l.w / 2);
            std::memset(p + 2 * l.w + l.w / 2, l.c.c2, l.w / 2);
        }
    }
    return f;
}

// Base luminance sample (x, y) of a pack from pack().
uint8_t& baseY(Bytes& f, uint32_t x, uint32_t y) { return f[96 * kSector + (y / 2) * 768 * 3 + (y % 2) * 768 + x]; }

class BitWriter {
public:
    void put(uint32_t value, uint32_t bits) {
        for (uint32_t i = bits; i-- > 0;) {
            acc_ = uint8_t((acc_ << 1) | ((value >> i) & 1));
            if (++n_ == 8) out.push_back(acc_), acc_ = 0, n_ = 0;
        }
    }
    Bytes done() {
        if (n_) out.push_back(uint8_t(acc_ << (8 - n_)));
        n_ = 0;
        return out;
    }
    Bytes out;

private:
    uint8_t acc_ = 0;
    uint32_t n_ = 0;
};

struct Code {
    uint32_t length, bits;  // the code's bits right-aligned
    int8_t delta;
};

// 0 -> +0, 10 -> +5, 11 -> -3.
const std::vector<Code> kCodes = {{1, 0b0, 0}, {2, 0b10, 5}, {2, 0b11, -3}};

void table(BitWriter& w, const std::vector<Code>& codes) {
    w.put(uint32_t(codes.size() - 1), 8);
    for (const Code& c : codes) {
        w.put(c.length - 1, 8);
        w.put(c.length <= 16 ? c.bits << (16 - c.length) : 0, 16);
        w.put(uint8_t(c.delta), 8);
    }
}

void synch(BitWriter& w, uint32_t plane, uint32_t line) {
    w.put(0xFFFFFE, 24);
    w.put((plane << 14) | (line << 1), 16);
}

// A line of `count` samples coded with codes[which].
void line(BitWriter& w, uint32_t plane, uint32_t number, uint32_t count, const Code& c) {
    synch(w, plane, number);
    for (uint32_t i = 0; i < count; ++i) w.put(c.bits, c.length);
}

void place(Bytes& f, size_t at, const Bytes& data) {
    if (f.size() < at + data.size()) f.resize(at + data.size(), 0);
    std::memcpy(&f[at], data.data(), data.size());
}

// 4Base: luminance line 0 raised by 5, line 1023 lowered by 3.
Bytes fourBase() {
    BitWriter w;
    table(w, kCodes);
    line(w, 0, 0, 1536, kCodes[1]);
    line(w, 0, 1023, 1536, kCodes[2]);
    synch(w, 0, 1024);
    return w.done();
}

// 16Base: luminance line 2 raised by 5, chrominance 1 of lines 0-1 lowered
// by 3, chrominance 2 of lines 2046-2047 raised by 5.
Bytes sixteenBase() {
    BitWriter w;
    for (int t = 0; t < 3; ++t) table(w, kCodes);
    line(w, 0, 2, 3072, kCodes[1]);
    line(w, 2, 0, 1536, kCodes[2]);
    line(w, 3, 2046, 1536, kCodes[1]);
    synch(w, 0, 2048);
    return w.done();
}

Bytes withResiduals(uint32_t levels, const Bytes& four, const Bytes& sixteen = {}) {
    Bytes f = pack(uint8_t(levels << 2), {100, 156, 137});
    place(f, 388 * kSector, four);
    if (!sixteen.empty()) {
        const size_t end = 388 * kSector + four.size();
        place(f, ((end - 1) / kSector + 13) * kSector, sixteen);
    }
    return f;
}

std::vector<int> rgb(const Loaded& l, uint32_t x, uint32_t y) {
    const Rgba p = l.picture();
    const uint8_t* q = p.at(x, y);
    return {q[0], q[1], q[2]};
}

}  // namespace

TEST(PhotoCd, BaseMatchesImageMagickWithinFour) {
    // Written by ImageMagick from colour tiles over ramps, byte 2055 set to
    // 0 so that the detector takes it; the reference is ImageMagick's decode.
    const Bytes file = readGzipFile(kData + "/pcd/im-tiles.pcd.gz");
    const Rgba ref = readPam(kData + "/pcd/im-tiles-ref.pam.gz");
    ASSERT_EQ(file.size(), 788480u);
    ASSERT_EQ(ref.width, 768u);
    const Loaded l = load(file);
    ASSERT_EQ(l.message, 0u);
    EXPECT_EQ(l.doc.formatCode, FormatCode("PCD "));
    const Rgba got = l.picture();
    ASSERT_EQ(got.width, 768u);
    ASSERT_EQ(got.height, 512u);
    int worst = 0;
    for (size_t i = 0; i < got.px.size(); ++i) worst = std::max(worst, std::abs(int(got.px[i]) - int(ref.px[i])));
    EXPECT_LE(worst, 4);
}

TEST(PhotoCd, ImageMagickPacksWithSixAfterTheIdStayUnrecognised) {
    // The first sectors of ImageMagick-written packs: it writes 0x06 after
    // "PCD_IPI", where the detection rule wants a zero byte.
    const Loaded six = loadFile(kData + "/corpus/pcd/im-photo.pcd");
    EXPECT_EQ(six.message, msg::UnrecognizedFormat);
    // The same bytes with the zero: recognised, then cut short in Base.
    const Loaded zero = loadFile(kData + "/corpus/pcd/im-photo-ipi0.pcd");
    EXPECT_EQ(zero.doc.formatCode, FormatCode("PCD "));
    EXPECT_EQ(zero.message, msg::UnexpectedEndOfFile);
    EXPECT_FALSE(zero.doc.image().hasPixels());  // not one row of Base to show
}

TEST(PhotoCd, PhotoYccToRgb) {
    // Expected values from R = Y + 1.3409 (C2 - 137), G = Y - 0.3168 (C1 - 156)
    // - 0.6825 (C2 - 137), B = Y + 1.6327 (C1 - 156), rounded and clipped.
    const struct {
        Ycc in;
        std::vector<int> out;
    } cases[] = {
        {{128, 156, 137}, {128, 128, 128}}, {{100, 206, 137}, {100, 84, 182}}, {{100, 156, 187}, {167, 66, 100}},
        {{250, 156, 250}, {255, 173, 250}}, {{10, 100, 137}, {10, 28, 0}},    {{60, 120, 170}, {104, 49, 1}},
    };
    for (const auto& c : cases) {
        const Loaded l = load(pack(0, c.in));
        ASSERT_EQ(l.message, 0u);
        EXPECT_EQ(rgb(l, 300, 200), c.out) << int(c.in.y) << " " << int(c.in.c1) << " " << int(c.in.c2);
    }
}

TEST(PhotoCd, ChrominanceIsInterpolatedBetweenSamples) {
    // Chrominance 1 of columns 0-1 at 206 (sample 0) and 156 elsewhere: pixel 1
    // lies between samples 0 and 1 and takes their rounded mean, 181.
    Bytes f = pack(0, {100, 156, 137});
    for (uint32_t r = 0; r < 256; ++r) f[96 * kSector + r * 768 * 3 + 2 * 768] = 206;
    const Loaded l = load(f);
    ASSERT_EQ(l.message, 0u);
    EXPECT_EQ(rgb(l, 0, 10)[2], 182);  // B = 100 + 1.6327 x 50
    EXPECT_EQ(rgb(l, 1, 10)[2], 141);  // B = 100 + 1.6327 x 25
    EXPECT_EQ(rgb(l, 2, 10)[2], 100);
}

TEST(PhotoCd, ThumbnailsUseTheSmallestLevelThatCoversThem) {
    const struct {
        uint32_t thumbnail, width, height;
        int grey;  // the plain levels below Base are filled with 40, Base with 200
    } cases[] = {{1, 192, 128, 40}, {192, 192, 128, 40}, {193, 384, 256, 40}, {384, 384, 256, 40},
                 {385, 768, 512, 200}, {0, 768, 512, 200}};
    const Bytes f = pack(0, {200, 156, 137}, {40, 156, 137});
    for (const auto& c : cases) {
        Loaded l;
        l.doc.thumbnailSize = c.thumbnail;
        MemoryInStream s(f.data(), f.size());
        ReadProgress quiet;
        l.message = loadDocument(builtinFormats(), s, l.doc, quiet);
        ASSERT_EQ(l.message, 0u) << c.thumbnail;
        EXPECT_EQ(l.doc.image().width(), c.width) << c.thumbnail;
        EXPECT_EQ(l.doc.image().height(), c.height) << c.thumbnail;
        EXPECT_EQ(rgb(l, 5, 5), (std::vector<int>{c.grey, c.grey, c.grey})) << c.thumbnail;
    }
}

TEST(PhotoCd, StoredTurnIsUndone) {
    // A white pixel at Base (0, 0), the top left of the stored picture.
    const struct {
        uint8_t rotation;
        uint32_t width, height, x, y;
    } cases[] = {
        {0, 768, 512, 0, 0},
        {1, 512, 768, 0, 767},  // a quarter turn counter-clockwise
        {2, 768, 512, 767, 511},
        {3, 512, 768, 511, 0},  // clockwise
    };
    for (const auto& c : cases) {
        Bytes f = pack(c.rotation, {0, 156, 137});
        baseY(f, 0, 0) = 255;
        const Loaded l = load(f);
        ASSERT_EQ(l.message, 0u);
        ASSERT_EQ(l.doc.image().width(), c.width) << int(c.rotation);
        ASSERT_EQ(l.doc.image().height(), c.height) << int(c.rotation);
        EXPECT_EQ(rgb(l, c.x, c.y), (std::vector<int>{255, 255, 255})) << int(c.rotation);
        EXPECT_EQ(rgb(l, c.width - 1 - c.x, c.height - 1 - c.y), (std::vector<int>{0, 0, 0})) << int(c.rotation);
    }
}

TEST(PhotoCd, FourBaseAddsItsLuminanceResiduals) {
    Bytes f = withResiduals(1, fourBase());
    baseY(f, 0, 0) = 200;  // enlarged: 200 at (0,0), 150 between it and (2,0)
    const Loaded l = load(f);
    ASSERT_EQ(l.message, 0u);
    ASSERT_EQ(l.doc.image().width(), 1536u);
    ASSERT_EQ(l.doc.image().height(), 1024u);
    EXPECT_EQ(rgb(l, 0, 0)[0], 205);
    EXPECT_EQ(rgb(l, 1, 0)[0], 155);
    EXPECT_EQ(rgb(l, 2, 0)[0], 105);
    EXPECT_EQ(rgb(l, 1, 1)[0], 125);  // (150 + 100 + 1) / 2, no residual
    EXPECT_EQ(rgb(l, 700, 500)[0], 100);
    EXPECT_EQ(rgb(l, 700, 1023)[0], 97);
}

TEST(PhotoCd, SixteenBaseAddsLuminanceAndChrominance) {
    const Loaded l = load(withResiduals(2, fourBase(), sixteenBase()));
    ASSERT_EQ(l.message, 0u);
    ASSERT_EQ(l.doc.image().width(), 3072u);
    ASSERT_EQ(l.doc.image().height(), 2048u);
    // 4Base line 0 (105) enlarged onto 16Base lines 0-1; line 2 comes from
    // 4Base line 1 (100) raised by 5.
    EXPECT_EQ(rgb(l, 100, 2), (std::vector<int>{105, 105, 105}));
    EXPECT_EQ(rgb(l, 100, 1000), (std::vector<int>{100, 100, 100}));
    // Chrominance 1 at 153: B = 105 - 1.6327 x 3, G = 105 + 0.3168 x 3.
    EXPECT_EQ(rgb(l, 100, 0), (std::vector<int>{105, 106, 100}));
    // Chrominance 2 at 142 at the bottom: R = Y + 1.3409 x 5, G = Y - 0.6825 x 5;
    // 4Base line 1023 (97) enlarged onto lines 2046-2047.
    EXPECT_EQ(rgb(l, 100, 2047), (std::vector<int>{104, 94, 97}));
}

TEST(PhotoCd, DamagedResidualsFallBackToTheLargestSoundLevel) {
    BitWriter longCode;  // a code of 17 bits
    table(longCode, {{17, 0, 0}});
    BitWriter overlap;  // "1" and "10" cannot both be codes
    table(overlap, {{1, 0b1, 0}, {2, 0b10, 5}, {1, 0b0, 0}});
    BitWriter noSynch;
    table(noSynch, kCodes);
    noSynch.put(0, 32);
    BitWriter planeOne;
    table(planeOne, kCodes);
    line(planeOne, 1, 0, 1536, kCodes[0]);
    BitWriter chromaInFourBase;  // 4Base has no chrominance table
    table(chromaInFourBase, kCodes);
    line(chromaInFourBase, 2, 0, 768, kCodes[0]);
    BitWriter pastTheEnd;
    table(pastTheEnd, kCodes);
    line(pastTheEnd, 0, 1100, 1536, kCodes[0]);
    BitWriter shortLine;  // ten samples, then the next synch mark
    table(shortLine, kCodes);
    line(shortLine, 0, 0, 10, kCodes[1]);
    synch(shortLine, 0, 1024);
    BitWriter noLuminance;
    for (int t = 0; t < 3; ++t) table(noLuminance, kCodes);
    line(noLuminance, 2, 0, 1536, kCodes[0]);
    synch(noLuminance, 0, 2048);
    BitWriter cut;  // the file ends inside a line
    table(cut, kCodes);
    line(cut, 0, 0, 100, kCodes[1]);

    const struct {
        const char* name;
        Bytes four, sixteen;
        uint32_t message, width;
    } cases[] = {
        {"code longer than 16 bits", longCode.done(), {}, msg::PcdHuffmanTableError, 768},
        {"overlapping codes", overlap.done(), {}, msg::PcdHuffmanTableError, 768},
        {"no synch mark", noSynch.done(), {}, msg::PcdMissingSynchMark, 768},
        {"plane 1", planeOne.done(), {}, msg::PcdInvalidLineTag, 768},
        {"chrominance without table", chromaInFourBase.done(), {}, msg::PcdInvalidLineTag, 768},
        {"line past the picture", pastTheEnd.done(), {}, msg::PcdInvalidLineNumber, 768},
        {"short line", shortLine.done(), {}, msg::PcdInvalidLineLength, 768},
        {"16Base without luminance", fourBase(), noLuminance.done(), msg::PcdMissingLuminance, 1536},
        {"16Base cut inside a line", fourBase(), cut.done(), msg::UnexpectedEndOfFile, 1536},
    };
    for (const auto& c : cases) {
        Bytes f = withResiduals(c.sixteen.empty() ? 1 : 2, c.four, c.sixteen);
        if (std::string(c.name) == "16Base cut inside a line") f.erase(f.end() - 5, f.end());
        const Loaded l = load(f);
        EXPECT_EQ(l.message, c.message) << c.name;
        EXPECT_EQ(l.doc.image().width(), c.width) << c.name;
        EXPECT_EQ(rgb(l, 3, 3), (std::vector<int>{100, 100, 100})) << c.name;
    }
}

TEST(PhotoCd, MissingPacksLeaveWhatWasRead) {
    // Attributes promise 4Base, the file stops after Base.
    const Loaded noFourBase = load(pack(1 << 2, {90, 156, 137}, {0, 156, 137}, 384));
    EXPECT_EQ(noFourBase.message, msg::UnexpectedEndOfFile);
    EXPECT_EQ(noFourBase.doc.image().width(), 768u);
    EXPECT_EQ(rgb(noFourBase, 700, 500), (std::vector<int>{90, 90, 90}));
    // Cut inside Base, after 100 rows: those rows, the rest black.
    Bytes cut = pack(0, {90, 156, 137});
    cut.resize(96 * kSector + 50 * 768 * 3);
    const Loaded partial = load(cut);
    EXPECT_EQ(partial.message, msg::UnexpectedEndOfFile);
    ASSERT_EQ(partial.doc.image().width(), 768u);
    EXPECT_EQ(rgb(partial, 10, 99), (std::vector<int>{90, 90, 90}));
    EXPECT_EQ(rgb(partial, 10, 100), (std::vector<int>{0, 0, 0}));
}

TEST(PhotoCd, ResidualDecoderStaysInsideItsInput) {
    // Every prefix of a sound 4Base pack ends in an error, never a read past it.
    const Bytes data = fourBase();
    photocd::Planes planes;
    planes.resize(1536, 1024);
    EXPECT_EQ(photocd::applyResiduals(data.data(), data.size(), 1, planes), data.size());
    for (size_t n = 0; n < data.size(); n += 37) {
        const std::vector<uint8_t> prefix(data.begin(), data.begin() + n);
        bool threw = false;
        try {
            photocd::applyResiduals(prefix.data(), prefix.size(), 1, planes);
        } catch (...) {
            threw = true;
        }
        EXPECT_TRUE(threw) << n;
    }
}

namespace {

void putBe(Bytes& b, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

uint32_t getBe(const Bytes& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + i];
    return v;
}

// The 24 bits behind a sequence's synch mark.
uint32_t ipeHeader(uint32_t plane, uint32_t row, uint32_t number) { return (plane << 20) | (row << 6) | (number << 1); }

// One sequence of the extension, `count` samples of code c, ending on a byte.
Bytes ipeSequence(uint32_t plane, uint32_t row, uint32_t number, uint32_t count, const Code& c) {
    BitWriter w;
    w.put(0xFFFFFE, 24);
    w.put(ipeHeader(plane, row, number), 24);
    for (uint32_t i = 0; i < count; ++i) w.put(c.bits, c.length);
    return w.done();
}

struct IpePlane {
    uint32_t width, height, length;
    std::vector<std::pair<uint32_t, uint32_t>> pointers;  // file number, offset
};

struct Extension {
    std::vector<IpePlane> planes;
    std::vector<std::string> names;
    std::map<std::string, Bytes> files;
};

// Offsets inside INFO.IC as infoIc() lays it out.
constexpr size_t kDescriptors = 60, kFirstPointerList = kDescriptors + 2 + 14;

Bytes infoIc(const Extension& e) {
    Bytes b(kDescriptors, 0);
    std::memcpy(b.data(), "IPE TEST", 8);
    const size_t planes = e.planes.size();
    b.resize(kDescriptors + 2 + 28 * planes, 0);
    putBe(b, kDescriptors, uint32_t(planes), 2);
    const size_t names = b.size();
    b.resize(names + 2 + 16 * e.names.size(), ' ');
    putBe(b, names, uint32_t(e.names.size()), 2);
    for (size_t i = 0; i < e.names.size(); ++i) {
        std::memcpy(&b[names + 2 + 16 * i], e.names[i].data(), std::min<size_t>(e.names[i].size(), 12));
        const auto f = e.files.find(e.names[i]);
        putBe(b, names + 2 + 16 * i + 12, f == e.files.end() ? 0 : uint32_t(f->second.size()), 4);
    }
    const size_t tables = b.size();
    BitWriter t;
    for (size_t i = 0; i < planes; ++i) table(t, kCodes);
    const Bytes tableBytes = t.done();
    b.insert(b.end(), tableBytes.begin(), tableBytes.end());
    for (size_t i = 0; i < planes; ++i) {
        const IpePlane& p = e.planes[i];
        const size_t d = kDescriptors + 2 + 28 * i;
        putBe(b, d, 28, 2);
        b[d + 2] = uint8_t(i);
        putBe(b, d + 4, p.width, 2);
        putBe(b, d + 6, p.height, 2);
        putBe(b, d + 10, p.length, 4);
        putBe(b, d + 14, uint32_t(b.size()), 4);
        putBe(b, d + 18, uint32_t(tables), 4);
        for (const auto& [file, offset] : p.pointers) {
            b.resize(b.size() + 6);
            putBe(b, b.size() - 6, file, 2);
            putBe(b, b.size() - 4, offset, 4);
        }
    }
    putBe(b, 44, uint32_t(kDescriptors), 4);
    putBe(b, 48, uint32_t(names), 4);
    putBe(b, 56, uint32_t(tables), 4);
    return b;
}

// 64Base over a flat grey 16Base: luminance row 10 raised by 5 in its second
// sequence (columns 3072-6143), chrominance 1 row 100 lowered by 3 in its
// first (columns 0-1535), chrominance 2 row 2047 raised by 5 in its second.
// Luminance rows 0-2047 lie in Y0001.ICR, the rest in Y0002.ICR behind 100
// bytes that are not residuals.
const Extension& fullExtension() {
    static const Extension e = [] {
        Extension x;
        x.names = {"Y0001.ICR", "Y0002.ICR", "C1_0001.ICR", "C2_0001.ICR"};
        x.files["Y0002.ICR"].assign(100, 0x55);
        const struct {
            uint32_t width, height, length;
            int changedRow, changedSequence;
            const Code& code;
        } plan[] = {{6144, 4096, 3072, 10, 1, kCodes[1]}, {3072, 2048, 1536, 100, 0, kCodes[2]},
                    {3072, 2048, 1536, 2047, 1, kCodes[1]}};
        for (uint32_t plane = 0; plane < 3; ++plane) {
            const auto& p = plan[plane];
            IpePlane out{p.width, p.height, p.length, {}};
            for (uint32_t row = 0; row < p.height; ++row) {
                for (uint32_t s = 0; s < p.width / p.length; ++s) {
                    const uint32_t file = plane == 0 ? (row < 2048 ? 0 : 1) : plane + 1;
                    Bytes& f = x.files[x.names[file]];
                    out.pointers.push_back({file, uint32_t(f.size())});
                    const bool changed = int(row) == p.changedRow && int(s) == p.changedSequence;
                    const Bytes seq = ipeSequence(plane, row, s, p.length, changed ? p.code : kCodes[0]);
                    f.insert(f.end(), seq.begin(), seq.end());
                }
            }
            x.planes.push_back(std::move(out));
        }
        return x;
    }();
    return e;
}

// A 16Base pack of flat grey 100: 4Base and 16Base add 0 to their line 0.
Bytes flatSixteenBase(uint8_t rotation = 0) {
    BitWriter four, sixteen;
    table(four, kCodes);
    line(four, 0, 0, 1536, kCodes[0]);
    synch(four, 0, 1024);
    for (int t = 0; t < 3; ++t) table(sixteen, kCodes);
    line(sixteen, 0, 0, 3072, kCodes[0]);
    synch(sixteen, 0, 2048);
    Bytes f = withResiduals(2, four.done(), sixteen.done());
    f[3586] |= rotation;
    return f;
}

// A disc in a scratch folder: the pack as PHOTO_CD/IMAGES/IMG0001.PCD, INFO.IC
// and the residual files in PHOTO_CD/IPE/IMG0001/64BASE.
class Disc {
public:
    Disc(const Bytes& pack, const Bytes& info, const std::map<std::string, Bytes>& files) {
        std::filesystem::create_directories(dir_.path() + "/PHOTO_CD/IMAGES");
        std::filesystem::create_directories(folder());
        dir_.save("PHOTO_CD/IMAGES/IMG0001.PCD", pack);
        dir_.save("PHOTO_CD/IPE/IMG0001/64BASE/INFO.IC", info);
        for (const auto& [name, bytes] : files) dir_.save("PHOTO_CD/IPE/IMG0001/64BASE/" + name, bytes);
    }
    std::string image() const { return dir_.path() + "/PHOTO_CD/IMAGES/IMG0001.PCD"; }
    std::string folder() const { return dir_.path() + "/PHOTO_CD/IPE/IMG0001/64BASE"; }
    const ScratchDir& dir() const { return dir_; }

    Loaded load(uint32_t thumbnail = 0) const {
        Loaded l;
        l.doc.thumbnailSize = thumbnail;
        InFile in(image());
        ReadProgress quiet;
        l.message = loadDocument(builtinFormats(), in, l.doc, quiet);
        return l;
    }
    DetectResult detect() const {
        InFile in(image());
        DetectResult r;
        EXPECT_TRUE(DetectPCD().detect(in, &r));
        return r;
    }

private:
    ScratchDir dir_{"pcd64"};
};

const std::vector<int> kGrey = {100, 100, 100};

}  // namespace

TEST(PhotoCd64Base, ResidualsFromTheCompanionFolderOnSixteenBaseEnlarged) {
    const Extension& e = fullExtension();
    const Disc disc(flatSixteenBase(), infoIc(e), e.files);
    const DetectResult r = disc.detect();
    EXPECT_EQ(r.width, 6144u);
    EXPECT_EQ(r.height, 4096u);

    const Loaded l = disc.load();
    ASSERT_EQ(l.message, 0u);
    ASSERT_EQ(l.doc.image().width(), 6144u);
    ASSERT_EQ(l.doc.image().height(), 4096u);
    EXPECT_EQ(rgb(l, 3071, 10), kGrey);
    EXPECT_EQ(rgb(l, 3072, 10), (std::vector<int>{105, 105, 105}));
    EXPECT_EQ(rgb(l, 6143, 10), (std::vector<int>{105, 105, 105}));
    // Chrominance 1 at 153: B = 100 - 1.6327 x 3, G = 100 + 0.3168 x 3.
    EXPECT_EQ(rgb(l, 1000, 200), (std::vector<int>{100, 101, 95}));
    // Chrominance 2 at 142: R = 100 + 1.3409 x 5, G = 100 - 0.6825 x 5.
    EXPECT_EQ(rgb(l, 5000, 4094), (std::vector<int>{107, 97, 100}));

    // Everywhere else grey: chrominance rows and columns next to a changed
    // sample take its share through the interpolation between samples, but
    // at (3071, 199) and (3071, 201) a quarter of the 3 rounds away.
    struct Area {
        uint32_t x0, x1, y0, y1;
    };
    const Area changed[] = {{3072, 6143, 10, 10}, {0, 3070, 199, 201}, {3071, 3071, 200, 200}, {3071, 6143, 4093, 4095}};
    const Rgba p = l.picture();
    size_t wrong = 0, first = SIZE_MAX;
    for (uint32_t y = 0; y < p.height; ++y) {
        for (uint32_t x = 0; x < p.width; ++x) {
            bool inside = false;
            for (const Area& a : changed) inside |= x >= a.x0 && x <= a.x1 && y >= a.y0 && y <= a.y1;
            const uint8_t* q = p.at(x, y);
            const bool grey = q[0] == 100 && q[1] == 100 && q[2] == 100;
            if (grey == inside) {
                ++wrong;
                first = std::min(first, size_t(y) * p.width + x);
            }
        }
    }
    EXPECT_EQ(wrong, 0u) << "first at " << first % 6144 << "," << first / 6144;
}

TEST(PhotoCd64Base, StoredTurnIsUndone) {
    const Extension& e = fullExtension();
    // Luminance row 10, columns 3072-6143 raised by 5, turned.
    const struct {
        uint8_t rotation;
        uint32_t x, firstY, lastY, outsideY;
    } cases[] = {
        {1, 10, 0, 3071, 3072},     // a quarter turn counter-clockwise: column x on row 6143 - x
        {3, 4085, 3072, 6143, 3071},  // clockwise: column x on row x, row 10 in column 4095 - 10
    };
    for (const auto& c : cases) {
        const Disc disc(flatSixteenBase(c.rotation), infoIc(e), e.files);
        const DetectResult r = disc.detect();
        EXPECT_EQ(r.width, 4096u);
        EXPECT_EQ(r.height, 6144u);
        const Loaded l = disc.load();
        ASSERT_EQ(l.message, 0u) << int(c.rotation);
        ASSERT_EQ(l.doc.image().width(), 4096u) << int(c.rotation);
        ASSERT_EQ(l.doc.image().height(), 6144u) << int(c.rotation);
        EXPECT_EQ(rgb(l, c.x, c.firstY), (std::vector<int>{105, 105, 105})) << int(c.rotation);
        EXPECT_EQ(rgb(l, c.x, c.lastY), (std::vector<int>{105, 105, 105})) << int(c.rotation);
        EXPECT_EQ(rgb(l, c.x, c.outsideY), kGrey) << int(c.rotation);
        EXPECT_EQ(rgb(l, c.x - 1, c.firstY), kGrey) << int(c.rotation);
    }
}

TEST(PhotoCd64Base, DamagedExtensionLeavesSixteenBaseWithTheMessage) {
    const Extension& sound = fullExtension();
    using Files = std::map<std::string, Bytes>;
    const auto info = [](const Extension& e, auto change) {
        Bytes b = infoIc(e);
        change(b);
        return b;
    };
    const size_t names = getBe(infoIc(sound), 48, 4);
    Extension climbing = sound, absolute = sound;
    climbing.names[0] = "../Y0001.ICR";
    absolute.names[2] = "/tmp/C1.ICR";
    Files missing = sound.files, cut = sound.files, pastTheRow = sound.files, pastTheBottom = sound.files;
    missing.erase("C2_0001.ICR");
    cut["Y0002.ICR"].resize(cut["Y0002.ICR"].size() - 100);
    putBe(pastTheRow["Y0001.ICR"], 3, ipeHeader(0, 0, 2), 3);        // columns 6144-9215
    putBe(pastTheBottom["C1_0001.ICR"], 3, ipeHeader(1, 2048, 0), 3);  // chrominance has 2048 rows

    const struct {
        const char* name;
        Bytes info;
        Files files;
        uint32_t message, width;
    } cases[] = {
        {"sound", infoIc(sound), sound.files, 0, 6144},
        {"two planes", info(sound, [](Bytes& b) { putBe(b, kDescriptors, 2, 2); }), sound.files,
         msg::PcdInvalidDescriptorCount, 3072},
        {"no plane", info(sound, [](Bytes& b) { putBe(b, kDescriptors, 0, 2); }), sound.files,
         msg::PcdInvalidDescriptorCount, 3072},
        {"three planes, descriptors past the end", info(sound, [](Bytes& b) { b.resize(kDescriptors + 2 + 28); }),
         sound.files, msg::PcdInvalidDescriptorCount, 3072},
        {"no file names", info(sound, [&](Bytes& b) { putBe(b, names, 0, 2); }), sound.files,
         msg::PcdInvalidFileNameCount, 3072},
        {"eleven file names", info(sound, [&](Bytes& b) { putBe(b, names, 11, 2); }), sound.files,
         msg::PcdInvalidFileNameCount, 3072},
        {"fewer names than planes", info(sound, [&](Bytes& b) { putBe(b, names, 2, 2); }), sound.files,
         msg::PcdInvalidFileNameCount, 3072},
        {"sequence in file 4 of 4",
         info(sound, [](Bytes& b) { putBe(b, getBe(b, kFirstPointerList, 4), 4, 2); }), sound.files,
         msg::PcdInvalidFileCount, 3072},
        {"plane larger than the luminance",
         info(sound, [](Bytes& b) { putBe(b, kDescriptors + 2 + 6, 8192, 2); }), sound.files,
         msg::DataIntegrityError, 3072},
        {"name climbing out of the folder", infoIc(climbing), sound.files, msg::DataIntegrityError, 3072},
        {"absolute name", infoIc(absolute), sound.files, msg::DataIntegrityError, 3072},
        {"missing residual file", infoIc(sound), missing, msg::FileIOError, 3072},
        {"residual file cut short", infoIc(sound), cut, msg::UnexpectedEndOfFile, 3072},
        {"sequence past the end of its row", infoIc(sound), pastTheRow, msg::PcdInvalidLineLength, 3072},
        {"row past the bottom", infoIc(sound), pastTheBottom, msg::PcdInvalidLineNumber, 3072},
    };
    for (const auto& c : cases) {
        const Disc disc(flatSixteenBase(), c.info, c.files);
        // What the name that climbs out of the folder would reach: sound residuals.
        disc.dir().save("PHOTO_CD/IPE/IMG0001/Y0001.ICR", sound.files.at("Y0001.ICR"));
        const Loaded l = disc.load();
        EXPECT_EQ(l.message, c.message) << c.name;
        ASSERT_EQ(l.doc.image().width(), c.width) << c.name;
        EXPECT_EQ(l.doc.image().height(), c.width * 2 / 3) << c.name;
        EXPECT_EQ(rgb(l, 3, 3), kGrey) << c.name;
    }
}

TEST(PhotoCd64Base, ThumbnailsNeverOpenTheExtension) {
    // INFO.IC that a full load refuses; the detector only sees that it is there.
    const Disc disc(flatSixteenBase(), Bytes(10, 0), {});
    EXPECT_EQ(disc.detect().width, 6144u);
    const struct {
        uint32_t thumbnail, width, message;
    } cases[] = {{100, 192, 0}, {1000, 3072, 0}, {0, 3072, msg::UnexpectedEndOfFile}};
    for (const auto& c : cases) {
        const Loaded l = disc.load(c.thumbnail);
        EXPECT_EQ(l.message, c.message) << c.thumbnail;
        EXPECT_EQ(l.doc.image().width(), c.width) << c.thumbnail;
    }
}

TEST(PhotoCd64Base, OnlyASixteenBasePackReachesTheExtension) {
    // The same sound extension beside a pack that stops at Base: the reader
    // does not go past what the pack holds (the detector does not read the
    // stored level and reports the most the disc can give).
    const Extension& e = fullExtension();
    const Disc disc(pack(0, {100, 156, 137}), infoIc(e), e.files);
    EXPECT_EQ(disc.detect().width, 6144u);
    const Loaded l = disc.load();
    EXPECT_EQ(l.message, 0u);
    EXPECT_EQ(l.doc.image().width(), 768u);
}

TEST(PhotoCd64Base, ResidualFileNamesStayInTheFolder) {
    const struct {
        const char* name;
        bool plain;
    } cases[] = {{"Y0001.ICR", true}, {"C1_0001.ICR", true}, {"y0001.icr", true}, {"../Y0001.ICR", false},
                 {"..", false},       {".", false},          {".hidden", false}, {"/etc/passwd", false},
                 {"A/B", false},      {"A\\B", false},       {"", false},        {"ABCDEFGHIJKLM", false},
                 {"A..B", false},     {"Y 1.ICR", false}};
    for (const auto& c : cases) EXPECT_EQ(photocd::isPlainFileName(c.name), c.plain) << c.name;
}

TEST(PhotoCd64Base, SequenceDecoderStaysInsideItsInput) {
    // Three sequences on small planes (64 x 8, chrominance 32 x 4): every
    // prefix ends in an error, never a read past it.
    photocd::IpeInfo info;
    BitWriter t;
    for (int i = 0; i < 3; ++i) table(t, kCodes);
    const Bytes tableBytes = t.done();
    info.tables.resize(3);
    size_t at = 0;
    for (photocd::Lookup& l : info.tables) at = photocd::readTable(tableBytes.data(), tableBytes.size(), at, l);
    photocd::IpeLayer layer;
    layer.sequenceLength = 16;
    Bytes data;
    for (const Bytes& s : {ipeSequence(0, 7, 3, 16, kCodes[1]), ipeSequence(1, 3, 1, 16, kCodes[2]),
                           ipeSequence(2, 0, 0, 16, kCodes[0])})
        data.insert(data.end(), s.begin(), s.end());
    photocd::Planes planes;
    planes.resize(64, 8);
    uint32_t seen = 0;
    EXPECT_EQ(photocd::applySequences(data.data(), data.size(), 3, info, layer, planes, seen), data.size());
    EXPECT_EQ(seen, 7u);
    EXPECT_EQ(planes.y[7 * 64 + 48], 5);  // sequence 3 of row 7: columns 48-63
    EXPECT_EQ(planes.y[7 * 64 + 63], 5);
    EXPECT_EQ(planes.y[7 * 64 + 47], 0);
    EXPECT_EQ(planes.c1[3 * 32 + 16], 153);
    EXPECT_EQ(planes.c1[3 * 32 + 15], 156);
    for (size_t n = 0; n < data.size(); ++n) {
        const std::vector<uint8_t> prefix(data.begin(), data.begin() + n);
        bool threw = false;
        try {
            photocd::applySequences(prefix.data(), prefix.size(), 3, info, layer, planes, seen);
        } catch (...) {
            threw = true;
        }
        EXPECT_TRUE(threw) << n;
    }
}
