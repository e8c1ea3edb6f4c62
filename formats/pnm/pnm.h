#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

// Thrown by the reader.
enum class PNMERROR : uint32_t {
    DataIntegrity = 0,
    Invalid = 1,  // a header Tabrix cannot read (tuple type, depth)
};

class DetectPNM : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    // A reader for PAM (P7) files; the P1 ... P6 forms have none yet.
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// PAM files of the tuple types BLACKANDWHITE, GRAYSCALE and RGB, each also
// with "_ALPHA", at any MAXVAL, into an 8-bit indexed or 24-bit image with the
// alpha samples as the document's alpha mask.
class ReadPAM : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

}  // namespace tabrix
