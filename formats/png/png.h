// PNG: detector, reader (every standard colour type, depth and interlace) and
// writer (smallest colour type and depth, adaptive filters), with the IDAT
// chunk framing the deflate codec reads and writes through.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/codec.h"
#include "core/errors.h"
#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

enum class PNGERROR : uint32_t {
    NotPNG = 0,
    BadCRC = 1,
    BadIHDRLength = 2,
    ZeroSize = 3,
    BadCompression = 4,
    BadInterlace = 5,
    BadDepth = 6,
    BadColourType = 7,
    BadPLTELength = 8,
    MultipleIHDR = 9,
    MultiplePLTE = 10,
    MultipleGAMA = 11,
    BadFilterType = 12,  // a row's filter byte above 4
    BadFilterMethod = 13,
    NoIHDR = 14,
    NoPLTE = 15,
    NoIDAT = 16,
    BadIDAT = 17,  // another chunk inside the image data
    UnexpectedIDAT = 18,
};

// The CRC table and seven derived ones, so update can take eight bytes a step.
inline constexpr std::array<std::array<uint32_t, 256>, 8> makePngCrcTables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (size_t k = 1; k < 8; ++k) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
    return t;
}
inline constexpr std::array<std::array<uint32_t, 256>, 8> kPngCrcTables = makePngCrcTables();
inline constexpr const std::array<uint32_t, 256>& kPngCrcTable = kPngCrcTables[0];

// The chunk CRC: CRC-32 over type and data, started at all ones.
class PngCrc {
public:
    void reset() { value_ = 0xFFFFFFFFu; }
    void update(const uint8_t* data, size_t n) {
        uint32_t c = value_;
        const auto& t = kPngCrcTables;
        for (; n >= 8; n -= 8, data += 8) {
            const uint32_t lo = c ^ (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                                     uint32_t(data[3]) << 24);
            c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
                t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
        }
        for (; n; --n) c = t[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
        value_ = c;
    }
    uint32_t result() const { return ~value_; }

private:
    uint32_t value_ = 0xFFFFFFFFu;
};

// Where the reader stands in the chunk sequence; shared with the data source.
struct PngChunkState {
    uint32_t left = 0;  // data bytes of the current chunk not yet taken
    PngCrc crc;
};

class DetectPNG : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// The data of consecutive IDAT chunks as one byte window over the stream's
// own buffer, every byte run through the chunk CRC on its way.
class ReadPNG_DataSource : public DecompressionMethod::DataSource {
public:
    ReadPNG_DataSource(InStream& stream, PngChunkState& chunk);
    uint32_t fill() override;
    void end() override;

private:
    InStream& stream_;
    PngChunkState& chunk_;
};

class ReadPNG : public FileReader {
public:
    explicit ReadPNG(InStream& stream) : FileReader(stream) {}
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// The writer's choices, given to it as a value so that writers running side
// by side (a script, parallel batch jobs) each keep their own.
struct PngSaveOptions {
    bool interlace = false;
    bool histogram = false;  // hIST for palette pictures
    bool time = false;       // tIME with the time of writing
    bool useTRNS = true;     // a mask of only 0 and 255 as tRNS, not an alpha channel
    bool grayPLTE = true;    // a grey picture as a palette one when that is smaller

    // SaveOptions\PNG\Interlace, Histogram, Time, UseTRNS and GrayPLTE.
    static PngSaveOptions fromSettings();
};

// Compressed image data leaves in IDAT chunks of this size, the last one
// shorter: nothing is patched afterwards, so a pipe can take the file.
constexpr uint32_t kIdatChunkBytes = 65536;

class WritePNG : public FileWriter {
public:
    WritePNG(OutStream& stream, PngSaveOptions options) : FileWriter(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;
    uint32_t capabilities() const override { return kStoresMask; }

    struct deflateRows {
        // Each time chunkBytes compressed bytes have gathered, they go out as
        // one complete IDAT chunk: length, type, data, CRC.
        class PNGDataDest : public CompressionMethod::DataDest {
        public:
            explicit PNGDataDest(OutStream& stream, uint32_t chunkBytes = kIdatChunkBytes);
            void flush() override;
            // The last chunk, with what is left.
            void end() override;

        private:
            OutStream& stream_;
            std::vector<uint8_t> buffer_;
        };
    };

private:
    PngSaveOptions options_;
};

// Row filters, shared by reader and writer. bpp: bytes per complete pixel
// (at least 1); prev is the row above (zeros for the first row of a pass).
// Both rows must be preceded by bpp zero bytes (the left edge).
void unfilterPngRow(uint8_t type, uint8_t* row, const uint8_t* prev, uint32_t bytes, uint32_t bpp);
void filterPngRow(uint8_t type, const uint8_t* row, const uint8_t* prev, uint8_t* out, uint32_t bytes, uint32_t bpp);
// Sum of residuals read as signed bytes, the adaptive choice's score.
uint64_t pngFilterScore(const uint8_t* residuals, uint32_t bytes);

}  // namespace tabrix
