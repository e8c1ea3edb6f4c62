// Windows and OS/2 bitmaps, and the rows and palettes every BMP-family
// writer shares.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "codecs/ccitt/ccitt.h"
#include "codecs/rle/rle.h"
#include "core/settings.h"
#include "formats/bmp/bmp.h"
#include "formats/bmp/write_dib.h"

namespace tabrix {

namespace {

// Keys read by the two fromSettings functions below; each Encode key chooses whether a depth that
// has a compression gets it.
constinit const NumericSetting kWindowsEncode{"SaveOptions\\Windows Bitmap\\Encode"};
constinit const NumericSetting kOs2Format{"SaveOptions\\OS2 Bitmap\\Format"};
constinit const NumericSetting kOs2Encode{"SaveOptions\\OS2 Bitmap\\Encode"};

// 'B' is in the low byte, so write16LE puts 'B' first and 'M' second in the file.
constexpr uint16_t kTypeBM = 'B' | ('M' << 8);

// A usable mask: 8-bit and the picture's size.
const Image* maskOf(const ImageDocument& document) {
    // When this returns nullptr, writeBitmap picks a depth without the alpha byte instead of 32.
    const Image& m = document.alphaMask;
    const Image& image = document.image();
    if (!m.hasPixels() || m.bitsPerPixel() != 8 || m.width() != image.width() || m.height() != image.height())
        return nullptr;
    return &m;
}

}  // namespace

BmpSaveOptions BmpSaveOptions::fromSettings() { return {.encode = kWindowsEncode.enabled()}; }

Os2BmpSaveOptions Os2BmpSaveOptions::fromSettings() {
    // Only a stored value of exactly 1 selects the 1.x layout; every other value gives 2.x.
    return {.version1 = kOs2Format.get() == 1, .encode = kOs2Encode.enabled()};
}

namespace bmpwrite {

std::vector<uint32_t> colourTable(const Image& image) {
    // Always 256 entries, so any byte index can be looked up without a range check; entries past
    // the palette stay 0 (black).
    std::vector<uint32_t> colours(256, 0);
    const Palette& palette = image.palette().empty() ? GreyPalette() : image.palette();
    for (uint32_t i = 0; i < palette.count(); ++i) colours[i] = palette[i];
    return colours;
}

void writePalette(OutStream& out, const std::vector<uint32_t>& colours, uint32_t bits, bool threeBytes) {
    // For example, bits 4 gives 16 entries: 64 bytes, or 48 in three-byte form. This matches
    // planFile's paletteBytes of (3 or 4) << bits.
    const uint32_t n = 1u << bits;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = i < colours.size() ? colours[i] : 0;
        out.writeByte(Palette::blue(c));
        out.writeByte(Palette::green(c));
        out.writeByte(Palette::red(c));
        // Four-byte entries end with a zero byte.
        if (!threeBytes) out.writeByte(0);
    }
}

RowPacker::RowPacker(const Image& image, const Image* mask, uint32_t bits)
    : image_(image), mask_(mask), bits_(bits) {
    if (image.bitsPerPixel() != 8 && image.bitsPerPixel() != 24)
        throw std::invalid_argument("bitmap rows: the picture must be 8-bit or 24-bit");
    // Indexed depths hold palette indices, so they can't come from a true-colour picture; 24 and
    // 32 accept either source.
    if (bits <= 8 && image.bitsPerPixel() != 8)
        throw std::invalid_argument("bitmap rows: a true-colour picture needs 24 or 32 bits");
    // Only indexed pictures need the table; packed() and unpacked() look up colours_ only for
    // them.
    if (image.bitsPerPixel() == 8) colours_ = colourTable(image);
    // The buffer includes the row padding. Cases 8 and 24 write only their w or 3w pixel bytes, so
    // their padding keeps the zeros set here for every row.
    packed_.assign(size_t(Image::rowBytes(image.width(), bits)), 0);
    unpacked_.assign(size_t(image.width()) * (bits == 24 || bits == 32 ? 3 : 1), 0);
}

const uint8_t* RowPacker::packed(uint32_t row) {
    const uint32_t w = image_.width();
    const uint8_t* p = image_.row(row);
    uint8_t* q = packed_.data();
    switch (bits_) {
        case 1:
            // Bits are ORed in below, so the previous row's bits must be cleared first.
            std::fill(packed_.begin(), packed_.end(), 0);
            for (uint32_t x = 0; x < w; ++x)
                if (p[x] & 1) q[x >> 3] |= uint8_t(0x80 >> (x & 7));
            break;
        case 4:
            std::fill(packed_.begin(), packed_.end(), 0);
            // Even pixels take the high nibble: x = 3 lands in the low nibble of byte 1.
            for (uint32_t x = 0; x < w; ++x) q[x >> 1] |= uint8_t((p[x] & 15) << (x & 1 ? 0 : 4));
            break;
        case 8: std::copy(p, p + w, q); break;
        case 24:
            if (image_.bitsPerPixel() == 24) {
                // The picture's own bytes go straight into blue, green, red order, the same
                // positions the indexed branch fills.
                std::copy(p, p + size_t(w) * 3, q);
            } else {
                for (uint32_t x = 0; x < w; ++x, q += 3) {
                    // colours_ has 256 entries, so any index byte is in range.
                    const uint32_t c = colours_[p[x]];
                    q[0] = Palette::blue(c), q[1] = Palette::green(c), q[2] = Palette::red(c);
                }
            }
            break;
        case 32: {
            // Same row number as the picture; maskOf and prepare only pass masks of the picture's
            // size.
            const uint8_t* a = mask_ ? mask_->row(row) : nullptr;
            for (uint32_t x = 0; x < w; ++x, q += 4) {
                if (image_.bitsPerPixel() == 24) {
                    q[0] = p[3 * x], q[1] = p[3 * x + 1], q[2] = p[3 * x + 2];
                } else {
                    const uint32_t c = colours_[p[x]];
                    q[0] = Palette::blue(c), q[1] = Palette::green(c), q[2] = Palette::red(c);
                }
                // Without a mask every pixel is fully opaque (255).
                q[3] = a ? a[x] : 255;
            }
            break;
        }
        default: throw std::invalid_argument("bitmap rows: unsupported depth");
    }
    return packed_.data();
}

const uint8_t* RowPacker::unpacked(uint32_t row, uint32_t& length) {
    const uint32_t w = image_.width();
    const uint8_t* p = image_.row(row);
    // The encoders take blue, green, red bytes without row padding: length 3w.
    if (bits_ == 24) {
        length = w * 3;
        // A 24-bit picture's row is returned as it is, with no copy.
        if (image_.bitsPerPixel() == 24) return p;
        // An indexed picture is expanded through packed(); its first 3w bytes are the colours.
        packed(row);
        return packed_.data();
    }
    // 32 bits never gets a compression from compressionFor, so it is refused here.
    if (bits_ > 8) throw std::invalid_argument("bitmap rows: no compression for this depth");
    // The index's low bits: bits 4 gives 0x0F, so index 0x2B becomes 0x0B; bits 8 keeps the whole
    // byte.
    const uint8_t keep = uint8_t((1u << bits_) - 1);
    for (uint32_t x = 0; x < w; ++x) unpacked_[x] = p[x] & keep;
    length = w;
    return unpacked_.data();
}

void writeRows(OutStream& out, RowPacker& rows, uint32_t height, Progress& progress) {
    for (uint32_t y = 0; y < height; ++y) {
        out.write(rows.packed(y), rows.rowBytes());
        // A stop throws after the row is written, leaving a partial file in the stream.
        if (progress.step(y + 1, height)) throw OUTFILEERROR::Cancelled;
    }
}

std::vector<uint8_t> compressRows(RowPacker& rows, uint32_t width, uint32_t height, uint32_t compression,
                                  Progress& progress) {
    MemoryOutFile memory;
    {
        CompressionMethod::OutStreamDD dest(memory);
        CCITTEncode huffman(ccitt::kEOL | ccitt::kWhiteZero);
        // kRLE4 uses 4 bits and kRLE24 uses 24; every other value uses 8. Both encoders are built,
        // but only the one chosen below is used.
        RLEEncode rle(compression == kRLE4 ? 4 : compression == kRLE24 ? 24 : 8);
        CompressionMethod& encoder =
            compression == kHuffman ? static_cast<CompressionMethod&>(huffman) : static_cast<CompressionMethod&>(rle);
        encoder.setDest(&dest);
        encoder.begin(width, height);
        for (uint32_t y = 0; y < height; ++y) {
            uint32_t length = 0;
            const uint8_t* row = rows.unpacked(y, length);
            encoder.encode(row, length);
            if (progress.step(y + 1, height)) throw OUTFILEERROR::Cancelled;
        }
        // finish comes before end, once every row has been encoded.
        encoder.finish(true);
        encoder.end();
    }
    return memory.data();
}

uint32_t compressionFor(uint32_t bits, bool os2) {
    switch (bits) {
        case 4: return kRLE4;
        case 8: return kRLE8;
        case 1: return os2 ? kHuffman : kNone;
        case 24: return os2 ? kRLE24 : kNone;
        default: return kNone;
    }
}

void pixelsPerMetre(const Resolution& resolution, uint32_t& x, uint32_t& y) {
    x = y = 0;
    // No unit and equal values carry no information, so both fields stay 0. Unequal values keep
    // the aspect ratio, written as given.
    if (resolution.unit == ResolutionUnit::None && resolution.x == resolution.y) return;
    // Inches scale by 1/0.0254: 72 dpi gives round(2834.6) = 2835. Any other unit uses the values
    // unchanged.
    const double scale = resolution.unit == ResolutionUnit::Inch ? 1.0 / 0.0254 : 1.0;
    auto field = [&](double v) -> uint32_t {
        const double m = std::round(v * scale);
        // Zero, negative and NaN all fail m > 0 and give 0.
        if (!(m > 0)) return 0;  // NaN too
        // Values too large for the field saturate at UINT32_MAX.
        return m >= 4294967295.0 ? UINT32_MAX : uint32_t(m);
    };
    x = field(resolution.x);
    y = field(resolution.y);
}

FilePlan planFile(Layout layout, uint64_t width, uint64_t height, uint32_t bits, uint64_t compressedBytes,
                  bool compressed) {
    // 1.x headers store the sides in 16 bits.
    if (layout == Layout::Os2v1 && (width > 0xFFFF || height > 0xFFFF)) throw IMAGEERROR::TooLarge;
    if (width > uint64_t(INT32_MAX) || height > uint64_t(INT32_MAX)) throw IMAGEERROR::TooLarge;
    FilePlan plan;
    plan.infoBytes = layout == Layout::Os2v1 ? 12 : layout == Layout::Os2v2 ? 64 : 40;
    // The palette is 1 << bits entries of 3 or 4 bytes: 8 bits gives 1024 bytes, or 768 in 1.x;
    // none above 8 bits.
    plan.paletteBytes = bits <= 8 ? (layout == Layout::Os2v1 ? 3u : 4u) << bits : 0;
    const uint64_t rowBytes = Image::rowBytes(width, bits);
    // For example, width 10 at 24 bits is 30 bytes padded to 32; height 5 gives 160 pixel bytes.
    const uint64_t pixels = compressed ? compressedBytes : rowBytes * height;
    // 14 is the size of the file header.
    const uint64_t offset = 14 + uint64_t(plan.infoBytes) + plan.paletteBytes;
    const uint64_t file = offset + pixels;
    // Every size is worked out in 64 bits, so an overflow of a 32-bit field is detected instead of
    // wrapping.
    if (rowBytes > UINT32_MAX || pixels > UINT32_MAX || file > UINT32_MAX) throw OUTFILEERROR::OffsetTooLarge;
    plan.pixelOffset = uint32_t(offset);
    plan.rowBytes = uint32_t(rowBytes);
    plan.pixelBytes = uint32_t(pixels);
    plan.fileBytes = uint32_t(file);
    return plan;
}

uint32_t bitmapDepth(const Image& image, bool masked) {
    if (masked) return 32;
    if (image.bitsPerPixel() != 8) return 24;
    // Indices past the palette count as entries too: their colour (black)
    // has to be in the file.
    uint32_t entries = image.palette().empty() ? 256 : image.palette().count();
    for (uint32_t y = 0; y < image.height() && entries < 256; ++y) {
        const uint8_t* p = image.row(y);
        // Index 9 with a 4-colour palette raises entries to 10, which gives 4 bits.
        for (uint32_t x = 0; x < image.width(); ++x) entries = std::max<uint32_t>(entries, p[x] + 1u);
    }
    if (entries <= 2) return 1;
    if (entries <= 16) return 4;
    return 8;
}

}  // namespace bmpwrite

