// Overflow-checked size arithmetic for sizes that come from files.
#pragma once
#include <cstdint>
#include <optional>

namespace tabrix {

// a * b + c, or nothing when the result does not fit in 64 bits.
inline std::optional<uint64_t> mulAdd(uint64_t a, uint64_t b, uint64_t c = 0) {
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    uint64_t sum;
    if (__builtin_add_overflow(product, c, &sum)) return std::nullopt;
    return sum;
}

// True when a * b + c fits and is at most limit.
inline bool fitsWithin(uint64_t a, uint64_t b, uint64_t c, uint64_t limit) {
    auto r = mulAdd(a, b, c);
    return r && *r <= limit;
}

}  // namespace tabrix
