// The chart's ruler, mouse, wheel and keys, all driven through the headless
// desktop's input routing (its capture, focus, cancel mode and screen
// cursor): ruler presses and handle drags, dragging the chart, resizing
// bands at the splitter, scrolling and zooming, and the cursor that comes
// back however a drag ends.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "charts/tests/ChartFixture.h"
#include "draw/tvCanvasGDI.h"
#include "platform/core/Colors.h"
#include "platform/ui/WindowServices.h"

using namespace tarvo::charts;
using tarvo::TComponent;
using tarvo::platform::EncodeDate;
using tarvo::platform::TBitmap;
using tarvo::platform::TPixelImage;
using tarvo::platform::TPoint;
using tarvo::platform::TRect;
namespace pf = tarvo::platform;

namespace {

int Screen() {
  return pf::ScreenCursors().ScreenCursor();
}

class ChartInput : public tarvo::charts::testing::ChartFixture {
 protected:
  void SetUp() override {
    ChartFixture::SetUp();
    tarvo::InitGraphicsKind(tarvo::gkGDI);
    pf::ScreenCursors().SetScreenCursor(pf::crArrow);  // what every drag must give back
    axisWidth = 30;
    HostRange(0, 100, 0);
  }
  void TearDown() override {
    ChartFixture::TearDown();
    pf::ScreenCursors().SetScreenCursor(pf::crDefault);
    tarvo::InitGraphicsKind(tarvo::gkDefault);
  }
  TPoint At(int x, int y) const { return chart->ClientToScreen({x, y}); }
  void Move(int x, int y) { desktop.MouseMove(At(x, y)); }
  // Presses are a second apart: never a double click.
  void Down(int x, int y, pf::TMouseButton b = pf::mbLeft, pf::TShiftState s = 0) {
    desktop.AdvanceTime(1000);
    desktop.MouseMove(At(x, y));
    desktop.MouseDown(At(x, y), b, s);
  }
  void Up(int x, int y, pf::TMouseButton b = pf::mbLeft) { desktop.MouseUp(At(x, y), b); }
  void Drag(int x, int y, int dx, int dy) {
    Down(x, y);
    Move(x + dx, y + dy);
    Up(x + dx, y + dy);
  }
  // The ruler instead of the scroll bar, the window painted.
  void ShowRuler() {
    chart->SetScrollBarVisible(false);
    desktop.UpdateWindow(chart->Handle());
  }
  void Paint() {
    chart->InvalidateChart();
    desktop.UpdateWindow(chart->Handle());
  }
  TTimeRuller& R() { return chart->Ruller(); }
  int RulerY() { return chart->ScrlBounds().Top + 16; }
};

// --- the ruler -----------------------------------------------------------------------------------

// The handles stand at the first visible item and one past the last, at N/W
// items per pixel of the strip.
TEST_F(ChartInput, RulerHandlesFollowTheView) {
  FillSteps(1000);
  EXPECT_TRUE(chart->ScrollBarVisible());  // the default
  EXPECT_TRUE(chart->ScrlBounds().IsEmpty());
  ShowRuler();
  const TRect s = chart->ScrlBounds();
  ASSERT_EQ(s.Height(), TCustomTimeBandChart::kRulerHeight);
  EXPECT_EQ(R().Bounds(), s);
  EXPECT_DOUBLE_EQ(R().KX(), 400.0 / 1000);
  EXPECT_EQ(R().LeftHandle(), static_cast<int>(std::nearbyint(chart->ViewIndex() * 0.4)));
  EXPECT_EQ(R().RightHandle(), 400);  // the newest item in view
  EXPECT_EQ(R().LeftHandleRect(),
            (TRect{R().LeftHandle() - 3, s.Top + 2, R().LeftHandle() + 4, s.Bottom - 3}));
  chart->SetScrollPos(100);
  EXPECT_EQ(R().RightHandle(), static_cast<int>(std::nearbyint((chart->LastIndex() + 1) * 0.4)));
  // Back to the scroll bar: no strip.
  chart->SetScrollBarVisible(true);
  EXPECT_TRUE(chart->ScrlBounds().IsEmpty());
}

// A press left or right of the visible window makes the view start at the
// clicked item; no drag starts and the cursor stays. Inside, the handles
// and the body start their drags with crHSplit or crSizeWE, and the cursor
// comes back on release.
TEST_F(ChartInput, RulerPressesJumpOrStartTheRightDrag) {
  FillSteps(1000);
  ShowRuler();
  const int y = RulerY();
  struct Jump {
    int x;
  };
  for (Jump j : {Jump{20}, Jump{300}, Jump{100}}) {
    Down(j.x, y);
    EXPECT_EQ(chart->ViewIndex(), static_cast<int>(std::nearbyint(j.x / 0.4))) << j.x;
    EXPECT_EQ(chart->IsDragging(), dNone);
    EXPECT_EQ(Screen(), pf::crArrow);
    Up(j.x, y);
  }
  struct Part {
    int x;
    TDragKind kind;
    int cursor;
  };
  const int l = R().LeftHandle(), r = R().RightHandle();
  for (Part p :
       {Part{l, dRullerLeftBound, pf::crHSplit}, Part{l - 3, dRullerLeftBound, pf::crHSplit},
        Part{(l + r) / 2, dRullerBody, pf::crSizeWE}, Part{r, dRullerRightBound, pf::crHSplit},
        Part{r + 3, dRullerRightBound, pf::crHSplit}}) {
    Down(p.x, y);
    EXPECT_EQ(chart->IsDragging(), p.kind) << p.x;
    EXPECT_EQ(Screen(), p.cursor) << p.x;
    Up(p.x, y);
    EXPECT_EQ(chart->IsDragging(), dNone);
    EXPECT_EQ(Screen(), pf::crArrow) << p.x;
  }
}

// Handle drags as a table: the view never shows fewer than
// Ceil(G / MaxItemSize - 1e-6) nor more than Floor(G / MinItemSize + 1e-6)
// items, a handle stops 10 pixels before the other one, and the other handle
// stays where it was.
TEST_F(ChartInput, HandleDragsKeepTheirLimits) {
  FillSteps(1000);
  ShowRuler();
  const int y = RulerY();
  struct Case {
    TDragKind kind;
    int delta;
    double maxItemSize;
  };
  const Case cases[] = {
      {dRullerLeftBound, -400, 64},  {dRullerLeftBound, -30, 64},  {dRullerLeftBound, 7, 64},
      {dRullerLeftBound, 400, 64},   {dRullerLeftBound, 400, 8},   {dRullerLeftBound, 400, 1e9},
      {dRullerRightBound, 400, 64},  {dRullerRightBound, 30, 64},  {dRullerRightBound, -7, 64},
      {dRullerRightBound, -400, 64}, {dRullerRightBound, -400, 8}, {dRullerRightBound, -400, 1e9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "kind " << int(c.kind) << " delta " << c.delta << " max " << c.maxItemSize);
    chart->SetMaxItemSize(c.maxItemSize);
    chart->SetItemSize(8);
    chart->SetScrollPos(300);
    const int l = R().LeftHandle(), r = R().RightHandle();
    const int first = chart->ViewIndex(), last = chart->LastIndex();
    const int x = c.kind == dRullerLeftBound ? l : r;
    Down(x, y);
    ASSERT_EQ(chart->IsDragging(), c.kind);
    Move(x + c.delta, y);
    Up(x + c.delta, y);
    const double G = chart->GridBounds().Width() - 1;
    const int fewest = std::max(1, static_cast<int>(std::ceil(G / c.maxItemSize - 0.000001)));
    const int most = static_cast<int>(std::floor(G / chart->MinItemSize() + 0.000001));
    EXPECT_GE(chart->ViewCount(), fewest);
    EXPECT_LE(chart->ViewCount(), most);
    EXPECT_GE(R().RightHandle() - R().LeftHandle(), 9);
    if (c.kind == dRullerLeftBound) {
      EXPECT_EQ(chart->LastIndex(), last);  // the right end is kept
      EXPECT_NEAR(R().RightHandle(), r, 1);
      if (c.delta < 0 && c.maxItemSize == 64) {
        EXPECT_LT(chart->ViewIndex(), first);
      }
    } else {
      EXPECT_EQ(chart->ViewIndex(), first);  // the left end is kept
      EXPECT_NEAR(R().LeftHandle(), l, 1);
      if (c.delta > 0 && c.maxItemSize == 64) {
        EXPECT_GT(chart->LastIndex(), last);
      }
    }
  }
  // Far enough, a handle drag reaches the bounds exactly.
  chart->SetMaxItemSize(64);
  chart->SetItemSize(8);
  const int l = R().LeftHandle();
  Drag(l, y, -400, 0);
  const double G = chart->GridBounds().Width() - 1;
  EXPECT_EQ(chart->ViewCount(), static_cast<int>(std::floor(G / 2 + 0.000001)));
}

// A host's huge MaxItemSize allows no fewer items than one: a handle pushed
// onto the other one leaves one item in view, not a division by zero.
TEST_F(ChartInput, HandleDragKeepsOneItemInView) {
  FillSteps(10);
  ShowRuler();
  chart->SetMaxItemSize(1e9);
  for (bool left : {true, false}) {
    chart->SetItemSize(8);
    const int x = left ? R().LeftHandle() : R().RightHandle();
    Drag(x, RulerY(), left ? 400 : -400, 0);
    EXPECT_GE(chart->ViewCount(), 1) << left;
    EXPECT_LE(chart->ItemSize(), chart->GridBounds().Width()) << left;
  }
}

// The body moves the view by -Round(delta * N / W) items.
TEST_F(ChartInput, BodyDragScrollsByTheRulerScale) {
  FillSteps(1000);
  ShowRuler();
  const int y = RulerY();
  for (int delta : {-40, -7, 3, 25}) {
    chart->SetScrollPos(400);
    const int mid = (R().LeftHandle() + R().RightHandle()) / 2;
    Down(mid, y);
    ASSERT_EQ(chart->IsDragging(), dRullerBody);
    Move(mid + delta, y);
    EXPECT_EQ(chart->ScrollPos(), 400 - static_cast<int>(std::nearbyint(delta * 1000.0 / 400)))
        << delta;
    Up(mid + delta, y);
  }
}

// Sections by span and step, with their labels in the chart's formats.
TEST_F(ChartInput, RulerSectionsFollowTheSpan) {
  ShowRuler();
  auto fill = [&](int count, double minutes, TTimeStep step) {
    chart->SetTimeStep(step);
    FillSteps(count, minutes);
    Paint();
  };
  // 700 days and more: one section a year, whatever the step.
  for (TTimeStep step : {tsD01, tsM05, tsH01}) {
    fill(800, 1440, step);
    const auto& s = R().TimeSections();
    ASSERT_EQ(s.size(), 3u) << int(step);
    EXPECT_EQ(s[0].lbl, "2021");
    EXPECT_EQ(s[0].x, 0);
    EXPECT_EQ(s[1].lbl, "2022");
    EXPECT_EQ(s[2].lbl, "2023");
    // 2022-01-01 is item 201.
    EXPECT_EQ(s[1].x, static_cast<int>(std::nearbyint(201 * 400.0 / 800)));
  }
  // One-minute items over five days: a section a day with weekday and date.
  fill(5 * 1440, 1, tsM01);
  {
    const auto& s = R().TimeSections();
    ASSERT_EQ(s.size(), 5u);
    const char* days[] = {"Monday ", "Tuesday ", "Wednesday ", "Thursday ", "Friday "};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(s[i].lbl.rfind(days[i], 0), 0u) << s[i].lbl;
      EXPECT_EQ(s[i].lbl,
                days[i] + pf::FormatDateTime(chart->DateFormat(), EncodeDate(2021, 6, 14 + i),
                                             FormatSettingsLng().Dates));
      EXPECT_EQ(s[i].x, static_cast<int>(std::nearbyint(i * 1440 * 400.0 / 7200)));
    }
  }
  // Hourly over 100 days: months as "mmmm yy"; four-hourly over 400: "mmm yy".
  fill(2400, 60, tsH01);
  ASSERT_GE(R().TimeSections().size(), 4u);
  EXPECT_EQ(R().TimeSections()[0].lbl, "June 21");
  EXPECT_EQ(R().TimeSections()[1].lbl, "July 21");
  fill(2400, 240, tsH04);
  ASSERT_GE(R().TimeSections().size(), 13u);
  EXPECT_EQ(R().TimeSections()[0].lbl, "Jun 21");
  EXPECT_EQ(R().TimeSections()[7].lbl, "Jan 22");
}

