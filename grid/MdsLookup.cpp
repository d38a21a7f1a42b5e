/*
 * Builds a lookup combo box out of three layers. An edit tracks whether the mouse is inside it, a
 * button paints a themed or classic drop-down arrow, and a combo edit places that button beside a
 * narrowed text area and opens or closes a list. TCustomMdsLookupCombo binds to a list view
 * through TMdsLookupLink and looks up its key value in the view. It keeps the matched record's row
 * index in step with the view's row events and shows that record's text. A TMdsPopupGrid over the
 * same view serves as the drop-down, and typed, pasted or deleted text is located in the view.
 * Change notifications are gathered by TChangeBatch and BeginChanges/LeaveChanges, and can be
 * delayed by timer 1.
 */
#include "grid/MdsLookup.h"

#include <algorithm>
#include <array>
#include <exception>

#include "host/tvDataTypes.h"
#include "host/tvDataVariant.h"
#include "platform/core/Text.h"
#include "platform/ui/WindowServices.h"

namespace tarvo {

namespace {

using platform::TBrush;
using platform::TPen;

// Each table lists the stored identifiers in enum order: WriteProperties indexes a table by the
// enum value and ReadProperty casts the loaded index back, so an entry out of order would store or
// load the wrong value.
const char* const kStyleNames[] = {"lcsDropDown", "lcsDropDownList"};
const char* const kDropDownAlignNames[] = {"daLeft", "daRight", "daCenter"};
const char* const kEditAlignmentNames[] = {"eaLeft", "eaRight", "eaCenter"};
const char* const kCharCaseNames[] = {"ecNormal", "ecUpperCase", "ecLowerCase"};

// Columns whose empty text means null: numbers, dates and times.
bool EmptyIsNull(const TMdsColumn* column) {
  if (!column) return false;
  const int code = column->GetTypeCode();
  // Boolean columns are excluded before the group test, so an empty text typed for them stays a
  // string rather than becoming null.
  return code != mtcBoolean &&
         (TypeGroup(code) == TMdsTypeGroup::Numeric || TypeGroup(code) == TMdsTypeGroup::DateTime);
}

// A change batch that closes also when the work inside fails.
class TChangeBatch {
 public:
  explicit TChangeBatch(TCustomMdsLookupCombo& combo) : fCombo(combo) { fCombo.BeginChanges(); }
  // LeaveChanges fires a single Change for every call counted while the lock was held, once the
  // outermost batch closes; being a destructor, it also runs when the work inside throws.
  ~TChangeBatch() { fCombo.LeaveChanges(); }
  TChangeBatch(const TChangeBatch&) = delete;
  TChangeBatch& operator=(const TChangeBatch&) = delete;

 private:
  TCustomMdsLookupCombo& fCombo;
};

// Sets a flag for the lifetime of the guard and puts the old value back.
class TFlagGuard {
 public:
  // The old value is read before the new one is written, so nested guards on the same flag restore
  // in reverse order back to the original.
  TFlagGuard(bool& flag, bool value) : fFlag(flag), fOld(flag) { fFlag = value; }
  ~TFlagGuard() { fFlag = fOld; }
  TFlagGuard(const TFlagGuard&) = delete;
  TFlagGuard& operator=(const TFlagGuard&) = delete;

