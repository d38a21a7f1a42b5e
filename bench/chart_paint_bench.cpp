// Chart painting on a full-HD window, on each drawing back end, in one run:
// a candle band and a volume band drawn by the chart's series drawers, two
// axes, the value and time grids and the time line, repainted whole through
// the window (the shared buffer, the surface, the copy to the window).
//
//   - 1e6 against 1e3 candles at 8 pixels per item, and with every item in
//     view (ItemSize = EffectiveMinItemSize): the cost must follow the
//     pixels, not the items (target: at most 1.25 times);
//   - one frame of 1e6 candles at 8 pixels per item against the same
//     primitives, recorded by a surface passed to PaintTo, drawn straight
//     with Cairo and Pango (target: at most 1.5 times). The reference draws
//     what a careful direct user would: crisp one-pixel strokes on pixel
//     centres, antialiasing only for diagonals, one text layout reused.
//
// Run: build/default/bin/chart_paint_bench
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/HeadlessDesktop.h"
#include "bench/RatioReporter.h"
#include "charts/BandedChart.h"
#include "draw/tvCanvasGDI.h"
#include "platform/core/DateTime.h"
#include "platform/ui/WindowSystem.h"

namespace {

using namespace tarvo::charts;
using tarvo::TColor;
using tarvo::TComponent;
using tarvo::TComponentPtr;
using tarvo::TTVCustomCanvas;
namespace platform = tarvo::platform;
using platform::TPoint;
using platform::TRect;

// Size of the full-HD window. Both the chart bounds and the Cairo reference surface use it, so
// both sides cover the same pixel count.
constexpr int kWidth = 1920, kHeight = 1080;

// Five-minute candles of a random walk, with volumes, as the host keeps them.
struct Series {
  // Fill takes the (time, close) pairs. The five series hold per-item values that the range
  // callback and the band drawers read by item index.
  std::vector<TTimePrice> items;
  TSeriesMinMax open, high, low, close, volume;

  // A random walk, traced per item: open is the previous close, and close is that price moved by a
  // step in [-1, 1] but never below 1. High adds another |step| above max(open, close) and low
  // subtracts one below min(open, close), so low <= open, close <= high for every item. Volume
  // falls in [1, 1001].
  explicit Series(int count) {
    // A fixed seed, with the same number of draws per item in the same order, makes the 1000-item
    // series exactly the first 1000 items of the 1e6 one, and both are the same in every run.
    std::mt19937 random(20261213);
    std::uniform_real_distribution<double> step(-1.0, 1.0);
    std::vector<double> o, h, l, c, v;
    for (auto* a : {&o, &h, &l, &c, &v}) a->resize(static_cast<std::size_t>(count));
    items.resize(static_cast<std::size_t>(count));
    const TDateTime start = platform::EncodeDate(2010, 1, 4);
    double price = 100;
    for (std::size_t i = 0; i < items.size(); ++i) {
      o[i] = price;
      price = std::max(1.0, price + step(random));
      c[i] = price;
      h[i] = std::max(o[i], c[i]) + std::fabs(step(random));
      l[i] = std::min(o[i], c[i]) - std::fabs(step(random));
      v[i] = 1 + std::fabs(step(random)) * 1000;
      // Each item is 5/1440 later than the one before, so item 12 lies 60/1440 after start.
      items[i] = {start + static_cast<double>(i) * 5 / 1440.0, c[i]};
    }
    open.Assign(o);
    high.Assign(h);
    low.Assign(l);
    close.Assign(c);
    volume.Assign(v);
  }
};

// Both series are function-local statics, built together on the first call and shared by every
// benchmark after that. Any count other than 1000 gets the 1e6 series.
const Series& SeriesOf(int count) {
  static const Series small(1000), large(1000000);
  return count == 1000 ? small : large;
}

// A chart of the series on a headless desktop of its own, installed while
// the chart lives.
struct Bench : tarvo::bench::HeadlessDesktop {
  TComponentPtr<TTimeBandChart> chart;
  // Refers to one of the statics in SeriesOf, so it outlives every Bench.
  const Series& series;

