#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/filereader.h"
#include "core/format.h"
#include "core/registry.h"
#include "processing/colour_depth.h"

namespace tabrix {

enum class XPMERROR : uint32_t {
    Header = 1,         // sizes the file cannot hold
    ColourMap = 2,      // a colour entry without a colour, or the table cut short
    UnknownColour = 3,  // no colour of an entry is one Tabrix knows
    UnknownPixel = 4,   // a pixel not in the table, or a row cut short
};

class DetectXPM : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// XPM3, XPM2 and XPM1 at any number of characters per pixel. Up to 256
// colours give an indexed picture, more a 24-bit one; "None" becomes the
// alpha mask.
class ReadXPM : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

struct XpmSaveOptions {
    uint32_t type = 0;  // 0 XPM3, anything else XPM1
    // How a picture of more than 256 colours is made indexed.
    uint32_t colourCount = 256;
    ReduceOptions reduce;

    // SaveOptions\XPM\Type and the ColorConvert\256\ choices.
    static XpmSaveOptions fromSettings();
};

class WriteXPM : public FileWriter {
public:
    WriteXPM(OutStream& stream, XpmSaveOptions options) : FileWriter(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;
    uint32_t capabilities() const override { return kStoresMask; }

private:
    XpmSaveOptions options_;
};

namespace xpm {

// A colour as an XPM file names it: "#" and 3, 6, 9 or 12 hexadecimal digits,
// or an X11 colour name in any case and spacing. 0x00RRGGBB; nothing for
// anything else ("None" included).
std::optional<uint32_t> parseColour(std::string_view text);

}  // namespace xpm

}  // namespace tabrix
