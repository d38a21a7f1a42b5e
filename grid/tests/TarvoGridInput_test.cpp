// Mouse and keys, all through the headless desktop (screen points, virtual
// time).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "grid/GridControls.h"
#include "grid/tests/GridFixture.h"
#include "platform/ui/Themes.h"
#include "platform/ui/WindowServices.h"

namespace tarvo {
namespace {

using platform::mbLeft;
using platform::mbRight;
using platform::ssCtrl;
using platform::ssShift;
using testing::GridFixture;
using testing::TTestGrid;

// Pixels that differ between two pictures of one size (-1: sizes differ).
int Differing(const platform::TPixelImage& a, const platform::TPixelImage& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return -1;
  int n = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) n += a.Pixel(x, y) != b.Pixel(x, y);
  return n;
}

class GridInput : public GridFixture {
 protected:
  TTestGrid& MakeInputGrid(int rows, TTarvoGridOptions extra = {}) {
    TTestGrid& g = MakeGrid(300, 400, {80, 80});
    g.SetOptions(g.Options() + extra);
    g.SetupRows(rows, false);
    g.OnClickCell = [this](TCustomTarvoGrid&, TPoint cell) { clicks.push_back(cell); };
    return g;
  }
  // The middle of a cell, in screen coordinates.
  TPoint At(TPoint cell, int dx = 0) {
    const TRect r = grid->GetActualCellBounds(cell);
    return grid->ClientToScreen({(r.Left + r.Right) / 2 + dx, (r.Top + r.Bottom) / 2});
  }
  // A press and release; time passes first, so that it is never taken for
  // the second half of a double click.
  void Click(TPoint screen, platform::TMouseButton button = mbLeft, TShiftState shift = 0) {
    desktop.AdvanceTime(1000);
    desktop.MouseMove(screen, shift);
    desktop.MouseDown(screen, button, shift);
    desktop.MouseUp(screen, button, shift);
  }
  std::set<int> Selected() { return grid->Selection()->marks; }
  std::vector<TPoint> clicks;
};

// Clicks with and without modifiers, on selected and unselected rows, with
// both buttons: the selection and the anchor after each.
TEST_F(GridInput, ClicksSelectByModifiersButtonAndRowState) {
  TTestGrid& g = MakeInputGrid(20, {tgoMultiSelect});
  struct Step {
    int row;
    platform::TMouseButton button;
    TShiftState shift;
    std::set<int> selected;
    int anchor;
  } steps[] = {
      {3, mbLeft, 0, {3}, 3},
      {6, mbLeft, ssCtrl, {3, 6}, 6},                           // toggles one row, anchor there
      {9, mbLeft, ssShift, {6, 7, 8, 9}, 6},                    // the range from the anchor
      {11, mbLeft, ssShift | ssCtrl, {6, 7, 8, 9, 10, 11}, 6},  // extends it
      {7, mbRight, 0, {6, 7, 8, 9, 10, 11}, 6},                 // stays for the context menu
      {1, mbRight, 0, {1}, 1},
      {1, mbLeft, ssCtrl, {}, 1},  // toggled off
      {4, mbLeft, ssCtrl, {4}, 4},
      {4, mbLeft, 0, {4}, 4},  // a plain click: just that row
  };
  for (const Step& s : steps) {
    Click(At({1, s.row}), s.button, s.shift);
    EXPECT_EQ(Selected(), s.selected) << "row " << s.row;
    EXPECT_EQ(g.RangeAnchor.Y, s.anchor) << "row " << s.row;
    EXPECT_EQ(g.FocusedCell, (TPoint{1, s.row}));
  }
  EXPECT_TRUE(g.Focused()) << "a press focuses the grid";
}

TEST_F(GridInput, ACellClickNeedsTheReleaseOnTheSameCell) {
  TTestGrid& g = MakeInputGrid(10);
  Click(At({0, 2}));
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0], (TPoint{0, 2}));
  desktop.MouseDown(At({0, 4}), mbLeft);
  desktop.MouseMove(At({1, 5}));
  desktop.MouseUp(At({1, 5}), mbLeft);
  EXPECT_EQ(clicks.size(), 1u);
  EXPECT_EQ(g.FocusedCell, (TPoint{0, 4})) << "no drag-selection without multi-select";
  // The indicator with no focused cell focuses the row's first cell.
  g.MoveFocusTo(INVALID_POINT, false, {});
  Click(g.ClientToScreen({4, g.GetActualRowBounds(6).Top + 3}));
  EXPECT_EQ(g.FocusedCell, (TPoint{0, 6}));
}

TEST_F(GridInput, DraggingOverRowsSelectsThemAndScrollsAtTheEdges) {
  TTestGrid& g = MakeInputGrid(60, {tgoMultiSelect});
  desktop.MouseDown(At({0, 2}), mbLeft);
  desktop.MouseMove(At({0, 3}));
  desktop.MouseMove(At({0, 5}));
  EXPECT_EQ(Selected(), (std::set<int>{2, 3, 4, 5}));
  // Below the client area: one row further per move, the view follows.
  const TPoint below = g.ClientToScreen({40, g.ClientHeight() + 5});
  const int last = g.AxisY.FinalIndex;
  for (int i = 0; i < 3; ++i) desktop.MouseMove(below);
  EXPECT_EQ(g.FocusedCell.Y, 8) << "one row per move";
  for (int i = 0; i < last; ++i) desktop.MouseMove(below);
  EXPECT_GT(g.ScrollPos().Y, 0);
  EXPECT_EQ(*Selected().rbegin(), g.FocusedCell.Y);
  EXPECT_EQ(g.FocusedCell.Y, 8 + last);
  EXPECT_EQ(g.AxisY.FinalIndex, g.FocusedCell.Y);
  desktop.MouseUp(below, mbLeft);
  EXPECT_EQ(*Selected().begin(), 2);
}

