#include "core/pixel_rows.h"

#include <algorithm>
#include <cstring>

#include "core/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TABRIX_SHUFFLE_BYTES 1
#endif

namespace tabrix {

namespace {

// Each pixel is read whole before it is written, so dst may be src.
void swapTriplesScalar(uint8_t* dst, const uint8_t* src, size_t count) {
    for (size_t i = 0; i < count; ++i, dst += 3, src += 3) {
        const uint8_t r = src[0], g = src[1], b = src[2];
        dst[0] = b;
        dst[1] = g;
        dst[2] = r;
    }
}

#if TABRIX_SHUFFLE_BYTES
// Five pixels per 16-byte shuffle; the sixteenth byte written is rewritten by
// the next step, so the loop stops while a whole vector still fits.
__attribute__((target("ssse3"))) void swapTriplesShuffle(uint8_t* dst, const uint8_t* src, size_t count) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    size_t i = 0;
    for (; i + 6 <= count; i += 5) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i), _mm_shuffle_epi8(v, order));
    }
    swapTriplesScalar(dst + 3 * i, src + 3 * i, count - i);
}

bool haveShuffle() {
    return cpu::hasSsse3();
}
#endif

void interleaveScalar(uint8_t* dst, const uint8_t* a, const uint8_t* b, const uint8_t* c, size_t count) {
    for (size_t x = 0; x < count; ++x, dst += 3) {
        dst[0] = a[x];
        dst[1] = b[x];
        dst[2] = c[x];
    }
}

#if TABRIX_SHUFFLE_BYTES
// Where each of the 48 bytes of 16 pixels comes from: the masks pick pixel
// i of one plane, 0x80 leaves the byte to another plane.
struct InterleaveMasks {
    alignas(16) uint8_t m[3][3][16] = {};  // [output vector][plane][byte]
    constexpr InterleaveMasks() {
        for (uint32_t k = 0; k < 3; ++k)
            for (uint32_t j = 0; j < 16; ++j)
                for (uint32_t c = 0; c < 3; ++c) {
                    const uint32_t t = 16 * k + j;
                    m[k][c][j] = t % 3 == c ? uint8_t(t / 3) : 0x80;
                }
    }
};
constexpr InterleaveMasks kInterleaveMasks;

__attribute__((target("ssse3"))) void interleaveShuffle(uint8_t* dst, const uint8_t* a, const uint8_t* b,
                                                        const uint8_t* c, size_t count) {
    __m128i m[3][3];
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t p = 0; p < 3; ++p)
            m[k][p] = _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleaveMasks.m[k][p]));
    size_t x = 0;
    for (; x + 16 <= count; x += 16, dst += 48) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
        const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x));
        for (uint32_t k = 0; k < 3; ++k) {
            const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(va, m[k][0]), _mm_shuffle_epi8(vb, m[k][1])),
                                           _mm_shuffle_epi8(vc, m[k][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k), v);
        }
    }
    interleaveScalar(dst, a + x, b + x, c + x, count - x);
}
#endif

template <uint32_t Bits>
struct SpreadTable {
    static constexpr uint32_t kPerByte = 8 / Bits;
    uint8_t bytes[256][8] = {};
    constexpr SpreadTable() {
        for (uint32_t v = 0; v < 256; ++v)
            for (uint32_t i = 0; i < kPerByte; ++i)
                bytes[v][i] = uint8_t((v >> (8 - Bits * (i + 1))) & ((1u << Bits) - 1));
    }
};

template <uint32_t Bits>
void spread(uint8_t* dst, const uint8_t* src, size_t count) {
    static constexpr SpreadTable<Bits> table;
    constexpr uint32_t per = SpreadTable<Bits>::kPerByte;
    const size_t whole = count / per;
    for (size_t i = 0; i < whole; ++i, dst += per) std::memcpy(dst, table.bytes[src[i]], per);
    if (const size_t rest = count % per) std::memcpy(dst, table.bytes[src[whole]], rest);
}

#if TABRIX_SHUFFLE_BYTES
#define TABRIX_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Three planes of 64 bytes into 64 pixels of 192 bytes, in two permutations
// per output vector: the first two planes into their places, then the third
// into the places left.
struct InterleavePattern {
    alignas(64) uint8_t firstTwo[3][64] = {};  // from planes 0 (0-63) and 1 (64-127)
    alignas(64) uint8_t third[3][64] = {};     // from that result (0-63) and plane 2 (64-127)
    constexpr InterleavePattern() {
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 64; ++j) {
                const int pixel = (64 * k + j) / 3, position = (64 * k + j) % 3;
                firstTwo[k][j] = uint8_t(position == 1 ? 64 + pixel : pixel);
                third[k][j] = uint8_t(position == 2 ? 64 + pixel : j);
            }
    }
};
constexpr InterleavePattern kInterleave;

// The first n bytes of a vector (all for 64 and more).
TABRIX_VBMI inline __mmask64 firstBytes(size_t n) {
    return n >= 64 ? ~__mmask64(0) : (__mmask64(1) << n) - 1;
}

