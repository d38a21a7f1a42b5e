// The grid's mouse and keyboard handling: hover, clicks with the selection
// modes, header pushes, check boxes, column sizing, the wheel, navigation
// keys and incremental search.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "grid/GridControls.h"
#include "grid/TarvoGrid.h"

namespace tarvo {

namespace {

// The selection modes for a plain press or key, where one row alone ends up selected; MouseDown,
// Navigate, DoEndDrag and the search in KeyPress use them.
constexpr TSelectionModes kSelectOne{smAnchor, smClear, smSelect};
// The longest gap between typed characters that still extends the search text in KeyPress; after a
// longer pause a new search starts.
constexpr std::uint32_t kSearchPauseMs = 2000;
// The timer id given to SetTimer and KillTimer; Timer sends ticks with this id to ScrollTimerStep
// and all other ids to the base class.
constexpr std::uintptr_t kScrollTimer = 1;
constexpr std::uint32_t kScrollIntervalMs = 50;
// Width in pixels of the band at each horizontal edge where AutoScrollDirection asks for
// scrolling; with BodyOffset 30 the left band is x < 54.
constexpr int kScrollZone = 24;
// Pixels the horizontal view moves per timer tick, so 20 px every 50 ms, about 400 px a second.
constexpr int kScrollStep = 20;

// Point equality, used throughout, including the checks against INVALID_POINT.
bool Same(TPoint a, TPoint b) noexcept {
  return a.X == b.X && a.Y == b.Y;
}

// Appends one code point as UTF-8: one byte below 0x80, two below 0x800, three below 0x10000, four
// otherwise. For example, U+00E9 gives 0xC0|3 and 0x80|0x29, that is 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

}  // namespace

// Each input handler here checks this first, so nothing reacts while the control loads, is
// designed or is being destroyed.
bool TCustomTarvoGrid::Interactive() const noexcept {
  return !IsLoading() && !IsDesigning() && !IsDestroying();
}

// --- hover -------------------------------------------------------------------------------------

void TCustomTarvoGrid::MoveHoverTo(TPoint cell) {
  // Returning on the same cell means moves inside one cell neither repaint nor raise events.
  if (Same(cell, HoveredCell)) return;
  const TPoint old = HoveredCell;
  HoveredCell = cell;
  // fHoverHit keeps the hit kind from the latest GetHitPoint that led here, or nowhere when the
  // hover leaves the cells.
  fHoverHit = Same(cell, INVALID_POINT) ? thpNowhere : fMouseHit;
  // Repaints one hovered place: a header cell (row -1) always gets its hot look; a body cell
  // repaints by row and/or by cell as the options ask; other points repaint nothing.
  const auto repaint = [this](TPoint c) {
    if (c.Y == -1 && c.X >= 0) {
      InvalidateCell(c);  // the header's hot look
    } else if (c.Y >= 0) {
      if (fOptions.Contains(tgoHoverRedrawRow)) InvalidateRow(c.Y, false);
      if (fOptions.Contains(tgoHoverRedrawCell)) InvalidateCell(c);
    }
  };
  repaint(old);
  repaint(cell);
  // The leave event fires before the enter event, and each fires only for a real cell, not for
  // INVALID_POINT.
  if (!Same(old, INVALID_POINT) && OnMouseLeaveCell) OnMouseLeaveCell(*this, old);
  if (!Same(cell, INVALID_POINT) && OnMouseEnterCell) OnMouseEnterCell(*this, cell);
}

void TCustomTarvoGrid::MouseLeave() {
  TCustomBorderedControl::MouseLeave();
  // Leaving the control clears the hover, so the last cell gets its leave event and loses its hot
  // look.
  if (Interactive()) MoveHoverTo(INVALID_POINT);
}

// --- focus and modes ---------------------------------------------------------------------------

void TCustomTarvoGrid::DoEnter() {
  // On entry, an invalid focused cell is replaced by the top-left one before the focus look is
  // repainted.
  TCustomBorderedControl::DoEnter();
  if (!Interactive()) return;
  if (!IsCellValid(FocusedCell)) MoveFocusTo({0, 0}, true, {});
  InvalidateFocus(FocusedCell);
}

void TCustomTarvoGrid::DoExit() {
  TCustomBorderedControl::DoExit();
  if (!Interactive()) return;
  // Losing the focus ends any push, column move, sizing or search in progress.
  CancelMode(0);
  InvalidateFocus(FocusedCell);
}

void TCustomTarvoGrid::CancelMode(WindowHandle sender) {
  // Puts every mouse mode back to regular: the column move stops and frees the mover, sizing
  // erases its lines, the press state and search text clear, the cursor resets, and the pressed
  // and hot cells repaint. DoExit calls it whether or not a mode runs.
  TCustomBorderedControl::CancelMode(sender);
  ColumnMoveStop();
  ColumnSizeStop();
  fGridMode = tgmRegular;
  IsClicked = false;
  GonnaDrag = false;
  fSearchText.clear();
  platform::ScreenCursors().SetScreenCursor(platform::crDefault);
  // The repaint comes before ClickedCell is cleared, so the pushed header or combo look is drawn
  // away.
  InvalidateCell(ClickedCell);
  InvalidateCell(HoveredCell);
  ClickedCell = INVALID_POINT;
}

void TCustomTarvoGrid::DestroyWnd() {
  TCustomBorderedControl::DestroyWnd();
  // A move or size cannot go on without the window: the mover's and the
  // arrows' windows went with it, so the mover is freed here.
  if (!IsDestroying() && (fMover || fGridMode != tgmRegular || IsClicked)) CancelMode(0);
}

void TCustomTarvoGrid::CheckStoredCells() {
  // Runs after steps that may change the row or column counts and drops remembered cells that now
  // lie outside the grid. A pressed cell that is gone cancels the whole mode rather than leaving
  // half a press.
  const auto gone = [this](TPoint c) {
    return !Same(c, INVALID_POINT) && (c.X >= ColCount() || c.Y >= fRowCount);
  };
  if (gone(HoveredCell)) HoveredCell = INVALID_POINT;
  if (gone(RangeAnchor)) RangeAnchor = IsCellValid(FocusedCell) ? FocusedCell : TPoint{0, 0};
  // fDropIndex may equal ColCount, a drop after the last column, but never exceed it; -2 means no
  // drop place.
  if (fDropIndex > ColCount()) fDropIndex = -2;
  if (gone(ClickedCell)) {
    if (IsClicked || fGridMode != tgmRegular)
      CancelMode(0);
    else
      ClickedCell = INVALID_POINT;
  }
}

bool TCustomTarvoGrid::InCheckbox(TPoint p) {
  // Tests p against the checkbox square of ClickedCell, not of the cell under p, so callers set
  // ClickedCell first. The square is the cell's left CheckboxSize.X pixels, centred vertically in
  // taller cells: a cell from y=10 to 40 with a 16 px box spans 17 to 33.
  TRect r = GetActualCellBounds(ClickedCell);
  if (r.IsEmpty()) return false;
  r.Right = std::min(r.Right, r.Left + CheckboxSize.X);
  if (r.Height() > CheckboxSize.Y) {
    r.Top += (r.Height() - CheckboxSize.Y) / 2;
    r.Bottom = r.Top + CheckboxSize.Y;
  }
  return r.Contains(p);
}

TCursor TCustomTarvoGrid::GetCursorAt(int x, int y) {
  // The cursor follows the mode first: drag while moving a column, split while sizing. In regular
  // mode a hand shows over a clickable header when sorting is shown, a split shows over a column
  // border, and otherwise the base cursor applies.
  if (fGridMode == tgmColMove) return platform::crDrag;
  if (fGridMode == tgmColSize) return platform::crHSplit;
  if (fGridMode == tgmRegular) {
    TPoint cell;
    switch (GetHitPoint({x, y}, cell)) {
      case thpColOver:
        if (ColumnByCell(cell.X)->Options().Contains(tcoClickable) &&
            !fOptions.Contains(tgoHideSort))
          return platform::crHandPoint;
        break;
      case thpColSize:
        return platform::crHSplit;
      default:
        break;
    }
  }
  return TCustomBorderedControl::GetCursorAt(x, y);
}

// --- mouse -------------------------------------------------------------------------------------

void TCustomTarvoGrid::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  TCustomBorderedControl::MouseDown(button, shift, x, y);
  if (!Interactive()) return;
  // The press takes the focus first, so DoEnter has run before the selection changes below.
  if (!Focused() && CanFocus()) SetFocus();
  const TPoint p{x, y};
  TPoint cell;
  // A double click on a column border fits the column to OptimalWidth(0) and drops the sizing mode
  // that the first press started.
  if ((shift & platform::ssDouble) && button == platform::mbLeft && fGridMode == tgmRegular &&
      GetHitPoint(p, cell) == thpColSize) {
    TTarvoGridColumn* column = ColumnByCell(cell.X);
    column->SetWidth(column->OptimalWidth(0));
    CancelMode(0);
    return;
  }
  // A right press during a push, move or sizing aborts it and starts nothing.
  if (button == platform::mbRight && fGridMode != tgmRegular) {
    CancelMode(0);
    return;
  }
  const bool left = button == platform::mbLeft;
  // fClickPos keeps the press point for the drag threshold and the checkbox test at release, while
  // fMousePos follows the mouse.
  fMousePos = fClickPos = p;
  fMouseHit = GetHitPoint(p, cell);
  switch (fMouseHit) {
    case thpOnCells:
    case thpRowOver: {
      // Only a left press is tracked as a press; a right press still moves the focus and selection
      // below.
      IsClicked = left;
      // A press on the indicator targets the focused column, or the first
      // when no cell has the focus.
      if (fMouseHit == thpRowOver) cell.X = std::max(FocusedCell.X, 0);
      ClickedCell = cell;
      // With multi-select, a right press on a selected row keeps the selection for the menu. Shift
      // selects a range from the anchor and Ctrl+Shift adds that range. Ctrl toggles the row and
      // moves the anchor. A plain press on a selected row keeps the selection when a row drag or a
      // checkbox hit may follow, so the whole selection can be dragged or checked.
      TSelectionModes modes = kSelectOne;
      if (fOptions.Contains(tgoMultiSelect)) {
        const bool shiftHeld = (shift & platform::ssShift) != 0;
        const bool ctrlHeld = (shift & platform::ssCtrl) != 0;
        if (!left) {
          if (RowSelected(cell.Y)) modes = {};  // the selection stays for the menu
        } else if (shiftHeld) {
          modes =
              ctrlHeld ? TSelectionModes{smAppend, smSelect} : TSelectionModes{smClear, smSelect};
        } else if (ctrlHeld) {
          modes = {smAnchor, smToggle};
        } else if (RowSelected(cell.Y) &&
                   (fOptions.Contains(tgoDragRows) ||
                    (fOptions.Contains(tgoCheckboxes) && cell.X == 0 && InCheckbox(p)))) {
          modes = {};
        }
      }
      MoveFocusTo(cell, true, modes);
      // The focus move can run handlers, so the stored cells are checked again before ClickedCell
      // is used.
      CheckStoredCells();
      // A row drag starts only on a plain left press still held on a valid cell; Shift and Ctrl
      // presses only select.
      if (left && fOptions.Contains(tgoDragRows) && IsClicked && IsCellValid(ClickedCell) &&
          !(shift & (platform::ssShift | platform::ssCtrl)))
        StartRowDrag();
      break;
    }
    case thpColOver:
      // A header press counts only on columns that can be clicked or dragged. It becomes a push,
      // which MouseUp turns into a click or MouseMove into a column move.
      if (left &&
          (ColumnByCell(cell.X)->Options() * TTarvoColumnOptions{tcoClickable, tcoDraggable})
              .Bits()) {
        IsClicked = true;
        fGridMode = tgmColPush;
        ClickedCell = cell;
        InvalidateCell(cell);
      }
      break;
    case thpColSize:
      if (left) {
        IsClicked = true;
        fGridMode = tgmColSize;
        ClickedCell = cell;
        // ColumnSizeInit draws the starting lines only with the ribbon option; without it
        // ColumnSizeStep changes the width live.
        ColumnSizeInit();
      }
      break;
    case thpOnCombo:
      if (left) {
        IsClicked = true;
        // The combo keeps its pushed look until release, and MouseUp opens it only if the release
        // lands on the same combo.
        fGridMode = tgmOnCombo;
        ClickedCell = cell;
        InvalidateCell(cell);
      }
      break;
    default:
      break;
  }
}