  // The constructor ends with a first Repaint. Since each Bench is built before its timed loop,
  // that first paint is never timed.
  Bench(int count, bool allInView) : series(SeriesOf(count)) {
    chart = TComponent::CreateUnowned<TTimeBandChart>();
    chart->SetBounds(0, 0, kWidth, kHeight);
    // Text is drawn white. The Cairo reference clears its surface to colour 0 before replaying.
    chart->Font().SetColor(0xFFFFFF);
    chart->Bands().AddItem()->SetAlign(baAutoBelow);
    chart->Axes().AddItem()->SetLayout(alLeft);
    // Band 0 spans from the lowest low to the highest high of items lo..hi, with two decimals. Any
    // other band spans from 0 to the largest volume, with none. If a Range call returns false, min
    // and max keep the values the chart passed in.
    chart->OnGetBandRange = [this](TCustomTimeBandChart&, TChartBand& band, TAxisLine&, int lo,
                                   int hi, Extended& min, Extended& max, int& decimals) {
      double a = 0, b = 0, c = 0, d = 0;
      if (band.Index() == 0) {
        // Only a (min of lows) and d (max of highs) are used; b and c only receive the other ends.
        if (series.low.Range(lo, hi, a, b) && series.high.Range(lo, hi, c, d)) {
          min = a;
          max = d;
        }
        decimals = 2;
      } else {
        // The lower bound is forced to 0 whatever the volumes are, so bars are measured from the
        // band's bottom.
        if (series.volume.Range(lo, hi, a, b)) max = b;
        min = 0;
        decimals = 0;
      }
    };
    chart->OnGetAxisWidth = [](TCustomTimeBandChart&, TChartBand&, TAxisLine&, int& width) {
      // A fixed 56-pixel axis, so the plot width does not depend on label text.
      width = 56;
    };
    chart->OnDrawBandBody = [this](TCustomTimeBandChart& c, TChartBand& band,
                                   TTVCustomCanvas& canvas, const TRect&) {
      // Band index 0 gets candles and any other index gets volumes, all drawn from the same
      // series.
      if (band.Index() == 0)
        c.DrawCandles(canvas, band, 0, series.open, series.high, series.low, series.close);
      else
        c.DrawVolumes(canvas, band, 0, series.volume, series.open, series.close);
    };
    chart->HandleNeeded();
    chart->Fill(series.items);
    // Both sizes are set to the chart's effective minimum, to put every item in view as the file
    // header describes.
    if (allInView) {
      chart->SetMinItemSize(chart->EffectiveMinItemSize());
      chart->SetItemSize(chart->EffectiveMinItemSize());
    } else {
      // 8 pixels per item, so the 1e3 and 1e6 charts show about the same number of items. The
      // items_in_view counter reports the count.
      chart->SetItemSize(8);
    }
    Repaint();
  }
  // Invalidating the whole chart and then calling UpdateWindow makes each call a complete repaint
  // through the window path, run before it returns.
  void Repaint() {
    chart->InvalidateChart();
    desktop.UpdateWindow(chart->Handle());
  }
};

// --- the window repaint on each back end ---------------------------------------------

void Repaint(benchmark::State& state, tarvo::TGraphicsKind kind, int count, bool allInView) {
  // The back end is chosen before the chart is built. The inner scope destroys the Bench before
  // the default back end is restored.
  tarvo::InitGraphicsKind(kind);
  {
    Bench b(count, allInView);
    for (auto _ : state) b.Repaint();
    // The count of items actually in view. For example, ViewIndex 999760 and LastIndex 999999 give
    // 240.
    state.counters["items_in_view"] = b.chart->LastIndex() - b.chart->ViewIndex() + 1;
  }
  tarvo::InitGraphicsKind(tarvo::gkDefault);
}

// --- the reference: the recorded primitives through Cairo and Pango ----------------------

// What a paint pass asks of its surface, in order (still drawn on the GDI
// surface underneath, so that text measures as it would).
struct Op {
  enum Kind {
    Pen,
    Brush,
    NoBrush,
    Font,
    Move,
    LineTo,
    Rect,
    Frame,
    Fill,
    Poly,
    Text,
    Box,
    Clip,
    Unclip
  };
  // Each kind uses only some of the fields; the rest keep these defaults.
  explicit Op(Kind k) : kind(k) {}
  Kind kind;
  TColor color = 0;
  int width = 1;
  platform::TPenStyle style = platform::psSolid;
  TRect rect{};
  TPoint point{};
  std::vector<TPoint> points;
  std::string text;
  tarvo::TTextFormat format;
  std::string face;
  double size = 11;
};

// Each override records one Op and then forwards to the GDI canvas. The bitmap is therefore really
// painted, and text is measured as in a normal pass.
class Recorder : public tarvo::TTVCanvasGDI {
 public:
  using TTVCanvasGDI::TTVCanvasGDI;
  std::vector<Op> ops;

