// Colour adjustments: brightness, contrast, colour, red/green/blue balance,
// gamma, solarize and negative, all through one lookup table built from one
// parameter record; black and white and grey build on it (processing/lookup.h
// applies the tables).
#pragma once
#include <array>
#include <cstdint>

#include "core/image.h"
#include "core/progress.h"
#include "processing/lookup.h"

namespace tabrix {

struct AdjustParams {
    int32_t red = 0, green = 0, blue = 0;  // shifts in percent of 255
    int32_t brightness = 0;                // shift of all three in percent
    int32_t contrast = 0;                  // percent; positive stretches, negative flattens
    int32_t colour = 0;                    // saturation change in percent, used when applying
    int32_t solarize = 0;                  // levels below it are inverted; 0 = off
    bool negate = false;
    double gamma = 0;                      // 0 = off
};

// Entry i = (red << 16) | (green << 8) | blue, the output levels for input
// level i of each channel.
using ColorLut = std::array<uint32_t, 256>;

// The percentages (red, green, blue, brightness, contrast) are clamped to
// -100 ... 100 first, as the dialogs offer them: contrast 101 would invert
// the picture. A gamma that is not a positive finite number is off.
ColorLut buildColorLut(const AdjustParams& params);

// The table applied with params.colour as the colour amount: indexed
// pictures change their palette only. False when progress asked to stop.
bool adjustColours(ImageDocument& doc, const AdjustParams& params, Progress* progress);

// The parameter record of the black-and-white conversion at `threshold`
// (brightness threshold / 2, contrast 100).
AdjustParams blackWhiteParams(int32_t threshold);
// That table, then every pixel to the black or white entry of the shared
// two-entry palette by its luminance.
bool toBlackWhite(ImageDocument& doc, int32_t threshold, Progress* progress);

}  // namespace tabrix
