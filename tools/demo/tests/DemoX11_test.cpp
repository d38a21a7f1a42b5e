// The demo program on a real X display (Xvfb): starting as a display's first
// client, falling back to the headless desktop, and the screenshot taken
// when the user closes the window.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gfx/Canvas.h"
#include "testing/Pixels.h"
#include "testing/Sandbox.h"

// Xlib's macros (None, Bool, Status ...) come last, after every C++ header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "platform/ui/x11/tests/Xvfb.h"
#include "tools/demo/tests/DemoX11Support.h"

using namespace tarvo;
using namespace tarvo::platform;
using tarvo::demo_tests::FindWindowNamed;
using tarvo::demo_tests::SendClose;
using tarvo::testing::FindProgram;
using tarvo::testing::PixelIs;
using tarvo::testing::Xvfb;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The demo as a child process with DISPLAY set, its output in files; stopped
// (killed, if it must be) and reaped by the destructor.
class DemoProcess {
 public:
  // out and err receive the demo's output; suppressions is the leak
  // checker's suppression file (see below).
  DemoProcess(const std::string& display, std::vector<std::string> args, const std::string& out,
              const std::string& err, const std::string& suppressions) {
    // The pinned font configuration: the same faces as every pixel test.
    tarvo::testing::PinFonts();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0)
        env.emplace_back(*e);
    env.push_back("DISPLAY=" + display);
    // Under the leak checker: Pango keeps fontconfig patterns it made on a
    // worker thread of its own beyond the program's end, which the test
    // programs suppress for themselves (testing/Pixels.cpp); the demo gets
    // the same suppressions, and nothing else, so that its stderr stays
    // clean unless it has something to say.
    env.push_back("LSAN_OPTIONS=print_suppressions=0:suppressions=" + suppressions);
    args.insert(args.begin(), TARVO_DEMO_PROGRAM);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&fPid, TARVO_DEMO_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0)
      fPid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DemoProcess() {
    if (fPid <= 0) return;
    ::kill(fPid, SIGKILL);
    int status = 0;
    ::waitpid(fPid, &status, 0);
  }
  bool Started() const { return fPid > 0; }

  // The exit code; -1 when it did not end within timeout (it is then killed).
  int Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(fPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t fPid = -1;
};

class DemoOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    binary = FindProgram("Xvfb");
    if (binary.empty()) GTEST_SKIP() << "the Xvfb program is not installed";
    suppressions = box.WriteFile("lsan.supp", "leak:libpangoft2-1.0.so\nleak:libfontconfig.so\n");
  }
  // The demo with this display and arguments, its output in the sandbox.
  std::unique_ptr<DemoProcess> Start(const std::string& display, std::vector<std::string> args) {
    return std::make_unique<DemoProcess>(display, std::move(args), box.Path("out.txt"),
                                         box.Path("err.txt"), suppressions);
  }
  std::string Complaint() const { return ReadAll(box.Path("err.txt")); }
  tarvo::testing::Sandbox box;
  std::string binary;
  std::string suppressions;
};

// The demo's window once loaded, wherever the screen put it: the light
// scheme's white grounds and candles of both directions in the chart.
void ExpectTheDemoWindow(const TPixelImage& shot) {
  const TRect window{40, 40, std::min(shot.Width(), 1220), std::min(shot.Height(), 760)};
  EXPECT_GT(tarvo::testing::CountColor(shot, window, 0x00FFFFFF), 20000) << "the grounds";
  EXPECT_GT(tarvo::testing::CountColor(shot, window, 0x0030D8A8), 50) << "bull candles";
  EXPECT_GT(tarvo::testing::CountColor(shot, window, 0x003030F0), 50) << "bear candles";
}

}  // namespace

// A plain server resets when its last client leaves and refuses connections
// for a moment. A program that opens a connection only to see whether the
// display is there, closes it, and opens the real one, loses that race now
// and then; so every start here must be the server's first client and stay
// its only connection.
TEST_F(DemoOnX11, FiftyStartsOnAServerThatResetsAllShowTheWindow) {
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("start " + std::to_string(i + 1));
    Xvfb server;
    ASSERT_EQ(server.Start(binary, /*noReset=*/false, "1280x1024x24"), "");
    const auto demo = Start(server.display, {"--seconds", "0"});
    ASSERT_TRUE(demo->Started());
    EXPECT_EQ(demo->Wait(std::chrono::seconds(30)), 0);
    const std::string complaint = Complaint();
    ASSERT_EQ(complaint, "") << "did not show its window";
  }
}

