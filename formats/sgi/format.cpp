// The SGI format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/sgi/sgi.h"

namespace tabrix::formats {

namespace {

const DetectSGI detector;

constexpr ErrorMessages<SGIERROR, 6> kLoadMessages{
    {msg::InvalidFile, msg::DataIntegrityError, msg::SgiColormapOnly, msg::SgiUnsupportedColorType,
     msg::SgiUnsupportedStorage, msg::SgiUnsupportedChannelBytes},
    msg::UnknownError};

const WriterEntry kWriter{.hasOptions = true, .keepsTransparency = false, .capabilities = 0};

const FormatRow kRows[] = {
    {"SGI ", 33, 10251, 10293, 10335, 10377, true, &kWriter},
};

}  // namespace

extern const FormatDescription sgiFormat;
const FormatDescription sgiFormat{
    .name = "sgi", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<SGIERROR, kLoadMessages>};

}  // namespace tabrix::formats
