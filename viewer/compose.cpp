/*
 * Scales the visible part of a picture into a client-area pixel buffer. composeView fills
 * everything outside the picture with the opaque background, clips the picture's displayed
 * rectangle to the client and picks a filter from the zoom. mapAxis then works out, for each
 * visible destination column and row, which source pixels it reads. composeRows walks its band of
 * destination rows: RowSource turns each needed source row, whatever its depth, into 0xAARRGGBB,
 * and the chosen filter combines those into one output row. Pixels that carry a mask are blended
 * over the background or checkerboard, and large jobs are split between the calling thread and one
 * helper.
 */
#include "viewer/compose.h"

#include <algorithm>
#include <cmath>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <vector>

namespace tabrix::view {

namespace {

// Top byte of 0xAARRGGBB set, meaning fully opaque; it is OR-ed into every colour without mask
// alpha, so unmasked output can be copied out without blending.
constexpr uint32_t kOpaque = 0xFF000000u;

// Reads picture rows (counted from the top) as 0xAARRGGBB.
class RowSource {
public:
    // The mask is used only if it is non-empty, 8 bits per pixel and exactly the picture's size;
    // any other mask is ignored and the picture is treated as opaque.
    RowSource(const Image& image, const Image& alpha) : image_(image) {
        if (!alpha.isEmpty() && alpha.bitsPerPixel() == 8 && alpha.width() == image.width() &&
            alpha.height() == image.height())
            alpha_ = &alpha;
        const uint32_t bits = image.bitsPerPixel();
        // Pictures of 8 bits or fewer are read through a 256-entry table of opaque colours, so
        // expand never consults the palette per pixel. Indices past a non-empty palette give
        // black. With no palette at all a grey ramp over the depth's levels is used: at 2 bits,
        // index 1 gives 1 * 255 / 3 = 85 in each channel, and indices above the depth's range give
        // white.
        if (bits <= 8) {
            const Palette& palette = image.palette();
            const uint32_t entries = 1u << bits;
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t c;
                if (i < palette.count())
                    c = palette[i];
                else if (palette.empty())  // no palette: a grey ramp of the depth
                    c = (i < entries ? i * 255 / (entries - 1) : 255) * 0x010101u;
                else
                    c = 0;
                // The palette entry's top byte is discarded; alpha only ever comes from the mask.
                lut_[i] = kOpaque | (c & 0xFFFFFF);
            }
        }
    }

    bool hasAlpha() const { return alpha_ != nullptr; }

