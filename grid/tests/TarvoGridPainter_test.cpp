// The full cell painter: its colour rules through a grid's real paint, and
// its header, marker and check-box pictures drawn into a bitmap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grid/tests/GridFixture.h"
#include "platform/ui/Themes.h"

namespace tarvo {
namespace {

using testing::GridFixture;
using testing::TTestGrid;

// CombineColors takes part/total of a and the rest of b, channel by channel. A part or total of
// zero or less gives b, and a part of total or more gives a. For 60/100: the low byte is 255 * 60
// / 100 = 153 (0x99), the high byte 255 * 40 / 100 = 102 (0x66). Each term rounds down, so half of
// 1 plus half of 1 is 0 + 0.
TEST(GridColors, CombineAndSelectColors) {
  struct Case {
    TColor a, b;
    int part, total;
    TColor expected;
  } cases[] = {
      {0x0000FF, 0xFF0000, 0, 100, 0xFF0000},  // no part: b
      {0x0000FF, 0xFF0000, -3, 100, 0xFF0000},
      {0x0000FF, 0xFF0000, 5, 0, 0xFF0000},      // no total: b
      {0x0000FF, 0xFF0000, 100, 100, 0x0000FF},  // all of a
      {0x0000FF, 0xFF0000, 120, 100, 0x0000FF},
      {0x0000FF, 0xFF0000, 60, 100, 0x660099},  // 153 of red, 102 of blue
      {0xFFFFFF, 0x000000, 1, 3, 0x555555},
      {0x010101, 0x010101, 1, 2, 0x000000},  // each term divided on its own
  };
  for (const Case& c : cases)
    EXPECT_EQ(CombineColors(c.a, c.b, c.part, c.total), c.expected)
        << std::hex << c.a << " " << c.b << " " << std::dec << c.part << "/" << c.total;
  // System colours are resolved first.
  const TColor mixed = CombineColors(clHighlight, clBtnFace, 60, 100);
  EXPECT_EQ(mixed, CombineColors(ColorToRGB(clHighlight), ColorToRGB(clBtnFace), 60, 100));
  EXPECT_EQ(mixed & 0xFF000000u, 0u) << "an RGB value, not a system colour";
  // With true, SelectColor gives the same 60/100 mix as the case above; with false, it gives b
  // unchanged.
  EXPECT_EQ(SelectColor(0x0000FF, 0xFF0000, true), 0x660099u);
  EXPECT_EQ(SelectColor(0x0000FF, 0xFF0000, false), 0xFF0000u);
}

TEST(GridImages, OneSharedSetOfMarkersAndSortArrows) {
  // Every call returns the same object: five 16-pixel markers and two 8-pixel sort arrows, all
  // transparent on one key colour.
  const TTarvoGridImages& images = TTarvoGridImages::Shared();
  EXPECT_EQ(&images, &TTarvoGridImages::Shared());
  ASSERT_EQ(images.Markers.size(), 5u);
  ASSERT_EQ(images.Sorters.size(), 2u);
  for (const auto* list : {&images.Markers, &images.Sorters})
    for (const auto& image : *list) {
      const int side = list == &images.Markers ? 16 : 8;
      EXPECT_EQ(image->Width(), side);
      EXPECT_EQ(image->Height(), side);
      EXPECT_TRUE(image->Transparent);
      EXPECT_EQ(image->TransparentColor, TColor{0xFF00FF});
    }
}

class GridPainterTest : public GridFixture {
 protected:
  void SetUp() override {
    GridFixture::SetUp();
    platform::SetVisualStylesEnabled(false);
  }
  void TearDown() override { platform::SetVisualStylesEnabled(true); }

