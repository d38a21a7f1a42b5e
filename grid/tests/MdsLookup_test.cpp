// The lookup combo and its bases, driven through the headless desktop.
#include "grid/MdsLookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/tests/tvControlsFixture.h"
#include "host/tvData.h"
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

// --- lookup combo ---------------------------------------------------------------------

// A table of securities (ID, CODE, NAME, PRICE) in a view ordered by CODE:
// AAPL 1, ABB 2, BMW 3, GAZP 4, then Z00 .. Z15 (ids 100 ..).
class LookupTest : public ControlsFixture {
 protected:
  void SetUp() override {
    ControlsFixture::SetUp();
    id = table.GetColumns().Add("ID", mtcInt32);
    code = table.GetColumns().Add("CODE", mtcString);
    name = table.GetColumns().Add("NAME", mtcString);
    price = table.GetColumns().Add("PRICE", mtcDouble);
    Add(3, "BMW", "BMW AG", 3.5);
    Add(1, "AAPL", "Apple", 1.25);
    Add(4, "GAZP", "Gazprom", 160.5);
    Add(2, "ABB", "ABB Ltd", 20);
    for (int i = 0; i < 16; ++i) {
      std::string c = "Z" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      Add(100 + i, c.c_str(), ("Zed " + std::to_string(i)).c_str(), i);
    }
    view.SetOrderBy("CODE");
    view.Open();
    form = TComponent::CreateUnowned<PopupProbe>();
    form->SetBounds(0, 0, 400, 300);
    combo = TComponent::Create<TMdsLookupCombo>(form.get());
    combo->SetParent(form.get());
    combo->SetBounds(20, 20, 150, 22);
    other = TComponent::Create<TEdit>(form.get());
    other->SetParent(form.get());
    other->SetBounds(20, 200, 150, 22);
    form->HandleNeeded();
    combo->SetListSource(&view);
    combo->SetKeyField("ID");
    combo->SetListFields("CODE;NAME");
    combo->OnChange = [this](TCustomBorderedControl&) { ++changes; };
    combo->OnCloseUp = [this](TCustomMdsLookupCombo&, bool accept) { closes.push_back(accept); };
  }
  void Add(int i, const char* c, const char* n, double p) {
    auto r = table.NewRow();
    r->SetDataC(id, i);
    r->SetDataC(code, c);
    r->SetDataC(name, n);
    r->SetDataC(price, p);
    table.Append(std::move(r));
  }
  int Key() const {
    const Variant k = combo->KeyValue();
    return k.IsEmptyOrNull() ? -1 : static_cast<int>(k.AsInt64());
  }
  TMdsPopupGrid& Popup() { return combo->PopupGrid(); }

  TMdsTable table{"SECS"};
  TMdsColumn *id = nullptr, *code = nullptr, *name = nullptr, *price = nullptr;
  TMdsView view{&table};
  TComponentPtr<PopupProbe> form;
  TMdsLookupCombo* combo = nullptr;
  TEdit* other = nullptr;
  int changes = 0;
  std::vector<bool> closes;
};

TEST_F(LookupTest, ValueAndTextFollowTheListSettingsAndTheStyle) {
  struct Case {
    const char* name;
    const char* listFields;
    int listIndex;
    TMdsLookupComboStyle style;
    int key;
    const char* text;
    int row;  // RowIndex
    TEditAlignment alignment;
  };
  const Case cases[] = {
      {"the key column alone", "", 0, lcsDropDown, 3, "3", 2, eaRight},
      {"second list column", "CODE;NAME", 1, lcsDropDown, 3, "BMW AG", 2, eaLeft},
      {"ListIndex out of range shows the first", "CODE;NAME", 5, lcsDropDown, 3, "BMW", 2, eaLeft},
      {"all list columns", "CODE;NAME", -1, lcsDropDown, 2, "ABB ABB Ltd", 1, eaLeft},
      {"numbers are right-aligned", "PRICE", 0, lcsDropDown, 4, "160.5", 3, eaRight},
      {"an unknown key stays as text", "CODE", 0, lcsDropDown, 99, "99", -1, eaLeft},
      {"an unknown key empties the list style", "CODE", 0, lcsDropDownList, 99, "", -1, eaLeft},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    combo->SetStyle(c.style);
    combo->SetListFields(c.listFields);
    combo->SetListIndex(c.listIndex);
    combo->SetKeyValue(c.key);
    EXPECT_EQ(combo->Text(), c.text);
    EXPECT_EQ(combo->RowIndex(), c.row);
    EXPECT_EQ(combo->Alignment(), c.alignment);
    if (c.row >= 0) {
      EXPECT_EQ(Key(), c.key);
      EXPECT_EQ(combo->CurrentRow(), view.GetRecords().Item(c.row));
    } else {
      EXPECT_TRUE(combo->KeyValue().IsEmpty());
      EXPECT_EQ(VarToStr(combo->Value()), c.style == lcsDropDown ? c.text : "");
    }
  }
}

