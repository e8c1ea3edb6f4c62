/*
 * Collects entries keyed by parent directory and tag, then writes them as TIFF directories in
 * memory. add and the typed helpers keep one entry per parent and tag in entries_. directories()
 * groups them into page, Exif, Interoperability and GPS directories, drops pointer entries given
 * by callers, makes pointers for the sub-directories that have entries, and sizes each directory.
 * layout gives the directories offsets in that order, writes their entries sorted by tag with long
 * values after them, and converts each value from its entry's byte order to the writer's; size()
 * adds up the same sizes without writing.
 */
#include "formats/tiff/tiff_directory_writer.h"

#include <algorithm>
#include <utility>

#include "core/streams.h"

namespace tabrix {

namespace {

// Intel puts the low byte first and Motorola the high byte: 0x1234 becomes 34 12 or 12 34.
void put16(uint8_t* p, uint16_t v, TiffByteOrder order) {
    if (order == TiffByteOrder::Intel) {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    } else {
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    }
}

// Two put16 calls with the halves in the matching order: 0x12345678 becomes 78 56 34 12 in Intel
// order and 12 34 56 78 in Motorola.
void put32(uint8_t* p, uint32_t v, TiffByteOrder order) {
    if (order == TiffByteOrder::Intel) {
        put16(p, uint16_t(v), order);
        put16(p + 2, uint16_t(v >> 16), order);
    } else {
        put16(p, uint16_t(v >> 16), order);
        put16(p + 2, uint16_t(v), order);
    }
}

// The sub-directories and the directory each one hangs off.
struct SubDirectory {
    uint16_t tag, parent;
};
// Interoperability hangs off Exif, and the other two hang off the page directory (parent 0).
constexpr SubDirectory kSubDirectories[] = {
    {kTiffTagExifIFD, 0}, {kTiffTagInteropIFD, kTiffTagExifIFD}, {kTiffTagGpsIFD, 0}};

// Entries a caller adds under such a tag are left out of the layout, so only the pointer made
// here, holding the offset that layout computes, is written.
bool isPointer(uint16_t parent, uint16_t tag) {
    for (const SubDirectory& s : kSubDirectories)
        if (s.tag == tag && s.parent == parent) return true;
    return false;
}

// Rounds up to an even count (5 becomes 6, 6 stays 6), so every value after a directory starts on
// an even offset.
uint64_t padded(uint64_t n) { return (n + 1) & ~uint64_t(1); }

}  // namespace

// One-byte and unknown (size 0) types are left alone. Among 8-byte types only DOUBLE is one
// number; RATIONAL and SRATIONAL reverse each 4-byte half in place, so the numerator stays first.
void swapTiffElement(uint16_t type, uint8_t* p) {
    switch (tiffTypeSize(type)) {
        case 2: std::swap(p[0], p[1]); break;
        case 4: std::reverse(p, p + 4); break;
        case 8:
            if (type == kTiffDouble) {
                std::reverse(p, p + 8);
            } else {
                std::reverse(p, p + 4);
                std::reverse(p + 4, p + 8);
            }
            break;
        default: break;
    }
}

// For example, a SHORT of count 3 needs exactly 6 bytes. A replacement keeps the old entry's place
// in entries_; layout sorts by tag anyway.
bool TiffDirectoryWriter::add(TiffRawEntry entry) {
    const uint32_t size = tiffTypeSize(entry.type);
    if (size == 0 || entry.value.size() != uint64_t(entry.count) * size) return false;
    for (TiffRawEntry& e : entries_)
        if (e.parent == entry.parent && e.tag == entry.tag) {
            e = std::move(entry);
            return true;
        }
    entries_.push_back(std::move(entry));
    return true;
}

bool TiffDirectoryWriter::remove(uint16_t parent, uint16_t tag) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const TiffRawEntry& e) { return e.parent == parent && e.tag == tag; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

// The bytes are written in the writer's own order and tagged with it, so layout copies them
// unswapped.
void TiffDirectoryWriter::addShorts(uint16_t parent, uint16_t tag, std::span<const uint16_t> values) {
    TiffRawEntry e{parent, tag, kTiffShort, uint32_t(values.size()), std::vector<uint8_t>(values.size() * 2), order_};
    for (size_t i = 0; i < values.size(); ++i) put16(&e.value[2 * i], values[i], order_);
    add(std::move(e));
}

void TiffDirectoryWriter::addLongs(uint16_t parent, uint16_t tag, std::span<const uint32_t> values) {
    TiffRawEntry e{parent, tag, kTiffLong, uint32_t(values.size()), std::vector<uint8_t>(values.size() * 4), order_};
    for (size_t i = 0; i < values.size(); ++i) put32(&e.value[4 * i], values[i], order_);
    add(std::move(e));
}

// count is the number of whole pairs, and an odd last number is dropped. Pair i/2 starts at byte
// 8*(i/2), which equals 4*i because i is even.
void TiffDirectoryWriter::addRationals(uint16_t parent, uint16_t tag, std::span<const uint32_t> pairs) {
    TiffRawEntry e{parent, tag, kTiffRational, uint32_t(pairs.size() / 2), std::vector<uint8_t>(pairs.size() / 2 * 8),
                   order_};
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        put32(&e.value[4 * i], pairs[i], order_);
        put32(&e.value[4 * i + 4], pairs[i + 1], order_);
    }
    add(std::move(e));
}

// count includes the added zero, so empty text still gives count 1.
void TiffDirectoryWriter::addAscii(uint16_t parent, uint16_t tag, std::string_view text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    add({parent, tag, kTiffAscii, uint32_t(bytes.size()), std::move(bytes), order_});
}

