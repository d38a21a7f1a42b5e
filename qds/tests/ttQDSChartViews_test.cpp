#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/tvTaskDialogs.h"
#include "qds/tests/QdsCoreTestSupport.h"
#include "qds/ttQDSCacheManager.h"
#include "qds/ttQDSCharts.h"
#include "testing/QdsCandles.h"
#include "testing/QdsSimulator.h"
#include "testing/Sandbox.h"

namespace tarvo {
namespace {

using coretest::EngineScope;

class ChartUser : public IQDSKeyOwner {
 public:
  void QDSEntityEvent(TCachedWebView*, TQDSEntityEvent Event) override { events.push_back(Event); }
  std::string ListenerAlias() const override { return "Chart"; }
  void QDSKeyUpdated(TKeyUpdateReason) override {}
  void QDSKeyResolved(TSecKey* NewKey) override { key = NewKey; }
  bool IsCurrentlyInteractive() override { return true; }
  TSecKey* GetCurrentKey() override { return key; }
  std::vector<TQDSEntityEvent> events;
  TSecKey* key = nullptr;
};

double Moment(const std::string& Text) {
  double v = 0;
  EXPECT_TRUE(TryParseQDSDateTime(Text, v)) << Text;
  return v;
}

class ChartViewsTest : public coretest::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    sim = std::make_unique<testing::QdsSimulator>();
    candles = std::make_unique<testing::QdsCandleServer>(*sim, 500);
    config->SetHost("127.0.0.1");
    config->SetPort(sim->Port());
    config->SetLogon(TQDSLogon::lAnonymous);
    dialogs = ScriptedTaskDialogs::FromText("");
    SetTaskDialogService(dialogs);
    Start(true);
  }
  void TearDown() override {
    Stop();
    SetTaskDialogService(nullptr);
    candles.reset();
    sim->Stop();
    ConfigFixture::TearDown();
  }
  // A client in this test's sandbox; WithoutCache reads no cache entries.
  void Start(bool WithoutCache) {
    c = std::make_unique<TChartsWebClient>(0, WithoutCache);
    c->Startup();
    ASSERT_TRUE(c->LoadIndex());
  }
  void Stop() {
    if (!c) return;
    c->Terminate();
    c->Shutdown();
    c->BeforeDestruction();
    c.reset();
  }
  TChartWebView* View(TChartInterval Interval) {
    const TQDSMarket shares{1, std::string("shares"), {}};
    TSecKey* key = c->GetKey(&user, shares, "SBER", "TQBR");
    return c->GetView("t", key, &user, Interval);
  }
  // The chart's user lets its key go; waits until the view is freed.
  void Close(TChartWebView* View) {
    c->ReleaseKey(&user, View->GetSecKey());
    ASSERT_TRUE(Pump([&] { return !c->EntityIsInList(View); }, 10000));
  }
  // Waits until no worker holds the view and no older candles are loading.
  bool Settled(TChartWebView* View, std::size_t Count) {
    return Pump(
        [&] {
          return View->GetRecCount() == static_cast<int>(Count) &&
                 !View->AlternativeLoadingProcess() &&
                 !c->IterateThreads(TThreadIterationReason::irCheckProcessing, View);
        },
        30000);
  }
  // The view's candles are the series' rows from First on.
  void ExpectSeries(TChartWebView* View, const std::vector<testing::SimCandle>& Series,
                    std::size_t First) {
    const std::vector<TTimedHLOC> got = View->Candles();
    ASSERT_EQ(got.size(), Series.size() - First);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const testing::SimCandle& want = Series[First + i];
      ASSERT_NEAR(got[i].Time, Moment(want.end), 1e-9) << i;
      ASSERT_NEAR(got[i].Close, want.close, 1e-6 * want.close) << i;
      ASSERT_NEAR(got[i].Open, want.open, 1e-6 * want.open) << i;
      ASSERT_NEAR(got[i].High, want.high, 1e-6 * want.high) << i;
      ASSERT_NEAR(got[i].Volume, want.volume, 1e-9) << i;
    }
  }
  std::vector<std::string> CandleTargets() {
    std::vector<std::string> out;
    for (const auto& r : sim->Requests())
      if (r.path.find("/candles.json") != std::string::npos) out.push_back(r.target);
    return out;
  }

  testing::ProxyEnvironmentCleared noProxy;
  EngineScope engine{TQDSTEID::eiStock};
  std::unique_ptr<testing::QdsSimulator> sim;
  std::unique_ptr<testing::QdsCandleServer> candles;
  std::shared_ptr<ScriptedTaskDialogs> dialogs;
  ChartUser user;
  std::unique_ptr<TChartsWebClient> c;
};

