#pragma once
#include "core/registry.h"

namespace tabrix {

class DetectMSP : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
};

}  // namespace tabrix
