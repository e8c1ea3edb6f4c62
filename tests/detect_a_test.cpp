// Content detection of the header-signature formats (GIF, JPEG, PNG, TIFF,
// PSD, the BMP family, PCX, DCX, IFF, Photo CD, slideshows, SFF, SFW) and the
// TIFF directory reader behind the TIFF detector. Files are built in memory
// from the few header fields each detector looks at.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "formats/registry.h"
#include "formats/shw/shw.h"
#include "core/registry.h"
#include "formats/bmp/bmp.h"
#include "formats/dcx/dcx.h"
#include "formats/gif/gif.h"
#include "formats/iff/iff.h"
#include "formats/jpeg/jpeg.h"
#include "formats/pcd/pcd.h"
#include "formats/pcx/pcx.h"
#include "formats/png/png.h"
#include "formats/psd/psd.h"
#include "formats/sff/sff.h"
#include "formats/sfw/sfw.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_directory.h"
#include "slideshow/slideshow.h"

using namespace tabrix;

namespace {

// ------------------------------------------------------------ byte building

struct Bytes {
    std::vector<uint8_t> v;

    Bytes& u8(uint32_t b) { v.push_back(uint8_t(b)); return *this; }
    Bytes& le16(uint32_t x) { return u8(x).u8(x >> 8); }
    Bytes& be16(uint32_t x) { return u8(x >> 8).u8(x); }
    Bytes& le32(uint32_t x) { return le16(x).le16(x >> 16); }
    Bytes& be32(uint32_t x) { return be16(x >> 16).be16(x); }
    Bytes& str(std::string_view s) { v.insert(v.end(), s.begin(), s.end()); return *this; }
    Bytes& zeros(size_t n) { v.insert(v.end(), n, 0); return *this; }
    Bytes& padTo(size_t n) { if (v.size() < n) v.resize(n, 0); return *this; }
    Bytes& append(const Bytes& o) { v.insert(v.end(), o.v.begin(), o.v.end()); return *this; }
    size_t size() const { return v.size(); }
};

// ------------------------------------------------------------ format builders

// GIF: logical screen with an optional global table, then `blocks` verbatim.
Bytes gif(std::string_view version, uint8_t screenFlags, const Bytes& blocks) {
    Bytes b;
    b.str(version).le16(640).le16(480).u8(screenFlags).u8(0).u8(0);
    if (screenFlags & 0x80) b.zeros(3u << ((screenFlags & 7) + 1));
    return b.append(blocks);
}

Bytes gifImage(uint16_t w, uint16_t h, uint8_t flags, uint8_t codeSize) {
    Bytes b;
    b.u8(',').le16(3).le16(4).le16(w).le16(h).u8(flags);
    if (flags & 0x80) b.zeros(3u << ((flags & 7) + 1));
    return b.u8(codeSize).u8(1).u8(0).u8(0).u8(';');
}

Bytes gifExtension(uint8_t label, std::initializer_list<uint8_t> subBlockSizes) {
    Bytes b;
    b.u8('!').u8(label);
    for (uint8_t n : subBlockSizes) b.u8(n).zeros(n);
    return b.u8(0);
}

Bytes jpegSegment(uint8_t marker, const Bytes& body) {
    Bytes b;
    b.u8(0xFF).u8(marker).be16(uint32_t(body.size() + 2));
    return b.append(body);
}

Bytes frameHeader(uint8_t precision, uint16_t w, uint16_t h, uint8_t components) {
    Bytes b;
    b.u8(precision).be16(h).be16(w).u8(components);
    for (uint8_t i = 0; i < components; ++i) b.u8(i + 1).u8(0x11).u8(0);
    return b;
}

Bytes jfifApp0() {
    Bytes b;
    return b.str("JFIF").u8(0).u8(1).u8(1).u8(0).be16(1).be16(1).u8(0).u8(0);
}

Bytes pngChunk(std::string_view type, const Bytes& data) {
    Bytes b;
    b.be32(uint32_t(data.size())).str(type).append(data).be32(0);  // CRC is not checked here
    return b;
}

Bytes ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colourType) {
    Bytes b;
    return b.be32(w).be32(h).u8(depth).u8(colourType).u8(0).u8(0).u8(0);
}

Bytes png(std::initializer_list<Bytes> chunks) {
    Bytes b;
    b.u8(0x89).str("PNG\r\n").u8(0x1A).u8('\n');
    for (const Bytes& c : chunks) b.append(c);
    return b;
}

// TIFF: a list of directories laid out one after another, each followed by
// its out-of-line values. The first `chained` directories form the page
// chain; the rest are only reachable through pointer entries.
struct TiffField {
    TiffField(uint16_t tag, uint16_t type, std::vector<uint64_t> values, std::optional<uint32_t> count = {},
              std::optional<uint32_t> offset = {})
        : tag(tag), type(type), values(std::move(values)), count(count), offset(offset) {}
    uint16_t tag, type;
    std::vector<uint64_t> values;     // RATIONAL: numerator << 32 | denominator
    std::optional<uint32_t> count;    // lie about the count
    std::optional<uint32_t> offset;   // lie about where the value is
    int pointsToDirectory = -1;       // value = offset of that directory
};

TiffField shorts(uint16_t tag, std::vector<uint64_t> v) { return {tag, kTiffShort, std::move(v)}; }
TiffField longs(uint16_t tag, std::vector<uint64_t> v) { return {tag, kTiffLong, std::move(v)}; }
TiffField rational(uint16_t tag, uint32_t num, uint32_t den) {
    return {tag, kTiffRational, {(uint64_t(num) << 32) | den}};
}

struct TiffFile {
    bool bigEndian = false;
    std::vector<std::vector<TiffField>> directories;
    size_t chained = SIZE_MAX;
    bool loop = false;  // the last chained directory points back to the first
    size_t prefix = 0;  // bytes before the header (an EXIF block's "Exif\0\0")
};

