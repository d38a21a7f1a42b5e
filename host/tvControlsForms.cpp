/*
 * Implements forms, the application object and push buttons, tied together by the file-level
 * gApplication pointer that forms consult for the main form, the message loop and termination. A
 * form shows through VisibleChanged, which activates it, runs DoShow and then centres it as
 * Position asks. ShowModal disables the other top-level windows and pumps HandleMessage until a
 * modal result arrives, and a TButton's Click hands its ModalResult to its form. Window
 * re-creation takes two steps: CM_RECREATEWND posts CM_DORECREATE, and Recreate runs when the loop
 * handles it. Dialog keys and accelerators find their buttons through the depth-first FindControl
 * walk.
 */
#include "host/tvControlsForms.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/core/Text.h"

namespace tarvo {

namespace {

using platform::TDesktop;

// The re-creation itself, posted by the request so that it happens outside
// whatever asked for it.
constexpr std::uint32_t CM_DORECREATE = CM_BASE + 0x100;

// Set by TApplication's constructor and cleared by its destructor; nullptr while no application
// exists.
TApplication* gApplication = nullptr;

bool IsAsciiLetter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Only A..Z change; 'Q' plus 32 gives 'q', and every other code point passes unchanged.
char32_t AsciiLower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// The rectangle centred in area.
TRect CentredIn(const TRect& area, int width, int height) {
  // Integer halving: an area 1920 wide at Left 0 and a width of 800 give x = (1920 - 800) / 2 =
  // 560; a form wider than the area gets an x left of area.Left.
  const int x = area.Left + (area.Width() - width) / 2;
  const int y = area.Top + (area.Height() - height) / 2;
  return {x, y, x + width, y + height};
}

}  // namespace

char32_t AcceleratorOf(std::string_view caption) {
  const std::u32string text = platform::ToCodePoints(caption);
  // The loop stops before the last code point, so a trailing "&" has no following character and
  // the result is 0; "&Save" gives 'S'.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != U'&') continue;
    if (text[i + 1] == U'&') {
      // Skipping the second "&" keeps it from starting a mark: in "A&&&B" the pair at 1..2 is
      // skipped and the "&" at 3 marks 'B'.
      ++i;  // a literal "&"
      continue;
    }
    return text[i + 1];
  }
  return 0;
}

bool IsAccel(char32_t ch, std::string_view caption) {
  const char32_t accel = AcceleratorOf(caption);
  // 0 means no accelerator, so neither a caption without one nor a 0 character ever matches.
  if (accel == 0 || ch == 0) return false;
  // Case is folded only when both are ASCII letters: 'S' matches 's', but other letters must be
  // equal code points.
  if (IsAsciiLetter(accel) && IsAsciiLetter(ch)) return AsciiLower(accel) == AsciiLower(ch);
  return accel == ch;
}

TCustomForm* GetParentForm(TCustomBorderedControl& control) {
  // The walk starts at the control itself, so a form answers itself.
  for (TCustomBorderedControl* c = &control; c; c = c->Parent())
    if (auto* form = dynamic_cast<TCustomForm*>(c)) return form;
  return nullptr;
}

// --- form ------------------------------------------------------------------------------

TCustomForm::TCustomForm(TComponent* owner) : TCustomBorderedControl(owner) {
  SetVisible(false);  // forms start hidden
}

void TCustomForm::BeforeDestruction() {
  // Keeps MainForm from answering a freed form.
  if (gApplication && gApplication->fMainForm == this) gApplication->fMainForm = nullptr;
  TCustomBorderedControl::BeforeDestruction();
}

void TCustomForm::SetPosition(TPosition position) {
  if (position == fPosition) return;
  fPosition = position;
  // While designing only the value is stored; otherwise RecreateWnd, which does nothing without a
  // window.
  if (!IsDesigning()) RecreateWnd();
}

void TCustomForm::CreateParams(platform::TCreateParams& params) {
  TCustomBorderedControl::CreateParams(params);
  params.Parent = 0;           // a form is a top-level window
  params.Caption = Caption();  // a form's title is its caption, also when empty
}

TCustomForm* TCustomForm::OwnerForm() const {
  return dynamic_cast<TCustomForm*>(Owner());
}

