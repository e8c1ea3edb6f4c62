#include "codecs/jpeg/huffman_tables.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tabrix::jpeg {

namespace {

// Natural-order position of each zigzag position.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Widest magnitudes 8-bit samples give: DC differences and AC values.
constexpr int kMaxDcBits = 11, kMaxAcBits = 10;

inline int magnitudeBits(int v) {
    const unsigned a = unsigned(v < 0 ? -v : v);
    return a ? 32 - std::countl_zero(a) : 0;
}

// Bit k set where zigzag coefficient k is not zero.
inline uint64_t nonZeroMask(const int16_t zz[64]) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    uint64_t zeros = 0;
    for (int i = 0; i < 64; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zz + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zz + i + 8));
        const __m128i z = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        zeros |= uint64_t(uint32_t(_mm_movemask_epi8(z))) << i;
    }
    return ~zeros;
#else
    uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) mask |= uint64_t(zz[k] != 0) << k;
    return mask;
#endif
}

// The AC symbols of one block; false on a value too wide.
inline bool countAc(const JCOEF* block, long* ac) {
    alignas(16) int16_t zz[64];
    for (int k = 0; k < 64; ++k) zz[k] = block[kZigzag[k]];
    uint64_t nz = nonZeroMask(zz) & ~uint64_t(1);
    int last = 0;
    while (nz) {
        const int k = std::countr_zero(nz);
        nz &= nz - 1;
        int run = k - last - 1;
        last = k;
        for (; run > 15; run -= 16) ++ac[0xF0];
        const int bits = magnitudeBits(zz[k]);
        if (bits > kMaxAcBits) return false;
        ++ac[(run << 4) + bits];
    }
    if (last < 63) ++ac[0];  // end of block
    return true;
}

// The DC difference and AC symbols of one coded block; false on a value too wide.
inline bool countBlock(const JCOEF* block, int& lastDc, long* dc, long* ac) {
    const int bits = magnitudeBits(block[0] - lastDc);
    if (bits > kMaxDcBits) return false;
    ++dc[bits];
    lastDc = block[0];
    return countAc(block, ac);
}

// Symbol counts of the two table kinds, 257 entries each so the table builder
// can reserve its all-ones code point in the last one.
struct HuffmanCounts {
    long dc[NUM_HUFF_TBLS][257] = {};
    long ac[NUM_HUFF_TBLS][257] = {};
};

bool countSequentialSymbols(j_compress_ptr cinfo, j_common_ptr owner, jvirt_barray_ptr* arrays,
                            HuffmanCounts& counts) {
    const int components = cinfo->num_components;
    if (components < 1 || components > MAX_COMPS_IN_SCAN) return false;
    int maxH = 1, maxV = 1;
    for (int ci = 0; ci < components; ++ci) {
        maxH = std::max(maxH, cinfo->comp_info[ci].h_samp_factor);
        maxV = std::max(maxV, cinfo->comp_info[ci].v_samp_factor);
    }
    const auto divUp = [](uint64_t a, uint64_t b) { return JDIMENSION((a + b - 1) / b); };
    JDIMENSION widthBlocks[MAX_COMPS_IN_SCAN], heightBlocks[MAX_COMPS_IN_SCAN];
    for (int ci = 0; ci < components; ++ci) {
        const jpeg_component_info& c = cinfo->comp_info[ci];
        if (c.dc_tbl_no < 0 || c.dc_tbl_no >= NUM_HUFF_TBLS || c.ac_tbl_no < 0 || c.ac_tbl_no >= NUM_HUFF_TBLS)
            return false;
        widthBlocks[ci] = divUp(uint64_t(cinfo->image_width) * unsigned(c.h_samp_factor), unsigned(maxH) * DCTSIZE);
        heightBlocks[ci] = divUp(uint64_t(cinfo->image_height) * unsigned(c.v_samp_factor), unsigned(maxV) * DCTSIZE);
    }

    if (components == 1) {
        // One component is coded block by block, without padding.
        long* dc = counts.dc[cinfo->comp_info[0].dc_tbl_no];
        long* ac = counts.ac[cinfo->comp_info[0].ac_tbl_no];
        int lastDc = 0;
        for (JDIMENSION by = 0; by < heightBlocks[0]; ++by) {
            JBLOCKROW row = owner->mem->access_virt_barray(owner, arrays[0], by, 1, FALSE)[0];
            for (JDIMENSION bx = 0; bx < widthBlocks[0]; ++bx)
                if (!countBlock(row[bx], lastDc, dc, ac)) return false;
        }
        return true;
    }

    // Interleaved: each MCU holds h x v blocks of every component. Blocks
    // past a component's edge are padding the library codes with the DC of
    // the block before and no AC, so each adds a zero difference and an end
    // of block.
    const JDIMENSION mcuColumns = divUp(cinfo->image_width, unsigned(maxH) * DCTSIZE);
    const JDIMENSION mcuRows = divUp(cinfo->image_height, unsigned(maxV) * DCTSIZE);
    int lastDc[MAX_COMPS_IN_SCAN] = {};
    JBLOCKROW rows[MAX_COMPS_IN_SCAN][MAX_SAMP_FACTOR];
    for (JDIMENSION my = 0; my < mcuRows; ++my) {
        for (int ci = 0; ci < components; ++ci) {
            const int v = cinfo->comp_info[ci].v_samp_factor;
            for (int y = 0; y < v; ++y) {
                const JDIMENSION by = my * JDIMENSION(v) + JDIMENSION(y);
                rows[ci][y] = by < heightBlocks[ci]
                                  ? owner->mem->access_virt_barray(owner, arrays[ci], by, 1, FALSE)[0]
                                  : nullptr;
            }
        }
        for (JDIMENSION mx = 0; mx < mcuColumns; ++mx) {
            for (int ci = 0; ci < components; ++ci) {
                const jpeg_component_info& c = cinfo->comp_info[ci];
                long* dc = counts.dc[c.dc_tbl_no];
                long* ac = counts.ac[c.ac_tbl_no];
                for (int y = 0; y < c.v_samp_factor; ++y) {
                    for (int x = 0; x < c.h_samp_factor; ++x) {
                        const JDIMENSION bx = mx * JDIMENSION(c.h_samp_factor) + JDIMENSION(x);
                        if (!rows[ci][y] || bx >= widthBlocks[ci]) {
                            ++dc[0];
                            ++ac[0];
                            continue;
                        }
                        if (!countBlock(rows[ci][y][bx], lastDc[ci], dc, ac)) return false;
                    }
                }
            }
        }
    }
    return true;
}

}  // namespace

