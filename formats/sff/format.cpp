// The SFF format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/sff/sff.h"

namespace tabrix::formats {

namespace {

const DetectSFF detector;

constexpr ErrorMessages<SFFERROR, 4> kLoadMessages{
    {msg::InvalidFile, msg::DataIntegrityError, msg::SffNoPageHeader, msg::SffUnknownCoding}, msg::UnknownError};

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0};

const FormatRow kRows[] = {
    {"SFF ", 31, 10249, 10291, 10333, 10375, true, &kWriter},
};

}  // namespace

extern const FormatDescription sffFormat;
const FormatDescription sffFormat{
    .name = "sff", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<SFFERROR, kLoadMessages>};

}  // namespace tabrix::formats
