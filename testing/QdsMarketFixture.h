// A generated market for the market-data simulator: a few hundred invented
// securities ("TRV001", "TRV002", ...) spread over the engines, markets and
// boards of the built-in market structure, for the demo and for tests that
// want a market of a realistic size. Off by default; the simulator adds it
// with QdsSimulator::Options::marketSecurities (qds-sim --market).
//
//   QdsSimulator::Options o;
//   o.marketSecurities = testing::kQdsMarketSize;   // 300
//   QdsSimulator sim(o);
//   QdsCandleServer candles(sim);                   // candles of TRV001 too
//   QdsSearchServer search(sim);                    // finds them by code or name
//
// Everything is a pure function of the security's number: the same codes,
// names, boards and candles in every run.
//
// Securities cycle through the segments in blocks of 20: eight shares on
// TQBR (stock, shares, board group 57), of which every second one also trades
// on SMAL (group 59); four corporate bonds on TQCB (stock, bonds, 7); an
// index on SNDX (stock, index, 1); two currency pairs on CETS (currency,
// selt, 23); two futures on RFUD (futures, forts, 26); a commodity contract
// on FOCM (commodity, futures, 37); two state bonds on GOBS (state, bonds,
// 31).
//
// Documents the simulator gets (the stored fixture files keep their own):
//   /qds/securities/<code>.json        description (SECID, NAME, SHORTNAME,
//                                      ISIN) and boards, as the fixture files
//   /qds/engines/<e>/markets/<m>/boardgroups/<g>/securities/<code>/candleborders.json
//   /qds/history/engines/<e>/markets/<m>/boardgroups/<g>/securities/<code>/dates.json
//   /qds/history/engines/<e>/markets/<m>/dates.json   (unless stored)
//
// Candles (served by QdsCandleServer for any code of the market's pattern,
// and SimCandleSeries) exist in every interval of the service: "1", "10" and
// "60" over the two years (731 days) to 2026-12-09, "24", "7", "31" and "4"
// over the ten years to that day. Each candle is computed on its own from the
// security, the interval and its index (a page costs what it holds, not what
// comes before it); a candle opens at the close of the one before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/QdsCandles.h"
#include "testing/QdsSearch.h"
#include "testing/QdsSimulator.h"

namespace tarvo::testing {

// The size of the market the demo and qds-sim --market use.
inline constexpr std::size_t kQdsMarketSize = 300;
// The most securities the code pattern has room for.
inline constexpr std::size_t kQdsMarketMaxSize = 999;

// Where a generated security trades (its first board is its main one).
struct QdsMarketListing {
  std::string engine, market;  // "stock", "shares"
  int boardGroup = 0;          // 57
};

struct QdsMarketSecurity {
  SimSecurity security;                    // code, names, ISIN, boards
  std::vector<QdsMarketListing> listings;  // one per board, in the same order
  // The codes of its boards, in order.
  std::vector<std::string> BoardIds() const;
};

// The code of security number n (1-based): "TRV001".
std::string QdsMarketCode(std::size_t n);
// Whether code has the market's pattern ("TRV" and three digits, not "TRV000").
bool IsQdsMarketCode(std::string_view code);
// The first count securities (count clamped to kQdsMarketMaxSize).
std::vector<QdsMarketSecurity> QdsMarketSecurities(std::size_t count = kQdsMarketSize);
// Stores the documents of the first count securities in the simulator;
// std::runtime_error for a count above kQdsMarketMaxSize.
void AddQdsMarket(QdsSimulator& sim, std::size_t count = kQdsMarketSize);

// The candles of a market code in an interval (a service code: "1", "10",
// "60", "24", "7", "31", "4"; any other has none): those whose "end" is at or
// after from (Unix seconds; all without it), less the first start of them,
// at most rows.
std::vector<SimCandle> QdsMarketCandles(std::string_view code, std::string_view interval,
                                        std::optional<std::int64_t> from, std::size_t start,
                                        std::size_t rows);
// How many candles the interval has in all.
std::size_t QdsMarketCandleCount(std::string_view interval);

}  // namespace tarvo::testing
