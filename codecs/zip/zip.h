// zlib streams (two header bytes, deflate data, Adler-32 trailer): the codec
// behind PNG image data and TIFF compression 8.
#pragma once
#include <cstdint>
#include <memory>

#include "codecs/codec.h"

namespace tabrix {

class ZIPDecompress : public DecompressionMethod {
public:
    ZIPDecompress();
    ~ZIPDecompress() override;

    // Reads and checks the zlib header.
    void begin(uint32_t width, uint32_t height) override;
    // Delivers exactly count bytes, carrying matches and stored blocks across calls.
    void decode(uint8_t* out, uint32_t count) override;
    // Consumes the rest of the stream and checks the Adler-32 trailer.
    void finish() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

class ZIPCompress : public CompressionMethod {
public:
    // Both callers use (9, 8, 15, 8, 0).
    explicit ZIPCompress(int level = 9, int method = 8, int windowBits = 15, int memoryLevel = 8, int strategy = 0);
    ~ZIPCompress() override;

    void begin(uint32_t width, uint32_t height) override;
    void encode(const uint8_t* data, uint32_t length) override;
    void finish(bool final) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tabrix
