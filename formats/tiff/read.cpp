// Reads one page of a TIFF file: the directory chain for the page count, the
// page's tags, then its strips or tiles through the codec the compression
// names, every sample reduced to 8 bits and converted to the picture.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "codecs/ccitt/ccitt.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/lzw/lzw.h"
#include "codecs/packbits/packbits.h"
#include "codecs/tiffonly/tiffonly.h"
#include "codecs/zip/zip.h"
#include "core/checked.h"
#include "core/helper_thread.h"
#include "core/image.h"
#include "core/pixel_rows.h"
#include "core/strings.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_items.h"
#include "formats/tiff/tiff_directory.h"

namespace tabrix {

ReadTIFF_DataSource::ReadTIFF_DataSource(InStream& stream, int64_t offset, uint64_t length, bool reverseBits)
    : stream_(stream), left_(length), bounded_(length != 0), reverse_(reverseBits) {
    stream_.seek(offset);
    // A unit already in memory is decoded where it lies, without a copy;
    // decoders only read their source window.
    const uint8_t* whole = bounded_ && !reverse_ && length <= UINT32_MAX ? stream_.inMemory(offset, length) : nullptr;
    if (whole) {
        ownCursor = const_cast<uint8_t*>(whole);
        windowEnd = ownCursor + length;
        total = uint32_t(length);
        left_ = 0;
        inMemory_ = true;
        return;
    }
    if (!reverse_) cursorRef = &stream.bufferCursor();
    else ownCursor = buffer_;
    windowEnd = cursor();
}

uint32_t ReadTIFF_DataSource::fill() {
    if (bounded_ && left_ == 0) throw INFILEERROR::EndOfFile;
    if (!reverse_) {
        try {
            if (stream_.available() == 0) stream_.refillBuffer();
        } catch (...) {
            windowEnd = cursor();
            throw;
        }
        uint64_t n = stream_.available();
        if (bounded_) n = std::min(n, left_);
        windowEnd = cursor() + n;
        left_ -= bounded_ ? n : 0;
        total += uint32_t(n);
        return uint32_t(n);
    }
    if (stream_.available() == 0) stream_.refillBuffer();
    uint64_t n = std::min<uint64_t>(stream_.available(), sizeof buffer_);
    if (bounded_) n = std::min(n, left_);
    const uint8_t* in = stream_.cursor();
    for (uint64_t i = 0; i < n; ++i) buffer_[i] = kBitReverse[in[i]];
    stream_.advance(size_t(n));
    ownCursor = buffer_;
    windowEnd = buffer_ + n;
    left_ -= bounded_ ? n : 0;
    total += uint32_t(n);
    return uint32_t(n);
}

void ReadTIFF_DataSource::end() {
    if (!reverse_ && !inMemory_) cursor() = windowEnd;
}

namespace {

constexpr uint32_t kMaxSamples = 256;
// Above this many bytes a picture must be one the file could fill, at the
// most its compression can expand data.
constexpr uint64_t kPlausibilityFloor = uint64_t(64) << 20;

uint64_t maxExpansion(uint32_t compression) {
    switch (compression) {
        case 1: return 1;
        case 32773: return 64;           // two bytes give at most 128
        case 8: case 32946: return 1032;  // deflate's limit
        case 5: return 4096;             // a 9-bit code gives at most a 4096-byte string
        default: return 16384;           // fax codes: a whole white row in a bit or two
    }
}

enum class Layout { Bits, BytePerSample, Float };

struct PageState {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> bitsPerSample;
    uint32_t samplesPerPixel = 1;
    uint32_t compression = 1;
    int32_t photometric = -1;
    uint32_t fillOrder = 1;
    uint32_t planar = 1;
    uint32_t predictor = 1;
    uint32_t orientation = 1;
    bool mirror = false, flipRows = false, transpose = false;
    int64_t rowsPerStrip = -1;
    uint32_t tileWidth = 0, tileLength = 0;
    double xResolution = 0, yResolution = 0;
    uint32_t resolutionUnit = 2;
    uint32_t t4Options = 0, t6Options = 0;
    std::vector<uint32_t> extraSamples, sampleFormat;
    std::vector<double> sMin, sMax;
    std::vector<uint32_t> colorMap;
    std::vector<uint8_t> jpegTables;
    double yCbCr[3] = {0.299, 0.587, 0.114};
    double referenceBlackWhite[6] = {0, 255, 128, 255, 128, 255};
    uint32_t subH = 2, subV = 2;
    bool wang = false;
    uint32_t jpegInterchange = 0, jpegInterchangeLength = 0, jpegRestart = 0;
    std::vector<uint32_t> jpegQ, jpegDC, jpegAC;  // offsets, one per sample
};

void setOrientation(PageState& st, uint32_t o) {
    st.orientation = o;
    static const bool kFlags[9][3] = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                      {1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {0, 0, 1}};
    const uint32_t i = o <= 8 ? o : 1;
    st.mirror = kFlags[i][0];
    st.flipRows = kFlags[i][1];
    st.transpose = kFlags[i][2];
}

bool acceptedCompression(uint32_t c) {
    return (c >= 1 && c <= 8) || c == 32766 || c == 32771 || c == 32773 || c == 32809 || c == 32946 ||
           c == 34676 || c == 34677;
}

uint8_t clampByte(double v) {
    if (!(v > 0)) return 0;  // NaN too
    if (v >= 255) return 255;
    return uint8_t(v);
}

// CIE L*a*b* (D65) to sRGB bytes.
void labToRgb(uint8_t L8, int8_t a8, int8_t b8, uint8_t* rgb) {
    const double L = L8 * 100.0 / 255.0, a = a8, b = b8;
    const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
    auto inv = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
    const double X = 0.95047 * inv(fx), Y = inv(fy), Z = 1.08883 * inv(fz);
    const double lin[3] = {3.2406 * X - 1.5372 * Y - 0.4986 * Z, -0.9689 * X + 1.8758 * Y + 0.0415 * Z,
                           0.0557 * X - 0.2040 * Y + 1.0570 * Z};
    for (int c = 0; c < 3; ++c) {
        double v = std::clamp(lin[c], 0.0, 1.0);
        v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        rgb[c] = uint8_t(std::lround(v * 255));
    }
}

class Reader {
public:
    Reader(InStream& s, ImageDocument& doc, ReadProgress& progress)
        : s_(s), doc_(doc), progress_(progress), unitStream_(&s), rowProgress_(&progress) {}
    void run();

private:
    void interpret(TiffDirectoryReader& dir);
    std::string asciiValue(const TiffEntry& e);
    void readUnits(TiffDirectoryReader& dir);
    void prepare();
    void decodePage(bool rangePass);
    bool decodeHalvesTogether();
    void decodeUnit(uint32_t index, uint32_t plane, uint32_t x0, uint32_t y0, uint32_t rows, uint32_t bandStride,
                    bool emitEachRow, bool rangePass);
    void unpackRow(uint8_t* raw, uint32_t plane, uint32_t x0, uint32_t columns, uint8_t* band, bool rangePass);
    void expandYCbCr(const uint8_t* raw, uint32_t x0, uint32_t columns, uint32_t rows, uint8_t* band,
                     uint32_t bandStride);
    void emitRow(uint32_t y, const uint8_t* samples);
    void blankRest();
    std::unique_ptr<DecompressionMethod> makeDecoder();
    void readOldJpegTables();
    void readAt(uint32_t offset, uint8_t* out, uint32_t n);
    void makeYCbCrTables();
    // YCbCr to RGB in 16.16 fixed point, codes first scaled by
    // ReferenceBlackWhite: the arithmetic of libtiff, whose results the
    // files' other readers show.
    int32_t yTab_[256], crR_[256], cbB_[256];
    int64_t crG_[256], cbG_[256];
    OldJpegTables oldTables_{};
    // A copy of the reader (the helper of a page decoded in two halves)
    // starts without a decoder and makes its own.
    struct DecoderSlot {
        std::unique_ptr<DecompressionMethod> codec;
        DecoderSlot() = default;
        DecoderSlot(const DecoderSlot&) {}
        DecoderSlot& operator=(const DecoderSlot&) = delete;
    };
    DecoderSlot decoder_;
    bool interchange_ = false;  // old-style JPEG as one complete stream
    uint32_t sampleTableIndex(uint32_t s) const { return std::min<uint32_t>(s, 4); }

