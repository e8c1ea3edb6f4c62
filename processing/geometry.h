// Geometric operations: quarter turns, flip, mirror, turns by any angle,
// crops and the resolution. Each builds new images and replaces the
// document's picture and masks only when it completes: a stop request
// (Progress::step answering true) returns false and leaves the document as
// it was. Sizes of 2 GiB or more throw IMAGEERROR::TooLarge before anything
// is allocated; nonsensical arguments throw std::invalid_argument.
#pragma once
#include <cstdint>

#include "core/image.h"
#include "core/progress.h"

namespace tabrix {

// Pixels move exactly: indexed pictures keep their palette and indices, and
// the alpha and pointer masks move with the picture. quarterTurnsClockwise
// is taken modulo 4 (0 leaves the document alone).
bool rotateQuarter(ImageDocument& doc, Progress* progress, int quarterTurnsClockwise);
bool flipVertical(ImageDocument& doc, Progress* progress);      // top to bottom
bool mirrorHorizontal(ImageDocument& doc, Progress* progress);  // left to right

// Turns the picture by `degrees` CLOCKWISE as seen on screen, the sense of
// the quarter turns (a negative angle turns counter-clockwise; 90 degrees
// gives what rotateQuarter(1) gives). The result is the
// bounding box of the turned picture, each side w |cos| + h |sin| rounded to
// the nearest whole pixel (at least 1), so 0, 90, 180 and 270 degrees give
// the exact sizes. Every result pixel centre is mapped back around the two
// centres; a point outside the source takes `background` (0x00RRGGBB). With
// `resample` the four source pixels around the point are blended
// bilinearly (neighbours outside the picture repeat the edge), else the
// pixel under the point is taken. The result is 8-bit grey when the source
// is indexed with a grey palette and the background is grey, else 24-bit;
// the masks turn the same way with background 0. Angles are reduced modulo
// 360; NaN and infinities throw std::invalid_argument.
bool rotateAngle(ImageDocument& doc, Progress* progress, double degrees, bool resample, uint32_t background);

// The viewer's selection, in picture pixels counted from the top left;
// right and bottom are exclusive.
struct SelectionRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
// Keeps the part of the picture and both masks inside rect, clipped to the
// picture. An empty rectangle, or one that lies wholly outside, changes
// nothing (and returns true).
bool cropSelection(ImageDocument& doc, Progress* progress, SelectionRect rect);

// A script's crop: bottom counts rows up from the bottom edge. Width and
// height are cut to the picture's, and the rectangle is moved left and down
// until it fits. Width or height 0 throws std::invalid_argument. The masks
// are cut the same way, so they keep the picture's size.
struct CropParams {
    uint32_t left = 0, bottom = 0, width = 0, height = 0;
};
bool cropScript(ImageDocument& doc, Progress* progress, CropParams params);

// Replaces the document's resolution (zero or NaN values become 1.0 x 1.0).
// With updateItems, file-information items that carry the resolution (the
// TIFF resolution tags) are replaced by ones that say the new value; the
// item list is copied first, since other documents may share it.
void setResolution(ImageDocument& doc, const Resolution& resolution, bool updateItems);

// Whether every entry of the palette is a grey (red = green = blue).
bool isGreyPalette(const Palette& palette);

}  // namespace tabrix
