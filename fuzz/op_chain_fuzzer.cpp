// A chain of --op operations, parsed by the command line's own parser, on a
// small picture. Every outcome is a result, a syntax error, or a refusal
// (IMAGEERROR, std::invalid_argument); never a crash, and the picture and
// its masks always agree in size.
//
// Byte 0: bit 0 indexed (else true colour), bit 1 a grey palette, bit 2 an
// alpha mask, bit 3 a pointer mask, bits 4-7 the picture's width - 1 (the
// height is byte 1's low four bits + 1). The rest is the chain: operations
// separated by newlines, at most eight. Palette and filter files are left
// out (they read files; their readers have fuzzers of their own), and results over a quarter megapixel are refused here only, so
// the fuzzer's memory stays bounded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/image.h"
#include "core/progress.h"
#include "processing/operation_args.h"

using namespace tabrix;

namespace {

constexpr uint64_t kMaxPixels = uint64_t(1) << 18;

Image makePicture(uint8_t mode, uint32_t w, uint32_t h) {
    Image img;
    if (mode & 1) {
        Palette p;
        if (mode & 2) {
            p = GreyPalette();
        } else {
            for (uint32_t i = 0; i < 37; ++i) p.append(uint8_t(i * 7), uint8_t(255 - i * 5), uint8_t(i * i));
        }
        img = Image::indexed(w, h, p);
    } else {
        img = Image(w, h, 24, 0);
    }
    const uint32_t n = img.bitsPerPixel() / 8 * w;
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < n; ++x) img.mutableRow(r)[x] = uint8_t((x * 37 + r * 11) % ((mode & 1) && !(mode & 2) ? 37 : 256));
    return img;
}

Image makeMask(uint32_t w, uint32_t h, uint32_t seed) {
    Image m = Image::indexed(w, h, GreyPalette());
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; ++x) m.mutableRow(r)[x] = uint8_t((x + r + seed) * 29);
    return m;
}

// The size an operation would ask for, where it can be told in advance.
uint64_t askedPixels(const ImageOperation& op, const Image& image) {
    switch (op.kind) {
        case ImageOperation::Kind::Resize: return uint64_t(op.width) * op.height;
        case ImageOperation::Kind::Rotate: {
            const double side = double(image.width()) + image.height();
            return uint64_t(side * side);
        }
        default: return uint64_t(image.width()) * image.height();
    }
}

void check(const ImageDocument& doc) {
    const Image& img = doc.image();
    for (const Image* m : {&doc.alphaMask, &doc.pointerMask})
        if (m->hasPixels() && (m->width() != img.width() || m->height() != img.height())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const uint32_t w = (mode >> 4) + 1, h = (data[1] & 15) + 1;
    ImageDocument doc;
    doc.setImage(makePicture(mode, w, h));
    if (mode & 4) doc.alphaMask = makeMask(w, h, 1);
    if (mode & 8) doc.pointerMask = makeMask(w, h, 2);

    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    std::vector<ImageOperation> ops;
    size_t start = 0;
    while (start <= text.size() && ops.size() < 8) {
        const size_t end = std::min(text.find('\n', start), text.size());
        try {
            ImageOperation op = parseOperation(text.substr(start, end - start));
            if (op.kind != ImageOperation::Kind::Palette && op.filterFile.empty()) ops.push_back(std::move(op));
        } catch (const OperationSyntaxError&) {
        }
        start = end + 1;
    }
    Progress progress;
    for (const ImageOperation& op : ops) {
        if (askedPixels(op, doc.image()) > kMaxPixels) return 0;
        try {
            applyOperation(doc, op, &progress);
        } catch (IMAGEERROR) {
        } catch (const std::invalid_argument&) {
        }
        check(doc);
    }
    return 0;
}
