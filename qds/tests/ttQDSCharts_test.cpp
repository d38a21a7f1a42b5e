/*
 * Unit tests for the candle-chart code: period bucketing of times, merging pages of candles into a
 * held TTimedHLOCArray from the newer and the older side, checking JSON column lists and reading
 * rows, volume and value translation, the chart start moment, the binary cache record and the
 * array container itself. Times are day counts held in doubles, so a second is 1/86400 and a
 * minute 1/1440. Small helpers build one-price candles and JSON pages. Property tests cut random
 * overlapping pages from a reference series, apply them in random order and require the result to
 * equal one full fetch of the rows covered.
 */
#include "qds/ttQDSCharts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tarvo {
namespace {

using CI = TChartInterval;

// Parses a date-time in the QDS text format into a day count; a parse failure is recorded as a
// non-fatal test failure and yields 0.
double At(const char* Text) {
  double t = 0;
  EXPECT_TRUE(TryParseQDSDateTime(Text, t)) << Text;
  return t;
}

// Builds a flat candle whose open, high, low and close all equal Close, with Value = Volume *
// Close, so Candle(t, 2, 5) carries value 10. Value-initialising with {} leaves every other field,
// such as Qty, at zero.
TTimedHLOC Candle(double Time, double Close, double Volume = 1) {
  TTimedHLOC c{};
  c.Time = Time;
  c.Open = c.High = c.Low = c.Close = Close;
  c.Volume = Volume;
  c.Value = Volume * Close;
  return c;
}

// Compares the whole object bytewise, so every field, including the time, must match bit for bit.
bool SameCandle(const TTimedHLOC& a, const TTimedHLOC& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Ascending with one candle per period.
::testing::AssertionResult Ordered(const TTimedHLOCArray& a, CI Interval) {
  // Uses >= rather than >, so two neighbouring candles that fall into the same period fail just as
  // a descending pair does.
  for (std::size_t i = 1; i < a.size(); ++i)
    if (CandlePeriod(Interval, a[i - 1].Time) >= CandlePeriod(Interval, a[i].Time))
      return ::testing::AssertionFailure() << "candles " << i - 1 << " and " << i;
  return ::testing::AssertionSuccess();
}

// Collects the close prices in order; since Candle sets every price to the close, this identifies
// which source row each held candle came from.
std::vector<double> Closes(const TTimedHLOCArray& a) {
  std::vector<double> out;
  for (const auto& c : a.Span()) out.push_back(c.Close);
  return out;
}

// Holds the parsed document so the JSON values returned by Columns and Rows stay valid for as long
// as the Page exists.
struct Page {
  std::unique_ptr<TJsonDocument> Doc;
  TJsonValue Columns() const { return Doc->Root().Member("candles").Member("columns"); }
  TJsonValue Rows() const { return Doc->Root().Member("candles").Member("data"); }
};

// Wraps the two fragments as {"candles":{"columns":...,"data":...}}, the shape that Columns and
// Rows navigate.
Page MakePage(const std::string& ColumnsJson, const std::string& RowsJson) {
  return {TJsonDocument::Parse("{\"candles\":{\"columns\":" + ColumnsJson +
                               ",\"data\":" + RowsJson + "}}")};
}

// The full column list, including both begin and end, in the order the test rows below are
// written.
const char* kColumns = R"(["open","close","high","low","value","volume","begin","end"])";

// --- periods -------------------------------------------------------------------------

TEST(CandlePeriodTest, CalendarMonthsQuartersAndWholeSeconds) {
  // Each case names two moments and whether CandlePeriod must put them into the same period of the
  // interval.
  struct Case {
    CI Interval;
    double A, B;
    bool Same;
  } cases[] = {
      // A 31-day bucket would join these two months.
      {CI::ciMonths, At("2024-01-31 23:59:59"), At("2024-02-29 23:59:59"), false},
      {CI::ciMonths, At("2024-02-01"), At("2024-02-29 23:59:59"), true},
      {CI::ciQuartal, At("2024-03-31 23:59:59"), At("2024-06-30 23:59:59"), false},
      {CI::ciQuartal, At("2024-04-01"), At("2024-06-30 23:59:59"), true},
      {CI::ciQuartal, At("2023-12-31"), At("2024-01-01"), false},
      // 00:05:00 built by adding doubles is in the 00:05 minute.
      {CI::ciMinutes, At("2024-01-01") + 5.0 / 1440, At("2024-01-01 00:05:59"), true},
      {CI::ciMinutes, At("2024-01-01") + 5.0 / 1440, At("2024-01-01 00:04:59"), false},
      {CI::ci15Minutes, At("2024-01-01 10:00:00"), At("2024-01-01 10:14:59"), true},
      {CI::ci15Minutes, At("2024-01-01 10:14:59"), At("2024-01-01 10:15:00"), false},
      {CI::ciHours, At("2024-01-01 10:59:59"), At("2024-01-01 10:00:00"), true},
      {CI::ciDays, At("2024-01-01 23:59:59"), At("2024-01-02"), false},
  };
  // The formatted times in the message show which pair broke when a case fails.
  for (const auto& c : cases)
    EXPECT_EQ(CandlePeriod(c.Interval, c.A) == CandlePeriod(c.Interval, c.B), c.Same)
        << FormatQDSDateTime(c.A) << " vs " << FormatQDSDateTime(c.B);
  // Period numbers must also increase across a year boundary, not merely differ.
  EXPECT_LT(CandlePeriod(CI::ciMonths, At("2023-12-31")),
            CandlePeriod(CI::ciMonths, At("2024-01-01")));
  // NaN, a huge value and a negative day count are all rejected as candle times, while an ordinary
  // date is accepted.
  EXPECT_FALSE(IsValidCandleTime(std::nan("")));
  EXPECT_FALSE(IsValidCandleTime(1e300));
  EXPECT_FALSE(IsValidCandleTime(-0.5));
  EXPECT_TRUE(IsValidCandleTime(At("2024-01-01")));
}

// --- pages ----------------------------------------------------------------------------

TEST(CandlePagesTest, NewerPageUpdatesNewestPeriodAndAppendsLaterOnes) {
  // The held candles are at 10:00 and 10:01; the last date-time passed below is 10:01:30, the
  // newest held time.
  TTimedHLOCArray a(std::vector<TTimedHLOC>{Candle(At("2024-01-02 10:00:59"), 1),
                                            Candle(At("2024-01-02 10:01:30"), 2)});
  // The page repeats the newest minute (now with a later trade), then goes on.
  const std::vector<TTimedHLOC> page = {
      Candle(At("2024-01-02 10:00:59"), 9), Candle(At("2024-01-02 10:01:59"), 3),
      Candle(At("2024-01-02 10:02:59"), 4), Candle(At("2024-01-02 10:03:59"), 5)};
  // The 10:00 row (close 9) lies before the period of the last date-time and is ignored; the 10:01
  // row replaces held close 2 with 3; rows for 10:02 and 10:03 are appended. The result counts
  // only appended candles, here 2.
  EXPECT_EQ(ApplyNewerPage(a, CI::ciMinutes, a.back().Time, page), 2u);
  EXPECT_EQ(Closes(a), (std::vector<double>{1, 3, 4, 5}));
  // The replaced candle takes the time of the page row as well as its prices.
  EXPECT_EQ(a[1].Time, At("2024-01-02 10:01:59"));
}

TEST(CandlePagesTest, NewerPageDropsRowsOutOfOrder) {
  // The page below goes 10:01, 10:03, 10:02, 10:04; the 10:02 row falls behind the already taken
  // 10:03 and is dropped, while 10:04 after it is still taken.
  TTimedHLOCArray a(std::vector<TTimedHLOC>{Candle(At("2024-01-02 10:00:59"), 1)});
  const std::vector<TTimedHLOC> page = {
      Candle(At("2024-01-02 10:01:59"), 2), Candle(At("2024-01-02 10:03:59"), 4),
      Candle(At("2024-01-02 10:02:59"), 3),  // earlier than the last row taken
      Candle(At("2024-01-02 10:04:59"), 5)};
  ApplyNewerPage(a, CI::ciMinutes, a.back().Time, page);
  EXPECT_TRUE(Ordered(a, CI::ciMinutes));
  EXPECT_EQ(Closes(a), (std::vector<double>{1, 2, 4, 5}));
  // Two rows of one minute: the later row is the candle.
  const std::vector<TTimedHLOC> twice = {Candle(At("2024-01-02 10:05:30"), 6),
                                         Candle(At("2024-01-02 10:05:59"), 7),
                                         Candle(At("2024-01-02 10:05:10"), 8)};
  // All three rows belong to minute 10:05; the last row in page order wins even though its time,
  // 10:05:10, is the earliest of the three, and only one candle is added.
  EXPECT_EQ(ApplyNewerPage(a, CI::ciMinutes, a.back().Time, twice), 1u);
  EXPECT_EQ(Closes(a), (std::vector<double>{1, 2, 4, 5, 8}));
  // A previous-candles page out of order keeps the held candles too.
  ApplyPreviousPage(a, CI::ciMinutes,
                    std::vector<TTimedHLOC>{Candle(At("2024-01-02 09:58:59"), 0),
                                            Candle(At("2024-01-02 10:03:59"), 40),
                                            Candle(At("2024-01-02 09:59:59"), 99)});
  EXPECT_TRUE(Ordered(a, CI::ciMinutes));
  // 09:58 (close 0) is prepended, the 10:03 row replaces close 4 with 40, and the trailing 09:59
  // row, out of order after 10:03, is dropped; every held candle survives.
  EXPECT_EQ(Closes(a), (std::vector<double>{0, 1, 2, 40, 5, 8}));
}

TEST(CandlePagesTest, NewerPageIntoEmptyArrayTakesTheLastDateTimesPeriod) {
  TTimedHLOCArray a;
  const std::vector<TTimedHLOC> page = {Candle(At("2024-01-02 09:59:59"), 1),
                                        Candle(At("2024-01-02 10:00:59"), 2),
                                        Candle(At("2024-01-02 10:01:59"), 3)};
  // The array is empty, so the last date-time 10:00:10 alone decides: the 09:59 row lies before
  // its minute and is skipped, leaving the 10:00 and 10:01 rows, two added.
  EXPECT_EQ(ApplyNewerPage(a, CI::ciMinutes, At("2024-01-02 10:00:10"), page), 2u);
  EXPECT_EQ(Closes(a), (std::vector<double>{2, 3}));
}

TEST(CandlePagesTest, PreviousPageReplacesOverlapAndKeepsTail) {
  // Held candles for minutes 10:10 to 10:19 with closes 10 to 19.
  std::vector<TTimedHLOC> held;
  for (int m = 10; m < 20; ++m) {
    char t[32];
    std::snprintf(t, sizeof t, "2024-01-02 10:%02d:59", m);
    held.push_back(Candle(At(t), m));
  }
  TTimedHLOCArray a(held);
  std::vector<TTimedHLOC> page;
  // The older page covers minutes 10:05 to 10:12 with closes 105 to 112, overlapping the held
  // 10:10 to 10:12.
  for (int m = 5; m < 13; ++m) {
    char t[32];
    std::snprintf(t, sizeof t, "2024-01-02 10:%02d:59", m);
    page.push_back(Candle(At(t), 100 + m));
  }
  ApplyPreviousPage(a, CI::ciMinutes, page);
  EXPECT_TRUE(Ordered(a, CI::ciMinutes));
  // The three overlapped minutes take the page's candles (110, 111, 112) and the held 10:13 to
  // 10:19 stay: 8 page candles plus 7 held ones, 15 in all.
  EXPECT_EQ(Closes(a), (std::vector<double>{105, 106, 107, 108, 109, 110, 111, 112, 13, 14, 15, 16,
                                            17, 18, 19}));
}

TEST(CandlePagesTest, PreviousPageWithHolesKeepsEveryHeldCandle) {
  // Held candles in minutes the page skips survive inside the overlap.
  TTimedHLOCArray a(std::vector<TTimedHLOC>{Candle(At("2024-01-02 10:01:59"), 1),
                                            Candle(At("2024-01-02 10:02:59"), 2),
                                            Candle(At("2024-01-02 10:05:59"), 5)});
  // Page minutes 10:00, 10:02 and 10:04 interleave with held 10:01, 10:02 and 10:05; only 10:02 is
  // shared and takes the page's close 12.
  ApplyPreviousPage(a, CI::ciMinutes,
                    std::vector<TTimedHLOC>{Candle(At("2024-01-02 10:00:59"), 10),
                                            Candle(At("2024-01-02 10:02:59"), 12),
                                            Candle(At("2024-01-02 10:04:59"), 14)});
  EXPECT_TRUE(Ordered(a, CI::ciMinutes));
  EXPECT_EQ(Closes(a), (std::vector<double>{10, 1, 12, 14, 5}));
}

TEST(CandlePagesTest, PreviousPageStopsAtUnreadableRowAndKeepsEveryHeldCandle) {
  TTimedHLOCArray a(std::vector<TTimedHLOC>{Candle(At("2024-01-02 10:02:59"), 2),
                                            Candle(At("2024-01-02 10:03:59"), 3),
                                            Candle(At("2024-01-02 10:04:59"), 4)});
  // The third row's end cannot be parsed, so reading halts there and the fourth row, although
  // valid, is never read.
  Page p = MakePage(kColumns, R"([
    [10,10,10,10,100,10,"2024-01-02 10:00:00","2024-01-02 10:00:59"],
    [12,12,12,12,120,10,"2024-01-02 10:02:00","2024-01-02 10:02:59"],
    [13,13,13,13,130,10,"2024-01-02 10:03:00","not a time"],
    [14,14,14,14,140,10,"2024-01-02 10:04:00","2024-01-02 10:04:59"]])");
  TCandleColumns cols;
  std::string missing;
  ASSERT_TRUE(CheckCandleColumns(p.Columns(), true, cols, missing));
  std::vector<TTimedHLOC> rows;
  // ReadCandleRows reports false for the page but keeps the rows read before the bad one, here the
  // 10:00 and 10:02 rows.
  EXPECT_FALSE(ReadCandleRows(p.Rows(), cols, {}, rows));
  ASSERT_EQ(rows.size(), 2u);
  ApplyPreviousPage(a, CI::ciMinutes, rows);
  // 10:00 is prepended, 10:02 takes close 12, and held 10:03 and 10:04 remain because the page
  // stopped before them.
  EXPECT_EQ(Closes(a), (std::vector<double>{10, 12, 3, 4}));
}

TEST(CandlePagesTest, JanuaryAndFebruaryMonthlyCandlesBothKept) {
  TTimedHLOCArray a;
  const std::vector<TTimedHLOC> page = {Candle(At("2024-01-31 23:59:59"), 1),
                                        Candle(At("2024-02-29 23:59:59"), 2)};
  // Last date-time 0 on an empty array takes every row; the two month-end times must fall into
  // separate calendar months.
  EXPECT_EQ(ApplyNewerPage(a, CI::ciMonths, 0, page), 2u);
  EXPECT_EQ(Closes(a), (std::vector<double>{1, 2}));
  // The next page repeats February: it is updated, January stays.
  const std::vector<TTimedHLOC> next = {Candle(At("2024-02-29 23:59:59"), 3),
                                        Candle(At("2024-03-31 23:59:59"), 4)};
  // With February as the last date-time, its row replaces close 2 with 3 and only March is added;
  // January before it is untouched.
  EXPECT_EQ(ApplyNewerPage(a, CI::ciMonths, a.back().Time, next), 1u);
  EXPECT_EQ(Closes(a), (std::vector<double>{1, 3, 4}));
}

TEST(CandleColumnsTest, CheckAndMissingTexts) {
  // Missing is the text expected in the failure report when Ok is false; RequireEnd says whether
  // an "end" column is demanded.
  struct Case {
    const char* Columns;
    bool RequireEnd;
    bool Ok;
    const char* Missing;
  } cases[] = {
      {R"(["open","close","high","low","value","volume","begin","end"])", true, true, ""},
      {R"(["OPEN","Close","high","low","value","end"])", true, true, ""},
      {R"(["open","close","high","low","value","begin"])", true, false, "time"},
      {R"(["open","close","high","low","value","begin"])", false, true, ""},
      {R"(["open","close","high","low","volume","end"])", true, false, "some column of HLOC"},
      // A name given twice does not stand in for a missing one.
      {R"(["open","open","close","high","low","end"])", true, false, "some column of HLOC"},
      {R"(["open",1,"high","low","value","end"])", true, false, "everything"},
      {R"({"open":1})", true, false, "everything"},
  };
  // The absent part is named inside the parentheses and the earlier text follows after a CR LF
  // pair.
  EXPECT_EQ(NoColumnsError("time", "earlier"),
            "No columns in metadata (time is absent)\r\nearlier");
  // Names match without regard to case, as the "OPEN"/"Close" case shows; volume and begin may be
  // absent; a missing value column is reported as HLOC; a non-string entry or a non-array reports
  // "everything".
  for (const auto& c : cases) {
    Page p = MakePage(c.Columns, "[]");
    TCandleColumns found;
    std::string missing;
    EXPECT_EQ(CheckCandleColumns(p.Columns(), c.RequireEnd, found, missing), c.Ok) << c.Columns;
    // The missing text is compared only on failure, since a successful check may leave it
    // untouched.
    if (!c.Ok) {
      EXPECT_EQ(missing, c.Missing) << c.Columns;
    }
  }
}

TEST(CandleRowsTest, VolumeAndValueByKeyKindAndMethod) {
  // Context is the row context passed to NodeToHLOC: a flag, a volume translation method and a
  // price value, in that order, as the case literals fill it.
  struct Case {
    const char* Columns;
    const char* Row;
    TCandleRowContext Context;
    double Volume, Value;
  } cases[] = {
      {R"(["open","close","high","low","value","volume","end"])",
       R"([1,2,3,0.5,700,5,"2024-01-02 10:00:59"])",
       {false, TVolumeTranslationMethod::vtNone, 0},
       5,
       700},
      {R"(["open","close","high","low","value","volume","end"])",
       R"([1,2,3,0.5,700,5,"2024-01-02 10:00:59"])",
       {true, TVolumeTranslationMethod::vtNone, 0},
       5,
       0},
      {R"(["open","close","high","low","value","end"])",
       R"([1,2,3,0.5,700,"2024-01-02 10:00:59"])",
       {false, TVolumeTranslationMethod::vtNone, 0},
       0,
       700},
      {R"(["open","close","high","low","value","end"])",
       R"([1,2,3,0.5,700,"2024-01-02 10:00:59"])",
       {true, TVolumeTranslationMethod::vtNone, 0},
       700,
       0},
      // vtFO with a price value of 10: volume 5 is worth 50.
      {R"(["open","close","high","low","value","volume","end"])",
       R"([1,2,3,0.5,700,5,"2024-01-02 10:00:59"])",
       {true, TVolumeTranslationMethod::vtFO, 10},
       5,
       50},
      {R"(["open","close","high","low","value","volume","end"])",
       R"([1,2,3,0.5,null,null,"2024-01-02 10:00:59"])",
       {false, TVolumeTranslationMethod::vtNone, 0},
       0,
       0},
  };
  for (const auto& c : cases) {
    Page p = MakePage(c.Columns, std::string("[") + c.Row + "]");
    TCandleColumns cols;
    std::string missing;
    ASSERT_TRUE(CheckCandleColumns(p.Columns(), true, cols, missing));
    // Each case has one row; the expected Volume and Value show how the flag, the method and the
    // presence of a volume column combine, e.g. vtFO with price 10 turns volume 5 into value 5 *
    // 10 = 50 instead of the row's 700.
    auto candle = NodeToHLOC(p.Rows().At(0), cols, c.Context);
    ASSERT_TRUE(candle) << c.Row;
    EXPECT_EQ(candle->Volume, c.Volume) << c.Row;
    EXPECT_EQ(candle->Value, c.Value) << c.Row;
    EXPECT_EQ(candle->Open, 1);
    EXPECT_EQ(candle->Close, 2);
    EXPECT_EQ(candle->High, 3);
    EXPECT_EQ(candle->Low, 0.5);
    // Qty is never filled from a row, so it stays zero in every case.
    EXPECT_EQ(candle->Qty, 0);
    EXPECT_EQ(candle->Time, At("2024-01-02 10:00:59"));
  }
}

TEST(CandleRowsTest, UnreadableRows) {
  const char* rows[] = {
      R"(["1",2,3,0.5,700,5,"2024-01-02 10:00:59"])",   // price as text
      R"([1,2,3,0.5,700,5])",                           // short
      R"([1,2,3,0.5,700,5,"2024-13-02 10:00:59"])",     // no such month
      R"([1,2,3,0.5,700,5,null])",                      // no end
      R"([1,null,3,0.5,700,5,"2024-01-02 10:00:59"])",  // no close
      R"([1,2,3,0.5,"x",5,"2024-01-02 10:00:59"])",     // value as text
      R"({"open":1})",                                  // not a row
  };
  // The columns come from one page while each row below is read from its own page with an empty
  // column list, since NodeToHLOC is given the found column positions directly.
  Page cols = MakePage(R"(["open","close","high","low","value","volume","end"])", "[]");
  TCandleColumns found;
  std::string missing;
  ASSERT_TRUE(CheckCandleColumns(cols.Columns(), true, found, missing));
  for (const char* r : rows) {
    Page p = MakePage("[]", std::string("[") + r + "]");
    // Each listed row must yield no candle: a price or value as text, a row too short for the end
    // column, an impossible month, a null end or close, or an object instead of an array.
    EXPECT_FALSE(NodeToHLOC(p.Rows().At(0), found, {})) << r;
  }
}

TEST(CandleVolumeTest, FOPriceValueTranslatesOnceWhileMethodIsNone) {
  // Two candles with volumes 5 and 7 at price 1, so their values start at 5 and 7.
  std::vector<TTimedHLOC> v = {Candle(1, 1, 5), Candle(2, 1, 7)};
  auto method = TVolumeTranslationMethod::vtNone;
  double price = 0;
  // Offering vtNone changes nothing and reports false.
  EXPECT_FALSE(UpdateVolumeCalcMethod(method, price, TVolumeTranslationMethod::vtNone, 10, v));
  // The first vtFO offer with price 10 rewrites every value as volume * 10, stores the method and
  // price, and reports true.
  EXPECT_TRUE(UpdateVolumeCalcMethod(method, price, TVolumeTranslationMethod::vtFO, 10, v));
  EXPECT_EQ(v[0].Value, 50);
  EXPECT_EQ(v[1].Value, 70);
  EXPECT_EQ(method, TVolumeTranslationMethod::vtFO);
  EXPECT_EQ(price, 10);
  // Once set, a second price does not apply.
  EXPECT_FALSE(UpdateVolumeCalcMethod(method, price, TVolumeTranslationMethod::vtFO, 3, v));
  EXPECT_EQ(v[0].Value, 50);
  // A price that is not a number is an error, not a translation.
  method = TVolumeTranslationMethod::vtNone;
  // After resetting the method to vtNone, a NaN price sets the method to vtError, reports false
  // and leaves the values as they were.
  EXPECT_FALSE(
      UpdateVolumeCalcMethod(method, price, TVolumeTranslationMethod::vtFO, std::nan(""), v));
  EXPECT_EQ(method, TVolumeTranslationMethod::vtError);
  EXPECT_EQ(v[1].Value, 70);
}

// Builds a document keeper as a web or cache feed would: the block is named "candles" and its JSON
// carries an empty metadata object beside columns and data.
std::shared_ptr<TDocKeeper> WebDoc(const std::string& Columns, const std::string& Rows,
                                   TFeedingSource Source = TFeedingSource::xsWeb) {
  auto doc = TDocKeeper::Make();
  doc->SetBlockName("candles");
  doc->SetFeedingSource(Source);
  doc->SetJSON(TJsonDocument::Parse("{\"candles\":{\"metadata\":{},\"columns\":" + Columns +
                                    ",\"data\":" + Rows + "}}"));
  return doc;
}

TEST(CandlePagesTest, ApplyCandlePageChecksFirstPageAndPages) {
  const std::string rows = R"([
    [1,1,1,1,10,1,"2024-01-02 10:00:59"],
    [2,2,2,2,20,1,"2024-01-02 10:01:59"],
    [3,3,3,3,30,1,"2024-01-02 10:02:59"]])";
  TTimedHLOCArray a;
  TCandleColumns cols;
  // A first page without "end" fails before any row is taken.
  auto bad = WebDoc(R"(["open","close","high","low","value","volume"])", rows);
  // Passing true as the first-page flag makes ApplyCandlePage check the columns; without "end" it
  // fails with Missing "time" before touching the array.
  auto r = ApplyCandlePage(a, CI::ciMinutes, *bad, true, false, 0, 0, cols, {});
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Missing, "time");
  EXPECT_TRUE(a.empty());

  auto good = WebDoc(R"(["open","close","high","low","value","volume","end"])", rows);
  // Start 100 with three rows: all three are read and added.
  r = ApplyCandlePage(a, CI::ciMinutes, *good, true, false, 0, 100, cols, {});
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Rows, 3u);
  EXPECT_EQ(r.Added, 3u);
  EXPECT_EQ(r.NextStart, 102);  // the next page begins with this page's last row
  EXPECT_EQ(Closes(a), (std::vector<double>{1, 2, 3}));

  // A later page (no column check) and an unreadable row.
  auto later = WebDoc(R"(["open","close","high","low","value","volume","end"])", R"([
    [7,7,7,7,70,1,"2024-01-02 10:02:59"],
    [4,4,4,4,40,1,"2024-01-02 10:03:59"],
    [5,5,5,5,50,1,"bad"],
    [6,6,6,6,60,1,"2024-01-02 10:05:59"]])");
  // Later pages skip the column check and reuse cols filled by the first page. The first row
  // (10:02, close 7) updates the held newest candle, 10:03 is added, and reading stops at the
  // "bad" row, so the 10:05 row is lost.
  r = ApplyCandlePage(a, CI::ciMinutes, *later, false, false, a.back().Time, 102, cols, {});
  // Taken counts the rows read before the unreadable one, while NextStart still advances over all
  // four rows: 102 + 4 - 1 = 105.
  EXPECT_EQ(r.Taken, 2u);
  EXPECT_EQ(r.Added, 1u);
  EXPECT_EQ(r.NextStart, 105);
  EXPECT_EQ(Closes(a), (std::vector<double>{1, 2, 7, 4}));

  // From the cache: no check, and paging starts over.
  auto cached = WebDoc(R"(["open","close","high","low","value","volume","end"])", rows,
                       TFeedingSource::xsCache);
  // The fifth argument is true here and the source is the cache; NextStart comes back as 0 so
  // paging begins again.
  r = ApplyCandlePage(a, CI::ciMinutes, *cached, true, true, 0, 105, cols, {});
  EXPECT_EQ(r.NextStart, 0);
  // The cached rows put close 3 back in the 10:02 minute, and the held 10:03 candle stays.
  EXPECT_EQ(Closes(a), (std::vector<double>{1, 2, 3, 4}));
}

