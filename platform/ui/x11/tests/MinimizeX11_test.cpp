// A minimised desktop window is iconified the way a window manager expects:
// the test itself is a small window manager on its own connection, which
// honours map and configure requests and unmaps a window on an iconify
// request, as a real one does.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/system/MessageQueue.h"
#include "platform/ui/WindowSystem.h"
#include "platform/ui/x11/WindowX11.h"

// Xlib's macros (None, Bool, Status ...) come last, after every C++ header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/ui/x11/tests/Xvfb.h"

using namespace tarvo;
using namespace tarvo::platform;
using tarvo::testing::FindProgram;
using tarvo::testing::Xvfb;

namespace {

// What the fake manager saw, in order: a plain map request; a request to
// become iconic (an iconify message, or a map asking to start iconic); the
// notice that a client withdrew its window.
struct Request {
  enum Kind { Map, Iconify, Withdraw } kind;
  Window window;
};

class FakeManager {
 public:
  explicit FakeManager(const std::string& display)
      : fDisplay(XOpenDisplay(display.c_str()), &XCloseDisplay) {
    if (!fDisplay) return;
    Display* d = fDisplay.get();
    fChangeState = XInternAtom(d, "WM_CHANGE_STATE", False);
    XSelectInput(d, DefaultRootWindow(d), SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(d, False);
  }

  Display* display() const { return fDisplay.get(); }

  // Handles what is pending, as a window manager would.
  void Pump() {
    Display* d = fDisplay.get();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      switch (ev.type) {
        case MapRequest: {
          // An iconic window is mapped to be shown again; a withdrawn one
          // asked to start iconic stays unmapped, in the task list.
          const Window w = ev.xmaprequest.window;
          bool iconic = false;
          if (fIconic.count(w) == 0) {
            XWMHints* hints = XGetWMHints(d, w);
            iconic = hints && (hints->flags & StateHint) && hints->initial_state == IconicState;
            if (hints) XFree(hints);
          }
          log.push_back({iconic ? Request::Iconify : Request::Map, w});
          if (iconic) {
            fIconic.insert(w);
          } else {
            fIconic.erase(w);
            XMapWindow(d, w);
          }
          break;
        }
        case ConfigureRequest: {
          XWindowChanges changes{};
          changes.x = ev.xconfigurerequest.x;
          changes.y = ev.xconfigurerequest.y;
          changes.width = ev.xconfigurerequest.width;
          changes.height = ev.xconfigurerequest.height;
          changes.border_width = ev.xconfigurerequest.border_width;
          changes.sibling = ev.xconfigurerequest.above;
          changes.stack_mode = ev.xconfigurerequest.detail;
          XConfigureWindow(d, ev.xconfigurerequest.window,
                           static_cast<unsigned>(ev.xconfigurerequest.value_mask), &changes);
          break;
        }
        case ClientMessage:
          if (ev.xclient.message_type == fChangeState && ev.xclient.format == 32 &&
              ev.xclient.data.l[0] == IconicState) {
            log.push_back({Request::Iconify, ev.xclient.window});
            fIconic.insert(ev.xclient.window);
            XUnmapWindow(d, ev.xclient.window);
          }
          break;
        case UnmapNotify:
          // A client's own unmap of an iconic window reaches the manager
          // only as the synthetic notice sent to the root.
          if (ev.xunmap.send_event) {
            log.push_back({Request::Withdraw, ev.xunmap.window});
            fIconic.erase(ev.xunmap.window);
          }
          break;
        default:
          break;
      }
    }
    XFlush(d);
  }

  // Requests of the kind for the window since entry `from` of the log.
  int Count(Request::Kind kind, Window window, std::size_t from = 0) const {
    int n = 0;
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i].kind == kind && log[i].window == window) ++n;
    return n;
  }

  bool Viewable(Window window) const {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(fDisplay.get(), window, &attrs)) return false;
    return attrs.map_state == IsViewable;
  }

  std::vector<Request> log;

 private:
  std::unique_ptr<Display, int (*)(Display*)> fDisplay;
  Atom fChangeState = 0;
  std::set<Window> fIconic;  // windows this manager holds iconic
};

struct Fixture {
  Xvfb server;
  TWindowProc proc;  // outlives the desktop's windows
  MessageQueue queue;
  std::unique_ptr<TDesktop> desktop;
  std::unique_ptr<FakeManager> manager;
  std::unique_ptr<TX11Presenter> presenter;
  WindowHandle window = 0;
  Window xwindow = 0;

