#include "formats/msp/msp.h"

namespace tabrix {

bool DetectMSP::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