// --- "from" ----------------------------------------------------------------------------

TEST(ChartFromTest, FifteenMinutesFrom1037Is1000) {
  TChartLoadState s;
  s.Interval = CI::ci15Minutes;
  bool previous = false;
  // For 15-minute charts the returned moment, once formatted, lands on 10:00 for a 10:37 moment.
  const double v = ChartFromMoment(s, At("2024-01-02 10:37:00"), previous);
  EXPECT_EQ(FormatChartFrom(CI::ci15Minutes, v), "2024-01-02 10:00:00");
  EXPECT_TRUE(previous);  // borders unknown
}

TEST(ChartFromTest, GridPerInterval) {
  struct Case {
    CI Interval;
    const char* Moment;
    const char* From;
  } cases[] = {
      {CI::ciMinutes, "2024-01-02 10:37:42", "2024-01-02 10:37:00"},
      {CI::ci5Minutes, "2024-01-02 10:37:42", "2024-01-02 10:35:00"},
      {CI::ci30Minutes, "2024-01-02 10:37:42", "2024-01-02 10:30:00"},
      {CI::ciHours, "2024-01-02 10:37:42", "2024-01-02 10:00:00"},
      {CI::ciDays, "2024-01-02 10:37:42", "2024-01-02"},
      {CI::ciMonths, "2024-01-02 00:00:00", "2024-01-02"},
  };
  // FormatChartFrom snaps the moment to the interval's grid: whole minutes, five- or thirty-minute
  // marks, whole hours, or just the date for daily and monthly charts.
  for (const auto& c : cases) EXPECT_EQ(FormatChartFrom(c.Interval, At(c.Moment)), c.From);
  // Daily and longer: one interval length back, availability untouched.
  TChartLoadState s;
  s.Interval = CI::ciDays;
  bool previous = true;
  // The daily moment goes back one day from 2024-01-02 18:45 to 2024-01-01, and previous stays
  // true as it came in.
  EXPECT_EQ(FormatChartFrom(CI::ciDays, ChartFromMoment(s, At("2024-01-02 18:45:00"), previous)),
            "2024-01-01");
}

