// What forms stand on: minimised windows, moving the cursor, ending the
// session, input hooks of the whole thread, waiting for messages, and the
// taskbar.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/TaskBar.h"
#include "platform/ui/WindowSystem.h"

using namespace tarvo;
using namespace tarvo::platform;

namespace {

TDesktop::Options Virtual(MessageQueue& queue) {
  TDesktop::Options o;
  o.ScreenWidth = 400;
  o.ScreenHeight = 300;
  o.VirtualTime = true;
  o.Queue = &queue;
  return o;
}

// A handler that logs the calls it gets. queryAnswer is the value it returns when asked whether
// the session may end.
class Proc : public TWindowProc {
 public:
  std::vector<std::string> log;
  std::intptr_t queryAnswer = 1;
  void WindowMouseDown(WindowHandle, TMouseButton, TShiftState, TPoint) override {
    log.push_back("down");
  }
  void WindowMouseMove(WindowHandle, TShiftState, TPoint p) override {
    log.push_back("move " + std::to_string(p.X) + "," + std::to_string(p.Y));
  }
  void WindowActivated(WindowHandle, bool active) override {
    log.push_back(active ? "activated" : "deactivated");
  }
  // A reply of queryAnswer to WM_QUERYENDSESSION decides that window's vote. The wParam of
  // WM_ENDSESSION is logged, so the outcome shows as "end 1" or "end 0". Every other message
  // returns 0.
  std::intptr_t WindowMessage(WindowHandle, std::uint32_t m, std::uintptr_t w,
                              std::intptr_t) override {
    if (m == WM_QUERYENDSESSION) {
      log.push_back("query");
      return queryAnswer;
    }
    if (m == WM_ENDSESSION) log.push_back("end " + std::to_string(w));
    return 0;
  }
};

TEST(FormSupport, MinimisedWindowLeavesScreenAndInputUntilRestored) {
  Proc proc;  // outlives the desktop's windows
  MessageQueue queue;
  TDesktop desktop(Virtual(queue));
  TCreateParams p;
  p.Bounds = {10, 10, 110, 110};
  p.Background = 0x0000FF;
  const WindowHandle w = desktop.CreateWindow(p, &proc);
  desktop.SetActiveWindow(w);
  // The invalidation asks for an erase, so the Background colour reaches the window image before
  // the screenshot samples it at (50,50), inside the bounds 10..110.
  desktop.InvalidateRect(w, nullptr, true);
  desktop.ProcessPaint();
  const auto red = desktop.Screenshot()->Row(50)[50];

  ASSERT_TRUE(desktop.MinimizeWindow(w));
  EXPECT_TRUE(desktop.IsMinimized(w));
  EXPECT_TRUE(desktop.IsWindowVisible(w));  // as on the desktop
  // Minimising takes the activation away, and with no other window the active window becomes 0.
  EXPECT_EQ(desktop.GetActiveWindow(), 0u);
  EXPECT_NE(desktop.Screenshot()->Row(50)[50], red);
  proc.log.clear();
  desktop.MouseDown({50, 50}, mbLeft);
  // The press lands where the window's pixels were, yet no handler hears it, so a minimised window
  // takes no mouse input.
  EXPECT_TRUE(proc.log.empty());
  // The release keeps the button state paired before the next press after the restore.
  desktop.MouseUp({50, 50}, mbLeft);

  ASSERT_TRUE(desktop.RestoreWindow(w));
  EXPECT_FALSE(desktop.IsMinimized(w));
  EXPECT_EQ(desktop.Screenshot()->Row(50)[50], red);
  desktop.MouseDown({50, 50}, mbLeft);
  EXPECT_EQ(proc.log.back(), "down");

  // Child windows and unknown handles cannot be minimised.
  TCreateParams c;
  c.Parent = w;
  c.Bounds = {0, 0, 10, 10};
  // A child (Parent set) is refused, and so is a handle that was never created.
  EXPECT_FALSE(desktop.MinimizeWindow(desktop.CreateWindow(c, nullptr)));
  EXPECT_FALSE(desktop.MinimizeWindow(999999));
}

TEST(FormSupport, SetCursorPosMovesTheMouseThere) {
  Proc proc;  // outlives the desktop's windows
  MessageQueue queue;
  TDesktop desktop(Virtual(queue));
  TCreateParams p;
  p.Bounds = {10, 10, 110, 110};
  desktop.CreateWindow(p, &proc);
  desktop.SetCursorPos({30, 40});
  EXPECT_EQ(desktop.CursorPos(), (TPoint{30, 40}));
  ASSERT_FALSE(proc.log.empty());
  // The handler gets the move in client coordinates: the screen point (30,40) minus the window
  // origin (10,10) gives "move 20,30".
  EXPECT_EQ(proc.log.back(), "move 20,30");
}

TEST(FormSupport, EndSessionAsksTopLevelWindowsAndTellsThemTheOutcome) {
  Proc a, b, popup;
  MessageQueue queue;
  TDesktop desktop(Virtual(queue));
  TCreateParams p;
  p.Bounds = {0, 0, 10, 10};
  desktop.CreateWindow(p, &a);
  desktop.CreateWindow(p, &b);
  p.Style |= wsPopup;
  desktop.CreateWindow(p, &popup);

  EXPECT_TRUE(desktop.EndSession());
  // Each top-level window is asked and then told the outcome, and a WM_ENDSESSION wParam of 1
  // means the session ends.
  EXPECT_EQ(a.log, (std::vector<std::string>{"query", "end 1"}));
  EXPECT_EQ(b.log, (std::vector<std::string>{"query", "end 1"}));
  EXPECT_TRUE(popup.log.empty());

  a.log.clear();
  b.log.clear();
  // Windows are asked in creation order, so a refusal from a stops the round before b. Only a
  // hears the outcome, with wParam 0.
  a.queryAnswer = 0;  // refuses: the second window is not asked
  EXPECT_FALSE(desktop.EndSession());
  EXPECT_EQ(a.log, (std::vector<std::string>{"query", "end 0"}));
  EXPECT_TRUE(b.log.empty());
}

TEST(FormSupport, ThreadInputHooksSeeEveryDesktopOfTheirThreadOnly) {
  std::vector<std::string> seen;
  const int id = TDesktop::AddThreadInputHook([&](TDesktop& d, const TInputEvent& e) {
    // Each event is logged as screen width and event kind, so the two desktops can be told apart:
    // 400 is the first one and 500 is the later one. Kind 4 comes from KeyDown and kind 3 from
    // MouseWheel.
    seen.push_back(std::to_string(d.ScreenRect().Width()) + ":" + std::to_string(e.Kind));
  });
  {
    MessageQueue queue;
    TDesktop first(Virtual(queue));
    first.KeyDown(VK_RETURN);
    TDesktop::Options o = Virtual(queue);
    o.ScreenWidth = 500;
    // A desktop built after AddThreadInputHook is still reached by the hook, so hooks belong to
    // the thread and not to the desktops that existed when they were added.
    TDesktop later(o);  // made after the hook
    later.MouseWheel({1, 1}, 120);
  }
  // A desktop of another thread does not run this thread's hook.
  std::thread other([] {
    MessageQueue queue;
    TDesktop d(Virtual(queue));
    d.KeyDown(VK_SPACE);
  });
  other.join();
  // After removal, the space key on the last desktop is not logged, which leaves exactly the two
  // entries checked below.
  TDesktop::RemoveThreadInputHook(id);
  {
    MessageQueue queue;
    TDesktop d(Virtual(queue));
    d.KeyDown(VK_SPACE);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"400:4", "500:3"}));
}

