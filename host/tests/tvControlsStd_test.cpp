#include "host/tvControlsStd.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/tests/tvControlsFixture.h"
#include "host/tvControlsForms.h"
#include "platform/core/Errors.h"
#include "platform/ui/WindowServices.h"

using namespace tarvo;
using namespace tarvo::platform;
namespace px = tarvo::testing;

namespace {

constexpr TColor kRed = 0x0000FF, kYellow = 0x00FFFF;

std::uint64_t CustomHintPause() {
  return TCustomBorderedControl::kHintPause + 10;
}

class StdControlsTest : public px::ControlsFixture {
 protected:
  // A 400 x 300 top-level surface at the screen's origin.
  void SetUp() override {
    ControlsFixture::SetUp();
    form = TComponent::CreateUnowned<TCustomBorderedControl>();
    form->SetBounds(0, 0, 400, 300);
  }
  void TearDown() override { form.reset(); }

  template <class T, class... Args>
  T* Make(TRect bounds, Args&&... args) {
    T* control = TComponent::Create<T>(form.get(), std::forward<Args>(args)...);
    control->SetParent(form.get());
    control->SetBounds(bounds.Left, bounds.Top, bounds.Width(), bounds.Height());
    return control;
  }
  // Shows everything and answers the screen as it is now.
  std::unique_ptr<TPixelImage> Screen() {
    form->HandleNeeded();
    desktop.ProcessPaint();
    return desktop.Screenshot();
  }
  void Click(TCustomBorderedControl& control, int x, int y) {
    const TPoint p = control.ClientToScreen({x, y});
    desktop.MouseMove(p);
    desktop.MouseDown(p, mbLeft);
    desktop.MouseUp(p, mbLeft);
    desktop.ProcessPaint();
  }

