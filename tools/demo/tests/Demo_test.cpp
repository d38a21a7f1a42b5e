// The demo terminal as a child process on the headless desktop: its report,
// its screenshot and its exit code, against the in-process simulator and its
// fixture market. Each test runs in a sandbox (TARVO_PLATFORM_ROOT), so the
// settings, the placement and the disk cache of one test never reach another.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Colors.h"
#include "platform/core/Files.h"
#include "platform/gfx/Canvas.h"
#include "platform/system/Process.h"
#include "qds/ttQDSJson.h"
#include "testing/Pixels.h"
#include "testing/QdsCandles.h"
#include "testing/QdsMarketFixture.h"
#include "testing/QdsSearch.h"
#include "testing/QdsSimulator.h"
#include "testing/Sandbox.h"
#include "tools/demo/tests/DemoTestSupport.h"

using namespace tarvo;
using namespace tarvo::platform;
using tarvo::testing::CountColor;
using tarvo::testing::PixelIs;
using namespace tarvo::demo_tests;

namespace {

// The demo headless with this script, its report in r.json and its picture
// in s.png.
DemoRun RunScript(const tarvo::testing::Sandbox& box, const std::string& script) {
  return RunDemo(box, "--headless --script " + QuoteArgument(box.WriteFile("s.txt", script)) +
                          " --report " + QuoteArgument(box.Path("r.json")) + " --screenshot " +
                          QuoteArgument(box.Path("s.png")));
}

// The demo from a working folder: what it leaves there.
std::vector<FileEntry> RunIn(const tarvo::testing::Sandbox& box, const std::string& args) {
  tarvo::testing::PinFonts();
  const std::string folder = box.MakeDir("cwd");
  LaunchRequest request;
  request.program = TARVO_DEMO_PROGRAM;
  request.parameters = args;
  request.workingFolder = folder;
  auto process = LaunchProcess(request);
  EXPECT_NE(process, nullptr);
  if (process && process->Wait(120000) != WaitResult::Signaled) process->Terminate();
  if (process) {
    EXPECT_EQ(process->ExitCode().value_or(1000), 0u);
  }
  return ListFiles(folder);
}

// The boards of the market structure the simulator serves.
int FixtureBoards() {
  const auto text = ReadFileBytes(tarvo::testing::SourcePath("qds/resources/IndexEnglish.json"));
  if (!text) return -1;
  const auto doc = TJsonDocument::Parse(*text);
  const TJsonValue boards = doc->Root().Member("boards");
  std::size_t column = 0;
  for (; column < boards.Member("columns").Size(); ++column)
    if (boards.Member("columns")[column].String() == std::optional<std::string_view>("boardid"))
      break;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < boards.Member("data").Size(); ++i)
    ids.insert(std::string(boards.Member("data")[i][column].String().value_or("")));
  return static_cast<int>(ids.size());
}

// The rows of the securities table: one per fixture security, the currency
// basket a second time under its twin code (USDEURBASKET), and the generated
// market of the in-process simulator.
int ListedSecurities() {
  const std::string folder = tarvo::testing::SourcePath("testing/qdssim-data/qds/securities");
  return static_cast<int>(ListFiles(folder, "*.json").size()) +
         (FileExists(folder + "/USDEUR_BKT.json") ? 1 : 0) +
         static_cast<int>(tarvo::testing::kQdsMarketSize);
}

int Candles(const char* code) {
  return static_cast<int>(tarvo::testing::SimCandleSeries(code, "24").size());
}

// Where the window's parts lie on the 1280 x 1024 screen: the form at (40,
// 40), 1180 x 720; the left column 440 wide (the combo, then the grid); the
// chart right of it; the health strip along the bottom, 22 high.
const TRect kGrid{48, 80, 470, 700};
const TRect kChart{500, 60, 1200, 600};
const TRect kStrip{48, 742, 1200, 756};

// The colours the schemes give (grid back, chart back).
struct SchemeProbe {
  const char* name;
  TColor gridBack, chartBack;
};
constexpr SchemeProbe kLight{"light", 0x00FFFFFF, 0x00FFFFFF};
constexpr SchemeProbe kDark{"dark", 0x00202020, 0x00000000};

// The candle colours of the chart's own drawer (bull, bear).
constexpr TColor kBull = 0x0030D8A8, kBear = 0x003030F0;

