// Feeding terminal tables from the service's pages: 100,000 not-traded
// securities into "SYS_NOTTRADEDSECS" and 100,000 daily history rows into a
// "DYN_" table, in pages of 5,000, each against inserting the same decoded
// rows through the data tables directly (NewRow, SetDataC, Append, one
// freeze per page) in the same run. Re-feeding the same pages must change
// nothing (no change notice reaches a view link) and cost at most half of the
// first feed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "host/tvDataView.h"
#include "host/tvTaskDialogs.h"
#include "platform/system/MessageQueue.h"
#include "platform/system/ProcessInfo.h"
#include "qds/ttQDSCharts.h"
#include "qds/ttQDSToMDSHistory.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// 100,000 rows fed in 100,000 / 5,000 = 20 pages per table.
constexpr int kRows = 100000;
constexpr int kPage = 5000;

// Charts client that also serves as the history host. It hands the history views the bench store,
// the history dyna store and its own mailbox.
class BenchClient : public TChartsWebClient, public IMdsHistoryHost {
 public:
  explicit BenchClient(TMdsStore* Store) : TChartsWebClient(0, true), fStore(Store) {}
  TMdsStore* MdsStore() override { return fStore; }
  TMdsStore* DynaStore() override { return HistoryDynaStore(); }
  THistoryMailbox& HistoryMailbox() override { return fMailbox; }

 private:
  TMdsStore* fStore;
  THistoryMailbox fMailbox;
};

// Key owner whose callbacks do nothing. It exists only so that GetKey has an owner to register.
class Owner : public IQDSKeyOwner {
 public:
  void QDSEntityEvent(TCachedWebView*, TQDSEntityEvent) override {}
  std::string ListenerAlias() const override { return "Bench"; }
  void QDSKeyUpdated(TKeyUpdateReason) override {}
  void QDSKeyResolved(TSecKey*) override {}
  bool IsCurrentlyInteractive() override { return false; }
  TSecKey* GetCurrentKey() override { return nullptr; }
};

// Unique per i, because i % 100 and i / 100 give i back. For example, i = 12,345 gives "S45X123".
std::string Code(int i) {
  return "S" + std::to_string(i % 100) + "X" + std::to_string(i / 100);
}

struct World {
  fs::path root = fs::temp_directory_path() /
                  ("tarvo-tables-bench-" + std::to_string(platform::CurrentProcessId()));
  std::unique_ptr<TQDSConfig> config;
  std::unique_ptr<BenchClient> client;
  TMdsStore* store = nullptr;
  Owner owner;
  TMDSTableKeyedView* delisted = nullptr;
  TBaseSecHistory* history = nullptr;
  // Pages are parsed once during construction, so the timed feeds measure feeding only, not JSON
  // parsing.
  std::vector<IDocKeeperPtr> delistedPages, historyPages;
  // The decoded rows: four texts per security; code, date, close per history row.
  std::vector<std::string> dBoard, dCode, dShort, dName;
  // The history values actually written, in row order, for the direct reference to replay.
  std::vector<std::string> hCode;
  std::vector<double> hDate, hClose;