TEST_F(GridInput, HeaderPushClickAndCombo) {
  TTestGrid& g = MakeInputGrid(5);
  std::vector<int> combos;
  g.OnColumnCombo = [&](TCustomTarvoGrid&, int cell) { combos.push_back(cell); };
  const TRect h = g.GetActualCellBounds({1, -1});
  const TPoint mid = g.ClientToScreen({h.Left + 20, h.Top + 4});
  desktop.MouseMove(mid);
  desktop.MouseDown(mid, mbLeft);
  EXPECT_EQ(g.GridMode(), tgmColPush);
  desktop.MouseUp(mid, mbLeft);
  EXPECT_EQ(g.GridMode(), tgmRegular);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0], (TPoint{1, -1}));
  // Released over another cell: no click.
  desktop.MouseDown(mid, mbLeft);
  desktop.MouseMove(At({0, 2}));
  desktop.MouseUp(At({0, 2}), mbLeft);
  EXPECT_EQ(clicks.size(), 1u);
  // A column that is not clickable is pushed only when draggable, and never clicked.
  g.Columns().Items(1)->SetOptions({tcoVisible, tcoDraggable});
  Click(mid);
  EXPECT_EQ(clicks.size(), 1u);
  g.Columns().Items(1)->SetOptions({tcoVisible});
  desktop.MouseDown(mid, mbLeft);
  EXPECT_EQ(g.GridMode(), tgmRegular);
  desktop.MouseUp(mid, mbLeft);
  g.Columns().Items(1)->SetOptions({tcoVisible, tcoClickable, tcoResizable});

  // The combo button: pressed and released on it raises the combo notice;
  // leaving it while held turns the press into a header push.
  g.Header().SetOptions({thoVisible, thoCombobox});
  const TRect h2 = g.GetActualCellBounds({1, -1});
  const TPoint combo = g.ClientToScreen({h2.Right - 6, h2.Top + 4});
  Click(combo);
  EXPECT_EQ(combos, std::vector<int>{1});
  desktop.MouseDown(combo, mbLeft);
  EXPECT_EQ(g.GridMode(), tgmOnCombo);
  desktop.MouseMove(g.ClientToScreen({h2.Left + 10, h2.Top + 4}));
  EXPECT_EQ(g.GridMode(), tgmColPush);
  desktop.MouseUp(g.ClientToScreen({h2.Left + 10, h2.Top + 4}), mbLeft);
  EXPECT_EQ(combos.size(), 1u);
  EXPECT_EQ(clicks.size(), 2u);
}

TEST_F(GridInput, CheckBoxesByClickAndSpace) {
  TTestGrid& g = MakeInputGrid(10, {tgoCheckboxes, tgoMultiSelect});
  const TRect cell = g.GetActualCellBounds({0, 3});
  const TPoint box =
      g.ClientToScreen({cell.Left + CheckboxSize.X / 2, (cell.Top + cell.Bottom) / 2});
  Click(box);
  EXPECT_TRUE(g.RowChecked(3));
  Click(box);
  EXPECT_FALSE(g.RowChecked(3));
  // Pressed in the box, released outside it (same cell): no change.
  desktop.MouseDown(box, mbLeft);
  desktop.MouseUp(g.ClientToScreen({cell.Right - 5, cell.Top + 3}), mbLeft);
  EXPECT_FALSE(g.RowChecked(3));
  // Space on a focused row that is not selected: selects it, checks it.
  g.MoveFocusTo({1, 6}, false, {});
  g.Selection()->Clear();
  desktop.KeyDown(platform::VK_SPACE);
  desktop.Chars(" ");
  EXPECT_TRUE(g.RowChecked(6));
  EXPECT_EQ(Selected(), std::set<int>{6});
}

std::set<int> All(int n) {
  std::set<int> rows;
  for (int i = 0; i < n; ++i) rows.insert(i);
  return rows;
}

// Keys with modifiers: focus, selection and answer.
TEST_F(GridInput, NavigationKeys) {
  TTestGrid& g = MakeInputGrid(100, {tgoMultiSelect});
  g.SetFocus();
  struct Step {
    TVirtualKey key;
    TShiftState shift;
    TPoint focus;
    std::set<int> selected;
  } steps[] = {
      {platform::VK_DOWN, 0, {0, 1}, {1}},
      {platform::VK_DOWN, ssShift, {0, 2}, {1, 2}},
      {platform::VK_DOWN, ssCtrl, {0, 3}, {1, 2}},      // focus only
      {platform::VK_SPACE, ssCtrl, {0, 3}, {1, 2, 3}},  // toggles the focused row
      {platform::VK_RIGHT, 0, {1, 3}, {3}},
      {platform::VK_RIGHT, 0, {1, 3}, {3}},  // no cell further
      {platform::VK_END, ssCtrl, {1, 99}, {99}},
      {platform::VK_HOME, ssCtrl | ssShift, {1, 0}, All(100)},  // from the End's anchor
      {platform::VK_HOME, 0, {0, 0}, {0}},
      {platform::VK_UP, 0, {0, 0}, {0}},
  };
  for (const Step& s : steps) {
    desktop.KeyDown(s.key, s.shift);
    desktop.KeyUp(s.key, s.shift);
    EXPECT_EQ(g.FocusedCell, s.focus) << "key " << s.key;
    EXPECT_EQ(Selected(), s.selected) << "key " << s.key;
  }
  EXPECT_FALSE(g.Navigate(platform::VK_UP, 0)) << "nothing moved";
  EXPECT_FALSE(g.Navigate(platform::VK_DOWN, platform::ssAlt));
  EXPECT_TRUE(g.Navigate(platform::VK_DOWN, 0));
  // Ctrl+A selects every row.
  desktop.KeyDown('A', ssCtrl);
  EXPECT_EQ(g.Selection()->Count(), 100);
}

