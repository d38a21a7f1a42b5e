// Sessions and requests of the HTTP client against real servers on
// 127.0.0.1.
#include "http/TarvoWinInet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/CodePage.h"
#include "platform/core/DateTime.h"
#include "platform/core/Errors.h"
#include "testing/FaultServer.h"
#include "testing/HttpTestServer.h"
#include "testing/Sandbox.h"

namespace tarvo {
namespace {

using namespace tarvo::platform;
using tarvo::testing::FaultServer;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpTestServer;
using tarvo::testing::RecordedRequest;
using Clock = std::chrono::steady_clock;

class WinInetTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetInternetErrorDialogHook({});
    InternetClearHostMappings();
  }

  // Runs f and returns the EWinInetError it raised (code 0xFFFFFFFF if none).
  template <class F>
  static EWinInetError Raised(F&& f) {
    try {
      f();
    } catch (const EWinInetError& e) {
      return e;
    }
    return EWinInetError("nothing raised", 0xFFFFFFFF);
  }

  tarvo::testing::ProxyEnvironmentCleared fNoProxy;
  TWinInternet fInet{"TARVO Trade"};
};

HttpTestServer::Options Tls(const char* cert, bool askClient = false) {
  HttpTestServer::Options o;
  o.tls = true;
  o.certFile = tarvo::testing::CertPath(cert);
  o.requestClientCert = askClient;
  return o;
}

// Records the dialogue's calls and answers as scripted.
struct DialogueScript {
  std::vector<std::uint32_t> errors;
  std::uint32_t answer = ERROR_SUCCESS;
  std::function<void(HINTERNET)> action;
  DialogueScript() {
    SetInternetErrorDialogHook(
        [this](WindowHandle, HINTERNET request, std::uint32_t error, std::uint32_t) {
          errors.push_back(error);
          if (action) action(request);
          return answer;
        });
  }
  ~DialogueScript() { SetInternetErrorDialogHook({}); }
};

// --- errors ------------------------------------------------------------------------------

TEST_F(WinInetTest, ErrorMessagesNameCodeTextAndCall) {
  EXPECT_STREQ(EWinInetError::CreateLastError(12002, "HttpSendRequest").what(),
               "WinInet Error (12002): The operation timed out [HttpSendRequest]");
  EXPECT_STREQ(EWinInetError::CreateLastError(12045, "HttpSendRequest").what(),
               "WinInet Error (12045): The certificate authority is invalid or incorrect "
               "[HttpSendRequest]");
  // Other codes take the system's text; codes of the range without a
  // message of the service too.
  EXPECT_STREQ(EWinInetError::CreateLastError(5, "InternetOpen").what(),
               "WinInet Error (5): Access is denied [InternetOpen]");
  EXPECT_EQ(WinInetErrorText(12035), SysErrorMessage(12035));
  SetLastError(12029);
  const EWinInetError e = EWinInetError::CreateLastError("InternetConnect");
  EXPECT_EQ(e.ErrCode(), 12029u);
  EXPECT_EQ(e.ErrCodeEx(), 0u);
  EXPECT_EQ(e.FuncName(), "InternetConnect");
}

