// The Photo CD format as the registry sees it.
#include "core/strings.h"
#include "formats/pcd/pcd.h"

namespace tabrix::formats {

namespace {

const DetectPCD detector;

constexpr ErrorMessages<PCDERROR, 10> kLoadMessages{
    {msg::DataIntegrityError, msg::PcdInvalidLineLength, msg::PcdInvalidLineTag, msg::PcdInvalidLineNumber,
     msg::PcdMissingSynchMark, msg::PcdHuffmanTableError, msg::PcdMissingLuminance, msg::PcdInvalidDescriptorCount,
     msg::PcdInvalidFileNameCount, msg::PcdInvalidFileCount},
    msg::UnknownError};

const FormatRow kRows[] = {
    {"PCD ", 16, 10234, 10276, 10318, 10360, true, nullptr},
};

}  // namespace

extern const FormatDescription pcdFormat;
const FormatDescription pcdFormat{
    .name = "pcd", .detector = &detector, .rows = kRows, .loadErrors = &mapErrors<PCDERROR, kLoadMessages>};

}  // namespace tabrix::formats
