/*
 * Compresses bytes into a zlib stream. begin writes the two-byte header, encode copies input into
 * a sliding window and runs the greedy matcher (levels 0-3) or the lazy one, and finish drains the
 * window, closes the last block and appends the Adler-32 of all input. Matches come from hash
 * chains on three-byte and five-byte keys. Literals and matches gather with their frequencies
 * until the symbol buffer fills; flushBlock then sends the block stored, with fixed codes or with
 * dynamic codes, whichever counts fewest bytes. Bits go least significant first through a 64-bit
 * buffer into an output buffer written to the destination.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "codecs/zip/zip.h"
#include "codecs/zip/zip_common.h"

namespace tabrix {

namespace {

constexpr uint32_t kW = 32768, kWMask = kW - 1;
constexpr uint32_t kMinMatch = 3, kMaxMatch = 258;
// A longest match plus a following key must stay in the lookahead. A match reaches back at most
// kMaxDist (32506) bytes, so the slide at kW + kMaxDist drops only positions already out of reach.
constexpr uint32_t kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr uint32_t kMaxDist = kW - kMinLookahead;
constexpr uint32_t kHashBits = 15, kHashMask = (1u << kHashBits) - 1;
constexpr uint32_t kSymBufSize = 16384;
constexpr uint32_t kOutBufSize = 4096;

// Bytes compared per unit of a match search's budget: one word.
constexpr uint32_t kCompareCostShift = 3;

// good is the prior match length at which longestMatch quarters its budget. lazy is, in lazy mode,
// the prior length that skips a new search; in greedy mode it is the longest match whose positions
// all enter the chains. nice is a length that ends the search, and chain is the search budget.
struct Config {
    uint16_t good, lazy, nice, chain;
};
constexpr Config kConfig[10] = {{0, 0, 0, 0},     {4, 4, 8, 4},       {4, 5, 16, 8},     {4, 6, 32, 32},
                                {4, 4, 16, 16},   {8, 16, 32, 32},    {8, 16, 128, 128}, {8, 32, 128, 256},
                                {32, 128, 258, 1024}, {32, 258, 258, 4096}};

constexpr uint8_t kBlOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct CodeMaps {
    uint8_t lengthCode[256];  // match length - 3 -> code - 257
    uint8_t distCode[512];    // see distCodeOf
    constexpr CodeMaps() : lengthCode{}, distCode{} {
        for (uint32_t c = 0; c < 29; ++c) {
            const uint32_t lo = kLengthBase[c] - 3, n = 1u << kLengthExtra[c];
            for (uint32_t i = 0; i < n && lo + i < 256; ++i) lengthCode[lo + i] = uint8_t(c);
        }
        // The last slot, length 258, falls inside code 27's range in the loop, but it has a code
        // of its own, 28.
        lengthCode[255] = 28;
        for (uint32_t c = 0; c < 30; ++c) {
            const uint32_t lo = kDistBase[c] - 1, n = 1u << kDistExtra[c];
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t d = lo + i;
                // Distances up to 256 map one to one. Past that, each code covers whole blocks of
                // 128 distances, so d >> 7 picks the code. For example, distance 1000 (d 999) is
                // read from slot 256 + 7.
                if (d < 256) distCode[d] = uint8_t(c);
                else distCode[256 + (d >> 7)] = uint8_t(c);
            }
        }
    }
};
constexpr CodeMaps kMaps{};
inline uint32_t distCodeOf(uint32_t d /* distance - 1 */) { return d < 256 ? kMaps.distCode[d] : kMaps.distCode[256 + (d >> 7)]; }

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Huffman code lengths limited to maxBits. At least two symbols always get a
// code, so every tree written is complete.
void buildLengths(const uint32_t* freq, uint32_t n, uint32_t maxBits, uint8_t* len) {
    std::memset(len, 0, n);
    uint16_t syms[288];
    uint32_t m = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (freq[i]) syms[m++] = uint16_t(i);
    // With fewer than two used symbols, unused ones are added so that two one-bit codes exist. If
    // only end-of-block (256) is used, symbols 256 and 0 get length 1.
    if (m < 2) {
        for (uint32_t i = 0; i < n && m < 2; ++i)
            if (!freq[i] && (m == 0 || syms[0] != i)) syms[m++] = uint16_t(i);
        len[syms[0]] = 1;
        len[syms[1]] = 1;
        return;
    }
    // Sorting by rising frequency, with ties broken by symbol, makes the leaves a queue of rising
    // weight.
    std::sort(syms, syms + m, [&](uint16_t a, uint16_t b) { return freq[a] != freq[b] ? freq[a] < freq[b] : a < b; });
    // Two-queue Huffman: leaves in order of weight, internal nodes appear in order too.
    uint64_t w[2 * 288];
    // Each node's parent is created after it and so has a higher index; the root is the last node.
    int32_t parent[2 * 288];
    for (uint32_t i = 0; i < m; ++i) w[i] = freq[syms[i]];
    uint32_t leaf = 0, node = m, nodeEnd = m;
    auto pick = [&]() -> uint32_t {
        if (leaf < m && (node == nodeEnd || w[leaf] <= w[node])) return leaf++;
        return node++;
    };
    for (uint32_t k = 0; k < m - 1; ++k) {
        const uint32_t a = pick(), b = pick();
        w[nodeEnd] = w[a] + w[b];
        parent[a] = int32_t(nodeEnd);
        parent[b] = int32_t(nodeEnd);
        ++nodeEnd;
    }
    uint32_t depth[2 * 288];
    depth[nodeEnd - 1] = 0;
    for (int32_t i = int32_t(nodeEnd) - 2; i >= 0; --i) depth[i] = depth[parent[i]] + 1;
    // Leaves in order of falling weight get lengths in rising order.
    uint32_t count[64] = {};
    // Depths beyond maxBits are clamped and only the count per length is kept. The Kraft sum below
    // measures how full the code space is.
    for (uint32_t i = 0; i < m; ++i) ++count[std::min(depth[i], maxBits)];
    uint64_t kraft = 0;
    for (uint32_t l = 1; l <= maxBits; ++l) kraft += uint64_t(count[l]) << (maxBits - l);
    const uint64_t cap = uint64_t(1) << maxBits;
    // Clamping overfills the code space: lengthen the deepest short codes,
    // then give back any room overshot by shortening the deepest codes.
    while (kraft > cap) {
        // Example with maxBits 3: depths 1, 2, 3, 4, 5, 5 clamp to counts 1, 1, 4, a sum of 10
        // against a cap of 8. This loop moves the 2 to 3 (sum 9), then the 1 to 2 (sum 7). The
        // next loop moves one 3 to 2 (sum 8), giving lengths 2, 2, 3, 3, 3, 3.
        uint32_t l = maxBits - 1;
        while (count[l] == 0) --l;
        --count[l];
        ++count[l + 1];
        kraft -= uint64_t(1) << (maxBits - l - 1);
    }
    // Each pass shortens the longest code whose added share still fits, until the sum equals the
    // cap exactly.
    while (kraft < cap) {
        uint32_t l = maxBits;
        while (count[l] == 0 || (uint64_t(1) << (maxBits - l)) > cap - kraft) --l;
        --count[l];
        ++count[l - 1];
        kraft += uint64_t(1) << (maxBits - l);
    }
    uint32_t i = m;
    for (uint32_t l = 1; l <= maxBits; ++l)
        for (uint32_t c = 0; c < count[l]; ++c) len[syms[--i]] = uint8_t(l);
}

