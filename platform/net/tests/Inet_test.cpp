// The HTTP layer against real servers on 127.0.0.1: the in-process HTTP(S)
// server for well-formed exchanges and the raw fault server for broken ones.
#include "platform/net/Inet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/DateTime.h"
#include "platform/core/Errors.h"
#include "testing/FaultServer.h"
#include "testing/HttpTestServer.h"
#include "testing/Sandbox.h"

namespace tarvo::platform {
namespace {

using tarvo::testing::FaultServer;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpTestServer;
using Clock = std::chrono::steady_clock;

// Seeding the generator with a fixed value makes the bytes a pure function of n and seed, so a
// test can build the expected body again on another thread, as ThreadsShareOneInternetHandle does
// with RandomBytes(50000, i). Each byte is the low eight bits of one draw, so zero bytes and high
// bytes both occur and the bodies are binary.
std::string RandomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Every test gets its own internet handle and a fresh request handle per exchange; handles kept
// through Keep are closed in TearDown, and process-wide settings a test may change are put back
// there so they do not leak into later tests.
class InetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent given here is what RequestHeadersAreAddedReplacedAndMerged expects as User-Agent
    // and what HandlesAndOptionsAreChecked reads back from the user-agent option.
    fInet = InternetOpen("tarvo-test", INTERNET_OPEN_TYPE_PRECONFIG, {}, {}, 0);
    ASSERT_TRUE(fInet);
  }
  void TearDown() override {
    // The return values of these closes are not checked.
    for (HINTERNET h : fHandles) InternetCloseHandle(h);
    InternetCloseHandle(fInet);
    // Host mappings, the error-dialogue hook, the go-online hook and the connected state are
    // process-wide, not tied to fInet: without this reset a mapping or hook set by one test would
    // still act in the next.
    InternetClearHostMappings();
    SetInternetErrorDialogHook({});
    SetInternetGoOnlineHook({});
    // OfflineModeRefusesSendsUntilTheUserGoesOnline switches the process to disconnected; if this
    // were not undone, every later send in the process would be refused as disconnected. EXPECT
    // rather than ASSERT, since a failure here should still be reported without cutting TearDown
    // short.
    const std::uint32_t online = INTERNET_STATE_CONNECTED;
    EXPECT_TRUE(
        InternetSetOption(nullptr, INTERNET_OPTION_CONNECTED_STATE, &online, sizeof online));
  }

  // Only non-null handles are recorded; the handle passes through unchanged, so a failed open
  // still returns null for the caller to assert on.
  HINTERNET Keep(HINTERNET h) {
    if (h) fHandles.push_back(h);
    return h;
  }
  // No user name or password, so no Authorization header is sent;
  // OpenRequestParametersReachTheServer calls InternetConnect itself to pass them.
  HINTERNET Connect(std::uint16_t port, std::string_view host = "127.0.0.1") {
    return Keep(InternetConnect(fInet, host, port, {}, {}, INTERNET_SERVICE_HTTP, 0, 0));
  }
  // Each call opens its own connection handle, so every request has a parent of its own; the
  // version is fixed to "HTTP/1.1" and no referrer or accept types are given, which is why no
  // Accept header goes out.
  HINTERNET Request(std::uint16_t port, std::string_view object, std::uint32_t flags = 0,
                    std::string_view verb = "GET", std::string_view host = "127.0.0.1") {
    HINTERNET c = Connect(port, host);
    // A failed connect stops here, so no request is opened on a null parent and the null reaches
    // the test.
    if (!c) return nullptr;
    return Keep(HttpOpenRequest(c, verb, object, "HTTP/1.1", {}, nullptr, flags, 0));
  }

  // Sends and reads the whole body; on failure returns false with the code.
  static bool Fetch(HINTERNET r, std::string& body, std::uint32_t& error, std::size_t piece = 4096,
                    std::string_view data = {}) {
    // Both outputs are reset because tests reuse one body string and one error variable across
    // fetches; a stale code would otherwise survive a successful call.
    body.clear();
    error = 0;
    // The error is read at once, before any other call can overwrite the thread's last error.
    if (!HttpSendRequest(r, {}, data.data(), data.size())) {
      error = GetLastError();
      return false;
    }
    // The reading style comes from the static fAppending and not from a parameter, so
    // CompressedBodiesAreDecodedWhenAskedAndBrokenOnesFail switches it around a single Fetch and
    // every other caller reads through InternetReadFile.
    return ReadAll(r, body, error, piece, fAppending);
  }
  // Reads through InternetReadFile, or (appending) InternetReadFileAppend
  // straight into body, each call asking for piece bytes.
  static bool ReadAll(HINTERNET r, std::string& body, std::uint32_t& error,
                      std::size_t piece = 4096, bool appending = false) {
    // Appending reads write straight into body, so the side buffer is allocated only for plain
    // reads.
    std::vector<char> buf(appending ? 0 : piece);
    for (;;) {
      std::uint32_t n = 0;
      // The size before the call lets the appending branch check that the string grew by exactly
      // the count reported.
      const std::size_t before = body.size();
      const bool ok = appending
                          ? InternetReadFileAppend(r, body, static_cast<std::uint32_t>(piece), n)
                          : InternetReadFile(r, buf.data(), static_cast<std::uint32_t>(piece), n);
      // On a failed read the bytes already taken stay in body; BrokenAnswersAreClearErrors
      // compares their count with bodyBefore.
      if (!ok) {
        error = GetLastError();
        return false;
      }
      if (appending) {
        // The append contract: the string grows by exactly n, and n never exceeds the piece asked
        // for.
        EXPECT_EQ(body.size(), before + n);
        EXPECT_LE(n, piece);
      }
      // A successful read of zero bytes is the end of the body; only then does the loop end with
      // true.
      if (n == 0) return true;
      // Only the n bytes actually read are copied, not the whole buffer.
      if (!appending) body.append(buf.data(), n);
    }
  }
  // The item as text, or "<error N>".
  static std::string Query(HINTERNET r, std::uint32_t level, std::uint32_t* index = nullptr,
                           std::string_view custom = {}) {
    // 64 KiB leaves room for the 10000-byte X-Long value and the raw header forms built from it.
    // For HTTP_QUERY_CUSTOM the header's name is written at the start of the buffer before the
    // call, and the answer replaces it there.
    std::string buf(64 * 1024, '\0');
    buf.replace(0, custom.size(), custom);
    // The length goes in as the buffer's size and comes back as the bytes written, so the resize
    // trims the text: a status query returns "200" with a length of 3.
    std::uint32_t length = static_cast<std::uint32_t>(buf.size());
    // The failure code is folded into the returned text so a test compares one string for both
    // outcomes, for instance the code a query gives before anything was sent.
    if (!HttpQueryInfo(r, level, buf.data(), length, index))
      return "<error " + std::to_string(GetLastError()) + ">";
    buf.resize(length);
    return buf;
  }
  static std::uint32_t SecurityFlags(HINTERNET r) {
    std::uint32_t flags = 0, length = sizeof flags;
    // EXPECT rather than ASSERT because the helper has a value to return.
    EXPECT_TRUE(InternetQueryOption(r, INTERNET_OPTION_SECURITY_FLAGS, &flags, length));
    return flags;
  }
  static void SetU32(HINTERNET h, std::uint32_t option, std::uint32_t value) {
    // An ASSERT inside a helper ends only the helper, not the test; the code is streamed so a
    // failing set shows why.
    ASSERT_TRUE(InternetSetOption(h, option, &value, sizeof value)) << GetLastError();
  }

  // Clears the proxy settings of the environment for the test's lifetime, so the preconfigured
  // handle connects directly to the local servers; ProxiesFromTheListOrTheEnvironment sets
  // http_proxy inside its own sandbox.
  tarvo::testing::ProxyEnvironmentCleared fNoProxy;
  // Whether Fetch reads with InternetReadFileAppend.
  static inline bool fAppending = false;
  HINTERNET fInet = nullptr;
  std::vector<HINTERNET> fHandles;
};

// --- bodies ---------------------------------------------------------------------------------