    InStream& s_;
    ImageDocument& doc_;
    ReadProgress& progress_;
    // Where the units' bytes come from and where finished rows are reported:
    // the page's own stream and receiver, or the helper's.
    InStream* unitStream_;
    ReadProgress* rowProgress_;
    PageState st_;
    TiffByteOrder order_ = TiffByteOrder::Intel;
    int64_t fileSize_ = 0;

    std::vector<uint32_t> offsets_, counts_;
    uint32_t bits_ = 8;         // bits of every sample as stored
    uint32_t tableBits_ = 8;    // bits the sample tables map from
    Layout layout_ = Layout::Bits;
    uint32_t channels_ = 1;     // 1 grey or palette, 3 colour
    uint32_t colourSamples_ = 1;
    int32_t alphaSample_ = -1;
    bool associatedAlpha_ = false;
    int32_t effPhotometric_ = 1;  // what the decoded samples are
    bool tiled_ = false;
    uint32_t unitWidth_ = 0, unitRows_ = 0, across_ = 1, down_ = 1, planes_ = 1;
    uint32_t rowSamples_ = 1;  // samples of one pixel in a unit row
    // Samples of a pixel kept for conversion: colour and alpha, not the
    // extra samples nobody shows, so a file cannot make the rows wide.
    uint32_t bandSamples_ = 1;
    uint64_t rowBytes_ = 0;
    bool ycbcrBlocks_ = false;
    bool wideIndex_ = false;
    std::vector<uint16_t> wide_;  // full palette indices, one per pixel of the band
    std::vector<uint8_t> wideMap_;  // red, green, blue of every index
    uint8_t table_[5][256];
    std::vector<double> fMin_, fMax_;
    bool floatRangeKnown_ = false;

