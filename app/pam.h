// Decoded pictures as PAM (P7) for scripts and comparisons.
#pragma once
#include "core/image.h"
#include "core/streams.h"

namespace tabrix {

// Writes image top row first, 8 bits per sample, indexed pixels expanded
// through the palette; RGB_ALPHA when alpha is a mask of the same size.
void writePam(OutStream& out, const Image& image, const Image& alpha);

}  // namespace tabrix
