// The registry of every format Tabrix knows, built from formats/formats.inc.
#pragma once
#include "core/registry.h"

namespace tabrix {

const FormatRegistry& builtinFormats();

}  // namespace tabrix
