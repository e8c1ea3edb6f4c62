// Writes SGI image files: grey pictures as one channel, the rest as three,
// one byte a sample, verbatim or run-length encoded.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "core/settings.h"
#include "formats/sgi/sgi.h"

namespace tabrix {

namespace {

constinit const NumericSetting kSaveEncode{"SaveOptions\\SGI\\Encode"};

// Literal packets break off where a run of three begins.
void encodeRow(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 127 && p[i + run] == p[i]) ++run;
        if (run >= 3) {
            out.push_back(uint8_t(run));
            out.push_back(p[i]);
            i += run;
            continue;
        }
        size_t j = i;
        while (j < n && j - i < 127 && !(j + 2 < n && p[j] == p[j + 1] && p[j] == p[j + 2])) ++j;
        out.push_back(uint8_t(0x80 | (j - i)));
        out.insert(out.end(), p + i, p + j);
        i = j;
    }
    out.push_back(0);
}

bool isGrey(const Palette& p) {
    for (uint32_t i = 0; i < p.count(); ++i)
        if (Palette::red(p[i]) != Palette::green(p[i]) || Palette::red(p[i]) != Palette::blue(p[i])) return false;
    return true;
}

}  // namespace

SgiSaveOptions SgiSaveOptions::fromSettings() {
    SgiSaveOptions o;
    o.encode = kSaveEncode.enabled();
    return o;
}

void WriteSGI::write(ImageDocument& document, Progress& progress) {
    const Image& image = document.image();
    if (image.isEmpty()) throw std::invalid_argument("no picture to write");
    const uint32_t w = image.width(), h = image.height();
    if (w > 65535 || h > 65535) throw SGIWRITEERROR::TooLarge;
    const bool indexed = image.bitsPerPixel() == 8;
    const Palette& palette = image.palette();
    // An 8-bit picture without a palette is grey.
    const bool grey = indexed && isGrey(palette);
    const uint32_t channels = grey ? 1 : 3;
    uint8_t level[3][256];
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t c = i < palette.count() ? palette[i] : Palette::makeColor(uint8_t(i), uint8_t(i), uint8_t(i));
        level[0][i] = Palette::red(c);
        level[1][i] = Palette::green(c);
        level[2][i] = Palette::blue(c);
    }
    std::vector<uint8_t> samples(w);
    // Channel c of memory row y, which is the file's row y too.
    auto channelRow = [&](uint32_t c, uint32_t y) {
        const uint8_t* in = image.row(y);
        if (indexed)
            for (uint32_t x = 0; x < w; ++x) samples[x] = level[c][in[x]];
        else
            for (uint32_t x = 0; x < w; ++x) samples[x] = in[3 * x + 2 - c];
        return samples.data();
    };

    uint8_t header[512] = {};
    store16BE(header, 474);
    header[2] = options_.encode ? 1 : 0;
    header[3] = 1;
    store16BE(header + 4, channels == 1 ? 2 : 3);
    store16BE(header + 6, uint16_t(w));
    store16BE(header + 8, uint16_t(h));
    store16BE(header + 10, uint16_t(channels));
    store32BE(header + 16, 255);  // largest sample value

    const uint32_t rows = h * channels;
    if (!options_.encode) {
        stream_.write(header, sizeof header);
        for (uint32_t c = 0, done = 0; c < channels; ++c)
            for (uint32_t y = 0; y < h; ++y) {
                stream_.write(channelRow(c, y), w);
                if (progress.step(++done, rows)) throw OUTFILEERROR::Cancelled;
            }
    } else {
        // The offset tables come first, so the packed rows gather before.
        std::vector<uint8_t> packed;
        std::vector<uint32_t> starts(rows), lengths(rows);
        const uint64_t base = 512 + uint64_t(rows) * 8;
        for (uint32_t c = 0, i = 0; c < channels; ++c)
            for (uint32_t y = 0; y < h; ++y, ++i) {
                const size_t before = packed.size();
                encodeRow(channelRow(c, y), w, packed);
                starts[i] = uint32_t(base + before);
                lengths[i] = uint32_t(packed.size() - before);
                if (progress.step(i + 1, rows + 1)) throw OUTFILEERROR::Cancelled;
            }
        stream_.write(header, sizeof header);
        for (uint32_t v : starts) stream_.write32BE(v);
        for (uint32_t v : lengths) stream_.write32BE(v);
        stream_.write(packed.data(), packed.size());
        if (progress.step(rows + 1, rows + 1)) throw OUTFILEERROR::Cancelled;
    }
    document.formatCode = "SGI ";
}

}  // namespace tabrix
