/*
 * Implements a windowed control base that keeps a parent/child tree, creates its platform window
 * on demand through a desktop, lays out aligned children, paints background and border, and turns
 * window callbacks into overridable methods and handler calls. A process-wide map from desktop and
 * window to control lets the one shared DragClient find the control under the mouse. That client's
 * source field records which control owns the running drag session, and it relays the session's
 * notices into the controls' drag methods. The file also holds a coordinate pair that stores only
 * values differing from its defaults, a collection that reports updates to its owner, and a popup
 * menu that shows its items through the platform and runs the chosen item's handler.
 */
#include "host/tvControls.h"

#include <algorithm>
#include <map>
#include <utility>

namespace tarvo {

namespace {

using platform::TDesktop;
using platform::TRegion;

// Controls by window, so that a drag can name the control under the mouse.
// Keyed by desktop too: handles are numbered per desktop.
using TWindowKey = std::pair<const TDesktop*, WindowHandle>;
// Never destroyed: windows left at exit are destroyed with the default
// desktop, whose static may outlive any static of ours.
std::map<TWindowKey, TCustomBorderedControl*>& WindowControls() {
  // Entries are added in CreateHandleNow and removed in WindowDestroyed. A control being destroyed
  // can still have an entry, so ControlOf checks IsDestroying before handing a control out.
  static auto* const controls = new std::map<TWindowKey, TCustomBorderedControl*>;
  return *controls;
}

}  // namespace

// The style set is rebuilt from scratch, so a flag cleared in the control's font is also cleared
// on the canvas. Canvas, FontChanged, DrawOnWindow and WindowPaint all call this, so each canvas a
// control draws or measures on carries its font.
void ApplyFont(TCanvas& canvas, const TTarvoFont& font) {
  platform::TFont& f = canvas.Font();
  f.Name = font.Name();
  f.Height = font.Height();
  f.Color = font.Color();
  platform::TFontStyles styles;
  styles.set(platform::fsBold, font.Style().Contains(fsBold));
  styles.set(platform::fsItalic, font.Style().Contains(fsItalic));
  styles.set(platform::fsUnderline, font.Style().Contains(fsUnderline));
  styles.set(platform::fsStrikeOut, font.Style().Contains(fsStrikeOut));
  f.Style = styles;
}

// The control side of the process's drag session: maps windows to controls
// and turns the session's notices into the controls' drag calls.
class TCustomBorderedControl::DragClient final : public platform::IDragClient {
 public:
  // One client serves every control, so source and desktop describe only the session most recently
  // begun.
  static DragClient& Instance() {
    static auto* const client = new DragClient;  // never destroyed, like the session
    return *client;
  }

  // Set by BeginDrag before the session begins, cleared when Begin fails and at the start of
  // DragEnded. Controls compare it with this to learn whether they own the drag.
  TCustomBorderedControl* source = nullptr;  // while a session of a control runs
  // Forms the first half of the map key, so lookups find only windows on the desktop of the
  // control that began the drag.
  TDesktop* desktop = nullptr;

  // Returns null for a window with no registered control and for one whose control is being
  // destroyed, so drag calls never reach a dying control.
  TCustomBorderedControl* ControlOf(WindowHandle window) const {
    const auto it = WindowControls().find({desktop, window});
    return it == WindowControls().end() || it->second->IsDestroying() ? nullptr : it->second;
  }

