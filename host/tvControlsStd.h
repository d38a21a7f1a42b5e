// libtvControls.so: the standard controls the toolkit's views and dialogs are
// built from.
//
//   TLabel         a line of text; optionally a link (blue, underlined, hand
//                  cursor) and shortened in the middle of a path;
//   TMemo          lines of text with an optional vertical scroll bar;
//                  read-only or edited with a caret;
//   TPaintBox      a surface its owner paints through OnPaint;
//   TToolBar       a row of items: buttons, check items, labels, separators
//                  and items that hold a control (an edit, a paint box ...);
//   TTabControl    flat tab buttons along the bottom edge;
//   TVirtualList   rows and columns whose texts the owner supplies on demand
//                  (only the visible rows are ever asked for);
//   TProgressBar   a bar filled in proportion to a position;
//   TTimer         a periodic event on the desktop's timers (virtual time in
//                  tests drives it);
//   TFrame         a plain container a view's controls are grouped in;
//   TSaveDialog    asks for a file to save to, through the save-dialog
//                  service of platform/system/SaveDialogs.h.
//
// Like every control these are components (TComponent::Create, Free) and
// belong to the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/tvControls.h"
#include "platform/system/SaveDialogs.h"

namespace tarvo {

// Blue, as links show it (0x00BBGGRR).
inline constexpr TColor clLinkBlue = 0xFF0000;

// --- label --------------------------------------------------------------------

class TLabel : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "TLabel"; }

  // The label's size follows its text (on by default). An autosized label is
  // as wide as its text, so a path ellipsis shows only without it.
  bool AutoSize() const noexcept { return fAutoSize; }
  void SetAutoSize(bool value);
  // "&" marks the accelerator and "&&" shows one "&" (on by default); turn it
  // off for texts that are data (addresses, file names).
  bool ShowAccelChar() const noexcept { return fShowAccelChar; }
  void SetShowAccelChar(bool value);
  // A text too wide for the label loses characters from the middle of its
  // last path, as "c:\...\file.txt" or "http://host/.../page".
  bool PathEllipsis() const noexcept { return fPathEllipsis; }
  void SetPathEllipsis(bool value);
  // Link look: blue underlined text and the hand cursor (clicks come through
  // OnClick as for any control). Turning it off restores the font colour,
  // style and cursor the label had before.
  bool LinkStyle() const noexcept { return fLinkStyle; }
  void SetLinkStyle(bool value);

  // The text as the label shows it now (ellipsis included; accelerator marks
  // removed); empty without a window.
  std::string ShownText();

 protected:
  friend class TComponent;
  explicit TLabel(TComponent* owner);
  void Paint() override;
  void TextChanged() override;
  void FontChanged() override;

 private:
  std::uint32_t TextFlags() const noexcept;
  void AdjustSize();
  bool fAutoSize = true;
  bool fShowAccelChar = true;
  bool fPathEllipsis = false;
  bool fLinkStyle = false;
  TColor fPlainColor = clWindowText;
  TFontStyles fPlainStyle;
  TCursor fPlainCursor = crDefault;
  std::string fShown;
};

// --- memo -----------------------------------------------------------------------

enum TScrollStyle : std::uint8_t { ssNone, ssVertical };

