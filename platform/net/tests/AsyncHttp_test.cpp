#include "platform/net/AsyncHttp.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/Errors.h"
#include "platform/net/Inet.h"
#include "testing/FaultServer.h"
#include "testing/HttpTestServer.h"

using namespace tarvo::platform;
using namespace std::chrono_literals;
using tarvo::testing::FaultServer;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpTestServer;
using tarvo::testing::TrustTestAuthority;

namespace {

// The test's thread is the UI thread of its own queue; completions are
// recorded with the thread they ran on.
class AsyncHttpTest : public ::testing::Test {
 protected:
  // Owners shut the client down: the destructor lets a running worker go,
  // and a worker still inside TLS when the process exits would race with the
  // TLS library's own clean-up.
  void TearDown() override {
    if (client) client->Shutdown();
  }
  std::uint64_t Start(const std::string& url, AsyncHttpOptions options = {}) {
    return client->Get(url, options, [this](AsyncHttpResult& r) {
      ++calls;
      onUI = onUI && std::this_thread::get_id() == ui;
      result = std::move(r);
    });
  }
  bool WaitDone(std::uint32_t ms = 10000) {
    return queue.PumpUntil([&] { return calls > 0; }, ms);
  }

  tarvo::testing::ProxyEnvironmentCleared noProxy;
  MessageQueue queue;
  std::thread::id ui = std::this_thread::get_id();
  std::unique_ptr<AsyncHttpClient> client = std::make_unique<AsyncHttpClient>(queue);
  int calls = 0;
  bool onUI = true;
  std::optional<AsyncHttpResult> result;
};

}  // namespace

TEST_F(AsyncHttpTest, AnswerArrivesOnTheUIThreadWithStatusHeadersAndBody) {
  HttpTestServer server;
  HttpReply reply(std::string(300000, 'x'));
  reply.contentType = "application/octet-stream; charset=binary";
  reply.headers = {{"X-Mark", "one"}};
  server.On("/setup.exe", reply);
  server.On("/moved", HttpReply::Redirect("/setup.exe"));
  server.On("/missing", HttpReply("no such file", 404));

  for (const char* path : {"/setup.exe", "/moved"}) {
    calls = 0;
    ASSERT_NE(Start(server.Url(path)), 0u);
    EXPECT_EQ(calls, 0) << "a completion runs only when the UI thread pumps";
    ASSERT_TRUE(WaitDone()) << path;
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onUI);
    EXPECT_EQ(result->error, 0u);
    EXPECT_FALSE(result->cancelled);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->statusText, "OK");
    EXPECT_EQ(result->Header("content-TYPE"), "application/octet-stream; charset=binary");
    EXPECT_EQ(result->Header("x-mark"), "one");
    EXPECT_FALSE(result->HasHeader("Location")) << "headers belong to the final answer";
    EXPECT_EQ(result->body, std::string(300000, 'x'));
  }

  calls = 0;
  Start(server.Url("/missing"));
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(result->error, 0u) << "an error status is an answer";
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(result->statusText, "Not Found");
  EXPECT_EQ(client->Pending(), 0u);
}