// Builds canonical codes from the lengths. Each is stored bit-reversed, because putBits sends bits
// least significant first while deflate sends a Huffman code from its top bit; a 3-bit code 110
// becomes 011.
void assignCodes(const uint8_t* len, uint32_t n, uint16_t* code) {
    uint16_t count[16] = {}, next[16] = {};
    for (uint32_t i = 0; i < n; ++i) ++count[len[i]];
    count[0] = 0;
    uint32_t c = 0;
    for (uint32_t l = 1; l < 16; ++l) {
        c = (c + count[l - 1]) << 1;
        next[l] = uint16_t(c);
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (!len[i]) continue;
        const uint32_t v = next[len[i]]++;
        uint32_t r = 0;
        for (uint32_t b = 0; b < len[i]; ++b) r |= ((v >> b) & 1u) << (len[i] - 1 - b);
        code[i] = uint16_t(r);
    }
}

}  // namespace

// Compressor state kept between begin, encode and finish: window, hash chains, match progress, the
// pending block's symbols and frequencies, and the bit and byte output buffers.
struct ZIPCompress::State {
    int level = 9, strategy = 0;
    Config cfg{};
    DataDest* dest = nullptr;

    // Two windows of input plus slack for the eight-byte loads of hash5 and of match comparison
    // past the last valid byte.
    std::vector<uint8_t> win = std::vector<uint8_t>(2 * kW + kMaxMatch + 16, 0);
    // Chain heads and links hold window positions. 0 marks an empty slot, so position 0 is never
    // offered as a candidate.
    std::vector<uint16_t> head = std::vector<uint16_t>(kHashMask + 1, 0);
    std::vector<uint16_t> prev = std::vector<uint16_t>(kW, 0);
    std::vector<uint16_t> head3 = std::vector<uint16_t>(kHashMask + 1, 0);
    std::vector<uint16_t> prev3 = std::vector<uint16_t>(kW, 0);
    uint32_t latest3 = 0;  // what the last insert found in head3
    uint32_t strstart = 0, lookahead = 0, matchStart = 0, matchLength = 0, prevLength = 0, prevMatch = 0;
    bool matchAvailable = false;
    // Window position where the pending block starts. The slide can drive it negative, after which
    // the block cannot be sent stored.
    long blockStart = 0;

