// tarvo_demo: the seed of the demo terminal. Three top-level windows: the
// main one, with a painted client area (a grid of cells that scrolls with the
// bar) and a horizontal scroll bar along its bottom; to its right a chart
// window ("Tarvo Trade demo: chart") whose banded time chart shows a fixed
// synthetic series of 5-minute candles (the same on every run); and below
// the main one a grid window ("Tarvo Trade demo: grid") listing kQuotes
// synthetic quotes through the virtual grid (rows cost nothing until shown).
//
// Under X11 (a display that can be opened, and no --headless) the windows are
// shown until the main one is closed (closing the chart window alone leaves
// the main one), or for --seconds N. Otherwise it runs on the headless
// desktop, writes a PNG screenshot (--screenshot, default
// "tarvo-demo.png") and exits; a display that is set but cannot be used is
// reported in one line on stderr before that. --screenshot also writes a
// screenshot at the end of an X11 run, from the desktop's own picture (as it
// was when the main window was closed, when it was).
//
// Exit codes: 0 done, 1 a failure (message on stderr), 2 bad arguments.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "charts/BandedChart.h"
#include "grid/TarvoGrid.h"
#include "host/tvControls.h"
#include "platform/ui/WindowSystem.h"
#ifdef TARVO_DEMO_X11
#include "platform/ui/x11/WindowX11.h"
#endif

using namespace tarvo;
using namespace tarvo::platform;

namespace {

constexpr int kCell = 40;
constexpr int kColumns = 30;

// The client area: numbered cells whose horizontal offset follows the bar.
class DemoView : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "DemoView"; }
  int offset = 0;

  void ScrollTo(int position) {
    const int dx = offset - position;
    offset = position;
    ScrollWindow(dx, 0, nullptr, nullptr);  // moves what is drawn, repaints the uncovered band
  }

 protected:
  friend class TComponent;
  explicit DemoView(TComponent* owner) : TCustomBorderedControl(owner) {
    SetColor(clWindow);
    SetBorderStyle(bsSingle);
  }
  void Paint() override {
    TCanvas& canvas = Canvas();
    const TRect client = ClientRect();
    canvas.Brush() = TBrush{clWindow, bsSolid};
    for (const TRect& r : PaintClip().Rects()) canvas.FillRect(r);
    for (int col = 0; col < kColumns; ++col) {
      const int x = col * kCell - offset;
      if (x + kCell < 0 || x > client.Right) continue;
      for (int row = 0; row * kCell < client.Bottom; ++row) {
        const TRect cell{x + 2, row * kCell + 2, x + kCell - 2, row * kCell + kCell - 2};
        const bool dark = (col + row) % 2 == 0;
        canvas.Brush() = TBrush{dark ? TColor(0x00C08040) : TColor(0x0040C0F0), bsSolid};
        canvas.FillRect(cell);
        canvas.Brush().Style = bsClear;
        canvas.Font().Color = dark ? TColor(0xFFFFFF) : TColor(0x000000);
        TRect text = cell;
        canvas.DrawText(std::to_string(col + 1) + ":" + std::to_string(row + 1), text,
                        DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
      }
    }
  }
};

class DemoForm : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "DemoForm"; }
  bool closed = false;
  const char* caption = "Tarvo Trade demo";  // read when the window is made

 protected:
  friend class TComponent;
  explicit DemoForm(TComponent* owner) : TCustomBorderedControl(owner) {}
  void CreateParams(TCreateParams& params) override {
    TCustomBorderedControl::CreateParams(params);
    params.Caption = caption;
  }
  void WindowDestroyed(WindowHandle window) override {
    closed = true;
    TCustomBorderedControl::WindowDestroyed(window);
  }
};

// The chart window's series: kCandles 5-minute candles from a closed formula
// (a slow swing, a faster wave and a ripple), so that every run shows the
// same picture. Each candle opens at the previous close.
constexpr int kCandles = 300;

