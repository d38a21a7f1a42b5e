// The chart control on a headless desktop: layout of its areas, bands and
// axes, scrolling, update batching, the user's value scales, conversions,
// and stored settings.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "charts/tests/ChartFixture.h"
#include "platform/ui/WindowServices.h"

using namespace tarvo::charts;
using tarvo::TComponent;
using tarvo::TStoredObject;
using tarvo::TStoredValue;
using tarvo::platform::EncodeDate;
using tarvo::platform::TRect;

namespace {

// Character cell of the pinned font: 7 x 14. The chart is 400 x 300, the
// scroll bar 17 high, the one axis 7 + 8 = 15 wide.
class ChartView : public tarvo::charts::testing::ChartFixture {
 protected:
  // True while the desktop holds a pending update region for the chart's window, that is, while a
  // repaint has been asked for and ProcessPaint has not yet handled it.
  bool Invalid() { return !desktop.GetUpdateRegion(chart->Handle()).IsEmpty(); }
};

// Prints all four coordinates on a mismatch, so a failing case shows the rectangle that was
// actually laid out.
void ExpectRect(const TRect& actual, const TRect& expected, const char* what) {
  EXPECT_EQ(actual, expected) << what << ": " << actual.Left << "," << actual.Top << ","
                              << actual.Right << "," << actual.Bottom;
}

// A fresh unowned chart supplies the defaults; the fixture's chart is used only for the character
// cell measured from the pinned font.
TEST_F(ChartView, ConstructionDefaults) {
  auto c = TComponent::CreateUnowned<TTimeBandChart>();
  EXPECT_EQ(c->Width(), 200);
  EXPECT_EQ(c->Height(), 100);
  EXPECT_TRUE(c->TabStop());
  ASSERT_EQ(c->Axes().Count(), 1);
  EXPECT_EQ(c->Axes().Items(0)->Name(), "Main");
  EXPECT_EQ(c->CrossAxis(), c->Axes().Items(0));
  ASSERT_EQ(c->Bands().Count(), 1);
  EXPECT_EQ(c->MainBand(), c->Bands().Items(0));
  EXPECT_EQ(c->MainBand()->WeightK(), 3.0);
  EXPECT_EQ(c->Colors().Get(TChartColors::BullVolume), 0xFFC840u);
  EXPECT_EQ(c->ItemSize(), 8.0);
  EXPECT_EQ(c->TimeStep(), tsM05);
  EXPECT_FALSE(c->ScrollBar().Enabled());
  EXPECT_FALSE(c->ScrollBar().TabStop());
  EXPECT_EQ(c->TimeFormat(), "hh:nn");
  EXPECT_EQ(c->DateAndTimeFormat(), c->DateFormat() + " hh:nn");
  EXPECT_EQ(chart->CharSize().cx, 7);
  EXPECT_EQ(chart->CharSize().cy, 14);
  // Removing the cross-hair axis moves it to the first one left, then none.
  c->Axes().AddItem()->SetName("Second");
  // Deleting the cross-hair axis at index 0 hands the role to "Second", which has moved to index
  // 0. Deleting that one too leaves CrossAxis null.
  c->Axes().Delete(0);
  EXPECT_EQ(c->CrossAxis(), c->Axes().Items(0));
  c->Axes().Delete(0);
  EXPECT_EQ(c->CrossAxis(), nullptr);
}

TEST_F(ChartView, AreasFollowCaptionTimeLineAndScrollBar) {
  struct Case {
    const char* name;
    TChartOptions options;
    bool scrollBar;
    TRect header, body, grid, time, scrl;
  };
  const TChartOptions base{coShowAxis, coShowGrid, coShowTime};
  // In the default case the axis takes 15 of the 400 pixels and the border 1 more, so the body
  // ends at 384. The time line holds two text rows plus 2 pixels, 253..283, above the 17-pixel
  // scroll bar. A caption adds a 16-pixel header, and coSkipDate keeps one row, 16 high. Without
  // the scroll bar, a 32-pixel ruler strip takes 268..300. In each case the grid is the body inset
  // by one pixel.
  const Case cases[] = {
      {"default",
       base,
       true,
       {0, 0, 400, 0},
       {1, 1, 384, 253},
       {2, 2, 383, 252},
       {0, 253, 385, 283},
       {}},
      {"caption",
       base + TChartOptions{coCaption},
       true,
       {0, 0, 400, 16},
       {1, 17, 384, 253},
       {2, 18, 383, 252},
       {0, 253, 385, 283},
       {}},
      {"no time line",
       TChartOptions{coShowAxis},
       true,
       {0, 0, 400, 0},
       {1, 1, 384, 283},
       {2, 2, 383, 282},
       {0, 283, 385, 283},
       {}},
      {"time without date",
       base + TChartOptions{coSkipDate},
       true,
       {0, 0, 400, 0},
       {1, 1, 384, 267},
       {2, 2, 383, 266},
       {0, 267, 385, 283},
       {}},
      {"ruler strip",
       base,
       false,
       {0, 0, 400, 0},
       {1, 1, 384, 238},
       {2, 2, 383, 237},
       {0, 238, 385, 268},
       {0, 268, 400, 300}},
      {"no axes",
       TChartOptions{coShowTime},
       true,
       {0, 0, 400, 0},
       {1, 1, 399, 253},
       {2, 2, 398, 252},
       {0, 253, 400, 283},
       {}},
  };
  // The main band is the only band here, so its bounds must equal the grid in every case.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    chart->SetOptions(k.options);
    chart->SetScrollBarVisible(k.scrollBar);
    ExpectRect(chart->HeaderRect(), k.header, "header");
    ExpectRect(chart->BodyBounds(), k.body, "body");
    ExpectRect(chart->GridBounds(), k.grid, "grid");
    ExpectRect(chart->TimeBounds(), k.time, "time");
    ExpectRect(chart->ScrlBounds(), k.scrl, "ruler");
    ExpectRect(chart->MainBand()->Bounds(), k.grid, "main band");
  }
}

