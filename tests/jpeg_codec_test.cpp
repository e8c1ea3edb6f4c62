// The JPEG codecs used inside TIFF files: strips with separate tables,
// old-style strips whose tables come from tags, the encoder's tables block
// and strip layout, error numbering and recovery. libjpeg itself is the
// oracle: strips must decode exactly as the library decodes the equivalent
// complete datastream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "formats/registry.h"
#include "codecs/jpeg/huffman_tables.h"
#include "codecs/jpeg/jpeg.h"
#include "core/errors.h"
#include "core/strings.h"
#include "platform/settings_file.h"

#include "tests/settings_fixture.h"

using namespace tabrix;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- windows ----

// Exposes `chunk` bytes per fill; after `failAt` bytes throws `failure`
// instead of the end-of-file error.
class ChunkSource : public DecompressionMethod::DataSource {
public:
    ChunkSource(Bytes bytes, size_t chunk, size_t failAt = SIZE_MAX, INFILEERROR failure = INFILEERROR::EndOfFile)
        : data_(std::move(bytes)), chunk_(chunk), failAt_(failAt), failure_(failure) {
        cursor() = data_.data();
        windowEnd = data_.data();
    }
    uint32_t fill() override {
        const size_t at = size_t(cursor() - data_.data());
        if (at >= failAt_) throw failure_;
        if (at >= data_.size()) throw INFILEERROR::EndOfFile;
        const size_t n = std::min({chunk_, data_.size() - at, failAt_ - at});
        windowEnd = cursor() + n;
        total += uint32_t(n);
        return uint32_t(n);
    }

private:
    Bytes data_;
    size_t chunk_, failAt_;
    INFILEERROR failure_;
};

// Collects what is flushed; the last window's bytes are in bytes() too.
class VectorDest : public CompressionMethod::DataDest {
public:
    explicit VectorDest(size_t window, int failOnFlush = -1) : buffer_(window), failOnFlush_(failOnFlush) { open(); }
    void flush() override {
        if (flushes_++ == failOnFlush_) throw OUTFILEERROR::DiskFull;
        done_.insert(done_.end(), buffer_.data(), cursor());
        open();
    }
    Bytes bytes() const {
        Bytes all = done_;
        all.insert(all.end(), buffer_.data(), static_cast<const uint8_t*>(cursor()));
        return all;
    }

private:
    void open() {
        cursor() = buffer_.data();
        windowEnd = buffer_.data() + buffer_.size();
        total += uint32_t(buffer_.size());
    }
    Bytes buffer_, done_;
    int failOnFlush_;
    int flushes_ = 0;
};

// ---- images ----

// Smooth ramps, which JPEG keeps close.
Bytes ramp(uint32_t w, uint32_t h, uint32_t comps) {
    Bytes v;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < comps; ++c) v.push_back(uint8_t(30 + 2 * x + y + 40 * c));
    return v;
}

// Busy content, so many Huffman codes are used.
Bytes noise(uint32_t w, uint32_t h, uint32_t comps) {
    Bytes v(size_t(w) * h * comps);
    uint32_t s = 12345;
    for (auto& b : v) {
        s = s * 1103515245u + 12345u;
        b = uint8_t(s >> 16);
    }
    return v;
}

int maxDiff(const Bytes& a, const Bytes& b) {
    EXPECT_EQ(a.size(), b.size());
    int m = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    return m;
}

// ---- libjpeg as the oracle (its default error handling suffices for valid data) ----

struct EncodeSpec {
    J_COLOR_SPACE in;
    int comps;
    J_COLOR_SPACE coded;
    bool oneByOne;  // otherwise the library's default sampling
};

// A complete datastream, or with `tables` an abbreviated one whose tables
// go into `tables`.
Bytes libjpegEncode(const Bytes& pixels, uint32_t w, uint32_t h, const EncodeSpec& spec, Bytes* tables = nullptr) {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    c.image_width = w;
    c.image_height = h;
    c.in_color_space = spec.in;
    c.input_components = spec.comps;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, spec.coded);
    jpeg_set_quality(&c, 85, TRUE);
    if (spec.oneByOne)
        for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tables) {
        jpeg_mem_dest(&c, &buf, &size);
        jpeg_write_tables(&c);
        tables->assign(buf, buf + size);
        free(buf);
        buf = nullptr;
        size = 0;
    }
    jpeg_mem_dest(&c, &buf, &size);
    jpeg_start_compress(&c, tables ? FALSE : TRUE);
    const size_t stride = size_t(w) * size_t(spec.comps);
    for (uint32_t y = 0; y < h; ++y) {
        JSAMPROW row = const_cast<uint8_t*>(pixels.data() + y * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(buf, buf + size);
    free(buf);
    jpeg_destroy_compress(&c);
    return out;
}

// JCS_UNKNOWN: the samples as coded.
Bytes libjpegDecode(Bytes data, J_COLOR_SPACE out) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr e{};
    d.err = jpeg_std_error(&e);
    e.emit_message = [](j_common_ptr, int) {};
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), data.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = out == JCS_UNKNOWN ? d.jpeg_color_space : out;
    jpeg_start_decompress(&d);
    const size_t stride = size_t(d.output_width) * size_t(d.output_components);
    Bytes pixels(stride * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = pixels.data() + d.output_scanline * stride;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return pixels;
}

