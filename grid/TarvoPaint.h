// The grid's painter interface: the painting pass of TCustomTarvoGrid draws
// nothing itself; it hands every cell, header cell, indicator cell,
// group-header band, empty area and scroll-bar corner to a painter together
// with a draw-info record.
//
// Painters are reference counted (std::shared_ptr): a grid holds its painter
// and may share it with other grids. TarvoGridPainterClass is the factory that
// makes a grid's painter on first use: a TTarvoGridPainter unless replaced.
//
// Threads: the user-interface thread, as the grid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Classes.h"
#include "platform/gfx/Canvas.h"

namespace tarvo {

class TCustomTarvoGrid;
class TTarvoGridColumn;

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
// focused cell, selection colour on pressed rows). For tests and benchmarks
// that want plain pictures.
TTarvoPainterRef MakeFillPainter(TCustomTarvoGrid& grid);

// Colour mixing (system colours are resolved first). CombineColors takes
// part/total of a and the rest of b, per channel with integer terms:
// part * a / total + (total - part) * b / total; b when part or total is
// 0 or less, a when part >= total. SelectColor is CombineColors(a, b, 60,
// 100) when mix, else b.
TColor CombineColors(TColor a, TColor b, int part, int total);
TColor SelectColor(TColor a, TColor b, bool mix);

// The painter's pictures, one instance shared by every grid and painter,
// made on first use from this library's resources and kept until the
// process ends: Markers, 16 x 16 row markers (0 a right-pointing triangle,
// 1 a text caret, 2 an asterisk, 3 a triangle with a selection mark, 4 a
// dot), and Sorters, 8 x 8 sort arrows (0 up, 1 down); magenta is
// transparent in both. A missing resource leaves its list empty (the
// painter then draws no such picture). Made on the user-interface thread.
class TTarvoGridImages {
 public:
  static const TTarvoGridImages& Shared();
  std::vector<std::unique_ptr<platform::TBitmap>> Markers, Sorters;
};

// The grid's full cell painter: header and indicator cells with their
// edges, sort markers and ranks, the header combo button, check boxes, and
// for data cells the colours of the focus, the selection and the highlight
// stripes, then the grid's format and render hooks (FormatCell, RenderCell),
// where the content is drawn. The steps are virtual, in the order Draw
// calls them; subclasses change one step and keep the rest.
//
// The pictures it uses (row markers, sort arrows) are made once per process
// from this library's resources and shared by every painter.
class TTarvoGridPainter : public ITarvoPainter {
 public:
  void Draw(const TTarvoDrawInfo& info, const platform::TRect& rect) override;

 protected:
  virtual void Init(const TTarvoDrawInfo& info);
  virtual void DrawEmptySpace(const platform::TRect& rect);
  virtual void DrawGripper(const platform::TRect& rect);
  virtual void DrawCornerCell(const platform::TRect& rect);
  virtual void DrawMarkerCell(const platform::TRect& rect);
  virtual void DrawHeaderText(const platform::TRect& rect, TTarvoGridColumn& column,
                              const std::string& text);
  // Draws the header cell's ground and narrows rect to its inside.
  virtual void DrawHeaderBack(platform::TRect& rect, TTarvoGridColumn& column);
  virtual void DrawHeaderCell(const platform::TRect& rect, int index);
  // Chooses brush and font for a data cell (fBack keeps the brush colour)
  // and runs the grid's FormatCell hook (fFormatAnswer keeps its answer).
  virtual void FormatDataCell(platform::TRect& rect, platform::TPoint cell);
  virtual void RenderDataCell(platform::TRect& rect, platform::TPoint cell);
  virtual void DrawSimpleCell(const platform::TRect& rect, platform::TPoint cell);

  void FillEmptySpace(const platform::TRect& rect, TColor color);
  // marker: 0 current, 3 current and selected, 4 selected.
  void DrawMarkerSign(const platform::TRect& rect, int marker);
  void DrawSortMarker(const platform::TRect& rect, int sortMode);
  // state: bit 0 hot, bit 1 pressed.
  void DrawTitleCombo(const platform::TRect& rect, int state);
  void DrawCheckState(const platform::TRect& rect, bool checked);

  TColor fBack = 0;
  bool fFormatAnswer = false;
  TTarvoDrawInfo fInfo;
  TCustomTarvoGrid* fGrid = nullptr;
  bool fThemes = false;
};

}  // namespace tarvo
