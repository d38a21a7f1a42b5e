/*
 * Exercises bordered controls on the test desktop that ControlsFixture provides; it makes and
 * paints the windows, and its screenshots, clock and mouse events drive the checks. Most tests
 * build trees of Probe controls, whose hooks append to a per-control log, so the order and count
 * of calls such as window creation, alignment, focus and cancel-mode can be compared as string
 * lists. Halves checks hint text, hint rectangles and cursors that differ per half of a control.
 * The last tests cover TLocation change notices and storage, extended-collection notices to an
 * owner and the thread check on SetBounds.
 */
#include "host/tvControls.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/tests/tvControlsFixture.h"
#include "platform/ui/WindowServices.h"

using namespace tarvo;
using namespace tarvo::platform;
using tarvo::testing::ControlsFixture;
using tarvo::testing::PixelIs;
using tarvo::testing::RegionIs;
using tarvo::testing::RGB;

namespace {

// A control that records its hooks and lets a test replace the align step.
class Probe : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "Probe"; }
  // One entry per hook call, in call order; tests clear it before the step they check so earlier
  // entries do not interfere.
  std::vector<std::string> log;
  // Counts Paint calls, so a test can tell whether a change caused a repaint.
  int paints = 0;
  bool reserveRight = false;  // AdjustClientRect keeps 20 pixels at the right free
  using TCustomBorderedControl::SetPopupChild;

 protected:
  // TComponent's Create and CreateUnowned factories need this to reach the protected constructor.
  friend class TComponent;
  explicit Probe(TComponent* owner) : TCustomBorderedControl(owner) {}
  // Records whether a handle exists while the hook runs; the tests expect "created:1", so the
  // window already exists here.
  void CreateWnd() override { log.push_back("created:" + std::to_string(HandleAllocated())); }
  // The tests expect "gone:0", so the handle is already released when this hook runs.
  void DestroyWnd() override { log.push_back("gone:" + std::to_string(HandleAllocated())); }
  void Paint() override {
    ++paints;
    TCustomBorderedControl::Paint();
  }
  void FontChanged() override {
    log.push_back("font");
    TCustomBorderedControl::FontChanged();
  }
  void AdjustClientRect(TRect& rect) override {
    if (reserveRight) rect.Right -= 20;
  }
  // Logs the child's name before delegating, so the log shows the order in which the parent places
  // its aligned children.
  void AlignStep(TCustomBorderedControl& child, TRect& rect) override {
    log.push_back("align:" + child.Name());
    TCustomBorderedControl::AlignStep(child, rect);
  }
  void CancelMode(WindowHandle sender) override {
    log.push_back("cancel");
    TCustomBorderedControl::CancelMode(sender);
  }
  void DoEnter() override { log.push_back("enter"); }
  void DoExit() override { log.push_back("exit"); }
};

class ControlsTest : public ControlsFixture {};

TEST_F(ControlsTest, BorderStylesSetTheClientAreaAndPaintTheFrame) {
  auto c = TComponent::CreateUnowned<Probe>();
  c->SetBounds(20, 30, 100, 60);
  c->SetColor(RGB(10, 200, 10));
  c->HandleNeeded();
  desktop.ProcessPaint();
  // With no border the client area equals the 100 by 60 bounds, and the whole screen rectangle
  // from (20,30) to (120,90) has the control's colour.
  EXPECT_EQ(c->ClientRect(), (TRect{0, 0, 100, 60}));
  auto shot = desktop.Screenshot();
  EXPECT_TRUE(RegionIs(*shot, {20, 30, 120, 90}, RGB(10, 200, 10)));

  struct Case {
    bool ctl3D;
    int inset;
    TColor outer;  // top-left pixel of the frame
  };
  // Each case gives the frame width on each side and the colour expected at the frame's outer
  // top-left corner.
  for (const Case& k :
       {Case{true, 2, ColorToRGB(clBtnShadow)}, Case{false, 1, ColorToRGB(clWindowFrame)}}) {
    SCOPED_TRACE(k.ctl3D ? "client edge" : "flat");
    c->SetCtl3D(k.ctl3D);
    c->SetBorderStyle(bsSingle);
    desktop.ProcessPaint();
    // For the client edge the inset is 2, giving a 96 by 56 client area whose origin is at screen
    // (22,32); the flat frame gives 98 by 58 at (21,31).
    EXPECT_EQ(c->ClientRect(), (TRect{0, 0, 100 - 2 * k.inset, 60 - 2 * k.inset}));
    EXPECT_EQ(c->ClientToScreen({0, 0}), (TPoint{20 + k.inset, 30 + k.inset}));
    shot = desktop.Screenshot();
    EXPECT_TRUE(PixelIs(*shot, 20, 30, k.outer));
    EXPECT_TRUE(PixelIs(*shot, 20 + k.inset, 30 + k.inset, RGB(10, 200, 10)));
    // Restores bsNone so the next case starts from a frameless control.
    c->SetBorderStyle(bsNone);
  }
}

