#include "app/pam.h"

#include <string>
#include <vector>

namespace tabrix {

void writePam(OutStream& out, const Image& image, const Image& alpha) {
    const bool hasAlpha =
        alpha.hasPixels() && alpha.width() == image.width() && alpha.height() == image.height();
    const std::string header = "P7\nWIDTH " + std::to_string(image.width()) + "\nHEIGHT " +
                               std::to_string(image.height()) + "\nDEPTH " + (hasAlpha ? "4" : "3") +
                               "\nMAXVAL 255\nTUPLTYPE " + (hasAlpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
    out.writeText(std::string_view(header));
    const uint32_t channels = hasAlpha ? 4 : 3;
    std::vector<uint8_t> row(size_t(image.width()) * channels);
    const Palette& pal = image.palette();
    for (uint32_t y = 0; y < image.height(); ++y) {
        const uint8_t* src = image.topRow(y);
        const uint8_t* a = hasAlpha ? alpha.topRow(y) : nullptr;
        uint8_t* dst = row.data();
        if (image.bitsPerPixel() == 24) {
            for (uint32_t x = 0; x < image.width(); ++x, dst += channels, src += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
                if (a) dst[3] = a[x];
            }
        } else {
            for (uint32_t x = 0; x < image.width(); ++x, dst += channels) {
                const uint32_t c = src[x] < pal.count() ? pal[src[x]] : 0;
                dst[0] = Palette::red(c);
                dst[1] = Palette::green(c);
                dst[2] = Palette::blue(c);
                if (a) dst[3] = a[x];
            }
        }
        out.write(row.data(), row.size());
    }
}

}  // namespace tabrix
