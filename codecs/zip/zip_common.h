// Pieces shared by the deflate encoder and decoder.
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tabrix {

// Base match lengths for deflate length codes 257 to 285, read together with kLengthExtra. For
// example, index 8 (code 265) has base 11 and 1 extra bit, so it covers lengths 11 and 12. The
// last code stands for 258 exactly.
inline constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Base distances for distance codes 0 to 29, read with kDistExtra. For example, index 4 has base 5
// and 1 extra bit, so it covers distances 5 and 6.
inline constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                           193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Sums are reduced before they can overflow 32 bits: 5,552 bytes at most.
inline void adler32Update(uint32_t& s1, uint32_t& s2, const uint8_t* p, size_t n) {
    uint32_t a = s1, b = s2;
    while (n) {
        // Each chunk of at most 5552 bytes is summed without reduction, then a and b are reduced
        // modulo 65521 at its end.
        size_t k = n < 5552 ? n : 5552;
        n -= k;
#if defined(__SSE2__)
        if (k >= 16) {
            // Per 16-byte block b gains 16 times the running a plus the bytes
            // weighted 16..1, so blocks need not wait for each other.
            const __m128i zero = _mm_setzero_si128();
            const __m128i wHigh = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
            const __m128i wLow = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
            // sums holds the bytes seen so far in this chunk. before adds up the value sums had at
            // the start of each block. weighted holds each byte times its distance from the
            // block's end.
            __m128i sums = zero, before = zero, weighted = zero;
            const size_t blocks = k / 16;
            for (size_t i = 0; i < blocks; ++i, p += 16) {
                const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                before = _mm_add_epi32(before, sums);
                // _mm_sad_epu8 against zero gives two byte totals, one in each 64-bit half, which
                // is why only lanes 0 and 2 are read below.
                sums = _mm_add_epi32(sums, _mm_sad_epu8(d, zero));
                weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(d, zero), wHigh));
                weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(d, zero), wLow));
            }
            alignas(16) uint32_t lanes[3][4];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), sums);
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), before);
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes[2]), weighted);
            const uint64_t byteSum = uint64_t(lanes[0][0]) + lanes[0][2];
            const uint64_t beforeSum = uint64_t(lanes[1][0]) + lanes[1][2];
            const uint64_t weightedSum = uint64_t(lanes[2][0]) + lanes[2][1] + lanes[2][2] + lanes[2][3];
            // Block j adds 16 times (a plus the bytes of blocks 0..j-1), plus its weighted bytes.
            // Summed over all blocks, this gives 16*(blocks*a + beforeSum) + weightedSum. The
            // result is computed in 64 bits and reduced before it is stored.
            b = uint32_t((b + 16 * (uint64_t(blocks) * a + beforeSum) + weightedSum) % 65521);
            a = uint32_t((a + byteSum) % 65521);
            // After the vector pass, fewer than 16 bytes of this chunk remain for the scalar loops
            // below.
            k -= blocks * 16;
        }
#endif
        // Eight bytes per pass, unrolled, with the same per-byte rule as the tail loop.
        while (k >= 8) {
            a += p[0]; b += a; a += p[1]; b += a; a += p[2]; b += a; a += p[3]; b += a;
            a += p[4]; b += a; a += p[5]; b += a; a += p[6]; b += a; a += p[7]; b += a;
            p += 8;
            k -= 8;
        }
        while (k--) {
            a += *p++;
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    s1 = a;
    s2 = b;
}

}  // namespace tabrix
