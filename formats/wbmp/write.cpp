#include <algorithm>
#include <vector>

#include "core/image.h"
#include "formats/fax3/fax3.h"
#include "formats/wbmp/wbmp.h"

namespace tabrix {

namespace {

// Groups of 7 bits, most significant first, in as few bytes as hold them.
void writeInteger(OutStream& out, uint32_t v) {
    uint8_t bytes[5];
    int n = 0;
    do {
        bytes[n++] = uint8_t(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n > 1) out.writeByte(bytes[--n] | 0x80);
    out.writeByte(bytes[0]);
}

}  // namespace

void WriteWBMP::write(ImageDocument& document, Progress& progress) {
    // 1 for black, from the same rule the fax writers use (blue below 128).
    const Image ink = fax::blackAndWhite(document.image(), progress);
    const uint32_t w = ink.width(), h = ink.height();
    stream_.writeByte(0);
    stream_.writeByte(0);
    writeInteger(stream_, w);
    writeInteger(stream_, h);
    std::vector<uint8_t> packed((size_t(w) + 7) / 8);
    for (uint32_t y = 0; y < h; ++y) {
        std::fill(packed.begin(), packed.end(), 0);
        const uint8_t* p = ink.topRow(y);
        for (uint32_t x = 0; x < w; ++x)
            if (!p[x]) packed[x >> 3] |= uint8_t(0x80 >> (x & 7));
        stream_.write(packed.data(), packed.size());
        if (progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
    }
    document.formatCode = "WBMP";
}

}  // namespace tabrix