void ExpectLoadedWindow(const TPixelImage& shot, const SchemeProbe& scheme) {
  SCOPED_TRACE(scheme.name);
  // Rows of securities on the scheme's ground, not one colour.
  EXPECT_GT(tarvo::testing::ColorsIn(shot, kGrid).size(), 3u);
  EXPECT_GT(CountColor(shot, kGrid, scheme.gridBack), 20000);
  // Candles of both directions on the scheme's chart ground.
  EXPECT_GT(tarvo::testing::ColorsIn(shot, kChart).size(), 3u);
  EXPECT_GT(CountColor(shot, kChart, scheme.chartBack), 50000);
  EXPECT_GT(CountColor(shot, kChart, kBull), 100) << "bull candles";
  EXPECT_GT(CountColor(shot, kChart, kBear), 100) << "bear candles";
}

TEST(Demo, ColdStartLoadsTheFixtureMarketAndShowsIt) {
  tarvo::testing::Sandbox box;
  const std::string shot = box.Path("shot.png"), report = box.Path("report.json");
  const DemoRun run = RunDemo(
      box, "--headless --screenshot " + QuoteArgument(shot) + " --report " + QuoteArgument(report));
  ASSERT_EQ(run.code, 0) << run.err;
  const Report r = ReadReport(report);
  EXPECT_EQ(r.Rows("SYS_EXTBOARDS"), FixtureBoards());
  EXPECT_EQ(r.Rows("SYS_EXTSECUNIQ"), ListedSecurities());
  EXPECT_EQ(r.Text("security"), "SBER");
  EXPECT_EQ(r.Text("interval"), "24");
  EXPECT_EQ(r.Int("candlesLoaded"), Candles("SBER"));
  EXPECT_GT(r.Int("candlesInView"), 10);
  EXPECT_LT(r.Int("candlesInView"), r.Int("candlesLoaded"));
  EXPECT_GT(r.Int("requestsSucceeded"), 1);
  EXPECT_EQ(r.Int("requestsSucceeded"), r.Int("requestsMade"));
  EXPECT_EQ(r.Int("cacheHits"), 0) << "a cold start";
  EXPECT_EQ(r.Text("health"), "online");
  EXPECT_EQ(r.Text("scheme"), "light");
  EXPECT_EQ(r.Int("instances"), 1);
  const auto image = TPixelImage::LoadPNG(shot);
  ASSERT_NE(image, nullptr);
  ExpectLoadedWindow(*image, kLight);
  // Nothing was written outside the sandbox's folders: the settings and the
  // caches are under the local application data.
  EXPECT_TRUE(FileExists(box.Path("local/TARVO/Demo/qds.xml")));
  EXPECT_TRUE(FileExists(box.Path("local/TARVO/Demo/SYS_EXTSECUNIQ.dat")));
}

// Without --screenshot the picture goes beside the demo's settings, never
// into the folder it was started from (which may be the repository).
TEST(Demo, TheDefaultScreenshotGoesToTheApplicationDataFolder) {
  tarvo::testing::Sandbox box;
  EXPECT_TRUE(RunIn(box, "--headless").empty());
  EXPECT_NE(TPixelImage::LoadPNG(box.Path("local/TARVO/Demo/tarvo-demo.png")), nullptr);
}

TEST(Demo, AScriptedFocusChangeLoadsTheOtherSecuritysCandles) {
  tarvo::testing::Sandbox box;
  const std::string script = box.WriteFile("input.txt",
                                           "# to LKOH, then one row up (GAZP)\n"
                                           "focus LKOH\nwait\nkey UP\n");
  const std::string report = box.Path("report.json");
  const DemoRun run = RunDemo(box, "--headless --script " + QuoteArgument(script) + " --report " +
                                       QuoteArgument(report) + " --screenshot " +
                                       QuoteArgument(box.Path("shot.png")));
  ASSERT_EQ(run.code, 0) << run.err;
  const Report r = ReadReport(report);
  EXPECT_EQ(r.Text("security"), "GAZP");
  EXPECT_EQ(r.Int("candlesLoaded"), Candles("GAZP"));
}

