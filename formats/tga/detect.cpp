#include "formats/tga/tga.h"

namespace tabrix {

bool DetectTGA::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
