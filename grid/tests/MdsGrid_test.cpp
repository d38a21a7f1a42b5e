// The data-bound grid over real tables and views, driven through the
// headless desktop.
#include "grid/MdsGrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "grid/tests/GridFixture.h"
#include "platform/system/Dialogs.h"
#include "platform/ui/WindowServices.h"

namespace tarvo::testing {
namespace {

using platform::ssCtrl;
using platform::ssShift;

// A clock the test moves: waits advance it and are recorded; every reading
// may advance it by a step (to spend a measuring budget).
class TTestClock : public IMdsGridClock {
 public:
  // Returns the time before the step is added, so with step 1 successive readings give 0, 1, 2,
  // and reading the clock alone spends the grid's measuring budget.
  std::uint64_t NowMs() override {
    const std::uint64_t now = time;
    time += step;
    return now;
  }
  // Records the wait, moves the time forward by it, then runs onSleep, which a test uses to change
  // state between retries.
  void Sleep(std::uint32_t ms) override {
    waits.push_back(ms);
    time += ms;
    if (onSleep) onSleep(ms);
  }
  std::uint64_t time = 0, step = 0;
  std::vector<std::uint32_t> waits;
  std::function<void(std::uint32_t)> onSleep;
};

::testing::AssertionResult SamePixels(const platform::TPixelImage& a,
                                      const platform::TPixelImage& b) {
  // Different sizes fail at once; otherwise every pixel is compared, and the failure message
  // counts the mismatches.
  if (a.Width() != b.Width() || a.Height() != b.Height())
    return ::testing::AssertionFailure() << "sizes differ";
  int count = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      if (a.Pixel(x, y) != b.Pixel(x, y)) ++count;
  if (count) return ::testing::AssertionFailure() << count << " pixels differ";
  return ::testing::AssertionSuccess();
}

class MdsGridTest : public ControlsFixture {
 protected:
  // Every test starts from the same QUOTES table: CODE, PRICE, LOT and a hidden NOTE. PRICE's
  // display label and description are what the grid's columns show as caption and hint.
  void SetUp() override {
    ControlsFixture::SetUp();
    code = table.GetColumns().Add("CODE", mtcString);
    price = table.GetColumns().Add("PRICE", mtcDouble);
    lot = table.GetColumns().Add("LOT", mtcInt32);
    note = table.GetColumns().Add("NOTE", mtcString);
    note->SetVisible(false);
    price->SetDisplayLabel("Price");
    price->SetDescription("Last price");
  }
  // The grid goes first, while the table and view it watches still exist. The clipboard's busy
  // flag and the dialog service are global, so they are reset here to keep one test's setup out of
  // the next.
  void TearDown() override {
    grid.reset();
    platform::Clipboard().SetBusy(false);
    platform::SetDialogService(nullptr);
  }
  // LOT defaults to null so rows can be added with a code and price only; the appended record is
  // returned for tests that hold on to it.
  TMdsRecord* Add(std::string c, Variant p, Variant l = Variant::Null()) {
    auto r = table.NewRow();
    r->SetDataC(code, c);
    r->SetDataC(price, p);
    r->SetDataC(lot, l);
    return table.Append(std::move(r));
  }
  // Each call replaces the fixture's grid; SetClock sends the grid's readings and waits to the
  // test clock.
  TMdsGrid& MakeGrid(int w = 300, int h = 200, TMdsView* v = nullptr) {
    grid.reset(TComponent::Create<TMdsGrid>(nullptr));
    grid->SetBorderStyle(bsNone);
    grid->SetBounds(10, 10, w, h);
    grid->HandleNeeded();
    grid->SetClock(&clock);
    if (v) grid->SetView(v);
    return *grid;
  }
  void Pump() {
    for (int i = 0; i < 10 && desktop.ProcessMessages() > 0; ++i) {
    }
  }
  // Moves first so the header cell is hot, as for a real click; the point lies 15 pixels right of
  // and 4 below the cell's top-left corner.
  void ClickHeader(int cell, platform::TShiftState shift = 0) {
    const TRect h = grid->GetActualCellBounds({cell, -1});
    const TPoint p = grid->ClientToScreen({h.Left + 15, h.Top + 4});
    desktop.MouseMove(p, shift);
    desktop.MouseDown(p, platform::mbLeft, shift);
    desktop.MouseUp(p, platform::mbLeft, shift);
  }
  std::vector<std::string> Codes() {
    std::vector<std::string> out;
    for (TMdsRecord* r : view.GetRecords()) out.push_back(r->Format(code));
    return out;
  }

