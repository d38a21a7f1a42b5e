// What reaches the demo terminal from outside: other copies of the program
// through the instance registry, and a user's mouse, wheel and keys on a real
// X display (Xvfb, events injected through XTEST). Each test runs in a
// sandbox (TARVO_PLATFORM_ROOT), so the registry's shared block and the
// demo's settings and caches are its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forms/Instances.h"
#include "platform/core/Files.h"
#include "platform/gfx/Canvas.h"
#include "platform/system/KernelObjects.h"
#include "platform/system/Process.h"
#include "qds/ttQDSJson.h"
#include "testing/Pixels.h"
#include "testing/QdsCandles.h"
#include "testing/Sandbox.h"
#include "tools/demo/tests/DemoTestSupport.h"

#ifdef TARVO_DEMO_INPUT_X11
// Xlib's macros (None, Bool, Status ...) come last, after every C++ header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include "platform/ui/x11/tests/Xvfb.h"
#include "tools/demo/tests/DemoX11Support.h"
#endif

using namespace tarvo;
using namespace tarvo::platform;
using tarvo::demo_tests::ReadReport;
using tarvo::demo_tests::Report;

namespace {

constexpr const char* kInstanceID = "TarvoTradeDemo";

// The demo started in the background through the shell (its standard error
// in a file of the sandbox); killed by the destructor when still running.
class DemoChild {
 public:
  DemoChild(const tarvo::testing::Sandbox& box, const std::string& args, const std::string& name,
            const std::string& env = {})
      : fErr(box.Path(name + ".err")) {
    tarvo::testing::PinFonts();
    LaunchRequest request;
    request.program = "/bin/sh";
    request.parameters = "-c " + QuoteArgument("exec " + (env.empty() ? "" : "env " + env + " ") +
                                               std::string(TARVO_DEMO_PROGRAM) + " " + args +
                                               " 2>" + fErr + " >/dev/null");
    fProcess = LaunchProcess(request);
  }
  ~DemoChild() {
    if (fProcess && fProcess->Wait(0) != WaitResult::Signaled) {
      fProcess->Terminate();
      (void)fProcess->Wait(10000);
    }
  }
  bool Started() const { return fProcess != nullptr; }
  std::uint32_t Id() const { return fProcess ? fProcess->Id() : 0; }
  // The exit code; -2 when it did not end in time (it is then killed).
  int Wait(std::uint32_t ms = 120000) {
    if (!fProcess) return -1;
    if (fProcess->Wait(ms) != WaitResult::Signaled) {
      fProcess->Terminate();
      (void)fProcess->Wait(10000);
      return -2;
    }
    return static_cast<int>(fProcess->ExitCode().value_or(1000));
  }
  std::string Err() const { return ReadFileBytes(fErr).value_or(""); }

