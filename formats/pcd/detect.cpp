#include "formats/pcd/pcd.h"

#include <cstring>

#include "formats/pcd/ipe.h"

namespace tabrix {

[[gnu::hot]] bool DetectPCD::detect(InStream& stream, DetectResult* result) const {
    stream.seek(2048);
    uint8_t id[8];
    stream.read(id, sizeof id);
    if (std::memcmp(id, "PCD_IPI", 8) != 0) return false;  // the terminating zero is compared too
    stream.seek(3586);
    const bool portrait = stream.readByte() & 1;
    if (result) {
        const uint32_t scale = photocd::companionFolder(stream.name()).empty() ? 1 : 2;
        result->width = (portrait ? 2048 : 3072) * scale;
        result->height = (portrait ? 3072 : 2048) * scale;
        result->bitsPerPixel = 24;
        result->formatCode = "PCD ";
    }
    return true;
}

}  // namespace tabrix
