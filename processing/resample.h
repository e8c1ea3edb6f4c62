// Separable filtered rescaling of pictures (Heckbert's zoom): reconstruction
// kernels, 14-bit weight tables, a two-pass scaler and the resize operations
// built on it.
#pragma once
#include <cstdint>
#include <vector>

#include "core/image.h"
#include "core/progress.h"

namespace tabrix {

// Inclusive pixel bounds, rows counted from the top.
struct PixelRect {
    int32_t left = 0, top = 0, right = -1, bottom = -1;
};

namespace resizeflags {
constexpr uint32_t Proportional = 1;      // fit into the target, keeping the aspect ratio
constexpr uint32_t Right = 2;             // picture at the right, band on the left
constexpr uint32_t Bottom = 4;            // picture at the bottom, band at the top
constexpr uint32_t CentreX = 8;
constexpr uint32_t CentreY = 16;
constexpr uint32_t TransparentBands = 32;  // bands get alpha 0
}  // namespace resizeflags

// A reconstruction kernel; zero for |x| >= support.
class ScaleFilter {
public:
    virtual double evaluate(double x) const = 0;
    virtual ~ScaleFilter() = default;

    int32_t supportInt;
    double support;
    // 1 at 0 and 0 at every other integer.
    bool cardinal;
    // Values lie in 0 ... 1 (no negative lobes).
    bool unitRange;

protected:
    ScaleFilter(int32_t supportInt, double support, bool cardinal, bool unitRange)
        : supportInt(supportInt), support(support), cardinal(cardinal), unitRange(unitRange) {}
};

class PointFilter final : public ScaleFilter {
public:
    PointFilter() : ScaleFilter(0, 0.0, true, true) {}
    double evaluate(double x) const override { return x > -0.5 && x <= 0.5 ? 1.0 : 0.0; }
};

class TriangleFilter final : public ScaleFilter {
public:
    TriangleFilter() : ScaleFilter(1, 1.0, true, true) {}
    double evaluate(double x) const override {
        const double a = x < 0 ? -x : x;
        return a < 1.0 ? 1.0 - a : 0.0;
    }
};

// Mitchell-Netravali cubic with B = C = 1/3.
class MitchellFilter final : public ScaleFilter {
public:
    MitchellFilter();
    double evaluate(double x) const override;

private:
    double p0, p2, p3, q0, q1, q2, q3;
};

// One destination pixel's share of the source along an axis: weights in 14-bit
// fixed point (16384 = 1.0) summing to exactly 16384, for the source pixels
// first, first + 1, ... Zero weights at either end are trimmed.
struct TapWeights {
    int32_t first = 0;
    std::vector<int32_t> weights;
};

// The tables scaleImage uses when a whole axis of srcLength pixels is mapped
// onto dstLength pixels.
std::vector<TapWeights> axisWeights(const ScaleFilter& filter, uint32_t srcLength, uint32_t dstLength);

// Scales the source rectangle into the destination rectangle (both clipped to
// their images). 8-bit sources are read through their palette (no palette:
// the values are grey levels). A 24-bit destination is filtered on three
// channels; an 8-bit one gets grey levels, except that when both axes come
// down to point sampling an 8-bit source's indices are copied as they are.
// Progress is asked after each destination row; false when it asked to stop
// (the destination then holds the rows done so far). Throws
// IMAGEERROR::TooLarge when the weight tables would reach 2 GiB, and
// std::invalid_argument for pixel depths other than 8 and 24.
bool scaleImage(const Image& src, PixelRect srcRect, Image& dst, PixelRect dstRect, const ScaleFilter& xFilter,
                const ScaleFilter& yFilter, Progress* progress);

// Replace the document's picture and masks with ones of exactly width x
// height: the picture (Mitchell) fitted and placed by `flags`, bands in `fill`
// (0x00RRGGBB). The alpha mask follows with the same kernel and the pointer
// mask by point sampling. False when progress asked to stop; the document is
// then unchanged. Width or height 0, or a document without a picture, throw
// std::invalid_argument; sizes of 2 GiB or more throw IMAGEERROR::TooLarge
// before anything is allocated.
bool resizeFiltered(ImageDocument& doc, Progress* progress, uint32_t width, uint32_t height, uint32_t flags,
                    uint32_t fill);

// The same with point sampling throughout; an indexed picture stays indexed
// with its palette.
bool resizePoint(ImageDocument& doc, Progress* progress, uint32_t width, uint32_t height, uint32_t flags,
                 uint32_t fill);

}  // namespace tabrix