  // A 300 by 200 grid that paints through the real cell painter.
  TTestGrid& MakePaintedGrid(std::vector<int> widths) {
    TTestGrid& g = MakeGrid(300, 200, std::move(widths));
    g.SetPainter(std::make_shared<TTarvoGridPainter>());
    return g;
  }
  // One place drawn by a fresh painter into a bitmap of the rect's size
  // (white first).
  std::unique_ptr<platform::TBitmap> DrawOne(TTestGrid& g, TPoint index, TTarvoDrawStates states,
                                             int w, int h) {
    auto bitmap = std::make_unique<platform::TBitmap>(w, h);
    bitmap->Canvas().Brush() = platform::TBrush{0xFFFFFF, platform::bsSolid};
    bitmap->Canvas().FillRect({0, 0, w, h});
    // Target is the grid, so the painter reads its options, columns and stores; only the bitmap is
    // drawn on.
    TTarvoDrawInfo info;
    info.Target = &g;
    info.Canvas = &bitmap->Canvas();
    info.Place = tdpIndex;
    info.Index = index;
    info.States = states;
    TTarvoGridPainter painter;
    // Draw is called through the ITarvoPainter interface.
    static_cast<ITarvoPainter&>(painter).Draw(info, {0, 0, w, h});
    return bitmap;
  }
  // Counts pixels whose R + G + B is below 200. Black (0) counts, and mid grey (128 * 3 = 384)
  // does not.
  static int Dark(const platform::TBitmap& b, const TRect& r) {
    int n = 0;
    for (int y = r.Top; y < r.Bottom; ++y)
      for (int x = r.Left; x < r.Right; ++x) {
        const TColor c = b.Image().Pixel(x, y);
        n += testing::Red(c) + testing::Green(c) + testing::Blue(c) < 200;
      }
    return n;
  }
};

TEST_F(GridPainterTest, DataCellColoursFocusSelectionStripesAndHooks) {
  TTestGrid& g = MakePaintedGrid({80, 80});
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoMultiSelect});
  g.SetupRows(10, false);
  g.MoveFocusTo({0, 0}, false, {});
  g.SetRowSelected(4, true);
  // With HiliteStep 1, row 3 is striped and row 2 is plain.
  g.HiliteStep = 1;
  // The hook paints row 4 (selected) red.
  g.OnFormatCell = [](TCustomTarvoGrid&, TCanvas& canvas, const TRect&, TPoint cell,
                      TTarvoDrawStates) {
    // Row 4 is selected, so its red brush appears mixed with the selection colour.
    if (cell.Y == 4) canvas.Brush().Color = 0x0000FF;
  };
  Pump();
  auto shot = g.Snapshot();
  // shot is captured by reference, so after each new snapshot middle reads the new picture.
  const auto middle = [&](TPoint cell) {
    const TRect r = g.GetActualCellBounds(cell);
    return shot->Pixel((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2);
  };
  const TColor selection = ColorToRGB(g.Colors().Get(TTarvoGridColors::SelectionBack));
  EXPECT_EQ(middle({1, 4}), CombineColors(selection, 0x0000FF, 60, 100)) << "60 % selection";
  // The stripe: every second row, the average of the cell and fixed colours.
  const TColor window = ColorToRGB(clWindow), fixed = ColorToRGB(clBtnFace);
  TColor stripe = 0;
  for (int shift : {0, 8, 16})
    stripe |= ((((window >> shift) & 0xFF) + ((fixed >> shift) & 0xFF)) / 2) << shift;
  EXPECT_EQ(middle({1, 3}), stripe);
  EXPECT_EQ(middle({1, 2}), window);
  // The focused cell without the keyboard focus: drawn as selected.
  EXPECT_EQ(middle({0, 0}), selection);
  g.SetFocus();
  Pump();
  shot = g.Snapshot();
  EXPECT_EQ(middle({0, 0}), ColorToRGB(g.Colors().Get(TTarvoGridColors::FocusCellBack)));
  // A hook that changes the brush of a plain cell: its own colour, unmixed.
  g.OnFormatCell = [](TCustomTarvoGrid&, TCanvas& canvas, const TRect&, TPoint cell,
                      TTarvoDrawStates) {
    if (cell.Y == 2) canvas.Brush().Color = 0x00FF00;
  };
  g.Invalidate();
  Pump();
  shot = g.Snapshot();
  // Row 2 is neither selected nor striped, so the hook's green shows unchanged.
  EXPECT_EQ(middle({1, 2}), 0x00FF00u);
  // The empty space in the line colour with tgoGraySpace.
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoGraySpace});
  Pump();
  shot = g.Snapshot();
  // (290,190) lies far right of the two 80-pixel columns, in the empty space.
  EXPECT_EQ(shot->Pixel(290, 190), g.GetLineColor());
}

TEST_F(GridPainterTest, TextOfADisabledGridIsGrey) {
  TTestGrid& g = MakePaintedGrid({80});
  g.SetupRows(3, false);
  std::vector<TColor> seen;
  // The hook sees the font colour that the painter set; on a disabled grid, every cell gets gray
  // text.
  g.OnRenderCell = [&](TCustomTarvoGrid&, TCanvas& canvas, const TRect&, TPoint, TTarvoDrawStates) {
    seen.push_back(canvas.Font().Color);
  };
  g.SetEnabled(false);
  Pump();
  ASSERT_FALSE(seen.empty());
  for (TColor c : seen) EXPECT_EQ(c, ColorToRGB(clGrayText));
}

