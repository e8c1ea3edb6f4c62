// The bitmap, icon, cursor and pointer format as the registry sees it.
#include "core/filereader.h"
#include "core/strings.h"
#include "formats/bmp/bmp.h"

namespace tabrix::formats {

namespace {

const DetectBMP detector;

constexpr ErrorMessages<BMPERROR, 4> kLoadMessages{
    {msg::InvalidFile, msg::DataIntegrityError, msg::DataOverrun, msg::UnsupportedCompression}, msg::UnknownError};

const WriterEntry kOs2Bitmap{.hasOptions = true,
                             .keepsTransparency = false,
                             .capabilities = 0,
                             .defaultOptions = &optionsFromSettings<Os2BmpSaveOptions>,
                             .create = &makeWriter<WriteBMP2, Os2BmpSaveOptions>};
const WriterEntry kWindowsBitmap{.hasOptions = true,
                                 .keepsTransparency = true,
                                 .capabilities = FileWriter::kStoresMask,
                                 .defaultOptions = &optionsFromSettings<BmpSaveOptions>,
                                 .create = &makeWriter<WriteBMPW, BmpSaveOptions>};
constexpr uint32_t kIconCaps = FileWriter::kStoresMask | FileWriter::kStoresPointerMask;
const WriterEntry kCursor{.hasOptions = true,
                          .keepsTransparency = true,
                          .capabilities = kIconCaps,
                          .defaultOptions = &optionsFromSettings<CursorSaveOptions>,
                          .create = &makeWriter<WriteCUR, CursorSaveOptions>};
const WriterEntry kOs2Icon{.hasOptions = true,
                           .keepsTransparency = true,
                           .capabilities = kIconCaps,
                           .defaultOptions = &optionsFromSettings<Os2IconSaveOptions>,
                           .create = &makeWriter<WriteICO2, Os2IconSaveOptions>};
const WriterEntry kWindowsIcon{.hasOptions = true,
                               .keepsTransparency = true,
                               .capabilities = kIconCaps,
                               .defaultOptions = &optionsFromSettings<WindowsIconSaveOptions>,
                               .create = &makeWriter<WriteICOW, WindowsIconSaveOptions>};
const WriterEntry kPointer{.hasOptions = true,
                           .keepsTransparency = false,
                           .capabilities = 0,
                           .defaultOptions = &optionsFromSettings<PointerSaveOptions>,
                           .create = &makeWriter<WritePTR, PointerSaveOptions>};

const FormatRow kRows[] = {
    {"BMP ", 0, 10218, 10260, 10302, 10344, true, &kOs2Bitmap},
    {"BMPW", 1, 10219, 10261, 10303, 10345, true, &kWindowsBitmap},
    {"CUR ", 2, 10220, 10262, 10304, 10346, true, &kCursor},
    {"ICO ", 8, 10226, 10268, 10310, 10352, true, &kOs2Icon},
    {"ICOW", 9, 10227, 10269, 10311, 10353, true, &kWindowsIcon},
    {"PTR ", 27, 10245, 10287, 10329, 10371, true, &kPointer},
};

}  // namespace

extern const FormatDescription bmpFormat;
const FormatDescription bmpFormat{
    .name = "bmp", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<BMPERROR, kLoadMessages>};

}  // namespace tabrix::formats
