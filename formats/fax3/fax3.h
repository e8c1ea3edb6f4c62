// Raw Group 3 fax (one-dimensional rows, each after an EOL): detector,
// reader and writer, and the reduction to black and white that the fax
// writers share.
#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/image.h"
#include "core/registry.h"

namespace tabrix {

enum class FAX3ERROR : uint32_t {
    DataIntegrity = 1,  // a coding error before the end of the data
};

class DetectFAX3 : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// Two passes: the first counts the rows and finds the width most of them
// have, the second decodes into the picture. Rows of a 1728-pixel page of
// fewer than 1200 rows (98 lines per inch) are shown twice.
class ReadFAX3 : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// One page fitted to 1728 pixels, reduced to black and white.
class WriteFAX3 : public FileWriter {
public:
    using FileWriter::FileWriter;
    void write(ImageDocument& document, Progress& progress) override;
};

namespace fax {

constexpr uint32_t kPageWidth = 1728;

// The picture as rows of 0 (white) and 1 (black), width bytes each, top row
// first in memory row height - 1 like any Image: reduced to two colours, a
// pixel is black when its palette entry's blue byte is below 128. Throws
// OUTFILEERROR 0 when progress asks to stop.
Image blackAndWhite(const Image& image, Progress& progress);

}  // namespace fax

}  // namespace tabrix