// The complete datastream a TIFF tables block and strip stand for.
Bytes joined(const Bytes& tables, const Bytes& strip) {
    Bytes all(tables.begin(), tables.end() - 2);  // without EOI
    all.insert(all.end(), strip.begin() + 2, strip.end());  // without SOI
    return all;
}

// ---- marker parsing ----

struct Segment {
    uint8_t marker;
    size_t offset;  // of the 0xFF
    Bytes body;     // after the length field
};

// Top-level segments; the entropy-coded data after an SOS is passed over.
std::vector<Segment> segments(const Bytes& s, Bytes* entropy = nullptr) {
    std::vector<Segment> out;
    size_t i = 0;
    while (i + 1 < s.size()) {
        if (s[i] != 0xFF) {
            ADD_FAILURE() << "no marker at " << i;
            break;
        }
        const uint8_t m = s[i + 1];
        Segment seg{m, i, {}};
        i += 2;
        if (m == 0xD8 || m == 0xD9 || (m >= 0xD0 && m <= 0xD7)) {
            out.push_back(seg);
            continue;
        }
        const size_t len = size_t(s[i]) << 8 | s[i + 1];
        seg.body.assign(s.begin() + ptrdiff_t(i + 2), s.begin() + ptrdiff_t(i + len));
        i += len;
        out.push_back(seg);
        if (m == 0xDA) {
            const size_t start = i;
            while (i + 1 < s.size() && !(s[i] == 0xFF && s[i + 1] != 0 && (s[i + 1] < 0xD0 || s[i + 1] > 0xD7))) ++i;
            if (entropy) entropy->assign(s.begin() + ptrdiff_t(start), s.begin() + ptrdiff_t(i));
        }
    }
    return out;
}

std::vector<uint8_t> markersOf(const Bytes& s) {
    std::vector<uint8_t> m;
    for (const Segment& seg : segments(s)) m.push_back(seg.marker);
    return m;
}

const Segment* find(const std::vector<Segment>& segs, uint8_t marker) {
    for (const Segment& s : segs)
        if (s.marker == marker) return &s;
    return nullptr;
}

// The message id the load pipeline shows for what f throws; 0 when nothing is thrown.
template <typename F>
uint32_t messageOf(F&& f) {
    try {
        f();
    } catch (...) {
        return builtinFormats().messageForLoadException();
    }
    return 0;
}

Bytes decodeStrip(jpeg::Decoder& d, const Bytes& strip, uint32_t w, uint32_t h, uint32_t rowBytes, size_t chunk,
                  bool finish = true) {
    ChunkSource src(strip, chunk);
    d.setSource(&src);
    d.begin(w, h);
    Bytes out(size_t(rowBytes) * h);
    for (uint32_t y = 0; y < h; ++y) d.decode(out.data() + size_t(y) * rowBytes, rowBytes);
    if (finish) d.finish();
    d.end();
    d.setSource(nullptr);
    return out;
}

struct Encoded {
    Bytes tables, strip;
};

Encoded encodeWithCodec(uint32_t photometric, const Bytes& pixels, uint32_t w, uint32_t h, size_t window = 13,
                        JpegCompressOptions options = {}) {
    Encoded e;
    JPEGCompress enc(e.tables, photometric, options);
    VectorDest dest(window);
    enc.setDest(&dest);
    enc.begin(w, h);
    const uint32_t stride = uint32_t(pixels.size() / h);
    for (uint32_t y = 0; y < h; ++y) enc.encode(pixels.data() + size_t(y) * stride, stride);
    enc.finish(true);
    enc.end();
    e.strip = dest.bytes();
    return e;
}

class JpegCodec : public testsupport::SettingsTest {};

constexpr uint32_t kW = 40, kH = 24;  // neither a multiple of a 16-pixel MCU

}  // namespace

