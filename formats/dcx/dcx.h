// The fax container of PCX pages: a table of page offsets, then the pages.
#pragma once
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

class DetectDCX : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// The page named by the document, decoded as PCX; errors are PCXERROR.
class ReadDCX : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// One black and white page, fitted into 1728 x 2200 when larger.
class WriteDCX : public FileWriter {
public:
    using FileWriter::FileWriter;
    void write(ImageDocument& document, Progress& progress) override;
};

constexpr uint32_t kDCXMagic = 987654321;
constexpr uint32_t kDCXMaxPages = 1024;
// Larger pictures are fitted into this page.
constexpr uint32_t kDCXPageWidth = 1728, kDCXPageHeight = 2200;

}  // namespace tabrix