TEST_F(ControlsTest, WindowsAreMadeParentFirstAndTheHookSeesTheHandle) {
  auto form = TComponent::CreateUnowned<Probe>();
  auto* child = TComponent::Create<Probe>(form.get());
  child->SetParent(form.get());
  EXPECT_FALSE(child->HandleAllocated());
  child->HandleNeeded();  // makes the parent's window first
  EXPECT_TRUE(form->HandleAllocated());
  // The child's window is placed under the form's window, not at top level.
  EXPECT_EQ(desktop.GetParent(child->Handle()), form->Handle());
  EXPECT_EQ(form->log, (std::vector<std::string>{"created:1"}));
  EXPECT_EQ(child->log, (std::vector<std::string>{"created:1"}));

  // A control placed into a parent that has a window gets one at once.
  auto* late = TComponent::Create<Probe>(form.get());
  late->SetParent(form.get());
  EXPECT_TRUE(late->HandleAllocated());

  // Freeing the parent's window takes the children's with it.
  form->DestroyHandle();
  EXPECT_FALSE(child->HandleAllocated());
  EXPECT_FALSE(late->HandleAllocated());
  // Making a control its own parent is refused with EComponentError.
  EXPECT_THROW(child->SetParent(child), EComponentError);
}

TEST_F(ControlsTest, DesignAndLoadingAreOffUnlessATestSetsThem) {
  auto c = TComponent::CreateUnowned<Probe>();
  EXPECT_FALSE(c->IsDesigning());
  EXPECT_FALSE(c->IsLoading());
  c->SetDesigning(true);
  c->SetLoading(true);
  EXPECT_TRUE(c->ControlState().Contains(csDesigning));
  EXPECT_TRUE(c->IsLoading());
  c->SetLoading(false);
  EXPECT_FALSE(c->IsLoading());
}

TEST_F(ControlsTest, AlignmentRunsThroughTheOverridableStep) {
  auto form = TComponent::CreateUnowned<Probe>();
  form->SetBounds(0, 0, 200, 100);
  form->reserveRight = true;
  auto make = [&](const char* name, TAlign align, int w, int h) {
    auto* c = TComponent::Create<Probe>(form.get());
    c->SetName(name);
    c->SetBounds(0, 0, w, h);
    c->SetParent(form.get());
    c->SetAlign(align);
    return c;
  };
  // Children are made in the order Client, Top, Left, Bottom, yet the log below expects Top,
  // Bottom, Left, Client, so placement follows the align kind, not creation order.
  Probe* client = make("Client", alClient, 10, 10);
  Probe* top = make("Top", alTop, 10, 15);
  Probe* left = make("Left", alLeft, 30, 10);
  Probe* bottom = make("Bottom", alBottom, 10, 5);
  form->log.clear();
  form->Realign();
  EXPECT_EQ(form->log,
            (std::vector<std::string>{"align:Top", "align:Bottom", "align:Left", "align:Client"}));
  // reserveRight leaves 180 of the 200 pixels. Top takes {0,0,180,15}, Bottom then takes the last
  // 5 rows, Left takes 30 columns of the remaining band from 15 to 95, and Client gets what
  // remains.
  EXPECT_EQ(top->BoundsRect(), (TRect{0, 0, 180, 15}));
  EXPECT_EQ(bottom->BoundsRect(), (TRect{0, 95, 180, 100}));
  EXPECT_EQ(left->BoundsRect(), (TRect{0, 15, 30, 95}));
  EXPECT_EQ(client->BoundsRect(), (TRect{30, 15, 180, 95}));

  // A resize realigns; a hidden child takes no room.
  left->SetVisible(false);
  form->SetBounds(0, 0, 300, 200);
  // At 300 by 200 the free width is 280, and Bottom's 5 rows end the band at 195; with Left
  // hidden, Client starts at x 0.
  EXPECT_EQ(client->BoundsRect(), (TRect{0, 15, 280, 195}));
}

