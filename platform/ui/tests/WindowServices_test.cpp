/*
 * Tests the services built on a virtual 400 by 300 desktop: pop-up menus, hint windows, the
 * clipboard, cursors, drag tracking, monitor layouts and locale separators. Menus are driven by
 * ClickMenu, which installs an idle hook that clicks into the menu window while TrackPopupMenu
 * pumps messages, and removes the hook once the menu has answered. Hints are timed with
 * AdvanceTime on virtual time. The clipboard tests switch it busy to check that every call fails
 * and nothing stored changes. The fixture pins fonts before each test.
 */
#include "platform/ui/WindowServices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/Errors.h"
#include "testing/Pixels.h"

using namespace tarvo;
using namespace tarvo::platform;
using tarvo::testing::PixelIs;
using tarvo::testing::RGB;

namespace {

// Members are built in declaration order, so the queue exists before the desktop takes its address
// and is destroyed after it.
class ServicesTest : public ::testing::Test {
 protected:
  static TDesktop::Options Options(MessageQueue* queue) {
    TDesktop::Options o;
    o.ScreenWidth = 400;
    o.ScreenHeight = 300;
    o.VirtualTime = true;
    o.Queue = queue;
    return o;
  }
  void SetUp() override { tarvo::testing::PinFonts(); }
  // The topmost top-level window (the menu or hint while one shows).
  WindowHandle Topmost() const {
    // The last top-level window is taken as the topmost, and 0 is returned when there is none.
    const auto tops = desktop.TopLevelWindows();
    return tops.empty() ? 0 : tops.back();
  }

