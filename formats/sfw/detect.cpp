#include "formats/sfw/sfw.h"

#include "formats/jpeg/jpeg.h"

namespace tabrix {

namespace {
// The JPEG stream follows a header of a few hundred bytes; looking further
// than this would turn every "SFW9" file into a full scan.
constexpr int64_t kMarkerScanLimit = 64 * 1024;
}  // namespace

[[gnu::hot]] bool DetectSFW::detect(InStream& stream, DetectResult* result) const {
    if (stream.read32BE() != 0x53465739) return false;  // "SFW9"
    // The moved start-of-image marker and the first segment's marker.
    uint32_t window = 0;
    while (window != 0xFFC8FFD0) {
        if (stream.tell() >= kMarkerScanLimit) return false;
        window = (window << 8) | stream.readByte();
    }
    stream.skip(-2);  // back to the segment marker so the walk reads its length
    DetectResult found;
    if (!walkToFrameHeader(stream, 0xA0, found)) return false;
    if (result) {
        found.formatCode = "SFW ";
        *result = found;
    }
    return true;
}

}  // namespace tabrix
