// LZW in both conventions: the code stream the encoder writes (checked with a
// bit-at-a-time reader), round trips, the decoder against a string-table
// model on random code streams, the old-style TIFF variant, corrupt and
// self-referring streams, and files written by other encoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codecs/lzw/lzw.h"
#include "tests/codec_windows.h"
#include "tests/test_support.h"

using namespace tabrix;

namespace {

using Bytes = std::vector<uint8_t>;

using tabrix::testing::ChunkSource;
using tabrix::testing::VectorDest;

struct Mode {
    const char* name;
    uint32_t codeSize;
    bool tiff;
};

Bytes compress(const Bytes& data, const Mode& m, size_t piece = SIZE_MAX, size_t window = 4096) {
    LZWCompress enc(m.codeSize, m.tiff);
    VectorDest dest(window);
    enc.setDest(&dest);
    enc.begin(0, 0);
    for (size_t i = 0; i < data.size(); i += piece)
        enc.encode(data.data() + i, uint32_t(std::min(piece, data.size() - i)));
    enc.finish(true);
    enc.end();
    dest.flush();
    return dest.bytes;
}

struct Decoded {
    Bytes bytes;
    bool ended = false;
    uint32_t consumed = 0;  // bytes the decoder took from the source
};

// Decodes into a buffer of `want` bytes (prefilled with 0xEE) in calls of
// `call` bytes, from a source exposing `chunk` bytes per window. The TIFF
// reader's parameters for TIFF mode, the GIF reader's otherwise.
Decoded decompress(const Bytes& stream, const Mode& m, size_t want, size_t call = SIZE_MAX,
                   size_t chunk = SIZE_MAX) {
    ChunkSource src(stream, chunk);
    LZWDecompress dec(m.codeSize, m.tiff, m.tiff);
    dec.setSource(&src);
    dec.begin(0, 0);
    Decoded d;
    d.bytes.assign(want, 0xEE);
    for (size_t i = 0; i < want; i += call) dec.decode(d.bytes.data() + i, uint32_t(std::min(call, want - i)));
    d.ended = dec.ended();
    d.consumed = src.consumed();
    dec.end();
    return d;
}

// Bit-at-a-time code reader and writer, independent of the codec's packing.
class CodeReader {
public:
    CodeReader(const Bytes& b, bool msbFirst) : b_(b), msb_(msbFirst) {}
    uint32_t read(uint32_t width) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < width; ++i, ++pos_) {
            if (pos_ / 8 >= b_.size()) throw std::out_of_range("code stream ended");
            const uint32_t byte = b_[pos_ / 8];
            const uint32_t bit = msb_ ? (byte >> (7 - pos_ % 8)) & 1 : (byte >> (pos_ % 8)) & 1;
            v = msb_ ? (v << 1) | bit : v | (bit << i);
        }
        return v;
    }
    size_t bitPos() const { return pos_; }

private:
    const Bytes& b_;
    bool msb_;
    size_t pos_ = 0;
};

class CodeWriter {
public:
    explicit CodeWriter(bool msbFirst) : msb_(msbFirst) {}
    void put(uint32_t code, uint32_t width) {
        for (uint32_t i = 0; i < width; ++i, ++pos_) {
            if (pos_ % 8 == 0) bytes.push_back(0);
            const uint32_t bit = msb_ ? (code >> (width - 1 - i)) & 1 : (code >> i) & 1;
            bytes.back() |= uint8_t(bit << (msb_ ? 7 - pos_ % 8 : pos_ % 8));
        }
    }
    Bytes bytes;

private:
    bool msb_;
    size_t pos_ = 0;
};

// The decoder's view of the code width: after a clear code (and at the start)
// the width is codeSize + 1; every code except the one right after a clear
// enters a string, and the width grows when the next free code passes
// 2^width - 1 (one less with early change). At 12 bits a full table stays
// frozen until a clear code without early change (GIF); with it (TIFF) the
// last entry is reused instead.
class Widths {
public:
    Widths(uint32_t codeSize, bool earlyChange) : s_(codeSize), early_(earlyChange ? 1 : 0) { reset(false); }
    uint32_t width() const { return width_; }
    uint32_t next() const { return next_; }
    bool tableFull() const { return width_ == 12 && next_ == (early_ ? limit() : 4096); }
    void reset(bool afterClear) {
        width_ = s_ + 1;
        next_ = (1u << s_) + 2;
        afterClear_ = afterClear;
    }
    // Call after each code that is neither a clear nor an end code.
    void entered() {
        if (afterClear_) {
            afterClear_ = false;
            return;
        }
        if (!early_ && next_ == 4096) return;
        if (++next_ > limit()) {
            if (width_ < 12)
                ++width_;
            else if (early_)
                next_ = limit();
        }
    }

private:
    uint32_t limit() const { return (1u << width_) - 1 - early_; }
    uint32_t s_, early_, width_ = 0, next_ = 0;
    bool afterClear_ = false;
};