  // The control whose window is under the point; a disabled one (or one in
  // a disabled parent) takes no drop, as it takes no mouse input.
  WindowHandle DragTargetAt(TPoint screen) override {
    // Walks from the deepest window at the point up through its parents. The first disabled window
    // ends the search with no target; otherwise the nearest window that has a control wins. For
    // example, an unregistered child window inside a control's window yields the control's window.
    for (WindowHandle w = desktop->WindowFromPoint(screen); w; w = desktop->GetParent(w)) {
      if (!desktop->IsWindowEnabled(w)) return 0;
      if (ControlOf(w)) return w;
    }
    return 0;
  }
  void DragStarted() override {
    if (source) source->DoStartDrag();
  }
  // The target sees the point in its own client coordinates. With no live target control or no
  // source, the drop is refused. Otherwise accept starts false, and the target's DragOver decides
  // it.
  bool DragOver(WindowHandle target, TPoint screen, TDragState state) override {
    TCustomBorderedControl* control = ControlOf(target);
    if (!control || !source) return false;
    const TPoint p = control->ScreenToClient(screen);
    bool accept = false;
    control->DragOver(source, p.X, p.Y, state, accept);
    return accept;
  }
  void DragDrop(WindowHandle target, TPoint screen) override {
    TCustomBorderedControl* control = ControlOf(target);
    if (!control || !source) return;
    const TPoint p = control->ScreenToClient(screen);
    control->DragDrop(source, p.X, p.Y);
  }
  void DragEnded(WindowHandle target, TPoint screen, bool started) override {
    // Cleared first: the end handler may begin the next drag.
    TCustomBorderedControl* const from = std::exchange(source, nullptr);
    // A session with no source, or whose source is already being destroyed, ends without any end
    // call.
    if (!from || from->IsDestroying()) return;
    // A drag that never started had no target; its source still hears the
    // end (that is how a press handed to the drag comes back as a click).
    TCustomBorderedControl* const to = started && target ? ControlOf(target) : nullptr;
    // The end point is in the target's client coordinates when there is a target, otherwise in the
    // source's. For example, a press handed to a drag that never started reports its release
    // relative to the source itself.
    const TPoint p = (to ? to : from)->ScreenToClient(screen);
    from->DoEndDrag(to, p.X, p.Y);
  }
};

// --- construction -----------------------------------------------------------------

TCustomBorderedControl::TCustomBorderedControl(TComponent* owner)
    : TComponent(owner), fDesktop(&TDesktop::Current()) {
  // Any change to fFont reapplies it to the measuring canvas, if one exists, and repaints.
  fFont.SetOnChange([this](TPersistent&) { FontChanged(); });
}

TCustomBorderedControl::~TCustomBorderedControl() = default;

// The teardown order is: end the drag, drop the hint window, destroy the window, detach from the
// parent, orphan the children, and remove the popup menu's free notification. After this, no other
// object points back at the control.
void TCustomBorderedControl::BeforeDestruction() {
  // A source that goes ends its drag first, so that the target hears leave
  // while both still exist.
  if (DragClient::Instance().source == this) platform::DragSession().End(false);
  fHintWindow.reset();
  DestroyHandle();
  SetParent(nullptr);
  // Children are only detached, not freed. Their windows already went with ours in DestroyHandle.
  for (TCustomBorderedControl* child : fControls) child->fParent = nullptr;
  fControls.clear();
  if (fPopupMenu) RemoveFreeNotification(fPopupMenu);
  fPopupMenu = nullptr;
  TComponent::BeforeDestruction();
}

// When the popup menu is freed elsewhere, the free notification registered in SetPopupMenu clears
// the pointer, so the control never calls a freed menu.
void TCustomBorderedControl::Notification(TPersistent* sender, TOperation operation) {
  TComponent::Notification(sender, operation);
  if (operation == opRemove && sender == fPopupMenu) fPopupMenu = nullptr;
}

// --- tree and window ---------------------------------------------------------------

void TCustomBorderedControl::SetParent(TCustomBorderedControl* parent) {
  // Walking up from the new parent rejects cycles. For example, making A's grandchild the parent
  // of A finds A on the way up and throws. Then the window is destroyed, the control is detached
  // from the old parent (which realigns if this control is aligned), and attached to the new one.
  CheckUIThread("TCustomBorderedControl::SetParent");
  if (parent == fParent) return;
  for (TCustomBorderedControl* p = parent; p; p = p->fParent)
    if (p == this) throw EComponentError("A control cannot be its own parent");
  // A control being destroyed may still be detached with a null parent, but it is never attached
  // to a new parent.
  if (parent && IsDestroying()) return;
  DestroyHandle();  // a window cannot change desktops' trees; it is made again
  if (fParent) {
    // std::erase removes every occurrence; the early return on the same parent keeps the list from
    // holding a control twice.
    std::erase(fParent->fControls, this);
    if (fAlign != alNone) fParent->Realign();
  }
  fParent = parent;
  if (parent) {
    parent->fControls.push_back(this);
    // If the new parent has no window yet, ours is made later, when the parent's window is
    // created, through ChildrenNeedHandles.
    if (parent->HandleAllocated()) CreateHandleNow();
    if (fAlign != alNone) parent->Realign();
  }
}

TCustomBorderedControl* TCustomBorderedControl::Controls(int index) const {
  // Valid indices run from 0 to ControlCount()-1. With no children, every index throws.
  if (index < 0 || index >= ControlCount()) throw EListError("Control index out of bounds");
  return fControls[static_cast<std::size_t>(index)];
}

// CreateParams reads the parent's handle, so the parent's window must exist first. Making it also
// creates its children's windows through ChildrenNeedHandles, which is why fHandle is checked
// again afterward. A control being destroyed that has no window throws rather than making one.
WindowHandle TCustomBorderedControl::Handle() {
  if (fHandle) return fHandle;
  if (IsDestroying()) throw EComponentError(std::string(ClassName()) + " is being destroyed");
  if (fParent && !fParent->HandleAllocated()) {
    fParent->HandleNeeded();  // makes ours too
    if (fHandle) return fHandle;
  }
  CreateHandleNow();
  return fHandle;
}

// The window is registered in the map before CreateWnd, so drag lookups already find it. The
// cursor is set only when it differs from the default. Children's windows and the layout follow
// once this window exists.
void TCustomBorderedControl::CreateHandleNow() {
  if (fHandle) return;
  platform::TCreateParams params;
  CreateParams(params);
  fHandle = fDesktop->CreateWindow(params, this);
  WindowControls()[{fDesktop, fHandle}] = this;
  if (fCursor != crDefault) platform::ScreenCursors().SetWindowCursor(fHandle, fCursor);
  CreateWnd();
  ChildrenNeedHandles();
  Realign();
}

void TCustomBorderedControl::ChildrenNeedHandles() {
  // Iterates over a copy, so a child that changes this list while its window is made does not
  // invalidate the loop.
  const auto children = fControls;
  for (TCustomBorderedControl* child : children)
    if (!child->fHandle && !child->IsDestroying()) child->CreateHandleNow();
}

// fHandle is zeroed even when no window exists, so a second call does nothing more.
void TCustomBorderedControl::DestroyHandle() {
  CheckUIThread("TCustomBorderedControl::DestroyHandle");
  if (fHandle) fDesktop->DestroyWindow(fHandle);  // children's windows go with it
  fHandle = 0;
}

// Popup mode changes the window's style, so the window is destroyed here and made again on demand
// by Handle(). The parent realigns because AlignControls skips popup children.
void TCustomBorderedControl::SetPopupChild(bool value) {
  CheckUIThread("TCustomBorderedControl::SetPopupChild");
  if (value == fPopupChild) return;
  DestroyHandle();
  fPopupChild = value;
  if (fParent && fAlign != alNone) fParent->Realign();
}

// A popup child turns its parent's handle into an owner and becomes a top-level window. It loses
// tab stop and gains the popup, topmost, no-activate and tool-window styles. An empty caption
// falls back to the component name.
void TCustomBorderedControl::CreateParams(platform::TCreateParams& params) {
  params.Parent = fParent ? fParent->fHandle : 0;
  params.Bounds = BoundsRect();
  params.Style = (fVisible ? platform::wsVisible : 0) | (fEnabled ? 0 : platform::wsDisabled) |
                 (fTabStop ? platform::wsTabStop : 0) | platform::wsDblClicks;
  if (fPopupChild) {
    params.Owner = params.Parent;
    params.Parent = 0;
    params.Style = (params.Style & ~platform::wsTabStop) | platform::wsPopup | platform::wsTopmost |
                   platform::wsNoActivate | platform::wsToolWindow;
  }
  params.FrameInsets = FrameInsets();
  params.Background = fColor;
  params.Caption = fCaption.empty() ? Name() : fCaption;
}

// --- bounds ------------------------------------------------------------------------

void TCustomBorderedControl::SetBounds(int left, int top, int width, int height) {
  // Negative sizes clamp to zero; for example, SetBounds(5, 5, -3, 10) stores width 0. A move
  // without a size change updates the window and the parent's layout, but neither realigns the
  // children nor fires Resize.
  CheckUIThread("TCustomBorderedControl::SetBounds");
  width = std::max(0, width);
  height = std::max(0, height);
  if (left == fLeft && top == fTop && width == fWidth && height == fHeight) return;
  const bool resized = width != fWidth || height != fHeight;
  fLeft = left;
  fTop = top;
  fWidth = width;
  fHeight = height;
  if (fHandle) fDesktop->SetBounds(fHandle, BoundsRect());
  // While the parent is placing its children through AlignStep, fAligning is set, so this
  // SetBounds does not start another pass on that parent.
  if (fParent && fAlign != alNone && !fParent->fAligning) fParent->Realign();
  if (resized) {
    Realign();
    Resize();
  }
}

// The border is zero thick with bsNone, two pixels thick for a 3D look and one pixel otherwise,
// the same on every side.
TRect TCustomBorderedControl::FrameInsets() const noexcept {
  if (fBorderStyle == bsNone) return {};
  const int d = fCtl3D ? 2 : 1;
  return {d, d, d, d};
}

// The client rectangle starts at 0,0. For example, a 100x50 control with a 3D border gives 96x46,
// and a width of 3 with a 3D border clamps to 0.
TRect TCustomBorderedControl::ClientRect() const noexcept {
  const TRect in = FrameInsets();
  return {0, 0, std::max(0, fWidth - in.Left - in.Right),
          std::max(0, fHeight - in.Top - in.Bottom)};
}

// Without a window, the position is built from the control's own offset plus its frame, then
// passed up through the parent. Popup children stop at their own offset because their window is
// top-level. For example, a control at 10,20 with a 3D border, inside a borderless parentless
// parent at 0,0, maps its client 0,0 to 22 on y and 12 on x.
TPoint TCustomBorderedControl::ClientToScreen(TPoint p) const {
  if (fHandle) return fDesktop->ClientToScreen(fHandle, p);
  const TRect in = FrameInsets();
  TPoint r{p.X + fLeft + in.Left, p.Y + fTop + in.Top};
  return fParent && !fPopupChild ? fParent->ClientToScreen(r) : r;
}

// Subtracts the screen position of the client origin, so it inverts ClientToScreen.
TPoint TCustomBorderedControl::ScreenToClient(TPoint p) const {
  const TPoint origin = ClientToScreen({0, 0});
  return {p.X - origin.X, p.Y - origin.Y};
}

void TCustomBorderedControl::SetVisible(bool visible) {
  CheckUIThread("TCustomBorderedControl::SetVisible");
  if (visible == fVisible) return;
  fVisible = visible;
  if (fHandle) fDesktop->ShowWindow(fHandle, visible);
  // AlignControls skips hidden children, so an aligned child's visibility changes the space left
  // for its siblings.
  if (fParent && fAlign != alNone) fParent->Realign();
  VisibleChanged();
}

bool TCustomBorderedControl::Showing() const {
  // Reflects the window's real visibility, which can differ from fVisible, and is false whenever
  // no window exists.
  return fHandle && fDesktop->IsWindowVisible(fHandle);
}

void TCustomBorderedControl::SetEnabled(bool enabled) {
  CheckUIThread("TCustomBorderedControl::SetEnabled");
  if (enabled == fEnabled) return;
  fEnabled = enabled;
  if (fHandle) fDesktop->EnableWindow(fHandle, enabled);
  EnabledChanged();
}

void TCustomBorderedControl::EnabledChanged() {
  Invalidate();
}

void TCustomBorderedControl::VisibleChanged() {}

// --- look ----------------------------------------------------------------------------

void TCustomBorderedControl::ApplyFrame() {
  if (fHandle) fDesktop->SetFrameInsets(fHandle, FrameInsets());
  Realign();
  Resize();
  Invalidate();
}

void TCustomBorderedControl::SetBorderStyle(TBorderStyle style) {
  if (style == fBorderStyle) return;
  fBorderStyle = style;
  ApplyFrame();
}

void TCustomBorderedControl::SetCtl3D(bool value) {
  if (value == fCtl3D) return;
  fCtl3D = value;
  // Ctl3D alters the frame only while a border is shown.
  if (fBorderStyle != bsNone) ApplyFrame();
}

void TCustomBorderedControl::SetColor(TColor color) {
  if (color == fColor) return;
  fColor = color;
  Invalidate();
}

void TCustomBorderedControl::FontChanged() {
  // The measuring canvas exists only after Canvas() has been called outside a paint.
  if (fMeasureCanvas) ApplyFont(*fMeasureCanvas, fFont);
  Invalidate();
}

// Registers for the new menu's free notification so Notification can clear fPopupMenu if the menu
// is freed first.
void TCustomBorderedControl::SetPopupMenu(TPopupMenu* menu) {
  if (menu == fPopupMenu) return;
  if (fPopupMenu) RemoveFreeNotification(fPopupMenu);
  fPopupMenu = menu;
  if (menu) FreeNotification(menu);
}

void TCustomBorderedControl::SetDesigning(bool value) {
  value ? fState.Include(csDesigning) : fState.Exclude(csDesigning);
}

void TCustomBorderedControl::SetLoading(bool value) {
  value ? fState.Include(csLoading) : fState.Exclude(csLoading);
}

// --- alignment --------------------------------------------------------------------------

void TCustomBorderedControl::SetAlign(TAlign align) {
  if (align == fAlign) return;
  fAlign = align;
  // The parent realigns even when the new value is alNone, so the siblings take back the space
  // this control held.
  if (fParent) fParent->Realign();
}

// fAligning blocks a nested Realign of the same control, while other controls can still realign.
// The catch restores the counter, so a throwing layout does not lock the control out of later
// realigns.
void TCustomBorderedControl::Realign() {
  CheckUIThread("TCustomBorderedControl::Realign");
  if (fAligning || IsDestroying()) return;
  ++fAligning;
  try {
    TRect rect = ClientRect();
    AdjustClientRect(rect);
    AlignControls(rect);
  } catch (...) {
    --fAligning;
    throw;
  }
  --fAligning;
}

void TCustomBorderedControl::AdjustClientRect(TRect&) {}

// Five passes in a fixed order: top and bottom children take the full width first, left and right
// children share the height that remains, and client children fill the rest. For example, in a
// 200x100 area, a top child of height 20, a left child of width 30 and a client child end at
// 0,0,200,20, then 0,20,30,80, then 30,20,170,80.
void TCustomBorderedControl::AlignControls(TRect& rect) {
  for (TAlign pass : {alTop, alBottom, alLeft, alRight, alClient}) {
    // Copied on each pass, because a child's SetBounds can run handlers such as OnResize that
    // change the list.
    const auto children = fControls;
    for (TCustomBorderedControl* child : children)
      if (child->fAlign == pass && child->fVisible && !child->fPopupChild) AlignStep(*child, rect);
  }
}

// Top and bottom children keep their own height; left and right children keep their own width.
// Clamping stops the remaining rectangle from inverting. For example, a 150-high top child in a
// 100-high area moves Top to Bottom, and later children get height 0.
void TCustomBorderedControl::AlignStep(TCustomBorderedControl& child, TRect& rect) {
  const int w = std::max(0, rect.Width());
  const int h = std::max(0, rect.Height());
  switch (child.fAlign) {
    case alTop:
      child.SetBounds(rect.Left, rect.Top, w, child.fHeight);
      rect.Top = std::min(rect.Bottom, rect.Top + child.fHeight);
      break;
    case alBottom:
      child.SetBounds(rect.Left, rect.Bottom - child.fHeight, w, child.fHeight);
      rect.Bottom = std::max(rect.Top, rect.Bottom - child.fHeight);
      break;
    case alLeft:
      child.SetBounds(rect.Left, rect.Top, child.fWidth, h);
      rect.Left = std::min(rect.Right, rect.Left + child.fWidth);
      break;
    case alRight:
      child.SetBounds(rect.Right - child.fWidth, rect.Top, child.fWidth, h);
      rect.Right = std::max(rect.Left, rect.Right - child.fWidth);
      break;
    case alClient:
      child.SetBounds(rect.Left, rect.Top, w, h);
      break;
    case alNone:
      break;
  }
}

// --- painting --------------------------------------------------------------------------

void TCustomBorderedControl::Invalidate() {
  CheckUIThread("TCustomBorderedControl::Invalidate");
  // Marks the whole client area for repaint, and does nothing without a window.
  if (fHandle) fDesktop->InvalidateRect(fHandle, nullptr);
}

void TCustomBorderedControl::InvalidateRect(const TRect& rect) {
  if (fHandle) fDesktop->InvalidateRect(fHandle, &rect);
}

void TCustomBorderedControl::Update() {
  CheckUIThread("TCustomBorderedControl::Update");
  if (fHandle) fDesktop->UpdateWindow(fHandle);
}

void TCustomBorderedControl::ScrollWindow(int dx, int dy, const TRect* scroll, const TRect* clip) {
  if (fHandle) fDesktop->ScrollWindow(fHandle, dx, dy, scroll, clip);
}

// During WindowPaint, this returns the real paint canvas. Otherwise it returns a canvas on a 1x1
// image that carries the control's font, for measuring text; drawing on it never reaches the
// screen.
TCanvas& TCustomBorderedControl::Canvas() {
  if (fPaintCanvas) return *fPaintCanvas;
  if (!fMeasureCanvas) {
    fMeasureImage = std::make_unique<platform::TPixelImage>(1, 1);
    fMeasureCanvas = std::make_unique<TCanvas>(*fMeasureImage);
    ApplyFont(*fMeasureCanvas, fFont);
  }
  return *fMeasureCanvas;
}

// Draws outside the paint cycle with the control's font applied first. It returns false without a
// window, and otherwise returns the desktop's result.
bool TCustomBorderedControl::DrawOnWindow(const std::function<void(TCanvas&)>& draw) {
  if (!fHandle) return false;
  return fDesktop->DrawOn(fHandle, [&](TCanvas& canvas) {
    ApplyFont(canvas, fFont);
    draw(canvas);
  });
}

std::unique_ptr<platform::TPixelImage> TCustomBorderedControl::Snapshot() const {
  return fHandle ? fDesktop->ComposeWindow(fHandle) : nullptr;
}

// Fills only the rectangles of the current paint clip, which is set only inside WindowPaint;
// outside it the clip is empty and nothing is filled.
void TCustomBorderedControl::Paint() {
  TCanvas& canvas = Canvas();
  canvas.Brush() = platform::TBrush{fColor, platform::bsSolid};
  for (const TRect& r : fPaintClip.Rects()) canvas.FillRect(r);
}

// Draws in whole-window coordinates from 0,0 to width,height, not client coordinates. The flat
// style is a one-pixel frame in the window-frame colour.
void TCustomBorderedControl::PaintBorder(TCanvas& canvas) {
  if (fBorderStyle == bsNone) return;
  const TRect r{0, 0, fWidth, fHeight};
  auto line = [&](int x1, int y1, int x2, int y2, TColor c) {
    canvas.Pen() = platform::TPen{c, 1, platform::psSolid, platform::pmCopy};
    canvas.MoveTo(x1, y1);
    canvas.LineTo(x2, y2);
  };
  if (!fCtl3D) {
    canvas.Brush() = platform::TBrush{clWindowFrame, platform::bsSolid};
    canvas.FrameRect(r);
    return;
  }
  // A sunken client edge: shadow above and left, light below and right,
  // two pixels deep.
  line(r.Left, r.Bottom - 1, r.Left, r.Top, clBtnShadow);
  line(r.Left, r.Top, r.Right, r.Top, clBtnShadow);
  line(r.Left, r.Bottom - 1, r.Right, r.Bottom - 1, clBtnHighlight);
  line(r.Right - 1, r.Top, r.Right - 1, r.Bottom, clBtnHighlight);
  line(r.Left + 1, r.Bottom - 2, r.Left + 1, r.Top + 1, cl3DDkShadow);
  line(r.Left + 1, r.Top + 1, r.Right - 1, r.Top + 1, cl3DDkShadow);
  line(r.Left + 1, r.Bottom - 2, r.Right - 1, r.Bottom - 2, cl3DLight);
  line(r.Right - 2, r.Top + 1, r.Right - 2, r.Bottom - 1, cl3DLight);
}

void TCustomBorderedControl::Resize() {
  if (OnResize) OnResize(*this);
}

// --- focus, capture, timers -------------------------------------------------------------------

bool TCustomBorderedControl::CanFocus() const {
  // Focus needs a window that is both visible and enabled.
  return fHandle && fDesktop->IsWindowVisible(fHandle) && fDesktop->IsWindowEnabled(fHandle);
}

bool TCustomBorderedControl::Focused() const {
  return fHandle && fDesktop->GetFocus() == fHandle;
}

void TCustomBorderedControl::SetFocus() {
  CheckUIThread("TCustomBorderedControl::SetFocus");
  if (!CanFocus()) throw EComponentError("Cannot focus a disabled or invisible window");
  fDesktop->SetFocus(fHandle);
}

bool TCustomBorderedControl::MouseCapture() const {
  return fHandle && fDesktop->GetCapture() == fHandle;
}

// Capturing creates the window if needed. Releasing happens only while this window holds the
// capture, so another window's capture is never dropped.
void TCustomBorderedControl::SetMouseCapture(bool value) {
  CheckUIThread("TCustomBorderedControl::SetMouseCapture");
  if (value) {
    fDesktop->SetCapture(Handle());
  } else if (MouseCapture()) {
    fDesktop->ReleaseCapture();
  }
}

// SetTimer and PostMessage create the window on demand; KillTimer does nothing without one.
bool TCustomBorderedControl::SetTimer(std::uintptr_t id, std::uint32_t intervalMs) {
  return fDesktop->SetTimer(Handle(), id, intervalMs);
}

void TCustomBorderedControl::KillTimer(std::uintptr_t id) {
  if (fHandle) fDesktop->KillTimer(fHandle, id);
}

bool TCustomBorderedControl::PostMessage(std::uint32_t message, std::uintptr_t wParam,
                                         std::intptr_t lParam) {
  return fDesktop->PostMessage(Handle(), message, wParam, lParam);
}

// --- standard handling --------------------------------------------------------------------------

void TCustomBorderedControl::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  if (OnMouseDown) OnMouseDown(*this, button, shift, x, y);
}