TEST_F(AsyncHttpTest, FailuresAndLimitsCompleteWithTheirCode) {
  HttpTestServer server;
  HttpReply big(std::string(100000, 'b'));
  server.On("/big", big);
  HttpReply bigChunked = big;
  bigChunked.chunked = true;
  server.On("/big-chunked", bigChunked);
  HttpReply trickle(std::string(64 * 200, 't'));
  trickle.blockSize = 64;
  trickle.delayPerBlock = 40ms;  // 8 s in all, never idle for long
  server.On("/trickle", trickle);
  FaultServer stall(FaultServer::StallBeforeHeaders(20s));
  FaultServer cut(FaultServer::ShortBody());

  // A port nobody listens on: take one from a server, then stop it.
  std::string refused;
  {
    HttpTestServer gone;
    refused = gone.Url("/x");
  }

  AsyncHttpOptions idle;
  idle.idleTimeoutMs = 300;
  AsyncHttpOptions total;
  total.totalTimeoutMs = 500;
  AsyncHttpOptions capped;
  capped.maxBodyBytes = 10000;

  struct Case {
    const char* what;
    std::string url;
    AsyncHttpOptions options;
    std::uint32_t error;
  };
  const Case cases[] = {
      {"stalled server, idle time-out", stall.Url("/s"), idle, ERROR_INTERNET_TIMEOUT},
      {"trickling body, total time-out", server.Url("/trickle"), total, ERROR_INTERNET_TIMEOUT},
      {"announced length over the cap", server.Url("/big"), capped, ERROR_FILE_TOO_LARGE},
      {"chunked body over the cap", server.Url("/big-chunked"), capped, ERROR_FILE_TOO_LARGE},
      {"body cut short", cut.Url("/c"), {}, ERROR_INTERNET_CONNECTION_ABORTED},
      {"nobody listening", refused, {}, ERROR_INTERNET_CANNOT_CONNECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_NE(Start(c.url, c.options), 0u);
    ASSERT_TRUE(WaitDone(8000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    EXPECT_EQ(result->error, c.error);
    EXPECT_FALSE(result->cancelled);
    EXPECT_TRUE(result->body.empty()) << "no partial body is handed on";
    EXPECT_FALSE(result->ErrorText().empty());
  }
  EXPECT_EQ(AsyncHttpErrorText(ERROR_INTERNET_TIMEOUT), "The operation timed out");
}

TEST_F(AsyncHttpTest, RequestsThatCannotBeFetchedAreRefusedAtOnce) {
  const struct {
    const char* url;
    std::uint32_t error;
  } cases[] = {
      {"not a url", ERROR_INTERNET_INVALID_URL},
      {"", ERROR_INTERNET_INVALID_URL},
      {"ftp://127.0.0.1/setup.exe", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"file:///etc/passwd", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(Start(c.url), 0u) << c.url;
    EXPECT_EQ(GetLastError(), c.error) << c.url;
  }
  // A line break in the agent would smuggle headers of its own into the request.
  const std::string agents[] = {"Tarvo\r\nX-Injected: 1", "Tarvo\nX", std::string("Tarvo\0X", 7)};
  for (const std::string& agent : agents) {
    AsyncHttpOptions options;
    options.userAgent = agent;
    SetLastError(0);
    EXPECT_EQ(Start("http://127.0.0.1/", options), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  SetLastError(0);
  EXPECT_EQ(client->Get("http://127.0.0.1/", {}, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(client->Pending(), 0u);
  EXPECT_FALSE(queue.PumpUntil([&] { return calls > 0; }, 100));
}

TEST_F(AsyncHttpTest, CancelAbortsATransferAndReportsItCancelled) {
  FaultServer stall(FaultServer::StallBeforeHeaders(20s));
  const std::uint64_t id = Start(stall.Url("/s"));
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  std::thread other([&] { EXPECT_TRUE(client->Cancel(id)); });  // from any thread
  other.join();
  ASSERT_TRUE(WaitDone(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(result->cancelled);
  EXPECT_EQ(result->error, ERROR_INTERNET_OPERATION_CANCELLED);
  EXPECT_FALSE(client->Cancel(id)) << "its completion has run";

  // A request that finished but whose completion has not run yet is still
  // delivered as cancelled, never as the answer.
  HttpTestServer server;
  server.On("/ok", HttpReply("body"));
  calls = 0;
  const std::uint64_t id2 = Start(server.Url("/ok"));
  std::this_thread::sleep_for(500ms);  // done on the worker, not yet delivered
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(client->Cancel(id2));
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(result->cancelled);
  EXPECT_TRUE(result->body.empty());
}

TEST_F(AsyncHttpTest, DestroyingTheClientAbortsTransfersAndDropsCompletions) {
  HttpTestServer server;
  HttpReply slow(std::string(1 << 20, 's'));
  slow.blockSize = 1024;
  slow.delayPerBlock = 20ms;
  server.On("/slow", slow);
  server.On("/ok", HttpReply("fast"));
  Start(server.Url("/ok"));
  // What a completion captured goes with the client, on this thread, also
  // while the worker still holds the transfer it belongs to.
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  ASSERT_NE(client->Get(server.Url("/slow"), {},
                        [&, captured = std::move(captured)](AsyncHttpResult&) { ++calls; }),
            0u);
  std::this_thread::sleep_for(300ms);  // /ok has finished and its message waits in the queue
  const auto t0 = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(queue.PumpUntil([&] { return calls > 0; }, 300));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(queue.PumpUntil([&] { return server.AbortedBodies() == 1; }, 5000))
      << "the slow transfer was dropped, not read to its end";
}

TEST_F(AsyncHttpTest, ACompletionMayDestroyItsClient) {
  HttpTestServer server;
  server.On("/a", HttpReply("a"));
  server.On("/b", HttpReply("b"));
  int seen = 0;
  auto done = [&](AsyncHttpResult&) {
    ++seen;
    client.reset();
  };
  client->Get(server.Url("/a"), {}, done);
  client->Get(server.Url("/b"), {}, done);
  ASSERT_TRUE(queue.PumpUntil([&] { return seen > 0; }, 10000));
  EXPECT_FALSE(queue.PumpUntil([&] { return seen > 1; }, 300))
      << "the second was dropped with the client";
  EXPECT_EQ(client, nullptr);
}

namespace {

HttpTestServer::Options Tls(const char* cert) {
  HttpTestServer::Options o;
  o.tls = true;
  o.certFile = tarvo::testing::CertPath(cert);
  return o;
}

}  // namespace

TEST_F(AsyncHttpTest, AHeaderBlockPastTheCapIsAnInvalidAnswer) {
  // Below the HTTP layer's 256 KiB the answer arrives whole; past it the
  // transfer stops (well before curl's own limit would) with the layer's code.
  // The cap counts over every head of the transfer: a redirect and its
  // target of 136 KiB each pass alone, each within curl's own limit for one
  // answer, but not one after the other.
  const std::string half = FaultServer::ManyHeaderLines(136 * 1024);
  FaultServer under(FaultServer::Answer(FaultServer::ManyHeaderLines(240 * 1024)));
  FaultServer over(FaultServer::Answer(FaultServer::ManyHeaderLines(270 * 1024)));
  FaultServer small(FaultServer::Answer(""));
  FaultServer halfFinal(FaultServer::Answer(half));
  FaultServer halfToSmall(FaultServer::Answer(half, small.Url("/final")));
  FaultServer halfToHalf(FaultServer::Answer(half, halfFinal.Url("/final")));
  const struct {
    const char* what;
    std::string url;
    std::uint32_t error;
    bool bigHeaders;  // on success: the final answer carries the X-H lines
  } cases[] = {
      {"one head under the cap", under.Url("/x"), 0, true},
      {"one head past the cap", over.Url("/x"), ERROR_HTTP_INVALID_SERVER_RESPONSE, false},
      {"a half-size head alone", halfFinal.Url("/x"), 0, true},
      {"a half-size redirect to a small answer", halfToSmall.Url("/x"), 0, false},
      {"two half-size heads together", halfToHalf.Url("/x"), ERROR_HTTP_INVALID_SERVER_RESPONSE,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls = 0;
    ASSERT_NE(Start(c.url), 0u);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(result->error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->Header("X-H0"), c.bigHeaders ? std::string(8000, 'v') : "");
      EXPECT_FALSE(result->HasHeader("Location")) << "headers belong to the final answer";
      EXPECT_EQ(result->body, "ok");
    } else {
      EXPECT_EQ(result->status, 0);
      EXPECT_TRUE(result->headers.empty());
      EXPECT_TRUE(result->body.empty());
      EXPECT_EQ(result->ErrorText(), AsyncHttpErrorText(ERROR_HTTP_INVALID_SERVER_RESPONSE));
    }
  }
  EXPECT_EQ(small.Connections(), 1u);
  EXPECT_EQ(halfFinal.Connections(), 2u) << "the redirect was followed before the cap bit";
}

TEST_F(AsyncHttpTest, HeaderNamesAreTakenWithoutTheirBlanks) {
  // A name with blanks before its colon is still that name; a line with no
  // name before its colon is no header at all.
  FaultServer server(FaultServer::Answer("Name : spaced\r\n: nameless\r\nX-Plain:plain\r\n"));
  ASSERT_NE(Start(server.Url("/x")), 0u);
  ASSERT_TRUE(WaitDone());
  ASSERT_EQ(result->error, 0u);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->Header("Name"), "spaced");
  EXPECT_EQ(result->Header("x-plain"), "plain");
  for (const auto& [name, value] : result->headers) {
    EXPECT_FALSE(name.empty()) << value;
    EXPECT_NE(value, "nameless");
  }
  EXPECT_EQ(result->body, "ok");
}

TEST_F(AsyncHttpTest, CertificatesAreCheckedAgainstTheHttpLayersTrust) {
  // The test authority is unknown to the system: trusted only while the
  // HTTP layer is told to trust it, also by a connection kept alive from a
  // request made under that trust.
  {
    HttpTestServer::Options keepAlive = Tls("server.pem");
    keepAlive.keepAlive = true;
    HttpTestServer server(keepAlive);
    server.On("/s", HttpReply("secure"));
    {
      TrustTestAuthority trust;
      ASSERT_NE(Start(server.Url("/s")), 0u);
      ASSERT_TRUE(WaitDone());
      EXPECT_EQ(result->error, 0u);
    }
    calls = 0;
    ASSERT_NE(Start(server.Url("/s")), 0u);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(result->error, ERROR_INTERNET_INVALID_CA);
    EXPECT_EQ(server.RequestCount(), 1u);
  }
  const struct {
    const char* cert;
    bool revocationList;
    std::uint32_t error;
  } cases[] = {
      {"server.pem", false, 0},
      {"expired.pem", false, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
      {"wrongname.pem", false, ERROR_INTERNET_SEC_CERT_CN_INVALID},
      {"selfsigned.pem", false, ERROR_INTERNET_INVALID_CA},
      {"revoked.pem", true, ERROR_INTERNET_SEC_CERT_REVOKED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    TrustTestAuthority trust(c.revocationList);
    HttpTestServer server(Tls(c.cert));
    server.On("/s", HttpReply("secure"));
    calls = 0;
    ASSERT_NE(Start(server.Url("/s")), 0u);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(result->error, c.error);
    EXPECT_EQ(result->body, c.error == 0 ? "secure" : "");
    EXPECT_EQ(server.RequestCount(), c.error == 0 ? 1u : 0u);
  }
}

TEST_F(AsyncHttpTest, ASecureRequestIsRedirectedOnlyOverTls) {
  TrustTestAuthority trust;
  HttpTestServer plain;
  plain.On("/setup.exe", HttpReply("plain bytes"));
  HttpTestServer secure(Tls("server.pem"));
  HttpTestServer mirror(Tls("server.pem"));
  mirror.On("/setup.exe", HttpReply("secure bytes"));
  secure.On("/across", HttpReply::Redirect(mirror.Url("/setup.exe")));
  secure.On("/down", HttpReply::Redirect(plain.Url("/setup.exe")));
  secure.On("/down-later", HttpReply::Redirect(mirror.Url("/down")));
  mirror.On("/down", HttpReply::Redirect(plain.Url("/setup.exe"), 301));
  plain.On("/up", HttpReply::Redirect(mirror.Url("/setup.exe")));

  // https -> https, and http -> https (TLS gained, nothing lost): followed.
  for (const std::string& url : {secure.Url("/across"), plain.Url("/up")}) {
    SCOPED_TRACE(url);
    calls = 0;
    ASSERT_NE(Start(url), 0u);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(result->error, 0u);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "secure bytes");
  }
  EXPECT_EQ(mirror.RequestCount(), 2u);

  // https -> http, at once or after an https hop: refused with the HTTP
  // layer's code, and the plain URL is never asked for.
  const std::size_t plainBefore = plain.RequestCount();
  for (const char* path : {"/down", "/down-later"}) {
    SCOPED_TRACE(path);
    calls = 0;
    ASSERT_NE(Start(secure.Url(path)), 0u);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(result->error, ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR);
    EXPECT_FALSE(result->cancelled);
    EXPECT_EQ(result->status, 0);
    EXPECT_TRUE(result->headers.empty());
    EXPECT_TRUE(result->body.empty());
  }
  EXPECT_EQ(plain.RequestCount(), plainBefore);
  for (const auto& r : plain.Requests()) EXPECT_NE(r.path, "/setup.exe");
}
