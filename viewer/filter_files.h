// Filter files on disk: finding one by name and writing one safely.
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

// The file a command line's filter name means: the name itself when it
// exists; else, for a bare name (no '/'), the file of that name in
// filterFolder(), trying NAME.FLT and NAME.flt when the name has no
// extension. When nothing is found: the first place looked in the filter
// folder, or the name itself when it has a '/' or there is no filter folder,
// so the message names where the file was expected.
std::string resolveFilterFile(const std::string& name);

}  // namespace tabrix