// Ruler labels: each drawn 2 pixels right of its section (or of the label
// before), never over the one before; crowded sections skip labels.
class LabelRecorder : public tarvo::TTVCanvasGDI {
 public:
  struct Label {
    int x, y, width;
  };
  using TTVCanvasGDI::TTVCanvasGDI;
  void TextOut(int x, int y, std::string_view text) override {
    labels.push_back({x, y, TTVCanvasGDI::TextExtent(text).cx});
    TTVCanvasGDI::TextOut(x, y, text);
  }
  std::vector<Label> labels;
};

TEST_F(ChartInput, RulerLabelsNeverOverlap) {
  ShowRuler();
  chart->SetTimeStep(tsM01);
  FillSteps(30 * 1440, 1);  // thirty days of minutes: a section a day, 13 pixels apart
  Paint();
  const auto& sections = R().TimeSections();
  ASSERT_EQ(sections.size(), 30u);
  TBitmap bitmap(400, 300);
  LabelRecorder surface(bitmap.Canvas(), bitmap.Image().Bounds(), false);
  chart->PaintTo(surface);
  std::vector<LabelRecorder::Label> ruler;
  for (const auto& l : surface.labels)
    if (l.y >= chart->ScrlBounds().Top) ruler.push_back(l);
  ASSERT_GE(ruler.size(), 3u);
  ASSERT_LT(ruler.size(), 30u);  // crowded: some are left out
  EXPECT_EQ(ruler.front().x, 2);
  int end = 0;
  std::size_t s = 0;
  for (const auto& l : ruler) {
    // Each label starts 2 pixels after its own section or the label before.
    while (s < sections.size() && std::max(sections[s].x, end) + 2 != l.x) ++s;
    ASSERT_LT(s, sections.size()) << l.x;
    EXPECT_GE(l.x, end + 2);
    end = l.x + l.width;
    ++s;
  }
}

