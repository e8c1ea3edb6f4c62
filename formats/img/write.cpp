// Writes a one-plane GEM image: equal lines as one scan-line repeat, then
// each line as solid runs of white or black bytes, pattern runs of any other
// repeated byte and literal runs between them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "formats/fax3/fax3.h"
#include "formats/img/img.h"

namespace tabrix {

namespace {

// Bytes equal to line[i] from i on, at most limit.
uint32_t runAt(const uint8_t* line, uint32_t i, uint32_t length, uint32_t limit) {
    uint32_t n = 1;
    while (i + n < length && n < limit && line[i + n] == line[i]) ++n;
    return n;
}

// Whether a run starting at i is worth ending a literal for.
bool runStarts(const uint8_t* line, uint32_t i, uint32_t length) {
    const bool solid = line[i] == 0 || line[i] == 0xFF;
    return runAt(line, i, length, 3) >= (solid ? 2u : 3u);
}

void packLine(const uint8_t* line, uint32_t length, std::vector<uint8_t>& out) {
    uint32_t i = 0;
    while (i < length) {
        const uint8_t v = line[i];
        if (v == 0 || v == 0xFF) {
            const uint32_t n = runAt(line, i, length, 127);
            if (n >= 2 || i + 1 == length) {
                out.push_back(uint8_t((v & 0x80) | n));
                i += n;
                continue;
            }
        } else if (const uint32_t n = runAt(line, i, length, 255); n >= 3) {
            out.insert(out.end(), {0, uint8_t(n), v});
            i += n;
            continue;
        }
        uint32_t end = i + 1;
        while (end < length && end - i < 255 && !runStarts(line, end, length)) ++end;
        out.insert(out.end(), {0x80, uint8_t(end - i)});
        out.insert(out.end(), line + i, line + end);
        i = end;
    }
}

uint16_t micrometres(double perInch) {
    if (!(perInch > 0)) return 85;  // 300 dpi
    return uint16_t(std::clamp(std::lround(25400.0 / perInch), 1l, 65535l));
}

}  // namespace

void WriteIMG::write(ImageDocument& document, Progress& progress) {
    const Image& picture = document.image();
    if (picture.width() > 0xFFFF || picture.height() > 0xFFFF) throw std::invalid_argument("GEM sides are 16-bit");
    const Image bilevel = fax::blackAndWhite(picture, progress);
    const uint32_t w = bilevel.width(), h = bilevel.height(), lineBytes = (w + 7) / 8;

    const Resolution& r = document.resolution();
    const double scale = r.unit == ResolutionUnit::Inch ? 1.0 : r.unit == ResolutionUnit::Metre ? 0.0254 : 0.0;
    uint8_t header[16];
    const uint16_t words[] = {1, 8, 1, 1, micrometres(r.x * scale), micrometres(r.y * scale), uint16_t(w), uint16_t(h)};
    for (size_t i = 0; i < std::size(words); ++i) store16BE(header + 2 * i, words[i]);
    stream_.write(header, sizeof header);

    std::vector<uint8_t> line(lineBytes), next(lineBytes), out;
    const auto fill = [&](std::vector<uint8_t>& bits, uint32_t y) {
        std::fill(bits.begin(), bits.end(), 0);
        const uint8_t* from = bilevel.topRow(y);
        for (uint32_t x = 0; x < w; ++x) bits[x >> 3] |= uint8_t(from[x] << (7 - (x & 7)));
    };
    uint32_t y = 0;
    if (h) fill(line, 0);
    while (y < h) {
        uint32_t repeat = 1;
        while (y + repeat < h && repeat < 255) {
            fill(next, y + repeat);
            if (next != line) break;
            ++repeat;
        }
        out.clear();
        if (repeat > 1) out.insert(out.end(), {0, 0, 0xFF, uint8_t(repeat)});
        packLine(line.data(), lineBytes, out);
        stream_.write(out.data(), out.size());
        y += repeat;
        if (progress.step(y, h)) throw OUTFILEERROR::Cancelled;
        if (y < h) fill(line, y);
    }
    document.formatCode = "GEMP";
}

}  // namespace tabrix
