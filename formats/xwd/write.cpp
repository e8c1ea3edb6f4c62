// Writes X11 window dumps in the most common layout: palette pictures as an
// 8-bit PseudoColor pixmap with its colour map, true colour as 24-bit
// TrueColor in 32-bit pixels; everything most significant byte first.
#include <stdexcept>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "formats/xwd/xwd.h"

namespace tabrix {

namespace {

constexpr char kWindowName[] = "tabrix";  // written with its terminating zero

}  // namespace

void WriteXWD::write(ImageDocument& document, Progress& progress) {
    const Image& image = document.image();
    if (image.isEmpty()) throw std::invalid_argument("no picture to write");
    const uint32_t w = image.width(), h = image.height();
    const bool indexed = image.bitsPerPixel() == 8;
    const Palette& palette = image.palette();
    // An 8-bit picture without a palette is grey.
    const uint32_t colours = indexed ? (palette.empty() ? 256 : palette.count()) : 0;
    const uint32_t bytesPerLine = indexed ? w : 4 * w;

    const uint32_t headerSize = 100 + sizeof kWindowName;
    const uint32_t fields[25] = {
        headerSize,
        7,                      // file version
        2,                      // ZPixmap
        indexed ? 8u : 24u,     // depth
        w, h,
        0,                      // x offset
        1,                      // byte order: most significant first
        indexed ? 8u : 32u,     // bitmap unit
        1,                      // bit order: most significant first
        indexed ? 8u : 32u,     // bitmap pad
        indexed ? 8u : 32u,     // bits per pixel
        bytesPerLine,
        indexed ? 3u : 4u,      // PseudoColor or TrueColor
        indexed ? 0u : 0xFF0000u, indexed ? 0u : 0xFF00u, indexed ? 0u : 0xFFu,
        8,                      // bits per RGB
        indexed ? colours : 256u,  // colour-map entries of the visual
        colours,
        w, h, 0, 0, 0,          // window size, place and border
    };
    for (uint32_t f : fields) stream_.write32BE(f);
    stream_.write(kWindowName, sizeof kWindowName);
    for (uint32_t i = 0; i < colours; ++i) {
        const uint32_t c = palette.empty() ? Palette::makeColor(uint8_t(i), uint8_t(i), uint8_t(i)) : palette[i];
        stream_.write32BE(i);
        stream_.write16BE(uint16_t(Palette::red(c) * 257));
        stream_.write16BE(uint16_t(Palette::green(c) * 257));
        stream_.write16BE(uint16_t(Palette::blue(c) * 257));
        stream_.writeByte(7);  // red, green and blue are set
        stream_.writeByte(0);
    }

    std::vector<uint8_t> row(bytesPerLine);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* in = image.topRow(y);
        if (indexed) {
            stream_.write(in, w);
        } else {
            uint8_t* out = row.data();
            for (uint32_t x = 0; x < w; ++x, in += 3, out += 4) {
                out[0] = 0;
                out[1] = in[2];
                out[2] = in[1];
                out[3] = in[0];
            }
            stream_.write(row.data(), row.size());
        }
        if (progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
    }
    document.formatCode = "XWD ";
}

}  // namespace tabrix
