// Buffered byte streams. Readers and detectors never touch the operating
// system: they read bytes and little- or big-endian fields, seek, skip, and
// set marks to which they can rewind.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tabrix {

enum class INFILEERROR : uint32_t {
    Cancelled = 0,
    ReadFailed = 1,
    EndOfFile = 2,
    SeekFailed = 3,
    OpenFailed = 4,
    BadData = 5,
    IsDirectory = 7,
};

enum class OUTFILEERROR : uint32_t {
    Cancelled = 0,
    DiskFull = 1,
    WriteFailed = 2,
    SeekFailed = 3,
    OffsetTooLarge = 5,
};

class InStream {
public:
    static constexpr uint32_t kDefaultBufferSize = 32768;
    static constexpr uint32_t kMaxMarkSize = 65536;

    explicit InStream(uint32_t bufferSize = 0);
    virtual ~InStream();
    InStream(const InStream&) = delete;
    InStream& operator=(const InStream&) = delete;

    virtual std::string name() const = 0;
    virtual int64_t size() = 0;
    // A file another process may still be writing: a read at its end waits
    // for more instead of ending. Readers may then show the picture in stages.
    virtual bool mayGrow() const { return false; }

    uint8_t readByte() {
        if (cursor_ == end_) reload();
        return *cursor_++;
    }
    uint16_t read16LE() {
        if (end_ - cursor_ >= 2) {
            uint16_t v = uint16_t(cursor_[0] | (cursor_[1] << 8));
            cursor_ += 2;
            return v;
        }
        uint16_t lo = readByte();
        return uint16_t(lo | (readByte() << 8));
    }
    uint16_t read16BE() {
        if (end_ - cursor_ >= 2) {
            uint16_t v = uint16_t((cursor_[0] << 8) | cursor_[1]);
            cursor_ += 2;
            return v;
        }
        uint16_t hi = readByte();
        return uint16_t((hi << 8) | readByte());
    }
    uint32_t read32LE() {
        if (end_ - cursor_ >= 4) {
            uint32_t v = uint32_t(cursor_[0]) | (uint32_t(cursor_[1]) << 8) |
                         (uint32_t(cursor_[2]) << 16) | (uint32_t(cursor_[3]) << 24);
            cursor_ += 4;
            return v;
        }
        uint32_t v = readByte();
        v |= uint32_t(readByte()) << 8;
        v |= uint32_t(readByte()) << 16;
        return v | (uint32_t(readByte()) << 24);
    }
    uint32_t read32BE() {
        if (end_ - cursor_ >= 4) {
            uint32_t v = (uint32_t(cursor_[0]) << 24) | (uint32_t(cursor_[1]) << 16) |
                         (uint32_t(cursor_[2]) << 8) | uint32_t(cursor_[3]);
            cursor_ += 4;
            return v;
        }
        uint32_t v = uint32_t(readByte()) << 24;
        v |= uint32_t(readByte()) << 16;
        v |= uint32_t(readByte()) << 8;
        return v | readByte();
    }
    void read(void* destination, size_t count);

    int64_t tell() const { return filePosition_ - (end_ - cursor_) - base_; }
    void seek(int64_t position);
    void skip(int64_t count) { seek(tell() + count); }
    int64_t base() const { return base_; }
    // Bytes a read can still take before the end of the file or the read
    // limit; -1 when the stream's size is unknown (a pipe).
    int64_t bytesLeft();
    void setBase(int64_t offset);

    void mark(uint32_t size = 0);
    void rewind();
    size_t markDepth() const;

    // Bytes already buffered after the cursor; lets codecs work on the buffer
    // in place instead of byte by byte.
    const uint8_t* cursor() const { return cursor_; }
    size_t available() const { return size_t(end_ - cursor_); }
    void advance(size_t n) { cursor_ += n; }
    void fill() {
        if (cursor_ == end_) reload();
    }
    // For byte windows that work on the buffer in place: the cursor itself
    // (windows advance it), the end of the valid bytes, and a reload.
    uint8_t*& bufferCursor() { return cursor_; }
    uint8_t* bufferEnd() const { return end_; }
    void refillBuffer() { reload(); }

    // A bounded view: nothing at or past logical position `limit` is handed
    // out (reading there is the end of the file); -1 lifts it. Lets a caller
    // give code it does not trust, such as a detector, a fixed budget.
    void setReadLimit(int64_t limit);

    // The bytes at logical position [position, position + count) where the
    // stream already holds them all in memory, else null. Lets a reader take
    // a large block without copying it through the buffer; the read limit
    // applies. Moves nothing.
    const uint8_t* inMemory(int64_t position, uint64_t count);

protected:
    // Reloads the buffer from filePosition_; throws INFILEERROR::EndOfFile when
    // nothing more comes.
    virtual void refill() = 0;
    // Reads up to count bytes at filePosition_ straight into out and moves
    // filePosition_ past them; 0 when the stream has none to give this way.
    // Lets a large read skip the copy through the buffer.
    virtual size_t readDirect(uint8_t* out, size_t count) {
        (void)out;
        (void)count;
        return 0;
    }
    // The bytes at file position [position, position + count), already
    // checked against the read limit, when they lie in memory; else null.
    virtual const uint8_t* memoryAt(int64_t position, uint64_t count) {
        (void)position;
        (void)count;
        return nullptr;
    }
    // refill() within the read limit.
    void reload() {
        refill();
        if (limit_ >= 0) clampToLimit();
    }

