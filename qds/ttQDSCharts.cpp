/*
 * Turns candle pages from the market-data service into one ordered candle array per chart view,
 * and stores that array in the disk cache and reads it back. Each candle belongs to a period of
 * the chart's interval (CandlePeriod). Merging keeps at most one candle per period in strictly
 * ascending order, and a row from a page wins over a held candle of the same period.
 * TTimedHLOCArray is a buffer with spare room at both ends, so pages added at the front and at the
 * back are both cheap. It can also adopt the text of a cache record, so candles read from disk are
 * not copied again. The views build request parameters ("from", "start") from the candles they
 * already hold and from the borders directory, apply each downloaded page, and write a record
 * (header, raw candles, metadata document) that is accepted only when every field and candle time
 * checks out.
 */
#include "qds/ttQDSCharts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "platform/core/DateTime.h"
#include "platform/core/ScopedLock.h"

namespace tarvo {

namespace {

// Depth in days for each interval, indexed by the interval's number. TrimToDepth treats 0 as "keep
// everything", and BeginningFromBorders and ChartFromMoment multiply the depth by
// MaxDeltaOverrideTimes + 1 when older pages are asked for.
constexpr std::array<double, ChartIntervalCount> cDepths = {
    0, 7, 31, 61, 91.5, 183, 365, 365000, 3650000, 36500000, 36682500};

// From the epoch of the date-time scale (1899-12-30) to the end of 9999: the
// service has nothing older, and negative date-times count their time of day
// backwards, which period arithmetic would have to undo.
constexpr double MinCandleTime = 0.0;
constexpr double MaxCandleTime = 2958466.0;
constexpr std::int64_t MsPerDay = 86400000;

// Division rounded towards minus infinity rather than towards zero. Example: -7 / 2 gives q = -3
// with remainder -1, and the signs differ, so the result is -4.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// To the nearest millisecond. Candle times are never negative, so adding a
// half and truncating rounds; it is inline, unlike llround, and every page and
// cache record runs it once per candle.
std::int64_t ToMs(double Time) noexcept {
  // Example: 0.5 days is 43,200,000 ms. The negative branch rounds the magnitude the same way, so
  // the result is symmetric around zero.
  const double ms = Time * static_cast<double>(MsPerDay);
  return ms >= 0 ? static_cast<std::int64_t>(ms + 0.5) : -static_cast<std::int64_t>(0.5 - ms);
}

// Year and month (1..12) of a day counted from 1899-12-30.
void YearMonthOfDay(std::int64_t Day, std::int64_t& Year, unsigned& Month) noexcept {
  // Works in 400-year eras of 146097 days and in years that start on 1 March, so the leap day ends
  // a year. The month is shifted back to 1..12, and January and February count towards the next
  // year.
  const std::int64_t z = Day - 25569 + 719468;  // days since 0000-03-01
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  Month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  Year = yoe + era * 400 + (Month <= 2 ? 1 : 0);
}

// Days, and any interval not listed, use 86400 s. Months and quarters never reach this function
// from CandlePeriod. Weekly periods are 7-day blocks counted from the scale's epoch.
std::int64_t IntervalSeconds(TChartInterval Interval) noexcept {
  switch (Interval) {
    case TChartInterval::ciMinutes:
      return 60;
    case TChartInterval::ci5Minutes:
      return 300;
    case TChartInterval::ci10Minutes:
      return 600;
    case TChartInterval::ci15Minutes:
      return 900;
    case TChartInterval::ci30Minutes:
      return 1800;
    case TChartInterval::ciHours:
      return 3600;
    case TChartInterval::ciWeeks:
      return 604800;
    default:
      return 86400;
  }
}

}  // namespace

// The interval must be below ChartIntervalCount because the table is indexed without a check;
// InitData keeps a view's interval in that range.
double ChartDepth(TChartInterval Interval) {
  return cDepths[static_cast<std::size_t>(Interval)];
}

// A half-open range: NaN and the infinities fail isfinite, and MaxCandleTime itself is rejected.
bool IsValidCandleTime(double Time) noexcept {
  return std::isfinite(Time) && Time >= MinCandleTime && Time < MaxCandleTime;
}

// Maps a time to a whole period number, so that two candles of the same interval compare equal
// exactly when they share a period. Example: hours at 1.5 days give 129,600,000 ms / 3,600,000 =
// 36.
std::int64_t CandlePeriod(TChartInterval Interval, double Time) noexcept {
  const std::int64_t ms = ToMs(Time);
  if (Interval == TChartInterval::ciMonths || Interval == TChartInterval::ciQuartal) {
    std::int64_t year;
    unsigned month;
    YearMonthOfDay(FloorDiv(ms, MsPerDay), year, month);
    // Example: May of year Y gives Y*12 + 4 for months and Y*4 + 1 for quarters, so periods keep
    // ascending across year boundaries.
    return Interval == TChartInterval::ciMonths ? year * 12 + (month - 1)
                                                : year * 4 + (month - 1) / 3;
  }
  // floor(floor(ms / 1000) / L) is floor(ms / (1000 L)): one division per
  // candle, which matters when a cache record of a million is checked.
  return FloorDiv(ms, IntervalSeconds(Interval) * 1000);
}

// --- the candle array --------------------------------------------------------------

TTimedHLOCArray::TTimedHLOCArray(TTimedHLOCArray&& Other) noexcept {
  TakeFrom(Other);
}

// Moves storage without copying candles and leaves Other empty. Storage adopted from a string
// moves with that string, and fBuf is taken again from the new string's data because the address
// of a short string's characters changes when it moves.
void TTimedHLOCArray::TakeFrom(TTimedHLOCArray& Other) noexcept {
  fAdopted = Other.fAdopted;
  if (fAdopted) {
    fText = std::move(Other.fText);
    fBuf = reinterpret_cast<TTimedHLOC*>(fText.data());
  } else {
    fBuf = Other.fBuf;
  }
  fCapacity = Other.fCapacity;
  fBegin = Other.fBegin;
  fEnd = Other.fEnd;
  Other.fBuf = nullptr;
  Other.fText = std::string();
  Other.fAdopted = false;
  Other.fCapacity = Other.fBegin = Other.fEnd = 0;
}

// Frees whichever storage is owned: an adopted string is dropped, otherwise the raw block from
// operator new is freed. fBegin and fEnd are left for the caller to set.
void TTimedHLOCArray::ReleaseStorage() noexcept {
  if (fAdopted)
    fText = std::string();
  else
    ::operator delete(fBuf);
  fAdopted = false;
  fBuf = nullptr;
}

// Takes a record's text as the candle storage: the first Count candles must already sit at its
// start. Every byte after them, including any trailing metadata bytes, counts as spare room at the
// back. A count of 0 gives an empty array that keeps no text.
void TTimedHLOCArray::Adopt(std::string&& Text, std::size_t Count) {
  static_assert(alignof(TTimedHLOC) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  if (Count == 0) {
    Clear();
    return;
  }
  ReleaseStorage();
  fText = std::move(Text);
  fAdopted = true;
  fBuf = reinterpret_cast<TTimedHLOC*>(fText.data());
  fCapacity = fText.size() / sizeof(TTimedHLOC);
  fBegin = 0;
  fEnd = Count;
}

// Copying always makes a fresh buffer through Assign and never shares or adopts the source's text.
TTimedHLOCArray& TTimedHLOCArray::operator=(const TTimedHLOCArray& Other) {
  if (this != &Other) Assign(Other.Span());
  return *this;
}

// Frees the old storage before taking Other's; self-move leaves the array as it is.
TTimedHLOCArray& TTimedHLOCArray::operator=(TTimedHLOCArray&& Other) noexcept {
  if (this != &Other) {
    ReleaseStorage();
    TakeFrom(Other);
  }
  return *this;
}

TTimedHLOCArray::~TTimedHLOCArray() {
  ReleaseStorage();
}

// Replaces the contents by inserting the whole span into an emptied array, which may reuse the
// current buffer.
void TTimedHLOCArray::Assign(std::span<const TTimedHLOC> Candles) {
  Clear();
  Replace(0, 0, Candles);
}

void TTimedHLOCArray::Reallocate(std::size_t NewSize, std::size_t First, std::size_t Last,
                                 std::span<const TTimedHLOC> Block) {
  // Room of the new size besides the candles, so that growing doubles. Most
  // of it goes to the end that grew (charts grow at one end for long
  // stretches: newer pages at the back, older ones at the front), a quarter to
  // the other end.
  if (NewSize > std::numeric_limits<std::size_t>::max() / sizeof(TTimedHLOC) / 3)
    throw std::bad_alloc();
  // The check above keeps 2 * NewSize * sizeof(TTimedHLOC) from overflowing. At least 16 slots are
  // allocated, so small arrays do not reallocate on every candle.
  const std::size_t capacity = std::max<std::size_t>(2 * NewSize, 16);
  auto* buf = static_cast<TTimedHLOC*>(::operator new(capacity * sizeof(TTimedHLOC)));
  const std::size_t spare = capacity - NewSize, oldSize = size();
  // atBack means the change is at the end of a non-empty array that keeps a prefix, and atFront
  // means it is at the start and keeps a suffix. A change in the middle, or into an empty array,
  // splits the room evenly.
  const bool atBack = oldSize > 0 && Last == oldSize && First > 0;
  const bool atFront = oldSize > 0 && First == 0 && Last < oldSize;
  // Example: NewSize 10 gives capacity 20 and spare 10. Growth at the back starts the candles at
  // slot 2 (room 2 in front, 8 behind), growth at the front starts them at slot 8, and anything
  // else starts them at slot 5.
  const std::size_t begin = atBack ? spare / 4 : atFront ? spare - spare / 4 : spare / 2;
  const TTimedHLOC* old = fBuf + fBegin;
  // The kept prefix, the new block and the kept suffix are copied into the new buffer in their
  // final order.
  if (First > 0) std::memcpy(buf + begin, old, First * sizeof(TTimedHLOC));
  if (!Block.empty())
    std::memcpy(buf + begin + First, Block.data(), Block.size() * sizeof(TTimedHLOC));
  if (Last < oldSize)
    std::memcpy(buf + begin + First + Block.size(), old + Last,
                (oldSize - Last) * sizeof(TTimedHLOC));
  // The old storage is freed only after the copies, because old points into it.
  ReleaseStorage();
  fBuf = buf;
  fCapacity = capacity;
  fBegin = begin;
  fEnd = begin + NewSize;
}

// Replaces candles [First, Last) with Block. First <= Last <= size() is required. An equal-sized
// block only overwrites in place.
void TTimedHLOCArray::Replace(std::size_t First, std::size_t Last,
                              std::span<const TTimedHLOC> Block) {
  const std::size_t oldSize = size();
  const std::size_t removed = Last - First;
  const std::size_t prefix = First, suffix = oldSize - Last;
  if (Block.size() > removed) {
    const std::size_t grow = Block.size() - removed;
    // Only the shorter side moves: moving the longer one into spare room at
    // its end would cost the whole array on every page once the room on the
    // growing side ran out.
    const bool frontFits = fBegin >= grow, backFits = fCapacity - fEnd >= grow;
    // Example: appending 5 candles to 100 has prefix 100 and suffix 0, so only fEnd moves if the
    // back has room, and nothing is copied but the block.
    if (prefix <= suffix && frontFits) {
      if (prefix > 0)
        std::memmove(fBuf + fBegin - grow, fBuf + fBegin, prefix * sizeof(TTimedHLOC));
      fBegin -= grow;
    } else if (prefix > suffix && backFits) {
      if (suffix > 0)
        std::memmove(fBuf + fBegin + Last + grow, fBuf + fBegin + Last,
                     suffix * sizeof(TTimedHLOC));
      fEnd += grow;
    } else {
      // Neither end has room for the shorter side, so Reallocate builds the whole result at once
      // and the copy below is skipped.
      Reallocate(oldSize + grow, First, Last, Block);
      return;
    }
  } else if (Block.size() < removed) {
    const std::size_t shrink = removed - Block.size();
    // When shrinking, the shorter side also closes the gap, and the spare room it frees is kept at
    // that end.
    if (prefix <= suffix) {
      if (prefix > 0)
        std::memmove(fBuf + fBegin + shrink, fBuf + fBegin, prefix * sizeof(TTimedHLOC));
      fBegin += shrink;
    } else {
      if (suffix > 0)
        std::memmove(fBuf + fBegin + Last - shrink, fBuf + fBegin + Last,
                     suffix * sizeof(TTimedHLOC));
      fEnd -= shrink;
    }
  }
  // The block lands at First in every branch, since the gap is now exactly Block.size() long.
  if (!Block.empty())
    std::memcpy(fBuf + fBegin + First, Block.data(), Block.size() * sizeof(TTimedHLOC));
}

// Returns room for Count more candles at the back, left unset for the caller to fill. A
// reallocation keeps the current candles.
TTimedHLOC* TTimedHLOCArray::GrowBack(std::size_t Count) {
  const std::size_t at = size();
  if (fCapacity - fEnd < Count)
    Reallocate(at + Count, at, at, {});
  else
    fEnd += Count;
  return fBuf + fBegin + at;
}

// --- merging ---------------------------------------------------------------------------

std::span<const TTimedHLOC> AscendingRows(TChartInterval Interval, std::span<const TTimedHLOC> Rows,
                                          std::vector<TTimedHLOC>& Scratch) {
  // Makes rows usable for merging: strictly ascending by period, with the later row winning within
  // a period. The returned span is Rows itself when they already qualify, otherwise it points into
  // Scratch, which must outlive it.
  std::size_t i = 1;
  if (!Rows.empty()) {
    std::int64_t previous = CandlePeriod(Interval, Rows[0].Time);
    for (; i < Rows.size(); ++i) {
      const std::int64_t p = CandlePeriod(Interval, Rows[i].Time);
      if (p <= previous) break;
      previous = p;
    }
  }
  // Empty or single rows, and rows already strictly ascending, are returned as they stand without
  // copying.
  if (i >= Rows.size()) return Rows;
  // Example with periods 1, 2, 2, 1, 3: the prefix 1, 2 is copied, the second 2 replaces the last
  // entry, the late 1 is dropped, and 3 is appended.
  Scratch.assign(Rows.begin(), Rows.begin() + static_cast<std::ptrdiff_t>(i));
  std::int64_t last = CandlePeriod(Interval, Scratch.back().Time);
  for (; i < Rows.size(); ++i) {
    const std::int64_t p = CandlePeriod(Interval, Rows[i].Time);
    if (p > last) {
      Scratch.push_back(Rows[i]);
      last = p;
    } else if (p == last) {
      Scratch.back() = Rows[i];
    }
  }
  return Scratch;
}

// Array must already be strictly ascending by period, and Rows as well (AscendingRows provides
// this). Only the held candles whose periods fall within the rows' range [firstP, lastP] are
// touched.
void MergeCandles(TTimedHLOCArray& Array, TChartInterval Interval,
                  std::span<const TTimedHLOC> Rows) {
  if (Rows.empty()) return;
  const auto held = Array.Span();
  const std::int64_t firstP = CandlePeriod(Interval, Rows.front().Time);
  const std::int64_t lastP = CandlePeriod(Interval, Rows.back().Time);
  auto byPeriodBelow = [Interval](const TTimedHLOC& c, std::int64_t p) {
    return CandlePeriod(Interval, c.Time) < p;
  };
  auto byPeriodAbove = [Interval](std::int64_t p, const TTimedHLOC& c) {
    return p < CandlePeriod(Interval, c.Time);
  };
  // Appending and prepending, the common cases, need no search of the whole.
  std::size_t lo, hi;
  // Rows newer than every held candle go to the end and rows older than all of them go to the
  // front, each with an empty range to replace.
  if (held.empty() || CandlePeriod(Interval, held.back().Time) < firstP) {
    lo = hi = held.size();
  } else if (CandlePeriod(Interval, held.front().Time) > lastP) {
    lo = hi = 0;
  } else {
    // Otherwise lo is the first held candle whose period is firstP or later, and hi is one past
    // the last whose period is lastP or earlier.
    lo = static_cast<std::size_t>(
        std::lower_bound(held.begin(), held.end(), firstP, byPeriodBelow) - held.begin());
    hi = static_cast<std::size_t>(std::upper_bound(held.begin() + static_cast<std::ptrdiff_t>(lo),
                                                   held.end(), lastP, byPeriodAbove) -
                                  held.begin());
  }
  // When every held candle in the overlap has its period among the rows, the
  // rows are the merged block as they stand.
  std::size_t r = 0;
  // Walks both sequences once. Any held candle in the range whose period is not among the rows
  // forces a real merge, because replacing the range would lose it.
  bool covered = true;
  for (std::size_t h = lo; h < hi; ++h) {
    const std::int64_t hp = CandlePeriod(Interval, held[h].Time);
    while (r < Rows.size() && CandlePeriod(Interval, Rows[r].Time) < hp) ++r;
    if (r == Rows.size() || CandlePeriod(Interval, Rows[r].Time) != hp) {
      covered = false;
      break;
    }
  }
  if (covered) {
    Array.Replace(lo, hi, Rows);
    return;
  }
  // A two-way merge by period: a held candle whose period matches a row is skipped, so the row
  // replaces it.
  std::vector<TTimedHLOC> block;
  block.reserve(Rows.size() + (hi - lo));
  std::size_t h = lo;
  r = 0;
  while (h < hi || r < Rows.size()) {
    if (r == Rows.size()) {
      block.push_back(held[h++]);
    } else if (h == hi) {
      block.push_back(Rows[r++]);
    } else {
      const std::int64_t hp = CandlePeriod(Interval, held[h].Time);
      const std::int64_t rp = CandlePeriod(Interval, Rows[r].Time);
      if (rp < hp) {
        block.push_back(Rows[r++]);
      } else if (rp == hp) {
        block.push_back(Rows[r++]);
        ++h;
      } else {
        block.push_back(held[h++]);
      }
    }
  }
  Array.Replace(lo, hi, block);
}

// Adds a page of newer candles. Rows older than the newest held candle's period are dropped, while
// a row of that same period replaces it. On an empty array LastDateTime marks the newest time, and
// if that is not a valid time nothing is dropped. Returns the net growth of the array.
std::size_t ApplyNewerPage(TTimedHLOCArray& Array, TChartInterval Interval, double LastDateTime,
                           std::span<const TTimedHLOC> Rows) {
  std::vector<TTimedHLOC> scratch;
  auto rows = AscendingRows(Interval, Rows, scratch);
  const double newest = Array.empty() ? LastDateTime : Array.back().Time;
  const std::int64_t newestP = IsValidCandleTime(newest) ? CandlePeriod(Interval, newest)
                                                         : std::numeric_limits<std::int64_t>::min();
  std::size_t skip = 0;
  while (skip < rows.size() && CandlePeriod(Interval, rows[skip].Time) < newestP) ++skip;
  rows = rows.subspan(skip);
  const std::size_t before = Array.size();
  MergeCandles(Array, Interval, rows);
  return Array.size() - before;
}

// Older pages are merged without dropping anything, so their rows may land anywhere in the array.
void ApplyPreviousPage(TTimedHLOCArray& Array, TChartInterval Interval,
                       std::span<const TTimedHLOC> Rows) {
  std::vector<TTimedHLOC> scratch;
  MergeCandles(Array, Interval, AscendingRows(Interval, Rows, scratch));
}

// Drops candles older than the newest candle's time minus the interval's depth, and returns how
// many were dropped. Example: depth 7 and newest time 100 give limit 93, so a candle at exactly 93
// stays.
std::size_t TrimToDepth(TTimedHLOCArray& Array, TChartInterval Interval) {
  if (Array.empty() || ChartDepth(Interval) <= 0) return 0;
  const double limit = Array.back().Time - ChartDepth(Interval);
  // Also returns early when limit is NaN, because the comparison is then false.
  if (!(Array.front().Time < limit)) return 0;
  const auto held = Array.Span();
  const auto first = std::lower_bound(held.begin(), held.end(), limit,
                                      [](const TTimedHLOC& c, double t) { return c.Time < t; });
  const auto count = static_cast<std::size_t>(first - held.begin());
  Array.DropFront(count);
  return count;
}

// Recomputes each candle's Value as Volume times PriceValue.
void TranslateVolumes(std::span<TTimedHLOC> Candles, double PriceValue) noexcept {
  for (TTimedHLOC& c : Candles) c.Value = c.Volume * PriceValue;
}

// Changes only a vtNone method to vtFO. A non-finite price marks the method vtError, and every
// later call then returns false because the method is no longer vtNone. Returns true only when the
// candles were translated.
bool UpdateVolumeCalcMethod(TVolumeTranslationMethod& Method, double& StoredPriceValue,
                            TVolumeTranslationMethod NewMethod, double PriceValue,
                            std::span<TTimedHLOC> Candles) noexcept {
  if (NewMethod != TVolumeTranslationMethod::vtFO || Method != TVolumeTranslationMethod::vtNone)
    return false;
  // Without this check a NaN or infinite price would be written into every candle's Value.
  if (!std::isfinite(PriceValue)) {
    Method = TVolumeTranslationMethod::vtError;
    return false;
  }
  StoredPriceValue = PriceValue;
  TranslateVolumes(Candles, PriceValue);
  Method = TVolumeTranslationMethod::vtFO;
  return true;
}

// --- pages -----------------------------------------------------------------------------

bool CheckCandleColumns(TJsonValue Columns, bool RequireEnd, TCandleColumns& Found,
                        std::string& Missing) {
  // Finds the column index of each known name. Open, close, high, low and value are required, and
  // end only when RequireEnd is set; Missing receives the text for NoColumnsError. A columns block
  // that is not an array, or a name that is not a string, reports "everything".
  Found = {};
  if (!Columns.IsArray()) {
    Missing = "everything";
    return false;
  }
  Found.Count = Columns.Size();
  // A slot is filled only while it is still negative, so the first column of a repeated name wins.
  auto take = [](int& slot, std::size_t i) {
    if (slot < 0) slot = static_cast<int>(i);
  };
  for (std::size_t i = 0; i < Found.Count; ++i) {
    const auto name = Columns.At(i).String();
    if (!name) {
      Missing = "everything";
      return false;
    }
    // Only ASCII letters are folded, so any other character must match exactly.
    std::string lower(*name);
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower == "open")
      take(Found.Open, i);
    else if (lower == "close")
      take(Found.Close, i);
    else if (lower == "high")
      take(Found.High, i);
    else if (lower == "low")
      take(Found.Low, i);
    else if (lower == "volume")
      take(Found.Volume, i);
    else if (lower == "value")
      take(Found.Value, i);
    else if (lower == "end")
      take(Found.TimeEnd, i);
  }
  if (Found.Open < 0 || Found.Close < 0 || Found.High < 0 || Found.Low < 0 || Found.Value < 0) {
    Missing = "some column of HLOC";
    return false;
  }
  if (RequireEnd && Found.TimeEnd < 0) {
    Missing = "time";
    return false;
  }
  return true;
}

// Example: Missing "time" gives "No columns in metadata (time is absent)\r\n" followed by the
// previous error text.
std::string NoColumnsError(std::string_view Missing, std::string_view PreviousError) {
  std::string text = "No columns in metadata (";
  text += Missing;
  text += " is absent)\r\n";
  text += PreviousError;
  return text;
}

// Builds one candle from a row, or nullopt when any needed cell is absent, not a finite number, or
// (for the time) not a parseable, valid "end" time.
std::optional<TTimedHLOC> NodeToHLOC(TJsonValue Row, const TCandleColumns& Columns,
                                     const TCandleRowContext& Context) {
  if (!Row.IsArray() || Columns.TimeEnd < 0) return std::nullopt;
  const std::size_t n = Row.Size();
  // A price column must be present in the row and hold a finite number.
  auto price = [&](int i) -> std::optional<double> {
    if (i < 0 || static_cast<std::size_t>(i) >= n) return std::nullopt;
    auto v = Row.At(static_cast<std::size_t>(i)).Double();
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
  };
  // Volume and value may be missing: a column that is not in the metadata, or a JSON null cell,
  // counts as 0. An index beyond the row still fails.
  auto amount = [&](int i) -> std::optional<double> {
    if (i < 0) return 0.0;
    if (static_cast<std::size_t>(i) >= n) return std::nullopt;
    const TJsonValue cell = Row.At(static_cast<std::size_t>(i));
    if (cell.IsNull()) return 0.0;
    return price(i);
  };
  TTimedHLOC c{};
  const auto open = price(Columns.Open), close = price(Columns.Close), high = price(Columns.High),
             low = price(Columns.Low);
  const auto value = amount(Columns.Value), volume = amount(Columns.Volume);
  if (!open || !close || !high || !low || !value || !volume) return std::nullopt;
  if (static_cast<std::size_t>(Columns.TimeEnd) >= n) return std::nullopt;
  const auto end = Row.At(static_cast<std::size_t>(Columns.TimeEnd)).String();
  double time = 0;
  if (!end || !TryParseQDSDateTime(*end, time) || !IsValidCandleTime(time)) return std::nullopt;
  c.Time = time;
  c.Open = *open;
  c.Close = *close;
  c.High = *high;
  c.Low = *low;
  c.Qty = 0;
  // Without a volume column the value cell is the single amount: it fills Volume for keys whose
  // GetFOorCMKey is set and Value for the others.
  if (Columns.Volume < 0) {
    (Context.FOorCMKey ? c.Volume : c.Value) = *value;
  } else {
    c.Volume = *volume;
    if (!Context.FOorCMKey) c.Value = *value;
  }
  // Under vtFO, Value is always volume times price, whatever the row said.
  if (Context.Method == TVolumeTranslationMethod::vtFO) c.Value = c.Volume * Context.PriceValue;
  return c;
}

// Stops at the first row that cannot be read and returns false. Candles then holds only the rows
// before it.
bool ReadCandleRows(TJsonValue Rows, const TCandleColumns& Columns,
                    const TCandleRowContext& Context, std::vector<TTimedHLOC>& Candles) {
  Candles.clear();
  if (!Rows.IsArray()) return false;
  const std::size_t n = Rows.Size();
  Candles.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto c = NodeToHLOC(Rows.At(i), Columns, Context);
    // Callers that ignore the result still get the rows read so far; ApplyCandlePage counts them
    // in Taken.
    if (!c) return false;
    Candles.push_back(*c);
  }
  return true;
}

