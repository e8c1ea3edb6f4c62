#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "codecs/zip/zip.h"
#include "codecs/zip/zip_common.h"
#include "core/fuzzing.h"

namespace tabrix {

namespace {

static_assert(std::endian::native == std::endian::little);

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Tops a bit buffer up to 56..63 bits from eight readable bytes at in;
// returns how many bytes it took. The bits above the count
// already hold the next byte's low bits, so OR-ing it in again is harmless.
inline size_t topUp(uint64_t& bits, uint32_t& count, const uint8_t* in) {
    bits |= load64(in) << count;
    const size_t taken = (63 - count) >> 3;
    count |= 56;
    return taken;
}

// Table entry: bits 0-7 bits to drop, 8-15 operation, 16-31 value.
// Operation: 0-13 length/distance with that many extra bits, 15 end of block,
// 16 literal, 16 + n a sub-table of n index bits at value, 99 invalid.
constexpr uint32_t kOpEnd = 15, kOpLit = 16, kOpInvalid = 99;
constexpr uint32_t entry(uint32_t bits, uint32_t op, uint32_t value) { return bits | op << 8 | value << 16; }
inline uint32_t eBits(uint32_t e) { return e & 0xFF; }
inline uint32_t eOp(uint32_t e) { return (e >> 8) & 0xFF; }
inline uint32_t eVal(uint32_t e) { return e >> 16; }

constexpr uint32_t kLitBits = 11, kDistBits = 8, kLenBits = 7;
// Large enough for any code of 286 (or 30) symbols at these root sizes.
constexpr size_t kLitTableSize = 4096, kDistTableSize = 1024, kLenTableSize = 1 << kLenBits;

constexpr uint8_t kLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Builds a lookup table from code lengths. `sym` maps a symbol to its
// (operation, value) pair. Incomplete codes are accepted only when allowed or
// when the longest code has one bit (a single one-bit code).
template <typename SymFn>
void buildTable(const uint8_t* lengths, uint32_t n, uint32_t rootBits, uint32_t* table, size_t tableSize,
                bool mayBeIncomplete, bool mayBeEmpty, SymFn sym) {
    // Four partial counts, so that runs of one length do not wait on each other.
    uint16_t partial[4][16] = {};
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        ++partial[0][lengths[j]];
        ++partial[1][lengths[j + 1]];
        ++partial[2][lengths[j + 2]];
        ++partial[3][lengths[j + 3]];
    }
    for (; j < n; ++j) ++partial[0][lengths[j]];
    uint16_t count[16];
    for (uint32_t len = 0; len < 16; ++len)
        count[len] = uint16_t(partial[0][len] + partial[1][len] + partial[2][len] + partial[3][len]);
    count[0] = 0;
    int32_t left = 1;
    uint32_t maxLen = 0;
    for (uint32_t len = 1; len <= 15; ++len) {
        left <<= 1;
        left -= count[len];
        if (left < 0) throw ZIPERROR::TooManyCodes;
        if (count[len]) maxLen = len;
    }
    const bool empty = maxLen == 0;
    if (left > 0 && maxLen != 1 && !mayBeIncomplete && !(empty && mayBeEmpty)) throw ZIPERROR::IncompleteCodeSet;

    const uint32_t rootSize = 1u << rootBits;
    // A complete code covers every entry it can reach; only gaps need marking.
    const bool complete = left == 0;
    if (!complete) std::fill(table, table + rootSize, entry(1, kOpInvalid, 0));
    if (empty) return;

    // Symbols sorted by (length, symbol): canonical order.
    uint16_t offs[17] = {};
    for (uint32_t len = 1; len <= 15; ++len) offs[len + 1] = uint16_t(offs[len] + count[len]);
    uint16_t sorted[288];
    for (uint32_t i = 0; i < n; ++i)
        if (lengths[i]) sorted[offs[lengths[i]]++] = uint16_t(i);
    const uint32_t total = offs[16];

    uint16_t remaining[16];
    std::memcpy(remaining, count, sizeof remaining);
    uint32_t k = 0;
    if (complete) {
        // The short codes in one store each: a code of length L, stored at its
        // bit-reversed position in a table of 2^L entries, reaches every entry
        // it owns as the table doubles by copying itself up to the root size.
        // Streams of one strip each build a table every few thousand symbols.
        uint32_t len = lengths[sorted[0]];
        size_t end = size_t(1) << len;
        uint32_t reversed = 0;
        for (; k < total && lengths[sorted[k]] <= rootBits; ++k) {
            const uint32_t s = sorted[k];
            for (; len < lengths[s]; ++len, end <<= 1) std::memcpy(table + end, table, end * sizeof *table);
            const auto [op, value] = sym(s);
            table[reversed] = entry(len, op, value);
            --remaining[len];
            if (reversed == end - 1) {
                ++k;  // the last code of all
                break;
            }
            // The next code, counted with its bits reversed.
            const uint32_t bit = 1u << (31 - std::countl_zero(uint32_t(reversed ^ (end - 1))));
            reversed = (reversed & (bit - 1)) | bit;
        }
        for (; end < rootSize; end <<= 1) std::memcpy(table + end, table, end * sizeof *table);
    }

