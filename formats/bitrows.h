// Rows of 1-bit pixels, most significant bit first, spread to one byte a
// pixel through a table: eight pixels a step instead of one.
#pragma once
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tabrix {

namespace bitrows {

// Byte b as eight bytes of 0 or 1 in memory order, first pixel first.
constexpr std::array<uint64_t, 256> makeSpreadTable() {
    std::array<uint64_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b)
        for (uint32_t i = 0; i < 8; ++i)
            if (b & (0x80 >> i)) t[b] |= uint64_t(1) << (8 * i);
    return t;
}

inline constexpr std::array<uint64_t, 256> kSpread = makeSpreadTable();

}  // namespace bitrows

// out[x] = bit x of in (0 or 1) for x below width; little-endian hosts only,
// as the table's byte order assumes.
inline void spreadBits(const uint8_t* in, uint8_t* out, uint32_t width) {
    static_assert(std::endian::native == std::endian::little);
    const uint32_t whole = width / 8;
    for (uint32_t i = 0; i < whole; ++i) std::memcpy(out + 8 * i, &bitrows::kSpread[in[i]], 8);
    for (uint32_t x = whole * 8; x < width; ++x) out[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;
}

// out[x] |= bit x of in, moved to bit `plane`: one bit plane into indices.
inline void addPlane(const uint8_t* in, uint8_t* out, uint32_t width, uint32_t plane) {
    const uint32_t whole = width / 8;
    for (uint32_t i = 0; i < whole; ++i) {
        uint64_t v;
        std::memcpy(&v, out + 8 * i, 8);
        v |= bitrows::kSpread[in[i]] << plane;
        std::memcpy(out + 8 * i, &v, 8);
    }
    for (uint32_t x = whole * 8; x < width; ++x) out[x] |= uint8_t(((in[x >> 3] >> (7 - (x & 7))) & 1) << plane);
}

}  // namespace tabrix
