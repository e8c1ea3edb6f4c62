// Writes P1 ... P6 with maxval 255; "PNM " picks the smallest type that keeps
// every colour.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/pixel_rows.h"
#include "core/settings.h"
#include "formats/fax3/fax3.h"
#include "formats/pnm/pnm.h"

namespace tabrix {

namespace {

constinit const NumericSetting kRawPbm{"SaveOptions\\PBM\\RawData"};
constinit const NumericSetting kRawPgm{"SaveOptions\\PGM\\RawData"};
constinit const NumericSetting kRawPpm{"SaveOptions\\PPM\\RawData"};
constinit const NumericSetting kRawPnm{"SaveOptions\\PNM\\RawData"};

bool isGrey(uint32_t c) { return Palette::red(c) == Palette::green(c) && Palette::green(c) == Palette::blue(c); }

uint8_t luminance(uint8_t r, uint8_t g, uint8_t b) {
    return uint8_t((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}

PnmKind smallestKind(ImageDocument& document) {
    const Image& image = document.image();
    bool grey = true, twoLevel = true;
    auto see = [&](uint8_t r, uint8_t g, uint8_t b) {
        if (r != g || g != b) {
            grey = twoLevel = false;
        } else if (r != 0 && r != 255) {
            twoLevel = false;
        }
    };
    if (image.bitsPerPixel() == 8) {
        const auto& used = document.histogram();
        const Palette& palette = image.palette();
        for (uint32_t i = 0; i < 256 && grey; ++i) {
            if (!used[i]) continue;
            const uint32_t c = i < palette.count() ? palette[i] : 0;
            see(Palette::red(c), Palette::green(c), Palette::blue(c));
        }
    } else {
        for (uint32_t y = 0; y < image.height() && grey; ++y) {
            const uint8_t* p = image.row(y);
            for (uint32_t x = 0; x < image.width() && grey; ++x, p += 3) see(p[2], p[1], p[0]);
        }
    }
    return twoLevel ? PnmKind::Bitmap : grey ? PnmKind::Graymap : PnmKind::Pixmap;
}

// Decimal samples separated by blanks, a line never longer than netpbm
// allows, each row on lines of its own.
class PlainLines {
public:
    explicit PlainLines(OutStream& out) : out_(out) {}
    void sample(uint8_t v) {
        char text[4];
        size_t n = 0;
        if (v >= 100) text[n++] = char('0' + v / 100);
        if (v >= 10) text[n++] = char('0' + v / 10 % 10);
        text[n++] = char('0' + v % 10);
        if (line_.size() + n + 1 > kPnmPlainLineLength) endLine();
        if (!line_.empty()) line_ += ' ';
        line_.append(text, n);
    }
    void endLine() {
        if (line_.empty()) return;
        line_ += '\n';
        out_.writeText(line_);
        line_.clear();
    }

private:
    OutStream& out_;
    std::string line_;
};

}  // namespace

PnmSaveOptions PnmSaveOptions::fromSettings(PnmKind kind) {
    PnmSaveOptions o;
    switch (kind) {
        case PnmKind::Bitmap: o.raw = kRawPbm.enabled(); break;
        case PnmKind::Graymap: o.raw = kRawPgm.enabled(); break;
        case PnmKind::Pixmap: o.raw = kRawPpm.enabled(); break;
        case PnmKind::Any: o.raw = kRawPnm.enabled(); break;
    }
    return o;
}

void WritePNM::write(ImageDocument& document, Progress& progress) {
    if (document.image().isEmpty()) throw std::invalid_argument("no picture to write");
    const PnmKind kind = kind_ == PnmKind::Any ? smallestKind(document) : kind_;
    const Image& image = document.image();
    const uint32_t w = image.width(), h = image.height();
    const bool raw = options_.raw;
    const char magic = char((kind == PnmKind::Bitmap ? '1' : kind == PnmKind::Graymap ? '2' : '3') + (raw ? 3 : 0));
    std::string header = std::string("P") + magic + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    if (kind != PnmKind::Bitmap) header += "255\n";

    if (kind == PnmKind::Bitmap) {
        // Reduced first, so a refusal or a cancel comes before the first byte.
        const Image ink = fax::blackAndWhite(image, progress);
        stream_.writeText(header);
        std::vector<uint8_t> packed((size_t(w) + 7) / 8);
        std::string line;
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* p = ink.topRow(y);
            if (raw) {
                std::fill(packed.begin(), packed.end(), 0);
                for (uint32_t x = 0; x < w; ++x) packed[x >> 3] |= uint8_t(p[x] << (7 - (x & 7)));
                stream_.write(packed.data(), packed.size());
            } else {
                for (uint32_t x = 0; x < w; ++x) {
                    line += char('0' + p[x]);
                    if (line.size() == kPnmPlainLineLength || x + 1 == w) {
                        line += '\n';
                        stream_.writeText(line);
                        line.clear();
                    }
                }
            }
            if (progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
        }
        document.formatCode = "PBM ";
        return;
    }

    stream_.writeText(header);
    const bool indexed = image.bitsPerPixel() == 8;
    const Palette& palette = image.palette();
    // Per palette entry: its grey level, or its colour as RGB.
    uint8_t levels[256] = {}, rgb[256][3] = {};
    if (indexed) {
        for (uint32_t i = 0; i < palette.count(); ++i) {
            const uint32_t c = palette[i];
            rgb[i][0] = Palette::red(c), rgb[i][1] = Palette::green(c), rgb[i][2] = Palette::blue(c);
            levels[i] = isGrey(c) ? rgb[i][0] : luminance(rgb[i][0], rgb[i][1], rgb[i][2]);
        }
    }
    const uint32_t channels = kind == PnmKind::Pixmap ? 3 : 1;
    std::vector<uint8_t> row(size_t(w) * channels);
    PlainLines plain(stream_);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = image.topRow(y);
        uint8_t* q = row.data();
        if (indexed && channels == 3) {
            for (uint32_t x = 0; x < w; ++x, q += 3) std::memcpy(q, rgb[p[x]], 3);
        } else if (indexed) {
            for (uint32_t x = 0; x < w; ++x) q[x] = levels[p[x]];
        } else if (channels == 3) {
            swapTriples(q, p, w);
        } else {
            for (uint32_t x = 0; x < w; ++x, p += 3) q[x] = luminance(p[2], p[1], p[0]);
        }
        if (raw) {
            stream_.write(row.data(), row.size());
        } else {
            for (uint8_t v : row) plain.sample(v);
            plain.endLine();
        }
        if (progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
    }
    document.formatCode = kind == PnmKind::Pixmap ? FormatCode("PPM ") : FormatCode("PGM ");
}

}  // namespace tabrix
