// Feeding the chart: normalisation, merging by time, store growth, the time
// flags and their index, and the min/max summary of the prices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "charts/BandedChart.h"
#include "charts/tests/ChartFixture.h"

using namespace tarvo::charts;
using tarvo::platform::DecodeDateTime;
using tarvo::platform::EncodeDate;
using tarvo::platform::EncodeTime;

namespace {

// --- TSeriesMinMax ---------------------------------------------------------------------

bool BruteRange(const std::vector<double>& v, int lo, int hi, double& mn, double& mx) {
  bool any = false;
  for (int i = std::max(lo, 0); i <= std::min<int>(hi, static_cast<int>(v.size()) - 1); ++i) {
    const double x = v[static_cast<std::size_t>(i)];
    if (x == 0 || std::isnan(x)) continue;
    mn = any ? std::min(mn, x) : x;
    mx = any ? std::max(mx, x) : x;
    any = true;
  }
  return any;
}

TEST(SeriesMinMax, AgreesWithBruteForceUnderEveryChange) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> value(-1000, 1000);
  std::uniform_int_distribution<int> op(0, 9), gap(0, 7);
  auto next = [&] {
    const int g = gap(rng);
    return g == 0 ? 0.0 : g == 1 ? std::nan("") : value(rng);
  };
  TSeriesMinMax s;
  std::vector<double> ref;
  for (int step = 0; step < 3000; ++step) {
    const int n = static_cast<int>(ref.size());
    switch (op(rng)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const double x = next();
        s.Append(x);
        ref.push_back(x);
        break;
      }
      case 4:
        if (n > 0) {
          const int i = static_cast<int>(rng() % static_cast<unsigned>(n));
          const double x = next();
          s.Set(i, x);
          ref[static_cast<std::size_t>(i)] = x;
        }
        break;
      case 5: {
        const int i = static_cast<int>(rng() % static_cast<unsigned>(n + 1));
        std::vector<double> block(rng() % 40);
        for (double& x : block) x = next();
        s.Insert(i, block);
        ref.insert(ref.begin() + i, block.begin(), block.end());
        break;
      }
      case 6:
        if (n > 0 && rng() % 8 == 0) {
          const int keep = static_cast<int>(rng() % static_cast<unsigned>(n));
          s.Truncate(keep);
          ref.resize(static_cast<std::size_t>(keep));
        }
        break;
      default:
        break;
    }
    ASSERT_EQ(s.Count(), static_cast<int>(ref.size()));
    for (int q = 0; q < 4; ++q) {
      const int m = static_cast<int>(ref.size()) + 4;
      int lo = static_cast<int>(rng() % static_cast<unsigned>(m)) - 2;
      int hi = static_cast<int>(rng() % static_cast<unsigned>(m)) - 2;
      if (lo > hi && rng() % 4 != 0) std::swap(lo, hi);
      double a = 7, b = 7, c = 7, d = 7;
      const bool got = s.Range(lo, hi, a, b);
      ASSERT_EQ(got, BruteRange(ref, lo, hi, c, d)) << lo << ".." << hi;
      if (got) {
        ASSERT_EQ(a, c);
        ASSERT_EQ(b, d);
      } else {
        ASSERT_EQ(a, 7);  // untouched
      }
    }
  }
  // A whole-series assignment of a million values, queried at the ends.
  std::vector<double> big(1000000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<double>(i % 1000) + 1;
  big[654321] = -5;
  s.Assign(big);
  double a = 0, b = 0;
  ASSERT_TRUE(s.Range(17, 999990, a, b));
  EXPECT_EQ(a, -5);
  EXPECT_EQ(b, 1000);
  ASSERT_TRUE(s.Range(654322, 654330, a, b));
  EXPECT_EQ(a, 323);
  // Changes deep inside and at the end of the large series, then ranges of
  // every length up to the whole series against the values themselves.
  for (int step = 0; step < 40; ++step) {
    const int i = step % 4 == 3 ? static_cast<int>(big.size()) - 1
                                : static_cast<int>(rng() % static_cast<unsigned>(big.size()));
    const double x = step % 5 == 0 ? 0.0 : value(rng) * 10;
    s.Set(i, x);
    big[static_cast<std::size_t>(i)] = x;
    if (step % 8 == 0) {
      s.Append(-20000 - step);
      big.push_back(-20000 - step);
    }
    const int n = static_cast<int>(big.size());
    const int len =
        step == 0 ? n : 1 + static_cast<int>(rng() % static_cast<unsigned>(n >> (step % 20)));
    const int lo = static_cast<int>(rng() % static_cast<unsigned>(n - len + 1));
    double c = 0, d = 0;
    ASSERT_EQ(s.Range(lo, lo + len - 1, a, b), BruteRange(big, lo, lo + len - 1, c, d));
    ASSERT_EQ(a, c) << lo << " + " << len;
    ASSERT_EQ(b, d) << lo << " + " << len;
  }
}

