// Byte windows for the codec fuzz targets: a source that hands out its bytes
// in windows of a chosen size (so codecs meet window edges everywhere), and a
// destination that collects what an encoder writes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/codec.h"

namespace tabrix::fuzz {

class ChunkSource : public DecompressionMethod::DataSource {
public:
    ChunkSource(std::vector<uint8_t> bytes, size_t chunk) : data_(std::move(bytes)), chunk_(chunk) {
        cursor() = data_.data();
        windowEnd = data_.data();
    }
    ChunkSource(const uint8_t* data, size_t size, size_t chunk) : ChunkSource(std::vector<uint8_t>(data, data + size), chunk) {}
    uint32_t fill() override {
        const size_t at = size_t(cursor() - data_.data());
        if (at >= data_.size()) throw INFILEERROR::EndOfFile;
        const size_t n = chunk_ < data_.size() - at ? chunk_ : data_.size() - at;
        windowEnd = cursor() + n;
        total += uint32_t(n);
        return uint32_t(n);
    }

private:
    std::vector<uint8_t> data_;
    size_t chunk_;
};

class VectorDest : public CompressionMethod::DataDest {
public:
    explicit VectorDest(size_t window) : buffer_(window) { reset(); }
    void flush() override {
        bytes.insert(bytes.end(), buffer_.data(), cursor());
        reset();
    }
    std::vector<uint8_t> bytes;

private:
    void reset() {
        cursor() = buffer_.data();
        windowEnd = buffer_.data() + buffer_.size();
        total += uint32_t(buffer_.size());
    }
    std::vector<uint8_t> buffer_;
};

}  // namespace tabrix::fuzz