    // Canonical code of the next symbol, MSB first.
    uint16_t nextCode[17] = {};
    for (uint32_t len = 1, c = 0; len <= 15; ++len) {
        c = (c + count[len - 1]) << 1;
        nextCode[len] = uint16_t(c);
    }
    size_t used = rootSize;
    uint32_t curPrefix = ~0u, subBits = 0, subBase = 0;
    for (; k < total; ++k) {
        const uint32_t s = sorted[k];
        const uint32_t len = lengths[s];
        const uint32_t code = nextCode[len]++;
        const uint32_t r = (uint32_t(kBitReverse[code & 0xFF]) << 8 | kBitReverse[(code >> 8) & 0xFF]) >> (16 - len);
        const auto [op, value] = sym(s);
        if (len <= rootBits) {
            for (uint32_t i = r; i < rootSize; i += 1u << len) table[i] = entry(len, op, value);
        } else {
            const uint32_t prefix = r & (rootSize - 1);
            if (prefix != curPrefix) {
                curPrefix = prefix;
                // Size the sub-table so the codes sharing this prefix fill it.
                subBits = len - rootBits;
                int32_t room = 1 << subBits;
                for (uint32_t l = len;; ) {
                    room -= remaining[l];
                    if (room <= 0 || l >= maxLen) break;
                    ++l;
                    ++subBits;
                    room <<= 1;
                }
                subBase = uint32_t(used);
                used += size_t(1) << subBits;
                if (used > tableSize) throw ZIPERROR::BadData;  // cannot happen for valid lengths
                if (!complete) std::fill(table + subBase, table + used, entry(1, kOpInvalid, 0));
                table[prefix] = entry(rootBits, 16 + subBits, subBase);
            }
            const uint32_t sl = len - rootBits;
            for (uint32_t i = r >> rootBits; i < (1u << subBits); i += 1u << sl) table[subBase + i] = entry(sl, op, value);
        }
        --remaining[len];
    }
}

struct LenSym {
    std::pair<uint32_t, uint32_t> operator()(uint32_t s) const {
        if (s < 256) return {kOpLit, s};
        if (s == 256) return {kOpEnd, 0};
        if (s >= 286) return {kOpInvalid, 0};
        return {kLengthExtra[s - 257], kLengthBase[s - 257]};
    }
};
struct DistSym {
    std::pair<uint32_t, uint32_t> operator()(uint32_t s) const {
        if (s >= 30) return {kOpInvalid, 0};
        return {kDistExtra[s], kDistBase[s]};
    }
};
struct PlainSym {
    std::pair<uint32_t, uint32_t> operator()(uint32_t s) const { return {0, s}; }
};

}  // namespace

// Output is produced into `buf`, whose first 32 KB hold history once the
// buffer has slid; bytes between `dp` and `wp` are produced but not yet
// delivered. Symbols are decoded only with room for a longest match, so no
// match is ever split across calls.
struct ZIPDecompress::State {
    static constexpr size_t kHistory = 32768;
    static constexpr size_t kCap = kHistory + 4 * 65536;
    static constexpr size_t kSlack = 258 + 32;

    // Allocated once per decoder and reused by every stream it reads (TIFF
    // strips are often one row each); never read before it is written.
    std::unique_ptr<uint8_t[]> buf;
    size_t wp = 0, dp = 0;
    uint64_t bits = 0;
    uint32_t count = 0;
    uint32_t s1 = 1, s2 = 0;
    bool lastBlock = false, needHeader = true, streamEnded = false, started = false;
    uint32_t blockType = 0;
    uint32_t storedLeft = 0;
    uint32_t litTable[kLitTableSize];
    uint32_t distTable[kDistTableSize];

    DataSource* src = nullptr;

