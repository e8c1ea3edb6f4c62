// The slideshow reader over arbitrary bytes; what it reads must survive a
// write and a second read unchanged.
#include <cstdint>
#include <cstdlib>

#include "core/settings.h"
#include "core/streams.h"
#include "platform/settings_file.h"
#include "slideshow/slideshow.h"

using namespace tabrix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    settings::setFilePath("/nonexistent-tabrix-fuzz/Tabrix.INI");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A small buffer makes lines cross refills.
    MemoryInStream in(data, size, size % 2 ? 16 : 0);
    std::vector<Slide> slides = readSlideshow(in, "/show");
    MemoryOutFile out;
    writeSlideshow(out, slides);
    const std::vector<uint8_t>& text = out.data();
    MemoryInStream again(text.data(), text.size());
    if (readSlideshow(again, "/show") != slides) std::abort();
    return 0;
}
