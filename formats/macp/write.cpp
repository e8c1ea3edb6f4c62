// Writes a MacPaint file: a header of version 0 (the default patterns), then
// each row packed on its own.
#include <algorithm>
#include <cstring>

#include "codecs/packbits/packbits.h"
#include "core/image.h"
#include "formats/fax3/fax3.h"
#include "formats/macp/macp.h"

namespace tabrix {

using namespace macpaint;

void WriteMACP::write(ImageDocument& document, Progress& progress) {
    const Image bilevel = fax::blackAndWhite(document.image(), progress);
    const uint32_t w = std::min(bilevel.width(), kWidth), h = std::min(bilevel.height(), kHeight);

    const uint8_t header[kHeaderSize] = {};
    stream_.write(header, sizeof header);
    CompressionMethod::OutStreamDD dest(stream_);
    PackBitsEncode encoder;
    encoder.setDest(&dest);
    encoder.begin(kWidth, kHeight);
    for (uint32_t y = 0; y < kHeight; ++y) {
        uint8_t packed[kRowBytes] = {};
        if (y < h) {
            const uint8_t* from = bilevel.topRow(y);
            for (uint32_t x = 0; x < w; ++x) packed[x >> 3] |= uint8_t(from[x] << (7 - (x & 7)));
        }
        encoder.encode(packed, kRowBytes);
        if (progress.step(y + 1, kHeight)) throw OUTFILEERROR::Cancelled;
    }
    encoder.finish(true);
    encoder.end();
    document.formatCode = "PNTG";
}

}  // namespace tabrix