void WriteBMP::writeBitmap(ImageDocument& document, Progress& progress, bmpwrite::Layout layout, bool encode) {
    const Image& image = document.image();
    // An empty or pixel-less picture throws before anything is written.
    if (image.isEmpty() || !image.hasPixels()) throw std::invalid_argument("no picture to write");
    const Image* mask = maskOf(document);
    const uint32_t w = image.width(), h = image.height();
    const uint32_t bits = bmpwrite::bitmapDepth(image, mask != nullptr);
    const bool os2 = layout != bmpwrite::Layout::Windows;
    // 1.x headers have no compression field.
    const uint32_t compression =
        encode && layout != bmpwrite::Layout::Os2v1 ? bmpwrite::compressionFor(bits, os2) : bmpwrite::kNone;
    // This checks the uncompressed sizes, so a picture that is too large throws before packing or
    // compressing.
    bmpwrite::planFile(layout, w, h, bits);  // refuse before any work

    bmpwrite::RowPacker rows(image, mask, bits);
    std::vector<uint8_t> compressed;
    // Compressing first gives the byte count the headers need.
    if (compression != bmpwrite::kNone) compressed = bmpwrite::compressRows(rows, w, h, compression, progress);
    // Planned again with the real compressed size.
    const bmpwrite::FilePlan plan =
        bmpwrite::planFile(layout, w, h, bits, compressed.size(), compression != bmpwrite::kNone);

    OutStream& out = stream_;
    out.write16LE(kTypeBM);
    // Windows stores the file size here; the OS/2 layouts store 14 plus the info size, the 26 or
    // 78 that writeHeaderPair also writes.
    out.write32LE(layout == bmpwrite::Layout::Windows ? plan.fileBytes : 14 + plan.infoBytes);
    out.write32LE(0);  // reserved, or the hot spot of icons
    out.write32LE(plan.pixelOffset);
    out.write32LE(plan.infoBytes);
    if (layout == bmpwrite::Layout::Os2v1) {
        // planFile already refused sides over 0xFFFF for 1.x, so these 16-bit casts hold the full
        // sides.
        out.write16LE(uint16_t(w));
        out.write16LE(uint16_t(h));
        out.write16LE(1);
        out.write16LE(uint16_t(bits));
    } else {
        uint32_t xppm, yppm;
        bmpwrite::pixelsPerMetre(document.resolution(), xppm, yppm);
        out.write32LE(w);
        out.write32LE(h);
        out.write16LE(1);
        out.write16LE(uint16_t(bits));
        out.write32LE(compression);
        // The image size is given only for compressed data; uncompressed data records 0.
        out.write32LE(compression != bmpwrite::kNone ? plan.pixelBytes : 0);
        out.write32LE(xppm);
        out.write32LE(yppm);
        // Colours used: every palette entry for indexed depths, 0 for true colour.
        out.write32LE(bits <= 8 ? 1u << bits : 0);
        out.write32LE(0);
        // 40 bytes plus six zero words make the 64-byte 2.x info header.
        if (layout == bmpwrite::Layout::Os2v2)
            for (int i = 0; i < 6; ++i) out.write32LE(0);
    }
    // 1.x palette entries are three bytes.
    if (bits <= 8) bmpwrite::writePalette(out, bmpwrite::colourTable(image), bits, layout == bmpwrite::Layout::Os2v1);
    if (compression != bmpwrite::kNone)
        out.write(compressed.data(), compressed.size());
    else
        bmpwrite::writeRows(out, rows, h, progress);
}

void WriteBMPW::write(ImageDocument& document, Progress& progress) {
    writeBitmap(document, progress, bmpwrite::Layout::Windows, options_.encode);
    document.formatCode = "BMPW";
}

void WriteBMP2::write(ImageDocument& document, Progress& progress) {
    const bmpwrite::Layout layout = options_.version1 ? bmpwrite::Layout::Os2v1 : bmpwrite::Layout::Os2v2;
    writeBitmap(document, progress, layout, options_.encode);
    document.formatCode = "BMP ";
}

}  // namespace tabrix
