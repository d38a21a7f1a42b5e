// Visual styles: whether controls draw themed parts, and the colours the
// theme gives them.
//
// The switch is process-wide and starts on; tests flip it to reach the
// classic look. Threads: the user-interface thread.
#pragma once

#include "platform/core/Colors.h"

namespace tarvo::platform {

bool VisualStylesEnabled() noexcept;
void SetVisualStylesEnabled(bool enabled) noexcept;

// The line colour of a themed grid (an RGB value).
TColor ThemedGridLineColor() noexcept;

}  // namespace tarvo::platform