// The silhouette: max at Bottom - 31, min at Bottom - 1; a price of 0 draws
// no dip (nor does a first item without a price); more items than columns
// give one point per column; the data are built once per count and
// geometry.
TEST_F(ChartInput, RulerSilhouette) {
  ShowRuler();
  const int bottom = chart->ScrlBounds().Bottom;
  std::vector<TTimePrice> items;
  const double prices[] = {0, 10, 20, 0, 40, 30};
  for (int i = 0; i < 6; ++i) items.push_back({EncodeDate(2021, 6, 14) + i / 24.0, prices[i]});
  chart->Fill(items);
  Paint();
  const auto& p = R().PricePoints();
  ASSERT_EQ(p.size(), 9u);
  const int yOf10 = bottom - 1, yOf40 = bottom - 31;
  EXPECT_EQ(p[0].Y, yOf10);  // no price yet: the first price's height
  EXPECT_EQ(p[1].Y, yOf10);
  EXPECT_EQ(p[2].Y, bottom - 11);
  EXPECT_EQ(p[3].Y, p[2].Y);  // no dip at the 0
  EXPECT_EQ(p[4].Y, yOf40);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(p[static_cast<std::size_t>(i)].X, static_cast<int>(std::nearbyint(i * 400.0 / 6)));
  EXPECT_EQ(p[6], (TPoint{400, p[5].Y}));
  EXPECT_EQ(p[7], (TPoint{400, bottom}));
  EXPECT_EQ(p[8], (TPoint{0, bottom}));
  // Without any price: a flat line.
  for (auto& it : items) it.Price = 0;
  chart->Fill(items);
  Paint();
  for (const TPoint& q : R().PricePoints()) EXPECT_TRUE(q.Y == bottom - 1 || q.Y == bottom);

  // 5000 items on 400 columns: one point per column.
  FillSteps(5000);
  Paint();
  ASSERT_EQ(R().PricePoints().size(), 403u);
  for (int q = 0; q < 400; ++q) ASSERT_EQ(R().PricePoints()[static_cast<std::size_t>(q)].X, q);
  // Repaints and scrolling keep the data; a new item rebuilds them once.
  const int builds = R().Rebuilds();
  chart->SetScrollPos(50);
  Paint();
  Paint();
  EXPECT_EQ(R().Rebuilds(), builds);
  chart->Feed(EncodeDate(2021, 8, 1), 7);
  Paint();
  EXPECT_EQ(R().Rebuilds(), builds + 1);
}

