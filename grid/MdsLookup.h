// The lookup combo: an edit box with a drop-down button whose list is a
// data-bound grid over a view of one of the terminal's tables.
//
//   TCustomTarvoEdit        an edit box that knows whether the mouse is over it;
//   TTarvoComboButton       the drop-down button (normal, hot, pressed and
//                           disabled, themed or classic);
//   TCustomTarvoComboEdit   edit plus button and the drop-down protocol
//                           (DropDown, CloseUp, ListAvailable);
//   TMdsPopupGrid           the drop-down list: a data-bound grid in a
//                           pop-up window that never takes the focus;
//   TCustomMdsLookupCombo   the combo over a view: the value is the key of
//   TMdsLookupCombo         the picked record, the edit shows its list
//                           columns; TMdsLookupCombo stores its settings.
//
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "grid/MdsGrid.h"
#include "host/tvControlsEdit.h"
#include "host/tvDataView.h"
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

// --- lookup combo ------------------------------------------------------------------------

enum TMdsLookupComboStyle : std::uint8_t { lcsDropDown, lcsDropDownList };
enum TDropDownAlign : std::uint8_t { daLeft, daRight, daCenter };

class TCustomMdsLookupCombo;
using TCloseUpEvent = std::function<void(TCustomMdsLookupCombo& sender, bool accept)>;

// The combo's link to its list view: every event goes to HandleListEvent.
class TMdsLookupLink final : public TMdsViewLink {
 public:
  explicit TMdsLookupLink(TCustomMdsLookupCombo* lookup) : fLookup(lookup) {}

 protected:
  void ViewEvent(const TMdsViewEvent& event) override;
  void ViewDestroyed() override;

 private:
  TCustomMdsLookupCombo* fLookup;
};

// The drop-down list of a lookup combo: a data-bound grid in a top-level
// pop-up window (thin border, topmost, tool window) that the combo's window
// owns. It never takes the focus: CanFocus answers false, a press does not
// activate it, and a focus that reaches it anyway goes back to the combo.
// It lives as long as the combo and is hidden between drops.
class TMdsPopupGrid : public TCustomMdsGrid {
 public:
  const char* ClassName() const override { return "TMdsPopupGrid"; }
  TCustomMdsLookupCombo* ComboBox() const noexcept { return fComboBox; }
  // The list is shown above the edit.
  bool DroppedUp = false;

  bool CanFocus() const override { return false; }
  // One bound column (Mapping = the table column's name) per list column of
  // the combo, clickable unless tgoHideSort.
  void RebuildColumns();
  // Focuses row (the current column, anchor and selection cleared and set)
  // and scrolls it to the top of the view, or to the bottom when DroppedUp.
  void FocusRow(int row);
  // The grid's own key, character and wheel handling, for the combo to
  // forward its input while the list is dropped.
  void ListKeyDown(TVirtualKey& key, TShiftState shift) { KeyDown(key, shift); }
  void ListKeyPress(char32_t& ch) { KeyPress(ch); }
  bool ListMouseWheel(TShiftState shift, int delta, TPoint screen) {
    return DoMouseWheel(shift, delta, screen);
  }

  // The message that hands a stray focus back to the combo.
  static constexpr std::uint32_t kFocusBack = 0x8000 + 0x5A1;

 protected:
  friend class TComponent;
  friend class TCustomMdsLookupCombo;
  TMdsPopupGrid(TComponent* owner, TCustomMdsLookupCombo* combo);
  void AfterConstruction() override;
  void CreateParams(platform::TCreateParams& params) override;
  void DoEnter() override;
  std::intptr_t WindowProc(std::uint32_t message, std::uintptr_t wParam,
                           std::intptr_t lParam) override;

 private:
  TCustomMdsLookupCombo* fComboBox;
};

// The lookup combo over a view (ListSource). The value (KeyValue) is the key
// column's (KeyField) value of the picked record; RowIndex is that record's
// index in the view (-1: none). The edit shows the record's list column
// (ListFields, ListIndex) or all of them.
//
// Styles: lcsDropDown takes free text: typing completes the text of the
// first record that starts with it (the completed tail selected); a text
// that matches no record stays as the value (tried as a key too with
// LocateKeys). lcsDropDownList only moves between records: a character,
// paste or cut that matches nothing beeps and changes nothing. With
// CheckBoxes (always lcsDropDownList) several records can be checked in the
// list; the edit lists them, or shows MultiSelectFmt with their count when
// more than one is checked ("%d" is the count, "%%" a percent sign; any
// other text shows as written).
//
// Changes: OnChange fires once per batch (BeginChanges / LeaveChanges);
// changes made by typing wait ChangeDelay milliseconds (timer 1 of the
// control on the desktop's clock) after the last one, while programmatic
// sets and picks from the list are reported at once.
//
// The list drops below the edit within the work area of the monitor nearest
// to the edit's bottom-right corner; when it does not fit it opens above,
// else below with at least a third of the rows, else above with as many
// rows as fit.
class TCustomMdsLookupCombo : public TCustomTarvoComboEdit {
 public:
  const char* ClassName() const override { return "TCustomMdsLookupCombo"; }

