// PackBits: the packets the encoder chooses, both decoder modes at a packet
// that crosses the requested length, window and call boundaries, round trips,
// and strips exchanged with libtiff's encoder and decoder (when tiffcp is
// installed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec_windows.h"
#include "tests/test_support.h"
#include "codecs/packbits/packbits.h"

using namespace tabrix;
using namespace tabrix::testing;

namespace {

// Feeds data to the encoder in calls of row bytes, the last call taking what is left, into a
// destination of window bytes. begin, the encode calls, finish(true) and end run in that order,
// and the destination is flushed last, so its bytes are complete before they are returned. For
// nonempty data, row must be nonzero, or the loop never moves on. Empty data makes no encode call
// at all.
Bytes encodeRows(const Bytes& data, size_t row, size_t window = 4096) {
    PackBitsEncode enc;
    VectorDest dest(window);
    enc.setDest(&dest);
    enc.begin(0, 0);
    // std::min shortens the last call: 25 bytes in rows of 10 give calls of 10, 10 and 5, and each
    // call is coded on its own (see PacketsDoNotCrossCalls).
    for (size_t i = 0; i < data.size(); i += row) enc.encode(data.data() + i, uint32_t(std::min(row, data.size() - i)));
    enc.finish(true);
    enc.end();
    dest.flush();
    return dest.bytes;
}

// One call over the whole input. The max keeps row at 1 for empty input; encodeRows then makes no
// encode call, and the expected output is empty.
Bytes encode(const Bytes& data) { return encodeRows(data, std::max<size_t>(data.size(), 1)); }

// Decodes `want` bytes in calls of `call` bytes (the buffer is exactly `want`
// bytes, so ASan sees any overrun); returns the bytes and what was consumed.
Bytes decode(const Bytes& stream, size_t want, bool tolerant, size_t call = SIZE_MAX, size_t chunk = SIZE_MAX,
             uint32_t* consumed = nullptr) {
    // The source hands the stream out in windows of chunk bytes, and SIZE_MAX means the whole
    // stream at once. The default call of SIZE_MAX likewise means a single decode call of want
    // bytes.
    ChunkSource src(stream, chunk);
    PackBitsDecode dec(tolerant);
    dec.setSource(&src);
    dec.begin(0, 0);
    Bytes out(want);
    // Each call asks for at most call bytes at the next offset, so 10 bytes in calls of 4 ask for
    // 4, 4 and 2. want must fit in 32 bits because of the cast, and a want of 0 makes no call.
    for (size_t i = 0; i < want; i += call) dec.decode(out.data() + i, uint32_t(std::min(call, want - i)));
    dec.end();
    // consumed is read after end, so it counts every stream byte the decoder took, control bytes
    // of 128 included.
    if (consumed) *consumed = src.consumed();
    return out;
}

Bytes repeat(size_t n, uint8_t v) { return Bytes(n, v); }

// Rows that look like screen content: long runs, short pairs, noise.
Bytes structured(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        // Four kinds of stretch, each of 1 to 20 bytes except kind 0, a run of up to 300 equal
        // bytes that goes past the 128-byte packet limit. Kind 2 with v 10 and n 5 gives 10 10 11
        // 11 12, and kind 3 draws from 0 to 2, so short repeats come by chance. The fixed seed
        // makes each row the same on every run.
        const uint32_t kind = rng() % 4;
        const size_t n = 1 + rng() % (kind == 0 ? 300 : 20);
        const uint8_t v = uint8_t(rng());
        for (size_t i = 0; i < n && out.size() < size; ++i) {
            if (kind == 0) out.push_back(v);
            else if (kind == 1) out.push_back(uint8_t(rng()));
            else if (kind == 2) out.push_back(uint8_t(v + i / 2));  // pairs
            else out.push_back(uint8_t(rng() % 3));                // short accidental runs
        }
    }
    return out;
}

