// Painting of the banded chart: the paint pass over a drawing surface, the
// default drawers, the window paint through the shared off-screen buffer and
// the export to a bitmap.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "charts/BandedChart.h"
#include "charts/BandedChartInternal.h"
#include "platform/core/Colors.h"
#include "platform/ui/WindowServices.h"

namespace tarvo::charts {

namespace {

// Puts the surface's clip back to the pass's region when a step ends, also
// when a handler throws.
class ClipStep {
 public:
  ClipStep(TTVCustomCanvas& canvas, const TRect& rect) : fCanvas(canvas) {
    fCanvas.IntersectClipRect(rect);
  }
  ~ClipStep() { fCanvas.SelectClipRgn(); }
  ClipStep(const ClipStep&) = delete;
  ClipStep& operator=(const ClipStep&) = delete;

 private:
  TTVCustomCanvas& fCanvas;
};

bool Intersects(const TRect& a, const TRect& b) noexcept {
  return a.Left < b.Right && b.Left < a.Right && a.Top < b.Bottom && b.Top < a.Bottom;
}

// Whether a one-pixel row at y can reach the surface's target (strokes on
// pixel edges land a pixel above).
bool RowShows(const TTVCustomCanvas& canvas, int y) noexcept {
  const TRect& t = canvas.TargetRect();
  return y >= t.Top - 2 && y <= t.Top + t.Height() + 1;
}

platform::TFont ToFont(const TTarvoFont& font) {
  platform::TFont f;
  f.Name = font.Name();
  f.Height = font.Height();
  f.Color = font.Color();
  f.Style.set(platform::fsBold, font.Style().Contains(fsBold));
  f.Style.set(platform::fsItalic, font.Style().Contains(fsItalic));
  f.Style.set(platform::fsUnderline, font.Style().Contains(fsUnderline));
  f.Style.set(platform::fsStrikeOut, font.Style().Contains(fsStrikeOut));
  return f;
}

}  // namespace

platform::TFont TCustomTimeBandChart::ChartFont() const {
  return ToFont(Font());
}

platform::TFont TCustomTimeBandChart::SmallChartFont() const {
  return ToFont(fSmallFont);
}

int TCustomTimeBandChart::LabelWidth(TTVCustomCanvas& Canvas, bool small, const std::string& text) {
  // Enough for every label of many screens; beyond it the cache starts over
  // rather than grow without bound on a long scroll.
  constexpr std::size_t kMaxLabelWidths = 4096;
  std::string key(Canvas.ClassName());
  key += small ? "\x01s\x01" : "\x01c\x01";
  key += text;
  if (const auto it = fLabelWidths.find(key); it != fLabelWidths.end()) return it->second;
  if (fLabelWidths.size() >= kMaxLabelWidths) fLabelWidths.clear();
  const int w = Canvas.TextWidth(text);
  fLabelWidths.emplace(std::move(key), w);
  return w;
}

namespace {

bool SameDateSettings(const platform::FormatSettings& a, const platform::FormatSettings& b) {
  return a.shortDateFormat == b.shortDateFormat && a.longTimeFormat == b.longTimeFormat &&
         a.dateSeparator == b.dateSeparator && a.timeSeparator == b.timeSeparator &&
         a.longDateFormat == b.longDateFormat && a.shortTimeFormat == b.shortTimeFormat &&
         a.timeAMString == b.timeAMString && a.timePMString == b.timePMString &&
         a.shortMonthNames == b.shortMonthNames && a.longMonthNames == b.longMonthNames &&
         a.shortDayNames == b.shortDayNames && a.longDayNames == b.longDayNames;
}

}  // namespace

void TCustomTimeBandChart::PrepareDateTexts(const std::string& Format) {
  // Bounded like the label widths: many screens of days.
  constexpr std::size_t kMaxDateTexts = 8192;
  const platform::FormatSettings& settings = FormatSettingsLng().Dates;
  if (Format != fDateTexts.format || !SameDateSettings(settings, fDateTexts.settings)) {
    fDateTexts.byDay.clear();
    fDateTexts.widths.clear();
    fDateTexts.format = Format;
    fDateTexts.settings = settings;
  } else if (fDateTexts.byDay.size() >= kMaxDateTexts) {
    fDateTexts.byDay.clear();  // the widths stay: they hold no text
  }
}

int TCustomTimeBandChart::DateLabelWidth(TTVCustomCanvas& Canvas, std::size_t List,
                                         std::size_t Point) {
  const std::string_view surface = Canvas.ClassName();
  if (List != fDateTexts.list || surface != fDateTexts.surface) {
    fDateTexts.widths.clear();
    fDateTexts.list = List;
    fDateTexts.surface = surface;
  }
  const std::vector<std::int32_t>& points = fFlagItems[List];
  auto& widths = fDateTexts.widths;
  if (widths.size() != points.size()) widths.resize(points.size(), {0, -1});
  const std::int64_t ms = fFlagMs[List][Point];
  DateTexts::Width& w = widths[Point];
  if (w.width < 0 || w.ms != ms) w = {ms, LabelWidth(Canvas, true, DateText(points[Point]) + ".")};
  return w.width;
}

const std::string& TCustomTimeBandChart::DateText(int Index) {
  const std::size_t i = static_cast<std::size_t>(Index);
  auto [it, added] = fDateTexts.byDay.try_emplace(fInfo[i].day);
  if (added)
    it->second = platform::FormatDateTime(fDateTexts.format, fItems[i].Time, fDateTexts.settings);
  return it->second;
}

// --- settings
// -------------------------------------------------------------------------------------

void TCustomTimeBandChart::SetMonochrome(bool value) {
  if (value == fMonochrome) return;
  fMonochrome = value;
  if (!IsDesigning()) InvalidateChart();
}

void TCustomTimeBandChart::TextChanged() {
  TCustomBorderedControl::TextChanged();
  if (!IsDesigning()) InvalidateChart();
}

bool TCustomTimeBandChart::Animating() const {
  return TVCanvasClass().Animatable() && fAnimationOpacity < 1;
}

TRect TCustomTimeBandChart::PictureRect() const noexcept {
  TRect r = ClientRect();
  if (ScrollBarVisible()) r.Bottom = std::max(r.Top, r.Bottom - fScrollBar->Height());
  return r;
}

void TCustomTimeBandChart::InvalidateChart() {
  if (!HandleAllocated()) return;
  InvalidateRect(PictureRect());
}

std::vector<Extended> TCustomTimeBandChart::GridValues(const TScale& scale) {
  std::vector<Extended> values;
  if (!(scale.Shift > 0) || !std::isfinite(static_cast<double>(scale.Shift)) ||
      !std::isfinite(static_cast<double>(scale.Start)) ||
      !std::isfinite(static_cast<double>(scale.Limit)))
    return values;
  const Extended steps = std::nearbyint((scale.Limit - scale.Start) / scale.Shift);
  if (steps < 0) return values;
  const long long last = static_cast<long long>(std::min<Extended>(steps, 1000));
  values.reserve(static_cast<std::size_t>(last + 1));
  for (long long k = 0; k <= last; ++k)
    values.push_back(scale.Start + static_cast<Extended>(k) * scale.Shift);
  return values;
}

// --- window paint
// ---------------------------------------------------------------------------------

void TCustomTimeBandChart::Paint() {
  const TTVCanvasClass cls = TVCanvasClass();
  const TRect client = ClientRect();
  TRect r = PictureRect();
  TRect p = cls.Animatable() ? client : PaintClip().Bounds();
  p = {std::max(p.Left, r.Left), std::max(p.Top, r.Top), std::min(p.Right, r.Right),
       std::min(p.Bottom, r.Bottom)};
  if (r.IsEmpty() || p.Left >= p.Right || p.Top >= p.Bottom) return;
  // After a shift (ScrollByShift) only its few rectangles are invalid: each
  // gets a pass of its own rather than their bounds one pass over nearly the
  // whole picture. Anything else invalidated since is painted the usual way.
  std::vector<TRect> shifted = std::move(fShiftRects);
  fShiftRects.clear();
  if (!shifted.empty() && fAnimationOpacity >= 1) {
    platform::TRegion rest = PaintClip();
    for (const TRect& s : shifted) rest.Subtract(s);
    if (rest.IsEmpty()) {
      PaintRects(shifted);
      return;
    }
  }
  // A partial paint would drop the overlays only inside P, and putting them
  // back would XOR the rest away: take them off the whole window first.
  if ((fCrossShown || fSplitterShown) && !(p == r)) UpdateDynamicElements(fMousePos, true);
  fCrossShown = false;
  fSplitterShown = false;
  TRawCanvas& buffer = BufferKeeper().Acquire(r.Right, r.Bottom);
  buffer.IntersectClipRect(p);
  {
    auto surface = cls.Create(buffer, p, fMonochrome);
    PaintTo(*surface);
  }
  // A band being resized keeps its splitter just below it.
  if (fResizing && fResizingBand) {
    const TRect& b = fResizingBand->Bounds();
    fSplitterRect = {b.Left, b.Bottom + 1, b.Right, b.Bottom + 3};
  }
  Canvas().BitBlt(p.Left, p.Top, p.Width(), p.Height(), buffer, p.Left, p.Top);
  UpdateDynamicElements(fMousePos, false);
}

void TCustomTimeBandChart::PaintRects(const std::vector<TRect>& Rects) {
  const TTVCanvasClass cls = TVCanvasClass();
  const TRect r = PictureRect();
  if (fCrossShown || fSplitterShown) UpdateDynamicElements(fMousePos, true);
  fCrossShown = false;
  fSplitterShown = false;
  TRawCanvas& buffer = BufferKeeper().Acquire(r.Right, r.Bottom);
  struct CullEnd {
    bool& flag;
    ~CullEnd() { flag = false; }
  } cullEnd{fCullPass};
  fCullPass = true;
  for (const TRect& rect : Rects) {
    const TRect q = platform::Intersection(rect, r);
    if (q.IsEmpty()) continue;
    buffer.SelectClipRgn(nullptr);
    buffer.IntersectClipRect(q);
    {
      auto surface = cls.Create(buffer, q, fMonochrome);
      PaintTo(*surface);
    }
    Canvas().BitBlt(q.Left, q.Top, q.Width(), q.Height(), buffer, q.Left, q.Top);
  }
  fCullPass = false;
  if (fResizing && fResizingBand) {
    const TRect& b = fResizingBand->Bounds();
    fSplitterRect = {b.Left, b.Bottom + 1, b.Right, b.Bottom + 3};
  }
  UpdateDynamicElements(fMousePos, false);
}

void TCustomTimeBandChart::PaintToBitmap(TGraphic& Bitmap) {
  const TRect r = PictureRect();
  Bitmap.SetSize(std::max(0, r.Right), std::max(0, r.Bottom));
  if (Bitmap.Empty()) return;
  auto surface =
      TVCanvasClass().Create(Bitmap.Canvas(), TRect{0, 0, Bitmap.Width(), Bitmap.Height()}, false);
  PaintTo(*surface);
}

bool TCustomTimeBandChart::CopyToClipboard() {
  TGraphic bitmap;
  PaintToBitmap(bitmap);
  return platform::Clipboard().SetBitmap(bitmap.Image());
}

// --- the paint pass
// -------------------------------------------------------------------------------

void TCustomTimeBandChart::PaintTo(TTVCustomCanvas& Canvas) {
  TRawCanvas& raw = Canvas.RawCanvas();
  const platform::TPen savedPen = raw.Pen();
  const platform::TBrush savedBrush = raw.Brush();
  bool begun = false;
  const TColor back = fColors->Get(TChartColors::BackColor);
  const TColor frame = fColors->Get(TChartColors::FrameColor);
  const TRect client = ClientRect();
  // A pass over part of the picture (see Paint) skips the steps that draw
  // nothing inside its target: every step is clipped to its rectangle.
  const TRect target = Canvas.TargetRect();
  auto shows = [&](const TRect& rect) { return !fCullPass || Intersects(rect, target); };
  try {
    // 1-3: font, pen and brush; the host's first word; the background.
    Canvas.AssignFont(ChartFont());
    Canvas.InitPen(frame, 1, psSolid);
    Canvas.InitBrush(back);
    raw.Brush() = platform::TBrush{back, platform::bsSolid};
    if (OnBeforePaint) OnBeforePaint(*this, Canvas, client);
    raw.Brush() = platform::TBrush{back, platform::bsSolid};
    raw.FillRect(raw.ClipBox());
    Canvas.BeginDraw();
    begun = true;

    // 4: the caption.
    if (fOptions.Contains(coCaption) && shows(fHeaderRect)) {
      ClipStep clip(Canvas, fHeaderRect);
      if (OnDrawCaption)
        OnDrawCaption(*this, Canvas, fHeaderRect);
      else
        DefaultDrawCaption(Canvas, fHeaderRect);
    }

    if (ItemCount() == 0) {
      // 5: nothing to show but the empty text.
      TRect rect = client;
      std::string text = fEmptyText;
      Canvas.TextRect(rect, text,
                      TextFormat({tfCenter, tfNoPrefix, tfSingleLine, tfVerticalCenter}));
    } else {
      // 6: the time line.
      if (fOptions.Contains(coShowTime) && !fTimeBounds.IsEmpty() && shows(fTimeBounds)) {
        ClipStep clip(Canvas, fTimeBounds);
        if (OnDrawTimeLine)
          OnDrawTimeLine(*this, Canvas, fTimeBounds);
        else
          DefaultDrawTimeLine(Canvas, fTimeBounds);
        fTimeOncePainted = true;
      }

      // 7: the axes, one strip beside every band.
      if (fOptions.Contains(coShowAxis)) {
        bool firstOnSide[2] = {true, true};
        for (int i = 0; i < fAxes->Count() && i < static_cast<int>(fAxesBounds.size()); ++i) {
          TAxisLine& axis = *fAxes->Items(i);
          const TRect& ar = fAxesBounds[static_cast<std::size_t>(i)];
          if (!axis.Visible() || ar.IsEmpty()) continue;
          Canvas.InitPen(frame, 1, psSolid);
          bool& first = firstOnSide[axis.Layout() == alRight ? 1 : 0];
          const bool separator = !first;
          first = false;
          if (!shows(TRect{ar.Left - 1, ar.Top, ar.Right, ar.Bottom})) continue;
          if (separator) Canvas.VLine(ar.Left - 1, ar.Top, ar.Bottom);
          ClipStep clip(Canvas, ar);
          for (int b = 0; b < fBands->Count(); ++b) {
            TChartBand& band = *fBands->Items(b);
            if (!band.Ready()) continue;
            const TRect rect{ar.Left, band.Bounds().Top, ar.Right, band.Bounds().Bottom};
            if (!shows(rect)) continue;
            if (OnDrawAxisLine)
              OnDrawAxisLine(*this, band, axis, Canvas, rect);
            else
              DefaultDrawAxisLine(band, axis, rect, Canvas);
          }
          fAxesOncePainted = true;
        }
      }

      // 8: the value grid of the first axis, then the time grid.
      if (fOptions.Contains(coShowGrid) && !fGridBounds.IsEmpty() && shows(fGridBounds)) {
        ClipStep clip(Canvas, fGridBounds);
        if (fAxes->Count() > 0 && fAxes->Items(0)->Visible() &&
            fAxes->Items(0)->Options().Contains(aoGrid)) {
          TAxisLine& axis = *fAxes->Items(0);
          for (int b = 0; b < fBands->Count(); ++b) {
            TChartBand& band = *fBands->Items(b);
            if (!band.Ready() || !shows(band.Bounds().Inflate(1, 1))) continue;
            if (OnDrawBandGrid)
              OnDrawBandGrid(*this, band, axis, Canvas, band.Bounds());
            else
              DefaultDrawBandGrid(band, axis, band.Bounds(), Canvas);
          }
        }
        PaintVerticalGrid(Canvas);
      }

      // 9: the next frame of a fade-in.
      if (fAnimationOpacity < 1) fAnimationOpacity = std::min(1.0, fAnimationOpacity + 0.05);

      // 10: every band's body and frame.
      for (int b = 0; b < fBands->Count(); ++b) {
        TChartBand& band = *fBands->Items(b);
        if (!band.Ready() || band.Bounds().IsEmpty()) continue;
        const TRect& bounds = band.Bounds();
        const TRect e{bounds.Left - 1, bounds.Top - 1, bounds.Right + 1, bounds.Bottom + 1};
        if (!shows(e.Inflate(1, 1))) continue;
        Canvas.AssignFont(ChartFont());
        Canvas.InitPen(frame, 1, psSolid);
        Canvas.InitBrush(frame);
        if (OnDrawBandBody) {
          ClipStep clip(Canvas, e);
          Canvas.PushLayer(bounds, fAnimationOpacity);
          struct LayerEnd {
            TTVCustomCanvas& c;
            ~LayerEnd() { c.PopLayer(); }
          } layerEnd{Canvas};
          OnDrawBandBody(*this, band, Canvas, bounds);
        }
        // Surfaces that stroke on pixel edges put the top and left sides one
        // pixel outside E: the frame's clip leaves room for them.
        ClipStep clip(Canvas, TRect{e.Left - 1, e.Top - 1, e.Right + 1, e.Bottom + 1});
        Canvas.InitPen(frame, 1, psSolid);
        Canvas.InitBrush(frame);
        Canvas.FrameRect(e);
      }
      if (!fScrlBounds.IsEmpty() && shows(fScrlBounds)) {
        ClipStep clip(Canvas, fScrlBounds);
        fRuller->DrawRuller(Canvas, fScrlBounds);
      }
    }

    // 11: the host's last word, then the ruler's handles over it.
    if (OnAfterPaint) OnAfterPaint(*this, Canvas, client);
    if (ItemCount() > 0 && !fScrlBounds.IsEmpty() && shows(fScrlBounds))
      fRuller->DrawHandles(fIsDragging, Canvas);
  } catch (...) {
    if (begun) Canvas.EndDraw();
    raw.Pen() = savedPen;
    raw.Brush() = savedBrush;
    throw;
  }
  Canvas.EndDraw();
  raw.Pen() = savedPen;
  raw.Brush() = savedBrush;
}

std::pair<std::uint8_t, std::uint8_t> TCustomTimeBandChart::VerticalGridMasks(int first,
                                                                              int last) const {
  TTimeStep step = fTimeStep;
  if (fItemSize <= 4.0 && step != tsMN1) step = static_cast<TTimeStep>(step + 1);
  switch (TimeStepInfo[step].Kind) {
    case u'D':
      return {tpMonth, tpWeek};
    case u'W':
      return {tpYear, tpMonth};
    case u'M':
      return {tpYear, tpYear};
    default: {
      // Intraday: grid points that do not start a day, if any is in view,
      // make days the major lines.
      // Only the grid's own points can be such (day starts carry tpGrid
      // too): the list of those, a few per screen, not every day in view.
      bool inner = false;
      if (fGrid >= 0) {
        const auto& grid = fFlagItems[4 + static_cast<std::size_t>(fGrid)];
        for (auto it = std::lower_bound(grid.begin(), grid.end(), first);
             it != grid.end() && *it <= last && !inner; ++it)
          inner = (TimePoints(*it) & (tpGrid | tpDay)) == tpGrid;
      }
      if (inner) return {tpDay, tpGrid};
      return {tpWeek, tpDay};
    }
  }
}

void TCustomTimeBandChart::PaintVerticalGrid(TTVCustomCanvas& Canvas) {
  const int first = ViewIndex(), last = std::min(LastIndex(), ItemCount() - 1);
  if (first > last || first < 0) return;
  const auto [major, minor] = VerticalGridMasks(first, last);
  struct Line {
    int x;
    bool major;
  };
  std::vector<Line> lines;
  const bool sparse = fItemSize < 1.0;
  // The first item at or right of pixel x, from i on.
  auto firstAt = [&](int i, int x) {
    int lo = i, hi = last + 1;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (ItemX(mid) >= x)
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  };
  for (int i = NextTimePoint(first, major | minor); i <= last;) {
    // i meets major or minor; whether it meets major, from the flag lists
    // (a few pages) rather than from the item (one far page each).
    const bool isMajor = NextTimePoint(i, major) == i;
    const int x = ItemX(i);
    if (sparse && !lines.empty() && x - lines.back().x < 4) {
      // Below one pixel per item lines would merge: keep one, the major.
      if (isMajor && !lines.back().major) lines.back() = {x, true};
    } else {
      lines.push_back({x, isMajor});
    }
    int next = i + 1;
    if (sparse && !lines.empty()) {
      // Points less than 4 pixels right of the last line change nothing but
      // a major one replacing a minor line: go straight past them, so that
      // the walk follows the pixels, not the days in view.
      const Line& back = lines.back();
      int skip = firstAt(next, back.x + 4);
      if (!back.major) skip = std::min(skip, NextTimePoint(next, major));
      next = std::max(next, skip);
    }
    i = NextTimePoint(next, major | minor);
  }
  const TColor grid = fColors->Get(TChartColors::GridColor);
  for (int pass = 0; pass < 2; ++pass) {
    const bool wantMajor = pass == 0;
    Canvas.InitPen(grid, 1, wantMajor ? psDash : psDot);
    for (const Line& l : lines) {
      if (l.major != wantMajor) continue;
      const TRect& target = Canvas.TargetRect();
      if (fCullPass && (l.x < target.Left - 2 || l.x > target.Right + 1)) continue;
      for (int b = 0; b < fBands->Count(); ++b) {
        const TChartBand& band = *fBands->Items(b);
        if (!band.Visible() || band.Bounds().IsEmpty()) continue;
        if (fCullPass && !Intersects(band.Bounds().Inflate(1, 1), target)) continue;
        Canvas.VLine(l.x, band.Bounds().Top, band.Bounds().Bottom);
      }
    }
  }
}

// --- default drawers
// -------------------------------------------------------------------------------

void TCustomTimeBandChart::DefaultDrawCaption(TTVCustomCanvas& Canvas, const TRect& Rect) {
  if (Caption().empty()) return;
  Canvas.AssignFont(ChartFont());
  TRect rect = Rect;
  std::string text = Caption();
  Canvas.TextRect(rect, text, TextFormat({tfCenter, tfNoPrefix, tfSingleLine, tfVerticalCenter}));
}

void TCustomTimeBandChart::DefaultDrawAxisLine(TChartBand& Band, TAxisLine& Axis, const TRect& Rect,
                                               TTVCustomCanvas& Canvas) {
  const int cy = fCharSize.cy;
  if (cy <= 0 || Rect.Height() < cy) return;
  const int axisIndex = Axis.Index();
  const TScale* scale = Band.GetScale(axisIndex);
  if (!scale) return;
  Canvas.AssignFont(ChartFont());
  TTextFormat format = TextFormat({tfNoPrefix, tfSingleLine});
  if (Axis.Layout() == alLeft) format.set(tfRight);
  int limit = Rect.Bottom;
  for (Extended v : GridValues(*scale)) {
    const int b = Band.ValueY(axisIndex, v) + cy / 2;
    if (limit < b) continue;  // would overlap the label below
    std::string text = FormatValue(Band, axisIndex, v);
    TRect rect{Rect.Left + 4, b - cy, Rect.Right - 4, b};
    Canvas.TextRect(rect, text, format);
    limit = b - cy;
  }
}

void TCustomTimeBandChart::DefaultDrawBandGrid(TChartBand& Band, TAxisLine& Axis, const TRect& Rect,
                                               TTVCustomCanvas& Canvas) {
  const TColor grid = fColors->Get(TChartColors::GridColor);
  Canvas.InitPen(grid, 1, psDot);
  Canvas.InitBrush(AverageColors(grid, fColors->Get(TChartColors::BackColor)));
  const int axisIndex = Axis.Index();
  const TScale* scale = Band.GetScale(axisIndex);
  if (!scale) return;
  const std::vector<Extended> values = GridValues(*scale);
  const bool stripes = Axis.Options().Contains(aoStripes);
  // A pass over part of the picture (see Paint) leaves out the rows it
  // cannot show, and draws the others only across it and a little more,
  // starting a whole number of dot periods in so that the dots stay put.
  int left = Rect.Left, right = Rect.Right;
  if (fCullPass) {
    const TRect& t = Canvas.TargetRect();
    const int period = detail::DotPeriod(Canvas.ClassType());
    if (period > 0 && t.Left - 4 > left) left += (t.Left - 4 - left) / period * period;
    if (period > 0) right = std::min(right, t.Right + 4);
  }
  auto row = [&](int y) {
    if (!fCullPass || RowShows(Canvas, y)) Canvas.Line(left, y, right, y);
  };
  for (std::size_t k = 0; k < values.size(); k += 2) {
    const Extended v = values[k];
    const Extended upper =
        k + 1 < values.size() ? values[k + 1] : std::min(v + scale->Shift, scale->Limit);
    const int y1 = Band.ValueY(axisIndex, v);
    const int y2 = Band.ValueY(axisIndex, upper);
    if (stripes) Canvas.FillRect(TRect{Rect.Left, std::min(y1, y2), Rect.Right, std::max(y1, y2)});
    row(y1);
    row(y2);
  }
}

void TCustomTimeBandChart::DefaultDrawTimeLine(TTVCustomCanvas& Canvas, const TRect& Rect) {
  const int first = ViewIndex(), last = std::min(LastIndex(), ItemCount() - 1);
  Canvas.InitPen(fColors->Get(TChartColors::GridColor), 1, psSolid);
  Canvas.DropBrush();
  if (first < 0 || first > last) return;

  // 1: the formats for the step and the zoom.
  std::string timeFormat = fTimeFormat, dateFormat = fDateFormat;
  std::uint8_t dateMask = tpDay;
  const bool small4 = fItemSize < 4, small8 = fItemSize < 8;
  switch (fTimeStep) {
    case tsM30:
    case tsH01:
      if (fTimeStep == tsM30 ? small4 : small8) {
        timeFormat = "dd";
        dateFormat = "mmm yy";
        dateMask = tpMonth;
      }
      break;
    case tsH04:
    case tsD01:
    case tsW01:
      timeFormat = "dd";
      dateFormat = small8 ? "mmm yy" : "mmmm yy";
      dateMask = tpMonth;
      break;
    case tsMN1:
      timeFormat = fItemSize >= 32 ? "mmmm" : small4 ? " " : "mmm";
      dateFormat = "yyyy";
      dateMask = tpYear;
      break;
    default:
      break;
  }
  const auto& settings = FormatSettingsLng().Dates;
  auto inside = [&](int x, int y) {
    return x >= Rect.Left && x < Rect.Right && y >= Rect.Top && y < Rect.Bottom;
  };

  // 2: the date row, right to left, the first visible item last.
  if (!fOptions.Contains(coSkipDate)) {
    Canvas.AssignFont(SmallChartFont());
    const int bottom = Rect.Bottom - 1, top = bottom - 2 * fCharSize.cy;
    const int dotWidth = LabelWidth(Canvas, true, ".");
    PrepareDateTexts(dateFormat);
    // The date points in view, visited from the right, then the first item.
    const std::size_t list = dateMask == tpDay ? 0 : dateMask == tpMonth ? 2 : 3;
    const auto& points = fFlagItems[list];
    const auto from = std::lower_bound(points.begin(), points.end(), first);
    auto next = std::upper_bound(from, points.end(), last);
    TRect lastDrawn{};
    // point: the item's place in points, or points.end() for the first
    // visible item when it is not a date point.
    auto visit = [&](int i, std::vector<std::int32_t>::const_iterator point) {
      const int x = ItemX(i);
      // A label at least as wide as "." would touch the last one: skip it
      // without measuring.
      if (!lastDrawn.IsEmpty() && x + 2 + dotWidth > lastDrawn.Left && x + 2 < lastDrawn.Right)
        return;
      const int w =
          point != points.end()
              ? DateLabelWidth(Canvas, list, static_cast<std::size_t>(point - points.begin()))
              : LabelWidth(Canvas, true, DateText(i) + ".");
      TRect rect{x + 2, top, x + 2 + w, bottom};
      if ((!lastDrawn.IsEmpty() && Intersects(rect, lastDrawn)) ||
          !inside(rect.Right - 1, rect.Bottom - 1))
        return;
      std::string text = DateText(i);
      Canvas.Line(x, top, x, bottom);
      Canvas.TextRect(rect, text, TextFormat({tfBottom, tfSingleLine}));
      lastDrawn = {x + 2, top, x + 2 + w, bottom};
    };
    while (next != from) {
      --next;
      visit(*next, next);
      // Points left of here that the quick test above would skip (as x only
      // falls, x + 2 stays left of the last label's right edge): straight
      // past them, so that the walk follows the labels, not the days.
      if (!lastDrawn.IsEmpty()) {
        const int limit = lastDrawn.Left - 2 - dotWidth;  // the largest x not skipped
        next = std::partition_point(from, next, [&](int i) { return ItemX(i) <= limit; });
      }
    }
    const auto firstPoint = std::lower_bound(points.begin(), points.end(), first);
    visit(first, firstPoint != points.end() && *firstPoint == first ? firstPoint : points.end());
  }

  // 3: the time row: ticks at least 4 pixels apart, labels at grid points.
  Canvas.AssignFont(ChartFont());
  // The grid points in view with their times: the day starts (which are
  // grid points too) merged with the grid's own points.
  struct Label {
    int index;
    std::int64_t ms;
  };
  std::vector<Label> labels;
  {
    const auto& days = fFlagItems[0];
    const std::size_t gridList = fGrid >= 0 ? 4 + static_cast<std::size_t>(fGrid) : 0;
    const auto& grid = fFlagItems[gridList];
    auto a =
        static_cast<std::size_t>(std::lower_bound(days.begin(), days.end(), first) - days.begin());
    auto b = fGrid >= 0 ? static_cast<std::size_t>(
                              std::lower_bound(grid.begin(), grid.end(), first) - grid.begin())
                        : grid.size();
    for (;;) {
      const int da = a < days.size() && days[a] <= last ? days[a] : -1;
      const int gb = fGrid >= 0 && b < grid.size() && grid[b] <= last ? grid[b] : -1;
      if (da < 0 && gb < 0) break;
      if (gb < 0 || (da >= 0 && da <= gb)) {
        labels.push_back({da, fFlagMs[0][a]});
        if (da == gb) ++b;
        ++a;
      } else {
        labels.push_back({gb, fFlagMs[gridList][b]});
        ++b;
      }
    }
  }
  if (timeFormat != fTimeTexts.format || !SameDateSettings(settings, fTimeTexts.settings) ||
      fTimeTexts.byMs.size() >= 8192) {
    fTimeTexts.byMs.clear();
    fTimeTexts.format = timeFormat;
    fTimeTexts.settings = settings;
  }
  // A label's text, formatted once per time while the format stays.
  auto timeText = [&](const Label& l) -> const std::string& {
    auto [it, added] = fTimeTexts.byMs.try_emplace(l.ms);
    if (added)
      it->second = platform::FormatDateTime(
          timeFormat, fItems[static_cast<std::size_t>(l.index)].Time, settings);
    return it->second;
  };
  auto label = labels.rbegin();
  const int underscore = LabelWidth(Canvas, false, "_");
  TRect lastDrawn{};
  static const std::string kNoText = "x";
  const std::string* lastText = &kNoText;
  int lastTick = std::numeric_limits<int>::max();
  int tick = last;  // the next item that gets a tick
  for (int i = last; i >= first;) {
    const int nextLabel = label != labels.rend() ? label->index : -1;
    if (i == tick) {
      const int x = ItemX(i);
      if (lastTick - x > 3) {
        Canvas.Line(x, Rect.Top, x, Rect.Top + 3);
        lastTick = x;
      }
      // Straight to the first item more than 3 pixels left of this tick
      // (first - 1 when none is): a search, as below one pixel per item
      // hundreds share a column.
      int lo = first, hi = i;  // the answer + 1 lies in lo..hi
      while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (lastTick - ItemX(mid) > 3)
          lo = mid + 1;
        else
          hi = mid;
      }
      tick = lo - 1;
    }
    if (i == nextLabel) {
      const std::string& text = timeText(*label);
      ++label;
      // A label at least as wide as "_" would reach into the last one drawn
      // (moving it into Rect only moves it further in): skip it unmeasured,
      // its text still the last label text.
      if (!lastDrawn.IsEmpty() && ItemX(i) + (underscore - underscore / 2) > lastDrawn.Left) {
        lastText = &text;
        const int nextLabelAfter = label != labels.rend() ? label->index : -1;
        const int next = std::max(tick, nextLabelAfter);
        if (next >= i) break;
        i = next;
        continue;
      }
      if (text != *lastText) {
        lastText = &text;
        const int x = ItemX(i);
        const int w = LabelWidth(Canvas, false, text + "_");
        TRect rect{x - w / 2, Rect.Top + 1, x - w / 2 + w, Rect.Top + 1 + fCharSize.cy};
        if (rect.Left < Rect.Left) {
          rect.Right += Rect.Left - rect.Left;
          rect.Left = Rect.Left;
        } else if (rect.Right > Rect.Right) {
          rect.Left -= rect.Right - Rect.Right;
          rect.Right = Rect.Right;
        }
        if (lastDrawn.IsEmpty() || !Intersects(rect, lastDrawn)) {
          Canvas.TextOut(rect.Left, Rect.Top, text);
          lastDrawn = rect;
        }
      }
    }
    const int nextLabelAfter = label != labels.rend() ? label->index : -1;
    const int next = std::max(tick, nextLabelAfter);
    if (next >= i) break;  // cannot happen; guards the walk
    i = next;
  }
}

}  // namespace tarvo::charts