  // --- the list ------------------------------------------------------------------
  TMdsView* ListSource() const noexcept { return fListLink->GetView(); }
  // Attaches the view (nullptr: none); a failure leaves the combo detached
  // and passes on.
  void SetListSource(TMdsView* view);
  const std::string& KeyField() const noexcept { return fKeyField; }
  void SetKeyField(std::string_view value);
  const std::string& ListFields() const noexcept { return fListFields; }
  void SetListFields(std::string_view value);
  int ListIndex() const noexcept { return fListIndex; }
  void SetListIndex(int value);
  // An open view, KeyField set and resolved.
  bool ListAvailable() override { return fListActive; }
  TMdsPopupGrid& PopupGrid() noexcept { return *fPopupGrid; }

  // --- value ---------------------------------------------------------------------------
  // The key when designing or when RowIndex >= 0, else unassigned.
  Variant KeyValue() const;
  // Stores the key as the program's change (reported at once), looks up its
  // row and re-makes the text; selects the text when the window exists.
  void SetKeyValue(const Variant& value);
  // The key as KeyValue, else "" in lcsDropDownList and the text in
  // lcsDropDown.
  Variant Value() const;
  void SetValue(const Variant& value) { SetKeyValue(value); }
  // A user's pick: stores the key and updates row and text.
  void SelectValue(const Variant& key);
  int RowIndex() const noexcept { return fRowIndex; }
  // The record at RowIndex (nullptr: none).
  TMdsRecord* CurrentRow() const;
  bool ExactRow() const noexcept { return fExactRow; }
  void SetExactRow(bool value) noexcept { fExactRow = value; }
  bool Selecting() const noexcept { return fSelecting; }

  // --- settings ---------------------------------------------------------------------------
  TMdsLookupComboStyle Style() const noexcept { return fStyle; }
  void SetStyle(TMdsLookupComboStyle value);
  bool AutoDropDown() const noexcept { return fAutoDropDown; }
  void SetAutoDropDown(bool value) noexcept { fAutoDropDown = value; }
  std::uint32_t ChangeDelay() const noexcept { return fChangeDelay; }
  void SetChangeDelay(std::uint32_t value) noexcept { fChangeDelay = value; }
  TDropDownAlign DropDownAlign() const noexcept { return fDropDownAlign; }
  void SetDropDownAlign(TDropDownAlign value) noexcept { fDropDownAlign = value; }
  int DropDownCount() const noexcept { return fDropDownCount; }
  // Stores max(1, value) as the count and as the count the user set.
  void SetDropDownCount(int value);
  // > 0 pixels; 0 the edit's width; < 0 the larger of that and the list's.
  int DropDownWidth() const noexcept { return fDropDownWidth; }
  void SetDropDownWidth(int value) noexcept { fDropDownWidth = value; }
  bool AutoDropDownCount() const noexcept { return fAutoDropDownCount; }
  void SetAutoDropDownCount(bool value);
  bool LocateKeys() const noexcept { return fLocateKeys; }
  void SetLocateKeys(bool value) noexcept { fLocateKeys = value; }
  const std::string& MultiSelectFmt() const noexcept { return fMultiSelectFmt; }
  void SetMultiSelectFmt(std::string_view value);
  bool AlwaysShowTextHint() const noexcept { return fAlwaysShowTextHint; }
  void SetAlwaysShowTextHint(bool value);
  bool Thousands() const noexcept { return fThousands; }
  void SetThousands(bool value) noexcept { fThousands = value; }
  bool AutoAlignment() const noexcept { return fAutoAlignment; }
  void SetAutoAlignment(bool value) noexcept { fAutoAlignment = value; }
  const std::string& EmptyText() const noexcept { return TextHint(); }
  void SetEmptyText(std::string_view value) { SetTextHint(value); }
  // Kept in the popup grid.
  bool CheckBoxes() const;
  void SetCheckBoxes(bool value);
  bool ColumnsHeader() const;
  void SetColumnsHeader(bool value);
  bool Sortable() const;
  void SetSortable(bool value);
  TMdsGridBookmarks* CheckList() const { return fPopupGrid->CheckList(); }

