/*
 * Never claims a stream as a slideshow, whatever it holds.
 */
#include "slideshow/slideshow.h"

namespace tabrix {

bool DetectSHW::detect(InStream&, DetectResult*) const { return false; }

}  // namespace tabrix
