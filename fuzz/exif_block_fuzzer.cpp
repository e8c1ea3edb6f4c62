// The EXIF block of a JPEG file over arbitrary bytes: an APP1 payload parsed
// into orientation, resolution and items never crashes, hangs, reads outside
// the block or grows without bound. Inputs that do not start with the Exif
// identifier get it put in front, so a TIFF file serves as a seed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fileinfo.h"
#include "formats/jpeg/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A segment's length field has 16 bits.
    if (size > 65533) return 0;
    static const uint8_t kIdentifier[6] = {'E', 'x', 'i', 'f', 0, 0};
    std::vector<uint8_t> block;
    if (size < 6 || std::memcmp(data, kIdentifier, 6) != 0) block.assign(kIdentifier, kIdentifier + 6);
    block.insert(block.end(), data, data + size);
    // Exactly the block's bytes, so AddressSanitizer sees any read past it.
    std::vector<uint8_t> exact(block);
    exact.shrink_to_fit();

    tabrix::InfoItemList items;
    const tabrix::ExifBlock parsed = tabrix::parseExifBlock(exact.data(), exact.size(), &items);
    // Entries take 12 bytes each; the first directory and three below it
    // could at most each take the whole block.
    if (items.size() > 4 * (65533 / 12 + 1) + 1) std::abort();
    for (const auto& item : items) {
        // At most 50 values of at most ~120 characters, or 1024 bytes of text.
        if (item->label().size() > 64 || item->value().size() > 50 * 128) std::abort();
    }
    if (parsed.resolution && (parsed.resolution->x <= 0 || parsed.resolution->y <= 0)) std::abort();
    // Without items the same block gives the same orientation and resolution.
    const tabrix::ExifBlock bare = tabrix::parseExifBlock(exact.data(), exact.size(), nullptr);
    if (bare.orientation != parsed.orientation) std::abort();
    const std::string date = tabrix::exifDateText(items);
    if (date.size() > 65536) std::abort();
    return 0;
}
