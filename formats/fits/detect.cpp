#include "formats/fits/fits.h"

#include <cstdlib>

#include "formats/fits/fits_header.h"

namespace tabrix {

[[gnu::hot]] bool DetectFITS::detect(InStream& stream, DetectResult* result) const {
    const auto header = readFitsHeader(stream);
    if (!header) return false;
    // A header with too few axes is still FITS; the reader reports the NAXIS value.
    if (result) {
        *result = {header->axis[0], header->axis[1], uint32_t(std::abs(int64_t(header->bitpix))),
                   FormatCode("FITS")};
    }
    return true;
}

}  // namespace tabrix
