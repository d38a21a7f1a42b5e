// The chart's overlays through the headless desktop's mouse: the cross-hair
// and its markers, the band splitter, what they leave in the window's pixels
// and that moving the mouse never repaints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "charts/tests/ChartFixture.h"
#include "platform/core/Colors.h"
#include "platform/ui/WindowServices.h"

using namespace tarvo::charts;
using tarvo::TComponent;
using tarvo::platform::EncodeDate;
using tarvo::platform::TPixelImage;
using tarvo::platform::TPoint;
using tarvo::platform::TRect;

namespace {

class ChartOverlay : public tarvo::charts::testing::ChartFixture {
 protected:
  void SetUp() override {
    ChartFixture::SetUp();
    tarvo::InitGraphicsKind(tarvo::gkGDI);
    axisWidth = 30;
    HostRange(0, 100, 0);
    lower = chart->Bands().AddItem();
    lower->SetAlign(baAutoBelow);
    chart->SetOptions({coShowAxis, coShowGrid, coShowTime, coShowCross});
    FillSteps(300);
    chart->OnBeforePaint = [this](TCustomTimeBandChart&, tarvo::TTVCustomCanvas&, const TRect&) {
      ++paints;
    };
    chart->InvalidateChart();
    desktop.UpdateWindow(chart->Handle());
    clean = Shot();
  }
  void TearDown() override {
    ChartFixture::TearDown();
    tarvo::InitGraphicsKind(tarvo::gkDefault);
  }
  void Move(int x, int y) { desktop.MouseMove(chart->ClientToScreen({x, y})); }
  std::unique_ptr<TPixelImage> Shot() { return chart->Snapshot(); }
  static int Differing(const TPixelImage& a, const TPixelImage& b, const TRect& r) {
    int n = 0;
    for (int y = r.Top; y < r.Bottom; ++y)
      for (int x = r.Left; x < r.Right; ++x)
        n += (a.Pixel(x, y) & 0xFFFFFF) != (b.Pixel(x, y) & 0xFFFFFF);
    return n;
  }
  static int Differing(const TPixelImage& a, const TPixelImage& b) {
    return Differing(a, b, a.Bounds());
  }

