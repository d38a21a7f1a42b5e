/*
 * Tests the desktop window system on a virtual 400 by 300 screen: ownership and destruction order,
 * mouse routing with capture, hover, cancel mode and double clicks, timers in virtual time,
 * painting with update regions, scrolling, input and idle hooks, posted messages from other
 * threads, compositing and geometry. Most handlers are Recorders, which write every callback as
 * "name.event" into one log that the fixture shares, so the order across windows can be checked as
 * a single list. Gradient and Scroller paint content whose pixels can be traced after scrolls, so
 * the window image can be compared with what a full repaint would give.
 */
#include "platform/ui/WindowSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Errors.h"
#include "testing/Pixels.h"

using namespace tarvo;
using namespace tarvo::platform;
using tarvo::testing::PixelIs;
using tarvo::testing::RegionIs;
using tarvo::testing::RGB;

namespace {

// Formats a point as "(x,y)" for log entries.
std::string Pt(TPoint p) {
  return "(" + std::to_string(p.X) + "," + std::to_string(p.Y) + ")";
}

// A window handler that writes every callback into a shared log, and fills
// what it paints with one colour.
class Recorder : public TWindowProc {
 public:
  // The log is held by reference, so the vector must outlive every Recorder that writes to it.
  Recorder(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}

  void WindowPaint(WindowHandle, TCanvas& canvas, const TRegion& clip) override {
    // paints counts the calls, and lastClip keeps the region handed over, so tests can compare it
    // with what they invalidated.
    ++paints;
    lastClip = clip;
    canvas.Brush() = TBrush{fill, bsSolid};
    canvas.FillRect({-10000, -10000, 10000, 10000});  // the clip keeps it in bounds
    if (onPaint) onPaint();
  }
  void WindowMouseDown(WindowHandle, TMouseButton b, TShiftState s, TPoint p) override {
    // A left press at (40,40) logs "down0(40,40)", and "dbl" follows the button number when the
    // press carries ssDouble.
    Log("down" + std::to_string(b) + ((s & ssDouble) ? "dbl" : "") + Pt(p));
    if (onDown) onDown();
  }
  void WindowMouseUp(WindowHandle, TMouseButton b, TShiftState, TPoint p) override {
    Log("up" + std::to_string(b) + Pt(p));
    if (onUp) onUp();
  }
  void WindowMouseMove(WindowHandle, TShiftState, TPoint p) override { Log("move" + Pt(p)); }
  bool WindowMouseWheel(WindowHandle, int delta, TShiftState, TPoint) override {
    Log("wheel" + std::to_string(delta));
    // The return value tells whether the wheel was used. false lets it go on to the parent.
    return handlesWheel;
  }
  void WindowMouseEnter(WindowHandle) override { Log("enter"); }
  void WindowMouseLeave(WindowHandle) override { Log("leave"); }
  void WindowKeyDown(WindowHandle, TVirtualKey k, TShiftState) override {
    Log("key" + std::to_string(k));
  }
  void WindowChar(WindowHandle, char32_t c) override { Log("char" + std::to_string(c)); }
  // This answer is given for any key, and QueryDialogCode is expected to return it.
  std::uint32_t WindowDialogCode(WindowHandle, TVirtualKey) override { return DLGC_WANTARROWS; }
  void WindowCancelMode(WindowHandle, WindowHandle sender) override {
    // "cancel0" is logged when no sender window is given, and "cancel" otherwise.
    Log(std::string("cancel") + (sender ? "" : "0"));
  }
  void WindowFocusChanged(WindowHandle, bool focused, WindowHandle) override {
    Log(focused ? "setfocus" : "killfocus");
  }
  void WindowCaptureLost(WindowHandle, WindowHandle) override { Log("capturelost"); }
  void WindowTimer(WindowHandle, std::uintptr_t id) override {
    Log("timer" + std::to_string(id));
    if (onTimer) onTimer(id);
  }
  std::intptr_t WindowMessage(WindowHandle, std::uint32_t m, std::uintptr_t w,
                              std::intptr_t l) override {
    // The message is logged relative to WM_USER, so WM_USER + 5 with 1 and 2 reads "msg5:1:2". The
    // 42 lets SendMessage be checked.
    Log("msg" + std::to_string(m - WM_USER) + ":" + std::to_string(w) + ":" + std::to_string(l));
    return 42;
  }
  void WindowDestroyed(WindowHandle) override { Log("destroyed"); }
  void WindowSettingsChanged(WindowHandle) override {
    Log("settings");
    if (onSettings) onSettings();
  }

  void Log(const std::string& s) { log.push_back(name + "." + s); }

  std::string name;
  std::vector<std::string>& log;
  TColor fill = RGB(255, 0, 0);
  int paints = 0;
  TRegion lastClip;
  bool handlesWheel = false;
  // Tests set these callbacks to act inside a handler, for example destroying windows or killing
  // timers while the desktop is dispatching.
  std::function<void()> onPaint, onDown, onUp, onSettings;
  std::function<void(std::uintptr_t)> onTimer;
};

class DesktopTest : public ::testing::Test {
 protected:
  static TDesktop::Options Options(MessageQueue* queue) {
    TDesktop::Options o;
    o.ScreenWidth = 400;
    o.ScreenHeight = 300;
    o.VirtualTime = true;
    o.Queue = queue;
    return o;
  }
  // Creates a window handled by r. By default it is visible, top-level and sized to the given
  // bounds.
  WindowHandle Make(Recorder& r, TRect bounds, WindowHandle parent = 0,
                    TWindowStyle style = wsVisible) {
    TCreateParams p;
    p.Parent = parent;
    p.Bounds = bounds;
    p.Style = style;
    return desktop.CreateWindow(p, &r);
  }

  // A deque keeps references to the recorders already made valid when a new one is added, so tests
  // can hold them across later Rec calls.
  Recorder& Rec(const char* name) { return recorders.emplace_back(name, log); }

