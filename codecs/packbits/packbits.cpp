#include "codecs/packbits/packbits.h"

#include <algorithm>
#include <cstring>

namespace tabrix {

namespace {

using Pattern = uint8_t __attribute__((vector_size(16)));

inline Pattern broadcast(uint8_t v) {
    Pattern p = {};
    return p + v;
}

// Packets are at most 128 bytes and mostly short: fixed-size moves that
// overlap at the ends copy or fill exactly n bytes without a library call and
// without touching anything outside [d, d + n) or [s, s + n).
template <size_t N>
inline void move(uint8_t* d, const uint8_t* s) {
    std::memcpy(d, s, N);
}

inline void copyPacket(uint8_t* d, const uint8_t* s, uint32_t n) {
    if (n >= 16) {
        for (uint32_t i = 0; i + 16 < n; i += 16) move<16>(d + i, s + i);
        move<16>(d + n - 16, s + n - 16);
    } else if (n >= 8) {
        move<8>(d, s);
        move<8>(d + n - 8, s + n - 8);
    } else if (n >= 4) {
        move<4>(d, s);
        move<4>(d + n - 4, s + n - 4);
    } else if (n >= 2) {
        move<2>(d, s);
        move<2>(d + n - 2, s + n - 2);
    } else {
        *d = *s;
    }
}

inline void fillPacket(uint8_t* d, uint8_t v, uint32_t n) {
    // The pattern stays in registers: read back from memory at each size it
    // costs a store-to-load stall per run.
    if (n >= 16) {
        const Pattern p = broadcast(v);
        for (uint32_t i = 0; i + 16 < n; i += 16) std::memcpy(d + i, &p, 16);
        std::memcpy(d + n - 16, &p, 16);
        return;
    }
    const uint64_t p = 0x0101010101010101ull * v;
    if (n >= 8) {
        std::memcpy(d, &p, 8);
        std::memcpy(d + n - 8, &p, 8);
    } else if (n >= 4) {
        const uint32_t q = uint32_t(p);
        std::memcpy(d, &q, 4);
        std::memcpy(d + n - 4, &q, 4);
    } else if (n >= 2) {
        const uint16_t q = uint16_t(p);
        std::memcpy(d, &q, 2);
        std::memcpy(d + n - 2, &q, 2);
    } else {
        *d = v;
    }
}

// Whole 16-byte pieces, up to 15 bytes past n: for packets well inside both
// the window and the output, where the next packet overwrites what ran over.
inline void copyOver(uint8_t* d, const uint8_t* s, uint32_t n) {
    uint32_t i = 0;
    do {
        move<16>(d + i, s + i);
        i += 16;
    } while (i < n);
}

inline void fillOver(uint8_t* d, uint8_t v, uint32_t n) {
    const Pattern p = broadcast(v);
    uint32_t i = 0;
    do {
        std::memcpy(d + i, &p, 16);
        i += 16;
    } while (i < n);
}

// Keeps the window's cursor in a register; every path that may leave the
// loop (fill, throw, return) writes it back first.
struct Window {
    DecompressionMethod::DataSource& src;
    uint8_t* at;
    uint8_t* end;

