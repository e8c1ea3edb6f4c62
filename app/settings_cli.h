// Settings at start-up: the settings file and --set checked against the table of
// known settings, and "tabrix --help settings", which lists that table.
#pragma once
#include <string>
#include <vector>

namespace tabrix::app {

// Adds the --set overrides, uses the file named by iniPath (empty: the usual
// search) and, with readFile, reads it at once and warns about what it holds
// that no setting takes. Returns 0, 64 for an override without '=', or 1
// when a file the user named (/INI= or $TABRIX_INI) cannot be read.
int applySettings(const std::string& iniPath, const std::vector<std::string>& overrides, bool readFile);

void printSettingsHelp();
// "tabrix --help keys": the viewer's keys as the settings make them; what a
// Keys setting holds that is not a key is warned about on standard error.
void printKeysHelp();

}  // namespace tabrix::app