// The interval chosen at run time: the chart loads that series.
TEST(Demo, AnotherIntervalLoadsItsCandles) {
  tarvo::testing::Sandbox box;
  const DemoRun run =
      RunDemo(box, "--headless --script " + QuoteArgument(box.WriteFile("s.txt", "interval 1\n")) +
                       " --report " + QuoteArgument(box.Path("r.json")) + " --screenshot " +
                       QuoteArgument(box.Path("s.png")));
  ASSERT_EQ(run.code, 0) << run.err;
  const Report r = ReadReport(box.Path("r.json"));
  EXPECT_EQ(r.Text("interval"), "1");
  EXPECT_GT(r.Int("candlesLoaded"), 1000);
  EXPECT_LT(r.Int("candlesLoaded"),
            static_cast<int>(tarvo::testing::SimCandleSeries("SBER", "1").size()));
}

// A board picked in the lookup combo: the chart shows the security there
// when it trades there, and stays where it is otherwise.
TEST(Demo, TheBoardPickedInTheComboMovesTheChart) {
  struct Case {
    const char* script;
    const char* board;
  };
  for (const Case c : {Case{"focus GAZP\nwait\nboard SMAL\n", "SMAL"},
                       Case{"focus LKOH\nwait\nboard SMAL\n", "TQBR"}}) {
    SCOPED_TRACE(c.script);
    tarvo::testing::Sandbox box;
    const DemoRun run = RunScript(box, c.script);
    ASSERT_EQ(run.code, 0) << run.err;
    const Report r = ReadReport(box.Path("r.json"));
    EXPECT_EQ(r.Text("board"), c.board);
    EXPECT_GT(r.Int("candlesLoaded"), 1000);
  }
}

// Minute candles load a week; the chart scrolled back to its oldest candle
// asks for the older ones, which come in front of those it shows.
// Typing into the grid searches its column and the chart follows the row
// found.
TEST(Demo, TypingIntoTheGridFindsTheSecurity) {
  tarvo::testing::Sandbox box;
  const DemoRun run = RunDemo(box, "--headless --script " +
                                       QuoteArgument(box.WriteFile("s.txt", "type LK\nwait\n")) +
                                       " --report " + QuoteArgument(box.Path("r.json")) +
                                       " --screenshot " + QuoteArgument(box.Path("s.png")));
  ASSERT_EQ(run.code, 0) << run.err;
  const Report r = ReadReport(box.Path("r.json"));
  EXPECT_EQ(r.Text("security"), "LKOH");
  EXPECT_EQ(r.Int("candlesLoaded"), Candles("LKOH"));
}

