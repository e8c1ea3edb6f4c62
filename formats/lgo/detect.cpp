#include "formats/lgo/lgo.h"

namespace tabrix {

bool DetectLGO::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
