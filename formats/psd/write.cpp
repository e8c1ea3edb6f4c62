// Writes one picture as a document without layers: bitmap, grey, indexed or
// RGB by what the picture holds, raw or PackBits-coded row by row.
#include <cmath>
#include <vector>

#include "codecs/packbits/packbits.h"
#include "core/endian.h"
#include "core/image.h"
#include "core/settings.h"
#include "formats/psd/psd.h"

namespace tabrix {

namespace {

constinit const NumericSetting kSaveEncode{"SaveOptions\\PSD\\Encode"};

// One coded row gathered in memory, so its length is known before it goes out.

enum class Layout { Bitmap, Grey, Indexed, RGB };

Layout layoutOf(const Image& image) {
    if (image.bitsPerPixel() != 8) return Layout::RGB;
    const Palette& p = image.palette();
    if (p.empty()) return Layout::Grey;
    bool bilevel = true, grey = true;
    for (uint32_t i = 0; i < p.count(); ++i) {
        const uint32_t c = p[i] & 0xFFFFFF;
        bilevel = bilevel && (c == 0 || c == 0xFFFFFF);
        grey = grey && Palette::red(c) == Palette::green(c) && Palette::green(c) == Palette::blue(c);
    }
    return bilevel ? Layout::Bitmap : grey ? Layout::Grey : Layout::Indexed;
}

// 16.16 fixed point, clamped to what the field holds.
uint32_t fixed(double dpi) {
    const double v = std::floor(dpi * 65536 + 0.5);
    return v <= 0 ? 0 : v >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(v);
}

void writeResolution(OutStream& s, const Resolution& r) {
    double x = 72, y = 72;  // a picture without a unit gets the usual screen resolution
    if (r.unit == ResolutionUnit::Inch) {
        x = r.x;
        y = r.y;
    } else if (r.unit == ResolutionUnit::Metre) {
        x = r.x * 0.0254;
        y = r.y * 0.0254;
    }
    uint8_t block[28] = {'8', 'B', 'I', 'M'};
    store16BE(block + 4, 1005);
    // block[6..7]: the empty name, padded to even length
    store32BE(block + 8, 16);
    store32BE(block + 12, fixed(x));
    store16BE(block + 16, 1);  // pixels per inch
    store16BE(block + 18, 1);  // width shown in inches
    store32BE(block + 20, fixed(y));
    store16BE(block + 24, 1);
    store16BE(block + 26, 1);
    s.write32BE(sizeof block);
    s.write(block, sizeof block);
}

}  // namespace

PsdSaveOptions PsdSaveOptions::fromSettings() {
    PsdSaveOptions o;
    o.encode = kSaveEncode.enabled();
    return o;
}

void WritePSD::write(ImageDocument& document, Progress& progress) {
    const Image& image = document.image();
    const uint32_t w = image.width(), h = image.height();
    // The sides are 32-bit fields, but readers hold to the format's limit and
    // longer rows would overflow the 16-bit counts.
    if (w > kPsdMaxSide || h > kPsdMaxSide) throw PSDWRITEERROR::TooLarge;
    const Layout layout = layoutOf(image);
    const uint32_t channels = layout == Layout::RGB ? 3 : 1;
    const uint32_t depth = layout == Layout::Bitmap ? 1 : 8;
    const uint16_t mode = layout == Layout::Bitmap ? 0 : layout == Layout::Grey ? 1 : layout == Layout::Indexed ? 2 : 3;
    const uint32_t rowBytes = layout == Layout::Bitmap ? (w + 7) / 8 : w;
    const Palette& palette = image.palette();

    // Each palette entry as the byte the file stores for it.
    uint8_t level[256] = {};
    if (layout == Layout::Bitmap)
        for (uint32_t i = 0; i < palette.count(); ++i) level[i] = (palette[i] & 0xFFFFFF) == 0;  // 1 is black
    else if (layout == Layout::Grey)
        for (uint32_t i = 0; i < 256; ++i) level[i] = i < palette.count() ? Palette::red(palette[i]) : uint8_t(i);

    writeSeekable(stream_, [&](OutStream& s) {
        uint8_t header[26] = {'8', 'B', 'P', 'S', 0, 1};
        store16BE(header + 12, uint16_t(channels));
        store32BE(header + 14, h);
        store32BE(header + 18, w);
        store16BE(header + 22, uint16_t(depth));
        store16BE(header + 24, mode);
        s.write(header, sizeof header);
        if (layout == Layout::Indexed) {
            uint8_t rgb[768] = {};
            for (uint32_t i = 0; i < palette.count(); ++i) {
                rgb[i] = Palette::red(palette[i]);
                rgb[256 + i] = Palette::green(palette[i]);
                rgb[512 + i] = Palette::blue(palette[i]);
            }
            s.write32BE(sizeof rgb);
            s.write(rgb, sizeof rgb);
        } else {
            s.write32BE(0);
        }
        writeResolution(s, document.resolution());
        s.write32BE(0);  // no layers
        s.write16BE(options_.encode ? 1 : 0);

        const uint64_t rows = uint64_t(channels) * h;
        std::vector<uint8_t> counts;
        int64_t table = 0;
        if (options_.encode) {
            // Filled in once the rows are coded.
            counts.resize(size_t(rows) * 2);
            table = s.tell();
            s.write(counts.data(), counts.size());
        }
        // A row of 30,000 bytes codes to at most 30,235.
        CompressionMethod::BoundedDD dest(65536, "PSD row longer than its 16-bit count");
        PackBitsEncode encoder;
        encoder.setDest(&dest);
        std::vector<uint8_t> line(rowBytes);
        uint64_t done = 0;
        for (uint32_t c = 0; c < channels; ++c) {
            for (uint32_t y = 0; y < h; ++y) {
                const uint8_t* from = image.topRow(y);
                const uint8_t* out = line.data();
                switch (layout) {
                    case Layout::Bitmap:
                        std::fill(line.begin(), line.end(), 0);
                        for (uint32_t x = 0; x < w; ++x) line[x >> 3] |= uint8_t(level[from[x]] << (7 - (x & 7)));
                        break;
                    case Layout::Grey:
                        for (uint32_t x = 0; x < w; ++x) line[x] = level[from[x]];
                        break;
                    case Layout::Indexed: out = from; break;
                    case Layout::RGB: {
                        const uint8_t* f = from + (2 - c);
                        for (uint32_t x = 0; x < w; ++x) line[x] = f[3 * x];
                        break;
                    }
                }
                if (options_.encode) {
                    dest.reset();
                    encoder.encode(out, rowBytes);
                    store16BE(&counts[size_t(done) * 2], uint16_t(dest.length()));
                    s.write(dest.data(), dest.length());
                } else {
                    s.write(out, rowBytes);
                }
                ++done;
                if (progress.step(uint32_t(done), uint32_t(rows))) throw OUTFILEERROR::Cancelled;
            }
        }
        if (options_.encode) {
            const int64_t end = s.tell();
            s.seek(table);
            s.write(counts.data(), counts.size());
            s.seek(end);
        }
    });
    document.formatCode = "PSD ";
}

}  // namespace tabrix