  TMdsTable table{"QUOTES"};
  TMdsColumn *code, *price, *lot, *note;
  TMdsView view{&table};
  TTestClock clock;
  TComponentPtr<TMdsGrid> grid;
};

TEST_F(MdsGridTest, AutomaticColumnsFollowTheStructureAndUserColumnsAreRebound) {
  Add("SBER", 250.5, 10);
  view.Open();
  TMdsGrid& g = MakeGrid(300, 200, &view);
  ASSERT_EQ(g.Columns().Count(), 3) << "the hidden NOTE stays out";
  TMdsGridColumn* p = g.Columns().Items(1);
  EXPECT_TRUE(p->Created());
  EXPECT_EQ(p->Mapping(), "PRICE");
  EXPECT_EQ(p->Binding(), price);
  EXPECT_EQ(p->ActualCaption(), "Price");
  EXPECT_EQ(p->ActualHint(), "Last price");
  // Columns made from the view take alignment from the data type: numbers right, strings left,
  // date-times centred.
  EXPECT_EQ(p->ActualAlignment(), taRightJustify);
  EXPECT_EQ(g.Columns().Items(0)->ActualAlignment(), taLeftJustify);
  // Columns made from the view are not clickable until a test adds tcoClickable.
  EXPECT_FALSE(p->Options().Contains(tcoClickable));
  EXPECT_EQ(g.RowCount(), 1);
  EXPECT_EQ(g.GetCellText({1, 0}), "250.5");

  // Showing hidden fields brings NOTE in, giving four columns.
  g.SetOptionsEx({egoShowHiddenFields});
  EXPECT_EQ(g.Columns().Count(), 4);
  // A structure change replaces the columns made from the view.
  TMdsColumn* when = table.GetColumns().Add("WHEN", mtcDateTime);
  ASSERT_EQ(g.Columns().Count(), 5);
  EXPECT_EQ(g.Columns().Items(4)->Binding(), when);
  EXPECT_EQ(g.Columns().Items(4)->ActualAlignment(), taCenter);

  // The user's own columns are only rebound: by name ignoring case, and
  // unbound (empty caption, default width) when the name goes away.
  TMdsGrid& u = MakeGrid(300, 200);
  // A user column mapped in lower case binds to PRICE once the view is set, and no automatic
  // columns are added beside it.
  TMdsGridColumn* mine = u.Columns().AddColumn();
  mine->SetMapping("price");
  u.SetView(&view);
  ASSERT_EQ(u.Columns().Count(), 1);
  EXPECT_EQ(mine->Binding(), price);
  EXPECT_EQ(u.Columns().Find("PRICE"), mine);
  TMdsTable other("OTHER");
  other.GetColumns().Add("CODE", mtcString);
  TMdsView otherView(&other);
  otherView.Open();
  // OTHER has CODE but no PRICE, so the column stays but loses its binding, caption and custom
  // width.
  u.SetView(&otherView);
  ASSERT_EQ(u.Columns().Count(), 1);
  EXPECT_EQ(mine->Binding(), nullptr);
  EXPECT_EQ(mine->ActualCaption(), "");
  EXPECT_EQ(mine->DefaultWidth, u.DefaultColWidth);
  EXPECT_EQ(u.GetCellText({0, 0}), "");
  // Without a view the grid has no rows.
  u.SetView(nullptr);
  EXPECT_EQ(u.RowCount(), 0);
}

TEST_F(MdsGridTest, MarksFollowRecordsAndDieWithThemEvenInsideAFreeze) {
  std::vector<TMdsRecord*> recs;
  for (int i = 0; i < 6; ++i) recs.push_back(Add("C" + std::to_string(i), i));
  view.SetOrderBy("PRICE");
  view.Open();
  TMdsGrid& g = MakeGrid(300, 200, &view);
  // With multi-select and check boxes the grid keeps marks by record and links to the table
  // (LinkCall 1); removing both options drops the link (LinkCall 0).
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoMultiSelect, tgoCheckboxes});
  EXPECT_EQ(g.LinkCall(), 1) << "marks by record hear of deletions first";
  // Prices equal indexes, so in ascending order row i holds Ci: rows 1 and 4 are C1 and C4, and
  // the checked row 2 is C2.
  g.SetRowSelected(1, true);
  g.SetRowSelected(4, true);
  g.SetRowChecked(2, true);
  ASSERT_EQ(g.Selection()->Count(), 2);
  // Re-sorting keeps the marks on their records.
  view.SetOrderBy("PRICE DESC");
  EXPECT_TRUE(g.RowSelected(4));  // C1 is now at 4
  EXPECT_TRUE(g.RowSelected(1));  // C4 is now at 1
  EXPECT_TRUE(g.Selection()->Contains(recs[1]));
  {
    TMdsTable::TFreezeGuard freeze(table);
    table.Delete(recs[1]);  // flagged: the grid ignores the event, not the mark
    // The count already drops inside the guard, so removing the mark does not wait for the freeze
    // to end.
    EXPECT_EQ(g.Selection()->Count(), 1);
    EXPECT_FALSE(g.Selection()->Contains(recs[1]));
  }
  // After the freeze five rows remain and the only mark is C4's record; an index past the count
  // gives null.
  EXPECT_EQ(g.RowCount(), 5);
  EXPECT_EQ(g.Selection()->GetItem(0), recs[4]);
  EXPECT_EQ(g.Selection()->GetItem(1), nullptr);
  // A rebuild over the same table keeps the marks; another table clears them.
  g.SetOptionsEx({egoShowHiddenFields});
  EXPECT_EQ(g.Selection()->Count(), 1);
  EXPECT_EQ(g.CheckList()->Count(), 1);
  TMdsTable other("OTHER");
  TMdsView otherView(&other);
  otherView.Open();
  // Another table empties both mark lists; returning to the view brings nothing back, and clearing
  // the table leaves them empty.
  g.SetView(&otherView);
  EXPECT_EQ(g.Selection()->Count(), 0);
  EXPECT_EQ(g.CheckList()->Count(), 0);
  g.SetView(&view);
  table.Clear();
  EXPECT_EQ(g.Selection()->Count(), 0);
  EXPECT_EQ(g.CheckList()->Count(), 0);
  g.SetOptions(g.Options() - TTarvoGridOptions{tgoMultiSelect, tgoCheckboxes});
  EXPECT_EQ(g.LinkCall(), 0);
}

