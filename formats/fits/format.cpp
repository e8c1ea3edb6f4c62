// The FITS format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/fits/fits.h"

namespace tabrix::formats {

namespace {

const DetectFITS detector;

constexpr ErrorMessages<FITSERROR, 5> kLoadMessages{
    {msg::UnknownError, msg::FitsUnsupportedNaxis, msg::FitsUnsupportedNaxis, msg::FitsUnsupportedBitpix,
     msg::DataIntegrityError},
    msg::UnknownError};

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0};

const FormatRow kRows[] = {
    {"FITS", 5, 10223, 10265, 10307, 10349, true, &kWriter},
};

}  // namespace

extern const FormatDescription fitsFormat;
const FormatDescription fitsFormat{
    .name = "fits", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<FITSERROR, kLoadMessages>};

}  // namespace tabrix::formats
