/*
 * Tests the history module inside a client that behaves like the table feeding client, against a
 * local service simulator that pages history in pages of 10 rows. HistoryClient gives the module
 * the first say on three things: building the addresses of its views, processing main-thread
 * messages and releasing unhandled ones. Anything the module does not take falls back to
 * TChartsWebClient. The fixture starts the simulator and an anonymous-logon config before each
 * client, because the client's index load in NewClient reaches that port at once. The process-wide
 * history row count is reset around every test, since the limit test and the table-freeing checks
 * read it as an absolute number.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/tvDataView.h"
#include "host/tvTaskDialogs.h"
#include "platform/core/ScopedLock.h"
#include "platform/core/Text.h"
#include "qds/tests/QdsCoreTestSupport.h"
#include "qds/ttQDSCharts.h"
#include "qds/ttQDSToMDS.h"
#include "qds/ttQDSToMDSHistory.h"
#include "testing/HttpTestServer.h"
#include "testing/QdsHistory.h"
#include "testing/QdsSimulator.h"

namespace tarvo {
namespace {

using coretest::EngineScope;

// A key owner that records entity events in order; its other callbacks do nothing, and it always
// reports itself interactive.
class User : public IQDSKeyOwner {
 public:
  void QDSEntityEvent(TCachedWebView*, TQDSEntityEvent Event) override { events.push_back(Event); }
  std::string ListenerAlias() const override { return "History"; }
  void QDSKeyUpdated(TKeyUpdateReason) override {}
  void QDSKeyResolved(TSecKey*) override {}
  bool IsCurrentlyInteractive() override { return true; }
  TSecKey* GetCurrentKey() override { return nullptr; }
  std::vector<TQDSEntityEvent> events;
};

// A client that feeds tables the way the table feeding client does: it
// provides the stores and the mailbox, asks the history module for the
// addresses of its views and routes its messages through it.
class HistoryClient : public TChartsWebClient, public IMdsHistoryHost {
 public:
  HistoryClient(TMdsStore* Store, bool WithoutCache)
      : TChartsWebClient(0, WithoutCache), fStore(Store) {}
  TMdsStore* MdsStore() override { return fStore; }
  // The dynamic store is obtained once, on first use, and kept.
  TMdsStore* DynaStore() override {
    if (fDyna == nullptr) fDyna = HistoryDynaStore();
    return fDyna;
  }
  THistoryMailbox& HistoryMailbox() override { return fMailbox; }
  // The history module decides first and sets handled; if it leaves the view alone, the charts
  // client builds the address.
  std::unique_ptr<TqdsURL> FindoutSecCodeSpecificURL(TWebEntity* View,
                                                     const std::string& MarketName,
                                                     const std::string& EngineName) override {
    bool handled = false;
    auto url = FindoutHistoryURL(*this, View, MarketName, EngineName, handled);
    if (handled) return url;
    return TChartsWebClient::FindoutSecCodeSpecificURL(View, MarketName, EngineName);
  }

 protected:
  // History messages are processed by the module; everything else goes to the charts client.
  void DoProcessMessageFromMainThread(TWebClientMessage& Message) override {
    if (!ProcessHistoryMessage(*this, *this, Message))
      TChartsWebClient::DoProcessMessageFromMainThread(Message);
  }
  // Unprocessed messages are released the same way, so a history parcel is dropped by the module
  // that deposited it.
  void ReleaseMessageFromMainThread(TWebClientMessage& Message) override {
    if (!ReleaseHistoryMessage(*this, Message))
      TChartsWebClient::ReleaseMessageFromMainThread(Message);
  }

 private:
  TMdsStore* fStore;
  TMdsStore* fDyna = nullptr;
  // Holds parcels by deposit number; a message's parameter is the number returned by Deposit.
  THistoryMailbox fMailbox;
};

const TQDSMarket kShares{1, std::string("shares"), {}};
const TQDSMarket kBonds{2, std::string("bonds"), {}};

// Fails the test on unparsable text and then returns 0. Dates are day counts, so adding 1 moves
// one day on.
double Day(const std::string& Text) {
  double v = 0;
  EXPECT_TRUE(TryParseQDSDate(Text, v)) << Text;
  return v;
}

class HistoryTest : public coretest::ConfigFixture {
 protected:
  // The simulator exists before the host and port point at it. The not-traded table, with its
  // columns and primary key, exists before the client, which the cache test relies on.
  void SetUp() override {
    ConfigFixture::SetUp();
    sim = std::make_unique<testing::QdsSimulator>();
    // The history server pages answers 10 rows at a time.
    history = std::make_unique<testing::QdsHistoryServer>(*sim, 10);
    config->SetHost("127.0.0.1");
    config->SetPort(sim->Port());
    config->SetLogon(TQDSLogon::lAnonymous);
    dialogs = ScriptedTaskDialogs::FromText("");
    SetTaskDialogService(dialogs);
    store = TMdsStore::Create("HOST_HISTORY_TEST");
    TMdsTable* delisted = store->Add("SYS_NOTTRADEDSECS");
    for (const char* name : {"QDSMARKET", "SECBOARD", "SECCODE", "SHORTNAME", "NAME"})
      delisted->GetColumns().Add(name, mtcString);
    delisted->SetPrimaryKey("QDSMARKET,SECBOARD,SECCODE");
    ResetHistoryRowCount();
    c = NewClient(true);
  }
  // The client is stopped before the dialog service, the history server and the simulator go. Both
  // stores are then removed so the next test starts from empty tables.
  void TearDown() override {
    Stop(c);
    SetTaskDialogService(nullptr);
    history.reset();
    sim->Stop();
    if (TMdsStore* dyna = Stores().Find("DYNAMIC")) Stores().Remove(dyna);
    Stores().Remove(store);
    ResetHistoryRowCount();
    ConfigFixture::TearDown();
  }
  // The index must load for a client to be usable.
  std::unique_ptr<HistoryClient> NewClient(bool WithoutCache) {
    auto client = std::make_unique<HistoryClient>(store, WithoutCache);
    client->Startup();
    EXPECT_TRUE(client->LoadIndex());
    return client;
  }
  // Accepts an empty pointer. Otherwise it uses the same stop order as the managers in the
  // messaging tests.
  void Stop(std::unique_ptr<HistoryClient>& Client) {
    if (!Client) return;
    Client->Terminate();
    Client->Shutdown();
    Client->BeforeDestruction();
    Client.reset();
  }
  TSecKey* Key(const TQDSMarket& Market, const char* Code, const char* Board,
               HistoryClient* Client = nullptr) {
    return (Client ? Client : c.get())->GetKey(&user, Market, Code, Board);
  }
  // Waits until a worker paged through the view, let go of it and its pages
  // are handled.
  bool Idle(TMDSTableKeyedView* View, HistoryClient* Client = nullptr) {
    HistoryClient* cl = Client ? Client : c.get();
    return Pump(
               [&] {
                 return View->SequencesDone() > 0 &&
                        !cl->IterateThreads(TThreadIterationReason::irCheckProcessing, View) &&
                        cl->HistoryMailbox().Count() == 0;
               },
               30000) ||
           Dump(View);
  }
  bool Dump(TMDSTableKeyedView* View) {
    for (const auto& r : sim->Requests())
      fprintf(stderr, "REQ %d %s\n", r.status, r.target.c_str());
    fprintf(stderr, "ERR %s | %s\n", View->GetLastError(TRequestMethod::mGet).c_str(),
            View->AnswerDump().c_str());
    return false;
  }
  // Waits up to 30 s for the fields to hold data.
  TSecFields* LoadedFields(TSecKey* Key) {
    TSecFields* f = hist::GetSecFields(*c, Key, &user);
    EXPECT_TRUE(Pump([&] { return f->HasData(); }, 30000));
    return f;
  }
  std::size_t Days(const char* Code) { return testing::SimHistoryDays(Code).size(); }
  // The request targets whose path contains Part, in the order they were made.
  std::vector<std::string> Targets(const std::string& Part) {
    std::vector<std::string> out;
    for (const auto& r : sim->Requests())
      if (r.path.find(Part) != std::string::npos) out.push_back(r.target);
    return out;
  }

  testing::ProxyEnvironmentCleared noProxy;
  EngineScope engine{TQDSTEID::eiStock};
  std::unique_ptr<testing::QdsSimulator> sim;
  std::unique_ptr<testing::QdsHistoryServer> history;
  std::shared_ptr<ScriptedTaskDialogs> dialogs;
  TMdsStore* store = nullptr;
  User user;
  std::unique_ptr<HistoryClient> c;
};

// Two securities of one market page their daily history into one shared
// table whose columns the fields describe; each keeps its own "from"; the
// table lives while either view does.
TEST_F(HistoryTest, TwoSecuritiesShareOneTableBuiltFromTheFields) {
  // Two securities of one market, both on board TQBR.
  TSecKey* sber = Key(kShares, "SBER", "TQBR");
  TSecKey* gazp = Key(kShares, "GAZP", "TQBR");
  LoadedFields(sber);
  TBaseSecHistory* a = hist::GetSecHist(*c, sber, &user);
  ASSERT_TRUE(Idle(a));
  TBaseSecHistory* b = hist::GetSecHist(*c, gazp, &user);
  ASSERT_TRUE(Idle(b));
  ASSERT_NE(a, b);
  // The table name is built from engine, market and the suffix _P.
  TMdsTable* table = Stores().GetStore("DYNAMIC")->Find("DYN_SECHIST_STOCK_SHARES_P");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(a->Table(), table);
  EXPECT_EQ(b->Table(), table);
  const std::size_t rows = Days("SBER") + Days("GAZP");
  // The table and the process row count both equal the sum of the two securities' days.
  EXPECT_EQ(static_cast<std::size_t>(table->GetRecordCount()), rows);
  EXPECT_EQ(HistoryRowCount(), rows);
  // Compared without regard to case.
  EXPECT_TRUE(platform::SameText(table->GetPrimaryKey(), "tradedate,SECBOARD,SECCODE"))
      << table->GetPrimaryKey();

  // Columns: keys and published rows; hidden, unpublished and decimals none.
  const TMdsColumns& cols = table->GetColumns();
  // Hidden, unpublished and decimal columns are not made, and neither are the raw key columns
  // SECID and BOARDID.
  for (const char* absent : {"ADMITTEDQUOTE", "MARKETPRICE2", "DECIMALS", "SECID", "BOARDID"})
    EXPECT_EQ(cols.Find(absent), nullptr) << absent;
  struct Want {
    const char* name;
    int type;  // 0: a text type
    int precision;
    bool floating;  // attribute 6
    bool numeric;   // attribute 7
    const char* label;
  };
  const Want want[] = {
      {"SECBOARD", 0, -1, false, false, "Board"},
      {"TRADEDATE", mtcDate, -1, false, false, "Date"},
      {"SECCODE", 0, -1, false, false, "Code"},
      {"SHORTNAME", 0, -1, false, false, "Name"},
      {"NUMTRADES", mtcInt32, -1, false, true, "Trades"},
      {"CLOSE", mtcDouble, 2, false, true, "Close"},
      {"VOLUME", mtcDouble, 0, false, true, "Vol"},
      {"WAPRICE", mtcDouble, -1, true, true, "WAP"},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    const TMdsColumn* col = cols.Find(w.name);
    ASSERT_NE(col, nullptr);
    if (w.type == 0)
      EXPECT_TRUE(IsTextType(col->GetTypeCode())) << col->GetTypeCode();
    else
      EXPECT_EQ(col->GetTypeCode(), w.type);
    EXPECT_EQ(col->GetPrecision(), w.precision);
    EXPECT_EQ(col->HasAttribute(mcaFloatingDecimals), w.floating);
    EXPECT_EQ(col->HasAttribute(mcaZeroIsNull), w.numeric);
    EXPECT_EQ(col->GetDisplayLabel(), w.label);
  }
  EXPECT_EQ(cols.Find("CLOSE")->GetDescription(), "Close price");

  // The rows carry their values and price decimals.
  const Variant key[] = {Variant::Date(Day("2026-12-01")), Variant("TQBR"), Variant("SBER")};
  // The key values follow the primary key order: date, board, code.
  const TMdsRecord* rec = table->FindKey(key);
  ASSERT_NE(rec, nullptr);
  EXPECT_DOUBLE_EQ(rec->GetDataN("CLOSE").AsDouble(),
                   testing::SimHistoryClose("SBER", "2026-12-01"));
  // Each record keeps its own price decimals.
  EXPECT_EQ(rec->GetPriceDecimals(), 2);

  // Pages of 10 rows, until a page without rows.
  const auto targets = Targets("/boardgroups/57/securities/SBER.json");
  // The next start is the previous one plus the rows received. For 25 days the requests are
  // start=0, 10 and 20, then one empty page: 25/10 + 2 = 4 requests.
  ASSERT_EQ(targets.size(), Days("SBER") / 10 + 2);
  EXPECT_NE(targets[0].find("boardgroups/57"), std::string::npos) << targets[0];
  // The first page asks from 1900-01-01 at start 0; later pages only move start.
  EXPECT_NE(targets[0].find("from=1900-01-01"), std::string::npos) << targets[0];
  EXPECT_NE(targets[0].find("start=0"), std::string::npos) << targets[0];
  EXPECT_NE(targets[1].find("start=10"), std::string::npos) << targets[1];

  // Each view's "from" is the last day of its own security.
  auto* sh = dynamic_cast<TSecHistory*>(a);
  auto* gh = dynamic_cast<TSecHistory*>(b);
  ASSERT_TRUE(sh && gh);
  // Each view's from equals its own security's last day in the simulator list, SBER first and then
  // GAZP.
  EXPECT_EQ(sh->GetFrom(), testing::SimHistorySecurities()[0].last);
  EXPECT_EQ(gh->GetFrom(), testing::SimHistorySecurities()[1].last);

  // Freeing one view leaves the shared table. Freeing the last removes it and takes its rows off
  // the count.
  TWebEntity::Free(b);
  EXPECT_EQ(Stores().GetStore("DYNAMIC")->Find("DYN_SECHIST_STOCK_SHARES_P"), table)
      << "the table stays while another view uses it";
  TWebEntity::Free(a);
  EXPECT_EQ(Stores().GetStore("DYNAMIC")->Find("DYN_SECHIST_STOCK_SHARES_P"), nullptr)
      << "the last view takes its table";
  EXPECT_EQ(HistoryRowCount(), 0u);
}

// The history document of one page, with the columns the service sends.
IDocKeeperPtr HistoryPage(const std::string& Code, const std::vector<std::string>& Days) {
  // Eleven columns are described, as the service sends them. Row i is board TQBR, the given day,
  // name "n", the code, NUMTRADES 1, CLOSE 100+i, then 1s and DECIMALS 3. CLOSE differs per row,
  // and DECIMALS becomes the record's price decimals.
  std::string body =
      "{\"history\":{\"metadata\":{\"BOARDID\":{\"type\":\"string\",\"bytes\":12,"
      "\"max_size\":0},\"TRADEDATE\":{\"type\":\"date\",\"bytes\":10,\"max_size\":0},"
      "\"SHORTNAME\":{\"type\":\"string\",\"bytes\":189,\"max_size\":0},\"SECID\":{"
      "\"type\":\"string\",\"bytes\":36,\"max_size\":0},\"NUMTRADES\":{\"type\":\"int32\"},"
      "\"CLOSE\":{\"type\":\"double\"},\"VOLUME\":{\"type\":\"double\"},\"WAPRICE\":{"
      "\"type\":\"double\"},\"MARKETPRICE2\":{\"type\":\"double\"},\"ADMITTEDQUOTE\":{"
      "\"type\":\"double\"},\"DECIMALS\":{\"type\":\"int32\"}},\"columns\":[\"BOARDID\","
      "\"TRADEDATE\",\"SHORTNAME\",\"SECID\",\"NUMTRADES\",\"CLOSE\",\"VOLUME\",\"WAPRICE\","
      "\"MARKETPRICE2\",\"ADMITTEDQUOTE\",\"DECIMALS\"],\"data\":[";
  for (std::size_t i = 0; i < Days.size(); ++i) {
    if (i) body += ",";
    body += "[\"TQBR\",\"" + Days[i] + "\",\"n\",\"" + Code + "\",1," + std::to_string(100 + i) +
            ",1,1,1,1,3]";
  }
  return LoadDocumentFromString(nullptr, body + "]}}", "history");
}

// Count consecutive days starting at 1 January of Year.
std::vector<std::string> DaysFrom(int Year, int Count) {
  std::vector<std::string> out;
  double d = Day(std::to_string(Year) + "-01-01");
  for (int i = 0; i < Count; ++i) out.push_back(FormatQDSDateTime(d + i));
  return out;
}

// Pages fed on the main thread: a repeated page adds nothing and leaves the
// count, each page is one change notice for a view of the table, and a page
// whose feeding fails midway is dropped whole with the freeze undone.
TEST_F(HistoryTest, EachPageIsOneBatchAlsoWhenItFails) {
  // The view pages in SBER's days first; the counts are taken from that state.
  TSecKey* sber = Key(kShares, "SBER", "TQBR");
  LoadedFields(sber);
  TBaseSecHistory* view = hist::GetSecHist(*c, sber, &user);
  ASSERT_TRUE(Idle(view));
  TMdsTable* table = view->Table();
  ASSERT_NE(table, nullptr);
  const int before = table->GetRecordCount();
  const std::uint32_t count = HistoryRowCount();

  // A grid on the shared table that observes every change notice.
  TMdsView grid(table);
  grid.Open();
  int reloaded = 0, displayed = 0, inserted = 0;
  bool throwing = false;
  // reloaded counts whole-table notices and displayed counts anything else meant for display. When
  // throwing is set, the third insertion of a page throws out of the handler.
  TMdsFunctionLink link([&](const TMdsViewEvent& e) {
    if (e.Kind == mveReloaded) ++reloaded;
    if (e.Kind != mveReloaded && !e.NotForDisplay) ++displayed;
    if (e.Kind == mveInserted && ++inserted == 3 && throwing)
      throw std::runtime_error("a grid failed");
  });
  link.SetView(&grid);

  // Five new days give one reload notice and no per-row displayed notice; table and count grow by
  // 5.
  view->FeedTable(HistoryPage("SBER", DaysFrom(2020, 5)));
  EXPECT_EQ(table->GetRecordCount(), before + 5);
  EXPECT_EQ(reloaded, 1);
  EXPECT_EQ(displayed, 0);
  EXPECT_EQ(HistoryRowCount(), count + 5);
  const Variant key[] = {Variant::Date(Day("2020-01-02")), Variant("TQBR"), Variant("SBER")};
  ASSERT_NE(table->FindKey(key), nullptr);
  EXPECT_EQ(table->FindKey(key)->GetPriceDecimals(), 3);

  // The same page again, with a row repeated inside it.
  reloaded = 0;
  // The same five days with the first repeated add no row, leave the count alone and raise no
  // notice.
  auto again = DaysFrom(2020, 5);
  again.push_back(again[0]);
  view->FeedTable(HistoryPage("SBER", again));
  EXPECT_EQ(table->GetRecordCount(), before + 5);
  EXPECT_EQ(HistoryRowCount(), count + 5) << "duplicates leave the count";
  EXPECT_EQ(reloaded, 0) << "a page the table holds changes nothing";

  // A grid throws on the third insertion of the next page.
  reloaded = 0;
  // The six-day page throws on its third insertion. The whole page is dropped, the table unfrozen,
  // and one reload notice still goes out.
  inserted = 0;
  throwing = true;
  EXPECT_THROW(view->FeedTable(HistoryPage("SBER", DaysFrom(2021, 6))), std::runtime_error);
  throwing = false;
  EXPECT_FALSE(table->IsFrozen());
  EXPECT_EQ(table->GetRecordCount(), before + 5) << "the failed page is dropped whole";
  EXPECT_EQ(HistoryRowCount(), count + 5);
  EXPECT_EQ(reloaded, 1);
  EXPECT_EQ(displayed, 0);
  // The view still works.
  view->FeedTable(HistoryPage("SBER", DaysFrom(2022, 2)));
  // 2022 brings two new days: 5 + 2 = 7 over the start.
  EXPECT_EQ(table->GetRecordCount(), before + 7);

  // New days first, then days the table holds and a repeat of a new one:
  // only the new days are added and counted, in one notice.
  reloaded = 0;
  // 3 new 2018 days, 5 held 2020 days and a repeat of the first 2018 day: only the 3 are added, so
  // 7 + 3 = 10.
  auto mixed = DaysFrom(2018, 3);
  for (const std::string& d : DaysFrom(2020, 5)) mixed.push_back(d);
  mixed.push_back(mixed[0]);
  view->FeedTable(HistoryPage("SBER", mixed));
  EXPECT_EQ(table->GetRecordCount(), before + 10);
  EXPECT_EQ(HistoryRowCount(), count + 10);
  EXPECT_EQ(reloaded, 1);
  link.SetView(nullptr);
}

// Beyond the limit pages are dropped and the dialog shows once per process;
// a count zeroed by an earlier client never wraps when a later client frees
// the table the first one left.
TEST_F(HistoryTest, LimitDropsPagesWithOneDialogAndTheCountNeverWraps) {
  // The limit is applied to a new client before it starts.
  Stop(c);
  config->SetHistLimit(1000);
  c = NewClient(true);
  // Two scripted answers for the limit dialog.
  dialogs->Append("IDCLOSE\nIDCLOSE\n");
  TSecKey* sber = Key(kShares, "SBER", "TQBR");
  LoadedFields(sber);
  TBaseSecHistory* view = hist::GetSecHist(*c, sber, &user);
  ASSERT_TRUE(Idle(view));
  TMdsTable* table = view->Table();
  ASSERT_NE(table, nullptr);
  // The dialog is shown once per process; if an earlier test showed it, none is shown here.
  const bool shownBefore = TooMuchHistoryShown();
  // SBER's paged days plus these 990 bring the count to at least the limit of 1000.
  view->FeedTable(HistoryPage("SBER", DaysFrom(2000, 990)));  // below the limit: taken
  const int held = table->GetRecordCount();
  EXPECT_GE(HistoryRowCount(), 1000u);
  view->FeedTable(HistoryPage("SBER", DaysFrom(2010, 5)));
  view->FeedTable(HistoryPage("SBER", DaysFrom(2011, 5)));
  // Both five-day pages come beyond the limit and are dropped.
  EXPECT_EQ(table->GetRecordCount(), held) << "pages beyond the limit are dropped";
  EXPECT_TRUE(TooMuchHistoryShown());
  EXPECT_EQ(dialogs->Calls().size(), shownBefore ? 0u : 1u);
  if (!dialogs->Calls().empty()) {
    EXPECT_EQ(dialogs->Calls()[0].MainInstruction, "Can't process more historical data");
  }

  // The client goes; its destruction zeroes the count, so the table stays.
  ResetHistoryRowCount();
  // The count is zeroed first, and the stopped client leaves its table in the dynamic store.
  Stop(c);
  TMdsTable* left = Stores().GetStore("DYNAMIC")->Find("DYN_SECHIST_STOCK_SHARES_P");
  ASSERT_NE(left, nullptr);
  config->SetHistLimit(2000000);
  c = NewClient(true);
  TSecKey* gazp = Key(kShares, "GAZP", "TQBR");
  TBaseSecHistory* g = hist::GetSecHist(*c, gazp, &user);
  ASSERT_TRUE(Idle(g));
  // The new client maps the left table; only GAZP's newly paged days are counted.
  EXPECT_EQ(g->Table(), left) << "a later client maps the table left behind";
  EXPECT_EQ(HistoryRowCount(), Days("GAZP"));
  TWebEntity::Free(g);
  // Freeing the last view subtracts the whole table, more than was counted. The unsigned count
  // stops at 0 and does not wrap.
  EXPECT_EQ(HistoryRowCount(), 0u) << "subtracting the whole table saturates";
  // History is not blocked afterwards.
  TBaseSecHistory* s = hist::GetSecHist(*c, Key(kShares, "SBER", "TQBR"), &user);
  // With a count of 0 and a limit of 2,000,000, SBER loads again. Its table holds just its own
  // days, so the left table went with g.
  ASSERT_TRUE(Idle(s));
  ASSERT_NE(s->Table(), nullptr);
  EXPECT_EQ(static_cast<std::size_t>(s->Table()->GetRecordCount()), Days("SBER"));
  EXPECT_EQ(HistoryRowCount(), Days("SBER"));
}

// Fields arriving after the table exist retitle, re-precise and hide its
// columns; an answer without "precision" leaves them and the views working.
TEST_F(HistoryTest, FieldsArrivingLaterRetitleAndAnAnswerWithoutPrecisionIsRefused) {
  TSecKey* sber = Key(kShares, "SBER", "TQBR");
  TSecFields* fields = LoadedFields(sber);
  TBaseSecHistory* view = hist::GetSecHist(*c, sber, &user);
  ASSERT_TRUE(Idle(view));
  TMdsTable* table = view->Table();
  ASSERT_NE(table, nullptr);
  // CLOSE gets a new title, short title and precision 4. VOLUME is marked hidden with null
  // precision, which leaves its precision as it is. TRADEDATE is marked hidden too, but it is a
  // key.
  const std::string later =
      "{\"history\":{\"metadata\":{\"name\":{\"type\":\"string\"},\"title\":{\"type\":"
      "\"string\"},\"short_title\":{\"type\":\"string\"},\"is_hidden\":{\"type\":\"int32\"},"
      "\"precision\":{\"type\":\"int32\"}},\"columns\":[\"name\",\"title\",\"short_title\","
      "\"is_hidden\",\"precision\"],\"data\":[[\"CLOSE\",\"Last price\",\"Last\",0,4],"
      "[\"VOLUME\",\"Volume\",\"Vol\",1,null],[\"TRADEDATE\",\"Day\",\"D\",1,null]]}}";
  fields->FeedTable(LoadDocumentFromString(nullptr, later, "history"));
  const TMdsColumns& cols = table->GetColumns();
  EXPECT_EQ(cols.GetName("CLOSE")->GetDescription(), "Last price");
  EXPECT_EQ(cols.GetName("CLOSE")->GetDisplayLabel(), "Last");
  EXPECT_EQ(cols.GetName("CLOSE")->GetPrecision(), 4);
  EXPECT_FALSE(cols.GetName("VOLUME")->GetVisible()) << "hidden now";
  EXPECT_TRUE(cols.GetName("TRADEDATE")->GetVisible()) << "keys are never hidden";
  EXPECT_EQ(cols.GetName("TRADEDATE")->GetDisplayLabel(), "D");

  // Lacks the precision column altogether.
  const std::string noPrecision =
      "{\"history\":{\"metadata\":{\"name\":{\"type\":\"string\"},\"title\":{\"type\":"
      "\"string\"},\"short_title\":{\"type\":\"string\"},\"is_hidden\":{\"type\":\"int32\"}},"
      "\"columns\":[\"name\",\"title\",\"short_title\",\"is_hidden\"],\"data\":[[\"CLOSE\","
      "\"X\",\"X\",1]]}}";
  // The refusal comes before any column is touched: CLOSE keeps its title and stays visible.
  try {
    fields->FeedTable(LoadDocumentFromString(nullptr, noPrecision, "history"));
    ADD_FAILURE() << "no exception";
  } catch (const EQDSException& e) {
    EXPECT_STREQ(e.what(), "Haven't got one or more neccessary fields for sec hist!");
  }
  EXPECT_EQ(cols.GetName("CLOSE")->GetDescription(), "Last price") << "untouched";
  EXPECT_TRUE(cols.GetName("CLOSE")->GetVisible());

  // The bonds market answers without "precision": its history still loads.
  TSecKey* bond = Key(kBonds, "SU26238RMFS4", "TQOB");
  // The bonds market's fields answer has no precision, yet its history still fills its own _P
  // table.
  TBaseSecHistory* bonds = hist::GetSecHist(*c, bond, &user);
  ASSERT_TRUE(Idle(bonds));
  ASSERT_NE(bonds->Table(), nullptr);
  EXPECT_EQ(bonds->Table()->GetName(), "DYN_SECHIST_STOCK_BONDS_P");
  EXPECT_EQ(static_cast<std::size_t>(bonds->Table()->GetRecordCount()), Days("SU26238RMFS4"));
}

// Edge cases of the keys: a basket code is stored under its other name; a
// page with fewer than three key columns yields no rows; by-date views are
// one per market and day; trades ask till begin + 300 days first.
TEST_F(HistoryTest, KeysBasketsByDateViewsAndTradesDates) {
  {
    // A basket market, id 10; its code is stored under USDEURBASKET.
    const TQDSMarket basket{10, std::string("basket"), {}};
    TSecKey* bkt = c->GetKey(&user, basket, "USDEUR_BKT", "BKT");
    hist::GetSecFields(*c, bkt, &user);
    ASSERT_TRUE(Pump([&] { return hist::GetSecFields(*c, bkt, nullptr)->HasData(); }, 30000));
    TBaseSecHistory* v = hist::GetSecHist(*c, bkt, &user);
    ASSERT_TRUE(Idle(v));
    ASSERT_NE(v->Table(), nullptr);
    EXPECT_EQ(v->Table()->GetName(), "DYN_SECHIST_CURRENCY_BASKET_P");
    ASSERT_GT(v->Table()->GetRecordCount(), 0);
    EXPECT_EQ(v->Table()->GetRecord(0)->GetDataN("SECCODE").AsText(), "USDEURBASKET");
  }
  TSecKey* sber = Key(kShares, "SBER", "TQBR");
  LoadedFields(sber);
  {
    TBaseSecHistory* v = hist::GetSecHist(*c, sber, &user);
    ASSERT_TRUE(Idle(v));
    const int held = v->Table()->GetRecordCount();
    const std::string twoKeys =
        "{\"history\":{\"metadata\":{\"TRADEDATE\":{\"type\":\"date\"},\"SECID\":{\"type\":"
        "\"string\"}},\"columns\":[\"TRADEDATE\",\"SECID\"],\"data\":[[\"2019-01-01\","
        "\"SBER\"]]}}";
    // A view that has not seen a column model takes this one.
    TBaseSecHistory* other = hist::GetSecHistByDate(*c, sber, nullptr, Day("2019-01-01"));
    // A by-date view with no user and no column model takes this two-key model. Its table exists
    // but gets no row, and the SBER table is untouched.
    other->FeedTable(LoadDocumentFromString(nullptr, twoKeys, "history"));
    ASSERT_NE(other->Table(), nullptr);
    EXPECT_EQ(other->Table()->GetRecordCount(), 0) << "two key columns make no row";
    EXPECT_EQ(v->Table()->GetRecordCount(), held);
  }
  {
    TSecKey* gazp = Key(kShares, "GAZP", "TQBR");
    TBaseSecHistory* d1 = hist::GetSecHistByDate(*c, sber, &user, Day("2026-12-01"));
    // Half a day later is still 2026-12-01, so d2 is the same view as d1. The next day gets its
    // own view in the same _D table.
    TBaseSecHistory* d2 = hist::GetSecHistByDate(*c, gazp, &user, Day("2026-12-01") + 0.5);
    TBaseSecHistory* d3 = hist::GetSecHistByDate(*c, sber, &user, Day("2026-12-02"));
    EXPECT_EQ(d1, d2) << "one per market and day";
    EXPECT_NE(d1, d3);
    ASSERT_TRUE(Idle(d1));
    ASSERT_TRUE(Idle(d3));
    ASSERT_NE(d1->Table(), nullptr);
    EXPECT_EQ(d1->Table()->GetName(), "DYN_SECHIST_STOCK_SHARES_D");
    EXPECT_EQ(d1->Table(), d3->Table());
    // Three securities on each of the two days.
    EXPECT_EQ(d1->Table()->GetRecordCount(), 3 + 3) << "three securities on each day";
    bool asked = false;
    for (const std::string& t : Targets("/markets/shares/securities.json"))
      asked = asked || t.find("date=2026-12-02&start=0") != std::string::npos;
    EXPECT_TRUE(asked);
  }
  {
    // The key's history dates, as the dates view learns them (the service
    // has none for SBER: the download fails first).
    auto* dates = dynamic_cast<THistDatesDirectory*>(sber->GetHistDates("test"));
    ASSERT_NE(dates, nullptr);
    // Waits up to 3 s for the dates download to fail; the dates are then parsed by hand.
    Pump([&] { return dates->State().Contains(TWebEntityState::wesFailedToDownload); }, 3000);
    {
      // The directory is held locked while it parses.
      const platform::ScopedLock hold(*dates);
      ASSERT_TRUE(dates->Parse(
          LoadDocumentFromString(
              nullptr,
              R"({"dates":{"metadata":{"from":{"type":"date"},"till":{"type":"date"}},)"
              R"("columns":["from","till"],"data":[["2026-11-01","2026-12-09"]]}})",
              "dates"),
          nullptr));
    }
    // Trades fill a table of 3 rows per SBER day.
    TBaseSecHistory* t = hist::GetTradesHist(*c, sber, &user);
    ASSERT_TRUE(Pump(
        [&] {
          return t->Table() &&
                 static_cast<std::size_t>(t->Table()->GetRecordCount()) == 3 * Days("SBER");
        },
        30000));
    ASSERT_TRUE(Idle(t));
    EXPECT_EQ(t->Table()->GetName(), "DYN_TRADES_STOCK_SHARES_P");
    EXPECT_TRUE(platform::SameText(t->Table()->GetPrimaryKey(),
                                   "tradeno,tradedate,SECBOARD,SECCODE,tradetime"))
        << t->Table()->GetPrimaryKey();
    const auto targets = Targets("/securities/SBER/trades.json");
    ASSERT_GE(targets.size(), 2u);
    // The history dates begin 2026-11-01: the first request asks 300 days
    // on, the next ones till the real end.
    EXPECT_NE(targets[0].find("from=2026-11-01&till=2027-08-28"), std::string::npos) << targets[0];
    // 2026-11-01 plus 300 days is 2027-08-28; the next request asks only till the real end,
    // 2026-12-09.
    EXPECT_NE(targets[1].find("till=2026-12-09"), std::string::npos) << targets[1];
  }
}

// Not-traded securities fill "SYS_NOTTRADEDSECS" page by page and come back
// from the disk cache; a damaged record is refused.
TEST_F(HistoryTest, NotTradedSecuritiesRoundTripThroughTheCache) {
  // The client is restarted with caching on and a cache of its own.
  Stop(c);
  config->SetCaching(true);
  c = NewClient(false);
  TMdsTable* table = store->GetTable("SYS_NOTTRADEDSECS");
  TSecKey* sber = Key(kShares, "SBER", "TQBR");
  TMDSTableKeyedView* v = hist::GetNotTradedSecs(*c, sber, &user);
  // 25 rows arrive in pages of 10, 10 and 5, then an empty page: requests at start 0, 10, 20 and
  // 25.
  ASSERT_TRUE(Pump([&] { return table->GetRecordCount() == 25; }, 30000));
  ASSERT_TRUE(Idle(v));
  EXPECT_EQ(v->Table(), table);
  // Key values in primary-key order: QDSMARKET, SECBOARD, SECCODE.
  const Variant key[] = {Variant("1shares"), Variant("TQBR"), Variant("OLD7")};
  ASSERT_NE(table->FindKey(key), nullptr);
  EXPECT_EQ(table->FindKey(key)->GetDataN("NAME").AsText(), "OLD7 full name");
  EXPECT_EQ(table->FindKey(key)->GetDataN("SHORTNAME").AsText(), "OLD7 short");
  const auto targets = Targets("securities-non-tradable.json");
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_NE(targets[3].find("start=25"), std::string::npos) << targets[3];

  // The view is saved when it goes; a new client reads it back with the
  // service gone.
  TWebEntity::Free(v);
  // Freeing the view saves it. With the table cleared and the service answering NotFound, only the
  // cache can refill it.
  Stop(c);
  table->Clear();
  sim->SetFault("/qds/history/engines/stock/markets/shares/securities-non-tradable.json",
                testing::QdsFaultScript(testing::QdsFault::NotFound));
  c = NewClient(false);
  user.events.clear();
  TMDSTableKeyedView* back = hist::GetNotTradedSecs(*c, Key(kShares, "SBER", "TQBR"), &user);
  // The new view reads all 25 rows back from the cache and reports loading success first.
  EXPECT_EQ(table->GetRecordCount(), 25);
  EXPECT_FALSE(user.events.empty());
  if (!user.events.empty()) {
    EXPECT_EQ(user.events[0], TQDSEntityEvent::qdseLoadingSuccess);
  }

  // A hostile record: the flag, a document, then no table.
  TQDSMemoryStream bytes;
  // The record starts with the flag 1 and a valid document; the bytes after it do not form a
  // table.
  WriteI32(bytes, 1);
  LoadDocumentFromString(
      nullptr, "{\"securities\":{\"metadata\":{},\"columns\":[\"secid\"],\"data\":[[1]]}}",
      "securities")
      ->Save(bytes);
  bytes.Write(std::string("TVMD\x02\x00\x01\xff\xff\xff\xff", 11));
  {
    auto w = c->FileStream("hostile-delisted", TCacheStreamMode::Create, false, 1);
    ASSERT_NE(w, nullptr);
    w->Write(bytes.Bytes().data(), static_cast<std::int64_t>(bytes.Bytes().size()));
    ASSERT_TRUE(w->Close());
  }
  auto r = c->FileStream("hostile-delisted", TCacheStreamMode::Read, false, 1);
  ASSERT_NE(r, nullptr);
  // The read is refused and the rows already held stay.
  EXPECT_FALSE(back->ReadCachedData(*r));
  EXPECT_EQ(table->GetRecordCount(), 25) << "nothing lost";
  // A flag of 0 reads as a miss.
  TQDSMemoryStream zero;
  // A flag of 0 alone reads as a cache miss.
  WriteI32(zero, 0);
  {
    auto w = c->FileStream("empty-delisted", TCacheStreamMode::Create, false, 1);
    ASSERT_NE(w, nullptr);
    w->Write(zero.Bytes().data(), 4);
    ASSERT_TRUE(w->Close());
  }
  auto z = c->FileStream("empty-delisted", TCacheStreamMode::Read, false, 1);
  ASSERT_NE(z, nullptr);
  EXPECT_FALSE(back->ReadCachedData(*z));
}

// A parcel is handed over once: a message for a view that is gone finds its
// parcel dropped, and messages never handled release theirs with the client.
TEST_F(HistoryTest, ParcelsAreDroppedForGoneViewsAndReleasedWhenUnhandled) {
  IDocKeeperPtr doc = HistoryPage("SBER", DaysFrom(2020, 1));
  // Watches the document's lifetime without keeping it alive.
  std::weak_ptr<IDocKeeper> watch = doc;
  THistoryParcel gone;
  gone.Doc = doc;
  gone.Sender = 0xFFFFFFFF;  // no entity of this client
  // The sender matches no entity of this client, so processing drops the parcel and the mailbox
  // empties.
  c->TQDSMessageManager::PostMessage(TQDSMessageParam::mpPrepareSecHist,
                                     c->HistoryMailbox().Deposit(std::move(gone)), 0);
  ASSERT_TRUE(Pump([&] { return c->HistoryMailbox().Count() == 0; }));

  THistoryParcel unhandled;
  unhandled.Doc = doc;
  unhandled.Sender = 1;
  // Sender 1 goes out without a pump, so the parcel is never processed.
  c->TQDSMessageManager::PostMessage(TQDSMessageParam::mpFieldsDataCame,
                                     c->HistoryMailbox().Deposit(std::move(unhandled)), 0);
  doc.reset();
  // Only the parcel still holds the document.
  EXPECT_FALSE(watch.expired());
  c->Terminate();
  c->Shutdown();
  c->BeforeDestruction();
  // BeforeDestruction released the unhandled message, and with it the parcel and the document.
  EXPECT_EQ(c->HistoryMailbox().Count(), 0u);
  EXPECT_TRUE(watch.expired()) << "the document was released";
  c.reset();
}

TEST(HistoryValues, VarByTypeReadsCellsByServiceType) {
  // A row of 9 cells read by type and index.
  auto doc = TJsonDocument::Parse(
      R"([12, null, "x", 1.5, "2024-01-02", "2024-01-02 10:30:00", "10:30:00", "bad", 7])");
  const TJsonValue row = doc->Root();
  struct Case {
    TColumnType type;
    int index;
    const char* text;  // "" for null
  } cases[] = {
      {TColumnType::ctInt64, 0, "12"},   {TColumnType::ctInt32, 1, ""},
      {TColumnType::ctDouble, 1, ""},    {TColumnType::ctDouble, 3, "1.5"},
      {TColumnType::ctInt32, 2, ""},     {TColumnType::ctString, 2, "x"},
      {TColumnType::ctString, 8, ""},    {TColumnType::ctDateOnly, 7, ""},
      {TColumnType::ctDateOnly, 4, "D"}, {TColumnType::ctDateTime, 5, "DT"},
      {TColumnType::ctTimeOnly, 6, "T"}, {TColumnType::ctInt32, 40, ""},
  };
  // A null cell gives null. A cell of the wrong kind also gives null: int32 from "x", string from
  // 7, a date from "bad". So does an index past the end. Times are day fractions: 10:30 is
  // 10.5/24.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.index);
    const Variant v = VarByType(row, k.type, k.index);
    if (std::string(k.text).empty()) {
      EXPECT_TRUE(v.IsEmptyOrNull());
    } else if (std::string(k.text) == "D") {
      EXPECT_DOUBLE_EQ(v.AsDateTime(), Day("2024-01-02"));
    } else if (std::string(k.text) == "DT") {
      EXPECT_NEAR(v.AsDateTime(), Day("2024-01-02") + 10.5 / 24, 1e-9);
    } else if (std::string(k.text) == "T") {
      EXPECT_NEAR(v.AsDateTime(), 10.5 / 24, 1e-9);
    } else {
      EXPECT_EQ(v.AsText(), k.text);
    }
  }
}

// The client the terminal creates hosts these views the same way: its
// getters make them, its messages feed their pages into the "DYNAMIC" store
// and its destruction forgets the rows counted.
TEST_F(HistoryTest, TheTerminalClientHostsTheViews) {
  Stop(c);
  // The terminal's client is built over the same test store and is stopped by hand at the end.
  auto client = std::make_unique<TWebMDSClient>(0, true, nullptr, store);
  client->Startup();
  ASSERT_TRUE(client->LoadIndex());
  TSecKey* sber = client->GetKey(&user, kShares, "SBER", "TQBR");
  TSecFields* fields = client->GetSecFields(sber, &user);
  ASSERT_TRUE(Pump([&] { return fields->HasData(); }, 30000));
  TBaseSecHistory* view = client->GetSecHist(sber, &user);
  ASSERT_TRUE(Pump(
      [&] {
        // The same idle condition as Idle, polled on this client.
        return view->SequencesDone() > 0 &&
               !client->IterateThreads(TThreadIterationReason::irCheckProcessing, view) &&
               client->HistoryMailbox().Count() == 0;
      },
      30000));
  // The getter returns the existing view for the same key and user.
  EXPECT_EQ(client->GetSecHist(sber, &user), view);
  TMdsTable* table = Stores().GetStore("DYNAMIC")->Find("DYN_SECHIST_STOCK_SHARES_P");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(view->Table(), table);
  EXPECT_EQ(static_cast<std::size_t>(table->GetRecordCount()), Days("SBER"));
  EXPECT_EQ(HistoryRowCount(), Days("SBER"));
  EXPECT_EQ(client->DynaStore(), Stores().GetStore("DYNAMIC"));
  EXPECT_FALSE(Targets("/history/engines/stock/markets/shares").empty());
  client->Terminate();
  client->Shutdown();
  client->BeforeDestruction();
  client.reset();
  // Destroying the client forgets the rows it counted.
  EXPECT_EQ(HistoryRowCount(), 0u);
}

}  // namespace
}  // namespace tarvo
