#include "formats/fits/fits.h"

namespace tabrix {

bool DetectFITS::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
