#include "formats/psd/psd.h"

namespace tabrix {

bool DetectPSD::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
