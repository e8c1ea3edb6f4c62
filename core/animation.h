// Composed animation frames a reader attaches to its document.
#pragma once
#include <cstdint>
#include <vector>

#include "core/image.h"

namespace tabrix {

struct AnimationFrame {
    Image image;      // shares pixels with other holders
    Image alphaMask;  // may be empty
    uint32_t delayMs = 0;
};

struct AnimationInfo {
    static constexpr uint32_t kLoopForever = 0xFFFFFFFFu;

    std::vector<AnimationFrame> frames;
    uint32_t loopCount = 0;
};

}  // namespace tabrix