TEST_F(ControlsTest, PopupChildrenHaveTopLevelWindowsThatGoWithTheParents) {
  auto form = TComponent::CreateUnowned<Probe>();
  form->SetBounds(20, 20, 200, 100);
  auto* panel = TComponent::Create<Probe>(form.get());
  panel->SetName("Panel");
  panel->SetBounds(0, 0, 10, 10);
  panel->SetParent(form.get());
  panel->SetAlign(alClient);
  auto* popup = TComponent::Create<Probe>(form.get());
  popup->SetName("Popup");
  popup->SetPopupChild(true);
  popup->SetTabStop(true);
  // For a pop-up child these bounds are screen coordinates, which is why ClientToScreen({1,2})
  // gives (301,52) even before any window exists.
  popup->SetBounds(300, 50, 40, 30);  // screen coordinates
  popup->SetColor(RGB(1, 2, 3));
  popup->SetAlign(alTop);
  popup->SetParent(panel);
  auto* sibling = TComponent::Create<Probe>(form.get());
  sibling->SetName("Sibling");
  sibling->SetBounds(0, 0, 10, 10);
  sibling->SetParent(panel);
  sibling->SetAlign(alTop);
  EXPECT_EQ(popup->ClientToScreen({1, 2}), (TPoint{301, 52})) << "without a window";
  form->HandleNeeded();

  // Alignment leaves the pop-up child out: the sibling takes the top.
  panel->log.clear();
  panel->Realign();
  // Only Sibling passes through the align step, so the pop-up keeps its own bounds though its
  // align is alTop.
  EXPECT_EQ(panel->log, (std::vector<std::string>{"align:Sibling"}));
  EXPECT_EQ(sibling->BoundsRect(), (TRect{0, 0, 200, 10}));
  EXPECT_EQ(popup->BoundsRect(), (TRect{300, 50, 340, 80}));

  // Its window is top-level, topmost, owned by the parent's, in screen bounds.
  const WindowHandle w = popup->Handle();
  EXPECT_EQ(desktop.GetParent(w), 0u);
  EXPECT_EQ(desktop.GetOwner(w), panel->Handle());
  // Being last in the top-level list is how the test checks the window is topmost.
  EXPECT_EQ(desktop.TopLevelWindows().back(), w);
  const TWindowStyle style = desktop.GetStyle(w);
  EXPECT_TRUE(style & wsTopmost);
  EXPECT_TRUE(style & wsNoActivate);
  EXPECT_TRUE(style & wsPopup);
  // SetTabStop(true) above does not carry wsTabStop onto the pop-up's window.
  EXPECT_FALSE(style & wsTabStop);
  EXPECT_EQ(desktop.GetWindowRect(w), (TRect{300, 50, 340, 80}));
  EXPECT_EQ(popup->ClientToScreen({1, 2}), (TPoint{301, 52}));
  EXPECT_EQ(popup->ScreenToClient({301, 52}), (TPoint{1, 2}));
  desktop.ProcessPaint();
  // (310,60) lies inside the pop-up's screen rectangle {300,50,340,80}.
  EXPECT_TRUE(PixelIs(*desktop.Screenshot(), 310, 60, RGB(1, 2, 3)));

  // A press on it is handled there without activating it or taking the focus.
  sibling->SetFocus();
  int clicks = 0;
  popup->OnClick = [&](TCustomBorderedControl&) { ++clicks; };
  desktop.MouseDown({310, 60}, mbLeft);
  desktop.MouseUp({310, 60}, mbLeft);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(sibling->Focused());
  // The click reaches OnClick while focus stays on Sibling and the form stays the active window.
  EXPECT_EQ(desktop.GetActiveWindow(), form->Handle());

  // The parent's window takes it along, and a new one brings it back.
  popup->log.clear();
  panel->DestroyHandle();
  EXPECT_FALSE(popup->HandleAllocated());
  // Destroying the panel's window also destroys the pop-up's, and its DestroyWnd hook runs once.
  EXPECT_EQ(popup->log, (std::vector<std::string>{"gone:0"}));
  EXPECT_FALSE(desktop.IsWindow(w));
  panel->HandleNeeded();
  EXPECT_TRUE(popup->HandleAllocated());
  EXPECT_EQ(desktop.GetOwner(popup->Handle()), panel->Handle());
  // So does the window of anything holding the parent.
  form->DestroyHandle();
  EXPECT_FALSE(popup->HandleAllocated());
  // Destroying the form's window leaves no top-level windows, the pop-up's included.
  EXPECT_EQ(desktop.TopLevelWindows(), std::vector<WindowHandle>{});

  // Back to a plain child: a window inside the parent at client coordinates.
  popup->SetPopupChild(false);
  popup->SetAlign(alNone);
  popup->SetBounds(5, 50, 40, 30);
  form->HandleNeeded();
  EXPECT_EQ(desktop.GetParent(popup->Handle()), panel->Handle());
  // As a plain child its bounds are relative to the panel, which fills the form at (20,20), so
  // client (0,0) maps to (25,70).
  EXPECT_EQ(popup->ClientToScreen({0, 0}), (TPoint{25, 70}));
}

