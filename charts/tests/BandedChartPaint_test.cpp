// Painting of the chart on each drawing back end: the picture probed where a
// fault would show, the default drawers' choices seen through a recording
// surface, handlers that throw, the window paint and the fade-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "charts/tests/ChartFixture.h"
#include "draw/tvCanvasD2D.h"
#include "draw/tvCanvasGDI.h"
#include "draw/tvCanvasGDIPluse.h"
#include "platform/core/Colors.h"
#include "platform/core/Errors.h"
#include "platform/ui/WindowServices.h"

using namespace tarvo::charts;
using tarvo::TColor;
using tarvo::TTVCanvasClass;
using tarvo::TTVCustomCanvas;
using tarvo::platform::EncodeDate;
using tarvo::platform::TBitmap;
using tarvo::platform::TPixelImage;
using tarvo::platform::TRect;
using tarvo::testing::CountColor;
using tarvo::testing::PixelIs;

namespace {

constexpr TColor kBack = 0xFFFFFF, kGrid = 0x800000, kFrame = 0x0000C0, kBody = 0x000000;

// A back end and how its lines land on pixels.
struct BackEnd {
  const char* name;
  tarvo::TGraphicsKind kind;
  TTVCanvasClass cls;
  bool layers;
  int shift;    // where a line at x lands: x + shift (pixel-edge strokes land left and above)
  int dashRun;  // the shortest longest run of a dashed line
  int dotRun;   // the longest run of a dotted line
};

void PrintTo(const BackEnd& b, std::ostream* os) {
  *os << b.name;
}

std::vector<BackEnd> BackEnds() {
  return {{"GDI", tarvo::gkGDI, tarvo::TTVCanvasGDI::ClassRef(), false, 0, 10, 4},
          {"GDIPlus", tarvo::gkGDIPlus, tarvo::TTVCanvasGDIPlus::ClassRef(), false, 0, 6, 4},
          {"D2D", tarvo::gkD2D, tarvo::TTVCanvasD2D::ClassRef(), true, -1, 2, 1}};
}

// A GDI surface that records what the chart asks of it.
class RecordingSurface : public tarvo::TTVCanvasGDI {
 public:
  struct Text {
    std::string text;
    TRect rect;
  };
  using TTVCanvasGDI::TTVCanvasGDI;

  void BeginDraw() override {
    ++begins;
    TTVCanvasGDI::BeginDraw();
  }
  void EndDraw() override {
    ++ends;
    TTVCanvasGDI::EndDraw();
  }
  void IntersectClipRect(const TRect& rect) override {
    ++clipDepth;
    TTVCanvasGDI::IntersectClipRect(rect);
  }
  void SelectClipRgn() override {
    clipDepth = 0;
    TTVCanvasGDI::SelectClipRgn();
  }
  void TextRect(TRect& rect, std::string& text, const tarvo::TTextFormat& format) override {
    texts.push_back({text, rect});
    TTVCanvasGDI::TextRect(rect, text, format);
  }
  using TTVCanvasGDI::TextRect;
  void TextOut(int x, int y, std::string_view text) override {
    texts.push_back({std::string(text), TRect{x, y, x, y}});
    TTVCanvasGDI::TextOut(x, y, text);
  }
  int TextWidth(std::string_view text) override {
    ++widths;
    return TTVCanvasGDI::TextWidth(text);
  }
  void PushLayer(const TRect& rect, double opacity) override {
    layers.push_back(opacity);
    TTVCanvasGDI::PushLayer(rect, opacity);
  }

  int begins = 0, ends = 0, clipDepth = 0, widths = 0;
  std::vector<Text> texts;
  std::vector<double> layers;
};

class ChartPaint : public tarvo::charts::testing::ChartFixture {
 protected:
  void SetUp() override {
    ChartFixture::SetUp();
    axisWidth = 24;
    chart->ComputeView();
    chart->Colors().BeginUpdate();
    chart->Colors().Set(TChartColors::BackColor, kBack);
    chart->Colors().Set(TChartColors::GridColor, kGrid);
    chart->Colors().Set(TChartColors::FrameColor, kFrame);
    chart->Colors().EndUpdate();
  }

  std::unique_ptr<TPixelImage> Picture() {
    TBitmap bitmap;
    chart->PaintToBitmap(bitmap);
    return bitmap.Image().Clone();
  }
  // The longest run of colour c down column x between top and bottom.
  static int LongestRun(const TPixelImage& image, int x, int top, int bottom, TColor c) {
    int best = 0, run = 0;
    for (int y = top; y < bottom; ++y) {
      run = (image.Pixel(x, y) & 0xFFFFFF) == c ? run + 1 : 0;
      best = std::max(best, run);
    }
    return best;
  }
};

// The tests of one back end select it for the process while they run.
class ChartPaintOn : public ChartPaint {
 protected:
  explicit ChartPaintOn(tarvo::TGraphicsKind kind) : fKind(kind) {}
  void SetUp() override {
    tarvo::InitGraphicsKind(fKind);
    ChartPaint::SetUp();
  }
  void TearDown() override {
    ChartPaint::TearDown();
    tarvo::InitGraphicsKind(tarvo::gkDefault);
  }

