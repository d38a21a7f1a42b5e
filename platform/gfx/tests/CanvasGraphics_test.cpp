// The vector context: antialiasing per call, opacity, layers, clipping, and
// degenerate input that must not stop later drawing.
#include "platform/gfx/CanvasGraphics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "testing/Pixels.h"

namespace {

namespace px = tarvo::testing;
using tarvo::TColor;
using namespace tarvo::platform;

// Tests for the vector drawing context TGraphics over a 40×30 pixel image: each fixture test
// paints through a TGraphics built on the canvas and checks the resulting pixels with the px
// helpers. A context takes the canvas clip when it is constructed. It may open translucent layers,
// which are composed on PopLayer or when the context is destroyed, and antialiasing can be
// switched between calls. DirectPixels draws every figure twice: once through the shortcut calls
// StrokeLine and FillRect, and once as the equivalent path on a second canvas set up the same way.
// It then requires identical pixels.
constexpr TColor kWhite = 0xFFFFFF, kRed = 0x0000FF, kBlue = 0xFF0000;

class VectorContext : public ::testing::Test {
 protected:
  void SetUp() override {
    px::PinFonts();
    // Every test starts from an all-white image, so any other colour found is ink from the test
    // itself.
    image.Fill(kWhite);
  }
  // Builds an opaque solid stroke of the given colour; the width defaults to one unit.
  static TStrokeStyle Pen(TColor c, double width = 1) {
    TStrokeStyle s;
    s.Paint = {c, 1};
    s.Width = width;
    return s;
  }
  // Declared before canvas so it is constructed first; members are initialised in declaration
  // order and the canvas draws into this image.
  TPixelImage image{40, 30};
  TCanvas canvas{image};
};

TEST_F(VectorContext, AntialiasingIsPerCall) {
  TGraphics g(canvas);
  // With an offset of 0.5, a one-unit line on integer coordinates covers whole pixels, so the
  // aliased line below gives exactly two colours.
  g.SetCoordinateOffset(0.5);
  g.StrokeLine(0, 0, 30, 20, Pen(kRed));
  const auto aliased = px::ColorsIn(image, image.Bounds());
  EXPECT_EQ(aliased, (std::set<TColor>{kWhite, kRed}));
  g.SetAntialias(true);
  g.StrokeLine(0, 5, 30, 25, Pen(kBlue));
  bool blended = false;
  // Only the area from y 5 down is searched, where the blue line lies; one colour strictly between
  // white and blue is enough to show blending.
  for (TColor c : px::ColorsIn(image, {0, 5, 40, 30})) blended |= px::IsBetween(c, kWhite, kBlue);
  EXPECT_TRUE(blended);
}

TEST_F(VectorContext, DashedStrokesKeepTheirGapsWhateverTheJoin) {
  TGraphics g(canvas);
  g.SetCoordinateOffset(0.5);
  // Six runs: three joins, each aliased and antialiased; the image is refilled each time so counts
  // don't add up across runs.
  for (TLineJoin join : {ljMiter, ljRound, ljBevel})
    for (bool aa : {false, true}) {
      image.Fill(kWhite);
      g.SetAntialias(aa);
      TStrokeStyle s = Pen(kRed);
      s.Dashes = {3, 1};
      s.Join = join;
      g.StrokeLine(0, 5, 40, 5, s);
      // A 40-pixel line with 3 on and 1 off colours about 30 pixels of row 5; 34 or more means the
      // gaps were lost, 10 or fewer means the dashes were.
      EXPECT_LT(px::CountColor(image, {0, 5, 40, 6}, kRed), 34)
          << "join " << int(join) << " aa " << aa;
      EXPECT_GT(px::CountColor(image, {0, 5, 40, 6}, kRed), 10)
          << "join " << int(join) << " aa " << aa;
    }
}

TEST_F(VectorContext, OpacityAndLayersCompose) {
  TGraphics g(canvas);
  g.FillRect({0, 0, 10, 10}, {kRed, 0.5});
  // Half-opaque red over white keeps red at 255 and takes green and blue to about 127, within a
  // tolerance of 1.
  EXPECT_TRUE(px::PixelIs(image, 5, 5, px::RGB(255, 127, 127), 1));
  // A layer at half opacity with an opaque fill inside: the same blend, and
  // nothing beyond the layer's bounds.
  g.PushLayer({20, 0, 30, 10}, 0.5);
  // The fill reaches 15..35 but the layer spans 20..30, so column 17 stays white and column 25
  // gets the half blend only once the layer is popped.
  g.FillRect({15, 0, 35, 10}, {kRed, 1});
  EXPECT_TRUE(px::PixelIs(image, 25, 5, kWhite)) << "a layer shows when it ends";
  g.PopLayer();
  EXPECT_TRUE(px::PixelIs(image, 25, 5, px::RGB(255, 127, 127), 1));
  EXPECT_TRUE(px::PixelIs(image, 17, 5, kWhite));
  // Nested layers multiply their opacities; one left open is composed when
  // the context ends.
  {
    TGraphics h(canvas);
    h.PushLayer({0, 20, 10, 30}, 0.5);
    h.PushLayer({0, 20, 10, 30}, 0.5);
    h.FillRect({0, 20, 10, 30}, {kBlue, 1});
    h.PopLayer();
    // Only the inner layer is closed here; the outer one is left for the destructor of h at the
    // end of the block.
    EXPECT_EQ(h.LayerDepth(), 1);
  }
  // Two half layers give blue at 0.25 over white: red and green become 255 × 0.75 ≈ 191 and blue
  // stays 255, within a tolerance of 2.
  EXPECT_TRUE(px::PixelIs(image, 5, 25, px::RGB(191, 191, 255), 2));
}

TEST_F(VectorContext, ClipsCombineWithTheCanvasClipAndBounds) {
  canvas.SetClipRect({5, 0, 40, 30});
  // Construction combines the canvas clip, which starts at x 5, with the bounds 0..30.
  TGraphics g(canvas, TRect{0, 0, 30, 30});
  canvas.SelectClipRgn(nullptr);  // later changes to the canvas do not reach it
  g.SetClip(TRect{0, 0, 35, 20});
  g.FillRect({0, 0, 40, 30}, {kRed, 1});
  EXPECT_TRUE(px::RegionIs(image, {5, 0, 30, 20}, kRed));
  // The fill lands in the intersection of the canvas clip, the bounds and the clip 0..35 × 0..20:
  // x 5..30, y 0..20, so 25 × 20 = 500 pixels.
  EXPECT_EQ(px::CountColor(image, image.Bounds(), kRed), 25 * 20);
  // Removing the context's own clip still leaves the canvas clip taken at construction and the
  // bounds, so blue covers x 5..30 over the full height and the first five columns stay white.
  g.SetClip(std::nullopt);
  g.FillRect({0, 0, 40, 30}, {kBlue, 1});
  EXPECT_TRUE(px::RegionIs(image, {5, 0, 30, 30}, kBlue));
  EXPECT_TRUE(px::RegionIs(image, {0, 0, 5, 30}, kWhite));
}

TEST_F(VectorContext, DegenerateShapesDoNotStopLaterDrawing) {
  TGraphics g(canvas);
  g.SetAntialias(true);
  // Each call below gets NaN, infinity, zero size or a huge value; nothing is asserted about them,
  // only that drawing still works afterwards.
  const double nan = std::numeric_limits<double>::quiet_NaN(),
               inf = std::numeric_limits<double>::infinity();
  TPath flat;
  flat.AddEllipse({5, 5, 5, 25});  // zero width
  g.Fill(flat, {kRed, 1});
  g.Stroke(flat, Pen(kRed));
  TPath bad;
  bad.MoveTo(nan, 0);
  bad.LineTo(inf, -inf);
  g.Fill(bad, {kRed, 1});
  g.StrokeLine(0, 0, nan, 10, Pen(kRed));
  g.StrokeLine(0, 0, 10, 10, Pen(kRed, 0));
  g.StrokeLine(0, 0, 10, 10, Pen(kRed, nan));
  TStrokeStyle zeros = Pen(kRed);
  zeros.Dashes = {0, 0};
  g.StrokeLine(0, 12.5, 10, 12.5, zeros);  // drawn solid
  g.FillRect({1e300, -1e300, 1e300, 1e300}, {kRed, 1});
  g.DrawText(TFontSpec{}, "x", {}, {nan, 0, 10, 10}, {kRed, 1});
  g.PopLayer();  // none open
  // A layer with NaN opacity is opened and closed again.
  g.PushLayer({0, 0, 10, 10}, nan);
  g.PopLayer();
  TBitmap picture(4, 4);
  // A destination rectangle of zero width.
  g.DrawBitmap(picture, {0, 0, 0, 10}, true);
  // Still drawing.
  g.SetAntialias(false);
  g.FillRect({20, 20, 30, 30}, {kBlue, 1});
  EXPECT_TRUE(px::RegionIs(image, {20, 20, 30, 30}, kBlue));
  // Row 12 lies inside the zero-dash line at y 12.5 with width 1, which spans y 12 to 13.
  EXPECT_TRUE(px::PixelIs(image, 5, 12, kRed));
}

TEST_F(VectorContext, PicturesCopyExactlyWhenUnscaledAndSkipTheirTransparentColour) {
  TBitmap picture(4, 4);
  // The 4×4 picture has a one-pixel green border around a 2×2 red centre at 1..3.
  picture.Canvas().Brush().Color = 0x00FF00;
  picture.Canvas().FillRect({0, 0, 4, 4});
  picture.Canvas().Brush().Color = kRed;
  picture.Canvas().FillRect({1, 1, 3, 3});
  TGraphics g(canvas);
  g.SetAntialias(true);
  // Drawn at its own size into 2..6, the red centre lands at 3..5 and the top row stays green,
  // pixel for pixel, even with antialiasing on.
  g.DrawBitmap(picture, {2, 2, 6, 6}, true);
  EXPECT_TRUE(px::RegionIs(image, {3, 3, 5, 5}, kRed));
  EXPECT_TRUE(px::RegionIs(image, {2, 2, 6, 3}, 0x00FF00));
  picture.Transparent = true;
  // Scaled twice over into 10..18 × 2..10, the centre covers 12..16 × 4..8, while the green
  // border, now transparent, leaves the white showing.
  g.DrawBitmap(picture, {10, 2, 18, 10}, false);
  EXPECT_TRUE(px::RegionIs(image, {12, 4, 16, 8}, kRed));
  EXPECT_TRUE(px::RegionIs(image, {10, 2, 18, 4}, kWhite));
  // At −2..2 the red centre maps to −1..1, so only its part over pixel 0,0 lands in the image.
  g.DrawBitmap(picture, {-2, -2, 2, 2}, false);  // past the edge
  EXPECT_TRUE(px::PixelIs(image, 0, 0, kRed));
}

// Aliased opaque fills and lines along an axis are painted straight into
// the pixels: every case must give the pixels the engine gives for the same
// figure (drawn here as a path, which always takes the engine's way).
class DirectPixels : public VectorContext {
 protected:
  // A second image and canvas that receive the path version of each figure.
  TPixelImage other{40, 30};
  TCanvas otherCanvas{other};
  void SetUp() override {
    VectorContext::SetUp();
    // Both canvases get the same clip and origin, so the two drawing routes are the only
    // difference between them.
    canvas.SetClipRect({0, 0, 40, 25});
    otherCanvas.SetClipRect({0, 0, 40, 25});
    // Logical coordinates off the device's, as a control's canvas has them.
    canvas.SetViewportOrg({3, -2});
    otherCanvas.SetViewportOrg({3, -2});
  }
  // Both images after drawing: g on image by StrokeLine or FillRect, h on
  // other by the matching path.
  // With layer, both draw inside a translucent layer that covers part of
  // the image.
  template <typename Draw>
  ::testing::AssertionResult Same(double offset, bool aa, bool layer, Draw draw) {
    // Both images are cleared first because Same is called again for every case.
    image.Fill(kWhite);
    other.Fill(kWhite);
    {
      TGraphics g(canvas), h(otherCanvas);
      // Each context gets the same offset, antialiasing and a clip of 1..38 × 1..29. With layer
      // set, each also gets a 0.6-opacity layer over 4..31 × 3..22, so both routes also pass
      // through clipping and layer composition.
      for (TGraphics* x : {&g, &h}) {
        x->SetCoordinateOffset(offset);
        x->SetAntialias(aa);
        x->SetClip(TRect{1, 1, 38, 29});
        if (layer) x->PushLayer({4, 3, 31, 22}, 0.6);
      }
      draw(g, h);
      if (layer)
        for (TGraphics* x : {&g, &h}) x->PopLayer();
    }
    // The comparison runs after the block, once both contexts are destroyed and have finished with
    // the images; the first differing pixel is reported.
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x)
        if (image.Row(y)[x] != other.Row(y)[x])
          return ::testing::AssertionFailure() << "differs at " << x << "," << y;
    return ::testing::AssertionSuccess();
  }
};

