// Writes a Targa file: true colour with alpha, true colour, grey or
// colour-mapped, raw or run-length, in the row and column order asked for.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "core/settings.h"
#include "formats/tga/tga.h"

namespace tabrix {

namespace {

constinit const NumericSetting kSaveEncode{"SaveOptions\\TGA\\Encode"};
constinit const NumericSetting kSaveFullColorMap{"SaveOptions\\TGA\\FullColorMap"};
constinit const NumericSetting kSaveBottomToTop{"SaveOptions\\TGA\\BottomToTop"};
constinit const NumericSetting kSaveRightToLeft{"SaveOptions\\TGA\\RightToLeft"};
constinit const NumericSetting kSaveInterlace{"SaveOptions\\TGA\\InterlaceType"};

constexpr uint8_t kFooter[26] = {0,   0,   0,   0,   0,   0,   0,   0,   'T', 'R', 'U', 'E', 'V',
                                 'I', 'S', 'I', 'O', 'N', '-', 'X', 'F', 'I', 'L', 'E', '.', 0};

bool isGrey(const Palette& p) {
    for (uint32_t i = 0; i < p.count(); ++i) {
        const uint32_t c = p[i];
        if (Palette::red(c) != Palette::green(c) || Palette::green(c) != Palette::blue(c)) return false;
    }
    return true;
}

// Run packets for runs of at least this many equal pixels: shorter ones cost
// no less than as literals.
uint32_t minRun(uint32_t bpp) { return bpp == 1 ? 3 : 2; }

// One row of pixels of bpp bytes as run-length packets of at most 128 pixels.
void encodeRow(const uint8_t* row, uint32_t pixels, uint32_t bpp, std::vector<uint8_t>& out) {
    out.clear();
    const auto same = [&](uint32_t a, uint32_t b) { return std::memcmp(row + a * bpp, row + b * bpp, bpp) == 0; };
    uint32_t x = 0, literalStart = 0;
    const auto flushLiterals = [&](uint32_t end) {
        while (literalStart < end) {
            const uint32_t n = std::min<uint32_t>(end - literalStart, 128);
            out.push_back(uint8_t(n - 1));
            out.insert(out.end(), row + size_t(literalStart) * bpp, row + size_t(literalStart + n) * bpp);
            literalStart += n;
        }
    };
    while (x < pixels) {
        uint32_t run = 1;
        while (x + run < pixels && run < 128 && same(x, x + run)) ++run;
        if (run >= minRun(bpp)) {
            flushLiterals(x);
            out.push_back(uint8_t(0x80 | (run - 1)));
            out.insert(out.end(), row + size_t(x) * bpp, row + size_t(x + 1) * bpp);
            x += run;
            literalStart = x;
        } else {
            x += run;
        }
    }
    flushLiterals(pixels);
}

}  // namespace

TgaSaveOptions TgaSaveOptions::fromSettings() {
    TgaSaveOptions o;
    o.encode = kSaveEncode.enabled();
    o.fullColorMap = kSaveFullColorMap.enabled();
    o.bottomToTop = kSaveBottomToTop.enabled();
    o.rightToLeft = kSaveRightToLeft.enabled();
    o.interlace = kSaveInterlace.get();
    return o;
}

void WriteTGA::write(ImageDocument& document, Progress& progress) {
    const Image& picture = document.image();
    const uint32_t w = picture.width(), h = picture.height();
    if (w > 0xFFFF || h > 0xFFFF) throw TGAWRITEERROR::TooLarge;
    const Image& mask = document.alphaMask;
    const bool alpha = mask.hasPixels() && mask.width() == w && mask.height() == h;
    const bool indexed = picture.bitsPerPixel() == 8;
    const Palette& palette = indexed && !picture.palette().empty() ? picture.palette() : GreyPalette();
    const bool mapped = indexed && !alpha && (options_.fullColorMap || !isGrey(palette));
    const bool grey = indexed && !alpha && !mapped;
    const uint32_t bpp = alpha ? 4 : indexed ? 1 : 3;
    const uint32_t mapLength = mapped ? (options_.fullColorMap ? 256 : palette.count()) : 0;
    const uint32_t interlace = options_.interlace <= 2 ? options_.interlace : 0;

    uint8_t header[18] = {};
    header[1] = mapped ? 1 : 0;
    header[2] = uint8_t((mapped ? 1 : grey ? 3 : 2) + (options_.encode ? 8 : 0));
    store16LE(header + 5, uint16_t(mapLength));
    header[7] = mapped ? 24 : 0;
    store16LE(header + 12, uint16_t(w));
    store16LE(header + 14, uint16_t(h));
    header[16] = uint8_t(bpp * 8);
    header[17] = uint8_t(interlace << 6 | (options_.rightToLeft ? 0x10 : 0) | (options_.bottomToTop ? 0 : 0x20) |
                         (alpha ? 8 : 0));
    stream_.write(header, sizeof header);

    if (mapped) {
        std::vector<uint8_t> map(size_t(mapLength) * 3, 0);
        for (uint32_t i = 0; i < std::min(mapLength, palette.count()); ++i) {
            map[3 * i] = Palette::blue(palette[i]);
            map[3 * i + 1] = Palette::green(palette[i]);
            map[3 * i + 2] = Palette::red(palette[i]);
        }
        stream_.write(map.data(), map.size());
    }

    // A grey picture stores each pixel's level, whatever index holds it.
    uint8_t level[256];
    if (grey)
        for (uint32_t i = 0; i < 256; ++i) level[i] = i < palette.count() ? Palette::blue(palette[i]) : 0;

    std::vector<uint8_t> row(size_t(w) * bpp), packed;
    TgaRowOrder order(h, interlace);
    for (uint32_t done = 1; done <= h; ++done) {
        const uint32_t line = order.next();
        const uint32_t y = options_.bottomToTop ? h - 1 - line : line;
        const uint8_t* in = picture.topRow(y);
        const uint8_t* a = alpha ? mask.topRow(y) : nullptr;
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t from = options_.rightToLeft ? w - 1 - x : x;
            uint8_t* out = row.data() + size_t(x) * bpp;
            if (mapped) {
                out[0] = in[from];
            } else if (grey) {
                out[0] = level[in[from]];
            } else {
                if (indexed) {
                    const uint32_t c = palette[in[from]];
                    out[0] = Palette::blue(c), out[1] = Palette::green(c), out[2] = Palette::red(c);
                } else {
                    std::memcpy(out, in + 3 * size_t(from), 3);
                }
                if (alpha) out[3] = a[from];
            }
        }
        if (options_.encode) {
            encodeRow(row.data(), w, bpp, packed);
            stream_.write(packed.data(), packed.size());
        } else {
            stream_.write(row.data(), row.size());
        }
        if (progress.step(done, h)) throw OUTFILEERROR::Cancelled;
    }
    stream_.write(kFooter, sizeof kFooter);
    document.formatCode = "TGA ";
}

}  // namespace tabrix