    // Columns [x0, x1) of row y into dst[0 ... x1-x0).
    void expand(uint32_t y, uint32_t x0, uint32_t x1, uint32_t* dst) const {
        // Writes n pixels to dst. Bytes are stored blue, green, red, so p[2] lands in the red
        // position.
        const uint8_t* row = image_.topRow(y);
        const uint32_t n = x1 - x0;
        switch (image_.bitsPerPixel()) {
            case 24: {
                const uint8_t* p = row + size_t(x0) * 3;
                for (uint32_t i = 0; i < n; ++i, p += 3) dst[i] = kOpaque | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
                break;
            }
            // 32-bit pixels read the same three colour bytes and skip the fourth, so they are
            // opaque unless a mask is present.
            case 32: {
                const uint8_t* p = row + size_t(x0) * 4;
                for (uint32_t i = 0; i < n; ++i, p += 4) dst[i] = kOpaque | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
                break;
            }
            case 8: {
                const uint8_t* p = row + x0;
                for (uint32_t i = 0; i < n; ++i) dst[i] = lut_[p[i]];
                break;
            }
            // For 1, 2 and 4 bits, pixels are packed from the most significant bit. For 4 bits at
            // column 3, bit is 12, the byte is row[1] and the shift is 8 - 4 - 4 = 0, which gives
            // its low nibble.
            default: {
                const uint32_t bits = image_.bitsPerPixel();
                const uint32_t mask = (1u << bits) - 1;
                for (uint32_t i = 0; i < n; ++i) {
                    const uint32_t bit = (x0 + i) * bits;
                    dst[i] = lut_[(row[bit >> 3] >> (8 - bits - (bit & 7))) & mask];
                }
                break;
            }
        }
        // The mask byte replaces the alpha of every pixel, including the table's opaque one, so a
        // mask value of 0 makes a pixel fully transparent.
        if (alpha_) {
            const uint8_t* a = alpha_->topRow(y) + x0;
            for (uint32_t i = 0; i < n; ++i) dst[i] = (dst[i] & 0xFFFFFF) | (uint32_t(a[i]) << 24);
        }
    }

private:
    const Image& image_;
    const Image* alpha_ = nullptr;
    uint32_t lut_[256] = {};
};

// Blends a straight-alpha colour over an opaque 0x00RRGGBB colour and returns an opaque result;
// alpha 255 and 0 return early. Per channel, adding 127 and then taking (v + (v >> 8)) >> 8 rounds
// v / 255. With a = 128, a channel of 255 over 0 gives v = 32767, and (32767 + 127) >> 8 = 128,
// the same as 32640 / 255 rounded.
inline uint32_t blendOver(uint32_t argb, uint32_t under) {
    const uint32_t a = argb >> 24;
    if (a == 255) return argb;
    if (a == 0) return kOpaque | under;
    const uint32_t na = 255 - a;
    auto mix = [&](int shift) {
        const uint32_t v = ((argb >> shift) & 0xFF) * a + ((under >> shift) & 0xFF) * na + 127;
        return ((v + (v >> 8)) >> 8) << shift;
    };
    return kOpaque | mix(16) | mix(8) | mix(0);
}

// Source columns of each visible destination column: [first[i], first[i] +
// count[i]) for box filtering, or first[i] alone for nearest.
struct AxisMap {
    // Each vector has one entry per destination position in the mapped range; count is filled only
    // for box filtering and weight only for bilinear.
    std::vector<uint32_t> first, count;  // box and nearest
    std::vector<uint32_t> weight;        // bilinear: weight of first[i] + 1, 0 ... 256
};

enum class Filter { Nearest, Bilinear, Box };

// For destination positions d in [from, to) of an axis displayed at dsize
// over ssize source pixels.
AxisMap mapAxis(Filter filter, int64_t from, int64_t to, uint32_t ssize, uint32_t dsize) {
    AxisMap m;
    const size_t n = size_t(to - from);
    m.first.resize(n);
    // ratio is source pixels per destination pixel, above 1 when shrinking.
    const double ratio = double(ssize) / dsize;
    if (filter == Filter::Box) {
        m.count.resize(n);
        // Destination d covers source pixels [floor(d * ratio), floor((d + 1) * ratio)), clipped
        // to the picture. For 1000 source pixels shown at 300, ratio is 3.33, and d = 0, 1, 2 get
        // blocks starting at 0, 3 and 6 with widths 3, 3 and 4.
        for (size_t i = 0; i < n; ++i) {
            const int64_t d = from + int64_t(i);
            uint32_t a = uint32_t(std::min<int64_t>(int64_t(double(d) * ratio), ssize - 1));
            uint32_t b = uint32_t(std::min<int64_t>(int64_t(double(d + 1) * ratio), ssize));
            // When this axis is enlarged, ratio is below 1 and a block can come out empty; it is
            // then made one pixel wide, so box acts as nearest on that axis.
            if (b <= a) b = a + 1;
            m.first[i] = a;
            m.count[i] = b - a;
        }
    } else if (filter == Filter::Nearest) {
        // Samples the source pixel under the destination pixel's centre, clamped to the last one.
        for (size_t i = 0; i < n; ++i)
            m.first[i] = uint32_t(std::min<int64_t>(int64_t((double(from + int64_t(i)) + 0.5) * ratio), ssize - 1));
    } else {
        m.weight.resize(n);
        for (size_t i = 0; i < n; ++i) {
            // u is the source position of the destination centre, measured between pixel centres.
            // first is the pixel at or before it and weight is the share of the next pixel in
            // 256ths. For 100 source pixels shown at 400, d = 5 gives u = 0.875, first 0 and
            // weight 224.
            const double u = (double(from + int64_t(i)) + 0.5) * ratio - 0.5;
            double base = std::floor(u);
            uint32_t w = uint32_t(std::lround((u - base) * 256));
            // Before the first pixel centre, or at or past the last one, the weight is 0, so the
            // edge pixel is repeated. A fraction that rounds to 256 moves on to the next pixel
            // with weight 0.
            if (base < 0) base = 0, w = 0;
            if (base >= ssize - 1) base = ssize - 1, w = 0;
            if (w == 256) ++base, w = 0;
            m.first[i] = uint32_t(base);
            m.weight[i] = w;
        }
    }
    return m;
}

// Mixes two ARGB colours, with b weighted w / 256 for w in 0 ... 256: w = 0 gives a and 256 gives
// b. Red and blue sit 16 bits apart, so one multiplication handles both, because each product is
// at most 255 * 256 and never carries into the other channel.
inline uint32_t lerp(uint32_t a, uint32_t b, uint32_t w) {
    // Per channel, all four at once in two halves.
    const uint32_t rb = ((((a & 0x00FF00FF) * (256 - w)) + ((b & 0x00FF00FF) * w)) >> 8) & 0x00FF00FF;
    // Alpha and green are shifted down for the multiply, and the mask keeps the high byte of each
    // 16-bit product, which already sits back in place, so no shift back is needed.
    const uint32_t ag = ((((a >> 8) & 0x00FF00FF) * (256 - w)) + (((b >> 8) & 0x00FF00FF) * w)) & 0xFF00FF00;
    return rb | ag;
}


// v[k] = row[k], and v[k] += row[k], for n bytes.
void widen(uint16_t* v, const uint8_t* row, size_t n) {
    // SSE2 handles 16 bytes at a time, zero-extending them into two groups of eight 16-bit values;
    // the plain loop finishes the rest, or does all of it without SSE2.
    size_t k = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; k + 16 <= n; k += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k), _mm_unpacklo_epi8(b, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k + 8), _mm_unpackhi_epi8(b, zero));
    }
