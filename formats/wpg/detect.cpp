#include "formats/wpg/wpg.h"

namespace tabrix {

bool DetectWPG::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