TEST(PackBitsEncode, ChoosesPackets) {
    const uint8_t A = 'A', B = 'B';
    Bytes distinct130;
    for (int i = 0; i < 130; ++i) distinct130.push_back(uint8_t(i));
    // Expected coding of distinct130: control 127 starts a literal of 128 bytes (values 0 to 127),
    // then control 1 covers the two bytes 128 and 129 left over.
    Bytes lit128 = {127};
    lit128.insert(lit128.end(), distinct130.begin(), distinct130.begin() + 128);
    lit128.push_back(1);
    lit128.push_back(128);
    lit128.push_back(129);
    struct Case {
        const char* name;
        Bytes in, out;
    } cases[] = {
        {"empty", {}, {}},
        {"single byte", {A}, {0, A}},
        {"pair is a run", {A, A}, {255, A}},
        {"200 equal: runs of 128 and 72", repeat(200, A), {129, A, 185, A}},
        {"ABBA is one literal", {A, B, B, A}, {3, A, B, B, A}},
        {"ABBBA: literal, run, literal", {A, B, B, B, A}, {0, A, 254, B, 0, A}},
        {"trailing pair stays in literal", {A, B, B}, {2, A, B, B}},
        {"130 distinct: literal 128, literal 2", distinct130, lit128},
        {"run of 128 then single", repeat(129, B), {129, B, 0, B}},
    };
    // Control bytes work as follows in these cases. 0 to 127 start a literal of control + 1 bytes.
    // 129 to 255 start a run of 257 - control copies of the next byte, so 255 is a run of 2, 254
    // of 3, 185 of 72 and 129 of 128, the longest. A run of 200 therefore needs two runs, of 128
    // and 72.
    for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.name;
}

// Walks an encoded row and checks the packet choice rules: runs of 2 to 128
// start wherever the next byte repeats; a literal never starts with a pair,
// never holds the start of three equal bytes, and ends short of 128 bytes
// only at the end of the row or before three equal bytes.
void checkPacketRules(const Bytes& row, const Bytes& coded) {
    // triple(p) holds when bytes p, p+1 and p+2 all exist and are equal. Near the row end it is
    // false, so a literal may end there.
    auto triple = [&](size_t p) { return p + 2 < row.size() && row[p] == row[p + 1] && row[p] == row[p + 2]; };
    size_t at = 0, pos = 0;
    while (at < coded.size()) {
        const uint8_t c = coded[at++];
        // The encoder never writes 128; the decoder reads it as a packet of nothing (see
        // PacketKindsInBothModes).
        ASSERT_NE(c, 128);
        if (c > 128) {
            // Run length from the control: 129 gives 128 and 255 gives 2. Every run byte must
            // equal the single value byte at coded[at].
            const size_t n = 257 - c;
            ASSERT_LE(pos + n, row.size());
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(row[pos + i], coded[at]);
            // A run stops only at the row end, the limit or a different byte.
            ASSERT_TRUE(n == 128 || pos + n == row.size() || row[pos + n] != row[pos]);
            ++at;
            pos += n;
        } else {
            // Literal length from the control: 0 gives 1 byte and 127 gives 128.
            const size_t n = size_t(c) + 1;
            ASSERT_LE(pos + n, row.size());
            if (n >= 2) {
                // A literal of two or more bytes never starts with two equal bytes, since those
                // would have been coded as a run of at least 2.
                ASSERT_NE(row[pos], row[pos + 1]) << "literal starts with a pair at " << pos;
            }
            // The checks start one byte in, so that no byte after the literal's first begins three
            // equal bytes. A lone pair inside a literal is allowed, as in ABBA.
            for (size_t i = 1; i < n; ++i) ASSERT_FALSE(triple(pos + i)) << "triple inside literal at " << pos + i;
            // A literal shorter than 128 ends at the row end or right where three equal bytes
            // begin: in ABBBA the first literal holds only A, because BBB follows.
            ASSERT_TRUE(n == 128 || pos + n == row.size() || triple(pos + n));
            ASSERT_TRUE(std::equal(row.begin() + long(pos), row.begin() + long(pos + n), coded.begin() + long(at)));
            at += n;
            pos += n;
        }
    }
    // The packets cover the row exactly, with nothing left over.
    ASSERT_EQ(pos, row.size());
}

