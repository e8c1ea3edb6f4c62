#include "codecs/lzw/lzw.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tabrix {

namespace {

constexpr uint32_t kMaxWidth = 12;

#define TABRIX_LZW_INLINE __attribute__((always_inline))

// Bit buffers and string tails are moved as little-endian words.
static_assert(std::endian::native == std::endian::little);

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Code sizes above 11 leave no room for a single table entry under 4096.
uint32_t checkedCodeSize(uint32_t codeSize) {
    if (codeSize < 1 || codeSize > 11) throw LZWERROR::Corrupt;
    return codeSize;
}

}  // namespace

// ---------------------------------------------------------------- LZWCompress

// Keeps the destination cursor and the bit accumulator in locals while a call
// runs; save() hands them back.
class LZWCompress::BitWriter {
public:
    explicit BitWriter(LZWCompress& owner)
        : owner_(owner),
          dest_(*owner.dest_),
          cur_(dest_.cursor()),
          end_(dest_.windowEnd),
          buf_(owner.bitBuffer_),
          count_(owner.bitCount_),
          tiff_(owner.tiff_) {}

    // Complete bytes go out at once (the stream is that of a byte-wise
    // packer); fewer than 8 bits stay in the buffer. With room for 4 bytes in
    // the window, one 4-byte store writes them: bytes past the cursor are
    // free space, overwritten by the next code.
    TABRIX_LZW_INLINE void put(uint32_t code, uint32_t width) {
        if (!tiff_) {
            buf_ |= code << count_;
            count_ += width;
            if (end_ - cur_ >= 4) [[likely]] {
                const uint32_t b = buf_;
                std::memcpy(cur_, &b, 4);  // little-endian: the oldest bits first
                cur_ += count_ >> 3;
                buf_ >>= count_ & ~7u;
                count_ &= 7;
                return;
            }
            while (count_ >= 8) {
                byte(uint8_t(buf_));
                buf_ >>= 8;
                count_ -= 8;
            }
            return;
        }
        buf_ = (buf_ << width) | code;
        count_ += width;
        if (end_ - cur_ >= 4) [[likely]] {
            const uint32_t top = __builtin_bswap32(buf_ << (32 - count_));
            std::memcpy(cur_, &top, 4);  // the oldest bits first
            cur_ += count_ >> 3;
            count_ &= 7;
            return;
        }
        while (count_ >= 8) {
            byte(uint8_t(buf_ >> (count_ - 8)));
            count_ -= 8;
        }
    }

    // Pads to a whole byte and writes it.
    void flushBits() {
        if (count_) byte(uint8_t(tiff_ ? buf_ << (8 - count_) : buf_));
        buf_ = 0;
        count_ = 0;
    }

    void save() {
        dest_.cursor() = cur_;
        owner_.bitBuffer_ = buf_;
        owner_.bitCount_ = count_;
    }

private:
    void byte(uint8_t b) {
        if (cur_ == end_) {
            dest_.cursor() = cur_;
            dest_.flush();
            cur_ = dest_.cursor();
            end_ = dest_.windowEnd;
        }
        *cur_++ = b;
    }
    LZWCompress& owner_;
    DataDest& dest_;
    uint8_t* cur_;
    uint8_t* end_;
    uint32_t buf_;
    uint32_t count_;
    const bool tiff_;
};

LZWCompress::LZWCompress(uint32_t codeSize, bool tiffMode)
    : codeSize_(checkedCodeSize(codeSize)),
      clear_(1u << codeSize_),
      endCode_(clear_ + 1),
      firstFree_(clear_ + 2),
      tiff_(tiffMode),
      maxCode_(tiffMode ? 4093 : 4096) {
    std::memset(table_, 0xFF, sizeof table_);
    width_ = codeSize_ + 1;
}

void LZWCompress::begin(uint32_t, uint32_t) {
    width_ = codeSize_ + 1;
    prefix_ = kNone;
    bitBuffer_ = 0;
    bitCount_ = 0;
}

void LZWCompress::encode(const uint8_t* data, uint32_t length) {
    if (length == 0) return;
    BitWriter out(*this);
    const uint8_t* p = data;
    const uint8_t* const e = data + length;
    uint32_t* const table = table_;
    const uint32_t tiff = tiff_ ? 1 : 0;
    const uint32_t maxCode = maxCode_;
    uint32_t prefix = prefix_;
    uint32_t next = nextCode_;
    uint32_t width = width_;
    uint32_t limit = widthLimit_;

    auto reset = [&] {
        out.put(clear_, width);
        std::memset(table_, 0xFF, sizeof table_);
        next = firstFree_;
        width = codeSize_ + 1;
        limit = (1u << width) - tiff;
    };

    if (prefix == kNone) {
        reset();
        prefix = *p++;
    }
    while (p < e) {
        const uint32_t c = *p++;
        const uint32_t key = (c << 12) | prefix;
        // Multiplicative hashing spreads the 20-bit keys over the slots;
        // collisions go to the next slot.
        uint32_t h = (key * 0x9E3779B1u) >> (32 - 14);
        uint32_t slot = table[h];
        if ((slot >> 12) == key && slot != kEmpty) {
            prefix = slot & 0xFFF;
            continue;
        }
        if (slot != kEmpty) {
            do {
                h = (h + 1) & (kHashSize - 1);
                slot = table[h];
            } while (slot != kEmpty && (slot >> 12) != key);
            if (slot != kEmpty) {
                prefix = slot & 0xFFF;
                continue;
            }
        }
        out.put(prefix, width);
        prefix = c;
        table[h] = (key << 12) | (next & 0xFFF);
        ++next;
        if (next > maxCode) {
            reset();
        } else if (next > limit) {
            ++width;
            limit = (1u << width) - tiff;
        }
    }

    prefix_ = prefix;
    nextCode_ = next;
    width_ = width;
    widthLimit_ = limit;
    out.save();
}

