/*
 * Runs the window-system services on top of a TDesktop. A popup menu creates its own window, takes
 * the mouse capture and pumps the desktop until a choice is made. A hint reuses one pop-up and
 * hides itself from a desktop timer. The clipboard refuses every call while it is marked busy.
 * Cursor, drag, monitor and locale helpers are kept as small lookups, with locale separators read
 * from ICU and the short date format. The menu and the hint both place their pop-up with
 * KeepInside against the work area of the monitor nearest their anchor point.
 */
#include "platform/ui/WindowServices.h"

#include <unicode/dcfmtsym.h>
#include <unicode/locid.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>

#include "platform/core/DateTime.h"
#include "platform/core/Errors.h"
#include "platform/core/Resources.h"
#include "platform/core/Text.h"

namespace tarvo::platform {

namespace {

// A function-local static built on first use; an empty std::function means no script is installed,
// so TrackPopupMenu shows the real menu window.
TMenuTracker& Tracker() {
  static TMenuTracker tracker;
  return tracker;
}

// Separators and disabled entries can be neither highlighted nor chosen; the same test decides
// whether a menu is worth showing at all.
bool Selectable(const TMenuEntry& e) {
  return e.Enabled && e.Caption != "-";
}

// The menu window: entries one below the other; the highlighted one follows
// the mouse.
class MenuProc : public TWindowProc {
 public:
  // Row heights in pixels. ItemAt, WindowPaint and TrackPopupMenu all add them up in entry order,
  // so they must agree for a click to land on the entry drawn under it.
  static constexpr int kItemHeight = 20;
  static constexpr int kSeparatorHeight = 8;

  // entries is held by reference: the proc lives only inside TrackPopupMenu, whose caller keeps
  // the vector alive for the whole wait.
  MenuProc(TDesktop& desktop, const std::vector<TMenuEntry>& entries)
      : desktop(desktop), entries(entries) {}

  // Walks the rows from the top, summing their heights. Example: entries "Open", "-", "Save" give
  // rows 0–19, 20–27 and 28–47, so y = 30 answers 2 and y = 25 answers the separator's index 1.
  // Points left or right of the menu, or below the last row, answer -1.
  int ItemAt(TPoint p) const {
    if (p.X < 0 || p.X >= width) return -1;
    int top = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const int h = entries[i].Caption == "-" ? kSeparatorHeight : kItemHeight;
      if (p.Y >= top && p.Y < top + h) return static_cast<int>(i);
      top += h;
    }
    return -1;
  }

  void WindowPaint(WindowHandle, TCanvas& canvas, const TRegion&) override {
    canvas.Brush() = TBrush{clMenu, bsSolid};
    canvas.FillRect({0, 0, width, height});
    int top = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const TMenuEntry& e = entries[i];
      if (e.Caption == "-") {
        canvas.Pen() = TPen{clBtnShadow};
        canvas.MoveTo(2, top + kSeparatorHeight / 2);
        canvas.LineTo(width - 2, top + kSeparatorHeight / 2);
        top += kSeparatorHeight;
        continue;
      }
      // selected only ever holds a selectable entry, because WindowMouseMove filters it, so a
      // disabled entry is never drawn highlighted.
      const bool hot = static_cast<int>(i) == selected;
      if (hot) {
        canvas.Brush() = TBrush{clHighlight, bsSolid};
        canvas.FillRect({0, top, width, top + kItemHeight});
      }
      canvas.Brush().Style = bsClear;
      canvas.Font().Color = !e.Enabled ? clGrayText : hot ? clHighlightText : clMenuText;
      // The check mark sits in the 22-pixel left margin, before the caption's x position.
      if (e.Checked) canvas.TextOut(6, top + 3, "\u2713");
      canvas.TextOut(22, top + 3, e.Caption);
      top += kItemHeight;
    }
  }
  void WindowMouseMove(WindowHandle h, TShiftState, TPoint p) override {
    const int item = ItemAt(p);
    // Moving over a separator, a disabled entry or outside the menu clears the highlight instead
    // of keeping the last one.
    const int next = item >= 0 && Selectable(entries[static_cast<std::size_t>(item)]) ? item : -1;
    if (next != selected) {
      selected = next;
      desktop.InvalidateRect(h, nullptr);
    }
  }
  void WindowMouseDown(WindowHandle, TMouseButton, TShiftState, TPoint p) override {
    // A press on an entry chooses nothing by itself; the choice is made on release, so press, drag
    // and release picks the entry under the release.
    if (ItemAt(p) < 0) done = true;  // a press outside dismisses
  }
  void WindowMouseUp(WindowHandle, TMouseButton, TShiftState, TPoint p) override {
    const int item = ItemAt(p);
    // A release over a separator, a disabled entry or outside the menu leaves the menu open.
    if (item >= 0 && Selectable(entries[static_cast<std::size_t>(item)])) {
      result = item;
      done = true;
    }
  }
  void WindowKeyDown(WindowHandle, TVirtualKey key, TShiftState) override {
    if (key == VK_ESCAPE) done = true;
  }
  // Cancel mode, lost capture and destruction all end the wait with result still -1, so anything
  // that takes the mouse away dismisses the menu.
  void WindowCancelMode(WindowHandle, WindowHandle) override { done = true; }
  void WindowCaptureLost(WindowHandle, WindowHandle) override { done = true; }
  void WindowDestroyed(WindowHandle) override { done = true; }