 private:
  bool& fFlag;
  bool fOld;
};

}  // namespace

// --- edit that tracks the mouse -----------------------------------------------------

int TCustomTarvoEdit::GetTextHeight() {
  TCanvas& canvas = Canvas();
  ApplyFont(canvas, Font());
  // "Wg" is measured after applying the control's font, so the height covers both a capital and a
  // descender in that font.
  return canvas.TextHeight("Wg");
}

void TCustomTarvoEdit::MouseEnter() {
  // The flag is set before DoMouseEnter runs, so an override that repaints (as the combo edit does
  // for its button) already sees MouseInside() as true.
  fMouseInside = true;
  DoMouseEnter();
}

void TCustomTarvoEdit::MouseLeave() {
  fMouseInside = false;
  DoMouseLeave();
}

void TCustomTarvoEdit::DoMouseEnter() {
  // The base edit's own enter handling; overrides of DoMouseEnter call this first and then add
  // their repaint.
  TCustomEdit::MouseEnter();
}

void TCustomTarvoEdit::DoMouseLeave() {
  TCustomEdit::MouseLeave();
}

// --- drop-down button -------------------------------------------------------------------

TTarvoComboButton::TTarvoComboButton(TComponent* owner) : TCustomBorderedControl(owner) {
  // The button never takes the focus, which stays with the edit it belongs to.
  SetTabStop(false);
  SetBorderStyle(bsNone);
  SetCursor(platform::crArrow);
}

void TTarvoComboButton::SetFlat(bool value) {
  // An unchanged value returns before Invalidate, so setting the same style causes no repaint.
  if (value == fFlat) return;
  fFlat = value;
  Invalidate();
}

platform::TThemedState TTarvoComboButton::State() const {
  // The checks run in priority order: disabled (the button or its parent), then pressed, then hot,
  // then normal. A disabled parent makes the button look disabled even when it is enabled itself.
  if (!Enabled() || (Parent() && !Parent()->Enabled())) return platform::tsDisabled;
  if (fIsPressed) return platform::tsPressed;
  const auto* edit = dynamic_cast<const TCustomTarvoEdit*>(Parent());
  // Hot also applies while the pointer is anywhere over the parent edit, so the whole combo lights
  // up together.
  if (fMouseOver || (edit && edit->MouseInside())) return platform::tsHot;
  return platform::tsNormal;
}

void TTarvoComboButton::Paint() {
  TCanvas& canvas = Canvas();
  const TRect r = ClientRect();
  const platform::TThemedState state = State();
  // With visual styles the themed painter draws the whole button and the classic drawing below is
  // skipped.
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
  // A flat or pushed button gets a single shadow frame. Otherwise a 3D edge is drawn: highlight on
  // the left and top, dark shadow on the outer right and bottom, and shadow one pixel inside them.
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
  // Example: w=17, h=21, not pushed gives cx=8, cy=8; pushed moves both by one, to 9 and 9.
  const int cx = w / 2 + shift, cy = h / 2 - 2 + shift;
  auto arrow = [&](TColor c, int dx) {
    // Row i runs from cx-3+i toward cx+4-i at height cy+i, narrowing by two pixels per row over
    // four rows; dx shifts the whole triangle for the embossed copy.
    for (int i = 0; i < 4; ++i) line(c, cx - 3 + i + dx, cy + i + dx, cx + 4 - i + dx, cy + i + dx);
  };
  if (state == platform::tsDisabled) {
    // Disabled look: a highlight copy one pixel down and right, then the gray arrow over it,
    // giving an etched arrow.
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
  // Update paints at once, so the pressed look follows the pointer during a drag without waiting
  // for the next paint cycle.
  Update();
}

void TTarvoComboButton::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  TCustomBorderedControl::MouseDown(button, shift, x, y);
  // Tracking starts only for the left button on an enabled button. From then on, pressed means the
  // pointer is inside the client rectangle, and MouseMove updates it as the pointer leaves and
  // returns.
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
    // Tracking and the pressed look are cleared before the base handler runs.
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
  // When the mouse capture is taken away, tracking stops so the button is not left drawn pressed.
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
  // The button is created only after the base edit is built, and UpdateEditRect returns early
  // while fButton is null, so layout calls made before this point do nothing.
  fButton = TComponent::Create<TTarvoComboButton>(this);
  fButton->SetParent(this);
  fButton->OnClick = [this](TCustomBorderedControl&) { ButtonClicked(); };
  UpdateEditRect();
}

bool TCustomTarvoComboEdit::ListAvailable() {
  // The base answer is that a list exists; UpdateButtonStatus enables the button on it.
  return true;
}

// A no-op here; the lookup combo overrides it, and ButtonClicked, KeyDown, DoExit and CancelMode
// all go through it.
void TCustomTarvoComboEdit::CloseUp(bool) {}

void TCustomTarvoComboEdit::DropDown() {}

void TCustomTarvoComboEdit::SelectAll() {
  // Selects the whole text, from position 0 to its length.
  SetSelection(Model().Length(), 0);
}

void TCustomTarvoComboEdit::SetRightToLeft(bool value) {
  if (value == fRightToLeft) return;
  fRightToLeft = value;
  UpdateEditRect();
}

TRect TCustomTarvoComboEdit::CalcDropRect() const {
  // The button is as wide as the system's vertical scroll bar.
  const int bw = Desktop().GetSystemMetric(platform::SM_CXVSCROLL);
  const int cw = ClientWidth(), ch = ClientHeight();
  if (fRightToLeft) return {-1, -1, bw, ch + 1};
  // The button sticks out one pixel past the client area on three sides. Example: client width 120
  // and scroll width 17 give {104, -1, 121, height+1}; right to left gives {-1, -1, 17, height+1}.
  return {cw - bw + 1, -1, cw + 1, ch + 1};
}

TRect TCustomTarvoComboEdit::CalcEditRect() const {
  const int bw = Desktop().GetSystemMetric(platform::SM_CXVSCROLL);
  const TRect c = ClientRect();
  if (fRightToLeft) return {c.Left + bw, c.Top, c.Right, c.Bottom};
  // The text area is the client rectangle minus the button's width on the button's side, so typed
  // text never runs under the button.
  return {c.Left, c.Top, c.Right - bw, c.Bottom};
}

void TCustomTarvoComboEdit::UpdateEditRect() {
  if (!fButton) return;
  const TRect b = CalcDropRect();
  fButton->SetBounds(b.Left, b.Top, b.Width(), b.Height());
  SetFormattingRect(CalcEditRect(), false);
  // After the formatting rectangle shrinks, the caret is scrolled back into view.
  ScrollCaret();
}

void TCustomTarvoComboEdit::UpdateButtonStatus() {
  // The button is enabled only while the edit is enabled and either designing or ListAvailable
  // answers true.
  if (fButton) fButton->SetEnabled(Enabled() && (IsDesigning() || ListAvailable()));
}

bool TCustomTarvoComboEdit::OwnsWindow(WindowHandle window) {
  if (!window) return false;
  // A null handle owns nothing. The control's own window and its child windows are checked first
  // through the desktop.
  if (HandleAllocated() && (Handle() == window || Desktop().IsChild(Handle(), window))) return true;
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
  // The focus is taken first, so the list opens with the edit focused and DoExit does not run
  // afterwards and close it.
  if (!Focused() && CanFocus()) SetFocus();
  if (fIsDropped)
    CloseUp(false);
  else
    DropDown();
}

void TCustomTarvoComboEdit::CreateWnd() {
  TCustomTarvoEdit::CreateWnd();
  // The formatting rectangle belongs to the window, so it is applied again once the window exists.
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
  // The base handler runs first. Alt+Up or Alt+Down then toggles the list, and the key is zeroed
  // so later handlers ignore it.
  if ((key == platform::VK_UP || key == platform::VK_DOWN) && (shift & platform::ssAlt)) {
    if (fIsDropped)
      CloseUp(false);
    else
      DropDown();
    key = 0;
  }
}

void TCustomTarvoComboEdit::KeyPress(char32_t& ch) {
  // Return and Tab are dropped unless fWantReturns or fWantTabs ask for them; a line feed is
  // dropped in every case.
  if ((ch == U'\r' && !fWantReturns) || (ch == U'\t' && !fWantTabs) || ch == U'\n') ch = 0;
  TCustomTarvoEdit::KeyPress(ch);
}

std::uint32_t TCustomTarvoComboEdit::DialogCode(TVirtualKey key) {
  std::uint32_t code = TCustomTarvoEdit::DialogCode(key);
  // While the list is open every key is requested, so Enter, Escape and the arrows reach the
  // control rather than the dialog.
  if (fIsDropped) code |= platform::DLGC_WANTALLKEYS;
  return code;
}

void TCustomTarvoComboEdit::DoEnter() {
  // The flag is set before Invalidate, so the repaint sees the focus.
  fIsFocused = true;
  Invalidate();
  TCustomTarvoEdit::DoEnter();
}

void TCustomTarvoComboEdit::DoExit() {
  fIsFocused = false;
  // Losing the focus closes the list without accepting its row.
  CloseUp(false);
  Invalidate();
  TCustomTarvoEdit::DoExit();
}

void TCustomTarvoComboEdit::CancelMode(WindowHandle sender) {
  TCustomTarvoEdit::CancelMode(sender);
  // The list stays open when the capture passes to one of the combo's own windows, such as its
  // pop-up grid; any other window closes it.
  if (!OwnsWindow(sender)) CloseUp(false);
}

void TCustomTarvoComboEdit::DoMouseEnter() {
  TCustomTarvoEdit::DoMouseEnter();
  // Under visual styles the button's hot look depends on the edit's MouseInside, so the button is
  // repainted when the pointer crosses the edit.
  if (platform::VisualStylesEnabled() && fButton) fButton->Invalidate();
}

void TCustomTarvoComboEdit::DoMouseLeave() {
  TCustomTarvoEdit::DoMouseLeave();
  if (platform::VisualStylesEnabled() && fButton) fButton->Invalidate();
}

// --- multi-select text -------------------------------------------------------------------

std::string FormatMultiSelect(std::string_view format, int count) {
  // The format is the user's text, not a printf format: only "%d" and "%%"
  // mean something, so "%s" or "%n" can never read arguments that are not
  // there.
  std::string out;
  out.reserve(format.size() + 8);
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Example: "%d of list (100%%)" with count 3 gives "3 of list (100%)". A '%' followed by any
    // other character, or at the very end, is copied unchanged.
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 'd') {
        out += std::to_string(count);
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

// --- link ---------------------------------------------------------------------------------

void TMdsLookupLink::ViewEvent(const TMdsViewEvent& event) {
  // Every list event goes to the combo, which passes single-row events to FollowRow.
  fLookup->HandleListEvent(event);
}

void TMdsLookupLink::ViewDestroyed() {
  // The view is gone, so the combo drops its column pointers and row.
  fLookup->ListGone();
}

// --- popup grid ---------------------------------------------------------------------------

TMdsPopupGrid::TMdsPopupGrid(TComponent* owner, TCustomMdsLookupCombo* combo)
    : TCustomMdsGrid(owner), fComboBox(combo) {}

void TMdsPopupGrid::AfterConstruction() {
  TCustomMdsGrid::AfterConstruction();
  // The grid starts hidden and without a tab stop. Its options include tgoHideSort, so Sortable()
  // answers false until SetSortable, which matches the stored default.
  SetPopupChild(true);
  SetVisible(false);
  SetTabStop(false);
  SetBorderStyle(bsSingle);
  SetCtl3D(false);
  SetOptions({tgoColLines, tgoRowLines, tgoHideSort, tgoSearchable});
  Header().SetOptions({thoVisible, thoWordWrap});
}

void TMdsPopupGrid::CreateParams(platform::TCreateParams& params) {
  TCustomMdsGrid::CreateParams(params);
  // Pop-up, tool-window, topmost and no-activate styles let the list float above other windows
  // while the form stays active; the tab stop style is removed.
  params.Style |=
      platform::wsPopup | platform::wsToolWindow | platform::wsTopmost | platform::wsNoActivate;
  params.Style &= ~platform::wsTabStop;
}

void TMdsPopupGrid::DoEnter() {
  TCustomMdsGrid::DoEnter();
  // When the focus lands on the list, a kFocusBack message is posted rather than moving the focus
  // inside DoEnter, so the focus change in progress finishes first.
  if (fComboBox && fComboBox->CanFocus() && HandleAllocated()) PostMessage(kFocusBack, 0, 0);
}

std::intptr_t TMdsPopupGrid::WindowProc(std::uint32_t message, std::uintptr_t wParam,
                                        std::intptr_t lParam) {
  if (message == kFocusBack) {
    // The combo is checked again because the message arrives later: it may be destroying or no
    // longer able to take the focus.
    if (fComboBox && !fComboBox->IsDestroying() && fComboBox->CanFocus()) fComboBox->SetFocus();
    return 0;
  }
  return TCustomMdsGrid::WindowProc(message, wParam, lParam);
}

void TMdsPopupGrid::RebuildColumns() {
  // LaunchLayout and FinishLayout bracket the rebuild. The catch calls FinishLayout before
  // rethrowing, so a failing column does not leave the layout suspended.
  LaunchLayout();
  try {
    Columns().Clear();
    if (fComboBox) {
      // One grid column per list column, in fColumnList order and bound by name; without a combo,
      // or with an empty list, the grid ends up with no columns.
      for (TMdsColumn* column : fComboBox->fColumnList) {
        TMdsGridColumn* c = Columns().AddColumn();
        TTarvoColumnOptions options{tcoVisible};
        if (!Options().Contains(tgoHideSort)) options.Include(tcoClickable);
        c->SetOptions(options);
        c->SetMapping(column->GetName());
      }
    }
  } catch (...) {
    FinishLayout();
    throw;
  }
  FinishLayout();
}

void TMdsPopupGrid::FocusRow(int row) {
  // Rows outside the grid are ignored. The focused column is kept, or column 0 when none is
  // focused.
  if (row < 0 || row >= RowCount()) return;
  const int col = std::max(0, FocusedCell.X);
  MoveFocusTo({col, row}, true, {smAnchor, smClear, smSelect});
  // The layout is brought up to date before the row's bounds are read, so the scroll offset uses
  // current geometry.
  UpdateLayout();
  // The row at the top of the view, or at its bottom when the list is above
  // the edit (its bottom line on the bottom of the content area).
  const TRect bounds = GetVirtualRowBounds(row);
  const int body = ContentArea.Height() - AxisY.FixedBound;
  // Example: a row spanning 200..218, line extent 1 and a body 150 high give a dropped-up offset
  // of 218+1-150 = 69, showing the row on the bottom line; otherwise the offset is 200. Negative
  // offsets are clamped to 0.
  const int offset = DroppedUp ? bounds.Bottom + AxisY.LineExtent - body : bounds.Top;
  SetScrollPos({ScrollPos().X, std::max(0, offset)});
}

// --- lookup combo -------------------------------------------------------------------------

TCustomMdsLookupCombo::TCustomMdsLookupCombo(TComponent* owner)
    : TCustomTarvoComboEdit(owner), fListLink(std::make_unique<TMdsLookupLink>(this)) {}

TCustomMdsLookupCombo::~TCustomMdsLookupCombo() = default;

void TCustomMdsLookupCombo::AfterConstruction() {
  TCustomTarvoComboEdit::AfterConstruction();
  // The grid is owned by the combo and parented to it. Its cell clicks and check marks come back
  // to GridCellClicked and GridRowChecked.
  fPopupGrid = TComponent::Create<TMdsPopupGrid>(this, this);
  fPopupGrid->SetParent(this);
  fPopupGrid->OnClickCell = [this](TCustomTarvoGrid&, TPoint cell) { GridCellClicked(cell); };
  fPopupGrid->OnRowChecked = [this](TCustomTarvoGrid&, int index) { GridRowChecked(index); };
}

void TCustomMdsLookupCombo::Notification(TPersistent* sender, TOperation operation) {
  TCustomTarvoComboEdit::Notification(sender, operation);
  // A grid that is being removed is forgotten, which is why CloseUp checks fPopupGrid for null.
  if (operation == opRemove && sender == fPopupGrid) fPopupGrid = nullptr;
}

void TCustomMdsLookupCombo::BeforeDestruction() {
  // Timer 1 is stopped and the pending flag cleared, so no delayed change fires on a dying combo.
  // Unlinking the view stops further list events.
  if (HandleAllocated()) KillTimer(1);
  fChangeTimer = false;
  fListLink->SetView(nullptr);
  TCustomTarvoComboEdit::BeforeDestruction();
}

// --- list ---------------------------------------------------------------------------------

void TCustomMdsLookupCombo::SetListSource(TMdsView* view) {
  // Setting the same view does nothing. A new view is linked and treated like an opened event,
  // which points the grid at it and rebuilds the list information.
  if (view == ListSource()) return;
  try {
    fListLink->SetView(view);
    TMdsViewEvent opened;
    opened.Kind = mveOpened;
    HandleListEvent(opened);
  } catch (...) {
    // On failure both the combo and the grid are unlinked and the information is rebuilt for no
    // view, so no half-bound state is left before rethrowing.
    fListLink->SetView(nullptr);
    fPopupGrid->SetView(nullptr);
    UpdateListInfo();
    throw;
  }
}

void TCustomMdsLookupCombo::ListGone() {
  // The view died: its columns and records went with it.
  fKeyColumn = fListColumn = nullptr;
  fColumnList.clear();
  fListActive = false;
  fRowIndex = -1;
  if (!IsDestroying()) UpdateListInfo();
}

void TCustomMdsLookupCombo::HandleListEvent(const TMdsViewEvent& event) {
  // Nothing is followed while the combo is destroying.
  if (IsDestroying()) return;
  switch (event.Kind) {
    case mveOpened:
      // The grid shows the same view the combo looks keys up in.
      fPopupGrid->SetView(ListSource());
      UpdateListInfo();
      break;
    case mveReloaded:
    case mveColumnsChanged:
      UpdateListInfo();
      break;
    case mveInserted:
    case mveDeleted:
    case mveMoved:
    case mveChanged:
      // The popup grid follows single rows itself; the value's row index
      // follows them here, so that it keeps naming the value's record.
      FollowRow(event);
      // Returns without the Invalidate below; FollowRow repaints through the edit text when
      // needed.
      return;
  }
  Invalidate();
}

void TCustomMdsLookupCombo::FollowRow(const TMdsViewEvent& event) {
  // Flagged events come inside a freeze, which ends with a reload.
  if (fRowIndex < 0 || event.NotForDisplay || !fListActive) return;
  int row = fRowIndex;
  switch (event.Kind) {
    case mveInserted:
      // Example: the value on row 5 and an insert at 5 move the value to row 6; an insert at 6
      // leaves it on 5.
      if (event.NewIndex <= row) ++row;
      break;
    case mveDeleted:
      if (event.OldIndex == row) {
        // The value's record goes: no row any more (and no key in the list
        // style), as if the key had been looked up again.
        fRowIndex = -1;
        // When the value's record is deleted, the list style also drops the key. The batch then
        // fires a Change once, except with check boxes.
        if (fStyle == lcsDropDownList) fKeyValue = Variant();
        TChangeBatch batch(*this);
        if (!CheckBoxes()) Change();
        UpdateEditText();
        return;
      }
      if (event.OldIndex < row) --row;
      break;
    case mveMoved:
      // A move of the value's own row takes the new index. Otherwise the move counts as a removal
      // then an insertion. Example: row 5 with a move 2 to 7 gives 4; a move 8 to 3 gives 6.
      if (event.OldIndex == row) {
        row = event.NewIndex;
      } else {
        if (event.OldIndex < row) --row;
        if (event.NewIndex <= row) ++row;
      }
      break;
    default:
      break;
  }
  fRowIndex = row;
  TMdsRecord* record = CurrentRow();
  // The adjusted row must still hold the key. A missing record or a different key (the key was
  // edited) sends the combo to look the key up again; a change to the value's own record only
  // refreshes the text.
  if (!record || !VarEqual(record->GetDataC(fKeyColumn), fKeyValue)) {
    // The record's key was edited: look the key up again.
    UpdateKeyValue();
  } else if (record == event.Record) {
    TChangeBatch batch(*this);
    UpdateEditText();  // its text may have changed
  }
}

void TCustomMdsLookupCombo::SetKeyField(std::string_view value) {
  // Each of these setters rebuilds the list information only when the value actually changes.
  if (value == fKeyField) return;
  fKeyField = value;
  UpdateListInfo();
}

void TCustomMdsLookupCombo::SetListFields(std::string_view value) {
  if (value == fListFields) return;
  fListFields = value;
  UpdateListInfo();
}

void TCustomMdsLookupCombo::SetListIndex(int value) {
  if (value == fListIndex) return;
  fListIndex = value;
  UpdateListInfo();
}

void TCustomMdsLookupCombo::UpdateListInfo() {
  // The list is active only with an open view that has a table, a non-empty KeyField, a key column
  // found by it and at least one list column found.
  fListActive = false;
  fKeyColumn = nullptr;
  fListColumn = nullptr;
  fColumnList.clear();
  int n = 0;
  TMdsView* view = ListSource();
  if (view && view->GetOpen() && view->GetTable() && !fKeyField.empty()) {
    const TMdsColumns& columns = view->GetTable()->GetColumns();
    fKeyColumn = columns.Find(fKeyField);
    // Names are split on ';' and empty ones dropped, and names not found in the table are skipped.
    // With no names left, the key field itself is listed. Example: "Name;;Code" lists Name and
    // Code.
    std::vector<std::string> names = Split(fListFields, ';');
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return name.empty(); }),
                names.end());
    if (names.empty()) names.push_back(fKeyField);
    for (const std::string& name : names)
      if (TMdsColumn* column = columns.Find(name)) fColumnList.push_back(column);
    if (fKeyColumn && !fColumnList.empty()) {
      const int count = static_cast<int>(fColumnList.size());
      // A ListIndex outside the list falls back to the first column. Example: two columns and
      // ListIndex 5 show column 0; -1 also indexes 0 here, while RecordText joins every column for
      // it.
      fListColumn = fColumnList[static_cast<std::size_t>(
          fListIndex >= 0 && fListIndex < count ? fListIndex : 0)];
      fListActive = true;
      n = view->GetRecordCount();
    } else {
      fKeyColumn = nullptr;
      fColumnList.clear();
    }
  }
  // Example: a default of 8 with 20 records gives 20; an inactive list counts 0 records and gives
  // 8.
  if (fAutoDropDownCount) fDropDownCount = std::max(fDefaultDropDownCount, n);
  fPopupGrid->RebuildColumns();
  if (fAutoAlignment) {
    TEditAlignment alignment = eaLeft;
    // The alignment follows a single shown column: Boolean is centred and numeric is
    // right-aligned. Several columns joined by ListIndex -1 stay left-aligned.
    if (fListColumn && !(fColumnList.size() > 1 && fListIndex < 0)) {
      const int code = fListColumn->GetTypeCode();
      if (code == mtcBoolean)
        alignment = eaCenter;
      else if (MdsIsNumericType(code))
        alignment = eaRight;
    }
    SetAlignment(alignment);
  }
  UpdateButtonStatus();
  // UpdateKeyValue marks the edit modified. Refreshing the key after a list change is not the
  // user's edit, so the old modified state is restored.
  const bool modified = Modified();
  {
    TChangeBatch batch(*this);
    // fUpdating makes UpdateRowIndex compare key values instead of row indexes, so a reload that
    // only moves the value's record reports no change.
    TFlagGuard updating(fUpdating, true);
    // In the free-text style without LocateKeys, a value that had no row is not searched in the
    // new list and stays unmatched.
    TFlagGuard unassigned(fKeyUnassigned, fStyle == lcsDropDown && !fLocateKeys && fRowIndex < 0);
    UpdateKeyValue();
  }
  if (Modified() != modified) SetModified(modified);
  Invalidate();
}

