#include "formats/img/img.h"

namespace tabrix {

bool DetectIMG::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