    RowWriter pixels_, alpha_;
    uint32_t outWidth_ = 0, outHeight_ = 0;
    uint32_t rowsDone_ = 0;
    bool unfilled_ = false;
    uint32_t outRowBytes_ = 0;
    std::vector<uint8_t> pixelRow_, alphaRow_, raw_, band_;
    std::vector<uint64_t> values_;
};

std::string Reader::asciiValue(const TiffEntry& e) {
    const uint32_t n = std::min<uint32_t>(e.count, 1024);
    if (e.inlineValue()) return std::string(reinterpret_cast<const char*>(e.field), n);
    const uint8_t* f = e.field;
    const uint32_t at = order_ == TiffByteOrder::Intel
                            ? uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 24
                            : uint32_t(f[3]) | uint32_t(f[2]) << 8 | uint32_t(f[1]) << 16 | uint32_t(f[0]) << 24;
    std::string text(n, '\0');
    const int64_t back = s_.tell();
    s_.seek(at);
    s_.read(text.data(), n);
    s_.seek(back);
    return text;
}

void Reader::interpret(TiffDirectoryReader& dir) {
    const TiffEntry& e = dir.current();
    switch (e.tag) {
        case 256: st_.width = dir.integer().value_or(0); break;
        case 257: st_.height = dir.integer().value_or(0); break;
        case 258: {
            st_.bitsPerSample = dir.integers(kMaxSamples);
            for (uint32_t b : st_.bitsPerSample)
                if (b == 0) throw TIFFERROR::BitsPerSampleZero;
            break;
        }
        case 259:
            st_.compression = dir.integer().value_or(1);
            if (!acceptedCompression(st_.compression)) throw TIFFERROR::UnsupportedCompression;
            break;
        case 262: {
            const uint32_t p = dir.integer().value_or(0xFFFFFFFF);
            if (!(p <= 3 || p == 5 || p == 6 || p == 8 || p == 32844 || p == 32845))
                throw TIFFERROR::UnsupportedPhotometry;
            st_.photometric = int32_t(p);
            break;
        }
        case 266:
            st_.fillOrder = dir.integer().value_or(0);
            if (st_.fillOrder != 1 && st_.fillOrder != 2) throw TIFFERROR::UnsupportedFillOrder;
            break;
        case 274: setOrientation(st_, dir.integer().value_or(1)); break;
        case 277:
            st_.samplesPerPixel = dir.integer().value_or(0);
            if (st_.samplesPerPixel == 0 || st_.samplesPerPixel > kMaxSamples) throw TIFFERROR::SamplesPerPixel;
            break;
        case 278: {
            const auto r = dir.integer();
            if (r) st_.rowsPerStrip = *r;
            break;
        }
        case 282:
        case 283:
            if (e.type == kTiffRational && e.count > 0)
                (e.tag == 282 ? st_.xResolution : st_.yResolution) = dir.doubles(1).front();
            break;
        case 284:
            st_.planar = dir.integer().value_or(0);
            if (st_.planar != 1 && st_.planar != 2) throw TIFFERROR::UnsupportedPlanarConfiguration;
            break;
        case 292: st_.t4Options = dir.integer().value_or(0); break;
        case 293: st_.t6Options = dir.integer().value_or(0); break;
        case 296: st_.resolutionUnit = dir.integer().value_or(2); break;
        case 305:
            if (e.type == kTiffAscii && asciiValue(e).find("Wang Labs") != std::string::npos) st_.wang = true;
            break;
        case 317:
            st_.predictor = dir.integer().value_or(0);
            if (st_.predictor != 1 && st_.predictor != 2) throw TIFFERROR::UnsupportedPredictor;
            break;
        case 320: st_.colorMap = dir.integers(3 * 65536); break;
        case 322: st_.tileWidth = dir.integer().value_or(0); break;
        case 323: st_.tileLength = dir.integer().value_or(0); break;
        case 338: st_.extraSamples = dir.integers(kMaxSamples); break;
        case 339: st_.sampleFormat = dir.integers(kMaxSamples); break;
        case 340: st_.sMin = dir.doubles(kMaxSamples); break;
        case 341: st_.sMax = dir.doubles(kMaxSamples); break;
        case 347: {
            const uint32_t n = std::min<uint32_t>(e.count, 1u << 20);
            if (e.type != kTiffUndefined && e.type != kTiffByte) break;
            auto v = dir.integers(n);
            st_.jpegTables.assign(v.begin(), v.end());
            break;
        }
        case 512:
            if (dir.integer().value_or(0) != 1) throw TIFFERROR::UnsupportedJPEGProcess;
            break;
        case 513: st_.jpegInterchange = dir.integer().value_or(0); break;
        case 514: st_.jpegInterchangeLength = dir.integer().value_or(0); break;
        case 515: st_.jpegRestart = dir.integer().value_or(0); break;
        case 519:
        case 520:
        case 521: {
            if (e.type != kTiffShort && e.type != kTiffLong) throw TIFFERROR::DataIntegrity;
            (e.tag == 519 ? st_.jpegQ : e.tag == 520 ? st_.jpegDC : st_.jpegAC) = dir.integers(kMaxSamples);
            break;
        }
        case 529: {
            auto v = dir.doubles(3);
            if (v.size() == 3 && v[1] != 0) std::copy(v.begin(), v.end(), st_.yCbCr);
            break;
        }
        case 532: {
            auto v = dir.doubles(6);
            if (v.size() == 6) std::copy(v.begin(), v.end(), st_.referenceBlackWhite);
            break;
        }
        case 530: {
            auto v = dir.integers(2);
            if (v.size() == 2) st_.subH = v[0], st_.subV = v[1];
            break;
        }
        case 32934: st_.wang = true; break;
        default: break;
    }
}

void Reader::makeYCbCrTables() {
    const float lr = float(st_.yCbCr[0]), lg = float(st_.yCbCr[1]), lb = float(st_.yCbCr[2]);
    const double* rbw = st_.referenceBlackWhite;
    auto fix = [](float v) { return int32_t(v * 65536.0f + 0.5f); };
    // The reference values come from the file: any float, NaN included.
    auto code2v = [](float c, float black, float white, float range) {
        return (c - std::trunc(black)) * range / (white - black != 0 ? white - black : 1.0f);
    };
    // NaN goes to the low end.
    auto clampf = [](float v, float low, float high) { return v >= low ? std::min(v, high) : low; };
    auto clampw = [&](float v) { return clampf(v, -128.0f * 32, 128.0f * 32); };
    const int32_t d1 = fix(clampf(2.0f - 2.0f * lr, 0.0f, 2.0f)), d3 = fix(clampf(2.0f - 2.0f * lb, 0.0f, 2.0f));
    const int32_t d2 = lg != 0 ? -fix(clampf(lr * (2.0f - 2.0f * lr) / lg, 0.0f, 2.0f)) : 0;
    const int32_t d4 = lg != 0 ? -fix(clampf(lb * (2.0f - 2.0f * lb) / lg, 0.0f, 2.0f)) : 0;
    for (int32_t i = 0, x = -128; i < 256; ++i, ++x) {
        const int32_t cr = int32_t(clampw(code2v(float(x), float(rbw[4] - 128), float(rbw[5] - 128), 127)));
        const int32_t cb = int32_t(clampw(code2v(float(x), float(rbw[2] - 128), float(rbw[3] - 128), 127)));
        crR_[i] = int32_t((int64_t(d1) * cr + 32768) >> 16);
        cbB_[i] = int32_t((int64_t(d3) * cb + 32768) >> 16);
        crG_[i] = int64_t(d2) * cr;
        cbG_[i] = int64_t(d4) * cb + 32768;
        yTab_[i] = int32_t(clampw(code2v(float(x + 128), float(rbw[0]), float(rbw[1]), 255)));
    }
}

void Reader::readAt(uint32_t offset, uint8_t* out, uint32_t n) {
    if (fileSize_ > 0 && uint64_t(offset) + n > uint64_t(fileSize_)) throw TIFFERROR::DataIntegrity;
    s_.seek(offset);
    s_.read(out, n);
}

void Reader::readOldJpegTables() {
    const uint32_t n = st_.samplesPerPixel;
    if (n > 4 || st_.jpegQ.size() != n || st_.jpegDC.size() != n || st_.jpegAC.size() != n)
        throw TIFFERROR::DataIntegrity;
    oldTables_.componentCount = n;
    for (uint32_t i = 0; i < n; ++i) {
        auto& c = oldTables_.component[i];
        uint8_t q[64];
        readAt(st_.jpegQ[i], q, 64);
        std::copy(q, q + 64, c.quant);
        auto huffman = [&](uint32_t offset, uint8_t* counts, uint8_t* values) {
            readAt(offset, counts, 16);
            uint32_t sum = 0;
            for (int k = 0; k < 16; ++k) sum += counts[k];
            if (sum > 256) throw TIFFERROR::DataIntegrity;
            readAt(offset + 16, values, sum);
        };
        huffman(st_.jpegDC[i], c.dcCounts, c.dcValues);
        huffman(st_.jpegAC[i], c.acCounts, c.acValues);
    }
    if (st_.photometric == 6 && n == 3) {
        oldTables_.ycbcr = true;
        oldTables_.lumaH = uint8_t(st_.subH);
        oldTables_.lumaV = uint8_t(st_.subV);
    }
    oldTables_.restartInterval = uint16_t(st_.jpegRestart);
}

void Reader::readUnits(TiffDirectoryReader& dir) {
    if (st_.compression == 6 && st_.jpegInterchange) {
        interchange_ = true;
        offsets_ = {st_.jpegInterchange};
        counts_ = {st_.jpegInterchangeLength};
        return;
    }
    if (st_.compression == 6) readOldJpegTables();
    const uint64_t units = uint64_t(across_) * down_ * planes_;
    const uint32_t maxCount = uint32_t(std::min<uint64_t>(units, UINT32_MAX));
    // Some writers of tiles keep the tile offsets in the strip tags.
    const uint16_t offsetTag = tiled_ ? 324 : 273, countTag = tiled_ ? 325 : 279;
    if (dir.find(offsetTag) || dir.find(uint16_t(offsetTag ^ 273 ^ 324))) offsets_ = dir.integers(maxCount);
    if (dir.find(countTag) || dir.find(uint16_t(countTag ^ 279 ^ 325))) counts_ = dir.integers(maxCount);
    if (offsets_.empty()) throw TIFFERROR::DataIntegrity;
}

void Reader::prepare() {
    PageState& st = st_;
    if (st.width == 0 || st.height == 0) throw TIFFERROR::InvalidFile;
    const uint32_t spp = st.samplesPerPixel;
    // Missing values: 1 bit below photometric 2, else 8; a short list repeats its last value.
    if (st.bitsPerSample.empty()) st.bitsPerSample.assign(1, st.photometric < 2 ? 1 : 8);
    while (st.bitsPerSample.size() < spp) st.bitsPerSample.push_back(st.bitsPerSample.back());

    const uint32_t c = st.compression;
    if (c == 34676 || c == 34677) {
        if (st.planar == 2) throw TIFFERROR::DataIntegrity;
        if (st.photometric == 32844 && c == 34676) st.photometric = 1;
        else if (st.photometric == 32845) st.photometric = 2;
        else throw TIFFERROR::UnsupportedPhotometry;
    }
    if (tiffcode::isCcitt(c)) {
        bool changed = false;
        for (uint32_t& b : st.bitsPerSample) changed |= b != 1, b = 1;
        if (changed) doc_.errorMessageId = msg::TiffInvalidBitsPerSample;
    }
    if (c == 6 && st.jpegInterchange && !st.wang) {
        if (spp == 1 && st.photometric != 0 && st.photometric != 1) st.photometric = 1;
        if (spp == 3 && st.photometric != 6) st.photometric = 6;
    }
    if ((st.photometric == 5 || st.photometric == 6) && spp < 3) st.photometric = 1;
    if (st.photometric == -1) {
        if (spp == 1 && st.bitsPerSample[0] == 1) {
            st.photometric = 0;
            doc_.errorMessageId = msg::TiffNoPhotometry;
        } else {
            throw TIFFERROR::PhotometryNotSpecified;
        }
    }
    const int32_t ph = st.photometric;
    if (ph == 3 && st.colorMap.size() > 768 && st.planar == 2) throw TIFFERROR::ColormapTooLarge;
    if (ph == 6 && (st.bitsPerSample[0] != 8 || spp < 3 || st.bitsPerSample[1] != 8 || st.bitsPerSample[2] != 8))
        throw TIFFERROR::BitsPerSampleZero;
    if ((ph == 2 || ph == 6 || ph == 8) && spp < 3) throw TIFFERROR::DataIntegrity;
    if (ph == 5 && spp < 4) throw TIFFERROR::DataIntegrity;
    if (ph == 32844 || ph == 32845) throw TIFFERROR::UnsupportedPhotometry;
    channels_ = (ph == 2 || ph == 5 || ph == 6 || ph == 8) ? 3 : 1;
    // More indices than a palette holds: every pixel gets its own colour.
    wideIndex_ = ph == 3 && st.bitsPerSample[0] > 8;
    if (wideIndex_) {
        if (st.bitsPerSample[0] > 16) throw TIFFERROR::UnsupportedDataType;
        channels_ = 3;
    }
    colourSamples_ = ph == 5 ? 4 : channels_;

    // Every sample is stored with one depth; mixed depths are not read.
    bits_ = st.bitsPerSample[0];
    for (uint32_t i = 1; i < spp; ++i)
        if (st.bitsPerSample[i] != bits_) throw TIFFERROR::UnsupportedDataType;
    if (bits_ > 64) throw TIFFERROR::UnsupportedDataType;
    const bool isFloat = !st.sampleFormat.empty() && st.sampleFormat[0] == 3;
    if (isFloat && bits_ != 32 && bits_ != 64) throw TIFFERROR::BitsPerSampleZero;

    effPhotometric_ = ph;
    layout_ = isFloat ? Layout::Float : Layout::Bits;
    tableBits_ = std::min<uint32_t>(bits_, 8);
    switch (c) {
        case 2: case 3: case 4: case 32771: case 32766: case 32809:
            layout_ = Layout::BytePerSample;
            break;
        case 6: case 7: case 34676: case 34677:
            if ((c == 6 || c == 7) && bits_ != 8) throw TIFFERROR::BitsPerSampleZero;
            layout_ = Layout::BytePerSample;
            tableBits_ = 8;
            // The JPEG decoder delivers colour, except old-style strips of
            // their own, which come as YCbCr.
            if (ph == 6 && !(c == 6 && !st.jpegInterchange)) effPhotometric_ = 2;
            break;
        default: break;
    }
    if (c == 32766) tableBits_ = 2;
    if (c == 32809) tableBits_ = 4;
    if (isFloat) tableBits_ = 8;
    if (st.predictor == 2 && layout_ != Layout::Bits) throw TIFFERROR::UnsupportedPredictor;

    // Alpha: the sample after the colour samples. Unassociated (2), associated
    // (1) and unspecified (0) extra samples are all opacity to a viewer.
    if (spp > colourSamples_ && !(ph == 3 && st.planar == 2)) {
        if (st.extraSamples.empty()) {
            if (spp == colourSamples_ + 1) alphaSample_ = int32_t(colourSamples_);
        } else if (st.extraSamples[0] <= 2) {
            alphaSample_ = int32_t(colourSamples_);
            associatedAlpha_ = st.extraSamples[0] == 1;
        }
    }

    if (ph == 6) makeYCbCrTables();
    bandSamples_ = std::min(spp, std::max(colourSamples_, alphaSample_ >= 0 ? uint32_t(alphaSample_) + 1 : 0u));
    if (c == 34676 || c == 34677 || ph == 6 || ph == 8) bandSamples_ = std::min(spp, std::max(bandSamples_, 3u));
    // Sample tables; only the grey sample is reversed under white-is-zero.
    for (uint32_t s = 0; s < 5; ++s) {
        const uint32_t b = tableBits_;
        for (uint32_t v = 0; v < 256; ++v) {
            uint32_t x = v & ((1u << b) - 1), out = 0;
            for (int shift = 8 - int(b); shift > -int(b); shift -= int(b)) out |= shift >= 0 ? x << shift : x >> -shift;
            table_[s][v] = uint8_t(out);
        }
        if (s == 0 && ph == 0) {
            const uint32_t n = 1u << b;
            std::reverse(table_[0], table_[0] + n);
        }
    }

    // Data units.
    tiled_ = st.tileWidth > 0 && st.tileLength > 0 && !(c == 6 && st.jpegInterchange);
    planes_ = st.planar == 2 ? spp : 1;
    rowSamples_ = st.planar == 2 ? 1 : spp;
    if (tiled_) {
        // A tile far beyond the picture is no tile a writer made.
        if (st.tileWidth > st.width + 4096 || st.tileLength > st.height + 4096) throw TIFFERROR::DataIntegrity;
        unitWidth_ = st.tileWidth;
        unitRows_ = st.tileLength;
        across_ = (st.width + unitWidth_ - 1) / unitWidth_;
    } else {
        unitWidth_ = st.width;
        unitRows_ = st.rowsPerStrip <= 0 || st.rowsPerStrip > st.height ? st.height : uint32_t(st.rowsPerStrip);
        if (c == 6 && st.jpegInterchange) unitRows_ = st.height;
        across_ = 1;
    }
    down_ = uint32_t((uint64_t(st.height) + unitRows_ - 1) / unitRows_);
    rowBytes_ = (uint64_t(rowSamples_) * bits_ * unitWidth_ + 7) / 8;
    if (layout_ == Layout::BytePerSample) rowBytes_ = uint64_t(rowSamples_) * unitWidth_;
    if (c == 34676 || c == 34677) rowBytes_ = uint64_t(unitWidth_) * (st.photometric == 1 ? 1 : 3);
    ycbcrBlocks_ = ph == 6 && c != 6 && c != 7 && st.planar == 1 && (st.subH != 1 || st.subV != 1);
    if (ycbcrBlocks_) {
        if (!(st.subH == 1 || st.subH == 2 || st.subH == 4) || !(st.subV == 1 || st.subV == 2 || st.subV == 4))
            throw TIFFERROR::DataIntegrity;
        const uint64_t blocks = (uint64_t(unitWidth_) + st.subH - 1) / st.subH;
        rowBytes_ = blocks * (st.subH * st.subV + 2);  // one row of blocks
    }
    if (rowBytes_ > UINT32_MAX / 2) throw IMAGEERROR::TooLarge;
}

std::unique_ptr<DecompressionMethod> Reader::makeDecoder() {
    // Fax codes give white runs the bit 0 whatever the photometric: the
    // sample table then says what 0 looks like.
    const uint32_t white = ccitt::kWhiteZero;
    switch (st_.compression) {
        case 1: return std::make_unique<DecompressionMethod>();
        case 2: return std::make_unique<CCITTDecode>(white | ccitt::kByteAlign | ccitt::kNoRTC);
        case 3: {
            uint32_t o = white | ccitt::kEOL | ccitt::kNoRTC;
            if (st_.t4Options & 1) o |= ccitt::kTwoD;
            if (st_.t4Options & 4) o |= ccitt::kFillEOL;
            return std::make_unique<CCITTDecode>(o);
        }
        case 4: return std::make_unique<CCITTDecode>(white | ccitt::kGroup4 | ccitt::kNoRTC);
        case 32771: return std::make_unique<CCITTDecode>(white | ccitt::kWordAlign);
        case 5: return std::make_unique<LZWDecompress>(8, true, true);
        case 6:
            if (interchange_) {
                auto jpeg = std::make_unique<JPEGDecompress>(nullptr, 0, uint32_t(st_.photometric));
                jpeg->setSmoothUpsampling(false);
                return jpeg;
            }
            return std::make_unique<OldJPEGDecompress>(oldTables_);
        case 7:
            return std::make_unique<JPEGDecompress>(st_.jpegTables.data(), uint32_t(st_.jpegTables.size()),
                                                    uint32_t(st_.photometric));
        case 8: case 32946: return std::make_unique<ZIPDecompress>();
        case 32773: return std::make_unique<PackBitsDecode>(PackBitsDecode::Crossing::Carry);  // runs may cross rows
        case 32766: return std::make_unique<NextDecode>();
        case 32809: return std::make_unique<ThunderScanDecode>();
        case 34676: return std::make_unique<SGILogDecode>(st_.photometric == 1 ? 16 : 32);
        case 34677: return std::make_unique<SGILogDecode>(24);
        default: throw TIFFERROR::UnsupportedCompression;
    }
}

void Reader::run() {
    doc_.formatCode = "TIFF";
    fileSize_ = s_.size();
    TiffDirectoryReader dir(s_);
    s_.seek(0);
    if (!dir.readHeader()) throw TIFFERROR::InvalidFile;
    order_ = dir.byteOrder();

    // The whole chain is walked for the page count; an offset seen before
    // closes a loop and ends it.
    std::set<uint32_t> visited;
    uint32_t pages = 0, pageOffset = 0;
    bool found = false;
    try {
        while (dir.readNextDirectory()) {
            if (!visited.insert(dir.directoryOffset()).second) break;
            ++pages;
            if (pages == doc_.pageNumber) {
                pageOffset = dir.directoryOffset();
                while (dir.nextEntry())
                    if (!dir.isPointer()) interpret(dir);
                found = true;
            }
        }
    } catch (INFILEERROR) {
        // A directory cut off after the page's own ends the count there.
        if (!found) throw;
    }
    if (pages == 0) throw TIFFERROR::InvalidFile;
    doc_.pageCount = pages;
    if (!found) throw TIFFERROR::InvalidFile;

    // The page's file information items: the header and its tags, with the
    // Exif, GPS and Interoperability directories. Before decoding, so a
    // partial picture has them too.
    if (doc_.infoItems) {
        try {
            appendTiffInfoItems(s_, 0, doc_.pageNumber, *doc_.infoItems);
        } catch (INFILEERROR) {
            // What was listed stays; the picture's own reads report the fault.
        }
    }

    // Back to the page's directory for what needs the whole directory read first.
    TiffDirectoryReader page(s_);
    s_.seek(0);
    page.readHeader();
    while (page.readNextDirectory())
        if (page.directoryOffset() == pageOffset) break;
    prepare();
    readUnits(page);

    // Resolution, exchanged when rows become columns.
    double xr = st_.xResolution, yr = st_.yResolution;
    if (st_.transpose) std::swap(xr, yr);
    outWidth_ = st_.transpose ? st_.height : st_.width;
    outHeight_ = st_.transpose ? st_.width : st_.height;

    const uint64_t imageBytes = Image::checkedByteSize(outWidth_, outHeight_, channels_ == 3 ? 24 : 8);
    const uint64_t rawBytes = rowBytes_ * (tiled_ ? uint64_t(down_) * unitRows_ : st_.height) * planes_;
    if (std::max(imageBytes, rawBytes) > kPlausibilityFloor && fileSize_ > 0 &&
        uint64_t(fileSize_) * maxExpansion(st_.compression) < rawBytes)
        throw INFILEERROR::EndOfFile;

    if (wideIndex_) {
        const uint32_t n = 1u << bits_;
        if (st_.colorMap.size() < 3 * uint64_t(n)) throw TIFFERROR::DataIntegrity;
        bool eightBit = true;
        for (uint32_t v : st_.colorMap) eightBit = eightBit && v < 256;
        wideMap_.resize(size_t(n) * 3);
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t k = 0; k < 3; ++k) {
                const uint32_t v = st_.colorMap[k * n + i];
                wideMap_[3 * i + k] = uint8_t(eightBit ? v : v >> 8);
            }
    }
    Palette palette;
    if (channels_ != 3) {
        if (st_.photometric == 3) {
            const uint32_t n = 1u << std::min<uint32_t>(bits_, 16);
            if (st_.colorMap.size() < 3 * uint64_t(n)) throw TIFFERROR::DataIntegrity;
            bool eightBit = true;
            for (uint32_t v : st_.colorMap) eightBit = eightBit && v < 256;
            const uint32_t entries = 1u << std::min<uint32_t>(bits_, 8);
            const uint32_t step = bits_ > 8 ? 1u << (bits_ - 8) : 1;
            for (uint32_t i = 0; i < entries; ++i) {
                uint32_t rgb[3];
                for (int k = 0; k < 3; ++k) {
                    const uint32_t v = st_.colorMap[k * n + i * step];
                    rgb[k] = eightBit ? v : v >> 8;
                }
                palette.append(uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2]));
            }
        } else {
            const uint32_t entries = 1u << tableBits_;
            for (uint32_t i = 0; i < entries; ++i) palette.append(table_[0][i], table_[0][i], table_[0][i]);
        }
    }
    // Rows in order from the top: the picture need not be cleared first, as
    // the rows the decode does not reach are blanked at its end.
    unfilled_ = !st_.transpose && layout_ != Layout::Float;
    const uint32_t depth = channels_ == 3 ? 24 : 8;
    Image image = unfilled_ ? Image::unfilled(outWidth_, outHeight_, depth) : Image(outWidth_, outHeight_, depth, 0);
    image.palette() = palette;
    outRowBytes_ = image.bytesPerRow();
    if ((st_.compression == 3 || st_.compression == 4) && st_.xResolution > 0 && st_.yResolution > 0 &&
        2 * st_.yResolution <= st_.xResolution) {
        image.xScale = 1.0;
        image.yScale = 2.0;
    }
    Image mask = alphaSample_ >= 0 ? Image::indexed(outWidth_, outHeight_, GreyPalette(), 255) : Image();
    pixels_ = RowWriter(image);
    alpha_ = RowWriter(mask);
    // However the decode ends, what it did not reach is blank.
    struct BlankRest {
        Reader& reader;
        ~BlankRest() { reader.blankRest(); }
    } blankRest{*this};
    doc_.setImage(std::move(image));
    doc_.alphaMask = std::move(mask);
    if (xr > 0 && yr > 0) {
        if (st_.resolutionUnit == 2) doc_.setResolution(xr, yr, ResolutionUnit::Inch);
        else if (st_.resolutionUnit == 3) doc_.setResolution(xr * 100, yr * 100, ResolutionUnit::Metre);
        else doc_.setResolution(xr, yr, ResolutionUnit::None);
    }
    progress_.imageReady();

    pixelRow_.assign(size_t(st_.width) * 3, 0);
    alphaRow_.assign(st_.width, 255);

    if (layout_ == Layout::Float) {
        const uint32_t spp = st_.samplesPerPixel;
        fMin_.assign(spp, 0);
        fMax_.assign(spp, 0);
        floatRangeKnown_ = st_.sMin.size() >= spp && st_.sMax.size() >= spp;
        if (floatRangeKnown_) {
            fMin_ = st_.sMin;
            fMax_ = st_.sMax;
        } else {
            fMin_.assign(spp, std::numeric_limits<double>::infinity());
            fMax_.assign(spp, -std::numeric_limits<double>::infinity());
            decodePage(true);
            if (fMin_[0] > fMax_[0]) fMin_[0] = fMax_[0] = 0;
            for (uint32_t s = 1; s < spp; ++s) fMin_[s] = fMin_[0], fMax_[s] = fMax_[0];
            for (uint32_t s = 0; s < spp && s < st_.sMin.size(); ++s) fMin_[s] = st_.sMin[s];
            for (uint32_t s = 0; s < spp && s < st_.sMax.size(); ++s) fMax_[s] = st_.sMax[s];
        }
    }
    decodePage(false);
}