TEST_F(WinInetTest, ExtendedErrorsCarryTheServersAnswer) {
  FaultServer proxy(FaultServer::Status(403, "Forbidden"));
  tarvo::testing::Sandbox box;
  box.SetEnv("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  TWinInternet inet("TARVO Trade");
  TWinInetSession* session = inet.CreateSession("secure.tarvo.example", 443, false, true);
  auto request = session->CreateRequest("/", "GET");
  const EWinInetError e = Raised([&] { request->SendRequest(suiNever, 0, std::string_view()); });
  EXPECT_EQ(e.ErrCode(), 12003u);
  EXPECT_EQ(e.ErrCodeEx(), 403u);
  EXPECT_EQ(std::string(e.what()).rfind("WinInet Extended Error (403): HTTP/1.1 403", 0), 0u)
      << e.what();
  EXPECT_NE(std::string(e.what()).find("[HttpSendRequest]"), std::string::npos);
}

// --- sessions ----------------------------------------------------------------------------

TEST_F(WinInetTest, SessionsPerServerAndPort) {
  TWinInetSession* a = fInet.CreateSession("localhost", 8080, false, false);
  EXPECT_EQ(fInet.CreateSession("localhost", 8080, false, false), a);
  EXPECT_NE(fInet.CreateSession("localhost", 8081, false, false), a);
  EXPECT_NE(fInet.CreateSession("LOCALHOST", 8080, false, false), a);  // names compare exactly
  const EWinInetError e = Raised([&] { fInet.CreateSession("localhost", 8080, false, true); });
  EXPECT_STREQ(e.what(), "Could not create same secure and unsecure sessions at the time!");
  TWinInetSession* unique = fInet.CreateSession("localhost", 8080, true, true);
  EXPECT_NE(unique, a);
  EXPECT_TRUE(unique->Secure());
  // The newest matching session is the one found.
  EXPECT_EQ(fInet.CreateSession("localhost", 8080, false, true), unique);
  EXPECT_EQ(fInet.SessionCount(), 4u);
  delete unique;
  EXPECT_EQ(fInet.SessionCount(), 3u);
  EXPECT_EQ(fInet.CreateSession("localhost", 8080, false, false), a);
  EXPECT_EQ(a->Server(), "localhost");
  EXPECT_EQ(a->Port(), 8080);
}

TEST_F(WinInetTest, InternetObjectDestroysItsSessions) {
  HttpTestServer server;
  server.On("/", HttpReply("ok"));
  auto inet = std::make_unique<TWinInternet>("agent");
  TWinInetSession* s = inet->CreateSession("127.0.0.1", server.Port(), false, false);
  {
    auto r = s->CreateRequest("/", "GET");
    r->SendRequest(suiNever, 0, std::string_view());
    EXPECT_EQ(server.Requests().back().Header("User-Agent"), "agent");
  }
  inet.reset();  // destroys the session too; a leak or a double close shows under ASan
  SUCCEED();
}

// --- requests ------------------------------------------------------------------------------

TEST_F(WinInetTest, RequestSendsReadsAndReportsTheAnswer) {
  HttpTestServer server;
  HttpReply reply("body of the answer", 201);
  reply.headers = {{"X-Tarvo-Balancer", "node-7"}};
  server.On("/api/data", reply);
  TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), false, false);
  auto request = session->CreateRequest("/api/data?x=1 2", "POST");
  request->AddHeader("Accept", "application/xml", true);
  request->AddHeader("X-List", "a", false);
  request->AddHeader("X-List", "b", false);
  request->AddHeader("X-List", "c", true);
  request->AddHeader("X-Merged", "1", false);
  request->AddHeader("X-Merged", "2", false);
  request->SendRequest(suiNever, 0, std::vector<std::uint8_t>{'{', '}', 0});
  request->ReadData(0);
  EXPECT_EQ(request->StatusCode(), 201);
  EXPECT_EQ(request->StatusText(), "Created");
  EXPECT_EQ(request->Data().Bytes(), "body of the answer");
  EXPECT_EQ(request->Data().Position(), 0u);
  request->Data().Seek(5);
  EXPECT_EQ(request->Data().Release(), "body of the answer");  // handed over whole
  EXPECT_EQ(request->Data().Size(), 0u);
  EXPECT_EQ(request->Data().Position(), 0u);
  EXPECT_EQ(request->GetHeaderAsStr("X-Tarvo-Balancer"), "node-7");

  const RecordedRequest sent = server.Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/data?x=1%202");
  EXPECT_EQ(sent.body, std::string("{}\0", 3));
  EXPECT_EQ(sent.Header("Accept"), "application/xml");
  EXPECT_EQ(sent.Header("X-List"), "c");
  EXPECT_EQ(sent.Header("X-Merged"), "1, 2");
  EXPECT_EQ(sent.Header("Pragma"), "no-cache");

  const std::string requestHeaders = request->GetHeaders(true);
  EXPECT_EQ(requestHeaders.rfind("POST /api/data?x=1%202 HTTP/1.1\r\n", 0), 0u) << requestHeaders;
  const std::string answerHeaders = request->GetHeaders(false);
  EXPECT_EQ(answerHeaders.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << answerHeaders;
  EXPECT_NE(answerHeaders.find("X-Tarvo-Balancer: node-7\r\n"), std::string::npos);

  // A header line may not smuggle in another.
  const EWinInetError e = Raised([&] { request->AddHeader("X-Evil", "1\r\nX-Injected: 1", true); });
  EXPECT_EQ(e.ErrCode(), ERROR_HTTP_INVALID_HEADER);
  EXPECT_EQ(e.FuncName(), "HttpAddRequestHeaders");
}