TEST_F(ControlsTest, FontAndColourChangesRepaint) {
  auto c = TComponent::CreateUnowned<Probe>();
  c->SetBounds(0, 0, 50, 50);
  c->HandleNeeded();
  desktop.ProcessPaint();
  const int painted = c->paints;
  c->Font().SetSize(12);
  EXPECT_EQ(c->log.back(), "font");
  desktop.ProcessPaint();
  // A real font change sends FontChanged and leads to exactly one repaint.
  EXPECT_EQ(c->paints, painted + 1);
  c->Font().SetSize(12);  // no change: no notice
  c->SetColor(c->Color());
  // Setting an unchanged font size or colour invalidates nothing, so the paint pass repaints no
  // window.
  EXPECT_EQ(desktop.ProcessPaint(), 0);
  EXPECT_EQ(c->Canvas().Font().Height, -16);  // measuring canvas follows the font
}

TEST_F(ControlsTest, PopupMenuIsForgottenWhenFreedAndShowsThroughTheMenuService) {
  auto c = TComponent::CreateUnowned<Probe>();
  auto menu = TComponent::CreateUnowned<TPopupMenu>();
  c->SetPopupMenu(menu.get());
  EXPECT_EQ(c->PopupMenu(), menu.get());
  int clicked = 0;
  menu->Items = {{"Copy", true, false, [&] { ++clicked; }},
                 {"-", true, false, {}},
                 {"Paste", false, false, {}}};
  std::vector<std::string> seen;
  // The tracker replaces the menu service for this test and records each caption, marking disabled
  // entries, and the popup point; the previous tracker is put back right after Popup.
  auto previous = SetMenuTracker([&](TDesktop&, const std::vector<TMenuEntry>& entries, TPoint p) {
    for (const TMenuEntry& e : entries) seen.push_back(e.Caption + (e.Enabled ? "" : "(off)"));
    seen.push_back(std::to_string(p.X) + "," + std::to_string(p.Y));
    return 0;
  });
  EXPECT_EQ(menu->Popup(5, 6), 0);
  SetMenuTracker(previous);
  // The tracker returned 0 and the Copy action then ran once, so the returned value picks the
  // entry whose action runs.
  EXPECT_EQ(clicked, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"Copy", "-", "Paste(off)", "5,6"}));
  menu.reset();
  // Freeing the menu clears the control's reference to it.
  EXPECT_EQ(c->PopupMenu(), nullptr);
}

