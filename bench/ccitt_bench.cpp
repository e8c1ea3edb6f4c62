// CCITT decoding of a full fax page in Group 3 1-D, Group 3 2-D and Group 4,
// ours against libtiff's decoder on the same strips in the same run. The 2-D
// and G4 pages are the benchmark set's TIFF files (libtiff's encoder); the
// 1-D page is the set's raw pbmtog3 stream, wrapped in a one-strip TIFF so
// libtiff reads it too. Both decoders must reproduce fax.pbm before timing.
// Ours writes one byte per pixel into a page buffer (as the readers use it),
// libtiff packed bits.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_corpus.h"
#include "bench/libtiff_memory.h"
#include "codecs/ccitt/ccitt.h"

using namespace tabrix;

namespace {

using Bytes = std::vector<uint8_t>;

class Page {
public:
    std::string name;
    Bytes file;
    uint32_t width = 0, height = 0, rowsPerStrip = 0, options = 0;
    std::vector<Bytes> strips;
    bool ok = false;

    Page(std::string n, Bytes f) : name(std::move(n)), file(std::move(f)) {
        TIFF* tif = open();
        if (!tif) return;
        uint16_t compression = 0, fill = 1;
        uint32_t t4 = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
        // Code colours are compared, not photometric ones: white codes are 0.
        options = ccitt::kWhiteZero;
        if (compression == COMPRESSION_CCITTFAX3) {
            TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &t4);
            options |= ccitt::kEOL | ccitt::kNoRTC;
            if (t4 & GROUP3OPT_2DENCODING) options |= ccitt::kTwoD;
            if (t4 & GROUP3OPT_FILLBITS) options |= ccitt::kFillEOL;
        } else if (compression == COMPRESSION_CCITTFAX4) {
            options |= ccitt::kGroup4 | ccitt::kNoRTC;
        } else {
            TIFFClose(tif);
            return;
        }
        uint64_t* offsets = nullptr;
        uint64_t* counts = nullptr;
        TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets);
        TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
            strips.emplace_back(file.begin() + long(offsets[s]), file.begin() + long(offsets[s] + counts[s]));
            if (fill == FILLORDER_LSB2MSB)
                for (auto& b : strips.back()) b = kBitReverse[b];
        }
        TIFFClose(tif);
        ok = width > 0 && height > 0;
    }

    TIFF* open() const {
        mem_.source = &file;
        return bench::openTiffMemory(mem_, "r", name.c_str());
    }

private:
    mutable bench::TiffMemoryFile mem_;
};

// ------------------------------------------------------------ the two decoders

class StripSource : public DecompressionMethod::DataSource {
public:
    explicit StripSource(const Bytes& b) : begin_(const_cast<uint8_t*>(b.data())), end_(begin_ + b.size()) {
        cursor() = begin_;
        windowEnd = begin_;
    }
    uint32_t fill() override {
        if (cursor() == end_) throw INFILEERROR::EndOfFile;
        windowEnd = end_;
        total += uint32_t(end_ - cursor());
        return uint32_t(end_ - cursor());
    }

private:
    uint8_t* begin_;
    uint8_t* end_;
};

// rowOnly: every row into the same row buffer, to tell the decoding from the
// cost of writing a byte-per-pixel page to memory.
void decodeOurs(const Page& p, Bytes& out, bool rowOnly = false) {
    uint32_t y = 0;
    for (const Bytes& strip : p.strips) {
        StripSource src(strip);
        CCITTDecode dec(p.options);
        dec.setSource(&src);
        dec.begin(p.width, p.rowsPerStrip);
        for (uint32_t r = 0; r < p.rowsPerStrip && y < p.height; ++r, ++y)
            dec.decode(out.data() + (rowOnly ? 0 : size_t(y) * p.width), p.width);
        dec.end();
    }
}

bool decodeLibtiff(const Page& p, Bytes& packed) {
    TIFF* tif = p.open();
    if (!tif) return false;
    const tmsize_t stripSize = TIFFStripSize(tif);
    bool ok = true;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        const size_t at = size_t(s) * size_t(stripSize);
        const tmsize_t want = tmsize_t(std::min<size_t>(size_t(stripSize), packed.size() - at));
        if (TIFFReadEncodedStrip(tif, s, packed.data() + at, want) < 0) ok = false;
    }
    TIFFClose(tif);
    return ok;
}

