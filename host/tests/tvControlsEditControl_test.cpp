// The edit control: the model on a window, its painting, mouse and keys, and
// the message handlers a subclass takes over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/tests/tvControlsFixture.h"
#include "host/tvControlsEdit.h"
#include "platform/ui/WindowServices.h"

using namespace tarvo;
using namespace tarvo::platform;
using tarvo::testing::ControlsFixture;

namespace {

// An edit that logs its handlers; paste and undo can be taken over.
class LoggingEdit : public TEdit {
 public:
  std::vector<std::string> log;
  bool stealPaste = false;
  int changes = 0;

 protected:
  friend class TComponent;
  explicit LoggingEdit(TComponent* owner) : TEdit(owner) {}
  bool WMCut() override {
    log.push_back("cut");
    return TEdit::WMCut();
  }
  bool WMCopy() override {
    log.push_back("copy");
    return TEdit::WMCopy();
  }
  bool WMPaste() override {
    log.push_back("paste");
    return stealPaste ? false : TEdit::WMPaste();
  }
  bool WMUndo() override {
    log.push_back("undo");
    return TEdit::WMUndo();
  }
  bool WMChar(char32_t ch) override {
    log.push_back("char");
    return TEdit::WMChar(ch);
  }
  void Change() override {
    ++changes;
    TEdit::Change();
  }
};

class EditControlTest : public ControlsFixture {
 protected:
  void TearDown() override {
    Clipboard().SetBusy(false);
    Clipboard().Clear();
  }
  // A top-level edit at (20, 20), 200 x 24, with its window and the focus.
  LoggingEdit& Make() {
    edit = TComponent::CreateUnowned<LoggingEdit>();
    edit->SetBounds(20, 20, 200, 24);
    edit->HandleNeeded();
    edit->SetFocus();
    return *edit;
  }
  TPoint Screen(int x) { return edit->ClientToScreen({x, 5}); }
  TComponentPtr<LoggingEdit> edit;
};

TEST_F(EditControlTest, KeysAndCharactersReachTheModelAndShortcutsReachTheHandlers) {
  LoggingEdit& e = Make();
  desktop.Chars("hello world");
  EXPECT_EQ(e.Text(), "hello world");
  EXPECT_EQ(e.changes, 11);
  EXPECT_TRUE(e.Modified());
  desktop.KeyDown(VK_HOME, ssShift);  // selects back to the start
  EXPECT_EQ(e.SelLength(), 11);
  e.log.clear();
  desktop.KeyDown('C', ssCtrl);
  desktop.KeyDown(VK_END);
  desktop.KeyDown(VK_INSERT, ssShift);  // paste through the handler
  EXPECT_EQ(e.log, (std::vector<std::string>{"copy", "paste"}));
  EXPECT_EQ(e.Text(), "hello worldhello world");
  desktop.KeyDown('Z', ssCtrl);
  EXPECT_EQ(e.Text(), "hello world");
  // A handler that refuses keeps the model from pasting.
  e.stealPaste = true;
  e.log.clear();
  desktop.KeyDown('V', ssCtrl);
  EXPECT_EQ(e.log, (std::vector<std::string>{"paste"}));
  EXPECT_EQ(e.Text(), "hello world");
  // SetText is the program's change: not modified, caret at the start.
  e.SetText("abc");
  EXPECT_FALSE(e.Modified());
  EXPECT_EQ(e.CaretPos(), 0);
  // A key KeyDown takes never reaches the edit.
  e.OnKeyDown = [](TCustomBorderedControl&, TVirtualKey& key, TShiftState) {
    if (key == VK_DELETE) key = 0;
  };
  desktop.KeyDown(VK_DELETE);
  EXPECT_EQ(e.Text(), "abc");
}

TEST_F(EditControlTest, TheMousePlacesTheCaretAndSelects) {
  LoggingEdit& e = Make();
  e.SetText("alpha beta gamma");
  const int x3 = e.PositionToX(3), x4 = e.PositionToX(4);
  ASSERT_LT(x3, x4);
  // A press nearer to boundary 3 than to 4 puts the caret at 3.
  desktop.MouseDown(Screen(x3 + (x4 - x3) / 2 - 1), mbLeft);
  desktop.MouseUp(Screen(x3 + (x4 - x3) / 2 - 1), mbLeft);
  EXPECT_EQ(e.CaretPos(), 3);
  EXPECT_EQ(e.SelLength(), 0);
  // Shift+press extends, dragging extends.
  desktop.MouseDown(Screen(e.PositionToX(10)), mbLeft, ssShift);
  desktop.MouseUp(Screen(e.PositionToX(10)), mbLeft);
  EXPECT_EQ(e.SelStart(), 3);
  EXPECT_EQ(e.SelLength(), 7);
  desktop.AdvanceTime(1000);
  desktop.MouseDown(Screen(e.PositionToX(1)), mbLeft);
  desktop.MouseMove(Screen(e.PositionToX(5)), ssLeft);
  desktop.MouseUp(Screen(e.PositionToX(5)), mbLeft);
  EXPECT_EQ(e.SelStart(), 1);
  EXPECT_EQ(e.SelLength(), 4);
  // A double click selects the word.
  desktop.AdvanceTime(1000);
  for (int i = 0; i < 2; ++i) {
    desktop.MouseDown(Screen(e.PositionToX(8)), mbLeft);
    desktop.MouseUp(Screen(e.PositionToX(8)), mbLeft);
  }
  EXPECT_EQ(e.SelText(), "beta");
}

TEST_F(EditControlTest, TextSelectionCaretAndHintArePaintedInTheFormattingRectangle) {
  LoggingEdit& e = Make();
  e.Font().SetColor(0x0000FF);
  e.SetText("WWWW");
  e.SetSelection(0, 2);
  desktop.ProcessPaint();
  auto shot = e.Snapshot();
  ASSERT_TRUE(shot);
  const TRect frame = desktop.GetFrameInsets(e.Handle());
  auto count = [&](TColor c, int from, int to) {
    return ::tarvo::testing::CountColor(
        *shot, {frame.Left + from, frame.Top, frame.Left + to, frame.Top + 18}, ColorToRGB(c));
  };
  const int mid = e.PositionToX(2);
  EXPECT_GT(count(clHighlight, 0, mid), 20);  // the selected half
  EXPECT_EQ(count(clHighlight, mid + 1, 200), 0);
  // The unselected half is drawn in the font colour (red, antialiased).
  int red = 0;
  for (int x = frame.Left + mid + 1; x < frame.Left + e.PositionToX(4); ++x)
    for (int y = frame.Top; y < frame.Top + 18; ++y) {
      const TColor c = shot->Pixel(x, y);
      red += ::tarvo::testing::Red(c) > 150 && ::tarvo::testing::Green(c) < 100;
    }
  EXPECT_GT(red, 5);

  // Right alignment and a formatting rectangle move the text.
  e.SetAlignment(eaRight);
  e.SetFormattingRect({0, 0, 150, 20});
  EXPECT_EQ(e.PositionToX(4), 150 - 1);
  e.SetFormattingRect({});
  e.SetAlignment(eaLeft);
  EXPECT_EQ(e.PositionToX(0), 1);

  // A long text keeps the caret in view.
  e.SetText(std::string(100, 'W'));
  desktop.KeyDown(VK_END);
  EXPECT_LE(e.PositionToX(100), e.FormattingRect().Right);
  EXPECT_GE(e.PositionToX(100), e.FormattingRect().Left);

  // The hint shows grey on an empty unfocused edit.
  auto other = TComponent::CreateUnowned<TEdit>();
  other->SetBounds(20, 100, 100, 24);
  other->HandleNeeded();
  other->SetFocus();
  e.SetText("");
  e.SetTextHint("type here");
  desktop.ProcessPaint();
  shot = e.Snapshot();
  EXPECT_GT(count(clGrayText, 0, 100), 5);
}

}  // namespace
