// Enablers over real tables: which windows, codes, methods, records and
// selections enable a context action; compiled filters per table and their
// lifetime; the display caption.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "actions/MdsAction.h"
#include "host/tests/tvControlsFixture.h"

namespace tarvo {
namespace {

// A context that only knows its code (and, as a browse context, a table).
class BrowseContext : public IMdsBrowseContext {
 public:
  // The table pointer is not owned; a case passes null here to model a context that names a code
  // but has no table, which must make any filter check fail.
  BrowseContext(std::string code, TMdsTable* table) : fCode(std::move(code)), fTable(table) {}
  std::string GetCaption() override { return fCode; }
  TMdsMarketType GetMarket() override { return mktAnything; }
  TMdsParams* GetParams() override { return &fParams; }
  std::string GetCode() override { return fCode; }
  int GetHelpContext() override { return 0; }
  TTarvoCustomStyler* GetStyler() override { return nullptr; }
  TMdsStore* GetStore() override { return nullptr; }
  // GetTable and GetTableToLoad return the same pointer, so SetTable moves both at once.
  TMdsTable* GetTable() override { return fTable; }
  std::vector<std::string>& GetFields() override { return fFields; }
  TMdsFilter* GetFilter() override { return nullptr; }
  TMdsActionItems* GetItems() override { return nullptr; }
  std::string GetOrder() override { return {}; }
  TMdsBrowseOptions GetOptions() override { return {}; }
  int GetImageIndex() override { return -1; }
  // Hidden fields share the vector used for GetFields, since no case here reads either list.
  std::vector<std::string>& GetHiddenFields() override { return fFields; }
  void SetOrder(const std::string&) override {}
  void SetTable(TMdsTable* table) override { fTable = table; }
  TMdsTable* GetTableToLoad() override { return fTable; }

 private:
  std::string fCode;
  TMdsTable* fTable;
  TMdsParams fParams;
  std::vector<std::string> fFields;
};

// A data window that is not a browser.
class Display : public TComponent, public virtual IMdsDisplay {
 public:
  // The fields are public so each case can set them right after creation. A case with no code
  // leaves the context null, which models a window that shows no context.
  std::shared_ptr<IMdsBrowseContext> context;
  std::uint32_t methods = 0;
  // The browse context is handed out through its IMdsContext base here even when a Browser
  // withholds it from GetBrowseContext. That lets the code check pass while the filter check
  // fails.
  std::shared_ptr<IMdsContext> GetContext() override { return context; }
  std::uint32_t GetMethods() override { return methods; }

 protected:
  friend class TComponent;
  // The constructor is protected and TComponent is a friend, so instances come only from
  // TComponent::Create with an owner that frees them.
  explicit Display(TComponent* owner) : TComponent(owner) {}
};

class Browser : public Display, public IMdsBrowser {
 public:
  // False makes GetBrowseContext return null while GetContext still answers, as in the case
  // "filter without browse context".
  bool withBrowseContext = true;
  TMdsRecord* current = nullptr;
  int currentRow = 0;
  TMdsGridBookmarks* selection = nullptr;
  std::shared_ptr<IMdsBrowseContext> GetBrowseContext() override {
    return withBrowseContext ? context : nullptr;
  }
  TMdsRecord* GetCurrentRecord() override { return current; }
  // Reports column 1 of row currentRow. The tests keep row 0, which holds records[0].
  TPoint GetCurrentCell() override { return {1, currentRow}; }
  TMdsGridBookmarks* GetSelection() override { return selection; }

