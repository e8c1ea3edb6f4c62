#include "formats/wpg/wpg.h"

#include <cstring>

#include "core/endian.h"

namespace tabrix {

namespace {
// A bitmap record follows the start and colour-map records; a drawing whose
// end record lies further than this is refused rather than walked, since each
// record can cost a seek and a buffer load.
constexpr int kMaxRecords = 256;

enum : uint8_t { kBitmap1 = 11, kEnd = 16, kBitmap2 = 20 };

uint32_t readRecordLength(InStream& stream) {
    uint32_t length = stream.readByte();
    if (length != 0xFF) return length;
    length = stream.read16LE();
    if (length & 0x8000) length = ((length & 0x7FFF) << 16) | stream.read16LE();
    return length;
}
}  // namespace

[[gnu::hot]] bool DetectWPG::detect(InStream& stream, DetectResult* result) const {
    uint8_t h[16];
    stream.read(h, sizeof h);
    if (h[0] != 0xFF || std::memcmp(h + 1, "WPC", 3) != 0) return false;
    if (h[8] != 1 || h[9] != 22 || h[10] != 1 || h[12] != 0 || h[13] != 0) return false;

    int64_t position = load32LE(h + 4);
    for (int n = 0; n < kMaxRecords; ++n) {
        stream.seek(position);
        const uint8_t type = stream.readByte();
        const uint32_t length = readRecordLength(stream);
        const int64_t body = stream.tell();
        if (type == kEnd) {
            if (result) *result = {0, 0, 0, FormatCode("WPG ")};
            return true;
        }
        if (type == kBitmap1) {
            const uint32_t width = stream.read16LE();
            const uint32_t height = stream.read16LE();
            const uint32_t depth = stream.read16LE();
            if (depth == 1 || depth == 2 || depth == 4 || depth == 8) {
                if (result) *result = {width, height, depth, FormatCode("WPG ")};
                return true;
            }
        } else if (type == kBitmap2) {
            uint8_t b[20];  // rotation, the four corners, then width, height, depth
            stream.read(b, sizeof b);
            if (result) *result = {load16LE(b + 10), load16LE(b + 12), load16LE(b + 14), FormatCode("WPG ")};
            return true;
        }
        // The length counts from after the length field, so every step moves forward.
        position = body + length;
    }
    return false;
}

}  // namespace tabrix
