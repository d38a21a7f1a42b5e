// Workers against the service simulator on 127.0.0.1: real threads, real HTTP
// (and HTTPS for the passport), the test thread pumping as the UI thread.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "crypto/ValidataError.h"
#include "platform/net/Inet.h"
#include "qds/tests/QdsCoreTestSupport.h"
#include "testing/HttpTestServer.h"
#include "testing/QdsSimulator.h"

namespace tarvo {
namespace {

using coretest::ConfigFixture;
using coretest::TestDoc;
using coretest::TestManager;
using testing::QdsEncoding;
using testing::QdsFault;
using testing::QdsFaultScript;
using testing::QdsSimulator;
using Clock = std::chrono::steady_clock;

// The document most tests fetch. SetUp never stores it, yet the tests read its body and validators
// back from the simulator, so the simulator serves it from the start.
constexpr const char* kIndex = "/qds/index.json";
// Four documents whose paths the address templates keep as they are.
const char* const kDocs[] = {"/qds/index.json",
                             "/qds/history/engines/stock/markets/shares/dates.json",
                             "/qds/first.json", "/qds/second.json"};

// Each test owns one simulator and at most one manager. Start builds the manager only after the
// test has had its chance to set prepare. TearDown ends the manager with Terminate, Shutdown,
// BeforeDestruction and reset before the simulator stops, so the workers are gone while the server
// still listens.
class WorkerTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // The simulator comes first because the config's port is read from it on the line after the
    // host.
    sim = std::make_unique<QdsSimulator>();
    sim->SetDocument("/qds/first.json", R"({"first":{"metadata":{},"columns":[],"data":[]}})");
    sim->SetDocument("/qds/second.json", R"({"second":{"metadata":{},"columns":[],"data":[]}})");
    config->SetHost("127.0.0.1");
    config->SetPort(sim->Port());
  }
  void TearDown() override {
    // m is null when a test never called Start or already tore its manager down itself, as the
    // passport-status test does once per case.
    if (m) {
      m->Terminate();
      m->Shutdown();
      m->BeforeDestruction();
      m.reset();
    }
    sim->Stop();
    ConfigFixture::TearDown();
  }
  // The thread count goes into the config before the manager is built. prepare runs after the port
  // is set and before Startup, so a test can point the manager at another server, swap the worker
  // class or turn on TLS workers before any worker runs.
  TestManager& Start(int threads = 2) {
    config->SetThreads(threads);
    m = std::make_unique<TestManager>();
    m->port = sim->Port();
    prepare(*m);
    m->Startup();
    return *m;
  }
  // Returns a raw pointer tied to m, so Start must come first. The tests release documents with
  // TWebEntity::Free, never with delete.
  TestDoc* Doc(const std::string& path) { return new TestDoc(m.get(), path); }
  // Adds a job and pumps until the document has `count` results.
  std::vector<TestDoc::Result> Fetch(TestDoc* doc, std::size_t count = 1) {
    m->AddDownloadJob("test", doc, true);
    // EXPECT rather than ASSERT, so a timeout still returns whatever results came and the caller's
    // size check reports the shortfall. The short PumpFor afterwards lets a surplus result arrive,
    // so a caller expecting exactly count results can see an unwanted retry.
    EXPECT_TRUE(Pump([&] { return doc->Results().size() >= count; }, 10000)) << doc->Path;
    PumpFor(20);
    return doc->Results();
  }
  // A document's processing hook that holds the worker until release is set
  // (five seconds at most), first setting *inside when given.
  static std::function<void()> Holding(std::atomic<bool>& release,
                                       std::atomic<bool>* inside = nullptr) {
    // release is captured by reference, so the atomic must outlive the hook's last run. The loop
    // polls every 10 ms, so a release is noticed within about that long.
    return [&release, inside] {
      if (inside) *inside = true;
      for (int i = 0; i < 500 && !release.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
  }
  // Pumps until the newest log entry is a complete one (its answer headers
  // read); nullptr when none comes.
  TQDSLogEntry* LastCompleteLogEntry() {
    // An entry whose headers are still empty counts as not yet complete, and pumping goes on. The
    // Pump result is ignored: logged stays nullptr only when no complete newest entry appears
    // before the pump gives up.
    TQDSLogEntry* logged = nullptr;
    Pump([&] {
      const auto items = m->LogItems();
      logged = items.empty() || items.back()->AllHeaders().empty() ? nullptr : items.back();
      return logged != nullptr;
    });
    return logged;
  }

  testing::ProxyEnvironmentCleared noProxy;
  std::unique_ptr<QdsSimulator> sim;
  std::unique_ptr<TestManager> m;
  std::function<void(TestManager&)> prepare = [](TestManager&) {};
};

TEST_F(WorkerTest, ADocumentIsFetchedAndItsEntryLogged) {
  // Default of two worker threads.
  Start();
  TestDoc* doc = Doc(kIndex);
  const auto results = Fetch(doc);
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0];
  EXPECT_EQ(r.status, TURLRetrieveStatus::ursOK);
  EXPECT_EQ(r.httpStatus, 200);
  EXPECT_EQ(r.body, *sim->Document(kIndex));
  const auto validators = *sim->DocumentValidators(kIndex);
  EXPECT_EQ(r.etag, validators.etag);
  EXPECT_EQ(r.lastModified, validators.lastModified);
  EXPECT_GT(r.serverTime, 40000.0);  // a date after 2009
  EXPECT_EQ(r.health, TEntityHealth::ehHealthy);
  EXPECT_EQ(m->Authentication(), TAuthenticationState::asSkipped);  // no marker came

  // The simulator records requests per path. Exactly one request shows the fetch was neither
  // retried nor sent twice.
  const auto requests = sim->Requests(kIndex);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Accept"), "application/xml");
  EXPECT_EQ(requests[0].Header("Accept-Encoding"), "gzip,deflate");
  EXPECT_EQ(requests[0].Header("User-Agent"), "TARVO Trade");

  // The log: the early entry was replaced by the complete one.
  ASSERT_TRUE(Pump([&] {
    for (TQDSLogEntry* e : m->LogItems())
      if (!e->AllHeaders().empty()) return true;
    return false;
  }));
  const auto items = m->LogItems();
  // A single item shows the complete entry took the early entry's place rather than being added
  // beside it.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0]->InitialURL.find("127.0.0.1/qds/index.json"), std::string::npos);
  EXPECT_EQ(items[0]->Balancer(), "qds-sim-1");
  EXPECT_EQ(items[0]->Cache(), "no-cache");
  // The headers begin with the outgoing marker and the GET line, and the answer's status line
  // follows the incoming marker, so one entry holds both directions of the exchange.
  EXPECT_EQ(items[0]->AllHeaders().rfind("---->\r\nGET ", 0), 0u) << items[0]->AllHeaders();
  EXPECT_NE(items[0]->AllHeaders().find("\r\n<----\r\nHTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(items[0]->Reason, "test");
  EXPECT_EQ(items[0]->RequestStatus, 200);
  EXPECT_GT(m->RespTime(), 40000.0);
}

TEST_F(WorkerTest, EncodedAnswersAreDecodedAndLoggedAsTheyCame) {
  Start();
  const std::string body = *sim->Document(kIndex);
  // The text view of the answer, from a copy the log compressed itself.
  std::vector<std::string> expectedText;
  {
    // A throwaway entry holding the plain body; the log entry built over it produces the text view
    // every encoding below must match.
    TQDSEntry source(0, "x", TDataFlag::ldUnknown, TJobFlags());
    source.Write(body.data(), body.size());
    TQDSLogEntry(&source).LoadText(expectedText);
  }
  // Maps each simulator encoding to the Content-Encoding it sends and the form the log keeps.
  // Zlib-wrapped and raw deflate both go out as "deflate" but are logged as different forms; an
  // identity answer is logged as LZ4, meaning the log compressed it itself.
  struct Case {
    QdsEncoding encoding;
    const char* sent;
    TQDSPackedForm logged;
  } cases[] = {{QdsEncoding::Gzip, "gzip", TQDSPackedForm::pfGzip},
               {QdsEncoding::Deflate, "deflate", TQDSPackedForm::pfZlib},
               {QdsEncoding::RawDeflate, "deflate", TQDSPackedForm::pfRawDeflate},
               {QdsEncoding::Identity, "", TQDSPackedForm::pfLZ4}};
  for (const Case& c : cases) {
    sim->SetEncoding(c.encoding);
    // Cleared so that Requests() holds only this case's single request.
    sim->ClearRequests();
    TestDoc* doc = Doc(kIndex);
    const auto results = Fetch(doc);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].body, body) << c.sent;
    ASSERT_EQ(sim->Requests().size(), 1u);
    EXPECT_EQ(sim->Requests()[0].contentEncoding, c.sent);
    // The document is freed before the log is checked; the log entry outlives it.
    TWebEntity::Free(doc);

    // The log keeps a compressed answer as it came over the wire.
    TQDSLogEntry* logged = LastCompleteLogEntry();
    ASSERT_NE(logged, nullptr);
    EXPECT_EQ(logged->DataInForm(), c.logged) << c.sent;
    // The logged size is the decoded body's size in every case, not the size on the wire.
    EXPECT_EQ(logged->Size(), static_cast<std::int64_t>(body.size()));
    // An identity answer has no wire encoding to compare against, since its logged bytes came from
    // the log's own compression.
    if (c.encoding != QdsEncoding::Identity) {
      EXPECT_EQ(logged->DataIn()->Bytes(), *sim->EncodedDocument(kIndex, c.encoding)) << c.sent;
    }
    std::vector<std::string> text;
    logged->LoadText(text);
    EXPECT_EQ(text, expectedText) << c.sent;
  }
}

TEST_F(WorkerTest, AGzipAnswerInSeveralMembersIsDecodedWhole) {
  // gzip allows members one after the other; the answer is all of them.
  testing::HttpTestServer server;
  const std::string first = R"({"multi":{"metadata":{},)", second = R"("columns":[],"data":[]}})";
  // Two separately gzipped members followed by one stray newline, served by a plain HTTP test
  // server instead of the simulator.
  testing::HttpReply reply(testing::GzipBytes(first) + testing::GzipBytes(second) + "\n");
  reply.headers = {{"Content-Encoding", "gzip"}};
  reply.contentType = "application/json";
  server.On("/qds/multi.json", reply);
  // Only the manager's port changes, so requests go to this server on the host from the config.
  prepare = [&](TestManager& mm) { mm.port = server.Port(); };
  Start(1);
  TestDoc* doc = Doc("/qds/multi.json");
  const auto r = Fetch(doc);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, TURLRetrieveStatus::ursOK);
  EXPECT_EQ(r[0].body, first + second) << "bytes after the last member are not the answer's";
  TWebEntity::Free(doc);

