// The small pictures the operation fuzzers work on, chosen by one mode byte:
// bit 0 indexed (else true colour), bit 1 a grey palette, bit 2 an alpha
// mask, bit 3 a pointer mask; and the check every result must pass.
#pragma once
#include <cstdint>

#include "core/image.h"

namespace tabrix::fuzz {

inline Image makePicture(uint8_t mode, uint32_t w, uint32_t h) {
    Image img;
    if (mode & 1) {
        Palette p;
        if (mode & 2) {
            p = GreyPalette();
        } else {
            for (uint32_t i = 0; i < 37; ++i) p.append(uint8_t(i * 7), uint8_t(255 - i * 5), uint8_t(i * i));
        }
        img = Image::indexed(w, h, p);
    } else {
        img = Image(w, h, 24, 0);
    }
    const uint32_t n = img.bitsPerPixel() / 8 * w;
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < n; ++x)
            img.mutableRow(r)[x] = uint8_t((x * 37 + r * 11) % ((mode & 1) && !(mode & 2) ? 37 : 256));
    return img;
}

inline Image makeMask(uint32_t w, uint32_t h, uint32_t seed) {
    Image m = Image::indexed(w, h, GreyPalette());
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; ++x) m.mutableRow(r)[x] = uint8_t((x + r + seed) * 29);
    return m;
}

// The picture and the masks the mode asks for.
inline ImageDocument makeDocument(uint8_t mode, uint32_t w, uint32_t h) {
    ImageDocument doc;
    doc.setImage(makePicture(mode, w, h));
    if (mode & 4) doc.alphaMask = makeMask(w, h, 1);
    if (mode & 8) doc.pointerMask = makeMask(w, h, 2);
    return doc;
}

// The masks always keep the picture's size.
inline void checkMasks(const ImageDocument& doc) {
    const Image& img = doc.image();
    for (const Image* m : {&doc.alphaMask, &doc.pointerMask})
        if (m->hasPixels() && (m->width() != img.width() || m->height() != img.height())) __builtin_trap();
}

}  // namespace tabrix::fuzz
