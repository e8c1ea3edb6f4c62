#include "formats/xbm/xbm.h"

namespace tabrix {

bool DetectXBM::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
