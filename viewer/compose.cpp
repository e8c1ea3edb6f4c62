#include "viewer/compose.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tabrix::view {

namespace {

constexpr uint32_t kOpaque = 0xFF000000u;

// Reads picture rows (counted from the top) as 0xAARRGGBB.
class RowSource {
public:
    RowSource(const Image& image, const Image& alpha) : image_(image) {
        if (!alpha.isEmpty() && alpha.bitsPerPixel() == 8 && alpha.width() == image.width() &&
            alpha.height() == image.height())
            alpha_ = &alpha;
        const uint32_t bits = image.bitsPerPixel();
        if (bits <= 8) {
            const Palette& palette = image.palette();
            const uint32_t entries = 1u << bits;
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t c;
                if (i < palette.count())
                    c = palette[i];
                else if (palette.empty())  // no palette: a grey ramp of the depth
                    c = (i < entries ? i * 255 / (entries - 1) : 255) * 0x010101u;
                else
                    c = 0;
                lut_[i] = kOpaque | (c & 0xFFFFFF);
            }
        }
    }

    bool hasAlpha() const { return alpha_ != nullptr; }

    // Columns [x0, x1) of row y into dst[0 ... x1-x0).
    void expand(uint32_t y, uint32_t x0, uint32_t x1, uint32_t* dst) const {
        const uint8_t* row = image_.topRow(y);
        const uint32_t n = x1 - x0;
        switch (image_.bitsPerPixel()) {
            case 24: {
                const uint8_t* p = row + size_t(x0) * 3;
                for (uint32_t i = 0; i < n; ++i, p += 3) dst[i] = kOpaque | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
                break;
            }
            case 32: {
                const uint8_t* p = row + size_t(x0) * 4;
                for (uint32_t i = 0; i < n; ++i, p += 4) dst[i] = kOpaque | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
                break;
            }
            case 8: {
                const uint8_t* p = row + x0;
                for (uint32_t i = 0; i < n; ++i) dst[i] = lut_[p[i]];
                break;
            }
            default: {
                const uint32_t bits = image_.bitsPerPixel();
                const uint32_t mask = (1u << bits) - 1;
                for (uint32_t i = 0; i < n; ++i) {
                    const uint32_t bit = (x0 + i) * bits;
                    dst[i] = lut_[(row[bit >> 3] >> (8 - bits - (bit & 7))) & mask];
                }
                break;
            }
        }
        if (alpha_) {
            const uint8_t* a = alpha_->topRow(y) + x0;
            for (uint32_t i = 0; i < n; ++i) dst[i] = (dst[i] & 0xFFFFFF) | (uint32_t(a[i]) << 24);
        }
    }

private:
    const Image& image_;
    const Image* alpha_ = nullptr;
    uint32_t lut_[256] = {};
};

inline uint32_t blendOver(uint32_t argb, uint32_t under) {
    const uint32_t a = argb >> 24;
    if (a == 255) return argb;
    if (a == 0) return kOpaque | under;
    const uint32_t na = 255 - a;
    auto mix = [&](int shift) {
        const uint32_t v = ((argb >> shift) & 0xFF) * a + ((under >> shift) & 0xFF) * na + 127;
        return ((v + (v >> 8)) >> 8) << shift;
    };
    return kOpaque | mix(16) | mix(8) | mix(0);
}

// Source columns of each visible destination column: [first[i], first[i] +
// count[i]) for box filtering, or first[i] alone for nearest.
struct AxisMap {
    std::vector<uint32_t> first, count;  // box and nearest
    std::vector<uint32_t> weight;        // bilinear: weight of first[i] + 1, 0 ... 256
};

enum class Filter { Nearest, Bilinear, Box };