void TCustomBorderedControl::MouseUp(TMouseButton button, TShiftState shift, int x, int y) {
  if (OnMouseUp) OnMouseUp(*this, button, shift, x, y);
}

void TCustomBorderedControl::MouseMove(TShiftState shift, int x, int y) {
  if (OnMouseMove) OnMouseMove(*this, shift, x, y);
}

// Returns false, meaning the wheel was not handled.
bool TCustomBorderedControl::DoMouseWheel(TShiftState, int, TPoint) {
  return false;
}

void TCustomBorderedControl::MouseEnter() {
  if (OnMouseEnter) OnMouseEnter(*this);
}

void TCustomBorderedControl::MouseLeave() {
  if (OnMouseLeave) OnMouseLeave(*this);
}

void TCustomBorderedControl::Click() {
  if (OnClick) OnClick(*this);
}

void TCustomBorderedControl::DblClick() {
  if (OnDblClick) OnDblClick(*this);
}

void TCustomBorderedControl::KeyDown(TVirtualKey& key, TShiftState shift) {
  if (OnKeyDown) OnKeyDown(*this, key, shift);
}

void TCustomBorderedControl::KeyUp(TVirtualKey& key, TShiftState shift) {
  if (OnKeyUp) OnKeyUp(*this, key, shift);
}

