#include "formats/pnm/pnm.h"

namespace tabrix {

bool DetectPNM::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