  // Handlers outlive the desktop, which destroys what is left.
  std::vector<std::string> log;
  std::deque<Recorder> recorders;
  MessageQueue queue;  // the test thread is its UI thread
  // The desktop is built from the queue's address, so the queue is declared before it.
  TDesktop desktop{Options(&queue)};
};

TEST_F(DesktopTest, OwnedWindowsGoBeforeTheWindowThatHoldsTheirOwner) {
  Recorder& main = Rec("main");
  Recorder& inner = Rec("inner");
  Recorder& popup = Rec("popup");
  Recorder& nested = Rec("nested");
  Recorder& other = Rec("other");
  const WindowHandle top = Make(main, {0, 0, 200, 200});
  const WindowHandle child = Make(inner, {10, 10, 100, 100}, top);
  TCreateParams p;
  p.Bounds = {150, 150, 250, 250};
  // A visible, topmost pop-up that cannot be activated. Its owner is a child window, not the
  // top-level window.
  p.Style = wsVisible | wsPopup | wsTopmost | wsNoActivate;
  p.Owner = child;
  const WindowHandle owned = desktop.CreateWindow(p, &popup);
  p.Owner = owned;  // owned by an owned window
  const WindowHandle second = desktop.CreateWindow(p, &nested);
  const WindowHandle free = Make(other, {300, 0, 350, 50});
  EXPECT_EQ(desktop.GetOwner(owned), child);
  EXPECT_EQ(desktop.GetParent(owned), 0u);
  EXPECT_EQ(desktop.GetWindowRect(owned), (TRect{150, 150, 250, 250})) << "screen bounds";
  // The owner only counts for top-level windows; an unknown one is refused.
  p.Parent = top;
  // A window made with a parent gets no owner, even though p.Owner is still set.
  EXPECT_EQ(desktop.GetOwner(desktop.CreateWindow(p, &other)), 0u);
  p.Parent = 0;
  p.Owner = 0xDEAD;
  // An owner handle that names no window is refused with EWindowError.
  EXPECT_THROW(desktop.CreateWindow(p, &other), EWindowError);

  // A press on the owned pop-up neither activates it nor moves the focus.
  desktop.SetFocus(child);
  log.clear();
  // The press at (200,200) lands on the pop-up at 150..250, which is not activated, so both the
  // active window and the focus stay where they were.
  desktop.MouseDown({200, 200}, mbLeft);
  desktop.MouseUp({200, 200}, mbLeft);
  EXPECT_EQ(desktop.GetActiveWindow(), top);
  EXPECT_EQ(desktop.GetFocus(), child);

  // Destroying the top-level window takes the windows its child owns.
  log.clear();
  // Destroying top goes through its child, and the child's owned windows go first, deepest owner
  // chain first. The free window survives.
  desktop.DestroyWindow(top);
  EXPECT_FALSE(desktop.IsWindow(owned));
  EXPECT_FALSE(desktop.IsWindow(second));
  EXPECT_TRUE(desktop.IsWindow(free));
  // Gives the log position of an entry, or the log length when the entry is missing, so a missing
  // entry counts as last.
  const auto at = [&](const std::string& s) {
    return std::find(log.begin(), log.end(), s) - log.begin();
  };
  EXPECT_LT(at("nested.destroyed"), at("popup.destroyed"));
  EXPECT_LT(at("popup.destroyed"), at("inner.destroyed"));
  EXPECT_LT(at("inner.destroyed"), at("main.destroyed"));
  EXPECT_EQ(desktop.TopLevelWindows(), std::vector<WindowHandle>{free});
}

TEST_F(DesktopTest, CaptureKeepsMouseEventsDuringDragOutsideTheWindow) {
  Recorder& a = Rec("A");
  Recorder& b = Rec("B");
  const WindowHandle wa = Make(a, {10, 10, 110, 110});
  Make(b, {200, 10, 300, 110});
  // The handler takes capture on its own press and releases it on the release, the way a control
  // does while dragging.
  a.onDown = [&] { desktop.SetCapture(wa); };
  a.onUp = [&] { desktop.ReleaseCapture(); };

  desktop.MouseMove({50, 50});
  desktop.MouseDown({50, 50}, mbLeft);
  desktop.MouseMove({250, 50});   // over B, far outside A
  desktop.MouseMove({-30, 400});  // off the screen
  // Under capture, every point goes to A in A's client coordinates, even over B or off the screen:
  // (250,50) - (10,10) gives (240,40). Once capture ends with the mouse over B, A loses capture,
  // then hears leave, then B hears enter.
  desktop.MouseUp({250, 60}, mbLeft);
  // After release the mouse is over B: A hears leave, B enter.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "A.enter", "A.move(40,40)", "A.setfocus", "A.down0(40,40)", "A.move(240,40)",
                     "A.move(-40,390)", "A.up0(240,50)", "A.capturelost", "A.leave", "B.enter"}));
  EXPECT_EQ(desktop.GetCapture(), 0u);

  // Without capture the same move reaches the window under the mouse.
  log.clear();
  // Without capture the move goes to B, and (260,70) - (200,10) gives (60,60).
  desktop.MouseMove({260, 70});
  EXPECT_EQ(log, (std::vector<std::string>{"B.move(60,60)"}));
}

// Drops enter and leave entries, so the tests compare only presses and cancels.
std::vector<std::string> WithoutHover(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& s : log)
    if (s.find(".enter") == std::string::npos && s.find(".leave") == std::string::npos)
      out.push_back(s);
  return out;
}

TEST_F(DesktopTest, CancelModeReachesTheFocusedControlOnAPressElsewhere) {
  Recorder& form = Rec("F");
  Recorder& grid = Rec("G");
  Recorder& other = Rec("O");
  Recorder& popup = Rec("P");
  const WindowHandle wf = Make(form, {0, 0, 300, 200});
  const WindowHandle wg = Make(grid, {10, 10, 110, 110}, wf);
  Make(other, {150, 10, 250, 110}, wf);
  Make(popup, {0, 220, 100, 280}, 0, wsVisible | wsNoActivate | wsTopmost);
  desktop.SetFocus(wg);
  log.clear();

  // The press on the other control first sends cancel to the focused control and then delivers the
  // press. (200,50) - (150,10) gives (50,40).
  desktop.MouseDown({200, 50}, mbLeft);  // on the other control
  EXPECT_EQ(WithoutHover(log), (std::vector<std::string>{"G.cancel", "O.down0(50,40)"}));

  // A press on the focused control itself cancels nothing.
  desktop.MouseUp({200, 50}, mbLeft);
  desktop.SetFocus(wg);
  log.clear();
  desktop.MouseDown({50, 50}, mbLeft);
  EXPECT_EQ(WithoutHover(log), (std::vector<std::string>{"G.down0(40,40)"}));
  desktop.MouseUp({50, 50}, mbLeft);

  // A press on a no-activate pop-up still cancels the focused control's
  // mode but leaves it the focus.
  log.clear();
  // The pop-up at 0..100 by 220..280 receives the press at (50,30), and the focused control still
  // gets cancel first.
  desktop.MouseDown({50, 250}, mbLeft);
  EXPECT_EQ(WithoutHover(log), (std::vector<std::string>{"G.cancel", "P.down0(50,30)"}));
  EXPECT_EQ(desktop.GetFocus(), wg);
}

