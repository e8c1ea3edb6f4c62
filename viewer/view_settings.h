// Viewer window preferences: automatic fit, zoom lock, window sizing and placement.
#pragma once
#include "core/settings.h"

namespace tabrix::viewkeys {

inline constinit const NumericSetting kViewFitImage{"View\\FitImage", 1};
// 0 = shrink larger images only, 1 = enlarge smaller images only, 2 = both.
inline constinit const NumericSetting kViewFitMode{"View\\FitMode", 0};
inline constinit const NumericSetting kViewCenterImage{"View\\CenterImage", 1};
inline constinit const NumericSetting kViewZoomLock{"View\\ZoomLock", 0};

inline constinit const NumericSetting kFullscreenFitImage{"Fullscreen\\FitImage", 1};
inline constinit const NumericSetting kFullscreenFitMode{"Fullscreen\\FitMode", 2};
inline constinit const NumericSetting kFullscreenCenterImage{"Fullscreen\\CenterImage", 1};
inline constinit const NumericSetting kFullScreenShowPointer{"FullScreen\\ShowPointer", 0};

inline constinit const NumericSetting kPosAutosizeOnLoad{"PosCtrl\\AutosizeOnLoad", 1};
inline constinit const NumericSetting kPosAutosizeOnEdit{"PosCtrl\\AutosizeOnEdit", 1};
inline constinit const NumericSetting kPosExpandToDesktop{"PosCtrl\\ExpandToDesktop", 1};
// 0 never move, 1 move when required, 2 centre, 3-6 the corners
// (upper left, upper right, lower left, lower right).
inline constinit const NumericSetting kPosMode{"PosCtrl\\Mode", 1};
inline constinit const NumericSetting kPosIgnoreTaskbar{"PosCtrl\\IgnoreTaskbar", 0};
inline constinit const NumericSetting kPosAllowBorderEx{"PosCtrl\\AllowBorderEx", 0};
// 0 monitor for both, 1 desktop for position and monitor for size, 2 desktop for both.
inline constinit const NumericSetting kPosDesktopMode{"PosCtrl\\DesktopMode", 0};

inline constinit const NumericSetting kWindowShowBorders{"Window\\ShowBorders", 1};

}  // namespace tabrix::viewkeys
