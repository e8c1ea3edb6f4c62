#include "formats/jpeg/jpeg.h"

namespace tabrix {

namespace {
// Metadata before the frame comes in 64 KiB segments; phone cameras put
// megabytes of extended XMP (depth maps, the original picture) there, so the
// cap counts segments rather than bytes. Each costs one seek.
constexpr uint32_t kMaxSegmentsBeforeFrame = 256;
// Fill bytes and junk between segments, all together: a few in damaged
// files, never a scan through the data.
constexpr uint32_t kMaxBytesBetweenSegments = 4096;
}  // namespace

bool walkToFrameHeader(InStream& stream, uint8_t frameBase, DetectResult& found) {
    uint32_t between = 0;
    for (uint32_t segments = 0;; ++segments) {
        if (segments > kMaxSegmentsBeforeFrame) return false;
        while (stream.readByte() != 0xFF) {
            if (++between > kMaxBytesBetweenSegments) return false;
        }
        uint8_t marker;
        while ((marker = stream.readByte()) == 0xFF) {
            if (++between > kMaxBytesBetweenSegments) return false;
        }
        const uint16_t length = stream.read16BE();
        const uint8_t offset = uint8_t(marker - frameBase);
        if (offset < 16 && offset != 4 && offset != 12) {
            const uint8_t precision = stream.readByte();
            found.height = stream.read16BE();
            found.width = stream.read16BE();
            found.bitsPerPixel = uint32_t(precision) * stream.readByte();
            return true;
        }
        // The length counts itself; anything shorter would step backwards.
        if (length < 2) return false;
        stream.skip(length - 2);
    }
}

[[gnu::hot]] bool DetectJFIF::detect(InStream& stream, DetectResult* result) const {
    if (stream.readByte() != 0xFF || stream.readByte() != 0xD8) return false;
    DetectResult found;
    if (!walkToFrameHeader(stream, 0xC0, found)) return false;
    if (result) {
        found.formatCode = "JFIF";
        *result = found;
    }
    return true;
}

}  // namespace tabrix
