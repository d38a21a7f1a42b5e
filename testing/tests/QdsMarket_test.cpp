// The simulator's generated market, fetched over HTTP from a real server on
// 127.0.0.1: its securities where the client looks for them (descriptions,
// the search), on boards the market structure knows, and candles of every
// interval over at least two years.
#include "testing/QdsMarketFixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/core/DateTime.h"
#include "platform/core/Files.h"
#include "qds/ttQDSJson.h"
#include "testing/QdsCandles.h"
#include "testing/QdsSearch.h"
#include "testing/QdsSimulator.h"
#include "testing/RawClient.h"
#include "testing/Sandbox.h"

namespace tarvo::testing {
namespace {

// A GET on the simulator: the status and the body (identity: no
// Accept-Encoding is sent).
struct Answer {
  int status = 0;
  std::string body;
};

Answer Get(std::uint16_t port, const std::string& target) {
  RawClient client(port);
  Answer a;
  if (!client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return a;
  const std::string bytes = client.ReadToEnd().bytes;
  const std::size_t head = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || head == std::string::npos) return a;
  a.status = std::atoi(bytes.c_str() + 9);
  a.body = bytes.substr(head + 4);
  return a;
}

Answer Get(const QdsSimulator& sim, const std::string& target) {
  return Get(sim.Port(), target);
}

// Rows of a block as column name -> text of each cell.
std::vector<std::map<std::string, std::string>> Rows(const TJsonValue& block) {
  std::vector<std::map<std::string, std::string>> out;
  const TJsonValue columns = block.Member("columns"), data = block.Member("data");
  for (std::size_t r = 0; r < data.Size(); ++r) {
    std::map<std::string, std::string> row;
    for (std::size_t c = 0; c < columns.Size(); ++c) {
      const TJsonValue cell = data[r][c];
      row[std::string(columns[c].String().value_or(""))] =
          cell.IsString() ? std::string(*cell.String()) : cell.AsText();
    }
    out.push_back(std::move(row));
  }
  return out;
}

QdsSimulator::Options MarketOptions(std::size_t count = kQdsMarketSize) {
  QdsSimulator::Options o;
  o.passport = false;
  o.marketSecurities = count;
  return o;
}

std::int64_t Seconds(const std::string& moment) {
  int y = 0, m = 0, d = 0, hh = 0, nn = 0, ss = 0;
  std::sscanf(moment.c_str(), "%d-%d-%d %d:%d:%d", &y, &m, &d, &hh, &nn, &ss);
  return platform::DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400 +
         hh * 3600 + nn * 60 + ss;
}

TEST(QdsMarket, IsOffByDefault) {
  QdsSimulator sim(MarketOptions(0));
  QdsSearchServer search(sim);
  EXPECT_EQ(Get(sim, "/qds/securities/TRV001.json").status, 404);
  const auto doc = TJsonDocument::Parse(Get(sim, "/qds/securities.json?q=TRV").body);
  EXPECT_EQ(doc->Root().Member("securities").Member("data").Size(), 0u);
}

// Every security answers its description, on boards whose board group and
// market are those of the market structure, and the search finds them all.
TEST(QdsMarket, ListsEverySecurityOnBoardsOfTheStructure) {
  QdsSimulator sim(MarketOptions());
  QdsSearchServer search(sim);
  // The structure's boards: board -> (group, market).
  const auto index = TJsonDocument::Parse(Get(sim, "/qds/index.json").body);
  std::map<std::string, std::pair<std::string, std::string>> structure;
  for (const auto& b : Rows(index->Root().Member("boards")))
    structure.emplace(b.at("boardid"), std::make_pair(b.at("board_group_id"), b.at("market_id")));

  std::map<std::string, int> perMarket;
  std::set<std::string> codes;
  for (std::size_t n = 1; n <= kQdsMarketSize; ++n) {
    const std::string code = QdsMarketCode(n);
    SCOPED_TRACE(code);
    const Answer a = Get(sim, "/qds/securities/" + code + ".json");
    ASSERT_EQ(a.status, 200);
    const auto doc = TJsonDocument::Parse(a.body);
    std::map<std::string, std::string> desc;
    for (const auto& row : Rows(doc->Root().Member("description")))
      desc[row.at("name")] = row.at("value");
    EXPECT_EQ(desc["SECID"], code);
    EXPECT_FALSE(desc["SHORTNAME"].empty());
    EXPECT_FALSE(desc["NAME"].empty());
    codes.insert(code);
    const auto boards = Rows(doc->Root().Member("boards"));
    ASSERT_FALSE(boards.empty());
    for (const auto& b : boards) {
      ASSERT_TRUE(structure.count(b.at("boardid"))) << b.at("boardid");
      EXPECT_EQ(structure[b.at("boardid")].first, b.at("board_group_id"));
      EXPECT_EQ(structure[b.at("boardid")].second, b.at("market_id"));
      EXPECT_EQ(b.at("secid"), code);
      // Borders and history dates where the client asks for them.
      const std::string tail = "/markets/" + b.at("market") + "/boardgroups/" +
                               b.at("board_group_id") + "/securities/" + code;
      EXPECT_EQ(Get(sim, "/qds/engines/" + b.at("engine") + tail + "/candleborders.json").status,
                200);
      EXPECT_EQ(Get(sim, "/qds/history/engines/" + b.at("engine") + tail + "/dates.json").status,
                200);
    }
    ++perMarket[boards.front().at("engine") + "/" + boards.front().at("market")];
  }
  EXPECT_EQ(codes.size(), kQdsMarketSize);
  // Blocks of 20: 8 shares, 4 bonds, an index, 2 currency pairs, 2 futures,
  // a commodity contract and 2 state bonds.
  const std::map<std::string, int> expected = {
      {"stock/shares", 120}, {"stock/bonds", 60},       {"stock/index", 15}, {"currency/selt", 30},
      {"futures/forts", 30}, {"commodity/futures", 15}, {"state/bonds", 30}};
  EXPECT_EQ(perMarket, expected);
  EXPECT_EQ(Get(sim, "/qds/securities/TRV301.json").status, 404);

  // The search: by code and by name.
  auto found = [&](const std::string& q) {
    const auto doc = TJsonDocument::Parse(Get(sim, "/qds/securities.json?q=" + q).body);
    return Rows(doc->Root().Member("securities"));
  };
  EXPECT_EQ(found("TRV").size(), kQdsMarketSize);
  const auto twelve = found("trv12");
  std::set<std::string> twelves;
  for (const auto& row : twelve) twelves.insert(row.at("secid"));
  EXPECT_EQ(twelves.size(), 10u);
  EXPECT_TRUE(twelves.count("TRV120") && twelves.count("TRV129"));
  EXPECT_EQ(found("TV0000000042").size(), 1u) << "by ISIN";
}

TEST(QdsMarket, DescribesASecurityAsTheFixtureFilesDo) {
  QdsSimulator sim(MarketOptions(20));
  const auto doc = TJsonDocument::Parse(Get(sim, "/qds/securities/TRV002.json").body);
  std::map<std::string, std::string> desc;
  for (const auto& row : Rows(doc->Root().Member("description")))
    desc[row.at("name")] = row.at("value");
  EXPECT_EQ(desc["SECID"], "TRV002");
  EXPECT_EQ(desc["SHORTNAME"], "Boreal Energy");
  EXPECT_EQ(desc["NAME"], "Boreal Energy plc, ordinary shares");
  EXPECT_EQ(desc["ISIN"], "TV0000000002");
  // A share on its main board and on the odd-lot board.
  const auto boards = Rows(doc->Root().Member("boards"));
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0].at("boardid"), "TQBR");
  EXPECT_EQ(boards[0].at("board_group_id"), "57");
  EXPECT_EQ(boards[0].at("engine"), "stock");
  EXPECT_EQ(boards[0].at("is_traded"), "1");
  EXPECT_EQ(boards[1].at("boardid"), "SMAL");
  EXPECT_EQ(boards[1].at("board_group_id"), "59");
  // The same columns as a description file of the tree.
  const auto stored =
      platform::ReadFileBytes(SourcePath("testing/qdssim-data/qds/securities/LKOH.json"));
  ASSERT_TRUE(stored);
  const auto fixture = TJsonDocument::Parse(*stored);
  EXPECT_EQ(doc->Root().Member("boards").Member("columns").AsText(),
            fixture->Root().Member("boards").Member("columns").AsText());
  EXPECT_EQ(doc->Root().Member("description").Member("columns").AsText(),
            fixture->Root().Member("description").Member("columns").AsText());
  // 20 generated: the twenty-first is not there.
  EXPECT_FALSE(sim.Document("/qds/securities/TRV021.json"));
  // More than the codes have room for is refused, not cut short.
  EXPECT_THROW(QdsSimulator{MarketOptions(kQdsMarketMaxSize + 1)}, std::runtime_error);
}

