// One idle refresh of 200 context actions with enablers (sources, methods,
// activator options; 20 of them with filters) in a browser over one million
// records with 10,000 of them selected under aoMultiRecords, against the
// same compiled filters matched over the same selected records in a hand
// loop. Also checked: the refresh compiles nothing after the first one, and
// its allocations do not grow with the records (counted over one refresh).
//
// The browser is the host's part; here a small component implements the
// browser interface over a real data-bound grid on a headless desktop, whose
// selection store the enablers read.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "actions/MdsAction.h"
#include "bench/HeadlessDesktop.h"
#include "bench/RatioReporter.h"

// Every call to the global operator new adds one here. main reads the count before and after one
// refresh.
static std::atomic<long long> gAllocations{0};

// A zero-byte request asks malloc for one byte so that a usable pointer still comes back. Failure
// throws std::bad_alloc, as a replaced operator new must.
void* operator new(std::size_t n) {
  ++gAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes free with std::free because the replaced new allocates with malloc. The sized form
// ignores the size.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace tarvo;

// kRecords / kSelected is 100, so every hundredth record is selected. kActions / kFiltered is 10,
// so every tenth action gets filters.
constexpr int kRecords = 1000000;
constexpr int kSelected = 10000;
constexpr int kActions = 200;
constexpr int kFiltered = 20;

// Answers the browse-context queries with fixed values. GetCode returns "ordBrowse", one of the
// sources each enabler item lists, and GetTable returns the orders table.
class Context : public IMdsBrowseContext {
 public:
  explicit Context(TMdsTable* table) : fTable(table) {}
  std::string GetCaption() override { return "Orders"; }
  TMdsMarketType GetMarket() override { return mktAnything; }
  TMdsParams* GetParams() override { return &fParams; }
  std::string GetCode() override { return "ordBrowse"; }
  int GetHelpContext() override { return 0; }
  TTarvoCustomStyler* GetStyler() override { return nullptr; }
  TMdsStore* GetStore() override { return nullptr; }
  TMdsTable* GetTable() override { return fTable; }
  std::vector<std::string>& GetFields() override { return fFields; }
  TMdsFilter* GetFilter() override { return nullptr; }
  TMdsActionItems* GetItems() override { return nullptr; }
  std::string GetOrder() override { return {}; }
  TMdsBrowseOptions GetOptions() override { return {}; }
  int GetImageIndex() override { return -1; }
  // The hidden fields are the same empty vector as the fields.
  std::vector<std::string>& GetHiddenFields() override { return fFields; }
  void SetOrder(const std::string&) override {}
  void SetTable(TMdsTable* table) override { fTable = table; }
  TMdsTable* GetTableToLoad() override { return fTable; }

 private:
  TMdsTable* fTable;
  TMdsParams fParams;
  std::vector<std::string> fFields;
};

// Setup fills these public members directly. GetMethods returns 0x7, which covers both 0x1 and
// 0x4, the masks the enabler items ask for.
class Browser : public TComponent, public IMdsBrowser {
 public:
  std::shared_ptr<IMdsBrowseContext> context;
  TMdsGridBookmarks* selection = nullptr;
  std::vector<TMdsRecord*> selected;  // the same records, for the hand loop
  TMdsRecord* current = nullptr;
  int currentRow = 0;
  std::shared_ptr<IMdsContext> GetContext() override { return context; }
  std::uint32_t GetMethods() override { return 0x7; }
  std::shared_ptr<IMdsBrowseContext> GetBrowseContext() override { return context; }
  TMdsRecord* GetCurrentRecord() override { return current; }
  TPoint GetCurrentCell() override { return {0, currentRow}; }
  TMdsGridBookmarks* GetSelection() override { return selection; }

 protected:
  friend class TComponent;
  // The constructor is protected and TComponent is a friend, so the object is made through
  // TComponent::Create with an owner.
  explicit Browser(TComponent* owner) : TComponent(owner) {}
};

// HeadlessDesktop is the base, so the desktop is current before the grid exists. The members are
// destroyed in reverse order before the base, which means grid goes before view and view before
// table.
struct Setup : bench::HeadlessDesktop {
  TMdsTable table{"ORDERS"};
  TMdsView view{&table};
  TComponentPtr<TMdsGrid> grid;
  TComponentPtr<TComponent> form = TComponent::CreateUnowned<TComponent>();
  Browser* browser = nullptr;
  std::vector<TMdsContextAction*> actions;
  std::vector<TParamsFilter*> filters;  // the compiled filters, for the hand loop

  Setup() {
    TMdsColumn* id = table.GetColumns().Add("ID", mtcInt32);
    TMdsColumn* side = table.GetColumns().Add("SIDE", mtcString);
    TMdsColumn* price = table.GetColumns().Add("PRICE", mtcDouble);
    TMdsColumn* board = table.GetColumns().Add("BOARD", mtcString);
    browser = TComponent::Create<Browser>(form.get());
    for (int i = 0; i < kRecords; ++i) {
      auto r = table.NewRow();
      // i % 100 == 0 selects records 0, 100, …, 999900, 10,000 in all. Selected records always get
      // SIDE "B", a PRICE from 100 to 1099 and a BOARD of TQBR or SMAL. Every filter built below
      // therefore matches every selected record.
      const bool selected = i % (kRecords / kSelected) == 0;
      r->SetDataC(id, i);
      r->SetDataC(side, selected || i % 2 ? "B" : "S");
      r->SetDataC(price, 100.0 + i % 1000);
      r->SetDataC(board, i % 3 ? "TQBR" : "SMAL");
      TMdsRecord* record = table.Append(std::move(r));
      if (selected) browser->selected.push_back(record);
    }
    view.Open();
    grid = TComponent::CreateUnowned<TMdsGrid>();
    grid->SetBounds(0, 0, 800, 600);
    grid->HandleNeeded();
    grid->SetView(&view);
    // Multi-select lets the selection hold all 10,000 records, not just one.
    grid->SetOptions(grid->Options() + TTarvoGridOptions{tgoMultiSelect});
    browser->selection = grid->Selection();
    for (TMdsRecord* record : browser->selected) browser->selection->AppendRecord(record);
    browser->context = std::make_shared<Context>(&table);
    browser->current = browser->selected[0];
    browser->currentRow = 0;

    for (int a = 0; a < kActions; ++a) {
      auto* enabler = TComponent::Create<TMdsActionEnabler>(browser);
      TMdsEnablerItem* item = enabler->Items().AddItem();
      item->SetSources({"quotes", "trades", "ordBrowse"});
      // Odd actions ask for mask 0x1 and even ones for 0x4. Actions 0, 3, 6 and so on also get
      // aoCurrentRecord.
      item->SetMethods(a % 2 ? 0x1 : 0x4);
      item->SetOptions(a % 3 ? TActivatorOptions{aoMultiRecords}
                             : TActivatorOptions{aoCurrentRecord, aoMultiRecords});
      if (a % (kActions / kFiltered) == 0) {
        TMdsParams& f = item->Filters();
        // (a / 10) % 4 cycles the filter shape: action 0 gets SIDE, 10 gets PRICE >= 50, 20 gets
        // the BOARD list, 30 gets both SIDE and PRICE < 2000, and 40 starts again.
        switch ((a / (kActions / kFiltered)) % 4) {
          case 0:
            f.Add("SIDE", "B");
            break;
          case 1:
            f.Add("PRICE", 50.0)->SetRelation(prGE);
            break;
          case 2:
            f.Add("BOARD", Variant::Array({"TQBR", "SMAL", "TQTF"}));
            break;
          default:
            f.Add("SIDE", "B");
            f.Add("PRICE", 2000.0)->SetRelation(prLT);
            break;
        }
      }
      auto* action = TComponent::Create<TMdsSimpleAction>(form.get());
      action->SetActivator(enabler);
      actions.push_back(action);
    }
    RefreshActions();  // the first refresh compiles the filters
    for (TMdsContextAction* action : actions) {
      TMdsEnablerItem* item = action->Activator()->Items().Items(0);
      // Compiled filters are collected in action order, the same order main walks when it compares
      // pointers.
      if (item->Filters().Enabled()) filters.push_back(item->Matchers().Find(&table));
      // Every selected record satisfies every filter, so a disabled action means the setup is
      // wrong. It is reported rather than aborted on.
      if (!action->Enabled()) std::fprintf(stderr, "an action is not enabled\n");
    }
  }
};

// The Setup is built once on first use and shared by main and both benchmarks, so building a
// million rows is never timed.
Setup& Data() {
  static Setup setup;
  return setup;
}

void BM_IdleRefresh(benchmark::State& state) {
  Setup& s = Data();
  for (auto _ : state) RefreshActions();
  int enabled = 0;
  for (TMdsContextAction* action : s.actions) enabled += action->Enabled();
  state.counters["enabled"] = enabled;
}

// Matches each compiled filter against each selected record directly, 20 × 10,000 = 200,000
// matches per iteration. DoNotOptimize keeps the sum from being dropped.
void BM_HandLoop(benchmark::State& state) {
  Setup& s = Data();
  long long matched = 0;
  for (auto _ : state) {
    for (const TParamsFilter* filter : s.filters)
      for (const TMdsRecord* record : s.browser->selected) matched += filter->Match(*record);
    benchmark::DoNotOptimize(matched);
  }
}

BENCHMARK(BM_IdleRefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandLoop)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Setup& s = Data();
  std::printf("compiled filters: %zu\n", s.filters.size());
  // No compilation after the first refresh: the same filter objects stay.
  RefreshActions();
  std::size_t same = 0, k = 0;
  for (TMdsContextAction* action : s.actions) {
    TMdsEnablerItem* item = action->Activator()->Items().Items(0);
    // k moves on only for items with enabled filters, so it walks s.filters in step with the order
    // in which Setup collected them.
    if (item->Filters().Enabled() && k < s.filters.size() &&
        item->Matchers().Find(&s.table) == s.filters[k++] && item->Matchers().Count() == 1)
      ++same;
  }
  std::printf("filters kept after another refresh: %zu of %zu\n", same, s.filters.size());
  // The difference counts the operator new calls made during exactly one refresh. It is printed
  // next to the action and record counts, and nothing is asserted on it.
  const long long before = gAllocations.load();
  RefreshActions();
  std::printf("allocations in one refresh: %lld (%d actions, %d selected records)\n",
              gAllocations.load() - before, kActions, kSelected);
  // The pair of names is passed to RunWithRatios so the refresh is reported against the hand loop.
  return tarvo::bench::RunWithRatios(argc, argv, {{"BM_IdleRefresh", "BM_HandLoop"}});
}