TEST_F(WinInetTest, HeaderQueriesIncludingMissingHeadersAndDates) {
  HttpTestServer server;
  HttpReply reply("0123456789");
  reply.headers = {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"},
                   {"Last-Modified", "Mon, 07 Nov 1994 10:00:00 GMT"},
                   {"ETag", "\"abc\""},
                   {"Cache-Control", "max-age=60"},
                   {"X-Version", "2a"},
                   {"X-Empty", ""},
                   {"X-Huge", std::string(9000, 'H')}};
  server.On("/h", reply);
  TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), false, false);
  auto request = session->CreateRequest("/h", "GET");
  tarvo::testing::Sandbox box;
  box.SetEnv("TZ", "Europe/Moscow");  // UTC+3 in 1994
  request->SendRequest(suiNever, 0, std::string_view());

  EXPECT_EQ(request->GetHeaderAsStr(HTTP_QUERY_ETAG), "\"abc\"");
  EXPECT_EQ(request->GetHeaderAsStr(HTTP_QUERY_CACHE_CONTROL), "max-age=60");
  EXPECT_EQ(request->GetHeaderAsStr("etag"), "\"abc\"");
  EXPECT_EQ(request->GetHeaderAsStr(HTTP_QUERY_CONTENT_ENCODING), "");
  EXPECT_EQ(request->GetHeaderAsStr("X-Missing"), "");
  EXPECT_EQ(request->GetHeaderAsStr(HTTP_QUERY_ETAG, 1), "");
  // Only FindHeader tells an empty header from a missing one.
  std::string value = "x";
  EXPECT_TRUE(request->FindHeader("x-empty", 0, value));
  EXPECT_EQ(value, "");
  EXPECT_TRUE(request->FindHeader("X-Version", 0, value));
  EXPECT_EQ(value, "2a");
  EXPECT_FALSE(request->FindHeader("X-Missing", 0, value));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
  EXPECT_FALSE(request->FindHeader("X-Version", 1, value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(request->FindHeader("", 0, value));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_QUERY_REQUEST);
  EXPECT_TRUE(request->FindHeader(HTTP_QUERY_ETAG, 0, value));
  EXPECT_EQ(value, "\"abc\"");
  EXPECT_FALSE(request->FindHeader(HTTP_QUERY_CONTENT_ENCODING, 0, value));
  EXPECT_EQ(request->GetHeaderAsStr("X-Huge"), std::string(9000, 'H'));  // over 8192 bytes
  EXPECT_EQ(request->GetHeaderAsInt(HTTP_QUERY_CONTENT_LENGTH), 10u);
  EXPECT_EQ(request->GetHeaderAsDateTime(HTTP_QUERY_DATE),
            UTCToLocal(EncodeDateTime({1994, 11, 6, 8, 49, 37, 0})));
  EXPECT_DOUBLE_EQ(request->GetHeaderAsDateTime(HTTP_QUERY_DATE),
                   EncodeDateTime({1994, 11, 6, 11, 49, 37, 0}));
  EXPECT_DOUBLE_EQ(request->GetHeaderAsDateTime(HTTP_QUERY_LAST_MODIFIED),
                   EncodeDateTime({1994, 11, 7, 13, 0, 0, 0}));
  EXPECT_GT(request->GetHeaders(false).size(), 9000u);  // not cut at 8192

  EXPECT_EQ(Raised([&] { request->GetHeaderAsDateTime(HTTP_QUERY_EXPIRES); }).ErrCode(),
            ERROR_HTTP_HEADER_NOT_FOUND);
  const EWinInetError notNumber = Raised([&] { request->GetHeaderAsInt(HTTP_QUERY_ETAG); });
  EXPECT_EQ(notNumber.ErrCode(), ERROR_HTTP_INVALID_HEADER);
  EXPECT_EQ(notNumber.FuncName(), "HttpQueryInfo");
}