 private:
  tarvo::TGraphicsKind fKind;
};

class ChartPaintGDI : public ChartPaintOn {
 protected:
  ChartPaintGDI() : ChartPaintOn(tarvo::gkGDI) {}
};

class ChartPaintBackEnd : public ChartPaintOn, public ::testing::WithParamInterface<BackEnd> {
 protected:
  ChartPaintBackEnd() : ChartPaintOn(GetParam().kind) {}
};

// The picture's fixed parts: background, band frames, dotted grid rows at
// every grid value with stripes in the mean colour, the top grid value,
// vertical grid lines exactly at the flagged items, ticks on the time line.
TEST_P(ChartPaintBackEnd, PictureShowsFramesGridAndTicks) {
  ASSERT_EQ(tarvo::TVCanvasClass(), GetParam().cls);
  HostRange(0, 100, 0);
  FillSteps(300);
  const auto picture = Picture();
  const TPixelImage& image = *picture;
  ASSERT_EQ(image.Width(), 400);
  ASSERT_EQ(image.Height(), 300 - chart->ScrollBar().Height());

  const TChartBand& band = *chart->MainBand();
  const TRect b = band.Bounds();
  ASSERT_FALSE(b.IsEmpty());
  // Frames one pixel outside the band, in the frame colour.
  const int mid = (b.Left + b.Right) / 2 + 1, s = GetParam().shift;
  EXPECT_TRUE(PixelIs(image, mid, b.Top - 1 + s, kFrame));
  EXPECT_TRUE(PixelIs(image, mid, b.Bottom, kFrame));
  EXPECT_TRUE(PixelIs(image, b.Left - 1 + s, (b.Top + b.Bottom) / 2, kFrame));
  EXPECT_TRUE(PixelIs(image, b.Right, (b.Top + b.Bottom) / 2, kFrame));

  // Grid rows at every grid value; stripes between every other pair.
  const TScale& scale = *band.GetScale(0);
  const std::vector<Extended> values = TCustomTimeBandChart::GridValues(scale);
  ASSERT_GE(values.size(), 3u);
  EXPECT_NEAR(static_cast<double>(values.back()), static_cast<double>(scale.Limit), 1e-9);
  const TColor mean = tarvo::AverageColors(kGrid, kBack);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const int y = band.ValueY(0, values[k]) + s;
    if (y < b.Top || y >= b.Bottom) continue;
    EXPECT_GT(CountColor(image, TRect{b.Left, y, b.Right, y + 1}, kGrid), (b.Width()) / 4)
        << "grid row of value " << static_cast<double>(values[k]);
    if (k + 1 < values.size()) {
      const int y2 = band.ValueY(0, values[k + 1]) + s;
      const TColor expected = k % 2 == 0 ? mean : kBack;
      // A pixel of the interval away from vertical grid lines.
      int x = b.Left + 2;
      while (x < b.Right && CountColor(image, TRect{x, b.Top, x + 1, b.Bottom}, kGrid) > 20) ++x;
      EXPECT_TRUE(PixelIs(image, x, (y + y2) / 2, expected)) << "interval " << k;
    }
  }

  // Vertical grid: dashed at the day start, dotted at the half hours,
  // nothing between.
  const int dayStart = 288;  // Tuesday 00:00
  ASSERT_GE(dayStart, chart->ViewIndex());
  ASSERT_LE(dayStart, chart->LastIndex());
  for (int i = chart->ViewIndex(); i <= chart->LastIndex(); ++i) {
    const int x = chart->ItemX(i) + s;
    const std::uint8_t flags = chart->TimePoints(i);
    // Away from grid rows (whose pixels are grid coloured too), within one
    // stripe-free interval.
    const int run = LongestRun(image, x, b.Top, b.Bottom, kGrid);
    if (flags & tpDay) {
      EXPECT_GE(run, GetParam().dashRun) << "dashed line at item " << i;
    } else if (flags & tpGrid) {
      EXPECT_LE(run, GetParam().dotRun) << "dotted line at item " << i;
    }
    const int beside = CountColor(image, TRect{x + 1, b.Top, x + 2, b.Bottom}, kGrid);
    EXPECT_LE(beside, static_cast<int>(values.size()) + 1) << "beside item " << i;
    if (flags & tpGrid) {
      EXPECT_GT(CountColor(image, TRect{x, b.Top, x + 1, b.Bottom}, kGrid), b.Height() / 4)
          << "line at item " << i;
    }
  }

  // Ticks hang from the time line's top.
  const TRect t = chart->TimeBounds();
  const int lastX = chart->ItemX(chart->LastIndex()) + s;
  EXPECT_TRUE(PixelIs(image, lastX, t.Top + 1, kGrid));
  EXPECT_TRUE(PixelIs(image, lastX, t.Top + 2, kGrid));
  EXPECT_TRUE(PixelIs(image, lastX + 2, t.Top + 1, kBack));
}

// With no items: the background and the empty text centred in the client.
TEST_P(ChartPaintBackEnd, EmptyTextCentred) {
  chart->SetEmptyText("No data here");
  const auto picture = Picture();
  const TPixelImage& image = *picture;
  int left = 10000, right = -1, top = 10000, bottom = -1;
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x)
      if ((image.Pixel(x, y) & 0xFFFFFF) != kBack) {
        left = std::min(left, x);
        right = std::max(right, x + 1);
        top = std::min(top, y);
        bottom = std::max(bottom, y + 1);
      }
  ASSERT_GE(right, 0) << "no text drawn";
  const TRect client = chart->ClientRect();
  EXPECT_LE(std::abs((left + right) - (client.Left + client.Right)), 3);
  EXPECT_LE(std::abs((top + bottom) - (client.Top + client.Bottom)), 3);
  // No frames, no grid: only text.
  EXPECT_LT(right - left, 150);
  EXPECT_LT(bottom - top, 20);
}

// A band body drawn by the host fades in where layers compose; the first
// frame shows it at 0.05.
TEST_P(ChartPaintBackEnd, FadeInAfterStartAnimation) {
  HostRange(0, 100, 0);
  FillSteps(50);
  chart->OnDrawBandBody = [](TCustomTimeBandChart&, TChartBand&, TTVCustomCanvas& canvas,
                             const TRect& rect) {
    canvas.InitBrush(kBody);
    canvas.FillRect(rect);
  };
  EXPECT_FALSE(chart->Animating());
  chart->StartAnimation();
  EXPECT_EQ(chart->Animating(), GetParam().layers);
  const TRect b = chart->MainBand()->Bounds();
  const int x = b.Left + 3, y = b.Top + 3;
  {
    const auto picture = Picture();
    const TPixelImage& image = *picture;
    if (GetParam().layers) {
      const TColor c = image.Pixel(x, y) & 0xFFFFFF;
      EXPECT_TRUE(tarvo::testing::IsBetween(c, kBody, kBack)) << tarvo::testing::ColorName(c);
      EXPECT_NEAR(tarvo::testing::Red(c), 255 * 0.95, 3);
    } else {
      EXPECT_TRUE(PixelIs(image, x, y, kBody));
    }
  }
  EXPECT_NEAR(chart->AnimationOpacity(), 0.05, 1e-12);
  for (int i = 0; i < 19; ++i) (void)Picture();
  EXPECT_FALSE(chart->Animating());
  EXPECT_TRUE(PixelIs(*Picture(), x, y, kBody));
}

