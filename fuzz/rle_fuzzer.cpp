// Bitmap RLE over arbitrary bytes for 4, 8 and 24 bits and a width taken
// from the first bytes: rows with their mask never overrun and decoding
// always ends; encoded rows decode to themselves with the mask untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/rle/rle.h"
#include "fuzz/fuzz_windows.h"

using namespace tabrix;
using tabrix::fuzz::ChunkSource;
using tabrix::fuzz::VectorDest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const uint32_t kBits[4] = {4, 8, 24, 1};
    const uint32_t bits = kBits[data[0] & 3];
    const size_t chunk = 1 + size_t(data[0] >> 2) * 5;
    const uint32_t width = 1 + (uint32_t(data[1]) | uint32_t(data[2] & 3) << 8);
    const std::vector<uint8_t> bytes(data + 3, data + size);
    const uint32_t pb = bits == 24 ? 3 : 1;

    {
        ChunkSource src(bytes, chunk);
        RLEDecode dec(bits);
        dec.setSource(&src);
        dec.begin(width, 0);
        try {
            // Rows that the data skips read nothing, so the count is bounded.
            for (uint32_t y = 0; y < 300; ++y) {
                std::vector<uint8_t> row(size_t(width) * pb), mask(width, 0xFF);
                dec.decodeRow(row.data(), y & 1 ? mask.data() : nullptr, width);
                for (uint32_t x = 0; x < width; ++x) {
                    // Skipped pixels are 0 in both; 4-bit pixels are nibbles.
                    if (mask[x] == 0 && row[size_t(x) * pb] != 0) abort();
                    if (bits != 24 && bits != 8 && row[x] > 15) abort();
                }
            }
        } catch (INFILEERROR) {
        }
    }

    // The bytes as pixel rows.
    std::vector<uint8_t> pixels(bytes);
    if (bits != 8 && bits != 24)
        for (auto& b : pixels) b &= 15;
    const size_t rowBytes = size_t(width) * pb;
    const size_t rows = pixels.size() / rowBytes;
    VectorDest dest(chunk);
    RLEEncode enc(bits == 1 ? 4 : bits);
    enc.setDest(&dest);
    enc.begin(width, uint32_t(rows));
    for (size_t y = 0; y < rows; ++y) enc.encode(pixels.data() + y * rowBytes, uint32_t(rowBytes));
    enc.finish(true);
    dest.flush();

    ChunkSource src(dest.bytes, chunk);
    RLEDecode dec(bits);
    dec.setSource(&src);
    dec.begin(width, uint32_t(rows));
    for (size_t y = 0; y < rows; ++y) {
        std::vector<uint8_t> row(rowBytes), mask(width, 0xFF);
        dec.decodeRow(row.data(), mask.data(), width);
        if (std::memcmp(row.data(), pixels.data() + y * rowBytes, rowBytes) != 0) abort();
        for (uint8_t m : mask)
            if (m != 0xFF) abort();
    }
    if (src.consumed() + 2 != dest.bytes.size()) abort();
    return 0;
}