TEST_F(GridInput, PageKeysMoveByWhatIsInViewAndAtLeastOneRow) {
  TTestGrid& g = MakeInputGrid(0);
  g.OnMeasureRowHeight = [](TCustomTarvoGrid&, TCanvas&, int index, int& h) {
    h = index == 30 ? 400 : 18 + index % 7;  // row 30 is taller than the page
  };
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoVarHeight});
  g.SetupRows(60, false);
  g.SetFocus();
  g.MoveFocusTo({0, 0}, true, {});
  const int last = g.AxisY.FinalIndex;
  // Not on the last visible row: it goes there. On it: a page further.
  EXPECT_TRUE(g.Navigate(platform::VK_NEXT, 0));
  int shownLast = g.FocusedCell.Y;
  EXPECT_GE(shownLast, last - 1);
  EXPECT_LE(shownLast, last);
  for (int i = 0; i < 8 && g.FocusedCell.Y < 59; ++i) {
    const int before = g.FocusedCell.Y;
    EXPECT_TRUE(g.Navigate(platform::VK_NEXT, 0));
    EXPECT_GT(g.FocusedCell.Y, before) << "page " << i;
    const TRect r = g.GetActualRowBounds(g.FocusedCell.Y);
    EXPECT_GE(r.Bottom, g.AxisY.FixedBound) << "the focus is in view";
    EXPECT_LE(r.Top, g.AxisY.ClientSize);
  }
  EXPECT_EQ(g.FocusedCell.Y, 59);
  for (int i = 0; i < 12 && g.FocusedCell.Y > 0; ++i) {
    const int before = g.FocusedCell.Y;
    EXPECT_TRUE(g.Navigate(platform::VK_PRIOR, 0));
    EXPECT_LT(g.FocusedCell.Y, before) << "page up " << i;
  }
  EXPECT_EQ(g.FocusedCell.Y, 0);
  EXPECT_EQ(g.ScrollPos().Y, 0);
}

TEST_F(GridInput, TheWheelScrollsOneStepPerEvent) {
  TTestGrid& g = MakeGrid(300, 200, {200, 200});
  g.SetupRows(100, false);
  const int step = g.DefaultRowHeight + g.AxisY.LineExtent;
  const TPoint inside = g.ClientToScreen({50, 80});
  desktop.MouseMove(inside);
  desktop.MouseWheel(inside, -120);
  EXPECT_EQ(g.ScrollPos().Y, step);
  desktop.MouseWheel(inside, -1200);  // whatever the delta
  EXPECT_EQ(g.ScrollPos().Y, 2 * step);
  desktop.MouseWheel(inside, 40);
  EXPECT_EQ(g.ScrollPos().Y, step);
  desktop.MouseWheel(inside, -120, ssShift);
  EXPECT_EQ(g.ScrollPos().X, g.DefaultColWidth);
  EXPECT_EQ(g.ScrollPos().Y, step);
}

TEST_F(GridInput, IncrementalSearchJoinsKeysWithinTwoSeconds) {
  TTestGrid& g = MakeInputGrid(50, {tgoSearchable});
  g.SetFocus();
  std::vector<std::string> asked;
  g.search = [&](TTarvoGridColumn*, std::string_view text) {
    asked.emplace_back(text);
    return text.back() == 'x' ? -1 : static_cast<int>(text.size()) * 10;
  };
  g.MoveFocusTo({1, 0}, false, {});
  desktop.Chars("a");
  desktop.AdvanceTime(1500);
  desktop.Chars("b");
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "ab"}));
  EXPECT_EQ(g.FocusedCell, (TPoint{1, 20}));
  EXPECT_EQ(g.SearchText(), "ab");
  desktop.Chars("x");  // no row: the letter is dropped
  EXPECT_EQ(asked.back(), "abx");
  EXPECT_EQ(g.SearchText(), "ab");
  desktop.AdvanceTime(2001);
  desktop.Chars("c");
  EXPECT_EQ(asked.back(), "c");
  // Across the wrap of the 32-bit tick count.
  desktop.AdvanceTime(0x100000000ull - (desktop.NowMs() & 0xFFFFFFFFull) - 500);
  desktop.Chars("d");
  desktop.AdvanceTime(1000);
  desktop.Chars("e");
  EXPECT_EQ(asked.back(), "de");
  // A navigation key clears it.
  desktop.KeyDown(platform::VK_DOWN);
  EXPECT_EQ(g.SearchText(), "");
}

// A column border dragged with and without the ribbon; a double click on it.
TEST_F(GridInput, SizingAColumnByItsBorder) {
  platform::SetVisualStylesEnabled(false);
  TTestGrid& g = MakeInputGrid(20);
  std::vector<int> sized;
  g.OnColumnSized = [&](TCustomTarvoGrid&, int cell) { sized.push_back(cell); };
  const TRect h = g.GetActualCellBounds({0, -1});
  const TPoint border = g.ClientToScreen({h.Right, h.Top + 4});  // the line after it
  desktop.MouseMove(border);
  EXPECT_EQ(platform::ScreenCursors().CurrentCursor(desktop), platform::crHSplit);
  desktop.MouseDown(border, mbLeft);
  EXPECT_EQ(g.GridMode(), tgmColSize);
  desktop.MouseMove({border.X + 30, border.Y});
  EXPECT_EQ(g.Columns().Items(0)->Width(), 110) << "live";
  desktop.MouseMove({border.X - 200, border.Y});  // below the minimum: kept
  EXPECT_EQ(g.Columns().Items(0)->Width(), 110);
  desktop.MouseUp({border.X - 200, border.Y}, mbLeft);
  EXPECT_EQ(g.GridMode(), tgmRegular);
  EXPECT_EQ(sized, std::vector<int>{0});

  // With the ribbon the width waits for the release, and no line is left.
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoColRibbon});
  Pump();
  const auto before = g.Snapshot();
  const TRect h2 = g.GetActualCellBounds({0, -1});
  const TPoint border2 = g.ClientToScreen({h2.Right, h2.Top + 4});
  desktop.MouseMove(border2);
  desktop.MouseDown(border2, mbLeft);
  desktop.MouseMove({border2.X + 25, border2.Y});
  EXPECT_EQ(g.Columns().Items(0)->Width(), 110);
  EXPECT_EQ(g.RibbonPosition(), h2.Right + 25);
  EXPECT_EQ(g.BorderPosition(), h2.Left - 1);
  g.InvalidateRow(4, false);  // a repaint while the lines show
  Pump();
  desktop.KeyDown(platform::VK_ESCAPE);  // cancelled: nothing changes
  EXPECT_EQ(g.Columns().Items(0)->Width(), 110);
  EXPECT_EQ(g.RibbonPosition(), -1);
  Pump();
  EXPECT_EQ(Differing(*g.Snapshot(), *before), 0) << "the lines are gone";
  desktop.MouseUp({border2.X + 25, border2.Y}, mbLeft);
  desktop.AdvanceTime(1000);
  desktop.MouseMove(border2);
  desktop.MouseDown(border2, mbLeft);
  desktop.MouseMove({border2.X + 25, border2.Y});
  desktop.MouseUp({border2.X + 25, border2.Y}, mbLeft);
  EXPECT_EQ(g.Columns().Items(0)->Width(), 110 + 25);
  Pump();
  const auto after = g.Snapshot();
  g.Invalidate();
  Pump();
  EXPECT_EQ(Differing(*g.Snapshot(), *after), 0) << "no residue of the lines";

  // A double click on the border: the optimal width (the default here).
  const TRect h3 = g.GetActualCellBounds({0, -1});
  const TPoint border3 = g.ClientToScreen({h3.Right, h3.Top + 4});
  desktop.AdvanceTime(1000);
  desktop.MouseMove(border3);
  desktop.MouseDown(border3, mbLeft);
  desktop.MouseUp(border3, mbLeft);
  desktop.MouseDown(border3, mbLeft, platform::ssDouble);
  desktop.MouseUp(border3, mbLeft);
  EXPECT_EQ(g.Columns().Items(0)->Width(), g.Columns().Items(0)->DefaultWidth);
  platform::SetVisualStylesEnabled(true);
}

