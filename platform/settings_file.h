// The settings store kept in a text file, shared safely by concurrent tabrix processes.
#pragma once
#include <string>

#include "core/settings.h"

namespace tabrix::settings {

// The store entries over the settings file; the program sets it at start-up.
const StoreFunctions& fileStore();

// The file named by /INI=PATH. Empty restores the usual search: $TABRIX_INI,
// then $XDG_CONFIG_HOME/tabrix/Tabrix.INI, then ~/.config/tabrix/Tabrix.INI.
void setFilePath(std::string path);
// The file in use, made absolute; empty when no location can be found.
std::string filePath();

// Called with the temporary file's name after it is complete and synced,
// just before it replaces the settings file.
void setBeforeRenameHookForTesting(void (*hook)(const char* tempPath));
// Forgets the parsed file, the resolved location and the one-warning latch.
void resetFileStateForTesting();

}  // namespace tabrix::settings
