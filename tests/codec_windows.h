// Byte windows for codec tests: a source that exposes a fixed number of bytes
// per fill (so every window boundary is crossed) and a destination that
// collects what an encoder writes through a small window.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "codecs/codec.h"

namespace tabrix::testing {

using Bytes = std::vector<uint8_t>;

// Past the end it throws what a stream throws at end of file.
class ChunkSource : public DecompressionMethod::DataSource {
public:
    explicit ChunkSource(Bytes bytes, size_t chunk = SIZE_MAX) : data_(std::move(bytes)), chunk_(chunk) {
        cursor() = data_.data();
        windowEnd = data_.data();
    }
    uint32_t fill() override {
        ++fills;
        const size_t at = size_t(cursor() - data_.data());
        if (at >= data_.size()) throw INFILEERROR::EndOfFile;
        const size_t n = std::min(chunk_, data_.size() - at);
        windowEnd = cursor() + n;
        total += uint32_t(n);
        return uint32_t(n);
    }

    // Bytes handed to the codec so far, including the current window.
    size_t taken() const { return size_t(cursor() - data_.data()); }
    int fills = 0;

private:
    Bytes data_;
    size_t chunk_;
};

class VectorDest : public CompressionMethod::DataDest {
public:
    explicit VectorDest(size_t window = 4096) : buffer_(window) {
        cursor() = buffer_.data();
        windowEnd = buffer_.data() + window;
        total = uint32_t(window);
    }
    void flush() override {
        bytes.insert(bytes.end(), buffer_.data(), cursor());
        cursor() = buffer_.data();
        windowEnd = buffer_.data() + buffer_.size();
        total += uint32_t(buffer_.size());
    }
    Bytes bytes;

private:
    Bytes buffer_;
};

}  // namespace tabrix::testing
