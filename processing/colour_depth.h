// Colour depth: reduction to an indexed picture (median cut, the system
// palettes and the uniform cubes, with no dithering, ordered dithering or
// error diffusion), mapping onto a given palette, and widening to true colour.
//
// Every function builds the new picture aside and puts it into the document
// only when it is complete: when the progress receiver asks to stop, the
// function returns false and the document is as it was.
#pragma once
#include <cstdint>

#include "core/image.h"
#include "core/progress.h"

namespace tabrix {

enum class PaletteType : uint32_t { Adaptive = 0, System = 1, Cube222 = 2, Cube884 = 3, Cube676 = 4, Cube666 = 5 };
enum class DitherType : uint32_t { None = 0, Ordered = 1, Diffusion = 2 };

struct ReduceOptions {
    PaletteType palette = PaletteType::Adaptive;
    DitherType dither = DitherType::Diffusion;
};

// An indexed picture of at most `count` colours (2 to 256, else
// std::invalid_argument). Adaptive: a picture that already has at most
// `count` colours keeps exactly those; otherwise a median-cut palette of the
// picture's colours. System and the cubes: their fixed palette (ordered
// dithering applies to the cubes only).
bool reduceColors(ImageDocument& doc, Progress* progress, uint32_t count, ReduceOptions options);

// An indexed picture with exactly `palette` (not empty, else
// std::invalid_argument); colours found in the palette keep their entry,
// others take the nearest in YCbCr, with Floyd-Steinberg when `diffuse`.
bool mapToPalette(ImageDocument& doc, const Palette& palette, bool diffuse, Progress* progress);

// A 24-bit copy of an indexed picture; a 24-bit picture is left as it is.
bool toTrueColor(ImageDocument& doc, Progress* progress);

// The fixed system palette: 16 entries for a count of at most 16, else 256.
const Palette& systemPalette(uint32_t count);

// A uniform colour cube, red slowest and blue fastest; level j of n has the
// intensity (255 j + (n - 1) / 2) / (n - 1).
Palette cubePalette(uint32_t redLevels, uint32_t greenLevels, uint32_t blueLevels);

}  // namespace tabrix
