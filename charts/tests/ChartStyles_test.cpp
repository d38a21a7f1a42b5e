// Chart styles: the defaults without a scheme, one colour-set change per
// chart when a scheme changes, a styler that outlives its chart, Customized,
// and the copy of chart styles.
#include "charts/ChartStyles.h"

#include <gtest/gtest.h>

#include <array>

#include "charts/tests/ChartFixture.h"

using namespace tarvo::charts;
using tarvo::TComponent;
using tarvo::TComponentPtr;
using tarvo::TPersistent;

namespace {

class ChartStylesTest : public tarvo::charts::testing::ChartFixture {
 protected:
  // Counts the colour-set changes of a chart (keeping its own handler).
  struct ChangeCounter {
    explicit ChangeCounter(TCustomTimeBandChart& chart) : colors(chart.Colors()) {
      previous = colors.OnChange;
      colors.OnChange = [this](TPersistent& p) {
        ++count;
        if (previous) previous(p);
      };
    }
    ~ChangeCounter() { colors.OnChange = previous; }
    TChartColors& colors;
    tarvo::TNotifyEvent previous;
    int count = 0;
  };
  static std::array<tarvo::TColor, TChartColors::kSlots> Slots(TCustomTimeBandChart& chart) {
    std::array<tarvo::TColor, TChartColors::kSlots> s{};
    for (int i = 0; i < TChartColors::kSlots; ++i)
      s[static_cast<std::size_t>(i)] = chart.Colors().Get(i);
    return s;
  }
};

TEST_F(ChartStylesTest, WithoutSchemeTheChartGetsTheDefaults) {
  chart->Colors().Set(TChartColors::GridColor, 0x111111);
  chart->Colors().Set(TChartColors::FrameColor, 0x222222);
  auto styler = TComponent::CreateUnowned<TBandChartStyler>();
  styler->ChartStyles().Grid().SetValue(tarvo::tcvForeColor, 0x123456);
  ChangeCounter counter(*chart);
  styler->SetChart(chart.get());
  EXPECT_EQ(counter.count, 1);
  EXPECT_EQ(chart->Colors().Get(TChartColors::GridColor), 0x123456u);
  styler->ChartStyles().Reset();
  EXPECT_EQ(chart->Colors().Get(TChartColors::GridColor), 0x606060u);
  EXPECT_EQ(chart->Colors().Get(TChartColors::FrameColor), 0xD8D8D8u);
  EXPECT_EQ(chart->Colors().Get(TChartColors::BackColor), styler->ChartStyles().Color());
  EXPECT_EQ(styler->Chart(), chart.get());
  ASSERT_EQ(chart->Stylers().size(), 1u);
  // The font follows the styles'.
  tarvo::TTarvoFont font;
  font.SetSize(13);
  styler->ChartStyles().SetFont(font);
  EXPECT_EQ(chart->Font().Size(), 13);
  // A styler that goes first lets go of its chart.
  styler.reset();
  EXPECT_TRUE(chart->Stylers().empty());
}

TEST_F(ChartStylesTest, SchemeGridChangeReachesEveryChartOnce) {
  auto scheme = TComponent::CreateUnowned<TBandChartScheme>();
  auto second = TComponent::CreateUnowned<TTimeBandChart>();
  auto s1 = TComponent::CreateUnowned<TBandChartStyler>();
  auto s2 = TComponent::CreateUnowned<TBandChartStyler>();
  s1->SetScheme(scheme.get());
  s2->SetScheme(scheme.get());
  s1->SetChart(chart.get());
  s2->SetChart(second.get());
  EXPECT_EQ(chart->Colors().Get(TChartColors::GridColor), 0x606060u);
  EXPECT_EQ(second->Colors().Get(TChartColors::FrameColor), 0xD8D8D8u);
  const auto before1 = Slots(*chart), before2 = Slots(*second);
  {
    ChangeCounter c1(*chart), c2(*second);

    scheme->ChartStyles().Grid().SetForeColor(0x00AA00);
    EXPECT_EQ(c1.count, 1);
    EXPECT_EQ(c2.count, 1);
    auto expected1 = before1, expected2 = before2;
    expected1[TChartColors::GridColor] = 0x00AA00;
    expected2[TChartColors::GridColor] = 0x00AA00;
    EXPECT_EQ(Slots(*chart), expected1);
    EXPECT_EQ(Slots(*second), expected2);

    // A styler that set its own frame colour keeps it against the scheme.
    s2->ChartStyles().Frame().SetValue(tarvo::tcvForeColor, 0x0000FF);
    scheme->ChartStyles().Frame().SetForeColor(0x333333);
    EXPECT_EQ(chart->Colors().Get(TChartColors::FrameColor), 0x333333u);
    EXPECT_EQ(second->Colors().Get(TChartColors::FrameColor), 0x0000FFu);
  }

  // A styler whose chart is freed keeps working and touches no chart.
  second.reset();
  EXPECT_EQ(s2->Chart(), nullptr);
  EXPECT_EQ(s2->Target(), nullptr);
  scheme->ChartStyles().Grid().SetForeColor(0x0000AA);
  EXPECT_EQ(chart->Colors().Get(TChartColors::GridColor), 0x0000AAu);
  EXPECT_EQ(s2->ChartStyles().Grid().ActualFore(), 0x0000AAu);
}

TEST_F(ChartStylesTest, CustomizedAndCopies) {
  auto styler = TComponent::CreateUnowned<TBandChartStyler>();
  TBandChartStyles& styles = styler->ChartStyles();
  EXPECT_FALSE(styles.Customized());
  styles.Frame().SetValue(tarvo::tcvForeColor, 0x0000FF);
  EXPECT_TRUE(styles.Customized());
  styles.Reset();
  EXPECT_FALSE(styles.Customized());
  styles.Grid().SetValue(tarvo::tcvForeColor, 0x00FF00);
  EXPECT_TRUE(styles.Customized());

  // Assignment copies Grid and Frame in one change.
  TBandChartStyles copy(nullptr);
  int changes = 0;
  copy.SetOnChange([&](TPersistent&) { ++changes; });
  styles.Frame().SetValue(tarvo::tcvForeColor, 0x0000FF);
  copy.Assign(styles);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(copy.Grid().ForeColor(), 0x00FF00u);
  EXPECT_EQ(copy.Frame().ForeColor(), 0x0000FFu);
  EXPECT_TRUE(copy.Customized());

  // Stored and read back.
  tarvo::TStoredObject stored;
  copy.WriteProperties(stored);
  TBandChartStyles read(nullptr);
  read.ReadProperties(stored);
  EXPECT_EQ(read.Grid().ForeColor(), 0x00FF00u);
  EXPECT_TRUE(read.Frame().HasForeColor());
  EXPECT_EQ(read.Frame().ForeColor(), 0x0000FFu);
}

}  // namespace
