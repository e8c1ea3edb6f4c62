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
#include "fuzz/fuzz_pictures.h"
#include "core/progress.h"
#include "core/strings.h"

using namespace tabrix;

namespace {

constexpr uint64_t kMaxPixels = uint64_t(1) << 18;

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

    ImageDocument doc = fuzz::makeDocument(mode, w, h);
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
        fuzz::checkMasks(doc);
    }
    return 0;
}