TEST_F(WinInetTest, CookiesFromSeveralSetCookieHeadersGoBackAsOneHeader) {
  HttpTestServer server;
  HttpReply login("welcome");
  login.headers = {{"Set-Cookie", "b=2; Path=/; HttpOnly"},
                   {"Set-Cookie", "a=1"},
                   {"Set-Cookie", "a=3; Secure"},  // the same name again: the later one stays
                   {"Set-Cookie", "   ;  "},       // broken: dropped, the rest still counts
                   {"Set-Cookie", "B=4"}};
  server.On("/login", login);
  server.On("/data", HttpReply("data"));
  TCookieStorage cookies;
  TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), false, false);
  auto first = session->CreateRequest("/login", "GET", &cookies);
  first->SendRequest(suiNever, 0, std::string_view());
  EXPECT_EQ(cookies.Count(), 3);
  EXPECT_EQ(cookies.Value("a"), "3");
  EXPECT_EQ(server.Requests().back().HeaderCount("Cookie"), 0u);

  auto second = session->CreateRequest("/data", "GET", &cookies);
  second->AddHeader("Cookie", "stale=1", true);  // the storage's header replaces it
  second->SendRequest(suiNever, 0, std::string_view());
  const RecordedRequest sent = server.Requests().back();
  EXPECT_EQ(sent.HeaderCount("Cookie"), 1u);
  EXPECT_EQ(sent.Header("Cookie"), "B=4; a=3; b=2");

  // With a storage the service's own cookies stay out; without, they are used.
  auto plain = session->CreateRequest("/login", "GET");
  plain->SendRequest(suiNever, 0, std::string_view());
  auto plainAgain = session->CreateRequest("/data", "GET");
  plainAgain->SendRequest(suiNever, 0, std::string_view());
  EXPECT_NE(server.Requests().back().Header("Cookie").find("a=3"), std::string::npos);
  auto stored = session->CreateRequest("/data", "GET", &cookies);
  cookies.Clear();
  stored->SendRequest(suiNever, 0, std::string_view());
  EXPECT_EQ(server.Requests().back().HeaderCount("Cookie"), 0u);
}

TEST_F(WinInetTest, BasicAuthorisationBytes) {
  HttpTestServer server;
  HttpReply secret("secret");
  secret.basicAuth = "Aladdin:open sesame";
  server.On("/private", secret);
  TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), false, false);
  auto request = session->CreateRequest("/private", "GET");
  request->SendRequest(suiNever, 0, std::string_view());
  EXPECT_EQ(request->StatusCode(), 401);
  EXPECT_EQ(request->GetHeaderAsStr(HTTP_QUERY_WWW_AUTHENTICATE), "Basic realm=\"tarvo\"");
  request->Authenticate("Aladdin", "open sesame");
  request->SendRequest(suiNever, 0, std::string_view());
  request->ReadData(0);
  EXPECT_EQ(request->StatusCode(), 200);
  EXPECT_EQ(request->Data().Bytes(), "secret");
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  // The credentials go out in the system's code page.
  tarvo::testing::Sandbox box;
  box.SetEnv("TARVO_ANSI_CODEPAGE", "windows-1251");
  request->Authenticate("\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "pw");  // "Иван"
  request->SendRequest(suiNever, 0, std::string_view());
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Basic yOLg7Tpwdw==");
  EXPECT_EQ(server.Requests().back().HeaderCount("Authorization"), 1u);
}

TEST_F(WinInetTest, BandwidthLimitThrottlesTheTransfer) {
  HttpTestServer server;
  server.On("/80k", HttpReply(std::string(80 * 1024, 'b')));
  TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), false, false);
  auto request = session->CreateRequest("/80k", "GET");
  request->SendRequest(suiNever, 0, std::string_view());
  const auto start = Clock::now();
  request->ReadData(40960);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(request->Data().Size(), 80u * 1024u);
  EXPECT_NEAR(seconds, 2.0, 0.3);
}