// The grid as a user works it: a header click sorts, a typed parameter
// filter (compiled into a record filter) narrows the rows.
TEST(Demo, TheGridSortsByItsHeaderAndFiltersByTypedParameters) {
  struct Case {
    const char* script;
    int rows;
    const char* first;
  };
  const Case cases[] = {
      {"wait\n", ListedSecurities(), "AB-1"},
      // The code column's header (sorted ascending by the key): descending.
      {"click 100 71\nwait\n", ListedSecurities(), "VTBR"},
      {"filter SHORTNAME contains berbank\n", 1, "SBER"},
      {"filter SECCODE >= SBER\nfilter off\n", ListedSecurities(), "AB-1"},
      // SBER, SILVM6, SU26238RMFS4, TARVOINDEXCF, USDEURBASKET, USDEUR_BKT,
      // VTBR and the generated TRV codes.
      {"filter SECCODE >= SBER\n", 7 + static_cast<int>(tarvo::testing::kQdsMarketSize), "SBER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    tarvo::testing::Sandbox box;
    const DemoRun run = RunScript(box, c.script);
    ASSERT_EQ(run.code, 0) << run.err;
    const Report r = ReadReport(box.Path("r.json"));
    EXPECT_EQ(r.Int("gridRows"), c.rows);
    EXPECT_EQ(r.Text("gridFirst"), c.first);
  }
}

// The security search fills "SYS_SEARCHRESULTS": one row per board of each
// security found (GAZP trades on three boards); a new search replaces it.
TEST(Demo, TheSecuritySearchFillsTheSearchResults) {
  struct Case {
    const char* script;
    int rows;
  };
  for (const Case c : {Case{"search gazp\n", 3}, Case{"search gazp\nsearch sber\n", 2},
                       Case{"search nothing-like-it\n", 0}}) {
    SCOPED_TRACE(c.script);
    tarvo::testing::Sandbox box;
    const DemoRun run = RunScript(box, c.script);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(ReadReport(box.Path("r.json")).Rows("SYS_SEARCHRESULTS"), c.rows);
  }
}

// The grid's context actions run through the actions library: each has an
// enabler that wants the securities browse context, and by action a current
// record and a filter the record must pass ("show candles": a security other
// than the one charted). Script and menu both go through the actions; a
// disabled one does nothing, and its menu entry is greyed.
TEST(Demo, TheGridsContextActionsRunThroughTheirEnablers) {
  struct Case {
    const char* script;
    const char* security;   // charted at the end
    int gridRows;           // -1: all, -2: fewer than all, more than none
    const char* clipboard;  // its start
    int copy, showCandles;  // enabled at the end (1) or not (0)
    const char* menuEntry;  // one of the last menu's entries, "" when no menu
  };
  const Case cases[] = {
      // SBER is focused and charted: copy runs, show candles is disabled.
      {"action copy\n", "SBER", -1, "SBER\t", 1, 0, ""},
      {"action showcandles\n", "SBER", -1, "", 1, 0, ""},
      // The same through the context menu, opened with the keyboard.
      {"menu Copy\nkey APPS\n", "SBER", -1, "SBER\t", 1, 0, "Show candles of SBER (disabled)"},
      {"menu Show candles\nkey APPS\n", "SBER", -1, "", 1, 0, "Copy"},
      // A filter moves the grid's focus but not the chart; show candles then
      // charts the row the filter left.
      {"filter SECCODE = LKOH\n", "SBER", 1, "", 1, 1, ""},
      {"filter SECCODE = LKOH\naction showcandles\nwait\n", "LKOH", 1, "", 1, 0, ""},
      {"filter SECCODE = LKOH\nmenu Show candles\nkey APPS\nwait\n", "LKOH", 1, "", 1, 0,
       "Show candles of LKOH"},
      {"action copyall\n", "SBER", -1, "SECCODE\t", 1, 0, ""},
      // No row at all: the copies are disabled and copy nothing (copy all
      // would copy the names line).
      {"filter SECCODE = NOSUCH\naction copyall\n", "SBER", 0, "", 0, 0, ""},
      {"filter SECCODE = NOSUCH\naction copy\nmenu Copy\nkey APPS\n", "SBER", 0, "", 0, 0,
       "Copy (disabled)"},
      // The menu's filter: names like the current row's; show all undoes it.
      {"menu Only names\nkey APPS\n", "SBER", -2, "", 1, 0, "Only names like \"Sbe\""},
      {"menu Only names\nkey APPS\nmenu Show all\nkey APPS\n", "SBER", -1, "", 1, 0, "Show all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    tarvo::testing::Sandbox box;
    const DemoRun run = RunScript(box, c.script);
    ASSERT_EQ(run.code, 0) << run.err;
    const Report r = ReadReport(box.Path("r.json"));
    EXPECT_EQ(r.Text("security"), c.security);
    EXPECT_EQ(r.Int("candlesLoaded"), Candles(c.security));
    if (c.gridRows == -2) {
      EXPECT_GT(r.Int("gridRows"), 0);
      EXPECT_LT(r.Int("gridRows"), ListedSecurities());
      EXPECT_EQ(r.Text("gridFirst"), "SBER");
    } else {
      EXPECT_EQ(r.Int("gridRows"), c.gridRows == -1 ? ListedSecurities() : c.gridRows);
    }
    const std::string clip = r.Text("clipboard");
    if (*c.clipboard)
      EXPECT_EQ(clip.rfind(c.clipboard, 0), 0u) << clip;
    else
      EXPECT_EQ(clip, "");
    EXPECT_EQ(r.Enabled("actCopy"), c.copy);
    EXPECT_EQ(r.Enabled("actShowCandles"), c.showCandles);
    if (*c.menuEntry) {
      const auto menu = r.Menu();
      EXPECT_NE(std::find(menu.begin(), menu.end(), c.menuEntry), menu.end())
          << ::testing::PrintToString(menu);
    }
  }
}

// The search field: three characters or more and Enter search as the
// terminal's search window does (the finder, then the boards of the security
// found into SYS_SEARCHRESULTS); fewer ask nothing and say so.
TEST(Demo, TheSearchFieldSearchesWithThreeCharactersOrMore) {
  // Where the answers' list shows, over the lower part of the securities:
  // compared with the first run's (a short text, no list).
  const TRect kResults{48, 600, 470, 690};
  std::unique_ptr<TPixelImage> noList;
  struct Case {
    const char* script;
    int rows;  // -1: not looked at
    std::vector<std::string> queries;
    const char* status;
  };
  const Case cases[] = {
      {"searchbox ga\n", -1, {}, "Type at least three characters to search"},
      {"searchbox gazp\n", 3, {"gazp"}, "\"gazp\": 3 boards found"},
      // Too short: no request, and the last answers stay.
      {"searchbox gazp\nsearchbox ga\n", 3, {"gazp"}, "Type at least three characters to search"},
      {"searchbox gazp\nsearchbox  гг  \n",
       3,
       {"gazp"},
       "Type at least three characters to search"},
      {"searchbox gazp\nsearchbox sber\n", 2, {"gazp", "sber"}, "\"sber\": 2 boards found"},
      {"searchbox nothing-like-it\n", 0, {"nothing-like-it"}, "Nothing found for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    tarvo::testing::QdsSimulator sim;
    tarvo::testing::QdsCandleServer candles(sim);
    tarvo::testing::QdsSearchServer search(sim);
    tarvo::testing::Sandbox box;
    const DemoRun run = RunDemo(box, "--headless --service " + sim.Url("") + " --script " +
                                         QuoteArgument(box.WriteFile("s.txt", c.script)) +
                                         " --report " + QuoteArgument(box.Path("r.json")) +
                                         " --screenshot " + QuoteArgument(box.Path("s.png")));
    ASSERT_EQ(run.code, 0) << run.err;
    const Report r = ReadReport(box.Path("r.json"));
    if (c.rows >= 0) {
      EXPECT_EQ(r.Rows("SYS_SEARCHRESULTS"), c.rows);
    }
    EXPECT_EQ(search.Queries(), c.queries);
    EXPECT_EQ(r.Text("status").rfind(c.status, 0), 0u) << r.Text("status");
    // The answers of a search that found some are listed; otherwise the
    // securities are there as without a search.
    auto shot = TPixelImage::LoadPNG(box.Path("s.png"));
    ASSERT_NE(shot, nullptr);
    if (!noList) {
      noList = std::move(shot);
    } else {
      int differing = 0;
      for (int y = kResults.Top; y < kResults.Bottom; ++y)
        for (int x = kResults.Left; x < kResults.Right; ++x)
          if (shot->Pixel(x, y) != noList->Pixel(x, y)) ++differing;
      if (c.rows > 0) {
        EXPECT_GT(differing, 2000);
      } else {
        EXPECT_EQ(differing, 0);
      }
    }
    sim.Stop();
  }
}

// An answer clicked in the list is charted on its board; the grid keeps its
// row, and "show candles" goes back to it (on the board chosen, where it
// trades there too).
TEST(Demo, ASearchAnswerIsChartedOnItsBoard) {
  struct Case {
    const char* script;
    const char* security;
    const char* board;
  };
  // The answers' first row (GAZP on SMAL) under the securities.
  for (const Case c :
       {Case{"searchbox gazp\nclick 100 637\nwait\n", "GAZP", "SMAL"},
        Case{"searchbox gazp\nclick 100 637\nwait\naction showcandles\nwait\n", "SBER", "SMAL"}}) {
    SCOPED_TRACE(c.script);
    tarvo::testing::Sandbox box;
    const DemoRun run = RunScript(box, c.script);
    ASSERT_EQ(run.code, 0) << run.err;
    const Report r = ReadReport(box.Path("r.json"));
    EXPECT_EQ(r.Text("security"), c.security);
    EXPECT_EQ(r.Text("board"), c.board);
    EXPECT_GT(r.Int("candlesLoaded"), 1000);
  }
}

// F3 opens the request log over the client's requests; its export has a
// line per request after the names line.
TEST(Demo, TheRequestLogOpensWithAKeyAndExportsEveryRequest) {
  tarvo::testing::Sandbox box;
  const std::string csv = box.Path("log.csv");
  const DemoRun run =
      RunDemo(box, "--headless --script " +
                       QuoteArgument(box.WriteFile("s.txt", "key F3\nexport " + csv + "\n")) +
                       " --report " + QuoteArgument(box.Path("r.json")) + " --screenshot " +
                       QuoteArgument(box.Path("s.png")));
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string text = ReadFileBytes(csv).value_or("");
  const int requests = ReadReport(box.Path("r.json")).Int("requestsMade");
  EXPECT_GT(requests, 1);
  EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), requests + 1) << text;
  EXPECT_NE(text.find("candles.json"), std::string::npos) << text;
  tarvo::testing::Sandbox other;
  const DemoRun none = RunDemo(
      other, "--headless --script " + QuoteArgument(other.WriteFile("s.txt", "export x.csv\n")) +
                 " --screenshot " + QuoteArgument(other.Path("s.png")));
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("no request log is open"), std::string::npos) << none.err;
}