void LZWCompress::finish(bool) {
    BitWriter out(*this);
    if (prefix_ != kNone) {
        out.put(prefix_, width_);
        // The decoder enters one more string when it reads this code (unless it
        // is the first after a clear) and widens by the same rule before it
        // reads the end code; the end code must be written at that width.
        if (nextCode_ != firstFree_ && nextCode_ >= widthLimit_ && width_ < kMaxWidth) {
            ++width_;
            widthLimit_ = (1u << width_) - (tiff_ ? 1 : 0);
        }
        prefix_ = kNone;
    }
    out.put(endCode_, width_);
    out.flushBits();
    out.save();
}

// ---------------------------------------------------------------- LZWDecompress

LZWDecompress::LZWDecompress(uint32_t codeSize, bool earlyChange, bool oldStyleDetection)
    : codeSize_(checkedCodeSize(codeSize)),
      clear_(1u << codeSize_),
      endCode_(clear_ + 1),
      firstFree_(clear_ + 2),
      earlyChange_(earlyChange),
      oldStyle_(oldStyleDetection),
      nextWhenFull_(earlyChange ? 0 : 4096) {
    // Single-byte strings never change; entries above them are written before
    // any code can reach them.
    for (uint32_t r = 0; r < 4097; ++r) {
        tail_[r] = r & 0xFF;
        prefix_[r] = 0;
        lengthM1_[r] = 0;
    }
    msb_ = earlyChange ? 1 : 0;
    resetState();
}

void LZWDecompress::resetState() {
    previous_ = 0;
    firstByte_ = 0;
    ended_ = false;
    width_ = codeSize_ + 1;
    mask_ = (1u << width_) - 1;
    limit_ = mask_ - msb_;
    nextCode_ = firstFree_;
    pendingStart_ = pendingEnd_ = 0;
}

void LZWDecompress::begin(uint32_t, uint32_t) {
    msb_ = earlyChange_ ? 1 : 0;
    bitBuffer_ = 0;
    bitCount_ = 0;
    if (oldStyle_ && codeSize_ == 8) {
        // An old-style stream starts with the clear code 256 packed least
        // significant bit first: 0x00, then a byte with its low bit set.
        const uint64_t b0 = source_->getByte();
        const uint64_t b1 = source_->getByte();
        bitCount_ = 16;
        if (b0 == 0 && (b1 & 1)) {
            msb_ = 0;
            bitBuffer_ = b1 << 8;
        } else {
            msb_ = 1;
            bitBuffer_ = (b0 << 56) | (b1 << 48);
        }
    }
    resetState();
}

void LZWDecompress::decode(uint8_t* out, uint32_t count) {
    if (ended_ || count == 0) return;
    uint8_t* o = out;
    uint8_t* const oEnd = out + count;
    for (;;) {
        if (pendingStart_ < pendingEnd_) {
            const uint32_t n = std::min(uint32_t(oEnd - o), pendingEnd_ - pendingStart_);
            std::memcpy(o, pending_ + pendingStart_, n);
            pendingStart_ += n;
            o += n;
            if (o == oEnd) return;
        }
        if (ended_) return;
        const uint32_t want = std::min(uint32_t(oEnd - o), kRun);
        pendingStart_ = 0;
        try {
            pendingEnd_ = msb_ ? expand<true>(want) : expand<false>(want);
        } catch (...) {
            // What was decoded before the error still reaches out, as it would
            // from a decoder that writes there directly.
            const uint32_t n = std::min(uint32_t(oEnd - o), pendingEnd_);
            std::memcpy(o, pending_, n);
            pendingStart_ = n;
            throw;
        }
    }
}

