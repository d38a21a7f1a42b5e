// The message channel, entities, the request log, health and the manager's
// life cycle. The test thread is the UI thread; workers are real threads that
// never touch the network here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <thread>

#include "qds/tests/QdsCoreTestSupport.h"

namespace tarvo {
namespace {

using coretest::ConfigFixture;
using coretest::TestDoc;
using coretest::TestManager;

// Address, start time and reason are the fields the log merge compares, and the parsing end time
// is the one it may raise. They are set on the stack entry e before the log entry is made from it.
// Headers go on the log entry itself.
std::unique_ptr<TQDSLogEntry> LogEntry(const std::string& url, std::uint32_t start,
                                       const std::string& reason, const std::string& headers,
                                       std::uint32_t parsingEnded = 0) {
  TQDSEntry e(0, "TTestDoc", TDataFlag::ldWeb, TJobFlags());
  e.InitialURL = url;
  e.DownloadStartedAt = start;
  e.ParsingEndedAt = parsingEnded;
  e.Reason = reason;
  auto log = std::make_unique<TQDSLogEntry>(&e);
  log->SetAllHeaders(headers);
  return log;
}

// Index QDSMessageParamCount - 1 is the last slot of MessageNames, so the first and last checks
// together bound the table.
TEST(MessageNamesTest, FamiliesAndTexts) {
  EXPECT_STREQ(MessageNames[0], "Download Progress");
  EXPECT_STREQ(MessageNames[static_cast<int>(TQDSMessageParam::mpPostingException)],
               "Posting fail");
  EXPECT_STREQ(MessageNames[static_cast<int>(TQDSMessageParam::mpCountOnliners)],
               "Count subscribers");
  EXPECT_STREQ(MessageNames[static_cast<int>(TQDSMessageParam::mpSettingsChanged)],
               "Settings Changed");
  EXPECT_STREQ(MessageNames[QDSMessageParamCount - 1], "something");
  struct Case {
    TRequestMethod m;
    TQDSMessageParam success, exception, stopped;
  } cases[] = {
      {TRequestMethod::mGet, TQDSMessageParam::mpFeedingSuccess,
       TQDSMessageParam::mpFeedingException, TQDSMessageParam::mpFeedingStopped},
      {TRequestMethod::mUnknown, TQDSMessageParam::mpFeedingSuccess,
       TQDSMessageParam::mpFeedingException, TQDSMessageParam::mpFeedingStopped},
      {TRequestMethod::mPost, TQDSMessageParam::mpPostingSuccess,
       TQDSMessageParam::mpPostingException, TQDSMessageParam::mpPostingStopped},
      {TRequestMethod::mPut, TQDSMessageParam::mpPuttingSuccess,
       TQDSMessageParam::mpPuttingException, TQDSMessageParam::mpPuttingStopped},
      {TRequestMethod::mDelete, TQDSMessageParam::mpDeletingSuccess,
       TQDSMessageParam::mpDeletingException, TQDSMessageParam::mpDeletingStopped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SuccessMessage(c.m), c.success);
    EXPECT_EQ(ExceptionMessage(c.m), c.exception);
    EXPECT_EQ(StoppedMessage(c.m), c.stopped);
    // mUnknown is sent to the feeding family, like mGet, and feeding messages map back to mGet. So
    // a round trip from mUnknown cannot return it, and its reverse check is skipped.
    if (c.m != TRequestMethod::mUnknown) {
      EXPECT_EQ(MessageMethod(c.success), c.m);
      EXPECT_EQ(MessageMethod(c.exception), c.m);
      EXPECT_EQ(MessageMethod(c.stopped), c.m);
    }
  }
  // Messages outside the four request families carry no method and map to mUnknown.
  EXPECT_EQ(MessageMethod(TQDSMessageParam::mpLogEntry), TRequestMethod::mUnknown);
  EXPECT_EQ(MessageMethod(TQDSMessageParam::mpCriticalError), TRequestMethod::mUnknown);
}

class MessagingTest : public ConfigFixture {};

TEST_F(MessagingTest, LogEntriesTravelAsMessagesAndOutdatedSessionsAreReleased) {
  TestManager m;
  m.Startup();
  ASSERT_NE(m.LogEntity(), nullptr);
  // s0 is the session in force before ChangeSession below; anything posted with it afterwards is
  // outdated.
  const std::uint8_t s0 = m.MessageSession();
  // From another thread, as a worker posts.
  std::thread([&] { m.PostLogEntry(LogEntry("a/1", 1, "r", "h")); }).join();
  // The post came from a thread that has already been joined, and it is already counted even
  // though no message loop has run yet.
  EXPECT_EQ(m.UnprocessedMessagesCount(), 1);
  // Pump runs the main-thread loop until the predicate holds. Processing merges the entry into the
  // log entity and takes it off the unprocessed count.
  ASSERT_TRUE(Pump([&] { return m.LogEntity()->Count() == 1; }));
  EXPECT_EQ(m.UnprocessedMessagesCount(), 0);

  // Posted in the old session, arriving after the change: released, which
  // for a log entry still merges it, but it is not processed.
  m.PostLogEntry(LogEntry("a/2", 2, "r", "h"), s0);
  // The qualified call skips virtual dispatch and reaches the base posting with the explicit
  // session s0.
  m.TQDSMessageManager::PostMessage(TQDSMessageParam::mpPassport, 1, s0);
  // From here on, all three messages tagged s0 are outdated: the two posted before this call and
  // the restart notice posted after it.
  m.ChangeSession();
  m.TQDSMessageManager::PostMessage(TQDSMessageParam::mpRestarted, 0, s0);
  // Earlier records are cleared so that indexes 0 and 1 below refer only to these three messages.
  m.processed.clear();
  m.released.clear();
  ASSERT_TRUE(Pump([&] { return m.released.size() == 2 && !m.processed.empty(); }));
  EXPECT_EQ(m.released[0].first, TQDSMessageParam::mpLogEntry);
  EXPECT_EQ(m.released[1].first, TQDSMessageParam::mpPassport);
  // A released passport has no effect, so the passport still does not permit.
  EXPECT_FALSE(m.PassportPermits());
  // mpRestarted is processed in any session.
  ASSERT_EQ(m.processed.size(), 1u);
  EXPECT_EQ(m.processed[0].first, TQDSMessageParam::mpRestarted);
  // Session 0 stands for "the current one" when posting, so no session is 0.
  for (int i = 0; i < 300; ++i) {
    // The session is a uint8_t and the loop runs 300 times, more than its 256 values, so it wraps
    // at least once. Every step must skip 0, because 0 means "current" when posting.
    m.ChangeSession();
    ASSERT_NE(m.MessageSession(), 0);
  }
  // A started manager goes down in the order Terminate, Shutdown, BeforeDestruction. Managers that
  // were never started only call BeforeDestruction.
  m.Terminate();
  m.Shutdown();
  m.BeforeDestruction();
}

// Records its id in order when destroyed, so tests can see when, and in which sequence, the
// manager frees queued entries.
struct CountingEntry : TQDSLogEntry {
  std::vector<int>* order;
  int id;
  CountingEntry(std::vector<int>* o, int i) : order(o), id(i) {}
  ~CountingEntry() override { order->push_back(id); }
};

TEST_F(MessagingTest, ACancelledLogEntryIsFreedAndItsMessageDoesNothing) {
  std::vector<int> freed;
  TestManager m;
  // The returned ticket names the queued copy and is nonzero. A post that queues nothing returns
  // 0, as shown in the next test.
  const std::intptr_t ticket = m.PostLogEntry(std::make_unique<CountingEntry>(&freed, 7));
  ASSERT_NE(ticket, 0);
  // Cancelling frees the entry at once, so id 7 is in freed before any pump, and it leaves the
  // unprocessed count.
  m.CancelMessage(TQDSMessageParam::mpLogEntry, ticket);
  EXPECT_EQ(m.UnprocessedMessagesCount(), 0);
  EXPECT_EQ(freed, std::vector<int>{7});
  // The window message still arrives, but its ticket finds nothing, so it is neither processed nor
  // released.
  PumpFor(50);
  EXPECT_TRUE(m.processed.empty());
  EXPECT_TRUE(m.released.empty());
  m.BeforeDestruction();
}

TEST_F(MessagingTest, LogEntriesAreNeverPostedAsAddresses) {
  TestManager m;
  auto entry = LogEntry("x", 1, "r", "");
  // Passing a raw object address as the mpLogEntry parameter throws invalid_argument and queues
  // nothing. PostLogEntry is the only way in.
  EXPECT_THROW(m.TQDSMessageManager::PostMessage(TQDSMessageParam::mpLogEntry,
                                                 reinterpret_cast<std::intptr_t>(entry.get()), 0),
               std::invalid_argument);
  EXPECT_EQ(m.UnprocessedMessagesCount(), 0);
  // Tickets name copies and are never reused, so a window message forged or
  // left from an earlier copy finds nothing.
  const std::intptr_t a = m.PostLogEntry(LogEntry("a", 1, "r", ""));
  const std::intptr_t b = m.PostLogEntry(LogEntry("b", 2, "r", ""));
  EXPECT_NE(a, b);
  m.CancelMessage(TQDSMessageParam::mpLogEntry, a);
  // Even after a was cancelled, the next ticket does not take its value.
  EXPECT_NE(m.PostLogEntry(LogEntry("c", 3, "r", "")), a);
  EXPECT_EQ(m.PostLogEntry(nullptr), 0);  // a refresh: nothing queued
  // Two remain queued: b and c.
  EXPECT_EQ(m.UnprocessedMessagesCount(), 2);
  m.BeforeDestruction();
  // Destruction releases the queued entries without processing them.
  EXPECT_EQ(m.released.size(), 2u);
}

TEST_F(MessagingTest, QueuedObjectsAreReleasedInPostingOrderWhenTheManagerGoes) {
  std::vector<int> freed;
  {
    TestManager m;
    std::vector<std::intptr_t> tickets;
    for (int i = 0; i < 6; ++i)
      tickets.push_back(m.PostLogEntry(std::make_unique<CountingEntry>(&freed, i)));
    // Numbers and refreshes need no copy.
    m.TQDSMessageManager::PostMessage(TQDSMessageParam::mpDownloadProgress, 4096, 0);
    m.TQDSMessageManager::PostMessage(TQDSMessageParam::mpLogEntry, 0, 0);
    EXPECT_EQ(m.UnprocessedMessagesCount(), 6);
    // A cancelled entry goes at once; the others keep their order.
    m.CancelMessage(TQDSMessageParam::mpLogEntry, tickets[1]);
    EXPECT_EQ(m.UnprocessedMessagesCount(), 5);
    // The five that remain are released in posting order, 0, 2, 3, 4, 5, giving the sequence
    // checked on leaving the scope.
    m.BeforeDestruction();
    EXPECT_EQ(m.released.size(), 5u);
    EXPECT_TRUE(m.processed.empty());
  }
  EXPECT_EQ(freed, (std::vector<int>{1, 0, 2, 3, 4, 5}));
  // The manager's window no longer exists, so pumping only shows that no late message arrives.
  PumpFor(20);  // the window is gone: nothing arrives
}

TEST_F(MessagingTest, UpdatesForFreedEntitiesDoNothing) {
  TestManager m;
  auto* doc = new TestDoc(&m, "/qds/index.json");
  int events = 0;
  TWebEntityLink link;
  // Only status changes are counted. Handle on a worker posts mpHandleUpdate, and the main thread
  // turns that into the link's event.
  link.SetOnHandle([&](TWebEventReason e) { events += e == TWebEventReason::wevStatusChange; });
  link.SetEntity(doc);
  std::thread([&] { doc->Handle(TWebAction::acInsertBlock, TDataFlag::ldWeb, 0); }).join();
  ASSERT_TRUE(Pump([&] { return events == 1; }));
  // A second update is posted but not pumped before the entity is freed.
  std::thread([&] { doc->Handle(TWebAction::acInsertBlock, TDataFlag::ldWeb, 0); }).join();
  // Free detaches the link at once, without waiting for the message loop.
  TWebEntity::Free(doc);
  EXPECT_EQ(link.Entity(), nullptr);
  PumpFor(50);
  // The second mpHandleUpdate was processed, as the last processed record shows, but it found no
  // entity and raised nothing.
  EXPECT_EQ(events, 1);
  ASSERT_FALSE(m.processed.empty());
  EXPECT_EQ(m.processed.back().first, TQDSMessageParam::mpHandleUpdate);
  m.BeforeDestruction();
}

// A document whose storage is one fixed slot: the next one made after a
// free lives at the address of the one freed, as a busy allocator would give.
class TSlotDoc : public TestDoc {
 public:
  using TestDoc::TestDoc;
  // Every allocation returns the same static buffer; the two checks fail the test if the class
  // outgrows it or two slot documents are alive at once.
  static void* operator new(std::size_t size) {
    EXPECT_LE(size, sizeof(gSlot));
    EXPECT_FALSE(gSlotUsed) << "two slot documents at once";
    gSlotUsed = true;
    return gSlot;
  }
  // Only marks the slot free, so the next new hands out the same address.
  static void operator delete(void*) noexcept { gSlotUsed = false; }

