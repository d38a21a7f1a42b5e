// The series drawers with a million items in view: a recording surface sees
// a bounded number of primitives per pixel column, whose values match the
// brute-force minima and maxima of the column's items; with at least a pixel
// per item the drawers give what a walk over every item gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "charts/tests/ChartFixture.h"
#include "draw/tvCanvasGDI.h"

using namespace tarvo::charts;
using tarvo::TTVCustomCanvas;
using tarvo::platform::EncodeDate;
using tarvo::platform::TBitmap;
using tarvo::platform::TPoint;
using tarvo::platform::TRect;

namespace {

// Records lines, fills and polylines (still drawing them).
class Recorder : public tarvo::TTVCanvasGDI {
 public:
  using TTVCanvasGDI::TTVCanvasGDI;
  // Each wick is stored as a one-pixel-wide rect from x to x + 1, so tests can compare it directly
  // with rects built the same way from item values.
  void VLine(int x, int top, int bottom) override {
    vlines.push_back({x, top, x + 1, bottom});
    TTVCanvasGDI::VLine(x, top, bottom);
  }
  void FillRect(const TRect& r) override {
    fills.push_back(r);
    TTVCanvasGDI::FillRect(r);
  }
  std::vector<TRect> vlines, fills;
  std::vector<TPoint> points;

 protected:
  // The span is copied from index 0 through high inclusive, so high + 1 points are recorded before
  // the call is passed on to the real canvas.
  void DoPolyline(std::span<const TPoint> p, int high) override {
    points.insert(points.end(), p.begin(), p.begin() + high + 1);
    TTVCanvasGDI::DoPolyline(p, high);
  }
};

// Tracks the lowest and highest value seen in one pixel column; until any is set, the first value
// becomes both lo and hi.
struct Column {
  double lo = 0, hi = 0;
  bool any = false;
  void Add(double v) {
    // Zero and NaN are skipped because Fill marks gaps by setting close to 0, so brute-force
    // extremes ignore them just as a gap should.
    if (v == 0 || std::isnan(v)) return;
    lo = any ? std::min(lo, v) : v;
    hi = any ? std::max(hi, v) : v;
    any = true;
  }
};

class SeriesPaint : public tarvo::charts::testing::ChartFixture {
 protected:
  // The walk is seeded with 7, so every run draws the same data; each item is one minute after the
  // last, and the price never drops below 1.
  void Fill(int count) {
    std::vector<TTimePrice> items(static_cast<std::size_t>(count));
    std::mt19937 random(7);
    std::uniform_real_distribution<double> step(-1.0, 1.0);
    double price = 100;
    open.resize(items.size());
    high.resize(items.size());
    low.resize(items.size());
    close.resize(items.size());
    volume.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i] = {EncodeDate(2020, 1, 1) + static_cast<double>(i) / 1440.0, price};
      open[i] = price;
      price = std::max(1.0, price + step(random));
      close[i] = price;
      // High lies above both open and close and low lies below both, each by a random amount up to
      // 1; volume ranges from 1 to 101.
      high[i] = std::max(open[i], close[i]) + std::fabs(step(random));
      low[i] = std::min(open[i], close[i]) - std::fabs(step(random));
      volume[i] = 1 + std::fabs(step(random)) * 100;
      // Items 5, 1002, 1999 and so on get close 0; the walk itself is untouched, so the next open
      // still follows price.
      if (i % 997 == 5) close[i] = 0;  // a gap
    }
    chart->Fill(items);
    for (auto [s, v] : {std::pair{&sOpen, &open},
                        {&sHigh, &high},
                        {&sLow, &low},
                        {&sClose, &close},
                        {&sVolume, &volume}})
      s->Assign(*v);
  }
  // Groups every item in view by its ItemX, so each map key is a pixel column holding that
  // column's extremes.
  std::map<int, Column> Brute(const std::vector<double>& values) const {
    std::map<int, Column> columns;
    for (int i = chart->ViewIndex(); i <= chart->LastIndex(); ++i)
      columns[chart->ItemX(i)].Add(values[static_cast<std::size_t>(i)]);
    return columns;
  }

  std::vector<double> open, high, low, close, volume;
  TSeriesMinMax sOpen, sHigh, sLow, sClose, sVolume;
};