// Reads one page into the array and reports rows, candles taken, candles added and the next
// "start". Columns are (re)checked only on a first page from the web; other pages use the indexes
// already in Columns.
TCandlePageResult ApplyCandlePage(TTimedHLOCArray& Array, TChartInterval Interval,
                                  const IDocKeeper& Doc, bool FirstPage, bool Previous,
                                  double LastDateTime, int Start, TCandleColumns& Columns,
                                  const TCandleRowContext& Context) {
  TCandlePageResult result;
  result.NextStart = Start;
  const bool fromWeb = Doc.getFeedingSource() == TFeedingSource::xsWeb;
  if (FirstPage && fromWeb) {
    const TJsonValue cols = Doc.getBlock0Cols();
    if (!cols.Exists()) {
      // A web first page without a columns block is marked not Ok, but its rows are still applied
      // with the columns already known. Missing stays empty, so Parse records no error for it.
      result.Ok = false;  // no columns: rows are still read with what is known
    } else if (!CheckCandleColumns(cols, true, Columns, result.Missing)) {
      result.Ok = false;
      return result;
    }
  }
  const TJsonValue rows = Doc.getBlock0Rows();
  result.Rows = rows.IsArray() ? rows.Size() : 0;
  // An empty page adds nothing; pages not from the web reset the start to 0.
  if (result.Rows == 0) {
    if (!fromWeb) result.NextStart = 0;
    return result;
  }
  std::vector<TTimedHLOC> candles;
  // The result is not checked: every row read before a bad one is still applied.
  ReadCandleRows(rows, Columns, Context, candles);
  result.Taken = candles.size();
  const std::size_t before = Array.size();
  if (Previous)
    ApplyPreviousPage(Array, Interval, candles);
  else
    ApplyNewerPage(Array, Interval, LastDateTime, candles);
  result.Added = Array.size() - before;
  // A web page of R rows moves the start on by R - 1, clamped so the int cannot overflow. Example:
  // start 0 and 500 rows give 499. A single-row page leaves the start where it was.
  if (!fromWeb)
    result.NextStart = 0;
  else if (result.Rows > 1)
    result.NextStart =
        Start +
        static_cast<int>(std::min<std::size_t>(
            result.Rows - 1, static_cast<std::size_t>(std::numeric_limits<int>::max() - Start)));
  return result;
}

