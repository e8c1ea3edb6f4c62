// Byte windows for timing codecs: the whole input as one window, and a
// destination that collects the output through a 64 KiB window.
#pragma once
#include <cstdint>
#include <vector>

#include "codecs/codec.h"

namespace tabrix::bench {

class MemSource : public DecompressionMethod::DataSource {
public:
    explicit MemSource(const std::vector<uint8_t>& b) : b_(b) {
        cursor() = const_cast<uint8_t*>(b.data());
        windowEnd = cursor();
    }
    uint32_t fill() override {
        if (cursor() != b_.data()) throw INFILEERROR::EndOfFile;
        windowEnd = cursor() + b_.size();
        total = uint32_t(b_.size());
        return total;
    }

private:
    const std::vector<uint8_t>& b_;
};

class MemDest : public CompressionMethod::DataDest {
public:
    MemDest() : buf_(65536) { reset(); }
    void flush() override {
        out.insert(out.end(), buf_.data(), cursor());
        reset();
    }
    std::vector<uint8_t> out;

private:
    void reset() {
        cursor() = buf_.data();
        windowEnd = buf_.data() + buf_.size();
    }
    std::vector<uint8_t> buf_;
};

}  // namespace tabrix::bench
