#include "formats/pics/pics.h"

namespace tabrix {

bool DetectPICS::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
