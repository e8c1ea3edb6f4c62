#include "formats/xbm/xbm.h"

#include "formats/xbm/xbm_header.h"

namespace tabrix {

[[gnu::hot]] bool DetectXBM::detect(InStream& stream, DetectResult* result) const {
    const auto header = readXbmHeader(stream);
    if (!header) return false;
    if (result) *result = {header->width, header->height, 1, FormatCode("XBM ")};
    return true;
}

}  // namespace tabrix
