// The MSP format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/msp/msp.h"

namespace tabrix::formats {

namespace {

const DetectMSP detector;

constexpr ErrorMessages<MSPERROR, 2> kLoadMessages{{msg::MspNotMsp, msg::DataIntegrityError}, msg::UnknownError};

std::unique_ptr<FileWriter> newWriter(OutStream& stream, const FormatOptions*) {
    return std::make_unique<WriteMSP>(stream);
}

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0, .create = &newWriter};

const FormatRow kRows[] = {
    {"MSP ", 15, 10233, 10275, 10317, 10359, true, &kWriter},
};

}  // namespace

extern const FormatDescription mspFormat;
const FormatDescription mspFormat{
    .name = "msp", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<MSPERROR, kLoadMessages>};

}  // namespace tabrix::formats
