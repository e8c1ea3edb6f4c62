// The filter file reader over arbitrary bytes: it refuses with a reading
// message or gives a kernel of odd sides up to 25 and a divisor that is not
// 0, which survives a write and a second read unchanged and then filters a
// small colour picture and a small grey one.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/image.h"
#include "core/progress.h"
#include "core/streams.h"
#include "core/strings.h"
#include "processing/convolution.h"
#include "processing/filter_file.h"

using namespace tabrix;

namespace {

// 9 x 7, so most kernels reach past every edge.
Image colourPicture() {
    Image img(9, 7, 24, 0);
    for (uint32_t r = 0; r < 7; ++r)
        for (uint32_t x = 0; x < 27; ++x) img.mutableRow(r)[x] = uint8_t((x * 37 + r * 101) * 13);
    return img;
}

Image greyPicture() {
    Image img = Image::indexed(9, 7, GreyPalette());
    for (uint32_t r = 0; r < 7; ++r)
        for (uint32_t x = 0; x < 9; ++x) img.mutableRow(r)[x] = uint8_t(x * 29 + r * 71);
    return img;
}

void filter(const Image& picture, const ConvolutionKernel& kernel, uint32_t bits) {
    ImageDocument doc;
    doc.setImage(picture);
    Progress progress;
    if (!convolve(doc, &progress, kernel)) std::abort();
    const Image& out = doc.image();
    if (out.width() != 9 || out.height() != 7 || out.bitsPerPixel() != bits) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A small buffer makes lines cross refills.
    MemoryInStream in(data, size, size % 2 ? 16 : 0);
    ConvolutionKernel kernel;
    try {
        kernel = readFilter(in);
    } catch (FilterError e) {
        if (e.message != msg::FilterCannotRead && e.message != msg::FilterEvenSize &&
            e.message != msg::FilterTooLarge && e.message != msg::FilterZeroDivisor)
            std::abort();
        return 0;
    }
    if (kernel.width % 2 == 0 || kernel.height % 2 == 0 || kernel.width > kMaxKernelSide ||
        kernel.height > kMaxKernelSide || kernel.divisor == 0 ||
        kernel.coefficients.size() != size_t(kernel.width) * kernel.height)
        std::abort();

    MemoryOutFile out;
    try {
        writeFilter(filterTextOf(kernel), out);
        const std::vector<uint8_t>& text = out.data();
        MemoryInStream again(text.data(), text.size());
        if (!(readFilter(again) == kernel)) std::abort();
    } catch (FilterError e) {
        // Only a row of long values too wide for a line may be refused.
        if (e.message != msg::FilterCannotWrite) std::abort();
    }

    static const Image colour = colourPicture(), grey = greyPicture();
    filter(colour, kernel, 24);
    filter(grey, kernel, 8);
    return 0;
}
