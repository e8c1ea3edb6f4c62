#include "codecs/codec.h"

#include <stdexcept>

#include <algorithm>

namespace tabrix {

DecompressionMethod::InStreamDS::InStreamDS(InStream& stream) : stream_(stream) {
    cursorRef = &stream.bufferCursor();
    windowEnd = stream.bufferEnd();
    total = uint32_t(windowEnd - *cursorRef);
}

uint32_t DecompressionMethod::InStreamDS::fill() {
    try {
        stream_.refillBuffer();
    } catch (...) {
        windowEnd = cursor();
        throw;
    }
    const uint32_t n = uint32_t(stream_.bufferEnd() - cursor());
    windowEnd = cursor() + n;
    total += n;
    return n;
}

void DecompressionMethod::decode(uint8_t* out, uint32_t count) {
    while (count) {
        if (source_->cursor() == source_->windowEnd) source_->fill();
        const uint32_t n = std::min(count, source_->available());
        std::memcpy(out, source_->cursor(), n);
        source_->cursor() += n;
        out += n;
        count -= n;
    }
}

void CompressionMethod::DataDest::write(const uint8_t* data, uint32_t length) {
    while (length) {
        if (cursor() == windowEnd) flush();
        const uint32_t n = std::min(length, available());
        std::memcpy(cursor(), data, n);
        cursor() += n;
        data += n;
        length -= n;
    }
}

CompressionMethod::OutStreamDD::OutStreamDD(OutStream& stream) : stream_(stream) {
    cursorRef = &stream.bufferCursor();
    windowEnd = stream.bufferLimit();
    total = uint32_t(windowEnd - *cursorRef);
}

void CompressionMethod::OutStreamDD::flush() {
    stream_.flush();
    const uint32_t n = uint32_t(stream_.bufferLimit() - cursor());
    windowEnd = cursor() + n;
    total += n;
}

CompressionMethod::BoundedDD::BoundedDD(size_t capacity, const char* overflow)
    : buffer_(capacity), overflow_(overflow) {
    reset();
}

void CompressionMethod::BoundedDD::flush() {
    throw std::length_error(overflow_);
}

void CompressionMethod::BoundedDD::reset() {
    cursor() = buffer_.data();
    windowEnd = buffer_.data() + buffer_.size();
    total = uint32_t(buffer_.size());
}

}  // namespace tabrix
