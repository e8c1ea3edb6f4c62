// The TIFF format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_directory.h"

namespace tabrix::formats {

namespace {

const DetectTIFF detector;

constexpr ErrorMessages<TIFFERROR, 13> kLoadMessages{
    {msg::TiffUnsupportedDataType, msg::DataIntegrityError, msg::UnsupportedCompression, msg::TiffUnsupportedFillOrder,
     msg::TiffInvalidFile, msg::ColormapTooLarge, msg::TiffZeroBitsPerSample, msg::TiffBadSamplesPerPixel,
     msg::TiffUnsupportedPhotometry, msg::TiffNoPhotometry, msg::TiffUnsupportedPredictor,
     msg::TiffUnsupportedPlanarConfig, msg::TiffUnsupportedJpeg},
    msg::UnknownError};

// "II" 42 and "MM" 42
constexpr uint32_t kEmbedded[] = {0x49492A00, 0x4D4D002A};

const WriterEntry kWriter{.hasOptions = true,
                          .keepsTransparency = true,
                          .capabilities = FileWriter::kStoresMask,
                          .defaultOptions = &optionsFromSettings<TiffSaveOptions>,
                          .create = &makeWriter<WriteTIFF, TiffSaveOptions>};

const FormatRow kRows[] = {
    {"TIFF", 35, 10254, 10296, 10338, 10380, true, &kWriter},
};

}  // namespace

extern const FormatDescription tiffFormat;
const FormatDescription tiffFormat{.name = "tiff",
                                   .detector = &detector,
                                   .rows = kRows,
                                   .embeddedSignatures = kEmbedded,
                                   .loadErrors = &mapErrors<TIFFERROR, kLoadMessages>};

}  // namespace tabrix::formats
