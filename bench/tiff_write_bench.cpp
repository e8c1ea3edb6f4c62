// TIFF writing against libtiff in the same run, at the same settings: LZW
// with horizontal differencing and deflate at level 9, the same rows per
// strip. Pictures come from the benchmark set's PNG files (decoded by
// Tabrix). Before timing, our file is decoded by libtiff and compared with
// the picture; the byte counts of both files are reported as counters.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_corpus.h"
#include "bench/libtiff_memory.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/streams.h"
#include "formats/registry.h"
#include "formats/tiff/tiff.h"
#include "platform/settings_file.h"

using namespace tabrix;

namespace {

// One test picture, kept twice: the document our writer encodes, and the same pixels as packed RGB
// that libtiff writes and the decoded files are compared with. rgbBytes is width * height * 3; for
// example, 1000 x 800 gives 2,400,000 bytes, the amount the MB/s counters divide by.
struct Sample {
    std::string name;
    ImageDocument doc;
    std::vector<uint8_t> rgb;  // top row first, R G B
    uint32_t width = 0, height = 0;
    uint64_t rgbBytes = 0;
};
// Filled completely in main before any benchmark is registered, because each benchmark keeps a
// pointer to one of its elements.
std::vector<Sample> gSamples;

// Uses the same compression for colour and bilevel pictures. The predictor is turned on only for
// LZW, matching libtiffEncode, which sets PREDICTOR_HORIZONTAL for LZW alone.
TiffSaveOptions optionsFor(uint32_t compression) {
    TiffSaveOptions o;
    o.compressionColour = o.compressionBilevel = compression;
    o.predictor = compression == tiffcode::kLzw;
    return o;
}

// A new writer and a new output are made on every call, so each timed iteration produces one
// complete file from scratch. The file's bytes are returned.
std::vector<uint8_t> ourEncode(ImageDocument& doc, const TiffSaveOptions& o) {
    MemoryOutFile out(1 << 20);
    Progress progress;
    WriteTIFF writer(out, o);
    writer.write(doc, progress);
    return out.data();
}

// Clearing f.bytes lets every iteration write a new file into the same memory. The fields mirror
// optionsFor: 8-bit RGB, contiguous samples, the given rows per strip, a predictor only for LZW
// and quality 9 only for deflate. Returns false when the open fails or when any row fails to
// write.
bool libtiffEncode(const Sample& s, uint32_t compression, uint32_t rowsPerStrip, bench::TiffMemoryFile& f) {
    f.bytes.clear();
    TIFF* t = bench::openTiffMemory(f, "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_LZW) TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(t, TIFFTAG_ZIPQUALITY, 9);
    std::vector<uint8_t> row(size_t(s.width) * 3);
    bool ok = true;
    // The loop stops at the first row libtiff refuses, and that makes the result false.
    for (uint32_t y = 0; y < s.height && ok; ++y) {
        // libtiff differences in place: hand it a copy.
        std::memcpy(row.data(), &s.rgb[size_t(y) * row.size()], row.size());
        ok = TIFFWriteScanline(t, row.data(), y, 0) == 1;
    }
    // Closing the file writes out the last strip and the directory, so f.bytes is the complete
    // file only after this call.
    TIFFClose(t);
    return ok;
}

// The file is taken by value, so the memory file points at a vector owned here. Every pixel's R, G
// and B must equal the sample's bytes; libtiff's alpha is not compared.
bool libtiffDecodesTo(std::vector<uint8_t> file, const Sample& s) {
    bench::TiffMemoryFile f(&file);
    TIFF* t = bench::openTiffMemory(f, "r");
    if (!t) return false;
    std::vector<uint32_t> raster(size_t(s.width) * s.height);
    // Top-left orientation puts the raster's first row at the top, in the same order as s.rgb, so
    // index i lines up with bytes 3i to 3i+2.
    const bool ok = TIFFReadRGBAImageOriented(t, s.width, s.height, raster.data(), ORIENTATION_TOPLEFT, 0) == 1;
    TIFFClose(t);
    if (!ok) return false;
    for (size_t i = 0; i < raster.size(); ++i)
        if (TIFFGetR(raster[i]) != s.rgb[3 * i] || TIFFGetG(raster[i]) != s.rgb[3 * i + 1] ||
            TIFFGetB(raster[i]) != s.rgb[3 * i + 2])
            return false;
    return true;
}

// The sample is not const because ourEncode takes the document as non-const. The bytes counter
// reports the size of the file from the last iteration.
void BM_Tabrix(benchmark::State& state, Sample* s, uint32_t compression) {
    const TiffSaveOptions o = optionsFor(compression);
    std::vector<uint8_t> out;
    for (auto _ : state) out = ourEncode(s->doc, o);
    state.counters["bytes"] = double(out.size());
    state.counters["MB/s"] =
        benchmark::Counter(double(s->rgbBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// The memory file lives outside the loop, so libtiff writes every iteration into the same vector.
// The size it leaves behind is the bytes counter.
void BM_Libtiff(benchmark::State& state, const Sample* s, uint32_t compression, uint32_t rowsPerStrip) {
    bench::TiffMemoryFile f;
    for (auto _ : state)
        if (!libtiffEncode(*s, compression, rowsPerStrip, f)) state.SkipWithError("libtiff failed");
    state.counters["bytes"] = double(f.bytes.size());
    state.counters["MB/s"] =
        benchmark::Counter(double(s->rgbBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");
    // With a null handler, libtiff prints no warnings during the checks or the timing.
    TIFFSetWarningHandler(nullptr);
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    // Each of these four files is used only if it loads as a 24-bit picture with no alpha mask.
    // Any other file is reported and skipped, and the run goes on.
    for (const char* name : {"flower-rgb.png", "photo8m.png", "shot-rgb.png", "wood.png"}) {
        const std::vector<uint8_t> bytes = bench::readWholeFile(dir + "/" + name);
        Sample s;
        s.name = name;
        MemoryInStream in(bytes.data(), bytes.size());
        ReadProgress rp;
        if (bytes.empty() || loadDocument(builtinFormats(), in, s.doc, rp) != 0 ||
            s.doc.image().bitsPerPixel() != 24 || s.doc.alphaMask.hasPixels()) {
            std::fprintf(stderr, "%s: missing or not a 24-bit picture: skipped\n", name);
            continue;
        }
        const Image& image = s.doc.image();
        s.width = image.width();
        s.height = image.height();
        s.rgbBytes = uint64_t(s.width) * s.height * 3;
        s.rgb.resize(size_t(s.rgbBytes));
        // The image keeps each pixel as B, G, R; this loop stores it as R, G, B, top row first,
        // which is the layout libtiffEncode and libtiffDecodesTo expect.
        for (uint32_t y = 0; y < s.height; ++y)
            for (uint32_t x = 0; x < s.width; ++x) {
                const uint8_t* p = image.topRow(y) + 3 * x;
                uint8_t* q = &s.rgb[(size_t(y) * s.width + x) * 3];
                q[0] = p[2], q[1] = p[1], q[2] = p[0];
            }
        // Both of our encodings, LZW with the predictor and deflate, must decode through libtiff
        // to exactly this picture, or the sample is left out of the timing.
        bool verified = true;
        for (uint32_t c : {uint32_t(tiffcode::kLzw), uint32_t(tiffcode::kDeflate)})
            verified = verified && libtiffDecodesTo(ourEncode(s.doc, optionsFor(c)), s);
        if (!verified) {
            std::fprintf(stderr, "%s: libtiff does not decode our file to the picture: not timed\n", name);
            continue;
        }
        gSamples.push_back(std::move(s));
    }
    for (Sample& s : gSamples) {
        // libtiff gets the rows per strip that our writer plans for the LZW settings, and this one
        // value is used for both compressions.
        const uint32_t rows = planTiff(s.doc, optionsFor(tiffcode::kLzw)).rowsPerStrip;
        for (uint32_t c : {uint32_t(tiffcode::kLzw), uint32_t(tiffcode::kDeflate)}) {
            const std::string what = c == tiffcode::kLzw ? "lzw-predictor/" : "deflate/";
            // Maps our compression code to libtiff's constant, and to the name prefix shared by
            // the pair of benchmarks.
            const uint32_t theirs = c == tiffcode::kLzw ? COMPRESSION_LZW : COMPRESSION_ADOBE_DEFLATE;
            benchmark::RegisterBenchmark(("encode/libtiff/" + what + s.name).c_str(), BM_Libtiff, &s, theirs, rows)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("encode/tabrix/" + what + s.name).c_str(), BM_Tabrix, &s, c)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Returns 0 even when pictures were skipped; the only sign of that is the message on stderr.
    return 0;
}
