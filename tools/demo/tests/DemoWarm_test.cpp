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

using namespace tarvo;
using namespace tarvo::platform;

namespace {

// The demo with these arguments (exit code, -2 when it did not end in time);
// its standard error in the sandbox.
int RunDemo(const tarvo::testing::Sandbox& box, const std::string& args, std::string& err) {
  tarvo::testing::PinFonts();
  const std::string errFile = box.Path("stderr.txt");
  LaunchRequest request;
  request.program = "/bin/sh";
  request.parameters = "-c " + QuoteArgument("exec " + std::string(TARVO_DEMO_PROGRAM) + " " +
                                             args + " 2>" + errFile + " >/dev/null");
  auto process = LaunchProcess(request);
  if (!process) return -1;
  int code = -2;
  if (process->Wait(120000) != WaitResult::Signaled)
    process->Terminate();
  else
    code = static_cast<int>(process->ExitCode().value_or(1000));
  err = ReadFileBytes(errFile).value_or("");
  return code;
}

int ReportInt(const std::string& file, const char* name) {
  const auto bytes = ReadFileBytes(file);
  EXPECT_TRUE(bytes) << "no report " << file;
  const auto doc = TJsonDocument::Parse(bytes.value_or("{}"));
  return doc->Root().Member(name).Int32().value_or(-1);
}

// A minute chart loads a week. The first run leaves it in the disk cache;
// the second opens it from there, is scrolled back to its oldest candle and
// gets the older ones in front: the whole series, every minute once.
TEST(DemoWarm, AChartFromTheCacheScrolledBackLoadsOlderCandles) {
  const int all = static_cast<int>(tarvo::testing::SimCandleSeries("SBER", "1").size());
  tarvo::testing::Sandbox box;
  const std::string common =
      "--headless --interval 1 --screenshot " + QuoteArgument(box.Path("s.png")) + " --report ";
  std::string err;
  ASSERT_EQ(RunDemo(box, common + QuoteArgument(box.Path("cold.json")), err), 0) << err;
  const int cold = ReportInt(box.Path("cold.json"), "candlesLoaded");
  EXPECT_GT(cold, 1000);
  ASSERT_LT(cold, all) << "a minute chart loads a week to begin with";

  const std::string script = box.WriteFile("back.txt", "click 800 300\nkey HOME\nwait\n");
  ASSERT_EQ(
      RunDemo(box,
              common + QuoteArgument(box.Path("warm.json")) + " --script " + QuoteArgument(script),
              err),
      0)
      << err;
  EXPECT_EQ(ReportInt(box.Path("warm.json"), "cacheMisses"), 0)
      << "the securities and the chart came from the caches";
  EXPECT_EQ(ReportInt(box.Path("warm.json"), "candlesLoaded"), all);
}

}  // namespace