TEST(PackBitsEncode, PacketRulesHoldOnVariedRows) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        // Row sizes grow from 87 bytes (seed 1) to 1530 (seed 40), each row from its own seed, so
        // rows both shorter and longer than a packet are walked.
        const Bytes row = structured(50 + seed * 37, seed);
        checkPacketRules(row, encode(row));
    }
    std::mt19937 rng(7);
    Bytes noise(3000);
    // With only the values 0 and 1, pairs and triples of equal bytes come often, so the pair and
    // triple rules are checked at many places.
    for (auto& b : noise) b = uint8_t(rng() % 2);  // many pairs and triples
    checkPacketRules(noise, encode(noise));
}

// 247 is a run of 10, so each row gets its own run. One run over both calls would have been 237, a
// run of 20.
TEST(PackBitsEncode, PacketsDoNotCrossCalls) {
    // Two rows of the same byte: each call codes its own run.
    EXPECT_EQ(encodeRows(repeat(20, 9), 10), Bytes({247, 9, 247, 9}));
}

TEST(PackBitsDecode, PacketKindsInBothModes) {
    // The first 128 is skipped, 1 gives the literal xy, the next 128 is skipped, 254 gives a run
    // of three z, and 0 gives the literal w. That makes six bytes, and all nine stream bytes are
    // consumed in both modes.
    const Bytes stream = {128, 1, 'x', 'y', 128, 254, 'z', 0, 'w'};
    for (bool tolerant : {false, true}) {
        uint32_t consumed = 0;
        EXPECT_EQ(decode(stream, 6, tolerant, SIZE_MAX, SIZE_MAX, &consumed), Bytes({'x', 'y', 'z', 'z', 'z', 'w'}));
        EXPECT_EQ(consumed, stream.size()) << "tolerant " << tolerant;
    }
}

TEST(PackBitsDecode, TolerantCutsCrossingPackets) {
    // A run of 10 when 4 are wanted: the rest is dropped and the next call
    // starts at the next control byte.
    {
        ChunkSource src({247, 'r', 1, 'a', 'b'});
        PackBitsDecode dec(true);
        dec.setSource(&src);
        Bytes first(4), second(2);
        dec.decode(first.data(), 4);
        EXPECT_EQ(first, Bytes({'r', 'r', 'r', 'r'}));
        // Two bytes are consumed, the control and its value: the six r left of the run are
        // dropped, not carried into the next call.
        EXPECT_EQ(src.consumed(), 2u);
        dec.decode(second.data(), 2);
        EXPECT_EQ(second, Bytes({'a', 'b'}));
    }
    // A literal of 6 when 3 are wanted: the rest is passed over, even across
    // window boundaries.
    for (size_t chunk : {size_t(1), size_t(2), SIZE_MAX}) {
        const Bytes stream = {5, 1, 2, 3, 4, 5, 6, 255, 9};
        // The first call of 3 takes 1 2 3 and passes over 4 5 6; the second call of 2 reads
        // control 255, a run of two 9. With windows of 1 and 2, the passed-over bytes lie in later
        // windows.
        EXPECT_EQ(decode(stream, 5, true, 3, chunk), Bytes({1, 2, 3, 9, 9})) << chunk;
    }
}

