// The remembered choices of colour reduction: the two conversion dialogs
// (also what a GIF writer reduces with) and the reduction for a display of
// few colours.
#pragma once
#include <cstdint>

#include "core/settings.h"
#include "processing/colour_depth.h"

namespace tabrix {

namespace keys {
inline constinit const NumericSetting kColorConvert16PaletteType{"ColorConvert\\16\\PaletteType"};
inline constinit const NumericSetting kColorConvert16DitherType{"ColorConvert\\16\\DitherType"};
inline constinit const NumericSetting kColorConvert256PaletteType{"ColorConvert\\256\\PaletteType"};
inline constinit const NumericSetting kColorConvert256DitherType{"ColorConvert\\256\\DitherType"};
inline constinit const NumericSetting kColorConvert256ColorCount{"ColorConvert\\256\\ColorCount"};
inline constinit const NumericSetting kDitherPalettePaletteType{"Dither\\Palette\\PaletteType"};
inline constinit const NumericSetting kDitherPaletteDitherType{"Dither\\Palette\\DitherType"};
inline constinit const NumericSetting kDither16FixSysColorPaletteType{"Dither\\16FixSysColor\\PaletteType"};
inline constinit const NumericSetting kDither16FixSysColorDitherType{"Dither\\16FixSysColor\\DitherType"};
inline constinit const NumericSetting kDither256FixSysColorPaletteType{"Dither\\256FixSysColor\\PaletteType"};
inline constinit const NumericSetting kDither256FixSysColorDitherType{"Dither\\256FixSysColor\\DitherType"};
}  // namespace keys

// A reduction as the settings describe it.
struct ColourReduction {
    uint32_t count = 256;
    ReduceOptions options;
};

// Stored numbers out of range fall back to the defaults: adaptive, error
// diffusion, 256 colours.
inline ReduceOptions reduceOptionsFrom(uint32_t paletteType, uint32_t ditherType) {
    ReduceOptions o;
    if (paletteType <= uint32_t(PaletteType::Cube666)) o.palette = PaletteType(paletteType);
    if (ditherType <= uint32_t(DitherType::Diffusion)) o.dither = DitherType(ditherType);
    return o;
}

// ColorConvert\16\... ("Convert to 16 colors").
inline ColourReduction colourConvert16FromSettings() {
    return {16, reduceOptionsFrom(keys::kColorConvert16PaletteType.get(), keys::kColorConvert16DitherType.get())};
}

// ColorConvert\256\... ("Convert to 256 colors", and pictures saved as GIF).
inline ColourReduction colourConvert256FromSettings() {
    uint32_t count = keys::kColorConvert256ColorCount.get();
    if (count < 2 || count > 256) count = 256;
    return {count, reduceOptionsFrom(keys::kColorConvert256PaletteType.get(), keys::kColorConvert256DitherType.get())};
}

}  // namespace tabrix