// --- "from" ----------------------------------------------------------------------------

double BeginningFromBorders(const TChartLoadState& State, bool Previous,
                            bool& PreviousCandlesAvailable) {
  // Chooses the first day to request when no candle decides it, and whether older candles may
  // exist. The result is floored and clamped to [0, MaxCandleTime - 1].
  const bool intraday = IsIntradayInterval(State.Interval);
  // Example: a depth of 7 with MaxDeltaOverrideTimes 2 asks 21 days back for an older page.
  const double depth = ChartDepth(State.Interval) *
                       (Previous ? static_cast<double>(State.MaxDeltaOverrideTimes) + 1 : 1.0);
  double result;
  if (State.BordersBegin && std::isfinite(*State.BordersBegin)) {
    const double b = *State.BordersBegin;
    // Non-intraday charts start at the begin border and never offer older candles.
    if (!intraday) {
      PreviousCandlesAvailable = false;
      result = b;
    } else {
      // Intraday charts start one depth before the end border when the borders span more than that
      // depth, and only then are older candles available.
      PreviousCandlesAvailable =
          State.BordersEnd && std::isfinite(*State.BordersEnd) && *State.BordersEnd - b > depth;
      result = PreviousCandlesAvailable ? *State.BordersEnd - depth : b;
    }
  } else {
    // Without a begin border, intraday charts always report older candles. "Now not after last"
    // also holds when either time is NaN, since the comparison is then false.
    PreviousCandlesAvailable = intraday;
    const bool notAfterLast = !(State.Now > State.LastDateTime);
    if (Previous && notAfterLast)
      result = std::floor(State.LastDateTime - depth);
    else if (!Previous && notAfterLast)
      result = std::floor(State.LastDateTime);
    else
      result = std::floor(State.Now - depth);
  }
  // A NaN or negative start becomes 0, the first valid candle time.
  if (!std::isfinite(result) || result < 0) return 0;
  return std::floor(std::min(result, MaxCandleTime - 1));
}