TEST_F(DesktopTest, TimersFireInVirtualTimeInOrder) {
  Recorder& a = Rec("A");
  Recorder& b = Rec("B");
  const WindowHandle wa = Make(a, {0, 0, 10, 10});
  const WindowHandle wb = Make(b, {20, 0, 30, 10});
  std::vector<std::string> fired;
  auto record = [&](const char* who) {
    // who is captured by value because this lambda outlives the call to record. fired and desktop
    // are captured by reference.
    return [&, who](std::uintptr_t id) {
      fired.push_back(std::to_string(desktop.NowMs()) + who + std::to_string(id));
    };
  };
  a.onTimer = record("A");
  b.onTimer = record("B");
  desktop.SetTimer(wa, 1, 30);
  desktop.SetTimer(wb, 2, 50);
  desktop.SetTimer(wa, 3, 50);

  EXPECT_EQ(desktop.AdvanceTime(29), 0);
  // A1 fires at 30, 60 and 90, B2 at 50 and 100, and A3 at 50 and 100: seven in all. Timers due at
  // the same time fire in the order they were set.
  EXPECT_EQ(desktop.AdvanceTime(71), 7);  // up to t = 100
  EXPECT_EQ(fired,
            (std::vector<std::string>{"30A1", "50B2", "50A3", "60A1", "90A1", "100B2", "100A3"}));
  EXPECT_EQ(desktop.NowMs(), 100u);

  // A handler that kills another timer and restarts its own.
  fired.clear();
  a.onTimer = [&](std::uintptr_t id) {
    fired.push_back(std::to_string(desktop.NowMs()) + "A" + std::to_string(id));
    if (id == 1) {
      desktop.KillTimer(wb, 2);
      desktop.SetTimer(wa, 1, 100);
    }
  };
  // A1 had been due at 90 + 30 = 120. From then on it repeats every 100 ms, and B2 is gone before
  // 150.
  desktop.AdvanceTime(100);  // A1 at 120 kills B2; A3 at 150; A1 now every 100: 220 is past the end
  EXPECT_EQ(fired, (std::vector<std::string>{"120A1", "150A3", "200A3"}));

  desktop.DestroyWindow(wa);
  // Timers die with their window, so 1000 ms pass without a single firing.
  EXPECT_EQ(desktop.AdvanceTime(1000), 0);  // the window's timers went with it
  // A zero interval throws. A timer on a destroyed window fails and sets
  // ERROR_INVALID_WINDOW_HANDLE instead.
  EXPECT_THROW(desktop.SetTimer(wb, 1, 0), EWindowError);
  EXPECT_FALSE(desktop.SetTimer(wa, 1, 10));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(DesktopRealTime, AdvanceTimeNeedsVirtualTimeAndRealTimersFire) {
  std::vector<std::string> log;
  Recorder a("A", log);
  MessageQueue queue;
  TDesktop::Options o;
  o.Queue = &queue;
  TDesktop desktop(o);
  TCreateParams p;
  p.Bounds = {0, 0, 10, 10};
  const WindowHandle wa = desktop.CreateWindow(p, &a);
  // Without VirtualTime the clock cannot be advanced by hand, and AdvanceTime throws
  // std::logic_error.
  EXPECT_THROW(desktop.AdvanceTime(10), std::logic_error);
  int ticks = 0;
  a.onTimer = [&](std::uintptr_t) { ++ticks; };
  desktop.SetTimer(wa, 7, 5);
  // RunUntil pumps messages until the predicate holds or 5000 ms pass. A 5 ms timer has to fire
  // three times in that span.
  EXPECT_TRUE(desktop.RunUntil([&] { return ticks >= 3; }, 5000));
}

TEST_F(DesktopTest, PaintRunsWithItsClipAndEraseOnlyWhenAsked) {
  Recorder& a = Rec("A");
  const WindowHandle wa = Make(a, {0, 0, 100, 80});
  a.fill = RGB(0, 0, 255);
  // A new visible window is painted in full on the first pass.
  desktop.ProcessPaint();
  EXPECT_EQ(a.paints, 1);
  TPixelImage& image = *desktop.WindowImage(wa);
  EXPECT_TRUE(RegionIs(image, {0, 0, 100, 80}, RGB(0, 0, 255)));

  // Only the invalid part is painted, and the handler is told which.
  a.fill = RGB(0, 255, 0);
  // Right and bottom are exclusive, so (9,20) on the left and (30,24) on the right lie just
  // outside and keep the old blue.
  const TRect r{10, 20, 30, 25};
  desktop.InvalidateRect(wa, &r);
  EXPECT_EQ(desktop.ProcessPaint(), 1);
  EXPECT_EQ(a.lastClip, TRegion(r));
  EXPECT_TRUE(RegionIs(image, r, RGB(0, 255, 0)));
  EXPECT_TRUE(PixelIs(image, 9, 20, RGB(0, 0, 255)));
  EXPECT_TRUE(PixelIs(image, 30, 24, RGB(0, 0, 255)));
  // ProcessPaint returns how many windows it painted, and with the update region empty it returns
  // 0.
  EXPECT_EQ(desktop.ProcessPaint(), 0);  // nothing left

  // Without erase the background is not touched: a handler that draws
  // nothing leaves the old pixels; with erase they become the background.
  a.fill = clNone;
  a.onPaint = [] {};
  struct Silent : Recorder {
    using Recorder::Recorder;
    void WindowPaint(WindowHandle, TCanvas&, const TRegion&) override { ++paints; }
  };
  Silent silent("S", log);
  TCreateParams p;
  p.Bounds = {0, 100, 50, 150};
  p.Background = RGB(9, 9, 9);
  const WindowHandle ws = desktop.CreateWindow(p, &silent);
  desktop.ProcessPaint();
  // The first paint of a window without erase leaves the initial black even though Background is
  // set.
  EXPECT_TRUE(RegionIs(*desktop.WindowImage(ws), {0, 0, 50, 50}, RGB(0, 0, 0)));
  const TRect e{5, 5, 10, 10};
  desktop.InvalidateRect(ws, &e, true);
  desktop.ProcessPaint();
  // An erase fills only the invalidated rectangle with the background. (4,5), just left of it,
  // stays black.
  EXPECT_TRUE(RegionIs(*desktop.WindowImage(ws), e, RGB(9, 9, 9)));
  EXPECT_TRUE(PixelIs(*desktop.WindowImage(ws), 4, 5, RGB(0, 0, 0)));
  desktop.DestroyWindow(ws);
}

TEST_F(DesktopTest, InvalidationDuringPaintWaitsForTheNextPass) {
  Recorder& a = Rec("A");
  const WindowHandle wa = Make(a, {0, 0, 50, 50});
  int again = 2;
  a.onPaint = [&] {
    // again-- > 0 holds for 2 and 1, so the first two paints each invalidate again, and the third
    // does not.
    if (again-- > 0) desktop.InvalidateRect(wa, nullptr);
  };
  // An invalidation made during the paint is not taken in the same pass. It stays in the update
  // region, as the next line checks.
  EXPECT_EQ(desktop.ProcessPaint(), 1);
  EXPECT_EQ(a.paints, 1);
  EXPECT_FALSE(desktop.GetUpdateRegion(wa).IsEmpty());
  EXPECT_EQ(desktop.ProcessPaint(), 1);
  EXPECT_EQ(desktop.ProcessPaint(), 1);
  EXPECT_EQ(desktop.ProcessPaint(), 0);
  EXPECT_EQ(a.paints, 3);
}

// A gradient that gives every client pixel its own colour, so that moved
// pixels can be traced.
class Gradient : public TWindowProc {
 public:
  // Each pixel of the 100 by 80 client gets RGB(x, y, 77), so every pixel's origin can be read
  // back from its colour.
  void WindowPaint(WindowHandle, TCanvas& canvas, const TRegion&) override {
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 100; ++x) canvas.SetPixel(x, y, RGB(x, y, 77));
  }
};