TEST_F(WinInetTest, ProgressReportsEveryBlockAndCanInterrupt) {
  HttpTestServer server;
  server.On("/small", HttpReply(std::string(30000, 's')));
  HttpReply endless;
  endless.SetBody(std::string(512u << 20, 'e'));
  endless.blockSize = 64 * 1024;
  server.On("/endless", endless);
  TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), false, false);

  auto small = session->CreateRequest("/small", "GET");
  std::vector<int> progress;
  small->OnProgress = [&](TWinInetRequest& sender, int p, bool& cont) {
    EXPECT_EQ(&sender, small.get());
    EXPECT_TRUE(cont);
    progress.push_back(p);
  };
  small->SendRequest(suiNever, 0, std::string_view());
  small->ReadData(0);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 30000);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GT(progress[i], progress[i - 1]);
    EXPECT_LE(progress[i] - progress[i - 1], 8192);
  }
  EXPECT_EQ(small->StatusCode(), 200);

  auto big = session->CreateRequest("/endless", "GET");
  int calls = 0, first = 0;
  big->OnProgress = [&](TWinInetRequest&, int p, bool& cont) {
    ++calls;
    first = p;
    cont = false;
  };
  big->SendRequest(suiNever, 0, std::string_view());
  big->ReadData(0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(big->StatusCode(), 500);
  EXPECT_EQ(big->StatusText(), "Interrupted by user");
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 8192);
  EXPECT_EQ(big->Data().Size(), static_cast<std::uint64_t>(first));
  // Destroying the request stops the real transfer.
  big.reset();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (server.AbortedBodies() == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.AbortedBodies(), 1u);
  EXPECT_LT(server.BodyBytesSent(), 64u << 20);
}

TEST_F(WinInetTest, ReadFailuresAndAnnouncedLengthsThatLie) {
  FaultServer::Script lie;
  lie.response = "HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n0123456789";
  FaultServer server(lie);
  TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), false, false);
  auto request = session->CreateRequest("/", "GET");
  request->SendRequest(suiNever, 0, std::string_view());
  const EWinInetError e = Raised([&] { request->ReadData(0); });
  EXPECT_EQ(e.ErrCode(), ERROR_INTERNET_CONNECTION_ABORTED);
  EXPECT_EQ(e.FuncName(), "InternetReadFile");
  // Of the 3 GB the server announced, no room is kept past the body.
  EXPECT_EQ(request->Data().Bytes(), "0123456789");
  EXPECT_LT(request->Data().Bytes().capacity(), 2u << 20);
}

// The body's buffer is sized once by an honest Content-Length; a declared
// length never makes it larger than 64 MiB, a body longer than its buffer
// grows it, and one shorter gives the room back: every answer arrives whole.
TEST_F(WinInetTest, AnswersArePresizedByTheirDeclaredLengthWithinABound) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  auto bytes = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
    return s;
  };
  const std::string body300k = bytes(300000), body65m = bytes(65 * kMiB);
  struct Case {
    const char* what;
    std::string declared;
    const std::string* sent;
    std::size_t expectedSize;  // of what arrives
    bool fails;                // cut off before the declared end
    std::size_t capacityAtMost;
  } cases[] = {
      {"honest", "300000", &body300k, 300000, false, 300000},
      {"longer than declared: the rest is not the answer's", "1000", &body300k, 1000, false, 1000},
      {"shorter than declared", "5000000", &body300k, 300000, true, 300000},
      {"65 MiB declared and sent", std::to_string(65 * kMiB), &body65m, 65 * kMiB, false,
       2 * 65 * kMiB},
      {"3 GB declared, 300 kB sent", "3000000000", &body300k, 300000, true, 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultServer::Script script;
    script.response = "HTTP/1.1 200 OK\r\nContent-Length: " + c.declared + "\r\n\r\n" + *c.sent;
    FaultServer server(script);
    TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), false, false);
    auto request = session->CreateRequest("/", "GET");
    std::size_t mostRoom = 0;
    request->OnProgress = [&](TWinInetRequest& r, int, bool&) {
      mostRoom = std::max(mostRoom, r.Data().Bytes().capacity());
    };
    request->SendRequest(suiNever, 0, std::string_view());
    if (c.fails) {
      EXPECT_EQ(Raised([&] { request->ReadData(0); }).ErrCode(), ERROR_INTERNET_CONNECTION_ABORTED);
    } else {
      request->ReadData(0);
    }
    const std::string& got = request->Data().Bytes();
    ASSERT_EQ(got.size(), c.expectedSize);
    EXPECT_TRUE(got == std::string_view(*c.sent).substr(0, c.expectedSize));
    EXPECT_LE(got.capacity(), c.capacityAtMost);
    // While reading, a declared length never gave more room than 64 MiB or
    // than the body then needed twice over.
    EXPECT_LE(mostRoom, std::max<std::size_t>(64 * kMiB, 2 * got.size()));
    if (!c.fails && c.expectedSize <= 64 * kMiB) {
      EXPECT_EQ(mostRoom, c.expectedSize) << "sized once by the declared length";
    }
  }
}