  World() {
    fs::create_directories(root);
    ::setenv("TARVO_PLATFORM_ROOT", root.c_str(), 1);
    platform::MessageQueue::UI().BindToCurrentThread();
    // A scripted task-dialog service with an empty script is installed before the client starts.
    // The destructor resets it to none.
    SetTaskDialogService(ScriptedTaskDialogs::FromText(""));
    config = std::make_unique<TQDSConfig>((root / "qds.xml").string(), nullptr);
    config->SetEnabled(true);
    config->SetHost("127.0.0.1");
    config->SetPort(9);
    config->SetThreads(1);
    QDSSettingsInstance = config.get();
    store = TMdsStore::Create("BENCH_HOST");
    // The not-traded table is created in the store with its three-column key before the client is
    // made over that store.
    TMdsTable* t = store->Add("SYS_NOTTRADEDSECS");
    for (const char* name : {"QDSMARKET", "SECBOARD", "SECCODE", "SHORTNAME", "NAME"})
      t->GetColumns().Add(name, mtcString);
    t->SetPrimaryKey("QDSMARKET,SECBOARD,SECCODE");
    client = std::make_unique<BenchClient>(store);
    // Startup and LoadIndex run before GetKey, which resolves the key the three views are built
    // on.
    client->Startup();
    client->LoadIndex();
    // The direct reference writes this market's QDSMARKET as "1shares".
    const TQDSMarket shares{1, std::string("shares"), {}};
    TSecKey* key = client->GetKey(&owner, shares, "SBER", "TQBR");
    delisted =
        static_cast<TMDSTableKeyedView*>(MakeSecView<TDelistedSecs>(client.get(), nullptr, key));
    history = static_cast<TBaseSecHistory*>(MakeSecView<TSecHistory>(client.get(), nullptr, key));
    // The fields view is fed one field description, CLOSE with precision 2, before any history
    // page arrives.
    TSecFields* fields =
        static_cast<TSecFields*>(MakeSecView<TSecFields>(client.get(), nullptr, key));
    fields->FeedTable(LoadDocumentFromString(
        nullptr,
        R"({"history":{"metadata":{"name":{"type":"string"},"title":{"type":"string"},)"
        R"("short_title":{"type":"string"},"is_hidden":{"type":"int32"},"precision":{"type":)"
        R"("int32"}},"columns":["name","title","short_title","is_hidden","precision"],)"
        R"("data":[["CLOSE","Close","Close",0,2]]}})",
        "history"));
    double day = 0;
    // Base day for the history dates. The parse result is not checked.
    TryParseQDSDate("2000-01-01", day);
    for (int p = 0; p < kRows / kPage; ++p) {
      std::string d =
          R"({"securities":{"metadata":{},"columns":["boardid","secid","shortname","name"],)"
          R"("data":[)";
      std::string h =
          R"({"history":{"metadata":{"BOARDID":{"type":"string"},"TRADEDATE":{"type":"date"},)"
          R"("SECID":{"type":"string"},"CLOSE":{"type":"double"},"DECIMALS":{"type":"int32"}},)"
          R"("columns":["BOARDID","TRADEDATE","SECID","CLOSE","DECIMALS"],"data":[)";
      // Page p covers rows p * 5,000 to p * 5,000 + 4,999, with a comma before every row except
      // the first.
      for (int i = p * kPage; i < (p + 1) * kPage; ++i) {
        if (i != p * kPage) {
          d += ',';
          h += ',';
        }
        const std::string code = Code(i);
        d += "[\"TQBR\",\"" + code + "\",\"" + code + " s\",\"" + code + " name\"]";
        dBoard.push_back("TQBR");
        dCode.push_back(code);
        dShort.push_back(code + " s");
        dName.push_back(code + " name");
        // Integer division puts 100 rows on each day, and c = "C" + i % 100 gives each of them a
        // distinct code. For example, i = 250 is day + 2 with code C50, so (date, code) never
        // repeats.
        const double date = day + i / 100;
        const std::string c = "C" + std::to_string(i % 100);
        h += "[\"TQBR\",\"" + FormatQDSDateTime(date) + "\",\"" + c + "\"," +
             std::to_string(100 + i % 7) + ".25,2]";
        hCode.push_back(c);
        hDate.push_back(date);
        hClose.push_back(100 + i % 7 + 0.25);
      }
      delistedPages.push_back(LoadDocumentFromString(nullptr, d + "]}}", "securities"));
      historyPages.push_back(LoadDocumentFromString(nullptr, h + "]}}", "history"));
    }
    // The first page sets the history view's column model and table up.
    history->FeedTable(historyPages[0]);
  }
  // Same teardown order as the client's own, with one addition: the DYNAMIC store is removed if
  // one was created before the bench store goes.
  ~World() {
    client->Terminate();
    client->Shutdown();
    client->BeforeDestruction();
    client.reset();
    if (TMdsStore* dyna = Stores().Find("DYNAMIC")) Stores().Remove(dyna);
    Stores().Remove(store);
    QDSSettingsInstance = nullptr;
    SetTaskDialogService(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

World& TheWorld() {
  static World w;
  return w;
}

// Counts what a grid on the table would be told.
struct Notices {
  // Counts every event the open view passes to the function link while the object lives.
  TMdsView view;
  TMdsFunctionLink link;
  int count = 0;
  explicit Notices(TMdsTable* Table)
      : view(Table), link([this](const TMdsViewEvent&) { ++count; }) {
    // The view is opened before the link is attached to it.
    view.Open();
    link.SetView(&view);
  }
  // Detaches the link while the view is still alive.
  ~Notices() { link.SetView(nullptr); }
};

void FeedDelisted(World& w) {
  // Feeds all 20 not-traded pages in order into the delisted view.
  for (const IDocKeeperPtr& page : w.delistedPages) w.delisted->FeedTable(page);
}
void FeedHistory(World& w) {
  // Feeds all 20 history pages in order, including page 0 again, which the constructor already fed
  // once.
  for (const IDocKeeperPtr& page : w.historyPages) w.history->FeedTable(page);
}

// The reference: the same rows inserted through tvData directly, in pages of
// kPage rows with one freeze per page; fill sets row i's cells.
template <class Fill>
void AppendPages(TMdsTable* t, Fill&& fill) {
  // Each page gets its own freeze guard, 20 in all, which mirrors one freeze per fed page.
  for (int p = 0; p < kRows / kPage; ++p) {
    TMdsTable::TFreezeGuard freeze(*t);
    for (int i = p * kPage; i < (p + 1) * kPage; ++i) {
      auto r = t->NewRow();
      fill(*r, i);
      t->Append(std::move(r));
    }
  }
}

// A first feed into an emptied table (empty, then feed), timed without the
// emptying.
void TimeFirstFeeds(benchmark::State& state, TMdsTable* t, void (*empty)(TMdsTable*),
                    void (*feed)(World&)) {
  World& w = TheWorld();
  for (auto _ : state) {
    // Timing pauses around the emptying, so only the feed is measured.
    state.PauseTiming();
    empty(t);
    state.ResumeTiming();
    feed(w);
  }
  // The keys are unique per row, so a complete feed leaves exactly kRows rows.
  if (t->GetRecordCount() != kRows) state.SkipWithError("rows missing");
}

// Feeding the answers the table already holds: no change notice may come.
void TimeRefeeds(benchmark::State& state, TMdsTable* t, void (*empty)(TMdsTable*),
                 void (*feed)(World&)) {
  World& w = TheWorld();
  // The table is filled first when it does not already hold kRows rows, for example when this
  // benchmark runs alone. Otherwise whatever a previous benchmark left is re-fed.
  if (t->GetRecordCount() != kRows) {
    empty(t);
    feed(w);
  }
  // Notices is attached only after the fill, so only changes made by the timed re-feeds are
  // counted.
  Notices n(t);
  for (auto _ : state) feed(w);
  // A re-feed of identical pages must produce no view event at all.
  if (n.count != 0) state.SkipWithError("a re-feed changed the table");
}

void EmptyTable(TMdsTable* t) {
  t->Clear();
}
void EmptyHistory(TMdsTable* t) {
  // Besides clearing the table, this resets the history row count, so each first feed starts from
  // zero.
  t->Clear();
  ResetHistoryRowCount();
}

void BM_NotTradedFeed(benchmark::State& state) {
  TimeFirstFeeds(state, TheWorld().delisted->Table(), EmptyTable, FeedDelisted);
}
BENCHMARK(BM_NotTradedFeed)->Unit(benchmark::kMillisecond);

void BM_NotTradedDirect(benchmark::State& state) {
  World& w = TheWorld();
  // This writes into the same table the delisted view feeds, so the feed and direct benchmarks
  // fill identical storage.
  TMdsTable* t = w.delisted->Table();
  const TMdsColumns& c = t->GetColumns();
  // Columns are taken by position, in the order World added them: QDSMARKET, SECBOARD, SECCODE,
  // SHORTNAME, NAME.
  const TMdsColumn* cols[5] = {c.GetItem(0), c.GetItem(1), c.GetItem(2), c.GetItem(3),
                               c.GetItem(4)};
  const Variant market("1shares");
  for (auto _ : state) {
    state.PauseTiming();
    t->Clear();
    state.ResumeTiming();
    // Cells are set through column pointers from the decoded vectors, so the reference does no
    // lookup by name per cell.
    AppendPages(t, [&](TMdsRecord& r, int i) {
      r.SetDataC(cols[0], market);
      r.SetDataC(cols[1], Variant(w.dBoard[i]));
      r.SetDataC(cols[2], Variant(w.dCode[i]));
      r.SetDataC(cols[3], Variant(w.dShort[i]));
      r.SetDataC(cols[4], Variant(w.dName[i]));
    });
  }
}
BENCHMARK(BM_NotTradedDirect)->Unit(benchmark::kMillisecond);

void BM_NotTradedRefeed(benchmark::State& state) {
  TimeRefeeds(state, TheWorld().delisted->Table(), EmptyTable, FeedDelisted);
}
BENCHMARK(BM_NotTradedRefeed)->Unit(benchmark::kMillisecond);

void BM_HistoryFeed(benchmark::State& state) {
  TimeFirstFeeds(state, TheWorld().history->Table(), EmptyHistory, FeedHistory);
}
BENCHMARK(BM_HistoryFeed)->Unit(benchmark::kMillisecond);

void BM_HistoryDirect(benchmark::State& state) {
  World& w = TheWorld();
  TMdsTable* t = w.history->Table();
  const TMdsColumns& c = t->GetColumns();
  // Columns are looked up by name, because the layout of the history table comes from the first
  // fed page and not from World. SECCODE takes the values that the pages carry as SECID.
  const TMdsColumn* board = c.GetName("SECBOARD");
  const TMdsColumn* date = c.GetName("TRADEDATE");
  const TMdsColumn* code = c.GetName("SECCODE");
  const TMdsColumn* close = c.GetName("CLOSE");
  for (auto _ : state) {
    state.PauseTiming();
    t->Clear();
    state.ResumeTiming();
    AppendPages(t, [&](TMdsRecord& r, int i) {
      r.SetDataC(board, Variant("TQBR"));
      r.SetDataC(date, Variant::Date(w.hDate[i]));
      r.SetDataC(code, Variant(w.hCode[i]));
      r.SetDataC(close, Variant(w.hClose[i]));
      // Matches the DECIMALS value 2 that every history page row carries.
      r.SetPriceDecimals(2);
    });
  }
}
BENCHMARK(BM_HistoryDirect)->Unit(benchmark::kMillisecond);

void BM_HistoryRefeed(benchmark::State& state) {
  TimeRefeeds(state, TheWorld().history->Table(), EmptyHistory, FeedHistory);
}
BENCHMARK(BM_HistoryRefeed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo

// Pairs each feed with its direct reference, and each re-feed with its first feed. For the re-feed
// pair the target is a ratio of at most 0.5.
int main(int argc, char** argv) {
  return tarvo::bench::RunWithRatios(argc, argv,
                                     {{"BM_NotTradedFeed", "BM_NotTradedDirect"},
                                      {"BM_NotTradedRefeed", "BM_NotTradedFeed"},
                                      {"BM_HistoryFeed", "BM_HistoryDirect"},
                                      {"BM_HistoryRefeed", "BM_HistoryFeed"}});
}