void TCustomBorderedControl::KeyPress(char32_t& ch) {
  if (OnKeyPress) OnKeyPress(*this, ch);
}

// Does nothing when another handler already took the event or no menu is set. The point -1,-1
// marks a keyboard request and shows the menu at the client origin.
void TCustomBorderedControl::DoContextPopup(TPoint pos, bool& handled) {
  if (handled || !fPopupMenu) return;
  fPopupMenu->PopupComponent = this;
  const TPoint screen = ClientToScreen(pos == TPoint{-1, -1} ? TPoint{0, 0} : pos);
  handled = true;
  fPopupMenu->Popup(screen.X, screen.Y);
}

// Walks up to the outermost ancestor. IsShortCut runs the matching item's handler itself, so true
// means the key was already consumed.
bool TCustomBorderedControl::IsMenuKey(TVirtualKey key, TShiftState shift) {
  for (TCustomBorderedControl* c = this; c; c = c->fParent)
    if (c->fPopupMenu && c->fPopupMenu->IsShortCut(key, shift)) return true;
  return false;
}

// Zero means the control asks for no keys beyond normal dialog handling.
std::uint32_t TCustomBorderedControl::DialogCode(TVirtualKey) {
  return 0;
}

bool TCustomBorderedControl::DefaultKeyDown(TVirtualKey, TShiftState) {
  return false;
}