// On GDI: the visible window in BackColor between the handles, the strip
// around it darker, the frame line joining both, and the dragged handle
// filled with FrameColor.
TEST_F(ChartInput, RulerPixels) {
  FillSteps(1000, 5, 0.0);  // no prices: nothing of the silhouette shows
  chart->Colors().Set(TChartColors::BackColor, 0xFFFFFF);
  chart->Colors().Set(TChartColors::FrameColor, 0x0000FF);
  ShowRuler();
  chart->SetScrollPos(300);
  Paint();
  const TRect s = chart->ScrlBounds();
  const int l = R().LeftHandle(), r = R().RightHandle();
  auto shot = chart->Snapshot();
  auto px = [&](int x, int y) { return shot->Pixel(x, y) & 0xFFFFFF; };
  const tarvo::TColor strip =
      tarvo::AverageColors(tarvo::ScaleColor(tarvo::clGradientInactiveCaption, 0.8), 0xFFFFFF);
  EXPECT_EQ(px(l + 8, s.Top + 2), 0xFFFFFFu);
  EXPECT_EQ(px(l / 2, s.Top + 2), static_cast<std::uint32_t>(strip));
  // The frame line: along the top outside the window, down the handles and
  // along the bottom inside it.
  EXPECT_EQ(px(l / 2, s.Top), 0x0000FFu);
  EXPECT_EQ(px((r + 400) / 2, s.Top), 0x0000FFu);
  EXPECT_EQ(px((l + r) / 2, s.Bottom - 1), 0x0000FFu);
  EXPECT_EQ(px(l, s.Bottom - 5), 0x0000FFu);
  EXPECT_EQ(px((l + r) / 2, s.Top), 0xFFFFFFu);
  // Handles: white with grip lines, the dragged one filled.
  const int hy = s.Top + 8;
  EXPECT_EQ(px(l, hy), 0xFFFFFFu);
  EXPECT_EQ(px(l - 1, hy), 0x0000FFu);
  Down(l, RulerY());
  ASSERT_EQ(chart->IsDragging(), dRullerLeftBound);
  desktop.UpdateWindow(chart->Handle());
  shot = chart->Snapshot();
  EXPECT_EQ(px(l, hy), 0x0000FFu);
  EXPECT_EQ(px(r, hy), 0xFFFFFFu);
  Up(l, RulerY());
}

// --- dragging the chart --------------------------------------------------------------------------

// Three slot widths move the view six items; the drag goes on with the mouse
// outside the window (it holds the capture) and the cursor comes back.
TEST_F(ChartInput, ChartDragMovesTwoSlotsPerSlotWidth) {
  FillSteps(1000);
  const TRect g = chart->GridBounds();
  chart->SetScrollPos(200);
  const int x = g.Left + 100, y = g.Top + 50;
  Down(x, y);
  ASSERT_EQ(chart->IsDragging(), dBand);
  EXPECT_EQ(desktop.GetCapture(), chart->Handle());
  EXPECT_EQ(Screen(), pf::crSizeWE);
  EXPECT_FALSE(chart->CrossShown());
  Move(x + 3 * 8, y);
  EXPECT_EQ(chart->ScrollPos(), 206);
  Move(x - 2 * 8, y);
  EXPECT_EQ(chart->ScrollPos(), 196);
  Move(460, y);  // right of the window
  EXPECT_EQ(chart->ScrollPos(), 200 + static_cast<int>(std::nearbyint((460.0 - x) / 4)));
  Up(460, y);
  EXPECT_EQ(chart->IsDragging(), dNone);
  EXPECT_EQ(Screen(), pf::crArrow);
  EXPECT_EQ(desktop.GetCapture(), 0u);
}