INSTANTIATE_TEST_SUITE_P(AllBackEnds, ChartPaintBackEnd, ::testing::ValuesIn(BackEnds()),
                         [](const auto& info) { return std::string(info.param.name); });

// Labels are visited from the lowest value up; one that would overlap the
// label below is skipped, and only drawn labels are formatted.
TEST_F(ChartPaintGDI, AxisLabelsBottomUpOverlapsSkipped) {
  HostRange(0, 100, 0);
  FillSteps(50);
  TChartBand& band = *chart->MainBand();
  TScale& scale = *band.GetScale(0);
  // Steps of 1 are far closer than a text line.
  scale.Start = 0;
  scale.Shift = 1;
  scale.Limit = 100;
  std::vector<double> formatted;
  chart->OnFormatValue = [&](TCustomTimeBandChart&, TChartBand&, TAxisLine&, Extended v,
                             std::string& text) {
    formatted.push_back(static_cast<double>(v));
    text = std::to_string(static_cast<int>(v));
  };
  TBitmap bitmap(400, 283);
  RecordingSurface surface(bitmap.Canvas(), bitmap.Image().Bounds(), false);
  chart->PaintTo(surface);
  ASSERT_GE(formatted.size(), 3u);
  EXPECT_LT(formatted.size(), 101u);
  EXPECT_EQ(formatted.front(), 0.0);
  const int cy = chart->CharSize().cy;
  int previousBottom = 1 << 30;
  for (std::size_t i = 0; i < formatted.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(formatted[i], formatted[i - 1]);
    }
    const int bottom = band.ValueY(0, formatted[i]) + cy / 2;
    EXPECT_LE(bottom, previousBottom - (i > 0 ? cy : 0)) << "label " << formatted[i];
    previousBottom = bottom;
  }
  // The next label after each drawn one would have overlapped.
  const int b1 = band.ValueY(0, formatted[0] + 1) + cy / 2;
  EXPECT_GT(b1, band.ValueY(0, formatted[0]) + cy / 2 - cy);
}

// Grid values by multiplication reach the top value that repeated addition
// loses, and stay within 1001.
TEST_F(ChartPaintGDI, GridValuesKeepTheTopValue) {
  struct Case {
    Extended start, shift, limit;
    std::size_t count;
  };
  const Case cases[] = {
      {0.1L, 0.1L, 0.7L, 7},  {0.0L, 0.1L, 1.0L, 11},   {1e-6L, 1e-6L, 3e-5L, 30},
      {-0.3L, 0.1L, 0.3L, 7}, {5.0L, 0.01L, 5.33L, 34}, {0.0L, 1.0L, 1e6L, 1001},
      {0.0L, 0.0L, 10.0L, 0}, {1.0L, 1.0L, 0.0L, 0},
  };
  for (const Case& c : cases) {
    TScale scale(nullptr);
    scale.Start = c.start;
    scale.Shift = c.shift;
    scale.Limit = c.limit;
    const auto values = TCustomTimeBandChart::GridValues(scale);
    ASSERT_EQ(values.size(), c.count) << static_cast<double>(c.limit);
    if (c.count > 0 && c.count < 1001) {
      EXPECT_NEAR(static_cast<double>(values.back()), static_cast<double>(c.limit),
                  1e-9 * std::max(1.0, std::fabs(static_cast<double>(c.limit))));
    }
  }
}

// tsH04: at ItemSize 4 the grid takes the daily kind (weeks dotted), at 5 it
// stays intraday (week starts dashed).
TEST_F(ChartPaintGDI, TimeGridKindFollowsItemSize) {
  HostRange(0, 100, 0);
  chart->SetTimeStep(tsH04);
  chart->Axes().Items(0)->SetOptions({});  // no grid rows in the way
  FillSteps(200, 240);
  for (double size : {4.0, 5.0}) {
    chart->SetItemSize(size);
    const auto picture = Picture();
    const TPixelImage& image = *picture;
    const TRect b = chart->MainBand()->Bounds();
    int weeks = 0;
    for (int i = chart->ViewIndex(); i <= chart->LastIndex(); ++i) {
      const std::uint8_t flags = chart->TimePoints(i);
      if (!(flags & tpWeek) || (flags & tpMonth)) continue;
      ++weeks;
      const int run = LongestRun(image, chart->ItemX(i), b.Top, b.Bottom, kGrid);
      if (size == 4.0) {
        EXPECT_EQ(run, 3) << "week start dotted at item " << i;
      } else {
        EXPECT_GT(run, 10) << "week start dashed at item " << i;
      }
    }
    EXPECT_GT(weeks, 0);
  }
}

