#include "formats/pic/pic.h"

namespace tabrix {

bool DetectPIC::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
