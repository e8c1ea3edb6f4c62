// The palette file reader over arbitrary bytes: it refuses with PALERROR or
// gives 1 to 256 colours, which survive a write in either form and a second
// read unchanged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/image.h"
#include "core/streams.h"
#include "processing/palette_file.h"

using namespace tabrix;

namespace {

bool same(const Palette& a, const Palette& b) {
    if (a.count() != b.count()) return false;
    for (uint32_t i = 0; i < a.count(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A small buffer makes lines cross refills.
    MemoryInStream in(data, size, size % 2 ? 16 : 0);
    Palette palette;
    try {
        palette = readPalette(in);
    } catch (PALERROR) {
        return 0;
    }
    if (palette.count() < 1 || palette.count() > 256) std::abort();
    for (PaletteFileForm form : {PaletteFileForm::Jasc, PaletteFileForm::Tabrix}) {
        MemoryOutFile out;
        writePalette(palette, out, form);
        const std::vector<uint8_t>& text = out.data();
        MemoryInStream again(text.data(), text.size());
        if (!same(readPalette(again), palette)) std::abort();
    }
    return 0;
}
