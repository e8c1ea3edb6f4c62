// The check a reader makes before it takes the memory of a large picture:
// the bytes left in the file must be able to describe it.
#pragma once
#include <cstdint>

#include "core/streams.h"

namespace tabrix {

// Below this a picture is allocated whatever the file holds.
constexpr uint64_t kFillCheckFloor = uint64_t(16) << 20;

// Throws INFILEERROR::EndOfFile when `needed` bytes of picture (or of stored
// data) are above the floor and the rest of the file, at most `ratio` bytes
// of picture a byte, cannot give them. A stream of unknown size passes.
inline void refuseUnfillable(InStream& stream, uint64_t needed, uint64_t ratio) {
    if (needed <= kFillCheckFloor) return;
    const int64_t size = stream.size();
    if (size <= 0) return;
    const int64_t left = size - stream.base() - stream.tell();
    if (left > 0 && uint64_t(left) * ratio >= needed) return;
    throw INFILEERROR::EndOfFile;
}

}  // namespace tabrix
