// A format's reader and writer: the two ends of the pipelines.
#pragma once
#include <cstdint>
#include <memory>

#include "core/formatcode.h"
#include "core/progress.h"
#include "core/streams.h"

namespace tabrix {

class ImageDocument;

// What a load may choose besides the page: a job keeps its own, so two loads
// in one process never see each other's choices.
struct LoadOptions {
    bool animate = true;  // compose multi-image files into an animation

    // Loading\Animate and the rest from the settings store.
    static LoadOptions fromSettings();
};

class FileReader {
public:
    explicit FileReader(InStream& stream) : stream_(stream) {}
    virtual ~FileReader() = default;
    // Decodes the page document.pageNumber (or the icon nearest
    // document.thumbnailSize) into the document. Throws the format's error
    // enumeration, INFILEERROR or IMAGEERROR; what was decoded stays.
    virtual void read(ImageDocument& document, ReadProgress& progress) = 0;

    // Set by the load core before read.
    void setOptions(const LoadOptions& options) { options_ = options; }
    const LoadOptions& options() const { return options_; }

protected:
    InStream& stream_;
    LoadOptions options_;
};

class FileWriter {
public:
    // Capability bits: any of bits 0 to 2 set means the writer stores a
    // transparency mask; bit 2 means it also stores a pointer mask.
    static constexpr uint32_t kStoresMask = 1u << 0;
    static constexpr uint32_t kStoresPointerMask = 1u << 2;
    static constexpr uint32_t kMaskBits = 7u;
    // Writes every frame of a document's animation, not only its picture.
    static constexpr uint32_t kStoresAnimation = 1u << 3;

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
