// FITS primary images: BITPIX 8, 16, 32, -32 and -64 with two axes (grey)
// or three with three planes (red, green, blue), scaled to 8 bits through
// BZERO, BSCALE and the data range. The first stored row is the bottom one.
#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class FITSERROR : uint32_t {
    UnsupportedNaxis = 1,   // NAXIS other than 2 or 3, or an empty axis
    UnsupportedPlanes = 2,  // NAXIS3 other than 1 or 3
    UnsupportedBitpix = 3,
    DataIntegrity = 4,  // no readable header
};

class DetectFITS : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

class ReadFITS : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

class WriteFITS : public FileWriter {
public:
    using FileWriter::FileWriter;
    void write(ImageDocument& document, Progress& progress) override;
};

}  // namespace tabrix
