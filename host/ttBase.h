// The host's base library, libttBase.so: what the terminal's own base unit
// offers the libraries besides the settings storage. Today that is the debug
// switch, which turns on diagnostics meant for the terminal's developers
// (dialogs about securities of unknown origin, for one).
//
// Threads: any. The switch is one atomic value.
#pragma once

#include <optional>

namespace tarvo {

// True while the terminal runs in its debug mode: the setting the host gave
// with SetDebugMode, unless a test has overridden it.
bool IsDebugMode() noexcept;

// The host's setting (false until the host says otherwise).
void SetDebugMode(bool On) noexcept;

// Overrides the host's setting for a test; nullopt returns to it.
void SetDebugModeForTesting(std::optional<bool> Value) noexcept;

}  // namespace tarvo
