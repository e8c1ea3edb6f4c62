// Writes one PCX page: the header, run-length lines plane by plane, and the
// 256-colour palette after 8-bit pages.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/endian.h"
#include "core/settings.h"
#include "formats/pcx/pcx.h"
#include "processing/colour_settings.h"

namespace tabrix {

namespace {

constinit const NumericSetting kEnable24bit{"SaveOptions\\PCX\\Enable24bit"};

// Runs stop at 63 and at the end of the plane line; a lone byte that would
// read as a count goes out as a run of one. Returns the bytes written to out
// (at most 2 n).
size_t encodeLine(const uint8_t* in, size_t n, uint8_t* out) {
    uint8_t* o = out;
    size_t i = 0;
    while (i < n) {
        const uint8_t v = in[i];
        size_t j = i + 1;
        const size_t limit = std::min(n, i + 63);
        while (j < limit && in[j] == v) ++j;
        const size_t count = j - i;
        if (count > 1 || v >= 0xC0) *o++ = uint8_t(0xC0 | count);
        *o++ = v;
        i = j;
    }
    return size_t(o - out);
}

uint16_t dotsPerInch(double v, ResolutionUnit unit) {
    // Without a unit the numbers are only an aspect ratio: no resolution.
    if (unit == ResolutionUnit::None) return 0;
    const double dpi = unit == ResolutionUnit::Metre ? v * 0.0254 : v;
    return uint16_t(std::clamp(std::lround(dpi), 0L, 65535L));
}

}  // namespace


void encodePCXPage(OutStream& stream, const Image& image, const Resolution& resolution, Progress& progress) {
    if (image.isEmpty()) throw std::invalid_argument("no picture to write");
    const uint32_t w = image.width(), h = image.height();
    const bool trueColour = image.bitsPerPixel() == 24;
    // Indices without a palette are grey levels.
    const Palette& palette = image.palette().empty() ? GreyPalette() : image.palette();
    uint32_t bits = 8, planes = trueColour ? 3 : 1;
    if (!trueColour) {
        bool bilevel = true;
        for (uint32_t i = 0; i < palette.count(); ++i) bilevel = bilevel && (palette[i] == 0 || palette[i] == 0xFFFFFF);
        bits = bilevel ? 1 : palette.count() <= 16 ? 4 : 8;
    }
    const uint64_t bytesPerLine = (uint64_t(bits) * w + 7) / 8;
    if (w - 1 > 0xFFFF || h - 1 > 0xFFFF || bytesPerLine > 0xFFFF) throw PCXWRITEERROR::TooLarge;

    uint8_t header[128] = {10, uint8_t(bits <= 4 ? 0 : 5), 1, uint8_t(bits)};
    store16LE(header + 8, uint16_t(w - 1));
    store16LE(header + 10, uint16_t(h - 1));
    store16LE(header + 12, dotsPerInch(resolution.x, resolution.unit));
    store16LE(header + 14, dotsPerInch(resolution.y, resolution.unit));
    if (bits == 1) {
        std::fill(header + 19, header + 22, uint8_t(255));  // black, then white
    } else if (bits == 4) {
        for (uint32_t i = 0; i < palette.count(); ++i) {
            header[16 + 3 * i] = Palette::red(palette[i]);
            header[17 + 3 * i] = Palette::green(palette[i]);
            header[18 + 3 * i] = Palette::blue(palette[i]);
        }
    }
    header[65] = uint8_t(planes);
    store16LE(header + 66, uint16_t(bytesPerLine));
    store16LE(header + 68, 1);
    stream.write(header, sizeof header);

    uint8_t white[256] = {};
    if (bits == 1)
        for (uint32_t i = 0; i < palette.count(); ++i) white[i] = palette[i] == 0xFFFFFF;
    std::vector<uint8_t> line(size_t(bytesPerLine) * planes), coded(2 * size_t(bytesPerLine));
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = image.topRow(y);
        const uint8_t* planeData = line.data();
        if (trueColour) {
            uint8_t *r = line.data(), *g = r + w, *b = g + w;
            for (uint32_t x = 0; x < w; ++x, p += 3) {
                b[x] = p[0];
                g[x] = p[1];
                r[x] = p[2];
            }
        } else if (bits == 8) {
            planeData = p;
        } else if (bits == 4) {
            std::fill(line.begin(), line.end(), uint8_t(0));
            for (uint32_t x = 0; x < w; ++x) line[x >> 1] |= uint8_t((p[x] & 15) << (x & 1 ? 0 : 4));
        } else {
            std::fill(line.begin(), line.end(), uint8_t(0));
            for (uint32_t x = 0; x < w; ++x) line[x >> 3] |= uint8_t(white[p[x]] << (7 - (x & 7)));
        }
        for (uint32_t plane = 0; plane < planes; ++plane)
            stream.write(coded.data(), encodeLine(planeData + size_t(plane) * bytesPerLine, bytesPerLine, coded.data()));
        if (progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
    }

    if (bits == 8 && planes == 1) {
        uint8_t rgb[1 + 768] = {12};
        for (uint32_t i = 0; i < palette.count(); ++i) {
            rgb[1 + 3 * i] = Palette::red(palette[i]);
            rgb[2 + 3 * i] = Palette::green(palette[i]);
            rgb[3 + 3 * i] = Palette::blue(palette[i]);
        }
        stream.write(rgb, sizeof rgb);
    }
}

PcxSaveOptions PcxSaveOptions::fromSettings() {
    PcxSaveOptions o;
    o.enable24bit = kEnable24bit.enabled();
    const ColourReduction reduction = colourConvert256FromSettings();
    o.colourCount = reduction.count;
    o.reduce = reduction.options;
    return o;
}

void WritePCX::write(ImageDocument& document, Progress& progress) {
    Image image = document.image();
    if (image.isEmpty()) throw std::invalid_argument("no picture to write");
    if (image.bitsPerPixel() == 24 && !options_.enable24bit) {
        ImageDocument reduced;
        reduced.setImage(image);
        if (!reduceColors(reduced, &progress, std::clamp<uint32_t>(options_.colourCount, 2, 256), options_.reduce))
            throw OUTFILEERROR::Cancelled;
        image = reduced.image();
    }
    encodePCXPage(stream_, image, document.resolution(), progress);
    document.formatCode = "PCX ";
}

}  // namespace tabrix
