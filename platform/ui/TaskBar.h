// The taskbar: flashing a window's button, and the taskbar-list object that
// shows progress and an overlay icon on it.
//
// The service stands in for three things a program finds on the desktop:
// the plain flash function (always there), the extended flash function
// (looked up at run time; older systems lack it) and the taskbar-list object
// (created through the component system and initialised before use; either
// step can fail). Here nothing draws a taskbar: the service records, per
// window, whether its button flashes, its progress state and value and its
// overlay icon, and keeps a log of the calls in the order they came. The X11
// presenter (platform/ui/x11/WindowX11.h) sets the urgency hint of a window
// while its button flashes.
//
// The switches make the missing and failing cases reachable: an extended
// flash function that is absent, a list object whose creation or whose
// initialisation fails. Reset restores the defaults and forgets everything.
//
// Threads: the user-interface thread only, like the windows it serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Handles.h"
#include "platform/gfx/Canvas.h"

namespace tarvo::platform {

// Flags of the extended flash function.
inline constexpr std::uint32_t FLASHW_STOP = 0;
inline constexpr std::uint32_t FLASHW_CAPTION = 1;
inline constexpr std::uint32_t FLASHW_TRAY = 2;
inline constexpr std::uint32_t FLASHW_ALL = 3;
inline constexpr std::uint32_t FLASHW_TIMER = 4;
inline constexpr std::uint32_t FLASHW_TIMERNOFG = 12;

// Progress flags of the taskbar list.
inline constexpr std::uint32_t TBPF_NOPROGRESS = 0;
inline constexpr std::uint32_t TBPF_INDETERMINATE = 1;
inline constexpr std::uint32_t TBPF_NORMAL = 2;
inline constexpr std::uint32_t TBPF_ERROR = 4;
inline constexpr std::uint32_t TBPF_PAUSED = 8;

// Result codes of the list's calls.
inline constexpr std::int32_t S_OK = 0;
inline constexpr std::int32_t E_FAIL = static_cast<std::int32_t>(0x80004005u);
inline constexpr std::int32_t E_INVALIDARG = static_cast<std::int32_t>(0x80070057u);

// An overlay icon; null removes the overlay.
using TIconImage = std::shared_ptr<const TPixelImage>;

// The extended flash function: window, FLASHW_ flags, count, time-out.
using TFlashWindowExFunc =
    std::function<bool(WindowHandle, std::uint32_t flags, std::uint32_t count, std::uint32_t)>;

// The taskbar-list object (its version 3 interface).
class ITaskBarList3 {
 public:
  virtual ~ITaskBarList3() = default;
  virtual std::int32_t HrInit() = 0;
  // E_INVALIDARG for a window that does not exist.
  virtual std::int32_t SetProgressState(WindowHandle window, std::uint32_t flags) = 0;
  // Shows the value; while no progress (or indeterminate progress) shows,
  // this switches to TBPF_NORMAL.
  virtual std::int32_t SetProgressValue(WindowHandle window, std::uint64_t completed,
                                        std::uint64_t total) = 0;
  virtual std::int32_t SetOverlayIcon(WindowHandle window, TIconImage icon,
                                      std::string_view description) = 0;
};

class TTaskBarService {
 public:
  // What the taskbar shows for one window's button.
  struct TButton {
    bool Flashing = false;
    std::uint32_t ProgressFlags = TBPF_NOPROGRESS;
    std::uint64_t Completed = 0;
    std::uint64_t Total = 0;
    TIconImage Overlay;
    std::string OverlayDescription;
  };

  // The plain flash function: invert = true flashes the button, false
  // returns it to normal. Answers whether it was flashing before.
  bool FlashWindow(WindowHandle window, bool invert);
  // The extended flash function, empty when the system has none. With
  // FLASHW_TRAY (or FLASHW_ALL) the button flashes until FLASHW_STOP.
  TFlashWindowExFunc FindFlashWindowEx();
  // Creates the list object; null when creation fails. It still needs HrInit.
  std::shared_ptr<ITaskBarList3> CreateTaskBarList();

  // The state of a window's button (all defaults for one never touched).
  TButton Button(WindowHandle window) const;
  bool IsFlashing(WindowHandle window) const { return Button(window).Flashing; }
  // Every call so far, one line each ("FlashWindow 65537 1",
  // "FlashWindowEx 65537 2 0 0", "CreateTaskBarList", "HrInit",
  // "SetProgressState 65537 2", "SetProgressValue 65537 5 10",
  // "SetOverlayIcon 65537 icon Busy"); ClearCalls empties the log.
  const std::vector<std::string>& Calls() const noexcept { return fCalls; }
  void ClearCalls() { fCalls.clear(); }

  // --- switches -----------------------------------------------------------
  void SetFlashWindowExAvailable(bool available) noexcept { fHasFlashEx = available; }
  void SetListCreationFails(bool fails) noexcept { fCreateFails = fails; }
  void SetListInitFails(bool fails) noexcept { fInitFails = fails; }
  // Defaults back (extended flashing present, the list working), every
  // button and the call log forgotten.
  void Reset();

  // Increases whenever a button changes (presenters compare it).
  std::uint64_t Generation() const noexcept { return fGeneration; }

 private:
  class List;
  TButton& Edit(WindowHandle window);
  bool fHasFlashEx = true;
  bool fCreateFails = false;
  bool fInitFails = false;
  std::vector<std::pair<WindowHandle, TButton>> fButtons;
  std::vector<std::string> fCalls;
  std::uint64_t fGeneration = 0;
};

// The process's taskbar.
TTaskBarService& TaskBar();

// The version the desktop reports to programs that ask (10.0 here, the
// version our stand-ins behave as); nullopt when it cannot be read.
struct TDesktopVersion {
  std::uint32_t Major = 0;
  std::uint32_t Minor = 0;
};
std::optional<TDesktopVersion> DesktopVersion();

}  // namespace tarvo::platform
