// The batch converter as users run it: 200 PNGs of 640 x 480 cut from the
// benchmark photos, converted to GIF with 256 colours and Floyd-Steinberg
// dithering by `tabrix --convert gif --out-dir` with one and with two jobs,
// against ImageMagick's mogrify doing the same on one thread; and 200 tiny
// (64 x 64) files, whose batch time is compared with the sum of the same
// decodes and encodes done in this process, so the difference is the batch's
// own cost per file. The jobs-2 files are compared byte for byte with the
// jobs-1 files before anything is timed.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_corpus.h"
#include "bench/times_reporter.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/streams.h"
#include "formats/registry.h"
#include "platform/settings_file.h"
#include "processing/geometry.h"

using namespace tabrix;
namespace fs = std::filesystem;

namespace {

// Holds every generated set and output folder; removed at the end of a run.
std::string gWork;  // the scratch folder
// The tiny set's PNG bytes, read before timing so the in-process benchmark reads no files.
std::vector<std::vector<uint8_t>> gTiny;

bool loadPicture(const std::string& path, ImageDocument& doc) {
    const std::vector<uint8_t> bytes = bench::readWholeFile(path);
    MemoryInStream in(bytes.data(), bytes.size());
    ReadProgress progress;
    // An empty or unreadable file counts as a failure before any decode result.
    return !bytes.empty() && loadDocument(builtinFormats(), in, doc, progress) == 0;
}

bool savePng(const ImageDocument& doc, const std::string& path) {
    // A copy is saved because saveDocument takes a non-const document.
    ImageDocument copy = doc;
    MemoryOutFile out;
    Progress progress;
    // The whole PNG is encoded in memory first, then written with one call.
    if (saveDocument(builtinFormats(), copy, FormatCode::fromString("PNG "), out, progress, SaveOptions{}) != 0)
        return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(out.data().data(), 1, out.data().size(), f) == out.data().size();
    // The file counts as written only when both the write and the close succeed.
    return std::fclose(f) == 0 && ok;
}

// count pictures of w x h cut at spread-out places from the photos.
bool makeSet(const std::vector<ImageDocument>& photos, uint32_t count, uint32_t w, uint32_t h, const std::string& dir) {
    fs::create_directories(dir);
    for (uint32_t i = 0; i < count; ++i) {
        // Pictures go round-robin over the photos, and k counts the rounds: with three photos, i =
        // 4 is photo 1 in round k = 1.
        const ImageDocument& p = photos[i % photos.size()];
        const uint32_t pw = p.image().width(), ph = p.image().height();
        const uint32_t k = i / uint32_t(photos.size());
        // Each photo must be wider than w and taller than h, since pw - w and ph - h are the
        // moduli. Round 0 always cuts at (0, 0). For i = 4 with 3 photos, k = 1 and x = 102947 mod
        // (pw - 640).
        const int32_t x = int32_t((uint64_t(k) * 7919 * 13) % (pw - w)), y = int32_t((uint64_t(k) * 104729) % (ph - h));
        ImageDocument cut = p;
        if (!cropSelection(cut, nullptr, {x, y, x + int32_t(w), y + int32_t(h)})) return false;
        char name[32];
        // Names run p000.png to p199.png, so both sets sort the same way.
        std::snprintf(name, sizeof name, "/p%03u.png", i);
        if (!savePng(cut, dir + name)) return false;
    }
    return true;
}

double runMs(const std::string& command) {
    const auto t0 = std::chrono::steady_clock::now();
    // The time includes the shell and the process start-up, as a user would see it. Output is
    // discarded so printing costs nothing.
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    const auto t1 = std::chrono::steady_clock::now();
    // -1 marks failure for every caller; a time is never negative.
    if (rc != 0) return -1;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

std::string batchCommand(const std::string& in, const std::string& out, int jobs) {
    // The glob is quoted so the shell leaves it alone and tabrix expands it. --if-exists replace
    // lets every repetition overwrite the files of the check run and of earlier repetitions.
    return std::string(TABRIX_BINARY) + " --convert gif --out-dir " + out + " --if-exists replace --jobs " +
           std::to_string(jobs) + " '" + in + "/*.png'";
}

void BM_Batch(benchmark::State& state, std::string in, std::string out, int jobs) {
    for (auto _ : state) {
        const double ms = runMs(batchCommand(in, out, jobs));
        if (ms < 0) {
            state.SkipWithError("the batch failed");
            return;
        }
        // Manual time is given in seconds.
        state.SetIterationTime(ms / 1000);
    }
}

void BM_Mogrify(benchmark::State& state, std::string in, std::string out) {
    for (auto _ : state) {
        // Here the shell expands the unquoted glob; mogrify is held to one thread.
        const double ms = runMs("mogrify -limit thread 1 -path " + out +
                                " -format gif -dither FloydSteinberg -colors 256 " + in + "/*.png");
        if (ms < 0) {
            state.SkipWithError("mogrify failed");
            return;
        }
        state.SetIterationTime(ms / 1000);
    }
}

// The tiny files' decodes and GIF encodes, one after another in this process.
void BM_TinyInProcess(benchmark::State& state) {
    for (auto _ : state) {
        // Each iteration decodes and encodes all 200 files, so one iteration matches one batch
        // run. Results are not checked; the batch comparison rests on the same work being done.
        for (const std::vector<uint8_t>& bytes : gTiny) {
            MemoryInStream in(bytes.data(), bytes.size());
            ReadProgress rp;
            ImageDocument doc;
            loadDocument(builtinFormats(), in, doc, rp);
            MemoryOutFile out;
            Progress progress;
            saveDocument(builtinFormats(), doc, FormatCode::fromString("GIF "), out, progress, SaveOptions{});
            benchmark::DoNotOptimize(out.data().data());
        }
    }
}

bool sameFiles(const std::string& a, const std::string& b) {
    size_t n = 0;
    // Only the files of a are walked; a file missing from b reads as empty and so differs.
    for (const auto& e : fs::directory_iterator(a)) {
        const std::string other = b + "/" + e.path().filename().string();
        if (bench::readWholeFile(e.path().string()) != bench::readWholeFile(other)) {
            std::fprintf(stderr, "%s differs from %s\n", e.path().c_str(), other.c_str());
            return false;
        }
        ++n;
    }
    // An empty folder a does not count as a match.
    return n > 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // A settings file that cannot exist keeps every run on the built-in defaults.
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");
    const std::string dir = bench::corpusDir(argc, argv);
    // A missing image set skips the benchmark with success.
    if (dir.empty()) return 0;
    std::vector<ImageDocument> photos;
    for (const char* name : {"photo8m.png", "flower-rgb.png", "wood.png"}) {
        ImageDocument d;
        if (!loadPicture(dir + "/" + name, d)) {
            std::fprintf(stderr, "%s/%s cannot be loaded: nothing to time\n", dir.c_str(), name);
            return 0;
        }
        photos.push_back(std::move(d));
    }
    char pattern[] = "/tmp/tabrix-batch-bench-XXXXXX";
    // mkdtemp replaces the X's in place, making a new private folder.
    if (!mkdtemp(pattern)) return 1;
    gWork = pattern;
    const std::string big = gWork + "/big", tiny = gWork + "/tiny";
    // Both sets are cut from the same three photos; only the size differs.
    if (!makeSet(photos, 200, 640, 480, big) || !makeSet(photos, 200, 64, 64, tiny)) {
        std::fprintf(stderr, "the pictures could not be made\n");
        return 1;
    }
    for (const auto& e : fs::directory_iterator(tiny)) gTiny.push_back(bench::readWholeFile(e.path().string()));
    // The output folders must exist before the first batch writes into them.
    for (const char* sub : {"/one", "/two", "/mog", "/tinyout"}) fs::create_directories(gWork + sub);

    // Same bytes from two jobs as from one, or nothing is timed.
    if (runMs(batchCommand(big, gWork + "/one", 1)) < 0 || runMs(batchCommand(big, gWork + "/two", 2)) < 0 ||
        !sameFiles(gWork + "/one", gWork + "/two")) {
        // The scratch folder is removed here too, since nothing else will run.
        std::fprintf(stderr, "jobs 2 does not write what jobs 1 writes: nothing timed\n");
        fs::remove_all(gWork);
        return 1;
    }
    std::printf("200 GIFs from --jobs 2 are byte-identical to --jobs 1\n");
    // The shell's "command -v" exits nonzero when mogrify is not on PATH.
    const bool haveMogrify = runMs("command -v mogrify") >= 0;

    // One batch run per iteration, timed by runMs and repeated three times.
    benchmark::RegisterBenchmark("batch640_jobs1", BM_Batch, big, gWork + "/one", 1)
        ->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("batch640_jobs2", BM_Batch, big, gWork + "/two", 2)
        ->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
    // Without mogrify its ratio is left out below.
    if (haveMogrify)
        benchmark::RegisterBenchmark("mogrify640_1thread", BM_Mogrify, big, gWork + "/mog")
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tiny_batch_jobs1", BM_Batch, tiny, gWork + "/tinyout", 1)
        ->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
    // Automatic timing: this one runs inside the process.
    benchmark::RegisterBenchmark("tiny_in_process", BM_TinyInProcess)
        ->Repetitions(5)->Unit(benchmark::kMillisecond);
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& m = reporter.ms;
    std::printf("\n");
    // Each ratio is printed only when both of its results exist, since mogrify may be absent or a
    // benchmark skipped.
    if (m.count("batch640_jobs1") && m.count("mogrify640_1thread"))
        std::printf("jobs 1 / mogrify: %.3f (goal: at most 0.25)\n", m["batch640_jobs1"] / m["mogrify640_1thread"]);
    if (m.count("batch640_jobs1") && m.count("batch640_jobs2"))
        std::printf("jobs 1 / jobs 2: %.2f (goal: at least 1.7 with two free processors)\n",
                    m["batch640_jobs1"] / m["batch640_jobs2"]);
    // The per-file cost is the difference spread over 200 files: a 900 ms batch against 300 ms in
    // process gives 3.00 ms per file.
    if (m.count("tiny_batch_jobs1") && m.count("tiny_in_process"))
        std::printf("tiny files: batch %.1f ms, decodes and encodes alone %.1f ms: %.2f ms per file of the "
                    "batch's own (goal: at most 5)\n",
                    m["tiny_batch_jobs1"], m["tiny_in_process"],
                    (m["tiny_batch_jobs1"] - m["tiny_in_process"]) / 200);
    fs::remove_all(gWork);
    return 0;
}