// Packs codes at the widths the decoder reads them.
Bytes packCodes(const std::vector<uint32_t>& codes, uint32_t codeSize, bool tiff) {
    CodeWriter w(tiff);
    Widths widths(codeSize, tiff);
    const uint32_t clear = 1u << codeSize;
    for (uint32_t c : codes) {
        w.put(c, widths.width());
        if (c == clear)
            widths.reset(true);
        else if (c != clear + 1)
            widths.entered();
    }
    return w.bytes;
}

// All 65,536 byte pairs once each: LZW finds no string longer than one byte,
// so every code it writes is a literal and the code stream is predictable.
Bytes distinctPairs() {
    Bytes s;
    for (int a = 0; a < 256; ++a) {
        s.push_back(uint8_t(a));
        for (int b = a + 1; b < 256; ++b) {
            s.push_back(uint8_t(a));
            s.push_back(uint8_t(b));
        }
    }
    return s;
}

Bytes randomBytes(size_t n, uint32_t codeSize, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng() & ((1u << codeSize) - 1));
    return b;
}

Bytes runs(size_t n, uint32_t codeSize, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) b.insert(b.end(), 1 + rng() % 300, uint8_t(rng() & ((1u << codeSize) - 1)));
    b.resize(n);
    return b;
}

// A random block repeated many times: long matches fill the table with long
// strings and force resets.
Bytes repeats(size_t n, uint32_t codeSize, uint32_t seed) {
    const Bytes block = randomBytes(997, codeSize, seed);
    Bytes b;
    while (b.size() < n) b.insert(b.end(), block.begin(), block.end());
    b.resize(n);
    return b;
}

// Smooth rows with a little noise, like a photograph's samples.
Bytes gradient(size_t n, uint32_t codeSize, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(((i % 640) / 3 + (i / 640) + rng() % 3) & ((1u << codeSize) - 1));
    return b;
}

const Mode kGif8{"GIF8", 8, false};
const Mode kTiff{"TIFF", 8, true};

std::string printable(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// ---------------------------------------------------------------- encoder code stream

// Literal-only data makes the encoder's next free code advance by one per code,
// so each code's width and the clear codes can be checked at exact positions.
TEST(LZWEncoder, WidthGrowsAndTableResetsAtTheDocumentedCodes) {
    struct Case {
        Mode mode;
        uint32_t widen[3];  // next code at which the width becomes 10, 11, 12
        uint32_t resetAt;   // next code at which a clear code is written
    };
    const Case cases[] = {
        {kGif8, {513, 1025, 2049}, 4097},
        {kTiff, {512, 1024, 2048}, 4094},
    };
    const Bytes all = distinctPairs();
    const Bytes data(all.begin(), all.begin() + 2 * 4000 + 777);  // two resets and part of a third table
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.mode.name);
        const Bytes stream = compress(data, tc.mode);
        CodeReader r(stream, tc.mode.tiff);
        auto width = [&](uint32_t next) {
            uint32_t w = 9;
            for (uint32_t at : tc.widen) w += next >= at;
            return w;
        };
        EXPECT_EQ(r.read(9), 256u);
        uint32_t next = 258;
        int resets = 0;
        size_t widthChanges = 0;
        uint32_t lastWidth = 9;
        for (size_t i = 0; i < data.size(); ++i) {
            const uint32_t w = width(next);
            widthChanges += w != lastWidth;
            lastWidth = w;
            ASSERT_EQ(r.read(w), data[i]) << "code " << i << " at next code " << next;
            ++next;
            // The last code is written by finish, which enters no string.
            if (next == tc.resetAt && i + 1 < data.size()) {
                ASSERT_EQ(r.read(12), 256u) << "clear expected at next code " << next;
                next = 258;
                ++resets;
            }
        }
        EXPECT_EQ(resets, 2);
        // 9, 10, 11, 12 in two full tables, back to 9 twice, 9, 10, 11 in the third.
        EXPECT_EQ(widthChanges, 3u + 1 + 3 + 1 + 2);
        EXPECT_EQ(r.read(width(next)), 257u);
        EXPECT_EQ(stream.size(), (r.bitPos() + 7) / 8);
        for (size_t bit = r.bitPos(); bit % 8; ++bit) EXPECT_EQ(r.read(1), 0u) << "padding";
    }
}

// Code sequences derived by hand; "ABABABA" and "AAAAAAA" contain codes the
// decoder meets as the next free code, not yet in its table (KwKwK).
TEST(LZWEncoder, SmallInputsGiveTheHandDerivedCodes) {
    struct Case {
        std::string input;
        std::vector<uint32_t> codes;
    };
    const Case cases[] = {
        {"", {257}},  // no encode call: only the end code, no clear code
        {"A", {256, 65, 257}},
        {"ABABABA", {256, 65, 66, 258, 260, 257}},
        {"AAAAAAA", {256, 65, 258, 259, 65, 257}},
        {"ABCABCABC", {256, 65, 66, 67, 258, 260, 259, 257}},
    };
    for (const Mode& mode : {kGif8, kTiff}) {
        for (const Case& tc : cases) {
            SCOPED_TRACE(std::string(mode.name) + " '" + tc.input + "'");
            const Bytes input(tc.input.begin(), tc.input.end());
            const Bytes stream = compress(input, mode);
            CodeReader r(stream, mode.tiff);
            std::vector<uint32_t> got;
            for (size_t i = 0; i < tc.codes.size(); ++i) got.push_back(r.read(9));
            EXPECT_EQ(got, tc.codes);
            EXPECT_EQ(stream.size(), (tc.codes.size() * 9 + 7) / 8);

            // The same codes packed by the test's own writer decode to the input.
            const Bytes packed = packCodes(tc.codes, 8, mode.tiff);
            EXPECT_EQ(packed, stream);
            const Decoded d = decompress(packed, mode, input.size() + 4);
            EXPECT_TRUE(d.ended);
            EXPECT_EQ(printable(Bytes(d.bytes.begin(), d.bytes.begin() + long(input.size()))), tc.input);
            EXPECT_EQ(Bytes(d.bytes.end() - 4, d.bytes.end()), Bytes(4, 0xEE)) << "bytes after the end code";
        }
    }
}

