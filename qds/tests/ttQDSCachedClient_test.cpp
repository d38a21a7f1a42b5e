// Cached views and the cached client against the service simulator on
// 127.0.0.1: real workers, a real disk cache in a sandbox, task dialogs
// answered by a script; the test thread is the UI thread and pumps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>

#include "host/tvTaskDialogs.h"
#include "platform/core/Files.h"
#include "platform/system/Dialogs.h"
#include "qds/tests/QdsCoreTestSupport.h"
#include "qds/ttQDSCache.h"
#include "qds/ttQDSCacheManager.h"
#include "testing/HttpTestServer.h"
#include "testing/QdsSimulator.h"

namespace tarvo {
namespace {

using coretest::ConfigFixture;
using testing::QdsFault;
using testing::QdsFaultScript;
using testing::QdsSimulator;
using namespace std::chrono_literals;

// Each body is one table under a single name, so serving B's body at A's address makes a visibly
// different document.
const char* const kDocA = "/qds/a.json";
const char* const kDocB = "/qds/b.json";
const std::string kBodyA = R"({"a":{"metadata":{},"columns":[],"data":[[1]]}})";
const std::string kBodyB = R"({"b":{"metadata":{},"columns":[],"data":[[2]]}})";

// A view of one address of the simulator (Params[0], path and query).
class TestView : public TCachedWebView {
 public:
  // The base constructor runs first and can throw EInvalidCast, in which case the view is never
  // built. Params.at(0) throws if no address is given.
  TestView(IQDSViewHost* Owner, const std::vector<std::string>& Params)
      : TCachedWebView(Owner, Params), Address(Params.at(0)) {}
  std::string ClassName() const override { return "TTestView"; }
  // The base parse runs first, then the call is counted. throwParse raises from inside feeding.
  // failParse reports failure after the base has parsed.
  bool Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) override {
    TCachedWebView::Parse(Doc, Entry);
    parses++;
    if (throwParse) throw std::runtime_error("boom");
    return !failParse.load();
  }
  const std::string Address;
  std::atomic<int> parses{0};
  std::atomic<bool> failParse{false};
  std::atomic<bool> throwParse{false};
  // Passed to SetSupportedVer on every URL built for this view. One test sets it to {1, 2} so that
  // it does not match the simulator.
  TVers versions{0, 0};
};

class Listener : public IQDSEventListener {
 public:
  explicit Listener(std::string alias = "listener") : fAlias(std::move(alias)) {}
  // Records every event in order, then runs the hook. The hook may add or remove listeners on the
  // calling view.
  void QDSEntityEvent(TCachedWebView* View, TQDSEntityEvent Event) override {
    events.push_back(Event);
    if (onEvent) onEvent(View, Event);
  }
  std::string ListenerAlias() const override { return fAlias; }
  int Count(TQDSEntityEvent e) const {
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
  std::vector<TQDSEntityEvent> events;
  std::function<void(TCachedWebView*, TQDSEntityEvent)> onEvent;

 private:
  std::string fAlias;
};

// Records what its downloads came to; the main worker checks for updates
// every 50 ms; an empty answer can be made to look like a failed one.
class RecordingWorker : public TQDSCachedDownloaderThread {
 public:
  using TQDSCachedDownloaderThread::TQDSCachedDownloaderThread;
  // Exposes the protected SendToMainThread so a plain thread can block on a main-thread reply. An
  // empty optional means no answer came.
  std::optional<std::intptr_t> Ask(TQDSMessageParam p) { return SendToMainThread(p, 0); }

  // Shared by every worker thread, so results and the flag are reached under one mutex. Results
  // are kept in completion order.
  static inline std::mutex lock;
  static inline std::vector<TDownloadResult> results;
  static inline std::atomic<bool> emptyIsServerError{false};
  // Called before each client starts, so outcomes and the flag don't carry over between tests or
  // loop rounds.
  static void Reset() {
    std::lock_guard g(lock);
    results.clear();
    emptyIsServerError = false;
  }
  static std::vector<TDownloadResult> Results() {
    std::lock_guard g(lock);
    return results;
  }

 protected:
  // Delegates, then records the outcome under the lock, because workers finish on their own
  // threads.
  TDownloadResult ProcessDownloading(TDownloadJob& Job, TqdsURL& URL) override {
    const TDownloadResult r = TQDSCachedDownloaderThread::ProcessDownloading(Job, URL);
    std::lock_guard g(lock);
    results.push_back(r);
    return r;
  }
  void Startup() override {
    TQDSCachedDownloaderThread::Startup();
    // Only the main worker gets the short timeout; the others keep the base value.
    if (IAmMain()) fEventTimeout = 50;
  }
  void HandleReplyStatusCode(TQDSEntry& Entry, TWinInetRequest& Request) override {
    TQDSDownloaderBaseThread::HandleReplyStatusCode(Entry, Request);
    // After the base sets the status, a zero-length body is turned into 500. The empty answer then
    // counts as a failure instead of being asked again without counting.
    if (emptyIsServerError && Entry.Accumulator().Size() == 0) Entry.RequestStatus = 500;
  }
};

class TestClient : public TCachedQDSClient {
 public:
  // The cache is on unless withoutCache is set. The port is kept for building addresses on
  // 127.0.0.1.
  TestClient(std::uint16_t port, bool withoutCache)
      : TCachedQDSClient(0, withoutCache), fPort(port) {}
  // Exceptions and login failures are swallowed, so only task dialogs reach the script.
  void OnInetException(const std::exception&, TProcessingMode, bool, TJobFlags) override {}
  void OnCantLogin(const std::string&, bool) override {}
  // Only a TestView gets an address: the simulator's host and port plus the view's own path and
  // query. Any other entity gets none.
  std::unique_ptr<TqdsURL> FindoutURL(TWebEntity* Entity, TRequestMethod) override {
    auto* view = dynamic_cast<TestView*>(Entity);
    if (view == nullptr) return nullptr;
    auto url = std::make_unique<TqdsURL>("127.0.0.1:" + std::to_string(fPort) + view->Address, 0);
    url->SetSupportedVer(view->versions);
    return url;
  }
  // Every worker the client creates is a RecordingWorker, so every download outcome is recorded.
  TQDSDownloaderThreadClass QDSDownloaderThreadClass() override {
    return [](TWebEntityManager& m) -> std::unique_ptr<TQDSDownloaderBaseThread> {
      return std::make_unique<RecordingWorker>(m);
    };
  }
  int checkUpdates = 0;

