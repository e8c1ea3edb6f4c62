// Writes a composed animation as GIF89a. The first frame is written whole;
// every later one only where it differs from what a decoder shows at that
// moment, and pixels of that rectangle which already show the right colour
// are left transparent. A pixel can only turn transparent through "restore
// to background", so a frame followed by one with new holes gets that
// disposal and a rectangle that covers the holes, and the next frame then
// redraws the rest of that rectangle.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <vector>

#include "core/animation.h"
#include "core/image.h"
#include "formats/gif/gif.h"
#include "formats/gif/write_blocks.h"

namespace tabrix {

namespace {

constexpr uint8_t kLeaveAsIs = 1;
constexpr uint8_t kRestoreBackground = 2;

// A rectangle of the canvas; x1 and y1 are exclusive.
struct Rect {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    bool empty() const { return x0 >= x1 || y0 >= y1; }
    uint32_t width() const { return x1 - x0; }
    uint32_t height() const { return y1 - y0; }
    // Adds columns first..last (inclusive) of row y.
    void add(uint32_t y, uint32_t first, uint32_t last) {
        if (empty()) {
            *this = {first, y, last + 1, y + 1};
            return;
        }
        x0 = std::min(x0, first);
        x1 = std::max(x1, last + 1);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y + 1);
    }
    void add(const Rect& r) {
        if (r.empty()) return;
        if (empty()) {
            *this = r;
            return;
        }
        x0 = std::min(x0, r.x0);
        y0 = std::min(y0, r.y0);
        x1 = std::max(x1, r.x1);
        y1 = std::max(y1, r.y1);
    }
};

// One composed frame as colours and opacity: indexed pictures resolve
// through their palette (black past its end, grey without one), and a mask
// value of 0 is transparent.
class Frame {
public:
    Frame(const AnimationFrame& frame, uint32_t width, uint32_t height) : image_(frame.image) {
        if (image_.width() != width || image_.height() != height) throw GIFERROR::FrameMismatch;
        if (image_.bitsPerPixel() != 8 && image_.bitsPerPixel() != 24) throw GIFERROR::TooManyColours;
        const Image& a = frame.alphaMask;
        if (a.hasPixels() && a.width() == width && a.height() == height && a.bitsPerPixel() == 8) alpha_ = a;
        const Palette& p = image_.palette().empty() ? GreyPalette() : image_.palette();
        palette_ = p;
        rowBytes_ = width * (image_.bitsPerPixel() / 8);
    }

    bool indexed() const { return image_.bitsPerPixel() == 8; }
    const uint8_t* row(uint32_t y) const { return image_.topRow(y); }
    // Null when the frame is opaque.
    const uint8_t* mask(uint32_t y) const { return alpha_.hasPixels() ? alpha_.topRow(y) : nullptr; }
    uint32_t rowBytes() const { return rowBytes_; }
    bool hasMask() const { return alpha_.hasPixels(); }

    uint32_t colour(const uint8_t* row, uint32_t x) const {
        if (indexed()) return row[x] < palette_.count() ? palette_[row[x]] : 0;
        const uint8_t* p = row + 3 * size_t(x);
        return Palette::makeColor(p[2], p[1], p[0]);
    }
    const Palette& palette() const { return palette_; }
    // Rows of the two frames mean the same colours when their bytes are equal.
    bool sameEncoding(const Frame& other) const {
        if (image_.bitsPerPixel() != other.image_.bitsPerPixel()) return false;
        if (!indexed() || palette_.sharesEntriesWith(other.palette_)) return true;
        return palette_.count() == other.palette_.count() &&
               std::memcmp(palette_.entries(), other.palette_.entries(), palette_.count() * sizeof(uint32_t)) == 0;
    }

private:
    Image image_, alpha_;
    Palette palette_;
    uint32_t rowBytes_ = 0;
};

// What a decoder shows just before a frame is drawn: the previous frame, with
// the rectangle that frame disposed of cleared to transparent; nothing at all
// before the first frame.
struct Shown {
    const Frame* frame = nullptr;
    Rect cleared;