TEST(LZWEncoder, OnlyTheEndCodeWhenNothingWasEncoded) {
    // 257 in 9 bits: LSB first 0x01 0x01, MSB first 0x80 0x80.
    EXPECT_EQ(compress({}, kGif8), (Bytes{0x01, 0x01}));
    EXPECT_EQ(compress({}, kTiff), (Bytes{0x80, 0x80}));
    EXPECT_EQ(compress({}, Mode{"GIF2", 2, false}), (Bytes{0x05}));  // 5 in 3 bits
}

// ---------------------------------------------------------------- round trips

TEST(LZWRoundTrip, AllCodeSizesAndDataKinds) {
    using Gen = Bytes (*)(size_t, uint32_t, uint32_t);
    const struct {
        const char* name;
        Gen gen;
        size_t size;
    } kinds[] = {
        {"random", randomBytes, 60000},
        {"runs", runs, 200000},
        {"repeats", repeats, 300000},
        {"gradient", gradient, 120000},
    };
    std::vector<Mode> modes;
    for (uint32_t s = 2; s <= 8; ++s) modes.push_back(Mode{"GIF", s, false});
    modes.push_back(kTiff);
    for (const Mode& mode : modes) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(mode.name) + std::to_string(mode.codeSize) + " " + kind.name);
            const Bytes data = kind.gen(kind.size, mode.codeSize, mode.codeSize * 31 + uint32_t(kind.size));
            Bytes stream = compress(data, mode);
            const size_t length = stream.size();
            stream.insert(stream.end(), 20, 0xAB);  // whatever follows the data in its container
            const Decoded d = decompress(stream, mode, data.size() + 1);
            ASSERT_TRUE(d.ended);
            EXPECT_EQ(d.bytes.back(), 0xEE);
            // Not EXPECT_EQ on the vectors: the failure message would be huge.
            ASSERT_TRUE(std::equal(data.begin(), data.end(), d.bytes.begin())) << "first difference at "
                << std::mismatch(data.begin(), data.end(), d.bytes.begin()).first - data.begin();
            // At most 7 bytes beyond the end code are taken ahead.
            EXPECT_GE(d.consumed, length);
            EXPECT_LE(d.consumed, length + 7);
        }
    }
}

// The encoder's output must not depend on how the data is split into encode
// calls or on the destination's window size.
TEST(LZWRoundTrip, EncodeIndependentOfPiecesAndWindow) {
    for (const Mode& mode : {kGif8, kTiff, Mode{"GIF3", 3, false}}) {
        SCOPED_TRACE(mode.name);
        const Bytes data = repeats(40000, mode.codeSize, 5);
        const Bytes whole = compress(data, mode);
        EXPECT_EQ(compress(data, mode, 1), whole);
        EXPECT_EQ(compress(data, mode, 4093, 1), whole);
        EXPECT_EQ(compress(data, mode, 255, 255), whole);
    }
}

// Every input length up to well past the first two widenings: the end code
// must be readable at the width the decoder has reached, including when the
// last data code is the one after which the decoder widens.
TEST(LZWRoundTrip, EndCodeIsFoundForEveryLength) {
    for (const Mode& mode : {kGif8, kTiff, Mode{"GIF2", 2, false}, Mode{"GIF4", 4, false}}) {
        const Bytes data = randomBytes(1100, mode.codeSize, 77);
        for (size_t n = 0; n <= data.size(); ++n) {
            const Bytes input(data.begin(), data.begin() + long(n));
            const Bytes stream = compress(input, mode);
            Decoded d;
            ASSERT_NO_THROW(d = decompress(stream, mode, n + 1)) << mode.name << " length " << n;
            ASSERT_TRUE(d.ended) << mode.name << " length " << n;
            ASSERT_TRUE(std::equal(input.begin(), input.end(), d.bytes.begin())) << mode.name << " length " << n;
        }
    }
}

// ---------------------------------------------------------------- decoder

