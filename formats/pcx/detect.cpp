#include "formats/pcx/pcx.h"

namespace tabrix {

bool DetectPCX::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
