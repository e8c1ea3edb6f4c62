// Mitchell resize of the 8.3 MP photo to 25 % and to 200 %, one thread,
// against Pillow's bicubic resize (run as a command through the system
// Python, timed inside Python) and, for the reduction, libvips' resize with
// the Mitchell kernel (linked, when libvips is installed). Before timing, each peer's picture is
// compared with ours: the kernels differ a little (Pillow's cubic is the
// Catmull-Rom family, libvips shrinks by a box before its kernel), so the
// check is a mean difference, not pixel equality.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#if TABRIX_HAVE_VIPS
#include <vips/vips.h>
#endif

#include "bench/bench_corpus.h"
#include "bench/pillow_runner.h"
#include "bench/times_reporter.h"
#include "core/image.h"
#include "core/progress.h"
#include "platform/settings_file.h"
#include "processing/resample.h"

using namespace tabrix;

namespace {

const char* const kPillowScript = R"(import sys, time
from PIL import Image
src, w, h, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
im = Image.open(src)
im.load()
times = []
for _ in range(reps):
    t = time.perf_counter()
    out = im.resize((w, h), Image.BICUBIC)
    times.append(time.perf_counter() - t)
times.sort()
print(times[len(times) // 2] * 1000.0)
if len(sys.argv) > 5:
    out.save(sys.argv[5])
)";

struct Case {
    std::string name;
    uint32_t width = 0, height = 0;
    double scale = 0;
};

struct Shared {
    std::string ppm;  // our decoded photo as PPM, for Pillow
    std::string script;
    ImageDocument doc;
};
Shared gShared;
std::vector<Case> gCases;

bool readPpm(const std::string& path, uint32_t& w, uint32_t& h, std::vector<uint8_t>& rgb) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    if (!(in >> magic >> w >> h >> maxval) || magic != "P6" || maxval != 255) return false;
    in.get();
    rgb.resize(size_t(w) * h * 3);
    return bool(in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size())));
}

struct Difference {
    double mean = 0;
    int max = 0;
};

Difference compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    Difference d;
    if (a.size() != b.size() || a.empty()) return {1e9, 1000};
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int v = std::abs(int(a[i]) - int(b[i]));
        sum += v;
        d.max = std::max(d.max, v);
    }
    d.mean = sum / double(a.size());
    return d;
}

bool ours(const Case& c, ImageDocument& doc) {
    doc = gShared.doc;
    return resizeFiltered(doc, nullptr, c.width, c.height, 0, 0);
}

// Median milliseconds of `reps` resizes inside Python; negative on failure.
double pillow(const Case& c, int reps, const std::string& save = {}) {
    const std::string command = std::string(bench::kPython) + " " + gShared.script + " " + gShared.ppm + " " +
                                std::to_string(c.width) + " " + std::to_string(c.height) + " " + std::to_string(reps) +
                                (save.empty() ? "" : " " + save) + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    double ms = -1;
    if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
    return pclose(p) == 0 ? ms : -1;
}

#if TABRIX_HAVE_VIPS
VipsImage* gVipsSource = nullptr;

bool vipsResize(const Case& c, std::vector<uint8_t>* keep) {
    VipsImage* out = nullptr;
    if (vips_resize(gVipsSource, &out, c.scale, "kernel", VIPS_KERNEL_MITCHELL, nullptr)) return false;
    size_t size = 0;
    void* mem = vips_image_write_to_memory(out, &size);
    const bool ok = mem && out->Xsize == int(c.width) && out->Ysize == int(c.height) && out->Bands == 3;
    if (ok && keep) keep->assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
    g_free(mem);
    g_object_unref(out);
    return ok;
}