  TQDSLogEntry* logged = LastCompleteLogEntry();
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(logged->DataInForm(), TQDSPackedForm::pfGzip);
  std::vector<std::string> text;
  logged->LoadText(text);
  // LoadText pretty-prints the joined JSON with two-space indents, putting each opening bracket at
  // the end of its key's line and each closing one on a line of its own.
  EXPECT_EQ(text, (std::vector<std::string>{"{", "  \"multi\":{", "    \"metadata\":{", "    },",
                                            "    \"columns\":[", "    ],", "    \"data\":[",
                                            "    ]", "  }", "}"}));
}

TEST_F(WorkerTest, AnAnswerOverTheSizeLimitFailsOnceWithItsOwnMessage) {
  // A large identity answer sent slowly, so that how much of it the server
  // got out shows whether the worker stopped reading at the limit; and 64 KiB
  // that gzip packs into far less, so that the limit holds for the decoded
  // size as well.
  testing::HttpTestServer slow;
  // 32 MiB of 'x', with a 5 ms pause per block, so the whole body takes far longer than the test.
  // The 4 MiB bound below then shows that reading stopped early rather than after the full
  // download.
  testing::HttpReply large(std::string(32 << 20, 'x'));
  large.contentType = "application/json";
  large.delayPerBlock = std::chrono::milliseconds(5);
  slow.On("/qds/big.json", large);
  std::string packable = "{\"big\":\"";
  while (packable.size() < (64 << 10)) packable += "0123456789";
  packable += "\"}";
  sim->SetDocument("/qds/big.json", packable);
  sim->SetEncoding(QdsEncoding::Gzip);
  prepare = [](TestManager& mm) {
    // workerClass yields a factory that builds each worker. Setting the maximum first checks that
    // the limit is clamped to INT32_MAX. Then 16 << 10 = 16384 is set, the number that appears in
    // the expected message.
    mm.workerClass = [] {
      return [](TWebEntityManager& owner) {
        auto w = std::make_unique<coretest::TestWorker>(owner);
        w->SetMaxAnswerBytes(std::numeric_limits<std::size_t>::max());
        EXPECT_EQ(w->MaxAnswerBytes(), std::size_t{INT32_MAX}) << "progress counts in int";
        w->SetMaxAnswerBytes(16 << 10);
        return w;
      };
    };
  };
  Start(1);
  for (const bool identity : {true, false}) {
    SCOPED_TRACE(identity ? "identity" : "gzip");
    // The port is switched for each pass, and each job uses the value current when it starts.
    m->port = identity ? slow.Port() : sim->Port();
    // InetErrors accumulates across both passes, so the check counts only this pass's additions:
    // exactly one per oversized answer.
    const std::size_t errorsBefore = m->InetErrors().size();
    TestDoc* doc = Doc("/qds/big.json");
    const auto r = Fetch(doc);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, TURLRetrieveStatus::ursFail);
    EXPECT_TRUE(r[0].body.empty());
    EXPECT_EQ(r[0].statusMessage,
              "EQDSException: The answer is larger than the limit of 16384 bytes");
    const auto errors = m->InetErrors();
    ASSERT_EQ(errors.size(), errorsBefore + 1);
    EXPECT_EQ(errors.back().message, "The answer is larger than the limit of 16384 bytes");
    PumpFor(300);  // a retry would come after 100 ms
    // One result after 300 ms shows the size failure is final and never retried.
    EXPECT_EQ(doc->Results().size(), 1u);
    TWebEntity::Free(doc);
    if (identity) {
      // Reading stopped at the limit: the server's body was cut short.
      ASSERT_TRUE(Pump([&] { return slow.AbortedBodies() == 1; }, 10000));
      EXPECT_LT(slow.BodyBytesSent(), std::uint64_t{4} << 20);
    } else {
      // The gzip case leaves no partial transfer to observe, so a single request is the evidence
      // that no retry happened.
      EXPECT_EQ(sim->Requests("/qds/big.json").size(), 1u);
    }

    // Answers within the limit still arrive.
    m->port = sim->Port();
    TestDoc* small = Doc(kIndex);
    const auto ok = Fetch(small);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].status, TURLRetrieveStatus::ursOK);
    TWebEntity::Free(small);
  }
}

