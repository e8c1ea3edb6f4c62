#include <algorithm>

#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_directory.h"

namespace tabrix {

namespace {
// More samples than any reader accepts; bounds the bits-per-sample list.
constexpr uint32_t kMaxSamples = 256;
// Entries come in ascending tag order and the tags read here are all below
// 300, so they are among the first; a page directory has a few dozen entries,
// and each one looked at may cost two seeks.
constexpr uint32_t kMaxEntries = 256;
}  // namespace

std::unique_ptr<FileReader> DetectTIFF::createReader(InStream& stream) const {
    return std::make_unique<ReadTIFF>(stream);
}

[[gnu::hot]] bool DetectTIFF::detect(InStream& stream, DetectResult* result) const {
    TiffDirectoryReader dir(stream);
    if (!dir.readHeader() || !dir.readNextDirectory()) return false;

    uint32_t width = 0, height = 0, compression = 1, orientation = 1, samples = 1;
    // Without the tag every sample has the TIFF default of 1 bit.
    std::vector<uint32_t> bitsPerSample{1};
    double xResolution = 0, yResolution = 0;
    for (uint32_t n = 0; n < kMaxEntries && dir.nextEntry(); ++n) {
        const TiffEntry& e = dir.current();
        switch (e.tag) {
            case 256: width = dir.integer().value_or(0); break;
            case 257: height = dir.integer().value_or(0); break;
            case 258: {
                auto bits = dir.integers(kMaxSamples);
                if (!bits.empty()) bitsPerSample = std::move(bits);
                break;
            }
            case 259: compression = dir.integer().value_or(compression); break;
            case 274: orientation = dir.integer().value_or(orientation); break;
            case 277: samples = dir.integer().value_or(samples); break;
            case 282:
            case 283:
                if (e.type == kTiffRational && e.count > 0) {
                    const double r = dir.doubles(1).front();
                    (e.tag == 282 ? xResolution : yResolution) = r;
                }
                break;
            default: break;
        }
    }
    if (width == 0 || height == 0) return false;

    uint64_t bits = 0;
    for (uint32_t b : bitsPerSample) bits += b;
    if (samples > bitsPerSample.size()) bits += uint64_t(samples - bitsPerSample.size()) * bitsPerSample.back();

    // Low-resolution fax pages are stored with every other row.
    if ((compression == 3 || compression == 4) && xResolution > 0 && yResolution > 0 &&
        2 * yResolution < xResolution)
        height = height > UINT32_MAX / 2 ? UINT32_MAX : height * 2;
    if (orientation >= 5 && orientation <= 8) std::swap(width, height);

    if (result) {
        result->width = width;
        result->height = height;
        result->bitsPerPixel = uint32_t(std::min<uint64_t>(bits, UINT32_MAX));
        result->formatCode = "TIFF";
    }
    return true;
}

}  // namespace tabrix
