// Writes one page of raw Group 3 fax, fitted to the fax width, and the
// black-and-white reduction the SFF writer shares.
#include <stdexcept>

#include "codecs/ccitt/ccitt.h"
#include "formats/fax3/fax3.h"
#include "processing/colour_depth.h"
#include "processing/resample.h"

namespace tabrix {

namespace fax {

Image blackAndWhite(const Image& image, Progress& progress) {
    if (image.isEmpty()) throw std::invalid_argument("no picture to write");
    ImageDocument reduced;
    reduced.setImage(image);
    if (!reduceColors(reduced, &progress, 2, ReduceOptions{})) throw OUTFILEERROR::Cancelled;
    const Image& two = reduced.image();
    const Palette& palette = two.palette();
    uint8_t ink[256] = {};
    for (uint32_t i = 0; i < palette.count(); ++i) ink[i] = Palette::blue(palette[i]) < 128 ? 1 : 0;
    const uint32_t w = two.width(), h = two.height();
    Image out(w, h, 8, 0);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* from = two.row(y);
        uint8_t* to = out.mutableRow(y);
        for (uint32_t x = 0; x < w; ++x) to[x] = ink[from[x]];
    }
    return out;
}

}  // namespace fax

void WriteFAX3::write(ImageDocument& document, Progress& progress) {
    Image image = document.image();
    if (image.isEmpty()) throw std::invalid_argument("no picture to write");
    if (image.width() != fax::kPageWidth) {
        const uint64_t w = image.width(), h = image.height();
        const uint64_t fitted = (fax::kPageWidth * h + w - 1) / w;
        // Beyond what an image can hold: the resize refuses it.
        ImageDocument resized;
        resized.setImage(image);
        if (!resizeFiltered(resized, &progress, fax::kPageWidth, uint32_t(std::min<uint64_t>(fitted, UINT32_MAX)),
                            resizeflags::Proportional | resizeflags::CentreX | resizeflags::CentreY, 0xFFFFFF))
            throw OUTFILEERROR::Cancelled;
        image = resized.image();
    }
    const Image bilevel = fax::blackAndWhite(image, progress);

    CompressionMethod::OutStreamDD dest(stream_);
    CCITTEncode encoder(ccitt::kEOL | ccitt::kNoRTC | ccitt::kWhiteZero);
    encoder.setDest(&dest);
    const uint32_t h = bilevel.height();
    encoder.begin(fax::kPageWidth, h);
    for (uint32_t y = 0; y < h; ++y) {
        encoder.encode(bilevel.topRow(y), fax::kPageWidth);
        if (progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
    }
    encoder.finish(true);
    encoder.end();
    document.formatCode = "FAX3";
}

}  // namespace tabrix