// Stores the first `bytes` of three vectors: a row's last pixels go through
// the same path with masks instead of a narrower loop.
// Masked stores are slow on some processors: whole steps store plainly.
TABRIX_VBMI inline void storeTriple(uint8_t* dst, const __m512i (&v)[3], size_t bytes) {
    if (bytes == 192) {
        for (size_t k = 0; k < 3; ++k) _mm512_storeu_si512(dst + 64 * k, v[k]);
        return;
    }
    for (size_t k = 0; k < 3 && 64 * k < bytes; ++k) _mm512_mask_storeu_epi8(dst + 64 * k, firstBytes(bytes - 64 * k), v[k]);
}

TABRIX_VBMI inline void interleave64(uint8_t* dst, __m512i a, __m512i b, __m512i c, size_t bytes = 192) {
    __m512i out[3];
    for (int k = 0; k < 3; ++k) {
        const __m512i two = _mm512_permutex2var_epi8(a, _mm512_load_si512(kInterleave.firstTwo[k]), b);
        out[k] = _mm512_permutex2var_epi8(two, _mm512_load_si512(kInterleave.third[k]), c);
    }
    storeTriple(dst, out, bytes);
}

TABRIX_VBMI void interleaveVbmi(uint8_t* dst, const uint8_t* a, const uint8_t* b, const uint8_t* c, size_t count) {
    size_t i = 0;
    for (; i + 64 <= count; i += 64)
        interleave64(dst + 3 * i, _mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i), _mm512_loadu_si512(c + i));
    if (i < count) {
        const __mmask64 m = firstBytes(count - i);
        interleave64(dst + 3 * i, _mm512_maskz_loadu_epi8(m, a + i), _mm512_maskz_loadu_epi8(m, b + i),
                     _mm512_maskz_loadu_epi8(m, c + i), 3 * (count - i));
    }
}

// Each of the three bytes of 64 pixels is looked up as a plane, then the
// planes are interleaved.
TABRIX_VBMI void expandVbmi(uint8_t* dst, const uint8_t* src, size_t count, const uint8_t (&byPosition)[3][256]) {
    __m512i t[3][4];
    for (int c = 0; c < 3; ++c)
        for (int q = 0; q < 4; ++q) t[c][q] = _mm512_loadu_si512(byPosition[c] + 64 * q);
    for (size_t i = 0; i < count; i += 64) {
        const size_t n = std::min<size_t>(64, count - i);
        const __m512i indices = n == 64 ? _mm512_loadu_si512(src + i) : _mm512_maskz_loadu_epi8(firstBytes(n), src + i);
        const __mmask64 high = _mm512_movepi8_mask(indices);
        __m512i plane[3];
        for (int c = 0; c < 3; ++c) {
            plane[c] = _mm512_permutex2var_epi8(t[c][0], indices, t[c][1]);
            // Small palettes never reach the upper half of the table.
            if (high)
                plane[c] = _mm512_mask_blend_epi8(high, plane[c], _mm512_permutex2var_epi8(t[c][2], indices, t[c][3]));
        }
        interleave64(dst + 3 * i, plane[0], plane[1], plane[2], 3 * n);
    }
}

// Output byte p of 64 grey pixels is pixel p / 3's one byte.
struct GreySpread {
    alignas(64) uint8_t at[3][64] = {};
    constexpr GreySpread() {
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 64; ++j) at[k][j] = uint8_t((64 * k + j) / 3);
    }
};
constexpr GreySpread kGreySpread;

// A grey table (black and white, grey levels) is looked up once and the
// byte spread three times: a third of the shuffles of three planes.
TABRIX_VBMI void expandGreyVbmi(uint8_t* dst, const uint8_t* src, size_t count, const uint8_t (&level)[256]) {
    __m512i t[4];
    for (int q = 0; q < 4; ++q) t[q] = _mm512_loadu_si512(level + 64 * q);
    __m512i spread[3];
    for (int k = 0; k < 3; ++k) spread[k] = _mm512_load_si512(kGreySpread.at[k]);
    for (size_t i = 0; i < count; i += 64) {
        const size_t n = std::min<size_t>(64, count - i);
        const __m512i indices = n == 64 ? _mm512_loadu_si512(src + i) : _mm512_maskz_loadu_epi8(firstBytes(n), src + i);
        const __mmask64 high = _mm512_movepi8_mask(indices);
        __m512i v = _mm512_permutex2var_epi8(t[0], indices, t[1]);
        if (high) v = _mm512_mask_blend_epi8(high, v, _mm512_permutex2var_epi8(t[2], indices, t[3]));
        // The zero-masked form: GCC warns of the plain one's undefined filler.
        const __mmask64 all = ~__mmask64(0);
        const __m512i out[3] = {_mm512_maskz_permutexvar_epi8(all, spread[0], v),
                                _mm512_maskz_permutexvar_epi8(all, spread[1], v),
                                _mm512_maskz_permutexvar_epi8(all, spread[2], v)};
        storeTriple(dst + 3 * i, out, 3 * n);
    }
}