void Reader::blankRest() {
    if (!unfilled_) return;
    for (uint32_t y = rowsDone_; y < st_.height; ++y)
        std::memset(pixels_.row(st_.flipRows ? y : st_.height - 1 - y), 0, outRowBytes_);
}

void Reader::decodePage(bool rangePass) {
    const uint32_t spp = bandSamples_;
    const bool chunkyStrips = !tiled_ && planes_ == 1 && !ycbcrBlocks_;
    const uint32_t bandRows = chunkyStrips ? 1 : std::min(unitRows_, st_.height);
    band_.assign(size_t(bandRows) * st_.width * spp, 0);
    if (wideIndex_) wide_.assign(size_t(bandRows) * st_.width, 0);
    const uint32_t bandStride = st_.width * spp;
    if (!rangePass && decodeHalvesTogether()) return;
    for (uint32_t by = 0; by < down_; ++by) {
        const uint32_t y0 = by * unitRows_;
        const uint32_t rows = std::min(unitRows_, st_.height - y0);
        // Strip rows are unpacked whole before they are shown; tiles and
        // planes fill a band piece by piece, so it starts blank.
        if (!chunkyStrips) std::fill(band_.begin(), band_.end(), 0);
        uint32_t emitted = 0;
        try {
            for (uint32_t p = 0; p < planes_; ++p)
                for (uint32_t bx = 0; bx < across_ && (planes_ == 1 || p < bandSamples_); ++bx) {
                    const uint32_t index = (p * down_ + by) * across_ + bx;
                    decodeUnit(index, p, bx * unitWidth_, y0, rows, bandStride, chunkyStrips, rangePass);
                }
        } catch (...) {
            // What the band holds so far still shows.
            if (!chunkyStrips && !rangePass)
                for (; emitted < rows; ++emitted) emitRow(y0 + emitted, band_.data() + size_t(emitted) * bandStride);
            throw;
        }
        if (!chunkyStrips && !rangePass)
            for (; emitted < rows; ++emitted) emitRow(y0 + emitted, band_.data() + size_t(emitted) * bandStride);
        // The range pass shows nothing but may still be stopped.
        if (rangePass && progress_.step(0, st_.height)) throw INFILEERROR::Cancelled;
    }
}

