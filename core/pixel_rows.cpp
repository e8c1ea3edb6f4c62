#include "core/pixel_rows.h"

#include <cstring>

#include "core/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TABRIX_SHUFFLE_BYTES 1
#endif

namespace tabrix {

namespace {

void swapTriplesScalar(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t count) {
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

// 64 pixels make 192 bytes, three vectors. Each of the three bytes of every
// pixel is looked up as a plane of 64, then the planes are interleaved in two
// permutations per output vector: the first two planes into their places,
// then the third into the places left. Built at compile time: the callers
// expand one row at a time.
struct TriplePattern {
    alignas(64) uint8_t firstTwo[3][64] = {};  // from planes 0 (0-63) and 1 (64-127)
    alignas(64) uint8_t third[3][64] = {};     // from that result (0-63) and plane 2 (64-127)
    constexpr TriplePattern() {
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 64; ++j) {
                const int pixel = (64 * k + j) / 3, position = (64 * k + j) % 3;
                firstTwo[k][j] = uint8_t(position == 1 ? 64 + pixel : pixel);
                third[k][j] = uint8_t(position == 2 ? 64 + pixel : j);
            }
    }
};
constexpr TriplePattern kTriplePattern;

TABRIX_VBMI size_t expandVbmi(uint8_t* dst, const uint8_t* src, size_t count, const uint8_t (&byPosition)[3][256]) {
    if (count < 64) return 0;
    __m512i t[3][4];
    for (int c = 0; c < 3; ++c)
        for (int q = 0; q < 4; ++q) t[c][q] = _mm512_loadu_si512(byPosition[c] + 64 * q);
    size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        const __m512i indices = _mm512_loadu_si512(src + i);
        const __mmask64 high = _mm512_movepi8_mask(indices);
        __m512i plane[3];
        for (int c = 0; c < 3; ++c) {
            plane[c] = _mm512_permutex2var_epi8(t[c][0], indices, t[c][1]);
            // Small palettes never reach the upper half of the table.
            if (high)
                plane[c] = _mm512_mask_blend_epi8(high, plane[c], _mm512_permutex2var_epi8(t[c][2], indices, t[c][3]));
        }
        for (int k = 0; k < 3; ++k) {
            const __m512i two = _mm512_permutex2var_epi8(
                plane[0], _mm512_load_si512(kTriplePattern.firstTwo[k]), plane[1]);
            const __m512i out = _mm512_permutex2var_epi8(two, _mm512_load_si512(kTriplePattern.third[k]), plane[2]);
            _mm512_storeu_si512(dst + 3 * i + 64 * k, out);
        }
    }
    return i;
}
#endif

}  // namespace

TripleTable::TripleTable(const uint8_t (&colours)[256][3]) {
    for (int i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c) byPosition_[c][i] = colours[i][c];
        std::memcpy(packed_[i], colours[i], 3);
        packed_[i][3] = 0;
    }
}

void TripleTable::expand(uint8_t* dst, const uint8_t* src, size_t count) const {
    size_t i = 0;
#if TABRIX_SHUFFLE_BYTES
    if (cpu::hasAvx512Vbmi()) i = expandVbmi(dst, src, count, byPosition_);
#endif
    dst += 3 * i;
    // Four bytes a pixel, the fourth overwritten by the next one.
    for (; i + 1 < count; ++i, dst += 3) std::memcpy(dst, packed_[src[i]], 4);
    if (i < count) std::memcpy(dst, packed_[src[i]], 3);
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
    if (haveShuffle()) {
        swapTriplesShuffle(dst, src, count);
        return;
    }
#endif
    swapTriplesScalar(dst, src, count);
}

}  // namespace tabrix
