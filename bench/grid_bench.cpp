// The grid at ten million rows against the same grid at a thousand, in the
// same run: a 1600 x 900 grid of 20 columns whose painter fills each cell and
// writes a short text into it.
//   - a full paint scrolled to the middle, fixed and variable heights
//     (target: at most 1.1 times the short grid);
//   - GetHitPoint down the view at row 5e6 with variable heights (16-60
//     px) against fixed heights (target: at most 2 times);
//   - SetupRows of 1e7 fixed-height rows against 1e3 (target: at most 1.1
//     times).
//
// Run: build/default/bin/grid_bench
#include <memory>
#include <string>

#include "bench/HeadlessDesktop.h"
#include "bench/RatioReporter.h"
#include "grid/TarvoGrid.h"
#include "platform/ui/WindowSystem.h"

namespace {

using tarvo::TCanvas;
using tarvo::TComponent;
using tarvo::TComponentPtr;
using tarvo::TCustomTarvoGrid;
using tarvo::TRect;
using tarvo::TTarvoDrawInfo;
using tarvo::TTarvoGrid;
namespace platform = tarvo::platform;

class TTextPainter : public tarvo::ITarvoPainter {
 public:
  explicit TTextPainter(int aMiddle) : middle(aMiddle) {}
  int middle;
  void Draw(const TTarvoDrawInfo& info, const TRect& rect) override {
    TCanvas& c = *info.Canvas;
    c.Brush() = platform::TBrush{0xF0F0F0, platform::bsSolid};
    c.FillRect(rect);
    if (info.Place != tarvo::tdpIndex || info.Index.Y < 0 || info.Index.X < 0) return;
    c.Brush().Style = platform::bsClear;
    // The same texts in the view of either grid: rows counted from the middle.
    fText = "R" + std::to_string(1000 + (info.Index.Y - middle) % 1000) + " C" +
            std::to_string(info.Index.X);
    c.TextOut(rect.Left + 2, rect.Top + 1, fText);
  }

 private:
  std::string fText;
};

int VarHeight(int row) {
  return 16 + static_cast<int>((static_cast<unsigned>(row) * 2654435761u) % 45u);
}

struct Bench : tarvo::bench::HeadlessDesktop {
  TComponentPtr<TTarvoGrid> grid;

  Bench(int rows, bool variable) {
    grid = TComponent::CreateUnowned<TTarvoGrid>();
    grid->SetBounds(0, 0, 1600, 900);
    for (int i = 0; i < 20; ++i) grid->Columns().AddColumn()->SetWidth(75);
    grid->HandleNeeded();
    const int middle = rows / 2;
    grid->SetPainter(std::make_shared<TTextPainter>(middle));
    if (variable) {
      // Heights repeat around the middle, so that both grids show the same rows.
      grid->OnMeasureRowHeight = [middle](TCustomTarvoGrid&, TCanvas&, int index, int& h) {
        h = VarHeight(index - middle);
      };
      grid->SetOptions(grid->Options() + tarvo::TTarvoGridOptions{tarvo::tgoVarHeight});
    }
    grid->SetupRows(rows, false);
    grid->MoveFocusTo({0, rows / 2}, false, {});
    grid->CenterIntoView({0, rows / 2});
    desktop.ProcessMessages();
  }
};

void BM_FullPaint(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    b.grid->Invalidate();
    b.desktop.ProcessMessages();
  }
}
BENCHMARK(BM_FullPaint)
    ->Args({1000, 0})
    ->Args({10000000, 0})
    ->Args({1000, 1})
    ->Args({10000000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_HitPoint(benchmark::State& state) {
  Bench b(10000000, state.range(0) != 0);
  tarvo::TPoint cell;
  for (auto _ : state)
    for (int y = 0; y < b.grid->ClientHeight(); y += 3)
      benchmark::DoNotOptimize(b.grid->GetHitPoint({800, y}, cell));
}
BENCHMARK(BM_HitPoint)->Arg(0)->Arg(1);

void BM_SetupRows(benchmark::State& state) {
  Bench b(0, false);
  const int rows = static_cast<int>(state.range(0));
  bool odd = false;
  for (auto _ : state) {
    b.grid->SetupRows(odd ? rows : rows - 1, false);  // a real change every time
    odd = !odd;
  }
}
BENCHMARK(BM_SetupRows)->Arg(1000)->Arg(10000000);

}  // namespace

int main(int argc, char** argv) {
  return tarvo::bench::RunWithRatios(argc, argv,
                                     {{"BM_FullPaint/10000000/0", "BM_FullPaint/1000/0"},
                                      {"BM_FullPaint/10000000/1", "BM_FullPaint/1000/1"},
                                      {"BM_HitPoint/1", "BM_HitPoint/0"},
                                      {"BM_SetupRows/10000000", "BM_SetupRows/1000"}});
}