TEST_F(LookupTest, TypingCompletesTheFirstMatchAndSelectsTheCompletedTail) {
  combo->SetListFields("CODE");
  combo->SetFocus();
  desktop.Chars("a");
  EXPECT_EQ(combo->Text(), "AAPL");
  EXPECT_EQ(combo->SelText(), "APL");
  EXPECT_EQ(Key(), 1);
  desktop.Chars("b");  // typing on completes from the typed prefix
  EXPECT_EQ(combo->Text(), "ABB");
  EXPECT_EQ(combo->SelText(), "B");
  EXPECT_EQ(Key(), 2);
  desktop.Chars("x");  // matches nothing: the text stays as the value
  EXPECT_EQ(combo->Text(), "ABx");
  EXPECT_EQ(combo->RowIndex(), -1);
  EXPECT_EQ(VarToStr(combo->Value()), "ABx");
  // A text that is a key is found as one (LocateKeys).
  combo->SetText("4");
  EXPECT_EQ(VarToStr(combo->KeyValue()), "4");
  EXPECT_EQ(combo->Text(), "GAZP");
  combo->SetLocateKeys(false);
  combo->SetText("3");
  EXPECT_EQ(combo->RowIndex(), -1);
  EXPECT_EQ(combo->Text(), "3");
}

TEST_F(LookupTest, ListStyleMovesBetweenRecordsAndBeepsAtWhatMatchesNothing) {
  combo->SetListFields("CODE");
  combo->SetStyle(lcsDropDownList);
  combo->SetFocus();
  const std::uint64_t beeps = desktop.BeepCount();
  desktop.Chars("g");
  EXPECT_EQ(Key(), 4);
  EXPECT_EQ(combo->Text(), "GAZP");
  desktop.Chars("q");  // nothing starts with "gq"
  EXPECT_EQ(desktop.BeepCount(), beeps + 1);
  EXPECT_EQ(Key(), 4);
  EXPECT_EQ(combo->Text(), "GAZP");
  // Up and Down walk the view; they stop at the ends.
  desktop.KeyDown(VK_DOWN);
  EXPECT_EQ(combo->Text(), "Z00");
  desktop.KeyDown(VK_UP);
  desktop.KeyDown(VK_UP);
  desktop.KeyDown(VK_UP);
  desktop.KeyDown(VK_UP);
  EXPECT_EQ(combo->Text(), "AAPL");
  desktop.KeyDown(VK_UP);
  EXPECT_EQ(combo->Text(), "AAPL");
  // Home, End and the arrows never move the caret out of the list's text.
  desktop.KeyDown(VK_END);
  EXPECT_EQ(combo->CaretPos(), 0);
  // Backspace with the caret at position 1 empties the value.
  combo->SetKeyValue(3);
  combo->SetSelection(1, 1);
  desktop.Chars("\b");
  EXPECT_EQ(combo->Text(), "");
  EXPECT_TRUE(combo->KeyValue().IsEmpty());
  // Pasting a text that matches nothing beeps and changes nothing.
  combo->SetKeyValue(2);
  Clipboard().SetText("QQQ");
  desktop.KeyDown('V', ssCtrl);
  EXPECT_EQ(desktop.BeepCount(), beeps + 2);
  EXPECT_EQ(Key(), 2);
  Clipboard().SetText("bm");
  combo->SetSelection(0, 0);
  desktop.KeyDown('V', ssCtrl);
  EXPECT_EQ(Key(), 3);
  // Cutting the whole text empties the value and puts the text on the
  // clipboard.
  combo->SelectAll();
  desktop.KeyDown('X', ssCtrl);
  EXPECT_TRUE(combo->KeyValue().IsEmpty());
  EXPECT_EQ(Clipboard().GetText(), std::optional<std::string>("BMW"));
  Clipboard().Clear();
}