TEST_F(ControlsTest, ClicksFocusAndCancelModeReachTheControls) {
  auto form = TComponent::CreateUnowned<Probe>();
  form->SetBounds(0, 0, 300, 200);
  auto* a = TComponent::Create<Probe>(form.get());
  a->SetBounds(10, 10, 50, 50);
  a->SetParent(form.get());
  auto* b = TComponent::Create<Probe>(form.get());
  b->SetBounds(100, 10, 50, 50);
  b->SetParent(form.get());
  int clicks = 0, doubles = 0;
  b->OnClick = [&](TCustomBorderedControl&) { ++clicks; };
  b->OnDblClick = [&](TCustomBorderedControl&) { ++doubles; };
  form->HandleNeeded();
  a->SetFocus();
  EXPECT_TRUE(a->Focused());
  a->log.clear();
  desktop.MouseDown({120, 20}, mbLeft);
  // A left press on b captures the mouse for b.
  EXPECT_TRUE(b->MouseCapture());  // a left press captures
  desktop.MouseUp({120, 20}, mbLeft);
  desktop.MouseDown({120, 20}, mbLeft);
  desktop.MouseUp({120, 20}, mbLeft);
  // Every press elsewhere cancels the focused control's mode.
  EXPECT_EQ(a->log, (std::vector<std::string>{"cancel", "cancel"}));
  // Two quick presses on b count as one click and one double click; the second release is not a
  // click.
  EXPECT_EQ(clicks, 1);  // the release after a double click is not a click
  EXPECT_EQ(doubles, 1);
  // Released outside: no click.
  desktop.AdvanceTime(1000);
  desktop.MouseDown({120, 20}, mbLeft);
  desktop.MouseUp({250, 150}, mbLeft);
  // The clock is moved on before this press, and releasing outside b gives no click.
  EXPECT_EQ(clicks, 1);

  b->SetFocus();
  // Moving focus calls DoExit on a and DoEnter on b.
  EXPECT_EQ(a->log.back(), "exit");
  EXPECT_EQ(b->log.back(), "enter");
  b->SetVisible(false);
  // A hidden control cannot take the focus.
  EXPECT_THROW(b->SetFocus(), EComponentError);
}

// A control whose left and right halves have their own hints and cursors.
class Halves : public TCustomBorderedControl {
 protected:
  friend class TComponent;
  explicit Halves(TComponent* owner) : TCustomBorderedControl(owner) {}
  // After the base check passes, the hint text and the cursor rectangle depend on which half of
  // the width holds p. For the 100-wide control at (100,100) in the test, the left rectangle is
  // {100,100,150,140}.
  bool GetHintInfo(THintInfo& info, TPoint p) override {
    if (!TCustomBorderedControl::GetHintInfo(info, p)) return false;
    const bool left = p.X < Width() / 2;
    info.Text = left ? "left" : "right";
    const TPoint o = ClientToScreen({0, 0});
    info.CursorRect = left ? TRect{o.X, o.Y, o.X + Width() / 2, o.Y + Height()}
                           : TRect{o.X + Width() / 2, o.Y, o.X + Width(), o.Y + Height()};
    return true;
  }
  // Client x under half the width gives the hand cursor, otherwise the split cursor.
  TCursor GetCursorAt(int x, int) override { return x < Width() / 2 ? crHandPoint : crHSplit; }
};

TEST_F(ControlsTest, HintsShowAfterAPauseFollowTheCursorRectangleAndCursorsFollowTheMouse) {
  auto c = TComponent::CreateUnowned<Halves>();
  c->SetBounds(100, 100, 100, 40);
  c->SetHint("unused");
  c->SetShowHint(true);
  c->HandleNeeded();
  desktop.MouseMove({120, 110});
  EXPECT_EQ(ScreenCursors().CurrentCursor(desktop), crHandPoint);
  // Ten ticks before the pause no hint window exists yet; it appears when the full pause has
  // passed.
  desktop.AdvanceTime(TCustomBorderedControl::kHintPause - 10);
  EXPECT_EQ(c->HintWindow(), nullptr);
  desktop.AdvanceTime(10);
  ASSERT_NE(c->HintWindow(), nullptr);
  EXPECT_TRUE(c->HintWindow()->IsShowing());
  EXPECT_EQ(c->HintWindow()->Text(), "left");

  // (125,112) is still inside the left cursor rectangle, so the shown hint stays.
  desktop.MouseMove({125, 112});  // still in the rectangle: the hint stays
  EXPECT_TRUE(c->HintWindow()->IsShowing());
  // (180,112) lies in the right half, so the hint hides and a new full pause is needed before
  // "right" shows.
  desktop.MouseMove({180, 112});  // the other half: a new wait, a new text
  EXPECT_EQ(ScreenCursors().CurrentCursor(desktop), crHSplit);
  EXPECT_FALSE(c->HintWindow()->IsShowing());
  desktop.AdvanceTime(TCustomBorderedControl::kHintPause);
  EXPECT_EQ(c->HintWindow()->Text(), "right");

  desktop.MouseMove({400, 400});  // leaving the control hides it
  EXPECT_FALSE(c->HintWindow()->IsShowing());
  EXPECT_EQ(ScreenCursors().CurrentCursor(desktop), crDefault);
  c->SetShowHint(false);
  desktop.MouseMove({120, 110});
  desktop.AdvanceTime(2000);
  // With ShowHint off no hint shows, even after a long wait over the control.
  EXPECT_FALSE(c->HintWindow()->IsShowing());
}

