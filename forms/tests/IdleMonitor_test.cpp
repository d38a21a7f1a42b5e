/*
 * Tests that the idle monitor records the tick count of user input: mouse moves to a new point,
 * key presses and releases, typed characters, wheel turns, and clicks on a window frame, but not a
 * move to the point where the mouse already is. Each check goes through Counts, which moves the
 * fixture's virtual clock on before the input, so the recorded time matches only if that one input
 * was taken. The later tests show that desktops made after loading are seen too, and that nothing
 * is seen while the monitor is uninstalled.
 */
#include "forms/IdleMonitor.h"

#include <gtest/gtest.h>

#include "forms/tests/FormsFixture.h"

using namespace tarvo;
using namespace tarvo::platform;

namespace {

class IdleMonitorTest : public tarvo::testing::FormsFixture {
 protected:
  // A framed window at (100, 100)-(300, 200) with a 10-pixel frame.
  WindowHandle Framed() {
    TCreateParams p;
    p.Bounds = {100, 100, 300, 200};
    p.FrameInsets = {10, 10, 10, 10};
    fWindow = desktop.CreateWindow(p, &fProc);
    return fWindow;
  }
  // Moves time on and answers whether the next input counted.
  template <class Input>
  bool Counts(Input input) {
    // Advancing first makes the new tick differ from any time recorded before, so equality can
    // only come from this input.
    desktop.AdvanceTime(1000);
    const std::uint32_t now = desktop.TickCount();
    input();
    return TIdleMonitor::LastInputTime() == now;
  }
  ~IdleMonitorTest() override {
    if (fWindow) desktop.DestroyWindow(fWindow);  // before fProc goes
  }

 private:
  TWindowProc fProc;
  WindowHandle fWindow = 0;
};

TEST_F(IdleMonitorTest, CountsInputButNotMovesToTheSamePoint) {
  ASSERT_TRUE(TIdleMonitor::Installed()) << "installed when the library loads";
  Framed();
  EXPECT_TRUE(Counts([&] { desktop.MouseMove({150, 150}); }));
  EXPECT_EQ(TIdleMonitor::LastMousePos(), (TPoint{150, 150}));
  EXPECT_FALSE(Counts([&] { desktop.MouseMove({150, 150}); })) << "same point";
  EXPECT_TRUE(Counts([&] { desktop.MouseMove({151, 150}); }));
  EXPECT_TRUE(Counts([&] { desktop.KeyDown(VK_SPACE); })) << "a key press always counts";
  EXPECT_TRUE(Counts([&] { desktop.KeyDown(VK_SPACE); }));
  EXPECT_TRUE(Counts([&] { desktop.KeyUp(VK_SPACE); }));
  EXPECT_TRUE(Counts([&] { desktop.Chars("x"); }));
  EXPECT_TRUE(Counts([&] { desktop.MouseWheel({151, 150}, -120); }));
  // A press and release on the frame, where the mouse already is.
  desktop.MouseMove({103, 103});
  // (103, 103) lies inside the 10-pixel frame of the window at (100, 100), so this press lands on
  // the frame rather than the client area.
  EXPECT_TRUE(Counts([&] { desktop.MouseDown({103, 103}, mbLeft); }));
  EXPECT_TRUE(Counts([&] { desktop.MouseUp({103, 103}, mbLeft); }));
}

TEST_F(IdleMonitorTest, SeesDesktopsMadeLater) {
  TDesktop::Options o = Options(&queue);
  TDesktop later(o);
  later.AdvanceTime(5000);
  later.KeyDown(VK_RETURN);
  // The new desktop's clock reads 5000 after the advance, so a match shows the key press on a
  // desktop created after installation was recorded.
  EXPECT_EQ(TIdleMonitor::LastInputTime(), 5000u);
}

TEST_F(IdleMonitorTest, UninstalledItSeesNothing) {
  TIdleMonitor::Uninstall();
  EXPECT_FALSE(Counts([&] { desktop.KeyDown(VK_SPACE); }));
  TIdleMonitor::Install();
  TIdleMonitor::Install();  // still one hook
  EXPECT_TRUE(Counts([&] { desktop.KeyDown(VK_SPACE); }));
}

}  // namespace
