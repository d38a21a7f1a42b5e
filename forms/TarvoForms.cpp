/*
 * Extends the standard form's show, modal and message handling. DoShow asks GetCenterRect for a
 * reference rectangle by Position, centres the form in it, clamps it into the work area of the
 * monitor under that rectangle and switches Position to poDesigned. LockRecreate stays set
 * meanwhile, so WindowProc refuses window re-creation. A modal form then moves the cursor to its
 * default button. ShowModal brackets the modal loop with the shared taskbar button's Flash calls,
 * and WindowProc records session-end notices in fWindowsShutdown.
 */
#include "forms/TarvoForms.h"

#include <algorithm>

#include "forms/TarvoTaskBar.h"
#include "platform/core/Text.h"
#include "platform/ui/WindowServices.h"

namespace tarvo {

namespace {

using platform::TDesktop;

// The work area of the monitor that shows form (by its window, else by its
// bounds).
TRect WorkAreaOf(TCustomForm& form) {
  TDesktop& desktop = form.Desktop();
  if (form.HandleAllocated()) return platform::MonitorFromWindow(desktop, form.Handle()).WorkArea;
  return platform::MonitorFromRect(desktop, form.BoundsRect()).WorkArea;
}

}  // namespace

bool TTarvoForm::GetCenterRect(TRect& rect) {
  TApplication* app = Application();
  TCustomForm* main = app ? app->MainForm() : nullptr;
  switch (Position()) {
    case poDesktopCenter: {
      TCustomForm* ref = OwnerForm();
      // With neither an owner form nor a main form, the form is not centred here.
      if (!ref) ref = main;
      if (!ref) return false;
      rect = WorkAreaOf(*ref);
      return true;
    }
    case poMainFormCenter: {
      if (!main) return false;
      const bool minimized = main->HandleAllocated() && Desktop().IsMinimized(main->Handle());
      rect = !main->Showing() || minimized ? WorkAreaOf(*main) : main->BoundsRect();
      return true;
    }
    default:
      return false;
  }
}

void TTarvoForm::DoShow() {
  TForm::DoShow();
  TRect r;
  if (Showing() && Application() && GetCenterRect(r)) {
    const int w = Width();
    const int h = Height();
    // Example: r = (0,0)-(1920,1040) and w = 800 give x = (0 + 1920 - 800) / 2 = 560.
    int x = (r.Left + r.Right - w) / 2;  // C++ division rounds toward zero
    int y = (r.Top + r.Bottom - h) / 2;
    const TRect work = platform::MonitorFromRect(Desktop(), r).WorkArea;
    // The right and bottom clamps run before the left and top ones, so a form larger than the work
    // area ends up at its left and top edges.
    if (x + w > work.Right) x = work.Right - w;
    if (y + h > work.Bottom) y = work.Bottom - h;
    x = std::max(x, work.Left);
    y = std::max(y, work.Top);
    // While set, WindowProc answers CM_RECREATEWND with 1, so changing bounds and Position does
    // not make the window again; the catch clears it before rethrowing.
    LockRecreate = true;
    try {
      SetBounds(x, y, w, h);
      SetPosition(poDesigned);
    } catch (...) {
      LockRecreate = false;
      throw;
    }
    LockRecreate = false;
  }
  if (IsModal()) SnapToDefaultButton(nullptr);
}

void TTarvoForm::SnapToDefaultButton(TButton* button) {
  TDesktop& desktop = Desktop();
  // An inactive dialog or one without a window never moves the cursor.
  if (!desktop.SnapToDefaultButton() || !HandleAllocated() || desktop.GetActiveWindow() != Handle())
    return;
  if (!button)
    button = dynamic_cast<TButton*>(FindControl([](TCustomBorderedControl& c) {
      auto* b = dynamic_cast<TButton*>(&c);
      return b && b->Default() && b->Showing();
    }));
  if (!button || !button->HandleAllocated()) return;
  const TRect r = desktop.GetWindowRect(button->Handle());
  // Example: a button at (100,200)-(175,225) puts the cursor at (137,212).
  desktop.SetCursorPos({(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2});
}

TModalResult TTarvoForm::ShowModal() {
  TApplication* app = Application();
  const std::shared_ptr<ITaskBarButton> taskBar = TaskBarButton();
  if (app && app->MainForm()) {
    // Flash only registers this form with the button; nothing changes on screen until UpdateFlash.
    // Without a main form nothing is registered, and the later Flash(false) calls find nothing to
    // remove.
    taskBar->Flash(this, true);
    app->MainForm()->UpdateActions();
  }
  TModalResult result = mrNone;
  try {
    // The dialog waits until the application is restored; the wait sleeps
    // until the next message instead of spinning.
    while (app && !app->Terminated() && app->IsMinimized()) app->HandleMessage();
    result = TForm::ShowModal();
  } catch (...) {
    taskBar->Flash(this, false);
    throw;
  }
  taskBar->Flash(this, false);
  return result;
}

bool TTarvoForm::DialogChar(char32_t ch) {
  if (TForm::DialogChar(ch)) return true;
  // The standard handling compares ASCII case only: a letter outside ASCII
  // is tried again in the other case.
  if (ch < 0x80 || !platform::IsLetterChar(ch)) return false;
  char32_t swapped = ch;
  if (platform::IsLowerChar(ch))
    swapped = platform::ToUpperChar(ch);
  else if (platform::IsUpperChar(ch))
    swapped = platform::ToLowerChar(ch);
  // A letter with no case pair converts to itself and is not retried.
  return swapped != ch && TForm::DialogChar(swapped);
}

std::intptr_t TTarvoForm::WindowProc(std::uint32_t message, std::uintptr_t wParam,
                                     std::intptr_t lParam) {
  switch (message) {
    case platform::WM_QUERYENDSESSION:
      // The query only marks the session as ending and cancels a modal loop. WM_ENDSESSION then
      // sets the final value from wParam, where nonzero means the session really ends.
      fWindowsShutdown = true;
      if (IsModal()) SetModalResult(mrCancel);
      break;
    case platform::WM_ENDSESSION:
      fWindowsShutdown = wParam != 0;
      break;
    case CM_RECREATEWND:
      // Returning 1 here skips the standard handler, so no new window is made.
      if (LockRecreate) return 1;
      break;
    default:
      break;
  }
  return TForm::WindowProc(message, wParam, lParam);
}

}  // namespace tarvo