// Lines of text. Read-only memos scroll with the arrow and page keys; others
// have a caret (a line and a code-point column) that the keys move and where
// characters, Enter, Backspace and Delete edit (Up and Down move it by
// line). Ctrl+A selects the whole text and Ctrl+C then copies it to the
// clipboard (typing replaces it in an editable memo); moving or a click ends
// the selection. Lines wider than the memo wrap into several rows (at the
// last blank that fits, else anywhere) unless WordWrap is off, in which case
// they are cut at the edge. Scrolling counts rows.
class TMemo : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "TMemo"; }

  const std::vector<std::string>& Lines() const noexcept { return fLines; }
  void SetLines(std::vector<std::string> lines);
  void Clear() { SetLines({}); }
  void Add(std::string_view line);
  // The lines joined by "\r\n".
  std::string Text() const;
  // Splits at "\r\n", "\n" and "\r".
  void SetText(std::string_view text);

  bool ReadOnly() const noexcept { return fReadOnly; }
  void SetReadOnly(bool value);
  // A fixed-pitch face ("Courier New", which the font set maps to a
  // monospaced face) instead of the proportional "Sans".
  void SetFixedPitch(bool value);
  TScrollStyle ScrollBars() const noexcept { return fScrollStyle; }
  void SetScrollBars(TScrollStyle style);
  // The vertical bar (nullptr without ssVertical).
  TTarvoScrollBar* VertScrollBar() const noexcept {
    return fScrollStyle == ssVertical ? fBar : nullptr;
  }

  bool WordWrap() const noexcept { return fWordWrap; }
  void SetWordWrap(bool value);
  // Rows as shown: one per line, more for a wrapped line.
  int RowCount();

  // The first row shown.
  int TopLine() const noexcept { return fTopLine; }
  void SetTopLine(int row);
  // Rows that fit the view entirely (at least 1).
  int VisibleLines();
  int LineHeight();
  // The caret (editable memos).
  int CaretLine() const noexcept { return fCaretLine; }
  int CaretColumn() const noexcept { return fCaretColumn; }
  void SetCaret(int line, int column);
  bool AllSelected() const noexcept { return fAllSelected; }
  void SelectAll();

  // The user changed the text.
  TControlNotify OnChange;

 protected:
  friend class TComponent;
  explicit TMemo(TComponent* owner);
  void AfterConstruction() override;
  void Paint() override;
  void Resize() override;
  void FontChanged() override;
  void KeyDown(TVirtualKey& key, TShiftState shift) override;
  void KeyPress(char32_t& ch) override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  bool DoMouseWheel(TShiftState shift, int delta, TPoint screen) override;
  std::uint32_t DialogCode(TVirtualKey key) override;
  void DoEnter() override;
  void DoExit() override;

 private:
  struct TRow {
    int line;
    std::size_t start, end;  // bytes of the line
  };
  TRect TextRect() const;
  const std::vector<TRow>& Rows();
  void WrapLine(int line, int width, std::vector<TRow>& out);
  int CharWidth(char32_t ch);
  int CaretRow();
  void UpdateBar();
  void Changed();
  void ShowCaret();
  std::vector<std::string> fLines;
  bool fReadOnly = false;
  TScrollStyle fScrollStyle = ssNone;
  TTarvoScrollBar* fBar = nullptr;
  int fTopLine = 0;
  int fCaretLine = 0;
  int fCaretColumn = 0;
  bool fAllSelected = false;
  bool fWordWrap = true;
  std::vector<TRow> fRows;
  bool fRowsValid = false;
  int fRowsWidth = -1;
  std::unordered_map<char32_t, int> fCharWidths;  // for wrapping, per font
};

// --- paint box ------------------------------------------------------------------

// Fills itself with Color, then raises OnPaint with Canvas() as the paint
// canvas (clipped to what is invalid). Clicks come through OnClick.
class TPaintBox : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "TPaintBox"; }
  TControlNotify OnPaint;

 protected:
  friend class TComponent;
  explicit TPaintBox(TComponent* owner);
  void Paint() override;
};

// --- tool bar -------------------------------------------------------------------

enum TToolItemKind : std::uint8_t {
  tikButton,     // a flat button with a caption
  tikCheck,      // a button that stays down while Checked; a click toggles it
  tikLabel,      // a caption
  tikEdit,       // holds a control (an edit, a combo ...) stretched to Width
  tikSeparator,  // a vertical line
  tikControl,    // holds a control at the control's own size
};

class TToolBar;

// An item of a tool bar. The bar owns its items; an item lives until the bar
// deletes it or ends. The control an edit or control item holds is not
// owned: the bar makes it its child and forgets it when it is freed.
class TToolItem {
 public:
  TToolItemKind Kind() const noexcept { return fKind; }
  const std::string& Caption() const noexcept { return fCaption; }
  void SetCaption(std::string_view caption);
  bool Enabled() const noexcept { return fEnabled; }
  void SetEnabled(bool value);
  bool Checked() const noexcept { return fChecked; }
  void SetChecked(bool value);
  // The item's width: buttons and labels follow their caption unless set
  // (> 0); an edit item's control gets this width (100 by default).
  int Width() const noexcept { return fWidth; }
  void SetWidth(int width);
  // The control of an edit or control item (nullptr otherwise, or once freed).
  TCustomBorderedControl* Control() const noexcept { return fControl; }
  // Where the item lies on the bar (client coordinates).
  TRect Bounds() const noexcept { return fBounds; }

