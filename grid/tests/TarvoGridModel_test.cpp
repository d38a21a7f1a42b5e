/*
 * Tests the grid's model: defaults, column width limits and captions, and font inheritance. It
 * also covers row inserts and deletes whose heights stay with their rows, focus, selection and
 * check marks, nested update and layout counters, the row-height floor, and the settings round
 * trip. The last test checks that watched components are forgotten when they are freed. Every test
 * builds its grid with the fixture's MakeGrid and hooks events as lambdas that capture local
 * counters or a row-id vector.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "grid/tests/GridFixture.h"

namespace tarvo {
namespace {

using testing::GridFixture;
using testing::TTestGrid;

TEST_F(GridFixture, DefaultsOfGridAndColumn) {
  TTestGrid& g = MakeGrid(200, 100, {0});
  EXPECT_EQ(g.Options(), (TTarvoGridOptions{tgoIndicator, tgoColLines, tgoRowLines, tgoHideFocus,
                                            tgoDragOutHide}));
  // Bits 0, 1, 2, 4 and 12 are set, one for each of the five default options.
  EXPECT_EQ(g.Options().Bits(), 0b1000000010111u);  // bit n = ordinal n
  TTarvoGridColumn* c = g.Columns().Items(0);
  EXPECT_EQ(c->MinWidth(), 10);
  EXPECT_EQ(c->MaxWidth(), 10000);
  // A stored Width of 0 means no width was set, and ActualWidth then reports 64.
  EXPECT_EQ(c->Width(), 0);
  EXPECT_EQ(c->ActualWidth(), 64);
  EXPECT_EQ(g.FocusedCell.X, 0);
  // -2 marks no hovered cell, the same code hit testing uses for no cell.
  EXPECT_EQ(g.HoveredCell.X, -2);
  EXPECT_EQ(g.Header().Options(), TTarvoHeaderOptions{thoVisible});
  EXPECT_EQ(g.Colors().Get(TTarvoGridColors::SelectionBack), clInactiveCaption);
}

// Each row: an action on a fresh column and the values it must leave.
TEST_F(GridFixture, ColumnSettersClampAndStore) {
  struct Case {
    const char* what;
    std::function<void(TTarvoGridColumn&)> act;
    int min, max, width;
  };
  // The cases show that MinWidth has a floor of 10 and that MaxWidth never drops below MinWidth.
  // Width follows both limits, but a negative width stores 0 rather than the floor.
  const std::vector<Case> cases = {
      {"MinWidth 3 stores 10", [](auto& c) { c.SetMinWidth(3); }, 10, 10000, 0},
      {"MaxWidth below MinWidth stores MinWidth",
       [](auto& c) {
         c.SetMinWidth(40);
         c.SetMaxWidth(20);
       },
       40, 40, 0},
      {"lowering MaxWidth shrinks Width",
       [](auto& c) {
         c.SetWidth(300);
         c.SetMaxWidth(120);
       },
       10, 120, 120},
      {"raising MinWidth grows Width",
       [](auto& c) {
         c.SetWidth(30);
         c.SetMinWidth(50);
       },
       50, 10000, 50},
      {"a width below MinWidth is clamped", [](auto& c) { c.SetWidth(4); }, 10, 10000, 10},
      {"a negative width stores 0", [](auto& c) { c.SetWidth(-7); }, 10, 10000, 0},
  };
  // The grid starts with no columns, and each case adds a fresh one so that no case sees another's
  // settings.
  TTestGrid& g = MakeGrid(300, 100, {});
  for (const Case& k : cases) {
    TTarvoGridColumn* c = g.Columns().AddColumn();
    k.act(*c);
    EXPECT_EQ(c->MinWidth(), k.min) << k.what;
    EXPECT_EQ(c->MaxWidth(), k.max) << k.what;
    EXPECT_EQ(c->Width(), k.width) << k.what;
  }
  TTarvoGridColumn* c = g.Columns().AddColumn();
  c->DefaultCaption = "Price";
  // A caption equal to DefaultCaption is stored as empty, while ActualCaption and DisplayName fall
  // back to DefaultCaption.
  c->SetCaption("Price");
  EXPECT_EQ(c->Caption(), "");
  EXPECT_EQ(c->ActualCaption(), "Price");
  EXPECT_EQ(c->DisplayName(), "Price");
}

TEST_F(GridFixture, ColumnFontFollowsTheGridUntilOwned) {
  TTestGrid& g = MakeGrid(300, 100, {0, 0});
  TTarvoGridColumn* a = g.Columns().Items(0);
  TTarvoGridColumn* b = g.Columns().Items(1);
  // Changing a column's font makes that column own it. Later grid font changes reach only the
  // columns and header that do not own theirs.
  b->Font().SetHeight(-20);
  EXPECT_TRUE(b->OwnsFont());
  g.Font().SetName("DejaVu Serif");
  EXPECT_EQ(a->Font().Name(), "DejaVu Serif");
  EXPECT_FALSE(a->OwnsFont());
  EXPECT_FALSE(g.Header().OwnsFont());
  EXPECT_EQ(g.Header().Font().Name(), "DejaVu Serif");
  EXPECT_NE(b->Font().Name(), "DejaVu Serif");
}

// Row identities kept beside the grid, so that tests see which row is where.
struct RowIds {
  std::vector<int> ids;
  // next is the id for the next inserted row and only grows, so every row keeps a distinct id.
  int next = 0;
};

TEST_F(GridFixture, RowOperationsClampAndKeepHeightsWithTheirRows) {
  TTestGrid& g = MakeGrid(300, 200, {50});
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoVarHeight});
  RowIds rows;
  g.OnMeasureRowHeight = [&](TCustomTarvoGrid&, TCanvas&, int index, int& h) {
    // Height comes from the row's id, not its index, so a height that stays with its row after
    // inserts still matches the ids.
    h = 10 + rows.ids[static_cast<std::size_t>(index)] % 7;
  };
  auto insert = [&](int at) {
    // The same clamp as the grid keeps ids beside the rows: a position below 0 inserts at the
    // front, and one past the end appends.
    const int clamped = std::clamp(at, 0, static_cast<int>(rows.ids.size()));
    rows.ids.insert(rows.ids.begin() + clamped, rows.next++);
    g.InsertRow(at);
  };
  for (int i = 0; i < 5; ++i) rows.ids.push_back(rows.next++);
  g.SetupRows(5, false);
  insert(-5);                 // at 0
  insert(g.RowCount() + 3);   // appended
  g.DeleteRow(g.RowCount());  // nothing
  ASSERT_EQ(g.RowCount(), 7);
  for (int r = 0; r < g.RowCount(); ++r)
    EXPECT_EQ(g.RowHeight(r), 10 + rows.ids[static_cast<std::size_t>(r)] % 7) << r;
  std::int64_t sum = 0;
  for (int r = 0; r < g.RowCount(); ++r) sum += g.RowHeight(r) + g.AxisY.LineExtent;
  // The full height is BodyOffset plus each row's height and its line.
  EXPECT_EQ(g.FullExtent().Y, g.AxisY.BodyOffset + sum);

  // Clearing and inserting again keeps exactly RowCount heights.
  g.ClearRows();
  rows.ids.clear();
  EXPECT_EQ(g.Current(), (TPoint{-1, -1}));
  EXPECT_EQ(g.FocusedCell, INVALID_POINT);
  // Positions i/2 give 0, 0, 1, 1, 2, …, so inserts land both before and between existing rows.
  for (int i = 0; i < 40; ++i) insert(i / 2);
  EXPECT_EQ(g.RowCount(), 40);
  for (int r = 0; r < g.RowCount(); ++r)
    ASSERT_EQ(g.RowHeight(r), 10 + rows.ids[static_cast<std::size_t>(r)] % 7) << r;
}

TEST_F(GridFixture, KeepOnLastFollowsAppendedRows) {
  TTestGrid& g = MakeGrid(300, 120, {50});
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoKeepOnLast});
  g.SetupRows(3, false);
  EXPECT_EQ(g.FocusedCell.Y, 2);  // a first fill focuses the last row
  for (int i = 0; i < 20; ++i) g.InsertRow(g.RowCount());
  // Twenty appends move the focus from row 2 to row 22.
  EXPECT_EQ(g.FocusedCell.Y, 22);
  // The view followed: the focused row is inside the content.
  EXPECT_LE(g.GetActualRowBounds(22).Bottom, g.ContentArea.Bottom);
  // Elsewhere the focus stays with its row, which moves down on inserts above.
  g.MoveFocusTo({0, 5}, true, {});
  g.InsertRow(g.RowCount());
  EXPECT_EQ(g.FocusedCell.Y, 5);
  g.InsertRow(1);
  // Inserting at 1, above focused row 5, shifts it to row 6.
  EXPECT_EQ(g.FocusedCell.Y, 6);
}

TEST_F(GridFixture, DeletingTheFocusedLastRowFocusesTheNewLastRow) {
  TTestGrid& g = MakeGrid(300, 200, {50});
  g.SetupRows(4, false);
  g.MoveFocusTo({0, 3}, false, {});
  // Deleting the focused last row focuses the new last row, deleting a row above the focus shifts
  // it up, and emptying the grid leaves INVALID_POINT.
  g.DeleteRow(3);
  EXPECT_EQ(g.FocusedCell, (TPoint{0, 2}));
  g.MoveFocusTo({0, 1}, false, {});
  g.DeleteRow(0);
  EXPECT_EQ(g.FocusedCell, (TPoint{0, 0}));
  g.DeleteRow(0);
  g.DeleteRow(0);
  EXPECT_EQ(g.FocusedCell, INVALID_POINT);
}

TEST_F(GridFixture, FocusEventsAndSelectionModes) {
  TTestGrid& g = MakeGrid(300, 200, {50, 50});
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoMultiSelect});
  g.SetupRows(10, false);
  int focusEvents = 0, selectionEvents = 0;
  g.OnFocusCell = [&](TCustomTarvoGrid&, TPoint) { ++focusEvents; };
  g.OnSelectionChanged = [&](TCustomTarvoGrid&) { ++selectionEvents; };
  g.MoveFocusTo({1, 2}, false, {});
  g.MoveFocusTo({1, 2}, false, {});
  EXPECT_EQ(focusEvents, 2);  // raised even when nothing moved

  struct Step {
    TPoint to;
    TSelectionModes modes;
    std::set<int> expect;
  };
  // Per the expectations: smClear empties the marks, smSelect marks from the anchor to the target,
  // and smAppend keeps the marks already set. With anchor 7 selected, smToggle toward 8 leaves 7
  // unmarked and marks 8.
  const std::vector<Step> steps = {
      {{0, 2}, {smAnchor, smClear, smSelect}, {2}},
      {{0, 5}, {smSelect}, {2, 3, 4, 5}},  // range from the anchor
      {{0, 7}, {smAnchor, smAppend, smSelect}, {2, 3, 4, 5, 7}},
      {{0, 8}, {smToggle}, {2, 3, 4, 5, 8}},  // anchor 7 (selected) toggles 7 and 8
      {{0, 1}, {smAnchor, smClear, smSelect}, {1}},
  };
  for (const Step& s : steps) {
    g.MoveFocusTo(s.to, false, s.modes);
    EXPECT_EQ(g.Selection()->marks, s.expect) << "to row " << s.to.Y;
  }
  // One selection event per step, five steps.
  EXPECT_EQ(selectionEvents, 5);

  // A veto holds unless the marks are locked.
  g.OnRowSelecting = [](TCustomTarvoGrid&, int, bool& allow) { allow = false; };
  g.SetRowSelected(4, true);
  EXPECT_FALSE(g.RowSelected(4));
  g.BookmarkLocked = true;
  g.SetRowSelected(4, true);
  EXPECT_TRUE(g.RowSelected(4));
  EXPECT_FALSE(g.RowSelected(10));  // out of range reads false
}

TEST_F(GridFixture, CheckSelectedRowsWithOneSelectedRowChecksOnlyTheGivenRow) {
  TTestGrid& g = MakeGrid(300, 200, {50});
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoMultiSelect, tgoCheckboxes});
  g.SetupRows(6, false);
  int changed = 0;
  g.OnChecksChanged = [&](TCustomTarvoGrid&) { ++changed; };
  g.SetRowSelected(1, true);
  // Only row 1 is selected and row 3 is not, so only row 3 gets checked.
  g.CheckSelectedRows(3, true);
  EXPECT_EQ(g.Checks()->marks, (std::set<int>{3}));
  EXPECT_EQ(changed, 1);
  g.SetRowSelected(4, true);
  // With rows 1 and 4 selected, the selection is checked together with the given row, giving one
  // more event.
  g.CheckSelectedRows(3, true);
  EXPECT_EQ(g.Checks()->marks, (std::set<int>{1, 3, 4}));
  EXPECT_EQ(changed, 2);
  // The stores live exactly as long as their options.
  g.SetOptions(g.Options() - TTarvoGridOptions{tgoCheckboxes});
  EXPECT_EQ(g.Checks(), nullptr);
  EXPECT_FALSE(g.RowChecked(3));
}

TEST_F(GridFixture, LayoutAskedForInsideAnUpdateRunsWhenItCloses) {
  TTestGrid& g = MakeGrid(400, 200, {50, 50});
  const int before = g.FullExtent().X;
  // Two nested updates hold the layout back until the outermost FinishUpdate. Then the width grows
  // by 100, from 50 to 150.
  g.LaunchUpdate();
  g.LaunchUpdate();
  g.Columns().Items(0)->SetWidth(150);
  g.FinishUpdate();
  EXPECT_EQ(g.FullExtent().X, before);  // still open
  g.FinishUpdate();
  EXPECT_EQ(g.FullExtent().X, before + 100);
  // ObtainLayout answers true only with both counters at 0.
  g.LaunchUpdate();
  // A true ObtainLayout must be paired with FinishLayout to bring the layout counter back to 0.
  EXPECT_FALSE(g.ObtainLayout());
  g.FinishUpdate();
  EXPECT_TRUE(g.ObtainLayout());
  g.FinishLayout();
  EXPECT_EQ(g.LayoutCount(), 0);
  EXPECT_EQ(g.UpdateCount(), 0);
}

TEST_F(GridFixture, RowHeightsAreAtLeastOneAndRowsSwitchedToVariableAreMeasured) {
  TTestGrid& g = MakeGrid(300, 200, {50});
  // A handler asking for height 0 is raised to the floor of 1.
  g.OnDefaultRowHeight = [](TCustomTarvoGrid&, TCanvas&, int& h) { h = 0; };
  g.UpdateLayout();
  EXPECT_EQ(g.DefaultRowHeight, 1);
  g.SetupRows(3, false);
  // Row 0 takes 1 px plus a 1-px line, so BodyOffset+2 lands in row 1.
  EXPECT_EQ(g.GetRowAtPoint(g.AxisY.BodyOffset + 2), 1);  // 1 px + 1 px line

  g.OnDefaultRowHeight = nullptr;
  g.UpdateLayout();
  g.OnMeasureRowHeight = [](TCustomTarvoGrid&, TCanvas&, int index, int& h) { h = 30 + index; };
  // Switching to variable heights measures the existing rows: 30, 31 and 32 plus three 1-px lines.
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoVarHeight});
  for (int r = 0; r < 3; ++r) EXPECT_EQ(g.RowHeight(r), 30 + r);
  EXPECT_EQ(g.FullExtent().Y, g.AxisY.BodyOffset + 30 + 31 + 32 + 3);
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

using testing::GridFixture;
using testing::TTestGrid;

TEST_F(GridFixture, PersistedSettingsRoundTrip) {
  TTestGrid& g = MakeGrid(300, 200, {0, 120});
  // Settings are moved away from their defaults so that each one has to appear in the stored
  // object.
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoFitWidth, tgoLastOnTop});
  g.SetLineWidth(2);
  g.ScrollSize().SetXY(9, 11);
  TTarvoGridColumn* c = g.Columns().Items(0);
  c->SetCaption("Bid");
  c->SetAlignment(caRight);
  c->SetMinWidth(20);
  c->SetOptions({tcoVisible, tcoFixed});
  c->Font().SetHeight(-15);
  g.Colors().Set(TTarvoGridColors::SelectionBack, 0x123456);
  g.Header().SetOptions({thoVisible, thoWordWrap});
  g.Header().Combo().SetStyle(cbsImage);
  g.Header().Font().SetName("DejaVu Serif");
  TStoredObject stored;
  // Only values that differ from their defaults are written, so column 0's owned font is stored
  // and column 1's inherited one is not.
  g.WriteProperties(stored);
  // Defaults are not written.
  ASSERT_NE(stored.Find("Columns"), nullptr);
  const TStoredObject& first = stored.Find("Columns")->AsCollection()[0];
  EXPECT_EQ(first.Find("MaxWidth"), nullptr);
  EXPECT_NE(first.Find("Font"), nullptr);  // owned
  EXPECT_EQ(stored.Find("Columns")->AsCollection()[1].Find("Font"), nullptr);

  // A fresh grid with no owner reads everything back from the stored object.
  TComponentPtr<TTestGrid> copy(TComponent::Create<TTestGrid>(nullptr));
  copy->ReadProperties(stored);
  EXPECT_EQ(copy->Options(), g.Options());
  EXPECT_EQ(copy->LineWidth(), 2);
  EXPECT_EQ(copy->ScrollSize().X(), 9);
  EXPECT_EQ(copy->ScrollSize().Y(), 11);
  ASSERT_EQ(copy->Columns().Count(), 2);
  const TTarvoGridColumn* d = copy->Columns().Items(0);
  EXPECT_EQ(d->Caption(), "Bid");
  EXPECT_EQ(d->Alignment(), caRight);
  EXPECT_EQ(d->MinWidth(), 20);
  EXPECT_EQ(d->Options(), (TTarvoColumnOptions{tcoVisible, tcoFixed}));
  EXPECT_EQ(d->Font().Height(), -15);
  // Column 1's width as set by fitting also survives the round trip.
  EXPECT_EQ(copy->Columns().Items(1)->Width(), g.Columns().Items(1)->Width());  // as fitted
  EXPECT_EQ(copy->Colors().Get(TTarvoGridColors::SelectionBack), TColor{0x123456});
  // Values that were not written read back as their defaults.
  EXPECT_EQ(copy->Colors().Get(TTarvoGridColors::FocusCellBack), clHighlight);
  EXPECT_EQ(copy->Header().Options(), (TTarvoHeaderOptions{thoVisible, thoWordWrap}));
  EXPECT_EQ(copy->Header().Combo().Style(), cbsImage);
  EXPECT_TRUE(copy->Header().OwnsFont());
  EXPECT_EQ(copy->Header().Font().Name(), "DejaVu Serif");
}

// The header watches the menu and the image, and freeing either one clears the header's reference
// to it.
TEST_F(GridFixture, WatchedMenuAndImageAreForgottenWhenFreed) {
  TTestGrid& g = MakeGrid(300, 200, {50});
  TPopupMenu* menu = TComponent::Create<TPopupMenu>(nullptr);
  TImage* image = TComponent::Create<TImage>(nullptr);
  g.Header().SetPopupMenu(menu);
  g.Header().Combo().SetImage(image);
  // The image counts as valid only once its picture has a size.
  EXPECT_FALSE(g.Header().Combo().ImageValid());  // no picture yet
  image->Picture().SetSize(4, 4);
  EXPECT_TRUE(g.Header().Combo().ImageValid());
  menu->Free();
  image->Free();
  EXPECT_EQ(g.Header().PopupMenu(), nullptr);
  EXPECT_EQ(g.Header().Combo().Image(), nullptr);
}

}  // namespace
}  // namespace tarvo
