// The Bio-Rad PIC format as the registry sees it.
#include "core/strings.h"
#include "formats/picb/picb.h"

namespace tabrix::formats {

namespace {

const DetectPICB detector;

constexpr ErrorMessages<PICBERROR, 1> kLoadMessages{{msg::InvalidFile}, msg::UnknownError};

const FormatRow kRows[] = {
    {"PICB", 19, 10237, 10279, 10321, 10363, true, nullptr},
};

}  // namespace

extern const FormatDescription picbFormat;
const FormatDescription picbFormat{
    .name = "picb", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<PICBERROR, kLoadMessages>};

}  // namespace tabrix::formats
