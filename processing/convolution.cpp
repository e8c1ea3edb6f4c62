/*
 * Applies convolution kernels to 8-bit and 24-bit pictures, and makes a mosaic effect from two
 * resizes. Kernels come either from real numbers, converted to 16.16 fixed point with range
 * checks, or from a table of named whole-number kernels scaled by 65536. convolve divides the
 * coefficients by their common factor and reads source rows through PaddedRows, a ring of
 * edge-extended rows. It sums each output row with SSE2 pair multiply-adds or with a 64-bit scalar
 * loop, and Finisher turns each sum into a byte. Both operations build the result aside and
 * replace the document only once the work is done, so a stop request leaves it untouched.
 */
#include "processing/convolution.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "processing/geometry.h"
#include "processing/resample.h"

namespace tabrix {

namespace {

// A real number in 16.16 fixed point, or BadNumber when it does not fit.
int32_t fixedPoint(double v) {
    // Values round to the nearest 16.16 step: 1.5 becomes 98304 and -0.25 becomes -16384. NaN,
    // infinities and magnitudes past about 32768 throw.
    if (!std::isfinite(v)) throw KERNELERROR::BadNumber;
    const double scaled = std::nearbyint(v * 65536.0);
    if (scaled < double(INT32_MIN) || scaled > double(INT32_MAX)) throw KERNELERROR::BadNumber;
    return int32_t(scaled);
}

// One named kernel in whole numbers, which builtinKernel multiplies by 65536; side is both the
// width and the height.
struct Builtin {
    const char* name;
    uint32_t side;
    int32_t bias, divisor;
    bool absolute;
    std::vector<int32_t> coefficients;
};

// side x side with the border ring, the next ring and the centre given.
std::vector<int32_t> rings(uint32_t side, int32_t border, int32_t inner, int32_t centre) {
    std::vector<int32_t> c(size_t(side) * side);
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x) {
            // Cells are classed by their distance to the nearest edge. Distance 0 takes border,
            // the single middle cell takes centre, and every other cell takes inner. For side 5
            // that is 16 border, 8 inner and 1 centre cell, so rings(5, 1, 5, 44) sums to 16 + 40
            // + 44 = 100, the divisor its entry uses.
            const uint32_t ring = std::min({x, y, side - 1 - x, side - 1 - y});
            c[y * side + x] = ring == 0 ? border : x == side / 2 && y == side / 2 ? centre : inner;
        }
    return c;
}

// The table is built once on first use. A kernel's number is its index here, which both
// builtinKernel and builtinKernelName rely on.
const std::vector<Builtin>& builtins() {
    static const std::vector<Builtin> k = {
        {"Apply mild blurring", 3, 0, 4, false, {0, 1, 0, 1, 0, 1, 0, 1, 0}},
        {"Apply moderate blurring", 3, 0, 8, false, {1, 1, 1, 1, 0, 1, 1, 1, 1}},
        {"Apply strong blurring", 5, 0, 16, false, rings(5, 1, 0, 0)},
        {"Apply very strong blurring", 7, 0, 24, false, rings(7, 1, 0, 0)},
        {"Apply mild softening", 3, 0, 8, false, {0, 1, 0, 1, 4, 1, 0, 1, 0}},
        {"Apply moderate softening", 5, 0, 100, false, rings(5, 1, 5, 44)},
        {"Apply strong softening", 5, 0, 64, false, rings(5, 1, 4, 16)},
        {"Apply very strong softening", 5, 0, 26, false, rings(5, 1, 1, 2)},
        {"Apply mild sharpening", 3, 0, 16, false, {0, -1, 0, -1, 20, -1, 0, -1, 0}},
        {"Apply moderate sharpening", 3, 0, 8, false, {-1, -1, -1, -1, 16, -1, -1, -1, -1}},
        {"Apply strong sharpening", 3, 0, 4, false, {-1, -1, -1, -1, 12, -1, -1, -1, -1}},
        {"Apply very strong sharpening", 3, 0, 2, false, {-1, -1, -1, -1, 10, -1, -1, -1, -1}},
        {"Apply unsharp mask", 3, 0, 4, false, {-1, -2, -1, -2, 16, -2, -1, -2, -1}},
        {"Apply mild edge enhancement", 3, 0, 16, false, {-1, -1, -1, -1, 24, -1, -1, -1, -1}},
        {"Apply moderate edge enhancement", 3, 0, 8, false, {-1, -1, -1, -1, 16, -1, -1, -1, -1}},
        {"Apply strong edge enhancement", 3, 0, 1, false, {-1, -1, -1, -1, 9, -1, -1, -1, -1}},
        {"Apply very strong edge enhancement", 5, 0, 1, false, rings(5, -1, -1, 26)},
        {"Find edges", 3, 0, 1, false, {-1, -1, -1, -1, 8, -1, -1, -1, -1}},
        {"Find horizontal edges", 3, 0, 1, false, {-1, -1, -1, 0, 0, 0, 1, 1, 1}},
        {"Find vertical edges", 3, 0, 1, false, {1, 0, -1, 1, 0, -1, 1, 0, -1}},
        {"Trace contour", 3, 255, 1, false, {-1, -1, -1, -1, 8, -1, -1, -1, -1}},
        {"Apply the Emboss effect", 3, 128, 1, true, {0, 0, 1, 0, 0, 0, -1, 0, 0}},
    };
    return k;
}

}  // namespace