TEST_F(ChartViewsTest, AFullLoadPagesThroughTheSeriesAndAReloadGetsItAgain) {
  const auto series = testing::SimCandleSeries("SBER", "24");
  TChartWebView* view = View(TChartInterval::ciDays);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(Settled(view, series.size())) << view->GetRecCount();
  ExpectSeries(view, series, 0);
  EXPECT_EQ(view->Stage(), TWebChartLivingStage::cwDownloadedFirst);
  // Pages of 500 overlapping by one row, until a page of the one row the
  // previous page ended with.
  const auto targets = CandleTargets();
  ASSERT_EQ(targets.size(), (series.size() - 1 + 498) / 499 + 1);
  EXPECT_NE(targets[0].find("interval=24"), std::string::npos) << targets[0];
  EXPECT_NE(targets[0].find("from=2006-10-10"), std::string::npos) << targets[0];
  EXPECT_NE(targets[0].find("start=0"), std::string::npos) << targets[0];
  EXPECT_NE(targets[1].find("start=499"), std::string::npos) << targets[1];

  sim->ClearRequests();
  view->ForcedReload(false);
  EXPECT_EQ(view->GetRecCount(), 0) << "a full reload starts empty";
  ASSERT_TRUE(Settled(view, series.size()));
  ExpectSeries(view, series, 0);
  const auto again = CandleTargets();
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again[0].find("start=0"), std::string::npos) << again[0];
}

TEST_F(ChartViewsTest, OlderCandlesAreMergedInFrontOfTheHeldOnes) {
  candles->SetPageSize(1500);
  const auto series = testing::SimCandleSeries("SBER", "1");
  TChartWebView* view = View(TChartInterval::ciMinutes);
  ASSERT_NE(view, nullptr);
  // The borders end at 2026-12-09 23:49:00 and a minute chart loads 7 days,
  // from the whole day.
  const double from = Moment("2026-12-02");
  const std::size_t first = static_cast<std::size_t>(
      std::find_if(series.begin(), series.end(),
                   [&](const testing::SimCandle& s) { return Moment(s.end) >= from - 1e-9; }) -
      series.begin());
  ASSERT_TRUE(Settled(view, series.size() - first)) << view->GetRecCount();
  ExpectSeries(view, series, first);
  EXPECT_TRUE(view->GetPreviousCandlesAvailable());
  const std::string target = CandleTargets().at(0);
  EXPECT_NE(target.find("interval=1&"), std::string::npos) << target;
  EXPECT_NE(target.find("from=2026-12-02&"), std::string::npos) << target;
  // Restarted, the address asks from 1.5 minutes before the newest candle
  // (23:59:59), and the moment keeps its blank between date and time.
  view->RestartURL();
  const std::string restarted = view->GetURL(TRequestMethod::mGet)->GetAsString();
  EXPECT_TRUE(restarted.find("from=2026-12-09%2023:58:00") != std::string::npos ||
              restarted.find("from=2026-12-09+23:58:00") != std::string::npos ||
              restarted.find("from=2026-12-09%2023%3A58%3A00") != std::string::npos)
      << restarted;

  view->ForcedReload(true);
  EXPECT_EQ(view->MaxDeltaOverrideTimes(), 1);
  ASSERT_TRUE(Settled(view, series.size())) << view->GetRecCount();
  ExpectSeries(view, series, 0);
}

