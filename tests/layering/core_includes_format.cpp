// Against the direction: the core may not see the formats.
#include "formats/png/png.h"
