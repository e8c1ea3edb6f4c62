#include "formats/iff/iff.h"

#include "core/endian.h"

namespace tabrix {

[[gnu::hot]] bool DetectIFF::detect(InStream& stream, DetectResult* result) const {
    constexpr uint32_t kFORM = 0x464F524D, kLIST = 0x4C495354, kCAT = 0x43415420, kBMHD = 0x424D4844;
    const uint32_t group = stream.read32BE();
    if (group != kFORM && group != kLIST && group != kCAT) return false;
    const uint32_t groupLength = stream.read32BE();
    stream.read32BE();  // form type
    // What is left of the group after its type; every chunk takes at least
    // its 8-byte header from it, so the walk ends.
    uint64_t left = groupLength >= 4 ? groupLength - 4 : 0;
    // BMHD opens a picture; a few annotation chunks may come before it, but a
    // group length of up to 4 GiB must not mean a walk of that length.
    constexpr uint32_t kMaxChunksBeforeBMHD = 32;
    for (uint32_t chunks = 0;; ++chunks) {
        if (left < 8 || chunks > kMaxChunksBeforeBMHD) return false;
        const uint32_t type = stream.read32BE();
        const uint32_t length = stream.read32BE();
        left -= 8;
        if (type == kBMHD) break;
        // A LIST or CAT holds its pictures in FORMs of their own: step inside.
        if (type == kFORM || type == kLIST || type == kCAT) {
            if (left < 4) return false;
            stream.read32BE();
            left -= 4;
            continue;
        }
        const uint64_t padded = uint64_t(length) + (length & 1);
        stream.skip(int64_t(padded));
        left = padded < left ? left - padded : 0;
    }
    uint8_t bmhd[20];
    stream.read(bmhd, sizeof bmhd);
    const uint32_t width = load16BE(bmhd), height = load16BE(bmhd + 2), planes = bmhd[8];
    if (width == 0 || height == 0 || planes == 0) return false;
    if (result) {
        result->width = width;
        result->height = height;
        result->bitsPerPixel = planes;
        result->formatCode = "IFF ";
    }
    return true;
}

}  // namespace tabrix
