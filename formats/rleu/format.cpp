// The Utah RLE format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/rleu/rleu.h"

namespace tabrix::formats {

namespace {

const DetectRLEU detector;

constexpr ErrorMessages<RLEUERROR, 4> kLoadMessages{
    {msg::InvalidFile, msg::DataIntegrityError, msg::RleuUnsupportedChannels, msg::RleuUnsupportedBitCount},
    msg::UnknownError};

std::unique_ptr<FileWriter> newWriter(OutStream& stream, const FormatOptions*) {
    return std::make_unique<WriteRLEU>(stream);
}

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0, .create = &newWriter};

const FormatRow kRows[] = {
    {"RLEU", 30, 10248, 10290, 10332, 10374, true, &kWriter},
};

}  // namespace

extern const FormatDescription rleuFormat;
const FormatDescription rleuFormat{
    .name = "rleu", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<RLEUERROR, kLoadMessages>};

}  // namespace tabrix::formats
