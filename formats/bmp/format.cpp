// The bitmap, icon, cursor and pointer format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/bmp/bmp.h"

namespace tabrix::formats {

namespace {

const DetectBMP detector;

constexpr ErrorMessages<BMPERROR, 4> kLoadMessages{
    {msg::InvalidFile, msg::DataIntegrityError, msg::DataOverrun, msg::UnsupportedCompression}, msg::UnknownError};

const WriterEntry kWriter{.hasOptions = true, .keepsTransparency = false, .capabilities = 0};
const WriterEntry kWriter2{.hasOptions = true, .keepsTransparency = true, .capabilities = FileWriter::kStoresMask};
const WriterEntry kWriter3{.hasOptions = true,
                           .keepsTransparency = true,
                           .capabilities = FileWriter::kStoresMask | FileWriter::kStoresPointerMask};

const FormatRow kRows[] = {
    {"BMP ", 0, 10218, 10260, 10302, 10344, true, &kWriter},  {"BMPW", 1, 10219, 10261, 10303, 10345, true, &kWriter2},
    {"CUR ", 2, 10220, 10262, 10304, 10346, true, &kWriter3}, {"ICO ", 8, 10226, 10268, 10310, 10352, true, &kWriter3},
    {"ICOW", 9, 10227, 10269, 10311, 10353, true, &kWriter3}, {"PTR ", 27, 10245, 10287, 10329, 10371, true, &kWriter},
};

}  // namespace

extern const FormatDescription bmpFormat;
const FormatDescription bmpFormat{
    .name = "bmp", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<BMPERROR, kLoadMessages>};

}  // namespace tabrix::formats
