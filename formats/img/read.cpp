// Reads a GEM image: runs fill one scan line of all its planes at a time,
// and a full line goes out as often as a repeat before it asked.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "formats/bitrows.h"
#include "formats/filebound.h"
#include "formats/img/img.h"

namespace tabrix {

namespace {

constexpr uint32_t kMaxPlanes = 8;
// A pattern run of 255 and a line repeated 255 times: far more picture a
// byte than any real file, still a bound on what a small file may claim.
constexpr uint64_t kMaxRatio = 4096;

// The desktop's colours for pictures of up to four planes without a table of
// their own: white, black, then the bright and dark hues and greys.
constexpr uint32_t kDesktopColours[16] = {
    0xFFFFFF, 0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0x00FFFF, 0xFFFF00, 0xFF00FF,
    0xC0C0C0, 0x808080, 0x800000, 0x008000, 0x000080, 0x008080, 0x808000, 0x800080,
};

Palette defaultPalette(uint32_t planes) {
    if (planes == 1) return WhiteFirstPalette();
    Palette p;
    const uint32_t n = 1u << planes;
    for (uint32_t i = 0; i < n; ++i) {
        if (planes <= 4) {
            p.append(kDesktopColours[i]);
        } else {
            const uint8_t v = uint8_t(255 - i * 255 / (n - 1));
            p.append(v, v, v);
        }
    }
    return p;
}

class LineDecoder {
public:
    LineDecoder(uint32_t width, uint32_t height, uint32_t planes, RowWriter& rows, ReadProgress& progress)
        : width_(width), height_(height), planes_(planes), lineBytes_((width + 7) / 8),
          line_(size_t(lineBytes_) * planes), rows_(rows), progress_(progress) {}

    bool done() const { return y_ >= height_; }
    void setRepeat(uint32_t count) { repeat_ = std::max<uint32_t>(count, 1); }

    // Bytes from a run; false once the picture is full.
    bool put(uint8_t value, uint32_t count) {
        while (count && !done()) {
            const uint32_t n = std::min<uint32_t>(count, uint32_t(line_.size() - pos_));
            std::memset(&line_[pos_], value, n);
            count -= n;
            advance(n);
        }
        return !done();
    }
    bool put(const uint8_t* bytes, uint32_t count) {
        while (count && !done()) {
            const uint32_t n = std::min<uint32_t>(count, uint32_t(line_.size() - pos_));
            std::memcpy(&line_[pos_], bytes, n);
            bytes += n;
            count -= n;
            advance(n);
        }
        return !done();
    }

    // A line cut off by the end of the file shows as far as it came.
    void flushPartial() {
        if (pos_ && !done()) emit(1);
    }

private:
    void advance(uint32_t n) {
        pos_ += n;
        if (pos_ < line_.size()) return;
        emit(std::min(repeat_, height_ - y_));
        pos_ = 0;
        repeat_ = 1;
    }

    void emit(uint32_t copies) {
        uint8_t* first = rows_.topRow(y_);
        spreadBits(line_.data(), first, width_);
        for (uint32_t p = 1; p < planes_; ++p) addPlane(&line_[size_t(p) * lineBytes_], first, width_, p);
        for (uint32_t c = 1; c < copies; ++c) std::memcpy(rows_.topRow(y_ + c), first, width_);
        y_ += copies;
        progress_.rowDone({height_ - y_, copies}, y_, height_);
    }

    const uint32_t width_, height_, planes_, lineBytes_;
    std::vector<uint8_t> line_;
    size_t pos_ = 0;
    uint32_t y_ = 0, repeat_ = 1;
    RowWriter& rows_;
    ReadProgress& progress_;
};

}  // namespace

std::unique_ptr<FileReader> DetectIMG::createReader(InStream& stream) const {
    return std::make_unique<ReadIMG>(stream);
}

void ReadIMG::read(ImageDocument& document, ReadProgress& progress) {
    document.formatCode = "GEMP";
    uint8_t h[16];
    stream_.read(h, sizeof h);
    const uint32_t headerWords = load16BE(h + 2), planes = load16BE(h + 4), patternLength = load16BE(h + 6);
    const uint32_t micronsX = load16BE(h + 8), micronsY = load16BE(h + 10);
    const uint32_t width = load16BE(h + 12), height = load16BE(h + 14);
    if (headerWords < 8 || width == 0 || height == 0 || patternLength == 0) throw IMGERROR::Invalid;
    if (planes == 0 || planes > kMaxPlanes) throw IMGERROR::Planes;

    Palette palette = defaultPalette(planes);
    const uint32_t colours = 1u << planes;
    // The XIMG table: a colour model word (0, RGB) and three words from 0
    // to 1000 a colour.
    if (headerWords >= 11 + 3 * colours) {
        uint8_t x[6];
        stream_.read(x, sizeof x);
        if (std::memcmp(x, "XIMG", 4) == 0 && load16BE(x + 4) == 0) {
            std::vector<uint8_t> table(size_t(colours) * 6);
            stream_.read(table.data(), table.size());
            palette = Palette();
            for (uint32_t i = 0; i < colours; ++i) {
                uint8_t c[3];
                for (uint32_t k = 0; k < 3; ++k)
                    c[k] = uint8_t((std::min<uint32_t>(load16BE(&table[6 * i + 2 * k]), 1000) * 255 + 500) / 1000);
                palette.append(c[0], c[1], c[2]);
            }
        }
    }
    stream_.seek(int64_t(headerWords) * 2);
    refuseUnfillable(stream_, uint64_t(width) * height, kMaxRatio);

    Image image = Image::indexed(width, height, palette);
    RowWriter rows(image);
    document.setImage(std::move(image));
    if (micronsX && micronsY) document.setResolution(25400.0 / micronsX, 25400.0 / micronsY, ResolutionUnit::Inch);
    progress.imageReady();

    LineDecoder lines(width, height, planes, rows, progress);
    std::vector<uint8_t> pattern(patternLength);
    uint8_t literal[255];
    bool sound = true;
    try {
        while (!lines.done()) {
            const uint8_t b = stream_.readByte();
            if (b == 0) {
                const uint8_t n = stream_.readByte();
                if (n == 0) {
                    sound = stream_.readByte() == 0xFF && sound;
                    lines.setRepeat(stream_.readByte());
                } else {
                    stream_.read(pattern.data(), patternLength);
                    for (uint32_t i = 0; i < n && lines.put(pattern.data(), patternLength); ++i) {
                    }
                }
            } else if (b == 0x80) {
                const uint8_t n = stream_.readByte();
                stream_.read(literal, n);
                lines.put(literal, n);
            } else {
                lines.put(b & 0x80 ? 0xFF : 0x00, b & 0x7F);
            }
        }
    } catch (INFILEERROR e) {
        if (e == INFILEERROR::EndOfFile) lines.flushPartial();
        throw;
    }
    if (!sound) throw IMGERROR::DataIntegrity;
}

}  // namespace tabrix