  // Shown over the item while the bar's ShowHint is on (the bar's own Hint
  // elsewhere).
  std::string Hint;
  // A click on a button or check item (after Checked toggled). The handler
  // may delete the item or free the bar.
  std::function<void(TToolItem&)> OnClick;

 private:
  friend class TToolBar;
  TToolItem(TToolBar& bar, TToolItemKind kind) : fBar(bar), fKind(kind) {}
  TToolBar& fBar;
  TToolItemKind fKind;
  std::string fCaption;
  bool fEnabled = true;
  bool fChecked = false;
  int fWidth = 0;
  TCustomBorderedControl* fControl = nullptr;
  TRect fBounds;
};

// Items laid out left to right, each as high as the bar's client area.
class TToolBar : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "TToolBar"; }

  TToolItem& AddButton(std::string_view caption);
  TToolItem& AddCheck(std::string_view caption, bool checked);
  TToolItem& AddLabel(std::string_view caption);
  TToolItem& AddSeparator();
  // control becomes the bar's child (std::invalid_argument for nullptr, for
  // the bar itself or for a control another item holds already).
  TToolItem& AddEdit(TCustomBorderedControl* control, int width = 100);
  TToolItem& AddControl(TCustomBorderedControl* control);
  void DeleteItem(int index);  // EListError out of range

  int ItemCount() const noexcept { return static_cast<int>(fItems.size()); }
  TToolItem& Items(int index) const;  // EListError out of range
  // The index of the item at a client point, -1 when none.
  int ItemAt(int x, int y) const;
  // Lays the items out again (item changes call it).
  void Relayout();

 protected:
  friend class TComponent;
  friend class TToolItem;
  explicit TToolBar(TComponent* owner);
  void Paint() override;
  void Resize() override;
  void FontChanged() override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int x, int y) override;
  void CancelMode(WindowHandle sender) override;
  void Notification(TPersistent* sender, TOperation operation) override;
  bool GetHintInfo(platform::THintInfo& info, TPoint p) override;

 private:
  TToolItem& Append(TToolItemKind kind, std::string_view caption, TCustomBorderedControl* control);
  std::vector<std::unique_ptr<TToolItem>> fItems;
  int fPressed = -1;
};

// --- tab control ----------------------------------------------------------------

// Tabs drawn as flat buttons in a row along the bottom edge; the selected
// one shows pressed. Children are laid out above the row. The first tab
// added to an empty control is selected; deleting the selected tab selects
// its neighbour (-1 when none is left). OnChange is raised when the user
// picks another tab (a click, or Left and Right while focused), not when
// the program changes TabIndex.
class TTabControl : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "TTabControl"; }

  int TabCount() const noexcept { return static_cast<int>(fTabs.size()); }
  const std::string& TabName(int index) const;  // EListError out of range
  int AddTab(std::string_view name);
  void RenameTab(int index, std::string_view name);  // EListError out of range
  void DeleteTab(int index);                         // EListError out of range
  int TabIndex() const noexcept { return fTabIndex; }
  // -1 selects none; other values out of range throw EListError.
  void SetTabIndex(int index);
  // The tab at a client point, -1 when none.
  int TabAt(int x, int y);
  TRect TabRect(int index);
  int TabHeight();

  TControlNotify OnChange;

 protected:
  friend class TComponent;
  explicit TTabControl(TComponent* owner);
  void Paint() override;
  void AdjustClientRect(TRect& rect) override;
  void FontChanged() override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  void KeyDown(TVirtualKey& key, TShiftState shift) override;
  std::uint32_t DialogCode(TVirtualKey key) override;

 private:
  void UserSelect(int index);
  std::vector<std::string> fTabs;
  int fTabIndex = -1;
};