// However a drag ends, the cursor comes back: a right press, Esc, the
// capture taken by another window, the chart hidden, disabled or freed.
TEST_F(ChartInput, EveryEndOfADragRestoresTheCursor) {
  FillSteps(1000);
  const TRect g = chart->GridBounds();
  const int x = g.Left + 100, y = g.Top + 50;
  auto other = TComponent::CreateUnowned<tarvo::TTarvoScrollBar>();
  other->SetBounds(450, 10, 100, 20);
  other->HandleNeeded();
  const std::vector<std::pair<const char*, std::function<void()>>> ends = {
      {"right press", [&] { desktop.MouseDown(At(x, y), pf::mbRight); }},
      {"escape", [&] { desktop.KeyDown(pf::VK_ESCAPE); }},
      {"capture elsewhere", [&] { desktop.SetCapture(other->Handle()); }},
      {"cancel mode", [&] { desktop.SendCancelMode(chart->Handle()); }},
      {"hidden", [&] { chart->SetVisible(false); }},
      {"disabled", [&] { chart->SetEnabled(false); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    Down(x, y);
    ASSERT_EQ(chart->IsDragging(), dBand);
    ASSERT_EQ(Screen(), pf::crSizeWE);
    end();
    EXPECT_EQ(chart->IsDragging(), dNone);
    EXPECT_EQ(Screen(), pf::crArrow);
    const int pos = chart->ScrollPos();
    desktop.MouseUp(At(x, y), pf::mbRight);
    desktop.ReleaseCapture();
    chart->SetVisible(true);
    chart->SetEnabled(true);
    Move(x + 40, y);
    EXPECT_EQ(chart->ScrollPos(), pos);  // no drag goes on
    Up(x + 40, y);
  }
  // Freed during a drag.
  Down(x, y);
  ASSERT_EQ(Screen(), pf::crSizeWE);
  chart.reset();
  EXPECT_EQ(Screen(), pf::crArrow);
}

// --- the splitter --------------------------------------------------------------------------------

class ChartSplitter : public ChartInput {
 protected:
  void SetUp() override {
    ChartInput::SetUp();
    lower = chart->Bands().AddItem();
    lower->SetAlign(baAutoBelow);
    FillSteps(300);
    Paint();
  }
  double WeightSum() {
    double s = 0;
    for (int i = 0; i < chart->Bands().Count(); ++i) {
      TChartBand* b = chart->Bands().Items(i);
      if (b->Visible() &&
          (b->Align() == baMain || b->Align() == baAutoAbove || b->Align() == baAutoBelow))
        s += b->WeightK();
    }
    return s;
  }
  // Drags the splitter above band by dy.
  void DragSplitter(TChartBand* band, int dy) {
    const TRect b = band->Bounds();
    const int x = b.Left + 50, y = b.Top - 2;
    Move(x, y);
    ASSERT_TRUE(chart->SplitterShown());
    ASSERT_EQ(Screen(), pf::crVSplit);
    desktop.AdvanceTime(1000);
    desktop.MouseDown(At(x, y), pf::mbLeft);
    ASSERT_TRUE(chart->IsResizing());
    Move(x, y + dy / 2);
    Move(x, y + dy);
    Up(x, y + dy);
    EXPECT_FALSE(chart->IsResizing());
  }
  TChartBand* lower = nullptr;
};

// The boundary of the main band and the band below it follows the mouse by
// about 20 pixels either way; the weights keep their sum and no band gets
// under 5 pixels, however far the drag goes.
TEST_F(ChartSplitter, BoundaryFollowsTheDrag) {
  TChartBand* main = chart->MainBand();
  const double S = WeightSum();
  for (int dy : {20, -20, -20, 20}) {
    const int before = main->Bounds().Bottom;
    DragSplitter(lower, dy);
    EXPECT_NEAR(main->Bounds().Bottom - before, dy, 2) << dy;
    EXPECT_NEAR(WeightSum(), S, 1e-9);
  }
  EXPECT_EQ(Screen(), pf::crArrow);
  // Far beyond either end.
  for (int dy : {400, -400}) {
    DragSplitter(lower, dy);
    EXPECT_NEAR(WeightSum(), S, 1e-9);
    EXPECT_GE(main->Bounds().Height(), 4) << dy;
    EXPECT_GE(lower->Bounds().Height(), 4) << dy;
  }
}

// A splitter with only a fixed or an auto-above band above it changes no
// weight; the layout is computed again all the same.
TEST_F(ChartSplitter, FixedOrAutoAboveBandsKeepTheirWeights) {
  for (TBandAlign align : {baFixedAbove, baAutoAbove}) {
    SCOPED_TRACE(int(align));
    TChartBand* top = chart->Bands().AddItem();
    top->SetAlign(align);
    top->SetHeight(60);
    top->SetIndex(0);
    Paint();
    std::vector<double> weights;
    for (int i = 0; i < chart->Bands().Count(); ++i)
      weights.push_back(chart->Bands().Items(i)->WeightK());
    const int layouts = axisWidthCalls;
    DragSplitter(chart->MainBand(), 20);
    for (int i = 0; i < chart->Bands().Count(); ++i)
      EXPECT_EQ(chart->Bands().Items(i)->WeightK(), weights[static_cast<std::size_t>(i)]);
    EXPECT_GT(axisWidthCalls, layouts);  // laid out again
    chart->Bands().Delete(0);
    Paint();
  }
}

// A step whose share finds no band to take it changes nothing: with two
// bands of about 8 pixels below the main band, moving the boundary down
// would take both under 6 pixels, so the weights stay and keep their sum.
TEST_F(ChartSplitter, ShareWithoutBandChangesNothing) {
  TChartBand* third = chart->Bands().AddItem();
  third->SetAlign(baAutoBelow);
  double w = 0.01;
  for (; w < 0.3 && lower->Height() != 8; w += 0.001) {
    lower->SetWeightK(w);
    third->SetWeightK(w);
    Paint();
  }
  ASSERT_GE(lower->Height(), 7);
  ASSERT_LE(lower->Height(), 9);
  ASSERT_GE(third->Height(), 7);
  ASSERT_LE(third->Height(), 9);
  const double S = WeightSum();
  const double mainWeight = chart->MainBand()->WeightK();
  DragSplitter(lower, 20);
  EXPECT_NEAR(WeightSum(), S, 1e-12);
  EXPECT_EQ(chart->MainBand()->WeightK(), mainWeight);
  EXPECT_EQ(lower->WeightK(), third->WeightK());
  // The same drag with room to give moves the boundary and keeps the sum.
  lower->SetWeightK(1.0);
  Paint();
  const double S2 = WeightSum();
  const int before = chart->MainBand()->Bounds().Bottom;
  DragSplitter(lower, 20);
  EXPECT_NEAR(WeightSum(), S2, 1e-12);
  EXPECT_NEAR(chart->MainBand()->Bounds().Bottom - before, 20, 2);
}

// The splitter between two bands below the main one: its boundary follows
// the mouse, the band below gives the room and the bands above share it.
TEST_F(ChartSplitter, SplitterBetweenBandsBelowTheMain) {
  TChartBand* third = chart->Bands().AddItem();
  third->SetAlign(baAutoBelow);
  Paint();
  const double S = WeightSum();
  const int boundary = lower->Bounds().Bottom, thirdHeight = third->Bounds().Height();
  DragSplitter(third, 20);
  EXPECT_NEAR(WeightSum(), S, 1e-12);
  EXPECT_NEAR(lower->Bounds().Bottom - boundary, 20, 2);
  EXPECT_NEAR(thirdHeight - third->Bounds().Height(), 20, 2);
}

// A resize ended by another window taking the mouse, or by freeing the
// chart, gives the cursor back.
TEST_F(ChartSplitter, ResizeEndedElsewhereRestoresTheCursor) {
  auto other = TComponent::CreateUnowned<tarvo::TTarvoScrollBar>();
  other->SetBounds(450, 10, 100, 20);
  other->HandleNeeded();
  const TRect b = lower->Bounds();
  const int x = b.Left + 50, y = b.Top - 2;
  for (int round = 0; round < 2; ++round) {
    Move(x, y);
    desktop.AdvanceTime(1000);
    desktop.MouseDown(At(x, y), pf::mbLeft);
    ASSERT_TRUE(chart->IsResizing());
    ASSERT_EQ(Screen(), pf::crVSplit);
    if (round == 0) {
      desktop.SetCapture(other->Handle());
      EXPECT_FALSE(chart->IsResizing());
      Move(450, 200);
      EXPECT_EQ(Screen(), pf::crArrow);
      desktop.MouseUp(At(450, 200), pf::mbLeft);
      desktop.ReleaseCapture();
    } else {
      chart.reset();
      EXPECT_EQ(Screen(), pf::crArrow);
    }
  }
}

// While a band is being resized, a repaint keeps the splitter just below
// it, drawn as the checkerboard.
TEST_F(ChartSplitter, RepaintKeepsTheSplitterBelowTheResizedBand) {
  TChartBand* main = chart->MainBand();
  const TRect b = lower->Bounds();
  const int x = b.Left + 50, y = b.Top - 2;
  Move(x, y);
  desktop.MouseDown(At(x, y), pf::mbLeft);
  ASSERT_TRUE(chart->IsResizing());
  Move(x, y + 20);
  desktop.ProcessPaint();
  const TRect m = main->Bounds();
  EXPECT_EQ(chart->SplitterRect(), (TRect{m.Left, m.Bottom + 1, m.Right, m.Bottom + 3}));
  ASSERT_TRUE(chart->SplitterShown());
  auto shot = chart->Snapshot();
  const TRect r = chart->SplitterRect();
  int white = 0, black = 0;
  for (int xx = r.Left; xx < r.Left + 16; ++xx) {
    const auto p = shot->Pixel(xx, r.Top) & 0xFFFFFF;
    white += p == 0xFFFFFF;
    black += p == 0;
  }
  EXPECT_EQ(white, 8);
  EXPECT_EQ(black, 8);
  Up(x, y + 20);
  EXPECT_FALSE(chart->SplitterShown() && chart->IsResizing());
}

// --- cursors over the chart ---------------------------------------------------------------------

// crVSplit over a splitter, crHSplit over a ruler handle, the saved cursor
// after either; enter and leave show and hide the overlays.
TEST_F(ChartSplitter, CursorsAndOverlaysFollowTheMouse) {
  chart->SetOptions({coShowAxis, coShowGrid, coShowTime, coShowCross});
  ShowRuler();
  const TRect b = lower->Bounds();
  Move(b.Left + 50, b.Top - 2);
  EXPECT_EQ(Screen(), pf::crVSplit);
  Move(b.Left + 50, b.Top + 20);
  EXPECT_EQ(Screen(), pf::crArrow);
  EXPECT_TRUE(chart->CrossShown());
  Move(R().LeftHandle(), RulerY());
  EXPECT_EQ(Screen(), pf::crHSplit);
  Move(R().LeftHandle() - 20, RulerY());
  EXPECT_EQ(Screen(), pf::crArrow);
  // Leave: the cross-hair goes; enter: it comes back where the mouse is.
  Move(b.Left + 50, b.Top + 20);
  ASSERT_TRUE(chart->CrossShown());
  desktop.MouseMove({600, 400});
  EXPECT_FALSE(chart->CrossShown());
  desktop.MouseMove(At(b.Left + 60, b.Top + 20));
  EXPECT_TRUE(chart->CrossShown());
}

// --- wheel and keys ------------------------------------------------------------------------------

TEST_F(ChartInput, WheelScrollsFiveOrZooms) {
  FillSteps(1000);
  chart->SetScrollPos(100);
  const TPoint p = At(150, 100);
  desktop.MouseWheel(p, -120);
  EXPECT_EQ(chart->ScrollPos(), 95);
  desktop.MouseWheel(p, 120);
  desktop.MouseWheel(p, 120);
  EXPECT_EQ(chart->ScrollPos(), 105);
  desktop.MouseWheel(p, 120, pf::ssCtrl);
  EXPECT_EQ(chart->ItemSize(), 16);
  desktop.MouseWheel(p, -120, pf::ssCtrl);
  desktop.MouseWheel(p, -120, pf::ssCtrl);
  EXPECT_EQ(chart->ItemSize(), 4);
}

TEST_F(ChartInput, KeysScrollResetTheScaleAndCopy) {
  FillSteps(1000);
  chart->SetFocus();
  ASSERT_TRUE(chart->Focused());
  auto& bar = chart->ScrollBar();
  const int page = chart->ViewCount();
  chart->SetScrollPos(300);
  const int pos = bar.Position();
  struct Key {
    pf::TVirtualKey key;
    pf::TShiftState shift;
    int expected;
  };
  for (Key k : {Key{pf::VK_LEFT, 0, pos - 1}, Key{pf::VK_RIGHT, 0, pos + 1},
                Key{pf::VK_LEFT, pf::ssCtrl, pos - page}, Key{pf::VK_RIGHT, pf::ssCtrl, pos + page},
                Key{pf::VK_HOME, 0, 0}, Key{pf::VK_END, 0, bar.GetLimit()}}) {
    bar.SetPosition(pos);
    desktop.KeyDown(k.key, k.shift);
    EXPECT_EQ(bar.Position(), k.expected) << k.key << " " << k.shift;
  }
  // Esc gives the automatic value range back.
  chart->MoveY(2);
  ASSERT_TRUE(chart->ScaleTouched());
  desktop.KeyDown(pf::VK_ESCAPE);
  EXPECT_FALSE(chart->ScaleTouched());
  // Ctrl+C and Ctrl+Insert put the picture on the clipboard.
  auto& clipboard = pf::Clipboard();
  for (pf::TVirtualKey key : {pf::TVirtualKey('C'), pf::VK_INSERT}) {
    clipboard.Clear();
    desktop.KeyDown(key);
    EXPECT_FALSE(clipboard.HasBitmap());
    desktop.KeyDown(key, pf::ssCtrl);
    ASSERT_TRUE(clipboard.HasBitmap()) << key;
    EXPECT_EQ(clipboard.GetBitmap()->Width(), 400);
  }
}

// A chart that records the key its base leaves after handling it.
class KeyChart : public TTimeBandChart {
 public:
  pf::TVirtualKey left = 0;

 protected:
  friend class tarvo::TComponent;
  explicit KeyChart(TComponent* owner) : TTimeBandChart(owner) {}
  void KeyDown(pf::TVirtualKey& key, pf::TShiftState shift) override {
    TTimeBandChart::KeyDown(key, shift);
    left = key;
  }
};

// Home, End, Left and Right are used up while the scroll bar can scroll and
// passed on when it cannot; other keys always pass.
TEST_F(ChartInput, ScrollKeysAreUsedUpOnlyWhenTheyScroll) {
  auto c = TComponent::CreateUnowned<KeyChart>();
  c->SetBounds(0, 0, 400, 300);
  c->HandleNeeded();
  c->SetFocus();
  std::vector<TTimePrice> items;
  for (int i = 0; i < 10; ++i) items.push_back({EncodeDate(2021, 6, 14) + i / 24.0, 1.0 + i});
  c->Fill(items);  // all in view: the bar cannot scroll
  ASSERT_FALSE(c->ScrollBar().Enabled());
  for (pf::TVirtualKey k : {pf::VK_HOME, pf::VK_END, pf::VK_LEFT, pf::VK_RIGHT}) {
    desktop.KeyDown(k);
    EXPECT_EQ(c->left, k);
  }
  for (int i = 10; i < 1000; ++i) items.push_back({EncodeDate(2021, 6, 14) + i / 24.0, 1.0 + i});
  c->Fill(items);
  ASSERT_TRUE(c->ScrollBar().Enabled());
  for (pf::TVirtualKey k : {pf::VK_HOME, pf::VK_END, pf::VK_LEFT, pf::VK_RIGHT}) {
    desktop.KeyDown(k);
    EXPECT_EQ(c->left, 0) << k;
  }
  desktop.KeyDown(pf::VK_INSERT);
  EXPECT_EQ(c->left, pf::VK_INSERT);
}

// A double click and the middle button start no drag.
TEST_F(ChartInput, DoubleClickAndMiddleButtonStartNothing) {
  FillSteps(1000);
  const TRect g = chart->GridBounds();
  const int x = g.Left + 100, y = g.Top + 50;
  Down(x, y, pf::mbMiddle);
  EXPECT_EQ(chart->IsDragging(), dNone);
  desktop.MouseUp(At(x, y), pf::mbMiddle);
  Down(x, y);
  Up(x, y);
  desktop.MouseDown(At(x, y), pf::mbLeft);  // the second press of a double click
  EXPECT_EQ(chart->IsDragging(), dNone);
  EXPECT_EQ(Screen(), pf::crArrow);
  Up(x, y);
}

// While Editing, keys and the mouse do nothing and the wheel is used up.
TEST_F(ChartInput, EditingIgnoresInput) {
  FillSteps(1000);
  chart->SetFocus();
  chart->SetScrollPos(100);
  chart->SetEditing(true);
  const TRect g = chart->GridBounds();
  desktop.KeyDown(pf::VK_LEFT);
  desktop.KeyDown(pf::VK_HOME);
  desktop.MouseWheel(At(100, 100), 120);
  Drag(g.Left + 100, g.Top + 50, 40, 0);
  EXPECT_EQ(chart->ScrollPos(), 100);
  EXPECT_EQ(chart->IsDragging(), dNone);
  EXPECT_EQ(Screen(), pf::crArrow);
  chart->SetEditing(false);
  desktop.MouseWheel(At(100, 100), 120);
  EXPECT_EQ(chart->ScrollPos(), 105);
}

// While loading or in design mode the chart takes no input: no drag, no
// wheel scroll, no key.
TEST_F(ChartInput, LoadingOrDesigningTakesNoInput) {
  FillSteps(1000);
  chart->SetFocus();
  chart->SetScrollPos(100);
  const TRect g = chart->GridBounds();
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode);
    mode == 0 ? chart->SetLoading(true) : chart->SetDesigning(true);
    Down(g.Left + 100, g.Top + 50);
    EXPECT_EQ(chart->IsDragging(), dNone);
    EXPECT_EQ(Screen(), pf::crArrow);
    Move(g.Left + 140, g.Top + 50);
    Up(g.Left + 140, g.Top + 50);
    desktop.MouseWheel(At(100, 100), 120);
    desktop.KeyDown(pf::VK_LEFT);
    EXPECT_EQ(chart->ScrollPos(), 100);
    mode == 0 ? chart->SetLoading(false) : chart->SetDesigning(false);
  }
}