ConvolutionKernel ConvolutionKernel::fromReal(uint32_t width, uint32_t height, bool absolute, double bias,
                                              double divisor, std::span<const double> coefficients) {
    // The shape is validated before any conversion: both sides odd, neither larger than
    // kMaxKernelSide, and exactly width × height coefficients, where a wrong count also reports
    // BadNumber.
    if (width % 2 == 0 || height % 2 == 0) throw KERNELERROR::EvenSize;
    if (width > kMaxKernelSide || height > kMaxKernelSide) throw KERNELERROR::TooLarge;
    if (coefficients.size() != size_t(width) * height) throw KERNELERROR::BadNumber;
    ConvolutionKernel k;
    k.width = width;
    k.height = height;
    k.absolute = absolute;
    k.bias = fixedPoint(bias);
    k.divisor = fixedPoint(divisor);
    // The divisor is checked after rounding, so a tiny one such as 0.000001 (0.0655 in 16.16
    // units, rounding to 0) is refused like an exact zero.
    if (k.divisor == 0) throw KERNELERROR::ZeroDivisor;
    k.coefficients.resize(coefficients.size());
    for (size_t i = 0; i < coefficients.size(); ++i) k.coefficients[i] = fixedPoint(coefficients[i]);
    return k;
}

// A number past the table gives no kernel. The whole-number fields are scaled by 65536 with no
// rounding, so a bias of 128 becomes 8388608.
std::optional<ConvolutionKernel> builtinKernel(uint32_t number) {
    if (number >= kBuiltinKernelCount) return std::nullopt;
    const Builtin& b = builtins()[number];
    ConvolutionKernel k;
    k.width = k.height = b.side;
    k.absolute = b.absolute;
    k.bias = b.bias * 65536;
    k.divisor = b.divisor * 65536;
    k.coefficients.resize(b.coefficients.size());
    for (size_t i = 0; i < b.coefficients.size(); ++i) k.coefficients[i] = b.coefficients[i] * 65536;
    return k;
}

// An unknown number gives an empty name rather than an exception.
std::string builtinKernelName(uint32_t number) {
    return number < kBuiltinKernelCount ? builtins()[number].name : std::string();
}

namespace {

// One non-zero tap: its row in the kernel, its byte offset along a padded
// row, and its coefficient divided by the kernel's common factor.
struct Tap {
    uint32_t row;
    // The offset is column i times the channel count. Added to a sample index n, it reads source
    // pixel x + i - half, because the body of a padded row starts half pixels in.
    uint32_t offset;
    int64_t coefficient;
};

// Source rows widened by the kernel's half width on each side, edge pixels
// repeated, in the channel layout of the result; one slot per kernel row,
// so each source row is prepared once however many output rows use it.
class PaddedRows {
public:
    // Slots follow the kernel height and the horizontal padding follows its width. For an 8-bit
    // source, both lookup tables are filled for all 256 indices, and indices past the palette's
    // count read as black.
    PaddedRows(const Image& src, bool grey, uint32_t kernelWidth, uint32_t kernelHeight)
        : src_(src), grey_(grey), channels_(grey ? 1 : 3), half_(kernelWidth / 2), slots_(kernelHeight),
          // 16 spare bytes: the vector loop reads whole blocks past the end.
          stride_((size_t(src.width()) + 2 * half_) * channels_ + 16),
          memory_(stride_ * slots_, 0), held_(slots_, UINT32_MAX) {
        if (src.bitsPerPixel() == 8) {
            const Palette& p = src.palette();
            for (uint32_t i = 0; i < 256; ++i) {
                const uint32_t c = i < p.count() ? p[i] : 0;
                // The grey path keeps only the red channel of each entry as its level.
                level_[i] = Palette::red(c);
                bgr_[i][0] = Palette::blue(c), bgr_[i][1] = Palette::green(c), bgr_[i][2] = Palette::red(c);
            }
        }
    }

