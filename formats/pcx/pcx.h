// The run-length paint format: detector, reader and writer, and the page
// decoder and encoder that the DCX container shares.
#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/image.h"
#include "core/registry.h"
#include "processing/colour_depth.h"

namespace tabrix {

enum class PCXERROR : uint32_t {
    Invalid = 0,        // a version, coding or plane layout this reader does not know
    DataIntegrity = 1,  // zero sides, bits or planes; lines too short; a page not in a DCX table
};

enum class PCXWRITEERROR : uint32_t {
    TooLarge = 1,  // sides or bytes per line beyond the 16-bit header fields
};

class DetectPCX : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// Reads a 128-byte PCX page header at the stream's position and checks it;
// on yes fills width, height and bits per pixel of found (not the code).
// DCX pages are checked with the same test.
bool checkPCXHeader(InStream& stream, DetectResult& found);

class ReadPCX : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

struct PcxSaveOptions {
    // Keep true colour as three planes; otherwise at most 256 colours.
    bool enable24bit = false;
    uint32_t colourCount = 256;
    ReduceOptions reduce;

    // SaveOptions\PCX\Enable24bit and the ColorConvert\256\ choices.
    static PcxSaveOptions fromSettings();
};

class WritePCX : public FileWriter {
public:
    WritePCX(OutStream& stream, PcxSaveOptions options) : FileWriter(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;

private:
    PcxSaveOptions options_;
};

// Decodes the page whose header starts at position start; end is where the
// page's bytes stop (the trailing 256-colour palette sits just before it).
// The picture goes into the document before its rows are decoded, so a
// truncated page keeps the rows read.
void decodePCXPage(InStream& stream, int64_t start, int64_t end, ImageDocument& document, ReadProgress& progress);

// Writes image as one page at the stream's position: 1 bit for a black and
// white palette, 4 bits for at most 16 entries, else 8 bits; 24-bit as
// three planes.
void encodePCXPage(OutStream& stream, const Image& image, const Resolution& resolution, Progress& progress);

}  // namespace tabrix
