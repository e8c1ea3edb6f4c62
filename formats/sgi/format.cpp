// The SGI format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/sgi/sgi.h"

namespace tabrix::formats {

namespace {

const DetectSGI detector;

constexpr ErrorMessages<SGIERROR, 6> kLoadMessages{
    {msg::InvalidFile, msg::DataIntegrityError, msg::SgiColormapOnly, msg::SgiUnsupportedColorType,
     msg::SgiUnsupportedStorage, msg::SgiUnsupportedChannelBytes},
    msg::UnknownError};

// A picture too large for the format's 16-bit sizes; it has no text of its own.
constexpr ErrorMessages<SGIWRITEERROR, 2> kSaveMessages{{msg::UnknownError, msg::ImageTooLarge}, msg::UnknownError};

const WriterEntry kWriter{.hasOptions = true,
                          .keepsTransparency = false,
                          .capabilities = 0,
                          .defaultOptions = &optionsFromSettings<SgiSaveOptions>,
                          .create = &makeWriter<WriteSGI, SgiSaveOptions>};

const FormatRow kRows[] = {
    {"SGI ", 33, 10251, 10293, 10335, 10377, true, &kWriter},
};

}  // namespace

extern const FormatDescription sgiFormat;
const FormatDescription sgiFormat{.name = "sgi",
                                  .detector = &detector,
                                  .rows = kRows,
                                  .loadErrors = &mapErrors<SGIERROR, kLoadMessages>,
                                  .saveErrors = &mapErrors<SGIWRITEERROR, kSaveMessages>};

}  // namespace tabrix::formats
