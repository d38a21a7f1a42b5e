// The market-data service simulator, seen through a plain client (the
// platform's HTTP layer, platform/net/Inet.h) and the client's own document parser.
#include "testing/QdsSimulator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Errors.h"
#include "platform/core/Text.h"
#include "platform/net/Inet.h"
#include "platform/system/Process.h"
#include "qds/ttQDSData.h"
#include "qds/ttQDSJson.h"
#include "testing/HttpServerThread.h"
#include "testing/RawClient.h"
#include "testing/Sandbox.h"

namespace tarvo::testing {
namespace {

using namespace std::chrono_literals;
namespace pf = tarvo::platform;

// One exchange through the platform's HTTP layer, body read raw (no decoding).
struct Fetched {
  // True only when HttpSendRequest succeeded. When false, sendError holds GetLastError and status,
  // headers and body keep their defaults, so tests check this before anything else.
  bool sent = false;
  std::uint32_t sendError = 0;
  int status = 0;
  // The status line and every answer header, joined by CRLF, as the layer gives them for
  // HTTP_QUERY_RAW_HEADERS_CRLF. It stays empty when that query fails, and then Header and Has
  // find nothing.
  std::string rawHeaders;
  std::string body;
  // Set only when a read returns zero bytes, which is a clean end of the body. A failed read, such
  // as a reset in mid-body, leaves this false, puts the error in readError and keeps in body what
  // arrived before it.
  bool readOk = false;
  std::uint32_t readError = 0;

  // The first answer header of that name ("" when absent) and whether it is there.
  std::string Header(const std::string& name) const {
    // Prepending CRLF lets the first line be found by the same search as the rest. For "HTTP/1.1
    // 200 OK\r\nETag: \"a\"\r\n\r\n" the first hit is the status line, which has no colon before
    // its end and is skipped; the next hit starts at "ETag".
    const std::string lines = "\r\n" + rawHeaders;
    std::size_t pos = 0;
    // Each pass finds the next line break and moves pos past it, so pos is always the start of a
    // line.
    while ((pos = lines.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      const std::size_t colon = lines.find(':', pos);
      const std::size_t end = lines.find("\r\n", pos);
      // Skips lines with no colon before their own end, such as the status line and the blank last
      // line. A colon found past end belongs to a later line.
      if (colon == std::string::npos || colon > end) continue;
      // The name is compared ignoring ASCII case, so "etag" finds "ETag". The value is trimmed,
      // which drops the space after the colon.
      if (pf::SameTextAscii(lines.substr(pos, colon - pos), name))
        return pf::Trim(lines.substr(colon + 1, end - colon - 1));
    }
    // An absent header reads as "", which the encoding tests compare against for "no
    // Content-Encoding".
    return {};
  }
  // Unlike Header, this is an exact, case-sensitive match, and the name must follow a line break.
  // The status line is always first, so every header has one before it.
  bool Has(const std::string& name) const {
    return rawHeaders.find("\r\n" + name + ":") != std::string::npos ||
           rawHeaders.find("\r\n" + name + ": ") != std::string::npos;
  }
};

// Where Fetch connects. Data answers use plain HTTP on the simulator's port; the passport uses
// tls, which adds INTERNET_FLAG_SECURE.
struct Target {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool tls = false;
};

// Opens a fresh session, connection and request for every call and closes all three before
// returning, so no state carries from one exchange to the next. headers is CRLF-separated extra
// request lines sent as given, and body is sent with any method.
Fetched Fetch(const Target& target, const std::string& path, const std::string& headers = {},
              const std::string& method = "GET", const std::string& body = {},
              std::uint32_t receiveTimeoutMs = 10000) {
  Fetched f;
  // Direct open type: the layer connects without a proxy. Together with ProxyEnvironmentCleared,
  // this keeps loopback requests away from any proxy set in the environment.
  pf::HINTERNET inet = pf::InternetOpen("qdssim-test", pf::INTERNET_OPEN_TYPE_DIRECT, {}, {}, 0);
  pf::HINTERNET conn =
      pf::InternetConnect(inet, target.host, target.port, {}, {}, pf::INTERNET_SERVICE_HTTP, 0, 0);
  pf::HINTERNET req = pf::HttpOpenRequest(
      conn, method, path, "", "", nullptr,
      // The layer keeps cookies between requests unless told not to; each
      // exchange here sends exactly its own headers.
      pf::INTERNET_FLAG_NO_COOKIES | (target.tls ? std::uint32_t{pf::INTERNET_FLAG_SECURE} : 0u),
      0);
  // The option size 4 is the byte size of the uint32 time-out. EXPECT is used rather than ASSERT
  // because gtest's ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(
      pf::InternetSetOption(req, pf::INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveTimeoutMs, 4));
  // For a GET, body is empty, so data() with size 0 sends no body.
  f.sent = pf::HttpSendRequest(req, headers, body.data(), body.size());
  if (!f.sent) {
    f.sendError = pf::GetLastError();
  } else {
    // len is the byte size of status. HTTP_QUERY_FLAG_NUMBER makes the layer write the code as a
    // number rather than text.
    std::uint32_t status = 0, len = 4;
    EXPECT_TRUE(pf::HttpQueryInfo(req, pf::HTTP_QUERY_STATUS_CODE | pf::HTTP_QUERY_FLAG_NUMBER,
                                  &status, len, nullptr));
    f.status = static_cast<int>(status);
    // rawLen goes in as the 16 KiB buffer size and comes back as the length written, so substr
    // keeps only the headers and not the trailing zeros.
    std::string raw(16384, '\0');
    std::uint32_t rawLen = static_cast<std::uint32_t>(raw.size());
    if (pf::HttpQueryInfo(req, pf::HTTP_QUERY_RAW_HEADERS_CRLF, raw.data(), rawLen, nullptr))
      f.rawHeaders = raw.substr(0, rawLen);
    // Reads 8 KiB at a time until a read fails or returns nothing, so the 200000-byte document in
    // the reset test takes about 25 reads when whole.
    char buf[8192];
    for (;;) {
      std::uint32_t n = 0;
      // A failure ends the loop with readOk still false. This is how the reset and stop tests tell
      // a broken body from a finished one.
      if (!pf::InternetReadFile(req, buf, sizeof buf, n)) {
        f.readError = pf::GetLastError();
        break;
      }
      if (n == 0) {
        f.readOk = true;
        break;
      }
      f.body.append(buf, n);
    }
  }
  // Handles are closed in the reverse order of opening: request, connection, session.
  pf::InternetCloseHandle(req);
  pf::InternetCloseHandle(conn);
  pf::InternetCloseHandle(inet);
  return f;
}

// Inflates gzip (windowBits 15 + 16), zlib (15) or raw deflate (-15); nullopt
// when the stream is corrupt or ends early.
std::optional<std::string> Inflate(const std::string& in, int windowBits) {
  // Zero-initialising leaves zalloc, zfree and opaque null, which makes zlib use its default
  // allocator.
  z_stream zs{};
  // windowBits picks the wrapper, as zlib defines it: 15 + 16 accepts only a gzip header, 15 only
  // a zlib header, and -15 raw deflate with no header.
  if (inflateInit2(&zs, windowBits) != Z_OK) return std::nullopt;
  // zlib's next_in is not const, but inflate only reads through it, so casting away const from the
  // string's data is needed and does not change the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  char buf[16384];
  // Each pass hands inflate a fresh 16 KiB buffer and appends what it produced. The loop ends on
  // any result other than Z_OK: stream end, a data error, or a buffer error.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // The bytes produced are the buffer size minus what inflate left unused in avail_out.
    out.append(buf, sizeof buf - zs.avail_out);
    // Input that stops before the stream's end shows as Z_BUF_ERROR with no input left. This is
    // the truncated-gzip case, and it gives nullopt below.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // Only a complete stream counts. A wrong wrapper (Z_DATA_ERROR) and a cut stream both return
  // nullopt, which the encoding and fault tests rely on.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// A GET over a bare socket, to tell how the server ended the connection.
RawClient::Received RawGet(std::uint16_t port, const std::string& path) {
  // Talks to the socket directly so the test can see whether the connection ended in an orderly
  // close or a reset. The HTTP layer hides that difference.
  RawClient client(port, 5s);
  // Host is required in HTTP/1.1. Connection: close makes a normal answer end with an orderly
  // close, which the reset test compares against.
  if (!client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return {};
  return client.ReadToEnd();
}

// A fresh simulator for each test. Members are built in declaration order, so noProxy clears proxy
// settings before sim starts, and data reads sim.Port() only after sim exists. They are destroyed
// in reverse, so sim stops before the environment comes back.
class QdsSimulatorTest : public ::testing::Test {
 protected:
  ProxyEnvironmentCleared noProxy;
  QdsSimulator sim;
  // This initialiser calls sim.Port(), which is valid only because sim is declared, and so
  // constructed, above it.
  Target data{"127.0.0.1", sim.Port(), false};
  const std::string index = "/qds/index.json";
};

// --- documents -------------------------------------------------------------------------------

TEST_F(QdsSimulatorTest, EveryFixtureIsServedAndParsesAsBlocksOfRows) {
  // Every stored document must come back byte for byte, parse, and load block by block into row
  // tables. The index must be one of at least four documents.
  const auto paths = sim.DocumentPaths();
  ASSERT_GE(paths.size(), 4u);
  ASSERT_NE(std::find(paths.begin(), paths.end(), index), paths.end());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // The query parameters are added to show that they do not change which stored document
    // answers: the body still equals Document(path).
    const Fetched f = Fetch(data, path + "?qds.version=1&qds.meta=on&lang=en");
    ASSERT_TRUE(f.sent && f.readOk);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, *sim.Document(path));
    // An empty block name gives a keeper over the whole document. The root's members are the
    // blocks that are then loaded one by one.
    const IDocKeeperPtr doc = LoadDocumentFromString(nullptr, f.body, "");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->getValid());
    const TJsonValue root = doc->getJSON()->Root();
    ASSERT_TRUE(root.IsObject());
    ASSERT_GE(root.MemberCount(), 1u);
    for (std::size_t i = 0; i < root.MemberCount(); ++i) {
      const std::string block(root.MemberName(i));
      SCOPED_TRACE(block);
      // The same block through a keeper that names it, and into a row table.
      const IDocKeeperPtr named = LoadDocumentFromString(nullptr, f.body, block);
      ASSERT_TRUE(named->getBlock0Rows().IsArray());
      ASSERT_GE(named->getBlock0Rows().Size(), 1u);
      std::unique_ptr<TStructuredChunk> chunk;
      // The chunk's row count and column mapping are cross-checked against the JSON block's data
      // and columns arrays.
      ASSERT_TRUE(TStructuredChunk::LoadFromJSON(nullptr, chunk, named->getBlock0(), true));
      EXPECT_EQ(chunk->GetRowCount(), named->getBlock0Rows().Size());
      EXPECT_EQ(named->getBlock0Cols().Size(), chunk->Mapping().size());
    }
  }
}

TEST_F(QdsSimulatorTest, IndexCarriesTheStructureBlocks) {
  // Loaded with "markets" as the named block, so getBlock0 below is the markets table.
  const IDocKeeperPtr doc = LoadDocumentFromString(nullptr, Fetch(data, index).body, "markets");
  for (const char* block : {"engines", "markets", "boards", "boardgroups", "durations"})
    EXPECT_TRUE(doc->getJSON()->Root().Member(block).IsObject()) << block;
  std::unique_ptr<TStructuredChunk> markets;
  ASSERT_TRUE(TStructuredChunk::LoadFromJSON(nullptr, markets, doc->getBlock0(), true));
  // The fixture's markets block has 20 rows. Find gives the row whose market_name is "shares", and
  // FindColumn the column index used with Value.
  EXPECT_EQ(markets->GetRowCount(), 20u);
  const auto shares = markets->Find("market_name", TQDSVariant(std::string("shares")));
  ASSERT_TRUE(shares);
  EXPECT_EQ(VarToStr(markets->Value(*shares, markets->FindColumn("trade_engine_name"))), "stock");
}

// Documents can be added and removed while the server runs. Each change takes effect on the very
// next request, with no restart.
TEST_F(QdsSimulatorTest, UnknownPathAnswers404AndSetDocumentServesNewText) {
  EXPECT_EQ(Fetch(data, "/qds/securities/NOPE.json").status, 404);
  sim.SetDocument("/qds/securities/NEW.json", R"({"x":{"metadata":{},"columns":[],"data":[]}})");
  const Fetched f = Fetch(data, "/qds/securities/NEW.json");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, R"({"x":{"metadata":{},"columns":[],"data":[]}})");
  // True because the path was stored. After removal the path answers 404 again.
  EXPECT_TRUE(sim.RemoveDocument("/qds/securities/NEW.json"));
  EXPECT_EQ(Fetch(data, "/qds/securities/NEW.json").status, 404);
}

