// Writes one image as PNG in the smallest colour type and depth that holds
// it, with its transparency, resolution and comment.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "codecs/zip/zip.h"
#include "core/fileinfo.h"
#include "core/image.h"
#include "core/settings.h"
#include "formats/png/png.h"

namespace tabrix {

namespace {

constinit const NumericSetting kSaveInterlace{"SaveOptions\\PNG\\Interlace"};
constinit const NumericSetting kSaveHistogram{"SaveOptions\\PNG\\Histogram"};
constinit const NumericSetting kSaveTime{"SaveOptions\\PNG\\Time"};
constinit const NumericSetting kSaveUseTRNS{"SaveOptions\\PNG\\UseTRNS"};
constinit const NumericSetting kSaveGrayPLTE{"SaveOptions\\PNG\\GrayPLTE"};

struct Pass {
    uint32_t row0, col0, rowStep, colStep;
};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {0, 4, 8, 8}, {4, 0, 8, 4}, {0, 2, 4, 4},
                            {2, 0, 4, 2}, {0, 1, 2, 2}, {1, 0, 2, 1}};
constexpr Pass kSinglePass = {0, 0, 1, 1};

// Smallest b (1-8) whose top b bits, repeated, give the grey value back.
uint32_t greyBits(uint8_t g) {
    // Tries each depth b from 1 upwards: keep the top b bits of g and copy them down until the
    // byte is full. For g = 0x55, b = 2 keeps 01, which spreads to 0x55 and matches, so the answer
    // is 2. For 0xFF, b = 1 already matches.
    for (uint32_t b = 1; b < 8; ++b) {
        uint32_t v = uint32_t(g >> (8 - b)) << (8 - b);
        for (uint32_t shift = b; shift < 8; shift += b) v |= v >> shift;
        if ((v & 0xFF) == g) return b;
    }
    return 8;
}

// Rounds a bit count up to a depth PNG allows for grey and palette samples. For example, 3 becomes
// 4 and 5 becomes 8.
uint32_t roundDepth(uint32_t bits) { return bits <= 1 ? 1 : bits <= 2 ? 2 : bits <= 4 ? 4 : 8; }

// The grey value that grey level `level` of depth d stands for.
uint8_t replicate(uint32_t level, uint32_t d) {
    // Spreads the level's d bits across the byte, as greyBits does. For example, level 2 at depth
    // 2 is 0x80, which becomes 0xA0 and then 0xAA (170).
    uint32_t v = level << (8 - d);
    for (uint32_t shift = d; shift < 8; shift += d) v |= v >> shift;
    return uint8_t(v);
}

class ChunkWriter {
public:
    explicit ChunkWriter(OutStream& s) : s_(s) {}
    // Writes length, type, data and CRC. The CRC covers the four type bytes and the data but not
    // the length. An empty body writes only the length, type and CRC.
    void chunk(const char* type, const std::vector<uint8_t>& data) {
        s_.write32BE(uint32_t(data.size()));
        PngCrc crc;
        crc.update(reinterpret_cast<const uint8_t*>(type), 4);
        crc.update(data.data(), data.size());
        s_.write(type, 4);
        if (!data.empty()) s_.write(data.data(), data.size());
        s_.write32BE(crc.result());
    }

private:
    OutStream& s_;
};

// Appends x in big-endian order, as PNG stores every multi-byte integer.
void put32(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 24));
    v.push_back(uint8_t(x >> 16));
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

// Holds the colour type, depth and transparency that choosePlan picks, along with the counts it
// gathered. writeHeaderChunks and writeImageData both read it. The defaults stand for 8-bit RGB
// with no tRNS.
struct Plan {
    uint8_t colourType = 2;
    uint32_t depth = 8;
    bool trns = false;
    // Type 3: the palette written (with the transparent entry appended).
    Palette palette;
    uint32_t transparentIndex = 0;
    uint8_t transparentGrey = 0;  // type 0, as a sample at the chosen depth
    uint32_t transparentRGB = 0;  // type 2
    // Indexed pictures: palette use by all pixels and by the opaque ones
    // (transparent pixels take the tRNS value), and the entries in use.
    std::array<uint32_t, 256> histogram{};
    std::array<uint32_t, 256> opaqueUse{};
    uint32_t entries = 0;

