#pragma once
#include "core/registry.h"

namespace tabrix {

class DetectJFIF : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
};

// Walks marker segments from the stream's position to the first start-of-
// frame marker and reads the frame's size into found. Frame markers are the
// sixteen codes from frameBase up, except frameBase + 4 and frameBase + 12
// (0xC0 for JPEG; Seattle FilmWorks files move them to 0xA0). False for a
// segment length that cannot be right; the end of the data throws.
bool walkToFrameHeader(InStream& stream, uint8_t frameBase, DetectResult& found);

}  // namespace tabrix
