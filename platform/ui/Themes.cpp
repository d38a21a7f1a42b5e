#include "platform/ui/Themes.h"

namespace tarvo::platform {

namespace {
bool gVisualStyles = true;
}  // namespace

bool VisualStylesEnabled() noexcept {
  return gVisualStyles;
}

void SetVisualStylesEnabled(bool enabled) noexcept {
  gVisualStyles = enabled;
}

TColor ThemedGridLineColor() noexcept {
  return 0x00E5DCD6;  // a light blue-grey, as themed list views draw their lines
}

}  // namespace tarvo::platform
