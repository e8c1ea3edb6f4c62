// Where this user's files for Tabrix live.
#pragma once
#include <string>

namespace tabrix {

// $HOME, else the password database's home folder; empty when neither.
std::string homeFolder();
// $XDG_DATA_HOME/tabrix (only an absolute XDG_DATA_HOME counts), else
// ~/.local/share/tabrix; empty when there is no home folder.
std::string dataFolder();
// $TABRIX_FILTER, else the "Filters" folder of dataFolder(); empty when
// neither can be found.
std::string filterFolder();

// The file a command line's filter name means: the name itself when it
// exists; else, for a bare name (no '/'), the file of that name in
// filterFolder(), trying NAME.FLT and NAME.flt when the name has no
// extension. When nothing is found: the first place looked in the filter
// folder, or the name itself when it has a '/' or there is no filter folder,
// so the message names where the file was expected.
std::string resolveFilterFile(const std::string& name);

}  // namespace tabrix