// Candles of a generated code in every interval the service names, over at
// least two years to the last day, paged through the candle server; the
// borders document names the first and the last.
TEST(QdsMarket, HasCandlesOfEveryIntervalOverTwoYears) {
  QdsSimulator sim(MarketOptions(20));
  QdsCandleServer candles(sim, 100);
  const std::string base = "/qds/engines/stock/markets/shares/boardgroups/57/securities/TRV003";
  const auto borders = Rows(
      TJsonDocument::Parse(Get(sim, base + "/candleborders.json").body)->Root().Member("borders"));
  ASSERT_EQ(borders.size(), 7u);
  const std::int64_t lastDay = platform::DaysFromCivil(2026, 12, 9) * 86400;
  for (const auto& border : borders) {
    const std::string interval = border.at("interval");
    SCOPED_TRACE("interval " + interval);
    const std::size_t count = QdsMarketCandleCount(interval);
    ASSERT_GT(count, 1u);
    EXPECT_LE(Seconds(border.at("begin")), lastDay - 730 * 86400) << "two years or more";
    // The first page, the last page, and a page from a moment in the middle.
    auto page = [&](const std::string& query) {
      const Answer a = Get(sim, base + "/candles.json?interval=" + interval + query);
      EXPECT_EQ(a.status, 200);
      return Rows(TJsonDocument::Parse(a.body)->Root().Member("candles"));
    };
    const auto first = page("");
    ASSERT_EQ(first.size(), std::min<std::size_t>(100, count));
    EXPECT_EQ(first.front().at("begin"), border.at("begin"));
    const auto last = page("&start=" + std::to_string(count - 1));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last.front().at("begin"), border.at("end"));
    EXPECT_GE(Seconds(last.front().at("end")), lastDay + 86399) << "through the last day";
    const auto middle = page("&from=2025-06-01&start=5");
    ASSERT_FALSE(middle.empty());
    const std::int64_t june = platform::DaysFromCivil(2025, 6, 1) * 86400;
    EXPECT_GE(Seconds(middle.front().at("end")), june);
    // Candles are whole: high above and low below open and close, each
    // opening at the close before it, and the same as the series.
    // (The whole series of the intraday intervals is large: those pages are
    // compared with the market's own page instead.)
    const std::vector<SimCandle> series = count <= 200000
                                              ? SimCandleSeries("TRV003", interval)
                                              : QdsMarketCandles("TRV003", interval, {}, 0, 100);
    if (count <= 200000) {
      EXPECT_EQ(series.size(), count);
    }
    for (std::size_t i = 0; i < first.size(); ++i) {
      const double o = std::stod(first[i].at("open")), c = std::stod(first[i].at("close"));
      EXPECT_GE(std::stod(first[i].at("high")), std::max(o, c));
      EXPECT_LE(std::stod(first[i].at("low")), std::min(o, c));
      EXPECT_GT(std::stod(first[i].at("low")), 0);
      if (i > 0) {
        EXPECT_EQ(first[i].at("open"), first[i - 1].at("close"));
      }
      EXPECT_EQ(first[i].at("begin"), series[i].begin);
    }
  }
  // The same code gives the same candles every time; another code others.
  EXPECT_EQ(SimCandleSeries("TRV003", "24").back().close,
            SimCandleSeries("TRV003", "24").back().close);
  EXPECT_NE(SimCandleSeries("TRV004", "24").back().close,
            SimCandleSeries("TRV003", "24").back().close);
}

