// JPEG writing against libjpeg-turbo called directly, in the same run, at the
// same settings (quality 75, optimised Huffman tables, sequential and
// progressive): the overhead of Tabrix's writer over the library's own
// encoding. Pictures come from the benchmark set's PNG files (decoded by
// Tabrix). Before timing, both files are decoded by libjpeg and must give the
// same pixels; the byte counts of both files are reported as counters.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/bench_corpus.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/streams.h"
#include "formats/jpeg/jpeg_write.h"
#include "formats/registry.h"
#include "platform/settings_file.h"

using namespace tabrix;

namespace {

// `doc` is the picture our writer encodes; `rgb` holds the same pixels in the R, G, B order given
// to libjpeg; `rgbBytes` (width x height x 3) is the input size behind MB/s.
struct Sample {
    std::string name;
    ImageDocument doc;
    std::vector<uint8_t> rgb;  // top row first, R G B
    uint32_t width = 0, height = 0;
    uint64_t rgbBytes = 0;
};
std::vector<Sample> gSamples;

// Fixed settings shared by the timed runs and the check in main; only `progressive` varies.
JfifSaveOptions optionsFor(bool progressive) {
    JfifSaveOptions o;
    o.coding.quality = 75;
    o.coding.entropy = true;
    o.progressive = progressive;
    return o;
}

// Writes through WriteJFIF directly rather than the format registry, so the measurement is of the
// JPEG writer only.
std::vector<uint8_t> ourEncode(ImageDocument& doc, const JfifSaveOptions& o) {
    MemoryOutFile out(1 << 20);
    Progress progress;
    WriteJFIF writer(out, o);
    writer.write(doc, progress);
    return out.data();
}

// The peer: the library's default error handling exits on failure, which a
// benchmark may do.
std::vector<uint8_t> libjpegEncode(const Sample& s, bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest has libjpeg allocate and grow the output buffer; after finishing, `size` holds
    // its length, and the buffer is copied out and freed below.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = s.width;
    c.image_height = s.height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    // The TRUE argument keeps every quantisation value within baseline's 8-bit limit.
    jpeg_set_quality(&c, 75, TRUE);
    c.optimize_coding = TRUE;
    // jpeg_simple_progression installs the library's standard progressive scan script.
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // Each row starts at scanline x width x 3 in `rgb`; the const_cast is needed only because
        // libjpeg's row type is not const.
        JSAMPROW row = const_cast<uint8_t*>(&s.rgb[size_t(c.next_scanline) * s.width * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// Both encoders' files pass through this one decoder with RGB output, so main compares decoded
// pixels, not file bytes.
std::vector<uint8_t> libjpegDecode(const std::vector<uint8_t>& file) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    std::vector<uint8_t> pixels(size_t(d.output_width) * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = &pixels[size_t(d.output_scanline) * d.output_width * 3];
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return pixels;
}

void BM_Tabrix(benchmark::State& state, Sample* s, bool progressive) {
    const JfifSaveOptions o = optionsFor(progressive);
    std::vector<uint8_t> out;
    // The output of the last iteration is kept, for the bytes counter.
    for (auto _ : state) out = ourEncode(s->doc, o);
    state.counters["bytes"] = double(out.size());
    // MB/s is measured against the uncompressed RGB input, so both encoders share the same unit.
    state.counters["MB/s"] =
        benchmark::Counter(double(s->rgbBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Libjpeg(benchmark::State& state, const Sample* s, bool progressive) {
    std::vector<uint8_t> out;
    for (auto _ : state) out = libjpegEncode(*s, progressive);
    state.counters["bytes"] = double(out.size());
    state.counters["MB/s"] =
        benchmark::Counter(double(s->rgbBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    for (const char* name : {"flower-rgb.png", "photo8m.png", "shot-rgb.png", "wood.png"}) {
        const std::vector<uint8_t> bytes = bench::readWholeFile(dir + "/" + name);
        Sample s;
        s.name = name;
        MemoryInStream in(bytes.data(), bytes.size());
        ReadProgress rp;
        // Only 24-bit pictures without an alpha mask are used; the short-circuit order means
        // image() is inspected only after a successful load.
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
        // Our rows store B, G, R; each triple is reversed into R, G, B for libjpeg's JCS_RGB
        // input.
        for (uint32_t y = 0; y < s.height; ++y)
            for (uint32_t x = 0; x < s.width; ++x) {
                const uint8_t* p = image.topRow(y) + 3 * x;
                uint8_t* q = &s.rgb[(size_t(y) * s.width + x) * 3];
                q[0] = p[2], q[1] = p[1], q[2] = p[0];
            }
        bool verified = true;
        // Both sequential and progressive must agree; once one fails, && skips the remaining
        // encodes.
        for (bool progressive : {false, true})
            verified = verified && libjpegDecode(ourEncode(s.doc, optionsFor(progressive))) ==
                                       libjpegDecode(libjpegEncode(s, progressive));
        if (!verified) {
            std::fprintf(stderr, "%s: our file does not decode as libjpeg's own does: not timed\n", name);
            continue;
        }
        gSamples.push_back(std::move(s));
    }
    // Non-const because BM_Tabrix hands the sample's document to the writer as non-const.
    for (Sample& s : gSamples)
        for (bool progressive : {false, true}) {
            const std::string what = progressive ? "progressive/" : "sequential/";
            benchmark::RegisterBenchmark(("encode/libjpeg/" + what + s.name).c_str(), BM_Libjpeg, &s, progressive)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("encode/tabrix/" + what + s.name).c_str(), BM_Tabrix, &s, progressive)
                ->Unit(benchmark::kMillisecond);
        }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