Bytes build(const TiffFile& f) {
    auto put = [&](std::vector<uint8_t>& out, size_t at, uint64_t x, unsigned size) {
        for (unsigned i = 0; i < size; ++i) {
            unsigned shift = f.bigEndian ? 8 * (size - 1 - i) : 8 * i;
            out[at + i] = uint8_t(x >> shift);
        }
    };
    auto putElement = [&](std::vector<uint8_t>& out, size_t at, uint16_t type, uint64_t x) {
        const unsigned size = tiffTypeSize(type);
        if (type == kTiffRational || type == kTiffSRational) {
            put(out, at, x >> 32, 4);
            put(out, at + 4, x & 0xFFFFFFFF, 4);
        } else {
            put(out, at, x, size);
        }
    };
    // First pass: where each directory and each value goes.
    std::vector<size_t> dirOffset;
    size_t pos = 8;
    for (const auto& d : f.directories) {
        dirOffset.push_back(pos);
        pos += 2 + 12 * d.size() + 4;
        for (const TiffField& e : d) {
            size_t bytes = e.values.size() * tiffTypeSize(e.type);
            if (bytes > 4) pos += bytes + (bytes & 1);
        }
    }
    std::vector<uint8_t> out(pos, 0);
    out[0] = out[1] = f.bigEndian ? 'M' : 'I';
    put(out, 2, 42, 2);
    put(out, 4, f.directories.empty() ? 0 : dirOffset[0], 4);
    const size_t chained = std::min(f.chained, f.directories.size());
    for (size_t d = 0; d < f.directories.size(); ++d) {
        const auto& dir = f.directories[d];
        size_t at = dirOffset[d];
        put(out, at, dir.size(), 2);
        size_t data = at + 2 + 12 * dir.size() + 4;
        for (size_t i = 0; i < dir.size(); ++i) {
            const TiffField& e = dir[i];
            const size_t entry = at + 2 + 12 * i;
            put(out, entry, e.tag, 2);
            put(out, entry + 2, e.type, 2);
            put(out, entry + 4, e.count.value_or(uint32_t(e.values.size())), 4);
            const size_t bytes = e.values.size() * tiffTypeSize(e.type);
            if (e.pointsToDirectory >= 0) {
                put(out, entry + 8, dirOffset[size_t(e.pointsToDirectory)], 4);
            } else if (bytes <= 4) {
                for (size_t k = 0; k < e.values.size(); ++k)
                    putElement(out, entry + 8 + k * tiffTypeSize(e.type), e.type, e.values[k]);
            } else {
                put(out, entry + 8, e.offset.value_or(uint32_t(data)), 4);
                for (size_t k = 0; k < e.values.size(); ++k)
                    putElement(out, data + k * tiffTypeSize(e.type), e.type, e.values[k]);
                data += bytes + (bytes & 1);
            }
        }
        size_t next = 0;
        if (d + 1 < chained) next = dirOffset[d + 1];
        else if (d + 1 == chained && f.loop) next = dirOffset[0];
        put(out, at + 2 + 12 * dir.size(), next, 4);
    }
    Bytes b;
    b.zeros(f.prefix);
    b.v.insert(b.v.end(), out.begin(), out.end());
    return b;
}

Bytes tiff(std::vector<TiffField> fields, bool bigEndian = false) {
    TiffFile f;
    f.bigEndian = bigEndian;
    f.directories.push_back(std::move(fields));
    return build(f);
}

Bytes psd(uint16_t version, uint16_t channels, uint32_t w, uint32_t h, uint16_t depth) {
    Bytes b;
    return b.str("8BPS").be16(version).zeros(6).be16(channels).be32(h).be32(w).be16(depth).be16(3);
}

// Windows 40-byte (or larger) info header.
Bytes infoHeader(uint32_t size, int32_t w, int32_t h, uint16_t bits, uint32_t compression = 0) {
    Bytes b;
    b.le32(size).le32(uint32_t(w)).le32(uint32_t(h)).le16(1).le16(bits).le32(compression);
    return b.padTo(size);
}

Bytes coreHeader(uint16_t w, uint16_t h, uint16_t bits) {
    Bytes b;
    return b.le32(12).le16(w).le16(h).le16(1).le16(bits);
}

Bytes fileHeader(std::string_view type, uint32_t dataOffset = 0) {
    Bytes b;
    return b.str(type).le32(0).le16(0).le16(0).le32(dataOffset);
}

Bytes bmp(const Bytes& info) { return Bytes{}.append(fileHeader("BM")).append(info).zeros(16); }

// Windows icon or cursor with one directory entry and its image at 22.
Bytes iconFile(uint16_t type, const Bytes& info) {
    Bytes b;
    b.le16(0).le16(type).le16(1);
    b.u8(32).u8(32).u8(0).u8(0).le16(1).le16(32).le32(uint32_t(info.size())).le32(22);
    return b.append(info).zeros(16);
}

// OS/2 colour icon or pointer: a monochrome header pair (double height,
// two-entry palette) followed by the colour bitmap's header pair.
Bytes os2ColourIcon(std::string_view type, bool coreHeaders, uint16_t w, uint16_t h, uint16_t bits) {
    Bytes b;
    b.append(fileHeader(type));
    if (coreHeaders) b.append(coreHeader(w, uint16_t(2 * h), 1)).zeros(2 * 3);
    else b.append(infoHeader(40, w, 2 * h, 1)).zeros(2 * 4);
    b.append(fileHeader(type));
    if (coreHeaders) b.append(coreHeader(w, h, bits));
    else b.append(infoHeader(40, w, h, bits));
    return b.zeros(64);
}

Bytes pcx(uint8_t version, uint16_t xmin, uint16_t ymin, uint16_t xmax, uint16_t ymax, uint8_t bits,
          uint8_t planes, uint8_t manufacturer = 10) {
    Bytes b;
    b.u8(manufacturer).u8(version).u8(1).u8(bits).le16(xmin).le16(ymin).le16(xmax).le16(ymax);
    b.le16(72).le16(72).zeros(48).u8(0).u8(planes).le16(uint16_t((xmax - xmin + 1) * bits / 8 + 1));
    return b.le16(1).padTo(128).zeros(32);
}

Bytes dcx(const Bytes& page) {
    Bytes b;
    b.le32(987654321).le32(16).le32(0).le32(0);  // page table: one page at 16, then the end mark
    return b.append(page);
}

Bytes iffChunk(std::string_view type, const Bytes& data) {
    Bytes b;
    b.str(type).be32(uint32_t(data.size())).append(data);
    if (data.size() & 1) b.u8(0);
    return b;
}

Bytes bmhd(uint16_t w, uint16_t h, uint8_t planes) {
    Bytes b;
    return b.be16(w).be16(h).be16(0).be16(0).u8(planes).u8(0).u8(1).u8(0).be16(0).u8(10).u8(11).be16(w).be16(h);
}

// `formLength` defaults to the true length of the contents.
Bytes iff(std::string_view group, std::initializer_list<Bytes> chunks, std::optional<uint32_t> formLength = {}) {
    Bytes body;
    body.str("ILBM");
    for (const Bytes& c : chunks) body.append(c);
    Bytes b;
    return b.str(group).be32(formLength.value_or(uint32_t(body.size()))).append(body);
}

Bytes pcd(bool portrait, uint8_t afterId = 0) {
    Bytes b;
    b.zeros(2048).str("PCD_IPI").u8(afterId).padTo(3586).u8(portrait ? 0x81 : 0x80).zeros(100);
    return b;
}

