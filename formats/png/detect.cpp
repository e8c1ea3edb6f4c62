#include "formats/png/png.h"

namespace tabrix {

bool DetectPNG::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
