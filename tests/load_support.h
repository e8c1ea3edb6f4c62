// A document loaded from bytes in memory through the whole load pipeline,
// with the message it gave.
#pragma once
#include <cstdint>
#include <string>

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

}  // namespace testsupport
