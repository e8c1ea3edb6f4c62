#include "formats/rlec/rlec.h"

namespace tabrix {

bool DetectRLEC::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
