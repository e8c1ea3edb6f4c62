// zlib streams: our deflate checked by zlib's inflate and ours at every level
// and strategy, zlib's streams through our inflate with small calls and
// windows, stored blocks, and the error each kind of corruption gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codecs/zip/zip.h"

#ifdef TABRIX_HAVE_ZLIB
#include <zlib.h>
#endif

using namespace tabrix;

namespace {

using Bytes = std::vector<uint8_t>;

class VectorDest : public CompressionMethod::DataDest {
public:
    explicit VectorDest(size_t window = 4096) : buffer_(window) { reset(); }
    void flush() override {
        bytes.insert(bytes.end(), buffer_.data(), cursor());
        reset();
    }
    Bytes bytes;

private:
    void reset() {
        cursor() = buffer_.data();
        windowEnd = buffer_.data() + buffer_.size();
        total += uint32_t(buffer_.size());
    }
    Bytes buffer_;
};

// Serves the bytes in windows of at most `window` bytes; at the end it throws
// as an input stream does.
class VectorSource : public DecompressionMethod::DataSource {
public:
    VectorSource(const Bytes& data, size_t window = 1 << 20) : data_(data), window_(window) {
        cursor() = const_cast<uint8_t*>(data_.data());
        windowEnd = cursor();
    }
    uint32_t fill() override {
        ++fills;
        const size_t pos = size_t(cursor() - data_.data());
        if (pos >= data_.size()) throw INFILEERROR::EndOfFile;
        const size_t n = std::min(window_, data_.size() - pos);
        windowEnd = cursor() + n;
        total += uint32_t(n);
        return uint32_t(n);
    }
    size_t fills = 0;

private:
    const Bytes& data_;
    size_t window_;
};

Bytes deflateOurs(const Bytes& data, int level, int strategy, size_t chunk = 5000) {
    VectorDest dest(1000);
    ZIPCompress enc(level, 8, 15, 8, strategy);
    enc.setDest(&dest);
    enc.begin(0, 0);
    for (size_t i = 0; i < data.size(); i += chunk)
        enc.encode(data.data() + i, uint32_t(std::min(chunk, data.size() - i)));
    enc.finish(true);
    enc.end();
    dest.flush();
    return dest.bytes;
}

// Inflates `size` bytes in calls of `step` bytes, then checks the trailer.
Bytes inflateOurs(const Bytes& z, size_t size, size_t step = SIZE_MAX, size_t window = 1 << 20) {
    VectorSource src(z, window);
    ZIPDecompress dec;
    dec.setSource(&src);
    Bytes out(size);
    try {
        dec.begin(0, 0);
        for (size_t i = 0; i < size; i += std::min(step, size - i))
            dec.decode(out.data() + i, uint32_t(std::min(step, size - i)));
        dec.finish();
    } catch (ZIPERROR e) {
        ADD_FAILURE() << "ZIPERROR " << int(e);
    } catch (INFILEERROR e) {
        ADD_FAILURE() << "INFILEERROR " << int(e);
    }
    dec.end();
    return out;
}

// Test inputs of several characters: text-like, image-like, random, runs.
std::vector<Bytes> samples() {
    std::mt19937 rng(7);
    std::vector<Bytes> v;
    Bytes text;
    const char* words[] = {"deflate ", "window ", "match ", "the ", "of ", "length ", "distance ", "\n", "Huffman "};
    while (text.size() < 200000) {
        const char* w = words[rng() % 9];
        text.insert(text.end(), w, w + strlen(w));
    }
    v.push_back(text);
    Bytes image(300000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t((i % 777) / 3 + (rng() % 5) + ((i / 2331) & 0x10));
    v.push_back(image);
    Bytes random(70000);
    for (auto& b : random) b = uint8_t(rng());
    v.push_back(random);
    Bytes runs;
    while (runs.size() < 150000) runs.insert(runs.end(), 1 + rng() % 700, uint8_t(rng() % 3));
    v.push_back(runs);
    v.push_back(Bytes{});
    v.push_back(Bytes{42});
    return v;
}

TEST(ZipRoundTrip, EveryLevelAndStrategy) {
    const auto inputs = samples();
    for (int strategy = 0; strategy <= 2; ++strategy) {
        for (int level = 0; level <= 9; ++level) {
            for (size_t k = 0; k < inputs.size(); ++k) {
                SCOPED_TRACE(testing::Message() << "level " << level << " strategy " << strategy << " input " << k);
                const Bytes& data = inputs[k];
                const Bytes z = deflateOurs(data, level, strategy, 1000 + 997 * k);
                ASSERT_GE(z.size(), 6u);
                EXPECT_EQ((z[0] * 256 + z[1]) % 31, 0);
                EXPECT_EQ(inflateOurs(z, data.size()), data);
#ifdef TABRIX_HAVE_ZLIB
                Bytes back(data.size() + 1);
                uLongf n = back.size();
                ASSERT_EQ(uncompress(back.data(), &n, z.data(), z.size()), Z_OK);
                back.resize(n);
                EXPECT_EQ(back, data);
                if (level == 9 && strategy == 0 && k < 2) {
                    // Within 1% of zlib's best on compressible data.
                    uLongf zn = compressBound(data.size());
                    Bytes zz(zn);
                    compress2(zz.data(), &zn, data.data(), data.size(), 9);
                    EXPECT_LE(double(z.size()), double(zn) * 1.01) << "ours " << z.size() << " zlib " << zn;
                }
#endif
            }
        }
    }
}

TEST(ZipRoundTrip, HeaderAndStrategyEffects) {
    const Bytes data = samples()[0];
    const Bytes z9 = deflateOurs(data, 9, 0);
    EXPECT_EQ(z9[0], 0x78);
    EXPECT_EQ(z9[1], 0xDA);
    // Huffman only cannot use matches, so on repetitive text it is far larger.
    EXPECT_GT(deflateOurs(data, 9, 2).size(), 3 * z9.size());
    // An encoder used for a second stream starts from a clean slate.
    ZIPCompress enc(9);
    Bytes twice[2];
    for (Bytes& z : twice) {
        VectorDest dest;
        enc.setDest(&dest);
        enc.begin(0, 0);
        enc.encode(data.data(), uint32_t(data.size()));
        enc.finish(true);
        dest.flush();
        z = dest.bytes;
    }
    EXPECT_EQ(twice[0], z9);
    EXPECT_EQ(twice[1], z9);
    // Random bytes leave stored blocks as the cheapest choice.
    const Bytes random = samples()[2];
    EXPECT_LE(deflateOurs(random, 6, 0).size(), random.size() + random.size() / 1000 + 20);
}

#ifdef TABRIX_HAVE_ZLIB
Bytes deflateZlib(const Bytes& data, int level, int strategy) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&s, data.size()) + 16);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = uInt(data.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

TEST(ZipInflate, ZlibStreamsEveryLevel) {
    const auto inputs = samples();
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (int level = 0; level <= 9; ++level) {
        for (int strategy : strategies) {
            for (size_t k = 0; k < inputs.size(); ++k) {
                SCOPED_TRACE(testing::Message() << "level " << level << " strategy " << strategy << " input " << k);
                const Bytes z = deflateZlib(inputs[k], level, strategy);
                EXPECT_EQ(inflateOurs(z, inputs[k].size()), inputs[k]);
                EXPECT_EQ(inflateOurs(z, inputs[k].size(), 4093), inputs[k]);
            }
        }
    }
}

TEST(ZipInflate, OneByteCallsAndOneByteWindow) {
    const auto inputs = samples();
    for (int level : {0, 1, 6, 9}) {
        for (size_t k : {size_t(0), size_t(3)}) {
            Bytes data(inputs[k].begin(), inputs[k].begin() + 60000);
            const Bytes z = deflateZlib(data, level, Z_DEFAULT_STRATEGY);
            EXPECT_EQ(inflateOurs(z, data.size(), 1), data) << level;
            EXPECT_EQ(inflateOurs(z, data.size(), SIZE_MAX, 1), data) << level;
            EXPECT_EQ(inflateOurs(z, data.size(), 3, 1), data) << level;
        }
    }
}

TEST(ZipInflate, StoredBlocksAcrossCalls) {
    Bytes data(200000);
    std::mt19937 rng(3);
    for (auto& b : data) b = uint8_t(rng());
    const Bytes z = deflateZlib(data, 0, Z_DEFAULT_STRATEGY);  // several 64K stored blocks
    for (size_t step : {size_t(1), size_t(777), size_t(65535), size_t(65536), size_t(200000)})
        EXPECT_EQ(inflateOurs(z, data.size(), step, 1000), data) << step;
}
#endif

// LSB-first bit writer for hand-made streams.
struct Bits {
    // Built with push_back: GCC 12 misreads a two-byte initializer list here.
    Bits() {
        bytes.push_back(0x78);
        bytes.push_back(0x9C);
    }
    Bytes bytes;
    uint32_t acc = 0, n = 0;
    Bits& put(uint32_t v, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            acc |= ((v >> i) & 1) << n;
            if (++n == 8) bytes.push_back(uint8_t(acc)), acc = 0, n = 0;
        }
        return *this;
    }
    // Huffman codes go out most significant bit first.
    Bits& code(uint32_t v, uint32_t count) {
        for (uint32_t i = count; i-- > 0;) put((v >> i) & 1, 1);
        return *this;
    }
    Bytes done() {
        Bytes b = bytes;
        if (n) b.push_back(uint8_t(acc));
        b.insert(b.end(), 8, 0);  // room for a trailer, so truncation is not the failure
        return b;
    }
};