TEST_F(SeriesPaint, MillionItemsDrawPerPixelColumn) {
  // The range callback always answers 0..400 with no decimals, so the vertical mapping stays fixed
  // whatever data is drawn.
  rangeAnswer = [](TCustomTimeBandChart&, TChartBand&, TAxisLine&, int, int, Extended& mn,
                   Extended& mx, int& d) {
    mn = 0;
    mx = 400;
    d = 0;
  };
  Fill(1000000);
  // A tiny minimum item size lets about a million items share 400 pixels; the assert confirms over
  // 980000 are in view.
  chart->SetMinItemSize(1e-6);
  chart->SetItemSize(chart->EffectiveMinItemSize());
  ASSERT_GT(chart->LastIndex() - chart->ViewIndex(), 980000);
  TChartBand& band = *chart->MainBand();
  TBitmap bitmap(400, 300);

  Recorder line(bitmap.Canvas(), bitmap.Image().Bounds(), false);
  line.BeginDraw();
  chart->DrawPriceLine(line, band, 0, sClose);
  line.EndDraw();
  const auto closes = Brute(close);
  std::map<int, std::vector<int>> ys;
  for (const TPoint& p : line.points) ys[p.X].push_back(p.Y);
  EXPECT_LE(ys.size(), closes.size());
  EXPECT_GT(ys.size(), 300u);
  for (const auto& [x, list] : ys) {
    // However many items share a column, the line may spend at most four points on it.
    EXPECT_LE(list.size(), 4u) << "column " << x;
    const Column& c = closes.at(x);
    ASSERT_TRUE(c.any);
    // A higher value gives a smaller y, so the column's top point must sit at its highest close
    // and its bottom point at its lowest.
    EXPECT_EQ(*std::min_element(list.begin(), list.end()), band.ValueY(0, c.hi)) << x;
    EXPECT_EQ(*std::max_element(list.begin(), list.end()), band.ValueY(0, c.lo)) << x;
  }

  Recorder candles(bitmap.Canvas(), bitmap.Image().Bounds(), false);
  candles.BeginDraw();
  chart->DrawCandles(candles, band, 0, sOpen, sHigh, sLow, sClose);
  candles.EndDraw();
  const auto highs = Brute(high), lows = Brute(low);
  std::map<int, int> wicks;
  for (const TRect& w : candles.vlines) {
    ++wicks[w.Left];
    EXPECT_EQ(w.Top, band.ValueY(0, highs.at(w.Left).hi)) << w.Left;
    // The wick spans the column's highest high down to its lowest low, with the same + 1 bottom
    // that VLine records.
    EXPECT_EQ(w.Bottom, band.ValueY(0, lows.at(w.Left).lo) + 1) << w.Left;
  }
  EXPECT_EQ(wicks.size(), highs.size());
  // Exactly one wick per column that has items.
  for (const auto& [x, n] : wicks) EXPECT_EQ(n, 1) << x;
  EXPECT_LE(candles.fills.size(), highs.size());

  Recorder volumes(bitmap.Canvas(), bitmap.Image().Bounds(), false);
  volumes.BeginDraw();
  chart->DrawVolumes(volumes, band, 0, sVolume, sOpen, sClose);
  volumes.EndDraw();
  const auto vols = Brute(volume);
  // One volume bar per column, reaching the column's largest volume.
  EXPECT_EQ(volumes.fills.size(), vols.size());
  for (const TRect& r : volumes.fills) EXPECT_EQ(r.Top, band.ValueY(0, vols.at(r.Left).hi));
}

// At a pixel per item or more every item is its own column: the line goes
// through every item's value, each candle is the item's own.
TEST_F(SeriesPaint, WidePixelsWalkEveryItem) {
  Fill(2000);
  TChartBand& band = *chart->MainBand();
  // Sizes of 1, 2.5 and 8 pixels all give at least a pixel per item, so no two items share a
  // column.
  for (double size : {1.0, 2.5, 8.0}) {
    SCOPED_TRACE(size);
    chart->SetItemSize(size);
    TBitmap bitmap(400, 300);
    Recorder r(bitmap.Canvas(), bitmap.Image().Bounds(), false);
    r.BeginDraw();
    chart->DrawPriceLine(r, band, 0, sClose);
    chart->DrawCandles(r, band, 0, sOpen, sHigh, sLow, sClose);
    r.EndDraw();
    std::vector<TPoint> expected;
    std::vector<TRect> wicks;
    for (int i = chart->ViewIndex(); i <= chart->LastIndex(); ++i) {
      const auto k = static_cast<std::size_t>(i);
      const TPoint p{chart->ItemX(i), band.ValueY(0, close[k])};
      // Gap items are left out, and an item landing on the same point as the previous one adds no
      // new point.
      if (close[k] != 0 && (expected.empty() || !(expected.back() == p))) expected.push_back(p);
      wicks.push_back({chart->ItemX(i), band.ValueY(0, high[k]), chart->ItemX(i) + 1,
                       band.ValueY(0, low[k]) + 1});
    }
    // The points come from the polyline only, so they must match the per-item walk exactly.
    EXPECT_EQ(r.points, expected);
    EXPECT_EQ(r.vlines, wicks);
  }
}

}  // namespace