// The window comes back where it was; a kept placement that does not fit
// the screen is not taken.
TEST(Demo, TheWindowPlacementIsRememberedWithinTheScreen) {
  struct Case {
    const char* kept;  // nullptr: none
    const char* shown;
  };
  for (const Case c :
       {Case{nullptr, "40 40 1180 720"}, Case{"100 80 900 600\n", "100 80 900 600"},
        Case{"5000 5000 900 600\n", "40 40 1180 720"}, Case{"0 0 99999 600\n", "40 40 1180 720"},
        Case{"garbage", "40 40 1180 720"}}) {
    SCOPED_TRACE(c.kept ? c.kept : "none");
    tarvo::testing::Sandbox box;
    if (c.kept) box.WriteFile("local/TARVO/Demo/placement.txt", c.kept);
    const DemoRun run = RunDemo(box, "--headless --report " + QuoteArgument(box.Path("r.json")) +
                                         " --screenshot " + QuoteArgument(box.Path("s.png")));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(ReadReport(box.Path("r.json")).Text("window"), c.shown);
    EXPECT_EQ(ReadFileBytes(box.Path("local/TARVO/Demo/placement.txt")).value_or(""),
              std::string(c.shown) + "\n");
  }
}

TEST(Demo, ScrollingTheChartBackLoadsOlderCandles) {
  const int all = static_cast<int>(tarvo::testing::SimCandleSeries("SBER", "1").size());
  struct Case {
    const char* script;  // nullptr: none
    bool older;
  };
  for (const Case c : {Case{nullptr, false}, Case{"click 800 300\nkey HOME\nwait\n", true}}) {
    SCOPED_TRACE(c.script ? c.script : "no script");
    tarvo::testing::Sandbox box;
    std::string args = "--headless --interval 1 --report " + QuoteArgument(box.Path("r.json")) +
                       " --screenshot " + QuoteArgument(box.Path("s.png"));
    if (c.script) args += " --script " + QuoteArgument(box.WriteFile("input.txt", c.script));
    const DemoRun run = RunDemo(box, args);
    ASSERT_EQ(run.code, 0) << run.err;
    const int loaded = ReadReport(box.Path("r.json")).Int("candlesLoaded");
    if (c.older) {
      EXPECT_EQ(loaded, all);
    } else {
      EXPECT_GT(loaded, 1000);
      EXPECT_LT(loaded, all) << "a minute chart loads a week to begin with";
    }
  }
}