    // One row of it, to ask pixel by pixel.
    struct Row {
        const Frame* frame;
        const uint8_t* pixels;
        const uint8_t* mask;
        uint32_t clearFrom, clearTo;

        bool opaque(uint32_t x) const {
            return frame && !(x >= clearFrom && x < clearTo) && (!mask || mask[x] != 0);
        }
        uint32_t colour(uint32_t x) const { return frame->colour(pixels, x); }
    };
    Row row(uint32_t y) const {
        if (!frame) return {nullptr, nullptr, nullptr, 0, 0};
        const bool inCleared = y >= cleared.y0 && y < cleared.y1;
        return {frame, frame->row(y), frame->mask(y), inCleared ? cleared.x0 : 0, inCleared ? cleared.x1 : 0};
    }
};

// Where frame `next` differs from what is shown before it.
Rect changedArea(const Shown& shown, const Frame& next, uint32_t width, uint32_t height) {
    Rect r;
    for (uint32_t y = 0; y < height; ++y) {
        const Shown::Row before = shown.row(y);
        const uint8_t* p = next.row(y);
        const uint8_t* m = next.mask(y);
        if (before.clearFrom >= before.clearTo && next.sameEncoding(*shown.frame) &&
            std::memcmp(p, before.pixels, next.rowBytes()) == 0 &&
            (m && before.mask ? std::memcmp(m, before.mask, width) == 0 : !m && !before.mask))
            continue;
        auto differs = [&](uint32_t x) {
            const bool opaque = !m || m[x] != 0;
            if (opaque != before.opaque(x)) return true;
            return opaque && next.colour(p, x) != before.colour(x);
        };
        uint32_t first = 0;
        while (first < width && !differs(first)) ++first;
        if (first == width) continue;
        uint32_t last = width - 1;
        while (last > first && !differs(last)) --last;
        r.add(y, first, last);
    }
    return r;
}

// Pixels opaque in `frame` and transparent in `next`: only a disposal of
// `frame` can clear them.
Rect newHoles(const Frame& frame, const Frame& next, uint32_t width, uint32_t height) {
    Rect r;
    if (!next.hasMask()) return r;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* was = frame.mask(y);
        const uint8_t* now = next.mask(y);
        auto hole = [&](uint32_t x) { return now[x] == 0 && (!was || was[x] != 0); };
        uint32_t first = 0;
        while (first < width && !hole(first)) ++first;
        if (first == width) continue;
        uint32_t last = width - 1;
        while (last > first && !hole(last)) --last;
        r.add(y, first, last);
    }
    return r;
}

// Up to 256 colours, each with a byte of its own (by default its number in
// order of arrival). Open addressing over twice the slots keeps probes short.
class ColourMap {
public:
    static constexpr int kFull = -1;

    ColourMap() { clear(); }
    void clear() {
        keys_.fill(kEmpty);
        count_ = 0;
    }
    uint32_t count() const { return count_; }
    uint32_t colour(uint32_t n) const { return colours_[n]; }
    const uint32_t* colours() const { return colours_.data(); }

    int find(uint32_t rgb) const {
        for (uint32_t slot = hash(rgb);; slot = (slot + 1) & (kSlots - 1)) {
            if (keys_[slot] == rgb) return values_[slot];
            if (keys_[slot] == kEmpty) return kFull;
        }
    }
    // The colour's value; a new colour gets the next number, or kFull when
    // 256 are there already.
    int add(uint32_t rgb) { return put(rgb, uint8_t(count_)); }
    // Stores rgb with `value` unless it is there already (the first wins).
    int put(uint32_t rgb, uint8_t value) {
        uint32_t slot = hash(rgb);
        while (keys_[slot] != kEmpty && keys_[slot] != rgb) slot = (slot + 1) & (kSlots - 1);
        if (keys_[slot] == rgb) return values_[slot];
        if (count_ == 256) return kFull;
        keys_[slot] = rgb;
        values_[slot] = value;
        colours_[count_++] = rgb;
        return value;
    }

private:
    static constexpr uint32_t kSlots = 512;
    static constexpr uint32_t kEmpty = UINT32_MAX;  // colours have 24 bits
    static uint32_t hash(uint32_t rgb) { return (rgb * 2654435761u) >> 23; }

