// The lookup combo: an edit box with a drop-down button whose list is a
// data-bound grid over a view of one of the terminal's tables.
//
//   TCustomTarvoEdit        an edit box that knows whether the mouse is over it;
//   TTarvoComboButton       the drop-down button (normal, hot, pressed and
//                           disabled, themed or classic);
//   TCustomTarvoComboEdit   edit plus button and the drop-down protocol
//                           (DropDown, CloseUp, ListAvailable);
//   TMdsLookupCombo         (below) the combo over a view.
//
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/tvControlsEdit.h"
#include "platform/ui/Themes.h"

namespace tarvo {

// An edit box that tracks the mouse: MouseInside is true between the mouse
// entering and leaving it; DoMouseEnter / DoMouseLeave raise OnMouseEnter /
// OnMouseLeave.
class TCustomTarvoEdit : public TCustomEdit {
 public:
  const char* ClassName() const override { return "TCustomTarvoEdit"; }
  bool MouseInside() const noexcept { return fMouseInside; }
  // The height of the control's font as the screen measures it.
  int GetTextHeight();

 protected:
  friend class TComponent;
  explicit TCustomTarvoEdit(TComponent* owner) : TCustomEdit(owner) {}
  void MouseEnter() override;
  void MouseLeave() override;
  virtual void DoMouseEnter();
  virtual void DoMouseLeave();

  bool fMouseInside = false;
};

// The drop-down button of a combo edit: a custom-drawn child that takes the
// mouse and never the focus. A left press inside makes it pressed; while the
// button is held the pressed look follows whether the mouse is inside; the
// release ends it (and clicks when inside). With visual styles it draws the
// themed combo button (disabled, pressed, hot when the mouse is over it or
// over the edit that owns it, else normal); without them a classic 3-D
// button with a down arrow, sunk when pressed, grey when disabled, with a
// one-pixel frame when Flat.
class TTarvoComboButton : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "TTarvoComboButton"; }
  bool Flat() const noexcept { return fFlat; }
  void SetFlat(bool value);
  bool IsPressed() const noexcept { return fIsPressed; }
  bool MouseOver() const noexcept { return fMouseOver; }
  // The look it draws now.
  platform::TThemedState State() const;

 protected:
  friend class TComponent;
  explicit TTarvoComboButton(TComponent* owner);
  void Paint() override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  void MouseMove(TShiftState shift, int x, int y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int x, int y) override;
  void MouseEnter() override;
  void MouseLeave() override;
  void CancelMode(WindowHandle sender) override;
  void EnabledChanged() override;

 private:
  void SetPressed(bool value);
  bool fFlat = false;
  bool fIsPressed = false;
  bool fMouseOver = false;
  bool fTracking = false;  // the left button went down on the button
};

// An edit with a drop-down button and the protocol of a drop-down list.
//
// The button sits at the right (at the left with RightToLeft), as wide as a
// vertical scroll bar, over the client's full height; the text keeps to the
// rest (the formatting rectangle). The button is enabled while the control
// is and either designed or ListAvailable. A click on it, and Alt+Up or
// Alt+Down, drop the list down or close it (not accepting). Enter, Tab and
// line feed never reach the edit. Losing the focus closes the list (not
// accepting), and so does a cancel-mode raised by any window but the
// control's own and those of its children at any depth (its list included).
class TCustomTarvoComboEdit : public TCustomTarvoEdit {
 public:
  const char* ClassName() const override { return "TCustomTarvoComboEdit"; }
  bool IsDropped() const noexcept { return fIsDropped; }
  bool IsFocused() const noexcept { return fIsFocused; }
  TTarvoComboButton& Button() noexcept { return *fButton; }
  // The button's and the text's rectangles in client coordinates.
  TRect CalcDropRect() const;
  TRect CalcEditRect() const;
  bool RightToLeft() const noexcept { return fRightToLeft; }
  void SetRightToLeft(bool value);

  // The drop-down protocol; the bases answer true / do nothing.
  virtual bool ListAvailable();
  virtual void CloseUp(bool accept);
  virtual void DropDown();
  // The whole text, the caret at its start.
  void SelectAll() override;

 protected:
  friend class TComponent;
  explicit TCustomTarvoComboEdit(TComponent* owner);
  void AfterConstruction() override;

  // Focuses the control, then closes the list when dropped, else drops it.
  virtual void ButtonClicked();
  void UpdateButtonStatus();
  // Places the button and sets the formatting rectangle.
  void UpdateEditRect();
  // True when window belongs to this control or one of its children.
  bool OwnsWindow(WindowHandle window);

  void CreateWnd() override;
  void Resize() override;
  void FontChanged() override;
  void EnabledChanged() override;
  void Change() override;
  void KeyDown(TVirtualKey& key, TShiftState shift) override;
  void KeyPress(char32_t& ch) override;
  std::uint32_t DialogCode(TVirtualKey key) override;
  void DoEnter() override;
  void DoExit() override;
  void CancelMode(WindowHandle sender) override;
  void DoMouseEnter() override;
  void DoMouseLeave() override;

  TTarvoComboButton* fButton = nullptr;
  bool fIsFocused = false;
  bool fWantReturns = false;
  bool fWantTabs = false;
  bool fIsDropped = false;
  bool fRightToLeft = false;
};

}  // namespace tarvo
