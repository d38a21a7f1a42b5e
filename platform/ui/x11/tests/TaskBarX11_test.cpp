// The presenter shows a flashing taskbar button as the urgency hint.
#include <gtest/gtest.h>

#include <string>

#include "platform/system/MessageQueue.h"
#include "platform/ui/TaskBar.h"
#include "platform/ui/WindowSystem.h"
#include "platform/ui/x11/WindowX11.h"

// Xlib's macros (None, Bool, Status ...) come last, after every C++ header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/ui/x11/tests/Xvfb.h"

using namespace tarvo;
using namespace tarvo::platform;
using tarvo::testing::FindProgram;
using tarvo::testing::Xvfb;

namespace {

// Whether the X window carries the urgency hint, as another client sees it.
bool Urgent(Display* probe, std::uint64_t xwindow) {
  // XGetWMHints gives null when the window has no hints property at all, which counts here as not
  // urgent.
  XWMHints* hints = XGetWMHints(probe, static_cast<Window>(xwindow));
  if (!hints) return false;
  const bool urgent = (hints->flags & XUrgencyHint) != 0;
  XFree(hints);
  return urgent;
}

TEST(X11TaskBar, TheUrgencyHintIsSetWhileTheButtonFlashes) {
  const std::string binary = FindProgram("Xvfb");
  if (binary.empty()) GTEST_SKIP() << "the Xvfb program is not installed";
  Xvfb server;
  ASSERT_EQ(server.Start(binary), "");

  // The taskbar's flash state outlives a single test, so it is cleared before and after this one
  // to keep other tests' flashes out.
  TaskBar().Reset();
  TWindowProc proc;  // outlives the desktop's windows
  MessageQueue queue;
  TDesktop::Options options;
  options.ScreenWidth = 640;
  options.ScreenHeight = 480;
  options.Queue = &queue;
  TDesktop desktop(options);
  {
    // The inner scope ends the presenter before its desktop, as the presenter requires.
    TX11Presenter presenter(desktop, server.display);
    TCreateParams params;
    params.Bounds = {50, 40, 250, 190};
    params.Caption = "taskbar test";
    const WindowHandle window = desktop.CreateWindow(params, &proc);
    // A separate connection reads the hints as another client sees them, not as the presenter
    // holds them.
    Display* probe = XOpenDisplay(server.display.c_str());
    ASSERT_NE(probe, nullptr);
    // The X window exists only after a sync in the desktop's idle hook; until then XWindowOf gives
    // 0.
    ASSERT_TRUE(desktop.RunUntil([&] { return presenter.XWindowOf(window) != 0; }, 10000));
    const std::uint64_t xwindow = presenter.XWindowOf(window);
    EXPECT_FALSE(Urgent(probe, xwindow));

    const auto flashEx = TaskBar().FindFlashWindowEx();
    ASSERT_TRUE(flashEx);
    flashEx(window, FLASHW_TRAY, 0, 0);
    // The hint reaches X only at a later sync, so the desktop runs until the probe sees it.
    EXPECT_TRUE(desktop.RunUntil([&] { return Urgent(probe, xwindow); }, 10000));
    flashEx(window, FLASHW_STOP, 0, 0);
    // Stopping the flash must take the hint away again.
    EXPECT_TRUE(desktop.RunUntil([&] { return !Urgent(probe, xwindow); }, 10000));

    // The plain flash function too.
    TaskBar().FlashWindow(window, true);
    // The plain flash call must drive the same hint as the extended one.
    EXPECT_TRUE(desktop.RunUntil([&] { return Urgent(probe, xwindow); }, 10000));
    TaskBar().FlashWindow(window, false);
    EXPECT_TRUE(desktop.RunUntil([&] { return !Urgent(probe, xwindow); }, 10000));

    XCloseDisplay(probe);
  }
  TaskBar().Reset();
}

}  // namespace
