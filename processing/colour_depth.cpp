// Colour reduction: exact colours when they fit, median cut over a 6-bit
// histogram refined towards the pixels' means with a lazily filled inverse
// map, the fixed palettes through a YCbCr cache, ordered dithering onto the
// cubes, and a limited Floyd-Steinberg shared by the adaptive and the fixed
// palettes.
#include "processing/colour_depth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/strings.h"

namespace tabrix {

namespace {

// 64 x 64 x 64 cells by the top 6 bits of three components (red, green and
// blue, or Y, Cb and Cr).
constexpr uint32_t kCells = 64 * 64 * 64;
using CellBlock = std::unique_ptr<uint16_t[]>;

inline uint32_t cellOf(uint32_t r, uint32_t g, uint32_t b) { return (r >> 2) << 12 | (g >> 2) << 6 | (b >> 2); }

bool stopRequested(Progress* progress, uint32_t done, uint32_t total) {
    return progress && progress->step(done, total);
}

void announce(Progress* progress, uint32_t messageId) {
    if (progress) progress->status(messageId);
}

// The picture's rows, top first, as blue-green-red bytes: a 24-bit picture's
// own rows, an indexed one's expanded through its palette (entries past the
// palette's count are black, an empty palette is grey).
class SourceRows {
public:
    explicit SourceRows(const Image& image) : image_(image) {
        if (image.bitsPerPixel() == 24) return;
        const Palette& p = image.palette().empty() ? GreyPalette() : image.palette();
        colours_.fill(0);
        for (uint32_t i = 0; i < p.count(); ++i) colours_[i] = p[i];
        row_.resize(size_t(image.width()) * 3);
    }
    const uint8_t* topRow(uint32_t y) {
        if (row_.empty()) return image_.topRow(y);
        const uint8_t* s = image_.topRow(y);
        uint8_t* d = row_.data();
        for (uint32_t x = 0; x < image_.width(); ++x, d += 3) {
            const uint32_t c = colours_[s[x]];
            d[0] = Palette::blue(c), d[1] = Palette::green(c), d[2] = Palette::red(c);
        }
        return row_.data();
    }
    // The colour of every index (indexed pictures only).
    const std::array<uint32_t, 256>& colours() const { return colours_; }

private:
    const Image& image_;
    std::array<uint32_t, 256> colours_{};
    std::vector<uint8_t> row_;
};

// Open addressing over colours, for up to 256 of them; the first index given
// to a colour stays its index.
class ColourIndex {
public:
    static constexpr uint32_t kSlots = 1024;
    static constexpr uint32_t kEmpty = UINT32_MAX;  // colours have 24 bits

