// Time steps, grids and date-time alignment of the chart.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "charts/BandedChart.h"
#include "charts/BandedChartInternal.h"

using namespace tarvo::charts;
using tarvo::platform::EncodeDate;
using tarvo::platform::EncodeTime;
using tarvo::platform::FormatDateTime;

namespace {

// Builds a time from civil fields through the platform encoder; the omitted hour, minute, second
// and millisecond default to zero, so At(2021, 6, 15) is midnight.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return tarvo::platform::EncodeDateTime({y, mo, d, h, mi, s, ms});
}

// Comparing these strings instead of raw doubles makes equality exact to the millisecond and
// prints readable times when a case fails.
std::string Text(TDateTime t) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t);
}

// Pins enumeration ordinals, record sizes and entries of the step and grid tables, so a reordered
// enumerator or a changed field fails here first.
TEST(ChartTime, EnumerationsKeepTheirOrdinalsAndRecordsTheirSizes) {
  EXPECT_EQ(baFixedBelow, 4);
  EXPECT_EQ(alRight, 1);
  EXPECT_EQ(aoFreeScale, 2);
  EXPECT_EQ(coReserved0, 6);
  EXPECT_EQ(zdSmaller, 1);
  EXPECT_EQ(dRullerRightBound, 4);
  EXPECT_EQ(tsMN1, 9);
  EXPECT_EQ(sizeof(TTimePrice), 16u);
  EXPECT_EQ(sizeof(TDateTimeAlign), 4u);
  EXPECT_EQ(TimeStepInfo[tsH04].Grid, 8);
  EXPECT_EQ(TimeStepInfo[tsW01].Kind, u'W');
  EXPECT_EQ(std::u16string(TimeStepInfo[tsMN1].Name), u"MN");
  EXPECT_EQ(TimeGridScale[12].Method, u'M');
  EXPECT_EQ(TimeGridScale[12].Factor, 4);
}

