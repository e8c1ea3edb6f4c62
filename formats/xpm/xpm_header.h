// The XPM header (size, colour count, characters per pixel), shared by
// detection and reading. Versions: 3 (C strings after an "XPM" comment),
// 2 (plain lines after "! XPM2") and 1 ("#define name_format 1" and the
// other values as #define lines).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/streams.h"

namespace tabrix {

struct XpmHeader {
    int version = 3;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t colours = 0;
    uint32_t charsPerPixel = 0;
    // Where the colour table begins to be looked for, relative to the start of
    // the text: just after the values string (3), line (2) or #define lines (1).
    size_t dataOffset = 0;
};

// The header must end within this many bytes of the start; this is all the
// text that is read to find it.
constexpr size_t kXpmMaxHeaderBytes = 4096;

// Parses the start of an XPM file. Nothing unless a complete header with all
// four values at least 1 is found within kXpmMaxHeaderBytes.
std::optional<XpmHeader> parseXpmHeader(std::string_view text);

// Reads at most kXpmMaxHeaderBytes from the current position and parses them.
std::optional<XpmHeader> readXpmHeader(InStream& stream);

}  // namespace tabrix
