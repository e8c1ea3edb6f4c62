// Error values thrown by the core and the message ids they are shown as.
#pragma once
#include <cstdint>
#include <exception>

#include "core/image.h"
#include "core/streams.h"

namespace tabrix {

// 0 means nothing is shown (a cancelled load).
uint32_t messageForLoadError(INFILEERROR e);
uint32_t messageForLoadError(IMAGEERROR e);
uint32_t messageForSaveError(OUTFILEERROR e);

// Maps the exception in flight (call from a catch block) to a message id.
uint32_t messageForCurrentException();

}  // namespace tabrix
