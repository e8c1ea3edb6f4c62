/*
 * Reads the directories of a TIFF from a stream. readHeader fixes the byte order and the first
 * directory's offset. readNextDirectory follows the chain of page directories. nextEntry walks the
 * current directory's 12-byte entries and skips any it cannot read. integer, integers and doubles
 * then read the current entry's values, either from its 4-byte field or from the offset that field
 * holds. openSubDirectory returns a second reader over the same stream, with the same order and
 * origin, for Exif, GPS and Interoperability directories; every read seeks first because the
 * readers share one stream position.
 */
#include "formats/tiff/tiff_directory.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/endian.h"

namespace tabrix {

// Bytes in one element of a field type; 0 marks an unknown type, which nextEntry rejects and
// doubles reads nothing from.
uint32_t tiffTypeSize(uint16_t type) {
    switch (type) {
        case kTiffByte: case kTiffAscii: case kTiffSByte: case kTiffUndefined: return 1;
        case kTiffShort: case kTiffSShort: return 2;
        case kTiffLong: case kTiffSLong: case kTiffFloat: case kTiffIfd: return 4;
        case kTiffRational: case kTiffSRational: case kTiffDouble: return 8;
        default: return 0;
    }
}

uint16_t TiffDirectoryReader::get16(const uint8_t* p) const {
    return order_ == TiffByteOrder::Intel ? load16LE(p) : load16BE(p);
}

uint32_t TiffDirectoryReader::get32(const uint8_t* p) const {
    return order_ == TiffByteOrder::Intel ? load32LE(p) : load32BE(p);
}

// Two 32-bit halves, low half first for Intel and high half first for Motorola, used for DOUBLE
// values.
uint64_t TiffDirectoryReader::get64(const uint8_t* p) const {
    if (order_ == TiffByteOrder::Intel) return uint64_t(load32LE(p)) | (uint64_t(load32LE(p + 4)) << 32);
    return (uint64_t(load32BE(p)) << 32) | load32BE(p + 4);
}

// Offsets in the file count from origin_, where the header starts, so a TIFF that begins partway
// into the stream reads the same; the magic number after the order bytes must be 42.
bool TiffDirectoryReader::readHeader() {
    origin_ = stream_.tell();
    uint8_t header[8];
    stream_.read(header, sizeof header);
    if (header[0] == 'I' && header[1] == 'I') order_ = TiffByteOrder::Intel;
    else if (header[0] == 'M' && header[1] == 'M') order_ = TiffByteOrder::Motorola;
    else return false;
    if (get16(header + 2) != 42) return false;
    firstDirectory_ = get32(header + 4);
    directoriesRead_ = 0;
    return true;
}

// Entries follow the 2-byte count, 12 bytes each, so entry i starts at entriesStart_ + 12 * i.
void TiffDirectoryReader::enterDirectory(uint32_t offset) {
    directoryOffset_ = offset;
    stream_.seek(origin_ + offset);
    uint8_t b[2];
    stream_.read(b, 2);
    entryCount_ = get16(b);
    entriesStart_ = stream_.tell();
    entryIndex_ = 0;
}

bool TiffDirectoryReader::readNextDirectory() {
    // Sub-directories are not part of the page chain, and kMaxDirectories bounds a chain whose
    // offsets loop back.
    if (subDirectory_ || directoriesRead_ >= kMaxDirectories) return false;
    uint32_t offset = firstDirectory_;
    if (directoriesRead_ > 0) {
        // Read only now, so a file cut short after its first directory's
        // entries still yields that directory.
        stream_.seek(entriesStart_ + 12 * int64_t(entryCount_));
        uint8_t b[4];
        stream_.read(b, 4);
        offset = get32(b);
    }
    // An offset of 0 ends the chain.
    if (offset == 0) return false;
    enterDirectory(offset);
    ++directoriesRead_;
    return true;
}

std::optional<TiffDirectoryReader> TiffDirectoryReader::openSubDirectory() const {
    if (!isPointer()) return std::nullopt;
    TiffDirectoryReader sub(stream_);
    sub.order_ = order_;
    sub.origin_ = origin_;
    // The parent tag lets isPointer in the sub reader accept the Interoperability pointer inside
    // an Exif directory; subDirectory_ stops readNextDirectory there.
    sub.parent_ = entry_.tag;
    sub.subDirectory_ = true;
    sub.enterDirectory(get32(entry_.field));
    return sub;
}

bool TiffDirectoryReader::nextEntry() {
    uint32_t bad = 0;
    while (entryIndex_ < entryCount_) {
        // Seeks for every entry because reading values between calls moves the shared stream.
        stream_.seek(entriesStart_ + 12 * int64_t(entryIndex_));
        uint8_t raw[12];
        stream_.read(raw, sizeof raw);
        ++entryIndex_;
        entry_.parent = parent_;
        entry_.tag = get16(raw);
        entry_.type = get16(raw + 2);
        // Photoshop writes its Exif pointer with the IFD type.
        if (entry_.type == kTiffIfd) entry_.type = kTiffLong;
        entry_.count = get32(raw + 4);
        std::memcpy(entry_.field, raw + 8, 4);

        bool valid = tiffTypeSize(entry_.type) != 0;
        if (valid && !entry_.inlineValue()) {
            const int64_t fileSize = stream_.size();
            // The end of an out-of-line value, checked against the stream size only when that size
            // is known (greater than 0).
            const int64_t end = stream_.base() + origin_ + int64_t(get32(entry_.field)) + int64_t(entry_.valueSize());
            if (fileSize > 0 && end > fileSize) valid = false;
        }
        if (valid) return true;
        // A long run of unreadable entries is not a directory but whatever
        // the offset landed in: it ends here rather than being read through.
        if (++bad >= kMaxBadEntries) {
            entryIndex_ = entryCount_;
            return false;
        }
    }
    return false;
}

bool TiffDirectoryReader::find(uint16_t tag) {
    // Starts again from the first entry; on success the found entry is current, otherwise the
    // directory is left at its end.
    entryIndex_ = 0;
    while (nextEntry())
        if (entry_.tag == tag) return true;
    return false;
}

// Values of at most 4 bytes lie in the field itself; integer checks i against the count before
// calling.
void TiffDirectoryReader::readElement(uint32_t i, uint8_t* out) {
    const uint32_t size = tiffTypeSize(entry_.type);
    if (entry_.inlineValue()) {
        std::memcpy(out, entry_.field + size_t(i) * size, size);
        return;
    }
    stream_.seek(origin_ + int64_t(get32(entry_.field)) + int64_t(i) * size);
    stream_.read(out, size);
}

namespace {

// The types integer() reads: unsigned, of 1, 2 or 4 bytes.
bool unsignedInteger(uint32_t type) {
    return type == kTiffByte || type == kTiffUndefined || type == kTiffShort || type == kTiffLong || type == kTiffIfd;
}

}  // namespace

uint32_t TiffDirectoryReader::unsignedValue(const uint8_t* b, uint32_t size) const {
    return size == 1 ? b[0] : size == 2 ? get16(b) : get32(b);
}

std::optional<uint32_t> TiffDirectoryReader::integer(uint32_t i) {
    // Signed, rational, float, ASCII and unknown types give no value, as does an index at or past
    // the count.
    if (i >= entry_.count || !unsignedInteger(entry_.type)) return std::nullopt;
    uint8_t b[8];
    readElement(i, b);
    return unsignedValue(b, tiffTypeSize(entry_.type));
}

std::vector<uint32_t> TiffDirectoryReader::integers(uint32_t maxCount) {
    std::vector<uint32_t> out;
    const uint32_t n = std::min(entry_.count, maxCount);
    const uint32_t size = tiffTypeSize(entry_.type);
    // Inline values go element by element; a type integer() refuses gives an empty vector because
    // the first call fails.
    if (n == 0 || !unsignedInteger(entry_.type) || entry_.inlineValue()) {
        for (uint32_t i = 0; i < n; ++i) {
            auto v = integer(i);
            if (!v) break;
            out.push_back(*v);
        }
        return out;
    }
    // Strip tables run to thousands of values: read in blocks, one seek,
    // and never more at once than a block, whatever the count claims.
    constexpr uint32_t kBlock = 1024;
    uint8_t block[kBlock * 4];
    stream_.seek(origin_ + int64_t(get32(entry_.field)));
    for (uint32_t at = 0; at < n;) {
        // A count of 2500 is read as blocks of 1024, 1024 and 452 values.
        const uint32_t k = std::min(kBlock, n - at);
        stream_.read(block, size_t(k) * size);
        for (uint32_t j = 0; j < k; ++j) out.push_back(unsignedValue(block + size_t(j) * size, size));
        at += k;
    }
    return out;
}

// Every numeric type becomes a double; a rational with a zero denominator gives 0, and ASCII or an
// unknown type gives an empty vector.
std::vector<double> TiffDirectoryReader::doubles(uint32_t maxCount) {
    std::vector<double> out;
    if (entry_.type == kTiffAscii || tiffTypeSize(entry_.type) == 0) return out;
    const uint32_t n = std::min(entry_.count, maxCount);
    out.reserve(n);
    uint8_t b[8];
    for (uint32_t i = 0; i < n; ++i) {
        readElement(i, b);
        double v = 0;
        switch (entry_.type) {
            case kTiffByte: case kTiffUndefined: v = b[0]; break;
            case kTiffSByte: v = int8_t(b[0]); break;
            case kTiffShort: v = get16(b); break;
            case kTiffSShort: v = int16_t(get16(b)); break;
            case kTiffLong: case kTiffIfd: v = get32(b); break;
            case kTiffSLong: v = int32_t(get32(b)); break;
            case kTiffRational: {
                const uint32_t num = get32(b), den = get32(b + 4);
                v = den ? double(num) / den : 0.0;
                break;
            }
            case kTiffSRational: {
                const int32_t num = int32_t(get32(b)), den = int32_t(get32(b + 4));
                v = den ? double(num) / den : 0.0;
                break;
            }
            case kTiffFloat: v = std::bit_cast<float>(get32(b)); break;
            case kTiffDouble: v = std::bit_cast<double>(get64(b)); break;
        }
        out.push_back(v);
    }
    return out;
}

// A single LONG or IFD value whose tag is the Exif, GPS or Interoperability pointer in a page
// directory, or Interoperability inside Exif; a zero offset counts only with evenIfZero.
bool TiffDirectoryReader::isPointer(bool evenIfZero) const {
    if ((entry_.type != kTiffLong && entry_.type != kTiffIfd) || entry_.count != 1) return false;
    if (!evenIfZero && get32(entry_.field) == 0) return false;
    if (parent_ == 0)
        return entry_.tag == kTiffTagExifIFD || entry_.tag == kTiffTagGpsIFD || entry_.tag == kTiffTagInteropIFD;
    return parent_ == kTiffTagExifIFD && entry_.tag == kTiffTagInteropIFD;
}

}  // namespace tabrix