#endif
    for (; k < n; ++k) v[k] = row[k];
}

// Like widen, but adds into v. Sums wrap at 65536, so the caller adds at most 257 rows of bytes
// (257 * 255 = 65535).
void addWidened(uint16_t* v, const uint8_t* row, size_t n) {
    size_t k = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; k + 16 <= n; k += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
        __m128i* lo = reinterpret_cast<__m128i*>(v + k);
        __m128i* hi = reinterpret_cast<__m128i*>(v + k + 8);
        _mm_storeu_si128(lo, _mm_add_epi16(_mm_loadu_si128(lo), _mm_unpacklo_epi8(b, zero)));
        _mm_storeu_si128(hi, _mm_add_epi16(_mm_loadu_si128(hi), _mm_unpackhi_epi8(b, zero)));
    }
#endif
    for (; k < n; ++k) v[k] = uint16_t(v[k] + row[k]);
}

// Exact division of any 32-bit numerator by a fixed divisor, by one
// multiplication (Granlund and Montgomery's method).
struct Reciprocal {
    // half is what callers add to the numerator to round to the nearest integer. A
    // default-constructed one has multiplier 0, divides everything to 0 and only serves as a
    // placeholder.
    uint64_t multiplier = 0;  // up to 33 bits
    uint32_t shift = 0, half = 0;
    Reciprocal() = default;
    // shift is 32 plus the number of bits that hold divisor - 1, and multiplier is 2^shift /
    // divisor rounded up; for divisor 9 that is 4 bits and shift 36. divide multiplies in 128
    // bits, a GCC and Clang extension type.
    explicit Reciprocal(uint32_t divisor) : half(divisor / 2) {
        uint32_t l = 0;
        while ((uint64_t(1) << l) < divisor) ++l;
        shift = 32 + l;
        const unsigned __int128 one = static_cast<unsigned __int128>(1) << shift;
        multiplier = uint64_t((one + divisor - 1) / divisor);
    }
    uint32_t divide(uint32_t n) const {
        return uint32_t((static_cast<unsigned __int128>(n) * multiplier) >> shift);
    }
};

