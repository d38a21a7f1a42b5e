// libtvGrid.so: the data-bound grid.
//
// TCustomMdsGrid is the virtual grid bound to a view of one of the host's
// in-memory tables (host/tvDataView.h). The view supplies the rows in its
// order and filter; the grid follows the view's events one record at a time,
// binds its columns to table columns by name (Mapping), formats cells through
// the data layer, keeps selection and check marks by record, keeps the focus
// on the same record when rows move, sorts by header clicks, searches by
// typing, sizes columns to their content and copies to the clipboard.
//
// Ownership: the grid owns its view link and both mark stores; it does not
// own the view. A view or table that dies first is forgotten (the link and a
// sexton tell the grid). Records are held by address only while the data
// layer's deacon notices say they live.
//
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "grid/TarvoGrid.h"
#include "host/tvDataUtils.h"
#include "host/tvDataView.h"
#include "style/TarvoStyle.h"

namespace tarvo {

enum TTextShortenStyle : std::uint8_t { tsAuto, tsAsterisk, tsEllipsis };
enum TMdsGridOption : std::uint8_t { egoShowHiddenFields, egoSkipRendering };
using TMdsGridOptions = TSet<TMdsGridOption>;
enum TMdsSearchMode : std::uint8_t { msmGrid, msmView };

class TCustomMdsGrid;

// The type groups the grid reasons with, by type code.
// Centred: Boolean, date-time, date, time.
bool MdsIsCenteredType(int code) noexcept;
// Right-aligned: the integers, double, currency, fixed-point.
bool MdsIsNumericType(int code) noexcept;
// Shortened with asterisks under tsAuto: numeric and date/time types.
bool MdsIsAsteriskType(int code) noexcept;

// A grid column bound to a table column by name.
class TMdsGridColumn : public TTarvoGridColumn {
 public:
  TMdsGridColumn() = default;
  ~TMdsGridColumn() override;
  const char* ClassName() const override { return "TMdsGridColumn"; }
  // Mapping when set, else the base name.
  std::string DisplayName() const override;

  TCustomMdsGrid* MdsGrid() const noexcept;

  // The table column name (stored). Setting it rebinds the column.
  const std::string& Mapping() const noexcept { return fMapping; }
  void SetMapping(std::string_view value);
  // The table column found by Mapping in the grid's view, or nullptr.
  TMdsColumn* Binding() const noexcept { return fBinding; }
  TTextShortenStyle Shorten() const noexcept { return fShorten; }
  void SetShorten(TTextShortenStyle value);
  // Made automatically from the view; such columns go when the view's
  // structure changes.
  bool Created() const noexcept { return fCreated; }

  // The view's sort mode of the bound column (0 without a view or binding).
  int GetSortMode() override;
  // The width the table column's display width asks for (the base rule
  // without a binding).
  int MeasureWidth() override;
  // The widest cell text of the rows, measured within maxMeasuringTime
  // milliseconds (32 when 0) of the grid's measuring clock.
  int OptimalWidth(std::uint32_t maxMeasuringTime) override;

  void Assign(const TPersistent& source) override;
  void WriteProperties(TStoredObject& out) const override;

 protected:
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  friend class TCustomMdsGrid;
  // Sets the binding; a change refreshes the defaults and the width.
  void SetBinding(TMdsColumn* column);
  bool fCreated = false;
  std::string fMapping;
  TMdsColumn* fBinding = nullptr;
  TTextShortenStyle fShorten = tsAuto;
};

class TMdsGridColumns : public TTarvoGridColumns {
 public:
  TMdsGridColumns(TCustomTarvoGrid* grid, TTarvoColumnFactory factory)
      : TTarvoGridColumns(grid, std::move(factory)) {}
  const char* ClassName() const override { return "TMdsGridColumns"; }
  TMdsGridColumn* Items(int index) const { return static_cast<TMdsGridColumn*>(Item(index)); }
  TMdsGridColumn* AddColumn() { return static_cast<TMdsGridColumn*>(Add()); }
  // The first column whose Mapping equals name ignoring case, or nullptr.
  TMdsGridColumn* Find(std::string_view name) const;
};

// Marks kept by record, so that they survive re-sorting and filtering. The
// records are kept in a dense array with each one's position in a hash map:
// Contains, Append, Remove and GetItem cost O(1), so a walk over the marks by
// GetItem is linear. Row indexes are translated through the grid's view.
class TMdsGridBookmarks : public ITarvoBookmarks {
 public:
  explicit TMdsGridBookmarks(TCustomMdsGrid* grid) : fGrid(grid) {}

  // ITarvoBookmarks: rows require an open view (else nothing happens and
  // Contains answers false).
  void Clear() override;
  bool Contains(int index) override;
  int Count() override { return static_cast<int>(fList.size()); }
  void Append(int index) override;
  void Remove(int index) override;
  // Drops every record the view no longer holds (all without an open view).
  void Update() override;
  void Reserve(int hintSize) override;