TEST_F(MdsGridTest, ATableOrViewThatDiesFirstIsForgotten) {
  auto doomed = std::make_unique<TMdsTable>("DOOMED");
  TMdsColumn* c = doomed->GetColumns().Add("CODE", mtcString);
  for (const char* text : {"A", "B", "C"}) {
    auto r = doomed->NewRow();
    r->SetDataC(c, text);
    doomed->Append(std::move(r));
  }
  auto v = std::make_unique<TMdsView>(doomed.get());
  v->Open();
  TMdsGrid& g = MakeGrid(300, 200, v.get());
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoMultiSelect, tgoCheckboxes});
  g.MoveFocusTo({0, 1}, true, {});
  g.SetRowSelected(1, true);
  g.SetRowChecked(2, true);
  ASSERT_NE(g.FocusedRow(), nullptr);
  // The table dies before the view and the grid: the grid drops the table, the focused row, the
  // marks and the rows on its own.
  doomed.reset();
  EXPECT_EQ(g.Table(), nullptr);
  EXPECT_EQ(g.FocusedRow(), nullptr);
  EXPECT_EQ(g.Selection()->Count(), 0);
  EXPECT_EQ(g.CheckList()->Count(), 0);
  EXPECT_EQ(g.RowCount(), 0);
  // The grid repaints with no table.
  g.Invalidate();
  Pump();
  // The view dies next; the grid forgets it too and gives empty cell text.
  v.reset();
  EXPECT_EQ(g.View(), nullptr);
  EXPECT_EQ(g.GetCellText({0, 0}), "");
}

TEST_F(MdsGridTest, BookmarksWalkInLinearTime) {
  TMdsGrid& g = MakeGrid();
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoMultiSelect});
  std::vector<TMdsRecord*> recs;
  for (int i = 0; i < 2000; ++i) recs.push_back(Add("R", i));
  TMdsGridBookmarks& b = *g.Selection();
  // All 2000 records are new to the list, so each AppendRecord returns true; appending recs[5]
  // again returns false and adds nothing.
  for (TMdsRecord* r : recs) EXPECT_TRUE(b.AppendRecord(r));
  EXPECT_FALSE(b.AppendRecord(recs[5]));
  // Removing the even-indexed records leaves 1000 odd ones, and walking by GetItem must return
  // each exactly once.
  for (int i = 0; i < 2000; i += 2) b.RemoveRecord(recs[static_cast<std::size_t>(i)]);
  std::set<TMdsRecord*> seen;
  for (int i = 0; i < b.Count(); ++i) seen.insert(b.GetItem(i));
  EXPECT_EQ(seen.size(), 1000u);
  for (int i = 1; i < 2000; i += 2) EXPECT_TRUE(seen.count(recs[static_cast<std::size_t>(i)]));
}