    void pullByte() {
        if (src->cursor() == src->windowEnd) src->fill();
        bits |= uint64_t(*src->cursor()++) << count;
        count += 8;
    }
    uint32_t take(uint32_t n) {
        while (count < n) pullByte();
        const uint32_t v = uint32_t(bits & ((uint64_t(1) << n) - 1));
        bits >>= n;
        count -= n;
        return v;
    }
    // One symbol, pulling bytes only as the code needs them.
    uint32_t decodeSlow(const uint32_t* table, uint32_t rootBits) {
        for (;;) {
            uint32_t e = table[bits & ((1u << rootBits) - 1)];
            if (eOp(e) > kOpLit && eOp(e) != kOpInvalid) {
                if (count >= rootBits) {
                    const uint32_t sb = eOp(e) - 16;
                    const uint32_t e2 = table[eVal(e) + ((bits >> rootBits) & ((1u << sb) - 1))];
                    if (rootBits + eBits(e2) <= count) {
                        if (eOp(e2) == kOpInvalid) throw ZIPERROR::BadData;
                        bits >>= rootBits + eBits(e2);
                        count -= rootBits + eBits(e2);
                        return e2;
                    }
                }
            } else if (eBits(e) <= count) {
                if (eOp(e) == kOpInvalid) throw ZIPERROR::BadData;
                bits >>= eBits(e);
                count -= eBits(e);
                return e;
            }
            if (count > 48) throw ZIPERROR::BadData;
            pullByte();
        }
    }

    void readHeader() {
        if (lastBlock) throw ZIPERROR::Incomplete;
        lastBlock = take(1) != 0;
        blockType = take(2);
        switch (blockType) {
            case 0: {
                const uint32_t drop = count & 7;
                bits >>= drop;
                count -= drop;
                const uint32_t len = take(16);
                const uint32_t nlen = take(16);
                if (nlen != (len ^ 0xFFFF)) throw ZIPERROR::BadData;
                storedLeft = len;
                break;
            }
            case 1: buildFixed(); break;
            case 2: readDynamic(); break;
            default: throw ZIPERROR::BadBlockType;
        }
        needHeader = false;
    }

    void buildFixed() {
        uint8_t lens[320];
        std::fill(lens, lens + 144, 8);
        std::fill(lens + 144, lens + 256, 9);
        std::fill(lens + 256, lens + 280, 7);
        std::fill(lens + 280, lens + 288, 8);
        buildTable(lens, 288, kLitBits, litTable, kLitTableSize, false, false, LenSym{});
        std::fill(lens, lens + 30, 5);
        buildTable(lens, 30, kDistBits, distTable, kDistTableSize, true, true, DistSym{});
    }

    void readDynamic() {
        const uint32_t nlit = take(5) + 257;
        const uint32_t ndist = take(5) + 1;
        const uint32_t nlen = take(4) + 4;
        if (nlit > 286 || ndist > 30) throw ZIPERROR::BadData;
        uint8_t clens[19] = {};
        for (uint32_t i = 0; i < nlen; ++i) clens[kLengthOrder[i]] = uint8_t(take(3));
        uint32_t lenTable[kLenTableSize + 64];
        buildTable(clens, 19, kLenBits, lenTable, sizeof lenTable / 4, false, false, PlainSym{});
        uint8_t lens[320] = {};
        uint32_t i = 0;
        while (i < nlit + ndist) {
            // A code of at most 7 bits and at most 7 extra bits: from a full
            // bit buffer they need no byte-by-byte pulls.
            if (count < 14 && src->windowEnd - src->cursor() >= 8) src->cursor() += topUp(bits, count, src->cursor());
            uint32_t sym;
            if (count >= 14) {
                const uint32_t e = lenTable[bits & (kLenTableSize - 1)];
                if (eOp(e) == kOpInvalid) throw ZIPERROR::BadData;
                bits >>= eBits(e);
                count -= eBits(e);
                sym = eVal(e);
            } else {
                sym = eVal(decodeSlow(lenTable, kLenBits));
            }
            if (sym < 16) {
                lens[i++] = uint8_t(sym);
                continue;
            }
            uint32_t rep;
            uint8_t v = 0;
            if (sym == 16) {
                if (i == 0) throw ZIPERROR::BadData;
                v = lens[i - 1];
                rep = 3 + take(2);
            } else if (sym == 17) {
                rep = 3 + take(3);
            } else {
                rep = 11 + take(7);
            }
            if (i + rep > nlit + ndist) throw ZIPERROR::BadData;
            std::memset(lens + i, v, rep);
            i += rep;
        }
        if (lens[256] == 0) throw ZIPERROR::BadData;  // no end-of-block code
        buildTable(lens, nlit, kLitBits, litTable, kLitTableSize, false, false, LenSym{});
        buildTable(lens + nlit, ndist, kDistBits, distTable, kDistTableSize, false, true, DistSym{});
    }