// Two copies at once: the second is counted by the instance registry, and
// both use the one disk cache.
TEST(Demo, ASecondCopyIsCountedAndSharesTheCache) {
  tarvo::testing::Sandbox box;
  tarvo::testing::PinFonts();
  LaunchRequest first;
  first.program = TARVO_DEMO_PROGRAM;
  first.parameters = "--headless --script " +
                     QuoteArgument(box.WriteFile("hold.txt", "pause 6000\n")) + " --report " +
                     QuoteArgument(box.Path("1.json")) + " --screenshot " +
                     QuoteArgument(box.Path("1.png"));
  auto process = LaunchProcess(first);
  ASSERT_NE(process, nullptr);
  // The first copy has loaded once its securities cache is there.
  for (int i = 0; i < 200 && !FileExists(box.Path("local/TARVO/Demo/SYS_EXTSECUNIQ.dat")); ++i)
    process->Wait(50);
  const DemoRun second = RunDemo(box, "--headless --report " + QuoteArgument(box.Path("2.json")) +
                                          " --screenshot " + QuoteArgument(box.Path("2.png")));
  EXPECT_EQ(second.code, 0) << second.err;
  if (process->Wait(60000) != WaitResult::Signaled) process->Terminate();
  EXPECT_EQ(process->ExitCode().value_or(1000), 0u);
  const Report a = ReadReport(box.Path("1.json")), b = ReadReport(box.Path("2.json"));
  EXPECT_EQ(b.Int("instances"), 2);
  EXPECT_EQ(b.Int("candlesLoaded"), a.Int("candlesLoaded"));
  EXPECT_GT(b.Int("cacheHits"), 0) << "the second copy found the first one's cache";
}

