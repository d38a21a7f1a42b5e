/*
 * Builds the floating controls shown while a grid column is dragged by its header. The mover's
 * constructor has the grid's painter draw the header cell into a bitmap, and Paint then only
 * copies that bitmap. Follow moves the mover with the mouse, keeping the grab offset. ShowArrows
 * and HideArrows place and toggle the two arrows the mover creates. Each arrow fills itself with
 * its colour key before drawing the shape, so only the shape shows.
 */
#include "grid/GridControls.h"

namespace tarvo {

TCustomFloatControl::TCustomFloatControl(TComponent* owner) : TCustomBorderedControl(owner) {
  SetTabStop(false);
  SetBorderStyle(bsNone);
  SetPopupChild(true);
}

TTarvoGridArrow::TTarvoGridArrow(TComponent* owner, TArrowKind kind)
    : TCustomFloatControl(owner), fKind(kind) {
  SetBounds(0, 0, kSize, kSize);
  SetVisible(false);
}

void TTarvoGridArrow::CreateParams(platform::TCreateParams& params) {
  TCustomFloatControl::CreateParams(params);
  params.ColorKey = TColor{0xFF00FF};
}

void TTarvoGridArrow::Paint() {
  TCanvas& canvas = Canvas();
  canvas.Brush() = platform::TBrush{0xFF00FF, platform::bsSolid};
  canvas.FillRect({0, 0, kSize, kSize});
  if (fKind == akNone) return;
  canvas.Brush().Color = kColor;
  // The head: rows 0..4 widening from the tip; the stem: 3 pixels wide.
  for (int i = 0; i < 5; ++i) {
    // Up puts the tip at row 0 and down puts it at row 8; at i = 0 the span is x 4..5, a single
    // centre pixel, and at i = 4 it is 0..9, the full width.
    const int y = fKind == akUp ? i : kSize - 1 - i;
    canvas.FillRect({4 - i, y, 5 + i, y + 1});
  }
  // The stem covers x 3..5 and starts where the five head rows end: rows 5..8 for up, rows 0..3
  // for down.
  const TRect stem = fKind == akUp ? TRect{3, 5, 6, kSize} : TRect{3, 0, 6, kSize - 5};
  canvas.FillRect(stem);
}

TTarvoGridMover::TTarvoGridMover(TComponent* owner, TCustomTarvoGrid* grid, int cell,
                                 const TRect& cellRect, TPoint mouse)
    : TCustomFloatControl(owner), fGrid(grid), fColumn(grid->ColumnByCell(cell)) {
  fBitmap.SetSize(cellRect.Width(), cellRect.Height());
  // The grab point relative to the cell; Follow subtracts it so the same point of the picture
  // stays under the mouse.
  fOffset = {mouse.X - cellRect.Left, mouse.Y - cellRect.Top};
  const TPoint screen = grid->ClientToScreen({cellRect.Left, cellRect.Top});
  // Bounds are screen coordinates, because a float control is a pop-up window.
  SetBounds(screen.X, screen.Y, cellRect.Width(), cellRect.Height());
  fUpArrow = TComponent::Create<TTarvoGridArrow>(this, akUp);
  fDnArrow = TComponent::Create<TTarvoGridArrow>(this, akDown);
  TTarvoDrawInfo info;
  info.Target = grid;
  info.Canvas = &fBitmap.Canvas();
  info.Place = tdpIndex;
  info.Index = {cell, -1};
  ApplyFont(fBitmap.Canvas(), grid->Font());
  // The painter draws into the bitmap at its origin, not into the grid, so the picture stays fixed
  // while the grid changes under it.
  grid->Painter().Draw(info, {0, 0, cellRect.Width(), cellRect.Height()});
  fUpArrow->SetParent(grid);
  fDnArrow->SetParent(grid);
  SetParent(grid);
}

void TTarvoGridMover::Paint() {
  Canvas().BitBlt(0, 0, fBitmap.Width(), fBitmap.Height(), fBitmap.Canvas(), 0, 0);
}

void TTarvoGridMover::Follow(TPoint screen) {
  SetBounds(screen.X - fOffset.X, screen.Y - fOffset.Y, Width(), Height());
}

void TTarvoGridMover::ShowArrows(int x, int top, int bottom) {
  // kSize / 2 is 4, the arrow's centre column, so the tip lands on x.
  const int left = x - TTarvoGridArrow::kSize / 2;
  fUpArrow->SetBounds(left, bottom, TTarvoGridArrow::kSize, TTarvoGridArrow::kSize);
  fDnArrow->SetBounds(left, top - TTarvoGridArrow::kSize, TTarvoGridArrow::kSize,
                      TTarvoGridArrow::kSize);
  for (TTarvoGridArrow* arrow : {fUpArrow, fDnArrow}) {
    arrow->SetVisible(true);
    // Makes sure each arrow has a window once it is shown.
    arrow->HandleNeeded();
  }
}

void TTarvoGridMover::HideArrows() {
  fUpArrow->SetVisible(false);
  fDnArrow->SetVisible(false);
}

}  // namespace tarvo
