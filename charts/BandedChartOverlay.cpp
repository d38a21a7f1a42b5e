// The chart's overlays: the cross-hair with its value and time markers, and
// the band splitter, drawn over a copy of the window's pixels.
#include <algorithm>
#include <cmath>
#include <string>

#include "charts/BandedChart.h"
#include "platform/core/Colors.h"
#include "platform/ui/WindowServices.h"

namespace tarvo::charts {

namespace {

// Copies name, height and style, but takes the colour from the caller; the markers pass
// clInfoText.
platform::TFont ToFont(const TTarvoFont& font, TColor color) {
  platform::TFont f;
  f.Name = font.Name();
  f.Height = font.Height();
  f.Color = color;
  f.Style.set(platform::fsBold, font.Style().Contains(fsBold));
  f.Style.set(platform::fsItalic, font.Style().Contains(fsItalic));
  f.Style.set(platform::fsUnderline, font.Style().Contains(fsUnderline));
  f.Style.set(platform::fsStrikeOut, font.Style().Contains(fsStrikeOut));
  return f;
}

// Restores a raw canvas's pen or brush when an overlay is drawn.
template <class T, T& (TRawCanvas::*Get)()>
class Keep {
 public:
  // Copies the pen or brush through the getter and writes it back in the destructor, also when
  // drawing throws.
  explicit Keep(TRawCanvas& c) : fCanvas(c), fSaved((c.*Get)()) {}
  ~Keep() { (fCanvas.*Get)() = fSaved; }
  Keep(const Keep&) = delete;
  Keep& operator=(const Keep&) = delete;

