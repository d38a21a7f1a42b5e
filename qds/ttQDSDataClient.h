// The web client of the market-data service and the market structure it
// knows: trade engines, their markets, board groups and boards, and the
// candle durations, as the service's index document publishes them.
//
// TMarketStructure holds the four row tables of the index and answers the
// structure queries (which market a board belongs to, the one board of a
// single-board engine). It is not thread-safe by itself: its owner, the
// structure view, guards it with the view's lock, and every query of the
// client takes that lock.
//
// The module's process-wide values (the candle interval codes, the language
// of addresses) are read by download workers while the user-interface thread
// or a worker parsing the index rewrites them, so each sits behind its own
// lock and is read through accessors that copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qds/ttQDSData.h"
#include "qds/ttQDSPrimitives.h"

namespace tarvo {

// --- process-wide values -----------------------------------------------------------

// Candle intervals, in the order their ordinals are stored.
enum class TChartInterval : std::uint8_t {
  ciAny,
  ciMinutes,
  ci5Minutes,
  ci10Minutes,
  ci15Minutes,
  ci30Minutes,
  ciHours,
  ciDays,
  ciWeeks,
  ciMonths,
  ciQuartal
};
inline constexpr std::size_t ChartIntervalCount = 11;

// The service's interval code of each candle interval. Defaults "", "1", "5",
// "10", "15", "30", "60", "24", "7", "31", "4"; the index's durations replace
// them. Any thread: every access takes the table's own lock, and readers get
// copies, so a worker parsing a new index never tears a text another worker
// is reading.
class TIntervalNames {
 public:
  TIntervalNames() { Reset(); }
  std::string operator[](TChartInterval Interval) const;
  void Set(TChartInterval Interval, std::string Code);
  std::array<std::string, ChartIntervalCount> Snapshot() const;
  // Back to the defaults.
  void Reset();

 private:
  mutable std::mutex fGuard;
  std::array<std::string, ChartIntervalCount> fNames;
};
extern TIntervalNames cIntervalNames;

// Each interval's length in days: 1 for ciAny, then 1/1440, 5/1440, 10/1440,
// 15/1440, 30/1440, 1/24, 1, 7, 31, 92. Never rewritten, so read without a
// lock.
inline constexpr std::array<double, ChartIntervalCount> cIntervalLengths = {
    1.0,      1.0 / 1440, 5.0 / 1440, 10.0 / 1440, 15.0 / 1440, 30.0 / 1440,
    1.0 / 24, 1.0,        7.0,        31.0,        92.0};
inline double IntervalLength(TChartInterval Interval) {
  return cIntervalLengths[static_cast<std::size_t>(Interval)];
}

// The candle interval of a duration in seconds: 60, 300, 600, 900, 1800,
// 3600, 86400, 604800 exactly; months strictly between 27 and 32 days,
// quarters strictly between 81 and 96 days. nullopt for anything else.
std::optional<TChartInterval> IntervalOfDuration(std::int64_t Seconds);

// A text that any thread reads while the user-interface thread may change it.
class TLockedText {
 public:
  explicit TLockedText(std::string Value) : fValue(std::move(Value)) {}
  std::string Get() const;
  void Set(std::string Value);

 private:
  mutable std::mutex fGuard;
  std::string fValue;
};

// The language language-specific addresses and cache keys carry ("lang"),
// default "en". The client sets it at start from the catalogue's language.
extern TLockedText UrlLanguageParam;
// The URL language of a catalogue language name: its first two letters in
// lower case, "uk" written "ua"; "en" for an empty name.
std::string UrlLanguageOf(std::string_view LanguageName);

// "Any date" of the security views.
inline constexpr double AnyDate = 10.0;

// --- markets -----------------------------------------------------------------------

// A market as a key knows it: the service's market id (a number, or "`" when
// unknown), its name ("shares") and its board group id (null when unknown).
struct TQDSMarket {
  TQDSVariant Id;
  TQDSVariant Name;
  TQDSVariant BoardGroup;
  // The market of a key that could not be resolved: "`", "MDS", null.
  static TQDSMarket Unresolved() { return {std::string("`"), std::string("MDS"), {}}; }
  // A market whose id text is empty or does not start with a decimal digit.
  bool IsBad() const;
};

struct TSecKeyRecord {
  TQDSMarket Market;
  TQDSVariant SecBoard;
  TQDSVariant SecCode;
};

enum class TResolvingResult : std::uint8_t { rUnknown, rCouldntResolve, rResolved };

// The structure tables of the index and the queries over them. Guarded by
// the structure view's lock; not thread-safe by itself.
class TMarketStructure {
 public:
  explicit TMarketStructure(TWebEntity* Owner = nullptr) : fOwner(Owner) {}

  // Builds the tables from an index document: markets, board groups and
  // boards, in that order, stopping at the first block that cannot be built
  // (true only when all three were); independently the durations, which
  // rewrite cIntervalNames (rows of other durations are ignored). FOCM gets
  // the market id of the first futures market and of the first commodity
  // market when the result is true, and is emptied otherwise.
  bool Parse(const IDocKeeper& Doc, std::set<std::int64_t>& FOCM);

  // Markets and boards both present.
  bool Valid() const { return fMarkets && fBoards; }
  // Drops every table (a structure that can no longer be trusted).
  void Clear();

  // Finds the markets row of Id; Name gets its "market_name" when found. True
  // when found and its trade engine is the current one (QDSTradeEngineID).
  bool CurrentMarket(const TQDSVariant& Id, TQDSVariant& Name) const;
  // The one board of the current engine: false when the engine has no board;
  // throws EQDSException with NonSingleBoardFormat (one "%s": the market
  // name) when its boards name more than one market or board.
  bool ResolveSingleBoard(TQDSVariant& Board, TQDSMarket& Market,
                          const std::string& NonSingleBoardFormat) const;
  // The market of a board: the first row in a current market (or of the
  // board "BKT"), else the only row of the board; rCouldntResolve for a board
  // named in several markets of other engines or in none, rUnknown without
  // tables. Market is the unresolved market unless the result is rResolved.
  TResolvingResult ResolveMarketByBoard(const TQDSVariant& Board, TQDSMarket& Market) const;

  const TStructuredChunk* Markets() const noexcept { return fMarkets.get(); }
  const TStructuredChunk* Boards() const noexcept { return fBoards.get(); }
  const TStructuredChunk* BoardGroups() const noexcept { return fBoardGroups.get(); }
  const TStructuredChunk* Durations() const noexcept { return fDurations.get(); }

 private:
  std::optional<std::size_t> FindMarket(const TQDSVariant& Id) const;

  TWebEntity* fOwner;
  std::unique_ptr<TStructuredChunk> fMarkets;
  std::unique_ptr<TStructuredChunk> fBoards;
  std::unique_ptr<TStructuredChunk> fBoardGroups;
  std::unique_ptr<TStructuredChunk> fDurations;
};

// The built-in index of a catalogue language (resource "Index" + the
// language name; English when the library carries none for it); nullopt
// when the library carries no index at all.
std::optional<std::string_view> BuiltInIndex(std::string_view LanguageName);

}  // namespace tarvo
