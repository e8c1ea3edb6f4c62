// The script reader over arbitrary bytes, then the script on a small
// picture. A read either refuses with ScriptError or gives operations whose
// written text reads back to the same text; applying them gives a result or
// a refusal (IMAGEERROR, std::invalid_argument), never a crash, and the
// picture and its masks always agree in size.
//
// Byte 0: bit 0 indexed (else true colour), bit 1 a grey palette, bit 2 an
// alpha mask, bit 3 a pointer mask, bits 4-7 the picture's width - 1 (the
// height is byte 1's low four bits + 1; bit 4 of byte 1 reads through a
// 16-byte buffer). The rest is the script file. At most eight operations are
// applied; Filter lines are left out (they read files), and operations whose
// result would pass a quarter megapixel are refused here only, so the
// fuzzer's memory and time stay bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/script.h"
#include "core/image.h"
#include "core/progress.h"
#include "core/strings.h"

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
        for (uint32_t x = 0; x < n; ++x)
            img.mutableRow(r)[x] = uint8_t((x * 37 + r * 11) % ((mode & 1) && !(mode & 2) ? 37 : 256));
    return img;
}

Image makeMask(uint32_t w, uint32_t h, uint32_t seed) {
    Image m = Image::indexed(w, h, GreyPalette());
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; ++x) m.mutableRow(r)[x] = uint8_t((x + r + seed) * 29);
    return m;
}

// The size an operation would ask for, where it can be told in advance.
uint64_t askedPixels(const ScriptOperation& op, const ImageDocument& doc) {
    const Image& image = doc.image();
    switch (op.code) {
        case ConvertOperation::Code::Resize: {
            const auto [w, h] = scriptResizeSize(doc, *op.as<ConvertOperation::ResizeParams>());
            return uint64_t(w) * h;
        }
        case ConvertOperation::Code::Rotate: {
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

std::string text(const Script& script, bool& refused) {
    MemoryOutFile out;
    try {
        writeScript(script, out);
    } catch (const ScriptError&) {
        refused = true;  // a line that grew past the limit with the keys filled in
        return {};
    }
    const std::vector<uint8_t>& b = out.data();
    return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const uint32_t w = (mode >> 4) + 1, h = (data[1] & 15) + 1;

    MemoryInStream in(data + 2, size - 2, (data[1] & 16) ? 16 : 0);
    Script script;
    try {
        script = readScript(in);
    } catch (const ScriptError& e) {
        if (e.message != msg::ScriptCannotRead) std::abort();
        return 0;
    }
    bool refused = false;
    const std::string first = text(script, refused);
    if (!refused) {
        MemoryInStream again(reinterpret_cast<const uint8_t*>(first.data()), first.size());
        const Script back = readScript(again);
        if (back.size() != script.size() || text(back, refused) != first) std::abort();
    }

    ImageDocument doc;
    doc.setImage(makePicture(mode, w, h));
    if (mode & 4) doc.alphaMask = makeMask(w, h, 1);
    if (mode & 8) doc.pointerMask = makeMask(w, h, 2);
    Progress progress;
    size_t applied = 0;
    for (const ScriptOperation& op : script) {
        if (op.code == ConvertOperation::Code::Filter) continue;
        if (++applied > 8 || askedPixels(op, doc) > kMaxPixels) return 0;
        try {
            applyScriptOperation(doc, op, &progress);
        } catch (IMAGEERROR) {
        } catch (const std::invalid_argument&) {
        }
        check(doc);
    }
    return 0;
}
