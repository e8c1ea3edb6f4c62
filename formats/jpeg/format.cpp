// The JPEG format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/jpeg/jpeg.h"

namespace tabrix::formats {

namespace {

const DetectJFIF detector;

// 0xFF 0xFF 0xFF 0xE0: fill bytes before an APP0 marker, the only scan
// signature that is no other format's. The JPEG detector wants its start of
// image first, so a hit there is only ever a refusal, and a cheap one.
constexpr uint32_t kEmbedded[] = {0xFFFFFFE0};

const WriterEntry kWriter{.hasOptions = true, .keepsTransparency = false, .capabilities = 0};

const FormatRow kRows[] = {
    {"JFIF", 12, 10230, 10272, 10314, 10356, true, &kWriter},
};

}  // namespace

extern const FormatDescription jpegFormat;
const FormatDescription jpegFormat{
    .name = "jpeg", .detector = &detector, .rows = kRows, .embeddedSignatures = kEmbedded};

}  // namespace tabrix::formats
