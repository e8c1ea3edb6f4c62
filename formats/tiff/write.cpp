// Writes one picture as a single-page TIFF: the layout chosen from the
// picture (bilevel, grey, palette or RGB, alpha as an extra sample), rows
// coded in strips, then one directory with its values.
//
// The strips are coded into memory first and the file goes out in one pass
// (header, strips, directory), so a pipe can take it: the header's pointer
// to the directory is known before the header is written.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include "codecs/ccitt/ccitt.h"
#include "codecs/lzw/lzw.h"
#include "codecs/packbits/packbits.h"
#include "codecs/zip/zip.h"
#include "core/helper_thread.h"
#include "core/image.h"
#include "core/pixel_rows.h"
#include "core/settings.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_items.h"

namespace tabrix {

namespace {

// Each setting is read only by TiffSaveOptions::fromSettings; a nonzero byte-order value selects
// Motorola order, and zero selects Intel.
constinit const NumericSetting kByteOrder{"SaveOptions\\TIFF\\ByteOrder"};
constinit const NumericSetting kStripSize{"SaveOptions\\TIFF\\StripSize"};
constinit const NumericSetting kCompressionBilevel{"SaveOptions\\TIFF\\Compression\\BlackWhite"};
constinit const NumericSetting kCompressionColour{"SaveOptions\\TIFF\\Compression\\Color"};
constinit const NumericSetting kPhotometric{"SaveOptions\\TIFF\\Photometric"};
constinit const NumericSetting kPredictor{"SaveOptions\\TIFF\\Predictor"};
constinit const NumericSetting kT4Options{"SaveOptions\\TIFF\\T4Options"};
constinit const NumericSetting kT6Options{"SaveOptions\\TIFF\\T6Options"};

// These are exactly the codes makeEncoder has an encoder for; planTiff turns any other configured
// code into no compression.
bool isKnownCompression(uint32_t c) {
    return tiffcode::isCcitt(c) || c == tiffcode::kNone || c == tiffcode::kLzw || c == tiffcode::kJpeg ||
           c == tiffcode::kDeflate || c == tiffcode::kPackBits;
}

// What the rows are made from: the picture, its palette (grey when an
// indexed picture has none) and its alpha mask when it fits the picture.
struct Source {
    // The mask is null unless fittingMask accepted it, and convertRow reads alpha only through
    // this pointer.
    const Image& image;
    const Palette& palette;
    const Image* mask;