    // Produces output until `target` is reached, the buffer is nearly full or
    // the final block ends.
    void produce(size_t target) {
        while (wp < target && wp + kSlack <= kCap) {
            if (needHeader) {
                if (lastBlock) {
                    streamEnded = true;
                    return;
                }
                readHeader();
                continue;
            }
            if (blockType == 0) {
                if (storedLeft == 0) {
                    needHeader = true;
                    continue;
                }
                // Whole bytes still in the bit buffer come first.
                while (count >= 8 && storedLeft && wp < kCap) {
                    buf[wp++] = uint8_t(bits);
                    bits >>= 8;
                    count -= 8;
                    --storedLeft;
                }
                if (storedLeft == 0) continue;
                if (src->cursor() == src->windowEnd) src->fill();
                const size_t n = std::min<size_t>({storedLeft, size_t(src->windowEnd - src->cursor()), kCap - wp});
                std::memcpy(&buf[wp], src->cursor(), n);
                src->cursor() += n;
                wp += n;
                storedLeft -= uint32_t(n);
                continue;
            }
            if (src->windowEnd - src->cursor() >= 16 && wp < kCap - kSlack) fast(target);
            else slowSymbol();
        }
    }

    void copyMatch(uint8_t* out, uint32_t dist, uint32_t len) {
        const uint8_t* from = out - dist;
        if (dist >= 8) {
            uint8_t* const e = out + len;
            do {
                std::memcpy(out, from, 8);
                out += 8;
                from += 8;
            } while (out < e);
        } else if (dist == 1) {
            std::memset(out, *from, len);
        } else {
            for (uint32_t i = 0; i < len; ++i) out[i] = from[i];
        }
    }

    void slowSymbol() {
        const uint32_t e = decodeSlow(litTable, kLitBits);
        const uint32_t op = eOp(e);
        if (op == kOpLit) {
            buf[wp++] = uint8_t(eVal(e));
            return;
        }
        if (op == kOpEnd) {
            needHeader = true;
            return;
        }
        const uint32_t len = eVal(e) + take(op);
        const uint32_t d = decodeSlow(distTable, kDistBits);
        const uint32_t dist = eVal(d) + take(eOp(d));
        if (dist > wp) throw ZIPERROR::BadData;
        copyMatch(&buf[wp], dist, len);
        wp += len;
    }

    // The hot loop: enough input for a whole symbol pair without refilling
    // the window, and room for the longest match with copy overrun.
    void fast(size_t target) {
        const uint8_t* in = src->cursor();
        const uint8_t* const in0 = in;
        const uint8_t* const inEnd = src->windowEnd - 8;
        uint8_t* const base = buf.get();
        uint8_t* out = base + wp;
        uint8_t* const outEnd = base + std::min(target, kCap - kSlack);
        uint64_t b = bits;
        uint32_t n = count;
        const uint32_t* const lt = litTable;
        const uint32_t* const dt = distTable;
        constexpr uint64_t lmask = (1u << kLitBits) - 1, dmask = (1u << kDistBits) - 1;
        while (in < inEnd && out < outEnd) {
            in += topUp(b, n, in);
            uint32_t e = lt[b & lmask];
            if (eOp(e) == kOpLit) {
                b >>= eBits(e);
                n -= eBits(e);
                *out++ = uint8_t(eVal(e));
                e = lt[b & lmask];
                if (eOp(e) == kOpLit) {
                    b >>= eBits(e);
                    n -= eBits(e);
                    *out++ = uint8_t(eVal(e));
                    e = lt[b & lmask];
                    if (eOp(e) == kOpLit) {
                        b >>= eBits(e);
                        n -= eBits(e);
                        *out++ = uint8_t(eVal(e));
                    }
                }
                continue;
            }
            if (eOp(e) > kOpLit) {
                if (eOp(e) == kOpInvalid) throw ZIPERROR::BadData;
                b >>= kLitBits;
                n -= kLitBits;
                e = lt[eVal(e) + (b & ((1u << (eOp(e) - 16)) - 1))];
                if (eOp(e) == kOpLit) {
                    b >>= eBits(e);
                    n -= eBits(e);
                    *out++ = uint8_t(eVal(e));
                    continue;
                }
                if (eOp(e) == kOpInvalid) throw ZIPERROR::BadData;
            }
            b >>= eBits(e);
            n -= eBits(e);
            if (eOp(e) == kOpEnd) {
                needHeader = true;
                break;
            }
            const uint32_t len = eVal(e) + uint32_t(b & ((1u << eOp(e)) - 1));
            b >>= eOp(e);
            n -= eOp(e);
            uint32_t d = dt[b & dmask];
            if (eOp(d) > kOpLit) {
                if (eOp(d) == kOpInvalid) throw ZIPERROR::BadData;
                b >>= kDistBits;
                n -= kDistBits;
                d = dt[eVal(d) + (b & ((1u << (eOp(d) - 16)) - 1))];
                if (eOp(d) == kOpInvalid) throw ZIPERROR::BadData;
            }
            b >>= eBits(d);
            n -= eBits(d);
            const uint32_t dist = eVal(d) + uint32_t(b & ((1u << eOp(d)) - 1));
            b >>= eOp(d);
            n -= eOp(d);
            if (dist > size_t(out - base)) throw ZIPERROR::BadData;
            const uint8_t* from = out - dist;
            if (dist >= 8) {
                uint8_t* const e2 = out + len;
                do {
                    std::memcpy(out, from, 8);
                    std::memcpy(out + 8, from + 8, 8);
                    out += 16;
                    from += 16;
                } while (out < e2);
                out = e2;
            } else if (dist == 1) {
                std::memset(out, *from, len);
                out += len;
            } else {
                for (uint32_t i = 0; i < len; ++i) out[i] = from[i];
                out += len;
            }
        }
        // Give back the whole bytes the bit buffer read ahead.
        const uint32_t back = std::min<uint32_t>(n >> 3, uint32_t(in - in0));
        in -= back;
        n -= back * 8;
        b &= (uint64_t(1) << n) - 1;
        src->cursor() = const_cast<uint8_t*>(in);
        bits = b;
        count = n;
        wp = size_t(out - base);
    }