// A large page of strips is decoded in two halves at once: the upper strips
// here, the lower ones by a helper thread working on a copy of this reader
// with a decoder, row buffers and a stream of its own. Each strip is a stream
// of its own, and the halves write different rows. The result, messages and
// blank rows included, is the one a decode in order gives: rows reported
// done are always the first ones, and what follows a failure in either half
// is blanked. False when the page does not qualify; nothing is decoded then.
bool Reader::decodeHalvesTogether() {
    constexpr uint64_t kMaxCopied = uint64_t(256) << 20;  // coded bytes read ahead for the helper
    constexpr uint64_t kFaxHalfCodes = uint64_t(8) << 10;  // coded bytes a fax page's lower half needs
    // Below these picture sizes a thread's start and end cost more than half
    // the decode: stored and PackBits data are little more than copies, fax
    // codes some more, LZW and deflate several milliseconds a megabyte.
    uint64_t worthIt;
    switch (st_.compression) {
        case 1: case 32773: worthIt = uint64_t(8) << 20; break;
        case 2: case 3: case 4: case 32771: worthIt = uint64_t(2) << 20; break;
        case 5: case 8: case 32946: worthIt = uint64_t(256) << 10; break;
        default: return false;
    }
    if (!HelperThread::worthwhile() || tiled_ || planes_ != 1 || ycbcrBlocks_ || st_.transpose || down_ < 4 ||
        uint64_t(outRowBytes_) * outHeight_ < worthIt || fileSize_ <= 0 || s_.mayGrow())
        return false;
    const uint32_t split = down_ / 2;
    uint64_t coded = 0;
    for (uint32_t i = split; i < down_; ++i) {
        if (i >= offsets_.size() || i >= counts_.size() || counts_[i] == 0 ||
            offsets_[i] + uint64_t(counts_[i]) > uint64_t(fileSize_))
            return false;
        coded += counts_[i];
    }
    // A fax page's time beyond filling its rows goes into its codes. A page
    // of few codes (a blank or nearly blank one) is a fill that one thread
    // does at memory speed, quicker than starting a second.
    if (tiffcode::isCcitt(st_.compression) && coded < kFaxHalfCodes) return false;

    Reader helper(*this);
    ReadProgress quiet;
    helper.rowProgress_ = &quiet;
    helper.rowsDone_ = split * unitRows_;
    // The helper reads from memory: the file's own when it lies there, else
    // its strips read ahead here.
    std::vector<uint8_t> copied;
    std::unique_ptr<MemoryInStream> helperStream;
    if (const uint8_t* whole = s_.inMemory(0, uint64_t(fileSize_))) {
        helperStream = std::make_unique<MemoryInStream>(whole, size_t(fileSize_));
    } else {
        // Stored and PackBits strips cost little more to decode than to copy.
        if (coded > kMaxCopied || st_.compression == 1 || st_.compression == 32773) return false;
        copied.resize(size_t(coded));
        uint64_t at = 0;
        try {
            for (uint32_t i = split; i < down_; ++i) {
                s_.seek(int64_t(offsets_[i]));
                s_.read(copied.data() + at, counts_[i]);
                helper.offsets_[i] = at;
                at += counts_[i];
            }
        } catch (...) {
            return false;  // the decode in order meets the same fault and reports it
        }
        helperStream = std::make_unique<MemoryInStream>(copied.data(), copied.size());
        helper.fileSize_ = int64_t(copied.size());
    }
    helper.unitStream_ = helperStream.get();

    const uint32_t bandStride = st_.width * bandSamples_;
    auto strip = [bandStride](Reader& r, uint32_t by) {
        const uint32_t y0 = by * r.unitRows_;
        r.decodeUnit(by, 0, 0, y0, std::min(r.unitRows_, r.st_.height - y0), bandStride, true, false);
    };
    std::optional<HelperThread> helperThread;
    try {
        helperThread.emplace([&](const std::atomic<bool>& stop) {
            for (uint32_t by = split; by < down_ && !stop.load(std::memory_order_relaxed); ++by) strip(helper, by);
        });
    } catch (const std::system_error&) {
        return false;  // no thread to be had: the page is decoded in order
    }
    for (uint32_t by = 0; by < split; ++by) strip(*this, by);
    // The helper's half may still run: a cancel is still heard meanwhile.
    if (helperThread->wait([&] { return progress_.step(rowsDone_, st_.height); })) throw INFILEERROR::Cancelled;

    const uint32_t first = split * unitRows_;
    if (helper.rowsDone_ > first) {
        const uint32_t count = helper.rowsDone_ - first;
        rowsDone_ = helper.rowsDone_;
        const RowRange rows = st_.flipRows ? RowRange{first, count} : RowRange{st_.height - rowsDone_, count};
        progress_.rowDone(rows, rowsDone_, st_.height);
    }
    if (const std::exception_ptr failed = helperThread->failure()) std::rethrow_exception(failed);
    return true;
}

