// The idle monitor: the time of the user's last keyboard or mouse input on
// the user-interface thread, from which the host computes how long the user
// has been away.
//
// It watches the input of every desktop of the thread that loaded the
// library (platform/ui/WindowSystem.h, thread input hooks), desktops made
// later included, from the moment the library loads until it unloads. Key
// presses and releases, characters, mouse presses, releases and the wheel
// count wherever they land (a window's frame included); a mouse move counts
// only when it goes to a point other than the last counted one. Counted
// input sets LastInputTime to the tick count of the desktop that had it.
// Every event passes on unchanged.
//
// Threads: the user-interface thread; the state is class-level.
#pragma once

#include <cstdint>

#include "platform/gfx/CanvasTypes.h"
#include "platform/ui/WindowSystem.h"

namespace tarvo {

class TIdleMonitor {
 public:
  TIdleMonitor() = delete;

  // The tick count (milliseconds, TDesktop::TickCount) of the last counted
  // input; 0 before any.
  static std::uint32_t LastInputTime() noexcept { return fLastInputTime; }
  static platform::TPoint LastMousePos() noexcept { return fLastMousePos; }

  // Whether the hook is in place. The library installs it when it loads and
  // removes it when it unloads; Install and Uninstall exist for measuring
  // the hook's cost (installing twice keeps one hook).
  static bool Installed() noexcept { return fHook != 0; }
  static void Install();
  static void Uninstall();

  // The hook procedure.
  static void GetMessageCallback(platform::TDesktop& desktop, const platform::TInputEvent& event);

 private:
  static inline int fHook = 0;
  static inline platform::TPoint fLastMousePos{};
  static inline std::uint32_t fLastInputTime = 0;
};

}  // namespace tarvo
