#include "grid/MdsLookup.h"

#include <algorithm>
#include <array>

namespace tarvo {

namespace {

using platform::TBrush;
using platform::TPen;

}  // namespace

// --- edit that tracks the mouse -----------------------------------------------------

int TCustomTarvoEdit::GetTextHeight() {
  TCanvas& canvas = Canvas();
  ApplyFont(canvas, Font());
  return canvas.TextHeight("Wg");
}

void TCustomTarvoEdit::MouseEnter() {
  fMouseInside = true;
  DoMouseEnter();
}

void TCustomTarvoEdit::MouseLeave() {
  fMouseInside = false;
  DoMouseLeave();
}

void TCustomTarvoEdit::DoMouseEnter() {
  TCustomEdit::MouseEnter();
}

void TCustomTarvoEdit::DoMouseLeave() {
  TCustomEdit::MouseLeave();
}

// --- drop-down button -------------------------------------------------------------------

TTarvoComboButton::TTarvoComboButton(TComponent* owner) : TCustomBorderedControl(owner) {
  SetTabStop(false);
  SetBorderStyle(bsNone);
  SetCursor(platform::crArrow);
}

void TTarvoComboButton::SetFlat(bool value) {
  if (value == fFlat) return;
  fFlat = value;
  Invalidate();
}

platform::TThemedState TTarvoComboButton::State() const {
  if (!Enabled() || (Parent() && !Parent()->Enabled())) return platform::tsDisabled;
  if (fIsPressed) return platform::tsPressed;
  const auto* edit = dynamic_cast<const TCustomTarvoEdit*>(Parent());
  if (fMouseOver || (edit && edit->MouseInside())) return platform::tsHot;
  return platform::tsNormal;
}

void TTarvoComboButton::Paint() {
  TCanvas& canvas = Canvas();
  const TRect r = ClientRect();
  const platform::TThemedState state = State();
  if (platform::VisualStylesEnabled()) {
    platform::DrawThemedComboButton(canvas, r, state);
    return;
  }
  // Classic: a raised button face with a black down arrow.
  canvas.Brush() = TBrush{clBtnFace, platform::bsSolid};
  canvas.FillRect(r);
  const bool pushed = state == platform::tsPressed;
  auto line = [&](TColor c, int x1, int y1, int x2, int y2) {
    canvas.Pen() = TPen{c};
    canvas.MoveTo(x1, y1);
    canvas.LineTo(x2, y2);
  };
  const int w = r.Width(), h = r.Height();
  if (fFlat || pushed) {
    canvas.Brush() = TBrush{clBtnShadow, platform::bsSolid};
    canvas.FrameRect(r);
  } else {
    line(clBtnHighlight, 0, h - 1, 0, 0);
    line(clBtnHighlight, 0, 0, w - 1, 0);
    line(cl3DDkShadow, w - 1, 0, w - 1, h);
    line(cl3DDkShadow, 0, h - 1, w - 1, h - 1);
    line(clBtnShadow, w - 2, 1, w - 2, h - 1);
    line(clBtnShadow, 1, h - 2, w - 2, h - 2);
  }
  // The arrow: a 7-pixel wide triangle, shifted one pixel when pushed.
  const int shift = pushed ? 1 : 0;
  const int cx = w / 2 + shift, cy = h / 2 - 2 + shift;
  auto arrow = [&](TColor c, int dx) {
    for (int i = 0; i < 4; ++i) line(c, cx - 3 + i + dx, cy + i + dx, cx + 4 - i + dx, cy + i + dx);
  };
  if (state == platform::tsDisabled) {
    arrow(clBtnHighlight, 1);
    arrow(clGrayText, 0);
  } else {
    arrow(clBtnText, 0);
  }
}

void TTarvoComboButton::SetPressed(bool value) {
  if (value == fIsPressed) return;
  fIsPressed = value;
  Invalidate();
  Update();
}

void TTarvoComboButton::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  TCustomBorderedControl::MouseDown(button, shift, x, y);
  if (button != platform::mbLeft || !Enabled()) return;
  fTracking = true;
  SetPressed(ClientRect().Contains({x, y}));
}

void TTarvoComboButton::MouseMove(TShiftState shift, int x, int y) {
  TCustomBorderedControl::MouseMove(shift, x, y);
  if (fTracking) SetPressed(ClientRect().Contains({x, y}));
}

void TTarvoComboButton::MouseUp(TMouseButton button, TShiftState shift, int x, int y) {
  if (button == platform::mbLeft) {
    fTracking = false;
    SetPressed(false);
  }
  TCustomBorderedControl::MouseUp(button, shift, x, y);
}

void TTarvoComboButton::MouseEnter() {
  fMouseOver = true;
  Invalidate();
  TCustomBorderedControl::MouseEnter();
}

void TTarvoComboButton::MouseLeave() {
  fMouseOver = false;
  Invalidate();
  TCustomBorderedControl::MouseLeave();
}

void TTarvoComboButton::CancelMode(WindowHandle sender) {
  fTracking = false;
  SetPressed(false);
  TCustomBorderedControl::CancelMode(sender);
}

void TTarvoComboButton::EnabledChanged() {
  TCustomBorderedControl::EnabledChanged();
  Invalidate();
}

// --- combo edit -----------------------------------------------------------------------------

TCustomTarvoComboEdit::TCustomTarvoComboEdit(TComponent* owner) : TCustomTarvoEdit(owner) {}