// A document source answers any path under its prefix from the request itself. Returning nullopt
// means not found, and its answers get the same encoding, validators and faults as stored
// documents.
TEST_F(QdsSimulatorTest, DocumentSourcesAnswerByQueryWithTheSameRules) {
  sim.SetDocumentSource(
      "/qds/engines/", [](const RecordedRequest& r) -> std::optional<std::string> {
        // Only candles paths are answered. Any other path under the prefix gets nullopt and so a
        // 404, as at the other.json fetch below.
        if (r.path.find("/candles.json") == std::string::npos) return std::nullopt;
        const std::size_t at = r.target.find("start=");
        // Everything after "start=" to the end of the target is used (6 is the length of
        // "start="). So "?start=500" gives 500, and no start gives 0.
        const std::string start = at == std::string::npos ? "0" : r.target.substr(at + 6);
        return R"({"candles":{"metadata":{"n":{"type":"int32"}},"columns":["n"],"data":[[)" +
               start + "]]}}";
      });
  const std::string candles =
      "/qds/engines/stock/markets/shares/boards/TQBR/securities/SBER/candles.json";
  // page0 has no query and no Accept-Encoding. page2 asks for the second page and accepts gzip.
  const Fetched page0 = Fetch(data, candles);
  const Fetched page2 = Fetch(data, candles + "?start=500", "Accept-Encoding: gzip");
  ASSERT_EQ(page0.status, 200);
  EXPECT_NE(page0.body.find("[[0]]"), std::string::npos);
  // A source's answer is encoded like a stored document, so the gzip body must be inflated before
  // the page number shows.
  EXPECT_EQ(page2.Header("Content-Encoding"), "gzip");
  EXPECT_NE(Inflate(page2.body, 15 + 16).value_or("").find("[[500]]"), std::string::npos);
  // The ETag follows the body, so pages with different bodies get different tags.
  EXPECT_NE(page0.Header("ETag"), page2.Header("ETag"));
  // Same target and an unchanged body, so the earlier tag matches and the answer is 304 with no
  // body.
  EXPECT_EQ(Fetch(data, candles, "If-None-Match: " + page0.Header("ETag")).status, 304);
  // "?start=1" makes a different body, so page0's tag does not match and a full 200 comes back.
  EXPECT_EQ(Fetch(data, candles + "?start=1", "If-None-Match: " + page0.Header("ETag")).status,
            200);
  // Stored documents win; what the source refuses is not found.
  EXPECT_EQ(
      Fetch(data,
            "/qds/engines/stock/markets/shares/boardgroups/57/securities/SBER/candleborders.json")
          .status,
      200);
  // Under the source's prefix, but not a candles path: the source returns nullopt, so 404.
  EXPECT_EQ(Fetch(data, "/qds/engines/other.json").status, 404);
  // Faults apply to source-served paths too. With a count of 1, one 503 comes and then normal
  // answers return.
  sim.SetFault(candles, {QdsFault::Unavailable, 1});
  EXPECT_EQ(Fetch(data, candles).status, 503);
  // A null source removes it. The candles path has no stored document, so it now answers 404.
  sim.SetDocumentSource("/qds/engines/", nullptr);
  EXPECT_EQ(Fetch(data, candles).status, 404);
}

