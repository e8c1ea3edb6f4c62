#include <algorithm>
#include <string>
#include <vector>

#include "core/image.h"
#include "formats/fax3/fax3.h"
#include "formats/xbm/xbm.h"

namespace tabrix {

void WriteXBM::write(ImageDocument& document, Progress& progress) {
    // 1 for black, as XBM has it.
    const Image ink = fax::blackAndWhite(document.image(), progress);
    const uint32_t w = ink.width(), h = ink.height();
    // The file name is not known here; the array takes a fixed one.
    stream_.writeText("#define image_width " + std::to_string(w) + "\n#define image_height " + std::to_string(h) +
                      "\nstatic unsigned char image_bits[] = {\n");
    const size_t rowBytes = (size_t(w) + 7) / 8;
    const uint64_t total = uint64_t(rowBytes) * h;
    uint64_t written = 0;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::vector<uint8_t> packed(rowBytes);
    std::string text;
    for (uint32_t y = 0; y < h; ++y) {
        std::fill(packed.begin(), packed.end(), 0);
        const uint8_t* p = ink.topRow(y);
        for (uint32_t x = 0; x < w; ++x) packed[x >> 3] |= uint8_t(p[x] << (x & 7));
        for (uint8_t b : packed) {
            // Twelve values to a line.
            text += written % 12 == 0 ? "  0x" : " 0x";
            text += kDigits[b >> 4];
            text += kDigits[b & 15];
            ++written;
            text += written == total ? "};\n" : written % 12 == 0 ? ",\n" : ",";
        }
        stream_.writeText(text);
        text.clear();
        if (progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
    }
    document.formatCode = "XBM ";
}

}  // namespace tabrix