// Decodes `want` bytes and finishes; returns the ZIPERROR value, -1 when
// it all succeeds, 100 + INFILEERROR for end of input.
int errorOf(const Bytes& z, size_t want) {
    try {
        VectorSource src(z);
        ZIPDecompress dec;
        dec.setSource(&src);
        dec.begin(0, 0);
        Bytes out(want + 1);
        dec.decode(out.data(), uint32_t(want));
        dec.finish();
        return -1;
    } catch (ZIPERROR e) {
        return int(e);
    } catch (INFILEERROR e) {
        return 100 + int(e);
    }
}

TEST(ZipInflate, CorruptStreamsGiveTheirError) {
    const Bytes good = deflateOurs(samples()[0], 9, 0);
    Bytes badAdler = good;
    badAdler.back() ^= 1;
    Bytes truncated(good.begin(), good.begin() + good.size() / 2);
    auto dynamicHeader = [](std::initializer_list<uint32_t> clens) {
        Bits b;
        b.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(uint32_t(clens.size()) - 4, 4);
        for (uint32_t l : clens) b.put(l, 3);
        return b;
    };
    struct Case {
        const char* name;
        Bytes stream;
        size_t want;
        int error;
    } cases[] = {
        {"header check", {0x78, 0x9D, 0x03, 0x00}, 1, 0},
        {"method 7", {0x77, 0x85, 0x03, 0x00}, 1, 1},
        {"window 64K", {0x88, 0x98, 0x03, 0x00}, 1, 1},
        {"block type 3", Bits().put(1, 1).put(3, 2).done(), 1, 2},
        {"stored NLEN", {0x78, 0x9C, 0x01, 0x05, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5}, 1, 3},
        // A match before any output: distance 1 with no history.
        {"distance too far", Bits().put(1, 1).put(1, 2).code(1, 7).code(0, 5).done(), 3, 3},
        {"fixed distance 30", Bits().put(1, 1).put(1, 2).code(0x30 + 'a', 8).code(1, 7).code(30, 5).done(), 4, 3},
        {"HLIT 287", Bits().put(1, 1).put(2, 2).put(30, 5).put(0, 5).put(15, 4).done(), 1, 3},
        // Code-length codes: one of length 2 leaves the set incomplete; three of length 1 over-subscribe it.
        {"incomplete", dynamicHeader({2, 0, 0, 0}).done(), 1, 4},
        {"over-subscribed", dynamicHeader({1, 1, 1, 0}).done(), 1, 5},
        {"bad Adler-32", badAdler, samples()[0].size(), 6},
        {"data after the final block", good, samples()[0].size() + 1, 7},
        {"truncated", truncated, samples()[0].size(), 102},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.stream, c.want), c.error) << c.name;
    EXPECT_EQ(errorOf(good, samples()[0].size()), -1);
}