TEST(FormSupport, WaitMessageSleepsUntilAMessageComes) {
  Proc proc;  // outlives the desktop's windows
  MessageQueue queue;
  TDesktop desktop(Virtual(queue));
  TCreateParams p;
  const WindowHandle w = desktop.CreateWindow(p, &proc);
  const auto start = std::chrono::steady_clock::now();
  // The desktop runs on virtual time, yet WaitMessage still waits in real time: it returns false
  // only after the 30 ms have passed.
  EXPECT_FALSE(desktop.WaitMessage(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));

  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    desktop.PostMessage(w, WM_USER, 0, 0);
  });
  EXPECT_TRUE(desktop.WaitMessage(10000));
  poster.join();
  EXPECT_EQ(queue.ProcessMessages(), 1u);

  // Real time: the next timer ends the wait.
  Proc realProc;
  MessageQueue realQueue;
  TDesktop::Options o;
  o.Queue = &realQueue;
  TDesktop real(o);
  const WindowHandle rw = real.CreateWindow(p, &realProc);
  // A 20 ms timer on a real-time desktop counts as a message for WaitMessage. The five-second
  // bound only keeps a failure from hanging the test.
  real.SetTimer(rw, 1, 20);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(real.WaitMessage(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(FormSupport, TaskBarRecordsButtonsAndFollowsTheDesktopRules) {
  TTaskBarService& bar = TaskBar();
  bar.Reset();
  const WindowHandle w = 4242;

  // The return value is false even though the window is flashing afterwards.
  EXPECT_FALSE(bar.FlashWindow(w, true));
  EXPECT_TRUE(bar.IsFlashing(w));
  bar.FlashWindow(w, false);
  EXPECT_FALSE(bar.IsFlashing(w));
  // FindFlashWindowEx hands back a callable: FLASHW_TRAY starts the flashing and FLASHW_STOP ends
  // it, the same as FlashWindow.
  auto flashEx = bar.FindFlashWindowEx();
  ASSERT_TRUE(flashEx);
  flashEx(w, FLASHW_TRAY, 0, 0);
  EXPECT_TRUE(bar.IsFlashing(w));
  flashEx(w, FLASHW_STOP, 0, 0);
  EXPECT_FALSE(bar.IsFlashing(w));

  auto list = bar.CreateTaskBarList();
  ASSERT_TRUE(list);
  // SetProgressValue fails until HrInit succeeds on this list.
  EXPECT_NE(list->SetProgressValue(w, 1, 2), S_OK);  // not initialised yet
  ASSERT_EQ(list->HrInit(), S_OK);
  // A value while no progress shows switches to normal.
  EXPECT_EQ(list->SetProgressValue(w, 5, 10), S_OK);
  EXPECT_EQ(bar.Button(w).ProgressFlags, TBPF_NORMAL);
  EXPECT_EQ(bar.Button(w).Completed, 5u);
  // While the state is paused, a new value keeps it paused. Only from no progress does a value
  // switch the state to normal.
  list->SetProgressState(w, TBPF_PAUSED);
  list->SetProgressValue(w, 6, 10);
  EXPECT_EQ(bar.Button(w).ProgressFlags, TBPF_PAUSED);
  list->SetProgressState(w, TBPF_NOPROGRESS);
  EXPECT_EQ(bar.Button(w).ProgressFlags, TBPF_NOPROGRESS);

  // These switches make the lookup return nothing, make list creation return null, or make HrInit
  // fail, so the fallback paths of callers can be exercised.
  bar.SetFlashWindowExAvailable(false);
  EXPECT_FALSE(bar.FindFlashWindowEx());
  bar.SetListCreationFails(true);
  EXPECT_FALSE(bar.CreateTaskBarList());
  bar.SetListCreationFails(false);
  bar.SetListInitFails(true);
  EXPECT_NE(bar.CreateTaskBarList()->HrInit(), S_OK);
  bar.Reset();
  EXPECT_TRUE(bar.FindFlashWindowEx());
  EXPECT_TRUE(bar.Calls().empty());
}

}  // namespace
