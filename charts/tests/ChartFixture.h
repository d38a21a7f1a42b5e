// A chart on a headless desktop with virtual time: 400 x 300 pixels, no
// border, its window made, fonts pinned so that text sizes are the same
// everywhere. Records what the chart asks of the host.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "charts/BandedChart.h"
#include "host/tests/tvControlsFixture.h"
#include "platform/core/DateTime.h"

namespace tarvo::charts::testing {

class ChartFixture : public tarvo::testing::ControlsFixture {
 protected:
  struct RangeCall {
    TChartBand* band;
    TAxisLine* axis;
    int lo, hi;
  };

  void SetUp() override {
    ControlsFixture::SetUp();
    chart = TComponent::CreateUnowned<TTimeBandChart>();
    chart->SetBounds(0, 0, 400, 300);
    chart->OnGetBandRange = [this](TCustomTimeBandChart& c, TChartBand& band, TAxisLine& axis,
                                   int lo, int hi, Extended& min, Extended& max, int& decimals) {
      ranges.push_back({&band, &axis, lo, hi});
      if (rangeAnswer) {
        rangeAnswer(c, band, axis, lo, hi, min, max, decimals);
        return;
      }
      c.PriceRange(lo, hi, min, max);
    };
    chart->OnGetAxisWidth = [this](TCustomTimeBandChart&, TChartBand&, TAxisLine&, int& width) {
      ++axisWidthCalls;
      width = axisWidth;
    };
    chart->HandleNeeded();
  }
  void TearDown() override { chart.reset(); }

  // count items every `minutes` from Monday 2021-06-14 00:00, priced
  // price, price + 1, ...
  void FillSteps(int count, double minutes = 5, double price = 1.0) {
    std::vector<TTimePrice> items;
    for (int i = 0; i < count; ++i)
      items.push_back({platform::EncodeDate(2021, 6, 14) + i * minutes / 1440.0, price + i});
    chart->Fill(items);
  }
  // Every band and axis gets this range from the host.
  void HostRange(Extended min, Extended max, int decimals) {
    rangeAnswer = [=](TCustomTimeBandChart&, TChartBand&, TAxisLine&, int, int, Extended& mn,
                      Extended& mx, int& d) {
      mn = min;
      mx = max;
      d = decimals;
    };
  }

  TComponentPtr<TTimeBandChart> chart;
  std::vector<RangeCall> ranges;
  TGetBandRangeEvent rangeAnswer;
  int axisWidthCalls = 0;
  int axisWidth = 0;
};

}  // namespace tarvo::charts::testing
