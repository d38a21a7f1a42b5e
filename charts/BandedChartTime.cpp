// Time steps, time grids and date-time alignment.
#include <algorithm>
#include <cmath>

#include "charts/BandedChart.h"
#include "charts/BandedChartInternal.h"

namespace tarvo::charts {

using platform::EDateTimeError;

const char* const kBandAlignNames[5] = {"baMain", "baAutoAbove", "baAutoBelow", "baFixedAbove",
                                        "baFixedBelow"};
const char* const kAxisLayoutNames[2] = {"alLeft", "alRight"};
const char* const kAxisOptionNames[3] = {"aoGrid", "aoStripes", "aoFreeScale"};
const char* const kChartOptionNames[7] = {"coCaption",  "coShowAxis",  "coShowGrid", "coShowTime",
                                          "coSkipDate", "coShowCross", "coReserved0"};
const char* const kTimeStepNames[kTimeStepCount] = {"tsM01", "tsM05", "tsM10", "tsM15", "tsM30",
                                                    "tsH01", "tsH04", "tsD01", "tsW01", "tsMN1"};

// For each time step, Item (its second field) is the alignment, a method letter and a factor, that
// GridCount shifts by.
const std::array<TTimeStepInfo, kTimeStepCount> TimeStepInfo = {{
    {u"M1", {u'N', 1}, 0, u'T'},
    {u"M5", {u'N', 5}, 2, u'T'},
    {u"M10", {u'N', 10}, 4, u'T'},
    {u"M15", {u'N', 15}, 4, u'T'},
    {u"M30", {u'N', 30}, 5, u'T'},
    {u"H1", {u'H', 1}, 6, u'T'},
    {u"H4", {u'H', 4}, 8, u'T'},
    {u"D1", {u'D', 1}, 10, u'D'},
    {u"W1", {u'W', 1}, 11, u'W'},
    {u"MN", {u'M', 1}, 12, u'M'},
}};

// The grid candidates, from finest to coarsest, each a method letter and a factor.
// TimeGridScaleCounts measures each one against every time step's item alignment.
const std::array<TDateTimeAlign, kTimeGridCount> TimeGridScale = {{
    {u'N', 5},
    {u'N', 10},
    {u'N', 20},
    {u'N', 30},
    {u'H', 1},
    {u'H', 2},
    {u'H', 4},
    {u'H', 6},
    {u'H', 12},
    {u'D', 1},
    {u'W', 1},
    {u'M', 1},
    {u'M', 4},
}};

namespace detail {

namespace {
// The valid span of date-times: 0001-01-01 to 9999-12-31 23:59:59.999.
constexpr double kFirst = -693593.0;
constexpr double kEnd = 2958466.0;

// This division rounds toward negative infinity. FloorDiv(-1, kMsPerDay) is -1 where plain / gives
// 0, so a time before day zero lands in the previous day with a non-negative remainder.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

bool ValidDateTime(TDateTime value) noexcept {
  // isfinite rejects NaN and infinities before the range is checked; the span is half-open, so
  // kEnd itself is invalid.
  return std::isfinite(value) && value >= kFirst && value < kEnd;
}

std::int64_t ToMs(TDateTime value) {
  if (!ValidDateTime(value)) throw EDateTimeError("Invalid date-time value");
  // Non-negative values are simply scaled and rounded to the nearest millisecond.
  if (value >= 0) return std::llround(value * static_cast<double>(kMsPerDay));
  const double whole = std::trunc(value);
  // For negative values the fraction counts forward from the day's midnight. For example, -1.25
  // gives whole -1 and fraction 0.25, so -86400000 + 21600000 = -64800000.
  const double fraction = whole - value;  // counts forwards from midnight
  return static_cast<std::int64_t>(whole) * kMsPerDay +
         std::llround(fraction * static_cast<double>(kMsPerDay));
}

TDateTime FromMs(std::int64_t ms) noexcept {
  // This undoes ToMs. FloorDiv gives the day and a non-negative remainder, and for negative days
  // the fraction is subtracted: -64800000 becomes day -1, fraction 0.25, result -1.25.
  const std::int64_t day = FloorDiv(ms, kMsPerDay);
  const double fraction = static_cast<double>(ms - day * kMsPerDay) / kMsPerDay;
  return day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
}

std::int64_t DayNumber(int year, int month, int day) noexcept {
  // kUnixDay moves platform::DaysFromCivil's count onto the day numbering that ToMs and Split use.
  return platform::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
         kUnixDay;
}

Civil Split(std::int64_t ms) noexcept {
  Civil c{};
  c.day = FloorDiv(ms, kMsPerDay);
  // FloorDiv keeps msOfDay in [0, kMsPerDay), even for negative ms.
  c.msOfDay = static_cast<std::int32_t>(ms - c.day * kMsPerDay);
  platform::CivilFromDays(c.day - kUnixDay, c.year, c.month, c.dayOfMonth);
  // 1899-12-30 was a Saturday (5 counting from Monday).
  c.isoDow = static_cast<int>(((c.day + 5) % 7 + 7) % 7);
  return c;
}

namespace {

// The Monday of ISO week 1 of the ISO year that holds the Monday mon.
void IsoWeek(std::int64_t day, int isoDow, std::int64_t& week1Monday, int& week) {
  // The week's Thursday (Monday + 3) decides the ISO year, and week 1 is the week that holds
  // January 4 of that year.
  const std::int64_t monday = day - isoDow;
  int y = 0, m = 0, d = 0;
  platform::CivilFromDays(monday + 3 - kUnixDay, y, m, d);  // the Thursday's year
  const std::int64_t jan4 = DayNumber(y, 1, 4);
  // January 4's weekday uses the same formula as Split, so week1Monday is the Monday on or before
  // it. For example, a Thursday (3) puts week 1 three days earlier.
  const int jan4Dow = static_cast<int>(((jan4 + 5) % 7 + 7) % 7);
  week1Monday = jan4 - jan4Dow;
  week = static_cast<int>((monday - week1Monday) / 7) + 1;
}

int FactorOf(TDateTimeAlign a) noexcept {
  // A factor of 0 is read as 1, so the divisions and modulos by the factor below never divide by
  // zero.
  return a.Factor == 0 ? 1 : a.Factor;
}

}  // namespace

bool OnGrid(TDateTimeAlign align, const Civil& c) noexcept {
  const int f = FactorOf(align);
  const std::int32_t t = c.msOfDay;
  // Each method demands an exact unit boundary and a unit count that is a multiple of the factor.
  // For example, 'N' with factor 15 accepts 10:45:00.000 but not 10:50 or 10:45:30.
  switch (align.Method) {
    case u'S':
      return t % 1000 == 0 && (t / 1000 % 60) % f == 0;
    case u'N':
      return t % 60000 == 0 && (t / 60000 % 60) % f == 0;
    case u'H':
      return t % 3600000 == 0 && (t / 3600000) % f == 0;
    case u'D':
      // Days and months count from 1, hence the -1: 'D' with factor 5 accepts days 1, 6, 11 and so
      // on of each month.
      return t == 0 && (c.dayOfMonth - 1) % f == 0;
    case u'W': {
      // A week point must be a Monday at midnight, and week numbers restart each ISO year, so 'W'
      // with factor 4 accepts weeks 1, 5, 9 and so on.
      if (t != 0 || c.isoDow != 0) return false;
      std::int64_t w1 = 0;
      int week = 0;
      IsoWeek(c.day, c.isoDow, w1, week);
      return (week - 1) % f == 0;
    }
    case u'M':
      return t == 0 && c.dayOfMonth == 1 && (c.month - 1) % f == 0;
    default:
      return true;  // only the milliseconds are dropped, and a grid item has none
  }
}

}  // namespace detail

using namespace detail;

TDateTime AlignDateTime(TDateTimeAlign Align, TDateTime DT) {
  // The value moves 1 ms later before it is floored, so a time 1 ms before a boundary aligns to
  // that boundary. For example, 10:14:59.999 with 'N' and factor 15 gives 10:15.
  const std::int64_t ms = ToMs(DT) + 1;
  const Civil c = Split(ms);
  const int f = FactorOf(Align);
  const std::int64_t dayMs = c.day * kMsPerDay;
  std::int64_t result = 0;
  switch (Align.Method) {
    case u'W': {
      std::int64_t w1 = 0;
      int week = 0;
      IsoWeek(c.day, c.isoDow, w1, week);
      // Rounds down to a multiple of f counted from week 1: f = 4 and week 7 give 4 * (6 / 4) + 1
      // = 5.
      week = f * ((week - 1) / f) + 1;
      result = (w1 + 7 * static_cast<std::int64_t>(week - 1)) * kMsPerDay;
      break;
    }
    case u'D':
      // The same rounding within the month: f = 5 and day 13 give 5 * (12 / 5) + 1 = 11.
      result = DayNumber(c.year, c.month, f * ((c.dayOfMonth - 1) / f) + 1) * kMsPerDay;
      break;
    case u'H': {
      const int hour = c.msOfDay / 3600000;
      // Hours are floored within the day: f = 4 turns 14:37 into 12:00.
      result = dayMs + static_cast<std::int64_t>(f * (hour / f)) * 3600000;
      break;
    }
    case u'M':
      // Months are floored within the year: f = 4 and month 7 give 4 * (6 / 4) + 1 = 5.
      result = DayNumber(c.year, f * ((c.month - 1) / f) + 1, 1) * kMsPerDay;
      break;
    case u'N': {
      const int hour = c.msOfDay / 3600000, minute = c.msOfDay / 60000 % 60;
      result = dayMs + static_cast<std::int64_t>(hour) * 3600000 +
               static_cast<std::int64_t>(f * (minute / f)) * 60000;
      break;
    }
    case u'S': {
      const int minutes = c.msOfDay / 60000, second = c.msOfDay / 1000 % 60;
      result = dayMs + static_cast<std::int64_t>(minutes) * 60000 +
               static_cast<std::int64_t>(f * (second / f)) * 1000;
      break;
    }
    default:
      // Any other method drops only the milliseconds, flooring toward negative infinity even for
      // negative ms.
      result = ms - ((ms % 1000) + 1000) % 1000;
      break;
  }
  return FromMs(result);
}

TDateTime ShiftDateTime(TDateTimeAlign Align, TDateTime DT, int Count) {
  // The step count is kept as a long double, so factor times Count cannot overflow an int.
  const long double steps = static_cast<long double>(FactorOf(Align)) * Count;
  long double unit = 0;  // milliseconds per step unit
  switch (Align.Method) {
    case u'S':
      unit = 1000;
      break;
    case u'N':
      unit = 60000;
      break;
    case u'H':
      unit = 3600000;
      break;
    case u'D':
      unit = kMsPerDay;
      break;
    case u'W':
      unit = 7.0L * kMsPerDay;
      break;
    case u'M': {
      const std::int64_t ms = ToMs(DT);
      const Civil c = Split(ms);
      const long double months = static_cast<long double>(c.year) * 12 + (c.month - 1) + steps;
      // Only years 1 through 9999, counted in months, are accepted; anything outside throws
      // EDateTimeError.
      if (months < 12 || months >= 10000.0L * 12) throw EDateTimeError("Invalid date-time value");
      const auto total = static_cast<std::int64_t>(months);
      const int year = static_cast<int>(total / 12), month = static_cast<int>(total % 12) + 1;
      // Months shift by the calendar, not by a fixed length. The day is clamped to the target
      // month's length (day 31 moved into a 30-day month becomes day 30), and the time of day is
      // kept.
      const int day = std::min(c.dayOfMonth, platform::DaysInMonth(year, month));
      return AlignDateTime(Align, FromMs(DayNumber(year, month, day) * kMsPerDay + c.msOfDay));
    }
    default:
      // An unknown method does not shift at all: Count is ignored and DT is only aligned.
      return AlignDateTime(Align, DT);
  }
  const long double shifted = static_cast<long double>(ToMs(DT)) + steps * unit;
  // The bounds are checked in milliseconds before converting to int64, so a shift past the valid
  // span throws instead of overflowing.
  if (!(shifted >= kFirst * kMsPerDay && shifted < kEnd * kMsPerDay))
    throw EDateTimeError("Invalid date-time value");
  // Every shift ends aligned, so shifting an unaligned time gives the aligned time of the shifted
  // moment.
  return AlignDateTime(Align, FromMs(static_cast<std::int64_t>(shifted)));
}

namespace {

// The smallest n >= 1 with ShiftDateTime(item, t0, n) >= t1: doubling until
// the shift passes t1, then halving the last interval.
std::int32_t GridCount(TDateTimeAlign grid, TDateTimeAlign item) {
  const TDateTime t0 = AlignDateTime(grid, platform::EncodeDate(2000, 1, 1));
  // t1 is the next grid point after a grid point t0 on a fixed reference date. For example, grid
  // 'H' 1 against item 'N' 5 needs 5n >= 60, which gives 12.
  const std::int64_t t1 = ToMs(ShiftDateTime(grid, t0, 1));
  auto reaches = [&](int n) { return ToMs(ShiftDateTime(item, t0, n)) >= t1; };
  int hi = 1;
  while (!reaches(hi)) hi *= 2;
  int lo = hi / 2;  // does not reach (or 0)
  // A binary search between lo (does not reach) and hi (reaches) leaves hi as the smallest
  // reaching n, since the shifts grow with n.
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    if (reaches(mid))
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

}  // namespace

const TCustomTimeBandChart::TGridCounts& TCustomTimeBandChart::TimeGridScaleCounts() {
  // The table holds kTimeStepCount × kTimeGridCount counts; C++ runs this initializer once, on the
  // first call, and every later call returns the same table.
  static const TGridCounts counts = [] {
    TGridCounts c{};
    for (int s = 0; s < kTimeStepCount; ++s)
      for (int g = 0; g < kTimeGridCount; ++g)
        c[s][g] = GridCount(TimeGridScale[g], TimeStepInfo[s].Item);
    return c;
  }();
  return counts;
}

TBufferKeeper& TCustomTimeBandChart::BufferKeeper() {
  // A single keeper, shared by every chart, is created on first use.
  static TBufferKeeper keeper;
  return keeper;
}

}  // namespace tarvo::charts
