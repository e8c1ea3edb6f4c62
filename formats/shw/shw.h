// Slideshow files as the detector list sees them: recognised, never read as a
// picture (the load core reports them so the caller opens the show instead).
#pragma once
#include "core/registry.h"

namespace tabrix {

class DetectSHW : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
};

}  // namespace tabrix