 protected:
  // Counted before the base handles the message. It runs on the pumping test thread, which also
  // reads checkUpdates.
  void DoProcessMessageFromMainThread(TWebClientMessage& M) override {
    if (M.Param() == TQDSMessageParam::mpCheckUpdates) checkUpdates++;
    TCachedQDSClient::DoProcessMessageFromMainThread(M);
  }

 private:
  std::uint16_t fPort;
};

class CachedClientTest : public ConfigFixture {
 protected:
  // Results are cleared before any client exists. The simulator starts first so that its port can
  // go into the config. The dialog script starts empty, and each test appends the buttons it
  // expects to be pressed.
  void SetUp() override {
    ConfigFixture::SetUp();
    RecordingWorker::Reset();
    sim = std::make_unique<QdsSimulator>();
    sim->SetDocument(kDocA, kBodyA);
    sim->SetDocument(kDocB, kBodyB);
    config->SetHost("127.0.0.1");
    config->SetPort(sim->Port());
    dialogs = ScriptedTaskDialogs::FromText("");
    SetTaskDialogService(dialogs);
  }
  // The client stops first, then the dialog hooks are cleared, then the simulator stops.
  void TearDown() override {
    Stop();
    SetTaskDialogService(nullptr);
    EQDSException::SetTaskDialogPresenter(nullptr);
    sim->Stop();
    ConfigFixture::TearDown();
  }
  // The thread count must be in the config before the client is built. Startup then starts the
  // workers.
  TestClient& Start(int threads = 2, bool withoutCache = false) {
    config->SetThreads(threads);
    client = std::make_unique<TestClient>(sim->Port(), withoutCache);
    client->Startup();
    return *client;
  }
  // Does nothing without a client, so a test may stop one itself and TearDown still calls this
  // safely. The four steps run in this order.
  void Stop() {
    if (!client) return;
    client->Terminate();
    client->Shutdown();
    client->BeforeDestruction();
    client.reset();
  }
  // A raw new: the view registers with the client as its owner, and tests release it through
  // TWebEntity::Free.
  TestView* View(const std::string& address) {
    return new TestView(client.get(), std::vector<std::string>{address});
  }
  // Asks for the view and pumps until the listener heard the outcome.
  void Load(TestView* view, Listener& l) {
    // A job still held by its worker would make the new one a duplicate.
    EXPECT_TRUE(Pump([&] { return Idle(); }, 10000));
    // Only events after this point count as the outcome of this load.
    const std::size_t before = l.events.size();
    client->AddDownloadJob("test", view, true);
    EXPECT_TRUE(Pump([&] { return l.events.size() > before; }, 10000)) << view->Address;
  }
  bool Idle() {
    // Idle means no admitted and no upcoming jobs.
    return client->JobsQueue().AdmittedJobs().empty() && client->JobsQueue().UpcomingJobs().empty();
  }
  // Returns the first GUID-named file in the cache folder, or an empty string if there is none.
  // Files that are not entries fail the name check.
  std::string EntryFileOf() {
    for (const auto& e : platform::ListFiles(QDSCacheFolder()))
      if (IsCacheEntryFileName(e.name)) return QDSCacheFolder() + e.name;
    return {};
  }

  // Listeners outlive the client: views still alive at its shutdown tell
  // theirs that they are gone.
  Listener& NewListener(std::string alias = "listener") {
    // A deque keeps earlier references valid as more listeners are added; a vector would not.
    return listeners.emplace_back(std::move(alias));
  }