TEST_F(GridInput, MovingColumnsByTheirHeaders) {
  TTestGrid& g = MakeGrid(300, 300, {60, 70, 80});
  g.SetupRows(5, false);
  g.OnClickCell = [this](TCustomTarvoGrid&, TPoint cell) { clicks.push_back(cell); };
  std::vector<int> moved;
  g.OnColumnMoved = [&](TCustomTarvoGrid&, int cell) { moved.push_back(cell); };
  TTarvoGridColumn* a = g.Columns().Items(0);
  TTarvoGridColumn* b = g.Columns().Items(1);
  TTarvoGridColumn* c = g.Columns().Items(2);
  const auto header = [&](int cell, double where) {
    const TRect r = g.GetActualCellBounds({cell, -1});
    return g.ClientToScreen({r.Left + static_cast<int>(where * r.Width()), r.Top + 4});
  };
  const auto drag = [&](TPoint from, TPoint to) {
    desktop.AdvanceTime(1000);
    desktop.MouseMove(from);
    desktop.MouseDown(from, mbLeft);
    desktop.MouseMove({from.X + (to.X > from.X ? 6 : -6), from.Y});  // past the threshold
    desktop.MouseMove(to);
  };
  // Below the threshold it stays a click.
  const TPoint aMid = header(0, 0.5);
  desktop.MouseMove(aMid);
  desktop.MouseDown(aMid, mbLeft);
  desktop.MouseMove({aMid.X + 2, aMid.Y});
  EXPECT_EQ(g.GridMode(), tgmColPush);
  desktop.MouseUp({aMid.X + 2, aMid.Y}, mbLeft);
  EXPECT_EQ(clicks, (std::vector<TPoint>{TPoint{0, -1}}));

  // A onto the right half of C: after it.
  drag(aMid, header(2, 0.75));
  EXPECT_EQ(g.GridMode(), tgmColMove);
  EXPECT_EQ(g.DropIndex(), 3);
  EXPECT_EQ(platform::ScreenCursors().ScreenCursor(), platform::crDrag);
  // The picture of A follows the mouse in a window of its own; the arrows
  // mark the right end of C, above and below the header.
  TTarvoGridMover* mover = g.Mover();
  ASSERT_NE(mover, nullptr);
  EXPECT_EQ(mover->Column(), a);
  EXPECT_EQ(mover->Parent(), &g);
  EXPECT_EQ(mover->UpArrow()->Parent(), &g);
  EXPECT_TRUE(mover->IsPopupChild());
  EXPECT_EQ(desktop.GetOwner(mover->Handle()), g.Handle());
  const TPoint grab = header(2, 0.75);
  EXPECT_EQ(mover->Left(), grab.X - mover->Offset().X);
  EXPECT_EQ(mover->Width(), 60 + g.AxisX.LineExtent);
  Pump();
  const auto screen = desktop.Screenshot();
  const int dropX = g.ClientToScreen({g.GetActualColBounds(2).Right + g.AxisX.LineExtent, 0}).X;
  const TPoint headerTop = g.ClientToScreen({0, 0});
  const TPoint headerBottom = g.ClientToScreen({0, g.AxisY.BodyOffset});
  EXPECT_TRUE(mover->UpArrow()->Visible());
  EXPECT_EQ(mover->UpArrow()->Left() + TTarvoGridArrow::kSize / 2, dropX);
  EXPECT_EQ(screen->Pixel(dropX, headerBottom.Y + 7), TTarvoGridArrow::kColor) << "the stem";
  EXPECT_EQ(screen->Pixel(dropX, headerTop.Y - 2), TTarvoGridArrow::kColor);
  EXPECT_NE(screen->Pixel(dropX - 4, headerBottom.Y + 7), TTarvoGridArrow::kColor)
      << "see-through beside the stem";
  const auto picture = mover->Snapshot();
  ASSERT_NE(picture, nullptr);
  // The same picture as the header cell of A in the grid, unpressed.
  const auto gridShot = g.Snapshot();
  const TRect aCell = g.GetActualCellBounds({0, -1});
  for (int x = 2; x < picture->Width() - 2; x += 7)
    EXPECT_EQ(picture->Pixel(x, 3), gridShot->Pixel(aCell.Left + x, aCell.Top + 3)) << x;
  desktop.MouseUp(header(2, 0.75), mbLeft);
  EXPECT_EQ(g.Mover(), nullptr);
  EXPECT_EQ(g.ColumnByCell(0), b);
  EXPECT_EQ(g.ColumnByCell(1), c);
  EXPECT_EQ(g.ColumnByCell(2), a);
  EXPECT_EQ(moved, std::vector<int>{2});
  EXPECT_EQ(platform::ScreenCursors().ScreenCursor(), platform::crDefault);
  EXPECT_EQ(clicks.size(), 1u) << "a move is no click";

  // B onto its own place or right after it: no drop, nothing moves.
  drag(header(0, 0.5), header(1, 0.25));
  EXPECT_EQ(g.DropIndex(), -2);
  EXPECT_EQ(platform::ScreenCursors().ScreenCursor(), platform::crNoDrop);
  desktop.MouseUp(header(1, 0.25), mbLeft);
  EXPECT_EQ(g.ColumnByCell(0), b);
  EXPECT_EQ(moved.size(), 1u);
  // A (now last) onto the left half of B: to the front.
  drag(header(2, 0.5), header(0, 0.25));
  EXPECT_EQ(g.DropIndex(), 0);
  desktop.MouseUp(header(0, 0.25), mbLeft);
  EXPECT_EQ(g.ColumnByCell(0), a);
  EXPECT_EQ(g.ColumnByCell(1), b);

  // Dragged out of the grid: hidden, with the remover cursor on the way.
  g.MoveFocusTo({2, 1}, false, {});
  const TPoint outside = g.ClientToScreen({g.ClientWidth() + 40, 150});
  drag(header(2, 0.5), outside);
  EXPECT_EQ(platform::ScreenCursors().ScreenCursor(), crTarvoGridRemover);
  desktop.MouseUp(outside, mbLeft);
  EXPECT_FALSE(c->Options().Contains(tcoVisible));
  EXPECT_EQ(g.ColCount(), 2);
  EXPECT_EQ(moved.back(), -2);
  EXPECT_EQ(g.FocusedCell, (TPoint{1, 1})) << "the focus stays among the columns";
  // Without tgoDragOutHide the same drag does nothing.
  g.SetOptions(g.Options() - TTarvoGridOptions{tgoDragOutHide});
  drag(header(1, 0.5), outside);
  EXPECT_EQ(platform::ScreenCursors().ScreenCursor(), platform::crNoDrop);
  desktop.MouseUp(outside, mbLeft);
  EXPECT_EQ(g.ColCount(), 2);
}