void TCustomTarvoGrid::MouseMove(TShiftState shift, int x, int y) {
  TCustomBorderedControl::MouseMove(shift, x, y);
  if (!Interactive()) return;
  const TPoint p{x, y};
  fMousePos = p;
  TPoint cell;
  fMouseHit = GetHitPoint(p, cell);
  // With no press held, moving the mouse only moves the hover.
  if (!IsClicked) {
    MoveHoverTo(cell);
    return;
  }
  switch (fGridMode) {
    case tgmRegular:
      if (!fOptions.Contains(tgoMultiSelect)) break;
      // Dragging a multi-selection above the fixed rows or below the client area extends it one
      // row per move event through Navigate with Shift+Ctrl (append and select), which also
      // scrolls.
      if (y < AxisY.FixedBound && AxisY.ViewOffset > 0) {
        Navigate(platform::VK_UP, platform::ssShift | platform::ssCtrl);
      } else if (y >= AxisY.ClientSize && AxisY.ViewOffset < fVScrollBar->GetLimit()) {
        Navigate(platform::VK_DOWN, platform::ssShift | platform::ssCtrl);
      } else if ((fMouseHit == thpOnCells || fMouseHit == thpRowOver) && cell.Y >= 0) {
        if (fMouseHit == thpRowOver) cell.X = std::max(FocusedCell.X, 0);
        // Only entering another cell extends the selection; ClickedCell tracks the last cell
        // reached.
        if (!Same(cell, ClickedCell)) {
          MoveFocusTo(cell, true, {smAppend, smSelect});
          ClickedCell = cell;
          CheckStoredCells();
        }
      }
      break;
    case tgmColPush: {
      // The push turns into a column move once the mouse leaves the system drag rectangle around
      // the press, there is more than one column, and the pressed column is draggable. With
      // SM_CXDRAG 4 and a press at x=100, a move to x=105 starts it.
      const int threshold = Desktop().GetSystemMetric(platform::SM_CXDRAG);
      const int thresholdY = Desktop().GetSystemMetric(platform::SM_CYDRAG);
      if ((std::abs(x - fClickPos.X) > threshold || std::abs(y - fClickPos.Y) > thresholdY) &&
          ColCount() > 1 && ClickedCell.X >= 0 && ClickedCell.X < ColCount() &&
          ColumnByCell(ClickedCell.X)->Options().Contains(tcoDraggable)) {
        fGridMode = tgmColMove;
        InvalidateCell(ClickedCell);
        platform::ScreenCursors().SetScreenCursor(platform::crDrag);
        // Init creates the mover, and Step places it and the drop arrows at once.
        ColumnMoveInit();
        ColumnMoveStep();
      }
      break;
    }
    case tgmColMove:
      MoveHoverTo(cell);
      ColumnMoveStep();
      break;
    case tgmColSize:
      MoveHoverTo(cell);
      ColumnSizeStep();
      break;
    case tgmOnCombo:
      // Leaving the combo part ends the combo press. The mode falls back to a header push while
      // the mouse is still over the same header cell and that column can be pushed, otherwise to
      // regular; IsClicked stays set.
      if (fMouseHit != thpOnCombo) {
        const bool over = Same(GetCellAtPoint(p), ClickedCell);
        const TTarvoGridColumn* column = ColumnByCell(ClickedCell.X);
        const bool pushable =
            column &&
            (column->Options() * TTarvoColumnOptions{tcoClickable, tcoDraggable}).Bits() != 0;
        fGridMode = over && pushable ? tgmColPush : tgmRegular;
        InvalidateCell(ClickedCell);
      }
      break;
    default:
      break;
  }
}