// Strips with their tables apart, from our encoder and from libjpeg, in every
// photometric interpretation: the decoder gives exactly what libjpeg gives
// for the joined datastream, close to the source, whatever the window size.
TEST_F(JpegCodec, StripsDecodeAsTheJoinedDatastream) {
    struct Case {
        const char* name;
        uint32_t photometric;
        bool ours;
        EncodeSpec spec;  // for libjpeg
        J_COLOR_SPACE out;
        uint32_t comps;
        int tolerance;
    };
    const Case cases[] = {
        {"grey, ours", 1, true, {}, JCS_GRAYSCALE, 1, 6},
        {"rgb, ours", 2, true, {}, JCS_RGB, 3, 6},
        {"rgb, libjpeg", 2, false, {JCS_RGB, 3, JCS_RGB, true}, JCS_RGB, 3, 6},
        {"ycbcr 2x2, libjpeg", 6, false, {JCS_RGB, 3, JCS_YCbCr, false}, JCS_RGB, 3, 10},
        {"cmyk, libjpeg", 5, false, {JCS_CMYK, 4, JCS_CMYK, true}, JCS_CMYK, 4, 6},
        {"grey from ycbcr data", 0, false, {JCS_GRAYSCALE, 1, JCS_GRAYSCALE, true}, JCS_GRAYSCALE, 1, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes source = ramp(kW, kH, c.comps);
        Encoded e;
        if (c.ours) {
            e = encodeWithCodec(c.photometric, source, kW, kH);
        } else {
            e.strip = libjpegEncode(source, kW, kH, c.spec, &e.tables);
        }
        const Bytes expected = libjpegDecode(joined(e.tables, e.strip), c.out);
        ASSERT_EQ(expected.size(), source.size());
        EXPECT_LE(maxDiff(expected, source), c.tolerance);
        for (size_t chunk : {size_t(1), size_t(7), size_t(1) << 20}) {
            SCOPED_TRACE(chunk);
            JPEGDecompress d(e.tables.data(), uint32_t(e.tables.size()), c.photometric);
            EXPECT_EQ(decodeStrip(d, e.strip, kW, kH, kW * c.comps, chunk), expected);
            EXPECT_EQ(d.lastMessage(), 0u);
        }
    }
}

// One decoder reads strip after strip with the tables read once.
TEST_F(JpegCodec, DecoderReadsSeveralStrips) {
    const Bytes top = ramp(kW, kH, 3), bottom = noise(kW, kH, 3);
    Bytes tables;
    const Bytes s1 = libjpegEncode(top, kW, kH, {JCS_RGB, 3, JCS_YCbCr, false}, &tables);
    Bytes tables2;
    const Bytes s2 = libjpegEncode(bottom, kW, kH, {JCS_RGB, 3, JCS_YCbCr, false}, &tables2);
    ASSERT_EQ(tables, tables2);
    JPEGDecompress d(tables.data(), uint32_t(tables.size()), 6);
    EXPECT_EQ(decodeStrip(d, s1, kW, kH, kW * 3, 64), libjpegDecode(joined(tables, s1), JCS_RGB));
    EXPECT_EQ(decodeStrip(d, s2, kW, kH, kW * 3, 64), libjpegDecode(joined(tables, s2), JCS_RGB));
    // A strip that stops before its last rows are read is left for the next.
    ChunkSource src(s1, 64);
    d.setSource(&src);
    d.begin(kW, kH);
    Bytes row(kW * 3);
    d.decode(row.data(), uint32_t(row.size()));
    EXPECT_EQ(decodeStrip(d, s2, kW, kH, kW * 3, 64), libjpegDecode(joined(tables, s2), JCS_RGB));
}

// Rows asked for with fewer bytes are cut, with more are padded with zeros,
// and rows past the image come out as zeros.
TEST_F(JpegCodec, RowCountsOtherThanTheScanline) {
    const Encoded e = encodeWithCodec(2, ramp(kW, kH, 3), kW, kH);
    const Bytes full = libjpegDecode(joined(e.tables, e.strip), JCS_RGB);
    const uint32_t stride = kW * 3;
    for (uint32_t count : {stride - 5, stride + 9}) {
        SCOPED_TRACE(count);
        JPEGDecompress d(e.tables.data(), uint32_t(e.tables.size()), 2);
        ChunkSource src(e.strip, 100);
        d.setSource(&src);
        d.begin(kW, kH);
        Bytes row(count + 16, 0xEE);
        for (uint32_t y = 0; y < kH + 2; ++y) {
            d.decode(row.data(), count);
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t want = (y < kH && i < stride) ? full[size_t(y) * stride + i] : 0;
                ASSERT_EQ(row[i], want) << "row " << y << " byte " << i;
            }
            ASSERT_EQ(row[count], 0xEE) << "wrote past count";
        }
    }
}

