// Convolution filters on the 8.3 MP photo of the benchmark set: a dense 3x3
// kernel (moderate sharpening) and a dense 5x5 one (moderate softening)
// against Pillow's ImageFilter.Kernel with the same numbers, timed inside
// the system Python in the same run; ImageMagick's -morphology Correlate
// (one thread) is timed as a command, for reference. Before timing, Pillow's
// picture is compared with ours away from the border, which Pillow leaves
// unfiltered. And a colour table (gamma 2.2, brightness +10) over the 24-bit
// pixels against a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_corpus.h"
#include "bench/pillow_runner.h"
#include "bench/times_reporter.h"
#include "core/image.h"
#include "platform/settings_file.h"
#include "processing/adjust.h"
#include "processing/convolution.h"
#include "processing/lookup.h"

using namespace tabrix;

namespace {

ImageDocument gPhoto;
std::string gPpm;  // the photo as our decoder read it, for the peers

struct FilterCase {
    std::string name;
    uint32_t kernel;  // built-in number
};
const FilterCase kCases[] = {{"3x3", 9}, {"5x5", 5}};

// Pillow's Kernel filter with our kernel's whole-number coefficients: the
// median milliseconds of `reps` runs, and with an output path the last result
// as raw RGB there.
const char* const kPillowScript = R"(import sys, time
from PIL import Image, ImageFilter
im = Image.open(sys.argv[1]).convert('RGB'); im.load()
side, scale, reps = int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
k = ImageFilter.Kernel((side, side), [float(c) for c in sys.argv[5].split(',')], scale=scale, offset=0)
times = []
for _ in range(reps):
    t = time.perf_counter(); out = im.filter(k); times.append(time.perf_counter() - t)
times.sort()
print(times[len(times) // 2] * 1000.0)
if len(sys.argv) > 6:
    open(sys.argv[6], 'wb').write(out.tobytes())
)";

std::string commaList(const ConvolutionKernel& k, double unit) {
    std::string s;
    for (int32_t c : k.coefficients) s += (s.empty() ? "" : ",") + std::to_string(int64_t(c / unit));
    return s;
}

double pillowMs(const ConvolutionKernel& k, int reps, const std::string& save = {}) {
    bool ok = false;
    const std::string out = bench::runPython(kPillowScript,
                                             gPpm + " " + std::to_string(k.width) + " " +
                                                 std::to_string(k.divisor / 65536) + " " + std::to_string(reps) + " " +
                                                 commaList(k, 65536) + (save.empty() ? "" : " " + save),
                                             ok);
    double ms = -1;
    if (!ok || std::sscanf(out.c_str(), "%lf", &ms) != 1) return -1;
    return ms;
}

// Largest difference away from a border of `margin` pixels.
int interiorDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t w, uint32_t h,
                       uint32_t margin) {
    if (a.size() != b.size() || a.size() != size_t(w) * h * 3) return 1000;
    int worst = 0;
    for (uint32_t y = margin; y + margin < h; ++y)
        for (size_t i = (size_t(y) * w + margin) * 3; i < (size_t(y) * w + w - margin) * 3; ++i)
            worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// Median wall milliseconds of a shell command over `reps` runs; negative when
// it fails.
double commandMs(const std::string& command, int reps) {
    std::vector<double> ms;
    for (int i = 0; i < reps; ++i) {
        const auto t = std::chrono::steady_clock::now();
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
    return bench::median(ms);
}

void BM_Convolve(benchmark::State& state, uint32_t number) {
    const ConvolutionKernel k = *builtinKernel(number);
    for (auto _ : state) {
        ImageDocument d = gPhoto;
        if (!convolve(d, nullptr, k)) state.SkipWithError("stopped");
        benchmark::DoNotOptimize(d.image().pixels());
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(gPhoto.image().width()) * gPhoto.image().height() * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// Each iteration starts Python, which times a few filters and reports their
// median: start-up and reading the file do not count.
void BM_Pillow(benchmark::State& state, uint32_t number) {
    const ConvolutionKernel k = *builtinKernel(number);
    for (auto _ : state) {
        const double ms = pillowMs(k, 5);
        if (ms < 0) {
            state.SkipWithError("Pillow failed");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}

void BM_Lut(benchmark::State& state) {
    AdjustParams p;
    p.gamma = 2.2;
    p.brightness = 10;
    const ColorLut table = buildColorLut(p);
    for (auto _ : state) {
        ImageDocument d = gPhoto;
        if (!applyLookupTable(d, table.data(), 0, nullptr)) state.SkipWithError("stopped");
        benchmark::DoNotOptimize(d.image().pixels());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * gPhoto.image().byteSize());
}

// The same bytes into fresh memory: what any table over the pixels must at
// least cost.
void BM_Memcpy(benchmark::State& state) {
    const Image& src = gPhoto.image();
    for (auto _ : state) {
        std::unique_ptr<uint8_t, decltype(&std::free)> dst(static_cast<uint8_t*>(std::malloc(src.byteSize())), &std::free);
        std::memcpy(dst.get(), src.pixels(), src.byteSize());
        benchmark::DoNotOptimize(dst.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * src.byteSize());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty() || !bench::loadPhoto(dir + "/photo8m.png", gPhoto)) return 0;
    const Image& photo = gPhoto.image();
    char ppm[] = "/tmp/tabrix-filter-bench-XXXXXX.ppm";
    const int fd = mkstemps(ppm, 4);
    if (fd >= 0) close(fd);
    gPpm = ppm;
    bench::writePpm(gPpm, photo);
    const bool pillow = bench::havePillow();
    if (!pillow) std::fprintf(stderr, "Pillow (%s with PIL) is not available: timing ours only\n", bench::kPython);

    std::map<std::string, double> magickMs;
    for (const FilterCase& c : kCases) {
        const ConvolutionKernel k = *builtinKernel(c.kernel);
        std::printf("%s: kernel %u (%s), divisor %d\n", c.name.c_str(), c.kernel, builtinKernelName(c.kernel).c_str(),
                    k.divisor / 65536);
        benchmark::RegisterBenchmark(("tabrix/" + c.name).c_str(), BM_Convolve, c.kernel)->Unit(benchmark::kMillisecond);
        if (pillow) {
            ImageDocument d = gPhoto;
            const std::string saved = gPpm + ".rgb";
            if (convolve(d, nullptr, k) && pillowMs(k, 1, saved) >= 0) {
                const int worst = interiorDifference(bench::rgbOf(d.image()), bench::readWholeFile(saved), photo.width(),
                                                     photo.height(), k.width / 2);
                std::printf("%s: largest difference from Pillow's Kernel filter inside the border: %d\n",
                            c.name.c_str(), worst);
                if (worst <= 1)
                    benchmark::RegisterBenchmark(("pillow/" + c.name).c_str(), BM_Pillow, c.kernel)
                        ->Unit(benchmark::kMillisecond)
                        ->UseManualTime()
                        ->Iterations(1);
                else
                    std::fprintf(stderr, "%s: Pillow's picture is not ours: not timed\n", c.name.c_str());
            }
            std::remove(saved.c_str());
        }
        // ImageMagick's whole command less the same command without the
        // filter: its reading of the PPM does not count. One thread, as ours.
        std::string kernel = std::to_string(k.width) + "x" + std::to_string(k.height) + ":";
        for (size_t i = 0; i < k.coefficients.size(); ++i)
            kernel += (i % k.width ? "," : " ") + std::to_string(double(k.coefficients[i]) / k.divisor);
        const std::string im = "MAGICK_THREAD_LIMIT=1 convert " + gPpm;
        const double whole = commandMs(im + " -virtual-pixel edge -morphology Correlate '" + kernel + "' null:", 3);
        const double read = commandMs(im + " null:", 3);
        if (whole > 0 && read > 0) magickMs[c.name] = whole - read;
        else std::fprintf(stderr, "%s: ImageMagick (convert) failed or is missing: not timed\n", c.name.c_str());
    }
    benchmark::RegisterBenchmark("lut_gamma_brightness", BM_Lut)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memcpy", BM_Memcpy)->Unit(benchmark::kMillisecond);

    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& m = reporter.ms;
    std::printf("\nMedians (ms) and ratios, same run:\n");
    for (const FilterCase& c : kCases) {
        if (!m.count("tabrix/" + c.name)) continue;
        const double ours = m["tabrix/" + c.name];
        std::printf("  %s tabrix %.1f", c.name.c_str(), ours);
        if (m.count("pillow/" + c.name))
            std::printf("   pillow %.1f (tabrix/pillow %.2f)", m["pillow/" + c.name], ours / m["pillow/" + c.name]);
        if (magickMs.count(c.name))
            std::printf("   ImageMagick one thread, filter only %.1f (tabrix/ImageMagick %.2f)", magickMs[c.name],
                        ours / magickMs[c.name]);
        std::printf("\n");
    }
    if (m.count("lut_gamma_brightness") && m.count("memcpy"))
        std::printf("  colour table %.2f, memcpy %.2f (table/memcpy %.2f)\n", m["lut_gamma_brightness"], m["memcpy"],
                    m["lut_gamma_brightness"] / m["memcpy"]);
    benchmark::Shutdown();
    std::remove(gPpm.c_str());
    return 0;
}