    ColourIndex() { keys_.fill(kEmpty); }
    static uint32_t slotOf(uint32_t rgb) { return (rgb * 2654435761u) >> 22; }
    // The index of rgb, or -1.
    int find(uint32_t rgb) const {
        for (uint32_t s = slotOf(rgb);; s = (s + 1) & (kSlots - 1)) {
            if (keys_[s] == rgb) return values_[s];
            if (keys_[s] == kEmpty) return -1;
        }
    }
    // Adds rgb with index when it is not there yet.
    void add(uint32_t rgb, uint8_t index) {
        uint32_t s = slotOf(rgb);
        while (keys_[s] != kEmpty && keys_[s] != rgb) s = (s + 1) & (kSlots - 1);
        if (keys_[s] == kEmpty) keys_[s] = rgb, values_[s] = index;
    }

private:
    std::array<uint32_t, kSlots> keys_;
    std::array<uint8_t, kSlots> values_{};
};

// The limit on the error that reaches a pixel: unchanged below 16, growing by
// one for every two steps up to 48, constant beyond; so strong edges do not
// smear while smooth areas still get the full correction.
struct ErrorLimit {
    std::array<int, 511> table;
    ErrorLimit() {
        int out = 0, in = 0;
        for (; in < 16; ++in, ++out) table[size_t(255 + in)] = out, table[size_t(255 - in)] = -out;
        for (; in < 48; ++in, out += (in & 1) ? 0 : 1) table[size_t(255 + in)] = out, table[size_t(255 - in)] = -out;
        for (; in <= 255; ++in) table[size_t(255 + in)] = out, table[size_t(255 - in)] = -out;
    }
    int operator()(int e) const { return table[size_t(255 + e)]; }
};
const ErrorLimit& errorLimit() {
    static const ErrorLimit limit;
    return limit;
}

inline int clampByte(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Floyd-Steinberg with serpentine rows: the error of a pixel goes 7/16 to the
// next pixel in scan direction and 3/16, 5/16, 1/16 below-behind, below and
// below-ahead. Errors are kept in sixteenths; the error arriving at a pixel is
// rounded and limited before it is added. `lookup(r, g, b)` gives the index;
// `colours` holds the palette as 0x00RRGGBB. False when stopped.
template <typename Lookup>
bool diffuseRows(SourceRows& source, Image& out, const uint32_t* colours, Lookup&& lookup, Progress* progress) {
    const uint32_t w = out.width(), h = out.height();
    const ErrorLimit& limit = errorLimit();
    int palR[256], palG[256], palB[256];
    for (int i = 0; i < 256; ++i) {
        palR[i] = Palette::red(colours[i]), palG[i] = Palette::green(colours[i]), palB[i] = Palette::blue(colours[i]);
    }
    // Entry x + 1 collects the errors for column x of the next row; entries
    // 0 and w + 1 are the columns past either end, written and never read.
    std::vector<int> errors((size_t(w) + 2) * 3, 0);
    uint8_t* base = out.mutablePixels();
    const uint32_t stride = out.bytesPerRow();
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* in = source.topRow(y);
        uint8_t* dst = base + size_t(h - 1 - y) * stride;
        const bool forward = (y & 1) == 0;
        const int dir = forward ? 1 : -1;
        int x = forward ? 0 : int(w) - 1;
        int* e = errors.data() + size_t(x + 1) * 3;  // this column's entry
        const ptrdiff_t step = ptrdiff_t(dir) * 3;
        int curR = 0, curG = 0, curB = 0;              // 7/16 from the pixel behind
        int behindR = 0, behindG = 0, behindB = 0;     // collected for the column behind
        int belowR = 0, belowG = 0, belowB = 0;        // 1/16 for the current column
        for (uint32_t n = 0; n < w; ++n, x += dir, e += step) {
            const uint8_t* p = in + size_t(x) * 3;
            int r = clampByte(p[2] + limit((curR + e[0] + 8) >> 4));
            int g = clampByte(p[1] + limit((curG + e[1] + 8) >> 4));
            int b = clampByte(p[0] + limit((curB + e[2] + 8) >> 4));
            const uint32_t index = lookup(uint32_t(r), uint32_t(g), uint32_t(b));
            dst[x] = uint8_t(index);
            r -= palR[index], g -= palG[index], b -= palB[index];
            int* behind = e - step;
            behind[0] = behindR + 3 * r, behindR = belowR + 5 * r, belowR = r, curR = 7 * r;
            behind[1] = behindG + 3 * g, behindG = belowG + 5 * g, belowG = g, curG = 7 * g;
            behind[2] = behindB + 3 * b, behindB = belowB + 5 * b, belowB = b, curB = 7 * b;
        }
        // The last column's entry: what its own pixel and the one behind left.
        int* last = e - step;
        last[0] = behindR, last[1] = behindG, last[2] = behindB;
        if (stopRequested(progress, y + 1, h)) return false;
    }
    return true;
}

// ---------------------------------------------------------------- exact colours

enum class Exact { Done, TooMany, Stopped };

// The picture as an indexed one with exactly its colours, in the order they
// first appear from the top, unless it has more than `count`.
Exact exactColours(const Image& image, uint32_t count, Image& result, Progress* progress) {
    const uint32_t w = image.width(), h = image.height();
    ColourIndex index;
    Palette palette;
    if (image.bitsPerPixel() == 8) {
        // Only the colours the picture uses count, each once.
        SourceRows source(image);
        std::array<bool, 256> used{};
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* s = image.topRow(y);
            for (uint32_t x = 0; x < w; ++x) used[s[x]] = true;
        }
        std::array<uint8_t, 256> remap{};
        for (uint32_t y = 0, seen = 0; y < h && seen < 256; ++y) {
            const uint8_t* s = image.topRow(y);
            for (uint32_t x = 0; x < w; ++x) {
                if (!used[s[x]]) continue;
                used[s[x]] = false;
                ++seen;
                const uint32_t c = source.colours()[s[x]];
                int at = index.find(c);
                if (at < 0) {
                    if (palette.count() == count) return Exact::TooMany;
                    palette.append(c);
                    at = int(palette.count() - 1);
                    index.add(c, uint8_t(at));
                }
                remap[s[x]] = uint8_t(at);
            }
        }
        result = Image::indexed(w, h, palette);
        uint8_t* base = result.mutablePixels();
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* s = image.row(y);
            uint8_t* d = base + size_t(y) * result.bytesPerRow();
            for (uint32_t x = 0; x < w; ++x) d[x] = remap[s[x]];
            if (stopRequested(progress, y + 1, h)) return Exact::Stopped;
        }
        return Exact::Done;
    }
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = image.topRow(y);
        uint32_t previous = ColourIndex::kEmpty;
        for (uint32_t x = 0; x < w; ++x, p += 3) {
            const uint32_t c = Palette::makeColor(p[2], p[1], p[0]);
            if (c == previous || index.find(c) >= 0) {
                previous = c;
                continue;
            }
            if (palette.count() == count) return Exact::TooMany;
            palette.append(c);
            index.add(c, uint8_t(palette.count() - 1));
            previous = c;
        }
    }
    result = Image::indexed(w, h, palette);
    uint8_t* base = result.mutablePixels();
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = image.row(y);
        uint8_t* d = base + size_t(y) * result.bytesPerRow();
        uint32_t previous = ColourIndex::kEmpty;
        uint8_t at = 0;
        for (uint32_t x = 0; x < w; ++x, p += 3) {
            const uint32_t c = Palette::makeColor(p[2], p[1], p[0]);
            if (c != previous) at = uint8_t(index.find(c)), previous = c;
            d[x] = at;
        }
        if (stopRequested(progress, y + 1, h)) return Exact::Stopped;
    }
    return Exact::Done;
}

// ---------------------------------------------------------------- median cut

// Means of summed colours, rounded.
struct ColourSums {
    uint64_t n = 0, r = 0, g = 0, b = 0;
    void add(const ColourSums& o) { n += o.n, r += o.r, g += o.g, b += o.b; }
    uint32_t mean() const {
        return Palette::makeColor(uint8_t((r + n / 2) / n), uint8_t((g + n / 2) / n), uint8_t((b + n / 2) / n));
    }
};

// The histogram: 64 x 64 x 64 cells by the top 6 bits of red, green and blue,
// each with its pixel count (stopping at 65 535) and, for the first 21 845
// pixels, the sums of the two low bits of each component that the cell does
// not tell: so a box's colour can be the mean of its pixels rather than of
// its cells' centres. One 64-bit word per cell (count, then the three sums of
// at most 3 x 21 845 = 65 535 each), 2 MiB.
class Histogram {
public:
    static constexpr uint32_t kSampled = 21845;