    // Any other picture is read by convertRow as three bytes per pixel, with the red sample taken
    // from the last of the three.
    bool indexed() const { return image.bitsPerPixel() == 8; }
    // An index past the palette gives black, and the top byte of a palette entry is masked off, so
    // only 24 bits of colour reach the file.
    uint32_t colour(uint32_t i) const { return i < palette.count() ? palette[i] & 0xFFFFFF : 0; }
};

// An alpha mask is used only when it is an 8-bit image of exactly the picture's size; any other
// mask is ignored and the file gets no alpha sample.
const Image* fittingMask(const ImageDocument& document) {
    const Image& m = document.alphaMask;
    const Image& image = document.image();
    return m.hasPixels() && m.width() == image.width() && m.height() == image.height() && m.bitsPerPixel() == 8
               ? &m
               : nullptr;
}

// An 8-bit picture with an empty palette is treated as grey, so planTiff and convertRow always see
// a palette for indexed pictures.
const Palette& paletteOf(const Image& image) {
    return image.bitsPerPixel() == 8 && image.palette().empty() ? GreyPalette() : image.palette();
}

// Pixels per metre times 0.0254 gives dots per inch. Any other unit yields 0, which never passes
// the 200 dpi test in ccittOptions.
double verticalDpi(const Resolution& r) {
    switch (r.unit) {
        case ResolutionUnit::Inch: return r.y;
        case ResolutionUnit::Metre: return r.y * 0.0254;
        default: return 0;
    }
}

}  // namespace

// Its continued fraction is followed exactly (a double is an integer over a
// power of two) until the next convergent would not fit, and the best
// semiconvergent before it is weighed against the last convergent.
TiffResolution tiffResolution(const Resolution& resolution) {
    // The unit starts as 1, and the values stay unscaled, for any resolution unit other than inch
    // or metre.
    TiffResolution r{resolution.x, resolution.y, 1};
    if (resolution.unit == ResolutionUnit::Inch) {
        r.unit = 2;
    } else if (resolution.unit == ResolutionUnit::Metre) {
        // Metres are not a TIFF unit: centimetres are.
        r.unit = 3;
        // Per metre divided by 100 gives per centimetre; for example, 11811 per metre becomes
        // 118.11 per centimetre.
        r.x /= 100;
        r.y /= 100;
    }
    return r;
}

// This finds the fraction with numerator and denominator both at most 2^32-1 that lies nearest to
// v, by running the continued fraction of v exactly.
void toTiffRational(double v, uint32_t* num, uint32_t* den) {
    constexpr uint64_t kLimit = 0xFFFFFFFFu;
    *num = 0;
    *den = 1;
    // Zero, negative and NaN values all leave 0/1.
    if (!(v > 0)) return;
    // Larger values are clamped to the largest numerator over a denominator of 1.
    v = std::min(v, 4294967295.0);
    // Below half of 1/(2^32-1), the nearest representable value is 0, so 0/1 is left.
    if (v < 0.5 / double(kLimit)) return;
    int exp = 0;
    // The clamps above keep exp between -33 and 32.
    const double mant = std::frexp(v, &exp);  // v = mant * 2^exp, 0.5 <= mant < 1
    using u128 = unsigned __int128;
    // A double has a 53-bit mantissa, so mant*2^53 is an integer and n/d equals v with no
    // rounding.
    u128 n = u128(std::ldexp(mant, 53)), d = u128(1) << 53;
    if (exp >= 0)
        n <<= exp;
    else
        d <<= -exp;  // exp >= -33 here, so d stays below 2^87
    // The pair p0/q0 and p1/q1 holds the last two convergents, seeded with 0/1 and 1/0.
    uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    while (d != 0) {
        // Here a is the next partial quotient. For v=0.5 (n=2^52, d=2^53), the first a is 0,
        // giving 0/1; then a is 2, giving 1/2, and the remainder is 0, so the loop ends.
        const u128 a = n / d;
        const u128 p2 = p0 + a * p1, q2 = q0 + a * q1;
        // The next convergent would not fit in 32 bits, so the search stops here.
        if (p2 > kLimit || q2 > kLimit) {
            // Here t is the largest multiplier that keeps the semiconvergent (p0+t*p1)/(q0+t*q1)
            // within 32 bits in both parts.
            const uint64_t t = std::min(q1 ? (kLimit - q0) / q1 : kLimit, p1 ? (kLimit - p0) / p1 : kLimit);
            const uint64_t ps = p0 + t * p1, qs = q0 + t * q1;
            const long double lv = v;
            // The semiconvergent replaces the last convergent only when it is strictly closer to
            // v; the comparison uses long double.
            if (t > 0 && std::fabs((long double)ps / qs - lv) < std::fabs((long double)p1 / q1 - lv)) {
                p1 = ps;
                q1 = qs;
            }
            break;
        }
        p0 = p1;
        q0 = q1;
        // Both values were checked against kLimit above, so narrowing them to 64 bits loses
        // nothing.
        p1 = uint64_t(p2);
        q1 = uint64_t(q2);
        // This is the Euclid step on n/d; a zero remainder means the fraction is exact and ends
        // the loop.
        const u128 r = n - a * d;
        n = d;
        d = r;
    }
    *num = uint32_t(p1);
    *den = uint32_t(q1);
}

namespace {

// Strips are coded into a growing block; its size stays within the 32 bits
// offsets and byte counts have.
class MemoryDest : public CompressionMethod::DataDest {
public:
    // The first block holds at least 64 KiB and at most 2^32-1 bytes, whatever size the caller
    // expects.
    explicit MemoryDest(uint64_t expected) { grow(std::clamp<uint64_t>(expected, 65536, 0xFFFFFFFFu)); }
    // Each flush doubles the block, capped at 2^32-1 bytes.
    void flush() override { grow(uint64_t(size_) * 2); }
    // The bytes written so far; write() uses it as the start offset of each strip and to measure
    // each strip's byte count.
    uint32_t used() const { return consumed(); }
    const uint8_t* data() const { return block_.get(); }

private:
    // Not zero-filled: every byte below the cursor was written.
    void grow(uint64_t size) {
        // A block already at the 32-bit limit cannot grow, so writing past it fails with
        // OffsetTooLarge instead of wrapping offsets.
        if (size_ == 0xFFFFFFFFu) throw OUTFILEERROR::OffsetTooLarge;
        size = std::min<uint64_t>(size, 0xFFFFFFFFu);
        // The written prefix is measured before the block is replaced, so that the cursor can be
        // moved to the same place in the new block.
        const size_t used = size_t(cursor() ? cursor() - block_.get() : 0);
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[size_t(size)]);
        if (used) std::memcpy(bigger.get(), block_.get(), used);
        block_ = std::move(bigger);
        size_ = uint32_t(size);
        cursor() = block_.get() + used;
        // The window is set to cover the whole new block.
        windowEnd = block_.get() + size_;
        total = size_;
    }

