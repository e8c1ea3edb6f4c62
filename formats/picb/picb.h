// Bio-Rad PIC confocal stacks: a 76-byte header, then the sections of 8- or
// 16-bit grey samples one after the other. Detector and reader (one section
// a page).
#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class PICBERROR : uint32_t {
    Invalid = 0,  // no file id, a size of 0 or an unknown sample format
};

class DetectPICB : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// 16-bit samples keep their high byte.
class ReadPICB : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

}  // namespace tabrix