TEST(ChartFromTest, BeginningFromBorders) {
  // LastDateTime is 18:00 on the same day as now; most cases use now, some use their own moment.
  const double now = At("2024-03-01 12:00:00"), last = At("2024-03-01 18:00:00");
  struct Case {
    CI Interval;
    std::optional<double> Begin, End;
    bool Previous;
    int Times;
    double Now;
    double Result;
    bool Available;
  } cases[] = {
      {CI::ciDays, At("2000-01-03"), At("2024-03-01"), false, 0, now, At("2000-01-03"), false},
      // Intraday, a long history: the depth before the end.
      {CI::ciMinutes, At("2020-01-01"), At("2024-03-01 15:00:00"), false, 0, now, At("2024-02-23"),
       true},
      {CI::ciMinutes, At("2020-01-01"), At("2024-03-01 15:00:00"), true, 1, now, At("2024-02-16"),
       true},
      // Intraday, a short history: its beginning.
      {CI::ciMinutes, At("2024-02-28 10:00:00"), At("2024-03-01 15:00:00"), false, 0, now,
       At("2024-02-28"), false},
      {CI::ciMinutes, At("2024-02-28 10:00:00"), std::nullopt, false, 0, now, At("2024-02-28"),
       false},
      // Borders unknown.
      {CI::ciMinutes, std::nullopt, std::nullopt, false, 0, now, At("2024-03-01"), true},
      {CI::ciMinutes, std::nullopt, std::nullopt, true, 0, now, At("2024-02-23"), true},
      {CI::ciDays, std::nullopt, std::nullopt, false, 0, At("2024-03-02"), 0, false},
      {CI::ciMinutes, std::nullopt, std::nullopt, false, 0, At("2024-03-02 01:00:00"),
       At("2024-02-24"), true},
  };
  for (const auto& c : cases) {
    TChartLoadState s;
    s.Interval = c.Interval;
    s.BordersBegin = c.Begin;
    s.BordersEnd = c.End;
    s.MaxDeltaOverrideTimes = c.Times;
    s.LastDateTime = last;
    s.Now = c.Now;
    // Starts from the opposite of the expected value so the test sees that BeginningFromBorders
    // actually sets it.
    bool available = !c.Available;
    // Expected results: daily charts start at the history's begin; intraday with a long history
    // starts 7 days before the end's date (14 days with previous and one override); a short
    // history starts at its begin's date; with no borders the result depends on now and previous
    // as listed.
    EXPECT_EQ(BeginningFromBorders(s, c.Previous, available), c.Result)
        << FormatQDSDateTime(c.Result);
    EXPECT_EQ(available, c.Available) << FormatQDSDateTime(c.Result);
  }
}

