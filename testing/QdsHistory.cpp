/*
 * Serves simulated market history as JSON: field descriptions for three markets, daily history and
 * trade rows per security and per date, and a list of securities no longer traded. Each row is
 * computed from a security, a day and an FNV-1a hash of their text, so answers are the same in
 * every run and need no stored data. QdsHistoryServer registers one source per market's field
 * description and one for "/qds/history/engines/" in its constructor, and clears them all in its
 * destructor. The history handler splits the path, picks a branch by its last segment, builds
 * every matching row and then cuts the page that the query's "start" selects.
 */
#include "testing/QdsHistory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/core/DateTime.h"

namespace tarvo::testing {

namespace {

using platform::DaysFromCivil;

// Reads the first ten characters as a date and returns its day number. Missing fields, or a month
// or day out of range, give nullopt, which is how an empty "from" or "till" means unbounded.
std::optional<std::int64_t> DayOf(std::string_view t) {
  unsigned y = 0, m = 0, d = 0;
  if (std::sscanf(std::string(t.substr(0, 10)).c_str(), "%4u-%2u-%2u", &y, &m, &d) != 3 || m < 1 ||
      m > 12 || d < 1 || d > 31)
    return std::nullopt;
  return DaysFromCivil(y, m, d);
}

// Empty pieces are dropped, so "/a//b/" gives {"a", "b"} and a leading slash adds no segment.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = path.find('/', i);
    const std::string_view seg = path.substr(i, j == std::string_view::npos ? j : j - i);
    if (!seg.empty()) out.emplace_back(seg);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::string Number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// 64-bit FNV-1a over the bytes of s.
std::uint64_t Hash(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// Only "basket" is a currency market; every other name maps to the stock engine. The constructor
// and destructor both build their paths with it, so they agree.
const char* EngineOf(std::string_view market) {
  return market == "basket" ? "currency" : "stock";
}

// Builds a market's field description for history (trades false) or trades (trades true). For
// "bonds", the precision column is left out of the metadata, the column list and every row alike,
// so the three stay in step.
std::string FieldsDoc(std::string_view market, bool trades) {
  const bool precision = market != "bonds";
  std::string body = std::string("{\"") + (trades ? "trades_hist" : "history") +
                     "\":{\"metadata\":{\"name\":{\"type\":\"string\"},\"title\":{\"type\":"
                     "\"string\"},\"short_title\":{\"type\":\"string\"},\"is_published\":{"
                     "\"type\":\"int32\"},\"is_hidden\":{\"type\":\"int32\"}" +
                     (precision ? ",\"precision\":{\"type\":\"int32\"}" : "") +
                     "},\"columns\":[\"name\",\"title\",\"short_title\",\"is_published\","
                     "\"is_hidden\"" +
                     (precision ? ",\"precision\"" : "") + "],\"data\":[";
  // precision is pasted into the JSON as it stands, so it holds a JSON literal such as null or a
  // number.
  struct Row {
    const char* name;
    const char* title;
    const char* shortTitle;
    int published, hidden;
    const char* precision;
  };
  // The row order here is the order of the answer's data.
  static const Row history[] = {
      {"BOARDID", "Board", "Board", 1, 0, "null"},
      {"TRADEDATE", "Trade date", "Date", 1, 0, "null"},
      {"SHORTNAME", "Short name", "Name", 1, 0, "null"},
      {"SECID", "Security code", "Code", 1, 0, "null"},
      {"NUMTRADES", "Number of trades", "Trades", 1, 0, "null"},
      {"CLOSE", "Close price", "Close", 1, 0, "2"},
      {"VOLUME", "Volume", "Vol", 1, 0, "0"},
      {"WAPRICE", "Weighted average price", "WAP", 1, 0, "null"},
      {"MARKETPRICE2", "Market price 2", "MP2", 0, 0, "null"},
      {"ADMITTEDQUOTE", "Admitted quote", "Adm", 1, 1, "null"},
  };
  static const Row tradesRows[] = {
      {"TRADENO", "Trade number", "No", 1, 0, "null"},
      {"TRADEDATE", "Trade date", "Date", 1, 0, "null"},
      {"TRADETIME", "Trade time", "Time", 1, 0, "null"},
      {"BOARDID", "Board", "Board", 1, 0, "null"},
      {"SECID", "Security code", "Code", 1, 0, "null"},
      {"PRICE", "Price", "Price", 1, 0, "2"},
      {"QUANTITY", "Quantity", "Qty", 1, 0, "0"},
  };
  const Row* rows = trades ? tradesRows : history;
  const std::size_t n = trades ? std::size(tradesRows) : std::size(history);
  for (std::size_t i = 0; i < n; ++i) {
    const Row& r = rows[i];
    if (i) body += ',';
    body += std::string("[\"") + r.name + "\",\"" + r.title + "\",\"" + r.shortTitle + "\"," +
            std::to_string(r.published) + "," + std::to_string(r.hidden) +
            (precision ? std::string(",") + r.precision : std::string()) + "]";
  }
  return body + "]}}";
}

// Opens a history block whose data array Page fills and closes; HistoryRow writes its values in
// this column order.
std::string HistoryHead(const char* block) {
  return std::string("{\"") + block +
         "\":{\"metadata\":{\"BOARDID\":{\"type\":\"string\",\"bytes\":12,\"max_size\":0},"
         "\"TRADEDATE\":{\"type\":\"date\",\"bytes\":10,\"max_size\":0},\"SHORTNAME\":{\"type\":"
         "\"string\",\"bytes\":189,\"max_size\":0},\"SECID\":{\"type\":\"string\",\"bytes\":36,"
         "\"max_size\":0},\"NUMTRADES\":{\"type\":\"int32\"},\"CLOSE\":{\"type\":\"double\"},"
         "\"VOLUME\":{\"type\":\"double\"},\"WAPRICE\":{\"type\":\"double\"},\"MARKETPRICE2\":{"
         "\"type\":\"double\"},\"ADMITTEDQUOTE\":{\"type\":\"double\"},\"DECIMALS\":{\"type\":"
         "\"int32\"}},\"columns\":[\"BOARDID\",\"TRADEDATE\",\"SHORTNAME\",\"SECID\","
         "\"NUMTRADES\",\"CLOSE\",\"VOLUME\",\"WAPRICE\",\"MARKETPRICE2\",\"ADMITTEDQUOTE\","
         "\"DECIMALS\"],\"data\":[";
}

// NUMTRADES (h % 5000), VOLUME (h % 100000) and the choice for MARKETPRICE2 all come from one hash
// of code and day, so they are fixed for that pair.
std::string HistoryRow(const SimHistorySecurity& s, const std::string& day) {
  const double close = SimHistoryClose(s.code, day);
  const std::uint64_t h = Hash(s.code + day);
  // MARKETPRICE2 is null when h is divisible by 3 and equals CLOSE otherwise. WAPRICE is CLOSE
  // raised by 0.1%, ADMITTEDQUOTE is 0, and DECIMALS is 4 on board TQOB and 2 elsewhere.
  return "[\"" + s.board + "\",\"" + day + "\",\"" + s.code + " name\",\"" + s.code + "\"," +
         std::to_string(h % 5000) + "," + Number(close) + "," + std::to_string(h % 100000) + "," +
         Number(close * 1.001) + "," + (h % 3 ? Number(close) : std::string("null")) + ",0," +
         std::to_string(s.board == "TQOB" ? 4 : 2) + "]";
}

// The trades counterpart of HistoryHead; TradeRows writes its values in this column order.
std::string TradesHead(const char* block) {
  return std::string("{\"") + block +
         "\":{\"metadata\":{\"TRADENO\":{\"type\":\"int64\"},\"TRADEDATE\":{\"type\":\"date\"},"
         "\"TRADETIME\":{\"type\":\"time\"},\"BOARDID\":{\"type\":\"string\"},\"SECID\":{\"type\":"
         "\"string\"},\"PRICE\":{\"type\":\"double\"},\"QUANTITY\":{\"type\":\"int32\"},"
         "\"DECIMALS\":{\"type\":\"int32\"}},\"columns\":[\"TRADENO\",\"TRADEDATE\","
         "\"TRADETIME\",\"BOARDID\",\"SECID\",\"PRICE\",\"QUANTITY\",\"DECIMALS\"],\"data\":[";
}

// Appends three trades per day at fixed times, priced at the day's close plus 0, 1 and 2, with
// quantities 10, 20 and 30.
void TradeRows(const SimHistorySecurity& s, const std::string& day, std::vector<std::string>& out) {
  static const char* const times[] = {"10:00:01", "12:30:00", "18:39:59"};
  const std::int64_t d = *DayOf(day);
  for (int i = 0; i < 3; ++i) {
    // The trade number is day * 100000 + (code hash % 1000) * 10 + i. Example: day 20000 with hash
    // remainder 123 gives 2000001230, 2000001231 and 2000001232. Two codes share numbers on a day
    // only when their hashes agree modulo 1000.
    const std::uint64_t no = static_cast<std::uint64_t>(d) * 100000 + Hash(s.code) % 1000 * 10 +
                             static_cast<unsigned>(i);
    out.push_back("[" + std::to_string(no) + ",\"" + day + "\",\"" + times[i] + "\",\"" + s.board +
                  "\",\"" + s.code + "\"," + Number(SimHistoryClose(s.code, day) + i) + "," +
                  std::to_string(10 * (i + 1)) + ",2]");
  }
}

// Appends rows[start, start + size) to the opened head and closes it; a start at or past the end
// gives an empty data array.
std::string Page(std::string head, const std::vector<std::string>& rows, std::size_t start,
                 std::size_t size) {
  for (std::size_t i = start; i < rows.size() && i < start + size; ++i) {
    if (i != start) head += ',';
    head += rows[i];
  }
  return head + "]}}";
}

}  // namespace

// A function-local static, built once on the first call, so the returned reference stays valid for
// the rest of the run.
const std::vector<SimHistorySecurity>& SimHistorySecurities() {
  static const std::vector<SimHistorySecurity> all = {
      {"shares", "TQBR", "SBER", "2026-11-01", "2026-12-09"},
      {"shares", "TQBR", "GAZP", "2026-11-10", "2026-12-05"},
      {"shares", "TQBR", "LKOH", "2026-11-20", "2026-12-09"},
      {"bonds", "TQOB", "SU26238RMFS4", "2026-11-25", "2026-12-09"},
      {"basket", "BKT", "USDEUR_BKT", "2026-12-01", "2026-12-09"},
  };
  return all;
}

// Scans every entry with this code, so an unknown code gives no days. Unreadable or empty bounds
// leave the security's own first or last day, bounds outside its range are clamped to it, and a
// from after till gives nothing.
std::vector<std::string> SimHistoryDays(std::string_view code, std::string_view from,
                                        std::string_view till) {
  std::vector<std::string> out;
  for (const SimHistorySecurity& s : SimHistorySecurities()) {
    if (s.code != code) continue;
    std::int64_t first = *DayOf(s.first), last = *DayOf(s.last);
    if (const auto f = DayOf(from)) first = std::max(first, *f);
    if (const auto t = DayOf(till)) last = std::min(last, *t);
    for (std::int64_t d = first; d <= last; ++d) out.push_back(QdsDayText(d));
  }
  return out;
}

double SimHistoryClose(std::string_view code, std::string_view day) {
  // The hash of code + day is reduced to 0..9999 and divided by 100, so closes run from 100.00 to
  // 199.99.
  return 100 + static_cast<double>(Hash(std::string(code) + std::string(day)) % 10000) / 100;
}

QdsHistoryServer::QdsHistoryServer(QdsSimulator& sim, std::size_t pageSize)
    : fSim(sim), fPageSize(pageSize == 0 ? 1 : pageSize) {
  // One field-description source per market, registered at the market document's path.
  for (const char* market : {"shares", "bonds", "basket"}) {
    const std::string prefix =
        std::string("/qds/engines/") + EngineOf(market) + "/markets/" + market + ".json";
    fSim.SetDocumentSource(
        prefix, [market](const RecordedRequest& r) -> std::optional<std::string> {
          const std::string only = QueryParameter(r.target, "qds.only").value_or("");
          // Unless qds.only names one of the two blocks, this source does not answer.
          if (only != "history" && only != "trades_hist") return std::nullopt;
          return FieldsDoc(market, only == "trades_hist");
        });
  }
  fSim.SetDocumentSource(
      "/qds/history/engines/", [this](const RecordedRequest& r) -> std::optional<std::string> {
        std::string path = r.path;
        // Only .json paths are served. The suffix is removed before splitting, so the last segment
        // is the bare name.
        if (path.size() < 5 || path.compare(path.size() - 5, 5, ".json") != 0) return std::nullopt;
        path.resize(path.size() - 5);
        const std::vector<std::string> seg = Segments(path);
        // qds history engines <e> markets <m> ...
        if (seg.size() < 7 || seg[4] != "markets") return std::nullopt;
        const std::string& market = seg[5];
        const std::size_t start = static_cast<std::size_t>(
            std::max(0LL, std::atoll(QueryParameter(r.target, "start").value_or("").c_str())));
        // Read once, so one answer uses one page size even if SetPageSize runs meanwhile.
        const std::size_t page = fPageSize.load();
        std::vector<std::string> rows;
        const std::string last = seg.back();
        // The non-tradable list is the same for every market: fDelisted rows OLD0, OLD1, and so
        // on, on TQBR.
        if (seg.size() == 7 && last == "securities-non-tradable") {
          for (std::size_t i = 0; i < fDelisted.load(); ++i) {
            const std::string code = "OLD" + std::to_string(i);
            rows.push_back("[\"TQBR\",\"" + code + "\",\"" + code + " short\",\"" + code +
                           " full name\",\"2020-01-01\"]");
          }
          return Page(
              "{\"securities\":{\"metadata\":{\"boardid\":{\"type\":\"string\"},\"secid\":{"
              "\"type\":\"string\"},\"shortname\":{\"type\":\"string\"},\"name\":{\"type\":"
              "\"string\"},\"listed_till\":{\"type\":\"date\"}},\"columns\":[\"boardid\","
              "\"secid\",\"shortname\",\"name\",\"listed_till\"],\"data\":[",
              rows, start, page);
        }
        // By date: "date" must be readable. Each security of the market adds its rows for that day
        // when the day is within its own range, in SimHistorySecurities order.
        if (seg.size() == 7 && (last == "securities" || last == "trades")) {
          const std::string date = QueryParameter(r.target, "date").value_or("");
          if (!DayOf(date)) return std::nullopt;
          for (const SimHistorySecurity& s : SimHistorySecurities()) {
            if (s.market != market) continue;
            for (const std::string& day : SimHistoryDays(s.code, date, date)) {
              if (last == "trades")
                TradeRows(s, day, rows);
              else
                rows.push_back(HistoryRow(s, day));
            }
          }
          return Page(last == "trades" ? TradesHead("trades") : HistoryHead("history"), rows, start,
                      page);
        }
        // .../securities/<code>/trades or .../(boards|boardgroups)/<x>/securities/<code>
        const bool trades = last == "trades";
        // For a single security, the code is the last segment for history and the one before
        // "trades" for trades. The segment just before the code must be "securities".
        const std::string code = trades ? seg[seg.size() - 2] : last;
        if (seg[seg.size() - (trades ? 3 : 2)] != "securities") return std::nullopt;
        const SimHistorySecurity* sec = nullptr;
        // The security must belong to the path's market, so a code listed under another market is
        // not found.
        for (const SimHistorySecurity& s : SimHistorySecurities())
          if (s.code == code && s.market == market) sec = &s;
        if (sec == nullptr) return std::nullopt;
        // An absent "from" or "till" reads as empty, which SimHistoryDays treats as unbounded.
        for (const std::string& day :
             SimHistoryDays(code, QueryParameter(r.target, "from").value_or(""),
                            QueryParameter(r.target, "till").value_or(""))) {
          if (trades)
            TradeRows(*sec, day, rows);
          else
            rows.push_back(HistoryRow(*sec, day));
        }
        return Page(trades ? TradesHead("trades") : HistoryHead("history"), rows, start, page);
      });
}

// Rebuilds the four prefixes that the constructor registered and gives each an empty source,
// dropping handlers that capture this.
QdsHistoryServer::~QdsHistoryServer() {
  for (const char* market : {"shares", "bonds", "basket"})
    fSim.SetDocumentSource(
        std::string("/qds/engines/") + EngineOf(market) + "/markets/" + market + ".json", {});
  fSim.SetDocumentSource("/qds/history/engines/", {});
}

}  // namespace tarvo::testing
