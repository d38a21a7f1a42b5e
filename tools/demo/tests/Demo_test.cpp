#include <gtest/gtest.h>

#include "platform/gfx/Canvas.h"
#include "platform/system/Process.h"
#include "testing/Pixels.h"
#include "testing/Sandbox.h"

using namespace tarvo;
using namespace tarvo::platform;
using tarvo::testing::PixelIs;

namespace {

int RunDemo(const std::string& parameters) {
  // The child inherits the pinned font configuration: the same faces as in
  // every other pixel test (and none of the system configuration's parser
  // leaks under the leak checker).
  tarvo::testing::PinFonts();
  LaunchRequest request;
  request.program = TARVO_DEMO_PROGRAM;
  request.parameters = parameters;
  auto process = LaunchProcess(request);
  if (!process) return -1;
  if (process->Wait(60000) != WaitResult::Signaled) {
    process->Terminate();
    return -2;
  }
  return static_cast<int>(process->ExitCode().value_or(1000));
}

TEST(Demo, HeadlessRunWritesAScreenshotOfTheWindowAndEnds) {
  tarvo::testing::Sandbox box;
  const std::string file = box.Path("shot.png");
  ASSERT_EQ(RunDemo("--headless --screenshot " + QuoteArgument(file)), 0);
  const auto shot = TPixelImage::LoadPNG(file);
  ASSERT_EQ(shot->Width(), 1280);
  // The view's client starts at (62, 62) behind a two-pixel edge and is
  // scrolled 20 pixels: the second cell (light) starts at client x 22.
  EXPECT_TRUE(PixelIs(*shot, 60, 60, ColorToRGB(clBtnShadow)));
  EXPECT_TRUE(PixelIs(*shot, 62 + 25, 62 + 4, 0x0040C0F0));
  EXPECT_TRUE(PixelIs(*shot, 62 + 5, 62 + 4, 0x00C08040));
  // The scroll bar along the bottom: its left button.
  EXPECT_TRUE(PixelIs(*shot, 63, 365, ColorToRGB(clBtnFace)));
  EXPECT_TRUE(PixelIs(*shot, 10, 10, ColorToRGB(clBackground)));
}

// The chart window to the right of the main one: its frame, its striped
// plot and candles of both directions in the colours of the chart's own
// drawer (bull 0x30D8A8, bear 0x3030F0 as TColor). The desktop around it is
// black like the chart's back colour, so the stripes and candles are what
// show that the chart is there.
TEST(Demo, HeadlessScreenshotShowsTheChartWindowBesideTheMainOne) {
  tarvo::testing::Sandbox box;
  const std::string file = box.Path("shot.png");
  ASSERT_EQ(RunDemo("--headless --screenshot " + QuoteArgument(file)), 0);
  const auto shot = TPixelImage::LoadPNG(file);
  ASSERT_NE(shot, nullptr);
  // The chart's frame at the window's top-left corner and down its left side.
  EXPECT_TRUE(PixelIs(*shot, 600, 60, 0x00D8D8D8));
  EXPECT_TRUE(PixelIs(*shot, 600, 250, 0x00D8D8D8));
  EXPECT_TRUE(PixelIs(*shot, 599, 250, ColorToRGB(clBackground)));
  // The plot area (inside the frame, left of the value axis).
  const TRect plot{604, 64, 1130, 350};
  EXPECT_GT(tarvo::testing::CountColor(*shot, plot, 0x00303030), 20000) << "the grid's stripes";
  EXPECT_GT(tarvo::testing::CountColor(*shot, plot, 0x00000000), 20000) << "the back colour";
  EXPECT_GT(tarvo::testing::CountColor(*shot, plot, 0x0030D8A8), 200) << "bull candles";
  EXPECT_GT(tarvo::testing::CountColor(*shot, plot, 0x003030F0), 200) << "bear candles";
  // Nothing of it reaches into the main window's picture.
  EXPECT_EQ(tarvo::testing::CountColor(*shot, TRect{60, 60, 540, 380}, 0x0030D8A8), 0);
}

// The grid window below the main one: a bordered grid of synthetic quotes
// whose change column lies on green or red ground by the sign, the focused
// cell in the highlight colour, and a vertical scroll bar, since the rows
// are many more than the window shows.
TEST(Demo, HeadlessScreenshotShowsTheGridWindowBelowTheMainOne) {
  tarvo::testing::Sandbox box;
  const std::string file = box.Path("shot.png");
  ASSERT_EQ(RunDemo("--headless --screenshot " + QuoteArgument(file)), 0);
  const auto shot = TPixelImage::LoadPNG(file);
  ASSERT_NE(shot, nullptr);
  constexpr TColor kUp = 0x00C8F0C8, kDown = 0x00C8C8F8;
  const TRect window{60, 440, 680, 820};
  // The grid's edge at the window's top-left corner, the header inside it.
  EXPECT_TRUE(PixelIs(*shot, 60, 440, ColorToRGB(clBtnShadow)));
  EXPECT_TRUE(PixelIs(*shot, 59, 600, ColorToRGB(clBackground)));
  EXPECT_TRUE(PixelIs(*shot, 64, 444, ColorToRGB(clBtnFace)));
  // About twenty rows in view, rising and falling ones among them.
  EXPECT_GT(tarvo::testing::CountColor(*shot, window, kUp), 3000) << "rising quotes";
  EXPECT_GT(tarvo::testing::CountColor(*shot, window, kDown), 3000) << "falling quotes";
  EXPECT_GT(tarvo::testing::CountColor(*shot, window, ColorToRGB(clHighlight)), 600)
      << "the focused cell";
  // The vertical scroll bar along the right edge: its track, top to bottom.
  const TRect bar{window.Right - 20, window.Top + 40, window.Right - 4, window.Bottom - 40};
  EXPECT_GT(tarvo::testing::CountColor(*shot, bar, ColorToRGB(clScrollBar)), 3000);
  // Nothing of it in the other windows.
  EXPECT_EQ(tarvo::testing::CountColor(*shot, TRect{60, 60, 540, 380}, kUp), 0);
  EXPECT_EQ(tarvo::testing::CountColor(*shot, TRect{600, 60, 1200, 420}, kUp), 0);
}

TEST(Demo, BadArgumentsAndAnUnwritableScreenshotFail) {
  EXPECT_EQ(RunDemo("--seconds x"), 2);
  EXPECT_EQ(RunDemo("--seconds ''"), 2);
  EXPECT_EQ(RunDemo("--bogus"), 2);
  tarvo::testing::Sandbox box;
  EXPECT_EQ(RunDemo("--headless --screenshot " + QuoteArgument(box.Path("no/such/folder/x.png"))),
            1);
}

}  // namespace