TEST_F(ChartView, BandsShareTheGridByAlignmentAndWeight) {
  // Grid 2..252 (250 high). Five bands, one hidden: main (3), fixed above
  // 40, auto above (2), auto below (1), hidden, fixed below 30.
  chart->Bands().BeginUpdate();
  TChartBand* fixedAbove = chart->Bands().AddItem();
  fixedAbove->SetAlign(baFixedAbove);
  fixedAbove->SetHeight(40);
  TChartBand* autoAbove = chart->Bands().AddItem();
  autoAbove->SetAlign(baAutoAbove);
  autoAbove->SetWeightK(2);
  TChartBand* autoBelow = chart->Bands().AddItem();
  TChartBand* hidden = chart->Bands().AddItem();
  hidden->SetVisible(false);
  TChartBand* fixedBelow = chart->Bands().AddItem();
  fixedBelow->SetAlign(baFixedBelow);
  fixedBelow->SetHeight(30);
  chart->Bands().EndUpdate();
  // Unit height (250 - 70 - 2 * 4) / 6 = 28.67.
  ExpectRect(fixedAbove->Bounds(), {2, 2, 383, 39}, "fixed above");
  ExpectRect(autoAbove->Bounds(), {2, 43, 383, 97}, "auto above");
  EXPECT_EQ(autoAbove->Height(), 57);
  // Fixed bands sit against the grid edges, and gaps of 4 pixels separate the five visible bands.
  // The hidden band gets an empty rectangle and takes no gap.
  ExpectRect(fixedBelow->Bounds(), {2, 225, 383, 252}, "fixed below");
  ExpectRect(autoBelow->Bounds(), {2, 195, 383, 221}, "auto below");
  EXPECT_EQ(autoBelow->Height(), 29);
  ExpectRect(chart->MainBand()->Bounds(), {2, 101, 383, 191}, "main");
  EXPECT_EQ(chart->MainBand()->Height(), 90);
  ExpectRect(hidden->Bounds(), {}, "hidden");

  // The main band cannot be hidden; another band made main takes over.
  chart->MainBand()->SetVisible(false);
  EXPECT_TRUE(chart->MainBand()->Visible());
  TChartBand* old = chart->MainBand();
  // Making the hidden band main also makes it visible with the main weight 3, and the previous
  // main band is demoted to baAutoBelow.
  hidden->SetAlign(baMain);
  EXPECT_EQ(chart->MainBand(), hidden);
  EXPECT_TRUE(hidden->Visible());
  EXPECT_EQ(hidden->WeightK(), 3.0);
  EXPECT_EQ(old->Align(), baAutoBelow);
  // Only fixed bands take a height.
  const int autoHeight = autoBelow->Height();
  autoBelow->SetHeight(80);
  EXPECT_EQ(autoBelow->Height(), autoHeight);
  // A negative height on a fixed band is clamped to zero.
  fixedBelow->SetHeight(-5);
  EXPECT_EQ(fixedBelow->Height(), 0);
}

