// The Softimage format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/pics/pics.h"

namespace tabrix::formats {

namespace {

const DetectPICS detector;

constexpr ErrorMessages<PICSERROR, 4> kLoadMessages{
    {msg::InvalidFile, msg::InvalidFile, msg::InvalidFile, msg::DataIntegrityError}, msg::UnknownError};

const WriterEntry kWriter{.hasOptions = true, .keepsTransparency = false, .capabilities = 0};

const FormatRow kRows[] = {
    {"PICS", 20, 10238, 10280, 10322, 10364, true, &kWriter},
};

}  // namespace

extern const FormatDescription picsFormat;
const FormatDescription picsFormat{
    .name = "pics", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<PICSERROR, kLoadMessages>};

}  // namespace tabrix::formats