Bytes sffHeader(uint16_t firstPage = 20) {
    Bytes b;
    b.str("Sfff").u8(1).u8(0).le16(0).le16(1).le16(firstPage).le32(firstPage).le32(0);
    return b.padTo(firstPage);
}

Bytes sffPage(uint16_t lineLength, uint16_t pageLength, uint8_t headerLength = 16) {
    Bytes b;
    b.u8(254).u8(headerLength).u8(0).u8(0).u8(0).u8(0).le16(lineLength).le16(pageLength).le32(1).le32(1);
    b.v.resize(b.size() - 16 + headerLength);
    return b;
}

Bytes sfw(size_t junk, const Bytes& segments) {
    Bytes b;
    b.str("SFW94A").zeros(junk).u8(0xFF).u8(0xC8);
    return b.append(segments);
}

// ------------------------------------------------------------ running detectors

const DetectGIF gifDetector;
const DetectJFIF jfifDetector;
const DetectPNG pngDetector;
const DetectTIFF tiffDetector;
const DetectPSD psdDetector;
const DetectBMP bmpDetector;
const DetectPCX pcxDetector;
const DetectDCX dcxDetector;
const DetectIFF iffDetector;
const DetectPCD pcdDetector;
const DetectSHW shwDetector;
const DetectSFF sffDetector;
const DetectSFW sfwDetector;

struct Expect {
    uint32_t width, height, bits;
    const char* code;
};

struct Case {
    const char* name;
    const FileDetector* detector;
    Bytes file;
    std::optional<Expect> expect;  // none: the detector must refuse
};

// Buffer sizes: the default, and one small enough that every header
// straddles refills and backward seeks leave the buffer.
constexpr uint32_t kBufferSizes[] = {0, 7};

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        for (uint32_t bufferSize : kBufferSizes) {
            SCOPED_TRACE(std::string(c.name) + " (buffer " + std::to_string(bufferSize) + ")");
            MemoryInStream stream(c.file.v.data(), c.file.size(), bufferSize);
            DetectResult result;
            result.width = 0xDEAD;
            bool yes = false;
            try {
                yes = c.detector->detect(stream, &result);
            } catch (...) {
                yes = false;  // the registry counts any exception as a refusal
            }
            if (!c.expect) {
                EXPECT_FALSE(yes);
                EXPECT_EQ(result.width, 0xDEADu) << "result filled on a refusal";
                continue;
            }
            ASSERT_TRUE(yes);
            EXPECT_EQ(result.width, c.expect->width);
            EXPECT_EQ(result.height, c.expect->height);
            EXPECT_EQ(result.bitsPerPixel, c.expect->bits);
            EXPECT_EQ(result.formatCode.str(), c.expect->code);
            // A yes without a result record must not depend on it.
            MemoryInStream again(c.file.v.data(), c.file.size(), bufferSize);
            EXPECT_TRUE(c.detector->detect(again, nullptr));
        }
    }
}

const FileDetector* detectBytes(const Bytes& file, DetectResult* result, std::string name = "<memory>") {
    MemoryInStream stream(file.v, 0, std::move(name));
    return detectFormat(builtinFormats(), stream, result);
}

}  // namespace

// ------------------------------------------------------------ signature tables

TEST(DetectSignatures, Gif) {
    const Bytes gce = gifExtension(0xF9, {4});
    const Bytes comment = gifExtension(0xFE, {5, 255, 1});
    runCases({
        {"89a, global table, extensions before the image", &gifDetector,
         gif("GIF89a", 0xF7, Bytes{}.append(gce).append(comment).append(gifImage(10, 20, 0, 8))),
         Expect{10, 20, 8, "GIF "}},
        {"87a: the local table's size is used, not the global one", &gifDetector,
         gif("GIF87a", 0x87, gifImage(33, 7, 0x81, 8)), Expect{33, 7, 2, "GIF "}},
        {"code size smaller than the table", &gifDetector, gif("GIF89a", 0x87, gifImage(5, 6, 0, 3)),
         Expect{5, 6, 3, "GIF "}},
        {"bilevel: 1-bit table, code size 2", &gifDetector, gif("GIF89a", 0x80, gifImage(1, 1, 0, 2)),
         Expect{1, 1, 1, "GIF "}},
        {"stray bytes between blocks are passed over", &gifDetector,
         gif("GIF89a", 0x80, Bytes{}.u8(0).u8('x').append(gce).u8(0x42).append(gifImage(4, 3, 0, 2))),
         Expect{4, 3, 1, "GIF "}},
        {"GIF88a", &gifDetector, gif("GIF88a", 0x80, gifImage(4, 3, 0, 2)), std::nullopt},
        {"GIF89b", &gifDetector, gif("GIF89b", 0x80, gifImage(4, 3, 0, 2)), std::nullopt},
        {"only extensions and a trailer", &gifDetector,
         gif("GIF89a", 0xF7, Bytes{}.append(gce).append(comment).u8(';').append(gifImage(4, 3, 0, 2))),
         std::nullopt},
        {"ends inside an extension", &gifDetector, gif("GIF89a", 0x80, Bytes{}.u8('!').u8(0xFE).u8(200).zeros(10)),
         std::nullopt},
    });
}

TEST(DetectSignatures, Jpeg) {
    const Bytes soi = Bytes{}.u8(0xFF).u8(0xD8);
    const Bytes dqt = jpegSegment(0xDB, Bytes{}.zeros(65));
    // A Huffman table segment whose body would read as a plausible frame.
    const Bytes dht = jpegSegment(0xC4, frameHeader(8, 999, 999, 3));
    runCases({
        {"baseline colour after APP0 and DQT", &jfifDetector,
         Bytes{}.append(soi).append(jpegSegment(0xE0, jfifApp0())).append(dqt).append(
             jpegSegment(0xC0, frameHeader(8, 640, 480, 3))),
         Expect{640, 480, 24, "JFIF"}},
        {"progressive grey, fill bytes before the marker", &jfifDetector,
         Bytes{}.append(soi).u8(0xFF).u8(0xFF).append(jpegSegment(0xC2, frameHeader(8, 17, 1, 1))),
         Expect{17, 1, 8, "JFIF"}},
        {"DHT (0xC4) is not a frame; 12-bit CMYK SOF1 after it", &jfifDetector,
         Bytes{}.append(soi).append(dht).append(jpegSegment(0xC1, frameHeader(12, 3, 5, 4))),
         Expect{3, 5, 48, "JFIF"}},
        {"0xCC is not a frame; arithmetic SOF9 after it", &jfifDetector,
         Bytes{}.append(soi).append(jpegSegment(0xCC, frameHeader(8, 1, 1, 1))).append(
             jpegSegment(0xC9, frameHeader(8, 45, 2, 3))),
         Expect{45, 2, 24, "JFIF"}},
        {"garbage between segments is skipped to the next 0xFF", &jfifDetector,
         Bytes{}.append(soi).append(dqt).u8(0x12).u8(0x34).append(jpegSegment(0xCF, frameHeader(8, 9, 8, 3))),
         Expect{9, 8, 24, "JFIF"}},
        {"no start-of-image", &jfifDetector,
         Bytes{}.u8(0xFF).u8(0xD9).append(jpegSegment(0xC0, frameHeader(8, 640, 480, 3))), std::nullopt},
        {"truncated before the frame header", &jfifDetector,
         Bytes{}.append(soi).append(jpegSegment(0xE0, jfifApp0())).append(dqt), std::nullopt},
        {"segment length 0 would walk backwards", &jfifDetector,
         Bytes{}.append(soi).u8(0xFF).u8(0xE1).be16(0).append(jpegSegment(0xC0, frameHeader(8, 1, 1, 1))),
         std::nullopt},
    });
}