// --- value --------------------------------------------------------------------------------

Variant TCustomMdsLookupCombo::KeyValue() const {
  // Outside design mode the key is empty unless a record matched it.
  return IsDesigning() || fRowIndex >= 0 ? fKeyValue : Variant();
}

void TCustomMdsLookupCombo::SetKeyValue(const Variant& value) {
  fKeyValue = value;
  {
    // fExactRow makes Change report at once instead of through the delay timer.
    TFlagGuard exact(fExactRow, true);
    UpdateKeyValue();
  }
  if (HandleAllocated()) SelectAll();
}

Variant TCustomMdsLookupCombo::Value() const {
  // With a matched row the key is returned. Without one, the list style returns an empty string
  // and the free-text style returns the edit's text.
  if (IsDesigning() || fRowIndex >= 0) return fKeyValue;
  if (fStyle == lcsDropDownList) return Variant(std::string());
  return Variant(Text());
}

void TCustomMdsLookupCombo::SelectValue(const Variant& key) {
  // fSelecting lets UpdateRowIndex move the open list's focus to the found row. Both it and
  // fExactRow (which callers such as CloseUp may have set) are cleared afterwards, and the catch
  // also clears them when the lookup throws.
  fSelecting = true;
  try {
    fKeyValue = key;
    UpdateKeyValue();
  } catch (...) {
    fExactRow = fSelecting = false;
    throw;
  }
  fExactRow = fSelecting = false;
}

