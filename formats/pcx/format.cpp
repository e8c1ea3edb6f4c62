// The PCX format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/pcx/pcx.h"

namespace tabrix::formats {

namespace {

const DetectPCX detector;

constexpr ErrorMessages<PCXERROR, 2> kLoadMessages{{msg::InvalidFile, msg::DataIntegrityError}, msg::UnknownError};

// Sides past the 16-bit header fields; the format has no text of its own for it.
constexpr ErrorMessages<PCXWRITEERROR, 2> kSaveMessages{{msg::UnknownError, msg::ImageTooLarge}, msg::UnknownError};

const WriterEntry kWriter{.hasOptions = true,
                          .keepsTransparency = false,
                          .capabilities = 0,
                          .defaultOptions = &optionsFromSettings<PcxSaveOptions>,
                          .create = &makeWriter<WritePCX, PcxSaveOptions>};

const FormatRow kRows[] = {
    {"PCX ", 17, 10235, 10277, 10319, 10361, true, &kWriter},
};

}  // namespace

extern const FormatDescription pcxFormat;
const FormatDescription pcxFormat{.name = "pcx",
                                  .detector = &detector,
                                  .rows = kRows,
                                  .loadErrors = &mapErrors<PCXERROR, kLoadMessages>,
                                  .saveErrors = &mapErrors<PCXWRITEERROR, kSaveMessages>};

}  // namespace tabrix::formats
