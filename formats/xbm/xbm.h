#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class XBMERROR : uint32_t {
    DataIntegrity = 0,  // a value that is not a number, or fewer values than the picture needs
};

class DetectXBM : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// X11 byte arrays and X10 16-bit word arrays, bits least significant first,
// a set bit black, into the white-first palette.
class ReadXBM : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// An X11 byte array, reduced to black and white.
class WriteXBM : public FileWriter {
public:
    using FileWriter::FileWriter;
    void write(ImageDocument& document, Progress& progress) override;
};

}  // namespace tabrix
