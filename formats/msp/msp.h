// Microsoft Paint: a 32-byte header of 16-bit words whose XOR is 0, then
// rows of 1-bit pixels, 1 for white: stored as they are in version 1
// ("DanM"), and in version 2 ("LinS") each row run-length coded after a map
// of the rows' coded lengths. Detector, reader and version 2 writer.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class MSPERROR : uint32_t {
    NotMsp = 0,         // no key, a size of 0 or a header whose checksum fails
    DataIntegrity = 1,  // a row longer than its run data, runs past the row
};

class DetectMSP : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

class ReadMSP : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// Version 2, the picture reduced to black and white.
class WriteMSP : public FileWriter {
public:
    using FileWriter::FileWriter;
    void write(ImageDocument& document, Progress& progress) override;
};

namespace msp {

// One row's bytes run-length coded: a count byte n > 0 and n bytes as they
// are, or 0, a count and the byte to repeat. Appends to out.
void packRow(const uint8_t* row, uint32_t length, std::vector<uint8_t>& out);

}  // namespace msp

}  // namespace tabrix