TEST_F(DirectPixels, AxisLinesGiveTheStrokersPixels) {
  struct Line {
    double x1, y1, x2, y2;
  };
  // Both directions along each axis, fractional positions, lines reaching past the image, a line
  // one unit long, and coordinates off the quarter steps.
  const Line lines[] = {{7, 2, 7, 27},           {7, 27, 7, 2},
                        {2, 9, 37, 9},           {37, 9, 2, 9},
                        {10.25, 3, 10.25, 26.5}, {3, 14.5, 35.75, 14.5},
                        {20, -5, 20, 40},        {-8, 21, 50, 21},
                        {30, 4, 30, 5},          {12.75, 2.5, 12.75, 20.25},
                        {5.3, 11.7, 33.1, 11.7}};
  // The dash patterns include an empty one (solid), a single entry, a zero-length dash and a
  // zero-length gap.
  const std::vector<std::vector<double>> dashes = {
      {}, {1, 1}, {2, 2}, {3, 1}, {3, 1, 1, 1}, {2, 2, 1, 2}, {2}, {0.5, 1.5}, {0, 2}, {1, 0}};
  // 2 × 3 × 2 × 4 × 2 × 10 × 11 = 10560 comparisons; ASSERT_TRUE stops the test at the first
  // mismatch.
  for (const bool layer : {false, true})
    for (const double offset : {0.0, 0.5, 0.25})
      for (const bool aa : {false, true})
        for (const double width : {1.0, 2.0, 3.0, 1.5})
          for (const double opacity : {1.0, 0.5})
            for (const auto& d : dashes)
              for (const Line& l : lines) {
                TStrokeStyle s = Pen(kRed, width);
                s.Paint.Opacity = opacity;
                s.Dashes = d;
                ASSERT_TRUE(Same(offset, aa, layer,
                                 [&](TGraphics& g, TGraphics& h) {
                                   g.StrokeLine(l.x1, l.y1, l.x2, l.y2, s);
                                   TPath path;
                                   path.MoveTo(l.x1, l.y1);
                                   path.LineTo(l.x2, l.y2);
                                   h.Stroke(path, s);
                                 }))
                    << "layer " << layer << " offset " << offset << " aa " << aa << " width "
                    << width << " opacity " << opacity << " dashes " << d.size() << " line " << l.x1
                    << "," << l.y1 << " " << l.x2 << "," << l.y2;
              }
}