TEST_F(WorkerTest, ValidatorsMakeTheRequestConditionalAnd304IsNoFailure) {
  Start();
  const auto v = *sim->DocumentValidators(kIndex);
  struct Case {
    std::string etag, lastModified;
    int status;
  } cases[] = {{v.etag, "", 304}, {"", v.lastModified, 304}, {"\"stale\"", "", 200}};
  for (const Case& c : cases) {
    sim->ClearRequests();
    TestDoc* doc = Doc(kIndex);
    // Preset to two failures so the check below can show that a 200 or a 304 resets the count to
    // zero.
    doc->SetFailCount(TRequestMethod::mGet, 2);
    doc->SetValidators(c.etag, c.lastModified);
    const auto results = Fetch(doc);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, TURLRetrieveStatus::ursOK);
    EXPECT_EQ(results[0].httpStatus, c.status);
    EXPECT_EQ(results[0].health,
              c.status == 304 ? TEntityHealth::ehNotModified : TEntityHealth::ehHealthy);
    EXPECT_EQ(doc->GetFailCount(TRequestMethod::mGet), 0);
    const auto req = sim->Requests(kIndex);
    ASSERT_EQ(req.size(), 1u);  // no retry
    // The empty validator in each case must produce an empty value for its header.
    EXPECT_EQ(req[0].Header("If-None-Match"), c.etag);
    EXPECT_EQ(req[0].Header("If-Modified-Since"), c.lastModified);
    TWebEntity::Free(doc);
  }
}

TEST_F(WorkerTest, EachStatusClassHasItsOutcome) {
  Start();
  struct Case {
    QdsFault fault;
    std::size_t attempts;  // requests made (a retry repeats the exchange)
    TURLRetrieveStatus first;
    int status;
    TEntityHealth health;
  } cases[] = {
      {QdsFault::BadRequest, 1, TURLRetrieveStatus::ursOK, 400, TEntityHealth::ehSick},
      {QdsFault::Unauthorized, 1, TURLRetrieveStatus::ursFail, 401, TEntityHealth::ehSick},
      {QdsFault::ForbiddenHtml, 1, TURLRetrieveStatus::ursOK, 403, TEntityHealth::ehCrushed},
      {QdsFault::NotFound, 1, TURLRetrieveStatus::ursOK, 404, TEntityHealth::ehSick},
      {QdsFault::ServerErrorTitle, 1, TURLRetrieveStatus::ursOK, 500, TEntityHealth::ehSick},
      {QdsFault::Unavailable, 1, TURLRetrieveStatus::ursOK, 503, TEntityHealth::ehSick},
      {QdsFault::ErrorDocument, 1, TURLRetrieveStatus::ursOK, 200, TEntityHealth::ehHealthy},
      {QdsFault::NoContent, 1, TURLRetrieveStatus::ursOK, 204, TEntityHealth::ehHealthy},
      // An empty 200 and a gzip body cut short are retried; the retry succeeds.
      {QdsFault::Empty200, 2, TURLRetrieveStatus::ursTransportFail, 200, TEntityHealth::ehHealthy},
      {QdsFault::TruncatedGzip, 2, TURLRetrieveStatus::ursTransportFail, 200,
       TEntityHealth::ehHealthy},
  };
  for (const Case& c : cases) {
    const std::string name(testing::QdsFaultName(c.fault));
    sim->ClearRequests();
    // The fault fires once and carries "failure text", which error answers of 400 and above,
    // except 401, must pass into the document's last error.
    sim->SetFault(kIndex, QdsFaultScript(c.fault, 1, "failure text"));
    TestDoc* doc = Doc(kIndex);
    // Waits for as many results as attempts, so retried cases wait for the retry's result too.
    const auto results = Fetch(doc, c.attempts);
    ASSERT_EQ(results.size(), c.attempts) << name;
    EXPECT_EQ(results[0].status, c.first) << name;
    if (c.attempts == 1) {
      EXPECT_EQ(results[0].httpStatus, c.status) << name;
      EXPECT_EQ(results[0].health, c.health) << name;
      if (c.status >= 400 && c.status != 401) {
        EXPECT_NE(doc->GetLastError(TRequestMethod::mGet).find("failure text"), std::string::npos)
            << name << ": " << doc->GetLastError(TRequestMethod::mGet);
      }
    } else {
      EXPECT_EQ(results[1].status, TURLRetrieveStatus::ursOK) << name;
      EXPECT_EQ(results[1].body, *sim->Document(kIndex)) << name;
    }
    EXPECT_EQ(sim->Requests(kIndex).size(), c.attempts) << name;
    TWebEntity::Free(doc);
  }
  // The truncated body was kept for the log.
  bool partial = false;
  // Log items pile up across all cases. At least one message mentioning an undecodable body, from
  // the truncated gzip case, shows the partial body was logged.
  for (TQDSLogEntry* e : m->LogItems())
    partial |= e->Msg.find("could not be decoded") != std::string::npos;
  EXPECT_TRUE(partial);
}

