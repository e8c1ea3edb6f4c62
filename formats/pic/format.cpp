// The PC Paint format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/pic/pic.h"

namespace tabrix::formats {

namespace {

const DetectPIC detector;

constexpr ErrorMessages<PICERROR, 3> kLoadMessages{{msg::DataIntegrityError, msg::InvalidFile, msg::ColormapTooLarge},
                                                   msg::UnknownError};

const WriterEntry kWriter{.hasOptions = true, .keepsTransparency = false, .capabilities = 0};

const FormatRow kRows[] = {
    {"PIC ", 18, 10236, 10278, 10320, 10362, true, &kWriter},
};

}  // namespace

extern const FormatDescription picFormat;
const FormatDescription picFormat{
    .name = "pic", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<PICERROR, kLoadMessages>};

}  // namespace tabrix::formats
