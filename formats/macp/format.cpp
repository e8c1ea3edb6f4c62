// The MacPaint format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/macp/macp.h"

namespace tabrix::formats {

namespace {

const DetectMACP detector;

// Every value has the one message.
const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0};

const FormatRow kRows[] = {
    {"PNTG", 14, 10232, 10274, 10316, 10358, true, &kWriter},
};

}  // namespace

extern const FormatDescription macpFormat;
const FormatDescription macpFormat{
    .name = "macp", .detector = &detector, .rows = kRows, .loadErrors = &mapAllErrors<MACPERROR, msg::UnknownError>};

}  // namespace tabrix::formats