TEST(ChartTime, AlignDateTimeTakesTheStartOfTheInterval) {
  struct Case {
    const char* name;
    TDateTimeAlign align;
    TDateTime in, out;
  };
  // Intervals count from fixed starts. Four-month blocks begin in January, May and September, so
  // June 15 falls to May 1. Weeks begin on Monday, so 2021-01-01, a Friday, falls to 2020-12-28.
  // Two-week blocks put 2021-01-13 on 2021-01-04.
  const Case cases[] = {
      // One millisecond below a boundary belongs to the boundary, two do not.
      {"15 min, 1 ms short", {u'N', 15}, At(2021, 6, 15, 10, 44, 59, 999), At(2021, 6, 15, 10, 45)},
      {"15 min, 2 ms short", {u'N', 15}, At(2021, 6, 15, 10, 44, 59, 998), At(2021, 6, 15, 10, 30)},
      {"4 months", {u'M', 4}, At(2021, 6, 15), At(2021, 5, 1)},
      {"4 months, January", {u'M', 4}, At(2021, 1, 31, 23), At(2021, 1, 1)},
      {"a day", {u'D', 1}, At(2021, 6, 15, 13), At(2021, 6, 15)},
      {"a Sunday to a week", {u'W', 1}, At(2021, 6, 20, 18), At(2021, 6, 14)},
      {"a Monday to a week", {u'W', 1}, At(2021, 6, 14), At(2021, 6, 14)},
      {"new year's day in ISO week 53", {u'W', 1}, At(2021, 1, 1), At(2020, 12, 28)},
      {"two weeks", {u'W', 2}, At(2021, 1, 13), At(2021, 1, 4)},
      {"4 hours", {u'H', 4}, At(2021, 6, 15, 15, 59), At(2021, 6, 15, 12)},
      {"10 seconds", {u'S', 10}, At(2021, 6, 15, 15, 59, 39, 500), At(2021, 6, 15, 15, 59, 30)},
      {"unknown method keeps the fields",
       {u'X', 1},
       At(2021, 6, 15, 1, 2, 3, 400),
       At(2021, 6, 15, 1, 2, 3)},
      {"one millisecond to midnight rolls the day",
       {u'D', 1},
       At(2021, 12, 31, 23, 59, 59, 999),
       At(2022, 1, 1)},
      {"before 1899-12-30", {u'H', 1}, At(1850, 3, 1, 7, 30), At(1850, 3, 1, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(AlignDateTime(c.align, c.in)), Text(c.out));
  }
}

TEST(ChartTime, ShiftDateTimeMovesByCalendarStepsAndAligns) {
  struct Case {
    const char* name;
    TDateTimeAlign align;
    TDateTime in;
    int count;
    TDateTime out;
  };
  // The time is moved by count units and then aligned. January 31 plus one month lands on February
  // 1, and 2020-03-31 12:00 minus 13 months lands on 2019-02-01, the start of the shifted month. A
  // method outside the table only aligns, which drops the milliseconds.
  const Case cases[] = {
      {"month end into February", {u'M', 1}, At(2021, 1, 31), 1, At(2021, 2, 1)},
      {"month end back a year", {u'M', 1}, At(2020, 3, 31, 12), -13, At(2019, 2, 1)},
      {"4 months over the year", {u'M', 4}, At(2021, 9, 1), 1, At(2022, 1, 1)},
      {"day over a month end", {u'D', 1}, At(2021, 2, 28, 12), 1, At(2021, 3, 1)},
      {"leap day", {u'D', 1}, At(2020, 2, 28), 1, At(2020, 2, 29)},
      {"five minutes over midnight", {u'N', 5}, At(2021, 12, 31, 23, 57), 1, At(2022, 1, 1)},
      {"a week to the Monday", {u'W', 1}, At(2021, 6, 16), 1, At(2021, 6, 21)},
      {"unknown method only aligns",
       {u'Q', 1},
       At(2021, 6, 16, 1, 2, 3, 4),
       5,
       At(2021, 6, 16, 1, 2, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(ShiftDateTime(c.align, c.in, c.count)), Text(c.out));
  }
  // Results past the last date that can be represented throw EDateTimeError. This holds for a
  // month step out of December 9999 and for a 65535-day step taken a million times.
  EXPECT_THROW(ShiftDateTime({u'M', 1}, At(9999, 12, 1), 1), tarvo::platform::EDateTimeError);
  EXPECT_THROW(ShiftDateTime({u'D', 65535}, At(2000, 1, 1), 1000000),
               tarvo::platform::EDateTimeError);
}

// The table is indexed [time step][grid], and each entry counts the items of that step that fill
// one grid interval. Five-minute items on the week grid give 7 × 288 = 2016. Days on the
// four-month grid give 31 + 29 + 31 + 30 = 121, since 2000 is a leap year.
TEST(ChartTime, GridCountsHoldTheItemsOfOneGridInterval) {
  const auto& c = TCustomTimeBandChart::TimeGridScaleCounts();
  EXPECT_EQ(c[tsM01][0], 5);      // 5 minutes of 1-minute items
  EXPECT_EQ(c[tsH01][4], 1);      // an hour of hours
  EXPECT_EQ(c[tsD01][11], 31);    // January 2000 in days
  EXPECT_EQ(c[tsM05][10], 2016);  // a week of 5 minutes
  EXPECT_EQ(c[tsD01][12], 121);   // January to April 2000, a leap year
  EXPECT_EQ(c[tsW01][11], 6);     // Mondays up to the first past February 1
  EXPECT_EQ(c[tsMN1][10], 2);
  // Every count is the first n that reaches the next grid line, checked by
  // walking.
  for (int s = 0; s < kTimeStepCount; ++s)
    for (int g = 0; g < kTimeGridCount; ++g) {
      // t0 is the grid line at or before 2000-01-01 and t1 is the next one. n must be the smallest
      // count of item steps from t0 that reaches t1, with 1e-9 of slack for rounding in the day
      // fractions.
      const TDateTime t0 = AlignDateTime(TimeGridScale[g], At(2000, 1, 1));
      const TDateTime t1 = ShiftDateTime(TimeGridScale[g], t0, 1);
      const int n = c[s][g];
      ASSERT_GE(n, 1);
      EXPECT_GE(ShiftDateTime(TimeStepInfo[s].Item, t0, n), t1 - 1e-9) << s << "," << g;
      if (n > 1) {
        EXPECT_LT(ShiftDateTime(TimeStepInfo[s].Item, t0, n - 1), t1 - 1e-9) << s << "," << g;
      }
    }
}

TEST(ChartTime, GridMembershipAgreesWithAlignment) {
  // Items on random five-minute, hour, day and odd times: an item lies on a
  // grid exactly when aligning it to the grid gives it back.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> day(0, 3000), minute(0, 1439), kind(0, 3), ms(0, 59999);
  for (int i = 0; i < 4000; ++i) {
    // Day numbers run from 36000 over 3000 days, about eight years. The four kinds give midnight,
    // a five-minute mark, a whole minute, or any millisecond within a minute.
    const long long d = 36000 + day(rng);
    long long msOfDay = 0;
    switch (kind(rng)) {
      case 0:
        msOfDay = 0;
        break;
      case 1:
        msOfDay = 300000LL * (minute(rng) / 5);
        break;
      case 2:
        msOfDay = 60000LL * minute(rng);
        break;
      default:
        msOfDay = 60000LL * minute(rng) + ms(rng);
        break;
    }
    // The instant is built once as a 64-bit millisecond count, so the civil split given to OnGrid
    // and the TDateTime given to AlignDateTime describe the same moment. The result is then
    // compared in milliseconds, not doubles.
    const std::int64_t total = d * detail::kMsPerDay + msOfDay;
    const TDateTime t = detail::FromMs(total);
    const detail::Civil c = detail::Split(total);
    for (int g = 0; g < kTimeGridCount; ++g)
      ASSERT_EQ(detail::OnGrid(TimeGridScale[g], c),
                detail::ToMs(AlignDateTime(TimeGridScale[g], t)) == total)
          << Text(t) << " grid " << g;
  }
}

// NaN, a value far above any date and one far below are each refused by both functions with
// EDateTimeError.
TEST(ChartTime, InvalidDateTimesAreRefused) {
  for (double bad : {std::nan(""), 1e300, -1e9}) {
    EXPECT_THROW(AlignDateTime({u'D', 1}, bad), tarvo::platform::EDateTimeError);
    EXPECT_THROW(ShiftDateTime({u'N', 5}, bad, 1), tarvo::platform::EDateTimeError);
  }
}

}  // namespace