    Histogram() : cells_(new uint64_t[kCells]()) {}
    void add(uint32_t r, uint32_t g, uint32_t b) {
        const uint32_t cell = cellOf(r, g, b);
        uint64_t& c = cells_[cell];
        if (!c) occupied_.push_back(cell);
        const uint32_t n = uint32_t(c & 0xFFFF);
        if (n < kSampled)
            c += 1 | uint64_t(r & 3) << 16 | uint64_t(g & 3) << 32 | uint64_t(b & 3) << 48;
        else if (n < 0xFFFF)
            c += 1;
    }
    void add(uint32_t r, uint32_t g, uint32_t b, uint64_t times) {
        const uint32_t cell = cellOf(r, g, b);
        uint64_t& c = cells_[cell];
        if (!c && times) occupied_.push_back(cell);
        const uint32_t n = uint32_t(c & 0xFFFF);
        const uint64_t total = std::min<uint64_t>(times, 0xFFFF - n);
        const uint64_t sampled = std::min<uint64_t>(times, kSampled - std::min(n, kSampled));
        c += total | sampled * (r & 3) << 16 | sampled * (g & 3) << 32 | sampled * (b & 3) << 48;
    }
    uint32_t count(uint32_t cell) const { return uint32_t(cells_[cell] & 0xFFFF); }
    // The cell's sampled pixels.
    ColourSums sums(uint32_t cell) const {
        const uint64_t c = cells_[cell];
        ColourSums s;
        s.n = std::min<uint64_t>(c & 0xFFFF, kSampled);
        s.r = s.n * ((cell >> 12) << 2) + ((c >> 16) & 0xFFFF);
        s.g = s.n * (((cell >> 6) & 63) << 2) + ((c >> 32) & 0xFFFF);
        s.b = s.n * ((cell & 63) << 2) + (c >> 48);
        return s;
    }
    // The cells that hold pixels, in the order they were first met: a small
    // picture fills few of the 262,144 cells, and walking all of them for
    // each step costs more than the picture.
    const std::vector<uint32_t>& occupied() const { return occupied_; }
    // The block, for reuse once the histogram is no longer needed.
    void* release() { return cells_.get(); }

private:
    std::unique_ptr<uint64_t[]> cells_;
    std::vector<uint32_t> occupied_;
};

struct Box {
    uint8_t lo[3], hi[3];  // red, green, blue cells, inclusive
    uint64_t population = 0;
    uint32_t occupied = 0;  // cells with a count
    uint32_t volume = 0;    // sum of the squared weighted extents
};

// Axis weights: the eye tells green steps apart best, blue worst. A cell is
// four intensity steps, folded into the weights.
constexpr uint32_t kAxisWeight[3] = {8, 12, 4};

// Shrinks the box to its occupied cells and counts them.
void shrink(const Histogram& hist, Box& box) {
    uint8_t lo[3] = {63, 63, 63}, hi[3] = {0, 0, 0};
    uint64_t population = 0;
    uint32_t occupied = 0;
    const uint64_t cells = uint64_t(box.hi[0] - box.lo[0] + 1) * (box.hi[1] - box.lo[1] + 1) * (box.hi[2] - box.lo[2] + 1);
    if (hist.occupied().size() < cells) {
        // Fewer cells hold pixels than the box spans: test those.
        for (const uint32_t cell : hist.occupied()) {
            const uint8_t c[3] = {uint8_t(cell >> 12), uint8_t((cell >> 6) & 63), uint8_t(cell & 63)};
            if (c[0] < box.lo[0] || c[0] > box.hi[0] || c[1] < box.lo[1] || c[1] > box.hi[1] || c[2] < box.lo[2] ||
                c[2] > box.hi[2])
                continue;
            population += hist.count(cell);
            ++occupied;
            for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], c[a]), hi[a] = std::max(hi[a], c[a]);
        }
    } else {
    for (uint32_t r = box.lo[0]; r <= box.hi[0]; ++r)
        for (uint32_t g = box.lo[1]; g <= box.hi[1]; ++g) {
            const uint32_t row = r << 12 | g << 6;
            bool any = false;
            for (uint32_t b = box.lo[2]; b <= box.hi[2]; ++b) {
                const uint32_t n = hist.count(row | b);
                if (!n) continue;
                population += n;
                ++occupied;
                lo[2] = std::min<uint8_t>(lo[2], uint8_t(b));
                hi[2] = std::max<uint8_t>(hi[2], uint8_t(b));
                any = true;
            }
            if (!any) continue;
            lo[0] = std::min<uint8_t>(lo[0], uint8_t(r)), hi[0] = std::max<uint8_t>(hi[0], uint8_t(r));
            lo[1] = std::min<uint8_t>(lo[1], uint8_t(g)), hi[1] = std::max<uint8_t>(hi[1], uint8_t(g));
        }
    }
    box.population = population;
    box.occupied = occupied;
    box.volume = 0;
    if (!occupied) return;
    for (int a = 0; a < 3; ++a) {
        box.lo[a] = lo[a], box.hi[a] = hi[a];
        const uint32_t length = uint32_t(hi[a] - lo[a]) * kAxisWeight[a];
        box.volume += length * length;
    }
}

