/*
 * Simulates a desktop window system in memory. Each window is a Win record keyed by its handle,
 * with its own pixel image, invalid region, style bits and TWindowProc, and the message queue
 * routes posted and sent messages to that proc through the handle. Top-level windows and children
 * sit in z-order lists that hit testing, painting and screen composition walk. Input calls run
 * hooks first, then update capture, hover, activation and focus before calling the proc. Timers
 * fire from ProcessTimers in real time or AdvanceTime in virtual time, and ProcessMessages runs
 * queue, timers, paints and idle hooks in that order.
 */
#include "platform/ui/WindowSystem.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/core/Errors.h"
#include "platform/core/Text.h"

namespace tarvo::platform {

struct TDesktop::Win {
  WindowHandle handle = 0;
  WindowHandle parent = 0;
  WindowHandle owner = 0;              // top-level windows only
  std::vector<WindowHandle> children;  // z-order, bottom first
  TRect bounds;
  // Frame thickness on each side. The client area is the image minus these insets, and client
  // coordinates start at (insets.Left, insets.Top) in the image.
  TRect insets;
  TWindowStyle style = 0;
  // Pixels of this colour are left out when composing and let hit tests fall through.
  std::optional<TColor> colorKey;
  TColor background = clWindow;
  std::string caption;
  TWindowProc* proc = nullptr;
  // Shared so that a paint in progress keeps drawing on a live image even
  // when its handler resizes or destroys the window.
  std::shared_ptr<TPixelImage> image;
  // Kept in client coordinates. PaintOne clears it before calling the proc, so invalidations made
  // during a paint wait for the next one.
  TRegion invalid;
  // Set by any invalidation that asked for erasing, and kept until the region is painted or
  // validated empty.
  bool erase = false;
  // Starts true so the first paint also draws the frame.
  bool frameDirty = true;
  // Set when DestroyTree begins. FindOrFail and IsWindow then treat the window as gone, although
  // its record stays while handlers run.
  bool destroying = false;
  // nullopt means the whole rectangle; otherwise only points in the region are composed and hit.
  std::optional<TRegion> region;
  // Used on top-level windows: Touch stores the desktop's counter here whenever the window or any
  // descendant changes.
  std::uint64_t generation = 0;
  bool minimized = false;  // top-level windows only