TEST_F(WinInetTest, TimeOutsAreOptions) {
  FaultServer stall(FaultServer::StallBeforeHeaders(std::chrono::seconds(20)));
  TWinInetSession* session = fInet.CreateSession("127.0.0.1", stall.Port(), false, false);
  auto request = session->CreateRequest("/", "GET");
  request->SetOption(INTERNET_OPTION_RECEIVE_TIMEOUT, 250u);
  EXPECT_EQ(request->GetOption(INTERNET_OPTION_RECEIVE_TIMEOUT), 250u);
  const auto start = Clock::now();
  const EWinInetError e = Raised([&] { request->SendRequest(suiOnErrors, 0, std::string_view()); });
  EXPECT_EQ(e.ErrCode(), ERROR_INTERNET_TIMEOUT);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Raised([&] { request->SetOption(9999, 1u); }).FuncName(), "InternetSetOption");
  EXPECT_EQ(Raised([&] { request->GetOption(INTERNET_OPTION_URL); }).FuncName(),
            "InternetQueryOption");
  request->SetOption(INTERNET_OPTION_USER_AGENT, std::string_view());  // empty: nothing set
}

// --- certificates and the reaction table ------------------------------------------------------

struct CertCase {
  const char* name;
  const char* cert;
  bool askClient;
  bool crl;
  std::uint32_t error;
  TSecurityFlag flag;
};
const CertCase kCertCases[] = {
    {"expired", "expired.pem", false, false, 12037, sfIgnoreCertDate},
    {"wrong name", "wrongname.pem", false, false, 12038, sfIgnoreCertCN},
    {"revoked", "revoked.pem", false, true, 12170, sfIgnoreCertRevocation},
    {"client certificate", "server.pem", true, false, 12044, sfIgnoreClientCert},
};

TEST_F(WinInetTest, EachSessionFlagAcceptsOnlyItsOwnFaultEvenUnderSuiNever) {
  DialogueScript dialogue;  // must never be asked: the flags are applied up front
  for (const CertCase& c : kCertCases) {
    HttpTestServer server(Tls(c.cert, c.askClient));
    server.On("/s", HttpReply("secure"));
    tarvo::testing::TrustTestAuthority trust(c.crl);
    for (const TSecurityFlag flag :
         {sfIgnoreCertCN, sfIgnoreCertDate, sfIgnoreCertRevocation, sfIgnoreClientCert}) {
      TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), true, true);
      session->SetSecurityFlags({flag});
      auto request = session->CreateRequest("/s", "GET");
      const EWinInetError e =
          Raised([&] { request->SendRequest(suiNever, 0, std::string_view()); });
      if (flag == c.flag) {
        EXPECT_EQ(e.ErrCode(), 0xFFFFFFFFu) << c.name << ": " << e.what();
        request->ReadData(0);
        EXPECT_EQ(request->Data().Bytes(), "secure") << c.name;
      } else {
        EXPECT_EQ(e.ErrCode(), c.error) << c.name << " with flag " << int(flag);
      }
      delete session;
    }
  }
  EXPECT_TRUE(dialogue.errors.empty());
}

