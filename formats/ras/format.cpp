// The Sun raster format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/ras/ras.h"

namespace tabrix::formats {

namespace {

const DetectRAS detector;

constexpr ErrorMessages<RASERROR, 3> kLoadMessages{
    {msg::RasUnsupportedBitCount, msg::RasUnsupportedType, msg::RasUnsupportedColormap}, msg::UnknownError};

const WriterEntry kWriter{.hasOptions = true,
                          .keepsTransparency = false,
                          .capabilities = 0,
                          .defaultOptions = &optionsFromSettings<RasSaveOptions>,
                          .create = &makeWriter<WriteRAS, RasSaveOptions>};

const FormatRow kRows[] = {
    {"RAS ", 28, 10246, 10288, 10330, 10372, true, &kWriter},
};

}  // namespace

extern const FormatDescription rasFormat;
const FormatDescription rasFormat{
    .name = "ras", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<RASERROR, kLoadMessages>};

}  // namespace tabrix::formats
