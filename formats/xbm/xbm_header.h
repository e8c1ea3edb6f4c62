// The XBM header: the "#define" lines for width and height (and the optional
// hot spot) and the declaration of the bits array, shared by detection and
// reading.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/streams.h"

namespace tabrix {

struct XbmHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    std::optional<uint32_t> xHot, yHot;
    // X10 bitmaps store 16-bit words ("short") rather than bytes.
    bool shortWords = false;
    // Just after the array's opening brace, relative to the start of the text.
    size_t dataOffset = 0;
};

// The defines and the array's opening brace must lie within this many bytes
// of the start; this is all the text that is read to find them.
constexpr size_t kXbmMaxHeaderBytes = 4096;

// Parses the start of an XBM file. Nothing unless width and height (both at
// least 1) are defined before a char or short array declaration whose brace
// lies within kXbmMaxHeaderBytes. Comments and other preprocessor lines may
// come between.
std::optional<XbmHeader> parseXbmHeader(std::string_view text);

// Reads at most kXbmMaxHeaderBytes from the current position and parses them.
std::optional<XbmHeader> readXbmHeader(InStream& stream);

}  // namespace tabrix
