// PackBits: control byte n, then n + 1 literal bytes (n < 128), one byte
// repeated 257 - n times (n > 128), or nothing (n = 128). Packets never cross
// a call: the encoder codes each call on its own and a decoder call starts at
// a control byte.
#pragma once
#include <cstdint>

#include "codecs/codec.h"

namespace tabrix {

class PackBitsDecode : public DecompressionMethod {
public:
    // A strict decoder throws PACKBITSERROR 0 for a packet that runs past the
    // bytes asked for; a tolerant one cuts a run there, and copies the part of
    // a literal that fits and passes over the rest.
    explicit PackBitsDecode(bool tolerant) : tolerant_(tolerant) {}

    // Bytes produced before an error or the end of the source are in out.
    void decode(uint8_t* out, uint32_t count) override;

private:
    bool tolerant_;
};

class PackBitsEncode : public CompressionMethod {
public:
    void encode(const uint8_t* data, uint32_t length) override;
};

}  // namespace tabrix