TEST_F(InetTest, BodiesArriveWholeWithALengthOrChunked) {
  // A 1 MiB random body, served once with a Content-Length and once chunked, both sent in blocks
  // of 7000 bytes.
  HttpTestServer server;
  const std::string body = RandomBytes(1 << 20);
  for (const bool chunked : {false, true}) {
    HttpReply reply;
    reply.SetBody(body);
    reply.chunked = chunked;
    reply.blockSize = 7000;
    server.On(chunked ? "/chunked" : "/length", reply);
  }
  // Reads smaller than what arrives at once, about as large, larger than the
  // read-ahead, and one for the whole body: the bytes keep their order
  // however the read-ahead is drained, refilled and moved.
  // Appending reads take the same bytes, received straight into the string
  // when nothing is held ahead, into a prefix that stays.
  for (const bool appending : {false, true})
    for (const std::size_t piece :
         {std::size_t{1000}, std::size_t{65536}, std::size_t{300000}, std::size_t{2} << 20}) {
      // Two reading styles, four read sizes and two paths: sixteen fresh requests in all, each
      // read to its end and compared byte for byte.
      for (const char* path : {"/length", "/chunked"}) {
        SCOPED_TRACE(std::string(path) + " in reads of " + std::to_string(piece) +
                     (appending ? ", appending" : ""));
        HINTERNET r = Request(server.Port(), path);
        ASSERT_TRUE(HttpSendRequest(r, {}, nullptr, 0)) << GetLastError();
        // Asked before any read: something must be waiting, and never more than 256 KiB, the
        // read-ahead's bound.
        if (piece == 1000) {
          std::uint32_t available = 0;
          ASSERT_TRUE(InternetQueryDataAvailable(r, available));
          EXPECT_GT(available, 0u);
          EXPECT_LE(available, 256u * 1024u);
        }
        // Appending starts from a non-empty string to show that new bytes go after what the string
        // already holds and that the prefix is kept.
        std::string got = appending ? "prefix" : "";
        // Reserving body plus the six prefix bytes lets the whole answer fit without reallocating;
        // room records the buffer's address so the check after the erase can tell that no
        // reallocation happened.
        if (appending) got.reserve(body.size() + 6);
        const char* const room = got.data();
        std::uint32_t error = 0;
        ASSERT_TRUE(ReadAll(r, got, error, piece, appending)) << error;
        if (appending) {
          ASSERT_TRUE(got.starts_with("prefix"));
          got.erase(0, 6);
          EXPECT_EQ(got.data(), room) << "the reserved room was filled in place";
        }
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body);
        // After the end, reads keep answering "end".
        char c;
        // n starts at a non-zero value so the check shows the call really set it to 0.
        std::uint32_t n = 7;
        EXPECT_TRUE(InternetReadFile(r, &c, 1, n));
        EXPECT_EQ(n, 0u);
      }
    }
}

TEST_F(InetTest, BodyIsPulledAsItIsReadAndClosingStopsTheTransfer) {
  HttpTestServer server;
  // 256 MiB in 64 KiB blocks: far more than the read-ahead and the sockets' buffers can hold, so
  // only a layer that pulled the body as it is read stays under a quarter of it.
  const std::size_t total = 256u << 20;
  HttpReply reply;
  reply.SetBody(std::string(total, 'x'));
  reply.blockSize = 64 * 1024;
  server.On("/big", reply);
  HINTERNET r = Request(server.Port(), "/big");
  ASSERT_TRUE(HttpSendRequest(r, {}, nullptr, 0));
  char buf[8192];
  std::uint32_t n = 0;
  ASSERT_TRUE(InternetReadFile(r, buf, sizeof buf, n));
  // Gives the server time to push as much as it can before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The read-ahead and the sockets' buffers hold a few megabytes at most;
  // a layer that buffered the body whole would have taken it all.
  EXPECT_LT(server.BodyBytesSent(), total / 4);
  InternetCloseHandle(r);
  // Removed from the kept list so TearDown does not close it a second time.
  fHandles.erase(std::find(fHandles.begin(), fHandles.end(), r));
  // Polls for up to 10 s until the server records the body as aborted.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (server.AbortedBodies() == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.AbortedBodies(), 1u);
  // Still under a quarter after the close: closing dropped the transfer instead of draining the
  // rest.
  EXPECT_LT(server.BodyBytesSent(), total / 4);
}

TEST_F(InetTest, RequestBodiesAndMethods) {
  HttpTestServer server;
  // The handler answers with the method and the size of the body it received, for instance
  // "PUT:3".
  server.On("/echo",
            tarvo::testing::HttpTestServer::Handler([](const tarvo::testing::RecordedRequest& req) {
              return HttpReply(req.method + ":" + std::to_string(req.body.size()));
            }));
  // 100000 random bytes plus three zero bytes, 100003 in all, so a layer treating the data as a
  // terminated string would send fewer bytes and fail the size check.
  const std::string binary = RandomBytes(100000, 7) + std::string(3, '\0');
  struct Case {
    const char* verb;
    std::string data;
    const char* answer;
  };
  const Case cases[] = {{"POST", binary, "POST:100003"},
                        {"PUT", "abc", "PUT:3"},
                        {"POST", "", "POST:0"},
                        {"DELETE", "", "DELETE:0"},
                        {"GET", "", "GET:0"}};
  for (const Case& c : cases) {
    HINTERNET r = Request(server.Port(), "/echo", 0, c.verb);
    std::string got;
    std::uint32_t error = 0;
    ASSERT_TRUE(Fetch(r, got, error, 4096, c.data)) << c.verb << " " << error;
    EXPECT_EQ(got, c.answer);
  }
  // Requests are recorded in the order of the cases: the first is the binary POST, the third the
  // empty POST.
  const auto requests = server.Requests();
  EXPECT_TRUE(requests[0].body == binary);
  EXPECT_EQ(requests[0].Header("Content-Length"), "100003");
  // No form content type is made up, and nothing waits for "100 Continue".
  EXPECT_EQ(requests[0].HeaderCount("Content-Type"), 0u);
  EXPECT_EQ(requests[0].HeaderCount("Expect"), 0u);
  // An empty POST still announces its length as 0.
  EXPECT_EQ(requests[2].Header("Content-Length"), "0");

  // A caller's Content-Length must agree with the body.
  HINTERNET r = Request(server.Port(), "/echo", 0, "POST");
  // A caller's Content-Length of 5 against 3 bytes of data is refused at send; it must be
  // replaced, not added, to become 3, after which the same send succeeds.
  ASSERT_TRUE(HttpAddRequestHeaders(r, "Content-Length: 5", HTTP_ADDREQ_FLAG_ADD));
  EXPECT_FALSE(HttpSendRequest(r, {}, "abc", 3));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_HEADER);
  ASSERT_TRUE(HttpAddRequestHeaders(r, "Content-Length: 3", HTTP_ADDREQ_FLAG_REPLACE));
  ASSERT_TRUE(HttpSendRequest(r, {}, "abc", 3)) << GetLastError();
  EXPECT_EQ(server.Requests().back().Header("Content-Length"), "3");
}

TEST_F(InetTest, SendingAgainDropsThePreviousAnswer) {
  HttpTestServer server;
  std::atomic<int> count{0};
  // The shared counter numbers every answer, so the first answer starts with "1" and the next with
  // "2".
  server.On("/n", HttpTestServer::Handler([&](const tarvo::testing::RecordedRequest&) {
              return HttpReply(std::to_string(++count) + std::string(100000, '.'));
            }));
  HINTERNET r = Request(server.Port(), "/n");
  ASSERT_TRUE(HttpSendRequest(r, {}, nullptr, 0));
  char buf[10];
  std::uint32_t n = 0;
  // Only one byte of the first answer is read; the rest is still pending when Fetch sends again.
  ASSERT_TRUE(InternetReadFile(r, buf, 1, n));
  EXPECT_EQ(buf[0], '1');
  std::string body;
  std::uint32_t error = 0;
  ASSERT_TRUE(Fetch(r, body, error)) << error;
  // The body starts with "2" and is 100001 bytes, one digit and the dots: none of the first
  // answer's unread bytes leak into the second.
  EXPECT_EQ(body.substr(0, 1), "2");
  EXPECT_EQ(body.size(), 100001u);
}

// --- headers --------------------------------------------------------------------------------