TEST_F(ChartView, AxesTakeTheirWidthFromTheSides) {
  axisWidth = 30;  // the host wants 30 pixels: 38 with the margin
  chart->Axes().BeginUpdate();
  TAxisLine* left = chart->Axes().AddItem();
  left->SetName("Left");
  left->SetLayout(alLeft);
  TAxisLine* fixed = chart->Axes().AddItem();
  fixed->SetAutoSize(false);
  fixed->SetWidth(50);
  TAxisLine* hidden = chart->Axes().AddItem();
  hidden->SetVisible(false);
  axisWidthCalls = 0;
  chart->Axes().EndUpdate();
  EXPECT_EQ(axisWidthCalls, 2);  // two auto-sized visible axes, one band
  const auto& a = chart->AxesBounds();
  ASSERT_EQ(a.size(), 4u);
  // Right-hand axes are stacked from the outer edge in collection order: main at 361..399, then
  // the fixed 50-pixel axis at 311..361. The body fills what the sides leave. The time line
  // reaches one pixel further than the body on each side.
  ExpectRect(a[0], {361, 1, 399, 253}, "main, right");
  ExpectRect(a[1], {1, 1, 39, 253}, "left");
  ExpectRect(a[2], {311, 1, 361, 253}, "fixed, right");
  ExpectRect(a[3], {}, "hidden");
  ExpectRect(chart->BodyBounds(), {39, 1, 311, 253}, "body");
  ExpectRect(chart->GridBounds(), {40, 2, 310, 252}, "grid");
  ExpectRect(chart->TimeBounds(), {38, 253, 312, 283}, "time");
  ExpectRect(chart->MainBand()->Bounds(), {40, 2, 310, 252}, "band");
  EXPECT_EQ(chart->Axes().Items(0)->Width(), 38);
  // A narrow host answer still leaves a digit and the margin.
  axisWidth = 1;
  chart->ComputeView();
  // 15 is one character width of 7 plus the 8-pixel margin.
  EXPECT_EQ(chart->Axes().Items(0)->Width(), 15);
}

TEST_F(ChartView, ScrollBarFollowsItemsAndStaysAtTheNewest) {
  FillSteps(100);
  EXPECT_EQ(chart->ViewCount(), 47);  // (381 - 1) / 8
  const auto& sb = chart->ScrollBar();
  EXPECT_TRUE(sb.Enabled());
  EXPECT_EQ(sb.Min(), 0);
  EXPECT_EQ(sb.Max(), 99);
  EXPECT_EQ(sb.PageSize(), 47);
  EXPECT_EQ(sb.SmallChange(), 1);
  // The view starts at 100 - 47 = 53, so the newest item is the last one shown. ScrollPos counts
  // items back from that newest position and is 0 here.
  EXPECT_EQ(chart->ViewIndex(), 53);
  EXPECT_EQ(chart->LastIndex(), 99);
  EXPECT_EQ(chart->ScrollPos(), 0);
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.back().lo, 53);
  EXPECT_EQ(ranges.back().hi, 99);

  // At the newest items, feeding keeps the view there.
  chart->Feed(EncodeDate(2021, 6, 14) + 100 * 5 / 1440.0, 1);
  EXPECT_EQ(chart->ViewIndex(), 54);
  EXPECT_EQ(ranges.back().hi, 100);

  // Scrolled back, the view keeps its distance from the newest items. The
  // user's scroll refreshes the ranges.
  ranges.clear();
  // The bar position is the first shown index. With 101 items the newest view starts at 54, so
  // position 44 leaves ScrollPos at 54 - 44 = 10 and the ranges cover 44..90.
  chart->ScrollBar().SetPosition(44);
  EXPECT_EQ(chart->ScrollPos(), 10);
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.back().lo, 44);
  EXPECT_EQ(ranges.back().hi, 90);
  // After another item the view keeps its distance from the newest item, 102 - 47 - 10 = 45.
  // Setting ScrollPos back to 0 gives 55.
  chart->Feed(EncodeDate(2021, 6, 14) + 101 * 5 / 1440.0, 1);
  EXPECT_EQ(chart->ScrollPos(), 10);
  EXPECT_EQ(chart->ViewIndex(), 45);
  chart->SetScrollPos(0);
  EXPECT_EQ(chart->ViewIndex(), 55);

  // Everything visible: the bar is cleared and disabled.
  FillSteps(20);
  EXPECT_FALSE(sb.Enabled());
  EXPECT_EQ(sb.Max(), 0);
  EXPECT_EQ(sb.PageSize(), 0);
  EXPECT_EQ(chart->ViewIndex(), 0);
  EXPECT_EQ(chart->LastIndex(), 19);
  EXPECT_EQ(ranges.back().hi, 19);
  // No items: no ranges are asked for.
  ranges.clear();
  chart->Fill({});
  EXPECT_TRUE(ranges.empty());
}