    // Samples per pixel for colour types 2, 6 and 4, and 1 for types 0 and 3. For example, type 3
    // at depth 4 gives 4 bits per pixel.
    uint32_t channels() const { return colourType == 2 ? 3 : colourType == 6 ? 4 : colourType == 4 ? 2 : 1; }
    uint32_t bitsPerPixel() const { return channels() * depth; }
};

// What the writer works from: the picture, its palette (grey when it has
// none) and its mask when the mask fits.
struct Source {
    Image image;
    Palette palette;
    const Image* mask = nullptr;
    // Pictures that are not 8 bits per pixel are read as three bytes per pixel, with the byte at
    // 3x+2 passed to makeColor first.
    bool indexed() const { return image.bitsPerPixel() == 8; }
    bool transparentAt(uint32_t x, uint32_t y) const { return mask && mask->topRow(y)[x] == 0; }
};

// An RGB colour no opaque pixel has, for tRNS in type 2.
bool freeColour(const Source& src, uint32_t* out) {
    const Image& image = src.image;
    // One bit for each of the 2^24 RGB colours, in 262144 words.
    std::vector<uint64_t> used((1u << 24) / 64);
    for (uint32_t y = 0; y < image.height(); ++y) {
        const uint8_t* p = image.topRow(y);
        for (uint32_t x = 0; x < image.width(); ++x) {
            // Transparent pixels are skipped, since the colour they hold is never shown.
            if (src.transparentAt(x, y)) continue;
            // Indexed values are masked to 24 bits so that only the RGB part is marked.
            const uint32_t c = src.indexed() ? src.palette[p[x]] & 0xFFFFFF
                                             : Palette::makeColor(p[3 * x + 2], p[3 * x + 1], p[3 * x]);
            used[c >> 6] |= uint64_t(1) << (c & 63);
        }
    }
    // Returns the lowest colour whose bit is clear. It fails only when opaque pixels use all 2^24
    // colours.
    for (uint32_t i = 0; i < used.size(); ++i)
        if (~used[i]) {
            *out = i * 64 + uint32_t(__builtin_ctzll(~used[i]));
            return true;
        }
    return false;
}

void countPaletteUse(const Source& src, Plan& plan) {
    const Image& image = src.image;
    const uint32_t w = image.width(), h = image.height();
    // entries starts at the palette size and rises to one past the highest index in use, so
    // indices beyond the palette are counted too.
    plan.entries = src.palette.count();
    if (!src.mask) {
        // Four tables so that runs of one index do not wait on one counter.
        std::array<std::array<uint32_t, 256>, 4> part{};
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* p = image.topRow(y);
            uint32_t x = 0;
            for (; x + 4 <= w; x += 4) {
                ++part[0][p[x]];
                ++part[1][p[x + 1]];
                ++part[2][p[x + 2]];
                ++part[3][p[x + 3]];
            }
            for (; x < w; ++x) ++part[0][p[x]];
        }
        for (uint32_t i = 0; i < 256; ++i) {
            // With no mask every pixel is opaque, so both tables get the same counts.
            plan.histogram[i] = plan.opaqueUse[i] = part[0][i] + part[1][i] + part[2][i] + part[3][i];
            if (plan.histogram[i]) plan.entries = std::max<uint32_t>(plan.entries, i + 1);
        }
        return;
    }
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = image.topRow(y);
        for (uint32_t x = 0; x < w; ++x) {
            ++plan.histogram[p[x]];
            if (!src.transparentAt(x, y)) ++plan.opaqueUse[p[x]];
            plan.entries = std::max<uint32_t>(plan.entries, p[x] + 1u);
        }
    }
}

