// ThunderScan, NeXT and SGI LogLuv (16, 24, 32 bits) over arbitrary bytes,
// chosen by the first byte with a row length from the next: rows never
// overrun, samples stay in their range, and decoding always ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codecs/tiffonly/tiffonly.h"
#include "fuzz/fuzz_windows.h"

using namespace tabrix;
using tabrix::fuzz::ChunkSource;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint32_t kind = data[0] % 5;
    const size_t chunk = 1 + size_t(data[0] / 5) * 7;
    const uint32_t count = uint32_t(data[1]) | uint32_t(data[2] & 7) << 8;
    const std::vector<uint8_t> bytes(data + 3, data + size);

    std::unique_ptr<DecompressionMethod> dec;
    uint8_t maxSample = 255;
    switch (kind) {
        case 0: dec = std::make_unique<ThunderScanDecode>(); maxSample = 15; break;
        case 1: dec = std::make_unique<NextDecode>(); maxSample = 3; break;
        case 2: dec = std::make_unique<SGILogDecode>(16); break;
        case 3: dec = std::make_unique<SGILogDecode>(24); break;
        default: dec = std::make_unique<SGILogDecode>(32); break;
    }
    ChunkSource src(bytes, chunk);
    dec->setSource(&src);
    dec->begin(count, 0);
    try {
        // Every row reads at least one byte (LogLuv24 reads nothing for rows
        // under 3 bytes), so the rows are bounded by the data.
        for (uint32_t y = 0; y <= bytes.size(); ++y) {
            std::vector<uint8_t> row(count);
            dec->decode(row.data(), count);
            for (uint8_t b : row)
                if (b > maxSample) abort();
        }
    } catch (INFILEERROR) {
    }
    return 0;
}
