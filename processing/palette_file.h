// Palette files: the JASC form ("JASC-PAL", version, count, colours) and
// Tabrix's own ("Tabrix Palette", "Colors = N", colours), one "R G B" line
// per colour, 8-bit text with "\r\n" line ends.
#pragma once
#include <cstdint>
#include <string>

#include "core/image.h"
#include "core/streams.h"

namespace tabrix {

enum class PALERROR : uint32_t {
    CannotOpen = 1,   // the file cannot be opened or read
    NotAPalette = 2,  // neither form, or a count or colour line that is wrong
};

enum class PaletteFileForm : uint32_t { Jasc = 0, Tabrix = 1 };

// Lines longer than this are refused, so a huge file without line ends is
// never read whole.
constexpr uint32_t kPaletteLineMax = 256;

// Reads either form from the stream; throws PALERROR::NotAPalette for
// anything else: an unknown first line, a count that is not a number from 1
// up, fewer colour lines than the count, or a colour line that is not three
// numbers 0 to 255. Of a count above 256, the first 256 colours are taken and
// the rest of the stream is not read. Read failures other than the end of the
// stream pass through as INFILEERROR.
Palette readPalette(InStream& stream);
// Throws PALERROR: CannotOpen when the file cannot be opened or read.
Palette readPaletteFile(const std::string& path);

// std::invalid_argument for an empty palette (no reader would take it back).
void writePalette(const Palette& palette, OutStream& stream, PaletteFileForm form = PaletteFileForm::Jasc);
// Throws OUTFILEERROR like the writers (the file cannot be created: WriteFailed).
void writePaletteFile(const Palette& palette, const std::string& path, PaletteFileForm form = PaletteFileForm::Jasc);

// The message shown for a palette error.
uint32_t messageForPaletteError(PALERROR error);

}  // namespace tabrix