void Reader::decodeUnit(uint32_t index, uint32_t plane, uint32_t x0, uint32_t y0, uint32_t rows,
                        uint32_t bandStride, bool emitEachRow, bool rangePass) {
    if (index >= offsets_.size()) throw TIFFERROR::DataIntegrity;
    const uint64_t offset = offsets_[index];
    if (fileSize_ > 0 && int64_t(offset) >= fileSize_) throw INFILEERROR::EndOfFile;
    uint64_t length = index < counts_.size() ? counts_[index] : 0;
    // Byte counts past the end of the file are not believed: the unit is then
    // read until its decoder stops.
    if (fileSize_ > 0 && offset + length > uint64_t(fileSize_)) length = 0;
    const uint32_t unitRows = tiled_ ? unitRows_ : rows;
    const uint32_t codedRows = ycbcrBlocks_ ? (unitRows + st_.subV - 1) / st_.subV : unitRows;
    if (length == 0 && st_.compression == 1) {
        length = rowBytes_ * codedRows;
        if (fileSize_ > 0) length = std::min<uint64_t>(length, uint64_t(fileSize_) - offset);
    }
    const uint32_t columns = std::min(unitWidth_, st_.width - x0);

    // One decoder serves every unit of the page: each begin starts a new stream.
    if (!decoder_.codec) decoder_.codec = makeDecoder();
    DecompressionMethod* decoder = decoder_.codec.get();
    ReadTIFF_DataSource source(*unitStream_, int64_t(offset), length, st_.fillOrder == 2);
    decoder->setSource(&source);
    decoder->begin(unitWidth_, unitRows);

    const uint32_t rb = uint32_t(rowBytes_);
    const uint32_t neededCoded = ycbcrBlocks_ ? (rows + st_.subV - 1) / st_.subV : rows;
    raw_.resize(size_t(rb) + 16);
    // Rows whose bytes are the samples, one each.
    const bool wholeBytes = (layout_ == Layout::Bits && bits_ == 8) || layout_ == Layout::BytePerSample;
    auto place = [&](uint32_t r, uint8_t* row) {
        if (ycbcrBlocks_) {
            const uint32_t first = r * st_.subV;
            expandYCbCr(row, x0, columns, std::min(st_.subV, rows - first), band_.data() + size_t(first) * bandStride,
                        bandStride);
            return;
        }
        if (emitEachRow && !rangePass && wholeBytes && !wideIndex_ && rowSamples_ == bandSamples_) {
            // Whole 8-bit rows need no unpacking: the decoded row is the samples.
            if (st_.predictor == 2)
                for (uint32_t i = rowSamples_; i < unitWidth_ * rowSamples_; ++i)
                    row[i] = uint8_t(row[i] + row[i - rowSamples_]);
            emitRow(y0 + r, row);
            return;
        }
        uint8_t* dst = band_.data() + (emitEachRow ? 0 : size_t(r) * bandStride);
        unpackRow(row, plane, x0, columns, dst, rangePass);
        if (emitEachRow && !rangePass) emitRow(y0 + r, dst);
    };

    // Stored rows are read where the stream holds them when nothing
    // changes them in place.
    const bool inPlace = st_.compression == 1 && st_.predictor != 2;
    // Rows that become the picture's row as they are, or with red and blue
    // exchanged where they lie, are decoded straight into it: one pass over
    // the picture's memory instead of two.
    const bool plainRows = emitEachRow && !rangePass && !inPlace && wholeBytes && !wideIndex_ &&
                           rowSamples_ == bandSamples_ && alphaSample_ < 0 && !st_.transpose && !st_.mirror &&
                           !ycbcrBlocks_;
    const bool intoPicture =
        plainRows && ((channels_ == 1 && rowSamples_ == 1 && rb == st_.width) ||
                      (channels_ == 3 && rowSamples_ == 3 && effPhotometric_ == 2 && tableBits_ == 8 && rb == 3 * st_.width));
    for (uint32_t r = 0; r < neededCoded; ++r) {
        if (inPlace) {
            if (source.available() == 0) {
                try {
                    source.fill();
                } catch (...) {
                    // The copying read below meets the same end and reports it.
                }
            }
            if (source.available() >= rb) {
                uint8_t* row = source.cursor();
                source.cursor() += rb;
                place(r, row);
                continue;
            }
        }
        const uint32_t y = y0 + r;
        uint8_t* row = intoPicture ? pixels_.row(st_.flipRows ? y : st_.height - 1 - y) : raw_.data();
        // A row cut short shows what came and blank after it, not the bytes
        // of the row before (or of memory the picture reuses). The fax
        // decoders complete every row themselves, in white, and some
        // decoders blank what they did not produce.
        if (!tiffcode::isCcitt(st_.compression) && !decoder->zeroesShortfall()) std::memset(row, 0, rb);
        try {
            decoder->decode(row, rb);
        } catch (...) {
            place(r, row);  // the part of the row that came
            throw;
        }
        place(r, row);
    }
    decoder->end();
}

