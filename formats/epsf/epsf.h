// Encapsulated PostScript: written only, never recognised.
#pragma once
#include "core/format.h"
