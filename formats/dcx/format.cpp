// The DCX format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/dcx/dcx.h"

namespace tabrix::formats {

namespace {

const DetectDCX detector;

std::unique_ptr<FileWriter> newWriter(OutStream& stream, const FormatOptions*) {
    return std::make_unique<WriteDCX>(stream);
}

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0, .create = &newWriter};

const FormatRow kRows[] = {
    {"DCX ", 3, 10221, 10263, 10305, 10347, true, &kWriter},
};

}  // namespace

extern const FormatDescription dcxFormat;
// Its pages fail with PCXERROR, which the PCX format maps.
const FormatDescription dcxFormat{.name = "dcx", .detector = &detector, .rows = kRows};

}  // namespace tabrix::formats