// Validators are kept per full target, query included, and a change in a source's answer gets a
// new ETag and a strictly later Last-Modified.
TEST_F(QdsSimulatorTest, SourceAnswersKeepValidatorsPerAddressAndDateTheirChanges) {
  std::atomic<int> version{1};
  sim.SetDocumentSource(
      "/qds/search/", [&](const RecordedRequest& r) -> std::optional<std::string> {
        // The body embeds the target and the current version. So a and b differ, and raising
        // version changes a's body on its next call.
        return "{\"q\":\"" + r.target + "\",\"v\":" + std::to_string(version.load()) + "}";
      });
  const std::string a = "/qds/search/s.json?q=sber", b = "/qds/search/s.json?q=gazp";
  const Fetched a1 = Fetch(data, a), b1 = Fetch(data, b);
  ASSERT_EQ(a1.status, 200);
  EXPECT_NE(a1.Header("ETag"), b1.Header("ETag"));
  // Unchanged: the same validators, and each address's own ones answer 304.
  const Fetched a2 = Fetch(data, a);
  EXPECT_EQ(a2.Header("ETag"), a1.Header("ETag"));
  EXPECT_EQ(a2.Header("Last-Modified"), a1.Header("Last-Modified"));
  // An If-Modified-Since equal to the answer's date counts as not modified.
  EXPECT_EQ(Fetch(data, a, "If-Modified-Since: " + a1.Header("Last-Modified")).status, 304);
  // a's tag belongs to a's target only, so b's unchanged answer still comes in full.
  EXPECT_EQ(Fetch(data, b, "If-None-Match: " + a1.Header("ETag")).status, 200);
  // Changed: a new ETag and a later date, so a date alone sees the change.
  version = 2;
  const Fetched a3 = Fetch(data, a, "If-Modified-Since: " + a1.Header("Last-Modified"));
  EXPECT_EQ(a3.status, 200);
  EXPECT_NE(a3.Header("ETag"), a1.Header("ETag"));
  // Strictly greater, so a client that sends only a date still sees the change.
  EXPECT_GT(*ParseHttpDate(a3.Header("Last-Modified")), *ParseHttpDate(a1.Header("Last-Modified")));
  EXPECT_EQ(Fetch(data, a, "If-Modified-Since: " + a3.Header("Last-Modified")).status, 304);
  // The source captures the local version by reference, so it is removed before that local goes
  // out of scope.
  sim.SetDocumentSource("/qds/search/", nullptr);
}

// The owner of a source may go as soon as it removed the source: the
// removal waits for a call under way on a server thread.
TEST_F(QdsSimulatorTest, RemovingASourceWaitsForItsCallUnderWay) {
  // entered is set by the source on its server thread, release lets it return, and removed is set
  // once SetDocumentSource(nullptr) has returned.
  std::atomic<bool> entered{false}, release{false}, removed{false};
  sim.SetDocumentSource("/qds/slow/", [&](const RecordedRequest&) -> std::optional<std::string> {
    entered = true;
    // Waits at most 1000 × 10 ms = 10 s for release, so a failing test cannot hang for good.
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    return std::string("{}");
  });
  Fetched answer;
  // The fetch runs on its own thread because the source blocks this request until release.
  std::thread client([&] { answer = Fetch(data, "/qds/slow/x.json"); });
  // Polls up to 10 s until the server thread is inside the source, so the removal below starts
  // while the call is under way.
  for (int i = 0; i < 1000 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  std::thread remover([&] {
    sim.SetDocumentSource("/qds/slow/", nullptr);
    removed = true;
  });
  // 200 ms gives the remover time to return. If removal did not wait for the call under way,
  // removed would be true by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(removed) << "the call is still under way";
  release = true;
  // remover is joined first. It can finish only after release lets the source return, and the
  // client's answer follows from that same return.
  remover.join();
  client.join();
  EXPECT_TRUE(removed);
  // The call that was under way still completes with its 200. Only later requests see the source
  // gone.
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(Fetch(data, "/qds/slow/x.json").status, 404);
}

// --- answer headers ---------------------------------------------------------------------------

TEST_F(QdsSimulatorTest, AnswersCarryTheServiceHeaders) {
  // The stored document's validators are read before the fetch, and the answer's headers must
  // equal them.
  const auto validators = *sim.DocumentValidators(index);
  const Fetched f = Fetch(data, index);
  ASSERT_EQ(f.status, 200);
  const auto date = ParseHttpDate(f.Header("Date"));
  ASSERT_TRUE(date) << f.Header("Date");
  // Date must be within 5 seconds of this machine's clock.
  EXPECT_LE(std::llabs(*date - static_cast<std::int64_t>(std::time(nullptr))), 5);
  EXPECT_EQ(f.Header("ETag"), validators.etag);
  EXPECT_EQ(f.Header("Last-Modified"), validators.lastModified);
  EXPECT_EQ(f.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(f.Header("X-Tarvo-Balancer"), "qds-sim-1");
  EXPECT_EQ(f.Header("X-Tarvo-QDS-Query-Version"), "1");
  EXPECT_EQ(f.Header("X-Tarvo-QDS-Statement-Version"), "1");
  // A request with no passport cookie gets no marker header at all, as opposed to "denied" for a
  // cookie that does not match.
  EXPECT_FALSE(f.Has("X-TarvoPassport-Marker"));

  // An empty statement version removes that header altogether, as the Has check below shows.
  sim.SetVersions("2a", "");
  sim.SetBalancer("node-7");
  sim.SetCacheControl("max-age=60");
  const Fetched g = Fetch(data, index);
  EXPECT_EQ(g.Header("X-Tarvo-QDS-Query-Version"), "2a");
  EXPECT_FALSE(g.Has("X-Tarvo-QDS-Statement-Version"));
  EXPECT_EQ(g.Header("X-Tarvo-Balancer"), "node-7");
  EXPECT_EQ(g.Header("Cache-Control"), "max-age=60");
  // Error answers carry the date too.
  EXPECT_TRUE(ParseHttpDate(Fetch(data, "/nothing").Header("Date")));

  // Headers a test wants broken or gone.
  sim.OverrideHeader("date", std::nullopt);
  // The lowercase "date" override above removed the Date header, so override names are matched
  // ignoring case. nullopt removes a header and a string replaces its value.
  sim.OverrideHeader("ETag", "not-quoted");
  const Fetched h = Fetch(data, index);
  EXPECT_EQ(h.status, 200);
  EXPECT_FALSE(h.Has("Date"));
  EXPECT_EQ(h.Header("ETag"), "not-quoted");
  // Overrides apply to error answers too, such as the 404 for /nothing.
  sim.OverrideHeader("Date", "yesterday");
  EXPECT_EQ(Fetch(data, "/nothing").Header("Date"), "yesterday");
  // Content-Length cannot be overridden, since it frames the body. The attempt throws
  // invalid_argument.
  EXPECT_THROW(sim.OverrideHeader("Content-Length", "1"), std::invalid_argument);
  // Clearing the overrides brings back the generated headers, such as a valid Date.
  sim.ClearHeaderOverrides();
  EXPECT_TRUE(ParseHttpDate(Fetch(data, index).Header("Date")));
}

// HttpDate turns epoch seconds into an IMF-fixdate. ParseHttpDate accepts only that form and
// returns nullopt for the two obsolete forms (RFC 850 and asctime), for empty text, and for
// impossible values such as 31 February or hour 25.
TEST(QdsHttpDate, FormatsAndParsesImfFixdate) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"})
    EXPECT_FALSE(ParseHttpDate(bad)) << bad;
}

TEST_F(QdsSimulatorTest, MatchingValidatorsAnswer304) {
  const auto v = *sim.DocumentValidators(index);
  // A valid date 10 seconds before Last-Modified, so the document has changed since then and the
  // answer is 200.
  const std::string earlier = HttpDate(*ParseHttpDate(v.lastModified) - 10);
  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  // Tag matching is weak: a W/ prefix still matches, a list matches if any member does, and *
  // matches any document. A date matches when equal or later. An unreadable date is ignored, so a
  // full answer comes back.
  const std::vector<Case> cases = {
      {"etag", "If-None-Match: " + v.etag, 304},
      {"etag in a list", "If-None-Match: \"other\", " + v.etag, 304},
      {"weak etag", "If-None-Match: W/" + v.etag, 304},
      {"star", "If-None-Match: *", 304},
      {"other etag", "If-None-Match: \"other\"", 200},
      {"same date", "If-Modified-Since: " + v.lastModified, 304},
      {"earlier date", "If-Modified-Since: " + earlier, 200},
      {"unreadable date", "If-Modified-Since: yesterday", 200},
      // An entity tag that does not match decides, whatever the date says.
      {"other etag, same date", "If-None-Match: \"other\"\r\nIf-Modified-Since: " + v.lastModified,
       200},
  };
  // Every case must carry the validators, Date and balancer headers, whether the answer is a full
  // 200 or a 304.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched f = Fetch(data, index, c.headers);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.Header("ETag"), v.etag);
    EXPECT_EQ(f.Header("Last-Modified"), v.lastModified);
    EXPECT_TRUE(f.Has("Date") && f.Has("X-Tarvo-Balancer"));
    // A 304 carries no body.
    if (c.status == 304) {
      EXPECT_EQ(f.body, "");
    }
  }
}