    const uint8_t* row(uint32_t y) {
        // Row y lives in slot y mod slots. The rows one output row needs are at most kernelHeight
        // consecutive numbers, so they never share a slot, and a pointer already handed out for
        // that output row is not overwritten.
        const uint32_t slot = y % slots_;
        uint8_t* d = memory_.data() + slot * stride_;
        if (held_[slot] == y) return d;
        held_[slot] = y;
        const uint32_t w = src_.width(), c = channels_;
        const uint8_t* s = src_.topRow(y);
        uint8_t* body = d + size_t(half_) * c;
        // A 24-bit source is copied byte for byte. An 8-bit one goes through level_ when grey, and
        // otherwise through bgr_ into blue, green, red order.
        if (src_.bitsPerPixel() == 24) {
            std::memcpy(body, s, size_t(w) * 3);
        } else if (grey_) {
            for (uint32_t x = 0; x < w; ++x) body[x] = level_[s[x]];
        } else {
            for (uint32_t x = 0; x < w; ++x) std::memcpy(body + size_t(x) * 3, bgr_[s[x]], 3);
        }
        // This repeats the edge pixels: with w = 4 and half = 2, the padded row reads p0 p0 p0 p1
        // p2 p3 p3 p3.
        for (uint32_t x = 0; x < half_; ++x) {
            std::memcpy(d + size_t(x) * c, body, c);
            std::memcpy(body + size_t(w + x) * c, body + size_t(w - 1) * c, c);
        }
        return d;
    }

private:
    const Image& src_;
    bool grey_;
    uint32_t channels_, half_, slots_;
    size_t stride_;
    std::vector<uint8_t> memory_;
    // Holds the source row held in each slot, with UINT32_MAX meaning none, since no row index
    // reaches that value.
    std::vector<uint32_t> held_;
    uint8_t level_[256] = {};
    uint8_t bgr_[256][3] = {};
};

// The final step from a sum T (in units of the common factor) to a sample.
class Finisher {
public:
    // The sum T times factor gives the fixed-point total, to which bias and 32768 are added;
    // dividing by the 16.16 divisor brings the result back to sample units. Mild blurring on four
    // samples of 100 has reduced coefficients of 1 and a factor of 65536, so (32768 + 65536 × 400)
    // / 262144 = 100.
    Finisher(const ConvolutionKernel& k, int64_t factor, int64_t lowest, int64_t highest, size_t samples)
        : bias_(int64_t(k.bias) + 32768), divisor_(k.divisor), factor_(factor), absolute_(k.absolute),
          lowest_(lowest) {
        // A table when the sums take few values compared with the picture.
        const uint64_t span = uint64_t(highest - lowest) + 1;
        // lowest and highest bound every possible sum, so the table covers all of them. Find edges
        // spans -2040 to 2040, which is 4081 entries, always under the 4096 floor.
        if (span <= std::max<uint64_t>(4096, samples / 2) && span <= (1u << 22)) {
            table_.resize(span);
            for (uint64_t i = 0; i < span; ++i) table_[i] = compute(lowest + int64_t(i));
        }
    }

