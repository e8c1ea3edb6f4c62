// Reads the directory structure of a TIFF stream: the header, the chain of
// image file directories and their 12-byte entries, with values converted
// from the file's byte order. Shared by the TIFF detector and reader and by
// the EXIF block of JPEG files, whose offsets count from the TIFF header
// inside the block; that is why every offset here is taken relative to the
// position where the header was read.
//
// Entries are walked one at a time and values are read on demand, so a
// directory that claims 65535 entries or a value of 2^32 elements costs no
// memory; callers say how many elements they want at most.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "core/streams.h"

namespace tabrix {

enum class TIFFERROR : uint32_t {
    UnsupportedDataType = 0,
    DataIntegrity = 1,
    UnsupportedCompression = 2,
    UnsupportedFillOrder = 3,
    InvalidFile = 4,
    ColormapTooLarge = 5,
    BitsPerSampleZero = 6,
    SamplesPerPixel = 7,
    UnsupportedPhotometry = 8,
    PhotometryNotSpecified = 9,
    UnsupportedPredictor = 10,
    UnsupportedPlanarConfiguration = 11,
    UnsupportedJPEGProcess = 12,
};

// TIFF 6.0 field types.
enum TiffType : uint16_t {
    kTiffByte = 1,
    kTiffAscii = 2,
    kTiffShort = 3,
    kTiffLong = 4,
    kTiffRational = 5,
    kTiffSByte = 6,
    kTiffUndefined = 7,
    kTiffSShort = 8,
    kTiffSLong = 9,
    kTiffSRational = 10,
    kTiffFloat = 11,
    kTiffDouble = 12,
    kTiffIfd = 13,  // a LONG that points to a directory (Photoshop writes Exif pointers so); read as LONG
};

// Bytes per element; 0 for a type outside 1..13.
uint32_t tiffTypeSize(uint16_t type);

enum class TiffByteOrder : uint8_t { Intel = 0, Motorola = 1 };

// Tags of the directories that hang off a page directory.
constexpr uint16_t kTiffTagExifIFD = 34665;
constexpr uint16_t kTiffTagGpsIFD = 34853;
constexpr uint16_t kTiffTagInteropIFD = 40965;

// One directory entry as it stands in the file; the value stays in the file
// unless it fits the 4-byte field.
struct TiffEntry {
    uint16_t parent = 0;  // 0 in a page directory, else the tag of the pointer that led here
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint8_t field[4] = {0, 0, 0, 0};  // value-or-offset bytes, file order
    uint64_t valueSize() const { return uint64_t(count) * tiffTypeSize(type); }
    bool inlineValue() const { return valueSize() <= 4; }
};

class TiffDirectoryReader {
public:
    // Chains longer than this are taken to loop back on themselves.
    static constexpr uint32_t kMaxDirectories = 65536;
    // Consecutive unreadable entries that end a directory.
    static constexpr uint32_t kMaxBadEntries = 16;

    explicit TiffDirectoryReader(InStream& stream) : stream_(stream) {}

    // Reads "II" or "MM", 42 and the first directory's offset at the stream's
    // current position; false for anything else.
    bool readHeader();
    TiffByteOrder byteOrder() const { return order_; }
    // Offset of the current directory from the header, to detect chains that
    // come back to a directory already seen.
    uint32_t directoryOffset() const { return directoryOffset_; }

    // Moves to the first directory, then to each following one; false when
    // the next-directory offset is 0 or the chain is implausibly long.
    bool readNextDirectory();
    // A reader of the directory the current entry points to (see isPointer);
    // this reader's walk is left where it was.
    std::optional<TiffDirectoryReader> openSubDirectory() const;

    // Steps to the next readable entry; false once the directory is used up.
    // An entry of unknown type or with a value beyond the end of the file is
    // passed over: one bad entry does not hide the ones after it (a run of
    // kMaxBadEntries of them ends the directory).
    bool nextEntry();
    const TiffEntry& current() const { return entry_; }
    // Positions on the first entry of the current directory with this tag.
    bool find(uint16_t tag);

    // Element i of BYTE, UNDEFINED, SHORT, LONG or IFD values; none for other
    // types or i beyond the count.
    std::optional<uint32_t> integer(uint32_t i = 0);
    // The first min(count, maxCount) elements of those types.
    std::vector<uint32_t> integers(uint32_t maxCount);
    // The first min(count, maxCount) elements of any numeric type; rationals
    // as numerator / denominator (0 when the denominator is 0).
    std::vector<double> doubles(uint32_t maxCount);

    // A LONG (or IFD) of count 1 (non-zero unless evenIfZero) with a tag that leads to
    // a sub-directory from the current directory.
    bool isPointer(bool evenIfZero = false) const;

private:
    uint16_t get16(const uint8_t* p) const;
    uint32_t get32(const uint8_t* p) const;
    uint64_t get64(const uint8_t* p) const;
    // An unsigned element of 1, 2 or 4 bytes in the file's byte order.
    uint32_t unsignedValue(const uint8_t* b, uint32_t size) const;
    // Reads element i of the current entry (at most 8 bytes) into out.
    void readElement(uint32_t i, uint8_t* out);
    void enterDirectory(uint32_t offset);

    InStream& stream_;
    TiffByteOrder order_ = TiffByteOrder::Intel;
    int64_t origin_ = 0;            // stream position of the header
    uint32_t firstDirectory_ = 0;
    uint32_t directoryOffset_ = 0;
    uint32_t directoriesRead_ = 0;
    bool subDirectory_ = false;     // has no chain of its own
    int64_t entriesStart_ = 0;      // stream position of the first entry
    uint16_t entryCount_ = 0;
    uint16_t entryIndex_ = 0;       // entries consumed in the current directory
    uint16_t parent_ = 0;
    TiffEntry entry_;
};

}  // namespace tabrix
