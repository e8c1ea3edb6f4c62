// A format's reader and writer: the two ends of the pipelines.
#pragma once
#include <cstdint>
#include <memory>

#include "core/formatcode.h"
#include "core/progress.h"
#include "core/streams.h"

namespace tabrix {

class ImageDocument;

class FileReader {
public:
    explicit FileReader(InStream& stream) : stream_(stream) {}
    virtual ~FileReader() = default;
    // Decodes the page document.pageNumber (or the icon nearest
    // document.thumbnailSize) into the document. Throws the format's error
    // enumeration, INFILEERROR or IMAGEERROR; what was decoded stays.
    virtual void read(ImageDocument& document, ReadProgress& progress) = 0;

protected:
    InStream& stream_;
};

class FileWriter {
public:
    // Capability bits: any set means the writer stores a transparency mask;
    // bit 2 means it also stores a pointer mask.
    static constexpr uint32_t kStoresMask = 1u << 0;
    static constexpr uint32_t kStoresPointerMask = 1u << 2;

    explicit FileWriter(OutStream& stream) : stream_(stream) {}
    virtual ~FileWriter() = default;
    // Encodes the document with the format's save options and stores the
    // format code in the document. Throws OUTFILEERROR 0 when progress asks
    // to stop.
    virtual void write(ImageDocument& document, Progress& progress) = 0;
    virtual uint32_t capabilities() const { return 0; }

protected:
    OutStream& stream_;
};

}  // namespace tabrix