    void deliver(uint8_t*& out, uint32_t& n) {
        const size_t k = std::min<size_t>(wp - dp, n);
        if (!k) return;
        std::memcpy(out, &buf[dp], k);
        adler32Update(s1, s2, out, k);
        dp += k;
        out += k;
        n -= uint32_t(k);
    }

    void slide() {
        const size_t keep = std::min(wp, kHistory);
        std::memmove(buf.get(), buf.get() + wp - keep, keep);
        wp = dp = keep;
    }

    void decode(uint8_t* out, uint32_t n) {
        for (;;) {
            deliver(out, n);
            if (n == 0) return;
            if (streamEnded) throw ZIPERROR::Incomplete;
            if (wp + kSlack > kCap) slide();
            produce(wp + n);
        }
    }
};

ZIPDecompress::ZIPDecompress() : state_(std::make_unique<State>()) {}
ZIPDecompress::~ZIPDecompress() = default;

void ZIPDecompress::begin(uint32_t, uint32_t) {
    State& s = *state_;
    s.src = source_;
    const uint32_t cmf = source_->getByte();
    const uint32_t flg = source_->getByte();
    if ((cmf * 256 + flg) % 31 != 0) throw ZIPERROR::HeaderCheck;
    if ((cmf & 15) != 8 || (cmf >> 4) > 7) throw ZIPERROR::BadMethod;
    if (!s.buf) s.buf.reset(new uint8_t[State::kCap + State::kSlack]);
    s.wp = s.dp = 0;
    s.bits = 0;
    s.count = 0;
    s.s1 = 1;
    s.s2 = 0;
    s.lastBlock = false;
    s.needHeader = true;
    s.streamEnded = false;
    s.storedLeft = 0;
    s.started = true;
}

void ZIPDecompress::decode(uint8_t* out, uint32_t count) {
    if (count == 0) return;
    state_->decode(out, count);
}

void ZIPDecompress::finish() {
    State& s = *state_;
    if (!s.started) return;
    // Output nobody asked for still counts towards the checksum.
    uint8_t scratch[1024];
    for (;;) {
        uint32_t k = uint32_t(std::min<size_t>(s.wp - s.dp, sizeof scratch));
        if (k) {
            uint8_t* p = scratch;
            s.deliver(p, k);
            continue;
        }
        if (s.streamEnded) break;
        if (s.wp + State::kSlack > State::kCap) s.slide();
        s.produce(s.wp + sizeof scratch);
    }
    s.started = false;
    const uint32_t drop = s.count & 7;
    s.bits >>= drop;
    s.count -= drop;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | s.take(8);
    if (kVerifyChecksums && v != (s.s2 << 16 | s.s1)) throw ZIPERROR::ChecksumMismatch;
}

}  // namespace tabrix
