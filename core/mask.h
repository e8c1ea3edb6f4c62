// Preparing a document's masks for a writer that cannot store them as they are.
#pragma once
#include <cstdint>

#include "core/image.h"

namespace tabrix {

// keep = false: the transparency is resolved into the picture (transparent
// pixels take background, partial ones are blended) and both masks are
// dropped. keep = true: the alpha mask stays and the pointer mask, which the
// writer cannot store, is dropped. Pixels are never changed in place: the
// document gets a new image.
void prepareMask(ImageDocument& document, bool keep, uint32_t background);

}  // namespace tabrix
