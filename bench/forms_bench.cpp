// The idle monitor's cost: 100 000 mouse moves and key presses routed through
// the headless desktop to a dialog-like window (a frame, a panel and a row of
// buttons), with the monitor's hook installed against the same input without
// it, in the same run.
#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "forms/IdleMonitor.h"
#include "platform/system/MessageQueue.h"
#include "platform/ui/WindowSystem.h"

namespace {

using namespace tarvo;
using namespace tarvo::platform;

class Sink : public TWindowProc {
 public:
  void WindowMouseMove(WindowHandle, TShiftState, TPoint p) override { sum += p.X; }
  void WindowKeyDown(WindowHandle, TVirtualKey key, TShiftState) override { sum += key; }
  long long sum = 0;
};

void RouteInput(benchmark::State& state, bool monitored) {
  Sink sink;  // outlives the desktop's windows
  MessageQueue queue;
  TDesktop::Options o;
  o.VirtualTime = true;
  o.Queue = &queue;
  TDesktop desktop(o);
  TCreateParams p;
  p.Bounds = {0, 0, 400, 300};
  p.FrameInsets = {4, 24, 4, 4};
  const WindowHandle w = desktop.CreateWindow(p, &sink);
  TCreateParams panel;
  panel.Parent = w;
  panel.Bounds = {8, 8, 384, 260};
  const WindowHandle inner = desktop.CreateWindow(panel, &sink);
  for (int i = 0; i < 4; ++i) {
    TCreateParams button;
    button.Parent = inner;
    button.Bounds = {8 + i * 90, 200, 8 + i * 90 + 80, 225};
    desktop.CreateWindow(button, &sink);
  }
  desktop.SetFocus(w);
  if (monitored)
    TIdleMonitor::Install();
  else
    TIdleMonitor::Uninstall();
  for (auto _ : state) {
    for (int i = 0; i < 50000; ++i) {
      desktop.MouseMove({20 + (i & 255), 230 + (i & 3)});
      desktop.KeyDown(static_cast<TVirtualKey>('A' + (i % 26)));
    }
    benchmark::DoNotOptimize(sink.sum);
  }
  TIdleMonitor::Install();
}

void BM_InputWithIdleMonitor(benchmark::State& state) {
  RouteInput(state, true);
}
void BM_InputWithoutIdleMonitor(benchmark::State& state) {
  RouteInput(state, false);
}

BENCHMARK(BM_InputWithIdleMonitor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputWithoutIdleMonitor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tarvo::bench::RunWithRatios(argc, argv,
                                     {{"BM_InputWithIdleMonitor", "BM_InputWithoutIdleMonitor"}});
}
