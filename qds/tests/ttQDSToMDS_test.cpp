/*
 * Tests the client that copies QDS data into the terminal's MDS tables. Each test starts a QDS
 * simulator and a search server on the loopback address and builds an MDS store holding the tables
 * the client reads and fills. It then creates the client through the loaded WebClientClass factory
 * and drives it with Start, Stop, LoadIndex and Pump. The tests check what lands in SYS_EXTBOARDS,
 * SYS_EXTSECUNIQ, SYS_SEARCHRESULTS and the search window, how cached entries are read back, and
 * how queued messages, debug dialogs, key decimals and the user agent behave.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/ttBase.h"
#include "host/tvData.h"
#include "host/tvLocale.h"
#include "host/tvTaskDialogs.h"
#include "qds/tests/QdsCoreTestSupport.h"
#include "qds/ttQDSToMDS.h"
#include "testing/QdsSearch.h"
#include "testing/QdsSimulator.h"

namespace tarvo {
namespace {

// Describes one column for MakeTable: its name and its MDS column type.
struct ColumnDef {
  const char* name;
  int type;
};

// Adds a table to the store. String columns get width 40 and all other types get 0. Key is a
// comma-separated column list such as "SECBOARD,SECCODE", and a null Key leaves the table without
// a primary key.
TMdsTable* MakeTable(TMdsStore* Store, const char* Name, std::vector<ColumnDef> Columns,
                     const char* Key) {
  TMdsTable* t = Store->Add(Name);
  for (const ColumnDef& c : Columns)
    t->GetColumns().Add(c.name, c.type, c.type == mtcString ? 40 : 0);
  if (Key != nullptr) t->SetPrimaryKey(Key);
  return t;
}

// Fills a new row by column name and appends it. The record that Append returns is the one later
// found through FindKey.
TMdsRecord* AddRow(TMdsTable* t, std::vector<std::pair<const char*, Variant>> Values) {
  auto r = t->NewRow();
  for (auto& [name, v] : Values) r->SetDataN(name, v);
  return t->Append(std::move(r));
}

// Returns "(no row)" for a missing record, so a failed lookup shows up as a readable mismatch in
// EXPECT_EQ instead of a null dereference.
std::string Text(TMdsRecord* r, const char* Column) {
  return r == nullptr ? std::string("(no row)") : VarToStr(r->GetDataN(Column));
}

// Counts the events a view of a table sends for display (what a grid
// repaints for).
struct Counter {
  // The view is opened and the link is attached in the constructor, so counting starts at
  // construction. Events flagged NotForDisplay are not counted, so the count stays 0 when a change
  // touches nothing a grid shows.
  explicit Counter(TMdsTable* t)
      : view(t), link([this](const TMdsViewEvent& e) { events += e.NotForDisplay ? 0 : 1; }) {
    view.Open();
    link.SetView(&view);
  }
  TMdsView view;
  TMdsFunctionLink link;
  int events = 0;
};

// A key owner that always reports itself interactive and ignores entity and update notices. It
// keeps the last key passed to QDSKeyResolved and returns it as its current key.
class Key : public IQDSKeyOwner {
 public:
  void QDSEntityEvent(TCachedWebView*, TQDSEntityEvent) override {}
  std::string ListenerAlias() const override { return "test"; }
  void QDSKeyUpdated(TKeyUpdateReason) override {}
  void QDSKeyResolved(TSecKey* k) override { key = k; }
  bool IsCurrentlyInteractive() override { return true; }
  TSecKey* GetCurrentKey() override { return key; }
  TSecKey* key = nullptr;
};

class ToMDSTest : public coretest::ConfigFixture {
 protected:
  // The client is pointed at the simulator's port with an anonymous logon, and task dialogs are
  // scripted from empty text. All six tables exist before any test calls Start, because Startup
  // already reads BOARDS and fills SYS_EXTBOARDS.
  void SetUp() override {
    ConfigFixture::SetUp();
    sim = std::make_unique<testing::QdsSimulator>();
    search = std::make_unique<testing::QdsSearchServer>(*sim);
    config->SetHost("127.0.0.1");
    config->SetPort(sim->Port());
    config->SetLogon(TQDSLogon::lAnonymous);
    dialogs = ScriptedTaskDialogs::FromText("");
    SetTaskDialogService(dialogs);
    store = TMdsStore::Create("ToMDSTest");
    securities = MakeTable(store, "SECURITIES",
                           {{"SECBOARD", mtcString},
                            {"SECCODE", mtcString},
                            {"NAME", mtcString},
                            {"SHORTNAME", mtcString},
                            {"SECNAME", mtcString},
                            {"ISIN", mtcString},
                            {"REGNUMBER", mtcString},
                            {"DECIMALS", mtcInt32},
                            {"SYS_EXTERNALSECURITY", mtcString}},
                           "SECBOARD,SECCODE");
    boards = MakeTable(store, "BOARDS",
                       {{"BOARDID", mtcString},
                        {"BOARDNAME", mtcString},
                        {"SYS_USERSTATUS", mtcBoolean},
                        {"SYS_MARKETID", mtcString}},
                       "BOARDID");
    extBoards = MakeTable(
        store, "SYS_EXTBOARDS",
        {{"BOARDID", mtcString}, {"BOARDNAME", mtcString}, {"QDSMARKETID", mtcInt32}}, "BOARDID");
    uniq = MakeTable(store, "SYS_EXTSECUNIQ",
                     {{"SECCODE", mtcString}, {"SHORTNAME", mtcString}, {"SECNAME", mtcString}},
                     "SECCODE");
    results = MakeTable(store, "SYS_SEARCHRESULTS",
                        {{"QDSMARKET", mtcString},
                         {"SECBOARD", mtcString},
                         {"SECCODE", mtcString},
                         {"SEARCHID", mtcInt32},
                         {"LOCATION", mtcString},
                         {"NAME", mtcString},
                         {"DECIMALS", mtcInt32},
                         {"IS_TRADED", mtcBoolean}},
                        "QDSMARKET,SECBOARD,SECCODE");
    window = MakeTable(store, "SEARCHWINDOW",
                       {{"SECCODE", mtcString},
                        {"SHORTNAME", mtcString},
                        {"NAME", mtcString},
                        {"GOSREG", mtcString},
                        {"ISIN", mtcString},
                        {"IS_TRADED", mtcBoolean}},
                       "SECCODE");
  }
  // The client is stopped first, while the simulator and the store still exist. The dialog service
  // and debug mode are reset so the next test starts from the defaults. The search server is
  // dropped before the simulator it was built on is stopped.
  void TearDown() override {
    Stop();
    SetTaskDialogService(nullptr);
    SetDebugModeForTesting(std::nullopt);
    search.reset();
    sim->Stop();
    Stores().Remove(store);
    ConfigFixture::TearDown();
  }
  // WithoutCache defaults to true, and the cache tests pass false. The factory's TWebClient is
  // cast to TWebMDSClient before Startup runs.
  TWebMDSClient& Start(bool WithoutCache = true) {
    std::unique_ptr<TWebClient> made = WebClientClass.load()(0, WithoutCache, nullptr, store);
    c.reset(dynamic_cast<TWebMDSClient*>(made.release()));
    EXPECT_NE(c, nullptr) << "loading the library makes the terminal's client";
    c->Startup();
    return *c;
  }
  // Does nothing without a client, so TearDown can call it after a test has already stopped.
  // Terminate, Shutdown and BeforeDestruction run in that order before the client is freed.
  void Stop() {
    if (!c) return;
    c->Terminate();
    c->Shutdown();
    c->BeforeDestruction();
    c.reset();
  }
  // The three values follow the primary key order "QDSMARKET,SECBOARD,SECCODE" set in SetUp. For
  // example, market 1 "shares" is found as "1shares".
  TMdsRecord* Result(const std::string& Market, const std::string& Board, const std::string& Code) {
    const Variant k[3] = {Variant(Market), Variant(Board), Variant(Code)};
    return results->FindKey(k);
  }
  // Used only for tables whose primary key is the single column passed as Code.
  TMdsRecord* ByKey(TMdsTable* t, const std::string& Code) {
    const Variant k[1] = {Variant(Code)};
    return t->FindKey(k);
  }

  std::unique_ptr<testing::QdsSimulator> sim;
  std::unique_ptr<testing::QdsSearchServer> search;
  std::shared_ptr<ScriptedTaskDialogs> dialogs;
  Key user;  // outlives the client, which tells it when its keys go
  std::unique_ptr<TWebMDSClient> c;
  TMdsStore* store = nullptr;
  // These tables belong to the store. uniq is replaced in one test after the store drops the
  // table.
  TMdsTable *securities, *boards, *extBoards, *uniq, *results, *window;
};

// Only boards whose SYS_USERSTATUS is true reach SYS_EXTBOARDS at Startup. They start with market
// -1 until a structure names their QDS market.
TEST_F(ToMDSTest, PlaceBoardsReconcilesInPlace) {
  AddRow(boards, {{"BOARDID", "TQBR"},
                  {"BOARDNAME", "Main"},
                  {"SYS_USERSTATUS", true},
                  {"SYS_MARKETID", "M1"}});
  AddRow(boards, {{"BOARDID", "XTRM"},
                  {"BOARDNAME", "Terminal only"},
                  {"SYS_USERSTATUS", true},
                  {"SYS_MARKETID", "M2"}});
  AddRow(boards, {{"BOARDID", "HIDE"}, {"BOARDNAME", "Not the user's"}, {"SYS_USERSTATUS", false}});
  Start();
  // At start, before any structure: the user's terminal boards with -1.
  ASSERT_EQ(extBoards->GetRecordCount(), 2);
  EXPECT_EQ(Text(ByKey(extBoards, "TQBR"), "QDSMARKETID"), "-1");
  EXPECT_EQ(Text(ByKey(extBoards, "XTRM"), "SYS_MARKETID"), "M2");
  EXPECT_EQ(ByKey(extBoards, "HIDE"), nullptr);

  // LoadIndex gives TQBR market 1 in the same record and appends SMAL. XTRM, which QDS does not
  // list, keeps -1.
  ASSERT_TRUE(c->LoadIndex());
  TMdsRecord* tqbr = ByKey(extBoards, "TQBR");
  TMdsRecord* xtrm = ByKey(extBoards, "XTRM");
  EXPECT_EQ(Text(tqbr, "QDSMARKETID"), "1") << "a QDS board updates the terminal's row";
  EXPECT_EQ(Text(tqbr, "BOARDNAME"), "Main");
  EXPECT_EQ(Text(xtrm, "QDSMARKETID"), "-1");
  EXPECT_EQ(Text(ByKey(extBoards, "SMAL"), "BOARDNAME"), "Odd lots") << "others are appended";
  EXPECT_EQ(Text(ByKey(extBoards, "SMAL"), "QDSMARKETID"), "1");
  // The count is taken after the load, so the later placements are measured against the reconciled
  // table.
  const int count = extBoards->GetRecordCount();
  int marketColumns = 0;
  // Counts the columns named SYS_MARKETID, so a placement that added the column again would fail
  // here.
  for (int i = 0; i < extBoards->GetColumns().Count(); ++i)
    marketColumns += extBoards->GetColumns().GetItem(i)->GetName() == "SYS_MARKETID";
  EXPECT_EQ(marketColumns, 1);
  EXPECT_FALSE(extBoards->GetColumns().Find("SYS_MARKETID")->GetVisible());

  // A second load with nothing new: no notice, the same records.
  std::vector<TMdsRecord*> before;
  for (int i = 0; i < count; ++i) before.push_back(extBoards->GetRecord(i));
  // Created after the load, so it only sees what the repeated placements change.
  Counter counter(extBoards);
  // The chunk is the structure's: read under its lock, as the client does.
  auto place = [&] {
    TStructureWebView* structure = c->LockStructure();
    ASSERT_NE(structure, nullptr);
    c->PlaceBoardsToMDS(structure->Data().Boards());
    c->UnlockStructure();
  };
  // Placing twice shows that an unchanged chunk causes no events and no record replacement, even
  // after the first repeat.
  place();
  place();
  EXPECT_EQ(counter.events, 0);
  ASSERT_EQ(extBoards->GetRecordCount(), count);
  // Each original record object is still in the view, so the rows were updated in place and not
  // recreated.
  for (TMdsRecord* r : before) EXPECT_NE(counter.view.IndexOf(r), -1) << "record kept";
  EXPECT_EQ(ByKey(extBoards, "TQBR"), tqbr);

  // The user drops a board: only that row goes.
  ByKey(boards, "XTRM")->SetDataN("SYS_USERSTATUS", false);
  // Only XTRM's row goes once the user drops it, and the remaining TQBR record is the same object
  // as before.
  place();
  EXPECT_EQ(ByKey(extBoards, "XTRM"), nullptr);
  EXPECT_EQ(extBoards->GetRecordCount(), count - 1);
  EXPECT_EQ(ByKey(extBoards, "TQBR"), tqbr);
}

// With board set to true, GetLookup resolves board rows and board group titles from the loaded
// structure. With false it resolves security short names. On a miss or an empty name it returns
// the code itself.
TEST_F(ToMDSTest, LookupNamesBoardsGroupsAndSecurities) {
  Start();
  ASSERT_TRUE(c->LoadIndex());
  // These rows are added after LoadIndex, so the lookup reads them from the tables as they stand.
  AddRow(extBoards, {{"BOARDID", "NONM"}, {"BOARDNAME", ""}, {"QDSMARKETID", -1}});
  AddRow(uniq, {{"SECCODE", "SBER"}, {"SHORTNAME", "Sberbank"}, {"SECNAME", "Sberbank PJSC"}});
  AddRow(uniq, {{"SECCODE", "NOSN"}, {"SHORTNAME", ""}});
  const struct {
    Variant value;
    bool board;
    std::string expected;
  } cases[] = {
      {"SMAL", true, "Odd lots"},   // a board row with a name
      {"NONM", true, "NONM"},       // without one
      {"57", true, "Shares (57)"},  // a board group's title
      {"ZZZZ", true, "ZZZZ"},       // a miss
      {"SBER", false, "Sberbank"},  // a security's short name
      {"NOSN", false, "NOSN"},      // empty short name
      {"GAZP", false, "GAZP"},      // a miss
  };
  for (const auto& k : cases)
    EXPECT_EQ(VarToStr(c->GetLookup(k.value, k.board)), k.expected) << VarToStr(k.value);
}

TEST_F(ToMDSTest, RequestRules) {
  // Blanks are trimmed before the length rule, so "  ab  " fails as "ab". Three letters pass, both
  // in Latin and in Cyrillic.
  EXPECT_FALSE(TSecCodeFinder::ValidRequest("  ab  "));
  EXPECT_TRUE(TSecCodeFinder::ValidRequest("abc"));
  EXPECT_TRUE(TSecCodeFinder::ValidRequest("ЛУК"));
  Start();
  TSecCodeFinder* finder = c->GetSecCodeFinder();
  EXPECT_TRUE(c->ValidEntity(finder));
  finder->SetTable(window);
  // Holds the headers of the first request to the securities endpoint only, so the search stays
  // pending while the next requests are made.
  sim->SetFault("/qds/securities.json", {testing::QdsFault::StallHeaders, 1});
  const TSearchHandle first = finder->Request("abc");
  ASSERT_TRUE(Pump([&] { return finder->GetWaitingForResults(); }, 10000));
  // The first request held at the service, so that the second comes after it.
  ASSERT_TRUE(Pump([&] { return !sim->Requests("/qds/securities.json").empty(); }, 10000));
  // The same text again, other case and blanks: the running request serves.
  EXPECT_EQ(finder->Request("  ABC "), first);
  // A 300-character text gets a new handle, first + 1, and is cut to 255 characters before it is
  // sent.
  const std::string longText(300, 'x');
  const TSearchHandle second = finder->Request(longText);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(finder->RequestText(), std::string(255, 'x'));
  // Once the stall is released, both queries reach the search server, and the later one carries
  // the truncated text.
  sim->ReleaseStalls();
  ASSERT_TRUE(Pump([&] { return search->Queries().size() >= 2; }, 10000));
  EXPECT_EQ(search->Queries().back(), std::string(255, 'x'));
  // Every byte goes out as %XX.
  const auto sent = sim->Requests("/qds/securities.json");
  ASSERT_FALSE(sent.empty());
  // The first request is the "abc" query, so its target must contain the three letters encoded as
  // %61%62%63.
  EXPECT_NE(sent.front().target.find("q=%61%62%63"), std::string::npos) << sent.front().target;
}

TEST_F(ToMDSTest, SearchFillsNamesWindowAndResults) {
  // The boards entries give board, market id and decimals. Market 999 is unknown to the loaded
  // structure.
  search->Add({"ZZZZ",
               "Zed",
               "Zed plc",
               "1-01-ZZZ",
               "ZZ0001",
               true,
               {{"TQBR", 1, 3, true}, {"SMAL", 1, 5, false}, {"QQQ", 999, 2, true}}});
  // The terminal holds ZZZZ on TQBR, on the terminal-only board XTRM, and on EXTB as an external
  // security.
  AddRow(securities, {{"SECBOARD", "TQBR"},
                      {"SECCODE", "ZZZZ"},
                      {"SHORTNAME", "Zed"},
                      {"SECNAME", "Zed plc (terminal)"},
                      {"DECIMALS", 3}});
  AddRow(securities,
         {{"SECBOARD", "XTRM"}, {"SECCODE", "ZZZZ"}, {"SHORTNAME", "Zed"}, {"DECIMALS", 1}});
  AddRow(
      securities,
      {{"SECBOARD", "EXTB"}, {"SECCODE", "ZZZZ"}, {"DECIMALS", 1}, {"SYS_EXTERNALSECURITY", "x"}});
  Start();
  ASSERT_TRUE(c->LoadIndex());
  // Added after LoadIndex. ZED2 is not traded, which the window shows as "False".
  search->Add({"ZED2", "Zed two", "Zed two plc", "", "", false, {}});
  search->Add({"ZED3", "Zed three", "Zed three plc", "", "", true, {}});
  TSecCodeFinder* finder = c->GetSecCodeFinder();
  finder->SetTable(window);
  Counter notices(window);
  // The request text has blanks and lower case, yet all three codes come back into the window.
  const TSearchHandle id = finder->Request(" zed ");
  ASSERT_TRUE(Pump([&] { return ByKey(window, "ZZZZ") != nullptr; }, 10000));
  EXPECT_EQ(window->GetRecordCount(), 3);
  EXPECT_LE(notices.events, 2) << "the clearing, then one notice for the whole answer";
  EXPECT_EQ(Text(ByKey(window, "ZED2"), "IS_TRADED"), "False");
  // The search service's regnumber field is stored in the window's GOSREG column.
  EXPECT_EQ(Text(ByKey(window, "ZZZZ"), "GOSREG"), "1-01-ZZZ") << "regnumber is gosreg";
  EXPECT_EQ(Text(ByKey(window, "ZZZZ"), "IS_TRADED"), "True");
  EXPECT_EQ(Text(ByKey(uniq, "ZZZZ"), "SECNAME"), "Zed plc");

  bool told = false, success = false;
  auto done = [&](TBoardsOfSeccode*, bool ok) { told = true, success = ok; };
  // With false, the terminal's own boards are placed at once, before any answer arrives.
  finder->ResolveBoardsForSingleSecCode(Variant("ZZZZ"), false, done);
  // The terminal's boards are there at once.
  EXPECT_EQ(Text(Result("1shares", "TQBR", "ZZZZ"), "LOCATION"), "1");
  // TQBR already goes under "1shares" because SYS_EXTBOARDS gives it market 1. XTRM has no QDS
  // market and is filed under "`MDS".
  EXPECT_EQ(Text(Result("`MDS", "XTRM", "ZZZZ"), "LOCATION"), "1");
  EXPECT_EQ(Result("`MDS", "EXTB", "ZZZZ"), nullptr) << "external securities are not searched";
  ASSERT_TRUE(Pump([&] { return told; }, 10000));
  EXPECT_TRUE(success);
  // After the answer, LOCATION reads 3 for a board both sides know (TQBR), 2 for one only QDS
  // lists (SMAL) and 1 for one only the terminal lists (XTRM).
  EXPECT_EQ(Text(Result("1shares", "TQBR", "ZZZZ"), "LOCATION"), "3");
  TMdsRecord* s = Result("1shares", "SMAL", "ZZZZ");
  EXPECT_EQ(Text(s, "LOCATION"), "2");
  EXPECT_EQ(Text(s, "SEARCHID"), std::to_string(id));
  EXPECT_EQ(Text(s, "DECIMALS"), "5");
  EXPECT_EQ(Text(s, "NAME"), "Zed plc");
  // TQBR, XTRM and SMAL make three rows. QQQ is dropped because its market 999 is unknown.
  EXPECT_EQ(results->GetRecordCount(), 3) << "the board of an unknown market is skipped";
  // Every message posted for the search has been handled and released by now.
  EXPECT_EQ(c->PendingPayloads(), 0u);
  EXPECT_EQ(Text(ByKey(window, "ZZZZ"), "SHORTNAME"), "Zed") << "the window keeps its rows";

  // A key of the security takes the decimals of its board.
  TSecKey* key =
      c->GetKey(&user, TQDSMarket{std::int64_t{1}, std::string("shares"), {}}, "ZZZZ", "SMAL");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->Decimals(), 5) << "from the search results";
  // Changes SMAL to 6 decimals. The second resolve, made with true, must carry the new count to
  // the key created above.
  search->Add({"ZZZZ", "Zed", "Zed plc", "", "", true, {{"SMAL", 1, 6, false}}});
  told = false;
  finder->ResolveBoardsForSingleSecCode(Variant("ZZZZ"), true, done);
  ASSERT_TRUE(Pump([&] { return told; }, 10000));
  EXPECT_EQ(key->Decimals(), 6) << "a boards answer reaches the registered key";
}

// With true, the code must be in the search window when the call is made, otherwise no request
// goes out and the callback is never called.
TEST_F(ToMDSTest, BoardsAddressTakesTheCodeWhenAsked) {
  search->Add({"ZZZZ", "Zed", "Zed plc", "", "", true, {{"TQBR", 1, 3, true}}});
  Start();
  ASSERT_TRUE(c->LoadIndex());
  TSecCodeFinder* finder = c->GetSecCodeFinder();
  finder->SetTable(window);
  bool told = false;
  auto done = [&](TBoardsOfSeccode*, bool) { told = true; };
  // A code the search window does not hold asks QDS nothing.
  finder->ResolveBoardsForSingleSecCode(Variant("ZZZZ"), true, done);
  // Gives a request that would wrongly go out time to reach the simulator.
  PumpFor(200);
  EXPECT_TRUE(sim->Requests("/qds/securities/ZZZZ.json").empty());
  EXPECT_FALSE(told);
  // The window's row is read when the request is made: the worker never
  // looks at the table, which the terminal may change meanwhile.
  AddRow(window, {{"SECCODE", "ZZZZ"}});
  // The window is cleared right after the call, so the request can only rely on what it read when
  // it was made.
  finder->ResolveBoardsForSingleSecCode(Variant("ZZZZ"), true, done);
  window->Clear();
  ASSERT_TRUE(Pump([&] { return told; }, 10000));
  EXPECT_EQ(sim->Requests("/qds/securities/ZZZZ.json").size(), 1u);
  // LOCATION reads 2 because this test's terminal has no ZZZZ rows.
  EXPECT_EQ(Text(Result("1shares", "TQBR", "ZZZZ"), "LOCATION"), "2");
}

TEST_F(ToMDSTest, BasketAddsItsTwinAndDescriptionRenames) {
  Start();
  ASSERT_TRUE(c->LoadIndex());
  TSecCodeFinder* finder = c->GetSecCodeFinder();
  const TQDSMarket m{std::int64_t{22}, std::string("basket"), {}};
  // Adding the basket code USDEUR_BKT in market 22 "basket" also adds USDEURBASKET on the same
  // board, so there are exactly two rows.
  finder->AddSec(SecKeyOf(m, std::string("CETS"), std::string("USDEUR_BKT")), Variant(4), true,
                 false);
  EXPECT_NE(Result("22basket", "CETS", "USDEUR_BKT"), nullptr);
  EXPECT_NE(Result("22basket", "CETS", "USDEURBASKET"), nullptr);
  EXPECT_EQ(results->GetRecordCount(), 2) << "the twin adds no twin";
  // Until a description arrives, NAME holds the code.
  EXPECT_EQ(Text(Result("22basket", "CETS", "USDEUR_BKT"), "NAME"), "USDEUR_BKT");
  // UpdateFinals renames the result row with the description for that code.
  finder->UpdateFinals("USDEUR_BKT", "Basket USD/EUR");
  EXPECT_EQ(Text(Result("22basket", "CETS", "USDEUR_BKT"), "NAME"), "Basket USD/EUR");
}

TEST_F(ToMDSTest, DescriptionFillsNamesAndResultNames) {
  Start();
  ASSERT_TRUE(c->LoadIndex());
  TSecCodeFinder* finder = c->GetSecCodeFinder();
  finder->AddSec(SecKeyOf(TQDSMarket{std::int64_t{1}, std::string("shares"), {}},
                          std::string("TQBR"), std::string("SBER")),
                 Variant(2), true, false);
  // As with baskets, the result name starts out as the code.
  EXPECT_EQ(Text(Result("1shares", "TQBR", "SBER"), "NAME"), "SBER");
  ASSERT_NE(
      c->GetKey(&user, TQDSMarket{std::int64_t{1}, std::string("shares"), {}}, "SBER", "TQBR"),
      nullptr);
  // After GetKey, the test waits for the security's names to arrive. They then fill SYS_EXTSECUNIQ
  // and replace the result's NAME with the long name.
  const bool came = Pump([&] { return ByKey(uniq, "SBER") != nullptr; }, 10000);
  ASSERT_TRUE(came);
  EXPECT_EQ(Text(ByKey(uniq, "SBER"), "SHORTNAME"), "Sberbank");
  EXPECT_EQ(Text(Result("1shares", "TQBR", "SBER"), "NAME"), "Sberbank PJSC ordinary shares");
}

TEST_F(ToMDSTest, NamesPersistPerLanguageAndDamageClears) {
  // Caching is on, and each client is started with its cache in use.
  config->SetCaching(true);
  Start(false);
  AddRow(uniq, {{"SECCODE", "SBER"}, {"SHORTNAME", "Sberbank"}, {"SECNAME", "Sberbank PJSC"}});
  // Shutdown saves SYS_EXTSECUNIQ and then empties it, so anything the next Start shows came from
  // the saved entry.
  Stop();
  EXPECT_EQ(uniq->GetRecordCount(), 0) << "Shutdown clears the table after saving it";

  Start(false);
  EXPECT_EQ(Text(ByKey(uniq, "SBER"), "SECNAME"), "Sberbank PJSC")
      << "a second client reads it back";
  Stop();

  const std::string old = Translator().Language();
  // The saved entry is chosen by language, so Russian finds nothing.
  Translator().SetLanguage("Russian");
  Start(false);
  EXPECT_EQ(uniq->GetRecordCount(), 0) << "another language has its own entry";
  Stop();
  // Restores the language, using "English" when none was set.
  Translator().SetLanguage(old.empty() ? "English" : old);

  // A damaged entry: the table ends cleared, not half loaded. (A client
  // without the table writes the junk: it saves nothing at its end.)
  store->Remove(uniq);
  Start(false);
  {
    // Writes text that is not a table under the key the client uses for SYS_EXTSECUNIQ.
    auto stream =
        c->FileStream(TWebMDSClient::ExtSecUniqueKey(), TCacheStreamMode::Create, false, 7);
    ASSERT_TRUE(stream && stream->Valid());
    const std::string junk = "not a table";
    stream->Write(junk.data(), static_cast<std::int64_t>(junk.size()));
    ASSERT_TRUE(stream->Close());
  }
  Stop();
  // Rebuilds the table the store dropped. The OLD row must be gone after Start, which shows the
  // failed load clears the table instead of keeping old or partial rows.
  uniq = MakeTable(store, "SYS_EXTSECUNIQ",
                   {{"SECCODE", mtcString}, {"SHORTNAME", mtcString}, {"SECNAME", mtcString}},
                   "SECCODE");
  AddRow(uniq, {{"SECCODE", "OLD"}});
  Start(false);
  EXPECT_EQ(uniq->GetRecordCount(), 0);
}

// A structure read from the disk cache is a structure load like a
// download: with the service down the boards still follow it.
TEST_F(ToMDSTest, AStructureFromTheCachePlacesItsBoards) {
  config->SetCaching(true);
  // The first run downloads the structure, which fills SYS_EXTBOARDS and the disk cache. It allows
  // up to 30 seconds.
  Start(false);
  c->CheckStructure("");
  ASSERT_TRUE(Pump([&] { return c->GetStructureValid() && c->StructureLoadedCount() > 0; }, 30000));
  ASSERT_NE(ByKey(extBoards, "SMAL"), nullptr);
  Stop();
  sim->Stop();

  // The simulator is down, so CheckStructure can only read the cache, and it does so before
  // returning, with no Pump needed.
  Start(false);
  c->CheckStructure("");
  ASSERT_TRUE(c->GetStructureValid()) << "read from the cache";
  EXPECT_EQ(c->StructureLoadedCount(), 1);
  EXPECT_EQ(Text(ByKey(extBoards, "SMAL"), "QDSMARKETID"), "1");
  // Checking again when nothing has changed does not count a second load.
  c->CheckStructure("");
  EXPECT_EQ(c->StructureLoadedCount(), 1) << "one load per reading";
}

TEST_F(ToMDSTest, CachedSearchResultsSkipTerminalMarket) {
  config->SetCaching(true);
  Start(false);
  // The saved table holds one row under "MDS" and one under "1shares". After the restart only the
  // "1shares" row comes back.
  AddRow(results, {{"QDSMARKET", "MDS"}, {"SECBOARD", "TQBR"}, {"SECCODE", "SBER"}});
  AddRow(results, {{"QDSMARKET", "1shares"}, {"SECBOARD", "TQBR"}, {"SECCODE", "SBER"}});
  {
    std::ostringstream out;
    // Saved in the form the client reads back from the cache at Startup.
    results->SaveToStream(out, true);
    auto stream = c->FileStream("SYS_SEARCHRESULTS", TCacheStreamMode::Create, false, 5);
    ASSERT_TRUE(stream && stream->Valid());
    stream->Write(out.str().data(), static_cast<std::int64_t>(out.str().size()));
    ASSERT_TRUE(stream->Close());
  }
  Stop();
  // Cleared so the rows after restart can only have come from the cache entry.
  results->Clear();
  Start(false);
  EXPECT_EQ(results->GetRecordCount(), 1);
  EXPECT_NE(Result("1shares", "TQBR", "SBER"), nullptr);
}

TEST_F(ToMDSTest, NoSecOnlyInDebugModeAndNeverNested) {
  Start();
  AddRow(securities, {{"SECBOARD", "TQBR"}, {"SECCODE", "WHAT"}});
  TMdsRecord* row = securities->GetRecord(0);
  // Outside debug mode the report is handled without showing any dialog.
  c->PostNoSec(*row);
  PumpFor(100);
  EXPECT_TRUE(dialogs->Calls().empty()) << "outside debug mode nothing shows";

  SetDebugModeForTesting(true);
  // Scripts the answer that closes the one dialog expected.
  dialogs->Append("IDCLOSE\n");
  // While the dialog is shown a second report arrives and is processed.
  dialogs->SetWhileShown([&](const TTaskDialog&) {
    c->PostNoSec(*row);
    PumpFor(50);
  });
  c->PostNoSec(*row);
  ASSERT_TRUE(Pump([&] { return !dialogs->Calls().empty(); }));
  PumpFor(100);
  ASSERT_EQ(dialogs->Calls().size(), 1u);
  EXPECT_EQ(dialogs->Calls()[0].MainInstruction, "Could not resolve security!");
  EXPECT_EQ(dialogs->Calls()[0].Content, "'WHAT' has unknown origin");
  EXPECT_EQ(c->PendingPayloads(), 0u);
}

// Checks that queued payloads free their objects when the messages are dropped unprocessed. The
// weak pointer expires only once the last owner, the payload, is gone.
TEST_F(ToMDSTest, UnprocessedMessagesReleaseWhatTheyCarry) {
  Start();
  auto object = std::make_shared<int>(7);
  std::weak_ptr<int> watch = object;
  TMessagePayload p;
  p.Object = std::move(object);
  c->PostPayload(TQDSMessageParam::mpBoardLookupCame, std::move(p));
  c->PostPayload(TQDSMessageParam::mpSearchDataCame, {});
  EXPECT_EQ(c->PendingPayloads(), 2u);
  c->ChangeSession();  // the messages now belong to an old session
  // Messages from an old session are dropped when processed, which frees the shared int.
  PumpFor(100);
  EXPECT_EQ(c->PendingPayloads(), 0u);
  EXPECT_TRUE(watch.expired());
  TMessagePayload q;
  auto second = std::make_shared<int>(8);
  watch = second;
  q.Object = std::move(second);
  c->PostPayload(TQDSMessageParam::mpBoardLookupCame, std::move(q));
  // A message still queued at shutdown is freed as well.
  Stop();  // never processed
  EXPECT_TRUE(watch.expired());
}

// Key decimals come from the terminal's DECIMALS column. A null value gives -1, not 0.
TEST_F(ToMDSTest, KeysTakeDecimalsFromTheTerminalAndNullIsNoCount) {
  AddRow(securities, {{"SECBOARD", "TQBR"}, {"SECCODE", "BBBB"}, {"DECIMALS", 3}});
  AddRow(securities, {{"SECBOARD", "TQBR"}, {"SECCODE", "AAAA"}, {"DECIMALS", Variant::Null()}});
  Start();
  // Without a structure the keys stay (board, code) keys.
  TSecKey* known = c->GetKey(&user, "TQBR", "BBBB");
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->Decimals(), 3);
  TSecKey* unknown = c->GetKey(&user, "TQBR", "AAAA");
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->Decimals(), -1) << "a null count is no count: the description decides";
}

TEST_F(ToMDSTest, HostVersionInUserAgent) {
  Start();
  const std::string agent = c->UserAgent();
  // A three-part version is appended after a blank.
  c->SetHostAppVersion("7.2.13");
  EXPECT_EQ(c->UserAgent(), agent + " 7.2.13");
  Stop();
  // A fresh client, so the agent is compared against the plain base again.
  Start();
  c->SetHostAppVersion("7.2.13.456");
  EXPECT_EQ(c->UserAgent(), agent + " 7.2.13 (build 456)");
}

}  // namespace
}  // namespace tarvo
