// Composing the viewer's picture: the 12 MP photo of the benchmark set fitted
// to a 1280 x 960 window (area average), shown at 100 % and at 400 % (whole
// pixels), against a memcpy of the window's pixels, the least a repaint costs.
// Pillow's reduce() of the same factor is timed in the same run for scale.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_corpus.h"
#include "bench/pillow_runner.h"
#include "bench/times_reporter.h"
#include "core/image.h"
#include "platform/settings_file.h"
#include "viewer/compose.h"

using namespace tabrix;
using namespace tabrix::view;

namespace {

ImageDocument gPhoto;
std::string gPhotoPath;
constexpr Size kClient{1280, 960};

void BM_Compose(benchmark::State& state, double zoom) {
    const Image& image = gPhoto.image();
    std::vector<uint32_t> out(size_t(kClient.width) * kClient.height);
    const Size displayed{int32_t(image.width() * zoom + 0.5), int32_t(image.height() * zoom + 0.5)};
    // Centred, as the window shows it.
    const Point origin{(kClient.width - displayed.width) / 2, (kClient.height - displayed.height) / 2};
    for (auto _ : state) {
        composeView(image, Image(), ViewGeometry{origin, displayed, kClient}, ComposeOptions{}, out.data(),
                    size_t(kClient.width));
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint32_t> a(size_t(kClient.width) * kClient.height, 1), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * 4);
        benchmark::DoNotOptimize(b.data());
    }
}

// Median milliseconds of Pillow's Image.reduce(factor) (a box average), five runs.
double pillowReduceMs(int factor) {
    char script[1024];
    std::snprintf(script, sizeof script,
                  "from PIL import Image\nimport time\n"
                  "im = Image.open('%s').convert('RGB')\nim.load()\n"
                  "t = []\n"
                  "for i in range(5):\n"
                  "    s = time.perf_counter(); out = im.reduce(%d); t.append(time.perf_counter() - s)\n"
                  "t.sort()\nprint(t[2] * 1000)\n",
                  gPhotoPath.c_str(), factor);
    bool ok = false;
    const std::string out = bench::runPython(script, "", ok);
    double ms = 0;
    if (!ok || std::sscanf(out.c_str(), "%lf", &ms) != 1) return 0;
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    gPhotoPath = dir + "/photo12m.jpg";
    if (!bench::loadPhoto(gPhotoPath, gPhoto)) return 0;
    const double fit = std::min(double(kClient.width) / gPhoto.image().width(),
                                double(kClient.height) / gPhoto.image().height());
    benchmark::RegisterBenchmark("compose_fit", BM_Compose, fit)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("compose_100", BM_Compose, 1.0)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("compose_400", BM_Compose, 4.0)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memcpy_window", BM_Memcpy)->Unit(benchmark::kMillisecond);
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& m = reporter.ms;
    const double pillow = pillowReduceMs(3);
    if (m.count("compose_fit"))
        std::printf("fit %ux%u into %dx%d: %.2f ms; Pillow reduce(3) of the whole picture %.2f ms\n",
                    gPhoto.image().width(), gPhoto.image().height(), kClient.width, kClient.height, m["compose_fit"],
                    pillow);
    benchmark::Shutdown();
    return 0;
}