  // The alpha value is not recorded, so the reference draws every pen opaque.
  void InitPenAlpha(TColor c, std::uint8_t a, int w, platform::TPenStyle s) override {
    Op op{Op::Pen};
    op.color = c;
    op.width = w;
    op.style = s;
    ops.push_back(std::move(op));
    TTVCanvasGDI::InitPenAlpha(c, a, w, s);
  }
  void InitBrushAlpha(TColor c, std::uint8_t a) override {
    Op op{Op::Brush};
    op.color = c;
    ops.push_back(std::move(op));
    TTVCanvasGDI::InitBrushAlpha(c, a);
  }
  void DropBrush() override {
    ops.push_back(Op{Op::NoBrush});
    TTVCanvasGDI::DropBrush();
  }
  void AssignFont(const platform::TFont& f) override {
    Op op{Op::Font};
    op.color = f.Color;
    op.face = f.Name;
    // A negative Height is used by its magnitude and a positive one is scaled by 0.8. For example,
    // -13 gives 13 and 15 gives 12.
    op.size = f.Height < 0 ? -f.Height : f.Height * 0.8;
    ops.push_back(std::move(op));
    TTVCanvasGDI::AssignFont(f);
  }
  void MoveTo(int x, int y) override {
    Op op{Op::Move};
    op.point = {x, y};
    ops.push_back(std::move(op));
    TTVCanvasGDI::MoveTo(x, y);
  }
  // Recorded as a Move followed by a LineTo, so the replay strokes it like any other line. The
  // MoveTo call goes through this class's override and so records the Move itself.
  void VLine(int x, int top, int bottom) override {
    MoveTo(x, top);
    Op op{Op::LineTo};
    op.point = {x, bottom};
    ops.push_back(std::move(op));
    TTVCanvasGDI::VLine(x, top, bottom);
  }
  // Rect, Frame, Fill and Clip all record only their kind and rectangle, through Shape.
  void Rectangle(const TRect& r) override {
    Shape(Op::Rect, r, [&] { TTVCanvasGDI::Rectangle(r); });
  }
  void FrameRect(const TRect& r) override {
    Shape(Op::Frame, r, [&] { TTVCanvasGDI::FrameRect(r); });
  }
  void FillRect(const TRect& r) override {
    Shape(Op::Fill, r, [&] { TTVCanvasGDI::FillRect(r); });
  }
  void TextOut(int x, int y, std::string_view t) override {
    Op op{Op::Text};
    op.point = {x, y};
    op.text = t;
    ops.push_back(std::move(op));
    TTVCanvasGDI::TextOut(x, y, t);
  }
  // The Op is filled before the base call, so it holds the caller's r and t even though both are
  // passed by non-const reference.
  void TextRect(TRect& r, std::string& t, const tarvo::TTextFormat& f) override {
    Op op{Op::Box};
    op.rect = r;
    op.text = t;
    op.format = f;
    ops.push_back(std::move(op));
    TTVCanvasGDI::TextRect(r, t, f);
  }
  using TTVCanvasGDI::TextRect;
  void IntersectClipRect(const TRect& r) override {
    Shape(Op::Clip, r, [&] { TTVCanvasGDI::IntersectClipRect(r); });
  }
  void SelectClipRgn() override {
    ops.push_back(Op{Op::Unclip});
    TTVCanvasGDI::SelectClipRgn();
  }

 protected:
  // The end point is recorded here. The replay draws from the last Move or LineTo point, which
  // matches the canvas's current position.
  void DoLineTo(int x, int y) override {
    Op op{Op::LineTo};
    op.point = {x, y};
    ops.push_back(std::move(op));
    TTVCanvasGDI::DoLineTo(x, y);
  }
  // high is the last index, so high + 1 points are copied; high 3 records four points.
  void DoPolyline(std::span<const TPoint> p, int high) override {
    Op op{Op::Poly};
    op.points.assign(p.begin(), p.begin() + high + 1);
    ops.push_back(std::move(op));
    TTVCanvasGDI::DoPolyline(p, high);
  }

