// CCITT decoding over arbitrary bytes: no overrun, hang or unbounded growth
// for any option word and width, and every row stays within its count. The
// first three bytes pick the option word, the width and the window size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/ccitt/ccitt.h"
#include "fuzz/fuzz_windows.h"

using namespace tabrix;
using tabrix::fuzz::ChunkSource;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // Bits 0-7 and the uncompressed, K and tolerant bits.
    const uint32_t options = data[0] | (data[1] & 0x03) << 8 | (data[1] & 0x80 ? 0x8000u : 0);
    const uint32_t width = 1 + (uint32_t(data[2]) | (data[1] & 0x7C) << 6) % 4000;
    const size_t chunk = 1 + (data[1] >> 2 & 7) * 97;
    ChunkSource src(data + 3, size - 3, chunk);
    CCITTDecode dec(options);
    std::vector<uint8_t> out(size_t(width) + 16, 0xEE);
    try {
        dec.setSource(&src);
        dec.begin(width, 0);
        // Every row reads at least one bit (or a zero bit past the end of the
        // data), so the rows are bounded by the input.
        for (size_t row = 0; !dec.ended(); ++row) {
            if (row > 8 * size + 128) abort();
            const uint32_t count = row % 3 == 2 ? (width + 1) / 2 : width;
            dec.decode(out.data(), count);
            for (uint32_t x = 0; x < count; ++x)
                if (out[x] > 1) abort();
            for (size_t x = width; x < out.size(); ++x)
                if (out[x] != 0xEE) abort();
        }
    } catch (CCITTERROR) {
    } catch (INFILEERROR) {
    }
    dec.end();
    return 0;
}
