// Utah RLE: a little-endian header (position, size, flags, channels, bits,
// colour map shape), background, colour map and comments, then opcodes that
// pick a channel, skip lines or pixels and lay runs or literal bytes. Rows
// go bottom up. Detector, reader (1 to 3 channels of 8 bits plus alpha,
// colour maps) and writer.
#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class RLEUERROR : uint32_t {
    Invalid = 0,        // a size of 0 or a colour map of more than 8 bits
    DataIntegrity = 1,  // opcodes outside the picture, unknown opcodes, a missing end
    Channels = 2,       // no channel or more than 3
    BitCount = 3,       // samples of other than 8 bits
};

class DetectRLEU : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

class ReadRLEU : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// True colour as three channels; an indexed picture as one channel, through
// a colour map unless its palette is the grey ramp.
class WriteRLEU : public FileWriter {
public:
    using FileWriter::FileWriter;
    void write(ImageDocument& document, Progress& progress) override;
};

}  // namespace tabrix
