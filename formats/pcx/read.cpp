// Decodes a PCX page: header, palette, then the run-length scan lines, each
// holding its planes one after the other.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/cpu.h"
#include "core/endian.h"
#include "core/pixel_rows.h"
#include "formats/filebound.h"
#include "formats/pcx/pcx.h"

#if defined(__SSE2__)
#include <immintrin.h>
#define TABRIX_PCX_SSE2 1
#endif

namespace tabrix {

namespace {

constexpr int64_t kHeaderSize = 128;
constexpr int64_t kPaletteSize = 768;
// Two coded bytes give at most 63 decoded ones.
constexpr uint64_t kMaxRunRatio = 32;

// The colours of 16-colour files whose header palette was left empty.
constexpr uint8_t kEgaPalette[16][3] = {
    {0, 0, 0},     {0, 0, 170},    {0, 170, 0},    {0, 170, 170},  {170, 0, 0},    {170, 0, 170},
    {170, 85, 0},  {170, 170, 170}, {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
    {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};

#if TABRIX_PCX_SSE2
// The loop below, 64 coded bytes at a time: one mask then covers about ten
// runs of a screenshot, and every store is one vector. Stops where the
// narrower loop must take over.
struct RunPosition {
    const uint8_t* in;
    uint8_t* out;
};

// Positions go in and out by value: pointers passed by reference could be
// aliased by the byte stores, here and in the caller, and would be reloaded
// after every store.
__attribute__((target("avx512f,avx512bw,bmi"))) RunPosition takeWindows64(const uint8_t* p, const uint8_t* stop,
                                                                          uint8_t* out, uint8_t* end) {
    const __m512i countBytes = _mm512_set1_epi8(char(0xC0));
    while (stop - p >= 128 && end - out >= 128) {
        const __m512i v = _mm512_loadu_si512(p);
        _mm512_storeu_si512(out, v);
        uint64_t counts = _mm512_cmpge_epu8_mask(v, countBytes);
        ptrdiff_t shift = 0;  // output offset less input offset
        uint32_t used = 64;
        while (counts) {
            const uint32_t k = uint32_t(__builtin_ctzll(counts));
            const uint32_t count = p[k] & 0x3Fu;
            uint8_t* at = out + shift + k;
            if (k == 63 || end - at < 128) {
                used = k;
                break;
            }
            _mm512_storeu_si512(at, _mm512_set1_epi8(char(p[k + 1])));
            _mm512_storeu_si512(at + count, _mm512_loadu_si512(p + k + 2));
            shift += ptrdiff_t(count) - 2;
            counts &= ~(uint64_t(3) << k);  // the count and its value
        }
        p += used;
        out += shift + used;
        if (used < 63) break;
    }
    return {p, out};
}
#endif

// Run-length bytes straight from the stream's buffer. A run may end past the
// scan line it starts in; what is left of it begins the next one, as the
// writers that run on across lines intend.
class RunDecoder {
public:
    explicit RunDecoder(InStream& stream) : stream_(stream) {}

    // Fills exactly n bytes, writing nothing beyond them; throws
    // INFILEERROR::EndOfFile when the data ends.
    void take(uint8_t* out, size_t n) {
        uint8_t* const end = out + n;
        if (left_) out = run(out, end, left_, value_);
        while (out < end) {
            stream_.fill();
            const uint8_t* p = stream_.cursor();
            const uint8_t* const stop = p + stream_.available();
#if TABRIX_PCX_SSE2
            if (cpu::hasAvx512Bw()) {
                const RunPosition at = takeWindows64(p, stop, out, end);
                p = at.in;
                out = at.out;
            }
            // Sixteen coded bytes at a time. Count bytes are the only bytes
            // with both top bits set outside a run's value, so the tokens of
            // a window are found from one mask: each run is stored where the
            // output stands, the plain bytes after it in one store. The only
            // chain from one run to the next is the output offset.
            while (stop - p >= 32 && end - out >= 96) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
                uint32_t counts = uint32_t(_mm_movemask_epi8(_mm_and_si128(v, _mm_add_epi8(v, v))));
                ptrdiff_t shift = 0;  // output offset less input offset
                uint32_t used = 16;
                while (counts) {
                    const uint32_t k = uint32_t(__builtin_ctz(counts));
                    const uint32_t count = p[k] & 0x3Fu;
                    uint8_t* at = out + shift + k;
                    // A count byte whose value is in the next window starts
                    // the next one; a run near the end of what was asked for
                    // is left to the careful loop below.
                    if (k == 15 || end - at < 80) {
                        used = k;
                        break;
                    }
                    // Always 64 bytes, whatever the count: a loop by the
                    // count mispredicts on every change of run length.
                    const __m128i fill = _mm_set1_epi8(char(p[k + 1]));
                    for (uint32_t j = 0; j < 64; j += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(at + j), fill);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + count),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 2)));
                    shift += ptrdiff_t(count) - 2;
                    counts &= ~(3u << k);  // the count and its value
                }
                p += used;
                out += shift + used;
                if (used < 15) break;
            }
#endif
            while (p + 1 < stop && out < end) {
                const uint8_t b = *p;
                if (b < 0xC0) {
                    *out++ = b;
                    ++p;
                    continue;
                }
                out = run(out, end, b & 0x3Fu, p[1]);
                p += 2;
            }
            stream_.advance(size_t(p - stream_.cursor()));
            if (out < end && p + 1 == stop) {
                // One byte left in the buffer: a run's value comes with the next load.
                const uint8_t b = stream_.readByte();
                out = b < 0xC0 ? run(out, end, 1, b) : run(out, end, b & 0x3Fu, stream_.readByte());
            }
        }
    }

