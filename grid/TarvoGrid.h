// libtvGrid.so: the virtual grid control.
//
// TCustomTarvoGrid stores no cell data: it knows how many rows there are, how
// tall each is, which columns exist and how they look. Cell contents come from
// the painter (grid/TarvoPaint.h) and the format/render hooks.
//
// Coordinates: virtual coordinates start at the top-left of the body (right of
// the indicator column, below the header); actual coordinates are client
// pixels. Cell index -1 is the indicator column (X) or the header row (Y); -2
// is no cell.
//
// Rows: with tgoVarHeight every row has its own measured height, kept in a
// block store (grid/TarvoGridRows.h); without it row positions are arithmetic
// and nothing is kept per row, so 10^7 rows cost no memory.
//
// Batching: LaunchUpdate/FinishUpdate and LaunchLayout/FinishLayout nest. A
// layout asked for while either is open runs when the outermost one closes; a
// scroll inside an update moves no pixels, and the bands it moved are
// repainted when the update closes; a paint asked for inside an update is
// kept and done when it closes.
//
// Making and ending: grids are components (TComponent::Create<T>); virtual
// hooks that construction needs run in AfterConstruction, those of the end
// in BeforeDestruction.
//
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grid/TarvoGridRows.h"
#include "grid/TarvoPaint.h"
#include "host/tvControls.h"
#include "style/TarvoStyle.h"

namespace tarvo {

enum TTarvoGridOption : std::uint8_t {
  tgoIndicator,
  tgoColLines,
  tgoRowLines,
  tgoVarHeight,
  tgoHideFocus,
  tgoHideSort,
  tgoSearchable,
  tgoCheckboxes,
  tgoFitWidth,
  tgoRowHilight,
  tgoKeepOnLast,
  tgoMultiSelect,
  tgoDragOutHide,
  tgoColRibbon,
  tgoDragRows,
  tgoWantChars,
  tgoGraySpace,
  tgoHoverRedrawCell,
  tgoHoverRedrawRow,
  tgoLastOnTop
};
using TTarvoGridOptions = TSet<TTarvoGridOption>;

enum TTarvoColumnOption : std::uint8_t {
  tcoVisible,
  tcoResizable,
  tcoClickable,
  tcoDraggable,
  tcoFixed,
  tcoMultiLine,
  tcoReadOnly
};
using TTarvoColumnOptions = TSet<TTarvoColumnOption>;

enum TTarvoHeaderOption : std::uint8_t {
  thoVisible,
  thoWordWrap,
  thoTinySize,
  thoCombobox,
  thoAlwaysLeft
};
using TTarvoHeaderOptions = TSet<TTarvoHeaderOption>;

enum TColumnAlignment : std::uint8_t { caLeft, caRight, caCenter, caDefault };
enum TComboButtonStyle : std::uint8_t { cbsCombo, cbsImage };
enum TComboButtonStateFlag : std::uint8_t { cbsOver, cbsDown };
using TComboButtonState = TSet<TComboButtonStateFlag>;
enum TSelectionMode : std::uint8_t { smAnchor, smAppend, smClear, smToggle, smSelect };
using TSelectionModes = TSet<TSelectionMode>;
enum TTarvoGridMode : std::uint8_t { tgmRegular, tgmColPush, tgmColMove, tgmColSize, tgmOnCombo };
enum TTarvoHitPoint : std::uint8_t {
  thpNowhere,
  thpOnCells,
  thpColOver,
  thpColSize,
  thpOnCombo,
  thpRowOver,
  thpOnGroupHeader
};
enum TTarvoGroupHeaderPart : std::uint8_t { tgpIndicator, tgpFixedCells, tgpGridCells };
enum TArrowKind : std::uint8_t { akNone, akUp, akDown };

// Text alignment of a column's content.
enum TTextAlignment : std::uint8_t { taLeftJustify, taRightJustify, taCenter };

inline constexpr TPoint INVALID_POINT{-2, -2};
inline constexpr TPoint INVALID_MOUSE{-9000, -9000};
// The check box of the indicator column and the header combo button; read
// from the current desktop's metrics when the library is loaded.
extern TPoint CheckboxSize;
extern TPoint ComboboxSize;

// The screen cursor shown while a column dragged out of the grid would be
// hidden; every grid registers it (from the TARVOGRID_REMOVER resource of
// this library) when it is made.
inline constexpr int crTarvoGridRemover = 200;

// Width of the indicator column.
inline constexpr int kIndicatorWidth = 12;
// Height of a tiny header.
inline constexpr int kTinyHeaderHeight = 5;

using TGetSizeFunction = std::function<int(int index)>;

// One axis of the grid (X: columns, Y: rows). All values in pixels unless said.
struct TTarvoGridAxis {
  TGetSizeFunction ItemExtent;          // width of visible column / height of row; 0 past the count
  int LineExtent = 0;                   // grid-line thickness on this axis
  int BodyOffset = 0;                   // indicator width (X), header height (Y)
  int FixedBound = 0;                   // end of the frozen area
  int FixedCount = 0;                   // leading frozen columns (X); 0 on Y
  int FullExtent = 0;                   // whole virtual size, saturated to int
  int TotalCount = 0;                   // visible columns / rows
  int ClientSize = 0;                   // usable client size after scroll bars
  int ViewOffset = 0;                   // scroll position past FixedBound
  int FirstIndex = 0, FinalIndex = -1;  // items at least partly in the scrolled view
};

class TCustomTarvoGrid;
class TTarvoGridColumns;
// The floating picture of a column being moved by its header.
class TTarvoGridMover;

class TTarvoGridColumn : public TCollectionItem {
 public:
  static constexpr int kMinWidth = 10;
  static constexpr int kMaxWidth = 10000;

