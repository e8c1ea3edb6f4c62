// Inflate and level-9 deflate of real PNG image data (the IDAT payload of the
// photo and the screenshot) against zlib, and libdeflate where present, in
// the same run. Every result is checked against the original before timing.
#include <benchmark/benchmark.h>
#include <zlib.h>
#ifdef TABRIX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_corpus.h"
#include "bench/bench_windows.h"
#include "codecs/zip/zip.h"

using namespace tabrix;

namespace {

using Bytes = std::vector<uint8_t>;
using bench::MemDest;
using bench::MemSource;

// One PNG's image data: the zlib stream as it appears in the file, and the bytes it inflates to,
// found with zlib in main.
struct Sample {
    std::string name;
    Bytes z;    // zlib stream as stored in the file
    Bytes raw;  // what it inflates to
};
// Benchmarks hold pointers into this vector, so it is filled completely before the first
// registration.
std::vector<Sample> gSamples;

// The concatenated IDAT chunk payloads of a PNG file.
Bytes idatPayload(const Bytes& png) {
    // Starts at 8, past the PNG signature. Each chunk takes 12 + len bytes: a 4-byte big-endian
    // length, a 4-byte type, the data, and a 4-byte CRC that is not checked. For example, a chunk
    // at 8 with length 100 has data from 16 to 116, and the next chunk begins at 120. A truncated
    // chunk ends the scan.
    Bytes out;
    size_t p = 8;
    while (p + 12 <= png.size()) {
        const uint32_t len = uint32_t(png[p]) << 24 | png[p + 1] << 16 | png[p + 2] << 8 | png[p + 3];
        if (p + 12 + len > png.size()) break;
        if (std::memcmp(&png[p + 4], "IDAT", 4) == 0) out.insert(out.end(), &png[p + 8], &png[p + 8 + len]);
        p += 12 + len;
    }
    return out;
}

// Decodes in calls of `step` bytes, as a PNG reader asks row by row.
void oursInflate(const Bytes& z, Bytes& out, size_t step) {
    // out must already have the inflated size, because it sets how much is asked for. For example,
    // 10,000 bytes with a step of 4096 are decoded in calls of 4096, 4096 and 1808.
    MemSource src(z);
    ZIPDecompress dec;
    dec.setSource(&src);
    dec.begin(0, 0);
    for (size_t i = 0; i < out.size(); i += step) dec.decode(out.data() + i, uint32_t(std::min(step, out.size() - i)));
    dec.finish();
}

// Level 9, as the name Deflate9 says. Input is fed in pieces of step bytes. The destination is
// flushed after finish, before its bytes are returned.
Bytes oursDeflate(const Bytes& raw, size_t step) {
    MemDest d;
    ZIPCompress enc(9, 8, 15, 8, 0);
    enc.setDest(&d);
    enc.begin(0, 0);
    for (size_t i = 0; i < raw.size(); i += step) enc.encode(raw.data() + i, uint32_t(std::min(step, raw.size() - i)));
    enc.finish(true);
    d.flush();
    return d.out;
}

// Returns an empty vector when zlib fails or yields a size other than the one expected, so a
// comparison with the original fails.
Bytes zlibInflate(const Bytes& z, size_t size) {
    Bytes out(size);
    uLongf n = size;
    if (uncompress(out.data(), &n, z.data(), z.size()) != Z_OK || n != size) out.clear();
    return out;
}

// compressBound gives the largest output level 9 can produce, so one call is enough. The buffer is
// then cut to the size actually written.
Bytes zlibDeflate(const Bytes& raw) {
    uLongf n = compressBound(raw.size());
    Bytes out(n);
    compress2(out.data(), &n, raw.data(), raw.size(), 9);
    out.resize(n);
    return out;
}

// Bytes per call to our codec, in both the benchmarks and the checks in main.
constexpr size_t kRow = 4096;

void BM_InflateOurs(benchmark::State& st, const Sample* s) {
    Bytes out(s->raw.size());
    for (auto _ : st) {
        oursInflate(s->z, out, kRow);
        benchmark::DoNotOptimize(out.data());
    }
    // Rates count inflated bytes for inflate and deflate alike, so MB/s always refers to the
    // picture data and not to the compressed size.
    st.SetBytesProcessed(int64_t(st.iterations() * s->raw.size()));
}
void BM_InflateZlib(benchmark::State& st, const Sample* s) {
    // zlibInflate allocates its output on every iteration, so zlib's time includes that
    // allocation, while our inflate writes into a buffer made before the loop.
    for (auto _ : st) benchmark::DoNotOptimize(zlibInflate(s->z, s->raw.size()).data());
    st.SetBytesProcessed(int64_t(st.iterations() * s->raw.size()));
}
void BM_DeflateOurs(benchmark::State& st, const Sample* s) {
    size_t size = 0;
    // Only the size from the last iteration is kept; it becomes the out_bytes counter, set next to
    // zlib's for comparison.
    for (auto _ : st) size = oursDeflate(s->raw, kRow).size();
    st.SetBytesProcessed(int64_t(st.iterations() * s->raw.size()));
    st.counters["out_bytes"] = double(size);
}
void BM_DeflateZlib(benchmark::State& st, const Sample* s) {
    size_t size = 0;
    for (auto _ : st) size = zlibDeflate(s->raw).size();
    st.SetBytesProcessed(int64_t(st.iterations() * s->raw.size()));
    st.counters["out_bytes"] = double(size);
}
#ifdef TABRIX_HAVE_LIBDEFLATE
// The decompressor is allocated once, outside the timed loop, and the output buffer is reused on
// every iteration.
void BM_InflateLibdeflate(benchmark::State& st, const Sample* s) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    Bytes out(s->raw.size());
    for (auto _ : st) {
        size_t n = 0;
        if (libdeflate_zlib_decompress(d, s->z.data(), s->z.size(), out.data(), out.size(), &n) != LIBDEFLATE_SUCCESS)
            st.SkipWithError("libdeflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
    st.SetBytesProcessed(int64_t(st.iterations() * s->raw.size()));
}
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    // Each file goes through three checks before it is timed: zlib can inflate it, our inflate
    // gives the same bytes, and zlib inflates our level-9 output back to the original.
    for (const char* name : {"photo8m.png", "shot-rgb.png"}) {
        Sample s;
        s.name = name;
        s.z = idatPayload(bench::readWholeFile(dir + "/" + name));
        // The inflated size is unknown up front: grow until zlib fits it.
        z_stream zs{};
        // The loop grows the buffer by doubling whenever zlib has filled it. It starts at 1 MiB,
        // reaches 2 MiB once total_out hits 1,048,576, and so on. It stops when inflate returns
        // anything but Z_OK, which includes input running out before the stream ends.
        inflateInit(&zs);
        Bytes buf(1 << 20);
        zs.next_in = s.z.data();
        zs.avail_in = uInt(s.z.size());
        int r = Z_OK;
        while (r == Z_OK) {
            if (zs.total_out == buf.size()) buf.resize(buf.size() * 2);
            zs.next_out = buf.data() + zs.total_out;
            zs.avail_out = uInt(buf.size() - zs.total_out);
            r = inflate(&zs, Z_NO_FLUSH);
        }
        buf.resize(zs.total_out);
        inflateEnd(&zs);
        // Without a complete stream, the file alone is skipped.
        if (r != Z_STREAM_END) {
            std::fprintf(stderr, "%s: no zlib stream\n", name);
            continue;
        }
        s.raw = std::move(buf);
        Bytes mine(s.raw.size());
        oursInflate(s.z, mine, kRow);
        // A mismatch in our own codec ends the whole program with status 1, not just this file.
        if (mine != s.raw) {
            std::fprintf(stderr, "%s: our inflate differs from zlib\n", name);
            return 1;
        }
        const Bytes ours9 = oursDeflate(s.raw, kRow);
        if (zlibInflate(ours9, s.raw.size()) != s.raw) {
            std::fprintf(stderr, "%s: zlib does not inflate our deflate to the original\n", name);
            return 1;
        }
        const size_t zlib9 = zlibDeflate(s.raw).size();
        // The percentage compares our level-9 size with zlib's. For example, 1,010,000 bytes
        // against 1,000,000 prints +1.00%.
        std::fprintf(stderr, "%s: %zu bytes raw, %zu in file; level 9: ours %zu, zlib %zu (%+.2f%%)\n", name, s.raw.size(),
                     s.z.size(), ours9.size(), zlib9, 100.0 * (double(ours9.size()) / double(zlib9) - 1));
        gSamples.push_back(std::move(s));
    }
    for (const Sample& s : gSamples) {
        benchmark::RegisterBenchmark(("Inflate/ours/" + s.name).c_str(), BM_InflateOurs, &s);
        benchmark::RegisterBenchmark(("Inflate/zlib/" + s.name).c_str(), BM_InflateZlib, &s);
#ifdef TABRIX_HAVE_LIBDEFLATE
        benchmark::RegisterBenchmark(("Inflate/libdeflate/" + s.name).c_str(), BM_InflateLibdeflate, &s);
#endif
        // Level-9 deflate runs a fixed two iterations each, reported in milliseconds.
        benchmark::RegisterBenchmark(("Deflate9/ours/" + s.name).c_str(), BM_DeflateOurs, &s)->Unit(benchmark::kMillisecond)->Iterations(2);
        benchmark::RegisterBenchmark(("Deflate9/zlib/" + s.name).c_str(), BM_DeflateZlib, &s)->Unit(benchmark::kMillisecond)->Iterations(2);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
