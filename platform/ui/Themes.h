// Visual styles: whether controls draw themed parts, and the colours the
// theme gives them.
//
// The switch is process-wide and starts on; tests flip it to reach the
// classic look. Threads: the user-interface thread.
#pragma once

#include <cstdint>

#include "platform/core/Colors.h"
#include "platform/gfx/Canvas.h"

namespace tarvo::platform {

bool VisualStylesEnabled() noexcept;
void SetVisualStylesEnabled(bool enabled) noexcept;

// The line colour of a themed grid (an RGB value).
TColor ThemedGridLineColor() noexcept;

// Themed parts drawn on a canvas, in the flat look of the theme. Each draws
// the whole rectangle; pen and brush are left as they were.
enum TThemedState : std::uint8_t { tsNormal, tsHot, tsPressed, tsDisabled };

// A list header item; answers the rectangle its content goes in.
TRect DrawThemedHeaderItem(TCanvas& canvas, const TRect& rect, TThemedState state);
// The drop-down button of a combo box (an arrow pointing down).
void DrawThemedComboButton(TCanvas& canvas, const TRect& rect, TThemedState state);
// A push button; answers its content rectangle.
TRect DrawThemedPushButton(TCanvas& canvas, const TRect& rect, TThemedState state);
// A check box, checked or not, enabled or not.
void DrawThemedCheckBox(TCanvas& canvas, const TRect& rect, bool checked, bool enabled);
// The colour of the size box between two scroll bars.
TColor ThemedSizeBoxColor() noexcept;

}  // namespace tarvo::platform