  TChartBand* lower = nullptr;
  std::unique_ptr<TPixelImage> clean;
  int paints = 0;
};

// The cross-hair shows strictly below a band's top, snapped to the item's
// centre, as XOR lines over the body with both markers; taking it off gives
// back the window bit for bit, and none of it paints.
TEST_F(ChartOverlay, CrossHairFollowsTheMouseWithoutPainting) {
  const TRect b = chart->MainBand()->Bounds();
  const int paintsBefore = paints;
  Move(b.Left + 101, b.Top + 40);
  ASSERT_TRUE(chart->CrossShown());
  const TPoint cross = chart->CrossPoint();
  EXPECT_EQ(cross.X, chart->ItemX(chart->AlignX(b.Left + 101)));
  EXPECT_EQ(cross.Y, b.Top + 40);
  auto shown = Shot();
  // XOR white: every pixel of the vertical line inverted.
  const TRect body = chart->BodyBounds();
  for (int y = body.Top; y < body.Bottom; y += 7) {
    if (y == cross.Y) continue;
    EXPECT_EQ(shown->Pixel(cross.X, y) & 0xFFFFFF, (clean->Pixel(cross.X, y) ^ 0xFFFFFF) & 0xFFFFFF)
        << "y " << y;
  }
  EXPECT_EQ(shown->Pixel(cross.X + 1, body.Top + 5), clean->Pixel(cross.X + 1, body.Top + 5));
  // The value marker on the axis, the time marker on the time line.
  const TRect am = chart->AxisMarker().Frame();
  const TRect tm = chart->TimeMarker().Frame();
  ASSERT_FALSE(am.IsEmpty());
  ASSERT_FALSE(tm.IsEmpty());
  EXPECT_TRUE(chart->AxesBounds()[0].Contains({am.Left, am.Top}));
  EXPECT_EQ(tm.Top, chart->TimeBounds().Top);
  EXPECT_GT(tarvo::testing::CountColor(*shown, am, tarvo::ColorToRGB(tarvo::clInfoBk)), 10);
  EXPECT_GT(tarvo::testing::CountColor(*shown, tm, tarvo::ColorToRGB(tarvo::clInfoBk)), 10);

  // At the band's top edge itself: no cross-hair.
  Move(b.Left + 101, b.Top);
  EXPECT_FALSE(chart->CrossShown());
  EXPECT_EQ(Differing(*Shot(), *clean), 0);
  // Back in, moved, and out over the time line: the window as it was.
  Move(b.Left + 60, b.Top + 10);
  Move(b.Left + 150, b.Top + 30);
  EXPECT_TRUE(chart->CrossShown());
  Move(b.Left + 150, chart->TimeBounds().Top + 5);
  EXPECT_FALSE(chart->CrossShown());
  EXPECT_EQ(Differing(*Shot(), *clean), 0);
  EXPECT_EQ(paints, paintsBefore);
  EXPECT_TRUE(desktop.GetUpdateRegion(chart->Handle()).IsEmpty());
}

// Just above a band that is not the first, the splitter shows instead, a
// black and white checkerboard, and goes without a trace.
TEST_F(ChartOverlay, SplitterAboveALowerBand) {
  const TRect lb = lower->Bounds();
  const TRect mb = chart->MainBand()->Bounds();
  ASSERT_GT(lb.Top, mb.Bottom);
  // Above the first band there is no splitter.
  Move(mb.Left + 50, mb.Top - 1);
  EXPECT_FALSE(chart->SplitterShown());
  Move(lb.Left + 50, lb.Top - 2);
  ASSERT_TRUE(chart->SplitterShown());
  EXPECT_FALSE(chart->CrossShown());
  EXPECT_EQ(chart->ResizingBand(), chart->MainBand());
  const TRect s = chart->SplitterRect();
  EXPECT_EQ(s, (TRect{lb.Left, lb.Top - 3, lb.Right, lb.Top - 1}));
  auto shown = Shot();
  const std::set<tarvo::TColor> colors = tarvo::testing::ColorsIn(*shown, s);
  EXPECT_EQ(colors, (std::set<tarvo::TColor>{0x000000, 0xFFFFFF}));
  EXPECT_NE(shown->Pixel(s.Left, s.Top) & 0xFFFFFF, shown->Pixel(s.Left + 1, s.Top) & 0xFFFFFF);
  EXPECT_NE(shown->Pixel(s.Left, s.Top) & 0xFFFFFF, shown->Pixel(s.Left, s.Top + 1) & 0xFFFFFF);
  // Three pixels above, still the splitter; below the top, the cross-hair.
  Move(lb.Left + 50, lb.Top - 3);
  EXPECT_TRUE(chart->SplitterShown());
  Move(lb.Left + 50, lb.Top + 4);
  EXPECT_FALSE(chart->SplitterShown());
  EXPECT_TRUE(chart->CrossShown());
  Move(lb.Left + 50, chart->TimeBounds().Top + 5);
  EXPECT_EQ(Differing(*Shot(), *clean), 0);
}

// A repaint of a small part elsewhere leaves the cross-hair whole.
TEST_F(ChartOverlay, PartialRepaintKeepsTheCrossHairWhole) {
  const TRect b = chart->MainBand()->Bounds();
  Move(b.Left + 101, b.Top + 40);
  ASSERT_TRUE(chart->CrossShown());
  auto shown = Shot();
  chart->InvalidateRect(TRect{b.Left + 200, b.Top + 80, b.Left + 230, b.Top + 100});
  desktop.UpdateWindow(chart->Handle());
  EXPECT_TRUE(chart->CrossShown());
  EXPECT_EQ(Differing(*Shot(), *shown), 0);
  // And a full repaint too.
  chart->InvalidateChart();
  desktop.UpdateWindow(chart->Handle());
  EXPECT_EQ(Differing(*Shot(), *shown), 0);
}

TEST_F(ChartOverlay, CrossAxisMustBeOneOfTheAxes) {
  auto other = TComponent::CreateUnowned<TTimeBandChart>();
  TAxisLine* mine = chart->Axes().AddItem();
  chart->SetCrossAxis(mine);
  EXPECT_EQ(chart->CrossAxis(), mine);
  try {
    chart->SetCrossAxis(other->Axes().Items(0));
    ADD_FAILURE() << "no error";
  } catch (const EChartError& e) {
    EXPECT_STREQ(e.what(), "CrossAxis must exist");
  }
  EXPECT_EQ(chart->CrossAxis(), mine);
  chart->SetCrossAxis(nullptr);
  EXPECT_EQ(chart->CrossAxis(), nullptr);
}

}  // namespace

