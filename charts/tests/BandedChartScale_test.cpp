// Value scales: step choice, folding, matching a master's step count, and
// the conversions between values and pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "charts/BandedChart.h"

using namespace tarvo::charts;

namespace {

struct Expect {
  Extended min, max, shift, start, limit;
};

void Check(const TScale& s, const Expect& e) {
  EXPECT_NEAR(static_cast<double>(s.MinValue), static_cast<double>(e.min), 1e-9);
  EXPECT_NEAR(static_cast<double>(s.MaxValue), static_cast<double>(e.max), 1e-9);
  EXPECT_NEAR(static_cast<double>(s.Shift), static_cast<double>(e.shift), 1e-12);
  EXPECT_NEAR(static_cast<double>(s.Start), static_cast<double>(e.start), 1e-9);
  EXPECT_NEAR(static_cast<double>(s.Limit), static_cast<double>(e.limit), 1e-9);
}

TScale Computed(Extended min, Extended max, int decimals, int height = 413, int ch = 13) {
  TScale s(nullptr);
  s.MinValue = min;
  s.MaxValue = max;
  s.Decimals = decimals;
  s.ComputeScale(height, ch, nullptr, false);
  return s;
}

TEST(ChartScale, StepIsChosenForFourTextLines) {
  const TScale s = Computed(0, 1000, 2);
  Check(s, {0, 1000, 100, 0, 1000});
  EXPECT_DOUBLE_EQ(static_cast<double>(s.Scale), 0.4);
  EXPECT_EQ(s.StepCount(), 10);
  EXPECT_TRUE(s.Inited);

  // Multipliers 2 and 5, and a range widened to whole steps.
  const TScale two = Computed(0, 2500, 0);  // V = 325 -> r 3 -> step 200
  Check(two, {0, 2600, 200, 0, 2600});
  const TScale five = Computed(3, 5990, 0);  // V = 778 -> r 8 -> step 500
  Check(five, {0, 6000, 500, 0, 6000});
  const TScale negative = Computed(-1234, -12, 1);  // V = 158.9 -> r 2 -> step 100
  Check(negative, {-1300, 0, 100, -1300, 0});
}

TEST(ChartScale, DegenerateRangesFold) {
  struct Case {
    const char* name;
    Extended min, max;
    int decimals, height, ch;
    Extended folded;
  };
  const Case cases[] = {
      {"range 0", 12.345L, 12.345L, 2, 413, 13, 12.34L},
      {"below one unit", 1.0L, 1.005L, 2, 413, 13, 1.0L},
      {"negative snapped down", -1.234L, -1.234L, 1, 413, 13, -1.3L},
      {"no room", 0, 1000, 2, 13, 13, 0},
      {"no text height", 0, 1000, 2, 413, 0, 0},
      {"NaN", std::nanl(""), 5, 2, 413, 13, 0},
      {"infinity", 0, std::numeric_limits<Extended>::infinity(), 2, 413, 13, 0},
      {"inverted", 10, 0, 2, 413, 13, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TScale s = Computed(c.min, c.max, c.decimals, c.height, c.ch);
    EXPECT_TRUE(s.Folded());
    EXPECT_NEAR(static_cast<double>(s.MinValue), static_cast<double>(c.folded), 1e-9);
    EXPECT_EQ(s.Start, s.MinValue);
    EXPECT_EQ(s.Limit, s.MinValue);
    EXPECT_EQ(s.Scale, 1.0L);
    EXPECT_EQ(s.Shift, TScale::Power10(-c.decimals));
  }
}

TEST(ChartScale, DecimalsBeyondTheTablesAreClamped) {
  // 20 decimals would index past the powers of ten; they count as 15.
  const TScale s = Computed(0, 1e-3L, 20);
  EXPECT_EQ(s.Decimals, 15);
  EXPECT_FALSE(s.Folded());
  EXPECT_GT(s.Shift, 0);
  EXPECT_TRUE(std::isfinite(static_cast<double>(s.Scale)));
  // A small range on a very tall band reaches exponents below -15.
  const TScale tiny = Computed(0, 1e-9L, 15, 100000000);
  EXPECT_TRUE(std::isfinite(static_cast<double>(tiny.Scale)));
  EXPECT_GE(tiny.Shift, 1e-15L);
  // A huge range keeps the unit step.
  const TScale huge = Computed(0, 1e300L, 0);
  EXPECT_EQ(huge.Shift, 1);
  EXPECT_TRUE(std::isfinite(static_cast<double>(huge.Scale)));
  EXPECT_GT(huge.StepCount(), 0);
}

TScale WithMaster(TScale& master, Extended min, Extended max, const TAxisLine* axis = nullptr) {
  TComplementaryScale s(nullptr, &master);
  s.MinValue = min;
  s.MaxValue = max;
  s.Decimals = 0;
  s.ComputeScale(213, 13, axis, false);  // H 200
  return s;
}

TEST(ChartScale, ComplementaryScaleFollowsTheMastersStepCount) {
  TScale master(nullptr);
  master.MinValue = 0;
  master.MaxValue = 500;
  master.Decimals = 0;
  master.ComputeScale(213, 13, nullptr, false);
  ASSERT_EQ(master.StepCount(), 5);

  // Own steps 0..70 by 10: seven against five. The step doubles to 20
  // (5 >= Round(70 / 20) = 4), snapped to 0..60, then widened evenly.
  const TScale s = WithMaster(master, 0, 70);
  Check(s, {-20, 80, 20, -20, 80});
  EXPECT_EQ(s.StepCount(), 5);

  // 0..18 by 2 (m 2): nine steps, the step grows 2.5 times to 5, 0..15,
  // then widened to five steps.
  const TScale few = WithMaster(master, 0, 18);
  Check(few, {-5, 20, 5, -5, 20});

  // Four steps against five: the odd difference goes on top.
  const TScale odd = WithMaster(master, 0, 40);
  Check(odd, {0, 50, 10, 0, 50});

  // A free axis, or a master not computed yet, leaves the scale its own.
  TAxisLine free;
  free.SetOptions({aoFreeScale});
  Check(WithMaster(master, 0, 70, &free), {0, 70, 10, 0, 70});
  TScale fresh(nullptr);
  Check(WithMaster(fresh, 0, 70), {0, 70, 10, 0, 70});
}

}  // namespace