// --- focus ---------------------------------------------------------------------------------------

class Panel : public tarvo::TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "Panel"; }
  int wheels = 0;

 protected:
  friend class tarvo::TComponent;
  explicit Panel(TComponent* owner) : TCustomBorderedControl(owner) {}
  bool DoMouseWheel(pf::TShiftState, int, TPoint) override {
    ++wheels;
    return true;
  }
};

// A press on the chart or on its scroll bar gives the chart the focus; the
// wheel over an editing chart does not reach its parent.
TEST_F(ChartInput, PressesFocusTheChart) {
  auto panel = TComponent::CreateUnowned<Panel>();
  panel->SetBounds(0, 0, 600, 400);
  auto other = TComponent::Create<Panel>(panel.get());
  other->SetParent(panel.get());
  other->SetBounds(420, 10, 100, 30);
  other->SetTabStop(true);
  chart->SetParent(panel.get());
  panel->HandleNeeded();
  FillSteps(1000);
  for (int target : {0, 1}) {
    other->SetFocus();
    ASSERT_TRUE(other->Focused());
    TPoint p;
    if (target == 0) {
      p = At(100, 100);
    } else {
      const TRect r = chart->ScrollBar().PartRect(tarvo::TTarvoScrollBar::spPageDown);
      p = chart->ScrollBar().ClientToScreen({(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2});
    }
    desktop.MouseMove(p);
    desktop.MouseDown(p, pf::mbLeft);
    desktop.MouseUp(p, pf::mbLeft);
    EXPECT_TRUE(chart->Focused()) << target;
  }
  desktop.MouseWheel(At(100, 100), 120);
  EXPECT_EQ(panel->wheels, 0);
  chart->SetEditing(true);
  const int pos = chart->ScrollPos();
  desktop.MouseWheel(At(100, 100), 120);
  EXPECT_EQ(panel->wheels, 0);
  EXPECT_EQ(chart->ScrollPos(), pos);
  chart.reset();
}

}  // namespace
