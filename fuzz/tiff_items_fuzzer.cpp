// The file-information items of a TIFF structure over arbitrary bytes: the
// walk of a page, its sub-directories and the value texts never crash, hang
// or grow without bound. The first byte picks the page, so a seed TIFF file
// (whose first byte is 'I' or 'M') also serves as a structure one byte in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/streams.h"
#include "formats/tiff/tiff_items.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t page = 1 + data[0] % 4;
    for (const int64_t origin : {int64_t(0), int64_t(1)}) {
        tabrix::MemoryInStream stream(data, size, 512);
        tabrix::InfoItemList items;
        try {
            tabrix::appendTiffInfoItems(stream, origin, origin == 0 ? 1 : page, items);
        } catch (tabrix::INFILEERROR) {
            // Only the end of the data is expected, and that is caught inside.
            std::abort();
        }
        for (const auto& item : items) {
            // At most 50 values of at most ~120 characters, or 1024 bytes of text.
            if (item->label().size() > 64 || item->value().size() > 50 * 128) std::abort();
        }
    }
    return 0;
}
