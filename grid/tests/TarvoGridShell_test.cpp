// The grid as a window among others: its cursor, hints, hit points, the
// sizing lines, becoming visible, stored references and column notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grid/tests/GridFixture.h"
#include "platform/ui/Themes.h"
#include "platform/ui/WindowServices.h"

namespace tarvo {
namespace {

using testing::GridFixture;
using testing::TTestGrid;

TEST_F(GridFixture, MakingAGridRegistersTheRemoverCursor) {
  // Something else under the id first: the grid puts its own picture there.
  platform::TCursorImage other;
  other.Image = std::make_shared<platform::TPixelImage>(3, 3);
  platform::ScreenCursors().Register(crTarvoGridRemover, other);
  MakeGrid(200, 100, {50});
  const platform::TCursorImage* cursor = platform::ScreenCursors().Find(crTarvoGridRemover);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(cursor->Image->Width(), 32);
  ASSERT_EQ(cursor->Image->Height(), 32);
  EXPECT_EQ(cursor->TransparentColor, cursor->Image->Pixel(0, 0));
  EXPECT_LT(testing::CountColor(*cursor->Image, cursor->Image->Bounds(), cursor->TransparentColor),
            32 * 32 - 100)
      << "the cursor shows something";
  EXPECT_EQ(cursor->HotSpot.X, 16);
}

TEST_F(GridFixture, HitPointsOfEveryPartOfTheGrid) {
  TTestGrid& g = MakeGrid(400, 200, {60, 60, 60});
  g.SetupRows(5, false);
  g.OnMeasureGroupHeader = [](TCustomTarvoGrid&, TCanvas&, int index, int& h) {
    if (index == 3) h = 8;
  };
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoVarHeight});
  g.Header().SetOptions({thoVisible, thoCombobox});
  bool comboAllowed = true;
  g.OnCanColCombo = [&](TCustomTarvoGrid&, int, bool& allow) { allow = comboAllowed; };
  const TRect h1 = g.GetActualCellBounds({1, -1});
  const TRect row3 = g.GetActualRowBounds(3);
  struct Case {
    TPoint p;
    TTarvoHitPoint hit;
    TPoint cell;
  } cases[] = {
      {{5, row3.Top + 2}, thpRowOver, {-1, 3}},
      {{h1.Left + 10, h1.Top + 3}, thpColOver, {1, -1}},
      {{h1.Right - 1, h1.Top + 3}, thpColSize, {1, -1}},  // right edge, its line
      {{h1.Right + 1, h1.Top + 3}, thpColSize, {1, -1}},  // left edge of the next one
      {{h1.Right - ComboboxSize.X, h1.Top + 4}, thpOnCombo, {1, -1}},
      {{h1.Left + 5, row3.Top + 3}, thpOnGroupHeader, INVALID_POINT},
      {{h1.Left + 5, row3.Top + 10}, thpOnCells, {1, 3}},
      {{h1.Left + 5, g.AxisY.FullExtent + 1}, thpNowhere, INVALID_POINT},
      {{g.AxisX.FullExtent + 1, row3.Top}, thpNowhere, INVALID_POINT},
      {{2, 2}, thpNowhere, INVALID_POINT},  // the corner
  };
  for (const Case& c : cases) {
    TPoint cell;
    EXPECT_EQ(g.GetHitPoint(c.p, cell), c.hit) << c.p.X << "," << c.p.Y;
    EXPECT_EQ(cell, c.cell) << c.p.X << "," << c.p.Y;
  }
  // A combo the handler refuses, a fixed-size column, the last column's
  // right border while the columns fill the width.
  TPoint cell;
  comboAllowed = false;
  EXPECT_EQ(g.GetHitPoint({h1.Right - ComboboxSize.X, h1.Top + 4}, cell), thpColOver);
  g.Columns().Items(0)->SetOptions({tcoVisible});
  EXPECT_EQ(g.GetHitPoint({h1.Left + 1, h1.Top + 3}, cell), thpColOver);
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoFitWidth});
  const TRect last = g.GetActualCellBounds({2, -1});
  EXPECT_EQ(g.GetHitPoint({last.Right - 1, last.Top + 3}, cell), thpColOver);
}

