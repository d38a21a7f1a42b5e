/*
 * Keeps one lazily made taskbar button for the application and routes flashing, progress and
 * overlay requests to a resolved window. EnsureWindow finds that window and forgets a destroyed
 * one together with its flashing and progress state. On its first success it also looks up the
 * flash function and the taskbar list. UpdateFlash, SetOverlayIcon and the progress setters call
 * it first. Flash only edits the flasher list, which UpdateFlash later applies, and the version
 * flags are computed once at load.
 */
#include "forms/TarvoTaskBar.h"

#include <algorithm>

#include "host/tvControlsForms.h"
#include "platform/ui/WindowSystem.h"

namespace tarvo {

namespace {

using platform::TaskBar;

struct TVersionFlags {
  bool win2k = false;
  bool vista = false;
};

const TVersionFlags gVersion = [] {
  TVersionFlags flags;
  if (const auto v = platform::DesktopVersion()) {
    // Major 5 gives win2k true and vista false; 6 and above give both true; 4 or less gives both
    // false.
    flags.win2k = v->Major > 4;
    flags.vista = v->Major > 5;
  }
  return flags;
}();

// Released when the library unloads.
std::shared_ptr<ITaskBarButton> gButton;

}  // namespace

bool IsWin2K() noexcept {
  return gVersion.win2k;
}

bool IsVista() noexcept {
  return gVersion.vista;
}

std::uint32_t ProgressFlagOf(TTaskBarProgressState state) noexcept {
  switch (state) {
    case tbpsIndeterminate:
      return platform::TBPF_INDETERMINATE;
    case tbpsNormal:
      return platform::TBPF_NORMAL;
    case tbpsError:
      return platform::TBPF_ERROR;
    case tbpsPaused:
      return platform::TBPF_PAUSED;
    default:
      return platform::TBPF_NOPROGRESS;
  }
}

std::shared_ptr<ITaskBarButton> TaskBarButton() {
  // Made on the first call; every later call returns the same object.
  if (!gButton) gButton = std::make_shared<TTaskBarButton>();
  return gButton;
}

bool TTaskBarButton::EnsureWindow() {
  platform::TDesktop& desktop = platform::TDesktop::Current();
  // A stored handle that no longer names a window, including one given by SetWindow, is dropped.
  if (fWindow && !desktop.IsWindow(fWindow)) {
    // Gone (a window made again): the new one shows neither flashing nor
    // progress yet.
    fWindow = 0;
    fFlashing = false;
    fProgressState = tbpsNone;
  }
  if (!fWindow) {
    if (TApplication* app = Application()) {
      // When the main form is not on the taskbar, the application's own window carries the button.
      // A main form being destroyed is skipped, leaving the window for a later call.
      if (!app->MainFormOnTaskBar())
        fWindow = app->Handle();
      else if (TCustomForm* main = app->MainForm(); main && !main->IsDestroying())
        fWindow = main->Handle();
    }
  }
  if (fWindow && !fInitialized) {
    fFlashWindowEx = TaskBar().FindFlashWindowEx();
    // A list whose HrInit fails is dropped, so fTaskBarList stays null and overlay and progress
    // calls return early.
    if (auto list = TaskBar().CreateTaskBarList(); list && list->HrInit() == platform::S_OK)
      fTaskBarList = std::move(list);
    // Set even when both lookups fail, so they are never retried for later windows.
    fInitialized = true;
  }
  return fWindow != 0;
}

void TTaskBarButton::Flash(const void* sender, bool active) {
  if (!fFlashEnabled) return;
  // Each sender appears at most once, so a repeated Flash(sender, true) adds nothing.
  const auto it = std::find(fFlashers.begin(), fFlashers.end(), sender);
  if (active && it == fFlashers.end()) fFlashers.push_back(sender);
  if (!active && it != fFlashers.end()) fFlashers.erase(it);
}

bool TTaskBarButton::UpdateFlash() {
  if (!EnsureWindow()) return false;
  const bool flashing = !fFlashers.empty();
  if (!fFlashEnabled) {
    // Disabled while the button flashes: stop it with the function that
    // started it.
    if (fFlashing) {
      if (fFlashWindowEx)
        fFlashWindowEx(fWindow, platform::FLASHW_STOP, 0, 0);
      else
        TaskBar().FlashWindow(fWindow, false);
    }
    fFlashing = false;
    return true;
  }
  // While flashers exist this runs on every call, which with plain FlashWindow inverts the button
  // each time. With none it runs once, to stop a flashing button.
  if (flashing || flashing != fFlashing) {
    if (fFlashWindowEx)
      fFlashWindowEx(fWindow, flashing ? platform::FLASHW_TRAY : platform::FLASHW_STOP, 0, 0);
    else
      TaskBar().FlashWindow(fWindow, flashing);
    fFlashing = flashing;
  }
  return true;
}

void TTaskBarButton::SetFlashEnabled(bool value) {
  if (value == fFlashEnabled) return;
  fFlashEnabled = value;
  if (!value) fFlashers.clear();
}

void TTaskBarButton::SetOverlayIcon(platform::TIconImage icon, std::string_view description) {
  if (!EnsureWindow() || !fTaskBarList) return;
  fTaskBarList->SetOverlayIcon(fWindow, std::move(icon), description);
}

void TTaskBarButton::SetProgressState(TTaskBarProgressState state) {
  // The comparison uses the stored state, which SetProgressValue and a lost window also change.
  if (!EnsureWindow() || !fTaskBarList || state == fProgressState) return;
  fProgressState = state;
  fTaskBarList->SetProgressState(fWindow, ProgressFlagOf(state));
}

void TTaskBarButton::SetProgressValue(std::uint32_t completed, std::uint32_t total) {
  if (!EnsureWindow() || !fTaskBarList) return;
  fTaskBarList->SetProgressValue(fWindow, std::uint64_t{completed}, std::uint64_t{total});
  // The taskbar now shows normal progress; so must the stored state, or a
  // later tbpsNone would be taken for no change and the bar would stay.
  if (fProgressState == tbpsNone || fProgressState == tbpsIndeterminate)
    fProgressState = tbpsNormal;
}

}  // namespace tarvo
