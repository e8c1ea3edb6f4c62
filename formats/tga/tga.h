// Targa: detector, reader (colour-mapped, true colour and grey, raw and
// run-length, any origin, interleaved, with alpha and the version 2 footer)
// and writer with its save options.
#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class TGAERROR : uint32_t {
    UnsupportedColormap = 0,  // colour-map entries of a size the reader cannot widen
    DataIntegrity = 1,        // a zero side
    Invalid = 2,              // image type, depth or interleave the format does not have
    ColormapTooLarge = 3,     // first index + length above 256
};

enum class TGAWRITEERROR : uint32_t {
    TooLarge = 1,  // a side above 65535 pixels
};

class DetectTGA : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

class ReadTGA : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// The writer's choices, given to it as a value.
struct TgaSaveOptions {
    bool encode = false;        // run-length packets
    bool fullColorMap = false;  // 256-entry maps, and grey pictures mapped too
    bool bottomToTop = false;   // rows stored bottom row first
    bool rightToLeft = false;   // each row stored right to left
    uint32_t interlace = 0;     // 0 none, 1 every second row, 2 every fourth row

    // SaveOptions\TGA\Encode, FullColorMap, BottomToTop, RightToLeft and InterlaceType.
    static TgaSaveOptions fromSettings();
};

class WriteTGA : public FileWriter {
public:
    WriteTGA(OutStream& stream, TgaSaveOptions options) : FileWriter(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;
    uint32_t capabilities() const override { return kStoresMask; }

private:
    TgaSaveOptions options_;
};

// Where the k-th stored row of a picture of `height` rows goes, counted in
// storage direction: interlace 1 stores rows 0, 2, 4, ... then 1, 3, ...;
// interlace 2 takes every fourth row in four passes.
class TgaRowOrder {
public:
    TgaRowOrder(uint32_t height, uint32_t interlace);
    uint32_t next();

private:
    uint32_t height_, step_, pass_ = 0, line_ = 0;
};

}  // namespace tabrix
