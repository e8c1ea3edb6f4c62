// The codec framework: byte windows over streams, the default stored-data
// decoder and encoder with their attach and end calls, the bit-reversal table.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "codecs/codec.h"
#include "tests/codec_windows.h"

using namespace tabrix;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes counting(size_t n) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 13 + 5);
    return v;
}

// Counts the calls the framework makes besides the fills.
class CountingSource : public tabrix::testing::ChunkSource {
public:
    using ChunkSource::ChunkSource;
    void begin() override { ++begins; }
    void end() override { ++ends; }
    int begins = 0, ends = 0;
};

class CountingDest : public CompressionMethod::DataDest {
public:
    explicit CountingDest(size_t window) : buffer_(window) {
        cursor() = buffer_.data();
        windowEnd = buffer_.data() + window;
        total = uint32_t(window);
    }
    void flush() override {
        ++flushes;
        bytes.insert(bytes.end(), buffer_.data(), cursor());
        cursor() = buffer_.data();
        total += uint32_t(buffer_.size());
    }
    void begin() override { ++begins; }
    void end() override { ++ends; }
    Bytes bytes;
    int flushes = 0, begins = 0, ends = 0;

private:
    Bytes buffer_;
};

}  // namespace

// The window borrows the stream's cursor: reading through it moves the
// stream, and consumed() = total - (windowEnd - cursor) counts exactly the
// bytes taken, across refills of a small buffer.
TEST(CodecInStreamDS, CountsConsumedBytesAcrossRefills) {
    const Bytes data = counting(100);
    MemoryInStream in(data.data(), data.size(), 7);
    in.readByte();
    in.readByte();
    in.readByte();  // four bytes of the first buffer are still unread
    DecompressionMethod::InStreamDS ds(in);
    EXPECT_EQ(ds.total, 4u);
    EXPECT_EQ(ds.consumed(), 0u);
    for (size_t i = 3; i < 60; ++i) {
        ASSERT_EQ(ds.getByte(), data[i]) << i;
        ASSERT_EQ(ds.consumed(), i - 2) << i;
    }
    // The stream continues where the window stopped.
    EXPECT_EQ(in.tell(), 60);
    EXPECT_EQ(in.readByte(), data[60]);
}

TEST(CodecInStreamDS, EndOfStreamLeavesTheWindowEmpty) {
    const Bytes data = counting(20);
    MemoryInStream in(data.data(), data.size(), 8);
    DecompressionMethod::InStreamDS ds(in);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(ds.getByte(), data[i]);
    try {
        ds.getByte();
        ADD_FAILURE() << "read past the end";
    } catch (INFILEERROR e) {
        EXPECT_EQ(e, INFILEERROR::EndOfFile);
    }
    EXPECT_EQ(ds.available(), 0u);
    EXPECT_EQ(ds.consumed(), 20u);
}

TEST(CodecOutStreamDD, WritesThroughToTheStream) {
    const Bytes data = counting(50);
    MemoryOutFile out(5);
    out.writeByte(0xAA);  // the window starts at the stream's cursor
    CompressionMethod::OutStreamDD dd(out);
    EXPECT_EQ(dd.total, 4u);
    dd.putByte(data[0]);
    dd.write(data.data() + 1, 40);  // spans several flushes of the 5-byte buffer
    for (size_t i = 41; i < 50; ++i) dd.putByte(data[i]);
    EXPECT_EQ(dd.consumed(), 50u);
    out.writeByte(0xBB);  // and the stream continues after what the window wrote
    Bytes want{0xAA};
    want.insert(want.end(), data.begin(), data.end());
    want.push_back(0xBB);
    EXPECT_EQ(out.data(), want);
}

TEST(CodecDefaults, StoredDataPassesThroughUnchanged) {
    const Bytes data = counting(1000);
    CountingSource src(data, 3);
    DecompressionMethod dec;
    dec.setSource(&src);
    EXPECT_EQ(src.begins, 1);
    dec.begin(10, 10);
    Bytes out(600, 0);
    dec.decode(out.data(), 0);
    EXPECT_EQ(src.fills, 0);  // nothing asked, nothing read
    dec.decode(out.data(), 400);
    dec.decodeRow(out.data() + 400, nullptr, 200);
    EXPECT_EQ(out, Bytes(data.begin(), data.begin() + 600));
    EXPECT_EQ(src.consumed(), 600u);
    Bytes rest(401);
    EXPECT_THROW(dec.decode(rest.data(), 401), INFILEERROR);
    dec.end();
    EXPECT_EQ(src.ends, 1);

    CountingDest dest(7);
    CompressionMethod enc;
    enc.setDest(&dest);
    EXPECT_EQ(dest.begins, 1);
    enc.encode(data.data(), 500);
    enc.encode(data.data() + 500, 500);
    enc.finish(true);
    enc.end();
    EXPECT_EQ(dest.ends, 1);
    EXPECT_EQ(dest.consumed(), 1000u);
    dest.flush();
    EXPECT_EQ(dest.bytes, data);
    // write() flushes only when the window is full, never an empty window.
    EXPECT_EQ(dest.flushes, int(1000 / 7) + 1);
}

TEST(CodecBitReverse, MapsEachByteToItsMirror) {
    const struct {
        uint8_t in, out;
    } spots[] = {{0x00, 0x00}, {0x01, 0x80}, {0x80, 0x01}, {0x0F, 0xF0},
                 {0x12, 0x48}, {0xA5, 0xA5}, {0x3C, 0x3C}, {0xFE, 0x7F}};
    for (const auto& s : spots) EXPECT_EQ(kBitReverse[s.in], s.out) << int(s.in);
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(kBitReverse[kBitReverse[b]], b);
        EXPECT_EQ(std::popcount(kBitReverse[b]), std::popcount(uint8_t(b)));
    }
}