// Median cut down to at most `count` boxes, each box's colour the mean of its
// pixels.
Palette medianCut(const Histogram& hist, uint32_t count) {
    std::vector<Box> boxes;
    boxes.reserve(count);
    Box all;
    std::fill(all.lo, all.lo + 3, uint8_t(0));
    std::fill(all.hi, all.hi + 3, uint8_t(63));
    shrink(hist, all);
    Palette palette;
    if (!all.occupied) {
        palette.append(0u);
        return palette;
    }
    boxes.push_back(all);
    while (boxes.size() < count) {
        // First by population, so crowded colours get boxes of their own;
        // then by volume, so that no large spread of colours stays one.
        Box* pick = nullptr;
        if (boxes.size() * 2 <= count) {
            for (Box& b : boxes)
                if (b.occupied > 1 && (!pick || b.population > pick->population)) pick = &b;
        } else {
            for (Box& b : boxes)
                if (b.volume > 0 && (!pick || b.volume > pick->volume)) pick = &b;
        }
        if (!pick) break;
        uint32_t length[3];
        for (int a = 0; a < 3; ++a) length[a] = uint32_t(pick->hi[a] - pick->lo[a]) * kAxisWeight[a];
        int axis = 1;
        if (length[0] > length[axis]) axis = 0;
        if (length[2] > length[axis]) axis = 2;
        Box upper = *pick;
        const uint8_t middle = uint8_t((pick->lo[axis] + pick->hi[axis]) / 2);
        pick->hi[axis] = middle;
        upper.lo[axis] = uint8_t(middle + 1);
        shrink(hist, *pick);
        shrink(hist, upper);
        boxes.push_back(upper);  // room was reserved: pick stays valid until here
    }
    for (const Box& box : boxes) {
        ColourSums sum;
        for (uint32_t r = box.lo[0]; r <= box.hi[0]; ++r)
            for (uint32_t g = box.lo[1]; g <= box.hi[1]; ++g)
                for (uint32_t b = box.lo[2]; b <= box.hi[2]; ++b) {
                    const uint32_t cell = r << 12 | g << 6 | b;
                    if (hist.count(cell)) sum.add(hist.sums(cell));
                }
        palette.append(sum.mean());
    }
    return palette;
}

// Which palette entries can be the nearest (plain squared RGB distance) to
// some colour of a box: an entry whose nearest point is beyond another
// entry's farthest point never is.
class Candidates {
public:
    explicit Candidates(const Palette& palette) : count_(palette.count()) {
        for (uint32_t i = 0; i < count_; ++i) {
            r_[i] = Palette::red(palette[i]), g_[i] = Palette::green(palette[i]), b_[i] = Palette::blue(palette[i]);
            all_[i] = uint8_t(i);
        }
        regionAt_.fill(UINT32_MAX);
        pool_.reserve(16384);
    }

    // Out of `from`, the entries that can win in the box lo ... hi.
    uint32_t select(const uint8_t* from, uint32_t n, const int lo[3], const int hi[3], uint8_t* out) const {
        int nearest[256], closestFar = INT32_MAX;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t i = from[k];
            const int c[3] = {r_[i], g_[i], b_[i]};
            int d = 0, f = 0;
            for (int a = 0; a < 3; ++a) {
                const int near = c[a] < lo[a] ? lo[a] - c[a] : (c[a] > hi[a] ? c[a] - hi[a] : 0);
                const int far = std::max(std::abs(c[a] - lo[a]), std::abs(c[a] - hi[a]));
                d += near * near, f += far * far;
            }
            nearest[k] = d;
            closestFar = std::min(closestFar, f);
        }
        uint32_t m = 0;
        for (uint32_t k = 0; k < n; ++k)
            if (nearest[k] <= closestFar) out[m++] = from[k];
        return m;
    }

    // The candidates of the region of 16 x 16 x 16 colours holding (r, g, b).
    const uint8_t* region(uint32_t r, uint32_t g, uint32_t b, uint32_t& n) {
        const uint32_t at = (r >> 4) << 8 | (g >> 4) << 4 | (b >> 4);
        if (regionAt_[at] == UINT32_MAX) {
            const int lo[3] = {int(r & ~15u), int(g & ~15u), int(b & ~15u)};
            const int hi[3] = {lo[0] + 15, lo[1] + 15, lo[2] + 15};
            uint8_t list[256];
            const uint32_t m = select(all_, count_, lo, hi, list);
            regionAt_[at] = uint32_t(pool_.size());
            regionCount_[at] = uint16_t(m);
            pool_.insert(pool_.end(), list, list + m);
        }
        n = regionCount_[at];
        return pool_.data() + regionAt_[at];
    }

    // To a point given at twice the scale.
    uint32_t distance2(uint32_t i, int r2, int g2, int b2) const {
        const int dr = 2 * r_[i] - r2, dg = 2 * g_[i] - g2, db = 2 * b_[i] - b2;
        return uint32_t(dr * dr + dg * dg + db * db);
    }
    uint32_t distance(uint32_t i, int r, int g, int b) const {
        const int dr = r_[i] - r, dg = g_[i] - g, db = b_[i] - b;
        return uint32_t(dr * dr + dg * dg + db * db);
    }

    // The first of the nearest entries among a list.
    uint32_t nearestOf(const uint8_t* list, uint32_t n, int r, int g, int b) const {
        uint32_t best = UINT32_MAX, bestIndex = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t d = distance(list[k], r, g, b);
            if (d < best) best = d, bestIndex = list[k];
        }
        return bestIndex;
    }

    uint32_t nearest(uint32_t r, uint32_t g, uint32_t b) {
        uint32_t n;
        const uint8_t* list = region(r, g, b, n);
        return nearestOf(list, n, int(r), int(g), int(b));
    }

private:
    uint32_t count_;
    int r_[256] = {}, g_[256] = {}, b_[256] = {};
    uint8_t all_[256] = {};
    std::array<uint32_t, 4096> regionAt_;
    std::array<uint16_t, 4096> regionCount_{};
    std::vector<uint8_t> pool_;
};

