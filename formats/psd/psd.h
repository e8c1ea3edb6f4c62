// Layered paint documents in their flattened form: the reader takes the
// composite image after the layer section, the writer writes a composite
// image without layers.
#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class PSDERROR : uint32_t {
    DataIntegrity = 0,           // zero sides or channels, too few channels, a bad palette or row
    UnsupportedBitCount = 1,     // depth other than 1, 8, 16, or 1-bit outside bitmap mode
    UnsupportedColorMode = 2,    // modes 5, 6 and anything above 9
    UnsupportedCompression = 3,  // anything but raw and PackBits
};

enum class PSDWRITEERROR : uint32_t {
    TooLarge = 1,  // a side above 30,000 pixels
};

class DetectPSD : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

class ReadPSD : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

struct PsdSaveOptions {
    bool encode = true;  // PackBits rows; off writes raw planes

    // SaveOptions\PSD\Encode.
    static PsdSaveOptions fromSettings();
};

class WritePSD : public FileWriter {
public:
    WritePSD(OutStream& stream, PsdSaveOptions options) : FileWriter(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;

private:
    PsdSaveOptions options_;
};

// The largest side the format's version 1 allows.
constexpr uint32_t kPsdMaxSide = 30000;

}  // namespace tabrix
