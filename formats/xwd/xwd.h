#pragma once
#include <cstdint>

#include "core/registry.h"

namespace tabrix {

// Thrown by the reader; the values are given with it.
enum class XWDERROR : uint32_t;

class DetectXWD : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
};

}  // namespace tabrix