void TCustomTarvoGrid::MouseUp(TMouseButton button, TShiftState shift, int x, int y) {
  TCustomBorderedControl::MouseUp(button, shift, x, y);
  if (!Interactive()) return;
  if (!IsClicked) return;  // a right-button release asks for the menu (DoContextPopup)
  const TPoint p{x, y};
  fMousePos = p;
  const bool left = button == platform::mbLeft;
  switch (fGridMode) {
    case tgmRegular:
      if (left) {
        const TPoint clicked = ClickedCell;
        // A click counts only when the release is over the pressed cell.
        if (Same(GetCellAtPoint(p), clicked)) {
          DoClickCell(clicked);
          CheckStoredCells();
          if (!IsClicked) return;  // the click took the cell away
        }
        // The checkbox toggles only when both press and release fall in the box of column 0; the
        // pressed row's new state goes to the selected rows.
        if (fOptions.Contains(tgoCheckboxes) && clicked.X == 0 && IsCellValid(clicked) &&
            InCheckbox(fClickPos) && InCheckbox(p))
          CheckSelectedRows(clicked.Y, !RowChecked(clicked.Y));
        // While StartRowDrag is inside BeginDrag (GonnaDrag set), the press state is left for
        // DoEndDrag to clear.
        if (!GonnaDrag) {
          IsClicked = false;
          ClickedCell = INVALID_POINT;
        }
      }
      return;
    case tgmColSize:
      // The Done methods call CancelMode, which resets the mode and the press, so these cases skip
      // the common ending below.
      ColumnSizeDone();
      return;
    case tgmColMove:
      ColumnMoveDone();
      return;
    case tgmColPush:
      // A push released over the same header cell of a clickable column is a click on that cell.
      if (left && Same(GetCellAtPoint(p), ClickedCell) && ClickedCell.X < ColCount() &&
          ColumnByCell(ClickedCell.X)->Options().Contains(tcoClickable)) {
        DoClickCell(ClickedCell);
        CheckStoredCells();
      }
      break;
    case tgmOnCombo: {
      TPoint cell;
      if (left && GetHitPoint(p, cell) == thpOnCombo && Same(cell, ClickedCell)) {
        DoColumnCombo(cell.X);
        CheckStoredCells();
      }
      break;
    }
    default:
      break;
  }
  // The common ending for pushes and combo presses: regular mode, the pushed look repainted away,
  // and the press forgotten.
  fGridMode = tgmRegular;
  InvalidateCell(ClickedCell);
  IsClicked = false;
  ClickedCell = INVALID_POINT;
}

