// The raw canvas: edges, pen modes, patterns, clipping, the viewport origin,
// DrawText flags, block copies, pictures and PNG, and what happens with
// inputs far outside the image.
#include "platform/gfx/Canvas.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "platform/core/Files.h"
#include "testing/Pixels.h"
#include "testing/Sandbox.h"

namespace {

namespace px = tarvo::testing;
using tarvo::clNone;
using tarvo::TColor;
using namespace tarvo::platform;

// Tests for TCanvas, the integer drawing surface over a TPixelImage: each RawCanvas test draws on
// a 40×30 image that starts white and checks the pixels through Ink, Snapshot and the px helpers.
// The canvas keeps pen, brush, font, a clip region and a viewport origin between calls, so a test
// that changes them in sequence depends on its earlier settings. Other tests use bitmaps as
// sources for BitBlt, StretchBlt and Draw. The rest cover PNG encoding and decoding, the stream
// form of TBitmap, extreme integer input, and a canvas with no image or an empty one.
constexpr TColor kWhite = 0xFFFFFF, kBlack = 0x000000, kRed = 0x0000FF, kBlue = 0xFF0000,
                 kGreen = 0x00FF00;

// Counts the pixels of the given colour over the whole of a bitmap's image.
int CountColor(const TBitmap& picture, TColor color) {
  return px::CountColor(picture.Image(), picture.Image().Bounds(), color);
}

class RawCanvas : public ::testing::Test {
 protected:
  void SetUp() override {
    px::PinFonts();
    image.Fill(kWhite);
  }