// Everything composeRows needs, shared read-only by both threads, which write different rows of
// out. mx and my cover just the visible columns and rows.
struct Job {
    const Image& image;
    const Image& alpha;
    const ComposeOptions& options;
    uint32_t* out;
    size_t stride;
    Filter filter;
    int64_t vx0, vy0;  // client position of the first visible picture pixel
    AxisMap mx, my;
};

// Destination rows [ya, yb) of the visible part, in client coordinates.
void composeRows(const Job& job, int64_t ya, int64_t yb) {
    const Image& image = job.image;
    const ComposeOptions& o = job.options;
    const AxisMap& mx = job.mx;
    const AxisMap& my = job.my;
    const int64_t vx0 = job.vx0, vy0 = job.vy0;
    const uint32_t w = image.width(), h = image.height();
    const size_t nx = mx.first.size();
    const Filter filter = job.filter;

    // Source columns the visible part reads.
    const uint32_t sx0 = mx.first.front();
    // sx1 ends the source span. It is the last column read plus one, or the end of the last box,
    // or the bilinear right neighbour kept inside the picture. lineA and lineB hold only this
    // span, and mx.first values are used relative to sx0.
    uint32_t sx1 = mx.first.back() + 1;
    if (filter == Filter::Box) sx1 = mx.first.back() + mx.count.back();
    if (filter == Filter::Bilinear) sx1 = std::min(w, mx.first.back() + 2);
    const uint32_t span = sx1 - sx0;

    // Each call builds its own RowSource and buffers, so the two threads share no writable state.
    RowSource source(image, job.alpha);
    const bool masked = source.hasAlpha();
    std::vector<uint32_t> lineA(span), lineB(span), pixels(nx);
    // The checkerboard is computed from client positions, so it stays fixed in the window instead
    // of moving with the picture.
    auto under = [&](int64_t x, int64_t y) {
        return o.checkerboard ? checkerAt(int32_t(x), int32_t(y)) : (o.background & 0xFFFFFF);
    };
    // Writes the finished row at client row y, starting at column vx0. Without a mask every pixel
    // is already opaque and is copied unchanged.
    auto emit = [&](int64_t y) {
        uint32_t* dst = job.out + size_t(y) * job.stride + vx0;
        if (!masked) {
            std::copy(pixels.begin(), pixels.end(), dst);
            return;
        }
        for (size_t i = 0; i < nx; ++i) dst[i] = blendOver(pixels[i], under(vx0 + int64_t(i), y));
    };

    if (filter == Filter::Nearest) {
        // When zoomed in, several destination rows fall on the same source row, so that row is
        // expanded and sampled once and its pixels are emitted again.
        int64_t loaded = -1;
        for (int64_t y = ya; y < yb; ++y) {
            const uint32_t sy = my.first[size_t(y - vy0)];
            if (sy != loaded) {
                source.expand(sy, sx0, sx1, lineA.data());
                for (size_t i = 0; i < nx; ++i) pixels[i] = lineA[mx.first[i] - sx0];
                loaded = sy;
            }
            emit(y);
        }
    } else if (filter == Filter::Bilinear) {
        // Two source rows are kept: lineA for sy and lineB for the row below it. Moving down one
        // source row, the old bottom row becomes the top by a swap instead of a second read.
        // bottom is then marked unknown so that lineB is refilled.
        int64_t top = -1, bottom = -1;
        for (int64_t y = ya; y < yb; ++y) {
            const size_t iy = size_t(y - vy0);
            const uint32_t sy = my.first[iy];
            // At the last source row the row below is the row itself, and its vertical weight is 0
            // there anyway.
            const uint32_t sy2 = std::min(h - 1, sy + 1);
            if (top != sy) {
                if (bottom == sy)
                    std::swap(lineA, lineB);
                else
                    source.expand(sy, sx0, sx1, lineA.data());
                top = sy;
                bottom = -1;
            }
            if (bottom != sy2) {
                source.expand(sy2, sx0, sx1, lineB.data());
                bottom = sy2;
            }
            const uint32_t wy = my.weight[iy];
            for (size_t i = 0; i < nx; ++i) {
                const uint32_t c = mx.first[i] - sx0;
                // Clamped to the span's end only for a pixel in the picture's last column, whose
                // weight is then 0.
                const uint32_t c2 = std::min(c + 1, span - 1);
                const uint32_t t = lerp(lineA[c], lineA[c2], mx.weight[i]);
                const uint32_t b = lerp(lineB[c], lineB[c2], mx.weight[i]);
                pixels[i] = lerp(t, b, wy);
            }
            emit(y);
        }
    } else if (!masked && image.bitsPerPixel() == 24 &&
               *std::max_element(my.count.begin(), my.count.end()) <= 257 &&  // 257 x 255 fits 16 bits
               uint64_t(*std::max_element(mx.count.begin(), mx.count.end())) *
                       *std::max_element(my.count.begin(), my.count.end()) < (1u << 24)) {
        // The common case, a photo fitted to the window: the rows of a band
        // are added column by column in 16 bits (SSE2), then each
        // destination pixel sums its columns and divides by a reciprocal
        // made once a row for each of the few block widths.
        std::vector<uint16_t> band(size_t(span) * 3);
        // The entry conditions keep the sums in range: column sums of at most 257 rows fit 16
        // bits, and a block of under 2^24 pixels sums, with its rounding half, to less than 2^32.
        // Each distinct block width gets an index in widths, so one Reciprocal per width serves
        // every column. With widths 3 and 4 over 3 rows, the divisors are 9 and 12.
        std::vector<uint32_t> widths, widthOf(nx);
        for (size_t i = 0; i < nx; ++i) {
            auto at = std::find(widths.begin(), widths.end(), mx.count[i]);
            if (at == widths.end()) at = widths.insert(widths.end(), mx.count[i]);
            widthOf[i] = uint32_t(at - widths.begin());
        }
        std::vector<Reciprocal> by(widths.size());
        for (int64_t y = ya; y < yb; ++y) {
            const size_t iy = size_t(y - vy0);
            const uint32_t rows = my.count[iy];
            const size_t n = size_t(span) * 3;
            uint16_t* v = band.data();
            // 24-bit rows are read straight from the image, bytes blue, green, red, as RowSource
            // reads them; the band holds those three sums for each column of the span.
            widen(v, image.topRow(my.first[iy]) + size_t(sx0) * 3, n);
            for (uint32_t r = 1; r < rows; ++r) addWidened(v, image.topRow(my.first[iy] + r) + size_t(sx0) * 3, n);
            // The number of rows per block can change from one destination row to the next, so the
            // reciprocals are rebuilt for every row.
            for (size_t k = 0; k < widths.size(); ++k) by[k] = Reciprocal(widths[k] * rows);
            for (size_t i = 0; i < nx; ++i) {
                const uint16_t* p = v + size_t(mx.first[i] - sx0) * 3;
                const uint16_t* e = p + size_t(mx.count[i]) * 3;
                uint32_t b = 0, g = 0, rr = 0;
                for (; p < e; p += 3) b += p[0], g += p[1], rr += p[2];
                const Reciprocal& d = by[widthOf[i]];
                // Adding half before dividing rounds to nearest: a 3 x 3 block whose reds sum to
                // 1150 gives (1150 + 4) / 9 = 128.
                pixels[i] = kOpaque | d.divide(rr + d.half) << 16 | d.divide(g + d.half) << 8 | d.divide(b + d.half);
            }
            emit(y);
        }
    } else {
        // Area average; with a mask the colours are weighted by their alpha
        // so that transparent pixels lend no colour to the edge.
        std::vector<uint64_t> acc(nx * 4);
        for (int64_t y = ya; y < yb; ++y) {
            const size_t iy = size_t(y - vy0);
            // acc holds four 64-bit sums per destination column (red, green, blue, alpha),
            // gathered over the block's rows one expanded source row at a time.
            std::fill(acc.begin(), acc.end(), 0);
            const uint32_t rows = my.count[iy];
            for (uint32_t r = 0; r < rows; ++r) {
                source.expand(my.first[iy] + r, sx0, sx1, lineA.data());
                for (size_t i = 0; i < nx; ++i) {
                    const uint32_t* p = lineA.data() + (mx.first[i] - sx0);
                    const uint32_t n = mx.count[i];
                    uint64_t s0 = 0, s1 = 0, s2 = 0, sa = 0;
                    // With a mask, the colours are weighted by their alpha and the alpha itself is
                    // summed.
                    if (masked) {
                        for (uint32_t k = 0; k < n; ++k) {
                            const uint32_t a = p[k] >> 24;
                            s0 += ((p[k] >> 16) & 0xFF) * a;
                            s1 += ((p[k] >> 8) & 0xFF) * a;
                            s2 += (p[k] & 0xFF) * a;
                            sa += a;
                        }
                    } else {
                        for (uint32_t k = 0; k < n; ++k) {
                            s0 += (p[k] >> 16) & 0xFF;
                            s1 += (p[k] >> 8) & 0xFF;
                            s2 += p[k] & 0xFF;
                        }
                    }
                    uint64_t* a = &acc[i * 4];
                    a[0] += s0, a[1] += s1, a[2] += s2, a[3] += sa;
                }
            }
            for (size_t i = 0; i < nx; ++i) {
                const uint64_t* a = &acc[i * 4];
                const uint64_t count = uint64_t(mx.count[i]) * rows;
                // Without a mask, each channel is a rounded average: 4 pixels whose reds sum to
                // 510 give (510 + 2) / 4 = 128.
                if (!masked) {
                    pixels[i] = kOpaque | uint32_t((a[0] + count / 2) / count) << 16 |
                                uint32_t((a[1] + count / 2) / count) << 8 | uint32_t((a[2] + count / 2) / count);
                } else if (a[3] == 0) {
                    pixels[i] = 0;
                } else {
                    // Alpha is averaged over all of the block's pixels, while colours are divided
                    // by the alpha sum. A 2 x 2 block with alphas 255, 255, 0, 0 gets alpha (510 +
                    // 2) / 4 = 128 and the colour of its two opaque pixels only.
                    const uint64_t sa = a[3];
                    pixels[i] = uint32_t((sa + count / 2) / count) << 24 | uint32_t((a[0] + sa / 2) / sa) << 16 |
                                uint32_t((a[1] + sa / 2) / sa) << 8 | uint32_t((a[2] + sa / 2) / sa);
                }
            }
            emit(y);
        }
    }
}

}  // namespace

