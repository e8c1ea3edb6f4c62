// Writes Sun raster files: palette pictures as 8 bits with an RGB colour
// map, true colour as 24 bits, standard or byte-encoded.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/image.h"
#include "core/settings.h"
#include "formats/ras/ras.h"

namespace tabrix {

namespace {

constinit const NumericSetting kSaveEncode{"SaveOptions\\RAS\\Encode"};

// Runs are kept within a row, which every reader accepts.
void encodeRow(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < n) {
        const uint8_t v = in[i];
        size_t run = 1;
        while (i + run < n && run < 256 && in[i + run] == v) ++run;
        if (run >= 3 || (v == 0x80 && run >= 2)) {
            out.insert(out.end(), {0x80, uint8_t(run - 1), v});
        } else {
            for (size_t k = 0; k < run; ++k) {
                out.push_back(v);
                if (v == 0x80) out.push_back(0);
            }
        }
        i += run;
    }
}

}  // namespace

RasSaveOptions RasSaveOptions::fromSettings() {
    RasSaveOptions o;
    o.encode = kSaveEncode.enabled();
    return o;
}

void WriteRAS::write(ImageDocument& document, Progress& progress) {
    const Image& image = document.image();
    if (image.isEmpty()) throw std::invalid_argument("no picture to write");
    const uint32_t w = image.width(), h = image.height();
    const bool indexed = image.bitsPerPixel() == 8;
    const uint32_t depth = indexed ? 8 : 24;
    const size_t rowBytes = ((size_t(w) * depth + 15) / 16) * 2;

    std::vector<uint8_t> map;
    if (indexed) {
        // An 8-bit picture without a palette is grey.
        const Palette& p = image.palette();
        const uint32_t n = p.empty() ? 256 : p.count();
        map.resize(3 * size_t(n));
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t c = p.empty() ? Palette::makeColor(uint8_t(i), uint8_t(i), uint8_t(i)) : p[i];
            map[i] = Palette::red(c);
            map[n + i] = Palette::green(c);
            map[2 * n + i] = Palette::blue(c);
        }
    }

    // The header gives the encoded length, so encoded rows gather first.
    std::vector<uint8_t> encoded;
    std::vector<uint8_t> row(rowBytes, 0);
    auto pixelRow = [&](uint32_t y) -> const uint8_t* {
        std::memcpy(row.data(), image.topRow(y), size_t(w) * (depth / 8));
        return row.data();
    };
    if (options_.encode) {
        for (uint32_t y = 0; y < h; ++y) {
            encodeRow(pixelRow(y), rowBytes, encoded);
            if (progress.step(y + 1, 2 * h)) throw OUTFILEERROR::Cancelled;
        }
    }
    const uint64_t length = options_.encode ? encoded.size() : uint64_t(rowBytes) * h;
    stream_.write32BE(0x59A66A95);
    stream_.write32BE(w);
    stream_.write32BE(h);
    stream_.write32BE(depth);
    stream_.write32BE(uint32_t(std::min<uint64_t>(length, UINT32_MAX)));
    stream_.write32BE(options_.encode ? 2 : 1);
    stream_.write32BE(map.empty() ? 0 : 1);
    stream_.write32BE(uint32_t(map.size()));
    stream_.write(map.data(), map.size());
    if (options_.encode) {
        stream_.write(encoded.data(), encoded.size());
        if (progress.step(2 * h, 2 * h)) throw OUTFILEERROR::Cancelled;
    } else {
        for (uint32_t y = 0; y < h; ++y) {
            stream_.write(pixelRow(y), rowBytes);
            if (progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
        }
    }
    document.formatCode = "RAS ";
}

}  // namespace tabrix