TEST_F(WorkerTest, ResetConnectionsFailTheExchange) {
  Start();
  sim->SetFault(kIndex, QdsFaultScript(QdsFault::Reset, 1));
  TestDoc* doc = Doc(kIndex);
  const auto results = Fetch(doc);
  // At least one result, because a reset exchange may be retried. Only the first result's failure
  // is checked.
  ASSERT_GE(results.size(), 1u);
  EXPECT_NE(results[0].status, TURLRetrieveStatus::ursOK);
  EXPECT_EQ(results[0].statusMessage.rfind("WinInet Error (", 0), 0u) << results[0].statusMessage;
}

TEST_F(WorkerTest, AnswerHeadersAreReadEachOnItsOwn) {
  Start();
  struct Case {
    std::optional<std::string> date;
    bool hasTime;
  } cases[] = {
      {std::nullopt, false}, {"not a date", false}, {"Sun, 06 Nov 1994 08:49:37 GMT", true}};
  for (const Case& c : cases) {
    sim->OverrideHeader("Date", c.date);
    TestDoc* doc = Doc(kIndex);
    const auto r = Fetch(doc);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].serverTime > 0, c.hasTime);
    // Everything after the Date header is still read.
    EXPECT_EQ(r[0].etag, sim->DocumentValidators(kIndex)->etag);
    EXPECT_EQ(r[0].status, TURLRetrieveStatus::ursOK);
    TWebEntity::Free(doc);
  }
}

TEST_F(WorkerTest, QueryVersionsDecideSupport) {
  Start();
  struct Case {
    const char* q;
    bool supported;
    TEntityHealth health;
  } cases[] = {{"2a", true, TEntityHealth::ehHealthy},
               {"", true, TEntityHealth::ehHealthy},
               {"3", false, TEntityHealth::ehCrushed},
               {"x", false, TEntityHealth::ehCrushed}};
  for (const Case& c : cases) {
    sim->SetVersions(c.q, "7");
    TestDoc* doc = Doc(kIndex);
    doc->versions = {1, 2};
    const auto r = Fetch(doc);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].supported, c.supported) << c.q;
    EXPECT_EQ(r[0].health, c.health) << c.q;
    TWebEntity::Free(doc);
  }
}

TEST_F(WorkerTest, ProgressIsCoalescedToTheLatestValue) {
  std::string big;
  std::mt19937 rng(5);
  // 4 MiB of random lowercase letters, served uncompressed, so the body arrives over many read
  // blocks.
  for (int i = 0; i < 4 << 20; ++i) big.push_back(static_cast<char>('a' + rng() % 26));
  sim->SetDocument("/qds/big.json", big);
  sim->SetEncoding(QdsEncoding::Identity);
  Start(1);
  TestDoc* doc = Doc("/qds/big.json");
  const auto r = Fetch(doc);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].body.size(), big.size());
  // The final progress value must equal the full body size, whatever intermediate values were
  // dropped.
  ASSERT_TRUE(Pump([&] {
    return !m->progress.empty() && m->progress.back() == static_cast<std::intptr_t>(big.size());
  }));
  // One message per 8 KiB block would be 512.
  EXPECT_LT(m->progress.size(), 100u);

  // A short answer costs a single message: its final size.
  m->progress.clear();
  TestDoc* small = Doc(kIndex);
  ASSERT_EQ(Fetch(small).size(), 1u);
  // After the clear, exactly one progress message for the small document: its whole size.
  ASSERT_TRUE(Pump([&] { return !m->progress.empty(); }));
  PumpFor(50);
  EXPECT_EQ(m->progress,
            std::vector<std::intptr_t>{static_cast<std::intptr_t>(sim->Document(kIndex)->size())});
}

