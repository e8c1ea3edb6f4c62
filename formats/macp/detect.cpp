#include <array>

#include "codecs/packbits/packbits.h"
#include "formats/macp/macp.h"

namespace tabrix {

namespace {

constexpr int64_t kMaxFileSize = 53072;
constexpr uint32_t kMaxVersion = 2;
constexpr int64_t kReservedOffset = 308;
constexpr size_t kReservedSize = 204;
constexpr int64_t kDataOffset = 512;
// MacPaint has no magic number: a bounded strict decode of the first rows is
// what tells it apart from any small file with zeros in the right places.
constexpr uint32_t kCheckedRows = 100;
constexpr uint32_t kRowBytes = 72;

}  // namespace

[[gnu::hot]] bool DetectMACP::detect(InStream& stream, DetectResult* result) const {
    // The size limit is also what bounds the decode below (no-op control
    // bytes consume input and give nothing), so an unknown size is a no.
    const int64_t size = stream.size();
    if (size <= 0 || size - stream.base() > kMaxFileSize) return false;
    if (stream.read32BE() > kMaxVersion) return false;
    stream.seek(kReservedOffset);
    std::array<uint8_t, kReservedSize> reserved;
    stream.read(reserved.data(), reserved.size());
    for (uint8_t b : reserved)
        if (b) return false;

    stream.seek(kDataOffset);
    DecompressionMethod::InStreamDS source(stream);
    PackBitsDecode decoder(false);
    decoder.setSource(&source);
    decoder.begin(576, 720);
    std::array<uint8_t, kRowBytes> row;
    // Errors and a short file throw; the detection procedure counts that as no.
    for (uint32_t y = 0; y < kCheckedRows; ++y) decoder.decode(row.data(), kRowBytes);
    decoder.end();

    if (result) *result = {576, 720, 1, FormatCode("PNTG")};
    return true;
}

}  // namespace tabrix