  TDesktop& desktop;
  const std::vector<TMenuEntry>& entries;
  int width = 0, height = 0;
  int selected = -1;
  int result = -1;
  bool done = false;
};

// Moves rect into area as far as it fits (the top-left corner wins).
TRect KeepInside(TRect rect, const TRect& area) {
  // Right and bottom are pushed in first, then left and top, so when the rect is larger than the
  // area its top-left edge stays visible. Example: area {0,0,100,100} and rect {90,90,130,110}
  // become {60,90,100,110} and then {60,80,100,100}.
  const int w = rect.Width(), h = rect.Height();
  if (rect.Right > area.Right) rect = rect.Offset(area.Right - rect.Right, 0);
  if (rect.Bottom > area.Bottom) rect = rect.Offset(0, area.Bottom - rect.Bottom);
  if (rect.Left < area.Left) rect = {area.Left, rect.Top, area.Left + w, rect.Bottom};
  if (rect.Top < area.Top) rect = {rect.Left, area.Top, rect.Right, area.Top + h};
  return rect;
}

}  // namespace

// --- popup menus -----------------------------------------------------------------

TMenuTracker SetMenuTracker(TMenuTracker tracker) {
  // The current tracker is moved out before the new one goes in, so the caller gets back exactly
  // what was installed and can restore it later.
  TMenuTracker previous = std::move(Tracker());
  Tracker() = std::move(tracker);
  return previous;
}

int TrackPopupMenu(TDesktop& desktop, const std::vector<TMenuEntry>& entries, TPoint screen) {
  // An installed script answers instead of any window, and the empty-menu check below is skipped
  // for it.
  if (Tracker()) return Tracker()(desktop, entries, screen);
  if (std::none_of(entries.begin(), entries.end(), Selectable)) return -1;

  MenuProc proc(desktop, entries);
  TPixelImage scratch(1, 1);
  TCanvas measure(scratch);
  int width = 80;
  // Measured on a throwaway 1×1 canvas with its default font: the widest caption plus 40 pixels,
  // at least 80.
  for (const TMenuEntry& e : entries) width = std::max(width, measure.TextWidth(e.Caption) + 40);
  int height = 0;
  for (const TMenuEntry& e : entries)
    height += e.Caption == "-" ? MenuProc::kSeparatorHeight : MenuProc::kItemHeight;
  proc.width = width;
  proc.height = height;

  TCreateParams params;
  // Placed at the requested point, then shifted into the work area of the monitor nearest that
  // point.
  params.Bounds = KeepInside({screen.X, screen.Y, screen.X + width, screen.Y + height},
                             MonitorFromPoint(desktop, screen).WorkArea);
  params.Style = wsVisible | wsTopmost | wsNoActivate | wsPopup;
  params.Background = clMenu;
  const WindowHandle menu = desktop.CreateWindow(params, &proc);
  // Capture routes every mouse event to the menu, presses outside it included; that is how an
  // outside press reaches WindowMouseDown and dismisses the menu.
  const WindowHandle previousCapture = desktop.SetCapture(menu);
  try {
    // Pumps messages, timers, paints and idle hooks until a handler sets done. The timeout is the
    // largest value, so in practice the wait ends only through done.
    desktop.RunUntil([&] { return proc.done; }, UINT32_MAX);
  } catch (...) {
    desktop.DestroyWindow(menu);
    throw;
  }
  // Capture is handed back only if the menu still holds it; a window that took it during the wait
  // keeps it.
  if (desktop.GetCapture() == menu) {
    desktop.ReleaseCapture();
    if (previousCapture && desktop.IsWindow(previousCapture)) desktop.SetCapture(previousCapture);
  }
  // Read before DestroyWindow. Its WindowDestroyed call sets done but leaves result as it was.
  const int result = proc.result;
  desktop.DestroyWindow(menu);
  return result;
}