// 64 pixels, three vectors in and out. Output byte p takes input byte
// 3 * (p / 3) + 2 - p % 3, at most two away: the first and last output
// vectors draw on two input vectors, the middle one on all three.
struct SwapPattern {
    alignas(64) uint8_t first[64] = {}, middleLow[64] = {}, middleHigh[64] = {}, last[64] = {};
    constexpr SwapPattern() {
        for (int j = 0; j < 64; ++j) {
            auto from = [](int p) { return 3 * (p / 3) + 2 - p % 3; };
            first[j] = uint8_t(from(j));
            const int m = from(64 + j);
            middleLow[j] = uint8_t(m < 128 ? m : 0);             // from input vectors 0 and 1
            middleHigh[j] = uint8_t(m < 128 ? j : 64 + m - 128);  // that result, or input vector 2
            last[j] = uint8_t(from(128 + j) - 64);                // from input vectors 1 and 2
        }
    }
};
constexpr SwapPattern kSwap;

TABRIX_VBMI void swapTriplesVbmi(uint8_t* dst, const uint8_t* src, size_t count) {
    const __m512i first = _mm512_load_si512(kSwap.first), middleLow = _mm512_load_si512(kSwap.middleLow),
                  middleHigh = _mm512_load_si512(kSwap.middleHigh), last = _mm512_load_si512(kSwap.last);
    // A long row first takes the few pixels that bring its output to a
    // 64-byte boundary: whole-line stores then write each line once. 43 is
    // the inverse of 3 modulo 64.
    size_t step = 64;
    if (count >= 256) step = (((64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63) * 43) & 63;
    for (size_t i = 0; i < count; i += step, step = 64) {
        if (step == 0) continue;
        // Output bytes come from their own pixel, so a short last step reads
        // and writes the same first bytes.
        const size_t bytes = 3 * std::min<size_t>(step, count - i);
        const uint8_t* s = src + 3 * i;
        __m512i v0, v1, v2;
        if (bytes == 192) {
            v0 = _mm512_loadu_si512(s), v1 = _mm512_loadu_si512(s + 64), v2 = _mm512_loadu_si512(s + 128);
        } else {
            v0 = _mm512_maskz_loadu_epi8(firstBytes(bytes), s);
            v1 = bytes > 64 ? _mm512_maskz_loadu_epi8(firstBytes(bytes - 64), s + 64) : _mm512_setzero_si512();
            v2 = bytes > 128 ? _mm512_maskz_loadu_epi8(firstBytes(bytes - 128), s + 128) : _mm512_setzero_si512();
        }
        const __m512i out[3] = {
            _mm512_permutex2var_epi8(v0, first, v1),
            _mm512_permutex2var_epi8(_mm512_permutex2var_epi8(v0, middleLow, v1), middleHigh, v2),
            _mm512_permutex2var_epi8(v1, last, v2)};
        storeTriple(dst + 3 * i, out, bytes);
    }
}
#endif

}  // namespace

TripleTable::TripleTable(const uint8_t (&colours)[256][3]) {
    grey_ = true;
    for (int i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c) byPosition_[c][i] = colours[i][c];
        std::memcpy(packed_[i], colours[i], 3);
        packed_[i][3] = 0;
        grey_ = grey_ && colours[i][0] == colours[i][1] && colours[i][1] == colours[i][2];
    }
}

void TripleTable::expand(uint8_t* dst, const uint8_t* src, size_t count) const {
#if TABRIX_SHUFFLE_BYTES
    // Short rows do not pay for loading the tables into vectors.
    if (count >= 64 && cpu::hasAvx512Vbmi()) {
        if (grey_)
            expandGreyVbmi(dst, src, count, byPosition_[0]);
        else
            expandVbmi(dst, src, count, byPosition_);
        return;
    }
#endif
    // Four bytes a pixel, the fourth overwritten by the next one.
    size_t i = 0;
    for (; i + 1 < count; ++i, dst += 3) std::memcpy(dst, packed_[src[i]], 4);
    if (i < count) std::memcpy(dst, packed_[src[i]], 3);
}

void interleaveTriples(uint8_t* dst, const uint8_t* a, const uint8_t* b, const uint8_t* c, size_t count) {
#if TABRIX_SHUFFLE_BYTES
    if (cpu::hasAvx512Vbmi()) {
        interleaveVbmi(dst, a, b, c, count);
        return;
    }
    if (haveShuffle()) {
        interleaveShuffle(dst, a, b, c, count);
        return;
    }
#endif
    interleaveScalar(dst, a, b, c, count);
}

bool unpackSmallSamples(uint8_t* dst, const uint8_t* src, uint32_t bits, size_t count) {
    switch (bits) {
        case 1: spread<1>(dst, src, count); return true;
        case 2: spread<2>(dst, src, count); return true;
        case 4: spread<4>(dst, src, count); return true;
        default: return false;
    }
}

void swapTriples(uint8_t* dst, const uint8_t* src, size_t count) {
#if TABRIX_SHUFFLE_BYTES
    if (cpu::hasAvx512Vbmi()) {
        swapTriplesVbmi(dst, src, count);
        return;
    }
    if (haveShuffle()) {
        swapTriplesShuffle(dst, src, count);
        return;
    }
#endif
    swapTriplesScalar(dst, src, count);
}

}  // namespace tabrix