    std::array<uint32_t, kSlots> keys_;
    std::array<uint8_t, kSlots> values_;
    std::array<uint32_t, 256> colours_;
    uint32_t count_ = 0;
};

// The colour table one image is written with.
struct Table {
    std::array<uint32_t, 256> entries{};
    uint32_t count = 0;  // entries that hold colours; the rest up to 2^bits are black
    uint32_t bits = 1;
    int transparent = -1;
    std::array<uint8_t, 256> index{};  // colour number of the image -> table index
};

// Places the colours of `used` in a table of `entries` (found through `where`)
// that may grow to `limit` slots, plus a slot no colour takes when
// transparency is needed. False when a colour is missing or no slot is left.
bool place(const ColourMap& used, bool needsTransparent, const ColourMap& where, const uint32_t* entries,
           uint32_t count, uint32_t limit, Table& table) {
    std::bitset<256> taken;
    for (uint32_t n = 0; n < used.count(); ++n) {
        const int at = where.find(used.colour(n));
        if (at == ColourMap::kFull) return false;
        table.index[n] = uint8_t(at);
        taken.set(size_t(at));
    }
    uint32_t size = std::max<uint32_t>(count, 1);
    table.transparent = -1;
    if (needsTransparent) {
        uint32_t slot = 0;
        while (slot < limit && taken[slot]) ++slot;
        if (slot == limit) return false;
        table.transparent = int(slot);
        size = std::max(size, slot + 1);
    }
    std::copy(entries, entries + count, table.entries.begin());
    std::fill(table.entries.begin() + count, table.entries.end(), 0u);
    table.count = count;
    table.bits = gifwrite::tableBits(size);
    return true;
}

class AnimationWriter {
public:
    AnimationWriter(OutStream& s, const AnimationInfo& animation, const GifSaveOptions& options, Progress& progress)
        : s_(s), animation_(animation), interlace_(options.interlace), options_(options), progress_(progress) {}

    void write(const ImageDocument& document);

private:
    // The picture row of frame `next` inside `rect`, as colour numbers in
    // used_ (kTransparent where the pixel shows through), or false when more
    // than 256 colours are needed. With `reuse`, pixels that already show
    // their colour are left transparent.
    static constexpr uint16_t kTransparent = 256;
    bool rowColours(const Frame& next, uint32_t y, const Rect& rect, bool reuse, uint16_t* out);
    // Chooses the table for frame `n` in `rect`; false when no table fits.
    bool planColours(const Frame& frame, uint32_t n, const Rect& rect, bool reuse);
    void writeFrame(uint32_t n, const Rect& rect, uint8_t disposal);

    // A frame with more colours than a table holds, reduced as the options
    // say to 255 so that an index stays free for transparency.
    Frame reducedFrame(const AnimationFrame& frame);

    OutStream& s_;
    const AnimationInfo& animation_;
    bool interlace_;
    const GifSaveOptions& options_;
    Progress& progress_;
    uint32_t width_ = 0, height_ = 0;

    Shown shown_;
    ColourMap used_;
    std::array<int16_t, 256> byIndex_{};  // colour numbers of an indexed frame's palette entries
    Table table_;
    bool local_ = false;
    bool needsTransparent_ = false;
    bool lastTransparent_ = false;  // the image written last has a transparent index
    std::vector<uint16_t> colours_;  // colour numbers of the rectangle planned last, row by row

    Table global_;
    ColourMap globalWhere_;
    uint64_t rowsDone_ = 0, rowsTotal_ = 0;
};