// --- the cache record ------------------------------------------------------------------

std::vector<TTimedHLOC> MinuteSeries(double Start, std::size_t Count) {
  // Count minute candles whose times are each minute's 59th second after Start, with closes 100,
  // 101, ...
  std::vector<TTimedHLOC> v;
  for (std::size_t i = 0; i < Count; ++i)
    v.push_back(
        Candle(Start + (static_cast<double>(i) * 60 + 59) / 86400.0, 100 + static_cast<double>(i)));
  return v;
}

TEST(CandleRecordTest, RoundTripLeavesStreamAtTheMetadata) {
  // 500 minute candles from 10:00:59 to 18:19:59 on 2024-01-02.
  const auto candles = MinuteSeries(At("2024-01-02 10:00:00"), 500);
  TCandleRecordHeader h{
      true, CI::ciMinutes, At("2024-01-02"), candles.back().Time, TVolumeTranslationMethod::vtFO,
      12.5};
  TQDSMemoryStream s;
  WriteCandleRecord(s, h, candles);
  s.Write("META", 4);
  // The record is one has-metadata byte, a 4-byte count, a 1-byte interval, two 8-byte date-times,
  // a 1-byte method, an 8-byte price value and 80 bytes per candle; the 4 extra bytes are "META".
  EXPECT_EQ(s.Size(), 1u + 4 + 1 + 8 + 8 + 1 + 8 + 500 * 80 + 4);
  s.Seek(0);
  TCandleRecordHeader r;
  TTimedHLOCArray a;
  ASSERT_TRUE(ReadCandleRecord(s, r, a));
  EXPECT_TRUE(r.HasMetadata);
  EXPECT_EQ(r.Interval, CI::ciMinutes);
  EXPECT_EQ(r.FirstDateTime, h.FirstDateTime);
  EXPECT_EQ(r.LastDateTime, h.LastDateTime);
  EXPECT_EQ(r.Method, TVolumeTranslationMethod::vtFO);
  EXPECT_EQ(r.PriceValue, 12.5);
  ASSERT_EQ(a.size(), candles.size());
  // The read-back candles must match the written ones byte for byte.
  EXPECT_EQ(std::memcmp(a.Span().data(), candles.data(), candles.size() * 80), 0);
  // Reading stops right after the last candle, leaving the four "META" bytes unread.
  EXPECT_EQ(s.Remaining(), 4u);

  // Read from the entry's text itself, the candles are the same and the
  // rest is the metadata.
  {
    std::string rest;
    TTimedHLOCArray b;
    // The overload taking the entry's text returns the bytes after the candles through the last
    // argument.
    ASSERT_TRUE(ReadCandleRecord(std::string(s.Bytes()), r, b, &rest));
    EXPECT_TRUE(r.HasMetadata);
    EXPECT_EQ(r.PriceValue, 12.5);
    ASSERT_EQ(b.size(), candles.size());
    EXPECT_EQ(std::memcmp(b.Span().data(), candles.data(), candles.size() * 80), 0);
    EXPECT_EQ(rest, "META");
    // The adopted candles grow at both ends like any others.
    const double start = At("2024-01-02 10:00:00");
    // 700 minutes starting where the 500 held candles end, so they follow with no gap and no
    // overlap.
    const auto more = MinuteSeries(start + 500 * 60.0 / 86400, 700);
    ApplyNewerPage(b, CI::ciMinutes, b.back().Time, more);
    // 300 minutes ending just before the first held candle.
    const auto older = MinuteSeries(start - 300 * 60.0 / 86400, 300);
    ApplyPreviousPage(b, CI::ciMinutes, older);
    // 300 older + 500 read + 700 newer = 1500 candles, with the new ones placed at both ends of
    // the array.
    ASSERT_EQ(b.size(), 1500u);
    std::vector<TTimedHLOC> want(older);
    want.insert(want.end(), candles.begin(), candles.end());
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(std::memcmp(b.Span().data(), want.data(), want.size() * 80), 0);
    // After the move the source array must report itself empty.
    TTimedHLOCArray moved(std::move(b));
    EXPECT_EQ(moved.size(), 1500u);
    EXPECT_TRUE(b.empty());
  }
  {
    // Moved whole, the adopted array keeps its candles.
    TTimedHLOCArray b;
    ASSERT_TRUE(ReadCandleRecord(std::string(s.Bytes()), r, b));
    TTimedHLOCArray c;
    // Move assignment must carry over candles that were read straight from the entry's text.
    c = std::move(b);
    ASSERT_EQ(c.size(), candles.size());
    EXPECT_EQ(std::memcmp(c.Span().data(), candles.data(), candles.size() * 80), 0);
    c = TTimedHLOCArray(candles);
    EXPECT_EQ(c.size(), candles.size());
  }

  // Without metadata nothing follows and the view starts empty.
  TQDSMemoryStream none;
  // A value-initialised header has HasMetadata false, and then only that single byte is written,
  // with no candles.
  WriteCandleRecord(none, {}, candles);
  EXPECT_EQ(none.Size(), 1u);
  none.Seek(0);
  // Such a record reads back as success with an empty array.
  EXPECT_TRUE(ReadCandleRecord(none, r, a));
  EXPECT_TRUE(a.empty());
}