namespace {

// A reference model of the decoder with one std::string per code, writing
// random valid code streams: literals, table codes, the code not yet in the
// table, clears, runs long enough to fill the table and go on with it full
// (frozen for GIF, its last entry reused for TIFF), with and without a
// leading clear code.
struct Crafted {
    Bytes stream;
    Bytes expected;
    size_t fullTableCodes = 0;  // codes read while the table is full
};

Crafted randomCodeStream(const Mode& m, uint32_t seed, size_t codeCount) {
    std::mt19937 rng(seed);
    const uint32_t clear = 1u << m.codeSize, firstFree = clear + 2;
    std::vector<std::string> str(4096);
    for (uint32_t r = 0; r < clear; ++r) str[r] = std::string(1, char(r));
    CodeWriter w(m.tiff);
    Widths widths(m.codeSize, m.tiff);
    Crafted out;
    uint32_t prev = 0;  // the decoder starts as if code 0 came before
    bool afterClear = false;
    int lastEntryRun = 0;  // consecutive codes naming the reused last entry
    auto clearTable = [&] {
        w.put(clear, widths.width());
        widths.reset(true);
        afterClear = true;
    };
    if (rng() % 4) clearTable();
    for (size_t i = 0; i < codeCount; ++i) {
        if (!afterClear && rng() % 6000 == 0) {
            clearTable();
            continue;
        }
        const uint32_t next = widths.next();
        // A frozen table has no next code: 4095 is the highest.
        const bool frozen = !m.tiff && widths.tableFull();
        uint32_t c;
        if (afterClear || next == firstFree || rng() % 3 == 0)
            c = rng() % clear;
        else
            c = firstFree + rng() % (next - firstFree + (frozen ? 0 : 1));
        // A third code in a row naming the reused last entry would expand an
        // entry that refers to itself: the corrupt case tested separately.
        if (widths.tableFull() && c == next && lastEntryRun >= 2) c = rng() % clear;
        lastEntryRun = widths.tableFull() && c == next ? lastEntryRun + 1 : 0;
        out.fullTableCodes += widths.tableFull();
        const std::string s = c < next ? str[c] : str[prev] + str[prev][0];
        w.put(c, widths.width());
        out.expected.insert(out.expected.end(), s.begin(), s.end());
        if (!afterClear && !frozen) str[next] = str[prev] + s[0];
        afterClear = false;
        prev = c;
        widths.entered();
    }
    w.put(clear + 1, widths.width());
    out.stream = w.bytes;
    return out;
}

}  // namespace

TEST(LZWDecoder, MatchesStringTableModelOnRandomCodeStreams) {
    const Mode modes[] = {kGif8, kTiff, {"GIF2", 2, false}, {"GIF5", 5, false}};
    for (const Mode& mode : modes) {
        size_t fullTableCodes = 0;
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(std::string(mode.name) + " seed " + std::to_string(seed));
            const Crafted c = randomCodeStream(mode, seed, 12000);
            fullTableCodes += c.fullTableCodes;
            // Old-style detection needs the first two bytes to look like it;
            // with early change on, a stream without a leading clear must
            // not start 0x00 then odd.
            if (mode.tiff && c.stream[0] == 0 && (c.stream[1] & 1)) continue;
            const size_t calls[] = {SIZE_MAX, 1, 317};
            const size_t chunks[] = {SIZE_MAX, 1, 255};
            for (int k = 0; k < 3; ++k) {
                const Decoded d = decompress(c.stream, mode, c.expected.size() + 1, calls[k], chunks[k]);
                ASSERT_TRUE(d.ended) << "call " << calls[k];
                ASSERT_TRUE(std::equal(c.expected.begin(), c.expected.end(), d.bytes.begin()))
                    << "call " << calls[k] << " first difference at "
                    << std::mismatch(c.expected.begin(), c.expected.end(), d.bytes.begin()).first -
                           c.expected.begin();
            }
        }
        EXPECT_GT(fullTableCodes, 1000u) << mode.name << ": the streams never filled the table";
    }
}

// Strings are delivered the same however the output is cut into decode calls
// and however the source windows its bytes.
TEST(LZWDecoder, OneByteCallsAndOneByteWindowsGiveTheSameBytes) {
    for (const Mode& mode : {kGif8, kTiff}) {
        SCOPED_TRACE(mode.name);
        Bytes data = repeats(30000, 8, 9);
        const Bytes noise = randomBytes(20000, 8, 10);
        data.insert(data.end(), noise.begin(), noise.end());
        const Bytes stream = compress(data, mode);
        const Decoded whole = decompress(stream, mode, data.size());
        ASSERT_EQ(whole.bytes, data);
        EXPECT_EQ(decompress(stream, mode, data.size(), 1).bytes, data);
        EXPECT_EQ(decompress(stream, mode, data.size(), SIZE_MAX, 1).bytes, data);
        EXPECT_EQ(decompress(stream, mode, data.size(), 1, 1).bytes, data);
        EXPECT_EQ(decompress(stream, mode, data.size(), 7, 3).bytes, data);
    }
}

