// Writing JPEG files: the picture coded through libjpeg, with a JFIF header
// or a reduced EXIF block, and a comment.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/jpeg/jpeg.h"
#include "core/filereader.h"
#include "core/image.h"
#include "formats/tiff/tiff_directory_writer.h"

namespace tabrix {

// The writer's choices as a value (see PngSaveOptions for why).
struct JfifSaveOptions {
    JpegCompressOptions coding;  // quality, smoothing, optimised Huffman tables
    bool progressive = false;    // the library's simple progression script
    bool exif = true;            // write the EXIF information the document keeps

    // SaveOptions\JFIF\Quality, Smooth, Entropy, Progressive and Exif.
    static JfifSaveOptions fromSettings();
};

// An APP1 segment holds at most this much after its length field.
constexpr uint32_t kMaxJpegSegmentData = 65533;

// The JFIF density fields for a resolution.
struct JfifDensity {
    uint8_t unit = 0;  // 0 aspect ratio only, 1 dots per inch, 2 dots per centimetre
    uint16_t x = 1, y = 1;
};
JfifDensity jfifDensity(const Resolution& resolution);

// The entries of the EXIF block written for a document whose picture is
// width x height: those its TIFF items hold that a JPEG file keeps, the
// resolution taken from the document. Empty when the items hold none.
std::vector<TiffRawEntry> exifEntriesOf(const ImageDocument& document, uint32_t width, uint32_t height);
// "Exif", two zero bytes and the TIFF structure of entries in order.
std::vector<uint8_t> exifBlock(std::span<const TiffRawEntry> entries, TiffByteOrder order);

class WriteJFIF : public FileWriter {
public:
    WriteJFIF(OutStream& stream, JfifSaveOptions options) : FileWriter(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;

private:
    JfifSaveOptions options_;
};

}  // namespace tabrix