TEST_F(WinInetTest, UntrustedCertificateFailsAtOnceUnderSuiNever) {
  tarvo::testing::TrustTestAuthority trust;
  HttpTestServer server(Tls("selfsigned.pem"));
  server.On("/", HttpReply("x"));
  DialogueScript dialogue;
  TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), false, true);
  session->SetSecurityFlags({sfIgnoreCertCN, sfIgnoreCertDate, sfIgnoreCertRevocation});
  auto request = session->CreateRequest("/", "GET");
  const EWinInetError e = Raised([&] { request->SendRequest(suiNever, 0, std::string_view()); });
  EXPECT_STREQ(e.what(),
               "WinInet Error (12045): The certificate authority is invalid or incorrect "
               "[HttpSendRequest]");
  EXPECT_TRUE(dialogue.errors.empty());
}

TEST_F(WinInetTest, ExpiredCertificateAcceptedWithoutDialogueUnderSuiOnErrors) {
  tarvo::testing::TrustTestAuthority trust;
  HttpTestServer server(Tls("expired.pem"));
  server.On("/", HttpReply("old but fine"));
  DialogueScript dialogue;
  TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), false, true);
  session->SetSecurityFlags({sfIgnoreCertDate});
  auto request = session->CreateRequest("/", "GET");
  request->SendRequest(suiOnErrors, 0, std::string_view());
  request->ReadData(0);
  EXPECT_EQ(request->Data().Bytes(), "old but fine");
  EXPECT_TRUE(dialogue.errors.empty());
}

TEST_F(WinInetTest, DialogueDecidesAndTheRequestResends) {
  tarvo::testing::TrustTestAuthority trust;
  HttpTestServer server(Tls("selfsigned.pem"));
  server.On("/", HttpReply("accepted"));
  TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), false, true);
  {
    // Without a dialogue: cancelled, so the error stands.
    auto request = session->CreateRequest("/", "GET");
    EXPECT_EQ(Raised([&] { request->SendRequest(suiOnErrors, 0, std::string_view()); }).ErrCode(),
              12045u);
  }
  DialogueScript dialogue;
  dialogue.answer = ERROR_CANCELLED;
  auto cancelled = session->CreateRequest("/", "GET");
  EXPECT_EQ(Raised([&] { cancelled->SendRequest(suiOnErrors, 0, std::string_view()); }).ErrCode(),
            12045u);
  EXPECT_EQ(dialogue.errors, std::vector<std::uint32_t>{12045});

  dialogue.errors.clear();
  dialogue.answer = ERROR_SUCCESS;
  auto request = session->CreateRequest("/", "GET");
  request->SendRequest(suiOnErrors, 0, std::string_view());
  request->ReadData(0);
  EXPECT_EQ(request->Data().Bytes(), "accepted");
  EXPECT_EQ(dialogue.errors, std::vector<std::uint32_t>{12045});
  EXPECT_NE(request->GetOption(INTERNET_OPTION_SECURITY_FLAGS) & SECURITY_FLAG_IGNORE_UNKNOWN_CA,
            0u);
}

TEST_F(WinInetTest, TheSameErrorFourTimesEndsTheAttempt) {
  HttpTestServer server(Tls("server.pem", /*askClient=*/true));
  server.On("/", HttpReply("x"));
  tarvo::testing::TrustTestAuthority trust;
  DialogueScript dialogue;
  dialogue.answer = ERROR_INTERNET_FORCE_RETRY;  // "try again" without changing anything
  TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), false, true);
  auto request = session->CreateRequest("/", "GET");
  const EWinInetError e = Raised([&] { request->SendRequest(suiOnErrors, 0, std::string_view()); });
  EXPECT_EQ(e.ErrCode(), ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);
  EXPECT_EQ(dialogue.errors.size(), 3u);  // asked after the first three, not the fourth

  // Accepting in the dialogue goes on without a certificate.
  dialogue.errors.clear();
  dialogue.answer = ERROR_SUCCESS;
  auto accepted = session->CreateRequest("/", "GET");
  accepted->SendRequest(suiOnErrors, 0, std::string_view());
  EXPECT_EQ(accepted->StatusCode(), 200);
  EXPECT_EQ(dialogue.errors.size(), 1u);
}

