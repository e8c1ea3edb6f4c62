#include "processing/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/fileinfo.h"

namespace tabrix {

namespace {

bool stopAsked(Progress* progress, uint32_t done, uint32_t total) {
    return progress && progress->step(done, total);
}

// A mask that belongs to the picture: same size, with pixels.
bool usableMask(const Image& mask) { return mask.hasPixels() && mask.bitsPerPixel() == 8; }

// An empty image of the same kind (depth, palette, scales) and a new size.
Image likeImage(const Image& src, uint32_t width, uint32_t height) {
    Image out = src.bitsPerPixel() == 8 ? Image::indexed(width, height, src.palette())
                                        : Image(width, height, src.bitsPerPixel(), 0);
    out.xScale = src.xScale;
    out.yScale = src.yScale;
    return out;
}

// ------------------------------------------------------------ quarter turns

// Tiles small enough that a tile of source and one of destination stay in
// the first-level cache while the column walk goes on.
template <uint32_t P>
constexpr uint32_t kTile = P == 1 ? 64 : 64;

template <uint32_t P>
inline void copyPixel(uint8_t* d, const uint8_t* s) {
    if constexpr (P == 1) {
        *d = *s;
    } else {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
    }
}

// dst memory row R, column x takes src memory row x, column (clockwise ?
// w-1-R : R) and, counter-clockwise, src row h-1-x. With rows stored
// bottom-up this is a clockwise or counter-clockwise turn on screen.
template <uint32_t P>
bool transposeTurn(const Image& src, Image& dst, bool clockwise, Progress* progress) {
    const uint32_t w = src.width(), h = src.height();
    const uint8_t* sBase = src.pixels();
    uint8_t* dBase = dst.mutablePixels();
    const size_t sStride = src.bytesPerRow(), dStride = dst.bytesPerRow();
    constexpr uint32_t T = kTile<P>;
    for (uint32_t r0 = 0; r0 < w; r0 += T) {
        const uint32_t r1 = std::min(w, r0 + T);
        for (uint32_t x0 = 0; x0 < h; x0 += T) {
            const uint32_t x1 = std::min(h, x0 + T);
            for (uint32_t r = r0; r < r1; ++r) {
                uint8_t* d = dBase + r * dStride + size_t(x0) * P;
                const uint32_t col = clockwise ? w - 1 - r : r;
                if (clockwise) {
                    const uint8_t* s = sBase + size_t(x0) * sStride + size_t(col) * P;
                    for (uint32_t x = x0; x < x1; ++x, d += P, s += sStride) copyPixel<P>(d, s);
                } else {
                    const uint8_t* s = sBase + size_t(h - 1 - x0) * sStride + size_t(col) * P;
                    for (uint32_t x = x0; x < x1; ++x, d += P, s -= sStride) copyPixel<P>(d, s);
                }
            }
        }
        if (stopAsked(progress, r1, w)) return false;
    }
    return true;
}

template <uint32_t P>
void reverseRow(uint8_t* d, const uint8_t* s, uint32_t w) {
    const uint8_t* e = s + size_t(w) * P;
    for (uint32_t x = 0; x < w; ++x, d += P) copyPixel<P>(d, e - size_t(x + 1) * P);
}

// Rows in reverse order (flip), each row reversed (mirror), or both (half turn).
bool reflect(const Image& src, Image& dst, bool flipRows, bool mirrorRows, Progress* progress) {
    const uint32_t h = src.height(), w = src.width();
    const size_t rowBytes = size_t(w) * (src.bitsPerPixel() / 8);
    uint8_t* dBase = dst.mutablePixels();
    for (uint32_t r = 0; r < h; ++r) {
        const uint8_t* s = src.row(flipRows ? h - 1 - r : r);
        uint8_t* d = dBase + size_t(r) * dst.bytesPerRow();
        if (!mirrorRows)
            std::memcpy(d, s, rowBytes);
        else if (src.bitsPerPixel() == 8)
            reverseRow<1>(d, s, w);
        else
            reverseRow<3>(d, s, w);
        if ((r & 63) == 63 && stopAsked(progress, r + 1, h)) return false;
    }
    return !stopAsked(progress, h, h);
}

enum class Move { Clockwise, CounterClockwise, HalfTurn, Flip, Mirror };

// The image moved exactly; false when a stop was asked for.
bool moveImage(const Image& src, Image& out, Move move, Progress* progress) {
    if (src.bitsPerPixel() != 8 && src.bitsPerPixel() != 24) throw std::invalid_argument("unsupported pixel depth");
    const bool turn = move == Move::Clockwise || move == Move::CounterClockwise;
    out = likeImage(src, turn ? src.height() : src.width(), turn ? src.width() : src.height());
    if (turn) std::swap(out.xScale, out.yScale);
    if (!src.hasPixels()) return true;
    switch (move) {
        case Move::Clockwise:
        case Move::CounterClockwise:
            return src.bitsPerPixel() == 8 ? transposeTurn<1>(src, out, move == Move::Clockwise, progress)
                                           : transposeTurn<3>(src, out, move == Move::Clockwise, progress);
        case Move::HalfTurn: return reflect(src, out, true, true, progress);
        case Move::Flip: return reflect(src, out, true, false, progress);
        case Move::Mirror: return reflect(src, out, false, true, progress);
    }
    return false;
}

bool moveDocument(ImageDocument& doc, Progress* progress, Move move) {
    Image image, alpha, pointer;
    if (!moveImage(doc.image(), image, move, progress)) return false;
    // The masks are small beside a true-colour picture; they report no progress.
    if (usableMask(doc.alphaMask) && !moveImage(doc.alphaMask, alpha, move, nullptr)) return false;
    if (usableMask(doc.pointerMask) && !moveImage(doc.pointerMask, pointer, move, nullptr)) return false;
    doc.setImage(std::move(image));
    if (usableMask(doc.alphaMask)) doc.alphaMask = std::move(alpha);
    if (usableMask(doc.pointerMask)) doc.pointerMask = std::move(pointer);
    return true;
}

// ------------------------------------------------------------ any angle

// Positions in 32.32 fixed point: stepping along a row adds a constant, so
// the values stay exact sums and the column ranges below are exact too.
constexpr int64_t kOne = int64_t(1) << 32;
constexpr int64_t kHalf = kOne >> 1;

int64_t floorDiv(int64_t a, int64_t b) {  // b > 0
    int64_t q = a / b;
    if ((a % b) != 0 && a < 0) --q;
    return q;
}
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

// The columns X (a half-open range, cut to [first, last)) for which
// lo <= s + X * d < hi.
void solveRange(int64_t s, int64_t d, int64_t lo, int64_t hi, int64_t& first, int64_t& last) {
    if (d == 0) {
        if (!(lo <= s && s < hi)) last = first;
        return;
    }
    int64_t a, b;
    if (d > 0) {
        a = ceilDiv(lo - s, d);
        b = ceilDiv(hi - s, d);
    } else {
        a = floorDiv(s - hi, -d) + 1;
        b = floorDiv(s - lo, -d) + 1;
    }
    first = std::max(first, a);
    last = std::min(last, b);
    if (last < first) last = first;
}

struct Plane {
    const uint8_t* top;  // the picture's top row
    ptrdiff_t stride;    // from one row to the one below it (negative: bottom-up storage)
    uint32_t width, height;
};

// Bilinear weights in 12 bits: the blend of four 8-bit values then fits an
// unsigned 32-bit sum exactly (255 * 4096 * 4096 < 2^32).
constexpr uint32_t kWeightBits = 12;
constexpr uint32_t kWeightOne = 1u << kWeightBits;

template <uint32_t P>
inline void blend(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* e, uint32_t fx,
                  uint32_t fy) {
    const uint32_t gx = kWeightOne - fx, gy = kWeightOne - fy;
    for (uint32_t k = 0; k < P; ++k) {
        const uint32_t top = a[k] * gx + b[k] * fx;
        const uint32_t bottom = c[k] * gx + e[k] * fx;
        d[k] = uint8_t((top * gy + bottom * fy + (1u << (2 * kWeightBits - 1))) >> (2 * kWeightBits));
    }
}

// One result row. sx, sy: the source position (32.32, pixel units with the
// top-left corner at 0) of column 0's centre; dx, dy: the step per column.
template <uint32_t P>
void rotateRow(const Plane& src, uint8_t* out, uint32_t outWidth, int64_t sx, int64_t sy, int64_t dx, int64_t dy,
               bool bilinear, const uint8_t* background) {
    const int64_t w = src.width, h = src.height;
    // Columns whose point lies inside the source.
    int64_t in0 = 0, in1 = outWidth;
    solveRange(sx, dx, 0, w * kOne, in0, in1);
    solveRange(sy, dy, 0, h * kOne, in0, in1);
    auto fill = [&](int64_t from, int64_t to) {
        for (int64_t X = from; X < to; ++X) copyPixel<P>(out + X * P, background);
    };
    fill(0, in0);
    fill(in1, outWidth);
    if (!bilinear) {
        int64_t x = sx + in0 * dx, y = sy + in0 * dy;
        for (int64_t X = in0; X < in1; ++X, x += dx, y += dy) {
            const uint8_t* s = src.top + (y >> 32) * src.stride + (x >> 32) * P;
            copyPixel<P>(out + X * P, s);
        }
        return;
    }
    // Columns whose four neighbours all lie inside: the point, less half a
    // pixel, is at least 0 and below the last index on both axes.
    int64_t core0 = in0, core1 = in1;
    solveRange(sx, dx, kHalf, (w - 1) * kOne + kHalf, core0, core1);
    solveRange(sy, dy, kHalf, (h - 1) * kOne + kHalf, core0, core1);
    if (core1 <= core0) core0 = core1 = in1;
    auto edge = [&](int64_t from, int64_t to) {
        int64_t x = sx + from * dx - kHalf, y = sy + from * dy - kHalf;
        for (int64_t X = from; X < to; ++X, x += dx, y += dy) {
            const int64_t ix = x >> 32, iy = y >> 32;
            const uint32_t fx = uint32_t(x >> (32 - kWeightBits)) & (kWeightOne - 1);
            const uint32_t fy = uint32_t(y >> (32 - kWeightBits)) & (kWeightOne - 1);
            const int64_t x0 = std::clamp<int64_t>(ix, 0, w - 1), x1 = std::clamp<int64_t>(ix + 1, 0, w - 1);
            const int64_t y0 = std::clamp<int64_t>(iy, 0, h - 1), y1 = std::clamp<int64_t>(iy + 1, 0, h - 1);
            const uint8_t* r0 = src.top + y0 * src.stride;
            const uint8_t* r1 = src.top + y1 * src.stride;
            blend<P>(out + X * P, r0 + x0 * P, r0 + x1 * P, r1 + x0 * P, r1 + x1 * P, fx, fy);
        }
    };
    edge(in0, core0);
    {
        int64_t x = sx + core0 * dx - kHalf, y = sy + core0 * dy - kHalf;
        const ptrdiff_t down = src.stride;
        uint8_t* d = out + core0 * P;
        for (int64_t X = core0; X < core1; ++X, x += dx, y += dy, d += P) {
            const uint8_t* s = src.top + (y >> 32) * down + (x >> 32) * P;
            const uint32_t fx = uint32_t(x >> (32 - kWeightBits)) & (kWeightOne - 1);
            const uint32_t fy = uint32_t(y >> (32 - kWeightBits)) & (kWeightOne - 1);
            blend<P>(d, s, s + P, s + down, s + down + P, fx, fy);
        }
    }
    edge(core1, in1);
}

struct Turn {
    uint32_t width = 0, height = 0;
    double c = 1, s = 0;  // cos and sin of the angle
};

Turn planTurn(uint32_t w, uint32_t h, double degrees) {
    if (!std::isfinite(degrees)) throw std::invalid_argument("the angle is not a number");
    double a = std::fmod(degrees, 360.0);
    if (a < 0) a += 360.0;
    Turn t;
    // Exact values at the quarter turns, so those keep their sizes and
    // sample pixel centres exactly.
    if (a == 0) {
        t.c = 1, t.s = 0;
    } else if (a == 90) {
        t.c = 0, t.s = 1;
    } else if (a == 180) {
        t.c = -1, t.s = 0;
    } else if (a == 270) {
        t.c = 0, t.s = -1;
    } else {
        const double r = a * (M_PI / 180.0);
        t.c = std::cos(r);
        t.s = std::sin(r);
    }
    const double W = w * std::fabs(t.c) + h * std::fabs(t.s), H = w * std::fabs(t.s) + h * std::fabs(t.c);
    // At most sqrt(2) times the longer side: far below 2^32 for any image.
    t.width = std::max<uint32_t>(1, uint32_t(std::floor(W + 0.5)));
    t.height = std::max<uint32_t>(1, uint32_t(std::floor(H + 0.5)));
    return t;
}

// Rotates one plane of P bytes per pixel into out (already sized).
template <uint32_t P>
bool rotatePlane(const Plane& src, Image& out, const Turn& t, bool bilinear, const uint8_t* background,
                 Progress* progress) {
    const double cw = out.width() / 2.0, ch = out.height() / 2.0;
    const double sw = src.width / 2.0, sh = src.height / 2.0;
    // Screen coordinates (y down); a clockwise turn on screen maps a result
    // offset (u, v) from the centre back to (u c + v s, v c - u s).
    const int64_t dx = std::llround(t.c * double(kOne)), dy = -std::llround(t.s * double(kOne));
    uint8_t* base = out.mutablePixels();
    for (uint32_t Y = 0; Y < out.height(); ++Y) {
        const double u = 0.5 - cw, v = Y + 0.5 - ch;
        const int64_t sx = std::llround((sw + u * t.c + v * t.s) * double(kOne));
        const int64_t sy = std::llround((sh - u * t.s + v * t.c) * double(kOne));
        uint8_t* row = base + size_t(out.height() - 1 - Y) * out.bytesPerRow();
        rotateRow<P>(src, row, out.width(), sx, sy, dx, dy, bilinear, background);
        if (stopAsked(progress, Y + 1, out.height())) return false;
    }
    return true;
}

Plane planeOf(const Image& image) {
    return Plane{image.row(image.height() - 1), -ptrdiff_t(image.bytesPerRow()), image.width(), image.height()};
}

// A single-byte plane turned (masks, grey pictures).
bool rotateGrey(const Image& src, Image& out, const Turn& t, bool bilinear, uint8_t background, Progress* progress) {
    out = Image::indexed(t.width, t.height, GreyPalette());
    return rotatePlane<1>(planeOf(src), out, t, bilinear, &background, progress);
}

bool paletteIsIdentityGrey(const Palette& p) {
    if (p.count() != 256) return false;
    for (uint32_t i = 0; i < 256; ++i)
        if (p[i] != i * 0x010101u) return false;
    return true;
}

// ------------------------------------------------------------ crops

// Copies the columns [left, left + width) of memory rows [row0, row0 + height).
Image cutImage(const Image& src, uint32_t left, uint32_t row0, uint32_t width, uint32_t height) {
    Image out = likeImage(src, width, height);
    const uint32_t P = src.bitsPerPixel() / 8;
    uint8_t* base = out.mutablePixels();
    for (uint32_t r = 0; r < height; ++r)
        std::memcpy(base + size_t(r) * out.bytesPerRow(), src.row(row0 + r) + size_t(left) * P, size_t(width) * P);
    return out;
}

void cutDocument(ImageDocument& doc, uint32_t left, uint32_t row0, uint32_t width, uint32_t height) {
    Image image = cutImage(doc.image(), left, row0, width, height);
    auto cutMask = [&](const Image& mask) {
        return mask.hasPixels() && mask.width() == doc.image().width() && mask.height() == doc.image().height()
                   ? cutImage(mask, left, row0, width, height)
                   : Image();
    };
    Image alpha = cutMask(doc.alphaMask), pointer = cutMask(doc.pointerMask);
    doc.setImage(std::move(image));
    doc.alphaMask = std::move(alpha);
    doc.pointerMask = std::move(pointer);
}

}  // namespace

bool isGreyPalette(const Palette& palette) {
    for (uint32_t i = 0; i < palette.count(); ++i) {
        const uint32_t c = palette[i];
        if (Palette::red(c) != Palette::green(c) || Palette::green(c) != Palette::blue(c)) return false;
    }
    return true;
}

bool rotateQuarter(ImageDocument& doc, Progress* progress, int quarterTurnsClockwise) {
    switch (((quarterTurnsClockwise % 4) + 4) % 4) {
        case 1: return moveDocument(doc, progress, Move::Clockwise);
        case 2: return moveDocument(doc, progress, Move::HalfTurn);
        case 3: return moveDocument(doc, progress, Move::CounterClockwise);
        default: return true;
    }
}

bool flipVertical(ImageDocument& doc, Progress* progress) { return moveDocument(doc, progress, Move::Flip); }

bool mirrorHorizontal(ImageDocument& doc, Progress* progress) { return moveDocument(doc, progress, Move::Mirror); }

bool rotateAngle(ImageDocument& doc, Progress* progress, double degrees, bool resample, uint32_t background) {
    const Image& src = doc.image();
    const Turn t = planTurn(src.width(), src.height(), degrees);
    if (!src.hasPixels()) return true;
    if (src.bitsPerPixel() != 8 && src.bitsPerPixel() != 24) throw std::invalid_argument("unsupported pixel depth");
    const uint8_t br = Palette::red(background), bgG = Palette::green(background), bb = Palette::blue(background);
    const bool greyBackground = br == bgG && bgG == bb;
    // Checked before any work, for the picture and both masks.
    Image::checkedByteSize(t.width, t.height, 24);

    Image out;
    if (src.bitsPerPixel() == 8 && isGreyPalette(src.palette()) && greyBackground) {
        // Indices become grey levels first unless they already are.
        Image levels = src;
        if (!paletteIsIdentityGrey(src.palette())) {
            uint8_t map[256] = {};
            for (uint32_t i = 0; i < src.palette().count(); ++i) map[i] = Palette::blue(src.palette()[i]);
            levels = Image::indexed(src.width(), src.height(), GreyPalette());
            uint8_t* base = levels.mutablePixels();
            for (uint32_t r = 0; r < src.height(); ++r) {
                const uint8_t* s = src.row(r);
                uint8_t* d = base + size_t(r) * levels.bytesPerRow();
                for (uint32_t x = 0; x < src.width(); ++x) d[x] = map[s[x]];
            }
        }
        if (!rotateGrey(levels, out, t, resample, br, progress)) return false;
    } else {
        Image colour = src;
        if (src.bitsPerPixel() == 8) {
            // Blending needs colours, not indices: widen through the palette.
            uint8_t map[256][3] = {};
            for (uint32_t i = 0; i < src.palette().count(); ++i) {
                const uint32_t c = src.palette()[i];
                map[i][0] = Palette::blue(c), map[i][1] = Palette::green(c), map[i][2] = Palette::red(c);
            }
            colour = Image(src.width(), src.height(), 24, 0);
            uint8_t* base = colour.mutablePixels();
            for (uint32_t r = 0; r < src.height(); ++r) {
                const uint8_t* s = src.row(r);
                uint8_t* d = base + size_t(r) * colour.bytesPerRow();
                for (uint32_t x = 0; x < src.width(); ++x, d += 3) std::memcpy(d, map[s[x]], 3);
            }
        }
        out = Image(t.width, t.height, 24, 0);
        const uint8_t bgr[3] = {bb, bgG, br};
        if (!rotatePlane<3>(planeOf(colour), out, t, resample, bgr, progress)) return false;
    }
    out.xScale = src.xScale;
    out.yScale = src.yScale;
    Image alpha, pointer;
    if (usableMask(doc.alphaMask) && !rotateGrey(doc.alphaMask, alpha, t, resample, 0, nullptr)) return false;
    // The pointer mask inverts or not: blending would invent half-inverted pixels.
    if (usableMask(doc.pointerMask) && !rotateGrey(doc.pointerMask, pointer, t, false, 0, nullptr)) return false;
    doc.setImage(std::move(out));
    if (usableMask(doc.alphaMask)) doc.alphaMask = std::move(alpha);
    if (usableMask(doc.pointerMask)) doc.pointerMask = std::move(pointer);
    return true;
}

bool cropSelection(ImageDocument& doc, Progress* progress, SelectionRect rect) {
    const int64_t w = doc.image().width(), h = doc.image().height();
    const int64_t left = std::clamp<int64_t>(rect.left, 0, w), right = std::clamp<int64_t>(rect.right, 0, w);
    const int64_t top = std::clamp<int64_t>(rect.top, 0, h), bottom = std::clamp<int64_t>(rect.bottom, 0, h);
    if (right <= left || bottom <= top || !doc.image().hasPixels()) return true;
    if (stopAsked(progress, 0, 1)) return false;
    cutDocument(doc, uint32_t(left), uint32_t(h - bottom), uint32_t(right - left), uint32_t(bottom - top));
    return true;
}

bool cropScript(ImageDocument& doc, Progress* progress, CropParams params) {
    if (params.width == 0 || params.height == 0) throw std::invalid_argument("a crop of width or height 0");
    const uint32_t w = doc.image().width(), h = doc.image().height();
    if (!doc.image().hasPixels()) return true;
    const uint32_t width = std::min(params.width, w), height = std::min(params.height, h);
    const uint32_t left = std::min(params.left, w - width), bottom = std::min(params.bottom, h - height);
    if (stopAsked(progress, 0, 1)) return false;
    cutDocument(doc, left, bottom, width, height);
    return true;
}

void setResolution(ImageDocument& doc, const Resolution& resolution, bool updateItems) {
    doc.setResolution(resolution.x, resolution.y, resolution.unit);
    if (!updateItems || !doc.infoItems) return;
    auto items = std::make_shared<InfoItemList>(*doc.infoItems);
    bool changed = false;
    for (auto& item : *items) {
        if (!item) continue;
        if (auto replaced = item->withResolution(doc.resolution())) {
            item = std::move(replaced);
            changed = true;
        }
    }
    if (changed) doc.infoItems = std::move(items);
}

}  // namespace tabrix