TEST(LZWDecoder, ZeroBytesAndCallsAfterTheEndCodeReadNothing) {
    for (const Mode& mode : {kGif8, kTiff}) {
        SCOPED_TRACE(mode.name);
        const Bytes data = randomBytes(500, 8, 3);
        const Bytes stream = compress(data, mode);
        ChunkSource src(stream, 16);
        LZWDecompress dec(8, mode.tiff, mode.tiff);
        dec.setSource(&src);
        dec.begin(0, 0);
        const uint32_t atStart = src.consumed();
        Bytes out(600, 0xEE);
        dec.decode(out.data(), 0);
        EXPECT_EQ(src.consumed(), atStart);
        EXPECT_EQ(out, Bytes(600, 0xEE));

        dec.decode(out.data(), 600);
        ASSERT_TRUE(dec.ended());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        EXPECT_EQ(Bytes(out.begin() + 500, out.end()), Bytes(100, 0xEE));
        const uint32_t atEnd = src.consumed();
        Bytes more(50, 0x11);
        dec.decode(more.data(), 50);
        EXPECT_EQ(more, Bytes(50, 0x11));
        EXPECT_EQ(src.consumed(), atEnd);
    }
}

TEST(LZWDecoder, FirstCodeNeedNotBeAClearCode) {
    const struct {
        std::vector<uint32_t> codes;
        std::string expected;
    } cases[] = {
        {{65, 66, 67, 257}, "ABC"},
        {{65, 66, 256, 65, 66, 258, 257}, "ABABAB"},  // and a clear code later
    };
    for (const Mode& mode : {kGif8, kTiff}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(mode.name) + " " + tc.expected);
            const Decoded d = decompress(packCodes(tc.codes, 8, mode.tiff), mode, tc.expected.size() + 1);
            EXPECT_TRUE(d.ended);
            EXPECT_EQ(printable(Bytes(d.bytes.begin(), d.bytes.end() - 1)), tc.expected);
        }
    }
}

// With the TIFF reader's parameters the packing order is chosen from the first
// two bytes: 0x00 then an odd byte is the old LSB-first variant.
TEST(LZWDecoder, OldStyleTiffIsRecognisedByItsFirstTwoBytes) {
    // GIF conventions at code size 8 are exactly the old TIFF variant.
    const Bytes data = gradient(50000, 8, 4);
    const Bytes oldStyle = compress(data, kGif8);
    ASSERT_EQ(oldStyle[0], 0x00);
    ASSERT_EQ(oldStyle[1] & 1, 1);
    Decoded d = decompress(oldStyle, kTiff, data.size() + 1);
    EXPECT_TRUE(d.ended);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), d.bytes.begin()));

    const Bytes newStyle = compress(data, kTiff);
    ASSERT_EQ(newStyle[0], 0x80);
    d = decompress(newStyle, kTiff, data.size() + 1);
    EXPECT_TRUE(d.ended);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), d.bytes.begin()));

    // MSB first without a leading clear: literal 0 then 8 gives 0x00 0x02, an
    // even second byte, so it stays MSB first.
    const Bytes zeroStart = packCodes({0, 8, 257}, 8, true);
    ASSERT_EQ(zeroStart[0], 0x00);
    ASSERT_EQ(zeroStart[1], 0x02);
    d = decompress(zeroStart, kTiff, 3);
    EXPECT_TRUE(d.ended);
    EXPECT_EQ(d.bytes, (Bytes{0, 8, 0xEE}));
}

TEST(LZWDecoder, CorruptCodesThrow) {
    const struct {
        const char* what;
        std::vector<uint32_t> codes;
        bool corrupt;
    } cases[] = {
        {"code above the next free code", {256, 65, 66, 260}, true},
        {"the next free code itself is valid", {256, 65, 66, 259, 257}, false},
        {"table code right after a clear", {256, 258}, true},
        {"table code right after the start", {300}, true},
        {"literal after a clear", {256, 255, 257}, false},
    };
    for (const Mode& mode : {kGif8, kTiff}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(mode.name) + ": " + tc.what);
            const Bytes stream = packCodes(tc.codes, 8, mode.tiff);
            if (tc.corrupt)
                EXPECT_THROW(decompress(stream, mode, 100), LZWERROR);
            else
                EXPECT_TRUE(decompress(stream, mode, 100).ended);
        }
    }
}

// A reader keeps what was decoded before an error, so every byte of the
// strings before the bad code, or before the data ran out, is in out.
TEST(LZWDecoder, BytesBeforeAnErrorAreDelivered) {
    for (const Mode& mode : {kGif8, kTiff}) {
        SCOPED_TRACE(mode.name);
        const Bytes data = randomBytes(2000, 8, 2);
        std::vector<uint32_t> codes{256};
        codes.insert(codes.end(), data.begin(), data.end());
        codes.push_back(257);
        Bytes cut = packCodes(codes, 8, mode.tiff);
        cut.resize(cut.size() / 2);
        codes.back() = 4000;  // far above the next free code
        const Bytes corrupt = packCodes(codes, 8, mode.tiff);

        for (const Bytes* stream : {&corrupt, static_cast<const Bytes*>(&cut)}) {
            ChunkSource src(*stream, 100);
            LZWDecompress dec(8, mode.tiff, mode.tiff);
            dec.setSource(&src);
            dec.begin(0, 0);
            Bytes out(data.size() + 100, 0xEE);
            try {
                dec.decode(out.data(), uint32_t(out.size()));
                ADD_FAILURE() << "no error";
            } catch (LZWERROR) {
                EXPECT_EQ(stream, &corrupt);
            } catch (INFILEERROR e) {
                EXPECT_EQ(stream, &cut);
                EXPECT_EQ(e, INFILEERROR::EndOfFile);
            }
            if (stream == &corrupt) {
                // Every literal before the bad code, nothing after.
                EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
                EXPECT_EQ(Bytes(out.begin() + long(data.size()), out.end()), Bytes(100, 0xEE));
            } else {
                // Decoded bytes, then untouched ones.
                size_t written = out.size();
                while (written > 0 && out[written - 1] == 0xEE) --written;
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(written), data.begin()));
                EXPECT_GT(written, data.size() / 3);
            }
        }
    }
}

