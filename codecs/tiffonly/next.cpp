#include <algorithm>
#include <cstring>

#include "codecs/tiffonly/tiffonly.h"

namespace tabrix {

namespace {

constexpr uint8_t kWhite = 3;

// Unpacks the four 2-bit pixels of each byte, most significant pair first,
// into out[at ... count); the bytes are read whether or not they fit.
void readPacked(DecompressionMethod::DataSource& src, uint8_t* out, uint32_t at, uint32_t count, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) {
        const uint32_t b = src.getByte();
        for (int shift = 6; shift >= 0; shift -= 2, ++at)
            if (at < count) out[at] = uint8_t((b >> shift) & 3);
    }
}

}  // namespace

void NextDecode::decode(uint8_t* out, uint32_t count) {
    if (count == 0) return;
    std::memset(out, kWhite, count);
    DataSource& src = *source_;
    const uint32_t b = src.getByte();
    if (b == 0x00) {
        readPacked(src, out, 0, count, (count + 3) / 4);
        return;
    }
    if (b == 0x40) {
        uint32_t offset = uint32_t(src.getByte()) << 8;
        offset |= src.getByte();
        uint32_t bytes = uint32_t(src.getByte()) << 8;
        bytes |= src.getByte();
        readPacked(src, out, 4 * offset, count, bytes);
        return;
    }
    uint32_t at = 0;
    for (uint32_t run = b;;) {
        const uint32_t n = std::min(run & 0x3F, count - at);
        std::memset(out + at, int(run >> 6), n);
        at += n;
        if (at >= count) break;
        run = src.getByte();
    }
}

}  // namespace tabrix
