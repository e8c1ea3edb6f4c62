// Lossless turns and mirrors of JPEG files: the quantised DCT coefficients
// are moved block by block (and negated or transposed inside each block), so
// the picture loses nothing. The caller owns the files; this works from the
// file's bytes to an output stream.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/progress.h"
#include "core/streams.h"

namespace tabrix {

// The transformation codes: 0 takes the one the EXIF orientation asks for.
enum class JpegTransform : uint32_t {
    FromExif = 0,
    MirrorLeftRight = 1,
    MirrorTopBottom = 2,
    Transpose = 3,   // across the top-left to bottom-right diagonal
    Transverse = 4,  // across the other diagonal
    Rotate90 = 5,    // clockwise
    Rotate180 = 6,
    Rotate270 = 7,
};

struct JpegTransformOptions {
    bool optimize = true;  // optimised Huffman tables (SaveOptions\JFIF\Entropy)
    // Speed only; the file is the same either way. Count a sequential
    // result's symbols here rather than in a second pass of the library's
    // coder; code a progressive result's scans on two threads.
    bool countSymbolsFirst = true;
    bool splitProgressiveScans = true;
    // Refuse, writing nothing, when edge blocks cannot be moved whole.
    bool perfect = false;
    // Bound on the coefficient arrays of source and result together.
    uint64_t memoryLimit = uint64_t(1) << 30;

    // SaveOptions\JFIF\Entropy.
    static JpegTransformOptions fromSettings();
};

struct JpegTransformResult {
    JpegTransform applied = JpegTransform::FromExif;  // FromExif: nothing was done
    bool refused = false;  // perfect was asked for and cannot be had
    uint32_t width = 0, height = 0;  // of the result (of the source when nothing was done)
    // Pixel columns and rows of the source picture dropped at its right and
    // bottom edges because their partial blocks could not be moved.
    uint32_t droppedColumns = 0, droppedRows = 0;

    bool nothingToDo() const { return applied == JpegTransform::FromExif; }
};

// The code that makes a picture with this EXIF orientation upright; none
// for 1 and for values outside 1..8.
std::optional<JpegTransform> transformForOrientation(uint32_t orientation);

// The orientation in the first APP1 "Exif" segment of a JPEG datastream,
// wherever it stands among the markers before the frame; none when there is
// no such segment or it holds no readable Orientation.
std::optional<uint32_t> jpegExifOrientation(std::span<const uint8_t> jpeg);

// Transforms the datastream in `jpeg` and writes the result to out: the same
// quantisation, sampling and colour space, progressive when the source is,
// every APPn and COM segment in its order (the first Exif block with
// Orientation 1 and the new pixel dimensions), then whatever followed the
// source's end of image. Writes nothing when there is nothing to do or the
// result is refused. Throws JFIFERROR for a source the library rejects and
// for any warning that means lost data; OUTFILEERROR 0 when progress asks
// to stop; what out throws.
JpegTransformResult transformJPEG(std::span<const uint8_t> jpeg, JpegTransform code, OutStream& out,
                                  Progress& progress, const JpegTransformOptions& options = {});

}  // namespace tabrix
