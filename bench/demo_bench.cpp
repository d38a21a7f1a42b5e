// The demo terminal, against references measured in the same run:
//   - from its start to the loaded state (market structure, securities and
//     the first candle view), with the disk cache of an earlier run (warm)
//     against an empty one (cold); target: warm at most 0.3 times cold. The
//     time is the program's own, from its start to the loaded state (the
//     report's "loadMs"), so process start-up and exit are not in it;
//   - one wheel step of the chart at 1e5 candles (the chart scrolls five
//     candles and paints what changed) against a full repaint of the same
//     window; target: at most 0.5 times. Measured twice: back and forth at
//     the newest candles, and reading back through the history.
//
// Run: build/default/bin/demo_bench
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include "bench/HeadlessDesktop.h"
#include "charts/BandedChart.h"
#include "platform/core/Files.h"
#include "platform/system/Process.h"
#include "qds/ttQDSJson.h"
#include "testing/Sandbox.h"

namespace {

using namespace tarvo;
using namespace tarvo::charts;

// One headless run of the demo in the sandbox; its "loadMs", or -1.
int LoadMs(const tarvo::testing::Sandbox& box) {
  const std::string report = box.Path("report.json");
  platform::LaunchRequest request;
  request.program = tarvo::testing::BinaryPath("tarvo_demo");
  request.parameters = "--headless --screenshot " + platform::QuoteArgument(box.Path("s.png")) +
                       " --report " + platform::QuoteArgument(report);
  auto p = platform::LaunchProcess(request);
  if (!p || p->Wait(60000) != platform::WaitResult::Signaled || p->ExitCode() != 0u) return -1;
  const auto text = platform::ReadFileBytes(report);
  if (!text) return -1;
  return TJsonDocument::Parse(*text)->Root().Member("loadMs").Int32().value_or(-1);
}

void StartToLoaded(benchmark::State& state, bool warm) {
  for (auto _ : state) {
    tarvo::testing::Sandbox box;
    if (warm && LoadMs(box) < 0) {
      state.SkipWithError("the first run did not load");
      return;
    }
    const int ms = LoadMs(box);
    if (ms < 0) {
      state.SkipWithError("the demo did not load");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
  }
}

void BM_StartToLoadedCold(benchmark::State& state) {
  StartToLoaded(state, false);
}
void BM_StartToLoadedWarm(benchmark::State& state) {
  StartToLoaded(state, true);
}
BENCHMARK(BM_StartToLoadedCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartToLoadedWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The demo's chart: candles and volumes over 1e5 daily candles.
struct ChartBench : tarvo::bench::HeadlessDesktop {
  static constexpr int kCandles = 100000;
  TComponentPtr<TTimeBandChart> chart;
  TSeriesMinMax open, high, low, close, volume;

  ChartBench() {
    std::mt19937 random(5);
    std::normal_distribution<double> step(0, 1);
    std::vector<TTimePrice> items(kCandles);
    std::vector<double> o(kCandles), h(kCandles), l(kCandles), c(kCandles), v(kCandles);
    double price = 100;
    for (int i = 0; i < kCandles; ++i) {
      o[i] = price;
      price = std::max(1.0, price + step(random));
      c[i] = price;
      h[i] = std::max(o[i], c[i]) + std::fabs(step(random));
      l[i] = std::min(o[i], c[i]) - std::fabs(step(random));
      v[i] = 1 + std::fabs(step(random)) * 1000;
      items[i] = {10000.0 + i, c[i]};
    }
    open.Assign(o);
    high.Assign(h);
    low.Assign(l);
    close.Assign(c);
    volume.Assign(v);
    chart = TComponent::CreateUnowned<TTimeBandChart>();
    chart->SetBounds(0, 0, 720, 660);
    chart->SetTimeStep(tsD01);
    chart->Bands().AddItem()->SetAlign(baAutoBelow);
    chart->OnGetBandRange = [this](TCustomTimeBandChart&, TChartBand& band, TAxisLine&, int lo,
                                   int hi, Extended& min, Extended& max, int& decimals) {
      double a = 0, b = 0, cc = 0, d = 0;
      if (band.Index() == 0) {
        if (low.Range(lo, hi, a, b) && high.Range(lo, hi, cc, d)) {
          min = a;
          max = d;
        }
        decimals = 2;
      } else {
        if (volume.Range(lo, hi, a, b)) max = b;
        min = 0;
        decimals = 0;
      }
    };
    chart->OnDrawBandBody = [this](TCustomTimeBandChart& ch, TChartBand& band,
                                   TTVCustomCanvas& canvas, const TRect&) {
      if (band.Index() == 0)
        ch.DrawCandles(canvas, band, 0, open, high, low, close);
      else
        ch.DrawVolumes(canvas, band, 0, volume, open, close);
    };
    chart->HandleNeeded();
    chart->Fill(items);
    desktop.ProcessMessages();
  }
};

ChartBench& Chart() {
  static ChartBench* b = new ChartBench();
  return *b;
}

void BM_WheelStep(benchmark::State& state) {
  ChartBench& b = Chart();
  const TPoint p = b.chart->ClientToScreen({300, 200});
  int direction = 120;
  for (auto _ : state) {
    // Back and forth, so that the view never reaches either end.
    b.desktop.MouseWheel(p, direction);
    b.desktop.UpdateWindow(b.chart->Handle());
    direction = -direction;
  }
}
BENCHMARK(BM_WheelStep)->Unit(benchmark::kMicrosecond);

void BM_FullRepaint(benchmark::State& state) {
  ChartBench& b = Chart();
  for (auto _ : state) {
    b.chart->InvalidateChart();
    b.desktop.UpdateWindow(b.chart->Handle());
  }
}
BENCHMARK(BM_FullRepaint)->Unit(benchmark::kMicrosecond);

// The same window read back through its history, as a user scrolls it: one
// wheel step (five candles older) per iteration, against a full repaint at
// each of the same positions. Back at the newest candles (untimed) before
// the oldest is reached. At the newest end (above) the last candles change
// a scale on every step; further back many steps keep every scale.
void ScrollBack(benchmark::State& state, bool wheel) {
  ChartBench& b = Chart();
  const TPoint p = b.chart->ClientToScreen({300, 200});
  auto restart = [&] {
    b.chart->SetScrollPos(0);
    b.desktop.UpdateWindow(b.chart->Handle());
  };
  restart();
  for (auto _ : state) {
    if (b.chart->ViewIndex() < 10) {
      state.PauseTiming();
      restart();
      state.ResumeTiming();
    }
    if (wheel) {
      b.desktop.MouseWheel(p, 120);
    } else {
      state.PauseTiming();
      b.chart->SetScrollPos(b.chart->ScrollPos() + 5);
      b.desktop.UpdateWindow(b.chart->Handle());
      state.ResumeTiming();
      b.chart->InvalidateChart();
    }
    b.desktop.UpdateWindow(b.chart->Handle());
  }
  restart();
}
void BM_WheelScrollBack(benchmark::State& state) {
  ScrollBack(state, true);
}
void BM_FullRepaintScrollBack(benchmark::State& state) {
  ScrollBack(state, false);
}
BENCHMARK(BM_WheelScrollBack)->Unit(benchmark::kMicrosecond)->Iterations(4000);
BENCHMARK(BM_FullRepaintScrollBack)->Unit(benchmark::kMicrosecond)->Iterations(4000);

// The shared ratio reporter reads a manually timed run's CPU time; the start
// benchmarks time the program's own report, so their ratio is printed here
// from the manual (wall) times.
class ManualTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration)
        fTimes[run.benchmark_name()] =
            run.run_name.time_type.empty() ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const std::string& name, const std::string& reference) const {
    const auto a = fTimes.find(name), b = fTimes.find(reference);
    if (a == fTimes.end() || b == fTimes.end() || b->second <= 0) return;
    std::printf("  %-48s / %-48s = %6.2f\n", name.c_str(), reference.c_str(),
                a->second / b->second);
  }

 private:
  std::map<std::string, double> fTimes;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ManualTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios against the reference of the same run (targets 0.3 and 0.5):\n");
  reporter.PrintRatio("BM_StartToLoadedWarm/iterations:5/manual_time",
                      "BM_StartToLoadedCold/iterations:5/manual_time");
  reporter.PrintRatio("BM_WheelStep", "BM_FullRepaint");
  reporter.PrintRatio("BM_WheelScrollBack/iterations:4000",
                      "BM_FullRepaintScrollBack/iterations:4000");
  benchmark::Shutdown();
  return 0;
}
