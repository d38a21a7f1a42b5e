// The overview ruler: geometry of the handles, the cached silhouette and
// time sections, its drawing, and the drags of its handles and body.
#include <algorithm>
#include <cmath>
#include <limits>

#include "charts/BandedChart.h"
#include "platform/core/Colors.h"

namespace tarvo::charts {

namespace {

// Rounds with std::nearbyint under the current rounding mode, maps NaN to 0 and saturates at the
// int limits, so later pixel arithmetic never sees an out-of-range cast.
int RoundInt(double v) noexcept {
  if (!(v == v)) return 0;
  v = std::nearbyint(v);
  if (v >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min()))
    return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Zero, negative, infinite and NaN prices all count as missing.
bool HasPrice(double price) noexcept {
  return price > 0 && std::isfinite(price);
}

}  // namespace

// fKX is pixels per item over the scroll bounds; with w=600 and 300 items it is 2, so ViewIndex
// 100 puts the left handle 200 px in and LastIndex 149 puts the right handle at 300 px, one item
// past the last visible one. The hit rects used by DragInit are 7 px wide around each handle.
void TTimeRuller::Update() {
  fBounds = fOwner.ScrlBounds();
  const int w = fBounds.Right - fBounds.Left;
  const int n = fOwner.ItemCount();
  fKX = n > 0 ? static_cast<double>(w) / n : 1.0;
  fLeftHandle = RoundInt(fOwner.ViewIndex() * fKX) + fBounds.Left;
  fRightHandle = RoundInt((static_cast<double>(fOwner.LastIndex()) + 1) * fKX) + fBounds.Left;
  fLeftHandleRect = {fLeftHandle - 3, fBounds.Top + 2, fLeftHandle + 4, fBounds.Bottom - 3};
  fRightHandleRect = {fRightHandle - 3, fBounds.Top + 2, fRightHandle + 4, fBounds.Bottom - 3};
}

// Both caches are cleared first, so an empty series leaves no silhouette and no sections for
// DrawRuller.
void TTimeRuller::Rebuild(const TRect& Rect) {
  ++fRebuilds;
  fPricePoints.clear();
  fTimeSections.clear();
  const int n = fOwner.ItemCount();
  const int w = Rect.Right - Rect.Left;
  if (n == 0) return;
  const double kx = w > 0 ? static_cast<double>(w) / n : 1.0;

  // 1: the silhouette. The extremes over the positive prices come from the
  // price summary; a series without any price lies flat on the bottom line.
  Extended mn = 0, mx = 0;
  const bool priced = fOwner.PriceRange(0, n - 1, mn, mx);
  const double lo = static_cast<double>(mn), hi = static_cast<double>(mx);
  // k fits the price range into 30 pixels, so hi lands on bottom-31 and lo on bottom-1; with
  // lo=10, hi=20 and a price of 15, k is 3 and the point lands at bottom-16.
  const double k = priced && hi > lo ? 30.0 / (hi - lo) : 1.0;
  const int bottom = Rect.Bottom;
  auto yOf = [&](double price) { return RoundInt((hi - price) * k) + bottom - 31; };
  // Where an item has no price, the line keeps the last priced height; the
  // first point without one takes the height of the first price.
  int lastY = bottom - 1;
  // This search relies on PriceRange(0, mid) reporting true once any item up to mid is priced, so
  // it ends on the lowest priced index.
  if (priced) {
    // The first priced item, by halving over the summary's ranges.
    int lo2 = 0, hi2 = n - 1;
    while (lo2 < hi2) {
      const int mid = lo2 + (hi2 - lo2) / 2;
      Extended a = 0, b = 0;
      if (fOwner.PriceRange(0, mid, a, b))
        hi2 = mid;
      else
        lo2 = mid + 1;
    }
    lastY = yOf(fOwner.Item(lo2).Price);
  }
  auto point = [&](int x, int item) {
    const double price = fOwner.Item(item).Price;
    if (priced && HasPrice(price)) lastY = yOf(price);
    fPricePoints.push_back({x, lastY});
  };
  // With fewer pixels than items there is one point per pixel, sampling item round(q/kx); with
  // w=100 and n=400, kx is 0.25 and pixel 10 samples item 40. Otherwise there is one point per
  // item.
  if (w < n) {
    fPricePoints.reserve(static_cast<std::size_t>(std::max(0, w)) + 3);
    for (int q = 0; q < w; ++q) point(Rect.Left + q, std::clamp(RoundInt(q / kx), 0, n - 1));
  } else {
    fPricePoints.reserve(static_cast<std::size_t>(n) + 3);
    for (int q = 0; q < n; ++q) point(RoundInt(q * kx) + Rect.Left, q);
  }
  // The three closing points run from the last height to the right edge and along the bottom,
  // closing the filled polygon.
  const int lastPointY = fPricePoints.empty() ? bottom - 1 : fPricePoints.back().Y;
  fPricePoints.push_back({Rect.Right, lastPointY});
  fPricePoints.push_back({Rect.Right, Rect.Bottom});
  fPricePoints.push_back({Rect.Left, Rect.Bottom});

  // 2: the sections, by the span of the series and the time step.
  const TDateTime first = fOwner.GetTimeItems(0);
  const double span = fOwner.GetTimeItems(n - 1) - first;
  // Sections default to years; only a span under 700 in time-item units with a minute or hour step
  // switches to days or months, and every other step keeps years.
  std::uint8_t mask = tpYear;
  std::string format = "yyyy";
  auto months = [&] {
    mask = tpMonth;
    format = span <= 300 ? "mmmm yy" : "mmm yy";
  };
  if (span < 700) {
    switch (fOwner.TimeStep()) {
      case tsM01:
      case tsM05:
      case tsM10:
      case tsM15:
      case tsM30:
        if (span <= 30.5) {
          mask = tpDay;
          format = span <= 7 ? "dddd " + fOwner.DateFormat() : fOwner.DateFormat();
        } else {
          months();
        }
        break;
      case tsH01:
      case tsH04:
        months();
        break;
      default:
        break;
    }
  }
  const auto& settings = FormatSettingsLng().Dates;
  fTimeSections.push_back({Rect.Left, platform::FormatDateTime(format, first, settings)});
  // The first section always sits at the left edge; each further one starts where NextTimePoint
  // finds the next change of the chosen unit, and the loop stops once the returned index reaches
  // n.
  for (int q = fOwner.NextTimePoint(1, mask); q < n; q = fOwner.NextTimePoint(q + 1, mask))
    fTimeSections.push_back({RoundInt(q * kx) + Rect.Left,
                             platform::FormatDateTime(format, fOwner.GetTimeItems(q), settings)});
}

void TTimeRuller::DrawRuller(TTVCustomCanvas& Canvas, const TRect& Rect) {
  const int n = fOwner.ItemCount();
  const int w = Rect.Right - Rect.Left;
  // The cache is rebuilt only when the item count, the width or the top of the bounds changes.
  if (n != fPrevItemCount || w != fPrevWidth || fBounds.Top != fPrevBoundsTop) {
    Rebuild(Rect);
    fPrevItemCount = n;
    fPrevWidth = w;
    fPrevBoundsTop = fBounds.Top;
  }
  const TChartColors& colors = *fOwner.fColors;
  const TColor back = colors.Get(TChartColors::BackColor);
  const TColor frame = colors.Get(TChartColors::FrameColor);

  // 1-2: the strip and the visible window.
  Canvas.InitBrush(AverageColors(ScaleColor(clGradientInactiveCaption, 0.8), back));
  Canvas.FillRect(Rect);
  Canvas.InitBrush(back);
  // The visible window between the handles is filled in the back color and stops one pixel above
  // the bottom.
  Canvas.FillRect({fLeftHandle, Rect.Top, fRightHandle, Rect.Bottom - 1});
  // 3: the silhouette.
  Canvas.InitPen(frame, 1, psSolid);
  Canvas.InitBrush(AverageColors(ScaleColor(clGradientActiveCaption, 0.6), back));
  if (fPricePoints.size() > 1) Canvas.Polygon(fPricePoints);
  // 4-5: the sections, a label wherever it fits.
  Canvas.DropBrush();
  Canvas.AssignFont(fOwner.ChartFont());
  Canvas.SetFont(std::max(1, fOwner.Font().Size() - 1), ScaleColor(fOwner.Font().Color(), 0.8));
  int e = Rect.Left;
  for (std::size_t i = 0; i < fTimeSections.size(); ++i) {
    const TTimeSection& s = fTimeSections[i];
    Canvas.Line(s.x, Rect.Top + 1, s.x, Rect.Bottom);
    const TSize ext = Canvas.TextExtent(s.lbl);
    const int next = i + 1 < fTimeSections.size() ? fTimeSections[i + 1].x : Rect.Right;
    // e is the right end of the last drawn label. A label is drawn if its section starts past e,
    // or if, pushed right to e, it still ends before the next section; with e=120, s.x=100, a
    // width of 30 and the next section at 160, 152 < 160, so it is drawn at 122.
    if (s.x >= e || e + ext.cx + 2 < next) {
      const int x = std::max(s.x, e) + 2;
      Canvas.TextOut(x, Rect.Bottom - ext.cy, s.lbl);
      e = x + ext.cx;
    }
  }
  // 6: the frame line around the visible window.
  Canvas.InitPen(frame, 1, psSolid);
  // The frame runs along the top outside the window and dips down around it, so the window stays
  // open at the top.
  const TPoint line[] = {{Rect.Left, Rect.Top},          {fLeftHandle, Rect.Top},
                         {fLeftHandle, Rect.Bottom - 1}, {fRightHandle, Rect.Bottom - 1},
                         {fRightHandle, Rect.Top},       {Rect.Right, Rect.Top}};
  Canvas.Polyline(line);
}

// A dragged handle is filled with the frame color and drawn without its two grip lines; the drawn
// rect is shorter than the hit rect set in Update.
void TTimeRuller::DrawHandles(TDragKind Kind, TTVCustomCanvas& Canvas) {
  if (fBounds.IsEmpty()) return;
  const TChartColors& colors = *fOwner.fColors;
  const TColor back = colors.Get(TChartColors::BackColor);
  const TColor frame = colors.Get(TChartColors::FrameColor);
  Canvas.InitPen(frame, 1, psSolid);
  auto handle = [&](int x, bool dragged) {
    const TRect r{x - 3, fBounds.Top + 4, x + 4, fBounds.Bottom - 12};
    Canvas.InitBrush(dragged ? frame : back);
    Canvas.RoundRect(r, 2, 2);
    if (!dragged) {
      Canvas.Line(x - 1, r.Top + 3, x - 1, r.Bottom - 3);
      Canvas.Line(x + 1, r.Top + 3, x + 1, r.Bottom - 3);
    }
  };
  handle(fLeftHandle, Kind == dRullerLeftBound);
  handle(fRightHandle, Kind == dRullerRightBound);
}

// The starting handles are saved so DragMove can apply its total Delta to them. A click outside
// both handle rects scrolls at once and starts no drag; with w=600, n=300 and a click 150 px in,
// the position is round(300*450/600)=225 minus ViewCount.
TDragKind TTimeRuller::DragInit(TPoint Point) {
  fStartingLeftHandle = fLeftHandle;
  fStartingRightHandle = fRightHandle;
  const int x = Point.X;
  if (x < fLeftHandleRect.Left || x > fRightHandleRect.Right) {
    const int w = fBounds.Right - fBounds.Left;
    if (w > 0) {
      const double n = fOwner.ItemCount();
      fOwner.SetScrollPos(RoundInt(n * (w - (x - fBounds.Left)) / w) - fOwner.ViewCount());
    }
    return dNone;
  }
  if (x < fLeftHandleRect.Right) return dRullerLeftBound;
  if (x < fRightHandleRect.Left) return dRullerBody;
  return dRullerRightBound;
}

// Delta is the total offset since DragInit, not a step.
void TTimeRuller::DragMove(TDragKind Kind, int Delta) {
  if (Delta == 0) return;
  const TRect& grid = fOwner.GridBounds();
  const double g = grid.Right - grid.Left - 1;
  const int w = fBounds.Right - fBounds.Left;
  const double n = fOwner.ItemCount();
  if (g <= 0 || w <= 0 || n <= 0) return;
  // The fewest and the most items the view may show; at least one.
  const int fewest = std::max(1, static_cast<int>(std::ceil(g / fOwner.MaxItemSize() - 0.000001)));
  const int most =
      std::max(fewest, static_cast<int>(std::floor(g / fOwner.MinItemSize() + 0.000001)));
  auto itemAt = [&](double x) { return RoundInt(x * n / w); };
  TTarvoScrollBar& bar = fOwner.ScrollBar();
  switch (Kind) {
    case dRullerLeftBound: {
      const int right = fStartingRightHandle - fBounds.Left;
      const int d = itemAt(right);
      // The left handle stays at least 10 px left of the fixed right handle, and the new first
      // item h keeps d-h between fewest and most before the item size is set from it.
      const int x = std::max(0, std::min(right - 10, Delta + fStartingLeftHandle - fBounds.Left));
      const int h = std::min(std::max(itemAt(x), d - most), d - fewest);
      fOwner.SetItemSize(g / (d - h));
      bar.SetPosition(h);
      break;
    }
    case dRullerBody:
      // The body drag converts pixels to items from fDragFrom; with n=300 and w=600, 20 px moves
      // 10 items.
      fOwner.SetScrollPos(fOwner.fDragFrom - RoundInt(Delta * n / w));
      break;
    case dRullerRightBound: {
      const int left = fStartingLeftHandle - fBounds.Left;
      const int d = itemAt(left);
      const int x = std::min(w, std::max(left + 10, Delta + fStartingRightHandle - fBounds.Left));
      const int l = std::min(std::max(itemAt(x), d + fewest), d + most);
      // The scroll position is restored after SetItemSize, so the right handle moves while the
      // stored position is kept.
      const int position = bar.Position();
      fOwner.SetItemSize(g / (l - d));
      bar.SetPosition(position);
      break;
    }
    default:
      break;
  }
}

}  // namespace tarvo::charts