TEST(CandleRecordTest, SevenDayTrimOfAMinuteChart) {
  // Ten days of minutes, every hour.
  std::vector<TTimedHLOC> candles;
  const double start = At("2024-01-01");
  // Hourly candles for 240 hours from 2024-01-01, each at half past the hour, with close equal to
  // the hour index.
  for (int h = 0; h < 240; ++h) candles.push_back(Candle(start + (h + 0.5) / 24.0, h));
  TQDSMemoryStream s;
  WriteCandleRecord(s, {true, CI::ciMinutes, start, candles.back().Time, {}, 0}, candles);
  s.Seek(0);
  TCandleRecordHeader r;
  TTimedHLOCArray a;
  ASSERT_TRUE(ReadCandleRecord(s, r, a));
  // The newest candle is at hour 239.5, so seven days back is hour 71.5, the time of candle 71;
  // the 71 candles before it are removed.
  EXPECT_EQ(TrimToDepth(a, CI::ciMinutes), 71u);
  EXPECT_GE(a.front().Time, a.back().Time - 7);
  EXPECT_EQ(a.front().Close, 71);
  EXPECT_EQ(a.size(), 169u);  // the candle exactly 7 days back stays
  EXPECT_EQ(a.back().Close, 239);
  // ciAny applies no depth, so nothing is removed.
  EXPECT_EQ(TrimToDepth(a, CI::ciAny), 0u);
}

