// PackBits decoding of real TIFF strips (libtiff's encoder, from the bench
// set) and of the same pixels coded by our encoder, against memcpy of the
// same output size in the same run; bitmap RLE8 decoding of a screenshot for
// reference. Every decode is checked against the uncompressed pixels first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_corpus.h"
#include "bench/bench_windows.h"
#include "codecs/packbits/packbits.h"
#include "codecs/rle/rle.h"

using namespace tabrix;

namespace {

using Bytes = std::vector<uint8_t>;
using bench::MemDest;
using bench::MemSource;

struct Sample {
    std::string name;
    Bytes coded;
    Bytes raw;
    uint32_t rowBytes = 0;
    bool rle = false;  // bitmap RLE8 rather than PackBits
};
std::vector<Sample> gSamples;

// Row by row, as the TIFF and BMP readers call the decoders.
void decodeSample(const Sample& s, Bytes& out) {
    MemSource src(s.coded);
    if (s.rle) {
        RLEDecode dec(8);
        dec.setSource(&src);
        dec.begin(s.rowBytes, uint32_t(out.size() / s.rowBytes));
        for (size_t i = 0; i < out.size(); i += s.rowBytes) dec.decode(out.data() + i, s.rowBytes);
        return;
    }
    PackBitsDecode dec(true);
    dec.setSource(&src);
    for (size_t i = 0; i < out.size(); i += s.rowBytes)
        dec.decode(out.data() + i, uint32_t(std::min<size_t>(s.rowBytes, out.size() - i)));
}

uint32_t le16(const Bytes& b, size_t p) { return b.at(p) | b.at(p + 1) << 8; }
uint32_t le32(const Bytes& b, size_t p) { return le16(b, p) | le16(b, p + 2) << 16; }

// Pixel bytes of a binary PPM.
Bytes ppmPixels(const Bytes& f, uint32_t& width) {
    size_t p = 2;
    uint32_t v[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        while (p < f.size() && (std::isspace(f[p]) || f[p] == '#')) {
            if (f[p] == '#')
                while (p < f.size() && f[p] != '\n') ++p;
            else
                ++p;
        }
        while (p < f.size() && std::isdigit(f[p])) v[i] = v[i] * 10 + (f[p++] - '0');
    }
    width = v[0];
    const size_t size = size_t(v[0]) * v[1] * 3;
    if (f.size() < size + 1) return {};
    return Bytes(f.end() - long(size), f.end());
}

// The strips of a TIFF's first directory, concatenated (either byte order).
Bytes tiffStrips(const Bytes& f) {
    if (f.size() < 8) return {};
    const bool be = f[0] == 'M';
    auto u16 = [&](size_t p) { return be ? uint32_t(f.at(p) << 8 | f.at(p + 1)) : le16(f, p); };
    auto u32 = [&](size_t p) { return be ? u16(p) << 16 | u16(p + 2) : le32(f, p); };
    const size_t ifd = u32(4);
    std::vector<uint32_t> offsets, counts;
    for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        const uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
        if (tag != 273 && tag != 279) continue;
        const uint32_t size = type == 3 ? 2 : 4;
        const size_t at = count * size <= 4 ? e + 8 : u32(e + 8);
        auto& v = tag == 273 ? offsets : counts;
        for (uint32_t k = 0; k < count; ++k) v.push_back(size == 2 ? u16(at + 2 * k) : u32(at + 4 * k));
    }
    Bytes out;
    for (size_t i = 0; i < offsets.size() && i < counts.size(); ++i)
        out.insert(out.end(), f.begin() + offsets[i], f.begin() + offsets[i] + counts[i]);
    return out;
}

Bytes ourPackBits(const Bytes& raw, uint32_t rowBytes) {
    MemDest d;
    PackBitsEncode enc;
    enc.setDest(&d);
    for (size_t i = 0; i < raw.size(); i += rowBytes) enc.encode(raw.data() + i, uint32_t(std::min<size_t>(rowBytes, raw.size() - i)));
    d.flush();
    return d.out;
}

bool addChecked(Sample s) {
    Bytes out(s.raw.size());
    try {
        decodeSample(s, out);
    } catch (...) {
        std::fprintf(stderr, "%s: decoding failed\n", s.name.c_str());
        return false;
    }
    if (out != s.raw) {
        std::fprintf(stderr, "%s: decoded bytes differ from the uncompressed pixels\n", s.name.c_str());
        return false;
    }
    std::fprintf(stderr, "%s: %zu bytes coded, %zu decoded, rows of %u\n", s.name.c_str(), s.coded.size(), s.raw.size(),
                 s.rowBytes);
    gSamples.push_back(std::move(s));
    return true;
}

void addPackBits(const std::string& dir, const std::string& stem) {
    uint32_t width = 0;
    Bytes raw = ppmPixels(bench::readWholeFile(dir + "/" + stem + ".ppm"), width);
    if (raw.empty()) return;
    const uint32_t rowBytes = width * 3;
    addChecked({stem + "/libtiff", tiffStrips(bench::readWholeFile(dir + "/" + stem + "-packbits.tif")), raw, rowBytes});
    addChecked({stem + "/ours", ourPackBits(raw, rowBytes), raw, rowBytes});
}

// A bottom-up 8-bit bitmap's index rows (unpadded) and its palette.
Bytes bmpIndices(const Bytes& f, uint32_t& width, std::vector<uint32_t>& palette) {
    width = le32(f, 18);
    const uint32_t height = le32(f, 22);
    const uint32_t colours = le32(f, 46) ? le32(f, 46) : 256;
    palette.clear();
    for (uint32_t i = 0; i < colours; ++i) palette.push_back(le32(f, 14 + le32(f, 14) + 4 * i) & 0xFFFFFF);
    const size_t stride = (width + 3) / 4 * 4;
    Bytes out;
    for (uint32_t y = 0; y < height; ++y) {
        const size_t at = le32(f, 10) + y * stride;
        out.insert(out.end(), f.begin() + long(at), f.begin() + long(at + width));
    }
    return out;
}