private:
    uint8_t* run(uint8_t* out, uint8_t* end, uint32_t count, uint8_t value) {
        const size_t k = std::min<size_t>(count, size_t(end - out));
        std::memset(out, value, k);
        left_ = count - uint32_t(k);
        value_ = value;
        return out + k;
    }

    InStream& stream_;
    uint32_t left_ = 0;
    uint8_t value_ = 0;
};

struct Header {
    uint32_t width, height, bits, planes, bytesPerLine;
    uint32_t xDpi, yDpi;
    uint8_t palette[48];
};

Header parseHeader(const uint8_t* h) {
    Header r{};
    const int32_t width = int32_t(load16LE(h + 8)) - load16LE(h + 4) + 1;
    const int32_t height = int32_t(load16LE(h + 10)) - load16LE(h + 6) + 1;
    r.bits = h[3];
    r.planes = h[65];
    if (width < 1 || height < 1 || r.bits == 0 || r.planes == 0) throw PCXERROR::DataIntegrity;
    const uint8_t version = h[1];
    if (h[0] != 10 || version == 1 || version > 5 || h[2] != 1) throw PCXERROR::Invalid;
    const bool packed = (r.bits == 1 || r.bits == 2 || r.bits == 4) && r.bits * r.planes <= 4;
    const bool bytes = r.bits == 8 && (r.planes == 1 || r.planes == 3);
    if (!packed && !bytes) throw PCXERROR::Invalid;
    r.width = uint32_t(width);
    r.height = uint32_t(height);
    r.bytesPerLine = load16LE(h + 66);
    // Fewer bytes than the pixels need would leave the line short of its
    // pixels: the file cannot be what it claims.
    if (r.bytesPerLine < (uint64_t(r.width) * r.bits + 7) / 8) throw PCXERROR::DataIntegrity;
    r.xDpi = load16LE(h + 12);
    r.yDpi = load16LE(h + 14);
    std::memcpy(r.palette, h + 16, sizeof r.palette);
    return r;
}