// Below one pixel per item, time grid lines less than 4 pixels apart merge
// into one, a major line replacing a minor one and moving to its place: the
// columns are those of a literal walk over every item in view, majors dashed,
// minors dotted, nothing else in the band.
TEST_F(ChartPaintGDI, DenseTimeGridMatchesALiteralWalk) {
  HostRange(0, 100, 0);
  chart->Axes().Items(0)->SetOptions({});  // no grid rows in the way
  struct Case {
    TTimeStep step;
    double minutes;  // between items
    int count;
    double size;
    std::uint8_t major, minor;
    bool merges;
  };
  const Case cases[] = {{tsM05, 5, 40000, 0.05, tpWeek, tpDay, false},
                        {tsM05, 5, 40000, 0.01, tpWeek, tpDay, true},
                        {tsD01, 1440, 3000, 0.5, tpYear, tpMonth, false},
                        {tsD01, 1440, 3000, 0.1, tpYear, tpMonth, true}};
  int upgrades = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.step) << " at " << c.size);
    chart->SetTimeStep(c.step);
    FillSteps(c.count, c.minutes);
    chart->SetMinItemSize(c.size);
    chart->SetItemSize(c.size);
    std::map<int, bool> lines;  // x: major
    int lastX = 0, merged = 0;
    for (int i = chart->ViewIndex(); i <= std::min(chart->LastIndex(), chart->ItemCount() - 1);
         ++i) {
      const std::uint8_t flags = chart->TimePoints(i);
      const bool major = (flags & c.major) != 0;
      if (!major && !(flags & c.minor)) continue;
      const int x = chart->ItemX(i);
      if (!lines.empty() && x - lastX < 4) {
        ++merged;
        if (major && !lines[lastX]) {
          ++upgrades;
          lines.erase(lastX);
          lines[x] = true;
          lastX = x;
        }
        continue;
      }
      lines[x] = major;
      lastX = x;
    }
    int majors = 0;
    for (const auto& [x, major] : lines) majors += major;
    EXPECT_GT(majors, 0);
    EXPECT_EQ(merged > 0, c.merges);

    const auto picture = Picture();
    const TPixelImage& image = *picture;
    const TRect b = chart->MainBand()->Bounds();
    for (int x = b.Left + 1; x < b.Right - 1; ++x) {
      const int run = LongestRun(image, x, b.Top + 1, b.Bottom - 1, kGrid);
      const auto it = lines.find(x);
      if (it == lines.end())
        EXPECT_EQ(run, 0) << "no line at " << x;
      else if (it->second)
        EXPECT_GT(run, 10) << "dashed at " << x;
      else
        EXPECT_TRUE(run > 0 && run <= 4) << "dotted at " << x << ", run " << run;
    }
  }
  EXPECT_GT(upgrades, 0) << "a major line replacing a minor one";
}