void BM_Vips(benchmark::State& state, const Case* c) {
    for (auto _ : state)
        if (!vipsResize(*c, nullptr)) state.SkipWithError("libvips failed");
    state.counters["Mpx/s"] =
        benchmark::Counter(double(c->width) * c->height * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}
#endif

void BM_Tabrix(benchmark::State& state, const Case* c) {
    for (auto _ : state) {
        ImageDocument doc;
        if (!ours(*c, doc)) state.SkipWithError("resize failed");
        benchmark::DoNotOptimize(doc.image().pixels());
    }
    state.counters["Mpx/s"] =
        benchmark::Counter(double(c->width) * c->height * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// Each iteration starts Python, which times a few resizes and reports their
// median: only the resize counts, not start-up or reading the file.
void BM_Pillow(benchmark::State& state, const Case* c) {
    for (auto _ : state) {
        const double ms = pillow(*c, 5);
        if (ms < 0) {
            state.SkipWithError("Pillow failed");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["Mpx/s"] =
        benchmark::Counter(double(c->width) * c->height * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// Console output plus, at the end, our median against each peer's median of
// the same run.
class RatioReporter : public bench::TimesReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nMedians (ms) and ratios, same run:\n");
        for (const Case& c : gCases) {
            const auto mine = ms.find("tabrix/" + c.name);
            if (mine == ms.end()) continue;
            std::printf("  %-8s tabrix %8.2f", c.name.c_str(), mine->second);
            for (const char* peer : {"pillow", "vips"}) {
                const auto other = ms.find(std::string(peer) + "/" + c.name);
                if (other != ms.end())
                    std::printf("   %s %8.2f (tabrix/%s %.2f)", peer, other->second, peer, mine->second / other->second);
            }
            std::printf("\n");
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    if (!bench::loadPhoto(dir + "/photo8m.jpg", gShared.doc)) return 0;
    const Image& photo = gShared.doc.image();
    gCases.push_back({"25%", photo.width() / 4, photo.height() / 4, 0.25});
    gCases.push_back({"200%", photo.width() * 2, photo.height() * 2, 2.0});

    char scriptPath[] = "/tmp/tabrix-resize-bench-XXXXXX";
    const int fd = mkstemp(scriptPath);
    if (fd >= 0) close(fd);
    gShared.script = scriptPath;
    std::ofstream(gShared.script) << kPillowScript;
    gShared.ppm = gShared.script + "-photo.ppm";
    bench::writePpm(gShared.ppm, photo);

#if TABRIX_HAVE_VIPS
    // One thread, and no operation cache (it would answer repeats at once).
    setenv("VIPS_CONCURRENCY", "1", 1);
    if (VIPS_INIT(argv[0])) return 1;
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    // Marked sequential, as libvips' loaders mark their pictures: without
    // the mark its resize takes several times longer on a picture in memory.
    if (VipsImage* loaded = vips_image_new_from_file(gShared.ppm.c_str(), nullptr)) {
        gVipsSource = vips_image_copy_memory(loaded);
        g_object_unref(loaded);
        if (gVipsSource) vips_image_set_int(gVipsSource, "vips-sequential", 1);
    }
#else
    std::fprintf(stderr, "libvips is not linked (apt-get install libvips-dev): timing Pillow only\n");
#endif

    for (const Case& c : gCases) {
        ImageDocument doc;
        if (!ours(c, doc)) {
            std::fprintf(stderr, "%s: Tabrix failed: not timed\n", c.name.c_str());
            continue;
        }
        const std::vector<uint8_t> mine = bench::rgbOf(doc.image());
        benchmark::RegisterBenchmark(("tabrix/" + c.name).c_str(), BM_Tabrix, &c)->Unit(benchmark::kMillisecond);

        const std::string saved = gShared.script + ".ppm";
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> theirs;
        if (pillow(c, 1, saved) >= 0 && readPpm(saved, w, h, theirs)) {
            const Difference d = compare(mine, theirs);
            std::printf("%s: Tabrix Mitchell against Pillow bicubic: mean difference %.3f, largest %d\n", c.name.c_str(),
                        d.mean, d.max);
            if (d.mean < 2.0)
                benchmark::RegisterBenchmark(("pillow/" + c.name).c_str(), BM_Pillow, &c)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime()
                    ->Iterations(1);
            else
                std::fprintf(stderr, "%s: Pillow's picture is not ours: not timed\n", c.name.c_str());
        } else {
            std::fprintf(stderr, "%s: Pillow (%s with PIL) is not available: not timed\n", c.name.c_str(), bench::kPython);
        }
        std::remove(saved.c_str());
#if TABRIX_HAVE_VIPS
        theirs.clear();
        // libvips enlarges with an interpolator of its own, not the kernel:
        // only reductions are the same operation.
        if (gVipsSource && c.scale < 1 && vipsResize(c, &theirs)) {
            const Difference d = compare(mine, theirs);
            std::printf("%s: Tabrix against libvips Mitchell: mean difference %.3f, largest %d\n", c.name.c_str(), d.mean,
                        d.max);
            if (d.mean < 2.0)
                benchmark::RegisterBenchmark(("vips/" + c.name).c_str(), BM_Vips, &c)->Unit(benchmark::kMillisecond);
            else
                std::fprintf(stderr, "%s: libvips' picture is not ours: not timed\n", c.name.c_str());
        }
#endif
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::remove(gShared.script.c_str());
    std::remove(gShared.ppm.c_str());
#if TABRIX_HAVE_VIPS
    if (gVipsSource) g_object_unref(gVipsSource);
    vips_shutdown();
#endif
    return 0;
}
