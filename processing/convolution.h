// Convolution filters: a kernel of odd width and height in 16.16 fixed
// point, the built-in kernels of the filter menu, and the one integer
// convolution every filter runs through.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/progress.h"

namespace tabrix {

// The largest kernel side a filter file or the editor may give; larger ones
// cost minutes on a photo and come only from damaged or hostile files.
constexpr uint32_t kMaxKernelSide = 25;

// Why a kernel cannot be built from the numbers given.
enum class KERNELERROR : uint32_t {
    EvenSize = 1,     // width or height is even (or 0)
    TooLarge = 2,     // a side above kMaxKernelSide
    ZeroDivisor = 3,  // the divisor is 0 once in fixed point (|d| < 1/131072)
    BadNumber = 4,    // NaN, an infinity, or a value whose fixed point leaves 32 bits
};

struct ConvolutionKernel {
    uint32_t width = 1, height = 1;
    std::vector<int32_t> coefficients{65536};  // width x height, top row first; x 65536
    bool absolute = false;  // negative results made positive rather than 0
    int32_t bias = 0;       // x 65536
    int32_t divisor = 65536;  // x 65536, never 0

    // From real numbers, each rounded to the nearest 1/65536. coefficients
    // holds width x height values, top row first. Throws KERNELERROR.
    static ConvolutionKernel fromReal(uint32_t width, uint32_t height, bool absolute, double bias, double divisor,
                                      std::span<const double> coefficients);

    bool operator==(const ConvolutionKernel&) const = default;
};

// The number of built-in kernels (0 ... 21); number 22, the mosaic, is not a
// kernel.
constexpr uint32_t kBuiltinKernelCount = 22;

// Built-in kernel 0 ... 21; none for other numbers.
std::optional<ConvolutionKernel> builtinKernel(uint32_t number);
// Its menu text ("Apply mild blurring" ...); empty for other numbers.
std::string builtinKernelName(uint32_t number);

// Filters the document's picture. An indexed picture whose palette is all
// grey gives an 8-bit grey picture filtered on its levels; anything else is
// read through its palette and gives 24-bit colour. Each sample is
// (bias + sum of coefficient x neighbour + 32768) / divisor, truncated
// toward zero, then made non-negative (absolute: |v|, else max(v, 0)) and at
// most 255; neighbours outside the picture repeat the nearest edge pixel.
// The sums are 64-bit, so no kernel can overflow them. Masks are kept.
// False when progress asked to stop (the document is then unchanged);
// throws IMAGEERROR when the result would be too large.
bool convolve(ImageDocument& doc, Progress* progress, const ConvolutionKernel& kernel);

// Filter number 22, the mosaic: each 8 x 8 block takes its average colour
// (a filtered reduction to an eighth, then point sampling back to the
// picture's size; a picture under 8 pixels becomes one colour). background
// (0x00RRGGBB) is what the resize fills with where nothing lands.
constexpr uint32_t kMosaicFilter = 22;
bool applyMosaic(ImageDocument& doc, Progress* progress, uint32_t background);

}  // namespace tabrix
