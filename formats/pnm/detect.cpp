#include "formats/pnm/pnm.h"

#include <bit>

#include "formats/pnm/pnm_header.h"

namespace tabrix {

bool DetectPNM::detect(InStream& stream, DetectResult* result) const {
    const auto header = readPnmHeader(stream);
    if (!header || header->width == 0 || header->height == 0) return false;
    // 65535 is the largest maximum the format allows (two bytes per sample).
    if (header->maxValue == 0 || header->maxValue > 65535) return false;
    uint32_t bits;
    FormatCode code;
    switch (header->type) {
        case '1': case '4':
            bits = 1;
            code = FormatCode("PBM ");
            break;
        case '2': case '5':
            bits = uint32_t(std::bit_width(header->maxValue));
            code = FormatCode("PGM ");
            break;
        default:
            bits = 3 * uint32_t(std::bit_width(header->maxValue));
            code = FormatCode("PPM ");
            break;
    }
    if (result) *result = {header->width, header->height, bits, code};
    return true;
}

}  // namespace tabrix
