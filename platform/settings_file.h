// The settings store kept in a text file, shared safely by concurrent tabrix processes.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"

namespace tabrix::settings {

// The store entries over the settings file; the program sets it at start-up.
const StoreFunctions& fileStore();

// The file named by /INI=PATH. Empty restores the usual search: $TABRIX_INI,
// then $XDG_CONFIG_HOME/tabrix/Tabrix.INI, then ~/.config/tabrix/Tabrix.INI.
void setFilePath(std::string path);
// Reads the settings file now unless it has been read. False when it is
// there but cannot be read (a folder, a FIFO, no permission, too large):
// defaults are used then, and the reason goes to failure or, when that is
// null, into the usual one warning. A missing file is no failure.
bool loadFile(std::string* failure = nullptr);
// True when /INI=PATH or $TABRIX_INI names the file, rather than the usual place.
bool fileNamedByUser();
// The values the file holds, by setting path ("Section\\Name"), in file
// order; lines that cannot be read have their own warning and are left out.
std::vector<std::pair<std::string, StoredValue>> fileValues();

// The file in use, made absolute; empty when no location can be found.
std::string filePath();

// Called with the temporary file's name after it is complete and synced,
// just before it replaces the settings file.
void setBeforeRenameHookForTesting(void (*hook)(const char* tempPath));
// Forgets the parsed file, the resolved location and the one-warning latch.
void resetFileStateForTesting();

}  // namespace tabrix::settings