// The smallest colour type and depth that hold the picture and its mask.
Plan choosePlan(const Source& src, const PngSaveOptions& options) {
    const Image& image = src.image;
    const Palette& palette = src.palette;
    const uint32_t w = image.width(), h = image.height();
    // tRNS can only give fully clear or fully opaque pixels, so any mask value other than 0 or 255
    // rules it out.
    bool binaryMask = src.mask != nullptr;
    if (src.mask)
        for (uint32_t y = 0; y < h && binaryMask; ++y) {
            const uint8_t* m = src.mask->row(y);
            for (uint32_t x = 0; x < w; ++x)
                if (m[x] != 0 && m[x] != 255) binaryMask = false;
        }
    bool wantTRNS = src.mask && options.useTRNS && binaryMask;

    Plan plan;
    if (!src.indexed()) {
        // If every RGB colour is taken by an opaque pixel, no colour is left to mark as
        // transparent, so the mask goes out as an alpha channel (type 6).
        if (wantTRNS && !freeColour(src, &plan.transparentRGB)) wantTRNS = false;
        plan.trns = wantTRNS;
        plan.colourType = src.mask && !wantTRNS ? 6 : 2;
        return plan;
    }
    countPaletteUse(src, plan);
    const uint32_t entries = plan.entries;
    bool grey = true;
    // Every entry up to entries must be grey, used or not. Indices past the palette stand for
    // black, which counts as grey.
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t c = i < palette.count() ? palette[i] : 0;
        grey = grey && Palette::red(c) == Palette::green(c) && Palette::green(c) == Palette::blue(c);
    }
    auto greyOf = [&](uint32_t i) { return i < palette.count() ? Palette::blue(palette[i]) : uint8_t(0); };
    // A mask that tRNS cannot carry needs an alpha channel: grey plus alpha (type 4) or RGBA (type
    // 6), at depth 8.
    if (src.mask && !wantTRNS) {
        plan.colourType = grey ? 4 : 6;
        return plan;
    }
    // With tRNS, one more palette slot is needed for the transparent entry. The bit count then
    // starts at 1 and grows until 2^bits covers n. For example, n = 5 needs 3 bits, which rounds
    // to depth 4.
    const uint32_t n = entries + (wantTRNS ? 1 : 0);
    uint32_t bits = 1;
    while ((1u << bits) < n) ++bits;
    bits = roundDepth(bits);
    bool useGrey = grey;
    if (grey) {
        uint32_t d = 1;
        for (uint32_t i = 0; i < entries; ++i)
            if ((wantTRNS ? plan.opaqueUse[i] : plan.histogram[i]) > 0) d = std::max(d, greyBits(greyOf(i)));
        d = roundDepth(d);
        if (wantTRNS) {
            // The lowest level of the depth no opaque pixel shows; a deeper
            // depth when every level is taken.
            bool found = false;
            // Tries each level at depth d, then at twice the depth, up to 8. The break stops d
            // from doubling once a level is found, so d stays the depth of that level. If all 256
            // levels at depth 8 are taken, grey cannot carry the transparency.
            for (; !found && d <= 8; d *= 2) {
                for (uint32_t level = 0; level < (1u << d) && !found; ++level) {
                    const uint8_t g = replicate(level, d);
                    bool taken = false;
                    for (uint32_t i = 0; i < entries && !taken; ++i) taken = plan.opaqueUse[i] && greyOf(i) == g;
                    if (!taken) {
                        plan.transparentGrey = uint8_t(level);
                        found = true;
                    }
                }
                if (found) break;
            }
            if (!found) useGrey = false;
        }
        if (useGrey) {
            plan.depth = d;
            if (options.grayPLTE && n <= 256) {
                // Rough sizes before compression: packed pixel bytes plus the tRNS chunk for grey,
                // against packed indices plus palette and tRNS costs. The palette wins only when
                // strictly smaller.
                const uint64_t greySize = (uint64_t(w) * d + 7) / 8 * h + (wantTRNS ? 14 : 0);
                const uint64_t paletteSize =
                    (uint64_t(w) * bits + 7) / 8 * h + (3 * n + 6) * 2 + (wantTRNS ? 12 + n : 0);
                if (paletteSize < greySize) useGrey = false;
            }
        }
    }
    if (useGrey) {
        plan.colourType = 0;
        plan.trns = wantTRNS;
    } else if (n > 256) {
        if (wantTRNS && !freeColour(src, &plan.transparentRGB)) wantTRNS = false;
        plan.colourType = 2;
        plan.depth = 8;
        plan.trns = wantTRNS;
    } else {
        plan.colourType = 3;
        plan.depth = bits;
        plan.trns = wantTRNS;
        // Entries past the source palette are written as black. The transparent entry goes at
        // index entries, right after them.
        for (uint32_t i = 0; i < entries; ++i) plan.palette.append(i < palette.count() ? palette[i] : 0u);
        if (wantTRNS) {
            plan.transparentIndex = entries;
            plan.palette.append(0u);
        }
    }
    return plan;
}

