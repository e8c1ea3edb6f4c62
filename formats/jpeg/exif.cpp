#include "formats/jpeg/exif.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/fileinfo.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/streams.h"
#include "formats/tiff/tiff_directory.h"
#include "formats/tiff/tiff_items.h"

namespace tabrix {

namespace {

constexpr uint8_t kExifIdentifier[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr uint16_t kTagXResolution = 282;
constexpr uint16_t kTagYResolution = 283;
constexpr uint16_t kTagResolutionUnit = 296;
constexpr uint16_t kTagDateTime = 306;
constexpr uint16_t kTagDateTimeOriginalTiffEP = 34867;
constexpr uint16_t kTagDateTimeOriginal = 36867;
constexpr uint16_t kTagDateTimeDigitized = 36868;

// A resolution needs a RATIONAL with at least one value; anything else is
// not a resolution, whatever its value.
std::optional<double> rational(TiffDirectoryReader& dir) {
    const TiffEntry& e = dir.current();
    if (e.type != kTiffRational || e.count == 0) return std::nullopt;
    const std::vector<double> v = dir.doubles(1);
    if (v.empty()) return std::nullopt;
    return v[0];
}

void scanEntries(TiffDirectoryReader& dir, ExifBlock& block, double& x, double& y, uint32_t& unit) {
    while (dir.nextEntry()) {
        switch (dir.current().tag) {
            case kExifTagOrientation:
                if (auto v = dir.integer(0)) block.orientation = *v;
                break;
            case kTagXResolution: x = rational(dir).value_or(0); break;
            case kTagYResolution: y = rational(dir).value_or(0); break;
            case kTagResolutionUnit: unit = dir.integer(0).value_or(1); break;
            default: break;
        }
    }
}

// Orientation and resolution from the first directory.
void readSummary(InStream& stream, ExifBlock& block) {
    TiffDirectoryReader dir(stream);
    if (!dir.readHeader() || !dir.readNextDirectory()) return;
    double x = 0, y = 0;
    uint32_t unit = 1;
    // A directory that claims more entries than the block holds ends with
    // the block, as a TIFF file cut short does.
    try {
        scanEntries(dir, block, x, y, unit);
    } catch (INFILEERROR e) {
        if (e != INFILEERROR::EndOfFile) throw;
    }
    if (x != 0 && y != 0) {
        if (unit == 2) block.resolution = Resolution{x, y, ResolutionUnit::Inch};
        else if (unit == 3) block.resolution = Resolution{x * 100, y * 100, ResolutionUnit::Metre};
    }
    block.parsed = true;
}

}  // namespace

OrientationFlags orientationFlags(uint32_t orientation) {
    switch (orientation) {
        case 2: return {true, false, false};
        case 3: return {true, true, false};
        case 4: return {false, true, false};
        case 5: return {true, false, true};
        case 6: return {true, true, true};
        case 7: return {false, true, true};
        case 8: return {false, false, true};
        default: return {};
    }
}

ExifBlock parseExifBlock(const uint8_t* data, size_t size, InfoItemList* items) noexcept {
    ExifBlock block;
    if (size < sizeof kExifIdentifier || std::memcmp(data, kExifIdentifier, sizeof kExifIdentifier) != 0)
        return block;
    try {
        // The stream ends where the block ends, so no offset reaches past it.
        MemoryInStream stream(data + sizeof kExifIdentifier, size - sizeof kExifIdentifier, 4096);
        readSummary(stream, block);
        if (block.parsed && items) appendTiffInfoItems(stream, 0, 1, *items);
    } catch (...) {
        // Whatever ended the walk (the block's end, memory) abandons the block.
        block.parsed = false;
    }
    return block;
}

std::string exifDateText(const InfoItemList& items) {
    const TiffTagInfo* later = nullptr;
    for (const auto& item : items) {
        if (std::strcmp(item->className(), "TiffTagInfo") != 0) continue;
        const auto* tag = static_cast<const TiffTagInfo*>(item.get());
        const bool original = (tag->parent() == kTiffTagExifIFD && tag->tag() == kTagDateTimeOriginal) ||
                              (tag->parent() == 0 && tag->tag() == kTagDateTimeOriginalTiffEP);
        const bool other = (tag->parent() == 0 && tag->tag() == kTagDateTime) ||
                           (tag->parent() == kTiffTagExifIFD && tag->tag() == kTagDateTimeDigitized);
        if (!original && !other) continue;
        if (tag->type() != kTiffAscii) continue;
        if (original) {
            later = tag;
            break;
        }
        later = tag;
    }
    if (!later) return {};
    const std::vector<uint8_t>& bytes = later->valueBytes();
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t(0));
    return std::string(bytes.begin(), end);
}

std::string readExifDate(const FormatRegistry& registry, InStream& stream) {
    ImageDocument document;
    document.infoItems = std::make_shared<InfoItemList>();
    EXIFReadProgress progress;
    loadDocument(registry, stream, document, progress, LoadOptions{});
    return exifDateText(*document.infoItems);
}

std::optional<std::time_t> exifDateToTime(const std::string& text) {
    int year, month, day, hour, minute, second;
    char tail;
    if (std::sscanf(text.c_str(), "%4d:%2d:%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second,
                    &tail) != 6)
        return std::nullopt;
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;  // the camera's clock follows the local summer time
    const int wantedDay = tm.tm_mday, wantedMonth = tm.tm_mon;
    const std::time_t t = std::mktime(&tm);
    // mktime moves 31 April to 1 May: such a date does not exist.
    if (t == std::time_t(-1) || tm.tm_mday != wantedDay || tm.tm_mon != wantedMonth) return std::nullopt;
    return t;
}

}  // namespace tabrix
