// Turning the 8.3 MP photo of the benchmark set: by 30 degrees with bilinear
// blending against Pillow's rotate(30, BILINEAR, expand=True), timed in the
// same run through /usr/bin/python3; and the quarter turns, flip and mirror
// against a plain cache-blocked transpose and a memcpy of the same bytes
// (what any quarter turn must at least cost). Our turn is first compared
// with Pillow's affine transform of the same size (within 1 per channel).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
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
#include "processing/geometry.h"

using namespace tabrix;

namespace {

// Loaded once in main; every benchmark works on a copy, so each iteration starts from the
// untouched photo.
ImageDocument gPhoto;
// The same file is passed to the Python scripts, so Pillow decodes the picture we turned.
std::string gPhotoPath;

// Pillow's affine transform with our matrix and size, compared with ours.
bool verifyAgainstPillow(const ImageDocument& turned, double degrees) {
    const Image& src = gPhoto.image();
    const uint32_t W = turned.image().width(), H = turned.image().height();
    // Pillow's AFFINE maps each output pixel to an input point, so this is the inverse turn about
    // the two centres. Traced at the output centre (cw, ch), x becomes c*cw + s*ch + sw - cw*c -
    // ch*s = sw and y becomes -s*cw + c*ch + sh + cw*s - ch*c = sh: the centres meet.
    const double r = degrees * M_PI / 180, c = std::cos(r), s = std::sin(r);
    const double cw = W / 2.0, ch = H / 2.0, sw = src.width() / 2.0, sh = src.height() / 2.0;
    char script[2048];
    std::snprintf(script, sizeof script,
                  "from PIL import Image\nimport sys\n"
                  "im = Image.open('%s').convert('RGB')\n"
                  "out = im.transform((%u, %u), Image.AFFINE, (%.17g, %.17g, %.17g, %.17g, %.17g, %.17g), "
                  "resample=Image.BILINEAR, fillcolor=(0, 0, 0))\n"
                  "sys.stdout.buffer.write(out.tobytes())\n",
                  gPhotoPath.c_str(), W, H, c, s, sw - cw * c - ch * s, -s, c, sh + cw * s - ch * c);
    bool ok = false;
    const std::string rgb = bench::runPython(script, "", ok);
    // Raw RGB from tobytes must be exactly W * H * 3 bytes. A failed script or a missing Pillow
    // also returns false, and main reports both cases the same way.
    if (!ok || rgb.size() != size_t(W) * H * 3) return false;
    int worst = 0;
    for (uint32_t y = 0; y < H; ++y) {
        // Rows are fetched one by one through topRow, because our rows can be longer than W * 3
        // bytes.
        const uint8_t* p = turned.image().topRow(y);
        const auto* q = reinterpret_cast<const uint8_t*>(rgb.data()) + size_t(y) * W * 3;
        for (uint32_t x = 0; x < W; ++x)
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(p[3 * x + 2 - k]) - int(q[3 * x + k])));
    }
    std::printf("rotate 30 bilinear: %ux%u, largest difference from Pillow's affine transform: %d\n", W, H, worst);
    // A difference of 1 per channel is allowed, for rounding in the bilinear blend.
    return worst <= 1;
}

// Median milliseconds of Pillow's rotate(30, BILINEAR, expand=True), five runs.
double pillowRotateMs() {
    char script[1024];
    std::snprintf(script, sizeof script,
                  "from PIL import Image\nimport time\n"
                  "im = Image.open('%s').convert('RGB')\nim.load()\n"
                  "t = []\n"
                  "for i in range(5):\n"
                  "    s = time.perf_counter(); out = im.rotate(30, Image.BILINEAR, expand=True); "
                  "t.append(time.perf_counter() - s)\n"
                  "t.sort()\nprint(t[2] * 1000, out.size[0], out.size[1])\n",
                  gPhotoPath.c_str());
    bool ok = false;
    // The script sorts five times and prints t[2], the median, then Pillow's output size so it can
    // be set beside ours.
    const std::string out = bench::runPython(script, "", ok);
    // 0 stands for failure here; main prints no ratio unless the figure is above 0.
    if (!ok) return 0;
    double ms = 0;
    unsigned w = 0, h = 0;
    if (std::sscanf(out.c_str(), "%lf %u %u", &ms, &w, &h) != 3) return 0;
    std::printf("Pillow rotate(30, BILINEAR, expand=True): %ux%u, median of 5: %.1f ms\n", w, h, ms);
    return ms;
}

void BM_Rotate(benchmark::State& state, double degrees, bool bilinear) {
    for (auto _ : state) {
        // The copy is made inside the timed loop, so its cost is part of every figure in this file
        // except the two floors, which allocate instead.
        ImageDocument d = gPhoto;
        rotateAngle(d, nullptr, degrees, bilinear, 0);
        benchmark::DoNotOptimize(d.image().pixels());
    }
}