void composeView(const Image& image, const Image& alpha, const ViewGeometry& g, const ComposeOptions& o,
                 uint32_t* out, size_t stride) {
    const int32_t cw = g.client.width, ch = g.client.height;
    // Nothing is written for an empty client area.
    if (cw <= 0 || ch <= 0) return;
    // When there is nothing to draw, the visible rectangle stays empty and every row below is
    // filled with the background.
    const bool drawable = !image.isEmpty() && image.hasPixels() && g.displayed.width > 0 && g.displayed.height > 0;
    // The visible part of the picture, in client coordinates.
    int64_t vx0 = 0, vy0 = 0, vx1 = 0, vy1 = 0;
    if (drawable) {
        // Clips the displayed rectangle to the client; the origin can be negative when scrolled.
        // Origin.x -50 with 2000 displayed columns in an 800-wide client gives columns 0 ... 800.
        vx0 = std::max<int64_t>(0, g.origin.x);
        vy0 = std::max<int64_t>(0, g.origin.y);
        vx1 = std::min<int64_t>(cw, int64_t(g.origin.x) + g.displayed.width);
        vy1 = std::min<int64_t>(ch, int64_t(g.origin.y) + g.displayed.height);
    }
    // Only the part of the client outside the visible rectangle is filled here; composeRows writes
    // every pixel inside it.
    const uint32_t bg = kOpaque | (o.background & 0xFFFFFF);
    for (int32_t y = 0; y < ch; ++y) {
        uint32_t* row = out + size_t(y) * stride;
        if (y < vy0 || y >= vy1) {
            std::fill(row, row + cw, bg);
        } else {
            std::fill(row, row + vx0, bg);
            std::fill(row + vx1, row + cw, bg);
        }
    }
    // A picture scrolled entirely out of view, or nothing to draw, ends here.
    if (vx0 >= vx1 || vy0 >= vy1) return;

    const uint32_t w = image.width(), h = image.height();
    const uint32_t dw = uint32_t(g.displayed.width), dh = uint32_t(g.displayed.height);
    Filter filter;
    // Same size is a straight copy through nearest. Shrinking on either axis uses box, which acts
    // as nearest on an axis that is enlarged. Enlarging uses nearest when sharpZoomIn is set and
    // bilinear otherwise.
    if (dw == w && dh == h)
        filter = Filter::Nearest;
    else if (dw < w || dh < h)
        filter = Filter::Box;
    else if (dw >= w && dh >= h && o.sharpZoomIn)
        filter = Filter::Nearest;
    else
        filter = Filter::Bilinear;

    // Destination offsets inside the displayed picture.
    const int64_t dx0 = vx0 - g.origin.x, dx1 = vx1 - g.origin.x;
    const int64_t dy0 = vy0 - g.origin.y, dy1 = vy1 - g.origin.y;
    // The maps cover only the visible offsets: with origin.x -50 and 800 visible columns, dx0 = 50
    // and dx1 = 850.
    Job job{image, alpha, o, out, stride, filter, vx0, vy0,
            mapAxis(filter, dx0, dx1, w, dw), mapAxis(filter, dy0, dy1, h, dh)};
    // A large picture fitted to the window reads every one of its pixels:
    // two threads halve the wait for the first picture.
    const uint64_t work = filter == Filter::Box ? uint64_t(w) * h : uint64_t(vx1 - vx0) * uint64_t(vy1 - vy0);
    // hardware_concurrency returns 0 when it cannot tell, which here means no helper thread.
    const unsigned cores = std::thread::hardware_concurrency();
    // With about a million pixels of work or more, more than one core and at least 64 rows, the
    // rows split at the midpoint: the helper takes the lower half and this thread the upper half.
    // They write disjoint rows of out, and join must come before returning because the helper
    // refers to job and the caller's buffers.
    if (work >= (1u << 20) && cores > 1 && vy1 - vy0 >= 64) {
        const int64_t mid = vy0 + (vy1 - vy0) / 2;
        std::thread helper([&] { composeRows(job, mid, vy1); });
        composeRows(job, vy0, mid);
        helper.join();
    } else {
        composeRows(job, vy0, vy1);
    }
}

}  // namespace tabrix::view