 protected:
  friend class TComponent;
  explicit Browser(TComponent* owner) : Display(owner) {}
};

// Three orders: 1 "B", 2 "S", 3 "B" in rows 0, 1, 2.
class EnablerTest : public testing::ControlsFixture {
 protected:
  // Rows are appended in order, so records[i] sits in row i. Select and currentRow rely on that.
  void SetUp() override {
    ControlsFixture::SetUp();
    id = table->GetColumns().Add("ID", mtcInt32);
    side = table->GetColumns().Add("SIDE", mtcString);
    for (auto [i, s] : {std::pair{1, "B"}, std::pair{2, "S"}, std::pair{3, "B"}}) {
      auto r = table->NewRow();
      r->SetDataC(id, i);
      r->SetDataC(side, s);
      records.push_back(table->Append(std::move(r)));
    }
  }
  // Held by unique_ptr so the filter test can destroy the table midway and watch the enabler drop
  // what it compiled for it.
  std::unique_ptr<TMdsTable> table = std::make_unique<TMdsTable>("ORDERS");
  TMdsColumn *id = nullptr, *side = nullptr;
  std::vector<TMdsRecord*> records;
  TComponentPtr<TComponent> root = TComponent::CreateUnowned<TComponent>();
  // A real grid over the table (rows in record order), whose selection
  // holds exactly marks.
  TMdsGridBookmarks* Select(std::initializer_list<TMdsRecord*> marks) {
    // The view and grid are built on first use and reused, so later calls only replace the marks.
    // tgoMultiSelect is needed to hold more than one mark.
    if (!grid) {
      view = std::make_unique<TMdsView>(table.get());
      view->Open();
      grid.reset(TComponent::Create<TMdsGrid>(nullptr));
      grid->SetView(view.get());
      grid->SetOptions(grid->Options() + TTarvoGridOptions{tgoMultiSelect});
    }
    TMdsGridBookmarks* selection = grid->Selection();
    // Clearing first makes the selection hold exactly the given marks, whatever an earlier case
    // left.
    selection->Clear();
    for (TMdsRecord* r : marks) selection->AppendRecord(r);
    return selection;
  }
  std::unique_ptr<TMdsView> view;
  TComponentPtr<TMdsGrid> grid;
};

enum class Window { none, display, browser };
enum class Marks { none, current, other, two, mixed };

// Each case builds its own window, enabler and action, then asks the item twice: once plainly and
// once through an OnCheck hook that inverts the verdict.
TEST_F(EnablerTest, ItemsDecideByWindowCodeMethodsRecordsAndFilter) {
  struct Case {
    const char* name;
    std::vector<std::string> sources = {};
    Window window = Window::browser;
    const char* code = "ordBrowse";  // nullptr: the window shows no context
    std::uint32_t methods = 0, windowMethods = 0;
    TActivatorOptions options = {};
    Marks marks = Marks::none;
    const char* filter = nullptr;  // SIDE = this
    bool current = true;
    bool browseContext = true;
    bool tableInContext = true;
    bool expected = true;
  };
  const std::vector<std::string> src{"ORDBROWSE", "tradeBrowse"};
  // The defaults describe a browser whose context has code ordBrowse, whose current record is
  // records[0] (SIDE "B") and which has no selection. For example, "multi, one selected fails"
  // marks records 0 and 1, whose sides are B and S, so the filter B fails on the second.
  const Case cases[] = {
      {.name = "no sources, no window", .window = Window::none},
      {.name = "no sources ignore a failing filter", .filter = "S"},
      {.name = "sources without a window",
       .sources = src,
       .window = Window::none,
       .expected = false},
      {.name = "code ignoring case", .sources = src},
      {.name = "Cyrillic code ignoring case", .sources = {"Заявки"}, .code = "ЗАЯВКИ"},
      {.name = "other code", .sources = src, .code = "quotes", .expected = false},
      {.name = "window without a context", .sources = src, .code = nullptr, .expected = false},
      {.name = "a display", .sources = src, .window = Window::display},
      {.name = "methods shared", .sources = src, .methods = 0x4, .windowMethods = 0x6},
      {.name = "methods not shared",
       .sources = src,
       .methods = 0x4,
       .windowMethods = 0x3,
       .expected = false},
      {.name = "current record", .sources = src, .options = {aoCurrentRecord}},
      {.name = "no current record",
       .sources = src,
       .options = {aoCurrentRecord},
       .current = false,
       .expected = false},
      {.name = "options need a browser",
       .sources = src,
       .window = Window::display,
       .options = {aoCurrentRecord},
       .expected = false},
      {.name = "single, nothing selected", .sources = src, .options = {aoSingleRecord}},
      {.name = "single, current selected",
       .sources = src,
       .options = {aoSingleRecord},
       .marks = Marks::current},
      {.name = "single, another selected",
       .sources = src,
       .options = {aoSingleRecord},
       .marks = Marks::other,
       .expected = false},
      {.name = "single, two selected",
       .sources = src,
       .options = {aoSingleRecord},
       .marks = Marks::two,
       .expected = false},
      {.name = "multi, nothing selected", .sources = src, .options = {aoMultiRecords}},
      {.name = "multi, another selected",
       .sources = src,
       .options = {aoMultiRecords},
       .marks = Marks::other,
       .expected = false},
      {.name = "multi, two with current",
       .sources = src,
       .options = {aoMultiRecords},
       .marks = Marks::two},
      {.name = "multi, no current record",
       .sources = src,
       .options = {aoMultiRecords},
       .current = false,
       .expected = false},
      {.name = "filter matches current", .sources = src, .filter = "B"},
      {.name = "filter fails current", .sources = src, .filter = "S", .expected = false},
      {.name = "filter ignores selection without multi",
       .sources = src,
       .marks = Marks::mixed,
       .filter = "B"},
      {.name = "multi, every selected matches",
       .sources = src,
       .options = {aoMultiRecords},
       .marks = Marks::two,
       .filter = "B"},
      {.name = "multi, one selected fails",
       .sources = src,
       .options = {aoMultiRecords},
       .marks = Marks::mixed,
       .filter = "B",
       .expected = false},
      {.name = "multi, nothing selected tests the current record",
       .sources = src,
       .options = {aoMultiRecords},
       .filter = "S",
       .expected = false},
      {.name = "filter on a display",
       .sources = src,
       .window = Window::display,
       .filter = "B",
       .expected = false},
      {.name = "filter without browse context",
       .sources = src,
       .filter = "B",
       .browseContext = false,
       .expected = false},
      {.name = "filter, context without table",
       .sources = src,
       .filter = "B",
       .tableInContext = false,
       .expected = false},
      {.name = "filter without current record",
       .sources = src,
       .filter = "B",
       .current = false,
       .expected = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh owner per case frees the window, the enabler and the action together when it leaves
    // scope at the end of the iteration.
    TComponentPtr<TComponent> owner = TComponent::CreateUnowned<TComponent>();
    TComponent* window = owner.get();
    TMdsGridBookmarks* selection = nullptr;
    if (c.window != Window::none) {
      Display* display = c.window == Window::browser ? TComponent::Create<Browser>(owner.get())
                                                     : TComponent::Create<Display>(owner.get());
      if (c.code)
        display->context =
            std::make_shared<BrowseContext>(c.code, c.tableInContext ? table.get() : nullptr);
      display->methods = c.windowMethods;
      if (auto* browser = dynamic_cast<Browser*>(display)) {
        browser->withBrowseContext = c.browseContext;
        // Without a current record the record-based options and any filter have nothing to test.
        browser->current = c.current ? records[0] : nullptr;
        browser->currentRow = 0;
        // Each mark set is chosen by its sides: current is records[0] (B), other is records[1]
        // (S), two is B and B, mixed is B and S.
        switch (c.marks) {
          case Marks::none:
            break;
          case Marks::current:
            selection = Select({records[0]});
            break;
          case Marks::other:
            selection = Select({records[1]});
            break;
          case Marks::two:
            selection = Select({records[0], records[2]});
            break;
          case Marks::mixed:
            selection = Select({records[0], records[1]});
            break;
        }
        browser->selection = selection;
      }
      window = display;
    }
    // The enabler is owned by the window it judges. With Window::none it hangs on the bare owner,
    // which is not a display.
    auto* enabler = TComponent::Create<TMdsActionEnabler>(window);
    auto* action = TComponent::Create<TMdsContextAction>(owner.get());
    TMdsEnablerItem* item = enabler->Items().AddItem();
    item->SetSources(c.sources);
    item->SetMethods(c.methods);
    item->SetOptions(c.options);
    // The filter compares the column SIDE with the case's value.
    if (c.filter) item->Filters().Add("SIDE", c.filter);
    // This first call runs with no OnCheck, so it returns the item's own verdict.
    EXPECT_EQ(item->Active(*action), c.expected);

    bool checked = false;
    // The hook receives the computed verdict and may overwrite it. Negating it proves that Active
    // returns the hook's answer.
    item->OnCheck = [&](TPersistent& sender, TMdsContextAction& a, bool& enable) {
      EXPECT_EQ(&sender, item);
      EXPECT_EQ(&a, action);
      EXPECT_EQ(enable, c.expected);
      checked = true;
      enable = !enable;
    };
    EXPECT_EQ(item->Active(*action), !c.expected);
    EXPECT_TRUE(checked);
  }
}

// The action asks its activator on Update and records which item enabled it.
TEST_F(EnablerTest, HandleActionTakesTheFirstActiveItemThenOnCheck) {
  auto* browser = TComponent::Create<Browser>(root.get());
  browser->context = std::make_shared<BrowseContext>("ordBrowse", table.get());
  browser->current = records[0];
  auto* enabler = TComponent::Create<TMdsActionEnabler>(browser);
  auto* action = TComponent::Create<TMdsContextAction>(root.get());
  action->SetActivator(enabler);
  TMdsEnablerItem* quotes = enabler->Items().AddItem();
  quotes->SetSources({"quotes"});
  TMdsEnablerItem* orders = enabler->Items().AddItem();
  orders->SetSources({"ordbrowse"});
  // With no sources or filter this item would be active in any window, so it shows whether the
  // search goes past an earlier match.
  TMdsEnablerItem* any = enabler->Items().AddItem();
  int anyAsked = 0;
  any->OnCheck = [&](TPersistent&, TMdsContextAction&, bool&) { ++anyAsked; };

  // quotes fails on the code, and ordbrowse matches ordBrowse ignoring case, so the search stops
  // at index 1.
  action->Update();
  EXPECT_TRUE(action->Enabled());
  EXPECT_EQ(action->EnablerIndex(), 1);
  EXPECT_EQ(anyAsked, 0);  // the first active item ends the search

  std::vector<bool> seen;
  // The enabler-level hook sees the item's result (true) and can veto it. The chosen index still
  // stays 1.
  enabler->OnCheck = [&](TPersistent& sender, TMdsContextAction&, bool& enable) {
    EXPECT_EQ(&sender, enabler);
    seen.push_back(enable);
    enable = false;
  };
  action->Update();
  EXPECT_FALSE(action->Enabled());
  EXPECT_EQ(action->EnablerIndex(), 1);
  EXPECT_EQ(seen, std::vector<bool>{true});

  // Nothing active: disabled, no enabler item.
  enabler->OnCheck = nullptr;
  // With the catch-all item at index 2 deleted and orders renamed, no item matches.
  orders->SetSources({"trades"});
  enabler->Items().Delete(2);
  action->Update();
  EXPECT_FALSE(action->Enabled());
  EXPECT_EQ(action->EnablerIndex(), -1);

  // A freed enabler is forgotten; the action keeps its last state.
  enabler->Free();
  EXPECT_EQ(action->Activator(), nullptr);
  action->SetEnabled(true);
  action->Update();
  EXPECT_TRUE(action->Enabled());
}

TEST_F(EnablerTest, OneCompiledFilterPerTableUntilFiltersChangeOrTheTableDies) {
  auto other = std::make_unique<TMdsTable>("TRADES");
  other->GetColumns().Add("SIDE", mtcString);
  auto* enabler = TComponent::Create<TMdsActionEnabler>(root.get());
  TMdsEnablerItem* first = enabler->Items().AddItem();
  TMdsEnablerItem* second = enabler->Items().AddItem();
  first->Filters().Add("SIDE", "B");
  second->Filters().Add("SIDE", "S");

  // NeedMatcher compiles the item's filters for one table and caches the result for that table.
  TParamsFilter* compiled = first->NeedMatcher(table.get());
  EXPECT_EQ(first->NeedMatcher(table.get()), compiled);  // compiled once
  EXPECT_TRUE(compiled->Match(*records[0]));
  EXPECT_FALSE(compiled->Match(*records[1]));
  EXPECT_NE(first->NeedMatcher(other.get()), compiled);
  // One cached matcher per table: one for table and one for other.
  EXPECT_EQ(first->Matchers().Count(), 2);
  second->NeedMatcher(table.get());
  // One registration per table, however many filters refer to it.
  EXPECT_EQ(enabler->WatchCount(table.get()), 2);
  EXPECT_EQ(enabler->WatchCount(other.get()), 1);

  // A change of Filters drops the compiled filters; the next use compiles
  // the new list.
  first->Filters().Find("SIDE")->SetValue("S");
  EXPECT_EQ(first->Matchers().Count(), 0);
  EXPECT_EQ(enabler->WatchCount(other.get()), 0);
  EXPECT_EQ(enabler->WatchCount(table.get()), 1);
  TParamsFilter* recompiled = first->NeedMatcher(table.get());
  EXPECT_TRUE(recompiled->Match(*records[1]));
  EXPECT_FALSE(recompiled->Match(*records[0]));

  // The table dies: every item drops its filter for it, nothing else.
  first->NeedMatcher(other.get());
  // The record pointers are dropped first because they would dangle once the table is reset.
  records.clear();
  table.reset();
  EXPECT_EQ(first->Matchers().Count(), 1);
  EXPECT_EQ(second->Matchers().Count(), 0);
  EXPECT_EQ(enabler->WatchCount(other.get()), 1);

  // A deleted item unregisters; a freed enabler leaves no registration on
  // a table that outlives it.
  enabler->Items().Delete(0);
  EXPECT_EQ(enabler->WatchCount(other.get()), 0);
  enabler->Items().Items(0)->NeedMatcher(other.get());
  EXPECT_EQ(enabler->WatchCount(other.get()), 1);
  // Freeing the enabler before destroying other checks that the table does not call back into
  // freed items.
  enabler->Free();
  other.reset();
}

TEST_F(EnablerTest, ItemsOutsideAnEnablerStillCompileAndStoreTheirSettings) {
  // An item with no enabler still compiles filters; it just has nobody registering watches for it.
  TMdsEnablerItem loose;
  loose.Filters().Add("SIDE", "B");
  TParamsFilter* filter = loose.NeedMatcher(table.get());
  EXPECT_TRUE(filter->Match(*records[0]));
  // With no sources the display name falls back to the class name. With sources it joins them by
  // commas, as at the later check.
  EXPECT_EQ(loose.DisplayName(), "TMdsEnablerItem");

  auto* enabler = TComponent::Create<TMdsActionEnabler>(root.get());
  TMdsEnablerItem* item = enabler->Items().AddItem();
  // Assign copies the loose item's filters. The setters that follow fill the rest, so every stored
  // property has a non-default value.
  item->Assign(loose);
  item->SetSources({"ordBrowse", "Заявки"});
  item->SetMethods(0x81);
  item->SetOptions({aoSingleRecord, aoMultiRecords});
  EXPECT_EQ(item->DisplayName(), "ordBrowse,Заявки");
  TStoredObject stored;
  enabler->WriteProperties(stored);
  auto* copy = TComponent::Create<TMdsActionEnabler>(root.get());
  copy->ReadProperties(stored);
  TStoredObject again;
  copy->WriteProperties(again);
  // Reading and writing again must give back the same object, and the filter value must survive.
  EXPECT_EQ(again, stored);
  EXPECT_EQ(copy->Items().Items(0)->Filters().Get("SIDE").AsText(), "B");
}

TEST(DisplayCaption, DropsThreeTrailingStopsAndTheFirstAmpersand) {
  // Only a run of exactly three trailing stops goes, so "Open...." and "Open.." stay as they are.
  // Only the first ampersand is removed, so "A&&B..." becomes "A&B" and "&Save & close" keeps its
  // second one.
  const std::pair<const char*, const char*> cases[] = {
      {"&Open...", "Open"},
      {"Open....", "Open...."},
      {"Open..", "Open.."},
      {"...", ""},
      {"&Save & close", "Save & close"},
      {"A&&B...", "A&B"},
      {"Plain", "Plain"},
      {"", ""},
      {"Заявки...", "Заявки"},
  };
  for (auto [caption, shown] : cases) EXPECT_EQ(DisplayCaption(caption), shown) << caption;
}

}  // namespace
}  // namespace tarvo