    const uint8_t* in = nullptr;
    size_t inLeft = 0;
    uint32_t s1 = 1, s2 = 0;

    // For entry i, symDist 0 means symLit is a literal. Otherwise symDist is a match distance and
    // symLit is the match length minus 3.
    uint8_t symLit[kSymBufSize];
    uint16_t symDist[kSymBufSize];
    uint32_t symCount = 0;
    uint32_t litFreq[288] = {}, distFreq[30] = {};

    uint64_t bitBuf = 0;
    uint32_t bitCount = 0;
    uint8_t out[kOutBufSize + 16];
    uint32_t outPos = 0;

    // ------------------------------------------------------------ bit output
    void emitOut() {
        if (outPos) dest->write(out, outPos);
        outPos = 0;
    }
    // v must have no bits at or above n. Up to 31 pending bits plus at most 28 new ones stay
    // within the 64-bit buffer, and whole 32-bit words move to out.
    void putBits(uint32_t v, uint32_t n) {
        bitBuf |= uint64_t(v) << bitCount;
        bitCount += n;
        if (bitCount >= 32) {
            const uint32_t w = uint32_t(bitBuf);
            std::memcpy(out + outPos, &w, 4);
            outPos += 4;
            bitBuf >>= 32;
            bitCount -= 32;
            if (outPos >= kOutBufSize) emitOut();
        }
    }
    void alignByte() {
        while (bitCount > 0) {
            out[outPos++] = uint8_t(bitBuf);
            bitBuf >>= 8;
            bitCount = bitCount > 8 ? bitCount - 8 : 0;
            if (outPos >= kOutBufSize) emitOut();
        }
        bitBuf = 0;
    }
    void putByte(uint8_t b) {
        out[outPos++] = b;
        if (outPos >= kOutBufSize) emitOut();
    }

