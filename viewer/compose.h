// Turns the shown picture into the pixels of the client area at the view's
// zoom and scroll: only the visible part is scaled, so the buffer never
// grows with the picture, whatever its size.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/image.h"
#include "viewer/window_host.h"

namespace tabrix::view {

struct ComposeOptions {
    uint32_t background = 0;    // 0x00RRGGBB, around the picture
    bool sharpZoomIn = true;    // past 100 %: whole source pixels (else bilinear)
    bool checkerboard = true;   // transparent parts over a checkerboard, else over the background
};

// Where the picture lies: its top-left corner in client coordinates (may be
// negative when scrolled) and its displayed size.
struct ViewGeometry {
    Point origin;
    Size displayed;
    Size client;
};

// The checkerboard's squares, in client pixels.
constexpr int kCheckerSquare = 8;
constexpr uint32_t kCheckerLight = 0xCCCCCC, kCheckerDark = 0x999999;

// Fills out, client.height rows of `stride` pixels 0xFFRRGGBB (ARGB8888 in
// memory order of a uint32), with the picture over the background. alpha is
// the document's 8-bit mask (255 opaque) or empty. Smaller than 100 % the
// picture is area-averaged; larger, whole pixels or interpolated.
void composeView(const Image& image, const Image& alpha, const ViewGeometry& geometry, const ComposeOptions& options,
                 uint32_t* out, size_t stride);

// The checkerboard colour at a client position (tests and the window's
// empty areas share it).
inline uint32_t checkerAt(int32_t x, int32_t y) {
    return (((x / kCheckerSquare) ^ (y / kCheckerSquare)) & 1) ? kCheckerDark : kCheckerLight;
}

}  // namespace tabrix::view