TEST_F(DesktopTest, ScrollWindowMovesPixelsAndInvalidatesExactlyTheUncoveredBand) {
  struct Case {
    const char* name;
    int dx, dy;
    std::optional<TRect> scroll, clip;
    std::vector<TRect> invalid;  // the expected update region afterwards
  };
  // "up" by 10 uncovers rows 70..80. "right" by 15 uncovers columns 0..15. The diagonal case
  // uncovers the top 7 rows and the right 5 columns below them. With scroll and clip set to the
  // body 20..80, rows 70..80 open up. A shift of 100 exceeds the 60-row body, so the whole body is
  // invalid. The clip 10..90 lets 5 columns, 10..15, open up.
  const std::vector<Case> cases = {
      {"up", 0, -10, {}, {}, {{0, 70, 100, 80}}},
      {"right", 15, 0, {}, {}, {{0, 0, 15, 80}}},
      {"diagonal", -5, 7, {}, {}, {{0, 0, 100, 7}, {95, 7, 100, 80}}},
      {"body below a header",
       0,
       -10,
       TRect{0, 20, 100, 80},
       TRect{0, 20, 100, 80},
       {{0, 70, 100, 80}}},
      {"further than the area",
       0,
       100,
       TRect{0, 20, 100, 80},
       TRect{0, 20, 100, 80},
       {{0, 20, 100, 80}}},
      {"narrow clip", 5, 0, {}, TRect{10, 10, 90, 70}, {{10, 10, 15, 70}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gradient g;
    TCreateParams p;
    p.Bounds = {0, 0, 100, 80};
    const WindowHandle w = desktop.CreateWindow(p, &g);
    desktop.ProcessPaint();
    // A null rect means the whole client area.
    const TRect* scroll = c.scroll ? &*c.scroll : nullptr;
    const TRect* clip = c.clip ? &*c.clip : nullptr;
    ASSERT_TRUE(desktop.ScrollWindow(w, c.dx, c.dy, scroll, clip));

    TRegion expected;
    for (const TRect& r : c.invalid) expected.Union(r);
    EXPECT_EQ(desktop.GetUpdateRegion(w), expected);

    // Every pixel is either moved (from p - d) or untouched.
    const TRect area =
        Intersection(scroll ? *scroll : TRect{0, 0, 100, 80}, clip ? *clip : TRect{0, 0, 100, 80});
    const TPixelImage& image = *desktop.WindowImage(w);
    int wrong = 0;
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 100; ++x) {
        // A pixel has moved only when both it and its source p - d lie in the area. In "up", y 69
        // takes its colour from y 79, and y 70..79 keep their own colours.
        const bool moved = area.Contains({x, y}) && area.Contains({x - c.dx, y - c.dy});
        const TColor want = moved ? RGB(x - c.dx, y - c.dy, 77) : RGB(x, y, 77);
        if (image.Pixel(x, y) != want) ++wrong;
      }
    EXPECT_EQ(wrong, 0);
    desktop.DestroyWindow(w);
  }
}

TEST_F(DesktopTest, ScrollWindowCarriesPendingInvalidRegions) {
  Gradient g;
  TCreateParams p;
  p.Bounds = {0, 0, 100, 80};
  const WindowHandle w = desktop.CreateWindow(p, &g);
  desktop.ProcessPaint();
  const TRect pending{20, 20, 30, 30};
  desktop.InvalidateRect(w, &pending);
  desktop.ScrollWindow(w, 0, -10, nullptr, nullptr);
  // The pending 20..30 moves with the content by -10 to 10..20, and it is joined by the band the
  // scroll uncovered.
  TRegion expected(TRect{20, 10, 30, 20});
  expected.Union(TRect{0, 70, 100, 80});
  EXPECT_EQ(desktop.GetUpdateRegion(w), expected);
  desktop.DestroyWindow(w);
}

// Content in virtual coordinates, like a grid's: a header band that scrolls
// only sideways over a body of 8 x 8 tiles that scrolls both ways. Each tile
// has a version that the script bumps.
class Scroller : public TWindowProc {
 public:
  // Tiles are kTile pixels square. The header is kHeader rows high, and the client is kW by kH.
  static constexpr int kW = 120, kH = 90, kHeader = 12, kTile = 8;
  // This is used as the ty of a header tile, so header tiles and body tiles share the versions map
  // without clashing.
  static constexpr int kHeaderRow = -1000000;  // the ty of header tiles
  // Scroll offsets in virtual pixels: tile tx starts at screen x = tx * kTile - ox.
  int ox = 0, oy = 0;
  std::map<std::pair<int, int>, int> versions;

  // Rounds toward minus infinity: FloorDiv(-1, 8) = -((1 + 7) / 8) = -1, where -1 / 8 gives 0, and
  // FloorDiv(-9, 8) = -2.
  static int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
  TColor TileColor(int tx, int ty) const {
    const auto it = versions.find({tx, ty});
    // A tile with no version entry counts as version 0.
    const int v = it == versions.end() ? 0 : it->second;
    const std::uint32_t h = static_cast<std::uint32_t>(tx) * 73856093u ^
                            static_cast<std::uint32_t>(ty) * 19349663u ^
                            static_cast<std::uint32_t>(v) * 83492791u;
    // The tile position and version are mixed into a 24-bit colour, so bumping a version gives the
    // tile a new colour.
    return h & 0xFFFFFF;
  }
  TRect TileScreenRect(int tx, int ty) const {
    // A header tile is cut to the header band. With ox = 3, tile 0 spans -3..5 and is cut to 0..5.
    if (ty == kHeaderRow)
      return Intersection({tx * kTile - ox, 0, tx * kTile - ox + kTile, kHeader},
                          {0, 0, kW, kHeader});
    // Body tiles sit under the header and are cut to the rows below it, so a body tile never
    // paints over the header.
    const int top = kHeader + ty * kTile - oy;
    return Intersection({tx * kTile - ox, top, tx * kTile - ox + kTile, top + kTile},
                        {0, kHeader, kW, kH});
  }
  void WindowPaint(WindowHandle, TCanvas& canvas, const TRegion&) override {
    // Starts at the first tile that is at least partly visible, and stops once a tile's left edge
    // reaches kW. The same holds for rows below the header.
    for (int tx = FloorDiv(ox, kTile); tx * kTile - ox < kW; ++tx) {
      canvas.Brush() = TBrush{TileColor(tx, kHeaderRow), bsSolid};
      canvas.FillRect(TileScreenRect(tx, kHeaderRow));
      for (int ty = FloorDiv(oy, kTile); kHeader + ty * kTile - oy < kH; ++ty) {
        canvas.Brush() = TBrush{TileColor(tx, ty), bsSolid};
        canvas.FillRect(TileScreenRect(tx, ty));
      }
    }
  }
};

TEST_F(DesktopTest, AfterAnyScriptOfScrollsAndInvalidationsTheStoreEqualsAFullPaint) {
  // Each seed runs a different script of 60 random steps, and the end result must match a window
  // painted afresh.
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Scroller s;
    TCreateParams p;
    p.Bounds = {0, 0, Scroller::kW, Scroller::kH};
    const WindowHandle w = desktop.CreateWindow(p, &s);
    desktop.ProcessPaint();
    const TRect header{0, 0, Scroller::kW, Scroller::kHeader};
    const TRect body{0, Scroller::kHeader, Scroller::kW, Scroller::kH};
    for (int step = 0; step < 60; ++step) {
      switch (rnd(0, 3)) {
        case 0: {  // scroll the way a grid does
          // rnd(0, 2) is non-zero two times in three, so each axis moves in about two thirds of
          // the scrolls.
          const int dx = rnd(0, 2) ? rnd(-30, 30) : 0;
          const int dy = rnd(0, 2) ? rnd(-30, 30) : 0;
          // The content moves by dx, so the virtual offset moves the opposite way.
          s.ox -= dx;
          s.oy -= dy;
          // A purely sideways scroll moves the whole client, header included. A vertical one moves
          // only the body. A diagonal one moves the body both ways and then the header sideways
          // only.
          if (dy == 0) {
            desktop.ScrollWindow(w, dx, 0, nullptr, nullptr);
          } else if (dx == 0) {
            desktop.ScrollWindow(w, 0, dy, &body, &body);
          } else {
            desktop.ScrollWindow(w, dx, dy, &body, &body);
            desktop.ScrollWindow(w, dx, 0, &header, &header);
          }
          break;
        }
        case 1: {  // a visible tile changes and is invalidated
          const int tx =
              Scroller::FloorDiv(s.ox, Scroller::kTile) + rnd(0, Scroller::kW / Scroller::kTile);
          // About a quarter of the changes hit a header tile.
          const int ty = rnd(0, 3) == 0 ? Scroller::kHeaderRow
                                        : Scroller::FloorDiv(s.oy, Scroller::kTile) + rnd(0, 10);
          ++s.versions[{tx, ty}];
          const TRect r = s.TileScreenRect(tx, ty);
          desktop.InvalidateRect(w, &r);
          break;
        }
        case 2: {  // an arbitrary invalidation with nothing changed
          // The rectangle may be empty, inverted or partly outside the client, and the erase flag
          // is random. The content is unchanged, so the result must still match.
          const TRect r{rnd(-10, 110), rnd(-10, 80), rnd(0, 130), rnd(0, 100)};
          desktop.InvalidateRect(w, &r, rnd(0, 1) == 1);
          break;
        }
        default:
          desktop.ProcessPaint();
      }
    }
    desktop.ProcessPaint();

    // A second window with the same offsets and versions is painted once in full. Its image is the
    // reference for the scrolled one.
    Scroller fresh;
    fresh.ox = s.ox;
    fresh.oy = s.oy;
    fresh.versions = s.versions;
    const WindowHandle wf = desktop.CreateWindow(p, &fresh);
    desktop.ProcessPaint();
    const TPixelImage& got = *desktop.WindowImage(w);
    const TPixelImage& want = *desktop.WindowImage(wf);
    int differing = 0;
    for (int y = 0; y < Scroller::kH; ++y)
      for (int x = 0; x < Scroller::kW; ++x)
        if (got.Pixel(x, y) != want.Pixel(x, y)) ++differing;
    EXPECT_EQ(differing, 0);
    desktop.DestroyWindow(w);
    desktop.DestroyWindow(wf);
  }
}

