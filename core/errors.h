// The message ids the pipelines show for the core's own error values. Each
// format and codec maps its own enumeration in its description; the registry
// asks them in turn (FormatRegistry::messageForLoadException).
#pragma once
#include <cstdint>
#include <optional>

#include "core/image.h"
#include "core/streams.h"

namespace tabrix {

// 0 means nothing is shown (a cancelled load or save).
uint32_t messageForLoadError(INFILEERROR e);
uint32_t messageForLoadError(IMAGEERROR e);
uint32_t messageForSaveError(OUTFILEERROR e);

// The exception in flight when it is one of the core's (streams, the image
// model, running out of memory); call only inside a catch block.
std::optional<uint32_t> coreLoadErrors();
std::optional<uint32_t> coreSaveErrors();

// For code that only meets the core's errors: anything else is
// msg::UnknownError. Call only inside a catch block.
uint32_t messageForLoadException();
uint32_t messageForSaveException();

}  // namespace tabrix
