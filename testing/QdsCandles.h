// Candles for the market-data simulator: every security has seeded random
// walks (1-minute candles over the 10 days to 2026-12-09, daily candles over
// the 20 years to that day, and monthly candles for 2024-01 and 2024-02),
// served per request from the query's "interval" (the service codes "1",
// "24", "31"), "from" (a date or a date and time; rows whose "end" is at or
// after it) and "start" (the first row of the page) as rows
// [start, start + P) of what "from" leaves. Any other interval has no rows.
// The codes of the generated market ("TRV001", testing/QdsMarketFixture.h)
// have their own candles, in every interval of the service.
//
//   testing::QdsSimulator sim;
//   testing::QdsCandleServer candles(sim);   // ".../securities/<code>/candles.json"
//   candles.SetPageSize(100);
//
// A candle's "end" is the last second of its period; "begin" its first.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "testing/QdsSimulator.h"

namespace tarvo::testing {

struct SimCandle {
  std::string begin;  // "yyyy-mm-dd hh:nn:ss"
  std::string end;
  double open = 0, close = 0, high = 0, low = 0, value = 0, volume = 0;
};

// The whole series of a security in an interval (service code), oldest
// first; the same for the same arguments in every run.
std::vector<SimCandle> SimCandleSeries(std::string_view code, std::string_view interval);

// Answers the candle pages of a simulator while it lives (thread-safe).
class QdsCandleServer {
 public:
  explicit QdsCandleServer(QdsSimulator& sim, std::size_t pageSize = 500);
  ~QdsCandleServer();
  QdsCandleServer(const QdsCandleServer&) = delete;
  QdsCandleServer& operator=(const QdsCandleServer&) = delete;
  // Rows per page (at least 1).
  void SetPageSize(std::size_t rows) noexcept { fPageSize = rows == 0 ? 1 : rows; }
  std::size_t PageSize() const noexcept { return fPageSize; }

 private:
  QdsSimulator& fSim;
  std::atomic<std::size_t> fPageSize;
};

}  // namespace tarvo::testing