// --- virtual list ---------------------------------------------------------------

struct TListColumn {
  std::string Caption;
  int Width = 100;
};

// Rows that the list does not store: it knows their number, and asks
// OnGetText for the text of each cell it paints; only visible rows are
// painted, so the cost of a repaint follows the window, not RowCount. A
// header row shows the column captions. The focused row shows selected (over
// the whole row with FullRowSelect, else in the first column); OnChange tells
// when it moves. Clicks, the arrow and page keys, Home, End and the wheel
// move the focus and scroll; a vertical bar appears when the rows do not fit,
// a horizontal one (and Left, Right) when the columns do not.
class TVirtualList : public TCustomBorderedControl {
 public:
  using TGetTextEvent =
      std::function<void(TVirtualList& sender, int row, int column, std::string& text)>;
  // Runs before a cell's text is drawn, with the cell filled in Color; the
  // handler may paint the cell's background on canvas (clipped to the cell).
  using TBeforeCellPaintEvent = std::function<void(TVirtualList& sender, TCanvas& canvas, int row,
                                                   int column, const TRect& cell)>;
  using TRowEvent = std::function<void(TVirtualList& sender, int row)>;

  const char* ClassName() const override { return "TVirtualList"; }

  int RowCount() const noexcept { return fRowCount; }
  // Negative counts as 0. A focused row past the new end is dropped (-1,
  // with OnChange); the view scrolls back when it shows rows past the end.
  void SetRowCount(int count);

  int ColumnCount() const noexcept { return static_cast<int>(fColumns.size()); }
  const TListColumn& Column(int index) const;  // EListError out of range
  int AddColumn(std::string_view caption, int width);
  void SetColumnWidth(int index, int width);  // EListError out of range; negative counts as 0

  bool FullRowSelect() const noexcept { return fFullRowSelect; }
  void SetFullRowSelect(bool value);
  bool GridLines() const noexcept { return fGridLines; }
  void SetGridLines(bool value);

  // -1: none. Out-of-range rows count as -1. A change raises OnChange.
  int FocusedRow() const noexcept { return fFocusedRow; }
  void SetFocusedRow(int row);
  int TopRow() const noexcept { return fTopRow; }
  void SetTopRow(int row);
  // Scrolls as little as needed to show the row whole.
  void ScrollIntoView(int row);
  // Rows that fit whole below the header (at least 1).
  int VisibleRowCount();
  int RowHeight();
  int HeaderHeight() { return RowHeight(); }
  // The row at a client point, -1 for none (the header, past the last row).
  int RowAt(int x, int y);
  TRect CellRect(int row, int column);
  TTarvoScrollBar* VertScrollBar() const noexcept { return fBar; }
  TTarvoScrollBar* HorzScrollBar() const noexcept { return fHBar; }
  // Pixels of the columns scrolled out to the left.
  int LeftOffset() const noexcept { return fLeft; }
  void SetLeftOffset(int pixels);
  int TotalColumnWidth() const noexcept;

  TGetTextEvent OnGetText;
  TBeforeCellPaintEvent OnBeforeCellPaint;
  TRowEvent OnChange;

 protected:
  friend class TComponent;
  explicit TVirtualList(TComponent* owner);
  void AfterConstruction() override;
  void Paint() override;
  void Resize() override;
  void FontChanged() override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  void KeyDown(TVirtualKey& key, TShiftState shift) override;
  bool DoMouseWheel(TShiftState shift, int delta, TPoint screen) override;
  std::uint32_t DialogCode(TVirtualKey key) override;

 private:
  TRect DataRect() const;
  void UpdateBar();
  int MaxTopRow();
  std::vector<TListColumn> fColumns;
  int fRowCount = 0;
  int fFocusedRow = -1;
  int fTopRow = 0;
  bool fFullRowSelect = false;
  bool fGridLines = false;
  TTarvoScrollBar* fBar = nullptr;
  TTarvoScrollBar* fHBar = nullptr;
  int fLeft = 0;
};

// --- progress bar ---------------------------------------------------------------

