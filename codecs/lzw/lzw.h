// LZW as GIF and TIFF use it. One flag selects the TIFF conventions: codes
// packed most significant bit first, the width raised and the table reset one
// code early. The decoder also reads the obsolete TIFF variant whose codes
// are packed least significant bit first.
#pragma once
#include <cstdint>

#include "codecs/codec.h"

namespace tabrix {

// Code sizes 1 to 11 are accepted by both classes; others throw LZWERROR 0.
class LZWCompress : public CompressionMethod {
public:
    // Every byte given to encode must be below 2^codeSize.
    LZWCompress(uint32_t codeSize, bool tiffMode);

    void begin(uint32_t width, uint32_t height) override;
    void encode(const uint8_t* data, uint32_t length) override;
    void finish(bool final) override;

private:
    // At most 4,094 strings in 16,384 slots: a quarter full, so a string not
    // yet in the table (most of them in photos) is usually known after one or
    // two neighbouring slots.
    static constexpr uint32_t kHashSize = 1u << 14;
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    // A slot holds the key (byte << 12 | prefix code) above the 12-bit code.
    // All ones marks an empty slot: no entry has it, since the prefix 4095
    // exists only when the new code is 4096, which is stored as 0.
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    class BitWriter;

    uint32_t table_[kHashSize];
    uint32_t codeSize_, clear_, endCode_, firstFree_;
    bool tiff_;
    uint32_t maxCode_;
    uint32_t prefix_ = kNone;
    uint32_t nextCode_ = 0;
    uint32_t widthLimit_ = 0;
    uint32_t width_ = 0;
    uint32_t bitBuffer_ = 0;
    uint32_t bitCount_ = 0;
};

class LZWDecompress : public DecompressionMethod {
public:
    // GIF: (minimum code size, false, false); TIFF: (8, true, true). Without
    // early change (GIF) a full table stays as it is until a clear code, since
    // GIF encoders may defer the clear; with it (TIFF) each new string
    // replaces the last entry, as TIFF readers have always done.
    LZWDecompress(uint32_t codeSize, bool earlyChange, bool oldStyleDetection);

    // With old-style detection and code size 8, reads the first two bytes.
    void begin(uint32_t width, uint32_t height) override;
    // After the end code nothing more is written into out. Bytes decoded
    // before a corrupt code or the end of the source are in out when the
    // error is thrown. Up to 7 bytes of the current window may be taken
    // into the bit buffer ahead of need; fill is called only when a code
    // needs more.
    void decode(uint8_t* out, uint32_t count) override;
    bool ended() const { return ended_; }

private:
    static constexpr uint32_t kMaxString = 4096;
    // Length - 1 of an entry that refers to itself; longer than any real string.
    static constexpr uint16_t kEndless = 0xFFFF;
    // Strings are expanded into pending_ in runs of about this many bytes.
    static constexpr uint32_t kRun = 4096;

    template <bool Msb>
    uint32_t expand(uint32_t want);
    void resetState();

    // A string is its prefix's string (a multiple of 8 bytes long) followed by
    // its last 1 to 8 bytes, kept in one word so most strings are written with
    // a single 8-byte store. Slot 4096 takes the strings a frozen (GIF) table
    // does not keep; no code names it.
    uint64_t tail_[4097];
    uint16_t prefix_[4097];
    uint16_t lengthM1_[4097];
    // Expanded but not yet delivered bytes, with room for one more string and
    // the overhang of its 8-byte stores.
    uint8_t pending_[kRun + kMaxString + 16];
    uint32_t pendingStart_ = 0, pendingEnd_ = 0;
    uint32_t codeSize_, clear_, endCode_, firstFree_;
    bool earlyChange_, oldStyle_;
    uint32_t nextWhenFull_;
    uint8_t firstByte_ = 0;
    uint32_t previous_ = 0;
    uint32_t nextCode_ = 0;
    uint32_t limit_ = 0;
    uint32_t mask_ = 0;
    // LSB first: valid bits at the bottom; MSB first: valid bits at the top.
    uint64_t bitBuffer_ = 0;
    uint32_t bitCount_ = 0;
    uint32_t width_ = 0;
    uint32_t msb_ = 0;
    bool ended_ = false;
};

}  // namespace tabrix
