// Context-menu requests and menu shortcuts, driven through the desktop's
// mouse and keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/tests/tvControlsFixture.h"
#include "host/tvControls.h"
#include "platform/ui/WindowServices.h"

using namespace tarvo;
using namespace tarvo::platform;
using tarvo::testing::ControlsFixture;

namespace {

// Records every context request; swallow = true handles it before the base.
class Requester : public TCustomBorderedControl {
 public:
  std::vector<TPoint> requests;
  bool swallow = false;

 protected:
  friend class TComponent;
  explicit Requester(TComponent* owner) : TCustomBorderedControl(owner) {}
  void DoContextPopup(TPoint pos, bool& handled) override {
    requests.push_back(pos);
    if (swallow) handled = true;
    TCustomBorderedControl::DoContextPopup(pos, handled);
  }
};

class MenuTest : public ControlsFixture {
 protected:
  void SetUp() override {
    ControlsFixture::SetUp();
    previous = SetMenuTracker([this](TDesktop&, const std::vector<TMenuEntry>& entries, TPoint p) {
      shown.push_back(entries.at(0).Caption + "@" + std::to_string(p.X) + "," +
                      std::to_string(p.Y));
      return -1;
    });
  }
  void TearDown() override { SetMenuTracker(previous); }
  std::vector<std::string> shown;
  TMenuTracker previous;
};

TEST_F(MenuTest, RightReleaseAndMenuKeysRequestTheContextMenu) {
  auto form = TComponent::CreateUnowned<Requester>();
  form->SetBounds(0, 0, 300, 200);
  auto* c = TComponent::Create<Requester>(form.get());
  c->SetBounds(40, 30, 100, 80);
  c->SetParent(form.get());
  form->HandleNeeded();
  c->SetFocus();

  // No menu: the request is still made, nothing shows.
  desktop.MouseDown({50, 40}, mbRight);
  desktop.MouseUp({50, 40}, mbRight);
  EXPECT_EQ(c->requests, (std::vector<TPoint>{{10, 10}}));
  EXPECT_TRUE(shown.empty());

  auto menu = TComponent::CreateUnowned<TPopupMenu>();
  menu->Items = {{"Copy", true, false, {}}};
  c->SetPopupMenu(menu.get());
  desktop.AdvanceTime(1000);
  desktop.MouseDown({60, 45}, mbRight);
  desktop.MouseUp({60, 45}, mbRight);
  EXPECT_EQ(menu->PopupComponent, c);
  desktop.AdvanceTime(1000);
  desktop.MouseDown({60, 45}, mbLeft);  // the left button asks for nothing
  desktop.MouseUp({60, 45}, mbLeft);
  // The keys ask at (-1, -1); the menu shows at the client origin.
  desktop.KeyDown(VK_APPS);
  desktop.KeyDown(VK_F10, ssShift);
  desktop.KeyDown(VK_F10);                    // F10 alone is no request
  desktop.KeyDown(VK_F10, ssCtrl | ssShift);  // nor with Ctrl
  EXPECT_EQ(c->requests, (std::vector<TPoint>{{10, 10}, {20, 15}, {-1, -1}, {-1, -1}}));
  EXPECT_EQ(shown, (std::vector<std::string>{"Copy@60,45", "Copy@40,30", "Copy@40,30"}));

  // A key taken by KeyDown, or a request handled by an override, shows nothing.
  c->OnKeyDown = [](TCustomBorderedControl&, TVirtualKey& key, TShiftState) { key = 0; };
  desktop.KeyDown(VK_APPS);
  c->OnKeyDown = nullptr;
  c->swallow = true;
  desktop.KeyDown(VK_APPS);
  EXPECT_EQ(c->requests.size(), 5u);
  EXPECT_EQ(shown.size(), 3u);
  EXPECT_TRUE(form->requests.empty());
}

TEST_F(MenuTest, ShortcutsRunTheirItemsBeforeKeyDownNearestMenuFirst) {
  auto form = TComponent::CreateUnowned<Requester>();
  form->SetBounds(0, 0, 300, 200);
  auto* c = TComponent::Create<Requester>(form.get());
  c->SetBounds(40, 30, 100, 80);
  c->SetParent(form.get());
  form->HandleNeeded();
  c->SetFocus();
  std::vector<std::string> ran, keys;
  c->OnKeyDown = [&](TCustomBorderedControl&, TVirtualKey& key, TShiftState shift) {
    keys.push_back(std::to_string(key) + "/" + std::to_string(shift));
  };
  auto own = TComponent::CreateUnowned<TPopupMenu>();
  auto outer = TComponent::CreateUnowned<TPopupMenu>();
  own->Items = {{"-", true, false, [&] { ran.push_back("separator"); }, ShortCut('S', ssCtrl)},
                {"Off", false, false, [&] { ran.push_back("off"); }, ShortCut('D', ssCtrl)},
                {"Copy", true, false, [&] { ran.push_back("copy"); }, ShortCut('C', ssCtrl)},
                {"Copy2", true, false, [&] { ran.push_back("copy2"); }, ShortCut('C', ssCtrl)}};
  outer->Items = {
      {"Copy", true, false, [&] { ran.push_back("outer copy"); }, ShortCut('C', ssCtrl)},
      {"Del", true, false, [&] { ran.push_back("outer del"); }, ShortCut(VK_DELETE, 0)},
      {"Off", true, false, [&] { ran.push_back("outer off"); }, ShortCut('D', ssCtrl)}};
  c->SetPopupMenu(own.get());
  form->SetPopupMenu(outer.get());

  desktop.KeyDown('C', ssCtrl);            // the control's own menu, first matching item
  desktop.KeyDown('C', ssCtrl | ssShift);  // other modifiers: no shortcut
  desktop.KeyDown(VK_DELETE);              // the parent's menu
  desktop.KeyDown('D', ssCtrl);            // a disabled item passes to the parent's
  desktop.KeyDown('S', ssCtrl);            // a separator is never a shortcut
  EXPECT_EQ(ran, (std::vector<std::string>{"copy", "outer del", "outer off"}));
  EXPECT_EQ(keys,
            (std::vector<std::string>{std::to_string('C') + "/" + std::to_string(ssCtrl | ssShift),
                                      std::to_string('S') + "/" + std::to_string(ssCtrl)}));
  // Asked directly, without a window.
  EXPECT_FALSE(own->IsShortCut(0, 0));
  EXPECT_TRUE(outer->IsShortCut(VK_DELETE, 0));
  EXPECT_FALSE(outer->IsShortCut(VK_DELETE, ssAlt));
  EXPECT_EQ(ran.back(), "outer del");
}

}  // namespace
