// The SFF format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/sff/sff.h"

namespace tabrix::formats {

namespace {

const DetectSFF detector;

constexpr ErrorMessages<SFFERROR, 4> kLoadMessages{
    {msg::InvalidFile, msg::DataIntegrityError, msg::SffNoPageHeader, msg::SffUnknownCoding}, msg::UnknownError};

// A page too large for the format's 16-bit sizes; it has no text of its own.
constexpr ErrorMessages<SFFWRITEERROR, 2> kSaveMessages{{msg::UnknownError, msg::ImageTooLarge}, msg::UnknownError};

std::unique_ptr<FileWriter> newWriter(OutStream& stream, const FormatOptions*) {
    return std::make_unique<WriteSFF>(stream);
}

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0, .create = &newWriter};

const FormatRow kRows[] = {
    {"SFF ", 31, 10249, 10291, 10333, 10375, true, &kWriter},
};

}  // namespace

extern const FormatDescription sffFormat;
const FormatDescription sffFormat{.name = "sff",
                                  .detector = &detector,
                                  .rows = kRows,
                                  .loadErrors = &mapErrors<SFFERROR, kLoadMessages>,
                                  .saveErrors = &mapErrors<SFFWRITEERROR, kSaveMessages>};

}  // namespace tabrix::formats