// count is the byte count, so add accepts non-empty bytes only for one-byte types; add's result is
// not passed on.
void TiffDirectoryWriter::addBytes(uint16_t parent, uint16_t tag, uint16_t type, std::span<const uint8_t> bytes) {
    add({parent, tag, type, uint32_t(bytes.size()), std::vector<uint8_t>(bytes.begin(), bytes.end()), order_});
}

struct TiffDirectoryWriter::Directory {
    uint16_t id = 0;  // 0 or the pointer tag
    std::vector<const TiffRawEntry*> entries;
    std::vector<uint16_t> pointers;  // sub-directories to point to
    uint64_t size = 0;
    uint64_t offset = 0;

    // Each generated pointer takes a 12-byte slot like an entry.
    uint32_t entryCount() const { return uint32_t(entries.size() + pointers.size()); }
};

std::vector<TiffDirectoryWriter::Directory> TiffDirectoryWriter::directories() const {
    auto entriesOf = [&](uint16_t id) {
        std::vector<const TiffRawEntry*> list;
        for (const TiffRawEntry& e : entries_)
            if (e.parent == id && !isPointer(id, e.tag)) list.push_back(&e);
        return list;
    };
    auto directory = [&](uint16_t id) {
        Directory d;
        d.id = id;
        d.entries = entriesOf(id);
        return d;
    };
    Directory page = directory(0), exif = directory(kTiffTagExifIFD), interop = directory(kTiffTagInteropIFD),
              gps = directory(kTiffTagGpsIFD);
    // Interop is checked first: an Exif directory whose only entry is the Interop pointer still
    // has entryCount 1, so it is written and pointed to.
    if (!interop.entries.empty()) exif.pointers.push_back(kTiffTagInteropIFD);
    if (exif.entryCount()) page.pointers.push_back(kTiffTagExifIFD);
    if (!gps.entries.empty()) page.pointers.push_back(kTiffTagGpsIFD);

    std::vector<Directory> out;
    for (Directory* d : {&page, &exif, &interop, &gps}) {
        // The page directory is kept even when empty. Size example: 3 entries, one with a 10-byte
        // value, give 2 + 36 + 4 + 10 = 52.
        if (d != &page && d->entryCount() == 0) continue;
        d->size = 2 + 12 * uint64_t(d->entryCount()) + 4;
        for (const TiffRawEntry* e : d->entries)
            if (e->value.size() > 4) d->size += padded(e->value.size());
        out.push_back(std::move(*d));
    }
    return out;
}

uint64_t TiffDirectoryWriter::size() const {
    uint64_t total = 0;
    for (const Directory& d : directories()) total += d.size;
    return total;
}

std::vector<uint8_t> TiffDirectoryWriter::layout(uint32_t base) const {
    std::vector<Directory> dirs = directories();
    uint64_t at = base;
    for (Directory& d : dirs) {
        d.offset = at;
        at += d.size;
    }
    // at is the end offset of the last directory, and it must fit a 32-bit offset field.
    if (at > 0xFFFFFFFFu) throw OUTFILEERROR::OffsetTooLarge;
    auto offsetOf = [&](uint16_t id) {
        for (const Directory& d : dirs)
            if (d.id == id) return uint32_t(d.offset);
        return 0u;
    };

    // Zero-filled, so pad bytes, unused inline bytes and every next-directory offset stay 0.
    std::vector<uint8_t> out(size_t(at - base), 0);
    for (const Directory& d : dirs) {
        struct Row {
            uint16_t tag;
            const TiffRawEntry* entry;  // null for a pointer
        };
        std::vector<Row> rows;
        for (const TiffRawEntry* e : d.entries) rows.push_back({e->tag, e});
        for (uint16_t p : d.pointers) rows.push_back({p, nullptr});
        // No tag repeats within a directory, since add replaces duplicates and pointer tags are
        // filtered out of entries.
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.tag < b.tag; });

        uint8_t* p = out.data() + (d.offset - base);
        put16(p, uint16_t(rows.size()), order_);
        uint64_t valueAt = d.offset + 2 + 12 * uint64_t(rows.size()) + 4;
        for (size_t i = 0; i < rows.size(); ++i) {
            uint8_t* q = p + 2 + 12 * i;
            put16(q, rows[i].tag, order_);
            if (!rows[i].entry) {
                put16(q + 2, kTiffLong, order_);
                put32(q + 4, 1, order_);
                put32(q + 8, offsetOf(rows[i].tag), order_);
                continue;
            }
            const TiffRawEntry& e = *rows[i].entry;
            put16(q + 2, e.type, order_);
            put32(q + 4, e.count, order_);
            uint8_t* value = q + 8;
            // A value of up to 4 bytes sits left-aligned in the field; a longer one goes at
            // valueAt, whose offset is stored in the field.
            if (e.value.size() > 4) {
                put32(q + 8, uint32_t(valueAt), order_);
                value = out.data() + (valueAt - base);
                valueAt += padded(e.value.size());
            }
            std::copy(e.value.begin(), e.value.end(), value);
            // The swap runs in the output buffer after the copy; count times the element size
            // equals the value length, as add checked.
            if (e.order != order_) {
                const uint32_t size = tiffTypeSize(e.type);
                for (uint32_t k = 0; k < e.count; ++k) swapTiffElement(e.type, value + size_t(k) * size);
            }
        }
        // The next-directory offset stays 0.
    }
    return out;
}

// The page directory is laid out first, so its offset is the base given to layout.
std::array<uint8_t, 8> TiffDirectoryWriter::header(TiffByteOrder order, uint32_t firstDirectory) {
    std::array<uint8_t, 8> h{};
    h[0] = h[1] = order == TiffByteOrder::Intel ? 'I' : 'M';
    put16(&h[2], 42, order);
    put32(&h[4], firstDirectory, order);
    return h;
}

}  // namespace tabrix