struct DemoSeries {
  std::vector<charts::TTimePrice> closes;
  charts::TSeriesMinMax open, high, low, close;
};

void MakeSeries(DemoSeries& series) {
  const platform::TDateTime start = EncodeDate(2026, 3, 2) + EncodeTime(9, 0, 0, 0);
  std::vector<double> open, high, low, close;
  double previous = 100.0;
  for (int i = 0; i < kCandles; ++i) {
    const double t = i;
    const double c =
        100.0 + 8.0 * std::sin(t / 23.0) + 3.0 * std::sin(t / 7.3) + 1.5 * std::sin(t * 1.7);
    const double o = previous;
    const double wick = 0.3 + 0.4 * std::fabs(std::sin(t * 0.9));
    open.push_back(o);
    close.push_back(c);
    high.push_back(std::max(o, c) + wick);
    low.push_back(std::min(o, c) - wick);
    series.closes.push_back({start + t * 5.0 / (24.0 * 60.0), c});
    previous = c;
  }
  series.open.Assign(open);
  series.high.Assign(high);
  series.low.Assign(low);
  series.close.Assign(close);
}

// The grid window's quotes: one row per instrument, every value from a closed
// formula of the row number, so that the grid needs no storage of its own.
constexpr int kQuotes = 400;

struct DemoQuote {
  std::string symbol;
  double bid, ask, last, change;  // change in percent
  long long volume;
};

DemoQuote QuoteAt(int row) {
  const double t = row;
  DemoQuote q;
  char name[16];
  std::snprintf(name, sizeof name, "TVT%03d", row + 1);
  q.symbol = name;
  q.last = 20.0 + 180.0 * (0.5 + 0.5 * std::sin(t * 0.37)) + 5.0 * std::sin(t * 2.1);
  q.change = 4.0 * std::sin(t * 0.9 + 0.3);
  const double spread = 0.01 + 0.04 * std::fabs(std::sin(t * 1.3));
  q.bid = q.last - spread;
  q.ask = q.last + spread;
  q.volume = 1000 + static_cast<long long>(250000.0 * (0.5 + 0.5 * std::sin(t * 0.53)));
  return q;
}

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Paints the quotes: header captions, numbers to the right, the change on a
// green or red ground, the focused cell in the highlight colours.
class DemoQuotePainter : public ITarvoPainter {
 public:
  static constexpr TColor kUp = 0x00C8F0C8;    // light green
  static constexpr TColor kDown = 0x00C8C8F8;  // light red

