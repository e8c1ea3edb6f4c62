#include "formats/rleu/rleu.h"

namespace tabrix {

bool DetectRLEU::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
