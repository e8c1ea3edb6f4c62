#include "formats/dcx/dcx.h"

namespace tabrix {

bool DetectDCX::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