  TTarvoGridColumn();
  ~TTarvoGridColumn() override;
  const char* ClassName() const override { return "TTarvoGridColumn"; }
  std::string DisplayName() const override;

  TCustomTarvoGrid* Grid() const noexcept;

  TColumnAlignment Alignment() const noexcept { return fAlignment; }
  void SetAlignment(TColumnAlignment value);
  const std::string& Caption() const noexcept { return fCaption; }
  void SetCaption(std::string_view value);
  TColor Color() const noexcept { return fColor; }
  void SetColor(TColor value);
  TTarvoFont& Font() noexcept { return fFont; }
  const TTarvoFont& Font() const noexcept { return fFont; }
  bool OwnsFont() const noexcept { return fOwnsFont; }
  const std::string& Hint() const noexcept { return fHint; }
  void SetHint(std::string_view value);
  int MinWidth() const noexcept { return fMinWidth; }
  void SetMinWidth(int value);
  int MaxWidth() const noexcept { return fMaxWidth; }
  void SetMaxWidth(int value);
  TTarvoColumnOptions Options() const noexcept { return fOptions; }
  void SetOptions(TTarvoColumnOptions value);
  std::intptr_t Tag() const noexcept { return fTag; }
  void SetTag(std::intptr_t value) noexcept { fTag = value; }
  int Width() const noexcept { return fWidth; }
  void SetWidth(int value);
  // Moves the column in the collection and tells the grid.
  void SetIndex(int index);

  TTextAlignment DefaultAlignment = taLeftJustify;
  std::string DefaultCaption, DefaultHint;
  int DefaultWidth = 64;
  // The unrounded width kept by column fitting.
  double fPrecise = 0;

  TTextAlignment ActualAlignment() const noexcept;
  const std::string& ActualCaption() const noexcept {
    return fCaption.empty() ? DefaultCaption : fCaption;
  }
  const std::string& ActualHint() const noexcept { return fHint.empty() ? DefaultHint : fHint; }
  TColor ActualColor() const noexcept;
  int ActualWidth() const noexcept { return fWidth > 0 ? fWidth : DefaultWidth; }
  bool CustomWidth() const noexcept { return fWidth >= 1 && fWidth != DefaultWidth; }

  // 0: not sorted. The base answers 0.
  virtual int GetSortMode();
  // The base answers the grid's DefaultColWidth.
  virtual int MeasureWidth();
  // The base answers DefaultWidth.
  virtual int OptimalWidth(std::uint32_t maxMeasuringTime);
  // DefaultWidth = MeasureWidth within positive bounds; fPrecise takes it
  // when 0.
  void UpdateWidth();

  void Assign(const TPersistent& source) override;
  void WriteProperties(TStoredObject& out) const override;