// One step of Lloyd's algorithm on the histogram: every occupied cell goes
// to the entry nearest its pixels' mean, and every entry moves to the mean
// of the pixels it was given.
Palette refine(const Histogram& hist, const Palette& palette) {
    Candidates candidates(palette);
    std::vector<ColourSums> sums(palette.count());
    for (const uint32_t cell : hist.occupied()) {
        const ColourSums s = hist.sums(cell);
        const uint32_t mean = s.mean();
        sums[candidates.nearest(Palette::red(mean), Palette::green(mean), Palette::blue(mean))].add(s);
    }
    Palette out = palette;
    for (uint32_t i = 0; i < out.count(); ++i)
        if (sums[i].n) out.setEntry(i, sums[i].mean());
    return out;
}

// The inverse colour map for diffused values, which may fall anywhere: the
// entry nearest the centre of each histogram cell, filled on first use of the
// cell from the candidates of its region. It takes over the histogram's
// block: cells of palette index + 1, 0 while unknown (512 KiB).
class InverseMap {
public:
    InverseMap(Histogram& hist, const Palette& palette)
        : cells_(static_cast<uint16_t*>(hist.release())), candidates_(palette) {
        static_assert(sizeof(uint16_t) <= sizeof(uint64_t), "the map fits the histogram's block");
        std::memset(cells_, 0, sizeof(uint16_t) * kCells);
    }
    uint32_t operator()(uint32_t r, uint32_t g, uint32_t b) {
        uint16_t& cell = cells_[cellOf(r, g, b)];
        if (!cell) cell = uint16_t(fill(r, g, b) + 1);
        return cell - 1u;
    }

private:
    uint32_t fill(uint32_t r, uint32_t g, uint32_t b) {
        uint32_t n;
        const uint8_t* list = candidates_.region(r, g, b, n);
        // The centre of 4c ... 4c + 3, in doubled coordinates.
        const int r2 = int(r | 3) * 2 - 3, g2 = int(g | 3) * 2 - 3, b2 = int(b | 3) * 2 - 3;
        uint32_t best = UINT32_MAX, bestIndex = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t d = candidates_.distance2(list[k], r2, g2, b2);
            if (d < best) best = d, bestIndex = list[k];
        }
        return bestIndex;
    }

    uint16_t* cells_;
    Candidates candidates_;
};

// The nearest entry for every colour of the picture itself, made at once
// from the histogram: only the cells that hold pixels are filled, each as its
// 2 x 2 x 2 sub-cells of 2 x 2 x 2 colours (next to each other in memory), so
// a lookup is one byte load without a test. Only for the picture the
// histogram counted.
class PixelMap {
public:
    PixelMap(const Histogram& hist, const Palette& palette) : map_(new uint8_t[size_t(kCells) * 8]) {
        Candidates candidates(palette);
        for (const uint32_t cell : hist.occupied()) {
            const uint32_t r = (cell >> 12) << 2, g = ((cell >> 6) & 63) << 2, b = (cell & 63) << 2;
            uint32_t n;
            const uint8_t* region = candidates.region(r, g, b, n);
            const int lo[3] = {int(r), int(g), int(b)}, hi[3] = {lo[0] + 3, lo[1] + 3, lo[2] + 3};
            uint8_t list[256];
            const uint32_t m = candidates.select(region, n, lo, hi, list);
            uint8_t* sub = &map_[size_t(cell) * 8];
            for (uint32_t k = 0; k < 8; ++k) {
                // Sub-cell centres at 2 x (colour) + 1, in doubled coordinates.
                const int r2 = int(r) * 2 + ((k >> 2) & 1) * 4 + 1, g2 = int(g) * 2 + ((k >> 1) & 1) * 4 + 1,
                          b2 = int(b) * 2 + (k & 1) * 4 + 1;
                uint32_t best = UINT32_MAX, bestIndex = 0;
                for (uint32_t j = 0; j < m; ++j) {
                    const uint32_t d = candidates.distance2(list[j], r2, g2, b2);
                    if (d < best) best = d, bestIndex = list[j];
                }
                sub[k] = uint8_t(bestIndex);
            }
        }
    }
    uint32_t operator()(uint32_t r, uint32_t g, uint32_t b) const {
        return map_[size_t(cellOf(r, g, b)) << 3 | ((r >> 1) & 1) << 2 | ((g >> 1) & 1) << 1 | ((b >> 1) & 1)];
    }

private:
    std::unique_ptr<uint8_t[]> map_;  // 2 MiB
};

// The quantiser refines the median cut's colours this many times.
constexpr uint32_t kRefinePasses = 2;