bool TCustomBorderedControl::DefaultChar(char32_t) {
  return false;
}

// Cancels this control's drag without a drop when the sender is zero or is not the drag's capture
// window. In every case it then releases the capture and forgets any pending click.
void TCustomBorderedControl::CancelMode(WindowHandle sender) {
  // A press during the drag raises cancel-mode naming the drag's window; the
  // drag decides about that press itself.
  const platform::TDragSession& session = platform::DragSession();
  if (DragClient::Instance().source == this && session.Active() &&
      (sender == 0 || sender != session.CaptureWindow()))
    EndDrag(false);
  SetMouseCapture(false);
  fClickDown = -1;
}

// --- drag and drop ---------------------------------------------------------------------------

void TCustomBorderedControl::BeginDrag(bool immediate, int threshold) {
  // Does nothing while the control is being destroyed or another session is active. Source and
  // desktop are set before Begin, so any notice that Begin sends already finds them.
  if (IsDestroying()) return;
  platform::TDragSession& session = platform::DragSession();
  if (session.Active()) return;
  const WindowHandle window = Handle();
  DragClient& client = DragClient::Instance();
  client.source = this;
  client.desktop = fDesktop;
  if (!session.Begin(*fDesktop, {window, immediate, threshold, fDragCursor}, client)) {
    client.source = nullptr;
    return;
  }
  // The drag holds the mouse now: the press that began it is no click, and
  // its release will not come here.
  fClickDown = -1;
}

