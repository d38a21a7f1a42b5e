// The data-bound grid over a view of a million records, against references
// doing the same work in the same run:
//   - a click on the header of a double column, and of a text column, from
//     the mouse press to the painted grid sorted ascending, against
//     std::stable_sort of the same (key, index) pairs (target: at most 1.5
//     times each);
//   - copying the whole view to the clipboard, tab-separated with a names
//     line, against TMdsTextExporter writing the same view to a string
//     (target: at most 1.2 times).
//
// Run: build/default/bin/mdsgrid_bench
#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/HeadlessDesktop.h"
#include "bench/RatioReporter.h"
#include "grid/MdsGrid.h"
#include "platform/ui/WindowServices.h"

namespace {

using namespace tarvo;

constexpr int kRecords = 1000000;

struct Bench : bench::HeadlessDesktop {
  TMdsTable table{"BENCH"};
  TMdsColumn* price;
  TMdsColumn* name;
  TMdsView view{&table};
  TComponentPtr<TMdsGrid> grid;
  std::vector<std::pair<double, std::uint32_t>> prices;
  std::vector<std::pair<std::string, std::uint32_t>> names;

  Bench() {
    price = table.GetColumns().Add("PRICE", mtcDouble);
    name = table.GetColumns().Add("NAME", mtcString);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(1, 1e5);
    for (int i = 0; i < kRecords; ++i) {
      auto r = table.NewRow();
      const double p = value(rng);
      std::string n(8, 'A');
      for (char& c : n) c = static_cast<char>('A' + rng() % 26);
      r->SetDataC(price, p);
      r->SetDataC(name, n);
      table.Append(std::move(r));
      prices.emplace_back(p, static_cast<std::uint32_t>(i));
      names.emplace_back(std::move(n), static_cast<std::uint32_t>(i));
    }
    view.Open();
    grid = TComponent::CreateUnowned<TMdsGrid>();
    grid->SetBounds(0, 0, 800, 600);
    grid->HandleNeeded();
    grid->SetView(&view);
    for (int i = 0; i < grid->Columns().Count(); ++i) {
      TMdsGridColumn* c = grid->Columns().Items(i);
      c->SetOptions(c->Options() + TTarvoColumnOptions{tcoClickable});
      c->SetWidth(150);
    }
    desktop.ProcessMessages();
  }

  void Click(int cell) {
    const TRect h = grid->GetActualCellBounds({cell, -1});
    const TPoint p = grid->ClientToScreen({h.Left + 20, h.Top + 4});
    desktop.MouseMove(p);
    desktop.MouseDown(p, platform::mbLeft);
    desktop.MouseUp(p, platform::mbLeft);
    desktop.ProcessMessages();
  }
};

Bench& Shared() {
  static Bench* b = new Bench();
  return *b;
}

void HeaderClick(benchmark::State& state, int cell) {
  Bench& b = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    b.view.SetOrderBy("");
    b.desktop.ProcessMessages();
    state.ResumeTiming();
    b.Click(cell);  // unsorted -> ascending
  }
  if (b.view.GetSortMode(cell == 0 ? b.price : b.name) != 1) state.SkipWithError("not sorted");
}

void BM_HeaderClickDouble(benchmark::State& state) {
  HeaderClick(state, 0);
}
BENCHMARK(BM_HeaderClickDouble)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HeaderClickText(benchmark::State& state) {
  HeaderClick(state, 1);
}
BENCHMARK(BM_HeaderClickText)->Unit(benchmark::kMillisecond)->Iterations(5);

template <class K>
void StableSort(benchmark::State& state, const std::vector<std::pair<K, std::uint32_t>>& pairs) {
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = pairs;
    state.ResumeTiming();
    std::stable_sort(copy.begin(), copy.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(copy.data());
  }
}

void BM_StableSortDouble(benchmark::State& state) {
  StableSort(state, Shared().prices);
}
BENCHMARK(BM_StableSortDouble)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StableSortText(benchmark::State& state) {
  StableSort(state, Shared().names);
}
BENCHMARK(BM_StableSortText)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CopyView(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) b.grid->CopyToClipboard(true, true);
  platform::Clipboard().Clear();
}
BENCHMARK(BM_CopyView)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExporterAlone(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) {
    std::ostringstream out;
    TMdsTextExporter exporter;
    exporter.Export(b.view, out);
    benchmark::DoNotOptimize(out.str().size());
  }
}
BENCHMARK(BM_ExporterAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return tarvo::bench::RunWithRatios(
      argc, argv,
      {{"BM_HeaderClickDouble/iterations:5", "BM_StableSortDouble/iterations:5"},
       {"BM_HeaderClickText/iterations:5", "BM_StableSortText/iterations:5"},
       {"BM_CopyView/iterations:3", "BM_ExporterAlone/iterations:3"}});
}
