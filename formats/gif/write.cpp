// Writes one indexed image as a GIF file, optionally interlaced, with its
// transparency and comment; a document with an animation goes to the
// animation writer.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "core/fileinfo.h"
#include "core/image.h"
#include "core/settings.h"
#include "formats/gif/gif.h"
#include "formats/gif/write_blocks.h"
#include "processing/colour_settings.h"

namespace tabrix {

namespace {

constinit const NumericSetting kSaveGIF89a{"SaveOptions\\GIF\\GIF89a"};
constinit const NumericSetting kSaveInterlace{"SaveOptions\\GIF\\Interlace"};

// The same picture as an indexed image when it has at most 256 colours, the
// palette in the order the colours first appear from the bottom; false when
// it has more.
bool indexedCopy(const Image& image, Image& out) {
    const uint32_t w = image.width(), h = image.height();
    // Open addressing over 512 slots: at most 256 colours ever go in.
    std::array<uint32_t, 512> keys;
    std::array<uint8_t, 512> slots;
    keys.fill(UINT32_MAX);
    Palette palette;
    bool full = false;
    auto lookup = [&](uint32_t rgb) -> uint8_t {
        uint32_t slot = (rgb * 2654435761u) >> 23;
        while (keys[slot] != UINT32_MAX && keys[slot] != rgb) slot = (slot + 1) & 511;
        if (keys[slot] == UINT32_MAX) {
            if (!palette.append(rgb)) {
                full = true;
                return 0;
            }
            keys[slot] = rgb;
            slots[slot] = uint8_t(palette.count() - 1);
        }
        return slots[slot];
    };
    // The palette is complete before the indexed image is made.
    for (uint32_t y = 0; y < h && !full; ++y) {
        const uint8_t* p = image.row(y);
        for (uint32_t x = 0; x < w && !full; ++x, p += 3) lookup(Palette::makeColor(p[2], p[1], p[0]));
    }
    if (full) return false;
    if (palette.empty()) palette.append(0u);
    out = Image::indexed(w, h, palette);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = image.row(y);
        uint8_t* q = out.mutableRow(y);
        for (uint32_t x = 0; x < w; ++x, p += 3) q[x] = lookup(Palette::makeColor(p[2], p[1], p[0]));
    }
    return true;
}

}  // namespace

namespace gifwrite {

void writeColourTable(OutStream& s, const uint32_t* colours, uint32_t count, uint32_t bits) {
    for (uint32_t i = 0; i < (1u << bits); ++i) {
        const uint32_t c = i < count ? colours[i] : 0;
        s.writeByte(Palette::red(c));
        s.writeByte(Palette::green(c));
        s.writeByte(Palette::blue(c));
    }
}

Image reduced(const Image& image, uint32_t count, const GifSaveOptions& options, Progress& progress) {
    ImageDocument document;
    document.setImage(image);
    if (!reduceColors(document, &progress, std::min(options.colourCount, count), options.reduce))
        throw OUTFILEERROR::Cancelled;
    return document.image();
}

void writeComment(OutStream& s, const ImageDocument& document) {
    const FileComment* comment = findComment(document);
    if (!comment) return;
    s.writeByte(0x21);
    s.writeByte(0xFE);
    const std::string& text = comment->text();
    for (size_t at = 0; at < text.size(); at += 255) {
        const size_t n = std::min<size_t>(255, text.size() - at);
        s.writeByte(uint8_t(n));
        s.write(text.data() + at, n);
    }
    s.writeByte(0);
}

}  // namespace gifwrite

void WriteGIF::write(ImageDocument& document, Progress& progress) {
    if (document.animation && !document.animation->frames.empty() &&
        !document.animation->frames.front().image.isEmpty()) {
        // Hold the frames while writing, whatever happens to the document.
        const std::shared_ptr<AnimationInfo> animation = document.animation;
        writeAnimation(document, *animation, progress);
        document.formatCode = "GIF ";
        return;
    }
    writeSingle(document, progress);
}

void WriteGIF::writeSingle(ImageDocument& document, Progress& progress) {
    // Everything that can refuse the picture runs before the first byte.
    Image image = document.image();
    if (image.width() > 0xFFFF || image.height() > 0xFFFF) throw GIFERROR::TooLarge;
    const uint32_t w = image.width(), h = image.height();
    const Image& mask = document.alphaMask;
    const bool masked = mask.hasPixels() && mask.width() == w && mask.height() == h && mask.bitsPerPixel() == 8;
    if (image.bitsPerPixel() == 24 || image.isEmpty()) {
        Image exact;
        if (indexedCopy(image, exact)) {
            image = exact;
        } else {
            // More colours than a GIF holds: reduced as the options say, and
            // with transparency to at most 255, leaving an index for it.
            image = gifwrite::reduced(image, masked ? 255u : 256u, options_, progress);
        }
    } else if (image.bitsPerPixel() != 8)
        throw GIFERROR::TooManyColours;  // no other depth reaches writers

    Palette palette = image.palette().empty() ? GreyPalette() : image.palette();
    // Indices past the palette still need codes below the clear code.
    uint32_t used = palette.count();
    for (uint32_t y = 0; y < h && used < 256; ++y) {
        const uint8_t* p = image.row(y);
        for (uint32_t x = 0; x < w; ++x) used = std::max<uint32_t>(used, p[x] + 1u);
    }
    uint32_t transparentIndex = 0;
    if (masked && used < 256) transparentIndex = used++;
    const uint32_t bits = gifwrite::tableBits(used);

    const bool gif89a = options_.gif89a || masked;
    const bool interlace = options_.interlace;

    OutStream& s = stream_;
    s.writeText(gif89a ? "GIF89a" : "GIF87a");
    s.write16LE(uint16_t(w));
    s.write16LE(uint16_t(h));
    s.writeByte(uint8_t((gif89a ? 0xF8 : 0xF0) | (bits - 1)));
    s.writeByte(0);  // background index
    s.writeByte(0);  // pixel aspect
    gifwrite::writeColourTable(s, palette.entries(), palette.count(), bits);
    gifwrite::writeComment(s, document);

    if (masked) {
        const uint8_t control[] = {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, uint8_t(transparentIndex), 0x00};
        s.write(control, sizeof control);
    }

    s.writeByte(0x2C);
    s.write16LE(0);
    s.write16LE(0);
    s.write16LE(uint16_t(w));
    s.write16LE(uint16_t(h));
    s.writeByte(uint8_t((bits - 1) | (interlace ? 0x40 : 0)));

    gifwrite::writeImageData(s, bits, w, h, interlace, progress, 0, h, [&](uint32_t y, uint8_t* row) {
        std::memcpy(row, image.topRow(y), w);
        if (masked) {
            const uint8_t* m = mask.topRow(y);
            for (uint32_t x = 0; x < w; ++x)
                if (m[x] == 0) row[x] = uint8_t(transparentIndex);
        }
    });
    s.writeByte(0x3B);
    document.formatCode = "GIF ";
}

GifSaveOptions GifSaveOptions::fromSettings() {
    GifSaveOptions o;
    o.gif89a = kSaveGIF89a.enabled();
    o.interlace = kSaveInterlace.enabled();
    const ColourReduction reduction = colourConvert256FromSettings();
    o.colourCount = reduction.count;
    o.reduce = reduction.options;
    return o;
}

}  // namespace tabrix