TMdsRecord* TCustomMdsLookupCombo::CurrentRow() const {
  TMdsView* view = ListSource();
  // The row index is checked against the current record count, so a stale index yields nullptr
  // instead of reading past the records.
  if (!fListActive || fRowIndex < 0 || !view || fRowIndex >= view->GetRecordCount()) return nullptr;
  return view->GetRecords().Item(fRowIndex);
}

void TCustomMdsLookupCombo::UpdateKeyValue() {
  // The batch makes the row update and the text update report a single Change between them.
  SetModified(true);
  TChangeBatch batch(*this);
  UpdateRowIndex();
  UpdateEditText();
}

void TCustomMdsLookupCombo::BeginChanges() {
  ++fChangeLock;
}

void TCustomMdsLookupCombo::LeaveChanges() {
  if (fChangeLock > 0) --fChangeLock;
  if (fChangeLock == 0 && fChangeCount > 0) {
    // The count is reset before Change runs; the lock is already 0 then, so that Change reports
    // instead of being counted again.
    fChangeCount = 0;
    Change();
  }
}

void TCustomMdsLookupCombo::UpdateRowIndex() {
  const int oldIndex = fRowIndex;
  // Taken through KeyValue(), so it is empty when there was no row.
  const Variant oldKey = KeyValue();
  TMdsView* view = ListSource();
  if (!fListActive || !view || fKeyValue.IsEmpty() || fKeyUnassigned) {
    fRowIndex = -1;
    // Without a list, a key or an assigned key there is no row; in check-box mode every check mark
    // is cleared too, and an open list repaints.
    if (CheckBoxes() && CheckList()) {
      CheckList()->Clear();
      if (fIsDropped) fPopupGrid->Invalidate();
    }
  } else {
    // Example: an empty text key on an integer key column becomes null and is searched as null.
    if (EmptyIsNull(fKeyColumn) && VarToStr(fKeyValue).empty()) fKeyValue = Variant::Null();
    const int count = view->GetRecordCount();
    int row = -1;
    // A hint that still holds the key wins, which picks the exact record clicked or located when
    // keys repeat. Otherwise the view is searched, and a search that throws counts as no match.
    if (fRowIndexHint >= 0 && fRowIndexHint < count &&
        VarEqual(view->GetRecords().Item(fRowIndexHint)->GetDataC(fKeyColumn), fKeyValue)) {
      row = fRowIndexHint;
    } else {
      try {
        row = view->Find(&fKeyValue, 0, fKeyColumn->GetName());
      } catch (const std::exception&) {
        row = -1;  // a key that the view cannot search for matches nothing
      }
    }
    fRowIndex = row;
    // The list style keeps no unmatched key. A match found while selecting with the list open also
    // moves the list's focus there.
    if (fRowIndex < 0 && fStyle == lcsDropDownList)
      fKeyValue = Variant();
    else if (fRowIndex >= 0 && fIsDropped && fSelecting)
      fPopupGrid->FocusRow(fRowIndex);
  }
  if (!CheckBoxes()) {
    // Example: after a reload the record moves from row 3 to row 5 with the same key. Under
    // fUpdating that is no change; from a user's pick the index change counts.
    const bool changed = fUpdating ? !VarEqual(oldKey, KeyValue()) : fRowIndex != oldIndex;
    if (changed) {
      Change();
    } else if (fChangeTimer && HandleAllocated()) {
      // With no change but a delayed one pending, the timer is started again, pushing that report
      // back by a further fChangeDelay.
      SetTimer(1, fChangeDelay);
    }
  }
  // The hint serves one lookup only.
  fRowIndexHint = -1;
}

std::string TCustomMdsLookupCombo::RecordText(TMdsRecord* record, bool keepThousands) const {
  // ListIndex below 0 joins every list column's text with single spaces.
  if (fListIndex < 0) {
    std::string text;
    for (std::size_t i = 0; i < fColumnList.size(); ++i) {
      if (i) text += ' ';
      text += record->Format(fColumnList[i]);
    }
    return text;
  }
  std::string text = record->Format(fListColumn);
  if (!keepThousands && MdsIsNumericType(fListColumn->GetTypeCode())) {
    // The data layer writes numbers with "." as the decimal point and no
    // group separators; a locale whose group separator is "." must not lose
    // the decimal point here.
    const std::string sep = platform::LocaleSeparators().Thousand;
    if (!sep.empty() && sep != ".") {
      // Each occurrence of the separator is erased, and the search resumes at the same position
      // because the following text shifts left into it.
      for (std::size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, at))
        text.erase(at, sep.size());
    }
  }
  return text;
}

void TCustomMdsLookupCombo::UpdateEditText() {
  std::string text;
  if (IsDesigning()) {
    // At design time the key is shown, or the component's name when no key is set.
    text = fKeyValue.IsEmpty() ? Name() : VarToStr(fKeyValue);
  } else if (CheckBoxes()) {
    TMdsView* view = ListSource();
    TMdsGridBookmarks* checks = CheckList();
    const int checked = checks ? checks->Count() : 0;
    if (fListColumn && view && checked > 0) {
      // Example: 3 checked records with format "%d chosen" show "3 chosen". A single check, or an
      // empty format, lists the checked records' texts in view order, joined by the locale's list
      // separator.
      if (checked > 1 && !fMultiSelectFmt.empty()) {
        text = FormatMultiSelect(fMultiSelectFmt, checked);
      } else {
        const std::string separator = platform::LocaleSeparators().List;
        for (TMdsRecord* record : view->GetRecords()) {
          if (!checks->Contains(record)) continue;
          if (!text.empty()) text += separator;
          text += RecordText(record, true);
        }
      }
    }
  } else if (fRowIndex < 0) {
    // An unmatched key is shown as its own text, except in the list style with no key, which shows
    // nothing.
    if (!(fStyle == lcsDropDownList && fKeyValue.IsEmpty())) text = VarToStr(fKeyValue);
  } else if (TMdsRecord* record = CurrentRow(); record && fListColumn) {
    text = RecordText(record, fThousands);
  }
  // Setting the text it already has would move the caret.
  if (text != Text()) SetText(text);
}