TEST(CandleRecordTest, CacheEntryWithMetadataTrimsAndReadsTheDocument) {
  std::vector<TTimedHLOC> candles;
  const double start = At("2024-01-01");
  for (int h = 0; h < 240; ++h) candles.push_back(Candle(start + (h + 0.5) / 24.0, h));
  auto meta = WebDoc(R"(["open","close","high","low","value","end"])", "[]");
  TQDSMemoryStream s;
  // The header's has-metadata flag is false, yet a document is passed; the document that is passed
  // decides what follows the candles.
  WriteCandleCache(s, {false, CI::ciMinutes, start, candles.back().Time, {}, 2.5}, candles,
                   meta.get());
  s.Seek(0);
  TCandleRecordHeader h;
  TTimedHLOCArray a;
  IDocKeeperPtr doc;
  double newest = 0;
  // Reading restores the document, reports the newest candle time and trims the minute candles to
  // the same 169 as the record test above.
  ASSERT_TRUE(ReadCandleCache(s, h, a, doc, newest));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->getBlock0Cols().IsArray());
  EXPECT_EQ(newest, candles.back().Time);
  EXPECT_EQ(a.size(), 169u);
  EXPECT_EQ(h.PriceValue, 2.5);

  // A damaged document after a good record: the view starts empty.
  TQDSMemoryStream damaged(s.Bytes().substr(0, s.Bytes().size() - 3));
  // A failed read clears the array, the document and the has-metadata flag.
  EXPECT_FALSE(ReadCandleCache(damaged, h, a, doc, newest));
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(doc);
  EXPECT_FALSE(h.HasMetadata);

  // Without a document only the has-metadata byte is written.
  TQDSMemoryStream bare;
  // With a null document only one byte is written, even though the header says true.
  WriteCandleCache(bare, {true, CI::ciMinutes, 0, 0, {}, 0}, candles, nullptr);
  EXPECT_EQ(bare.Size(), 1u);
}