    // ------------------------------------------------------------ matching
    // The long walk follows chains keyed on five bytes: filtered rows of
    // smooth pictures repeat short strings so often that three-byte chains
    // fill the window with true candidates and the search per byte grew
    // with smoothness (thirteen times the steps per byte on an enlarged
    // photo, as in zlib). Three- and four-byte matches come from a short
    // walk of the three-byte chain.
    static uint32_t hash3(const uint8_t* p) { return ((uint32_t(p[0]) << 10) ^ (uint32_t(p[1]) << 5) ^ p[2]) & kHashMask; }
    // The shift keeps five of the eight loaded bytes, those at p[0..4] on a little-endian load.
    // The top 15 bits of the product are the hash.
    static uint32_t hash5(const uint8_t* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return uint32_t(((v << 24) * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
    }
    // Links s into both chains and returns the previous head of the five-byte chain. The previous
    // head of the three-byte chain is left in latest3 for longestMatch.
    uint32_t insert(uint32_t s) {
        const uint32_t h3 = hash3(&win[s]);
        latest3 = head3[h3];
        prev3[s & kWMask] = uint16_t(latest3);
        head3[h3] = uint16_t(s);
        const uint32_t h = hash5(&win[s]);
        const uint32_t old = head[h];
        prev[s & kWMask] = uint16_t(old);
        head[h] = uint16_t(s);
        return old;
    }

    void fillWindow() {
        do {
            uint32_t more = 2 * kW - lookahead - strstart;
            // Once strstart nears the end, the upper window moves down and every stored position
            // drops by kW; positions below kW become 0, which is empty. For example, strstart
            // 65300 becomes 32532.
            if (strstart >= kW + kMaxDist) {
                std::memcpy(win.data(), win.data() + kW, kW);
                matchStart -= kW;
                strstart -= kW;
                blockStart -= long(kW);
                for (auto& h : head) h = uint16_t(h >= kW ? h - kW : 0);
                for (auto& h : head3) h = uint16_t(h >= kW ? h - kW : 0);
                for (auto& p : prev3) p = uint16_t(p >= kW ? p - kW : 0);
                for (auto& p : prev) p = uint16_t(p >= kW ? p - kW : 0);
                more += kW;
            }
            if (inLeft == 0) return;
            const uint32_t n = uint32_t(std::min<size_t>(more, inLeft));
            std::memcpy(&win[strstart + lookahead], in, n);
            adler32Update(s1, s2, in, n);
            in += n;
            inLeft -= n;
            lookahead += n;
        } while (lookahead < kMinLookahead && inLeft);
    }

    // Returns the longest match at strstart that is longer than prevLength and leaves its start in
    // matchStart. If nothing beats prevLength, it returns a length no larger than prevLength. cur
    // is the head of the five-byte chain.
    uint32_t longestMatch(uint32_t cur) {
        uint32_t chain = cfg.chain;
        const uint8_t* const base = win.data();
        const uint8_t* const scan = base + strstart;
        uint32_t best = prevLength;
        uint32_t nice = std::min<uint32_t>(cfg.nice, lookahead);
        if (prevLength >= cfg.good) chain >>= 2;
        const uint32_t limit = strstart > kMaxDist ? strstart - kMaxDist : 0;
        const uint16_t* const pv = prev.data();
        uint16_t scanEnd;
        // A candidate must match the two bytes ending at index best to be longer than best.
        std::memcpy(&scanEnd, scan + best - 1, 2);
        const uint16_t scanStart = uint16_t(scan[0] | scan[1] << 8);
        // Matches of three and four bytes, still worth having in less regular data.
        uint32_t steps3 = std::min<uint32_t>(cfg.chain, 32);
        // Runs only while nothing of five bytes has been found, for at most 32 steps.
        for (uint32_t c3 = latest3; best < kMinMatch + 2 && c3 > limit && steps3; c3 = prev3[c3 & kWMask], --steps3) {
            const uint8_t* m = base + c3;
            if (m[0] != scan[0] || m[1] != scan[1] || m[2] != scan[2]) continue;
            uint32_t len = 3;
            while (len < kMaxMatch && m[len] == scan[len]) ++len;
            if (len > best) {
                matchStart = c3;
                best = len;
                std::memcpy(&scanEnd, scan + best - 1, 2);
            }
        }
        if (cur <= limit) return std::min(best, lookahead);
        do {
            const uint8_t* m = base + cur;
            uint16_t me, ms;
            std::memcpy(&me, m + best - 1, 2);
            std::memcpy(&ms, m, 2);
            if (me != scanEnd || ms != scanStart) continue;
            uint32_t len = 2;
            for (;;) {
                // The first two bytes are already known equal. Eight bytes are compared at a time,
                // and the lowest set bit of the difference locates the first unequal byte; a
                // difference first in bit 19 adds 2.
                const uint64_t x = load64(scan + len) ^ load64(m + len);
                if (x) {
                    len += uint32_t(std::countr_zero(x)) >> 3;
                    break;
                }
                len += 8;
                if (len >= kMaxMatch) break;
            }
            if (len > kMaxMatch) len = kMaxMatch;
            if (len > best) {
                matchStart = cur;
                best = len;
                if (len >= nice) break;
                std::memcpy(&scanEnd, scan + best - 1, 2);
            }
            // The chain is a budget of work, as over a chain of three-byte
            // keys, where most candidates fail at their first bytes: in
            // repetitive pictures nearly every candidate on a longer key is
            // compared far, and the chain alone would let that take several
            // times as long for matches no longer.
            const uint32_t cost = len >> kCompareCostShift;
            // Example at level 9: a candidate matched for 200 bytes costs 25 steps plus the loop's
            // own one, so long compares use up the 4096 budget sooner.
            chain = chain > cost ? chain - cost : 1;
        } while ((cur = pv[cur & kWMask]) > limit && --chain != 0);
        return std::min(best, lookahead);
    }

    // ------------------------------------------------------------ symbols
    bool tallyLit(uint8_t c) {
        symLit[symCount] = c;
        symDist[symCount++] = 0;
        ++litFreq[c];
        // Returns true at 16383 symbols, with one slot still free, when the caller must flush the
        // block.
        return symCount == kSymBufSize - 1;
    }
    bool tallyMatch(uint32_t dist, uint32_t lenMinus3) {
        symLit[symCount] = uint8_t(lenMinus3);
        symDist[symCount++] = uint16_t(dist);
        ++litFreq[257 + kMaps.lengthCode[lenMinus3]];
        ++distFreq[distCodeOf(dist - 1)];
        return symCount == kSymBufSize - 1;
    }

    void writeSymbols(const uint16_t* lc, const uint8_t* ll, const uint16_t* dc, const uint8_t* dl) {
        for (uint32_t i = 0; i < symCount; ++i) {
            const uint32_t d = symDist[i];
            if (d == 0) {
                putBits(lc[symLit[i]], ll[symLit[i]]);
                continue;
            }
            const uint32_t lm = symLit[i];
            const uint32_t c = kMaps.lengthCode[lm];
            // The extra bits ride above the code's bits in one call. Length 14 is code 266, with
            // base 13 and one extra bit, so value 1 follows the code.
            putBits(lc[257 + c] | (lm + 3 - kLengthBase[c]) << ll[257 + c], ll[257 + c] + kLengthExtra[c]);
            const uint32_t dcode = distCodeOf(d - 1);
            putBits(dc[dcode] | (d - kDistBase[dcode]) << dl[dcode], dl[dcode] + kDistExtra[dcode]);
        }
        putBits(lc[256], ll[256]);
    }

    // Run-length coding of the code lengths: (symbol, extra value) pairs.
    static uint32_t rleLengths(const uint8_t* len, uint32_t n, uint8_t* opSym, uint8_t* opExtra, uint32_t k) {
        // Appends ops from index k and returns the new count. Zero runs use 18 (11-138) and 17
        // (3-10); other runs send the length once, then 16 for each 3-6 repeats. Eight 7s become
        // 7, then 16 with extra 3, then 7.
        uint32_t i = 0;
        while (i < n) {
            const uint8_t cur = len[i];
            uint32_t run = 1;
            while (i + run < n && len[i + run] == cur) ++run;
            i += run;
            if (cur == 0) {
                while (run >= 11) {
                    const uint32_t r = std::min<uint32_t>(run, 138);
                    opSym[k] = 18, opExtra[k++] = uint8_t(r - 11);
                    run -= r;
                }
                if (run >= 3) {
                    opSym[k] = 17, opExtra[k++] = uint8_t(run - 3);
                    run = 0;
                }
            } else {
                opSym[k] = cur, opExtra[k++] = 0;
                --run;
                while (run >= 3) {
                    const uint32_t r = std::min<uint32_t>(run, 6);
                    opSym[k] = 16, opExtra[k++] = uint8_t(r - 3);
                    run -= r;
                }
            }
            while (run--) opSym[k] = cur, opExtra[k++] = 0;
        }
        return k;
    }

    void flushBlock(bool last) {
        litFreq[256] = 1;
        uint8_t ll[288], dl[30];
        buildLengths(litFreq, 286, 15, ll);
        buildLengths(distFreq, 30, 15, dl);
        // Trailing unused codes are left out, down to the minimum of 257 literal/length codes and
        // 1 distance code.
        uint32_t hlit = 286, hdist = 30;
        while (hlit > 257 && ll[hlit - 1] == 0) --hlit;
        while (hdist > 1 && dl[hdist - 1] == 0) --hdist;
        uint8_t opSym[320], opExtra[320];
        uint32_t nops = rleLengths(ll, hlit, opSym, opExtra, 0);
        nops = rleLengths(dl, hdist, opSym, opExtra, nops);
        uint32_t blFreq[19] = {};
        for (uint32_t i = 0; i < nops; ++i) ++blFreq[opSym[i]];
        uint8_t bl[19];
        buildLengths(blFreq, 19, 7, bl);
        uint32_t hclen = 19;
        while (hclen > 4 && bl[kBlOrder[hclen - 1]] == 0) --hclen;

        static constexpr uint8_t kBlExtra[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
        uint64_t extra = 0;
        for (uint32_t c = 0; c < 29; ++c) extra += uint64_t(litFreq[257 + c]) * kLengthExtra[c];
        for (uint32_t c = 0; c < 30; ++c) extra += uint64_t(distFreq[c]) * kDistExtra[c];
        // Bit costs of the block: 14 for HLIT, HDIST and HCLEN, 3 per code-length code length, the
        // ops, the symbols, and the extra bits both codings share.
        uint64_t dyn = 14 + 3 * hclen + extra, stat = extra;
        for (uint32_t i = 0; i < nops; ++i) dyn += bl[opSym[i]] + kBlExtra[opSym[i]];
        for (uint32_t i = 0; i < 286; ++i) {
            dyn += uint64_t(litFreq[i]) * ll[i];
            stat += uint64_t(litFreq[i]) * (i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8);
        }
        for (uint32_t i = 0; i < 30; ++i) {
            dyn += uint64_t(distFreq[i]) * dl[i];
            stat += uint64_t(distFreq[i]) * 5;
        }
        uint64_t optBytes = (dyn + 3 + 7) >> 3;
        const uint64_t statBytes = (stat + 3 + 7) >> 3;
        if (statBytes <= optBytes) optBytes = statBytes;
        const uint64_t storedLen = uint64_t(long(strstart) - blockStart);

        // Stored wins ties, and it needs the block's bytes to still be in the window. The 4 counts
        // the LEN and NLEN bytes.
        if (blockStart >= 0 && storedLen + 4 <= optBytes) {
            const uint8_t* p = &win[size_t(blockStart)];
            uint64_t left = storedLen;
            do {
                const uint32_t n = uint32_t(std::min<uint64_t>(left, 65535));
                left -= n;
                // Each chunk holds at most 65535 bytes, and only the last chunk of the last block
                // carries the final flag.
                putBits((last && left == 0) ? 1 : 0, 3);
                alignByte();
                putByte(uint8_t(n));
                putByte(uint8_t(n >> 8));
                putByte(uint8_t(~n));
                putByte(uint8_t(~n >> 8));
                for (uint32_t i = 0; i < n; ++i) putByte(p[i]);
                p += n;
            } while (left);
        } else if (statBytes == optBytes) {
            // Reached when the fixed cost is no larger than the dynamic one. Bit 0 is the final
            // flag and type 1 sits in bits 1-2.
            putBits((last ? 1 : 0) | 2, 3);
            static const auto fixed = [] {
                struct F {
                    uint8_t ll[288], dl[30];
                    uint16_t lc[288], dc[30];
                } f{};
                for (uint32_t i = 0; i < 288; ++i) f.ll[i] = uint8_t(i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8);
                std::fill(f.dl, f.dl + 30, 5);
                assignCodes(f.ll, 288, f.lc);
                assignCodes(f.dl, 30, f.dc);
                return f;
            }();
            writeSymbols(fixed.lc, fixed.ll, fixed.dc, fixed.dl);
        } else {
            putBits((last ? 1 : 0) | 4, 3);
            putBits(hlit - 257, 5);
            putBits(hdist - 1, 5);
            putBits(hclen - 4, 4);
            for (uint32_t i = 0; i < hclen; ++i) putBits(bl[kBlOrder[i]], 3);
            uint16_t blc[19];
            assignCodes(bl, 19, blc);
            for (uint32_t i = 0; i < nops; ++i) putBits(blc[opSym[i]] | uint32_t(opExtra[i]) << bl[opSym[i]], bl[opSym[i]] + kBlExtra[opSym[i]]);
            uint16_t lc[288], dc[30];
            assignCodes(ll, 286, lc);
            assignCodes(dl, 30, dc);
            writeSymbols(lc, ll, dc, dl);
        }
        std::memset(litFreq, 0, sizeof litFreq);
        std::memset(distFreq, 0, sizeof distFreq);
        symCount = 0;
        blockStart = long(strstart);
    }

    // ------------------------------------------------------------ matchers
    // Returns once more input is needed (or, when finishing, at the end).
    void greedy(bool flush) {
        for (;;) {
            if (lookahead < kMinLookahead) {
                fillWindow();
                // Without flush it returns to wait for more input; with flush it goes on until the
                // lookahead is empty.
                if (lookahead < kMinLookahead && !flush) return;
                if (lookahead == 0) return;
            }
            uint32_t hashHead = 0;
            latest3 = 0;
            if (lookahead >= kMinMatch) hashHead = insert(strstart);
            matchLength = 0;
            if ((hashHead != 0 || latest3 != 0) && cfg.chain && strategy != 2)
                matchLength = longestMatch(hashHead);
            bool full;
            if (matchLength >= kMinMatch) {
                full = tallyMatch(strstart - matchStart, matchLength - kMinMatch);
                lookahead -= matchLength;
                // Short matches insert every covered position. With a match of 4 at s, positions
                // s+1 to s+3 go into the chains and strstart ends at s+4.
                if (matchLength <= cfg.lazy && lookahead >= kMinMatch) {
                    --matchLength;
                    do insert(++strstart);
                    while (--matchLength);
                    ++strstart;
                } else {
                    strstart += matchLength;
                    matchLength = 0;
                }
            } else {
                full = tallyLit(win[strstart]);
                --lookahead;
                ++strstart;
            }
            if (full) flushBlock(false);
        }
    }

    void lazy(bool flush) {
        for (;;) {
            if (lookahead < kMinLookahead) {
                fillWindow();
                if (lookahead < kMinLookahead && !flush) return;
                if (lookahead == 0) break;
            }
            uint32_t hashHead = 0;
            latest3 = 0;
            if (lookahead >= kMinMatch) hashHead = insert(strstart);
            prevLength = matchLength;
            prevMatch = matchStart;
            matchLength = kMinMatch - 1;
            // The search runs only while the previous match is shorter than cfg.lazy; otherwise
            // that match is kept without looking further.
            if ((hashHead != 0 || latest3 != 0) && prevLength < cfg.lazy && strategy != 2) {
                matchLength = longestMatch(hashHead);
                // With strategy 1, any match up to 5 bytes is dropped. Otherwise only a 3-byte
                // match more than 4096 back is dropped.
                if (matchLength <= 5 && (strategy == 1 || (matchLength == kMinMatch && strstart - matchStart > 4096)))
                    matchLength = kMinMatch - 1;
            }
            // The previous match, which starts at strstart - 1, is sent when the one found here is
            // not longer.
            if (prevLength >= kMinMatch && matchLength <= prevLength) {
                const uint32_t maxInsert = strstart + lookahead - kMinMatch;
                const bool full = tallyMatch(strstart - 1 - prevMatch, prevLength - kMinMatch);
                // One byte of the match was consumed on the last step. For prevLength 5 found at p
                // - 1: lookahead drops by 4, positions p+1 to p+3 are inserted, and strstart ends
                // at p+4.
                lookahead -= prevLength - 1;
                prevLength -= 2;
                do {
                    if (++strstart <= maxInsert) insert(strstart);
                } while (--prevLength != 0);
                matchAvailable = false;
                matchLength = kMinMatch - 1;
                ++strstart;
                if (full) flushBlock(false);
            } else if (matchAvailable) {
                if (tallyLit(win[strstart - 1])) flushBlock(false);
                ++strstart;
                --lookahead;
            } else {
                matchAvailable = true;
                ++strstart;
                --lookahead;
            }
        }
        if (matchAvailable) {
            tallyLit(win[strstart - 1]);
            matchAvailable = false;
        }
    }

    void run(bool flush) {
        if (level <= 3) greedy(flush);
        else lazy(flush);
    }
};

// The other arguments are ignored. Level is clamped to 0-9 and strategy to 0-2.
ZIPCompress::ZIPCompress(int level, int, int, int, int strategy) : state_(std::make_unique<State>()) {
    state_->level = std::clamp(level, 0, 9);
    state_->strategy = std::clamp(strategy, 0, 2);
}
ZIPCompress::~ZIPCompress() = default;

void ZIPCompress::begin(uint32_t, uint32_t) {
    State& s = *state_;
    s.dest = dest_;
    s.cfg = kConfig[s.level];
    std::fill(s.head.begin(), s.head.end(), 0);
    std::fill(s.prev.begin(), s.prev.end(), 0);
    std::fill(s.head3.begin(), s.head3.end(), 0);
    std::fill(s.prev3.begin(), s.prev3.end(), 0);
    s.latest3 = 0;
    s.strstart = s.lookahead = s.matchStart = s.matchLength = 0;
    // Greedy mode never changes prevLength, so its searches always start from best 2.
    s.prevLength = kMinMatch - 1;
    s.matchAvailable = false;
    s.blockStart = 0;
    s.symCount = 0;
    std::memset(s.litFreq, 0, sizeof s.litFreq);
    std::memset(s.distFreq, 0, sizeof s.distFreq);
    s.bitBuf = 0;
    s.bitCount = 0;
    s.outPos = 0;
    s.s1 = 1;
    s.s2 = 0;
    // A 32 KB window is always used, so the header always says so.
    const uint32_t cmf = (15 - 8) * 16 + 8;
    // FLEVEL comes from the level: 1-2 give 0, 3-4 give 1, 5-6 give 2, and 7-9 give 3. Level 0
    // wraps in the unsigned arithmetic and also gives 3.
    const uint32_t flg = std::min((unsigned(s.level) - 1) / 2, 3u) * 64;
    // Rounds up to the next multiple of 31, as the header check requires. At level 9, 30912 rounds
    // up to 30938, which is bytes 0x78 0xDA.
    const uint32_t h = ((cmf * 256 + flg) / 31 + 1) * 31;
    s.putByte(uint8_t(h >> 8));
    s.putByte(uint8_t(h));
}

void ZIPCompress::encode(const uint8_t* data, uint32_t length) {
    State& s = *state_;
    s.in = data;
    s.inLeft = length;
    while (s.inLeft) s.run(false);
}

void ZIPCompress::finish(bool) {
    State& s = *state_;
    // With no more input, run(true) codes the rest of the lookahead before the final block is
    // flushed.
    s.inLeft = 0;
    s.run(true);
    s.flushBlock(true);
    s.alignByte();
    const uint32_t a = s.s2 << 16 | s.s1;
    for (int i = 3; i >= 0; --i) s.putByte(uint8_t(a >> (8 * i)));
    s.emitOut();
}

}  // namespace tabrix
