#include "formats/xpm/xpm.h"

namespace tabrix {

bool DetectXPM::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