TEST_F(ChartViewsTest, CandleAddresses) {
  struct Case {
    TChartInterval interval;
    const char* code;
    const char* from;   // from the borders of each interval
    const char* first;  // the first row's end the view holds
  };
  const Case cases[] = {
      {TChartInterval::ciMinutes, "1", "2026-12-02", "2026-12-02 00:00:59"},
      {TChartInterval::ciDays, "24", "2006-10-10", nullptr},
      // No borders for months: the depth reaches before the scale's epoch.
      // January and February are both kept.
      {TChartInterval::ciMonths, "31", "1899-12-30", "2024-01-31 23:59:59"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    sim->ClearRequests();
    const auto series = testing::SimCandleSeries("SBER", k.code);
    std::size_t first = 0;
    if (k.first)
      while (first < series.size() && series[first].end != k.first) ++first;
    ASSERT_LT(first, series.size());
    TChartWebView* view = View(k.interval);
    ASSERT_TRUE(Settled(view, series.size() - first)) << view->GetRecCount();
    ExpectSeries(view, series, first);
    const auto targets = CandleTargets();
    ASSERT_FALSE(targets.empty());
    const std::string want = std::string(
        "/qds/engines/stock/markets/shares/boardgroups/57/"
        "securities/SBER/candles.json");
    EXPECT_EQ(targets[0].rfind(want, 0), 0u) << targets[0];
    EXPECT_NE(targets[0].find(std::string("interval=") + k.code + "&"), std::string::npos)
        << targets[0];
    EXPECT_NE(targets[0].find(std::string("from=") + k.from + "&"), std::string::npos)
        << targets[0];
    EXPECT_NE(targets[0].find("start=0"), std::string::npos) << targets[0];
  }
}

// Pages of random sizes, each full load and each reload end with the whole
// series: one candle per period, nothing lost at the overlaps.
TEST_F(ChartViewsTest, RandomPageSizesGiveTheWholeSeries) {
  const auto series = testing::SimCandleSeries("SBER", "24");
  std::mt19937 rnd(35);
  candles->SetPageSize(2 + rnd() % 1200);
  TChartWebView* view = View(TChartInterval::ciDays);
  ASSERT_TRUE(Settled(view, series.size())) << view->GetRecCount();
  ExpectSeries(view, series, 0);
  for (int round = 0; round < 4; ++round) {
    const std::size_t page = 2 + rnd() % 1200;
    SCOPED_TRACE(page);
    candles->SetPageSize(page);
    view->ForcedReload(false);
    ASSERT_TRUE(Settled(view, series.size())) << view->GetRecCount();
    ExpectSeries(view, series, 0);
  }
}

// A chart closed in one session opens in the next from the disk cache, with
// the service gone; a damaged record is a miss that leaves the cache.
TEST_F(ChartViewsTest, ACachedChartOpensInTheNextSessionAndADamagedRecordIsAMiss) {
  const auto series = testing::SimCandleSeries("SBER", "24");
  Stop();
  Start(false);
  TChartWebView* view = View(TChartInterval::ciDays);
  ASSERT_TRUE(Settled(view, series.size())) << view->GetRecCount();
  const std::string entry = view->CacheKey();
  // The chart closes: its key goes and the view is stored on the way.
  Close(view);
  Stop();

  // The service is gone; the next session shows the stored candles at once.
  candles.reset();
  sim->Stop();
  Start(false);
  ASSERT_TRUE(c->GetQDSCacheManager()->DataExists(entry)) << entry;
  const std::optional<std::string> stored = c->GetQDSCacheManager()->ReadEntry(entry);
  ASSERT_TRUE(stored.has_value());
  view = View(TChartInterval::ciDays);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->Stage(), TWebChartLivingStage::cwLoadedFromCache);
  ExpectSeries(view, series, 0);
  PumpFor(300);  // the failing request takes nothing away
  ExpectSeries(view, series, 0);
  Close(view);

  // Record layout: has-metadata (1), count (4), interval (1), two date-times
  // (16), volume method (1), price value (8), then 80 bytes per candle.
  constexpr std::size_t kCandles = 31;
  ASSERT_GT(stored->size(), kCandles + 2 * sizeof(TTimedHLOC));
  struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
  };
  const Damage damages[] = {
      {"count beyond the bytes", [](std::string& r) { r.replace(1, 4, "\xff\xff\xff\x7f"); }},
      {"candles out of order",
       [](std::string& r) {
         std::swap_ranges(r.begin() + kCandles, r.begin() + kCandles + sizeof(TTimedHLOC),
                          r.begin() + kCandles + sizeof(TTimedHLOC));
       }},
      {"interval out of range", [](std::string& r) { r[5] = 40; }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::string bad = *stored;
    d.apply(bad);
    TQDSCacheManager* manager = c->GetQDSCacheManager();
    ASSERT_TRUE(manager->WriteEntry(entry, bad, 2.0));
    view = View(TChartInterval::ciDays);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetRecCount(), 0);
    EXPECT_EQ(view->Stage(), TWebChartLivingStage::cwJustCreated);
    EXPECT_FALSE(manager->DataExists(entry)) << "a damaged record leaves the cache";
    EXPECT_FALSE(manager->IsBroken());
    Close(view);
  }
}

