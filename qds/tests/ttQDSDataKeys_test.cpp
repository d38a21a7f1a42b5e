/*
 * Exercises the security-key layer of the QDS web client: the module helpers that build cache
 * names and split markets, the key registry behind GetKey, ReleaseKey and KeyIsDead, and how board
 * and single-board keys are resolved once LoadIndex supplies the structure. User records every
 * notice a key user receives and can run a hook inside it, so tests can release keys from within a
 * pass. KeysClient counts the messages handled on the main thread and, when asked, captures
 * download jobs instead of queueing them, so GetViewEx and the update passes can be checked
 * without any fetch. The KeysTest fixture points the config at a local simulator with anonymous
 * logon and scripted dialogs. The later tests use the simulator to check shared fetches, freeing a
 * key while its view is still in flight, the directories, restarts and the server-error dialogs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/tvTaskDialogs.h"
#include "qds/tests/QdsCoreTestSupport.h"
#include "qds/ttQDSCharts.h"
#include "qds/ttQDSDataClient.h"
#include "qds/ttQDSDataKeys.h"
#include "testing/QdsSimulator.h"
#include "testing/Sandbox.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

using coretest::EngineScope;

// A key user that records what it hears and may act on it.
class User : public IQDSKeyOwner, public IQDSSubscriber {
 public:
  explicit User(std::string Alias) : alias(std::move(Alias)) {}
  // Events are kept in arrival order; tests count qdseLoadingSuccess in this list to know a
  // listener was told a load finished.
  void QDSEntityEvent(TCachedWebView*, TQDSEntityEvent Event) override { events.push_back(Event); }
  std::string ListenerAlias() const override { return alias; }
  // The reason is stored before the hook runs, so a hook that releases keys or reads client state
  // sees its own notice already counted in updates.
  void QDSKeyUpdated(TKeyUpdateReason Reason) override {
    updates.push_back(Reason);
    if (onUpdated) onUpdated(Reason);
  }
  // The new key becomes the current key before the hook runs, so GetCurrentKey already answers
  // with the resolved key while the hook is inside the resolution pass.
  void QDSKeyResolved(TSecKey* NewKey) override {
    resolved.push_back(NewKey);
    key = NewKey;
    if (onResolved) onResolved(NewKey);
  }
  // False unless a test sets it; every User starts as non-interactive.
  bool IsCurrentlyInteractive() override { return interactive; }
  TSecKey* GetCurrentKey() override { return key; }
  // Tests set view to make the user count as online; OnlineCount went from 0 to 1 only after a
  // non-null view was assigned here.
  TCachedWebView* CurrentView() override { return view; }

  std::string alias;
  std::vector<TQDSEntityEvent> events;
  std::vector<TKeyUpdateReason> updates;
  std::vector<TSecKey*> resolved;
  // Optional hooks, empty by default; when set they run inside the client's notice, so whatever
  // they release happens while the pass is still iterating.
  std::function<void(TKeyUpdateReason)> onUpdated;
  std::function<void(TSecKey*)> onResolved;
  bool interactive = false;
  TSecKey* key = nullptr;
  TCachedWebView* view = nullptr;
};

// A client that records the messages it handles and, when asked, the
// download jobs instead of queueing them.
class KeysClient : public TWebClient {
 public:
  using TWebClient::TWebClient;
  // Parameters of every message that reached the main-thread handler, in order; Count scans this
  // list linearly.
  std::vector<TQDSMessageParam> handled;
  struct Job {
    std::string reason;
    TWebEntity* entity;
    bool interactive;
  };
  // Captured jobs, filled only while recordJobs is true; tests clear it before the call they want
  // to inspect.
  std::vector<Job> jobs;
  // When true, AddDownloadJob keeps the job here and never passes it to the base client, so
  // nothing is fetched and views keep the states a test gives them.
  bool recordJobs = false;
  // Traded securities announced through AddSec, paired with their decimals; non-traded records are
  // dropped before they get here.
  std::vector<std::pair<TSecKeyRecord, int>> added;
  void AddSec(const TSecKeyRecord& Record, int Decimals, bool IsTraded) override {
    if (IsTraded) added.emplace_back(Record, Decimals);
  }
  // Counts how many times a parameter was handled; tests take a count before posting and wait
  // until it grows, so an earlier message of the same kind cannot satisfy the wait.
  int Count(TQDSMessageParam p) const {
    return static_cast<int>(std::count(handled.begin(), handled.end(), p));
  }
  void AddDownloadJob(const std::string& Reason, TWebEntity* Entity, bool Interactive) override {
    if (recordJobs) {
      jobs.push_back({Reason, Entity, Interactive});
      return;
    }
    TWebClient::AddDownloadJob(Reason, Entity, Interactive);
  }

 protected:
  // The parameter is recorded before the base handling runs, then the message is handed on
  // unchanged.
  void DoProcessMessageFromMainThread(TWebClientMessage& M) override {
    handled.push_back(M.Param());
    TWebClient::DoProcessMessageFromMainThread(M);
  }
};

class KeysTest : public coretest::ConfigFixture {
 protected:
  // The base fixture comes first so config exists; the simulator is created before its port is
  // read, and the dialog script starts empty so each test appends the answers it expects.
  void SetUp() override {
    ConfigFixture::SetUp();
    sim = std::make_unique<testing::QdsSimulator>();
    config->SetHost("127.0.0.1");
    config->SetPort(sim->Port());
    config->SetLogon(TQDSLogon::lAnonymous);
    dialogs = ScriptedTaskDialogs::FromText("");
    SetTaskDialogService(dialogs);
  }
  // The client is stopped first, while the simulator and dialog service it may still call are
  // alive; USE_BOARDGROUPS is a global that Addresses changes, so it is put back to true here for
  // the next test.
  void TearDown() override {
    Stop();
    SetTaskDialogService(nullptr);
    sim->Stop();
    USE_BOARDGROUPS = true;
    ConfigFixture::TearDown();
  }
  // recordJobs is set before Startup, so jobs queued while the client starts are captured as well;
  // calling Start twice without Stop would drop the old client without its shutdown sequence.
  KeysClient& Start(bool RecordJobs = false) {
    c = std::make_unique<KeysClient>(0, true);
    c->recordJobs = RecordJobs;
    c->Startup();
    return *c;
  }
  // Returns at once when no client exists, so TearDown can call it even after a test already
  // stopped the client; the client is terminated, shut down and prepared for destruction in that
  // order before it is destroyed.
  void Stop() {
    if (!c) return;
    c->Terminate();
    c->Shutdown();
    c->BeforeDestruction();
    c.reset();
  }
  // The built-in index as the structure; keys waiting for it are resolved.
  void LoadStructure() { ASSERT_TRUE(c->LoadIndex()); }
  // The address the view is fetched from.
  std::string Address(TWebEntity* View) {
    // A null view, or a view that has no GET URL, both give the text "(none)", which tests compare
    // against.
    TqdsURL* url = View ? View->GetURL(TRequestMethod::mGet) : nullptr;
    return url ? url->GetAsString() : std::string("(none)");
  }

  // Users live as long as the test's client: its shutdown tells them.
  User& NewUser(std::string Alias) { return users.emplace_back(std::move(Alias)); }

  // Members are destroyed in reverse order, so c goes first and the users, declared earliest,
  // outlive the client that tells them about its shutdown.
  std::deque<User> users;
  testing::ProxyEnvironmentCleared noProxy;
  // The stock engine is in force for the whole test unless a test opens a narrower EngineScope of
  // its own.
  EngineScope engine{TQDSTEID::eiStock};
  std::unique_ptr<testing::QdsSimulator> sim;
  std::shared_ptr<ScriptedTaskDialogs> dialogs;
  std::unique_ptr<KeysClient> c;
};

// --- module functions ---------------------------------------------------------------------

TEST(SecKeyNames, CacheNameFollowsTheExample) {
  // Market 1 named "shares", used by the cache-name and address cases below.
  const TQDSMarket shares{1, std::string("shares"), {}};
  // In every expected name the part between the market id and the market name is 17 characters,
  // filled with underscores: "TQBR_SBER" is 9 characters plus 8 underscores, and "24TQBRSBER" is
  // 10 plus 7.
  EXPECT_EQ(SecViewCacheName("TSecInfo", "", shares, "TQBR", "SBER"),
            "SecInfo:1TQBR_SBER________shares");
  // Board trimmed and upper-cased; a long code is not cut.
  EXPECT_EQ(SecViewCacheName("TSecInfo", "", shares, " tqbr ", "sber"),
            "SecInfo:1TQBR_SBER________shares");
  // "TQOB_SU26238RMFS4" already fills 17 characters, so no underscore is added before "shares".
  EXPECT_EQ(SecViewCacheName("TChartBordersDirectory", "", shares, "TQOB", "SU26238RMFS4"),
            "ChartBordersDirectory:1TQOB_SU26238RMFS4shares");
  // What a view class adds comes before the board.
  EXPECT_EQ(SecViewCacheName("TChartWebView", "24", shares, "TQBR", "SBER"),
            "ChartWebView:124TQBRSBER_______shares");
}

TEST(SecKeyNames, MarketsBasketsAndIndexes) {
  // "12forts" splits into id "12" and name "forts", and CatMarket joins them back into the same
  // text.
  const TQDSMarket m = SplitMarket("12forts");
  EXPECT_EQ(VarToStr(m.Id), "12");
  EXPECT_EQ(VarToStr(m.Name), "forts");
  EXPECT_EQ(CatMarket(m), "12forts");
  // The id never takes the last character.
  EXPECT_EQ(VarToStr(SplitMarket("12").Id), "1");
  // With "12" the last character always stays for the name, so the id is "1" and the name is "2".
  EXPECT_EQ(VarToStr(SplitMarket("12").Name), "2");
  EXPECT_EQ(VarToStr(SplitMarket("`MDS").Id), "`");
  // BadMarket accepts the Unresolved marker and rejects a real split market.
  EXPECT_TRUE(BadMarket(TQDSMarket::Unresolved()));
  EXPECT_FALSE(BadMarket(m));

  EXPECT_TRUE(BasketSec("USDEUR_BKT"));
  EXPECT_TRUE(BasketSec("USDEURBASKET"));
  // Basket detection looks at upper-case suffixes only; the lower-case form is not a basket.
  EXPECT_FALSE(BasketSec("usdeur_bkt"));
  testing::Sandbox box;
  // FixedSec needs a config, here one backed by a file in a temporary sandbox.
  TQDSConfig config(box.Path("qds.xml"), nullptr);
  EXPECT_EQ(FixedSec("USDEUR_BKT", &config), TFixedSec::fsBasket);
  EXPECT_EQ(FixedSec("TARVOINDEXCF", &config), TFixedSec::fsIndex);
  EXPECT_EQ(FixedSec("RGBI", &config), TFixedSec::fsIndex);
  EXPECT_EQ(FixedSec("SBER", &config), TFixedSec::fsUnknown);
}

// --- keys -----------------------------------------------------------------------------------

TEST_F(KeysTest, OneKeyPerSecuritySharedByItsUsers) {
  // Jobs are recorded so no view made in this test is fetched.
  Start(true);
  User &a = NewUser("A"), &b = NewUser("B");
  TSecKey* k1 = c->GetKey(&a, "TQBR", "SBER");
  // A lower-case board still finds the same key, since the board is normalised before lookup.
  TSecKey* k2 = c->GetKey(&b, "tqbr", "SBER");
  ASSERT_EQ(k1, k2);
  // Before any structure is loaded a board-and-code key stays in sksBSKey.
  EXPECT_EQ(k1->State(), TSecKeyState::sksBSKey);
  EXPECT_EQ(k1->Users().size(), 2u);
  // Asking again with a user that already holds the key leaves the user count at two.
  c->GetKey(&a, "TQBR", "SBER");  // a user is added once
  EXPECT_EQ(k1->Users().size(), 2u);
  c->ReleaseKey(&a, k1);
  EXPECT_FALSE(c->KeyIsDead(k1));
  // The key dies only when its last user releases it; one release out of two keeps it alive.
  c->ReleaseKey(&b, k1);
  EXPECT_TRUE(c->KeyIsDead(k1));
  // Once the only unresolved key is gone its sublist is removed, leaving the Unresolved registry
  // empty.
  EXPECT_TRUE(c->Registries().Unresolved.empty()) << "an empty sublist leaves";

  // The basket's two codes name one key, and basket views are shared.
  const TQDSMarket basket{10, std::string("basket"), {}};
  TSecKey* long_ = c->GetKey(&a, basket, "USDEURBASKET", "BKT");
  TSecKey* short_ = c->GetKey(&b, basket, "USDEUR_BKT", "BKT");
  EXPECT_EQ(long_, short_);
  EXPECT_EQ(long_->Specs(), TSecKeySpecs::skBasket);
  EXPECT_EQ(long_->State(), TSecKeyState::sksMBSKey);
  // A lookup by the short code finds the key created with the long code.
  EXPECT_EQ(c->KeyExists(SecKeyOf(basket, "BKT", "USDEUR_BKT")), long_);

  // Bad codes give unregistered corrupt keys.
  for (const char* code : {"", "\xD0\xB0\xD0\xB1", "_X", "-1"}) {
    SCOPED_TRACE(code);
    TSecKey* bad = c->GetKey(&a, "TQBR", code);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->State(), TSecKeyState::sksCorrupt);
    EXPECT_TRUE(bad->BadCode());
    EXPECT_EQ(c->Registries().FindUnresolved("TQBR", code), nullptr);
    // Corrupt keys are never registered, so a second request for the same code returns a different
    // object.
    EXPECT_NE(c->GetKey(&b, "TQBR", code), bad) << "never found again";
  }
  // The basket key is still alive here, so index 0 exists; index 99 is past the end and raises
  // EQDSException with the text checked below.
  EXPECT_NO_THROW(c->FlattenKeys().Get(0));
  try {
    c->FlattenKeys().Get(99);
    ADD_FAILURE() << "no error";
  } catch (const EQDSException& e) {
    EXPECT_STREQ(e.what(), "Got no security key at 99");
  }
  // A released key is gone; asking again gives a new key.
  c->ReleaseKey(&a, long_);
  c->ReleaseKey(&b, long_);
  EXPECT_TRUE(c->KeyIsDead(long_));
  // After both releases a lookup by the long code finds nothing.
  EXPECT_EQ(c->KeyExists(SecKeyOf(basket, "BKT", "USDEURBASKET")), nullptr);
}

TEST_F(KeysTest, ABoardKeyIsResolvedWhenTheStructureComes) {
  Start(true);
  User &a = NewUser("A"), &b = NewUser("B");
  // Two users share the SBER key and A also holds a key on a board the built-in index lacks.
  TSecKey* old = c->GetKey(&a, "TQBR", "SBER");
  c->GetKey(&b, "TQBR", "SBER");
  TSecKey* unknown = c->GetKey(&a, "NOSUCH", "SBER");
  // Both users report the old key as current, as a real user would while waiting for resolution.
  a.key = b.key = old;
  LoadStructure();
  // Each user is told exactly once, and both get the same resolved key.
  ASSERT_EQ(a.resolved.size(), 1u);
  ASSERT_EQ(b.resolved.size(), 1u);
  TSecKey* key = a.resolved[0];
  EXPECT_EQ(b.resolved[0], key);
  EXPECT_EQ(key->State(), TSecKeyState::sksMBSKey);
  EXPECT_EQ(VarToStr(key->Market().Id), "1");
  EXPECT_EQ(VarToStr(key->Market().Name), "shares");
  // The resolved key keeps exactly the two real users.
  EXPECT_EQ(key->Users().size(), 2u) << "the dummy holder let go";
  // The pre-structure key dies once every user has moved to the resolved key.
  EXPECT_TRUE(c->KeyIsDead(old));
  EXPECT_EQ(c->KeyExists(SecKeyOf(key->Market(), "TQBR", "SBER")), key);
  // A board the structure does not know stays as it was, and nobody hears.
  EXPECT_FALSE(c->KeyIsDead(unknown));
  // Nothing at all reaches A's update list: neither resolution nor the unknown board produce a
  // key-update notice.
  EXPECT_TRUE(a.updates.empty());
}

// Each block opens its own engine scope; the client is started inside it so the engine decides how
// single-board codes are treated.
TEST_F(KeysTest, SingleBoardKeysResolveOnCommodityAndNotOnCurrency) {
  {
    EngineScope commodity(TQDSTEID::eiCommodity);
    Start(true);
    User& a = NewUser("A");
    // With only a code, the commodity engine makes an sksSKey with the board "Single board" and
    // FOCM specs.
    TSecKey* old = c->GetKey(&a, "SILV-12.26");
    ASSERT_EQ(old->State(), TSecKeyState::sksSKey);
    EXPECT_EQ(old->SecBoard(), "Single board");
    EXPECT_EQ(old->Specs(), TSecKeySpecs::skFOCM);
    LoadStructure();
    ASSERT_EQ(a.resolved.size(), 1u);
    EXPECT_EQ(a.resolved[0]->SecBoard(), "FOCM");
    EXPECT_EQ(VarToStr(a.resolved[0]->Market().Id), "18");
    EXPECT_TRUE(c->KeyIsDead(old));
    // With the structure known, a code gives the resolved key at once.
    User& b = NewUser("B");
    EXPECT_EQ(c->GetKey(&b, "SILV-12.26"), a.resolved[0]);
    // The first client is stopped inside the block: the next Start would otherwise replace it
    // without Terminate and Shutdown.
    Stop();
  }
  {
    EngineScope currency(TQDSTEID::eiCurrency);
    Start(true);
    User& a = NewUser("A");
    TSecKey* key = c->GetKey(&a, "USD000UTSTOM");
    LoadStructure();
    // The currency engine does not resolve the code: no resolution notice, a single
    // kurCouldntResolve update, and the key stays alive.
    EXPECT_TRUE(a.resolved.empty());
    EXPECT_EQ(a.updates, std::vector<TKeyUpdateReason>{TKeyUpdateReason::kurCouldntResolve});
    EXPECT_FALSE(c->KeyIsDead(key));
    // Asking by code now reaches the caller as an error.
    EXPECT_THROW(c->GetKey(&a, "USD000UTSTOM"), EQDSException);
  }
}

// Checks that resolution and freeing passes survive users that release keys from inside the
// notices those passes send.
TEST_F(KeysTest, UsersThatReleaseKeysWhileTheyAreTold) {
  Start(true);
  User &a = NewUser("A"), &b = NewUser("B"), &other = NewUser("Other");
  TSecKey* old = c->GetKey(&a, "TQBR", "SBER");
  c->GetKey(&b, "TQBR", "SBER");
  // A holds SBER and GAZP; Other also holds GAZP, so the GAZP key outlives A's release.
  TSecKey* second = c->GetKey(&a, "TQBR", "GAZP");
  c->GetKey(&other, "TQBR", "GAZP");
  // A resolved, it lets go of the old key, of the new one and of GAZP
  // before the pass gets to them.
  a.onResolved = [&](TSecKey* NewKey) {
    // These releases run while the resolution pass is still walking the users, including the key
    // the pass has just handed out.
    c->ReleaseKey(&a, old);
    c->ReleaseKey(&a, NewKey);
    c->ReleaseKey(&a, second);
  };
  // Told that a key is freed, B lets go of everything it holds.
  b.onUpdated = [&](TKeyUpdateReason R) {
    // Walking from the highest index down means each release removes an entry the loop has already
    // passed, so lower indices still point at unvisited keys.
    if (R == TKeyUpdateReason::kurFree)
      for (int i = c->FlattenKeys().Count(); i-- > 0;) c->ReleaseKey(&b, c->FlattenKeys().Get(i));
  };
  LoadStructure();
  EXPECT_TRUE(c->KeyIsDead(old));
  // GAZP's unresolved key was left by A; Other moved to the resolved one.
  ASSERT_EQ(other.resolved.size(), 1u);
  // A dropped the unresolved GAZP key and Other moved away from it, so it is dead even though it
  // was never freed directly by Other.
  EXPECT_TRUE(c->KeyIsDead(second));
  // After the pass no surviving key is obsolete, none is held by A, and the dummy holder has let
  // go of every key.
  for (int i = 0; i < c->FlattenKeys().Count(); ++i) {
    TSecKey* k = c->FlattenKeys().Get(i);
    EXPECT_FALSE(k->Obsolete());
    EXPECT_FALSE(k->HasUser(&a));
    EXPECT_FALSE(k->HasUser(c->DummyKeyHolder()));
  }
  // B was moved to the resolved SBER key; freeing it tells B, who lets go
  // of everything from inside the notice.
  ASSERT_EQ(b.resolved.size(), 1u);
  TSecKey* sber = b.resolved[0];
  User& d = NewUser("D");
  // D joins so the key survives B's release and is freed only by D's release.
  c->GetKey(&d, sber);
  c->ReleaseKey(&b, sber);
  c->ReleaseKey(&d, sber);
  EXPECT_TRUE(c->KeyIsDead(sber));
}

// A posted mpGoneOffline reaches the users of every key: A on SBER and B on GAZP each get exactly
// one kurDistress.
TEST_F(KeysTest, KeyPassesReachEveryUser) {
  Start(true);
  User &a = NewUser("A"), &b = NewUser("B");
  TSecKey* k = c->GetKey(&a, "TQBR", "SBER");
  c->GetKey(&b, "TQBR", "GAZP");
  c->PostMessage(TQDSMessageParam::mpGoneOffline, 0, 0);
  // Pump waits until the main thread has handled the message before the users are checked.
  ASSERT_TRUE(Pump([&] { return c->Count(TQDSMessageParam::mpGoneOffline) > 0; }));
  EXPECT_EQ(a.updates, std::vector<TKeyUpdateReason>{TKeyUpdateReason::kurDistress});
  EXPECT_EQ(b.updates, std::vector<TKeyUpdateReason>{TKeyUpdateReason::kurDistress});
  // Subscribers with a view count as online.
  EXPECT_EQ(c->OnlineCount(), 0);
  // With jobs recorded, GetSecInfo makes the view without fetching it.
  TSeccodeSpecificWebView* view = k->GetSecInfo("test");
  ASSERT_NE(view, nullptr);
  a.view = view;
  EXPECT_EQ(c->OnlineCount(), 1);
  // Decimals tell the users once per change.
  k->SetDecimals(2);
  k->SetDecimals(2);
  // Two updates in all: the earlier kurDistress plus one for the decimals, since setting 2 a
  // second time sends nothing.
  EXPECT_EQ(a.updates.size(), 2u);
}

// --- views ----------------------------------------------------------------------------------

// A security view whose cache use and loading state a test sets.
class TestView : public TChunkedSeccodeSpecificWebView {
 public:
  // A chunked security view whose cache use, states, date, start, originality and offline flag the
  // tests set directly, and whose restarts and volume translations it records.
  TestView(TWebClient* Owner, void* Data, TSecKey* Key)
      : TChunkedSeccodeSpecificWebView(Owner, Data, Key) {}
  // A class name of its own keeps this view distinct from the base class in lookups and cache
  // names.
  std::string ClassName() const override { return "TTestView"; }
  // The cache use a test chose; cuNoCache unless changed.
  TCacheUse GetUsesCache() const override { return use; }
  void Mark(TWebEntityState S) { AddViewState(S); }
  void SetLastDate(double D) { fLastDateTime = D; }
  void SetCreatedOffline(bool V) { fCreatedOffline = V; }
  void SetStart(int V) { fStart = V; }
  // Reads the originality set, changes only the partial-loading flag and writes it back, so other
  // flags are kept.
  void SetPartial(bool V) {
    TEntityOriginality o = EntityOriginality();
    if (V)
      o.Include(TEntityOriginalityItem::oPartialLoading);
    else
      o.Exclude(TEntityOriginalityItem::oPartialLoading);
    SetEntityOriginality(o);
  }
  // Counts each restart and sends the page start back to 0, as a restart from the first page
  // would.
  void RestartURL() override {
    ++restarts;
    fStart = 0;
  }
  // Records the method and price value of every translation instead of translating, so tests can
  // see how often it was asked for.
  void TranslateVolumes(TVolumeTranslationMethod Method, double PriceValue) override {
    translated.emplace_back(Method, PriceValue);
  }
  TCacheUse use = TCacheUse::cuNoCache;
  int restarts = 0;
  std::vector<std::pair<TVolumeTranslationMethod, double>> translated;
};

// A subscriber whose view cannot be asked for.
class BrokenUser : public User {
 public:
  using User::User;
  // Any attempt to read this user's view throws, which the update pass must cope with.
  TCachedWebView* CurrentView() override { throw EQDSException("gone"); }
};

// Checks when GetViewEx queues a download for an existing view and when it tells a new listener
// that loading already succeeded, for every mix of cache use, cache state, download state, date
// and offline creation.
TEST_F(KeysTest, GetViewExNeedsLoadingRules) {
  Start(true);
  User& a = NewUser("A");
  TSecKey* key = c->GetKey(&a, "TQBR", "SBER");
  // The client must be online, since an existing view is queued only when the client is online.
  ASSERT_TRUE(c->GetOnline(true)) << "an existing view is queued only for an online client";
  // The whole-day part of the current time; rows set the view's last date to today or to the day
  // before.
  const double today = std::floor(c->Now());
  enum Cached { no, yes };
  enum Loaded { fresh, downloaded };
  enum Date { past, now };
  struct Case {
    TCacheUse use;
    Cached cached;
    Loaded loaded;
    Date date;
    bool offline;
    bool queued;
    bool success;  // listeners hear qdseLoadingSuccess
  };
  using U = TCacheUse;
  // Reading the rows: cuNoCache always queues and never reports success; cuStatic reports success
  // once cached or downloaded and skips the queue only when downloaded and not created offline;
  // cuDynamic never reports success and skips the queue only when cached, downloaded, dated today
  // and not created offline.
  const Case cases[] = {
      {U::cuNoCache, yes, downloaded, now, false, true, false},
      {U::cuNoCache, no, fresh, past, false, true, false},
      {U::cuStatic, no, fresh, past, false, true, false},
      {U::cuStatic, yes, fresh, past, false, true, true},
      {U::cuStatic, no, downloaded, past, false, false, true},
      {U::cuStatic, yes, downloaded, past, false, false, true},
      {U::cuStatic, yes, downloaded, past, true, true, true},  // created offline
      {U::cuDynamic, no, downloaded, now, false, true, false},
      {U::cuDynamic, yes, fresh, now, false, true, false},
      {U::cuDynamic, yes, downloaded, past, false, true, false},
      {U::cuDynamic, yes, downloaded, now, false, false, false},
      {U::cuDynamic, yes, downloaded, now, true, true, false},
  };
  int row = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(row++);
    User listener("L");
    // The first call creates the view without a listener; its own recorded job is cleared below so
    // only the second call is counted.
    auto* view = static_cast<TestView*>(
        c->GetViewEx("first", key, true, nullptr, SecViewClassOf<TestView>(), nullptr));
    ASSERT_NE(view, nullptr);
    view->use = t.use;
    if (t.cached) view->Mark(TWebEntityState::wesLoadedFromCache);
    if (t.loaded == downloaded) view->Mark(TWebEntityState::wesDownloaded);
    view->SetLastDate(t.date == now ? today : today - 1);
    view->SetCreatedOffline(t.offline);
    c->jobs.clear();
    // The second call must return the same view and decide about queueing and the success notice
    // for the listener.
    auto* again = c->GetViewEx("again", key, true, &listener, SecViewClassOf<TestView>(), nullptr);
    EXPECT_EQ(again, view);
    EXPECT_EQ(c->jobs.size(), t.queued ? 1u : 0u);
    if (!c->jobs.empty()) {
      EXPECT_EQ(c->jobs[0].reason, "again");
    }
    const bool heard = std::count(listener.events.begin(), listener.events.end(),
                                  TQDSEntityEvent::qdseLoadingSuccess) > 0;
    EXPECT_EQ(heard, t.success);
    // Whatever the row, the second call clears the created-offline flag.
    EXPECT_FALSE(view->CreatedOffline());
    // The listener is a local that dies each iteration, so it is removed before the view is freed;
    // freeing lets the next row create a fresh view.
    view->RemoveEventListener(&listener);
    TWebEntity::Free(view);
  }
  // Without creating, nothing is queued and nothing made.
  c->jobs.clear();
  // With create false and the last view freed there is nothing to return, and no job is queued.
  EXPECT_EQ(c->GetViewEx("look", key, false, nullptr, SecViewClassOf<TestView>(), nullptr),
            nullptr);
  EXPECT_TRUE(c->jobs.empty());
}

// Checks the request address of each kind of security view for a code, a board and the
// USE_BOARDGROUPS setting in force when the view is made.
TEST_F(KeysTest, Addresses) {
  Start(true);
  LoadStructure();
  User& a = NewUser("A");
  const TQDSMarket shares{1, std::string("shares"), {}};
  enum What { info, borders, dates, marketDates };
  struct Case {
    const char* code;
    const char* board;
    bool groups;  // USE_BOARDGROUPS when the view is made
    What what;
    const char* address;  // after the host; nullptr: none
  };
  // Every character of "AB-1" is percent-encoded, not only the "-", both in the description path
  // and in the history path.
  const Case cases[] = {
      {"SBER", "TQBR", true, info, "/qds/securities/SBER.json?lang=en&qds.version=1&qds.meta=on"},
      {"AB-1", "TQBR", true, info,
       "/qds/securities/%41%42%2D%31.json?lang=en&qds.version=1&qds.meta=on"},
      {"XYZ", "DEPZ", true, info, nullptr},  // a forbidden board
      {"SBER", "TQBR", true, borders,
       "/qds/engines/stock/markets/shares/boardgroups/57/securities/SBER/"
       "candleborders.json?qds.version=1&qds.meta=on&qds.only=borders"},
      {"SBER", "TQBR", true, dates,
       "/qds/history/engines/stock/markets/shares/boardgroups/57/securities/SBER/"
       "dates.json?qds.version=1&qds.meta=on"},
      {"SBER", "TQBR", true, marketDates,
       "/qds/history/engines/stock/markets/shares/dates.json?qds.version=1&qds.meta=on"},
      {"GAZP", "SMAL", true, borders,
       "/qds/engines/stock/markets/shares/boardgroups/59/securities/GAZP/"
       "candleborders.json?qds.version=1&qds.meta=on&qds.only=borders"},
      {"GAZP", "TQBR", false, borders,
       "/qds/engines/stock/markets/shares/boards/TQBR/securities/GAZP/"
       "candleborders.json?qds.version=1&qds.meta=on&qds.only=borders"},
      {"GAZP", "TQBR", false, dates,
       "/qds/history/engines/stock/markets/shares/boards/TQBR/securities/GAZP/"
       "dates.json?qds.version=1&qds.meta=on"},
      {"AB-1", "TQBR", false, dates,
       "/qds/history/engines/stock/markets/shares/boards/TQBR/securities/%41%42%2D%31/"
       "dates.json?qds.version=1&qds.meta=on"},
  };
  // USE_BOARDGROUPS is read when the view is built: with it the path names a board group, without
  // it the board itself.
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.code) + " " + t.board + " " + std::to_string(t.what));
    USE_BOARDGROUPS = t.groups;
    TSecKey* key = c->GetKey(&a, shares, t.code, t.board);
    ASSERT_EQ(key->State(), TSecKeyState::sksMBSKey);
    TSeccodeSpecificWebView* view = t.what == info      ? key->GetSecInfo("t")
                                    : t.what == borders ? key->GetBorders("t")
                                    : t.what == dates   ? key->GetHistDates("t")
                                                        : key->GetMktDates("t");
    // A null address in the table means the view has no GET address, which Address reports as
    // "(none)".
    EXPECT_EQ(Address(view), t.address ? "127.0.0.1" + std::string(t.address) : "(none)");
    // Releasing the only user kills the key, so the next row gets a new key and builds its views
    // with the new setting.
    c->ReleaseKey(&a, key);  // the next case makes its views anew
  }
  // The key learns its board group from the structure.
  TSecKey* sber = c->GetKey(&a, shares, "SBER", "TQBR");
  // UpdateAllKeyProperties copies the board group from the loaded structure into the key's market.
  c->UpdateAllKeyProperties();
  EXPECT_EQ(VarToStr(sber->Market().BoardGroup), "57");
}

// A single-board currency code without a structure has no address and reports nothing; after the
// structure arrives and still cannot place it, a structure problem is posted and shown in a
// dialog.
TEST_F(KeysTest, ASingleBoardKeyThatCannotResolvePostsAStructureProblem) {
  EngineScope currency(TQDSTEID::eiCurrency);
  Start(true);
  User& a = NewUser("A");
  TSecKey* key = c->GetKey(&a, "USD000UTSTOM");  // no structure yet
  ASSERT_EQ(key->State(), TSecKeyState::sksSKey);
  TSeccodeSpecificWebView* info = key->GetSecInfo("t");
  EXPECT_EQ(Address(info), "(none)");
  // Fifty units of pumping give any stray mpStructureProblem time to show up before the count is
  // checked.
  PumpFor(50);
  EXPECT_EQ(c->Count(TQDSMessageParam::mpStructureProblem), 0) << "no structure: nothing to report";
  LoadStructure();
  // The dialog's answer is scripted before the problem can be shown, since the dialog is raised
  // from the main thread during Pump.
  dialogs->Append("IDCLOSE");
  EXPECT_EQ(Address(info), "(none)");
  ASSERT_TRUE(Pump([&] { return c->Count(TQDSMessageParam::mpStructureProblem) > 0; }));
  ASSERT_TRUE(Pump([&] { return !dialogs->Calls().empty(); }));
  EXPECT_EQ(dialogs->Calls()[0].MainInstruction,
            "Could not findout Trade Engine for \"MDS\" market and \"Single board\" board");
}

// Checks which subscribers' views the mpCheckUpdates pass queues and which partially loaded views
// it restarts from the first page.
TEST_F(KeysTest, TheUpdatePassRestartsLongPagedViewsFromTheirFirstPage) {
  Start(true);
  LoadStructure();
  const TQDSMarket shares{1, std::string("shares"), {}};
  struct Case {
    bool partial;
    int start;
    bool alternative;
    bool queued;
    bool restarted;
  };
  // Rows by partial, start and alternative loading: a partial view at start 6 is queued and
  // restarted while one at start 5 is only queued; an alternative partial view at start 60 is left
  // alone, at start 0 it is queued; a complete view at 60 is queued without restart.
  const Case cases[] = {
      {true, 5, false, true, false},   {true, 6, false, true, true}, {true, 60, true, false, false},
      {false, 60, false, true, false}, {true, 0, true, true, false},
  };
  int row = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(row++);
    User& u = NewUser("U");
    TSecKey* key = c->GetKey(&u, shares, "SBER", "TQBR");
    auto* view = static_cast<TestView*>(
        c->GetViewEx("t", key, true, nullptr, SecViewClassOf<TestView>(), nullptr));
    view->SetPartial(t.partial);
    view->SetStart(t.start);
    view->SetAlternativeLoadingProcess(t.alternative);
    // The pass looks at each subscriber's current view, so the user must report this one.
    u.view = view;
    c->jobs.clear();
    const int before = c->Count(TQDSMessageParam::mpCheckUpdates);
    c->PostMessage(TQDSMessageParam::mpCheckUpdates, 0, 0);
    ASSERT_TRUE(Pump([&] { return c->Count(TQDSMessageParam::mpCheckUpdates) > before; }));
    // Only this view's non-interactive job with the pass's reason counts, so jobs for other views
    // of the key are ignored.
    const auto queued = std::count_if(c->jobs.begin(), c->jobs.end(), [&](const auto& j) {
      return j.entity == view && j.reason == "Update for all keys" && !j.interactive;
    });
    EXPECT_EQ(queued, t.queued ? 1 : 0);
    EXPECT_EQ(view->restarts, t.restarted ? 1 : 0);
    // The view is unset before releasing so the dead key leaves no user pointing at its view.
    u.view = nullptr;
    c->ReleaseKey(&u, key);
    EXPECT_TRUE(c->KeyIsDead(key));
  }
  // A subscriber whose view cannot be asked for leaves the key.
  auto broken = std::make_unique<BrokenUser>("Broken");
  User& keep = NewUser("Keep");
  TSecKey* key = c->GetKey(&keep, shares, "SBER", "TQBR");
  c->GetKey(broken.get(), key);
  // CurrentView throws for the broken user; the pass drops that user from the key and keeps the
  // other.
  c->UpdateAllSubscribers();
  EXPECT_FALSE(key->HasUser(broken.get()));
  EXPECT_TRUE(key->HasUser(&keep));
}

// --- against the simulator -------------------------------------------------------------------

TEST_F(KeysTest, ListenersAskingDuringTheFetchShareOneRequest) {
  // Jobs are not recorded here, so views are really fetched from the simulator.
  Start();
  LoadStructure();
  const std::string path = "/qds/securities/GAZP.json";
  // The first request for this path stalls its headers, holding the fetch open while more
  // listeners ask for the view.
  sim->SetFault(path, {testing::QdsFault::StallHeaders, 1, {}, 10s});
  User& u = NewUser("U");
  const TQDSMarket shares{1, std::string("shares"), {}};
  TSecKey* key = c->GetKey(&u, shares, "GAZP", "TQBR");
  TSeccodeSpecificWebView* first =
      c->GetViewEx("L0", key, true, &u, SecViewClassOf<TSecInfo>(), nullptr);
  // Waits until the simulator has seen exactly one request, so the loop below runs while that
  // fetch is in flight.
  ASSERT_TRUE(Pump([&] { return sim->Requests(path).size() == 1; }, 10000));
  std::vector<std::unique_ptr<User>> listeners;
  for (int i = 0; i < 10; ++i) {
    listeners.push_back(std::make_unique<User>("L" + std::to_string(i)));
    EXPECT_EQ(
        c->GetViewEx("L", key, true, listeners.back().get(), SecViewClassOf<TSecInfo>(), nullptr),
        first);
  }
  // Once the stall is released, every listener that joined mid-fetch must hear the success.
  sim->ReleaseStalls();
  const auto heard = [](const User& l) {
    return std::count(l.events.begin(), l.events.end(), TQDSEntityEvent::qdseLoadingSuccess) > 0;
  };
  ASSERT_TRUE(Pump(
      [&] {
        return std::all_of(listeners.begin(), listeners.end(), [&](auto& l) { return heard(*l); });
      },
      10000));
  // Extra time lets any second request reach the simulator before the count is checked.
  PumpFor(200);
  EXPECT_EQ(sim->Requests(path).size(), 1u);
  // The description lists three boards: each is announced.
  ASSERT_EQ(c->added.size(), 3u);
  std::set<std::string> boards;
  for (const auto& [record, decimals] : c->added) {
    boards.insert(VarToStr(record.SecBoard));
    EXPECT_EQ(VarToStr(record.SecCode), "GAZP");
    EXPECT_EQ(VarToStr(record.Market.Name), "shares");
    EXPECT_EQ(decimals, 2);
  }
  EXPECT_EQ(boards, (std::set<std::string>{"TQBR", "SMAL", "SPEQ"}));
  auto* info = dynamic_cast<TSecInfo*>(first);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(VarToStr(info->GetValue("SHORTNAME")),
            "\xD0\x93\xD0\xB0\xD0\xB7\xD0\xBF\xD1\x80\xD0\xBE\xD0\xBC");
  EXPECT_EQ(info->GetDecimals("SMAL", "1"), 2);
  // A board the description does not list gives -1 decimals.
  EXPECT_EQ(info->GetDecimals("NONE", ""), -1);
  // The listeners are owned by the local vector, so they are removed from the view before the
  // vector destroys them.
  for (auto& l : listeners) first->RemoveEventListener(l.get());
}

// Frees a key while a worker is still waiting on its view's request and checks the old view is
// freed only after the worker lets go.
TEST_F(KeysTest, FreeingAKeyWhoseViewAWorkerHolds) {
  Start();
  LoadStructure();
  const std::string path = "/qds/securities/LKOH.json";
  // The stall keeps the worker holding the view while the key is released.
  sim->SetFault(path, {testing::QdsFault::StallHeaders, 1, {}, 10s});
  User& u = NewUser("U");
  const TQDSMarket shares{1, std::string("shares"), {}};
  TSecKey* key = c->GetKey(&u, shares, "LKOH", "TQBR");
  TSeccodeSpecificWebView* info =
      c->GetViewEx("t", key, true, &u, SecViewClassOf<TSecInfo>(), nullptr);
  ASSERT_TRUE(Pump([&] { return sim->Requests(path).size() == 1; }, 10000));
  // The only user stops listening and releases the key, so the key dies with the request still
  // outstanding.
  info->RemoveEventListener(&u);
  c->ReleaseKey(&u, key);
  EXPECT_TRUE(c->KeyIsDead(key));
  // The dead key is no longer registered under its security.
  EXPECT_EQ(c->KeyExists(SecKeyOf(shares, "TQBR", "LKOH")), nullptr);
  // A new key of the same security is a fresh one, with a view of its own.
  User& v = NewUser("V");
  TSecKey* fresh = c->GetKey(&v, shares, "LKOH", "TQBR");
  EXPECT_NE(fresh, key);
  sim->ReleaseStalls();
  // The worker lets go of the old view, which is then freed.
  EXPECT_TRUE(Pump([&] { return !c->ValidEntity(info); }, 10000));
  PumpFor(100);
  // The fresh key builds its own description view instead of reusing the freed one.
  ASSERT_NE(fresh->GetSecInfo("t"), info);
}

// Loads the description, candle borders and history dates of one security from the simulator and
// reads values back from each.
TEST_F(KeysTest, DescriptionBordersAndDatesFromTheService) {
  Start();
  LoadStructure();
  User& u = NewUser("U");
  const TQDSMarket shares{1, std::string("shares"), {}};
  TSecKey* key = c->GetKey(&u, shares, "AB-1", "TQBR");
  // Waits for the view to reach the downloaded state, up to the given Pump limit.
  const auto loaded = [&](TSeccodeSpecificWebView* v) {
    return Pump([&] { return v->State().Contains(TWebEntityState::wesDownloaded); }, 10000);
  };
  auto* info = dynamic_cast<TSecInfo*>(
      c->GetViewEx("t", key, true, &u, SecViewClassOf<TSecInfo>(), nullptr));
  ASSERT_TRUE(loaded(info));
  EXPECT_EQ(VarToStr(info->GetValue("SECID")), "AB-1");
  // The simulator lists the request under the decoded path, while the raw target still carries the
  // fully encoded code.
  ASSERT_FALSE(sim->Requests("/qds/securities/AB-1.json").empty());
  EXPECT_NE(sim->Requests("/qds/securities/AB-1.json")[0].target.find("%41%42%2D%31"),
            std::string::npos);

  auto* borders = dynamic_cast<TChartBordersDirectory*>(key->GetBorders("t"));
  ASSERT_NE(borders, nullptr);
  // Borders are not fetched on their own, so the download is queued by hand.
  c->AddDownloadJob("t", borders, true);
  ASSERT_TRUE(loaded(borders));
  // The key's users hear the borders' events.
  ASSERT_TRUE(Pump([&] {
    return std::count(u.events.begin(), u.events.end(), TQDSEntityEvent::qdseLoadingSuccess) > 1;
  }));
  // Indexes 0 and 1 of the daily interval give two values that differ; an interval the directory
  // lacks gives an empty variant.
  const TQDSVariant begin = c->GetBorders("t", key, TChartInterval::ciDays, 0);
  const TQDSVariant end = c->GetBorders("t", key, TChartInterval::ciDays, 1);
  EXPECT_FALSE(std::holds_alternative<std::monostate>(begin));
  EXPECT_FALSE(std::holds_alternative<std::monostate>(end));
  EXPECT_NE(VarToStr(begin), VarToStr(end));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      c->GetBorders("t", key, TChartInterval::ci5Minutes, 0)))
      << "an interval the directory does not list";
  EXPECT_FALSE(borders->LoadingNeeded()) << "no candle view uses the borders";

  auto* dates = dynamic_cast<THistDatesDirectory*>(key->GetHistDates("t"));
  auto* market = dynamic_cast<TMktHistDatesDirectory*>(key->GetMktDates("t"));
  ASSERT_TRUE(dates && market);
  c->AddDownloadJob("t", dates, true);
  c->AddDownloadJob("t", market, true);
  ASSERT_TRUE(loaded(dates));
  ASSERT_TRUE(loaded(market));
  EXPECT_FALSE(std::holds_alternative<std::monostate>(dates->GetTimes(0)));
  EXPECT_FALSE(std::holds_alternative<std::monostate>(market->GetTimes(1)));
  // The market directory gives times at indexes 0 and 1 but an empty variant at index 2.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(market->GetTimes(2)));
  // One market dates directory serves every security of the market.
  User& w = NewUser("W");
  TSecKey* other = c->GetKey(&w, shares, "VTBR", "TQBR");
  // Another security of the same market gets the same market dates directory but a history dates
  // directory of its own.
  EXPECT_EQ(other->GetMktDates("t"), market);
  EXPECT_NE(other->GetHistDates("t"), dates);
}

// The description's price value makes the key translate the volumes of its other views, here a
// candle view made before the description.
TEST_F(KeysTest, APriceValueInTheDescriptionTranslatesTheKeysCandleVolumes) {
  Start();
  LoadStructure();
  User& u = NewUser("U");
  const TQDSMarket futures{18, std::string("futures"), {}};
  TSecKey* key = c->GetKey(&u, futures, "SILVM6", "FOCM");
  EXPECT_EQ(key->Specs(), TSecKeySpecs::skFOCM) << "market 18 is a commodity market";
  // The candle view is made first and has no listener; the translation reaches it through the key.
  auto* candles = static_cast<TestView*>(
      c->GetViewEx("t", key, true, nullptr, SecViewClassOf<TestView>(), nullptr));
  auto* info = dynamic_cast<TSecInfo*>(
      c->GetViewEx("t", key, true, &u, SecViewClassOf<TSecInfo>(), nullptr));
  // The translation arrives once the description loads, with method vtFO and price value 10.
  ASSERT_TRUE(Pump([&] { return !candles->translated.empty(); }, 10000));
  EXPECT_EQ(candles->translated, (std::vector<std::pair<TVolumeTranslationMethod, double>>{
                                     {TVolumeTranslationMethod::vtFO, 10.0}}));
  EXPECT_EQ(info->SupposedMethod(), TVolumeTranslationMethod::vtFO);
  EXPECT_TRUE(info->GetFOLike());
  // The same value again changes nothing.
  info->SetPriceValue(10);
  // Zero does not translate either, so exactly one translation is recorded.
  info->SetPriceValue(0);
  EXPECT_EQ(candles->translated.size(), 1u);
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// After a restart every view of every key is fetched again, interactively,
// but only once some key was resolved.
TEST_F(KeysTest, ARestartRefreshesEveryViewOfEveryKey) {
  // Jobs are recorded so refresh jobs can be inspected instead of fetched.
  Start(true);
  User& a = NewUser("A");
  TSecKey* waiting = c->GetKey(&a, "TQBR", "GAZP");
  // A view on a key that is still unresolved at the first restart.
  waiting->GetSecInfo("t");
  // Collects the entities of "Key refresh" jobs and checks on the way that each was queued as
  // interactive.
  const auto refreshes = [&] {
    std::set<TWebEntity*> out;
    for (const auto& j : c->jobs)
      if (j.reason == "Key refresh") {
        EXPECT_TRUE(j.interactive);
        out.insert(j.entity);
      }
    return out;
  };
  // The first restart comes before any key is resolved, and no refresh job is queued.
  ASSERT_TRUE(c->Restart(false));
  ASSERT_TRUE(Pump([&] { return c->Count(TQDSMessageParam::mpRestarted) > 0; }, 10000));
  EXPECT_TRUE(refreshes().empty()) << "no key is resolved yet";

  LoadStructure();
  const TQDSMarket shares{1, std::string("shares"), {}};
  TSecKey* sber = c->GetKey(&a, shares, "SBER", "TQBR");
  TSeccodeSpecificWebView* info = sber->GetSecInfo("t");
  TSeccodeSpecificWebView* borders = sber->GetBorders("t");
  // Earlier jobs are cleared so only the second restart's jobs are collected.
  c->jobs.clear();
  ASSERT_TRUE(c->Restart(false));
  ASSERT_TRUE(Pump([&] { return c->Count(TQDSMessageParam::mpRestarted) > 1; }, 10000));
  const std::set<TWebEntity*> got = refreshes();
  // Both views of the resolved SBER key are refreshed.
  EXPECT_TRUE(got.count(info));
  EXPECT_TRUE(got.count(borders));
  // The board-only key (resolved with the structure) has its views refreshed too.
  TSecKey* gazp = c->GetKey(&a, shares, "GAZP", "TQBR");
  // Every entity of that key is among the refreshed views.
  for (TWebEntity* v : gazp->fEntities) EXPECT_TRUE(got.count(v)) << v->ClassName();
}

// The server-error dialogs tell key users while they are up and again when
// the user goes on.
TEST_F(KeysTest, ServerErrorDialogsTellKeyUsers) {
  // Checks that critical and authorization error dialogs send kurUpdated to key users while the
  // error flag is set, and again when the user chooses to continue.
  Start(true);
  LoadStructure();
  User& a = NewUser("A");
  const TQDSMarket shares{1, std::string("shares"), {}};
  c->GetKey(&a, shares, "SBER", "TQBR");
  // Holds the critical flag as read at each kurUpdated notice, in order.
  std::vector<bool> critical;  // the server error as each notice went out
  // Going offline meanwhile also tells them kurDistress; only kurUpdated counts here.
  a.onUpdated = [&](TKeyUpdateReason r) {
    if (r == TKeyUpdateReason::kurUpdated) critical.push_back(c->GetCriticalServerError());
  };
  struct Case {
    const char* name;
    TQDSMessageParam message;
    std::intptr_t flags;
    const char* answer;
    std::vector<bool> notices;
    bool errorAfter;
  };
  // Closing leaves the critical flag set after one notice; continuing sends a second notice with
  // the flag already cleared and ends with it cleared.
  const Case cases[] = {
      {"critical error, stop", TQDSMessageParam::mpCriticalError, 0, "IDCLOSE\n", {true}, true},
      {"authorization, stop", TQDSMessageParam::mpAuthProblems, 0, "IDCLOSE\n", {true}, true},
      {"authorization, continue",
       TQDSMessageParam::mpAuthProblems,
       0,
       "IDCONTINUE\n",
       {true, false},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Both flags are reset and the lists cleared so each row starts from the same state.
    c->SetCriticalServerError(false);
    c->SetRecoverableServerError(false);
    a.updates.clear();
    critical.clear();
    // The number of dialogs before posting, so each row checks exactly one new dialog.
    const std::size_t shown = dialogs->Calls().size();
    // The answer is scripted before posting, since the dialog opens while the message is handled.
    dialogs->Append(k.answer);
    const int before = c->Count(k.message);
    c->PostMessage(k.message, k.flags, 0);
    ASSERT_TRUE(Pump([&] { return c->Count(k.message) > before; }, 10000));
    ASSERT_EQ(dialogs->Calls().size(), shown + 1);
    EXPECT_EQ(critical, k.notices);
    EXPECT_EQ(c->GetCriticalServerError(), k.errorAfter);
  }
  // A recoverable error (bit 0) is the one set while its dialog is up.
  c->SetCriticalServerError(false);
  a.updates.clear();
  bool recoverable = false;
  int notices = 0;
  a.onUpdated = [&](TKeyUpdateReason r) {
    // Only the first notice is sampled, while the dialog is still up.
    if (r == TKeyUpdateReason::kurUpdated && ++notices == 1)
      recoverable = c->GetRecoverableServerError();
  };
  dialogs->Append("IDCLOSE\n");
  const int before = c->Count(TQDSMessageParam::mpCriticalError);
  // A flags value of 1 marks the error recoverable: the recoverable flag is set during the dialog,
  // the critical flag stays clear, and one notice is sent.
  c->PostMessage(TQDSMessageParam::mpCriticalError, 1, 0);
  ASSERT_TRUE(Pump([&] { return c->Count(TQDSMessageParam::mpCriticalError) > before; }, 10000));
  EXPECT_TRUE(recoverable);
  EXPECT_FALSE(c->GetCriticalServerError());
  EXPECT_EQ(notices, 1);
}

// Which listened view makes a borders or dates directory worth loading.
TEST_F(KeysTest, FirstBordersUserOfTheDirectories) {
  // Checks which listened view each directory counts as its first user, which in turn decides
  // LoadingNeeded.
  Start(true);
  LoadStructure();
  User& a = NewUser("A");
  User listener("L");
  const TQDSMarket shares{1, std::string("shares"), {}};
  TSecKey* key = c->GetKey(&a, shares, "SBER", "TQBR");
  auto* dates = dynamic_cast<THistDatesDirectory*>(key->GetHistDates("t"));
  auto* borders = dynamic_cast<TChartBordersDirectory*>(key->GetBorders("t"));
  ASSERT_TRUE(dates && borders);
  // With no views at all the dates directory has no user and needs no loading.
  EXPECT_EQ(dates->FirstBordersUser(), nullptr);
  EXPECT_FALSE(dates->LoadingNeeded());

  // A listened view of a derived class counts for neither directory.
  auto* derived = static_cast<TestView*>(
      c->GetViewEx("t", key, true, &listener, SecViewClassOf<TestView>(), nullptr));
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(dates->FirstBordersUser(), nullptr);
  EXPECT_EQ(borders->FirstBordersUser(), nullptr);

  // The dates count a view of exactly the base class once it is listened to.
  TSeccodeSpecificWebView* plain =
      c->GetViewEx("t", key, true, nullptr, SecViewClassOf<TSeccodeSpecificWebView>(), nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(dates->FirstBordersUser(), nullptr) << "nobody listens to it";
  plain->AddEventListener(&listener);
  EXPECT_EQ(dates->FirstBordersUser(), plain);
  EXPECT_TRUE(dates->LoadingNeeded());
  EXPECT_EQ(borders->FirstBordersUser(), nullptr) << "the borders serve candle views only";

  // The borders count a listened candle view, whatever its interval.
  TChartInterval hours = TChartInterval::ciHours;
  // The interval is passed as the last argument of GetViewEx; the borders directory counts a
  // listened candle view of any interval.
  TSeccodeSpecificWebView* chart =
      c->GetViewEx("t", key, true, nullptr, SecViewClassOf<TChartWebView>(), &hours);
  ASSERT_NE(chart, nullptr);
  EXPECT_FALSE(borders->LoadingNeeded()) << "nobody listens to the chart";
  chart->AddEventListener(&listener);
  EXPECT_EQ(borders->FirstBordersUser(), chart);
  EXPECT_TRUE(borders->LoadingNeeded());
  // Adding the chart does not change the dates directory's first user.
  EXPECT_EQ(dates->FirstBordersUser(), plain);

  // Once every listener is removed, neither directory needs loading.
  for (TSeccodeSpecificWebView* v : {static_cast<TSeccodeSpecificWebView*>(derived), plain, chart})
    v->RemoveEventListener(&listener);
  EXPECT_FALSE(borders->LoadingNeeded());
  EXPECT_FALSE(dates->LoadingNeeded());
}

// GetEmpty gives the directory's columns without rows and leaves its rows.
TEST_F(KeysTest, EmptyChunkOfADirectory) {
  // Checks that GetEmpty copies a directory's columns without rows and leaves the directory's own
  // rows untouched.
  Start();
  LoadStructure();
  User& u = NewUser("U");
  const TQDSMarket shares{1, std::string("shares"), {}};
  TSecKey* key = c->GetKey(&u, shares, "AB-1", "TQBR");
  auto* borders = dynamic_cast<TChartBordersDirectory*>(key->GetBorders("t"));
  auto* dates = dynamic_cast<THistDatesDirectory*>(key->GetHistDates("t"));
  ASSERT_TRUE(borders && dates);
  // Nothing loaded yet: no columns, no rows.
  const std::unique_ptr<TStructuredChunk> before = dates->GetEmpty();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->ColumnCount(), 0u);
  EXPECT_EQ(before->RowCount(), 0u);

  c->AddDownloadJob("t", borders, true);
  c->AddDownloadJob("t", dates, true);
  ASSERT_TRUE(Pump(
      [&] {
        return borders->State().Contains(TWebEntityState::wesDownloaded) &&
               dates->State().Contains(TWebEntityState::wesDownloaded);
      },
      10000));
  // Both directories are checked after loading: the empty chunk has the same mapping, row size and
  // column types as the loaded chunk, but no rows.
  for (TAbstractBordersDirectory* d : {static_cast<TAbstractBordersDirectory*>(borders),
                                       static_cast<TAbstractBordersDirectory*>(dates)}) {
    SCOPED_TRACE(d->ClassName());
    std::unique_ptr<TStructuredChunk> empty = d->GetEmpty();
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(d->Chunk(), nullptr);
    ASSERT_GT(d->Chunk()->RowCount(), 0u);
    EXPECT_EQ(empty->RowCount(), 0u);
    EXPECT_EQ(empty->Mapping(), d->Chunk()->Mapping());
    EXPECT_EQ(empty->RowSize(), d->Chunk()->RowSize());
    for (std::size_t i = 0; i < empty->ColumnCount(); ++i)
      EXPECT_EQ(empty->Column(i)->ColumnType(), d->Chunk()->Column(i)->ColumnType()) << i;
  }
  // The daily borders are still readable after GetEmpty, so taking the empty copy did not clear
  // the directory.
  EXPECT_FALSE(
      std::holds_alternative<std::monostate>(c->GetBorders("t", key, TChartInterval::ciDays, 0)))
      << "the directory keeps its rows";
}

}  // namespace
}  // namespace tarvo
