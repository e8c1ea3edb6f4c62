// The WBMP format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/wbmp/wbmp.h"

namespace tabrix::formats {

namespace {

const DetectWBMP detector;

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0};

const FormatRow kRows[] = {
    {"WBMP", 37, 10255, 10297, 10339, 10381, true, &kWriter},
};

}  // namespace

extern const FormatDescription wbmpFormat;
const FormatDescription wbmpFormat{.name = "wbmp", .detector = &detector, .rows = kRows};

}  // namespace tabrix::formats
