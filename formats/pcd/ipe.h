// The 64Base image pack extension of Pro discs: 6144 x 4096 as Huffman-coded
// differences from 16Base enlarged, kept outside the pack in
// <disc>/PHOTO_CD/IPE/IMGnnnn/64BASE/: INFO.IC describes the planes, the
// tables and where each coded sequence starts in the residual files beside it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/pcd/huffman.h"
#include "formats/pcd/pcd.h"

namespace tabrix::photocd {

// INFO.IC holds a few descriptors, names and tables and one 6-byte pointer a
// sequence; a real one stays well below this.
constexpr size_t kMaxInfoSize = size_t(4) << 20;
constexpr uint32_t kMaxIpeFiles = 10;
constexpr uint32_t k64BaseWidth = 6144, k64BaseHeight = 4096;

// Sequences that follow each other in one residual file, the first at `offset`.
struct IpeRun {
    uint32_t file = 0, offset = 0, sequences = 0;
};

// One plane's part of INFO.IC: a sequence codes `sequenceLength` samples of
// a row from `columnOffset` on (in luminance columns, halved for chrominance).
struct IpeLayer {
    uint32_t columnOffset = 0, sequenceLength = 0;
    std::vector<IpeRun> runs;
};

struct IpeInfo {
    std::vector<std::string> files;
    std::vector<IpeLayer> layers;  // 1 (luminance only) or 3
    std::vector<Lookup> tables;    // one a layer
};

// The 64BASE folder beside the pack named `imageName` when it holds INFO.IC
// (names spelt exactly so), else empty.
std::string companionFolder(const std::string& imageName);

// A residual file name that stays inside the 64BASE folder.
bool isPlainFileName(const std::string& name);

// Throws PCDERROR DescriptorCount (not 1 or 3 planes), FileNameCount (not 1
// to 10 names, or fewer than the planes), FileCount (a pointer to a file past
// the names), DataIntegrity (an unusable descriptor or name), HuffmanTable,
// or INFILEERROR EndOfFile for a table or list that runs past the data.
IpeInfo parseInfo(const uint8_t* data, size_t size);

// Applies the `sequences` sequences of a run whose bytes begin at data to
// planes holding the enlarged 16Base, with the run's layer geometry. Sets bit
// 0, 1 or 2 of `seen` for each plane written. Returns the offset past the
// last sequence. Throws PCDERROR or INFILEERROR EndOfFile.
uint64_t applySequences(const uint8_t* data, size_t size, uint32_t sequences, const IpeInfo& info,
                        const IpeLayer& layer, Planes& planes, uint32_t& seen);

// 64Base from INFO.IC and the residual files in `folder` on `sixteen`
// enlarged. The planes are only taken once INFO.IC is sound and every file
// it points into is there; one that is not throws INFILEERROR OpenFailed.
Planes read64Base(const std::string& folder, const Planes& sixteen);

}  // namespace tabrix::photocd