// The moment from which the next request starts. Without a valid newest candle it falls back to
// the borders, as for older candles.
double ChartFromMoment(const TChartLoadState& State, std::optional<double> NewestCandleTime,
                       bool& PreviousCandlesAvailable) {
  if (!NewestCandleTime || !IsValidCandleTime(*NewestCandleTime))
    return BeginningFromBorders(State, true, PreviousCandlesAvailable);
  const double length = IntervalLength(State.Interval);
  // Non-intraday charts ask again from one interval before the newest candle and leave
  // PreviousCandlesAvailable as it was.
  if (!IsIntradayInterval(State.Interval)) return *NewestCandleTime - length;
  // Intraday charts go back 1.5 intervals and report older candles when there is no begin border,
  // or when the begin border lies further back than the scaled depth.
  const double v = *NewestCandleTime - 1.5 * length;
  if (!State.BordersBegin)
    PreviousCandlesAvailable = true;
  else
    PreviousCandlesAvailable =
        (v - *State.BordersBegin) >
        (static_cast<double>(State.MaxDeltaOverrideTimes) + 1) * ChartDepth(State.Interval);
  return v;
}

// Example for 15 minutes: 0.51 days is 44,064,000 ms, which gives 48 whole 900,000 ms steps, so
// the request reads 0.5 days. Non-intraday charts round down to the day. Invalid moments become 0.
std::string FormatChartFrom(TChartInterval Interval, double Moment) {
  if (!IsValidCandleTime(Moment)) Moment = 0;
  const std::int64_t ms = ToMs(Moment);
  if (!IsIntradayInterval(Interval))
    return FormatQDSDateTime(static_cast<double>(FloorDiv(ms, MsPerDay)));
  const std::int64_t grid = IntervalSeconds(Interval) * 1000;
  return FormatQDSDateTime(static_cast<double>(FloorDiv(ms, grid) * grid) /
                           static_cast<double>(MsPerDay));
}

// --- the cache record ------------------------------------------------------------------

