// The application's taskbar button, shared by every window of the terminal:
// flashing while dialogs wait for the user, progress and an overlay icon.
//
// ITaskBarButton is what callers hold; TaskBarButton() answers the one
// shared instance (made on first use, released when the library unloads).
// The button drives the taskbar of platform/ui/TaskBar.h for one window:
// the one set with SetWindow, else the one ensured before every operation
// that needs a window — the main form's window when the application shows
// its main form on the taskbar, else the application's own window. A window
// that has been destroyed since (a main form whose window was made again) is
// forgotten and ensured afresh, with no flashing and no progress on it. The
// flash functions and the taskbar-list object are looked up once, on the
// first operation after a window is known; a list that cannot be created or
// initialised leaves progress and overlay silent, flashing still works.
//
// Flashing is off by default. While it is on, Flash keeps a list of the
// objects that want the button to flash (each once); UpdateFlash applies it:
// the host calls it when and as often as it likes (plain flashing inverts the
// button once per call).
//
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/core/Handles.h"
#include "platform/ui/TaskBar.h"

namespace tarvo {

using platform::WindowHandle;

enum TTaskBarProgressState : std::uint8_t {
  tbpsNone,
  tbpsIndeterminate,
  tbpsNormal,
  tbpsError,
  tbpsPaused
};

// The taskbar's progress flag of a state: 0, 1, 2, 4, 8.
std::uint32_t ProgressFlagOf(TTaskBarProgressState state) noexcept;

class ITaskBarButton {
 public:
  virtual ~ITaskBarButton() = default;
  virtual WindowHandle GetWindow() = 0;
  virtual void SetWindow(WindowHandle window) = 0;
  // Only while flashing is enabled: adds sender (active, not yet there) or
  // removes it (not active, there). Nothing happens to the button until
  // UpdateFlash.
  virtual void Flash(const void* sender, bool active) = 0;
  // Applies the flashers to the button. False without a window.
  virtual bool UpdateFlash() = 0;
  virtual bool GetFlashEnabled() = 0;
  // Switching off forgets every flasher (the next UpdateFlash stops the
  // button).
  virtual void SetFlashEnabled(bool value) = 0;
  // Null removes the overlay.
  virtual void SetOverlayIcon(platform::TIconImage icon, std::string_view description) = 0;
  virtual TTaskBarProgressState GetProgressState() = 0;
  // Reaches the taskbar only when the state differs from the stored one.
  virtual void SetProgressState(TTaskBarProgressState state) = 0;
  // A value while no progress shows (or an indeterminate one) makes the
  // taskbar show normal progress; the stored state follows.
  virtual void SetProgressValue(std::uint32_t completed, std::uint32_t total) = 0;
};

class TTaskBarButton final : public ITaskBarButton {
 public:
  TTaskBarButton() = default;

  WindowHandle GetWindow() override { return fWindow; }
  void SetWindow(WindowHandle window) override { fWindow = window; }
  void Flash(const void* sender, bool active) override;
  bool UpdateFlash() override;
  bool GetFlashEnabled() override { return fFlashEnabled; }
  void SetFlashEnabled(bool value) override;
  void SetOverlayIcon(platform::TIconImage icon, std::string_view description) override;
  TTaskBarProgressState GetProgressState() override { return fProgressState; }
  void SetProgressState(TTaskBarProgressState state) override;
  void SetProgressValue(std::uint32_t completed, std::uint32_t total) override;

  // For tests and diagnostics.
  bool IsFlashing() const noexcept { return fFlashing; }
  std::size_t FlasherCount() const noexcept { return fFlashers.size(); }

 private:
  bool EnsureWindow();

  WindowHandle fWindow = 0;
  bool fInitialized = false;
  platform::TFlashWindowExFunc fFlashWindowEx;
  bool fFlashEnabled = false;
  bool fFlashing = false;
  std::vector<const void*> fFlashers;
  std::shared_ptr<platform::ITaskBarList3> fTaskBarList;
  TTaskBarProgressState fProgressState = tbpsNone;
};

// The one shared button.
std::shared_ptr<ITaskBarButton> TaskBarButton();

// The desktop's version is at least that of Windows 2000 (major > 4) and of
// Vista (major > 5); both false when it cannot be read. Read once when the
// library loads.
bool IsWin2K() noexcept;
bool IsVista() noexcept;

}  // namespace tarvo
