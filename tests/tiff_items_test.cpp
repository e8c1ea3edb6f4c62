// File-information items of TIFF structures: names and values against
// tiffdump and exiftool, the value formatters, the sub-directory walk and
// damaged directories.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "core/endian.h"
#include "formats/tiff/tiff_items.h"
#include "test_support.h"

using namespace tabrix;
using testsupport::Bytes;

namespace {

// One directory entry to build. `data` is the value in file order; it stands
// in the entry when it fits 4 bytes, else after the directory.
struct Field {
    // `type` is a TIFF field type code such as kTiffShort, and `count` is a number of values of
    // that type, not of bytes; build() never checks `count` against `data.size()`, so a test can
    // write a count that disagrees with the bytes that follow.
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    Bytes data;
    int sub = -1;                 // points to sub-directory `sub`
    std::optional<uint32_t> raw;  // the value-or-offset field exactly as given
};
using Directory = std::vector<Field>;

// Writes a classic TIFF in memory in one byte order. The value helpers that are members write
// their bytes in this builder's order, so their Fields belong in this builder's build(); bytes,
// pointer and raw do not depend on the order.
class TiffBuilder {
public:
    // `motorola` gives big-endian "MM" files; false gives little-endian "II". The header, every
    // entry word and every value written through put16/put32 follow it.
    explicit TiffBuilder(bool motorola) : mm_(motorola) {}

    // Each value becomes two bytes in file order. Overriding `type` keeps the same bit pattern:
    // kTiffSShort with uint16_t(-5) writes 0xFFFB, which a reader should show as -5.
    Field shorts(uint16_t tag, std::vector<uint16_t> v, uint16_t type = kTiffShort) const {
        Field f{tag, type, uint32_t(v.size()), {}, -1, {}};
        for (uint16_t x : v) put16(f.data, x);
        return f;
    }
    Field longs(uint16_t tag, std::vector<uint32_t> v, uint16_t type = kTiffLong) const {
        Field f{tag, type, uint32_t(v.size()), {}, -1, {}};
        for (uint32_t x : v) put32(f.data, x);
        return f;
    }
    // A rational is a numerator word then a denominator word, 8 bytes each, so even one rational
    // never fits inline and always goes after the directory.
    Field rationals(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> v, uint16_t type = kTiffRational) const {
        Field f{tag, type, uint32_t(v.size()), {}, -1, {}};
        for (auto [n, d] : v) {
            put32(f.data, n);
            put32(f.data, d);
        }
        return f;
    }
    // put32 orders bytes only within a 32-bit word, so the half holding the sign and exponent goes
    // first for Motorola and second for Intel. Then all 8 bytes of the double are in file order:
    // 1.5 is 0x3FF8000000000000, which is 3F F8 00 … 00 big-endian and 00 … 00 F8 3F
    // little-endian.
    Field doubles(uint16_t tag, std::vector<double> v) const {
        Field f{tag, kTiffDouble, uint32_t(v.size()), {}, -1, {}};
        for (double x : v) {
            const uint64_t bits = std::bit_cast<uint64_t>(x);
            if (mm_) {
                put32(f.data, uint32_t(bits >> 32));
                put32(f.data, uint32_t(bits));
            } else {
                put32(f.data, uint32_t(bits));
                put32(f.data, uint32_t(bits >> 32));
            }
        }
        return f;
    }
    // A float is a single 32-bit word, so put32's order alone puts it right.
    Field floats(uint16_t tag, std::vector<float> v) const {
        Field f{tag, kTiffFloat, uint32_t(v.size()), {}, -1, {}};
        for (float x : v) put32(f.data, std::bit_cast<uint32_t>(x));
        return f;
    }
    // Copies the string's bytes as they are and counts them, so a terminating NUL is in the value
    // only if it is in `s`. std::string(literal, n) keeps embedded NULs that a plain literal would
    // cut short.
    static Field bytes(uint16_t tag, uint16_t type, std::string s) {
        return Field{tag, type, uint32_t(s.size()), Bytes(s.begin(), s.end()), -1, {}};
    }
    // `data` stays empty; build() writes the offset of sub-directory `sub` into the value field.
    // `type` lets a test store the pointer as kTiffIfd instead of LONG.
    static Field pointer(uint16_t tag, int sub, uint16_t type = kTiffLong) {
        return Field{tag, type, 1, {}, sub, {}};
    }
    // The value field is written exactly as `field`, with no data placed after the directory, so
    // type, count and offset can describe bytes past the end of the file or bytes shared with
    // other entries.
    static Field raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t field) {
        return Field{tag, type, count, {}, -1, field};
    }

