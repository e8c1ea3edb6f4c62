#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class WBMPERROR : uint32_t {
    Invalid = 0,  // a type other than 0, or a size field that never ends
};

class DetectWBMP : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// Type 0 (uncompressed bilevel) into the black-first palette: a set bit is white.
class ReadWBMP : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// Reduced to black and white; a pixel is white when its palette entry's blue
// byte is 128 or more.
class WriteWBMP : public FileWriter {
public:
    using FileWriter::FileWriter;
    void write(ImageDocument& document, Progress& progress) override;
};

}  // namespace tabrix
