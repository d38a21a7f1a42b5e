#include "grid/TarvoPaint.h"

#include "grid/TarvoGrid.h"

namespace tarvo {

namespace {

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
    info.Canvas->Brush() = platform::TBrush{ColorToRGB(color), platform::bsSolid};
    info.Canvas->FillRect(rect);
  }
};

}  // namespace

TTarvoPainterRef MakeFillPainter(TCustomTarvoGrid&) {
  return std::make_shared<TFillPainter>();
}

TTarvoPainterFactory TarvoGridPainterClass = [](TCustomTarvoGrid& grid) {
  return MakeFillPainter(grid);
};

}  // namespace tarvo
