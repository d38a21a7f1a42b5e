// The chart's input on a full-HD window with the ruler shown, in one run:
//
//   - one mouse move of a chart drag (the scroll, the range refresh and the
//     repaint with the ruler): 1e6 against 1e3 items (target: at most 1.25
//     times);
//   - one appended item with the ruler's data rebuilt and the chart
//     repainted: 1e6 against 1e3 items (target: at most 1.25 times);
//   - one move of the cross-hair (the overlay update through the window)
//     against its floor, two block copies of the whole client area between
//     the window and the shared buffer (target: at most 1.5 times).
//
// Run: build/default/bin/chart_input_bench
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/HeadlessDesktop.h"
#include "bench/RatioReporter.h"
#include "charts/BandedChart.h"
#include "platform/core/DateTime.h"
#include "platform/ui/WindowSystem.h"

namespace {

using namespace tarvo::charts;
using tarvo::TComponent;
using tarvo::TComponentPtr;
namespace platform = tarvo::platform;
using platform::TPoint;
using platform::TRect;

constexpr int kWidth = 1920, kHeight = 1080;

// A chart of count five-minute prices on a headless desktop of its own, the
// ruler in place of the scroll bar, the cross-hair on.
struct Bench : tarvo::bench::HeadlessDesktop {
  TComponentPtr<TTimeBandChart> chart;
  TDateTime next = 0;

  explicit Bench(int count) {
    chart = TComponent::CreateUnowned<TTimeBandChart>();
    chart->SetBounds(0, 0, kWidth, kHeight);
    chart->Bands().AddItem()->SetAlign(baAutoBelow);
    chart->SetOptions({coShowAxis, coShowGrid, coShowTime, coShowCross});
    chart->OnGetBandRange = [](TCustomTimeBandChart& c, TChartBand&, TAxisLine&, int lo, int hi,
                               Extended& min, Extended& max, int& decimals) {
      c.PriceRange(lo, hi, min, max);
      decimals = 2;
    };
    chart->HandleNeeded();
    std::vector<TTimePrice> items(static_cast<std::size_t>(count));
    const TDateTime start = platform::EncodeDate(2010, 1, 4);
    // A random walk, as prices go.
    std::mt19937 random(20261213);
    std::uniform_real_distribution<double> step(-1.0, 1.0);
    double price = 100;
    for (int i = 0; i < count; ++i) {
      price = std::max(1.0, price + step(random));
      items[static_cast<std::size_t>(i)] = {start + i * 5 / 1440.0, price};
    }
    next = start + count * 5 / 1440.0;
    chart->Fill(items);
    chart->SetScrollBarVisible(false);
    chart->SetItemSize(8);
    Repaint();
  }
  void Repaint() {
    chart->InvalidateChart();
    desktop.UpdateWindow(chart->Handle());
  }
  TPoint At(int x, int y) const { return chart->ClientToScreen({x, y}); }
};

void DragMove(benchmark::State& state, int count) {
  Bench b(count);
  const TRect g = b.chart->GridBounds();
  const int x = g.Left + g.Width() / 2, y = g.Top + 100;
  b.chart->SetScrollPos(count / 2);
  b.desktop.MouseMove(b.At(x, y));
  b.desktop.MouseDown(b.At(x, y), platform::mbLeft);
  int step = 0;
  for (auto _ : state) {
    // Back and forth by one slot: the view moves two items each time.
    b.desktop.MouseMove(b.At(x + (++step % 2) * 8, y));
    b.desktop.UpdateWindow(b.chart->Handle());
  }
  b.desktop.MouseUp(b.At(x, y), platform::mbLeft);
}

void Append(benchmark::State& state, int count) {
  Bench b(count);
  // The first append after Fill grows the stores (geometrically, once);
  // what is measured is the steady append.
  b.chart->Feed(b.next, 150.0);
  b.next += 5 / 1440.0;
  b.desktop.UpdateWindow(b.chart->Handle());
  for (auto _ : state) {
    b.chart->Feed(b.next, 150.0);
    b.next += 5 / 1440.0;
    b.desktop.UpdateWindow(b.chart->Handle());
  }
  state.counters["rebuilds"] = b.chart->Ruller().Rebuilds();
}

void CrossMove(benchmark::State& state) {
  Bench b(1000000);
  const TRect body = b.chart->MainBand()->Bounds();
  const int y = body.Top + 50;
  int step = 0;
  for (auto _ : state) b.desktop.MouseMove(b.At(body.Left + 100 + (++step % 2) * 40, y));
  if (!b.chart->CrossShown()) state.SkipWithError("no cross-hair");
}

// The floor of an overlay update: the client area into the shared buffer and
// back to the window.
void TwoClientCopies(benchmark::State& state) {
  Bench b(1000);
  const TRect client = b.chart->ClientRect();
  for (auto _ : state) {
    b.chart->DrawOnWindow([&](platform::TCanvas& window) {
      platform::TCanvas& buffer =
          TCustomTimeBandChart::BufferKeeper().Acquire(client.Right, client.Bottom);
      buffer.BitBlt(0, 0, client.Right, client.Bottom, window, 0, 0);
      window.BitBlt(0, 0, client.Right, client.Bottom, buffer, 0, 0);
    });
  }
}

std::string Name(const char* what, int count) {
  return std::string("BM_") + what + "/" + std::to_string(count);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const int count : {1000, 1000000}) {
    benchmark::RegisterBenchmark(Name("DragMove", count).c_str(), [count](benchmark::State& s) {
      DragMove(s, count);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(Name("Append", count).c_str(), [count](benchmark::State& s) {
      Append(s, count);
    })->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_CrossMove", CrossMove)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_TwoClientCopies", TwoClientCopies)
      ->Unit(benchmark::kMicrosecond);
  pairs.push_back({Name("DragMove", 1000000), Name("DragMove", 1000)});
  pairs.push_back({Name("Append", 1000000), Name("Append", 1000)});
  pairs.push_back({"BM_CrossMove", "BM_TwoClientCopies"});
  return tarvo::bench::RunWithRatios(argc, argv, pairs);
}
