// Photo CD image packs: the picture in PhotoYCC at 192 x 128 (Base/16),
// 384 x 256 (Base/4) and 768 x 512 (Base) as plain 4:2:0 planes in fixed
// sectors, then 1536 x 1024 (4Base) and 3072 x 2048 (16Base) as
// Huffman-coded differences from the next smaller level enlarged; 6144 x 4096
// (64Base) the same way in a companion folder (formats/pcd/ipe.h).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "core/filereader.h"
#include "core/registry.h"

namespace tabrix {

// Thrown by the reader; the values are given with it.
enum class PCDERROR : uint32_t {
    DataIntegrity = 0,
    LineLength = 1,        // a line's codes do not fit it
    LineTag = 2,           // a line header names a plane the pack has no table for
    LineNumber = 3,        // a line number past the picture
    MissingSynch = 4,      // no synch mark where a line must start
    HuffmanTable = 5,      // a code longer than 16 bits, codes that overlap
    MissingLuminance = 6,  // a pack without a single luminance line
    DescriptorCount = 7,   // 64Base: not one plane or three, or descriptors past INFO.IC
    FileNameCount = 8,     // 64Base: not 1 to 10 residual files, or fewer than the planes
    FileCount = 9,         // 64Base: a sequence in a file past the named ones
};

class DetectPCD : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// Decodes the largest level the pack holds (the smallest that covers a
// thumbnail), turned upright, 64Base when the disc's companion folder holds
// it. A damaged 4Base, 16Base or 64Base leaves the largest sound level in
// the document and throws the damage's error.
class ReadPCD : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

namespace photocd {

constexpr uint32_t kSector = 2048;
constexpr uint32_t kAttributesOffset = 3586;  // rotation in bits 0-1, highest level in bits 2-3
constexpr uint32_t kBase16Sector = 4, kBase4Sector = 23, kBaseSector = 96;
constexpr uint32_t k4BaseTableSector = 388;
// The 16Base tables begin this many sectors past the one the 4Base end mark ends in.
constexpr uint32_t k16BaseTableGap = 13;

// Luminance and the two chrominance planes of one level, chrominance at half
// the size each way.
struct Planes {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> y, c1, c2;
    void resize(uint32_t w, uint32_t h);
};

// Twice the size each way: even samples kept, odd ones the rounded-up mean
// of their neighbours, the last row and column repeated.
void enlarge(const uint8_t* in, uint32_t width, uint32_t height, uint8_t* out);

// The next level's planes: these enlarged, waiting for their residuals.
Planes enlarged(const Planes& from);

// Applies the Huffman-coded differences of one pack to planes already
// holding the enlarged smaller level. data starts at the pack's tables;
// `tables` is 1 (luminance only) or 3. Throws PCDERROR or INFILEERROR
// EndOfFile; returns the offset in data just past the end mark.
uint64_t applyResiduals(const uint8_t* data, size_t size, uint32_t tables, Planes& planes);

// PhotoYCC to blue, green, red, one output row; chrominance already at full width.
void yccToBgr(const uint8_t* y, const uint8_t* c1, const uint8_t* c2, uint32_t width, uint8_t* bgr);

}  // namespace photocd

}  // namespace tabrix
