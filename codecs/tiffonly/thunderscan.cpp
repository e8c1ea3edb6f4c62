/*
 * Expands one row of ThunderScan 4-bit data into one byte per pixel. The top two bits of each
 * source byte choose one of four forms: a run that repeats the last value, three 2-bit deltas, two
 * 3-bit deltas, or a literal value in the low four bits. Each delta is added modulo 16 to the last
 * pixel.
 */
#include <algorithm>
#include <cstring>

#include "codecs/tiffonly/tiffonly.h"

namespace tabrix {

namespace {

constexpr int kSkip = 99;  // a delta code that produces no pixel
// The 2-bit field value 2 and the 3-bit field value 4 produce no pixel.
constexpr int kDelta2[4] = {0, 1, kSkip, -1};
constexpr int kDelta3[8] = {0, 1, 2, 3, kSkip, -3, -2, -1};

}  // namespace

void ThunderScanDecode::decode(uint8_t* out, uint32_t count) {
    if (count == 0) return;
    uint32_t produced = 0;
    uint32_t last = 0;
    // Pixels past count are counted, never stored.
    auto emit = [&](uint32_t v) {
        if (produced < count) out[produced] = uint8_t(v);
        ++produced;
    };
    while (produced < count) {
        const uint32_t code = source_->getByte();
        switch (code >> 6) {
            case 0: {
                const uint32_t n = code & 0x3F;
                // A run longer than the room left stores only what fits but counts in full, which
                // ends the loop.
                const uint32_t stored = std::min(n, count - produced);
                std::memset(out + produced, int(last), stored);
                produced += n;
                break;
            }
            case 1:
                for (int shift = 4; shift >= 0; shift -= 2) {
                    const int d = kDelta2[(code >> shift) & 3];
                    if (d == kSkip) continue;
                    // Wraps into 0-15: last 0 with delta -1 gives 0xFFFFFFFF & 15 = 15.
                    last = (last + uint32_t(d)) & 15;
                    emit(last);
                }
                break;
            case 2:
                for (int shift = 3; shift >= 0; shift -= 3) {
                    const int d = kDelta3[(code >> shift) & 7];
                    if (d == kSkip) continue;
                    last = (last + uint32_t(d)) & 15;
                    emit(last);
                }
                break;
            default:
                last = code & 15;
                emit(last);
                break;
        }
    }
}

}  // namespace tabrix