 protected:
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  friend class TCustomTarvoGrid;
  void FontChanged();
  TColumnAlignment fAlignment = caDefault;
  std::string fCaption;
  TColor fColor = clDefault;
  TTarvoFont fFont;
  bool fOwnsFont = false;
  bool fFontLock = false;
  std::string fHint;
  int fMinWidth = kMinWidth;
  int fMaxWidth = kMaxWidth;
  TTarvoColumnOptions fOptions{tcoVisible, tcoResizable, tcoClickable, tcoDraggable};
  std::intptr_t fTag = 0;
  int fWidth = 0;
};

using TTarvoColumnFactory = std::function<std::unique_ptr<TTarvoGridColumn>()>;

class TTarvoGridColumns : public TExtendedCollection {
 public:
  TTarvoGridColumns(TCustomTarvoGrid* grid, TTarvoColumnFactory factory);
  const char* ClassName() const override { return "TTarvoGridColumns"; }
  TTarvoGridColumn* Items(int index) const { return static_cast<TTarvoGridColumn*>(Item(index)); }
  TTarvoGridColumn* AddColumn() { return static_cast<TTarvoGridColumn*>(Add()); }
  TCustomTarvoGrid* Grid() const noexcept { return fGrid; }

 protected:
  std::unique_ptr<TCollectionItem> CreateItem() const override { return fFactory(); }

 private:
  TCustomTarvoGrid* fGrid;
  TTarvoColumnFactory fFactory;
};

// A picture control: the header combo may show one instead of its button.
class TImage : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "TImage"; }
  platform::TBitmap& Picture() noexcept { return fPicture; }
  bool HasPicture() const noexcept { return !fPicture.Empty(); }

 protected:
  friend class TComponent;
  explicit TImage(TComponent* owner) : TCustomBorderedControl(owner) {}
  void Paint() override;

 private:
  platform::TBitmap fPicture;
};

class TTarvoGridCombo : public TPersistent {
 public:
  explicit TTarvoGridCombo(TCustomTarvoGrid* grid) : fGrid(grid) {}
  ~TTarvoGridCombo() override;
  const char* ClassName() const override { return "TTarvoGridCombo"; }
  TImage* Image() const noexcept { return fImage; }
  // Watched: a freed image is forgotten.
  void SetImage(TImage* image);
  TComboButtonStyle Style() const noexcept { return fStyle; }
  void SetStyle(TComboButtonStyle style);
  // The image holds a picture.
  bool ImageValid() const noexcept { return fImage && fImage->HasPicture(); }

 protected:
  void Notification(TPersistent* sender, TOperation operation) override;

 private:
  TCustomTarvoGrid* fGrid;
  TImage* fImage = nullptr;
  TComboButtonStyle fStyle = cbsCombo;
};

class TTarvoGridHeader : public TPersistent {
 public:
  explicit TTarvoGridHeader(TCustomTarvoGrid* grid);
  ~TTarvoGridHeader() override;
  const char* ClassName() const override { return "TTarvoGridHeader"; }
  TColor Color() const noexcept { return fColor; }
  void SetColor(TColor value);
  TTarvoGridCombo& Combo() noexcept { return fCombo; }
  TTarvoFont& Font() noexcept { return fFont; }
  const TTarvoFont& Font() const noexcept { return fFont; }
  bool OwnsFont() const noexcept { return fOwnsFont; }
  // Gives up a font of its own and follows the grid's font again.
  void FollowGridFont();
  TTarvoHeaderOptions Options() const noexcept { return fOptions; }
  void SetOptions(TTarvoHeaderOptions value);
  // A menu read by name from stored settings before its owner held it is
  // looked for again here.
  TPopupMenu* PopupMenu() const;
  // Watched: a freed menu is forgotten.
  void SetPopupMenu(TPopupMenu* menu);

  // Color, Combo's Style, Font (only when owned) and Options, each when it
  // is not the default, and PopupMenu by its name (a menu without a name is
  // not stored). Reading takes the menu of that name from the grid's owner.
  void WriteProperties(TStoredObject& out) const override;

 protected:
  void Notification(TPersistent* sender, TOperation operation) override;
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  friend class TCustomTarvoGrid;
  TCustomTarvoGrid* fGrid;
  TColor fColor = clBtnFace;
  TTarvoGridCombo fCombo;
  TTarvoFont fFont;
  bool fOwnsFont = false;
  bool fFontLock = false;
  TTarvoHeaderOptions fOptions{thoVisible};
  mutable TPopupMenu* fPopupMenu = nullptr;
  mutable std::string fPendingMenu;  // read, not found yet
};

class TTarvoGridColors : public TPersistent {
 public:
  explicit TTarvoGridColors(std::function<void()> changed) : fChanged(std::move(changed)) {}
  const char* ClassName() const override { return "TTarvoGridColors"; }
  enum TSlot { FixedCellBack, FocusCellBack, FocusCellText, SelectionBack, SelectionText };
  TColor Get(TSlot slot) const noexcept { return fColors[slot]; }
  void Set(TSlot slot, TColor value);
  void Assign(const TPersistent& source) override;
  // The colours that differ from their defaults, by slot name.
  void WriteProperties(TStoredObject& out) const override;

