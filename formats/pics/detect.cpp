#include "formats/pics/pics.h"

#include <bit>
#include <cstring>

#include "core/endian.h"

namespace tabrix {

namespace {
// Each packet describes at least one of the four channels, so a chain longer
// than this repeats channels and is not a picture we can read.
constexpr int kMaxPackets = 8;
constexpr uint8_t kChannelBits = 0xF0;  // red 0x80, green 0x40, blue 0x20, alpha 0x10
}  // namespace

[[gnu::hot]] bool DetectPICS::detect(InStream& stream, DetectResult* result) const {
    uint8_t h[104];
    stream.read(h, sizeof h);
    if (load32BE(h) != 0x5380F634 || std::memcmp(h + 88, "PICT", 4) != 0) return false;
    const uint32_t width = load16BE(h + 92);
    const uint32_t height = load16BE(h + 94);
    uint32_t bits = 0;
    for (int n = 0;; ++n) {
        if (n == kMaxPackets) return false;
        uint8_t packet[4];  // chained flag, bits per channel, encoding, channel mask
        stream.read(packet, sizeof packet);
        bits += packet[1] * uint32_t(std::popcount(uint8_t(packet[3] & kChannelBits)));
        if (packet[0] == 0) break;
    }
    if (result) *result = {width, height, bits, FormatCode("PICS")};
    return true;
}

}  // namespace tabrix
