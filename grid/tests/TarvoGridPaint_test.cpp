/*
 * Checks how the grid paints: where the fill painter puts header, cells, lines and empty space;
 * that a batch holds pixels back until it closes; that scrolls, row edits, focus moves and
 * invalidations repaint only the rows they touch; and where group header bands go.
 * TIdentityPainter colours each place from the row's entry in the fixture's ids vector, its column
 * and its states, so a row keeps its colour when rows shift, and it logs every call. RepaintOracle
 * applies seeded random edits. After each edit, RunOracle compares the window with a full repaint.
 * Every test that uses ids must keep that vector in step with the grid's rows, because the painter
 * and the height hooks index it by row position.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "grid/tests/GridFixture.h"
#include "platform/ui/Themes.h"

namespace tarvo {
namespace {

using testing::GridFixture;
using testing::TTestGrid;

// Draws colours that depend only on what is drawn: the identity of the row
// in the test's own row list, the cell and the states. Records every call.
class TIdentityPainter : public ITarvoPainter {
 public:
  // Keeps a reference to the fixture's ids, so an edit a test makes to that vector is seen on the
  // next draw; the vector must outlive the painter.
  explicit TIdentityPainter(const std::vector<int>& ids) : fIds(ids) {}
  // Logs index, place and rect before painting, so tests can count and list what a paint touched.
  // The colour mixes the place kind, and for index places (header, indicator and data cells alike)
  // also the row's id, the column and the state bits.
  void Draw(const TTarvoDrawInfo& info, const TRect& rect) override {
    ++calls;
    places.push_back(info.Index);
    kinds.push_back(info.Place);
    rects.push_back(rect);
    // The +1 keeps a place kind of value 0 from making the whole product zero.
    std::uint32_t key = 0x9E3779B9u * (static_cast<std::uint32_t>(info.Place) + 1);
    if (info.Place == tdpIndex) {
      // Rows index ids by position, so ids needs an entry for every grid row; a negative Y (the
      // header row) takes id -1 instead.
      const int id = info.Index.Y >= 0 ? fIds[static_cast<std::size_t>(info.Index.Y)] : -1;
      key ^= static_cast<std::uint32_t>(id) * 2654435761u;
      key ^= static_cast<std::uint32_t>(info.Index.X + 3) * 40503u;
      key ^= static_cast<std::uint32_t>(info.States.Bits()) * 69069u;
    }
    // Only the low 24 bits are used, so the top byte is zero and the value reads as a plain RGB
    // colour.
    info.Canvas->Brush() = platform::TBrush{key & 0xFFFFFF, platform::bsSolid};
    info.Canvas->FillRect(rect);
  }
  int calls = 0;
  std::vector<TPoint> places;
  std::vector<TTarvoDrawPlace> kinds;
  std::vector<TRect> rects;

 private:
  // A reference, not a copy: inserting into or erasing from the fixture's ids changes the colours
  // at once.
  const std::vector<int>& fIds;
};

// Adds to GridFixture an identity-painted grid whose row heights and group bands follow ids, plus
// the id state that the oracle mutates.
class GridPaint : public GridFixture {
 protected:
  void SetUp() override {
    GridFixture::SetUp();
    // Every test here draws in the classic look; TearDown turns styles back on so later tests
    // start from the default.
    platform::SetVisualStylesEnabled(false);
  }
  void TearDown() override { platform::SetVisualStylesEnabled(true); }

  // Row height comes from the row's id: 14 + id % 9, plus 6 when the id is a multiple of 5. So id
  // 5 gives 14 + 5 + 6 = 25 and id 7 gives 21. With groups set, rows whose id is a multiple of 5
  // also get a 6-pixel group band.
  TTestGrid& MakeIdentityGrid(int w, int h, std::vector<int> widths) {
    TTestGrid& g = MakeGrid(w, h, std::move(widths));
    painter = std::make_shared<TIdentityPainter>(ids);
    g.SetPainter(painter);
    g.OnMeasureRowHeight = [this](TCustomTarvoGrid&, TCanvas&, int index, int& rh) {
      const int id = ids[static_cast<std::size_t>(index)];
      rh = 14 + id % 9 + (id % 5 == 0 ? 6 : 0);
    };
    g.OnMeasureGroupHeader = [this](TCustomTarvoGrid& sender, TCanvas&, int index, int& bh) {
      // The index < RowCount check keeps the hook from reading ids beyond the grid's rows.
      if (groups && index < sender.RowCount() && ids[static_cast<std::size_t>(index)] % 5 == 0)
        bh = 6;
    };
    return g;
  }
  // One identity per grid row, in grid order; tests edit it alongside every row insert, delete and
  // move.
  std::vector<int> ids;
  // Never reset between seeds, so each inserted row gets an id, and thus a colour, that no earlier
  // row had.
  int nextId = 0;
  // Read by the group hook each time heights are measured, so it must be set before SetupRows lays
  // the rows out.
  bool groups = false;
  std::shared_ptr<TIdentityPainter> painter;
};

std::string Describe(TPoint p) {
  return "(" + std::to_string(p.X) + "," + std::to_string(p.Y) + ")";
}

// The two images agree on every pixel of rect; the message bounds the pixels
// that differ.
::testing::AssertionResult SamePixels(const platform::TPixelImage& a,
                                      const platform::TPixelImage& b, const TRect& rect) {
  if (a.Width() != b.Width() || a.Height() != b.Height())
    return ::testing::AssertionFailure() << "sizes differ";
  // Starts inverted so that the first differing pixel sets all four edges.
  TRect bad{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  int count = 0;
  // Clipping to the image keeps a rect larger than the image from reading outside it.
  const TRect r = Intersection(rect, a.Bounds());
  for (int y = r.Top; y < r.Bottom; ++y)
    for (int x = r.Left; x < r.Right; ++x)
      if (a.Pixel(x, y) != b.Pixel(x, y)) {
        ++count;
        // Grows the half-open box around each differing pixel: differences at (3,4) and (7,2) give
        // (3,2,8,5).
        bad = {std::min(bad.Left, x), std::min(bad.Top, y), std::max(bad.Right, x + 1),
               std::max(bad.Bottom, y + 1)};
      }
  if (!count) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << count << " pixels differ within (" << bad.Left << ", "
                                       << bad.Top << ", " << bad.Right << ", " << bad.Bottom << ")";
}

TEST_F(GridPaint, FillPainterShowsHeaderCellsLinesAndSpace) {
  TTestGrid& g = MakeGrid(300, 200, {50, 60});
  g.SetPainter(MakeFillPainter(g));
  g.SetupRows(3, false);
  // INVALID_POINT removes the focus, so no focus colour covers cell (1,1).
  g.MoveFocusTo(INVALID_POINT, false, {});
  Pump();
  auto image = g.Snapshot();
  ASSERT_TRUE(image);
  const TColor face = ColorToRGB(clBtnFace), window = ColorToRGB(clWindow);
  const TRect cell = g.GetActualCellBounds({1, 1});
  EXPECT_TRUE(testing::RegionIs(*image, cell, window));
  // (0,-1) is column 0's header cell and (-1,2) is row 2's indicator cell; both use the button
  // face.
  EXPECT_TRUE(testing::RegionIs(*image, g.GetActualCellBounds({0, -1}), face));
  EXPECT_TRUE(testing::RegionIs(*image, g.GetActualCellBounds({-1, 2}), face));
  // Lines right of and below every cell, in the line colour.
  EXPECT_TRUE(testing::PixelIs(*image, cell.Right, cell.Top + 2, g.GetLineColor()));
  EXPECT_TRUE(testing::PixelIs(*image, cell.Left + 2, cell.Bottom, g.GetLineColor()));
  // Empty space right of the columns and below the rows.
  EXPECT_TRUE(testing::RegionIs(*image, {g.AxisX.FullExtent, 0, 300, 200}, window));
  EXPECT_TRUE(testing::RegionIs(*image, {0, g.AxisY.FullExtent, g.AxisX.FullExtent, 200}, window));
  // The grid's colour equal to the line colour: lines in mid grey.
  g.SetColor(face);
  Pump();
  image = g.Snapshot();
  EXPECT_TRUE(testing::PixelIs(*image, cell.Right, cell.Top + 2, 0x808080));
}

TEST_F(GridPaint, ScrollingInsideAnUpdateMovesNoPixelsUntilItCloses) {
  // Scrolling inside an open batch changes ScrollPos at once, but the content must stay
  // pixel-identical until FinishUpdate.
  TTestGrid& g = MakeIdentityGrid(300, 200, {80, 80});
  for (int i = 0; i < 100; ++i) ids.push_back(nextId++);
  g.SetupRows(100, false);
  Pump();
  const auto before = g.Snapshot();
  g.LaunchUpdate();
  g.SetScrollPos({0, 200});
  EXPECT_EQ(g.ScrollPos().Y, 200);
  Pump();
  // Only ContentArea, the part that holds the rows, is required to be unchanged.
  EXPECT_TRUE(SamePixels(*before, *g.Snapshot(), g.ContentArea));
  g.FinishUpdate();
  Pump();
  const auto after = g.Snapshot();
  // After the batch closes, the incrementally painted window must equal a forced full repaint of
  // the whole image.
  g.Invalidate();
  Pump();
  EXPECT_TRUE(SamePixels(*after, *g.Snapshot(), after->Bounds()));
}

TEST_F(GridPaint, RepaintsTouchOnlyWhatChanged) {
  TTestGrid& g = MakeIdentityGrid(300, 200, {80, 80});
  for (int i = 0; i < 100; ++i) ids.push_back(nextId++);
  g.SetupRows(100, false);
  g.MoveFocusTo({0, 0}, false, {});
  Pump();
  // One scroll step is a default row plus the line below it; for example, a 20-pixel row with a
  // 1-pixel line gives 21.
  const int span = g.DefaultRowHeight + g.AxisY.LineExtent;
  // Used only in the failure message, to show how many rows were in view.
  const int rowsShown = g.AxisY.FinalIndex - g.AxisY.FirstIndex + 1;

  // One step down: the exposed row (two cells, indicator) and little else.
  painter->calls = 0;
  painter->places.clear();
  g.SetScrollPos({0, span});
  Pump();
  std::string seen;
  for (TPoint p : painter->places) seen += Describe(p) + " ";
  // The exposed strip may straddle two rows; each has two cells and an
  // indicator, and the space right of the columns is drawn once per row band.
  EXPECT_LE(painter->calls, 2 * (2 + 1) + 2) << "rows shown " << rowsShown << ": " << seen;
  for (TPoint p : painter->places)
    if (p.Y >= 0) {
      // Every cell drawn must lie in the rows exposed at the bottom of the view.
      EXPECT_GE(p.Y, g.AxisY.FinalIndex - 1) << seen;
    }
  EXPECT_GT(painter->calls, 0);

  // Rows inserted or deleted far below the view paint nothing.
  painter->calls = 0;
  // ids is edited in the same order as the grid, so each row position still maps to the id it had
  // before and keeps its colour.
  ids.insert(ids.begin() + 90, nextId++);
  g.InsertRow(90);
  ids.erase(ids.begin() + 95);
  g.DeleteRow(95);
  Pump();
  EXPECT_EQ(painter->calls, 0);
  // And above it, once scrolled: the view keeps its rows in place.
  g.SetScrollPos({0, 30 * span});
  Pump();
  const int firstShown = g.AxisY.FirstIndex;
  painter->calls = 0;
  ids.insert(ids.begin() + 2, nextId++);
  g.InsertRow(2);
  ids.erase(ids.begin() + 5);
  g.DeleteRow(5);
  Pump();
  EXPECT_EQ(painter->calls, 0);
  // One insert and one delete above the view leave the number of rows above it unchanged. So
  // FirstIndex stays the same, and the shown rows keep their ids and pixels.
  EXPECT_EQ(g.AxisY.FirstIndex, firstShown);
  g.SetScrollPos({0, span});
  Pump();

  // Moving the focus down by one, shown, at the bottom of the view: the old
  // and new focus rows (cell and indicator each) and the rows scrolled in.
  g.MoveFocusTo({0, g.AxisY.FinalIndex - 1}, true, {});
  Pump();
  painter->calls = 0;
  painter->places.clear();
  painter->kinds.clear();
  painter->rects.clear();
  // The move lands on the last visible row with show set, which may scroll a row into view.
  g.MoveFocusTo({0, g.FocusedCell.Y + 1}, true, {});
  Pump();
  seen.clear();
  for (std::size_t i = 0; i < painter->places.size(); ++i)
    seen += std::to_string(painter->kinds[i]) + Describe(painter->places[i]) + "[" +
            std::to_string(painter->rects[i].Left) + "," + std::to_string(painter->rects[i].Top) +
            "," + std::to_string(painter->rects[i].Right) + "," +
            std::to_string(painter->rects[i].Bottom) + "] ";
  // Only the old focus row and the row scrolled in (its cells may be drawn
  // once per rectangle of the paint region).
  const int oldRow = g.FocusedCell.Y - 1;
  EXPECT_LE(painter->calls, 8) << seen;
  // Any call that is not an index place in oldRow or oldRow + 1 fails, including a draw of the
  // empty space.
  for (std::size_t i = 0; i < painter->places.size(); ++i) {
    EXPECT_EQ(painter->kinds[i], tdpIndex) << seen;
    EXPECT_TRUE(painter->places[i].Y == oldRow || painter->places[i].Y == oldRow + 1) << seen;
  }
}

TEST_F(GridPaint, DistantInvalidCellsRepaintOnlyThemselves) {
  // Two invalidated cells nine rows apart must cost exactly two draws; drawing any of the rows
  // between them fails the test.
  TTestGrid& g = MakeIdentityGrid(300, 300, {80, 80});
  for (int i = 0; i < 100; ++i) ids.push_back(nextId++);
  g.SetupRows(100, false);
  g.MoveFocusTo(INVALID_POINT, false, {});
  Pump();
  painter->calls = 0;
  painter->places.clear();
  g.InvalidateCell({0, 1});
  g.InvalidateCell({1, 10});
  Pump();
  std::string seen;
  for (TPoint p : painter->places) seen += Describe(p) + " ";
  EXPECT_EQ(painter->calls, 2) << seen;
}

TEST_F(GridPaint, GroupHeaderBandsSitAboveTheirRowsCells) {
  // With groups set and tgoVarHeight, rows 0, 5 and 10 of 12 (ids that are multiples of 5) get a
  // 6-pixel band; their data bounds start below it.
  TTestGrid& g = MakeIdentityGrid(300, 300, {80, 80});
  // Set before SetupRows, so the first layout already measures the bands.
  groups = true;
  for (int i = 0; i < 12; ++i) ids.push_back(nextId++);
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoVarHeight});
  g.SetupRows(12, false);
  int band = 0;
  // Row 5 holds id 5, and 5 % 5 == 0, so its band is 6 pixels.
  ASSERT_TRUE(g.RowHasGroupHeader(5, band));  // id 5
  EXPECT_EQ(band, 6);
  EXPECT_FALSE(g.RowHasGroupHeader(4, band));
  EXPECT_FALSE(g.RowHasGroupHeader(-1, band));
  EXPECT_EQ(g.GetDataCellBounds({0, 5}).Top, g.GetActualCellBounds({0, 5}).Top + 6);
  EXPECT_EQ(g.GetDataCellBounds({0, 4}), g.GetActualCellBounds({0, 4}));

  std::vector<std::pair<int, TTarvoGroupHeaderPart>> rendered;
  // The hook fills its part green and leaves defaultDraw unset; rendered logs each (row, part)
  // call in order.
  g.OnRenderGroupHeader = [&](TCustomTarvoGrid&, TCanvas& canvas, const TRect& r, const TRect&,
                              int index, TTarvoGroupHeaderPart part, bool& defaultDraw) {
    rendered.emplace_back(index, part);
    canvas.Brush() = platform::TBrush{0x00FF00, platform::bsSolid};
    canvas.FillRect(r);
    EXPECT_FALSE(defaultDraw);
  };
  g.Invalidate();
  Pump();
  // All grid-cell parts come first, then all indicator parts, each in row order.
  const std::vector<std::pair<int, TTarvoGroupHeaderPart>> expect = {
      {0, tgpGridCells}, {5, tgpGridCells}, {10, tgpGridCells},
      {0, tgpIndicator}, {5, tgpIndicator}, {10, tgpIndicator}};
  EXPECT_EQ(rendered, expect);
  const auto image = g.Snapshot();
  const TRect row = g.GetActualCellBounds({1, 5});
  // The top 6 pixels of row 5 in column 1 form the green band; the pixel at Top + 7 belongs to the
  // data cell.
  EXPECT_TRUE(testing::RegionIs(*image, {row.Left, row.Top, row.Right, row.Top + 6}, 0x00FF00));
  EXPECT_FALSE(testing::PixelIs(*image, row.Left + 2, row.Top + 7, 0x00FF00));
}

// Applies seeded random steps to a grid and checks after each that the window
// shows what a full repaint shows.
class RepaintOracle {
 public:
  // Holds references to the fixture's ids and id counter, so every step edits them alongside the
  // grid.
  RepaintOracle(GridPaint& t, TTestGrid& g, std::vector<int>& ids, int& nextId, unsigned seed)
      : fT(t), fG(g), fIds(ids), fNext(nextId), fRng(seed) {}

  // Draws an operation code 0..15, applies it and returns its text for the failure script. Every
  // row edit changes ids the same way first, so the painter keeps colouring each row by its own
  // id. Steps that need a row do nothing on an empty grid and return an empty string.
  std::string Step() {
    std::ostringstream s;
    const int n = fG.RowCount();
    const int op = static_cast<int>(fRng() % 16);
    auto row = [&](int extra) {
      // row(1) can return n, which appends after the last row. row(0) needs n > 0, hence the if
      // (n) guards, since % 0 is undefined.
      return static_cast<int>(fRng() % static_cast<unsigned>(n + extra));
    };
    switch (op) {
      case 0:
      // Two of the 16 codes insert, twice the weight of the single delete code.
      case 1: {
        const int at = row(1);
        fIds.insert(fIds.begin() + at, fNext++);
        fG.InsertRow(at);
        s << "InsertRow(" << at << ")";
        break;
      }
      case 2:
        if (n) {
          const int at = row(0);
          fIds.erase(fIds.begin() + at);
          fG.DeleteRow(at);
          s << "DeleteRow(" << at << ")";
        }
        break;
      case 3: {
        // Targets of up to 300 by 3000 can lie beyond the content, so out-of-range offsets get
        // exercised.
        const TPoint p{static_cast<int>(fRng() % 300), static_cast<int>(fRng() % 3000)};
        fG.SetScrollPos(p);
        s << "ScrollPos" << Describe(p);
        break;
      }
      case 4:
        if (n) {
          // Column indices 0..3 match the four columns that the oracle test creates.
          const TPoint c{static_cast<int>(fRng() % 4), row(0)};
          if (fRng() % 2) {
            fG.ScrollIntoView(c);
            s << "ScrollIntoView" << Describe(c);
          } else {
            fG.CenterIntoView(c);
            s << "CenterIntoView" << Describe(c);
          }
        }
        break;
      case 5:
      case 6:
        if (n) {
          const TPoint c{static_cast<int>(fRng() % 4), row(0)};
          // Any of the 32 combinations of five mode bits.
          const TSelectionModes modes = TSelectionModes::FromBits(fRng() % 32);
          const bool show = fRng() % 2;
          fG.MoveFocusTo(c, show, modes);
          s << "MoveFocusTo" << Describe(c) << " show " << show << " modes " << modes.Bits();
        }
        break;
      case 7:
        if (n) {
          const int r = row(0);
          if (fRng() % 2) {
            fG.ToggleSelected(r);
            s << "ToggleSelected(" << r << ")";
          } else {
            fG.SetRowChecked(r, fRng() % 2);
            s << "SetRowChecked(" << r << ")";
          }
        }
        break;
      case 8: {
        const int c = static_cast<int>(fRng() % 4);
        // Widths from 10 to 129.
        const int w = 10 + static_cast<int>(fRng() % 120);
        fG.Columns().Items(c)->SetWidth(w);
        s << "Width(" << c << ", " << w << ")";
        break;
      }
      case 9: {
        const int c = static_cast<int>(fRng() % 4);
        // One time in three the column is moved to index 0..3 instead of having an option toggled.
        if (fRng() % 3 == 0) {
          const int to = static_cast<int>(fRng() % 4);
          fG.Columns().Items(c)->SetIndex(to);
          s << "MoveColumn(" << c << ", " << to << ")";
          break;
        }
        TTarvoGridColumn* col = fG.Columns().Items(c);
        // Toggling visibility or the fixed flag makes both hidden and fixed columns occur.
        const TTarvoColumnOption o = fRng() % 2 ? tcoVisible : tcoFixed;
        TTarvoColumnOptions opts = col->Options();
        if (opts.Contains(o))
          opts.Exclude(o);
        else
          opts.Include(o);
        col->SetOptions(opts);
        s << "ColumnOption(" << c << ", " << static_cast<int>(o) << ")";
        break;
      }
      case 10: {
        static const TTarvoGridOption toggles[] = {tgoColLines,  tgoRowLines,   tgoVarHeight,
                                                   tgoIndicator, tgoFitWidth,   tgoRowHilight,
                                                   tgoHideFocus, tgoKeepOnLast, tgoGraySpace};
        const TTarvoGridOption o = toggles[fRng() % std::size(toggles)];
        TTarvoGridOptions opts = fG.Options();
        if (opts.Contains(o))
          opts.Exclude(o);
        else
          opts.Include(o);
        fG.SetOptions(opts);
        s << "Option(" << static_cast<int>(o) << ")";
        break;
      }
      case 11: {
        // Line widths 0 to 3, zero included.
        const int lw = static_cast<int>(fRng() % 4);
        fG.SetLineWidth(lw);
        s << "LineWidth(" << lw << ")";
        break;
      }
      case 12: {
        // Sizes from 120..419 by 80..329, which changes how many rows and columns are shown.
        const int w = 120 + static_cast<int>(fRng() % 300), h = 80 + static_cast<int>(fRng() % 250);
        fG.SetBounds(10, 10, w, h);
        s << "Size(" << w << ", " << h << ")";
        break;
      }
      case 13: {
        // A batch of 1 to 3 steps. A nested step can open its own batch, so batches nest.
        // RunOracle compares only after the outer FinishUpdate.
        fG.LaunchUpdate();
        s << "Batch{";
        const int inner = 1 + static_cast<int>(fRng() % 3);
        for (int i = 0; i < inner; ++i) s << Step() << "; ";
        fG.FinishUpdate();
        s << "}";
        break;
      }
      case 14: {
        // Replaces all rows with 0..59 rows under fresh ids.
        const int count = static_cast<int>(fRng() % 60);
        fIds.clear();
        for (int i = 0; i < count; ++i) fIds.push_back(fNext++);
        fG.SetupRows(count, true);
        s << "SetupRows(" << count << ")";
        break;
      }
      case 15:
        if (n) {
          const int a = row(0), b = row(0);
          // ids follows the move: the id leaves position a and goes to b in the shortened list.
          // For example, a = 1, b = 3 on {7,8,9,10} gives {7,9,10,8}.
          const int id = fIds[static_cast<std::size_t>(a)];
          fIds.erase(fIds.begin() + a);
          fIds.insert(fIds.begin() + std::clamp(b, 0, static_cast<int>(fIds.size())), id);
          fG.ChangeRow(a, b);
          s << "ChangeRow(" << a << ", " << b << ")";
        }
        break;
    }
    return s.str();
  }

 private:
  GridPaint& fT;
  TTestGrid& fG;
  std::vector<int>& fIds;
  int& fNext;
  // Seeded per run, so a failing seed replays the same steps.
  std::mt19937 fRng;
};

// After each step, snapshots the window as painted incrementally, forces a full Invalidate and
// compares. FAIL returns from this function, so the first difference ends the run.
void RunOracle(GridPaint& t, TTestGrid& g, std::vector<int>& ids, int& next, unsigned seed,
               int steps, const std::function<void()>& pump) {
  RepaintOracle oracle(t, g, ids, next, seed);
  std::vector<std::string> script;
  for (int i = 0; i < steps; ++i) {
    script.push_back(oracle.Step());
    pump();
    const auto shown = g.Snapshot();
    g.Invalidate();
    pump();
    const auto full = g.Snapshot();
    const ::testing::AssertionResult same = SamePixels(*shown, *full, full->Bounds());
    if (!same) {
      // On a difference, both images go to pixel-diffs under the working directory, named by seed.
      // The message carries the layout state and every step so far.
      const std::filesystem::path dir = std::filesystem::current_path() / "pixel-diffs";
      std::filesystem::create_directories(dir);
      const std::string base = (dir / ("grid-oracle-" + std::to_string(seed))).string();
      std::ofstream(base + "-shown.png", std::ios::binary) << shown->EncodePNG();
      std::ofstream(base + "-full.png", std::ios::binary) << full->EncodePNG();
      std::string text;
      for (const std::string& s : script) text += "  " + s + "\n";
      std::ostringstream state;
      state << "size " << g.Width() << "x" << g.Height() << " offsets " << Describe(g.ScrollPos())
            << " extents " << Describe(g.FullExtent()) << " fixed " << g.AxisX.FixedCount
            << " options " << g.Options().Bits() << " widths";
      for (int c = 0; c < g.ColCount(); ++c) state << " " << g.ColumnByCell(c)->ActualWidth();
      FAIL() << state.str() << "\nseed " << seed
             << ": the window differs from a full repaint after\n"
             << text << same.message() << "\nimages: " << base << "-{shown,full}.png";
    }
  }
}

TEST_F(GridPaint, IncrementalRepaintEqualsFullRepaint) {
  // Six fixed seeds; TARVO_GRID_ORACLE_SEEDS=N adds seeds 1000 to 1000 + N - 1, and atoi gives 0,
  // adding none, for text that is not a number.
  std::vector<unsigned> seeds = {11, 12, 13, 14, 15, 16};
  if (const char* more = std::getenv("TARVO_GRID_ORACLE_SEEDS"))
    for (unsigned i = 0, n = static_cast<unsigned>(std::atoi(more)); i < n; ++i)
      seeds.push_back(1000 + i);
  for (unsigned seed : seeds) {
    ids.clear();
    // Even seeds measure group bands and multiples of 3 use variable heights, so seed 12 has both
    // and seed 11 has neither.
    groups = seed % 2 == 0;
    TTestGrid& g = MakeIdentityGrid(260, 180, {60, 70, 50, 90});
    g.SetOptions(g.Options() + TTarvoGridOptions{tgoMultiSelect, tgoCheckboxes});
    // Both stores are pointed at ids, the same vector the painter and the hooks read.
    g.Selection()->keys = &ids;
    g.Checks()->keys = &ids;
    if (seed % 3 == 0) g.SetOptions(g.Options() + TTarvoGridOptions{tgoVarHeight});
    for (int i = 0; i < 30; ++i) ids.push_back(nextId++);
    g.SetupRows(30, false);
    RunOracle(*this, g, ids, nextId, seed, 80, [this] { Pump(); });
    // Stops at the first seed that fails.
    if (HasFatalFailure() || HasFailure()) return;
  }
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

using testing::GridFixture;
using testing::TTestGrid;

// A paint that comes while a batch is open is kept for the batch's end; it
// does not make the window invalid again at once (a nested pump inside the
// batch would repaint in a loop).
TEST_F(GridFixture, PaintInsideABatchWaitsForItsEnd) {
  TTestGrid& g = MakeGrid(300, 200, {80, 80});
  g.SetupRows(20, false);
  Pump();
  g.LaunchUpdate();
  g.Invalidate();
  // The paint asked for inside the batch is handled once; a second round finds nothing, so that
  // paint did not invalidate the window again.
  EXPECT_GT(desktop.ProcessMessages(), 0);
  EXPECT_EQ(desktop.ProcessMessages(), 0);
  g.FinishUpdate();
  // Closing the batch produces the held paint.
  EXPECT_GT(desktop.ProcessMessages(), 0);
  const auto shown = g.Snapshot();
  g.Invalidate();
  Pump();
  // The picture after the batch must equal a full repaint, compared as encoded PNG.
  EXPECT_EQ(shown->EncodePNG(), g.Snapshot()->EncodePNG());
}

// Ten million rows of 400 pixels total 4,000,000,000, past the 32-bit limit, so the extent must
// stop at INT32_MAX.
TEST_F(GridFixture, ExtentsSaturateInsteadOfWrapping) {
  TTestGrid& g = MakeGrid(300, 200, {80});
  g.OnDefaultRowHeight = [](TCustomTarvoGrid&, TCanvas&, int& h) { h = 400; };
  // Re-reads the default row height from the hook before the rows are set up.
  g.UpdateLayout();
  g.SetupRows(10000000, false);
  EXPECT_EQ(g.FullExtent().Y, INT32_MAX);
  EXPECT_GT(g.VScrollBar()->Max(), 0);
  g.SetScrollPos({0, INT32_MAX});
  // Even at the largest offset, the point at the top of the body must map to a valid row.
  EXPECT_GE(g.GetRowAtPoint(g.AxisY.BodyOffset), 0);
}

}  // namespace
}  // namespace tarvo