// The tests set the sort mode directly. Here a negative mode draws a down arrow and a positive one
// an up arrow, and the rank number appears only when more than one column is sorted.
class TSortColumn : public TTarvoGridColumn {
 public:
  int sortMode = 0;
  int GetSortMode() override { return sortMode; }
};

// Builds TSortColumn columns through the column factory; the friend declaration lets
// TComponent::Create reach the protected constructor.
class TSortGrid : public TTestGrid {
 protected:
  friend class tarvo::TComponent;
  explicit TSortGrid(TComponent* owner) : TTestGrid(owner) {}
  TTarvoColumnFactory GetColumnClass() override {
    return [] { return std::make_unique<TSortColumn>(); };
  }
};

TEST_F(GridPainterTest, SortMarkersRanksAndHeaderText) {
  // Replaces the fixture's grid so that its columns are TSortColumn.
  grid.reset(TComponent::Create<TSortGrid>(nullptr));
  TTestGrid& g = *grid;
  g.SetBounds(10, 10, 300, 200);
  for (int i = 0; i < 2; ++i) g.Columns().AddColumn()->SetWidth(60);
  g.HandleNeeded();
  auto* first = static_cast<TSortColumn*>(g.Columns().Items(0));
  auto* second = static_cast<TSortColumn*>(g.Columns().Items(1));
  // The arrow sits at (4, 3): its third row is the wide one when it points
  // down, two pixels when up.
  const TRect arrowRow{4, 5, 12, 6};
  const TRect rank{3, 12, 14, 19};
  // Column 1 alone is sorted, with mode -2: a down arrow and no rank, although the magnitude is 2.
  second->sortMode = -2;
  g.UpdateLayout();
  auto one = DrawOne(g, {1, -1}, {}, 60, 20);
  EXPECT_EQ(Dark(*one, arrowRow), 8) << "down";
  EXPECT_EQ(Dark(*one, rank), 0) << "one sorted column: no rank";
  // Once column 0 is also sorted, column 1 shows rank 2 below its arrow, and column 0 (mode 1)
  // points up.
  first->sortMode = 1;
  g.UpdateLayout();
  auto two = DrawOne(g, {1, -1}, {}, 60, 20);
  EXPECT_EQ(Dark(*two, arrowRow), 8);
  EXPECT_GT(Dark(*two, rank), 3) << "the rank 2";
  auto up = DrawOne(g, {0, -1}, {}, 60, 20);
  EXPECT_EQ(Dark(*up, arrowRow), 2) << "up";
  // Narrower than 14 pixels inside: no marker.
  auto narrow = DrawOne(g, {1, -1}, {}, 16, 20);
  EXPECT_EQ(Dark(*narrow, {3, 3, 13, 11}), 0);
  // Hidden with tgoHideSort.
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoHideSort});
  EXPECT_EQ(Dark(*DrawOne(g, {1, -1}, {}, 60, 20), arrowRow), 0);
  g.SetOptions(g.Options() - TTarvoGridOptions{tgoHideSort});

  // A right-aligned caption: at the right when it fits, from its first
  // letter when it does not.
  first->sortMode = second->sortMode = 0;
  first->SetAlignment(caRight);
  first->SetCaption("Ab");
  auto fits = DrawOne(g, {0, -1}, {}, 60, 20);
  // "Ab" fits in 60 pixels, so the left half stays light and the ink lies in the right half.
  EXPECT_EQ(Dark(*fits, {3, 3, 30, 17}), 0);
  EXPECT_GT(Dark(*fits, {30, 3, 57, 17}), 0);
  first->SetCaption("A caption much wider than its cell");
  auto wide = DrawOne(g, {0, -1}, {}, 60, 20);
  first->SetAlignment(caLeft);
  auto left = DrawOne(g, {0, -1}, {}, 60, 20);
  int differ = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 60; ++x) differ += wide->Image().Pixel(x, y) != left->Image().Pixel(x, y);
  // The over-wide right-aligned caption must match the left-aligned drawing pixel for pixel.
  EXPECT_EQ(differ, 0) << "drawn from its first letter, as if left-aligned";
  EXPECT_GT(Dark(*wide, {3, 3, 8, 17}), 0);
}

