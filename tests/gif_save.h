// A GIF written to memory, with the message a refused save gives.
#pragma once
#include <cstdint>
#include <vector>

#include "core/image.h"
#include "core/progress.h"
#include "core/streams.h"
#include "formats/gif/gif.h"
#include "formats/registry.h"

namespace testsupport {

struct GifWritten {
    std::vector<uint8_t> bytes;
    uint32_t message = 0;
};

inline GifWritten saveGif(tabrix::ImageDocument doc, const tabrix::GifSaveOptions& options = {}) {
    tabrix::MemoryOutFile out;
    tabrix::Progress progress;
    GifWritten w;
    try {
        tabrix::WriteGIF(out, options).write(doc, progress);
    } catch (...) {
        w.message = tabrix::builtinFormats().messageForSaveException();
    }
    w.bytes = out.data();
    return w;
}

}  // namespace testsupport