void Reader::unpackRow(uint8_t* raw, uint32_t plane, uint32_t x0, uint32_t columns, uint8_t* band, bool rangePass) {
    const uint32_t spp = bandSamples_, rs = rowSamples_;
    const uint32_t n = columns * rs;
    uint8_t* out = band + size_t(x0) * spp;
    auto put = [&](uint32_t i, uint8_t v) {
        const uint32_t x = i / rs, s = rs == 1 ? 0 : i % rs;
        const uint32_t k = planes_ > 1 ? plane : s;
        if (k < spp) out[size_t(x) * spp + k] = v;
    };
    if (layout_ == Layout::BytePerSample) {
        if (rs == spp && planes_ == 1) {
            std::memcpy(out, raw, n);
            return;
        }
        for (uint32_t i = 0; i < n; ++i) put(i, raw[i]);
        return;
    }
    const bool intel = order_ == TiffByteOrder::Intel;
    if (layout_ == Layout::Float) {
        const uint32_t size = bits_ / 8;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* p = raw + size_t(i) * size;
            uint64_t word = 0;
            for (uint32_t k = 0; k < size; ++k) word |= uint64_t(p[intel ? k : size - 1 - k]) << (8 * k);
            const double v = size == 4 ? double(std::bit_cast<float>(uint32_t(word))) : std::bit_cast<double>(word);
            const uint32_t s = planes_ > 1 ? plane : i % rs;
            if (rangePass) {
                // One range over every sample, so colours keep their balance.
                if (std::isfinite(v)) fMin_[0] = std::min(fMin_[0], v), fMax_[0] = std::max(fMax_[0], v);
                continue;
            }
            const double range = fMax_[s] - fMin_[s];
            const double mapped = range > 0 ? std::floor((v - fMin_[s]) / range * 255 + 0.5) : std::floor(v - fMin_[s] + 0.5);
            // Outside the range, infinities included, the value is clamped; NaN gives 0.
            put(i, std::isnan(v) ? 0 : clampByte(mapped));
        }
        return;
    }
    if (rangePass) return;
    if (bits_ == 8) {
        if (st_.predictor == 2)
            for (uint32_t i = rs; i < unitWidth_ * rs; ++i) raw[i] = uint8_t(raw[i] + raw[i - rs]);
        if (rs == spp && planes_ == 1) {
            std::memcpy(out, raw, n);
            return;
        }
        for (uint32_t i = 0; i < n; ++i) put(i, raw[i]);
        return;
    }
    if (rs == 1 && spp == 1 && planes_ == 1 && st_.predictor != 2 && !wideIndex_ &&
        unpackSmallSamples(out, raw, bits_, n))
        return;
    // Any other depth: whole values first (the predictor works on them),
    // then the top 8 bits.
    const uint32_t b = bits_;
    values_.resize(n);
    if (b % 8 == 0) {
        const uint32_t size = b / 8;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* p = raw + size_t(i) * size;
            uint64_t v = 0;
            for (uint32_t k = 0; k < size; ++k) v = (v << 8) | p[intel ? size - 1 - k : k];
            values_[i] = v;
        }
    } else {
        uint64_t bitPos = 0;
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t v = 0;
            uint32_t need = b;
            while (need) {
                const uint32_t byte = raw[bitPos >> 3], used = uint32_t(bitPos & 7);
                const uint32_t take = std::min(need, 8 - used);
                v = (v << take) | ((byte >> (8 - used - take)) & ((1u << take) - 1));
                need -= take;
                bitPos += take;
            }
            values_[i] = v;
        }
    }
    if (st_.predictor == 2) {
        const uint64_t mask = b >= 64 ? ~uint64_t(0) : (uint64_t(1) << b) - 1;
        for (uint32_t i = rs; i < n; ++i) values_[i] = (values_[i] + values_[i - rs]) & mask;
    }
    if (wideIndex_) {
        const size_t row = size_t(band - band_.data()) / (size_t(st_.width) * spp);
        uint16_t* w = wide_.data() + row * st_.width + x0;
        for (uint32_t i = 0; i < n; ++i) w[i / rs] = uint16_t(values_[i]);
    }
    const uint32_t shift = b > 8 ? b - 8 : 0;
    for (uint32_t i = 0; i < n; ++i) put(i, uint8_t(values_[i] >> shift));
}