bool TCustomBorderedControl::Dragging() const {
  // True only while this control owns the session and the session reports that it is dragging.
  return DragClient::Instance().source == this && platform::DragSession().Dragging();
}

void TCustomBorderedControl::EndDrag(bool drop) {
  // Ignored when another control owns the session.
  if (DragClient::Instance().source == this) platform::DragSession().End(drop);
}

void TCustomBorderedControl::SetDragCursor(TCursor cursor) {
  fDragCursor = cursor;
  // The live cursor changes only while this control's drag runs; otherwise the value waits for the
  // next BeginDrag.
  if (Dragging()) platform::DragSession().SetAcceptCursor(cursor);
}

void TCustomBorderedControl::DoStartDrag() {
  if (OnStartDrag) OnStartDrag(*this);
}

void TCustomBorderedControl::DragOver(TCustomBorderedControl* source, int x, int y,
                                      TDragState state, bool& accept) {
  // Accept starts true only when an OnDragOver handler exists, and that handler may then change
  // it. A control without one refuses every drop.
  accept = static_cast<bool>(OnDragOver);
  if (OnDragOver) OnDragOver(*this, source, x, y, state, accept);
}

void TCustomBorderedControl::DragDrop(TCustomBorderedControl* source, int x, int y) {
  if (OnDragDrop) OnDragDrop(*this, source, x, y);
}

void TCustomBorderedControl::DoEndDrag(TCustomBorderedControl* target, int x, int y) {
  if (OnEndDrag) OnEndDrag(*this, target, x, y);
}

void TCustomBorderedControl::DoEnter() {
  if (OnEnter) OnEnter(*this);
}

void TCustomBorderedControl::DoExit() {
  if (OnExit) OnExit(*this);
}

void TCustomBorderedControl::Timer(std::uintptr_t) {}

void TCustomBorderedControl::SetCursor(TCursor cursor) {
  fCursor = cursor;
  if (fHandle) platform::ScreenCursors().SetWindowCursor(fHandle, cursor);
}

TCursor TCustomBorderedControl::GetCursorAt(int, int) {
  return fCursor;
}

// The hint appears 20 pixels below the point. Its cursor rectangle is the client area in screen
// coordinates, so WindowMouseMove keeps the hint shown while the mouse stays inside the control.
bool TCustomBorderedControl::GetHintInfo(platform::THintInfo& info, TPoint p) {
  if (!fShowHint || fHint.empty()) return false;
  const TPoint screen = ClientToScreen(p);
  const TPoint origin = ClientToScreen({0, 0});
  info.Text = fHint;
  info.Position = {screen.X, screen.Y + 20};
  info.CursorRect = ClientRect().Offset(origin.X, origin.Y);
  info.HideTimeoutMs = kHintHidePause;
  return true;
}

void TCustomBorderedControl::HideHint() {
  // kReservedTimers is the timer id used for the hint delay, so killing it cancels a pending hint.
  if (fHandle) fDesktop->KillTimer(fHandle, kReservedTimers);
  if (fHintWindow) fHintWindow->Hide();
}

std::intptr_t TCustomBorderedControl::WindowProc(std::uint32_t, std::uintptr_t, std::intptr_t) {
  return 0;
}

// --- window callbacks ---------------------------------------------------------------------------

void TCustomBorderedControl::WindowPaint(WindowHandle, TCanvas& canvas, const TRegion& clip) {
  // The paint canvas and clip are set only for the duration of Paint, and cleared on both the
  // normal and the exception path. That way Canvas() never hands out a canvas that is no longer
  // valid.
  fPaintCanvas = &canvas;
  fPaintClip = clip;
  ApplyFont(canvas, fFont);
  try {
    Paint();
  } catch (...) {
    fPaintCanvas = nullptr;
    fPaintClip = TRegion();
    throw;
  }
  fPaintCanvas = nullptr;
  fPaintClip = TRegion();
}

void TCustomBorderedControl::WindowPaintFrame(WindowHandle, TCanvas& canvas) {
  PaintBorder(canvas);
}

bool TCustomBorderedControl::WindowEraseBackground(WindowHandle, TCanvas& canvas,
                                                   const TRegion& region) {
  canvas.Brush() = platform::TBrush{fColor, platform::bsSolid};
  for (const TRect& r : region.Rects()) canvas.FillRect(r);
  // Returning true reports that the background was filled.
  return true;
}

