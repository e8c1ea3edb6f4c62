// EXIF items of 100 camera JPEGs read header-only (the read stops once the
// picture is allocated, before any line is decoded), against one
// `exiftool -n -j` run over the same files. The set's camera JPEGs (those
// with an EXIF Make) are linked 100 times over into a temporary folder;
// before timing, our EXIF date of each must equal exiftool's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_corpus.h"
#include "core/fileinfo.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "formats/jpeg/exif.h"
#include "formats/registry.h"
#include "platform/files.h"
#include "platform/settings_file.h"

using namespace tabrix;
namespace fs = std::filesystem;

namespace {

// Number of links made in the temporary folder; the camera JPEGs are reused in turn, so with 3
// cameras camera000, camera003 and camera006 all point at the first one.
constexpr int kFiles = 100;

// Collects everything the command prints, in 512-byte reads until fread returns 0, then strips
// trailing line ends so that a one-value exiftool answer compares equal to our string. If popen
// fails the result is empty, which main reads as "no Make".
std::string commandOutput(const std::string& command) {
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[512];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
        pclose(p);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Single quotes keep spaces in the corpus paths together as one shell argument.
std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

// The document is given an empty item list first, so the load has somewhere to put the EXIF items.
// The load's return value is ignored: only the item count reaches the benchmark.
size_t headerItems(const std::string& path) {
    InFile in(path);
    ImageDocument document;
    document.infoItems = std::make_shared<InfoItemList>();
    EXIFReadProgress progress;
    loadDocument(builtinFormats(), in, document, progress, LoadOptions{});
    return document.infoItems->size();
}

std::vector<std::string> gPaths;
std::string gFolder;

// The item counts are summed and passed to DoNotOptimize, so the reads cannot be dropped as
// unused.
void BM_Tabrix(benchmark::State& state) {
    for (auto _ : state) {
        size_t items = 0;
        for (const std::string& path : gPaths) items += headerItems(path);
        benchmark::DoNotOptimize(items);
    }
    // An iteration-invariant rate multiplies the file count by the iterations and divides by the
    // time: 100 files at 50 ms per iteration gives 2000 files/s.
    state.counters["files/s"] = benchmark::Counter(double(gPaths.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// Each iteration starts one exiftool process over the whole folder and throws away its output, so
// process start-up is part of the figure.
void BM_Exiftool(benchmark::State& state) {
    const std::string command = "exiftool -n -j " + shellQuoted(gFolder) + " > /dev/null 2>&1";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("exiftool failed");
    state.counters["files/s"] = benchmark::Counter(double(gPaths.size()), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    // A failed `-ver` run means exiftool cannot be started at all, so there is no peer and the run
    // ends without timing.
    if (std::system("exiftool -ver > /dev/null 2>&1") != 0) {
        std::fprintf(stderr, "exiftool is not installed (apt-get install libimage-exiftool-perl): nothing to compare\n");
        return 0;
    }
    std::vector<std::string> cameras;
    for (const std::string& path : bench::corpusFiles(dir, {".jpg"})) {
        // With `-s -s -s` exiftool prints the bare value; an empty Make marks the file as not from
        // a camera, and such files are left out.
        if (commandOutput("exiftool -s -s -s -Make " + shellQuoted(path)).empty()) continue;
        // `-n` asks for the unformatted date, which is the form our reader's string must match
        // exactly.
        const std::string theirs = commandOutput("exiftool -s -s -s -n -DateTimeOriginal " + shellQuoted(path));
        InFile in(path);
        const std::string ours = readExifDate(builtinFormats(), in);
        if (ours != theirs) {
            std::fprintf(stderr, "%s: EXIF date %s, exiftool says %s: not timed\n", path.c_str(), ours.c_str(),
                         theirs.c_str());
            continue;
        }
        cameras.push_back(path);
    }
    if (cameras.empty()) {
        std::fprintf(stderr, "no camera JPEGs (with an EXIF Make) in %s\n", dir.c_str());
        return 0;
    }
    // mkdtemp rewrites the XXXXXX in place, which is why the name is a writable array and not a
    // string literal.
    char folder[] = "/tmp/tabrix-exif-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    gFolder = folder;
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/camera%03d.jpg", i);
        const std::string link = gFolder + name;
        fs::create_symlink(cameras[size_t(i) % cameras.size()], link);
        gPaths.push_back(link);
    }
    std::fprintf(stderr, "%d files over %zu camera JPEGs of the set\n", kFiles, cameras.size());
    // Real time is used because the exiftool run does its work in a child process, whose CPU time
    // this process would not see; both rows use it so they stay comparable.
    benchmark::RegisterBenchmark("tabrix/header-only-items", BM_Tabrix)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("exiftool/-n -j", BM_Exiftool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // remove_all deletes the links themselves, not the corpus files they point to.
    fs::remove_all(gFolder);
    return 0;
}
