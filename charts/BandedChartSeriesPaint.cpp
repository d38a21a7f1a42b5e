// Series drawers for the host's band bodies, decimated to pixel columns.
#include <algorithm>
#include <cmath>
#include <vector>

#include "charts/BandedChart.h"

namespace tarvo::charts {

namespace {

// A value counts only when it is nonzero and not NaN, so a price of 0 is treated the same as a
// missing one by every drawer below.
bool IsValue(double v) noexcept {
  return v != 0 && !std::isnan(v);
}

// An index outside the series gives 0.0, which IsValue then reads as no value, so callers need no
// bounds check of their own.
double ValueAt(const TSeriesMinMax& s, int i) {
  return i >= 0 && i < s.Count() ? s.Value(i) : 0.0;
}

}  // namespace

void TCustomTimeBandChart::ForEachColumn(
    const std::function<void(int x, int first, int last)>& f) const {
  // Keeps the walk inside the data: a negative ViewIndex starts at item 0, and a LastIndex past
  // the data stops at ItemCount() - 1.
  ForEachColumnIn(std::max(0, ViewIndex()), std::min(LastIndex(), ItemCount() - 1), f);
}

void TCustomTimeBandChart::ForEachColumnOn(
    const TTVCustomCanvas& Canvas, const std::function<void(int x, int first, int last)>& f) const {
  int first = std::max(0, ViewIndex()), last = std::min(LastIndex(), ItemCount() - 1);
  // The range is narrowed only in a cull pass with at least one pixel per item, where each column
  // holds a single item and AlignX can map the target's edges back to item indexes.
  if (fCullPass && fItemSize >= 1) {
    // One item per column: the items within a slot and a few pixels of the
    // target (a candle stays inside its slot).
    const TRect& t = Canvas.TargetRect();
    // For example, fItemSize 7.5 gives a margin of 8 + 4 = 12 pixels, and the extra -1 and +1 keep
    // one more item on each side.
    const int margin = static_cast<int>(std::ceil(fItemSize)) + 4;
    first = std::max(first, AlignX(t.Left - margin) - 1);
    last = std::min(last, AlignX(t.Right + margin) + 1);
  }
  ForEachColumnIn(first, last, f);
}

void TCustomTimeBandChart::ForEachColumnIn(
    int first, int last, const std::function<void(int x, int first, int last)>& f) const {
  // Each pass covers one pixel column: items i..j all share the x of item i, and the next pass
  // starts at j + 1, so every item in first..last is visited once.
  for (int i = first; i <= last;) {
    const int x = ItemX(i);
    // The last item of this column: an estimate from the slot width, then
    // corrected by single steps.
    int j = i;
    if (fItemSize < 1.0) {
      // For example, fItemSize 0.25 gives floor(4) - 1 = 3, so the guess is i + 3, clamped to [i,
      // last]. The loops then step back while that item falls in another column, and forward while
      // the next item still falls in this one.
      j = std::clamp(i + static_cast<int>(std::floor(1.0 / fItemSize)) - 1, i, last);
      while (j > i && ItemX(j) != x) --j;
      while (j < last && ItemX(j + 1) == x) ++j;
    }
    f(x, i, j);
    i = j + 1;
  }
}

void TCustomTimeBandChart::DrawPriceLine(TTVCustomCanvas& Canvas, TChartBand& Band, int Axis,
                                         const TSeriesMinMax& Values) {
  std::vector<TPoint> points;
  double firstValue = 0, lastValue = 0;
  ForEachColumn([&](int x, int i, int j) {
    double lo = 0, hi = 0;
    // A column for which Values reports no range adds no points and leaves firstValue and
    // lastValue as they were.
    if (!Values.Range(i, j, lo, hi)) return;
    const double a = ValueAt(Values, i), b = ValueAt(Values, j);
    // firstValue is set once, by the first column with a range: its first item's value, or the
    // column's low when that item has none.
    if (!IsValue(firstValue)) firstValue = IsValue(a) ? a : lo;
    // lastValue is overwritten by every column with a range, so after the walk it holds the last
    // such column's closing value, or its high.
    lastValue = IsValue(b) ? b : hi;
    auto add = [&](double v) {
      if (!IsValue(v)) return;
      const TPoint p{x, Band.ValueY(Axis, v)};
      // A point equal to the one before it is dropped, so flat stretches add no repeated vertices.
      if (points.empty() || !(points.back() == p)) points.push_back(p);
    };
    add(a);
    // A column with several items adds open, then the low and high in the order the price moved,
    // then close. Rising (a <= b, or either end missing) goes low then high. For example, a = 5, b
    // = 8, lo = 3, hi = 9 adds 5, 3, 9, 8.
    if (i != j) {
      const bool rising = !IsValue(a) || !IsValue(b) || a <= b;
      add(rising ? lo : hi);
      add(rising ? hi : lo);
      add(b);
    }
  });
  if (points.empty()) return;
  // The whole line takes the bull colour when the last value is at least the first, so equal ends
  // count as bull.
  Canvas.InitPen(
      fColors->Get(lastValue >= firstValue ? TChartColors::BullPrice : TChartColors::BearPrice), 1,
      psSolid);
  Canvas.Polyline(points);
}

void TCustomTimeBandChart::DrawCandles(TTVCustomCanvas& Canvas, TChartBand& Band, int Axis,
                                       const TSeriesMinMax& Open, const TSeriesMinMax& High,
                                       const TSeriesMinMax& Low, const TSeriesMinMax& Close) {
  const TColor bull = fColors->Get(TChartColors::BullCandle);
  const TColor bear = fColors->Get(TChartColors::BearCandle);
  // Bodies get a half-width only from 3 pixels per item. For example, fItemSize 8 gives int(2.4) =
  // 2, so the body spans x - 2 .. x + 2; below 3 pixels, half is 0.
  const int half = fItemSize >= 3 ? std::max(1, static_cast<int>(fItemSize * 0.3)) : 0;
  ForEachColumnOn(Canvas, [&](int x, int i, int j) {
    double hiLo = 0, hiHi = 0, loLo = 0, loHi = 0;
    // The column needs a range in both High and Low; the wick runs from the highest high (hiHi) to
    // the lowest low (loLo).
    if (!High.Range(i, j, hiLo, hiHi) || !Low.Range(i, j, loLo, loHi)) return;
    // In a merged column the open comes from its first item and the close from its last, so the
    // column reads as one candle.
    const double open = ValueAt(Open, i), close = ValueAt(Close, j);
    const TColor color = close >= open ? bull : bear;
    Canvas.InitPen(color, 1, psSolid);
    Canvas.InitBrush(color);
    const int top = Band.ValueY(Axis, hiHi), bottom = Band.ValueY(Axis, loLo);
    Canvas.VLine(x, top, bottom + 1);
    // The wick is drawn even when open or close is missing; only the body needs both.
    if (!IsValue(open) || !IsValue(close)) return;
    const int y1 = Band.ValueY(Axis, open), y2 = Band.ValueY(Axis, close);
    Canvas.FillRect(TRect{x - half, std::min(y1, y2), x + half + 1, std::max(y1, y2) + 1});
  });
}

void TCustomTimeBandChart::DrawVolumes(TTVCustomCanvas& Canvas, TChartBand& Band, int Axis,
                                       const TSeriesMinMax& Volume, const TSeriesMinMax& Open,
                                       const TSeriesMinMax& Close) {
  const TColor bull = fColors->Get(TChartColors::BullVolume);
  const TColor bear = fColors->Get(TChartColors::BearVolume);
  const int half = fItemSize >= 3 ? std::max(1, static_cast<int>(fItemSize * 0.3)) : 0;
  // Every bar grows up from the band's bottom edge to the column's highest volume.
  const int base = Band.Bounds().Bottom;
  ForEachColumnOn(Canvas, [&](int x, int i, int j) {
    double lo = 0, hi = 0;
    if (!Volume.Range(i, j, lo, hi)) return;
    // As with candles, the colour compares the last item's close with the first item's open;
    // missing values read as 0 through ValueAt.
    const TColor color = ValueAt(Close, j) >= ValueAt(Open, i) ? bull : bear;
    Canvas.InitBrush(color);
    Canvas.FillRect(TRect{x - half, Band.ValueY(Axis, hi), x + half + 1, base});
  });
}

}  // namespace tarvo::charts
