#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class BMPERROR : uint32_t {
    InvalidFile = 0,             // unknown type, header, depth or compression for the depth
    DataIntegrity = 1,           // zero sizes, odd icon heights, masks that do not fit, broken chains
    DataOverrun = 2,             // in the message table only: runs past a row are dropped, not refused
    UnsupportedCompression = 3,  // compression 5 or above 6
};

class DetectBMP : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// Windows and OS/2 bitmaps, bitmap arrays, OS/2 icons and pointers, Windows
// icons and cursors (entries holding PNG data go through the PNG reader).
// The page is document.pageNumber, or with document.thumbnailSize the entry
// nearest that size.
class ReadBMP : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

}  // namespace tabrix