TEST(ZipInflate, EdgeStreams) {
    // FDICT set, header still a multiple of 31: the flag is ignored.
    // A fixed block with 'a', a length-3 match at distance 1 and end of block.
    Bits b;
    b.bytes = {0x78, 0xBB};
    b.put(1, 1).put(1, 2).code(0x30 + 'a', 8).code(1, 7).code(0, 5).code(0, 7);
    Bytes z = b.bytes;
    z.push_back(uint8_t(b.acc));
    uint32_t s1 = 1, s2 = 0;
    for (int i = 0; i < 4; ++i) s1 += 'a', s2 += s1;
    for (int i = 3; i >= 0; --i) z.push_back(uint8_t((s2 << 16 | s1) >> (8 * i)));
    EXPECT_EQ(inflateOurs(z, 4), Bytes(4, 'a'));

    // Stored blocks of length 0 around one of length 2.
    Bytes stored = {0x78, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i', 0x01, 0x00, 0x00, 0xFF, 0xFF};
    s1 = 1 + 'h' + 'i';
    s2 = (1 + 'h') + s1;
    for (int i = 3; i >= 0; --i) stored.push_back(uint8_t((s2 << 16 | s1) >> (8 * i)));
    EXPECT_EQ(inflateOurs(stored, 2, 1), (Bytes{'h', 'i'}));

    // A dynamic block whose distance code set is one code of length 1.
    Bits d;
    d.put(1, 1).put(2, 2).put(1, 5).put(0, 5).put(18 - 4, 4);  // 258 literal/length codes, 1 distance code
    // Code-length code lengths in transmission order: 16,17,18,0,8,7,9,6,10,5,11,4,12,3,13,2,14,1
    // Used: 18 (zeros), 1 and 2 → lengths 2, 2, 1 (18:1, 1:2, 2:2) -- complete.
    const uint32_t order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    auto clen = [](uint32_t sym) -> uint32_t { return sym == 18 ? 1 : (sym == 1 || sym == 2) ? 2 : 0; };
    for (uint32_t s : order) d.put(clen(s), 3);
    // Canonical: 18 -> 0, 1 -> 10, 2 -> 11.
    auto zeros = [&](uint32_t n) {
        while (n) {
            const uint32_t r = std::min<uint32_t>(n, 138);
            d.code(0, 1).put(r - 11, 7);
            n -= r;
        }
    };
    // Literal/length lengths: 'a' 1, 256 2, 257 2; distance 0: 1.
    zeros('a');
    d.code(2, 2);  // 'a' length 1
    zeros(256 - 'a' - 1);
    d.code(3, 2).code(3, 2);  // 256, 257 length 2
    d.code(2, 2);             // distance code 0 length 1
    // Codes: 'a' -> 0, 256 -> 10, 257 -> 11; distance 0 -> 0.
    d.code(0, 1).code(3, 2).code(0, 1).code(2, 2);  // 'a', match 3 at distance 1, end
    Bytes dz = d.bytes;
    if (d.n) dz.push_back(uint8_t(d.acc));
    s1 = 1, s2 = 0;
    for (int i = 0; i < 4; ++i) s1 += 'a', s2 += s1;
    for (int i = 3; i >= 0; --i) dz.push_back(uint8_t((s2 << 16 | s1) >> (8 * i)));
    EXPECT_EQ(inflateOurs(dz, 4), Bytes(4, 'a'));
}

TEST(ZipInflate, ZeroByteDecodeReadsNothing) {
    const Bytes z = deflateOurs(samples()[0], 6, 0);
    VectorSource src(z, 2);
    ZIPDecompress dec;
    dec.setSource(&src);
    dec.begin(0, 0);
    const size_t fills = src.fills;
    const uint8_t* cur = src.cursor();
    dec.decode(nullptr, 0);
    EXPECT_EQ(src.fills, fills);
    EXPECT_EQ(src.cursor(), cur);
    Bytes out(10);
    dec.decode(out.data(), 10);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), samples()[0].begin()));
}

}  // namespace