TEST(CandleRecordTest, HostileRecordsAreMisses) {
  const auto candles = MinuteSeries(At("2024-01-02 10:00:00"), 3);
  // A valid record of three minute candles from which each damaged case is derived.
  auto good = [&] {
    TQDSMemoryStream s;
    WriteCandleRecord(s, {true, CI::ciMinutes, 0, 0, {}, 0}, candles);
    return s.Bytes();
  }();
  // Both patch helpers copy the value's raw bytes over the given offset of a copy of the record.
  auto patchDouble = [](std::string b, std::size_t at, double v) {
    std::memcpy(b.data() + at, &v, 8);
    return b;
  };
  auto patchU32 = [](std::string b, std::size_t at, std::uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  // 1 + 4 + 1 + 8 + 8 + 1 + 8 = 31 header bytes; each candle is 80 bytes with its time first, so
  // offset 31 + 80 is the second candle's time.
  const std::size_t kCandles = 31;  // where the candles begin
  struct Case {
    const char* What;
    std::string Bytes;
  } cases[] = {
      {"empty", ""},
      {"has-metadata 2", std::string(1, '\2') + good.substr(1)},
      {"count beyond the bytes", patchU32(good, 1, 4)},
      {"count 2^32 - 1", patchU32(good, 1, 0xFFFFFFFFu)},
      {"cut in the header", good.substr(0, 12)},
      {"cut in a candle", good.substr(0, good.size() - 1)},
      {"interval 11",
       [&] {
         // Byte 5 is the interval byte, right after the has-metadata byte and the count.
         auto b = good;
         b[5] = 11;
         return b;
       }()},
      {"volume method 3",
       [&] {
         // Byte 22 is the volume method byte, between the last date-time and the price value.
         auto b = good;
         b[22] = 3;
         return b;
       }()},
      {"first date-time NaN", patchDouble(good, 6, std::nan(""))},
      {"last date-time infinite", patchDouble(good, 14, INFINITY)},
      {"price value NaN", patchDouble(good, 23, std::nan(""))},
      {"candle time NaN", patchDouble(good, kCandles + 80, std::nan(""))},
      {"candle time huge", patchDouble(good, kCandles + 80, 1e300)},
      {"candles descending", patchDouble(good, kCandles + 160, candles[0].Time)},
      {"two candles in one minute",
       patchDouble(good, kCandles + 80, candles[0].Time + 0.1 / 86400)},
  };
  // Each case must fail, empty an array that held candles before, and clear HasMetadata, through
  // both the stream reader and the text reader.
  for (const auto& c : cases) {
    TQDSMemoryStream s(c.Bytes);
    TCandleRecordHeader r;
    TTimedHLOCArray a(candles);  // whatever was there goes
    EXPECT_FALSE(ReadCandleRecord(s, r, a)) << c.What;
    EXPECT_TRUE(a.empty()) << c.What;
    EXPECT_FALSE(r.HasMetadata) << c.What;
    // The same from the entry's text.
    TCandleRecordHeader t;
    TTimedHLOCArray b(candles);
    EXPECT_FALSE(ReadCandleRecord(std::string(c.Bytes), t, b)) << c.What;
    EXPECT_TRUE(b.empty()) << c.What;
    EXPECT_FALSE(t.HasMetadata) << c.What;
  }
  // The undamaged record still reads back all three candles through both readers.
  TQDSMemoryStream s(good);
  TCandleRecordHeader r;
  TTimedHLOCArray a;
  EXPECT_TRUE(ReadCandleRecord(s, r, a));
  EXPECT_EQ(a.size(), 3u);
  EXPECT_TRUE(ReadCandleRecord(std::string(good), r, a));
  EXPECT_EQ(a.size(), 3u);
}

// A record is read back exactly when its times are valid and their periods,
// as CandlePeriod counts them, strictly ascend: random runs of times that
// stay in a period, move to the next one, skip periods or go back, for every
// interval.
TEST(CandleRecordTest, ReadAcceptsExactlyStrictlyAscendingPeriods) {
  // A fixed seed keeps the random runs repeatable.
  std::mt19937_64 rnd(4711);
  for (std::size_t iv = 0; iv < ChartIntervalCount; ++iv) {
    const auto interval = static_cast<CI>(iv);
    SCOPED_TRACE(iv);
    // Interval 0 uses a one-day step; the others use their entry in cIntervalLengths.
    const double length = iv == 0 ? 1.0 : cIntervalLengths[iv];
    for (int run = 0; run < 300; ++run) {
      std::vector<TTimedHLOC> candles;
      // Start times are random day counts from 45000 upward, on sevenths of a day, so they rarely
      // sit on period borders.
      double t = 45000 + static_cast<double>(rnd() % 100000) / 7.0;
      const int n = 2 + static_cast<int>(rnd() % 40);
      bool ascending = true;
      for (int i = 0; i < n; ++i) {
        candles.push_back(Candle(t, i));
        // ascending is the expected verdict: every period number must exceed the one before it.
        if (i > 0)
          ascending = ascending && CandlePeriod(interval, candles[i].Time) >
                                       CandlePeriod(interval, candles[i - 1].Time);
        const unsigned step = rnd() % 100;
        const double unit = static_cast<double>(rnd() % 1000) / 1000.0;
        // Steps go back 3% of the time, forward by at most a fifth of a length 7%, forward one
        // length 70%, and forward 2 to 7 lengths 20%.
        if (step < 3)
          t -= unit * length;  // back
        else if (step < 10)
          t += unit * length * 0.2;  // often the same period
        else if (step < 80)
          t += length;  // the next period
        else
          t += (2 + unit * 5) * length;  // a gap
      }
      TQDSMemoryStream s;
      WriteCandleRecord(s, {true, interval, 0, 0, {}, 0}, candles);
      TQDSMemoryStream in(s.Bytes());
      TCandleRecordHeader r;
      TTimedHLOCArray a;
      // The reader must accept exactly the runs whose periods strictly ascend and leave the array
      // empty otherwise.
      ASSERT_EQ(ReadCandleRecord(in, r, a), ascending) << run;
      EXPECT_EQ(a.size(), ascending ? candles.size() : 0u);
      TTimedHLOCArray b;
      ASSERT_EQ(ReadCandleRecord(std::string(s.Bytes()), r, b), ascending) << run;
      EXPECT_EQ(b.size(), ascending ? candles.size() : 0u);
    }
  }
}

// --- the array -------------------------------------------------------------------------

TEST(CandleArrayTest, ReplaceMovesTheShorterSideAndGrowsAtBothEnds) {
  TTimedHLOCArray a;
  std::vector<TTimedHLOC> ref;
  std::mt19937 rng(7);
  // Each step replaces a random range of at most 5 candles with up to 7 new ones and mirrors it
  // with erase and insert on a plain vector.
  for (int step = 0; step < 2000; ++step) {
    const std::size_t n = ref.size();
    // first may equal n, so inserting at the end is covered.
    std::size_t first = n ? rng() % (n + 1) : 0;
    // last = first when nothing lies beyond first, otherwise it reaches up to 5 candles further.
    std::size_t last = first + (n - first ? rng() % (std::min<std::size_t>(n - first, 5) + 1) : 0);
    std::vector<TTimedHLOC> block(rng() % 8);
    for (auto& c : block) c = Candle(step, static_cast<double>(rng() % 1000));
    a.Replace(first, last, block);
    ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(first),
              ref.begin() + static_cast<std::ptrdiff_t>(last));
    ref.insert(ref.begin() + static_cast<std::ptrdiff_t>(first), block.begin(), block.end());
    ASSERT_EQ(a.size(), ref.size());
    for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_TRUE(SameCandle(a[i], ref[i])) << step;
  }
  // After growing, both ends have room again.
  TTimedHLOCArray b;
  // 1000 single inserts at the front, so the array only grows at its start.
  for (int i = 0; i < 1000; ++i) b.Replace(0, 0, std::vector<TTimedHLOC>{Candle(i, i)});
  // Growing at the front must still leave spare room at the back.
  EXPECT_GT(b.BackRoom(), 0u);
  for (int i = 0; i < 1000; ++i)
    b.Replace(b.size(), b.size(), std::vector<TTimedHLOC>{Candle(i, i)});
  EXPECT_EQ(b.size(), 2000u);
}

// --- property: pages cut from a reference series -------------------------------------

// A reference series as the service would send it, its times made exact by
// writing and reading them in the service's format.
std::vector<TTimedHLOC> ReferenceSeries(CI Interval, std::size_t Count, std::mt19937& rng) {
  std::vector<TTimedHLOC> v;
  // Non-monthly periods start at 2024-01-01; monthly ones use year and month starting from January
  // 2010.
  double start = At("2024-01-01");
  std::int64_t year = 2010, month = 1;
  double price = 100;
  for (std::size_t i = 0; i < Count; ++i) {
    double end;
    // month is incremented before use, so the first end is the day before 2010-02-01, i.e.
    // 2010-01-31 23:59:59.
    if (Interval == CI::ciMonths) {
      // The month's last second.
      ++month;
      if (month > 12) {
        month = 1;
        ++year;
      }
      char t[32];
      std::snprintf(t, sizeof t, "%04d-%02d-01", static_cast<int>(year), static_cast<int>(month));
      end = At(t) - 1.0 / 86400;
    } else {
      // Some periods are missing: no trades then.
      if (rng() % 5 == 0) start += IntervalLength(Interval);
      // The candle time is the period's last second.
      end = start + IntervalLength(Interval) - 1.0 / 86400;
      start += IntervalLength(Interval);
    }
    // Round-tripping through the text format gives the exact double a row read from a page would
    // produce.
    end = At(FormatQDSDateTime(end).c_str());
    // The price moves by a random multiple of 0.25 between -2.5 and +2.5.
    price += static_cast<double>(static_cast<int>(rng() % 21) - 10) / 4;
    TTimedHLOC c = Candle(end, price, static_cast<double>(rng() % 1000));
    c.Open = price - 1;
    c.High = price + 2;
    c.Low = price - 3;
    v.push_back(c);
  }
  return v;
}