 private:
  // Aligned to max_align_t so that a document placed in the buffer is suitably aligned.
  alignas(std::max_align_t) static inline unsigned char gSlot[4096];
  static inline bool gSlotUsed = false;
};

TEST_F(MessagingTest, MessagesForAFreedEntityNeverReachANewOneAtItsAddress) {
  TestManager m;
  auto* old = new TSlotDoc(&m, "/qds/a.json");
  std::thread([&] { old->Handle(TWebAction::acInsertBlock, TDataFlag::ldWeb, 0); }).join();
  // Both the pending update and the queued free request name old. old is then freed directly,
  // before either message is pumped.
  m.FreeEntityInMainThread(old);
  // Freed at once, before the update and the free request above arrive.
  TWebEntity::Free(old);

  auto* fresh = new TSlotDoc(&m, "/qds/b.json");
  // Without reuse of the address the test would prove nothing.
  ASSERT_EQ(static_cast<void*>(fresh), static_cast<void*>(old));
  // fresh shares old's address and has a nonzero id; the pending messages of old must not match
  // it.
  EXPECT_NE(fresh->Id(), 0u);
  int updates = 0;
  TWebEntityLink link;
  link.SetEntity(fresh);
  link.SetOnHandle([&](TWebEventReason e) { updates += e == TWebEventReason::wevStatusChange; });
  // Both arrive: the update is processed, the free request goes through the
  // release path (both name the old entity).
  ASSERT_TRUE(Pump([&] { return !m.processed.empty() && !m.released.empty(); }));
  // The free request went through the release path, so fresh stays registered.
  EXPECT_TRUE(m.ValidEntity(fresh)) << "the old entity's pending free took the new one";
  EXPECT_EQ(updates, 0) << "the old entity's pending update reached the new one";
  // The new entity's own messages still find it.
  std::thread([&] { fresh->Handle(TWebAction::acInsertBlock, TDataFlag::ldWeb, 0); }).join();
  // An update posted by fresh itself does reach its link.
  ASSERT_TRUE(Pump([&] { return updates == 1; }));
  // A queued free takes effect when pumped; after that the entity is unregistered and the link
  // detached.
  m.FreeEntityInMainThread(fresh);
  ASSERT_TRUE(Pump([&] { return !m.ValidEntity(fresh); }));
  EXPECT_EQ(link.Entity(), nullptr);
  m.BeforeDestruction();
}

TEST_F(MessagingTest, MainThreadCallsFromAWorkerAreRefusedInCheckedBuilds) {
  // Without thread checks a worker call is not refused, so there is nothing to test.
  if (!platform::kThreadChecks)
    GTEST_SKIP() << "thread rules are checked under the sanitizer presets only";
  TestManager m;
  auto* doc = new TestDoc(&m, "/qds/index.json");
  std::string thrown;
  std::thread([&] {
    try {
      // AddDownloadJob goes through AddGenericJob, which refuses a caller that is not the main
      // thread; the message text is asserted below.
      m.AddDownloadJob("from a worker", doc, false);
    } catch (const std::logic_error& e) {
      thrown = e.what();
    }
  }).join();
  EXPECT_NE(thrown.find("TWebEntityManager::AddGenericJob called on the wrong thread"),
            std::string::npos)
      << thrown;
  TWebEntity::Free(doc);
  m.BeforeDestruction();
}

TEST_F(MessagingTest, AWorkerDestroyedWithItsThreadRunningEndsTheProcessLoudly) {
  // Waiting in the destructor could deadlock with the main thread; going on
  // would leave the thread on a dead object.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The threadsafe death-test style runs the statement in a freshly started child process, which
  // is needed because the worker starts a thread.
  EXPECT_DEATH(
      {
        TestManager m;
        auto worker = std::make_unique<coretest::TestWorker>(m);
        worker->Start();
        worker.reset();
      },
      "TQDSDownloaderBaseThread destroyed while its thread runs: call Free first");
  // Freed first, it goes quietly.
  TestManager m;
  auto worker = std::make_unique<coretest::TestWorker>(m);
  worker->Start();
  // Free must come before destruction; after it, reset ends quietly.
  worker->Free();
  worker.reset();
  m.BeforeDestruction();
}

TEST_F(MessagingTest, EntityRules) {
  TestManager m;
  // A null manager makes the constructor throw EInvalidCast.
  EXPECT_THROW(TestDoc(nullptr, "/x"), EInvalidCast);
  auto* doc = new TestDoc(&m, "/qds/index.json");
  EXPECT_TRUE(m.ValidEntity(doc));
  EXPECT_EQ(doc->GetName(), "TestDoc");
  EXPECT_EQ(doc->LastCallerOrName(), "TestDoc");
  // From "Chart: SBER " the display form is "SBER", and LastCallerOrName now prefers it to the
  // name.
  doc->fLastCaller = "Chart: SBER ";
  EXPECT_EQ(doc->LastCallerForDisplay(), "SBER");
  EXPECT_EQ(doc->LastCallerOrName(), "SBER");
  // With no setting of its own, the document's fail limit is the configured one.
  EXPECT_EQ(doc->MaxFailsAllowed(), config->MaxFails());
  try {
    // Asking for a link on an entity with no links throws with the index in the message.
    doc->Links().Get(0);
    FAIL() << "no error";
  } catch (const EQDSException& e) {
    EXPECT_STREQ(e.what(), "Got no link at 0");
  }
  // Links: each observer hears of the source change, also when it is detached.
  std::vector<TWebEventReason> seen;
  TWebEntityLink a, b;
  // Only a records events, and it hears three of them: the source change when attached, the raised
  // insert, and the source change when Free detaches it.
  a.SetOnHandle([&](TWebEventReason e) { seen.push_back(e); });
  a.SetEntity(doc);
  b.SetEntity(doc);
  ASSERT_EQ(doc->Links().Count(), 2);
  doc->RaiseEvent(TWebEventReason::wevRecordInsert);
  // Freeing off the main thread is refused and changes nothing.
  std::thread([&] { EXPECT_THROW(TWebEntity::Free(doc), EQDSException); }).join();
  // Free from a worker thread threw, and the entity is still registered.
  EXPECT_TRUE(m.ValidEntity(doc));
  TWebEntity::Free(doc);
  EXPECT_EQ(a.Entity(), nullptr);
  EXPECT_EQ(b.Entity(), nullptr);
  EXPECT_EQ(seen, (std::vector<TWebEventReason>{TWebEventReason::wevSourceChange,
                                                TWebEventReason::wevRecordInsert,
                                                TWebEventReason::wevSourceChange}));
  m.BeforeDestruction();
}

TEST_F(MessagingTest, WorkersRunTheirPeriodicStepAndGroupingsGoWithTheirEntities) {
  TestManager m;
  // A 20 ms event timeout lets the worker's periodic step run at least 3 times within the 2000 ms
  // wait.
  m.eventTimeoutMs = 20;
  // The thread count is applied through SettingsChanged before Startup, so exactly one worker
  // exists at index 0.
  config->SetThreads(1);
  m.SettingsChanged();
  m.Startup();
  auto* worker = static_cast<coretest::TestWorker*>(m.Thread(0));
  ASSERT_TRUE(Pump([&] { return worker->timeouts.load() >= 3; }, 2000));

  // Static so that the local struct's destructor, which cannot capture, can count frees.
  static int groupingsFreed = 0;
  struct Grouping : TEntityGrouping {
    ~Grouping() override { ++groupingsFreed; }
  };
  auto* busy = new Grouping;
  // A grouping with pending processings is not deleted when its entity goes, so the test deletes
  // it itself further down.
  busy->fGotPendingProcessings = true;
  auto* a = new TestDoc(&m, "/a");
  auto* b = new TestDoc(&m, "/b");
  a->SetObsoleteUser(new Grouping);
  b->SetObsoleteUser(busy);
  TWebEntity::Free(a);
  TWebEntity::Free(b);
  // a's grouping was freed with a; the busy one survived b's free.
  EXPECT_EQ(groupingsFreed, 1);  // the busy one stays
  delete busy;
  m.Terminate();
  m.Shutdown();
  m.BeforeDestruction();
}

TEST_F(MessagingTest, DumpExtractsTheBodyText) {
  TestManager m;
  auto* doc = new TestDoc(&m, "/x");
  struct Case {
    std::string answer, expected;
  } cases[] = {
      {"<html><head><title>T</title></head><body><h1> Gone </h1>\n<p>try "
       "<b>later</b></p></BODY>after",
       "Gone\r\ntry\r\nlater"},
      {"plain text", "plain text"},
      {"<html><body class=x><p>attr</p></body>", "<html><body class=x><p>attr</p></body>"},
  };
  // Each dump starts with '@' and a header line up to the first CRLF. In the first case only the
  // text between the body tags stays, tags and blanks removed and lines joined by CRLF, and
  // "after" past the upper-case closing tag is dropped. A body tag with attributes leaves the
  // answer unchanged.
  for (const Case& c : cases) {
    TQDSEntry e(0, "x", TDataFlag::ldWeb, TJobFlags());
    e.Write(c.answer.data(), c.answer.size());
    doc->Dump(e);
    const auto nl = doc->AnswerDump().find("\r\n");
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(doc->AnswerDump()[0], '@');
    EXPECT_EQ(doc->AnswerDump().substr(nl + 2), c.expected);
  }
  TWebEntity::Free(doc);
  m.BeforeDestruction();
}

TEST_F(MessagingTest, RequestLogMergesExchangesKeepsAThousandAndFilters) {
  TestManager m;
  m.Startup();
  TLogEntity& log = *m.LogEntity();
  int inserts = 0;
  TWebEntityLink link;
  link.SetOnHandle([&](TWebEventReason e) { inserts += e == TWebEventReason::wevRecordInsert; });
  link.SetEntity(&log);
  // The same exchange: the later entry with headers replaces the early one.
  m.MergeLogEntry(LogEntry("q/a", 10, "r", "", 0));
  // Address, start and reason all match, so this is the same exchange; the entry with headers
  // replaces the one without.
  m.MergeLogEntry(LogEntry("q/a", 10, "r", "H", 50));
  ASSERT_EQ(log.Count(), 1);
  EXPECT_EQ(log.GetItem(0)->AllHeaders(), "H");
  // A later one without headers leaves it, raising its end time.
  m.MergeLogEntry(LogEntry("q/a", 10, "r", "", 90));
  // A later entry without headers keeps the stored one but raises its ParsingEndedAt from 50 to
  // 90.
  ASSERT_EQ(log.Count(), 1);
  EXPECT_EQ(log.GetItem(0)->AllHeaders(), "H");
  EXPECT_EQ(log.GetItem(0)->ParsingEndedAt, 90u);
  // Other start, address or reason: other exchanges.
  m.MergeLogEntry(LogEntry("q/a", 11, "r", ""));
  m.MergeLogEntry(LogEntry("q/b", 10, "r", ""));
  m.MergeLogEntry(LogEntry("q/a", 10, "s", ""));
  EXPECT_EQ(log.Count(), 4);
  // Each of the six merges raised wevRecordInsert, including the three that merged into the first
  // item.
  EXPECT_EQ(inserts, 6);

  log.SetFilterString("q/b");
  EXPECT_EQ(log.FilteredCount(), 1);
  // The filter is case-sensitive.
  log.SetFilterString("Q/B");  // case-sensitive
  EXPECT_EQ(log.FilteredCount(), 0);
  log.SetFilterString("z");
  // 4 + 1200 = 1204 entries, so the 204 oldest go: the four earlier ones and i = 0..199. That
  // leaves item 0 starting at 1200. Among i = 200..1199 the odd i match "z", which gives 500, the
  // first at 1201.
  for (int i = 0; i < 1200; ++i) log.Add(LogEntry(i % 2 ? "z/odd" : "y/even", 1000 + i, "r", ""));
  EXPECT_EQ(log.Count(), 1000);
  EXPECT_EQ(log.GetItem(0)->DownloadStartedAt, 1200u);  // the oldest went first
  EXPECT_EQ(log.FilteredCount(), 500);
  EXPECT_EQ(log.GetFilteredItem(0)->DownloadStartedAt, 1201u);
  log.SetFilterString("");
  EXPECT_EQ(log.FilteredCount(), 1000);
  // Detached before shutdown so the link does not outlive the log entity.
  link.SetEntity(nullptr);
  m.Terminate();
  m.Shutdown();
  m.BeforeDestruction();
}

TEST_F(MessagingTest, HealthTable) {
  // Set before the document is made, so its fail limit is 10.
  config->SetMaxFails(10);
  TestManager m;
  auto* doc = new TestDoc(&m, "/x");
  int crushedCalls = 0;
  struct Step {
    const char* name;
    TRequestMethod method;
    int status;
    bool supported;
    int failCountBefore;
    TEntityHealth verdict;
    int failCountAfter;
    bool crushed;
    TForbiddenness forbidden;
  } steps[] = {
      {"ok resets", TRequestMethod::mGet, 200, true, 3, TEntityHealth::ehHealthy, 0, false,
       TForbiddenness::fNone},
      {"status 0 counts as below 300", TRequestMethod::mGet, 0, true, 0, TEntityHealth::ehHealthy,
       0, false, TForbiddenness::fNone},
      {"unusable answers, not yet", TRequestMethod::mGet, 200, true, -9, TEntityHealth::ehHealthy,
       -9, false, TForbiddenness::fNone},
      {"304 after failures", TRequestMethod::mGet, 304, true, 2, TEntityHealth::ehNotModified, 0,
       false, TForbiddenness::fNone},
      {"nine failures sick", TRequestMethod::mGet, 500, true, 8, TEntityHealth::ehSick, 9, false,
       TForbiddenness::fNone},
      {"the tenth crushes", TRequestMethod::mGet, 503, true, 9, TEntityHealth::ehCrushed, 10, true,
       TForbiddenness::fNone},
      {"one POST failure crushes", TRequestMethod::mPost, 500, true, 0, TEntityHealth::ehCrushed, 1,
       true, TForbiddenness::fNone},
      {"403 forbids", TRequestMethod::mPut, 403, true, 0, TEntityHealth::ehCrushed, 0, true,
       TForbiddenness::f403},
      {"unsupported version", TRequestMethod::mDelete, 200, false, 0, TEntityHealth::ehCrushed, 0,
       true, TForbiddenness::fNotSupported},
  };
  // Positive counts are failed requests and negative counts are unusable answers; status 0 is
  // treated as below 300. From 8, a 500 gives 9 and ehSick; from 9, a 503 reaches 10, the limit,
  // and crushes. A single POST failure crushes. A 403 marks the method forbidden and leaves the
  // count as it was.
  for (const Step& s : steps) {
    doc->SetFailCount(s.method, s.failCountBefore);
    TQDSEntry e(0, "x", TDataFlag::ldWeb, TJobFlags());
    e.Method = s.method;
    e.RequestStatus = s.status;
    e.Supported = s.supported;
    const std::string text = "boom";
    e.Write(text.data(), text.size());
    EXPECT_EQ(m.EntityCrushed(e, doc), s.verdict) << s.name;
    EXPECT_EQ(doc->GetFailCount(s.method), s.failCountAfter) << s.name;
    EXPECT_EQ(doc->GetCrushed(s.method), s.crushed) << s.name;
    EXPECT_EQ(doc->GetForbidden(s.method), s.forbidden) << s.name;
    // Every verdict other than healthy stamps ParsingEndedAt.
    EXPECT_EQ(e.ParsingEndedAt != 0, s.verdict != TEntityHealth::ehHealthy) << s.name;
    // For error statuses other than 304, the answer text becomes the method's last error.
    if (s.status >= 300 && s.status != 304) {
      EXPECT_EQ(doc->GetLastError(s.method), "boom") << s.name;
    }
    crushedCalls += s.verdict == TEntityHealth::ehCrushed;
  }
  // The unusable-answer limit: -10 crushes.
  doc->SetFailCount(TRequestMethod::mUnknown, -10);
  // Here the fail count of -10 is set on mUnknown, and e's method stays at its default.
  TQDSEntry e(0, "x", TDataFlag::ldWeb, TJobFlags());
  e.RequestStatus = 200;
  EXPECT_EQ(m.EntityCrushed(e, doc), TEntityHealth::ehCrushed);
  // Restart clears counts and errors, not the crushed marks.
  doc->AfterRestart();
  // AfterRestart zeroes counts and errors, but GET keeps the crushed mark from the sixth step.
  EXPECT_EQ(doc->GetFailCount(TRequestMethod::mGet), 0);
  EXPECT_EQ(doc->GetLastError(TRequestMethod::mPost), "");
  EXPECT_TRUE(doc->GetCrushed(TRequestMethod::mGet));
  (void)crushedCalls;
  TWebEntity::Free(doc);
  m.BeforeDestruction();
}

TEST_F(MessagingTest, AddingJobsFollowsReadinessAndServerErrors) {
  TestManager m;
  auto* doc = new TestDoc(&m, "/x");
  config->SetEnabled(false);
  m.SettingsChanged();
  // A disabled config leaves the manager not ready, so the job is not queued.
  m.AddDownloadJob("r", doc, false);
  EXPECT_EQ(m.JobsQueue().GetCount(), 0);  // not ready
  config->SetEnabled(true);
  m.SettingsChanged();
  m.SetRecoverableServerError(true);
  // While a recoverable server error is set, a download job is dropped.
  m.AddDownloadJob("r", doc, false);
  EXPECT_EQ(m.JobsQueue().GetCount(), 0);  // dropped
  m.SetAuthentication(TAuthenticationState::asDenied);
  // A post job counts as interactive: it is queued and clears both the recoverable error and the
  // denied authentication.
  m.AddPostJob("r", doc, {'{', '}'});
  EXPECT_EQ(m.JobsQueue().GetCount(), 1);  // interactive: problems cleared
  EXPECT_FALSE(m.GetRecoverableServerError());
  EXPECT_EQ(m.Authentication(), TAuthenticationState::asNone);
  // Freeing the entity cancels its queued jobs.
  TWebEntity::Free(doc);  // cancels its jobs
  EXPECT_EQ(m.JobsQueue().GetCount(), 0);
  m.BeforeDestruction();
}

TEST_F(MessagingTest, AddressesAreKeptAndRefreshedWhenOutdated) {
  TestManager m;
  auto* doc = new TestDoc(&m, "/qds/index.json");
  TqdsURL* url = doc->GetURL(TRequestMethod::mGet);
  ASSERT_NE(url, nullptr);
  // The second GetURL returns the kept address; findouts stays at 1.
  EXPECT_EQ(doc->GetURL(TRequestMethod::mGet), url);
  EXPECT_EQ(m.findouts.load(), 1);
  doc->AfterRestart();
  EXPECT_TRUE(url->GetOutdated());
  // After AfterRestart the kept address is outdated. InitUrl refreshes that same object in place,
  // which costs one more findout.
  EXPECT_EQ(doc->InitUrl(TRequestMethod::mGet), url);  // the kept one, refreshed
  EXPECT_EQ(m.findouts.load(), 2);
  EXPECT_FALSE(url->GetOutdated());
  TWebEntity::Free(doc);
  m.BeforeDestruction();
}

TEST_F(MessagingTest, ServerProblemsAndTheOfflineMode) {
  TestManager m;
  m.Startup();
  m.SetCriticalServerError(true);
  // A critical server error makes GetOnline false even with true passed, and it posts
  // mpGoneOffline.
  EXPECT_TRUE(m.GetCriticalServerError());
  EXPECT_FALSE(m.GetOnline(true));
  ASSERT_TRUE(Pump([&] {
    return std::any_of(m.processed.begin(), m.processed.end(),
                       [](auto& p) { return p.first == TQDSMessageParam::mpGoneOffline; });
  }));
  m.SetCriticalServerError(false);
  EXPECT_TRUE(m.GetOnline(true));
  // Offline by the platform: a restart cannot start until it is online again.
  EXPECT_TRUE(m.MarkGlobalOffline());
  // The mark is set once; a second call reports that it was already set.
  EXPECT_FALSE(m.MarkGlobalOffline());
  EXPECT_FALSE(m.TryBringIEOnline());
  EXPECT_FALSE(m.Restart(false));
  // While globally offline, bringing the connection online fails and a restart is refused without
  // starting.
  EXPECT_FALSE(m.GetRestarting());
  // The problems set above are cleared before shutdown.
  m.Context().SetProblems({});
  m.Terminate();
  m.Shutdown();
  m.BeforeDestruction();
}

TEST_F(MessagingTest, OnlineState) {
  TestManager m;
  m.Startup();
  struct Case {
    TQDSLogon logon;
    TAuthenticationState auth;
    TQDSProblems problems;
    bool online;
  } cases[] = {
      {TQDSLogon::lBasic, TAuthenticationState::asNone, {}, true},
      {TQDSLogon::lBasic, TAuthenticationState::asDenied, {}, false},
      {TQDSLogon::lAnonymous, TAuthenticationState::asDenied, {}, true},
      {TQDSLogon::lBasic, TAuthenticationState::asGranted, {TQDSProblem::pGlobalOffline}, false},
      {TQDSLogon::lBasic,
       TAuthenticationState::asGranted,
       {TQDSProblem::pCriticalServerError},
       false},
      {TQDSLogon::lBasic,
       TAuthenticationState::asGranted,
       {TQDSProblem::pRecoverableServerError},
       true},
  };
  // Under basic logon a denied authentication means offline, while anonymous logon ignores it.
  // Global offline and a critical server error mean offline; a recoverable error does not.
  for (const Case& c : cases) {
    // A logon change takes effect through SettingsChanged.
    config->SetLogon(c.logon);
    m.SettingsChanged();
    m.SetAuthentication(c.auth);
    m.Context().SetProblems(c.problems);
    EXPECT_EQ(m.GetOnline(false), c.online)
        << static_cast<int>(c.logon) << static_cast<int>(c.auth);
  }
  m.Context().SetProblems({});
  m.Terminate();
  m.Shutdown();
  m.BeforeDestruction();
}

TEST_F(MessagingTest, RestartRunsEveryWorkerThroughItAndReleasesTheOldSession) {
  std::vector<const char*> dialogs;
  // The presenter lambda captures nothing, so it reaches texts through this static.
  static std::vector<std::string>* shown = nullptr;
  std::vector<std::string> texts;
  shown = &texts;
  EQDSException::SetTaskDialogPresenter(
      [](const std::string&, const std::string& main, const std::string& content) {
        shown->push_back(main + "|" + content);
      });
  config->SetThreads(3);
  TestManager m;
  m.Startup();
  ASSERT_EQ(m.ThreadCount(), 3u);
  auto* doc = new TestDoc(&m, "/x");
  int sourceChanges = 0;
  TWebEntityLink link;
  link.SetOnHandle(
      [&](TWebEventReason e) { sourceChanges += e == TWebEventReason::wevSourceChange; });
  link.SetEntity(doc);
  // Zeroed after SetEntity, whose attach raised one source change.
  sourceChanges = 0;
  doc->SetFailCount(TRequestMethod::mGet, 4);
  const std::uint8_t before = m.MessageSession();
  m.PostLogEntry(LogEntry("old", 1, "r", ""));
  // Keeps the restart in progress so that the second call finds it running.
  m.holdRestart = true;
  ASSERT_TRUE(m.Restart(true));
  // The session changes as soon as the restart begins, and readiness drops.
  EXPECT_NE(m.MessageSession(), before);
  EXPECT_FALSE(m.GetReady());
  // A second restart while this one runs is refused with the dialog.
  EXPECT_FALSE(m.Restart(true));
  // The refusal shows one dialog, recorded as main instruction|content.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Connection is currently restarting|Try again later, please");
  m.holdRestart = false;
  // Once released, the restart ends with exactly one source change for doc.
  ASSERT_TRUE(Pump([&] { return !m.GetRestarting() && sourceChanges == 1; }));
  EXPECT_TRUE(m.WaitFotReadiness());
  // Each of the 3 workers went through the restart once.
  for (std::size_t i = 0; i < m.ThreadCount(); ++i)
    EXPECT_EQ(static_cast<coretest::TestWorker*>(m.Thread(i))->restarts.load(), 1);
  // The restart cleared the fail count of 4.
  EXPECT_EQ(doc->GetFailCount(TRequestMethod::mGet), 0);
  ASSERT_FALSE(m.released.empty());
  EXPECT_EQ(m.released[0].first, TQDSMessageParam::mpLogEntry);
  // The log entry posted before the restart was released, tagged with the old session.
  EXPECT_EQ(m.released[0].second, before);
  // The presenter is removed while texts still exists.
  EQDSException::SetTaskDialogPresenter(nullptr);
  link.SetEntity(nullptr);
  m.Terminate();
  m.Shutdown();  // frees the workers and the entities
  // After Shutdown no workers, entities or working web clients remain.
  EXPECT_EQ(m.ThreadCount(), 0u);
  EXPECT_EQ(m.EntityListCopy().size(), 0u);
  EXPECT_EQ(m.WebClientsWorking(), 0);
  m.BeforeDestruction();
}

}  // namespace
}  // namespace tarvo