// Ranks keep their own small face whatever font the header text uses.
TEST_F(GridPainterTest, RanksUseTheSharedSmallFontNotTheHeaderFont) {
  grid.reset(TComponent::Create<TSortGrid>(nullptr));
  TTestGrid& g = *grid;
  g.SetBounds(10, 10, 300, 200);
  for (int i = 0; i < 3; ++i) g.Columns().AddColumn()->SetWidth(60);
  for (int i = 0; i < 3; ++i) {
    auto* column = static_cast<TSortColumn*>(g.Columns().Items(i));
    column->sortMode = i + 1;
    column->SetCaption(" ");
  }
  g.HandleNeeded();
  g.UpdateLayout();
  // The rank strips of every header cell, as the grid paints them.
  const auto ranks = [&] {
    g.Invalidate();
    g.Update();
    auto shot = g.Snapshot();
    std::vector<TColor> pixels;
    for (int i = 0; i < 3; ++i) {
      const TRect cell = g.GetActualCellBounds({i, -1});
      for (int y = cell.Top + 12; y < cell.Top + 19; ++y)
        for (int x = cell.Left + 3; x < cell.Left + 14; ++x) pixels.push_back(shot->Pixel(x, y));
    }
    return pixels;
  };
  const std::vector<TColor> plain = ranks();
  g.Header().Font().SetName("Courier New");
  g.Header().Font().SetStyle(TFontStyles{fsBold});
  const std::vector<TColor> mono = ranks();
  // Changing the header font to a bold face must leave the rank pixels identical.
  EXPECT_EQ(plain, mono);
  int dark = 0;
  for (const TColor c : plain) dark += testing::Red(c) + testing::Green(c) + testing::Blue(c) < 200;
  // More than 10 dark pixels, so the compared strips really hold ranks.
  EXPECT_GT(dark, 10) << "three ranks drawn";
}

TEST_F(GridPainterTest, RowMarkersAndCheckBoxes) {
  TTestGrid& g = MakePaintedGrid({80});
  g.SetupRows(5, false);
  const TRect inside{2, 2, 22, 18};
  // The indicator cell of row 1, drawn with each combination of current and pressed states.
  const int none = Dark(*DrawOne(g, {-1, 1}, {}, 24, 20), inside);
  const int current = Dark(*DrawOne(g, {-1, 1}, {tdsCurrent}, 24, 20), inside);
  const int selected = Dark(*DrawOne(g, {-1, 1}, {tdsPressed}, 24, 20), inside);
  const int both = Dark(*DrawOne(g, {-1, 1}, {tdsCurrent, tdsPressed}, 24, 20), inside);
  EXPECT_EQ(none, 0);
  EXPECT_GT(current, 10);
  EXPECT_GT(selected, 5);
  EXPECT_GT(both, current) << "the triangle with the selection mark";
  EXPECT_NE(selected, current);

  g.SetOptions(g.Options() + TTarvoGridOptions{tgoCheckboxes});
  // With no render hook, only the check box darkens the cell.
  g.OnRenderCell = nullptr;
  const TRect box{0, 0, CheckboxSize.X, 20};
  const int unchecked = Dark(*DrawOne(g, {0, 2}, {}, 80, 20), box);
  g.LaunchUpdate();
  g.FinishUpdate();
  // The inner box excludes the check box border, so only the tick is counted.
  const TRect inner{2, 5, CheckboxSize.X - 2, 15};
  // Without a check store the mark reads unchecked: draw with one.
  ASSERT_NE(g.Checks(), nullptr);
  g.SetRowChecked(2, true);
  const int checked = Dark(*DrawOne(g, {0, 2}, {}, 80, 20), inner);
  // Row 3 is unchecked: no tick.
  EXPECT_EQ(Dark(*DrawOne(g, {0, 3}, {}, 80, 20), inner), 0);
  EXPECT_GT(checked, 8);
  EXPECT_GE(unchecked, 0);
}

