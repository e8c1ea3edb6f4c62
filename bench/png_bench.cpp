// PNG decoding and encoding of whole files against libpng in the same run.
// Every file is first decoded by both and compared pixel for pixel (as RGBA);
// our encoded files are decoded again by libpng and compared before timing.
// libpng encodes at level 9 with all filters, as our writer does, once with
// its own deflate strategy and once with the default strategy ours uses.
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/registry.h"
#include "bench/bench_corpus.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/streams.h"
#include "platform/settings_file.h"

using namespace tabrix;

namespace {

struct Reader {
    const std::vector<uint8_t>* bytes;
    size_t at = 0;
};

void readMemory(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (n > r->bytes->size() - r->at) png_error(png, "read past the end");
    std::memcpy(out, r->bytes->data() + r->at, n);
    r->at += n;
}

void writeMemory(png_structp png, png_bytep in, png_size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), in, in + n);
}
void flushMemory(png_structp) {}

struct Pixels {
    uint32_t width = 0, height = 0, channels = 0;
    std::vector<uint8_t> data;
};

// libpng's decode. rgba: expand everything to 8-bit RGBA (for comparing);
// otherwise its natural output with 16 bits stripped and BGR order, which is
// what our reader produces too (indices stay indices).
bool libpngDecode(const std::vector<uint8_t>& bytes, bool rgba, Pixels& out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    Reader r{&bytes, 0};
    png_set_read_fn(png, &r, readMemory);
    png_read_info(png, info);
    png_set_strip_16(png);
    if (rgba) {
        png_set_expand(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    } else {
        png_set_packing(png);
        png_set_bgr(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.channels = png_get_channels(png, info);
    const size_t stride = png_get_rowbytes(png, info);
    out.data.resize(stride * out.height);
    rows.resize(out.height);
    for (uint32_t y = 0; y < out.height; ++y) rows[y] = out.data.data() + stride * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool ourDecode(const std::vector<uint8_t>& bytes, ImageDocument& doc) {
    MemoryInStream in(bytes.data(), bytes.size());
    ReadProgress progress;
    return loadDocument(builtinFormats(), in, doc, progress) == 0;
}

Pixels ourRgba(const ImageDocument& doc) {
    const Image& image = doc.image();
    const Image& mask = doc.alphaMask;
    Pixels r{image.width(), image.height(), 4, std::vector<uint8_t>(size_t(image.width()) * image.height() * 4)};
    for (uint32_t y = 0; y < r.height; ++y) {
        const uint8_t* p = image.topRow(y);
        for (uint32_t x = 0; x < r.width; ++x) {
            uint8_t* d = &r.data[(size_t(y) * r.width + x) * 4];
            if (image.bitsPerPixel() == 8) {
                const uint32_t c = image.palette()[p[x]];
                d[0] = Palette::red(c), d[1] = Palette::green(c), d[2] = Palette::blue(c);
            } else {
                d[0] = p[3 * x + 2], d[1] = p[3 * x + 1], d[2] = p[3 * x];
            }
            d[3] = mask.hasPixels() ? mask.topRow(y)[x] : 255;
        }
    }
    return r;
}

// Equal where it shows: fully transparent pixels may differ in colour.
bool sameRgba(const Pixels& a, const Pixels& b) {
    if (a.width != b.width || a.height != b.height || a.data.size() != b.data.size()) return false;
    for (size_t i = 0; i < a.data.size(); i += 4) {
        if (a.data[i + 3] == 0 && b.data[i + 3] == 0) continue;
        if (std::memcmp(&a.data[i], &b.data[i], 4) != 0) return false;
    }
    return true;
}

std::vector<uint8_t> ourEncode(const ImageDocument& doc) {
    ImageDocument copy = doc;
    MemoryOutFile out(1 << 20);
    Progress progress;
    if (saveDocument(builtinFormats(), copy, FormatCode("PNG "), out, progress, SaveOptions::fromSettings()) != 0) return {};
    return out.data();
}

// libpng's encode of the same picture at the colour type our writer chose
// (read back from our file), level 9, all filters.
// strategy < 0 keeps libpng's own choice (filtered data for filtered rows).
bool libpngEncode(const Pixels& natural, int colourType, int depth, const std::vector<png_color>& palette,
                  int strategy, std::vector<uint8_t>& out) {
    out.clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, writeMemory, flushMemory);
    png_set_compression_level(png, 9);
    png_set_filter(png, 0, PNG_ALL_FILTERS);
    if (strategy >= 0) png_set_compression_strategy(png, strategy);
    png_set_IHDR(png, info, natural.width, natural.height, depth, colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
    png_write_info(png, info);
    if (depth < 8) png_set_packing(png);
    if (colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGB_ALPHA) png_set_bgr(png);
    const size_t stride = natural.data.size() / natural.height;
    for (uint32_t y = 0; y < natural.height; ++y)
        png_write_row(png, const_cast<png_bytep>(natural.data.data() + stride * y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

struct Sample {
    std::string name;
    std::vector<uint8_t> bytes;
    ImageDocument doc;
    uint64_t rgbBytes = 0;  // width x height x 3, the unit of the MB/s figures
    // For libpng's encoder: the pixels and header our file ended up with.
    Pixels natural;
    int colourType = 0, depth = 8;
    std::vector<png_color> palette;
    bool encodable = false;
};
std::vector<Sample> gSamples;

void BM_LibpngDecode(benchmark::State& state, const Sample* s) {
    for (auto _ : state) {
        Pixels p;
        if (!libpngDecode(s->bytes, false, p)) state.SkipWithError("libpng failed");
        benchmark::DoNotOptimize(p.data.data());
    }
    state.counters["MB/s"] = benchmark::Counter(double(s->rgbBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TabrixDecode(benchmark::State& state, const Sample* s) {
    for (auto _ : state) {
        ImageDocument doc;
        if (!ourDecode(s->bytes, doc)) state.SkipWithError("Tabrix failed");
        benchmark::DoNotOptimize(doc.image().pixels());
    }
    state.counters["MB/s"] = benchmark::Counter(double(s->rgbBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LibpngEncode(benchmark::State& state, const Sample* s, int strategy) {
    std::vector<uint8_t> out;
    for (auto _ : state)
        if (!libpngEncode(s->natural, s->colourType, s->depth, s->palette, strategy, out))
            state.SkipWithError("libpng failed");
    state.counters["bytes"] = double(out.size());
    state.counters["MB/s"] = benchmark::Counter(double(s->rgbBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TabrixEncode(benchmark::State& state, const Sample* s) {
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out = ourEncode(s->doc);
        if (out.empty()) state.SkipWithError("Tabrix failed");
    }
    state.counters["bytes"] = double(out.size());
    state.counters["MB/s"] = benchmark::Counter(double(s->rgbBytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// Reads back the header and palette our writer chose, so libpng encodes the
// same colour type and depth from the same samples.
bool prepareEncode(Sample& s) {
    const std::vector<uint8_t> ours = ourEncode(s.doc);
    Pixels back;
    if (ours.empty() || !libpngDecode(ours, true, back) || !sameRgba(back, ourRgba(s.doc))) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    Reader r{&ours, 0};
    png_set_read_fn(png, &r, readMemory);
    png_read_info(png, info);
    s.colourType = png_get_color_type(png, info);
    s.depth = png_get_bit_depth(png, info);
    png_colorp pal = nullptr;
    int n = 0;
    if (png_get_PLTE(png, info, &pal, &n)) s.palette.assign(pal, pal + n);
    png_destroy_read_struct(&png, &info, nullptr);
    // Skip what needs tRNS or 16 bits: not the cases timed here.
    if (s.depth == 16 || (s.colourType & PNG_COLOR_MASK_ALPHA) || s.doc.alphaMask.hasPixels()) return false;
    return libpngDecode(ours, false, s.natural);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");
    std::string dir = bench::corpusDir(argc, argv);
    if (dir.empty()) return 0;
    std::vector<std::string> paths;
    for (const char* name : {"flower-rgb.png", "photo8m.png", "shot-rgb.png", "wood.png", "flower-pal.png",
                             "shotpal.png", "flower-adam7.png", "flower-rgba.png", "room-rgb16.png",
                             "stripes-1bit.png"})
        paths.push_back(dir + "/" + name);
    // Pictures too large to keep in the set (a 50 MP enlargement shows
    // whether encoding time stays linear), named by a colon-separated list.
    if (const char* extra = std::getenv("TABRIX_BENCH_EXTRA_PNG")) {
        std::string list = extra;
        for (size_t at = 0; at <= list.size();) {
            const size_t end = std::min(list.find(':', at), list.size());
            if (end > at) paths.push_back(list.substr(at, end - at));
            at = end + 1;
        }
    }
    for (const std::string& path : paths) {
        const std::string name = path.substr(path.rfind('/') + 1);
        Sample s;
        s.name = name;
        s.bytes = bench::readWholeFile(path);
        if (s.bytes.empty()) {
            std::fprintf(stderr, "%s missing: skipped\n", path.c_str());
            continue;
        }
        Pixels theirs;
        if (!libpngDecode(s.bytes, true, theirs) || !ourDecode(s.bytes, s.doc) || !sameRgba(theirs, ourRgba(s.doc))) {
            std::fprintf(stderr, "%s: Tabrix and libpng disagree (or one failed): not timed\n", path.c_str());
            continue;
        }
        s.rgbBytes = uint64_t(theirs.width) * theirs.height * 3;
        s.encodable = prepareEncode(s);
        gSamples.push_back(std::move(s));
    }
    for (const Sample& s : gSamples) {
        benchmark::RegisterBenchmark(("decode/libpng/" + s.name).c_str(), BM_LibpngDecode, &s);
        benchmark::RegisterBenchmark(("decode/tabrix/" + s.name).c_str(), BM_TabrixDecode, &s);
    }
    for (const Sample& s : gSamples) {
        if (!s.encodable) continue;
        benchmark::RegisterBenchmark(("encode/libpng/" + s.name).c_str(), BM_LibpngEncode, &s, -1)
            ->Unit(benchmark::kMillisecond);
        // zlib's default strategy, which our writer always uses.
        benchmark::RegisterBenchmark(("encode/libpng-strategy0/" + s.name).c_str(), BM_LibpngEncode, &s, 0)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("encode/tabrix/" + s.name).c_str(), BM_TabrixEncode, &s)->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