TEST_F(WorkerTest, FailuresOutsideTheNetworkAreClassified) {
  struct Case {
    std::function<void()> raise;
    TURLRetrieveStatus status;
    int requestStatus;
    const char* message;
    bool recoverable;
    bool reported;
  } cases[] = {
      {[] { throw EValidataError("no key", 0x1234, "CryptoFind"); }, TURLRetrieveStatus::ursFail,
       0x1234, "EValidataError: no key [CryptoFind]", true, true},
      {[] { throw EQDSException("bad"); }, TURLRetrieveStatus::ursFail, 0, "EQDSException: bad",
       false, true},
      {[] { throw std::system_error(std::error_code(13, std::generic_category()), "open"); },
       TURLRetrieveStatus::ursFail, 13, "EOSError: open", false, true},
      {[] { throw std::runtime_error("odd"); }, TURLRetrieveStatus::ursTransportFail, 12004,
       "Exception: odd", false, false},
  };
  int index = 0;
  // The hook throws on the first exchange after index is set. Setting index to -1 before throwing
  // lets the retry and all later exchanges through until the loop arms the next case.
  prepare = [&](TestManager& mm) {
    mm.addHeadersHook = [&] {
      if (index >= 0) {
        const int i = index;
        index = -1;  // only the first attempt fails
        cases[i].raise();
      }
    };
  };
  Start(1);
  for (int i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    const std::size_t errorsBefore = m->InetErrors().size();
    index = i;
    TestDoc* doc = Doc(kIndex);
    m->AddDownloadJob("test", doc, true);
    // Only the first result is waited for here. The retried case then waits separately for its
    // second result.
    ASSERT_TRUE(Pump([&] { return !doc->Results().empty(); }));
    const auto r = doc->Results()[0];
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.httpStatus, c.requestStatus) << c.message;
    EXPECT_EQ(r.statusMessage.rfind(c.message, 0), 0u) << r.statusMessage;
    const auto errors = m->InetErrors();
    EXPECT_EQ(errors.size(), errorsBefore + (c.reported ? 1 : 0)) << c.message;
    // The guard keeps errors.back() from being read when no error was added.
    if (c.reported && errors.size() > errorsBefore) {
      EXPECT_EQ(errors.back().recoverable, c.recoverable);
    }
    if (c.status == TURLRetrieveStatus::ursTransportFail) {
      ASSERT_TRUE(Pump([&] { return doc->Results().size() == 2; }));  // retried
      EXPECT_EQ(doc->Results()[1].status, TURLRetrieveStatus::ursOK);
    }
    PumpFor(20);
    TWebEntity::Free(doc);
  }
}

TEST_F(WorkerTest, TLSFailuresOnATlsWorkerCarryTheHint) {
  // TLS workers open a TLS handshake, while the simulator serves plain HTTP on the configured
  // port.
  prepare = [](TestManager& mm) { mm.tlsWorkers = true; };
  Start(1);
  TestDoc* doc = Doc(kIndex);  // TLS to a plain HTTP port
  const auto r = Fetch(doc);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, TURLRetrieveStatus::ursFail);
  const auto errors = m->InetErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].mode, TProcessingMode::amTLSGET);
  // A TLS handshake with a plain HTTP server fails as a security channel error.
  EXPECT_EQ(r[0].httpStatus, 12157);
  // The hint text is appended to the error message after a CRLF and also shows up in the result's
  // status message.
  EXPECT_NE(errors[0].message.find(std::string("\r\n") + NoTLSSupportDefault), std::string::npos)
      << errors[0].message;
  EXPECT_NE(r[0].statusMessage.find(NoTLSSupportDefault), std::string::npos);
}

// --- the passport ---------------------------------------------------------------------------

class PassportTest : public WorkerTest {
 protected:
  void SetUp() override {
    // The passport is pointed at the simulator's passport address, and document requests need a
    // passport. Tests install TrustTestAuthority to trust its certificate; the untrusted-passport
    // test leaves it out.
    WorkerTest::SetUp();
    sim->MapPassportHost();
    config->SetPassport(sim->PassportAddress());
    sim->SetRequirePassport(true);
  }
  // Counts only requests to the simulator's /authenticate path.
  std::size_t PassportRequests() { return sim->Requests("/authenticate").size(); }
};

TEST_F(PassportTest, FourWorkersMeetingTheServiceAtOnceLogInOnce) {
  testing::TrustTestAuthority trust;
  // Four workers and four documents, so every worker meets the passport requirement at about the
  // same time.
  Start(4);
  std::vector<TestDoc*> docs;
  for (const char* p : kDocs) docs.push_back(Doc(p));
  for (TestDoc* d : docs) m->AddDownloadJob("test", d, true);
  ASSERT_TRUE(Pump(
      [&] {
        for (TestDoc* d : docs)
          if (d->Results().empty()) return false;
        return true;
      },
      15000));
  EXPECT_EQ(sim->PassportsGranted(), 1u);
  EXPECT_EQ(PassportRequests(), 2u);  // the challenge and the answer with credentials
  for (TestDoc* d : docs) {
    EXPECT_EQ(d->Results()[0].httpStatus, 200) << d->Path;
    EXPECT_EQ(d->Results()[0].passport, TTarvoPassportReply::mprGranted);
  }
  EXPECT_EQ(m->Authentication(), TAuthenticationState::asGranted);
  ASSERT_TRUE(Pump([&] { return m->PassportPermits(); }));
  // The granted passport is kept as a single cookie shared by all workers.
  EXPECT_EQ(m->CookieStorage().Count(), 1);
}

TEST_F(PassportTest, LogonQuestionsReachTheUIThreadWhileItAsksForTheLock) {
  testing::TrustTestAuthority trust;
  Start(1);
  m->logonSends = true;  // the worker asks the UI thread for credentials
  TestDoc* doc = Doc(kIndex);
  m->AddDownloadJob("test", doc, true);
  // Meanwhile the UI thread keeps taking the authentication lock.
  ASSERT_TRUE(Pump(
      [&] {
        // Each pump round takes the authentication lock from the UI thread. The test completes
        // only if the worker's credential question still gets delivered meanwhile.
        m->GetOnline(false);
        return !doc->Results().empty();
      },
      10000));
  EXPECT_EQ(doc->Results()[0].httpStatus, 200);
  bool asked = false;
  // processed records each message parameter the UI thread handled. mpRequestSessionID shows the
  // worker's question reached it.
  for (auto& p : m->processed) asked |= p.first == TQDSMessageParam::mpRequestSessionID;
  EXPECT_TRUE(asked);
}