void BM_Quarter(benchmark::State& state, int turns) {
    for (auto _ : state) {
        ImageDocument d = gPhoto;
        // Values 1 to 3 are quarter-turn counts for rotateQuarter; 4 and 5 are only codes that
        // select the flip and the mirror.
        if (turns == 4)
            flipVertical(d, nullptr);
        else if (turns == 5)
            mirrorHorizontal(d, nullptr);
        else
            rotateQuarter(d, nullptr, turns);
        benchmark::DoNotOptimize(d.image().pixels());
    }
}

// The plain transpose of 3-byte pixels in 32 x 32 tiles into fresh memory,
// the floor for a quarter turn.
void BM_BlockedTranspose(benchmark::State& state) {
    const Image& src = gPhoto.image();
    const uint32_t w = src.width(), h = src.height();
    // The destination has w rows of h pixels, so its stride is computed for a row h pixels wide.
    const size_t sStride = src.bytesPerRow(), dStride = Image::rowBytes(h, 24);
    for (auto _ : state) {
        // calloc zeroes any row padding, and that clearing is timed too.
        std::unique_ptr<uint8_t, decltype(&std::free)> dst(static_cast<uint8_t*>(std::calloc(dStride * w, 1)), &std::free);
        for (uint32_t y0 = 0; y0 < h; y0 += 32)
            for (uint32_t x0 = 0; x0 < w; x0 += 32) {
                // The clamps trim the edge tiles: a width of 1000 gives a last column of tiles
                // running from 992 to 1000.
                const uint32_t y1 = std::min(h, y0 + 32), x1 = std::min(w, x0 + 32);
                for (uint32_t x = x0; x < x1; ++x) {
                    uint8_t* d = dst.get() + x * dStride + size_t(y0) * 3;
                    const uint8_t* s = src.pixels() + size_t(y0) * sStride + size_t(x) * 3;
                    // The inner loop walks down one source column and along one destination row,
                    // so the writes stay within the 32-row tile.
                    for (uint32_t y = y0; y < y1; ++y, d += 3, s += sStride) std::memcpy(d, s, 3);
                }
            }
        benchmark::DoNotOptimize(dst.get());
    }
}

void BM_Memcpy(benchmark::State& state) {
    const Image& src = gPhoto.image();
    for (auto _ : state) {
        // calloc is used here as in the transpose, so both floors pay the same allocation and
        // clearing.
        std::unique_ptr<uint8_t, decltype(&std::free)> dst(static_cast<uint8_t*>(std::calloc(src.byteSize(), 1)), &std::free);
        std::memcpy(dst.get(), src.pixels(), src.byteSize());
        benchmark::DoNotOptimize(dst.get());
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    gPhotoPath = dir + "/photo8m.png";
    if (!bench::loadPhoto(gPhotoPath, gPhoto)) return 0;
    // Stays 0 unless the turned picture matches Pillow's; then the comparison line is not printed.
    double pillowMs = 0;
    {
        // The check runs on a copy before any benchmark is registered.
        ImageDocument d = gPhoto;
        rotateAngle(d, nullptr, 30, true, 0);
        if (!verifyAgainstPillow(d, 30)) {
            std::fprintf(stderr, "rotation differs from Pillow's by more than 1 (or Pillow is missing): "
                                 "not timed against it\n");
        } else {
            pillowMs = pillowRotateMs();
        }
    }
    benchmark::RegisterBenchmark("rotate30_bilinear", BM_Rotate, 30.0, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rotate30_nearest", BM_Rotate, 30.0, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rot90", BM_Quarter, 1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rot180", BM_Quarter, 2)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rot270", BM_Quarter, 3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("flip", BM_Quarter, 4)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("mirror", BM_Quarter, 5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("blocked_transpose", BM_BlockedTranspose)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memcpy", BM_Memcpy)->Unit(benchmark::kMillisecond);
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& m = reporter.ms;
    // A ratio above 1 means our bilinear turn took longer than Pillow's median.
    if (pillowMs > 0 && m.count("rotate30_bilinear"))
        std::printf("rotate 30 bilinear: tabrix %.1f ms, Pillow %.1f ms, ratio %.2f\n", m["rotate30_bilinear"],
                    pillowMs, m["rotate30_bilinear"] / pillowMs);
    // Every figure, memcpy included, is divided by the blocked transpose, so the output reads as
    // multiples of that floor.
    if (m.count("blocked_transpose"))
        for (const char* name : {"rot90", "rot270", "rot180", "flip", "mirror", "memcpy"})
            if (m.count(name))
                std::printf("%s: %.1f ms, %.2fx the blocked transpose (%.1f ms)\n", name, m[name],
                            m[name] / m["blocked_transpose"], m["blocked_transpose"]);
    benchmark::Shutdown();
    return 0;
}
