// Median cut to 256 colours on the set's 8.3 MP photo, with Floyd-Steinberg
// and without dithering, against Pillow's quantize(256) run as a command in
// the same run (Debian's /usr/bin/python3 with python3-pil). Before timing,
// the mean error of our results is set beside ImageMagick's -colors 256 (its
// default dithering, and -dither None) and Pillow's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_corpus.h"
#include "bench/pillow_runner.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/streams.h"
#include "formats/registry.h"
#include "platform/settings_file.h"
#include "processing/colour_depth.h"

using namespace tabrix;

namespace {

// Decoded once in main, then copied into a fresh document by every timed iteration and every error
// check, so each reduction starts from the same full-colour picture.
Image gPhoto;
// Chosen by extension, with .png before .ppm before .jpg, and passed inside single quotes to both
// convert and Python.
std::string gPath;

struct Error {
    // A negative mae means no result was compared.
    double mae = -1, psnr = 0;
};

// Returns the mean absolute difference per sample and the PSNR; mismatched or empty inputs give
// the default Error, whose mae of -1 main prints as "[not run]". The 1e-9 floor keeps identical
// pictures finite: an mse of 0 gives 10·log10(65025/1e-9) ≈ 138.13 dB, while an mse of 1 gives
// about 48.13 dB.
Error errorOf(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return {};
    double abs = 0, sq = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        abs += std::fabs(d), sq += d * d;
    }
    const double mse = sq / double(a.size());
    return {abs / double(a.size()), 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9))};
}

// ImageMagick's result as top-down RGB; empty without it.
std::vector<uint8_t> imageMagick(const std::string& options) {
    bool ok = false;
    // The options are not quoted, so several flags pass through as separate words; rgb:- writes
    // raw 8-bit RGB to standard output, which is the layout rgbOf gives for ours.
    const std::string out = bench::commandOutput("convert '" + gPath + "' " + options + " -depth 8 rgb:- 2>/dev/null", ok);
    // An empty result becomes mae -1 in errorOf.
    if (!ok) return {};
    return std::vector<uint8_t>(out.begin(), out.end());
}

struct Seconds {
    std::vector<double> wall, cpu;
};