TEST_F(DesktopTest, EnterLeaveWheelKeysAndCharacters) {
  Recorder& form = Rec("F");
  Recorder& child = Rec("C");
  const WindowHandle wf = Make(form, {0, 0, 200, 200});
  const WindowHandle wc = Make(child, {50, 50, 100, 100}, wf);
  desktop.MouseMove({10, 10});
  desktop.MouseMove({60, 60});
  desktop.MouseMove({61, 61});
  // Entering the child makes the form hear leave before the child hears enter. The child reports
  // (60,60) as (10,10). Leaving every window ends with the child's leave.
  desktop.MouseMove({300, 250});  // off every window
  EXPECT_EQ(log, (std::vector<std::string>{"F.enter", "F.move(10,10)", "F.leave", "C.enter",
                                           "C.move(10,10)", "C.move(11,11)", "C.leave"}));

  // The wheel passes to the parent while unhandled.
  log.clear();
  // The child does not use the wheel, so it is passed to the form.
  desktop.MouseWheel({60, 60}, -120);
  EXPECT_EQ(log, (std::vector<std::string>{"C.wheel-120", "F.wheel-120"}));
  log.clear();
  child.handlesWheel = true;
  // Once the child returns true, the wheel stops there.
  desktop.MouseWheel({60, 60}, 240);
  EXPECT_EQ(log, (std::vector<std::string>{"C.wheel240"}));

  // Keys and characters go to the focused window.
  desktop.SetFocus(wc);
  log.clear();
  desktop.KeyDown(VK_LEFT);
  // Each code point becomes its own WindowChar call: 'a' is 97, and the Cyrillic letter is 1046.
  desktop.Chars("aЖ");
  EXPECT_EQ(log, (std::vector<std::string>{"C.key37", "C.char97", "C.char1046"}));
  EXPECT_EQ(desktop.QueryDialogCode(wc, VK_LEFT), DLGC_WANTARROWS);

  // A hidden or disabled window takes no focus and swallows presses.
  desktop.EnableWindow(wc, false);
  EXPECT_EQ(desktop.GetFocus(), 0u);
  log.clear();
  desktop.MouseDown({60, 60}, mbLeft);
  desktop.MouseUp({60, 60}, mbLeft);
  EXPECT_EQ(desktop.SetFocus(wc), 0u);
  for (const std::string& entry : log) EXPECT_EQ(entry.find("C.down"), std::string::npos) << entry;
}

