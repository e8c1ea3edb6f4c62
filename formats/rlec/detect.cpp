#include "formats/rlec/rlec.h"

namespace tabrix {

[[gnu::hot]] bool DetectRLEC::detect(InStream& stream, DetectResult* result) const {
    // The escape sequence that switches a terminal into graphics mode; the
    // last letter picks the fixed medium or high resolution.
    if (stream.readByte() != 0x1B || stream.readByte() != 'G') return false;
    const uint8_t mode = stream.readByte();
    if (mode != 'M' && mode != 'H') return false;
    if (result) {
        *result = mode == 'M' ? DetectResult{128, 96, 1, FormatCode("RLEC")}
                              : DetectResult{256, 192, 1, FormatCode("RLEC")};
    }
    return true;
}

}  // namespace tabrix
