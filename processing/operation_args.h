// Image operations named in text, "NAME[=ARGS]", as the command line's --op
// gives them: parsed once, applied to each document in the order given.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/image.h"
#include "core/progress.h"
#include "processing/adjust.h"
#include "processing/colour_depth.h"
#include "processing/geometry.h"

namespace tabrix {

// A text that names no operation or gives it arguments it cannot take; the
// message starts with the operation's name ("rotate: ...").
class OperationSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ImageOperation {
    enum class Kind {
        Resize, Rotate, Rot90, Rot180, Rot270, Flip, Mirror, Crop, Colors, Palette, TrueColor, Resolution,
        Filter, Adjust, Grey, BlackWhite
    };
    enum class Fit { Exact, Fit, Pad };

    Kind kind = Kind::Flip;
    std::string text;  // as given, for messages

    // resize
    uint32_t width = 0, height = 0;
    std::optional<bool> point;  // unset: Resize\Resample decides
    Fit fit = Fit::Exact;
    // rotate
    double degrees = 0;
    std::optional<bool> bilinear;  // unset: Rotate\Resample decides
    // rotate, resize with pad: 0x00RRGGBB; unset: Window\BackgroundColor
    std::optional<uint32_t> background;
    // crop: from the top left
    SelectionRect crop;
    // colors
    uint32_t count = 256;
    ReduceOptions reduce;
    // palette
    std::string paletteFile;
    bool diffuse = false;
    // resolution
    Resolution resolution;
    // filter: a built-in number (0 ... 22, 22 the mosaic) or a filter file
    uint32_t filterNumber = 0;
    std::string filterFile;
    // bcc, rgb, gamma, solarize, negative
    AdjustParams adjust;
    // bw
    int32_t threshold = 0;
    // Runs before a script's operations too (the start-up colour options,
    // which every loaded picture takes first).
    bool beforeScript = false;
};

// Throws OperationSyntaxError.
ImageOperation parseOperation(std::string_view text);

// Applies op to doc; false when progress asked to stop (doc unchanged).
// Throws what the operation throws (IMAGEERROR for a result too large,
// PALERROR for a palette file, FilterError for a filter file,
// std::invalid_argument for a crop outside the picture).
bool applyOperation(ImageDocument& doc, const ImageOperation& op, Progress* progress);

// The operations and their arguments, for "tabrix --help ops".
std::string operationsHelp();

}  // namespace tabrix