TEST_F(PassportTest, RefusedCredentialsDenyOnceAndTakeTheClientOffline) {
  testing::TrustTestAuthority trust;
  Start(4);
  m->password = "wrong";
  std::vector<TestDoc*> docs;
  for (const char* p : kDocs) docs.push_back(Doc(p));
  for (TestDoc* d : docs) m->AddDownloadJob("test", d, true);
  // Waits for the first document to get any result, then gives the other workers 300 ms to act on
  // the verdict.
  ASSERT_TRUE(Pump(
      [&] {
        for (TestDoc* d : docs)
          if (!d->Results().empty()) return true;
        return false;
      },
      15000));
  PumpFor(300);
  // One refused exchange; the other workers see the verdict and send nothing.
  EXPECT_EQ(PassportRequests(), 2u);
  EXPECT_EQ(sim->PassportsGranted(), 0u);
  EXPECT_EQ(m->Authentication(), TAuthenticationState::asDenied);
  EXPECT_FALSE(m->GetOnline(false));
  EXPECT_FALSE(m->Online());
  const auto cant = m->CantLogins();
  ASSERT_FALSE(cant.empty());
  // false here marks a refusal, unlike the untrusted-passport case, where the flag is true for a
  // hard failure.
  EXPECT_FALSE(cant[0].second);
  for (TestDoc* d : docs) {
    for (const auto& r : d->Results()) EXPECT_EQ(r.status, TURLRetrieveStatus::ursFail);
  }
  // No document request reached the simulator, neither before nor after the refusal.
  for (const char* p : kDocs) EXPECT_TRUE(sim->Requests(p).empty()) << p;
  // Offline, the remaining jobs wait; a restart resets the verdict and the
  // right password logs in.
  m->password = "secret";
  // true means the restart was accepted. It finishes only when the UI thread handles the restart
  // message, which is what the pump below waits for.
  ASSERT_TRUE(m->Restart(false));
  // Completed when the restart message is processed.
  ASSERT_TRUE(Pump(
      [&] { return !m->GetRestarting() && m->Authentication() == TAuthenticationState::asNone; }));
  TestDoc* again = Doc(kIndex);
  const auto r = Fetch(again);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].httpStatus, 200);
  EXPECT_EQ(sim->PassportsGranted(), 1u);
}

TEST_F(PassportTest, PassportStatusesDecideTheVerdict) {
  testing::TrustTestAuthority trust;
  struct Case {
    QdsFault fault;
    TAuthenticationState state;
  } cases[] = {{QdsFault::ForbiddenHtml, TAuthenticationState::asDenied},
               {QdsFault::BadRequest, TAuthenticationState::asDenied},
               {QdsFault::ServerErrorTitle, TAuthenticationState::asNone}};
  for (const Case& c : cases) {
    const std::string name(testing::QdsFaultName(c.fault));
    // Each case starts a fresh manager and ends it at the bottom of the loop, so authentication
    // state and the CantLogins list do not carry over between cases.
    Start(1);
    sim->SetPassportFault(QdsFaultScript(c.fault, 1));
    TestDoc* doc = Doc(kIndex);
    const auto r = Fetch(doc);
    ASSERT_GE(r.size(), 1u) << name;
    // 403 and 400 from the passport deny the login; a 500 is a transport failure that is retried.
    if (c.state == TAuthenticationState::asDenied) {
      EXPECT_EQ(r[0].status, TURLRetrieveStatus::ursFail) << name;
      EXPECT_EQ(m->Authentication(), TAuthenticationState::asDenied) << name;
      EXPECT_EQ(m->CantLogins().size(), 1u) << name;
    } else {
      // 5xx: the passport is tried again; the retry logs in.
      EXPECT_EQ(r[0].status, TURLRetrieveStatus::ursTransportFail) << name;
      ASSERT_TRUE(Pump([&] { return doc->Results().size() == 2; })) << name;
      EXPECT_EQ(doc->Results()[1].httpStatus, 200) << name;
      EXPECT_TRUE(m->CantLogins().empty());
    }
    m->Terminate();
    m->Shutdown();
    m->BeforeDestruction();
    m.reset();
    sim->ClearFaults();
  }
}

// The delay is 100 ms doubled for each failure after the first, capped at 30000: 9 failures give
// 100·2^8 = 25600, and 10 would give 51200, so 30000. A Retry-After in seconds, matched in any
// letter case, is taken when it is longer: 7 failures give 6400 against 1000. Values that
// overflow, dates, negative numbers and other header names are ignored.
TEST(PassportBackoff, DoublesFromATenthOfASecondHonoursRetryAfterAndStopsAtThirtySeconds) {
  const struct {
    int failures;
    const char* headers;
    std::uint32_t ms;
  } cases[] = {
      {1, "", 100},
      {2, "", 200},
      {5, "", 1600},
      {9, "", 25600},
      {10, "", 30000},
      {1000, "", 30000},
      {1, "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n", 1000},
      {1, "retry-after:7\r\nX: y\r\n", 7000},
      {7, "Retry-After: 1\r\n", 6400},  // the longer of the two
      {1, "Retry-After: 86400\r\n", 30000},
      {1, "Retry-After: 99999999999999999999999\r\n", 100},  // not a number we can use
      {1, "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n", 100},
      {1, "Retry-After: -5\r\n", 100},
      {1, "X-Retry-After: 9\r\n", 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PassportRetryDelayMs(c.failures, c.headers), c.ms) << c.failures << " " << c.headers;
}

TEST_F(PassportTest, AnUnavailablePassportIsLeftAloneForItsRetryAfter) {
  testing::TrustTestAuthority trust;
  Start(2);
  // Every passport answer is 503 with "Retry-After: 1".
  sim->SetPassportFault(QdsFaultScript(QdsFault::Unavailable, -1));
  TestDoc* doc = Doc(kIndex);
  m->AddDownloadJob("test", doc, true);
  ASSERT_TRUE(Pump([&] { return PassportRequests() >= 1; }, 10000));
  const auto first = Clock::now();
  // Retrying every tenth of a second would have asked about fifteen times by
  // now; the back-off allows two at most (the first and one a second later).
  PumpFor(1500);
  EXPECT_LE(PassportRequests(), 2u);
  ASSERT_TRUE(Pump([&] { return PassportRequests() >= 2; }, 10000));
  // 900 ms instead of 1000 leaves room for timing slack around the one-second Retry-After.
  EXPECT_GE(Clock::now() - first, std::chrono::milliseconds(900));
  // Once the passport answers again, the document is fetched.
  sim->ClearFaults();
  ASSERT_TRUE(Pump(
      [&] { return !doc->Results().empty() && doc->Results().back().httpStatus == 200; }, 20000));
}

TEST_F(PassportTest, AnonymousLogonSendsNothingToThePassport) {
  testing::TrustTestAuthority trust;
  config->SetLogon(TQDSLogon::lAnonymous);
  sim->SetRequirePassport(false);
  // With anonymous logon the state turns granted without any passport exchange.
  Start(1);
  TestDoc* doc = Doc(kIndex);
  const auto r = Fetch(doc);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].httpStatus, 200);
  EXPECT_EQ(PassportRequests(), 0u);
  EXPECT_EQ(m->Authentication(), TAuthenticationState::asGranted);
}

