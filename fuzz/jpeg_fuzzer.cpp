// The TIFF JPEG decoders over arbitrary bytes: every outcome is a decoded
// strip or a JFIFERROR / JPEGERROR, never a crash, a leak or an exception
// escaping through the library.
//
// Byte 0: bits 0-1 photometric (grey, RGB, CMYK, YCbCr), bit 2 tables split
// off, bit 3 old-style decoding, bits 4-7 the source's window size.
// New-style: with the split, a 16-bit big-endian tables length and the
// tables follow, then the strip. Old-style: component count, width and
// height bytes, a 16-bit length of the tables block (zero-padded), then the
// strip's entropy-coded data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/jpeg/jpeg.h"
#include "fuzz/fuzz_windows.h"

using namespace tabrix;
using tabrix::fuzz::ChunkSource;

namespace {

constexpr uint32_t kPhotometric[4] = {1, 2, 5, 6};
constexpr uint32_t kComponents[4] = {1, 3, 4, 3};
constexpr uint32_t kMaxRows = 64;
constexpr long kMemoryLimit = 64L << 20;

void decodeRows(jpeg::Decoder& d, ChunkSource& src, uint32_t width, uint32_t height, uint32_t rowBytes) {
    try {
        d.setSource(&src);
        d.begin(width, height);
        std::vector<uint8_t> row(rowBytes);
        for (uint32_t y = 0; y < height; ++y) d.decode(row.data(), rowBytes);
        d.finish();
    } catch (JFIFERROR) {
    } catch (JPEGERROR) {
    }
    d.end();
    (void)d.lastMessage();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const size_t chunk = size_t(1) << (mode >> 4);  // 1 .. 32768
    ++data;
    --size;
    const uint32_t photometric = kPhotometric[mode & 3];
    const uint32_t comps = kComponents[mode & 3];

    if (mode & 8) {
        if (size < 5) return 0;
        OldJpegTables tables{};
        tables.componentCount = 1 + data[0] % 4;
        const uint32_t width = 1 + data[1] % 64, height = 1 + data[2] % kMaxRows;
        size_t n = size_t(data[3]) << 8 | data[4];
        data += 5;
        size -= 5;
        if (n > size) n = size;
        // Everything after the count, as raw bytes; the rest stays zero.
        uint8_t* raw = reinterpret_cast<uint8_t*>(tables.component);
        std::memcpy(raw, data, n < sizeof tables.component ? n : sizeof tables.component);
        data += n;
        size -= n;
        OldJPEGDecompress d(tables);
        d.setMemoryLimit(kMemoryLimit);
        ChunkSource src(data, size, chunk);
        decodeRows(d, src, width, height, width * tables.componentCount);
        return 0;
    }

    const uint8_t* tables = nullptr;
    size_t tablesLength = 0;
    if (mode & 4) {
        if (size < 2) return 0;
        tablesLength = size_t(data[0]) << 8 | data[1];
        data += 2;
        size -= 2;
        if (tablesLength > size) tablesLength = size;
        tables = data;
        data += tablesLength;
        size -= tablesLength;
    }
    JPEGDecompress d(tables, uint32_t(tablesLength), photometric);
    d.setMemoryLimit(kMemoryLimit);
    ChunkSource src(data, size, chunk);
    // No TIFF size here: fixed rows, which the decoder cuts or pads to the
    // strip's own scanlines.
    decodeRows(d, src, 48, kMaxRows, 48 * comps);
    return 0;
}
