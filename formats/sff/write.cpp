// Writes one page as an SFF file: the document header, one page header, a
// record per line and the closing record.
#include <stdexcept>

#include "codecs/ccitt/ccitt.h"
#include "core/endian.h"
#include "formats/fax3/fax3.h"
#include "formats/sff/sff.h"

namespace tabrix {

WriteSFF_DataDest::WriteSFF_DataDest(OutStream& stream) : stream_(stream) {
    cursor() = buffer_;
    windowEnd = buffer_ + sizeof buffer_;
    total = sizeof buffer_;
}

void WriteSFF_DataDest::flush() {
    // A line longer than a record can say: the encoder's bound on a row of
    // 65535 pixels keeps this from happening.
    throw std::length_error("SFF line longer than 65535 bytes");
}

void WriteSFF_DataDest::endLine() {
    const uint32_t n = uint32_t(cursor() - buffer_);
    if (n <= 216) {
        stream_.writeByte(uint8_t(n));
    } else {
        stream_.writeByte(0);
        stream_.write16LE(uint16_t(n));
    }
    for (uint32_t i = 0; i < n; ++i) buffer_[i] = kBitReverse[buffer_[i]];
    stream_.write(buffer_, n);
    cursor() = buffer_;
    total += n;
}

void WriteSFF::write(ImageDocument& document, Progress& progress) {
    const Image& picture = document.image();
    if (picture.width() > 0xFFFF || picture.height() > 0xFFFF) throw SFFWRITEERROR::TooLarge;
    const Image bilevel = fax::blackAndWhite(picture, progress);
    const uint32_t w = bilevel.width(), h = bilevel.height();

    uint8_t header[20] = {'S', 'f', 'f', 'f', 1, 0};
    store16LE(header + 8, 1);    // pages
    store16LE(header + 10, 20);  // first page header
    store32LE(header + 12, 20);  // last page header
    stream_.write(header, sizeof header);

    uint8_t page[18] = {254, 16, 1 /* 196 lines per inch */, 0, 0 /* modified Huffman */, 0};
    store16LE(page + 6, uint16_t(w));
    store16LE(page + 8, uint16_t(h));
    store32LE(page + 10, 1);  // no previous page
    store32LE(page + 14, 1);  // no next page
    stream_.write(page, sizeof page);

    WriteSFF_DataDest dest(stream_);
    CCITTEncode encoder(ccitt::kWhiteZero);
    encoder.setDest(&dest);
    encoder.begin(w, h);
    for (uint32_t y = 0; y < h; ++y) {
        encoder.encode(bilevel.topRow(y), w);
        // Each line ends on a byte boundary, in its own record.
        encoder.finish(false);
        dest.endLine();
        if (progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
    }
    encoder.end();
    stream_.writeByte(254);
    stream_.writeByte(0);
    document.formatCode = "SFF ";
}

}  // namespace tabrix