void WriteCandleRecord(TQDSStream& Stream, const TCandleRecordHeader& Header,
                       std::span<const TTimedHLOC> Candles) {
  // Layout: a has-metadata byte (0 or 1), then count (u32), interval (u8), first and last times
  // (double), method (u8), price value (double), the raw candles and, from WriteCandleCache, the
  // metadata document. Without metadata only the zero byte is written.
  WriteU8(Stream, Header.HasMetadata ? 1 : 0);
  if (!Header.HasMetadata) return;
  // The count is stored in 32 bits, so a larger array cannot be written.
  if (Candles.size() > std::numeric_limits<std::uint32_t>::max())
    throw EQDSException("Too many candles for the cache record");
  WriteU32(Stream, static_cast<std::uint32_t>(Candles.size()));
  WriteU8(Stream, static_cast<std::uint8_t>(Header.Interval));
  WriteDouble(Stream, Header.FirstDateTime);
  WriteDouble(Stream, Header.LastDateTime);
  WriteU8(Stream, static_cast<std::uint8_t>(Header.Method));
  WriteDouble(Stream, Header.PriceValue);
  if (!Candles.empty()) Stream.Write(Candles.data(), Candles.size() * sizeof(TTimedHLOC));
}

namespace {

// 1 + 4 + 1 + 8 + 8 + 1 + 8 = 31 bytes, in the order WriteCandleRecord writes them.
constexpr std::size_t kRecordHeaderBytes = 31;  // has-metadata byte to price value

// The fields before the candles. Returns false for a bad field; Count is the
// number of candles that follow (0 without metadata).
bool ReadCandleRecordHeader(TQDSStream& Stream, TCandleRecordHeader& Header, std::uint32_t& Count) {
  // Outputs are cleared first, so a rejected header never leaves part of itself behind.
  Header = {};
  Count = 0;
  const std::uint8_t has = ReadU8(Stream);
  // A has-metadata byte other than 0 or 1 means damage. With 0, the record holds nothing after it.
  if (has > 1) return false;
  if (has == 0) return true;
  TCandleRecordHeader h;
  h.HasMetadata = true;
  const std::uint32_t count = ReadU32(Stream);
  const std::uint8_t interval = ReadU8(Stream);
  // Intervals, times, method and price are all range-checked, so the enum casts below are only
  // made from known values.
  if (interval >= ChartIntervalCount) return false;
  h.Interval = static_cast<TChartInterval>(interval);
  h.FirstDateTime = ReadDouble(Stream);
  h.LastDateTime = ReadDouble(Stream);
  if (!IsValidCandleTime(h.FirstDateTime) || !IsValidCandleTime(h.LastDateTime)) return false;
  const std::uint8_t method = ReadU8(Stream);
  if (method > static_cast<std::uint8_t>(TVolumeTranslationMethod::vtFO)) return false;
  h.Method = static_cast<TVolumeTranslationMethod>(method);
  h.PriceValue = ReadDouble(Stream);
  if (!std::isfinite(h.PriceValue)) return false;
  Header = h;
  Count = count;
  return true;
}

// Valid times in strictly ascending periods of the interval.
bool AscendingPeriods(TChartInterval Interval, const TTimedHLOC* Candles, std::size_t Count,
                      std::int64_t& Previous) noexcept {
  for (std::size_t i = 0; i < Count; ++i) {
    const double t = Candles[i].Time;
    if (!IsValidCandleTime(t)) return false;
    const std::int64_t p = CandlePeriod(Interval, t);
    if (p <= Previous) return false;
    Previous = p;
  }
  return true;
}

// Candles are moved and checked in pieces that stay in the processor's cache,
// so that they cross memory once.
constexpr std::size_t kPiece = 1024;

}  // namespace

// Reads a record from a stream into a fresh buffer. Any failure, including a stream exception,
// leaves the header reset and the array empty.
bool ReadCandleRecord(TQDSStream& Stream, TCandleRecordHeader& Header, TTimedHLOCArray& Candles) {
  Candles.Clear();
  try {
    TCandleRecordHeader h;
    std::uint32_t count = 0;
    if (!ReadCandleRecordHeader(Stream, h, count)) {
      Header = {};
      return false;
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sizeof(TTimedHLOC);
    // The count is checked against the bytes left before any allocation, so a damaged count cannot
    // request a huge buffer.
    if (bytes > Stream.Remaining()) {
      Header = {};
      return false;
    }
    if (count > 0) {
      // The candles are read straight into the array's new room, one piece at a time.
      TTimedHLOC* at = Candles.GrowBack(count);
      std::int64_t previous = std::numeric_limits<std::int64_t>::min();
      for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min<std::size_t>(kPiece, count - done);
        Stream.ReadExact(at + done, n * sizeof(TTimedHLOC));
        // The period check carries previous across pieces, so ordering is checked over the whole
        // record.
        if (!AscendingPeriods(h.Interval, at + done, n, previous)) {
          Candles.Clear();
          Header = {};
          return false;
        }
        done += n;
      }
    }
    Header = h;
    return true;
  } catch (const EQDSException&) {
    Candles.Clear();
    Header = {};
    return false;
  }
}

// Same record, read in place from its text: the candles are moved to the start of the text, which
// the array then adopts. The bytes after the candles (the metadata document) go to Rest.
bool ReadCandleRecord(std::string&& Bytes, TCandleRecordHeader& Header, TTimedHLOCArray& Candles,
                      std::string* Rest) {
  Candles.Clear();
  if (Rest != nullptr) Rest->clear();
  TCandleRecordHeader h;
  std::uint32_t count = 0;
  try {
    // Only the header bytes are parsed here; a shorter text makes the header read fail inside the
    // try block.
    TQDSMemoryStream head(Bytes.substr(0, kRecordHeaderBytes));
    if (!ReadCandleRecordHeader(head, h, count)) {
      Header = {};
      return false;
    }
  } catch (const EQDSException&) {
    Header = {};
    return false;
  }
  // Without metadata the header is the single byte, and count is 0.
  const std::size_t at = h.HasMetadata ? kRecordHeaderBytes : 1;
  // The count is checked against the bytes there are before anything moves.
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sizeof(TTimedHLOC);
  // Bytes.size() >= at holds here because the header was read from those bytes, so the subtraction
  // cannot wrap.
  if (bytes > Bytes.size() - at) {
    Header = {};
    return false;
  }
  const std::size_t end = at + static_cast<std::size_t>(bytes);
  // Rest is copied before the candles move and before Adopt takes the text. The moves only write
  // below the end of the candles, so the tail is intact either way.
  if (Rest != nullptr) Rest->assign(Bytes, end, std::string::npos);
  if (count > 0) {
    // The candles move to the start of the text, piece by piece (each piece
    // lands before the next one begins), and are checked while in the cache.
    char* base = Bytes.data();
    std::int64_t previous = std::numeric_limits<std::int64_t>::min();
    for (std::size_t done = 0; done < count;) {
      const std::size_t n = std::min<std::size_t>(kPiece, count - done);
      // Each destination lies before its source, so memmove copies the overlapping ranges
      // correctly, and every piece lands before the next one is read.
      std::memmove(base + done * sizeof(TTimedHLOC), base + at + done * sizeof(TTimedHLOC),
                   n * sizeof(TTimedHLOC));
      if (!AscendingPeriods(h.Interval, reinterpret_cast<const TTimedHLOC*>(base) + done, n,
                            previous)) {
        // Candles is still empty at this point (it was cleared at the start), so a rejected record
        // leaves only a partly shifted text, which is discarded.
        Header = {};
        return false;
      }
      done += n;
    }
    // The array takes the whole text: the candles are at its start and the rest is spare room.
    Candles.Adopt(std::move(Bytes), count);
  }
  Header = h;
  return true;
}

namespace {
// After the candles of a cache record: its metadata document (LoadMeta),
// then the newest cached time and the depth. A record whose document cannot
// be read is a miss as a whole.
template <typename Load>
bool FinishCandleCache(TCandleRecordHeader& Header, TTimedHLOCArray& Candles,
                       IDocKeeperPtr& MetaDoc, double& NewestCachedTime, Load&& LoadMeta) {
  // A record without metadata has no candles and succeeds as it is.
  if (!Header.HasMetadata) return true;
  try {
    // Any exception from loading the document counts as an unreadable document.
    MetaDoc = LoadMeta();
  } catch (const std::exception&) {
    MetaDoc.reset();
  }
  if (!MetaDoc) {
    Header = {};
    Candles.Clear();
    return false;
  }
  if (!Candles.empty()) {
    // The newest time is taken before trimming, which drops only the oldest candles anyway.
    NewestCachedTime = Candles.back().Time;
    TrimToDepth(Candles, Header.Interval);
  }
  return true;
}
}  // namespace

