// The SFW format as the registry sees it.
#include "core/strings.h"
#include "formats/sfw/sfw.h"

namespace tabrix::formats {

namespace {

const DetectSFW detector;

const FormatRow kRows[] = {
    {"SFW ", 32, 10250, 10292, 10334, 10376, true, nullptr},
};

}  // namespace

extern const FormatDescription sfwFormat;
const FormatDescription sfwFormat{.name = "sfw", .detector = &detector, .rows = kRows};

}  // namespace tabrix::formats