void TCustomTarvoGrid::DblClick() {
  // Double clicks reach the base only over body cells, not over headers, borders or the indicator.
  if (fMouseHit == thpOnCells) TCustomBorderedControl::DblClick();
}

bool TCustomTarvoGrid::DoMouseWheel(TShiftState shift, int delta, TPoint screen) {
  // Shift scrolls horizontally and plain wheel turns scroll vertically, falling back to the other
  // bar when the preferred one is hidden. Each event moves SmallChange, whatever the size of
  // delta; a positive delta moves toward the start.
  if (TCustomBorderedControl::DoMouseWheel(shift, delta, screen)) return true;
  TTarvoScrollBar* bar = nullptr;
  if (shift & platform::ssShift)
    bar = fHScrollBar->Visible() ? fHScrollBar : fVScrollBar;
  else
    bar = fVScrollBar->Visible() ? fVScrollBar : fHScrollBar;
  // The floor of 1 keeps a bar whose SmallChange is 0 moving.
  const int step = std::max(1, bar->SmallChange());
  bar->SetPosition(delta > 0 ? bar->Position() - step : bar->Position() + step);
  return true;
}

// --- row drags ---------------------------------------------------------------------------------

void TCustomTarvoGrid::StartRowDrag() {
  const ITarvoBookmarks* selection = GetSelection();
  // Two or more selected rows get the multi-row drag cursor.
  const bool many = fOptions.Contains(tgoMultiSelect) && selection &&
                    const_cast<ITarvoBookmarks*>(selection)->Count() >= 2;
  SetDragCursor(many ? platform::crMultiDrag : platform::crDrag);
  // DoStartDrag sets fRowDragStarted, so DoEndDrag can tell a real drag from a press that never
  // moved far enough.
  fRowDragStarted = false;
  // GonnaDrag is true only while BeginDrag runs; MouseUp checks it.
  GonnaDrag = true;
  BeginDrag(false);
  GonnaDrag = false;
}

void TCustomTarvoGrid::DoStartDrag() {
  fRowDragStarted = true;
  TCustomBorderedControl::DoStartDrag();
}

void TCustomTarvoGrid::DoEndDrag(TCustomBorderedControl* target, int x, int y) {
  // If no drag began and the release is on the pressed cell, this is a click. On a selected row
  // under multi-select the press kept the selection, so the row is now selected alone.
  const TPoint clicked = ClickedCell;
  const bool onClicked = IsCellValid(clicked) && Same(GetCellAtPoint({x, y}), clicked);
  if (onClicked && !fRowDragStarted) {
    // The press never became a drag: a click, and on a multi-selection the
    // row alone is selected.
    if (fOptions.Contains(tgoMultiSelect) && RowSelected(clicked.Y))
      MoveFocusTo(clicked, true, kSelectOne);
    DoClickCell(clicked);
  }
  // The drag flag and the press reset on every ending: a drop, a cancel or a click.
  fRowDragStarted = false;
  CheckStoredCells();
  IsClicked = false;
  ClickedCell = INVALID_POINT;
  TCustomBorderedControl::DoEndDrag(target, x, y);
}

// --- automatic scrolling -----------------------------------------------------------------------

int TCustomTarvoGrid::AutoScrollDirection() const {
  // Gives -1 when the mouse is within kScrollZone of the body's left edge and the view can still
  // go left, and +1 near the right client edge while below the bar's limit. For example, with
  // BodyOffset 30 and ViewOffset above 0, x=40 gives -1.
  if (fMousePos.X < AxisX.BodyOffset + kScrollZone && AxisX.ViewOffset > 0) return -1;
  if (fMousePos.X > AxisX.ClientSize - kScrollZone && AxisX.ViewOffset < fHScrollBar->GetLimit())
    return 1;
  return 0;
}

void TCustomTarvoGrid::ScrollTimerInit() {
  // Starts the timer at most once, and only when a direction is wanted and a window exists;
  // fScrolling holds SetTimer's result, so a failed start leaves it false.
  if (fScrolling || !AutoScrollDirection() || !HandleAllocated()) return;
  fScrolling = SetTimer(kScrollTimer, kScrollIntervalMs);
}

void TCustomTarvoGrid::ScrollTimerStop() {
  if (fScrolling) KillTimer(kScrollTimer);
  fScrolling = false;
}

void TCustomTarvoGrid::ScrollTimerStep() {
  const int direction = AutoScrollDirection();
  if (!direction) {
    ScrollTimerStop();
    return;
  }
  // The sizing lines invert what is under them: taken away before the
  // pixels move and drawn again after, so that no copy of them moves along.
  const bool ribbon = fGridMode == tgmColSize && fOptions.Contains(tgoColRibbon);
  if (ribbon) {
    DrawSizeRibbon(BorderPos);
    DrawSizeRibbon(RibbonPos);
  }
  fHScrollBar->SetPosition(AxisX.ViewOffset + direction * kScrollStep);
  if (ribbon) {
    // After the scroll the column's left edge sits elsewhere on screen, so BorderPos is computed
    // again; RibbonPos keeps the same client x under the mouse.
    BorderPos = GetActualColBounds(ClickedCell.X).Left - 1;
    DrawSizeRibbon(BorderPos);
    DrawSizeRibbon(RibbonPos);
  }
  // The timer stops as soon as the edge is reached, so no idle ticks follow.
  if (!AutoScrollDirection()) ScrollTimerStop();
  TPoint cell;
  // Scrolling moves the content under a still mouse, so the hit, the hover and the move or size
  // step are worked out again as if the mouse had moved.
  fMouseHit = GetHitPoint(fMousePos, cell);
  MoveHoverTo(cell);
  if (fGridMode == tgmColMove)
    ColumnMoveStep();
  else if (fGridMode == tgmColSize)
    ColumnSizeStep();
}