// IHDR, PLTE, tRNS, hIST and pHYs: everything before the image data.
void writeHeaderChunks(ChunkWriter& chunks, const Source& src, const Plan& plan, const Resolution& r,
                       const PngSaveOptions& options) {
    const uint32_t w = src.image.width(), h = src.image.height();
    // The IHDR body is width, height, depth, colour type, compression method 0, filter method 0
    // and the interlace flag.
    std::vector<uint8_t> body;
    put32(body, w);
    put32(body, h);
    body.push_back(uint8_t(plan.depth));
    body.push_back(plan.colourType);
    body.push_back(0);
    body.push_back(0);
    body.push_back(options.interlace ? 1 : 0);
    chunks.chunk("IHDR", body);

    if (plan.colourType == 3) {
        body.clear();
        for (uint32_t i = 0; i < plan.palette.count(); ++i) {
            body.push_back(Palette::red(plan.palette[i]));
            body.push_back(Palette::green(plan.palette[i]));
            body.push_back(Palette::blue(plan.palette[i]));
        }
        chunks.chunk("PLTE", body);
    }
    if (plan.trns) {
        body.clear();
        // Grey and RGB tRNS hold 16-bit samples, written as a zero high byte and an 8-bit value.
        if (plan.colourType == 0) {
            body = {0, plan.transparentGrey};
        } else if (plan.colourType == 2) {
            body = {0, Palette::red(plan.transparentRGB), 0, Palette::green(plan.transparentRGB), 0,
                    Palette::blue(plan.transparentRGB)};
        } else {
            // Palette tRNS lists an alpha for each entry up to the transparent one: 255 for every
            // earlier entry and 0 for the last.
            body.assign(plan.transparentIndex + 1, 255);
            body.back() = 0;
        }
        chunks.chunk("tRNS", body);
    }
    if (options.histogram && plan.colourType == 3) {
        std::vector<uint32_t> counts(plan.palette.count(), 0);
        // With tRNS, each entry counts only its opaque pixels. The transparent entry gets all the
        // rest, that is, the pixel count minus the opaque total.
        for (uint32_t i = 0; i < plan.entries; ++i) counts[i] = plan.trns ? plan.opaqueUse[i] : plan.histogram[i];
        if (plan.trns) counts[plan.transparentIndex] = w * h - [&] {
            uint32_t sum = 0;
            for (uint32_t i = 0; i < plan.entries; ++i) sum += plan.opaqueUse[i];
            return sum;
        }();
        uint32_t shift = 0;
        while ((counts[0] >> shift) > 0xFFFF) ++shift;
        body.clear();
        for (uint32_t c : counts) {
            uint32_t v = std::min<uint32_t>(c >> shift, 0xFFFF);
            // A used entry whose count drops to zero after the shift is kept at 1, so it still
            // shows as used.
            if (c && !v) v = 1;
            body.push_back(uint8_t(v >> 8));
            body.push_back(uint8_t(v));
        }
        chunks.chunk("hIST", body);
    }
    // pHYs stores pixels per metre. Inch values are divided by 0.0254, so 72 per inch becomes
    // about 2834.6, which rounds to 2835.
    double x = r.x, y = r.y;
    if (r.unit == ResolutionUnit::Inch) {
        x /= 0.0254;
        y /= 0.0254;
    }
    // Negative or zero values become 0, and values too large for 32 bits are clamped to the
    // maximum.
    auto toU32 = [](double v) { return v <= 0 ? 0u : v >= 4294967295.0 ? 4294967295u : uint32_t(std::lround(v)); };
    body.clear();
    put32(body, toU32(x));
    put32(body, toU32(y));
    // Unit byte 1 means metres. With no unit the values give only the aspect ratio.
    body.push_back(r.unit == ResolutionUnit::None ? 0 : 1);
    chunks.chunk("pHYs", body);
}