// Seeded scripts of table edits; after each, the grid's rows, focus and
// marks agree with the view, and what the window shows is what a full
// repaint shows.
TEST_F(MdsGridTest, DifferentialScriptsKeepRowsFocusAndMarksInStep) {
  // Each seed rebuilds 30 records with prices 0 to 19 and a fresh grid; the checks after the
  // switch run after every one of 60 steps.
  for (unsigned seed : {1u, 2u, 3u}) {
    table.Clear();
    view.Close();
    view.SetFilter(nullptr);
    view.SetOrderBy("");
    std::mt19937 rng(seed);
    for (int i = 0; i < 30; ++i) Add("R" + std::to_string(i), static_cast<double>(rng() % 20));
    view.SetOrderBy("PRICE");
    view.Open();
    TMdsGrid& g = MakeGrid(260, 180, &view);
    g.SetOptions(g.Options() + TTarvoGridOptions{tgoMultiSelect});
    // Records are named by unique codes: a freed record's address may come
    // back for a new one.
    int serial = 0;
    auto fresh = [&](const char* prefix) { return prefix + std::to_string(serial++); };
    std::set<std::string> marked;
    // The row of the record with code c in the view's current order, or -1 when that record is
    // gone or filtered out.
    auto rowOf = [&](const std::string& c) {
      int i = 0;
      for (TMdsRecord* r : view.GetRecords()) {
        if (r->Format(code) == c) return i;
        ++i;
      }
      return -1;
    };
    std::ostringstream script;
    for (int step = 0; step < 60; ++step) {
      const int n = view.GetRecordCount();
      // The focused code is read before the step, so the check afterwards can tell whether focus
      // stayed on its record.
      const std::string focused = g.FocusedRow() ? g.FocusedRow()->Format(code) : std::string();
      // 0 and 1 append, 2 deletes, 3 changes a price, 4 runs a frozen batch, 5 reorders, 6
      // filters, 7 reopens, and 8 and 9 mark a row (the default case).
      const int op = static_cast<int>(rng() % 10);
      // A random record of the view as counted before this step, or null when the view was empty.
      auto any = [&]() -> TMdsRecord* {
        return n ? view.GetRecords().Item(static_cast<int>(rng() % static_cast<unsigned>(n)))
                 : nullptr;
      };
      switch (op) {
        case 0:
        case 1:
          script << "append ";
          Add(fresh("N"), static_cast<double>(rng() % 20));
          break;
        case 2:
          if (TMdsRecord* r = any()) {
            script << "delete ";
            table.Delete(r);
          }
          break;
        case 3:
          if (TMdsRecord* r = any()) {
            script << "post ";
            // A new price can move the record under a PRICE order.
            r->SetDataC(price, static_cast<double>(rng() % 20));
          }
          break;
        case 4: {
          script << "freeze ";
          // Three deletes or appends inside one freeze, so the grid meets them together when the
          // guard ends.
          TMdsTable::TFreezeGuard freeze(table);
          for (int k = 0; k < 3; ++k) {
            const int m = view.GetRecordCount();
            if (m && rng() % 2)
              table.Delete(
                  view.GetRecords().Item(static_cast<int>(rng() % static_cast<unsigned>(m))));
            else
              Add(fresh("F"), static_cast<double>(rng() % 20));
          }
          break;
        }
        case 5:
          script << "order ";
          view.SetOrderBy(rng() % 2 ? "PRICE DESC, CODE" : "CODE");
          break;
        case 6: {
          script << "filter ";
          const double limit = static_cast<double>(rng() % 20);
          struct Below : IMdsRecordFilter {
            const TMdsColumn* c;
            double limit;
            bool Match(const TMdsRecord& r) const override {
              return r.GetDataC(c).AsDouble() <= limit;
            }
          };
          auto f = std::make_shared<Below>();
          f->c = price;
          // Two times in three the limit is 100, which every price (below 20) passes; otherwise
          // records above the random limit leave the view.
          f->limit = rng() % 3 ? 100 : limit;
          view.SetFilter(f);
          break;
        }
        case 7:
          script << "reopen ";
          marked.clear();  // a closed view holds no records, so no marks
          view.Close();
          view.Open();
          break;
        default:
          if (n) {
            script << "mark ";
            const int row = static_cast<int>(rng() % static_cast<unsigned>(n));
            // Focus moves to the marked row as well, so later steps check that focus follows this
            // record.
            g.MoveFocusTo({0, row}, true, {});
            g.SetRowSelected(row, true);
            marked.insert(view.GetRecords().Item(row)->Format(code));
          }
      }
      Pump();
      // Records that died or left the view lose their marks.
      std::erase_if(marked, [&](const std::string& c) { return rowOf(c) < 0; });
      // On failure the trace prints the steps taken so far for this seed.
      SCOPED_TRACE(script.str());
      ASSERT_EQ(g.RowCount(), view.GetRecordCount());
      // Focus is checked only when a record was focused, the step was neither a reopen nor a mark,
      // and that record is still in the view; it must stay focused at its new row.
      if (!focused.empty() && op < 7 && rowOf(focused) >= 0) {
        ASSERT_NE(g.FocusedRow(), nullptr);
        EXPECT_EQ(g.FocusedRow()->Format(code), focused);
        EXPECT_EQ(g.FocusedCell.Y, rowOf(focused));
      }
      // Whenever the focused cell is valid, FocusedRow and the view agree on the record at that
      // row.
      if (g.IsCellValid(g.FocusedCell)) {
        EXPECT_EQ(g.FocusedRow(), view.GetRecords().Item(g.FocusedCell.Y));
      }
      std::set<std::string> stored;
      for (int i = 0; i < g.Selection()->Count(); ++i)
        stored.insert(g.Selection()->GetItem(i)->Format(code));
      EXPECT_EQ(stored, marked);
      // What the incremental updates left in the window must match a full repaint pixel for pixel.
      const auto shown = g.Snapshot();
      g.Invalidate();
      Pump();
      ASSERT_TRUE(SamePixels(*shown, *g.Snapshot()));
    }
    grid.reset();
  }
}

