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
#include "fuzz/fuzz_pictures.h"
#include "core/progress.h"
#include "processing/operation_args.h"

using namespace tabrix;

namespace {

constexpr uint64_t kMaxPixels = uint64_t(1) << 18;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const uint32_t w = (mode >> 4) + 1, h = (data[1] & 15) + 1;
    ImageDocument doc = fuzz::makeDocument(mode, w, h);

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
        fuzz::checkMasks(doc);
    }
    return 0;
}
