// MacPaint: a 512-byte header (version, 38 fill patterns, reserved bytes),
// then 720 rows of 576 pixels, each row 72 bytes packed on its own with
// PackBits, 1 for black. Detector, reader and writer.
#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class MACPERROR : uint32_t {
    DataIntegrity = 0,  // a packet running past its row
};

namespace macpaint {
constexpr uint32_t kWidth = 576;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kRowBytes = kWidth / 8;
constexpr uint32_t kHeaderSize = 512;
}  // namespace macpaint

class DetectMACP : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

class ReadMACP : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// The picture reduced to black and white on the fixed page: its top left
// part when larger, white around it when smaller.
class WriteMACP : public FileWriter {
public:
    using FileWriter::FileWriter;
    void write(ImageDocument& document, Progress& progress) override;
};

}  // namespace tabrix