// Expands codes into pending_ until at least `want` bytes are there or the end
// code comes; returns the number of bytes. All state lives in locals and goes
// back to the members (the cursor to the source) before anything that may
// throw or return. Within the current window up to 7 bytes are read ahead
// into the bit buffer; a new window is asked for only when a code needs it.
template <bool Msb>
uint32_t LZWDecompress::expand(uint32_t want) {
    DataSource& src = *source_;
    uint8_t* cur = src.cursor();
    uint8_t* end = src.windowEnd;
    uint64_t buf = bitBuffer_;
    uint32_t bits = bitCount_;
    uint32_t width = width_;
    uint32_t mask = mask_;
    uint32_t limit = limit_;
    uint32_t next = nextCode_;
    uint32_t prev = previous_;
    uint32_t prevFirst = firstByte_;
    uint64_t* const tail = tail_;
    uint16_t* const prefix = prefix_;
    uint16_t* const lengthM1 = lengthM1_;
    const uint32_t clear = clear_;
    const uint32_t endCode = endCode_;
    constexpr uint32_t msb = Msb ? 1 : 0;
    uint8_t* const base = pending_;
    uint8_t* const target = base + want;
    uint8_t* p = base;

    // Inlined everywhere so that no local has to live in memory.
    auto save = [&]() TABRIX_LZW_INLINE {
        src.cursor() = cur;
        bitBuffer_ = buf;
        bitCount_ = bits;
        width_ = width;
        mask_ = mask;
        limit_ = limit;
        nextCode_ = next;
        previous_ = prev;
        firstByte_ = uint8_t(prevFirst);
        pendingEnd_ = uint32_t(p - base);
    };
    auto fail = [&]() TABRIX_LZW_INLINE {
        save();
        throw LZWERROR::Corrupt;
    };
    auto readCode = [&]() TABRIX_LZW_INLINE -> uint32_t {
        // Topped up only when a code needs it: four or five codes share one
        // load, which keeps it off the chain from one code to the next.
        if (bits >= width) {
        } else if (end - cur >= 8) [[likely]] {
            // Top the buffer up to 56..63 bits; the bits above the count
            // already hold the next byte's low bits, so OR-ing it again is harmless.
            if constexpr (Msb)
                buf |= __builtin_bswap64(load64(cur)) >> bits;
            else
                buf |= load64(cur) << bits;
            cur += (63 - bits) >> 3;
            bits |= 56;
        } else {
            while (bits < width) {
                if (cur == end) {
                    save();
                    src.fill();
                    cur = src.cursor();
                    end = src.windowEnd;
                }
                if constexpr (Msb)
                    buf |= uint64_t(*cur++) << (56 - bits);
                else
                    buf |= uint64_t(*cur++) << bits;
                bits += 8;
            }
        }
        uint32_t code;
        if constexpr (Msb) {
            code = uint32_t(buf >> (64 - width));
            buf <<= width;
        } else {
            code = uint32_t(buf) & mask;
            buf >>= width;
        }
        bits -= width;
        return code;
    };

    for (;;) {
        uint32_t c = readCode();
        if (c - clear < 2) [[unlikely]] {
            if (c == endCode) {
                ended_ = true;
                break;
            }
            next = firstFree_;
            width = codeSize_ + 1;
            mask = (1u << width) - 1;
            limit = mask - msb;
            // A clear or end code right after a clear keeps its meaning.
            do c = readCode();
            while (c == clear);
            if (c == endCode) {
                ended_ = true;
                break;
            }
            if (c >= next) fail();
            prev = c;
            prevFirst = c;
            *p++ = uint8_t(c);
            if (p >= target) break;
            continue;
        }
        if (c > next) [[unlikely]]
            fail();

        // The code not yet in the table (KwKwK) is the previous string
        // followed by its own first byte.
        const uint32_t kwk = c == next ? 1 : 0;
        const uint32_t k = kwk ? prev : c;
        const uint32_t lenM1 = lengthM1[k];
        // Only the last entry, reused at width 12 (TIFF), can refer to itself; its
        // length is marked endless, so no expansion ever runs past kMaxString.
        if (lenM1 + kwk >= kMaxString) [[unlikely]]
            fail();
        // The last chunk first, then whole chunks towards the front; bytes a
        // store writes past the string are overwritten by the next one.
        uint8_t* q = p + (lenM1 & ~7u);
        store64(q, tail[k]);
        for (uint32_t a = prefix[k]; q > p; a = prefix[a]) {
            q -= 8;
            store64(q, tail[a]);
        }
        p[lenM1 + 1] = uint8_t(prevFirst);
        const uint32_t first = p[0];
        p += lenM1 + 1 + kwk;

        // Enter the previous string followed by this string's first byte.
        const uint32_t prevLen = lengthM1[prev] + 1u;
        const uint32_t r = prevLen & 7;
        tail[next] = (tail[prev] & ((uint64_t(1) << (8 * r)) - 1)) | (uint64_t(first) << (8 * r));
        prefix[next] = uint16_t(r ? prefix[prev] : prev);
        lengthM1[next] = prev == next || prevLen >= kMaxString ? kEndless : uint16_t(prevLen);
        ++next;
        prev = c;
        prevFirst = first;
        if (next > limit) [[unlikely]] {
            if (width < kMaxWidth) {
                ++width;
                mask = (1u << width) - 1;
                limit = mask - msb;
            } else {
                // Table full. GIF: new strings go to the scratch slot, which
                // no 12-bit code names. TIFF: each replaces the last entry.
                next = nextWhenFull_ ? nextWhenFull_ : limit;
            }
        }
        if (p >= target) break;
    }
    save();
    return uint32_t(p - base);
}

}  // namespace tabrix