// The time row's ticks, however dense the items, are those of a literal walk
// from the right: a tick at each item more than 3 pixels left of the last.
TEST_F(ChartPaintGDI, TimeRowTicksMatchALiteralWalk) {
  HostRange(0, 100, 0);
  chart->SetTimeStep(tsM05);
  FillSteps(40000, 5);
  for (double size : {0.01, 0.05, 0.3, 2.0, 5.0}) {
    SCOPED_TRACE(::testing::Message() << "at " << size);
    chart->SetMinItemSize(size);
    chart->SetItemSize(size);
    const TRect t = chart->TimeBounds();
    std::vector<int> expected;
    int lastTick = std::numeric_limits<int>::max();
    for (int i = std::min(chart->LastIndex(), chart->ItemCount() - 1); i >= chart->ViewIndex();
         --i) {
      const int x = chart->ItemX(i);
      if (lastTick - x <= 3) continue;
      lastTick = x;
      if (x >= t.Left && x < t.Right) expected.push_back(x);
    }
    std::reverse(expected.begin(), expected.end());
    const auto picture = Picture();
    // The date row's lines at day starts may reach up to the ticks: columns
    // that go on below them are left out of both, and other extra columns
    // must be day starts.
    auto dateLine = [&](int x) { return PixelIs(*picture, x, t.Top + 3, kGrid); };
    std::erase_if(expected, dateLine);
    std::vector<int> days;
    for (int i = chart->ViewIndex(); i <= std::min(chart->LastIndex(), chart->ItemCount() - 1); ++i)
      if (chart->TimePoints(i) & tpDay) days.push_back(chart->ItemX(i));
    std::vector<int> drawn;
    for (int x = t.Left; x < t.Right; ++x)
      if (PixelIs(*picture, x, t.Top + 1, kGrid) && PixelIs(*picture, x, t.Top + 2, kGrid) &&
          !dateLine(x))
        drawn.push_back(x);
    EXPECT_GT(expected.size(), 10u);
    std::vector<int> extra, missing;
    std::set_difference(drawn.begin(), drawn.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    std::set_difference(expected.begin(), expected.end(), drawn.begin(), drawn.end(),
                        std::back_inserter(missing));
    std::erase_if(extra,
                  [&](int x) { return std::find(days.begin(), days.end(), x) != days.end(); });
    EXPECT_EQ(extra, std::vector<int>{});
    EXPECT_EQ(missing, std::vector<int>{});
  }
}

// The date row, however dense the items, is that of a literal walk over every
// day start from the right, then the first item: a label is drawn unless it
// touches the last one drawn or leaves the time line.
TEST_F(ChartPaintGDI, DateRowMatchesALiteralWalk) {
  HostRange(0, 100, 0);
  chart->SetTimeStep(tsM05);
  FillSteps(40000, 5);
  TBitmap scratch(10, 10);
  tarvo::TTVCanvasGDI measure(scratch.Canvas(), scratch.Image().Bounds(), false);
  tarvo::platform::TFont font;
  font.Name = chart->SmallFont().Name();
  font.Height = chart->SmallFont().Height();
  measure.AssignFont(font);
  for (double size : {0.01, 0.05, 0.3, 2.0}) {
    SCOPED_TRACE(::testing::Message() << "at " << size);
    chart->SetMinItemSize(size);
    chart->SetItemSize(size);
    TBitmap bitmap(400, 283);
    RecordingSurface surface(bitmap.Canvas(), bitmap.Image().Bounds(), false);
    chart->PaintTo(surface);
    const TRect t = chart->TimeBounds();
    const int bottom = t.Bottom - 1, top = bottom - 2 * chart->CharSize().cy;
    std::vector<std::pair<std::string, int>> drawn, expected;
    for (const auto& text : surface.texts)
      if (text.rect.Top == top) drawn.emplace_back(text.text, text.rect.Left);

    const int first = chart->ViewIndex();
    std::vector<int> candidates;
    for (int i = std::min(chart->LastIndex(), chart->ItemCount() - 1); i >= first; --i)
      if (chart->TimePoints(i) & tpDay) candidates.push_back(i);
    candidates.push_back(first);
    TRect last{};
    for (int i : candidates) {
      const std::string text = tarvo::platform::FormatDateTime(
          chart->DateFormat(), chart->GetTimeItems(i), FormatSettingsLng().Dates);
      const int x = chart->ItemX(i), w = measure.TextWidth(text + ".");
      const TRect r{x + 2, top, x + 2 + w, bottom};
      if (!last.IsEmpty() && r.Left < last.Right && last.Left < r.Right) continue;
      if (r.Right > t.Right || r.Left < t.Left) continue;
      expected.emplace_back(text, r.Left);
      last = r;
    }
    EXPECT_GT(expected.size(), size < 1 ? 2u : 0u);
    EXPECT_EQ(drawn, expected);
  }
}

// Date labels: one that would leave the time line is not drawn; the first
// visible item's label comes last.
TEST_F(ChartPaintGDI, DateLabelsStayInsideTheTimeLine) {
  HostRange(0, 100, 0);
  FillSteps(600);
  TBitmap bitmap(400, 283);
  RecordingSurface surface(bitmap.Canvas(), bitmap.Image().Bounds(), false);
  chart->PaintTo(surface);
  const TRect t = chart->TimeBounds();
  int dates = 0;
  for (const auto& text : surface.texts) {
    if (text.rect.Top != t.Bottom - 1 - 2 * chart->CharSize().cy) continue;
    ++dates;
    EXPECT_LE(text.rect.Right, t.Right) << text.text;
    EXPECT_GE(text.rect.Left, t.Left) << text.text;
  }
  EXPECT_GT(dates, 0);
  // A day start just inside the right edge would leave it: not drawn.
  bool edgeSkipped = false;
  for (int i = chart->ViewIndex(); i <= chart->LastIndex(); ++i)
    if ((chart->TimePoints(i) & tpDay) && chart->ItemX(i) + 2 + 20 > t.Right) {
      const std::string text = tarvo::platform::FormatDateTime(
          chart->DateFormat(), chart->GetTimeItems(i), FormatSettingsLng().Dates);
      for (const auto& d : surface.texts) EXPECT_NE(d.text, text);
      edgeSkipped = true;
    }
  (void)edgeSkipped;
}

// A throwing handler: the error reaches the caller, the pass is ended, no
// clip is left and the raw canvas keeps its pen and brush; the next paint is
// whole.
TEST_F(ChartPaintGDI, ThrowingHandlerLeavesNothingBehind) {
  HostRange(0, 100, 0);
  FillSteps(300);
  chart->SetCaption("Prices");
  chart->SetOptions({coCaption, coShowAxis, coShowGrid, coShowTime});
  const auto clean = Picture();
  auto thrower = [](auto&&...) { throw std::runtime_error("handler failed"); };
  struct Case {
    const char* name;
    std::function<void(bool)> arm;
  };
  const Case cases[] = {
      {"BeforePaint",
       [&](bool on) { chart->OnBeforePaint = on ? TMainDrawEvent(thrower) : nullptr; }},
      {"Caption", [&](bool on) { chart->OnDrawCaption = on ? TMainDrawEvent(thrower) : nullptr; }},
      {"TimeLine",
       [&](bool on) { chart->OnDrawTimeLine = on ? TMainDrawEvent(thrower) : nullptr; }},
      {"AxisLine",
       [&](bool on) { chart->OnDrawAxisLine = on ? TAxisDrawEvent(thrower) : nullptr; }},
      {"BandGrid",
       [&](bool on) { chart->OnDrawBandGrid = on ? TAxisDrawEvent(thrower) : nullptr; }},
      {"BandBody",
       [&](bool on) { chart->OnDrawBandBody = on ? TBandDrawEvent(thrower) : nullptr; }},
      {"AfterPaint",
       [&](bool on) { chart->OnAfterPaint = on ? TMainDrawEvent(thrower) : nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm(true);
    TBitmap bitmap(400, 283);
    const tarvo::platform::TPen pen{0x123456, 3, tarvo::psDash, tarvo::platform::pmCopy};
    bitmap.Canvas().Pen() = pen;
    bitmap.Canvas().Brush().Color = 0x654321;
    const auto brush = bitmap.Canvas().Brush();
    RecordingSurface surface(bitmap.Canvas(), bitmap.Image().Bounds(), false);
    EXPECT_THROW(chart->PaintTo(surface), std::runtime_error);
    EXPECT_EQ(surface.begins, surface.ends);
    EXPECT_EQ(surface.clipDepth, 0);
    EXPECT_FALSE(bitmap.Canvas().ClipRegion().has_value());
    EXPECT_TRUE(bitmap.Canvas().Pen() == pen);
    EXPECT_TRUE(bitmap.Canvas().Brush() == brush);
    c.arm(false);
    const auto again = Picture();
    EXPECT_EQ(CountColor(*again, again->Bounds(), 0) + 0, CountColor(*clean, clean->Bounds(), 0));
    for (int y = 0; y < clean->Height(); y += 1)
      for (int x = 0; x < clean->Width(); ++x)
        if (again->Pixel(x, y) != clean->Pixel(x, y)) {
          ADD_FAILURE() << "pixel " << x << "," << y << " differs";
          y = clean->Height();
          break;
        }
  }
}

// The window shows what PaintToBitmap makes, also after a partial repaint,
// and its background is never erased.
TEST_F(ChartPaintGDI, WindowPaintMatchesTheExport) {
  HostRange(0, 100, 0);
  FillSteps(300);
  chart->InvalidateChart();
  desktop.UpdateWindow(chart->Handle());
  const auto exported = Picture();
  auto compare = [&](const char* when) {
    const auto shot = chart->Snapshot();
    ASSERT_TRUE(shot);
    for (int y = 0; y < exported->Height(); ++y)
      for (int x = 0; x < exported->Width(); ++x)
        if ((shot->Pixel(x, y) & 0xFFFFFF) != (exported->Pixel(x, y) & 0xFFFFFF)) {
          ADD_FAILURE() << when << ": pixel " << x << "," << y;
          return;
        }
  };
  compare("full paint");
  const TRect small{100, 50, 140, 90};
  chart->InvalidateRect(small);
  desktop.UpdateWindow(chart->Handle());
  compare("partial paint");
  EXPECT_TRUE(desktop.GetUpdateRegion(chart->Handle()).IsEmpty());
}

}  // namespace

namespace {

// The clipboard gets the exported picture: in colour whatever Monochrome
// says, without the scroll bar; a busy clipboard is left alone.
TEST_F(ChartPaintGDI, CopyToClipboardPutsTheExport) {
  HostRange(0, 100, 0);
  FillSteps(300);
  chart->SetMonochrome(true);
  auto& clipboard = tarvo::platform::Clipboard();
  ASSERT_TRUE(clipboard.SetText("before"));
  clipboard.SetBusy(true);
  EXPECT_FALSE(chart->CopyToClipboard());
  EXPECT_EQ(tarvo::platform::GetLastError(), 5u);
  clipboard.SetBusy(false);
  EXPECT_EQ(clipboard.GetText().value_or(""), "before");
  EXPECT_FALSE(clipboard.HasBitmap());

  ASSERT_TRUE(chart->CopyToClipboard());
  const auto copied = clipboard.GetBitmap();
  ASSERT_TRUE(copied);
  const auto exported = Picture();
  ASSERT_EQ(copied->Width(), 400);
  ASSERT_EQ(copied->Height(), 300 - chart->ScrollBar().Height());
  ASSERT_EQ(copied->Height(), exported->Height());
  int differing = 0;
  for (int y = 0; y < copied->Height(); ++y)
    for (int x = 0; x < copied->Width(); ++x)
      differing += (copied->Pixel(x, y) & 0xFFFFFF) != (exported->Pixel(x, y) & 0xFFFFFF);
  EXPECT_EQ(differing, 0);
  // Colour: the stripes' mean shows.
  EXPECT_GT(CountColor(*copied, copied->Bounds(), tarvo::AverageColors(kGrid, kBack)), 100);

  // Without the scroll bar the ruler strip belongs to the picture.
  chart->SetScrollBarVisible(false);
  EXPECT_EQ(Picture()->Height(), 300);
  clipboard.Clear();
}

}  // namespace

namespace {

// Time and date labels are measured once per text: a second paint of the
// same view measures nothing and draws the same, and a font change or a
// change of the system's settings measures again.
TEST_F(ChartPaintGDI, LabelWidthsAreMeasuredOncePerText) {
  HostRange(0, 100, 0);
  FillSteps(600);
  auto paint = [&](std::vector<RecordingSurface::Text>* texts = nullptr) {
    TBitmap bitmap(400, 283);
    RecordingSurface surface(bitmap.Canvas(), bitmap.Image().Bounds(), false);
    chart->PaintTo(surface);
    if (texts) *texts = surface.texts;
    return surface.widths;
  };
  std::vector<RecordingSurface::Text> first, second;
  EXPECT_GT(paint(&first), 0);
  EXPECT_EQ(paint(&second), 0);
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].text, second[i].text);
    EXPECT_EQ(first[i].rect, second[i].rect) << first[i].text;
  }
  // Scrolling shows new texts: only those are measured.
  chart->SetScrollPos(chart->ScrollPos() - 20);
  const int scrolled = paint();
  EXPECT_LT(scrolled, static_cast<int>(first.size()));
  chart->Font().SetSize(chart->Font().Size() + 4);
  EXPECT_GT(paint(), 0);
  EXPECT_EQ(paint(), 0);
  desktop.BroadcastSettingsChange();
  EXPECT_GT(paint(), 0);
}