TEST_F(PassportTest, AnUntrustedPassportIsARecoverableSecurityFailure) {
  Start(1);  // the test authority is not trusted
  TestDoc* doc = Doc(kIndex);
  const auto r = Fetch(doc);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, TURLRetrieveStatus::ursFail);
  const auto errors = m->InetErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].recoverable);
  // The failure is recorded in authentication mode and counted as recoverable, though CantLogins
  // marks it as a hard failure.
  EXPECT_EQ(errors[0].mode, TProcessingMode::amAuthenticate);
  EXPECT_FALSE(m->LastAuthError().empty());
  const auto cant = m->CantLogins();
  ASSERT_EQ(cant.size(), 1u);
  EXPECT_TRUE(cant[0].second);  // a hard failure
}

// --- life cycle with work in flight ------------------------------------------------------------

// Terminate closes the handle of the worker's current request; the HTTP
// layer then ends the read that waits for the stalled body at once.
TEST_F(WorkerTest, ShutdownDuringAStalledBodyEndsWithinASecond) {
  sim->SetEncoding(QdsEncoding::Identity);
  // The body stalls for 30 seconds on every request, so only Terminate can end the worker's read
  // within the one-second bound.
  sim->SetFault(kIndex, QdsFaultScript(QdsFault::StallBody, -1, {}, std::chrono::seconds(30)));
  Start(2);
  TestDoc* doc = Doc(kIndex);
  m->AddDownloadJob("test", doc, true);
  // Waits until the simulator has seen the request, so Terminate hits a read already in progress.
  ASSERT_EQ(sim->WaitForRequests(1, std::chrono::seconds(5)), 1u);
  PumpFor(200);  // the headers and half of the body are in
  const auto t0 = Clock::now();
  m->Terminate();
  m->Shutdown();
  const auto took = Clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(1));
  m->BeforeDestruction();
  m.reset();
}

TEST_F(WorkerTest, AnEntityFreedWhileAWorkerHasItWaitsForTheWorker) {
  Start(1);
  TestDoc* doc = Doc(kIndex);
  std::atomic<bool> inside{false}, release{false};
  // inside shows the worker has entered the document's processing; release lets it go.
  doc->OnProcessing = Holding(release, &inside);
  m->AddDownloadJob("test", doc, true);
  ASSERT_TRUE(Pump([&] { return inside.load(); }));
  // Releases the worker after 300 ms. Free must block until then, and the 250 ms bound leaves
  // slack for timing.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release = true;
  });
  const auto t0 = Clock::now();
  TWebEntity::Free(doc);  // waits for the worker to let go
  const auto took = Clock::now() - t0;
  releaser.join();
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_TRUE(release.load());
  // The worker neither frees it again nor touches it (ASan would see it).
  PumpFor(300);
  // No free message for the entity was handled on the UI thread, so it was freed only once.
  for (auto& p : m->processed) EXPECT_NE(p.first, TQDSMessageParam::mpFreeEntity);
  EXPECT_TRUE(m->EntityListCopy().size() == 1u);  // the log entity only
}

TEST_F(WorkerTest, RestartReleasesWhatTheOldSessionPosted) {
  sim->SetEncoding(QdsEncoding::Identity);
  // The headers are held back once for 300 ms, so the answer arrives after the restart has begun.
  sim->SetFault(kIndex,
                QdsFaultScript(QdsFault::StallHeaders, 1, {}, std::chrono::milliseconds(300)));
  Start(2);
  TestDoc* doc = Doc(kIndex);
  m->AddDownloadJob("test", doc, true);
  ASSERT_EQ(sim->WaitForRequests(1, std::chrono::seconds(5)), 1u);
  // The message session in place before the restart. Messages tagged with it must be released, not
  // processed.
  const std::uint8_t old = m->MessageSession();
  ASSERT_TRUE(m->Restart(false));
  // The stalled answer arrives in the old session: its log entry is released
  // (merged as a release does) and nothing of it is processed.
  ASSERT_TRUE(Pump([&] { return !m->GetRestarting() && doc->Results().size() == 1; }, 10000));
  PumpFor(100);
  // Each processed pair holds a parameter and the session it was posted in; no log entry from the
  // old session may be among them.
  for (auto& p : m->processed) {
    if (p.first == TQDSMessageParam::mpLogEntry) {
      EXPECT_NE(p.second, old);
    }
  }
  bool releasedOld = false;
  for (auto& p : m->released)
    releasedOld |= p.first == TQDSMessageParam::mpLogEntry && p.second == old;
  EXPECT_TRUE(releasedOld);
  // Nothing posted is left waiting unprocessed, not even from the old session.
  EXPECT_EQ(m->UnprocessedMessagesCount(), 0);
}

TEST_F(WorkerTest, AnEntityCancelledWhileProcessedIsFreedOnTheMainThreadAfterwards) {
  Start(1);
  TestDoc* doc = Doc(kIndex);
  std::atomic<bool> inside{false}, release{false};
  doc->OnProcessing = Holding(release, &inside);
  m->AddDownloadJob("test", doc, true);
  ASSERT_TRUE(Pump([&] { return inside.load(); }));
  // Cancelling while the worker holds the entity must report that a thread was affected.
  EXPECT_TRUE(m->IterateThreads(TThreadIterationReason::irCancelJob, doc));
  release = true;
  ASSERT_TRUE(Pump([&] { return !m->EntityIsInList(doc); }));
  bool freeMessage = false;
  // The entity left the list through a free message handled on the UI thread, not by being freed
  // on the worker.
  for (auto& p : m->processed) freeMessage |= p.first == TQDSMessageParam::mpFreeEntity;
  EXPECT_TRUE(freeMessage);
}

