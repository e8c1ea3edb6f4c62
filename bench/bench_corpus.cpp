/*
 * Finds the benchmark image set and reads its files. corpusDir chooses the folder from the first
 * argument not starting with "-", then $TABRIX_BENCH_CORPUS, then a fixed default, and accepts it
 * only when it is a directory. readWholeFile and corpusFiles then give the bytes of a file and a
 * sorted list of matching paths.
 */
#include "bench/bench_corpus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tabrix::bench {

std::string corpusDir(int argc, char** argv) {
    std::string dir;
    // The loop stops at the first argument that does not start with "-".
    for (int i = 1; i < argc && dir.empty(); ++i)
        if (argv[i][0] != '-') dir = argv[i];
    if (dir.empty())
        if (const char* env = std::getenv("TABRIX_BENCH_CORPUS")) dir = env;
    if (dir.empty()) dir = "/tmp/tabrix-bench-corpus";
    // Any choice that is not a directory prints how to make the set and returns empty, so callers
    // skip.
    if (!std::filesystem::is_directory(dir)) {
        std::fprintf(stderr,
                     "benchmark set not found at '%s': skipping.\n"
                     "Make it with: bash ../shared/bench/make-bench-corpus.sh /tmp/tabrix-bench-corpus\n"
                     "and pass the folder as an argument or in TABRIX_BENCH_CORPUS.\n",
                     dir.c_str());
        return {};
    }
    return dir;
}

std::vector<uint8_t> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, which callers treat as missing.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> corpusFiles(const std::string& dir, const std::vector<std::string>& suffixes) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::string name = e.path().string();
        for (const std::string& s : suffixes)
            if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
                out.push_back(name);
                break;
            }
    }
    // Sorting makes the order independent of the order in which the directory walk returns files.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tabrix::bench