TEST_F(InetTest, RequestHeadersAreAddedReplacedAndMerged) {
  HttpTestServer server;
  server.On("/h", HttpReply("ok"));
  HINTERNET r = Request(server.Port(), "/h", INTERNET_FLAG_PRAGMA_NOCACHE);
  struct Step {
    const char* lines;
    std::uint32_t modifiers;
    std::uint32_t error;
  };
  // Traced: X-A becomes "1" then "1, 2"; X-B is replaced by "2"; X-C becomes "1; 2"; replacing or
  // merging the missing X-D fails; adding X-A only if new fails because it exists; X-E is added
  // then removed; two plain adds of X-Twice give two lines; the last three are refused whole.
  const Step steps[] = {
      {"X-A: 1", HTTP_ADDREQ_FLAG_ADD, 0},
      {"X-A: 2", HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA, 0},
      {"X-B: 1\r\nX-C: 1", HTTP_ADDREQ_FLAG_ADD, 0},
      {"X-B: 2", HTTP_ADDREQ_FLAG_REPLACE, 0},
      {"X-C: 2", HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON, 0},
      {"X-D: 1", HTTP_ADDREQ_FLAG_REPLACE, ERROR_HTTP_HEADER_NOT_FOUND},
      {"X-D: 1", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA, ERROR_HTTP_HEADER_NOT_FOUND},
      {"X-A: 9", HTTP_ADDREQ_FLAG_ADD_IF_NEW, ERROR_HTTP_HEADER_ALREADY_EXISTS},
      {"X-E: gone", HTTP_ADDREQ_FLAG_ADD, 0},
      {"X-E:", HTTP_ADDREQ_FLAG_REPLACE, 0},  // an empty value removes the header
      {"X-Twice: 1", 0, 0},
      {"X-Twice: 2", 0, 0},
      // Refused lines change nothing, not even the valid lines before them.
      {"X-F: 1\r\nno colon here", HTTP_ADDREQ_FLAG_ADD, ERROR_HTTP_INVALID_HEADER},
      {"Bad Name: 1", HTTP_ADDREQ_FLAG_ADD, ERROR_HTTP_INVALID_HEADER},
      {"Transfer-Encoding: chunked", HTTP_ADDREQ_FLAG_ADD, ERROR_HTTP_INVALID_HEADER},
  };
  for (const Step& s : steps) {
    // Cleared so a code left over from an earlier step cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(HttpAddRequestHeaders(r, s.lines, s.modifiers), s.error == 0) << s.lines;
    if (s.error) {
      EXPECT_EQ(GetLastError(), s.error) << s.lines;
    }
  }
  // Extra headers of a send count for that send only.
  ASSERT_TRUE(HttpSendRequest(r, "X-Once: 1\r\nX-A: replaced", nullptr, 0)) << GetLastError();
  const auto req = server.Requests().back();
  // The send's extra lines replace X-A for this send only; the next send goes back to "1, 2".
  EXPECT_EQ(req.Header("X-A"), "replaced");
  EXPECT_EQ(req.Header("X-B"), "2");
  EXPECT_EQ(req.Header("X-C"), "1; 2");
  EXPECT_EQ(req.HeaderCount("X-E"), 0u);
  EXPECT_EQ(req.HeaderCount("X-F"), 0u);
  EXPECT_EQ(req.HeaderCount("X-Twice"), 2u);
  EXPECT_EQ(req.Header("X-Once"), "1");
  EXPECT_EQ(req.Header("Pragma"), "no-cache");
  EXPECT_EQ(req.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(req.Header("User-Agent"), "tarvo-test");
  // No accept types were given to HttpOpenRequest, so no Accept header is sent.
  EXPECT_EQ(req.HeaderCount("Accept"), 0u);
  // A second send on the same handle carries the added headers again but not the previous send's
  // extra lines.
  ASSERT_TRUE(HttpSendRequest(r, {}, nullptr, 0));
  EXPECT_EQ(server.Requests().back().HeaderCount("X-Once"), 0u);
  EXPECT_EQ(server.Requests().back().Header("X-A"), "1, 2");
  // The request headers as sent.
  const std::string sent = Query(r, HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS);
  // With the request-headers flag the raw form is the request as sent: the request line first, the
  // merged X-A line inside, a blank line at the end.
  EXPECT_EQ(sent.rfind("GET /h HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("\r\nX-A: 1, 2\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.substr(sent.size() - 4), "\r\n\r\n");
  EXPECT_EQ(Query(r, HTTP_QUERY_REQUEST_METHOD | HTTP_QUERY_FLAG_REQUEST_HEADERS), "GET");
  // The Host value carries the port because the test server does not listen on the default port.
  EXPECT_EQ(Query(r, HTTP_QUERY_HOST | HTTP_QUERY_FLAG_REQUEST_HEADERS),
            "127.0.0.1:" + std::to_string(server.Port()));
}

TEST_F(InetTest, OpenRequestParametersReachTheServer) {
  HttpTestServer server;
  server.On("/p", HttpReply("ok"));
  // The user name and password given here reach the server as a Basic Authorization header,
  // checked below.
  HINTERNET c = Keep(
      InternetConnect(fInet, "127.0.0.1", server.Port(), "u", "p", INTERNET_SERVICE_HTTP, 0, 0));
  // The accept list ends with a null entry; its types are sent joined with ", " in one Accept
  // header.
  const char* const accept[] = {"text/xml", "application/json", nullptr};
  // An object without a leading slash still goes out as "/p"; a null version falls back to
  // HTTP/1.1.
  HINTERNET r = Keep(HttpOpenRequest(c, "GET", "p", {}, "http://from.example/", accept, 0, 0));
  ASSERT_TRUE(HttpSendRequest(r, {}, nullptr, 0)) << GetLastError();
  const auto req = server.Requests().back();
  EXPECT_EQ(req.target, "/p");
  EXPECT_EQ(req.Header("Accept"), "text/xml, application/json");
  EXPECT_EQ(req.Header("Referer"), "http://from.example/");
  EXPECT_EQ(req.Header("Authorization"), "Basic dTpw");
  // Only HTTP/1.x versions are accepted; asking for HTTP/2 fails at open, before anything is sent.
  EXPECT_FALSE(HttpOpenRequest(c, "GET", "/", "HTTP/2", {}, nullptr, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(InetTest, RequestTargetsAreEncodedOnTheWire) {
  HttpTestServer server;
  server.On("/p a", HttpReply("ok"));
  // The target mixes a space, raw UTF-8 bytes, an existing escape and a percent sign not followed
  // by two hex digits.
  HINTERNET r = Request(server.Port(), "/p a?x=\xC3\xA4&y=%41&z=100%");
  ASSERT_TRUE(HttpSendRequest(r, {}, nullptr, 0)) << GetLastError();
  // A space and each non-ASCII byte are escaped, a valid escape is kept as it stands, and a lone
  // percent sign becomes %25.
  EXPECT_EQ(server.Requests().back().target, "/p%20a?x=%C3%A4&y=%41&z=100%25");
  EXPECT_EQ(Query(r, HTTP_QUERY_STATUS_CODE), "200");
}

TEST_F(InetTest, AnswerItemsByLevelNameIndexAndForm) {
  HttpTestServer server;
  HttpReply reply("twelve bytes");
  // X-Number is the largest 32-bit value, X-Too-Big one past it, X-Text not a number and X-Long a
  // 10000-byte value; Date and Last-Modified give one instant in two date formats.
  reply.headers = {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"},
                   {"Last-Modified", "Sunday, 06-Nov-94 08:49:37 GMT"},
                   {"ETag", "\"v1\""},
                   {"Set-Cookie", "a=1"},
                   {"Set-Cookie", "b=2"},
                   {"X-Number", "4294967295"},
                   {"X-Too-Big", "4294967296"},
                   {"X-Text", "12a"},
                   {"X-Long", std::string(10000, 'L')}};
  server.On("/q", reply);
  HINTERNET r = Request(server.Port(), "/q");
  EXPECT_EQ(Query(r, HTTP_QUERY_STATUS_CODE), "<error 12019>");  // nothing sent yet
  ASSERT_TRUE(HttpSendRequest(r, {}, nullptr, 0));

  EXPECT_EQ(Query(r, HTTP_QUERY_STATUS_CODE), "200");
  EXPECT_EQ(Query(r, HTTP_QUERY_STATUS_TEXT), "OK");
  EXPECT_EQ(Query(r, HTTP_QUERY_VERSION), "HTTP/1.1");
  EXPECT_EQ(Query(r, HTTP_QUERY_ETAG), "\"v1\"");
  EXPECT_EQ(Query(r, HTTP_QUERY_CONTENT_LENGTH), "12");
  // Custom names are matched without regard to case: "x-text" finds X-Text.
  EXPECT_EQ(Query(r, HTTP_QUERY_CUSTOM, nullptr, "x-text"), "12a");
  EXPECT_EQ(Query(r, HTTP_QUERY_CUSTOM, nullptr, "X-Missing"), "<error 12150>");
  EXPECT_EQ(Query(r, HTTP_QUERY_EXPIRES), "<error 12150>");
  // A value far longer than a typical header comes back whole.
  EXPECT_EQ(Query(r, HTTP_QUERY_CUSTOM, nullptr, "X-Long"), std::string(10000, 'L'));
  // An unknown level fails with its own code, distinct from that of a missing header.
  EXPECT_EQ(Query(r, 9999), "<error 12154>");

  // Occurrences, with the index advancing.
  std::uint32_t index = 0;
  // The index starts at 0 and advances by one on each success; after the last Set-Cookie the query
  // fails and the index stays at 2.
  EXPECT_EQ(Query(r, HTTP_QUERY_SET_COOKIE, &index), "a=1");
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(Query(r, HTTP_QUERY_SET_COOKIE, &index), "b=2");
  EXPECT_EQ(Query(r, HTTP_QUERY_SET_COOKIE, &index), "<error 12150>");
  EXPECT_EQ(index, 2u);

  // Too small a buffer tells the size needed, terminator included.
  char small[4];
  // The ETag is four characters; a four-byte buffer fails, and the length returned, 5, counts the
  // terminator too.
  std::uint32_t length = sizeof small;
  EXPECT_FALSE(HttpQueryInfo(r, HTTP_QUERY_ETAG, small, length, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 5u);

  // Numbers.
  std::uint32_t number = 0;
  // With the number flag the value comes back as a binary 32-bit integer rather than text.
  length = sizeof number;
  ASSERT_TRUE(
      HttpQueryInfo(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &number, length, nullptr));
  EXPECT_EQ(number, 200u);
  // For a custom header as a number the name goes into the buffer first and the integer overwrites
  // its first four bytes; 64 bytes give the name room, and memcpy reads the integer without an
  // unaligned cast.
  std::string big = "X-Number";
  big.resize(64);
  length = 64;
  ASSERT_TRUE(
      HttpQueryInfo(r, HTTP_QUERY_CUSTOM | HTTP_QUERY_FLAG_NUMBER, big.data(), length, nullptr));
  std::memcpy(&number, big.data(), 4);
  EXPECT_EQ(number, 4294967295u);
  // One past the 32-bit range and digits followed by a letter are both refused as invalid, never
  // cut short or read in part.
  for (const char* name : {"X-Too-Big", "X-Text"}) {
    std::string buf(name);
    buf.resize(64);
    length = 64;
    EXPECT_FALSE(
        HttpQueryInfo(r, HTTP_QUERY_CUSTOM | HTTP_QUERY_FLAG_NUMBER, buf.data(), length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_HEADER) << name;
  }

  // Dates.
  for (std::uint32_t level : {HTTP_QUERY_DATE, HTTP_QUERY_LAST_MODIFIED}) {
    // Both date formats parse to the same instant, compared through EncodeDateTime.
    CivilTime t;
    length = sizeof t;
    ASSERT_TRUE(HttpQueryInfo(r, level | HTTP_QUERY_FLAG_SYSTEMTIME, &t, length, nullptr));
    EXPECT_EQ(EncodeDateTime(t), EncodeDateTime({1994, 11, 6, 8, 49, 37, 0}));
  }
  CivilTime t;
  length = sizeof t;
  // A value that is not a date is refused rather than read as one.
  EXPECT_FALSE(HttpQueryInfo(r, HTTP_QUERY_ETAG | HTTP_QUERY_FLAG_SYSTEMTIME, &t, length, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_HEADER);

  // Raw forms.
  const std::string crlf = Query(r, HTTP_QUERY_RAW_HEADERS_CRLF);
  EXPECT_EQ(crlf.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(crlf.find("\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"), std::string::npos);
  EXPECT_GT(crlf.size(), 10000u);
  EXPECT_EQ(crlf.substr(crlf.size() - 4), "\r\n\r\n");
  // In the plain raw form each line ends with a zero byte, and the block ends with two.
  const std::string nul = Query(r, HTTP_QUERY_RAW_HEADERS);
  EXPECT_EQ(nul.rfind(std::string("HTTP/1.1 200 OK\0", 16), 0), 0u);
  EXPECT_EQ(nul.substr(nul.size() - 2), std::string(2, '\0'));
}

// --- decoding -------------------------------------------------------------------------------

TEST_F(InetTest, CompressedBodiesAreDecodedWhenAskedAndBrokenOnesFail) {
  // The text joins plain words, 30000 random bytes and 50000 repeated letters, so the compressed
  // data holds both stored and well-compressed stretches.
  HttpTestServer server;
  const std::string text =
      "The quick brown fox. " + RandomBytes(30000, 3) + std::string(50000, 'z');
  const std::string gz = tarvo::testing::GzipBytes(text);
  struct Case {
    const char* path;
    std::string bytes;
    const char* encoding;
    bool decoding;
    std::string body;  // what is read
    std::uint32_t error;
  };
  // XOR with a non-zero value always changes the two middle bytes, so the copy really differs from
  // gz.
  std::string corrupt = gz;
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  // Traced: with decoding off the gzip bytes come through as sent; zlib-wrapped and raw deflate
  // are both taken as deflate; two gzip members decode to "one,two"; br is not decoded and passes
  // unchanged; a cut stream, one without its last four bytes, a damaged one and one with junk
  // after its end fail; an empty gzip body reads as empty.
  const Case cases[] = {
      {"/gzip", gz, "gzip", true, text, 0},
      {"/gzip-raw", gz, "gzip", false, gz, 0},
      {"/zlib", tarvo::testing::DeflateBytes(text, true), "deflate", true, text, 0},
      {"/deflate", tarvo::testing::DeflateBytes(text, false), "deflate", true, text, 0},
      {"/members", tarvo::testing::GzipBytes("one,") + tarvo::testing::GzipBytes("two"), "gzip",
       true, "one,two", 0},
      {"/br", "not decoded", "br", true, "not decoded", 0},
      {"/cut", gz.substr(0, gz.size() / 2), "gzip", true, "", ERROR_INTERNET_DECODING_FAILED},
      {"/no-trailer", gz.substr(0, gz.size() - 4), "gzip", true, "",
       ERROR_INTERNET_DECODING_FAILED},
      {"/corrupt", corrupt, "gzip", true, "", ERROR_INTERNET_DECODING_FAILED},
      {"/garbage-after", tarvo::testing::DeflateBytes("x", true) + "junk", "deflate", true, "",
       ERROR_INTERNET_DECODING_FAILED},
      {"/empty", "", "gzip", true, "", 0},
  };
  for (const Case& c : cases) {
    HttpReply reply;
    reply.SetBody(c.bytes);
    // Every case is served with the same text type so only the encoding differs.
    reply.contentType = "text/plain";  // a type servers like to compress
    reply.headers = {{"Content-Encoding", c.encoding}};
    server.On(c.path, reply);
  }
  // Appending reads decode alike.
  for (const bool appending : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(appending ? "appending" : "into a buffer");
      HINTERNET r = Request(server.Port(), c.path);
      // Decoding is set per request, before the send, so the request also decides what it offers
      // to accept.
      SetU32(r, INTERNET_OPTION_HTTP_DECODING, c.decoding ? 1 : 0);
      std::string body;
      std::uint32_t error = 0;
      // Switched on only around this one Fetch and switched off right after, so the static never
      // carries over to later calls or other tests.
      fAppending = appending;
      const bool ok = Fetch(r, body, error, 3000);
      fAppending = false;
      EXPECT_EQ(ok, c.error == 0) << c.path << " " << error;
      EXPECT_EQ(error, c.error) << c.path;
      if (c.error == 0) {
        EXPECT_TRUE(body == c.body) << c.path << " size " << body.size();
      }
      // With decoding on, the request offers exactly gzip and deflate.
      if (c.decoding) {
        EXPECT_EQ(server.Requests().back().Header("Accept-Encoding"), "gzip, deflate") << c.path;
      }
      // The failure stays: reading again reports it again.
      if (c.error) {
        // The decoding failure is remembered: a further read fails with the same code instead of
        // going on with later bytes.
        char buf[16];
        std::uint32_t n = 0;
        EXPECT_FALSE(InternetReadFile(r, buf, sizeof buf, n));
        EXPECT_EQ(GetLastError(), c.error);
      }
    }
}

// --- broken servers ---------------------------------------------------------------------------

TEST_F(InetTest, BrokenAnswersAreClearErrors) {
  struct Case {
    const char* what;
    FaultServer::Script script;
    // When the send fails the read fields are not used.
    std::uint32_t sendError;  // 0: the send succeeds
    std::uint32_t readError;  // when the send succeeds: 0 = the body reads whole
    std::size_t bodyBefore;   // bytes read before the read error
  };
  // 40 lines of 8000 bytes, 320000 bytes, which is past the 256 KiB cap.
  const FaultServer::Script many = FaultServer::Answer(FaultServer::ManyHeaderLines(40 * 8000));
  // Traced: a reset early in the head and a garbage or empty answer fail the send; a reset past
  // the head, or a body shorter than its length after 10 bytes, fail the read; one 20000-byte
  // header line is accepted and the 2-byte body reads whole.
  const Case cases[] = {
      {"garbage status line", FaultServer::GarbageStatusLine(), ERROR_HTTP_INVALID_SERVER_RESPONSE,
       0, 0},
      {"reset inside the headers", FaultServer::ResetAfter(20), ERROR_INTERNET_CONNECTION_ABORTED,
       0, 0},
      {"reset inside the body", FaultServer::ResetAfter(67 + 100), 0,
       ERROR_INTERNET_CONNECTION_ABORTED, 0},
      {"body shorter than its length", FaultServer::ShortBody(), 0,
       ERROR_INTERNET_CONNECTION_ABORTED, 10},
      {"header block over 8 KiB", FaultServer::HugeHeaderBlock(20000), 0, 0, 2},
      {"header block over 256 KiB", many, ERROR_HTTP_INVALID_SERVER_RESPONSE, 0, 0},
      {"nothing at all", FaultServer::Script{}, ERROR_HTTP_INVALID_SERVER_RESPONSE, 0, 0},
  };
  // In small reads and in one read larger than the whole answer: the bytes
  // that came before a failure are handed over first, the failure follows.
  // Appending reads alike, the bytes going straight into the reader's string.
  for (const bool appending : {false, true})
    for (const std::size_t piece : {std::size_t{4096}, std::size_t{1} << 20})
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " in reads of " + std::to_string(piece) +
                     (appending ? ", appending" : ""));
        // A fresh fault server for every combination of reading style, read size and case.
        FaultServer server(c.script);
        HINTERNET r = Request(server.Port(), "/x");
        const bool sent = HttpSendRequest(r, {}, nullptr, 0);
        const std::uint32_t sendError = sent ? 0 : GetLastError();
        EXPECT_EQ(sendError, c.sendError);
        // When the send fails, as expected for some cases, there is nothing to read.
        if (!sent) continue;
        std::string body;
        std::uint32_t error = 0;
        EXPECT_EQ(ReadAll(r, body, error, piece, appending), c.readError == 0);
        EXPECT_EQ(error, c.readError);
        // The size is checked when the body reads whole or when bytes are expected before the
        // error; otherwise it is left unchecked.
        if (c.readError == 0 || c.bodyBefore) {
          EXPECT_EQ(body.size(), c.bodyBefore);
        }
      }
  // The big header line reads back whole.
  FaultServer server(FaultServer::HugeHeaderBlock(20000));
  HINTERNET r = Request(server.Port(), "/x");
  ASSERT_TRUE(HttpSendRequest(r, {}, nullptr, 0));
  // The single header line over 8 KiB is stored and returned whole.
  EXPECT_EQ(Query(r, HTTP_QUERY_CUSTOM, nullptr, "X-Big"), std::string(20000, 'h'));

  // The 256 KiB count over every head of the transfer: a redirect of 136 KiB
  // is followed, but its target's head of as much again ends the transfer.
  const std::string half = FaultServer::ManyHeaderLines(136 * 1024);
  FaultServer target(FaultServer::Answer(half));
  FaultServer redirect(FaultServer::Answer(half, target.Url("/final")));
  // The target alone is accepted, showing that the failure below comes from the two heads
  // together.
  HINTERNET alone = Request(target.Port(), "/x");
  ASSERT_TRUE(HttpSendRequest(alone, {}, nullptr, 0)) << GetLastError();
  HINTERNET both = Request(redirect.Port(), "/x");
  EXPECT_FALSE(HttpSendRequest(both, {}, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_SERVER_RESPONSE);
  // Two connections reach the target: one from the request alone and one from the followed
  // redirect, made before the second head ended the transfer.
  EXPECT_EQ(target.Connections(), 2u) << "the redirect was followed before the cap bit";
}

TEST_F(InetTest, HeaderNamesAreTakenWithoutBlanksAndRawLinesAsReceived) {
  // Blanks before a colon are dropped from the name, a line with nothing before its colon gives no
  // name, and a value may follow its colon without a space.
  FaultServer server(FaultServer::Answer("Name : spaced\r\n: nameless\r\nX-Plain:plain\r\n"));
  HINTERNET r = Request(server.Port(), "/x");
  ASSERT_TRUE(HttpSendRequest(r, {}, nullptr, 0)) << GetLastError();
  EXPECT_EQ(Query(r, HTTP_QUERY_CUSTOM, nullptr, "Name"), "spaced");
  // Without a space after the colon the value is still just "plain".
  EXPECT_EQ(Query(r, HTTP_QUERY_CUSTOM, nullptr, "X-Plain"), "plain");
  // The raw forms give every line as the server sent it.
  EXPECT_EQ(Query(r, HTTP_QUERY_RAW_HEADERS_CRLF),
            "HTTP/1.1 200 OK\r\nName : spaced\r\n: nameless\r\nX-Plain:plain\r\n"
            "Content-Length: 2\r\n\r\n");
}

TEST_F(InetTest, StalledServersTimeOut) {
  FaultServer stall(FaultServer::StallBeforeHeaders(std::chrono::seconds(20)));
  HINTERNET r = Request(stall.Port(), "/x");
  // A 300 ms receive limit against a server that stays silent for 20 s before its head.
  SetU32(r, INTERNET_OPTION_RECEIVE_TIMEOUT, 300);
  const auto start = Clock::now();
  EXPECT_FALSE(HttpSendRequest(r, {}, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
  // Well under the server's stall: the limit, not the server, ended the send.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // A body that stops coming times the read out.
  HttpTestServer server;
  HttpReply slow;
  slow.SetBody(std::string(3000, 's'));
  slow.blockSize = 1000;
  // Three blocks of 1000 bytes with 5 s between them: the first arrives, then the read waits past
  // the 300 ms limit.
  slow.delayPerBlock = std::chrono::seconds(5);
  server.On("/slow", slow);
  HINTERNET r2 = Request(server.Port(), "/slow");
  SetU32(r2, INTERNET_OPTION_RECEIVE_TIMEOUT, 300);
  ASSERT_TRUE(HttpSendRequest(r2, {}, nullptr, 0));
  std::string body;
  std::uint32_t error = 0;
  EXPECT_FALSE(ReadAll(r2, body, error));
  EXPECT_EQ(error, ERROR_INTERNET_TIMEOUT);
  // The first block is handed over before the time-out is reported.
  EXPECT_EQ(body.size(), 1000u);
}

TEST_F(InetTest, ClosingTheHandleOnAnotherThreadEndsAStalledTransferAtOnce) {
  // A worker blocked on a stalled server must stop when its owner closes the
  // request, not when the receive time-out finally runs out.
  FaultServer stallHeaders(FaultServer::StallBeforeHeaders(std::chrono::seconds(20)));
  HttpTestServer server;
  HttpReply slow;
  slow.SetBody(std::string(3000, 's'));
  slow.blockSize = 1000;
  slow.delayPerBlock = std::chrono::seconds(20);
  server.On("/slow", slow);
  server.On("/after", HttpReply("after"));

  struct Case {
    const char* name;
    std::uint16_t port;
    const char* path;
    bool inBody;
    bool appending = false;
  } cases[] = {
      {"before the headers", stallHeaders.Port(), "/x", false},
      {"inside the body", server.Port(), "/slow", true},
      {"inside the body, appending", server.Port(), "/slow", true, true},
  };
  for (const Case& c : cases) {
    HINTERNET r = Request(c.port, c.path);
    // A 20 s limit, so only the close can end the blocked call within the 2 s checked below.
    SetU32(r, INTERNET_OPTION_RECEIVE_TIMEOUT, 20000);
    if (c.inBody) {
      ASSERT_TRUE(HttpSendRequest(r, {}, nullptr, 0)) << c.name;
    }
    const auto start = Clock::now();
    // The close comes from a second thread after 200 ms, while this thread is blocked in the send
    // or the read.
    std::thread closer([r] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      InternetCloseHandle(r);
    });
    std::string body;
    std::uint32_t error = 0;
    // For the stalled head the blocked call is the send itself; for a body the send succeeds first
    // and the read blocks.
    const bool ok =
        c.inBody ? ReadAll(r, body, error, 4096, c.appending) : HttpSendRequest(r, {}, nullptr, 0);
    // The send's code is taken on this thread before joining, before any other call here could
    // replace it.
    if (!c.inBody) error = GetLastError();
    closer.join();
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(error, ERROR_INTERNET_OPERATION_CANCELLED) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << c.name;
    // The thread's next request is not disturbed by the cancelled one.
    HINTERNET next = Request(server.Port(), "/after");
    // Fetch clears the reused body and error, so only the new answer is compared.
    ASSERT_TRUE(Fetch(next, body, error)) << c.name << " " << error;
    EXPECT_EQ(body, "after") << c.name;
  }
}

TEST_F(InetTest, ClosedPortCannotConnect) {
  std::uint16_t port = 0;
  {
    // The server is destroyed at the end of this block, so nothing listens on its port afterwards.
    FaultServer gone(FaultServer::Script{});
    port = gone.Port();
  }
  HINTERNET r = Request(port, "/x");
  EXPECT_FALSE(HttpSendRequest(r, {}, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);
}

// --- TLS ----------------------------------------------------------------------------------------

HttpTestServer::Options Tls(const char* cert, bool askClient = false, bool keepAlive = false) {
  HttpTestServer::Options o;
  o.tls = true;
  o.certFile = tarvo::testing::CertPath(cert);
  // Has the server ask for a client certificate during the handshake; keepAlive lets its
  // connections serve more than one request.
  o.requestClientCert = askClient;
  o.keepAlive = keepAlive;
  return o;
}

TEST_F(InetTest, TlsToTheTestAuthorityAndUnderAMappedHostName) {
  HttpTestServer server(Tls("server.pem"));
  server.On("/s", HttpReply("secure"));
  {
    // Without the test authority, its certificates are not trusted.
    HINTERNET r = Request(server.Port(), "/s", INTERNET_FLAG_SECURE);
    // Before the test authority is trusted its certificates fail as an unknown authority.
    EXPECT_FALSE(HttpSendRequest(r, {}, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_CA);
  }
  tarvo::testing::TrustTestAuthority trust;
  HINTERNET r = Request(server.Port(), "/s", INTERNET_FLAG_SECURE);
  std::string body;
  std::uint32_t error = 0;
  ASSERT_TRUE(Fetch(r, body, error)) << error;
  EXPECT_EQ(body, "secure");
  // A request that went over TLS reports the secure flag among its security flags.
  EXPECT_EQ(SecurityFlags(r) & SECURITY_FLAG_SECURE, SECURITY_FLAG_SECURE);

  // The name and port 443 are mapped to the loopback server; the request gives port 0 and the
  // secure flag, and still reaches the server through the mapping.
  InternetMapHostToLoopback("secure.tarvo.example", 443, server.Port());
  HINTERNET mapped = Request(0, "/s", INTERNET_FLAG_SECURE, "GET", "secure.tarvo.example");
  ASSERT_TRUE(Fetch(mapped, body, error)) << error;
  EXPECT_EQ(body, "secure");
  // The Host header carries the mapped name, not the loopback address, and no port.
  EXPECT_EQ(server.Requests().back().Header("Host"), "secure.tarvo.example");
}

struct Fault {
  const char* name;
  const char* cert;
  bool askClient;
  bool crl;
  std::uint32_t error;
  // Each fault pairs a certificate setup with the code its strict request fails with and the one
  // relaxation that lets it through.
  std::uint32_t relaxBit;  // the flag that accepts it; 0: the client certificate option
};

// The revoked case also needs the revocation list, which TrustTestAuthority publishes when asked.
const Fault kFaults[] = {
    {"expired", "expired.pem", false, false, ERROR_INTERNET_SEC_CERT_DATE_INVALID,
     SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
    {"wrong name", "wrongname.pem", false, false, ERROR_INTERNET_SEC_CERT_CN_INVALID,
     SECURITY_FLAG_IGNORE_CERT_CN_INVALID},
    {"self-signed", "selfsigned.pem", false, false, ERROR_INTERNET_INVALID_CA,
     SECURITY_FLAG_IGNORE_UNKNOWN_CA},
    {"revoked", "revoked.pem", false, true, ERROR_INTERNET_SEC_CERT_REVOKED,
     SECURITY_FLAG_IGNORE_REVOCATION},
    {"client certificate asked for", "server.pem", true, false,
     ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, 0},
};

TEST_F(InetTest, EachIgnoreFlagAcceptsOnlyItsOwnCertificateFault) {
  // All five relaxations are tried against every fault, so a flag that accepted a fault other than
  // its own would be caught.
  const std::uint32_t relaxations[] = {
      SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, SECURITY_FLAG_IGNORE_CERT_CN_INVALID,
      SECURITY_FLAG_IGNORE_UNKNOWN_CA, SECURITY_FLAG_IGNORE_REVOCATION, 0 /* client cert */};
  for (const Fault& f : kFaults) {
    HttpTestServer server(Tls(f.cert, f.askClient));
    server.On("/s", HttpReply("secure"));
    // Trust is scoped to the iteration, with the revocation list only where the fault needs it.
    tarvo::testing::TrustTestAuthority trust(f.crl);
    // Strict.
    HINTERNET strict = Request(server.Port(), "/s", INTERNET_FLAG_SECURE);
    EXPECT_FALSE(HttpSendRequest(strict, {}, nullptr, 0)) << f.name;
    EXPECT_EQ(GetLastError(), f.error) << f.name;
    // A fresh request for each relaxation, so flags set for one try never carry over to the next.
    for (const std::uint32_t relax : relaxations) {
      HINTERNET r = Request(server.Port(), "/s", INTERNET_FLAG_SECURE);
      if (relax)
        SetU32(r, INTERNET_OPTION_SECURITY_FLAGS, relax);
      else
        ASSERT_TRUE(InternetSetOption(r, INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT, nullptr, 0));
      // Traced: for the expired certificate only the date flag succeeds; with the name flag the
      // request still fails with the date code.
      const bool accepted = relax == f.relaxBit;
      std::string body;
      std::uint32_t error = 0;
      EXPECT_EQ(Fetch(r, body, error), accepted) << f.name << " with relaxation " << relax;
      if (accepted)
        EXPECT_EQ(body, "secure") << f.name;
      else
        EXPECT_EQ(error, f.error) << f.name << " with relaxation " << relax;
    }
  }
}

TEST_F(InetTest, StrictRequestsNeverReuseRelaxedConnections) {
  tarvo::testing::TrustTestAuthority trust;
  // keepAlive lets the connection of the relaxed request stay open for reuse.
  HttpTestServer server(Tls("wrongname.pem", false, /*keepAlive=*/true));
  server.On("/s", HttpReply("secure"));
  HINTERNET relaxed = Request(server.Port(), "/s", INTERNET_FLAG_SECURE);
  SetU32(relaxed, INTERNET_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_CERT_CN_INVALID);
  std::string body;
  std::uint32_t error = 0;
  ASSERT_TRUE(Fetch(relaxed, body, error)) << error;
  // The relaxed connection stays open in the pool; a strict request must make
  // its own and meet the name problem again.
  HINTERNET strict = Request(server.Port(), "/s", INTERNET_FLAG_SECURE);
  // The strict request fails with the name code, so it did not go over the connection the relaxed
  // request had left open.
  EXPECT_FALSE(HttpSendRequest(strict, {}, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_SEC_CERT_CN_INVALID);
  // And a second relaxed request still works.
  HINTERNET again = Request(server.Port(), "/s", INTERNET_FLAG_SECURE);
  // A relaxed request may still be served, whether by the pooled connection or a new one.
  SetU32(again, INTERNET_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_CERT_CN_INVALID);
  EXPECT_TRUE(Fetch(again, body, error)) << error;
}

// --- the error dialogue and going online -------------------------------------------------------

TEST_F(InetTest, ErrorDialogueFailsClosedAndChangesOptionsOnlyWhenAccepted) {
  HttpTestServer server;
  server.On("/ok", HttpReply("ok"));
  server.On("/auth", HttpReply("need", 401));
  HINTERNET r = Request(server.Port(), "/ok");
  const std::uint32_t change = FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS;
  // With no hook installed the dialogue answers cancelled and leaves the flags unchanged: a
  // certificate error is never accepted by default.
  EXPECT_EQ(InternetErrorDlg(0, r, ERROR_INTERNET_INVALID_CA, change), ERROR_CANCELLED);
  EXPECT_EQ(SecurityFlags(r), 0u);

  std::vector<std::uint32_t> asked;
  std::uint32_t answer = ERROR_SUCCESS;
  // The hook records every error it is asked about and returns whatever answer holds at that
  // moment; the owner window passes through as given.
  SetInternetErrorDialogHook(
      [&](WindowHandle owner, HINTERNET, std::uint32_t error, std::uint32_t) {
        EXPECT_EQ(owner, 77u);
        asked.push_back(error);
        return answer;
      });
  // Each error the dialogue can accept and the one flag accepting it sets; both revocation errors
  // map to the same flag.
  const std::pair<std::uint32_t, std::uint32_t> effects[] = {
      {ERROR_INTERNET_SEC_CERT_DATE_INVALID, SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
      {ERROR_INTERNET_SEC_CERT_CN_INVALID, SECURITY_FLAG_IGNORE_CERT_CN_INVALID},
      {ERROR_INTERNET_INVALID_CA, SECURITY_FLAG_IGNORE_UNKNOWN_CA},
      {ERROR_INTERNET_SEC_CERT_REVOKED, SECURITY_FLAG_IGNORE_REVOCATION},
      {ERROR_INTERNET_SEC_CERT_REV_FAILED, SECURITY_FLAG_IGNORE_REVOCATION},
      {ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR, SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP},
  };
  // A fresh request per error, so its flags start at 0 and the equality below proves exactly one
  // flag was set.
  for (const auto& [error, flag] : effects) {
    HINTERNET q = Request(server.Port(), "/ok");
    // Retrying as it is must leave the flags alone.
    answer = ERROR_INTERNET_FORCE_RETRY;  // try again as it is: nothing changes
    EXPECT_EQ(InternetErrorDlg(77, q, error, change), ERROR_INTERNET_FORCE_RETRY);
    EXPECT_EQ(SecurityFlags(q), 0u) << error;
    answer = ERROR_SUCCESS;
    // Without the change-options flag even an accepted answer changes nothing.
    EXPECT_EQ(InternetErrorDlg(77, q, error, 0), ERROR_SUCCESS);
    EXPECT_EQ(SecurityFlags(q), 0u) << error;  // not allowed to change options
    EXPECT_EQ(InternetErrorDlg(77, q, error, change), ERROR_SUCCESS);
    EXPECT_EQ(SecurityFlags(q), flag) << error;
  }
  // Asking about a successful answer: only a challenge calls the dialogue.
  asked.clear();
  // For a successful 200 answer, filtering for errors asks the hook nothing and returns success.
  ASSERT_TRUE(HttpSendRequest(r, {}, nullptr, 0));
  EXPECT_EQ(InternetErrorDlg(77, r, ERROR_SUCCESS, FLAGS_ERROR_UI_FILTER_FOR_ERRORS),
            ERROR_SUCCESS);
  EXPECT_TRUE(asked.empty());
  // A 401 is a challenge: the hook is asked once, with the success code, and its answer is
  // returned as it stands.
  HINTERNET a = Request(server.Port(), "/auth");
  ASSERT_TRUE(HttpSendRequest(a, {}, nullptr, 0));
  answer = ERROR_CANCELLED;
  EXPECT_EQ(InternetErrorDlg(77, a, ERROR_SUCCESS, FLAGS_ERROR_UI_FILTER_FOR_ERRORS),
            ERROR_CANCELLED);
  EXPECT_EQ(asked, std::vector<std::uint32_t>{ERROR_SUCCESS});
}

TEST_F(InetTest, OfflineModeRefusesSendsUntilTheUserGoesOnline) {
  HttpTestServer server;
  server.On("/ok", HttpReply("ok"));
  std::uint32_t state = 0, length = sizeof state;
  ASSERT_TRUE(InternetQueryOption(nullptr, INTERNET_OPTION_CONNECTED_STATE, &state, length));
  EXPECT_EQ(state, INTERNET_STATE_CONNECTED);
  // The state is process-wide; TearDown puts it back to connected for the tests after this one.
  SetU32(nullptr, INTERNET_OPTION_CONNECTED_STATE, INTERNET_STATE_DISCONNECTED_BY_USER);
  length = sizeof state;
  ASSERT_TRUE(InternetQueryOption(nullptr, INTERNET_OPTION_CONNECTED_STATE, &state, length));
  EXPECT_EQ(state, INTERNET_STATE_DISCONNECTED_BY_USER);
  HINTERNET r = Request(server.Port(), "/ok");
  EXPECT_FALSE(HttpSendRequest(r, {}, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_DISCONNECTED);
  // The refused send never reached the server.
  EXPECT_EQ(server.RequestCount(), 0u);

  // A go-online hook that declines keeps the process offline, so the next send is still refused.
  SetInternetGoOnlineHook([](std::string_view, WindowHandle) { return false; });
  EXPECT_FALSE(InternetGoOnline("http://x", 0));
  EXPECT_FALSE(HttpSendRequest(r, {}, nullptr, 0));
  // With the hook cleared the default answers online and going online changes the state, so the
  // same request handle can then be sent.
  SetInternetGoOnlineHook({});
  EXPECT_TRUE(InternetGoOnline("http://x", 0));  // the default answers online
  EXPECT_TRUE(HttpSendRequest(r, {}, nullptr, 0)) << GetLastError();
}

// --- redirects, cookies, proxies ---------------------------------------------------------------

TEST_F(InetTest, RedirectsAreFollowedWithinLimits) {
  // Redirect with no status gives 302, as the manual request below shows; /loop points at itself
  // and /post answers 303.
  HttpTestServer plain;
  plain.On("/target", HttpReply("arrived"));
  plain.On("/from", HttpReply::Redirect("/target"));
  plain.On("/loop", HttpReply::Redirect("/loop"));
  plain.On("/post", HttpReply::Redirect("/target", 303));

  std::string body;
  std::uint32_t error = 0;
  HINTERNET r = Request(plain.Port(), "/from");
  ASSERT_TRUE(Fetch(r, body, error)) << error;
  EXPECT_EQ(body, "arrived");
  EXPECT_EQ(Query(r, HTTP_QUERY_STATUS_CODE), "200");
  // After a followed redirect the headers are those of the final answer, so no Location remains.
  EXPECT_EQ(Query(r, HTTP_QUERY_LOCATION), "<error 12150>");

  // With automatic redirects off the 302 itself is the answer, its body read and its Location
  // kept.
  HINTERNET manual = Request(plain.Port(), "/from", INTERNET_FLAG_NO_AUTO_REDIRECT);
  ASSERT_TRUE(Fetch(manual, body, error));
  EXPECT_EQ(Query(manual, HTTP_QUERY_STATUS_CODE), "302");
  EXPECT_EQ(Query(manual, HTTP_QUERY_LOCATION), "/target");

  // A 303 after a POST is followed with GET.
  HINTERNET post = Request(plain.Port(), "/post", 0, "POST");
  ASSERT_TRUE(Fetch(post, body, error, 4096, "form")) << error;
  EXPECT_EQ(plain.Requests().back().method, "GET");

  // A redirect to itself ends with a redirect failure instead of looping for ever.
  HINTERNET looping = Request(plain.Port(), "/loop");
  EXPECT_FALSE(HttpSendRequest(looping, {}, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_REDIRECT_FAILED);

  // From TLS to plain HTTP only when the request allows it.
  tarvo::testing::TrustTestAuthority trust;
  HttpTestServer secure(Tls("server.pem"));
  secure.On("/down", HttpReply::Redirect(plain.Url("/target")));
  // Going from TLS down to plain HTTP is refused by default and allowed only with the
  // redirect-to-HTTP flag set on the request.
  HINTERNET refused = Request(secure.Port(), "/down", INTERNET_FLAG_SECURE);
  EXPECT_FALSE(HttpSendRequest(refused, {}, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR);
  HINTERNET allowed = Request(secure.Port(), "/down", INTERNET_FLAG_SECURE);
  SetU32(allowed, INTERNET_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP);
  ASSERT_TRUE(Fetch(allowed, body, error)) << error;
  EXPECT_EQ(body, "arrived");
}

TEST_F(InetTest, AutomaticCookiesUnlessTurnedOff) {
  HttpTestServer server;
  HttpReply set("set");
  set.headers = {{"Set-Cookie", "auto_one=1; Path=/"}, {"Set-Cookie", "auto_two=2; Path=/"}};
  server.On("/set", set);
  server.On("/check", HttpReply("checked"));
  // With cookies turned off on the receiving request, its Set-Cookie lines are not stored.
  HINTERNET noCookies = Request(server.Port(), "/set", INTERNET_FLAG_NO_COOKIES);
  ASSERT_TRUE(HttpSendRequest(noCookies, {}, nullptr, 0));
  HINTERNET check1 = Request(server.Port(), "/check");
  ASSERT_TRUE(HttpSendRequest(check1, {}, nullptr, 0));
  // (The jar is the process's: other tests of this process may have filled it.)
  EXPECT_EQ(server.Requests().back().Header("Cookie").find("auto_"), std::string::npos);

  // An ordinary request stores both cookies, and the next request to the server sends them.
  HINTERNET setter = Request(server.Port(), "/set");
  ASSERT_TRUE(HttpSendRequest(setter, {}, nullptr, 0));
  HINTERNET check2 = Request(server.Port(), "/check");
  ASSERT_TRUE(HttpSendRequest(check2, {}, nullptr, 0));
  const std::string cookie = server.Requests().back().Header("Cookie");
  EXPECT_NE(cookie.find("auto_one=1"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("auto_two=2"), std::string::npos) << cookie;
  // Turning cookies off on a sending request keeps even stored cookies from being sent.
  HINTERNET check3 = Request(server.Port(), "/check", INTERNET_FLAG_NO_COOKIES);
  ASSERT_TRUE(HttpSendRequest(check3, {}, nullptr, 0));
  EXPECT_EQ(server.Requests().back().HeaderCount("Cookie"), 0u);
}

TEST_F(InetTest, ProxiesFromTheListOrTheEnvironment) {
  // A raw answer with a seven-byte body, so any body of "proxied" shows the request went through
  // this server.
  FaultServer::Script answer;
  answer.response = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied";
  FaultServer proxy(answer);
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());

  // The list sends https to an unused address and http to the test proxy, and other.example
  // bypasses the proxy; a request for target.example:8080 goes to the proxy with the absolute URL
  // in its request line.
  HINTERNET viaList = Keep(InternetOpen("a", INTERNET_OPEN_TYPE_PROXY,
                                        "https=none:1 http=" + proxyAddress, "other.example", 0));
  ASSERT_TRUE(viaList);
  HINTERNET c =
      Keep(InternetConnect(viaList, "target.example", 8080, {}, {}, INTERNET_SERVICE_HTTP, 0, 0));
  HINTERNET r = Keep(HttpOpenRequest(c, "GET", "/x", {}, {}, nullptr, 0, 0));
  std::string body;
  std::uint32_t error = 0;
  ASSERT_TRUE(Fetch(r, body, error)) << error;
  EXPECT_EQ(body, "proxied");
  EXPECT_EQ(proxy.Requests().back().rfind("GET http://target.example:8080/x HTTP/1.1\r\n", 0), 0u)
      << proxy.Requests().back();

  // The platform's configuration: the environment.
  tarvo::testing::Sandbox box;
  // The preconfigured handle takes its proxy from the environment; the sandbox restores it
  // afterwards.
  box.SetEnv("http_proxy", "http://" + proxyAddress);
  // Port 1 on env.example is never contacted directly: the proxy answers for it.
  HINTERNET viaEnv = Request(1, "/y", 0, "GET", "env.example");
  ASSERT_TRUE(Fetch(viaEnv, body, error)) << error;
  EXPECT_EQ(proxy.Requests().back().rfind("GET http://env.example:1/y HTTP/1.1\r\n", 0), 0u);
  // A direct handle ignores the environment, so the same port 1 fails to connect.
  HINTERNET direct = Keep(InternetOpen("a", INTERNET_OPEN_TYPE_DIRECT, {}, {}, 0));
  HINTERNET dc = Keep(InternetConnect(direct, "127.0.0.1", 1, {}, {}, INTERNET_SERVICE_HTTP, 0, 0));
  HINTERNET dr = Keep(HttpOpenRequest(dc, "GET", "/z", {}, {}, nullptr, 0, 0));
  EXPECT_FALSE(HttpSendRequest(dr, {}, nullptr, 0));  // nobody listens on port 1
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);
  // Two requests reached the proxy, one from the list and one from the environment; the direct
  // request added none.
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST_F(InetTest, ARefusedTunnelIsAnExtendedError) {
  // The proxy answers its CONNECT with 403 and a reason of its own.
  FaultServer proxy(FaultServer::Status(403, "Forbidden by policy"));
  HINTERNET inet = Keep(InternetOpen("a", INTERNET_OPEN_TYPE_PROXY,
                                     "127.0.0.1:" + std::to_string(proxy.Port()), {}, 0));
  HINTERNET c =
      Keep(InternetConnect(inet, "secure.tarvo.example", 443, {}, {}, INTERNET_SERVICE_HTTP, 0, 0));
  HINTERNET r = Keep(HttpOpenRequest(c, "GET", "/", {}, {}, nullptr, INTERNET_FLAG_SECURE, 0));
  EXPECT_FALSE(HttpSendRequest(r, {}, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  std::uint32_t code = 0;
  std::string text;
  // The refusal's status code and the proxy's status line are kept for
  // InternetGetLastResponseInfo.
  ASSERT_TRUE(InternetGetLastResponseInfo(code, text));
  EXPECT_EQ(code, 403u);
  EXPECT_EQ(text, "HTTP/1.1 403 Forbidden by policy") << "the proxy's status line as received";
  EXPECT_EQ(proxy.Requests().back().rfind("CONNECT secure.tarvo.example:443 HTTP/1.1\r\n", 0), 0u);
  // The next send starts without it.
  HttpTestServer server;
  // After a later successful send the refusal is no longer reported.
  server.On("/", HttpReply("ok"));
  ASSERT_TRUE(HttpSendRequest(Request(server.Port(), "/"), {}, nullptr, 0));
  EXPECT_FALSE(InternetGetLastResponseInfo(code, text));
}

TEST_F(InetTest, ARefusingProxysStatusLineIsCleanedAndBounded) {
  // What a proxy says is shown to users and logged: control characters are
  // dropped, and a status line without end is cut.
  const struct {
    // Each case gives a reason the proxy sends and the status line expected back.
    const char* what;
    std::string reason;
    std::string expected;
  } cases[] = {
      {"control characters", std::string("Denied\x01 by\x1b[31m rule\x7f 7"),
       "HTTP/1.1 407 Denied by[31m rule 7"},
      {"long line", std::string(1000, 'x'), "HTTP/1.1 407 " + std::string(256 - 13, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh proxy per case, refusing with 407.
    FaultServer proxy(FaultServer::Status(407, c.reason));
    HINTERNET inet = Keep(InternetOpen("a", INTERNET_OPEN_TYPE_PROXY,
                                       "127.0.0.1:" + std::to_string(proxy.Port()), {}, 0));
    HINTERNET conn = Keep(
        InternetConnect(inet, "secure.tarvo.example", 443, {}, {}, INTERNET_SERVICE_HTTP, 0, 0));
    HINTERNET r = Keep(HttpOpenRequest(conn, "GET", "/", {}, {}, nullptr, INTERNET_FLAG_SECURE, 0));
    EXPECT_FALSE(HttpSendRequest(r, {}, nullptr, 0));
    ASSERT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    std::uint32_t code = 0;
    std::string text;
    ASSERT_TRUE(InternetGetLastResponseInfo(code, text));
    EXPECT_EQ(code, 407u);
    // Traced: the three control bytes are dropped while the printable "[31m" stays; the long line
    // is cut to 256 characters, the 13 of "HTTP/1.1 407 " and 243 of the reason.
    EXPECT_EQ(text, c.expected);
  }
}

// --- handles and options ---------------------------------------------------------------------

TEST_F(InetTest, HandlesAndOptionsAreChecked) {
  HttpTestServer server;
  server.On("/ok", HttpReply("ok"));
  // Options set on a parent are copied into handles made from it: the receive limit from the
  // internet handle, the connect limit from the connection.
  SetU32(fInet, INTERNET_OPTION_RECEIVE_TIMEOUT, 1234);
  HINTERNET c = Connect(server.Port());
  SetU32(c, INTERNET_OPTION_CONNECT_TIMEOUT, 4321);
  HINTERNET r = Keep(HttpOpenRequest(c, "GET", "/ok", {}, {}, nullptr, 0, 0));
  std::uint32_t value = 0, length = sizeof value;
  ASSERT_TRUE(InternetQueryOption(r, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, length));
  EXPECT_EQ(value, 1234u);  // inherited from the internet handle
  ASSERT_TRUE(InternetQueryOption(r, INTERNET_OPTION_CONNECT_TIMEOUT, &value, length));
  EXPECT_EQ(value, 4321u);
  // Setting the request's own limit leaves its parent's at 1234.
  SetU32(r, INTERNET_OPTION_RECEIVE_TIMEOUT, 99);
  ASSERT_TRUE(InternetQueryOption(c, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, length));
  EXPECT_EQ(value, 1234u);  // the request's own copy changed, not its parent's
  ASSERT_TRUE(InternetQueryOption(r, INTERNET_OPTION_HANDLE_TYPE, &value, length));
  EXPECT_EQ(value, INTERNET_HANDLE_TYPE_HTTP_REQUEST);
  char url[128];
  std::uint32_t urlLength = sizeof url;
  // The URL is built from the connection's host and port and the request's object.
  ASSERT_TRUE(InternetQueryOption(r, INTERNET_OPTION_URL, url, urlLength));
  EXPECT_EQ(std::string(url, urlLength),
            "http://127.0.0.1:" + std::to_string(server.Port()) + "/ok");
  char agent[64];
  std::uint32_t agentLength = sizeof agent;
  // The user agent lives on the internet handle, where the fixture gave it "tarvo-test".
  ASSERT_TRUE(InternetQueryOption(fInet, INTERNET_OPTION_USER_AGENT, agent, agentLength));
  EXPECT_EQ(std::string(agent, agentLength), "tarvo-test");

  struct Bad {
    HINTERNET handle;
    std::uint32_t option;
    std::uint32_t length;
    std::uint32_t error;
  };
  // Traced: an unknown option, a two-byte length for a 32-bit option, a read-only option, security
  // flags on a connection, the user agent on a request, a per-handle option with no handle, and a
  // value that was never a handle; each fails with its own code.
  const Bad bad[] = {
      {r, 9999, 4, ERROR_INTERNET_INVALID_OPTION},
      {r, INTERNET_OPTION_RECEIVE_TIMEOUT, 2, ERROR_INTERNET_BAD_OPTION_LENGTH},
      {r, INTERNET_OPTION_HANDLE_TYPE, 4, ERROR_INTERNET_OPTION_NOT_SETTABLE},
      {c, INTERNET_OPTION_SECURITY_FLAGS, 4, ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
      {r, INTERNET_OPTION_USER_AGENT, 4, ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
      {nullptr, INTERNET_OPTION_RECEIVE_TIMEOUT, 4, ERROR_INTERNET_INVALID_OPTION},
      {reinterpret_cast<HINTERNET>(12345), INTERNET_OPTION_RECEIVE_TIMEOUT, 4,
       ERROR_INVALID_HANDLE},
  };
  for (const Bad& b : bad) {
    // Any 32-bit value will do: each case must fail before the value matters.
    const std::uint32_t v = 1;
    EXPECT_FALSE(InternetSetOption(b.handle, b.option, &v, b.length)) << b.option;
    EXPECT_EQ(GetLastError(), b.error) << b.option;
  }
  // Handles of the wrong kind, and closed handles.
  EXPECT_FALSE(HttpOpenRequest(fInet, "GET", "/", {}, {}, nullptr, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  // A verb with a space, and below a host with a space, are refused at open, before anything is
  // sent.
  EXPECT_FALSE(HttpOpenRequest(c, "G ET", "/", {}, {}, nullptr, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(InternetConnect(fInet, "bad host", 80, {}, {}, INTERNET_SERVICE_HTTP, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_URL);
  // A closed handle stays invalid: a second close and a send on it both fail.
  HINTERNET closed = HttpOpenRequest(c, "GET", "/", {}, {}, nullptr, 0, 0);
  ASSERT_TRUE(InternetCloseHandle(closed));
  EXPECT_FALSE(InternetCloseHandle(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(HttpSendRequest(closed, {}, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  char c1;
  std::uint32_t n = 0;
  // Reading before the request was sent is refused.
  EXPECT_FALSE(InternetReadFile(r, &c1, 1, n));  // nothing sent yet
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  // The parent may go first: the request keeps what it needs.
  InternetCloseHandle(c);
  fHandles.erase(std::find(fHandles.begin(), fHandles.end(), c));
  // The request keeps what it needs from its closed parent and can still be sent.
  EXPECT_TRUE(HttpSendRequest(r, {}, nullptr, 0)) << GetLastError();
}

TEST_F(InetTest, ThreadsShareOneInternetHandle) {
  HttpTestServer server;
  // Each path serves the bytes of its own seed, so a body delivered to the wrong thread fails the
  // comparison.
  for (int i = 0; i < 4; ++i) server.On("/t" + std::to_string(i), HttpReply(RandomBytes(50000, i)));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        // The handles here are not passed to Keep: fHandles is a plain vector, and pushing to it
        // from four threads at once would race; each thread closes its own handles instead.
        HINTERNET c =
            InternetConnect(fInet, "127.0.0.1", server.Port(), {}, {}, INTERNET_SERVICE_HTTP, 0, 0);
        HINTERNET r = HttpOpenRequest(c, "GET", "/t" + std::to_string(i), {}, {}, nullptr, 0, 0);
        std::string body;
        std::uint32_t error = 0;
        if (Fetch(r, body, error) && body == RandomBytes(50000, i)) ++good;
        InternetCloseHandle(r);
        InternetCloseHandle(c);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Four threads of five fetches each: all 20 must come back whole and right.
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
}  // namespace tarvo::platform