// --- change reporting ---------------------------------------------------------------------

void TCustomMdsLookupCombo::Change() {
  // The button state is refreshed on every call, even one that is only counted.
  UpdateButtonStatus();
  // Inside a batch the change is only counted; LeaveChanges reports it once the batch closes.
  if (fChangeLock > 0) {
    ++fChangeCount;
    return;
  }
  if (IsLoading() || IsDestroying()) return;
  // With a delay and a window, the report waits for timer 1 and fChangeTimer marks it pending. An
  // exact pick reports at once.
  if (!fExactRow && fChangeDelay > 0 && HandleAllocated()) {
    SetTimer(1, fChangeDelay);
    fChangeTimer = true;
  } else {
    DoChange();
  }
}

void TCustomMdsLookupCombo::DoChange() {
  // The pending timer is stopped first, so a change reported directly is not reported a second
  // time by the timer.
  KillTimer(1);
  fChangeTimer = false;
  if (!IsLoading() && !IsDestroying()) TCustomTarvoComboEdit::Change();
}

void TCustomMdsLookupCombo::Timer(std::uintptr_t id) {
  if (id == 1) DoChange();
  TCustomTarvoComboEdit::Timer(id);
}

void TCustomMdsLookupCombo::Beep() {
  Desktop().Beep();
}

// --- settings -----------------------------------------------------------------------------

void TCustomMdsLookupCombo::SetStyle(TMdsLookupComboStyle value) {
  if (value == fStyle) return;
  fStyle = value;
  // Check boxes need the list style, so leaving it turns them off. The key is then looked up again
  // because the list style drops unmatched keys.
  if (fStyle != lcsDropDownList) SetCheckBoxes(false);
  UpdateKeyValue();
}

bool TCustomMdsLookupCombo::CheckBoxes() const {
  return fPopupGrid && fPopupGrid->Options().Contains(tgoCheckboxes);
}

void TCustomMdsLookupCombo::SetCheckBoxes(bool value) {
  TTarvoGridOptions options = fPopupGrid->Options();
  if (value) {
    // Check boxes bring multi-select with them and force the list style. SetStyle then finds the
    // list style and does not call back here.
    options.Include(tgoCheckboxes).Include(tgoMultiSelect);
    fPopupGrid->SetOptions(options);
    SetStyle(lcsDropDownList);
  } else {
    options.Exclude(tgoCheckboxes).Exclude(tgoMultiSelect);
    fPopupGrid->SetOptions(options);
  }
}

bool TCustomMdsLookupCombo::ColumnsHeader() const {
  return fPopupGrid->Header().Options().Contains(thoVisible);
}

void TCustomMdsLookupCombo::SetColumnsHeader(bool value) {
  TTarvoHeaderOptions options = fPopupGrid->Header().Options();
  value ? options.Include(thoVisible) : options.Exclude(thoVisible);
  fPopupGrid->Header().SetOptions(options);
}

bool TCustomMdsLookupCombo::Sortable() const {
  return !fPopupGrid->Options().Contains(tgoHideSort);
}

void TCustomMdsLookupCombo::SetSortable(bool value) {
  TTarvoGridOptions options = fPopupGrid->Options();
  value ? options.Exclude(tgoHideSort) : options.Include(tgoHideSort);
  // Layout is suspended while the grid option and every existing column's clickable flag change;
  // RebuildColumns later reads tgoHideSort for new columns.
  fPopupGrid->LaunchLayout();
  try {
    fPopupGrid->SetOptions(options);
    for (int i = 0; i < fPopupGrid->Columns().Count(); ++i) {
      TMdsGridColumn* column = fPopupGrid->Columns().Items(i);
      TTarvoColumnOptions o = column->Options();
      value ? o.Include(tcoClickable) : o.Exclude(tcoClickable);
      column->SetOptions(o);
    }
  } catch (...) {
    fPopupGrid->FinishLayout();
    throw;
  }
  fPopupGrid->FinishLayout();
}

void TCustomMdsLookupCombo::SetDropDownCount(int value) {
  // Example: 0 becomes 1. The count is also recorded as the default that AutoDropDownCount grows
  // from.
  fDropDownCount = fDefaultDropDownCount = std::max(1, value);
}

void TCustomMdsLookupCombo::SetAutoDropDownCount(bool value) {
  if (value == fAutoDropDownCount) return;
  // The current count becomes the default before switching, and turning the option on grows the
  // count to the record count at once.
  fDefaultDropDownCount = fDropDownCount;
  fAutoDropDownCount = value;
  if (value) {
    TMdsView* view = ListSource();
    const int n = view && view->GetOpen() && !fKeyField.empty() ? view->GetRecordCount() : 0;
    fDropDownCount = std::max(fDefaultDropDownCount, n);
  }
}

void TCustomMdsLookupCombo::SetMultiSelectFmt(std::string_view value) {
  if (value == fMultiSelectFmt) return;
  fMultiSelectFmt = value;
  // The batch turns a Change caused by the new text into one report.
  TChangeBatch batch(*this);
  UpdateEditText();
}

void TCustomMdsLookupCombo::SetAlwaysShowTextHint(bool value) {
  if (value == fAlwaysShowTextHint) return;
  fAlwaysShowTextHint = value;
  Invalidate();
}

// --- drop-down ----------------------------------------------------------------------------