TEST_F(MdsGridTest, HeaderClicksCycleTheOrderAndKeepFocusAndSelection) {
  // Unsorted the rows are B, A, C, so A is row 1; it is focused and selected, and it must stay
  // both through every click.
  Add("B", 2, 1);
  Add("A", 3, 2);
  Add("C", 1, 2);
  view.Open();
  TMdsGrid& g = MakeGrid(300, 200, &view);
  for (int i = 0; i < g.Columns().Count(); ++i) {
    g.Columns().Items(i)->SetOptions(g.Columns().Items(i)->Options() +
                                     TTarvoColumnOptions{tcoClickable});
    g.Columns().Items(i)->SetWidth(80);
  }
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoMultiSelect});
  g.MoveFocusTo({0, 1}, true, {});  // A
  g.SetRowSelected(1, true);
  TMdsRecord* a = g.FocusedRow();
  std::vector<int> cursors;
  // Records the screen cursor at each reload of the view, to show the busy cursor is up while the
  // order changes.
  TMdsFunctionLink watch([&](const TMdsViewEvent& e) {
    if (e.Kind == mveReloaded) cursors.push_back(platform::ScreenCursors().ScreenCursor());
  });
  watch.SetView(&view);
  struct Step {
    int cell;
    platform::TShiftState shift;
    const char* order;
  };
  const Step steps[] = {
      {0, 0, "CODE"},                 // unsorted -> ascending
      {0, 0, "CODE desc"},            // ascending -> descending
      {0, 0, ""},                     // descending -> unsorted
      {1, 0, "PRICE"},                //
      {2, ssCtrl, "PRICE,LOT"},       // Ctrl appends
      {1, ssCtrl, "PRICE desc,LOT"},  // Ctrl replaces in place
      {1, ssCtrl, "LOT"},             // Ctrl drops a descending entry, leaving no gap
      {2, ssCtrl, "LOT desc"},        //
      {1, ssCtrl, "LOT desc,PRICE"},
      {0, 0, "CODE"},  // without Ctrl: this column alone
  };
  // After each click focus keeps record A and moves to the clicked column, at A's new row.
  for (const Step& s : steps) {
    ClickHeader(s.cell, s.shift);
    EXPECT_EQ(view.GetOrderBy(), s.order) << s.cell;
    EXPECT_EQ(g.FocusedRow(), a);
    EXPECT_EQ(g.FocusedCell, (TPoint{s.cell, view.IndexOf(a)}));
    EXPECT_TRUE(g.RowSelected(view.IndexOf(a)));
    EXPECT_EQ(g.Selection()->Count(), 1);
  }
  // There is one reload per step, each under crAppStart, and the cursor is back to crDefault
  // afterwards.
  EXPECT_EQ(cursors, std::vector<int>(std::size(steps), platform::crAppStart));
  EXPECT_EQ(platform::ScreenCursors().ScreenCursor(), platform::crDefault);
  // An unbound column does not sort (and raises nothing).
  g.Columns().Items(0)->SetMapping("GONE");
  ClickHeader(0);
  EXPECT_EQ(view.GetOrderBy(), "CODE");
  // With tgoHideSort nothing sorts.
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoHideSort});
  ClickHeader(1);
  EXPECT_EQ(view.GetOrderBy(), "CODE");
}

