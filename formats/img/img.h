// GEM Paint images: a header of big-endian words (version, header length,
// planes, pattern length, pixel size in micrometres, width, height), the
// optional "XIMG" colour table, then scan lines of bit planes coded as
// pattern, solid, literal and scan-line repeat runs. Detector, reader (1 to 8
// planes) and writer (1 plane).
#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class IMGERROR : uint32_t {
    DataIntegrity = 0,  // a scan-line repeat without its 0xFF mark
    Invalid = 1,        // a header too short, a size or pattern length of 0
    Planes = 2,         // more than 8 planes
};

class DetectIMG : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

class ReadIMG : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// One plane, the picture reduced to black and white.
class WriteIMG : public FileWriter {
public:
    using FileWriter::FileWriter;
    void write(ImageDocument& document, Progress& progress) override;
};

}  // namespace tabrix
