#include "platform/ui/x11/WindowX11.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/Pixels.h"

// Xlib's macros (None, Bool, Status ...) come last, after every C++ header.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "platform/ui/x11/tests/Xvfb.h"

using namespace tarvo;
using namespace tarvo::platform;
using tarvo::testing::FindProgram;
using tarvo::testing::RGB;
using tarvo::testing::Xvfb;

namespace {

// Paints a blue client with a yellow square at (20, 20)-(60, 60), and logs
// presses and characters.
class Painter : public TWindowProc {
 public:
  void WindowPaint(WindowHandle, TCanvas& canvas, const TRegion&) override {
    canvas.Brush() = TBrush{RGB(0, 0, 200), bsSolid};
    canvas.FillRect({0, 0, 200, 150});
    canvas.Brush() = TBrush{square, bsSolid};
    canvas.FillRect({20, 20, 60, 60});
  }
  void WindowMouseDown(WindowHandle, TMouseButton b, TShiftState, TPoint p) override {
    events.push_back("down" + std::to_string(b) + "(" + std::to_string(p.X) + "," +
                     std::to_string(p.Y) + ")");
  }
  void WindowMouseUp(WindowHandle, TMouseButton b, TShiftState, TPoint p) override {
    events.push_back("up" + std::to_string(b) + "(" + std::to_string(p.X) + "," +
                     std::to_string(p.Y) + ")");
  }
  void WindowChar(WindowHandle, char32_t c) override {
    events.push_back("char" + std::to_string(c));
  }
  std::vector<std::string> events;
  TColor square = RGB(255, 255, 0);
};

// The pixel of the root window at (x, y) as a TColor (0x00BBGGRR).
TColor ServerPixel(Display* d, int x, int y) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0xFFFFFFFF;
  const unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return RGB(static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
             static_cast<int>(p & 0xFF));
}

// Forms are placed and clamped against the desktop's screen, so it must be
// the display's: a desktop made for a bigger screen takes the display's size.
TEST(X11Presenter, TheDesktopsScreenIsTheDisplays) {
  const std::string binary = FindProgram("Xvfb");
  if (binary.empty()) GTEST_SKIP() << "the Xvfb program is not installed";
  Xvfb server;
  ASSERT_EQ(server.Start(binary, true, "800x600x24"), "");
  MessageQueue queue;
  TDesktop::Options options;
  options.ScreenWidth = 1280;
  options.ScreenHeight = 1024;
  options.Queue = &queue;
  TDesktop desktop(options);
  TX11Presenter presenter(desktop, server.display);
  const TRect screen = desktop.ScreenRect();
  EXPECT_EQ(screen.Left, 0);
  EXPECT_EQ(screen.Top, 0);
  EXPECT_EQ(screen.Right, 800);
  EXPECT_EQ(screen.Bottom, 600);
}

TEST(X11Presenter, APresentedWindowShowsThePaintedPixelsAndReceivesAClick) {
  const std::string binary = FindProgram("Xvfb");
  if (binary.empty()) GTEST_SKIP() << "the Xvfb program is not installed";
  Xvfb server;
  const std::string error = server.Start(binary);
  ASSERT_EQ(error, "");

  Painter painter;
  MessageQueue queue;
  TDesktop::Options options;
  options.ScreenWidth = 640;
  options.ScreenHeight = 480;
  options.Queue = &queue;
  TDesktop desktop(options);
  {
    TX11Presenter presenter(desktop, server.display);
    TCreateParams params;
    params.Bounds = {50, 40, 250, 190};
    params.Caption = "presenter test";
    const WindowHandle window = desktop.CreateWindow(params, &painter);

    // The test's own connection reads the server's pixels and sends input.
    Display* probe = XOpenDisplay(server.display.c_str());
    ASSERT_NE(probe, nullptr);
    const bool shown = desktop.RunUntil(
        [&] {
          return ServerPixel(probe, 50 + 30, 40 + 30) == RGB(255, 255, 0) &&
                 ServerPixel(probe, 50 + 100, 40 + 100) == RGB(0, 0, 200);
        },
        10000);
    EXPECT_TRUE(shown) << "yellow square: "
                       << tarvo::testing::ColorName(ServerPixel(probe, 80, 70));
    EXPECT_EQ(ServerPixel(probe, 30, 30), RGB(0, 0, 0));  // outside: the empty root
    EXPECT_NE(presenter.XWindowOf(window), 0u);

    int major = 0, minor = 0, eventBase = 0, errorBase = 0;
    ASSERT_TRUE(XTestQueryExtension(probe, &eventBase, &errorBase, &major, &minor));
    XTestFakeMotionEvent(probe, DefaultScreen(probe), 50 + 70, 40 + 35, CurrentTime);
    XTestFakeButtonEvent(probe, 1, True, CurrentTime);
    XTestFakeButtonEvent(probe, 1, False, CurrentTime);
    const KeyCode a = XKeysymToKeycode(probe, XK_a);
    XTestFakeKeyEvent(probe, a, True, CurrentTime);
    XTestFakeKeyEvent(probe, a, False, CurrentTime);
    XFlush(probe);
    const bool got = desktop.RunUntil([&] { return painter.events.size() >= 3; }, 10000);
    EXPECT_TRUE(got);
    EXPECT_EQ(painter.events, (std::vector<std::string>{"down0(70,35)", "up0(70,35)", "char97"}));

    // A repaint reaches the screen too: only the square changes.
    painter.square = RGB(0, 160, 0);
    desktop.InvalidateRect(window, nullptr);
    const bool repainted = desktop.RunUntil(
        [&] { return ServerPixel(probe, 50 + 59, 40 + 59) == RGB(0, 160, 0); }, 10000);
    EXPECT_TRUE(repainted) << tarvo::testing::ColorName(ServerPixel(probe, 109, 99));
    EXPECT_EQ(ServerPixel(probe, 50 + 20, 40 + 20), RGB(0, 160, 0));
    EXPECT_EQ(ServerPixel(probe, 50 + 60, 40 + 60), RGB(0, 0, 200));
    EXPECT_EQ(ServerPixel(probe, 50 + 199, 40 + 149), RGB(0, 0, 200));  // the last pixel

    // A destroyed window leaves the screen.
    desktop.DestroyWindow(window);
    const bool gone =
        desktop.RunUntil([&] { return ServerPixel(probe, 80, 70) == RGB(0, 0, 0); }, 10000);
    EXPECT_TRUE(gone);
    XCloseDisplay(probe);
  }
}

