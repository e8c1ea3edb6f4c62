// The PNG format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/png/png.h"

namespace tabrix::formats {

namespace {

const DetectPNG detector;

constexpr ErrorMessages<PNGERROR, 19> kLoadMessages{
    {msg::PngNotPng, msg::PngBadCrc, msg::PngBadIhdrLength, msg::PngZeroSize, msg::PngBadCompression,
     msg::PngBadInterlace, msg::PngBadDepth, msg::PngBadColorType, msg::PngBadPlteLength, msg::PngMultipleIhdr,
     msg::PngMultiplePlte, msg::PngMultipleGama, msg::PngBadFilterType, msg::PngBadFilterMethod, msg::PngNoIhdr,
     msg::PngNoPlte, msg::PngNoIdat, msg::PngBadIdat, msg::PngUnexpectedIdat},
    msg::UnknownError};

// 0x89 "PNG"
constexpr uint32_t kEmbedded[] = {0x89504E47};

const WriterEntry kWriter{
    .hasOptions = true,
    .keepsTransparency = true,
    .capabilities = FileWriter::kStoresMask,
    .defaultOptions = &optionsFromSettings<PngSaveOptions>,
    .create = &makeWriter<WritePNG, PngSaveOptions>};

const FormatRow kRows[] = {
    {"PNG ", 25, 10243, 10285, 10327, 10369, true, &kWriter},
};

}  // namespace

extern const FormatDescription pngFormat;
const FormatDescription pngFormat{.name = "png",
                                  .detector = &detector,
                                  .rows = kRows,
                                  .embeddedSignatures = kEmbedded,
                                  .loadErrors = &mapErrors<PNGERROR, kLoadMessages>};

}  // namespace tabrix::formats