Palette pagePalette(InStream& s, const Header& h, int64_t start, int64_t end) {
    if (h.bits == 8) {
        // Without room for a trailing palette the indices are taken as grey
        // levels rather than left with nothing to look up.
        if (end - start <= kHeaderSize + kPaletteSize) return GreyPalette();
        uint8_t rgb[kPaletteSize];
        s.seek(end - kPaletteSize);
        s.read(rgb, sizeof rgb);
        Palette p;
        for (uint32_t i = 0; i < 256; ++i) p.append(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
        return p;
    }
    const uint32_t indexBits = h.bits * h.planes;
    if (indexBits == 1) return BlackFirstPalette();
    const uint32_t n = 1u << indexBits;
    const bool empty = std::all_of(h.palette, h.palette + 3 * n, [](uint8_t v) { return v == 0; });
    Palette p;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* c = empty ? kEgaPalette[i] : h.palette + 3 * i;
        p.append(c[0], c[1], c[2]);
    }
    return p;
}

// Indices of fewer than 8 bits: plane 0 gives the lowest bits of each.
void combinePlanes(const uint8_t* line, const Header& h, uint8_t* row) {
    if (h.planes == 1) {
        unpackSmallSamples(row, line, h.bits, h.width);
        return;
    }
    const uint32_t perByte = 8 / h.bits, mask = (1u << h.bits) - 1;
    std::memset(row, 0, h.width);
    for (uint32_t plane = 0; plane < h.planes; ++plane) {
        const uint8_t* bytes = line + size_t(plane) * h.bytesPerLine;
        const uint32_t shift = plane * h.bits;
        for (uint32_t x = 0; x < h.width; ++x) {
            const uint32_t slot = x % perByte;
            const uint32_t v = (bytes[x / perByte] >> (8 - h.bits * (slot + 1))) & mask;
            row[x] = uint8_t(row[x] | (v << shift));
        }
    }
}

}  // namespace

std::unique_ptr<FileReader> DetectPCX::createReader(InStream& stream) const {
    return std::make_unique<ReadPCX>(stream);
}

void decodePCXPage(InStream& s, int64_t start, int64_t end, ImageDocument& document, ReadProgress& progress) {
    s.seek(start);
    uint8_t raw[kHeaderSize];
    s.read(raw, sizeof raw);
    const Header h = parseHeader(raw);
    const bool trueColour = h.bits == 8 && h.planes == 3;

    const uint64_t lineBytes = uint64_t(h.planes) * h.bytesPerLine;
    const uint64_t pixelBytes = Image::checkedByteSize(h.width, h.height, trueColour ? 24 : 8);
    const uint64_t coded = lineBytes * h.height;
    // A header that claims more than the file could hold gets no picture of
    // that size.
    if (std::max(pixelBytes, coded) > kFillCheckFloor && end > 0) {
        const int64_t left = end - start - kHeaderSize;
        if (left < 0 || uint64_t(left) * kMaxRunRatio < coded) throw INFILEERROR::EndOfFile;
    }

    Image image = trueColour ? Image(h.width, h.height, 24, 0)
                             : Image::indexed(h.width, h.height, pagePalette(s, h, start, end));
    RowWriter rows(image);
    document.setImage(std::move(image));
    if (h.xDpi && h.yDpi) document.setResolution(h.xDpi, h.yDpi, ResolutionUnit::Inch);
    progress.imageReady();

    s.seek(start + kHeaderSize);
    std::vector<uint8_t> line(lineBytes);
    RunDecoder decoder(s);
    const uint32_t w = h.width, bpl = h.bytesPerLine;
    for (uint32_t y = 0; y < h.height; ++y) {
        decoder.take(line.data(), lineBytes);
        uint8_t* row = rows.topRow(y);
        if (trueColour) {
            const uint8_t* r = line.data();
            // Red, green and blue planes into blue-green-red pixels.
            interleaveTriples(row, r + 2 * bpl, r + bpl, r, w);
        } else if (h.bits == 8) {
            std::memcpy(row, line.data(), w);
        } else {
            combinePlanes(line.data(), h, row);
        }
        progress.rowDone({h.height - 1 - y, 1}, y + 1, h.height);
    }
}

void ReadPCX::read(ImageDocument& document, ReadProgress& progress) {
    document.formatCode = "PCX ";
    const int64_t size = stream_.size();
    decodePCXPage(stream_, 0, size > 0 ? size - stream_.base() : 0, document, progress);
}

}  // namespace tabrix