// The rows of every pass, built in the plan's type, filtered and deflated
// into IDAT chunks.
void writeImageData(OutStream& s, const Source& src, const Plan& plan, bool interlace, Progress& progress) {
    const Image& image = src.image;
    const Palette& palette = src.palette;
    const Image* mask = src.mask;
    const uint32_t w = image.width(), h = image.height();
    const uint32_t channels = plan.channels(), bitsPerPixel = plan.bitsPerPixel();
    // Whole bytes per pixel, at least 1. The filters use this as the distance to the byte on the
    // left, so sub-byte depths also count as 1.
    const uint32_t bpp = (bitsPerPixel + 7) / 8;

    WritePNG::deflateRows::PNGDataDest dest(s);
    auto zip = std::make_unique<ZIPCompress>(9, 8, 15, 8, 0);
    zip->setDest(&dest);
    zip->begin(w, h);
    // Rows carry bpp zero bytes in front so the filters see zero on the left.
    const size_t rowBytes = (uint64_t(w) * bitsPerPixel + 7) / 8;
    std::vector<uint8_t> previous(bpp + rowBytes), current(bpp + rowBytes);
    // One filter-type byte plus the row. best holds the chosen filtering and trial holds the one
    // being tried.
    std::vector<uint8_t> best(rowBytes + 1), trial(rowBytes + 1);
    // For indexed pictures saved at depths below 8: each index's sample.
    uint8_t lowDepthTable[256];
    const uint8_t* lowDepthMap = nullptr;
    // For indexed sources written below depth 8, each index maps to its sample. Grey keeps the top
    // depth bits of the grey value, and palette keeps the index's low depth bits.
    if (src.indexed() && plan.depth < 8 && (plan.colourType == 0 || plan.colourType == 3)) {
        for (uint32_t v = 0; v < 256; ++v) {
            const uint32_t rgb = v < palette.count() ? palette[v] : 0;
            lowDepthTable[v] = plan.colourType == 0 ? uint8_t(uint32_t(Palette::blue(rgb)) >> (8 - plan.depth))
                                                    : uint8_t(v & ((1u << plan.depth) - 1));
        }
        lowDepthMap = lowDepthTable;
    }
    // Only types 0, 2, 4 and 6 at depth 8 try filters. Palette and packed rows always go
    // unfiltered (filter 0).
    const bool adaptive = plan.colourType != 3 && plan.depth >= 8;
    uint32_t done = 0, total = 0;
    const uint32_t passes = interlace ? 7 : 1;
    for (uint32_t p = 0; p < passes; ++p) {
        const Pass& pass = interlace ? kAdam7[p] : kSinglePass;
        // Counts the rows of every pass that is not empty, for progress. For example, with h = 10,
        // the pass starting at row 4 with step 8 has (10-4+7)/8 = 1 row.
        if (pass.col0 < w && pass.row0 < h) total += (h - pass.row0 + pass.rowStep - 1) / pass.rowStep;
    }
    for (uint32_t p = 0; p < passes; ++p) {
        const Pass& pass = interlace ? kAdam7[p] : kSinglePass;
        if (pass.col0 >= w || pass.row0 >= h) continue;
        // Pixels in this pass's row. For example, w = 10, col0 = 1 and step 2 give 5 columns: 1,
        // 3, 5, 7 and 9.
        const uint32_t count = (w - pass.col0 + pass.colStep - 1) / pass.colStep;
        const uint32_t bytes = uint32_t((uint64_t(count) * bitsPerPixel + 7) / 8);
        // The first row of each pass has no row above it, so the filters must see zeros there.
        std::fill(previous.begin(), previous.end(), 0);
        for (uint32_t y = pass.row0; y < h; y += pass.rowStep) {
            uint8_t* row = current.data() + bpp;
            // The packed cases OR bits into the row, so the row must start at zero.
            std::fill(row, row + bytes, 0);
            const uint8_t* from = image.topRow(y);
            const uint8_t* m = mask ? mask->topRow(y) : nullptr;
            uint32_t x = pass.col0;
            // The table cannot show transparency, so a masked row goes through the per-pixel
            // switch instead.
            const bool packedByTable = lowDepthMap && !m;
            if (packedByTable) {
                // Indexed source to packed samples through one table.
                const uint32_t perByte = 8 / plan.depth;
                for (uint32_t i = 0; i < count; i += perByte) {
                    uint32_t packed = 0;
                    const uint32_t n = std::min(perByte, count - i);
                    for (uint32_t k = 0; k < n; ++k, x += pass.colStep)
                        packed |= uint32_t(lowDepthMap[from[x]]) << (8 - plan.depth * (k + 1));
                    row[i / perByte] = uint8_t(packed);
                }
            }
            // When the table has already filled the row, the loop starts at count and does
            // nothing.
            for (uint32_t i = packedByTable ? count : 0; i < count; ++i, x += pass.colStep) {
                const bool clear = m && m[x] == 0;
                uint32_t rgb = src.indexed() ? (from[x] < palette.count() ? palette[from[x]] : 0)
                                             : Palette::makeColor(from[3 * x + 2], from[3 * x + 1], from[3 * x]);
                switch (plan.colourType) {
                case 0: {
                    // A transparent pixel takes the level that choosePlan found unused by any
                    // opaque pixel.
                    const uint32_t v = clear && plan.trns ? plan.transparentGrey
                                                          : uint32_t(Palette::blue(rgb)) >> (8 - plan.depth);
                    const uint32_t perByte = 8 / plan.depth;
                    row[i / perByte] |= uint8_t(v << (8 - plan.depth * (i % perByte + 1)));
                    break;
                }
                case 3: {
                    const uint32_t v = clear && plan.trns ? plan.transparentIndex : from[x];
                    const uint32_t perByte = 8 / plan.depth;
                    row[i / perByte] |= uint8_t(v << (8 - plan.depth * (i % perByte + 1)));
                    break;
                }
                case 4:
                    row[2 * i] = Palette::blue(rgb);
                    // Type 4 is chosen only when a mask exists, and the mask byte becomes the
                    // alpha sample.
                    row[2 * i + 1] = m[x];
                    break;
                default: {
                    if (clear && plan.trns) rgb = plan.transparentRGB;
                    uint8_t* q = row + size_t(i) * channels;
                    q[0] = Palette::red(rgb);
                    q[1] = Palette::green(rgb);
                    q[2] = Palette::blue(rgb);
                    if (plan.colourType == 6) q[3] = m[x];
                    break;
                }
                }
            }
            best[0] = 0;
            std::memcpy(best.data() + 1, row, bytes);
            if (adaptive) {
                // The unfiltered row is scored first, so a filter is kept only if it scores
                // strictly lower.
                uint64_t bestScore = pngFilterScore(row, bytes);
                for (uint8_t f = 1; f <= 4; ++f) {
                    filterPngRow(f, row, previous.data() + bpp, trial.data() + 1, bytes, bpp);
                    const uint64_t score = pngFilterScore(trial.data() + 1, bytes);
                    if (score < bestScore) {
                        bestScore = score;
                        trial[0] = f;
                        // The winner's type is written before the swap. The swap keeps it in best
                        // without copying, and hands the old buffer back to trial for the next
                        // filter.
                        std::swap(best, trial);
                    }
                }
            }
            zip->encode(best.data(), bytes + 1);
            // Filters work from the unfiltered row above, so previous keeps the raw row and not
            // the filtered bytes.
            std::memcpy(previous.data() + bpp, row, bytes);
            // Stops the write by throwing when progress asks to cancel.
            if (progress.step(++done, total)) throw OUTFILEERROR::Cancelled;
        }
    }
    zip->finish(true);
    zip->end();
}

}  // namespace

