// Run-length coding of Windows bitmaps for 4, 8 and 24 bits per pixel, with
// end-of-line (0 0), end-of-bitmap (0 1), delta (0 2 dx dy) and absolute-run
// (0 n ...) escapes. Pixels are unpacked: one byte per pixel for 4 bits (the
// nibble) and 8 bits, three bytes in file order for 24 bits.
#pragma once
#include <cstdint>
#include <vector>

#include "codecs/codec.h"

namespace tabrix {

class RLEDecode : public DecompressionMethod {
public:
    // Bit counts below 5 are taken as 4 (1-bit bitmaps use the 4-bit coding).
    explicit RLEDecode(uint32_t bitsPerPixel);

    void begin(uint32_t width, uint32_t height) override;
    // Decodes one row of count pixels. Pixels the data skips (delta, end of
    // line, end of bitmap) become 0 in out and, when aux is given, 0 in aux
    // (one byte per pixel); decoded pixels leave aux untouched. Malformed data
    // only produces zero pixels; nothing is written past count pixels.
    void decodeRow(uint8_t* out, uint8_t* aux, uint32_t count) override;
    // As decodeRow without a mask; count is in pixels here too.
    void decode(uint8_t* out, uint32_t count) override { decodeRow(out, nullptr, count); }

    uint32_t bits() const { return bits_; }

private:
    void skipPixels(uint8_t* out, uint8_t* aux, uint32_t& at, uint32_t count, uint32_t n);
    // The packets of one row up to its end-of-line, end-of-bitmap or
    // downward delta; at is the next pixel.
    void decodePackets(uint8_t* out, uint8_t* aux, uint32_t count, uint32_t& at);

    static constexpr uint32_t kRowSlack = 16;
    std::vector<uint8_t> row_;  // 8-bit rows are decoded here first

    uint32_t bits_;
    uint32_t pixelBytes_;
    uint8_t pixelsToSkip_ = 0;
    uint8_t rowsToSkip_ = 0;
    bool endOfBitmap_ = false;
};

class RLEEncode : public CompressionMethod {
public:
    // 4, 8 or 24; other values are treated as 8.
    explicit RLEEncode(uint32_t bitsPerPixel);

    // One call codes one row of length bytes (unpacked pixels as RLEDecode
    // delivers them; a trailing partial 24-bit pixel is ignored) and ends it
    // with an end-of-line escape.
    void encode(const uint8_t* data, uint32_t length) override;
    // Writes the end-of-bitmap escape.
    void finish(bool final) override;

private:
    bool samePixel(const uint8_t* a, const uint8_t* b) const;

    uint32_t bits_;
    uint32_t pixelBytes_;
};

}  // namespace tabrix