TEST(PackBitsDecode, CarriedPacketsGiveTheSameBytesInAnyCallSizes) {
    // Packets of every kind crossing every call boundary, in windows of every
    // size: row-by-row calls give what one call over the whole strip gives.
    Bytes data = structured(3000, 7);
    const Bytes stream = encode(data);
    // Call sizes of 127 and 129 sit on either side of the 128-byte packet limit, and calls of 1
    // make every packet cross a call. Windows of 1 and 5 also split packets between windows.
    for (size_t call : {size_t(1), size_t(3), size_t(100), size_t(127), size_t(129), data.size()})
        for (size_t chunk : {size_t(1), size_t(5), SIZE_MAX}) {
            ChunkSource src(stream, chunk);
            PackBitsDecode dec(PackBitsDecode::Crossing::Carry);
            dec.setSource(&src);
            dec.begin(0, 0);
            Bytes out(data.size());
            for (size_t i = 0; i < out.size(); i += call)
                dec.decode(out.data() + i, uint32_t(std::min(call, out.size() - i)));
            EXPECT_EQ(out, data) << "call " << call << ", window " << chunk;
            // Carrying leaves nothing unread: the whole stream is consumed across the calls.
            EXPECT_EQ(src.consumed(), stream.size());
        }
    // What a packet still owed is dropped when a new stream begins.
    ChunkSource src({247, 'r', 1, 'a', 'b', 0, 'c'});
    PackBitsDecode dec(PackBitsDecode::Crossing::Carry);
    dec.setSource(&src);
    dec.begin(0, 0);
    Bytes first(4), second(2), third(1);
    // The first call takes 4 of the run of 10, leaving 6 owed for the calls that follow.
    dec.decode(first.data(), 4);
    dec.decode(second.data(), 2);
    EXPECT_EQ(second, Bytes({'r', 'r'})) << "the run goes on in the next call";
    // 4 r are still owed at this point. After begin, the next call reads control 1 and gives a and
    // b, and control 0 then gives c.
    dec.begin(0, 0);
    dec.decode(second.data(), 2);
    EXPECT_EQ(second, Bytes({'a', 'b'}));
    dec.decode(third.data(), 1);
    EXPECT_EQ(third, Bytes({'c'}));
}

TEST(PackBitsDecode, StrictRejectsCrossingPackets) {
    struct Case {
        const char* name;
        Bytes stream;
        size_t want;
        Bytes before;  // what is in out when the error comes
    } cases[] = {
        {"run of 10 for 4", {247, 'r'}, 4, {}},
        {"literal of 6 for 3", {5, 1, 2, 3, 4, 5, 6}, 3, {}},
        {"run crossing after a literal", {0, 'a', 253, 'b'}, 3, {'a'}},
    };
    // 247 is a run of 10 and 5 is a literal of 6, both longer than the 4 and 3 asked for, so the
    // error comes before anything is written. In the third case, literal a fills one byte, and
    // then 253, a run of 4, crosses the 2 still wanted.
    for (const auto& c : cases) {
        ChunkSource src(c.stream);
        PackBitsDecode dec(false);
        dec.setSource(&src);
        // Filled with 0xEE so that bytes the decoder wrote before throwing can be told from
        // untouched ones. Only the leading bytes listed in before are compared.
        Bytes out(c.want, 0xEE);
        EXPECT_THROW(dec.decode(out.data(), uint32_t(c.want)), PACKBITSERROR) << c.name;
        EXPECT_TRUE(std::equal(c.before.begin(), c.before.end(), out.begin())) << c.name;
    }
}

TEST(PackBitsDecode, ZeroBytesReadsNothingAndShortDataIsTheSourcesError) {
    ChunkSource empty(Bytes{});
    PackBitsDecode dec(false);
    dec.setSource(&empty);
    uint8_t b = 0;
    // A request for zero bytes takes nothing from the source, not even a control byte.
    EXPECT_NO_THROW(dec.decode(&b, 0));
    EXPECT_EQ(empty.consumed(), 0u);

    // Each stream ends before 4 bytes come out: one has no bytes at all, one is a literal of 4
    // with only 2 bytes, one is a run of 4 without its value, and one is a literal of 1 followed
    // by nothing. Read one byte per window, each fails with the source's INFILEERROR in both
    // modes, not with PACKBITSERROR.
    const Bytes cases[] = {{}, {3, 1, 2}, {253}, {0, 7}};
    for (bool tolerant : {false, true})
        for (const auto& stream : cases) {
            EXPECT_THROW(decode(stream, 4, tolerant, SIZE_MAX, 1), INFILEERROR) << stream.size();
        }
}