    // Header, the page directories chained in order (the last one's next
    // offset leads back to page `loopTo` when given), then the sub-directories.
    Bytes build(const std::vector<Directory>& pages, const std::vector<Directory>& subs = {}, int loopTo = -1) const {
        // Pages come first, then sub-directories, so sub-directory k is at index pages.size() + k
        // in `all` and `at`.
        std::vector<const Directory*> all;
        for (const auto& d : pages) all.push_back(&d);
        for (const auto& d : subs) all.push_back(&d);
        std::vector<uint32_t> at(all.size());
        uint32_t pos = 8;
        // First pass: each directory takes a 2-byte count, 12 bytes per entry and a 4-byte next
        // offset, then its out-of-line values, each padded to even length. One entry with 6 data
        // bytes at offset 8 ends at 8 + 2 + 12 + 4 + 6 = 32.
        for (size_t i = 0; i < all.size(); ++i) {
            at[i] = pos;
            pos += 2 + 12 * uint32_t(all[i]->size()) + 4;
            for (const Field& f : *all[i])
                if (!f.raw && f.sub < 0 && f.data.size() > 4) pos += uint32_t(f.data.size() + 1) & ~1u;
        }
        // The header is two identical order bytes, the number 42 and the offset of the first page;
        // with no pages that offset is 0 and no chain reaches the sub-directories.
        Bytes out;
        out.push_back(mm_ ? 'M' : 'I');
        out.push_back(mm_ ? 'M' : 'I');
        put16(out, 42);
        put32(out, pages.empty() ? 0 : at[0]);
        for (size_t i = 0; i < all.size(); ++i) {
            const Directory& d = *all[i];
            put16(out, uint16_t(d.size()));
            // Out-of-line values start right after this directory's next-offset word, the same
            // place the first pass reserved for them.
            uint32_t data = at[i] + 2 + 12 * uint32_t(d.size()) + 4;
            Bytes block;
            for (const Field& f : d) {
                put16(out, f.tag);
                put16(out, f.type);
                put32(out, f.count);
                // Precedence is raw word, then sub-directory pointer, then inline value, then
                // offset to a value after the directory.
                if (f.raw) {
                    put32(out, *f.raw);
                } else if (f.sub >= 0) {
                    put32(out, at[pages.size() + size_t(f.sub)]);
                } else if (f.data.size() <= 4) {
                    // Values of up to 4 bytes sit at the start of the value field, zero-padded to
                    // 4 bytes.
                    Bytes field = f.data;
                    field.resize(4, 0);
                    out.insert(out.end(), field.begin(), field.end());
                } else {
                    // The value's offset is the directory's data start plus what this directory
                    // has already placed there. The odd-length padding below must match the
                    // rounding in the first pass, or later offsets would be off by one.
                    put32(out, data + uint32_t(block.size()));
                    block.insert(block.end(), f.data.begin(), f.data.end());
                    if (block.size() % 2) block.push_back(0);
                }
            }
            // Page i leads to page i + 1. The last page leads to page `loopTo` when one is given,
            // otherwise its next offset is 0. Sub-directories come after the last page, so their
            // next offset is always 0.
            uint32_t next = 0;
            if (i + 1 < pages.size()) next = at[i + 1];
            else if (i + 1 == pages.size() && loopTo >= 0) next = at[size_t(loopTo)];
            put32(out, next);
            // The directory's values follow its next-offset word, where `data` pointed.
            out.insert(out.end(), block.begin(), block.end());
        }
        return out;
    }

    // Public so tests can add words in the builder's byte order.
    void put16(Bytes& b, uint16_t v) const {
        uint8_t t[2];
        mm_ ? store16BE(t, v) : store16LE(t, v);
        b.insert(b.end(), t, t + 2);
    }
    void put32(Bytes& b, uint32_t v) const {
        uint8_t t[4];
        mm_ ? store32BE(t, v) : store32LE(t, v);
        b.insert(b.end(), t, t + 4);
    }

private:
    bool mm_;
};

// `found` is what appendTiffInfoItems returned; `list` holds every item it appended, header and
// tag items alike, in its order.
struct Items {
    bool found = false;
    InfoItemList list;

    // First tag item whose parent and tag match. Page directories have parent 0; any other
    // directory has the tag of the pointer that led to it, as 34665 for Exif. The dynamic_cast
    // skips items that are not tag items, such as the header.
    const TiffTagInfo* find(uint16_t parent, uint16_t tag) const {
        for (const auto& item : list)
            if (auto* t = dynamic_cast<const TiffTagInfo*>(item.get()); t && t->parent() == parent && t->tag() == tag)
                return t;
        return nullptr;
    }
    std::string value(uint16_t parent, uint16_t tag) const {
        const TiffTagInfo* t = find(parent, tag);
        // A missing item gives "<missing>", so the failing EXPECT shows the text instead of
        // dereferencing null.
        return t ? t->value() : "<missing>";
    }
    size_t countIn(uint16_t parent) const {
        size_t n = 0;
        for (const auto& item : list)
            if (auto* t = dynamic_cast<const TiffTagInfo*>(item.get()); t && t->parent() == parent) ++n;
        return n;
    }
};

// Reads from memory. `page` counts from 1, and `origin` is where the TIFF header starts in `file`;
// the tests expect offsets to count from there.
Items itemsOf(const Bytes& file, uint32_t page = 1, int64_t origin = 0) {
    MemoryInStream stream(file.data(), file.size());
    Items items;
    items.found = appendTiffInfoItems(stream, origin, page, items.list);
    return items;
}

// Splits on ", " and keeps empty parts. "a, " gives {"a", ""} because the loop runs again with
// start equal to size; an empty string gives one empty part.
std::vector<std::string> splitValues(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t comma = s.find(", ", start);
        out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 2;
    }
    return out;
}

