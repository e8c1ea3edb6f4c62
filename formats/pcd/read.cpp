// Reads a Photo CD image pack: a plain level, then the Huffman-coded
// residual packs on top of it (and the 64Base extension beside the pack,
// ipe.cpp), then PhotoYCC to RGB and the turn upright.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/image.h"
#include "formats/pcd/huffman.h"
#include "formats/pcd/ipe.h"
#include "formats/pcd/pcd.h"

namespace tabrix {

namespace photocd {

void Planes::resize(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    y.assign(size_t(w) * h, 0);
    // Neutral chrominance: what a row the file lacks shows as grey, not green.
    c1.assign(size_t(w / 2) * (h / 2), 156);
    c2.assign(size_t(w / 2) * (h / 2), 137);
}

void enlarge(const uint8_t* in, uint32_t width, uint32_t height, uint8_t* out) {
    const size_t outWidth = size_t(width) * 2;
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* s = in + size_t(r) * width;
        uint8_t* o = out + size_t(r) * 2 * outWidth;
        for (uint32_t x = 0; x + 1 < width; ++x) {
            o[2 * x] = s[x];
            o[2 * x + 1] = uint8_t((s[x] + s[x + 1] + 1) >> 1);
        }
        o[outWidth - 2] = o[outWidth - 1] = s[width - 1];
    }
    for (uint32_t r = 0; r < height; ++r) {
        uint8_t* above = out + size_t(r) * 2 * outWidth;
        const uint8_t* below = r + 1 < height ? above + 2 * outWidth : above;
        uint8_t* o = above + outWidth;
        for (size_t x = 0; x < outWidth; ++x) o[x] = uint8_t((above[x] + below[x] + 1) >> 1);
    }
}

namespace {

// PhotoYCC's colour matrix with its luminance scale of 1.3584 divided out,
// so the full stored range (highlights above reference white included) maps
// onto 0-255 instead of being clipped; 16.16 fixed point.
constexpr int32_t fixed(double v) { return int32_t(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }

struct Matrix {
    std::array<int32_t, 256> rFromC2, gFromC1, gFromC2, bFromC1;
};

constexpr Matrix makeMatrix() {
    Matrix m{};
    for (int32_t i = 0; i < 256; ++i) {
        m.rFromC2[i] = fixed(1.8215 / 1.3584) * (i - 137);
        m.gFromC1[i] = fixed(-0.194 * 2.2179 / 1.3584) * (i - 156);
        m.gFromC2[i] = fixed(-0.509 * 1.8215 / 1.3584) * (i - 137);
        m.bFromC1[i] = fixed(2.2179 / 1.3584) * (i - 156);
    }
    return m;
}

constexpr Matrix kMatrix = makeMatrix();

inline uint8_t clampByte(int32_t v) {
    v = (v + 0x8000) >> 16;
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

size_t readTable(const uint8_t* data, size_t size, size_t at, Lookup& lookup) {
    if (at >= size) throw INFILEERROR::EndOfFile;
    const uint32_t entries = uint32_t(data[at]) + 1;
    if (size - at - 1 < size_t(entries) * 4) throw INFILEERROR::EndOfFile;
    struct Range {
        uint32_t first, span;
        uint16_t entry;
    };
    std::array<Range, 256> ranges;
    const uint8_t* e = data + at + 1;
    for (uint32_t i = 0; i < entries; ++i, e += 4) {
        const uint32_t length = uint32_t(e[0]) + 1;
        if (length > 16) throw PCDERROR::HuffmanTable;
        const uint32_t span = 1u << (16 - length);
        ranges[i] = {((uint32_t(e[1]) << 8) | e[2]) & ~(span - 1), span, uint16_t((length << 8) | e[3])};
    }
    // A code that starts another, or one given twice, is no prefix code: the
    // ranges of lookup slots the codes take must not meet.
    std::sort(ranges.begin(), ranges.begin() + entries,
              [](const Range& a, const Range& b) { return a.first < b.first; });
    for (uint32_t i = 1; i < entries; ++i)
        if (ranges[i - 1].first + ranges[i - 1].span > ranges[i].first) throw PCDERROR::HuffmanTable;
    lookup.assign(65536, 0);
    for (uint32_t i = 0; i < entries; ++i)
        std::fill_n(lookup.begin() + ranges[i].first, ranges[i].span, ranges[i].entry);
    return at + 1 + size_t(entries) * 4;
}

void addCodes(BitReader& bits, const Lookup& table, uint8_t* q, uint32_t count) {
    const uint16_t* t = table.data();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t next = bits.peek();
        // The tables never make a synch mark, so one here cuts the line short.
        if ((next & 0xFFFFFF00u) == 0xFFFFFE00u) throw PCDERROR::LineLength;
        const uint16_t e = t[next >> 16];
        if (!e) {
            if (bits.atEnd()) throw INFILEERROR::EndOfFile;
            throw PCDERROR::HuffmanTable;
        }
        const int32_t v = int32_t(q[i]) + int8_t(e & 0xFF);
        q[i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        bits.skip(e >> 8);
    }
    if (bits.past()) throw INFILEERROR::EndOfFile;
}

uint64_t applyResiduals(const uint8_t* data, size_t size, uint32_t tables, Planes& planes) {
    std::array<Lookup, 3> lookup;
    size_t at = 0;
    for (uint32_t t = 0; t < tables; ++t) at = readTable(data, size, at, lookup[t]);

    BitReader bits(data, size);
    bits.setPosition(uint64_t(at) * 8);
    if (!bits.findSynch(uint64_t(size) * 8)) throw PCDERROR::MissingSynch;
    const uint32_t width = planes.width, height = planes.height;
    bool luminance = false;
    for (;;) {
        // Synch, then plane (2 bits), line number (13 bits) and a spare bit.
        bits.skip(24);
        const uint32_t header = bits.peek() >> 16;
        bits.skip(16);
        if (bits.past()) throw INFILEERROR::EndOfFile;
        const uint32_t plane = header >> 14, line = (header >> 1) & 0x1FFF;
        if (line == height) break;
        if (line > height) throw PCDERROR::LineNumber;
        uint8_t* q;
        uint32_t count;
        const Lookup* table;
        if (plane == 0) {
            q = planes.y.data() + size_t(line) * width;
            count = width;
            table = &lookup[0];
            luminance = true;
        } else if (plane >= 2 && tables == 3) {
            q = (plane == 2 ? planes.c1 : planes.c2).data() + size_t(line >> 1) * (width / 2);
            count = width / 2;
            table = &lookup[plane - 1];
        } else {
            throw PCDERROR::LineTag;
        }
        addCodes(bits, *table, q, count);
        // Lines may be padded up to the next mark.
        if (!bits.findSynch(32)) throw bits.past() ? PCDERROR::MissingSynch : PCDERROR::LineLength;
    }
    if (!luminance) throw PCDERROR::MissingLuminance;
    return (bits.position() + 7) / 8;
}

Planes enlarged(const Planes& from) {
    Planes to;
    to.resize(from.width * 2, from.height * 2);
    enlarge(from.y.data(), from.width, from.height, to.y.data());
    enlarge(from.c1.data(), from.width / 2, from.height / 2, to.c1.data());
    enlarge(from.c2.data(), from.width / 2, from.height / 2, to.c2.data());
    return to;
}

void yccToBgr(const uint8_t* y, const uint8_t* c1, const uint8_t* c2, uint32_t width, uint8_t* bgr) {
    const Matrix& m = kMatrix;
    for (uint32_t x = 0; x < width; ++x, bgr += 3) {
        const int32_t l = int32_t(y[x]) << 16;
        bgr[0] = clampByte(l + m.bFromC1[c1[x]]);
        bgr[1] = clampByte(l + m.gFromC1[c1[x]] + m.gFromC2[c2[x]]);
        bgr[2] = clampByte(l + m.rFromC2[c2[x]]);
    }
}

}  // namespace photocd

namespace {

using photocd::kSector;

enum Level : uint32_t { Base16, Base4, Base, FourBase, SixteenBase };

struct LevelSize {
    uint32_t width, height, sector;
};
constexpr LevelSize kPlain[3] = {
    {192, 128, photocd::kBase16Sector}, {384, 256, photocd::kBase4Sector}, {768, 512, photocd::kBaseSector}};

// A plain level: per pair of rows, two luminance rows and one row of each
// chrominance. Rows past the end of the file stay black; `pairs` counts
// the pairs read.
void readPlain(InStream& stream, const LevelSize& size, photocd::Planes& planes, uint32_t& pairs) {
    planes.resize(size.width, size.height);
    stream.seek(int64_t(size.sector) * kSector);
    const uint32_t w = size.width, half = w / 2;
    for (uint32_t& r = pairs; r < size.height / 2; ++r) {
        stream.read(planes.y.data() + size_t(2 * r) * w, size_t(2) * w);
        stream.read(planes.c1.data() + size_t(r) * half, half);
        stream.read(planes.c2.data() + size_t(r) * half, half);
    }
}

// Everything from `offset` to the end of the file.
std::vector<uint8_t> readFrom(InStream& stream, uint64_t offset) {
    std::vector<uint8_t> data;
    const int64_t size = stream.size();
    if (size > 0) {
        const int64_t left = size - stream.base() - int64_t(offset);
        if (left <= 0) throw INFILEERROR::EndOfFile;
        stream.seek(int64_t(offset));
        data.resize(size_t(left));
        stream.read(data.data(), data.size());
        return data;
    }
    stream.seek(int64_t(offset));
    try {
        for (;;) data.push_back(stream.readByte());
    } catch (const INFILEERROR&) {
    }
    if (data.empty()) throw INFILEERROR::EndOfFile;
    return data;
}

// Chrominance row cy enlarged across.
void widen(const uint8_t* c, uint32_t half, uint8_t* out) {
    for (uint32_t x = 0; x + 1 < half; ++x) {
        out[2 * x] = c[x];
        out[2 * x + 1] = uint8_t((c[x] + c[x + 1] + 1) >> 1);
    }
    out[2 * half - 2] = out[2 * half - 1] = c[half - 1];
}

// RGB from the planes, turned by `rotation` quarter turns counter-clockwise.
void toImage(const photocd::Planes& p, uint32_t rotation, ImageDocument& document, ReadProgress& progress) {
    const uint32_t w = p.width, h = p.height, half = w / 2, halfHeight = h / 2;
    const bool sideways = rotation & 1;
    Image image(sideways ? h : w, sideways ? w : h, 24, 0);
    uint8_t* base = image.mutablePixels();
    const size_t stride = image.bytesPerRow();
    std::vector<uint8_t> wide(size_t(w) * 4), rowC1(w), rowC2(w), bgr(size_t(w) * 3);
    uint8_t *a1 = wide.data(), *a2 = a1 + w, *b1 = a2 + w, *b2 = b1 + w;
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t cy = y / 2;
        const uint8_t *c1 = a1, *c2 = a2;
        if (y % 2 == 0) {
            widen(p.c1.data() + size_t(cy) * half, half, a1);
            widen(p.c2.data() + size_t(cy) * half, half, a2);
            const uint32_t next = std::min(cy + 1, halfHeight - 1);
            widen(p.c1.data() + size_t(next) * half, half, b1);
            widen(p.c2.data() + size_t(next) * half, half, b2);
        } else {
            for (uint32_t x = 0; x < w; ++x) {
                rowC1[x] = uint8_t((a1[x] + b1[x] + 1) >> 1);
                rowC2[x] = uint8_t((a2[x] + b2[x] + 1) >> 1);
            }
            c1 = rowC1.data();
            c2 = rowC2.data();
        }
        const uint8_t* luma = p.y.data() + size_t(y) * w;
        switch (rotation) {
            case 0: photocd::yccToBgr(luma, c1, c2, w, base + (h - 1 - y) * stride); break;
            case 2: {
                photocd::yccToBgr(luma, c1, c2, w, bgr.data());
                uint8_t* out = base + size_t(y) * stride;
                for (uint32_t x = 0; x < w; ++x) std::memcpy(out + 3 * (w - 1 - x), &bgr[3 * x], 3);
                break;
            }
            default: {
                photocd::yccToBgr(luma, c1, c2, w, bgr.data());
                // A quarter turn counter-clockwise puts source column x on
                // picture row w-1-x and source row y in column y; clockwise,
                // column x on row x and row y in column h-1-y.
                const uint32_t column = rotation == 1 ? y : h - 1 - y;
                for (uint32_t x = 0; x < w; ++x) {
                    const uint32_t top = rotation == 1 ? w - 1 - x : x;
                    std::memcpy(base + size_t(w - 1 - top) * stride + size_t(column) * 3, &bgr[3 * x], 3);
                }
                break;
            }
        }
        if (progress.step(y + 1, h)) throw INFILEERROR::Cancelled;
    }
    document.setImage(std::move(image));
    progress.imageReady();
    progress.rowsReady({0, sideways ? w : h}, sideways ? w : h);
}

}  // namespace

std::unique_ptr<FileReader> DetectPCD::createReader(InStream& stream) const {
    return std::make_unique<ReadPCD>(stream);
}

void ReadPCD::read(ImageDocument& document, ReadProgress& progress) {
    document.formatCode = "PCD ";
    uint8_t head[photocd::kAttributesOffset + 1];
    stream_.read(head, sizeof head);
    if (std::memcmp(head + kSector, "PCD_IPI", 8) != 0) throw PCDERROR::DataIntegrity;
    const uint32_t rotation = head[photocd::kAttributesOffset] & 3;
    const uint32_t stored = std::min<uint32_t>((head[photocd::kAttributesOffset] >> 2) & 3, 2);

    Level want = Level(Base + stored);
    const uint32_t thumb = document.thumbnailSize;
    if (thumb) {
        for (Level l : {Base16, Base4, Base}) {
            if (thumb <= kPlain[l].width) {
                want = std::min(want, l);
                break;
            }
        }
    }

    photocd::Planes best;
    uint32_t pairs = 0;
    try {
        readPlain(stream_, kPlain[std::min(want, Base)], best, pairs);
    } catch (const INFILEERROR& e) {
        if (e == INFILEERROR::EndOfFile && pairs) toImage(best, rotation, document, progress);
        throw;
    }
    if (want <= Base) {
        toImage(best, rotation, document, progress);
        return;
    }
    try {
        const uint64_t start = uint64_t(photocd::k4BaseTableSector) * kSector;
        const std::vector<uint8_t> data = readFrom(stream_, start);
        photocd::Planes four = photocd::enlarged(best);
        const uint64_t end = photocd::applyResiduals(data.data(), data.size(), 1, four);
        best = std::move(four);
        if (want == SixteenBase) {
            const uint64_t at = ((start + end - 1) / kSector + photocd::k16BaseTableGap) * kSector - start;
            if (at >= data.size()) throw INFILEERROR::EndOfFile;
            photocd::Planes sixteen = photocd::enlarged(best);
            photocd::applyResiduals(data.data() + at, data.size() - at, 3, sixteen);
            best = std::move(sixteen);
            // The extension is only looked for beside a pack read whole to 16Base,
            // and never for a thumbnail.
            const std::string folder = thumb ? std::string() : photocd::companionFolder(stream_.name());
            if (!folder.empty()) best = photocd::read64Base(folder, best);
        }
    } catch (...) {
        // What the user can still have: the largest level that decoded whole.
        toImage(best, rotation, document, progress);
        throw;
    }
    toImage(best, rotation, document, progress);
}

}  // namespace tabrix
