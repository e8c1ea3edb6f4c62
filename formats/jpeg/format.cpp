// The JPEG format as the registry sees it.
#include "formats/jpeg/jpeg.h"

#include "core/filereader.h"
#include "core/strings.h"

namespace tabrix::formats {

namespace {

const DetectJFIF detector;

// 0xFF 0xFF 0xFF 0xE0
constexpr uint32_t kEmbedded[] = {0xFFFFFFE0};

const WriterEntry kWriter{.hasOptions = true, .keepsTransparency = false, .capabilities = 0};

const FormatRow kRows[] = {
    {"JFIF", 12, 10230, 10272, 10314, 10356, true, &kWriter},
};

}  // namespace

extern const FormatDescription jpegFormat;
const FormatDescription jpegFormat{.name = "jpeg", .detector = &detector, .rows = kRows, .embeddedSignatures = kEmbedded};

}  // namespace tabrix::formats
