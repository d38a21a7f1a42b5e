// Scrolling by moving pixels: a scroll that keeps every value scale moves the
// body's pixels by the items scrolled and repaints only what changes.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "charts/BandedChart.h"
#include "charts/BandedChartInternal.h"
#include "platform/ui/WindowServices.h"

namespace tarvo::charts {

int detail::DotPeriod(TTVCanvasClass cls) {
  static std::map<std::string, int, std::less<>> periods;
  if (const auto it = periods.find(cls.ClassName()); it != periods.end()) return it->second;
  constexpr int kWidth = 96, kHeight = 5, kMaxPeriod = 32;
  TGraphic bitmap(kWidth, kHeight);
  {
    auto surface = cls.Create(bitmap.Canvas(), TRect{0, 0, kWidth, kHeight}, false);
    surface->BeginDraw();
    surface->InitBrush(0xFFFFFF);
    surface->FillRect(TRect{0, 0, kWidth, kHeight});
    surface->InitPen(0x000000, 1, psDot);
    surface->Line(0, 2, kWidth, 2);
    surface->EndDraw();
  }
  const platform::TPixelImage& image = bitmap.Image();
  int period = 0;
  for (int p = 1; p <= kMaxPeriod && period == 0; ++p) {
    bool repeats = true;
    for (int y = 0; y < kHeight && repeats; ++y)
      for (int x = 2; x + p < kWidth - 2 && repeats; ++x)
        repeats = (image.Pixel(x, y) & 0xFFFFFF) == (image.Pixel(x + p, y) & 0xFFFFFF);
    if (repeats) period = p;
  }
  periods.emplace(std::string(cls.ClassName()), period);
  return period;
}

std::vector<std::vector<Extended>> TCustomTimeBandChart::ScaleState() const {
  std::vector<std::vector<Extended>> state;
  for (int b = 0; b < fBands->Count(); ++b) {
    const TChartBand& band = *fBands->Items(b);
    std::vector<Extended>& s = state.emplace_back();
    s.push_back(band.Ready() ? 1 : 0);
    if (!band.Ready()) continue;
    for (const auto& scale : band.fScales)
      s.insert(s.end(), {scale->MinValue, scale->MaxValue, scale->Start, scale->Limit, scale->Shift,
                         scale->Scale, static_cast<Extended>(scale->Decimals),
                         static_cast<Extended>(scale->Inited ? 1 : 0)});
  }
  return state;
}

bool TCustomTimeBandChart::ScrollByShift() {
  const int oldView = fRangesView, newView = ViewIndex(), count = ItemCount();
  if (!fShiftOnScroll || oldView < 0 || oldView == newView || count == 0) return false;
  // Whatever a full repaint is due for anyway, or could draw anywhere.
  if (fUpdateLock > 0 || !HandleAllocated() || IsDesigning() || fGridBounds.IsEmpty() ||
      fAnimationOpacity < 1 || fResizing || !fShiftRects.empty() || OnBeforePaint || OnAfterPaint ||
      OnDrawBandGrid || !platform::InteractiveDesktopAvailable())
    return false;
  // Below a pixel per item the series and the time grid gather items by
  // pixel column counted from the view's first item: no shift there.
  if (fItemSize < 1) return false;
  // The shift in pixels: whole, and the same for every item. The slot width
  // must be a binary fraction (so that every item's x is exact), and an odd
  // shift moves centres that are halves (rounded to even) unevenly.
  const double exact = (static_cast<double>(newView) - oldView) * fItemSize;
  if (std::abs(exact) >= fGridBounds.Width() || std::nearbyint(exact) != exact ||
      std::nearbyint(fItemSize * 1024) != fItemSize * 1024)
    return false;
  const int dx = static_cast<int>(exact);
  const bool wholeCentres =
      fItemSize == std::floor(fItemSize) && fItemHalf == std::floor(fItemHalf);
  if (dx % 2 != 0 && !wholeCentres) return false;

  // The time grid's line kinds must stay as they were, and the scales of
  // at least one band: the others are repainted whole.
  auto lastOf = [&](int view) { return std::min(view + fViewCount - 1, count - 1); };
  const auto masks = VerticalGridMasks(oldView, lastOf(oldView));
  const auto before = ScaleState();
  RefreshRanges();
  const auto after = ScaleState();
  std::vector<bool> changed(after.size(), true);
  int changedHeight = 0;
  for (std::size_t b = 0; b < after.size(); ++b) {
    const TChartBand& band = *fBands->Items(static_cast<int>(b));
    changed[b] = b >= before.size() || after[b] != before[b];
    if (changed[b]) changedHeight += band.Bounds().Height();
  }
  // Bands repainted whole over more than half the grid: one full pass is
  // cheaper than the shift's passes around them.
  if (2 * changedHeight > fGridBounds.Height() ||
      VerticalGridMasks(newView, lastOf(newView)) != masks) {
    // As the range refresh ends: a full repaint.
    if (!fScrlBounds.IsEmpty()) UpdateRuler();
    Invalidate();
    return true;
  }

  // The overlays come off the window before its pixels move, and come back
  // with the paint. The pixels of each band that kept its scales move (the
  // rows between bands are alike along their length).
  UpdateDynamicElements(fMousePos, true);
  for (int b = 0; b < fBands->Count(); ++b) {
    const TChartBand& band = *fBands->Items(b);
    if (changed[static_cast<std::size_t>(b)] || !band.Ready() || band.Bounds().IsEmpty()) continue;
    const TRect rows{fGridBounds.Left, band.Bounds().Top, fGridBounds.Right, band.Bounds().Bottom};
    ScrollWindow(-dx, 0, &rows, &rows);
  }
  if (!fScrlBounds.IsEmpty()) UpdateRuler();
  fShiftRects = ShiftRepaintRects(dx, changed);
  for (const TRect& r : fShiftRects) InvalidateRect(r);
  return true;
}

std::vector<TRect> TCustomTimeBandChart::ShiftRepaintRects(int Dx,
                                                           const std::vector<bool>& Changed) const {
  std::vector<TRect> rects;
  // Bands whose scales changed: whole, frame included, with their rows of
  // every axis.
  for (int b = 0; b < fBands->Count(); ++b) {
    const TChartBand& band = *fBands->Items(b);
    if (static_cast<std::size_t>(b) < Changed.size() && !Changed[static_cast<std::size_t>(b)])
      continue;
    if (band.Bounds().IsEmpty()) continue;
    const TRect& r = band.Bounds();
    rects.push_back({fGridBounds.Left - 2, r.Top - 2, fGridBounds.Right + 2, r.Bottom + 2});
    for (const TRect& a : fAxesBounds)
      if (!a.IsEmpty()) rects.push_back({a.Left - 1, r.Top - 1, a.Right, r.Bottom + 1});
  }
  const TRect& g = fGridBounds;
  // Each edge: what the shift uncovered, and a slot and a little more for
  // the items cut at the edge before and drawn whole now (or the reverse),
  // and for surfaces whose strokes straddle pixel edges.
  const int margin = static_cast<int>(std::ceil(fItemSize)) + 3;
  const int leftW = std::min(g.Width(), margin + std::max(0, -Dx));
  const int rightW = std::min(g.Width(), margin + std::max(0, Dx));
  rects.push_back({g.Left, g.Top, g.Left + leftW, g.Bottom});
  rects.push_back({std::max(g.Left, g.Right - rightW), g.Top, g.Right, g.Bottom});
  // The time line, the ruler, and axes the host draws (it may show what
  // depends on the view).
  if (!fTimeBounds.IsEmpty()) rects.push_back(fTimeBounds);
  if (!fScrlBounds.IsEmpty()) rects.push_back(fScrlBounds);
  if (OnDrawAxisLine)
    for (const TRect& a : fAxesBounds)
      if (!a.IsEmpty()) rects.push_back(a);
  // The dotted grid rows: their dots are counted from the row's left end,
  // so a shift that is not a whole number of dot periods moves them.
  const int innerLeft = g.Left + leftW, innerRight = g.Right - rightW;
  const int period = detail::DotPeriod(TVCanvasClass());
  if ((period > 0 && Dx % period == 0) || innerLeft >= innerRight ||
      !fOptions.Contains(coShowGrid) || fAxes->Count() == 0 || !fAxes->Items(0)->Visible() ||
      !fAxes->Items(0)->Options().Contains(aoGrid))
    return rects;
  std::vector<int> ys;
  for (int b = 0; b < fBands->Count(); ++b) {
    const TChartBand& band = *fBands->Items(b);
    if (static_cast<std::size_t>(b) >= Changed.size() || Changed[static_cast<std::size_t>(b)])
      continue;  // repainted whole
    const TScale* scale = band.Ready() ? band.GetScale(0) : nullptr;
    if (!scale) continue;
    const std::vector<Extended> values = GridValues(*scale);
    for (std::size_t k = 0; k < values.size(); k += 2) {
      const Extended upper =
          k + 1 < values.size() ? values[k + 1] : std::min(values[k] + scale->Shift, scale->Limit);
      ys.push_back(band.ValueY(0, values[k]));
      ys.push_back(band.ValueY(0, upper));
    }
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  // One pixel above and below each row (for antialiased surfaces), rows
  // that touch merged.
  TRect row{};
  for (int y : ys) {
    const int top = std::max<int>(g.Top, y - 1), bottom = std::min<int>(g.Bottom, y + 2);
    if (top >= bottom) continue;
    if (!row.IsEmpty() && top <= row.Bottom) {
      row.Bottom = std::max<int>(row.Bottom, bottom);
      continue;
    }
    if (!row.IsEmpty()) rects.push_back(row);
    row = {innerLeft, top, innerRight, bottom};
  }
  if (!row.IsEmpty()) rects.push_back(row);
  return rects;
}

}  // namespace tarvo::charts
