// The FITS primary header, shared by detection and reading.
#pragma once
#include <cstdint>
#include <optional>

#include "core/streams.h"

namespace tabrix {

struct FitsHeader {
    int32_t bitpix = 0;
    uint32_t naxis = 0;
    // NAXIS1 ... NAXIS3; 0 for axes beyond NAXIS, whatever the cards say.
    uint32_t axis[3] = {0, 0, 0};
    double bzero = 0.0;
    double bscale = 1.0;
    // The range of the physical values, when the header gives one.
    std::optional<double> dataMin, dataMax;
    // Start of the data, relative to where the header started: the header is
    // padded to whole blocks.
    int64_t dataOffset = 0;
};

constexpr int kFitsCardSize = 80;
constexpr int kFitsBlockSize = 2880;  // 36 cards
// Image headers need a block or two; scanning stops after this many blocks
// without an END card instead of reading on through the data.
constexpr int kFitsMaxHeaderBlocks = 10;

// Reads header cards from the current position up to END. Nothing unless the
// first card is SIMPLE = T and BITPIX and NAXIS are present with integer
// values. Unsupported BITPIX or NAXIS values are left to the caller.
std::optional<FitsHeader> readFitsHeader(InStream& stream);

}  // namespace tabrix