TEST_F(GridFixture, HintsForHeaderAndDataCellsGoThroughOnShowHint) {
  TTestGrid& g = MakeGrid(300, 200, {80, 80});
  g.SetupRows(10, false);
  g.SetShowHint(true);
  g.Columns().Items(0)->SetHint("Bid price");
  std::vector<TPoint> asked;
  g.OnShowHint = [&](TCustomTarvoGrid&, TPoint cell, platform::THintInfo& info) {
    asked.push_back(cell);
    if (cell.Y >= 0) info.Text = "row " + std::to_string(cell.Y);
  };
  const auto hover = [&](TPoint client) {
    desktop.MouseMove(g.ClientToScreen(client));
    desktop.AdvanceTime(TCustomBorderedControl::kHintPause);
    return g.HintWindow() && g.HintWindow()->IsShowing() ? g.HintWindow()->Text() : "";
  };
  const TRect header = g.GetActualCellBounds({0, -1});
  EXPECT_EQ(hover({header.Left + 20, header.Top + 4}), "Bid price");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (TPoint{0, -1}));
  const TRect cell = g.GetActualCellBounds({1, 4});
  EXPECT_EQ(hover({cell.Left + 10, cell.Top + 3}), "row 4");
  EXPECT_EQ(asked.back(), (TPoint{1, 4}));
  // The hint stays while the mouse stays in the cell: its rectangle.
  const TPoint origin = g.ClientToScreen({0, 0});
  EXPECT_EQ(g.HintWindow()->Info().CursorRect, cell.Offset(origin.X, origin.Y));
  // The indicator column and the empty space give none, and ask nothing.
  const std::size_t before = asked.size();
  EXPECT_EQ(hover({4, cell.Top + 3}), "");
  EXPECT_EQ(hover({250, cell.Top + 3}), "");
  EXPECT_EQ(asked.size(), before);
  // An empty text shows nothing: the second column has no hint.
  g.OnShowHint = nullptr;
  const TRect header2 = g.GetActualCellBounds({1, -1});
  EXPECT_EQ(hover({header2.Left + 20, header2.Top + 4}), "");
}

// The two lines shown while a column is sized invert the pixels under them
// and stay over whatever is repainted.
TEST_F(GridFixture, SizingRibbonInvertsThePixelsUnderItAndSurvivesRepaints) {
  platform::SetVisualStylesEnabled(false);
  TTestGrid& g = MakeGrid(300, 200, {80, 80});
  g.SetupRows(20, false);
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoColRibbon});
  Pump();
  const auto plain = g.Snapshot();
  const int border = g.GetActualColBounds(1).Left - 1, ribbon = border + 120;
  g.fGridMode = tgmColSize;
  g.BorderPos = border;
  g.RibbonPos = ribbon;
  g.Invalidate();
  Pump();
  const auto counted = [&](const platform::TPixelImage& shot, int x) {
    int inverted = 0, other = 0;
    for (int y = 0; y < g.AxisY.ClientSize; ++y) {
      const TColor was = plain->Pixel(x, y), now = shot.Pixel(x, y);
      if (now == (~was & 0xFFFFFF))
        ++inverted;
      else if (now != was)
        ++other;
    }
    EXPECT_EQ(other, 0) << "x " << x;
    return inverted;
  };
  auto shot = g.Snapshot();
  EXPECT_GT(counted(*shot, border), g.AxisY.ClientSize / 3) << "dotted";
  EXPECT_GT(counted(*shot, ribbon), g.AxisY.ClientSize / 3);
  EXPECT_EQ(counted(*shot, ribbon + 1), 0);
  // A repaint of a cell the ribbon crosses keeps it there.
  const int inverted = counted(*shot, ribbon);
  g.InvalidateCell({1, 3});
  g.InvalidateCell({-1, 3});
  Pump();
  shot = g.Snapshot();
  EXPECT_EQ(counted(*shot, ribbon), inverted);
  EXPECT_EQ(counted(*shot, border), inverted);
  // Drawn once more outside a paint, a line takes itself away.
  g.DrawSizeRibbon(ribbon);
  EXPECT_EQ(counted(*g.Snapshot(), ribbon), 0);
  g.DrawSizeRibbon(ribbon);
  // Without the option, or out of the sizing mode, a repaint shows none.
  g.SetOptions(g.Options() - TTarvoGridOptions{tgoColRibbon});
  g.Invalidate();
  Pump();
  EXPECT_EQ(counted(*g.Snapshot(), ribbon), 0);
  platform::SetVisualStylesEnabled(true);
}