namespace {

// Hints in virtual time: the time and value texts by the kind of step, the
// slot rectangle the hint stays in, hidden after ten seconds.
TEST_F(ChartOverlay, BandHints) {
  struct Case {
    TTimeStep step;
    const char* format;  // of the expected time part (before "\r" + value); null: none
  };
  chart->SetShowHint(true);
  const TRect b = chart->MainBand()->Bounds();
  const Case cases[] = {
      {tsM05, "hh:nn"},                      // an intraday item
      {tsD01, chart->DateFormat().c_str()},  // daily: the date
      {tsMN1, "mm/yy"},                      // monthly
      {tsW01, nullptr},                      // weekly: no time, the hint starts with "\r"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    chart->SetTimeStep(c.step);
    std::vector<TTimePrice> items;
    for (int i = 0; i < 300; ++i) items.push_back({EncodeDate(2021, 6, 15) + 10.25 / 24, 1.0 + i});
    // One item only repeated would be refused: spread them by the step.
    for (int i = 0; i < 300; ++i)
      items[static_cast<std::size_t>(i)].Time += i * (c.step == tsM05   ? 5 / 1440.0
                                                      : c.step == tsD01 ? 1.0
                                                      : c.step == tsW01 ? 7.0
                                                                        : 31.0);
    chart->Fill(items);
    chart->InvalidateChart();
    desktop.UpdateWindow(chart->Handle());
    int index = chart->ViewIndex();
    if (chart->TimePoints(index) & tpDay) ++index;
    const int x = chart->ItemX(index);
    const int y = (b.Top + b.Bottom) / 2;
    desktop.MouseMove(chart->ClientToScreen({b.Left + 300, y}));  // reset the hover
    desktop.AdvanceTime(100);
    desktop.MouseMove(chart->ClientToScreen({x, y}));
    desktop.AdvanceTime(tarvo::TCustomBorderedControl::kHintPause);
    ASSERT_NE(chart->HintWindow(), nullptr);
    ASSERT_TRUE(chart->HintWindow()->IsShowing());
    const std::string text = chart->HintWindow()->Text();
    const std::string expectedTime =
        c.format ? tarvo::platform::FormatDateTime(c.format, chart->GetTimeItems(index),
                                                   FormatSettingsLng().Dates)
                 : std::string();
    if (!c.format) {
      EXPECT_EQ(text.substr(0, 1), "\r");
    }
    Extended value = 0;
    chart->MainBand()->AlignY(0, y, value);
    EXPECT_EQ(text, expectedTime + "\r" + chart->FormatValue(*chart->MainBand(), 0, value));
    // The slot rectangle: one item wide around the item's centre.
    const TRect cr = chart->HintWindow()->Info().CursorRect;
    const TPoint origin = chart->ClientToScreen({0, 0});
    EXPECT_EQ(cr.Width(), static_cast<int>(std::nearbyint(chart->ItemSize())));
    EXPECT_TRUE(cr.Contains({x + origin.X, y + origin.Y}));
    EXPECT_LT(cr.Top, y + origin.Y);
    EXPECT_EQ(chart->HintWindow()->Info().HideTimeoutMs, 10000u);
    desktop.AdvanceTime(9900);
    EXPECT_TRUE(chart->HintWindow()->IsShowing());
    desktop.AdvanceTime(200);
    EXPECT_FALSE(chart->HintWindow()->IsShowing());
  }
  // The host's own text.
  chart->OnGetBandHint = [](TCustomTimeBandChart&, TChartBand&, TAxisLine* axis, TPoint, int index,
                            Extended, std::string& hint) {
    hint = "item " + std::to_string(index) + (axis ? " on axis" : "");
  };
  const int x = chart->ItemX(chart->ViewIndex() + 2);
  desktop.MouseMove(chart->ClientToScreen({x, (b.Top + b.Bottom) / 2}));
  desktop.AdvanceTime(tarvo::TCustomBorderedControl::kHintPause);
  EXPECT_EQ(chart->HintWindow()->Text(),
            "item " + std::to_string(chart->ViewIndex() + 2) + " on axis");
}

TEST_F(ChartOverlay, TimeHintTexts) {
  // Intraday: a day start with the date, else the time; out of range empty.
  const int dayStart = 288;
  EXPECT_EQ(chart->GetTimeHint(dayStart),
            tarvo::platform::FormatDateTime(chart->DateFormat(), chart->GetTimeItems(dayStart),
                                            FormatSettingsLng().Dates) +
                "\r00:00");
  EXPECT_EQ(chart->GetTimeHint(dayStart + 1), "00:05");
  EXPECT_EQ(chart->GetTimeHint(-1), "");
  EXPECT_EQ(chart->GetTimeHint(chart->ItemCount()), "");
  chart->SetOptions(chart->Options().Include(coSkipDate));
  EXPECT_EQ(chart->GetTimeHint(dayStart), "00:00");
}

}  // namespace