TCustomBorderedControl* TCustomForm::FindControl(
    const std::function<bool(TCustomBorderedControl&)>& match) const {
  // Depth first: a control's own controls before its next sibling.
  const std::function<TCustomBorderedControl*(const TCustomBorderedControl&)> walk =
      [&](const TCustomBorderedControl& parent) -> TCustomBorderedControl* {
    // Each child is matched before its own children are searched, so a parent wins over its
    // descendants.
    for (int i = 0; i < parent.ControlCount(); ++i) {
      TCustomBorderedControl* c = parent.Controls(i);
      if (match(*c)) return c;
      if (TCustomBorderedControl* found = walk(*c)) return found;
    }
    return nullptr;
  };
  return walk(*this);
}

void TCustomForm::Show() {
  CheckUIThread("TCustomForm::Show");
  // The window must exist before SetVisible, since VisibleChanged does nothing for a form without
  // one.
  HandleNeeded();
  // An already visible form is only brought forward and activated; DoShow and the placement do not
  // run again.
  if (Visible()) {
    Desktop().BringToFront(Handle());
    Desktop().SetActiveWindow(Handle());
    return;
  }
  SetVisible(true);
}

void TCustomForm::Hide() {
  SetVisible(false);
}

void TCustomForm::VisibleChanged() {
  TCustomBorderedControl::VisibleChanged();
  if (!Visible()) {
    fShowing = false;
    return;
  }
  // fShowing keeps DoShow and the centring to once per showing; hiding resets it.
  if (!HandleAllocated() || fShowing) return;
  fShowing = true;
  Desktop().BringToFront(Handle());
  Desktop().SetActiveWindow(Handle());
  DoShow();
  // Runs after DoShow, so the centring uses any size OnShow set.
  StandardPlacement();
}

void TCustomForm::DoShow() {
  if (OnShow) OnShow(*this);
}

void TCustomForm::StandardPlacement() {
  TDesktop& desktop = Desktop();
  TRect area;
  switch (fPosition) {
    case poScreenCenter:
      area = desktop.ScreenRect();
      break;
    case poDesktopCenter: {
      area = desktop.Monitors().front().Bounds;
      // The area grows to the union of all monitors: monitors at 0..1920 and 1920..3200 give
      // 0..3200.
      for (const auto& m : desktop.Monitors())
        area = {std::min(area.Left, m.Bounds.Left), std::min(area.Top, m.Bounds.Top),
                std::max(area.Right, m.Bounds.Right), std::max(area.Bottom, m.Bounds.Bottom)};
      break;
    }
    case poMainFormCenter:
    case poOwnerFormCenter: {
      // Only poOwnerFormCenter tries the owner; both fall back to the main form, and a reference
      // that is this form or has no window falls back to the screen.
      TCustomForm* ref = fPosition == poOwnerFormCenter ? OwnerForm() : nullptr;
      if (!ref && gApplication) ref = gApplication->MainForm();
      area =
          ref && ref != this && ref->HandleAllocated() ? ref->BoundsRect() : desktop.ScreenRect();
      break;
    }
    default:
      // poDesigned and poDefault keep Left and Top as they are.
      return;
  }
  const TRect r = CentredIn(area, Width(), Height());
  // Only the position changes; Width and Height are passed back unchanged.
  SetBounds(r.Left, r.Top, Width(), Height());
}

void TCustomForm::UpdateActions() {
  if (OnUpdateActions) OnUpdateActions(*this);
}

void TCustomForm::RecreateWnd() {
  // Perform runs the request synchronously through WindowProc, where an override may refuse it.
  if (HandleAllocated()) Perform(CM_RECREATEWND, 0, 0);
}

void TCustomForm::Recreate() {
  if (!HandleAllocated() || IsDestroying()) return;
  // Read before DestroyHandle, because the new window gets a new handle.
  const bool wasActive = Desktop().GetActiveWindow() == Handle();
  DestroyHandle();  // the children's windows go with it ...
  HandleNeeded();   // ... and come back with the new one, at the same bounds
  if (wasActive && Visible()) Desktop().SetActiveWindow(Handle());
}