TEST_F(GridFixture, BecomingVisibleScrollsTheFocusedCellIntoView) {
  TTestGrid& g = MakeGrid(300, 200, {80, 80});
  g.SetupRows(100, false);
  g.SetVisible(false);
  g.MoveFocusTo({1, 80}, false, {});
  EXPECT_EQ(g.ScrollPos().Y, 0);
  g.SetVisible(true);
  EXPECT_GT(g.ScrollPos().Y, 0);
  const TRect r = g.GetActualRowBounds(80);
  EXPECT_GE(r.Top, g.AxisY.FixedBound);
  EXPECT_LE(r.Bottom + g.AxisY.LineExtent, g.ContentArea.Bottom);
}

TEST_F(GridFixture, MovingAColumnRaisesOnlyTheMovedNotice) {
  TTestGrid& g = MakeGrid(300, 200, {50, 60, 70});
  std::vector<int> moved, sized;
  g.OnColumnMoved = [&](TCustomTarvoGrid&, int cell) { moved.push_back(cell); };
  g.OnColumnSized = [&](TCustomTarvoGrid&, int cell) { sized.push_back(cell); };
  TTarvoGridColumn* third = g.Columns().Items(2);
  third->SetIndex(0);
  EXPECT_EQ(moved, std::vector<int>{0});
  EXPECT_TRUE(sized.empty());
  EXPECT_EQ(g.ColumnByCell(0), third);
  EXPECT_EQ(g.GetActualColBounds(0).Width(), 70) << "laid out in the new order";
  // Inside a layout the move is part of it: no notice.
  g.LaunchLayout();
  third->SetIndex(2);
  g.FinishLayout();
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(g.ColumnByCell(2), third);
}

TEST_F(GridFixture, HeaderMenuAndBorderStyleAreStored) {
  TComponentPtr<TImage> form(TComponent::Create<TImage>(nullptr));
  auto* menu = TComponent::Create<TPopupMenu>(form.get());
  menu->SetName("HeaderMenu");
  auto* source = TComponent::Create<TTestGrid>(form.get());
  EXPECT_EQ(source->BorderStyle(), bsSingle);
  TStoredObject stored;
  source->WriteProperties(stored);
  EXPECT_EQ(stored.Find("BorderStyle"), nullptr);  // the default
  EXPECT_EQ(stored.Find("Header"), nullptr);
  source->Header().SetPopupMenu(menu);
  source->SetBorderStyle(bsNone);
  source->WriteProperties(stored);
  ASSERT_NE(stored.Find("Header"), nullptr);
  EXPECT_EQ(stored.Find("Header")->AsObject().Find("PopupMenu")->AsIdent(), "HeaderMenu");
  EXPECT_EQ(stored.Find("BorderStyle")->AsIdent(), "bsNone");

  // Read into another form: the menu is taken from the owner, also when
  // the owner gets it after the grid was read.
  TComponentPtr<TImage> other(TComponent::Create<TImage>(nullptr));
  auto* copy = TComponent::Create<TTestGrid>(other.get());
  copy->ReadProperties(stored);
  EXPECT_EQ(copy->BorderStyle(), bsNone);
  EXPECT_EQ(copy->Header().PopupMenu(), nullptr);
  auto* later = TComponent::Create<TPopupMenu>(other.get());
  later->SetName("HeaderMenu");
  EXPECT_EQ(copy->Header().PopupMenu(), later);
  later->Free();
  EXPECT_EQ(copy->Header().PopupMenu(), nullptr);
  // An unnamed menu is not stored.
  menu->SetName("");
  TStoredObject unnamed;
  source->WriteProperties(unnamed);
  EXPECT_EQ(unnamed.Find("Header"), nullptr);
}

}  // namespace
}  // namespace tarvo
