// Whole-page TIFF decoding: our reader (from the bytes in memory to the
// finished picture, in new memory each time) against libtiff reading every
// strip with TIFFReadEncodedStrip, into new memory (LibtiffFresh) and into
// one buffer reused across iterations (Libtiff), in the same run, on the benchmark
// set's TIFF files. Before timing, our picture must equal libtiff's
// TIFFReadRGBAImage of the same file.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_corpus.h"
#include "bench/libtiff_memory.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/streams.h"
#include "formats/registry.h"

using namespace tabrix;

namespace {

using Bytes = std::vector<uint8_t>;

struct File {
    std::string name;
    Bytes bytes;
    uint32_t width = 0, height = 0;
};

bool decodeOurs(const File& f, ImageDocument& doc) {
    MemoryInStream s(f.bytes.data(), f.bytes.size());
    ReadProgress quiet;
    doc = ImageDocument();
    return loadDocument(builtinFormats(), s, doc, quiet) == 0;
}

// fresh: the strips go to memory new to this decode (left uninitialised), as
// a whole-page decode of a file must deliver them; otherwise to a buffer kept
// warm across iterations, which measures the strip reading alone.
bool decodeLibtiff(const File& f, Bytes& buffer, bool fresh) {
    bench::TiffMemoryFile mem(&f.bytes);
    TIFF* tif = bench::openTiffMemory(mem, "r");
    if (!tif) return false;
    const tmsize_t stripSize = TIFFStripSize(tif);
    const uint32_t strips = TIFFNumberOfStrips(tif);
    std::unique_ptr<uint8_t[]> page;
    uint8_t* out;
    if (fresh) {
        page.reset(new uint8_t[size_t(stripSize) * strips]);
        out = page.get();
    } else {
        buffer.resize(size_t(stripSize) * strips);
        out = buffer.data();
    }
    bool ok = true;
    for (uint32_t s = 0; s < strips && ok; ++s)
        ok = TIFFReadEncodedStrip(tif, s, out + size_t(s) * size_t(stripSize), stripSize) >= 0;
    benchmark::DoNotOptimize(out);
    TIFFClose(tif);
    return ok;
}

// Our picture as RGB against libtiff's RGBA rendering.
bool samePicture(const File& f, const ImageDocument& doc) {
    bench::TiffMemoryFile mem(&f.bytes);
    TIFF* tif = bench::openTiffMemory(mem, "r");
    if (!tif) return false;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> rgba(size_t(w) * h);
    const bool ok = TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0);
    TIFFClose(tif);
    const Image& image = doc.image();
    if (!ok || image.width() != w || image.height() != h) return false;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = image.topRow(y);
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t p = rgba[size_t(y) * w + x];
            uint8_t r, g, b;
            if (image.bitsPerPixel() == 8) {
                const uint32_t c = image.palette()[row[x]];
                r = Palette::red(c), g = Palette::green(c), b = Palette::blue(c);
            } else {
                b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2];
            }
            if (r != TIFFGetR(p) || g != TIFFGetG(p) || b != TIFFGetB(p)) return false;
        }
    }
    return true;
}

std::vector<File> gFiles;

void BM_Ours(benchmark::State& state, const File* f) {
    ImageDocument doc;
    for (auto _ : state) {
        if (!decodeOurs(*f, doc)) state.SkipWithError("our reader failed");
        benchmark::DoNotOptimize(doc.image().pixels());
    }
    state.counters["MB/s"] = benchmark::Counter(double(f->bytes.size()) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["Mpx/s"] =
        benchmark::Counter(double(f->width) * f->height * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Libtiff(benchmark::State& state, const File* f, bool fresh) {
    Bytes buffer;
    for (auto _ : state) {
        if (!decodeLibtiff(*f, buffer, fresh)) state.SkipWithError("libtiff failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["MB/s"] = benchmark::Counter(double(f->bytes.size()) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["Mpx/s"] =
        benchmark::Counter(double(f->width) * f->height * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    TIFFSetWarningHandler(nullptr);

    int failures = 0;
    for (const std::string& path : bench::corpusFiles(dir, {".tif", ".tiff"})) {
        File f{path.substr(path.find_last_of('/') + 1), bench::readWholeFile(path)};
        ImageDocument doc;
        if (!decodeOurs(f, doc) || !samePicture(f, doc)) {
            std::fprintf(stderr, "%s: our picture differs from libtiff's: not timed\n", f.name.c_str());
            ++failures;
            continue;
        }
        f.width = doc.image().width();
        f.height = doc.image().height();
        gFiles.push_back(std::move(f));
    }
    for (const File& f : gFiles) {
        benchmark::RegisterBenchmark(("Ours/" + f.name).c_str(), BM_Ours, &f)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Libtiff/" + f.name).c_str(), BM_Libtiff, &f, false)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("LibtiffFresh/" + f.name).c_str(), BM_Libtiff, &f, true)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return failures ? 1 : 0;
}