    bool tabled() const { return !table_.empty(); }
    uint8_t tableAt(int64_t t) const { return table_[size_t(t - lowest_)]; }
    uint8_t compute(int64_t t) const {
        // Division truncates toward zero. Absolute kernels then turn negatives positive, others
        // clip them to 0, and both clip above at 255. Emboss with samples 50 and 80 gives (8388608
        // + 32768 - 1966080) / 65536 = 98.
        int64_t v = (bias_ + factor_ * t) / divisor_;
        v = absolute_ ? (v < 0 ? -v : v) : std::max<int64_t>(v, 0);
        return uint8_t(std::min<int64_t>(v, 255));
    }
    uint8_t operator()(int64_t t) const { return tabled() ? tableAt(t) : compute(t); }

private:
    int64_t bias_, divisor_, factor_;
    bool absolute_;
    int64_t lowest_;
    std::vector<uint8_t> table_;
};

// Two 16-bit coefficients side by side in each 32-bit lane, for one
// multiply-add of a pair of taps.
struct CoefficientPair {
    alignas(16) int32_t lanes[4];
};

// Sums of taps whose coefficients fit 16 bits and whose totals fit 32: two
// taps per multiply-add, sixteen samples at a time, sums kept in registers.
void sumRowPairs(const std::vector<const uint8_t*>& pairs, const std::vector<CoefficientPair>& coefficients, size_t samples,
                 const Finisher& finish, uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    alignas(16) int32_t sums[16];
    const size_t pairCount = coefficients.size();
    // Each pointer is read 16 bytes at a time, even past the last sample. The largest tap offset
    // plus the sample count ends at the padded body's end, so the overshoot stays inside the spare
    // bytes, and only count results are stored.
    for (size_t n = 0; n < samples; n += 16) {
        __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
        for (size_t p = 0; p < pairCount; ++p) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs[2 * p] + n));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs[2 * p + 1] + n));
            const __m128i aLow = _mm_unpacklo_epi8(a, zero), aHigh = _mm_unpackhi_epi8(a, zero);
            const __m128i bLow = _mm_unpacklo_epi8(b, zero), bHigh = _mm_unpackhi_epi8(b, zero);
            const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(coefficients[p].lanes));
            // Zero-extended samples interleaved as a0 b0 a1 b1 … are multiplied by the lane's (a,
            // b) coefficients and added in pairs, giving a_k × ca + b_k × cb in each 32-bit lane.
            s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi16(aLow, bLow), c));
            s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi16(aLow, bLow), c));
            s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi16(aHigh, bHigh), c));
            s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi16(aHigh, bHigh), c));
        }
        // s0 to s3 hold samples n to n+3, n+4 to n+7, n+8 to n+11 and n+12 to n+15, so sums ends
        // up in sample order.
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), s0);
        _mm_store_si128(reinterpret_cast<__m128i*>(sums + 4), s1);
        _mm_store_si128(reinterpret_cast<__m128i*>(sums + 8), s2);
        _mm_store_si128(reinterpret_cast<__m128i*>(sums + 12), s3);
        const size_t count = std::min<size_t>(16, samples - n);
        if (finish.tabled()) {
            for (size_t k = 0; k < count; ++k) out[n + k] = finish.tableAt(sums[k]);
        } else {
            for (size_t k = 0; k < count; ++k) out[n + k] = finish.compute(sums[k]);
        }
    }
}

}  // namespace

