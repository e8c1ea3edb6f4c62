// GIF decoding and encoding against giflib in the same run. Decoding is
// checked pixel for pixel against giflib's result before anything is timed;
// encoding is checked by decoding our file again.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/registry.h"
#include "bench/bench_corpus.h"
#include "core/animation.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/streams.h"
#include "platform/settings_file.h"

using namespace tabrix;

namespace {

// Cursor over a byte vector that giflib reads through readMemory. `bytes` is borrowed, so the
// vector must outlive the handle opened on it. `at` counts the bytes already handed out.
struct Memory {
    const std::vector<uint8_t>* bytes;
    size_t at = 0;
};

// giflib input callback. Copies up to n bytes from the cursor and advances it; a count below n
// near the end of the data is how giflib sees a short read.
int readMemory(GifFileType* gif, GifByteType* out, int n) {
    auto* m = static_cast<Memory*>(gif->UserData);
    size_t k = std::min<size_t>(size_t(n), m->bytes->size() - m->at);
    std::memcpy(out, m->bytes->data() + m->at, k);
    m->at += k;
    return int(k);
}

// giflib output callback. Appends every byte to the vector passed as UserData to EGifOpen, so the
// encoded file grows in memory and its size is the vector's size.
int writeMemory(GifFileType* gif, const GifByteType* in, int n) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), in, in + n);
    return n;
}

// giflib's whole-file decode; the pixel count of all frames.
GifFileType* giflibSlurp(const std::vector<uint8_t>& bytes, Memory& m) {
    // Rebinds the caller's Memory to the start of `bytes` before opening, because giflib keeps its
    // address as UserData and reads through it during DGifSlurp. Returns null when either opening
    // or slurping fails.
    int error = 0;
    m = Memory{&bytes, 0};
    GifFileType* gif = DGifOpen(&m, readMemory, &error);
    if (!gif || DGifSlurp(gif) != GIF_OK) return nullptr;
    return gif;
}

// Sums width times height over every saved image, in 64 bits so the product cannot overflow; e.g.
// two 100x50 frames give 10000. Frames stored as sub-rectangles count only their own area. This is
// the per-iteration pixel count behind Mpx/s.
uint64_t framePixels(GifFileType* gif) {
    uint64_t n = 0;
    for (int i = 0; i < gif->ImageCount; ++i)
        n += uint64_t(gif->SavedImages[i].ImageDesc.Width) * uint64_t(gif->SavedImages[i].ImageDesc.Height);
    return n;
}

// Reads through the built-in format registry from an in-memory stream; success is a zero return
// from loadDocument.
bool ourDecode(const std::vector<uint8_t>& bytes, ImageDocument& doc) {
    MemoryInStream in(bytes.data(), bytes.size());
    ReadProgress progress;
    return loadDocument(builtinFormats(), in, doc, progress) == 0;
}

// The first image: ours against giflib's, as RGB.
bool samePixels(GifFileType* gif, const ImageDocument& doc) {
    const SavedImage& s = gif->SavedImages[0];
    // A local colour table takes precedence over the global one; with neither, the check below
    // fails the comparison.
    const ColorMapObject* map = s.ImageDesc.ColorMap ? s.ImageDesc.ColorMap : gif->SColorMap;
    // For an animation the first frame is compared, otherwise the document's single image.
    const Image& img = doc.animation ? doc.animation->frames[0].image : doc.image();
    if (!map || uint32_t(s.ImageDesc.Width) != img.width() || uint32_t(s.ImageDesc.Height) != img.height())
        return false;
    for (uint32_t y = 0; y < img.height(); ++y) {
        const uint8_t* row = img.topRow(y);
        for (uint32_t x = 0; x < img.width(); ++x) {
            // giflib's RasterBits hold one colour index per pixel, row after row at the image's
            // own width; looking the index up in the chosen map gives the reference RGB.
            const GifColorType c = map->Colors[s.RasterBits[size_t(y) * img.width() + x]];
            uint8_t r, g, b;
            // An 8-bit image holds indices into its own palette, whose entries are unpacked into
            // components; otherwise each pixel is 3 bytes in B, G, R order.
            if (img.bitsPerPixel() == 8) {
                uint32_t e = img.palette()[row[x]];
                r = Palette::red(e), g = Palette::green(e), b = Palette::blue(e);
            } else {
                b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2];
            }
            // One differing component fails the whole comparison.
            if (r != c.Red || g != c.Green || b != c.Blue) return false;
        }
    }
    return true;
}

