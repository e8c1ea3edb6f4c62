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

std::unique_ptr<FileWriter> newWriter(OutStream& stream, const FormatOptions*) {
    return std::make_unique<WriteFITS>(stream);
}

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0, .create = &newWriter};

const FormatRow kRows[] = {
    {"FITS", 5, 10223, 10265, 10307, 10349, true, &kWriter},
};

}  // namespace

extern const FormatDescription fitsFormat;
const FormatDescription fitsFormat{
    .name = "fits", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<FITSERROR, kLoadMessages>};

}  // namespace tabrix::formats