TEST_F(WinInetTest, SuiAlwaysAsksAboutChallengesAndResendsOnForceRetry) {
  HttpTestServer server;
  HttpReply secret("in");
  secret.basicAuth = "u:p";
  server.On("/", secret);
  TWinInetSession* session = fInet.CreateSession("127.0.0.1", server.Port(), false, false);
  DialogueScript dialogue;
  dialogue.answer = ERROR_INTERNET_FORCE_RETRY;
  dialogue.action = [](HINTERNET request) {
    // What a password dialogue does: credentials for the next attempt.
    EXPECT_TRUE(HttpAddRequestHeaders(request, "Authorization: Basic dTpw",
                                      HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE));
  };
  auto request = session->CreateRequest("/", "GET");
  request->SendRequest(suiAlways, 0, std::string_view());
  EXPECT_EQ(request->StatusCode(), 200);
  EXPECT_EQ(dialogue.errors, std::vector<std::uint32_t>{ERROR_SUCCESS});
  EXPECT_EQ(server.RequestCount(), 2u);

  // A dialogue that keeps asking to retry gets three more sends, then the
  // answer stands.
  dialogue.errors.clear();
  dialogue.action = nullptr;
  auto stubborn = session->CreateRequest("/", "GET");
  stubborn->SendRequest(suiAlways, 0, std::string_view());
  EXPECT_EQ(stubborn->StatusCode(), 401);
  EXPECT_EQ(dialogue.errors.size(), 4u);
  EXPECT_EQ(server.RequestCount(), 2u + 4u);
}

TEST_F(WinInetTest, MappedHostNameWithRealCertificateCheck) {
  tarvo::testing::TrustTestAuthority trust;
  HttpTestServer server(Tls("server.pem"));
  server.On("/", HttpReply("named"));
  InternetMapHostToLoopback("secure.tarvo.example", 443, server.Port());
  TWinInetSession* session = fInet.CreateSession("secure.tarvo.example", 443, false, true);
  auto request = session->CreateRequest("/", "GET");
  request->SendRequest(suiNever, 0, std::string_view());
  request->ReadData(0);
  EXPECT_EQ(request->Data().Bytes(), "named");
  EXPECT_EQ(server.Requests().back().Header("Host"), "secure.tarvo.example");
}

// --- URLs and the connected state ---------------------------------------------------------------

TEST_F(WinInetTest, CrackUrl) {
  const TCrackedUrl full = CrackUrl("https://user:pw@qds.example:8443/api/v1?x=1#top");
  EXPECT_EQ(full.nScheme, INTERNET_SCHEME_HTTPS);
  EXPECT_EQ(full.Scheme, "https");
  EXPECT_EQ(full.HostName, "qds.example");
  EXPECT_EQ(full.nPort, 8443);
  EXPECT_EQ(full.UserName, "user");
  EXPECT_EQ(full.Password, "pw");
  EXPECT_EQ(full.UrlPath, "/api/v1");
  EXPECT_EQ(full.ExtraInfo, "?x=1#top");
  const TCrackedUrl bare = CrackUrl("qds.example/path");
  EXPECT_EQ(bare.nScheme, INTERNET_SCHEME_HTTP);
  EXPECT_EQ(bare.HostName, "qds.example");
  EXPECT_EQ(bare.nPort, 80);
  EXPECT_EQ(bare.UrlPath, "/path");
  const EWinInetError e = Raised([] { CrackUrl("http://host:70000/"); });
  EXPECT_EQ(e.ErrCode(), ERROR_INTERNET_INVALID_URL);
  EXPECT_EQ(e.FuncName(), "InternetCrackUrl");
}

TEST_F(WinInetTest, GlobalOfflineState) {
  EXPECT_FALSE(TWinInternet::IsGlobalOffline());
  std::uint32_t offline = INTERNET_STATE_DISCONNECTED_BY_USER;
  ASSERT_TRUE(
      InternetSetOption(nullptr, INTERNET_OPTION_CONNECTED_STATE, &offline, sizeof offline));
  EXPECT_TRUE(TWinInternet::IsGlobalOffline());
  EXPECT_TRUE(InternetGoOnline("http://qds.example", 0));
  EXPECT_FALSE(TWinInternet::IsGlobalOffline());
}

}  // namespace
}  // namespace tarvo