Bytes unpack(const Bytes& packed, uint32_t width, uint32_t height) {
    const uint32_t stride = (width + 7) / 8;
    Bytes out(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            out[size_t(y) * width + x] = (packed[size_t(y) * stride + x / 8] >> (7 - x % 8)) & 1;
    return out;
}

// fax.pbm as black-is-one pixels; empty when it is not a plain P4 file.
Bytes readPbm(const std::string& path, uint32_t& width, uint32_t& height) {
    const Bytes f = bench::readWholeFile(path);
    if (f.size() < 3 || f[0] != 'P' || f[1] != '4') return {};
    size_t at = 2;
    uint32_t v[2] = {};
    for (uint32_t& x : v) {
        while (at < f.size() && (f[at] == ' ' || f[at] == '\n' || f[at] == '\r' || f[at] == '\t')) ++at;
        while (at < f.size() && f[at] >= '0' && f[at] <= '9') x = x * 10 + uint32_t(f[at++] - '0');
    }
    ++at;
    width = v[0];
    height = v[1];
    const size_t size = size_t((width + 7) / 8) * height;
    if (at + size > f.size()) return {};
    return unpack(Bytes(f.begin() + long(at), f.begin() + long(at + size)), width, height);
}

// A one-strip little-endian TIFF around a raw Group 3 1-D stream.
Bytes wrapG3(const Bytes& g3, uint32_t width, uint32_t height) {
    Bytes f = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](uint32_t v) { f.push_back(uint8_t(v)); f.push_back(uint8_t(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    const uint32_t entries[][3] = {{256, 4, width}, {257, 4, height}, {258, 3, 1},      {259, 3, 3},
                                   {262, 3, 0},     {273, 4, 0},      {277, 3, 1},      {278, 4, height},
                                   {279, 4, uint32_t(g3.size())},     {292, 4, 0}};
    const uint32_t n = sizeof entries / sizeof entries[0];
    u16(n);
    for (const auto& e : entries) {
        u16(e[0]);
        u16(e[1]);
        u32(1);
        const uint32_t v = e[0] == 273 ? 8 + 2 + 12 * n + 4 : e[2];
        if (e[1] == 3) {
            u16(v);
            u16(0);
        } else {
            u32(v);
        }
    }
    u32(0);
    f.insert(f.end(), g3.begin(), g3.end());
    return f;
}

std::vector<Page> gPages;

void BM_Ours(benchmark::State& state, const Page* p, bool rowOnly) {
    Bytes out(size_t(p->width) * p->height);
    for (auto _ : state) {
        decodeOurs(*p, out, rowOnly);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(p->width) * p->height * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Libtiff(benchmark::State& state, const Page* p) {
    Bytes packed(size_t((p->width + 7) / 8) * p->height);
    for (auto _ : state) {
        if (!decodeLibtiff(*p, packed)) state.SkipWithError("libtiff failed");
        benchmark::DoNotOptimize(packed.data());
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(p->width) * p->height * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    TIFFSetWarningHandler(nullptr);

    uint32_t pw = 0, ph = 0;
    const Bytes reference = readPbm(dir + "/fax.pbm", pw, ph);
    const Bytes g3 = bench::readWholeFile(dir + "/fax.g3");
    if (reference.empty() || g3.empty()) {
        std::fprintf(stderr, "fax.pbm or fax.g3 missing in %s: skipping.\n", dir.c_str());
        return 0;
    }
    std::vector<Page> pages;
    pages.emplace_back("G3-1D-pbmtog3", wrapG3(g3, pw, ph));
    pages.emplace_back("G3-2D-fax-g3.tif", bench::readWholeFile(dir + "/fax-g3.tif"));
    pages.emplace_back("G4-fax-g4.tif", bench::readWholeFile(dir + "/fax-g4.tif"));

    int failures = 0;
    for (Page& p : pages) {
        if (!p.ok || p.width != pw || p.height != ph) {
            std::fprintf(stderr, "%s: not readable or not the fax.pbm page: skipped\n", p.name.c_str());
            ++failures;
            continue;
        }
        Bytes ours(size_t(p.width) * p.height);
        Bytes packed(size_t((p.width + 7) / 8) * p.height);
        decodeOurs(p, ours);
        const bool ltOk = decodeLibtiff(p, packed);
        const Bytes theirs = unpack(packed, p.width, p.height);
        // The page is black-is-one; in code colours either may be inverted.
        Bytes inverted(reference);
        for (auto& b : inverted) b ^= 1;
        if (!ltOk || ours != theirs || (ours != reference && ours != inverted)) {
            std::fprintf(stderr, "%s: decoders disagree or differ from fax.pbm: not timed\n", p.name.c_str());
            ++failures;
            continue;
        }
        gPages.push_back(std::move(p));
    }
    // Ours writes one byte per pixel into the page (as the readers do);
    // "row" decodes every row into one reused row buffer instead.
    for (const Page& p : gPages) {
        benchmark::RegisterBenchmark(("decode/libtiff/" + p.name).c_str(), BM_Libtiff, &p);
        benchmark::RegisterBenchmark(("decode/tabrix/" + p.name).c_str(), BM_Ours, &p, false);
        benchmark::RegisterBenchmark(("decode/tabrix-row/" + p.name).c_str(), BM_Ours, &p, true);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return failures ? 1 : 0;
}