// Monochrome reaches the surfaces the window paint makes (on GDI every pen
// turns white, so the grid's dotted rows vanish), never the export.
TEST_F(ChartPaintGDI, MonochromeWindowPaint) {
  HostRange(0, 100, 0);
  FillSteps(300);
  const TRect grid = chart->GridBounds();
  chart->InvalidateChart();
  desktop.UpdateWindow(chart->Handle());
  EXPECT_GT(CountColor(*chart->Snapshot(), grid, kGrid), 20);
  chart->SetMonochrome(true);
  EXPECT_FALSE(desktop.GetUpdateRegion(chart->Handle()).IsEmpty());
  desktop.UpdateWindow(chart->Handle());
  const auto mono = chart->Snapshot();
  EXPECT_EQ(CountColor(*mono, grid, kGrid), 0);
  EXPECT_GT(CountColor(*mono, grid, kBack), 1000);
  EXPECT_GT(CountColor(*Picture(), grid, kGrid), 20);
  chart->SetMonochrome(false);
  desktop.UpdateWindow(chart->Handle());
  EXPECT_GT(CountColor(*chart->Snapshot(), grid, kGrid), 20);
}

}  // namespace

namespace {

// The time row's labels, however dense the items, are those of a literal
// walk over every grid point from the right: each new text centred on its
// item, moved into the time line, drawn unless it touches the last one drawn.
TEST_F(ChartPaintGDI, TimeRowLabelsMatchALiteralWalk) {
  HostRange(0, 100, 0);
  struct Case {
    TTimeStep step;
    double minutes;  // between items
    double size;
  };
  // Hourly items below 8 pixels label days ("dd") at hourly grid points:
  // equal texts in a row, some of them under the label drawn last.
  const Case cases[] = {{tsM05, 5, 8},    {tsM05, 5, 2},      {tsM05, 5, 0.5}, {tsD01, 1440, 8},
                        {tsD01, 1440, 3}, {tsD01, 1440, 0.5}, {tsH01, 60, 7},  {tsH01, 60, 5},
                        {tsH01, 60, 3},   {tsH01, 60, 1.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.step) << " at " << c.size);
    chart->SetTimeStep(c.step);
    FillSteps(3000, c.minutes);
    chart->SetMinItemSize(0.25);
    chart->SetItemSize(c.size);
    TBitmap bitmap(400, 283);
    RecordingSurface surface(bitmap.Canvas(), bitmap.Image().Bounds(), false);
    chart->PaintTo(surface);
    const TRect t = chart->TimeBounds();
    std::vector<std::string> drawn;
    for (const auto& text : surface.texts)
      if (text.rect.Top == t.Top && text.rect.Bottom == t.Top) drawn.push_back(text.text);

    TBitmap scratch(10, 10);
    tarvo::TTVCanvasGDI measure(scratch.Canvas(), scratch.Image().Bounds(), false);
    tarvo::platform::TFont font;
    font.Name = chart->Font().Name();
    font.Height = chart->Font().Height();
    measure.AssignFont(font);
    std::vector<std::string> expected;
    TRect last{};
    std::string lastText = "x";
    for (int i = chart->LastIndex(); i >= chart->ViewIndex(); --i) {
      if (!(chart->TimePoints(i) & tpGrid)) continue;
      const std::string text = tarvo::platform::FormatDateTime(
          c.step == tsD01 || (c.step == tsH01 && c.size < 8) ? "dd" : chart->TimeFormat().c_str(),
          chart->GetTimeItems(i), FormatSettingsLng().Dates);
      if (text == lastText) continue;
      lastText = text;
      const int w = measure.TextWidth(text + "_"), x = chart->ItemX(i);
      TRect r{x - w / 2, t.Top + 1, x - w / 2 + w, t.Top + 1 + chart->CharSize().cy};
      if (r.Left < t.Left) r = {t.Left, r.Top, r.Right + t.Left - r.Left, r.Bottom};
      if (r.Right > t.Right) r = {r.Left - (r.Right - t.Right), r.Top, t.Right, r.Bottom};
      if (!last.IsEmpty() && r.Left < last.Right && last.Left < r.Right) continue;
      expected.push_back(text);
      last = r;
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(drawn, expected);
  }
}

}  // namespace