TEST_F(ChartView, UpdatesInOneBatchGiveOneLayout) {
  FillSteps(100);
  axisWidthCalls = 0;
  ranges.clear();
  // Both BeginUpdate calls must be matched before any layout runs. Meanwhile ChangeInfo collects
  // the pending kinds as bits, here 2 | 4. The outer EndUpdate then performs one layout, where two
  // bands times two auto-sized axes give four width requests.
  chart->BeginUpdate();
  chart->BeginUpdate();
  chart->SetItemSize(4);
  chart->SetOptions({coShowAxis, coShowTime, coCaption});
  chart->SetTimeStep(tsM15);
  chart->Bands().AddItem();
  chart->Axes().AddItem();
  chart->Feed(EncodeDate(2021, 6, 20), 5);
  chart->Feed(EncodeDate(2021, 6, 21), 5);
  chart->SetItemSize(5);
  chart->Bands().Items(1)->SetWeightK(2);
  chart->ScrollSize().SetX(20);
  EXPECT_EQ(axisWidthCalls, 0);
  EXPECT_EQ(chart->ChangeInfo(), 2 | 4);
  chart->EndUpdate();
  EXPECT_EQ(axisWidthCalls, 0);  // still locked once
  chart->EndUpdate();
  EXPECT_EQ(axisWidthCalls, 4);  // one layout: two bands, two auto axes
  EXPECT_EQ(chart->ChangeInfo(), 0);
  // The scroll size X set during the batch shows up as the bar's height.
  EXPECT_EQ(chart->ScrollBar().Height(), 20);
  // An EndUpdate too many never locks the chart.
  chart->EndUpdate();
  EXPECT_EQ(chart->UpdateLock(), 0);
  axisWidthCalls = 0;
  // With the lock back at zero, a single change lays out at once.
  chart->SetItemSize(6);
  EXPECT_EQ(axisWidthCalls, 4);
  // Only a range refresh deferred: the refresh runs, no layout.
  chart->BeginUpdate();
  chart->Feed(EncodeDate(2021, 6, 21), 7);  // the same time: a refresh
  EXPECT_EQ(chart->ChangeInfo(), 1);
  axisWidthCalls = 0;
  chart->EndUpdate();
  EXPECT_EQ(axisWidthCalls, 0);
  EXPECT_EQ(chart->ChangeInfo(), 0);
}

// Under a locked workstation a change still fetches the ranges, but it leaves the pending refresh
// bit set and invalidates nothing. The RefreshView after unlocking does the repaint.
TEST_F(ChartView, LockedWorkstationDefersRepaintButKeepsRanges) {
  FillSteps(100);
  desktop.ProcessPaint();
  ASSERT_FALSE(Invalid());
  // The guard resets the test switch at the end of the block in any case, so later tests run
  // unlocked.
  struct Lock {
    Lock() { tarvo::platform::SetWorkstationLockedForTesting(true); }
    ~Lock() { tarvo::platform::SetWorkstationLockedForTesting(false); }
  };
  {
    Lock lock;
    ranges.clear();
    chart->Feed(chart->GetTimeItems(99), 50);
    EXPECT_FALSE(ranges.empty());
    EXPECT_EQ(chart->ChangeInfo(), 1);
    EXPECT_FALSE(Invalid());
  }
  chart->RefreshView();
  EXPECT_TRUE(Invalid());
}