 protected:
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  TColor fColors[5] = {clBtnFace, clHighlight, clHighlightText, clInactiveCaption, clWindowText};
  std::function<void()> fChanged;
};

// The store behind selection and check marks: rows by index.
class ITarvoBookmarks {
 public:
  virtual ~ITarvoBookmarks() = default;
  virtual void Clear() = 0;
  virtual bool Contains(int index) = 0;
  virtual int Count() = 0;
  virtual void Append(int index) = 0;
  virtual void Remove(int index) = 0;
  // Re-validates the marks after the rows changed.
  virtual void Update() = 0;
  virtual void Reserve(int hintSize) = 0;
};

using TTarvoGridNotifyEvent = std::function<void(TCustomTarvoGrid& sender)>;
using TTarvoGridMarkedEvent = std::function<void(TCustomTarvoGrid& sender, int index, bool& allow)>;
using TTarvoGridColumnEvent = std::function<void(TCustomTarvoGrid& sender, int index)>;
using TTarvoGridDefaultRowHeightEvent =
    std::function<void(TCustomTarvoGrid& sender, TCanvas& canvas, int& rowHeight)>;
using TTarvoGridMeasureRowHeightEvent =
    std::function<void(TCustomTarvoGrid& sender, TCanvas& canvas, int index, int& rowHeight)>;
using TTarvoGridRenderGroupHeaderEvent = std::function<void(
    TCustomTarvoGrid& sender, TCanvas& canvas, const TRect& rect, const TRect& clipRect, int index,
    TTarvoGroupHeaderPart part, bool& defaultDraw)>;
using TTarvoCellNotifyEvent = std::function<void(TCustomTarvoGrid& sender, TPoint cell)>;
using TTarvoCellRenderEvent =
    std::function<void(TCustomTarvoGrid& sender, TCanvas& canvas, const TRect& rect, TPoint cell,
                       TTarvoDrawStates states)>;
using TTarvoGridOnHintEvent =
    std::function<void(TCustomTarvoGrid& sender, TPoint cell, platform::THintInfo& info)>;
using TTarvoAfterPaintEvent =
    std::function<void(TCustomTarvoGrid& sender, TCanvas& canvas, const TRect& rect)>;