 private:
  template <class F>
  void Shape(Op::Kind kind, const TRect& r, F draw) {
    Op op{kind};
    op.rect = r;
    ops.push_back(std::move(op));
    draw();
  }
};

// The primitives of one frame of 1e6 candles at 8 pixels per item.
const std::vector<Op>& Frame() {
  // Recorded once, on the first call, from a GDI paint of 1e6 candles at 8 pixels per item. Every
  // BM_CairoFrame pass replays the same list, and the default back end is restored afterwards.
  static const std::vector<Op> ops = [] {
    tarvo::InitGraphicsKind(tarvo::gkGDI);
    Bench b(1000000, false);
    platform::TBitmap bitmap(kWidth, kHeight);
    Recorder recorder(bitmap.Canvas(), bitmap.Image().Bounds(), false);
    b.chart->PaintTo(recorder);
    tarvo::InitGraphicsKind(tarvo::gkDefault);
    return recorder.ops;
  }();
  return ops;
}

void Source(cairo_t* cr, TColor c) {
  // The RGB value holds red in the low byte, green in the next and blue in the third; 0x0000FF
  // gives pure red.
  const TColor rgb = tarvo::ColorToRGB(c);
  cairo_set_source_rgb(cr, (rgb & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                       ((rgb >> 16) & 0xFF) / 255.0);
}

// The Pango context, layout and font description are created once, outside the timing. Each pass
// creates a fresh Cairo context, clears the surface to colour 0, and replays the ops while
// tracking the pen, brush, text colour, fill flag and current point.
void BM_CairoFrame(benchmark::State& state) {
  const std::vector<Op>& ops = Frame();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(map);
  pango_cairo_context_set_resolution(context, 96);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_new();
  std::size_t primitives = 0;
  for (auto _ : state) {
    cairo_t* cr = cairo_create(surface);
    // Starting each pass with width 1 and no antialiasing gives the crisp one-pixel strokes the
    // reference aims for.
    cairo_set_line_width(cr, 1);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    Source(cr, 0);
    cairo_paint(cr);
    TColor pen = 0, brush = 0, text = 0;
    bool filled = true;
    TPoint at{};
    // Counts drawing ops only. State changes, clips and empty polylines are not counted.
    primitives = 0;
    for (const Op& op : ops) {
      switch (op.kind) {
        case Op::Pen: {
          pen = op.color;
          // A width of 0 or less is stroked as 1.
          cairo_set_line_width(cr, std::max(1, op.width));
          // psDash strokes 6 pixels on and 2 off, and psDot 1 on and 1 off. Every other style is
          // solid.
          static const double dash[] = {6, 2}, dot[] = {1, 1};
          if (op.style == platform::psDash)
            cairo_set_dash(cr, dash, 2, 0);
          else if (op.style == platform::psDot)
            cairo_set_dash(cr, dot, 2, 0);
          else
            cairo_set_dash(cr, nullptr, 0, 0);
          break;
        }
        case Op::Brush:
          brush = op.color;
          filled = true;
          break;
        case Op::NoBrush:
          filled = false;
          break;
        case Op::Font:
          text = op.color;
          pango_font_description_set_family(font, op.face.c_str());
          pango_font_description_set_absolute_size(font, op.size * PANGO_SCALE);
          pango_layout_set_font_description(layout, font);
          break;
        case Op::Move:
          at = op.point;
          break;
        case Op::LineTo:
          Source(cr, pen);
          // Adding 0.5 puts a one-pixel stroke on pixel centres so it covers exactly one column or
          // row. A line from (10, 5) to (10, 20) runs along x = 10.5.
          cairo_move_to(cr, at.X + 0.5, at.Y + 0.5);
          cairo_line_to(cr, op.point.X + 0.5, op.point.Y + 0.5);
          cairo_stroke(cr);
          at = op.point;
          ++primitives;
          break;
        case Op::Rect:
        case Op::Fill:
          // The fill uses the brush unless a NoBrush came after the last Brush.
          if (filled) {
            Source(cr, brush);
            cairo_rectangle(cr, op.rect.Left, op.rect.Top, op.rect.Width(), op.rect.Height());
            cairo_fill(cr);
          }
          // Only Rect is outlined, with the pen. Insetting by half a pixel and shrinking by one
          // keeps the stroke inside: a rectangle from 0 to 10 is outlined from 0.5 to 9.5.
          if (op.kind == Op::Rect) {
            Source(cr, pen);
            cairo_rectangle(cr, op.rect.Left + 0.5, op.rect.Top + 0.5, op.rect.Width() - 1,
                            op.rect.Height() - 1);
            cairo_stroke(cr);
          }
          ++primitives;
          break;
        case Op::Frame:
          // A frame is stroked in the brush colour and always solid, whatever dash the pen set.
          Source(cr, brush);
          cairo_set_dash(cr, nullptr, 0, 0);
          cairo_rectangle(cr, op.rect.Left + 0.5, op.rect.Top + 0.5, op.rect.Width() - 1,
                          op.rect.Height() - 1);
          cairo_stroke(cr);
          ++primitives;
          break;
        case Op::Poly:
          if (op.points.empty()) break;
          Source(cr, pen);
          // Antialiasing is switched on only for polylines, which carry the diagonals, and off
          // again right after.
          cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
          cairo_move_to(cr, op.points[0].X + 0.5, op.points[0].Y + 0.5);
          for (std::size_t i = 1; i < op.points.size(); ++i)
            cairo_line_to(cr, op.points[i].X + 0.5, op.points[i].Y + 0.5);
          cairo_stroke(cr);
          cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
          ++primitives;
          break;
        case Op::Text:
        case Op::Box: {
          // The one layout is reused, with only its text replaced for each op.
          pango_layout_set_text(layout, op.text.data(), static_cast<int>(op.text.size()));
          double x = op.point.X, y = op.point.Y;
          if (op.kind == Op::Box) {
            int w = 0, h = 0;
            pango_layout_get_pixel_size(layout, &w, &h);
            const TRect& r = op.rect;
            // Box text is placed by its format flags: centred, right-aligned, or else left, and
            // likewise vertically. For example, a 100-pixel-wide rectangle with 40-pixel text
            // centred starts at Left + 30.
            x = op.format.test(tarvo::tfCenter)  ? r.Left + (r.Width() - w) / 2
                : op.format.test(tarvo::tfRight) ? r.Right - w
                                                 : r.Left;
            y = op.format.test(tarvo::tfVerticalCenter) ? r.Top + (r.Height() - h) / 2
                : op.format.test(tarvo::tfBottom)       ? r.Bottom - h
                                                        : r.Top;
          }
          Source(cr, text);
          cairo_move_to(cr, x, y);
          pango_cairo_show_layout(cr, layout);
          ++primitives;
          break;
        }
        // Saves the state and intersects the clip with the rectangle. Unclip then removes all
        // clipping.
        case Op::Clip:
          cairo_save(cr);
          cairo_rectangle(cr, op.rect.Left, op.rect.Top, op.rect.Width(), op.rect.Height());
          cairo_clip(cr);
          break;
        case Op::Unclip:
          cairo_reset_clip(cr);
          break;
      }
    }
    // Flushing the surface and passing its data to DoNotOptimize keeps the drawing from being
    // optimised away.
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  }
  // Reports the count from the last pass; every pass replays the same ops.
  state.counters["primitives"] = static_cast<double>(primitives);
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(context);
  cairo_surface_destroy(surface);
}

struct BackEndName {
  tarvo::TGraphicsKind kind;
  const char* name;
};
// Every back end here gets the four Repaint variants and a comparison with the Cairo reference.
constexpr BackEndName kBackEnds[] = {
    {tarvo::gkGDI, "GDI"}, {tarvo::gkGDIPlus, "GDIPlus"}, {tarvo::gkD2D, "D2D"}};

// For example, ("GDI", 1000000, false) gives "BM_Repaint/GDI/1000000/item8". The same function
// names both the registrations and the pairs, so the two always match.
std::string RepaintName(const char* backEnd, int count, bool allInView) {
  return std::string("BM_Repaint/") + backEnd + "/" + std::to_string(count) +
         (allInView ? "/all" : "/item8");
}

}  // namespace

int main(int argc, char** argv) {
  // The toolkit's own faces, so that both sides shape the same fonts.
  setenv("FONTCONFIG_FILE", TARVO_FONTS_CONF, 0);
  // Each pair is (measured, reference), in the form RunWithRatios takes.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const BackEndName& b : kBackEnds) {
    for (const bool all : {false, true}) {
      for (const int count : {1000, 1000000})
        benchmark::RegisterBenchmark(
            RepaintName(b.name, count, all).c_str(),
            [b, count, all](benchmark::State& s) { Repaint(s, b.kind, count, all); })
            ->Unit(benchmark::kMillisecond);
      // The 1e6 run against the 1e3 run with the same back end and view mode.
      pairs.push_back({RepaintName(b.name, 1000000, all), RepaintName(b.name, 1000, all)});
    }
  }
  benchmark::RegisterBenchmark("BM_CairoFrame", BM_CairoFrame)->Unit(benchmark::kMillisecond);
  // The 8-pixel frame of 1e6 candles on each back end against the Cairo replay of the same
  // primitives.
  for (const BackEndName& b : kBackEnds)
    pairs.push_back({RepaintName(b.name, 1000000, false), "BM_CairoFrame"});
  return tarvo::bench::RunWithRatios(argc, argv, pairs);
}
