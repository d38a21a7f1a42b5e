/*
 * Draws header items, combo and push buttons and check boxes in fixed theme colours onto a
 * TCanvas, and keeps the process-wide visual-styles switch. Each drawing function returns at once
 * for an empty rectangle. Otherwise it uses TToolsKeeper so the caller's pen and brush come back
 * afterwards, since Fill, Line and DownArrow overwrite them. Functions that return a TRect give
 * the inner area left for content.
 */
#include "platform/ui/Themes.h"

namespace tarvo::platform {

namespace {
// Starts enabled until SetVisualStylesEnabled changes it.
bool gVisualStyles = true;
}  // namespace

bool VisualStylesEnabled() noexcept {
  return gVisualStyles;
}

void SetVisualStylesEnabled(bool enabled) noexcept {
  gVisualStyles = enabled;
}

TColor ThemedGridLineColor() noexcept {
  return 0x00E5DCD6;  // a light blue-grey, as themed list views draw their lines
}

namespace {

// Keeps pen and brush of a canvas for the scope.
class TToolsKeeper {
 public:
  // Copies pen and brush on construction and assigns them back in the destructor. Copying is
  // deleted so one saved state is restored only once.
  explicit TToolsKeeper(TCanvas& canvas)
      : fCanvas(canvas), fPen(canvas.Pen()), fBrush(canvas.Brush()) {}
  ~TToolsKeeper() {
    fCanvas.Pen() = fPen;
    fCanvas.Brush() = fBrush;
  }
  TToolsKeeper(const TToolsKeeper&) = delete;
  TToolsKeeper& operator=(const TToolsKeeper&) = delete;

 private:
  TCanvas& fCanvas;
  TPen fPen;
  TBrush fBrush;
};

void Fill(TCanvas& canvas, const TRect& rect, TColor color) {
  canvas.Brush() = TBrush{color, bsSolid};
  canvas.FillRect(rect);
}

void Line(TCanvas& canvas, int x1, int y1, int x2, int y2, TColor color) {
  canvas.Pen() = TPen{color, 1, psSolid, pmCopy};
  canvas.MoveTo(x1, y1);
  canvas.LineTo(x2, y2);
}

void DownArrow(TCanvas& canvas, const TRect& r, TColor color) {
  const int cx = (r.Left + r.Right) / 2, cy = (r.Top + r.Bottom) / 2;
  canvas.Brush() = TBrush{color, bsSolid};
  canvas.Pen() = TPen{color, 1, psSolid, pmCopy};
  // A downward triangle, six pixels wide and three tall, centred in the rectangle. For (0,0,16,16)
  // the corners are (5,7), (11,7) and (8,10).
  const TPoint arrow[] = {{cx - 3, cy - 1}, {cx + 3, cy - 1}, {cx, cy + 2}};
  canvas.Polygon(arrow);
}

}  // namespace

TRect DrawThemedHeaderItem(TCanvas& canvas, const TRect& rect, TThemedState state) {
  if (rect.IsEmpty()) return rect;
  TToolsKeeper keep(canvas);
  // Disabled and normal share the white background; only pressed and hot differ.
  const TColor back = state == tsPressed ? 0x00E0D8D0 : state == tsHot ? 0x00F7EDE3 : 0x00FFFFFF;
  Fill(canvas, rect, back);
  // A right-edge divider inset 2 pixels at top and bottom, and a full-width bottom line.
  Line(canvas, rect.Right - 1, rect.Top + 2, rect.Right - 1, rect.Bottom - 2, 0x00E5DCD6);
  Line(canvas, rect.Left, rect.Bottom - 1, rect.Right, rect.Bottom - 1, 0x00E5DCD6);
  // The content area inside those lines: (0,0,100,20) gives (2,1,98,19).
  return {rect.Left + 2, rect.Top + 1, rect.Right - 2, rect.Bottom - 1};
}

void DrawThemedComboButton(TCanvas& canvas, const TRect& rect, TThemedState state) {
  if (rect.IsEmpty()) return;
  TToolsKeeper keep(canvas);
  const TColor back = state == tsPressed ? 0x00F0D8C4 : state == tsHot ? 0x00FBEDE5 : 0x00F3F3F3;
  Fill(canvas, rect, back);
  // FrameRect draws with the brush, so the border colour goes on the brush. Every state but normal
  // gets the accent border, disabled included.
  canvas.Brush() = TBrush{state == tsNormal ? TColor{0x00C8C8C8} : TColor{0x00D79E7A}, bsSolid};
  canvas.FrameRect(rect);
  DownArrow(canvas, rect, state == tsDisabled ? TColor{0x00A0A0A0} : TColor{0x00404040});
}

TRect DrawThemedPushButton(TCanvas& canvas, const TRect& rect, TThemedState state) {
  if (rect.IsEmpty()) return rect;
  TToolsKeeper keep(canvas);
  const TColor back = state == tsPressed ? 0x00F0D8C4 : state == tsHot ? 0x00FBEDE5 : 0x00E1E1E1;
  Fill(canvas, rect, back);
  canvas.Brush() = TBrush{state == tsNormal ? TColor{0x00ADADAD} : TColor{0x00D79E7A}, bsSolid};
  canvas.FrameRect(rect);
  // The content area lies 2 pixels in on each side.
  return {rect.Left + 2, rect.Top + 2, rect.Right - 2, rect.Bottom - 2};
}

void DrawThemedCheckBox(TCanvas& canvas, const TRect& rect, bool checked, bool enabled) {
  if (rect.IsEmpty()) return;
  TToolsKeeper keep(canvas);
  Fill(canvas, rect, enabled ? TColor{0x00FFFFFF} : TColor{0x00F4F4F4});
  canvas.Brush() = TBrush{enabled ? TColor{0x00333333} : TColor{0x00BCBCBC}, bsSolid};
  canvas.FrameRect(rect);
  // An unchecked box keeps only its fill and frame.
  if (!checked) return;
  const TColor mark = enabled ? TColor{0x00333333} : TColor{0x00BCBCBC};
  // The tick starts 3 pixels in, just above the middle. A stroke goes 2 down-right, then 5 right
  // and 5 up. Drawing both strokes again one pixel lower makes the tick 2 pixels thick. For
  // (0,0,13,13) the points are (3,5), (5,7) and (10,2).
  const int x = rect.Left + 3, y = rect.Top + rect.Height() / 2 - 1;
  for (int d = 0; d < 2; ++d) {
    Line(canvas, x, y + d, x + 2, y + 2 + d, mark);
    Line(canvas, x + 2, y + 2 + d, x + 7, y - 3 + d, mark);
  }
}

TColor ThemedSizeBoxColor() noexcept {
  return 0x00F0F0F0;
}

}  // namespace tarvo::platform