namespace {

// Date texts follow the host's date settings from one paint to the next.
TEST_F(ChartPaintGDI, DateRowFollowsTheHostsDateSettings) {
  HostRange(0, 100, 0);
  chart->SetTimeStep(tsD01);
  FillSteps(300, 1440);
  chart->SetItemSize(6);  // "mmm yy" at month starts
  auto dates = [&] {
    TBitmap bitmap(400, 283);
    RecordingSurface surface(bitmap.Canvas(), bitmap.Image().Bounds(), false);
    chart->PaintTo(surface);
    std::vector<std::string> out;
    const int top = chart->TimeBounds().Bottom - 1 - 2 * chart->CharSize().cy;
    for (const auto& text : surface.texts)
      if (text.rect.Top == top) out.push_back(text.text);
    return out;
  };
  const std::vector<std::string> before = dates();
  ASSERT_FALSE(before.empty());
  auto& names = FormatSettingsLng().Dates.shortMonthNames;
  const auto saved = names;
  for (auto& n : names) n = "<" + n + ">";
  const std::vector<std::string> renamed = dates();
  names = saved;
  ASSERT_EQ(renamed.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(renamed[i], "<" + before[i].substr(0, 3) + ">" + before[i].substr(3));
  EXPECT_EQ(dates(), before);
}

}  // namespace

namespace {

// Candles in the main band and volumes in a band below, drawn by the series
// drawers, over the fixture's 5-minute items; the host's ranges are fixed
// unless `moving` makes the volume band's maximum (`movingAll`: every
// band's) change with every wheel step.
class ChartShift : public ChartPaintBackEnd {
 protected:
  void SetUp() override {
    ChartPaintBackEnd::SetUp();
    chart->SetOptions({coShowAxis, coShowGrid, coShowTime, coShowCross});
    chart->Bands().AddItem()->SetAlign(baAutoBelow);
    std::vector<double> o, h, l, c, v;
    for (int i = 0; i < kItems; ++i) {
      const double base = 200 + 120 * std::sin(i / 9.0);
      o.push_back(base);
      c.push_back(base + (i % 3 == 0 ? -15 : 15));
      h.push_back(std::max(o.back(), c.back()) + 10 + i % 7);
      l.push_back(std::min(o.back(), c.back()) - 10 - i % 5);
      v.push_back(100 + (i * 37) % 800);
    }
    open.Assign(o);
    high.Assign(h);
    low.Assign(l);
    close.Assign(c);
    volume.Assign(v);
    rangeAnswer = [this](TCustomTimeBandChart&, TChartBand& band, TAxisLine&, int lo, int,
                         Extended& mn, Extended& mx, int& d) {
      const bool main = band.Index() == 0;
      mn = 0;
      const bool odd = lo % 2 != 0;
      mx = main ? (movingAll && odd ? 600 : 500) : (moving && odd ? 2000 : 1000);
      d = 0;
    };
    chart->OnDrawBandBody = [this](TCustomTimeBandChart& ch, TChartBand& band,
                                   TTVCustomCanvas& canvas, const TRect&) {
      if (band.Index() == 0)
        ch.DrawCandles(canvas, band, 0, open, high, low, close);
      else
        ch.DrawVolumes(canvas, band, 0, volume, open, close);
    };
    FillSteps(kItems);
  }

