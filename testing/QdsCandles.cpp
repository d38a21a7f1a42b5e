/*
 * Makes candle series for the simulator and serves them as JSON pages. Codes of the generated
 * market go to QdsMarketCandles, which computes only the requested rows. Other codes get a seeded
 * random walk that SimCandleSeries builds whole, oldest first. QdsCandleServer registers a source
 * for the "/qds/engines/" prefix in its constructor and replaces it with an empty one in its
 * destructor. Its handler reads the code from the path and interval, from and start from the
 * query, slices one page and writes the rows in a fixed column order.
 */
#include "testing/QdsCandles.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>

#include "platform/core/DateTime.h"
#include "testing/QdsMarketFixture.h"

namespace tarvo::testing {

namespace {

using platform::DaysFromCivil;

// "yyyy-mm-dd" or "yyyy-mm-dd hh:nn:ss" (also with "T") as Unix seconds.
std::optional<std::int64_t> ParseMoment(std::string_view t) {
  // Fields that the input does not reach stay 0, so a bare date means midnight and a time without
  // seconds leaves them at zero.
  unsigned y = 0, m = 0, d = 0, hh = 0, nn = 0, ss = 0;
  // sscanf needs a NUL-terminated string, so at most 32 characters of the view are copied; the
  // format ignores anything after the seconds in any case.
  const std::string text(t.substr(0, 32));
  // n counts only assigned fields; the suppressed space-or-T separator is not counted, so n is 3
  // for a date alone and 6 for a full moment.
  int n = std::sscanf(text.c_str(), "%4u-%2u-%2u%*1[ T]%2u:%2u:%2u", &y, &m, &d, &hh, &nn, &ss);
  // The three date fields are required; the day is checked only against 31, not against the length
  // of its month.
  if (n < 3 || m < 1 || m > 12 || d < 1 || d > 31 || hh > 23 || nn > 59 || ss > 59)
    return std::nullopt;
  // Example: day number 1 at 03:00:00 gives 86400 + 10800 = 97200.
  return DaysFromCivil(y, m, d) * 86400 + hh * 3600 + nn * 60 + ss;
}

std::string Number(double v) {
  char buf[40];
  // %.10g keeps up to ten significant digits and drops trailing zeros, so 150.0 prints as 150.
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

std::vector<SimCandle> SimCandleSeries(std::string_view code, std::string_view interval) {
  // Generated-market codes are asked for their full row count from row 0, so both kinds of code
  // return a whole series here.
  if (IsQdsMarketCode(code))
    return QdsMarketCandles(code, interval, std::nullopt, 0, QdsMarketCandleCount(interval));
  // FNV-1a over "code/interval" seeds the generator, so each pair gets its own walk and the same
  // pair always gets the same one.
  std::uint64_t seed = 1469598103934665603ull;
  for (const char c : std::string(code) + "/" + std::string(interval))
    seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::mt19937_64 rnd(seed);
  // The top 53 bits of a draw divided by 2^53 give a double in [0, 1).
  const auto unit = [&] { return static_cast<double>(rnd() >> 11) / 9007199254740992.0; };
  // Period starts and ends (Unix seconds).
  std::vector<std::pair<std::int64_t, std::int64_t>> periods;
  // All periods are counted back from this fixed day, so the series do not depend on the clock.
  const std::int64_t lastDay = DaysFromCivil(2026, 12, 9);
  if (interval == "1") {
    // Interval "1" covers every minute of the last ten days: 10 * 1440 = 14400 candles, each
    // ending on its 59th second.
    for (std::int64_t s = (lastDay - 9) * 86400; s < (lastDay + 1) * 86400; s += 60)
      periods.emplace_back(s, s + 59);
  } else if (interval == "24") {
    // Interval "24" covers the 20 * 365 days before the last day plus the last day itself, which
    // gives 7301 daily candles.
    for (std::int64_t d = lastDay - 20 * 365; d <= lastDay; ++d)
      periods.emplace_back(d * 86400, d * 86400 + 86399);
  } else if (interval == "31") {
    // Interval "31" has two calendar months, each ending one second before the next month begins.
    periods.emplace_back(DaysFromCivil(2024, 1, 1) * 86400, DaysFromCivil(2024, 2, 1) * 86400 - 1);
    periods.emplace_back(DaysFromCivil(2024, 2, 1) * 86400, DaysFromCivil(2024, 3, 1) * 86400 - 1);
  }
  // Any other interval leaves periods empty, so no candles are returned.
  std::vector<SimCandle> out;
  out.reserve(periods.size());
  // The walk starts in [50, 250).
  double price = 50 + 200 * unit();
  for (const auto& [b, e] : periods) {
    SimCandle c;
    c.begin = QdsMomentText(b);
    c.end = QdsMomentText(e);
    c.open = price;
    // Each close moves the price by at most 1% either way, never below 0.01. The draws come in a
    // fixed order (step, high, low, volume), and reordering them would change every later candle.
    price = std::max(0.01, price * (1 + (unit() - 0.5) * 0.02));
    c.close = price;
    // High and low stretch the open-close range by up to 0.5% each way.
    c.high = std::max(c.open, c.close) * (1 + unit() * 0.005);
    c.low = std::min(c.open, c.close) * (1 - unit() * 0.005);
    // unit() is below 1, so the volume is 1 to 1000.
    c.volume = static_cast<double>(1 + static_cast<int>(unit() * 1000));
    c.value = c.volume * c.close;
    out.push_back(std::move(c));
  }
  return out;
}

// A page size of 0 becomes 1, as in SetPageSize.
QdsCandleServer::QdsCandleServer(QdsSimulator& sim, std::size_t pageSize)
    : fSim(sim), fPageSize(pageSize == 0 ? 1 : pageSize) {
  // The handler returns nullopt for requests it does not recognise. It reads fPageSize atomically,
  // so SetPageSize may run alongside requests.
  fSim.SetDocumentSource(
      "/qds/engines/", [this](const RecordedRequest& r) -> std::optional<std::string> {
        constexpr std::string_view tail = "/candles.json";
        if (r.path.size() < tail.size() ||
            r.path.compare(r.path.size() - tail.size(), tail.size(), tail) != 0)
          return std::nullopt;
        const std::size_t secs = r.path.rfind("/securities/");
        if (secs == std::string::npos) return std::nullopt;
        // The code lies between the last "/securities/" (12 characters) and the tail:
        // ".../securities/ABC/candles.json" gives "ABC".
        const std::string code = r.path.substr(secs + 12, r.path.size() - tail.size() - secs - 12);
        // Without "interval", the daily series is served.
        const std::string interval = QueryParameter(r.target, "interval").value_or("24");
        const std::optional<std::string> fromText = QueryParameter(r.target, "from");
        std::optional<std::int64_t> from;
        // An empty "from" counts as absent.
        if (fromText && !fromText->empty()) {
          from = ParseMoment(*fromText);
          if (!from) return std::nullopt;  // an unreadable "from" is not found
        }
        long long start = 0;
        // atoll gives 0 for text that is not a number, and a negative start becomes 0.
        if (const auto s = QueryParameter(r.target, "start")) start = std::atoll(s->c_str());
        if (start < 0) start = 0;
        // The generated market's securities: only the page is made.
        const bool market = IsQdsMarketCode(code);
        const std::vector<SimCandle> series =
            market ? QdsMarketCandles(code, interval, from, static_cast<std::size_t>(start),
                                      fPageSize.load())
                   : SimCandleSeries(code, interval);
        // QdsMarketCandles has already applied from and start to the page it made. Clearing them
        // keeps the slicing below from applying them a second time.
        if (market) {  // the page as it stands
          from.reset();
          start = 0;
        }
        std::size_t first = 0;
        if (from)
          while (first < series.size() && *ParseMoment(series[first].end) < *from) ++first;
        // start counts from the first row that from leaves and is clamped to the series end.
        // Example: 14400 rows, from lands on row 100, start 50, page 500: rows 150 to 649.
        first = std::min(series.size(), first + static_cast<std::size_t>(start));
        const std::size_t last = std::min(series.size(), first + fPageSize.load());
        // The order in metadata and columns must match the order in which each row's values are
        // written below.
        std::string body =
            "{\"candles\":{\"metadata\":{\"open\":{\"type\":\"double\"},\"close\":{\"type\":"
            "\"double\"},\"high\":{\"type\":\"double\"},\"low\":{\"type\":\"double\"},\"value\":{"
            "\"type\":\"double\"},\"volume\":{\"type\":\"double\"},\"begin\":{\"type\":"
            "\"datetime\"},\"end\":{\"type\":\"datetime\"}},\"columns\":[\"open\",\"close\","
            "\"high\",\"low\",\"value\",\"volume\",\"begin\",\"end\"],\"data\":[";
        for (std::size_t i = first; i < last; ++i) {
          const SimCandle& c = series[i];
          if (i != first) body += ',';
          body += "[" + Number(c.open) + "," + Number(c.close) + "," + Number(c.high) + "," +
                  Number(c.low) + "," + Number(c.value) + "," + Number(c.volume) + ",\"" + c.begin +
                  "\",\"" + c.end + "\"]";
        }
        body += "]}}";
        return body;
      });
}

QdsCandleServer::~QdsCandleServer() {
  // Replaces the prefix's source with an empty one, dropping the handler that captures this before
  // the server goes away.
  fSim.SetDocumentSource("/qds/engines/", {});
}

}  // namespace tarvo::testing
