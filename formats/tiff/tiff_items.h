// File-information items of a TIFF structure: the byte order and every
// directory entry of one page with its Exif, GPS and Interoperability
// sub-directories, named and formatted for display and kept raw (values in
// host order) for writers that carry them into another file. JPEG files use
// the same items for the TIFF structure inside their EXIF block.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/fileinfo.h"
#include "core/image.h"
#include "core/streams.h"
#include "formats/tiff/tiff_directory.h"

namespace tabrix {

class TiffHeaderInfo : public FileFormatInfoItem {
public:
    explicit TiffHeaderInfo(TiffByteOrder order) : order_(order) {}
    const char* className() const override { return "TiffHeaderInfo"; }
    std::string label() const override { return "ByteOrder"; }
    std::string value() const override { return order_ == TiffByteOrder::Intel ? "Intel" : "Motorola"; }
    TiffByteOrder byteOrder() const { return order_; }

private:
    TiffByteOrder order_;
};

class TiffTagInfo : public FileFormatInfoItem {
public:
    // `value` holds the elements in host order (rationals as two 32-bit
    // halves). When `complete` is false it holds only the first bytes of a
    // value that was too large to keep; writers must not copy such an entry.
    TiffTagInfo(uint16_t parent, uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> value,
                bool complete = true)
        : parent_(parent), tag_(tag), type_(type), count_(count), value_(std::move(value)), complete_(complete) {}

    const char* className() const override { return "TiffTagInfo"; }
    std::string label() const override;
    std::string value() const override;
    // The page directory's XResolution, YResolution and ResolutionUnit.
    std::shared_ptr<FileFormatInfoItem> withResolution(const Resolution& resolution) const override;

    uint16_t parent() const { return parent_; }
    uint16_t tag() const { return tag_; }
    uint16_t type() const { return type_; }
    uint32_t count() const { return count_; }
    const std::vector<uint8_t>& valueBytes() const { return value_; }
    bool valueComplete() const { return complete_; }

private:
    uint16_t parent_, tag_, type_;
    uint32_t count_;
    std::vector<uint8_t> value_;
    bool complete_;
};

// The name of a tag in the directory reached through `parent` (0 for a page
// directory, else the pointer tag 34665, 34853 or 40965), or the fall-back
// "Unknown ... tag (N)".
std::string tiffTagName(uint16_t parent, uint16_t tag);

// Appends the header item and the items of directory `page` (1-based) of the
// TIFF structure whose header starts at stream position `origin`, with its
// sub-directories two levels deep. Offsets in the structure count from
// `origin`. A structure cut short yields the items read until then; false
// when the header is not a TIFF header or the page does not exist. The
// stream is left at no particular position.
bool appendTiffInfoItems(InStream& stream, int64_t origin, uint32_t page, InfoItemList& items);

}  // namespace tabrix
