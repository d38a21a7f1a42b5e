/*
 * Paints each place of a grid. TTarvoGridPainter::Draw stores the draw-info record through Init,
 * then picks a step: empty space, gripper, or, by the cell index, a corner, marker, header or data
 * cell. Each step reads the grid's options, colours and header settings and draws on the record's
 * canvas. It uses themed platform drawing when visual styles were on at Init, and classic raised
 * or sunken edges otherwise. Data cells pass through FormatDataCell, which sets brush and font and
 * runs the grid's FormatCell hook, and then through RenderDataCell for its RenderCell hook.
 * TFillPainter is a one-colour alternative, and the row-marker and sort-arrow pictures are cut
 * once from library resources.
 */
#include "grid/TarvoPaint.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "grid/TarvoGrid.h"
#include "platform/core/Resources.h"
#include "platform/ui/Themes.h"

namespace tarvo {

using platform::TBrush;
using platform::TPen;
using platform::TPoint;
using platform::TRect;

namespace {

// Fills the whole rect with one colour. The default is the grid's own colour, which the space
// place keeps. An index cell with any negative coordinate (header, indicator, corner) takes
// FixedCellBack. A data cell takes FocusCellBack when focused, or else SelectionBack when pressed.
// The gripper takes button face.
class TFillPainter : public ITarvoPainter {
 public:
  void Draw(const TTarvoDrawInfo& info, const platform::TRect& rect) override {
    TCustomTarvoGrid& grid = *info.Target;
    TColor color = grid.Color();
    if (info.Place == tdpIndex) {
      if (info.Index.X < 0 || info.Index.Y < 0)
        color = grid.Colors().Get(TTarvoGridColors::FixedCellBack);
      else if (info.States.Contains(tdsFocused))
        color = grid.Colors().Get(TTarvoGridColors::FocusCellBack);
      else if (info.States.Contains(tdsPressed))
        color = grid.Colors().Get(TTarvoGridColors::SelectionBack);
    } else if (info.Place == tdpGripper) {
      color = clBtnFace;
    }
    // System colours such as clBtnFace are resolved to RGB before the brush is built, as for every
    // brush in this file.
    info.Canvas->Brush() = platform::TBrush{ColorToRGB(color), platform::bsSolid};
    info.Canvas->FillRect(rect);
  }
};

// Returns side x side tiles cut left to right from the first resource whose name matches, decoded
// as a horizontal PNG strip. A strip 40 wide with side 16 gives tiles at x 0 and 16, and the last
// 8 columns are dropped. No matching resource, or a match whose bytes are not found, gives an
// empty list; the search stops at the first match either way.
std::vector<std::unique_ptr<platform::TBitmap>> CutStrip(std::string_view name, int side) {
  std::vector<std::unique_ptr<platform::TBitmap>> images;
  for (const platform::ResourceName& r : platform::ListResources()) {
    if (r.name != name) continue;
    const auto bytes = platform::FindResource(r.module, r.name);
    if (!bytes) break;
    auto strip = platform::TPixelImage::DecodePNG(*bytes);
    platform::TCanvas source(*strip);
    for (int x = 0; x + side <= strip->Width(); x += side) {
      auto image = std::make_unique<platform::TBitmap>(side, side);
      image->Canvas().BitBlt(0, 0, side, side, source, x, 0);
      image->Transparent = true;
      image->TransparentColor = TColor{0xFF00FF};
      images.push_back(std::move(image));
    }
    break;
  }
  return images;
}

const TTarvoGridImages& Images() {
  return TTarvoGridImages::Shared();
}

// The small font of sort ranks, made once: the face of the system's small
// captions, 8 pixels high. This platform has no system font metrics to read
// that face from, so it is always the fallback face (the toolkit's font
// configuration maps it like every other face).
const platform::TFont& RankFont() {
  // Built on the first call and never freed, so the returned reference stays valid for the rest of
  // the process.
  static const platform::TFont* font = [] {
    auto* made = new platform::TFont;
    made->Name = "MS Sans Seriff";
    made->Height = -8;
    return made;
  }();
  return *font;
}

// Classic edges: raised (light top-left, dark bottom-right) or sunken; rect
// shrinks by the edge.
void DrawEdge(TCanvas& canvas, TRect& rect, bool raised) {
  // Too small for two edges: nothing is drawn and rect is left unchanged, so the caller's inside
  // is the whole rect.
  if (rect.Width() < 2 || rect.Height() < 2) return;
  const TColor light = ColorToRGB(clBtnHighlight), dark = ColorToRGB(clBtnShadow);
  const TPen saved = canvas.Pen();
  // The first pen draws the left and top lines; only its colour is swapped for the right and
  // bottom lines.
  canvas.Pen() = TPen{raised ? light : dark, 1, platform::psSolid, platform::pmCopy};
  canvas.MoveTo(rect.Left, rect.Bottom - 1);
  canvas.LineTo(rect.Left, rect.Top);
  canvas.LineTo(rect.Right, rect.Top);
  canvas.Pen().Color = raised ? dark : light;
  canvas.MoveTo(rect.Right - 1, rect.Top + 1);
  canvas.LineTo(rect.Right - 1, rect.Bottom - 1);
  canvas.LineTo(rect.Left, rect.Bottom - 1);
  // The caller's pen is restored, so drawing an edge leaves the canvas pen as it was.
  canvas.Pen() = saved;
  // Shrinks by the one-pixel edge on every side: {0, 0, 20, 10} becomes {1, 1, 19, 9}.
  rect = {rect.Left + 1, rect.Top + 1, rect.Right - 1, rect.Bottom - 1};
}

// The byte of c starting at bit shift: shifts 0, 8 and 16 give the three colour bytes, and 24
// gives the top byte.
int Channel(TColor c, int shift) {
  return static_cast<int>((c >> shift) & 0xFF);
}

}  // namespace

TColor CombineColors(TColor a, TColor b, int part, int total) {
  a = ColorToRGB(a);
  b = ColorToRGB(b);
  if (part <= 0 || total <= 0) return b;
  if (part >= total) return a;
  TColor out = 0;
  for (int shift : {0, 8, 16}) {
    // Each term is divided on its own. With part 60 of 100, an a channel of 200 and a b channel of
    // 100: 60*200/100 = 120 plus 40*100/100 = 40 gives 160. The top byte of out stays zero.
    const int v = part * Channel(a, shift) / total + (total - part) * Channel(b, shift) / total;
    out |= static_cast<TColor>(std::clamp(v, 0, 255)) << shift;
  }
  return out;
}

TColor SelectColor(TColor a, TColor b, bool mix) {
  return mix ? CombineColors(a, b, 60, 100) : b;
}

// --- the full painter --------------------------------------------------------------------------

void TTarvoGridPainter::Init(const TTarvoDrawInfo& info) {
  // Draw calls this first every time, so fInfo, fGrid and fThemes always describe the place being
  // drawn. Visual styles are checked on each call, so a change takes effect at the next paint.
  fInfo = info;
  fGrid = info.Target;
  fThemes = platform::VisualStylesEnabled();
}

void TTarvoGridPainter::Draw(const TTarvoDrawInfo& info, const TRect& rect) {
  Init(info);
  // tdpIndex breaks out of the switch into the dispatch by cell index below; the other places
  // return.
  switch (info.Place) {
    case tdpSpace:
      DrawEmptySpace(rect);
      return;
    case tdpGripper:
      DrawGripper(rect);
      return;
    case tdpIndex:
      break;
  }
  const TPoint c = info.Index;
  // -1 marks the indicator column or the header row. {-1,-1} is the corner, {-1,3} the marker cell
  // of row 3, {2,-1} the header of cell 2, and anything else a data cell.
  if (c.X == -1 && c.Y == -1)
    DrawCornerCell(rect);
  else if (c.X == -1)
    DrawMarkerCell(rect);
  else if (c.Y == -1)
    DrawHeaderCell(rect, c.X);
  else
    DrawSimpleCell(rect, c);
}

void TTarvoGridPainter::FillEmptySpace(const TRect& rect, TColor color) {
  // Leaves a solid brush of this colour on the canvas for the steps that follow.
  fInfo.Canvas->Brush() = TBrush{ColorToRGB(color), platform::bsSolid};
  fInfo.Canvas->FillRect(rect);
}

void TTarvoGridPainter::DrawEmptySpace(const TRect& rect) {
  // With tgoGraySpace the area past the cells takes the grid's line colour instead of its own
  // colour.
  FillEmptySpace(rect,
                 fGrid->Options().Contains(tgoGraySpace) ? fGrid->GetLineColor() : fGrid->Color());
}

void TTarvoGridPainter::DrawGripper(const TRect& rect) {
  FillEmptySpace(rect, fThemes ? platform::ThemedSizeBoxColor() : clBtnFace);
}

void TTarvoGridPainter::DrawCornerCell(const TRect& rect) {
  TCanvas& canvas = *fInfo.Canvas;
  // Classic look: header colour plus a raised edge, drawn on a copy because the corner has no
  // inside to pass on.
  if (!fThemes) {
    FillEmptySpace(rect, fGrid->Header().Color());
    TRect r = rect;
    DrawEdge(canvas, r, true);
    return;
  }
  platform::DrawThemedHeaderItem(canvas, rect, platform::tsNormal);
  if (rect.Height() <= 7) {  // a tiny header: its end marked by a line
    const TPen saved = canvas.Pen();
    canvas.Pen() = TPen{ColorToRGB(clBtnShadow), 1, platform::psSolid, platform::pmCopy};
    // The shadow line runs one pixel inside the right edge, from Top+1 to Bottom-1.
    canvas.MoveTo(rect.Right - 1, rect.Top + 1);
    canvas.LineTo(rect.Right - 1, rect.Bottom - 1);
    canvas.Pen() = saved;
  }
}

void TTarvoGridPainter::DrawMarkerSign(const TRect& rect, int marker) {
  const auto& markers = Images().Markers;
  // An index outside the loaded pictures, including any index when the resource was missing, draws
  // nothing.
  if (marker < 0 || marker >= static_cast<int>(markers.size())) return;
  const platform::TBitmap& image = *markers[static_cast<std::size_t>(marker)];
  // Centred by integer halves: a 20-pixel cell and a 16-pixel picture give Left+2.
  fInfo.Canvas->Draw(rect.Left + (rect.Width() - image.Width()) / 2,
                     rect.Top + (rect.Height() - image.Height()) / 2, image);
}

void TTarvoGridPainter::DrawMarkerCell(const TRect& rect) {
  TRect r = rect;
  if (fThemes) {
    // The themed call returns the item's inside; the classic path shrinks by the edge and then by
    // one more pixel.
    r = platform::DrawThemedHeaderItem(*fInfo.Canvas, rect, platform::tsNormal);
  } else {
    FillEmptySpace(rect, fGrid->Header().Color());
    DrawEdge(*fInfo.Canvas, r, true);
    r = {r.Left + 1, r.Top + 1, r.Right - 1, r.Bottom - 1};
  }
  const bool current = fInfo.States.Contains(tdsCurrent);
  const bool selected = fInfo.States.Contains(tdsPressed);
  // Current and selected gives picture 3, current alone 0, selected alone 4, and neither draws no
  // picture.
  if (current || selected) DrawMarkerSign(r, current ? (selected ? 3 : 0) : 4);
}

void TTarvoGridPainter::DrawHeaderBack(TRect& rect, TTarvoGridColumn&) {
  if (fThemes) {
    // Pressed takes priority over hot; either one alone picks its themed state.
    const platform::TThemedState state = fInfo.States.Contains(tdsPressed)   ? platform::tsPressed
                                         : fInfo.States.Contains(tdsHotOver) ? platform::tsHot
                                                                             : platform::tsNormal;
    platform::DrawThemedHeaderItem(*fInfo.Canvas, rect, state);
    // The themed inside is one pixel smaller on each side, as the classic edge would leave it.
    rect = {rect.Left + 1, rect.Top + 1, rect.Right - 1, rect.Bottom - 1};
    return;
  }
  FillEmptySpace(rect, fGrid->Header().Color());
  // A pressed header gets a sunken edge, any other a raised one.
  DrawEdge(*fInfo.Canvas, rect, !fInfo.States.Contains(tdsPressed));
}

void TTarvoGridPainter::DrawHeaderText(const TRect& rect, TTarvoGridColumn& column,
                                       const std::string& text) {
  TCanvas& canvas = *fInfo.Canvas;
  const TTarvoHeaderOptions options = fGrid->Header().Options();
  // thoAlwaysLeft overrides the column's alignment; word wrap replaces single-line, vertically
  // centred text.
  TTextAlignment align = options.Contains(thoAlwaysLeft) ? taLeftJustify : column.ActualAlignment();
  std::uint32_t flags =
      platform::DT_NOPREFIX |
      (options.Contains(thoWordWrap) ? platform::DT_WORDBREAK
                                     : platform::DT_SINGLELINE | platform::DT_VCENTER);
  // Wider than the cell: from its first letter, whatever the alignment.
  if (canvas.TextWidth(text) > rect.Width()) align = taLeftJustify;
  flags |= align == taRightJustify ? platform::DT_RIGHT
           : align == taCenter     ? platform::DT_CENTER
                                   : platform::DT_LEFT;
  // DrawText takes a mutable rect, so it gets a copy and the caller's rect stays const.
  TRect r = rect;
  canvas.DrawText(text, r, flags);
}

void TTarvoGridPainter::DrawSortMarker(const TRect& rect, int sortMode) {
  const auto& sorters = Images().Sorters;
  // Nothing is drawn for sortMode 0, or when fewer than two arrow pictures were loaded. A positive
  // mode draws sorters[0] and a negative one sorters[1].
  if (!sortMode || sorters.size() < 2) return;
  TCanvas& canvas = *fInfo.Canvas;
  canvas.Draw(rect.Left + 1, rect.Top, *sorters[sortMode > 0 ? 0 : 1]);
  // The rank, abs(sortMode), is drawn only when the grid sorts by more than one column.
  if (fGrid->SortedCount() <= 1) return;
  // The rank under the arrow, in the shared small font and the header's
  // text colour.
  const platform::TFont saved = canvas.Font();
  canvas.Font() = RankFont();
  canvas.Font().Color =
      ColorToRGB(fGrid->Enabled() ? fGrid->Header().Font().Color() : TColor{clGrayText});
  canvas.Brush().Style = platform::bsClear;
  TRect strip{rect.Left, rect.Top + 6, rect.Left + 10, rect.Top + 16};
  // The 10-pixel strip starts 6 below the top and moves up to fit. With rect Bottom at Top+12, the
  // offset is -4 and the strip spans Top+2 to Top+12.
  if (strip.Bottom > rect.Bottom) strip = strip.Offset(0, rect.Bottom - strip.Bottom);
  canvas.DrawText(std::to_string(std::abs(sortMode)), strip,
                  platform::DT_RIGHT | platform::DT_SINGLELINE | platform::DT_NOCLIP);
  canvas.Font() = saved;
}

void TTarvoGridPainter::DrawTitleCombo(const TRect& rect, int state) {
  // DrawHeaderCell always calls this, passing a default-constructed rect when the cell shows no
  // combo, so this check is what skips the drawing.
  if (rect.IsEmpty()) return;
  TCanvas& canvas = *fInfo.Canvas;
  const TTarvoGridCombo& combo = fGrid->Header().Combo();
  // The picture is used only when the combo has the image style and a valid image; otherwise a
  // down arrow is drawn.
  const bool image = combo.Style() == cbsImage && combo.ImageValid();
  TRect r = rect;
  if (fThemes) {
    const platform::TThemedState look = (state & 2)   ? platform::tsPressed
                                        : (state & 1) ? platform::tsHot
                                                      : platform::tsNormal;
    if (!image) {
      // Without a picture the themed combo button is the whole drawing, so no arrow is added.
      platform::DrawThemedComboButton(canvas, rect, look);
      return;
    }
    r = platform::DrawThemedPushButton(canvas, rect, look);
  } else {
    FillEmptySpace(r, clBtnFace);
    DrawEdge(canvas, r, !(state & 2));
  }
  if (image) {
    platform::TBitmap& picture = combo.Image()->Picture();
    canvas.StretchBlt(r, picture.Canvas(), {0, 0, picture.Width(), picture.Height()});
    return;
  }
  // A small arrow pointing down in the middle.
  const int cx = (r.Left + r.Right) / 2 + ((state & 2) ? 1 : 0);
  const int cy = (r.Top + r.Bottom) / 2 - 1 + ((state & 2) ? 1 : 0);
  const TPoint arrow[] = {{cx - 3, cy - 1}, {cx + 3, cy - 1}, {cx, cy + 2}};
  const TPen savedPen = canvas.Pen();
  canvas.Pen() = TPen{ColorToRGB(clBtnText), 1, platform::psSolid, platform::pmCopy};
  canvas.Brush() = TBrush{ColorToRGB(clBtnText), platform::bsSolid};
  canvas.Polygon(arrow);
  // Only the pen is restored; the brush stays solid in the button text colour.
  canvas.Pen() = savedPen;
}

void TTarvoGridPainter::DrawCheckState(const TRect& rect, bool checked) {
  TCanvas& canvas = *fInfo.Canvas;
  const bool enabled = fGrid->Enabled();
  if (fThemes) {
    platform::DrawThemedCheckBox(canvas, rect, checked, enabled);
    return;
  }
  // Classic box: window colour when the grid is enabled, button face when disabled, framed in the
  // shadow colour.
  canvas.Brush() = TBrush{ColorToRGB(enabled ? clWindow : clBtnFace), platform::bsSolid};
  canvas.FillRect(rect);
  canvas.Brush() = TBrush{ColorToRGB(clBtnShadow), platform::bsSolid};
  canvas.FrameRect(rect);
  if (!checked) return;
  const TPen saved = canvas.Pen();
  canvas.Pen() =
      TPen{ColorToRGB(enabled ? clWindowText : clGrayText), 1, platform::psSolid, platform::pmCopy};
  // A stroke goes down-right 2 pixels, then up-right 5. For a box at Top 0 and 13 high, y is 5,
  // and the first stroke runs (3,5) to (5,7) to (10,2); the next two repeat it one row lower each.
  const int x = rect.Left + 3, y = rect.Top + rect.Height() / 2 - 1;
  for (int d = 0; d < 3; ++d) {  // a check mark, three pixels thick
    canvas.MoveTo(x, y + d);
    canvas.LineTo(x + 2, y + 2 + d);
    canvas.LineTo(x + 7, y - 3 + d);
  }
  canvas.Pen() = saved;
}

void TTarvoGridPainter::DrawHeaderCell(const TRect& rect, int index) {
  TCanvas& canvas = *fInfo.Canvas;
  TTarvoGridColumn* column = fGrid->ColumnByCell(index);
  // A cell index with no column draws nothing, not even the ground.
  if (!column) return;
  // The brush style is restored before the combo is drawn, after the caption step sets it to
  // clear.
  const platform::TBrushStyle savedStyle = canvas.Brush().Style;
  TRect r = rect;
  DrawHeaderBack(r, *column);
  // The text area starts 2 pixels in from the sides, 1 from the top and 3 from the bottom of the
  // ground's inside.
  r = {r.Left + 2, r.Top + 1, r.Right - 2, r.Bottom - 3};
  TTarvoHeaderOptions options = fGrid->Header().Options();
  // While the grid's fDrawingMover is set, this cell ignores thoTinySize and never draws a sort
  // marker.
  if (fGrid->fDrawingMover) options.Exclude(thoTinySize);
  TRect combo;
  int comboState = 0;
  // The combo appears only on a hot header with thoCombobox set, no tiny size, and a column the
  // grid reports as having a combo. Its bounds come from the text area, and the text then ends at
  // its left edge.
  if (fInfo.States.Contains(tdsHotOver) && options.Contains(thoCombobox) &&
      !options.Contains(thoTinySize) && fGrid->IsColumnCombo(index)) {
    combo = fGrid->GetHeaderComboBounds(r);
    if (fGrid->fMouseHit == thpOnCombo) comboState |= 1;
    if (fGrid->GridMode() == tgmOnCombo) comboState |= 2;
    r.Right = combo.Left;
  }
  r.Top += 1;
  const int sortMode = column->GetSortMode();
  const bool hideSort = fGrid->Options().Contains(tgoHideSort) || fGrid->fDrawingMover;
  // The marker needs at least 14 pixels of width and takes 10 pixels from the left of the text.
  if (sortMode && !hideSort && !options.Contains(thoTinySize) && r.Width() >= 14) {
    DrawSortMarker(r, sortMode);
    r.Left += 10;
  }
  r.Right -= 2;
  // Tiny headers, and areas left empty by the marker and combo, get no caption.
  if (!options.Contains(thoTinySize) && !r.IsEmpty()) {
    ApplyFont(canvas, fGrid->Header().Font());
    if (!fGrid->Enabled()) canvas.Font().Color = ColorToRGB(clGrayText);
    canvas.Brush().Style = platform::bsClear;
    DrawHeaderText(r, *column, column->ActualCaption());
  }
  canvas.Brush().Style = savedStyle;
  DrawTitleCombo(combo, comboState);
}

void TTarvoGridPainter::FormatDataCell(TRect& rect, TPoint cell) {
  TCanvas& canvas = *fInfo.Canvas;
  TTarvoGridColumn* column = fGrid->ColumnByCell(cell.X);
  ApplyFont(canvas, column->Font());
  const TTarvoGridColors& colors = fGrid->Colors();
  const TTarvoDrawStates s = fInfo.States;
  const bool current = s.Contains(tdsCurrent), pressed = s.Contains(tdsPressed);
  TColor back, text = column->Font().Color();
  // Colour priority is: focused current cell, then a pressed row, then a disabled cell, then the
  // column's colour with optional stripes.
  if (current && s.Contains(tdsFocused)) {
    back = colors.Get(TTarvoGridColors::FocusCellBack);
    text = colors.Get(TTarvoGridColors::FocusCellText);
  } else if (pressed) {
    back = colors.Get(TTarvoGridColors::SelectionBack);
    text = colors.Get(TTarvoGridColors::SelectionText);
  } else if (s.Contains(tdsDisable)) {
    back = colors.Get(TTarvoGridColors::FixedCellBack);
  } else {
    back = column->ActualColor();
    const int step = fGrid->HiliteStep;
    // With HiliteStep 2, rows where Y % 3 == 2 (rows 2, 5, 8) are striped; the current row never
    // is.
    if (!current && step > 0 && cell.Y % (step + 1) == step) {
      // Every byte of the two values averaged.
      const TColor a = ColorToRGB(back),
                   b = ColorToRGB(colors.Get(TTarvoGridColors::FixedCellBack));
      TColor mixed = 0;
      // All four bytes are averaged, the top byte included: channels 255 and 128 give 191.
      for (int shift : {0, 8, 16, 24})
        mixed |= static_cast<TColor>((Channel(a, shift) + Channel(b, shift)) / 2) << shift;
      back = mixed;
    }
  }
  // A disabled grid grays the text whatever colour the state chose.
  if (!fGrid->Enabled()) text = clGrayText;
  canvas.Brush() = TBrush{ColorToRGB(back), platform::bsSolid};
  canvas.Font().Color = ColorToRGB(text);
  // fBack keeps the brush colour chosen here, so DrawSimpleCell can tell whether the FormatCell
  // hook changed it.
  fBack = canvas.Brush().Color;
  fFormatAnswer = fGrid->FormatCell(canvas, rect, cell, s);
}

void TTarvoGridPainter::RenderDataCell(TRect& rect, TPoint cell) {
  fGrid->RenderCell(*fInfo.Canvas, rect, cell, fInfo.States);
}

void TTarvoGridPainter::DrawSimpleCell(const TRect& rect, TPoint cell) {
  TCanvas& canvas = *fInfo.Canvas;
  TRect r = rect;
  FormatDataCell(r, cell);
  const TTarvoDrawStates s = fInfo.States;
  // When the hook changed the brush on a disabled, focused or pressed cell, the result keeps 60%
  // of the state colour and takes 40% of the hook's colour.
  if (canvas.Brush().Color != fBack &&
      (s.Contains(tdsDisable) || s.Contains(tdsFocused) || s.Contains(tdsPressed)))
    canvas.Brush().Color = SelectColor(fBack, canvas.Brush().Color, true);
  canvas.Brush().Style = platform::bsSolid;
  canvas.FillRect(r);
  // With tdsSkipRendering only the background is filled: no check box and no render hook.
  if (s.Contains(tdsSkipRendering)) return;
  if (fGrid->Options().Contains(tgoCheckboxes) && cell.X == 0) {
    // The box is clipped to the cell's width and centred in its height. A 20-pixel cell and a
    // 13-pixel CheckboxSize.Y give Top+3 to Top+16.
    TRect box{r.Left, r.Top, std::min(r.Right, r.Left + CheckboxSize.X), r.Bottom};
    if (box.Height() > CheckboxSize.Y) {
      box.Top += (box.Height() - CheckboxSize.Y) / 2;
      box.Bottom = box.Top + CheckboxSize.Y;
    }
    DrawCheckState(box, fGrid->RowChecked(cell.Y));
    // The content starts after the box.
    r.Left = box.Right;
  }
  const platform::TBrushStyle saved = canvas.Brush().Style;
  // A clear brush lets the render hook draw text over the filled background without refilling it.
  canvas.Brush().Style = platform::bsClear;
  RenderDataCell(r, cell);
  canvas.Brush().Style = saved;
}

TTarvoPainterRef MakeFillPainter(TCustomTarvoGrid&) {
  // The grid is not used, and each call makes a new painter.
  return std::make_shared<TFillPainter>();
}

TTarvoPainterFactory TarvoGridPainterClass = [](TCustomTarvoGrid&) -> TTarvoPainterRef {
  // The default factory gives each grid its own new TTarvoGridPainter and does not use the grid
  // argument.
  return std::make_shared<TTarvoGridPainter>();
};

const TTarvoGridImages& TTarvoGridImages::Shared() {
  // Cut from strips of this library's resources, magenta transparent.
  static const TTarvoGridImages* images = [] {
    // Built on the first call and never freed: markers from 16-pixel tiles, sort arrows from
    // 8-pixel tiles.
    auto* made = new TTarvoGridImages;
    made->Markers = CutStrip("TARVOGRID_MARKERS", 16);
    made->Sorters = CutStrip("TARVOGRID_SORTERS", 8);
    return made;
  }();
  return *images;
}

}  // namespace tarvo
