#include "formats/jpeg/jpeg.h"

namespace tabrix {

bool DetectJFIF::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