void TCustomBorderedControl::WindowMouseDown(WindowHandle, TMouseButton button, TShiftState shift,
                                             TPoint p) {
  HideHint();  // a press ends the hint
  // A left press captures the mouse so that the release comes here even when it happens outside.
  // It records a pending click; a double-click press fires DblClick and records none.
  if (button == platform::mbLeft) {
    SetMouseCapture(true);
    if (shift & platform::ssDouble) {
      fClickDown = -1;  // the release that ends a double click is no click
      DblClick();
    } else {
      fClickDown = button;
    }
  }
  MouseDown(button, shift, p.X, p.Y);
}

void TCustomBorderedControl::WindowMouseUp(WindowHandle, TMouseButton button, TShiftState shift,
                                           TPoint p) {
  if (button == platform::mbLeft) {
    SetMouseCapture(false);
    // A click needs a pending left press and a release inside the client area. For example,
    // pressing, moving out and releasing gives no click; BeginDrag and CancelMode also clear the
    // pending press.
    if (fClickDown == button && ClientRect().Contains(p)) {
      fClickDown = -1;
      Click();
    }
    fClickDown = -1;
  }
  MouseUp(button, shift, p.X, p.Y);
  // The context menu opens after MouseUp, at the release point in client coordinates.
  if (button == platform::mbRight) {
    bool handled = false;
    DoContextPopup(p, handled);
  }
}

void TCustomBorderedControl::WindowMouseMove(WindowHandle window, TShiftState shift, TPoint p) {
  platform::ScreenCursors().SetWindowCursor(window, GetCursorAt(p.X, p.Y));
  // A hint shows once the mouse rests; moving within the shown hint's cursor
  // rectangle keeps it, moving out of it starts the wait again.
  const bool hintShown = fHintWindow && fHintWindow->IsShowing();
  // The hint timer restarts on every move except one inside the shown hint's cursor rectangle.
  if (fShowHint && !(hintShown && fHintWindow->Info().CursorRect.Contains(ClientToScreen(p)))) {
    if (hintShown) fHintWindow->Hide();
    fDesktop->SetTimer(window, kReservedTimers, kHintPause);
  }
  MouseMove(shift, p.X, p.Y);
}

bool TCustomBorderedControl::WindowMouseWheel(WindowHandle, int delta, TShiftState shift,
                                              TPoint p) {
  return DoMouseWheel(shift, delta, p);
}

void TCustomBorderedControl::WindowMouseEnter(WindowHandle) {
  MouseEnter();
}

void TCustomBorderedControl::WindowMouseLeave(WindowHandle) {
  HideHint();
  MouseLeave();
}

void TCustomBorderedControl::WindowKeyDown(WindowHandle, TVirtualKey key, TShiftState shift) {
  // The order is: menu shortcuts first, then the KeyDown handler, which may zero the key to
  // consume it, then default handling, then the context-menu keys, and finally the outermost
  // ancestor's DialogKey. IsDestroying is checked after each handler, since a handler may free the
  // control.
  if (IsMenuKey(key, shift)) return;
  KeyDown(key, shift);
  if (key == 0 || IsDestroying()) return;
  if (DefaultKeyDown(key, shift) || IsDestroying()) return;
  // Only Shift, Alt and Ctrl count as modifiers, so Shift+F10 with Ctrl also held does not open
  // the menu.
  const TShiftState mods = shift & (platform::ssShift | platform::ssAlt | platform::ssCtrl);
  if (key == platform::VK_APPS || (key == platform::VK_F10 && mods == platform::ssShift)) {
    bool handled = false;
    DoContextPopup({-1, -1}, handled);
    return;
  }
  const std::uint32_t wants = DialogCode(key);
  // A control that wants all keys, or wants Tab when the key is Tab, keeps the key from dialog
  // handling.
  if (wants & platform::DLGC_WANTALLKEYS) return;
  if ((key == platform::VK_TAB) && (wants & platform::DLGC_WANTTAB)) return;
  Outermost().DialogKey(key, shift);
}

void TCustomBorderedControl::WindowKeyUp(WindowHandle, TVirtualKey key, TShiftState shift) {
  KeyUp(key, shift);
}

void TCustomBorderedControl::WindowChar(WindowHandle, char32_t ch) {
  // Mirrors WindowKeyDown: the handler may zero the character to consume it, and the default
  // handling or a control that wants characters stops it before the outermost ancestor's
  // DialogChar.
  KeyPress(ch);
  if (ch == 0 || IsDestroying()) return;
  if (DefaultChar(ch) || IsDestroying() || (DialogCode(0) & platform::DLGC_WANTCHARS)) return;
  Outermost().DialogChar(ch);
}

bool TCustomBorderedControl::DialogKey(TVirtualKey, TShiftState) {
  return false;
}

bool TCustomBorderedControl::DialogChar(char32_t) {
  return false;
}

TCustomBorderedControl& TCustomBorderedControl::Outermost() noexcept {
  // Follows fParent to the top of the tree, so a popup child still reaches its parent's outermost
  // ancestor.
  TCustomBorderedControl* c = this;
  while (c->fParent) c = c->fParent;
  return *c;
}

std::uint32_t TCustomBorderedControl::WindowDialogCode(WindowHandle, TVirtualKey key) {
  return DialogCode(key);
}

void TCustomBorderedControl::WindowCancelMode(WindowHandle, WindowHandle sender) {
  CancelMode(sender);
}

void TCustomBorderedControl::WindowFocusChanged(WindowHandle, bool focused, WindowHandle) {
  focused ? DoEnter() : DoExit();
}

void TCustomBorderedControl::WindowTimer(WindowHandle window, std::uintptr_t id) {
  // Any other timer id goes to Timer. The hint timer is one-shot: it is killed first, and the hint
  // shows only if the mouse still hovers over this window and GetHintInfo yields text at the
  // current cursor.
  if (id != kReservedTimers) {
    Timer(id);
    return;
  }
  fDesktop->KillTimer(window, id);
  if (fDesktop->HoverWindow() != window) return;
  platform::THintInfo info;
  if (!GetHintInfo(info, ScreenToClient(fDesktop->CursorPos())) || info.Text.empty()) return;
  // Created on the first hint and reused afterward.
  if (!fHintWindow) fHintWindow = std::make_unique<platform::THintWindow>(*fDesktop);
  fHintWindow->Show(info);
}