    std::unique_ptr<uint8_t[]> block_;
    uint32_t size_ = 0;
};

// The coder always takes 0 for a white run: readers (libtiff among them)
// decode runs to values and leave their meaning to the photometric tag.
uint32_t ccittOptions(const TiffPlan& plan, const TiffSaveOptions& o, const Resolution& r) {
    uint32_t options = ccitt::kWhiteZero;
    switch (plan.compression) {
        // Both run-length codes align each row, to a byte or to a word, and write no end-of-page
        // sequence.
        case tiffcode::kCcittRle: return options | ccitt::kByteAlign | ccitt::kNoRTC;
        case tiffcode::kCcittRleWord: return options | ccitt::kWordAlign | ccitt::kNoRTC;
        case tiffcode::kCcittFax3:
            options |= ccitt::kEOL | ccitt::kNoRTC;
            // T4Options bit 0 asks for 2-D coding; K rises to 4 only above 200 dpi vertically, and
            // pictures with an unknown unit never get it.
            if (o.t4Options & 1) options |= ccitt::kTwoD | (verticalDpi(r) > 200 ? ccitt::kK4 : 0);
            // T4Options bit 1 allows uncompressed mode, and bit 2 pads so that each EOL ends on a
            // byte boundary.
            if (o.t4Options & 2) options |= ccitt::kUncompressed;
            if (o.t4Options & 4) options |= ccitt::kFillEOL;
            return options;
        // Only Group 4 reaches this case; of its options, only T6Options bit 1 (uncompressed mode)
        // is passed on.
        default:
            options |= ccitt::kGroup4 | ccitt::kNoRTC;
            if (o.t6Options & 2) options |= ccitt::kUncompressed;
            return options;
    }
}

// jpegTables is handed to the JPEG encoder by reference; write() later stores it in tag 347.
std::unique_ptr<CompressionMethod> makeEncoder(const TiffPlan& plan, const TiffSaveOptions& o, const Resolution& r,
                                               std::vector<uint8_t>& jpegTables) {
    switch (plan.compression) {
        case tiffcode::kLzw: return std::make_unique<LZWCompress>(8, true);
        case tiffcode::kDeflate: return std::make_unique<ZIPCompress>(9, 8, 15, 8, 0);
        case tiffcode::kPackBits: return std::make_unique<PackBitsEncode>();
        case tiffcode::kJpeg: return std::make_unique<JPEGCompress>(jpegTables, plan.photometric, o.jpeg);
        case tiffcode::kCcittRle:
        case tiffcode::kCcittRleWord:
        case tiffcode::kCcittFax3:
        case tiffcode::kCcittFax4: return std::make_unique<CCITTEncode>(ccittOptions(plan, o, r));
        // For no compression, the base method is used, which is given the rows as they are.
        default: return std::make_unique<CompressionMethod>();
    }
}

// Picture row y in the file's sample layout, before any predictor.
void convertRow(const Source& src, const TiffPlan& plan, uint32_t y, uint8_t* out) {
    const uint32_t w = src.image.width();
    const uint8_t* p = src.image.topRow(y);
    const uint8_t* m = src.mask ? src.mask->topRow(y) : nullptr;
    const uint8_t* t = plan.table;
    switch (plan.layout) {
        case TiffLayout::Bilevel:
            if (tiffcode::isCcitt(plan.compression)) {
                // The CCITT coder takes one 0/1 byte per pixel instead of packed bits.
                for (uint32_t x = 0; x < w; ++x) out[x] = t[p[x]];
                return;
            }
            // The row is zeroed first because pixels are ORed in, with the leftmost pixel going to
            // bit 7 of each byte.
            std::memset(out, 0, (w + 7) / 8);
            for (uint32_t x = 0; x < w; ++x) out[x >> 3] |= uint8_t(t[p[x]] << (7 - (x & 7)));
            return;
        case TiffLayout::Palette4:
            // The even pixel goes to the high nibble.
            std::memset(out, 0, (w + 1) / 2);
            // The table holds only values below 16, so a nibble never reaches its neighbour.
            for (uint32_t x = 0; x < w; ++x) out[x >> 1] |= uint8_t(t[p[x]] << ((x & 1) ? 0 : 4));
            return;
        case TiffLayout::Grey:
        case TiffLayout::Palette8:
            // For both layouts, the table maps the index to the stored grey level or palette
            // index.
            for (uint32_t x = 0; x < w; ++x) out[x] = t[p[x]];
            return;
        case TiffLayout::GreyAlpha:
            for (uint32_t x = 0; x < w; ++x) {
                // Grey and alpha are interleaved, two bytes per pixel.
                out[2 * x] = t[p[x]];
                out[2 * x + 1] = m[x];
            }
            return;
        case TiffLayout::Rgb:
        case TiffLayout::RgbAlpha: {
            const uint32_t spp = plan.samplesPerPixel;
            // An indexed picture in an RGB layout is expanded through its palette.
            if (src.indexed()) {
                for (uint32_t x = 0; x < w; ++x) {
                    const uint32_t c = src.colour(p[x]);
                    // spp is 3 or 4 here, so the alpha byte, when there is one, stays free for the
                    // loop below.
                    uint8_t* q = out + size_t(x) * spp;
                    q[0] = Palette::red(c);
                    q[1] = Palette::green(c);
                    q[2] = Palette::blue(c);
                }
            } else if (spp == 3) {
                // Three-sample rows carry no alpha, so they are done once their triples are
                // swapped.
                swapTriples(out, p, w);
                return;
            } else {
                // The picture's three bytes are written in reverse order into the first three of
                // four samples.
                for (uint32_t x = 0; x < w; ++x) {
                    uint8_t* q = out + size_t(x) * 4;
                    q[0] = p[3 * x + 2];
                    q[1] = p[3 * x + 1];
                    q[2] = p[3 * x];
                }
            }
            // m is non-null only when the layout is RgbAlpha, because planTiff chose alpha from
            // the same fittingMask test.
            if (m)
                for (uint32_t x = 0; x < w; ++x) out[size_t(x) * 4 + 3] = m[x];
            return;
        }
    }
}

// Into a row of its own, so the loop runs on whole vectors.
void differenceRow(const uint8_t* __restrict row, uint8_t* __restrict out, uint32_t width, uint32_t spp) {
    // This is horizontal differencing modulo 256 per sample. For example, with spp 1 the row 10,
    // 12, 9 becomes 10, 2, 253.
    const size_t n = size_t(width) * spp;
    // The first pixel's samples are copied unchanged, and the `i < n` test stops this at zero
    // width.
    for (size_t i = 0; i < spp && i < n; ++i) out[i] = row[i];
    for (size_t i = spp; i < n; ++i) out[i] = uint8_t(row[i] - row[i - spp]);
}

// The ICC colour space a layout's samples are in.
bool iccSpaceMatches(const TiffRawEntry& e, TiffLayout layout) {
    // In an ICC profile header, bytes 16 to 19 name the data colour space, so a value shorter than
    // 20 bytes cannot be checked and is dropped.
    if (e.value.size() < 20) return false;
    const char* want = layout == TiffLayout::Bilevel || layout == TiffLayout::Grey || layout == TiffLayout::GreyAlpha
                           ? "GRAY"
                           : "RGB ";
    return std::memcmp(e.value.data() + 16, want, 4) == 0;
}

// Page-directory tags in this list or in 37377 to 37399 are copied from the source; every other
// page tag is either written fresh by write() or dropped.
bool keptInPage(uint16_t tag) {
    static constexpr uint16_t kKept[] = {270,   271,   272,   301,   305,   306,   315,   318,   319,   532,
                                         33421, 33422, 33423, 33432, 33434, 33437, 33723, 34675, 34850, 34852,
                                         34855, 34856, 34857, 34858, 34859, 34867, 37122, 37439};
    if (tag >= 37377 && tag <= 37399) return true;
    return std::find(std::begin(kKept), std::end(kKept), tag) != std::end(kKept);
}

// The single LONG is stored in little-endian byte order and labelled Intel to match.
TiffRawEntry longEntry(uint16_t parent, uint16_t tag, uint32_t value) {
    TiffRawEntry e{parent, tag, kTiffLong, 1, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                               uint8_t(value >> 24)},
                   TiffByteOrder::Intel};
    return e;
}

}  // namespace