 private:
  std::string fErr;
  std::unique_ptr<Process> fProcess;
};

// The registry's shared block as every copy sees it, opened (and so kept)
// by the test; read and written under the registry's mutex.
class RegistryBlock {
 public:
  RegistryBlock()
      : fMutex(NamedMutex::Create(std::string(kInstanceID) + "_Mtx")),
        fBlock(SharedMemory::Create(std::string(kInstanceID) + "Map", sizeof(TInstanceInfos))) {}
  bool Valid() const { return fMutex.Valid() && fBlock.Valid(); }
  std::vector<std::uint32_t> Listed() {
    std::vector<std::uint32_t> out;
    if (!Lock()) return out;
    const auto* infos = static_cast<const TInstanceInfos*>(fBlock.Data());
    for (int i = 0; i < std::clamp(infos->Count, 0, kMaxInstances); ++i)
      out.push_back(infos->Infos[i].ProcessID);
    (void)fMutex.Release();
    return out;
  }
  void List(const std::vector<std::uint32_t>& pids) {
    ASSERT_TRUE(Lock());
    auto* infos = static_cast<TInstanceInfos*>(fBlock.Data());
    std::memset(infos, 0, sizeof(TInstanceInfos));
    for (std::size_t i = 0; i < pids.size(); ++i) infos->Infos[i].ProcessID = pids[i];
    infos->Count = static_cast<std::int32_t>(pids.size());
    ASSERT_TRUE(fMutex.Release());
  }
  // Waits (at most 60 s) until pid is listed.
  bool WaitListed(std::uint32_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto listed = Listed();
      if (std::find(listed.begin(), listed.end(), pid) != listed.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  bool Lock() {
    const WaitResult r = fMutex.Wait(5000);
    return r == WaitResult::Signaled || r == WaitResult::Abandoned;
  }
  NamedMutex fMutex;
  SharedMemory fBlock;
};

// Live processes that stand for other copies in the registry; killed and
// reaped by the destructor.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; ++i) {
      LaunchRequest request;
      request.program = "sleep";
      request.parameters = "120";
      if (auto p = LaunchProcess(request)) fProcesses.push_back(std::move(p));
    }
  }
  ~Sleepers() {
    for (auto& p : fProcesses) p->Terminate();
    for (auto& p : fProcesses) (void)p->Wait(10000);
  }
  std::vector<std::uint32_t> Pids(std::size_t count) const {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < count && i < fProcesses.size(); ++i)
      out.push_back(fProcesses[i]->Id());
    return out;
  }
  std::size_t Count() const { return fProcesses.size(); }

 private:
  std::vector<std::unique_ptr<Process>> fProcesses;
};

}  // namespace

// Two copies at once: the second counts both; once it has gone, the first
// counts itself alone again.
TEST(DemoInstances, ASecondCopyIsCountedAndItsEndIsToo) {
  tarvo::testing::Sandbox box;
  RegistryBlock registry;
  ASSERT_TRUE(registry.Valid());
  // The first copy stays a while after it loaded (15 s of script).
  const std::string script = box.WriteFile("stay.txt", "pause 10000\npause 5000\n");
  DemoChild first(box,
                  "--headless --script " + QuoteArgument(script) + " --report " +
                      QuoteArgument(box.Path("first.json")) + " --screenshot " +
                      QuoteArgument(box.Path("first.png")),
                  "first");
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(registry.WaitListed(first.Id())) << first.Err();

  DemoChild second(box,
                   "--headless --report " + QuoteArgument(box.Path("second.json")) +
                       " --screenshot " + QuoteArgument(box.Path("second.png")),
                   "second");
  ASSERT_EQ(second.Wait(), 0) << second.Err();
  EXPECT_EQ(ReadReport(box.Path("second.json")).Int("instances"), 2);
  // The second copy took itself off the list; the first is still on it.
  EXPECT_EQ(registry.Listed(), std::vector<std::uint32_t>{first.Id()});

  ASSERT_EQ(first.Wait(), 0) << first.Err();
  EXPECT_EQ(ReadReport(box.Path("first.json")).Int("instances"), 1);
  EXPECT_TRUE(registry.Listed().empty());
}

