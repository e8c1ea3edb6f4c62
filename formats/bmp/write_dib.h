// Rows and palettes of device-independent bitmaps as the writers lay them
// out: shared by the bitmap and the icon writers.
#pragma once
#include <cstdint>
#include <vector>

#include "core/image.h"
#include "core/progress.h"
#include "core/streams.h"

namespace tabrix::bmpwrite {

enum Compression : uint32_t { kNone = 0, kRLE8 = 1, kRLE4 = 2, kHuffman = 3, kRLE24 = 4 };

// The colours an indexed picture's indices stand for: its palette, grey
// levels when it has none, black past its end.
std::vector<uint32_t> colourTable(const Image& image);

// 2^bits entries (1.x: 3 bytes blue, green, red; otherwise with a zero byte),
// black past the table.
void writePalette(OutStream& out, const std::vector<uint32_t>& colours, uint32_t bits, bool threeBytes);

// File rows of a picture (8-bit indexed or 24-bit) at 1, 4, 8, 24 or 32 bits;
// 32 takes its fourth byte from the mask (255 without one). Row 0 is the
// bottom row, as in the file.
class RowPacker {
public:
    RowPacker(const Image& image, const Image* mask, uint32_t bits);
    // Padded to 4 bytes, the padding zero.
    const uint8_t* packed(uint32_t row);
    // One byte per pixel (the index's low bits) for 1 to 8 bits, blue, green,
    // red for 24: what the run-length and fax encoders take.
    const uint8_t* unpacked(uint32_t row, uint32_t& length);
    uint32_t rowBytes() const { return uint32_t(packed_.size()); }

private:
    const Image& image_;
    const Image* mask_;
    uint32_t bits_;
    std::vector<uint32_t> colours_;
    std::vector<uint8_t> packed_, unpacked_;
};

// Every row, bottom first, uncompressed; progress after each row (a stop
// throws OUTFILEERROR 0).
void writeRows(OutStream& out, RowPacker& rows, uint32_t height, Progress& progress);

// Every row through the encoder of `compression`, ended as the encoder ends
// its data; the bytes come back whole so that sizes go into the headers
// before them and nothing is patched afterwards.
std::vector<uint8_t> compressRows(RowPacker& rows, uint32_t width, uint32_t height, uint32_t compression,
                                  Progress& progress);

// The compression of a depth when encoding is asked for: RLE4 and RLE8, and
// in OS/2 2.x also Huffman for 1 bit and RLE24; kNone for the rest.
uint32_t compressionFor(uint32_t bits, bool os2);

// Pixels per metre for the info header from the document's resolution.
void pixelsPerMetre(const Resolution& resolution, uint32_t& x, uint32_t& y);

}  // namespace tabrix::bmpwrite