void TCustomMdsLookupCombo::DropDown() {
  // Only an active, writable, closed list opens, and only with the edit focused.
  if (!fListActive || ReadOnly() || fIsDropped) return;
  if (!Focused()) {
    if (!CanFocus()) return;
    SetFocus();
  }
  if (OnDropDown && !IsDestroying()) OnDropDown(*this);
  // OnDropDown may open, close or rebind the combo, so these are checked again after it.
  if (fIsDropped || !fListActive || IsDestroying()) return;  // the handler may have changed it

  TMdsPopupGrid& grid = *fPopupGrid;
  TTarvoGridOptions options = grid.Options();
  // Fit-width is switched off and widths reset to 0, so DesiredWidth measures natural widths;
  // fit-width comes back once the list is placed.
  grid.SetOptions(options.Exclude(tgoFitWidth));
  for (int i = 0; i < grid.Columns().Count(); ++i) grid.Columns().Items(i)->SetWidth(0);
  grid.SetColor(Color());
  grid.Font().Assign(Font());

  // A window and a current layout are needed before any size is measured.
  grid.HandleNeeded();
  grid.UpdateLayout();

  // Below the edit, as wide as asked.
  const TRect combo = Desktop().GetWindowRect(Handle());
  const int comboWidth = combo.Width();
  // A positive width is fixed, 0 means the combo's width, and a negative value means the wider of
  // the combo and the grid's desired width. Example: combo 150, desired 220 and -1 give 220.
  int width = fDropDownWidth > 0    ? fDropDownWidth
              : fDropDownWidth == 0 ? comboWidth
                                    : std::max(comboWidth, grid.DesiredWidth());
  TRect r{combo.Left, combo.Bottom, combo.Left + width, combo.Bottom};
  // Example: combo 150 and list 220 give an offset of -70 for daRight and -35 for daCenter,
  // widening to the left.
  if (fDropDownAlign == daRight) r = r.Offset(comboWidth - width, 0);
  if (fDropDownAlign == daCenter) r = r.Offset((comboWidth - width) / 2, 0);

  // Kept inside the work area of the monitor nearest to the edit.
  const TRect work = platform::MonitorFromPoint(Desktop(), {combo.Right, combo.Bottom}).WorkArea;
  // The list shifts left when past the right edge, then right when past the left edge; a list
  // wider than the work area is then cut at the right edge.
  if (r.Right > work.Right) r = r.Offset(work.Right - r.Right, 0);
  if (r.Left < work.Left) r = r.Offset(work.Left - r.Left, 0);
  if (r.Right > work.Right) r.Right = work.Right;
  grid.SetBounds(r.Left, r.Top, r.Width(), grid.Height());
  grid.UpdateLayout();

  const int step = std::max(1, grid.DefaultRowHeight + grid.AxisY.LineExtent);
  // Example: a work area 800 high, header 20 and step 19 fit 780/19 = 41 rows; a DropDownCount of
  // 8 gives 8.
  int count = std::max(0, std::min(fDropDownCount, (work.Height() - grid.AxisY.FixedBound) / step));
  int height = grid.GetDesiredHeight(count);
  r.Bottom = r.Top + height;
  grid.DroppedUp = false;
  auto inside = [&](int x, int y) {
    return x >= work.Left && x <= work.Right && y >= work.Top && y <= work.Bottom;
  };
  // Placement order: below at full height; above at full height; below, dropping rows down to a
  // third of the count; above, dropping rows until the top fits in the work area.
  if (!inside(r.Right, r.Bottom)) {
    // Above the edit.
    r.Bottom = combo.Top;
    r.Top = r.Bottom - height;
    grid.DroppedUp = true;
    if (!inside(r.Left, r.Top)) {
      // Below again, with down to a third of the rows.
      grid.DroppedUp = false;
      r.Top = combo.Bottom;
      const int least = count / 3;
      int rows = count;
      // Example: count 9 tries 9 rows down to 3 before giving up on below; count 0 stops at once.
      for (;; --rows) {
        r.Bottom = r.Top + grid.GetDesiredHeight(rows);
        if (inside(r.Right, r.Bottom) || rows <= least) break;
      }
      if (!inside(r.Right, r.Bottom)) {
        // Above with as many rows as fit.
        grid.DroppedUp = true;
        r.Bottom = combo.Top;
        rows = count;
        r.Top = r.Bottom - height;
        // Rows are removed one at a time until the top is inside the work area or no rows are
        // left.
        while (r.Top < work.Top && rows > 0) {
          --rows;
          r.Top = r.Bottom - grid.GetDesiredHeight(rows);
        }
      }
    }
  }
  grid.SetBounds(r.Left, r.Top, r.Width(), r.Height());
  grid.SetOptions(grid.Options().Include(tgoFitWidth));
  grid.SetVisible(true);
  if (grid.HandleAllocated()) Desktop().BringToFront(grid.Handle());

  // The row to show: the value's, else the first checked one, else the hint.
  TMdsView* view = ListSource();
  const int records = view ? view->GetRecordCount() : 0;
  int row = -1;
  // The row to show: the value's row, else the first checked record in view order, else the hint
  // clamped into range. Example: 10 records with hint -1 give 0, and hint 15 gives 9.
  if (fRowIndex >= 0) {
    row = fRowIndex;
  } else if (CheckBoxes() && CheckList() && CheckList()->Count() > 0 && view) {
    int index = 0;
    for (TMdsRecord* record : view->GetRecords()) {
      if (CheckList()->Contains(record)) {
        row = index;
        break;
      }
      ++index;
    }
  } else if (records > 0) {
    row = std::min(std::max(0, fRowIndexHint), records - 1);
  }
  fIsDropped = true;
  if (row >= 0) grid.FocusRow(row);  // an empty list focuses no row
  Invalidate();
  Update();
}

void TCustomMdsLookupCombo::CloseUp(bool accept) {
  if (!fIsDropped) return;
  // A grid already removed leaves only the flag to clear.
  if (!fPopupGrid) {  // the list went first while the combo is destroyed
    fIsDropped = false;
    return;
  }
  // Any mouse capture or tracking in the grid ends before the grid is hidden.
  fPopupGrid->CancelMode(0);
  fPopupGrid->SetVisible(false);
  fIsDropped = false;
  Invalidate();
  // With check boxes, closing never selects a key: the text is rebuilt from the check marks.
  if (CheckBoxes()) {
    {
      TChangeBatch batch(*this);
      UpdateEditText();
    }
    SelectAll();
  } else if (accept) {
    // Accepting needs a record under the list's focus: without one (an empty
    // list) the list closes as not accepting.
    const int current = fPopupGrid->Current().Y;
    TMdsRecord* record = current >= 0 ? fPopupGrid->RecordAt(current) : nullptr;
    if (record && fKeyColumn) {
      // With the row reset to -1, picking the row already shown still counts as a change.
      // fExactRow reports it at once, and the hint takes the exact clicked record when keys
      // repeat.
      fRowIndex = -1;
      fExactRow = true;
      fRowIndexHint = current;
      SelectValue(record->GetDataC(fKeyColumn));
      SelectAll();
    } else {
      accept = false;
    }
  }
  // The handler learns whether a record was actually taken.
  if (OnCloseUp && !IsDestroying()) OnCloseUp(*this, accept);
}

void TCustomMdsLookupCombo::SelectAll() {
  TCustomTarvoComboEdit::SelectAll();
}

void TCustomMdsLookupCombo::GridCellClicked(TPoint cell) {
  // Only a click on a data cell (not the header) closes the list and accepts the row; with check
  // boxes, clicks only toggle marks.
  if (cell.Y >= 0 && cell.X >= 0 && !CheckBoxes()) CloseUp(true);
}

void TCustomMdsLookupCombo::GridRowChecked(int) {
  {
    // A check keeps the list open; the text follows the marks at once.
    TChangeBatch batch(*this);
    UpdateEditText();
  }
  SelectAll();
}

// --- locating -----------------------------------------------------------------------------

bool TCustomMdsLookupCombo::LocateStr(std::string_view text, bool partial, bool keepCaret) {
  TMdsView* view = ListSource();
  // Locating needs an active list with a shown column and is off with check boxes.
  if (!fListActive || !fListColumn || !view || CheckBoxes()) return false;
  TMdsLocateOptions options;
  // The search is case-insensitive unless CharCase forces a case, matches display text, and
  // matches a prefix when partial.
  if (CharCase() == ecNormal) options.Include(TMdsLocateOption::CaseInsensitive);
  if (partial) options.Include(TMdsLocateOption::PartialKey);
  options.Include(TMdsLocateOption::DisplayText);
  const Variant value =
      EmptyIsNull(fListColumn) && text.empty() ? Variant::Null() : Variant(std::string(text));
  int row = -1;
  try {
    row = view->Find(&value, 0, fListColumn->GetName(), options);
  } catch (const std::exception&) {
    row = -1;
  }
  if (row >= 0) {
    const int oldCaret = CaretPos();
    fRowIndexHint = row;  // the found record, also when keys repeat
    SelectValue(view->GetRecords().Item(row)->GetDataC(fKeyColumn));
    const int end = Model().Length();
    const int typed = static_cast<int>(platform::ToCodePoints(text).size());
    // Example: typing "Sm" finds "Smith"; the text becomes "Smith" and positions 2..5 are
    // selected, so further typing replaces the guessed tail. keepCaret keeps the caret where it
    // was instead.
    SetSelection(end, keepCaret ? oldCaret : typed);
    return true;
  }
  if (fStyle == lcsDropDown) {
    TFlagGuard unassigned(fKeyUnassigned, !fLocateKeys);
    // With no match in the free-text style, the text itself becomes the key. Without LocateKeys it
    // stays unassigned; with it the text is searched as a key.
    SelectValue(Variant(Text()));
    return fRowIndex >= 0;
  }
  return false;
}

bool TCustomMdsLookupCombo::HandleStr(std::u32string_view s) {
  const std::u32string text = platform::ToCodePoints(Text());
  auto upTo = [&](int pos) {
    return platform::FromCodePoints(std::u32string_view(text).substr(
        0, static_cast<std::size_t>(std::clamp(pos, 0, static_cast<int>(text.size())))));
  };
  // Codes 8 and 12 are deletions; 12 is what the Delete, Cut and Clear paths pass. Anything else
  // is typed text that replaces the selection and is located as a prefix.
  const bool deletion = s.size() == 1 && (s[0] == 8 || s[0] == 12);
  if (!deletion) return LocateStr(upTo(SelStart()) + platform::FromCodePoints(s), true, false);
  const int length = static_cast<int>(text.size());
  // Deleting a whole selected text, or a backspace at position 1 or 0, clears the value.
  if ((SelStart() == 0 && SelLength() == length) || (s[0] == 8 && SelStart() <= 1)) {
    SelectValue(Variant());
    SelectAll();
    return true;
  }
  // A backspace moves the selection's start one character left. Example: "Smith" with "th"
  // selected (start 3) locates "Sm".
  if (s[0] == 8) SetSelection(length, length - (SelLength() + 1));
  LocateStr(upTo(SelStart()), true, false);
  return true;
}