// qds-sim adds the market with --market (or --market-size N): one request
// to each program (--once), which then ends by itself.
TEST(QdsMarket, TheProgramServesItWhenAskedTo) {
  struct Case {
    const char* flags;
    const char* code;
    int status;
  };
  for (const Case& c : {Case{"--market", "TRV300", 200}, Case{"--market-size 12", "TRV012", 200},
                        Case{"--market-size 12", "TRV013", 404}, Case{"", "TRV001", 404}}) {
    SCOPED_TRACE(std::string(c.flags) + " " + c.code);
    FILE* out = ::popen(("exec timeout -s KILL 20 '" + BinaryPath("qds-sim") +
                         "' --port 0 --no-passport --once " + c.flags)
                            .c_str(),
                        "r");
    ASSERT_NE(out, nullptr);
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    const std::string mark = "qds-sim data http://127.0.0.1:";
    const int port =
        read && std::string(line).rfind(mark, 0) == 0 ? std::atoi(line + mark.size()) : 0;
    if (port > 0) {
      EXPECT_EQ(
          Get(static_cast<std::uint16_t>(port), "/qds/securities/" + std::string(c.code) + ".json")
              .status,
          c.status);
    }
    while (std::fgets(line, sizeof line, out)) {
    }
    const int status = ::pclose(out);
    ASSERT_GT(port, 0) << line;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A size the codes have no room for is refused.
  EXPECT_EQ(std::system(("'" + BinaryPath("qds-sim") + "' --market-size 1000 2>/dev/null").c_str()),
            2 << 8);
}

}  // namespace
}  // namespace tarvo::testing