bool convolve(ImageDocument& doc, Progress* progress, const ConvolutionKernel& kernel) {
    const Image& src = doc.image();
    // Only 8-bit and 24-bit pictures are accepted. The kernel is checked here as well, since its
    // fields can be set directly, as builtinKernel does.
    if (src.bitsPerPixel() != 8 && src.bitsPerPixel() != 24) throw std::invalid_argument("unsupported pixel depth");
    if (kernel.width % 2 == 0 || kernel.height % 2 == 0 || kernel.divisor == 0 ||
        kernel.coefficients.size() != size_t(kernel.width) * kernel.height)
        throw std::invalid_argument("a malformed kernel");
    // A picture with a grey palette stays at one channel and keeps a grey palette; every other
    // picture comes out as 24-bit.
    const bool grey = src.bitsPerPixel() == 8 && !src.palette().empty() && isGreyPalette(src.palette());
    const uint32_t w = src.width(), h = src.height(), channels = grey ? 1 : 3;
    Image out = grey ? Image::indexed(w, h, GreyPalette()) : Image(w, h, 24, 0);
    out.xScale = src.xScale;
    out.yScale = src.yScale;
    // With nothing to convolve, the document still receives out, in its new depth and with the
    // same scale.
    if (!src.hasPixels() || w == 0 || h == 0) {
        doc.setImage(std::move(out));
        return true;
    }

    // Taps, with the coefficients divided by their common factor: integer
    // kernels then sum in small numbers whatever their fixed-point scale.
    std::vector<Tap> taps;
    int64_t factor = 0;
    for (uint32_t j = 0; j < kernel.height; ++j)
        for (uint32_t i = 0; i < kernel.width; ++i)
            if (const int32_t c = kernel.coefficients[size_t(j) * kernel.width + i]) {
                taps.push_back({j, i * channels, c});
                // std::gcd works on magnitudes, so signs do not matter. Coefficients 0.5 and -1.0
                // (32768 and -65536) give factor 32768 and reduced taps 1 and -2.
                factor = std::gcd(factor, int64_t(c));
            }
    // For an all-zero kernel there are no taps, so every sum is 0 and each sample comes from bias
    // and divisor alone.
    if (factor == 0) factor = 1;
    int64_t lowest = 0, highest = 0, largest = 0;
    for (Tap& t : taps) {
        t.coefficient /= factor;
        (t.coefficient < 0 ? lowest : highest) += t.coefficient * 255;
        largest = std::max(largest, t.coefficient < 0 ? -t.coefficient : t.coefficient);
    }
    const size_t samples = size_t(w) * channels;
    const Finisher finish(kernel, factor, lowest, highest, samples * h);
    // The pair path needs each reduced coefficient to fit int16 for madd. Since lowest ≤ 0 ≤
    // highest, a span within INT32_MAX keeps every partial and final sum inside int32.
    const bool vector = largest <= 32767 && highest - lowest <= INT32_MAX;

    std::vector<CoefficientPair> pairCoefficients;
    if (vector) {
        for (size_t p = 0; p < taps.size(); p += 2) {
            const int16_t a = int16_t(taps[p].coefficient);
            const int16_t b = p + 1 < taps.size() ? int16_t(taps[p + 1].coefficient) : 0;
            // a goes in the low half and b in the high half, matching the a, b order of the
            // interleaved samples, and the same pair fills all four lanes.
            const int32_t lane = int32_t(uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16);
            pairCoefficients.push_back({{lane, lane, lane, lane}});
        }
    }
    // Two source pointers are kept per coefficient pair.
    std::vector<const uint8_t*> sources(pairCoefficients.size() * 2);

    PaddedRows padded(src, grey, kernel.width, kernel.height);
    std::vector<const uint8_t*> rows(kernel.height);
    uint8_t* base = out.mutablePixels();
    const int64_t half = kernel.height / 2;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t j = 0; j < kernel.height; ++j)
            rows[j] = padded.row(uint32_t(std::clamp<int64_t>(int64_t(y) + j - half, 0, h - 1)));
        // Output row y, counted from the top like topRow, is written at buffer row h - 1 - y.
        uint8_t* d = base + size_t(h - 1 - y) * out.bytesPerRow();
        if (vector) {
            // The pointers are rebuilt for each row because the slots change; tap t pairs with
            // coefficient pair t / 2.
            for (size_t t = 0; t < taps.size(); ++t) sources[t] = rows[taps[t].row] + taps[t].offset;
            // An odd tap pairs with itself at coefficient 0.
            if (taps.size() % 2) sources[taps.size()] = sources[taps.size() - 1];
            sumRowPairs(sources, pairCoefficients, samples, finish, d);
        } else {
            for (size_t n = 0; n < samples; ++n) {
                int64_t sum = 0;
                // This is the 64-bit path for coefficients too large or too wide-ranging for the
                // pairs, one sample at a time.
                for (const Tap& t : taps) sum += t.coefficient * rows[t.row][t.offset + n];
                d[n] = finish(sum);
            }
        }
        // A stop request returns before setImage, so the document stays as it was.
        if (progress && progress->step(y + 1, h)) return false;
    }
    doc.setImage(std::move(out));
    return true;
}

// A copy is shrunk to an eighth of each side, at least 1, with the filtered resize and enlarged
// back with point sampling, so each block becomes one flat colour. For example, 100 by 37 passes
// through 12 by 4, giving blocks of roughly 8 by 9 pixels.
bool applyMosaic(ImageDocument& doc, Progress* progress, uint32_t background) {
    const uint32_t w = doc.image().width(), h = doc.image().height();
    // A picture without pixels is left unchanged and counts as done.
    if (!doc.image().hasPixels()) return true;
    ImageDocument work = doc;
    if (!resizeFiltered(work, progress, std::max<uint32_t>(1, w / 8), std::max<uint32_t>(1, h / 8), 0, background))
        return false;
    if (!resizePoint(work, progress, w, h, 0, background)) return false;
    // The document is replaced only after both resizes finish; a stop in either one returns false
    // with doc untouched.
    doc = std::move(work);
    return true;
}

}  // namespace tabrix
