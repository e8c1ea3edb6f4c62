#include <algorithm>

#include "formats/gif/gif.h"

namespace tabrix {

std::unique_ptr<FileReader> DetectGIF::createReader(InStream& stream) const {
    return std::make_unique<ReadGIF>(stream);
}

[[gnu::hot]] bool DetectGIF::detect(InStream& stream, DetectResult* result) const {
    uint8_t screen[13];
    stream.read(screen, sizeof screen);
    if (screen[0] != 'G' || screen[1] != 'I' || screen[2] != 'F' || screen[3] != '8') return false;
    if ((screen[4] != '7' && screen[4] != '9') || screen[5] != 'a') return false;
    const uint8_t screenFlags = screen[10];
    if (screenFlags & 0x80) stream.skip(3 << ((screenFlags & 7) + 1));

    // Extensions before the first image are a few control, comment and
    // application blocks; this leaves room for large ICC profiles and XMP
    // packets among them without walking a crafted file to its end.
    constexpr int64_t kMaxBytesBeforeImage = 1024 * 1024;
    // Stray bytes between blocks are passed over, as a few writers leave
    // padding there; a long run of them is not a GIF, and walking it byte by
    // byte at every "GIF8" of a crafted file is what made refusing it slow.
    constexpr uint32_t kMaxStrayBytes = 1024;
    uint32_t stray = 0;
    for (;;) {
        if (stream.tell() > kMaxBytesBeforeImage) return false;
        const uint8_t block = stream.readByte();
        if (block == ',') break;
        if (block == ';') return false;  // a trailer before any image
        if (block != '!') {
            if (++stray > kMaxStrayBytes) return false;
            continue;
        }
        stream.readByte();              // extension label
        while (uint8_t length = stream.readByte()) {
            stream.skip(length);
            if (stream.tell() > kMaxBytesBeforeImage) return false;
        }
    }

    uint8_t descriptor[9];
    stream.read(descriptor, sizeof descriptor);
    const uint8_t imageFlags = descriptor[8];
    uint32_t tableBits = (screenFlags & 7) + 1;
    if (imageFlags & 0x80) {
        tableBits = (imageFlags & 7) + 1;
        stream.skip(3 << tableBits);
    }
    const uint32_t codeSize = stream.readByte();

    if (result) {
        result->width = uint32_t(descriptor[4] | (descriptor[5] << 8));
        result->height = uint32_t(descriptor[6] | (descriptor[7] << 8));
        result->bitsPerPixel = std::min(tableBits, codeSize);
        result->formatCode = "GIF ";
    }
    return true;
}

}  // namespace tabrix