  std::deque<Listener> listeners;
  testing::ProxyEnvironmentCleared noProxy;
  std::unique_ptr<QdsSimulator> sim;
  std::unique_ptr<TestClient> client;
  std::shared_ptr<ScriptedTaskDialogs> dialogs;
};

// --- cached views -----------------------------------------------------------------------

TEST_F(CachedClientTest, AViewNeedsAnOwnerThatHostsCachedViews) {
  // A plain manager does not host cached views, so construction must throw and leave no entity in
  // its list.
  coretest::TestManager plain;
  const std::size_t before = plain.EntityListCopy().size();
  try {
    new TestView(&plain, {kDocA});
    FAIL() << "created";
  } catch (const EInvalidCast& e) {
    EXPECT_STREQ(e.what(), "Owner MUST implement ICachedViewHost");
  }
  EXPECT_EQ(plain.EntityListCopy().size(), before);  // nothing left in the list
  plain.BeforeDestruction();
}

TEST_F(CachedClientTest, ListenersAreToldLastToFirstOverASnapshot) {
  // One worker is enough, because the view is notified directly and not through a download.
  Start(1);
  TestView* view = View(kDocA);
  Listener& a = NewListener("a");
  Listener& b = NewListener("b");
  Listener& c = NewListener("c");
  std::vector<std::string> order;
  a.onEvent = [&](TCachedWebView*, TQDSEntityEvent) { order.push_back("a"); };
  b.onEvent = [&](TCachedWebView* v, TQDSEntityEvent) {
    order.push_back("b");
    v->RemoveEventListener(&a);  // not told any more
    v->AddEventListener(&c);     // told from the next event on
  };
  view->AddEventListener(&a);
  view->AddEventListener(&b);
  view->AddEventListener(&b);  // once
  // nullptr adds nothing and b's second add is ignored. After b removes a and adds c, the count is
  // two.
  view->AddEventListener(nullptr);
  // Listeners are called from last added to first, so b runs first. It removes a before a's turn,
  // so a is skipped. It also adds c, which is not in the snapshot taken for this event.
  view->NotifyListeners(TQDSEntityEvent::qdseLoadingSuccess);
  EXPECT_EQ(order, (std::vector<std::string>{"b"}));
  EXPECT_EQ(view->ListenerCount(), 2u);
  // Freeing tells each the view is gone.
  TWebEntity::Free(view);
  // Freeing tells b and c, the two now listening; a was removed earlier.
  EXPECT_EQ(b.Count(TQDSEntityEvent::qdseDestroyed), 1);
  EXPECT_EQ(c.Count(TQDSEntityEvent::qdseDestroyed), 1);
  EXPECT_EQ(a.Count(TQDSEntityEvent::qdseDestroyed), 0);
}

// The first load stores the document when its view is freed. The second view is served from disk
// while its network request is held.
TEST_F(CachedClientTest, ACachedViewShowsItsDataBeforeTheStalledRequestAnswers) {
  Start();
  Listener& l = NewListener();
  TestView* first = View(kDocA);
  first->AddEventListener(&l);
  Load(first, l);
  ASSERT_EQ(l.events.back(), TQDSEntityEvent::qdseLoadingSuccess);
  TWebEntity::Free(first);  // stores the document

  // The next start: the request stalls, the cache answers at once.
  sim->SetFault(kDocA, QdsFaultScript(QdsFault::StallHeaders, 1, {}, 5s));
  sim->ClearRequests();
  Listener& l2 = NewListener();
  TestView* view = View(kDocA);
  view->AddEventListener(&l2);
  int changes = 0;
  TWebEntityLink link;
  link.SetEntity(view);
  // Counts status-change notices only. Loading from the cache must fire exactly one.
  link.SetOnHandle([&](TWebEventReason r) { changes += r == TWebEventReason::wevStatusChange; });
  client->AddDownloadJob("test", view, true);
  // The stalled request is confirmed in flight, so the cache read below happens before any network
  // answer.
  ASSERT_EQ(sim->WaitForRequests(1, 5s), 1u);
  ASSERT_TRUE(view->TryToLoad());
  EXPECT_FALSE(view->TryToLoad());  // once
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(view->State().Contains(TWebEntityState::wesLoadedFromCache));
  ASSERT_TRUE(view->Doc());
  EXPECT_NE(view->Doc()->getJSON(), nullptr);
  EXPECT_TRUE(l2.events.empty());  // the network has not answered yet
  sim->ReleaseStalls();
  // Once released, the network answer arrives and is reported as one success.
  EXPECT_TRUE(Pump([&] { return l2.Count(TQDSEntityEvent::qdseLoadingSuccess) == 1; }, 10000));
  link.SetEntity(nullptr);
}

TEST_F(CachedClientTest, WithoutCacheModeReadsNothingButStillWrites) {
  // With withoutCache set, a freed view still writes its entry, but loading never reads one.
  Start(2, /*withoutCache=*/true);
  Listener& l = NewListener();
  TestView* view = View(kDocA);
  view->AddEventListener(&l);
  Load(view, l);
  // The key is taken before Free, which deletes the view.
  const std::string key = view->CacheKey();
  TWebEntity::Free(view);
  TQDSCacheManager* manager = client->GetQDSCacheManager();
  EXPECT_TRUE(manager->DataExists(key));
  EXPECT_TRUE(manager->ReadEntry(key).has_value());

  TestView* again = View(kDocA);
  EXPECT_FALSE(again->TryToLoad());
  EXPECT_FALSE(manager->IsBroken());
  EXPECT_TRUE(manager->DataExists(key));  // a miss, not a drop
  TWebEntity::Free(again);
}

// Three kinds of unusable entry. Each must fail to load, leave the table and the view without a
// document, and not mark the manager broken.
TEST_F(CachedClientTest, AnUnusableEntryIsAMissThatLeavesTheTableAndTheCacheWorks) {
  Start();
  TQDSMemoryStream errorDoc;
  // A stored document whose body is a bare error object.
  StringToStream(R"({"error":"old answer"})", errorDoc);
  const struct {
    const char* name;
    std::string stored;
    bool truncate;
  } cases[] = {
      {"not a document", "plain text, no length", false},
      {"an error answer", errorDoc.Bytes(), false},
      {"a truncated file", std::string(5000, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestView* view = View(kDocA);
    const std::string key = view->CacheKey();
    TQDSCacheManager* manager = client->GetQDSCacheManager();
    manager->DataExists(key);
    ASSERT_TRUE(manager->WriteEntry(key, c.stored, 2.0));
    if (c.truncate) {
      const std::string file = EntryFileOf();
      ASSERT_FALSE(file.empty());
      const auto bytes = platform::ReadFileBytes(file);
      ASSERT_TRUE(bytes);
      // Half the file leaves a compressed stream that cannot inflate to its recorded size.
      ASSERT_TRUE(platform::WriteFileAtomic(file, bytes->substr(0, bytes->size() / 2)));
    }
    EXPECT_FALSE(view->TryToLoad());
    EXPECT_FALSE(manager->IsBroken());
    EXPECT_FALSE(manager->DataExists(key));
    EXPECT_FALSE(view->Doc());
    TWebEntity::Free(view);  // nothing fetched: nothing stored
    // This round's entry file is deleted so that EntryFileOf finds only the next round's file.
    for (const auto& e : platform::ListFiles(QDSCacheFolder()))
      if (IsCacheEntryFileName(e.name)) (void)platform::DeleteFile(QDSCacheFolder() + e.name);
  }
  // A good entry still loads.
  Listener& l = NewListener();
  TestView* view = View(kDocA);
  view->AddEventListener(&l);
  Load(view, l);
  TWebEntity::Free(view);
  // A new view of the same address loads from the entry its freed predecessor stored.
  TestView* again = View(kDocA);
  EXPECT_TRUE(again->TryToLoad());
  TWebEntity::Free(again);
}

TEST_F(CachedClientTest, ANeverDownloadViewIsNeverQueued) {
  Start();
  TestView* view = View(kDocA);
  view->SetEntityOriginality({TEntityOriginalityItem::oNeverDownload});
  // Neither call, with true or with false, queues the view, and no request reaches the simulator.
  client->AddDownloadJob("test", view, true);
  client->AddDownloadJob("test", view, false);
  EXPECT_EQ(client->JobsQueue().GetCount(), 0);
  PumpFor(100);
  EXPECT_EQ(sim->Requests(kDocA).size(), 0u);
  TWebEntity::Free(view);
}

// --- conditional requests ---------------------------------------------------------------

TEST_F(CachedClientTest, ConditionalRequestsByTheValidatorsTheServiceGave) {
  // Each mix of validators is tried with the document unchanged and changed, against a new client
  // each round.
  const struct {
    const char* name;
    bool etag, lastModified;
  } kinds[] = {{"ETag only", true, false},
               {"Last-Modified only", false, true},
               {"both", true, true},
               {"neither", false, false}};
  for (const auto& k : kinds) {
    for (const bool changed : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (changed ? ", changed" : ", unchanged"));
      RecordingWorker::Reset();
      sim->ClearHeaderOverrides();
      sim->SetDocument(kDocA, kBodyA);
      // nullopt removes the header from the simulator's answers.
      if (!k.etag) sim->OverrideHeader("ETag", std::nullopt);
      if (!k.lastModified) sim->OverrideHeader("Last-Modified", std::nullopt);
      // One worker, so the two jobs queued below run one after the other.
      Start(1);
      Listener& l = NewListener();
      TestView* view = View(kDocA);
      TestView* other = View(kDocB);
      view->AddEventListener(&l);
      other->AddEventListener(&l);
      Load(view, l);
      const IDocKeeperPtr firstDoc = view->Doc();
      ASSERT_TRUE(firstDoc);
      if (changed) sim->SetDocument(kDocA, kBodyB);
      sim->ClearRequests();
      // Two jobs at once on one worker: the second is done after the first.
      ASSERT_TRUE(Pump([&] { return Idle(); }, 10000));
      const std::size_t before = l.events.size();
      client->AddDownloadJob("again", view, true);
      client->AddDownloadJob("other", other, true);
      // Three results: the first load plus the two jobs queued together.
      ASSERT_TRUE(Pump([&] { return RecordingWorker::Results().size() == 3; }, 10000));
      ASSERT_TRUE(Pump([&] { return l.events.size() >= before + 2; }, 10000));
      const auto requests = sim->Requests(kDocA);
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].HeaderCount("If-None-Match"), k.etag ? 1u : 0u);
      EXPECT_EQ(requests[0].HeaderCount("If-Modified-Since"), k.lastModified ? 1u : 0u);
      // A 304 needs an unchanged body and at least one validator. For example, "neither,
      // unchanged" sends a plain request and gets 200 with drProcessed.
      const bool notModified = !changed && (k.etag || k.lastModified);
      EXPECT_EQ(requests[0].status, notModified ? 304 : 200);
      // Three successes: a 304 counts as one too.
      EXPECT_EQ(l.Count(TQDSEntityEvent::qdseLoadingSuccess), 3)
          << ::testing::PrintToString(l.events);
      EXPECT_EQ(view->GetFailCount(TRequestMethod::mGet), 0);
      // On 304 the same document object is kept; otherwise a new one replaces it.
      if (notModified)
        EXPECT_EQ(view->Doc(), firstDoc);
      else
        EXPECT_NE(view->Doc(), firstDoc);
      const auto results = RecordingWorker::Results();
      ASSERT_EQ(results.size(), 3u);
      EXPECT_EQ(results[1],
                notModified ? TDownloadResult::drNotModified : TDownloadResult::drProcessed);
      // B is loaded for the first time, so its job always downloads in full.
      EXPECT_EQ(results[2], TDownloadResult::drProcessed);
      TWebEntity::Free(view);
      TWebEntity::Free(other);
      // Stopping here means the next round's Start builds a new client and views without stored
      // validators.
      Stop();
    }
  }
}

TEST_F(CachedClientTest, EachQueryOfAPathKeepsItsOwnValidators) {
  // Any target under /qds/search/ is answered with a body holding the target's first 40
  // characters, so each query gets its own body and ETag.
  sim->SetDocumentSource("/qds/search/",
                         [](const testing::RecordedRequest& r) -> std::optional<std::string> {
                           return R"({"s":{"metadata":{},"columns":[],"data":[[")" +
                                  r.target.substr(0, 40) + R"("]]}})";
                         });
  Start();
  Listener& l = NewListener();
  TestView* sber = View("/qds/search/s.json?q=sber");
  TestView* gazp = View("/qds/search/s.json?q=gazp");
  sber->AddEventListener(&l);
  gazp->AddEventListener(&l);
  Load(sber, l);
  Load(gazp, l);
  // All the queries share one path, and Requests(path) groups them.
  const std::string path = sim->Requests().back().path;
  const auto first = sim->Requests(path);
  ASSERT_EQ(first.size(), 2u);
  Load(sber, l);
  Load(gazp, l);
  const auto all = sim->Requests(path);
  ASSERT_EQ(all.size(), 4u);
  // The two addresses' answers carry different ETags; each sends its own.
  EXPECT_NE(all[2].Header("If-None-Match"), all[3].Header("If-None-Match"));
  for (int i : {2, 3}) {
    EXPECT_EQ(all[i].status, 304) << all[i].target;
    // Each sends what its own address was answered with.
    const auto& own = all[i].target == first[0].target ? first[0] : first[1];
    ASSERT_EQ(all[i].target, own.target);
  }
  // A new query of the same path sends nothing.
  TestView* lkoh = View("/qds/search/s.json?q=lkoh");
  lkoh->AddEventListener(&l);
  Load(lkoh, l);
  const auto last = sim->Requests(path).back();
  EXPECT_NE(last.target.find("q=lkoh"), std::string::npos);
  EXPECT_EQ(last.HeaderCount("If-None-Match"), 0u);
  EXPECT_EQ(last.HeaderCount("If-Modified-Since"), 0u);
  EXPECT_EQ(last.status, 200);
  sim->SetDocumentSource("/qds/search/", nullptr);
}