TEST_F(GridInput, TheMoverAndArrowsGoWithTheGridsWindow) {
  TTestGrid& g = MakeGrid(300, 200, {60, 70, 80});
  g.SetupRows(5, false);
  const int controls = g.ControlCount();
  const auto header = [&](int cell, double where) {
    const TRect r = g.GetActualCellBounds({cell, -1});
    return g.ClientToScreen({r.Left + static_cast<int>(where * r.Width()), r.Top + 4});
  };
  const auto startMove = [&] {
    const TPoint from = header(0, 0.5), to = header(2, 0.75);
    desktop.AdvanceTime(1000);
    desktop.MouseMove(from);
    desktop.MouseDown(from, mbLeft);
    desktop.MouseMove({from.X + 6, from.Y});
    desktop.MouseMove(to);
    ASSERT_NE(g.Mover(), nullptr);
    ASSERT_TRUE(g.Mover()->UpArrow()->Showing());
    EXPECT_EQ(g.ControlCount(), controls + 3) << "the mover and both arrows";
    EXPECT_EQ(desktop.TopLevelWindows().size(), 4u);
  };
  // The window re-made in the middle of a move: the move ends, the mover
  // and its arrows are freed, and nothing comes back with the new window.
  startMove();
  const WindowHandle mover = g.Mover()->Handle();
  g.DestroyHandle();
  EXPECT_FALSE(desktop.IsWindow(mover));
  EXPECT_EQ(g.Mover(), nullptr);
  EXPECT_EQ(g.ControlCount(), controls);
  EXPECT_EQ(g.GridMode(), tgmRegular);
  EXPECT_EQ(platform::ScreenCursors().ScreenCursor(), platform::crDefault);
  g.HandleNeeded();
  EXPECT_EQ(desktop.TopLevelWindows(), std::vector<WindowHandle>{g.Handle()});
  desktop.MouseMove(header(1, 0.5));
  desktop.MouseUp(header(1, 0.5), mbLeft);
  EXPECT_EQ(g.ColumnByCell(0), g.Columns().Items(0)) << "nothing moved";

  // A new move works as before, and the grid freed during one leaves no
  // window behind.
  startMove();
  grid.reset();
  EXPECT_EQ(desktop.TopLevelWindows(), std::vector<WindowHandle>{});
}

TEST_F(GridInput, MovingOrSizingNearAnEdgeScrollsStepByStep) {
  platform::SetVisualStylesEnabled(false);
  TTestGrid& g = MakeGrid(300, 200, {100, 100, 100, 100, 100, 100});
  g.SetupRows(20, false);
  const TRect h = g.GetActualCellBounds({1, -1});
  const TPoint from = g.ClientToScreen({h.Left + 50, h.Top + 4});
  const TPoint edge = g.ClientToScreen({g.AxisX.ClientSize - 10, h.Top + 4});
  desktop.MouseMove(from);
  desktop.MouseDown(from, mbLeft);
  desktop.MouseMove({from.X + 6, from.Y});
  desktop.MouseMove(edge);
  ASSERT_EQ(g.GridMode(), tgmColMove);
  EXPECT_TRUE(g.AutoScrolling());
  EXPECT_EQ(g.ScrollPos().X, 0);
  desktop.AdvanceTime(50);
  EXPECT_EQ(g.ScrollPos().X, 20);
  desktop.AdvanceTime(100);
  EXPECT_EQ(g.ScrollPos().X, 60);
  desktop.AdvanceTime(5000);  // to the end, and no further
  const int limit = g.HScrollBar()->GetLimit();
  EXPECT_EQ(g.ScrollPos().X, limit);
  EXPECT_FALSE(g.AutoScrolling());
  EXPECT_EQ(g.DropIndex(), g.GetColAtPoint(g.AxisX.ClientSize - 10) + 1);
  ASSERT_NE(g.Mover(), nullptr);
  desktop.KeyDown(platform::VK_ESCAPE);
  EXPECT_EQ(g.Mover(), nullptr) << "freed with its arrows";
  EXPECT_EQ(platform::ScreenCursors().ScreenCursor(), platform::crDefault);
  desktop.MouseUp(edge, mbLeft);
  EXPECT_EQ(g.ColumnByCell(1), g.Columns().Items(1)) << "cancelled";

  // Sizing with the ribbon towards the left edge: the lines move with the
  // view and leave nothing behind.
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoColRibbon});
  Pump();
  const TRect last = g.GetActualCellBounds({5, -1});
  const TPoint border = g.ClientToScreen({last.Right, last.Top + 4});
  desktop.AdvanceTime(1000);
  desktop.MouseMove(border);
  desktop.MouseDown(border, mbLeft);
  ASSERT_EQ(g.GridMode(), tgmColSize);
  const TPoint near = g.ClientToScreen({g.AxisX.BodyOffset + 5, last.Top + 4});
  desktop.MouseMove(near);
  EXPECT_TRUE(g.AutoScrolling());
  for (int i = 0; i < 6; ++i) {
    desktop.AdvanceTime(50);
    Pump();
  }
  EXPECT_EQ(g.ScrollPos().X, limit - 120);
  desktop.KeyDown(platform::VK_ESCAPE);
  Pump();
  const auto shown = g.Snapshot();
  g.Invalidate();
  Pump();
  EXPECT_EQ(Differing(*shown, *g.Snapshot()), 0) << "no residue of the lines";
  desktop.MouseUp(near, mbLeft);
  platform::SetVisualStylesEnabled(true);
}

