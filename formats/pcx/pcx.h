#pragma once
#include <cstdint>

#include "core/registry.h"

namespace tabrix {

// Thrown by the reader; the values are given with it.
enum class PCXERROR : uint32_t;

class DetectPCX : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
};

// Reads a 128-byte PCX page header at the stream's position and checks it;
// on yes fills width, height and bits per pixel of found (not the code).
// DCX pages are checked with the same test.
bool checkPCXHeader(InStream& stream, DetectResult& found);

}  // namespace tabrix