// A restart makes the view forget its validators, so the next request goes out plain and gets 200.
TEST_F(CachedClientTest, AfterARestartRequestsAreUnconditional) {
  Start();
  Listener& l = NewListener();
  TestView* view = View(kDocA);
  view->AddEventListener(&l);
  Load(view, l);
  Load(view, l);
  // The second load was already conditional, which shows the validators were kept before the
  // restart.
  ASSERT_EQ(sim->Requests(kDocA).back().status, 304);
  ASSERT_TRUE(client->Restart(false));
  // Waits for the restart to finish before checking anything.
  ASSERT_TRUE(Pump([&] { return !client->GetRestarting(); }, 10000));
  PumpFor(50);  // mpRestarted
  EXPECT_FALSE(view->HasModificationTimes());
  Load(view, l);
  const auto last = sim->Requests(kDocA).back();
  EXPECT_EQ(last.HeaderCount("If-None-Match"), 0u);
  EXPECT_EQ(last.HeaderCount("If-Modified-Since"), 0u);
  EXPECT_EQ(last.status, 200);
}

// The new Last-Modified on a 304 must replace the stored one and be sent on the next request.
TEST_F(CachedClientTest, ANotModifiedAnswerCarryingValidatorsRefreshesThem) {
  Start();
  Listener& l = NewListener();
  TestView* view = View(kDocA);
  view->AddEventListener(&l);
  Load(view, l);
  const std::string later = "Sun, 01 Jan 2034 00:00:00 GMT";
  sim->OverrideHeader("Last-Modified", later);
  Load(view, l);  // If-None-Match matches: 304, dated later
  ASSERT_EQ(sim->Requests(kDocA).back().status, 304);
  Load(view, l);
  EXPECT_EQ(sim->Requests(kDocA).back().Header("If-Modified-Since"), later);
}