    int64_t base_ = 0;
    int64_t filePosition_ = 0;
    uint8_t* cursor_ = nullptr;
    uint8_t* end_ = nullptr;
    uint8_t* buffer_ = nullptr;
    uint32_t bufferSize_ = 0;
    bool ownsControl_ = false;

private:
    void clampToLimit();
    int64_t limit_ = -1;
    struct MarkNode;
    MarkNode* marks_ = nullptr;
};

// A stream over a block of memory (tests, fuzzing, decoded text payloads).
// Copies through its own buffer so marks and refills behave as on a file.
class MemoryInStream : public InStream {
public:
    MemoryInStream(const uint8_t* data, size_t size, uint32_t bufferSize = 0, std::string name = "<memory>");
    // Takes ownership of the bytes.
    explicit MemoryInStream(std::vector<uint8_t> bytes, uint32_t bufferSize = 0, std::string name = "<memory>");
    ~MemoryInStream() override;

    std::string name() const override { return name_; }
    int64_t size() override { return int64_t(size_); }

protected:
    void refill() override;
    size_t readDirect(uint8_t* out, size_t count) override;
    const uint8_t* memoryAt(int64_t position, uint64_t count) override;

private:
    std::vector<uint8_t> owned_;
    const uint8_t* data_;
    size_t size_;
    std::string name_;
};

class OutStream {
public:
    static constexpr uint32_t kDefaultBufferSize = 32768;

    explicit OutStream(uint32_t bufferSize = 0);
    virtual ~OutStream();
    OutStream(const OutStream&) = delete;
    OutStream& operator=(const OutStream&) = delete;

    virtual void flush() = 0;
    // False for a sink that only goes forward (a pipe, a terminal, a file
    // opened for appending): seek then fails unless it stays where it is.
    virtual bool canSeek() const { return true; }

    void writeByte(uint8_t b) {
        if (cursor_ == bufferEnd_) flush();
        *cursor_++ = b;
    }
    void write(const void* source, size_t count);
    void write16LE(uint16_t v) { writeByte(uint8_t(v)); writeByte(uint8_t(v >> 8)); }
    void write16BE(uint16_t v) { writeByte(uint8_t(v >> 8)); writeByte(uint8_t(v)); }
    void write32LE(uint32_t v) { write16LE(uint16_t(v)); write16LE(uint16_t(v >> 16)); }
    void write32BE(uint32_t v) { write16BE(uint16_t(v >> 16)); write16BE(uint16_t(v)); }
    // Each character's low 8 bits become one byte.
    void writeText(std::u16string_view text);
    void writeText(std::string_view text) { write(text.data(), text.size()); }

    int64_t tell() const { return bufferStart_ + (cursor_ - buffer_) - origin_; }
    // Throws OUTFILEERROR::SeekFailed when the stream cannot seek and position
    // is not where it stands.
    void seek(int64_t position);

    // For byte windows that fill the free buffer space in place.
    uint8_t*& bufferCursor() { return cursor_; }
    uint8_t* bufferLimit() const { return bufferEnd_; }

protected:
    int64_t bufferStart_ = 0;
    uint8_t* buffer_ = nullptr;
    uint32_t bufferSize_ = 0;
    uint8_t* bufferEnd_ = nullptr;
    uint8_t* cursor_ = nullptr;
    int64_t origin_ = 0;
};

// A growing memory block as output.
class MemoryOutFile : public OutStream {
public:
    explicit MemoryOutFile(uint32_t bufferSize = 0) : OutStream(bufferSize) {}
    ~MemoryOutFile() override = default;
    void flush() override;

    // Room for a result of about known size, so it is not copied as it grows.
    void reserve(size_t bytes) { block_.reserve(bytes); }

    // The bytes written so far (flushes first).
    const std::vector<uint8_t>& data() {
        flush();
        return block_;
    }

private:
    std::vector<uint8_t> block_;
};

// For writers that patch bytes they wrote earlier: on a stream that cannot
// seek, write(OutStream&) builds the file in memory, which then goes out in
// one piece. Writers start on a fresh stream, so positions count from 0
// either way.
template <typename Write>
void writeSeekable(OutStream& out, Write&& write) {
    if (out.canSeek()) {
        write(out);
        return;
    }
    MemoryOutFile memory;
    write(static_cast<OutStream&>(memory));
    const std::vector<uint8_t>& bytes = memory.data();
    out.write(bytes.data(), bytes.size());
}

}  // namespace tabrix
