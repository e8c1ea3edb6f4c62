// The raw fax format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/fax3/fax3.h"

namespace tabrix::formats {

namespace {

const DetectFAX3 detector;

constexpr ErrorMessages<FAX3ERROR, 2> kLoadMessages{{msg::UnknownError, msg::DataIntegrityError}, msg::UnknownError};

std::unique_ptr<FileWriter> newWriter(OutStream& stream, const FormatOptions*) {
    return std::make_unique<WriteFAX3>(stream);
}

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0, .create = &newWriter};

const FormatRow kRows[] = {
    {"FAX3", 6, 10224, 10266, 10308, 10350, true, &kWriter},
};

}  // namespace

extern const FormatDescription fax3Format;
const FormatDescription fax3Format{
    .name = "fax3", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<FAX3ERROR, kLoadMessages>};

}  // namespace tabrix::formats