// The metadata document is read from the same stream, right after the candles.
bool ReadCandleCache(TQDSStream& Stream, TCandleRecordHeader& Header, TTimedHLOCArray& Candles,
                     IDocKeeperPtr& MetaDoc, double& NewestCachedTime) {
  MetaDoc.reset();
  NewestCachedTime = 0;
  if (!ReadCandleRecord(Stream, Header, Candles)) return false;
  return FinishCandleCache(Header, Candles, MetaDoc, NewestCachedTime,
                           [&] { return LoadDocument(nullptr, true, Stream, "candles"); });
}

// The metadata document is read from the bytes that followed the candles.
bool ReadCandleCache(std::string&& Bytes, TCandleRecordHeader& Header, TTimedHLOCArray& Candles,
                     IDocKeeperPtr& MetaDoc, double& NewestCachedTime) {
  MetaDoc.reset();
  NewestCachedTime = 0;
  std::string rest;
  if (!ReadCandleRecord(std::move(Bytes), Header, Candles, &rest)) return false;
  return FinishCandleCache(Header, Candles, MetaDoc, NewestCachedTime, [&] {
    TQDSMemoryStream doc(std::move(rest));
    return LoadDocument(nullptr, true, doc, "candles");
  });
}

// Whether the record carries metadata is decided here from the document, whatever the caller's
// header said. Without a JSON document only the zero byte is written, so no candles are stored.
void WriteCandleCache(TQDSStream& Stream, TCandleRecordHeader Header,
                      std::span<const TTimedHLOC> Candles, const IDocKeeper* MetaDoc) {
  Header.HasMetadata = MetaDoc != nullptr && MetaDoc->getJSON() != nullptr;
  WriteCandleRecord(Stream, Header, Candles);
  if (Header.HasMetadata) MetaDoc->Save(Stream);
}

}  // namespace tarvo

// --- candle views ------------------------------------------------------------------------

