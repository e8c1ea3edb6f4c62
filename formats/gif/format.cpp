// The GIF format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/gif/gif.h"

namespace tabrix::formats {

namespace {

const DetectGIF detector;

constexpr ErrorMessages<GIFERROR, 4> kLoadMessages{
    {msg::UnknownError, msg::GifDataBlocksEnded, msg::GifNoColorMap, msg::GifBadCodeSize}, msg::UnknownError};

// Only the writer's own refusals; the rest cannot happen while saving.
constexpr ErrorMessages<GIFERROR, 6> kSaveMessages{{msg::UnknownError, msg::UnknownError, msg::UnknownError,
                                                    msg::UnknownError, msg::GifTooManyColours, msg::ImageTooLarge},
                                                   msg::UnknownError};

// "GIF8"
constexpr uint32_t kEmbedded[] = {0x47494638};

const WriterEntry kWriter{
    .hasOptions = true,
    .keepsTransparency = true,
    .capabilities = FileWriter::kStoresMask | FileWriter::kStoresAnimation,
    .defaultOptions = &optionsFromSettings<GifSaveOptions>,
    .create = &makeWriter<WriteGIF, GifSaveOptions>};

const FormatRow kRows[] = {
    {"GIF ", 7, 10225, 10267, 10309, 10351, true, &kWriter},
};

}  // namespace

extern const FormatDescription gifFormat;
const FormatDescription gifFormat{.name = "gif",
                                  .detector = &detector,
                                  .rows = kRows,
                                  .embeddedSignatures = kEmbedded,
                                  .loadErrors = &mapErrors<GIFERROR, kLoadMessages>,
                                  .saveErrors = &mapErrors<GIFERROR, kSaveMessages>};

}  // namespace tabrix::formats