// The strip as TIFF wants it: tables apart, RGB coded as RGB with no
// subsampling, optimized Huffman tables in the strip only when asked for.
TEST_F(JpegCodec, EncoderLayout) {
    struct Case {
        uint32_t photometric;
        bool entropy;
        std::vector<uint8_t> ids;
        bool dhtInStrip;
    };
    const Case cases[] = {
        {2, true, {'R', 'G', 'B'}, true},
        {2, false, {'R', 'G', 'B'}, false},
        {1, false, {1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.photometric << " entropy " << c.entropy);
        JpegCompressOptions options;
        options.entropy = c.entropy;
        const uint32_t comps = uint32_t(c.ids.size());
        const Encoded e = encodeWithCodec(c.photometric, noise(kW, kH, comps), kW, kH, 13, options);

        // Tables only: SOI, DQT..., DHT..., EOI.
        const auto tm = markersOf(e.tables);
        ASSERT_GE(tm.size(), 4u);
        EXPECT_EQ(tm.front(), 0xD8);
        EXPECT_EQ(tm.back(), 0xD9);
        for (size_t i = 1; i + 1 < tm.size(); ++i) EXPECT_TRUE(tm[i] == 0xDB || tm[i] == 0xC4) << int(tm[i]);
        EXPECT_EQ(std::count(tm.begin(), tm.end(), 0xC4), 4) << "the library's four standard tables";

        const auto segs = segments(e.strip);
        EXPECT_EQ(find(segs, 0xDB), nullptr) << "quantization tables belong in the tables block";
        EXPECT_EQ(find(segs, 0xC4) != nullptr, c.dhtInStrip);
        const Segment* sof = find(segs, 0xC0);
        ASSERT_NE(sof, nullptr) << "baseline frame";
        ASSERT_EQ(sof->body.size(), 6 + 3 * comps);
        EXPECT_EQ(sof->body[5], comps);
        for (uint32_t i = 0; i < comps; ++i) {
            EXPECT_EQ(sof->body[6 + 3 * i], c.ids[i]);
            EXPECT_EQ(sof->body[7 + 3 * i], 0x11) << "component " << i << " subsampled";
        }
        if (comps == 3) {
            EXPECT_EQ(find(segs, 0xE0), nullptr) << "a JFIF marker implies YCbCr";
            const Segment* adobe = find(segs, 0xEE);
            ASSERT_NE(adobe, nullptr);
            ASSERT_EQ(adobe->body.size(), 12u);
            EXPECT_EQ(std::string(adobe->body.begin(), adobe->body.begin() + 5), "Adobe");
            EXPECT_EQ(adobe->body[11], 0) << "transform flag: none";
        }
    }
}

// The quality scales libjpeg's standard tables: the luminance DC step is 16
// at quality 50, scaled by 5000/q below 50 and 200-2q above.
TEST_F(JpegCodec, QualityScalesTables) {
    for (uint32_t q : {10u, 50u, 75u, 100u, 250u}) {
        SCOPED_TRACE(q);
        JpegCompressOptions options;
        options.quality = q;
        const uint32_t quality = std::min(q, 100u);  // above 100 counts as 100
        const Encoded e = encodeWithCodec(1, ramp(kW, kH, 1), kW, kH, 13, options);
        const auto segs = segments(e.tables);
        const Segment* dqt = find(segs, 0xDB);
        ASSERT_NE(dqt, nullptr);
        const uint32_t scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
        const uint32_t want = std::clamp<uint32_t>((16 * scale + 50) / 100, 1, 255);
        EXPECT_EQ(dqt->body[0], 0) << "8-bit table 0";
        EXPECT_EQ(dqt->body[1], want);
    }
}

// Smoothing is applied before coding, sampled 1 x 1 or not.
TEST_F(JpegCodec, SmoothingReachesTheLibrary) {
    const Bytes pixels = noise(kW, kH, 3);
    const Encoded plain = encodeWithCodec(2, pixels, kW, kH);
    JpegCompressOptions options;
    options.smooth = 60;
    const Encoded smooth = encodeWithCodec(2, pixels, kW, kH, 13, options);
    EXPECT_EQ(plain.tables, smooth.tables);
    EXPECT_NE(plain.strip, smooth.strip);
    const Bytes a = libjpegDecode(joined(plain.tables, plain.strip), JCS_RGB);
    const Bytes b = libjpegDecode(joined(smooth.tables, smooth.strip), JCS_RGB);
    EXPECT_GT(maxDiff(a, pixels), 0);
    EXPECT_GT(maxDiff(b, pixels), maxDiff(a, pixels)) << "smoothing takes noise away";
}

// The growable block ends holding exactly what libjpeg's own memory
// destination holds, across many 1,024-byte steps.
TEST_F(JpegCodec, MemoryDestinationMatchesLibjpeg) {
    const Bytes pixels = noise(64, 64, 3);
    const Bytes expected = libjpegEncode(pixels, 64, 64, {JCS_RGB, 3, JCS_YCbCr, true});
    ASSERT_GT(expected.size(), 4096u);

    jpeg_compress_struct c{};
    jpeg::ErrorManager err{};
    jpeg::initErrorManager(err);
    c.err = &err.pub;
    Bytes block{1, 2, 3};  // replaced, not appended to
    jpeg::MemoryDestManager mem{};
    mem.block = &block;
    const bool ok = jpeg::guarded(err, [&] {
        jpeg_create_compress(&c);
        c.image_width = 64;
        c.image_height = 64;
        c.in_color_space = JCS_RGB;
        c.input_components = 3;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 85, TRUE);
        for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
        jpeg::installMemoryDest(&c, mem);
        jpeg_start_compress(&c, TRUE);
        for (uint32_t y = 0; y < 64; ++y) {
            JSAMPROW row = const_cast<uint8_t*>(pixels.data() + y * 64 * 3);
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
    });
    jpeg_destroy_compress(&c);
    ASSERT_TRUE(ok);
    EXPECT_EQ(block, expected);
}

// Fatal conditions reach the load pipeline as their messages, and the
// decoder still reads a good strip afterwards.
TEST_F(JpegCodec, StripFailuresAndRecovery) {
    const Bytes pixels = ramp(kW, kH, 1);
    const Encoded good = encodeWithCodec(1, pixels, kW, kH);
    const Bytes goodPixels = libjpegDecode(joined(good.tables, good.strip), JCS_GRAYSCALE);
    const auto segs = segments(good.strip);
    const Segment* sof = find(segs, 0xC0);
    const Segment* sos = find(segs, 0xDA);
    ASSERT_TRUE(sof && sos);

    auto patched = [&](size_t at, uint8_t v) {
        Bytes s = good.strip;
        s[at] = v;
        return s;
    };
    struct Case {
        const char* name;
        Bytes strip;
        uint32_t message;
    };
    const Case cases[] = {
        {"empty strip", {}, 12077},
        {"not JPEG", Bytes(64, 0x55), 12087},
        {"lossless frame", patched(sof->offset + 1, 0xC3), 12091},
        {"zero width", [&] {
             Bytes s = patched(sof->offset + 4 + 3, 0);
             s[sof->offset + 4 + 4] = 0;
             return s;
         }(),
         12070},
        {"12-bit samples", patched(sof->offset + 4, 12), 12053},
        {"scan of an unknown component", patched(sos->offset + 5, 9), 12044},
        {"tables only", good.tables, 12085},
        {"SOI only", {0xFF, 0xD8}, 12085},
    };
    JPEGDecompress d(good.tables.data(), uint32_t(good.tables.size()), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf([&] { decodeStrip(d, c.strip, kW, kH, kW, 5); }), c.message)
            << loadString(c.message);
        EXPECT_EQ(decodeStrip(d, good.strip, kW, kH, kW, 5), goodPixels) << "after the failure";
    }
    EXPECT_EQ(loadString(12077), "Empty input file");
    try {
        decodeStrip(d, {}, kW, kH, kW, 5);
        ADD_FAILURE() << "no error";
    } catch (JFIFERROR e) {
        EXPECT_EQ(uint32_t(e), 77u);
    }
}

