// The bit reader and Huffman tables the residual decoders of the pack and
// of the 64Base extension share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/streams.h"
#include "formats/pcd/pcd.h"

namespace tabrix::photocd {

// The next 32 bits of a byte string, most significant first; zeros past the end.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint32_t peek() const {
        const size_t byte = size_t(pos_ >> 3);
        uint64_t v = 0;
        if (byte + 8 <= size_) {
            for (int i = 0; i < 8; ++i) v = (v << 8) | data_[byte + i];
        } else {
            for (size_t i = 0; i < 8; ++i) v = (v << 8) | (byte + i < size_ ? data_[byte + i] : 0);
        }
        return uint32_t((v << (pos_ & 7)) >> 32);
    }
    void skip(uint32_t bits) { pos_ += bits; }
    uint64_t position() const { return pos_; }
    void setPosition(uint64_t bits) { pos_ = bits; }
    bool past() const { return pos_ > uint64_t(size_) * 8; }
    bool atEnd() const { return pos_ >= uint64_t(size_) * 8; }
    // At a synch mark: 0xFFFFFE, 23 ones and a zero.
    bool atSynch() const { return (peek() & 0xFFFFFF00u) == 0xFFFFFE00u; }
    bool findSynch(uint64_t within) {
        for (uint64_t i = 0; i <= within && !past(); ++i, ++pos_)
            if (atSynch()) return true;
        return false;
    }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t pos_ = 0;
};

// One table as a 16-bit lookup: code length in the high byte, the signed
// difference in the low byte, 0 where no code starts.
using Lookup = std::vector<uint16_t>;

// Bytes: entries - 1, then per entry code length - 1, the code in 16 bits
// aligned to the top, and the difference. Returns the offset past the table.
size_t readTable(const uint8_t* data, size_t size, size_t at, Lookup& lookup);

// Adds `count` coded differences to q. Throws LineLength at a synch mark
// inside the codes, HuffmanTable at a bit pattern no code starts, EndOfFile
// when the data ends first.
void addCodes(BitReader& bits, const Lookup& table, uint8_t* q, uint32_t count);

}  // namespace tabrix::photocd