TEST_F(DesktopTest, InputHooksSeeEveryEventBeforeItIsRouted) {
  Recorder& a = Rec("A");
  Make(a, {0, 0, 100, 100});
  std::vector<std::string> seen;
  // Each event is logged as Kind(point):Key:Char, and a "hook" marker goes into the shared log so
  // it can be ordered against the handlers.
  const int hook = desktop.AddInputHook([&](const TInputEvent& e) {
    seen.push_back(std::to_string(e.Kind) + Pt(e.Point) + ":" + std::to_string(e.Key) + ":" +
                   std::to_string(e.Char));
    log.push_back("hook");
  });
  desktop.MouseMove({300, 200});  // over no window: hooks still see it
  desktop.MouseDown({10, 10}, mbRight);
  desktop.MouseUp({10, 10}, mbRight);
  desktop.MouseWheel({10, 10}, 120);
  desktop.KeyDown(VK_DOWN);
  desktop.Chars("я");
  // Kind 0 is move, 1 press, 2 release, 3 wheel, 4 key and 6 characters. For presses and releases
  // Key carries the button, and mbRight shows as 1. Keys and characters carry the last mouse point
  // (10,10). VK_DOWN is 40, and the letter is 1103.
  EXPECT_EQ(seen, (std::vector<std::string>{"0(300,200):0:0", "1(10,10):1:0", "2(10,10):1:0",
                                            "3(10,10):0:0", "4(10,10):40:0", "6(10,10):0:1103"}));
  // The press's hook call (the second) comes before the window hears of it,
  // and the release's (the third) after.
  std::vector<std::size_t> hooks;
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i] == "hook") hooks.push_back(i);
  const auto down = std::find(log.begin(), log.end(), "A.down1(10,10)") - log.begin();
  // At least three hook calls are needed before the second and third can be compared with the
  // window's press.
  ASSERT_GE(hooks.size(), 3u);
  EXPECT_LT(hooks[1], static_cast<std::size_t>(down));
  EXPECT_GT(hooks[2], static_cast<std::size_t>(down));
  desktop.RemoveInputHook(hook);
  desktop.KeyDown(VK_UP);
  // After removal the key is not seen, and the count stays at six.
  EXPECT_EQ(seen.size(), 6u);
}

TEST_F(DesktopTest, InputHooksChangedDuringADispatchFollowTheListAsItIsNow) {
  std::vector<std::string> calls;
  int b = 0, c = 0;
  bool first = true;
  desktop.AddInputHook([&](const TInputEvent&) {
    calls.push_back("A");
    if (!first) return;
    first = false;
    // Removing B during the dispatch makes the desktop skip B for this event too, and the hook A
    // adds does not run until the next event.
    desktop.RemoveInputHook(b);  // B's owner may be gone: B must not run any more
    desktop.AddInputHook([&](const TInputEvent&) { calls.push_back("D"); });
  });
  b = desktop.AddInputHook([&](const TInputEvent&) { calls.push_back("B"); });
  // C removes itself, then still reads what it captured (on the heap, so a
  // hook destroyed under its own call shows under the address sanitizer).
  c = desktop.AddInputHook([&, name = std::string(40, 'C')](const TInputEvent&) {
    // C removes itself and then reads its captured name. The hook object must stay alive until its
    // own call returns.
    desktop.RemoveInputHook(c);
    calls.push_back(name.substr(0, 1));
  });

  desktop.KeyDown(VK_DOWN);
  // A runs first, B is skipped, C runs, and D waits for the next event.
  EXPECT_EQ(calls, (std::vector<std::string>{"A", "C"}));  // D waits for the next event
  calls.clear();
  desktop.MouseMove({5, 5});
  // B and C are gone, so the next event reaches A and the D added during the first dispatch.
  EXPECT_EQ(calls, (std::vector<std::string>{"A", "D"}));
}