TEST_F(ChartView, UserValueScales) {
  // Main band 250 high: H 236, 0..1000 by 100.
  HostRange(0, 1000, 2);
  FillSteps(10);
  TScale* s = chart->MainBand()->GetScale(0);
  ASSERT_NE(s, nullptr);
  auto expectRange = [&](Extended min, Extended max, const char* what) {
    EXPECT_NEAR(static_cast<double>(s->MinValue), static_cast<double>(min), 1e-9) << what;
    EXPECT_NEAR(static_cast<double>(s->MaxValue), static_cast<double>(max), 1e-9) << what;
  };
  expectRange(0, 1000, "host");
  // Shift is the step MoveY moves by, so one step up turns 0..1000 into 100..1100.
  EXPECT_EQ(s->Shift, 100);

  chart->MoveY(1);
  EXPECT_TRUE(chart->ScaleTouched());
  expectRange(100, 1100, "moved up");
  // Touched: the host is no longer asked for the main band.
  ranges.clear();
  // While the scale is touched, range requests go only to other bands, so the host cannot
  // overwrite the user's scale.
  chart->MoveY(-3);
  expectRange(-200, 800, "moved down");
  for (const auto& call : ranges) EXPECT_NE(call.band, chart->MainBand());
  // ZoomY smaller pulls each end in by one step. Zooming back out restores -200..800, snapped to
  // the step.
  chart->ZoomY(zdSmaller);
  expectRange(-100, 700, "narrowed");
  chart->ZoomY(zdLarger);
  expectRange(-200, 800, "widened and snapped");
  // Clearing the touch takes the host's range again.
  chart->SetScaleTouched(false);
  expectRange(0, 1000, "host again");

  // Zoom clears the touch; at the largest size nothing happens at all.
  chart->MoveY(1);
  chart->Zoom(zdSmaller);
  EXPECT_FALSE(chart->ScaleTouched());
  EXPECT_EQ(chart->ItemSize(), 4.0);
  chart->SetItemSize(64);
  chart->MoveY(1);
  ASSERT_TRUE(chart->ScaleTouched());
  // At the largest item size CanZoom refuses zdLarger, and Zoom leaves both the size and the touch
  // as they were.
  EXPECT_FALSE(chart->CanZoom(zdLarger));
  chart->Zoom(zdLarger);
  EXPECT_EQ(chart->ItemSize(), 64.0);
  EXPECT_TRUE(chart->ScaleTouched());
  EXPECT_TRUE(chart->CanZoom(zdSmaller));
  // A time step change clears the touch too.
  chart->SetTimeStep(tsH01);
  EXPECT_FALSE(chart->ScaleTouched());

  // Without a main band the user's scale operations do nothing.
  chart->Bands().Delete(0);
  EXPECT_EQ(chart->MainBand(), nullptr);
  chart->MoveY(1);
  chart->ZoomY(zdLarger);
  chart->SetScaleTouched(true);
  EXPECT_FALSE(chart->ScaleTouched());
}

