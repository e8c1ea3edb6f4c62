// The whole load pipeline over arbitrary bytes: detection, text decoders, the
// embedded-image scan and every reader. Never crashes, hangs or allocates
// without bound.
#include <cstddef>
#include <cstdint>

#include "formats/registry.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/streams.h"
#include "platform/settings_file.h"

namespace {

// Stops a runaway reader after a generous number of progress reports.
class BoundedProgress : public tabrix::ReadProgress {
public:
    bool step(uint32_t, uint32_t) override { return ++steps_ > 1000000; }

private:
    uint64_t steps_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Defaults only: the fuzzer must not depend on the user's settings.
    tabrix::settings::setFilePath("/nonexistent-tabrix-fuzz/Tabrix.INI");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The size picks the page and the thumbnail mode, so page selection and
    // the shortened scans are reached without touching the bytes.
    const size_t selector = size % 8;
    tabrix::MemoryInStream stream(data, size, 4096);
    tabrix::ImageDocument document;
    document.pageNumber = 1 + (selector & 3);
    document.thumbnailSize = (selector & 4) ? 64 : 0;
    BoundedProgress progress;
    tabrix::loadDocument(tabrix::builtinFormats(), stream, document, progress);
    // Whatever was decoded must be a consistent image.
    const tabrix::Image& img = document.image();
    if (img.hasPixels() && img.byteSize() != img.bytesPerRow() * img.height()) __builtin_trap();
    return 0;
}