TiffSaveOptions TiffSaveOptions::fromSettings() {
    TiffSaveOptions o;
    // Any nonzero stored value selects Motorola order.
    o.byteOrder = kByteOrder.get() ? TiffByteOrder::Motorola : TiffByteOrder::Intel;
    o.stripSize = kStripSize.get();
    o.compressionBilevel = kCompressionBilevel.get();
    o.compressionColour = kCompressionColour.get();
    // A nonzero setting gives BlackIsZero (photometric 1), and zero gives WhiteIsZero (0).
    o.blackIsZero = kPhotometric.get() != 0;
    // The predictor is on only when the stored value is exactly 2.
    o.predictor = kPredictor.get() == 2;
    o.t4Options = kT4Options.get();
    o.t6Options = kT6Options.get();
    o.jpeg = JpegCompressOptions::fromSettings();
    return o;
}

// Sizes 0 to 3 are byte budgets per strip; size 4 is no limit, which leaves the whole picture in
// one strip; any other value falls back to 8192.
uint32_t TiffSaveOptions::stripBytes() const {
    switch (stripSize) {
        case 0: return 4096;
        case 1: return 8192;
        case 2: return 16384;
        case 3: return 32768;
        case 4: return 0xFFFFFFFFu;
        default: return 8192;
    }
}