TEST(Demo, TheSchemeRestylesGridAndChartAtStartAndAtRunTime) {
  struct Case {
    const char* args;
    const char* script;  // nullptr: none
    SchemeProbe scheme;
  };
  const Case cases[] = {
      {"--scheme dark", nullptr, kDark},
      {"", "scheme dark\n", kDark},
      {"--scheme dark", "scheme light\n", kLight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " / " + (c.script ? c.script : "-"));
    tarvo::testing::Sandbox box;
    std::string args = std::string("--headless ") + c.args + " --screenshot " +
                       QuoteArgument(box.Path("shot.png")) + " --report " +
                       QuoteArgument(box.Path("report.json"));
    if (c.script) args += " --script " + QuoteArgument(box.WriteFile("s.txt", c.script));
    const DemoRun run = RunDemo(box, args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(ReadReport(box.Path("report.json")).Text("scheme"), c.scheme.name);
    const auto image = TPixelImage::LoadPNG(box.Path("shot.png"));
    ASSERT_NE(image, nullptr);
    ExpectLoadedWindow(*image, c.scheme);
    const SchemeProbe& other = c.scheme.chartBack == kDark.chartBack ? kLight : kDark;
    EXPECT_LT(CountColor(*image, kChart, other.chartBack), 2000) << "the other scheme's ground";
  }
  tarvo::testing::Sandbox box;
  EXPECT_EQ(RunDemo(box, "--headless --scheme purple").code, 1);
}

TEST(Demo, OfflineTheSecondRunShowsTheSameMarketFromTheCache) {
  tarvo::testing::Sandbox box;
  const DemoRun first = RunDemo(box, "--headless --screenshot " + QuoteArgument(box.Path("1.png")) +
                                         " --report " + QuoteArgument(box.Path("1.json")));
  ASSERT_EQ(first.code, 0) << first.err;
  const DemoRun second =
      RunDemo(box, "--headless --offline --screenshot " + QuoteArgument(box.Path("2.png")) +
                       " --report " + QuoteArgument(box.Path("2.json")));
  ASSERT_EQ(second.code, 0) << second.err;
  const Report a = ReadReport(box.Path("1.json")), b = ReadReport(box.Path("2.json"));
  EXPECT_EQ(b.Rows("SYS_EXTSECUNIQ"), a.Rows("SYS_EXTSECUNIQ"));
  EXPECT_EQ(b.Rows("SYS_EXTBOARDS"), a.Rows("SYS_EXTBOARDS"));
  EXPECT_EQ(b.Int("candlesLoaded"), a.Int("candlesLoaded"));
  EXPECT_EQ(b.Int("requestsSucceeded"), 0);
  EXPECT_GT(b.Int("cacheHits"), 0);
  EXPECT_EQ(b.Text("health"), "unreachable");
  const auto image = TPixelImage::LoadPNG(box.Path("2.png"));
  ASSERT_NE(image, nullptr);
  ExpectLoadedWindow(*image, kLight);
}

TEST(Demo, EachBackEndDrawsTheSameChartWithinTheAntialiasingTolerance) {
  struct Shot {
    const char* graphics;
    const char* caption;
    std::unique_ptr<TPixelImage> image;
  };
  Shot shots[] = {
      {"GDI", "GDI", nullptr}, {"GDI+", "GDI Plus", nullptr}, {"DIRECTX", "DirectX 2D", nullptr}};
  for (Shot& s : shots) {
    SCOPED_TRACE(s.graphics);
    tarvo::testing::Sandbox box;
    const DemoRun run =
        RunDemo(box, std::string("--headless -Graphics ") + QuoteArgument(s.graphics) +
                         " --screenshot " + QuoteArgument(box.Path("shot.png")) + " --report " +
                         QuoteArgument(box.Path("report.json")));
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string backEnd = ReadReport(box.Path("report.json")).Text("backEnd");
    EXPECT_EQ(backEnd, s.caption);
    s.image = TPixelImage::LoadPNG(box.Path("shot.png"));
    ASSERT_NE(s.image, nullptr);
    ExpectLoadedWindow(*s.image, kLight);
  }
  // Pixel by pixel, the chart regions agree but for edge pixels.
  const int area = (kChart.Right - kChart.Left) * (kChart.Bottom - kChart.Top);
  for (int i = 1; i < 3; ++i) {
    int differing = 0;
    for (int y = kChart.Top; y < kChart.Bottom; ++y)
      for (int x = kChart.Left; x < kChart.Right; ++x)
        if (shots[0].image->Pixel(x, y) != shots[i].image->Pixel(x, y)) ++differing;
    EXPECT_LT(differing, area / 10) << shots[i].graphics;
  }
}

TEST(Demo, ALoadThatDoesNotCompleteEndsWithWhatDidNotLoad) {
  tarvo::testing::Sandbox box;
  // Nobody answers there and nothing is cached: the built-in structure
  // shows; the securities (their descriptions) and the candles never come.
  const DemoRun run =
      RunDemo(box, "--headless --timeout 3 --service http://127.0.0.1:1 --screenshot " +
                       QuoteArgument(box.Path("shot.png")));
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("did not load"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the candles of SBER"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the securities table"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("structure"), std::string::npos) << run.err;
}

// The candles of one security fail (the service answers 500 for them): the
// request log shows it, and the demo goes on to the next security.
TEST(Demo, AViewThatFailsIsShownAndTheProgramGoesOn) {
  tarvo::testing::QdsSimulator sim;
  tarvo::testing::QdsCandleServer candles(sim);
  for (const char* path :
       {"/qds/engines/stock/markets/shares/boardgroups/57/securities/SBER/candles.json",
        "/qds/engines/stock/markets/shares/securities/SBER/candles.json"})
    sim.SetFault(path, {tarvo::testing::QdsFault::ServerErrorTitle, -1, "no candles today"});
  tarvo::testing::Sandbox box;
  const std::string csv = box.Path("log.csv");
  const std::string script = box.WriteFile(
      "s.txt", "focus SBER\npause 1500\nkey F3\nexport " + csv + "\nfocus LKOH\nwait\n");
  const DemoRun run =
      RunDemo(box, "--headless --security LKOH --service " + sim.Url("") + " --script " +
                       QuoteArgument(script) + " --report " + QuoteArgument(box.Path("r.json")) +
                       " --screenshot " + QuoteArgument(box.Path("s.png")));
  ASSERT_EQ(run.code, 0) << run.err;
  const Report r = ReadReport(box.Path("r.json"));
  EXPECT_EQ(r.Text("security"), "LKOH");
  EXPECT_EQ(r.Int("candlesLoaded"), Candles("LKOH"));
  const std::string log = ReadFileBytes(csv).value_or("");
  EXPECT_NE(log.find("SBER/candles.json"), std::string::npos) << log;
  EXPECT_NE(log.find("500"), std::string::npos) << log;
  bool faulted = false;
  for (const auto& q : sim.Requests())
    faulted = faulted || q.fault != tarvo::testing::QdsFault::None;
  EXPECT_TRUE(faulted) << "the failing path was never asked for";
  sim.Stop();
}

TEST(Demo, BadArgumentsAndAnUnwritableScreenshotFail) {
  tarvo::testing::Sandbox box;
  EXPECT_EQ(RunDemo(box, "--seconds x").code, 2);
  EXPECT_EQ(RunDemo(box, "--seconds ''").code, 2);
  EXPECT_EQ(RunDemo(box, "--bogus").code, 2);
  EXPECT_EQ(RunDemo(box, "--offline --service http://127.0.0.1:1").code, 2);
  EXPECT_EQ(
      RunDemo(box, "--headless --screenshot " + QuoteArgument(box.Path("no/such/folder/x.png")))
          .code,
      1);
  // A script line the demo cannot carry out ends the run, naming the line.
  struct Bad {
    const char* script;
    const char* error;
  };
  for (const Bad& b : {Bad{"jump 3\n", "bad.txt:1: no command \"jump\""},
                       Bad{"wait\naction actNothing\n", "bad.txt:2: no action \"actNothing\""},
                       Bad{"menu\n", "bad.txt:1: menu wants the caption of an entry"},
                       Bad{"pause 20000\n", "bad.txt:1: pause wants 0..10000 ms"}}) {
    SCOPED_TRACE(b.script);
    const DemoRun script =
        RunDemo(box, "--headless --script " + QuoteArgument(box.WriteFile("bad.txt", b.script)) +
                         " --screenshot " + QuoteArgument(box.Path("x.png")));
    EXPECT_EQ(script.code, 1);
    EXPECT_NE(script.err.find(b.error), std::string::npos) << script.err;
  }
}

}  // namespace