void TCustomTarvoGrid::Timer(std::uintptr_t id) {
  if (id == kScrollTimer)
    ScrollTimerStep();
  else
    TCustomBorderedControl::Timer(id);
}

// --- column moving -----------------------------------------------------------------------------

void TCustomTarvoGrid::ColumnMoveInit() {
  // There is only ever one mover. It is built on the pressed header cell's bounds, widened by one
  // grid line.
  fDropIndex = -2;
  if (fMover || ClickedCell.X < 0 || ClickedCell.X >= ColCount()) return;
  TRect r = GetActualCellBounds({ClickedCell.X, -1});
  r.Right += AxisX.LineExtent;
  // fDrawingMover is true only while the mover is built and is reset before an exception passes
  // on.
  fDrawingMover = true;
  try {
    fMover = TComponent::Create<TTarvoGridMover>(this, this, ClickedCell.X, r, fClickPos);
  } catch (...) {
    fDrawingMover = false;
    throw;
  }
  fDrawingMover = false;
  // The mover's window is created now, so the first Follow can show it.
  fMover->HandleNeeded();
}

void TCustomTarvoGrid::ColumnMoveStep() {
  // Drop places come only from the header band: the left half of a column drops before it, the
  // right half after it. Drops at the column's own place or just after it change nothing and are
  // discarded. Moving column 2, the right half of column 1 gives 2, which is discarded; the left
  // half of column 4 gives 4.
  const TPoint p = fMousePos;
  if (fMover) fMover->Follow(ClientToScreen(p));
  int drop = -2;
  const int cell = p.Y >= 0 && p.Y < AxisY.BodyOffset ? GetColAtPoint(p.X) : -2;
  // Outside the body horizontally, and over a header column, ScrollTimerInit may start scrolling,
  // since it acts only inside an edge zone; elsewhere scrolling stops.
  if (p.X < AxisX.BodyOffset || p.X > AxisX.ClientSize) {
    ScrollTimerInit();
  } else if (cell >= 0) {
    const TRect r = GetActualColBounds(cell);
    drop = p.X < (r.Left + r.Right) / 2 ? cell : cell + 1;
    if (!(drop < ClickedCell.X || drop > ClickedCell.X + 1)) drop = -2;
    ScrollTimerInit();
  } else {
    ScrollTimerStop();
  }
  fDropIndex = drop;
  if (drop >= 0) {
    // The arrows on the left edge of the drop place, when it is in view.
    const int x = drop < ColCount() ? GetActualColBounds(drop).Left
                                    : GetActualColBounds(ColCount() - 1).Right + AxisX.LineExtent;
    if (fMover) {
      if (x >= ContentArea.Left && x < ContentArea.Right) {
        const TPoint top = ClientToScreen({x, 0});
        fMover->ShowArrows(top.X, top.Y, top.Y + AxisY.BodyOffset);
      } else {
        fMover->HideArrows();
      }
    }
    platform::ScreenCursors().SetScreenCursor(platform::crDrag);
  } else {
    if (fMover) fMover->HideArrows();
    // Outside the client area with drag-out-hide, the remover cursor shows that releasing here
    // hides the column.
    const bool outside = !ClientRect().Contains(p);
    platform::ScreenCursors().SetScreenCursor(
        outside && fOptions.Contains(tgoDragOutHide) ? crTarvoGridRemover : platform::crNoDrop);
  }
}

void TCustomTarvoGrid::ColumnMoveDone() {
  // fDropIndex counts places in the old order, which is why a drop to the right shifts by one.
  TTarvoGridColumn* column =
      ClickedCell.X >= 0 && ClickedCell.X < ColCount() ? ColumnByCell(ClickedCell.X) : nullptr;
  if (column && fDropIndex >= 0) {
    int drop = fDropIndex;
    if (drop < ColCount()) {
      // The moved column leaves its slot, so places to its right shift by one: column 1 dropped at
      // 4 takes the index of column 3 and lands just before the old column 4.
      if (drop > ClickedCell.X) --drop;
      column->SetIndex(ColumnByCell(drop)->Index());
    } else {
      // A drop after the last column takes the last index of the whole collection, which may hold
      // hidden columns.
      column->SetIndex(Columns().Count() - 1);
    }
  } else if (column && fOptions.Contains(tgoDragOutHide) && !ContentArea.Contains(fMousePos)) {
    // A release outside the content area with drag-out-hide hides and unfixes the column, clamps
    // the focus if its column went, and reports the hide as DoColumnMoved(-2).
    column->SetOptions(column->Options() - TTarvoColumnOptions{tcoVisible, tcoFixed});
    if (FocusedCell.X >= ColCount())
      MoveFocusTo({std::max(ColCount() - 1, 0), FocusedCell.Y}, false, {});
    DoColumnMoved(-2);
  }
  // Every ending goes through CancelMode, which frees the mover and stops the timer.
  CancelMode(0);
}

void TCustomTarvoGrid::ColumnMoveStop() {
  ScrollTimerStop();
  fDropIndex = -2;
  // The field is cleared before Free, so nothing reaches the mover while it is freed.
  if (TTarvoGridMover* mover = fMover) {
    fMover = nullptr;
    mover->Free();
  }
}

// --- column sizing -----------------------------------------------------------------------------