std::intptr_t TCustomForm::WindowProc(std::uint32_t message, std::uintptr_t wParam,
                                      std::intptr_t lParam) {
  switch (message) {
    case CM_RECREATEWND:
      // Answering 0 accepts the request; the form is made again only when the loop reaches the
      // posted message.
      if (HandleAllocated()) Desktop().PostMessage(Handle(), CM_DORECREATE, 0, 0);
      return 0;
    case CM_DORECREATE:
      Recreate();
      return 0;
    case platform::WM_QUERYENDSESSION:
      return 1;
    default:
      return TCustomBorderedControl::WindowProc(message, wParam, lParam);
  }
}

void TCustomForm::HandleMessage() {
  if (gApplication) {
    gApplication->HandleMessage();
    return;
  }
  // Without an application the loop waits only when ProcessMessages handled nothing.
  if (Desktop().ProcessMessages() == 0) Desktop().WaitMessage();
}

TModalResult TCustomForm::ShowModal() {
  CheckUIThread("TCustomForm::ShowModal");
  // The check comes before any window is disabled, so a refusal leaves nothing to restore.
  if (Visible() || !Enabled() || fModal)
    throw EInvalidOperation("Cannot make a visible window modal");
  TDesktop& desktop = Desktop();
  desktop.ReleaseCapture();
  const WindowHandle own = Handle();
  // The other windows wait: every visible, enabled top-level window but ours.
  std::vector<WindowHandle> disabled;
  for (const WindowHandle w : desktop.TopLevelWindows()) {
    if (w == own || !desktop.IsWindowVisible(w) || !desktop.IsWindowEnabled(w)) continue;
    // Popup windows stay enabled.
    if (desktop.GetStyle(w) & platform::wsPopup) continue;
    desktop.EnableWindow(w, false);
    disabled.push_back(w);
  }
  fModal = true;
  fModalResult = mrNone;
  const auto restore = [&] {
    for (const WindowHandle w : disabled)
      if (desktop.IsWindow(w)) desktop.EnableWindow(w, true);
    fModal = false;
    // A form being destroyed is not hidden.
    if (!IsDestroying()) Hide();
  };
  try {
    Show();
    while (fModalResult == mrNone) {
      HandleMessage();
      // Termination ends the loop with mrCancel, but a result that is already set wins.
      if (gApplication && gApplication->Terminated() && fModalResult == mrNone)
        fModalResult = mrCancel;
    }
  } catch (...) {
    // Restores the other windows and hides the form before the exception travels on.
    restore();
    throw;
  }
  restore();
  return fModalResult;
}

bool TCustomForm::DialogKey(TVirtualKey key, TShiftState) {
  TButton* target = nullptr;
  const auto usable = [](TCustomBorderedControl& c) { return c.Showing() && c.Enabled(); };
  if (key == platform::VK_RETURN) {
    const WindowHandle focus = Desktop().GetFocus();
    target = dynamic_cast<TButton*>(FindControl([&](TCustomBorderedControl& c) {
      // With no focused window (0) nothing matches; a focused control that is not a button casts
      // to nullptr, so the default button is used instead.
      return focus && c.HandleAllocated() && c.Handle() == focus;
    }));
    if (!target)
      target = dynamic_cast<TButton*>(FindControl([&](TCustomBorderedControl& c) {
        auto* b = dynamic_cast<TButton*>(&c);
        return b && b->Default() && usable(c);
      }));
  } else if (key == platform::VK_ESCAPE) {
    target = dynamic_cast<TButton*>(FindControl([&](TCustomBorderedControl& c) {
      auto* b = dynamic_cast<TButton*>(&c);
      return b && b->Cancel() && usable(c);
    }));
  }
  if (!target) return false;
  target->Click();
  return true;
}

bool TCustomForm::DialogChar(char32_t ch) {
  auto* button = dynamic_cast<TButton*>(FindControl([&](TCustomBorderedControl& c) {
    auto* b = dynamic_cast<TButton*>(&c);
    return b && b->Showing() && b->Enabled() && IsAccel(ch, b->Caption());
  }));
  if (!button) return false;
  // Takes the focus first when it can, then clicks.
  if (button->CanFocus()) button->SetFocus();
  button->Click();
  return true;
}

// --- application --------------------------------------------------------------------------

TApplication::TApplication() {
  // A second application throws before registering itself, so the first stays registered.
  if (gApplication) throw EInvalidOperation("There is an application already");
  gApplication = this;
}