TEST_F(DirectPixels, RectanglesGiveTheFillsPixels) {
  // Rectangles given in reverse, with zero width, covering the image and beyond, at half and
  // quarter positions, and narrower than one pixel.
  const TRectF rects[] = {
      {3, 4, 20, 12},   {20, 12, 3, 4},   {2.5, 3.5, 17.5, 9.5}, {4.25, 1.75, 30.75, 22.4},
      {-5, -5, 50, 50}, {10, 10, 10, 20}, {6.5, 6.5, 7.5, 7.5},  {33.2, 2, 33.9, 28}};
  // 2 × 3 × 2 × 2 × 8 = 192 comparisons, each filling with the shortcut on image and with the path
  // on other.
  for (const bool layer : {false, true})
    for (const double offset : {0.0, 0.5, 0.25})
      for (const bool aa : {false, true})
        for (const double opacity : {1.0, 0.5})
          for (const TRectF& r : rects)
            ASSERT_TRUE(Same(offset, aa, layer,
                             [&](TGraphics& g, TGraphics& h) {
                               g.FillRect(r, {kBlue, opacity});
                               TPath path;
                               path.AddRectangle(r);
                               h.Fill(path, {kBlue, opacity});
                             }))
                << "layer " << layer << " offset " << offset << " aa " << aa << " opacity "
                << opacity << " rect " << r.Left << "," << r.Top << "," << r.Right << ","
                << r.Bottom;
}

}  // namespace
