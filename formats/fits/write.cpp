// Writes FITS files of BITPIX 8: grey pictures as one plane, the rest as
// red, green and blue planes, bottom row first.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image.h"
#include "formats/fits/fits.h"
#include "formats/fits/fits_header.h"

namespace tabrix {

namespace {

// Keyword in columns 1-8, "= " and the value right-aligned to column 30.
std::string card(const char* keyword, const std::string& value) {
    char text[kFitsCardSize + 1];
    std::snprintf(text, sizeof text, "%-8.8s= %20.20s", keyword, value.c_str());
    std::string c(text);
    c.resize(kFitsCardSize, ' ');
    return c;
}

bool isGrey(const Palette& p) {
    for (uint32_t i = 0; i < p.count(); ++i)
        if (Palette::red(p[i]) != Palette::green(p[i]) || Palette::red(p[i]) != Palette::blue(p[i])) return false;
    return true;
}

}  // namespace

void WriteFITS::write(ImageDocument& document, Progress& progress) {
    const Image& image = document.image();
    if (image.isEmpty()) throw std::invalid_argument("no picture to write");
    const uint32_t w = image.width(), h = image.height();
    const bool indexed = image.bitsPerPixel() == 8;
    const Palette& palette = image.palette();
    // An 8-bit picture without a palette is grey.
    const uint32_t planes = indexed && isGrey(palette) ? 1 : 3;

    std::string header = card("SIMPLE", "T") + card("BITPIX", "8") + card("NAXIS", planes == 1 ? "2" : "3") +
                         card("NAXIS1", std::to_string(w)) + card("NAXIS2", std::to_string(h));
    if (planes == 3) header += card("NAXIS3", "3");
    // A reader stretches the data range when none is given: 0 to 255 keeps
    // the levels as they are.
    header += card("BSCALE", "1.0") + card("BZERO", "0.0") + card("DATAMIN", "0.0") + card("DATAMAX", "255.0");
    header += std::string("END").append(kFitsCardSize - 3, ' ');
    header.resize((header.size() + kFitsBlockSize - 1) / kFitsBlockSize * kFitsBlockSize, ' ');
    stream_.writeText(header);

    uint8_t level[3][256];
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t c = i < palette.count() ? palette[i] : Palette::makeColor(uint8_t(i), uint8_t(i), uint8_t(i));
        level[0][i] = Palette::red(c);
        level[1][i] = Palette::green(c);
        level[2][i] = Palette::blue(c);
    }
    std::vector<uint8_t> row(w);
    const uint32_t rows = h * planes;
    for (uint32_t p = 0, done = 0; p < planes; ++p) {
        for (uint32_t y = 0; y < h; ++y) {
            // Memory row y is picture row y from the bottom, as FITS stores it.
            const uint8_t* in = image.row(y);
            if (indexed)
                for (uint32_t x = 0; x < w; ++x) row[x] = level[p][in[x]];
            else
                for (uint32_t x = 0; x < w; ++x) row[x] = in[3 * x + 2 - p];
            stream_.write(row.data(), w);
            if (progress.step(++done, rows)) throw OUTFILEERROR::Cancelled;
        }
    }
    const uint64_t data = uint64_t(w) * h * planes;
    const uint64_t pad = (kFitsBlockSize - data % kFitsBlockSize) % kFitsBlockSize;
    const std::vector<uint8_t> zeros(size_t(pad), 0);
    stream_.write(zeros.data(), zeros.size());
    document.formatCode = "FITS";
}

}  // namespace tabrix
