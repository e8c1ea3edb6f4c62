#pragma once
#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

class DetectJFIF : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// Decodes a whole JPEG file (any process libjpeg reads, grey, YCbCr, RGB,
// CMYK or YCCK) into an 8-bit grey or 24-bit image, upright by its EXIF
// Orientation; with document.thumbnailSize set, at the reduced size nearest
// above it. A file cut short decodes to its end with a warning.
class ReadJFIF : public FileReader {
public:
    explicit ReadJFIF(InStream& stream) : FileReader(stream) {}
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// Walks marker segments from the stream's position to the first start-of-
// frame marker and reads the frame's size into found. Frame markers are the
// sixteen codes from frameBase up, except frameBase + 4 and frameBase + 12
// (0xC0 for JPEG; Seattle FilmWorks files move them to 0xA0). False for a
// segment length that cannot be right; the end of the data throws.
bool walkToFrameHeader(InStream& stream, uint8_t frameBase, DetectResult& found);

}  // namespace tabrix
