// Colour lookup tables applied to a picture, and the two conversions that
// follow from them: black and white by threshold, and grey. Like every
// operation they build the new picture aside and put it in the document only
// when done, so a stop leaves the document as it was.
#pragma once
#include <cstdint>

#include "core/image.h"
#include "core/progress.h"

namespace tabrix {

// Entry i of a table is (red << 16) | (green << 8) | blue: the output levels
// of each channel for input level i.
using LookupTable = uint32_t[256];

// The colour (saturation) amount travels in the low 16 bits of param2 as a
// signed number (clamped to -100 ... 100); bit 16 says the caller saw an
// indexed picture, which the picture itself tells here.
constexpr uint32_t kLookupIndexedBit = 0x10000;
inline int32_t lookupColourAmount(uint32_t param2) { return int16_t(uint16_t(param2 & 0xFFFF)); }

// Indexed pictures: only the palette entries change, the indices stay.
// True colour: every pixel is rewritten. With a colour amount k, each
// channel first moves away from (k > 0) or towards (k < 0) the pixel's
// luminance by k percent of its distance.
bool applyLookupTable(ImageDocument& doc, const uint32_t table[256], uint32_t param2, Progress* progress);

// The luminance of a colour, (R 19595 + G 38470 + B 7471 + 32768) >> 16.
inline uint32_t luminance(uint32_t r, uint32_t g, uint32_t b) {
    return (r * 19595 + 32768 + g * 38470 + b * 7471) >> 16;
}

// Pixels whose luminance is below 128 take the black entry, the others the
// white one, of the shared black-first two-entry palette.
bool thresholdToBlackWhite(ImageDocument& doc, Progress* progress);

// An 8-bit picture with the grey palette whose levels are the luminance.
bool convertToGrey(ImageDocument& doc, Progress* progress);

}  // namespace tabrix
