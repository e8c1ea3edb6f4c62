#include "formats/pcd/pcd.h"

#include <cstring>

#include "formats/pcd/ipe.h"

namespace tabrix {

bool DetectPCD::detect(InStream& stream, DetectResult* result) const {
    stream.seek(2048);
    uint8_t id[8];
    stream.read(id, sizeof id);
    if (std::memcmp(id, "PCD_IPI", 8) != 0) return false;  // the terminating zero is compared too
    stream.seek(3586);
    const uint8_t attributes = stream.readByte();
    const bool portrait = attributes & 1;
    if (result) {
        // 64Base is built on 16Base: a pack without it cannot reach the extension.
        const bool sixteenBase = ((attributes >> 2) & 3) >= 2;
        const uint32_t scale = sixteenBase && !photocd::companionFolder(stream.name()).empty() ? 2 : 1;
        result->width = (portrait ? 2048 : 3072) * scale;
        result->height = (portrait ? 3072 : 2048) * scale;
        result->bitsPerPixel = 24;
        result->formatCode = "PCD ";
    }
    return true;
}

}  // namespace tabrix