struct Sample {
    std::string name;
    std::vector<uint8_t> bytes;
    // Pixels of all frames as giflib stores them, the unit of the Mpx/s figures.
    uint64_t pixels = 0;
};
// Filled by main before any benchmark is registered; the benchmarks keep pointers into it, so it
// is not changed afterwards.
std::vector<Sample> gSamples;

void BM_GiflibDecode(benchmark::State& state, const Sample* s) {
    // Open, full slurp and close are all timed, so giflib's allocation of every frame is part of
    // the figure.
    for (auto _ : state) {
        Memory m;
        GifFileType* gif = giflibSlurp(s->bytes, m);
        if (!gif) state.SkipWithError("giflib failed");
        int error;
        DGifCloseFile(gif, &error);
    }
    // kIsIterationInvariantRate multiplies the per-iteration megapixels by the iteration count and
    // divides by the elapsed time, giving megapixels per second.
    state.counters["Mpx/s"] = benchmark::Counter(double(s->pixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TabrixDecode(benchmark::State& state, const Sample* s) {
    for (auto _ : state) {
        // A fresh document each iteration, so allocation is timed as in giflib's case;
        // DoNotOptimize keeps the decoded pixels from being discarded.
        ImageDocument doc;
        if (!ourDecode(s->bytes, doc)) state.SkipWithError("Tabrix failed");
        benchmark::DoNotOptimize(doc.image().pixels());
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(s->pixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// Encoding the first image's pixels: giflib's EGifSpew against our writer.
void BM_GiflibEncode(benchmark::State& state, const Sample* s) {
    Memory m;
    // The source is decoded once outside the loop; only building and writing the new file is
    // timed.
    GifFileType* in = giflibSlurp(s->bytes, m);
    const SavedImage& img = in->SavedImages[0];
    size_t size = 0;
    for (auto _ : state) {
        std::vector<uint8_t> out;
        int error = 0;
        GifFileType* gif = EGifOpen(&out, writeMemory, &error);
        gif->SWidth = img.ImageDesc.Width;
        gif->SHeight = img.ImageDesc.Height;
        gif->SColorResolution = 8;
        gif->SBackGroundColor = 0;
        // The screen colour map is a copy of the table the first image used, local before global,
        // so the image written below needs no local table of its own.
        gif->SColorMap = GifMakeMapObject(
            (img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap : in->SColorMap)->ColorCount,
            (img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap : in->SColorMap)->Colors);
        // GifMakeSavedImage with null appends an empty image to the new file. Its descriptor is
        // copied, then moved to the origin because the screen is sized to this image alone.
        SavedImage* copy = GifMakeSavedImage(gif, nullptr);
        copy->ImageDesc = img.ImageDesc;
        copy->ImageDesc.ColorMap = nullptr;
        copy->ImageDesc.Left = copy->ImageDesc.Top = 0;
        size_t n = size_t(img.ImageDesc.Width) * size_t(img.ImageDesc.Height);
        // The image gets its own malloc'd copy of the raster because the saved image owns its
        // raster and giflib frees it with the file.
        copy->RasterBits = static_cast<GifByteType*>(malloc(n));
        std::memcpy(copy->RasterBits, img.RasterBits, n);
        if (EGifSpew(gif) != GIF_OK) state.SkipWithError("giflib failed");
        // Only the last file's size is kept, for the bytes counter.
        size = out.size();
    }
    // Only the first image is encoded, so the rate counts its pixels alone.
    const double pixels = double(img.ImageDesc.Width) * img.ImageDesc.Height;
    int error;
    DGifCloseFile(in, &error);
    state.counters["bytes"] = double(size);
    state.counters["Mpx/s"] = benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// The first image's indices and colour table as our document, so both
// encoders get the same indexed pixels.
ImageDocument indexedFirstImage(const Sample* s) {
    Memory m;
    GifFileType* gif = giflibSlurp(s->bytes, m);
    const SavedImage& img = gif->SavedImages[0];
    const ColorMapObject* map = img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap : gif->SColorMap;
    Palette pal;
    // Entries are copied in order, so every raster index keeps its colour in the new palette.
    for (int i = 0; i < map->ColorCount; ++i) pal.append(map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue);
    const uint32_t w = uint32_t(img.ImageDesc.Width), h = uint32_t(img.ImageDesc.Height);
    Image picture = Image::indexed(w, h, pal);
    // Indices are copied unchanged, one byte per pixel; row y starts y times the width into
    // RasterBits.
    for (uint32_t y = 0; y < h; ++y) std::memcpy(picture.mutableTopRow(y), img.RasterBits + size_t(y) * w, w);
    ImageDocument doc;
    doc.setImage(picture);
    int error;
    DGifCloseFile(gif, &error);
    return doc;
}

void BM_TabrixEncode(benchmark::State& state, const Sample* s) {
    const ImageDocument doc = indexedFirstImage(s);
    size_t size = 0;
    for (auto _ : state) {
        // Each iteration saves a fresh copy of the prepared document, so every save starts from
        // the same state.
        ImageDocument copy = doc;
        MemoryOutFile out(1 << 20);
        Progress progress;
        // The GIF format code selects the writer; the options come from the settings whose file
        // main set.
        if (saveDocument(builtinFormats(), copy, FormatCode("GIF "), out, progress, SaveOptions::fromSettings()) != 0) state.SkipWithError("Tabrix failed");
        size = out.data().size();
    }
    // The file must decode to the same picture.
    {
        // A separate, untimed save is decoded by giflib and compared against the document it came
        // from; samePixels reads that document's palette because its image is indexed.
        ImageDocument copy = doc;
        MemoryOutFile out;
        Progress progress;
        saveDocument(builtinFormats(), copy, FormatCode("GIF "), out, progress, SaveOptions::fromSettings());
        Memory m;
        GifFileType* gif = giflibSlurp(out.data(), m);
        if (!gif || !samePixels(gif, doc)) state.SkipWithError("our file does not decode to the picture");
        int error;
        if (gif) DGifCloseFile(gif, &error);
    }
    state.counters["bytes"] = double(size);
    state.counters["Mpx/s"] = benchmark::Counter(double(doc.image().width()) * doc.image().height() * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Points the settings file at a fixed path before anything is loaded or saved, so each run
    // reads settings from the same place.
    settings::setFilePath("/nonexistent-tabrix-bench/Tabrix.INI");
    std::string dir = bench::corpusDir(argc, argv);
    // Without a corpus directory nothing is registered and the program exits with success.
    if (dir.empty()) return 0;
    for (const char* name : {"flower-256.gif", "shot-256.gif", "anim-flower.gif"}) {
        Sample s;
        s.name = name;
        s.bytes = bench::readWholeFile(dir + "/" + name);
        // An empty read is taken as a missing file.
        if (s.bytes.empty()) {
            std::fprintf(stderr, "%s missing: skipped\n", name);
            continue;
        }
        Memory m;
        GifFileType* gif = giflibSlurp(s.bytes, m);
        ImageDocument doc;
        // A file is timed only if both decoders succeed and their first images agree; otherwise
        // the giflib handle is closed and the file is skipped.
        if (!gif || !ourDecode(s.bytes, doc) || !samePixels(gif, doc)) {
            std::fprintf(stderr, "%s: Tabrix and giflib disagree (or one failed): not timed\n", name);
            if (gif) {
                int error;
                DGifCloseFile(gif, &error);
            }
            continue;
        }
        // The frame pixel count comes from giflib's decode of the same file.
        s.pixels = framePixels(gif);
        int error;
        DGifCloseFile(gif, &error);
        gSamples.push_back(std::move(s));
    }
    // Four benchmarks per sample, named by direction, codec and file, e.g.
    // decode/giflib/flower-256.gif.
    for (const Sample& s : gSamples) {
        benchmark::RegisterBenchmark(("decode/giflib/" + s.name).c_str(), BM_GiflibDecode, &s);
        benchmark::RegisterBenchmark(("decode/tabrix/" + s.name).c_str(), BM_TabrixDecode, &s);
        benchmark::RegisterBenchmark(("encode/giflib/" + s.name).c_str(), BM_GiflibEncode, &s);
        benchmark::RegisterBenchmark(("encode/tabrix/" + s.name).c_str(), BM_TabrixEncode, &s);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
