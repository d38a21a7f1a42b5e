/*
 * Records the tick count of the thread's last counted input through a thread input hook. A static
 * object installs the hook when the library loads and removes it when it unloads, and mouse moves
 * that stay on the last counted point are ignored.
 */
#include "forms/IdleMonitor.h"

namespace tarvo {

namespace {

// Installs the hook when the library loads and removes it when it unloads.
struct TLoadHook {
  TLoadHook() { TIdleMonitor::Install(); }
  ~TLoadHook() { TIdleMonitor::Uninstall(); }
  TLoadHook(const TLoadHook&) = delete;
  TLoadHook& operator=(const TLoadHook&) = delete;
};

const TLoadHook gLoadHook;

}  // namespace

void TIdleMonitor::Install() {
  if (fHook) return;
  fHook = platform::TDesktop::AddThreadInputHook(&TIdleMonitor::GetMessageCallback);
}

void TIdleMonitor::Uninstall() {
  if (!fHook) return;
  platform::TDesktop::RemoveThreadInputHook(fHook);
  fHook = 0;
}

void TIdleMonitor::GetMessageCallback(platform::TDesktop& desktop,
                                      const platform::TInputEvent& event) {
  if (event.Kind == platform::TInputEvent::ieMouseMove) {
    // A move to the point already recorded neither updates the position nor counts as input.
    if (event.Point == fLastMousePos) return;
    fLastMousePos = event.Point;
  }
  fLastInputTime = desktop.TickCount();
}

}  // namespace tarvo