TEST_F(GridInput, RowDragsAndTheClickThatNeverBecameOne) {
  TTestGrid& g = MakeInputGrid(20, {tgoMultiSelect, tgoDragRows});
  g.OnDragOver = [](TCustomBorderedControl&, TCustomBorderedControl*, int, int, TDragState,
                    bool& accept) { accept = true; };
  Click(At({0, 2}), mbLeft, ssCtrl);
  Click(At({0, 5}), mbLeft, ssCtrl);
  EXPECT_EQ(Selected(), (std::set<int>{2, 5}));
  EXPECT_EQ(clicks.size(), 2u) << "modified clicks start no drag";
  clicks.clear();
  // Two rows dragged: the multi-drag cursor; the selection stays.
  desktop.AdvanceTime(1000);
  desktop.MouseMove(At({0, 5}));
  desktop.MouseDown(At({0, 5}), mbLeft);
  desktop.MouseMove(At({0, 8}));
  EXPECT_TRUE(g.Dragging());
  EXPECT_EQ(platform::ScreenCursors().CurrentCursor(desktop), platform::crMultiDrag);
  desktop.MouseUp(At({0, 8}), mbLeft);
  EXPECT_FALSE(g.Dragging());
  EXPECT_EQ(Selected(), (std::set<int>{2, 5}));
  EXPECT_TRUE(clicks.empty());
  // A press and release without moving: a click, and that row alone.
  Click(At({0, 2}));
  EXPECT_EQ(Selected(), std::set<int>{2});
  EXPECT_EQ(clicks, (std::vector<TPoint>{TPoint{0, 2}}));
  EXPECT_EQ(g.ClickedCell, INVALID_POINT);
}

TEST_F(GridInput, ContextMenusOfHeaderAndGrid) {
  TTestGrid& g = MakeInputGrid(10);
  g.OnMeasureGroupHeader = [](TCustomTarvoGrid&, TCanvas&, int index, int& h) {
    if (index == 4) h = 8;
  };
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoVarHeight});
  TComponentPtr<TPopupMenu> own(TComponent::Create<TPopupMenu>(nullptr));
  TComponentPtr<TPopupMenu> head(TComponent::Create<TPopupMenu>(nullptr));
  own->Items = {{"Own", true, false, nullptr}};
  head->Items = {{"Head", true, false, nullptr}};
  std::vector<std::pair<std::string, TPoint>> shown;
  const auto previous = platform::SetMenuTracker(
      [&](platform::TDesktop&, const std::vector<platform::TMenuEntry>& entries, TPoint screen) {
        shown.emplace_back(entries.empty() ? "" : entries[0].Caption, screen);
        return -1;
      });
  const TRect h = g.GetActualCellBounds({1, -1});
  const TPoint onHeader = g.ClientToScreen({h.Left + 10, h.Top + 4});
  Click(onHeader, mbRight);
  EXPECT_TRUE(shown.empty()) << "no menu at all";
  g.SetPopupMenu(own.get());
  Click(onHeader, mbRight);
  g.Header().SetPopupMenu(head.get());
  Click(onHeader, mbRight);
  Click(At({1, 2}), mbRight);
  const TRect band = g.GetActualRowBounds(4);
  Click(g.ClientToScreen({100, band.Top + 2}), mbRight);  // a group band: swallowed
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].first, "Own");
  EXPECT_EQ(shown[1].first, "Head");
  EXPECT_EQ(shown[1].second, onHeader);
  EXPECT_EQ(shown[2].first, "Own");
  EXPECT_EQ(own->PopupComponent, &g);
  // The menu key: at the focused cell's left edge, halfway down.
  g.MoveFocusTo({1, 6}, false, {});
  desktop.KeyDown(platform::VK_APPS);
  ASSERT_EQ(shown.size(), 4u);
  const TRect cell = g.GetActualCellBounds({1, 6});
  EXPECT_EQ(shown[3].second, g.ClientToScreen({cell.Left, (cell.Top + cell.Bottom) / 2}));
  platform::SetMenuTracker(previous);
}

// The header menu's shortcuts come before the grid's keys and its own menu.
TEST_F(GridInput, HeaderMenuShortcutsAndTheMenuKeyWithoutAFocusedCell) {
  TTestGrid& g = MakeInputGrid(10);
  TComponentPtr<TPopupMenu> own(TComponent::Create<TPopupMenu>(nullptr));
  TComponentPtr<TPopupMenu> head(TComponent::Create<TPopupMenu>(nullptr));
  std::vector<std::string> ran;
  const auto record = [&](std::string what) {
    return [&, what] {
      ran.push_back(what + (g.fIsShortCut ? ":asking" : "") +
                    (g.fPopupPos == INVALID_MOUSE ? "" : ":at"));
    };
  };
  own->Items = {{"Own", true, false, record("own"), ShortCut('C', platform::ssCtrl)},
                {"Sel", true, false, record("own all"), ShortCut('A', platform::ssCtrl)}};
  head->Items = {{"Head", true, false, record("head"), ShortCut('C', platform::ssCtrl)},
                 {"Down", true, false, record("head down"), ShortCut(platform::VK_DOWN, 0)}};
  g.SetPopupMenu(own.get());
  g.Header().SetPopupMenu(head.get());
  std::vector<TPoint> shown;
  const auto previous = platform::SetMenuTracker(
      [&](platform::TDesktop&, const std::vector<platform::TMenuEntry>&, TPoint screen) {
        shown.push_back(screen);
        EXPECT_NE(g.fPopupPos, INVALID_MOUSE) << "the request's point is kept while the menu shows";
        return 0;  // runs the first item
      });
  g.SetFocus();
  g.MoveFocusTo({1, 2}, false, {});
  desktop.KeyDown('C', platform::ssCtrl);  // the header's, with the grid asking
  desktop.KeyDown(platform::VK_DOWN);      // taken by the header menu: no move
  EXPECT_EQ(g.FocusedCell, (TPoint{1, 2}));
  desktop.KeyDown('A', platform::ssCtrl);  // the grid's own menu before Ctrl+A
  EXPECT_EQ(ran, (std::vector<std::string>{"head:asking", "head down:asking", "own all"}));
  EXPECT_FALSE(g.fIsShortCut);
  // Without a focused cell the menu key shows the grid's menu at its origin.
  ran.clear();
  g.MoveFocusTo(INVALID_POINT, false, {});
  desktop.KeyDown(platform::VK_F10, platform::ssShift);
  EXPECT_EQ(shown, (std::vector<TPoint>{g.ClientToScreen({0, 0})}));
  EXPECT_EQ(ran, (std::vector<std::string>{"own:at"}));  // chosen while the menu showed
  EXPECT_EQ(g.fPopupPos, INVALID_MOUSE);
  platform::SetMenuTracker(previous);
}