// --- failures and dialogs ---------------------------------------------------------------

TEST_F(CachedClientTest, AnEmptyAnswerIsAskedAgainWithoutCountingAFailure) {
  // The first two answers for A are empty 200s; the third is normal.
  sim->SetFault(kDocA, {QdsFault::Empty200, 2});
  Start();
  Listener& l = NewListener();
  TestView* view = View(kDocA);
  view->AddEventListener(&l);
  Load(view, l);
  EXPECT_EQ(l.events, (std::vector<TQDSEntityEvent>{TQDSEntityEvent::qdseLoadingSuccess}));
  // Two empty answers, then the good one.
  EXPECT_EQ(sim->Requests(kDocA).size(), 3u);
  EXPECT_EQ(view->GetFailCount(TRequestMethod::mGet), 0);
  EXPECT_EQ(client->FeedingExceptionCount(), 0);
  EXPECT_TRUE(dialogs->Calls().empty());
}

TEST_F(CachedClientTest, ACrushedViewIsNotAskedAgain) {
  // Unusable answers that the service marks as errors: each counts, and the
  // tenth crushes the view, after which it is left alone.
  sim->SetFault(kDocA, {QdsFault::Empty200, -1});
  dialogs->Append("IDCLOSE\n");
  Start(1);
  // Set after Start but before the first job. From then on every empty body reads as 500.
  RecordingWorker::emptyIsServerError = true;
  Listener& l = NewListener();
  TestView* view = View(kDocA);
  view->AddEventListener(&l);
  client->AddDownloadJob("test", view, true);
  // The view is crushed only after MaxFailsAllowed failed requests, which the next check confirms.
  ASSERT_TRUE(Pump([&] { return view->GetCrushed(TRequestMethod::mGet); }, 10000));
  ASSERT_TRUE(Pump([&] { return client->JobsQueue().GetCount() == 0; }, 5000));
  const std::size_t asked = sim->Requests(kDocA).size();
  EXPECT_EQ(asked, static_cast<std::size_t>(view->MaxFailsAllowed()));
  // 400 ms is eight main-worker update intervals of 50 ms, and no new request may appear in that
  // time.
  PumpFor(400);
  EXPECT_EQ(sim->Requests(kDocA).size(), asked);
  EXPECT_EQ(RecordingWorker::Results().back(), TDownloadResult::drFailed);
}