TEST_F(QdsSimulatorTest, ChangingADocumentMakesOldValidatorsStale) {
  const auto before = *sim.DocumentValidators(index);
  // Appending a space changes the bytes but keeps the JSON valid, so the document gets a new ETag
  // and a strictly later Last-Modified.
  sim.SetDocument(index, *sim.Document(index) + " ");
  const auto after = *sim.DocumentValidators(index);
  EXPECT_NE(after.etag, before.etag);
  EXPECT_GT(*ParseHttpDate(after.lastModified), *ParseHttpDate(before.lastModified));
  // Both the old tag and the old date now fail to match, so each request gets the new body in full
  // along with the new tag.
  for (const std::string& h :
       {"If-None-Match: " + before.etag, "If-Modified-Since: " + before.lastModified}) {
    const Fetched f = Fetch(data, index, h);
    EXPECT_EQ(f.status, 200) << h;
    EXPECT_EQ(f.body, *sim.Document(index));
    EXPECT_EQ(f.Header("ETag"), after.etag);
  }
  EXPECT_EQ(Fetch(data, index, "If-None-Match: " + after.etag).status, 304);
}

// --- encodings ---------------------------------------------------------------------------------

TEST_F(QdsSimulatorTest, BodiesAreEncodedAsTheRequestAccepts) {
  struct Case {
    // The encoding policy set with SetEncoding. It stays in force for later requests until set
    // again.
    QdsEncoding mode;
    const char* accept;  // nullptr: no header
    const char* encoding;
    int windowBits;  // 0: identity
  };
  // Auto follows Accept-Encoding, prefers gzip when both are offered, and treats q=0 as refused.
  // Fixed modes encode only when the request accepts that coding and otherwise send identity.
  // RawDeflate is labelled "deflate" but sends raw deflate, hence -15.
  const Case cases[] = {
      {QdsEncoding::Auto, "gzip,deflate", "gzip", 15 + 16},
      {QdsEncoding::Auto, "deflate", "deflate", 15},
      {QdsEncoding::Auto, "gzip;q=0, deflate", "deflate", 15},
      {QdsEncoding::Auto, nullptr, "", 0},
      {QdsEncoding::Auto, "identity", "", 0},
      {QdsEncoding::Identity, "gzip,deflate", "", 0},
      {QdsEncoding::Gzip, "deflate", "", 0},
      {QdsEncoding::Deflate, "gzip,deflate", "deflate", 15},
      {QdsEncoding::RawDeflate, "gzip, deflate", "deflate", -15},
      {QdsEncoding::Deflate, "gzip", "", 0},
  };
  // The unencoded text that every body must equal, either as sent or after inflating.
  const std::string original = *sim.Document(index);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accept ? c.accept : "(none)") + " mode " +
                 std::to_string(static_cast<int>(c.mode)));
    sim.SetEncoding(c.mode);
    const Fetched f =
        Fetch(data, index, c.accept ? std::string("Accept-Encoding: ") + c.accept : "");
    ASSERT_TRUE(f.readOk);
    EXPECT_EQ(f.Header("Content-Encoding"), c.encoding);
    if (c.windowBits == 0) {
      EXPECT_EQ(f.body, original);
    } else {
      EXPECT_NE(f.body, original);
      // Comparing the optional with a string compares the contained value, and a nullopt never
      // compares equal.
      EXPECT_EQ(Inflate(f.body, c.windowBits), original);
    }
    // The record keeps the coding actually used, "" for identity, matching the header the client
    // saw.
    EXPECT_EQ(sim.Requests().back().contentEncoding, c.encoding);
  }
  // Raw deflate is no zlib stream: a client that expects the wrapper fails on it.
  sim.SetEncoding(QdsEncoding::RawDeflate);
  // A window of 15 expects the zlib header. Raw deflate has none, so inflate fails with a data
  // error and nullopt comes back.
  EXPECT_FALSE(Inflate(Fetch(data, index, "Accept-Encoding: deflate").body, 15));
}

// --- passport ----------------------------------------------------------------------------------

std::string BasicHeader(const std::string& pair) {
  // The standard Base64 alphabet, indexed by 6-bit values, used here to build the Basic
  // credentials header.
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes becomes a 24-bit value v, split into four 6-bit indexes. The
  // loop stops when fewer than three bytes remain.
  for (; i + 2 < pair.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(pair[i]) << 16) |
                       (static_cast<unsigned char>(pair[i + 1]) << 8) |
                       static_cast<unsigned char>(pair[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // One or two leftover bytes become two or three characters, padded to four with "=".
  // "trader:secret" is 13 bytes: four full groups, then one byte that ends the text in "==".
  if (i < pair.size()) {
    unsigned v = static_cast<unsigned char>(pair[i]) << 16;
    if (i + 1 < pair.size()) v |= static_cast<unsigned char>(pair[i + 1]) << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], i + 1 < pair.size() ? k[(v >> 6) & 63] : '=', '='};
  }
  // Returns the whole header line, ready for Fetch's headers argument.
  return "Authorization: Basic " + out;
}

// The cookie value of a Set-Cookie header "TarvoPassport=<token>; path=/".
std::string PassportToken(const Fetched& f) {
  // Header gives the first Set-Cookie. rfind(prefix, 0) == 0 is a starts-with test, so any other
  // cookie gives "".
  const std::string set = f.Header("Set-Cookie");
  const std::string prefix = std::string(QdsSimulator::PassportCookie) + "=";
  if (set.rfind(prefix, 0) != 0) return {};
  // The token runs from after "=" up to the first ';'. With no ';', find gives npos, the count
  // becomes huge, and substr takes the rest of the value.
  return set.substr(prefix.size(), set.find(';') - prefix.size());
}

TEST_F(QdsSimulatorTest, PassportChallengesGrantsAndDeniesUnderItsRealName) {
  // Held for the whole test while the TLS passport requests run.
  TrustTestAuthority trust;
  // After this the passport's own host name on port 443 leads to the simulator, as the fetches to
  // that target below show.
  sim.MapPassportHost();
  EXPECT_EQ(sim.PassportAddress(), "secure.tarvo.example/authenticate");
  const Target passport{"secure.tarvo.example", 443, true};

  // No credentials: a 401 with a Basic challenge and no cookie.
  const Fetched none = Fetch(passport, "/authenticate");
  ASSERT_TRUE(none.sent) << none.sendError;
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Header("WWW-Authenticate").rfind("Basic realm=", 0), 0u);
  EXPECT_FALSE(none.Has("Set-Cookie"));

  // Wrong password: still a 401 with the challenge, a "denied" marker, no cookie, and no grant
  // counted.
  const Fetched bad = Fetch(passport, "/authenticate", BasicHeader("trader:wrong"));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.Header("WWW-Authenticate").rfind("Basic realm=", 0), 0u);
  EXPECT_EQ(bad.Header("X-TarvoPassport-Marker"), "denied");
  EXPECT_FALSE(bad.Has("Set-Cookie"));
  EXPECT_EQ(sim.PassportsGranted(), 0u);

  // Right credentials: a 200, a "granted" marker, a passport cookie, and a grant count of 1.
  const Fetched good = Fetch(passport, "/authenticate", BasicHeader("trader:secret"));
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.Header("X-TarvoPassport-Marker"), "granted");
  const std::string token = PassportToken(good);
  ASSERT_FALSE(token.empty()) << good.rawHeaders;
  EXPECT_EQ(sim.PassportsGranted(), 1u);

  // The marker of data answers follows the cookie.
  const std::string cookie = "Cookie: a=1; TarvoPassport=" + token;
  // The cookie is found among others in the Cookie header; "a=1" before it does not matter.
  EXPECT_EQ(Fetch(data, index, cookie).Header("X-TarvoPassport-Marker"), "granted");
  EXPECT_EQ(Fetch(data, index, "Cookie: TarvoPassport=forged").Header("X-TarvoPassport-Marker"),
            "denied");
  // Revoking makes every granted token invalid, so the same cookie is now denied.
  sim.RevokePassports();
  EXPECT_EQ(Fetch(data, index, cookie).Header("X-TarvoPassport-Marker"), "denied");

  // New credentials: the old ones are refused.
  sim.SetCredentials("other", "pw:with colon");
  // Changing the credentials refuses the old pair at once.
  EXPECT_EQ(Fetch(passport, "/authenticate", BasicHeader("trader:secret")).status, 401);
  // A password that contains colons works, because the pair is split at the first colon: user
  // "other", password "pw:with colon".
  EXPECT_EQ(Fetch(passport, "/authenticate", BasicHeader("other:pw:with colon")).status, 200);

  // Requests(path) filters the record by path. The five passport requests are none, bad, good, old
  // pair and new pair, in arrival order.
  const auto recorded = sim.Requests("/authenticate");
  ASSERT_EQ(recorded.size(), 5u);
  for (const auto& r : recorded) EXPECT_TRUE(r.passport);
  EXPECT_EQ(recorded[0].status, 401);
  EXPECT_EQ(recorded[2].status, 200);
}

