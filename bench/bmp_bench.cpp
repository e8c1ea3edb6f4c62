// In-process bitmap decoding through the load pipeline against a memcpy of
// the same pixel bytes in the same run (into a buffer kept warm, and into one
// fresh from the allocator as a decoded picture is): the 3.4 MP 24-bit flower
// of the bench set, and its 8-bit screenshot. Every decode is checked against
// the file's own rows first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_corpus.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/streams.h"
#include "formats/registry.h"
#include "platform/settings_file.h"

using namespace tabrix;

namespace {

struct Sample {
    std::string name;
    std::vector<uint8_t> bytes;
    size_t pixelOffset = 0, pixelBytes = 0;
};
std::vector<std::unique_ptr<Sample>> gSamples;

uint32_t le32(const std::vector<uint8_t>& b, size_t p) {
    return uint32_t(b.at(p)) | uint32_t(b.at(p + 1)) << 8 | uint32_t(b.at(p + 2)) << 16 | uint32_t(b.at(p + 3)) << 24;
}

bool decode(const Sample& s, ImageDocument& doc) {
    MemoryInStream in(s.bytes.data(), s.bytes.size());
    ReadProgress progress;
    return loadDocument(builtinFormats(), in, doc, progress) == 0;
}

// Uncompressed bottom-up rows are laid out in the file as in the picture.
bool sameRows(const Sample& s, const ImageDocument& doc) {
    const Image& image = doc.image();
    return image.byteSize() == s.pixelBytes &&
           std::memcmp(image.pixels(), s.bytes.data() + s.pixelOffset, s.pixelBytes) == 0;
}

void BM_Decode(benchmark::State& state, const Sample* s) {
    for (auto _ : state) {
        ImageDocument doc;
        if (!decode(*s, doc)) state.SkipWithError("Tabrix failed");
        benchmark::DoNotOptimize(doc.image().pixels());
    }
    state.counters["MB/s"] = benchmark::Counter(double(s->pixelBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Memcpy(benchmark::State& state, const Sample* s) {
    std::vector<uint8_t> out(s->pixelBytes);
    for (auto _ : state) {
        std::memcpy(out.data(), s->bytes.data() + s->pixelOffset, s->pixelBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["MB/s"] = benchmark::Counter(double(s->pixelBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// The copy into memory fresh from the allocator, as a decode gets it.
void BM_MemcpyFresh(benchmark::State& state, const Sample* s) {
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> out(new uint8_t[s->pixelBytes]);
        std::memcpy(out.get(), s->bytes.data() + s->pixelOffset, s->pixelBytes);
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    state.counters["MB/s"] = benchmark::Counter(double(s->pixelBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    for (const char* name : {"flower-24.bmp", "shot-8.bmp"}) {
        auto s = std::make_unique<Sample>();
        s->name = name;
        s->bytes = bench::readWholeFile(dir + "/" + name);
        if (s->bytes.size() < 54) {
            std::fprintf(stderr, "%s missing: skipped\n", name);
            continue;
        }
        s->pixelOffset = le32(s->bytes, 10);
        ImageDocument doc;
        if (!decode(*s, doc)) {
            std::fprintf(stderr, "%s: Tabrix failed\n", name);
            return 1;
        }
        s->pixelBytes = doc.image().byteSize();
        if (!sameRows(*s, doc)) {
            std::fprintf(stderr, "%s: decoded rows differ from the file's\n", name);
            return 1;
        }
        benchmark::RegisterBenchmark(("BM_Decode/" + s->name).c_str(), BM_Decode, s.get())->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Memcpy/" + s->name).c_str(), BM_Memcpy, s.get())->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_MemcpyFresh/" + s->name).c_str(), BM_MemcpyFresh, s.get())
            ->Unit(benchmark::kMillisecond);
        gSamples.push_back(std::move(s));
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
