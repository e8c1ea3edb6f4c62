// Byte-at-a-time reading through InStream against a plain loop over the same
// bytes in memory; both checksum what they read and must agree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench_corpus.h"
#include "core/streams.h"
#include "platform/files.h"

using namespace tabrix;

namespace {

std::vector<uint8_t> gBytes;
std::string gPath;

// The empty asm keeps the sum in a register but stops the compiler from
// vectorising the plain loop, so both sides really go a byte at a time.
inline void opaque(uint64_t& v) { asm volatile("" : "+r"(v)); }

uint64_t plainSum(const std::vector<uint8_t>& bytes) {
    uint64_t sum = 0;
    const uint8_t* p = bytes.data();
    for (size_t i = 0, n = bytes.size(); i < n; ++i) {
        sum += p[i];
        opaque(sum);
    }
    return sum;
}

uint64_t streamSum(InStream& in, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += in.readByte();
        opaque(sum);
    }
    return sum;
}

void BM_PlainLoop(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(plainSum(gBytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gBytes.size()));
}

void BM_InStreamMemory(benchmark::State& state) {
    const uint64_t want = plainSum(gBytes);
    for (auto _ : state) {
        MemoryInStream in(gBytes.data(), gBytes.size());
        if (streamSum(in, gBytes.size()) != want) state.SkipWithError("checksum differs");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gBytes.size()));
}

void BM_InFile(benchmark::State& state) {
    const uint64_t want = plainSum(gBytes);
    for (auto _ : state) {
        InFile in(gPath);
        if (streamSum(in, gBytes.size()) != want) state.SkipWithError("checksum differs");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gBytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    // The largest file of the set gives the steadiest figure.
    auto files = bench::corpusFiles(dir, {".png", ".jpg", ".tif", ".bmp", ".gif"});
    size_t best = 0;
    for (const auto& f : files) {
        auto bytes = bench::readWholeFile(f);
        if (bytes.size() > best) {
            best = bytes.size();
            gBytes = std::move(bytes);
            gPath = f;
        }
    }
    if (gBytes.empty()) {
        std::fprintf(stderr, "no image files in %s: skipping\n", dir.c_str());
        return 0;
    }
    std::fprintf(stderr, "reading %s (%zu bytes)\n", gPath.c_str(), gBytes.size());
    benchmark::RegisterBenchmark("PlainLoop", BM_PlainLoop);
    benchmark::RegisterBenchmark("InStreamMemory", BM_InStreamMemory);
    benchmark::RegisterBenchmark("InFile", BM_InFile);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
