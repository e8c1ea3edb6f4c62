// The WBMP format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/wbmp/wbmp.h"

namespace tabrix::formats {

namespace {

const DetectWBMP detector;

std::unique_ptr<FileWriter> newWriter(OutStream& stream, const FormatOptions*) {
    return std::make_unique<WriteWBMP>(stream);
}

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0, .create = &newWriter};

const FormatRow kRows[] = {
    {"WBMP", 37, 10255, 10297, 10339, 10381, true, &kWriter},
};

}  // namespace

extern const FormatDescription wbmpFormat;
const FormatDescription wbmpFormat{.name = "wbmp",
                                   .detector = &detector,
                                   .rows = kRows,
                                   .loadErrors = &mapAllErrors<WBMPERROR, msg::UnknownError>};

}  // namespace tabrix::formats
