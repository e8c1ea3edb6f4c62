// How long the load core takes to refuse crafted garbage: files built in
// memory that satisfy signatures over and over but hold no picture. Every
// load must end as an unrecognised file; the time is per file, bytes/s is the
// file's size over it. No peer: there is no library to compare refusals with.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "formats/registry.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/streams.h"
#include "core/strings.h"
#include "platform/settings_file.h"

using namespace tabrix;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t crc32(const uint8_t* p, size_t n) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

void putBE32(Bytes& b, uint32_t v) {
    for (int k = 3; k >= 0; --k) b.push_back(uint8_t(v >> (8 * k)));
}

// 64 random bytes, then records of four zero bytes, the PNG signature and a
// 28-byte tEXt chunk with a valid CRC, up to size bytes.
Bytes pngTextRecords(size_t size) {
    Bytes chunk;
    putBE32(chunk, 16);
    const std::string body = std::string("tEXt") + "Comment" + '\0' + "xxxxxxxx";
    chunk.insert(chunk.end(), body.begin(), body.end());
    putBE32(chunk, crc32(chunk.data() + 4, chunk.size() - 4));
    Bytes record(4, 0);
    record.insert(record.end(), {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    record.insert(record.end(), chunk.begin(), chunk.end());

    std::mt19937 rng(1);
    Bytes f(64);
    for (auto& b : f) b = uint8_t(rng());
    f.reserve(size);
    while (f.size() < size) f.insert(f.end(), record.begin(), record.end());
    f.resize(size);
    return f;
}

Bytes repeated(const Bytes& unit, size_t size) {
    Bytes f;
    f.reserve(size);
    while (f.size() < size) f.insert(f.end(), unit.begin(), unit.end());
    f.resize(size);
    return f;
}

void BM_Refuse(benchmark::State& state, const Bytes& file) {
    for (auto _ : state) {
        MemoryInStream stream(file.data(), file.size());
        ImageDocument document;
        ReadProgress progress;
        const uint32_t id = loadDocument(builtinFormats(), stream, document, progress);
        if (id != msg::UnrecognizedFormat) {
            state.SkipWithError(("not refused as unrecognised: message " + std::to_string(id)).c_str());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Defaults only: the figures must not depend on the user's settings.
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");

    constexpr size_t kSignatureFile = 160000;
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"PngTextRecords/1MiB", pngTextRecords(size_t(1) << 20)},
        {"PngTextRecords/16MiB", pngTextRecords(size_t(16) << 20)},
        {"Signatures/GIF8+PNG+II", repeated({'G', 'I', 'F', '8', 0x89, 'P', 'N', 'G', 'I', 'I', '*', 0}, kSignatureFile)},
        {"Signatures/GIF8", repeated({'G', 'I', 'F', '8'}, kSignatureFile)},
        {"Signatures/PNG", repeated({0x89, 'P', 'N', 'G'}, kSignatureFile)},
        {"Signatures/II42", repeated({'I', 'I', '*', 0}, kSignatureFile)},
        {"Signatures/MM42", repeated({'M', 'M', 0, '*'}, kSignatureFile)},
        {"Signatures/8BPS", repeated({'8', 'B', 'P', 'S'}, kSignatureFile)},
        {"Signatures/FFFFFFE0", repeated({0xFF, 0xFF, 0xFF, 0xE0}, kSignatureFile)},
        {"Signatures/JPEG-SOI", repeated({0xFF, 0xD8, 0xFF, 0xE0}, kSignatureFile)},
        // Whole GIF headers: each passes the signature checks, so the
        // detector walks on into the next ones as stray bytes.
        {"Signatures/GIF89a-screens", repeated({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, kSignatureFile)},
    };
    for (const auto& [name, bytes] : files)
        benchmark::RegisterBenchmark(("Refuse/" + name).c_str(), BM_Refuse, bytes)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
