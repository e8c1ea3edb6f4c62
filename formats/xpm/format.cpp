// The XPM format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/xpm/xpm.h"

namespace tabrix::formats {

namespace {

const DetectXPM detector;

constexpr ErrorMessages<XPMERROR, 5> kLoadMessages{
    {msg::UnknownError, msg::XpmHeaderError, msg::XpmColorMapError, msg::XpmUnknownColor, msg::XpmUnknownPixel},
    msg::UnknownError};

const WriterEntry kWriter{.hasOptions = true,
                          .keepsTransparency = true,
                          .capabilities = FileWriter::kStoresMask,
                          .defaultOptions = &optionsFromSettings<XpmSaveOptions>,
                          .create = &makeWriter<WriteXPM, XpmSaveOptions>};

const FormatRow kRows[] = {
    {"XPM ", 40, 10258, 10300, 10342, 10384, true, &kWriter},
};

}  // namespace

extern const FormatDescription xpmFormat;
const FormatDescription xpmFormat{
    .name = "xpm", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<XPMERROR, kLoadMessages>};

}  // namespace tabrix::formats
