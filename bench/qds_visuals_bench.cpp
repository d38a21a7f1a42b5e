// The health strip of a 200 x 22 paint box over 1,000 and over 10 log
// entries, against the raw canvas drawing the same lines and pixels; and the
// log dialog's list repainted in the same window over 1,000 and 40 entries.
// Repaints must follow what is visible, not the size of the log.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/HeadlessDesktop.h"
#include "bench/RatioReporter.h"
#include "qds/ttQDSVisuals.h"

namespace tarvo {
namespace {

constexpr int W = 200;
constexpr int H = 22;

// Every column a 201 answer: the full shading on every column.
THealthSnapshot Snapshot(int entries) {
  THealthSnapshot s;
  s.State = THealthState::hsOnline;
  s.Entries.assign(entries, THealthEntry{100000, 201});
  return s;
}

void BM_PaintHealth(benchmark::State& state) {
  const THealthSnapshot s = Snapshot(static_cast<int>(state.range(0)));
  const THealthTexts texts;
  platform::TBitmap bmp(W, H);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&PaintHealthStrip(bmp.Canvas(), W, H, s, texts, {}));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PaintHealth)->Arg(1000)->Arg(10);

// The same lines and pixels straight on the canvas: 200 columns of a pen run
// to H - 15, three pixels, and four darkening runs to the bottom.
void BM_RawCanvasSameDrawing(benchmark::State& state) {
  platform::TBitmap bmp(W, H);
  platform::TCanvas& c = bmp.Canvas();
  for (auto _ : state) {
    for (int x = W - 1; x >= 0; --x) {
      TColor pen = 0x00FF00;
      c.Pen().Color = pen;
      c.MoveTo(x, 0);
      c.LineTo(x, H - 15);
      c.SetPixel(x, H - 15, 0x28FF28);
      c.SetPixel(x, H - 14, 0x14FF14);
      c.SetPixel(x, H - 13, 0x14FF14);
      c.MoveTo(x, H - 12);
      for (int end : {H - 9, H - 6, H - 4, H - 2}) {
        c.LineTo(x, end);
        pen -= 0x000800;
        c.Pen().Color = pen;
      }
      c.LineTo(x, H);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RawCanvasSameDrawing);

class LogClient : public TWebEntityManager {
 public:
  LogClient() { fLogEntity = LogEntityClass.load()(this); }
  ~LogClient() override {
    TWebEntity::Free(fLogEntity);
    fLogEntity = nullptr;
  }
  void OnInetException(const std::exception&, TProcessingMode, bool, TJobFlags) override {}
  void OnCantLogin(const std::string&, bool) override {}
  TQDSDownloaderThreadClass QDSDownloaderThreadClass() override { return nullptr; }
};

struct LogWindow : bench::HeadlessDesktop {
  explicit LogWindow(int entries) {
    for (int i = 0; i < entries; ++i) {
      auto e = std::make_unique<TQDSLogEntry>();
      e->InitialURL = "host/q/" + std::to_string(i);
      e->RequestStatus = 200;
      client.LogEntity()->Add(std::move(e));
    }
    dialog = TComponent::CreateUnowned<TdlgBaseLog>(&client);
    dialog->Show();
    desktop.ProcessPaint();
  }
  LogClient client;
  TComponentPtr<TdlgBaseLog> dialog;
};

void BM_LogListRepaint(benchmark::State& state) {
  LogWindow w(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    w.dialog->Entries->Invalidate();
    w.desktop.ProcessPaint();
  }
}
BENCHMARK(BM_LogListRepaint)->Arg(1000)->Arg(40);

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) {
  return tarvo::bench::RunWithRatios(argc, argv,
                                     {{"BM_PaintHealth/1000", "BM_RawCanvasSameDrawing"},
                                      {"BM_PaintHealth/1000", "BM_PaintHealth/10"},
                                      {"BM_LogListRepaint/1000", "BM_LogListRepaint/40"}});
}
