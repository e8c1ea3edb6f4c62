#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/format.h"
#include "core/registry.h"

namespace tabrix {

// Thrown by the readers.
enum class PNMERROR : uint32_t {
    DataIntegrity = 0,  // a plain sample that is not a number
    Invalid = 1,        // a header Tabrix cannot read (maxval, tuple type, depth)
};

class DetectPNM : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// P1 ... P6 at any maxval from 1 to 65535: bitmaps into the white-first
// palette, graymaps into the grey palette, pixmaps into 24 bits. Samples of
// maxval 65535 keep their high byte, others are scaled to 255 rounded;
// samples above maxval count as maxval.
class ReadPNM : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// PAM files of the tuple types BLACKANDWHITE, GRAYSCALE and RGB, each also
// with "_ALPHA", at any MAXVAL, into an 8-bit indexed or 24-bit image with the
// alpha samples as the document's alpha mask.
class ReadPAM : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// What a PNM writer writes: bitmap, graymap, pixmap, or (Any) the smallest of
// the three that holds the picture exactly.
enum class PnmKind : uint8_t { Bitmap, Graymap, Pixmap, Any };

struct PnmSaveOptions {
    bool raw = true;  // binary samples (P4 P5 P6); false writes plain text (P1 P2 P3)

    // SaveOptions\<PBM|PGM|PPM|PNM>\RawData.
    static PnmSaveOptions fromSettings(PnmKind kind);
};

class WritePNM : public FileWriter {
public:
    WritePNM(OutStream& stream, PnmKind kind, PnmSaveOptions options)
        : FileWriter(stream), kind_(kind), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;

private:
    PnmKind kind_;
    PnmSaveOptions options_;
};

// Plain text files keep their lines within this many characters, as netpbm's
// readers expect of them.
constexpr size_t kPnmPlainLineLength = 70;

}  // namespace tabrix