Bytes ourRle8(const Bytes& indices, uint32_t width) {
    MemDest d;
    RLEEncode enc(8);
    enc.setDest(&d);
    for (size_t i = 0; i < indices.size(); i += width) enc.encode(indices.data() + i, width);
    enc.finish(true);
    d.flush();
    return d.out;
}

// ImageMagick's own decode of a file as top-down RGB triples; empty when it
// is not installed.
Bytes imageMagickRgb(const std::string& path) {
    Bytes out;
    FILE* p = popen(("convert '" + path + "' -depth 8 rgb:- 2>/dev/null").c_str(), "r");
    if (!p) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    if (pclose(p) != 0) out.clear();
    return out;
}

void addRle(const std::string& dir) {
    uint32_t width = 0;
    std::vector<uint32_t> palette;
    const Bytes plainFile = bench::readWholeFile(dir + "/shot-8.bmp");
    if (plainFile.size() >= 1078 && le32(plainFile, 30) == 0) {
        const Bytes indices = bmpIndices(plainFile, width, palette);
        addChecked({"shot-8/ours-rle8", ourRle8(indices, width), indices, width, true});
    }
    // ImageMagick's RLE8 file: the decoded indices through the palette must
    // be the colours ImageMagick itself reads.
    const std::string path = dir + "/shot-rle8.bmp";
    const Bytes rleFile = bench::readWholeFile(path);
    if (rleFile.size() < 1078 || le32(rleFile, 30) != 1) return;
    width = le32(rleFile, 18);
    const uint32_t height = le32(rleFile, 22);
    bmpIndices(rleFile, width, palette);  // for the palette only
    Sample s{"shot-rle8/imagemagick", Bytes(rleFile.begin() + le32(rleFile, 10), rleFile.end()), {}, width, true};
    Bytes indices(size_t(width) * height);
    decodeSample(s, indices);
    const Bytes rgb = imageMagickRgb(path);
    if (rgb.size() != indices.size() * 3) {
        std::fprintf(stderr, "shot-rle8: no ImageMagick decode to check against, skipped\n");
        return;
    }
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t i = indices[size_t(height - 1 - y) * width + x];
            const uint8_t* c = &rgb[3 * (size_t(y) * width + x)];
            if (i >= palette.size() || palette[i] != (uint32_t(c[0]) << 16 | c[1] << 8 | c[2])) {
                std::fprintf(stderr, "shot-rle8: pixel %u,%u differs from ImageMagick's decode\n", x, y);
                return;
            }
        }
    s.raw = indices;
    addChecked(s);
}

// Without the bench set: screen-like rows (flat areas, text-like speckles,
// gradients) of a 1280 x 800 RGB picture.
void addSynthetic() {
    constexpr uint32_t kW = 1280, kH = 800;
    std::mt19937 rng(1);
    Bytes raw;
    raw.reserve(size_t(kW) * kH * 3);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            uint8_t c[3] = {240, 240, 240};
            if (y % 40 < 24 && x % 300 < 250 && rng() % 5 == 0) c[0] = c[1] = c[2] = uint8_t(rng() % 64);
            else if (x < 200) c[0] = uint8_t(40 + y / 8), c[1] = 60, c[2] = 90;
            raw.insert(raw.end(), c, c + 3);
        }
    addChecked({"synthetic/ours", ourPackBits(raw, kW * 3), raw, kW * 3});
}

void BM_Decode(benchmark::State& st, const Sample* s) {
    Bytes out(s->raw.size());
    for (auto _ : st) {
        decodeSample(*s, out);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations() * s->raw.size()));
}

void BM_Memcpy(benchmark::State& st, const Sample* s) {
    Bytes out(s->raw.size());
    for (auto _ : st) {
        std::memcpy(out.data(), s->raw.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations() * s->raw.size()));
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Median CPU seconds per call over `runs` runs (CPU time, so a busy machine
// does not count against either side).
template <class F>
double median(F&& f, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const double a = threadSeconds();
        f();
        t.push_back(threadSeconds() - a);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void summary() {
    std::fprintf(stderr, "\n%-26s %12s %12s %8s\n", "sample", "decode MB/s", "memcpy MB/s", "ratio");
    for (const Sample& s : gSamples) {
        Bytes out(s.raw.size()), copy(s.raw.size());
        const double mb = double(s.raw.size()) / 1e6;
        const double dt = median([&] { decodeSample(s, out); benchmark::DoNotOptimize(out.data()); }, 31);
        const double ct = median([&] {
            std::memcpy(copy.data(), s.raw.data(), copy.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }, 31);
        std::fprintf(stderr, "%-26s %12.0f %12.0f %8.2f\n", s.name.c_str(), mb / dt, mb / ct, ct / dt);
    }
    std::fprintf(stderr, "(ratio = decode speed / memcpy speed of the same output size)\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) {
        addSynthetic();
    } else {
        addPackBits(dir, "shot");
        addPackBits(dir, "flower");
        addRle(dir);
    }
    if (gSamples.empty()) {
        std::fprintf(stderr, "no usable samples in %s\n", dir.c_str());
        return 1;
    }
    summary();
    for (const Sample& s : gSamples) {
        benchmark::RegisterBenchmark(((s.rle ? "RLE8/" : "PackBits/") + s.name).c_str(), BM_Decode, &s);
        benchmark::RegisterBenchmark(("Memcpy/" + s.name).c_str(), BM_Memcpy, &s);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
