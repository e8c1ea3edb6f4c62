// TIFF: detector and reader (strips and tiles, every compression of the
// codecs, sample layouts and depths converted to 8-bit indexed or 24-bit).
#pragma once
#include <cstdint>
#include <memory>

#include "codecs/codec.h"
#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

class DetectTIFF : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// The bytes of one strip or tile: from its offset, at most its byte count
// (length 0: up to the end of the file). With reverseBits every byte comes
// with its bit order reversed (FillOrder 2); otherwise the window is the
// stream's own buffer.
class ReadTIFF_DataSource : public DecompressionMethod::DataSource {
public:
    ReadTIFF_DataSource(InStream& stream, int64_t offset, uint64_t length, bool reverseBits);
    uint32_t fill() override;
    void end() override;

private:
    InStream& stream_;
    uint64_t left_;
    bool bounded_;
    bool reverse_;
    uint8_t buffer_[4096];
};

class ReadTIFF : public FileReader {
public:
    explicit ReadTIFF(InStream& stream) : FileReader(stream) {}
    void read(ImageDocument& document, ReadProgress& progress) override;
};

}  // namespace tabrix
