// Viewer window preferences: automatic fit, zoom lock, window sizing and placement.
#pragma once
#include "core/settings.h"

namespace tabrix::viewkeys {

inline constinit const NumericSetting kViewFitImage{"View\\FitImage"};
// 0 = shrink larger images only, 1 = enlarge smaller images only, 2 = both.
inline constinit const NumericSetting kViewFitMode{"View\\FitMode"};
inline constinit const NumericSetting kViewCenterImage{"View\\CenterImage"};
inline constinit const NumericSetting kViewZoomLock{"View\\ZoomLock"};
inline constinit const NumericSetting kViewBrowserFrameDelays{"View\\BrowserFrameDelays"};

inline constinit const NumericSetting kFullscreenFitImage{"Fullscreen\\FitImage"};
inline constinit const NumericSetting kFullscreenFitMode{"Fullscreen\\FitMode"};
inline constinit const NumericSetting kFullscreenCenterImage{"Fullscreen\\CenterImage"};
inline constinit const NumericSetting kFullScreenShowPointer{"FullScreen\\ShowPointer"};

inline constinit const NumericSetting kPosAutosizeOnLoad{"PosCtrl\\AutosizeOnLoad"};
inline constinit const NumericSetting kPosAutosizeOnEdit{"PosCtrl\\AutosizeOnEdit"};
inline constinit const NumericSetting kPosExpandToDesktop{"PosCtrl\\ExpandToDesktop"};
// 0 never move, 1 move when required, 2 centre, 3-6 the corners
// (upper left, upper right, lower left, lower right).
inline constinit const NumericSetting kPosMode{"PosCtrl\\Mode"};
inline constinit const NumericSetting kPosIgnoreTaskbar{"PosCtrl\\IgnoreTaskbar"};
inline constinit const NumericSetting kPosAllowBorderEx{"PosCtrl\\AllowBorderEx"};
// 0 monitor for both, 1 desktop for position and monitor for size, 2 desktop for both.
inline constinit const NumericSetting kPosDesktopMode{"PosCtrl\\DesktopMode"};

inline constinit const NumericSetting kWindowShowBorders{"Window\\ShowBorders"};

}  // namespace tabrix::viewkeys
