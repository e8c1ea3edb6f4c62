// The PBM, PGM, PPM and PNM format as the registry sees it.
#include <stdexcept>

#include "core/filereader.h"
#include "core/strings.h"
#include "formats/pnm/pnm.h"

namespace tabrix::formats {

namespace {

const DetectPNM detector;

constexpr ErrorMessages<PNMERROR, 2> kLoadMessages{{msg::DataIntegrityError, msg::InvalidFile}, msg::UnknownError};

// Each code has its own RawData key, so each has its own pair of functions.
template <PnmKind Kind>
std::unique_ptr<FormatOptions> pnmOptions() {
    return std::make_unique<OptionsOf<PnmSaveOptions>>(PnmSaveOptions::fromSettings(Kind));
}

template <PnmKind Kind>
std::unique_ptr<FileWriter> newWriter(OutStream& stream, const FormatOptions* options) {
    if (!options) return std::make_unique<WritePNM>(stream, Kind, PnmSaveOptions::fromSettings(Kind));
    const auto* own = dynamic_cast<const OptionsOf<PnmSaveOptions>*>(options);
    if (!own) throw std::invalid_argument("save options of another format");
    return std::make_unique<WritePNM>(stream, Kind, own->value);
}

template <PnmKind Kind>
constexpr WriterEntry kWriter{.hasOptions = true,
                              .keepsTransparency = false,
                              .capabilities = 0,
                              .defaultOptions = &pnmOptions<Kind>,
                              .create = &newWriter<Kind>};

const FormatRow kRows[] = {
    {"PBM ", 21, 10239, 10281, 10323, 10365, true, &kWriter<PnmKind::Bitmap>},
    {"PGM ", 22, 10240, 10282, 10324, 10366, true, &kWriter<PnmKind::Graymap>},
    {"PPM ", 23, 10241, 10283, 10325, 10367, true, &kWriter<PnmKind::Pixmap>},
    {"PNM ", 24, 10242, 10284, 10326, 10368, false, &kWriter<PnmKind::Any>},
};

}  // namespace

extern const FormatDescription pnmFormat;
const FormatDescription pnmFormat{
    .name = "pnm", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<PNMERROR, kLoadMessages>};

}  // namespace tabrix::formats