bool TCustomTarvoGrid::SizeAccepted(int x, int& width, int& ribbon) {
  // Derives the width as mouse x minus the column's left edge and places the ribbon line; the
  // result says whether that width may be applied. Without fit-width the ribbon is clamped to
  // left+min..left+max. With left 100, min 20 and max 300, x=90 gives ribbon 120 and false, and
  // x=500 gives ribbon 400 and false.
  TTarvoGridColumn* column = ColumnByCell(ClickedCell.X);
  const int left = GetActualColBounds(ClickedCell.X).Left;
  const int minWidth = column->MinWidth(), maxWidth = column->MaxWidth();
  width = x - left;
  if (x <= left) {
    ribbon = left + minWidth;
    return false;
  }
  // With fit-width, shrinking may go down to the minimum, but growing only as far as the columns
  // to the right can give by shrinking to theirs. With actual 80, 30 px spare to the right and a
  // width of 150, 30 < 70, so the ribbon stops at left+110 and the width is refused.
  if (fOptions.Contains(tgoFitWidth)) {
    const int actual = column->ActualWidth();
    if (width <= actual) {
      ribbon = width < minWidth ? left + minWidth : x;
      return width >= minWidth;
    }
    // The 64-bit sum keeps many wide columns from overflowing.
    std::int64_t room = 0;
    for (int c = ClickedCell.X + 1; c < ColCount(); ++c)
      room += ColumnByCell(c)->ActualWidth() - ColumnByCell(c)->MinWidth();
    if (room < width - actual) {
      ribbon = left + actual + static_cast<int>(room);
      return false;
    }
    ribbon = x;
    return true;
  }
  ribbon = std::clamp(x, left + minWidth, left + maxWidth);
  return width >= minWidth && width <= maxWidth;
}

void TCustomTarvoGrid::ColumnSizeInit() {
  // The lines go just left of the column's left edge and at its right edge; each DrawSizeRibbon
  // inverts, so a second draw at the same spot erases.
  if (!fOptions.Contains(tgoColRibbon) || ClickedCell.X < 0 || ClickedCell.X >= ColCount()) return;
  const TRect r = GetActualColBounds(ClickedCell.X);
  BorderPos = r.Left - 1;
  RibbonPos = r.Right;
  DrawSizeRibbon(BorderPos);
  DrawSizeRibbon(RibbonPos);
}

void TCustomTarvoGrid::ColumnSizeStep() {
  if (ClickedCell.X < 0 || ClickedCell.X >= ColCount()) return;
  ScrollTimerInit();
  int width = 0, ribbon = 0;
  const bool accepted = SizeAccepted(fMousePos.X, width, ribbon);
  if (fOptions.Contains(tgoColRibbon)) {
    // When the spot is unchanged nothing is drawn; otherwise the old line is erased by drawing it
    // again before the new one is drawn.
    if (ribbon == RibbonPos) return;
    DrawSizeRibbon(RibbonPos);
    RibbonPos = ribbon;
    DrawSizeRibbon(RibbonPos);
  } else if (accepted) {
    // Without the ribbon the width follows the mouse live, and refused positions keep the last
    // accepted width.
    ColumnByCell(ClickedCell.X)->SetWidth(width);
  }
}

void TCustomTarvoGrid::ColumnSizeDone() {
  // The final ribbon position sets the width. The lines are erased first and marked -1, so
  // ColumnSizeStop through CancelMode does not draw them again.
  if (fOptions.Contains(tgoColRibbon) && RibbonPos >= 0 && ClickedCell.X >= 0 &&
      ClickedCell.X < ColCount()) {
    TTarvoGridColumn* column = ColumnByCell(ClickedCell.X);
    const int width = RibbonPos - GetActualColBounds(ClickedCell.X).Left;
    if (width != column->Width()) {
      // The layout repaints everything the lines crossed.
      DrawSizeRibbon(BorderPos);
      DrawSizeRibbon(RibbonPos);
      BorderPos = RibbonPos = -1;
      column->SetWidth(width);
    }
  }
  // Keeps the sized column in view now that its width may have changed.
  ScrollIntoView(ClickedCell);
  CancelMode(0);
}

void TCustomTarvoGrid::ColumnSizeStop() {
  ScrollTimerStop();
  // Drawing once more erases the lines that are shown; -1 marks that no line is drawn.
  if (fOptions.Contains(tgoColRibbon) || BorderPos >= 0 || RibbonPos >= 0) {
    DrawSizeRibbon(BorderPos);
    DrawSizeRibbon(RibbonPos);
  }
  BorderPos = RibbonPos = -1;
}

// --- keys --------------------------------------------------------------------------------------

bool TCustomTarvoGrid::PageMove(bool down, TSelectionModes modes) {
  // Returns false only when there are no rows. A page key first moves the focus to the first or
  // last wholly visible row; only when the focus is already there does it scroll a page. Up with a
  // 200 px view, 20 px rows and row 50 focused at the top: rows 50 down to 41 fill 200, so row 41
  // scrolls to the top and takes the focus.
  if (fRowCount == 0) return false;
  const int row = std::clamp(FocusedCell.Y, 0, fRowCount - 1);
  const int x = std::max(FocusedCell.X, 0);
  // The floor of 1 keeps a page positive even in a tiny client area.
  const int viewHeight = std::max(1, AxisY.ClientSize - AxisY.FixedBound);
  // The first and last rows wholly in view (the partly hidden ones when
  // no other is there).
  const auto firstWhole = [this] {
    const int first = AxisY.FirstIndex;
    return GetActualRowBounds(first).Top < AxisY.FixedBound && first < AxisY.FinalIndex ? first + 1
                                                                                        : first;
  };
  const auto lastWhole = [this] {
    const int last = AxisY.FinalIndex;
    return GetActualRowBounds(last).Bottom + AxisY.LineExtent > AxisY.ClientSize &&
                   last > AxisY.FirstIndex
               ? last - 1
               : last;
  };
  if (!down) {
    const int first = firstWhole();
    // Going up, the focus first goes to the first whole row; on row 0 it stays there.
    if (row != first || row == 0) {
      MoveFocusTo({x, row != first ? first : 0}, true, modes);
      return true;
    }
    // A page of rows above the first visible one, which stays in view at
    // the bottom; at least one row even when the next is taller than the page.
    int target = first, used = RowSpan(first);
    while (target > 0 && used + RowSpan(target - 1) <= viewHeight) used += RowSpan(--target);
    // If even the single row above is taller than the page, the move is still one row.
    if (target == first) --target;
    LaunchUpdate();
    SetScrollPos(
        {AxisX.ViewOffset, static_cast<int>(std::min<std::int64_t>(RowTop64(target), INT32_MAX))});
    FinishUpdate();
    MoveFocusTo({x, target}, true, modes);
    InvalidateData();
    return true;
  }
  const int last = lastWhole();
  if (row != last || row == fRowCount - 1) {
    MoveFocusTo({x, row != last ? last : fRowCount - 1}, true, modes);
    return true;
  }
  // The focused last visible row goes to the top; the focus to the new last
  // visible row, at least one further.
  LaunchUpdate();
  SetScrollPos(
      {AxisX.ViewOffset, static_cast<int>(std::min<std::int64_t>(RowTop64(row), INT32_MAX))});
  FinishUpdate();
  const int target = lastWhole();
  // The clamp moves the focus at least one row on and never past the last row.
  MoveFocusTo({x, std::clamp(target, row + 1, fRowCount - 1)}, true, modes);
  InvalidateData();
  return true;
}