// Callbacks that take away what the press was about.
TEST_F(GridInput, CallbacksThatRemoveTheClickedCellEndThePress) {
  TTestGrid& g = MakeInputGrid(10, {tgoMultiSelect});
  bool clear = false;
  g.OnFocusCell = [&](TCustomTarvoGrid& sender, TPoint) {
    if (clear) {
      clear = false;
      sender.ClearRows();
    }
  };
  clear = true;
  desktop.AdvanceTime(1000);
  desktop.MouseMove(At({1, 3}));
  desktop.MouseDown(At({1, 3}), mbLeft);
  EXPECT_EQ(g.ClickedCell, INVALID_POINT) << "the press ended with its row";
  desktop.MouseMove(At({1, 5}));
  desktop.MouseUp(At({1, 5}), mbLeft);
  EXPECT_TRUE(clicks.empty());
  EXPECT_EQ(g.RowCount(), 0);
  // A header click that hides its column.
  g.SetupRows(10, false);
  g.OnClickCell = [&](TCustomTarvoGrid& sender, TPoint cell) {
    clicks.push_back(cell);
    sender.Columns().Items(1)->SetOptions({});
  };
  const TRect h = g.GetActualCellBounds({1, -1});
  Click(g.ClientToScreen({h.Left + 10, h.Top + 4}));
  EXPECT_EQ(clicks.size(), 1u);
  EXPECT_EQ(g.ColCount(), 1);
  EXPECT_EQ(g.GridMode(), tgmRegular);
  EXPECT_EQ(g.ClickedCell, INVALID_POINT);
  EXPECT_EQ(g.HoveredCell.X < g.ColCount(), true);
}

// Counts the rows the default painter is asked to draw.
class TCountingPainter : public TTarvoGridPainter {
 public:
  void Draw(const TTarvoDrawInfo& info, const TRect& rect) override {
    if (info.Place == tdpIndex && info.Index.Y >= 0) rows.insert(info.Index.Y);
    TTarvoGridPainter::Draw(info, rect);
  }
  std::set<int> rows;
};

TEST_F(GridInput, InputRepaintsOnlyWhatItChanged) {
  TTestGrid& g = MakeInputGrid(100);
  auto painter = std::make_shared<TCountingPainter>();
  g.SetPainter(painter);
  g.SetFocus();
  Pump();
  const TPoint inside = At({0, 3});
  desktop.MouseMove(inside);
  Pump();
  // One wheel notch: the row scrolled in (the strip may straddle two).
  painter->rows.clear();
  desktop.MouseWheel(inside, -120);
  Pump();
  EXPECT_LE(painter->rows.size(), 2u);
  for (int row : painter->rows) EXPECT_GE(row, g.AxisY.FinalIndex - 1);
  // Down at the last visible row: the old and the new focus rows.
  g.MoveFocusTo({0, g.AxisY.FinalIndex - 1}, true, {});
  Pump();
  const int from = g.FocusedCell.Y;
  painter->rows.clear();
  desktop.KeyDown(platform::VK_DOWN);
  Pump();
  EXPECT_EQ(g.FocusedCell.Y, from + 1);
  EXPECT_LE(painter->rows.size(), 2u);
  for (int row : painter->rows) EXPECT_TRUE(row == from || row == from + 1) << row;
}

TEST_F(GridInput, FocusGainedWithoutAFocusedCellTakesTheFirstAndDoubleClicksOnlyOnCells) {
  TTestGrid& g = MakeInputGrid(60);
  g.MoveFocusTo({0, 50}, true, {});
  EXPECT_GT(g.ScrollPos().Y, 0);
  g.MoveFocusTo(INVALID_POINT, false, {});
  g.SetFocus();
  EXPECT_EQ(g.FocusedCell, (TPoint{0, 0}));
  EXPECT_EQ(g.ScrollPos().Y, 0) << "shown";
  int doubles = 0;
  g.OnDblClick = [&](TCustomBorderedControl&) { ++doubles; };
  const auto twice = [&](TPoint p) {
    desktop.AdvanceTime(1000);
    desktop.MouseMove(p);
    desktop.MouseDown(p, mbLeft);
    desktop.MouseUp(p, mbLeft);
    desktop.MouseDown(p, mbLeft, platform::ssDouble);
    desktop.MouseUp(p, mbLeft);
  };
  twice(At({1, 2}));
  EXPECT_EQ(doubles, 1);
  const TRect h = g.GetActualCellBounds({1, -1});
  twice(g.ClientToScreen({h.Left + 20, h.Top + 4}));
  twice(g.ClientToScreen({4, g.GetActualRowBounds(3).Top + 3}));  // the indicator
  EXPECT_EQ(doubles, 1);
}