TiffPlan planTiff(const ImageDocument& document, const TiffSaveOptions& options) {
    const Image& image = document.image();
    const Palette& palette = paletteOf(image);
    const bool alpha = fittingMask(document) != nullptr;
    const bool indexed = image.bitsPerPixel() == 8;
    auto colour = [&](uint32_t i) { return i < palette.count() ? palette[i] & 0xFFFFFF : 0u; };

    // A picture can be bilevel only if it is indexed and has no alpha. It is then bilevel when
    // every palette entry is pure black or pure white, and grey when every entry has equal red,
    // green and blue.
    bool bilevel = indexed && !alpha, grey = indexed;
    for (uint32_t i = 0; i < palette.count(); ++i) {
        const uint32_t c = colour(i);
        bilevel = bilevel && (c == 0 || c == 0xFFFFFF);
        grey = grey && Palette::red(c) == Palette::green(c) && Palette::green(c) == Palette::blue(c);
    }

    TiffPlan plan;
    uint32_t code = bilevel ? options.compressionBilevel : options.compressionColour;
    // A code with no encoder here (6, old JPEG, among them) would label stored bytes wrongly.
    if (!isKnownCompression(code)) code = tiffcode::kNone;
    // CCITT codes take only bilevel pictures, and JPEG takes no alpha here; both fall back to no
    // compression.
    if (tiffcode::isCcitt(code) && !bilevel) code = tiffcode::kNone;
    if (code == tiffcode::kJpeg && alpha) code = tiffcode::kNone;
    const bool jpeg = code == tiffcode::kJpeg;
    plan.compression = uint16_t(code);

    const uint16_t greyPhotometric = options.blackIsZero ? 1 : 0;
    // A bilevel picture saved as JPEG falls through to the grey branch, since its palette also
    // passes the grey test.
    if (bilevel && !jpeg) {
        plan.layout = TiffLayout::Bilevel;
        plan.bitsPerSample = 1;
        plan.samplesPerPixel = 1;
        plan.photometric = greyPhotometric;
        // Every entry by its own colour; entries past the palette count as black.
        const uint8_t blackStored = options.blackIsZero ? 0 : 1;
        // With WhiteIsZero, black stores 1 and white stores 0; with BlackIsZero it is the other
        // way round.
        for (uint32_t i = 0; i < 256; ++i) plan.table[i] = colour(i) == 0 ? blackStored : uint8_t(1 - blackStored);
    } else if (grey) {
        plan.layout = alpha ? TiffLayout::GreyAlpha : TiffLayout::Grey;
        plan.samplesPerPixel = alpha ? 2 : 1;
        plan.photometric = greyPhotometric;
        for (uint32_t i = 0; i < 256; ++i) {
            // Red, green and blue are equal here, so blue alone gives the level. With WhiteIsZero
            // the level is inverted; for example, 200 is stored as 55.
            const uint8_t level = Palette::blue(colour(i));
            plan.table[i] = options.blackIsZero ? level : uint8_t(255 - level);
        }
    } else if (indexed && !alpha && !jpeg) {
        // Palettes of 16 entries or fewer use 4-bit indices; convertRow relies on the table
        // holding only values below 16 in that case.
        plan.layout = palette.count() <= 16 ? TiffLayout::Palette4 : TiffLayout::Palette8;
        plan.bitsPerSample = plan.layout == TiffLayout::Palette4 ? 4 : 8;
        plan.samplesPerPixel = 1;
        plan.photometric = 3;
        // Indices past the palette are stored as 0.
        for (uint32_t i = 0; i < 256; ++i) plan.table[i] = i < palette.count() ? uint8_t(i) : 0;
    } else {
        plan.layout = alpha ? TiffLayout::RgbAlpha : TiffLayout::Rgb;
        plan.samplesPerPixel = alpha ? 4 : 3;
        plan.photometric = 2;
    }
    // The predictor is used only with LZW on 8-bit samples, and write() tags it only for LZW.
    plan.predictor = options.predictor && code == tiffcode::kLzw && plan.bitsPerSample == 8;

    // The row size is at least 1 byte, so a zero-width picture does not divide by zero.
    const uint64_t rowBytes =
        std::max<uint64_t>(1, (uint64_t(plan.samplesPerPixel) * image.width() * plan.bitsPerSample + 7) / 8);
    // Fax strips in multiples of 4 rows; JPEG ones in whole 8-row blocks,
    // which libtiff insists on for every strip but the last.
    const uint64_t align = code == tiffcode::kCcittFax3 || code == tiffcode::kCcittFax4 ? 4 : jpeg ? 8 : 1;
    // The cap of height+align-1 lets rounding down to align still cover every row. For example,
    // with 10 rows, JPEG (align 8) and no byte limit, 17 rounds to 16, giving one strip. With
    // 3000-byte rows and an 8192-byte budget, 2 rows rise to 8.
    uint64_t r = std::min<uint64_t>(options.stripBytes() / rowBytes, uint64_t(image.height()) + align - 1);
    r = r < align ? align : r - r % align;
    // The value is capped at 32 bits for the RowsPerStrip LONG.
    plan.rowsPerStrip = uint32_t(std::min<uint64_t>(r, 0xFFFFFFFFu));
    return plan;
}

