#include "formats/tiff/tiff.h"

namespace tabrix {

bool DetectTIFF::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