// The tables block must hold tables only.
TEST_F(JpegCodec, TablesFailures) {
    const Bytes pixels = ramp(kW, kH, 1);
    const Encoded good = encodeWithCodec(1, pixels, kW, kH);
    Bytes whole = joined(good.tables, good.strip);
    Bytes badIndex = good.tables;
    const auto segs = segments(badIndex);
    const Segment* dqt = find(segs, 0xDB);
    ASSERT_NE(dqt, nullptr);
    badIndex[dqt->offset + 4] = 0x05;  // table number past the four there are
    struct Case {
        const char* name;
        Bytes tables;
        uint32_t message;
    };
    const Case cases[] = {
        {"a whole image", whole, 12109},
        {"bad table number", badIndex, 12069},
        {"not JPEG", Bytes(10, 0x00), 12087},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JPEGDecompress d(c.tables.data(), uint32_t(c.tables.size()), 1);
        ChunkSource src(good.strip, 100);
        EXPECT_EQ(messageOf([&] { d.setSource(&src); }), c.message);
    }
    EXPECT_EQ(loadString(12109), "Error reading JPEG data header: Only table data expected");
    JPEGDecompress d(whole.data(), uint32_t(whole.size()), 1);
    ChunkSource src(good.strip, 100);
    EXPECT_THROW(d.setSource(&src), JPEGERROR);
    // No tables at all: a complete datastream as the strip still decodes.
    JPEGDecompress plain(nullptr, 0, 1);
    EXPECT_EQ(decodeStrip(plain, whole, kW, kH, kW, 9), libjpegDecode(whole, JCS_GRAYSCALE));
}

// A strip cut short decodes what it has, reports the premature end as a
// warning, and throws nothing.
TEST_F(JpegCodec, TruncatedStrips) {
    const Bytes pixels = noise(kW, kH, 3);
    const Encoded e = encodeWithCodec(2, pixels, kW, kH);
    const Bytes full = libjpegDecode(joined(e.tables, e.strip), JCS_RGB);
    const uint32_t stride = kW * 3;
    {
        SCOPED_TRACE("without its end marker");
        const Bytes cut(e.strip.begin(), e.strip.end() - 2);
        JPEGDecompress d(e.tables.data(), uint32_t(e.tables.size()), 2);
        EXPECT_EQ(decodeStrip(d, cut, kW, kH, stride, 11), full);
        EXPECT_EQ(d.lastMessage(), 12104u);
        EXPECT_EQ(loadString(d.lastMessage()), "Premature end of JPEG file");
    }
    {
        SCOPED_TRACE("in the middle of the data");
        const Bytes cut(e.strip.begin(), e.strip.begin() + ptrdiff_t(e.strip.size() / 2));
        JPEGDecompress d(e.tables.data(), uint32_t(e.tables.size()), 2);
        Bytes out;
        ASSERT_NO_THROW(out = decodeStrip(d, cut, kW, kH, stride, 11));
        // libjpeg's own memory source treats the cut the same way.
        Bytes joinedCut = joined(e.tables, cut);
        EXPECT_EQ(out, libjpegDecode(joinedCut, JCS_RGB));
        EXPECT_TRUE(std::equal(full.begin(), full.begin() + 8 * stride, out.begin())) << "first MCU row intact";
        EXPECT_NE(out, full);
        // The end of input (12104) comes first, then the data segment is
        // found short (12101).
        EXPECT_EQ(d.lastMessage(), 12101u);
    }
}

// Exceptions of the source and destination pass through the library
// unchanged, and nothing leaks.
TEST_F(JpegCodec, WindowErrorsPassThrough) {
    const Bytes pixels = noise(kW, kH, 1);
    const Encoded e = encodeWithCodec(1, pixels, kW, kH);
    for (size_t failAt : {size_t(0), size_t(3), e.strip.size() / 2}) {
        SCOPED_TRACE(failAt);
        JPEGDecompress d(e.tables.data(), uint32_t(e.tables.size()), 1);
        ChunkSource src(e.strip, 7, failAt, INFILEERROR::ReadFailed);
        d.setSource(&src);
        try {
            d.begin(kW, kH);
            Bytes row(kW);
            for (uint32_t y = 0; y < kH; ++y) d.decode(row.data(), kW);
            ADD_FAILURE() << "no error";
        } catch (INFILEERROR err) {
            EXPECT_EQ(err, INFILEERROR::ReadFailed);
        }
    }
    for (int failOnFlush : {0, 5}) {
        SCOPED_TRACE(failOnFlush);
        Bytes tables;
        JPEGCompress enc(tables, 1, JpegCompressOptions{});
        VectorDest dest(failOnFlush == 0 ? 0 : 16, failOnFlush);
        try {
            enc.setDest(&dest);
            enc.begin(kW, kH);
            for (uint32_t y = 0; y < kH; ++y) enc.encode(pixels.data() + y * kW, kW);
            enc.finish(true);
            ADD_FAILURE() << "no error";
        } catch (OUTFILEERROR err) {
            EXPECT_EQ(err, OUTFILEERROR::DiskFull);
        }
    }
}