// Some encoders write a clear code twice, or a clear code and the end code
// for no data; neither is data.
TEST(LZWDecoder, ClearOrEndRightAfterAClearKeepTheirMeaning) {
    const struct {
        std::vector<uint32_t> codes;
        std::string expected;
    } cases[] = {
        {{256, 256, 65, 66, 258, 257}, "ABAB"},
        {{256, 65, 256, 256, 66, 67, 258, 257}, "ABCBC"},
        {{256, 257}, ""},
    };
    for (const Mode& mode : {kGif8, kTiff}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(mode.name) + " '" + tc.expected + "'");
            const Decoded d = decompress(packCodes(tc.codes, 8, mode.tiff), mode, tc.expected.size() + 1);
            EXPECT_TRUE(d.ended);
            EXPECT_EQ(printable(Bytes(d.bytes.begin(), d.bytes.end() - 1)), tc.expected);
            EXPECT_EQ(d.bytes.back(), 0xEE);
        }
    }
}

namespace {

// Codes from a clear code up to the one after which the decoder's table is
// full, and the string of its last entry.
struct FullTable {
    std::vector<uint32_t> codes;
    Bytes literals;
    Bytes lastEntry;
};

FullTable fillTable(const Mode& m) {
    const uint32_t clear = 1u << m.codeSize, firstFree = clear + 2;
    const uint32_t last = m.tiff ? 4094 : 4095;
    FullTable t{{clear}, {}, {}};
    // After the first literal each code enters one string; this many fill the table.
    for (uint32_t i = 0; i < last + 2 - firstFree; ++i) {
        t.literals.push_back(uint8_t((i * 7 + 1) % clear));
        t.codes.push_back(t.literals.back());
    }
    t.lastEntry = {t.literals.end()[-2], t.literals.end()[-1]};
    return t;
}

}  // namespace

// TIFF: once the table is full the last entry is reused; three codes in a row
// that name it make the entry refer to itself, and expanding it must stop with
// an error instead of running past the output stack. Two in a row are valid.
TEST(LZWDecoder, TiffSelfReferringLastEntryThrowsInsteadOfOverrunning) {
    const FullTable t = fillTable(kTiff);
    std::vector<uint32_t> twice = t.codes;
    twice.insert(twice.end(), {4094, 4094, 257});
    Bytes expected = t.literals;
    expected.insert(expected.end(), 5, t.literals.back());  // "ll" then "lll"
    const Decoded d = decompress(packCodes(twice, 8, true), kTiff, expected.size() + 1);
    EXPECT_TRUE(d.ended);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), d.bytes.begin()));

    std::vector<uint32_t> thrice = t.codes;
    thrice.insert(thrice.end(), {4094, 4094, 4094, 257});
    EXPECT_THROW(decompress(packCodes(thrice, 8, true), kTiff, 20000), LZWERROR);
}

// GIF encoders may defer the clear code: a full table then stays frozen, and
// every 12-bit code, 4095 included however often it comes, names the string
// it was given before the table filled, until a clear code starts over.
TEST(LZWDecoder, GifFullTableStaysFrozenUntilAClear) {
    for (const Mode& mode : {kGif8, Mode{"GIF2", 2, false}}) {
        SCOPED_TRACE(mode.name);
        const uint32_t clear = 1u << mode.codeSize;
        const FullTable t = fillTable(mode);
        const uint8_t a = 0, b = uint8_t(clear - 1);
        std::vector<uint32_t> codes = t.codes;
        // 4095 twice, a literal, 4095 three times, then an older entry: the
        // first data string, entered by the second literal.
        codes.insert(codes.end(), {4095, 4095, a, 4095, 4095, 4095, clear + 2});
        Bytes expected = t.literals;
        for (int k = 0; k < 2; ++k) expected.insert(expected.end(), t.lastEntry.begin(), t.lastEntry.end());
        expected.push_back(a);
        for (int k = 0; k < 3; ++k) expected.insert(expected.end(), t.lastEntry.begin(), t.lastEntry.end());
        expected.insert(expected.end(), t.literals.begin(), t.literals.begin() + 2);
        // After a clear the table grows again: b, then the new entry b+b.
        codes.insert(codes.end(), {clear, b, clear + 2, clear + 1});
        expected.insert(expected.end(), 3, b);
        const Bytes stream = packCodes(codes, mode.codeSize, false);
        for (size_t chunk : {SIZE_MAX, size_t(1)}) {
            const Decoded d = decompress(stream, mode, expected.size() + 1, SIZE_MAX, chunk);
            EXPECT_TRUE(d.ended);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), d.bytes.begin()))
                << "first difference at "
                << std::mismatch(expected.begin(), expected.end(), d.bytes.begin()).first - expected.begin();
            EXPECT_EQ(d.bytes.back(), 0xEE);
        }
    }
}