bool adaptiveQuantise(const Image& image, uint32_t count, bool diffuse, Image& result, Progress* progress) {
    const uint32_t w = image.width(), h = image.height();
    announce(progress, msg::Quantizing);
    Histogram hist;
    SourceRows source(image);
    if (image.bitsPerPixel() == 8) {
        // Count indices first, then add each colour's count once.
        std::array<uint64_t, 256> counts{};
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* s = image.topRow(y);
            for (uint32_t x = 0; x < w; ++x) ++counts[s[x]];
            if (stopRequested(progress, y + 1, h)) return false;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t c = source.colours()[i];
            if (counts[i]) hist.add(Palette::red(c), Palette::green(c), Palette::blue(c), counts[i]);
        }
    } else {
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* p = image.topRow(y);
            for (uint32_t x = 0; x < w; ++x, p += 3) hist.add(p[2], p[1], p[0]);
            if (stopRequested(progress, y + 1, h)) return false;
        }
    }
    Palette palette = medianCut(hist, count);
    // The cut places boxes by cells; moving each colour to the mean of the
    // pixels nearest to it lowers the error further.
    for (uint32_t pass = 0; pass < kRefinePasses; ++pass) palette = refine(hist, palette);

    announce(progress, diffuse ? msg::Dithering : msg::Quantizing);
    Image out = Image::indexed(w, h, palette);
    if (diffuse) {
        // Diffused values scatter over far more cells than the picture's own
        // colours; cells of 4 x 4 x 4 keep the map in the cache, and the
        // diffusion carries the small extra error on.
        InverseMap inverse(hist, palette);
        uint32_t colours[256] = {};
        std::copy(palette.entries(), palette.entries() + palette.count(), colours);
        if (!diffuseRows(source, out, colours, inverse, progress)) return false;
    } else {
        const PixelMap inverse(hist, palette);
        uint8_t* base = out.mutablePixels();
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* p = source.topRow(y);
            uint8_t* d = base + size_t(h - 1 - y) * out.bytesPerRow();
            for (uint32_t x = 0; x < w; ++x, p += 3) d[x] = uint8_t(inverse(p[2], p[1], p[0]));
            if (stopRequested(progress, y + 1, h)) return false;
        }
    }
    result = std::move(out);
    return true;
}

// ---------------------------------------------------------------- fixed palettes

// Full-range YCbCr in 16.16 fixed point, one table per term.
struct YCbCrTables {
    int32_t yR[256], yG[256], yB[256], cbR[256], cbG[256], cbB[256], crR[256], crG[256], crB[256];
    static constexpr int32_t fix(double v) { return int32_t(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }
    YCbCrTables() {
        for (int32_t i = 0; i < 256; ++i) {
            yR[i] = fix(0.299) * i, yG[i] = fix(0.587) * i, yB[i] = fix(0.114) * i + 32768;
            cbR[i] = -fix(0.16874) * i, cbG[i] = -fix(0.33126) * i, cbB[i] = fix(0.5) * i + (128 << 16) + 32767;
            crR[i] = fix(0.5) * i, crG[i] = -fix(0.41869) * i, crB[i] = -fix(0.08131) * i + (128 << 16) + 32767;
        }
    }
    // Each component 0 ... 255.
    void convert(uint32_t r, uint32_t g, uint32_t b, uint32_t ycc[3]) const {
        ycc[0] = uint32_t(std::clamp((yR[r] + yG[g] + yB[b]) >> 16, 0, 255));
        ycc[1] = uint32_t(std::clamp((cbR[r] + cbG[g] + cbB[b]) >> 16, 0, 255));
        ycc[2] = uint32_t(std::clamp((crR[r] + crG[g] + crB[b]) >> 16, 0, 255));
    }
};
const YCbCrTables& ycc() {
    static const YCbCrTables tables;
    return tables;
}

// Nearest entries of a fixed palette: an exact colour keeps its (first)
// entry; any other colour takes the entry nearest its YCbCr cell, found once
// per cell and kept in a 64 x 64 x 64 cache.
class FixedPaletteMap {
public:
    explicit FixedPaletteMap(const Palette& palette) : cache_(new uint16_t[kCells]()), count_(palette.count()) {
        for (uint32_t i = 0; i < count_; ++i) {
            const uint32_t c = palette[i];
            exact_.add(c, uint8_t(i));
            // Entries at 16 times the resolution of the components.
            const double r = Palette::red(c), g = Palette::green(c), b = Palette::blue(c);
            y_[i] = int(std::lround(16 * (0.299 * r + 0.587 * g + 0.114 * b)));
            cb_[i] = int(std::lround(16 * (-0.16874 * r - 0.33126 * g + 0.5 * b + 128)));
            cr_[i] = int(std::lround(16 * (0.5 * r - 0.41869 * g - 0.08131 * b + 128)));
        }
    }
    uint32_t operator()(uint32_t r, uint32_t g, uint32_t b) {
        const int at = exact_.find(Palette::makeColor(uint8_t(r), uint8_t(g), uint8_t(b)));
        if (at >= 0) return uint32_t(at);
        uint32_t c[3];
        ycc().convert(r, g, b, c);
        const uint32_t cell = (c[0] >> 2) << 12 | (c[1] >> 2) << 6 | (c[2] >> 2);
        uint16_t& slot = cache_[cell];
        if (!slot) slot = uint16_t(nearest(c[0] >> 2, c[1] >> 2, c[2] >> 2) + 1);
        return slot - 1u;
    }

private:
    uint32_t nearest(uint32_t cy, uint32_t ccb, uint32_t ccr) const {
        const int y = int(cy) * 64 + 32, cb = int(ccb) * 64 + 32, cr = int(ccr) * 64 + 32;  // cell centres, x16
        int64_t best = INT64_MAX;
        uint32_t bestIndex = 0;
        for (uint32_t i = 0; i < count_; ++i) {
            const int64_t dy = y_[i] - y, db = cb_[i] - cb, dr = cr_[i] - cr;
            const int64_t d = dy * dy + db * db + dr * dr;
            if (d < best) best = d, bestIndex = i;
        }
        return bestIndex;
    }