  TComponentPtr<TCustomBorderedControl> form;
};

TEST_F(StdControlsTest, LabelLinkStyleEllipsisAndClick) {
  TLabel* label = Make<TLabel>({10, 10, 130, 30});
  label->SetAutoSize(false);
  label->SetShowAccelChar(false);
  label->SetCaption("http://qds.example/a/b/c/d/e/f/very/long/path/page&x.html");
  label->SetPathEllipsis(true);
  label->SetLinkStyle(true);
  int clicks = 0;
  label->OnClick = [&](TCustomBorderedControl&) { ++clicks; };
  auto screen = Screen();
  const std::string shown = label->ShownText();
  EXPECT_NE(shown.find("..."), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("page&x.html")) << shown;
  EXPECT_TRUE(shown.starts_with("http:")) << shown;
  // Blue text and a blue underline: a horizontal run of pure blue.
  int longestRun = 0;
  for (int y = 10; y < 30; ++y) {
    int run = 0;
    for (int x = 10; x < 130; ++x) {
      run = screen->Pixel(x, y) == clLinkBlue ? run + 1 : 0;
      longestRun = std::max(longestRun, run);
    }
  }
  EXPECT_GT(longestRun, 40);
  EXPECT_EQ(label->Cursor(), crHandPoint);
  Click(*label, 5, 5);
  EXPECT_EQ(clicks, 1);

  // Back to plain text: no blue left, the cursor restored; an autosized label
  // with accelerator marks shows the caption without them.
  label->SetLinkStyle(false);
  label->SetAutoSize(true);
  label->SetShowAccelChar(true);
  label->SetCaption("&Filter && more");
  screen = Screen();
  EXPECT_EQ(label->ShownText(), "Filter & more");
  EXPECT_EQ(px::CountColor(*screen, label->BoundsRect(), clLinkBlue), 0);
  EXPECT_EQ(label->Cursor(), crDefault);
  EXPECT_EQ(label->Width(), label->Canvas().TextWidth("Filter & more"));
}

TEST_F(StdControlsTest, MemoLinesScrollingKeysAndEditing) {
  TMemo* memo = Make<TMemo>({10, 10, 210, 110});
  memo->SetText("one\r\ntwo\nthree\rfour\r\n");
  EXPECT_EQ(memo->Lines(), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(memo->Text(), "one\r\ntwo\r\nthree\r\nfour");
  memo->SetText("");
  EXPECT_TRUE(memo->Lines().empty());

  // Read-only with a vertical bar: the page keys scroll, the bar follows,
  // and the key events reach the owner first (Escape passes through).
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) lines.push_back("line " + std::to_string(i));
  memo->SetLines(lines);
  memo->SetReadOnly(true);
  memo->SetScrollBars(ssVertical);
  memo->SetFixedPitch(true);
  std::vector<TVirtualKey> seen;
  memo->OnKeyDown = [&](TCustomBorderedControl&, TVirtualKey& key, TShiftState) {
    seen.push_back(key);
  };
  Screen();
  memo->SetFocus();
  ASSERT_NE(memo->VertScrollBar(), nullptr);
  EXPECT_TRUE(memo->VertScrollBar()->Visible());
  const int page = memo->VisibleLines();
  ASSERT_GT(page, 2);
  ASSERT_LT(page, 50);
  desktop.KeyDown(VK_NEXT);
  EXPECT_EQ(memo->TopLine(), page);
  EXPECT_EQ(memo->VertScrollBar()->Position(), page);
  desktop.KeyDown(VK_END);
  EXPECT_EQ(memo->TopLine(), 50 - page);
  desktop.KeyDown(VK_UP);
  EXPECT_EQ(memo->TopLine(), 49 - page);
  memo->VertScrollBar()->SetPosition(3);
  EXPECT_EQ(memo->TopLine(), 3);
  desktop.KeyDown(VK_ESCAPE);
  EXPECT_EQ(seen, (std::vector<TVirtualKey>{VK_NEXT, VK_END, VK_UP, VK_ESCAPE}));
  // Fixed pitch: narrow and wide letters take the same room.
  EXPECT_EQ(memo->Canvas().TextWidth("iiii"), memo->Canvas().TextWidth("WWWW"));
  // A read-only memo ignores typing, and copies what Ctrl+A selected.
  desktop.Chars("x");
  EXPECT_EQ(memo->Lines().size(), 50u);
  ASSERT_TRUE(Clipboard().SetText("before"));
  desktop.KeyDown('C', ssCtrl);
  EXPECT_EQ(Clipboard().GetText(), "before");  // nothing selected
  desktop.KeyDown('A', ssCtrl);
  EXPECT_TRUE(memo->AllSelected());
  auto selected = Screen();
  const TPoint top = memo->ClientToScreen({2, 0});
  EXPECT_GT(
      px::CountColor(*selected, {top.X, top.Y, top.X + 20, top.Y + 10}, ColorToRGB(clHighlight)),
      20);
  desktop.KeyDown('C', ssCtrl);
  EXPECT_EQ(Clipboard().GetText(), memo->Text());
  desktop.KeyDown(VK_DOWN);
  EXPECT_FALSE(memo->AllSelected());

  // Editing with a caret, in code points.
  memo->SetReadOnly(false);
  memo->SetLines({"ab", "жк"});
  int changes = 0;
  memo->OnChange = [&](TCustomBorderedControl&) { ++changes; };
  memo->SetCaret(1, 1);
  desktop.Chars("Ы");
  EXPECT_EQ(memo->Lines()[1], "жЫк");
  desktop.KeyDown(VK_HOME);
  desktop.Chars("\b");  // joins with the line above
  EXPECT_EQ(memo->Lines(), (std::vector<std::string>{"abжЫк"}));
  desktop.Chars("\r");
  EXPECT_EQ(memo->Lines(), (std::vector<std::string>{"ab", "жЫк"}));
  desktop.KeyDown(VK_END);
  desktop.KeyDown(VK_LEFT);
  desktop.KeyDown(VK_DELETE);
  EXPECT_EQ(memo->Lines()[1], "жЫ");
  EXPECT_EQ(changes, 4);
  desktop.KeyDown('A', ssCtrl);
  desktop.Chars("q");  // replaces the selected text
  EXPECT_EQ(memo->Lines(), std::vector<std::string>{"q"});
  memo->SetLines({"ab", "жЫ"});
  // The lines are drawn from the top of the text area; below them, the window
  // colour only.
  const auto screen = Screen();
  const TPoint o = memo->ClientToScreen({0, 0});
  const int h = memo->LineHeight();
  const TColor window = ColorToRGB(clWindow);
  EXPECT_GT(px::ColorsIn(*screen, {o.X, o.Y, o.X + 60, o.Y + h}).size(), 2u);
  EXPECT_TRUE(px::RegionIs(*screen, {o.X, o.Y + 2 * h, o.X + 150, o.Y + 5 * h}, window));
}

// Long lines wrap at blanks (or anywhere in a long word) into rows the view
// scrolls through; without wrapping they are one row each.
TEST_F(StdControlsTest, MemoWrapsLongLinesIntoRows) {
  TMemo* memo = Make<TMemo>({10, 10, 170, 80});
  memo->SetReadOnly(true);
  memo->SetScrollBars(ssVertical);
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
  const std::string solid(3000, 'W');
  memo->SetLines({words, "short", solid});
  auto screen = Screen();
  const int wrapped = memo->RowCount();
  const int textWidth = 160 - 4 - 2 - memo->VertScrollBar()->Width();  // border, margin, bar
  const int solidRows = (3000 * memo->Canvas().TextWidth("W") + textWidth - 1) / textWidth;
  EXPECT_GE(wrapped, 1 + 1 + solidRows);
  EXPECT_LE(wrapped, 1 + 1 + solidRows + 40);
  EXPECT_GT(wrapped, 1 + 1 + solidRows + 5);  // the words take several rows
  // The second row of the words line holds text, not the next line.
  const TPoint o = memo->ClientToScreen({2, 0});
  const int h = memo->LineHeight();
  EXPECT_GT(px::ColorsIn(*screen, {o.X, o.Y + h, o.X + 100, o.Y + 2 * h}).size(), 2u);
  // The last row is reachable and shows the end of the long word.
  Screen();
  memo->SetFocus();
  desktop.KeyDown(VK_END);
  EXPECT_EQ(memo->TopLine(), wrapped - memo->VisibleLines());
  EXPECT_EQ(memo->VertScrollBar()->Position(), memo->TopLine());
  screen = Screen();
  const int lastY = o.Y + (memo->VisibleLines() - 1) * h;
  EXPECT_GT(px::ColorsIn(*screen, {o.X, lastY, o.X + 20, lastY + h}).size(), 2u);

  memo->SetWordWrap(false);
  EXPECT_EQ(memo->RowCount(), 3);
  EXPECT_EQ(memo->TopLine(), 0);
  // A line of a million characters costs what shows.
  memo->SetLines({std::string(1'000'000, 'x')});
  screen = Screen();
  EXPECT_GT(px::ColorsIn(*screen, {o.X, o.Y, o.X + 100, o.Y + h}).size(), 2u);

  // Editing a wrapped line: the caret's row scrolls into view.
  memo->SetWordWrap(true);
  memo->SetReadOnly(false);
  memo->SetLines({words});
  memo->SetCaret(0, 0);
  desktop.KeyDown(VK_END);
  desktop.Chars("!");
  EXPECT_EQ(memo->Lines()[0], words + "!");
  EXPECT_EQ(memo->TopLine(), memo->RowCount() - memo->VisibleLines());
}

TEST_F(StdControlsTest, PaintBoxPaintsThroughItsEventAndClicks) {
  TPaintBox* box = Make<TPaintBox>({20, 20, 80, 50});
  box->SetColor(kYellow);
  int clicks = 0;
  box->OnPaint = [&](TCustomBorderedControl& sender) {
    TCanvas& canvas = sender.Canvas();
    canvas.Brush().Color = kRed;
    canvas.FillRect({0, 0, 10, 10});
  };
  box->OnClick = [&](TCustomBorderedControl&) { ++clicks; };
  auto screen = Screen();
  EXPECT_TRUE(px::RegionIs(*screen, {20, 20, 30, 30}, kRed));
  EXPECT_TRUE(px::RegionIs(*screen, {30, 30, 80, 50}, kYellow));
  Click(*box, 40, 20);
  EXPECT_EQ(clicks, 1);
}

TEST_F(StdControlsTest, ToolBarLaysOutItemsAndHandlesClicks) {
  TToolBar* bar = Make<TToolBar>({0, 0, 400, 26});
  TPaintBox* edit = TComponent::Create<TPaintBox>(form.get());
  edit->SetHeight(20);
  TPaintBox* strip = TComponent::Create<TPaintBox>(form.get());
  strip->SetBounds(0, 0, 60, 22);
  strip->SetColor(kRed);

  TToolItem& label = bar->AddLabel("Filter URLs:");
  TToolItem& editItem = bar->AddEdit(edit, 90);
  bar->AddSeparator();
  TToolItem& button = bar->AddButton("Export");
  TToolItem& check = bar->AddCheck("Track", true);
  TToolItem& held = bar->AddControl(strip);
  EXPECT_THROW(bar->AddControl(nullptr), std::invalid_argument);
  EXPECT_THROW(bar->AddEdit(strip), std::invalid_argument);
  EXPECT_THROW(bar->AddControl(bar), std::invalid_argument);
  ASSERT_EQ(bar->ItemCount(), 6);

  // Left to right without gaps; held controls sit in their items, centred.
  for (int i = 1; i < bar->ItemCount(); ++i)
    EXPECT_EQ(bar->Items(i).Bounds().Left, bar->Items(i - 1).Bounds().Right) << i;
  EXPECT_EQ(editItem.Bounds().Width(), 90);
  EXPECT_EQ(edit->Parent(), bar);
  EXPECT_EQ(edit->BoundsRect(), (TRect{editItem.Bounds().Left, 3, editItem.Bounds().Right, 23}));
  EXPECT_EQ(held.Control(), strip);
  EXPECT_EQ(strip->BoundsRect(), (TRect{held.Bounds().Left, 2, held.Bounds().Left + 60, 24}));
  EXPECT_GT(label.Bounds().Width(), bar->Canvas().TextWidth("Filter URLs:"));

  int clicks = 0;
  button.OnClick = [&](TToolItem&) { ++clicks; };
  std::vector<bool> checks;
  check.OnClick = [&](TToolItem& item) { checks.push_back(item.Checked()); };
  auto screen = Screen();
  // A checked item shows pressed; the held paint box paints in its place.
  const TRect c = check.Bounds();
  EXPECT_TRUE(px::PixelIs(*screen, c.Left, c.Top, ColorToRGB(clBtnShadow)));
  EXPECT_TRUE(px::PixelIs(*screen, button.Bounds().Left, 0, ColorToRGB(clBtnFace)));
  EXPECT_TRUE(px::PixelIs(*screen, held.Bounds().Left + 30, 12, kRed));

  Click(*bar, button.Bounds().Left + 5, 10);
  Click(*bar, c.Left + 5, 10);
  Click(*bar, c.Left + 5, 10);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(checks, (std::vector<bool>{false, true}));
  // A press that leaves the item before the release is no click.
  const TPoint p = bar->ClientToScreen({button.Bounds().Left + 5, 10});
  desktop.MouseDown(p, mbLeft);
  desktop.MouseUp({p.X, 200}, mbLeft);
  EXPECT_EQ(clicks, 1);

  // Items have hints of their own.
  bar->SetShowHint(true);
  bar->SetHint("the bar");
  button.Hint = "Export log to HTML-file...";
  desktop.MouseMove(bar->ClientToScreen({button.Bounds().Left + 4, 8}));
  desktop.AdvanceTime(CustomHintPause());
  ASSERT_NE(bar->HintWindow(), nullptr);
  ASSERT_TRUE(bar->HintWindow()->IsShowing());
  EXPECT_EQ(bar->HintWindow()->Info().Text, "Export log to HTML-file...");
  desktop.MouseMove(bar->ClientToScreen({label.Bounds().Left + 4, 8}));
  desktop.AdvanceTime(CustomHintPause());
  EXPECT_EQ(bar->HintWindow()->Info().Text, "the bar");
  desktop.MouseMove(bar->ClientToScreen({button.Bounds().Left + 4, 8}));
  desktop.AdvanceTime(CustomHintPause());
  EXPECT_EQ(bar->HintWindow()->Info().Text, "Export log to HTML-file...");

  // An item may delete itself when clicked.
  TToolItem& once = bar->AddButton("Once");
  once.OnClick = [bar](TToolItem&) { bar->DeleteItem(bar->ItemCount() - 1); };
  const int before = bar->ItemCount();
  Click(*bar, once.Bounds().Left + 3, 10);
  EXPECT_EQ(bar->ItemCount(), before - 1);

  // A freed control leaves its item empty; deleting an item closes the gap.
  strip->Free();
  EXPECT_EQ(bar->Items(5).Control(), nullptr);
  const int checkLeft = check.Bounds().Left;
  bar->DeleteItem(0);
  EXPECT_EQ(bar->Items(0).Bounds().Left, 0);
  EXPECT_LT(bar->Items(3).Bounds().Left, checkLeft);
  EXPECT_THROW(bar->Items(5), EListError);
}

TEST_F(StdControlsTest, TabControlFlatButtonsAtTheBottom) {
  TTabControl* tabs = Make<TTabControl>({10, 10, 310, 210});
  TPaintBox* page = TComponent::Create<TPaintBox>(form.get());
  page->SetParent(tabs);
  page->SetAlign(alClient);
  std::vector<int> changes;
  tabs->OnChange = [&](TCustomBorderedControl&) { changes.push_back(tabs->TabIndex()); };

  EXPECT_EQ(tabs->TabIndex(), -1);
  tabs->AddTab("Quotes");
  EXPECT_EQ(tabs->TabIndex(), 0);  // the first tab is selected
  tabs->AddTab("History");
  tabs->AddTab("Keys");
  tabs->RenameTab(1, "Candles");
  EXPECT_EQ(tabs->TabName(1), "Candles");
  // The tabs lie in a row along the bottom, the page above them.
  const TRect first = tabs->TabRect(0);
  EXPECT_EQ(first.Bottom, 199);
  EXPECT_EQ(page->BoundsRect(), (TRect{0, 0, 300, 200 - tabs->TabHeight()}));
  EXPECT_LT(first.Right, tabs->TabRect(1).Left);

  auto screen = Screen();
  const TRect r = tabs->TabRect(0).Offset(10, 10);
  EXPECT_TRUE(px::PixelIs(*screen, r.Left, r.Top, ColorToRGB(clBtnShadow)));  // pressed
  EXPECT_TRUE(px::PixelIs(*screen, r.Left + 2, r.Top + 2, ColorToRGB(clBtnHighlight)));
  const TRect other = tabs->TabRect(1).Offset(10, 10);
  EXPECT_TRUE(px::PixelIs(*screen, other.Left, other.Top, ColorToRGB(clBtnFace)));  // flat

  Click(*tabs, tabs->TabRect(2).Left + 3, tabs->TabRect(2).Top + 3);
  EXPECT_EQ(changes, std::vector<int>{2});
  Click(*tabs, tabs->TabRect(2).Left + 3, tabs->TabRect(2).Top + 3);  // the same: no change
  desktop.KeyDown(VK_LEFT);
  EXPECT_EQ(changes, (std::vector<int>{2, 1}));
  tabs->SetTabIndex(0);  // by the program: no event
  EXPECT_EQ(changes.size(), 2u);

  // Deleting moves the selection to a neighbour, and to none at the end.
  tabs->SetTabIndex(2);
  tabs->DeleteTab(1);
  EXPECT_EQ(tabs->TabIndex(), 1);
  tabs->DeleteTab(1);
  EXPECT_EQ(tabs->TabIndex(), 0);
  tabs->DeleteTab(0);
  EXPECT_EQ(tabs->TabIndex(), -1);
  EXPECT_THROW(tabs->DeleteTab(0), EListError);
  EXPECT_THROW(tabs->SetTabIndex(0), EListError);
}

class VirtualListTest : public StdControlsTest {
 protected:
  void SetUp() override {
    StdControlsTest::SetUp();
    list = Make<TVirtualList>({0, 0, 300, 200});
    list->AddColumn("Time", 100);
    list->AddColumn("Name", 120);
    list->OnGetText = [this](TVirtualList&, int row, int column, std::string& text) {
      asked.push_back(row);
      text = column == 0 ? std::to_string(row) : "";
    };
    list->OnChange = [this](TVirtualList&, int row) { changes.push_back(row); };
  }
  // A cell in screen coordinates.
  TRect Cell(int row, int column) {
    const TPoint o = list->ClientToScreen({0, 0});
    return list->CellRect(row, column).Offset(o.X, o.Y);
  }
  TVirtualList* list = nullptr;
  std::vector<int> asked;
  std::vector<int> changes;
};

TEST_F(VirtualListTest, PaintsOnlyVisibleRowsWithCellColoursSelectionAndGridLines) {
  list->SetRowCount(1'000'000);
  list->SetFullRowSelect(true);
  list->SetGridLines(true);
  list->OnBeforeCellPaint = [](TVirtualList&, TCanvas& canvas, int row, int, const TRect& cell) {
    if (row % 2 == 1) {
      canvas.Brush().Color = kYellow;
      canvas.FillRect(cell);
    }
  };
  list->SetFocusedRow(2);
  auto screen = Screen();
  const int visible = list->VisibleRowCount();
  ASSERT_GT(visible, 3);
  EXPECT_LE(asked.size(), static_cast<std::size_t>(2 * (visible + 1)));
  for (int row : asked) EXPECT_LE(row, visible);
  EXPECT_TRUE(list->VertScrollBar()->Visible());

  const TRect odd = Cell(1, 1);
  EXPECT_TRUE(px::PixelIs(*screen, odd.Left + 60, odd.Top + 2, kYellow));
  EXPECT_TRUE(px::PixelIs(*screen, odd.Right - 1, odd.Top + 2, ColorToRGB(clBtnFace)));  // grid
  const TRect even = Cell(0, 1);
  EXPECT_TRUE(px::PixelIs(*screen, even.Left + 60, even.Top + 2, ColorToRGB(clWindow)));
  // The focused row is selected across the row, over the cell colour.
  const TRect focused = Cell(2, 1);
  EXPECT_TRUE(px::PixelIs(*screen, focused.Left + 60, focused.Top + 2, ColorToRGB(clHighlight)));
  list->SetFullRowSelect(false);
  screen = Screen();
  EXPECT_TRUE(px::PixelIs(*screen, focused.Left + 60, focused.Top + 2, ColorToRGB(clWindow)));
  const TRect first = Cell(2, 0);
  EXPECT_TRUE(px::PixelIs(*screen, first.Right - 10, first.Top + 2, ColorToRGB(clHighlight)));
  // The header shows the captions on the button face.
  const TRect header = Cell(0, 1).Offset(0, -list->RowHeight());
  EXPECT_TRUE(px::PixelIs(*screen, header.Right - 2, header.Top + 3, ColorToRGB(clBtnFace)));
  EXPECT_TRUE(px::PixelIs(*screen, header.Left, header.Top + 3, ColorToRGB(clBtnHighlight)));
  EXPECT_GT(px::ColorsIn(*screen, header).size(), 3u);  // "Name" in antialiased text

  // Far down the list, a repaint still asks only for what shows.
  list->ScrollIntoView(700'000);
  EXPECT_EQ(list->TopRow(), 700'000 - visible + 1);
  EXPECT_EQ(list->VertScrollBar()->Position(), list->TopRow());
  asked.clear();
  Screen();
  EXPECT_LE(asked.size(), static_cast<std::size_t>(2 * (visible + 1)));
  for (int row : asked) EXPECT_GE(row, list->TopRow());
}

TEST_F(VirtualListTest, FocusFollowsClicksAndKeysAndRowCountChanges) {
  list->SetRowCount(100);
  Screen();
  const int visible = list->VisibleRowCount();
  const TRect cell = list->CellRect(3, 1);
  Click(*list, cell.Left + 5, cell.Top + 2);
  EXPECT_EQ(list->FocusedRow(), 3);
  EXPECT_TRUE(list->Focused());
  Click(*list, 5, 2);  // the header
  EXPECT_EQ(list->FocusedRow(), 3);
  desktop.KeyDown(VK_DOWN);
  EXPECT_EQ(list->FocusedRow(), 4);
  desktop.KeyDown(VK_END);
  EXPECT_EQ(list->FocusedRow(), 99);
  EXPECT_EQ(list->TopRow(), 100 - visible);
  desktop.KeyDown(VK_HOME);
  EXPECT_EQ(list->TopRow(), 0);
  desktop.KeyDown(VK_NEXT);
  EXPECT_EQ(list->FocusedRow(), visible);
  list->SetFocusedRow(list->FocusedRow());  // unchanged: no event
  EXPECT_EQ(changes, (std::vector<int>{3, 4, 99, 0, visible}));

  // Fewer rows: the focus past the end goes, the view comes back.
  list->SetRowCount(visible / 2);
  EXPECT_EQ(list->FocusedRow(), -1);
  EXPECT_EQ(changes.back(), -1);
  EXPECT_EQ(list->TopRow(), 0);
  EXPECT_FALSE(list->VertScrollBar()->Visible());
  list->SetFocusedRow(visible);  // out of range: none
  EXPECT_EQ(list->FocusedRow(), -1);
  EXPECT_EQ(list->RowAt(5, list->HeaderHeight() + list->RowHeight() * (visible / 2) + 1), -1);
}

// Columns wider than the list scroll sideways; the bar takes its room from
// the rows.
TEST_F(VirtualListTest, WideColumnsScrollSideways) {
  list->SetRowCount(3);
  Screen();
  EXPECT_FALSE(list->HorzScrollBar()->Visible());
  const int rowsBefore = list->VisibleRowCount();
  list->AddColumn("Size, kb (compression)", 250);
  auto screen = Screen();
  ASSERT_TRUE(list->HorzScrollBar()->Visible());
  EXPECT_LT(list->VisibleRowCount(), rowsBefore);
  EXPECT_FALSE(list->VertScrollBar()->Visible());
  list->SetFocus();
  desktop.KeyDown(VK_RIGHT);
  EXPECT_EQ(list->LeftOffset(), 16);
  EXPECT_EQ(list->HorzScrollBar()->Position(), 16);
  EXPECT_EQ(list->CellRect(0, 1).Left, 100 - 16);
  list->SetLeftOffset(100000);  // clamped: the last column ends at the edge
  const int dataRight = list->ClientWidth();
  EXPECT_EQ(list->CellRect(0, 2).Right, dataRight);
  // The row text of column 0 is out of view: only column 2's cells paint there.
  list->SetFocusedRow(0);
  list->SetFullRowSelect(true);
  screen = Screen();
  const TRect cell = Cell(0, 2);
  EXPECT_TRUE(px::PixelIs(*screen, cell.Right - 3, cell.Top + 2, ColorToRGB(clHighlight)));
  desktop.KeyDown(VK_LEFT);
  EXPECT_EQ(list->LeftOffset(), 470 - dataRight - 16);
}

TEST_F(StdControlsTest, ProgressBarFillsInProportion) {
  TProgressBar* bar = Make<TProgressBar>({10, 10, 112, 27});
  bar->SetRange(0, 4);
  bar->SetPosition(2);
  EXPECT_EQ(bar->FilledWidth(), 50);
  auto screen = Screen();
  const TColor highlight = ColorToRGB(clHighlight);
  EXPECT_TRUE(px::RegionIs(*screen, {11, 11, 61, 26}, highlight));
  EXPECT_EQ(px::CountColor(*screen, {61, 11, 111, 26}, highlight), 0);
  bar->SetPosition(9);
  EXPECT_EQ(bar->Position(), 4);
  bar->SetMax(1);
  EXPECT_EQ(bar->Position(), 1);
  bar->SetRange(5, 2);  // max below min
  EXPECT_EQ(bar->Max(), 5);
  EXPECT_EQ(bar->FilledWidth(), 0);
}

TEST_F(StdControlsTest, TimerRunsOnVirtualTime) {
  auto timer = TComponent::CreateUnowned<TTimer>();
  int ticks = 0;
  std::vector<std::uint64_t> at;
  timer->SetInterval(200);
  timer->OnTimer = [&](TTimer&) {
    ++ticks;
    at.push_back(desktop.NowMs());
  };
  desktop.AdvanceTime(1000);
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(at.front() % 200, 0u);
  timer->SetEnabled(false);
  desktop.AdvanceTime(1000);
  EXPECT_EQ(ticks, 5);
  timer->SetInterval(0);
  timer->SetEnabled(true);
  desktop.AdvanceTime(1000);
  EXPECT_EQ(ticks, 5);
  timer->SetInterval(300);
  desktop.AdvanceTime(650);
  EXPECT_EQ(ticks, 7);
  timer.reset();
  EXPECT_EQ(desktop.AdvanceTime(1000), 0);

  // A handler may end its own timer.
  TTimer* once = TComponent::Create<TTimer>(nullptr);
  once->SetInterval(100);
  int onceTicks = 0;
  once->OnTimer = [&onceTicks, tag = std::string(100, 't')](TTimer& sender) {
    ++onceTicks;
    sender.Free();
    EXPECT_EQ(tag.size(), 100u);  // the handler's captures outlive the timer
  };
  desktop.AdvanceTime(500);
  EXPECT_EQ(onceTicks, 1);
}

TEST_F(StdControlsTest, SaveDialogGoesThroughTheService) {
  auto script = std::make_shared<ScriptedSaveDialogs>(std::vector<std::optional<std::string>>{
      "/data/out/log", "/data/out/report.HTML", std::nullopt});
  SetSaveDialogService(script);
  auto dialog = TComponent::CreateUnowned<TSaveDialog>();
  dialog->Title = "Export Log";
  dialog->DefaultExt = "*.csv";
  dialog->Filter = "CSV (comma-separated) (*.csv)|*.csv|HTML (*.html)|*.html";
  dialog->FileName = "qds";
  ASSERT_TRUE(dialog->Execute());
  EXPECT_EQ(dialog->FileName, "/data/out/log.csv");
  ASSERT_TRUE(dialog->Execute());
  EXPECT_EQ(dialog->FileName, "/data/out/report.HTML");
  EXPECT_FALSE(dialog->Execute());  // cancelled
  EXPECT_EQ(dialog->FileName, "/data/out/report.HTML");
  try {
    dialog->Execute();
    ADD_FAILURE() << "a dialog that cannot be shown is no cancel";
  } catch (const ESaveDialogError& e) {
    EXPECT_EQ(e.Code(), ERROR_NO_MORE_ITEMS);
  }
  SetSaveDialogService(nullptr);
  const auto requests = script->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].title, "Export Log");
  EXPECT_EQ(requests[0].defaultExt, "csv");
  EXPECT_EQ(requests[0].filter, dialog->Filter);
  EXPECT_EQ(requests[0].fileName, "qds");
  EXPECT_EQ(requests[1].fileName, "/data/out/log.csv");
  // Without a display the default service cancels: nothing is written anywhere.
  EXPECT_FALSE(dialog->Execute());
}

}  // namespace

