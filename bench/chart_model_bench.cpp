// The chart model on a long series against the same work on a short one, in
// the same run: charts of 1e3 and 1e6 five-minute items, two bands and two
// axes, the host answering every range from PriceRange. Each of these
// operations must cost the same on both (target: at most 1.25 times):
//   - appending one item (feed, layout, range refresh);
//   - one zoom step (alternately smaller and larger);
//   - a one-page scroll (alternately back and to the newest items).
// Appends run a fixed number of iterations on a fresh chart, so the short
// chart stays short (1e3 + 4000 items at most).
//
// Also Fill of 1e6 items, reported per item against copying the same array.
//
// Run: build/default/bin/chart_model_bench
#include <memory>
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

constexpr int kAppends = 4000;

std::vector<TTimePrice> Series(int count) {
  std::vector<TTimePrice> items(static_cast<std::size_t>(count));
  const TDateTime start = platform::EncodeDate(2010, 1, 4);
  for (int i = 0; i < count; ++i)
    items[static_cast<std::size_t>(i)] = {start + i * 5 / 1440.0, 100.0 + (i * 7919 % 1000) / 10.0};
  return items;
}

// A headless desktop of its own, installed while the chart lives.
struct Bench : tarvo::bench::HeadlessDesktop {
  TComponentPtr<TTimeBandChart> chart;
  std::vector<TTimePrice> items;

  explicit Bench(int count) : HeadlessDesktop(1280, 1024), items(Series(count + kAppends)) {
    chart = TComponent::CreateUnowned<TTimeBandChart>();
    chart->SetBounds(0, 0, 1200, 700);
    chart->Bands().AddItem()->SetAlign(baAutoBelow);
    chart->Axes().AddItem()->SetLayout(alLeft);
    chart->OnGetBandRange = [](TCustomTimeBandChart& c, TChartBand&, TAxisLine&, int lo, int hi,
                               Extended& min, Extended& max,
                               int&) { c.PriceRange(lo, hi, min, max); };
    chart->OnGetAxisWidth = [](TCustomTimeBandChart&, TChartBand&, TAxisLine&, int& width) {
      width = 40;
    };
    chart->HandleNeeded();
    chart->Fill(std::span<const TTimePrice>(items).first(static_cast<std::size_t>(count)));
  }
};

void BM_Append(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Bench b(count);
  int next = count;
  for (auto _ : state) {
    const TTimePrice& item = b.items[static_cast<std::size_t>(next++)];
    b.chart->Feed(item.Time, item.Price);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append)->Arg(1000)->Arg(1000000)->Iterations(kAppends);

void BM_ZoomStep(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)));
  bool smaller = true;
  for (auto _ : state) {
    b.chart->Zoom(smaller ? zdSmaller : zdLarger);
    smaller = !smaller;
  }
}
BENCHMARK(BM_ZoomStep)->Arg(1000)->Arg(1000000);

void BM_PageScroll(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)));
  bool back = true;
  for (auto _ : state) {
    b.chart->SetScrollPos(back ? b.chart->ViewCount() : 0);
    back = !back;
  }
}
BENCHMARK(BM_PageScroll)->Arg(1000)->Arg(1000000);

void BM_Fill(benchmark::State& state) {
  Bench b(0);
  const auto items = Series(1000000);
  for (auto _ : state) b.chart->Fill(items);
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_Fill)->Unit(benchmark::kMillisecond);

void BM_CopyArray(benchmark::State& state) {
  const auto items = Series(1000000);
  for (auto _ : state) {
    std::vector<TTimePrice> copy(items);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_CopyArray)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tarvo::bench::RunWithRatios(
      argc, argv,
      {{"BM_Append/1000000/iterations:4000", "BM_Append/1000/iterations:4000"},
       {"BM_ZoomStep/1000000", "BM_ZoomStep/1000"},
       {"BM_PageScroll/1000000", "BM_PageScroll/1000"},
       {"BM_Fill", "BM_CopyArray"}});
}
