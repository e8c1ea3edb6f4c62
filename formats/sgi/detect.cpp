#include "formats/sgi/sgi.h"

namespace tabrix {

bool DetectSGI::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