  MessageQueue queue;
  TDesktop desktop{Options(&queue)};
};

// Runs a real menu window; once it shows, the script clicks in it (points
// relative to its top-left corner), one click per pump.
int ClickMenu(TDesktop& desktop, const std::vector<TMenuEntry>& entries, TPoint at,
              std::vector<TPoint> clicks, TRect* menuBounds = nullptr) {
  // The script needs at least one point, since the first idle after the menu appears reads
  // clicks[0].
  std::size_t next = 0;
  bool done = false;
  const int hook = desktop.AddIdleHook([&] {
    if (done) return;
    // The menu is taken to be the last top-level window. Until it exists the hook does nothing.
    const auto tops = desktop.TopLevelWindows();
    if (tops.empty()) return;
    const TRect r = desktop.GetWindowRect(tops.back());
    if (menuBounds) *menuBounds = r;
    const TPoint click = clicks[next];
    // With two points, the first idle clicks point 0 and leaves done false, and the second clicks
    // point 1 and sets done, so later idles do nothing.
    done = ++next == clicks.size();
    const TPoint p{r.Left + click.X, r.Top + click.Y};
    // The move comes before the press, so the menu sees the mouse over the entry before it is
    // pressed.
    desktop.MouseMove(p);
    desktop.MouseDown(p, mbLeft);
    desktop.MouseUp(p, mbLeft);
  });
  const int chosen = TrackPopupMenu(desktop, entries, at);
  // The hook is removed once TrackPopupMenu returns, so it cannot click into windows in later
  // pumps.
  desktop.RemoveIdleHook(hook);
  return chosen;
}

TEST_F(ServicesTest, PopupMenuWindowAnswersTheClickedEntry) {
  const std::vector<TMenuEntry> entries = {{"Copy", true, false},
                                           {"-", true, false},
                                           {"Paste", false, false},
                                           {"Select all", true, true}};
  // Items are 20 pixels high, the separator 8.
  EXPECT_EQ(ClickMenu(desktop, entries, {10, 10}, {{30, 10}}), 0);
  // The layout is Copy at 0..20, the separator at 20..28, Paste at 28..48 and Select all at
  // 48..68. So y 58 chooses index 3, since the separator counts as an index. The next call clicks
  // y 38 on the disabled Paste and y 23 on the separator, and both keep the menu open until y 10
  // picks Copy.
  EXPECT_EQ(ClickMenu(desktop, entries, {10, 10}, {{30, 20 + 8 + 20 + 10}}), 3);
  // A disabled entry and the separator keep the menu open.
  EXPECT_EQ(ClickMenu(desktop, entries, {10, 10}, {{30, 20 + 8 + 10}, {30, 23}, {30, 10}}), 0);
  // A press outside ends the menu with -1, and no menu window or capture is left behind.
  EXPECT_EQ(ClickMenu(desktop, entries, {10, 10}, {{-5, -5}}), -1) << "a press outside";
  EXPECT_TRUE(desktop.TopLevelWindows().empty());
  EXPECT_EQ(desktop.GetCapture(), 0u);

  // Opened at the bottom-right corner, the menu stays inside the work area.
  TRect bounds;
  // Opened at (395,295), near the corner of the default 400 by 260 work area, the menu is moved
  // inward rather than cut.
  ClickMenu(desktop, entries, {395, 295}, {{30, 10}}, &bounds);
  const TRect work = desktop.Monitors().front().WorkArea;
  EXPECT_LE(bounds.Right, work.Right);
  EXPECT_LE(bounds.Bottom, work.Bottom);
  // A menu whose only entry is a separator answers -1 even though no script clicks anything.
  EXPECT_EQ(TrackPopupMenu(desktop, {{"-", true, false}}, {0, 0}), -1);
}

TEST_F(ServicesTest, HintShowsAndHidesByTimeOutOrWhenTheMouseLeaves) {
  THintWindow hint(desktop);
  desktop.MouseMove({50, 50});
  // The fields are text, window position (60,70), the cursor rectangle 40..80 that keeps the hint
  // up, and a time-out of 1000 ms. The mouse at (50,50) lies inside the rectangle.
  hint.Show({"Last price", {60, 70}, {40, 40, 80, 80}, 1000});
  ASSERT_TRUE(hint.IsShowing());
  desktop.ProcessPaint();
  const auto shot = desktop.Screenshot();
  const TRect r = desktop.GetWindowRect(hint.Handle());
  EXPECT_EQ(r.Left, 60);
  // A pixel just inside the right edge has the info background, and the corner pixel has the info
  // text colour.
  EXPECT_TRUE(PixelIs(*shot, r.Right - 2, r.Top + 1, ColorToRGB(clInfoBk)));
  EXPECT_TRUE(PixelIs(*shot, r.Left, r.Top, ColorToRGB(clInfoText)));

  desktop.AdvanceTime(950);
  EXPECT_TRUE(hint.IsShowing());
  // 950 + 100 = 1050 ms passes the 1000 ms time-out.
  desktop.AdvanceTime(100);
  EXPECT_FALSE(hint.IsShowing()) << "time-out";

  // A time-out of 0 means the hint stays up as long as the mouse stays in the cursor rectangle.
  hint.Show({"Volume", {60, 70}, {40, 40, 80, 80}, 0});
  desktop.AdvanceTime(5000);
  EXPECT_TRUE(hint.IsShowing()) << "no time-out, mouse inside";
  desktop.MouseMove({90, 50});
  // The mouse at (90,50) is outside 40..80, and the hint closes at the next periodic check, one
  // interval later.
  desktop.AdvanceTime(THintWindow::kCheckIntervalMs);
  EXPECT_FALSE(hint.IsShowing()) << "the mouse left the cursor rectangle";

  hint.Show({"x", {0, 0}, {}, 0});
  // Showing an empty text hides the hint that the previous Show put up.
  hint.Show({"", {0, 0}, {}, 0});
  EXPECT_FALSE(hint.IsShowing());
}

TEST_F(ServicesTest, ClipboardHoldsTextOrPictureAndFailsWhileBusy) {
  TClipboard clip;
  ASSERT_TRUE(clip.SetText("Привет"));
  EXPECT_EQ(clip.GetText(), std::optional<std::string>("Привет"));
  TPixelImage image(3, 2);
  image.SetPixel(2, 1, RGB(1, 2, 3));
  ASSERT_TRUE(clip.SetBitmap(image));
  // One clipboard holds one content, so storing a picture drops the text.
  EXPECT_FALSE(clip.HasText());  // a new content replaces the old
  // The image is changed after SetBitmap, and the clipboard still answers the old pixel, so it
  // kept its own copy.
  image.SetPixel(2, 1, 0);       // the clipboard holds a copy
  EXPECT_EQ(clip.GetBitmap()->Pixel(2, 1), RGB(1, 2, 3));

  clip.SetBusy(true);
  SetLastError(0);
  EXPECT_FALSE(clip.SetText("lost?"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(clip.GetBitmap(), nullptr);
  EXPECT_FALSE(clip.GetText().has_value());
  EXPECT_FALSE(clip.Clear());
  clip.SetBusy(false);
  EXPECT_TRUE(clip.HasBitmap()) << "nothing changed while busy";
  EXPECT_TRUE(clip.Clear());
  EXPECT_FALSE(clip.HasBitmap());
}

TEST_F(ServicesTest, ClipboardTextCarriesItsLocaleTagUntilReplaced) {
  TClipboard clip;
  // Text is stored together with a numeric locale tag that GetLocale returns unchanged.
  ASSERT_TRUE(clip.SetText("\xD0\x9F\xD1\x80\xD0\xB8 \xE6\x9D\xB1", 1049));
  EXPECT_EQ(clip.GetText(), std::optional<std::string>("\xD0\x9F\xD1\x80\xD0\xB8 \xE6\x9D\xB1"));
  EXPECT_EQ(clip.GetLocale(), std::optional<std::uint32_t>(1049));
  clip.SetBusy(true);
  EXPECT_FALSE(clip.SetText("x", 1033));
  EXPECT_FALSE(clip.GetLocale().has_value());
  clip.SetBusy(false);
  EXPECT_EQ(clip.GetLocale(), std::optional<std::uint32_t>(1049)) << "nothing changed while busy";
  ASSERT_TRUE(clip.SetText("plain"));
  EXPECT_FALSE(clip.GetLocale().has_value()) << "a text without a tag drops the old one";
  ASSERT_TRUE(clip.SetText("tagged", 1049));
  ASSERT_TRUE(clip.SetBitmap(TPixelImage(1, 1)));
  EXPECT_FALSE(clip.GetLocale().has_value());
  EXPECT_TRUE(ScreenCursors().IsKnown(crAppStart));
}

TEST_F(ServicesTest, CursorsFollowTheScreenCursorThenTheWindowUnderTheMouse) {
  TScreenCursors cursors;
  struct Plain : TWindowProc {
  } plain;
  TCreateParams p;
  p.Bounds = {0, 0, 100, 100};
  const WindowHandle w = desktop.CreateWindow(p, &plain);
  cursors.SetWindowCursor(w, crHandPoint);
  desktop.MouseMove({50, 50});
  // With no screen cursor set, the cursor of the window under the mouse is used.
  EXPECT_EQ(cursors.CurrentCursor(desktop), crHandPoint);
  cursors.SetScreenCursor(crDrag);
  // A screen cursor other than crDefault wins over the window's own cursor.
  EXPECT_EQ(cursors.CurrentCursor(desktop), crDrag);
  cursors.SetScreenCursor(crDefault);
  desktop.MouseMove({200, 200});
  // At (200,200) no window is under the mouse, so the default cursor is used.
  EXPECT_EQ(cursors.CurrentCursor(desktop), crDefault);

  EXPECT_FALSE(cursors.IsKnown(200));
  // Id 200 is unknown until it is registered with an image. Built-in ids such as crHSplit are
  // known from the start.
  cursors.Register(200, {std::make_shared<TPixelImage>(16, 16), 0, {8, 8}});
  EXPECT_TRUE(cursors.IsKnown(200));
  EXPECT_TRUE(cursors.IsKnown(crHSplit));
  // Loading a cursor resource by a name that does not exist throws rather than returning a
  // default.
  EXPECT_THROW(LoadCursorResource("NO_SUCH_CURSOR"), ECanvasError);
  desktop.DestroyWindow(w);
}

TEST_F(ServicesTest, DragStartsBeyondTheThreshold) {
  struct Case {
    const char* name;
    bool immediate;
    int threshold;  // -1: the desktop's
    TPoint move;
    bool started;
  };
  // From (100,100), a move of 4 pixels on each axis stays within the desktop's threshold, while 5
  // on either axis starts the drag. "immediate" starts without any move. An own threshold of 10
  // keeps a move of (8,8) from starting it.
  const std::vector<Case> cases = {
      {"within the threshold", false, -1, {104, 96}, false},
      {"beyond it sideways", false, -1, {105, 100}, true},
      {"beyond it upwards", false, -1, {100, 95}, true},
      {"immediate", true, -1, {100, 100}, true},
      {"own threshold", false, 10, {108, 108}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDragTracker drag;
    drag.Begin(desktop, {100, 100}, c.immediate, c.threshold);
    EXPECT_EQ(drag.Move(c.move), c.started);
    // End reports whether the drag had started, and it leaves the tracker inactive in every case.
    EXPECT_EQ(drag.End(), c.started);
    EXPECT_FALSE(drag.Active());
  }
  // Without its own threshold the tracker reads SM_CXDRAG from the desktop, so at 20 a sideways
  // move of 15 does not start a drag.
  desktop.SetSystemMetric(SM_CXDRAG, 20);
  TDragTracker wide;
  wide.Begin(desktop, {0, 0});
  EXPECT_FALSE(wide.Move({15, 0}));
}

TEST_F(ServicesTest, MonitorsAndWorkAreasAreConfigurable) {
  // The default monitor covers the screen, and its work area ends 40 pixels above the bottom (300
  // - 260).
  EXPECT_EQ(desktop.Monitors().front().WorkArea, (TRect{0, 0, 400, 260}));
  desktop.SetScreenSize(800, 600);  // the default monitor follows the screen
  EXPECT_EQ(desktop.Monitors().front().Bounds, (TRect{0, 0, 800, 600}));

  // Each entry is bounds, work area and the primary flag. Here the second monitor is the primary.
  desktop.SetMonitors({{{0, 0, 400, 300}, {0, 0, 400, 270}, false},
                       {{400, 0, 1000, 400}, {400, 30, 1000, 400}, true}});
  EXPECT_TRUE(desktop.Monitors()[0].Primary);
  EXPECT_FALSE(desktop.Monitors()[1].Primary);
  EXPECT_EQ(desktop.GetSystemMetric(SM_CMONITORS), 2);
  EXPECT_EQ(MonitorFromPoint(desktop, {500, 10}).WorkArea.Top, 30);
  // The point lies outside every monitor, and the nearest one, the second, is chosen.
  EXPECT_EQ(MonitorFromPoint(desktop, {2000, 350}).Bounds.Left, 400) << "the nearest";
  // The rect overlaps the first monitor by 50 pixels (350..400) and the second by 200 (400..600),
  // so the second wins.
  EXPECT_EQ(MonitorFromRect(desktop, {350, 0, 600, 50}).Bounds.Left, 400) << "the larger part";
  // An empty list and a monitor with empty bounds are both refused with EWindowError.
  EXPECT_THROW(desktop.SetMonitors({}), EWindowError);
  EXPECT_THROW(desktop.SetMonitors({{{0, 0, 0, 0}, {}, true}}), EWindowError);
}

TEST_F(ServicesTest, LocaleSeparatorsAndDateOrder) {
  struct Case {
    const char* locale;
    const char* decimal;
    const char* list;
    char date;
    TDateOrder order;
  };
  for (const Case& c : {Case{"en_US", ".", ",", '/', doMDY}, Case{"ru_RU", ",", ";", '.', doDMY},
                        Case{"de_DE", ",", ";", '.', doDMY}, Case{"ja_JP", ".", ",", '/', doYMD}}) {
    SCOPED_TRACE(c.locale);
    const TLocaleSeparators s = LocaleSeparators(c.locale);
    EXPECT_EQ(s.Decimal, c.decimal);
    EXPECT_EQ(s.List, c.list);
    EXPECT_EQ(s.Date, c.date);
    EXPECT_EQ(s.DateOrder, c.order);
    // In each locale the thousand separator differs from the decimal one.
    EXPECT_NE(s.Thousand, s.Decimal);
  }
}

}  // namespace