template <class Fn>
auto TCustomMdsLookupCombo::EditThenLocate(Fn&& edit) {
  // The base edit runs inside a batch, then the whole resulting text is located exactly with the
  // caret kept; the edit's own result is returned.
  TChangeBatch batch(*this);
  auto result = edit();
  LocateStr(Text(), false, true);
  return result;
}

// --- message table ------------------------------------------------------------------------

void TCustomMdsLookupCombo::WMSetText(std::string_view text) {
  // While a batch is open, or with check boxes, the text is set as given without any lookup.
  if (fChangeLock > 0 || CheckBoxes()) {
    TCustomTarvoComboEdit::WMSetText(text);
  } else if (fStyle == lcsDropDown) {
    EditThenLocate([&] {
      TCustomTarvoComboEdit::WMSetText(text);
      return true;
    });
  } else if (!LocateStr(text, false, false) && !IsLoading()) {
    Beep();
  }
}

bool TCustomMdsLookupCombo::WMKeyDown(TVirtualKey key, TShiftState shift) {
  const TShiftState mods = shift & (platform::ssShift | platform::ssAlt | platform::ssCtrl);
  // In the free-text style, Delete with modifiers other than Shift alone edits and then locates.
  if (fStyle == lcsDropDown && key == platform::VK_DELETE && mods != platform::ssShift)
    return EditThenLocate([&] { return TCustomTarvoComboEdit::WMKeyDown(key, shift); });
  return TCustomTarvoComboEdit::WMKeyDown(key, shift);
}

bool TCustomMdsLookupCombo::WMChar(char32_t ch) {
  // True when the selection reaches the end of the text, the case where typing extends a prefix.
  const bool tailSelected = SelStart() + SelLength() >= Model().Length();
  // A backspace, or a printable character with text after the selection, edits and then locates
  // the whole text exactly.
  if (ch == 8 || (ch >= 32 && !tailSelected))
    return EditThenLocate([&] { return TCustomTarvoComboEdit::WMChar(ch); });
  if (ch < 32) return TCustomTarvoComboEdit::WMChar(ch);
  TChangeBatch batch(*this);
  const bool typed = TCustomTarvoComboEdit::WMChar(ch);
  // A printable character typed with the tail selected locates the prefix up to the caret, which
  // completes the rest of a matching record.
  if (typed) HandleStr({});
  return typed;
}

bool TCustomMdsLookupCombo::WMCut() {
  if (fStyle == lcsDropDownList) {
    const std::string taken = SelText();
    // The list style removes the selection through a lookup and fails with a beep when that fails.
    // A successful cut puts the taken text on the clipboard, and an empty selection copies
    // nothing.
    if (!HandleStr(U"\x0C")) {
      Beep();
      return false;
    }
    return taken.empty() || platform::Clipboard().SetText(taken);
  }
  return EditThenLocate([&] { return TCustomTarvoComboEdit::WMCut(); });
}

bool TCustomMdsLookupCombo::WMClear() {
  if (fStyle == lcsDropDownList) {
    if (HandleStr(U"\x0C")) return true;
    Beep();
    return false;
  }
  return EditThenLocate([&] { return TCustomTarvoComboEdit::WMClear(); });
}

bool TCustomMdsLookupCombo::WMCopy() {
  if (fIsDropped) {
    try {
      // With the list open, Copy takes the list's current cell. A clipboard that stays busy
      // returns false rather than throwing out of the handler.
      fPopupGrid->CopyToClipboard(true, false);
    } catch (const EMdsClipboardError&) {
      return false;  // the clipboard stayed busy: nothing copied
    }
    return true;
  }
  return TCustomTarvoComboEdit::WMCopy();
}

bool TCustomMdsLookupCombo::WMPaste() {
  if (fStyle == lcsDropDownList) {
    const std::optional<std::string> text = platform::Clipboard().GetText();
    if (!text) return false;
    // Pasted text is sanitized, then handled like typed characters; no text on the clipboard fails
    // without a beep.
    if (HandleStr(platform::ToCodePoints(platform::SanitizeUtf8(*text)))) return true;
    Beep();
    return false;
  }
  return EditThenLocate([&] { return TCustomTarvoComboEdit::WMPaste(); });
}

bool TCustomMdsLookupCombo::WMUndo() {
  return EditThenLocate([&] { return TCustomTarvoComboEdit::WMUndo(); });
}

void TCustomMdsLookupCombo::WMButtonDown(TMouseButton button, TShiftState shift, int x, int y) {
  // The right button is ignored here.
  if (button == platform::mbRight) return;
  if (IsDesigning() || Focused()) {
    // In the list style the mouse places no caret and starts no selection. An unfocused combo only
    // takes the focus on the first click.
    if (fStyle != lcsDropDownList) TCustomTarvoComboEdit::WMButtonDown(button, shift, x, y);
    return;
  }
  if (CanFocus()) SetFocus();
}

void TCustomMdsLookupCombo::WMMouseMove(TShiftState shift, int x, int y) {
  if (fStyle != lcsDropDownList) TCustomTarvoComboEdit::WMMouseMove(shift, x, y);
}

// --- input --------------------------------------------------------------------------------

void TCustomMdsLookupCombo::PickRow(int row) {
  TMdsView* view = ListSource();
  // Rows outside the view are ignored. The hint takes exactly this record even when keys repeat.
  if (!view || row < 0 || row >= view->GetRecordCount()) return;
  fRowIndexHint = row;
  SelectValue(view->GetRecords().Item(row)->GetDataC(fKeyColumn));
  if (Focused()) SelectAll();
}

void TCustomMdsLookupCombo::KeyDown(TVirtualKey& key, TShiftState shift) {
  TCustomTarvoComboEdit::KeyDown(key, shift);
  // The base handler may already have used the key (Alt+arrows) and zeroed it.
  if (key == 0 || !fListActive || ReadOnly() || IsDestroying()) return;
  const TShiftState mods = shift & (platform::ssShift | platform::ssAlt | platform::ssCtrl);
  TMdsView* view = ListSource();
  const int count = view ? view->GetRecordCount() : 0;
  if ((key == platform::VK_UP || key == platform::VK_DOWN) && !fIsDropped && !CheckBoxes()) {
    // With the list closed, the arrows step through the records: no row picks the first, and the
    // first and last rows stay put at their ends.
    if (fRowIndex < 0) {
      if (count > 0) PickRow(0);
    } else if (key == platform::VK_UP) {
      if (fRowIndex > 0) PickRow(fRowIndex - 1);
    } else if (fRowIndex < count - 1) {
      PickRow(fRowIndex + 1);
    }
    key = 0;
  } else if (key == platform::VK_DELETE && fStyle == lcsDropDownList && mods != platform::ssShift) {
    HandleStr(U"\x0C");
    key = 0;
  }
  if (key != 0 && fIsDropped) {
    // The list's own keys move its focus; the edit may still see them.
    TVirtualKey listKey = key;
    // The list receives a copy of the key, so zeroing it there does not hide it from the edit.
    fPopupGrid->ListKeyDown(listKey, shift);
  }
  if (key != 0 && fStyle == lcsDropDownList) {
    switch (key) {
      case platform::VK_PRIOR:
      case platform::VK_NEXT:
      case platform::VK_UP:
      case platform::VK_DOWN:
        key = 0;
        break;
      case platform::VK_END:
      case platform::VK_HOME:
      case platform::VK_LEFT:
      case platform::VK_RIGHT:
        // The list style swallows paging and arrows. Home, End, Left and Right pass only with
        // Shift alone and a value, so the selection can be extended.
        if (!(mods == platform::ssShift && !KeyValue().IsEmpty())) key = 0;
        break;
      default:
        break;
    }
  }
}

void TCustomMdsLookupCombo::KeyPress(char32_t& ch) {
  if (fIsDropped) {
    if (ch == U'\r' || ch == 27) {
      // Enter accepts only when the list has a focused row; Escape closes without accepting.
      CloseUp(ch == U'\r' && fPopupGrid->Current().Y >= 0);
      ch = 0;
      return;
    }
    char32_t listChar = ch;  // the list's incremental search sees it first
    // The list's incremental search sees a copy of the character first.
    fPopupGrid->ListKeyPress(listChar);
  }
  TCustomTarvoComboEdit::KeyPress(ch);
  if (ch == 0 || fStyle != lcsDropDownList) return;
  if (!ReadOnly() && (ch == 8 || ch >= 32)) {
    if (!CheckBoxes() && !HandleStr(std::u32string(1, ch))) Beep();
  }
  // The list style consumes every character, so the edit never inserts it itself.
  ch = 0;
}

