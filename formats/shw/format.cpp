// The slideshow format as the registry sees it.
#include "core/strings.h"
#include "formats/shw/shw.h"

namespace tabrix::formats {

namespace {

const DetectSHW detector;

const FormatRow kRows[] = {
    {"SSHW", 34, 10252, 10294, 10336, 10378, true, nullptr},
};

}  // namespace

extern const FormatDescription shwFormat;
const FormatDescription shwFormat{.name = "shw", .detector = &detector, .rows = kRows};

}  // namespace tabrix::formats