  // Direct membership of a record.
  bool Contains(const TMdsRecord* record) const;
  // The index-th stored record, in the store's own order (the order of
  // appending, a removal moving the last record into the gap); nullptr out
  // of range.
  TMdsRecord* GetItem(int index) const;
  bool AppendRecord(TMdsRecord* record);
  bool RemoveRecord(const TMdsRecord* record);

 private:
  TMdsRecord* RecordAt(int index) const;
  TCustomMdsGrid* fGrid;
  std::vector<TMdsRecord*> fList;
  std::unordered_map<const TMdsRecord*, std::size_t> fPositions;
};

// The grid's link to its view: forwards events to HandleEvent.
class TMdsGridLink final : public TMdsViewLink {
 public:
  explicit TMdsGridLink(TCustomMdsGrid* grid) : fGrid(grid) {}

 protected:
  void ViewEvent(const TMdsViewEvent& event) override;
  void ViewDestroyed() override;

 private:
  TCustomMdsGrid* fGrid;
};

// (Column, record of the row, text): may replace a cell's text.
using TMdsGridTextEvent = std::function<void(TCustomMdsGrid& sender, TMdsGridColumn* column,
                                             TMdsRecord* row, std::string& text)>;
// (Column, size): may adjust a column's optimal width.
using TMdsGridSizeEvent =
    std::function<void(TCustomMdsGrid& sender, TMdsGridColumn* column, int& size)>;

// A millisecond clock for the grid's time budgets and clipboard waits.
// The default one reads the grid's desktop clock and waits by sleeping; tests
// put in one they drive.
class IMdsGridClock {
 public:
  virtual ~IMdsGridClock() = default;
  virtual std::uint64_t NowMs() = 0;
  virtual void Sleep(std::uint32_t ms) = 0;
};

// The clipboard could not be opened after every attempt.
class EMdsClipboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The locale tag that goes with the grid's clipboard text.
inline constexpr std::uint32_t kMdsClipboardLocale = 1049;

class TCustomMdsGrid : public TCustomTarvoGrid, private IMdsSexton {
 public:
  const char* ClassName() const override { return "TCustomMdsGrid"; }

  TMdsGridColumns& Columns() noexcept {
    return static_cast<TMdsGridColumns&>(TCustomTarvoGrid::Columns());
  }
  TMdsGridColumn* ColumnByCell(int cell) const {
    return static_cast<TMdsGridColumn*>(TCustomTarvoGrid::ColumnByCell(cell));
  }

  // --- the view ----------------------------------------------------------------
  TMdsView* View() const noexcept { return fLink->GetView(); }
  // Links the view (nullptr: none) and rebuilds as for an "opened" event.
  void SetView(TMdsView* view);
  // The view's table while the grid follows it (nullptr when none or dead).
  TMdsTable* Table() const noexcept { return fTable; }
  // The view exists and is open.
  bool ViewActive() const noexcept;
  // The record at row index, or nullptr.
  TMdsRecord* RecordAt(int row) const;
  // The link's call time: 1 (early) while a mark store exists, else 0.
  // A table or view that dies before the grid is forgotten: the rows empty,
  // the focus and every mark go with its records.
  int LinkCall() const noexcept { return fLink->GetCall(); }

  // --- settings ----------------------------------------------------------------
  TMdsGridOptions OptionsEx() const noexcept { return fOptionsEx; }
  void SetOptionsEx(TMdsGridOptions value);
  TMdsSearchMode SearchMode() const noexcept { return fSearchMode; }
  void SetSearchMode(TMdsSearchMode value) noexcept { fSearchMode = value; }
  // The record under the focus (nullptr: none).
  TMdsRecord* FocusedRow() const noexcept { return fFocusedRow; }

  TMdsGridBookmarks* CheckList() const noexcept { return fCheckList.get(); }
  TMdsGridBookmarks* Selection() const noexcept { return fSelection.get(); }

  // --- operations ---------------------------------------------------------------
  // The whole width the grid needs to show every column without scrolling.
  int DesiredWidth();
  // The height that shows count rows.
  int GetDesiredHeight(int count);
  // Copies the current cell's text, or with extendedContent the whole view in
  // the visible columns' order, tab-separated (with a names line when
  // columnNames). Nothing without an open view and a visible column. The text
  // goes on the clipboard as UTF-8 with locale tag 1049. A busy clipboard is
  // tried four times, waiting 100, 200 and 300 ms between; the fourth failure
  // raises EMdsClipboardError.
  void CopyToClipboard(bool columnNames, bool extendedContent);
  // Every visible bound column gets its optimal width within a 500 ms budget
  // shared between them; unbound ones get their default width back.
  void OptimizeColumns();
  // The display text of a data cell ("" without a view or binding).
  std::string GetCellText(TPoint cell);
  // The same by column and row.
  std::string CellText(TMdsGridColumn* column, int row);
  std::string GetCellHint(TPoint cell) override;