TEST(DetectSignatures, Png) {
    runCases({
        {"RGBA 8-bit", &pngDetector, png({pngChunk("IHDR", ihdr(32, 16, 8, 6))}), Expect{32, 16, 24, "PNG "}},
        {"RGB 16-bit", &pngDetector, png({pngChunk("IHDR", ihdr(1, 2, 16, 2))}), Expect{1, 2, 48, "PNG "}},
        {"palette 4-bit", &pngDetector, png({pngChunk("IHDR", ihdr(7, 9, 4, 3))}), Expect{7, 9, 4, "PNG "}},
        {"grey+alpha counts the depth once", &pngDetector, png({pngChunk("IHDR", ihdr(7, 9, 8, 4))}),
         Expect{7, 9, 8, "PNG "}},
        {"IHDR after other chunks, one empty, one of odd length", &pngDetector,
         png({pngChunk("abCd", Bytes{}), pngChunk("teXt", Bytes{}.str("odd")), pngChunk("IHDR", ihdr(5, 6, 1, 0))}),
         Expect{5, 6, 1, "PNG "}},
        {"bit depth 0", &pngDetector, png({pngChunk("IHDR", ihdr(32, 32, 0, 0))}), std::nullopt},
        {"height 0", &pngDetector, png({pngChunk("IHDR", ihdr(32, 0, 8, 0))}), std::nullopt},
        {"no IHDR before the end", &pngDetector, png({pngChunk("IDAT", Bytes{}.zeros(20)), pngChunk("IEND", Bytes{})}),
         std::nullopt},
        {"signature with CR LF turned into LF", &pngDetector,
         Bytes{}.u8(0x89).str("PNG\n").u8(0x1A).u8('\n').append(pngChunk("IHDR", ihdr(1, 1, 8, 0))), std::nullopt},
    });
}

TEST(DetectSignatures, Tiff) {
    const auto fax = [](uint16_t compression, TiffField x, TiffField y) {
        return tiff({longs(256, {1728}), longs(257, {1100}), shorts(259, {compression}), x, y});
    };
    TiffField shortRes204 = shorts(282, {204}), shortRes98 = shorts(283, {98});
    runCases({
        {"Intel, RGB, bits per sample out of line", &tiffDetector,
         tiff({shorts(256, {300}), longs(257, {200}), shorts(258, {8, 8, 8}), shorts(277, {3})}),
         Expect{300, 200, 24, "TIFF"}},
        {"Motorola, same fields", &tiffDetector,
         tiff({shorts(256, {300}), longs(257, {200}), shorts(258, {8, 8, 8}), shorts(277, {3})}, true),
         Expect{300, 200, 24, "TIFF"}},
        {"one listed value repeats for the other samples", &tiffDetector,
         tiff({shorts(256, {2}), shorts(257, {3}), shorts(258, {8}), shorts(277, {4})}), Expect{2, 3, 32, "TIFF"}},
        {"two listed values, the last repeats", &tiffDetector,
         tiff({shorts(256, {2}), shorts(257, {3}), shorts(258, {16, 8}), shorts(277, {3})}, true),
         Expect{2, 3, 32, "TIFF"}},
        {"no bits per sample: one bit per sample", &tiffDetector, tiff({shorts(256, {2}), shorts(257, {3})}),
         Expect{2, 3, 1, "TIFF"}},
        {"fax 204 x 98 dpi: twice the stored height", &tiffDetector,
         fax(3, rational(282, 204, 1), rational(283, 98, 1)), Expect{1728, 2200, 1, "TIFF"}},
        {"Group 4 fax at 408/2 x 196/2 dpi doubles too", &tiffDetector,
         fax(4, rational(282, 408, 2), rational(283, 196, 2)), Expect{1728, 2200, 1, "TIFF"}},
        {"fine fax 204 x 196 dpi keeps its height", &tiffDetector,
         fax(3, rational(282, 204, 1), rational(283, 196, 1)), Expect{1728, 1100, 1, "TIFF"}},
        {"exactly twice is not below: 196 x 98 keeps its height", &tiffDetector,
         fax(3, rational(282, 196, 1), rational(283, 98, 1)), Expect{1728, 1100, 1, "TIFF"}},
        {"not fax-coded: 204 x 98 keeps its height", &tiffDetector,
         fax(5, rational(282, 204, 1), rational(283, 98, 1)), Expect{1728, 1100, 1, "TIFF"}},
        {"resolutions as SHORT are not read", &tiffDetector, fax(3, shortRes204, shortRes98),
         Expect{1728, 1100, 1, "TIFF"}},
        {"only one resolution known", &tiffDetector, fax(3, rational(282, 204, 1), shorts(296, {2})),
         Expect{1728, 1100, 1, "TIFF"}},
        {"orientation 6 swaps width and height", &tiffDetector,
         tiff({shorts(256, {40}), shorts(257, {30}), shorts(274, {6})}), Expect{30, 40, 1, "TIFF"}},
        {"orientation 4 does not", &tiffDetector, tiff({shorts(256, {40}), shorts(257, {30}), shorts(274, {4})}),
         Expect{40, 30, 1, "TIFF"}},
        {"doubled fax height, then swapped by orientation 8", &tiffDetector,
         tiff({longs(256, {1728}), longs(257, {1100}), shorts(259, {3}), rational(282, 204, 1),
               rational(283, 98, 1), shorts(274, {8})}),
         Expect{2200, 1728, 1, "TIFF"}},
        {"no width", &tiffDetector, tiff({shorts(257, {30})}), std::nullopt},
        {"an entry of unknown type is passed over", &tiffDetector,
         tiff({shorts(256, {40}), TiffField{300, 14, {0}}, shorts(257, {30})}), Expect{40, 30, 1, "TIFF"}},
        {"an IFD-typed entry is read as LONG", &tiffDetector,
         tiff({shorts(256, {40}), TiffField{257, 13, {30}}}), Expect{40, 30, 1, "TIFF"}},
        {"version 43", &tiffDetector,
         [] { Bytes b = tiff({shorts(256, {40}), shorts(257, {30})}); b.v[2] = 43; return b; }(), std::nullopt},
        {"mixed byte order marks", &tiffDetector,
         [] { Bytes b = tiff({shorts(256, {40}), shorts(257, {30})}); b.v[1] = 'M'; return b; }(), std::nullopt},
        {"first directory offset 0", &tiffDetector, build(TiffFile{false, {}}), std::nullopt},
    });
}

