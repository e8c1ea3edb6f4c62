// A document loaded from bytes in memory through the whole load pipeline,
// with the message it gave, and a picture saved the same way.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/streams.h"
#include "formats/registry.h"
#include "tests/test_support.h"

namespace testsupport {

struct Loaded {
    tabrix::ImageDocument doc;
    uint32_t message = 0;
    Rgba picture() const { return toRgba(doc.image(), doc.alphaMask); }
};

inline Loaded load(const Bytes& bytes, uint32_t page = 1, uint32_t bufferSize = 0) {
    Loaded r;
    r.doc.pageNumber = page;
    tabrix::MemoryInStream s(bytes.data(), bytes.size(), bufferSize);
    tabrix::ReadProgress quiet;
    r.message = tabrix::loadDocument(tabrix::builtinFormats(), s, r.doc, quiet);
    return r;
}

inline Loaded loadFile(const std::string& path) { return load(readFile(path)); }

// A document saved through the whole save pipeline into memory, as --convert
// writes it: the bytes, the message, and the code it was saved as.
struct Saved {
    Bytes bytes;
    uint32_t message = 0;
    tabrix::FormatCode code;
};

inline Saved saveToMemory(tabrix::ImageDocument doc, tabrix::FormatCode code,
                          const tabrix::SaveOptions& options = tabrix::SaveOptions{}) {
    tabrix::MemoryOutFile out;
    tabrix::Progress progress;
    Saved s;
    s.message = tabrix::saveDocument(tabrix::builtinFormats(), doc, code, out, progress, options);
    s.bytes = out.data();
    s.code = doc.formatCode;
    return s;
}

inline Saved saveToMemory(const tabrix::Image& image, tabrix::FormatCode code,
                          const tabrix::SaveOptions& options = tabrix::SaveOptions{}) {
    tabrix::ImageDocument doc;
    doc.setImage(image);
    return saveToMemory(std::move(doc), code, options);
}

}  // namespace testsupport
