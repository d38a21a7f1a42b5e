// The grid's full cell painter on a 1600 x 900 grid of 20 text columns with
// header and indicator, in the same run as its references:
//   - a full frame through the painter against the same cells drawn
//     directly on a canvas (fills, texts, lines) (target: at most 1.3 times);
//   - one wheel notch, from the input event to painted pixels, against a
//     full frame (target: at most 0.2 times).
//
// Run: build/default/bin/grid_paint_bench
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
using tarvo::TPoint;
using tarvo::TRect;
using tarvo::TTarvoGrid;
namespace platform = tarvo::platform;

constexpr int kWidth = 1600, kHeight = 900, kColumns = 20, kColWidth = 75;

std::string CellText(int row, int col) {
  return "R" + std::to_string(row) + " C" + std::to_string(col);
}

struct Bench : tarvo::bench::HeadlessDesktop {
  TComponentPtr<TTarvoGrid> grid;

  Bench() {
    grid = TComponent::CreateUnowned<TTarvoGrid>();
    grid->SetBorderStyle(tarvo::bsNone);
    grid->SetBounds(0, 0, kWidth, kHeight);
    for (int i = 0; i < kColumns; ++i) {
      auto* column = grid->Columns().AddColumn();
      column->SetWidth(kColWidth);
      column->SetCaption("Column " + std::to_string(i));
    }
    grid->OnRenderCell = [](TCustomTarvoGrid&, TCanvas& canvas, const TRect& rect, TPoint cell,
                            tarvo::TTarvoDrawStates) {
      canvas.TextOut(rect.Left + 2, rect.Top + 1, CellText(cell.Y, cell.X));
    };
    grid->HandleNeeded();
    grid->SetupRows(100000, false);
    grid->SetScrollPos({0, 50000 * (grid->DefaultRowHeight + grid->AxisY.LineExtent)});
    desktop.ProcessMessages();
  }
};

void BM_PainterFrame(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    b.grid->Invalidate();
    b.desktop.ProcessMessages();
  }
}
BENCHMARK(BM_PainterFrame)->Unit(benchmark::kMillisecond);

// The same picture without the grid: header, indicator, cells with text,
// grid lines, straight onto a canvas.
void BM_RawFrame(benchmark::State& state) {
  Bench b;
  const int rowStep = b.grid->DefaultRowHeight + 1;
  const int header = b.grid->AxisY.BodyOffset;
  platform::TPixelImage image(kWidth, kHeight);
  TCanvas canvas(image);
  for (auto _ : state) {
    canvas.Brush() = platform::TBrush{0xF0F0F0, platform::bsSolid};
    canvas.FillRect({0, 0, 12, kHeight});
    for (int col = 0; col < kColumns; ++col) {
      const int left = 12 + col * (kColWidth + 1);
      canvas.Brush() = platform::TBrush{0xF0F0F0, platform::bsSolid};
      canvas.FillRect({left, 0, left + kColWidth, header});
      canvas.Brush().Style = platform::bsClear;
      canvas.TextOut(left + 3, 3, "Column " + std::to_string(col));
      for (int y = header, row = 50000; y < kHeight; y += rowStep, ++row) {
        canvas.Brush() = platform::TBrush{0xFFFFFF, platform::bsSolid};
        canvas.FillRect({left, y, left + kColWidth, y + rowStep - 1});
        canvas.Brush().Style = platform::bsClear;
        canvas.TextOut(left + 2, y + 1, CellText(row, col));
      }
    }
    canvas.Pen() = platform::TPen{0xC0C0C0, 1, platform::psSolid, platform::pmCopy};
    for (int col = 0; col <= kColumns; ++col) {
      canvas.MoveTo(12 + col * (kColWidth + 1) - 1, 0);
      canvas.LineTo(12 + col * (kColWidth + 1) - 1, kHeight);
    }
    for (int y = header + rowStep - 1; y < kHeight; y += rowStep) {
      canvas.MoveTo(0, y);
      canvas.LineTo(kWidth, y);
    }
    benchmark::DoNotOptimize(image.Pixel(100, 100));
  }
}
BENCHMARK(BM_RawFrame)->Unit(benchmark::kMillisecond);

void BM_WheelNotch(benchmark::State& state) {
  Bench b;
  const TPoint inside = b.grid->ClientToScreen({400, 400});
  b.desktop.MouseMove(inside);
  b.desktop.ProcessMessages();
  int delta = -120;
  for (auto _ : state) {
    b.desktop.MouseWheel(inside, delta);
    b.desktop.ProcessMessages();
    delta = -delta;  // back and forth in the middle of the rows
  }
}
BENCHMARK(BM_WheelNotch)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tarvo::bench::RunWithRatios(
      argc, argv, {{"BM_PainterFrame", "BM_RawFrame"}, {"BM_WheelNotch", "BM_PainterFrame"}});
}