TEST_F(ChartView, ValuesAndPixels) {
  HostRange(0, 1000, 2);
  FillSteps(10);
  TChartBand& band = *chart->MainBand();  // 2..252, Scale 0.236, text 14 high
  // Values map downward from 9, which is the band top 2 plus half the 14-pixel text. 1000 sits at
  // 9, 0 at 9 + 236 = 245, and 500 at 9 + 118 = 127.
  EXPECT_EQ(band.ValueY(0, 1000), 9);
  EXPECT_EQ(band.ValueY(0, 500), 127);
  EXPECT_EQ(band.ValueY(0, 0), 245);
  for (int y = 2; y <= 252; y += 7) {
    Extended v = 0;
    ASSERT_TRUE(band.AlignY(0, y, v));
    // Back to the same pixel (within the truncation to 2 decimals).
    EXPECT_NEAR(band.ValueY(0, v), y, 1) << y;
  }
  // AlignY accepts only pixels inside the band, 2..252, on an existing axis index; otherwise it
  // returns false.
  Extended v = -1;
  EXPECT_FALSE(band.AlignY(0, 1, v));
  EXPECT_FALSE(band.AlignY(0, 253, v));
  EXPECT_FALSE(band.AlignY(1, 100, v));  // no such axis
  // Out-of-range values are held 2^30 pixels from the top mark rather than overflowing. NaN is
  // drawn at the middle of band and text, (2 + 252 + 14) / 2 = 134.
  EXPECT_EQ(band.ValueY(0, -1e300L), (1 << 30) + 9);
  EXPECT_EQ(band.ValueY(0, 1e300L), -(1 << 30) + 9);
  EXPECT_EQ(band.ValueY(0, std::nanl("")), (2 + 252 + 14) / 2);

  // A folded scale: every value in the middle, every pixel its value.
  HostRange(5, 5, 2);
  // With minimum equal to maximum the scale folds: every value goes to that middle row, and every
  // pixel reads back as 5.
  chart->RefreshView();
  EXPECT_TRUE(band.GetScale(0)->Folded());
  EXPECT_EQ(band.ValueY(0, 123), 134);
  ASSERT_TRUE(band.AlignY(0, 40, v));
  EXPECT_EQ(v, 5);

  // Slots: centres rounded half to even.
  chart->SetItemSize(3);
  ASSERT_FALSE(chart->ScrollBar().Enabled());
  EXPECT_EQ(chart->ItemX(0), 4);    // 1.5 -> 2, + left 1 + 1
  EXPECT_EQ(chart->ItemX(1), 6);    // 4.5 -> 4
  EXPECT_EQ(chart->ItemX(2), 10);   // 7.5 -> 8
  // AlignX inverts ItemX as (x - 2) / 3 - 0.5, rounded half to even. So x = 5 gives 0.5 and item
  // 0, and x = 11 gives 2.5 and item 2.
  EXPECT_EQ(chart->AlignX(5), 0);   // 0.5 -> 0
  EXPECT_EQ(chart->AlignX(8), 2);   // 1.5 -> 2
  EXPECT_EQ(chart->AlignX(11), 2);  // 2.5 -> 2
  EXPECT_NEAR(chart->EffectiveMinItemSize(), 383.0 / 11, 1e-9);
}

TEST_F(ChartView, ValueTexts) {
  HostRange(0, 2000000, 2);
  FillSteps(10);
  // The separators come from the shared format settings and are restored right after the check, so
  // the later checks see the defaults.
  auto& numbers = FormatSettingsLng().Numbers;
  const auto saved = numbers;
  numbers.decimalSeparator = ",";
  numbers.thousandSeparator = " ";
  EXPECT_EQ(chart->FormatValue(*chart->MainBand(), 0, 1234567.891L), "1 234 567,89");
  numbers = saved;
  // Decimals beyond the tables are held to 15.
  HostRange(0, 1, 40);
  chart->RefreshView();
  EXPECT_EQ(chart->FormatValue(*chart->MainBand(), 0, 0.5L), "0.500000000000000");
  TChartBand alone;  // no scales yet
  EXPECT_EQ(chart->FormatValue(alone, 0, 1), "");
  // An OnFormatValue handler replaces the text completely; it receives the axis, whose name is
  // used here.
  chart->OnFormatValue = [](TCustomTimeBandChart&, TChartBand&, TAxisLine& axis, Extended value,
                            std::string& text) {
    text = axis.Name() + "=" + std::to_string(static_cast<int>(value));
  };
  EXPECT_EQ(chart->FormatValue(*chart->MainBand(), 0, 7), "Main=7");
}

// Sizes go down to zero, with a 1000-pixel fixed band that cannot fit. Even so, no rectangle may
// be inverted and no band height negative. At size 0 no item is in view, and the auto band is left
// with height 0.
TEST_F(ChartView, DegenerateSizesGiveEmptyAreas) {
  FillSteps(50);
  TChartBand* tall = chart->Bands().AddItem();
  tall->SetAlign(baFixedAbove);
  tall->SetHeight(1000);
  TChartBand* small = chart->Bands().AddItem();
  auto valid = [](const TRect& r) { return r.Right >= r.Left && r.Bottom >= r.Top; };
  for (int size : {300, 40, 10, 0}) {
    SCOPED_TRACE(size);
    chart->SetOptions({coShowAxis, coShowTime, coCaption});
    chart->SetBounds(0, 0, size, size);
    for (const TRect& r : {chart->HeaderRect(), chart->BodyBounds(), chart->GridBounds(),
                           chart->TimeBounds(), chart->ScrlBounds()})
      EXPECT_TRUE(valid(r));
    for (int i = 0; i < chart->Bands().Count(); ++i) {
      EXPECT_TRUE(valid(chart->Bands().Items(i)->Bounds())) << i;
      EXPECT_GE(chart->Bands().Items(i)->Height(), 0) << i;
    }
    for (const TRect& r : chart->AxesBounds()) EXPECT_TRUE(valid(r));
    EXPECT_GE(chart->ViewCount(), 0);
  }
  EXPECT_EQ(small->Height(), 0);
  EXPECT_EQ(chart->ViewCount(), 0);
}

