/*
 * Tests the market structure parsed from the built-in index, the chart-interval codes taken from
 * its durations block, and TWebClient running against a local QdsSimulator. Structure tests parse
 * the English index in StructureTest::SetUp and query it under an EngineScope that sets the
 * current trade engine. Client tests derive from ClientTest: it starts a simulator, points the
 * config at it with anonymous logon and replaces the task dialogs with scripted answers. Start
 * builds and starts a RecordingClient, and Stop runs Terminate, Shutdown and BeforeDestruction
 * before the client is freed. Pump and PumpFor let main-thread messages run while a condition or a
 * time span is awaited; posted messages, dialogs and session-id questions are answered there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/tvLocale.h"
#include "host/tvTaskDialogs.h"
#include "platform/core/ScopedLock.h"
#include "platform/net/Inet.h"
#include "platform/system/Dialogs.h"
#include "qds/tests/QdsCoreTestSupport.h"
#include "qds/ttQDSDataClient.h"
#include "qds/ttQDSDataKeys.h"
#include "testing/HttpTestServer.h"
#include "testing/QdsSimulator.h"
#include "testing/RawClient.h"
#include "testing/Sandbox.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

using coretest::EngineScope;

// Returns null when BuiltInIndex gives no text for the language; otherwise it returns the parsed
// document.
IDocKeeperPtr Index(std::string_view Language) {
  const auto text = BuiltInIndex(Language);
  if (!text) return nullptr;
  return LoadDocumentFromString(nullptr, *text, "");
}

class StructureTest : public ::testing::Test {
 protected:
  // cIntervalNames is global and Parse fills it, so it is reset before parsing and again in
  // TearDown to keep tests independent.
  void SetUp() override {
    cIntervalNames.Reset();
    const IDocKeeperPtr doc = Index("English");
    ASSERT_TRUE(doc);
    ASSERT_TRUE(structure.Parse(*doc, focm));
  }
  void TearDown() override { cIntervalNames.Reset(); }

  TMarketStructure structure;
  // Receives the market ids Parse reports, the futures and commodity ones.
  std::set<std::int64_t> focm;
};

// --- the built-in index ----------------------------------------------------------------

TEST(BuiltInIndex, EveryLanguageHasTheServicesBlocksWithTheirCounts) {
  // Each language's text goes into a set; three distinct texts at the end show the titles differ
  // between languages.
  std::set<std::string> texts;
  for (const char* language : {"English", "Russian", "Ukrainian"}) {
    SCOPED_TRACE(language);
    const auto text = BuiltInIndex(language);
    ASSERT_TRUE(text);
    texts.emplace(*text);
    const IDocKeeperPtr doc = LoadDocumentFromString(nullptr, *text, "");
    ASSERT_TRUE(doc && doc->getValid());
    const TJsonValue root = doc->getJSON()->Root();
    // The number of rows in each block's data array, the same in every language.
    for (const auto& [block, rows] : {std::pair{"engines", 6},
                                      {"markets", 20},
                                      {"boards", 114},
                                      {"boardgroups", 38},
                                      {"durations", 7}})
      EXPECT_EQ(root.Member(block).Member("data").Size(), static_cast<std::size_t>(rows)) << block;

    TMarketStructure s;
    std::set<std::int64_t> focm;
    ASSERT_TRUE(s.Parse(*doc, focm));
    // Every board lies in a board group of its own market.
    const TStructuredChunk& boards = *s.Boards();
    const TStructuredChunk& groups = *s.BoardGroups();
    // Each board's board_group_id must be found among the groups, and that group's market_id must
    // equal the board's.
    for (std::size_t row = 0; row < boards.RowCount(); ++row) {
      const auto group =
          groups.Find("board_group_id", boards.Value(boards.GetRow(row), "board_group_id"));
      ASSERT_TRUE(group) << row;
      EXPECT_EQ(VarToStr(groups.Value(*group, groups.FindColumn("market_id"))),
                VarToStr(boards.Value(boards.GetRow(row), "market_id")));
    }
    // The comparison adds 1 for each board whose has_candles is "0"; exactly one such board is
    // expected.
    int withoutCandles = 0;
    for (std::size_t row = 0; row < boards.RowCount(); ++row)
      withoutCandles += VarToStr(boards.Value(boards.GetRow(row), "has_candles")) == "0";
    EXPECT_EQ(withoutCandles, 1);
  }
  EXPECT_EQ(texts.size(), 3u);  // the titles are translated
  // A language without an index of its own gets the English one.
  EXPECT_EQ(BuiltInIndex("German"), BuiltInIndex("English"));
}

TEST_F(StructureTest, MarketsOfTheIndexAndTheFuturesAndCommodityIds) {
  EngineScope engine(TQDSTEID::eiStock);
  TQDSVariant name;
  // CurrentMarket returns true for a market of the current engine. For market 18, taken here by
  // its text, it returns false but still fills the name.
  EXPECT_TRUE(structure.CurrentMarket(1, name));
  EXPECT_EQ(VarToStr(name), "shares");
  EXPECT_FALSE(structure.CurrentMarket(std::string("18"), name));  // commodity's, by its text
  EXPECT_EQ(VarToStr(name), "futures");
  // Market 18 is kept although it lies beyond 0..15.
  EXPECT_EQ(focm, (std::set<std::int64_t>{12, 18}));
}

// --- structure queries ---------------------------------------------------------------------

TEST_F(StructureTest, MarketByBoard) {
  // id "`", name "MDS" and an empty group are what an unresolved lookup leaves in the market.
  struct Case {
    TQDSTEID engine;
    const char* board;
    TResolvingResult result;
    const char* id;
    const char* name;
    const char* group;
  };
  using R = TResolvingResult;
  const Case cases[] = {
      {TQDSTEID::eiStock, "TQBR", R::rResolved, "1", "shares", "57"},
      {TQDSTEID::eiStock, "tqbr", R::rResolved, "1", "shares", "57"},
      // In two stock markets: the first row of the current engine.
      {TQDSTEID::eiStock, "PSEQ", R::rResolved, "8", "classica", "20"},
      // Listed once, in another engine's market: still that market.
      {TQDSTEID::eiStock, "RFUD", R::rResolved, "13", "forts", "26"},
      // Listed twice, in markets of other engines: not resolved.
      {TQDSTEID::eiStock, "PTEQ", R::rCouldntResolve, "`", "MDS", ""},
      {TQDSTEID::eiState, "PTEQ", R::rResolved, "17", "repo", "34"},
      {TQDSTEID::eiInterventions, "PTEQ", R::rResolved, "20", "grain", "38"},
      // The basket board resolves from any engine.
      {TQDSTEID::eiStock, "BKT", R::rResolved, "10", "basket", "22"},
      {TQDSTEID::eiFutures, "FOCM", R::rResolved, "18", "futures", "37"},
      {TQDSTEID::eiStock, "NONE", R::rCouldntResolve, "`", "MDS", ""},
      {TQDSTEID::eiStock, "", R::rCouldntResolve, "`", "MDS", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(TEIDs[static_cast<int>(c.engine)]) + " " + c.board);
    EngineScope engine(c.engine);
    // Starts from stale values to show each field is overwritten, resolved or not.
    TQDSMarket market{std::string("stale"), std::string("stale"), std::string("stale")};
    EXPECT_EQ(structure.ResolveMarketByBoard(std::string(c.board), market), c.result);
    EXPECT_EQ(VarToStr(market.Id), c.id);
    EXPECT_EQ(VarToStr(market.Name), c.name);
    EXPECT_EQ(VarToStr(market.BoardGroup), c.group);
  }
  // A structure never parsed answers rUnknown, not rCouldntResolve, and still resets the market.
  TMarketStructure empty;
  TQDSMarket market;
  EXPECT_EQ(empty.ResolveMarketByBoard(std::string("TQBR"), market), R::rUnknown);
  EXPECT_EQ(VarToStr(market.Id), "`");
}

TEST_F(StructureTest, SingleBoardEngines) {
  // The %s receives the name of the first market row that differs.
  const std::string format = "\"%s\" is not a singleboard market";
  {
    EngineScope engine(TQDSTEID::eiCommodity);
    TQDSVariant board;
    TQDSMarket market;
    // Commodity has one board, so board and market are both filled and the call returns true.
    ASSERT_TRUE(structure.ResolveSingleBoard(board, market, format));
    EXPECT_EQ(VarToStr(board), "FOCM");
    EXPECT_EQ(VarToStr(market.Id), "18");
    EXPECT_EQ(VarToStr(market.Name), "futures");
    EXPECT_EQ(VarToStr(market.BoardGroup), "37");
  }
  {
    // Four boards in two markets.
    EngineScope engine(TQDSTEID::eiCurrency);
    TQDSVariant board;
    TQDSMarket market;
    try {
      structure.ResolveSingleBoard(board, market, format);
      ADD_FAILURE() << "no error";
    } catch (const EQDSException& e) {
      // Named after the first row that differs.
      EXPECT_EQ(std::string(e.what()), "\"selt\" is not a singleboard market");
    }
    // A translation with a broken pattern still gives the message.
    EXPECT_THROW(structure.ResolveSingleBoard(board, market, "%d %d"), EQDSException);
  }
  {
    // An engine without boards.
    EngineScope engine(TQDSTEID::eiDULM);
    // An engine with no boards returns false and sets the board to null, clearing "old".
    TQDSVariant board = std::string("old");
    TQDSMarket market;
    EXPECT_FALSE(structure.ResolveSingleBoard(board, market, format));
    EXPECT_TRUE(VarIsNull(board));
  }
}

// --- durations ------------------------------------------------------------------------------

IDocKeeperPtr DurationsDoc(const std::string& Rows) {
  // Wraps rows of [interval, duration] pairs in a document holding only a durations block with two
  // int32 columns.
  return LoadDocumentFromString(
      nullptr,
      R"({"durations":{"metadata":{"interval":{"type":"int32"},"duration":{"type":"int32"}},)"
      R"("columns":["interval","duration"],"data":[)" +
          Rows + "]}}",
      "");
}

TEST(Durations, MapToIntervalsAndUnknownOnesAreIgnored) {
  cIntervalNames.Reset();
  TMarketStructure s;
  // focm starts non-empty to show Parse clears it even when it builds no structure.
  std::set<std::int64_t> focm{99};
  // No markets: the structure is not built, the durations still are.
  EXPECT_FALSE(s.Parse(*DurationsDoc("[77,60],[131,2678400],[144,8035200],[155,7200],[166,"
                                     "2332800],[177,8294400],[188,300]"),
                       focm));
  EXPECT_TRUE(focm.empty());
  ASSERT_TRUE(s.Durations());
  using C = TChartInterval;
  // Codes are matched by duration in seconds: 60 to minutes and 300 to five minutes. Durations
  // that match no interval are skipped, so the hours slot keeps the value it already had.
  EXPECT_EQ(cIntervalNames[C::ciMinutes], "77");
  EXPECT_EQ(cIntervalNames[C::ci5Minutes], "188");
  EXPECT_EQ(cIntervalNames[C::ciMonths], "131");   // 31 days
  EXPECT_EQ(cIntervalNames[C::ciQuartal], "144");  // 93 days
  EXPECT_EQ(cIntervalNames[C::ciHours], "60");     // 7 200 s ignored
  // Snapshot copies all names at once; none of them holds a code whose duration matched nothing.
  const auto all = cIntervalNames.Snapshot();
  for (const char* code : {"155", "166", "177"})
    EXPECT_EQ(std::find(all.begin(), all.end(), code), all.end()) << code;
  cIntervalNames.Reset();
}

TEST(Durations, BuiltInIndexGivesTheServiceCodes) {
  cIntervalNames.Reset();
  // A value set beforehand is replaced by the parse.
  cIntervalNames.Set(TChartInterval::ciMonths, "x");
  TMarketStructure s;
  std::set<std::int64_t> focm;
  ASSERT_TRUE(s.Parse(*Index("Russian"), focm));
  // Eleven slots, the first one left empty.
  EXPECT_EQ(cIntervalNames.Snapshot(),
            (std::array<std::string, ChartIntervalCount>{"", "1", "5", "10", "15", "30", "60", "24",
                                                         "7", "31", "4"}));
  // IntervalLength is in days: five minutes is 5/1440 of a day, and a quartal counts as 92 days.
  EXPECT_NEAR(IntervalLength(TChartInterval::ci5Minutes) * 1440, 5.0, 1e-12);
  EXPECT_EQ(IntervalLength(TChartInterval::ciQuartal), 92.0);
}

// Workers read the interval codes while another worker parses a new index.
TEST(Durations, ReadWhileAnIndexIsParsed) {
  cIntervalNames.Reset();
  // The two documents give disjoint codes, so a reader must see one set or the other, never a mix
  // with an empty slot.
  const IDocKeeperPtr a = DurationsDoc("[1,60],[10,600],[31,2678400]");
  const IDocKeeperPtr b = DurationsDoc("[1001,60],[1010,600],[1031,2678400]");
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        const std::string m = cIntervalNames[TChartInterval::ciMonths];
        EXPECT_TRUE(m == "31" || m == "1031") << m;
        const auto all = cIntervalNames.Snapshot();
        EXPECT_FALSE(all[1].empty());
        ++reads;
      }
    });
  TMarketStructure s;
  std::set<std::int64_t> focm;
  const auto until = std::chrono::steady_clock::now() + 300ms;
  // Parses for at least 300 ms and until the readers have made 100 reads, alternating between the
  // documents.
  for (int i = 0; std::chrono::steady_clock::now() < until || reads < 100; ++i)
    s.Parse(i % 2 ? *a : *b, focm);
  stop = true;
  for (auto& t : readers) t.join();
  cIntervalNames.Reset();
}

// --- parsing ---------------------------------------------------------------------------------

TEST_F(StructureTest, AnIndexWithoutBoardsKeepsTheStructureItReplacesNothing) {
  EngineScope engine(TQDSTEID::eiStock);
  const std::string text(*BuiltInIndex("English"));
  // The same document without its "boards" block.
  const auto from = text.find("\"boards\":");
  const auto to = text.find("\"boardgroups\":");
  ASSERT_TRUE(from != std::string::npos && to > from);
  const IDocKeeperPtr broken =
      LoadDocumentFromString(nullptr, text.substr(0, from) + text.substr(to), "");
  ASSERT_TRUE(broken);
  // The pointer is kept to check that the failed Parse left the old tables in place.
  const TStructuredChunk* markets = structure.Markets();
  EXPECT_FALSE(structure.Parse(*broken, focm));
  EXPECT_TRUE(focm.empty());
  EXPECT_EQ(structure.Markets(), markets);
  TQDSMarket market;
  EXPECT_EQ(structure.ResolveMarketByBoard(std::string("TQBR"), market),
            TResolvingResult::rResolved);
  // Clear drops the tables, and Valid turns false.
  structure.Clear();
  EXPECT_FALSE(structure.Valid());
}

TEST(UrlLanguage, FromTheCatalogueLanguage) {
  EXPECT_EQ(UrlLanguageOf("Ukrainian"), "ua");
  EXPECT_EQ(UrlLanguageOf("Russian"), "ru");
  EXPECT_EQ(UrlLanguageOf("English"), "en");
  // An empty name gives "en".
  EXPECT_EQ(UrlLanguageOf(""), "en");
  EXPECT_EQ(UrlLanguageParam.Get(), "en");
}

// --- the simulator's index -------------------------------------------------------------------

std::string BodyOf(std::uint16_t Port, const std::string& Path) {
  // Sends a bare HTTP/1.1 GET with Connection: close and reads until the server closes. It returns
  // what follows the blank line after the headers, or an empty string when sending fails or no
  // header end is found.
  testing::RawClient client(Port, 5s);
  if (!client.Send("GET " + Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return {};
  const std::string all = client.ReadToEnd().bytes;
  const auto end = all.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : all.substr(end + 4);
}

TEST(SimulatorIndex, ServesTheBuiltInIndexByLanguage) {
  testing::ProxyEnvironmentCleared noProxy;
  testing::QdsSimulator sim;
  for (const auto& [lang, language] :
       {std::pair{"en", "English"}, {"ru", "Russian"}, {"ua", "Ukrainian"}, {"xx", "English"}}) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(BodyOf(sim.Port(), std::string("/qds/index.json?qds.meta=on&lang=") + lang),
              *BuiltInIndex(language));
  }
  EXPECT_EQ(BodyOf(sim.Port(), "/qds/index.json"), *BuiltInIndex("English"));
  EXPECT_EQ(*sim.Document("/qds/index.json"), *BuiltInIndex("English"));
}

// --- the client against the simulator ---------------------------------------------------------

// A client that records the messages it handles.
class RecordingClient : public TWebClient {
 public:
  using TWebClient::TWebClient;
  // Filled only in DoProcessMessageFromMainThread, so it needs no lock, unlike the thread-id lists
  // that workers may write.
  std::vector<TQDSMessageParam> handled;
  int Count(TQDSMessageParam p) const {
    return static_cast<int>(std::count(handled.begin(), handled.end(), p));
  }
  // The threads the structure's crash and the applying of settings ran on.
  std::vector<std::thread::id> CrushedOn() const {
    std::lock_guard lock(threadsGuard);
    return crushedOn;
  }
  std::vector<std::thread::id> SettingsAppliedOn() const {
    std::lock_guard lock(threadsGuard);
    return settingsAppliedOn;
  }
  // Records the calling thread only when the entity is the structure; every call still goes to the
  // base.
  void HandleCrushed(TQDSEntry& Entry, TWebEntity* Entity, bool GaveUp) override {
    if (Entity != nullptr && Entity == Structure()) {
      std::lock_guard lock(threadsGuard);
      crushedOn.push_back(std::this_thread::get_id());
    }
    TWebClient::HandleCrushed(Entry, Entity, GaveUp);
  }
  void SettingsChanged() override {
    {
      std::lock_guard lock(threadsGuard);
      settingsAppliedOn.push_back(std::this_thread::get_id());
    }
    TWebClient::SettingsChanged();
  }

 protected:
  // Records the parameter before the base handles the message, so Count sees every message that
  // reached the main thread.
  void DoProcessMessageFromMainThread(TWebClientMessage& M) override {
    handled.push_back(M.Param());
    TWebClient::DoProcessMessageFromMainThread(M);
  }

 private:
  // mutable so that the const getters can lock it.
  mutable std::mutex threadsGuard;
  std::vector<std::thread::id> crushedOn;
  std::vector<std::thread::id> settingsAppliedOn;
};

class ClientTest : public coretest::ConfigFixture {
 protected:
  // The simulator's port is known only once it runs. The scripted dialogs start with no answers,
  // and each test appends the answers its dialogs will get.
  void SetUp() override {
    ConfigFixture::SetUp();
    sim = std::make_unique<testing::QdsSimulator>();
    config->SetHost("127.0.0.1");
    config->SetPort(sim->Port());
    config->SetLogon(TQDSLogon::lAnonymous);
    dialogs = ScriptedTaskDialogs::FromText("");
    SetTaskDialogService(dialogs);
  }
  // The client stops first, before the dialog service is detached and the simulator stops.
  void TearDown() override {
    Stop();
    SetTaskDialogService(nullptr);
    sim->Stop();
    ConfigFixture::TearDown();
  }
  // Startup runs here, so the client is working when Start returns.
  RecordingClient& Start(bool WithoutCache = false) {
    c = std::make_unique<RecordingClient>(0, WithoutCache);
    c->Startup();
    return *c;
  }
  // A null client makes this a no-op, so TearDown can call it after a test has already stopped the
  // client.
  void Stop() {
    if (!c) return;
    c->Terminate();
    c->Shutdown();
    c->BeforeDestruction();
    c.reset();
  }
  std::vector<testing::QdsRequest> IndexRequests() const {
    return sim->Requests("/qds/index.json");
  }
  // Asks for the structure and waits until the client announces it.
  void LoadStructure(int Announcements = 1) {
    c->CheckStructure("test");
    // Waits up to 10 s for the given number of announcements.
    ASSERT_TRUE(Pump([&] { return c->StructureLoadedCount() >= Announcements; }, 10000));
  }

  testing::ProxyEnvironmentCleared noProxy;
  EngineScope engine{TQDSTEID::eiStock};
  std::unique_ptr<testing::QdsSimulator> sim;
  std::shared_ptr<ScriptedTaskDialogs> dialogs;
  std::unique_ptr<RecordingClient> c;
};

TEST_F(ClientTest, StructureFromTheServiceInTheCatalogueLanguage) {
  struct Case {
    const char* language;
    const char* lang;
  };
  // An empty language leaves the translator as it is; the expected lang code is then "en".
  for (const Case& k : {Case{"", "en"}, Case{"Ukrainian", "ua"}, Case{"Russian", "ru"}}) {
    SCOPED_TRACE(k.lang);
    const std::string old = Translator().Language();
    if (*k.language) Translator().SetLanguage(k.language);
    sim->ClearRequests();
    Start(true);
    // Start has already put the catalogue language into UrlLanguageParam.
    EXPECT_EQ(UrlLanguageParam.Get(), k.lang);
    LoadStructure();
    const auto requests = IndexRequests();
    ASSERT_FALSE(requests.empty());
    const testing::QdsRequest& r = requests.front();
    EXPECT_NE(r.target.find(std::string("lang=") + k.lang), std::string::npos) << r.target;
    EXPECT_NE(r.target.find("qds.meta=on"), std::string::npos) << r.target;
    EXPECT_EQ(r.Header("User-Agent"), "TARVO Trade SE");
    EXPECT_TRUE(c->GetStructureValid());
    TQDSMarket market;
    EXPECT_EQ(c->ResolveMarketByBoard(std::string("TQBR"), market), TResolvingResult::rResolved);
    EXPECT_EQ(VarToStr(market.Name), "shares");
    // The titles of the language the address named.
    TStructureWebView* s = c->LockStructure();
    ASSERT_TRUE(s);
    const std::string title =
        VarToStr(s->Data().Markets()->Value(s->Data().Markets()->GetRow(1), "market_title"));
    c->UnlockStructure();
    // The expected title depends on the lang code: the English, Russian or Ukrainian word.
    EXPECT_EQ(title, std::string(*k.lang == 'e' ? "Shares" : k.lang[0] == 'r' ? "Акции" : "Акції"));
    Stop();
    // Puts the translator back; an empty old language becomes English.
    Translator().SetLanguage(old.empty() ? "English" : old);
  }
}

TEST_F(ClientTest, ForbiddenBoardsAreNotResolvedAndAskForNothing) {
  Start(true);
  // Starts from a filled market to show the lookup resets it.
  TQDSMarket market{1, std::string("shares"), 57};
  // DEPZ is in the config's default ForbiddenBoards. The check ignores case and needs no
  // structure, so no index is requested.
  EXPECT_EQ(c->ResolveMarketByBoard(std::string("depz"), market),
            TResolvingResult::rCouldntResolve);
  EXPECT_EQ(VarToStr(market.Id), "`");
  EXPECT_EQ(VarToStr(market.Name), "MDS");
  PumpFor(300);
  EXPECT_TRUE(IndexRequests().empty());
  // Any other board asks for the structure, which is not there yet.
  EXPECT_EQ(c->ResolveMarketByBoard(std::string("TQBR"), market), TResolvingResult::rUnknown);
  EXPECT_TRUE(Pump([&] { return !IndexRequests().empty(); }, 10000));
  ASSERT_TRUE(Pump([&] { return c->StructureLoadedCount() >= 1; }, 10000));
  // DEPZ is in the index, and still forbidden.
  EXPECT_EQ(c->ResolveMarketByBoard(std::string("DEPZ"), market),
            TResolvingResult::rCouldntResolve);
  EXPECT_EQ(c->ResolveMarketByBoard(std::string("RFUD"), market), TResolvingResult::rResolved);
  EXPECT_EQ(VarToStr(market.Id), "13");
}

TEST_F(ClientTest, AnUnchangedStructureIsStillAnnouncedLoaded) {
  Start(true);
  LoadStructure(1);
  // The announcement comes before the worker lets go of the job; a job
  // added meanwhile would be the same job.
  ASSERT_TRUE(Pump(
      [&] { return c->JobsQueue().GetCount() + c->JobsQueue().GetProcessingCount() == 0; }, 10000));
  const std::size_t before = IndexRequests().size();
  // The structure is queued again once the queue is idle.
  c->AddDownloadJob("again", c->Structure(), true);
  const bool loaded = Pump([&] { return c->StructureLoadedCount() >= 2; }, 10000);
  ASSERT_TRUE(loaded);
  const auto requests = IndexRequests();
  // Exactly one more index request, answered 304. The client sent If-None-Match, yet the
  // announcement count still rises to 2.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().status, 304);
  EXPECT_FALSE(requests.back().Header("If-None-Match").empty());
  EXPECT_EQ(c->Count(TQDSMessageParam::mpStructureLoaded), 2);
  EXPECT_TRUE(c->GetStructureValid());
}

TEST_F(ClientTest, BuiltInIndexThenTheCacheComesFirstThenTheService) {
  // No cache yet: the built-in index, announced at once, then the service.
  Start();
  // With nothing cached, LoadIndex uses the built-in index and announces it at once; the service's
  // answer is the second announcement.
  EXPECT_TRUE(c->LoadIndex());
  EXPECT_EQ(c->StructureLoadedCount(), 1);
  EXPECT_TRUE(c->GetStructureValid());
  EXPECT_EQ(c->FOCMMarketIds(), (std::set<std::int64_t>{12, 18}));
  ASSERT_TRUE(Pump([&] { return c->StructureLoadedCount() >= 2; }, 10000));
  EXPECT_EQ(IndexRequests().size(), 1u);
  Stop();  // the structure goes into the cache

  // The next start reads the cache before the service answers.
  // The service holds its answer for a while.
  sim->SetFault("/qds/index.json",
                testing::QdsFaultScript(testing::QdsFault::StallHeaders, 1, "", 1500ms));
  sim->ClearRequests();
  Start();
  EXPECT_TRUE(c->LoadIndex());
  ASSERT_TRUE(c->Structure());
  EXPECT_TRUE(c->Structure()->State().Contains(TWebEntityState::wesLoadedFromCache));
  // The cache's reading is the one load so far (the built-in index is not
  // read): keys resolve and tables follow it also when the service is down.
  EXPECT_EQ(c->StructureLoadedCount(), 1);
  EXPECT_TRUE(c->GetStructureValid());
  // WaitForRequests returns how many requests arrived within the wait.
  EXPECT_EQ(sim->WaitForRequests(1, 10s), 1u);  // and the service is asked still
  ASSERT_TRUE(Pump([&] { return c->StructureLoadedCount() >= 2; }, 10000));
}

TEST_F(ClientTest, TheMainWorkerKeepsCheckingForUpdatesAfterARestart) {
  // 5 s is the smallest interval, so update checks come within the 8 s waits.
  config->SetInterval(5);
  config->SetThreads(2);
  Start(true);
  ASSERT_TRUE(Pump([&] { return c->CheckUpdatesCount() >= 1; }, 8000));
  const int before = c->CheckUpdatesCount();
  ASSERT_TRUE(c->Restart(false));
  ASSERT_TRUE(Pump([&] { return c->Count(TQDSMessageParam::mpRestarted) >= 1; }, 8000));
  // After the restart the update checks must go on, past the count seen before.
  EXPECT_TRUE(Pump([&] { return c->CheckUpdatesCount() > before; }, 8000));
}

// A view fetched page by page: each page of rows moves its start on.
class PagedView : public TBaseWebView {
 public:
  // oPartialLoading makes the client fetch this view repeatedly until a page adds no rows, as the
  // test below expects.
  PagedView(IQDSViewHost* Owner) : TBaseWebView(Owner, {"paged"}) {
    TEntityOriginality o = EntityOriginality();
    o.Include(TEntityOriginalityItem::oPartialLoading);
    SetEntityOriginality(o);
  }
  // Adds the current start to each request; the URL is edited between TqdsURL's Lock and Unlock.
  TqdsURL* GetURL(TRequestMethod Method) override {
    TqdsURL* url = TBaseWebView::GetURL(Method);
    if (url != nullptr) {
      TqdsURL::Lock();
      url->SetParam("start", GetStart());
      TqdsURL::Unlock();
    }
    return url;
  }
  // Adds the rows received to fStart: pages of 2, 2 and 0 rows move start from 0 to 2, to 4, and
  // leave it at 4.
  bool Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) override {
    TBaseWebView::Parse(Doc, Entry);
    if (!Doc || !Doc->getJSON()) return false;
    fStart += static_cast<int>(Doc->getJSON()->Root().Member("page").Member("data").Size());
    return true;
  }
  // Counts how often the whole sequence finished; the test expects exactly once.
  void SequenceLoadingDone() override { ++done; }
  std::atomic<int> done{0};
};

class PagingClient : public RecordingClient {
 public:
  using RecordingClient::RecordingClient;
  // PagedView gets the pages path, produced while the config is held under its lock; other
  // entities get the usual address.
  std::unique_ptr<TqdsURL> FindoutURL(TWebEntity* Entity, TRequestMethod Method) override {
    if (dynamic_cast<PagedView*>(Entity) != nullptr) {
      const platform::ScopedLock hold(LastConfig());
      return static_cast<const TQDSConfig&>(LastConfig()).ProduceURL("/qds/pages/list.ext", {});
    }
    return RecordingClient::FindoutURL(Entity, Method);
  }
};

TEST_F(ClientTest, PagedViewsAreFetchedUntilAPageBringsNothing) {
  // Pages of two rows up to the fifth row.
  sim->SetDocumentSource("/qds/pages/", [](const testing::RecordedRequest& r) {
    const auto at = r.target.find("start=");
    const int start = at == std::string::npos ? -1 : std::atoi(r.target.c_str() + at + 6);
    // Starts 0 and 2 get two rows. Start 4 or a missing start gets an empty data array, which ends
    // the sequence.
    std::string rows = start >= 0 && start < 4 ? "[1],[2]" : "";
    return std::optional<std::string>(R"({"page":{"metadata":{"n":{"type":"int32"}},)"
                                      R"("columns":["n"],"data":[)" +
                                      rows + "]}}");
  });
  c = std::make_unique<PagingClient>(0, true);
  c->Startup();
  auto* view = new PagedView(c.get());
  c->AddDownloadJob("pages", view, true);
  ASSERT_TRUE(Pump([&] { return view->done.load() == 1; }, 10000));
  std::vector<std::string> starts;
  for (const auto& r : sim->Requests())
    if (r.path.rfind("/qds/pages/", 0) == 0) {
      const auto at = r.target.find("start=");
      // Each entry is cut from "start=" to the next '&'.
      starts.push_back(r.target.substr(at, r.target.find('&', at) - at));
    }
  EXPECT_EQ(starts, (std::vector<std::string>{"start=0", "start=2", "start=4"}));
  EXPECT_EQ(view->Start(), 4);
  // The structure came first, as every view's predecessor.
  ASSERT_FALSE(IndexRequests().empty());
}

// A view the client has no address for fails alone.
TEST_F(ClientTest, AViewOfAnUnknownClassGetsNoAddress) {
  Start(true);
  LoadStructure();
  auto* view = new PagedView(c.get());
  // The plain RecordingClient has no address for PagedView, so FindoutURL throws.
  EXPECT_THROW(c->FindoutURL(view, TRequestMethod::mGet), EQDSException);
  // The view was never queued, so the test frees it itself.
  TWebEntity::Free(view);
}

// --- dialogs ----------------------------------------------------------------------------------

TEST_F(ClientTest, CriticalErrorDialog) {
  Start(true);
  struct Case {
    const char* answer;
    TProcessingMode mode;
    const char* content;
    bool stillStopped;
    bool enabled;
  };
  // Only IDCLOSE answers leave the critical error standing, and the '+' answer also leaves the
  // config disabled. In amAuthenticate mode the message is wrapped in the authorization text.
  const Case cases[] = {
      {"IDCONTINUE", TProcessingMode::amSimple, "broken pipe", false, true},
      {"IDCLOSE", TProcessingMode::amAuthenticate,
       "Could not complete authorization. Error message is following: \"broken pipe\"", true, true},
      {"IDCLOSE+", TProcessingMode::amSimple, "broken pipe", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answer);
    // Each case clears the error flags and re-enables QDS. SettingsChanged lets the client see the
    // enabled config before the failure.
    c->SetCriticalServerError(false);
    c->SetRecoverableServerError(false);
    config->SetEnabled(true);
    c->SettingsChanged();
    const std::size_t calls = dialogs->Calls().size();
    dialogs->Append(k.answer);
    c->OnInetException(std::runtime_error("broken pipe"), k.mode, false, {});
    ASSERT_TRUE(Pump([&] { return dialogs->Calls().size() > calls; }));
    PumpFor(50);
    const auto call = dialogs->Calls().back();
    EXPECT_EQ(call.MainInstruction, "Web client will stop now");
    EXPECT_EQ(call.Content, k.content);
    EXPECT_EQ(call.CheckBoxText, "Turn off QDS permanently");
    ASSERT_EQ(call.Buttons.size(), 1u);
    EXPECT_EQ(call.Buttons[0].Caption, "Stop QDS");
    EXPECT_EQ(call.Icon, TTaskDialogIcon::tdiError);
    EXPECT_EQ(c->GetCriticalServerError(), k.stillStopped);
    EXPECT_EQ(config->Enabled(), k.enabled);
  }
  // While the error stands, further failures show nothing.
  const std::size_t calls = dialogs->Calls().size();
  // The last case left the critical error set, so this failure shows no dialog.
  c->OnInetException(std::runtime_error("again"), TProcessingMode::amSimple, true, {});
  PumpFor(200);
  EXPECT_EQ(dialogs->Calls().size(), calls);
}

TEST_F(ClientTest, LoginDialogs) {
  Start(true);
  struct Case {
    TQDSLogon logon;
    const char* login;
    bool authProblem;
    const char* answer;
    const char* content;
    TQDSLogon logonAfter;
    bool enabled;
  };
  const char* tail = ".\r\nClick \"Continue\" to continue work with QDS as anonymous.";
  // A rejected basic logon with Continue turns into anonymous logon and posts one settings change.
  // A specific logon names the user, and an authorization problem quotes the last auth error.
  const Case cases[] = {
      {TQDSLogon::lBasic, "", false, "IDCONTINUE",
       "QDS rejects authorization for TE you are connected to", TQDSLogon::lAnonymous, true},
      {TQDSLogon::lSpecific, "john", false, "IDCLOSE+",
       "QDS rejects username \"john\" or password for it", TQDSLogon::lSpecific, false},
      {TQDSLogon::lSpecific, "", true, "IDCLOSE", "QDS authorization server error \"no route\"",
       TQDSLogon::lSpecific, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.content);
    c->SetCriticalServerError(false);
    config->SetEnabled(true);
    config->SetLogon(k.logon);
    c->SettingsChanged();
    c->SetLastAuthError("no route");
    const int settingsChanged = c->Count(TQDSMessageParam::mpSettingsChanged);
    const std::size_t calls = dialogs->Calls().size();
    dialogs->Append(k.answer);
    c->OnCantLogin(k.login, k.authProblem);
    ASSERT_TRUE(Pump([&] { return dialogs->Calls().size() > calls; }));
    PumpFor(50);
    const auto call = dialogs->Calls().back();
    EXPECT_EQ(call.MainInstruction, "Can not Authorize");
    EXPECT_EQ(call.Content, std::string(k.content) + tail);
    ASSERT_EQ(call.Buttons.size(), 2u);
    EXPECT_EQ(call.Buttons[0].Caption, "Continue");
    EXPECT_EQ(call.Buttons[1].Caption, "Stop QDS");
    EXPECT_EQ(config->Logon(), k.logonAfter);
    EXPECT_EQ(config->Enabled(), k.enabled);
    // Only answers starting with IDCLOSE leave the critical error set.
    EXPECT_EQ(c->GetCriticalServerError(), std::string(k.answer).rfind("IDCLOSE", 0) == 0);
    EXPECT_EQ(c->Count(TQDSMessageParam::mpSettingsChanged) - settingsChanged,
              k.logonAfter == TQDSLogon::lAnonymous ? 1 : 0);
  }
  // A plain failure under the anonymous logon shows nothing.
  config->SetLogon(TQDSLogon::lAnonymous);
  c->SettingsChanged();
  c->SetCriticalServerError(false);
  const std::size_t calls = dialogs->Calls().size();
  c->OnCantLogin("x", false);
  PumpFor(200);
  EXPECT_EQ(dialogs->Calls().size(), calls);
}

TEST_F(ClientTest, StructureProblemIsShownOncePerRun) {
  Start(true);
  // Two answers are scripted, yet the second message of the run shows no dialog.
  dialogs->Append("IDCLOSE\nIDCLOSE");
  c->PostMessage(TQDSMessageParam::mpStructureProblem, 0, 0);
  c->PostMessage(TQDSMessageParam::mpStructureProblem, 0, 0);
  PumpFor(300);
  ASSERT_EQ(dialogs->Calls().size(), 1u);
  EXPECT_EQ(dialogs->Calls()[0].Content,
            "The QDS cache or program itself may be outdated. Also the cache may be corrupted. "
            "Try to clear cache if the problem persists.");
}

// --- logon and session ----------------------------------------------------------------------

TEST_F(ClientTest, BasicLogonAsksTheSessionIdOfTheMainThread) {
  testing::TrustTestAuthority trust;
  sim->MapPassportHost();
  config->SetPassport(sim->PassportAddress());
  config->SetLogon(TQDSLogon::lBasic);
  sim->SetRequirePassport(true);
  // The credentials' secret equals what the session-id source below returns.
  sim->SetCredentials("__stock@tarvo-trade.example", "4242");
  std::atomic<int> asked{0};
  c = std::make_unique<RecordingClient>(0, true);
  // The count shows the source is asked exactly once for the logon.
  c->SetSessionIDSource([&] {
    ++asked;
    return 4242;
  });
  c->Startup();
  c->CheckStructure("test");
  ASSERT_TRUE(Pump([&] { return c->StructureLoadedCount() >= 1; }, 15000));
  EXPECT_EQ(sim->PassportsGranted(), 1u);
  EXPECT_EQ(c->SessionID(), 4242);
  EXPECT_EQ(asked.load(), 1);
  Stop();

  // Without an answer of the host the id is -1.
  sim->SetCredentials("__stock@tarvo-trade.example", "-1");
  // This client has no session-id source, so its id is -1, and the passport is still granted.
  c = std::make_unique<RecordingClient>(0, true);
  c->Startup();
  c->CheckStructure("test");
  ASSERT_TRUE(Pump([&] { return c->StructureLoadedCount() >= 1; }, 15000));
  EXPECT_EQ(c->GetSessionID(), -1);
  EXPECT_EQ(sim->PassportsGranted(), 2u);
}

// The main thread does not answer (it is busy stopping the workers): the
// worker's question ends when it is told to terminate.
TEST_F(ClientTest, ASessionIdQuestionEndsWhenTheWorkersAreStopped) {
  testing::TrustTestAuthority trust;
  sim->MapPassportHost();
  config->SetPassport(sim->PassportAddress());
  config->SetLogon(TQDSLogon::lBasic);
  sim->SetRequirePassport(true);
  c = std::make_unique<RecordingClient>(0, true);
  c->SetSessionIDSource([] { return 7; });
  c->Startup();  // its own question waits in the queue: nothing pumps here
  c->AddDownloadJob("test", c->Structure(), true);
  std::this_thread::sleep_for(500ms);
  // Nothing pumps, so the worker's question goes unanswered: the id stays 0 and no authentication
  // request is sent.
  EXPECT_EQ(c->SessionID(), 0);
  EXPECT_TRUE(sim->Requests("/authenticate").empty());
  const auto started = std::chrono::steady_clock::now();
  c->Terminate();
  // Terminate must end the waiting question, so WaitFor returns well within 5 s.
  c->WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(sim->Requests("/authenticate").empty());
}

TEST_F(ClientTest, GetSessionIDFromAnotherThread) {
  c = std::make_unique<RecordingClient>(0, true);
  c->SetSessionIDSource([] { return 55; });
  std::atomic<int> got{-2};
  // GetSessionID from another thread waits for the main thread to ask the source; the Pump below
  // lets that happen.
  std::thread asker([&] { got = c->GetSessionID(); });
  EXPECT_TRUE(Pump([&] { return got.load() != -2; }, 5000));
  asker.join();
  EXPECT_EQ(got.load(), 55);
  Stop();

  // Nobody answers while the client stops: the question ends unanswered.
  c = std::make_unique<RecordingClient>(0, true);
  got = -2;
  std::thread waiting([&] { got = c->GetSessionID(); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(got.load(), -2);
  c->Terminate();
  waiting.join();
  // Terminate ends the wait, and the answer is 0.
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(c->SessionID(), 0);
}

TEST_F(ClientTest, ACrushedStructureAnswersNoStructureUntilARestart) {
  Start(true);
  // One forbidden HTML answer crushes the structure and sets the critical error.
  sim->SetFault("/qds/index.json", testing::QdsFaultScript(testing::QdsFault::ForbiddenHtml, 1));
  c->CheckStructure("test");
  ASSERT_TRUE(Pump([&] { return c->StructureCrushed(); }, 10000));
  EXPECT_TRUE(c->GetCriticalServerError());
  EXPECT_FALSE(c->GetStructureValid());
  EXPECT_EQ(c->LockStructure(), nullptr);
  TQDSMarket market;
  EXPECT_EQ(c->ResolveMarketByBoard(std::string("TQBR"), market), TResolvingResult::rUnknown);
  EXPECT_FALSE(c->LoadIndex());  // nor does the built-in index bring it back
  PumpFor(100);
  // Only a restart clears the crushed state, after which LoadIndex works again.
  ASSERT_TRUE(c->Restart(false));
  ASSERT_TRUE(Pump([&] { return !c->StructureCrushed(); }, 10000));
  EXPECT_TRUE(c->LoadIndex());
  EXPECT_TRUE(c->GetStructureValid());
}

// The structure view crashes on a worker: the settings are applied all the
// same, on the main thread (a change made and not applied yet takes effect).
TEST_F(ClientTest, AStructureCrushedOnAWorkerAppliesTheSettingsOnTheMainThread) {
  Start(true);
  // A change the client has not applied yet; the crash must apply it.
  const int maxFails = c->LastConfig().MaxFails() + 3;
  config->SetMaxFails(maxFails);
  sim->SetFault("/qds/index.json", testing::QdsFaultScript(testing::QdsFault::ForbiddenHtml, 1));
  c->CheckStructure("test");
  ASSERT_TRUE(Pump([&] { return c->StructureCrushed(); }, 10000));
  const auto crushedOn = c->CrushedOn();
  ASSERT_EQ(crushedOn.size(), 1u);
  // The crash is recorded on a worker thread, while the settings are applied on this thread, the
  // main one.
  EXPECT_NE(crushedOn[0], std::this_thread::get_id());
  ASSERT_TRUE(Pump([&] { return !c->SettingsAppliedOn().empty(); }, 5000));
  for (const std::thread::id& t : c->SettingsAppliedOn()) EXPECT_EQ(t, std::this_thread::get_id());
  EXPECT_EQ(c->LastConfig().MaxFails(), maxFails);
  EXPECT_TRUE(c->GetCriticalServerError());
}

// --- going offline -------------------------------------------------------------------------

// A key user that shows one view of its key (a subscriber).
class ViewUser : public IQDSKeyOwner, public IQDSSubscriber {
 public:
  // Records every key update reason. The test sets key and view, and the client reads them back
  // through the getters.
  explicit ViewUser(std::string Alias) : alias(std::move(Alias)) {}
  void QDSEntityEvent(TCachedWebView*, TQDSEntityEvent) override {}
  std::string ListenerAlias() const override { return alias; }
  void QDSKeyUpdated(TKeyUpdateReason Reason) override { updates.push_back(Reason); }
  void QDSKeyResolved(TSecKey* NewKey) override { key = NewKey; }
  bool IsCurrentlyInteractive() override { return false; }
  TSecKey* GetCurrentKey() override { return key; }
  TCachedWebView* CurrentView() override { return view; }
  bool Heard(TKeyUpdateReason R) const {
    return std::find(updates.begin(), updates.end(), R) != updates.end();
  }

  std::string alias;
  std::vector<TKeyUpdateReason> updates;
  TSecKey* key = nullptr;
  TCachedWebView* view = nullptr;
};

// The process's HTTP layer in its offline mode for one scope; the user's
// answer to the go-online question comes from Answer.
class OfflineScope {
 public:
  // Installs a go-online hook that returns Answer and keeps the previous hook. It then sets the
  // platform's connected state to disconnected by the user; the destructor restores the hook and
  // the connected state.
  explicit OfflineScope(std::function<bool()> Answer) {
    fPrevious = platform::SetInternetGoOnlineHook(
        [Answer = std::move(Answer)](std::string_view, platform::WindowHandle) {
          return Answer();
        });
    Set(platform::INTERNET_STATE_DISCONNECTED_BY_USER);
  }
  ~OfflineScope() {
    platform::SetInternetGoOnlineHook(fPrevious);
    Set(platform::INTERNET_STATE_CONNECTED);
  }

 private:
  // The result of InternetSetOption is checked on each change.
  static void Set(std::uint32_t State) {
    EXPECT_TRUE(platform::InternetSetOption(nullptr, platform::INTERNET_OPTION_CONNECTED_STATE,
                                            &State, sizeof State));
  }
  platform::InternetGoOnlineHook fPrevious;
};

class OfflineTest : public ClientTest {
 protected:
  // Users outlive the client: its shutdown tells them.
  ViewUser& NewUser(std::string Alias) { return users.emplace_back(std::move(Alias)); }
  // True when no job is queued and none is being processed.
  bool Idle() { return c->JobsQueue().GetCount() + c->JobsQueue().GetProcessingCount() == 0; }
  bool Offline() { return c->Context().GetProblems().Contains(TQDSProblem::pGlobalOffline); }
  bool WantsGoOnline() { return c->CurrentlyFlags().Contains(TWebClientFlag::wcpWantsGoOnline); }
  // A deque keeps earlier users' references valid while more are added.
  std::deque<ViewUser> users;
};

// A worker meets the platform's offline mode: the client counts itself
// offline, every key user hears of the distress, and the user is asked to go
// online. Yes: the client is online again, the job that met the offline mode
// is done and the views shown are fetched again. No: the client stays
// offline, the workers hold the jobs back, meeting the offline mode counted
// no failure against the view, and the next question asks the user again.
TEST_F(OfflineTest, AWorkerMeetsThePlatformsOfflineMode) {
  for (const bool agrees : {true, false}) {
    SCOPED_TRACE(agrees ? "the user goes online" : "the user stays offline");
    Start(true);
    LoadStructure();
    ViewUser& a = NewUser("A");
    ViewUser& b = NewUser("B");  // a key user with nothing shown
    TSecKey* k = c->GetKey(&a, TQDSMarket::Unresolved(), "SBER", "TQBR");
    ASSERT_NE(c->GetKey(&b, TQDSMarket::Unresolved(), "GAZP", "TQBR"), nullptr);
    ASSERT_NE(k, nullptr);
    a.key = k;
    // a has a view shown, while b has a key but no view.
    a.view = k->GetSecInfo("test");
    ASSERT_NE(a.view, nullptr);
    ASSERT_TRUE(Pump([&] { return !sim->Requests("/qds/securities/SBER.json").empty(); }, 10000));
    ASSERT_TRUE(Pump([&] { return Idle(); }, 10000));
    PumpFor(50);
    // Only the events caused by the offline state should be counted, so earlier updates are
    // dropped.
    a.updates.clear();
    b.updates.clear();
    const int checks = c->CheckUpdatesCount();

    std::atomic<int> asked{0};
    std::atomic<bool> answer{agrees};
    OfflineScope offline([&] {
      ++asked;
      return answer.load();
    });
    sim->ClearRequests();
    // The structure job meets the offline state on a worker, which asks the hook once.
    c->AddDownloadJob("test", c->Structure(), false);
    ASSERT_TRUE(Pump([&] { return asked.load() >= 1; }, 10000));
    ASSERT_TRUE(Pump([&] { return !a.updates.empty() && !b.updates.empty(); }));
    EXPECT_TRUE(a.Heard(TKeyUpdateReason::kurDistress));
    EXPECT_TRUE(b.Heard(TKeyUpdateReason::kurDistress));
    if (agrees) {
      EXPECT_FALSE(Offline());
      EXPECT_TRUE(c->GetOnline(false));
      EXPECT_TRUE(WantsGoOnline());
      EXPECT_TRUE(Pump([&] { return !IndexRequests().empty(); }, 10000));
      EXPECT_TRUE(Pump([&] { return !sim->Requests("/qds/securities/SBER.json").empty(); }, 10000));
      EXPECT_GT(c->CheckUpdatesCount(), checks);
    } else {
      // While offline the workers hold the jobs back; the one that met the
      // offline mode counted no failure.
      PumpFor(1000);
      EXPECT_TRUE(Offline());
      EXPECT_FALSE(c->GetOnline(true));
      EXPECT_FALSE(WantsGoOnline());
      EXPECT_EQ(asked.load(), 1);
      // No data request reached the simulator while offline.
      EXPECT_EQ(sim->DataRequestCount(), 0u);
      EXPECT_EQ(c->CheckUpdatesCount(), checks);
      EXPECT_FALSE(c->StructureCrushed());
      EXPECT_FALSE(c->GetCriticalServerError());
      ASSERT_NE(c->Structure(), nullptr);
      EXPECT_EQ(c->Structure()->GetFailCount(TRequestMethod::mGet), 0);
      EXPECT_FALSE(c->Structure()->GetCrushed(TRequestMethod::mGet));
      // The next question (a view asked for does this) asks the user
      // again; now the user agrees.
      answer = true;
      c->TryBringIEOnline();
      ASSERT_TRUE(Pump([&] { return asked.load() >= 2; }, 5000));
      EXPECT_TRUE(Pump([&] { return !Offline(); }));
      EXPECT_TRUE(Pump([&] { return !IndexRequests().empty(); }, 10000));
    }
    EXPECT_TRUE(Pump([&] { return Idle(); }, 10000));
    EXPECT_FALSE(c->StructureCrushed());
    Stop();
  }
}

TEST(WebClientClass, MakesAWebClientWithTheProductInItsUserAgent) {
  // The client needs a main-thread queue, so the UI queue is bound to this thread.
  platform::MessageQueue::UI().BindToCurrentThread();
  EngineScope engine(TQDSTEID::eiFutures);
  // The factory in WebClientClass builds the client; the product part of the user agent follows
  // the futures engine.
  std::unique_ptr<TWebClient> c = WebClientClass.load()(0, true, nullptr, nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->UserAgent(), "TARVO Trade F&O");
  // BeforeDestruction runs before the unique_ptr frees the client, as in Stop.
  c->BeforeDestruction();
}

}  // namespace
}  // namespace tarvo
