// PackBits over arbitrary bytes, packets that cross a call rejected, cut or
// carried over by the first byte: decoding never writes past the bytes asked
// for and never spins, carried packets give in calls of any size what one
// call gives, and the same bytes encoded row by row decode to themselves in
// every mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/packbits/packbits.h"
#include "fuzz/fuzz_windows.h"

using namespace tabrix;
using tabrix::fuzz::ChunkSource;
using tabrix::fuzz::VectorDest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const auto crossing = PackBitsDecode::Crossing(data[0] % 3);
    const size_t chunk = 1 + size_t(data[0] / 3) * 3;
    const uint32_t row = 1 + data[1];
    const std::vector<uint8_t> bytes(data + 2, data + size);

    // The bytes as coded rows: each call gets an exact-size heap buffer so a
    // run or literal that overshoots is an ASan report.
    {
        ChunkSource src(bytes, chunk);
        PackBitsDecode dec(crossing);
        dec.setSource(&src);
        std::vector<uint8_t> inCalls;
        bool complete = false;
        try {
            for (uint32_t call = 0; call < 64; ++call) {
                std::vector<uint8_t> out(row - call % row);
                dec.decode(out.data(), uint32_t(out.size()));
                inCalls.insert(inCalls.end(), out.begin(), out.end());
            }
            complete = true;
        } catch (PACKBITSERROR) {
            // Only a strict decoder has an error of its own.
            if (crossing != PackBitsDecode::Crossing::Reject) abort();
        } catch (INFILEERROR) {
        }
        if (complete && crossing == PackBitsDecode::Crossing::Carry) {
            ChunkSource again(bytes, chunk);
            PackBitsDecode whole(crossing);
            whole.setSource(&again);
            std::vector<uint8_t> out(inCalls.size());
            whole.decode(out.data(), uint32_t(out.size()));
            if (out != inCalls || again.consumed() != src.consumed()) abort();
        }
    }

    // The bytes as data.
    VectorDest dest(chunk);
    PackBitsEncode enc;
    enc.setDest(&dest);
    for (size_t at = 0; at < bytes.size(); at += row) {
        const size_t n = bytes.size() - at < row ? bytes.size() - at : row;
        enc.encode(bytes.data() + at, uint32_t(n));
    }
    enc.finish(true);
    dest.flush();
    // At most one control byte per 128 bytes of each row.
    if (dest.bytes.size() > bytes.size() + (bytes.size() / row + 1) * ((row + 127) / 128)) abort();

    ChunkSource src(dest.bytes, chunk);
    PackBitsDecode dec(crossing);
    dec.setSource(&src);
    std::vector<uint8_t> back(bytes.size());
    for (size_t at = 0; at < back.size(); at += row) {
        const size_t n = back.size() - at < row ? back.size() - at : row;
        dec.decode(back.data() + at, uint32_t(n));
    }
    if (src.consumed() != dest.bytes.size()) abort();
    if (!bytes.empty() && std::memcmp(back.data(), bytes.data(), bytes.size()) != 0) abort();
    return 0;
}
