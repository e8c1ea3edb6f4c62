// The PNM header (magic, width, height, maximum value), shared by detection
// and reading.
#pragma once
#include <cstdint>
#include <optional>

#include "core/streams.h"

namespace tabrix {

struct PnmHeader {
    char type = 0;  // '1' ... '6'
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t maxValue = 1;  // 1 for bitmaps, which carry none
    bool plain() const { return type <= '3'; }
};

// Comments may sit between any two fields; a header that has not ended after
// this many bytes is refused rather than scanned to the end of a large file.
constexpr int kPnmMaxHeaderBytes = 4096;

// Reads the header from the current position and leaves the stream at the
// first byte of image data. Nothing unless the magic is P1 ... P6 and every
// field is a number; zero sizes or maximum values are left to the caller.
std::optional<PnmHeader> readPnmHeader(InStream& stream);

}  // namespace tabrix