// Fills its client blue with a yellow 10 x 10 square in the bottom-right
// corner, wherever that is; logs the pointer coming and going and resizes.
class CornerPainter : public TWindowProc {
 public:
  explicit CornerPainter(TDesktop& desktop) : fDesktop(desktop) {}
  void WindowPaint(WindowHandle window, TCanvas& canvas, const TRegion&) override {
    const TRect client = fDesktop.GetClientRect(window);
    canvas.Brush() = TBrush{RGB(0, 0, 200), bsSolid};
    canvas.FillRect(client);
    canvas.Brush() = TBrush{RGB(255, 255, 0), bsSolid};
    canvas.FillRect({client.Right - 10, client.Bottom - 10, client.Right, client.Bottom});
  }
  void WindowMouseEnter(WindowHandle) override { events.push_back("enter"); }
  void WindowMouseLeave(WindowHandle) override { events.push_back("leave"); }
  void WindowResized(WindowHandle) override { events.push_back("resized"); }
  std::vector<std::string> events;

 private:
  TDesktop& fDesktop;
};

// One presenter on a fresh server with one window of CornerPainter at
// (50, 40) sized 200 x 150, and a probe connection with XTEST.
class PresentedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string binary = FindProgram("Xvfb");
    if (binary.empty()) GTEST_SKIP() << "the Xvfb program is not installed";
    ASSERT_EQ(server.Start(binary), "");
    TDesktop::Options options;
    options.ScreenWidth = 640;
    options.ScreenHeight = 480;
    options.Queue = &queue;
    desktop = std::make_unique<TDesktop>(options);
    painter = std::make_unique<CornerPainter>(*desktop);
    presenter = std::make_unique<TX11Presenter>(*desktop, server.display);
    TCreateParams params;
    params.Bounds = {50, 40, 250, 190};
    params.Caption = "presenter test";
    window = desktop->CreateWindow(params, painter.get());
    probe = XOpenDisplay(server.display.c_str());
    ASSERT_NE(probe, nullptr);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(probe, &eventBase, &errorBase, &major, &minor));
    ASSERT_TRUE(desktop->RunUntil(
        [&] { return ServerPixel(probe, 50 + 195, 40 + 145) == RGB(255, 255, 0); }, 10000))
        << "the window is not shown";
  }
  void TearDown() override {
    if (probe) XCloseDisplay(probe);
    if (desktop && window) desktop->DestroyWindow(window);
    presenter.reset();
    painter.reset();
    desktop.reset();
  }
  void MovePointer(int x, int y) {
    XTestFakeMotionEvent(probe, DefaultScreen(probe), x, y, CurrentTime);
    XFlush(probe);
  }

  Xvfb server;
  MessageQueue queue;
  std::unique_ptr<TDesktop> desktop;
  std::unique_ptr<CornerPainter> painter;
  std::unique_ptr<TX11Presenter> presenter;
  WindowHandle window = 0;
  Display* probe = nullptr;
};

