// Windows icons and cursors, OS/2 icons and pointers: one square picture
// fitted to the chosen size and depth, with its masks.
#include <algorithm>
#include <stdexcept>

#include "core/settings.h"
#include "formats/bmp/bmp.h"
#include "formats/bmp/write_dib.h"
#include "processing/colour_depth.h"
#include "processing/resample.h"

namespace tabrix {

namespace {

// One key set per format; OS/2 icons and pointers add Format and Encode, which are read the same
// way as for OS/2 bitmaps.
constinit const NumericSetting kIconSize{"SaveOptions\\Windows Icon\\Size"};
constinit const NumericSetting kIconColorType{"SaveOptions\\Windows Icon\\ColorType"};
constinit const NumericSetting kIconResizeSmall{"SaveOptions\\Windows Icon\\ResizeSmall"};
constinit const NumericSetting kIconTransparent{"SaveOptions\\Windows Icon\\Transparent"};
constinit const NumericSetting kCursorSize{"SaveOptions\\Windows Cursor\\Size"};
constinit const NumericSetting kCursorColorType{"SaveOptions\\Windows Cursor\\ColorType"};
constinit const NumericSetting kCursorResizeSmall{"SaveOptions\\Windows Cursor\\ResizeSmall"};
constinit const NumericSetting kCursorTransparent{"SaveOptions\\Windows Cursor\\Transparent"};
constinit const NumericSetting kOs2IconSize{"SaveOptions\\OS2 Icon\\Size"};
constinit const NumericSetting kOs2IconColorType{"SaveOptions\\OS2 Icon\\ColorType"};
constinit const NumericSetting kOs2IconResizeSmall{"SaveOptions\\OS2 Icon\\ResizeSmall"};
constinit const NumericSetting kOs2IconTransparent{"SaveOptions\\OS2 Icon\\Transparent"};
constinit const NumericSetting kOs2IconFormat{"SaveOptions\\OS2 Icon\\Format"};
constinit const NumericSetting kOs2IconEncode{"SaveOptions\\OS2 Icon\\Encode"};
constinit const NumericSetting kPointerSize{"SaveOptions\\OS2 Pointer\\Size"};
constinit const NumericSetting kPointerColorType{"SaveOptions\\OS2 Pointer\\ColorType"};
constinit const NumericSetting kPointerResizeSmall{"SaveOptions\\OS2 Pointer\\ResizeSmall"};
constinit const NumericSetting kPointerTransparent{"SaveOptions\\OS2 Pointer\\Transparent"};
constinit const NumericSetting kPointerFormat{"SaveOptions\\OS2 Pointer\\Format"};
constinit const NumericSetting kPointerEncode{"SaveOptions\\OS2 Pointer\\Encode"};

// Fills the four fields that all icon option types share.
template <typename O>
O iconOptions(const NumericSetting& size, const NumericSetting& colorType, const NumericSetting& resizeSmall,
              const NumericSetting& transparent) {
    O o;
    o.size = size.get();
    o.colorType = colorType.get();
    o.resizeSmall = resizeSmall.enabled();
    o.transparent = transparent.enabled();
    return o;
}

// The same test as maskOf in the bitmap writer: 8 bits and the picture's size.
bool fits(const Image& m, const Image& image) {
    return m.hasPixels() && m.bitsPerPixel() == 8 && m.width() == image.width() && m.height() == image.height();
}

// Only 0 and 255: a 1-bit AND mask says it all.
bool twoLevel(const Image& mask) {
    for (uint32_t y = 0; y < mask.height(); ++y) {
        const uint8_t* p = mask.row(y);
        for (uint32_t x = 0; x < mask.width(); ++x)
            if (p[x] != 0 && p[x] != 255) return false;
    }
    return true;
}

bool blackAndWhite(const Palette& palette) {
    if (palette.count() != 2) return false;
    // Only the low 24 bits count, and either order of black and white matches.
    const uint32_t a = palette[0] & 0xFFFFFF, b = palette[1] & 0xFFFFFF;
    return (a == 0 && b == 0xFFFFFF) || (a == 0xFFFFFF && b == 0);
}

// Only Windows gets 32 bits automatically, and only for a graded mask. A two-colour palette other
// than black and white gives 4, because bitmapDepth's 1 maps to 4 here.
uint32_t automaticDepth(const Image& image, const Image* mask, bool windows) {
    if (windows && mask && !twoLevel(*mask)) return 32;
    if (image.bitsPerPixel() != 8) return 24;
    if (blackAndWhite(image.palette())) return 1;
    return bmpwrite::bitmapDepth(image, false) == 8 ? 8 : 4;
}

struct IconPicture {
    Image image;    // 8-bit indexed or 24-bit, side x side
    Image mask;     // 8-bit, or empty: all opaque
    Image pointer;  // 8-bit, or empty: no inverted pixels
    uint32_t bits = 0;
    uint32_t side = 0;
};

IconPicture prepare(const ImageDocument& document, const IconSaveOptions& o, bool windows, Progress& progress) {
    const Image& image = document.image();
    if (image.isEmpty() || !image.hasPixels()) throw std::invalid_argument("no picture to write");
    const Image* mask = o.transparent && fits(document.alphaMask, image) ? &document.alphaMask : nullptr;

    IconPicture icon;
    // The icon directory's size byte holds 1 ... 256 (0 standing for 256).
    const uint32_t size = std::clamp<uint32_t>(o.size, 1, 256);
    // Without resizeSmall a picture is never enlarged: a 48×20 picture at size 64 gets side 48.
    // Either way the result is square, so uneven sides are stretched.
    icon.side = o.resizeSmall ? size : std::min(size, std::max(image.width(), image.height()));
    // Index by colorType: 0 is automatic, 1 gives 1 bit, 2 and 3 give 4, 4 and 5 give 8, 6 gives
    // 24, 7 gives 32. Values of 8 and above are also automatic.
    static constexpr uint32_t kDepths[] = {0, 1, 4, 4, 8, 8, 24, 32};
    icon.bits = o.colorType < 8 ? kDepths[o.colorType] : 0;
    if (icon.bits == 0) icon.bits = automaticDepth(image, mask, windows);
    const bool dither = o.colorType == 3 || o.colorType == 5;

    // Work is done on a copy, so the caller's document keeps its picture and masks.
    ImageDocument work;
    work.setImage(image);
    if (mask) work.alphaMask = *mask;
    // The pointer mask is kept whether or not transparency is on.
    if (fits(document.pointerMask, image)) work.pointerMask = document.pointerMask;

    if (image.width() != icon.side || image.height() != icon.side)
        if (!resizeFiltered(work, &progress, icon.side, icon.side, 0, 0)) throw OUTFILEERROR::Cancelled;
    // Indexed depths get an adaptive palette of exactly 1 << bits colours, with diffusion only for
    // colorType 3 and 5.
    if (icon.bits <= 8) {
        const ReduceOptions reduce{PaletteType::Adaptive, dither ? DitherType::Diffusion : DitherType::None};
        if (!reduceColors(work, &progress, 1u << icon.bits, reduce)) throw OUTFILEERROR::Cancelled;
    } else if (!toTrueColor(work, &progress)) {
        throw OUTFILEERROR::Cancelled;
    }
    icon.image = work.image();
    // Without one the mask is all opaque: AND bits 0, alpha bytes 255.
    icon.mask = work.alphaMask;
    icon.pointer = work.pointerMask;
    return icon;
}

// A 1-bit row with bit 1 where the mask is below half (transparent for the
// AND mask, inverted for the pointer mask read the other way round).
void maskRow(const Image& mask, uint32_t row, uint32_t width, bool setBelowHalf, std::vector<uint8_t>& out) {
    // Bits are ORed in below, so the row is cleared first; an empty mask leaves it all zero.
    std::fill(out.begin(), out.end(), 0);
    if (!mask.hasPixels()) return;
    const uint8_t* p = mask.row(row);
    for (uint32_t x = 0; x < width; ++x)
        if ((p[x] < 128) == setBelowHalf) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
}

uint32_t checked32(uint64_t v) {
    if (v > UINT32_MAX) throw OUTFILEERROR::OffsetTooLarge;
    return uint32_t(v);
}

void writeWindowsIcon(OutStream& out, const IconPicture& icon, bool cursor, Progress& progress) {
    const uint32_t side = icon.side, bits = icon.bits;
    // For example, side 32 at 4 bits gives 16-byte colour rows and 4-byte mask rows.
    const uint64_t colourRow = Image::rowBytes(side, bits), maskRowBytes = Image::rowBytes(side, 1);
    const uint32_t paletteBytes = bits <= 8 ? 4u << bits : 0;
    // For that example: 40 + 64 + (16 + 4) × 32 = 744 bytes.
    const uint32_t resource = checked32(40 + uint64_t(paletteBytes) + (colourRow + maskRowBytes) * side);
    // 22 is the 6-byte directory header plus one 16-byte entry, which come before the resource.
    checked32(22 + uint64_t(resource));

    out.write16LE(0);
    // Type 1 is an icon and type 2 a cursor; the third word is the image count.
    out.write16LE(cursor ? 2 : 1);
    out.write16LE(1);
    // 256 is cast to 0.
    out.writeByte(uint8_t(side));  // 256 as 0
    out.writeByte(uint8_t(side));
    // Colour count: 2 or 16 below 8 bits, 0 otherwise.
    out.writeByte(bits < 8 ? uint8_t(1u << bits) : 0);
    out.writeByte(0);
    // Cursors put the hot spot at the centre in these two words; icons put 1 and the bit count
    // there.
    out.write16LE(uint16_t(cursor ? side / 2 : 1));
    out.write16LE(uint16_t(cursor ? side / 2 : bits));
    out.write32LE(resource);
    out.write32LE(22);

    out.write32LE(40);
    out.write32LE(side);
    // The height is doubled because the colour rows are followed by the same number of AND mask
    // rows.
    out.write32LE(side * 2);
    out.write16LE(1);
    out.write16LE(uint16_t(bits));
    out.write32LE(bmpwrite::kNone);
    out.write32LE(0);
    out.write32LE(0);
    out.write32LE(0);
    out.write32LE(bits <= 8 ? 1u << bits : 0);
    out.write32LE(0);
    if (bits <= 8) bmpwrite::writePalette(out, bmpwrite::colourTable(icon.image), bits, false);

    // With 32 bits, the mask also supplies the alpha byte.
    bmpwrite::RowPacker rows(icon.image, icon.mask.hasPixels() ? &icon.mask : nullptr, bits);
    bmpwrite::writeRows(out, rows, side, progress);
    std::vector<uint8_t> andRow(maskRowBytes);
    for (uint32_t y = 0; y < side; ++y) {
        // Bits are set where the mask is below half, which marks those pixels transparent.
        maskRow(icon.mask, y, side, true, andRow);
        out.write(andRow.data(), andRow.size());
    }
}

// One OS/2 header pair: the file header (hot spot in the reserved words) and
// the info header of a 1.x (12-byte) or 2.x (64-byte) bitmap.
void writeHeaderPair(OutStream& out, uint16_t type, bool version1, uint32_t hotX, uint32_t hotY, uint32_t pixelOffset,
                     uint32_t width, uint32_t height, uint32_t bits, uint32_t compression, uint32_t imageBytes) {
    out.write16LE(type);
    // 26 is 14 + 12 and 78 is 14 + 64: the file header plus this pair's info header.
    out.write32LE(version1 ? 26 : 78);
    out.write16LE(uint16_t(hotX));
    out.write16LE(uint16_t(hotY));
    out.write32LE(pixelOffset);
    if (version1) {
        out.write32LE(12);
        out.write16LE(uint16_t(width));
        out.write16LE(uint16_t(height));
        out.write16LE(1);
        out.write16LE(uint16_t(bits));
        return;
    }
    out.write32LE(64);
    out.write32LE(width);
    out.write32LE(height);
    out.write16LE(1);
    out.write16LE(uint16_t(bits));
    out.write32LE(compression);
    out.write32LE(imageBytes);
    out.write32LE(0);
    out.write32LE(0);
    out.write32LE(bits <= 8 ? 1u << bits : 0);
    out.write32LE(0);
    for (int i = 0; i < 6; ++i) out.write32LE(0);
}

void writeOs2Icon(OutStream& out, const IconPicture& icon, bool pointer, const IconSaveOptions& o,
                  Progress& progress) {
    // 'C' is the low byte, so it comes first in the file: CP for pointers, CI for icons.
    const uint16_t type = pointer ? uint16_t('C' | ('P' << 8)) : uint16_t('C' | ('I' << 8));
    const uint32_t side = icon.side, bits = icon.bits;
    const bool v1 = o.version1;
    // pair is the size of one header pair; entry is the size of one palette entry.
    const uint32_t pair = v1 ? 26 : 78, entry = v1 ? 3 : 4;
    // Only 2.x headers have a compression field.
    const uint32_t compression = o.encode && !v1 ? bmpwrite::compressionFor(bits, true) : bmpwrite::kNone;

    bmpwrite::RowPacker rows(icon.image, icon.mask.hasPixels() ? &icon.mask : nullptr, bits);
    std::vector<uint8_t> compressed;
    if (compression != bmpwrite::kNone) compressed = bmpwrite::compressRows(rows, side, side, compression, progress);

    const uint64_t monoRow = Image::rowBytes(side, 1);
    // Two header pairs, the 2-entry mono palette and the colour palette: 2.x at 4 bits gives 156 +
    // 8 + 64 = 228.
    const uint64_t monoOffset = 2 * (uint64_t(pair)) + 2 * entry + (bits <= 8 ? uint64_t(entry) << bits : 0);
    // The mono bitmap is 2 × side rows, because it holds both masks.
    const uint64_t colourOffset = monoOffset + monoRow * 2 * side;
    const uint64_t colourBytes =
        compression != bmpwrite::kNone ? compressed.size() : Image::rowBytes(side, bits) * side;
    // This throws before any output, so the uint32_t casts below keep every offset whole.
    checked32(colourOffset + colourBytes);

    // Icons and pointers alike get the hot spot at the centre.
    const uint32_t hot = side / 2;
    writeHeaderPair(out, type, v1, hot, hot, uint32_t(monoOffset), side, side * 2, 1, bmpwrite::kNone, 0);
    // The mono bitmap's own palette: black, then white.
    bmpwrite::writePalette(out, {0x000000, 0xFFFFFF}, 1, v1);
    writeHeaderPair(out, type, v1, hot, hot, uint32_t(colourOffset), side, side, bits, compression,
                    compression != bmpwrite::kNone ? uint32_t(colourBytes) : 0);
    if (bits <= 8) bmpwrite::writePalette(out, bmpwrite::colourTable(icon.image), bits, v1);

    // The lower half (first in the file) is the XOR mask, the upper the AND mask.
    std::vector<uint8_t> row(monoRow);
    for (uint32_t y = 0; y < side; ++y) {
        // Pointer bits are set where the pointer mask is 128 or more; an empty pointer mask gives
        // all zeros.
        maskRow(icon.pointer, y, side, false, row);
        out.write(row.data(), row.size());
    }
    for (uint32_t y = 0; y < side; ++y) {
        // AND bits are set where the alpha mask is below half.
        maskRow(icon.mask, y, side, true, row);
        out.write(row.data(), row.size());
    }
    // The colour bitmap comes last, at colourOffset.
    if (compression != bmpwrite::kNone)
        out.write(compressed.data(), compressed.size());
    else
        bmpwrite::writeRows(out, rows, side, progress);
}

}  // namespace

WindowsIconSaveOptions WindowsIconSaveOptions::fromSettings() {
    return iconOptions<WindowsIconSaveOptions>(kIconSize, kIconColorType, kIconResizeSmall, kIconTransparent);
}

CursorSaveOptions CursorSaveOptions::fromSettings() {
    return iconOptions<CursorSaveOptions>(kCursorSize, kCursorColorType, kCursorResizeSmall, kCursorTransparent);
}

Os2IconSaveOptions Os2IconSaveOptions::fromSettings() {
    auto o = iconOptions<Os2IconSaveOptions>(kOs2IconSize, kOs2IconColorType, kOs2IconResizeSmall, kOs2IconTransparent);
    o.version1 = kOs2IconFormat.get() == 1;
    o.encode = kOs2IconEncode.enabled();
    return o;
}

PointerSaveOptions PointerSaveOptions::fromSettings() {
    auto o = iconOptions<PointerSaveOptions>(kPointerSize, kPointerColorType, kPointerResizeSmall, kPointerTransparent);
    o.version1 = kPointerFormat.get() == 1;
    o.encode = kPointerEncode.enabled();
    return o;
}

void WriteICOW::write(ImageDocument& document, Progress& progress) {
    // windows = true lets prepare choose 32 bits for a graded mask.
    writeWindowsIcon(stream_, prepare(document, options_, true, progress), false, progress);
    document.formatCode = "ICOW";
}

void WriteCUR::write(ImageDocument& document, Progress& progress) {
    writeWindowsIcon(stream_, prepare(document, options_, true, progress), true, progress);
    document.formatCode = "CUR ";
}

void WriteICO2::write(ImageDocument& document, Progress& progress) {
    // windows = false, so an automatic depth is never 32.
    writeOs2Icon(stream_, prepare(document, options_, false, progress), false, options_, progress);
    document.formatCode = "ICO ";
}

void WritePTR::write(ImageDocument& document, Progress& progress) {
    writeOs2Icon(stream_, prepare(document, options_, false, progress), true, options_, progress);
    document.formatCode = "PTR ";
}

}  // namespace tabrix