    explicit Window(DecompressionMethod::DataSource& s) : src(s), at(s.cursor()), end(s.windowEnd) {}
    void sync() { src.cursor() = at; }
    void refill() {
        sync();
        src.fill();
        at = src.cursor();
        end = src.windowEnd;
    }
    uint8_t byte() {
        if (at == end) refill();
        return *at++;
    }
    // Copies n bytes across as many windows as it takes, out advancing with
    // them, so that after a throw it marks the first byte not produced.
    void copy(uint8_t*& out, uint32_t n) {
        while (n) {
            if (at == end) refill();
            const uint32_t k = std::min(n, uint32_t(end - at));
            std::memcpy(out, at, k);
            out += k;
            at += k;
            n -= k;
        }
    }
    void skip(uint32_t n) {
        while (n) {
            if (at == end) refill();
            const uint32_t k = std::min(n, uint32_t(end - at));
            at += k;
            n -= k;
        }
    }
};

}  // namespace

void PackBitsDecode::begin(uint32_t, uint32_t) {
    owedLiteral_ = owedRun_ = 0;
}

void PackBitsDecode::decode(uint8_t* out, uint32_t count) {
    if (count == 0) return;
    uint8_t* const outEnd = out + count;
    Window w(*source_);
    // out advances with every byte produced; count is what is still to come.
    try {
        if (owedLiteral_) {
            const uint32_t n = std::min(owedLiteral_, count);
            owedLiteral_ -= n;  // first: bytes that fail to come are not owed twice
            w.copy(out, n);
            count -= n;
        }
        if (owedRun_ && count) {
            const uint32_t n = std::min(owedRun_, count);
            fillPacket(out, runValue_, n);
            owedRun_ -= n;
            out += n;
            count -= n;
        }
        // The largest packet (a control byte and 128 literal bytes, read and
        // written in whole 16-byte pieces) fits in the window and the output.
        constexpr uint32_t kLargest = 128;
        if (count >= kLargest && uint32_t(w.end - w.at) > kLargest) {
            do {
                const uint32_t control = *w.at++;
                if (control < 128) {
                    const uint32_t length = control + 1;
                    copyOver(out, w.at, length);
                    w.at += length;
                    out += length;
                    count -= length;
                } else if (control > 128) {
                    const uint32_t length = 257 - control;
                    fillOver(out, *w.at++, length);
                    out += length;
                    count -= length;
                }
            } while (count >= kLargest && uint32_t(w.end - w.at) > kLargest);
        }
        while (count) {
            const uint32_t control = w.byte();
            if (control < 128) {
                const uint32_t length = control + 1;
                if (length <= count) {
                    if (uint32_t(w.end - w.at) >= length) {
                        copyPacket(out, w.at, length);
                        w.at += length;
                        out += length;
                    } else {
                        w.copy(out, length);
                    }
                    count -= length;
                    continue;
                }
                if (crossing_ == Crossing::Reject) {
                    w.sync();
                    throw PACKBITSERROR::Corrupt;
                }
                if (crossing_ == Crossing::Carry) owedLiteral_ = length - count;
                w.copy(out, count);
                if (crossing_ == Crossing::Cut) w.skip(length - count);
                count = 0;
            } else if (control > 128) {
                uint32_t length = 257 - control;
                if (length > count && crossing_ == Crossing::Reject) {
                    w.sync();
                    throw PACKBITSERROR::Corrupt;
                }
                const uint8_t value = w.byte();
                if (length > count) {
                    if (crossing_ == Crossing::Carry) {
                        owedRun_ = length - count;
                        runValue_ = value;
                    }
                    length = count;
                }
                fillPacket(out, value, length);
                out += length;
                count -= length;
            }
        }
    } catch (...) {
        // The bytes not produced read as nothing decoded, whatever the
        // buffer held (and whatever a whole-piece copy ran over).
        std::memset(out, 0, size_t(outEnd - out));
        throw;
    }
    w.sync();
}

void PackBitsEncode::encode(const uint8_t* data, uint32_t length) {
    constexpr uint32_t kMaxPacket = 128;
    uint32_t i = 0;
    while (i < length) {
        const uint32_t limit = std::min(kMaxPacket, length - i);
        if (limit >= 2 && data[i + 1] == data[i]) {
            uint32_t run = 2;
            while (run < limit && data[i + run] == data[i]) ++run;
            dest_->putByte(uint8_t(257 - run));
            dest_->putByte(data[i]);
            i += run;
            continue;
        }
        // A pair stays inside a literal; only three equal bytes are worth
        // ending it for, since a two-byte run costs as much as the pair.
        uint32_t literal = 1;
        while (literal < limit) {
            const uint32_t p = i + literal;
            if (p + 2 < length && data[p] == data[p + 1] && data[p] == data[p + 2]) break;
            ++literal;
        }
        dest_->putByte(uint8_t(literal - 1));
        dest_->write(data + i, literal);
        i += literal;
    }
}

}  // namespace tabrix