  // The window's picture (above the scroll bar).
  std::unique_ptr<TPixelImage> Window() { return chart->Snapshot(); }
  void Repaint() {
    chart->InvalidateChart();
    desktop.UpdateWindow(chart->Handle());
  }
  // Pixels of a and b that differ inside the picture, and the first one.
  std::string Differences(const TPixelImage& a, const TPixelImage& b) {
    const TRect r{
        0, 0, 400,
        chart->ClientHeight() - (chart->ScrollBarVisible() ? chart->ScrollBar().Height() : 0)};
    int count = 0;
    std::string first;
    for (int y = r.Top; y < r.Bottom; ++y)
      for (int x = r.Left; x < r.Right; ++x)
        if ((a.Pixel(x, y) & 0xFFFFFF) != (b.Pixel(x, y) & 0xFFFFFF) && count++ == 0)
          first = " first at " + std::to_string(x) + "," + std::to_string(y);
    return count == 0 ? std::string() : std::to_string(count) + " pixels differ," + first;
  }
  static long long Area(const tarvo::platform::TRegion& region) {
    long long area = 0;
    for (const TRect& r : region.Rects()) area += static_cast<long long>(r.Width()) * r.Height();
    return area;
  }

  static constexpr int kItems = 900;
  TSeriesMinMax open, high, low, close, volume;
  bool moving = false, movingAll = false;
};

// A wheel step that keeps every scale leaves only a small part of the
// picture to repaint, and the window then equals a full repaint at the same
// position, the cross-hair (an XOR overlay) and its markers included: in
// both directions, at slot widths whose shift is even, odd or whole-centred,
// with the ruler instead of the scroll bar, and two steps before one paint.
TEST_P(ChartShift, WheelStepEqualsAFullRepaint) {
  struct Case {
    double itemSize;
    int delta;  // the wheel, per step
    int steps;  // wheel steps before the paint
    bool ruler;
    bool partial;  // whether only part of the picture is left to repaint
  };
  const Case cases[] = {
      {8, 120, 1, false, true},   {8, -120, 1, false, true}, {2, 120, 1, false, true},
      {4, -120, 1, true, true},   {8, 120, 2, false, false}, {3, 120, 1, false, false},
      {16, -120, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("item size " + std::to_string(c.itemSize) + ", wheel " + std::to_string(c.delta) +
                 " x" + std::to_string(c.steps) + (c.ruler ? ", ruler" : ""));
    chart->SetScrollBarVisible(!c.ruler);
    chart->SetItemSize(c.itemSize);
    chart->SetScrollPos(200);
    Repaint();
    const TRect body = chart->MainBand()->Bounds();
    const tarvo::platform::TPoint mouse =
        chart->ClientToScreen({(body.Left + body.Right) / 2 + 1, (body.Top + body.Bottom) / 2});
    desktop.MouseMove(mouse);
    for (int s = 0; s < c.steps; ++s) desktop.MouseWheel(mouse, c.delta);
    EXPECT_EQ(chart->ScrollPos(), 200 + (c.delta > 0 ? 5 : -5) * c.steps);
    const long long left = Area(desktop.GetUpdateRegion(chart->Handle()));
    const long long picture =
        400LL * (chart->ClientHeight() - (c.ruler ? 0 : chart->ScrollBar().Height()));
    if (c.partial)
      EXPECT_LT(left, picture / 2) << "a scroll keeping the scales repaints what changed";
    else
      EXPECT_GE(left, picture * 9 / 10);
    desktop.UpdateWindow(chart->Handle());
    const auto scrolled = Window();
    Repaint();
    const auto full = Window();
    ASSERT_TRUE(scrolled && full);
    EXPECT_EQ(Differences(*scrolled, *full), "");
    desktop.MouseMove(chart->ClientToScreen({-50, -50}));
  }
}

// A step that changes a small band's scale repaints that band whole (and
// all of the picture when the bands that change fill most of it); so do a
// host's handler that may draw anywhere, and ShiftOnScroll off.
TEST_P(ChartShift, ScaleChangeOrHandlersRepaintMore) {
  const TRect main = chart->MainBand()->Bounds();
  const TRect volumes = chart->Bands().Items(1)->Bounds();
  ASSERT_LT(2 * volumes.Height(), chart->GridBounds().Height());
  const tarvo::platform::TPoint mouse =
      chart->ClientToScreen({(main.Left + main.Right) / 2, (main.Top + main.Bottom) / 2});
  const long long picture = 400LL * (chart->ClientHeight() - chart->ScrollBar().Height());
  struct Setting {
    const char* name;
    std::function<void(bool)> set;
    bool full;
  };
  const Setting settings[] = {
      {"volume band's scale", [&](bool on) { moving = on; }, false},
      {"every band's scale", [&](bool on) { moving = movingAll = on; }, true},
      {"after-paint handler",
       [&](bool on) {
         chart->OnAfterPaint =
             on ? TCommitDrawEvent([](TCustomTimeBandChart&, TTVCustomCanvas&, const TRect&) {})
                : nullptr;
       },
       true},
      {"shift off", [&](bool on) { chart->SetShiftOnScroll(!on); }, true},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    setting.set(true);
    chart->SetScrollPos(200);
    Repaint();
    desktop.MouseWheel(mouse, 120);
    const tarvo::platform::TRegion region = desktop.GetUpdateRegion(chart->Handle());
    if (setting.full) {
      EXPECT_GE(Area(region), picture * 9 / 10);
    } else {
      tarvo::platform::TRegion band(volumes);
      band.Subtract(region);
      EXPECT_TRUE(band.IsEmpty()) << "the band whose scale changed is repainted whole";
      EXPECT_LT(Area(region), picture * 9 / 10);
    }
    desktop.UpdateWindow(chart->Handle());
    const auto scrolled = Window();
    Repaint();
    const auto full = Window();
    ASSERT_TRUE(scrolled && full);
    EXPECT_EQ(Differences(*scrolled, *full), "");
    setting.set(false);
  }
}

INSTANTIATE_TEST_SUITE_P(AllBackEnds, ChartShift, ::testing::ValuesIn(BackEnds()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