// The whole string must parse, otherwise nullopt: "0x1F" reads as hex 31, while "1/0" or
// "Packbits" fail. That is how callers tell a number from a name.
std::optional<double> number(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const double v = hex ? double(std::strtoul(s.c_str(), &end, 16)) : std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

// Relative tolerance of 1e-4 of b, never less than 1e-4 absolute: 179.01 matches 179 (limit
// 0.0179), but 179.02 does not.
bool nearlyEqual(double a, double b) { return std::fabs(a - b) <= 1e-4 * std::max(1.0, std::fabs(b)); }

// The text an item would show for one number of the given tag, for the
// enumerated tags whose values the oracles print as numbers.
std::string shownAs(uint16_t parent, uint16_t tag, uint16_t type, uint32_t v) {
    // The value is copied in host order, the order valueBytes is shown to hold. SHORT gets 2
    // bytes, UNDEFINED 1 byte and other types the whole 4-byte word, and a one-value item formats
    // it. For tag 259, 32773 gives "Packbits".
    Bytes b(4);
    if (type == kTiffShort) {
        const uint16_t s = uint16_t(v);
        std::memcpy(b.data(), &s, 2);
        b.resize(2);
    } else if (type == kTiffUndefined) {
        b = {uint8_t(v)};
    } else {
        std::memcpy(b.data(), &v, 4);
    }
    return TiffTagInfo(parent, tag, type, 1, b).value();
}

// ---------------------------------------------------------------- names

TEST(TiffItems, TagNamesComeFromTheTableOfTheDirectory) {
    struct Case {
        uint16_t parent, tag;
        const char* name;
    };
    // The same numbers name different things in different directories, and
    // some names exist in one table only.
    const Case cases[] = {
        {0, 254, "NewSubfileType"}, {0, 262, "PhotometricInterpretation"}, {0, 300, "ColorResponseUnit"},
        {0, 532, "ReferenceBlackWhite"}, {0, 32934, "WangPageControl"}, {0, 33723, "IPTC/NAA"},
        {0, 34665, "EXIFInfoOffset"}, {0, 34853, "GPSInfoOffset"}, {0, 34867, "DateTimeOriginal"},
        {0, 37377, "ShutterSpeed"}, {0, 37399, "SensingMethod"}, {0, 40965, "InteroperabilityInfoOffset"},
        {0, 65000, "Unknown tag (65000)"}, {0, 36867, "Unknown tag (36867)"}, {0, 1, "Unknown tag (1)"},
        {34665, 36867, "DateTimeOriginal"}, {34665, 37377, "ShutterSpeedValue"},
        {34665, 40962, "PixelXDimension"}, {34665, 40965, "InteroperabilityInfoOffset"},
        {34665, 42016, "ImageUniqueID"}, {34665, 256, "Unknown EXIF info tag (256)"},
        {34853, 0, "GPSVersionID"}, {34853, 18, "GPSMapDatum"}, {34853, 30, "GPSDifferential"},
        {34853, 31, "Unknown GPS info tag (31)"}, {34853, 256, "Unknown GPS info tag (256)"},
        {40965, 1, "InteroperabilityIndex"}, {40965, 2, "InteroperabilityVersion"},
        {40965, 3, "Unknown Interoperability info tag (3)"},
    };
    // The same number can name different things: 36867 is unknown under parent 0 but
    // DateTimeOriginal under 34665, and 37377 is "ShutterSpeed" in a page but "ShutterSpeedValue"
    // in Exif.
    for (const Case& c : cases) EXPECT_EQ(tiffTagName(c.parent, c.tag), c.name) << c.parent << "/" << c.tag;
}

TEST(TiffItems, HeaderItemNamesTheByteOrder) {
    // Both byte orders. The header item must be the first in the list, ahead of any tag item.
    for (bool mm : {false, true}) {
        TiffBuilder b(mm);
        const Items items = itemsOf(b.build({{b.shorts(256, {1})}}));
        ASSERT_TRUE(items.found);
        ASSERT_FALSE(items.list.empty());
        auto* header = dynamic_cast<const TiffHeaderInfo*>(items.list.front().get());
        ASSERT_NE(header, nullptr);
        EXPECT_STREQ(header->className(), "TiffHeaderInfo");
        EXPECT_EQ(header->label(), "ByteOrder");
        EXPECT_EQ(header->value(), mm ? "Motorola" : "Intel");
    }
}

// ---------------------------------------------------------------- values

class TiffItemValues : public ::testing::TestWithParam<bool> {};

TEST_P(TiffItemValues, EachTypeAndTableFormatted) {
    TiffBuilder b(GetParam());
    // 200 offsets are more than an item shows; the expected text is the first 50, then "...".
    std::vector<uint32_t> offsets(200);
    for (uint32_t i = 0; i < 200; ++i) offsets[i] = 1000 + i;
    // One page covers every value type and several tables. Flag tags join names with " | " (254 =
    // 5 = 1 | 4 gives two names), numbers outside a table print as numbers (262 = 99, 338's 7),
    // and ASCII values drop their NULs.
    const Directory page = {
        b.longs(254, {5}),                        // bit flags
        b.shorts(259, {32773}),
        b.shorts(262, {99}),                      // outside its table
        b.longs(273, offsets),
        b.shorts(274, {6}),
        b.shorts(292, {5}, kTiffShort),
        b.longs(293, {0}),
        b.shorts(338, {2, 1, 0, 7}),
        b.bytes(305, kTiffAscii, std::string("Tabrix\0", 7)),
        b.bytes(333, kTiffAscii, std::string("Cyan\0Magenta\0", 13)),
        b.rationals(282, {{72, 1}}),
        b.rationals(283, {{1, 0}}),
        b.rationals(37380, {{uint32_t(-1), 3}, {7, 2}}, kTiffSRational),
        b.shorts(37383, {5}),                     // Exif names in a page directory too
        b.shorts(37385, {25}),
        b.shorts(37392, {3}),
        b.shorts(40000, {uint16_t(-5)}, kTiffSShort),
        b.longs(40001, {uint32_t(-70000)}, kTiffSLong),
        b.bytes(40002, kTiffSByte, "\xff\x01"),
        b.floats(340, {0.5f, -2.25f}),
        b.doubles(37439, {179.0}),
        b.doubles(40003, {1.5, -0.1}),
        b.bytes(40004, kTiffByte, std::string("\x00\x10\xff", 3)),
        b.bytes(40005, kTiffUndefined, std::string("\x01\x02\x03\x00", 4)),
        b.pointer(34665, 0),
    };
    // These entries use the Exif tables, so 37385 = 16 reads differently from the page's 25, and
    // 37392 shows as "3" here though the page names it.
    const Directory exif = {
        b.bytes(36864, kTiffUndefined, "0230"),
        b.shorts(37385, {16}),
        b.shorts(40961, {65535}),
        b.bytes(41728, kTiffUndefined, "\x03"),
        b.shorts(41495, {2}),
        b.shorts(37392, {3}),                     // the page-directory meaning does not apply here
        b.shorts(262, {2}),
    };
    // `exif` becomes sub-directory 0, the target of the page's 34665 pointer.
    const Items items = itemsOf(b.build({page}, {exif}));
    ASSERT_TRUE(items.found);

    // Each number is followed by ", ", so appending "..." gives "…, 1049, ...", the form the item
    // is expected to show.
    std::string first50;
    for (uint32_t i = 0; i < 50; ++i) first50 += std::to_string(1000 + i) + ", ";
    // Rationals divide when they can: 72/1 shows "72", 1/0 stays "1/0", and signed -1/3 prints
    // with ten decimals. Two NUL-ended strings are joined with ", ".
    const struct {
        uint16_t parent, tag;
        std::string value;
    } cases[] = {
        {0, 254, "Thumbnail | Mask"},
        {0, 259, "Packbits"},
        {0, 262, "99"},
        {0, 273, first50 + "..."},
        {0, 274, "Right-Top"},
        {0, 292, "2D-encoding | FillBits"},
        {0, 293, "0"},
        {0, 338, "Unassociated alpha data, Associated alpha data, Unspecified data, 7"},
        {0, 305, "Tabrix"},
        {0, 333, "Cyan, Magenta"},
        {0, 282, "72"},
        {0, 283, "1/0"},
        {0, 37380, "-0.3333333333, 3.5"},
        {0, 37383, "Pattern"},
        {0, 37385, "Flash fired, Auto flash mode, Camera has no flash return light detection capability"},
        {0, 37392, "Centimeter"},
        {0, 40000, "-5"},
        {0, 40001, "-70000"},
        {0, 40002, "-1, 1"},
        {0, 340, "0.5, -2.25"},
        {0, 37439, "179"},
        {0, 40003, "1.5, -0.1"},
        {0, 40004, "0, 16, 255"},
        {0, 40005, "1, 2, 3, 0"},
        {34665, 36864, "0230"},
        {34665, 37385, "Flash did not fire, Flash off mode"},
        {34665, 40961, "Uncalibrated"},
        {34665, 41728, "DSC"},
        {34665, 41495, "One-chip color area sensor"},
        {34665, 37392, "3"},
        {34665, 262, "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(items.value(c.parent, c.tag), c.value) << c.parent << "/" << c.tag;
}

// Whatever the file's order, valueBytes holds values converted to host order, so copying them into
// native integers reads them directly.
TEST_P(TiffItemValues, RawValuesKeptInHostOrder) {
    TiffBuilder b(GetParam());
    const Items items = itemsOf(b.build({{b.shorts(258, {8, 16, 65535}), b.rationals(282, {{300, 7}}),
                                          b.doubles(37439, {-2.5e300})}}));
    const TiffTagInfo* bits = items.find(0, 258);
    ASSERT_NE(bits, nullptr);
    // Three SHORTs are 6 bytes; one RATIONAL is two host-order words, numerator first.
    ASSERT_EQ(bits->valueBytes().size(), 6u);
    uint16_t s[3];
    std::memcpy(s, bits->valueBytes().data(), 6);
    EXPECT_EQ(s[0], 8);
    EXPECT_EQ(s[1], 16);
    EXPECT_EQ(s[2], 65535);
    const TiffTagInfo* res = items.find(0, 282);
    ASSERT_NE(res, nullptr);
    uint32_t r[2];
    ASSERT_EQ(res->valueBytes().size(), 8u);
    std::memcpy(r, res->valueBytes().data(), 8);
    EXPECT_EQ(r[0], 300u);
    EXPECT_EQ(r[1], 7u);
    // A double is one 8-byte number, not two halves converted on their own.
    const TiffTagInfo* d = items.find(0, 37439);
    ASSERT_NE(d, nullptr);
    double v;
    ASSERT_EQ(d->valueBytes().size(), 8u);
    std::memcpy(&v, d->valueBytes().data(), 8);
    EXPECT_EQ(v, -2.5e300);
    // valueComplete reports whether all of the value's bytes were kept; 8 bytes are far below any
    // cap the bounded-size tests reach.
    EXPECT_TRUE(d->valueComplete());
}

// Parameter false is Intel and true is Motorola; the lambda puts that in each test's name.
INSTANTIATE_TEST_SUITE_P(ByteOrders, TiffItemValues, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Motorola" : "Intel"; });

// ---------------------------------------------------------------- structure

TEST(TiffItems, SubDirectoriesTwoLevelsDeep) {
    TiffBuilder b(true);
    // Subs: 0 Exif, 1 GPS, 2 Interop of Exif, 3 a directory only a third
    // level or a wrong parent would reach.
    const Directory page = {b.shorts(256, {7}), b.pointer(34665, 0), b.pointer(34853, 1), b.shorts(257, {9})};
    // Exif holds an Interop pointer to sub 2 and a GPS pointer to sub 3; the expected order shows
    // only the first is followed.
    const Directory exif = {b.shorts(40961, {1}), b.pointer(40965, 2), b.pointer(34853, 3)};
    // A GPS directory's 40965 entry is not a pointer: it is read as an unknown GPS tag and sub 3
    // is not reached.
    const Directory gps = {b.bytes(0, kTiffByte, std::string("\x02\x03\x00\x00", 4)), b.pointer(40965, 3)};
    const Directory interop = {b.bytes(1, kTiffAscii, std::string("R98\0", 4)), b.pointer(34665, 3)};
    // Reached only through pointers that are not followed, so none of its tags may appear.
    const Directory deep = {b.shorts(42, {1}), b.shorts(43, {1}), b.shorts(44, {1})};
    const Items items = itemsOf(b.build({page}, {exif, gps, interop, deep}));
    ASSERT_TRUE(items.found);

    // Depth first: a pointer's item is followed at once by the items of the directory it leads to,
    // then the parent's next entry. {34665, 34853} appears with nothing under it.
    std::vector<std::pair<uint16_t, uint16_t>> order;
    for (const auto& item : items.list)
        if (auto* t = dynamic_cast<const TiffTagInfo*>(item.get())) order.emplace_back(t->parent(), t->tag());
    const std::vector<std::pair<uint16_t, uint16_t>> expected = {
        {0, 256},         {0, 34665},     {34665, 40961}, {34665, 40965}, {40965, 1}, {40965, 34665},
        {34665, 34853},   {0, 34853},     {34853, 0},     {34853, 40965}, {0, 257},
    };
    EXPECT_EQ(order, expected);
    EXPECT_EQ(items.find(40965, 1)->label(), "InteroperabilityIndex");
    EXPECT_EQ(items.value(40965, 1), "R98");
    EXPECT_EQ(items.find(34853, 40965)->label(), "Unknown GPS info tag (40965)");
    EXPECT_EQ(items.value(34665, 40961), "sRGB");
    EXPECT_EQ(items.value(34853, 0), "2, 3, 0, 0");
}

TEST(TiffItems, IfdTypedPointerIsALongOffsetAndIsFollowed) {
    for (bool mm : {false, true}) {
        TiffBuilder b(mm);
        // Both byte orders. The Exif pointer is written with type IFD rather than LONG.
        const Bytes file = b.build({{b.shorts(256, {3}), b.pointer(34665, 0, kTiffIfd)}}, {{b.shorts(40961, {1})}});
        const Items items = itemsOf(file);
        const TiffTagInfo* ptr = items.find(0, 34665);
        ASSERT_NE(ptr, nullptr);
        // The item reports the IFD-typed pointer as LONG, and its value is the offset.
        EXPECT_EQ(ptr->type(), kTiffLong);
        // The directory after the page's own (8 + 2 + 2*12 + 4).
        EXPECT_EQ(ptr->value(), "38");
        EXPECT_EQ(items.value(34665, 40961), "sRGB");
    }
}

TEST(TiffItems, ItemsOfTheRequestedPageOnly) {
    TiffBuilder b(false);
    // Page n's 256 value is 11 × n, so the expected text tracks the page read.
    const Bytes file = b.build({{b.shorts(256, {11})}, {b.shorts(256, {22}), b.shorts(257, {5})}, {b.shorts(256, {33})}});
    for (uint32_t page = 1; page <= 3; ++page) {
        const Items items = itemsOf(file, page);
        ASSERT_TRUE(items.found);
        // The header item plus the page's own entries: two on page 2, one elsewhere.
        EXPECT_EQ(items.list.size(), page == 2 ? 3u : 2u);
        EXPECT_EQ(items.value(0, 256), std::to_string(11 * page));
    }
    // Page 0, one past the last page and a far page all give found false and no items.
    for (uint32_t page : {0u, 4u, 1000000u}) {
        const Items items = itemsOf(file, page);
        EXPECT_FALSE(items.found) << page;
        EXPECT_TRUE(items.list.empty()) << page;
    }
}

TEST(TiffItems, StructureBehindOtherBytes) {
    // As in a JPEG's EXIF block: offsets count from the TIFF header.
    TiffBuilder b(true);
    const Bytes tiff = b.build({{b.shorts(274, {8}), b.bytes(305, kTiffAscii, "Inside an APP1 block"),
                                 b.pointer(34853, 0)}},
                               {{b.rationals(2, {{51, 1}, {30, 1}, {0, 1}})}});
    // 300 filler bytes ahead of the header; the reader must add `origin` to every offset.
    Bytes file(300, 0xEE);
    file.insert(file.end(), tiff.begin(), tiff.end());
    const Items items = itemsOf(file, 1, 300);
    ASSERT_TRUE(items.found);
    EXPECT_EQ(items.value(0, 274), "Left-Bottom");
    EXPECT_EQ(items.value(0, 305), "Inside an APP1 block");
    // Three rationals over 1 shown as whole numbers, read through a sub-directory offset that also
    // counts from the header.
    EXPECT_EQ(items.value(34853, 2), "51, 30, 0");
    // At origin 0 the file starts with 0xEE bytes, not "II" or "MM", so nothing is found.
    EXPECT_FALSE(itemsOf(file, 1, 0).found);
}

// ---------------------------------------------------------------- damage

TEST(TiffItems, DirectoryChainLoopsEndThePages) {
    TiffBuilder b(false);
    // loopTo 0 makes page 2's next offset lead back to page 1, so the chain never ends by itself.
    const Bytes file = b.build({{b.shorts(256, {1})}, {b.shorts(256, {2})}}, {}, 0);
    EXPECT_TRUE(itemsOf(file, 2).found);
    const auto start = std::chrono::steady_clock::now();
    // Asking for far more pages than exist must stop at the loop; the time bound catches endless
    // walking.
    const Items items = itemsOf(file, 65535);
    EXPECT_FALSE(items.found);
    EXPECT_TRUE(items.list.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(TiffItems, SubDirectoryLoopsAndRepeatsReadOnce) {
    TiffBuilder b(false);
    // The Exif directory points to itself as Interop, and the page points to
    // the same Exif directory many times.
    Directory page = {b.shorts(256, {1})};
    // A thousand entries point at the same Exif directory.
    for (int i = 0; i < 1000; ++i) page.push_back(b.pointer(34665, 0));
    // The Exif directory's Interop pointer leads to the Exif directory itself.
    const Directory exif = {b.shorts(40961, {1}), b.pointer(40965, 0), b.shorts(40962, {4})};
    const Items items = itemsOf(b.build({page}, {exif}));
    ASSERT_TRUE(items.found);
    // Every page entry stays an item, pointers included, but the Exif directory's three items
    // appear once and the self-pointer yields no Interop items.
    EXPECT_EQ(items.countIn(0), 1001u);
    EXPECT_EQ(items.countIn(34665), 3u);
    EXPECT_EQ(items.countIn(40965), 0u);
}

TEST(TiffItems, BadEntriesLoseOnlyThemselvesOrTheRestOfTheirDirectory) {
    for (bool mm : {false, true}) {
        TiffBuilder b(mm);
        // A pointer past the end of the file, an Exif directory cut off by the
        // end of the file, values past the end and counts whose byte size
        // overflows 32 bits.
        const Directory page = {
            b.shorts(256, {1}),
            TiffBuilder::raw(34853, kTiffLong, 1, 0x7FFFFFF0),
            b.pointer(34665, 0),
            b.shorts(257, {2}),
        };
        Bytes file = b.build({page}, {{b.shorts(40961, {1}), b.shorts(40962, {2})}});
        // The Exif directory claims 65535 entries but the file ends after two.
        const size_t exifAt = 8 + 2 + 12 * page.size() + 4;
        // Both count bytes become 0xFF, so the count reads 65535 in either byte order; the file
        // ends after the two real entries.
        file[exifAt + (mm ? 0 : 1)] = 0xFF;
        file[exifAt + (mm ? 1 : 0)] = 0xFF;
        const Items items = itemsOf(file);
        ASSERT_TRUE(items.found);
        // Entries after the unreadable pointer still appear, and so do the Exif directory's two
        // real entries.
        EXPECT_EQ(items.value(0, 257), "2");
        EXPECT_EQ(items.value(34665, 40962), "2");
        EXPECT_EQ(items.countIn(34853), 0u);

        // ASCII at an offset near 4 GB; 2^30 LONGs and 2^29 DOUBLEs, each 2^32 bytes, which wraps
        // to 0 in 32 bits; and a count of 0xFFFFFFFF.
        const Directory bad = {
            b.shorts(256, {1}),
            TiffBuilder::raw(270, kTiffAscii, 100, 0xFFFFFFF0),
            TiffBuilder::raw(273, kTiffLong, 0x40000000, 8),
            TiffBuilder::raw(37439, kTiffDouble, 0x20000000, 8),
            TiffBuilder::raw(270, kTiffAscii, 0xFFFFFFFF, 8),
        };
        const Items damaged = itemsOf(b.build({bad}));
        ASSERT_TRUE(damaged.found);
        EXPECT_EQ(damaged.value(0, 256), "1");
        // Damaged values may be missing or cut, but no shown text reaches 2000 characters.
        for (const auto& item : damaged.list) EXPECT_LT(item->value().size(), 2000u);
    }
}

TEST(TiffItems, EveryCutOfAFileReadsWithoutFault) {
    TiffBuilder b(true);
    const Bytes file = b.build({{b.shorts(256, {7}), b.bytes(270, kTiffAscii, "a description of some length"),
                                 b.pointer(34665, 0), b.pointer(34853, 1), b.rationals(282, {{72, 1}})}},
                               {{b.shorts(40961, {1}), b.pointer(40965, 2)}, {b.rationals(2, {{1, 1}, {2, 1}})},
                                {b.bytes(1, kTiffAscii, "R98")}});
    const size_t full = itemsOf(file).list.size();
    // Ten items: the header, five page entries, two Exif entries, one GPS entry and one Interop
    // entry.
    EXPECT_EQ(full, 10u);
    for (size_t n = 0; n < file.size(); ++n) {
        // Every prefix, the empty one included, must read without throwing and give no more items
        // than the whole file.
        const Bytes cut(file.begin(), file.begin() + long(n));
        Items items;
        ASSERT_NO_THROW(items = itemsOf(cut)) << n;
        EXPECT_LE(items.list.size(), full) << n;
        // Formatting runs on every item too, so cut values reach the formatters.
        for (const auto& item : items.list) (void)item->value();
    }
}

TEST(TiffItems, HugeDirectoriesAndValuesStayBounded) {
    TiffBuilder b(false);
    // 65535 entries, each an ASCII value of 700,000 bytes (all of them the
    // same bytes of the file): read whole they would be 45 GB.
    Directory page;
    // Every entry points at offset 8, so all 65535 values share the same 700,000 bytes; read whole
    // they would take about 45.9 GB.
    for (int i = 0; i < 65535; ++i) page.push_back(TiffBuilder::raw(270, kTiffAscii, 700000, 8));
    const Bytes file = b.build({page});
    // Raw entries add no data, so the file is 8 + 2 + 12 × 65535 + 4 = 786,434 bytes, larger than
    // 700,008, and every value lies inside the file.
    ASSERT_GT(file.size(), 700008u);
    const auto start = std::chrono::steady_clock::now();
    const Items items = itemsOf(file);
    ASSERT_TRUE(items.found);
    // 65535 tag items plus the header item.
    ASSERT_EQ(items.list.size(), 65536u);
    uint64_t held = 0;
    size_t complete = 0;
    for (const auto& item : items.list) {
        auto* t = dynamic_cast<const TiffTagInfo*>(item.get());
        if (!t) continue;
        held += t->valueBytes().size();
        complete += t->valueComplete();
    }
    // At most 64 MiB plus 1 KiB per entry may be held in total.
    EXPECT_LE(held, (uint64_t(64) << 20) + 65535u * 1024u);
    // Some values are kept whole, but not all of them.
    EXPECT_GT(complete, 0u);
    EXPECT_LT(complete, 65535u);
    const auto* last = dynamic_cast<const TiffTagInfo*>(items.list.back().get());
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(last->valueComplete());
    // A value that is not complete shows at most 1024 characters followed by "...".
    EXPECT_LE(last->value().size(), 1024u + 3u);
    EXPECT_EQ(last->value().substr(last->value().size() - 3), "...");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(TiffItems, LongTextShownCutButKeptWhole) {
    TiffBuilder b(true);
    std::string text(5000, 'x');
    text += '\0';
    const Items items = itemsOf(b.build({{b.bytes(270, kTiffAscii, text)}}));
    const TiffTagInfo* t = items.find(0, 270);
    ASSERT_NE(t, nullptr);
    // All 5001 bytes, the NUL included, are kept; only the shown text is cut, to 1024 characters
    // followed by "...".
    EXPECT_EQ(t->valueBytes().size(), 5001u);
    EXPECT_TRUE(t->valueComplete());
    EXPECT_EQ(t->value(), std::string(1024, 'x') + "...");
}

// ---------------------------------------------------------------- oracles

std::vector<std::string> tiffFixtures() {
    std::vector<std::string> files;
    for (const char* dir : {"/corpus/tiff", "/tiff"})
        for (const auto& e : std::filesystem::directory_iterator(testsupport::kData + dir)) {
            const std::string p = e.path().string();
            if (p.ends_with(".tif") || p.ends_with(".tiff")) files.push_back(p);
        }
    // Sorted, so files are checked in the same order on every run.
    std::sort(files.begin(), files.end());
    return files;
}

// libtiff's names where they differ from the names these items use.
const std::map<std::string, std::string> kLibtiffNames = {
    {"SubFileType", "NewSubfileType"}, {"OldSubFileType", "SubfileType"},
    {"Photometric", "PhotometricInterpretation"}, {"PlanarConfig", "PlanarConfiguration"},
    {"Threshholding", "Thresholding"}, {"Group3Options", "T4Options"}, {"Group4Options", "T6Options"},
    {"JPEGIFOffset", "JPEGInterchangeFormat"}, {"JPEGIFByteCount", "JPEGInterchangeFormatLength"},
    {"EXIFIFDOffset", "EXIFInfoOffset"}, {"GPSIFDOffset", "GPSInfoOffset"}, {"RichTIFFIPTC", "IPTC/NAA"},
    {"ICC Profile", "InterColorProfile"}, {"Whitepoint", "WhitePoint"}, {"Colormap", "ColorMap"},
    {"JPEGProcessingMode", "JPEGProc"},
};
// Tags libtiff shows without a name that these items name.
const std::map<uint16_t, std::string> kNamedOnlyHere = {{34665, "EXIFInfoOffset"}, {34853, "GPSInfoOffset"}};

// A backslash and the character after it become a NUL for "\0" and a space for any other escape; a
// backslash at the very end is kept as it is.
std::string unescapeTiffdump(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
            out += s[i] == '0' ? '\0' : ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

TEST(TiffItemsOracle, EveryTagTiffdumpListsWithNameAndValue) {
    if (!testsupport::installed("tiffdump")) GTEST_SKIP() << "tiffdump not installed";
    // tiffdump numbers directories from 0, while pages count from 1.
    const std::regex dirLine(R"(^Directory (\d+): offset)");
    // "Name (tag) TYPE (n) count<values>", or "tag (0xhex) ..." for a tag
    // libtiff has no name for.
    const std::regex entryLine(R"(^(.+?) \((0x[0-9a-f]+|\d+)\) (\S+) \((\d+)\) (\d+)<(.*)>$)");
    size_t checked = 0;
    for (const std::string& path : tiffFixtures()) {
        SCOPED_TRACE(path);
        bool ok = false;
        const std::string dump = testsupport::output("tiffdump '" + path + "' 2>/dev/null", ok);
        ASSERT_TRUE(ok);
        const Bytes file = testsupport::readFile(path);
        std::istringstream lines(dump);
        std::string line;
        Items items;
        while (std::getline(lines, line)) {
            std::smatch m;
            if (std::regex_search(line, m, dirLine)) {
                // Entry lines that follow are checked against the items of this page.
                items = itemsOf(file, uint32_t(std::stoul(m[1])) + 1);
                ASSERT_TRUE(items.found) << line;
                continue;
            }
            if (!std::regex_match(line, m, entryLine)) continue;
            const bool nameless = m[2].str().starts_with("0x");
            const std::string libName = m[1];
            // A tag without a name has its decimal number in the first group and hex in the
            // second; a named tag has its number in the second group.
            const uint16_t tag = uint16_t(std::stoul(nameless ? m[1].str() : m[2].str()));
            uint16_t type = uint16_t(std::stoul(m[4]));
            // The items report IFD-typed pointers as LONG, as the IFD pointer test shows.
            if (type == kTiffIfd) type = kTiffLong;
            const uint32_t count = uint32_t(std::stoul(m[5]));
            const std::string shown = m[6];
            SCOPED_TRACE(line);
            const TiffTagInfo* item = items.find(0, tag);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->type(), type);
            EXPECT_EQ(item->count(), count);

            // Name: libtiff's, or ours for the same tag, or the fall-back
            // where libtiff knows no name either.
            const std::string label = item->label();
            if (nameless) {
                auto named = kNamedOnlyHere.find(tag);
                EXPECT_EQ(label, named != kNamedOnlyHere.end() ? named->second
                                                               : "Unknown tag (" + std::to_string(tag) + ")");
            } else {
                auto alias = kLibtiffNames.find(libName);
                EXPECT_EQ(label, alias == kLibtiffNames.end() ? libName : alias->second);
            }

            // Value: tiffdump shows at most 24 values, or the start of a text.
            const std::string value = item->value();
            // For text, tiffdump's "\0" becomes NUL, a trailing " ..." marks a cut, and trailing
            // NULs are dropped. Inner NULs become commas, and our ", " separators become ",", so
            // "Cyan\0Magenta\0" and "Cyan, Magenta" both compare as "Cyan,Magenta".
            if (type == kTiffAscii) {
                std::string text = unescapeTiffdump(shown);
                const bool cut = text.size() >= 4 && text.ends_with(" ...");
                if (cut) text.resize(text.size() - 4);
                while (!text.empty() && text.back() == '\0') text.pop_back();
                for (char& c : text)
                    if (c == '\0') c = ',';
                std::string ours = value;
                for (size_t p; (p = ours.find(", ")) != std::string::npos;) ours.replace(p, 2, ",");
                // Only the part tiffdump shows is compared, so a cut text matches its start.
                EXPECT_EQ(ours.substr(0, text.size()), text);
                ++checked;
                continue;
            }
            std::vector<std::string> theirs;
            std::istringstream tokens(shown);
            // tiffdump's values are space-separated, and its "..." is not a value.
            for (std::string t; tokens >> t;)
                if (t != "...") theirs.push_back(t);
            // Names of single values may hold ", " themselves.
            const std::vector<std::string> mine = count == 1 ? std::vector<std::string>{value} : splitValues(value);
            // If the item shows an UNDEFINED field as characters, each character's byte must equal
            // tiffdump's number at that place.
            if (type == kTiffUndefined && !number(mine[0])) {
                // Characters in an UNDEFINED field are shown as text.
                for (size_t i = 0; i < theirs.size() && i < value.size(); ++i)
                    EXPECT_EQ(double(uint8_t(value[i])), *number(theirs[i]));
                ++checked;
                continue;
            }
            // Items show at most 50 values, so no more are compared.
            const size_t n = std::min<size_t>(theirs.size(), 50);
            ASSERT_GE(mine.size(), n);
            for (size_t i = 0; i < n; ++i) {
                const auto t = number(theirs[i]);
                ASSERT_TRUE(t) << theirs[i];
                if (auto v = number(mine[i])) {
                    EXPECT_TRUE(nearlyEqual(*v, *t)) << mine[i] << " vs " << theirs[i];
                } else {
                    // A name is compared with what shownAs gives for tiffdump's number, e.g.
                    // "Packbits" for 32773.
                    EXPECT_EQ(mine[i], shownAs(0, tag, type, uint32_t(*t)));
                }
            }
            if (count > 50) {
                EXPECT_EQ(mine.back(), "...");
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 500u);
}

// exiftool's names where they differ from the Exif names these items use.
const std::map<std::string, std::string> kExiftoolNames = {
    {"ISO", "ISOSpeedRatings"}, {"ExposureCompensation", "ExposureBiasValue"},
    {"FlashpixVersion", "FlashPixVersion"}, {"ExifImageWidth", "PixelXDimension"},
    {"ExifImageHeight", "PixelYDimension"}, {"InteropOffset", "InteroperabilityInfoOffset"},
    {"InteropIndex", "InteroperabilityIndex"}, {"InteropVersion", "InteroperabilityVersion"},
    {"CreateDate", "DateTimeDigitized"}, {"FocalLengthIn35mmFormat", "FocalLengthIn35mmFilm"},
};

TEST(TiffItemsOracle, ExifDirectoriesAgreeWithExiftool) {
    if (!testsupport::installed("exiftool")) GTEST_SKIP() << "exiftool not installed";
    // exiftool's group names under -G1, mapped to the parent tags the items use.
    const std::map<std::string, uint16_t> groups = {{"ExifIFD", 34665}, {"GPS", 34853}, {"InteropIFD", 40965}};
    // Values exiftool converts even with -n: GPS positions into degrees, the
    // APEX values into seconds and f-numbers.
    const std::set<std::pair<uint16_t, uint16_t>> converted = {
        {34853, 2}, {34853, 4}, {34853, 20}, {34853, 22}, {34665, 37377}, {34665, 37378}, {34665, 37381}};
    const std::regex line(R"(^\[(\w+)\]\s+0x([0-9a-f]{4}) (\w+)\s*: (.*)$)");
    // One run for all files (exiftool starts slowly); each file's part
    // begins with "======== path".
    std::string command = "exiftool -G1 -H -n -a -u -s";
    for (const std::string& path : tiffFixtures()) command += " '" + path + "'";
    bool ok = false;
    const std::string out = testsupport::output(command + " 2>/dev/null", ok);
    ASSERT_TRUE(ok);
    std::map<std::string, std::string> parts;
    {
        std::istringstream lines(out);
        std::string* part = nullptr;
        for (std::string l; std::getline(lines, l);) {
            // Each part is keyed by the path exactly as it was passed, so lookups with the same
            // strings find it.
            if (l.starts_with("======== ")) part = &parts[l.substr(9)];
            else if (part) *part += l + "\n";
        }
    }
    size_t checked = 0;
    for (const std::string& path : tiffFixtures()) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(parts.count(path));
        const Items items = itemsOf(testsupport::readFile(path));
        std::istringstream lines(parts[path]);
        for (std::string l; std::getline(lines, l);) {
            std::smatch m;
            if (!std::regex_match(l, m, line)) continue;
            auto group = groups.find(m[1]);
            if (group == groups.end()) continue;
            SCOPED_TRACE(l);
            const uint16_t tag = uint16_t(std::stoul(m[2], nullptr, 16));
            const TiffTagInfo* item = items.find(group->second, tag);
            ASSERT_NE(item, nullptr);
            auto alias = kExiftoolNames.find(m[3]);
            EXPECT_EQ(item->label(), alias == kExiftoolNames.end() ? m[3].str() : alias->second);

            // Numbers exiftool prints (space-separated) agree one by one;
            // texts agree whole.
            const std::string theirs = m[4];
            const std::vector<std::string> mine =
                item->count() == 1 ? std::vector<std::string>{item->value()} : splitValues(item->value());
            std::vector<double> nums;
            std::istringstream tokens(theirs);
            bool numeric = true;
            for (std::string t; tokens >> t;) {
                auto v = number(t);
                if (!v) numeric = false;
                else nums.push_back(*v);
            }
            if (converted.count({group->second, tag})) {
                // names only
            } else if (numeric && !nums.empty() && item->type() != kTiffAscii && mine.size() == nums.size()) {
                for (size_t i = 0; i < nums.size(); ++i) {
                    if (auto v = number(mine[i])) {
                        EXPECT_TRUE(nearlyEqual(*v, nums[i])) << mine[i];
                    } else {
                        EXPECT_EQ(mine[i], shownAs(group->second, tag, item->type(), uint32_t(nums[i])));
                    }
                }
            } else if (item->type() == kTiffAscii) {
                EXPECT_EQ(item->value(), theirs);
            } else if (numeric) {
                ADD_FAILURE() << "values differ: " << item->value();
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 40u);
}

TEST(TiffItemsOracle, KnownExifValuesOfTheExiftoolFixtures) {
    // Independent of exiftool being installed: what exiftool was told to write.
    for (const char* name : {"exif-gps-interop-le.tif", "exif-gps-interop-be.tif"}) {
        SCOPED_TRACE(name);
        const Items items = itemsOf(testsupport::readFile(testsupport::kData + "/tiff/" + name));
        ASSERT_TRUE(items.found);
        EXPECT_EQ(items.value(0, 271), "Tabrix");
        EXPECT_EQ(items.value(34665, 33434), "0.01");
        EXPECT_EQ(items.value(34665, 37385),
                  "Flash fired, Auto flash mode, Camera has no flash return light detection capability");
        EXPECT_EQ(items.value(34665, 37384), "D65");
        EXPECT_EQ(items.value(34665, 34850), "Normal program");
        EXPECT_EQ(items.value(34665, 37383), "Pattern");
        EXPECT_EQ(items.value(34665, 41990), "Portrait");
        EXPECT_EQ(items.value(34665, 41987), "Manual white balance");
        EXPECT_EQ(items.value(34665, 41996), "Distant view");
        EXPECT_EQ(items.value(34665, 36867), "2024:01:02 03:04:05");
        // Three rationals over 1 in GPS, shown without fractions.
        EXPECT_EQ(items.value(34853, 2), "51, 30, 0");
        EXPECT_EQ(items.value(34853, 3), "W");
        EXPECT_EQ(items.value(34853, 6), "12.5");
        EXPECT_EQ(items.value(40965, 1), "R98");
        EXPECT_EQ(items.find(40965, 2)->label(), "InteroperabilityVersion");
    }
}

}  // namespace
