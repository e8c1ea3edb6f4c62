// The EXIF block of JPEG files (an APP1 segment holding "Exif", two zero
// bytes and a TIFF structure): what it says about orientation and
// resolution, its file-information items, and the date a photo was taken.
// Shared by the JPEG reader, writer and lossless transform.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "core/image.h"
#include "core/streams.h"

namespace tabrix {

class FormatRegistry;

constexpr uint16_t kExifTagOrientation = 274;

// How decoded lines are stored so that a picture with an EXIF Orientation
// comes out upright. Values outside 2..8 leave all three false.
struct OrientationFlags {
    bool mirror = false;     // reverse each line
    bool flipRows = false;   // line y goes to memory row y (the bottom-up image's top is its last row)
    bool transpose = false;  // lines become columns: width and height exchange
};
OrientationFlags orientationFlags(uint32_t orientation);

// What an APP1 payload (the bytes after the segment length) holds.
struct ExifBlock {
    bool parsed = false;  // an "Exif" block with a TIFF header and a first directory
    std::optional<uint32_t> orientation;
    // From XResolution and YResolution (RATIONAL, both non-zero) with a
    // ResolutionUnit of 2 (inch) or 3 (centimetre, given in dots per metre).
    std::optional<Resolution> resolution;
};

// Parses the payload; every offset is bounded by the payload. When items is
// given, appends the byte order and every entry of the first directory and
// of the Exif, GPS and Interoperability directories it leads to. Never
// throws: a damaged block yields what was read before the damage (an
// orientation taken stays), and parsed is false when the structure was not
// found or was abandoned.
ExifBlock parseExifBlock(const uint8_t* data, size_t size, InfoItemList* items) noexcept;

// The date text of a JPEG's EXIF items: Exif DateTimeOriginal (or the
// first directory's tag 34867 of that name) as soon as it is met, otherwise
// the later in the list of DateTime and DateTimeDigitized. Empty when there
// is none.
std::string exifDateText(const InfoItemList& items);

// exifDateText of a file read only as far as its header and markers
// (EXIFReadProgress stops the read before any line is decoded); empty when
// the file has no date or cannot be read.
std::string readExifDate(const FormatRegistry& registry, InStream& stream);

// "YYYY:MM:DD HH:MM:SS" read as local time; none for any other text or an
// impossible date.
std::optional<std::time_t> exifDateToTime(const std::string& text);

}  // namespace tabrix
