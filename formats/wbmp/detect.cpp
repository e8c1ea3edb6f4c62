#include "formats/wbmp/wbmp.h"

#include "core/checked.h"
#include "formats/wbmp/wbmp_header.h"

namespace tabrix {

[[gnu::hot]] bool DetectWBMP::detect(InStream& stream, DetectResult* result) const {
    // With no magic number, the exact data size is what tells WBMP from noise
    // that happens to start with a zero byte.
    const auto header = readWbmpHeader(stream);
    if (!header || header->width == 0 || header->height == 0) return false;
    // Counted to the physical end: padding after the image (as behind a
    // MacBinary header) makes the file something else.
    const int64_t remaining = stream.size() - stream.base() - stream.tell();
    const auto expected = mulAdd((uint64_t(header->width) + 7) / 8, header->height);
    if (!expected || remaining < 0 || uint64_t(remaining) != *expected) return false;
    if (result) *result = {header->width, header->height, 1, FormatCode("WBMP")};
    return true;
}

}  // namespace tabrix
