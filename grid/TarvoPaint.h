// The grid's painter interface: the painting pass of TCustomTarvoGrid draws
// nothing itself; it hands every cell, header cell, indicator cell,
// group-header band, empty area and scroll-bar corner to a painter together
// with a draw-info record.
//
// Painters are reference counted (std::shared_ptr): a grid holds its painter
// and may share it with other grids. TarvoGridPainterClass is the factory that
// makes a grid's painter on first use; until the full cell painter is linked
// in, the default one fills each place with a plain colour (see
// MakeFillPainter).
//
// Threads: the user-interface thread, as the grid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/core/Classes.h"
#include "platform/gfx/Canvas.h"

namespace tarvo {

class TCustomTarvoGrid;

enum TTarvoDrawPlace : std::uint8_t { tdpSpace, tdpGripper, tdpIndex };

enum TTarvoDrawState : std::uint8_t {
  tdsDisable,
  tdsHotOver,
  tdsFocused,
  tdsCurrent,
  tdsPressed,
  tdsRowOver,
  tdsSkipRendering
};
using TTarvoDrawStates = TSet<TTarvoDrawState>;

// What is being drawn: Index.X is the cell (−1 the indicator column), Index.Y
// the row (−1 the header row); both −1 is the corner cell. Target and Canvas
// are valid for the call only.
struct TTarvoDrawInfo {
  TCustomTarvoGrid* Target = nullptr;
  platform::TCanvas* Canvas = nullptr;
  TTarvoDrawPlace Place = tdpIndex;
  platform::TPoint Index{-1, -1};
  TTarvoDrawStates States;
};

class ITarvoPainter {
 public:
  virtual ~ITarvoPainter() = default;
  // Draws Info's place into rect (canvas coordinates) on Info.Canvas.
  virtual void Draw(const TTarvoDrawInfo& info, const platform::TRect& rect) = 0;
};
using TTarvoPainterRef = std::shared_ptr<ITarvoPainter>;

// Makes the painter of a grid (called once per grid, on first use).
using TTarvoPainterFactory = std::function<TTarvoPainterRef(TCustomTarvoGrid& grid)>;

// The factory every grid uses for its default painter. Replace it before
// grids paint (user-interface thread only).
extern TTarvoPainterFactory TarvoGridPainterClass;

// A painter that fills each place with one colour: the empty space and the
// corner between the scroll bars with the grid's colour, header and indicator
// cells with button face, data cells with the window colour (highlight on the
// focused cell, selection colour on pressed rows). The default until a full
// cell painter replaces TarvoGridPainterClass.
TTarvoPainterRef MakeFillPainter(TCustomTarvoGrid& grid);

}  // namespace tarvo