// A stream cut anywhere: the call gives every byte that came, literal
// bytes of a cut packet included, and zero after them, whatever the buffer
// held before; in every mode and window size (a whole window takes the
// path that copies in whole 16-byte pieces).
TEST(PackBitsDecode, CutStreamKeepsWhatCameAndZeroAfter) {
    std::mt19937 rng(5);
    Bytes noise(3000);
    for (auto& b : noise) b = uint8_t(rng());
    for (const Bytes& data : {structured(3000, 9), noise}) {
        const Bytes coded = encode(data);
        for (size_t cut : {size_t(1), size_t(2), size_t(140), coded.size() / 2, coded.size() / 2 + 1, coded.size() - 1}) {
            // What the first cut bytes of the stream decode to.
            size_t came = 0;
            // Replays the cut stream. A literal counts the bytes that arrived, min(control + 1,
            // cut - at), and a run counts in full only if its value byte arrived. With coded 3 a b
            // c d cut at 2, the literal gives 1 byte; a run 254 z cut at 1 breaks with nothing.
            // Control 128 counts nothing.
            for (size_t at = 0; at < cut;) {
                const uint32_t control = coded[at++];
                if (control < 128) {
                    const size_t n = std::min<size_t>(control + 1, cut - at);
                    came += n, at += n;
                } else if (control > 128) {
                    if (at++ == cut) break;
                    came += 257 - control;
                }
            }
            for (auto crossing : {PackBitsDecode::Crossing::Reject, PackBitsDecode::Crossing::Cut,
                                  PackBitsDecode::Crossing::Carry})
                for (size_t chunk : {size_t(1), size_t(64), SIZE_MAX}) {
                    ChunkSource src(Bytes(coded.begin(), coded.begin() + long(cut)), chunk);
                    PackBitsDecode dec(crossing);
                    dec.setSource(&src);
                    dec.begin(0, 0);
                    Bytes out(data.size(), 0xAA);
                    // The whole data is decoded in one call from a whole-data encoding, so no
                    // packet crosses the request. Each of the three modes therefore fails only
                    // because of the cut, with INFILEERROR.
                    EXPECT_THROW(dec.decode(out.data(), uint32_t(out.size())), INFILEERROR);
                    Bytes want(data.begin(), data.begin() + long(came));
                    // The expected result is the bytes that arrived, then zeros to the end,
                    // although out started as 0xAA.
                    want.resize(data.size(), 0);
                    EXPECT_EQ(out, want) << "cut " << cut << " of " << coded.size() << ", window " << chunk;
                }
        }
    }
}

TEST(PackBitsRoundTrip, AnyWindowAndCallSizeGivesTheSameBytes) {
    struct Data {
        const char* name;
        Bytes bytes;
    };
    std::mt19937 rng(11);
    Bytes noise(5000);
    for (auto& b : noise) b = uint8_t(rng());
    const Data data[] = {
        {"structured", structured(20000, 3)},
        {"noise", noise},
        {"constant", repeat(4000, 0)},
        {"empty", {}},
    };
    for (const auto& d : data) {
        for (size_t row : {size_t(1), size_t(72), size_t(1000), size_t(20000)}) {
            // Encoded in calls of row bytes into a destination window of only 7 bytes.
            const Bytes coded = encodeRows(d.bytes, row, 7);
            // Each row costs at most one control byte per started 128 bytes. 20000 bytes in rows
            // of 72 are 278 rows of one control each, so at most 20278 bytes; rows of 1000 are 20
            // rows of 8 controls, so at most 20160. Empty data allows 0.
            EXPECT_LE(coded.size(), d.bytes.size() + (d.bytes.size() + row - 1) / row * ((row + 127) / 128)) << d.name;
            for (bool tolerant : {false, true}) {
                // Decoding in calls of the same row size makes each call end where an encoder call
                // ended. Since packets do not cross calls, the strict mode succeeds too.
                const Bytes whole = decode(coded, d.bytes.size(), tolerant, row);
                EXPECT_EQ(whole, d.bytes) << d.name << " row " << row;
                // A window of 1 byte must give what the default window gave.
                EXPECT_EQ(decode(coded, d.bytes.size(), tolerant, row, 1), whole) << d.name << " row " << row;
            }
        }
    }
}

// --- libtiff interop ---