    CellBlock cache_;
    uint32_t count_;
    ColourIndex exact_;
    int y_[256] = {}, cb_[256] = {}, cr_[256] = {};
};

bool mapOntoPalette(const Image& image, const Palette& palette, bool diffuse, Image& result, Progress* progress) {
    const uint32_t w = image.width(), h = image.height();
    announce(progress, diffuse ? msg::Dithering : msg::Quantizing);
    FixedPaletteMap map(palette);
    SourceRows source(image);
    Image out = Image::indexed(w, h, palette);
    if (diffuse) {
        uint32_t colours[256] = {};
        std::copy(palette.entries(), palette.entries() + palette.count(), colours);
        if (!diffuseRows(source, out, colours, map, progress)) return false;
    } else {
        uint8_t* base = out.mutablePixels();
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* p = source.topRow(y);
            uint8_t* d = base + size_t(h - 1 - y) * out.bytesPerRow();
            uint32_t previous = UINT32_MAX;
            uint8_t at = 0;
            for (uint32_t x = 0; x < w; ++x, p += 3) {
                const uint32_t c = Palette::makeColor(p[2], p[1], p[0]);
                if (c != previous) at = uint8_t(map(p[2], p[1], p[0])), previous = c;
                d[x] = at;
            }
            if (stopRequested(progress, y + 1, h)) return false;
        }
    }
    result = std::move(out);
    return true;
}

// ---------------------------------------------------------------- ordered dither

// The classic recursive 16 x 16 Bayer order.
constexpr uint8_t kBayer[16][16] = {
    {0, 192, 48, 240, 12, 204, 60, 252, 3, 195, 51, 243, 15, 207, 63, 255},
    {128, 64, 176, 112, 140, 76, 188, 124, 131, 67, 179, 115, 143, 79, 191, 127},
    {32, 224, 16, 208, 44, 236, 28, 220, 35, 227, 19, 211, 47, 239, 31, 223},
    {160, 96, 144, 80, 172, 108, 156, 92, 163, 99, 147, 83, 175, 111, 159, 95},
    {8, 200, 56, 248, 4, 196, 52, 244, 11, 203, 59, 251, 7, 199, 55, 247},
    {136, 72, 184, 120, 132, 68, 180, 116, 139, 75, 187, 123, 135, 71, 183, 119},
    {40, 232, 24, 216, 36, 228, 20, 212, 43, 235, 27, 219, 39, 231, 23, 215},
    {168, 104, 152, 88, 164, 100, 148, 84, 171, 107, 155, 91, 167, 103, 151, 87},
    {2, 194, 50, 242, 14, 206, 62, 254, 1, 193, 49, 241, 13, 205, 61, 253},
    {130, 66, 178, 114, 142, 78, 190, 126, 129, 65, 177, 113, 141, 77, 189, 125},
    {34, 226, 18, 210, 46, 238, 30, 222, 33, 225, 17, 209, 45, 237, 29, 221},
    {162, 98, 146, 82, 174, 110, 158, 94, 161, 97, 145, 81, 173, 109, 157, 93},
    {10, 202, 58, 250, 6, 198, 54, 246, 9, 201, 57, 249, 5, 197, 53, 245},
    {138, 74, 186, 122, 134, 70, 182, 118, 137, 73, 185, 121, 133, 69, 181, 117},
    {42, 234, 26, 218, 38, 230, 22, 214, 41, 233, 25, 217, 37, 229, 21, 213},
    {170, 106, 154, 90, 166, 102, 150, 86, 169, 105, 153, 89, 165, 101, 149, 85},
};

// One channel of the cube: the dither offset per matrix cell, and the level
// (times its multiplier) of every value with the offset already added,
// clamping folded into the table.
struct DitherChannel {
    int offset[16][16];
    uint16_t level[256 + 2 * 128];  // values -128 ... 383
    DitherChannel(uint32_t levels, uint32_t multiplier) {
        const int den = 512 * int(levels - 1);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) offset[y][x] = (65025 - 510 * int(kBayer[y][x])) / den;  // truncates toward 0
        for (int v = -128; v < 384; ++v) {
            const int c = clampByte(v);
            // Nearest level: the boundaries lie at (2j + 1) 255 / (2 (n - 1)).
            const uint32_t j = uint32_t((2 * c * int(levels - 1) + 255) / 510);
            level[v + 128] = uint16_t(j * multiplier);
        }
    }
};

bool orderedDither(const Image& image, uint32_t nr, uint32_t ng, uint32_t nb, Image& result, Progress* progress) {
    const uint32_t w = image.width(), h = image.height();
    announce(progress, msg::Dithering);
    const DitherChannel red(nr, ng * nb), green(ng, nb), blue(nb, 1);
    SourceRows source(image);
    Image out = Image::indexed(w, h, cubePalette(nr, ng, nb));
    uint8_t* base = out.mutablePixels();
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = source.topRow(y);
        uint8_t* d = base + size_t(h - 1 - y) * out.bytesPerRow();
        const uint32_t my = y & 15;
        for (uint32_t x = 0; x < w; ++x, p += 3) {
            const uint32_t mx = x & 15;
            d[x] = uint8_t(red.level[p[2] + red.offset[my][mx] + 128] + green.level[p[1] + green.offset[my][mx] + 128] +
                           blue.level[p[0] + blue.offset[my][mx] + 128]);
        }
        if (stopRequested(progress, y + 1, h)) return false;
    }
    result = std::move(out);
    return true;
}

// ---------------------------------------------------------------- system palettes