  // Empty on success, else why the setup failed.
  std::string Start(const std::string& binary) {
    if (std::string why = server.Start(binary); !why.empty()) return why;
    TDesktop::Options options;
    options.ScreenWidth = 640;
    options.ScreenHeight = 480;
    options.Queue = &queue;
    desktop = std::make_unique<TDesktop>(options);
    manager = std::make_unique<FakeManager>(server.display);
    if (!manager->display()) return "the manager's connection failed";
    presenter = std::make_unique<TX11Presenter>(*desktop, server.display);
    TCreateParams params;
    params.Bounds = {50, 40, 250, 190};
    params.Caption = "minimize test";
    window = desktop->CreateWindow(params, &proc);
    const bool shown = desktop->RunUntil(
        [&] {
          manager->Pump();
          xwindow = static_cast<Window>(presenter->XWindowOf(window));
          return xwindow != 0 && manager->Viewable(xwindow);
        },
        10000);
    return shown ? "" : "the window was not mapped through the manager";
  }

  // Runs the desktop and the manager until done, within ten seconds.
  bool RunUntil(const std::function<bool()>& done) {
    return desktop->RunUntil(
        [&] {
          manager->Pump();
          return done();
        },
        10000);
  }

  ~Fixture() {
    presenter.reset();  // before its desktop
    desktop.reset();
    manager.reset();  // before the server
  }
};

TEST(X11Minimize, MinimisingIconifiesAndRestoringMapsAgain) {
  const std::string binary = FindProgram("Xvfb");
  if (binary.empty()) GTEST_SKIP() << "the Xvfb program is not installed";
  Fixture f;
  ASSERT_EQ(f.Start(binary), "");
  FakeManager& wm = *f.manager;
  EXPECT_EQ(wm.Count(Request::Map, f.xwindow), 1);

  // Twice round, so that a second minimise after a restore is asked for too.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t before = wm.log.size();
    ASSERT_TRUE(f.desktop->MinimizeWindow(f.window));
    ASSERT_TRUE(f.RunUntil([&] { return wm.Count(Request::Iconify, f.xwindow, before) > 0; }));
    ASSERT_TRUE(f.RunUntil([&] { return !wm.Viewable(f.xwindow); }));
    // Nothing maps it again while it stays minimised.
    f.desktop->ProcessMessages();
    wm.Pump();
    EXPECT_FALSE(wm.Viewable(f.xwindow));
    EXPECT_EQ(wm.Count(Request::Map, f.xwindow, before), 0);
    EXPECT_EQ(wm.Count(Request::Iconify, f.xwindow, before), 1);

    const std::size_t iconified = wm.log.size();
    ASSERT_TRUE(f.desktop->RestoreWindow(f.window));
    ASSERT_TRUE(f.RunUntil([&] { return wm.Count(Request::Map, f.xwindow, iconified) > 0; }));
    ASSERT_TRUE(f.RunUntil([&] { return wm.Viewable(f.xwindow); }));
    EXPECT_EQ(wm.Count(Request::Iconify, f.xwindow, iconified), 0);
  }
}

TEST(X11Minimize, HidingAMinimisedWindowWithdrawsItAndShowingItKeepsItIconic) {
  const std::string binary = FindProgram("Xvfb");
  if (binary.empty()) GTEST_SKIP() << "the Xvfb program is not installed";
  Fixture f;
  ASSERT_EQ(f.Start(binary), "");
  FakeManager& wm = *f.manager;

  ASSERT_TRUE(f.desktop->MinimizeWindow(f.window));
  ASSERT_TRUE(f.RunUntil([&] { return !wm.Viewable(f.xwindow); }));

  // Already unmapped by the manager: only the withdrawal notice tells it.
  const std::size_t iconified = wm.log.size();
  ASSERT_TRUE(f.desktop->ShowWindow(f.window, false));
  ASSERT_TRUE(f.RunUntil([&] { return wm.Count(Request::Withdraw, f.xwindow, iconified) > 0; }));

  // Shown again while still minimised: iconic, not on the screen.
  const std::size_t withdrawn = wm.log.size();
  ASSERT_TRUE(f.desktop->ShowWindow(f.window, true));
  ASSERT_TRUE(f.desktop->IsMinimized(f.window));
  ASSERT_TRUE(f.RunUntil([&] { return wm.Count(Request::Iconify, f.xwindow, withdrawn) > 0; }));
  f.desktop->ProcessMessages();
  wm.Pump();
  EXPECT_EQ(wm.Count(Request::Map, f.xwindow, withdrawn), 0);
  EXPECT_FALSE(wm.Viewable(f.xwindow));

  // And restoring from there shows it.
  const std::size_t shown = wm.log.size();
  ASSERT_TRUE(f.desktop->RestoreWindow(f.window));
  ASSERT_TRUE(f.RunUntil([&] { return wm.Count(Request::Map, f.xwindow, shown) > 0; }));
  ASSERT_TRUE(f.RunUntil([&] { return wm.Viewable(f.xwindow); }));
}

}  // namespace
