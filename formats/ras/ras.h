// Sun raster files: depths 1, 8, 24 and 32, the old, standard, byte-encoded
// and RGB types, with or without an RGB colour map.
#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class RASERROR : uint32_t {
    UnsupportedBitCount = 0,
    UnsupportedType = 1,      // TIFF, IFF, experimental and unknown types
    UnsupportedColormap = 2,  // raw or unknown map types, maps above 256 colours or not whole colours
};

class DetectRAS : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

class ReadRAS : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

struct RasSaveOptions {
    bool encode = false;  // byte-encoded (run-length) instead of standard

    // SaveOptions\RAS\Encode.
    static RasSaveOptions fromSettings();
};

class WriteRAS : public FileWriter {
public:
    WriteRAS(OutStream& stream, RasSaveOptions options) : FileWriter(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;

private:
    RasSaveOptions options_;
};

}  // namespace tabrix
