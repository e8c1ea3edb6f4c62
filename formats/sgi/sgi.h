// SGI image files: verbatim or run-length encoded channel planes of 1 or 2
// bytes a sample, 1 to 4 channels (grey, grey and alpha, RGB, RGBA).
#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class SGIERROR : uint32_t {
    Invalid = 0,             // bad magic, dimension, size or channel count
    DataIntegrity = 1,       // run-length rows outside the file or overrunning their row
    ColormapOnly = 2,        // colour map type 3
    UnsupportedColorType = 3,  // dithered and screen colour map types, more than 4 channels
    UnsupportedStorage = 4,
    UnsupportedChannelBytes = 5,
};

enum class SGIWRITEERROR : uint32_t {
    TooLarge = 1,  // a side above 65535 pixels
};

class DetectSGI : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

class ReadSGI : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

struct SgiSaveOptions {
    bool encode = false;  // run-length encoded instead of verbatim

    // SaveOptions\SGI\Encode.
    static SgiSaveOptions fromSettings();
};

class WriteSGI : public FileWriter {
public:
    WriteSGI(OutStream& stream, SgiSaveOptions options) : FileWriter(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;

private:
    SgiSaveOptions options_;
};

}  // namespace tabrix
