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

}  // namespace tabrix