TEST_F(MdsGridTest, ShortensHintsAndRenderersByColumnAndOption) {
  Add("A very long security name that cannot fit", 123456789.25, 7);
  view.Open();
  TMdsGrid& g = MakeGrid(300, 200, &view);
  const struct {
    int cell;
    TTextShortenStyle style;
    bool asterisks;
  } cases[] = {{0, tsAuto, false},
               {1, tsAuto, true},
               {2, tsAuto, true},
               {0, tsAsterisk, true},
               {1, tsEllipsis, false}};
  // With tsAuto the text CODE column uses no asterisks while PRICE and LOT do; an explicit
  // tsAsterisk or tsEllipsis overrides that. Each case resets the style to tsAuto.
  for (const auto& c : cases) {
    g.Columns().Items(c.cell)->SetShorten(c.style);
    EXPECT_EQ(g.UsesAsterisks(g.Columns().Items(c.cell)), c.asterisks) << c.cell;
    g.Columns().Items(c.cell)->SetShorten(tsAuto);
  }
  // Pixels: a narrow numeric cell shows asterisks, never a cut number; the
  // text cell draws dark pixels up to its end (the ellipsis).
  g.Columns().Items(0)->SetWidth(60);
  // 30 pixels is too narrow for 123456789.25, so the price cell has to shorten.
  g.Columns().Items(1)->SetWidth(30);
  g.Invalidate();
  Pump();
  // The numeric cell shows exactly what twelve asterisks would show.
  const TRect numeric = g.GetActualCellBounds({1, 0});
  auto cellPixels = [&] {
    const auto image = g.Snapshot();
    std::vector<TColor> px;
    for (int y = numeric.Top; y < numeric.Bottom; ++y)
      for (int x = numeric.Left; x < numeric.Right; ++x) px.push_back(image->Pixel(x, y));
    return px;
  };
  const auto shortened = cellPixels();
  g.OnGetText = [&](TCustomMdsGrid&, TMdsGridColumn* c, TMdsRecord*, std::string& text) {
    if (c->Binding() == price) text = std::string(12, '*');
  };
  g.Invalidate();
  Pump();
  EXPECT_EQ(shortened, cellPixels());
  // With OnGetText cleared the real number is drawn again, now shortened with an ellipsis.
  g.Columns().Items(1)->SetShorten(tsEllipsis);
  g.OnGetText = nullptr;
  g.Invalidate();
  Pump();
  EXPECT_NE(shortened, cellPixels()) << "an ellipsis, not asterisks";
  g.Columns().Items(1)->SetShorten(tsAuto);
  // Hints give the full text of any cell that does not fit, text or number; LOT's 7 fits in its
  // width.
  EXPECT_EQ(g.GetCellHint({0, 0}), "A very long security name that cannot fit");
  EXPECT_EQ(g.GetCellHint({1, 0}), "123456789.25");
  EXPECT_EQ(g.GetCellHint({2, 0}), "") << "a text that fits has no hint";

  // Renderer steps: format decides the text, render may draw the cell, width
  // adjusts the optimal width; egoSkipRendering turns them off unless the
  // column always renders.
  struct Renderer : IMdsCellRenderer {
    int formats = 0, renders = 0, widths = 0;
    bool FormatCell(const TMdsCellContext&, std::string& text) override {
      ++formats;
      text = "R";
      return true;
    }
    bool RenderCell(const TMdsCellContext& c) override {
      ++renders;
      EXPECT_NE(c.Record, nullptr);
      return false;
    }
    void AdjustWidth(const TMdsCellContext&, int& width) override {
      ++widths;
      width = 77;
    }
  };
  auto r = std::make_shared<Renderer>();
  // The renderer is set on the table column LOT, so it runs for grid column 2.
  lot->SetCellRenderer(r);
  g.Invalidate();
  Pump();
  EXPECT_GT(r->formats, 0);
  EXPECT_GT(r->renders, 0);
  // OptimalWidth(0) takes the renderer's AdjustWidth result of 77.
  EXPECT_EQ(g.Columns().Items(2)->OptimalWidth(0), 77);
  // With egoSkipRendering no format or width call is made: the counters stay put and the optimal
  // width is no longer 77.
  g.SetOptionsEx({egoSkipRendering});
  const int formats = r->formats, widths = r->widths;
  g.Invalidate();
  Pump();
  EXPECT_EQ(r->formats, formats);
  EXPECT_NE(g.Columns().Items(2)->OptimalWidth(0), 77);
  EXPECT_EQ(r->widths, widths);
  // mcaAlwaysRender on the table column brings the renderer back despite the option.
  lot->SetAttribute(mcaAlwaysRender);
  g.Invalidate();
  Pump();
  EXPECT_GT(r->formats, formats);
}

TEST_F(MdsGridTest, SearchFindsDigitsBehindSeparatorsWrapsAndAsksTheView) {
  Add("GAZP", 1234567, 1);
  Add("sber", 98, 2);
  Add("SBERP", 1200, 3);
  view.Open();
  TMdsGrid& g = MakeGrid(300, 200, &view);
  // Shown with group separators (spaces and no-break spaces).
  g.OnGetText = [&](TCustomMdsGrid&, TMdsGridColumn* c, TMdsRecord*, std::string& text) {
    if (c->Binding() == price && text.size() > 3)
      text = text.substr(0, text.size() - 3) + "\xC2\xA0" + text.substr(text.size() - 3);
  };
  EXPECT_EQ(g.GetCellText({1, 0}),
            "1234\xC2\xA0"
            "567");
  TMdsGridColumn* p = g.Columns().Items(1);
  TMdsGridColumn* c = g.Columns().Items(0);
  g.MoveFocusTo({1, 0}, true, {});
  // Digits match across the separator, so from row 0 both 12 and 12345 find row 0.
  EXPECT_EQ(g.HandleSearch(p, "12"), 0);
  EXPECT_EQ(g.HandleSearch(p, "12345"), 0);
  g.MoveFocusTo({1, 1}, true, {});
  // From row 1, 98 does not match and 1200 on row 2 does.
  EXPECT_EQ(g.HandleSearch(p, "12"), 2) << "from the current row on";
  g.MoveFocusTo({0, 2}, true, {});
  // From row 2, SB matches SBERP on the current row itself.
  EXPECT_EQ(g.HandleSearch(c, "SB"), 2);
  EXPECT_EQ(g.HandleSearch(c, "g"), 0) << "wraps around, ignoring case";
  EXPECT_EQ(g.HandleSearch(c, "X"), -1);
  // In view mode the view does the search: it finds sber and gives -1 for the numeric PRICE
  // column.
  g.SetSearchMode(msmView);
  EXPECT_EQ(g.HandleSearch(c, "sbe"), 1);
  EXPECT_EQ(g.HandleSearch(p, "12"), -1) << "the view locates text columns only";
  // Typing goes the same way.
  g.SetSearchMode(msmGrid);
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoSearchable});
  g.SetFocus();
  g.MoveFocusTo({0, 0}, true, {});
  // Typed characters go through the same search, and sberp matches only row 2.
  desktop.Chars("sberp");
  EXPECT_EQ(g.FocusedCell.Y, 2);
}

