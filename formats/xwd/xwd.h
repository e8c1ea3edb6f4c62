// X window dumps: X11 (version 7) in every pixmap format and visual class,
// depths 1 to 32, either byte and bit order; X10 (version 6) bitmaps and
// byte pixmaps.
#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class XWDERROR : uint32_t {
    ImageData = 0,  // sizes, rows shorter than their pixels, data outside the file
    UnknownByteOrder = 1,
    UnknownBitOrder = 2,
    UnsupportedChunkSize = 3,  // bitmap unit other than 8, 16 or 32
    UnsupportedBitCount = 4,
    UnsupportedFormat = 5,  // pixmap format, visual class or header size
    InvalidBitmask = 6,     // a zero, overlapping or broken colour mask
    ColormapTooLarge = 7,
    MissingColormap = 8,
};

class DetectXWD : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

class ReadXWD : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

class WriteXWD : public FileWriter {
public:
    using FileWriter::FileWriter;
    void write(ImageDocument& document, Progress& progress) override;
};

}  // namespace tabrix
