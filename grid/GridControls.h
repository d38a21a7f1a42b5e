// Small floating controls of the grid: the picture of a column being moved
// by its header, and the two red arrows that mark where it would drop.
//
// A float control is a pop-up child (see TCustomBorderedControl::
// IsPopupChild): custom drawn in a top-level pop-up window of its own (no
// frame, topmost, no activation, no tab stop) that its parent's window owns,
// so it may pass over the grid's edges; its bounds are screen coordinates.
// The mover and its arrows have the grid as parent, so their windows go
// with the grid's window. It is not made while the owner is designed.
// Threads: the user-interface thread.
#pragma once

#include "grid/TarvoGrid.h"

namespace tarvo {

class TCustomFloatControl : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "TCustomFloatControl"; }

 protected:
  friend class TComponent;
  explicit TCustomFloatControl(TComponent* owner);
  bool WindowEraseBackground(WindowHandle, TCanvas&, const platform::TRegion&) override {
    return true;  // the paint covers every pixel
  }
};

// A 9 x 9 red arrow pointing up or down (a head and a 3-pixel stem); what
// is not arrow is see-through.
class TTarvoGridArrow : public TCustomFloatControl {
 public:
  static constexpr int kSize = 9;
  static constexpr TColor kColor = 0x0000FF;  // red
  const char* ClassName() const override { return "TTarvoGridArrow"; }
  TArrowKind Kind() const noexcept { return fKind; }

 protected:
  friend class TComponent;
  TTarvoGridArrow(TComponent* owner, TArrowKind kind);
  void CreateParams(platform::TCreateParams& params) override;
  void Paint() override;

 private:
  TArrowKind fKind;
};

// The header cell of the column being moved, as the painter draws it, with
// the grab offset of the mouse inside it; owns the two arrows. The grid is
// the parent of all three.
class TTarvoGridMover : public TCustomFloatControl {
 public:
  const char* ClassName() const override { return "TTarvoGridMover"; }
  TTarvoGridColumn* Column() const noexcept { return fColumn; }
  TPoint Offset() const noexcept { return fOffset; }
  TTarvoGridArrow* UpArrow() const noexcept { return fUpArrow; }
  TTarvoGridArrow* DownArrow() const noexcept { return fDnArrow; }
  // Keeps the grab offset under the mouse (screen point).
  void Follow(TPoint screen);
  // Shows both arrows centred on screen x, the up arrow below bottom and
  // the down arrow above top; Hide takes them away.
  void ShowArrows(int x, int top, int bottom);
  void HideArrows();

 protected:
  friend class TComponent;
  // Takes the picture of cell's header from grid, at the grid's client
  // rectangle cellRect; mouse is the client point that grabbed it.
  TTarvoGridMover(TComponent* owner, TCustomTarvoGrid* grid, int cell, const TRect& cellRect,
                  TPoint mouse);
  void Paint() override;

 private:
  TCustomTarvoGrid* fGrid;
  TTarvoGridArrow* fUpArrow = nullptr;
  TTarvoGridArrow* fDnArrow = nullptr;
  TTarvoGridColumn* fColumn;
  platform::TBitmap fBitmap;
  TPoint fOffset;
};

}  // namespace tarvo