// With a passport required, data without a valid cookie gets a 401. Unlike the passport endpoint,
// this 401 carries no challenge.
TEST_F(QdsSimulatorTest, RequiredPassportRefusesDataWithoutAValidCookie) {
  sim.SetRequirePassport(true);
  EXPECT_EQ(Fetch(data, index).status, 401);
  EXPECT_FALSE(Fetch(data, index).Has("WWW-Authenticate"));
  EXPECT_EQ(Fetch(data, index, "Cookie: TarvoPassport=forged").status, 401);
  TrustTestAuthority trust;  // the certificate names 127.0.0.1 too
  const Fetched good =
      Fetch({"127.0.0.1", sim.PassportPort(), true}, "/authenticate", BasicHeader("trader:secret"));
  ASSERT_EQ(good.status, 200);
  // A freshly granted token lets the data request through.
  EXPECT_EQ(Fetch(data, index, "Cookie: TarvoPassport=" + PassportToken(good)).status, 200);
}

// --- faults ------------------------------------------------------------------------------------

TEST_F(QdsSimulatorTest, EachScriptedFaultAnswersAsDocumented) {
  // The undisturbed index text. Each fault is checked against it, and the request after each fault
  // must return it whole.
  const std::string doc = *sim.Document(index);
  struct Case {
    QdsFault fault;
    int status;
    std::function<void(const Fetched&)> check;
  };
  // Each fault's status and body shape. The text "boom" set with the fault shows up in the bodies.
  // MalformedJson sends a cut-off prefix of the document, and TruncatedGzip sends a cut gzip
  // stream framed so the transfer itself ends cleanly.
  const std::vector<Case> cases = {
      {QdsFault::BadRequest, 400, [](const Fetched& f) { EXPECT_EQ(f.body, "boom"); }},
      {QdsFault::Unauthorized, 401,
       [](const Fetched& f) {
         EXPECT_EQ(f.body, "boom");
         EXPECT_FALSE(f.Has("WWW-Authenticate"));
       }},
      {QdsFault::ForbiddenHtml, 403,
       [](const Fetched& f) {
         EXPECT_EQ(f.Header("Content-Type").rfind("text/html", 0), 0u);
         EXPECT_NE(f.body.find("<h1>boom</h1>"), std::string::npos);
         EXPECT_EQ(f.body.rfind("<html>", 0), 0u);
       }},
      {QdsFault::NotFound, 404, [](const Fetched& f) { EXPECT_EQ(f.body, "boom"); }},
      {QdsFault::ServerErrorTitle, 500,
       [](const Fetched& f) {
         EXPECT_NE(f.body.find("<title>boom</title>"), std::string::npos);
         EXPECT_NE(f.body.find("<hr><p>"), std::string::npos);  // not well-formed
       }},
      {QdsFault::Unavailable, 503,
       [](const Fetched& f) { EXPECT_EQ(f.Header("Retry-After"), "1"); }},
      {QdsFault::ErrorDocument, 200,
       [](const Fetched& f) {
         // The cast reaches TDocKeeper's LastUpstreamError. ErrorDocument answers 200 with a body
         // that the parser marks invalid and whose upstream error text is "boom".
         auto keeper = std::static_pointer_cast<TDocKeeper>(
             LoadDocumentFromString(nullptr, f.body, "engines"));
         EXPECT_FALSE(keeper->getValid());
         EXPECT_EQ(keeper->LastUpstreamError(), "boom");
       }},
      {QdsFault::Empty200, 200,
       [](const Fetched& f) {
         EXPECT_EQ(f.body, "");
         EXPECT_EQ(f.Header("Content-Length"), "0");
       }},
      {QdsFault::NoContent, 204,
       [](const Fetched& f) {
         EXPECT_EQ(f.body, "");
         EXPECT_FALSE(f.Has("Content-Encoding"));
       }},
      {QdsFault::MalformedJson, 200,
       [&](const Fetched& f) {
         EXPECT_FALSE(f.body.empty());
         // doc starts with the body, so the malformed answer is a prefix of the real document.
         EXPECT_EQ(doc.rfind(f.body, 0), 0u);
         EXPECT_THROW(LoadDocumentFromString(nullptr, f.body, "engines"), EQDSJsonError);
       }},
      {QdsFault::TruncatedGzip, 200,
       [&](const Fetched& f) {
         EXPECT_EQ(f.Header("Content-Encoding"), "gzip");
         // Content-Length equals the bytes received. The cut is inside the gzip data, not in the
         // transfer, which is why readOk holds and only inflating fails.
         EXPECT_EQ(f.Header("Content-Length"), std::to_string(f.body.size()));
         EXPECT_FALSE(f.body.empty());
         EXPECT_FALSE(Inflate(f.body, 15 + 16));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(QdsFaultName(c.fault)));
    // A count of 1 and the message "boom" are used by the bodies the checks expect.
    sim.SetFault(index, {c.fault, 1, "boom"});
    // The request does not accept gzip: the truncated gzip body comes anyway.
    const Fetched f = Fetch(data, index + "?qds.meta=on");
    ASSERT_TRUE(f.sent);
    EXPECT_TRUE(f.readOk) << f.readError;
    EXPECT_EQ(f.status, c.status);
    EXPECT_TRUE(f.Has("Date"));
    c.check(f);
    // The record keeps the fault and the status that were sent.
    EXPECT_EQ(sim.Requests().back().fault, c.fault);
    EXPECT_EQ(sim.Requests().back().status, c.status);
    // Once only: the next request gets the document.
    const Fetched next = Fetch(data, index);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, doc);
  }
}

TEST_F(QdsSimulatorTest, FaultsLastForTheirCountOrUntilCleared) {
  // A count of 2 gives two 503s on the index. A request to another path in between neither
  // consumes nor sees the fault.
  sim.SetFault(index, {QdsFault::Unavailable, 2});
  EXPECT_EQ(Fetch(data, index).status, 503);
  EXPECT_EQ(Fetch(data, "/qds/securities/SBER.json").status, 200);  // other paths untouched
  EXPECT_EQ(Fetch(data, index).status, 503);
  EXPECT_EQ(Fetch(data, index).status, 200);
  // With no count given, the fault held through all four 404s below, until ClearFaults.
  sim.SetFault(index, {QdsFault::NotFound});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(data, index).status, 404);
  // A fault wins over validators that match.
  EXPECT_EQ(Fetch(data, index, "If-None-Match: *").status, 404);
  sim.ClearFaults();
  EXPECT_EQ(Fetch(data, index).status, 200);
}

