#include "formats/dcx/dcx.h"

#include "formats/pcx/pcx.h"

namespace tabrix {

[[gnu::hot]] bool DetectDCX::detect(InStream& stream, DetectResult* result) const {
    if (stream.read32LE() != 987654321) return false;
    stream.seek(stream.read32LE());  // the first page
    DetectResult found;
    if (!checkPCXHeader(stream, found)) return false;
    if (result) {
        found.formatCode = "DCX ";
        *result = found;
    }
    return true;
}

}  // namespace tabrix