// --- hints -------------------------------------------------------------------------

class THintWindow::Proc : public TWindowProc {
 public:
  // Window procedure of the hint. It reads text, font and timing from its owner, so Show only has
  // to update fInfo and repaint.
  explicit Proc(THintWindow& owner) : owner(owner) {}
  void WindowPaint(WindowHandle, TCanvas& canvas, const TRegion&) override {
    const TRect r = owner.fDesktop.GetClientRect(owner.fWindow);
    canvas.Brush() = TBrush{clInfoBk, bsSolid};
    canvas.FillRect(r);
    canvas.Brush() = TBrush{clInfoText, bsSolid};
    canvas.FrameRect(r);
    canvas.Brush().Style = bsClear;
    if (owner.fInfo.Font) canvas.Font() = *owner.fInfo.Font;
    canvas.Font().Color = clInfoText;
    // The insets of 3 and 2 pixels match the 6 and 4 pixels Show adds to the measured text size.
    TRect text = r.Inflate(-3, -2);
    canvas.DrawText(owner.fInfo.Text, text, DT_NOPREFIX | DT_WORDBREAK);
  }
  void WindowTimer(WindowHandle, std::uintptr_t) override {
    TDesktop& d = owner.fDesktop;
    // A zero HideTimeoutMs never times out. Example: a hint shown at 1000 ms with the default 2500
    // is hidden by the first check at or after 3500 ms.
    const bool timedOut =
        owner.fInfo.HideTimeoutMs && d.NowMs() - owner.fShownAt >= owner.fInfo.HideTimeoutMs;
    // An empty cursor rectangle turns the mouse check off.
    const bool left =
        !owner.fInfo.CursorRect.IsEmpty() && !owner.fInfo.CursorRect.Contains(d.CursorPos());
    if (timedOut || left) owner.Hide();
  }
  // Clearing the handle makes the next Show create a new window instead of using a dead one, and
  // keeps the destructor from destroying it twice.
  void WindowDestroyed(WindowHandle) override { owner.fWindow = 0; }
  THintWindow& owner;
};

THintWindow::THintWindow(TDesktop& desktop)
    : fDesktop(desktop), fProc(std::make_unique<Proc>(*this)) {}

THintWindow::~THintWindow() {
  if (fWindow) fDesktop.DestroyWindow(fWindow);
}

void THintWindow::Show(const THintInfo& info) {
  // Empty text hides the hint and leaves fInfo as it was, so Text() still answers the previous
  // hint.
  if (info.Text.empty()) {
    Hide();
    return;
  }
  fInfo = info;
  TPixelImage scratch(1, 1);
  TCanvas measure(scratch);
  if (info.Font) measure.Font() = *info.Font;
  // The text wraps at 300 pixels; DT_CALCRECT only measures, leaving the text's size in box for
  // the bounds below.
  TRect box{0, 0, 300, 0};
  measure.DrawText(info.Text, box, DT_CALCRECT | DT_NOPREFIX | DT_WORDBREAK);
  const TRect area = MonitorFromPoint(fDesktop, info.Position).WorkArea;
  const TRect bounds =
      KeepInside({info.Position.X, info.Position.Y, info.Position.X + box.Width() + 6,
                  info.Position.Y + box.Height() + 4},
                 area);
  // The first Show creates the window; later ones move, show, raise and repaint the same window.
  if (!fWindow) {
    TCreateParams params;
    params.Bounds = bounds;
    params.Style = wsVisible | wsTopmost | wsNoActivate | wsPopup;
    params.Background = clInfoBk;
    fWindow = fDesktop.CreateWindow(params, fProc.get());
  } else {
    fDesktop.SetBounds(fWindow, bounds);
    fDesktop.ShowWindow(fWindow, true);
    fDesktop.BringToFront(fWindow);
    fDesktop.InvalidateRect(fWindow, nullptr);
  }
  fShownAt = fDesktop.NowMs();
  // Setting timer id 1 again replaces the earlier one, so each Show restarts the check interval.
  fDesktop.SetTimer(fWindow, 1, kCheckIntervalMs);
}