bool AnimationWriter::rowColours(const Frame& next, uint32_t y, const Rect& rect, bool reuse, uint16_t* out) {
    const Shown::Row before = shown_.row(y);
    const uint8_t* p = next.row(y);
    const uint8_t* m = next.mask(y);
    for (uint32_t x = rect.x0; x < rect.x1; ++x, ++out) {
        if (m && m[x] == 0) {
            *out = kTransparent;
            needsTransparent_ = true;
            continue;
        }
        const uint32_t c = next.colour(p, x);
        if (reuse && before.opaque(x) && before.colour(x) == c) {
            *out = kTransparent;
            needsTransparent_ = true;
            continue;
        }
        int n;
        if (next.indexed()) {
            n = byIndex_[p[x]];
            if (n < 0) n = byIndex_[p[x]] = int16_t(used_.add(c));
        } else {
            n = used_.add(c);
        }
        if (n == ColourMap::kFull) return false;
        *out = uint16_t(n);
    }
    return true;
}

bool AnimationWriter::planColours(const Frame& frame, uint32_t n, const Rect& rect, bool reuse) {
    used_.clear();
    byIndex_.fill(-1);
    needsTransparent_ = false;
    uint16_t* out = colours_.data();
    for (uint32_t y = rect.y0; y < rect.y1; ++y, out += rect.width()) {
        if (!rowColours(frame, y, rect, reuse, out)) return false;
        // 256 colours leave no index for transparency in any table.
        if (used_.count() == 256 && needsTransparent_) return false;
    }
    auto fits = [&](bool transparent) {
        local_ = false;
        if (n > 0 && place(used_, transparent, globalWhere_, global_.entries.data(), global_.count,
                           1u << global_.bits, table_))
            return true;
        if (n == 0 && frame.indexed()) {
            // The first frame keeps its palette as the global table when it can.
            const Palette& p = frame.palette();
            ColourMap where;
            for (uint32_t i = 0; i < p.count(); ++i) where.put(p[i], uint8_t(i));
            if (place(used_, transparent, where, p.entries(), p.count(), 256, table_)) return true;
        }
        local_ = n > 0;
        return place(used_, transparent, used_, used_.colours(), used_.count(), 256, table_);
    };
    // After a frame with a transparent index, netpbm holds on to that index
    // and refuses the next image when it is past that image's table; an
    // unused index of its own, where one is free, keeps such decoders going.
    if (lastTransparent_ && !needsTransparent_ && fits(true)) return true;
    return fits(needsTransparent_);
}

void AnimationWriter::writeFrame(uint32_t n, const Rect& rect, uint8_t disposal) {
    const Table& table = local_ ? table_ : global_;
    const bool transparent = table_.transparent >= 0;
    const uint64_t centiseconds = std::min<uint64_t>(0xFFFF, (uint64_t(animation_.frames[n].delayMs) + 5) / 10);
    const uint8_t control[] = {0x21,
                               0xF9,
                               0x04,
                               uint8_t((disposal << 2) | (transparent ? 1 : 0)),
                               uint8_t(centiseconds),
                               uint8_t(centiseconds >> 8),
                               uint8_t(transparent ? table_.transparent : 0),
                               0x00};
    s_.write(control, sizeof control);

    s_.writeByte(0x2C);
    s_.write16LE(uint16_t(rect.x0));
    s_.write16LE(uint16_t(rect.y0));
    s_.write16LE(uint16_t(rect.width()));
    s_.write16LE(uint16_t(rect.height()));
    s_.writeByte(uint8_t((local_ ? 0x80 | (table.bits - 1) : 0) | (interlace_ ? 0x40 : 0)));
    if (local_) gifwrite::writeColourTable(s_, table.entries.data(), table.count, table.bits);

    const uint8_t clear = uint8_t(transparent ? table_.transparent : 0);
    gifwrite::writeImageData(s_, table.bits, rect.width(), rect.height(), interlace_, progress_, rowsDone_,
                             rowsTotal_, [&](uint32_t y, uint8_t* row) {
                                 const uint16_t* n = colours_.data() + size_t(y) * rect.width();
                                 for (uint32_t i = 0; i < rect.width(); ++i)
                                     row[i] = n[i] == kTransparent ? clear : table_.index[n[i]];
                             });
    rowsDone_ += height_;
    lastTransparent_ = transparent;
}