// A minute chart stored in one session opens in the next from the disk cache
// with the service up: it fetches the candles newer than the stored ones,
// knows that older ones exist, and scrolled back it gets them in front, every
// period once.
TEST_F(ChartViewsTest, AChartFromTheCacheCatchesUpAndLoadsOlderCandles) {
  candles->SetPageSize(1500);
  const auto series = testing::SimCandleSeries("SBER", "1");
  const double from = Moment("2026-12-02");
  const std::size_t first = static_cast<std::size_t>(
      std::find_if(series.begin(), series.end(),
                   [&](const testing::SimCandle& s) { return Moment(s.end) >= from - 1e-9; }) -
      series.begin());
  Stop();
  Start(false);
  TChartWebView* view = View(TChartInterval::ciMinutes);
  ASSERT_TRUE(Settled(view, series.size() - first)) << view->GetRecCount();
  const std::string entry = view->CacheKey();
  Close(view);
  Stop();

  // The stored record loses its newest candles, as if the session had ended
  // before they were traded, and its kept document names the columns of an
  // older layout of the service ("open" and "high" change places). Layout:
  // has-metadata (1), count (4), interval (1), two date-times (16), volume
  // method (1), price value (8), candles, the document.
  constexpr std::size_t kCandles = 31, kLater = 30;
  Start(false);
  std::string record = c->GetQDSCacheManager()->ReadEntry(entry).value_or("");
  std::uint32_t count = 0;
  ASSERT_GT(record.size(), kCandles);
  std::memcpy(&count, record.data() + 1, 4);
  ASSERT_EQ(count, series.size() - first);
  record.erase(kCandles + (count - kLater) * sizeof(TTimedHLOC), kLater * sizeof(TTimedHLOC));
  count -= kLater;
  std::memcpy(record.data() + 1, &count, 4);
  const std::size_t columns = record.find("\"columns\":[", kCandles + count * sizeof(TTimedHLOC));
  ASSERT_NE(columns, std::string::npos);
  const std::size_t open = record.find("\"open\"", columns),
                    high = record.find("\"high\"", columns);
  ASSERT_LT(open, record.find(']', columns));
  ASSERT_LT(high, record.find(']', columns));
  record.replace(open, 6, "\"high\"");
  record.replace(high, 6, "\"open\"");
  ASSERT_TRUE(c->GetQDSCacheManager()->WriteEntry(entry, record, 2.0));
  sim->ClearRequests();

  // Until the borders answer, the candles are not asked for; the view read
  // from the cache knows already that older ones exist.
  sim->SetFault(
      "/qds/engines/stock/markets/shares/boardgroups/57/securities/SBER/candleborders.json",
      {testing::QdsFault::StallHeaders, 1});
  view = View(TChartInterval::ciMinutes);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->Stage(), TWebChartLivingStage::cwLoadedFromCache);
  EXPECT_TRUE(view->GetPreviousCandlesAvailable());
  EXPECT_TRUE(CandleTargets().empty());
  sim->ReleaseStalls();
  // Read, the record keeps the week before its newest candle.
  const std::vector<TTimedHLOC> read = view->Candles();
  ASSERT_FALSE(read.empty());
  EXPECT_NEAR(read.back().Time, Moment(series[first + count - 1].end), 1e-9);
  std::size_t kept = 0;
  while (kept < series.size() && Moment(series[kept].end) < read.front().Time - 1e-9) ++kept;
  ASSERT_GT(kept, first);
  ASSERT_TRUE(Settled(view, series.size() - kept)) << view->GetRecCount();
  ExpectSeries(view, series, kept);
  EXPECT_EQ(view->Stage(), TWebChartLivingStage::cwDownloadedFirst);
  EXPECT_TRUE(view->GetPreviousCandlesAvailable()) << "the borders begin years earlier";

  view->ForcedReload(true);
  EXPECT_EQ(view->MaxDeltaOverrideTimes(), 1);
  ASSERT_TRUE(Settled(view, series.size())) << view->GetRecCount();
  ExpectSeries(view, series, 0);
}