TEST_F(QdsSimulatorTest, PassportFaultsAreScriptedApart) {
  TrustTestAuthority trust;
  sim.MapPassportHost();
  const Target passport{"secure.tarvo.example", 443, true};
  // The passport fault touches only the passport endpoint: data stays 200, and with a count of 1
  // the next passport request is granted.
  sim.SetPassportFault({QdsFault::ForbiddenHtml, 1});
  EXPECT_EQ(Fetch(passport, "/authenticate", BasicHeader("trader:secret")).status, 403);
  EXPECT_EQ(Fetch(data, index).status, 200);
  EXPECT_EQ(Fetch(passport, "/authenticate", BasicHeader("trader:secret")).status, 200);
  // With no count this fault stays. The grant count remains 1, from the request between the two
  // faults.
  sim.SetPassportFault({QdsFault::ServerErrorTitle});
  EXPECT_EQ(Fetch(passport, "/authenticate", BasicHeader("trader:secret")).status, 500);
  EXPECT_EQ(sim.PassportsGranted(), 1u);
}

TEST_F(QdsSimulatorTest, ResetCutsTheAnswerAfterPartOfTheBody) {
  // 200000 bytes, so the reset lands after at most half of the body, as the size check below
  // requires.
  const std::string big(200000, 'r');
  sim.SetDocument("/qds/big.json", big);
  sim.SetFault("/qds/big.json", {QdsFault::Reset, 1});
  const Fetched f = Fetch(data, "/qds/big.json");
  // The headers came; the body never ends well.
  ASSERT_TRUE(f.sent) << f.sendError;
  EXPECT_EQ(f.status, 200);
  EXPECT_FALSE(f.readOk);
  EXPECT_NE(f.readError, 0u);
  EXPECT_LE(f.body.size(), big.size() / 2);
  // Count 1: the next request gets the whole document.
  EXPECT_EQ(Fetch(data, "/qds/big.json").body, big);

  // On the wire: a TCP reset after the headers, where a normal answer closes in order.
  sim.SetFault("/qds/big.json", {QdsFault::Reset, 1});
  // Seen on a bare socket, the cut ends in a reset after a 200 status line, while the normal
  // answer that follows ends in an orderly close with the full body.
  const RawClient::Received cut = RawGet(sim.Port(), "/qds/big.json");
  EXPECT_EQ(cut.end, RawClient::End::Reset);
  EXPECT_EQ(cut.bytes.rfind("HTTP/1.1 200", 0), 0u);
  const RawClient::Received whole = RawGet(sim.Port(), "/qds/big.json");
  EXPECT_EQ(whole.end, RawClient::End::Closed);
  EXPECT_EQ(RawClient::BodyOf(whole.bytes), big);
}

TEST_F(QdsSimulatorTest, StalledBodyGoesOnWhenReleased) {
  const std::string big(100000, 's');
  sim.SetDocument("/qds/big.json", big);
  // The body is held for up to 20 s, far longer than the checks below, so only ReleaseStalls lets
  // it go on in time.
  sim.SetFault("/qds/big.json", {QdsFault::StallBody, 1, "", 20s});
  // Runs asynchronously so this thread can see the answer held and then release it.
  auto pending = std::async(std::launch::async, [&] { return Fetch(data, "/qds/big.json"); });
  // Returns how many requests have come, waiting up to 5 s for one. This makes sure the fetch has
  // reached the server before the hold is checked.
  ASSERT_EQ(sim.WaitForRequests(1, 5s), 1u);
  // Not done after 300 ms, so the body is being held.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);  // held
  sim.ReleaseStalls();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  const Fetched f = pending.get();
  EXPECT_TRUE(f.readOk);
  EXPECT_EQ(f.body, big);
}

TEST_F(QdsSimulatorTest, StallEndsAtItsLimit) {
  // The headers are held for 300 ms, then the answer goes out whole. The 250 ms lower bound leaves
  // room for timer slack.
  sim.SetFault(index, {QdsFault::StallHeaders, 1, "", 300ms});
  const auto start = std::chrono::steady_clock::now();
  const Fetched f = Fetch(data, index);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, *sim.Document(index));
}

TEST(QdsSimulatorStop, StopEndsStalledRequestsWithinBoundedTime) {
  ProxyEnvironmentCleared noProxy;
  for (QdsFault fault : {QdsFault::StallHeaders, QdsFault::StallBody}) {
    SCOPED_TRACE(std::string(QdsFaultName(fault)));
    QdsSimulator sim;
    sim.SetDocument("/qds/big.json", std::string(100000, 'z'));
    // The 60 s limit is far past the 2.5 s bound below, so only Stop can end the stall in time.
    sim.SetFault("/qds/big.json", {fault, -1, "", 60s});
    auto pending = std::async(std::launch::async, [&] {
      return Fetch({"127.0.0.1", sim.Port(), false}, "/qds/big.json");
    });
    ASSERT_EQ(sim.WaitForRequests(1, 5s), 1u);
    const auto start = std::chrono::steady_clock::now();
    sim.Stop();
    // Stop must return within 2.5 s even with a stalled request on a server thread.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    const Fetched f = pending.get();
    // The client may fail to send, fail to read, or get part of the body. Only a complete
    // 100000-byte answer is ruled out.
    EXPECT_FALSE(f.sent && f.readOk && f.body.size() == 100000);  // never a whole answer
    sim.Stop();                                                   // idempotent
  }
}

// --- recording ---------------------------------------------------------------------------------

TEST_F(QdsSimulatorTest, RecordsEveryRequest) {
  // Three CRLF-separated request headers, all of which the record must keep.
  Fetch(data, "/qds/securities/SBER.json?qds.meta=on&lang=en",
        "Accept: application/xml\r\nCookie: TarvoPassport=x\r\nAccept-Encoding: gzip,deflate");
  // A POST with a body to a path with no document: recorded with its body and a 404.
  Fetch(data, "/qds/orders/1.json", "Content-Type: application/json", "POST", R"({"qty":10})");
  const auto r = sim.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].method, "GET");
  // path drops the query, and target keeps it as sent.
  EXPECT_EQ(r[0].path, "/qds/securities/SBER.json");
  EXPECT_EQ(r[0].target, "/qds/securities/SBER.json?qds.meta=on&lang=en");
  EXPECT_EQ(r[0].Header("Accept"), "application/xml");
  EXPECT_EQ(r[0].Header("Cookie"), "TarvoPassport=x");
  EXPECT_EQ(r[0].Header("Accept-Encoding"), "gzip,deflate");
  EXPECT_EQ(r[0].status, 200);
  // Chosen from "gzip,deflate" under the default policy.
  EXPECT_EQ(r[0].contentEncoding, "gzip");
  // A data request, so passport is false.
  EXPECT_FALSE(r[0].passport);
  EXPECT_EQ(r[1].method, "POST");
  EXPECT_EQ(r[1].body, R"({"qty":10})");
  EXPECT_EQ(r[1].status, 404);
  EXPECT_EQ(sim.Requests("/qds/orders/1.json").size(), 1u);
  sim.ClearRequests();
  EXPECT_EQ(sim.RequestCount(), 0u);
}

// With a limit of 3, the record keeps the newest three requests and counts the two it let go.
TEST(QdsSimulatorRecord, KeepsTheNewestWithinItsLimitAndCountsTheDropped) {
  ProxyEnvironmentCleared noProxy;
  QdsSimulator::Options options;
  options.passport = false;
  options.requestLimit = 3;
  QdsSimulator sim(options);
  const Target data{"127.0.0.1", sim.Port(), false};
  // Five requests to paths with no document. Each is recorded as a 404.
  for (int i = 1; i <= 5; ++i) Fetch(data, "/qds/r" + std::to_string(i));
  auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& r : sim.Requests()) out.push_back(r.path);
    return out;
  };
  // The two oldest, r1 and r2, have gone, and the order of arrival is kept.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/qds/r3", "/qds/r4", "/qds/r5"}));
  EXPECT_EQ(sim.RequestCount(), 3u);
  EXPECT_EQ(sim.DroppedRequests(), 2u);
  EXPECT_TRUE(sim.Requests("/qds/r1").empty());
  // A wait counts what was let go: five requests came.
  EXPECT_EQ(sim.WaitForRequests(5, 0ms), 5u);
  sim.ClearRequests();
  // Clearing also resets the dropped count, so later counts start from zero.
  EXPECT_EQ(sim.DroppedRequests(), 0u);
  Fetch(data, "/qds/r6");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/qds/r6"}));
  EXPECT_EQ(sim.WaitForRequests(1, 0ms), 1u);

  // Without a limit nothing goes.
  options.requestLimit = 0;
  QdsSimulator all(options);
  for (int i = 0; i < 5; ++i) Fetch({"127.0.0.1", all.Port(), false}, "/qds/x");
  EXPECT_EQ(all.RequestCount(), 5u);
  EXPECT_EQ(all.DroppedRequests(), 0u);
}

