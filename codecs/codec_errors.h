// The messages of the codecs' error enumerations, for the format registry.
#pragma once
#include <span>

#include "core/format.h"

namespace tabrix {

std::span<const ErrorMapper> codecErrorMappers();

}  // namespace tabrix