// For destination positions d in [from, to) of an axis displayed at dsize
// over ssize source pixels.
AxisMap mapAxis(Filter filter, int64_t from, int64_t to, uint32_t ssize, uint32_t dsize) {
    AxisMap m;
    const size_t n = size_t(to - from);
    m.first.resize(n);
    const double ratio = double(ssize) / dsize;
    if (filter == Filter::Box) {
        m.count.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const int64_t d = from + int64_t(i);
            uint32_t a = uint32_t(std::min<int64_t>(int64_t(double(d) * ratio), ssize - 1));
            uint32_t b = uint32_t(std::min<int64_t>(int64_t(double(d + 1) * ratio), ssize));
            if (b <= a) b = a + 1;
            m.first[i] = a;
            m.count[i] = b - a;
        }
    } else if (filter == Filter::Nearest) {
        for (size_t i = 0; i < n; ++i)
            m.first[i] = uint32_t(std::min<int64_t>(int64_t((double(from + int64_t(i)) + 0.5) * ratio), ssize - 1));
    } else {
        m.weight.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const double u = (double(from + int64_t(i)) + 0.5) * ratio - 0.5;
            double base = std::floor(u);
            uint32_t w = uint32_t(std::lround((u - base) * 256));
            if (base < 0) base = 0, w = 0;
            if (base >= ssize - 1) base = ssize - 1, w = 0;
            if (w == 256) ++base, w = 0;
            m.first[i] = uint32_t(base);
            m.weight[i] = w;
        }
    }
    return m;
}

inline uint32_t lerp(uint32_t a, uint32_t b, uint32_t w) {
    // Per channel, all four at once in two halves.
    const uint32_t rb = ((((a & 0x00FF00FF) * (256 - w)) + ((b & 0x00FF00FF) * w)) >> 8) & 0x00FF00FF;
    const uint32_t ag = ((((a >> 8) & 0x00FF00FF) * (256 - w)) + (((b >> 8) & 0x00FF00FF) * w)) & 0xFF00FF00;
    return rb | ag;
}

}  // namespace

