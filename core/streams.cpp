/*
 * InStream reads through a buffer whose valid bytes [buffer_, end_) end just before file position
 * filePosition_, so the logical position is filePosition_ minus the unread bytes minus base_.
 * Subclasses supply refill, readDirect and memoryAt, and reload() wraps refill with the read
 * limit. mark() pushes the whole buffer state onto a stack and gives the stream a fresh buffer
 * seeded with the unread bytes; rewind() pops it, so bytes read since the mark come back.
 * OutStream gathers bytes that a subclass flush() places at bufferStart_, and MemoryOutFile keeps
 * them in a vector at that offset.
 */
#include "core/streams.h"

#include <algorithm>
#include <cstring>

namespace tabrix {

// State saved by mark(); next points to the older mark, so the newest mark is always at marks_.
struct InStream::MarkNode {
    int64_t base, filePosition;
    uint8_t *cursor, *end, *buffer;
    uint32_t bufferSize;
    MarkNode* next;
};

InStream::InStream(uint32_t bufferSize) {
    bufferSize_ = bufferSize ? bufferSize : kDefaultBufferSize;
    buffer_ = new uint8_t[bufferSize_];
    cursor_ = end_ = buffer_;
}

// Popping every mark frees each mark buffer and restores the first buffer, which is then the only
// one left to delete.
InStream::~InStream() {
    while (marks_) rewind();
    delete[] buffer_;
}

void InStream::read(void* destination, size_t count) {
    auto* out = static_cast<uint8_t*>(destination);
    while (count) {
        // Whole buffers' worth go straight to the caller: a decoder reading
        // rows into its picture then copies each byte once, not twice. Marks
        // must see every byte pass through their buffer, so not under one.
        if (cursor_ == end_ && count >= bufferSize_ && !marks_) {
            size_t want = count;
            // Example: base_ 0, limit_ 100, filePosition_ 90, count 50000 gives want 10; want 0
            // falls through to reload(), which throws EndOfFile.
            if (limit_ >= 0) want = size_t(std::clamp<int64_t>(base_ + limit_ - filePosition_, 0, int64_t(count)));
            if (want) {
                // The buffer no longer holds the bytes before filePosition_.
                cursor_ = end_ = buffer_;
                // A zero return, as from the base readDirect, falls back to the buffered copy
                // below.
                if (const size_t n = readDirect(out, want)) {
                    out += n;
                    count -= n;
                    continue;
                }
            }
        }
        if (cursor_ == end_) reload();
        size_t n = std::min(count, size_t(end_ - cursor_));
        std::memcpy(out, cursor_, n);
        cursor_ += n;
        out += n;
        count -= n;
    }
}

int64_t InStream::bytesLeft() {
    // The buffered bytes not yet read lie before filePosition_, so they are taken off it.
    const int64_t position = filePosition_ - (end_ - cursor_);
    const int64_t total = size();
    // A reported size of 0 is also treated as unknown.
    if (total <= 0 || mayGrow()) return -1;
    int64_t left = total - position;
    if (limit_ >= 0) left = std::min(left, base_ + limit_ - position);
    return std::max<int64_t>(left, 0);
}

void InStream::seek(int64_t position) {
    const int64_t target = base_ + position;
    // Example: filePosition_ 1000 with 200 valid bytes covers 800..1000; target 900 puts cursor_
    // at end_ - 100 without rereading.
    const int64_t bufferedStart = filePosition_ - (end_ - buffer_);
    if (target >= bufferedStart && target <= filePosition_) {
        cursor_ = end_ - (filePosition_ - target);
        return;
    }
    // Lazy: the next read reloads from there.
    cursor_ = end_ = buffer_;
    filePosition_ = target;
}

void InStream::setBase(int64_t offset) { base_ = offset; }

const uint8_t* InStream::inMemory(int64_t position, uint64_t count) {
    // Rejects a negative start and a range whose end would overflow int64_t.
    if (position < 0 || count > uint64_t(INT64_MAX) - uint64_t(position)) return nullptr;
    if (limit_ >= 0 && position + int64_t(count) > limit_) return nullptr;
    if (base_ > INT64_MAX - position) return nullptr;
    return memoryAt(base_ + position, count);
}

void InStream::setReadLimit(int64_t limit) {
    limit_ = limit;
    if (limit_ < 0) return;
    // Bytes already buffered past the new limit must not be handed out.
    const int64_t position = tell();
    const int64_t stop = base_ + limit_;
    // The cursor is already past the limit: the buffer is dropped, and filePosition_ is set so
    // tell() still returns the same position.
    if (position > limit_) {
        cursor_ = end_ = buffer_;
        filePosition_ = base_ + position;
    } else if (filePosition_ > stop) {
        const int64_t over = filePosition_ - stop;
        end_ -= over;
        filePosition_ -= over;
    }
}

void InStream::clampToLimit() {
    const int64_t stop = base_ + limit_;
    if (filePosition_ > stop) {
        // Capped at the unread bytes so end_ never moves before cursor_.
        const int64_t over = std::min<int64_t>(filePosition_ - stop, end_ - cursor_);
        end_ -= over;
        filePosition_ -= over;
    }
    // Nothing left below the limit reads as the end of the file.
    if (cursor_ == end_) throw INFILEERROR::EndOfFile;
}

void InStream::mark(uint32_t size) {
    if (size == 0) size = kDefaultBufferSize;
    if (size > kMaxMarkSize) size = kMaxMarkSize;
    const size_t unread = size_t(end_ - cursor_);
    // The new buffer is at least as large as the unread bytes even past kMaxMarkSize, so none are
    // lost.
    const uint32_t newSize = uint32_t(std::max<size_t>(size, unread));
    auto* fresh = new uint8_t[newSize];
    // The old buffer stays alive inside the node until rewind() gives it back.
    marks_ = new MarkNode{base_, filePosition_, cursor_, end_, buffer_, bufferSize_, marks_};
    if (unread) std::memcpy(fresh, cursor_, unread);
    buffer_ = fresh;
    bufferSize_ = newSize;
    cursor_ = fresh;
    end_ = fresh + unread;
}

// seek() and reload() under a mark only touch the mark's buffer, so restoring the node returns
// exactly to the marked position.
void InStream::rewind() {
    MarkNode* node = marks_;
    if (!node) return;
    delete[] buffer_;
    base_ = node->base;
    filePosition_ = node->filePosition;
    cursor_ = node->cursor;
    end_ = node->end;
    buffer_ = node->buffer;
    bufferSize_ = node->bufferSize;
    marks_ = node->next;
    delete node;
}

size_t InStream::markDepth() const {
    size_t n = 0;
    for (MarkNode* m = marks_; m; m = m->next) ++n;
    return n;
}

// ---------------------------------------------------------------- MemoryInStream

MemoryInStream::MemoryInStream(const uint8_t* data, size_t size, uint32_t bufferSize, std::string name)
    : InStream(bufferSize), data_(data), size_(size), name_(std::move(name)) {}

MemoryInStream::MemoryInStream(std::vector<uint8_t> bytes, uint32_t bufferSize, std::string name)
    : InStream(bufferSize), owned_(std::move(bytes)), data_(owned_.data()), size_(owned_.size()),
      name_(std::move(name)) {}

MemoryInStream::~MemoryInStream() = default;

void MemoryInStream::refill() {
    cursor_ = end_ = buffer_;
    // A seek before the start is caught here, on the next read, since seek() itself is lazy.
    if (filePosition_ < 0) throw INFILEERROR::SeekFailed;
    if (uint64_t(filePosition_) >= size_) throw INFILEERROR::EndOfFile;
    // The last refill may be short; end_ marks where the valid bytes stop.
    size_t n = std::min<size_t>(bufferSize_, size_ - size_t(filePosition_));
    std::memcpy(buffer_, data_ + filePosition_, n);
    end_ = buffer_ + n;
    filePosition_ += int64_t(n);
}

size_t MemoryInStream::readDirect(uint8_t* out, size_t count) {
    if (filePosition_ < 0 || uint64_t(filePosition_) >= size_) return 0;
    const size_t n = std::min(count, size_ - size_t(filePosition_));
    std::memcpy(out, data_ + filePosition_, n);
    filePosition_ += int64_t(n);
    return n;
}

const uint8_t* MemoryInStream::memoryAt(int64_t position, uint64_t count) {
    // Compares against size_ without adding, so position + count cannot overflow.
    if (position < 0 || uint64_t(position) > size_ || count > size_ - uint64_t(position)) return nullptr;
    return data_ + position;
}

// ---------------------------------------------------------------- OutStream

OutStream::OutStream(uint32_t bufferSize) {
    bufferSize_ = bufferSize ? bufferSize : kDefaultBufferSize;
    buffer_ = new uint8_t[bufferSize_]();
    bufferEnd_ = buffer_ + bufferSize_;
    cursor_ = buffer_;
}

OutStream::~OutStream() { delete[] buffer_; }

void OutStream::write(const void* source, size_t count) {
    auto* in = static_cast<const uint8_t*>(source);
    while (count) {
        if (cursor_ == bufferEnd_) flush();
        size_t n = std::min(count, size_t(bufferEnd_ - cursor_));
        std::memcpy(cursor_, in, n);
        cursor_ += n;
        in += n;
        count -= n;
    }
}

void OutStream::writeText(std::u16string_view text) {
    for (char16_t ch : text) writeByte(uint8_t(ch));
}

void OutStream::seek(int64_t position) {
    // Moving in place is allowed even on a forward-only sink.
    if (!canSeek() && position != tell()) throw OUTFILEERROR::SeekFailed;
    // Flushing first writes pending bytes at the old bufferStart_ before it moves.
    flush();
    bufferStart_ = origin_ + position;
}

// Writes at bufferStart rather than always appending, so a writer that seeks
// back to patch a header gets the same file it would get on disk.
void MemoryOutFile::flush() {
    const size_t n = size_t(cursor_ - buffer_);
    if (n) {
        if (bufferStart_ < 0) throw OUTFILEERROR::SeekFailed;
        const size_t at = size_t(bufferStart_);
        // Growing the vector fills any gap left by a seek past the end with zeros: 10 bytes, seek
        // to 20, write 4 gives 24 bytes, 10..19 zero.
        if (block_.size() < at + n) block_.resize(at + n);
        std::memcpy(block_.data() + at, buffer_, n);
        std::memset(buffer_, 0, n);
    }
    // Runs even when nothing was pending, so seek()'s new bufferStart_ is kept.
    bufferStart_ += int64_t(n);
    cursor_ = buffer_;
}

}  // namespace tabrix