// ---- old-style JPEG ----

namespace {

// The tables block a TIFF reader would gather, taken from a baseline stream.
OldJpegTables tablesOf(const Bytes& jpeg, Bytes& entropy) {
    std::map<int, std::array<uint16_t, 64>> quant;
    std::map<int, std::pair<Bytes, Bytes>> huff;  // class << 4 | id -> counts, values
    OldJpegTables t{};
    std::vector<int> quantOf, dcOf, acOf;
    for (const Segment& s : segments(jpeg, &entropy)) {
        const Bytes& b = s.body;
        if (s.marker == 0xDB) {
            for (size_t i = 0; i < b.size();) {
                const bool wide = b[i] >> 4;
                auto& q = quant[b[i] & 15];
                ++i;
                for (auto& v : q) {
                    v = wide ? uint16_t(b[i] << 8 | b[i + 1]) : b[i];
                    i += wide ? 2 : 1;
                }
            }
        } else if (s.marker == 0xC4) {
            for (size_t i = 0; i < b.size();) {
                const int key = b[i++];
                Bytes counts(b.begin() + ptrdiff_t(i), b.begin() + ptrdiff_t(i + 16));
                i += 16;
                size_t n = 0;
                for (uint8_t c : counts) n += c;
                huff[key] = {counts, Bytes(b.begin() + ptrdiff_t(i), b.begin() + ptrdiff_t(i + n))};
                i += n;
            }
        } else if (s.marker == 0xC0) {
            t.componentCount = b[5];
            for (uint32_t c = 0; c < t.componentCount; ++c) quantOf.push_back(b[8 + 3 * c]);
        } else if (s.marker == 0xDA) {
            for (uint32_t c = 0; c < b[0]; ++c) {
                dcOf.push_back(b[2 + 2 * c] >> 4);
                acOf.push_back(b[2 + 2 * c] & 15);
            }
        }
    }
    for (uint32_t c = 0; c < t.componentCount; ++c) {
        auto& comp = t.component[c];
        std::copy(quant.at(quantOf[c]).begin(), quant.at(quantOf[c]).end(), comp.quant);
        const auto& dc = huff.at(dcOf[c]);
        const auto& ac = huff.at(0x10 | acOf[c]);
        std::copy(dc.first.begin(), dc.first.end(), comp.dcCounts);
        std::copy(dc.second.begin(), dc.second.end(), comp.dcValues);
        std::copy(ac.first.begin(), ac.first.end(), comp.acCounts);
        std::copy(ac.second.begin(), ac.second.end(), comp.acValues);
    }
    return t;
}

}  // namespace

// Entropy-coded data with tables from tags decodes to exactly the samples
// libjpeg decodes from the baseline stream it was cut from.
TEST_F(JpegCodec, OldStyleMatchesTheBaselineStream) {
    struct Case {
        const char* name;
        EncodeSpec spec;
        uint32_t w, h;
    };
    const Case cases[] = {
        {"grey", {JCS_GRAYSCALE, 1, JCS_GRAYSCALE, true}, kW, kH},
        {"rgb", {JCS_RGB, 3, JCS_RGB, true}, kW, kH},
        {"ycbcr as coded", {JCS_RGB, 3, JCS_YCbCr, true}, 17, 9},
        {"cmyk", {JCS_CMYK, 4, JCS_CMYK, true}, kW, kH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes jpeg = libjpegEncode(noise(c.w, c.h, uint32_t(c.spec.comps)), c.w, c.h, c.spec);
        Bytes entropy;
        const OldJpegTables t = tablesOf(jpeg, entropy);
        ASSERT_EQ(t.componentCount, uint32_t(c.spec.comps));
        const Bytes expected = libjpegDecode(jpeg, JCS_UNKNOWN);
        OldJPEGDecompress d(t);
        const uint32_t stride = c.w * uint32_t(c.spec.comps);
        EXPECT_EQ(decodeStrip(d, entropy, c.w, c.h, stride, 5), expected);
        EXPECT_EQ(d.lastMessage(), 0u) << "a strip has no end marker to miss";
        // Again with the same decoder, the next strip of a file.
        EXPECT_EQ(decodeStrip(d, entropy, c.w, c.h, stride, 1000), expected);

        // The frame names its components as TIFF's old JPEG did.
        const std::vector<uint8_t> ids = c.spec.comps == 3   ? std::vector<uint8_t>{'R', 'G', 'B'}
                                         : c.spec.comps == 4 ? std::vector<uint8_t>{'C', 'M', 'Y', 'K'}
                                                             : std::vector<uint8_t>{1};
        const auto hsegs = segments(OldJPEGDecompress::header(t, c.w, c.h));
        const Segment* sof = find(hsegs, 0xC0);
        ASSERT_NE(sof, nullptr);
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(sof->body[6 + 3 * i], ids[i]);
            EXPECT_EQ(sof->body[7 + 3 * i], 0x11);
        }

        // The synthesised header plus the strip is itself a baseline stream.
        Bytes rebuilt = OldJPEGDecompress::header(t, c.w, c.h);
        rebuilt.insert(rebuilt.end(), entropy.begin(), entropy.end());
        rebuilt.push_back(0xFF);
        rebuilt.push_back(0xD9);
        EXPECT_EQ(libjpegDecode(rebuilt, JCS_UNKNOWN), expected);
    }
}

