#include "formats/jpeg/jpeg.h"

namespace tabrix {

bool walkToFrameHeader(InStream& stream, uint8_t frameBase, DetectResult& found) {
    for (;;) {
        while (stream.readByte() != 0xFF) {
        }
        uint8_t marker;
        do marker = stream.readByte();
        while (marker == 0xFF);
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

bool DetectJFIF::detect(InStream& stream, DetectResult* result) const {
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
