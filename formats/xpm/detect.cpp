#include "formats/xpm/xpm.h"

#include <bit>

#include "formats/xpm/xpm_header.h"

namespace tabrix {

[[gnu::hot]] bool DetectXPM::detect(InStream& stream, DetectResult* result) const {
    const auto header = readXpmHeader(stream);
    if (!header) return false;
    if (result) {
        // The fewest bits that can index every colour (0 for a single colour).
        const uint32_t bits = uint32_t(std::bit_width(header->colours - 1));
        *result = {header->width, header->height, bits, FormatCode("XPM ")};
    }
    return true;
}

}  // namespace tabrix