// Grids take colour schemes through a grid styler (grid/TarvoGridStyle.h):
// each grid is a style target, and its stylers let go of it first thing in
// its destruction.
class TCustomTarvoGrid : public TCustomBorderedControl,
                         public IExtendedCollectionOwner,
                         public TTarvoStyleTarget {
 public:
  static constexpr int kDefaultColWidth = 64;
  static const TTarvoGridOptions kDefaultOptions;

  const char* ClassName() const override { return "TCustomTarvoGrid"; }

  // --- settings --------------------------------------------------------------
  TTarvoGridColors& Colors() noexcept { return *fColors; }
  TTarvoGridColumns& Columns() noexcept { return *fColumns; }
  TTarvoGridHeader& Header() noexcept { return *fHeader; }
  int LineWidth() const noexcept { return fLineWidth; }
  // Negative widths count as 0.
  void SetLineWidth(int value);
  TTarvoGridOptions Options() const noexcept { return fOptions; }
  void SetOptions(TTarvoGridOptions value);
  TLocation& ScrollSize() noexcept { return *fScrollSize; }
  int HiliteStep = 0;

  // --- rows --------------------------------------------------------------------
  int RowCount() const noexcept { return fRowCount; }
  void SetupRows(int count, bool updateBookmarks);
  void InsertRow(int index);
  void DeleteRow(int index);
  void ChangeRow(int index, int newIndex);
  void UpdateRow(int index);
  void ClearRows();
  // The height of row index (data and group band, without its line).
  int RowHeight(int index) const;
  int LayoutRowCount = 0;
  // At least 1; recomputed by every layout.
  int DefaultRowHeight = 20;
  int DefaultColWidth = kDefaultColWidth;

  // --- columns ----------------------------------------------------------------------
  int ColCount() const noexcept { return static_cast<int>(fVisibles.size()); }
  TTarvoGridColumn* ColumnByCell(int cell) const;
  int CellByColumn(const TTarvoGridColumn* column) const;
  int SortedCount() const noexcept { return fSortedCount; }

  // --- focus and marks ------------------------------------------------------------
  TPoint FocusedCell = {0, 0};
  TPoint HoveredCell = INVALID_POINT;
  TPoint ClickedCell = INVALID_POINT;
  TPoint RangeAnchor = {0, 0};
  int SelectChangeNo = 0;
  bool BookmarkLocked = false;
  void MoveFocusTo(TPoint cell, bool show, TSelectionModes modes);
  virtual void UpdateFocus();
  TPoint Current() const noexcept {
    return IsCellValid(FocusedCell) ? FocusedCell : TPoint{-1, -1};
  }
  bool IsCellValid(TPoint cell) const noexcept;
  bool IsHoveredCell(TPoint cell) const noexcept {
    return HoveredCell.X == cell.X && HoveredCell.Y == cell.Y;
  }
  bool IsHoveredRow(int row) const noexcept { return HoveredCell.Y == row && row >= 0; }
  bool RowSelected(int index);
  void SetRowSelected(int index, bool value);
  void ToggleSelected(int index);
  void SelectAll();
  bool RowChecked(int index);
  void SetRowChecked(int index, bool value);
  void CheckSelectedRows(int index, bool value);

  // --- batching -----------------------------------------------------------------------
  void LaunchUpdate();
  void FinishUpdate();
  void LaunchLayout();
  void FinishLayout();
  bool ObtainLayout();
  void UpdateLayout();
  int UpdateCount() const noexcept { return fUpdateCount; }
  int LayoutCount() const noexcept { return fLayoutCount; }

  // --- painter -----------------------------------------------------------------------
  ITarvoPainter& Painter();
  // The painter as shared (made on first use like Painter), for whoever
  // installs another one and puts this one back later.
  TTarvoPainterRef PainterRef() {
    Painter();
    return fPainter;
  }
  void SetPainter(TTarvoPainterRef painter);

  // --- geometry -----------------------------------------------------------------------
  TTarvoGridAxis AxisX, AxisY;
  TRect ContentArea, HScrollArea, VScrollArea;
  TTarvoScrollBar* HScrollBar() const noexcept { return fHScrollBar; }
  TTarvoScrollBar* VScrollBar() const noexcept { return fVScrollBar; }
  TTarvoGridMode GridMode() const noexcept { return fGridMode; }
  int BorderPosition() const noexcept { return BorderPos; }
  int RibbonPosition() const noexcept { return RibbonPos; }

  TRect GetVirtualColBounds(int index) const;
  TRect GetVirtualRowBounds(int index) const;
  TRect GetVirtualCellBounds(TPoint cell) const;
  TRect GetActualColBounds(int index) const;
  TRect GetActualRowBounds(int index) const;
  TRect GetActualCellBounds(TPoint cell) const;
  bool RowHasGroupHeader(int index, int& groupHeaderHeight);
  TRect GetDataRowBounds(int index);
  TRect GetDataCellBounds(TPoint cell);
  int GetColAtPoint(int x) const;
  int GetRowAtPoint(int y) const;
  TPoint GetCellAtPoint(TPoint p) const { return {GetColAtPoint(p.X), GetRowAtPoint(p.Y)}; }
  void GetColRange(const TRect& r, int& first, int& last) const;
  void GetRowRange(const TRect& r, int& first, int& last) const;
  void GetCellRange(const TRect& r, TPoint& topLeft, TPoint& bottomRight) const;
  TRect GetHeaderComboBounds(const TRect& r) const;
  // What client point p is over, and the cell there (INVALID_POINT for
  // nowhere and for a group-header band): the indicator of a row, a header
  // cell, its combo button or the border to size a column, a data cell.
  TTarvoHitPoint GetHitPoint(TPoint p, TPoint& cell);

  // --- layout --------------------------------------------------------------------------
  int MeasureHeader();
  int MeasureRowHeight(int index);
  void UpdateRowHeight(int index);
  void ComputeExtentsX();
  void FitColumnWidths(bool reserveVBar);
  void UpdateColumnFit();
  void UpdateScrollRange();
  void UpdateAxisActuals();

  // --- scrolling -------------------------------------------------------------------
  TPoint ScrollPos() const noexcept { return {AxisX.ViewOffset, AxisY.ViewOffset}; }
  void SetScrollPos(TPoint pos);
  TPoint FullExtent() const noexcept { return {AxisX.FullExtent, AxisY.FullExtent}; }
  void ScrollIntoView(TPoint cell);
  void CenterIntoView(TPoint cell);

  // --- repainting ------------------------------------------------------------------
  void InvalidateCell(TPoint cell);
  void InvalidateCol(int index);
  void InvalidateRow(int index, bool propagate);
  void InvalidateFocus(TPoint cell);
  void InvalidateData();
  TColor GetLineColor() const;
  // A 1-pixel dotted line inverting what is under it, from the top of the
  // client area to its bottom at x (nothing for x < 0); drawing it twice at
  // the same place restores the pixels. On the paint canvas during a paint,
  // on the window otherwise.
  void DrawSizeRibbon(int x);
  // Runs the painting pass on canvas (client coordinates through its
  // viewport origin; its clip box bounds the work).
  void PaintTo(TCanvas& canvas);

  // --- mouse and keys -----------------------------------------------------------------
  // The hovered cell becomes cell (INVALID_POINT: none): OnMouseLeaveCell for
  // the old one, OnMouseEnterCell for the new; header cells repaint (their
  // hot look), data cells and rows with tgoHoverRedrawCell/Row.
  void MoveHoverTo(TPoint cell);
  // One navigation key with its modifiers: moves the focus (shown) and the
  // selection as the key asks. True when the focus, the selection or a
  // scroll position changed. Alt does nothing.
  bool Navigate(TVirtualKey key, TShiftState shift);
  // Client point p lies in the check box of the clicked cell.
  bool InCheckbox(TPoint p);
  // Ends any mode: column sizing, pushes, clicks; clears the search text,
  // restores the default screen cursor, repaints the clicked and hovered
  // cells. sender: the window that was pressed (0 when asked directly).
  void CancelMode(WindowHandle sender = 0) override;
  // Sizing a column by its header border (the clicked cell's column): the
  // ribbon with tgoColRibbon, else the width follows the mouse.
  void ColumnSizeInit();
  void ColumnSizeStep();
  void ColumnSizeDone();
  void ColumnSizeStop();
  // Moving a column by dragging its header cell (the clicked cell's column):
  // the drop marks the cell it would go before (DropIndex), a drop outside
  // the grid with tgoDragOutHide hides it. A floating picture of the header
  // cell follows the mouse, and two arrows mark the drop.
  void ColumnMoveInit();
  void ColumnMoveStep();
  void ColumnMoveDone();
  void ColumnMoveStop();
  int DropIndex() const noexcept { return fDropIndex; }
  TTarvoGridMover* Mover() const noexcept { return fMover; }
  // Horizontal auto-scroll while a column is moved or sized with the mouse
  // near an edge of the scrollable area: timer 1, every 50 ms, 20 pixels.
  void ScrollTimerInit();
  void ScrollTimerStep();
  void ScrollTimerStop();
  bool AutoScrolling() const noexcept { return fScrolling; }
  const std::string& SearchText() const noexcept { return fSearchText; }

  // --- events ---------------------------------------------------------------------
  TTarvoGridMarkedEvent OnRowChecking, OnRowSelecting, OnCanColCombo;
  TTarvoGridColumnEvent OnRowChecked, OnRowSelected, OnColumnMoved, OnColumnSized, OnColumnCombo;
  TTarvoGridNotifyEvent OnSelectionChanged, OnChecksChanged, OnRowNoChange, OnScroll;
  TTarvoGridDefaultRowHeightEvent OnDefaultRowHeight;
  TTarvoGridMeasureRowHeightEvent OnMeasureRowHeight, OnMeasureGroupHeader;
  TTarvoGridRenderGroupHeaderEvent OnRenderGroupHeader;
  TTarvoCellNotifyEvent OnFocusCell, OnClickCell, OnMouseEnterCell, OnMouseLeaveCell;
  TTarvoCellRenderEvent OnFormatCell, OnRenderCell;
  TTarvoGridOnHintEvent OnShowHint;
  TTarvoAfterPaintEvent OnAfterPaint;

  // --- hooks subclasses override ------------------------------------------------------
  virtual std::string GetCellHint(TPoint cell);
  virtual ITarvoBookmarks* GetCheckList();
  virtual ITarvoBookmarks* GetSelection();
  virtual bool FormatCell(TCanvas& canvas, const TRect& rect, TPoint cell, TTarvoDrawStates states);
  virtual void RenderCell(TCanvas& canvas, const TRect& rect, TPoint cell, TTarvoDrawStates states);
  virtual int HandleSearch(TTarvoGridColumn* column, std::string_view text);

  // IExtendedCollectionOwner
  void CollectionChanged(TExtendedCollection& collection, TCollectionItem* item) override;

  // TTarvoStyleTarget
  void Invalidate() override { TCustomBorderedControl::Invalidate(); }
  void SetStyleColor(TColor color) override { SetColor(color); }
  void SetStyleFont(const TTarvoFont& font) override { Font().Assign(font); }

 protected:
  friend class TComponent;
  friend class TTarvoGridColumn;
  friend class TTarvoGridHeader;
  friend class TTarvoGridPainter;
  explicit TCustomTarvoGrid(TComponent* owner);
  ~TCustomTarvoGrid() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;

  virtual void CreateSelection() {}
  virtual void DeleteSelection() {}
  virtual void CreateCheckList() {}
  virtual void DeleteCheckList() {}
  virtual TTarvoColumnFactory GetColumnClass();
  virtual std::unique_ptr<TTarvoGridColumns> GetColumnsClass();
  virtual void HandleLayout();

  virtual void DoFocusCell(TPoint cell);
  virtual void DoClickCell(TPoint cell);
  virtual void DoFormatCell(TCanvas& canvas, const TRect& rect, TPoint cell,
                            TTarvoDrawStates states);
  virtual void DoRenderCell(TCanvas& canvas, const TRect& rect, TPoint cell,
                            TTarvoDrawStates states);
  virtual void DoColumnMoved(int cell);
  virtual void DoColumnSized(int cell);
  virtual void DoColumnCombo(int cell);
  virtual bool IsColumnCombo(int cell);
  virtual void DoRowNoChange();

  // TCustomBorderedControl
  void CreateParams(platform::TCreateParams& params) override;
  void CreateWnd() override;
  void DestroyWnd() override;
  void Paint() override;
  void FontChanged() override;
  void EnabledChanged() override;
  void VisibleChanged() override;
  void AlignControls(TRect& rect) override;
  bool WindowEraseBackground(WindowHandle, TCanvas&, const platform::TRegion&) override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  void MouseMove(TShiftState shift, int x, int y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int x, int y) override;
  bool DoMouseWheel(TShiftState shift, int delta, TPoint screen) override;
  void MouseLeave() override;
  void DblClick() override;
  void KeyDown(TVirtualKey& key, TShiftState shift) override;
  void KeyPress(char32_t& ch) override;
  std::uint32_t DialogCode(TVirtualKey key) override;
  void DoEnter() override;
  void DoExit() override;
  TCursor GetCursorAt(int x, int y) override;
  void Timer(std::uintptr_t id) override;
  // A context request at client point pos (a right-button release, or the
  // menu keys, which ask at the focused cell): the header's menu over a
  // header cell when it has one, else the control's own; nothing over a
  // group-header band, nor for a release ending a press of the grid's own.
  // fPopupPos holds the point while the menu shows.
  void DoContextPopup(TPoint pos, bool& handled) override;
  // The header menu's shortcuts come first (IsHeaderPopupShortCut); then,
  // with fPopupPos cleared, the control's and its parents' menus.
  bool IsMenuKey(TVirtualKey key, TShiftState shift) override;
  // Runs the header menu's item for key with shift when it has one as its
  // shortcut (fIsShortCut is set while the menu is asked).
  bool IsHeaderPopupShortCut(TVirtualKey key, TShiftState shift);
  void DoStartDrag() override;
  void DoEndDrag(TCustomBorderedControl* target, int x, int y) override;
  // Hints for data cells (GetCellHint), header cells (the column's hint) and
  // header combos, each kept while the mouse stays in the cell; OnShowHint
  // may change them. Only with ShowHint on.
  bool GetHintInfo(platform::THintInfo& info, TPoint p) override;

  void ScrollBarScrolled();
  void ColumnResized(TTarvoGridColumn* column);
  void ColumnIndexed(TTarvoGridColumn* column);

  // --- interaction state --------------------------------------------------------------
  // Kept here so that the model is whole; the mouse and keyboard handling
  // sets and reads them.
  TTarvoGridMode fGridMode = tgmRegular;
  TTarvoHitPoint fMouseHit = thpNowhere;  // at the last mouse position
  TTarvoHitPoint fHoverHit = thpNowhere;  // at the hovered cell
  TPoint fMousePos = INVALID_MOUSE;
  TPoint fClickPos = INVALID_MOUSE;
  TPoint fPopupPos = INVALID_MOUSE;
  bool fIsShortCut = false;  // asking the header menu about a shortcut
  // Client x of the two lines shown while a column is sized (tgoColRibbon):
  // the column's left edge - 1 and the proposed right edge; -1 when none.
  int BorderPos = -1, RibbonPos = -1;
  bool IsClicked = false;
  bool GonnaDrag = false;             // a row drag is starting
  std::string fSearchText;            // typed so far by an incremental search
  std::uint64_t fSearchTick = 0;      // tick of its last keystroke
  bool fScrolling = false;            // the automatic scroll timer runs
  int fDropIndex = -2;                // cell a moved column would go before; -2 none
  TTarvoGridMover* fMover = nullptr;  // while a column is moved
  TShiftState fKeyShift = 0;          // modifiers of the last key down
  bool fRowDragStarted = false;       // the row drag passed its threshold
  // The header cell is drawn for the mover: without sort marker, full size.
  bool fDrawingMover = false;

 private:
  struct SetupState;
  bool Ignoring() const noexcept;
  int ColWidth(int cell) const;  // width of visible cell, 0 outside
  int RowSpan(int row) const;    // height + line
  std::int64_t RowTop64(int row) const;
  void RefreshLineExtents();
  void ResizeBars();
  int BarWidth() const;   // the vertical bar's width
  int BarHeight() const;  // the horizontal bar's height
  void SetViewOffsets(int x, int y);
  void ScrollBand(int dy, const TRect& band);
  void FocusModesAfterRows(int oldCount, TSelectionModes& modes);
  void MeasureAllRows(bool remeasure);
  bool DataFocusVisible() const;
  void PaintRegion(TCanvas& canvas, const TRect& region, const TRect& visible, bool lines,
                   bool frozen);
  void PaintLines(TCanvas& canvas, const TRect& region, int firstCol, int lastCol, int firstRow,
                  int lastRow, bool frozen);
  void PaintRow(TCanvas& canvas, const TRect& region, int row, int firstCol, int lastCol,
                bool frozen);
  TTarvoDrawStates CellStates(TPoint cell, bool frozen) const;
  bool Interactive() const noexcept;
  // Width the mouse at x gives the sized column, and where the ribbon goes.
  bool SizeAccepted(int x, int& width, int& ribbon);
  bool PageMove(bool down, TSelectionModes modes);
  int AutoScrollDirection() const;  // -1 left, 1 right, 0 none
  void StartRowDrag();
  // After a callback: cells kept from before that no longer exist are
  // forgotten; a mode whose cell went away ends.
  void CheckStoredCells();

  std::unique_ptr<TTarvoGridColors> fColors;
  std::unique_ptr<TTarvoGridColumns> fColumns;
  std::unique_ptr<TTarvoGridHeader> fHeader;
  std::unique_ptr<TLocation> fScrollSize;
  TTarvoScrollBar* fHScrollBar = nullptr;
  TTarvoScrollBar* fVScrollBar = nullptr;
  int fLineWidth = 1;
  TTarvoGridOptions fOptions = kDefaultOptions;
  int fRowCount = 0;
  TRowHeightStore fRowHeights;
  std::vector<TTarvoGridColumn*> fVisibles;
  std::vector<std::int64_t> fColLefts;  // virtual left of each visible cell, plus the end
  int fSortedCount = 0;
  TTarvoPainterRef fPainter;
  std::uint8_t fUpdateCount = 0;
  std::uint8_t fLayoutCount = 0;
  bool fLayoutPending = false;  // a layout was asked for inside a batch
  bool fMovedInUpdate = false;  // offsets moved inside an update
  bool fCompensating = false;   // a pixel-neutral offset change
  bool fFitChanged = false;     // column fitting changed a width
  // Virtual tops of the rows in view (and the end of the last), kept with
  // per-row heights when the view is recomputed; valid while the store's
  // version and the line extent are those it was made with.
  std::vector<std::int64_t> fViewTops;
  int fViewTopsFirst = 0;
  std::uint64_t fViewTopsVersion = ~std::uint64_t{0};
  int fViewTopsExtra = -1;
  bool ViewTopsValid() const noexcept;
  void CacheViewTops();
  bool fMarksInUpdate = false;       // focus or marks changed inside an update
  bool fNeutralFocus = false;        // a focus move that keeps the same physical row
  platform::TRegion fDeferredPaint;  // clips painted while a batch was open
  bool fAllMeasured = true;          // heights are known for every row
  int fMeasuredHeight = 0;           // DefaultRowHeight the heights were measured with
};

// The grid with its settings made persistent. Its border is single unless
// set otherwise (BorderStyle is stored when it is not).
class TTarvoGrid : public TCustomTarvoGrid {
 public:
  const char* ClassName() const override { return "TTarvoGrid"; }
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TTarvoGrid(TComponent* owner) : TCustomTarvoGrid(owner) { SetBorderStyle(bsSingle); }
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;
};

}  // namespace tarvo
