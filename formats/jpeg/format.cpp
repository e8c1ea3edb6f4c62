// The JPEG format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_write.h"

namespace tabrix::formats {

namespace {

const DetectJFIF detector;

// 0xFF 0xFF 0xFF 0xE0: fill bytes before an APP0 marker, the only scan
// signature that is no other format's. The JPEG detector wants its start of
// image first, so a hit there is only ever a refusal, and a cheap one.
constexpr uint32_t kEmbedded[] = {0xFFFFFFE0};

const WriterEntry kWriter{.hasOptions = true,
                          .keepsTransparency = false,
                          .capabilities = 0,
                          .defaultOptions = &optionsFromSettings<JfifSaveOptions>,
                          .create = &makeWriter<WriteJFIF, JfifSaveOptions>};

// A library error while writing carries its own message id, as when reading.
std::optional<uint32_t> saveErrors() {
    try {
        throw;
    } catch (JFIFERROR e) {
        return kJfifMessageBase + static_cast<uint32_t>(e);
    } catch (...) {
        return std::nullopt;
    }
}

const FormatRow kRows[] = {
    {"JFIF", 12, 10230, 10272, 10314, 10356, true, &kWriter},
};

}  // namespace

extern const FormatDescription jpegFormat;
const FormatDescription jpegFormat{.name = "jpeg",
                                   .detector = &detector,
                                   .rows = kRows,
                                   .embeddedSignatures = kEmbedded,
                                   .saveErrors = &saveErrors};

}  // namespace tabrix::formats