void TCustomMdsLookupCombo::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  TCustomTarvoComboEdit::MouseDown(button, shift, x, y);
  if (IsDestroying() || button != platform::mbLeft || (shift & platform::ssDouble)) return;
  // In the list style a single left click toggles the list, opening it only with AutoDropDown.
  if (fStyle != lcsDropDownList) return;
  if (fIsDropped)
    CloseUp(false);
  else if (fAutoDropDown)
    DropDown();
}

bool TCustomMdsLookupCombo::DoMouseWheel(TShiftState shift, int delta, TPoint screen) {
  if (TCustomTarvoComboEdit::DoMouseWheel(shift, delta, screen)) return true;
  if (!Focused()) return false;
  if (fIsDropped) {
    fPopupGrid->ListMouseWheel(shift, delta, screen);
    return true;
  }
  // Example: delta -120 becomes VK_DOWN and picks the next row; any delta below 1 counts as down.
  TVirtualKey key = delta < 1 ? platform::VK_DOWN : platform::VK_UP;
  KeyDown(key, shift);
  return true;
}

void TCustomMdsLookupCombo::Paint() {
  // The hint shows in an enabled, empty edit with a hint text set, while unfocused or when
  // AlwaysShowTextHint is on.
  const bool hint = Enabled() && Model().Length() == 0 && !EmptyText().empty() &&
                    (!Focused() || fAlwaysShowTextHint);
  if (!hint) {
    TCustomTarvoComboEdit::Paint();
    return;
  }
  TCanvas& canvas = Canvas();
  TRect r = ClientRect();
  const int bw = Desktop().GetSystemMetric(platform::SM_CXVSCROLL);
  if (RightToLeft())
    r.Left += bw;
  else
    r.Right -= bw;
  canvas.Brush() = TBrush{Color(), platform::bsSolid};
  canvas.FillRect(ClientRect());
  // Clipping removes the button's side, so the gray hint never runs under the button.
  canvas.IntersectClipRect(r);
  canvas.Brush().Style = platform::bsClear;
  canvas.Font().Color = clGrayText;
  canvas.TextOut(r.Left + 1, r.Top + 1, EmptyText());
}

void TCustomMdsLookupCombo::DoEnter() {
  TCustomTarvoComboEdit::DoEnter();
  // The whole text is selected on entering and on leaving.
  SelectAll();
}

void TCustomMdsLookupCombo::DoExit() {
  TCustomTarvoComboEdit::DoExit();
  SelectAll();
}

// --- persisted combo ----------------------------------------------------------------------

void TMdsLookupCombo::WriteProperties(TStoredObject& out) const {
  TCustomMdsLookupCombo::WriteProperties(out);
  // Each flag is written as 1 or 0 only when it differs from the default given here.
  auto flag = [&](const char* name, bool value, bool def) {
    if (value != def) out.Set(name, TStoredValue::Integer(value ? 1 : 0));
  };
  if (Alignment() != eaLeft)
    out.Set("Alignment", TStoredValue::Ident(kEditAlignmentNames[Alignment()]));
  flag("AutoSelect", AutoSelect(), true);
  if (MaxLength() != 0) out.Set("MaxLength", TStoredValue::Integer(MaxLength()));
  flag("ReadOnly", ReadOnly(), false);
  if (CharCase() != ecNormal) out.Set("CharCase", TStoredValue::Ident(kCharCaseNames[CharCase()]));
  if (!TextHint().empty()) out.Set("TextHint", TStoredValue::String(TextHint()));
  flag("AlwaysShowTextHint", AlwaysShowTextHint(), false);
  flag("AutoAlignment", AutoAlignment(), true);
  flag("AutoDropDown", AutoDropDown(), true);
  flag("AutoDropDownCount", AutoDropDownCount(), false);
  flag("CheckBoxes", CheckBoxes(), false);
  if (ChangeDelay() != 0) out.Set("ChangeDelay", TStoredValue::Integer(ChangeDelay()));
  flag("ColumnsHeader", ColumnsHeader(), true);
  if (DropDownAlign() != daLeft)
    out.Set("DropDownAlign", TStoredValue::Ident(kDropDownAlignNames[DropDownAlign()]));
  // The user's default count is stored, not the count AutoDropDownCount grew to.
  if (fDefaultDropDownCount != 8)
    out.Set("DropDownCount", TStoredValue::Integer(fDefaultDropDownCount));
  if (DropDownWidth() != -1) out.Set("DropDownWidth", TStoredValue::Integer(DropDownWidth()));
  if (!KeyField().empty()) out.Set("KeyField", TStoredValue::String(KeyField()));
  if (!ListFields().empty()) out.Set("ListFields", TStoredValue::String(ListFields()));
  if (ListIndex() != 0) out.Set("ListIndex", TStoredValue::Integer(ListIndex()));
  flag("LocateKeys", LocateKeys(), true);
  if (!MultiSelectFmt().empty()) out.Set("MultiSelectFmt", TStoredValue::String(MultiSelectFmt()));
  flag("Sortable", Sortable(), false);
  if (Style() != lcsDropDown) out.Set("Style", TStoredValue::Ident(kStyleNames[Style()]));
  flag("Thousands", Thousands(), false);
  // Value() stores the key when a row matched, else the text in the free-text style; nothing is
  // stored when it is empty or null.
  const Variant value = Value();
  if (!value.IsEmptyOrNull() && !VarToStr(value).empty())
    out.Set("Value", TStoredValue::String(VarToStr(value)));
}

bool TMdsLookupCombo::ReadProperty(std::string_view name, const TStoredValue& value) {
  // Flags load as integers limited to 0..1; identifiers go through the same name tables
  // WriteProperties used, and unknown names go to the base class.
  auto flag = [&] { return LoadInteger(value, 0, 1) != 0; };
  if (name == "Alignment") {
    SetAlignment(static_cast<TEditAlignment>(LoadIdent(value, kEditAlignmentNames)));
  } else if (name == "AutoSelect") {
    SetAutoSelect(flag());
  } else if (name == "MaxLength") {
    SetMaxLength(static_cast<int>(LoadInteger(value, 0, 0x7FFFFFFF)));
  } else if (name == "ReadOnly") {
    SetReadOnly(flag());
  } else if (name == "CharCase") {
    SetCharCase(static_cast<TEditCharCase>(LoadIdent(value, kCharCaseNames)));
  } else if (name == "TextHint") {
    SetTextHint(value.AsString());
  } else if (name == "AlwaysShowTextHint") {
    SetAlwaysShowTextHint(flag());
  } else if (name == "AutoAlignment") {
    SetAutoAlignment(flag());
  } else if (name == "AutoDropDown") {
    SetAutoDropDown(flag());
  } else if (name == "AutoDropDownCount") {
    SetAutoDropDownCount(flag());
  } else if (name == "CheckBoxes") {
    SetCheckBoxes(flag());
  } else if (name == "ChangeDelay") {
    SetChangeDelay(static_cast<std::uint32_t>(LoadInteger(value, 0, 0x7FFFFFFF)));
  } else if (name == "ColumnsHeader") {
    SetColumnsHeader(flag());
  } else if (name == "DropDownAlign") {
    SetDropDownAlign(static_cast<TDropDownAlign>(LoadIdent(value, kDropDownAlignNames)));
  } else if (name == "DropDownCount") {
    SetDropDownCount(static_cast<int>(LoadInteger(value, 1, 100000)));
  } else if (name == "DropDownWidth") {
    SetDropDownWidth(static_cast<int>(LoadInteger(value, -1, 100000)));
  } else if (name == "KeyField") {
    SetKeyField(value.AsString());
  } else if (name == "ListFields") {
    SetListFields(value.AsString());
  } else if (name == "ListIndex") {
    SetListIndex(static_cast<int>(LoadInteger(value, -1, 1000)));
  } else if (name == "LocateKeys") {
    SetLocateKeys(flag());
  } else if (name == "MultiSelectFmt") {
    SetMultiSelectFmt(value.AsString());
  } else if (name == "Sortable") {
    SetSortable(flag());
  } else if (name == "Style") {
    SetStyle(static_cast<TMdsLookupComboStyle>(LoadIdent(value, kStyleNames)));
  } else if (name == "Thousands") {
    SetThousands(flag());
  } else if (name == "Value") {
    SetValue(Variant(value.AsString()));
  } else {
    return TCustomMdsLookupCombo::ReadProperty(name, value);
  }
  return true;
}

}  // namespace tarvo