TEST_F(DemoOnX11, ADisplayThatCannotBeOpenedFallsBackToTheHeadlessDesktop) {
  // A display number nobody serves.
  std::string display;
  for (int n = 150; n < 250 && display.empty(); ++n)
    if (::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) != 0)
      display = ":" + std::to_string(n);
  ASSERT_FALSE(display.empty());
  const std::string shot = box.Path("shot.png");
  const auto demo = Start(display, {"--screenshot", shot});
  ASSERT_TRUE(demo->Started());
  EXPECT_EQ(demo->Wait(std::chrono::seconds(60)), 0);
  const std::string complaint = Complaint();
  EXPECT_EQ(std::count(complaint.begin(), complaint.end(), '\n'), 1) << complaint;
  EXPECT_NE(complaint.find("Cannot open the X display \"" + display + "\""), std::string::npos)
      << complaint;
  EXPECT_NE(complaint.find("headless"), std::string::npos) << complaint;
  const auto image = TPixelImage::LoadPNG(shot);
  ASSERT_NE(image, nullptr);
  ExpectTheDemoWindow(*image);
}

// Waits for the demo's window on the probe's display; 0 when it does not
// appear within 30 seconds.
Window WaitForDemoWindow(Display* probe) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (const Window w = FindWindowNamed(probe, "Tarvo Trade demo")) return w;
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The pixel the server shows at (x, y), as 0x00RRGGBB.
unsigned long ServerPixel(Display* d, int x, int y) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0xFFFFFFFF;
  const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return p;
}

TEST_F(DemoOnX11, AResizeFromOutsideLaysTheWindowOutAgain) {
  Xvfb server;
  ASSERT_EQ(server.Start(binary, true, "1280x1024x24"), "");
  const std::string shot = box.Path("shot.png");
  const auto demo = Start(server.display, {"--screenshot", shot});
  ASSERT_TRUE(demo->Started());
  Display* probe = XOpenDisplay(server.display.c_str());
  ASSERT_NE(probe, nullptr);
  const Window window = WaitForDemoWindow(probe);
  ASSERT_NE(window, 0u) << "the demo's window did not appear";
  // The window fits the 640 x 480 screen (560 x 400 at (40, 40)); as a window
  // manager would when the user drags the corner, it grows by 20 each way.
  XResizeWindow(probe, window, 580, 420);
  XFlush(probe);
  // The strip and the chart fill the new size on the screen: no black band.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((ServerPixel(probe, 40 + 10, 40 + 420 - 6) == 0 ||
          ServerPixel(probe, 40 + 575, 40 + 100) == 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(ServerPixel(probe, 40 + 10, 40 + 420 - 6), 0u) << "black band below the old height";
  EXPECT_NE(ServerPixel(probe, 40 + 575, 40 + 100), 0u) << "black band beyond the old width";
  SendClose(probe, window);
  EXPECT_EQ(demo->Wait(std::chrono::seconds(30)), 0) << Complaint();
  XCloseDisplay(probe);
  const auto image = TPixelImage::LoadPNG(shot);
  ASSERT_NE(image, nullptr);
  // The health strip's ground along the new bottom, out to the new width.
  EXPECT_GT(tarvo::testing::CountColor(
                *image, TRect{40 + 230, 40 + 420 - 3, 40 + 580, 40 + 420 - 2}, 0x00F0F0F0),
            250);
}

// A timed run on the display ends by itself and its screenshot shows the
// loaded window, as the headless run does.
TEST_F(DemoOnX11, ATimedRunShowsTheLoadedWindow) {
  Xvfb server;
  ASSERT_EQ(server.Start(binary, true, "1280x1024x24"), "");
  const std::string shot = box.Path("shot.png");
  const auto demo = Start(server.display, {"--seconds", "3", "--screenshot", shot});
  ASSERT_TRUE(demo->Started());
  EXPECT_EQ(demo->Wait(std::chrono::seconds(60)), 0) << Complaint();
  const auto image = TPixelImage::LoadPNG(shot);
  ASSERT_NE(image, nullptr);
  ExpectTheDemoWindow(*image);
}

TEST_F(DemoOnX11, TheScreenshotAfterTheUserClosedTheWindowShowsIt) {
  Xvfb server;
  ASSERT_EQ(server.Start(binary, true, "1280x1024x24"), "");
  const std::string shot = box.Path("shot.png");
  const auto demo = Start(server.display, {"--screenshot", shot});
  ASSERT_TRUE(demo->Started());
  Display* probe = XOpenDisplay(server.display.c_str());
  ASSERT_NE(probe, nullptr);
  const Window window = WaitForDemoWindow(probe);
  ASSERT_NE(window, 0u) << "the demo's window did not appear";
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // let it load and paint
  SendClose(probe, window);
  EXPECT_EQ(demo->Wait(std::chrono::seconds(30)), 0) << Complaint();
  XCloseDisplay(probe);
  const auto image = TPixelImage::LoadPNG(shot);
  ASSERT_NE(image, nullptr);
  ExpectTheDemoWindow(*image);
}
