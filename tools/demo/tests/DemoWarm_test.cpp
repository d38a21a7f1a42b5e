// The demo started twice in one sandbox: the second run opens its chart from
// the disk cache the first one left, and still reaches the service for what
// the cache does not hold.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/core/Files.h"
#include "platform/system/Process.h"
#include "qds/ttQDSJson.h"
#include "testing/Pixels.h"
#include "testing/QdsCandles.h"
#include "testing/Sandbox.h"
#include "tools/demo/tests/DemoTestSupport.h"

using namespace tarvo;
using namespace tarvo::platform;
using namespace tarvo::demo_tests;

namespace {

// A minute chart loads a week. The first run leaves it in the disk cache;
// the second opens it from there, is scrolled back to its oldest candle and
// gets the older ones in front: the whole series, every minute once.
TEST(DemoWarm, AChartFromTheCacheScrolledBackLoadsOlderCandles) {
  const int all = static_cast<int>(tarvo::testing::SimCandleSeries("SBER", "1").size());
  tarvo::testing::Sandbox box;
  const std::string common =
      "--headless --interval 1 --screenshot " + QuoteArgument(box.Path("s.png")) + " --report ";
  const DemoRun first = RunDemo(box, common + QuoteArgument(box.Path("cold.json")));
  ASSERT_EQ(first.code, 0) << first.err;
  const int cold = ReadReport(box.Path("cold.json")).Int("candlesLoaded");
  EXPECT_GT(cold, 1000);
  ASSERT_LT(cold, all) << "a minute chart loads a week to begin with";

  const std::string script = box.WriteFile("back.txt", "click 800 300\nkey HOME\nwait\n");
  const DemoRun second = RunDemo(
      box, common + QuoteArgument(box.Path("warm.json")) + " --script " + QuoteArgument(script));
  ASSERT_EQ(second.code, 0) << second.err;
  const Report warm = ReadReport(box.Path("warm.json"));
  EXPECT_EQ(warm.Int("cacheMisses"), 0) << "the securities and the chart came from the caches";
  EXPECT_EQ(warm.Int("candlesLoaded"), all);
}

}  // namespace
