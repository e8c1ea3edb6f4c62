// Row conversions that every colour reader needs, kept fast in one place.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tabrix {

// Copies `count` three-byte pixels from src to dst with the first and third
// byte exchanged (RGB to BGR and back). src and dst must not overlap.
void swapTriples(uint8_t* dst, const uint8_t* src, size_t count);

// Spreads `count` samples of 1, 2 or 4 bits, packed most significant first,
// into one byte each. Other depths return false and write nothing.
bool unpackSmallSamples(uint8_t* dst, const uint8_t* src, uint32_t bits, size_t count);

}  // namespace tabrix