TEST(LZWDecoder, CodeSizesOutsideOneToElevenAreRejected) {
    EXPECT_THROW(LZWDecompress(12, false, false), LZWERROR);
    EXPECT_THROW(LZWDecompress(0, false, false), LZWERROR);
    EXPECT_THROW(LZWCompress(12, false), LZWERROR);
    EXPECT_NO_THROW(LZWDecompress(11, false, false));
}

// ---------------------------------------------------------------- other encoders

namespace {

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

uint32_t le16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// Samples of a binary PNM file (header of three numbers, one whitespace).
Bytes pnmSamples(const Bytes& file) {
    size_t at = 2;
    for (int fields = 0; fields < 3; ++fields) {
        while (isspace(file[at])) ++at;
        while (isdigit(file[at])) ++at;
    }
    return Bytes(file.begin() + long(at) + 1, file.end());
}

// Strips of a little-endian, single-directory TIFF decoded one after another.
Bytes decodeTiffStrips(const Bytes& file, size_t rowBytes) {
    const size_t ifd = le32(file, 4);
    const uint32_t entries = le16(file, ifd);
    std::vector<uint32_t> offsets, counts;
    uint32_t height = 0, rowsPerStrip = 0;
    for (uint32_t e = 0; e < entries; ++e) {
        const size_t at = ifd + 2 + e * 12;
        const uint32_t tag = le16(file, at), type = le16(file, at + 2), n = le32(file, at + 4);
        auto value = [&](uint32_t i) {
            const size_t base = n * (type == 3 ? 2 : 4) <= 4 ? at + 8 : le32(file, at + 8);
            return type == 3 ? le16(file, base + 2 * i) : le32(file, base + 4 * i);
        };
        for (uint32_t i = 0; i < n; ++i) {
            if (tag == 273) offsets.push_back(value(i));
            if (tag == 279) counts.push_back(value(i));
        }
        if (tag == 257) height = value(0);
        if (tag == 278) rowsPerStrip = value(0);
    }
    Bytes out;
    for (size_t s = 0; s < offsets.size(); ++s) {
        const size_t rows = std::min<size_t>(rowsPerStrip, height - s * rowsPerStrip);
        const Bytes strip(file.begin() + offsets[s], file.begin() + offsets[s] + counts[s]);
        const Decoded d = decompress(strip, kTiff, rows * rowBytes);
        out.insert(out.end(), d.bytes.begin(), d.bytes.end());
    }
    return out;
}

struct GifImage {
    Bytes palette;  // RGB triples
    Bytes indices;
};

// The first image of a GIF file: its sub-blocks joined and decoded.
GifImage decodeGif(const Bytes& file) {
    GifImage g;
    size_t at = 13;
    if (file[10] & 0x80) {
        const size_t n = 3u << ((file[10] & 7) + 1);
        g.palette.assign(file.begin() + 13, file.begin() + 13 + long(n));
        at += n;
    }
    while (file[at] == 0x21) {  // extensions
        at += 2;
        while (file[at]) at += file[at] + 1;
        ++at;
    }
    EXPECT_EQ(file[at], 0x2C);
    const uint32_t w = le16(file, at + 5), h = le16(file, at + 7);
    EXPECT_EQ(file[at + 9] & 0x80, 0) << "local palette not handled here";
    at += 10;
    const uint32_t codeSize = file[at++];
    Bytes data;
    while (file[at]) {
        data.insert(data.end(), file.begin() + long(at) + 1, file.begin() + long(at) + 1 + file[at]);
        at += file[at] + 1;
    }
    g.indices = decompress(data, Mode{"GIF", codeSize, false}, size_t(w) * h, 255, 255).bytes;
    return g;
}

const std::string kCorpus = std::string(TABRIX_TEST_DATA) + "/corpus/";

}  // namespace

TEST(LZWInterop, TiffStripsWrittenByLibtiff) {
    const struct {
        const char* tiff;
        const char* raw;
        size_t rowBytes;
    } cases[] = {
        {"tiff/tiffcp-lzw.tif", "pnm/p6-raw.ppm", 101 * 3},
        {"tiff/tiffcp-grey-lzw.tif", "pnm/p5-raw.pgm", 101},
        {"tiff/tiffcp-strip1.tif", "pnm/p6-raw.ppm", 101 * 3},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.tiff);
        const Bytes want = pnmSamples(readFile(kCorpus + tc.raw));
        ASSERT_EQ(want.size(), tc.rowBytes * 67);
        EXPECT_EQ(decodeTiffStrips(readFile(kCorpus + tc.tiff), tc.rowBytes), want);
    }
}