bool TCustomTarvoGrid::Navigate(TVirtualKey key, TShiftState shift) {
  // Keys with Alt are not navigation. Plain keys select one row, Shift selects from the anchor,
  // Ctrl+Shift adds, and Ctrl alone leaves the modes empty, so the focus moves without touching
  // the selection. The result says whether selection, focus or scroll changed; KeyDown then takes
  // the key.
  if (shift & platform::ssAlt) return false;
  const bool ctrl = (shift & platform::ssCtrl) != 0, shiftHeld = (shift & platform::ssShift) != 0;
  TSelectionModes modes;
  if (!ctrl && !shiftHeld)
    modes = kSelectOne;
  else if (shiftHeld && !ctrl)
    modes = {smClear, smSelect};
  else if (ctrl && shiftHeld)
    modes = {smAppend, smSelect};
  // Any key but space ends the incremental search.
  if (key != platform::VK_SPACE) fSearchText.clear();
  const TPoint focus = FocusedCell, scroll = ScrollPos();
  // SelectChangeNo counts from zero during this call to detect a change and is restored when none
  // happened, so a key that does nothing keeps the old count.
  const int changesBefore = SelectChangeNo;
  SelectChangeNo = 0;
  bool selectionChanged = false;
  const int x = FocusedCell.X, y = FocusedCell.Y;
  const int lastCell = ColCount() - 1, lastRow = fRowCount - 1;
  // Ctrl+Home and Ctrl+End select one row, or extend with Shift, although Ctrl alone would give
  // empty modes.
  const TSelectionModes edgeModes = shiftHeld ? TSelectionModes{smClear, smSelect} : kSelectOne;
  switch (key) {
    case platform::VK_LEFT:
      if (x > 0 && IsCellValid({x - 1, y})) MoveFocusTo({x - 1, y}, true, modes);
      break;
    case platform::VK_RIGHT:
      if (x + 1 <= lastCell && IsCellValid({x + 1, y})) MoveFocusTo({x + 1, y}, true, modes);
      break;
    case platform::VK_UP:
      // A focus row beyond the last row, as after rows are removed, does not move up.
      if (y > 0 && y - 1 <= lastRow) MoveFocusTo({std::max(x, 0), y - 1}, true, modes);
      break;
    case platform::VK_DOWN:
      if (y + 1 <= lastRow) MoveFocusTo({std::max(x, 0), y + 1}, true, modes);
      break;
    case platform::VK_HOME:
      if (ctrl) {
        SetScrollPos({AxisX.ViewOffset, 0});
        if (lastRow >= 0) MoveFocusTo({std::max(x, 0), 0}, true, edgeModes);
      } else {
        // Home without Ctrl scrolls fully left and focuses column 0.
        SetScrollPos({0, AxisY.ViewOffset});
        if (lastCell >= 0 && y >= 0) MoveFocusTo({0, y}, true, modes);
      }
      break;
    case platform::VK_END:
      if (ctrl) {
        if (lastRow >= 0) MoveFocusTo({std::max(x, 0), lastRow}, true, edgeModes);
      } else if (lastCell >= 0 && y >= 0) {
        MoveFocusTo({lastCell, y}, true, modes);
      }
      break;
    case platform::VK_PRIOR:
    case platform::VK_NEXT:
      PageMove(key == platform::VK_NEXT, modes);
      break;
    case platform::VK_SPACE:
      // Ctrl+Space toggles the focused row's selection; the anchor moves and the event fires only
      // when the state really changed.
      if (ctrl && fOptions.Contains(tgoMultiSelect) && IsCellValid(FocusedCell)) {
        const bool was = RowSelected(FocusedCell.Y);
        ToggleSelected(FocusedCell.Y);
        if (RowSelected(FocusedCell.Y) != was) {
          RangeAnchor = FocusedCell;
          selectionChanged = true;
          if (OnSelectionChanged) OnSelectionChanged(*this);
        }
      }
      break;
    default:
      break;
  }
  selectionChanged = selectionChanged || SelectChangeNo > 0;
  if (!selectionChanged) SelectChangeNo = changesBefore;
  return selectionChanged || !Same(focus, FocusedCell) || !Same(scroll, ScrollPos());
}

void TCustomTarvoGrid::KeyDown(TVirtualKey& key, TShiftState shift) {
  TCustomBorderedControl::KeyDown(key, shift);
  // The shift state is kept for KeyPress, which gets none; a key that is handled is set to 0.
  fKeyShift = shift;
  if (!key || !Interactive()) return;
  if (key == platform::VK_ESCAPE) {
    CancelMode(0);
    return;
  }
  // Only Ctrl+A, with no Alt or Shift, selects everything.
  if (key == 'A' && (shift & platform::ssCtrl) &&
      !(shift & (platform::ssAlt | platform::ssShift))) {
    SelectAll();
    key = 0;
    return;
  }
  // The menu keys are a context request (DoContextPopup), not navigation.
  const TShiftState mods = shift & (platform::ssShift | platform::ssAlt | platform::ssCtrl);
  if (key == platform::VK_APPS || (key == platform::VK_F10 && mods == platform::ssShift)) return;
  if (Navigate(key, shift)) key = 0;
  // The hover follows what moved under the mouse.
  TPoint cell;
  const TPoint p = ScreenToClient(Desktop().CursorPos());
  fMouseHit = GetHitPoint(p, cell);
  // The hover follows only when no press is held and the mouse is inside the client area.
  if (!IsClicked && ClientRect().Contains(p)) MoveHoverTo(cell);
}