std::intptr_t TCustomBorderedControl::WindowMessage(WindowHandle, std::uint32_t message,
                                                    std::uintptr_t wParam, std::intptr_t lParam) {
  return WindowProc(message, wParam, lParam);
}

void TCustomBorderedControl::WindowResized(WindowHandle window) {
  // Reports for other windows are ignored. A change made elsewhere is copied back through
  // SetBounds, so layout and Resize still run.
  if (window != fHandle) return;
  // The control's own SetBounds has set the fields already; anything else
  // changed the window behind its back.
  const TRect b = fDesktop->GetBounds(window);
  if (b != BoundsRect()) SetBounds(b.Left, b.Top, b.Width(), b.Height());
}

// The cursor and map entry are cleared for whichever window is reported. fHandle is cleared and
// DestroyWnd runs only when the reported window is the current one.
void TCustomBorderedControl::WindowDestroyed(WindowHandle window) {
  platform::ScreenCursors().SetWindowCursor(window, crDefault);
  WindowControls().erase({fDesktop, window});
  if (window != fHandle) return;
  fHandle = 0;
  DestroyWnd();
}

void TCustomBorderedControl::SetCaption(std::string_view caption) {
  if (caption == fCaption) return;
  fCaption = caption;
  // An empty caption shows the component name, as in CreateParams.
  if (fHandle) fDesktop->SetCaption(fHandle, fCaption.empty() ? Name() : fCaption);
  TextChanged();
}

void TCustomBorderedControl::WindowSettingsChanged(WindowHandle window) {
  if (window == fHandle) SettingsChanged();
}

// --- location pair ------------------------------------------------------------------------------

TLocation::TLocation(int defaultX, int defaultY)
    : fX(defaultX), fY(defaultY), fDefaultX(defaultX), fDefaultY(defaultY) {}

// Each setter fires Changed only on a real change. SetXY fires once for both values; for example,
// moving from 1,1 to 2,2 gives one notice.
void TLocation::SetX(int value) {
  if (value == fX) return;
  fX = value;
  Changed();
}

void TLocation::SetY(int value) {
  if (value == fY) return;
  fY = value;
  Changed();
}

void TLocation::SetXY(int x, int y) {
  if (x == fX && y == fY) return;
  fX = x;
  fY = y;
  Changed();
}

void TLocation::Changed() {
  if (OnChange) OnChange(*this);
}

void TLocation::Assign(const TPersistent& source) {
  // Copying goes through SetXY, so a TLocation source gives at most one change notice. Any other
  // source type goes to the base class.
  if (const auto* other = dynamic_cast<const TLocation*>(&source)) {
    SetXY(other->fX, other->fY);
    return;
  }
  TPersistent::Assign(source);
}

void TLocation::WriteProperties(TStoredObject& out) const {
  // Only values that differ from their defaults are written, so an absent value reads back as its
  // default. For example, with defaults 0,0, the value 5,0 stores only X.
  if (fX != fDefaultX) out.Set("X", TStoredValue::Integer(fX));
  if (fY != fDefaultY) out.Set("Y", TStoredValue::Integer(fY));
}

bool TLocation::ReadProperty(std::string_view name, const TStoredValue& value) {
  // Values are checked against the 32-bit range before the cast. Names match as one letter in
  // either case, and any other name returns false.
  auto load = [&] { return static_cast<int>(LoadInteger(value, INT32_MIN, INT32_MAX)); };
  if (name.size() == 1 && (name[0] == 'X' || name[0] == 'x')) {
    SetX(load());
    return true;
  }
  if (name.size() == 1 && (name[0] == 'Y' || name[0] == 'y')) {
    SetY(load());
    return true;
  }
  return false;
}

// --- extended collection
// ---------------------------------------------------------------------------

void TExtendedCollection::Update(TCollectionItem* item) {
  // The base update runs first, then the owner if it implements IExtendedCollectionOwner, and then
  // OnChange.
  TOwnedCollection::Update(item);
  if (auto* owner = dynamic_cast<IExtendedCollectionOwner*>(GetOwner()))
    owner->CollectionChanged(*this, item);
  if (OnChange) OnChange(*this, item);
}

// --- popup menu
// ------------------------------------------------------------------------------------

int TPopupMenu::Popup(int screenX, int screenY) {
  // OnPopup runs before the entries are built, so it can still edit Items. An index outside Items
  // runs nothing but is still returned. The desktop comes from PopupComponent when it is set.
  if (OnPopup) OnPopup(*this);
  std::vector<platform::TMenuEntry> entries;
  entries.reserve(Items.size());
  for (const TMenuItemInfo& item : Items)
    entries.push_back({item.Caption, item.Enabled, item.Checked});
  platform::TDesktop& desktop =
      PopupComponent ? PopupComponent->Desktop() : platform::TDesktop::Current();
  const int chosen = platform::TrackPopupMenu(desktop, entries, {screenX, screenY});
  if (chosen >= 0 && chosen < static_cast<int>(Items.size())) {
    const auto onClick =
        Items[static_cast<std::size_t>(chosen)].OnClick;  // the handler may change Items
    if (onClick) onClick();
  }
  return chosen;
}

bool TPopupMenu::IsShortCut(TVirtualKey key, TShiftState shift) {
  // A zero shortcut never matches. The first enabled item that is not a separator and has the
  // wanted shortcut ends the search with true, even if it has no handler.
  const TShortCut wanted = ShortCut(key, shift);
  if (!wanted) return false;
  for (const TMenuItemInfo& item : Items) {
    if (item.ShortCut != wanted || !item.Enabled || item.Caption == "-") continue;
    const auto onClick = item.OnClick;  // the handler may change Items
    if (onClick) onClick();
    return true;
  }
  return false;
}

}  // namespace tarvo