TEST(DetectSignatures, Psd) {
    runCases({
        {"RGB 8-bit: width at 18, height at 14", &psdDetector, psd(1, 3, 101, 67, 8), Expect{101, 67, 24, "PSD "}},
        {"RGBA 16-bit", &psdDetector, psd(1, 4, 2, 70000, 16), Expect{2, 70000, 64, "PSD "}},
        {"version 2 (large document)", &psdDetector, psd(2, 3, 101, 67, 8), std::nullopt},
        {"no channels", &psdDetector, psd(1, 0, 101, 67, 8), std::nullopt},
        {"zero width", &psdDetector, psd(1, 3, 0, 67, 8), std::nullopt},
        {"cut short of 26 bytes", &psdDetector, [] { Bytes b = psd(1, 3, 101, 67, 8); b.v.resize(25); return b; }(),
         std::nullopt},
    });
}

TEST(DetectSignatures, BmpFamily) {
    Bytes bitmapArray;
    bitmapArray.str("BA").le32(0).le32(0).le16(0).le16(0).append(fileHeader("BM")).append(infoHeader(40, 9, 4, 8)).zeros(8);
    Bytes monoIcon;
    monoIcon.append(fileHeader("IC")).append(coreHeader(32, 64, 1)).zeros(6 + 32 * 64 / 8);
    runCases({
        {"Windows 40-byte header", &bmpDetector, bmp(infoHeader(40, 101, 67, 24)), Expect{101, 67, 24, "BMPW"}},
        {"top-down (negative height)", &bmpDetector, bmp(infoHeader(40, 5, -3, 8)), Expect{5, 3, 8, "BMPW"}},
        {"124-byte header with bit fields", &bmpDetector, bmp(infoHeader(124, 64, 48, 16, 3)),
         Expect{64, 48, 16, "BMPW"}},
        {"compression 6 stays Windows", &bmpDetector, bmp(infoHeader(56, 4, 4, 32, 6)), Expect{4, 4, 32, "BMPW"}},
        {"OS/2 1.x 12-byte header", &bmpDetector, bmp(coreHeader(37, 23, 4)), Expect{37, 23, 4, "BMP "}},
        {"OS/2 2.x 64-byte header", &bmpDetector, bmp(infoHeader(64, 12, 10, 1, 3)), Expect{12, 10, 1, "BMP "}},
        {"OS/2 2.x short 16-byte header", &bmpDetector, bmp(infoHeader(16, 12, 10, 8)), Expect{12, 10, 8, "BMP "}},
        {"RLE24 in a 40-byte header is OS/2", &bmpDetector, bmp(infoHeader(40, 7, 7, 24, 4)),
         Expect{7, 7, 24, "BMP "}},
        {"bitmap array: its first member", &bmpDetector, bitmapArray, Expect{9, 4, 8, "BMPW"}},
        {"Windows icon: stored height halved", &bmpDetector, iconFile(1, infoHeader(40, 32, 64, 32)),
         Expect{32, 32, 32, "ICOW"}},
        {"Windows cursor", &bmpDetector, iconFile(2, infoHeader(40, 48, 96, 4)), Expect{48, 48, 4, "CUR "}},
        {"OS/2 monochrome icon: height halved", &bmpDetector, monoIcon, Expect{32, 32, 1, "ICO "}},
        {"OS/2 colour icon, 1.x headers: the colour bitmap's size", &bmpDetector,
         os2ColourIcon("CI", true, 32, 32, 8), Expect{32, 32, 8, "ICO "}},
        {"OS/2 colour pointer, 40-byte headers", &bmpDetector, os2ColourIcon("CP", false, 16, 16, 24),
         Expect{16, 16, 24, "PTR "}},
        {"icon directory type 3", &bmpDetector, iconFile(3, infoHeader(40, 32, 64, 32)), std::nullopt},
        {"header size 14", &bmpDetector, bmp(infoHeader(14, 32, 32, 8)), std::nullopt},
        {"bit count 0 (embedded JPEG)", &bmpDetector, bmp(infoHeader(124, 32, 32, 0, 4)), std::nullopt},
        {"bit count 64", &bmpDetector, bmp(infoHeader(40, 32, 32, 64)), std::nullopt},
        {"negative width", &bmpDetector, bmp(infoHeader(40, -32, 32, 8)), std::nullopt},
        {"icon of stored height 1 halves to 0", &bmpDetector, iconFile(1, infoHeader(40, 32, 1, 8)), std::nullopt},
        {"type \"BX\"", &bmpDetector, [] { Bytes b = bmp(infoHeader(40, 1, 1, 8)); b.v[1] = 'X'; return b; }(),
         std::nullopt},
    });
}

TEST(DetectSignatures, PcxAndDcx) {
    runCases({
        {"24-bit: three planes of 8 bits, offset window", &pcxDetector, pcx(5, 10, 20, 73, 67, 8, 3),
         Expect{64, 48, 24, "PCX "}},
        {"version 0 bilevel 1x1", &pcxDetector, pcx(0, 0, 0, 0, 0, 1, 1), Expect{1, 1, 1, "PCX "}},
        {"version 2, 4 planes of 1 bit", &pcxDetector, pcx(2, 0, 0, 36, 22, 1, 4), Expect{37, 23, 4, "PCX "}},
        {"version 1", &pcxDetector, pcx(1, 0, 0, 9, 9, 8, 1), std::nullopt},
        {"version 6", &pcxDetector, pcx(6, 0, 0, 9, 9, 8, 1), std::nullopt},
        {"manufacturer 11", &pcxDetector, pcx(5, 0, 0, 9, 9, 8, 1, 11), std::nullopt},
        {"xmax below xmin", &pcxDetector, pcx(5, 10, 0, 9, 9, 8, 1), std::nullopt},
        {"no planes", &pcxDetector, pcx(5, 0, 0, 9, 9, 8, 0), std::nullopt},
        {"DCX: the PCX test at the first page", &dcxDetector, dcx(pcx(0, 0, 0, 1727, 1099, 1, 1)),
         Expect{1728, 1100, 1, "DCX "}},
        {"DCX whose first page is not PCX", &dcxDetector, dcx(pcx(0, 0, 0, 9, 9, 1, 1, 11)), std::nullopt},
        {"DCX with a wrong identifier", &dcxDetector,
         [] { Bytes b = dcx(pcx(0, 0, 0, 9, 9, 1, 1)); b.v[0] ^= 1; return b; }(), std::nullopt},
    });
}

