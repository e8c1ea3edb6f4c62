// JPEG decoding of whole files against libjpeg-turbo called directly in the
// same run, with the options our reader gives it: full size (islow IDCT,
// fancy upsampling) and the thumbnail path at 1/2, 1/4 and 1/8 (ifast IDCT,
// no fancy upsampling). Each pair is compared pixel for pixel before it is
// timed (the set's files carry no EXIF orientation, so both store the same
// layout).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/bench_corpus.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/streams.h"
#include "formats/registry.h"
#include "platform/settings_file.h"

using namespace tabrix;

namespace {

// Packed output with no row padding: the stride is width times channels.
struct Pixels {
    uint32_t width = 0, height = 0, channels = 0;
    std::vector<uint8_t> data;  // top row first, BGR or grey
};

// `pub` must come first, because libjpeg hands back a pointer to it as cinfo->err and failExit
// casts that pointer to the whole Failure to reach `jump`.
struct Failure {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// Replaces libjpeg's default error exit, which ends the program, with a jump back to the setjmp in
// libjpegDecode.
void failExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Failure*>(cinfo->err)->jump, 1); }

// libjpeg with the reader's options; denominator 0 is a full-size load.
bool libjpegDecode(const std::vector<uint8_t>& bytes, uint32_t denominator, Pixels& out) {
    jpeg_decompress_struct cinfo;
    Failure err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = failExit;
    // setjmp returns nonzero only when failExit jumps back here; the decompressor is then
    // destroyed and the call reports failure.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    // Grey files stay at one channel; colour files are asked for in B, G, R order, the byte order
    // same() compares against.
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR;
    // A nonzero denominator selects scaled output, e.g. 4 gives quarter size, together with the
    // fast IDCT and plain upsampling.
    if (denominator) {
        cinfo.scale_num = 1;
        cinfo.scale_denom = denominator;
        cinfo.dct_method = JDCT_IFAST;
        cinfo.do_fancy_upsampling = FALSE;
    }
    jpeg_start_decompress(&cinfo);
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    out.channels = uint32_t(cinfo.output_components);
    const size_t stride = size_t(out.width) * out.channels;
    out.data.resize(stride * out.height);
    // Rows are read one at a time straight into their place in out.data.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.data.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool ourDecode(const std::vector<uint8_t>& bytes, uint32_t thumbnail, ImageDocument& doc) {
    MemoryInStream in(bytes.data(), bytes.size());
    ReadProgress progress;
    // main passes 0 for the full-size sample and a side length derived from the longest side for
    // each scaled one.
    doc.thumbnailSize = thumbnail;
    // A load counts as good only if it returns 0 and records no error message.
    return loadDocument(builtinFormats(), in, doc, progress) == 0 && doc.errorMessageId == 0;
}

bool same(const Pixels& p, const Image& image) {
    // Layout must match first: channels times 8 must equal bits per pixel, e.g. 3 channels and 24
    // bits. Rows are then compared whole with memcmp.
    if (p.width != image.width() || p.height != image.height() || p.channels * 8 != image.bitsPerPixel())
        return false;
    const size_t stride = size_t(p.width) * p.channels;
    for (uint32_t y = 0; y < p.height; ++y)
        if (std::memcmp(p.data.data() + stride * y, image.topRow(y), stride) != 0) return false;
    return true;
}

struct Sample {
    std::string name;
    std::vector<uint8_t> bytes;
    // `denominator` drives libjpeg's scaling and `thumbnail` our reader's; main pairs them so both
    // should give the same output size.
    uint32_t denominator = 0, thumbnail = 0;
    uint64_t pixels = 0;  // decoded pixels, the unit of the Mpx/s figures
};
std::vector<Sample> gSamples;

void BM_Libjpeg(benchmark::State& state, const Sample* s) {
    for (auto _ : state) {
        // DoNotOptimize keeps the decoded rows alive so the decode is not dropped.
        Pixels p;
        if (!libjpegDecode(s->bytes, s->denominator, p)) state.SkipWithError("libjpeg failed");
        benchmark::DoNotOptimize(p.data.data());
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(s->pixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Tabrix(benchmark::State& state, const Sample* s) {
    for (auto _ : state) {
        ImageDocument doc;
        if (!ourDecode(s->bytes, s->thumbnail, doc)) state.SkipWithError("Tabrix failed");
        benchmark::DoNotOptimize(doc.image().pixels());
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(s->pixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");
    const std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    // Every .jpg file in the corpus directory is tried.
    for (const std::string& path : bench::corpusFiles(dir, {".jpg"})) {
        const std::string name = path.substr(path.rfind('/') + 1);
        const std::vector<uint8_t> bytes = bench::readWholeFile(path);
        Pixels full;
        // The full-size decode gives the dimensions from which the thumbnail sides below are
        // derived.
        if (!libjpegDecode(bytes, 0, full)) {
            std::fprintf(stderr, "%s: libjpeg failed: skipped\n", name.c_str());
            continue;
        }
        const uint32_t longest = std::max(full.width, full.height);
        // Thumbnail sides that the reader's rule maps to each scale: the
        // longest side over the thumbnail is 1 (full), 3 (1/2), 5 (1/4), 9 (1/8).
        for (const auto& [denominator, ratio] : {std::pair{0u, 0u}, {2u, 3u}, {4u, 5u}, {8u, 9u}}) {
            Sample s{name + (denominator ? "/1:" + std::to_string(denominator) : std::string()), bytes, denominator,
                     ratio ? longest / ratio : 0, 0};
            Pixels theirs;
            ImageDocument ours;
            // A pair is timed only if both decoders succeed and give identical pixels at that
            // scale.
            if (!libjpegDecode(bytes, denominator, theirs) || !ourDecode(bytes, s.thumbnail, ours) ||
                !same(theirs, ours.image())) {
                std::fprintf(stderr, "%s: Tabrix and libjpeg disagree (or one failed): not timed\n", s.name.c_str());
                continue;
            }
            // Pixels are counted from libjpeg's scaled output, so Mpx/s counts output pixels
            // rather than file pixels.
            s.pixels = uint64_t(theirs.width) * theirs.height;
            gSamples.push_back(std::move(s));
        }
    }
    for (const Sample& s : gSamples) {
        benchmark::RegisterBenchmark(("libjpeg/" + s.name).c_str(), BM_Libjpeg, &s)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("tabrix/" + s.name).c_str(), BM_Tabrix, &s)->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
