// The PNM and PAM headers, shared by detection and reading.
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

// The tuple types Tabrix reads; a PAM file may name others.
enum class PamTuple { Other, BlackAndWhite, Grayscale, Rgb };

// A PAM (P7) header: lines of a keyword and its value, up to ENDHDR.
struct PamHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;  // samples per tuple
    uint32_t maxValue = 0;
    PamTuple tuple = PamTuple::Other;
    bool alpha = false;  // the tuple type ends in "_ALPHA"

    // The samples the tuple type needs, or 0 for a type Tabrix does not read.
    uint32_t samplesOfTuple() const;
};

// Reads a PAM header from the current position (at "P7") and leaves the
// stream at the first byte of image data. Nothing unless every line is a
// comment, blank or a known keyword with a valid value, WIDTH, HEIGHT, DEPTH
// and MAXVAL are all given, the sizes are not zero, MAXVAL is 1 ... 65535
// and ENDHDR comes within kPnmMaxHeaderBytes.
std::optional<PamHeader> readPamHeader(InStream& stream);

}  // namespace tabrix
