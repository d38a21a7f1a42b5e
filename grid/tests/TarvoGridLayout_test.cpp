/*
 * Checks the grid's geometry against figures the tests compute themselves. Point-to-cell hit
 * testing is compared with a naive walk over column widths and row heights on seeded random grids.
 * Other tests cover frozen leading columns, scroll bar visibility and areas, scrolling a cell into
 * view, width fitting across repeated resizes, and the choice of line colour. Each test builds a
 * grid with the fixture's MakeGrid from a client width, a client height and column widths. It then
 * changes options, rows or scroll position and compares the axis fields, such as BodyOffset,
 * FixedBound, ViewOffset, LineExtent and FullExtent, with what it expects.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "grid/tests/GridFixture.h"
#include "platform/ui/Themes.h"

namespace tarvo {
namespace {

using testing::GridFixture;
using testing::TTestGrid;

// The cell under a client point, walked item by item from the widths and
// heights the grid reports.
int NaiveCol(TTestGrid& g, int x) {
  // A negative x is outside the client and answers -2 (no cell), and anything before BodyOffset is
  // the indicator strip and answers -1, the same codes GetColAtPoint must give.
  if (x < 0) return -2;
  if (x < g.AxisX.BodyOffset) return -1;
  const int line = g.AxisX.LineExtent;
  std::int64_t pos = g.AxisX.BodyOffset;
  int first = 0;
  // Points at or past FixedBound are in the scrolling part, so the walk starts at FixedBound moved
  // left by the horizontal scroll and skips the frozen columns. Points before it walk the frozen
  // columns from BodyOffset, unscrolled.
  if (x >= g.AxisX.FixedBound) {
    pos = std::int64_t{g.AxisX.FixedBound} - g.AxisX.ViewOffset;
    first = g.AxisX.FixedCount;
  }
  for (int c = first; c < g.ColCount(); ++c) {
    // Each column takes its width plus one grid line. With BodyOffset 12, widths 50 and 60 and a
    // line of 1, column 0 covers [12,63) and column 1 covers [63,124).
    pos += g.ColumnByCell(c)->ActualWidth() + line;
    if (x < pos) return c;
  }
  // Past the last column the answer is -2, not the column count.
  return -2;
}

int NaiveRow(TTestGrid& g, int y) {
  if (y < 0) return -2;
  if (y < g.AxisY.BodyOffset) return -1;
  // Rows have no frozen part here: the whole row stack starts at BodyOffset and moves up by the
  // vertical ViewOffset.
  std::int64_t pos = std::int64_t{g.AxisY.BodyOffset} - g.AxisY.ViewOffset;
  for (int r = 0; r < g.RowCount(); ++r) {
    pos += g.RowHeight(r) + g.AxisY.LineExtent;
    if (y < pos) return r;
  }
  return -2;
}

TEST_F(GridFixture, PointToCellMatchesANaiveWalkOnRandomGrids) {
  // Six fixed seeds keep any failure reproducible, and each assertion message carries the seed and
  // the coordinate.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    std::vector<int> widths;
    const int cols = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < cols; ++i) widths.push_back(10 + static_cast<int>(rng() % 90));
    TTestGrid& g =
        MakeGrid(150 + static_cast<int>(rng() % 200), 100 + static_cast<int>(rng() % 150), widths);
    // Zero to two leading columns are frozen, capped by the column count in the loop below.
    const int frozen = static_cast<int>(rng() % 3);
    for (int i = 0; i < frozen && i < cols; ++i) {
      TTarvoGridColumn* c = g.Columns().Items(i);
      c->SetOptions(c->Options() + TTarvoColumnOptions{tcoFixed});
    }
    // Even seeds switch to variable heights, each row being 3 + (index*37)%50 tall. For example,
    // row 2 gives 74%50+3 = 27.
    const bool variable = seed % 2 == 0;
    if (variable) {
      g.OnMeasureRowHeight = [](TCustomTarvoGrid&, TCanvas&, int index, int& h) {
        h = 3 + (index * 37) % 50;
      };
      g.SetOptions(g.Options() + TTarvoGridOptions{tgoVarHeight});
    }
    // Seeds 3 and 6 use 3-px lines, so LineExtent counts in every step of the walk.
    if (seed % 3 == 0) g.SetLineWidth(3);
    g.SetupRows(50 + static_cast<int>(rng() % 100), false);
    g.SetScrollPos({static_cast<int>(rng() % 200), static_cast<int>(rng() % 2000)});
    ASSERT_EQ(g.AxisX.FixedCount, std::min(frozen, cols));
    // The sweep runs from two pixels before the client to three past it, so both ends reach the -2
    // answer.
    for (int x = -2; x < g.ClientWidth() + 3; ++x)
      ASSERT_EQ(g.GetColAtPoint(x), NaiveCol(g, x)) << "seed " << seed << " x " << x;
    for (int y = -2; y < g.ClientHeight() + 3; ++y)
      ASSERT_EQ(g.GetRowAtPoint(y), NaiveRow(g, y)) << "seed " << seed << " y " << y;
    // Every cell's rectangle maps back to the cell at its corners.
    for (int r = g.AxisY.FirstIndex; r <= g.AxisY.FinalIndex; ++r)
      for (int c = 0; c < g.ColCount(); ++c) {
        TRect b = g.GetActualCellBounds({c, r});
        b.Top = std::max(b.Top, g.AxisY.FixedBound);  // the part under the header is the header's
        // Cells clipped away entirely are skipped, and so are scrolling cells whose left edge lies
        // under the frozen area, since that pixel belongs to a frozen column.
        if (b.IsEmpty() || (b.Left < g.AxisX.FixedBound && c >= g.AxisX.FixedCount)) continue;
        EXPECT_EQ(g.GetCellAtPoint({b.Left, b.Top}), (TPoint{c, r}));
        // Right and Bottom are exclusive, so the last pixel inside the cell is one less on each
        // axis.
        EXPECT_EQ(g.GetCellAtPoint({b.Right - 1, b.Bottom - 1}), (TPoint{c, r}));
      }
  }
}

TEST_F(GridFixture, PointsPastTheContentAreNoCell) {
  // Two columns of 50 and 60 on a 400-wide client leave empty space after the content, where
  // points must answer -2.
  TTestGrid& g = MakeGrid(400, 300, {50, 60});
  g.SetupRows(3, false);
  const int line = g.AxisX.LineExtent;
  // The first pixel after column 0 and its line is column 1.
  EXPECT_EQ(g.GetColAtPoint(g.AxisX.BodyOffset + 50 + line), 1);
  EXPECT_EQ(g.GetColAtPoint(g.AxisX.FullExtent), -2);  // not the column count
  EXPECT_EQ(g.GetColAtPoint(5), -1);                   // indicator
  EXPECT_EQ(g.GetRowAtPoint(2), -1);                   // header
  EXPECT_EQ(g.GetRowAtPoint(g.AxisY.FullExtent), -2);  // not the row count
  EXPECT_EQ(g.GetRowAtPoint(-1), -2);
  // A grid without visible columns has no indicator column.
  g.Columns().Items(0)->SetOptions({});
  g.Columns().Items(1)->SetOptions({});
  EXPECT_EQ(g.AxisX.BodyOffset, 0);
  EXPECT_EQ(g.ColCount(), 0);
}

TEST_F(GridFixture, OnlyLeadingFixedColumnsAreFrozen) {
  TTestGrid& g = MakeGrid(200, 100, {50, 50, 50, 50, 50});
  auto freeze = [&](int i) {
    TTarvoGridColumn* c = g.Columns().Items(i);
    c->SetOptions(c->Options() + TTarvoColumnOptions{tcoFixed});
  };
  freeze(0);
  freeze(2);  // after a non-fixed one: scrolls like any other
  EXPECT_EQ(g.AxisX.FixedCount, 1);
  // One frozen 50-px column plus its 1-px line puts FixedBound 51 past BodyOffset.
  EXPECT_EQ(g.AxisX.FixedBound, g.AxisX.BodyOffset + 51);
  g.SetScrollPos({40, 0});
  EXPECT_EQ(g.GetActualColBounds(0).Left, g.AxisX.BodyOffset);
  // Column 2 starts after two 50-px columns and their lines (102) and moves left by the 40-px
  // scroll, while frozen column 0 stays at BodyOffset.
  EXPECT_EQ(g.GetActualColBounds(2).Left, g.AxisX.BodyOffset + 102 - 40);
}

TEST_F(GridFixture, ScrollBarsFollowTheExtents) {
  TTestGrid& g = MakeGrid(300, 200, {100, 100});
  g.SetupRows(2, false);
  // Two 100-px columns and two rows fit in 300 by 200, so neither bar shows and the content takes
  // the whole client.
  EXPECT_FALSE(g.HScrollBar()->Visible());
  EXPECT_FALSE(g.VScrollBar()->Visible());
  EXPECT_EQ(g.ContentArea, (TRect{0, 0, 300, 200}));
  g.SetupRows(100, false);
  ASSERT_TRUE(g.VScrollBar()->Visible());
  const int bar = desktop.GetSystemMetric(platform::SM_CXVSCROLL);
  EXPECT_EQ(g.ContentArea, (TRect{0, 0, 300 - bar, 200}));
  EXPECT_EQ(g.VScrollArea, (TRect{300 - bar, 0, 300, 200}));
  // The vertical range covers only the part below the frozen header, and Max is the last position,
  // hence the -1.
  EXPECT_EQ(g.VScrollBar()->Max(), g.AxisY.FullExtent - g.AxisY.FixedBound - 1);
  EXPECT_EQ(g.VScrollBar()->PageSize(), 200 - g.AxisY.FixedBound);
  // Columns wider than what is left: both bars, each shortened by the other.
  g.Columns().Items(0)->SetWidth(250);
  ASSERT_TRUE(g.HScrollBar()->Visible());
  EXPECT_EQ(g.HScrollArea.Right, 300 - bar);
  // Each bar is shortened by the other: the horizontal one stops at the vertical bar, and the
  // vertical one ends where the horizontal one begins.
  EXPECT_EQ(g.VScrollArea.Bottom, g.HScrollArea.Top);
  // ScrollSize overrides the system widths.
  g.ScrollSize().SetY(9);
  EXPECT_EQ(g.VScrollArea.Width(), 9);
  EXPECT_EQ(g.VScrollBar()->Width(), 9);
}

TEST_F(GridFixture, ScrollIntoViewAndCenterIntoViewPositions) {
  TTestGrid& g = MakeGrid(300, 200, {100, 100, 100, 100});
  g.SetupRows(100, false);
  // With uniform rows each row step is DefaultRowHeight plus one line, and body is the visible
  // height under the header.
  const int span = g.DefaultRowHeight + g.AxisY.LineExtent;
  const int body = g.ContentArea.Bottom - g.AxisY.FixedBound;
  struct Case {
    TPoint cell;
    TPoint expect;
  };
  // Row 50 ends 51 row steps below the body top, so scrolling puts that edge at the body's bottom.
  // Column 3 on the right ends after four 101-px steps, and its right edge is brought to
  // ContentArea.Right. Going back to column 1 puts its start, 101, at the frozen edge.
  const std::vector<Case> cases = {
      {{0, 50}, {0, 51 * span - body}},  // below: its bottom line at the bottom
      {{0, 10}, {0, 10 * span}},         // above: its top at the header
      {{3, 10}, {4 * 101 + 12 - g.ContentArea.Right, 10 * span}},  // right
      {{1, 10}, {101, 10 * span}},                                 // left again
  };
  for (const Case& k : cases) {
    g.ScrollIntoView(k.cell);
    EXPECT_EQ(g.ScrollPos(), k.expect) << k.cell.X << "," << k.cell.Y;
  }
  g.SetScrollPos({0, 0});
  g.CenterIntoView({0, 40});
  // Whole rows above it, and its bottom edge at or past the middle.
  const TRect r = g.GetActualRowBounds(40);
  // The middle of the visible body uses FullExtent when the content is shorter than the client.
  const int middle = (g.AxisY.FixedBound + std::min(g.AxisY.FullExtent, g.AxisY.ClientSize)) / 2;
  // CenterIntoView scrolls by whole rows, so the row top sits on a row boundary below the header.
  EXPECT_EQ((r.Top - g.AxisY.FixedBound) % span, 0);
  EXPECT_GE(r.Bottom + g.AxisY.LineExtent, middle);
  EXPECT_LT(r.Top - span, middle);
}

TEST_F(GridFixture, FitColumnWidthsFillsTheClientWithoutDrift) {
  std::mt19937 rng(7);
  // Thirty rounds from one seed, each with 1 to 6 columns and a random client width.
  for (int round = 0; round < 30; ++round) {
    const int cols = 1 + static_cast<int>(rng() % 6);
    std::vector<int> widths;
    for (int i = 0; i < cols; ++i) widths.push_back(10 + static_cast<int>(rng() % 150));
    TTestGrid& g = MakeGrid(200 + static_cast<int>(rng() % 300), 150, widths);
    for (int i = 0; i < cols; ++i)
      g.Columns().Items(i)->SetMinWidth(10 + static_cast<int>(rng() % 20));
    g.SetupRows(static_cast<int>(rng() % 30), false);
    g.SetOptions(g.Options() + TTarvoGridOptions{tgoFitWidth});
    auto check = [&](const char* when) {
      int mins = 0;
      for (int i = 0; i < cols; ++i) {
        const TTarvoGridColumn* c = g.ColumnByCell(i);
        EXPECT_GE(c->ActualWidth(), c->MinWidth()) << when;
        mins += c->MinWidth() + g.AxisX.LineExtent;
      }
      // Only when the minimum widths and their lines fit beside the indicator must fitting fill
      // the client exactly and show no horizontal bar.
      if (mins <= g.AxisX.ClientSize - g.AxisX.BodyOffset) {
        EXPECT_EQ(g.AxisX.FullExtent, g.AxisX.ClientSize) << when << " round " << round;
      }
      EXPECT_FALSE(g.HScrollBar()->Visible() && mins <= g.AxisX.ClientSize - g.AxisX.BodyOffset);
    };
    check("first fit");
    std::vector<int> first;
    for (int i = 0; i < cols; ++i) first.push_back(g.ColumnByCell(i)->ActualWidth());
    const int w = g.Width();
    // Five widenings by 37, 74, 111, 148 and 185 px, each undone at once. After them, every width
    // must be within 1 px of the first fit, so rounding does not pile up.
    for (int k = 0; k < 5; ++k) {
      g.SetWidth(w + 37 * (k + 1));
      check("wider");
      g.SetWidth(w);
    }
    check("back");
    for (int i = 0; i < cols; ++i)
      EXPECT_NEAR(g.ColumnByCell(i)->ActualWidth(), first[static_cast<std::size_t>(i)], 1)
          << "drift in column " << i << " round " << round;
  }
}

TEST_F(GridFixture, LineColourAvoidsTheGridColour) {
  TTestGrid& g = MakeGrid(200, 100, {50});
  // Without visual styles the line colour is button face, and a different colour is used when the
  // grid colour equals it.
  platform::SetVisualStylesEnabled(false);
  g.SetColor(clWindow);
  EXPECT_EQ(g.GetLineColor(), ColorToRGB(clBtnFace));
  g.SetColor(ColorToRGB(clBtnFace));
  EXPECT_EQ(g.GetLineColor(), TColor{0x808080});
  // With visual styles the line colour is the themed one, unless the grid colour matches it.
  platform::SetVisualStylesEnabled(true);
  g.SetColor(platform::ThemedGridLineColor());
  EXPECT_EQ(g.GetLineColor(), TColor{0x808080});
  g.SetColor(clWindow);
  EXPECT_EQ(g.GetLineColor(), platform::ThemedGridLineColor());
}

}  // namespace
}  // namespace tarvo