TEST(DetectSignatures, Iff) {
    const Bytes header = iffChunk("BMHD", bmhd(320, 200, 5));
    runCases({
        {"BMHD first", &iffDetector, iff("FORM", {header}), Expect{320, 200, 5, "IFF "}},
        {"after an odd-length chunk (padded) and an empty one", &iffDetector,
         iff("FORM", {iffChunk("ANNO", Bytes{}.str("abc")), iffChunk("CRNG", Bytes{}), header}),
         Expect{320, 200, 5, "IFF "}},
        {"LIST group", &iffDetector, iff("LIST", {header}), Expect{320, 200, 5, "IFF "}},
        {"CAT group", &iffDetector, iff("CAT ", {header}), Expect{320, 200, 5, "IFF "}},
        {"RIFF is not IFF", &iffDetector, iff("RIFF", {header}), std::nullopt},
        {"no BMHD", &iffDetector, iff("FORM", {iffChunk("CMAP", Bytes{}.zeros(48)), iffChunk("BODY", Bytes{}.zeros(4))}),
         std::nullopt},
        {"BMHD beyond the form's length", &iffDetector,
         iff("FORM", {iffChunk("ANNO", Bytes{}.zeros(4)), header}, 4 + 12 + 4), std::nullopt},
        {"zero planes", &iffDetector, iff("FORM", {iffChunk("BMHD", bmhd(320, 200, 0))}), std::nullopt},
    });
}

TEST(DetectSignatures, PhotoCdSlideshowSffSfw) {
    const Bytes frame = jpegSegment(0xA0, frameHeader(8, 600, 400, 3));
    // Its body holds what would read as a frame if the walk lost its place.
    const Bytes app = jpegSegment(0xD0, Bytes{}.append(jfifApp0()).u8(0xFF).u8(0xA2).append(frameHeader(8, 1, 1, 1)));
    Bytes sffCounted = sffHeader();
    sffCounted.append(sffPage(1728, 0))
        .u8(5).zeros(5)               // coded line of 5 bytes
        .u8(0).le16(300).zeros(300)   // coded line with a 16-bit length
        .u8(220)                      // 4 white lines
        .u8(255).u8(0)                // a bad-line flag, not a line
        .u8(255).u8(3).zeros(3)       // 3 bytes of user data
        .u8(216).zeros(216)           // coded line of 216 bytes
        .append(sffPage(800, 40)).u8(254).u8(0);
    Bytes sffUnterminated = sffHeader();
    sffUnterminated.append(sffPage(100, 0)).u8(253).u8(1).zeros(1);
    runCases({
        {"Photo CD landscape", &pcdDetector, pcd(false), Expect{3072, 2048, 24, "PCD "}},
        {"Photo CD portrait", &pcdDetector, pcd(true), Expect{2048, 3072, 24, "PCD "}},
        {"Photo CD id not followed by 0", &pcdDetector, pcd(false, 6), std::nullopt},
        {"slideshow", &shwDetector, Bytes{}.str("Tabrix SlideShow\r\n   BeginShow\r\n"), Expect{0, 0, 0, "SSHW"}},
        {"slideshow in other case", &shwDetector, Bytes{}.str("Tabrix Slideshow\r\n"), std::nullopt},
        {"SFF page length from the header", &sffDetector, Bytes{}.append(sffHeader()).append(sffPage(1728, 1100)),
         Expect{1728, 1100, 1, "SFF "}},
        {"SFF first page further on, longer page header", &sffDetector,
         Bytes{}.append(sffHeader(32)).append(sffPage(864, 7, 20)), Expect{864, 7, 1, "SFF "}},
        {"SFF page length 0: lines counted up to the next page", &sffDetector, sffCounted,
         Expect{1728, 7, 1, "SFF "}},
        {"SFF last page without closing record", &sffDetector, sffUnterminated, Expect{100, 38, 1, "SFF "}},
        {"SFF line length 0", &sffDetector, Bytes{}.append(sffHeader()).append(sffPage(0, 10)), std::nullopt},
        {"SFF no lines to count", &sffDetector, Bytes{}.append(sffHeader()).append(sffPage(1728, 0)).u8(254).u8(0),
         std::nullopt},
        {"SFF no page header at the offset", &sffDetector, Bytes{}.append(sffHeader(22)).u8(0).u8(0).append(sffPage(8, 8)),
         std::nullopt},
        {"SFW", &sfwDetector, sfw(100, Bytes{}.append(app).append(frame)), Expect{600, 400, 24, "SFW "}},
        {"SFW: 0xC0 and 0xA4 are not its frame markers", &sfwDetector,
         sfw(3, Bytes{}.append(app).append(jpegSegment(0xC0, frameHeader(8, 1, 1, 1)))
                    .append(jpegSegment(0xA4, frameHeader(8, 2, 2, 1))).append(frame)),
         Expect{600, 400, 24, "SFW "}},
        {"SFW marker sequence past 64 KiB", &sfwDetector, sfw(70000, Bytes{}.append(app).append(frame)),
         std::nullopt},
        {"SFW without the marker sequence", &sfwDetector,
         Bytes{}.str("SFW94A").zeros(50).u8(0xFF).u8(0xD8).append(jpegSegment(0xE0, jfifApp0())).append(frame),
         std::nullopt},
    });
}

// ------------------------------------------------------------ through the detector list

