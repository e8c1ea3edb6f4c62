// The Encapsulated PostScript format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/epsf/epsf.h"

namespace tabrix::formats {

namespace {

std::unique_ptr<FileWriter> newWriter(OutStream& stream, const FormatOptions*) {
    return std::make_unique<WriteEPSF>(stream);
}

const WriterEntry kWriter{.hasOptions = false, .keepsTransparency = false, .capabilities = 0, .create = &newWriter};

const FormatRow kRows[] = {
    {"EPSF", 4, 10222, 10264, 10306, 10348, false, &kWriter},
};

}  // namespace

extern const FormatDescription epsfFormat;
const FormatDescription epsfFormat{.name = "epsf", .rows = kRows};

}  // namespace tabrix::formats
