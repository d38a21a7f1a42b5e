// The lookup combo and its bases, driven through the headless desktop.
#include "grid/MdsLookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/tests/tvControlsFixture.h"
#include "platform/ui/Themes.h"
#include "platform/ui/WindowServices.h"

using namespace tarvo;
using namespace tarvo::platform;
using tarvo::testing::ControlsFixture;

namespace {

// --- combo edit base ------------------------------------------------------------------

// A combo edit that records the protocol and can have a pop-up child of its
// own (a stand-in for its list).
class ProbeCombo : public TCustomTarvoComboEdit {
 public:
  std::vector<std::string> log;
  bool available = true;
  bool ListAvailable() override { return available; }
  void DropDown() override {
    log.push_back("drop");
    fIsDropped = true;
  }
  void CloseUp(bool accept) override {
    if (!fIsDropped) return;
    log.push_back(accept ? "close:accept" : "close");
    fIsDropped = false;
  }
  using TCustomTarvoComboEdit::UpdateButtonStatus;

 protected:
  friend class TComponent;
  explicit ProbeCombo(TComponent* owner) : TCustomTarvoComboEdit(owner) {}
};

class PopupProbe : public TCustomBorderedControl {
 public:
  using TCustomBorderedControl::SetPopupChild;

 protected:
  friend class TComponent;
  explicit PopupProbe(TComponent* owner) : TCustomBorderedControl(owner) {}
};

class ComboEditTest : public ControlsFixture {
 protected:
  void SetUp() override {
    ControlsFixture::SetUp();
    form = TComponent::CreateUnowned<PopupProbe>();
    form->SetBounds(0, 0, 400, 300);
    combo = TComponent::Create<ProbeCombo>(form.get());
    combo->SetParent(form.get());
    combo->SetBounds(20, 20, 150, 22);
    other = TComponent::Create<TEdit>(form.get());
    other->SetParent(form.get());
    other->SetBounds(20, 100, 150, 22);
    form->HandleNeeded();
  }
  void TearDown() override { SetVisualStylesEnabled(true); }
  TPoint ButtonCentre() {
    const TRect r = combo->CalcDropRect();
    return combo->ClientToScreen({(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2});
  }
  void Click(TPoint p) {
    desktop.AdvanceTime(1000);  // never a double click
    desktop.MouseDown(p, mbLeft);
    desktop.MouseUp(p, mbLeft);
  }
  TComponentPtr<PopupProbe> form;
  ProbeCombo* combo = nullptr;
  TEdit* other = nullptr;
};

TEST_F(ComboEditTest, ButtonAndTextShareTheClientArea) {
  const int bw = desktop.GetSystemMetric(SM_CXVSCROLL);
  const int cw = combo->ClientWidth(), ch = combo->ClientHeight();
  EXPECT_EQ(combo->CalcDropRect(), (TRect{cw - bw + 1, -1, cw + 1, ch + 1}));
  EXPECT_EQ(combo->CalcEditRect(), (TRect{0, 0, cw - bw, ch}));
  EXPECT_EQ(combo->Button().BoundsRect(), combo->CalcDropRect());
  EXPECT_EQ(combo->FormattingRect(), combo->CalcEditRect());
  EXPECT_FALSE(combo->Button().TabStop());
  // Right-to-left reading puts the button at the left.
  combo->SetRightToLeft(true);
  EXPECT_EQ(combo->Button().BoundsRect(), (TRect{-1, -1, bw, ch + 1}));
  EXPECT_EQ(combo->FormattingRect(), (TRect{bw, 0, cw, ch}));
  combo->SetRightToLeft(false);
  // Resizing moves the button along.
  combo->SetWidth(200);
  EXPECT_EQ(combo->Button().Left(), combo->ClientWidth() - bw + 1);
  // The button is enabled only while a list is available.
  combo->available = false;
  combo->UpdateButtonStatus();
  EXPECT_FALSE(combo->Button().Enabled());
  combo->available = true;
  combo->SetText("x");  // every text change updates it
  EXPECT_TRUE(combo->Button().Enabled());
}

TEST_F(ComboEditTest, TheButtonAndAltArrowsToggleTheList) {
  Click(ButtonCentre());
  EXPECT_TRUE(combo->Focused());  // the click focuses the edit first
  EXPECT_TRUE(combo->IsDropped());
  Click(ButtonCentre());
  desktop.KeyDown(VK_DOWN, ssAlt);
  desktop.KeyDown(VK_UP, ssAlt);
  EXPECT_EQ(combo->log, (std::vector<std::string>{"drop", "close", "drop", "close"}));
  // Dialog codes: arrows and characters; all keys only while dropped.
  EXPECT_EQ(desktop.QueryDialogCode(combo->Handle(), VK_TAB) & DLGC_WANTALLKEYS, 0u);
  EXPECT_NE(desktop.QueryDialogCode(combo->Handle(), VK_LEFT) & DLGC_WANTARROWS, 0u);
  combo->DropDown();
  EXPECT_NE(desktop.QueryDialogCode(combo->Handle(), VK_TAB) & DLGC_WANTALLKEYS, 0u);
  // Enter, Tab and line feed never reach the edit.
  std::vector<char32_t> seen;
  combo->OnKeyPress = [&](TCustomBorderedControl&, char32_t& ch) { seen.push_back(ch); };
  desktop.Chars("a\r\t\nb");
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', 0, 0, 0, U'b'}));
}

TEST_F(ComboEditTest, FocusLossAndForeignCancelModeCloseTheListOwnPartsDoNot) {
  auto* list = TComponent::Create<PopupProbe>(combo);
  list->SetPopupChild(true);
  list->SetParent(combo);
  list->SetBounds(300, 300, 50, 50);  // screen coordinates
  list->HandleNeeded();
  combo->SetFocus();
  combo->DropDown();
  // A press on its own pop-up child cancels modes but keeps the list.
  Click({320, 320});
  EXPECT_TRUE(combo->IsDropped());
  // A cancel-mode naming another control closes it.
  desktop.SendCancelMode(combo->Handle(), other->Handle());
  EXPECT_FALSE(combo->IsDropped());
  // So does losing the focus.
  combo->DropDown();
  EXPECT_TRUE(combo->IsFocused());
  other->SetFocus();
  EXPECT_FALSE(combo->IsFocused());
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_EQ(combo->log, (std::vector<std::string>{"drop", "close", "drop", "close"}));
}

TEST_F(ComboEditTest, TheButtonShowsFourStatesInBothLooks) {
  TTarvoComboButton& button = combo->Button();
  const TPoint centre = ButtonCentre();
  auto picture = [&]() {
    desktop.ProcessPaint();
    return button.Snapshot();
  };
  for (bool themed : {true, false}) {
    SCOPED_TRACE(themed ? "themed" : "classic");
    SetVisualStylesEnabled(themed);
    desktop.MouseMove({300, 250});
    button.Invalidate();
    EXPECT_EQ(button.State(), tsNormal);
    auto normal = picture();
    // Hot over the edit that owns it, and over itself.
    desktop.MouseMove(combo->ClientToScreen({5, 5}));
    EXPECT_EQ(button.State(), tsHot);
    desktop.MouseMove(centre);
    EXPECT_EQ(button.State(), tsHot);
    auto hot = picture();
    // Pressed while held inside; leaving with the button held lets it go.
    desktop.MouseDown(centre, mbLeft);
    EXPECT_EQ(button.State(), tsPressed);
    auto pressed = picture();
    desktop.MouseMove({300, 250}, ssLeft);
    EXPECT_NE(button.State(), tsPressed);
    desktop.MouseMove(centre, ssLeft);
    EXPECT_EQ(button.State(), tsPressed);
    desktop.MouseUp(centre, mbLeft);
    EXPECT_NE(button.State(), tsPressed);
    combo->CloseUp(false);
    combo->SetEnabled(false);
    EXPECT_EQ(button.State(), tsDisabled);
    auto disabled = picture();
    combo->SetEnabled(true);
    ASSERT_TRUE(normal && hot && pressed && disabled);
    auto differ = [](const TPixelImage& a, const TPixelImage& b) {
      for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
          if (a.Pixel(x, y) != b.Pixel(x, y)) return true;
      return false;
    };
    EXPECT_TRUE(differ(*normal, *pressed));
    EXPECT_TRUE(differ(*normal, *disabled));
    if (themed) {
      EXPECT_TRUE(differ(*normal, *hot));
    }
  }
  // Flat classic: a one-pixel frame instead of the raised edges.
  SetVisualStylesEnabled(false);
  auto raised = picture();
  button.SetFlat(true);
  auto flat = picture();
  EXPECT_NE(raised->Pixel(0, 0), flat->Pixel(0, 0));
}

}  // namespace
