// Along the direction: a format may use a codec.
#include "codecs/zip/zip.h"
