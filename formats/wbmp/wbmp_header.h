// The WBMP header, shared by detection and reading.
#pragma once
#include <cstdint>
#include <optional>

#include "core/streams.h"

namespace tabrix {

struct WbmpHeader {
    uint32_t width = 0;
    uint32_t height = 0;
};

// Most continuation bytes the fixed-header field may have before its last byte.
constexpr int kWbmpMaxExtensionBytes = 64;
// A multi-byte integer that has already passed this and still continues is rejected.
constexpr uint32_t kWbmpMaxContinuingValue = (1u << 25) - 1;

// A 7-bits-per-byte integer, most significant group first; nothing when it
// grows too large.
inline std::optional<uint32_t> readWbmpInteger(InStream& stream) {
    uint32_t value = 0;
    for (;;) {
        const uint8_t b = stream.readByte();
        value = (value << 7) | (b & 0x7F);
        if (!(b & 0x80)) return value;
        if (value > kWbmpMaxContinuingValue) return std::nullopt;
    }
}

// Reads type, fixed header, width and height from the current position and
// leaves the stream at the first row. Nothing when the header is not that of
// an uncompressed bilevel WBMP. Width or height may be 0; callers decide.
inline std::optional<WbmpHeader> readWbmpHeader(InStream& stream) {
    if (stream.readByte() != 0) return std::nullopt;
    int continuing = 0;
    while (stream.readByte() & 0x80) {
        if (++continuing > kWbmpMaxExtensionBytes) return std::nullopt;
    }
    WbmpHeader header;
    const auto width = readWbmpInteger(stream);
    if (!width) return std::nullopt;
    const auto height = readWbmpInteger(stream);
    if (!height) return std::nullopt;
    header.width = *width;
    header.height = *height;
    return header;
}

}  // namespace tabrix
