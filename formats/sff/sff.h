// The Structured Fax File: pages of modified-Huffman lines in records, with
// the bits of each byte least significant first. Detector, reader (any page)
// and writer (one page).
#pragma once
#include <cstdint>
#include <memory>

#include "codecs/codec.h"
#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class SFFERROR : uint32_t {
    Invalid = 0,        // not "Sfff"
    DataIntegrity = 1,  // a line length of 0, a page without lines, a coding error
    NoPageHeader = 2,   // the page asked for is not there
    UnknownCoding = 3,  // a page coded other than modified Huffman
};

enum class SFFWRITEERROR : uint32_t {
    TooLarge = 1,  // a side above 65535 pixels
};

class DetectSFF : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// One coded line record as the decoder's window, its bytes turned to the
// decoder's bit order; the window ends with the record.
class ReadSFF_DataSource : public DecompressionMethod::DataSource {
public:
    // Thrown by fill when the line's bytes are used up.
    struct LineEnd {};

    explicit ReadSFF_DataSource(InStream& stream) : stream_(stream) {}
    // The next length bytes of the stream are the line.
    void startLine(uint32_t length);
    // Leaves the stream just after the line, whatever the decoder used.
    void skipRest();
    uint32_t fill() override;

private:
    InStream& stream_;
    uint32_t left_ = 0;  // bytes of the line not yet in the window
    uint8_t buffer_[4096];
};

// Each row the encoder finishes becomes one record: its byte count (or 0 and
// a 16-bit count above 216), then the bytes with their bits reversed.
class WriteSFF_DataDest : public CompressionMethod::DataDest {
public:
    explicit WriteSFF_DataDest(OutStream& stream);
    void flush() override;
    // Writes the bytes gathered since the last call as one line record.
    void endLine();

private:
    OutStream& stream_;
    // A line of 65535 pixels takes at most six bits a pixel plus its make-up codes.
    uint8_t buffer_[65536];
};

class ReadSFF : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

class WriteSFF : public FileWriter {
public:
    using FileWriter::FileWriter;
    void write(ImageDocument& document, Progress& progress) override;
};

}  // namespace tabrix