// The chosen grid is the finest one whose line spacing exceeds 35 pixels. -1 means no grid passes,
// as for months at item size 8, where even four months give only 4 × 8 = 32.
TEST_F(ChartView, TimeGridKeepsLabelsFiveDigitsApart) {
  // Labels need more than 5 x 7 = 35 pixels between grid lines.
  struct Case {
    TTimeStep step;
    double itemSize;
    int grid;
  };
  const Case cases[] = {
      {tsM05, 8, 3},   // 20 minutes: 4 x 8 = 32, too close; 30 minutes: 48
      {tsM05, 64, 2},  // never finer than the step's own finest grid
      {tsM01, 8, 0},   // 5 minutes: 5 x 8 = 40
      {tsD01, 2, 11},  // a week: 14, too close; a month: 62
      {tsMN1, 8, -1},  // 4 months: 32, and nothing coarser
      {tsMN1, 9, 12},  // 36
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.step << " at " << k.itemSize);
    chart->SetTimeStep(k.step);
    chart->SetItemSize(k.itemSize);
    EXPECT_EQ(chart->TimeGrid(), k.grid);
  }
}

// A minimum of 0 or NaN leaves it at 1, and a maximum below the minimum is raised to it. The item
// size is clamped again after each of these changes.
TEST_F(ChartView, ItemSizeBounds) {
  chart->SetMinItemSize(0);
  EXPECT_EQ(chart->MinItemSize(), 1.0);
  chart->SetMinItemSize(std::nan(""));
  EXPECT_EQ(chart->MinItemSize(), 1.0);
  chart->SetMaxItemSize(0.5);
  EXPECT_EQ(chart->MaxItemSize(), 1.0);
  EXPECT_EQ(chart->ItemSize(), 1.0);  // clamped again
  chart->SetMaxItemSize(64);
  chart->SetMinItemSize(0.25);
  chart->SetItemSize(0.25);
  EXPECT_EQ(chart->ItemSize(), 0.25);
  EXPECT_EQ(chart->ViewCount(), 1520);  // (381 - 1) / 0.25
  chart->SetItemSize(1000);
  // 1000 is held to the maximum of 64, and ItemHalf follows as 32.
  EXPECT_EQ(chart->ItemSize(), 64.0);
  EXPECT_EQ(chart->ItemHalf(), 32.0);
}

// A new font size measures the character cell again. The small font keeps the same name one point
// smaller, and the time line stays two rows plus 2 pixels.
TEST_F(ChartView, FontChangeMeasuresAgain) {
  chart->Font().SetSize(16);
  EXPECT_GT(chart->CharSize().cy, 14);
  EXPECT_EQ(chart->SmallFont().Size(), 15);
  EXPECT_EQ(chart->SmallFont().Name(), chart->Font().Name());
  EXPECT_EQ(chart->TimeBounds().Height(), 2 * chart->CharSize().cy + 2);
}