// Writes rows in the column order open, close, high, low, value, volume, end; %.17g keeps every
// double exact.
std::string RowsJson(std::span<const TTimedHLOC> Rows, std::mt19937& rng, bool Inject) {
  std::string out = "[";
  char buf[256];
  for (std::size_t i = 0; i < Rows.size(); ++i) {
    const auto& c = Rows[i];
    if (i) out += ',';
    // With Inject, about one row in ten becomes a row whose end cannot be parsed.
    if (Inject && rng() % 10 == 0) {
      out += R"([1,1,1,1,1,1,"garbage"])";
      continue;
    }
    std::snprintf(buf, sizeof buf, "[%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,\"%s\"]", c.Open, c.Close,
                  c.High, c.Low, c.Value, c.Volume, FormatQDSDateTime(c.Time).c_str());
    out += buf;
  }
  return out + "]";
}

void RunPagingProperty(CI Interval, unsigned Seed, int Cases, bool Inject) {
  std::mt19937 rng(Seed);
  // The column positions are taken once and reused for every page, as after a first-page check.
  Page header = MakePage(R"(["open","close","high","low","value","volume","end"])", "[]");
  TCandleColumns cols;
  std::string missing;
  ASSERT_TRUE(CheckCandleColumns(header.Columns(), true, cols, missing));
  for (int k = 0; k < Cases; ++k) {
    const std::size_t n = 1 + rng() % 120;
    const auto ref = ReferenceSeries(Interval, n, rng);
    std::map<std::int64_t, std::size_t> refIndex;
    // Maps each reference period number to its index, used to find the reference candle for any
    // held candle.
    for (std::size_t i = 0; i < n; ++i) refIndex[CandlePeriod(Interval, ref[i].Time)] = i;

    TTimedHLOCArray a;
    // [lo, hi) are the reference rows the held array should cover; the first page starts at lo.
    std::size_t lo = rng() % n, hi = lo;  // the covered rows [lo, hi)
    bool first = true;
    for (int step = 0; step < 12; ++step) {
      // A page overlapping the covered rows by at least one (the first page anywhere).
      std::size_t s, e;
      if (first) {
        s = lo;
        e = std::min(n, s + 1 + rng() % 40);
      } else {
        // s < hi and e > lo, so a later page shares at least one row with the covered range or
        // starts right before it.
        s = rng() % hi;
        const std::size_t minEnd = std::max(s + 1, lo + 1);
        e = std::min(n, minEnd + rng() % 40);
      }
      Page p = MakePage("[]", RowsJson(std::span(ref).subspan(s, e - s), rng, Inject));
      std::vector<TTimedHLOC> rows;
      const bool whole = ReadCandleRows(p.Rows(), cols, {}, rows);
      const std::vector<TTimedHLOC> before(a.Span().begin(), a.Span().end());
      // A page reaching past hi is applied as newer from the held newest time; otherwise as
      // previous.
      const bool newer = first || e > hi;
      if (newer)
        ApplyNewerPage(a, Interval, a.empty() ? 0 : a.back().Time, rows);
      else
        ApplyPreviousPage(a, Interval, rows);
      // Without injected rows the covered range follows the pages: a newer page that starts before
      // lo adds nothing older than the held newest period, so lo only moves on a previous page.
      if (!Inject) {
        ASSERT_TRUE(whole);
        if (newer) {
          if (first) lo = s;
          hi = std::max(hi, e);
        } else {
          lo = std::min(lo, s);
        }
      }
      // If the first page yielded nothing, which can happen when its first row is garbage, the
      // next page is again a first page.
      first = first && a.empty();
      ASSERT_TRUE(Ordered(a, Interval)) << "seed " << Seed << " case " << k << " step " << step;
      // No candle held before the page is lost, and every candle is the reference's.
      for (const auto& b : before) {
        auto it = std::lower_bound(a.Span().begin(), a.Span().end(), b.Time,
                                   [](const TTimedHLOC& c, double t) { return c.Time < t; });
        ASSERT_TRUE(it != a.Span().end() && it->Time == b.Time) << "case " << k << " step " << step;
      }
      // Every held candle must equal the reference candle of its period, field for field.
      for (const auto& c : a.Span()) {
        auto it = refIndex.find(CandlePeriod(Interval, c.Time));
        ASSERT_TRUE(it != refIndex.end());
        ASSERT_TRUE(SameCandle(c, ref[it->second])) << "case " << k << " step " << step;
      }
      if (first) continue;
      if (!Inject) {
        // Equal to one full fetch of the covered rows.
        ASSERT_EQ(a.size(), hi - lo) << "case " << k << " step " << step;
        ASSERT_EQ(std::memcmp(a.Span().data(), ref.data() + lo, a.size() * 80), 0)
            << "case " << k << " step " << step;
      } else {
        // Pages go on from what is held.
        lo = refIndex[CandlePeriod(Interval, a.front().Time)];
        hi = refIndex[CandlePeriod(Interval, a.back().Time)] + 1;
      }
    }
    // The cache record reads back the same array.
    TQDSMemoryStream s;
    // The merged array must also survive a trip through the cache record.
    WriteCandleRecord(s, {true, Interval, 0, a.empty() ? 0 : a.back().Time, {}, 0}, a.Span());
    s.Seek(0);
    TCandleRecordHeader r;
    TTimedHLOCArray back;
    ASSERT_TRUE(ReadCandleRecord(s, r, back));
    ASSERT_EQ(back.size(), a.size());
    ASSERT_EQ(std::memcmp(back.Span().data(), a.Span().data(), a.size() * 80), 0);
  }
}

TEST(CandlePagingProperty, PagesInRandomOrderEqualOneFullFetch) {
  // Minute, hourly and monthly series with fixed seeds and many random cases each.
  RunPagingProperty(CI::ciMinutes, 1, 1500, false);
  RunPagingProperty(CI::ciHours, 2, 500, false);
  RunPagingProperty(CI::ciMonths, 3, 1000, false);
}

TEST(CandlePagingProperty, UnreadableRowsNeverLoseHeldCandles) {
  // Same property with garbage rows mixed in: no held candle is lost and the array stays ordered.
  RunPagingProperty(CI::ciMinutes, 4, 1500, true);
  RunPagingProperty(CI::ciMonths, 5, 500, true);
}

}  // namespace
}  // namespace tarvo
