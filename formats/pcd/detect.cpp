#include "formats/pcd/pcd.h"

namespace tabrix {

bool DetectPCD::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
