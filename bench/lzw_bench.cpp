// LZW encode and decode throughput in the GIF and TIFF conventions, over the
// raw samples of a photograph and a screenshot of the benchmark set, and
// decoding the image data of a 256-colour GIF photograph as another encoder
// wrote it. Rows go in and come out one at a time, as writers and readers
// pass them; the GIF decoder sees 255-byte windows like GIF sub-blocks, the
// TIFF decoder the windows of a 32 KB stream buffer. Every stream is checked
// to decode back to its input before it is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_corpus.h"
#include "codecs/lzw/lzw.h"

using namespace tabrix;

namespace {

using Bytes = std::vector<uint8_t>;

// Raw PPM samples plus the length of one row in bytes (width x 3), the unit in which rows are
// passed to the coder.
struct Sample {
    std::string name;
    Bytes pixels;
    uint32_t rowBytes = 0;
};

// The image data of a GIF file's first image: sub-blocks joined.
struct GifData {
    Bytes stream;
    // `codeSize` is the GIF minimum code size that precedes the image data.
    uint32_t codeSize = 0, width = 0, height = 0;
};

// The samples of a binary PPM (P6, maximum value below 256).
bool readPpm(const std::string& path, Sample& s) {
    // Header fields are width, height and maximum value, each read after skipping spaces, tabs and
    // line ends. Example: "P6\n4 2\n255\n" gives 4, 2 and 255, then 4 x 2 x 3 = 24 sample bytes.
    const Bytes file = bench::readWholeFile(path);
    if (file.size() < 16 || file[0] != 'P' || file[1] != '6') return false;
    size_t at = 2;
    uint32_t fields[3] = {};
    for (uint32_t& f : fields) {
        while (at < file.size() && (file[at] == ' ' || file[at] == '\n' || file[at] == '\r' || file[at] == '\t')) ++at;
        while (at < file.size() && file[at] >= '0' && file[at] <= '9') f = f * 10 + uint32_t(file[at++] - '0');
    }
    // Skips the single whitespace byte that ends the header before the samples.
    ++at;
    const size_t size = size_t(fields[0]) * fields[1] * 3;
    // Maximum values above 255 would need two bytes per sample, so they are refused, as is a file
    // shorter than the samples it declares.
    if (fields[2] > 255 || at + size > file.size()) return false;
    s.pixels.assign(file.begin() + long(at), file.begin() + long(at + size));
    s.rowBytes = fields[0] * 3;
    return true;
}

bool readGif(const std::string& path, GifData& g) {
    const Bytes f = bench::readWholeFile(path);
    // GIF stores 16-bit fields low byte first.
    auto le16 = [&](size_t at) { return uint32_t(f[at] | (f[at + 1] << 8)); };
    if (f.size() < 13 || std::memcmp(f.data(), "GIF8", 4) != 0) return false;
    size_t at = 13;
    // Bit 7 of the screen's packed byte means a global colour table follows, 3 x 2^(n+1) bytes
    // where n is the low three bits; e.g. n = 7 gives 256 entries, 768 bytes.
    if (f[10] & 0x80) at += 3u << ((f[10] & 7) + 1);
    // Extensions (introducer 0x21) are skipped: the label byte, then length-prefixed sub-blocks up
    // to the zero-length terminator.
    while (at < f.size() && f[at] == 0x21) {
        at += 2;
        while (at < f.size() && f[at]) at += f[at] + 1u;
        ++at;
    }
    // The first image descriptor (0x2C) must follow, and there must be room for its fields and the
    // code-size byte.
    if (at + 11 > f.size() || f[at] != 0x2C) return false;
    g.width = le16(at + 5);
    g.height = le16(at + 7);
    // A local colour table follows the descriptor by the same size rule, using the descriptor's
    // packed byte.
    if (f[at + 9] & 0x80) at += 3u << ((f[at + 9] & 7) + 1);
    at += 10;
    g.codeSize = f[at++];
    // Sub-blocks are joined without their length bytes up to the zero terminator; a block running
    // past the end of the file rejects it.
    while (at < f.size() && f[at]) {
        if (at + 1 + f[at] > f.size()) return false;
        g.stream.insert(g.stream.end(), f.begin() + long(at) + 1, f.begin() + long(at) + 1 + f[at]);
        at += f[at] + 1u;
    }
    // Minimum code sizes 2 through 8 are the range GIF allows.
    return g.codeSize >= 2 && g.codeSize <= 8;
}

// Hands a byte buffer to the decoder in windows: each fill() sets windowEnd at most window_ bytes
// past cursor(), adds the window to `total`, and throws EndOfFile once the cursor has reached the
// end.
class WindowSource : public DecompressionMethod::DataSource {
public:
    WindowSource(const Bytes& bytes, size_t window)
        : begin_(const_cast<uint8_t*>(bytes.data())), end_(begin_ + bytes.size()), window_(window) {
        cursor() = begin_;
        windowEnd = begin_;
    }
    uint32_t fill() override {
        if (cursor() >= end_) throw INFILEERROR::EndOfFile;
        const size_t n = std::min(window_, size_t(end_ - cursor()));
        windowEnd = cursor() + n;
        total += uint32_t(n);
        return uint32_t(n);
    }

private:
    uint8_t* begin_;
    uint8_t* end_;
    size_t window_;
};

// A 32 KB window flushed into a block reserved up front.
class BlockDest : public CompressionMethod::DataDest {
public:
    explicit BlockDest(Bytes& out) : out_(out), window_(32768) {
        out_.clear();
        cursor() = window_.data();
        windowEnd = window_.data() + window_.size();
        // `total` is raised by the window size here and on every flush.
        total = uint32_t(window_.size());
    }
    // Appends the bytes written up to cursor(), then rewinds into the same window; encode calls it
    // once more after end() to collect the tail.
    void flush() override {
        out_.insert(out_.end(), window_.data(), cursor());
        cursor() = window_.data();
        total += uint32_t(window_.size());
    }

private:
    Bytes& out_;
    Bytes window_;
};

void encode(const Sample& s, bool tiff, Bytes& stream) {
    BlockDest dest(stream);
    // Code size 8 because the samples are whole bytes; the flag selects the TIFF convention over
    // GIF's.
    LZWCompress enc(8, tiff);
    enc.setDest(&dest);
    enc.begin(0, 0);
    for (size_t at = 0; at < s.pixels.size(); at += s.rowBytes) enc.encode(s.pixels.data() + at, s.rowBytes);
    enc.finish(true);
    enc.end();
    dest.flush();
}

void decode(const Sample& s, bool tiff, const Bytes& stream, Bytes& out) {
    // Windows copy the convention: 255 bytes like a GIF sub-block, 32768 like the TIFF stream
    // buffer.
    WindowSource src(stream, tiff ? 32768 : 255);
    LZWDecompress dec(8, tiff, tiff);
    dec.setSource(&src);
    dec.begin(0, 0);
    // `out` must already be sized to the sample, since its size sets how many rows are decoded.
    for (size_t at = 0; at < out.size(); at += s.rowBytes) dec.decode(out.data() + at, s.rowBytes);
    dec.end();
}

void BM_Encode(benchmark::State& state, const Sample* s, bool tiff) {
    Bytes stream;
    // Reserves 1.5 x the input plus 64 KB, e.g. 1,565,536 bytes for a 1,000,000-byte sample, so
    // appends during the timed loop rarely reallocate.
    stream.reserve(s->pixels.size() * 3 / 2 + 65536);
    encode(*s, tiff, stream);
    Bytes back(s->pixels.size());
    decode(*s, tiff, stream, back);
    // The round trip is checked once before timing; a mismatch marks the benchmark as an error.
    if (back != s->pixels) state.SkipWithError("round trip differs");
    for (auto _ : state) {
        encode(*s, tiff, stream);
        benchmark::DoNotOptimize(stream.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s->pixels.size()));
    // Compressed over raw size from the last encode; below 1 means the stream is smaller than the
    // samples.
    state.counters["ratio"] = double(stream.size()) / double(s->pixels.size());
}

void BM_Decode(benchmark::State& state, const Sample* s, bool tiff) {
    Bytes stream;
    // The stream is built once; the check runs both before and after the loop, so a decode that
    // goes wrong during timing is reported too.
    encode(*s, tiff, stream);
    Bytes out(s->pixels.size());
    decode(*s, tiff, stream, out);
    if (out != s->pixels) state.SkipWithError("round trip differs");
    for (auto _ : state) {
        decode(*s, tiff, stream, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (out != s->pixels) state.SkipWithError("round trip differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s->pixels.size()));
}

// Row by row, as the GIF reader will call it.
void BM_DecodeGifFile(benchmark::State& state, const GifData* g) {
    // One byte per pixel index, width x height in all.
    Bytes out(size_t(g->width) * g->height);
    bool ended = false;
    for (auto _ : state) {
        WindowSource src(g->stream, 255);
        LZWDecompress dec(g->codeSize, false, false);
        dec.setSource(&src);
        // Unlike the round-trip benchmarks, this decoder is given the image's real dimensions.
        dec.begin(g->width, g->height);
        for (size_t at = 0; at < out.size(); at += g->width) dec.decode(out.data() + at, g->width);
        // One byte more reaches the end code: the whole stream was used.
        uint8_t extra;
        dec.decode(&extra, 1);
        // Only the last iteration's result is checked after the loop.
        ended = dec.ended();
        dec.end();
        benchmark::DoNotOptimize(out.data());
    }
    if (!ended) state.SkipWithError("no end code after the last pixel");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
    // Bytes and items are both pixels here, since each index is one byte.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    std::vector<Sample> samples;
    // Each sample is optional; a missing or unreadable PPM only drops that sample's benchmarks.
    for (const auto& [name, file] : {std::pair{"photo", "flower.ppm"}, std::pair{"screenshot", "shot.ppm"}}) {
        Sample s;
        s.name = name;
        if (readPpm(dir + "/" + file, s))
            samples.push_back(std::move(s));
        else
            std::fprintf(stderr, "%s/%s missing or not a binary PPM: no %s benchmarks\n", dir.c_str(), file, name);
    }
    GifData gif;
    const bool haveGif = readGif(dir + "/flower-256.gif", gif);
    if (!haveGif) std::fprintf(stderr, "%s/flower-256.gif missing or unreadable: no GIF file benchmark\n", dir.c_str());
    // With neither a PPM nor the GIF there is nothing to run.
    if (samples.empty() && !haveGif) return 0;
    if (haveGif)
        benchmark::RegisterBenchmark("LZW/Decode/GIF/flower-256.gif", BM_DecodeGifFile, &gif)
            ->Unit(benchmark::kMillisecond);
    for (const Sample& s : samples) {
        // Each sample is timed in both conventions, encode and decode, e.g. LZW/Encode/TIFF/photo.
        for (bool tiff : {false, true}) {
            const std::string mode = tiff ? "TIFF/" : "GIF/";
            benchmark::RegisterBenchmark(("LZW/Encode/" + mode + s.name).c_str(), BM_Encode, &s, tiff)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("LZW/Decode/" + mode + s.name).c_str(), BM_Decode, &s, tiff)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