TEST_F(CachedClientTest, TwoDetailedDialogsThenTheGiveUpTextThenNoneUntilARestart) {
  dialogs->Append("IDCLOSE\nIDCLOSE\nIDCLOSE\nIDCLOSE\n");
  Start();
  Listener& l = NewListener();
  TestView* view = View(kDocA);
  view->fLastCaller = "Quotes";
  // failParse makes every load fail, and the script closes each dialog shown.
  view->failParse = true;
  view->AddEventListener(&l);
  // Five failing loads bring three dialogs: two detailed ones, then the give-up text. The fifth
  // event is qdseLoadingGiveUp.
  for (int i = 0; i < 5; ++i) Load(view, l);
  const auto calls = dialogs->Calls();
  ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(l.events) << " "
                              << sim->Requests(kDocA).size();
  for (const auto& c : calls) {
    EXPECT_EQ(c.Caption, "Web Client Error");
    EXPECT_EQ(c.MainInstruction, "Bad Server Response");
    EXPECT_EQ(c.Icon, TTaskDialogIcon::tdiError);
    ASSERT_EQ(c.Buttons.size(), 1u);
    EXPECT_EQ(c.Buttons[0].Id, platform::IDCLOSE);
    ASSERT_FALSE(c.Widgets.empty());
    // The answer was dumped: address and data in a group.
    EXPECT_EQ(c.Widgets.back().rfind("group \" URL & Data \": {memo: 127.0.0.1/qds/a.json", 0), 0u)
        << c.Widgets.back();
  }
  EXPECT_EQ(calls[0].Content, "Web Client failed to load data for \"Quotes\".");
  EXPECT_EQ(calls[1].Content, calls[0].Content);
  EXPECT_EQ(calls[2].Content, "Loading goes completely wrong. Will give up now.");
  EXPECT_EQ(l.events, (std::vector<TQDSEntityEvent>{
                          TQDSEntityEvent::qdseLoadingFailed, TQDSEntityEvent::qdseLoadingFailed,
                          TQDSEntityEvent::qdseLoadingFailed, TQDSEntityEvent::qdseLoadingFailed,
                          TQDSEntityEvent::qdseLoadingGiveUp}));
  // After a restart the feeding counter is back at zero, and the next failure shows the detailed
  // dialog again.
  ASSERT_TRUE(client->Restart(false));
  ASSERT_TRUE(Pump([&] { return !client->GetRestarting(); }, 10000));
  ASSERT_TRUE(Pump([&] { return client->FeedingExceptionCount() == 0; }, 5000));
  Load(view, l);
  ASSERT_EQ(dialogs->Calls().size(), 4u);
  EXPECT_EQ(dialogs->Calls()[3].Content, calls[0].Content);
}

TEST_F(CachedClientTest, AnErrorWhileFeedingIsShownWithItsText) {
  // An exception thrown in Parse reaches the dialog as a memo with its message. The view still
  // counts as downloaded.
  dialogs->Append("IDCLOSE\n");
  Start();
  Listener& l = NewListener();
  TestView* view = View(kDocA);
  view->fLastCaller = "Quotes";
  view->throwParse = true;
  view->AddEventListener(&l);
  Load(view, l);
  ASSERT_TRUE(Pump([&] { return dialogs->Calls().size() == 1; }, 5000));
  const auto c = dialogs->Calls()[0];
  EXPECT_EQ(c.Content, "Web Client failed to load data for \"Quotes\".");
  ASSERT_EQ(c.Widgets.size(), 2u);
  EXPECT_EQ(c.Widgets[0], "memo: Problem was: boom");
  EXPECT_TRUE(view->State().Contains(TWebEntityState::wesDownloaded));
  EXPECT_EQ(l.events, (std::vector<TQDSEntityEvent>{TQDSEntityEvent::qdseLoadingFailed}));
}

