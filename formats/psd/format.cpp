// The Photoshop format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/psd/psd.h"

namespace tabrix::formats {

namespace {

const DetectPSD detector;

constexpr ErrorMessages<PSDERROR, 4> kLoadMessages{{msg::DataIntegrityError, msg::PsdUnsupportedBitCount,
                                                    msg::PsdUnsupportedColorMode, msg::PsdUnsupportedCompression},
                                                   msg::UnknownError};

// "8BPS"
constexpr uint32_t kEmbedded[] = {0x38425053};

// A picture too large for the format; it has no text of its own.
constexpr ErrorMessages<PSDWRITEERROR, 2> kSaveMessages{{msg::UnknownError, msg::ImageTooLarge}, msg::UnknownError};

const WriterEntry kWriter{.hasOptions = true,
                          .keepsTransparency = false,
                          .capabilities = 0,
                          .defaultOptions = &optionsFromSettings<PsdSaveOptions>,
                          .create = &makeWriter<WritePSD, PsdSaveOptions>};

const FormatRow kRows[] = {
    {"PSD ", 26, 10244, 10286, 10328, 10370, true, &kWriter},
};

}  // namespace

extern const FormatDescription psdFormat;
const FormatDescription psdFormat{.name = "psd",
                                  .detector = &detector,
                                  .rows = kRows,
                                  .embeddedSignatures = kEmbedded,
                                  .loadErrors = &mapErrors<PSDERROR, kLoadMessages>,
                                  .saveErrors = &mapErrors<PSDWRITEERROR, kSaveMessages>};

}  // namespace tabrix::formats