// A chart left at its defaults writes no property. After changes, only the values that differ are
// written. Reading them into a new chart and writing again must give the same stored object.
TEST_F(ChartView, StoredSettingsRoundTripWithoutDefaults) {
  TStoredObject plain;
  chart->WriteProperties(plain);
  for (const auto& p : plain.Properties()) ADD_FAILURE() << "stored by default: " << p.name;

  TAxisLine* volume = chart->Axes().AddItem();
  volume->SetName("Volume");
  volume->SetCaption("Volume");  // the same as the name: not stored
  volume->SetLayout(alLeft);
  chart->Axes().Items(0)->SetCaption("Price");
  TChartBand* band = chart->Bands().AddItem();
  band->SetName("Lower");
  band->SetAlign(baFixedBelow);
  band->SetHeight(60);
  band->SetWeightK(0.1);
  chart->Colors().Set(TChartColors::GridColor, 0x123456);
  chart->SetEmptyText("No data");
  chart->SetMinItemSize(0.5);
  chart->SetItemSize(16);
  chart->SetOptions({coCaption, coShowTime});
  chart->SetTimeStep(tsH01);
  chart->ScrollSize().SetX(20);
  chart->SetMonochrome(true);

  TStoredObject out;
  chart->WriteProperties(out);
  const auto& axes = out.Find("Axes")->AsCollection();
  ASSERT_EQ(axes.size(), 2u);
  EXPECT_EQ(axes[0].Find("Caption")->AsString(), "Price");
  // Axis 1's caption equals its name and its width is automatic, so neither is written.
  // MaxItemSize and the untouched colours are left out the same way.
  EXPECT_FALSE(axes[1].Contains("Caption"));
  EXPECT_FALSE(axes[1].Contains("Width"));
  const auto& bands = out.Find("Bands")->AsCollection();
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_EQ(bands[0].Find("WeightK")->AsString(), "3");
  EXPECT_EQ(bands[1].Find("WeightK")->AsString(), "0.1");
  EXPECT_EQ(out.Find("ItemSize")->AsString(), "16");
  EXPECT_EQ(out.Find("MinItemSize")->AsString(), "0.5");
  EXPECT_FALSE(out.Contains("MaxItemSize"));
  EXPECT_EQ(out.Find("TimeStep")->AsIdent(), "tsH01");
  EXPECT_EQ(out.Find("Monochrome")->AsInteger(), 1);
  EXPECT_EQ(out.Find("Colors")->AsObject().Properties().size(), 1u);

  auto copy = TComponent::CreateUnowned<TTimeBandChart>();
  copy->HandleNeeded();
  copy->ReadProperties(out);
  TStoredObject again;
  copy->WriteProperties(again);
  EXPECT_EQ(again, out);
  for (const auto& p : out.Properties())
    EXPECT_TRUE(again.Find(p.name) && *again.Find(p.name) == p.value) << p.name;
  // After reading, the first band is main again and the first axis holds the cross-hair.
  ASSERT_NE(copy->MainBand(), nullptr);
  EXPECT_EQ(copy->MainBand(), copy->Bands().Items(0));
  EXPECT_EQ(copy->Bands().Items(1)->Height(), 60);
  EXPECT_EQ(copy->ScrollBar().Height(), 20);
  EXPECT_TRUE(copy->Monochrome());
  EXPECT_EQ(copy->CrossAxis(), copy->Axes().Items(0));

  // Bad stored values are refused.
  TStoredObject bad;
  // A number beyond double range, one with a comma as decimal separator, and an unknown name are
  // each refused with EReadError.
  bad.Set("ItemSize", TStoredValue::String("1e999"));
  EXPECT_THROW(copy->ReadProperties(bad), tarvo::EReadError);
  bad = {};
  bad.Set("ItemSize", TStoredValue::String("12,5"));
  EXPECT_THROW(copy->ReadProperties(bad), tarvo::EReadError);
  bad = {};
  bad.Set("Unknown", TStoredValue::Integer(1));
  EXPECT_THROW(copy->ReadProperties(bad), tarvo::EReadError);
}

// Setting a colour to the value it already has raises no second change. Nested updates raise one
// change at the outermost EndUpdate, and an unbalanced EndUpdate raises none.
TEST_F(ChartView, ColoursRaiseOneChangePerBatch) {
  TChartColors colors;
  int changes = 0;
  colors.OnChange = [&](tarvo::TPersistent&) { ++changes; };
  colors.Set(3, 0x010203);
  colors.Set(3, 0x010203);
  EXPECT_EQ(changes, 1);
  colors.BeginUpdate();
  colors.BeginUpdate();
  colors.Set(1, 1);
  colors.Set(2, 2);
  colors.EndUpdate();
  EXPECT_EQ(changes, 1);
  colors.EndUpdate();
  EXPECT_EQ(changes, 2);
  colors.EndUpdate();  // unbalanced: nothing
  EXPECT_EQ(changes, 2);
  TChartColors other;
  // Assign copies the colour values, and reading index 16 throws std::out_of_range.
  other.Assign(colors);
  EXPECT_EQ(other.Get(3), 0x010203u);
  EXPECT_THROW(colors.Get(16), std::out_of_range);
}

}  // namespace