 private:
  TRawCanvas& fCanvas;
  T fSaved;
};
using KeepPen = Keep<platform::TPen, &TRawCanvas::Pen>;
using KeepBrush = Keep<platform::TBrush, &TRawCanvas::Brush>;

}  // namespace

// --- markers ------------------------------------------------------------------------------------

void TCrossMarker::Show(TRawCanvas& Buffer) const {
  // An empty picture means Clear ran or the marker was never prepared, so nothing is copied.
  if (fPicture.Empty()) return;
  Buffer.BitBlt(fFrame.Left, fFrame.Top, fPicture.Width(), fPicture.Height(),
                const_cast<TGraphic&>(fPicture).Canvas(), 0, 0);
}

void TCrossMarker::Hide(TRawCanvas& Buffer) const {
  // Puts back the pixels that Prepare saved under the frame; without valid saved pixels the buffer
  // stays as it is.
  if (fPicture.Empty() || !fValidSaver) return;
  Buffer.BitBlt(fFrame.Left, fFrame.Top, fSaver.Width(), fSaver.Height(),
                const_cast<TGraphic&>(fSaver).Canvas(), 0, 0);
}

void TCrossMarker::Clear() {
  // After this, Show and Hide do nothing until the next Prepare.
  fFrame = {};
  fPicture.SetSize(0, 0);
  fSaver.SetSize(0, 0);
  fValidSaver = false;
}

// Sizes both bitmaps to the frame. When the area has been painted at least once, the buffer's
// pixels under the frame are saved first for Hide. The picture is then filled as an info box with
// a one-pixel border.
void TCrossMarker::Prepare(TRawCanvas& Buffer, bool valid) {
  const int w = std::max(0, fFrame.Width()), h = std::max(0, fFrame.Height());
  fPicture.SetSize(w, h);
  fSaver.SetSize(w, h);
  fValidSaver = valid;
  if (valid) fSaver.Canvas().BitBlt(0, 0, w, h, Buffer, fFrame.Left, fFrame.Top);
  TRawCanvas& c = fPicture.Canvas();
  c.Pen() = platform::TPen{clInfoText, 1, platform::psSolid, platform::pmCopy};
  c.Brush() = platform::TBrush{clInfoBk, platform::bsSolid};
  c.Rectangle(0, 0, w, h);
}

void TAxisMarker::Init(TRawCanvas& Buffer) {
  TCustomTimeBandChart& chart = fOwner;
  const int y = chart.fCrossPoint.Y;
  TChartBand* band = chart.FindBandByY(y);
  TAxisLine* axis = chart.fCrossAxis;
  // Clear leaves Show and Hide with nothing to do for a point outside every band or without a
  // visible axis.
  if (!band || !axis || !axis->Visible()) return Clear();
  const int index = axis->Index();
  if (index < 0 || index >= static_cast<int>(chart.fAxesBounds.size())) return Clear();
  Extended value = 0;
  band->AlignY(index, y, value);
  std::string text = chart.FormatValue(*band, index, value);
  const int cy = chart.fCharSize.cy;
  const TRect& ar = chart.fAxesBounds[static_cast<std::size_t>(index)];
  // The frame is one text line plus a pixel above and below, centred on y and inset 2 pixels in
  // the axis strip. With y 100 and cy 14, top is 93 and the frame runs from 92 to 108.
  const int top = y - cy / 2;
  fFrame = {ar.Left + 2, top - 1, ar.Right - 2, top + cy + 1};
  if (fFrame.Width() <= 0 || fFrame.Height() <= 0) return Clear();
  Prepare(Buffer, chart.fAxesOncePainted);
  TRawCanvas& c = fPicture.Canvas();
  c.Font() = ToFont(chart.Font(), clInfoText);
  c.Brush().Style = platform::bsClear;
  TRect r{2, 1, fFrame.Width() - 2, fFrame.Height() - 1};
  c.DrawText(text, r,
             platform::DT_SINGLELINE | platform::DT_NOPREFIX |
                 (axis->Layout() == alLeft ? platform::DT_RIGHT : platform::DT_LEFT));
}

void TTimeMarker::Init(TRawCanvas& Buffer) {
  TCustomTimeBandChart& chart = fOwner;
  const int index = chart.AlignX(chart.fCrossPoint.X);
  if (index < 0 || index >= chart.ItemCount()) return Clear();
  const char16_t kind = TimeStepInfo[chart.fTimeStep].Kind;
  const auto& settings = FormatSettingsLng().Dates;
  const TDateTime time = chart.GetTimeItems(index);
  // Month steps show the month and year, intraday steps the time, and other steps the date.
  const std::string format = kind == u'M'   ? std::string("mmmm yy")
                             : kind == u'T' ? chart.fTimeFormat
                                            : chart.fDateFormat;
  const std::string text = platform::FormatDateTime(format, time, settings);
  TRawCanvas& c = fPicture.Canvas();
  c.Font() = ToFont(chart.Font(), clInfoText);
  const int w = c.TextWidth(text);
  const int x = chart.ItemX(index);
  const TRect& t = chart.fTimeBounds;
  // The frame is centred on the item with 2 pixels each side. With x 10 and w 30 it starts at -7;
  // the shift below makes it 0 to 52, keeping its width.
  fFrame = {x - w / 2 - 2, t.Top, x - w / 2 + w + 2, t.Bottom};
  if (fFrame.Left < 0) {
    fFrame.Right -= fFrame.Left;
    fFrame.Left = 0;
  }
  if (fFrame.Width() <= 0 || fFrame.Height() <= 0) return Clear();
  Prepare(Buffer, chart.fTimeOncePainted);
  c.Font() = ToFont(chart.Font(), clInfoText);
  c.Brush().Style = platform::bsClear;
  const TRect inner{1, 1, fFrame.Width() - 1, fFrame.Height() - 1};
  // The main text takes the first text line of the frame.
  TRect top{inner.Left, inner.Top, inner.Right,
            std::min(inner.Bottom, inner.Top + chart.fCharSize.cy)};
  c.DrawText(text, top, platform::DT_SINGLELINE | platform::DT_BOTTOM | platform::DT_CENTER);
  // A second, smaller line at the bottom shows the date for intraday steps and the year for the
  // others.
  if (kind != u'M' && !chart.fOptions.Contains(coSkipDate)) {
    const std::string date =
        platform::FormatDateTime(kind == u'T' ? chart.fDateFormat : "yyyy", time, settings);
    c.Font() = ToFont(chart.fSmallFont, clInfoText);
    TRect whole = inner;
    c.DrawText(date, whole, platform::DT_SINGLELINE | platform::DT_BOTTOM | platform::DT_CENTER);
  }
}

// --- the chart's overlays
// -------------------------------------------------------------------------

void TCustomTimeBandChart::SetCrossAxis(TAxisLine* value) {
  // Null is accepted and turns the cross axis off; any other value must be one of fAxes.
  if (value) {
    bool found = false;
    for (int i = 0; i < fAxes->Count() && !found; ++i) found = fAxes->Items(i) == value;
    if (!found) throw EChartError("CrossAxis must exist");
  }
  fCrossAxis = value;
}

TChartBand* TCustomTimeBandChart::FindBandByY(int Y) const {
  for (int i = 0; i < fBands->Count(); ++i) {
    TChartBand* band = fBands->Items(i);
    // Both edges count, so a Y on an edge shared by two bands finds the earlier band.
    if (band->Ready() && band->Bounds().Top <= Y && Y <= band->Bounds().Bottom) return band;
  }
  return nullptr;
}

void TCustomTimeBandChart::RenderCross(TRawCanvas& Canvas, bool Show) {
  if (IsDesigning() || !fOptions.Contains(coShowCross) || fEditing || !fCrossShown ||
      ItemCount() == 0)
    return;
  {
    KeepPen keep(Canvas);
    // An XOR pen with white inverts the pixels, so drawing the same lines again at the same
    // fCrossPoint restores them. Hiding therefore needs the point at which the lines were shown.
    Canvas.Pen() = platform::TPen{0xFFFFFF, 1, platform::psSolid, platform::pmXor};
    Canvas.MoveTo(fCrossPoint.X, fBodyBounds.Top);
    Canvas.LineTo(fCrossPoint.X, fBodyBounds.Bottom);
    Canvas.MoveTo(fBodyBounds.Left, fCrossPoint.Y);
    Canvas.LineTo(fBodyBounds.Right, fCrossPoint.Y);
  }
  // The markers are shown after the lines, so they cover them. Hiding blits the pixels saved
  // before either was drawn.
  for (TCrossMarker* m : {static_cast<TCrossMarker*>(fAxisMarker.get()),
                          static_cast<TCrossMarker*>(fTimeMarker.get())}) {
    if (Show)
      m->Show(Canvas);
    else
      m->Hide(Canvas);
  }
}

void TCustomTimeBandChart::RenderSplitter(TRawCanvas& Canvas, bool Show) {
  if (IsDesigning() || !fSplitterShown || ItemCount() == 0) return;
  const TRect& r = fSplitterRect;
  if (r.Width() <= 0 || r.Height() <= 0) return;
  KeepBrush keep(Canvas);
  if (Show) {
    // A checkerboard: set bits white, clear bits black.
    platform::TBrush brush{0xFFFFFF, platform::bsPattern, {}, 0x000000};
    for (std::size_t i = 0; i < brush.Pattern.size(); ++i) brush.Pattern[i] = i % 2 ? 0x5A : 0xA5;
    Canvas.Brush() = brush;
  } else {
    // Hiding paints the splitter's strip with the background colour, or clBackground when the
    // chart is monochrome.
    Canvas.Brush() = platform::TBrush{
        fMonochrome ? clBackground : fColors->Get(TChartColors::BackColor), platform::bsSolid};
  }
  Canvas.FillRect(r);
}

void TCustomTimeBandChart::UpdateDynamicElements(TPoint Point, bool HideOnly) {
  // Nothing can be drawn on a locked workstation's desktop.
  if (IsDesigning() || !HandleAllocated() || !platform::InteractiveDesktopAvailable()) return;
  const TRect client = ClientRect();
  if (client.IsEmpty()) return;
  // Nothing shown and nothing to show: the window stays as it is, without
  // the two copies of the whole client area.
  // Over a ruler handle (the cursor follows it).
  const bool overHandle =
      !HideOnly && !fScrlBounds.IsEmpty() &&
      (fRuller->LeftHandleRect().Contains(Point) || fRuller->RightHandleRect().Contains(Point));
  // Overlays are wanted only with the mouse inside, no view drag in progress and at least one
  // item, over the body or during a resize.
  const bool wanted = !HideOnly && fMouseInside && fIsDragging == dNone && ItemCount() > 0 &&
                      (fBodyBounds.Contains(Point) || fResizing);
  if (!fCrossShown && !fSplitterShown && !wanted) {
    // Only the handle highlight changes here; nothing is drawn.
    fRLDraggerHL = overHandle;
    return;
  }
  const bool splitterWasShown = fSplitterShown;
  // This runs after DrawOnWindow returns, and brings the cursor back when the splitter has just
  // gone.
  struct AfterSplitter {
    TCustomTimeBandChart& chart;
    bool wasShown;
    ~AfterSplitter() {
      if (wasShown && !chart.fSplitterShown) chart.CheckCursor();
    }
  } afterSplitter{*this, splitterWasShown};
  DrawOnWindow([&](TRawCanvas& window) {
    // 1: a copy of the window's pixels.
    TRawCanvas& buffer = BufferKeeper().Acquire(client.Right, client.Bottom);
    buffer.BitBlt(0, 0, client.Right, client.Bottom, window, 0, 0);
    // The destructor copies the buffer to the window on every return from the lambda, the early
    // ones included.
    struct CopyBack {
      TRawCanvas& window;
      TRawCanvas& buffer;
      TRect client;
      ~CopyBack() { window.BitBlt(0, 0, client.Right, client.Bottom, buffer, 0, 0); }
    } copyBack{window, buffer, client};
    // 2: off with what is shown.
    if (fCrossShown) {
      RenderCross(buffer, false);
      fCrossShown = false;
      fCrossPoint = {-1, -1};
    }
    if (fSplitterShown) {
      RenderSplitter(buffer, false);
      fSplitterShown = false;
    }
    // 3: on again where the mouse is.
    fRLDraggerHL = overHandle;
    if (!wanted) return;
    if (!fBodyBounds.Contains(Point) && !fResizing) return;
    for (int i = 0; i < fBands->Count(); ++i) {
      TChartBand& band = *fBands->Items(i);
      if (!band.Ready()) continue;
      const TRect& b = band.Bounds();
      // During a resize, the splitter is drawn once at fSplitterRect, which Paint keeps just below
      // the resized band.
      if (fResizing) {
        if (!fSplitterShown) {
          fSplitterShown = true;
          RenderSplitter(buffer, true);
        }
        return;
      }
      // The bands are checked in order, so the first ready band holding X and with a bottom below
      // Y decides.
      if (Point.X < b.Left || Point.X >= b.Right || Point.Y >= b.Bottom) continue;
      // A point strictly below the band's top gets the cross-hair, with its X snapped to the
      // nearest item's centre.
      if (b.Top < Point.Y) {
        if (fOptions.Contains(coShowCross) && !fEditing) {
          fCrossPoint = {ItemX(AlignX(Point.X)), Point.Y};
          if (!fCrossShown) {
            fCrossShown = true;
            fAxisMarker->Init(buffer);
            fTimeMarker->Init(buffer);
            RenderCross(buffer, true);
          }
        }
        return;
      }
      // The 3 pixels above a band's top form the gap holding the splitter. The nearest visible
      // band above it is the one to resize.
      if (b.Top - 3 <= Point.Y && Point.Y <= b.Top && i > 0) {
        TChartBand* above = nullptr;
        for (int j = i - 1; j >= 0 && !above; --j)
          if (fBands->Items(j)->Visible()) above = fBands->Items(j);
        if (!above) continue;
        // The splitter is 2 pixels high, from 3 to 1 pixel above the lower band's top.
        fSplitterRect = {b.Left, b.Top - 3, b.Right, b.Top - 1};
        fResizingBand = above;
        if (!fSplitterShown) {
          fSplitterShown = true;
          RenderSplitter(buffer, true);
        }
        return;
      }
    }
  });
}

// --- hints ---------------------------------------------------------------------------------------

std::string TCustomTimeBandChart::GetTimeHint(int Index) const {
  if (Index < 0 || Index >= ItemCount()) return {};
  const TDateTime time = fItems[static_cast<std::size_t>(Index)].Time;
  // A zero time means no time, so there is no hint.
  if (time == 0) return {};
  const auto& settings = FormatSettingsLng().Dates;
  switch (TimeStepInfo[fTimeStep].Kind) {
    case u'D':
      return platform::FormatDateTime(fDateFormat, time, settings);
    case u'M':
      return platform::FormatDateTime("mm/yy", time, settings);
    case u'T':
      // At a day start, an intraday hint shows the date and the time on two lines.
      if ((TimePoints(Index) & tpDay) && !fOptions.Contains(coSkipDate))
        return platform::FormatDateTime(fDateFormat, time, settings) + "\r" +
               platform::FormatDateTime(fTimeFormat, time, settings);
      return platform::FormatDateTime(fTimeFormat, time, settings);
    default:
      return {};
  }
}

platform::TFont TCustomTimeBandChart::HintFont() const {
  platform::TFont f;
  f.Name = ChartHintFontName;
  f.Height = Font().Height();
  f.Color = clInfoText;
  return f;
}

bool TCustomTimeBandChart::GetHintInfo(platform::THintInfo& info, TPoint p) {
  TChartBand* band = FindBandByY(p.Y);
  if (!band) return false;
  const int index = AlignX(p.X);
  // -1 means no cross axis, and then no value is looked up.
  const int axis = fCrossAxis ? fCrossAxis->Index() : -1;
  Extended value = 0;
  if (fCrossAxis) band->AlignY(axis, p.Y, value);
  std::string hint;
  // A handler decides the text alone, even when it leaves it empty.
  if (OnGetBandHint)
    OnGetBandHint(*this, *band, fCrossAxis, p, index, value, hint);
  else if (fCrossAxis && index >= 0 && index < ItemCount())
    hint = GetTimeHint(index) + "\r" + FormatValue(*band, axis, value);
  if (hint.empty()) return false;

  auto round = [](double v) { return static_cast<int>(std::nearbyint(v)); };
  TRect r;
  // The cursor rectangle is one item wide. With ItemX 100, fItemHalf 3 and fItemSize 6, it spans
  // 97 to 103.
  r.Right = (index >= 0 && index < ItemCount() ? ItemX(index) : p.X) + round(fItemHalf);
  r.Left = r.Right - round(fItemSize);
  double step = fItemHalf;
  if (fCrossAxis && band->HasScales())
    if (const TScale* scale = band->GetScale(axis)) {
      const double s = static_cast<double>(scale->Scale);
      // Example: Decimals -1 with Scale 10 gives a step of 5, so the rectangle spans p.Y - 5 to
      // p.Y + 10.
      step = scale->Decimals < 0 ? s / 2
                                 : s / (2 * static_cast<double>(TScale::Power10(scale->Decimals)));
    }
  r.Top = p.Y - round(step);
  r.Bottom = p.Y + round(2 * step);
  // A step that rounds to 0 would make an empty rectangle; it is kept one pixel high.
  if (r.Bottom == r.Top) r.Bottom = r.Top + 1;
  const TPoint origin = ClientToScreen({0, 0});
  const TPoint screen = ClientToScreen(p);
  info.Text = hint;
  // The hint is placed 20 pixels below the pointer, in screen coordinates.
  info.Position = {screen.X, screen.Y + 20};
  // Moved by the client origin, so the rectangle is in screen coordinates like Position.
  info.CursorRect = r.Offset(origin.X, origin.Y);
  info.HideTimeoutMs = kBandHintHidePause;
  info.Font = HintFont();
  return true;
}

}  // namespace tarvo::charts
