// TIFF: the detector, the reader (strips and tiles, every compression of the
// codecs, sample layouts and depths converted to 8-bit indexed or 24-bit) and
// the writer (one page, strips, every encoder Tabrix has for TIFF).
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/codec.h"
#include "codecs/jpeg/jpeg.h"
#include "core/filereader.h"
#include "core/image.h"
#include "core/registry.h"
#include "formats/tiff/tiff_directory.h"
#include "formats/tiff/tiff_directory_writer.h"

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
    bool inMemory_ = false;
    uint8_t buffer_[4096];
};

class ReadTIFF : public FileReader {
public:
    explicit ReadTIFF(InStream& stream) : FileReader(stream) {}
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// TIFF compression codes the writer knows.
namespace tiffcode {
constexpr uint16_t kNone = 1;
constexpr uint16_t kCcittRle = 2;
constexpr uint16_t kCcittFax3 = 3;
constexpr uint16_t kCcittFax4 = 4;
constexpr uint16_t kLzw = 5;
constexpr uint16_t kJpeg = 7;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kCcittRleWord = 32771;
constexpr uint16_t kPackBits = 32773;

// The fax codes: bilevel only, and their decoders complete every row.
constexpr bool isCcitt(uint32_t c) { return c == kCcittRle || c == kCcittFax3 || c == kCcittFax4 || c == kCcittRleWord; }
}  // namespace tiffcode

// The writer's choices as a value (see PngSaveOptions for why).
struct TiffSaveOptions {
    TiffByteOrder byteOrder = TiffByteOrder::Intel;
    // 0: 4,096 bytes a strip, 1: 8,192, 2: 16,384, 3: 32,768, 4: one strip; others 8,192.
    uint32_t stripSize = 3;
    uint32_t compressionBilevel = tiffcode::kNone;
    uint32_t compressionColour = tiffcode::kNone;
    bool blackIsZero = false;  // for bilevel and grey pictures; white is zero otherwise
    bool predictor = false;    // horizontal differencing, with LZW and 8-bit samples only
    uint32_t t4Options = 0;    // bit 0 2-D coding, bit 1 uncompressed mode, bit 2 fill to byte boundary
    uint32_t t6Options = 0;    // bit 1 uncompressed mode
    JpegCompressOptions jpeg;

    // SaveOptions\TIFF\... and SaveOptions\JFIF\... for the JPEG strips.
    static TiffSaveOptions fromSettings();
    // The bytes in a strip the strip size stands for; 0xFFFFFFFF for one strip.
    uint32_t stripBytes() const;
};

// How the picture is stored.
enum class TiffLayout : uint8_t { Bilevel, Grey, GreyAlpha, Palette4, Palette8, Rgb, RgbAlpha };

// What the writer decided for a picture and options, before any row is written.
struct TiffPlan {
    TiffLayout layout = TiffLayout::Rgb;
    uint16_t compression = tiffcode::kNone;  // as written into the file
    uint16_t photometric = 2;
    uint16_t bitsPerSample = 8;
    uint16_t samplesPerPixel = 3;
    bool predictor = false;
    uint32_t rowsPerStrip = 0;
    // Image index to the value stored (bilevel, grey and palette layouts).
    uint8_t table[256] = {};
};

class ImageDocument;
TiffPlan planTiff(const ImageDocument& document, const TiffSaveOptions& options);

// Of the entries of a TIFF that was read (page directory and its Exif, GPS
// and Interoperability directories), those that are written again with a
// picture of `plan`'s layout and width x height: descriptive tags kept,
// Orientation reset to 1, the Exif pixel dimensions set to the new ones, an
// ICC profile only when its colour space is the one written, and the layout
// tags of the old file dropped (they are written fresh).
std::vector<TiffRawEntry> copyableTiffEntries(std::span<const TiffRawEntry> entries, const TiffPlan& plan,
                                              uint32_t width, uint32_t height);

// The TIFF tags among a document's file-information items, as raw entries
// for copyableTiffEntries; values cut short when they were read are left out.
std::vector<TiffRawEntry> tiffEntriesOfItems(const InfoItemList* items);

// A picture's resolution as TIFF stores it: ResolutionUnit 1 (none), 2
// (inch) or 3 (centimetre), with the values in that unit.
struct TiffResolution {
    double x, y;
    uint16_t unit;
};
TiffResolution tiffResolution(const Resolution& resolution);

// The fraction nearest v with 32-bit numerator and denominator, v clamped
// to 0..2^32-1: a RATIONAL value for resolutions.
void toTiffRational(double v, uint32_t* num, uint32_t* den);

class WriteTIFF : public FileWriter {
public:
    WriteTIFF(OutStream& stream, TiffSaveOptions options) : FileWriter(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;
    uint32_t capabilities() const override { return kStoresMask; }

    // Entries copied from the file the document came from; see copyableTiffEntries.
    void setCopiedEntries(std::vector<TiffRawEntry> entries) { copied_ = std::move(entries); }

private:
    TiffSaveOptions options_;
    std::vector<TiffRawEntry> copied_;
};

}  // namespace tabrix