// --- the save dialog as a form ---------------------------------------------------------

namespace {

// A hidden window whose posted messages run steps inside a modal loop.
class Steps : public TWindowProc {
 public:
  explicit Steps(TDesktop& desktop) : fDesktop(desktop) {
    TCreateParams p;
    p.Style = 0;
    fWindow = desktop.CreateWindow(p, this);
  }
  ~Steps() override { fDesktop.DestroyWindow(fWindow); }
  void Then(std::function<void()> step) {
    fSteps.push_back(std::move(step));
    fDesktop.PostMessage(fWindow, WM_USER, 0, 0);
  }
  std::intptr_t WindowMessage(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) override {
    auto step = std::move(fSteps.front());
    fSteps.erase(fSteps.begin());
    step();
    return 0;
  }

 private:
  TDesktop& fDesktop;
  WindowHandle fWindow = 0;
  std::vector<std::function<void()>> fSteps;
};

TEST_F(StdControlsTest, SaveDialogShowsAsAFormWhileTheMainFormShows) {
  TApplication app;
  auto main = TComponent::CreateUnowned<TForm>();
  main->SetBounds(0, 0, 300, 200);
  app.SetMainForm(main.get());
  main->Show();

  auto dialog = TComponent::CreateUnowned<TSaveDialog>();
  dialog->Title = "Export Log";
  dialog->DefaultExt = "*.csv";
  dialog->Filter = "CSV (*.csv)|*.csv|HTML (*.htm;*.html)|*.htm;*.html";
  dialog->FileName = "qds";
  dialog->InitialDir = "/data/out";
  Steps steps(desktop);

  // The proposed name is selected: typing replaces it; the extension picks
  // the type.
  bool overMain = false;
  steps.Then([&] {
    const auto active = desktop.GetActiveWindow();
    overMain = active != 0 && active != main->Handle() && !desktop.IsWindowEnabled(main->Handle());
    desktop.Chars("log.HTML");
    desktop.KeyDown(VK_RETURN);
  });
  ASSERT_TRUE(dialog->Execute());
  EXPECT_TRUE(overMain);
  EXPECT_EQ(dialog->FileName, "/data/out/log.HTML");
  EXPECT_EQ(dialog->FilterIndex, 2);

  // A name without an extension keeps the type and gets the default one.
  dialog->FilterIndex = 1;
  steps.Then([&] {
    desktop.Chars("report");
    desktop.KeyDown(VK_RETURN);
  });
  ASSERT_TRUE(dialog->Execute());
  EXPECT_EQ(dialog->FileName, "/data/out/report.csv");
  EXPECT_EQ(dialog->FilterIndex, 1);

  // An empty name cannot be confirmed; Esc cancels.
  bool stillOpen = false;
  steps.Then([&] {
    desktop.Chars("\b");
    desktop.KeyDown(VK_RETURN);
  });
  steps.Then([&] {
    stillOpen = desktop.GetActiveWindow() != main->Handle();
    desktop.KeyDown(VK_ESCAPE);
  });
  EXPECT_FALSE(dialog->Execute());
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(dialog->FileName, "/data/out/report.csv");
  EXPECT_TRUE(desktop.IsWindowEnabled(main->Handle()));

  // A service set by someone else still answers.
  auto script =
      std::make_shared<ScriptedSaveDialogs>(std::vector<std::optional<std::string>>{"/x/y.csv"});
  SetSaveDialogService(script);
  ASSERT_TRUE(dialog->Execute());
  EXPECT_EQ(dialog->FileName, "/x/y.csv");
  SetSaveDialogService(nullptr);

  main->Hide();
  app.SetMainForm(nullptr);
}

}  // namespace