TEST_F(PresentedWindow, ThePointerLeavingTheWindowIsReported) {
  MovePointer(50 + 100, 40 + 70);
  ASSERT_TRUE(desktop->RunUntil([&] { return desktop->HoverWindow() == window; }, 10000));
  // To the empty screen: nothing of ours is under the pointer any more.
  MovePointer(400, 400);
  EXPECT_TRUE(desktop->RunUntil([&] { return desktop->HoverWindow() == 0; }, 10000))
      << "hover stuck on the window";
  EXPECT_EQ(painter->events, (std::vector<std::string>{"enter", "leave"}));
  // And back in.
  MovePointer(50 + 10, 40 + 10);
  EXPECT_TRUE(desktop->RunUntil([&] { return desktop->HoverWindow() == window; }, 10000));
}

TEST_F(PresentedWindow, AnotherClientsMoveAndResizeAreFollowed) {
  const Window xwindow = static_cast<Window>(presenter->XWindowOf(window));
  ASSERT_NE(xwindow, 0u);
  painter->events.clear();
  // Another client (a window manager would do the same) resizes and moves it.
  XMoveResizeWindow(probe, xwindow, 120, 90, 300, 220);
  XFlush(probe);
  const TRect wanted{120, 90, 420, 310};
  EXPECT_TRUE(desktop->RunUntil([&] { return desktop->GetBounds(window) == wanted; }, 10000));
  EXPECT_NE(std::find(painter->events.begin(), painter->events.end(), "resized"),
            painter->events.end());
  // The picture is painted at the new size: the corner square moved to the
  // new corner, and what was the black band beyond the old size is client.
  EXPECT_TRUE(desktop->RunUntil(
      [&] { return ServerPixel(probe, 120 + 295, 90 + 215) == RGB(255, 255, 0); }, 10000))
      << tarvo::testing::ColorName(ServerPixel(probe, 120 + 295, 90 + 215));
  EXPECT_EQ(ServerPixel(probe, 120 + 250, 90 + 200), RGB(0, 0, 200));
  EXPECT_EQ(ServerPixel(probe, 120 + 195, 90 + 145), RGB(0, 0, 200)) << "old corner repainted";
  // A move alone.
  XMoveWindow(probe, xwindow, 10, 20);
  XFlush(probe);
  EXPECT_TRUE(desktop->RunUntil(
      [&] {
        return desktop->GetBounds(window) == TRect{10, 20, 310, 240};
      },
      10000));
  // The desktop's own changes still reach X, and the echo of an older one
  // arriving after a newer one does not undo it.
  painter->events.clear();
  desktop->SetBounds(window, {30, 30, 130, 130});
  presenter->Sync();
  desktop->SetBounds(window, {40, 40, 240, 200});
  presenter->Sync();
  EXPECT_TRUE(desktop->RunUntil(
      [&] { return ServerPixel(probe, 40 + 195, 40 + 155) == RGB(255, 255, 0); }, 10000));
  desktop->RunUntil([] { return false; }, 300);
  EXPECT_EQ(desktop->GetBounds(window), (TRect{40, 40, 240, 200}));
  EXPECT_EQ(std::count(painter->events.begin(), painter->events.end(), "resized"), 2)
      << "an echo was taken for a change";
}

}  // namespace

TEST_F(PresentedWindow, ADesktopBeepRingsTheXBellAfterTheHookItHad) {
  int opcode = 0, xkbEvent = 0, xkbError = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  ASSERT_TRUE(XkbQueryExtension(probe, &opcode, &xkbEvent, &xkbError, &major, &minor));
  ASSERT_TRUE(XkbSelectEvents(probe, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask));
  XSync(probe, False);
  int bells = 0;
  const auto drain = [&] {
    while (XPending(probe)) {
      XEvent ev;
      XNextEvent(probe, &ev);
      if (ev.type == xkbEvent && reinterpret_cast<XkbEvent*>(&ev)->any.xkb_type == XkbBellNotify)
        ++bells;
    }
    return bells;
  };
  // A presenter made over a desktop that already has a beep hook keeps it
  // ringing first, and gives it back when it goes.
  int outer = 0;
  presenter.reset();
  desktop->OnBeep = [&] { ++outer; };
  presenter = std::make_unique<TX11Presenter>(*desktop, server.display);
  desktop->Beep();
  EXPECT_TRUE(desktop->RunUntil([&] { return drain() == 1; }, 10000)) << "no bell rang";
  EXPECT_EQ(outer, 1);
  EXPECT_EQ(desktop->BeepCount(), 1u);
  presenter.reset();
  desktop->Beep();
  EXPECT_EQ(outer, 2) << "the earlier hook is back";
  desktop->RunUntil([] { return false; }, 200);
  EXPECT_EQ(drain(), 1) << "no presenter, no bell";
}
