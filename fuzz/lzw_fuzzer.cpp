// LZW over arbitrary bytes: decoding never overruns, hangs or grows without
// bound, and the same bytes survive an encode and decode round trip. The
// first byte picks the conventions, the code size and the window size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/lzw/lzw.h"
#include "fuzz/fuzz_windows.h"

using namespace tabrix;
using tabrix::fuzz::ChunkSource;
using tabrix::fuzz::VectorDest;

namespace {

// Output sizes for successive decode calls: varied, never above 4093.
uint32_t nextCall(uint32_t call) { return call * 3 % 4093 + 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t select = data[0];
    const bool tiff = select & 1;
    const uint32_t codeSize = tiff ? 8 : 2 + (select >> 1) % 7;
    const size_t chunk = 1 + size_t(select >> 4) * 37;
    const std::vector<uint8_t> bytes(data + 1, data + size);
    std::vector<uint8_t> out(4096);

    // The bytes as a code stream; a short or corrupt one ends in an error.
    {
        ChunkSource src(bytes, chunk);
        LZWDecompress dec(codeSize, tiff, tiff);
        try {
            dec.setSource(&src);
            dec.begin(0, 0);
            size_t produced = 0;
            for (uint32_t call = 1; produced < (1u << 20) && !dec.ended(); call = nextCall(call)) {
                dec.decode(out.data(), call);
                produced += call;
            }
        } catch (LZWERROR) {
        } catch (INFILEERROR) {
        }
    }

    // The bytes as data: what is encoded must decode to itself, and then the
    // end code must follow.
    std::vector<uint8_t> plain(bytes);
    for (auto& b : plain) b &= uint8_t((1u << codeSize) - 1);
    VectorDest dest(chunk);
    LZWCompress enc(codeSize, tiff);
    enc.setDest(&dest);
    enc.begin(0, 0);
    for (size_t at = 0, piece = 1; at < plain.size(); at += piece, piece = piece * 5 % 997 + 1) {
        if (piece > plain.size() - at) piece = plain.size() - at;
        enc.encode(plain.data() + at, uint32_t(piece));
    }
    enc.finish(true);
    enc.end();
    dest.flush();

    ChunkSource src(dest.bytes, chunk);
    LZWDecompress dec(codeSize, tiff, tiff);
    dec.setSource(&src);
    dec.begin(0, 0);
    std::vector<uint8_t> back(plain.size() + 1, 0xEE);
    for (size_t at = 0, call = 1; at < back.size(); at += call, call = nextCall(uint32_t(call))) {
        if (call > back.size() - at) call = back.size() - at;
        dec.decode(back.data() + at, uint32_t(call));
    }
    if (!dec.ended() || back.back() != 0xEE) abort();
    if (!plain.empty() && std::memcmp(back.data(), plain.data(), plain.size()) != 0) abort();
    return 0;
}