TEST_F(JpegCodec, OldStyleBadTables) {
    Bytes entropy;
    const Bytes jpeg = libjpegEncode(ramp(16, 16, 1), 16, 16, {JCS_GRAYSCALE, 1, JCS_GRAYSCALE, true});
    const OldJpegTables good = tablesOf(jpeg, entropy);
    struct Case {
        const char* name;
        OldJpegTables tables;
        uint32_t message;
    };
    std::vector<Case> cases;
    for (uint32_t n : {0u, 5u}) {
        OldJpegTables t = good;
        t.componentCount = n;
        cases.push_back({n ? "five components" : "no components", t, 12063});
    }
    OldJpegTables overfull = good;
    std::fill(std::begin(overfull.component[0].acCounts), std::end(overfull.component[0].acCounts), 255);
    cases.push_back({"more than 256 codes", overfull, 12047});
    OldJpegTables empty = good;
    std::fill(std::begin(empty.component[0].dcCounts), std::end(empty.component[0].dcCounts), 0);
    cases.push_back({"no DC codes", empty, 0});  // not fatal: every code is bad
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OldJPEGDecompress d(c.tables);
        const uint32_t got = messageOf([&] { decodeStrip(d, entropy, 16, 16, 16, 7); });
        EXPECT_EQ(got, c.message);
        if (!c.message) {
            EXPECT_EQ(d.lastMessage(), 12102u);
        }
    }
}

// ---- message numbering ----

namespace {

struct LibraryMessage {
    const char* name;
    int code;
    const char* text;
};

// Every message of the installed library, by enumerator name. Two texts
// come from a header the library does not install.
#define JCOPYRIGHT_SHORT "copyright"
#define JVERSION "version"
#define JMESSAGE(code, string) {#code, code, string},
const LibraryMessage kLibraryMessages[] = {
#include <jerror.h>
};

}  // namespace