bool buildOptimalTable(long freq[257], JHUFF_TBL& table) {
    constexpr int kMaxLength = 32;  // before the limit to 16 bits
    uint8_t bits[kMaxLength + 1] = {};
    int codeSize[257] = {};
    int others[257];
    std::fill(std::begin(others), std::end(others), -1);

    // A symbol of its own takes the longest code, so that no real code is all ones.
    freq[256] = 1;
    for (;;) {
        // The two least frequent trees; on a tie the larger symbol.
        int c1 = -1, c2 = -1;
        long v = std::numeric_limits<long>::max();
        for (int i = 0; i <= 256; ++i)
            if (freq[i] && freq[i] <= v) v = freq[i], c1 = i;
        v = std::numeric_limits<long>::max();
        for (int i = 0; i <= 256; ++i)
            if (freq[i] && freq[i] <= v && i != c1) v = freq[i], c2 = i;
        if (c2 < 0) break;
        freq[c1] += freq[c2];
        freq[c2] = 0;
        ++codeSize[c1];
        while (others[c1] >= 0) ++codeSize[c1 = others[c1]];
        others[c1] = c2;
        ++codeSize[c2];
        while (others[c2] >= 0) ++codeSize[c2 = others[c2]];
    }
    for (int i = 0; i <= 256; ++i) {
        if (codeSize[i] > kMaxLength) return false;
        if (codeSize[i]) ++bits[codeSize[i]];
    }

    // Lengths over 16: move pairs up, a shorter code down, until none is left.
    for (int i = kMaxLength; i > 16; --i) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0) --j;
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    // The reserved symbol's code goes.
    int longest = 16;
    while (bits[longest] == 0) --longest;
    --bits[longest];

    std::memcpy(table.bits, bits, sizeof table.bits);
    int p = 0;
    for (int length = 1; length <= kMaxLength; ++length)
        for (int symbol = 0; symbol <= 255; ++symbol)
            if (codeSize[symbol] == length) table.huffval[p++] = UINT8(symbol);
    table.sent_table = FALSE;
    return true;
}

bool presetOptimalTables(j_compress_ptr cinfo, j_common_ptr owner, jvirt_barray_ptr* arrays) {
    HuffmanCounts counts;
    if (!countSequentialSymbols(cinfo, owner, arrays, counts)) return false;
    // Every table is built before any is installed.
    JHUFF_TBL dcTables[NUM_HUFF_TBLS], acTables[NUM_HUFF_TBLS];
    bool dcUsed[NUM_HUFF_TBLS] = {}, acUsed[NUM_HUFF_TBLS] = {};
    for (int ci = 0; ci < cinfo->num_components; ++ci) {
        const int dc = cinfo->comp_info[ci].dc_tbl_no, ac = cinfo->comp_info[ci].ac_tbl_no;
        if (!dcUsed[dc] && !buildOptimalTable(counts.dc[dc], dcTables[dc])) return false;
        if (!acUsed[ac] && !buildOptimalTable(counts.ac[ac], acTables[ac])) return false;
        dcUsed[dc] = acUsed[ac] = true;
    }
    const auto install = [cinfo](JHUFF_TBL*& slot, const JHUFF_TBL& table) {
        if (!slot) slot = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(cinfo));
        *slot = table;
    };
    for (int n = 0; n < NUM_HUFF_TBLS; ++n) {
        if (dcUsed[n]) install(cinfo->dc_huff_tbl_ptrs[n], dcTables[n]);
        if (acUsed[n]) install(cinfo->ac_huff_tbl_ptrs[n], acTables[n]);
    }
    return true;
}

}  // namespace tabrix::jpeg