void composeView(const Image& image, const Image& alpha, const ViewGeometry& g, const ComposeOptions& o,
                 uint32_t* out, size_t stride) {
    const int32_t cw = g.client.width, ch = g.client.height;
    if (cw <= 0 || ch <= 0) return;
    const bool drawable = !image.isEmpty() && image.hasPixels() && g.displayed.width > 0 && g.displayed.height > 0;
    // The visible part of the picture, in client coordinates.
    int64_t vx0 = 0, vy0 = 0, vx1 = 0, vy1 = 0;
    if (drawable) {
        vx0 = std::max<int64_t>(0, g.origin.x);
        vy0 = std::max<int64_t>(0, g.origin.y);
        vx1 = std::min<int64_t>(cw, int64_t(g.origin.x) + g.displayed.width);
        vy1 = std::min<int64_t>(ch, int64_t(g.origin.y) + g.displayed.height);
    }
    const uint32_t bg = kOpaque | (o.background & 0xFFFFFF);
    for (int32_t y = 0; y < ch; ++y) {
        uint32_t* row = out + size_t(y) * stride;
        if (y < vy0 || y >= vy1) {
            std::fill(row, row + cw, bg);
        } else {
            std::fill(row, row + vx0, bg);
            std::fill(row + vx1, row + cw, bg);
        }
    }
    if (vx0 >= vx1 || vy0 >= vy1) return;

    const uint32_t w = image.width(), h = image.height();
    const uint32_t dw = uint32_t(g.displayed.width), dh = uint32_t(g.displayed.height);
    Filter filter;
    if (dw == w && dh == h)
        filter = Filter::Nearest;
    else if (double(dw) * 2 <= w || double(dh) * 2 <= h)
        filter = Filter::Box;
    else if (dw >= w && dh >= h && o.sharpZoomIn)
        filter = Filter::Nearest;
    else
        filter = Filter::Bilinear;

    // Destination offsets inside the displayed picture.
    const int64_t dx0 = vx0 - g.origin.x, dx1 = vx1 - g.origin.x;
    const int64_t dy0 = vy0 - g.origin.y, dy1 = vy1 - g.origin.y;
    const AxisMap mx = mapAxis(filter, dx0, dx1, w, dw);
    const AxisMap my = mapAxis(filter, dy0, dy1, h, dh);
    const size_t nx = size_t(dx1 - dx0);

    // Source columns the visible part reads.
    const uint32_t sx0 = mx.first.front();
    uint32_t sx1 = mx.first.back() + 1;
    if (filter == Filter::Box) sx1 = mx.first.back() + mx.count.back();
    if (filter == Filter::Bilinear) sx1 = std::min(w, mx.first.back() + 2);
    const uint32_t span = sx1 - sx0;

    RowSource source(image, alpha);
    const bool masked = source.hasAlpha();
    std::vector<uint32_t> lineA(span), lineB(span), pixels(nx);
    auto under = [&](int64_t x, int64_t y) {
        return o.checkerboard ? checkerAt(int32_t(x), int32_t(y)) : (o.background & 0xFFFFFF);
    };
    auto emit = [&](int64_t y) {
        uint32_t* dst = out + size_t(y) * stride + vx0;
        if (!masked) {
            std::copy(pixels.begin(), pixels.end(), dst);
            return;
        }
        for (size_t i = 0; i < nx; ++i) dst[i] = blendOver(pixels[i], under(vx0 + int64_t(i), y));
    };

    if (filter == Filter::Nearest) {
        int64_t loaded = -1;
        for (int64_t y = vy0; y < vy1; ++y) {
            const uint32_t sy = my.first[size_t(y - vy0)];
            if (sy != loaded) {
                source.expand(sy, sx0, sx1, lineA.data());
                for (size_t i = 0; i < nx; ++i) pixels[i] = lineA[mx.first[i] - sx0];
                loaded = sy;
            }
            emit(y);
        }
    } else if (filter == Filter::Bilinear) {
        int64_t top = -1, bottom = -1;
        for (int64_t y = vy0; y < vy1; ++y) {
            const size_t iy = size_t(y - vy0);
            const uint32_t sy = my.first[iy];
            const uint32_t sy2 = std::min(h - 1, sy + 1);
            if (top != sy) {
                if (bottom == sy)
                    std::swap(lineA, lineB);
                else
                    source.expand(sy, sx0, sx1, lineA.data());
                top = sy;
                bottom = -1;
            }
            if (bottom != sy2) {
                source.expand(sy2, sx0, sx1, lineB.data());
                bottom = sy2;
            }
            const uint32_t wy = my.weight[iy];
            for (size_t i = 0; i < nx; ++i) {
                const uint32_t c = mx.first[i] - sx0;
                const uint32_t c2 = std::min(c + 1, span - 1);
                const uint32_t t = lerp(lineA[c], lineA[c2], mx.weight[i]);
                const uint32_t b = lerp(lineB[c], lineB[c2], mx.weight[i]);
                pixels[i] = lerp(t, b, wy);
            }
            emit(y);
        }
    } else {
        // Area average; with a mask the colours are weighted by their alpha
        // so that transparent pixels lend no colour to the edge.
        std::vector<uint64_t> acc(nx * 4);
        for (int64_t y = vy0; y < vy1; ++y) {
            const size_t iy = size_t(y - vy0);
            std::fill(acc.begin(), acc.end(), 0);
            const uint32_t rows = my.count[iy];
            for (uint32_t r = 0; r < rows; ++r) {
                source.expand(my.first[iy] + r, sx0, sx1, lineA.data());
                for (size_t i = 0; i < nx; ++i) {
                    const uint32_t* p = lineA.data() + (mx.first[i] - sx0);
                    const uint32_t n = mx.count[i];
                    uint64_t s0 = 0, s1 = 0, s2 = 0, sa = 0;
                    if (masked) {
                        for (uint32_t k = 0; k < n; ++k) {
                            const uint32_t a = p[k] >> 24;
                            s0 += ((p[k] >> 16) & 0xFF) * a;
                            s1 += ((p[k] >> 8) & 0xFF) * a;
                            s2 += (p[k] & 0xFF) * a;
                            sa += a;
                        }
                    } else {
                        for (uint32_t k = 0; k < n; ++k) {
                            s0 += (p[k] >> 16) & 0xFF;
                            s1 += (p[k] >> 8) & 0xFF;
                            s2 += p[k] & 0xFF;
                        }
                    }
                    uint64_t* a = &acc[i * 4];
                    a[0] += s0, a[1] += s1, a[2] += s2, a[3] += sa;
                }
            }
            for (size_t i = 0; i < nx; ++i) {
                const uint64_t* a = &acc[i * 4];
                const uint64_t count = uint64_t(mx.count[i]) * rows;
                if (!masked) {
                    pixels[i] = kOpaque | uint32_t((a[0] + count / 2) / count) << 16 |
                                uint32_t((a[1] + count / 2) / count) << 8 | uint32_t((a[2] + count / 2) / count);
                } else if (a[3] == 0) {
                    pixels[i] = 0;
                } else {
                    const uint64_t sa = a[3];
                    pixels[i] = uint32_t((sa + count / 2) / count) << 24 | uint32_t((a[0] + sa / 2) / sa) << 16 |
                                uint32_t((a[1] + sa / 2) / sa) << 8 | uint32_t((a[2] + sa / 2) / sa);
                }
            }
            emit(y);
        }
    }
}

}  // namespace tabrix::view
