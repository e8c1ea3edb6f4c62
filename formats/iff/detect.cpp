#include "formats/iff/iff.h"

namespace tabrix {

bool DetectIFF::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