// Pillow's quantize timed in its own process: each repetition's wall and CPU
// seconds, then the result as RGB in a file for the error.
Seconds pillowSeconds(bool dither, int repetitions, const std::string& rgbOut) {
    // One output line per repetition, wall then CPU seconds; only the last repetition's picture is
    // written. When Image has no Dither attribute, D falls back to the Image module itself.
    const std::string script =
        "import sys, time\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1]).convert('RGB'); im.load()\n"
        "D = getattr(Image, 'Dither', Image)\n"
        "d = D.FLOYDSTEINBERG if sys.argv[2] == '1' else D.NONE\n"
        "for i in range(int(sys.argv[3])):\n"
        "    t = time.perf_counter(); c = time.process_time(); q = im.quantize(256, dither=d)\n"
        "    print(time.perf_counter() - t, time.process_time() - c)\n"
        "open(sys.argv[4], 'wb').write(q.convert('RGB').tobytes())\n";
    const std::string scriptPath = "/tmp/tabrix-quantize-bench.py";
    if (FILE* f = std::fopen(scriptPath.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    bool ok = false;
    const std::string out = bench::commandOutput(std::string(bench::kPython) + " " + scriptPath + " '" + gPath + "' " +
                                                     (dither ? "1" : "0") + " " + std::to_string(repetitions) + " " +
                                                     rgbOut + " 2>/dev/null",
                                                 ok);
    Seconds times;
    // An empty result tells main that Pillow did not run.
    if (!ok) return times;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        double wall = 0, cpu = 0;
        // Lines that do not hold two numbers are skipped; each accepted line pushes to both
        // vectors, so wall and cpu stay the same length.
        if (std::sscanf(line.c_str(), "%lf %lf", &wall, &cpu) == 2) times.wall.push_back(wall), times.cpu.push_back(cpu);
        // A last line without a newline is still parsed before the loop stops.
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return times;
}

// A new document per iteration keeps earlier reductions from feeding into the next one.
void BM_MedianCut(benchmark::State& state, DitherType dither) {
    for (auto _ : state) {
        ImageDocument doc;
        doc.setImage(gPhoto);
        if (!reduceColors(doc, nullptr, 256, {PaletteType::Adaptive, dither})) state.SkipWithError("stopped");
        benchmark::DoNotOptimize(doc.image().pixels());
    }
    // kIsIterationInvariantRate multiplies the megapixels by the iteration count and divides by
    // the time, which yields megapixels per second.
    state.counters["Mpx/s"] = benchmark::Counter(double(gPhoto.width()) * gPhoto.height() * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// Keeps each benchmark's runs, wall and CPU seconds.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Aggregate rows (mean, median and so on) are left out, so the medians in main are
            // taken over single repetitions only.
            if (r.run_type == Run::RT_Aggregate) continue;
            Seconds& s = runs_[r.run_name.function_name];
            // The adjusted times come in the unit the benchmark was registered with; dividing by
            // 1e3 turns them into seconds, the unit Pillow reports.
            s.wall.push_back(r.GetAdjustedRealTime() / 1e3);  // unit: milliseconds
            s.cpu.push_back(r.GetAdjustedCPUTime() / 1e3);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // An unknown name gives empty vectors.
    Seconds of(const std::string& name) const {
        auto s = runs_.find(name);
        return s == runs_.end() ? Seconds{} : s->second;
    }
    // This is the largest repetition count over all benchmarks. For example,
    // --benchmark_repetitions=5 gives 5, and Pillow then repeats 5 times.
    size_t mostRuns() const {
        size_t n = 0;
        for (const auto& [name, s] : runs_) n = std::max(n, s.wall.size());
        return n;
    }

private:
    std::map<std::string, Seconds> runs_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");
    const std::string dir = bench::corpusDir(argc, argv);
    // Without a corpus directory the program exits successfully and times nothing.
    if (dir.empty()) return 0;
    const std::vector<std::string> files = bench::corpusFiles(dir, {"photo8m.png", "photo8m.ppm", "photo8m.jpg"});
    if (files.empty()) {
        std::fprintf(stderr, "no photo8m picture in %s: nothing to time\n", dir.c_str());
        return 0;
    }
    // The lossless form first; decoding is not timed.
    for (const char* preferred : {".png", ".ppm", ".jpg"})
        for (const std::string& f : files)
            if (gPath.empty() && f.size() > 4 && f.compare(f.size() - 4, 4, preferred) == 0) gPath = f;
    {
        const std::vector<uint8_t> bytes = bench::readWholeFile(gPath);
        MemoryInStream in(bytes.data(), bytes.size());
        ReadProgress progress;
        ImageDocument doc;
        // Loading fails on any non-zero status; the true-colour conversion gives median cut a
        // full-colour source regardless of the file's format.
        if (loadDocument(builtinFormats(), in, doc, progress) != 0 || !toTrueColor(doc, nullptr)) {
            std::fprintf(stderr, "%s: cannot be loaded\n", gPath.c_str());
            return 1;
        }
        gPhoto = doc.image();
    }
    std::printf("%s: %u x %u\n", gPath.c_str(), gPhoto.width(), gPhoto.height());

    // The results first: ours against ImageMagick's and Pillow's.
    const std::vector<uint8_t> original = bench::rgbOf(gPhoto);
    // The index doubles as the dither flag: 0 means none, 1 means Floyd-Steinberg.
    Error ours[2];
    for (int d = 0; d < 2; ++d) {
        ImageDocument doc;
        doc.setImage(gPhoto);
        // A palette larger than the requested 256 also counts as a failure.
        if (!reduceColors(doc, nullptr, 256, {PaletteType::Adaptive, d ? DitherType::Diffusion : DitherType::None}) ||
            doc.image().palette().count() > 256) {
            std::fprintf(stderr, "median cut failed\n");
            return 1;
        }
        ours[d] = errorOf(original, bench::rgbOf(doc.image()));
    }
    const Error imDither = errorOf(original, imageMagick("-colors 256"));
    const Error imNone = errorOf(original, imageMagick("-dither None -colors 256"));
    std::printf("mean error per sample (PSNR):\n");
    std::printf("  Tabrix median cut, Floyd-Steinberg   %.3f (%.2f dB)\n", ours[1].mae, ours[1].psnr);
    std::printf("  ImageMagick -colors 256              %.3f (%.2f dB)%s\n", imDither.mae, imDither.psnr,
                imDither.mae < 0 ? "  [not run]" : ours[1].mae <= imDither.mae ? "" : "  [ours is worse]");
    std::printf("  Tabrix median cut, no dithering      %.3f (%.2f dB)\n", ours[0].mae, ours[0].psnr);
    std::printf("  ImageMagick -dither None -colors 256 %.3f (%.2f dB)%s\n", imNone.mae, imNone.psnr,
                imNone.mae < 0 ? "  [not run]" : ours[0].mae <= imNone.mae ? "" : "  [ours is worse]");
    // Flushing here puts the error table ahead of the benchmark console output.
    std::fflush(stdout);

    benchmark::RegisterBenchmark("tabrix/median-cut-256/floyd-steinberg", BM_MedianCut, DitherType::Diffusion)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tabrix/median-cut-256/none", BM_MedianCut, DitherType::None)
        ->Unit(benchmark::kMillisecond);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Pillow in the same run, as many repetitions as ours had (at least 3).
    const int repetitions = std::max(3, int(reporter.mostRuns()));
    const std::string pillowRgb = "/tmp/tabrix-quantize-bench.rgb";
    std::printf("\nmedians in seconds, wall / CPU (ratio = Tabrix / Pillow):\n");
    // Floyd-Steinberg comes first, in the same order as the error table.
    for (int d = 1; d >= 0; --d) {
        // Each call overwrites pillowRgb with that mode's picture, which is read a few steps below
        // before the next call replaces it.
        const Seconds theirs = pillowSeconds(d == 1, repetitions, pillowRgb);
        const std::string name = d ? "tabrix/median-cut-256/floyd-steinberg" : "tabrix/median-cut-256/none";
        const Seconds mine = reporter.of(name);
        const double mw = bench::median(mine.wall), mc = bench::median(mine.cpu);
        if (theirs.wall.empty()) {
            std::printf("  %s %.4f / %.4f; Pillow not run (/usr/bin/python3 with PIL missing)\n", name.c_str(), mw, mc);
            continue;
        }
        // Measured on the picture of the last Pillow repetition of this mode.
        const Error e = errorOf(original, bench::readWholeFile(pillowRgb));
        const double tw = bench::median(theirs.wall), tc = bench::median(theirs.cpu);
        std::printf("  %s %.4f / %.4f\n    Pillow quantize(256, dither=%s) %.4f / %.4f (%zu runs; error %.3f, %.2f dB)\n"
                    "    ratio %.3f wall, %.3f CPU\n",
                    name.c_str(), mw, mc, d ? "FLOYDSTEINBERG" : "NONE", tw, tc, theirs.wall.size(), e.mae, e.psnr,
                    mw / tw, mc / tc);
    }
    std::remove(pillowRgb.c_str());
    benchmark::Shutdown();
    return 0;
}
