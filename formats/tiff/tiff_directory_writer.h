// Writes TIFF directories: a page directory and the Exif, GPS and
// Interoperability directories that hang off it, in either byte order. The
// TIFF writer and the EXIF block of JPEG files share it; everything is laid
// out in memory at an offset counted from the TIFF header, so the block can
// go wherever its caller puts the header.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "formats/tiff/tiff_directory.h"

namespace tabrix {

// One entry to be written. The value bytes are in `order`; they are
// converted element by element when the file is written in the other one,
// so entries copied from a file of either byte order can be added as read.
struct TiffRawEntry {
    uint16_t parent = 0;  // 0 for the page directory, else the tag of the pointer that leads to it
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> value;  // count x the type's size
    TiffByteOrder order = TiffByteOrder::Intel;
};

class TiffDirectoryWriter {
public:
    explicit TiffDirectoryWriter(TiffByteOrder order) : order_(order) {}
    TiffByteOrder byteOrder() const { return order_; }

    // An entry with the same parent and tag replaces the earlier one. An
    // entry whose type is not 1..12 or whose value is not count elements
    // long is refused (false). Pointer entries (Exif, GPS, Interoperability)
    // need not be added: they are made for every sub-directory that has
    // entries, and dropped for one that has none.
    bool add(TiffRawEntry entry);
    void addShorts(uint16_t parent, uint16_t tag, std::span<const uint16_t> values);
    void addLongs(uint16_t parent, uint16_t tag, std::span<const uint32_t> values);
    void addShort(uint16_t parent, uint16_t tag, uint16_t value) { addShorts(parent, tag, {&value, 1}); }
    void addLong(uint16_t parent, uint16_t tag, uint32_t value) { addLongs(parent, tag, {&value, 1}); }
    // Numerator and denominator pairs.
    void addRationals(uint16_t parent, uint16_t tag, std::span<const uint32_t> pairs);
    // The text and its terminating zero.
    void addAscii(uint16_t parent, uint16_t tag, std::string_view text);
    void addBytes(uint16_t parent, uint16_t tag, uint16_t type, std::span<const uint8_t> bytes);
    bool remove(uint16_t parent, uint16_t tag);
    const std::vector<TiffRawEntry>& entries() const { return entries_; }

    // The directories laid out from offset `base` (even, counted from the
    // header): the page directory first, each directory followed by its long
    // values and then by its sub-directories. Entries are in ascending tag
    // order and every directory's next offset is 0. Throws
    // OUTFILEERROR::OffsetTooLarge when an offset passes 32 bits.
    std::vector<uint8_t> layout(uint32_t base) const;
    // The bytes layout(base) will produce.
    uint64_t size() const;

    // "II" or "MM", 42 and the first directory's offset.
    static std::array<uint8_t, 8> header(TiffByteOrder order, uint32_t firstDirectory);

private:
    struct Directory;
    std::vector<Directory> directories() const;

    TiffByteOrder order_;
    std::vector<TiffRawEntry> entries_;
};

// The element of `type` at `p` with its bytes reversed: what changing the
// byte order does to it. Rationals swap their two halves separately.
void swapTiffElement(uint16_t type, uint8_t* p);

}  // namespace tabrix