TEST_F(MdsGridTest, CopiesCellOrViewWithLocaleTagAndWaitsForABusyClipboard) {
  Add("\xD0\xA1\xD0\x91\xD0\x95\xD0\xA0", 250.5, 10);  // Cyrillic
  Add("\xE6\x9D\xB1\xE4\xBA\xAC\t\"x\"", 1.25, 1);     // CJK, tab and quotes
  view.Open();
  TMdsGrid& g = MakeGrid(300, 200, &view);
  g.SetFocus();
  g.MoveFocusTo({0, 0}, true, {});
  // Ctrl+C copies the focused cell's text and tags the clipboard with a locale.
  desktop.KeyDown('C', ssCtrl);
  EXPECT_EQ(platform::Clipboard().GetText(), "\xD0\xA1\xD0\x91\xD0\x95\xD0\xA0");
  EXPECT_EQ(platform::Clipboard().GetLocale(), 1049u);
  // Ctrl+Shift+Insert copies the whole view: a names line, tab-separated fields and CRLF line
  // ends. A field holding a tab or quotes is wrapped in quotes, with each inner quote doubled.
  desktop.KeyDown(platform::VK_INSERT, ssCtrl | ssShift);
  EXPECT_EQ(platform::Clipboard().GetText(),
            "CODE\tPRICE\tLOT\r\n"
            "\xD0\xA1\xD0\x91\xD0\x95\xD0\xA0\t250.5\t10\r\n"
            "\"\xE6\x9D\xB1\xE4\xBA\xAC\t\"\"x\"\"\"\t1.25\t1\r\n");
  EXPECT_EQ(platform::Clipboard().GetLocale(), 1049u);

  // Busy twice, then free: waits of 100 and 200 ms.
  platform::Clipboard().SetBusy(true);
  int sleeps = 0;
  // Each failure waits 100 ms longer than the last; freeing the clipboard during the second wait
  // lets the third try write the cell's 1.25.
  clock.onSleep = [&](std::uint32_t) {
    if (++sleeps == 2) platform::Clipboard().SetBusy(false);
  };
  g.MoveFocusTo({1, 1}, true, {});
  g.CopyToClipboard(true, false);
  EXPECT_EQ(clock.waits, (std::vector<std::uint32_t>{100, 200}));
  EXPECT_EQ(platform::Clipboard().GetText(), "1.25");

  // Busy throughout: the fourth failure raises, and the key reports it.
  clock.waits.clear();
  clock.onSleep = nullptr;
  platform::Clipboard().SetBusy(true);
  EXPECT_THROW(g.CopyToClipboard(true, false), EMdsClipboardError);
  EXPECT_EQ(clock.waits, (std::vector<std::uint32_t>{100, 200, 300}));
  // The scripted dialog answers IDOK to the one message the key raises.
  auto dialogs = platform::ScriptedDialogs::FromText("IDOK\n");
  platform::SetDialogService(dialogs);
  desktop.KeyDown('C', ssCtrl);
  ASSERT_EQ(dialogs->Calls().size(), 1u);
  EXPECT_NE(dialogs->Calls()[0].request.text.find("clipboard"), std::string::npos);
  platform::Clipboard().SetBusy(false);

  // The whole view reports its progress to the owner's indicator.
  struct TRecordedProgress : IMdsProgress {
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    void Progress(std::int64_t done, std::int64_t total) override {
      calls.emplace_back(done, total);
    }
  } progress;
  // Progress is registered on the owner grid and the copy runs on the grid it owns, so the owner's
  // indicator gets the calls, ending at 2 of 2 records.
  TComponentPtr<TMdsGrid> owner(TComponent::Create<TMdsGrid>(nullptr));
  auto* owned = TComponent::Create<TMdsGrid>(owner.get());
  owned->SetView(&view);
  RegisterProgress(owner.get(), &progress);
  owned->CopyToClipboard(false, true);
  RegisterProgress(owner.get(), nullptr);
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.back(), (std::pair<std::int64_t, std::int64_t>{2, 2}));
  EXPECT_EQ(platform::Clipboard().GetText()->substr(0, 4), "\xD0\xA1\xD0\x91") << "no names line";
  owner.reset();

  // Nothing without an open view.
  platform::Clipboard().SetText("kept");
  // With the view closed the copy writes nothing, and the clipboard keeps its text.
  view.Close();
  g.CopyToClipboard(true, true);
  EXPECT_EQ(platform::Clipboard().GetText(), "kept");
}