// With visual styles: header states, check boxes and the gripper in the
// themed look, each distinct from the others and from the classic look.
TEST_F(GridPainterTest, ThemedLookOfHeaderCheckBoxesAndGripper) {
  TTestGrid& g = MakePaintedGrid({80});
  g.SetupRows(5, false);
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoCheckboxes});
  g.SetRowChecked(1, true);
  const auto middle = [](const platform::TBitmap& b) { return b.Image().Pixel(30, 10); };
  // The header's middle pixel in the classic look. Visual styles then stay on for the rest of this
  // test.
  const TColor classic = middle(*DrawOne(g, {0, -1}, {}, 60, 20));
  platform::SetVisualStylesEnabled(true);
  const TColor normal = middle(*DrawOne(g, {0, -1}, {}, 60, 20));
  const TColor hot = middle(*DrawOne(g, {0, -1}, {tdsHotOver}, 60, 20));
  const TColor pressed = middle(*DrawOne(g, {0, -1}, {tdsPressed}, 60, 20));
  EXPECT_NE(normal, classic);
  EXPECT_NE(hot, normal);
  EXPECT_NE(pressed, normal);
  EXPECT_NE(pressed, hot);
  const TRect inner{2, 5, CheckboxSize.X - 2, 15};
  EXPECT_GT(Dark(*DrawOne(g, {0, 1}, {}, 80, 20), inner), 6) << "checked";
  EXPECT_EQ(Dark(*DrawOne(g, {0, 2}, {}, 80, 20), inner), 0);
  TTarvoDrawInfo info;
  info.Target = &g;
  platform::TBitmap gripper(10, 10);
  info.Canvas = &gripper.Canvas();
  info.Place = tdpGripper;
  TTarvoGridPainter painter;
  static_cast<ITarvoPainter&>(painter).Draw(info, {0, 0, 10, 10});
  // The gripper is filled with the themed size box colour.
  EXPECT_EQ(gripper.Image().Pixel(5, 5), platform::ThemedSizeBoxColor());
  // The corner above a tiny header ends in a line; a full one does not.
  EXPECT_EQ(DrawOne(g, {-1, -1}, {}, 12, 5)->Image().Pixel(11, 2), ColorToRGB(clBtnShadow));
  EXPECT_NE(DrawOne(g, {-1, -1}, {}, 12, 20)->Image().Pixel(11, 10), ColorToRGB(clBtnShadow));
}

// Whole small grids in both looks against reviewed pictures: header with a
// sort arrow, marker column, check boxes, focus, selection and stripes.
TEST_F(GridPainterTest, SmallGridsMatchTheirReferencePictures) {
  for (const bool themed : {false, true}) {
    platform::SetVisualStylesEnabled(themed);
    // The grid is rebuilt for each look, after the style switch.
    grid.reset(TComponent::Create<TSortGrid>(nullptr));
    TTestGrid& g = *grid;
    g.SetBorderStyle(bsNone);
    g.SetBounds(10, 10, 220, 110);
    auto* name = static_cast<TSortColumn*>(g.Columns().AddColumn());
    name->SetCaption("Name");
    name->SetWidth(90);
    auto* price = static_cast<TSortColumn*>(g.Columns().AddColumn());
    price->SetCaption("Price");
    price->SetAlignment(caRight);
    price->SetWidth(80);
    price->sortMode = 1;
    g.SetOptions(g.Options() + TTarvoGridOptions{tgoCheckboxes, tgoMultiSelect});
    g.HiliteStep = 2;
    // Column 0 shows "Row N" at the left and column 1 shows N * 7 at the right, inset 2 pixels
    // each side; row 3 gives "Row 3" and 21.
    g.OnRenderCell = [](TCustomTarvoGrid&, TCanvas& canvas, const TRect& rect, TPoint cell,
                        TTarvoDrawStates) {
      TRect r{rect.Left + 2, rect.Top, rect.Right - 2, rect.Bottom};
      canvas.DrawText(cell.X == 0 ? "Row " + std::to_string(cell.Y) : std::to_string(cell.Y * 7), r,
                      platform::DT_SINGLELINE | platform::DT_VCENTER |
                          (cell.X == 1 ? platform::DT_RIGHT : platform::DT_LEFT));
    };
    g.HandleNeeded();
    g.SetupRows(8, false);
    g.MoveFocusTo({1, 1}, false, {});
    g.SetRowSelected(3, true);
    g.SetRowChecked(2, true);
    g.SetFocus();
    Pump();
    const auto shot = g.Snapshot();
    ASSERT_NE(shot, nullptr);
    // Compared with the stored picture for the look in use.
    EXPECT_TRUE(testing::MatchesReference(
        *shot,
        themed ? "grid/tests/references/grid_themed.png" : "grid/tests/references/grid_classic.png",
        40, 30));
  }
}

}  // namespace
}  // namespace tarvo
