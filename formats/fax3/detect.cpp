#include "formats/fax3/fax3.h"

namespace tabrix {

bool DetectFAX3::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
