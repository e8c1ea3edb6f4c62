// The GEM Paint format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/img/img.h"

namespace tabrix::formats {

namespace {

const DetectIMG detector;

constexpr ErrorMessages<IMGERROR, 3> kLoadMessages{{msg::DataIntegrityError, msg::InvalidFile, msg::InvalidColorPlanes},
                                                   msg::UnknownError};

std::unique_ptr<FileWriter> newWriter(OutStream& stream, const FormatOptions*) {
    return std::make_unique<WriteIMG>(stream);
}

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0, .create = &newWriter};

const FormatRow kRows[] = {
    {"GEMP", 11, 10229, 10271, 10313, 10355, true, &kWriter},
};

}  // namespace

extern const FormatDescription imgFormat;
const FormatDescription imgFormat{
    .name = "img", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<IMGERROR, kLoadMessages>};

}  // namespace tabrix::formats
