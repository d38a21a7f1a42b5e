/*
 * Generates a synthetic market and everything derived from it, computed only from each security's
 * number and code. QdsMarketSecurities lays securities out in a repeating block of 20 positions
 * mapped to segments, names them from word and sector tables and gives each one or two boards with
 * matching listings. AddQdsMarket turns that list into simulator documents: descriptions, candle
 * borders and date ranges. QdsMarketCandles computes any page of candles directly from the period
 * index, using hashes and smooth price waves rather than a stored walk, so a page needs no earlier
 * rows and every run gives the same numbers.
 */
#include "testing/QdsMarketFixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <set>
#include <stdexcept>

#include "platform/core/DateTime.h"

namespace tarvo::testing {

namespace {

using platform::DaysFromCivil;

// Every period table ends on this fixed day, so the generated data does not depend on the clock.
constexpr std::int64_t kLastDay = DaysFromCivil(2026, 12, 9);
// Minute, ten-minute and hourly candles cover this many days, the last day included.
constexpr std::int64_t kIntradayDays = 731;
constexpr std::int64_t kLongDays = 3653;  // ten years and a day

// A market segment: where its securities are listed (engine, market, market id, board group,
// board), its board's decimals and the level its prices move around.
struct Segment {
  const char* kind;
  const char* engine;
  const char* market;
  int marketId;
  int group;
  const char* board;
  int decimals;
  double price;  // the price level the walk is around
};

// Block positions 0-7 shares, 8-11 bonds, 12 index, 13-14 currency, 15-16
// futures, 17 commodity, 18-19 state bonds.
constexpr Segment kShares{"shares", "stock", "shares", 1, 57, "TQBR", 2, 150};
// The second board, given to every other shares security; SegmentOf never returns it.
constexpr Segment kSmal{"shares", "stock", "shares", 1, 59, "SMAL", 2, 150};
constexpr Segment kBonds{"bonds", "stock", "bonds", 2, 7, "TQCB", 2, 100};
constexpr Segment kIndex{"index", "stock", "index", 5, 1, "SNDX", 2, 3000};
constexpr Segment kCurrency{"currency", "currency", "selt", 11, 23, "CETS", 4, 60};
constexpr Segment kFutures{"futures", "futures", "forts", 13, 26, "RFUD", 0, 90000};
constexpr Segment kCommodity{"commodity", "commodity", "futures", 18, 37, "FOCM", 2, 2000};
constexpr Segment kState{"state", "state", "bonds", 16, 31, "GOBS", 2, 100};

// Maps a security number (from 1) to its segment by its position in a block of 20. For example, n
// = 1..8 are shares, 13 is the index, 19..20 are state bonds, and n = 21 starts again with shares.
const Segment& SegmentOf(std::size_t n) {
  const std::size_t pos = (n - 1) % 20;
  if (pos < 8) return kShares;
  if (pos < 12) return kBonds;
  if (pos == 12) return kIndex;
  if (pos < 15) return kCurrency;
  if (pos < 17) return kFutures;
  if (pos == 17) return kCommodity;
  return kState;
}

// 25 words. With the 12 sectors below, n = 1..25 take the first sector, n = 26..50 the second, and
// so on.
constexpr const char* kWords[] = {"Aster",   "Boreal",   "Cobalt",  "Dunmore", "Ember",
                                  "Fjordal", "Granitex", "Harborn", "Irisel",  "Juniper",
                                  "Kestrel", "Lumenor",  "Meridan", "Nimbus",  "Onyxia",
                                  "Pioneer", "Quarto",   "Rowan",   "Sundial", "Tundra",
                                  "Umbra",   "Vesper",   "Willow",  "Xandor",  "Yarrow"};
constexpr const char* kSectors[] = {"Energy",   "Steel",  "Bank",  "Telecom", "Retail", "Chemical",
                                    "Shipping", "Mining", "Foods", "Power",   "Rail",   "Pharma"};

// Spreads the bits of nearby inputs across the result; combined with Unit, it turns seeds and
// indexes into fractions.
std::uint64_t Mix(std::uint64_t x) {  // splitmix64's finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// 64-bit FNV-1a over the bytes of text.
std::uint64_t Fnv(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// The top 53 bits divided by 2^53 give a double in [0, 1).
double Unit(std::uint64_t h) {
  return static_cast<double>(h >> 11) / 9007199254740992.0;
}

// Escapes only double quotes and backslashes before adding the surrounding quotes.
std::string Json(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The periods of an interval: fixed lengths from a first begin, or calendar
// months in steps (months, quarters).
struct Periods {
  // When false, periods have a fixed length from base; when true, they are calendar periods of
  // step months, starting from year and month.
  bool months = false;
  std::int64_t base = 0, length = 0;  // fixed: the first begin, seconds
  int year = 0, month = 0, step = 0;  // months: the first month, months per period
  // The number of periods; indexes run from 0 to count - 1.
  std::size_t count = 0;

  // Counts the months from the first one and carries them into years. Example: month 10, step 3, k
  // = 1 gives a total of 12, which is month 1 of the next year.
  std::int64_t MonthBegin(std::size_t k) const {
    const std::int64_t total = (month - 1) + static_cast<std::int64_t>(k) * step;
    return DaysFromCivil(year + total / 12, static_cast<unsigned>(total % 12 + 1), 1) * 86400;
  }
  // Returns period k as its first and last second; a month period ends one second before the next
  // one begins.
  std::pair<std::int64_t, std::int64_t> At(std::size_t k) const {
    if (!months) {
      const std::int64_t b = base + static_cast<std::int64_t>(k) * length;
      return {b, b + length - 1};
    }
    return {MonthBegin(k), MonthBegin(k + 1) - 1};
  }
  // The first period whose end is at or after from.
  std::size_t FirstEndingAtOrAfter(std::int64_t from) const {
    // For fixed lengths, this is ceil((from - firstEnd) / length), clamped to count. Example: with
    // base 0 and length 60, firstEnd is 59; from 60 or 119 gives 1, and from 120 gives 2.
    if (!months) {
      const std::int64_t firstEnd = base + length - 1;
      if (from <= firstEnd) return 0;
      const std::int64_t k = (from - firstEnd + length - 1) / length;
      return static_cast<std::size_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(count)));
    }
    // Month periods have no fixed length, so they are scanned in order; a from after the last end
    // gives count.
    std::size_t k = 0;
    while (k < count && At(k).second < from) ++k;
    return k;
  }
};

// Returns the period table of an interval code, or nullopt for a code it does not know.
std::optional<Periods> PeriodsOf(std::string_view interval) {
  Periods p;
  // Intraday periods start at midnight of the first of the last kIntradayDays days.
  const std::int64_t intradayFirst = (kLastDay - kIntradayDays + 1) * 86400;
  const std::int64_t longFirst = kLastDay - kLongDays + 1;
  // fixed fills the fixed-length fields of p and returns a copy; months stays false.
  auto fixed = [&](std::int64_t first, std::int64_t length, std::size_t count) {
    p.base = first;
    p.length = length;
    p.count = count;
    return p;
  };
  // 731 * 1440 minutes, and below 731 * 144 ten-minute periods and 731 * 24 hours.
  if (interval == "1") return fixed(intradayFirst, 60, kIntradayDays * 1440);
  if (interval == "10") return fixed(intradayFirst, 600, kIntradayDays * 144);
  if (interval == "60") return fixed(intradayFirst, 3600, kIntradayDays * 24);
  if (interval == "24") return fixed(longFirst * 86400, 86400, kLongDays);
  if (interval == "7") {
    // Weeks begin on Mondays (1970-01-01 was a Thursday).
    const auto monday = [](std::int64_t day) { return day - ((day % 7 + 7 + 3) % 7); };
    const std::int64_t first = monday(longFirst), last = monday(kLastDay);
    // Counts the weeks from the one holding the first long day to the one holding the last day,
    // both included; the first week may begin before the first long day.
    return fixed(first * 86400, 7 * 86400, static_cast<std::size_t>((last - first) / 7 + 1));
  }
  // "31" gives 121 single months from month 12; "4" gives 41 quarters from month 10.
  if (interval == "31" || interval == "4") {
    p.months = true;
    p.year = 2016;
    p.step = interval == "31" ? 1 : 3;
    p.month = interval == "31" ? 12 : 10;
    p.count = interval == "31" ? 121 : 41;
    return p;
  }
  return std::nullopt;
}

// The price level of a security at a moment: slow waves around its level.
double PriceAt(std::uint64_t seed, double level, std::int64_t seconds) {
  // Time is in days, so the wave lengths below are in days.
  const double t = static_cast<double>(seconds) / 86400.0;
  const double pi2 = 2 * std::numbers::pi;
  // Three sine waves take their lengths and phases from the seed. The slow one has amplitude 0.35
  // and a length of 700 to 1200 days, the middle one 0.12 and 30 to 70 days, and the fast one 0.01
  // and 0.3 to 0.8 days.
  const double slow =
      0.35 * std::sin(pi2 * t / (700 + 500 * Unit(Mix(seed + 1))) + pi2 * Unit(Mix(seed + 2)));
  const double mid =
      0.12 * std::sin(pi2 * t / (30 + 40 * Unit(Mix(seed + 3))) + pi2 * Unit(Mix(seed + 4)));
  const double fast =
      0.01 * std::sin(pi2 * t / (0.3 + 0.5 * Unit(Mix(seed + 5))) + pi2 * Unit(Mix(seed + 6)));
  // Summing the waves in the exponent keeps the price positive, between exp(-0.48) and exp(0.48)
  // of level, about 0.62 to 1.62 times it.
  return level * std::exp(slow + mid + fast);
}

// Reads the three digits after "TRV" as the security number; the code must be one that
// IsQdsMarketCode accepts.
std::size_t NumberOf(std::string_view code) {
  return static_cast<std::size_t>((code[3] - '0') * 100 + (code[4] - '0') * 10 + (code[5] - '0'));
}

std::string DatesDocument(std::int64_t fromDay, std::int64_t tillDay) {
  return "{\"dates\":{\"metadata\":{\"from\":{\"type\":\"date\"},\"till\":{\"type\":\"date\"}},"
         "\"columns\":[\"from\",\"till\"],\"data\":[[\"" +
         QdsDayText(fromDay) + "\",\"" + QdsDayText(tillDay) + "\"]]}}";
}

}  // namespace

// Board ids in the order of security.boards.
std::vector<std::string> QdsMarketSecurity::BoardIds() const {
  std::vector<std::string> out;
  for (const SimBoard& b : security.boards) out.push_back(b.boardid);
  return out;
}

// n is reduced modulo 1000, so 1000 yields TRV000, which IsQdsMarketCode rejects.
std::string QdsMarketCode(std::size_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "TRV%03zu", n % 1000);
  return buf;
}

// Accepts TRV001 to TRV999 whatever the size of the market added to a simulator, so candles exist
// for numbers beyond that size too.
bool IsQdsMarketCode(std::string_view code) {
  return code.size() == 6 && code.substr(0, 3) == "TRV" &&
         code.find_first_not_of("0123456789", 3) == std::string_view::npos && code != "TRV000";
}

std::vector<QdsMarketSecurity> QdsMarketSecurities(std::size_t count) {
  // Larger counts are cut to kQdsMarketMaxSize here; AddQdsMarket rejects them before calling.
  count = std::min(count, kQdsMarketMaxSize);
  std::vector<QdsMarketSecurity> out;
  out.reserve(count);
  for (std::size_t n = 1; n <= count; ++n) {
    const Segment& seg = SegmentOf(n);
    const std::string word = kWords[(n - 1) % std::size(kWords)];
    // Example: n = 27 takes word 26 % 25 = 1 and sector 26 / 25 = 1.
    const std::string sector = kSectors[(n - 1) / std::size(kWords) % std::size(kSectors)];
    const std::string number = std::to_string(n);
    QdsMarketSecurity m;
    SimSecurity& s = m.security;
    s.secid = QdsMarketCode(n);
    const std::string kind = seg.kind;
    if (kind == "shares") {
      s.shortname = word + " " + sector;
      s.name = word + " " + sector + " plc, ordinary shares";
      // Pads n to five digits: n = 27 gives 1-01-00027-T. Only shares get one, so the
      // description's REGNUMBER row is optional.
      s.regnumber =
          "1-01-" + std::string(5 - std::min<std::size_t>(5, number.size()), '0') + number + "-T";
    } else if (kind == "bonds") {
      // Bond years cycle through ten values with n % 10.
      s.shortname = word + " " + std::to_string(2027 + n % 10);
      s.name = word + " " + sector + " Capital, bonds due " + std::to_string(2027 + n % 10);
    } else if (kind == "index") {
      s.shortname = "Tarvo " + sector + " index";
      s.name = "Tarvo composite index of " + sector + " No. " + number;
    } else if (kind == "currency") {
      s.shortname = word + "/TRC";
      s.name = "The " + word + " crown against the Tarvo crown, settlement T+1";
    } else if (kind == "futures") {
      s.shortname = word + "-" + std::to_string(n % 12 + 1) + ".27";
      s.name = "Futures contract on " + word + " " + sector;
    } else if (kind == "commodity") {
      s.shortname = word + " metal";
      s.name = "Commodity contract on " + word + " metal";
    } else {
      s.shortname = "State " + std::to_string(2030 + n % 15);
      s.name = "State savings bond No. " + number;
    }
    char isin[16];
    // "TV" followed by n padded to ten digits, distinct for every n.
    std::snprintf(isin, sizeof isin, "TV%010zu", n);
    s.isin = isin;
    // boards and listings are filled in step: board i belongs to listing i, and AddQdsMarket pairs
    // them by index.
    s.boards.push_back({seg.board, seg.marketId, seg.decimals, true});
    m.listings.push_back({seg.engine, seg.market, seg.group});
    // Shares with an even n are also listed on the SMAL board and its group.
    if (&seg == &kShares && (n - 1) % 2 == 1) {
      s.boards.push_back({kSmal.board, kSmal.marketId, kSmal.decimals, true});
      m.listings.push_back({kSmal.engine, kSmal.market, kSmal.group});
    }
    out.push_back(std::move(m));
  }
  return out;
}

void AddQdsMarket(QdsSimulator& sim, std::size_t count) {
  // Unlike in QdsMarketSecurities, an oversized count is an error here.
  if (count > kQdsMarketMaxSize)
    throw std::runtime_error("QdsSimulator: a generated market has at most 999 securities, not " +
                             std::to_string(count));
  static constexpr const char* kIntervals[] = {"1", "10", "60", "24", "7", "31", "4"};
  // Market-level dates paths go in a set, so each one is written once however many securities
  // share it.
  std::set<std::string> markets;
  for (const QdsMarketSecurity& m : QdsMarketSecurities(count)) {
    const SimSecurity& s = m.security;
    // The boards block has one row per board, where the board id also serves as the title.
    std::string desc =
        "{\"description\":{\"metadata\":{\"name\":{\"type\":\"string\",\"bytes\":87,\"max_size\":"
        "0},\"title\":{\"type\":\"string\",\"bytes\":765,\"max_size\":0},\"value\":{\"type\":"
        "\"string\",\"bytes\":765,\"max_size\":0},\"type\":{\"type\":\"string\",\"bytes\":36,"
        "\"max_size\":0}},\"columns\":[\"name\",\"title\",\"value\",\"type\"],\"data\":[[\"SECID\","
        "\"Security code\"," +
        Json(s.secid) + ",\"string\"],[\"NAME\",\"Full name\"," + Json(s.name) +
        ",\"string\"],[\"SHORTNAME\",\"Short name\"," + Json(s.shortname) +
        ",\"string\"],[\"ISIN\",\"ISIN code\"," + Json(s.isin) + ",\"string\"]" +
        (s.regnumber.empty()
             ? std::string()
             : ",[\"REGNUMBER\",\"Registration number\"," + Json(s.regnumber) + ",\"string\"]") +
        "]},\"boards\":{\"metadata\":{\"secid\":{\"type\":\"string\",\"bytes\":51,\"max_size\":0},"
        "\"boardid\":{\"type\":\"string\",\"bytes\":12,\"max_size\":0},\"title\":{\"type\":"
        "\"string\",\"bytes\":381,\"max_size\":0},\"board_group_id\":{\"type\":\"int32\"},"
        "\"market_id\":{\"type\":\"int32\"},\"market\":{\"type\":\"string\",\"bytes\":45,\"max_"
        "size\":0},\"engine\":{\"type\":\"string\",\"bytes\":45,\"max_size\":0},\"is_traded\":{"
        "\"type\":\"int32\"},\"decimals\":{\"type\":\"int32\"}},\"columns\":[\"secid\",\"boardid\","
        "\"title\",\"board_group_id\",\"market_id\",\"market\",\"engine\",\"is_traded\","
        "\"decimals\"],\"data\":[";
    for (std::size_t i = 0; i < s.boards.size(); ++i) {
      const SimBoard& b = s.boards[i];
      const QdsMarketListing& l = m.listings[i];
      desc += std::string(i ? "," : "") + "[" + Json(s.secid) + "," + Json(b.boardid) + "," +
              Json(b.boardid) + "," + std::to_string(l.boardGroup) + "," +
              std::to_string(b.marketId) + "," + Json(l.market) + "," + Json(l.engine) + "," +
              (b.traded ? "1" : "0") + "," + std::to_string(b.decimals) + "]";
    }
    sim.SetDocument("/qds/securities/" + s.secid + ".json", desc + "]}}");

    for (const QdsMarketListing& l : m.listings) {
      // The listing's board-group path, shared by its candle-borders and dates documents.
      const std::string group = "engines/" + l.engine + "/markets/" + l.market + "/boardgroups/" +
                                std::to_string(l.boardGroup) + "/securities/" + s.secid;
      std::string borders =
          "{\"borders\":{\"metadata\":{\"begin\":{\"type\":\"datetime\"},\"end\":{\"type\":"
          "\"datetime\"},\"board_group_id\":{\"type\":\"int32\"},\"interval\":{\"type\":"
          "\"int32\"}},\"columns\":[\"begin\",\"end\",\"board_group_id\",\"interval\"],\"data\":[";
      bool first = true;
      for (const char* interval : kIntervals) {
        // Dereferencing is valid because every code in kIntervals is one that PeriodsOf knows.
        const Periods p = *PeriodsOf(interval);
        // One border row per interval: the begin of its first period and the begin of its last,
        // with the listing's group and the interval code.
        borders += std::string(first ? "" : ",") + "[\"" + QdsMomentText(p.At(0).first) + "\",\"" +
                   QdsMomentText(p.At(p.count - 1).first) + "\"," + std::to_string(l.boardGroup) +
                   "," + interval + "]";
        first = false;
      }
      sim.SetDocument("/qds/" + group + "/candleborders.json", borders + "]}}");
      sim.SetDocument("/qds/history/" + group + "/dates.json",
                      DatesDocument(kLastDay - kLongDays + 1, kLastDay));
      markets.insert("/qds/history/engines/" + l.engine + "/markets/" + l.market + "/dates.json");
    }
  }
  // A market dates document already set on the simulator is kept; only missing ones get the
  // generated range.
  for (const std::string& path : markets)
    if (!sim.Document(path))
      sim.SetDocument(path, DatesDocument(kLastDay - kLongDays + 1, kLastDay));
}

std::size_t QdsMarketCandleCount(std::string_view interval) {
  const auto p = PeriodsOf(interval);
  // Unknown intervals have no candles.
  return p ? p->count : 0;
}

std::vector<SimCandle> QdsMarketCandles(std::string_view code, std::string_view interval,
                                        std::optional<std::int64_t> from, std::size_t start,
                                        std::size_t rows) {
  std::vector<SimCandle> out;
  const auto periods = PeriodsOf(interval);
  if (!periods || !IsQdsMarketCode(code)) return out;
  const Periods& p = *periods;
  std::size_t first = from ? p.FirstEndingAtOrAfter(*from) : 0;
  // start is added unless that would reach count; comparing against count - first keeps first +
  // start from overflowing. A start past the end gives first = count and no rows.
  first = start >= p.count - std::min(first, p.count) ? p.count : first + start;
  // Example: count 100, first 90, rows 20 give last = 90 + min(20, 10) = 100.
  const std::size_t last = first + std::min(rows, p.count - first);
  out.reserve(last - first);

  const Segment& seg = SegmentOf(NumberOf(code));
  // seed depends only on the code, so the level and the waves agree across intervals; candleSeed
  // adds the interval for each candle's own noise.
  const std::uint64_t seed = Fnv(code);
  const std::uint64_t candleSeed = Fnv(std::string(code) + "/" + std::string(interval));
  // The level is between 0.5 and 1.5 times the segment's price.
  const double level = seg.price * (0.5 + Unit(Mix(seed)));
  const double days =
      p.months ? 30.0 * p.step : static_cast<double>(p.length) / 86400.0;  // the candle's span
  // The spread grows with the span up to a week: about 0.0022 for minute candles, 0.0096 for daily
  // ones and 0.022 for weekly and longer ones.
  const double spread = 0.002 + 0.02 * std::min(1.0, std::sqrt(days / 7));
  const auto closeOf = [&](std::size_t k) {
    // A close is the wave price at the period's last second times a noise factor within ±spread/2.
    // It depends only on k, so any page can be built on its own.
    const double noise = Unit(Mix(candleSeed ^ Mix(k)));
    return PriceAt(seed, level, p.At(k).second) * (1 + spread * (noise - 0.5));
  };
  for (std::size_t k = first; k < last; ++k) {
    const auto [b, e] = p.At(k);
    SimCandle c;
    c.begin = QdsMomentText(b);
    c.end = QdsMomentText(e);
    // The open recomputes the previous close instead of carrying it, so neighbouring pages join
    // without a gap. Period 0 opens at the wave price at its first second.
    c.open = k == 0 ? PriceAt(seed, level, b) : closeOf(k - 1);
    c.close = closeOf(k);
    const std::uint64_t h = Mix(candleSeed + Mix(k ^ 0x5555));
    // High and low extend the open-close range by up to half the spread.
    c.high = std::max(c.open, c.close) * (1 + spread * 0.5 * Unit(Mix(h + 1)));
    c.low = std::min(c.open, c.close) * (1 - spread * 0.5 * Unit(Mix(h + 2)));
    // Volume is 1 to 1000, and value is volume times close.
    c.volume = static_cast<double>(1 + static_cast<int>(Unit(Mix(h + 3)) * 1000));
    c.value = c.volume * c.close;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tarvo::testing