namespace {

// The chart wants every key, never has its background erased (a paint
// covers it), and repaints nothing on property changes in design mode.
TEST_F(ChartOverlay, WindowMessages) {
  EXPECT_EQ(desktop.QueryDialogCode(chart->Handle(), 0x26), 5u);
  // An erasing invalidation leaves the old pixels until the paint covers
  // them: no background flash.
  int erased = -1;
  chart->OnBeforePaint = [&](TCustomTimeBandChart&, tarvo::TTVCustomCanvas&, const TRect&) {
    erased = Differing(*Shot(), *clean);
  };
  desktop.InvalidateRect(chart->Handle(), nullptr, true);
  desktop.UpdateWindow(chart->Handle());
  EXPECT_EQ(erased, 0);
  EXPECT_EQ(Differing(*Shot(), *clean), 0);
  chart->SetDesigning(true);
  chart->SetCaption("Quiet");
  chart->SetMonochrome(true);
  EXPECT_TRUE(desktop.GetUpdateRegion(chart->Handle()).IsEmpty());
  chart->SetDesigning(false);
  chart->SetMonochrome(false);
  EXPECT_FALSE(desktop.GetUpdateRegion(chart->Handle()).IsEmpty());
  // The caption is the control's: its change notice repaints the chart (once
  // per real change) and the window's title follows.
  desktop.ProcessPaint();
  chart->SetCaption("Prices");
  EXPECT_EQ(desktop.GetCaption(chart->Handle()), "Prices");
  EXPECT_FALSE(desktop.GetUpdateRegion(chart->Handle()).IsEmpty());
  desktop.ProcessPaint();
  chart->SetCaption("Prices");
  EXPECT_TRUE(desktop.GetUpdateRegion(chart->Handle()).IsEmpty());
}

// The desktop's settings-changed notice reaches every chart, top-level or
// inside another control: the date format follows the user's locale again
// and the picture is repainted with it.
TEST_F(ChartOverlay, SettingsChangeFollowsTheLocale) {
  struct LocaleVariable {
    LocaleVariable() {
      if (const char* v = std::getenv("LC_ALL")) saved = v, had = true;
    }
    ~LocaleVariable() {
      if (had)
        setenv("LC_ALL", saved.c_str(), 1);
      else
        unsetenv("LC_ALL");
    }
    std::string saved;
    bool had = false;
  } restore;
  ASSERT_EQ(tarvo::platform::LocaleSeparators("en_GB").DateOrder, tarvo::platform::doDMY);
  setenv("LC_ALL", "en_US.UTF-8", 1);
  chart->Font().SetColor(0xFFFFFF);  // labels that show on the black background
  auto parent = TComponent::CreateUnowned<tarvo::TCustomBorderedControl>();
  parent->SetBounds(0, 0, 300, 200);
  auto inner = TComponent::CreateUnowned<TTimeBandChart>();
  inner->SetParent(parent.get());
  parent->HandleNeeded();
  ASSERT_TRUE(inner->HandleAllocated());
  desktop.BroadcastSettingsChange();
  desktop.ProcessPaint();
  ASSERT_EQ(chart->DateFormat(), "mm/dd");
  ASSERT_EQ(inner->DateFormat(), "mm/dd");
  const auto before = Shot();

  setenv("LC_ALL", "en_GB.UTF-8", 1);
  EXPECT_EQ(chart->DateFormat(), "mm/dd");          // nothing follows before the notice
  EXPECT_GE(desktop.BroadcastSettingsChange(), 4);  // both charts, the parent, the scroll bars
  for (TCustomTimeBandChart* c : {static_cast<TCustomTimeBandChart*>(chart.get()),
                                  static_cast<TCustomTimeBandChart*>(inner.get())}) {
    EXPECT_EQ(c->DateFormat(), "dd/mm");
    EXPECT_EQ(c->TimeFormat(), "hh:nn");
    EXPECT_EQ(c->DateAndTimeFormat(), "dd/mm hh:nn");
  }
  EXPECT_FALSE(desktop.GetUpdateRegion(chart->Handle()).IsEmpty());
  desktop.ProcessPaint();
  const auto after = Shot();
  // The date row reads day first now; the bands are as they were.
  EXPECT_GT(Differing(*after, *before, chart->TimeBounds()), 0);
  EXPECT_EQ(Differing(*after, *before, chart->GridBounds()), 0);
}

// Band hints are measured and drawn in the fixed-pitch hint face at the
// chart font's size: equally long texts give equally wide hints, and the
// hint's pixels are that face's.
TEST_F(ChartOverlay, HintsUseTheirOwnFont) {
  chart->SetShowHint(true);
  chart->Font().SetSize(12);
  std::string answer;
  chart->OnGetBandHint = [&](TCustomTimeBandChart&, TChartBand&, TAxisLine*, TPoint, int, Extended,
                             std::string& hint) { hint = answer; };
  const TRect b = chart->MainBand()->Bounds();
  int step = 0;
  auto show = [&](const std::string& text) {
    answer = text;
    // Away and back to another slot, so that a new hint is asked for.
    desktop.MouseMove(chart->ClientToScreen({b.Left + 5, b.Top - 20}));
    desktop.AdvanceTime(100);
    desktop.MouseMove(chart->ClientToScreen(
        {chart->ItemX(chart->ViewIndex() + 2 + step++), (b.Top + b.Bottom) / 2}));
    desktop.AdvanceTime(tarvo::TCustomBorderedControl::kHintPause);
    EXPECT_TRUE(chart->HintWindow() && chart->HintWindow()->IsShowing()) << text;
    return desktop.GetBounds(chart->HintWindow()->Handle());
  };
  const TRect narrow = show("iiiiiiii"), wide = show("WWWWWWWW");
  EXPECT_EQ(narrow.Width(), wide.Width());
  ASSERT_TRUE(chart->HintWindow()->Info().Font.has_value());
  const tarvo::platform::TFont font = *chart->HintWindow()->Info().Font;
  EXPECT_EQ(font.Name, "Courier New");
  EXPECT_EQ(font.Height, chart->Font().Height());

  // The pixels: the text in that face, and not in the canvas's default one.
  desktop.ProcessPaint();
  const auto hint = desktop.ComposeWindow(chart->HintWindow()->Handle());
  auto drawn = [&](const tarvo::platform::TFont* face) {
    TPixelImage image(hint->Width(), hint->Height());
    tarvo::platform::TCanvas canvas(image);
    canvas.Brush() = tarvo::platform::TBrush{tarvo::clInfoBk, tarvo::platform::bsSolid};
    canvas.FillRect(image.Bounds());
    canvas.Brush().Style = tarvo::platform::bsClear;
    if (face) canvas.Font() = *face;
    canvas.Font().Color = tarvo::clInfoText;
    TRect text = image.Bounds().Inflate(-3, -2);
    canvas.DrawText("WWWWWWWW", text, tarvo::platform::DT_NOPREFIX | tarvo::platform::DT_WORDBREAK);
    return Differing(*hint, image, image.Bounds().Inflate(-1, -1));
  };
  EXPECT_EQ(drawn(&font), 0);
  EXPECT_GT(drawn(nullptr), 0);
}

// While the workstation is locked the overlays leave the window alone; after
// the unlock the cross-hair follows the mouse again.
TEST_F(ChartOverlay, LockedWorkstationDrawsNoOverlays) {
  const TRect b = chart->MainBand()->Bounds();
  const int y = (b.Top + b.Bottom) / 2;
  const int paintsBefore = paints;
  {
    struct Lock {
      Lock() { tarvo::platform::SetWorkstationLockedForTesting(true); }
      ~Lock() { tarvo::platform::SetWorkstationLockedForTesting(false); }
    } lock;
    Move(b.Left + 50, y);
    Move(b.Left + 60, y);
    EXPECT_FALSE(chart->CrossShown());
    EXPECT_EQ(Differing(*Shot(), *clean), 0);
  }
  Move(b.Left + 70, y);
  EXPECT_TRUE(chart->CrossShown());
  EXPECT_GT(Differing(*Shot(), *clean), 0);
  EXPECT_EQ(paints, paintsBefore);
}

}  // namespace