// --- feeding ----------------------------------------------------------------------------

TDateTime Minute(int n) {
  return EncodeDate(2021, 6, 14) + n / 1440.0;
}

std::vector<TTimePrice> Items(std::initializer_list<double> minutes) {
  std::vector<TTimePrice> v;
  for (double m : minutes) v.push_back({EncodeDate(2021, 6, 14) + m / 1440.0, m * 10});
  return v;
}

std::vector<double> MinutesOf(const TCustomTimeBandChart& c) {
  std::vector<double> v;
  for (int i = 0; i < c.ItemCount(); ++i)
    v.push_back(std::round((c.GetTimeItems(i) - EncodeDate(2021, 6, 14)) * 1440 * 10) / 10);
  return v;
}

class ChartFeed : public tarvo::charts::testing::ChartFixture {};

TEST_F(ChartFeed, FillNormalisesStartAndCount) {
  const auto data = Items({1, 2, 3, 4, 5});
  struct Case {
    int start, count;
    std::vector<double> minutes;
  };
  const Case cases[] = {
      {0, -1, {1, 2, 3, 4, 5}}, {-1, 2, {1, 2}}, {7, 3, {1, 2, 3}},
      {2, -1, {3, 4, 5}},       {3, 10, {4, 5}}, {4, 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.start << "," << k.count);
    chart->Fill(data, k.start, k.count);
    EXPECT_EQ(MinutesOf(*chart), k.minutes);
    EXPECT_EQ(chart->ItemCapacity(), (static_cast<int>(k.minutes.size()) / 16 + 1) * 16);
  }
}

TEST_F(ChartFeed, FeedAppendsReplacesTheSameMillisecondAndGrowsBy16) {
  chart->Feed(Minute(0), 1.0);
  EXPECT_EQ(chart->ItemCapacity(), 16);
  // 0.4 ms later is the same millisecond: the last item is replaced.
  chart->Feed(Minute(0) + 0.0004 / 86400, 2.0);
  ASSERT_EQ(chart->ItemCount(), 1);
  EXPECT_EQ(chart->Item(0).Price, 2.0);
  for (int n = 2; n <= 40; ++n) {
    chart->Feed(Minute(n), n);
    ASSERT_EQ(chart->ItemCount(), n);
    EXPECT_EQ(chart->ItemCapacity(), ((n - 1) / 16 + 1) * 16) << n;
  }
  // A replacement refreshes the ranges without a new layout.
  ranges.clear();
  axisWidthCalls = 0;
  chart->Feed(Minute(40), 99.0);
  EXPECT_EQ(chart->ItemCount(), 40);
  EXPECT_FALSE(ranges.empty());
  EXPECT_EQ(axisWidthCalls, 0);
  Extended mn = 0, mx = 0;
  ASSERT_TRUE(chart->PriceRange(0, 39, mn, mx));
  EXPECT_EQ(mx, 99.0L);
}

