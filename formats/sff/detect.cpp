#include "formats/sff/sff.h"

namespace tabrix {

bool DetectSFF::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
