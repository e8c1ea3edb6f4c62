// Streams that decode text-wrapped files (uuencode, Base64, BinHex 4.0, yEnc)
// on the fly, so detectors and readers see the decoded bytes, and the scan
// that finds where such an encoding starts.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/streams.h"

namespace tabrix {

// Decoded bytes are kept whole in fixed blocks for the life of the decoder, so
// seeks and rewinds inside decoded data never go back to the source.
class DecoderBase : public InStream {
public:
    static constexpr size_t kBlockSize = 65536;
    static constexpr size_t kLineRoom = 2048;

    // The source is not owned; decoding starts at its current position.
    explicit DecoderBase(InStream& source, uint32_t bufferSize = 0);
    ~DecoderBase() override;

    std::string name() const override { return source_.name(); }
    // An upper bound of the decoded length: what is decoded so far plus the
    // most the rest of the text can decode to, so that readers refuse a
    // declared picture size the input cannot fill, as they do on a file.
    // Exact once the data has ended; 0 (not known) when the source's size is
    // not known.
    int64_t size() override;

    uint64_t decodedCount() const { return decoded_; }

protected:
    void refill() override;
    // Decodes the next line (or the next piece of a long one) into buffer and
    // returns the byte count; room is kLineRoom.
    virtual size_t decodeLine(uint8_t* buffer, size_t room) = 0;
    // The most that this many more bytes of source text can decode to, given
    // what the decoder holds back from text already read.
    virtual uint64_t mostDecodedFrom(uint64_t textBytes) const = 0;
    // The bound size() gives, or -1 when the source's size is not known.
    int64_t decodedBound();

    // The next source byte, or -1 once the source has ended.
    int nextByte() {
        if (source_.available() == 0 && !fillSource()) return -1;
        int c = *source_.cursor();
        source_.advance(1);
        return c;
    }
    // After a '\r', swallows the '\n' of a "\r\n" pair.
    void finishLineEnd(int c);
    // Consumes the rest of the current text line.
    void skipLine();
    // No more decoded data will come: reads beyond it throw EndOfFile.
    void endOfData() { dataEnded_ = true; }

    InStream& source_;

private:
    bool fillSource();
    void append(const uint8_t* bytes, size_t count);

    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    uint64_t decoded_ = 0;
    bool dataEnded_ = false;
    bool sourceEnded_ = false;
};

// Maps each byte value to a six-bit value, or to kInvalid.
using CharTable = std::array<uint8_t, 256>;
constexpr uint8_t kInvalid = 255;

class UUDecoder : public DecoderBase {
public:
    // Space through backquote map to (c - 32) mod 64; everything else is
    // invalid, so a stray text line ends the data instead of decoding as junk.
    static const CharTable& standardTable();

    // Starts at the first data line (the one after "begin").
    explicit UUDecoder(InStream& source, const CharTable& table = standardTable(), uint32_t bufferSize = 0);

protected:
    size_t decodeLine(uint8_t* buffer, size_t room) override;
    uint64_t mostDecodedFrom(uint64_t textBytes) const override;

private:
    CharTable table_;
};

class Base64Decoder : public DecoderBase {
public:
    static const CharTable& table();

    explicit Base64Decoder(InStream& source, uint32_t bufferSize = 0);

protected:
    size_t decodeLine(uint8_t* buffer, size_t room) override;
    uint64_t mostDecodedFrom(uint64_t textBytes) const override;

private:
    // Writes out the group begun (two or three characters give one or two
    // bytes) and ends the data.
    void finishData(uint8_t* buffer, size_t& out);

    uint32_t acc_ = 0;
    int count_ = 0;          // characters of the group begun, 0 to 3
    int leadingDashes_ = 0;  // '-' at the start of this line; -1 after anything else
};

class BinHexDecoder : public DecoderBase {
public:
    // Source positioned anywhere before the ':' that opens the data.
    explicit BinHexDecoder(InStream& source, uint32_t bufferSize = 0);

    // Skips to the next ':' and decodes the header; false when it is cut short
    // or its CRC does not match. The decoded stream is the data fork.
    bool readHeader();

    // The data-fork length, when the text can hold that much.
    int64_t size() override;
    const std::string& fileName() const { return fileName_; }
    uint32_t dataLength() const { return dataLength_; }
    uint32_t resourceLength() const { return resourceLength_; }

    // CRC-16, polynomial 0x1021, as BinHex runs it: bits shifted in, and two
    // zero bytes pushed through at the end.
    static uint16_t crc16(const uint8_t* bytes, size_t count);

protected:
    size_t decodeLine(uint8_t* buffer, size_t room) override;
    uint64_t mostDecodedFrom(uint64_t textBytes) const override;

private:
    // Six-bit decoding and run-length expansion; stops at a line end when
    // oneLine is set.
    size_t expand(uint8_t* out, size_t want, bool oneLine);

    uint32_t bits_ = 0;
    int bitCount_ = 0;
    uint32_t pendingRun_ = 0;
    uint8_t last_ = 0;
    bool afterMarker_ = false;
    bool textEnded_ = false;

    std::string fileName_;
    uint32_t dataLength_ = 0, resourceLength_ = 0;
    uint32_t dataLeft_ = 0;
};

class YDecoder : public DecoderBase {
public:
    // Starts at the line after "=ybegin"; size is its "size=" value.
    YDecoder(InStream& source, int64_t size, uint32_t bufferSize = 0);

    // The "size=" value, when the text can hold that much.
    int64_t size() override;

protected:
    size_t decodeLine(uint8_t* buffer, size_t room) override;
    uint64_t mostDecodedFrom(uint64_t textBytes) const override;

private:
    int64_t size_;
    int64_t left_;
    bool midLine_ = false;
};

// Scans at most maxLines lines from the start of source for the beginning of
// a text encoding and returns a decoder positioned on its data; nullptr when
// none is found (the source position is then unspecified).
std::unique_ptr<DecoderBase> findEncodedStream(InStream& source, uint32_t maxLines);

}  // namespace tabrix
