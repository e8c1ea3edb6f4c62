#include "formats/ras/ras.h"

namespace tabrix {

bool DetectRAS::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
