// Writes a Utah RLE picture: each row bottom up, each channel of it as runs
// of equal samples and literal bytes between them.
#include <stdexcept>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "formats/rleu/rleu.h"

namespace tabrix {

namespace {

constexpr uint8_t kNoBackground = 0x02;
constexpr uint8_t kLong = 0x40;
enum Opcode : uint8_t { SkipLines = 1, SetColor = 2, ByteData = 5, RunData = 6, End = 7 };

void opcode(std::vector<uint8_t>& out, uint8_t op, uint32_t operand) {
    if (operand > 255)
        out.insert(out.end(), {uint8_t(op | kLong), 0, uint8_t(operand), uint8_t(operand >> 8)});
    else
        out.insert(out.end(), {op, uint8_t(operand)});
}

// Samples of one channel, step bytes apart.
void packChannel(const uint8_t* p, uint32_t step, uint32_t width, std::vector<uint8_t>& out) {
    uint32_t i = 0, literal = 0;
    const auto flushLiteral = [&](uint32_t end) {
        while (literal < end) {
            const uint32_t n = std::min<uint32_t>(end - literal, 65536);
            opcode(out, ByteData, n - 1);
            for (uint32_t k = 0; k < n; ++k) out.push_back(p[size_t(literal + k) * step]);
            if (n & 1) out.push_back(0);
            literal += n;
        }
    };
    while (i < width) {
        const uint8_t v = p[size_t(i) * step];
        uint32_t run = 1;
        while (i + run < width && run < 65536 && p[size_t(i + run) * step] == v) ++run;
        // A run costs four bytes: shorter ones stay in the literal.
        if (run >= 4) {
            flushLiteral(i);
            opcode(out, RunData, run - 1);
            out.insert(out.end(), {v, 0});
            i += run;
            literal = i;
        } else {
            i += run;
        }
    }
    flushLiteral(width);
}

}  // namespace

void WriteRLEU::write(ImageDocument& document, Progress& progress) {
    const Image& picture = document.image();
    if (picture.isEmpty()) throw std::invalid_argument("no picture to write");
    const uint32_t w = picture.width(), h = picture.height();
    if (w > 0x7FFF || h > 0x7FFF) throw std::invalid_argument("Utah RLE sides are 15-bit");
    const bool trueColour = picture.bitsPerPixel() == 24;
    const Palette& palette = picture.palette();
    bool grey = true;
    for (uint32_t i = 0; !trueColour && i < palette.count(); ++i) {
        const uint32_t c = palette[i];
        grey = grey && Palette::red(c) == Palette::green(c) && Palette::green(c) == Palette::blue(c);
    }
    const bool mapped = !trueColour && !grey;
    const uint32_t channels = trueColour ? 3 : 1;

    uint8_t header[16] = {0x52, 0xCC};
    store16LE(header + 6, uint16_t(w));
    store16LE(header + 8, uint16_t(h));
    header[10] = kNoBackground;
    header[11] = uint8_t(channels);
    header[12] = 8;
    header[13] = mapped ? 3 : 0;
    header[14] = mapped ? 8 : 0;
    stream_.write(header, sizeof header);  // the last byte stands for the background
    if (mapped) {
        for (uint32_t c = 0; c < 3; ++c)
            for (uint32_t i = 0; i < 256; ++i) {
                const uint32_t e = i < palette.count() ? palette[i] : 0;
                const uint8_t v = c == 0 ? Palette::red(e) : c == 1 ? Palette::green(e) : Palette::blue(e);
                stream_.write16LE(uint16_t(v << 8 | v));
            }
    }

    // A grey picture stores grey levels, whatever the order of its palette.
    uint8_t level[256];
    for (uint32_t i = 0; i < 256; ++i) level[i] = i < palette.count() ? Palette::blue(palette[i]) : 0;
    std::vector<uint8_t> out, greyRow(trueColour || mapped ? 0 : w);
    for (uint32_t r = 0; r < h; ++r) {
        out.clear();
        const uint8_t* row = picture.row(r);
        if (!greyRow.empty()) {
            for (uint32_t x = 0; x < w; ++x) greyRow[x] = level[row[x]];
            row = greyRow.data();
        }
        for (uint32_t c = 0; c < channels; ++c) {
            opcode(out, SetColor, c);
            // Memory holds blue, green, red.
            packChannel(trueColour ? row + 2 - c : row, trueColour ? 3 : 1, w, out);
        }
        opcode(out, r + 1 < h ? SkipLines : End, r + 1 < h ? 1 : 0);
        stream_.write(out.data(), out.size());
        if (progress.step(r + 1, h)) throw OUTFILEERROR::Cancelled;
    }
    document.formatCode = "RLEU";
}

}  // namespace tabrix
