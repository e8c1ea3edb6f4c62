// Deflate over arbitrary bytes: inflating never overruns or hangs and stops
// with a ZIPERROR or the end of input; the bytes survive a deflate and
// inflate round trip at the level and strategy the first byte picks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/zip/zip.h"
#include "fuzz/fuzz_windows.h"

using namespace tabrix;
using tabrix::fuzz::ChunkSource;
using tabrix::fuzz::VectorDest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    ++data;
    --size;

    // Arbitrary bytes as a zlib stream, output bounded to 1 MB.
    {
        ChunkSource src(data, size, 1 + (pick & 15) * 97);
        ZIPDecompress dec;
        dec.setSource(&src);
        std::vector<uint8_t> out(4096);
        const uint32_t step = 1 + (pick >> 4) * 271;
        try {
            dec.begin(0, 0);
            for (size_t done = 0; done < (1u << 20); done += step) dec.decode(out.data(), step < 4096 ? step : 4096);
            dec.finish();
        } catch (ZIPERROR) {
        } catch (INFILEERROR) {
        }
    }

    // Round trip.
    VectorDest dest(1 + (pick & 7) * 500);
    ZIPCompress enc(pick % 10, 8, 15, 8, (pick / 10) % 3);
    enc.setDest(&dest);
    enc.begin(0, 0);
    const size_t piece = 1 + (pick & 0x3F) * 37;
    for (size_t i = 0; i < size; i += piece) enc.encode(data + i, uint32_t(size - i < piece ? size - i : piece));
    enc.finish(true);
    dest.flush();
    ChunkSource src(dest.bytes.data(), dest.bytes.size(), 1 + (pick >> 3) * 13);
    ZIPDecompress dec;
    dec.setSource(&src);
    dec.begin(0, 0);
    std::vector<uint8_t> back(size);
    dec.decode(back.data(), uint32_t(size));
    dec.finish();
    for (size_t i = 0; i < size; ++i)
        if (back[i] != data[i]) abort();
    return 0;
}
