#include "codecs/packbits/packbits.h"

#include <algorithm>
#include <cstring>

namespace tabrix {

namespace {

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
    uint8_t pattern[16];
    std::memset(pattern, v, 16);
    if (n >= 16) {
        for (uint32_t i = 0; i + 16 < n; i += 16) move<16>(d + i, pattern);
        move<16>(d + n - 16, pattern);
    } else if (n >= 8) {
        move<8>(d, pattern);
        move<8>(d + n - 8, pattern);
    } else if (n >= 4) {
        move<4>(d, pattern);
        move<4>(d + n - 4, pattern);
    } else if (n >= 2) {
        move<2>(d, pattern);
        move<2>(d + n - 2, pattern);
    } else {
        *d = v;
    }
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
    // Copies n bytes across as many windows as it takes (out may be null to
    // pass over them).
    void copy(uint8_t* out, uint32_t n) {
        while (n) {
            if (at == end) refill();
            const uint32_t k = std::min(n, uint32_t(end - at));
            if (out) {
                std::memcpy(out, at, k);
                out += k;
            }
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
    Window w(*source_);
    if (owedLiteral_) {
        const uint32_t n = std::min(owedLiteral_, count);
        owedLiteral_ -= n;  // first: bytes that fail to come are not owed twice
        w.copy(out, n);
        out += n;
        count -= n;
    }
    if (owedRun_ && count) {
        const uint32_t n = std::min(owedRun_, count);
        fillPacket(out, runValue_, n);
        owedRun_ -= n;
        out += n;
        count -= n;
    }
    while (count) {
        const uint32_t control = w.byte();
        if (control < 128) {
            const uint32_t length = control + 1;
            if (length <= count) {
                if (uint32_t(w.end - w.at) >= length) {
                    copyPacket(out, w.at, length);
                    w.at += length;
                } else {
                    w.copy(out, length);
                }
                out += length;
                count -= length;
                continue;
            }
            if (crossing_ == Crossing::Reject) {
                w.sync();
                throw PACKBITSERROR::Corrupt;
            }
            if (crossing_ == Crossing::Carry) owedLiteral_ = length - count;
            w.copy(out, count);
            if (crossing_ == Crossing::Cut) w.copy(nullptr, length - count);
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
