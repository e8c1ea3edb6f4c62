// The XBM format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/xbm/xbm.h"

namespace tabrix::formats {

namespace {

const DetectXBM detector;

constexpr ErrorMessages<XBMERROR, 1> kLoadMessages{{msg::DataIntegrityError}, msg::UnknownError};

std::unique_ptr<FileWriter> newWriter(OutStream& stream, const FormatOptions*) {
    return std::make_unique<WriteXBM>(stream);
}

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0, .create = &newWriter};

const FormatRow kRows[] = {
    {"XBM ", 39, 10257, 10299, 10341, 10383, true, &kWriter},
};

}  // namespace

extern const FormatDescription xbmFormat;
const FormatDescription xbmFormat{
    .name = "xbm", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<XBMERROR, kLoadMessages>};

}  // namespace tabrix::formats