TEST_F(ControlsTest, LocationRaisesOneNoticePerRealChangeAndStoresOnlyChangedValues) {
  TLocation loc(-1, -1);
  int notices = 0;
  loc.OnChange = [&](TPersistent&) { ++notices; };
  loc.SetX(-1);
  EXPECT_EQ(notices, 0);
  loc.SetX(17);
  loc.SetY(17);
  loc.SetXY(17, 17);
  // SetX(-1) and SetXY(17,17) change nothing and raise no notice; only SetX(17) and SetY(17) do.
  EXPECT_EQ(notices, 2);
  TStoredObject out;
  TLocation other(-1, -1);
  other.SetY(4);
  other.WriteProperties(out);
  // X still equals its constructed value of -1, so it is not written.
  EXPECT_FALSE(out.Contains("X"));
  EXPECT_EQ(out.Find("Y")->AsInteger(), 4);
  loc.Assign(other);
  // Assign changes both coordinates yet raises a single notice.
  EXPECT_EQ(notices, 3);
  EXPECT_EQ(loc.X(), -1);
  EXPECT_EQ(loc.Y(), 4);
  TLocation read(0, 0);
  read.ReadProperties(out);
  EXPECT_EQ(read.Y(), 4);
  TStoredObject bad;
  bad.Set("Z", TStoredValue::Integer(1));
  // Reading an unknown key or a string value for X raises EReadError.
  EXPECT_THROW(read.ReadProperties(bad), EReadError);
  TStoredObject wrongKind;
  wrongKind.Set("X", TStoredValue::String("1"));
  EXPECT_THROW(read.ReadProperties(wrongKind), EReadError);
}

class Param : public TCollectionItem {
 public:
  const char* ClassName() const override { return "Param"; }
  void SetValue(int v) {
    value = v;
    // Notifies the collection that this item changed, which the owner sees as an "item" notice.
    Changed(false);
  }
  int value = 0;
};

class Owner : public TPersistent, public IExtendedCollectionOwner {
 public:
  void CollectionChanged(TExtendedCollection&, TCollectionItem* item) override {
    seen.push_back(item ? "item" : "all");
  }
  std::vector<std::string> seen;
};

TEST_F(ControlsTest, ExtendedCollectionTellsItsOwnerWithTheItemOrWithout) {
  Owner owner;
  TExtendedCollectionOf<Param> params(&owner);
  std::vector<std::string> events;
  params.OnChange = [&](TCollection&, TCollectionItem* item) {
    events.push_back(item ? "item" : "all");
  };
  Param* p = params.AddItem();
  p->SetValue(3);
  params.BeginUpdate();
  p->SetValue(4);
  params.AddItem();
  params.EndUpdate();
  params.Delete(0);
  // Adding an item and deleting one each give "all", a single SetValue gives "item", and the
  // changes made between BeginUpdate and EndUpdate arrive as one "all".
  EXPECT_EQ(owner.seen, (std::vector<std::string>{"all", "item", "all", "all"}));
  EXPECT_EQ(events, owner.seen);
  EXPECT_EQ(params.GetOwner(), &owner);
}

}  // namespace

TEST_F(ControlsTest, CallsFromAnotherThreadAreRefusedInCheckedBuilds) {
  // Tests can only check the thread rule when the build enables the check.
  if (!platform::kThreadChecks)
    GTEST_SKIP() << "thread rules are checked under the sanitizer presets only";
  auto c = TComponent::CreateUnowned<Probe>();
  const int width = c->Width();
  std::string thrown;
  std::thread([&] {
    try {
      c->SetBounds(1, 2, 3, 4);
    } catch (const std::logic_error& e) {
      thrown = e.what();
    }
  }).join();
  EXPECT_NE(thrown.find("TCustomBorderedControl::SetBounds called on the wrong thread"),
            std::string::npos)
      << thrown;
  // The refused call leaves the width unchanged.
  EXPECT_EQ(c->Width(), width);
}