// Reloads while the service cannot be reached: the held candles survive an
// older-candles load that fails, and the next reload is not blocked by it.
TEST_F(ChartViewsTest, ReloadsWhileOffline) {
  const auto series = testing::SimCandleSeries("SBER", "24");
  TChartWebView* view = View(TChartInterval::ciDays);
  ASSERT_TRUE(Settled(view, series.size())) << view->GetRecCount();
  candles.reset();
  sim->Stop();

  view->ForcedReload(true);
  EXPECT_EQ(view->MaxDeltaOverrideTimes(), 1);
  ASSERT_TRUE(Pump(
      [&] {
        return !view->AlternativeLoadingProcess() &&
               !c->IterateThreads(TThreadIterationReason::irCheckProcessing, view);
      },
      30000))
      << "a failed older-candles load ends";
  ExpectSeries(view, series, 0);
  // Not ignored as if the failed load still ran.
  view->ForcedReload(true);
  EXPECT_EQ(view->MaxDeltaOverrideTimes(), 2);
  ASSERT_TRUE(Pump([&] { return !view->AlternativeLoadingProcess(); }, 30000));
  ExpectSeries(view, series, 0);

  // A full reload starts empty and stays so until the service answers.
  view->ForcedReload(false);
  EXPECT_EQ(view->GetRecCount(), 0);
  EXPECT_EQ(view->Stage(), TWebChartLivingStage::cwJustCreated);
  ASSERT_TRUE(Pump(
      [&] { return !c->IterateThreads(TThreadIterationReason::irCheckProcessing, view); }, 30000));
  EXPECT_EQ(view->GetRecCount(), 0);
}

// A candle series that is not the charts' own block is fetched from the
// security's history address: no "interval", no "from", only "start".
class HistorySeries : public TBaseChartWebView {
 public:
  using TBaseChartWebView::TBaseChartWebView;
  std::string ClassName() const override { return "THistorySeries"; }
  std::string BlockName() const override { return "history"; }
};

TEST_F(ChartViewsTest, OtherSeriesUseTheHistoryAddress) {
  const TQDSMarket shares{1, std::string("shares"), {}};
  TSecKey* key = c->GetKey(&user, shares, "SBER", "TQBR");
  TChartInterval days = TChartInterval::ciDays;
  TSeccodeSpecificWebView* view =
      c->GetViewEx("t", key, true, nullptr, SecViewClassOf<HistorySeries>(), &days);
  ASSERT_NE(view, nullptr);
  TqdsURL* url = view->GetURL(TRequestMethod::mGet);
  ASSERT_NE(url, nullptr);
  const std::string address = url->GetAsString();
  EXPECT_NE(address.find("/qds/history/engines/stock/markets/shares/boards/TQBR/securities/SBER."),
            std::string::npos)
      << address;
  EXPECT_EQ(address.find("boardgroups"), std::string::npos) << address;
  EXPECT_EQ(address.find("interval="), std::string::npos) << address;
  EXPECT_EQ(address.find("from="), std::string::npos) << address;
  EXPECT_NE(address.find("start=0"), std::string::npos) << address;
  // The candle view of the same key and interval keeps the candle address.
  TChartWebView* chart = c->GetView("t", key, nullptr, days);
  ASSERT_NE(chart, static_cast<TSeccodeSpecificWebView*>(view));
  const std::string candles = chart->GetURL(TRequestMethod::mGet)->GetAsString();
  EXPECT_NE(candles.find("/candles."), std::string::npos) << candles;
  EXPECT_NE(candles.find("interval=24"), std::string::npos) << candles;
}

}  // namespace
}  // namespace tarvo
