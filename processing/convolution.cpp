#include "processing/convolution.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "processing/geometry.h"

namespace tabrix {

namespace {

// A real number in 16.16 fixed point, or BadNumber when it does not fit.
int32_t fixedPoint(double v) {
    if (!std::isfinite(v)) throw KERNELERROR::BadNumber;
    const double scaled = std::nearbyint(v * 65536.0);
    if (scaled < double(INT32_MIN) || scaled > double(INT32_MAX)) throw KERNELERROR::BadNumber;
    return int32_t(scaled);
}

struct Builtin {
    const char* name;
    uint32_t side;
    int32_t bias, divisor;
    bool absolute;
    std::vector<int32_t> coefficients;
};

// side x side with the border ring, the next ring and the centre given.
std::vector<int32_t> rings(uint32_t side, int32_t border, int32_t inner, int32_t centre) {
    std::vector<int32_t> c(size_t(side) * side);
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x) {
            const uint32_t ring = std::min({x, y, side - 1 - x, side - 1 - y});
            c[y * side + x] = ring == 0 ? border : x == side / 2 && y == side / 2 ? centre : inner;
        }
    return c;
}

const std::vector<Builtin>& builtins() {
    static const std::vector<Builtin> k = {
        {"Apply mild blurring", 3, 0, 4, false, {0, 1, 0, 1, 0, 1, 0, 1, 0}},
        {"Apply moderate blurring", 3, 0, 8, false, {1, 1, 1, 1, 0, 1, 1, 1, 1}},
        {"Apply strong blurring", 5, 0, 16, false, rings(5, 1, 0, 0)},
        {"Apply very strong blurring", 7, 0, 24, false, rings(7, 1, 0, 0)},
        {"Apply mild softening", 3, 0, 8, false, {0, 1, 0, 1, 4, 1, 0, 1, 0}},
        {"Apply moderate softening", 5, 0, 100, false, rings(5, 1, 5, 44)},
        {"Apply strong softening", 5, 0, 64, false, rings(5, 1, 4, 16)},
        {"Apply very strong softening", 5, 0, 26, false, rings(5, 1, 1, 2)},
        {"Apply mild sharpening", 3, 0, 16, false, {0, -1, 0, -1, 20, -1, 0, -1, 0}},
        {"Apply moderate sharpening", 3, 0, 8, false, {-1, -1, -1, -1, 16, -1, -1, -1, -1}},
        {"Apply strong sharpening", 3, 0, 4, false, {-1, -1, -1, -1, 12, -1, -1, -1, -1}},
        {"Apply very strong sharpening", 3, 0, 2, false, {-1, -1, -1, -1, 10, -1, -1, -1, -1}},
        {"Apply unsharp mask", 3, 0, 4, false, {-1, -2, -1, -2, 16, -2, -1, -2, -1}},
        {"Apply mild edge enhancement", 3, 0, 16, false, {-1, -1, -1, -1, 24, -1, -1, -1, -1}},
        {"Apply moderate edge enhancement", 3, 0, 8, false, {-1, -1, -1, -1, 16, -1, -1, -1, -1}},
        {"Apply strong edge enhancement", 3, 0, 1, false, {-1, -1, -1, -1, 9, -1, -1, -1, -1}},
        {"Apply very strong edge enhancement", 5, 0, 1, false, rings(5, -1, -1, 26)},
        {"Find edges", 3, 0, 1, false, {-1, -1, -1, -1, 8, -1, -1, -1, -1}},
        {"Find horizontal edges", 3, 0, 1, false, {-1, -1, -1, 0, 0, 0, 1, 1, 1}},
        {"Find vertical edges", 3, 0, 1, false, {1, 0, -1, 1, 0, -1, 1, 0, -1}},
        {"Trace contour", 3, 255, 1, false, {-1, -1, -1, -1, 8, -1, -1, -1, -1}},
        {"Apply the Emboss effect", 3, 128, 1, true, {0, 0, 1, 0, 0, 0, -1, 0, 0}},
    };
    return k;
}

}  // namespace

ConvolutionKernel ConvolutionKernel::fromReal(uint32_t width, uint32_t height, bool absolute, double bias,
                                              double divisor, std::span<const double> coefficients) {
    if (width % 2 == 0 || height % 2 == 0) throw KERNELERROR::EvenSize;
    if (width > kMaxKernelSide || height > kMaxKernelSide) throw KERNELERROR::TooLarge;
    if (coefficients.size() != size_t(width) * height) throw KERNELERROR::BadNumber;
    ConvolutionKernel k;
    k.width = width;
    k.height = height;
    k.absolute = absolute;
    k.bias = fixedPoint(bias);
    k.divisor = fixedPoint(divisor);
    if (k.divisor == 0) throw KERNELERROR::ZeroDivisor;
    k.coefficients.resize(coefficients.size());
    for (size_t i = 0; i < coefficients.size(); ++i) k.coefficients[i] = fixedPoint(coefficients[i]);
    return k;
}

std::optional<ConvolutionKernel> builtinKernel(uint32_t number) {
    if (number >= kBuiltinKernelCount) return std::nullopt;
    const Builtin& b = builtins()[number];
    ConvolutionKernel k;
    k.width = k.height = b.side;
    k.absolute = b.absolute;
    k.bias = b.bias * 65536;
    k.divisor = b.divisor * 65536;
    k.coefficients.resize(b.coefficients.size());
    for (size_t i = 0; i < b.coefficients.size(); ++i) k.coefficients[i] = b.coefficients[i] * 65536;
    return k;
}

std::string builtinKernelName(uint32_t number) {
    return number < kBuiltinKernelCount ? builtins()[number].name : std::string();
}

bool convolve(ImageDocument& doc, Progress* progress, const ConvolutionKernel& kernel) {
    (void)doc, (void)progress, (void)kernel;
    throw std::logic_error("not written yet");
}

}  // namespace tabrix
