// PackBits: control byte n, then n + 1 literal bytes (n < 128), one byte
// repeated 257 - n times (n > 128), or nothing (n = 128). Packets never cross
// a call: the encoder codes each call on its own and a decoder call starts at
// a control byte (unless the decoder carries packets over).
#pragma once
#include <cstdint>

#include "codecs/codec.h"

namespace tabrix {

class PackBitsDecode : public DecompressionMethod {
public:
    // What becomes of a packet that runs past the bytes a call asks for.
    enum class Crossing {
        Reject,  // PACKBITSERROR 0
        Cut,     // a run is cut there; the part of a literal that fits is copied, the rest passed over
        Carry,   // the rest starts the next call, so rows may be decoded one by one from packets that cross them
    };
    explicit PackBitsDecode(Crossing crossing) : crossing_(crossing) {}
    // A strict decoder rejects such packets, a tolerant one cuts them.
    explicit PackBitsDecode(bool tolerant) : PackBitsDecode(tolerant ? Crossing::Cut : Crossing::Reject) {}

    // Drops what a packet still owed from the stream before.
    void begin(uint32_t width, uint32_t height) override;
    // Bytes produced before an error or the end of the source are in out,
    // the rest of the call's bytes are zero.
    void decode(uint8_t* out, uint32_t count) override;
    bool zeroesShortfall() const override { return true; }

private:
    Crossing crossing_;
    // Carry: the rest of the packet the last call stopped in.
    uint32_t owedLiteral_ = 0, owedRun_ = 0;
    uint8_t runValue_ = 0;
};

class PackBitsEncode : public CompressionMethod {
public:
    void encode(const uint8_t* data, uint32_t length) override;
};

}  // namespace tabrix