TEST_F(LookupTest, CheckBoxesListTheCheckedRecordsOrCountThemWithMultiSelectFmt) {
  combo->SetListFields("CODE");
  combo->SetCheckBoxes(true);
  EXPECT_EQ(combo->Style(), lcsDropDownList);
  ASSERT_NE(combo->CheckList(), nullptr);
  const std::string sep = LocaleSeparators().List;
  Popup().UpdateLayout();
  struct Case {
    const char* format;
    std::vector<int> rows;
    std::string text;
  };
  const Case cases[] = {
      {"%d selected", {0}, "AAPL"},       {"%d selected", {0, 1}, "2 selected"},
      {"", {0, 2}, "AAPL" + sep + "BMW"}, {"%s of %n: %d%%", {0, 1, 3}, "%s of %n: 3%"},
      {"%x %5d %", {0, 1}, "%x %5d %"},   {"%%d%d", {0, 1}, "%d2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    combo->CheckList()->Clear();
    combo->SetMultiSelectFmt(c.format);
    for (int row : c.rows) Popup().SetRowChecked(row, true);
    EXPECT_EQ(combo->Text(), c.text);
  }
  // Leaving the list style turns the check boxes off.
  combo->SetStyle(lcsDropDown);
  EXPECT_FALSE(combo->CheckBoxes());
}

TEST_F(LookupTest, ChangeDelayReportsTypingOnceAfterTheLastKeyAndPicksAtOnce) {
  combo->SetListFields("CODE");
  combo->SetChangeDelay(500);
  combo->SetFocus();
  changes = 0;
  for (const char* ch : {"a", "b", "x"}) {
    desktop.Chars(ch);
    desktop.AdvanceTime(300);
  }
  EXPECT_EQ(changes, 0);
  desktop.AdvanceTime(199);
  EXPECT_EQ(changes, 0);
  desktop.AdvanceTime(1);
  EXPECT_EQ(changes, 1);
  desktop.AdvanceTime(2000);
  EXPECT_EQ(changes, 1);
  // A pick from the list is reported at once, and so is a set from code.
  desktop.KeyDown(VK_DOWN, ssAlt);
  ASSERT_TRUE(combo->IsDropped());
  desktop.KeyDown(VK_DOWN);
  desktop.Chars("\r");
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_EQ(changes, 2);
  combo->SetKeyValue(4);
  EXPECT_EQ(changes, 3);
  desktop.AdvanceTime(2000);
  EXPECT_EQ(changes, 3);
}

TEST_F(LookupTest, EnterEscapeFocusLossAltDownAndTheWheel) {
  combo->SetListFields("CODE");
  combo->SetKeyValue(2);  // ABB, row 1
  combo->SetFocus();
  // Alt+Down opens on the value's row; Down moves in the list; Escape closes
  // without taking it.
  desktop.KeyDown(VK_DOWN, ssAlt);
  ASSERT_TRUE(combo->IsDropped());
  EXPECT_TRUE(Popup().Visible());
  EXPECT_EQ(Popup().Current().Y, 1);
  desktop.KeyDown(VK_DOWN);
  EXPECT_EQ(Popup().Current().Y, 2);
  desktop.Chars("\x1b");
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_FALSE(Popup().Visible());
  EXPECT_EQ(Key(), 2);
  // Enter takes the list's row.
  desktop.KeyDown(VK_DOWN, ssAlt);
  desktop.KeyDown(VK_DOWN);
  desktop.Chars("\r");
  EXPECT_EQ(Key(), 3);
  EXPECT_EQ(combo->SelText(), "BMW");
  // Losing the focus closes without taking.
  desktop.KeyDown(VK_DOWN, ssAlt);
  desktop.KeyDown(VK_DOWN);
  other->SetFocus();
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_EQ(Key(), 3);
  EXPECT_EQ(closes, (std::vector<bool>{false, true, false}));
  // The wheel picks the next or previous record while closed, and scrolls
  // the list while dropped.
  combo->SetFocus();
  const TPoint over = combo->ClientToScreen({5, 5});
  desktop.MouseWheel(over, -120);
  EXPECT_EQ(Key(), 4);
  desktop.MouseWheel(over, 120);
  desktop.MouseWheel(over, 120);
  EXPECT_EQ(Key(), 2);
  combo->DropDown();
  desktop.MouseWheel(over, -120);
  EXPECT_EQ(Key(), 2);
  EXPECT_TRUE(combo->IsDropped());
  // A click on a data row of the list takes it.
  const int y = Popup().AxisY.FixedBound + 5;  // the first row below the header
  const int row = Popup().GetRowAtPoint(y);
  ASSERT_GE(row, 0);
  const TPoint at = Popup().ClientToScreen({5, y});
  desktop.MouseDown(at, mbLeft);
  desktop.MouseUp(at, mbLeft);
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_EQ(combo->RowIndex(), row);
  EXPECT_TRUE(combo->Focused());  // the list never took the focus
}

TEST_F(LookupTest, CancelModeFromAnotherControlClosesFromItsOwnListNot) {
  combo->SetFocus();
  combo->DropDown();
  ASSERT_TRUE(combo->IsDropped());
  desktop.SendCancelMode(combo->Handle(), Popup().Handle());
  EXPECT_TRUE(combo->IsDropped());
  desktop.SendCancelMode(combo->Handle(), other->Handle());
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_EQ(closes, (std::vector<bool>{false}));
}

TEST_F(LookupTest, AnEmptyListFocusesNoRowAndEnterClosesWithoutTakingARow) {
  TMdsTable empty{"EMPTY"};
  empty.GetColumns().Add("ID", mtcInt32);
  TMdsView emptyView(&empty);
  emptyView.Open();
  combo->SetListSource(&emptyView);
  combo->SetListFields("");
  combo->SetFocus();
  combo->DropDown();
  ASSERT_TRUE(combo->IsDropped());
  EXPECT_EQ(Popup().Current().Y, -1);
  desktop.Chars("\r");
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_EQ(closes, (std::vector<bool>{false}));
  EXPECT_EQ(combo->RowIndex(), -1);
  combo->SetListSource(nullptr);
}

TEST_F(LookupTest, TheListOpensWhereItFitsOnOneAndOnTwoMonitors) {
  combo->SetDropDownWidth(0);
  TMdsPopupGrid& grid = Popup();
  // Measure the list's rows once.
  combo->SetFocus();
  combo->DropDown();
  combo->CloseUp(false);
  auto d = [&](int rows) { return grid.GetDesiredHeight(rows); };
  const int c = 22;  // the combo's height
  struct Case {
    const char* name;
    TRect work;  // of the one monitor
    int top;     // the combo's screen top
    bool up;
    int rows;
  };
  const int t3 = d(8) / 2, t4 = d(4) + 1;
  const Case cases[] = {
      {"below", {0, 0, 640, 440}, 10, false, 8},
      {"above", {0, 0, 640, 440}, 440 - c - 5, true, 8},
      {"below with fewer rows, at least a third", {0, 0, 640, t3 + c + d(5)}, t3, false, 5},
      {"above with the rows that fit", {0, 0, 640, t4 + c + d(1)}, t4, true, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    desktop.SetMonitors({{{0, 0, 640, 480}, k.work, true}});
    form->SetBounds(0, k.top - 20, 400, 300);  // the combo sits at (20, 20) in it
    const TRect box = desktop.GetWindowRect(combo->Handle());
    ASSERT_EQ(box.Top, k.top);
    combo->DropDown();
    ASSERT_TRUE(combo->IsDropped());
    const TRect list = grid.BoundsRect();
    EXPECT_EQ(grid.DroppedUp, k.up);
    EXPECT_EQ(list.Height(), d(k.rows));
    if (k.up)
      EXPECT_EQ(list.Bottom, box.Top);
    else
      EXPECT_EQ(list.Top, box.Bottom);
    EXPECT_EQ(list.Left, box.Left);
    EXPECT_EQ(list.Width(), box.Width());
    combo->CloseUp(false);
  }

  // Two monitors side by side: the list keeps to the monitor nearest to the
  // combo's bottom-right corner.
  desktop.SetScreenSize(1280, 480);
  desktop.SetMonitors({{{0, 0, 640, 480}, {0, 0, 640, 440}, true},
                       {{640, 0, 1280, 480}, {640, 0, 1280, 440}, false}});
  combo->SetDropDownWidth(200);
  combo->SetBounds(0, 0, 30, 22);
  form->SetBounds(600, 10, 30, 30);  // on the first monitor, near its right edge
  combo->DropDown();
  EXPECT_EQ(grid.BoundsRect().Right, 640);
  EXPECT_EQ(grid.BoundsRect().Width(), 200);
  combo->CloseUp(false);
  form->SetBounds(1240, 430, 30, 30);  // the second monitor, at its bottom
  combo->DropDown();
  EXPECT_EQ(grid.BoundsRect().Right, 1280);
  EXPECT_TRUE(grid.DroppedUp);
  EXPECT_EQ(grid.BoundsRect().Bottom, 430);
  combo->CloseUp(false);
  // Right and centre alignment move the list against the edit.
  combo->SetDropDownWidth(20);
  combo->SetDropDownAlign(daRight);
  combo->DropDown();
  EXPECT_EQ(grid.BoundsRect().Left, 1240 + 30 - 20);
  combo->CloseUp(false);
  combo->SetDropDownAlign(daCenter);
  combo->DropDown();
  EXPECT_EQ(grid.BoundsRect().Left, 1240 + (30 - 20) / 2);
  combo->CloseUp(false);
}

TEST_F(LookupTest, TheValueKeepsItsRecordWhileRowsComeAndGo) {
  combo->SetListFields("CODE");
  combo->SetStyle(lcsDropDownList);
  combo->SetKeyValue(3);  // BMW, row 2
  TMdsRecord* bmw = combo->CurrentRow();
  ASSERT_NE(bmw, nullptr);
  changes = 0;
  Add(5, "AB0", "Before", 1);  // lands before BMW
  EXPECT_EQ(combo->RowIndex(), 3);
  EXPECT_EQ(combo->CurrentRow(), bmw);
  table.Delete(view.GetRecords().Item(0));  // AAPL, before it too
  EXPECT_EQ(combo->CurrentRow(), bmw);
  EXPECT_EQ(changes, 0);
  // Its text follows an edit of the record.
  bmw->Edit();
  bmw->SetDataC(code, "BMX");
  bmw->Post();
  EXPECT_EQ(combo->CurrentRow(), bmw);
  EXPECT_EQ(combo->Text(), "BMX");
  changes = 0;
  // Deleting it clears the value of the list style, reported once.
  table.Delete(bmw);
  EXPECT_EQ(combo->RowIndex(), -1);
  EXPECT_TRUE(combo->KeyValue().IsEmpty());
  EXPECT_EQ(combo->Text(), "");
  EXPECT_EQ(changes, 1);
}

TEST_F(LookupTest, SettingsReachThePopupAndRoundTripThroughStoredProperties) {
  combo->SetSortable(true);
  combo->SetColumnsHeader(false);
  EXPECT_FALSE(Popup().Options().Contains(tgoHideSort));
  EXPECT_FALSE(Popup().Header().Options().Contains(thoVisible));
  ASSERT_EQ(Popup().Columns().Count(), 2);  // CODE;NAME
  EXPECT_EQ(Popup().Columns().Items(1)->Mapping(), "NAME");
  EXPECT_TRUE(Popup().Columns().Items(0)->Options().Contains(tcoClickable));
  // The drop-down count grows to the records and back.
  combo->SetDropDownCount(0);
  EXPECT_EQ(combo->DropDownCount(), 1);
  combo->SetDropDownCount(5);
  combo->SetAutoDropDownCount(true);
  EXPECT_EQ(combo->DropDownCount(), view.GetRecordCount());

  combo->SetStyle(lcsDropDownList);
  combo->SetChangeDelay(250);
  combo->SetDropDownAlign(daCenter);
  combo->SetDropDownWidth(300);
  combo->SetListIndex(1);
  combo->SetMultiSelectFmt("%d picked");
  combo->SetEmptyText("pick one");
  combo->SetKeyValue(4);
  TStoredObject stored;
  combo->WriteProperties(stored);
  auto copy = TComponent::CreateUnowned<TMdsLookupCombo>();
  copy->SetListSource(&view);
  copy->ReadProperties(stored);
  EXPECT_EQ(copy->Style(), lcsDropDownList);
  EXPECT_EQ(copy->ChangeDelay(), 250u);
  EXPECT_EQ(copy->DropDownAlign(), daCenter);
  EXPECT_EQ(copy->DropDownWidth(), 300);
  EXPECT_EQ(copy->KeyField(), "ID");
  EXPECT_EQ(copy->ListFields(), "CODE;NAME");
  EXPECT_EQ(copy->ListIndex(), 1);
  EXPECT_TRUE(copy->Sortable());
  EXPECT_FALSE(copy->ColumnsHeader());
  EXPECT_EQ(copy->MultiSelectFmt(), "%d picked");
  EXPECT_EQ(copy->EmptyText(), "pick one");
  EXPECT_EQ(copy->Text(), "Gazprom");
  EXPECT_EQ(VarToStr(copy->KeyValue()), "4");
  // Defaults are not stored.
  TStoredObject plain;
  TComponent::CreateUnowned<TMdsLookupCombo>()->WriteProperties(plain);
  EXPECT_FALSE(plain.Contains("Style"));
  EXPECT_FALSE(plain.Contains("DropDownCount"));
  EXPECT_FALSE(plain.Contains("Value"));
}

TEST_F(LookupTest, EmptyTextIsDrawnGreyBesideTheButtonUnlessFocused) {
  combo->SetEmptyText("WWWW");
  auto grey = [&]() {
    desktop.ProcessPaint();
    auto shot = combo->Snapshot();
    const TRect frame = desktop.GetFrameInsets(combo->Handle());
    // Grey text pixels (antialiased edges included); the caret is black.
    int n = 0;
    for (int y = frame.Top; y < frame.Top + 16; ++y)
      for (int x = frame.Left; x < frame.Left + combo->CalcEditRect().Right; ++x) {
        const TColor c = shot->Pixel(x, y);
        const int r = ::tarvo::testing::Red(c), g = ::tarvo::testing::Green(c);
        n += r > 60 && r < 200 && std::abs(r - g) < 10;
      }
    return n;
  };
  other->SetFocus();
  EXPECT_GT(grey(), 10);
  combo->SetFocus();
  EXPECT_EQ(grey(), 0);
  combo->SetAlwaysShowTextHint(true);
  EXPECT_GT(grey(), 10);
  combo->SetKeyValue(1);  // a text hides it
  EXPECT_EQ(grey(), 0);
}

TEST(MultiSelectFormat, OnlyPercentDAndPercentPercentAreSubstituted) {
  EXPECT_EQ(FormatMultiSelect("%d items", 3), "3 items");
  EXPECT_EQ(FormatMultiSelect("%s%n%p%x", 3), "%s%n%p%x");
  EXPECT_EQ(FormatMultiSelect("100%% of %d", 7), "100% of 7");
  EXPECT_EQ(FormatMultiSelect("%", 1), "%");
  EXPECT_EQ(FormatMultiSelect("%d/%d", 2), "2/2");
}

}  // namespace
