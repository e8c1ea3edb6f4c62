// The blocks both GIF writers emit: colour tables, the comment and one
// image's LZW data in sub-blocks.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/lzw/lzw.h"
#include "core/image.h"
#include "core/progress.h"
#include "core/streams.h"
#include "formats/gif/gif.h"

namespace tabrix::gifwrite {

// The smallest b >= 1 with 2^b >= entries: the size field of a table.
inline uint32_t tableBits(uint32_t entries) {
    uint32_t bits = 1;
    while ((1u << bits) < entries) ++bits;
    return bits;
}

// 2^bits entries of red, green, blue; those past count are black.
void writeColourTable(OutStream& s, const uint32_t* colours, uint32_t count, uint32_t bits);

// The document's file comment, when it has one with text.
void writeComment(OutStream& s, const ImageDocument& document);

// A true-colour picture reduced to at most `count` colours as the options
// say; throws OUTFILEERROR::Cancelled when the progress receiver stops it.
Image reduced(const Image& image, uint32_t count, const GifSaveOptions& options, Progress& progress);

// The LZW minimum code size and the data sub-blocks of a width x height
// image whose indices are below 2^bits. fill(y, row) puts picture row y
// (counted from the top of the image) into row; `rowsBefore` and `rowsTotal`
// place these rows in the progress of the whole file.
template <typename Fill>
void writeImageData(OutStream& s, uint32_t bits, uint32_t width, uint32_t height, bool interlace, Progress& progress,
                    uint64_t rowsBefore, uint64_t rowsTotal, Fill&& fill) {
    const uint32_t codeSize = std::max<uint32_t>(2, bits);
    s.writeByte(uint8_t(codeSize));
    WriteGIF_DataDest dest(s);
    auto lzw = std::make_unique<LZWCompress>(codeSize, false);
    lzw->setDest(&dest);
    lzw->begin(width, height);
    std::vector<uint8_t> row(width);
    static constexpr uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    // Progress counts in units that fit 32 bits however many rows there are.
    uint32_t shift = 0;
    while ((rowsTotal >> shift) > UINT32_MAX) ++shift;
    uint64_t done = rowsBefore;
    for (uint32_t pass = 0; pass < (interlace ? 4u : 1u); ++pass) {
        const uint32_t first = interlace ? kStart[pass] : 0, step = interlace ? kStep[pass] : 1;
        for (uint32_t y = first; y < height; y += step) {
            if (width) {
                fill(y, row.data());
                lzw->encode(row.data(), width);
            }
            ++done;
            if (progress.step(uint32_t(done >> shift), uint32_t(rowsTotal >> shift))) throw OUTFILEERROR::Cancelled;
        }
    }
    lzw->finish(true);
    lzw->end();
    s.writeByte(0);  // block terminator
}

}  // namespace tabrix::gifwrite
