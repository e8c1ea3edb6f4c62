// Writes a picture as Encapsulated PostScript with its bounding box in
// points from the picture's resolution.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image.h"
#include "formats/epsf/epsf.h"

namespace tabrix {

namespace {

// Hex lines stay well below the 255 characters the conventions allow.
constexpr uint32_t kBytesPerLine = 36;

double pointsPerPixel(double resolution, ResolutionUnit unit) {
    double perInch = unit == ResolutionUnit::Inch ? resolution : unit == ResolutionUnit::Metre ? resolution * 0.0254 : 72;
    if (!(perInch > 0) || !std::isfinite(perInch)) perInch = 72;
    return 72.0 / perInch;
}

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

}  // namespace

void WriteEPSF::write(ImageDocument& document, Progress& progress) {
    const Image& picture = document.image();
    if (picture.isEmpty()) throw std::invalid_argument("no picture to write");
    const uint32_t w = picture.width(), h = picture.height();
    const bool trueColour = picture.bitsPerPixel() == 24;
    const Palette& palette = picture.palette();
    bool grey = !trueColour;
    for (uint32_t i = 0; grey && i < palette.count(); ++i) {
        const uint32_t c = palette[i];
        grey = Palette::red(c) == Palette::green(c) && Palette::green(c) == Palette::blue(c);
    }
    const uint32_t samples = grey ? 1 : 3;

    const Resolution& r = document.resolution();
    const double sx = w * pointsPerPixel(r.x, r.unit), sy = h * pointsPerPixel(r.y, r.unit);
    std::string head = "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: Tabrix\n";
    head += "%%BoundingBox: 0 0 " + std::to_string(long(std::ceil(sx - 1e-6))) + " " +
            std::to_string(long(std::ceil(sy - 1e-6))) + "\n";
    head += "%%HiResBoundingBox: 0 0 " + number(sx) + " " + number(sy) + "\n";
    head += "%%LanguageLevel: 1\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n";
    head += "save\n/line " + std::to_string(uint64_t(w) * samples) + " string def\n";
    head += number(sx) + " " + number(sy) + " scale\n";
    head += std::to_string(w) + " " + std::to_string(h) + " 8 [" + std::to_string(w) + " 0 0 -" + std::to_string(h) +
            " 0 " + std::to_string(h) + "]\n{currentfile line readhexstring pop}\n";
    head += grey ? "image\n" : "false 3 colorimage\n";
    stream_.writeText(head);

    static const char kHex[] = "0123456789abcdef";
    std::vector<uint8_t> bytes(size_t(w) * samples);
    std::string text;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = picture.topRow(y);
        for (uint32_t x = 0; x < w; ++x) {
            if (trueColour) {
                bytes[3 * x] = row[3 * x + 2];
                bytes[3 * x + 1] = row[3 * x + 1];
                bytes[3 * x + 2] = row[3 * x];
            } else {
                const uint32_t c = row[x] < palette.count() ? palette[row[x]] : 0;
                if (grey) {
                    bytes[x] = Palette::blue(c);
                } else {
                    bytes[3 * x] = Palette::red(c);
                    bytes[3 * x + 1] = Palette::green(c);
                    bytes[3 * x + 2] = Palette::blue(c);
                }
            }
        }
        text.clear();
        for (size_t i = 0; i < bytes.size(); ++i) {
            text += kHex[bytes[i] >> 4];
            text += kHex[bytes[i] & 15];
            if ((i + 1) % kBytesPerLine == 0 || i + 1 == bytes.size()) text += '\n';
        }
        stream_.writeText(text);
        if (progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
    }
    stream_.writeText(std::string_view("restore\nshowpage\n%%Trailer\n%%EOF\n"));
    document.formatCode = "EPSF";
}

}  // namespace tabrix