namespace tarvo {

// A null or out-of-range interval becomes ciDays, which keeps ChartDepth's unchecked index in
// range.
void TIntervSeccodeSpecificWebView::InitData(void* Data) {
  fInterval = Data ? *static_cast<const TChartInterval*>(Data) : TChartInterval::ciDays;
  if (static_cast<std::size_t>(fInterval) >= ChartIntervalCount) fInterval = TChartInterval::ciDays;
}

bool TIntervSeccodeSpecificWebView::AcceptableData(void* Data) const {
  return Data != nullptr && *static_cast<const TChartInterval*>(Data) == fInterval;
}

// One character per interval: 'a' plus the interval's number.
std::string TIntervSeccodeSpecificWebView::DataAsString() const {
  return std::string(1, static_cast<char>('a' + static_cast<int>(fInterval)));
}

TBaseChartWebView::TBaseChartWebView(TWebClient* Owner, void* Data, TSecKey* Key)
    : TIntervSeccodeSpecificWebView(Owner, Data, Key) {
  TBaseChartWebView::ResetProperties();
}

// Resets the loading stage and volume method and marks the view as loading in parts.
void TBaseChartWebView::ResetProperties() {
  TIntervSeccodeSpecificWebView::ResetProperties();
  const platform::ScopedLock hold(*this);
  fStage = TWebChartLivingStage::cwJustCreated;
  fVolumeTranslationMethod = TVolumeTranslationMethod::vtNone;
  TEntityOriginality o = EntityOriginality();
  o.Include(TEntityOriginalityItem::oPartialLoading);
  SetEntityOriginality(o);
}

// Collects what the "from" calculations need. Borders are read only when asked, because each one
// goes through the client.
TChartLoadState TBaseChartWebView::LoadState(bool WithBorders) {
  TChartLoadState s;
  s.Interval = fInterval;
  s.MaxDeltaOverrideTimes = fMaxDeltaOverrideTimes;
  s.LastDateTime = TSeccodeSpecificWebView::GetLastDateTime();
  s.Now = Owner() != nullptr ? Owner()->Now() : platform::Now();
  if (WithBorders) {
    s.BordersBegin = BordersTime("TBaseChartWebView.GetFrom", 0);
    s.BordersEnd = BordersTime("TBaseChartWebView.GetTill", 1);
  }
  return s;
}

// The key is read and used while the client's key lock is held. Borders given as a date-time or as
// a plain number are accepted; any other variant means unknown.
std::optional<double> TBaseChartWebView::BordersTime(const std::string& Reason, int Index) {
  auto* client = dynamic_cast<TWebClient*>(Owner());
  if (client == nullptr) return std::nullopt;
  // A view's key is detached under the key lock before the key goes.
  std::lock_guard keys(client->KeyGuard());
  TSecKey* key = GetSecKey();
  const TQDSVariant v = client->GetBorders(Reason, key, fInterval, Index);
  if (const auto* d = std::get_if<TQDSDateTime>(&v)) return d->value;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

// Runs the border calculation and records its answer about older candles as decided.
double TBaseChartWebView::GetBeginningFromBorders(bool /*Flag*/, bool Previous) {
  TChartLoadState s = LoadState(true);
  bool available = false;
  const double result = BeginningFromBorders(s, Previous, available);
  const platform::ScopedLock hold(*this);
  fPreviousCandlesAvailable = available;
  fPreviousCandlesDecided = true;
  return result;
}

// Resets the page start to 0 and takes the newest candle only when the candles did not just
// appear. A fresh view therefore falls back to the borders.
std::string TBaseChartWebView::GetFrom() {
  fStart = 0;
  std::optional<double> newest;
  {
    const platform::ScopedLock hold(*this);
    if (!fData.empty() && fStage != TWebChartLivingStage::cwJustCreated) newest = fData.back().Time;
  }
  // Borders are read outside the view's lock: their directory takes its own.
  const TChartLoadState s = LoadState(true);
  bool available = false;
  const double from = ChartFromMoment(s, newest, available);
  {
    const platform::ScopedLock hold(*this);
    // For non-intraday charts with a newest candle, ChartFromMoment does not decide availability,
    // so the earlier answer stands.
    if (!newest || IsIntradayInterval(fInterval)) fPreviousCandlesAvailable = available;
    fPreviousCandlesDecided = true;
  }
  return FormatChartFrom(fInterval, from);
}

// Applies one downloaded or cached page. First it adopts a vtFO volume method from the security's
// info entity, then it reads the rows, moves the "start" parameter forward and, on a first web
// page that names its columns, keeps the document as the metadata to cache.
bool TBaseChartWebView::Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) {
  TCachedWebView::Parse(Doc, Entry);
  auto* client = dynamic_cast<TWebClient*>(Owner());
  // The description's volume method, read under that view's lock.
  bool lookForMethod;
  {
    const platform::ScopedLock hold(*this);
    lookForMethod = fVolumeTranslationMethod == TVolumeTranslationMethod::vtNone;
  }
  // Locks are taken in the order key lock, entity list, info entity, then this view, matching the
  // order used elsewhere.
  if (lookForMethod && client != nullptr) {
    std::optional<std::pair<TVolumeTranslationMethod, double>> found;
    std::lock_guard keys(client->KeyGuard());
    if (TSecKey* key = GetSecKey()) {
      auto list = client->EntityList().Lock();
      for (TWebEntity* e : *list) {
        auto* info = dynamic_cast<TSecInfo*>(e);
        if (info == nullptr || info->State().Contains(TWebEntityState::wesDestroying)) continue;
        if (!info->SameKey(key)) continue;
        const platform::ScopedLock infoHold(*info);
        found.emplace(info->SupposedMethod(), info->PriceValue());
        break;
      }
    }
    // Only vtFO is adopted, and UpdateVolumeCalcMethod translates the candles already held.
    if (found && found->first == TVolumeTranslationMethod::vtFO) {
      const platform::ScopedLock hold(*this);
      UpdateVolumeCalcMethod(fVolumeTranslationMethod, fPriceValue, found->first, found->second,
                             fData.MutableSpan());
    }
  }
  if (!Doc) return false;
  // The key is read before the view's lock is taken: the main thread takes
  // the key lock first.
  TCandleRowContext context;
  {
    // The key lock is taken only when there is a client, since otherwise there is no lock to take.
    std::unique_lock<std::recursive_mutex> keys;
    if (client) keys = std::unique_lock(client->KeyGuard());
    const TSecKey* key = GetSecKey();
    context.FOorCMKey = key != nullptr && key->GetFOorCMKey();
  }
  const platform::ScopedLock hold(*this);
  context.Method = fVolumeTranslationMethod;
  context.PriceValue = fPriceValue;
  const bool fromWeb = Doc->getFeedingSource() == TFeedingSource::xsWeb;
  // Column indexes taken from the disk cache may be of an older layout of
  // the service: the first page from the web that names its columns is
  // checked as a first page.
  const bool firstPage =
      !fHasHeader || (fColumnsFromCache && fromWeb && Doc->getBlock0Cols().Exists());
  // While older candles are being loaded, pages merge as previous pages and are not trimmed
  // against the newest time.
  const bool previous = AlternativeLoadingProcess();
  const TCandlePageResult r = ApplyCandlePage(fData, fInterval, *Doc, firstPage, previous,
                                              GetLastDateTime(), fStart, fColumns, context);
  if (Entry != nullptr) Entry->RowCount = static_cast<int>(r.Rows);
  // Only a bad or missing column set produces an error. A web first page without any columns block
  // returns false silently.
  if (!r.Ok && !r.Missing.empty()) {
    SetLastError(TRequestMethod::mGet,
                 NoColumnsError(r.Missing, GetLastError(TRequestMethod::mGet)));
    return false;
  }
  // Only a newer page that added candles marks the first download.
  if (!previous && r.Added > 0) fStage = TWebChartLivingStage::cwDownloadedFirst;
  if (r.NextStart != fStart.load()) {
    fStart = r.NextStart;
    if (fromWeb) {
      if (TqdsURL* url = TCachedWebView::GetURL(TRequestMethod::mGet)) {
        TqdsURL::Lock();
        const platform::ScopeExit unlock([] { TqdsURL::Unlock(); });
        // Later pages are requested without metadata; their rows use the column indexes already
        // found.
        url->SetMeta(false);
        url->SetParam("start", TQDSVariant(std::to_string(r.NextStart)));
      }
    }
  }
  // The document is kept as the metadata to cache only from a web first page whose columns checked
  // out.
  if (r.Ok && firstPage && fromWeb) {
    fHasHeader = true;
    fColumnsFromCache = false;
    fMetaDoc = Doc;
    // fFirstDateTime is set once, from the oldest candle of the first page that has any.
    if (!fData.empty() && fFirstDateTime == 0) fFirstDateTime = fData.front().Time;
  }
  return r.Ok;
}

// Loads the view from a cache record. A damaged record, an unreadable metadata document or a
// record of another interval resets the view and reports a miss.
bool TBaseChartWebView::ReadCachedData(TCacheStream& Stream) {
  TCandleRecordHeader header;
  TTimedHLOCArray candles;
  IDocKeeperPtr meta;
  double newest = 0;
  bool ok = ReadCandleCache(Stream.TakeData(), header, candles, meta, newest);
  // A record of another interval is not this view's.
  if (ok && header.HasMetadata && header.Interval != fInterval) ok = false;
  if (!ok) {
    ResetProperties();
    const platform::ScopedLock hold(*this);
    fHasHeader = false;
    fMetaDoc.reset();
    fData.Clear();
    fFirstDateTime = fFlastCachedItemTime = 0;
    return false;
  }
  const platform::ScopedLock hold(*this);
  // A record without metadata carries no candles and leaves the view unchanged.
  if (!header.HasMetadata) return true;
  // The pages that follow come without metadata: their rows are read by the
  // column indexes of the kept document. A document that does not name them
  // leaves the header to the next first page, which is asked with metadata.
  TCandleColumns columns;
  std::string missing;
  // Without usable columns the cached candles are still loaded, but fHasHeader stays false, so the
  // next page is checked as a first page.
  fHasHeader = CheckCandleColumns(meta->getBlock0Cols(), true, columns, missing);
  fColumns = fHasHeader ? columns : TCandleColumns{};
  fColumnsFromCache = fHasHeader;
  fData = std::move(candles);
  fFirstDateTime = header.FirstDateTime;
  fLastDateTime = header.LastDateTime;
  fVolumeTranslationMethod = header.Method;
  fPriceValue = header.PriceValue;
  fFlastCachedItemTime = newest;
  fMetaDoc = meta;
  fStage = TWebChartLivingStage::cwLoadedFromCache;
  // Whether older candles exist is not in the record: it is decided again
  // from the borders (GetPreviousCandlesAvailable, GetFrom).
  fPreviousCandlesAvailable = false;
  fPreviousCandlesDecided = false;
  return true;
}

// Builds the whole record in memory, then writes it to the cache stream at once.
void TBaseChartWebView::SaveCachedData(TCacheStream& Stream) {
  const platform::ScopedLock hold(*this);
  TCandleRecordHeader header;
  header.Interval = fInterval;
  // Invalid times and a non-finite price are written as 0, because ReadCandleRecordHeader rejects
  // them and would make the whole record a miss.
  header.FirstDateTime = IsValidCandleTime(fFirstDateTime) ? fFirstDateTime : 0;
  header.LastDateTime = IsValidCandleTime(fLastDateTime) ? fLastDateTime : 0;
  header.Method = fVolumeTranslationMethod;
  header.PriceValue = std::isfinite(fPriceValue) ? fPriceValue : 0;
  TQDSMemoryStream bytes;
  WriteCandleCache(bytes, header, fData.Span(), fMetaDoc.get());
  Stream.Write(bytes.Bytes().data(), static_cast<std::int64_t>(bytes.Bytes().size()));
}

// Without a metadata document the record would carry no candles, so nothing is saved.
bool TBaseChartWebView::GetPreventSaving() const {
  if (TIntervSeccodeSpecificWebView::GetPreventSaving()) return true;
  return fMetaDoc == nullptr;
}

// Requests the key's borders on the main thread. Workers only look up an existing directory in
// GetBorders and never create one.
void TBaseChartWebView::OnEnqueuingToDownload(bool Interactive) {
  TIntervSeccodeSpecificWebView::OnEnqueuingToDownload(Interactive);
  // The borders come before the candles; the directory is made here, on the
  // main thread, so that workers find it.
  if (TSecKey* key = GetSecKey()) key->GetBorders("TBaseChartWebView.GetFrom");
  fPrecessorClasses.push_back(EntityClass<TChartBordersDirectory>);
}

void TBaseChartWebView::SequenceLoadingDone() {
  const platform::ScopedLock hold(*this);
  SetAlternativeLoadingProcess(false);
}

// GetFrom runs first, without the URL lock held; it also resets fStart to 0.
void TBaseChartWebView::RestartURL() {
  const std::string from = GetFrom();
  TqdsURL* url = TCachedWebView::GetURL(TRequestMethod::mGet);
  if (url == nullptr) return;
  TqdsURL::Lock();
  const platform::ScopeExit unlock([] { TqdsURL::Unlock(); });
  url->SetParam("from", TQDSVariant(from));
  url->SetParam("start", TQDSVariant(GetStart()));
}

void TBaseChartWebView::TranslateVolumes(TVolumeTranslationMethod Method, double PriceValue) {
  UpdateVolumeCalcMethodWith(Method, PriceValue);
}

void TBaseChartWebView::UpdateVolumeCalcMethodWith(TVolumeTranslationMethod Method,
                                                   double PriceValue) {
  if (Method != TVolumeTranslationMethod::vtFO) return;
  const platform::ScopedLock hold(*this);
  UpdateVolumeCalcMethod(fVolumeTranslationMethod, fPriceValue, Method, PriceValue,
                         fData.MutableSpan());
}

// Reloads the chart, either only older candles (with a larger depth multiplier) or everything from
// scratch. The running request is cancelled and this call waits until no worker processes the
// view, so no page lands in the middle of the reset.
void TBaseChartWebView::ForcedReload(bool PreviousCandlesOnly) {
  if (AlternativeLoadingProcess()) return;
  auto* client = dynamic_cast<TWebClient*>(Owner());
  if (client == nullptr) return;
  client->CancelJob(this, TRequestMethod::mGet);
  // A worker that holds the view may be sending to this thread.
  client->WaitPumping(
      [&] { return !client->IterateThreads(TThreadIterationReason::irCheckProcessing, this); });
  if (PreviousCandlesOnly) {
    const platform::ScopedLock hold(*this);
    ++fMaxDeltaOverrideTimes;
  } else {
    {
      const platform::ScopedLock hold(*this);
      fStage = TWebChartLivingStage::cwJustCreated;
      fHasHeader = false;
      fMetaDoc.reset();
      fFirstDateTime = 0;
      fData.Clear();
      fLastDateTime = 0;
      // The validators name pages of candles that are gone: a "not
      // modified" answer would leave the view empty.
      fModificationTimes.reset();
    }
    // The event tells listeners that the candles they saw are gone.
    RaiseEvent(TWebEventReason::wevSourceChange);
  }
  // The start is computed from the borders with the new multiplier, outside the view's lock.
  const double begin = GetBeginningFromBorders(false, PreviousCandlesOnly);
  {
    const platform::ScopedLock hold(*this);
    fStart = 0;
    TqdsURL* url = TCachedWebView::GetURL(TRequestMethod::mGet);
    TqdsURL::Lock();
    const platform::ScopeExit unlock([] { TqdsURL::Unlock(); });
    // A full reload asks for metadata again, because the header and the metadata document were
    // dropped.
    if (url != nullptr) {
      url->SetParam("start", TQDSVariant(std::string("0")));
      url->SetParam("from", TQDSVariant(FormatQDSDateTime(
                                IsIntradayInterval(fInterval) ? begin : std::floor(begin))));
      if (!PreviousCandlesOnly) url->SetMeta(true);
    }
    // With candles held, the following pages merge as older pages. An empty view loads as usual.
    if (PreviousCandlesOnly && !fData.empty()) SetAlternativeLoadingProcess(true);
  }
  client->AddDownloadJob(PreviousCandlesOnly ? "Loading prev. candles" : "Reload", this, true);
}

// Availability is decided lazily only for candles read from the disk cache. Any other stage, or an
// earlier decision, returns the stored answer, which is always false while older candles are
// loading.
bool TBaseChartWebView::GetPreviousCandlesAvailable() {
  std::optional<double> newest;
  {
    const platform::ScopedLock hold(*this);
    if (fPreviousCandlesDecided || fStage != TWebChartLivingStage::cwLoadedFromCache)
      return fPreviousCandlesAvailable && !AlternativeLoadingProcess();
    if (!fData.empty()) newest = fData.back().Time;
  }
  // Candles read from the disk cache, and no request made for them yet: the
  // borders decide as they will for that request (unknown borders leave
  // intraday charts with older candles to ask for). Borders are read outside
  // the view's lock: their directory takes its own.
  const TChartLoadState s = LoadState(true);
  bool available = false;
  ChartFromMoment(s, newest, available);
  const platform::ScopedLock hold(*this);
  // The answer is kept only when no other call decided it while the view's lock was released.
  if (!fPreviousCandlesDecided) {
    fPreviousCandlesAvailable = available;
    fPreviousCandlesDecided = true;
  }
  return fPreviousCandlesAvailable && !AlternativeLoadingProcess();
}

int TBaseChartWebView::GetRecCount() {
  const platform::ScopedLock hold(*this);
  return static_cast<int>(fData.size());
}

TVolumeTranslationMethod TBaseChartWebView::GetFlags() {
  const platform::ScopedLock hold(*this);
  return fVolumeTranslationMethod;
}

TWebChartLivingStage TBaseChartWebView::Stage() {
  const platform::ScopedLock hold(*this);
  return fStage;
}

// Returns a copy taken under the lock, so the caller never shares the array's storage.
std::vector<TTimedHLOC> TBaseChartWebView::Candles() {
  const platform::ScopedLock hold(*this);
  return {fData.Span().begin(), fData.Span().end()};
}

TChartWebView::TChartWebView(TWebClient* Owner, void* Data, TSecKey* Key)
    : TBaseChartWebView(Owner, Data, Key) {
  TChartWebView::ResetProperties();
}

// Board groups are offered only when the build enables them.
void TChartWebView::ResetProperties() {
  TBaseChartWebView::ResetProperties();
  if (USE_BOARDGROUPS) {
    TEntityOriginality o = EntityOriginality();
    o.Include(TEntityOriginalityItem::oSupportsBoardGroups);
    SetEntityOriginality(o);
  }
}

// The newest candle decides when there is one; otherwise the stored last time does.
double TChartWebView::GetLastDateTime() const {
  return fData.empty() ? fLastDateTime : fData.back().Time;
}

// --- the charts client -------------------------------------------------------------------

TChartWebView* TChartsWebClient::GetView(const std::string& Reason, TSecKey* Key,
                                         IQDSEventListener* Listener, TChartInterval Interval) {
  // The interval is part of the view's identity: AcceptableData compares it.
  return static_cast<TChartWebView*>(
      GetViewEx(Reason, Key, true, Listener, SecViewClassOf<TChartWebView>(), &Interval));
}

// The main thread may create the borders directory through the base client, while other threads
// only search the entity list for an existing one. An unknown key or a missing directory gives an
// empty variant.
TQDSVariant TChartsWebClient::GetBorders(const std::string& Reason, TSecKey* Key,
                                         TChartInterval Interval, int Index) {
  if (IsMainThread()) return TWebClient::GetBorders(Reason, Key, Interval, Index);
  // A worker only reads a directory that exists; it never makes one.
  if (Key == nullptr) return {};
  auto list = EntityList().Lock();
  for (TWebEntity* e : *list) {
    auto* borders = dynamic_cast<TChartBordersDirectory*>(e);
    if (borders == nullptr || borders->State().Contains(TWebEntityState::wesDestroying)) continue;
    if (!borders->SameKey(Key)) continue;
    return borders->GetTimes(Interval, Index);
  }
  return {};
}

std::unique_ptr<TqdsURL> TChartsWebClient::FindoutSecCodeSpecificURL(
    TWebEntity* View, const std::string& MarketName, const std::string& EngineName) {
  // Views that are not charts use the base client's URL.
  auto* chart = dynamic_cast<TBaseChartWebView*>(View);
  if (chart == nullptr) return TWebClient::FindoutSecCodeSpecificURL(View, MarketName, EngineName);
  TKeyAddressInputs inputs;
  if (!KeyInputsOf(chart, inputs)) return nullptr;
  const bool candles = dynamic_cast<TChartWebView*>(chart) != nullptr;
  // Board groups are used only for candle views that support them, whose key is not corrupt and
  // whose market names a board group.
  const bool groups =
      candles &&
      chart->EntityOriginality().Contains(TEntityOriginalityItem::oSupportsBoardGroups) &&
      inputs.State != TSecKeyState::sksCorrupt && !VarToStr(inputs.Market.BoardGroup).empty();
  // Candle views use the candles path and other chart views use the history path; "#" marks each
  // control filled in below.
  const std::string path =
      candles ? std::string("/qds/engines/#/markets/#/") + (groups ? "boardgroups/#" : "boards/#") +
                    "/securities/#/candles.ext"
              : std::string("/qds/history/engines/#/markets/#/boards/#/securities/#.ext");
  std::unique_ptr<TqdsURL> url;
  {
    // The URL is produced while the client's last configuration is locked, and only if that
    // configuration is a TQDSConfig.
    const platform::ScopedLock hold(LastConfig());
    const auto* config = dynamic_cast<const TQDSConfig*>(&LastConfig());
    if (config == nullptr) return nullptr;
    url = config->ProduceURL(path, chart->Version());
  }
  url->SetCtrl(ctrlEngines, EngineName);
  url->SetCtrl(ctrlMarkets, MarketName);
  if (groups)
    url->SetCtrl(ctrlBoardGroups, VarToStr(inputs.Market.BoardGroup));
  else
    url->SetCtrl(ctrlBoards, inputs.Board);
  url->SetCtrl(ctrlSecurities, inputs.Code);
  // The first request asks for metadata, which supplies the column names for later pages.
  url->SetMeta(true);
  std::string from;
  // Only candle views send an interval and a "from". GetFrom also resets the start to 0 before
  // GetStart is read.
  if (candles) {
    url->SetParam("interval", TQDSVariant(chart->GetInterval()));
    from = chart->GetFrom();
    url->SetParam("from", TQDSVariant(from));
  }
  url->SetParam("start", TQDSVariant(chart->GetStart()));
  return url;
}

}  // namespace tarvo