std::vector<TiffRawEntry> copyableTiffEntries(std::span<const TiffRawEntry> entries, const TiffPlan& plan,
                                              uint32_t width, uint32_t height) {
    std::vector<TiffRawEntry> out;
    for (const TiffRawEntry& e : entries) {
        switch (e.parent) {
            case 0:
                // Tag 274 is always written as one SHORT of 1, whatever value the source had.
                if (e.tag == 274) {
                    TiffRawEntry o{0, 274, kTiffShort, 1, {1, 0}, TiffByteOrder::Intel};
                    out.push_back(std::move(o));
                } else if (e.tag == 34675) {
                    // A profile is kept only if its colour space matches the layout being written,
                    // grey or RGB.
                    if (iccSpaceMatches(e, plan.layout)) out.push_back(e);
                } else if (e.tag == 301) {
                    // A transfer function is 2^bits values per colour channel.
                    const uint64_t n = uint64_t(1) << plan.bitsPerSample;
                    // Counts that do not match the new sample depth, either for one channel or for
                    // three, are dropped.
                    if (e.count == n || e.count == 3 * n) out.push_back(e);
                } else if (keptInPage(e.tag)) {
                    out.push_back(e);
                }
                break;
            case kTiffTagExifIFD:
                // Tags 40962 and 40963 are replaced by the written width and height as LONGs.
                if (e.tag == 40962)
                    out.push_back(longEntry(e.parent, e.tag, width));
                else if (e.tag == 40963)
                    out.push_back(longEntry(e.parent, e.tag, height));
                else if (e.tag != kTiffTagInteropIFD)
                    out.push_back(e);
                break;
            case kTiffTagGpsIFD:
            case kTiffTagInteropIFD: out.push_back(e); break;
            // Entries under any other parent are dropped.
            default: break;
        }
    }
    return out;
}

// This returns nothing for a null list. Only TiffTagInfo items with complete values are kept;
// truncated values are skipped.
std::vector<TiffRawEntry> tiffEntriesOfItems(const InfoItemList* items) {
    std::vector<TiffRawEntry> out;
    if (!items) return out;
    // Items keep their values in this machine's byte order.
    const TiffByteOrder host = std::endian::native == std::endian::little ? TiffByteOrder::Intel : TiffByteOrder::Motorola;
    for (const auto& item : *items) {
        const auto* tag = dynamic_cast<const TiffTagInfo*>(item.get());
        if (!tag || !tag->valueComplete()) continue;
        out.push_back({tag->parent(), tag->tag(), tag->type(), tag->count(), tag->valueBytes(), host});
    }
    return out;
}