TEST(DetectOrder, TruncatedJpegFallsThroughToLaterDetectors) {
    // The same bytes satisfy the JPEG signature and, at 2048, the Photo CD one.
    Bytes complete = Bytes{}.u8(0xFF).u8(0xD8).append(jpegSegment(0xC0, frameHeader(8, 64, 32, 3)));
    Bytes truncated = Bytes{}.u8(0xFF).u8(0xD8).u8(0xFF).u8(0xE0).be16(0x2000);  // segment runs past the end
    const Bytes photoCd = pcd(true);
    Bytes first = photoCd, second = photoCd;
    std::copy(complete.v.begin(), complete.v.end(), first.v.begin());
    std::copy(truncated.v.begin(), truncated.v.end(), second.v.begin());

    DetectResult r;
    ASSERT_EQ(detectBytes(first, &r), builtinFormats().detectors()[1]) << "the earlier detector wins";
    EXPECT_EQ(r.formatCode.str(), "JFIF");
    EXPECT_EQ(r.width, 64u);
    ASSERT_NE(detectBytes(second, &r), nullptr) << "the end-of-file exception must count as a refusal";
    EXPECT_EQ(r.formatCode.str(), "PCD ");
    EXPECT_EQ(r.width, 2048u);
}

TEST(DetectOrder, DcxAndPcxBehindMacBinary) {
    DetectResult r;
    ASSERT_NE(detectBytes(dcx(pcx(0, 0, 0, 99, 49, 1, 1)), &r), nullptr);
    EXPECT_EQ(r.formatCode.str(), "DCX ");
    EXPECT_EQ(r.width, 100u);
    EXPECT_EQ(r.height, 50u);

    Bytes macBinary;
    macBinary.u8(0).u8(8).str("IMAGEPCX").padTo(128).append(pcx(5, 0, 0, 36, 22, 8, 1));
    ASSERT_NE(detectBytes(macBinary, &r), nullptr);
    EXPECT_EQ(r.formatCode.str(), "PCX ");
    EXPECT_EQ(r.width, 37u);
    EXPECT_EQ(r.height, 23u);
    EXPECT_EQ(r.bitsPerPixel, 8u);
}

TEST(DetectOrder, PhotoCdCompanionDoublesTheSize) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("tabrix-pcd-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "PHOTO_CD" / "IMAGES");
    const fs::path image = root / "PHOTO_CD" / "IMAGES" / "IMG0001.PCD";
    const Bytes file = pcd(false);
    DetectResult r;
    ASSERT_NE(detectBytes(file, &r, image.string()), nullptr);
    EXPECT_EQ(r.width, 3072u);

    const fs::path companion = root / "PHOTO_CD" / "IPE" / "IMG0001" / "64BASE";
    fs::create_directories(companion);
    std::ofstream(companion / "INFO.IC") << "x";
    ASSERT_NE(detectBytes(file, &r, image.string()), nullptr);
    EXPECT_EQ(r.width, 6144u);
    EXPECT_EQ(r.height, 4096u);
    // Another image on the same disc has no companion of its own.
    ASSERT_NE(detectBytes(file, &r, (root / "PHOTO_CD" / "IMAGES" / "IMG0002.PCD").string()), nullptr);
    EXPECT_EQ(r.width, 3072u);
    fs::remove_all(root);
}

// ------------------------------------------------------------ TIFF directory reader

namespace {

struct Tiff {
    Bytes bytes;
    MemoryInStream stream;
    TiffDirectoryReader dir;
    explicit Tiff(Bytes b, uint32_t bufferSize = 0)
        : bytes(std::move(b)), stream(bytes.v.data(), bytes.size(), bufferSize), dir(stream) {}
};

}  // namespace

TEST(DetectTiffDirectory, ValuesOfEveryTypeInBothByteOrders) {
    const uint64_t minusThreeHalves = (uint64_t(uint32_t(-3)) << 32) | 2;
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "MM" : "II");
        Tiff t(build(TiffFile{bigEndian,
                              {{TiffField{1, kTiffByte, {7, 200, 9}}, shorts(2, {0xABCD, 2}),
                                longs(3, {0x12345678, 1, 0xFFFFFFFF}), rational(4, 300, 4),
                                TiffField{5, kTiffSRational, {minusThreeHalves}}, TiffField{6, kTiffSShort, {0xFFFE}},
                                TiffField{7, kTiffFloat, {std::bit_cast<uint32_t>(1.5f)}},
                                TiffField{8, kTiffDouble, {std::bit_cast<uint64_t>(-0.25)}},
                                TiffField{9, kTiffUndefined, {1, 2, 3, 4, 5}}, rational(10, 1, 0)}}}),
               5);
        ASSERT_TRUE(t.dir.readHeader());
        EXPECT_EQ(t.dir.byteOrder(), bigEndian ? TiffByteOrder::Motorola : TiffByteOrder::Intel);
        ASSERT_TRUE(t.dir.readNextDirectory());

        ASSERT_TRUE(t.dir.nextEntry());
        EXPECT_EQ(t.dir.integers(10), (std::vector<uint32_t>{7, 200, 9}));
        ASSERT_TRUE(t.dir.nextEntry());
        EXPECT_EQ(t.dir.integers(10), (std::vector<uint32_t>{0xABCD, 2}));
        ASSERT_TRUE(t.dir.nextEntry());
        EXPECT_EQ(t.dir.current().tag, 3);
        EXPECT_EQ(t.dir.integers(10), (std::vector<uint32_t>{0x12345678, 1, 0xFFFFFFFF}));
        EXPECT_EQ(t.dir.integer(2).value_or(0), 0xFFFFFFFFu);
        EXPECT_FALSE(t.dir.integer(3).has_value()) << "beyond the count";
        ASSERT_TRUE(t.dir.nextEntry());
        EXPECT_EQ(t.dir.doubles(4), std::vector<double>{75.0});
        EXPECT_FALSE(t.dir.integer(0).has_value()) << "a rational is not an integer";
        ASSERT_TRUE(t.dir.nextEntry());
        EXPECT_EQ(t.dir.doubles(4), std::vector<double>{-1.5});
        ASSERT_TRUE(t.dir.nextEntry());
        EXPECT_EQ(t.dir.doubles(4), std::vector<double>{-2.0});
        ASSERT_TRUE(t.dir.nextEntry());
        EXPECT_EQ(t.dir.doubles(4), std::vector<double>{1.5});
        ASSERT_TRUE(t.dir.nextEntry());
        EXPECT_EQ(t.dir.doubles(4), std::vector<double>{-0.25});
        ASSERT_TRUE(t.dir.nextEntry());
        EXPECT_EQ(t.dir.integers(3), (std::vector<uint32_t>{1, 2, 3})) << "at most the asked-for count";
        ASSERT_TRUE(t.dir.nextEntry());
        EXPECT_EQ(t.dir.doubles(1), std::vector<double>{0.0}) << "zero denominator";
        EXPECT_FALSE(t.dir.nextEntry());
        EXPECT_FALSE(t.dir.readNextDirectory());
    }
}