TEST_F(WorkerTest, JobsLeftAfterFailuresAreStillTaken) {
  Start(1);
  // Both faults use the script's default count; the two documents fail with 401 and are not
  // retried.
  sim->SetFault(kDocs[0], QdsFaultScript(QdsFault::Unauthorized));
  sim->SetFault(kDocs[1], QdsFaultScript(QdsFault::Unauthorized));
  TestDoc* a = Doc(kDocs[0]);
  TestDoc* b = Doc(kDocs[1]);
  TestDoc* c = Doc(kDocs[2]);
  std::atomic<bool> release{false};
  a->OnProcessing = Holding(release);
  // All three are admitted while the worker holds the first: the wake-up
  // event keeps one signal for the two waiting jobs.
  m->AddDownloadJob("test", a, true);
  // Waits until the worker holds a, so b and c are queued while it is busy.
  ASSERT_TRUE(Pump([&] { return m->JobsQueue().GetProcessingCount() == 1; }));
  m->AddDownloadJob("test", b, true);
  m->AddDownloadJob("test", c, true);
  release = true;
  // Two failures in a row end two passes of the worker; the third job must
  // still be taken.
  ASSERT_TRUE(Pump([&] { return !c->Results().empty(); }, 5000));
  EXPECT_EQ(a->Results()[0].status, TURLRetrieveStatus::ursFail);
  EXPECT_EQ(b->Results()[0].status, TURLRetrieveStatus::ursFail);
  EXPECT_EQ(c->Results()[0].status, TURLRetrieveStatus::ursOK);
}

TEST_F(WorkerTest, AnErrorEscapingAWorkerClearsTheJobsWithNotifications) {
  Start(1);
  TestDoc* bad = Doc(kIndex);
  TestDoc* waiting = Doc(kDocs[1]);
  std::atomic<bool> release{false};
  // The processing hook waits for release, then throws, so the error escapes the worker's
  // processing of bad.
  bad->OnProcessing = [hold = Holding(release)] {
    hold();
    throw std::runtime_error("view failed");
  };
  m->AddDownloadJob("test", bad, true);
  m->AddDownloadJob("test", waiting, true);
  release = true;
  ASSERT_TRUE(Pump([&] { return !m->Crushed().empty(); }));
  const auto crushed = m->Crushed();
  ASSERT_EQ(crushed.size(), 1u);
  // Only the queued document is reported, and flagged true; the job whose error escaped is not in
  // the list.
  EXPECT_EQ(crushed[0].first, waiting);
  EXPECT_TRUE(crushed[0].second);
  EXPECT_EQ(m->JobsQueue().GetCount(), 0);
  // The worker goes on.
  const auto r = Fetch(Doc(kDocs[2]));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, TURLRetrieveStatus::ursOK);
}

TEST_F(WorkerTest, ThePlatformsOfflineModeIsLeftOnceAndTheJobRetried) {
  std::atomic<int> asked{0};
  // Every go-online request is counted and accepted. The previous hook is kept so it can be
  // restored at the end.
  auto previous = platform::SetInternetGoOnlineHook([&](std::string_view, platform::WindowHandle) {
    asked++;
    return true;
  });
  // The platform is put into user-disconnected mode before the manager starts.
  std::uint32_t state = platform::INTERNET_STATE_DISCONNECTED_BY_USER;
  ASSERT_TRUE(platform::InternetSetOption(nullptr, platform::INTERNET_OPTION_CONNECTED_STATE,
                                          &state, sizeof state));
  Start(1);
  TestDoc* doc = Doc(kIndex);
  // The first attempt fails at transport level while offline; the retry, after one go-online
  // request, succeeds.
  const auto r = Fetch(doc, 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].status, TURLRetrieveStatus::ursTransportFail);
  EXPECT_EQ(r[1].status, TURLRetrieveStatus::ursOK);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(m->Context().GetProblems().Contains(TQDSProblem::pGlobalOffline));
  EXPECT_TRUE(m->CurrentlyFlags().Contains(TWebClientFlag::wcpWantsGoOnline));
  // Later notices start no new attempt.
  m->TQDSMessageManager::PostMessage(TQDSMessageParam::mpIEOffline, 0, 0);
  PumpFor(50);
  EXPECT_EQ(asked.load(), 1);
  // The platform hook and connected state are restored so later tests run online.
  platform::SetInternetGoOnlineHook(previous);
  state = platform::INTERNET_STATE_CONNECTED;
  EXPECT_TRUE(platform::InternetSetOption(nullptr, platform::INTERNET_OPTION_CONNECTED_STATE,
                                          &state, sizeof state));
}

TEST_F(WorkerTest, StressAddCancelDestroyRestart) {
  // The first five requests for first.json get empty 200 answers, each of which is retried.
  sim->SetFault("/qds/first.json", QdsFaultScript(QdsFault::Empty200, 5));
  Start(4);
  std::mt19937 rng(42);
  std::vector<TestDoc*> docs;
  const auto until = Clock::now() + std::chrono::seconds(3);
  int restarts = 0;
  while (Clock::now() < until) {
    // About half the rounds add a new document, or always add one when none exists. A fifth re-add
    // a known one, a tenth cancel, 15% free, and the rest restart, at most five times.
    const int action = static_cast<int>(rng() % 100);
    if (action < 50 || docs.empty()) {
      TestDoc* d = Doc(kDocs[rng() % 4]);
      // One new document in three sleeps 5 ms while processed, widening the window for cancel and
      // free races.
      if (rng() % 3 == 0)
        d->OnProcessing = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
      docs.push_back(d);
      m->AddDownloadJob("stress", d, rng() % 2 == 0);
    } else if (action < 70) {
      m->AddDownloadJob("again", docs[rng() % docs.size()], true);
    } else if (action < 80) {
      m->CancelJob(docs[rng() % docs.size()], TRequestMethod::mUnknown);
    } else if (action < 95) {
      const std::size_t i = rng() % docs.size();
      TWebEntity::Free(docs[i]);
      // Removed at once so the freed pointer is never picked again.
      docs.erase(docs.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (restarts < 5 && m->Restart(false)) {
      ++restarts;
    }
    PumpFor(rng() % 5);
  }
  // The manager must be ready, or at least not restarting, before the final teardown.
  ASSERT_TRUE(m->WaitFotReadiness() || !m->GetRestarting());
  PumpFor(100);
  const auto t0 = Clock::now();
  m->Terminate();
  m->Shutdown();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  // After shutdown no entity is left in the manager's list, including any this test never freed
  // itself.
  EXPECT_EQ(m->EntityListCopy().size(), 0u);
}

}  // namespace
}  // namespace tarvo