void Reader::expandYCbCr(const uint8_t* raw, uint32_t x0, uint32_t columns, uint32_t rows, uint8_t* band,
                         uint32_t bandStride) {
    const uint32_t sh = st_.subH, sv = st_.subV, spp = bandSamples_;
    const uint32_t blockBytes = sh * sv + 2;
    for (uint32_t bx = 0; bx * sh < columns; ++bx) {
        const uint8_t* block = raw + size_t(bx) * blockBytes;
        const uint8_t cb = block[sh * sv], cr = block[sh * sv + 1];
        for (uint32_t j = 0; j < rows; ++j)
            for (uint32_t i = 0; i < sh && bx * sh + i < columns; ++i) {
                uint8_t* p = band + size_t(j) * bandStride + size_t(x0 + bx * sh + i) * spp;
                p[0] = block[j * sh + i];
                p[1] = cb;
                p[2] = cr;
            }
    }
}

void Reader::emitRow(uint32_t y, const uint8_t* samples) {
    const uint32_t width = st_.width, spp = bandSamples_;
    const bool colour = channels_ == 3;
    // Straight into the picture when the row lands there as it is.
    const bool direct = !st_.transpose && !st_.mirror;
    const uint32_t directRow = st_.flipRows ? y : st_.height - 1 - y;
    uint8_t* px = direct ? pixels_.row(directRow) : pixelRow_.data();
    uint8_t* al = alphaRow_.data();
    const uint32_t as = alphaSample_ >= 0 ? uint32_t(alphaSample_) : 0;
    const uint8_t* alphaTable = table_[sampleTableIndex(as)];
    // The common layouts without a table to look through.
    const bool plainRgb = effPhotometric_ == 2 && tableBits_ == 8 && alphaSample_ < 0;
    const bool plainIndex = channels_ == 1 && spp == 1;
    if (plainRgb && spp == 3) {
        swapTriples(px, samples, width);
    } else if (plainRgb) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = samples + size_t(x) * spp;
            px[3 * x] = p[2], px[3 * x + 1] = p[1], px[3 * x + 2] = p[0];
        }
    } else if (plainIndex) {
        if (px != samples) std::memcpy(px, samples, width);
    }
    for (uint32_t x = 0; x < width && !plainRgb && !plainIndex; ++x) {
        const uint8_t* p = samples + size_t(x) * spp;
        uint8_t r = 0, g = 0, b = 0;
        switch (effPhotometric_) {
            case 3:
                if (wideIndex_) {
                    const size_t row = size_t(samples - band_.data()) / (size_t(width) * spp);
                    const uint8_t* c = wideMap_.data() + 3 * size_t(wide_[row * width + x]);
                    r = c[0], g = c[1], b = c[2];
                } else {
                    r = p[0];
                }
                break;
            case 2:
                r = table_[0][p[0]], g = table_[1][p[1]], b = table_[2][p[2]];
                break;
            case 5: {
                const uint32_t k = 255 - table_[3][p[3]];
                r = uint8_t((255 - table_[0][p[0]]) * k / 255);
                g = uint8_t((255 - table_[1][p[1]]) * k / 255);
                b = uint8_t((255 - table_[2][p[2]]) * k / 255);
                break;
            }
            case 6: {
                const int32_t Y = yTab_[p[0]];
                r = uint8_t(std::clamp(Y + crR_[p[2]], 0, 255));
                g = uint8_t(std::clamp(Y + int32_t((cbG_[p[1]] + crG_[p[2]]) >> 16), 0, 255));
                b = uint8_t(std::clamp(Y + cbB_[p[1]], 0, 255));
                break;
            }
            case 8: {
                uint8_t rgb[3];
                labToRgb(p[0], int8_t(p[1]), int8_t(p[2]), rgb);
                r = rgb[0], g = rgb[1], b = rgb[2];
                break;
            }
            default:
                r = p[0];  // an index: grey level or palette entry
                break;
        }
        uint8_t a = 255;
        if (alphaSample_ >= 0) {
            a = alphaTable[p[as]];
            // Associated alpha: the colour was multiplied by it.
            if (associatedAlpha_ && a < 255) {
                auto undo = [a](uint8_t c) { return a == 0 ? uint8_t(0) : uint8_t(std::min(255u, c * 255u / a)); };
                if (colour) r = undo(r), g = undo(g), b = undo(b);
                else if (effPhotometric_ != 3 && tableBits_ == 8) r = undo(r);
            }
            al[x] = a;
        }
        if (colour) {
            px[3 * x] = b, px[3 * x + 1] = g, px[3 * x + 2] = r;
        } else {
            px[x] = r;
        }
    }

    const uint32_t bpp = colour ? 3 : 1;
    const bool hasAlpha = alphaSample_ >= 0;
    if (!st_.transpose) {
        const uint32_t memRow = st_.flipRows ? y : st_.height - 1 - y;
        uint8_t* dst = pixels_.row(memRow);
        uint8_t* dstA = hasAlpha ? alpha_.row(memRow) : nullptr;
        if (!st_.mirror) {
            if (dst != px) std::memcpy(dst, px, size_t(width) * bpp);
            if (dstA) std::memcpy(dstA, al, width);
        } else {
            for (uint32_t x = 0; x < width; ++x) {
                std::memcpy(dst + size_t(width - 1 - x) * bpp, px + size_t(x) * bpp, bpp);
                if (dstA) dstA[width - 1 - x] = al[x];
            }
        }
        // The padding of a picture that was not cleared, so saved rows carry
        // nothing of earlier memory.
        if (unfilled_) std::memset(dst + size_t(width) * bpp, 0, outRowBytes_ - size_t(width) * bpp);
        rowProgress_->rowDone({memRow, 1}, ++rowsDone_, st_.height);
        return;
    }
    // Rows become columns: pixel i of the row goes to memory row i.
    const uint32_t column = st_.flipRows ? st_.height - 1 - y : y;
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t i = st_.mirror ? width - 1 - x : x;
        std::memcpy(pixels_.row(i) + size_t(column) * bpp, px + size_t(x) * bpp, bpp);
        if (hasAlpha) alpha_.row(i)[column] = al[x];
    }
    rowProgress_->rowDone({0, outHeight_}, ++rowsDone_, st_.height);
}

}  // namespace

void ReadTIFF::read(ImageDocument& document, ReadProgress& progress) {
    Reader(stream_, document, progress).run();
}

}  // namespace tabrix
