// The Targa format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/tga/tga.h"

namespace tabrix::formats {

namespace {

const DetectTGA detector;

constexpr ErrorMessages<TGAERROR, 4> kLoadMessages{
    {msg::UnsupportedColormapFormat, msg::DataIntegrityError, msg::InvalidFile, msg::ColormapTooLarge},
    msg::UnknownError};

// A picture too large for the format's 16-bit sides; it has no text of its own.
constexpr ErrorMessages<TGAWRITEERROR, 2> kSaveMessages{{msg::UnknownError, msg::ImageTooLarge}, msg::UnknownError};

const WriterEntry kWriter{.hasOptions = true,
                          .keepsTransparency = true,
                          .capabilities = FileWriter::kStoresMask,
                          .defaultOptions = &optionsFromSettings<TgaSaveOptions>,
                          .create = &makeWriter<WriteTGA, TgaSaveOptions>};

const FormatRow kRows[] = {
    {"TGA ", 36, 10253, 10295, 10337, 10379, true, &kWriter},
};

}  // namespace

extern const FormatDescription tgaFormat;
const FormatDescription tgaFormat{.name = "tga",
                                  .detector = &detector,
                                  .rows = kRows,
                                  .loadErrors = &mapErrors<TGAERROR, kLoadMessages>,
                                  .saveErrors = &mapErrors<TGAWRITEERROR, kSaveMessages>};

}  // namespace tabrix::formats