// The registry lists at most kMaxInstances copies: with one place left the
// demo takes it; with none, it ends at once with the registry's message,
// before it shows or writes anything.
TEST(DemoInstances, ACopyBeyondTheRegistrysLimitEnds) {
  tarvo::testing::Sandbox box;
  RegistryBlock registry;
  ASSERT_TRUE(registry.Valid());
  // Live processes stand for the other copies (the registry drops dead ones).
  Sleepers others(kMaxInstances);
  ASSERT_EQ(others.Count(), static_cast<std::size_t>(kMaxInstances));

  registry.List(others.Pids(kMaxInstances - 1));
  {
    DemoChild last(box, "--headless --report " + QuoteArgument(box.Path("last.json")), "last");
    ASSERT_EQ(last.Wait(), 0) << last.Err();
    EXPECT_EQ(ReadReport(box.Path("last.json")).Int("instances"), kMaxInstances);
    EXPECT_EQ(registry.Listed().size(), static_cast<std::size_t>(kMaxInstances - 1));
  }

  registry.List(others.Pids(kMaxInstances));
  DemoChild beyond(box,
                   "--headless --report " + QuoteArgument(box.Path("beyond.json")) +
                       " --screenshot " + QuoteArgument(box.Path("beyond.png")),
                   "beyond");
  const auto started = std::chrono::steady_clock::now();
  // The registry's way out: its message and exit code 0.
  EXPECT_EQ(beyond.Wait(30000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(beyond.Err(), "Cannot launch more than 256 instances\n");
  EXPECT_FALSE(FileExists(box.Path("beyond.json")));
  EXPECT_FALSE(FileExists(box.Path("beyond.png")));
  EXPECT_EQ(registry.Listed(), others.Pids(kMaxInstances)) << "the list is left as it was";
}

#ifdef TARVO_DEMO_INPUT_X11
namespace {

using tarvo::demo_tests::FindWindowNamed;
using tarvo::demo_tests::SendClose;

// The screen's pixels of a rectangle, 0xRRGGBB, row by row.
std::vector<unsigned long> Grab(Display* d, const TRect& r) {
  std::vector<unsigned long> out;
  XImage* image =
      XGetImage(d, DefaultRootWindow(d), r.Left, r.Top, static_cast<unsigned>(r.Right - r.Left),
                static_cast<unsigned>(r.Bottom - r.Top), AllPlanes, ZPixmap);
  if (!image) return out;
  for (int y = 0; y < r.Bottom - r.Top; ++y)
    for (int x = 0; x < r.Right - r.Left; ++x) out.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
  XDestroyImage(image);
  return out;
}

int Count(const std::vector<unsigned long>& pixels, unsigned long rgb) {
  return static_cast<int>(std::count(pixels.begin(), pixels.end(), rgb));
}

// Polls until done() or timeout; whether done() came true.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

// The rows (screen y) of the rectangle where most pixels show the colour,
// top to bottom.
std::vector<int> RowsOf(Display* d, const TRect& r, unsigned long rgb) {
  std::vector<int> out;
  const auto pixels = Grab(d, r);
  const int width = r.Right - r.Left;
  for (int y = 0; width > 0 && y < static_cast<int>(pixels.size()) / width; ++y) {
    const auto row = pixels.begin() + static_cast<std::ptrdiff_t>(y) * width;
    if (std::count(row, row + width, rgb) * 2 > width) out.push_back(r.Top + y);
  }
  return out;
}

void Click(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
}

void Wheel(Display* d, unsigned button, int notches) {
  for (int i = 0; i < notches; ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
  XFlush(d);
}

void Key(Display* d, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
}

// Where the window's parts lie on the test server's 1280 x 1024 screen: the
// form at (40, 40), 1180 x 720, the grid 440 wide and the chart right of it.
// The regions are the left part of the grid and a part of the chart.
const TRect kGridX11{44, 70, 260, 410};
const TRect kChartX11{490, 60, 595, 300};
// Screen colours (0xRRGGBB): the light scheme's focused row, a bull candle,
// the dark scheme's chart ground.
constexpr unsigned long kFocusRow = 0x0078D7, kBullRGB = 0xA8D830, kDarkChart = 0x000000;

// Waits until the rectangle shows the same pixels twice 300 ms apart (at
// most 20 s); those pixels.
std::vector<unsigned long> Settled(Display* d, const TRect& r) {
  std::vector<unsigned long> last = Grab(d, r);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<unsigned long> now = Grab(d, r);
    if (now == last) return now;
    last = std::move(now);
  }
  return last;
}

}  // namespace

// A user's click on another row of the grid shows that security's candles, a
// wheel over the chart scrolls it, and F2 switches the scheme: each seen on
// the screen as it happens, and in the report the demo writes when the user
// closes the window.
TEST(DemoInputX11, AClickAWheelAndAKeyReachTheWindow) {
  const std::string xvfb = tarvo::testing::FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "the Xvfb program is not installed";
  tarvo::testing::Sandbox box;
  tarvo::testing::Xvfb server;
  ASSERT_EQ(server.Start(xvfb, true, "1280x1024x24"), "");
  const std::string supp =
      box.WriteFile("lsan.supp", "leak:libpangoft2-1.0.so\nleak:libfontconfig.so\n");
  const std::string report = box.Path("report.json");
  DemoChild demo(
      box, "--report " + QuoteArgument(report) + " --seconds 120", "x11",
      "DISPLAY=" + server.display + " LSAN_OPTIONS=print_suppressions=0:suppressions=" + supp);
  ASSERT_TRUE(demo.Started());
  Display* probe = XOpenDisplay(server.display.c_str());
  ASSERT_NE(probe, nullptr);
  const std::unique_ptr<Display, int (*)(Display*)> closeProbe(probe, XCloseDisplay);
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  ASSERT_TRUE(XTestQueryExtension(probe, &eventBase, &errorBase, &major, &minor));
  // The focused row, whatever the window's width: the part of the grid that
  // every placement shows.
  const TRect codes{kGridX11.Left + 20, kGridX11.Top, kGridX11.Left + 200, kGridX11.Bottom};
  const int rowX = codes.Left + 10;
  auto focusRows = [&] { return RowsOf(probe, codes, kFocusRow); };

  // Loaded: candles in the chart and the focused row in the grid.
  ASSERT_TRUE(
      WaitFor([&] { return Count(Grab(probe, kChartX11), kBullRGB) > 20 && !focusRows().empty(); },
              std::chrono::seconds(60)))
      << demo.Err();
  const std::vector<int> focused = focusRows();
  const int rowHeight = focused.back() - focused.front() + 1;
  ASSERT_GT(rowHeight, 8);
  ASSERT_LT(rowHeight, 40);

  // A click two rows below (above, when the focused row is low in the grid).
  const int target =
      focused.front() + rowHeight / 2 +
      (focused.front() < (kGridX11.Top + kGridX11.Bottom) / 2 ? 2 : -2) * (rowHeight + 1);
  const std::vector<unsigned long> chartBefore = Settled(probe, kChartX11);
  Click(probe, rowX, target);
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::vector<int> rows = focusRows();
        return std::find(rows.begin(), rows.end(), target) != rows.end();
      },
      std::chrono::seconds(10)))
      << "the clicked row did not take the focus";
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto now = Grab(probe, kChartX11);
        return now != chartBefore && Count(now, kBullRGB) > 20;
      },
      std::chrono::seconds(30)))
      << "the chart did not show other candles";

  // The wheel over the chart, the pointer still: nothing else moves it.
  XTestFakeMotionEvent(probe, DefaultScreen(probe), (kChartX11.Left + kChartX11.Right) / 2,
                       (kChartX11.Top + kChartX11.Bottom) / 2, CurrentTime);
  XFlush(probe);
  const std::vector<unsigned long> beforeWheel = Settled(probe, kChartX11);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(Grab(probe, kChartX11), beforeWheel) << "the chart does not hold still";
  Wheel(probe, 4, 3);  // away from the user: back to older candles
  EXPECT_TRUE(
      WaitFor([&] { return Grab(probe, kChartX11) != beforeWheel; }, std::chrono::seconds(10)))
      << "the wheel did not scroll the chart";

  // F2: the dark scheme, on the screen at once.
  EXPECT_LT(Count(Grab(probe, kChartX11), kDarkChart), 2000);
  Key(probe, XK_F2);
  EXPECT_TRUE(WaitFor([&] { return Count(Grab(probe, kChartX11), kDarkChart) > 8000; },
                      std::chrono::seconds(10)))
      << "F2 did not switch to the dark scheme";

  // Closed by the user: the report tells the same.
  const Window window = FindWindowNamed(probe, "Tarvo Trade demo");
  ASSERT_NE(window, 0u);
  SendClose(probe, window);
  ASSERT_EQ(demo.Wait(30000), 0) << demo.Err();
  const Report r = ReadReport(report);
  EXPECT_NE(r.Text("security"), "SBER");
  EXPECT_EQ(r.Int("candlesLoaded"),
            static_cast<int>(tarvo::testing::SimCandleSeries(r.Text("security"), "24").size()));
  EXPECT_EQ(r.Text("scheme"), "dark");
  // Scrolled back by the wheel: the newest candle is out of view.
  EXPECT_LT(r.Int("viewIndex") + r.Int("candlesInView"), r.Int("candlesLoaded"));
}
#endif
