#include "formats/sfw/sfw.h"

namespace tabrix {

bool DetectSFW::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
