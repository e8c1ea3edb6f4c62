// The MacPaint format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/macp/macp.h"

namespace tabrix::formats {

namespace {

const DetectMACP detector;

std::unique_ptr<FileWriter> newWriter(OutStream& stream, const FormatOptions*) {
    return std::make_unique<WriteMACP>(stream);
}

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0, .create = &newWriter};

const FormatRow kRows[] = {
    {"PNTG", 14, 10232, 10274, 10316, 10358, true, &kWriter},
};

}  // namespace

extern const FormatDescription macpFormat;
// Every value has the one message.
const FormatDescription macpFormat{
    .name = "macp", .detector = &detector, .rows = kRows, .loadErrors = &mapAllErrors<MACPERROR, msg::UnknownError>};

}  // namespace tabrix::formats