// A one-sample, 8-bit TIFF with the given strips (little-endian).
Bytes tiffFile(uint32_t width, uint32_t height, uint32_t rowsPerStrip, uint16_t compression,
               const std::vector<Bytes>& strips) {
    // Little-endian header: II, 42, then four bytes for the directory offset, zero here and set
    // once the directory's place is known.
    Bytes f = {'I', 'I', 42, 0, 0, 0, 0, 0};
    auto put16 = [&](Bytes& b, uint32_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); };
    auto put32 = [&](Bytes& b, uint32_t v) { put16(b, v & 0xFFFF); put16(b, v >> 16); };
    std::vector<uint32_t> offsets, counts;
    for (const auto& s : strips) {
        offsets.push_back(uint32_t(f.size()));
        counts.push_back(uint32_t(s.size()));
        f.insert(f.end(), s.begin(), s.end());
        // Pads each strip to an even length, so the next strip, the arrays and the directory start
        // at even offsets.
        if (f.size() & 1) f.push_back(0);
    }
    // Writes a list of 32-bit values at the end of f and returns the offset where it starts.
    auto array = [&](const std::vector<uint32_t>& v) {
        const uint32_t at = uint32_t(f.size());
        for (uint32_t x : v) put32(f, x);
        return at;
    };
    const uint32_t offsetsAt = array(offsets), countsAt = array(counts);
    const uint32_t ifd = uint32_t(f.size());
    // Points the header at the directory, which comes after the strips and the arrays.
    f[4] = uint8_t(ifd), f[5] = uint8_t(ifd >> 8), f[6] = uint8_t(ifd >> 16), f[7] = uint8_t(ifd >> 24);
    const uint32_t n = uint32_t(strips.size());
    // Each directory entry is tag, type (3 SHORT, 4 LONG), count and value, in ascending tag
    // order. The entries are width, height, 8 bits per sample, compression, photometric 1 (zero is
    // black), strip offsets, one sample per pixel, rows per strip and strip byte counts. With one
    // strip, its offset and count fit in the value field itself; with more, the field holds the
    // offset of the array.
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    } entries[] = {
        {256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 1, 8}, {259, 3, 1, compression}, {262, 3, 1, 1},
        {273, 4, n, n == 1 ? offsets[0] : offsetsAt}, {277, 3, 1, 1}, {278, 4, 1, rowsPerStrip},
        {279, 4, n, n == 1 ? counts[0] : countsAt},
    };
    put16(f, uint16_t(std::size(entries)));
    for (const auto& e : entries) {
        put16(f, e.tag);
        put16(f, e.type);
        put32(f, e.count);
        // A SHORT value written as 32 bits little-endian lands in the field's first two bytes,
        // where a little-endian reader looks for it.
        put32(f, e.value);
    }
    // A next-directory offset of 0 makes this the only directory.
    put32(f, 0);
    return f;
}

struct TiffStrips {
    uint32_t width = 0, height = 0, rowsPerStrip = 0, compression = 0;
    std::vector<Bytes> strips;
};

// Reads the strips of the first directory (either byte order).
TiffStrips readTiffStrips(const Bytes& f) {
    TiffStrips t;
    // MM marks big-endian, and anything else is read as little-endian. Every read goes through at,
    // so a position past the end throws std::out_of_range.
    const bool be = f.at(0) == 'M';
    auto u16 = [&](size_t p) { return be ? uint32_t(f.at(p) << 8 | f.at(p + 1)) : uint32_t(f.at(p) | f.at(p + 1) << 8); };
    auto u32 = [&](size_t p) { return be ? u16(p) << 16 | u16(p + 2) : u16(p) | u16(p + 2) << 16; };
    const size_t ifd = u32(4);
    std::vector<uint32_t> offsets, counts;
    for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        const uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
        // SHORT (type 3) values are 2 bytes; every other type is read as 4 bytes.
        const uint32_t size = type == 3 ? 2 : 4;
        // Values that take 4 bytes or less in all sit in the entry's value field; larger ones are
        // at the offset that field holds. For example, 5 LONG strip offsets take 20 bytes and are
        // read from the offset.
        const size_t at = count * size <= 4 ? e + 8 : u32(e + 8);
        std::vector<uint32_t> v;
        for (uint32_t k = 0; k < count; ++k) v.push_back(size == 2 ? u16(at + 2 * k) : u32(at + 4 * k));
        if (tag == 256) t.width = v.at(0);
        if (tag == 257) t.height = v.at(0);
        if (tag == 259) t.compression = v.at(0);
        if (tag == 278) t.rowsPerStrip = v.at(0);
        if (tag == 273) offsets = v;
        if (tag == 279) counts = v;
    }
    // Pairs offsets with counts up to the shorter list and copies each strip's bytes.
    for (size_t i = 0; i < offsets.size() && i < counts.size(); ++i)
        t.strips.emplace_back(f.begin() + offsets[i], f.begin() + offsets[i] + counts[i]);
    return t;
}

class PackBitsInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips every test of the fixture when tiffcp is missing, before the scratch directory is
        // used.
        if (!testsupport::installed("tiffcp")) GTEST_SKIP() << "tiffcp (libtiff-tools) not installed";
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
    }
    void save(const std::string& name, const Bytes& b) { scratch_.save(name, b); }
    Bytes load(const std::string& name) { return scratch_.load(name); }
    bool tiffcp(const std::string& args) {
        // Output and errors are discarded, and only an exit status of 0 counts as success.
        return std::system(("tiffcp " + args + " >/dev/null 2>&1").c_str()) == 0;
    }
    testsupport::ScratchDir scratch_{"packbits"};
    std::string dir_;
};

// 37 rows at 8 per strip give 5 strips, the last of 5 rows. A row of 203 bytes is not a whole
// number of 128-byte packets.
constexpr uint32_t kWidth = 203, kHeight = 37, kRowsPerStrip = 8;

TEST_F(PackBitsInterop, DecodesLibtiffStrips) {
    const Bytes image = structured(size_t(kWidth) * kHeight, 21);
    // An uncompressed image (compression 1) in one strip; tiffcp recompresses it as PackBits
    // (32773) at 8 rows per strip.
    save("in.tif", tiffFile(kWidth, kHeight, kHeight, 1, {image}));
    ASSERT_TRUE(tiffcp("-c packbits -r " + std::to_string(kRowsPerStrip) + " " + dir_ + "/in.tif " + dir_ + "/out.tif"));
    const TiffStrips t = readTiffStrips(load("out.tif"));
    ASSERT_EQ(t.compression, 32773u);
    ASSERT_EQ(t.rowsPerStrip, kRowsPerStrip);
    ASSERT_EQ(t.strips.size(), (kHeight + kRowsPerStrip - 1) / kRowsPerStrip);
    for (bool tolerant : {false, true}) {
        Bytes decoded;
        for (size_t s = 0; s < t.strips.size(); ++s) {
            const size_t rows = std::min<size_t>(kRowsPerStrip, kHeight - s * kRowsPerStrip);
            // Each strip is decoded in calls of one row and windows of 5 bytes. The strict pass
            // needs every libtiff packet to end within a row.
            const Bytes strip = decode(t.strips[s], rows * kWidth, tolerant, kWidth, 5);
            decoded.insert(decoded.end(), strip.begin(), strip.end());
        }
        EXPECT_EQ(decoded, image) << "tolerant " << tolerant;
    }
}

TEST_F(PackBitsInterop, LibtiffDecodesOurStrips) {
    const Bytes image = structured(size_t(kWidth) * kHeight, 22);
    std::vector<Bytes> strips;
    // Strips of 8 rows, the last one shorter, each encoded row by row as a stream of its own.
    for (uint32_t y = 0; y < kHeight; y += kRowsPerStrip) {
        const size_t rows = std::min(kRowsPerStrip, kHeight - y);
        const Bytes part(image.begin() + long(y) * kWidth, image.begin() + long(y + rows) * kWidth);
        strips.push_back(encodeRows(part, kWidth));
    }
    save("in.tif", tiffFile(kWidth, kHeight, kRowsPerStrip, 32773, strips));
    // tiffcp decompresses into a single uncompressed strip holding all rows, which must equal the
    // image byte for byte.
    ASSERT_TRUE(tiffcp("-c none -r " + std::to_string(kHeight) + " " + dir_ + "/in.tif " + dir_ + "/out.tif"));
    const TiffStrips t = readTiffStrips(load("out.tif"));
    ASSERT_EQ(t.compression, 1u);
    ASSERT_EQ(t.strips.size(), 1u);
    EXPECT_EQ(t.strips[0], image);
}

}  // namespace
