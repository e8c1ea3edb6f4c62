#include "formats/bmp/bmp.h"

namespace tabrix {

bool DetectBMP::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
