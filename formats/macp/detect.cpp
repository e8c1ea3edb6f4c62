#include "formats/macp/macp.h"

namespace tabrix {

bool DetectMACP::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
