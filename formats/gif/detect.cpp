#include "formats/gif/gif.h"

namespace tabrix {

bool DetectGIF::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
