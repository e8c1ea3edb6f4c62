#include "formats/xwd/xwd.h"

namespace tabrix {

bool DetectXWD::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
