#include "formats/wbmp/wbmp.h"

namespace tabrix {

bool DetectWBMP::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