TEST_F(DesktopTest, IdleHooksRemovedByAnEarlierHookDoNotRun) {
  std::vector<std::string> calls;
  int b = 0;
  const int a = desktop.AddIdleHook([&] {
    calls.push_back("A");
    // As with input hooks, B, removed by the earlier A, does not run in this pass. C, added during
    // it, waits for the next ProcessMessages.
    desktop.RemoveIdleHook(b);
    desktop.AddIdleHook([&] { calls.push_back("C"); });
  });
  b = desktop.AddIdleHook([&] { calls.push_back("B"); });
  desktop.ProcessMessages();
  EXPECT_EQ(calls, (std::vector<std::string>{"A"}));
  desktop.RemoveIdleHook(a);
  calls.clear();
  desktop.ProcessMessages();
  // With A removed and B gone, only C is left.
  EXPECT_EQ(calls, (std::vector<std::string>{"C"}));
}

TEST_F(DesktopTest, DoubleClicksNeedTheStyleTimeAndPlace) {
  Recorder& a = Rec("A");
  Recorder& b = Rec("B");
  Make(a, {0, 0, 100, 100}, 0, wsVisible | wsDblClicks);
  Make(b, {100, 0, 200, 100});
  auto click = [&](TPoint p) {
    desktop.MouseDown(p, mbLeft);
    desktop.MouseUp(p, mbLeft);
  };
  // Double clicks need three things: wsDblClicks on the window, a second press within the time
  // limit (100 ms is, 600 ms is not), and a press near the first ((11,11) counts as near (10,10)).
  // After a double click, the next press starts a new count rather than making a triple.
  click({10, 10});
  desktop.AdvanceTime(100);
  click({11, 11});  // second press: double
  desktop.AdvanceTime(100);
  click({11, 11});  // third press starts again
  desktop.AdvanceTime(600);
  click({11, 11});  // too late
  click({150, 10});
  click({150, 10});  // no style, no double
  std::vector<std::string> downs;
  for (const std::string& s : log)
    if (s.find(".down") != std::string::npos) downs.push_back(s);
  EXPECT_EQ(downs,
            (std::vector<std::string>{"A.down0(10,10)", "A.down0dbl(11,11)", "A.down0(11,11)",
                                      "A.down0(11,11)", "B.down0(50,10)", "B.down0(50,10)"}));
}

TEST_F(DesktopTest, PostedMessagesGoThroughTheQueueAndDieWithTheWindow) {
  Recorder& a = Rec("A");
  const WindowHandle wa = Make(a, {0, 0, 10, 10});
  ASSERT_TRUE(desktop.PostMessage(wa, WM_USER + 5, 1, 2));
  EXPECT_TRUE(log.empty());
  desktop.ProcessMessages();
  EXPECT_EQ(log, (std::vector<std::string>{"A.msg5:1:2"}));
  EXPECT_EQ(desktop.SendMessage(wa, WM_USER + 6, 3, 4), std::optional<std::intptr_t>(42));

  log.clear();
  desktop.PostMessage(wa, WM_USER + 7, 0, 0);
  // A message still queued when its window is destroyed is dropped. Only the destroy notice is
  // logged, and posting to the dead handle fails.
  desktop.DestroyWindow(wa);
  desktop.ProcessMessages();
  EXPECT_EQ(log, (std::vector<std::string>{"A.destroyed"}));
  EXPECT_FALSE(desktop.PostMessage(wa, WM_USER + 8, 0, 0));
}

TEST_F(DesktopTest, WorkersPostToWindowsAndOnlyTheUIThreadMayDriveTheDesktop) {
  Recorder& a = Rec("A");
  const WindowHandle wa = Make(a, {0, 0, 10, 10});
  const auto ui = std::this_thread::get_id();
  bool allOnUI = true;
  int handled = 0;
  struct Counter : TWindowProc {
    std::function<void()> on;
    std::intptr_t WindowMessage(WindowHandle, std::uint32_t, std::uintptr_t,
                                std::intptr_t) override {
      on();
      return 0;
    }
  } counter;
  counter.on = [&] {
    ++handled;
    allOnUI = allOnUI && std::this_thread::get_id() == ui;
  };
  TCreateParams p;
  p.Bounds = {0, 0, 10, 10};
  const WindowHandle wc = desktop.CreateWindow(p, &counter);
  bool threw = false;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i)
      desktop.PostMessage(wc, WM_USER + 1, static_cast<std::uintptr_t>(i), 0);
    try {
      desktop.MouseMove({1, 1});
    } catch (const std::logic_error&) {
      threw = true;
    }
  });
  worker.join();
  EXPECT_TRUE(threw);
  // Every posted message is handled on the UI thread while RunUntil pumps. allOnUI records any
  // call made elsewhere.
  EXPECT_TRUE(desktop.RunUntil([&] { return handled == 100; }, 5000));
  EXPECT_TRUE(allOnUI);
  desktop.DestroyWindow(wc);
  (void)wa;
}