  // --- protocol -----------------------------------------------------------------------
  void DropDown() override;
  void CloseUp(bool accept) override;
  void SelectAll() override;
  void UpdateKeyValue();
  void BeginChanges();
  void LeaveChanges();
  // One event of the list view.
  void HandleListEvent(const TMdsViewEvent& event);
  // Re-reads the list settings (view, key and list columns).
  void UpdateListInfo();

  TControlNotify OnDropDown;
  TCloseUpEvent OnCloseUp;

 protected:
  friend class TComponent;
  friend class TMdsLookupLink;
  friend class TMdsPopupGrid;
  explicit TCustomMdsLookupCombo(TComponent* owner);
  ~TCustomMdsLookupCombo() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;
  void Notification(TPersistent* sender, TOperation operation) override;

  void UpdateRowIndex();
  void UpdateEditText();
  // Finds text in the list column (Partial: as a prefix) and picks the
  // record; see the class comment for what lcsDropDown does when nothing
  // matches. True when a record was found.
  bool LocateStr(std::string_view text, bool partial, bool keepCaret);
  // Typed (s) or deleted text (a single 8 backspace or 12 deletion).
  bool HandleStr(std::u32string_view s);
  // Batched: raises OnChange now or after ChangeDelay.
  void Change() override;
  void DoChange();
  void Beep();

  // The message table.
  void WMSetText(std::string_view text) override;
  bool WMKeyDown(TVirtualKey key, TShiftState shift) override;
  bool WMChar(char32_t ch) override;
  bool WMCut() override;
  bool WMCopy() override;
  bool WMPaste() override;
  bool WMClear() override;
  bool WMUndo() override;
  void WMButtonDown(TMouseButton button, TShiftState shift, int x, int y) override;
  void WMMouseMove(TShiftState shift, int x, int y) override;

  void KeyDown(TVirtualKey& key, TShiftState shift) override;
  void KeyPress(char32_t& ch) override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  bool DoMouseWheel(TShiftState shift, int delta, TPoint screen) override;
  void Timer(std::uintptr_t id) override;
  void Paint() override;
  void DoEnter() override;
  void DoExit() override;

  void GridCellClicked(TPoint cell);
  void GridRowChecked(int index);

  bool fAutoDropDown = true;
  int fChangeLock = 0;
  int fChangeCount = 0;
  std::uint32_t fChangeDelay = 0;
  bool fChangeTimer = false;
  std::vector<TMdsColumn*> fColumnList;
  TDropDownAlign fDropDownAlign = daLeft;
  int fDropDownCount = 8;
  int fDropDownWidth = -1;
  bool fAutoDropDownCount = false;
  int fDefaultDropDownCount = 8;
  bool fExactRow = false;
  std::string fKeyField;
  Variant fKeyValue;
  TMdsColumn* fKeyColumn = nullptr;
  bool fListActive = false;
  std::unique_ptr<TMdsLookupLink> fListLink;
  int fListIndex = 0;
  std::string fListFields;
  TMdsColumn* fListColumn = nullptr;
  bool fLocateKeys = true;
  TMdsPopupGrid* fPopupGrid = nullptr;
  int fRowIndex = -1;
  bool fSelecting = false;
  TMdsLookupComboStyle fStyle = lcsDropDown;
  bool fUpdating = false;
  std::string fMultiSelectFmt;
  bool fCreating = false;
  bool fKeyUnassigned = false;
  bool fAlwaysShowTextHint = false;
  bool fThousands = false;
  bool fAutoAlignment = true;
  int fRowIndexHint = -1;

 private:
  // Edit-then-locate: the edit handles the message inside a batch, then the
  // whole text is located exactly, keeping the caret.
  template <class Fn>
  auto EditThenLocate(Fn&& edit);
  void PickRow(int row);
  // Keeps RowIndex on the value's record when single rows come and go.
  void FollowRow(const TMdsViewEvent& event);
  std::string RecordText(TMdsRecord* record, bool keepThousands) const;
  void ListGone();
};

// The lookup combo with its settings made persistent.
class TMdsLookupCombo : public TCustomMdsLookupCombo {
 public:
  const char* ClassName() const override { return "TMdsLookupCombo"; }
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TMdsLookupCombo(TComponent* owner) : TCustomMdsLookupCombo(owner) {}
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;
};

// MultiSelectFmt applied to count: "%d" becomes the count and "%%" one "%";
// everything else, other "%" sequences included, shows as written.
std::string FormatMultiSelect(std::string_view format, int count);

}  // namespace tarvo
