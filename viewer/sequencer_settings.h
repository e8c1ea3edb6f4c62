// The file sequencer's switches and its remembered direction.
#pragma once
#include "core/settings.h"

namespace tabrix::keys {

// The direction of the last step: 0 first, 1 last, 2 previous, 3 next.
inline constinit const NumericSetting kSequencerSequence{"FileSequencer\\Sequence"};
inline constinit const NumericSetting kSequencerRefresh{"FileSequencer\\Refresh"};
inline constinit const NumericSetting kSequencerPreload{"FileSequencer\\Preload"};
inline constinit const NumericSetting kSequencerWrap{"FileSequencer\\Wrap"};

}  // namespace tabrix::keys
