// Row conversions that every colour reader needs, kept fast in one place.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tabrix {

// Copies `count` three-byte pixels from src to dst with the first and third
// byte exchanged (RGB to BGR and back). src and dst are the same (a row
// converted where it lies) or do not overlap.
void swapTriples(uint8_t* dst, const uint8_t* src, size_t count);

// Interleaves three planes of `count` bytes into three-byte pixels: the
// first byte of each from a, the second from b, the third from c. The planes
// must not overlap dst.
void interleaveTriples(uint8_t* dst, const uint8_t* a, const uint8_t* b, const uint8_t* c, size_t count);

// Spreads `count` samples of 1, 2 or 4 bits, packed most significant first,
// into one byte each. Other depths return false and write nothing.
bool unpackSmallSamples(uint8_t* dst, const uint8_t* src, uint32_t bits, size_t count);

// Expands 8-bit indices into three bytes a pixel through a 256-entry
// table of colours (the three bytes of each entry in the order written).
class TripleTable {
public:
    explicit TripleTable(const uint8_t (&colours)[256][3]);
    // dst receives 3 * count bytes; src and dst must not overlap.
    void expand(uint8_t* dst, const uint8_t* src, size_t count) const;

private:
    uint8_t byPosition_[3][256];  // first, second and third byte of each entry
    uint8_t packed_[256][4];
    bool grey_ = false;  // every entry has three equal bytes
};

}  // namespace tabrix
