// History answers of the market-data simulator: the descriptions of a
// market's history and trades fields, daily history and trades of single
// securities, a market's history and trades of one date, and the market's
// securities that are no longer traded. Pages follow the query's "start"
// (rows [start, start + P) of what the other parameters select).
//
//   testing::QdsSimulator sim;
//   testing::QdsHistoryServer history(sim);
//   history.SetPageSize(10);
//
// Markets served: stock "shares" (board TQBR, group 57) and "bonds" (TQOB,
// group 7), currency "basket" (BKT, group 22). Field descriptions
// ("/qds/engines/<e>/markets/<m>.json?qds.only=history|trades_hist") carry
// published, hidden ("is_hidden" 1) and unpublished ("is_published" 0) rows;
// the "bonds" answer has no "precision" column.
//
// Daily history: every security of SimHistorySecurities() has one row per day
// from its first to its last day (both in SimHistoryDays), with columns
// BOARDID, TRADEDATE, SHORTNAME, SECID, NUMTRADES, CLOSE, VOLUME, WAPRICE,
// MARKETPRICE2 (unpublished), ADMITTEDQUOTE (hidden), DECIMALS; "from" and
// "till" bound the days. Trades: three per day over the same days, columns
// TRADENO, TRADEDATE, TRADETIME, BOARDID, SECID, PRICE, QUANTITY, DECIMALS.
// By date ("securities.json?date=", "trades.json?date="): the rows of every
// security of the market on that day. Not-traded securities
// ("securities-non-tradable.json"): SetDelistedCount rows
// (boardid, secid, shortname, name, listed_till).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "testing/QdsSimulator.h"

namespace tarvo::testing {

struct SimHistorySecurity {
  std::string market;  // "shares", "bonds", "basket"
  std::string board;   // "TQBR", ...
  std::string code;
  std::string first;  // first day "yyyy-mm-dd"
  std::string last;   // last day
};

// The securities with history.
const std::vector<SimHistorySecurity>& SimHistorySecurities();
// The days of a security between from and till (inclusive, "yyyy-mm-dd";
// empty: unbounded), oldest first.
std::vector<std::string> SimHistoryDays(std::string_view code, std::string_view from = {},
                                        std::string_view till = {});
// The close price of a security on a day (deterministic).
double SimHistoryClose(std::string_view code, std::string_view day);

class QdsHistoryServer {
 public:
  explicit QdsHistoryServer(QdsSimulator& sim, std::size_t pageSize = 100);
  ~QdsHistoryServer();
  QdsHistoryServer(const QdsHistoryServer&) = delete;
  QdsHistoryServer& operator=(const QdsHistoryServer&) = delete;
  void SetPageSize(std::size_t rows) noexcept { fPageSize = rows == 0 ? 1 : rows; }
  void SetDelistedCount(std::size_t rows) noexcept { fDelisted = rows; }

 private:
  QdsSimulator& fSim;
  std::atomic<std::size_t> fPageSize;
  std::atomic<std::size_t> fDelisted{25};
};

}  // namespace tarvo::testing
