// The PBM, PGM, PPM and PNM format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/pnm/pnm.h"

namespace tabrix::formats {

namespace {

const DetectPNM detector;

constexpr ErrorMessages<PNMERROR, 2> kLoadMessages{{msg::DataIntegrityError, msg::InvalidFile}, msg::UnknownError};

const WriterEntry kWriter{.hasOptions = true, .keepsTransparency = false, .capabilities = 0};

const FormatRow kRows[] = {
    {"PBM ", 21, 10239, 10281, 10323, 10365, true, &kWriter},
    {"PGM ", 22, 10240, 10282, 10324, 10366, true, &kWriter},
    {"PPM ", 23, 10241, 10283, 10325, 10367, true, &kWriter},
    {"PNM ", 24, 10242, 10284, 10326, 10368, false, &kWriter},
};

}  // namespace

extern const FormatDescription pnmFormat;
const FormatDescription pnmFormat{
    .name = "pnm", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<PNMERROR, kLoadMessages>};

}  // namespace tabrix::formats
