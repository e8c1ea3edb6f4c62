// Locating the benchmark image set: first non-flag argument, else
// $TABRIX_BENCH_CORPUS, else /tmp/tabrix-bench-corpus.
#pragma once
#include <string>
#include <vector>

namespace tabrix::bench {

// Empty when the set is not there; prints why.
std::string corpusDir(int argc, char** argv);
std::vector<uint8_t> readWholeFile(const std::string& path);
// Files of the set whose names end in one of the suffixes, sorted.
std::vector<std::string> corpusFiles(const std::string& dir, const std::vector<std::string>& suffixes);

}  // namespace tabrix::bench
