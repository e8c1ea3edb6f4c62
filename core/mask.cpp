/*
 * Resolves a document's transparency before a save. With keep, only the pointer mask is cleared.
 * Otherwise, when the alpha mask matches the picture's size, a copy of the picture is painted
 * toward the background and replaces it, and both masks are cleared.
 */
#include "core/mask.h"

namespace tabrix {

void prepareMask(ImageDocument& document, bool keep, uint32_t background) {
    if (keep) {
        document.pointerMask = Image();
        return;
    }
    const Image& src = document.image();
    const Image& mask = document.alphaMask;
    // An empty mask, or one of another size, leaves the picture unchanged, but both masks are
    // still cleared below; pixel depths other than 24 and 8 bits are likewise left unpainted.
    const bool usable = mask.hasPixels() && src.hasPixels() && mask.width() == src.width() &&
                        mask.height() == src.height();
    if (usable) {
        // Shares the pixels until the first change; the document's own image
        // is never written.
        Image out = src;
        const uint8_t bb = Palette::blue(background), bg = Palette::green(background), br = Palette::red(background);
        if (out.bitsPerPixel() == 24) {
            for (uint32_t y = 0; y < out.height(); ++y) {
                uint8_t* p = out.mutableRow(y);
                const uint8_t* m = mask.row(y);
                for (uint32_t x = 0; x < out.width(); ++x, p += 3) {
                    const uint32_t a = m[x];
                    if (a == 255) continue;
                    // This is a rounded mix weighted by the mask value. A value of 200 with a =
                    // 128 over a background of 0 gives (25600 + 127) / 255 = 100, and a = 0 gives
                    // exactly the background.
                    p[0] = uint8_t((p[0] * a + bb * (255 - a) + 127) / 255);
                    p[1] = uint8_t((p[1] * a + bg * (255 - a) + 127) / 255);
                    p[2] = uint8_t((p[2] * a + br * (255 - a) + 127) / 255);
                }
            }
        } else if (out.bitsPerPixel() == 8) {
            // Indexed pixels cannot blend: mostly transparent ones take the
            // palette entry nearest to the background, added when there is room.
            bool any = false;
            // The first pass only asks whether any pixel is below half opacity, so the palette
            // lookup happens only when it will be used. !any stops the outer loop after the first
            // hit, because break leaves only the inner loop.
            for (uint32_t y = 0; y < out.height() && !any; ++y) {
                const uint8_t* m = mask.row(y);
                for (uint32_t x = 0; x < out.width(); ++x)
                    if (m[x] < 128) {
                        any = true;
                        break;
                    }
            }
            if (any) {
                const uint8_t index = uint8_t(out.palette().nearest(background & 0xFFFFFF, true));
                for (uint32_t y = 0; y < out.height(); ++y) {
                    uint8_t* p = out.mutableRow(y);
                    const uint8_t* m = mask.row(y);
                    for (uint32_t x = 0; x < out.width(); ++x)
                        if (m[x] < 128) p[x] = index;
                }
            }
        }
        document.setImage(out);
    }
    document.alphaMask = Image();
    document.pointerMask = Image();
}

}  // namespace tabrix
