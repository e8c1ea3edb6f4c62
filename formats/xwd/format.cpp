// The XWD format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/xwd/xwd.h"

namespace tabrix::formats {

namespace {

const DetectXWD detector;

constexpr ErrorMessages<XWDERROR, 9> kLoadMessages{
    {msg::XwdImageDataError, msg::XwdUnknownByteOrder, msg::XwdUnknownBitOrder, msg::XwdUnsupportedChunkSize,
     msg::XwdUnsupportedBitCount, msg::XwdUnsupportedFormat, msg::XwdInvalidBitmask, msg::XwdColormapTooLarge,
     msg::XwdMissingColormap},
    msg::UnknownError};

std::unique_ptr<FileWriter> newWriter(OutStream& stream, const FormatOptions*) {
    return std::make_unique<WriteXWD>(stream);
}

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0, .create = &newWriter};

const FormatRow kRows[] = {
    {"XWD ", 41, 10259, 10301, 10343, 10385, true, &kWriter},
};

}  // namespace

extern const FormatDescription xwdFormat;
const FormatDescription xwdFormat{
    .name = "xwd", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<XWDERROR, kLoadMessages>};

}  // namespace tabrix::formats