  // The bounds of every pixel that is not the background.
  TRect Ink(TColor background = kWhite) const {
    // Starts inverted so the first ink pixel sets all four edges; each hit grows the box to
    // include that pixel, so a single pixel at 3,4 gives {3,4,4,5}.
    TRect r{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (int y = 0; y < image.Height(); ++y)
      for (int x = 0; x < image.Width(); ++x)
        if (image.Pixel(x, y) != background)
          r = {std::min(r.Left, x), std::min(r.Top, y), std::max(r.Right, x + 1),
               std::max(r.Bottom, y + 1)};
    // With no ink the start value is still there, and an empty rectangle is returned instead.
    return r.Left == INT32_MAX ? TRect{} : r;
  }

  // Row by row, so index y × width + x, the same order the pixel model below builds its expected
  // vector in.
  std::vector<TColor> Snapshot() const {
    std::vector<TColor> s;
    for (int y = 0; y < image.Height(); ++y)
      for (int x = 0; x < image.Width(); ++x) s.push_back(image.Pixel(x, y));
    return s;
  }

  TPixelImage image{40, 30};
  // Constructed after image, which it draws into, since members are initialised in declaration
  // order.
  TCanvas canvas{image};
};

// --- edges ---------------------------------------------------------------------------

TEST_F(RawCanvas, ShapesKeepTheDesktopEdgeRules) {
  canvas.Brush().Color = kBlue;
  // The pen is left as the canvas starts; the expectations read its outline as black.
  canvas.Rectangle(2, 2, 8, 8);
  // The outline covers 2..7, the interior 3..6, column and row 8 stay clear.
  EXPECT_TRUE(px::RegionIs(image, {2, 2, 8, 3}, kBlack));
  EXPECT_TRUE(px::RegionIs(image, {7, 2, 8, 8}, kBlack));
  EXPECT_TRUE(px::RegionIs(image, {3, 3, 7, 7}, kBlue));
  EXPECT_TRUE(px::RegionIs(image, {8, 0, 9, 10}, kWhite));
  EXPECT_TRUE(px::RegionIs(image, {0, 8, 10, 9}, kWhite));

  // Corners given in reverse draw the same rectangle.
  image.Fill(kWhite);
  canvas.Rectangle(8, 8, 2, 2);
  EXPECT_TRUE(px::RegionIs(image, {2, 2, 8, 3}, kBlack));
  EXPECT_TRUE(px::RegionIs(image, {3, 3, 7, 7}, kBlue));

  // A clear pen fills a box one pixel smaller on the right and bottom.
  image.Fill(kWhite);
  canvas.Pen().Style = psClear;
  canvas.Rectangle(2, 2, 8, 8);
  // Ink's right and bottom are one past the last pixel, so {2,2,7,7} means pixels 2 through 6.
  EXPECT_EQ(Ink(), (TRect{2, 2, 7, 7})) << "with a clear pen";

  // FillRect covers exactly the rectangle; a reversed one nothing.
  image.Fill(kWhite);
  canvas.FillRect({2, 2, 8, 8});
  EXPECT_EQ(Ink(), (TRect{2, 2, 8, 8}));
  image.Fill(kWhite);
  canvas.FillRect({8, 8, 2, 2});
  EXPECT_EQ(Ink(), TRect{});

  // FrameRect is one pixel just inside, in the brush.
  image.Fill(kWhite);
  canvas.FrameRect({2, 2, 8, 8});
  EXPECT_TRUE(px::RegionIs(image, {2, 2, 8, 3}, kBlue));
  EXPECT_TRUE(px::RegionIs(image, {3, 3, 7, 7}, kWhite));
  // Ink confirms nothing lies outside 2..8.
  EXPECT_EQ(Ink(), (TRect{2, 2, 8, 8}));
}

TEST_F(RawCanvas, LineToLeavesOutItsEndPointAndMovesThePen) {
  canvas.MoveTo(0, 5);
  // The line from x 0 to 10 colours 0..9; the end pixel is left for whatever is drawn next, and
  // the pen position moves to it.
  canvas.LineTo(10, 5);
  EXPECT_TRUE(px::RegionIs(image, {0, 5, 10, 6}, kBlack));
  EXPECT_TRUE(px::PixelIs(image, 10, 5, kWhite));
  EXPECT_EQ(canvas.PenPos(), (TPoint{10, 5}));
  // A diagonal has one pixel per step and no others.
  image.Fill(kWhite);
  canvas.MoveTo(0, 0);
  canvas.LineTo(8, 8);
  // From 0,0 to 8,8 the line colours 0,0 through 7,7: eight pixels, one per step.
  EXPECT_EQ(px::CountColor(image, image.Bounds(), kBlack), 8);
  EXPECT_TRUE(px::PixelIs(image, 7, 7, kBlack));
  EXPECT_TRUE(px::PixelIs(image, 8, 8, kWhite));
}

TEST_F(RawCanvas, EllipseStaysInsideItsBox) {
  canvas.Brush().Color = kRed;
  canvas.Ellipse(4, 3, 24, 17);
  // The ink's bounds equal the box, so the ellipse touches all four sides without passing the
  // right and bottom edges.
  EXPECT_EQ(Ink(), (TRect{4, 3, 24, 17}));
  EXPECT_TRUE(px::PixelIs(image, 14, 10, kRed)) << "filled";
  EXPECT_TRUE(px::PixelIs(image, 4, 3, kWhite)) << "corners outside the ellipse";
}

TEST_F(RawCanvas, StyledLinesPaintTheirGapsOnlyUnderASolidBrush) {
  canvas.Pen().Style = psDash;
  canvas.Brush().Color = kBlue;
  canvas.MoveTo(0, 5);
  canvas.LineTo(40, 5);
  // 18 on, 6 off: the gaps take the solid brush's colour.
  EXPECT_TRUE(px::RegionIs(image, {0, 5, 18, 6}, kBlack));
  EXPECT_TRUE(px::RegionIs(image, {18, 5, 24, 6}, kBlue));
  // With a clear brush the gaps are left alone: 18..24 of row 7 stays white, and the next dash
  // starts at 24.
  canvas.Brush().Style = bsClear;
  canvas.MoveTo(0, 7);
  canvas.LineTo(40, 7);
  EXPECT_TRUE(px::RegionIs(image, {18, 7, 24, 8}, kWhite));
  EXPECT_TRUE(px::RegionIs(image, {24, 7, 40, 8}, kBlack));
}

// Styled one-pixel lines along the axes, against a pixel-by-pixel model: the
// style phase runs on across corners, each of the four directions, gaps in
// the solid brush or left alone, copy and xor, and a clip of several
// rectangles that cuts runs in the middle.
TEST_F(RawCanvas, AxisAlignedStyledLinesMatchAPixelModel) {
  struct Style {
    TPenStyle style;
    std::vector<int> runs;  // on, off, on, off, ...
  };
  // psSolid has no runs, which the model below treats as always on.
  const Style styles[] = {{psSolid, {}},
                          {psDash, {18, 6}},
                          {psDot, {3, 3}},
                          {psDashDot, {9, 6, 3, 6}},
                          {psDashDotDot, {9, 3, 3, 3, 3, 3}},
                          {psAlternate, {1, 1}}};
  struct Paint {
    TPenMode mode;
    bool gaps;
  };
  // Copy leaving gaps alone, copy painting gaps in the brush colour, and xor painting gaps, where
  // the gap colour is xored too.
  const Paint paints[] = {{pmCopy, false}, {pmCopy, true}, {pmXor, true}};
  // Five segments going right, down, left, up and right again, so every direction is covered and
  // the style phase carries across four corners.
  const TPoint path[] = {{2, 3}, {37, 3}, {37, 26}, {5, 26}, {5, 8}, {30, 8}};
  // The viewport origin; the model adds it to each point to get device pixels.
  const TPoint origin{1, 1};
  // On device row 27 the leftward segment is inside the clip at x 38..20 and 12..7 but not at
  // 19..13; the downward segment at device x 38 loses rows 20..23.
  TRegion clip({0, 0, 13, 30});
  clip.Union(TRect{16, 0, 40, 20});
  clip.Union(TRect{20, 24, 40, 30});
  // Every pixel starts with its own colour, so a misplaced or wrongly xored pixel shows as a
  // difference.
  auto background = [](int x, int y) { return px::RGB(x * 6, y * 8, (x * y) & 0xFF); };

  for (const Style& st : styles)
    for (const Paint& pt : paints)
      for (const bool clipped : {false, true}) {
        for (int y = 0; y < image.Height(); ++y)
          for (int x = 0; x < image.Width(); ++x) image.SetPixel(x, y, background(x, y));
        // The clip and all pen and brush settings are set afresh on each pass; the origin stays
        // the same throughout.
        canvas.SelectClipRgn(clipped ? &clip : nullptr);
        canvas.SetViewportOrg(origin);
        canvas.Pen().Style = st.style;
        canvas.Pen().Mode = pt.mode;
        canvas.Pen().Color = kRed;
        canvas.Brush().Color = kBlue;
        canvas.Brush().Style = pt.gaps ? bsSolid : bsClear;
        canvas.Polyline(path);

        std::vector<TColor> want;
        for (int y = 0; y < image.Height(); ++y)
          for (int x = 0; x < image.Width(); ++x) want.push_back(background(x, y));
        // The length of one full pattern; zero for psSolid.
        int total = 0;
        for (int r : st.runs) total += r;
        // Counts drawn pixel positions along the whole polyline and isn't reset at corners; pixels
        // outside the clip still advance it.
        long phase = 0;
        // Each segment draws n pixels from a towards b, leaving out b, which becomes the first
        // pixel of the next segment; the last point of the path is never drawn.
        for (size_t k = 0; k + 1 < std::size(path); ++k) {
          const TPoint a = path[k], b = path[k + 1];
          const int n = std::max(std::abs(b.X - a.X), std::abs(b.Y - a.Y));
          for (int i = 0; i < n; ++i, ++phase) {
            const int x = a.X + origin.X + (b.X > a.X ? i : b.X < a.X ? -i : 0);
            const int y = a.Y + origin.Y + (b.Y > a.Y ? i : b.Y < a.Y ? -i : 0);
            if (clipped && !clip.Contains({x, y})) continue;
            bool on = true;
            // Finds the run the phase falls in, even runs being on. For psDashDot, total 24, phase
            // 20 leaves 11 after the 9, then 5 after the 6, then 2 after the 3; that lands inside
            // the 6-long gap at run 3, so the pixel is off.
            if (total > 0) {
              long m = phase % total;
              size_t run = 0;
              while (m >= st.runs[run]) m -= st.runs[run++];
              on = run % 2 == 0;
            }
            // A gap under a clear brush keeps the background.
            if (!on && !pt.gaps) continue;
            const TColor c = on ? kRed : kBlue;
            TColor& d = want[static_cast<size_t>(y * image.Width() + x)];
            // Xor combines with what is already there; copy replaces it.
            d = pt.mode == pmXor ? (d ^ c) : c;
          }
        }
        EXPECT_EQ(Snapshot(), want)
            << "style " << static_cast<int>(st.style) << ", mode " << static_cast<int>(pt.mode)
            << ", gaps " << pt.gaps << ", clipped " << clipped;
      }
}

// --- pen modes and patterns --------------------------------------------------------------

TEST_F(RawCanvas, DrawingTwiceInAnInvertingModeRestoresEveryPixel) {
  // A varied background, so an operation that doesn't invert exactly leaves some pixel different.
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x)
      image.SetPixel(x, y, px::RGB(x * 6, y * 8, (x * y) & 0xFF));
  const std::vector<TColor> before = Snapshot();
  const TPoint star[] = {{5, 2}, {35, 20}, {2, 25}, {30, 3}, {20, 28}};
  // Every shape and line kind in the current pen mode and brush, including a 3-wide polyline and
  // the two inverting calls InvertRect and DrawFocusRect.
  auto draw = [&] {
    canvas.MoveTo(1, 1);
    canvas.LineTo(38, 27);
    canvas.Rectangle(3, 4, 20, 15);
    canvas.Ellipse(10, 8, 36, 26);
    canvas.RoundRect(2, 14, 18, 29, 6, 6);
    canvas.Polygon(star);
    canvas.Pie(20, 2, 38, 16, 38, 9, 29, 2);
    canvas.Arc(4, 4, 30, 24, 30, 14, 4, 14);
    canvas.Pen().Width = 3;
    canvas.Polyline(star);
    canvas.Pen().Width = 1;
    canvas.InvertRect({30, 20, 38, 28});
    canvas.DrawFocusRect({1, 1, 39, 29});
  };
  struct Case {
    TPenMode mode;
    TBrushStyle brush;
  } cases[] = {{pmXor, bsSolid}, {pmNot, bsSolid}, {pmNotXor, bsCross}, {pmXor, bsDiagCross}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // The pen is replaced as a whole: colour, width 1, solid style and the case's mode.
    canvas.Pen() = {0x3366CC, 1, psSolid, c.mode};
    canvas.Brush().Style = c.brush;
    canvas.Brush().Color = 0x0F0F0F;
    draw();
    // Guards against a pass that draws nothing, which would let the second check pass trivially.
    EXPECT_NE(Snapshot(), before) << "the first pass changed nothing";
    draw();
    // The second pass must restore every pixel, and the restored image is also the starting point
    // for the next case.
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(RawCanvas, PatternBrushesAreAnchoredToTheDevice) {
  canvas.Brush().Style = bsPattern;
  canvas.Brush().Pattern = {0xF0, 0xF0, 0xF0, 0xF0, 0x0F, 0x0F, 0x0F, 0x0F};
  canvas.Brush().Color = kRed;
  // clNone as the back colour leaves the pixels under clear bits as they were.
  canvas.Brush().PatternBackColor = clNone;
  // With the origin at 3, logical 0..16 is device 3..18; the expectations below are given per
  // device pixel, so the pattern is checked as anchored to the image rather than the logical
  // origin.
  canvas.SetViewportOrg({3, 0});
  canvas.FillRect({0, 0, 16, 16});  // device 3..18
  // Set bits are brush-coloured, clear ones untouched, by device position.
  EXPECT_TRUE(px::PixelIs(image, 3, 0, kRed));
  EXPECT_TRUE(px::PixelIs(image, 4, 0, kWhite));
  EXPECT_TRUE(px::PixelIs(image, 8, 0, kRed));
  EXPECT_TRUE(px::PixelIs(image, 4, 4, kRed));
  EXPECT_TRUE(px::PixelIs(image, 3, 4, kWhite));
  canvas.Brush().PatternBackColor = kGreen;
  canvas.FillRect({0, 0, 16, 16});
  EXPECT_TRUE(px::PixelIs(image, 3, 4, kGreen));
  // With a back colour, every pixel of the filled area is either red or green.
  EXPECT_EQ(px::ColorsIn(image, {3, 0, 19, 16}), (std::set<TColor>{kRed, kGreen}));

  // Hatches paint lines over an untouched background.
  image.Fill(kWhite);
  canvas.SetViewportOrg({0, 0});
  // The brush colour is still red from above.
  canvas.Brush().Style = bsHorizontal;
  canvas.FillRect({0, 0, 16, 16});
  // Expected lines on rows 0 and 8, with rows 1..7 untouched between them.
  EXPECT_TRUE(px::RegionIs(image, {0, 0, 16, 1}, kRed));
  EXPECT_TRUE(px::RegionIs(image, {0, 1, 16, 8}, kWhite));
  EXPECT_TRUE(px::RegionIs(image, {0, 8, 16, 9}, kRed));
}

// --- clipping and origin -------------------------------------------------------------------

TEST_F(RawCanvas, ClipRegionsSetNarrowExcludeAndReset) {
  canvas.Brush().Color = kRed;
  // Two separate 4×4 squares: 16 + 16 = 32 pixels.
  TRegion two({2, 2, 6, 6});
  two.Union(TRect{20, 10, 24, 14});
  canvas.SelectClipRgn(&two);
  canvas.FillRect(image.Bounds());
  EXPECT_EQ(px::CountColor(image, image.Bounds(), kRed), 32);
  EXPECT_TRUE(px::RegionIs(image, {20, 10, 24, 14}, kRed));
  // ClipBox is the bounds of both squares together.
  EXPECT_EQ(canvas.ClipBox(), (TRect{2, 2, 24, 14}));

  image.Fill(kWhite);
  // Cutting away x below 4 keeps 2 × 4 = 8 pixels of the first square and all 16 of the second.
  canvas.IntersectClipRect({4, 0, 40, 30});
  canvas.FillRect(image.Bounds());
  EXPECT_EQ(px::CountColor(image, image.Bounds(), kRed), 8 + 16);

  image.Fill(kWhite);
  // Reset first so the exclusion starts from the whole image.
  canvas.SelectClipRgn(nullptr);
  canvas.ExcludeClipRect({0, 0, 20, 30});
  canvas.FillRect(image.Bounds());
  EXPECT_EQ(Ink(), (TRect{20, 0, 40, 30}));

  image.Fill(kWhite);
  canvas.SelectClipRgn(nullptr);
  canvas.FillRect(image.Bounds());
  EXPECT_TRUE(px::RegionIs(image, image.Bounds(), kRed));
  // An empty clip lets nothing through.
  image.Fill(kWhite);
  // Selecting an empty region differs from passing nullptr, which removes the clip.
  const TRegion none;
  canvas.SelectClipRgn(&none);
  canvas.Ellipse(0, 0, 40, 30);
  canvas.TextOut(0, 0, "Hidden");
  EXPECT_EQ(Ink(), TRect{});
}

TEST_F(RawCanvas, ViewportOriginMovesDrawingAndLogicalClips) {
  // Logical 0..4 maps to device 10..14 across and 5..9 down.
  canvas.SetViewportOrg({10, 5});
  canvas.Brush().Color = kRed;
  canvas.FillRect({0, 0, 4, 4});
  EXPECT_EQ(Ink(), (TRect{10, 5, 14, 9}));
  EXPECT_EQ(canvas.Pixel(0, 0), kRed);
  // Logical −11,0 is device −1,5, off the image, which reads as CLR_INVALID.
  EXPECT_EQ(canvas.Pixel(-11, 0), CLR_INVALID);
  // IntersectClipRect is logical, regions are device.
  canvas.IntersectClipRect({0, 0, 2, 2});
  // The region is held in device terms, {10,5,12,7}, while ClipBox reports it back in logical
  // terms.
  EXPECT_EQ(canvas.ClipRegion()->Bounds(), (TRect{10, 5, 12, 7}));
  EXPECT_EQ(canvas.ClipBox(), (TRect{0, 0, 2, 2}));
  canvas.Brush().Color = kBlue;
  canvas.FillRect({-10, -10, 10, 10});
  EXPECT_TRUE(px::RegionIs(image, {10, 5, 12, 7}, kBlue));
  // A fill far larger than the clip touches just its 2 × 2 = 4 pixels.
  EXPECT_EQ(px::CountColor(image, image.Bounds(), kBlue), 4);
}

// --- text ------------------------------------------------------------------------------

TEST_F(RawCanvas, DrawTextCalcRectMeasuresWithoutDrawing) {
  const TSize one = canvas.TextExtent("Hello");
  ASSERT_GT(one.cx, 10);
  ASSERT_GT(one.cy, 8);
  TRect r{5, 5, 200, 100};
  // With DT_CALCRECT the return value is the height and r shrinks to the text's size from its
  // top-left corner; Ink shows nothing was drawn.
  EXPECT_EQ(canvas.DrawText("Hello", r, DT_CALCRECT | DT_SINGLELINE), one.cy);
  EXPECT_EQ(r, (TRect{5, 5, 5 + one.cx, 5 + one.cy}));
  EXPECT_EQ(Ink(), TRect{}) << "nothing drawn";

  // Word break: lines as many as needed in the width, as wide as the widest.
  const std::string text = "one two three four five six";
  int previous = 0;
  // Narrower widths need more lines: each height is a whole number of line heights, never less
  // than for the wider width before it.
  for (int width : {400, 120, 60, 30}) {
    TRect w{0, 0, width, 0};
    const int h = canvas.DrawText(text, w, DT_CALCRECT | DT_WORDBREAK);
    EXPECT_EQ(h % one.cy, 0) << width;
    EXPECT_GE(h, previous) << width;
    // A line can't be narrower than its longest word, so the result may exceed the given width, up
    // to the width of "three".
    EXPECT_LE(w.Width(), std::max(width, canvas.TextWidth("three")));
    previous = h;
  }
  // At width 30 the six words need at least three lines.
  EXPECT_GE(previous, 3 * one.cy);
  TRect empty{0, 0, 50, 50};
  // Empty text gives height 0 and collapses the rectangle.
  EXPECT_EQ(canvas.DrawText("", empty, DT_CALCRECT), 0);
  EXPECT_EQ(empty, (TRect{0, 0, 0, 0}));
}

TEST_F(RawCanvas, DrawTextPrefixesAndEllipses) {
  // Measures one line in a 1000-wide rectangle, so nothing is cut, and returns the width
  // DT_CALCRECT sets.
  auto width = [&](std::string_view text, std::uint32_t flags) {
    TRect r{0, 0, 1000, 100};
    canvas.DrawText(text, r, flags | DT_CALCRECT | DT_SINGLELINE);
    return r.Width();
  };
  // A single & isn't shown, DT_NOPREFIX keeps it as text, && shows one &, and DT_HIDEPREFIX drops
  // the & too.
  EXPECT_EQ(width("&File", 0), canvas.TextWidth("File"));
  EXPECT_EQ(width("&File", DT_NOPREFIX), canvas.TextWidth("&File"));
  EXPECT_EQ(width("A&&B", 0), canvas.TextWidth("A&B"));
  EXPECT_EQ(width("&File", DT_HIDEPREFIX), canvas.TextWidth("File"));

  // The prefix underlines: more ink below the baseline than without it.
  TRect r{0, 0, 40, 20};
  canvas.Brush().Style = bsClear;
  // Drawn with the prefix, the W is underlined; the same call with DT_HIDEPREFIX must reach less
  // far down.
  canvas.DrawText("&W", r, DT_SINGLELINE);
  const TRect withLine = Ink();
  image.Fill(kWhite);
  canvas.DrawText("&W", r, DT_SINGLELINE | DT_HIDEPREFIX);
  EXPECT_GT(withLine.Bottom, Ink().Bottom);

  // End ellipsis with DT_MODIFYSTRING gives back the shown text, which fits.
  std::string text = "A rather long caption";
  TRect narrow{0, 0, 60, 20};
  // DT_MODIFYSTRING writes the shortened text back into text.
  canvas.DrawText(text, narrow, DT_SINGLELINE | DT_END_ELLIPSIS | DT_MODIFYSTRING);
  ASSERT_GT(text.size(), 3u);
  EXPECT_EQ(text.substr(text.size() - 3), "...");
  EXPECT_LE(canvas.TextWidth(text), 60);
  EXPECT_EQ(text.substr(0, 3), "A r");
  // Path ellipsis keeps the file name.
  std::string path = "C:\\Program Files\\Tarvo\\Terminal\\settings.xml";
  // Room for the drive, the ellipsis and the file name, plus four pixels.
  TRect pr{0, 0, canvas.TextWidth("C:\\...\\settings.xml") + 4, 20};
  canvas.DrawText(path, pr, DT_SINGLELINE | DT_PATH_ELLIPSIS | DT_MODIFYSTRING);
  EXPECT_NE(path.find("...\\settings.xml"), std::string::npos) << path;
  // Without an ellipsis flag the text stays as it was.
  std::string kept = "A rather long caption";
  canvas.DrawText(kept, narrow, DT_SINGLELINE | DT_MODIFYSTRING);
  EXPECT_EQ(kept, "A rather long caption");
}

TEST_F(RawCanvas, DrawTextAlignsAndClips) {
  canvas.Brush().Style = bsClear;
  const TRect box{4, 4, 36, 26};
  // Draws the text into a copy of box on a fresh white image and returns the ink's bounds.
  auto inkOf = [&](std::uint32_t flags, std::string_view text = "Wi") {
    image.Fill(kWhite);
    TRect r = box;
    canvas.DrawText(text, r, flags);
    return Ink();
  };
  const TRect left = inkOf(DT_SINGLELINE), right = inkOf(DT_SINGLELINE | DT_RIGHT);
  const TRect center = inkOf(DT_SINGLELINE | DT_CENTER);
  // Glyph side bearings leave a pixel or two between ink and box edges; the centre check compares
  // doubled midpoints, so 3 allows about 1.5 pixels.
  EXPECT_LE(left.Left, box.Left + 1);
  EXPECT_GE(right.Right, box.Right - 2);
  EXPECT_LE(std::abs((center.Left + center.Right) - (box.Left + box.Right)), 3);
  const TRect top = inkOf(DT_SINGLELINE), bottom = inkOf(DT_SINGLELINE | DT_BOTTOM);
  const TRect middle = inkOf(DT_SINGLELINE | DT_VCENTER);
  EXPECT_GT(bottom.Top, middle.Top);
  EXPECT_GT(middle.Top, top.Top);
  // Vertical placement needs a single line: without it the text stays on top.
  EXPECT_EQ(inkOf(DT_BOTTOM), top);

  // Clipped to the rectangle unless DT_NOCLIP.
  const std::string wide = "Wide text that does not fit";
  // Without DT_NOCLIP the text is cut at the right edge of box.
  EXPECT_LE(inkOf(DT_SINGLELINE, wide).Right, box.Right);
  EXPECT_GT(inkOf(DT_SINGLELINE | DT_NOCLIP, wide).Right, box.Right);
}

TEST_F(RawCanvas, TextBackgroundFollowsTheBrush) {
  canvas.Brush().Color = kBlue;
  canvas.Font().Color = kRed;
  canvas.TextOut(2, 2, "Ab");
  const TSize s = canvas.TextExtent("Ab");
  EXPECT_TRUE(px::PixelIs(image, 2, 2, kBlue)) << "opaque background";
  // The whole text cell, TextExtent wide and high from 2,2, is painted.
  EXPECT_EQ(Ink(), (TRect{2, 2, 2 + s.cx, 2 + s.cy}));
  image.Fill(kWhite);
  canvas.Brush().Style = bsClear;
  canvas.TextOut(2, 2, "Ab");
  EXPECT_EQ(px::CountColor(image, image.Bounds(), kBlue), 0) << "transparent background";
  EXPECT_GT(px::CountColor(image, image.Bounds(), kRed), 0);
  // TextRect fills the rectangle and cuts the text at its edge.
  image.Fill(kWhite);
  canvas.Brush().Style = bsSolid;
  // The brush fills all of 0..12 × 0..30, and the text drawn from 2,2 doesn't pass x 12.
  canvas.TextRect({0, 0, 12, 30}, 2, 2, "Wide text");
  EXPECT_EQ(Ink(), (TRect{0, 0, 12, 30}));
}

// --- copies, pictures, PNG ------------------------------------------------------------------

TEST_F(RawCanvas, BlockCopiesAreCutToBothImages) {
  // A 10×10 red source with a blue 5×5 quarter at the top left.
  TBitmap src(10, 10);
  src.Canvas().Brush().Color = kRed;
  src.Canvas().FillRect({0, 0, 10, 10});
  src.Canvas().Brush().Color = kBlue;
  src.Canvas().FillRect({0, 0, 5, 5});
  // Source block reaching past the source, destination past this image.
  canvas.BitBlt(35, 25, 20, 20, src.Canvas(), -5, -5);
  EXPECT_TRUE(px::RegionIs(image, {35, 25, 40, 30}, kWhite))
      << "source pixels that do not exist are not copied";
  // Destination −2..18 is fed from source 0..20, but only source 0..10 exists: it lands at −2..8,
  // blue at −2..3 and red at 3..8.
  canvas.BitBlt(-2, -2, 20, 20, src.Canvas(), 0, 0);
  EXPECT_TRUE(px::RegionIs(image, {0, 0, 3, 3}, kBlue));
  EXPECT_TRUE(px::RegionIs(image, {3, 3, 8, 8}, kRed));
  EXPECT_TRUE(px::RegionIs(image, {8, 0, 40, 30}, kWhite));

  // Overlapping copy within one image: as if through a temporary.
  image.Fill(kWhite);
  for (int x = 0; x < 10; ++x) image.SetPixel(x, 0, px::RGB(x * 20, 0, 0));
  // Moves the row three pixels right; copying left to right in place would spread the first pixels
  // over the rest.
  canvas.BitBlt(3, 0, 10, 1, canvas, 0, 0);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(image.Pixel(x + 3, 0), px::RGB(x * 20, 0, 0)) << x;

  // Stretched and mirrored, nearest pixel; xor combines.
  image.Fill(kWhite);
  // Doubling 10 to 20, the blue 5×5 quarter becomes 0..10.
  canvas.StretchBlt({0, 0, 20, 20}, src.Canvas(), {0, 0, 10, 10});
  EXPECT_TRUE(px::RegionIs(image, {0, 0, 10, 10}, kBlue));
  EXPECT_TRUE(px::RegionIs(image, {10, 10, 20, 20}, kRed));
  // A destination with left greater than right flips horizontally, so the blue quarter ends up at
  // 10..20 along the top.
  canvas.StretchBlt({20, 0, 0, 20}, src.Canvas(), {0, 0, 10, 10});
  EXPECT_TRUE(px::RegionIs(image, {10, 0, 20, 10}, kBlue)) << "mirrored";
  // The two xor copies over 0..10 cancel out; the check is that the mirrored quarter beside them
  // is left alone.
  canvas.BitBlt(0, 0, 10, 10, src.Canvas(), 0, 0, ropSrcInvert);
  canvas.BitBlt(0, 0, 10, 10, src.Canvas(), 0, 0, ropSrcInvert);
  EXPECT_TRUE(px::RegionIs(image, {10, 0, 20, 10}, kBlue));
}

TEST_F(RawCanvas, PicturesPastTheEdgeAreCutAndTransparentPixelsSkipped) {
  // An 8×8 green picture with a red centre at 2..6.
  TBitmap marker(8, 8);
  marker.Canvas().Brush().Color = kGreen;
  marker.Canvas().FillRect({0, 0, 8, 8});
  marker.Canvas().Brush().Color = kRed;
  marker.Canvas().FillRect({2, 2, 6, 6});
  marker.Transparent = true;  // the bottom-left pixel's colour: green
  // The red centre lands at −2..2 and at 38..42, so 0..2 and 38..40 (rows likewise) are red.
  canvas.Draw(-4, -4, marker);
  canvas.Draw(36, 26, marker);
  // Scaled 2.5 times to 20×20, the centre covers 35..45 × −5..5.
  canvas.StretchDraw({30, -10, 50, 10}, marker);
  // No green anywhere: the transparent colour is skipped in all three draws.
  EXPECT_EQ(px::ColorsIn(image, image.Bounds()), (std::set<TColor>{kWhite, kRed}));
  EXPECT_TRUE(px::RegionIs(image, {0, 0, 2, 2}, kRed));
  EXPECT_TRUE(px::RegionIs(image, {38, 28, 40, 30}, kRed));
  marker.Transparent = false;
  // Without transparency the green border is drawn, starting at 10,10.
  canvas.Draw(10, 10, marker);
  EXPECT_TRUE(px::PixelIs(image, 10, 10, kGreen));
}

TEST_F(RawCanvas, PngRoundTripsAndBadBytesAreRefused) {
  // Provides a scratch directory for the files below.
  tarvo::testing::Sandbox box;
  canvas.Brush().Color = kBlue;
  canvas.Ellipse(3, 3, 30, 25);
  canvas.TextOut(1, 1, "png");
  const std::string path = box.Path("out/picture.png");
  ASSERT_TRUE(ForceDirectories(box.Path("out")));
  ASSERT_TRUE(image.SavePNG(path));
  const std::optional<std::string> bytes = ReadFileBytes(path);
  ASSERT_TRUE(bytes);
  // The first eight bytes must be the PNG file signature.
  EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));
  // Decoding must give back exactly the pixels that were saved.
  const auto back = TPixelImage::LoadPNG(path);
  ASSERT_EQ(back->Width(), 40);
  ASSERT_EQ(back->Height(), 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(back->Pixel(x, y), image.Pixel(x, y)) << x << ", " << y;

  EXPECT_THROW(TPixelImage::DecodePNG("not a picture"), ECanvasError);
  // Half a file is refused.
  EXPECT_THROW(TPixelImage::DecodePNG(bytes->substr(0, bytes->size() / 2)), ECanvasError);
  std::string huge = *bytes;
  // Byte 16 is the most significant byte of the width in the PNG header chunk, after 8 signature
  // bytes, 4 length bytes and 4 type bytes.
  huge[16] = 0x7F;  // width 2^30 and more
  EXPECT_THROW(TPixelImage::DecodePNG(huge), ECanvasError);
  EXPECT_THROW(TPixelImage::LoadPNG(box.Path("missing.png")), ECanvasError);
  // A zero-sized image can't be encoded, and a negative size is refused at construction.
  EXPECT_THROW(TPixelImage(0, 0).EncodePNG(), ECanvasError);
  EXPECT_THROW(TPixelImage(-1, 5), std::invalid_argument);
}

// What SaveToStream writes for a transparent picture (alpha 0) loads back
// transparent: the same pixels are skipped when drawn, the others keep their
// colours, even when a picture uses the colour a loader would like to pick.
TEST_F(RawCanvas, TransparentPngRoundTripsThroughTheBitmapStream) {
  constexpr TColor kFuchsia = 0xFF00FF;
  // White and black each take a turn as the transparent key.
  for (TColor key : {kWhite, kBlack}) {
    TBitmap picture(12, 10);
    picture.Canvas().Brush().Color = key;
    picture.Canvas().FillRect({0, 0, 12, 10});
    picture.Canvas().Brush().Color = kRed;
    // The layout is the key background, a 16-pixel red square, a 16-pixel fuchsia square and a
    // 24-pixel band at the bottom.
    picture.Canvas().FillRect({2, 2, 6, 6});
    picture.Canvas().Brush().Color = kFuchsia;
    picture.Canvas().FillRect({6, 2, 10, 6});
    // The bottom band uses whichever of white and black isn't the key, so both appear in the
    // picture in either case.
    picture.Canvas().Brush().Color = key == kWhite ? kBlack : kWhite;
    picture.Canvas().FillRect({0, 8, 12, 10});
    picture.Transparent = true;
    picture.TransparentColor = key;

    TBitmap back;
    back.LoadFromStream(picture.SaveToStream());
    ASSERT_TRUE(back.Transparent);
    ASSERT_TRUE(back.TransparentColor);
    // A blue background shows where pixels were skipped.
    image.Fill(kBlue);
    canvas.Draw(0, 0, back);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 12; ++x) {
        const TColor was = picture.Image().Pixel(x, y);
        // Key pixels must show the blue beneath; all others keep their own colour.
        ASSERT_EQ(image.Pixel(x, y), was == key ? kBlue : was) << x << ", " << y;
      }
    // The loaded transparent colour must match exactly the 120 − 16 − 16 − 24 = 64 key pixels, so
    // no opaque pixel was given it.
    EXPECT_EQ(CountColor(back, *back.TransparentColor), 12 * 10 - 16 - 16 - 24);
  }
  // A picture without transparent pixels keeps the flags it had.
  TBitmap opaque(4, 4);
  TBitmap back;
  back.LoadFromStream(opaque.SaveToStream());
  EXPECT_FALSE(back.Transparent);
  EXPECT_FALSE(back.TransparentColor);
}

// --- hostile input -------------------------------------------------------------------------

TEST_F(RawCanvas, CoordinatesFarOutsideNeitherHangNorBreakLaterDrawing) {
  // Each call below gets values at the ends of the int range; the only check is that all of them
  // finish within ten seconds.
  const auto start = std::chrono::steady_clock::now();
  canvas.Brush().Color = kBlue;
  canvas.MoveTo(INT_MIN, INT_MIN);
  canvas.LineTo(INT_MAX, INT_MAX);
  canvas.MoveTo(INT_MIN, 10);
  canvas.LineTo(INT_MAX, 10);
  canvas.Pen().Style = psDash;
  canvas.MoveTo(INT_MAX, 12);
  canvas.LineTo(INT_MIN, 12);
  canvas.Pen().Style = psSolid;
  // An origin at the opposite extremes from the rectangle's corners.
  canvas.SetViewportOrg({INT_MAX, INT_MIN});
  canvas.Rectangle(INT_MIN, INT_MIN, INT_MAX, INT_MAX);
  canvas.SetViewportOrg({0, 0});
  canvas.Ellipse(INT_MIN, INT_MIN, INT_MAX, INT_MAX);
  canvas.RoundRect(-5, -5, 50, 50, INT_MAX, INT_MIN);
  canvas.Pie(0, 0, 0, 0, 1, 1, 1, 1);
  canvas.Arc(5, 5, 5, 30, INT_MAX, 0, INT_MIN, 0);
  const TPoint wild[] = {{INT_MIN, 0}, {INT_MAX, INT_MAX}, {0, INT_MIN}};
  canvas.Polygon(wild);
  canvas.Pen().Width = INT_MAX;
  canvas.Polyline(wild);
  canvas.Pen().Width = 1;
  canvas.Font().Height = INT_MIN;
  canvas.TextOut(INT_MAX, INT_MAX, "x");
  canvas.Font().Height = -11;
  // The canvas copies from itself into a destination spanning the whole int range.
  canvas.StretchBlt({INT_MIN, INT_MIN, INT_MAX, INT_MAX}, canvas, {0, 0, 1, 1});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The canvas still draws.
  image.Fill(kWhite);
  canvas.Brush().Color = kRed;
  canvas.Ellipse(0, 0, 40, 30);
  EXPECT_TRUE(px::PixelIs(image, 20, 15, kRed));
  canvas.TextOut(0, 0, "ok");
  // Text ink in the top-left quarter, with the font height set back to −11 above.
  EXPECT_GT(px::CountColor(image, {0, 0, 20, 15}, kBlack), 0);
}

TEST(RawCanvasWithoutImage, DrawsNothingAndReadsInvalid) {
  // A default-constructed canvas has no image: drawing calls do nothing, reads give CLR_INVALID
  // and the clip box is empty.
  TCanvas canvas;
  canvas.Rectangle(0, 0, 10, 10);
  canvas.TextOut(0, 0, "x");
  canvas.FillRect({0, 0, 5, 5});
  EXPECT_EQ(canvas.Pixel(0, 0), CLR_INVALID);
  EXPECT_EQ(canvas.ClipBox(), TRect{});
  TPixelImage empty(0, 0);
  // A zero-sized image behaves the same way: there is nothing to draw into and nothing to read.
  canvas.SelectImage(&empty);
  canvas.Ellipse(0, 0, 10, 10);
  EXPECT_EQ(canvas.Pixel(0, 0), CLR_INVALID);
}

}  // namespace