TApplication::~TApplication() {
  if (gApplication == this) gApplication = nullptr;
  if (fHandle && fDesktop && fDesktop->IsWindow(fHandle)) {
    // fHandle is cleared before DestroyWindow, so the handle no longer matches in WindowDestroyed.
    const WindowHandle h = std::exchange(fHandle, 0);
    fDesktop->DestroyWindow(h);
  }
}

TApplication* Application() noexcept {
  return gApplication;
}

WindowHandle TApplication::Handle() {
  TDesktop& current = TDesktop::Current();
  // A handle is reused only on the same desktop while it is still a window; one from another
  // desktop is dropped and a new window is made on the current one.
  if (fHandle && fDesktop == &current && current.IsWindow(fHandle)) return fHandle;
  if (fHandle && fDesktop == &current) current.DestroyWindow(fHandle);
  platform::TCreateParams params;
  params.Bounds = {0, 0, 0, 0};
  params.Style = 0;  // hidden
  params.Caption = "TApplication";
  fDesktop = &current;
  fHandle = current.CreateWindow(params, this);
  return fHandle;
}

void TApplication::WindowDestroyed(WindowHandle window) {
  if (window == fHandle) {
    fHandle = 0;
    fDesktop = nullptr;
  }
}

void TApplication::Terminate() {
  fTerminated = true;
  // Wakes the queue so that a WaitMessage in progress returns and the loop sees fTerminated.
  TDesktop::Current().Queue().Wake();
}

void TApplication::Minimize() {
  TDesktop& desktop = TDesktop::Current();
  desktop.MinimizeWindow(Handle());
  if (fMainForm && fMainForm->HandleAllocated()) desktop.MinimizeWindow(fMainForm->Handle());
}

void TApplication::Restore() {
  TDesktop& desktop = TDesktop::Current();
  desktop.RestoreWindow(Handle());
  if (fMainForm && fMainForm->HandleAllocated()) desktop.RestoreWindow(fMainForm->Handle());
  desktop.Queue().Wake();
}

bool TApplication::IsMinimized() {
  return TDesktop::Current().IsMinimized(Handle());
}

void TApplication::ProcessMessages() {
  TDesktop::Current().ProcessMessages();
}

void TApplication::HandleMessage() {
  TDesktop& desktop = TDesktop::Current();
  if (desktop.ProcessMessages() > 0) return;
  // After Terminate it never blocks, so ShowModal's loop can turn termination into mrCancel.
  if (fTerminated) return;
  desktop.WaitMessage();
}

// --- button ---------------------------------------------------------------------------------

TButton::TButton(TComponent* owner) : TCustomBorderedControl(owner) {
  SetTabStop(true);
  SetBounds(0, 0, 75, 25);
}

void TButton::TextChanged() {
  Invalidate();
}

void TButton::Click() {
  // The form gets the result before OnClick runs, so an OnClick handler can still change it.
  if (TCustomForm* form = GetParentForm(*this); form && fModalResult != mrNone)
    form->SetModalResult(fModalResult);
  TCustomBorderedControl::Click();
}

void TButton::KeyDown(TVirtualKey& key, TShiftState shift) {
  TCustomBorderedControl::KeyDown(key, shift);
  if (key == platform::VK_SPACE) {
    // Zeroing the key marks it as handled after the base handling.
    key = 0;
    Click();
  }
}

void TButton::Paint() {
  TCustomBorderedControl::Paint();
  TCanvas& canvas = Canvas();
  std::string text;
  // The caption without its accelerator marks ("&&" shows one "&").
  const std::string& caption = Caption();
  for (std::size_t i = 0; i < caption.size(); ++i) {
    // The mark is dropped and the next character kept: "&Open" shows "Open", "Save &&As" shows
    // "Save &As", and a trailing "&" stays.
    if (caption[i] == '&' && i + 1 < caption.size()) ++i;
    text += caption[i];
  }
  const TRect r = ClientRect();
  const auto size = canvas.TextExtent(text);
  // Centred in the client area by the text's measured extent in the canvas font.
  canvas.TextOut(r.Left + (r.Width() - size.cx) / 2, r.Top + (r.Height() - size.cy) / 2, text);
}

}  // namespace tarvo