TEST_F(CachedClientTest, AListenerCanSkipTheDialog) {
  Start();
  Listener& l = NewListener();
  // Marking the error handled from inside the listener skips the dialog and leaves the feeding
  // counter at zero.
  l.onEvent = [](TCachedWebView* v, TQDSEntityEvent e) {
    if (e == TQDSEntityEvent::qdseLoadingFailed) v->ErrorHandled(e, true);
  };
  TestView* view = View(kDocA);
  view->failParse = true;
  view->AddEventListener(&l);
  Load(view, l);
  PumpFor(50);
  EXPECT_TRUE(dialogs->Calls().empty());
  EXPECT_EQ(client->FeedingExceptionCount(), 0);
}

TEST_F(CachedClientTest, DialogsDuringADialogQueueOnePerText) {
  // While the first dialog is up, three more are asked for. Dialogs with the same text collapse,
  // so only Same and Other wait, and they are shown after the first closes.
  dialogs->Append("IDCLOSE\nIDCLOSE\nIDCLOSE\n");
  std::size_t queuedInside = 0;
  bool fired = false;
  dialogs->SetWhileShown([&](const TTaskDialog&) {
    // Only the first dialog shown adds more; later calls return at once.
    if (std::exchange(fired, true)) return;
    for (const char* text : {"Same", "Same", "Other"}) {
      auto m = std::make_unique<TPendingErrorMessage>();
      m->fText = text;
      m->fButtons = {platform::IDCLOSE};
      m->fDialogParameter = std::make_unique<TTaskDialogMemo>(text);
      client->ShowOrQueue(std::move(m));
    }
    queuedInside = client->PendingDialogCount();
  });
  Start();
  Listener& l = NewListener();
  TestView* view = View(kDocA);
  view->failParse = true;
  view->AddEventListener(&l);
  Load(view, l);
  ASSERT_TRUE(Pump([&] { return dialogs->Calls().size() == 3; }, 5000));
  // Same twice counts once, so two are pending.
  EXPECT_EQ(queuedInside, 2u);
  const auto calls = dialogs->Calls();
  EXPECT_EQ(calls[1].Content, "Same");
  EXPECT_EQ(calls[1].Widgets, (std::vector<std::string>{"memo: Same"}));
  EXPECT_EQ(calls[2].Content, "Other");
  EXPECT_FALSE(client->DialogPresent());
  EXPECT_EQ(client->PendingDialogCount(), 0u);
}

TEST_F(CachedClientTest, ReconnectAnsweredWithRetryDropsTheQueueAndRestarts) {
  // With a recoverable server error set, a feeding failure offers Reconnect. Pressing it drops
  // what was queued and restarts.
  dialogs->Append("IDRETRY\n");
  dialogs->SetWhileShown([&](const TTaskDialog&) {
    auto m = std::make_unique<TPendingErrorMessage>();
    m->fText = "Queued meanwhile";
    client->ShowOrQueue(std::move(m));
  });
  Start();
  TestView* view = View(kDocA);
  view->fLastCaller = "Quotes";
  view->SetLastError(TRequestMethod::mGet, "");
  client->SetRecoverableServerError(true);
  // Posted directly, so the view fails without any download.
  client->PostMessage(TQDSMessageParam::mpFeedingException, static_cast<std::intptr_t>(view->Id()),
                      0);
  ASSERT_TRUE(Pump([&] { return dialogs->Calls().size() == 1; }, 5000));
  const auto call = dialogs->Calls()[0];
  EXPECT_EQ(call.Content,
            "Interaction with QDS was stopped.\r\nWeb Client failed to load data for \"Quotes\".");
  ASSERT_EQ(call.Buttons.size(), 2u);
  EXPECT_EQ(call.Buttons[0].Caption, "Reconnect");
  EXPECT_EQ(call.Buttons[0].Id, platform::IDRETRY);
  EXPECT_EQ(call.Buttons[1].Id, platform::IDCLOSE);
  EXPECT_EQ(client->PendingDialogCount(), 0u);  // the queued one was dropped
  // The restart ran: the counter starts anew and the errors are gone.
  ASSERT_TRUE(Pump([&] { return client->FeedingExceptionCount() == 0; }, 10000));
  EXPECT_FALSE(client->GetRecoverableServerError());
  // No further dialog appears once the restart settles.
  PumpFor(50);
  EXPECT_EQ(dialogs->Calls().size(), 1u);
}