  int Width() const { return std::max(0, bounds.Width()); }
  int Height() const { return std::max(0, bounds.Height()); }
  // Example: a 100×50 window with insets {2,20,2,2} has client {0,0,96,28}. Insets larger than the
  // window give an empty client, never a negative size.
  TRect Client() const {
    return {0, 0, std::max(0, Width() - insets.Left - insets.Right),
            std::max(0, Height() - insets.Top - insets.Bottom)};
  }
};

namespace {

// Set by SetCurrent; while it is null, Current answers a default desktop that lives as long as the
// process.
TDesktop* gCurrent = nullptr;

std::uint64_t SteadyMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Negative sizes become an empty image; a side above MaxImageSide throws instead of allocating.
std::shared_ptr<TPixelImage> MakeImage(const TRect& bounds) {
  const int w = std::max(0, bounds.Width());
  const int h = std::max(0, bounds.Height());
  if (w > MaxImageSide || h > MaxImageSide)
    throw EWindowError("Window size " + std::to_string(w) + " x " + std::to_string(h) +
                       " is larger than a window can be");
  return std::make_shared<TPixelImage>(w, h);
}

// 0x00BBGGRR to the image's 0x00RRGGBB.
std::uint32_t ToPixel(TColor c) {
  // ColorToRGB is applied first, then the low and high bytes swap. Example: 0x00332211 becomes
  // 0x00112233.
  c = ColorToRGB(c);
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

// Metrics not set with SetSystemMetric come from here, and any index not listed answers 0.
int DefaultMetric(int index) {
  switch (index) {
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CYVTHUMB:
    case SM_CXHTHUMB:
    case SM_CYVSCROLL:
    case SM_CXHSCROLL:
      return 17;
    case SM_CXBORDER:
    case SM_CYBORDER:
      return 1;
    case SM_CXCURSOR:
    case SM_CYCURSOR:
      return 32;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
    case SM_CXDRAG:
    case SM_CYDRAG:
      return 4;
    case SM_CXEDGE:
    case SM_CYEDGE:
      return 2;
    case SM_CXMENUCHECK:
    case SM_CYMENUCHECK:
      return 13;
    default:
      return 0;
  }
}

// Calls every hook of a list that is still registered when its turn comes.
// The pass works from the ids the list held when it began: a hook removed by
// an earlier one would otherwise still run (and its owner may be gone), and
// one added during the pass waits for the next. Each call holds its own
// reference, so a hook that removes itself finishes its call safely.
template <class List, class... Args>
void RunHooks(const List& hooks, const Args&... args) {
  std::vector<int> ids;
  ids.reserve(hooks.size());
  for (const auto& entry : hooks) ids.push_back(entry.first);
  for (const int id : ids) {
    const auto it = std::find_if(hooks.begin(), hooks.end(),
                                 [id](const auto& entry) { return entry.first == id; });
    if (it == hooks.end()) continue;  // removed by an earlier hook of this pass
    const auto hook = it->second;
    (*hook)(args...);
  }
}

// The input hooks of every thread, each tagged with the thread that added
// it. Never destroyed: libraries remove their hooks while statics go away.
// Every change moves the version on, so that a desktop can keep the hooks of
// its thread and look at the list again only when it changed.
struct ThreadHooks {
  std::mutex m;
  std::vector<TDesktop::ThreadHookEntry> entries;
  int nextId = 1;
  std::atomic<std::uint64_t> version{1};
};

// Made when the library loads, before any library that links it can add a
// hook; read on every input event, so without a guard.
ThreadHooks* const gThreadHooks = new ThreadHooks;

ThreadHooks& AllThreadHooks() {
  return *gThreadHooks;
}

// A screen 40 pixels high or lower gets an empty work area. The last field marks the monitor
// primary.
TMonitorInfo DefaultMonitor(int width, int height) {
  const TRect screen{0, 0, width, height};
  return {screen, {0, 0, width, std::max(0, height - 40)}, true};
}

}  // namespace

// --- construction ------------------------------------------------------------

TDesktop::TDesktop() : TDesktop(Options{}) {}

// The queue defaults to the UI queue. The screen size is clamped to 1..MaxImageSide instead of
// throwing as SetScreenSize does, and real time counts from construction.
TDesktop::TDesktop(const Options& options)
    : fQueue(options.Queue ? options.Queue : &MessageQueue::UI()),
      fScreenWidth(std::clamp(options.ScreenWidth, 1, MaxImageSide)),
      fScreenHeight(std::clamp(options.ScreenHeight, 1, MaxImageSide)),
      fVirtual(options.VirtualTime),
      fRealStart(SteadyMs()) {
  fMonitors = {DefaultMonitor(fScreenWidth, fScreenHeight)};
}

TDesktop::~TDesktop() {
  // Cleared first, so Current() no longer answers this desktop while it is torn down.
  if (gCurrent == this) gCurrent = nullptr;
  // Children go with their top-level windows; destroy top-most first.
  while (!fTopLevels.empty()) {
    try {
      // Always destroys the last top-level, the front-most. DestroyTree removes it from
      // fTopLevels, so the loop ends when none remain.
      DestroyTree(fTopLevels.back());
    } catch (...) {
      // A destruction handler failed; the window is gone anyway.
    }
  }
  // Handles still in the table lose their queue handler, so pending messages for them are dropped.
  for (auto& [handle, win] : fWindows) fQueue->Unregister(handle);
}

TDesktop& TDesktop::Current() {
  if (gCurrent) return *gCurrent;
  // The default desktop lives as long as the process: controls of any library
  // may still refer to it while static objects are destroyed.
  static TDesktop* fallback = new TDesktop();
  return *fallback;
}

TDesktop* TDesktop::SetCurrent(TDesktop* desktop) {
  // Answers the previous desktop so callers can restore it; nullptr brings back the fallback.
  TDesktop* previous = gCurrent;
  gCurrent = desktop;
  return previous;
}

TRect TDesktop::ScreenRect() const noexcept {
  return {0, 0, fScreenWidth, fScreenHeight};
}

void TDesktop::SetScreenSize(int width, int height) {
  if (width < 1 || height < 1 || width > MaxImageSide || height > MaxImageSide)
    throw EWindowError("Screen size out of range");
  // The monitor list follows the screen size only while it is still the single default monitor; a
  // list given to SetMonitors is kept as it is.
  const bool defaultMonitor =
      fMonitors.size() == 1 && fMonitors[0] == DefaultMonitor(fScreenWidth, fScreenHeight);
  fScreenWidth = width;
  fScreenHeight = height;
  if (defaultMonitor) fMonitors = {DefaultMonitor(width, height)};
  ++fGeneration;
}

void TDesktop::SetMonitors(std::vector<TMonitorInfo> monitors) {
  if (monitors.empty()) throw EWindowError("A desktop needs at least one monitor");
  for (TMonitorInfo& m : monitors) {
    if (m.Bounds.IsEmpty()) throw EWindowError("A monitor without area");
    // Each work area is clipped to its monitor's bounds. The first monitor becomes primary, and
    // any Primary flag given is overwritten.
    m.WorkArea = Intersection(m.WorkArea, m.Bounds);
    m.Primary = false;
  }
  monitors.front().Primary = true;
  fMonitors = std::move(monitors);
}

void TDesktop::RequireUIThread() const {
  // Creating, destroying, painting, capture, focus, timers and input call this first, so a call
  // from another thread throws std::logic_error before touching the window table.
  if (!fQueue->IsUIThread())
    throw std::logic_error("The desktop is used outside its user-interface thread");
}

TDesktop::Win* TDesktop::Find(WindowHandle window) const {
  const auto it = fWindows.find(window);
  return it == fWindows.end() ? nullptr : it->second.get();
}

TDesktop::Win* TDesktop::FindOrFail(WindowHandle window) const {
  Win* w = Find(window);
  // A window in destruction counts as invalid for every lookup through here, and each failure sets
  // ERROR_INVALID_WINDOW_HANDLE as the last error.
  if (!w || w->destroying) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return w;
}

void TDesktop::Touch(const Win& w) {
  const Win* top = &w;
  // Climbs to the top-level window, stopping at a missing parent, and gives it a fresh counter
  // value, so one number per top-level window tells whether anything in it changed.
  while (top->parent) {
    const Win* p = Find(top->parent);
    if (!p) break;
    top = p;
  }
  const_cast<Win*>(top)->generation = ++fGeneration;
}

// --- windows -----------------------------------------------------------------

WindowHandle TDesktop::CreateWindow(const TCreateParams& params, TWindowProc* proc) {
  RequireUIThread();
  Win* parent = nullptr;
  if (params.Parent) {
    // A child's parent must exist and not be in destruction. An owner is checked only for
    // top-level windows and is stored as 0 for children.
    parent = FindOrFail(params.Parent);
    if (!parent) throw EWindowError("The parent is not a window of this desktop");
  }
  if (!parent && params.Owner && !IsWindow(params.Owner))
    throw EWindowError("The owner is not a window of this desktop");
  auto win = std::make_unique<Win>();
  win->parent = params.Parent;
  win->owner = parent ? 0 : params.Owner;
  win->bounds = params.Bounds;
  win->insets = params.FrameInsets;
  win->style = params.Style;
  win->colorKey = params.ColorKey;
  win->background = params.Background;
  win->caption = params.Caption;
  win->proc = proc;
  // The image is made before registering, so a size too large throws before any handle exists.
  win->image = MakeImage(params.Bounds);
  // The whole client starts invalid, so the first paint draws all of it.
  win->invalid = TRegion(win->Client());

  // The handler is found through the handle, which exists only once the
  // queue gave it: a shared cell carries it into the target's handler.
  auto cell = std::make_shared<WindowHandle>(0);
  const WindowHandle handle = fQueue->Register(
      [this, cell](std::uint32_t msg, std::uintptr_t w, std::intptr_t l) -> std::intptr_t {
        Win* target = Find(*cell);
        // Messages for a window that is gone, in destruction or without a proc answer 0.
        if (!target || target->destroying || !target->proc) return 0;
        return target->proc->WindowMessage(*cell, msg, w, l);
      });
  *cell = handle;
  win->handle = handle;
  Win* raw = win.get();
  fWindows.emplace(handle, std::move(win));
  if (parent) {
    parent->children.push_back(handle);
  } else if (raw->style & wsTopmost) {
    fTopLevels.push_back(handle);
  } else {
    const auto firstTopmost =
        std::find_if(fTopLevels.begin(), fTopLevels.end(), [this](WindowHandle h) {
          const Win* t = Find(h);
          return t && (t->style & wsTopmost);
        });
    fTopLevels.insert(firstTopmost, handle);
  }
  // A new window changes its top-level's picture, so that top-level's generation moves.
  Touch(*raw);
  return handle;
}

bool TDesktop::DestroyWindow(WindowHandle window) {
  RequireUIThread();
  Win* w = Find(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // A second DestroyWindow while the first still runs succeeds without doing anything.
  if (w->destroying) return true;
  DestroyTree(window);
  return true;
}

void TDesktop::DestroyTree(WindowHandle window) {
  Win* w = Find(window);
  if (!w || w->destroying) return;
  // Marked first, so handlers called below already see the window as gone, and a nested
  // DestroyWindow returns at once.
  w->destroying = true;
  // Copied, because each child's destruction removes it from w->children; the reverse loop
  // destroys front-most children first.
  const std::vector<WindowHandle> children = w->children;
  for (auto it = children.rbegin(); it != children.rend(); ++it) DestroyTree(*it);
  // Owned windows go before their owner, the top-most first.
  std::vector<WindowHandle> owned;
  // Owned top-level windows are found by scanning fTopLevels and destroyed front-most first,
  // before the owner gets its own notifications.
  for (WindowHandle h : fTopLevels)
    if (const Win* t = Find(h); t && t->owner == window) owned.push_back(h);
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) DestroyTree(*it);

  // Looked up again after the nested destructions and their handlers.
  w = Find(window);
  TWindowProc* proc = w->proc;
  // Capture and focus are dropped with a call to the window's own proc; hover, activation and the
  // double-click state are dropped silently.
  if (fCapture == window) {
    fCapture = 0;
    if (proc) proc->WindowCaptureLost(window, 0);
  }
  if (fFocus == window) {
    fFocus = 0;
    if (proc) proc->WindowFocusChanged(window, false, 0);
  }
  if (fHover == window) fHover = 0;
  if (fActive == window) fActive = 0;
  if (fLastDownWindow == window) fLastDownWindow = 0;
  // Its timers are removed, so none fires on a handle that is gone.
  std::erase_if(fTimers, [window](const Timer& t) { return t.window == window; });
  if (proc) proc->WindowDestroyed(window);

  w = Find(window);
  // The top-level is touched before unlinking, while the parent chain still leads to it.
  Touch(*w);
  if (Win* parent = Find(w->parent)) {
    std::erase(parent->children, window);
  } else {
    std::erase(fTopLevels, window);
  }
  fQueue->Unregister(window);  // pending messages are dropped with the window
  fWindows.erase(window);
}

bool TDesktop::IsWindow(WindowHandle window) const {
  const Win* w = Find(window);
  return w && !w->destroying;
}

WindowHandle TDesktop::GetParent(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  return w ? w->parent : 0;
}

WindowHandle TDesktop::GetOwner(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  return w ? w->owner : 0;
}

std::vector<WindowHandle> TDesktop::GetChildren(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  return w ? w->children : std::vector<WindowHandle>{};
}

std::vector<WindowHandle> TDesktop::TopLevelWindows() const {
  return fTopLevels;
}

// A broken parent link stops the climb at the last window found.
WindowHandle TDesktop::GetTopLevel(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  if (!w) return 0;
  while (w->parent) {
    const Win* p = Find(w->parent);
    if (!p) break;
    w = p;
  }
  return w->handle;
}

// Walks every ancestor, not just the direct parent. A window is not its own child, and a top-level
// window is no window's child.
bool TDesktop::IsChild(WindowHandle parent, WindowHandle window) const {
  const Win* w = Find(window);
  while (w && w->parent) {
    if (w->parent == parent) return true;
    w = Find(w->parent);
  }
  return false;
}

TWindowStyle TDesktop::GetStyle(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  return w ? w->style : 0;
}

std::string TDesktop::GetCaption(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  return w ? w->caption : std::string();
}

bool TDesktop::SetCaption(WindowHandle window, std::string_view caption) {
  Win* w = FindOrFail(window);
  if (!w) return false;
  w->caption = caption;
  Touch(*w);
  return true;
}

TRect TDesktop::GetBounds(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  return w ? w->bounds : TRect{};
}

bool TDesktop::SetBounds(WindowHandle window, const TRect& bounds) {
  RequireUIThread();
  Win* w = FindOrFail(window);
  if (!w) return false;
  // Unchanged bounds return at once, without moving the generation.
  if (w->bounds == bounds) return true;
  const bool resized = bounds.Width() != w->bounds.Width() || bounds.Height() != w->bounds.Height();
  if (resized) {
    // On a size change the old pixels go to the new image's top-left corner, so the window keeps
    // showing them until it is repainted; a move alone keeps the image.
    auto image = MakeImage(bounds);
    TCanvas canvas(*image);
    canvas.BitBlt(0, 0, w->image->Width(), w->image->Height(), TCanvas(*w->image), 0, 0);
    w->image = std::move(image);
  }
  w->bounds = bounds;
  Touch(*w);
  // After a resize the frame and the whole client must be redrawn, and only then does the proc
  // hear of it.
  if (resized) {
    w->frameDirty = true;
    w->invalid = TRegion(w->Client());
    if (w->proc) w->proc->WindowResized(window);
  }
  return true;
}

bool TDesktop::SetFrameInsets(WindowHandle window, const TRect& insets) {
  Win* w = FindOrFail(window);
  if (!w) return false;
  // New insets change the client area, so the change is handled like a resize.
  if (w->insets == insets) return true;
  w->insets = insets;
  w->frameDirty = true;
  w->invalid = TRegion(w->Client());
  Touch(*w);
  if (w->proc) w->proc->WindowResized(window);
  return true;
}

TRect TDesktop::GetFrameInsets(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  return w ? w->insets : TRect{};
}

TRect TDesktop::GetClientRect(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  return w ? w->Client() : TRect{};
}

TPoint TDesktop::ClientOrigin(const Win& w) const {
  // Sums bounds and insets up the parent chain, since a child's bounds are relative to its
  // parent's client area. Example: a top-level at (100,50) with insets left 4 and top 24 has
  // client origin (104,74); a child of it at (10,10) without insets has (114,84).
  TPoint p{w.bounds.Left + w.insets.Left, w.bounds.Top + w.insets.Top};
  if (const Win* parent = Find(w.parent)) {
    const TPoint o = ClientOrigin(*parent);
    p.X += o.X;
    p.Y += o.Y;
  }
  return p;
}

TRect TDesktop::GetWindowRect(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  if (!w) return {};
  const TPoint o = ClientOrigin(*w);
  // The screen rectangle of the whole window: its client origin minus its own insets, with its
  // full width and height.
  const TRect r{o.X - w->insets.Left, o.Y - w->insets.Top, 0, 0};
  return {r.Left, r.Top, r.Left + w->Width(), r.Top + w->Height()};
}

TPoint TDesktop::ClientToScreen(WindowHandle window, TPoint p) const {
  const Win* w = FindOrFail(window);
  if (!w) return p;
  const TPoint o = ClientOrigin(*w);
  // Computed in 64 bits and saturated, so far-off points clamp to the int range instead of
  // wrapping. An invalid window answers the point unchanged.
  return {SaturateInt(std::int64_t{p.X} + o.X), SaturateInt(std::int64_t{p.Y} + o.Y)};
}

TPoint TDesktop::ScreenToClient(WindowHandle window, TPoint p) const {
  const Win* w = FindOrFail(window);
  if (!w) return p;
  const TPoint o = ClientOrigin(*w);
  return {SaturateInt(std::int64_t{p.X} - o.X), SaturateInt(std::int64_t{p.Y} - o.Y)};
}

bool TDesktop::ShowWindow(WindowHandle window, bool visible) {
  RequireUIThread();
  Win* w = FindOrFail(window);
  if (!w) return false;
  const bool was = (w->style & wsVisible) != 0;
  // Showing a shown window or hiding a hidden one does nothing and reports success.
  if (was == visible) return true;
  if (visible) {
    w->style |= wsVisible;
    // A window that comes into view shows what it is now, not what it was.
    w->invalid = TRegion(w->Client());
    w->frameDirty = true;
  } else {
    w->style &= ~wsVisible;
    // Hiding takes capture and focus away from the window and from all its descendants.
    if (fCapture == window || IsChild(window, fCapture)) ReleaseCapture();
    if (fFocus == window || IsChild(window, fFocus)) SetFocus(0);
  }
  Touch(*w);
  if (w->proc) w->proc->WindowShown(window, visible);
  return true;
}

bool TDesktop::IsWindowVisible(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  // A window is visible only if it and every ancestor carry wsVisible; an invalid window answers
  // false.
  while (w) {
    if (!(w->style & wsVisible)) return false;
    if (!w->parent) return true;
    w = Find(w->parent);
  }
  return false;
}

bool TDesktop::EnableWindow(WindowHandle window, bool enabled) {
  Win* w = FindOrFail(window);
  if (!w) return false;
  if (enabled) {
    w->style &= ~wsDisabled;
  } else {
    w->style |= wsDisabled;
    // Disabling drops focus first, then capture, from the window and its descendants; enabling
    // sends no notification.
    if (fFocus == window || IsChild(window, fFocus)) SetFocus(0);
    if (fCapture == window || IsChild(window, fCapture)) ReleaseCapture();
  }
  return true;
}

bool TDesktop::IsWindowEnabled(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  while (w) {
    if (w->style & wsDisabled) return false;
    if (!w->parent) return true;
    w = Find(w->parent);
  }
  return false;
}

bool TDesktop::BringToFront(WindowHandle window) {
  Win* w = FindOrFail(window);
  if (!w) return false;
  if (Win* parent = Find(w->parent)) {
    std::erase(parent->children, window);
    parent->children.push_back(window);
  } else {
    std::erase(fTopLevels, window);
    // Re-inserted by the same rule as in CreateWindow: a topmost window to the very front, a
    // normal one to the front of the normal band.
    if (w->style & wsTopmost) {
      fTopLevels.push_back(window);
    } else {
      const auto firstTopmost =
          std::find_if(fTopLevels.begin(), fTopLevels.end(), [this](WindowHandle h) {
            const Win* t = Find(h);
            return t && (t->style & wsTopmost);
          });
      fTopLevels.insert(firstTopmost, window);
    }
  }
  Touch(*w);
  return true;
}

bool TDesktop::SendToBack(WindowHandle window) {
  Win* w = FindOrFail(window);
  if (!w) return false;
  if (Win* parent = Find(w->parent)) {
    std::erase(parent->children, window);
    parent->children.insert(parent->children.begin(), window);
  } else {
    std::erase(fTopLevels, window);
    // A topmost window goes to the back of the topmost band, just above the normal windows; a
    // normal one goes to the very back.
    if (w->style & wsTopmost) {
      const auto firstTopmost =
          std::find_if(fTopLevels.begin(), fTopLevels.end(), [this](WindowHandle h) {
            const Win* t = Find(h);
            return t && (t->style & wsTopmost);
          });
      fTopLevels.insert(firstTopmost, window);
    } else {
      fTopLevels.insert(fTopLevels.begin(), window);
    }
  }
  Touch(*w);
  return true;
}

bool TDesktop::SetWindowRegion(WindowHandle window, std::optional<TRegion> region) {
  Win* w = FindOrFail(window);
  if (!w) return false;
  w->region = std::move(region);
  Touch(*w);
  return true;
}

WindowHandle TDesktop::HitTest(TPoint screen, bool /*forMouse*/) const {
  // Within a window (window coordinates p): its region and colour key let the
  // point through; otherwise the deepest visible child under it wins.
  std::function<WindowHandle(const Win&, TPoint)> descend = [&](const Win& w,
                                                                TPoint p) -> WindowHandle {
    // Outside the window's rectangle, outside its region or on a colour-keyed pixel, the point
    // falls through to whatever lies below.
    if (p.X < 0 || p.Y < 0 || p.X >= w.Width() || p.Y >= w.Height()) return 0;
    if (w.region && !w.region->Contains(p)) return 0;
    if (w.colorKey) {
      // Read from the window's current image, so the key works on what was last painted.
      const std::uint32_t px = w.image->Row(p.Y)[p.X] & 0xFFFFFF;
      if (px == ToPixel(*w.colorKey)) return 0;
    }
    const TPoint c{p.X - w.insets.Left, p.Y - w.insets.Top};
    // Children are tried only for points in the client area, front-most first; a point on the
    // frame belongs to the window itself.
    if (w.Client().Contains(c)) {
      for (auto it = w.children.rbegin(); it != w.children.rend(); ++it) {
        const Win* child = Find(*it);
        if (!child || child->destroying || !(child->style & wsVisible)) continue;
        if (const WindowHandle hit =
                descend(*child, {c.X - child->bounds.Left, c.Y - child->bounds.Top}))
          return hit;
      }
    }
    return w.handle;
  };
  for (auto it = fTopLevels.rbegin(); it != fTopLevels.rend(); ++it) {
    const Win* top = Find(*it);
    // Hidden, minimized and dying top-levels are skipped, and the front-most hit wins.
    if (!top || top->destroying || !(top->style & wsVisible) || top->minimized) continue;
    if (const WindowHandle hit =
            descend(*top, {screen.X - top->bounds.Left, screen.Y - top->bounds.Top}))
      return hit;
  }
  return 0;
}

WindowHandle TDesktop::WindowFromPoint(TPoint screen) const {
  return HitTest(screen, false);
}

// --- painting ----------------------------------------------------------------

bool TDesktop::InvalidateRect(WindowHandle window, const TRect* rect, bool erase) {
  Win* w = FindOrFail(window);
  if (!w) return false;
  // Clipped to the client area; a null rect means all of it. Once set, erase stays set until the
  // paint.
  const TRect r = rect ? Intersection(*rect, w->Client()) : w->Client();
  w->invalid.Union(r);
  w->erase = w->erase || erase;
  return true;
}

bool TDesktop::InvalidateRegion(WindowHandle window, const TRegion& region, bool erase) {
  Win* w = FindOrFail(window);
  if (!w) return false;
  TRegion r = region;
  r.Intersect(w->Client());
  w->invalid.Union(r);
  w->erase = w->erase || erase;
  return true;
}

bool TDesktop::ValidateRect(WindowHandle window, const TRect* rect) {
  Win* w = FindOrFail(window);
  if (!w) return false;
  if (rect) {
    // Validating only part keeps erase while anything is still invalid.
    w->invalid.Subtract(*rect);
  } else {
    w->invalid = TRegion();
  }
  if (w->invalid.IsEmpty()) w->erase = false;
  return true;
}

TRegion TDesktop::GetUpdateRegion(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  return w ? w->invalid : TRegion();
}

void TDesktop::PaintOne(WindowHandle window) {
  Win* w = Find(window);
  if (!w || w->destroying) return;
  TWindowProc* proc = w->proc;
  // The local shared_ptr keeps the canvas on the same image even if a handler resizes or destroys
  // the window.
  std::shared_ptr<TPixelImage> image = w->image;
  const TRect client = w->Client();
  const TPoint org{w->insets.Left, w->insets.Top};

  if (w->frameDirty) {
    w->frameDirty = false;
    // The frame is painted only when there are insets and a proc, clipped to the image minus the
    // client area.
    if (proc && (w->insets.Left || w->insets.Top || w->insets.Right || w->insets.Bottom)) {
      TCanvas canvas(*image);
      TRegion frame(image->Bounds());
      frame.Subtract(client.Offset(org.X, org.Y));
      canvas.SelectClipRgn(&frame);
      proc->WindowPaintFrame(window, canvas);
    }
    // The frame handler may have destroyed the window, so it is looked up again.
    w = Find(window);
    if (!w || w->destroying) return;
  }

  TRegion region = w->invalid;
  region.Intersect(client);
  const bool erase = w->erase;
  // Cleared before any handler runs, so a handler that invalidates schedules another paint.
  w->invalid = TRegion();
  w->erase = false;
  if (!region.IsEmpty()) {
    TCanvas canvas(*image);
    // The origin moves to the client corner and the clip is offset to match, so the proc draws in
    // client coordinates.
    canvas.SetViewportOrg(org);
    TRegion device = region;
    device.Offset(org.X, org.Y);
    canvas.SelectClipRgn(&device);
    // The proc may erase by itself and answer true. Otherwise, or without a proc, the background
    // colour fills each invalid rectangle.
    if (erase && !(proc && proc->WindowEraseBackground(window, canvas, region))) {
      w = Find(window);
      if (w) {
        canvas.Brush() = TBrush{w->background, bsSolid};
        for (const TRect& r : region.Rects()) canvas.FillRect(r);
      }
    }
    // Skipped if the erase handler destroyed the window.
    if (proc && IsWindow(window)) proc->WindowPaint(window, canvas, region);
  }
  if (Win* after = Find(window)) Touch(*after);
}

bool TDesktop::UpdateWindow(WindowHandle window) {
  RequireUIThread();
  Win* w = FindOrFail(window);
  if (!w) return false;
  // Paints only a visible window with something pending; a hidden window keeps its invalid region
  // for later.
  if (IsWindowVisible(window) && (w->frameDirty || !w->invalid.IsEmpty())) PaintOne(window);
  return true;
}

int TDesktop::ProcessPaint() {
  RequireUIThread();
  std::vector<WindowHandle> order;
  // Collects the visible tree, parents before children, before any paint runs, so a window created
  // by a paint waits for the next pass.
  std::function<void(WindowHandle)> walk = [&](WindowHandle h) {
    const Win* w = Find(h);
    if (!w || !(w->style & wsVisible)) return;
    order.push_back(h);
    for (WindowHandle c : w->children) walk(c);
  };
  for (WindowHandle top : fTopLevels) walk(top);
  int painted = 0;
  for (WindowHandle h : order) {
    const Win* w = Find(h);
    // Checked again, because an earlier paint may have destroyed or hidden this window. The count
    // returned is of windows painted.
    if (!w || w->destroying || !IsWindowVisible(h)) continue;
    if (!w->frameDirty && w->invalid.IsEmpty()) continue;
    PaintOne(h);
    ++painted;
  }
  return painted;
}

bool TDesktop::ScrollWindow(WindowHandle window, int dx, int dy, const TRect* scroll,
                            const TRect* clip) {
  RequireUIThread();
  Win* w = FindOrFail(window);
  if (!w) return false;
  const TRect client = w->Client();
  const TRect clipRect = clip ? Intersection(*clip, client) : client;
  // The source is the scroll rect, the client area and the clip, all intersected.
  const TRect source = Intersection(scroll ? Intersection(*scroll, client) : client, clipRect);
  // A zero shift or an empty source moves nothing and still succeeds.
  if ((dx == 0 && dy == 0) || source.IsEmpty()) return true;
  const TRect dest = Intersection(source.Offset(dx, dy), clipRect);
  if (!dest.IsEmpty()) {
    // In place, row by row, in the order that reads each row before it is
    // written (a copy of the block would cost an allocation and a pass more
    // on every scroll step); the top byte cleared as a copy does.
    TPixelImage& image = *w->image;
    const int ox = w->insets.Left, oy = w->insets.Top;
    const auto width = static_cast<std::size_t>(dest.Width());
    auto moveRow = [&](int y) {
      std::uint32_t* to = image.Row(y + oy) + dest.Left + ox;
      const std::uint32_t* from = image.Row(y - dy + oy) + (dest.Left - dx + ox);
      std::memmove(to, from, width * sizeof(std::uint32_t));
      for (std::size_t x = 0; x < width; ++x) to[x] &= 0xFFFFFF;
    };
    // With dy > 0 destination row y reads source row y - dy above it, so rows go bottom-up;
    // otherwise top-down.
    if (dy > 0)
      for (int y = dest.Bottom - 1; y >= dest.Top; --y) moveRow(y);
    else
      for (int y = dest.Top; y < dest.Bottom; ++y) moveRow(y);
  }
  // Pending invalid pixels inside the moved area travel with it; what lies
  // under the moved pixels is valid now; what they left behind is invalid.
  TRegion moving = w->invalid;
  // Example: a 100×100 client scrolled by dy = 10 has source {0,0,100,100} and dest
  // {0,10,100,100}. The strip {0,0,100,10} becomes invalid, and a pending invalid band at y 40–50
  // moves to 50–60.
  moving.Intersect(source);
  moving.Offset(dx, dy);
  moving.Intersect(clipRect);
  TRegion rest = w->invalid;
  rest.Subtract(source);
  rest.Subtract(dest);
  TRegion uncovered(source);
  uncovered.Subtract(dest);
  rest.Union(moving);
  rest.Union(uncovered);
  w->invalid = std::move(rest);
  Touch(*w);
  return true;
}

// Drawing through this pointer does not move the generation; WindowImageChanged does.
TPixelImage* TDesktop::WindowImage(WindowHandle window) {
  Win* w = FindOrFail(window);
  return w ? w->image.get() : nullptr;
}

void TDesktop::WindowImageChanged(WindowHandle window) {
  if (Win* w = FindOrFail(window)) Touch(*w);
}

bool TDesktop::DrawOn(WindowHandle window, const std::function<void(TCanvas&)>& draw) {
  RequireUIThread();
  Win* w = FindOrFail(window);
  if (!w) return false;
  std::shared_ptr<TPixelImage> image = w->image;
  const TPoint org{w->insets.Left, w->insets.Top};
  TCanvas canvas(*image);
  canvas.SetViewportOrg(org);
  // Clipped to the client area, so DrawOn cannot reach the frame. Unlike PaintOne, it leaves the
  // invalid region as it is.
  TRegion clip(w->Client().Offset(org.X, org.Y));
  canvas.SelectClipRgn(&clip);
  draw(canvas);
  if (Win* after = Find(window)) Touch(*after);
  return true;
}

void TDesktop::ComposeInto(TPixelImage& target, const Win& w, TPoint origin,
                           const TRect& clip) const {
  // Clipped three ways: to the window's rectangle at origin, to the clip handed down from its
  // parent and to the target image.
  const TRect area = Intersection(
      Intersection({origin.X, origin.Y, origin.X + w.Width(), origin.Y + w.Height()}, clip),
      target.Bounds());
  const bool keyed = w.colorKey.has_value();
  const std::uint32_t key = keyed ? ToPixel(*w.colorKey) : 0;
  for (int y = area.Top; y < area.Bottom; ++y) {
    const std::uint32_t* src = w.image->Row(y - origin.Y);
    std::uint32_t* dst = target.Row(y);
    for (int x = area.Left; x < area.Right; ++x) {
      const int sx = x - origin.X;
      // Pixels outside the window's region or matching the colour key leave the target as it was;
      // copied pixels lose their top byte.
      if (w.region && !w.region->Contains({sx, y - origin.Y})) continue;
      const std::uint32_t px = src[sx] & 0xFFFFFF;
      if (keyed && px == key) continue;
      dst[x] = px;
    }
  }
  const TPoint clientOrg{origin.X + w.insets.Left, origin.Y + w.insets.Top};
  // Children are clipped to the parent's client area and composed after it, in list order, so
  // later children cover earlier ones.
  const TRect childClip = Intersection(clip, w.Client().Offset(clientOrg.X, clientOrg.Y));
  for (WindowHandle c : w.children) {
    const Win* child = Find(c);
    if (!child || child->destroying || !(child->style & wsVisible)) continue;
    ComposeInto(target, *child, {clientOrg.X + child->bounds.Left, clientOrg.Y + child->bounds.Top},
                childClip);
  }
}

std::unique_ptr<TPixelImage> TDesktop::Screenshot() const {
  auto screen = std::make_unique<TPixelImage>(fScreenWidth, fScreenHeight);
  const std::uint32_t bg = ToPixel(clBackground);
  // Filled with the background colour first; top-levels then go on from back to front, minimized
  // ones skipped.
  for (int y = 0; y < fScreenHeight; ++y) std::fill_n(screen->Row(y), fScreenWidth, bg);
  for (WindowHandle h : fTopLevels) {
    const Win* w = Find(h);
    if (!w || w->destroying || !(w->style & wsVisible) || w->minimized) continue;
    ComposeInto(*screen, *w, {w->bounds.Left, w->bounds.Top}, screen->Bounds());
  }
  screen->Changed();
  return screen;
}

std::unique_ptr<TPixelImage> TDesktop::ComposeWindow(WindowHandle window) const {
  const Win* w = FindOrFail(window);
  if (!w) return nullptr;
  auto image = std::make_unique<TPixelImage>(w->Width(), w->Height());
  ComposeInto(*image, *w, {0, 0}, image->Bounds());
  image->Changed();
  return image;
}

std::uint64_t TDesktop::Generation(WindowHandle topLevel) const {
  const Win* w = Find(topLevel);
  // Answers 0 for an unknown handle. For a child it answers its own field, which Touch never sets.
  return w ? w->generation : 0;
}

// --- input -------------------------------------------------------------------

void TDesktop::UpdateHover(WindowHandle target) {
  // Leave goes before enter. With no change it returns at once, so repeated moves over one window
  // send nothing.
  if (target == fHover) return;
  const WindowHandle old = fHover;
  fHover = target;
  if (const Win* w = Find(old); w && w->proc && !w->destroying) w->proc->WindowMouseLeave(old);
  if (fHover != target) return;  // the leave handler moved things on
  if (const Win* w = Find(target); w && w->proc && !w->destroying)
    w->proc->WindowMouseEnter(target);
}

void TDesktop::ActivateTopLevel(WindowHandle topLevel) {
  // The old window is deactivated first. The new one hears true only if that handler did not
  // activate yet another window.
  if (topLevel == fActive) return;
  const WindowHandle old = fActive;
  fActive = topLevel;
  if (const Win* w = Find(old); w && w->proc && !w->destroying)
    w->proc->WindowActivated(old, false);
  if (const Win* w = Find(topLevel); w && w->proc && !w->destroying && fActive == topLevel)
    w->proc->WindowActivated(topLevel, true);
}

int TDesktop::AddInputHook(std::function<void(const TInputEvent&)> hook) {
  // Input and idle hooks share one id counter, so ids are unique across both lists of this
  // desktop.
  const int id = fNextHookId++;
  fInputHooks.emplace_back(
      id, std::make_shared<std::function<void(const TInputEvent&)>>(std::move(hook)));
  return id;
}

void TDesktop::RemoveInputHook(int id) {
  std::erase_if(fInputHooks, [id](const auto& h) { return h.first == id; });
}

void TDesktop::RunInputHooks(const TInputEvent& event) {
  // This desktop's hooks run before the thread-wide ones.
  RunHooks(fInputHooks, event);
  RunThreadInputHooks(event);
}

// Same pass rules as RunHooks. The hooks of this thread are kept between
// events; while the list's version stays, none was added or removed, so the
// pass needs no lock. When it moves during the pass, each remaining hook is
// looked up again before its call.
void TDesktop::RunThreadInputHooks(const TInputEvent& event) {
  ThreadHooks& all = AllThreadHooks();
  std::uint64_t version = all.version.load(std::memory_order_acquire);
  if (version != fThreadHooksVersion) {
    auto mine = std::make_shared<std::vector<ThreadHookEntry>>();
    std::lock_guard lock(all.m);
    const auto self = std::this_thread::get_id();
    for (const auto& e : all.entries)
      if (e.thread == self) mine->push_back(e);
    // Read again under the lock, so the stored version matches exactly the entries just copied; a
    // change made between the first load and the lock is not missed.
    version = all.version.load(std::memory_order_relaxed);
    // A pass that is still running (this event came from inside a hook)
    // keeps walking the old list: it is freed when the outermost pass ends.
    if (fThreadHookDepth > 0) fRetiredThreadHooks.push_back(std::move(fThreadHooks));
    fThreadHooks = std::move(mine);
    fThreadHooksVersion = version;
  }
  if (fThreadHooks->empty()) return;
  // Neither the list nor its hooks are copied per event: the list lives at
  // least until the outermost pass ends, and it holds its hooks.
  const std::vector<ThreadHookEntry>& pass = *fThreadHooks;
  struct Depth {
    TDesktop& d;
    explicit Depth(TDesktop& desktop) : d(desktop) { ++d.fThreadHookDepth; }
    ~Depth() {
      if (--d.fThreadHookDepth == 0) d.fRetiredThreadHooks.clear();
    }
  } depth(*this);
  for (const ThreadHookEntry& entry : pass) {
    // The lookup under the lock happens only after a change, so the usual pass takes no lock.
    if (all.version.load(std::memory_order_acquire) != version) {
      std::lock_guard lock(all.m);
      const auto it = std::find_if(all.entries.begin(), all.entries.end(),
                                   [&](const auto& e) { return e.id == entry.id; });
      if (it == all.entries.end()) continue;  // removed by an earlier hook of this pass
    }
    (*entry.hook)(*this, event);
  }
}

void TDesktop::DeliverMouse(int kind, TPoint screen, TMouseButton button, TShiftState shift) {
  RequireUIThread();
  enum { kMove, kDown, kUp };
  // Hooks see the event before any state changes, with the shift state as the caller gave it;
  // MouseMove passes mbLeft as the button.
  RunInputHooks({kind == kMove   ? TInputEvent::ieMouseMove
                 : kind == kDown ? TInputEvent::ieMouseDown
                                 : TInputEvent::ieMouseUp,
                 screen, static_cast<TVirtualKey>(button), shift});
  fCursorPos = screen;
  const TShiftState bit = button == mbLeft ? ssLeft : button == mbRight ? ssRight : ssMiddle;
  if (kind == kDown) fButtons |= bit;
  if (kind == kUp) fButtons &= ~bit;
  // Only shift, alt and ctrl come from the caller; button bits come from the tracked state.
  // Example: after a left press, a move reports ssLeft even if the caller passed 0.
  shift = (shift & (ssShift | ssAlt | ssCtrl)) | fButtons;

  // A window holding the capture receives every event, and hover does not change while capture is
  // held.
  WindowHandle target = fCapture ? fCapture : HitTest(screen, true);
  if (!fCapture) UpdateHover(target);
  if (!target || !IsWindow(target)) return;
  // Without capture, a disabled window, or one inside a disabled parent, drops the event.
  if (!fCapture && !IsWindowEnabled(target)) return;  // a disabled window swallows it

  if (kind == kDown) {
    if (fFocus && fFocus != target) {
      // A press on another window first cancels any mode of the focused one; if that handler
      // destroyed the target, the press is dropped.
      SendCancelMode(fFocus, target);
      if (!IsWindow(target)) return;
    }
    const WindowHandle top = GetTopLevel(target);
    const Win* topWin = Find(top);
    // A press in a window that can be activated activates and raises its top-level, and moves
    // focus there unless focus is already inside it. wsNoActivate windows such as the menu and
    // hint pop-ups leave activation and focus alone.
    if (topWin && !(topWin->style & wsNoActivate)) {
      if (top != fActive) {
        ActivateTopLevel(top);
        BringToFront(top);
      }
      if (fFocus != top && !IsChild(top, fFocus) && IsWindow(top)) SetFocus(top);
      if (!IsWindow(target)) return;
    }
    const Win* w = Find(target);
    const std::uint64_t now = NowMs();
    // The double-click tolerance is half the metric each way: with the default 4, up to 2 pixels.
    const int cx = GetSystemMetric(SM_CXDOUBLECLK) / 2;
    const int cy = GetSystemMetric(SM_CYDOUBLECLK) / 2;
    // A second press of the same button on the same wsDblClicks window within fDoubleClickTime
    // counts as double. A third press does not, because fLastDownWasDouble starts a new sequence.
    const bool isDouble =
        (w->style & wsDblClicks) && !fLastDownWasDouble && fLastDownWindow == target &&
        fLastDownButton == button && now - fLastDownTime <= fDoubleClickTime &&
        std::abs(screen.X - fLastDownPos.X) <= cx && std::abs(screen.Y - fLastDownPos.Y) <= cy;
    if (isDouble) shift |= ssDouble;
    fLastDownWasDouble = isDouble;
    fLastDownWindow = target;
    fLastDownButton = button;
    fLastDownTime = now;
    fLastDownPos = screen;
  }

  const Win* w = Find(target);
  if (!w || !w->proc) return;
  // Handlers receive client coordinates of the target, which under capture may lie outside it.
  const TPoint p = ScreenToClient(target, screen);
  switch (kind) {
    case kMove:
      w->proc->WindowMouseMove(target, shift, p);
      break;
    case kDown:
      w->proc->WindowMouseDown(target, button, shift, p);
      break;
    default:
      w->proc->WindowMouseUp(target, button, shift, p);
      break;
  }
}

void TDesktop::MouseMove(TPoint screen, TShiftState shift) {
  DeliverMouse(0, screen, mbLeft, shift);
}

void TDesktop::MouseDown(TPoint screen, TMouseButton button, TShiftState shift) {
  DeliverMouse(1, screen, button, shift);
}

void TDesktop::MouseUp(TPoint screen, TMouseButton button, TShiftState shift) {
  DeliverMouse(2, screen, button, shift);
}

void TDesktop::MouseWheel(TPoint screen, int delta, TShiftState shift) {
  RequireUIThread();
  RunInputHooks({TInputEvent::ieMouseWheel, screen, 0, shift});
  fCursorPos = screen;
  shift = (shift & (ssShift | ssAlt | ssCtrl)) | fButtons;
  WindowHandle target = fCapture ? fCapture : HitTest(screen, true);
  if (!target || (!fCapture && !IsWindowEnabled(target))) return;
  // The wheel bubbles from the target up its parents until a proc answers true. The parent is read
  // before the call, since the handler may destroy the window.
  while (target) {
    const Win* w = Find(target);
    if (!w || w->destroying) return;
    const WindowHandle parent = w->parent;
    if (w->proc && w->proc->WindowMouseWheel(target, delta, shift, screen)) return;
    target = parent;
  }
}

void TDesktop::KeyDown(TVirtualKey key, TShiftState shift) {
  RequireUIThread();
  RunInputHooks({TInputEvent::ieKeyDown, fCursorPos, key, shift});
  // Keys go to the focused window, or to the active top-level when nothing has focus.
  const WindowHandle target = fFocus ? fFocus : fActive;
  if (const Win* w = Find(target); w && w->proc && !w->destroying)
    w->proc->WindowKeyDown(target, key, shift);
}

void TDesktop::KeyUp(TVirtualKey key, TShiftState shift) {
  RequireUIThread();
  RunInputHooks({TInputEvent::ieKeyUp, fCursorPos, key, shift});
  const WindowHandle target = fFocus ? fFocus : fActive;
  if (const Win* w = Find(target); w && w->proc && !w->destroying)
    w->proc->WindowKeyUp(target, key, shift);
}

void TDesktop::Chars(std::string_view utf8) {
  RequireUIThread();
  for (char32_t cp : ToCodePoints(utf8)) {
    // Hooks and window see one code point at a time, and the target is chosen again for each, so a
    // handler that moves focus redirects the rest of the text.
    RunInputHooks({TInputEvent::ieChar, fCursorPos, 0, 0, cp});
    const WindowHandle target = fFocus ? fFocus : fActive;
    if (const Win* w = Find(target); w && w->proc && !w->destroying)
      w->proc->WindowChar(target, cp);
  }
}

bool TDesktop::SendCancelMode(WindowHandle window, WindowHandle sender) {
  const Win* w = FindOrFail(window);
  if (!w) return false;
  // Calls the proc directly, not through the queue.
  if (w->proc) w->proc->WindowCancelMode(window, sender);
  return true;
}

// --- system settings ---------------------------------------------------------------

int TDesktop::BroadcastSettingsChange() {
  RequireUIThread();
  // The windows as they are now, parents before children; each is looked up
  // again before its call, as a handler may destroy windows.
  std::vector<WindowHandle> order;
  // Depth-first, parents before children, back windows first: the stack is filled in reverse so
  // the first list element pops first.
  std::vector<WindowHandle> stack(fTopLevels.rbegin(), fTopLevels.rend());
  while (!stack.empty()) {
    const WindowHandle h = stack.back();
    stack.pop_back();
    const Win* w = Find(h);
    if (!w) continue;
    order.push_back(h);
    stack.insert(stack.end(), w->children.rbegin(), w->children.rend());
  }
  int told = 0;
  for (const WindowHandle h : order) {
    const Win* w = Find(h);
    // Skips windows destroyed by an earlier handler and those without a proc; only called procs
    // are counted.
    if (!w || w->destroying || !w->proc) continue;
    w->proc->WindowSettingsChanged(h);
    ++told;
  }
  return told;
}

std::uint32_t TDesktop::QueryDialogCode(WindowHandle window, TVirtualKey key) {
  const Win* w = FindOrFail(window);
  return w && w->proc ? w->proc->WindowDialogCode(window, key) : 0;
}

WindowHandle TDesktop::SetCapture(WindowHandle window) {
  RequireUIThread();
  const WindowHandle old = fCapture;
  // An invalid handle leaves the capture alone and answers the current holder; 0 releases it.
  if (window && !FindOrFail(window)) return old;
  if (window == old) return old;
  fCapture = window;
  // The old holder hears which window took the capture, 0 when released.
  if (const Win* w = Find(old); w && w->proc && !w->destroying)
    w->proc->WindowCaptureLost(old, window);
  return old;
}

bool TDesktop::ReleaseCapture() {
  RequireUIThread();
  if (!fCapture) return true;
  SetCapture(0);
  // The mouse may be over another window by now: it hears about it at once.
  if (!fCapture && fCursorPos.X >= 0) UpdateHover(HitTest(fCursorPos, true));
  return true;
}

WindowHandle TDesktop::SetFocus(WindowHandle window) {
  RequireUIThread();
  const WindowHandle old = fFocus;
  if (window) {
    // A hidden, disabled or unknown window is refused: 0 is answered and focus stays.
    if (!FindOrFail(window) || !IsWindowVisible(window) || !IsWindowEnabled(window)) return 0;
    if (window == old) return old;
    const WindowHandle top = GetTopLevel(window);
    const Win* topWin = Find(top);
    // Focusing activates the top-level unless it has wsNoActivate.
    if (topWin && !(topWin->style & wsNoActivate)) ActivateTopLevel(top);
  } else if (!old) {
    return 0;
  }
  fFocus = window;
  if (const Win* w = Find(old); w && w->proc && !w->destroying)
    w->proc->WindowFocusChanged(old, false, window);
  // The gaining window is told only if the losing window's handler left focus on it.
  if (fFocus == window && window) {
    if (const Win* w = Find(window); w && w->proc) w->proc->WindowFocusChanged(window, true, old);
  }
  return old;
}

bool TDesktop::SetActiveWindow(WindowHandle window) {
  const WindowHandle top = GetTopLevel(window);
  if (!top) return false;
  ActivateTopLevel(top);
  // Focus moves to the top-level only if it is not already within it.
  if (fFocus != top && !IsChild(top, fFocus)) SetFocus(top);
  return true;
}

// --- time ----------------------------------------------------------------------

std::uint64_t TDesktop::NowMs() const {
  // Virtual time moves only with AdvanceTime; real time counts from the desktop's construction.
  return fVirtual ? fVirtualNow : SteadyMs() - fRealStart;
}

void TDesktop::FireTimer(WindowHandle window, std::uintptr_t id) {
  if (const Win* w = Find(window); w && w->proc && !w->destroying) w->proc->WindowTimer(window, id);
}

int TDesktop::AdvanceTime(std::uint64_t ms) {
  RequireUIThread();
  if (!fVirtual) throw std::logic_error("AdvanceTime needs a desktop with virtual time");
  const std::uint64_t end = fVirtualNow + ms;
  int fired = 0;
  for (;;) {
    auto next = fTimers.end();
    for (auto it = fTimers.begin(); it != fTimers.end(); ++it) {
      // Picks the earliest timer due by end; ties go to the lower order, the one set or fired
      // longest ago. The clock jumps to its due time before it fires.
      if (it->due > end) continue;
      if (next == fTimers.end() || it->due < next->due ||
          (it->due == next->due && it->order < next->order))
        next = it;
    }
    if (next == fTimers.end()) break;
    fVirtualNow = next->due;
    // Rescheduled before firing, so a periodic timer fires once per interval inside the advance.
    // Example: at 0 with interval 30, AdvanceTime(100) fires at 30, 60 and 90, answers 3 and
    // leaves the clock at 100.
    next->due += next->interval;
    next->order = ++fTimerOrder;
    const WindowHandle window = next->window;
    const std::uintptr_t id = next->id;
    FireTimer(window, id);  // may set or kill timers: iterators are not kept
    ++fired;
  }
  fVirtualNow = end;
  return fired;
}

int TDesktop::ProcessTimers() {
  RequireUIThread();
  // A virtual-time desktop fires timers only through AdvanceTime.
  if (fVirtual) return 0;
  const std::uint64_t now = NowMs();
  std::vector<Timer> due;
  // A snapshot of the due timers is sorted by due time, then order. Each is matched again by
  // window, id and order, so a timer that an earlier handler killed or restarted is skipped.
  for (const Timer& t : fTimers)
    if (t.due <= now) due.push_back(t);
  std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) {
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
  int fired = 0;
  for (const Timer& d : due) {
    auto it = std::find_if(fTimers.begin(), fTimers.end(), [&](const Timer& t) {
      return t.window == d.window && t.id == d.id && t.order == d.order;
    });
    if (it == fTimers.end()) continue;  // killed or restarted by an earlier handler
    it->due = now + it->interval;       // late timers fire once, not once per lost period
    it->order = ++fTimerOrder;
    FireTimer(d.window, d.id);
    ++fired;
  }
  return fired;
}

bool TDesktop::SetTimer(WindowHandle window, std::uintptr_t id, std::uint32_t intervalMs) {
  RequireUIThread();
  // A zero interval throws. Setting an existing window and id pair replaces the timer and restarts
  // its period from now.
  if (intervalMs == 0) throw EWindowError("A timer needs an interval of at least 1 millisecond");
  if (!FindOrFail(window)) return false;
  std::erase_if(fTimers, [&](const Timer& t) { return t.window == window && t.id == id; });
  fTimers.push_back({window, id, intervalMs, NowMs() + intervalMs, ++fTimerOrder});
  return true;
}

bool TDesktop::KillTimer(WindowHandle window, std::uintptr_t id) {
  const auto n =
      std::erase_if(fTimers, [&](const Timer& t) { return t.window == window && t.id == id; });
  // True only if a timer was removed. No handle check is made, so it works on a window already
  // gone.
  return n > 0;
}

std::optional<std::uint64_t> TDesktop::NextTimerDue() const {
  std::optional<std::uint64_t> best;
  const std::uint64_t now = NowMs();
  for (const Timer& t : fTimers) {
    // Overdue timers count as 0; with no timer set the answer is nullopt.
    const std::uint64_t wait = t.due > now ? t.due - now : 0;
    if (!best || wait < *best) best = wait;
  }
  return best;
}

// --- messages and pumps -------------------------------------------------------------

bool TDesktop::PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                           std::intptr_t lParam) {
  return fQueue->Post(window, message, wParam, lParam);
}

std::optional<std::intptr_t> TDesktop::SendMessage(WindowHandle window, std::uint32_t message,
                                                   std::uintptr_t wParam, std::intptr_t lParam) {
  return fQueue->Send(window, message, wParam, lParam);
}

int TDesktop::ProcessMessages() {
  RequireUIThread();
  // Each call handles posted messages, then due real timers, then paints, then idle hooks. The
  // count covers messages, timers and windows painted.
  int handled = static_cast<int>(fQueue->ProcessMessages());
  if (!fVirtual) handled += ProcessTimers();
  handled += ProcessPaint();
  RunIdleHooks();
  return handled;
}

bool TDesktop::RunUntil(const std::function<bool()>& done, std::uint32_t timeoutMs) {
  const std::uint64_t start = SteadyMs();
  for (;;) {
    if (done()) return true;
    // done is checked before the timeout, so a condition already true answers true even with a
    // zero timeout.
    if (SteadyMs() - start >= timeoutMs) return false;
    // Sleeps 2 ms only after a pass that handled nothing, so a busy queue is drained without
    // delay.
    if (ProcessMessages() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int TDesktop::AddIdleHook(std::function<void()> hook) {
  const int id = fNextHookId++;
  fIdleHooks.emplace_back(id, std::make_shared<std::function<void()>>(std::move(hook)));
  return id;
}

void TDesktop::RunIdleHooks() {
  RunHooks(fIdleHooks);
}

void TDesktop::RemoveIdleHook(int id) {
  std::erase_if(fIdleHooks, [id](const auto& h) { return h.first == id; });
}

// --- metrics -------------------------------------------------------------------------

int TDesktop::GetSystemMetric(int index) const {
  // Screen size and monitor count always come from the live state and cannot be overridden. Other
  // indexes take SetSystemMetric values first, then the defaults.
  if (index == SM_CXSCREEN) return fScreenWidth;
  if (index == SM_CYSCREEN) return fScreenHeight;
  if (index == SM_CMONITORS) return static_cast<int>(fMonitors.size());
  for (const auto& [i, v] : fMetrics)
    if (i == index) return v;
  return DefaultMetric(index);
}

void TDesktop::SetSystemMetric(int index, int value) {
  // An existing override is replaced in place.
  for (auto& [i, v] : fMetrics)
    if (i == index) {
      v = value;
      return;
    }
  fMetrics.emplace_back(index, value);
}

// --- minimising, cursor, session, thread-wide hooks, waiting ----------------------

bool TDesktop::MinimizeWindow(WindowHandle window) {
  RequireUIThread();
  Win* w = FindOrFail(window);
  // Only top-level windows can be minimized; a child answers false.
  if (!w || w->parent) return false;
  if (w->minimized) return true;
  w->minimized = true;
  Touch(*w);
  // Minimizing the active window leaves none active, and a capture held inside it is released. Hit
  // testing and screenshots skip minimized windows.
  if (fActive == window) ActivateTopLevel(0);
  if (fCapture && GetTopLevel(fCapture) == window) ReleaseCapture();
  return true;
}

bool TDesktop::RestoreWindow(WindowHandle window) {
  RequireUIThread();
  Win* w = FindOrFail(window);
  if (!w || w->parent) return false;
  if (!w->minimized) return true;
  // Restoring does not activate the window again.
  w->minimized = false;
  Touch(*w);
  return true;
}

bool TDesktop::IsMinimized(WindowHandle window) const {
  const Win* w = Find(window);
  return w && w->minimized;
}

void TDesktop::SetCursorPos(TPoint screen) {
  // Goes through the normal move path, so hooks, hover and the window under the cursor see it as a
  // mouse move with no keys.
  MouseMove(screen, 0);
}

void TDesktop::Beep() {
  RequireUIThread();
  // The beep is counted first; OnBeep then runs if it is set.
  ++fBeepCount;
  if (OnBeep) OnBeep();
}

bool TDesktop::EndSession() {
  RequireUIThread();
  std::vector<WindowHandle> asked;
  for (const WindowHandle h : TopLevelWindows()) {
    const Win* w = Find(h);
    // Only top-levels without wsPopup are asked, in z-order from the back.
    if (w && !w->destroying && !(w->style & wsPopup)) asked.push_back(h);
  }
  bool ending = true;
  std::vector<WindowHandle> answered;
  for (const WindowHandle h : asked) {
    if (!IsWindow(h)) continue;
    answered.push_back(h);
    const auto answer = SendMessage(h, WM_QUERYENDSESSION, 0, 0);
    // No answer counts as agreement; only an explicit 0 refuses.
    if (answer && *answer == 0) {
      ending = false;
      break;  // the first refusal ends the query, as on the desktop
    }
  }
  // WM_ENDSESSION goes only to windows that were asked, with 1 when the session ends and 0 when it
  // was refused.
  for (const WindowHandle h : answered)
    if (IsWindow(h)) SendMessage(h, WM_ENDSESSION, ending ? 1 : 0, 0);
  return ending;
}

int TDesktop::AddThreadInputHook(TThreadInputHook hook) {
  ThreadHooks& all = AllThreadHooks();
  std::lock_guard lock(all.m);
  const int id = all.nextId++;
  // The hook is tagged with the calling thread, and only input delivered on that thread reaches
  // it.
  all.entries.push_back(
      {id, std::this_thread::get_id(), std::make_shared<TThreadInputHook>(std::move(hook))});
  // Moving the version makes each desktop rebuild its list of this thread's hooks on its next
  // input event.
  all.version.fetch_add(1, std::memory_order_release);
  return id;
}

void TDesktop::RemoveThreadInputHook(int id) {
  ThreadHooks& all = AllThreadHooks();
  std::shared_ptr<TThreadInputHook> removed;  // released outside the lock
  std::lock_guard lock(all.m);
  const auto it = std::find_if(all.entries.begin(), all.entries.end(),
                               [id](const auto& e) { return e.id == id; });
  if (it == all.entries.end()) return;
  removed = std::move(it->hook);
  all.entries.erase(it);
  all.version.fetch_add(1, std::memory_order_release);
}

bool TDesktop::WaitMessage(std::uint32_t timeoutMs) {
  RequireUIThread();
  // In real time the wait is cut to the next timer, and a timer already due answers true without
  // waiting.
  std::uint32_t wait = timeoutMs;
  if (!fVirtual) {
    if (const auto due = NextTimerDue()) {
      if (*due == 0) return true;
      if (wait == kInfinite || *due < wait) wait = static_cast<std::uint32_t>(*due);
    }
  }
  const bool woken = fQueue->WaitMessage(wait);
  if (woken) return true;
  // After a timeout, true means a timer came due in the meantime.
  const auto due = fVirtual ? std::nullopt : NextTimerDue();
  return due && *due == 0;
}

}  // namespace tarvo::platform