// Position runs from Min to Max and is kept inside them.
class TProgressBar : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "TProgressBar"; }
  int Min() const noexcept { return fMin; }
  int Max() const noexcept { return fMax; }
  int Position() const noexcept { return fPosition; }
  // A max below min is raised to min.
  void SetRange(int min, int max);
  void SetMax(int max) { SetRange(fMin, max); }
  void SetPosition(int position);
  // Pixels filled of the inner width.
  int FilledWidth() const;

 protected:
  friend class TComponent;
  explicit TProgressBar(TComponent* owner);
  void Paint() override;

 private:
  int fMin = 0, fMax = 100, fPosition = 0;
};

// --- timer ----------------------------------------------------------------------

// Raises OnTimer every Interval milliseconds while Enabled and Interval > 0,
// from a hidden window of the desktop current when the timer was made (with
// a virtual clock, AdvanceTime fires it). Changing Interval or Enabled starts
// the period again. OnTimer may free the timer.
class TTimer : public TComponent, private platform::TWindowProc {
 public:
  const char* ClassName() const override { return "TTimer"; }
  std::uint32_t Interval() const noexcept { return fInterval; }
  void SetInterval(std::uint32_t ms);
  bool Enabled() const noexcept { return fEnabled; }
  void SetEnabled(bool value);
  std::function<void(TTimer&)> OnTimer;

 protected:
  friend class TComponent;
  explicit TTimer(TComponent* owner);
  void BeforeDestruction() override;

 private:
  void Update();
  void WindowTimer(WindowHandle, std::uintptr_t id) override;
  void WindowDestroyed(WindowHandle window) override;
  platform::TDesktop* fDesktop;
  WindowHandle fHandle = 0;
  std::uint32_t fInterval = 1000;
  bool fEnabled = true;
};

// --- frame ----------------------------------------------------------------------

// A container for a group of controls that is placed into a form or another
// control as one.
class TFrame : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "TFrame"; }

 protected:
  friend class TComponent;
  explicit TFrame(TComponent* owner) : TCustomBorderedControl(owner) {}
};

// --- save dialog ----------------------------------------------------------------

// The save dialog could not be shown (not a cancel).
class ESaveDialogError : public std::runtime_error {
 public:
  ESaveDialogError(const std::string& message, std::uint32_t code)
      : std::runtime_error(message), fCode(code) {}
  std::uint32_t Code() const noexcept { return fCode; }

 private:
  std::uint32_t fCode;
};

class TSaveDialog : public TComponent {
 public:
  const char* ClassName() const override { return "TSaveDialog"; }

  std::string Title;
  // The extension given to a chosen name that has none; "csv", ".csv" and
  // "*.csv" all mean "csv".
  std::string DefaultExt;
  // "description|pattern|description|pattern...".
  std::string Filter;
  int FilterIndex = 1;
  // The proposed name before Execute, the chosen one after it.
  std::string FileName;
  std::string InitialDir;

  // Asks for the file: true when one was chosen (FileName and FilterIndex
  // hold the choice), false when the user cancelled. Throws ESaveDialogError
  // when the dialog could not be shown. The owner window is the active one.
  // The platform's save-dialog service answers; while none was set and the
  // application's main form is visible, a WindowSaveDialogs form does.
  bool Execute();

 protected:
  friend class TComponent;
  explicit TSaveDialog(TComponent* owner) : TComponent(owner) {}
};

// The save dialog as a modal form on the desktop: the title as caption, the
// file name in an edit box (the proposed name to start, selected), the type
// the name's extension picks from the filter, OK (the default button, only
// while a name is typed) and Cancel (Esc). A name without a folder goes into
// the request's initial folder when it has one. The filter index answered is
// that of the first pair whose pattern ("*.ext", several separated by ";")
// matches the name's extension in any case, else the request's. Cancel or
// closing the form answers nullopt with ERROR_CANCELLED. Asking whether to
// replace an existing file is left to the caller. UI thread only.
class WindowSaveDialogs : public platform::SaveDialogService {
 public:
  std::optional<platform::SaveDialogAnswer> Execute(
      const platform::SaveDialogRequest& request) override;
};

}  // namespace tarvo
