// Writes a DCX file of one black and white page.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "formats/dcx/dcx.h"
#include "formats/fax3/fax3.h"
#include "formats/pcx/pcx.h"
#include "processing/resample.h"

namespace tabrix {

void WriteDCX::write(ImageDocument& document, Progress& progress) {
    Image image = document.image();
    if (image.isEmpty()) throw std::invalid_argument("no picture to write");
    Resolution resolution = document.resolution();
    const uint32_t w = image.width(), h = image.height();
    if (w > kDCXPageWidth || h > kDCXPageHeight) {
        const double scale = std::min(double(kDCXPageWidth) / w, double(kDCXPageHeight) / h);
        const uint32_t fw = std::clamp<uint32_t>(uint32_t(std::lround(w * scale)), 1, kDCXPageWidth);
        const uint32_t fh = std::clamp<uint32_t>(uint32_t(std::lround(h * scale)), 1, kDCXPageHeight);
        ImageDocument fitted;
        fitted.setImage(image);
        if (!resizeFiltered(fitted, &progress, fw, fh,
                            resizeflags::Proportional | resizeflags::CentreX | resizeflags::CentreY, 0xFFFFFF))
            throw OUTFILEERROR::Cancelled;
        image = fitted.image();
        // The same paper size at fewer dots.
        resolution.x *= double(fw) / w;
        resolution.y *= double(fh) / h;
    }
    Image bilevel = fax::blackAndWhite(image, progress);
    bilevel.palette() = WhiteFirstPalette();  // 0 white, 1 black

    const int64_t page = stream_.tell() + 4 + 4 * int64_t(kDCXMaxPages);
    if (page > int64_t(UINT32_MAX)) throw OUTFILEERROR::OffsetTooLarge;
    stream_.write32LE(kDCXMagic);
    // The first offset, then zeros that end the table.
    stream_.write32LE(uint32_t(page));
    for (uint32_t i = 1; i < kDCXMaxPages; ++i) stream_.write32LE(0);
    encodePCXPage(stream_, bilevel, resolution, progress);
    document.formatCode = "DCX ";
}

}  // namespace tabrix
