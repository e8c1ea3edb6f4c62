// Filter files on disk: writing one safely (platform/user_folders.h finds
// one by name).
#pragma once
#include <string>

#include "processing/filter_file.h"

namespace tabrix {

// Writes the filter to path. An existing file is replaced only by a complete
// new one; a symbolic link stays and the file it names is replaced, beside
// itself. Throws FilterError: what writeFilter refuses, before the disk is
// touched, and FilterCannotWrite for anything that fails on the way (the old
// file is then intact), or when path names something other than a regular
// file.
void writeFilterFile(const std::string& path, const FilterText& text);

}  // namespace tabrix