void TCustomTarvoComboEdit::AfterConstruction() {
  TCustomTarvoEdit::AfterConstruction();
  fButton = TComponent::Create<TTarvoComboButton>(this);
  fButton->SetParent(this);
  fButton->OnClick = [this](TCustomBorderedControl&) { ButtonClicked(); };
  UpdateEditRect();
}

bool TCustomTarvoComboEdit::ListAvailable() {
  return true;
}

void TCustomTarvoComboEdit::CloseUp(bool) {}

void TCustomTarvoComboEdit::DropDown() {}

void TCustomTarvoComboEdit::SelectAll() {
  SetSelection(Model().Length(), 0);
}

void TCustomTarvoComboEdit::SetRightToLeft(bool value) {
  if (value == fRightToLeft) return;
  fRightToLeft = value;
  UpdateEditRect();
}

TRect TCustomTarvoComboEdit::CalcDropRect() const {
  const int bw = Desktop().GetSystemMetric(platform::SM_CXVSCROLL);
  const int cw = ClientWidth(), ch = ClientHeight();
  if (fRightToLeft) return {-1, -1, bw, ch + 1};
  return {cw - bw + 1, -1, cw + 1, ch + 1};
}

TRect TCustomTarvoComboEdit::CalcEditRect() const {
  const int bw = Desktop().GetSystemMetric(platform::SM_CXVSCROLL);
  const TRect c = ClientRect();
  if (fRightToLeft) return {c.Left + bw, c.Top, c.Right, c.Bottom};
  return {c.Left, c.Top, c.Right - bw, c.Bottom};
}

void TCustomTarvoComboEdit::UpdateEditRect() {
  if (!fButton) return;
  const TRect b = CalcDropRect();
  fButton->SetBounds(b.Left, b.Top, b.Width(), b.Height());
  SetFormattingRect(CalcEditRect(), false);
  ScrollCaret();
}

void TCustomTarvoComboEdit::UpdateButtonStatus() {
  if (fButton) fButton->SetEnabled(Enabled() && (IsDesigning() || ListAvailable()));
}

bool TCustomTarvoComboEdit::OwnsWindow(WindowHandle window) {
  if (!window) return false;
  if (HandleAllocated() && (Handle() == window || Desktop().IsChild(Handle(), window)))
    return true;
  // Pop-up children have top-level windows: look through the control tree.
  std::vector<TCustomBorderedControl*> stack{this};
  while (!stack.empty()) {
    TCustomBorderedControl* c = stack.back();
    stack.pop_back();
    if (c->HandleAllocated() && c->Handle() == window) return true;
    for (int i = 0; i < c->ControlCount(); ++i) stack.push_back(c->Controls(i));
  }
  return false;
}

void TCustomTarvoComboEdit::ButtonClicked() {
  if (!Focused() && CanFocus()) SetFocus();
  if (fIsDropped)
    CloseUp(false);
  else
    DropDown();
}

void TCustomTarvoComboEdit::CreateWnd() {
  TCustomTarvoEdit::CreateWnd();
  UpdateEditRect();
  UpdateButtonStatus();
}

void TCustomTarvoComboEdit::Resize() {
  TCustomTarvoEdit::Resize();
  UpdateEditRect();
}

void TCustomTarvoComboEdit::FontChanged() {
  TCustomTarvoEdit::FontChanged();
  UpdateEditRect();
}

void TCustomTarvoComboEdit::EnabledChanged() {
  TCustomTarvoEdit::EnabledChanged();
  UpdateButtonStatus();
}

void TCustomTarvoComboEdit::Change() {
  TCustomTarvoEdit::Change();
  UpdateButtonStatus();
}

void TCustomTarvoComboEdit::KeyDown(TVirtualKey& key, TShiftState shift) {
  TCustomTarvoEdit::KeyDown(key, shift);
  if ((key == platform::VK_UP || key == platform::VK_DOWN) && (shift & platform::ssAlt)) {
    if (fIsDropped)
      CloseUp(false);
    else
      DropDown();
    key = 0;
  }
}

void TCustomTarvoComboEdit::KeyPress(char32_t& ch) {
  if ((ch == U'\r' && !fWantReturns) || (ch == U'\t' && !fWantTabs) || ch == U'\n') ch = 0;
  TCustomTarvoEdit::KeyPress(ch);
}

std::uint32_t TCustomTarvoComboEdit::DialogCode(TVirtualKey key) {
  std::uint32_t code = TCustomTarvoEdit::DialogCode(key);
  if (fIsDropped) code |= platform::DLGC_WANTALLKEYS;
  return code;
}

void TCustomTarvoComboEdit::DoEnter() {
  fIsFocused = true;
  Invalidate();
  TCustomTarvoEdit::DoEnter();
}

void TCustomTarvoComboEdit::DoExit() {
  fIsFocused = false;
  CloseUp(false);
  Invalidate();
  TCustomTarvoEdit::DoExit();
}

void TCustomTarvoComboEdit::CancelMode(WindowHandle sender) {
  TCustomTarvoEdit::CancelMode(sender);
  if (!OwnsWindow(sender)) CloseUp(false);
}

void TCustomTarvoComboEdit::DoMouseEnter() {
  TCustomTarvoEdit::DoMouseEnter();
  if (platform::VisualStylesEnabled() && fButton) fButton->Invalidate();
}

void TCustomTarvoComboEdit::DoMouseLeave() {
  TCustomTarvoEdit::DoMouseLeave();
  if (platform::VisualStylesEnabled() && fButton) fButton->Invalidate();
}

}  // namespace tarvo
