/*
 * Implements the taskbar service declared in TaskBar.h. Flash calls and list calls first append a
 * line to the call log, then write into a per-window TButton that Edit finds or creates. Edit also
 * raises the generation counter that presenters compare. A List made by CreateTaskBarList rejects
 * every call with E_FAIL until HrInit succeeds. Because logging comes before any check, rejected
 * calls appear in the log too.
 */
#include "platform/ui/TaskBar.h"

#include <algorithm>

namespace tarvo::platform {

// The list object: its calls act on the service's buttons once initialised.
class TTaskBarService::List final : public ITaskBarList3 {
 public:
  // Holds a reference, not ownership: the service must outlive the list, and TaskBar()'s
  // never-destroyed instance does.
  explicit List(TTaskBarService& service) : fService(service) {}

  std::int32_t HrInit() override {
    fService.fCalls.emplace_back("HrInit");
    // A failed HrInit leaves fReady false. Calling HrInit again after the switch is cleared makes
    // the list ready.
    if (fService.fInitFails) return E_FAIL;
    fReady = true;
    return S_OK;
  }
  std::int32_t SetProgressState(WindowHandle window, std::uint32_t flags) override {
    fService.fCalls.push_back("SetProgressState " + std::to_string(window) + " " +
                              std::to_string(flags));
    // Any non-null handle is accepted and gets a button on first use. A null window and an
    // uninitialised list both give E_FAIL.
    if (!fReady || !window) return E_FAIL;
    TButton& b = fService.Edit(window);
    b.ProgressFlags = flags;
    // Turning progress off also clears the value pair.
    if (flags == TBPF_NOPROGRESS) b.Completed = b.Total = 0;
    return S_OK;
  }
  std::int32_t SetProgressValue(WindowHandle window, std::uint64_t completed,
                                std::uint64_t total) override {
    fService.fCalls.push_back("SetProgressValue " + std::to_string(window) + " " +
                              std::to_string(completed) + " " + std::to_string(total));
    if (!fReady || !window) return E_FAIL;
    TButton& b = fService.Edit(window);
    // Completed is capped at total: (15, 10) stores 10 of 10, and total 0 always stores 0 of 0.
    b.Completed = std::min(completed, total);
    b.Total = total;
    // A value shows a bar: while none (or an indeterminate one) shows, the
    // desktop switches to normal; error and paused stay.
    if (b.ProgressFlags == TBPF_NOPROGRESS || b.ProgressFlags == TBPF_INDETERMINATE)
      b.ProgressFlags = TBPF_NORMAL;
    return S_OK;
  }
  std::int32_t SetOverlayIcon(WindowHandle window, TIconImage icon,
                              std::string_view description) override {
    fService.fCalls.push_back("SetOverlayIcon " + std::to_string(window) + " " +
                              (icon ? "icon" : "none") + " " + std::string(description));
    if (!fReady || !window) return E_FAIL;
    TButton& b = fService.Edit(window);
    b.Overlay = std::move(icon);
    // The description is kept only with an icon, so removing the overlay with null also drops its
    // text.
    b.OverlayDescription = b.Overlay ? std::string(description) : std::string();
    return S_OK;
  }

 private:
  TTaskBarService& fService;
  bool fReady = false;
};

// Linear search over insertion-ordered pairs, with unknown windows appended in default state. The
// generation rises on every call, even when the stored values end up unchanged.
TTaskBarService::TButton& TTaskBarService::Edit(WindowHandle window) {
  ++fGeneration;
  for (auto& [w, b] : fButtons)
    if (w == window) return b;
  return fButtons.emplace_back(window, TButton{}).second;
}

bool TTaskBarService::FlashWindow(WindowHandle window, bool invert) {
  fCalls.push_back("FlashWindow " + std::to_string(window) + " " + (invert ? "1" : "0"));
  if (!window) return false;
  TButton& b = Edit(window);
  const bool was = b.Flashing;
  b.Flashing = invert;
  // Returns the earlier state, so calling FlashWindow(w, true) twice answers false and then true.
  return was;
}

TFlashWindowExFunc TTaskBarService::FindFlashWindowEx() {
  if (!fHasFlashEx) return {};
  return
      [this](WindowHandle window, std::uint32_t flags, std::uint32_t count, std::uint32_t timeout) {
        fCalls.push_back("FlashWindowEx " + std::to_string(window) + " " + std::to_string(flags) +
                         " " + std::to_string(count) + " " + std::to_string(timeout));
        if (!window) return false;
        TButton& b = Edit(window);
        const bool was = b.Flashing;
        // Only the caption and tray bits count. FLASHW_STOP (0), FLASHW_TIMER alone (4) and
        // FLASHW_TIMERNOFG alone (12) all leave the button not flashing.
        b.Flashing = (flags & (FLASHW_CAPTION | FLASHW_TRAY)) != 0;
        return was;
      };
}

std::shared_ptr<ITaskBarList3> TTaskBarService::CreateTaskBarList() {
  fCalls.emplace_back("CreateTaskBarList");
  if (fCreateFails) return nullptr;
  return std::make_shared<List>(*this);
}

// Returns a copy. An unknown window gives a default TButton without adding an entry or changing
// the generation.
TTaskBarService::TButton TTaskBarService::Button(WindowHandle window) const {
  for (const auto& [w, b] : fButtons)
    if (w == window) return b;
  return {};
}

void TTaskBarService::Reset() {
  fHasFlashEx = true;
  fCreateFails = false;
  fInitFails = false;
  fButtons.clear();
  fCalls.clear();
  // Raised rather than set back to zero, so presenters comparing it still see a change.
  ++fGeneration;
}

TTaskBarService& TaskBar() {
  // Never destroyed: list objects held by libraries may outlive our statics.
  static auto* const service = new TTaskBarService;
  return *service;
}

std::optional<TDesktopVersion> DesktopVersion() {
  // Always 10.0; nullopt is never returned here.
  return TDesktopVersion{10, 0};
}

}  // namespace tarvo::platform
