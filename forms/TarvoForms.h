// TTarvoForm: the form beneath the terminal's dialogs.
//
// On top of the standard form it
// - places a form centred on the desktop or on the main form within the
//   work area of the monitor nearest to that place, without making its
//   window again (DoShow; see GetCenterRect);
// - moves the mouse to the default button when the user's setting asks for
//   it and the form is the active window, each time a modal form shows;
// - makes accelerators work in either letter case for letters outside ASCII
//   (Cyrillic captions), the standard handling being ASCII-only;
// - takes part in ending the session: the query sets WindowsShutdown and
//   cancels a modal form; the end notice sets WindowsShutdown to whether the
//   session really ends;
// - while LockRecreate is set, refuses requests to make its window again
//   (answering 1);
// - in ShowModal, asks the taskbar button to flash while it waits, lets the
//   main form refresh its actions, and waits while the application is
//   minimised before its modal loop starts.
//
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>

#include "host/tvControlsForms.h"

namespace tarvo {

class TTarvoForm : public TForm {
 public:
  const char* ClassName() const override { return "TTarvoForm"; }

  // The session is ending.
  bool WindowsShutdown() const noexcept { return fWindowsShutdown; }
  // While true, requests to make the window again are refused.
  bool LockRecreate = false;

  // The area to centre the form in, by Position: poDesktopCenter the work
  // area of the monitor of the owner form (else of the main form);
  // poMainFormCenter the main form's bounds, or its monitor's work area while
  // it is hidden or minimised. False for other positions and when there is
  // no such form.
  bool GetCenterRect(TRect& rect);
  // Moves the mouse cursor to the centre of button (nullptr: the first
  // showing default button, depth first in control order), but only with the
  // snap setting on and this form's window the active one.
  void SnapToDefaultButton(TButton* button);

  TModalResult ShowModal() override;

 protected:
  friend class TComponent;
  explicit TTarvoForm(TComponent* owner) : TForm(owner) {}

  // After the standard notice: the placement in the nearest work area (with
  // LockRecreate set, cleared afterwards also on failure; Position becomes
  // poDesigned so that no re-creation or standard centring follows), then
  // the snap to the default button for a modal form.
  void DoShow() override;
  bool DialogChar(char32_t ch) override;
  std::intptr_t WindowProc(std::uint32_t message, std::uintptr_t wParam,
                           std::intptr_t lParam) override;

 private:
  bool fWindowsShutdown = false;
};

}  // namespace tarvo