TEST(DetectTiffDirectory, FindRestartsTheWalk) {
    Tiff t(tiff({shorts(256, {11}), shorts(257, {22}), shorts(277, {3})}, true));
    ASSERT_TRUE(t.dir.readHeader());
    ASSERT_TRUE(t.dir.readNextDirectory());
    while (t.dir.nextEntry()) {
    }
    ASSERT_TRUE(t.dir.find(257));
    EXPECT_EQ(t.dir.integer().value_or(0), 22u);
    ASSERT_TRUE(t.dir.find(256));
    EXPECT_EQ(t.dir.integer().value_or(0), 11u);
    EXPECT_FALSE(t.dir.find(258));
}

TEST(DetectTiffDirectory, EntriesThatCannotBeReadAreSkipped) {
    // A count of 2^32 - 1 LONGs, a value offset past the end and an unknown
    // type: none may be allocated or read; each is passed over alone, so the
    // entry after it is still seen.
    for (TiffField bad : {TiffField{258, kTiffLong, {1, 2}, 0xFFFFFFFFu},
                          TiffField{258, kTiffShort, {8, 8, 8}, std::nullopt, 100000u},
                          TiffField{258, 14, {8}}}) {
        Tiff t(tiff({shorts(256, {11}), bad, shorts(257, {22})}));
        ASSERT_TRUE(t.dir.readHeader());
        ASSERT_TRUE(t.dir.readNextDirectory());
        ASSERT_TRUE(t.dir.nextEntry());
        ASSERT_TRUE(t.dir.nextEntry());
        EXPECT_EQ(t.dir.current().tag, 257);
        EXPECT_FALSE(t.dir.nextEntry());
        EXPECT_FALSE(t.dir.find(258));
        EXPECT_TRUE(t.dir.find(257));
    }
}

TEST(DetectTiffDirectory, ARunOfUnreadableEntriesEndsTheDirectory) {
    std::vector<TiffField> fields = {shorts(256, {11})};
    for (uint32_t i = 0; i < TiffDirectoryReader::kMaxBadEntries; ++i) fields.push_back(TiffField{uint16_t(300 + i), 14, {0}});
    fields.push_back(shorts(400, {22}));
    Tiff t(tiff(fields));
    ASSERT_TRUE(t.dir.readHeader());
    ASSERT_TRUE(t.dir.readNextDirectory());
    ASSERT_TRUE(t.dir.nextEntry());
    EXPECT_FALSE(t.dir.nextEntry());
    // One fewer is passed over.
    fields.erase(fields.begin() + 1);
    Tiff u(tiff(fields));
    ASSERT_TRUE(u.dir.readHeader());
    ASSERT_TRUE(u.dir.readNextDirectory());
    EXPECT_TRUE(u.dir.find(400));
}

TEST(DetectTiffDirectory, IfdTypedPointerIsALong) {
    TiffField exif{kTiffTagExifIFD, kTiffIfd, {0}};
    exif.pointsToDirectory = 1;
    TiffFile f;
    f.directories = {{shorts(256, {1}), exif}, {shorts(36864, {7})}};
    f.chained = 1;
    Tiff t(build(f));
    ASSERT_TRUE(t.dir.readHeader());
    ASSERT_TRUE(t.dir.readNextDirectory());
    ASSERT_TRUE(t.dir.find(kTiffTagExifIFD));
    ASSERT_TRUE(t.dir.isPointer());
    auto sub = t.dir.openSubDirectory();
    ASSERT_TRUE(sub.has_value());
    ASSERT_TRUE(sub->nextEntry());
    EXPECT_EQ(sub->current().tag, 36864);
    EXPECT_EQ(sub->integer().value_or(0), 7u);
}

TEST(DetectTiffDirectory, ChainsAndSubDirectories) {
    TiffFile f;
    f.bigEndian = true;
    f.prefix = 6;  // as in an EXIF block: offsets count from the TIFF header
    TiffField exif = longs(kTiffTagExifIFD, {0});
    exif.pointsToDirectory = 2;
    TiffField interop = longs(kTiffTagInteropIFD, {0});
    interop.pointsToDirectory = 3;
    f.directories = {{shorts(256, {1}), exif, shorts(257, {2})},
                     {shorts(256, {3})},
                     {TiffField{36867, kTiffAscii, {'2', '0', '2', '4', 0}}, interop, longs(kTiffTagGpsIFD, {8})},
                     {shorts(1, {'R'})}};
    f.chained = 2;
    Tiff t(build(f));
    t.stream.seek(6);
    ASSERT_TRUE(t.dir.readHeader());
    ASSERT_TRUE(t.dir.readNextDirectory());
    ASSERT_TRUE(t.dir.nextEntry());
    EXPECT_FALSE(t.dir.isPointer());
    EXPECT_FALSE(t.dir.openSubDirectory().has_value());
    ASSERT_TRUE(t.dir.nextEntry());
    ASSERT_TRUE(t.dir.isPointer());

    auto sub = t.dir.openSubDirectory();
    ASSERT_TRUE(sub.has_value());
    ASSERT_TRUE(sub->nextEntry());
    EXPECT_EQ(sub->current().tag, 36867);
    EXPECT_EQ(sub->current().parent, kTiffTagExifIFD);
    ASSERT_TRUE(sub->nextEntry());
    EXPECT_TRUE(sub->isPointer()) << "Interoperability inside Exif";
    auto interopDir = sub->openSubDirectory();
    ASSERT_TRUE(interopDir.has_value() && interopDir->nextEntry());
    EXPECT_EQ(interopDir->integer().value_or(0), uint32_t('R'));
    ASSERT_TRUE(sub->nextEntry());
    EXPECT_FALSE(sub->isPointer()) << "GPS is a pointer only in a page directory";
    EXPECT_FALSE(sub->readNextDirectory()) << "a sub-directory has no chain";

    // The page walk goes on where it was.
    ASSERT_TRUE(t.dir.nextEntry());
    EXPECT_EQ(t.dir.current().tag, 257);
    EXPECT_EQ(t.dir.integer().value_or(0), 2u);
    ASSERT_TRUE(t.dir.readNextDirectory());
    ASSERT_TRUE(t.dir.nextEntry());
    EXPECT_EQ(t.dir.integer().value_or(0), 3u);
    EXPECT_FALSE(t.dir.readNextDirectory());
}

TEST(DetectTiffDirectory, LoopingChainEnds) {
    TiffFile f;
    f.directories = {{shorts(256, {1})}, {shorts(256, {2})}};
    f.loop = true;
    Tiff t(build(f));
    ASSERT_TRUE(t.dir.readHeader());
    uint32_t directories = 0;
    while (t.dir.readNextDirectory()) ++directories;
    EXPECT_EQ(directories, TiffDirectoryReader::kMaxDirectories);
}