void TCustomTarvoGrid::KeyPress(char32_t& ch) {
  TCustomBorderedControl::KeyPress(ch);
  // Space toggles the focused row's checkbox unless Ctrl is held, because Ctrl+Space selects in
  // Navigate. An unselected focused row is selected alone first, since CheckSelectedRows acts on
  // the selection.
  if (!ch || !Interactive() || !IsCellValid(FocusedCell)) return;
  if (ch == U' ' && fOptions.Contains(tgoCheckboxes) && !(fKeyShift & platform::ssCtrl)) {
    ScrollIntoView(FocusedCell);
    const int row = FocusedCell.Y;
    if (fOptions.Contains(tgoMultiSelect) && !RowSelected(row))
      MoveFocusTo(FocusedCell, false, kSelectOne);
    CheckSelectedRows(row, !RowChecked(row));
    ch = 0;
    return;
  }
  if (!fOptions.Contains(tgoSearchable)) return;
  // Backspace and Escape reset the search text.
  if (ch == 8 || ch == 27) {
    fSearchText.clear();
    return;
  }
  // Other control characters and DEL are ignored.
  if (ch < 32 || ch == 127) return;
  ScrollIntoView(FocusedCell);
  const std::uint32_t tick = Desktop().TickCount();
  // Unsigned difference: right across the tick counter's wrap.
  if (static_cast<std::uint32_t>(tick - static_cast<std::uint32_t>(fSearchTick)) > kSearchPauseMs)
    fSearchText.clear();
  fSearchTick = tick;
  // The search runs on the text plus the new character, and the text is kept only when a row
  // matches: with "ab" matched, an unmatched "x" leaves "ab".
  std::string candidate = fSearchText;
  AppendUtf8(candidate, ch);
  const int row = HandleSearch(ColumnByCell(FocusedCell.X), candidate);
  if (row >= 0) {
    MoveFocusTo({FocusedCell.X, row}, true, kSelectOne);
    fSearchText = std::move(candidate);
  }
}

bool TCustomTarvoGrid::IsHeaderPopupShortCut(TVirtualKey key, TShiftState shift) {
  // fIsShortCut is true only during the IsShortCut check; the destructor resets it even when the
  // check throws.
  TPopupMenu* menu = fHeader->PopupMenu();
  if (!menu) return false;
  struct Asking {
    bool& flag;
    explicit Asking(bool& f) : flag(f) { flag = true; }
    ~Asking() { flag = false; }
  } asking(fIsShortCut);
  menu->PopupComponent = this;
  return menu->IsShortCut(key, shift);
}

bool TCustomTarvoGrid::IsMenuKey(TVirtualKey key, TShiftState shift) {
  // Header menu shortcuts are tried first; fPopupPos is reset before the base class handles the
  // key.
  if (Interactive() && IsHeaderPopupShortCut(key, shift)) return true;
  fPopupPos = INVALID_MOUSE;
  return TCustomBorderedControl::IsMenuKey(key, shift);
}

void TCustomTarvoGrid::DoContextPopup(TPoint pos, bool& handled) {
  if (handled) return;
  // A release that ends a press of the grid's own is no menu request.
  if (!Interactive() || IsClicked) {
    handled = true;
    return;
  }
  // A position of (-1,-1) marks a request from the keyboard.
  if (pos == TPoint{-1, -1}) {
    // From the keyboard: at the focused cell's left edge, halfway down; the
    // control's own menu at its origin when no cell has the focus.
    if (!IsCellValid(FocusedCell)) {
      fPopupPos = pos;
      TCustomBorderedControl::DoContextPopup(pos, handled);
      fPopupPos = INVALID_MOUSE;
      return;
    }
    ScrollIntoView(FocusedCell);
    const TRect r = GetActualCellBounds(FocusedCell);
    pos = {r.Left, (r.Top + r.Bottom) / 2};
  }
  fPopupPos = pos;
  TPoint cell;
  const TTarvoHitPoint hit = GetHitPoint(pos, cell);
  // Requests on a group header are swallowed without a menu.
  if (hit == thpOnGroupHeader) {
    handled = true;  // swallowed
    fPopupPos = INVALID_MOUSE;
    return;
  }
  const bool overHeader = hit == thpColOver || hit == thpColSize || hit == thpOnCombo;
  // Header regions use the header's menu when it has one, otherwise the grid's; with no menu,
  // handled stays false and the request goes on.
  TPopupMenu* menu = overHeader && fHeader->PopupMenu() ? fHeader->PopupMenu() : PopupMenu();
  if (menu) {
    menu->PopupComponent = this;
    const TPoint screen = ClientToScreen(pos);
    menu->Popup(screen.X, screen.Y);
    handled = true;
  }
  // fPopupPos is valid only while a menu is being shown.
  fPopupPos = INVALID_MOUSE;
}

std::uint32_t TCustomTarvoGrid::DialogCode(TVirtualKey key) {
  // Arrow keys are always wanted; characters are wanted when search, checkboxes or WantChars need
  // them, so the dialog does not take those keys.
  std::uint32_t code = TCustomBorderedControl::DialogCode(key) | platform::DLGC_WANTARROWS;
  if (fOptions.Contains(tgoSearchable) || fOptions.Contains(tgoCheckboxes) ||
      fOptions.Contains(tgoWantChars))
    code |= platform::DLGC_WANTCHARS;
  return code;
}

}  // namespace tarvo