// Each program id belongs to one library message by name, whatever number
// this build gives it; where the program has a text it is the library's.
TEST(JpegMessages, IdsFollowLibraryNames) {
    const std::map<std::string, uint32_t> ids = {
        {"JERR_ARITH_NOTIMPL", 12042}, {"JERR_BAD_BUFFER_MODE", 12043},
        {"JERR_BAD_COMPONENT_ID", 12044}, {"JERR_BAD_DCT_COEF", 12045},
        {"JERR_BAD_DCTSIZE", 12046}, {"JERR_BAD_HUFF_TABLE", 12047},
        {"JERR_BAD_IN_COLORSPACE", 12048}, {"JERR_BAD_J_COLORSPACE", 12049},
        {"JERR_BAD_LENGTH", 12050}, {"JERR_BAD_MCU_SIZE", 12051},
        {"JERR_BAD_POOL_ID", 12052}, {"JERR_BAD_PRECISION", 12053},
        {"JERR_BAD_PROGRESSION", 12054}, {"JERR_BAD_PROG_SCRIPT", 12055},
        {"JERR_BAD_SAMPLING", 12056}, {"JERR_BAD_SCAN_SCRIPT", 12057},
        {"JERR_BAD_STATE", 12058}, {"JERR_BAD_VIRTUAL_ACCESS", 12059},
        {"JERR_BUFFER_SIZE", 12060}, {"JERR_CANT_SUSPEND", 12061},
        {"JERR_CCIR601_NOTIMPL", 12062}, {"JERR_COMPONENT_COUNT", 12063},
        {"JERR_CONVERSION_NOTIMPL", 12064}, {"JERR_DAC_INDEX", 12065},
        {"JERR_DAC_VALUE", 12066}, {"JERR_DHT_COUNTS", 12067},
        {"JERR_DHT_INDEX", 12068}, {"JERR_DQT_INDEX", 12069},
        {"JERR_EMPTY_IMAGE", 12070}, {"JERR_EOI_EXPECTED", 12071},
        {"JERR_FILE_WRITE", 12072}, {"JERR_FRACT_SAMPLE_NOTIMPL", 12073},
        {"JERR_HUFF_CLEN_OVERFLOW", 12074}, {"JERR_HUFF_MISSING_CODE", 12075},
        {"JERR_IMAGE_TOO_BIG", 12076}, {"JERR_INPUT_EMPTY", 12077},
        {"JERR_MISMATCHED_QUANT_TABLE", 12079}, {"JERR_MISSING_DATA", 12080},
        {"JERR_MODE_CHANGE", 12081}, {"JERR_NOTIMPL", 12082},
        {"JERR_NOT_COMPILED", 12083}, {"JERR_NO_HUFF_TABLE", 12084},
        {"JERR_NO_IMAGE", 12085}, {"JERR_NO_QUANT_TABLE", 12086},
        {"JERR_NO_SOI", 12087}, {"JERR_OUT_OF_MEMORY", 12088},
        {"JERR_SOF_DUPLICATE", 12089}, {"JERR_SOF_NO_SOS", 12090},
        {"JERR_SOF_UNSUPPORTED", 12091}, {"JERR_SOI_DUPLICATE", 12092},
        {"JERR_SOS_NO_SOF", 12093}, {"JERR_TOO_LITTLE_DATA", 12094},
        {"JERR_UNKNOWN_MARKER", 12095}, {"JERR_VIRTUAL_BUG", 12096},
        {"JERR_WIDTH_OVERFLOW", 12097}, {"JWRN_ADOBE_XFORM", 12098},
        {"JWRN_BOGUS_PROGRESSION", 12099}, {"JWRN_EXTRANEOUS_DATA", 12100},
        {"JWRN_HIT_MARKER", 12101}, {"JWRN_HUFF_BAD_CODE", 12102},
        {"JWRN_JFIF_MAJOR", 12103}, {"JWRN_JPEG_EOF", 12104},
        {"JWRN_MUST_RESYNC", 12105}, {"JWRN_NOT_SEQUENTIAL", 12106},
        {"JWRN_TOO_MUCH_DATA", 12107},
    };
    // The table above names each id once, 12042 to 12107 but for 12078.
    std::set<uint32_t> named;
    for (const auto& [name, id] : ids) named.insert(id);
    EXPECT_EQ(named.size(), ids.size());
    for (uint32_t id = 12042; id <= 12107; ++id) EXPECT_EQ(named.count(id), id == 12078 ? 0u : 1u) << id;

    std::set<std::string> present;
    int textsCompared = 0;
    for (const LibraryMessage& m : kLibraryMessages) {
        SCOPED_TRACE(m.name);
        present.insert(m.name);
        const auto it = ids.find(m.name);
        const uint32_t want = it == ids.end() ? msg::UnknownError : it->second;
        EXPECT_EQ(jpeg::messageId(m.code), want);
        if (it == ids.end()) continue;
        // Every id has a text; where the library's message has no value to
        // fill in, the text is the library's (a trailing "?" may be dropped).
        const std::string_view text = loadString(want);
        EXPECT_FALSE(text.empty());
        if (std::string_view(m.text).find('%') == std::string_view::npos) {
            EXPECT_EQ(std::string_view(m.text).substr(0, text.size()), text);
            EXPECT_LE(std::string_view(m.text).size(), text.size() + 1);
            ++textsCompared;
        }
    }
    EXPECT_GT(textsCompared, 30) << "most messages have no values to fill in";
    std::vector<std::string> missing;
    for (const auto& [name, id] : ids)
        if (!present.count(name)) missing.push_back(name);
    // This library build merged the DHT count check into the bad-table error.
    EXPECT_EQ(missing, std::vector<std::string>{"JERR_DHT_COUNTS"});
    EXPECT_EQ(jpeg::messageId(0), msg::UnknownError);
    EXPECT_EQ(jpeg::messageId(JMSG_LASTMSGCODE + 5), msg::UnknownError);
}

// The table builder: every used symbol gets one code of at most 16 bits, no
// unused symbol gets one, and the all-ones code stays free; a tree too deep
// for the length limit is refused rather than cut.
TEST(JpegHuffmanTables, CodesFitSixteenBitsAndLeaveAllOnesFree) {
    struct Case {
        const char* name;
        std::vector<long> freq;  // by symbol from 0
        bool buildable;
    };
    // Doubling counts make a chain: each symbol one bit deeper than the next.
    std::vector<long> chain25(25), chain40(40), flat(256, 7), skewed(162);
    for (size_t i = 0; i < chain25.size(); ++i) chain25[i] = 2L << i;
    for (size_t i = 0; i < chain40.size(); ++i) chain40[i] = 2L << i;
    for (size_t i = 0; i < skewed.size(); ++i) skewed[i] = i % 3 ? long(1000000 / (i + 1)) : 0;
    const Case cases[] = {
        {"one symbol", {0, 0, 0, 0, 0, 100}, true},
        {"two symbols", {5, 9}, true},
        {"every byte alike", flat, true},
        {"depth 25 before limiting", chain25, true},
        {"depth 40", chain40, false},
        {"skewed with gaps", skewed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long freq[257] = {};
        std::copy(c.freq.begin(), c.freq.end(), freq);
        JHUFF_TBL table{};
        ASSERT_EQ(jpeg::buildOptimalTable(freq, table), c.buildable);
        if (!c.buildable) continue;
        int count = 0;
        uint64_t kraft = 0;  // in units of 2^-16
        for (int length = 1; length <= 16; ++length) {
            count += table.bits[length];
            kraft += uint64_t(table.bits[length]) << (16 - length);
        }
        EXPECT_EQ(table.bits[0], 0);
        EXPECT_LT(kraft, uint64_t(1) << 16) << "the all-ones code is taken";
        std::multiset<int> coded(table.huffval, table.huffval + count);
        std::multiset<int> used;
        for (size_t i = 0; i < c.freq.size(); ++i)
            if (c.freq[i]) used.insert(int(i));
        EXPECT_EQ(coded, used);
    }
}