void WriteTIFF::write(ImageDocument& document, Progress& progress) {
    const Image image = document.image();
    const uint32_t w = image.width(), h = image.height();
    const Source src{image, paletteOf(image), fittingMask(document)};
    const TiffPlan plan = planTiff(document, options_);
    const TiffByteOrder order = options_.byteOrder;

    // The strips.
    std::vector<uint8_t> jpegTables;
    const bool ccitt = tiffcode::isCcitt(plan.compression);
    // The packed size uses 64-bit arithmetic before narrowing, so a wide picture's bit count does
    // not overflow.
    const size_t packedRowBytes = (uint64_t(plan.samplesPerPixel) * w * plan.bitsPerSample + 7) / 8;
    const size_t rowBytes = ccitt ? w : packedRowBytes;
    // Rows [from, to) into strips of their own, each a stream of its own.
    struct Strips {
        std::unique_ptr<CompressionMethod> encoder;
        std::unique_ptr<MemoryDest> dest;
        std::vector<uint32_t> offsets, counts;
    };
    auto startStrips = [&](uint32_t rows) {
        Strips part;
        // Room for a quarter of the raw rows to start with: most pictures compress at least that far.
        part.dest = std::make_unique<MemoryDest>(uint64_t(rows) * packedRowBytes / 4);
        // Each part has its own encoder. Only one part exists for JPEG, because halves are used
        // only for LZW and deflate, so jpegTables has a single writer.
        part.encoder = makeEncoder(plan, options_, document.resolution(), jpegTables);
        part.encoder->setDest(part.dest.get());
        return part;
    };
    auto codeRows = [&](Strips& part, uint32_t from, uint32_t to, const std::atomic<bool>* stop) {
        // The buffer is at least one byte, so data() is valid at zero width.
        std::vector<uint8_t> row(std::max<size_t>(rowBytes, 1));
        std::vector<uint8_t> differences(plan.predictor ? row.size() : 0);
        for (uint32_t y = from; y < to; ++y) {
            // Strips start every rowsPerStrip rows counted from `from`; split is a multiple of
            // rowsPerStrip, so the two halves cut strips exactly where a single pass would.
            if ((y - from) % plan.rowsPerStrip == 0) {
                if (y != from) {
                    // Finishing the previous strip before its count is taken ensures that its
                    // final bytes are included.
                    part.encoder->finish(true);
                    part.counts.push_back(part.dest->used() - part.offsets.back());
                }
                part.offsets.push_back(part.dest->used());
                // The last strip of the range can be shorter than rowsPerStrip.
                part.encoder->begin(w, std::min(plan.rowsPerStrip, to - y));
            }
            convertRow(src, plan, y, row.data());
            const uint8_t* coded = row.data();
            if (plan.predictor) {
                differenceRow(row.data(), differences.data(), w, plan.samplesPerPixel);
                coded = differences.data();
            }
            part.encoder->encode(coded, uint32_t(rowBytes));
            // The helper thread polls its stop flag, while the calling thread reports progress; a
            // true result from either cancels the write.
            if (stop ? stop->load(std::memory_order_relaxed) : progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
        }
        // An empty range opens no strip, so there is none to finish.
        if (to > from) {
            part.encoder->finish(true);
            part.counts.push_back(part.dest->used() - part.offsets.back());
        }
        part.encoder->end();
    };

    // A large picture coded by LZW or deflate is coded in two halves at once,
    // the second by a helper thread into a block of its own; the strips and
    // the file are the same as coded in order.
    const uint32_t stripCount = h ? (h + plan.rowsPerStrip - 1) / plan.rowsPerStrip : 0;
    const bool lzwOrDeflate = plan.compression == tiffcode::kLzw || plan.compression == tiffcode::kDeflate;
    // Halves are used only with a helper thread worth having, LZW or deflate, at least 4 strips,
    // and 256 KiB or more of raw rows.
    const bool halves = HelperThread::worthwhile() && lzwOrDeflate && stripCount >= 4 &&
                        uint64_t(rowBytes) * h >= (uint64_t(256) << 10);
    // For example, 100 rows at 10 per strip make 10 strips, so the split falls at row 50.
    const uint32_t split = halves ? stripCount / 2 * plan.rowsPerStrip : h;
    Strips first = startStrips(split);
    Strips second;
    if (split < h) {
        second = startStrips(h - split);
        std::optional<HelperThread> helper;
        try {
            // If the thread cannot be created, helper stays empty and the second half is coded on
            // this thread afterwards.
            helper.emplace([&](const std::atomic<bool>& stop) { codeRows(second, split, h, &stop); });
        } catch (const std::system_error&) {
            // No thread to be had: both halves are coded here.
        }
        codeRows(first, 0, split, nullptr);
        if (!helper) {
            codeRows(second, split, h, nullptr);
        } else {
            // Progress is polled while waiting; a true result from wait means the user cancelled.
            if (helper->wait([&] { return progress.step(split, h); })) throw OUTFILEERROR::Cancelled;
            // An exception thrown in the helper is rethrown here, after it has finished.
            if (const std::exception_ptr failed = helper->failure()) std::rethrow_exception(failed);
            if (progress.step(h, h)) throw OUTFILEERROR::Cancelled;
        }
    } else {
        codeRows(first, 0, h, nullptr);
    }
    const uint64_t firstBytes = first.dest->used();
    const uint64_t codedBytes = firstBytes + (second.dest ? second.dest->used() : 0);
    std::vector<uint32_t> offsets = std::move(first.offsets), counts = std::move(first.counts);
    for (size_t i = 0; i < second.offsets.size(); ++i) {
        // The second part's offsets are shifted by the size of the first block, because the two
        // blocks are written back to back.
        offsets.push_back(uint32_t(std::min<uint64_t>(firstBytes + second.offsets[i], 0xFFFFFFFFu)));
        counts.push_back(second.counts[i]);
    }

    // The 8-byte header comes before the strip data, so every offset is shifted by 8 and the end
    // must fit in 32 bits.
    const uint64_t dataEnd = 8 + codedBytes;
    if (dataEnd > 0xFFFFFFFFu) throw OUTFILEERROR::OffsetTooLarge;
    for (uint32_t& o : offsets) o += 8;

    // The directory.
    TiffDirectoryWriter dir(order);
    // Entries given to the writer, else the tags of the file the document
    // was read from.
    const std::vector<TiffRawEntry> fromItems = copied_.empty() ? tiffEntriesOfItems(document.infoItems.get())
                                                                : std::vector<TiffRawEntry>{};
    // Entries given to the writer take precedence; copyableTiffEntries filters either source
    // against the new layout and size.
    for (TiffRawEntry& e : copyableTiffEntries(copied_.empty() ? fromItems : copied_, plan, w, h))
        dir.add(std::move(e));
    dir.addLong(0, 254, 0);
    dir.addLong(0, 256, w);
    dir.addLong(0, 257, h);
    // Four equal values are prepared, and only samplesPerPixel of them are written.
    const uint16_t bits[4] = {plan.bitsPerSample, plan.bitsPerSample, plan.bitsPerSample, plan.bitsPerSample};
    dir.addShorts(0, 258, {bits, plan.samplesPerPixel});
    dir.addShort(0, 259, plan.compression);
    dir.addShort(0, 262, plan.photometric);
    // Tag 266 is written as 1 only for CCITT codes.
    if (ccitt) dir.addShort(0, 266, 1);
    dir.addLongs(0, 273, offsets);
    dir.addShort(0, 277, plan.samplesPerPixel);
    dir.addLong(0, 278, plan.rowsPerStrip);
    dir.addLongs(0, 279, counts);

    const TiffResolution r = tiffResolution(document.resolution());
    const uint16_t unit = r.unit;
    uint32_t xr[2], yr[2];
    // Each resolution is stored as a numerator and a denominator, each within 32 bits.
    toTiffRational(r.x, &xr[0], &xr[1]);
    toTiffRational(r.y, &yr[0], &yr[1]);
    dir.addRationals(0, 282, xr);
    dir.addRationals(0, 283, yr);
    // Tag 284 is 1 because convertRow interleaves a pixel's samples.
    dir.addShort(0, 284, 1);
    // The T4 and T6 options are written exactly as configured, matching the bits ccittOptions
    // read.
    if (plan.compression == tiffcode::kCcittFax3) dir.addLong(0, 292, options_.t4Options);
    if (plan.compression == tiffcode::kCcittFax4) dir.addLong(0, 293, options_.t6Options);
    dir.addShort(0, 296, unit);
    if (plan.compression == tiffcode::kLzw) dir.addShort(0, 317, plan.predictor ? 2 : 1);
    if (plan.photometric == 3) {
        // The map has 2^bits entries per channel, as red, then green, then blue. Each 8-bit level
        // is scaled by 257 to 16 bits, so 255 becomes 65535 and 128 becomes 32896; entries past
        // the palette stay 0.
        const uint32_t n = 1u << plan.bitsPerSample;
        std::vector<uint16_t> map(3 * n, 0);
        for (uint32_t i = 0; i < n && i < src.palette.count(); ++i) {
            const uint32_t c = src.colour(i);
            map[i] = uint16_t(Palette::red(c) * 257);
            map[n + i] = uint16_t(Palette::green(c) * 257);
            map[2 * n + i] = uint16_t(Palette::blue(c) * 257);
        }
        dir.addShorts(0, 320, map);
    }
    // Unassociated alpha: the colour samples are not multiplied by it.
    if (src.mask) dir.addShort(0, 338, 2);
    // This holds the tables filled in by the JPEG encoder during coding.
    if (plan.compression == tiffcode::kJpeg) dir.addBytes(0, 347, kTiffUndefined, jpegTables);

    // The directory starts on an even offset; for example, data ending at 1001 puts the directory
    // at 1002, with one pad byte written below.
    const uint32_t dirOffset = uint32_t((dataEnd + 1) & ~uint64_t(1));
    const std::vector<uint8_t> directory = dir.layout(dirOffset);
    // The directory offset is already known, so the header can be written first and the whole file
    // goes out in one pass.
    const auto header = TiffDirectoryWriter::header(order, dirOffset);
    stream_.write(header.data(), header.size());
    stream_.write(first.dest->data(), first.dest->used());
    if (second.dest) stream_.write(second.dest->data(), second.dest->used());
    if (dirOffset != dataEnd) stream_.writeByte(0);
    stream_.write(directory.data(), directory.size());
    document.formatCode = "TIFF";
}

}  // namespace tabrix
