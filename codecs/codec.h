// The encoder and decoder contracts shared by every compressed format, and
// the byte windows through which codecs reach their data. A codec never
// touches a file: a decoder pulls from a DataSource, an encoder pushes into a
// DataDest, and either may borrow a stream's buffer without copying it.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/streams.h"

namespace tabrix {

enum class LZWERROR : uint32_t { Corrupt = 0 };
enum class PACKBITSERROR : uint32_t { Corrupt = 0 };
enum class CCITTERROR : uint32_t;
enum class ZIPERROR : uint32_t {
    HeaderCheck = 0,
    BadMethod = 1,
    BadBlockType = 2,
    BadData = 3,
    IncompleteCodeSet = 4,
    TooManyCodes = 5,
    ChecksumMismatch = 6,
    Incomplete = 7,
};
enum class JPEGERROR : uint32_t { BadHeader = 0, TablesOnlyExpected = 1 };
enum class JFIFERROR : uint32_t;

constexpr std::array<uint8_t, 256> makeBitReverseTable() {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            if (b & (1 << i)) r = uint8_t(r | (0x80 >> i));
        t[size_t(b)] = r;
    }
    return t;
}

// Maps each byte to the byte with its bits in reverse order.
inline constexpr std::array<uint8_t, 256> kBitReverse = makeBitReverseTable();

// A byte window: the cursor either lives here or is a stream's own cursor.
// Invariant: bytes consumed (or written) since creation = total - (windowEnd - cursor).
struct ByteWindow {
    uint8_t* ownCursor = nullptr;
    uint8_t** cursorRef = &ownCursor;
    uint8_t* windowEnd = nullptr;
    uint32_t total = 0;

    uint8_t*& cursor() { return *cursorRef; }
    uint8_t* cursor() const { return *cursorRef; }
    uint32_t available() const { return uint32_t(windowEnd - *cursorRef); }
    // Bytes consumed or written so far.
    uint32_t consumed() const { return total - available(); }

    ByteWindow() = default;
    ByteWindow(const ByteWindow&) = delete;
    ByteWindow& operator=(const ByteWindow&) = delete;
};

class DecompressionMethod {
public:
    class DataSource : public ByteWindow {
    public:
        virtual ~DataSource() = default;
        // Makes at least one more byte available (or throws); returns how many.
        virtual uint32_t fill() = 0;
        virtual void begin() {}
        virtual void end() {}

        uint8_t getByte() {
            if (cursor() == windowEnd) fill();
            return *cursor()++;
        }
    };

    // A window over an input stream's own buffer.
    class InStreamDS : public DataSource {
    public:
        explicit InStreamDS(InStream& stream);
        uint32_t fill() override;

    private:
        InStream& stream_;
    };

    virtual ~DecompressionMethod() = default;

    virtual void setSource(DataSource* source) {
        source_ = source;
        if (source) source->begin();
    }
    virtual void begin(uint32_t width, uint32_t height) {
        (void)width;
        (void)height;
    }
    virtual void decodeRow(uint8_t* out, uint8_t* aux, uint32_t count) {
        (void)aux;
        decode(out, count);
    }
    // Produces exactly count bytes (stored data by default).
    virtual void decode(uint8_t* out, uint32_t count);
    // A call that throws leaves zero in the bytes it did not produce, so
    // the caller need not clear them first.
    virtual bool zeroesShortfall() const { return false; }
    virtual void finish() {}
    virtual void end() {
        if (source_) source_->end();
    }
    virtual uint32_t lastMessage() const { return 0; }

protected:
    DataSource* source_ = nullptr;
};

class CompressionMethod {
public:
    class DataDest : public ByteWindow {
    public:
        virtual ~DataDest() = default;
        virtual void write(const uint8_t* data, uint32_t length);
        // Hands on the filled part of the window and opens a new one.
        virtual void flush() = 0;
        virtual void begin() {}
        virtual void end() {}

        void putByte(uint8_t b) {
            if (cursor() == windowEnd) flush();
            *cursor()++ = b;
        }
    };

    // A window over an output stream's free buffer space.
    class OutStreamDD : public DataDest {
    public:
        explicit OutStreamDD(OutStream& stream);
        void flush() override;

    protected:
        OutStream& stream_;
    };

    // A block of fixed size for output of known bound, such as one coded
    // row: running past it is a fault of that bound and throws
    // std::length_error with `overflow` as its text. reset() empties it for
    // the next piece.
    class BoundedDD : public DataDest {
    public:
        BoundedDD(size_t capacity, const char* overflow);
        void flush() override;
        void reset();
        const uint8_t* data() const { return buffer_.data(); }
        uint32_t length() const { return uint32_t(cursor() - buffer_.data()); }

    private:
        std::vector<uint8_t> buffer_;
        const char* overflow_;
    };

    virtual ~CompressionMethod() = default;

    virtual void setDest(DataDest* dest) {
        dest_ = dest;
        if (dest) dest->begin();
    }
    virtual void begin(uint32_t width, uint32_t height) {
        (void)width;
        (void)height;
    }
    virtual void encode(const uint8_t* data, uint32_t length) { dest_->write(data, length); }
    virtual void finish(bool final) { (void)final; }
    virtual void end() {
        if (dest_) dest_->end();
    }
    virtual uint32_t lastMessage() const { return 0; }

protected:
    DataDest* dest_ = nullptr;
};

}  // namespace tabrix
