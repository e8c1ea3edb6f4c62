// Writes a version 2 Microsoft Paint file: the header, the row map, the rows.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "formats/fax3/fax3.h"
#include "formats/msp/msp.h"

namespace tabrix {

namespace msp {

void packRow(const uint8_t* row, uint32_t length, std::vector<uint8_t>& out) {
    uint32_t i = 0, literal = 0;  // literal: where the pending literal bytes start
    const auto flushLiteral = [&](uint32_t end) {
        while (literal < end) {
            const uint32_t n = std::min<uint32_t>(end - literal, 255);
            out.push_back(uint8_t(n));
            out.insert(out.end(), row + literal, row + literal + n);
            literal += n;
        }
    };
    while (i < length) {
        uint32_t run = 1;
        while (i + run < length && run < 255 && row[i + run] == row[i]) ++run;
        // Three equal bytes cost as much as a literal; from four on a run wins.
        if (run >= 4) {
            flushLiteral(i);
            out.insert(out.end(), {0, uint8_t(run), row[i]});
            i += run;
            literal = i;
        } else {
            i += run;
        }
    }
    flushLiteral(length);
}

}  // namespace msp

void WriteMSP::write(ImageDocument& document, Progress& progress) {
    const Image& picture = document.image();
    if (picture.width() > 0xFFFF || picture.height() > 0xFFFF) throw std::invalid_argument("MSP sides are 16-bit");
    const Image bilevel = fax::blackAndWhite(picture, progress);
    const uint32_t w = bilevel.width(), h = bilevel.height(), rowBytes = (w + 7) / 8;

    std::vector<uint8_t> data, bits(rowBytes);
    std::vector<uint16_t> lengths(h);
    for (uint32_t y = 0; y < h; ++y) {
        std::fill(bits.begin(), bits.end(), 0xFF);
        const uint8_t* from = bilevel.topRow(y);
        // The bilevel picture has 1 for black, the file 0.
        for (uint32_t x = 0; x < w; ++x)
            if (from[x]) bits[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
        const size_t before = data.size();
        msp::packRow(bits.data(), rowBytes, data);
        lengths[y] = uint16_t(data.size() - before);
        if (progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
    }

    uint8_t header[32] = {'L', 'i', 'n', 'S'};
    const uint16_t words[] = {uint16_t(w), uint16_t(h), 1, 1, 1, 1, uint16_t(w), uint16_t(h)};
    for (size_t i = 0; i < std::size(words); ++i) store16LE(header + 4 + 2 * i, words[i]);
    uint16_t check = 0;
    for (uint32_t i = 0; i < 12; ++i) check ^= load16LE(header + 2 * i);
    store16LE(header + 24, check);
    stream_.write(header, sizeof header);
    for (uint16_t n : lengths) stream_.write16LE(n);
    stream_.write(data.data(), data.size());
    document.formatCode = "MSP ";
}

}  // namespace tabrix