PngSaveOptions PngSaveOptions::fromSettings() {
    PngSaveOptions o;
    o.interlace = kSaveInterlace.enabled();
    o.histogram = kSaveHistogram.enabled();
    o.time = kSaveTime.enabled();
    o.useTRNS = kSaveUseTRNS.enabled();
    o.grayPLTE = kSaveGrayPLTE.enabled();
    return o;
}

WritePNG::deflateRows::PNGDataDest::PNGDataDest(OutStream& stream, uint32_t chunkBytes)
    : stream_(stream), buffer_(std::max<uint32_t>(chunkBytes, 1)) {
    ownCursor = buffer_.data();
    windowEnd = buffer_.data() + buffer_.size();
    total = uint32_t(buffer_.size());
}

// Writes the buffered deflate output as one IDAT chunk, with its CRC over the type and data. Then
// it resets the cursor so the next output fills the buffer from the start. An empty buffer writes
// no chunk.
void WritePNG::deflateRows::PNGDataDest::flush() {
    const uint32_t n = uint32_t(cursor() - buffer_.data());
    if (n) {
        PngCrc crc;
        crc.update(reinterpret_cast<const uint8_t*>("IDAT"), 4);
        crc.update(buffer_.data(), n);
        stream_.write32BE(n);
        stream_.writeText("IDAT");
        stream_.write(buffer_.data(), n);
        stream_.write32BE(crc.result());
        total += n;
    }
    cursor() = buffer_.data();
}

