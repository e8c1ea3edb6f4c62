// The DCX format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/dcx/dcx.h"

namespace tabrix::formats {

namespace {

const DetectDCX detector;

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0};

const FormatRow kRows[] = {
    {"DCX ", 3, 10221, 10263, 10305, 10347, true, &kWriter},
};

}  // namespace

extern const FormatDescription dcxFormat;
const FormatDescription dcxFormat{.name = "dcx", .detector = &detector, .rows = kRows};

}  // namespace tabrix::formats