TEST_F(GridInput, BackspaceAndEscapeClearTheSearch) {
  TTestGrid& g = MakeInputGrid(30, {tgoSearchable});
  g.SetFocus();
  g.search = [](TTarvoGridColumn*, std::string_view) { return 3; };
  desktop.Chars("ab");
  EXPECT_EQ(g.SearchText(), "ab");
  desktop.Chars("\b");
  EXPECT_EQ(g.SearchText(), "");
  desktop.Chars("c");
  EXPECT_EQ(g.SearchText(), "c");
  desktop.KeyDown(platform::VK_ESCAPE);
  EXPECT_EQ(g.SearchText(), "");
  // The keys the grid asks for.
  EXPECT_NE(desktop.QueryDialogCode(g.Handle(), platform::VK_LEFT) & platform::DLGC_WANTARROWS, 0u);
  EXPECT_NE(desktop.QueryDialogCode(g.Handle(), 'A') & platform::DLGC_WANTCHARS, 0u);
  g.SetOptions(g.Options() - TTarvoGridOptions{tgoSearchable});
  EXPECT_EQ(desktop.QueryDialogCode(g.Handle(), 'A') & platform::DLGC_WANTCHARS, 0u);
}

// With the columns filling the width, a column grows only by what the
// columns right of it can give up, and never shrinks below its minimum.
TEST_F(GridInput, SizingWithFittedColumnsStopsAtWhatTheOthersCanGive) {
  TTestGrid& g = MakeGrid(300, 200, {100, 100, 100});
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoFitWidth, tgoColRibbon});
  g.SetupRows(5, false);
  TTarvoGridColumn* first = g.Columns().Items(0);
  g.Columns().Items(1)->SetMinWidth(40);
  g.Columns().Items(2)->SetMinWidth(30);
  Pump();
  const TRect h = g.GetActualCellBounds({0, -1});
  const int actual = first->ActualWidth();
  const int room =
      g.Columns().Items(1)->ActualWidth() - 40 + g.Columns().Items(2)->ActualWidth() - 30;
  const TPoint border = g.ClientToScreen({h.Right, h.Top + 4});
  desktop.MouseMove(border);
  desktop.MouseDown(border, mbLeft);
  desktop.MouseMove(g.ClientToScreen({h.Left + actual + room + 50, h.Top + 4}));
  EXPECT_EQ(g.RibbonPosition(), h.Left + actual + room) << "as far as the others give";
  desktop.MouseMove(g.ClientToScreen({h.Left + 3, h.Top + 4}));
  EXPECT_EQ(g.RibbonPosition(), h.Left + first->MinWidth());
  desktop.MouseMove(g.ClientToScreen({h.Left + actual + 20, h.Top + 4}));
  EXPECT_EQ(g.RibbonPosition(), h.Left + actual + 20);
  desktop.MouseUp(g.ClientToScreen({h.Left + actual + 20, h.Top + 4}), mbLeft);
  EXPECT_EQ(first->Width(), actual + 20);
  // The others absorbed it: the columns still fill the width exactly.
  int sum = g.AxisX.BodyOffset;
  for (int c = 0; c < g.ColCount(); ++c)
    sum += g.ColumnByCell(c)->ActualWidth() + g.AxisX.LineExtent;
  EXPECT_EQ(sum, g.AxisX.ClientSize);
}

TEST_F(GridInput, HoverEventsAndCursors) {
  TTestGrid& g = MakeInputGrid(10);
  std::vector<std::string> events;
  g.OnMouseEnterCell = [&](TCustomTarvoGrid&, TPoint c) {
    events.push_back("enter " + std::to_string(c.X) + "," + std::to_string(c.Y));
  };
  g.OnMouseLeaveCell = [&](TCustomTarvoGrid&, TPoint c) {
    events.push_back("leave " + std::to_string(c.X) + "," + std::to_string(c.Y));
  };
  const TRect h = g.GetActualCellBounds({1, -1});
  desktop.MouseMove(g.ClientToScreen({h.Left + 20, h.Top + 4}));
  EXPECT_EQ(platform::ScreenCursors().CurrentCursor(desktop), platform::crHandPoint);
  desktop.MouseMove(At({0, 3}));
  EXPECT_EQ(platform::ScreenCursors().CurrentCursor(desktop), platform::crDefault);
  desktop.MouseMove({600, 400});  // out of the grid
  EXPECT_EQ(events,
            (std::vector<std::string>{"enter 1,-1", "leave 1,-1", "enter 0,3", "leave 0,3"}));
  EXPECT_EQ(g.HoveredCell, INVALID_POINT);
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoHideSort});
  desktop.MouseMove(g.ClientToScreen({h.Left + 20, h.Top + 4}));
  EXPECT_EQ(platform::ScreenCursors().CurrentCursor(desktop), platform::crDefault);
}

TEST_F(GridInput, EveryWayOfCancellingEndsTheMode) {
  TTestGrid& g = MakeInputGrid(10);
  auto other = TComponentPtr<TTestGrid>(TComponent::Create<TTestGrid>(nullptr));
  other->SetBounds(400, 10, 100, 100);
  other->HandleNeeded();
  const TRect h = g.GetActualCellBounds({0, -1});
  const TPoint push = g.ClientToScreen({h.Left + 20, h.Top + 4});
  const auto press = [&] {
    desktop.MouseMove(push);
    desktop.MouseDown(push, mbLeft);
    ASSERT_EQ(g.GridMode(), tgmColPush);
  };
  press();
  desktop.KeyDown(platform::VK_ESCAPE);
  EXPECT_EQ(g.GridMode(), tgmRegular);
  desktop.MouseUp(push, mbLeft);
  EXPECT_TRUE(clicks.empty()) << "a cancelled push clicks nothing";
  press();
  desktop.MouseDown(push, mbRight);
  EXPECT_EQ(g.GridMode(), tgmRegular);
  desktop.MouseUp(push, mbRight);
  desktop.MouseUp(push, mbLeft);
  press();
  desktop.SendCancelMode(g.Handle(), other->Handle());  // as a press elsewhere sends it
  EXPECT_EQ(g.GridMode(), tgmRegular);
  desktop.MouseUp(push, mbLeft);
  press();
  other->SetFocus();  // focus lost
  EXPECT_EQ(g.GridMode(), tgmRegular);
  EXPECT_EQ(g.ClickedCell, INVALID_POINT);
  desktop.MouseUp(push, mbLeft);
  EXPECT_TRUE(clicks.empty());
}

}  // namespace
}  // namespace tarvo