// Writes whatever compressed data is still buffered.
void WritePNG::deflateRows::PNGDataDest::end() { flush(); }

void WritePNG::write(ImageDocument& document, Progress& progress) {
    Source src;
    src.image = document.image();
    const uint32_t w = src.image.width(), h = src.image.height();
    const Image& mask = document.alphaMask;
    // The mask is used only if it matches the picture's size and is 8 bits per pixel. Otherwise
    // the picture is written opaque.
    if (mask.hasPixels() && mask.width() == w && mask.height() == h && mask.bitsPerPixel() == 8) src.mask = &mask;
    // An indexed picture with no palette is read as grey levels.
    src.palette = src.indexed() && src.image.palette().empty() ? GreyPalette() : src.image.palette();
    const Plan plan = choosePlan(src, options_);

    OutStream& s = stream_;
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    s.write(kSignature, 8);
    ChunkWriter chunks(s);
    // Order matters: the header chunks must come before the IDAT chunks from writeImageData. tIME,
    // tEXt and IEND follow.
    writeHeaderChunks(chunks, src, plan, document.resolution(), options_);
    writeImageData(s, src, plan, options_.interlace, progress);

    std::vector<uint8_t> body;
    if (options_.time) {
        // tIME is in UTC, with a full year and months counted from 1.
        const std::time_t now = std::time(nullptr);
        std::tm t{};
        gmtime_r(&now, &t);
        const uint32_t year = uint32_t(t.tm_year + 1900);
        body = {uint8_t(year >> 8), uint8_t(year),         uint8_t(t.tm_mon + 1), uint8_t(t.tm_mday),
                uint8_t(t.tm_hour), uint8_t(t.tm_min), uint8_t(t.tm_sec)};
        chunks.chunk("tIME", body);
    }
    if (const FileComment* comment = findComment(document)) {
        const std::string& text = comment->text();
        // The tEXt body is the keyword "Comment", a zero separator, then the text.
        body.assign({'C', 'o', 'm', 'm', 'e', 'n', 't', 0});
        body.insert(body.end(), text.begin(), text.end());
        chunks.chunk("tEXt", body);
    }
    chunks.chunk("IEND", {});
    document.formatCode = "PNG ";
}

}  // namespace tabrix
