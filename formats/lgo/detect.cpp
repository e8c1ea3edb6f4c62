#include "formats/lgo/lgo.h"

#include "core/endian.h"

namespace tabrix {

namespace {
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kMaxLength = 76800;  // 640 x 480 at 4 bits, uncompressed
constexpr uint32_t kMaxOffset = kHeaderSize + 3 * kMaxLength;  // the last of four planes
}  // namespace

[[gnu::hot]] bool DetectLGO::detect(InStream& stream, DetectResult* result) const {
    uint8_t h[kHeaderSize];
    stream.read(h, sizeof h);
    // Four (length, offset) pairs locate the planes; pairs may share one block.
    uint32_t length[4], offset[4];
    bool startsAfterHeader = false;
    for (int i = 0; i < 4; ++i) {
        length[i] = load32LE(h + 8 * i);
        offset[i] = load32LE(h + 8 * i + 4);
        if (length[i] < 2 || length[i] > kMaxLength) return false;
        if (offset[i] < kHeaderSize || offset[i] > kMaxOffset) return false;
        if (offset[i] == kHeaderSize) startsAfterHeader = true;
    }
    if (!startsAfterHeader) return false;
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            if (length[i] == length[j] && offset[i] == offset[j]) continue;
            const bool disjoint = offset[i] + length[i] <= offset[j] || offset[j] + length[j] <= offset[i];
            if (!disjoint) return false;
        }
    }
    if (result) *result = {640, 480, 4, FormatCode("LOGO")};
    return true;
}

}  // namespace tabrix