Frame AnimationWriter::reducedFrame(const AnimationFrame& frame) {
    AnimationFrame copy = frame;
    copy.image = gifwrite::reduced(frame.image, 255, options_, progress_);
    return Frame(copy, width_, height_);
}

void AnimationWriter::write(const ImageDocument& document) {
    const auto& frames = animation_.frames;
    width_ = frames[0].image.width();
    height_ = frames[0].image.height();
    if (width_ > 0xFFFF || height_ > 0xFFFF) throw GIFERROR::TooLarge;
    // Every frame is checked before the first byte.
    std::vector<Frame> views;
    views.reserve(frames.size());
    for (const AnimationFrame& f : frames) views.emplace_back(f, width_, height_);
    // Planning numbers the colours of a frame's rectangle once; writing maps them.
    colours_.resize(size_t(width_) * height_);
    rowsTotal_ = uint64_t(height_) * frames.size();
    const Rect canvas{0, 0, width_, height_};

    // The rectangle and disposal of frame n, given what is shown before it.
    auto plan = [&](size_t n, Rect& rect, uint8_t& disposal) {
        const Rect holes = n + 1 < views.size() ? newHoles(views[n], views[n + 1], width_, height_) : Rect{};
        disposal = holes.empty() ? kLeaveAsIs : kRestoreBackground;
        // A decoder starts from a transparent canvas, which not all of them
        // agree on: the first frame covers it.
        rect = n == 0 ? canvas : changedArea(shown_, views[n], width_, height_);
        rect.add(holes);
        // Nothing changed: one pixel that shows what it showed keeps the delay.
        if (rect.empty()) rect = {0, 0, 1, 1};
        if (planColours(views[n], uint32_t(n), rect, true) || planColours(views[n], uint32_t(n), rect, false))
            return;
        if (views[n].indexed()) throw GIFERROR::TooManyColours;
        views[n] = reducedFrame(frames[n]);
        if (!planColours(views[n], uint32_t(n), rect, true) && !planColours(views[n], uint32_t(n), rect, false))
            throw GIFERROR::TooManyColours;
    };

    Rect rect;
    uint8_t disposal = kLeaveAsIs;
    plan(0, rect, disposal);
    global_ = table_;
    for (uint32_t i = 0; i < global_.count; ++i) globalWhere_.put(global_.entries[i], uint8_t(i));

    s_.writeText("GIF89a");
    s_.write16LE(uint16_t(width_));
    s_.write16LE(uint16_t(height_));
    s_.writeByte(uint8_t(0xF8 | (global_.bits - 1)));
    s_.writeByte(0);  // background index
    s_.writeByte(0);  // pixel aspect
    gifwrite::writeColourTable(s_, global_.entries.data(), global_.count, global_.bits);
    if (animation_.loopCount != 0) {
        // Without this block a file plays once; in it 0 means for ever.
        const uint32_t loops =
            animation_.loopCount == AnimationInfo::kLoopForever ? 0 : std::min<uint32_t>(animation_.loopCount, 0xFFFF);
        const uint8_t netscape[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                                    0x03, 0x01, uint8_t(loops), uint8_t(loops >> 8), 0x00};
        s_.write(netscape, sizeof netscape);
    }
    gifwrite::writeComment(s_, document);

    for (size_t n = 0;;) {
        writeFrame(uint32_t(n), rect, disposal);
        shown_ = {&views[n], disposal == kRestoreBackground ? rect : Rect{}};
        if (++n == views.size()) break;
        plan(n, rect, disposal);
    }
    s_.writeByte(0x3B);
}

}  // namespace

void WriteGIF::writeAnimation(const ImageDocument& document, const AnimationInfo& animation, Progress& progress) {
    AnimationWriter(stream_, animation, options_, progress).write(document);
}

}  // namespace tabrix