TEST(LZWInterop, GifImagesWrittenByOtherEncoders) {
    // 256 colours against the same picture as an uncompressed 8-bit BMP,
    // compared as colours (the palettes are ordered differently).
    const GifImage gif = decodeGif(readFile(kCorpus + "gif/im-pal256.gif"));
    const Bytes bmp = readFile(kCorpus + "bmp/netpbm-win-8.bmp");
    const size_t pixels = le32(bmp, 10), stride = (101 + 3) & ~3u;
    ASSERT_EQ(gif.indices.size(), 101u * 67);
    size_t differing = 0;
    for (size_t y = 0; y < 67; ++y)
        for (size_t x = 0; x < 101; ++x) {
            const size_t g = gif.indices[y * 101 + x], b = bmp[pixels + (66 - y) * stride + x];
            for (int c = 0; c < 3; ++c) differing += gif.palette[g * 3 + c] != bmp[54 + b * 4 + 2 - c];
        }
    EXPECT_EQ(differing, 0u);

    // Code size 2, against the XPM of the same picture (' ' black, '.' white).
    const GifImage bilevel = decodeGif(readFile(kCorpus + "gif/im-bilevel.gif"));
    const Bytes xpm = readFile(kCorpus + "xpm/netpbm-named.xpm");
    const std::string text(xpm.begin(), xpm.end());
    size_t line = text.find("/* pixels */");
    ASSERT_NE(line, std::string::npos);
    ASSERT_EQ(bilevel.indices.size(), 35u * 21);
    differing = 0;
    for (size_t y = 0; y < 21; ++y) {
        line = text.find('"', line) + 1;
        for (size_t x = 0; x < 35; ++x) {
            const uint8_t black = bilevel.palette[bilevel.indices[y * 35 + x] * 3] == 0;
            differing += black != (text[line + x] == ' ');
        }
        line = text.find('"', line) + 1;
    }
    EXPECT_EQ(differing, 0u);
}

namespace {

// GIF LZW with the clear code deferred: strings are added until the table
// holds 4096 entries, then the encoder goes on with 12-bit codes of the frozen
// table and never clears. Its own string table, independent of the codec.
struct DeferredClear {
    std::vector<uint32_t> codes;
    size_t frozenCodes = 0;  // codes written after the table filled
};

DeferredClear deferredClearCodes(uint32_t codeSize, const Bytes& data) {
    const uint32_t clear = 1u << codeSize;
    std::map<std::pair<uint32_t, uint8_t>, uint32_t> table;
    uint32_t next = clear + 2;
    DeferredClear out{{clear}, 0};
    uint32_t prefix = data[0];
    for (size_t i = 1; i < data.size(); ++i) {
        const auto found = table.find({prefix, data[i]});
        if (found != table.end()) {
            prefix = found->second;
            continue;
        }
        out.codes.push_back(prefix);
        out.frozenCodes += next == 4096;
        if (next < 4096) table[{prefix, data[i]}] = next++;
        prefix = data[i];
    }
    out.codes.insert(out.codes.end(), {prefix, clear + 1});
    return out;
}

}  // namespace

// A 400 x 400 picture of random indices 0 to 3 from an encoder that defers the
// clear: the decoder must give back the source, and so must giftopnm (netpbm)
// from the same stream in a GIF file.
TEST(LZWInterop, GifStreamWithDeferredClear) {
    const uint32_t w = 400, h = 400;
    const Bytes pixels = randomBytes(size_t(w) * h, 2, 400);
    const DeferredClear dc = deferredClearCodes(2, pixels);
    ASSERT_GT(dc.frozenCodes, 20000u) << "the table never filled";
    const Bytes stream = packCodes(dc.codes, 2, false);

    const Mode gif2{"GIF2", 2, false};
    const Decoded d = decompress(stream, gif2, pixels.size() + 1, 4096, 255);
    EXPECT_TRUE(d.ended);
    EXPECT_EQ(d.bytes.back(), 0xEE);
    size_t wrong = 0;
    for (size_t i = 0; i < pixels.size(); ++i) wrong += d.bytes[i] != pixels[i];
    EXPECT_EQ(wrong, 0u) << "of " << pixels.size() << " pixels";

    if (!testsupport::installed("giftopnm")) GTEST_SKIP() << "needs giftopnm (netpbm)";
    const uint8_t palette[12] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    Bytes file{'G', 'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0x81, 0, 0};
    file.insert(file.end(), palette, palette + 12);
    file.insert(file.end(), {0x2C, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0, 2});
    for (size_t at = 0; at < stream.size(); at += 255) {
        const size_t n = std::min<size_t>(255, stream.size() - at);
        file.push_back(uint8_t(n));
        file.insert(file.end(), stream.begin() + long(at), stream.begin() + long(at + n));
    }
    file.insert(file.end(), {0, 0x3B});
    testsupport::ScratchDir dir("lzw-deferred");
    dir.save("deferred.gif", file);
    bool ok = false;
    testsupport::output("giftopnm '" + dir.path() + "/deferred.gif' > '" + dir.path() + "/deferred.ppm' 2>/dev/null", ok);
    ASSERT_TRUE(ok) << "giftopnm failed";
    const Bytes rgb = pnmSamples(dir.load("deferred.ppm"));
    ASSERT_EQ(rgb.size(), pixels.size() * 3);
    wrong = 0;
    for (size_t i = 0; i < pixels.size(); ++i) wrong += std::memcmp(&rgb[3 * i], palette + 3 * pixels[i], 3) != 0;
    EXPECT_EQ(wrong, 0u) << "giftopnm disagrees with the source";
}