  void Draw(const TTarvoDrawInfo& info, const TRect& rect) override {
    TCustomTarvoGrid& grid = *info.Target;
    TCanvas& canvas = *info.Canvas;
    TColor back = ColorToRGB(grid.Color()), text = ColorToRGB(clWindowText);
    std::string caption;
    std::uint32_t align = DT_RIGHT;
    const TPoint cell = info.Index;
    if (info.Place != tdpIndex) {
      back = info.Place == tdpGripper ? ColorToRGB(clBtnFace) : back;
    } else if (cell.X < 0 || cell.Y < 0) {
      back = ColorToRGB(clBtnFace);
      if (cell.Y < 0 && cell.X >= 0) {
        caption = grid.ColumnByCell(cell.X)->ActualCaption();
        align = cell.X == 0 ? DT_LEFT : DT_RIGHT;
      }
    } else {
      const DemoQuote q = QuoteAt(cell.Y);
      switch (grid.ColumnByCell(cell.X)->Tag()) {
        case 0:
          caption = q.symbol;
          align = DT_LEFT;
          break;
        case 1:
          caption = Fixed(q.bid, 2);
          break;
        case 2:
          caption = Fixed(q.ask, 2);
          break;
        case 3:
          caption = Fixed(q.last, 2);
          break;
        case 4:
          caption = (q.change >= 0 ? "+" : "") + Fixed(q.change, 2) + "%";
          back = q.change >= 0 ? kUp : kDown;
          break;
        default:
          caption = std::to_string(q.volume);
          break;
      }
      if (info.States.Contains(tdsFocused) || info.States.Contains(tdsPressed)) {
        back = ColorToRGB(grid.Colors().Get(TTarvoGridColors::FocusCellBack));
        text = ColorToRGB(grid.Colors().Get(TTarvoGridColors::FocusCellText));
      }
    }
    canvas.Brush() = TBrush{back, bsSolid};
    canvas.FillRect(rect);
    if (caption.empty()) return;
    canvas.Brush().Style = bsClear;
    canvas.Font().Color = text;
    TRect box{rect.Left + 4, rect.Top, rect.Right - 4, rect.Bottom};
    canvas.DrawText(caption, box, align | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  }
};

int Usage() {
  std::fprintf(stderr, "usage: tarvo_demo [--headless] [--screenshot FILE] [--seconds N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  std::string screenshot;
  int seconds = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--screenshot" && i + 1 < argc) {
      screenshot = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      char* end = nullptr;
      const char* text = argv[++i];
      const long value = std::strtol(text, &end, 10);
      if (end == text || *end || value < 0 || value > 86400) return Usage();
      seconds = static_cast<int>(value);
    } else {
      return Usage();
    }
  }
  try {
    MessageQueue::UI().BindToCurrentThread();
    TDesktop desktop;
    TDesktop::SetCurrent(&desktop);
#ifdef TARVO_DEMO_X11
    std::unique_ptr<TX11Presenter> presenter;
    if (!headless) {
      // One connection, kept: the presenter's own. When a display is set but
      // cannot be used, the demo still runs, on the headless desktop.
      std::string why;
      presenter = TX11Presenter::TryCreate(desktop, {}, why);
      if (!presenter && !why.empty())
        std::fprintf(stderr, "tarvo_demo: %s; running on the headless desktop\n", why.c_str());
    }
#endif
    // The chart window comes first, so that the main window is made last and
    // lies above it, as the only window did before.
    DemoSeries series;
    MakeSeries(series);
    auto chartForm = TComponent::CreateUnowned<DemoForm>();
    chartForm->caption = "Tarvo Trade demo: chart";
    chartForm->SetBounds(600, 60, 600, 360);
    auto* chart = TComponent::Create<charts::TTimeBandChart>(chartForm.get());
    chart->SetParent(chartForm.get());
    chart->SetAlign(alClient);
    chart->SetTimeStep(charts::tsM05);
    chart->Font().SetColor(0x00D8D8D8);  // the labels, light on the chart's black
    // The band's range: the closes' (PriceRange), widened to the wicks.
    chart->OnGetBandRange = [&series](charts::TCustomTimeBandChart& c, charts::TChartBand&,
                                      charts::TAxisLine&, int lo, int hi, charts::Extended& min,
                                      charts::Extended& max, int& decimals) {
      if (!c.PriceRange(lo, hi, min, max)) return;
      double low = 0, high = 0, unused = 0;
      if (series.low.Range(lo, hi, low, unused)) min = std::min<charts::Extended>(min, low);
      if (series.high.Range(lo, hi, unused, high)) max = std::max<charts::Extended>(max, high);
      decimals = 2;
    };
    // Room for a value such as "108.25" beside the band.
    chart->OnGetAxisWidth = [](charts::TCustomTimeBandChart& c, charts::TChartBand&,
                               charts::TAxisLine&, int& width) { width = 7 * c.CharSize().cx; };
    chart->OnDrawBandBody = [&series](charts::TCustomTimeBandChart& c, charts::TChartBand& band,
                                      TTVCustomCanvas& canvas, const TRect&) {
      c.DrawCandles(canvas, band, 0, series.open, series.high, series.low, series.close);
    };
    chart->Fill(series.closes);
    chartForm->HandleNeeded();

    // The grid window, below the main one.
    auto gridForm = TComponent::CreateUnowned<DemoForm>();
    gridForm->caption = "Tarvo Trade demo: grid";
    gridForm->SetBounds(60, 440, 620, 380);
    auto* grid = TComponent::Create<TTarvoGrid>(gridForm.get());
    grid->SetParent(gridForm.get());
    grid->SetAlign(alClient);
    grid->SetPainter(std::make_shared<DemoQuotePainter>());
    const struct {
      const char* caption;
      int width;
    } columns[] = {{"Symbol", 90}, {"Bid", 90}, {"Ask", 90},
                   {"Last", 90},   {"Chg", 90}, {"Volume", 110}};
    grid->LaunchLayout();
    for (const auto& c : columns) {
      TTarvoGridColumn* column = grid->Columns().AddColumn();
      column->SetCaption(c.caption);
      column->SetWidth(c.width);
      column->SetTag(grid->Columns().Count() - 1);
    }
    grid->Columns().Items(0)->SetOptions(grid->Columns().Items(0)->Options() +
                                         TTarvoColumnOptions{tcoFixed});
    grid->FinishLayout();
    grid->SetupRows(kQuotes, false);
    grid->MoveFocusTo({0, 2}, false, {});
    gridForm->HandleNeeded();

    auto form = TComponent::CreateUnowned<DemoForm>();
    form->SetBounds(60, 60, 480, 320);
    auto* view = TComponent::Create<DemoView>(form.get());
    view->SetParent(form.get());
    view->SetAlign(alClient);
    auto* bar = TComponent::Create<TTarvoScrollBar>(form.get(), sbHorizontal);
    bar->SetParent(form.get());
    bar->SetAlign(alBottom);
    const auto updateRange = [view, bar](TCustomBorderedControl&) {
      bar->SetParams(0, kColumns * kCell - 1, view->ClientWidth(), kCell / 4);
    };
    view->OnResize = updateRange;
    bar->OnChange = [view, bar](TCustomBorderedControl&) { view->ScrollTo(bar->Position()); };
    form->HandleNeeded();
    updateRange(*view);
    bar->SetPosition(kCell / 2);  // show that the view follows the bar
    desktop.ProcessMessages();

    bool shownOnDisplay = false;
    // The screen as it was when the user closed the window: afterwards the
    // window is gone and the screen would show nothing of it.
    std::unique_ptr<TPixelImage> closingShot;
#ifdef TARVO_DEMO_X11
    if (presenter) {
      shownOnDisplay = true;
      presenter->OnCloseRequest = [&](WindowHandle) {
        // Paint what is still pending first: the shot is the screen as it
        // stands when the user closes, not as of the last paint pass.
        if (!screenshot.empty()) {
          desktop.ProcessPaint();
          closingShot = desktop.Screenshot();
        }
        return true;
      };
      const std::uint32_t limit =
          seconds >= 0 ? static_cast<std::uint32_t>(seconds) * 1000u : UINT32_MAX;
      desktop.RunUntil([&] { return form->closed; }, limit);
    }
#endif
    if (!shownOnDisplay && screenshot.empty()) screenshot = "tarvo-demo.png";
    if (!screenshot.empty()) {
      desktop.ProcessMessages();
      const auto image = closingShot ? std::move(closingShot) : desktop.Screenshot();
      if (!image->SavePNG(screenshot)) {
        std::fprintf(stderr, "tarvo_demo: cannot write %s\n", screenshot.c_str());
        return 1;
      }
      std::printf("screenshot: %s\n", screenshot.c_str());
    }
    form.reset();
    gridForm.reset();
    chartForm.reset();
#ifdef TARVO_DEMO_X11
    presenter.reset();
#endif
    TDesktop::SetCurrent(nullptr);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvo_demo: %s\n", e.what());
    return 1;
  }
}