// The 16 colours of the VGA, in the display's order.
constexpr uint32_t kVga[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
                               0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

Palette buildSystem16() {
    Palette p;
    for (uint32_t c : kVga) p.append(c);
    return p;
}

// The 256-colour table, every entry distinct:
//   0 ...  15  the VGA colours above (so the 16-colour table is its start);
//  16 ... 223  the 6 x 6 x 6 cube (levels 0, 51, 102, 153, 204, 255; red
//              slowest, blue fastest) without the 8 colours the VGA row
//              already holds (black, white and the six pure primaries and
//              secondaries);
// 224 ... 255  32 greys (255 k + 16) / 33 for k = 1 ... 32 (8, 15, 23, ...,
//              247), which fill the gaps between the greys above.
Palette buildSystem256() {
    Palette p = buildSystem16();
    ColourIndex have;
    for (uint32_t i = 0; i < 16; ++i) have.add(kVga[i], uint8_t(i));
    const Palette cube = cubePalette(6, 6, 6);
    for (uint32_t i = 0; i < cube.count(); ++i)
        if (have.find(cube[i]) < 0) p.append(cube[i]);
    for (uint32_t k = 1; k <= 32; ++k) {
        const uint8_t g = uint8_t((255 * k + 16) / 33);
        p.append(g, g, g);
    }
    return p;
}

void cubeLevels(PaletteType type, uint32_t& nr, uint32_t& ng, uint32_t& nb) {
    switch (type) {
        case PaletteType::Cube222: nr = 2, ng = 2, nb = 2; return;
        case PaletteType::Cube884: nr = 8, ng = 8, nb = 4; return;
        case PaletteType::Cube676: nr = 6, ng = 7, nb = 6; return;
        default: nr = 6, ng = 6, nb = 6; return;
    }
}

// The new picture takes the old one's place, with its scale factors.
void install(ImageDocument& doc, Image result) {
    result.xScale = doc.image().xScale, result.yScale = doc.image().yScale;
    doc.setImage(std::move(result));
}

// A picture without pixels becomes an indexed one of the same size.
bool emptyResult(ImageDocument& doc, const Palette& palette) {
    install(doc, Image::indexed(doc.image().width(), doc.image().height(), palette));
    return true;
}

}  // namespace

Palette cubePalette(uint32_t redLevels, uint32_t greenLevels, uint32_t blueLevels) {
    if (redLevels < 2 || greenLevels < 2 || blueLevels < 2 || redLevels * greenLevels * blueLevels > 256)
        throw std::invalid_argument("a colour cube needs 2 or more levels per channel and at most 256 colours");
    auto level = [](uint32_t j, uint32_t n) { return uint8_t((255 * j + (n - 1) / 2) / (n - 1)); };
    Palette p;
    for (uint32_t r = 0; r < redLevels; ++r)
        for (uint32_t g = 0; g < greenLevels; ++g)
            for (uint32_t b = 0; b < blueLevels; ++b)
                p.append(level(r, redLevels), level(g, greenLevels), level(b, blueLevels));
    return p;
}

const Palette& systemPalette(uint32_t count) {
    static const Palette sixteen = buildSystem16();
    static const Palette full = buildSystem256();
    return count <= 16 ? sixteen : full;
}

bool reduceColors(ImageDocument& doc, Progress* progress, uint32_t count, ReduceOptions options) {
    if (count < 2 || count > 256) throw std::invalid_argument("the colour count must be 2 to 256");
    const Image image = doc.image();
    const uint32_t dither = uint32_t(options.dither);
    switch (options.palette) {
        case PaletteType::System:
            if (image.isEmpty()) return emptyResult(doc, systemPalette(count));
            return mapToPalette(doc, systemPalette(count), dither == uint32_t(DitherType::Diffusion), progress);
        case PaletteType::Cube222:
        case PaletteType::Cube884:
        case PaletteType::Cube676:
        case PaletteType::Cube666: {
            uint32_t nr, ng, nb;
            cubeLevels(options.palette, nr, ng, nb);
            if (image.isEmpty()) return emptyResult(doc, cubePalette(nr, ng, nb));
            if (dither != uint32_t(DitherType::Ordered))
                return mapToPalette(doc, cubePalette(nr, ng, nb), dither == uint32_t(DitherType::Diffusion), progress);
            Image result;
            if (!orderedDither(image, nr, ng, nb, result, progress)) return false;
            install(doc, std::move(result));
            return true;
        }
        default:
            break;
    }
    if (image.isEmpty()) return emptyResult(doc, Palette::grey(1));
    if (image.bitsPerPixel() == 8) {
        const uint32_t entries = image.palette().empty() ? 256 : image.palette().count();
        if (count >= entries) return true;
    }
    announce(progress, msg::Quantizing);
    Image result;
    const Exact exact = exactColours(image, count, result, progress);
    if (exact == Exact::Stopped) return false;
    if (exact == Exact::TooMany &&
        !adaptiveQuantise(image, count, dither == uint32_t(DitherType::Diffusion), result, progress))
        return false;
    install(doc, std::move(result));
    return true;
}

bool mapToPalette(ImageDocument& doc, const Palette& palette, bool diffuse, Progress* progress) {
    if (palette.empty()) throw std::invalid_argument("the palette has no colours");
    const Image image = doc.image();
    if (image.isEmpty()) return emptyResult(doc, palette);
    Image result;
    if (!mapOntoPalette(image, palette, diffuse, result, progress)) return false;
    install(doc, std::move(result));
    return true;
}

bool toTrueColor(ImageDocument& doc, Progress* progress) {
    const Image image = doc.image();
    if (image.bitsPerPixel() != 8) return true;
    const uint32_t w = image.width(), h = image.height();
    Image::checkedByteSize(w, h, 24);
    Image out(w, h, 24, 0);
    SourceRows source(image);
    uint8_t* base = out.mutablePixels();
    for (uint32_t y = 0; y < h; ++y) {
        std::memcpy(base + size_t(h - 1 - y) * out.bytesPerRow(), source.topRow(y), size_t(w) * 3);
        if (stopRequested(progress, y + 1, h)) return false;
    }
    install(doc, std::move(out));
    return true;
}

}  // namespace tabrix