void THintWindow::Hide() {
  // Hiding keeps the window for the next Show; only the destructor destroys it.
  if (!fWindow) return;
  fDesktop.KillTimer(fWindow, 1);
  fDesktop.ShowWindow(fWindow, false);
}

bool THintWindow::IsShowing() const {
  return fWindow && fDesktop.IsWindowVisible(fWindow);
}

// --- clipboard -----------------------------------------------------------------------

bool TClipboard::Open() const {
  // Every clipboard call goes through Open first. When busy, the last error is set and the caller
  // answers false, nullopt or nullptr without touching any field.
  if (fBusy) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

bool TClipboard::SetText(std::string_view utf8) {
  if (!Open()) return false;
  fText = std::string(utf8);
  fLocale.reset();
  fBitmap.reset();
  return true;
}

bool TClipboard::SetText(std::string_view utf8, std::uint32_t locale) {
  if (!Open()) return false;
  fText = std::string(utf8);
  fLocale = locale;
  fBitmap.reset();
  return true;
}

std::optional<std::uint32_t> TClipboard::GetLocale() const {
  // No text answers nullopt; otherwise the stored tag, which is nullopt for text set without one.
  if (!Open() || !fText) return std::nullopt;
  return fLocale;
}

std::optional<std::string> TClipboard::GetText() const {
  if (!Open()) return std::nullopt;
  return fText;
}

bool TClipboard::HasText() const {
  return Open() && fText.has_value();
}

bool TClipboard::SetBitmap(const TPixelImage& image) {
  if (!Open()) return false;
  // The stored picture is a clone, so later changes to the caller's image do not reach the
  // clipboard; GetBitmap clones again for the same reason.
  fBitmap = image.Clone();
  fText.reset();
  fLocale.reset();
  return true;
}

std::unique_ptr<TPixelImage> TClipboard::GetBitmap() const {
  if (!Open() || !fBitmap) return nullptr;
  return fBitmap->Clone();
}

bool TClipboard::HasBitmap() const {
  return Open() && fBitmap != nullptr;
}

bool TClipboard::Clear() {
  if (!Open()) return false;
  fText.reset();
  fLocale.reset();
  fBitmap.reset();
  return true;
}

TClipboard& Clipboard() {
  // Allocated once and never deleted here, so it stays reachable while other static objects are
  // destroyed.
  static TClipboard* clipboard = new TClipboard();
  return *clipboard;
}

// --- cursors --------------------------------------------------------------------------

void TScreenCursors::Register(int id, TCursorImage cursor) {
  // Linear search: a known id is replaced in place, a new one is appended.
  for (auto& [i, c] : fCursors)
    if (i == id) {
      c = std::move(cursor);
      return;
    }
  fCursors.emplace_back(id, std::move(cursor));
}

bool TScreenCursors::IsKnown(int id) const {
  switch (id) {
    case crDefault:
    case crNone:
    case crArrow:
    case crCross:
    case crIBeam:
    case crSizeWE:
    case crHourGlass:
    case crAppStart:
    case crDrag:
    case crNoDrop:
    case crHSplit:
    case crVSplit:
    case crMultiDrag:
    case crHandPoint:
      return true;
    default:
      // Ids outside the standard list are known only once registered; Find answers a standard id
      // only if it was also registered.
      return Find(id) != nullptr;
  }
}

const TCursorImage* TScreenCursors::Find(int id) const {
  for (const auto& [i, c] : fCursors)
    if (i == id) return &c;
  return nullptr;
}

void TScreenCursors::SetWindowCursor(WindowHandle window, int id) {
  if (id == crDefault) {
    // crDefault removes the window's entry instead of storing it, so WindowCursor answers
    // crDefault for it, as for a window never set.
    std::erase_if(fWindowCursors, [window](const auto& e) { return e.first == window; });
    return;
  }
  for (auto& [w, c] : fWindowCursors)
    if (w == window) {
      c = id;
      return;
    }
  fWindowCursors.emplace_back(window, id);
}

int TScreenCursors::WindowCursor(WindowHandle window) const {
  for (const auto& [w, c] : fWindowCursors)
    if (w == window) return c;
  return crDefault;
}

int TScreenCursors::CurrentCursor(const TDesktop& desktop) const {
  if (fScreenCursor != crDefault) return fScreenCursor;
  // While a window holds the capture, its cursor shows wherever the mouse is.
  const WindowHandle under =
      desktop.GetCapture() ? desktop.GetCapture() : desktop.WindowFromPoint(desktop.CursorPos());
  // An entry left for a destroyed window is ignored, because IsWindow fails for it.
  return under && desktop.IsWindow(under) ? WindowCursor(under) : crDefault;
}

TScreenCursors& ScreenCursors() {
  static TScreenCursors* cursors = new TScreenCursors();
  return *cursors;
}

TCursorImage LoadCursorResource(std::string_view resourceName) {
  for (const ResourceName& r : ListResources()) {
    // Names compare case-insensitively in ASCII, and the first matching resource is used.
    if (!SameTextAscii(r.name, resourceName)) continue;
    const auto bytes = FindResource(r.module, r.name);
    // A listed resource whose bytes cannot be found ends the search and is reported as not found.
    if (!bytes) break;
    TCursorImage cursor;
    cursor.Image = std::shared_ptr<TPixelImage>(TPixelImage::DecodePNG(*bytes));
    if (cursor.Image->Width() == 0 || cursor.Image->Height() == 0)
      throw ECanvasError("Cursor resource " + std::string(resourceName) + " has no pixels");
    // Example: a 32×32 picture gets hot spot (16,16), and the colour of its top-left pixel becomes
    // the transparent one.
    cursor.TransparentColor = cursor.Image->Pixel(0, 0);
    cursor.HotSpot = {cursor.Image->Width() / 2, cursor.Image->Height() / 2};
    return cursor;
  }
  throw ECanvasError("Cursor resource " + std::string(resourceName) + " not found");
}

// --- drag threshold ----------------------------------------------------------------------

void TDragTracker::Begin(const TDesktop& desktop, TPoint screenStart, bool immediate,
                         int threshold) {
  fActive = true;
  fStarted = immediate;
  fStart = screenStart;
  // A negative threshold asks the desktop for its drag metrics, 4 pixels unless overridden with
  // SetSystemMetric.
  fThresholdX = threshold >= 0 ? threshold : desktop.GetSystemMetric(SM_CXDRAG);
  fThresholdY = threshold >= 0 ? threshold : desktop.GetSystemMetric(SM_CYDRAG);
}

bool TDragTracker::Move(TPoint screen) {
  if (!fActive) return false;
  // The move must go strictly beyond the threshold on either axis: with 4, moving 4 pixels does
  // not start the drag, 5 does. Once started, it stays started until End.
  if (!fStarted &&
      (std::abs(screen.X - fStart.X) > fThresholdX || std::abs(screen.Y - fStart.Y) > fThresholdY))
    fStarted = true;
  return fStarted;
}

bool TDragTracker::End() {
  // End answers false both when the threshold was never passed and when no drag was active, and it
  // resets the tracker for the next Begin.
  const bool started = fActive && fStarted;
  fActive = false;
  fStarted = false;
  return started;
}

// --- monitors ---------------------------------------------------------------------------

namespace {

std::int64_t DistanceSquared(const TRect& r, TPoint p) {
  // Distance to the nearest pixel of r, whose right and bottom edges are exclusive; zero inside.
  // Example: point (5,5) and rect {10,0,20,10} give dx 5 and dy 0, so 25.
  const std::int64_t dx = p.X < r.Left ? r.Left - p.X : p.X >= r.Right ? p.X - (r.Right - 1) : 0;
  const std::int64_t dy = p.Y < r.Top ? r.Top - p.Y : p.Y >= r.Bottom ? p.Y - (r.Bottom - 1) : 0;
  return dx * dx + dy * dy;
}

}  // namespace

const TMonitorInfo& MonitorFromPoint(const TDesktop& desktop, TPoint screen) {
  const auto& monitors = desktop.Monitors();
  // Starts from the first monitor, and the strict < keeps the earlier monitor on equal distance,
  // so a point inside overlapping monitors picks the earlier one.
  const TMonitorInfo* best = &monitors.front();
  std::int64_t bestDistance = INT64_MAX;
  for (const TMonitorInfo& m : monitors) {
    const std::int64_t d = DistanceSquared(m.Bounds, screen);
    if (d < bestDistance) {
      bestDistance = d;
      best = &m;
    }
  }
  return *best;
}

const TMonitorInfo& MonitorFromRect(const TDesktop& desktop, const TRect& rect) {
  const TMonitorInfo* best = nullptr;
  std::int64_t bestArea = 0;
  for (const TMonitorInfo& m : desktop.Monitors()) {
    const TRect common = Intersection(m.Bounds, rect);
    // The area is computed in 64 bits so large rectangles cannot overflow int; the strict > keeps
    // the earlier monitor on equal overlap.
    const std::int64_t area = std::int64_t{common.Width()} * common.Height();
    if (!common.IsEmpty() && area > bestArea) {
      bestArea = area;
      best = &m;
    }
  }
  if (best) return *best;
  // When no monitor overlaps the rect, the monitor nearest its centre answers.
  return MonitorFromPoint(desktop, {rect.Left + rect.Width() / 2, rect.Top + rect.Height() / 2});
}

const TMonitorInfo& MonitorFromWindow(const TDesktop& desktop, WindowHandle window) {
  // An unknown window answers the first monitor, which SetMonitors makes primary.
  if (!desktop.IsWindow(window)) return desktop.Monitors().front();
  return MonitorFromRect(desktop, desktop.GetWindowRect(window));
}

// --- locale --------------------------------------------------------------------------------

TLocaleSeparators LocaleSeparators(std::string_view localeName) {
  // An empty name takes the first non-empty variable in the order LC_ALL, LC_NUMERIC, LANG.
  std::string name(localeName);
  if (name.empty()) {
    for (const char* var : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
      const char* v = std::getenv(var);
      if (v && *v) {
        name = v;
        break;
      }
    }
  }
  // Encoding and modifier are cut off: "de_DE.UTF-8" becomes "de_DE".
  if (const auto dot = name.find_first_of(".@"); dot != std::string::npos) name.resize(dot);
  // The C and POSIX locales, and no locale at all, are read as en_US.
  if (name.empty() || name == "C" || name == "POSIX") name = "en_US";

  TLocaleSeparators out;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale(name.c_str());
  const icu::DecimalFormatSymbols symbols(locale, status);
  if (U_SUCCESS(status)) {
    std::string decimal, thousand;
    symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol).toUTF8String(decimal);
    symbols.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol).toUTF8String(thousand);
    // When ICU fails or gives an empty symbol, the struct's defaults stay.
    if (!decimal.empty()) out.Decimal = decimal;
    if (!thousand.empty()) out.Thousand = thousand;
  }
  // Example: a locale with "," as decimal separator gets ";" as list separator.
  out.List = out.Decimal == "," ? ";" : ",";

  const FormatSettings settings = FormatSettingsForLocale(name);
  out.Date = settings.dateSeparator;
  out.Time = settings.timeSeparator;
  const std::string& f = settings.shortDateFormat;
  // The order comes from which of d, m and y appears first in the short date format. Example:
  // "dd.MM.yyyy" gives doDMY, "yyyy-MM-dd" gives doYMD and "M/d/yyyy" gives doMDY. A format with
  // no day or no month letter before the year also falls to doMDY.
  const auto d = f.find_first_of("dD"), m = f.find_first_of("mM"), y = f.find_first_of("yY");
  if (y != std::string::npos && (d == std::string::npos || y < d) &&
      (m == std::string::npos || y < m)) {
    out.DateOrder = doYMD;
  } else if (d != std::string::npos && m != std::string::npos && d < m) {
    out.DateOrder = doDMY;
  } else {
    out.DateOrder = doMDY;
  }
  return out;
}

namespace {
// Atomic, so InteractiveDesktopAvailable can be read on any thread while a test sets it.
std::atomic<bool> gWorkstationLocked{false};
}  // namespace

bool InteractiveDesktopAvailable() noexcept {
  return !gWorkstationLocked.load();
}

void SetWorkstationLockedForTesting(bool locked) noexcept {
  gWorkstationLocked.store(locked);
}

}  // namespace tarvo::platform