TEST_F(MdsGridTest, OptimizeColumnsMeasuresWithinTheBudgetAndSizesTheGrid) {
  // 200 records with short codes except row 150, which holds forty W's; in a 120-pixel-high grid
  // most rows lie past the visible ones.
  for (int i = 0; i < 200; ++i) Add(i == 150 ? std::string(40, 'W') : "S", i, i);
  view.Open();
  TMdsGrid& g = MakeGrid(300, 120, &view);
  // The fourth, unbound column is given width 99, which optimizing resets to 0.
  g.Columns().AddColumn();  // unbound: width reset
  g.Columns().Items(3)->SetWidth(99);
  g.SetOptions(g.Options() + TTarvoGridOptions{tgoFitWidth});
  // Each reading of the clock costs 1 ms: 500 / 4 columns = 125 ms each,
  // not enough to reach row 150 after the visible rows.
  clock.step = 1;
  g.OptimizeColumns();
  // OptimizeColumns also clears tgoFitWidth.
  EXPECT_FALSE(g.Options().Contains(tgoFitWidth));
  EXPECT_EQ(g.Columns().Items(3)->Width(), 0);
  const int narrow = g.Columns().Items(0)->Width();
  // Time stands still: every row is measured and the wide text counts.
  clock.step = 0;
  g.OptimizeColumns();
  const int wide = g.Columns().Items(0)->Width();
  // Once the wide code is measured, column 0 grows by more than 100 pixels.
  EXPECT_GT(wide, narrow + 100);
  int asked = 0;
  // OnOptimize runs for the three bound columns only, and its answer is clamped to kMaxWidth.
  g.OnOptimize = [&](TCustomMdsGrid&, TMdsGridColumn*, int& size) {
    ++asked;
    size = 500000;  // clamped to MaxWidth
  };
  g.OptimizeColumns();
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(g.Columns().Items(0)->Width(), TTarvoGridColumn::kMaxWidth);
  g.OnOptimize = nullptr;
  g.OptimizeColumns();

  // Desired width is the full column extent plus the vertical scroll bar; desired height for 5
  // rows is the fixed band plus 5 row heights, each with its line.
  EXPECT_EQ(g.DesiredWidth(), g.AxisX.FullExtent + g.VScrollBar()->Width());
  EXPECT_EQ(g.GetDesiredHeight(5),
            g.AxisY.FixedBound + 5 * (g.DefaultRowHeight + g.AxisY.LineExtent));
  // With a single border, the frame size (window width minus client width) is added to the desired
  // height, here for zero rows.
  g.SetBorderStyle(bsSingle);
  const int edge = g.Width() - g.ClientWidth();
  EXPECT_GT(edge, 0);
  EXPECT_EQ(g.GetDesiredHeight(0), g.AxisY.FixedBound + edge);
}

TEST_F(MdsGridTest, SettingsRoundTrip) {
  Add("A", 1);
  view.Open();
  TMdsGrid& g = MakeGrid(300, 200);
  TMdsGridColumn* c = g.Columns().AddColumn();
  c->SetMapping("PRICE");
  c->SetShorten(tsEllipsis);
  g.SetOptionsEx({egoSkipRendering});
  g.SetSearchMode(msmView);
  // Properties go to a stored object and are read into a new grid before it has a view; setting
  // the view afterwards binds the column to PRICE through its mapping.
  TStoredObject stored;
  g.WriteProperties(stored);
  TComponentPtr<TMdsGrid> copy(TComponent::Create<TMdsGrid>(nullptr));
  copy->ReadProperties(stored);
  copy->SetView(&view);
  ASSERT_EQ(copy->Columns().Count(), 1);
  EXPECT_EQ(copy->Columns().Items(0)->Mapping(), "PRICE");
  EXPECT_EQ(copy->Columns().Items(0)->Shorten(), tsEllipsis);
  EXPECT_EQ(copy->Columns().Items(0)->Binding(), price);
  EXPECT_EQ(copy->OptionsEx(), TMdsGridOptions{egoSkipRendering});
  EXPECT_EQ(copy->SearchMode(), msmView);
  copy.reset();
}

}  // namespace
}  // namespace tarvo::testing
