// Start-up and loading settings shared by several readers and the start-up code;
// every other setting is declared beside the code that reads it.
#pragma once
#include "core/settings.h"

namespace tabrix::keys {

inline constinit const NumericSetting kLoadingAnimate{"Loading\\Animate"};
inline constinit const NumericSetting kLoadingStartupMode{"Loading\\StartupMode"};
// 0 sets the file list and loads the first file, 1 sets the file mask and
// loads the first file, 2 sets the file mask and shows the open window.
inline constinit const NumericSetting kLoadingWildcardBehavior{"Loading\\WildcardBehavior"};
inline constinit const NumericSetting kLoadingSingleInstance{"Loading\\SingleInstance"};

}  // namespace tabrix::keys