  // One event of the view (kinds 0-6, see host/tvDataView.h).
  virtual void HandleEvent(const TMdsViewEvent& event);

  // The clock of OptimalWidth's budget and the clipboard's waits (nullptr:
  // the real one). Not owned.
  void SetClock(IMdsGridClock* clock) noexcept { fClock = clock; }
  IMdsGridClock& Clock();

  // --- events ---------------------------------------------------------------------
  TMdsGridTextEvent OnGetText;
  TMdsGridSizeEvent OnOptimize;

  // --- hooks ------------------------------------------------------------------------
  ITarvoBookmarks* GetCheckList() override { return fCheckList.get(); }
  ITarvoBookmarks* GetSelection() override { return fSelection.get(); }
  bool FormatCell(TCanvas& canvas, const TRect& rect, TPoint cell,
                  TTarvoDrawStates states) override;
  void RenderCell(TCanvas& canvas, const TRect& rect, TPoint cell,
                  TTarvoDrawStates states) override;
  int HandleSearch(TTarvoGridColumn* column, std::string_view text) override;
  void UpdateFocus() override;

  // How a cell text too wide for the column is shortened: true for as many
  // asterisks as it has characters (tsAsterisk, or tsAuto on numeric and
  // date/time columns), false for the text ending in an ellipsis.
  bool UsesAsterisks(const TMdsGridColumn* column) const noexcept;

 protected:
  friend class TComponent;
  friend class TMdsGridLink;
  friend class TMdsGridColumn;
  explicit TCustomMdsGrid(TComponent* owner);
  ~TCustomMdsGrid() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;

  TTarvoColumnFactory GetColumnClass() override;
  std::unique_ptr<TTarvoGridColumns> GetColumnsClass() override;
  void CreateSelection() override;
  void DeleteSelection() override;
  void CreateCheckList() override;
  void DeleteCheckList() override;
  void DoFocusCell(TPoint cell) override;
  void DoClickCell(TPoint cell) override;
  // Ctrl+C and Ctrl+Insert copy (with Shift the whole view); a clipboard
  // that stays busy is reported in a message box.
  void KeyDown(TVirtualKey& key, TShiftState shift) override;
  void MouseUp(TMouseButton button, TShiftState shift, int x, int y) override;

  // The renderer of a column's cells when it may run (a renderer exists and
  // rendering is not skipped, or the column always renders).
  IMdsCellRenderer* RendererOf(const TMdsGridColumn* column) const;
  // Sorting by a click on the header cell of column cell, with ctrl held.
  void SortByHeader(int cell, bool ctrl);
  // The view's order text after a header click on column.
  std::string NextOrder(TMdsGridColumn* column, bool ctrl);

 private:
  friend class TMdsGridBookmarks;
  // IMdsSexton: a record or the table dies.
  void SubjectDestroyed(TMdsSubject* subject) override;
  void Rebuild();
  void Rows();
  void Rebind();
  void FollowStructure();
  void AddCreatedColumn(TMdsColumn* column);
  void TakeTable(TMdsTable* table);
  void UpdateLinkCall();
  void ViewGone();
  std::string CopyText(bool columnNames, bool extendedContent);

  std::unique_ptr<TMdsGridLink> fLink;
  TMdsTable* fTable = nullptr;
  TMdsRecord* fFocusedRow = nullptr;
  TMdsGridOptions fOptionsEx;
  TMdsSearchMode fSearchMode = msmGrid;
  std::unique_ptr<TMdsGridBookmarks> fCheckList;
  std::unique_ptr<TMdsGridBookmarks> fSelection;
  IMdsGridClock* fClock = nullptr;
  std::unique_ptr<IMdsGridClock> fRealClock;
  std::string fShownOrder;      // the view's order the header shows
  TShiftState fClickShift = 0;  // modifiers of the mouse release being handled
  // The text a renderer's format step chose for the cell being painted.
  bool fFormatted = false;
  TPoint fFormattedCell = INVALID_POINT;
  std::string fFormattedText;
};

// The data-bound grid with its settings made persistent: Colors, Columns,
// Header, Options, OptionsEx, ScrollSize and SearchMode (events are set in
// code). Its border is single unless set otherwise.
class TMdsGrid : public TCustomMdsGrid {
 public:
  const char* ClassName() const override { return "TMdsGrid"; }
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TMdsGrid(TComponent* owner) : TCustomMdsGrid(owner) { SetBorderStyle(bsSingle); }
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;
};

}  // namespace tarvo