// The count of data requests is not the record's: a passport request that
// pushes a data request out of the record leaves it counted.
TEST(QdsSimulatorRecord, CountsDataRequestsTheLimitLetGo) {
  ProxyEnvironmentCleared noProxy;
  TrustTestAuthority trust;
  QdsSimulator::Options options;
  // A record of one: each new request pushes out the one before it.
  options.requestLimit = 1;
  QdsSimulator sim(options);
  EXPECT_EQ(Fetch({"127.0.0.1", sim.Port(), false}, "/qds/index.json").status, 200);
  // A passport request without credentials gets a 401 and pushes the data request out of the
  // record.
  EXPECT_EQ(Fetch({"127.0.0.1", sim.PassportPort(), true}, "/authenticate").status, 401);
  const auto kept = sim.Requests();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].passport);
  // The data count still holds the request that left the record.
  EXPECT_EQ(sim.DataRequestCount(), 1u);
  EXPECT_EQ(Fetch({"127.0.0.1", sim.Port(), false}, "/nothing").status, 404);
  // A 404 data request counts too.
  EXPECT_EQ(sim.DataRequestCount(), 2u);
  sim.ClearRequests();
  EXPECT_EQ(sim.DataRequestCount(), 0u);
}

// An answer that is under way when Stop comes goes out whole (the program's
// --once stops as soon as the request is recorded, before its answer), while
// an idle connection ends at once.
TEST(QdsSimulatorStop, AnAnswerUnderWayIsSentWhole) {
  // Checks that Stop closes an idle connection at once but lets an answer already under way go out
  // whole.
  ProxyEnvironmentCleared noProxy;
  QdsSimulator::Options options;
  options.passport = false;
  QdsSimulator sim(options);
  const std::uint16_t port = sim.Port();
  // Half a request: the server waits for the rest for its read time-out (five
  // seconds), well past the one-second keep-alive, so within the source's
  // wait below only Stop can end this connection.
  RawClient idle(port);
  // idle is connected before the partial request is sent.
  ASSERT_TRUE(idle.Connected());
  // The request line and headers are left incomplete, so the server keeps reading this connection.
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHo"));
  // Polls up to 2 s until the server lists exactly this one connection on the port.
  for (int i = 0; i < 1000 && HttpServerThread::ConnectionSockets(port).empty(); ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(HttpServerThread::ConnectionSockets(port).size(), 1u);

  // A 2 MiB body, so the whole-answer check below covers far more than one read.
  const std::string big(2 * 1024 * 1024, 'w');
  std::promise<void> entered;
  std::atomic<bool> idleEndedFirst{false};
  sim.SetDocumentSource("/qds/slow/", [&](const RecordedRequest&) -> std::optional<std::string> {
    // A promise can be set only once; a second call to the source would throw. This test sends one
    // request to the source's path.
    entered.set_value();
    // Answers once the stop has ended the idle connection: the stop has
    // passed this one by then. Three seconds at most, below the read time-out.
    for (int i = 0; i < 1500 && !idleEndedFirst; ++i) {
      idleEndedFirst = idle.EndedByServer();
      if (!idleEndedFirst) std::this_thread::sleep_for(2ms);
    }
    return big;
  });
  RawClient client(port);
  ASSERT_TRUE(client.Send("GET /qds/slow/x.json HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waits until the server thread is inside the source, then stops from another thread.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // Stop runs on its own thread because it waits for the answer under way, which this thread must
  // keep reading.
  auto stopping = std::async(std::launch::async, [&] { sim.Stop(); });
  const RawClient::Received got = client.ReadToEnd();
  EXPECT_TRUE(idleEndedFirst) << "the idle connection did not end while the answer waited";
  EXPECT_EQ(got.bytes.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(got.end, RawClient::End::Closed);
  EXPECT_EQ(RawClient::BodyOf(got.bytes).size(), big.size());
  // Checked with EXPECT_TRUE so that a failure does not print two 2 MiB strings.
  EXPECT_TRUE(RawClient::BodyOf(got.bytes) == big);
  EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready);
  // The idle connection was closed in order, not reset.
  EXPECT_EQ(idle.ReadToEnd().end, RawClient::End::Closed);
  EXPECT_EQ(sim.RequestCount(), 1u);  // the half request never became one
}

// A port that a simulator already serves cannot be taken by a second one.
TEST(QdsSimulatorSetup, RefusesAPortInUse) {
  QdsSimulator::Options options;
  options.passport = false;
  QdsSimulator first(options);
  // Asks for the exact port the first simulator holds. Constructing the second one throws.
  options.port = first.Port();
  EXPECT_THROW(QdsSimulator second(options), std::runtime_error);
}

TEST(QdsSimulatorSetup, RefusesAMissingDataFolder) {
  QdsSimulator::Options options;
  // A data folder that does not exist makes construction throw.
  options.dataDir = "/nonexistent/qdssim-data";
  EXPECT_THROW(QdsSimulator sim(options), std::runtime_error);
}

// --- the program -------------------------------------------------------------------------------

// Runs qds-sim with parameters (and an ephemeral port) and reads its
// standard output. parameters are shell words ("2>&1" reads standard error
// too). The program ends on its own (--once, --seconds, --help); one that
// does not is killed after 20 seconds, which Finish reports.
class QdsSimProgram {
 public:
  // The shell runs the command. exec replaces the shell with timeout, so pclose reports timeout's
  // status. timeout kills the program with SIGKILL after 20 s. The path is quoted, while
  // parameters go in unquoted so shell words such as 2>&1 work. --port 0 takes an ephemeral port
  // that the first line reports.
  explicit QdsSimProgram(const std::string& parameters) {
    fOut = ::popen(
        ("exec timeout -s KILL 20 '" + BinaryPath("qds-sim") + "' --port 0 " + parameters).c_str(),
        "r");
  }
  // pclose also waits for the program to end.
  ~QdsSimProgram() {
    if (fOut) ::pclose(fOut);
  }
  // Copies are deleted because one FILE* must be closed exactly once.
  QdsSimProgram(const QdsSimProgram&) = delete;
  QdsSimProgram& operator=(const QdsSimProgram&) = delete;

  // The data port from the first line; 0 when the program did not start.
  std::uint16_t Port() {
    const std::string line = Line();
    const std::string mark = "qds-sim data http://127.0.0.1:";
    // Any other first line, or no output at all, gives 0.
    if (line.rfind(mark, 0) != 0) return 0;
    return static_cast<std::uint16_t>(std::atoi(line.c_str() + mark.size()));
  }
  // One line of output without its end; "" at the end of the output.
  std::string Line() {
    // fgets reads at most 511 characters at a time, so a longer line is built over several passes
    // until its newline.
    std::string line;
    char buf[512];
    while (fOut && std::fgets(buf, sizeof buf, fOut)) {
      line += buf;
      // A last line with no newline is returned as it is. An empty line in the output reads the
      // same as the end.
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        break;
      }
    }
    return line;
  }
  // Reads to the end; the exit code, -1 when the program did not exit (it
  // was killed).
  int Finish() {
    // After a first Finish, fOut is null, so a second call returns -1 and the destructor does
    // nothing.
    if (!fOut) return -1;
    // Drains the output so the program is not left writing to a full pipe while pclose waits for
    // it.
    while (!Line().empty()) {
    }
    const int status = ::pclose(fOut);
    fOut = nullptr;
    // A status that is not a normal exit, such as an end by a signal, gives -1. Otherwise the
    // program's exit code is returned.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  FILE* fOut = nullptr;
};

TEST(QdsSimulatorProgram, RefusesBadArguments) {
  const std::string program = BinaryPath("qds-sim");
  auto run = [&](const std::string& parameters) {
    // Launches the program with one parameter string and checks how it ends, with no timeout
    // wrapper.
    return pf::LaunchProcess({program, parameters, "", false});
  };
  for (const char* bad :
       {"--bogus", "--port x", "--seconds 0", "--once --seconds 3", "--encoding brotli",
        "--record-limit 0", "--record-limit x", "--record-limit 99999999", "--record-limit"}) {
    auto p = run(bad);
    ASSERT_TRUE(p) << bad;
    ASSERT_EQ(p->Wait(5000), pf::WaitResult::Signaled) << bad;
    // Every bad argument list ends with exit code 2.
    EXPECT_EQ(p->ExitCode(), 2u) << bad;
  }
  auto p = run("--data /nonexistent/qdssim-data --seconds 1");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(5000), pf::WaitResult::Signaled);
  // Arguments that parse but a data folder that is missing give exit code 1 instead.
  EXPECT_EQ(p->ExitCode(), 1u);
}

TEST(QdsSimulatorProgram, ServesOneRequestWithOnce) {
  ProxyEnvironmentCleared noProxy;
  // --once ends the program after its first data request, so Finish below returns without waiting
  // for the timeout.
  QdsSimProgram program("--once --no-passport --record-limit 1");
  const std::uint16_t port = program.Port();
  // 0 means the program did not print its address line.
  ASSERT_NE(port, 0);
  const Fetched f = Fetch({"127.0.0.1", port, false}, "/qds/index.json");
  EXPECT_EQ(f.status, 200);
  // The index has a "durations" block.
  EXPECT_NE(f.body.find("\"durations\""), std::string::npos);
  EXPECT_EQ(program.Finish(), 0);
}

// --help is no mistake: it exits 0, and its usage names the record limit and
// its default.
TEST(QdsSimulatorProgram, HelpShowsTheUsageAndSucceeds) {
  QdsSimProgram program("--help 2>&1");  // the usage goes to standard error
  // Gathers every line up to the end of the output, so the usage is read whole before Finish.
  std::string usage, line;
  while (!(line = program.Line()).empty()) usage += line + "\n";
  EXPECT_EQ(program.Finish(), 0);
  EXPECT_NE(usage.find("[--record-limit N]"), std::string::npos) << usage;
  EXPECT_NE(usage.find("(default 1000)"), std::string::npos) << usage;
}

// The program's record keeps what --record-limit says and no more, and lets
// go of the oldest; the summary it prints at the end shows the record.
TEST(QdsSimulatorProgram, RecordLimitBoundsTheRecord) {
  ProxyEnvironmentCleared noProxy;
  // --seconds 8 ends the program by itself. Reading lines up to the end of the output waits for
  // that, and keeps the last line, the summary.
  QdsSimProgram program("--no-passport --record-limit 2 --seconds 8");
  const std::uint16_t port = program.Port();
  ASSERT_NE(port, 0);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Fetch({"127.0.0.1", port, false}, "/qds/index.json").status, 200);
  std::string last, line;
  while (!(line = program.Line()).empty()) last = line;
  // Five data requests were served and two kept, so 5 - 2 = 3 were dropped.
  EXPECT_EQ(last, "qds-sim served 5 data 0 passport kept 2 dropped 3");
  EXPECT_EQ(program.Finish(), 0);
}

// --once ends after the first data request even when passport requests push
// it out of a record that keeps a single request: passport requests come
// without a pause (401s on one session) before, during and after it, so the
// data request is the record's newest for well under a millisecond.
TEST(QdsSimulatorProgram, OnceEndsAfterADataRequestThatLeftTheRecord) {
  ProxyEnvironmentCleared noProxy;
  TrustTestAuthority trust;  // the certificate names 127.0.0.1 too
  QdsSimProgram program("--once --record-limit 1");
  // The first line names both the data and the passport addresses, and both ports are read from
  // it.
  const std::string first = program.Line();
  const std::string dataMark = "qds-sim data http://127.0.0.1:",
                    passportMark = " passport https://127.0.0.1:";
  const std::size_t at = first.find(passportMark);
  ASSERT_TRUE(first.rfind(dataMark, 0) == 0 && at != std::string::npos) << first;
  // atoi stops at the first non-digit, so only the port is read.
  const auto port = static_cast<std::uint16_t>(std::atoi(first.c_str() + dataMark.size()));
  const auto passportPort =
      static_cast<std::uint16_t>(std::atoi(first.c_str() + at + passportMark.size()));

  // answered counts finished passport exchanges. dataSent marks that the data request is out,
  // after which a failed send means the program has gone.
  std::atomic<int> answered{0};
  std::atomic<bool> dataSent{false};
  // Reuses one connection handle for many 401 exchanges, so passport requests come back to back.
  auto passport = std::async(std::launch::async, [&] {
    pf::HINTERNET inet = pf::InternetOpen("qdssim-test", pf::INTERNET_OPEN_TYPE_DIRECT, {}, {}, 0);
    pf::HINTERNET conn = pf::InternetConnect(inet, "127.0.0.1", passportPort, {}, {},
                                             pf::INTERNET_SERVICE_HTTP, 0, 0);
    // Until the program has gone (a failure once the data request is out),
    // five seconds at most.
    const auto end = std::chrono::steady_clock::now() + 5s;
    // Loops for at most 5 s, so the thread ends even if the program never stops.
    while (std::chrono::steady_clock::now() < end) {
      pf::HINTERNET req =
          pf::HttpOpenRequest(conn, "GET", "/authenticate", "", "", nullptr,
                              pf::INTERNET_FLAG_NO_COOKIES | pf::INTERNET_FLAG_SECURE, 0);
      // No credentials, so each exchange is a 401.
      const bool sent = pf::HttpSendRequest(req, "", nullptr, 0);
      if (sent) {
        char buf[256];
        std::uint32_t n = 0;
        // Drains the body so the next request can go out on the same connection.
        while (pf::InternetReadFile(req, buf, sizeof buf, n) && n > 0) {
        }
        ++answered;
      }
      pf::InternetCloseHandle(req);
      // Failures before the data request are retried. After it, a failed send means the program
      // has ended, so the loop stops.
      if (!sent && dataSent) break;
    }
    pf::InternetCloseHandle(conn);
    pf::InternetCloseHandle(inet);
  });
  // Waits up to 5 s for five passport answers, so passport traffic is flowing before and around
  // the data request.
  for (int i = 0; i < 2500 && answered < 5; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GE(answered.load(), 5) << "the passport endpoint did not answer";
  const Fetched f = Fetch({"127.0.0.1", port, false}, "/qds/index.json");
  dataSent = true;
  EXPECT_EQ(f.status, 200);
  // With --once, the next line after the address is the summary printed when the program ends.
  const std::string last = program.Line();
  // The passport thread ends once sends fail after the data request, or after 5 s.
  passport.wait();
  // The data request counts even though passport requests pushed it out of the record. Only one
  // request is kept.
  EXPECT_EQ(last.rfind("qds-sim served 1 data ", 0), 0u) << last;
  EXPECT_NE(last.find(" kept 1 "), std::string::npos) << last;
  EXPECT_EQ(program.Finish(), 0);
}

// The document sources read their parameters through these: a broken escape
// stands as it is rather than eating the character after it.
TEST(QdsQuery, ParametersAreFoundByDecodedNameAndDecoded) {
  // Each target, parameter name and expected value. nullopt means the parameter is absent.
  struct Case {
    const char* target;
    const char* name;
    std::optional<std::string> value;
  };
  // %61 decodes to 'a', so "%61b" gives "ab". '+' is a space and %2B a plus sign. "%4G%4" has
  // broken escapes and stays as it is. Names are decoded too, so %71 finds "q". A name with no '='
  // gives "". A repeated name gives its first value, and "qq" is not "q".
  const Case cases[] = {
      {"/s.json?q=%61b&start=5", "q", "ab"}, {"/s.json?q=%61b&start=5", "start", "5"},
      {"/s.json?q=a+b%2Bc", "q", "a b+c"},   {"/s.json?q=%4G%4", "q", "%4G%4"},
      {"/s.json?%71=x", "q", "x"},           {"/s.json?flag&q=1", "flag", ""},
      {"/s.json?q=1&q=2", "q", "1"},         {"/s.json?qq=1", "q", std::nullopt},
      {"/s.json", "q", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QueryParameter(c.target, c.name), c.value) << c.target << " " << c.name;
}

}  // namespace
}  // namespace tarvo::testing