TEST_F(ChartFeed, BlocksMergeByTime) {
  struct Case {
    const char* name;
    std::vector<TTimePrice> before, block;
    std::vector<double> after;
  };
  const Case cases[] = {
      {"prepended block", Items({10, 11, 12}), Items({5, 6}), {5, 6, 10, 11, 12}},
      {"inserted item", Items({10, 11, 12, 13}), Items({11.5}), {10, 11, 11.5, 12, 13}},
      {"block over the tail", Items({10, 11, 12}), Items({11, 12, 13, 14}), {10, 11, 12, 13, 14}},
      {"interleaved", Items({10, 12, 14}), Items({9, 11, 12, 15}), {9, 10, 11, 12, 14, 15}},
      {"appended", Items({10}), Items({11, 12}), {10, 11, 12}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    chart->Fill(k.before);
    chart->Feed(k.block);
    EXPECT_EQ(MinutesOf(*chart), k.after);
    // Every item carries the price of its newest source.
    for (int i = 0; i < chart->ItemCount(); ++i)
      EXPECT_NEAR(chart->Item(i).Price, MinutesOf(*chart)[static_cast<std::size_t>(i)] * 10, 1e-6);
    Extended mn = 0, mx = 0;
    ASSERT_TRUE(chart->PriceRange(0, chart->ItemCount() - 1, mn, mx));
    EXPECT_NEAR(static_cast<double>(mn), k.after.front() * 10, 1e-6);
    EXPECT_NEAR(static_cast<double>(mx), k.after.back() * 10, 1e-6);
  }

  // A single earlier item is merged in the same way, never appended out of
  // order; a same-time item inside the series replaces it.
  chart->Fill(Items({10, 11, 12}));
  chart->Feed(Minute(0) + 10.5 / 1440.0, 105.0);
  EXPECT_EQ(MinutesOf(*chart), (std::vector<double>{10, 10.5, 11, 12}));
  chart->Feed(Minute(11), 1.5);
  EXPECT_EQ(chart->ItemCount(), 4);
  EXPECT_EQ(chart->Item(2).Price, 1.5);
}

TEST_F(ChartFeed, BadItemsAreRefusedAndChangeNothing) {
  chart->Fill(Items({10, 11, 12}));
  const std::vector<std::vector<TTimePrice>> bad = {
      Items({5, 4}),                                   // out of order
      Items({5, 5}),                                   // twice the same time
      {{std::nan(""), 1.0}},                           // no time
      {{std::numeric_limits<double>::infinity(), 1}},  // beyond every date
  };
  for (const auto& block : bad) {
    EXPECT_THROW(chart->Feed(block), EChartError);
    EXPECT_THROW(chart->Fill(block), EChartError);
    EXPECT_EQ(MinutesOf(*chart), (std::vector<double>{10, 11, 12}));
  }
  EXPECT_THROW(chart->Feed(std::nan(""), 1.0), EChartError);
  EXPECT_EQ(chart->ItemCount(), 3);
}

// --- time flags ---------------------------------------------------------------------------

// The flag rule walked literally over the whole series: a new day sets 3; a
// new (year, month) 8, a new year 16; more than seven days after the week
// start 4, the week start then becoming the Sunday on or before the item.
std::vector<int> WalkFlags(const std::vector<TDateTime>& times) {
  std::vector<int> flags;
  double prevDate = -1e9, weekStart = -1e9;
  int prevYear = 0, prevMonth = 0;
  for (TDateTime t : times) {
    const auto c = DecodeDateTime(t);
    const double date = EncodeDate(c.year, c.month, c.day);
    int f = 0;
    if (date != prevDate) {
      if (c.year != prevYear || c.month != prevMonth) f |= 8;
      if (c.year != prevYear) f |= 16;
      if (t - weekStart > 7) {
        f |= 4;
        weekStart = date - (c.dayOfWeek - 1);
      }
      f |= 3;
      prevDate = date;
      prevYear = c.year;
      prevMonth = c.month;
    }
    flags.push_back(f);
  }
  return flags;
}

std::vector<TDateTime> TimesOf(const TCustomTimeBandChart& c) {
  std::vector<TDateTime> v;
  for (int i = 0; i < c.ItemCount(); ++i) v.push_back(c.GetTimeItems(i));
  return v;
}

void ExpectFlags(const TCustomTimeBandChart& c) {
  const auto times = TimesOf(c);
  const auto expected = WalkFlags(times);
  const int grid = c.TimeGrid();
  for (std::size_t i = 0; i < times.size(); ++i) {
    int e = expected[i];
    if (grid >= 0 &&
        AlignDateTime(TimeGridScale[static_cast<std::size_t>(grid)], times[i]) == times[i])
      e |= 1;
    ASSERT_EQ(c.TimePoints(static_cast<int>(i)), e)
        << "item " << i << " " << tarvo::platform::FormatDateTime("yyyy-mm-dd hh:nn", times[i]);
  }
  // The index finds the same items as a scan.
  for (std::uint8_t mask : {1, 2, 4, 8, 16, 12, 31}) {
    int expect = static_cast<int>(times.size());
    for (int from = static_cast<int>(times.size()); from >= 0; --from) {
      if (from < static_cast<int>(times.size()) && (c.TimePoints(from) & mask)) expect = from;
      ASSERT_EQ(c.NextTimePoint(from, mask), expect) << "mask " << int(mask) << " from " << from;
    }
  }
}

TEST_F(ChartFeed, FirstItemAndMonthGaps) {
  chart->Feed(EncodeDate(2021, 1, 5) + EncodeTime(10, 0, 0, 0), 1);
  EXPECT_EQ(chart->TimePoints(0), 31);
  // Over a month later with a larger day of month: still a new month.
  chart->Feed(EncodeDate(2021, 2, 10) + EncodeTime(10, 0, 0, 0), 1);
  EXPECT_EQ(chart->TimePoints(1) & (tpMonth | tpYear), tpMonth);
  // A year later on a later day: a new year and month.
  chart->Feed(EncodeDate(2022, 3, 11) + EncodeTime(10, 0, 0, 0), 1);
  EXPECT_EQ(chart->TimePoints(2) & (tpMonth | tpYear), tpMonth | tpYear);
  // The same day: nothing.
  chart->Feed(EncodeDate(2022, 3, 11) + EncodeTime(10, 5, 0, 0), 1);
  EXPECT_EQ(chart->TimePoints(3) & ~tpGrid, 0);
  ExpectFlags(*chart);
}

TEST_F(ChartFeed, IncrementalFlagsMatchALiteralWalk) {
  std::mt19937 rng(5);
  // Five-minute items with gaps of minutes to months, fed in pieces: appends,
  // blocks over the tail, and blocks merged into the middle.
  std::vector<TTimePrice> all;
  TDateTime t = EncodeDate(2019, 12, 20) + EncodeTime(9, 0, 0, 0);
  for (int i = 0; i < 6000; ++i) {
    const unsigned r = rng() % 1000;
    const int minutes = r < 900   ? 5
                        : r < 980 ? 5 * (1 + static_cast<int>(rng() % 300))
                                  : 5 * (1 + static_cast<int>(rng() % 20000));
    t = EncodeDate(2000, 1, 1) +
        std::round((t - EncodeDate(2000, 1, 1)) * 288 + minutes / 5.0) / 288;
    all.push_back({t, 1.0 + i});
  }
  chart->SetTimeStep(tsM05);
  std::vector<bool> fed(all.size(), false);
  // The first third in time order, item by item.
  for (std::size_t i = 0; i < 2000; i += 2) {
    chart->Feed(all[i].Time, all[i].Price);
    fed[i] = true;
  }
  ExpectFlags(*chart);
  // Blocks of every other item merged into the middle, then the rest as
  // blocks over the tail.
  for (std::size_t i = 1; i < 2000; i += 50) {
    std::vector<TTimePrice> block;
    for (std::size_t j = i; j < std::min<std::size_t>(i + 50, 2000); j += 2)
      block.push_back(all[j]);
    chart->Feed(block);
  }
  ExpectFlags(*chart);
  for (std::size_t i = 1990; i < all.size(); i += 300) {
    const std::size_t end = std::min(all.size(), i + 310);
    chart->Feed(std::span<const TTimePrice>(all).subspan(i, end - i));
  }
  ASSERT_EQ(chart->ItemCount(), static_cast<int>(all.size()));
  const int grid = chart->TimeGrid();
  EXPECT_GE(grid, 0);
  ExpectFlags(*chart);
  // A different grid needs no item work and still agrees.
  chart->SetItemSize(64);
  EXPECT_NE(chart->TimeGrid(), grid);
  ExpectFlags(*chart);
}

}  // namespace
