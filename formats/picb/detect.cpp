#include "formats/picb/picb.h"

namespace tabrix {

bool DetectPICB::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