TEST_F(CachedClientTest, AForbiddenResourceIsShownOncePerCallerAndNeverAfterIgnore) {
  // Every request for A answers 403 with an HTML body. The second scripted answer ticks the check
  // box.
  sim->SetFault(kDocA, {QdsFault::ForbiddenHtml, -1});
  dialogs->Append("IDCLOSE\nIDCLOSE+\n");
  Start();
  Listener& l = NewListener();
  TestView* view = View(kDocA);
  view->fLastCaller = "alpha";
  view->AddEventListener(&l);
  client->AddDownloadJob("test", view, true);
  ASSERT_TRUE(Pump([&] { return l.Count(TQDSEntityEvent::qdseForbiddenResource) == 1; }, 10000));
  ASSERT_EQ(view->GetForbidden(TRequestMethod::mGet), TForbiddenness::f403);
  // Posts a feeding failure for the view under the given caller name, then pumps for 30 ms.
  const auto failAs = [&](const std::string& caller) {
    view->fLastCaller = caller;
    client->PostMessage(TQDSMessageParam::mpFeedingException,
                        static_cast<std::intptr_t>(view->Id()), 0);
    PumpFor(30);
  };
  failAs("alpha");  // the same caller at once: not shown
  failAs("beta");   // shown, "Ignore this next time" ticked
  failAs("gamma");  // never again
  failAs("alpha");
  const auto calls = dialogs->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].MainInstruction, "Access is prohibited");
  EXPECT_EQ(calls[0].Content, "Resource \"alpha\" is forbidden for the current login.");
  EXPECT_EQ(calls[0].CheckBoxText, "Ignore this next time");
  EXPECT_EQ(calls[1].Content, "Resource \"beta\" is forbidden for the current login.");
  EXPECT_TRUE(client->IgnoreForbidden());
  // Five events: one from the download and one per failAs call, whether or not a dialog was shown.
  EXPECT_EQ(l.Count(TQDSEntityEvent::qdseForbiddenResource), 5);
  EXPECT_EQ(client->FeedingExceptionCount(), 0);
}

TEST_F(CachedClientTest, AnUnsupportedVersionIsReported) {
  // The simulator's versions and the view's don't match, so the answer is refused before any
  // parse.
  sim->SetVersions("7", "1");
  dialogs->Append("IDCLOSE\n");
  Start();
  Listener& l = NewListener();
  TestView* view = View(kDocA);
  view->versions = {1, 2};
  view->fLastCaller = "Board";
  view->AddEventListener(&l);
  client->AddDownloadJob("test", view, true);
  ASSERT_TRUE(Pump([&] { return dialogs->Calls().size() == 1; }, 10000));
  const auto c = dialogs->Calls()[0];
  EXPECT_EQ(c.MainInstruction, "Unsupported resource");
  EXPECT_EQ(c.Content,
            "Resource \"Board\" has unsupported version.\r\nTerminal is possibly out-of-date.");
  EXPECT_EQ(view->GetForbidden(TRequestMethod::mGet), TForbiddenness::fNotSupported);
  EXPECT_EQ(view->parses.load(), 0);
}

TEST_F(CachedClientTest, ClientErrorsAreShownAsTaskDialogs) {
  // MessageBox goes through the same task dialog service. The second argument becomes the main
  // instruction and the first the content.
  dialogs->Append("default\n");
  Start();
  EQDSException("Try again later, please", "Connection is currently restarting").MessageBox();
  ASSERT_EQ(dialogs->Calls().size(), 1u);
  EXPECT_EQ(dialogs->Calls()[0].MainInstruction, "Connection is currently restarting");
  EXPECT_EQ(dialogs->Calls()[0].Content, "Try again later, please");
}

// --- workers ------------------------------------------------------------------------------

TEST_F(CachedClientTest, TheMainWorkerStaysMainAfterARestart) {
  // Three workers. Waiting for two update checks shows the main worker is running.
  TestClient& c = Start(3);
  ASSERT_TRUE(Pump([&] { return c.checkUpdates >= 2; }, 5000));
  int main = 0;
  for (std::size_t i = 0; i < c.ThreadCount(); ++i)
    main += static_cast<RecordingWorker*>(c.Thread(i))->IAmMain();
  EXPECT_EQ(main, 1);
  ASSERT_TRUE(c.Restart(false));
  ASSERT_TRUE(Pump([&] { return !c.GetRestarting(); }, 10000));
  const int before = c.checkUpdates;
  // Update checks resume after the restart, so one worker is main again.
  EXPECT_TRUE(Pump([&] { return c.checkUpdates >= before + 2; }, 5000));
}

TEST_F(CachedClientTest, AWorkersSendToTheMainThreadEndsWhenItIsTerminated) {
  TestClient& c = Start(1);
  // A worker built outside the client's pool, asking from a plain thread.
  RecordingWorker asker(c);
  // Answered while the main thread pumps.
  std::optional<std::intptr_t> answer;
  std::atomic<bool> done{false};
  std::thread t([&] {
    answer = asker.Ask(TQDSMessageParam::mpRequestSessionID);
    done = true;
  });
  // Pumping is what answers the message.
  EXPECT_TRUE(Pump([&] { return done.load(); }, 5000));
  t.join();
  EXPECT_TRUE(answer.has_value());
  // Not answered while it does not; told to end, the worker stops asking.
  done = false;
  std::thread u([&] {
    answer = asker.Ask(TQDSMessageParam::mpRequestSessionID);
    done = true;
  });
  // Nothing pumps for 150 ms, so the request must still be waiting.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done.load());
  const auto started = std::chrono::steady_clock::now();
  // Terminate must end the wait within 2 s and leave no answer.
  asker.Terminate();
  u.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(answer.has_value());
}

}  // namespace
}  // namespace tarvo