TEST_F(DesktopTest, AHandlerMayDestroyItsOwnWindowMidEvent) {
  Recorder& a = Rec("A");
  Recorder& b = Rec("B");
  const WindowHandle wa = Make(a, {0, 0, 100, 100});
  const WindowHandle wb = Make(b, {10, 10, 50, 50}, wa);
  // Destroying the parent during the child's press also destroys the captured child and clears
  // capture.
  b.onDown = [&] { desktop.DestroyWindow(wa); };
  desktop.SetCapture(wb);
  desktop.MouseDown({20, 20}, mbLeft);
  EXPECT_FALSE(desktop.IsWindow(wa));
  EXPECT_FALSE(desktop.IsWindow(wb));
  EXPECT_EQ(desktop.GetCapture(), 0u);
  // The release finds no window to go to, and nothing is left to paint.
  desktop.MouseUp({20, 20}, mbLeft);  // nothing left to receive it
  EXPECT_EQ(desktop.ProcessPaint(), 0);
  // Calls on a destroyed handle fail and set ERROR_INVALID_WINDOW_HANDLE.
  EXPECT_FALSE(desktop.ShowWindow(wa, true));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(DesktopTest, ScreenshotCompositesTopLevelsChildrenShapesAndZOrder) {
  Recorder& back = Rec("B");
  Recorder& child = Rec("C");
  Recorder& top = Rec("T");
  Recorder& keyed = Rec("K");
  Recorder& shaped = Rec("S");
  back.fill = RGB(200, 0, 0);
  child.fill = RGB(0, 0, 200);
  top.fill = RGB(0, 200, 0);
  keyed.fill = RGB(255, 0, 255);
  shaped.fill = RGB(255, 255, 0);
  const WindowHandle wb = Make(back, {10, 10, 110, 110});
  // The child spans screen 90..210, but only the part inside the parent's 10..110 is drawn.
  Make(child, {80, 80, 200, 200}, wb);  // sticks out of its parent: cut at the parent's client
  const WindowHandle wt = Make(top, {100, 10, 150, 60}, 0, wsVisible | wsTopmost);
  TCreateParams kp;
  kp.Bounds = {0, 120, 40, 160};
  // The whole window is painted in its colour key, so all of it is see-through.
  kp.ColorKey = RGB(255, 0, 255);
  const WindowHandle wk = desktop.CreateWindow(kp, &keyed);
  const WindowHandle ws = Make(shaped, {200, 200, 220, 220});
  TRegion corner(TRect{0, 0, 10, 10});
  // The window shape is in window coordinates: 0..10 covers screen 200..210 of the 200..220
  // window.
  desktop.SetWindowRegion(ws, corner);
  desktop.ProcessPaint();
  // Bringing wb to the front still leaves the topmost window above it, as (105,20) shows.
  desktop.BringToFront(wb);  // topmost stays above

  const auto shot = desktop.Screenshot();
  const TColor bg = ColorToRGB(clBackground);
  EXPECT_TRUE(PixelIs(*shot, 20, 20, RGB(200, 0, 0)));
  EXPECT_TRUE(PixelIs(*shot, 95, 95, RGB(0, 0, 200)));   // child over parent
  EXPECT_TRUE(PixelIs(*shot, 95, 115, bg));              // child cut at the parent's edge
  EXPECT_TRUE(PixelIs(*shot, 105, 20, RGB(0, 200, 0)));  // topmost over the parent
  EXPECT_TRUE(PixelIs(*shot, 20, 130, bg));              // colour key: see-through
  EXPECT_TRUE(PixelIs(*shot, 205, 205, RGB(255, 255, 0)));
  EXPECT_TRUE(PixelIs(*shot, 215, 215, bg));  // outside the region
  // The mouse goes through what is not drawn.
  EXPECT_EQ(desktop.WindowFromPoint({20, 130}), 0u);
  EXPECT_EQ(desktop.WindowFromPoint({215, 215}), 0u);
  EXPECT_EQ(desktop.WindowFromPoint({105, 20}), wt);
  EXPECT_EQ(desktop.TopLevelWindows().back(), wt);
  (void)wk;
}

TEST_F(DesktopTest, GeometryAndErrors) {
  Recorder& form = Rec("F");
  Recorder& child = Rec("C");
  TCreateParams fp;
  fp.Bounds = {100, 50, 300, 250};
  fp.FrameInsets = {2, 20, 2, 2};
  const WindowHandle wf = desktop.CreateWindow(fp, &form);
  const WindowHandle wc = Make(child, {10, 10, 60, 40}, wf);
  // The frame is 200 by 200. The insets take 2 + 2 columns and 20 + 2 rows, which leaves a client
  // of 196 by 178.
  EXPECT_EQ(desktop.GetClientRect(wf), (TRect{0, 0, 196, 178}));
  // Child origin on screen: 100 + 2 + 10 = 112 and 50 + 20 + 10 = 80. Client (1,2) therefore maps
  // to (113,82).
  EXPECT_EQ(desktop.ClientToScreen(wc, {1, 2}), (TPoint{113, 82}));
  EXPECT_EQ(desktop.ScreenToClient(wc, {113, 82}), (TPoint{1, 2}));
  EXPECT_EQ(desktop.GetWindowRect(wc), (TRect{112, 80, 162, 110}));
  EXPECT_EQ(desktop.GetTopLevel(wc), wf);
  EXPECT_TRUE(desktop.IsChild(wf, wc));

  desktop.ProcessPaint();
  EXPECT_TRUE(desktop.SetBounds(wc, {10, 10, 80, 40}));  // a resize invalidates it all
  // A resize to 70 by 30 invalidates the whole new client, even though the paint pass just cleared
  // it.
  EXPECT_EQ(desktop.GetUpdateRegion(wc), TRegion(TRect{0, 0, 70, 30}));

  TCreateParams bad;
  bad.Parent = 999999;
  // An unknown parent and a width of 40000 are both refused with EWindowError.
  EXPECT_THROW(desktop.CreateWindow(bad, &form), EWindowError);
  bad.Parent = 0;
  bad.Bounds = {0, 0, 40000, 10};
  EXPECT_THROW(desktop.CreateWindow(bad, &form), EWindowError);
}

// The settings-changed notice reaches every window once, top-level windows
// bottom to top, each before its children; a window destroyed by an earlier
// handler is skipped.
TEST_F(DesktopTest, SettingsChangeReachesEveryWindowParentsFirst) {
  const WindowHandle a = Make(Rec("A"), {0, 0, 100, 100});
  Make(Rec("A1"), {0, 0, 10, 10}, a);
  const WindowHandle a2 = Make(Rec("A2"), {20, 0, 30, 10}, a);
  Make(Rec("A21"), {0, 0, 5, 5}, a2);
  const WindowHandle b = Make(Rec("B"), {100, 0, 200, 100});
  const WindowHandle b1 = Make(Rec("B1"), {0, 0, 10, 10}, b);
  // The return value counts the windows reached: here all six.
  EXPECT_EQ(desktop.BroadcastSettingsChange(), 6);
  EXPECT_EQ(log, (std::vector<std::string>{"A.settings", "A1.settings", "A2.settings",
                                           "A21.settings", "B.settings", "B1.settings"}));
  log.clear();
  // recorders.front() is A, the first Rec made. Its handler destroys B1, so B1 is logged as
  // destroyed right after A.settings and is skipped when the broadcast reaches B's children, which
  // leaves five.
  recorders.front().onSettings = [&] { desktop.DestroyWindow(b1); };
  EXPECT_EQ(desktop.BroadcastSettingsChange(), 5);
  EXPECT_EQ(log, (std::vector<std::string>{"A.settings", "B1.destroyed", "A1.settings",
                                           "A2.settings", "A21.settings", "B.settings"}));
}

}  // namespace
