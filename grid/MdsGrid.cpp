// The data-bound grid: columns, marks, the view link, events and focus.
#include "grid/MdsGrid.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/core/Text.h"
#include "platform/system/Dialogs.h"
#include "platform/ui/WindowServices.h"

namespace tarvo {

// Relies on the date and time type codes forming one contiguous range, mtcDateTime..mtcTime.
bool MdsIsCenteredType(int code) noexcept {
  return code == mtcBoolean || (code >= mtcDateTime && code <= mtcTime);
}

// Integer codes form the range mtcInt8..mtcUInt64; the floating, currency and fixed types are
// listed one by one.
bool MdsIsNumericType(int code) noexcept {
  return (code >= mtcInt8 && code <= mtcUInt64) || code == mtcDouble || code == mtcCurrency ||
         code == mtcFixed;
}

// UsesAsterisks falls back to this set under tsAuto: numbers and dates are hidden with stars
// rather than cut with an ellipsis.
bool MdsIsAsteriskType(int code) noexcept {
  return MdsIsNumericType(code) || (code >= mtcDateTime && code <= mtcTime);
}

namespace {

// Indexed by the TTextShortenStyle value, so this order must match the enum for WriteProperties
// and LoadIdent to agree.
const char* const kShortenNames[] = {"tsAuto", "tsAsterisk", "tsEllipsis"};

// The desktop's clock; waits sleep the thread (the clipboard is someone
// else's for those milliseconds, nothing of ours needs pumping).
class TRealGridClock final : public IMdsGridClock {
 public:
  explicit TRealGridClock(platform::TDesktop& desktop) : fDesktop(desktop) {}
  std::uint64_t NowMs() override { return fDesktop.NowMs(); }
  void Sleep(std::uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

 private:
  platform::TDesktop& fDesktop;
};

}  // namespace

// --- columns ---------------------------------------------------------------------------

TMdsGridColumn::~TMdsGridColumn() = default;

// A mapping, when set, replaces the base class's display name.
std::string TMdsGridColumn::DisplayName() const {
  return fMapping.empty() ? TTarvoGridColumn::DisplayName() : fMapping;
}

TCustomMdsGrid* TMdsGridColumn::MdsGrid() const noexcept {
  return dynamic_cast<TCustomMdsGrid*>(Grid());
}

// Rebinds at once: the mapped table column is looked up by name, and an empty mapping, no MDS grid
// or no table leaves the column unbound.
void TMdsGridColumn::SetMapping(std::string_view value) {
  if (value == fMapping) return;
  fMapping = std::string(value);
  TCustomMdsGrid* grid = MdsGrid();
  TMdsTable* table = grid ? grid->Table() : nullptr;
  SetBinding(table && !fMapping.empty() ? table->GetColumns().Find(fMapping) : nullptr);
  Changed(false);
}

void TMdsGridColumn::SetShorten(TTextShortenStyle value) {
  if (value == fShorten) return;
  fShorten = value;
  Changed(false);
}

// Defaults follow the bound type: centred types are centred, numeric types are right-aligned, and
// the rest are left-aligned; the hint falls back to the caption when the column has no
// description.
void TMdsGridColumn::SetBinding(TMdsColumn* column) {
  if (column == fBinding) return;
  fBinding = column;
  if (column) {
    const int code = column->GetTypeCode();
    DefaultAlignment = MdsIsCenteredType(code)  ? taCenter
                       : MdsIsNumericType(code) ? taRightJustify
                                                : taLeftJustify;
    DefaultCaption = column->GetDisplayLabel();
    DefaultHint = column->GetDescription().empty() ? DefaultCaption : column->GetDescription();
  } else {
    DefaultAlignment = taLeftJustify;
    DefaultCaption.clear();
    DefaultHint.clear();
  }
  UpdateWidth();
  Changed(true);
}

// 0 means unsorted; it is also the answer when the column is unbound or the grid has no view.
int TMdsGridColumn::GetSortMode() {
  TCustomMdsGrid* grid = MdsGrid();
  if (!fBinding || !grid || !grid->View()) return 0;
  return grid->View()->GetSortMode(fBinding);
}

// Sized from the column's display width in characters plus 8. For example, a digit width of 7 and
// a display width of 10 gives 78.
int TMdsGridColumn::MeasureWidth() {
  TCustomMdsGrid* grid = MdsGrid();
  if (!fBinding || !grid) return TTarvoGridColumn::MeasureWidth();
  TCanvas& canvas = grid->Canvas();
  ApplyFont(canvas, Font());
  const int code = fBinding->GetTypeCode();
  // Short text columns (size 12 or less) are measured with a letter; all other columns use a
  // digit.
  const bool shortText = IsTextType(code) && fBinding->GetSize() <= 12;
  int width = canvas.TextWidth(shortText ? "O" : "0") * fBinding->GetDisplayWidth() + 8;
  if (grid->Options().Contains(tgoCheckboxes) && grid->CellByColumn(this) == 0)
    width += CheckboxSize.X + 2;
  if (grid->Header().Options().Contains(thoVisible)) {
    ApplyFont(canvas, grid->Header().Font());
    const int caption = canvas.TextWidth(ActualCaption()) + 8;
    // The caption may widen the column but only up to max(100, width). With width 78 and a caption
    // of 150 the result is max(78, min(150, 100)) = 100.
    width = std::max(width, std::min(caption, std::max(100, width)));
  }
  return width;
}

// Measures real cell texts within a time budget, 32 ms when maxMeasuringTime is 0. Visible rows
// are always measured; then rows below, then rows above, until the budget runs out.
int TMdsGridColumn::OptimalWidth(std::uint32_t maxMeasuringTime) {
  TCustomMdsGrid* grid = MdsGrid();
  if (!fBinding || !grid) return TTarvoGridColumn::OptimalWidth(maxMeasuringTime);
  const std::uint64_t budget = maxMeasuringTime ? maxMeasuringTime : 32;
  IMdsGridClock& clock = grid->Clock();
  const std::uint64_t start = clock.NowMs();
  int width = MinWidth();
  const int cell = grid->CellByColumn(this);
  const int rows =
      grid->ViewActive() ? std::min(grid->RowCount(), grid->View()->GetRecordCount()) : 0;
  const int extra = grid->Options().Contains(tgoCheckboxes) && cell == 0 ? CheckboxSize.X : 0;
  TCanvas& canvas = grid->Canvas();
  ApplyFont(canvas, Font());
  auto measure = [&](int row) {
    const std::string text = grid->CellText(this, row);
    width = std::max(width, canvas.TextWidth(text) + 8 + extra);
  };
  auto spent = [&] { return clock.NowMs() - start >= budget; };
  if (rows > 0) {
    const int first = std::clamp(grid->AxisY.FirstIndex, 0, rows - 1);
    // Clamping last to first - 1 makes an empty visible range skip the first loop. With 1000 rows
    // and visible rows 10..30, rows 10..30 are measured whatever the time, then 31 upwards, then 9
    // down to 0.
    const int last = std::clamp(grid->AxisY.FinalIndex, first - 1, rows - 1);
    for (int r = first; r <= last; ++r) measure(r);
    for (int r = last + 1; r < rows && !spent(); ++r) measure(r);
    for (int r = first - 1; r >= 0 && !spent(); --r) measure(r);
  }
  // The renderer and then OnOptimize may change the width; MinWidth and MaxWidth are applied last,
  // so they bound whatever the handler chose.
  if (IMdsCellRenderer* renderer = grid->RendererOf(this)) {
    TMdsCellContext context;
    context.Canvas = &canvas;
    context.Column = fBinding;
    renderer->AdjustWidth(context, width);
  }
  if (grid->OnOptimize) grid->OnOptimize(*grid, this, width);
  if (MinWidth() > 0) width = std::max(width, MinWidth());
  if (MaxWidth() > 0) width = std::min(width, MaxWidth());
  return width;
}

// fShorten is copied without Changed, but the mapping goes through SetMapping so the copy is
// rebound to this grid's table.
void TMdsGridColumn::Assign(const TPersistent& source) {
  TTarvoGridColumn::Assign(source);
  if (const auto* other = dynamic_cast<const TMdsGridColumn*>(&source)) {
    fShorten = other->fShorten;
    SetMapping(other->fMapping);
  }
}

// Default values (empty mapping, tsAuto) are not written.
void TMdsGridColumn::WriteProperties(TStoredObject& out) const {
  TTarvoGridColumn::WriteProperties(out);
  if (!fMapping.empty()) out.Set("Mapping", TStoredValue::String(fMapping));
  if (fShorten != tsAuto) out.Set("Shorten", TStoredValue::Ident(kShortenNames[fShorten]));
}

// Returns true when this class took the property; any other name goes to the base class.
bool TMdsGridColumn::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Mapping")
    SetMapping(value.AsString());
  else if (name == "Shorten")
    SetShorten(static_cast<TTextShortenStyle>(LoadIdent(value, kShortenNames)));
  else
    return TTarvoGridColumn::ReadProperty(name, value);
  return true;
}

// Case-insensitive and matches on Mapping, not the caption; the first match wins.
TMdsGridColumn* TMdsGridColumns::Find(std::string_view name) const {
  for (int i = 0; i < Count(); ++i)
    if (platform::SameText(Items(i)->Mapping(), name)) return Items(i);
  return nullptr;
}

// --- bookmarks ---------------------------------------------------------------------------

TMdsRecord* TMdsGridBookmarks::RecordAt(int index) const {
  return fGrid->RecordAt(index);
}

// fList holds the marked records and fPositions maps each record to its index in fList; every
// change keeps fPositions[fList[i]] == i.
void TMdsGridBookmarks::Clear() {
  fList.clear();
  fPositions.clear();
}

bool TMdsGridBookmarks::Contains(int index) {
  const TMdsRecord* record = RecordAt(index);
  return record && fPositions.count(record) != 0;
}

bool TMdsGridBookmarks::Contains(const TMdsRecord* record) const {
  return record && fPositions.count(record) != 0;
}

void TMdsGridBookmarks::Append(int index) {
  if (TMdsRecord* record = RecordAt(index)) AppendRecord(record);
}

void TMdsGridBookmarks::Remove(int index) {
  if (TMdsRecord* record = RecordAt(index)) RemoveRecord(record);
}

bool TMdsGridBookmarks::AppendRecord(TMdsRecord* record) {
  if (!record) return false;
  // A record already marked is rejected here, before fList is touched, so duplicates never enter
  // the list.
  if (!fPositions.emplace(record, fList.size()).second) return false;
  fList.push_back(record);
  return true;
}

// Swap-remove: the last entry fills the hole, so removal is constant time but order is not kept.
// Removing A from [A, B, C] gives [C, B] with C now at 0.
bool TMdsGridBookmarks::RemoveRecord(const TMdsRecord* record) {
  auto it = fPositions.find(record);
  if (it == fPositions.end()) return false;
  const std::size_t at = it->second;
  fPositions.erase(it);
  if (at + 1 != fList.size()) {
    fList[at] = fList.back();
    fPositions[fList[at]] = at;
  }
  fList.pop_back();
  return true;
}

void TMdsGridBookmarks::Update() {
  TMdsView* view = fGrid->View();
  // An inactive view drops every mark.
  if (!fGrid->ViewActive()) return Clear();
  // Walks backwards: RemoveRecord moves the last entry into slot i, and that entry has already
  // been checked.
  for (std::size_t i = fList.size(); i-- > 0;)
    if (view->IndexOf(fList[i]) < 0) RemoveRecord(fList[i]);
}

void TMdsGridBookmarks::Reserve(int hintSize) {
  if (hintSize <= 0) return;
  // A hint, not a promise: bounded so that a wild value costs nothing.
  const auto n = static_cast<std::size_t>(std::min(hintSize, 1 << 24));
  fList.reserve(n);
  fPositions.reserve(n);
}

// An index out of range gives nullptr instead of failing.
TMdsRecord* TMdsGridBookmarks::GetItem(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= fList.size()) return nullptr;
  return fList[static_cast<std::size_t>(index)];
}

// --- the link ------------------------------------------------------------------------------

void TMdsGridLink::ViewEvent(const TMdsViewEvent& event) {
  fGrid->HandleEvent(event);
}

void TMdsGridLink::ViewDestroyed() {
  fGrid->ViewGone();
}

// --- the grid ------------------------------------------------------------------------------

TCustomMdsGrid::TCustomMdsGrid(TComponent* owner)
    : TCustomTarvoGrid(owner), fLink(std::make_unique<TMdsGridLink>(this)) {}

// After BeforeDestruction fTable is already null, so only the link is reset again here.
TCustomMdsGrid::~TCustomMdsGrid() {
  if (fLink) fLink->SetView(nullptr);
  if (fTable) {
    fTable->RemoveSexton(this);
    fTable->RemoveDeacon(this);
  }
}

void TCustomMdsGrid::AfterConstruction() {
  TCustomTarvoGrid::AfterConstruction();
}

// The link is cut before the table is dropped, so no view event reaches the grid while it is torn
// down; TakeTable(nullptr) also clears the marks.
void TCustomMdsGrid::BeforeDestruction() {
  fLink->SetView(nullptr);
  TakeTable(nullptr);
  fFocusedRow = nullptr;
  TCustomTarvoGrid::BeforeDestruction();
}

TTarvoColumnFactory TCustomMdsGrid::GetColumnClass() {
  return [] { return std::make_unique<TMdsGridColumn>(); };
}

std::unique_ptr<TTarvoGridColumns> TCustomMdsGrid::GetColumnsClass() {
  return std::make_unique<TMdsGridColumns>(this, GetColumnClass());
}

// An injected fClock wins; otherwise a desktop clock is made on first use and kept.
IMdsGridClock& TCustomMdsGrid::Clock() {
  if (fClock) return *fClock;
  if (!fRealClock) fRealClock = std::make_unique<TRealGridClock>(Desktop());
  return *fRealClock;
}

// Active means a view that is open and has a table; every row and record lookup checks this first.
bool TCustomMdsGrid::ViewActive() const noexcept {
  const TMdsView* view = View();
  return view && view->GetOpen() && view->GetTable();
}

// nullptr for an inactive view, a negative row or a row past the record count.
TMdsRecord* TCustomMdsGrid::RecordAt(int row) const {
  if (!ViewActive() || row < 0) return nullptr;
  const TMdsView::TRecords records = View()->GetRecords();
  return row < records.Count() ? records.Item(row) : nullptr;
}

// A new view is handled as an mveOpened event, which rebuilds columns and rows.
void TCustomMdsGrid::SetView(TMdsView* view) {
  if (view == View()) return;
  fLink->SetView(view);
  TMdsViewEvent opened;
  opened.Kind = mveOpened;
  HandleEvent(opened);
}

// The link now has no view, so the same rebuild clears the grid; nothing is done while the grid
// itself is being destroyed.
void TCustomMdsGrid::ViewGone() {
  if (IsDestroying()) return;
  TMdsViewEvent opened;
  opened.Kind = mveOpened;
  HandleEvent(opened);
}

// Toggling egoShowHiddenFields changes which columns exist, so it rebuilds through mveOpened when
// there is a view; any other change only repaints.
void TCustomMdsGrid::SetOptionsEx(TMdsGridOptions value) {
  if (value == fOptionsEx) return;
  const bool hidden =
      value.Contains(egoShowHiddenFields) != fOptionsEx.Contains(egoShowHiddenFields);
  fOptionsEx = value;
  if (hidden && View()) {
    TMdsViewEvent opened;
    opened.Kind = mveOpened;
    HandleEvent(opened);
  } else {
    TCustomBorderedControl::Invalidate();
  }
}

// --- mark stores ------------------------------------------------------------------------

void TCustomMdsGrid::CreateSelection() {
  fSelection = std::make_unique<TMdsGridBookmarks>(this);
  UpdateLinkCall();
}
void TCustomMdsGrid::DeleteSelection() {
  fSelection.reset();
  UpdateLinkCall();
}
void TCustomMdsGrid::CreateCheckList() {
  fCheckList = std::make_unique<TMdsGridBookmarks>(this);
  UpdateLinkCall();
}
void TCustomMdsGrid::DeleteCheckList() {
  fCheckList.reset();
  UpdateLinkCall();
}

void TCustomMdsGrid::UpdateLinkCall() {
  // With marks kept by record, the grid must hear of a deletion before
  // anyone who might act on the marks.
  fLink->SetCall(fSelection || fCheckList ? 1 : 0);
}

// Record and table death notices are registered through the sexton and deacon lists. The marks and
// the focused record point into the old table, so any change of table clears them.
void TCustomMdsGrid::TakeTable(TMdsTable* table) {
  if (table == fTable) return;
  if (fTable) {
    fTable->RemoveSexton(this);
    fTable->RemoveDeacon(this);
  }
  if (fSelection) fSelection->Clear();
  if (fCheckList) fCheckList->Clear();
  fFocusedRow = nullptr;
  fTable = table;
  if (fTable) {
    fTable->AppendSexton(this);
    fTable->AppendDeacon(this);
  }
}

// The table is told apart by pointer; any other subject is taken to be one of its records.
void TCustomMdsGrid::SubjectDestroyed(TMdsSubject* subject) {
  if (subject == static_cast<TMdsSubject*>(fTable)) {
    // Every record of the table dies with it: no mark may outlive them,
    // whatever order the notices come in.
    fTable->RemoveSexton(this);
    fTable->RemoveDeacon(this);
    fTable = nullptr;
    fFocusedRow = nullptr;
    if (fSelection) fSelection->Clear();
    if (fCheckList) fCheckList->Clear();
    return;
  }
  auto* record = static_cast<TMdsRecord*>(subject);
  if (record == fFocusedRow) fFocusedRow = nullptr;
  if (fSelection) fSelection->RemoveRecord(record);
  if (fCheckList) fCheckList->RemoveRecord(record);
}

// --- events --------------------------------------------------------------------------------

void TCustomMdsGrid::HandleEvent(const TMdsViewEvent& event) {
  if (event.Kind == mveDeleted && event.Record) {
    // Marks go with the record even when the event is not for displays.
    if (fSelection) fSelection->RemoveRecord(event.Record);
    if (fCheckList) fCheckList->RemoveRecord(event.Record);
  }
  // Past the mark upkeep, nothing is done for events meant for non-display links or while
  // destroying.
  if (IsDestroying() || event.NotForDisplay) return;
  switch (event.Kind) {
    case mveOpened:
      Rebuild();
      break;
    case mveReloaded:
      Rows();
      break;
    case mveColumnsChanged:
      FollowStructure();
      Rebind();
      break;
    case mveInserted:
      InsertRow(event.NewIndex);
      break;
    case mveDeleted:
      DeleteRow(event.OldIndex);
      break;
    case mveMoved:
    case mveChanged:
      ChangeRow(event.OldIndex, event.NewIndex);
      break;
  }
}

void TCustomMdsGrid::FollowStructure() {
  // Columns made from the view follow its structure (a table column added,
  // removed or hidden) while the user has none of his own; the ones that
  // stay keep their widths. The user's own columns are only rebound.
  TMdsTable* table = View() ? View()->GetTable() : nullptr;
  // No columns at all is left to Rebind, which creates them.
  if (!table || Columns().Count() == 0) return;
  for (int i = 0; i < Columns().Count(); ++i)
    if (!Columns().Items(i)->Created()) return;
  const bool hidden = fOptionsEx.Contains(egoShowHiddenFields);
  Columns().BeginUpdate();
  struct Closer {
    TMdsGridColumns& c;
    ~Closer() { c.EndUpdate(); }
  } closer{Columns()};
  // Deletes from the end so the remaining indices stay valid. Columns whose table column vanished
  // go, and so do hidden ones unless hidden fields are shown.
  for (int i = Columns().Count() - 1; i >= 0; --i) {
    const TMdsColumn* c = table->GetColumns().Find(Columns().Items(i)->Mapping());
    if (!c || (!c->GetVisible() && !hidden)) Columns().Delete(i);
  }
  const TMdsColumns& source = table->GetColumns();
  for (int i = 0; i < source.Count(); ++i) {
    TMdsColumn* c = source.GetItem(i);
    // Find matches by mapping, so a table column that already has a grid column is not added
    // twice.
    if ((!c->GetVisible() && !hidden) || Columns().Find(c->GetName())) continue;
    AddCreatedColumn(c);
  }
}

// fMapping is set directly and SetBinding then fills the default caption, hint and alignment;
// fCreated marks the column as made from the view, so Rebuild and FollowStructure may delete it.
void TCustomMdsGrid::AddCreatedColumn(TMdsColumn* c) {
  TMdsGridColumn* column = Columns().AddColumn();
  column->fCreated = true;
  column->SetOptions({tcoVisible, tcoResizable, tcoDraggable});
  column->fMapping = c->GetName();
  column->SetBinding(c);
}

// Rebuild deletes only the created columns, then Rebind recreates them if none remain. The inner
// block ends the column update and FinishLayout before Rows runs.
void TCustomMdsGrid::Rebuild() {
  TMdsView* view = View();
  // A new table clears the marks; the same one keeps them, and the rows
  // step re-validates them.
  TakeTable(view ? view->GetTable() : nullptr);
  {
    LaunchLayout();
    struct Closer {
      TCustomMdsGrid& g;
      ~Closer() { g.FinishLayout(); }
    } closer{*this};
    Columns().BeginUpdate();
    struct ColumnsCloser {
      TMdsGridColumns& c;
      ~ColumnsCloser() { c.EndUpdate(); }
    } columnsCloser{Columns()};
    for (int i = Columns().Count() - 1; i >= 0; --i)
      if (Columns().Items(i)->Created()) Columns().Delete(i);
    Rebind();
    LayoutRowCount = ViewActive() ? view->GetRecordCount() : 0;
  }
  Rows();
}

void TCustomMdsGrid::Rows() {
  if (ViewActive()) {
    // Marks by record are re-validated when records left the view or the
    // view was rebuilt.
    SetupRows(View()->GetRecordCount(), View()->GetChangeState() == 2);
  } else {
    ClearRows();
  }
  // The header shows the order (markers, and room for them): a new order
  // lays the grid out again.
  const std::string order = View() ? View()->GetOrderBy() : std::string();
  // Only a changed order triggers a new layout; the same order leaves it alone.
  if (order != fShownOrder) {
    fShownOrder = order;
    UpdateLayout();
  }
}

// With a table and no columns at all, columns are created from the table's visible columns (or
// all, with egoShowHiddenFields). Otherwise each column is rebound by mapping, and an unmapped
// column or a missing table leaves it unbound.
void TCustomMdsGrid::Rebind() {
  TMdsView* view = View();
  TMdsTable* table = view ? view->GetTable() : nullptr;
  if (table && Columns().Count() == 0) {
    Columns().BeginUpdate();
    struct Closer {
      TMdsGridColumns& c;
      ~Closer() { c.EndUpdate(); }
    } closer{Columns()};
    const TMdsColumns& source = table->GetColumns();
    for (int i = 0; i < source.Count(); ++i) {
      TMdsColumn* c = source.GetItem(i);
      if (!c->GetVisible() && !fOptionsEx.Contains(egoShowHiddenFields)) continue;
      AddCreatedColumn(c);
    }
    return;
  }
  for (int i = Columns().Count() - 1; i >= 0; --i) {
    TMdsGridColumn* column = Columns().Items(i);
    column->SetBinding(table && !column->Mapping().empty()
                           ? table->GetColumns().Find(column->Mapping())
                           : nullptr);
  }
}

// --- focus -----------------------------------------------------------------------------------

void TCustomMdsGrid::DoFocusCell(TPoint cell) {
  // The focused record is remembered so focus can follow it when the rows are reordered.
  fFocusedRow = IsCellValid(cell) ? RecordAt(cell.Y) : nullptr;
  TCustomTarvoGrid::DoFocusCell(cell);
}

// Puts focus back on the remembered record's current row, keeping the column clamped; if the
// record is gone or out of range, the base rule decides.
void TCustomMdsGrid::UpdateFocus() {
  if (fFocusedRow && ViewActive() && ColCount() > 0) {
    const int row = View()->IndexOf(fFocusedRow);
    if (row >= 0 && row < RowCount()) {
      const int x = std::clamp(FocusedCell.X, 0, ColCount() - 1);
      MoveFocusTo({x, row}, false, {});
      return;
    }
  }
  TCustomTarvoGrid::UpdateFocus();
}

// --- text --------------------------------------------------------------------------------------

std::string TCustomMdsGrid::CellText(TMdsGridColumn* column, int row) {
  // Empty for a missing column, an unbound column or no record; OnGetText may rewrite the
  // formatted text.
  TMdsRecord* record = RecordAt(row);
  if (!column || !column->Binding() || !record) return {};
  std::string text = record->Format(column->Binding());
  if (OnGetText) OnGetText(*this, column, record, text);
  return text;
}

std::string TCustomMdsGrid::GetCellText(TPoint cell) {
  return CellText(ColumnByCell(cell.X), cell.Y);
}

// An explicit style wins; tsAuto uses stars for numeric and date or time bindings, and an ellipsis
// for everything else.
bool TCustomMdsGrid::UsesAsterisks(const TMdsGridColumn* column) const noexcept {
  switch (column->Shorten()) {
    case tsAsterisk:
      return true;
    case tsEllipsis:
      return false;
    case tsAuto:
      break;
  }
  return column->Binding() && MdsIsAsteriskType(column->Binding()->GetTypeCode());
}

namespace {

std::uint32_t AlignmentFlags(TTextAlignment alignment) {
  switch (alignment) {
    case taRightJustify:
      return platform::DT_RIGHT;
    case taCenter:
      return platform::DT_CENTER;
    case taLeftJustify:
      break;
  }
  return platform::DT_LEFT;
}

// Multi-line columns wrap; the others are one line, vertically centred; DT_NOPREFIX draws '&' as
// itself.
std::uint32_t TextFlags(const TMdsGridColumn& column) {
  return AlignmentFlags(column.ActualAlignment()) | platform::DT_NOPREFIX |
         (column.Options().Contains(tcoMultiLine) ? platform::DT_WORDBREAK
                                                  : platform::DT_SINGLELINE | platform::DT_VCENTER);
}

}  // namespace

// A hint appears only when the text does not fit the cell inset by 2 x 1 pixels: too wide, or too
// tall for a multi-line column.
std::string TCustomMdsGrid::GetCellHint(TPoint cell) {
  TMdsGridColumn* column = ColumnByCell(cell.X);
  if (!column) return {};
  std::string text = GetCellText(cell);
  if (text.empty()) return {};
  const TRect area = GetActualCellBounds(cell).Inflate(-2, -1);
  TCanvas& canvas = Canvas();
  ApplyFont(canvas, column->Font());
  TRect measured = area;
  canvas.DrawText(text, measured, TextFlags(*column) | platform::DT_CALCRECT);
  const bool cut = measured.Width() > area.Width() ||
                   (column->Options().Contains(tcoMultiLine) && measured.Height() > area.Height());
  return cut ? text : std::string();
}

// egoSkipRendering turns renderers off except for columns carrying mcaAlwaysRender.
IMdsCellRenderer* TCustomMdsGrid::RendererOf(const TMdsGridColumn* column) const {
  if (!column || !column->Binding()) return nullptr;
  const TMdsColumn* binding = column->Binding();
  IMdsCellRenderer* renderer = binding->GetCellRenderer().get();
  if (!renderer) return nullptr;
  if (fOptionsEx.Contains(egoSkipRendering) && !binding->HasAttribute(mcaAlwaysRender))
    return nullptr;
  return renderer;
}

// The renderer's text is cached for this one cell and used by the next RenderCell; resetting
// fFormatted first keeps a stale text from another cell from being shown.
bool TCustomMdsGrid::FormatCell(TCanvas& canvas, const TRect& rect, TPoint cell,
                                TTarvoDrawStates states) {
  fFormatted = false;
  if (!TCustomTarvoGrid::FormatCell(canvas, rect, cell, states)) return false;
  TMdsGridColumn* column = ColumnByCell(cell.X);
  IMdsCellRenderer* renderer = RendererOf(column);
  TMdsRecord* record = renderer ? RecordAt(cell.Y) : nullptr;
  if (!record) return true;
  TMdsCellContext context{&canvas,     rect.Left,         rect.Top, rect.Right,
                          rect.Bottom, column->Binding(), record};
  std::string text;
  if (!renderer->FormatCell(context, text)) return true;
  // The renderer decided the text this cell shows.
  fFormatted = true;
  fFormattedCell = cell;
  fFormattedText = std::move(text);
  return true;
}

// A renderer that draws the cell itself ends here. Otherwise the text comes from the FormatCell
// cache when it is for this cell, or else from GetCellText, and the cache is spent either way.
void TCustomMdsGrid::RenderCell(TCanvas& canvas, const TRect& rect, TPoint cell,
                                TTarvoDrawStates states) {
  TCustomTarvoGrid::RenderCell(canvas, rect, cell, states);
  TMdsGridColumn* column = ColumnByCell(cell.X);
  if (!column) return;
  if (IMdsCellRenderer* renderer = RendererOf(column))
    if (TMdsRecord* record = RecordAt(cell.Y)) {
      TMdsCellContext context{&canvas,     rect.Left,         rect.Top, rect.Right,
                              rect.Bottom, column->Binding(), record};
      if (renderer->RenderCell(context)) return;
    }
  std::string text = fFormatted && fFormattedCell.X == cell.X && fFormattedCell.Y == cell.Y
                         ? fFormattedText
                         : GetCellText(cell);
  fFormatted = false;
  if (text.empty()) return;
  TRect area = rect.Inflate(-2, -1);
  std::uint32_t flags = TextFlags(*column);
  // Text too wide is either replaced with one star per code point ("12345" becomes "*****") or cut
  // with an end ellipsis.
  if (canvas.TextWidth(text) > area.Width()) {
    if (UsesAsterisks(column))
      text.assign(platform::CodePointCount(text), '*');
    else
      flags |= platform::DT_END_ELLIPSIS;
  }
  // A clear brush keeps the cell background that was already painted; the old style is restored
  // afterwards.
  const platform::TBrushStyle style = canvas.Brush().Style;
  canvas.Brush().Style = platform::bsClear;
  canvas.DrawText(text, area, flags);
  canvas.Brush().Style = style;
}

// --- sorting -------------------------------------------------------------------------------

void TCustomMdsGrid::MouseUp(TMouseButton button, TShiftState shift, int x, int y) {
  // DoClickCell runs inside the base MouseUp and reads the shift from here; Reset sets it back to
  // 0 on every exit, exceptions included.
  fClickShift = shift;
  struct Reset {
    TShiftState& s;
    ~Reset() { s = 0; }
  } reset{fClickShift};
  TCustomTarvoGrid::MouseUp(button, shift, x, y);
}

void TCustomMdsGrid::DoClickCell(TPoint cell) {
  // Only a header click (row -1) on a real column sorts, and only when sorting is not hidden and
  // there is a view; Ctrl extends the order instead of replacing it.
  if (cell.Y == -1 && cell.X >= 0 && !Options().Contains(tgoHideSort) && View()) {
    try {
      SortByHeader(cell.X, (fClickShift & platform::ssCtrl) != 0);
    } catch (const std::exception& e) {
      // No exception leaves an input handler: the user is told instead.
      platform::MessageBoxRequest box;
      box.owner = HandleAllocated() ? Handle() : 0;
      box.text = e.what();
      box.flags = platform::MB_OK | platform::MB_ICONERROR;
      platform::ShowMessageBox(box);
    }
  }
  TCustomTarvoGrid::DoClickCell(cell);
}

// Builds the next ORDER BY text. The column's entry becomes its name when its sort mode is 0, the
// name plus " desc" when the mode is positive, and nothing when it is negative.
std::string TCustomMdsGrid::NextOrder(TMdsGridColumn* column, bool ctrl) {
  TMdsView* view = View();
  const std::string& name = column->Binding()->GetName();
  const int mode = view->GetSortMode(column->Binding());
  std::string item = mode == 0 ? name : mode < 0 ? std::string() : name + " desc";
  if (!ctrl) {
    int sorted = 0;
    for (int i = 0; i < ColCount(); ++i)
      if (ColumnByCell(i)->GetSortMode() != 0) ++sorted;
    // Without Ctrl, a click while more than one visible column is sorted starts over with just
    // this column's name.
    return sorted > 1 ? name : item;
  }
  std::vector<std::string> entries = platform::SplitString(view->GetOrderBy(), ',');
  for (std::string& e : entries) e = platform::Trim(e);
  std::erase(entries, std::string());
  // With Ctrl, |mode| is the column's 1-based place in the order. For "A, B desc", mode 2 puts "B
  // desc" in place 2, and mode -2 empties it so the result is "A". A column not yet in the order
  // is appended.
  if (mode != 0 && static_cast<std::size_t>(std::abs(mode)) <= entries.size())
    entries[static_cast<std::size_t>(std::abs(mode)) - 1] = item;
  else
    entries.push_back(item);
  // A column leaving the order leaves no empty entry behind ("A,,C" is no
  // order the view accepts).
  std::erase(entries, std::string());
  return Unite(entries);
}

// The cursor and OnRowNoChange are restored by Restore on every exit. FinishLayout runs on both
// the error and normal paths before focus is put back on the same record and scrolled into view.
void TCustomMdsGrid::SortByHeader(int cell, bool ctrl) {
  TMdsGridColumn* column = ColumnByCell(cell);
  TMdsView* view = View();
  // An unbound column has nothing to sort by.
  if (!column || !column->Binding() || !view) return;
  platform::TScreenCursors& cursors = platform::ScreenCursors();
  const int savedCursor = cursors.ScreenCursor();
  cursors.SetScreenCursor(platform::crAppStart);
  TTarvoGridNotifyEvent rowNoChange = std::move(OnRowNoChange);
  OnRowNoChange = nullptr;
  struct Restore {
    TCustomMdsGrid& g;
    TTarvoGridNotifyEvent& saved;
    int cursor;
    ~Restore() {
      g.OnRowNoChange = std::move(saved);
      platform::ScreenCursors().SetScreenCursor(cursor);
    }
  } restore{*this, rowNoChange, savedCursor};
  LaunchLayout();
  try {
    const std::string order = NextOrder(column, ctrl);
    // Moves focus to the clicked column first, so the focused record and column survive the
    // reorder.
    if (IsCellValid({cell, FocusedCell.Y})) MoveFocusTo({cell, FocusedCell.Y}, false, {});
    view->SetOrderBy(order);
  } catch (...) {
    FinishLayout();
    throw;
  }
  FinishLayout();
  UpdateFocus();
  if (IsCellValid(FocusedCell)) ScrollIntoView(FocusedCell);
}

// --- search ----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains from cannot loop.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}
}  // namespace

// In msmView mode the search goes to the view's Find, case-insensitive and partial, and only for
// text columns that are not references. Any other mode scans the cell texts itself. Every failure,
// including a thrown exception, gives -1.
int TCustomMdsGrid::HandleSearch(TTarvoGridColumn* base, std::string_view text) {
  auto* column = static_cast<TMdsGridColumn*>(base);
  if (!ViewActive() || !column || !column->Binding() || text.empty()) return -1;
  try {
    const TMdsColumn* binding = column->Binding();
    if (fSearchMode == msmView) {
      if (!IsTextType(binding->GetTypeCode()) || binding->GetIsReference()) return -1;
      const Variant value{std::string(text)};
      TMdsLocateOptions options;
      options.Include(TMdsLocateOption::CaseInsensitive);
      options.Include(TMdsLocateOption::PartialKey);
      return View()->Find(&value, 0, binding->GetName(), options);
    }
    const bool numeric = MdsIsNumericType(binding->GetTypeCode());
    const int rows = std::min(RowCount(), View()->GetRecordCount());
    if (rows <= 0) return -1;
    const int start = std::clamp(FocusedCell.Y, 0, rows - 1);
    for (int i = 0; i < rows; ++i) {
      // The scan starts at the focused row and wraps: with 10 rows and focus on 7 it checks 7, 8,
      // 9, 0, ..., 6.
      const int row = (start + i) % rows;
      std::string cell = CellText(column, row);
      // Numbers drop every kind of space, so typing 1234 finds "1 234"; for text, no-break spaces
      // become ordinary spaces.
      if (numeric) {
        ReplaceAll(cell, kNoBreakSpace, "");
        std::erase(cell, ' ');
      } else {
        ReplaceAll(cell, kNoBreakSpace, " ");
      }
      if (!cell.empty() && platform::StartsText(cell, text)) return row;
    }
  } catch (...) {
    return -1;
  }
  return -1;
}

// --- sizes ---------------------------------------------------------------------------------

int TCustomMdsGrid::DesiredWidth() {
  HandleNeeded();
  // Width() - ClientWidth() adds the frame; a visible vertical bar adds its width.
  int width = AxisX.FullExtent + (Width() - ClientWidth());
  if (TTarvoScrollBar* bar = VScrollBar(); bar && bar->Visible()) width += bar->Width();
  return width;
}

// Computed in 64 bits and clamped to INT32_MAX; a negative count counts as 0. With FixedBound 20,
// 10 rows of 18 + 1 and a frame of 4 the result is 20 + 190 + 4 = 214.
int TCustomMdsGrid::GetDesiredHeight(int count) {
  HandleNeeded();
  const std::int64_t h = std::int64_t{AxisY.FixedBound} +
                         std::int64_t{std::max(count, 0)} * (DefaultRowHeight + AxisY.LineExtent) +
                         (Height() - ClientHeight());
  return static_cast<int>(std::min<std::int64_t>(h, INT32_MAX));
}

void TCustomMdsGrid::OptimizeColumns() {
  TTarvoGridOptions options = Options();
  // tgoFitWidth is turned off so it does not override the measured widths.
  options.Exclude(tgoFitWidth);
  SetOptions(options);
  const int visible = ColCount();
  // The total 500 ms budget is split across the visible columns, at least 1 ms each; 4 columns get
  // 125 ms each.
  const std::uint32_t budget =
      visible > 0 ? static_cast<std::uint32_t>(std::max(1, 500 / visible)) : 500;
  LaunchLayout();
  struct Closer {
    TCustomMdsGrid& g;
    ~Closer() { g.FinishLayout(); }
  } closer{*this};
  std::vector<TMdsGridColumn*> columns;
  // Columns are gathered by cell before any width is set; unbound ones are set to width 0.
  for (int i = 0; i < visible; ++i) columns.push_back(ColumnByCell(i));
  for (TMdsGridColumn* column : columns) {
    if (column->Binding())
      column->SetWidth(column->OptimalWidth(budget));
    else
      column->SetWidth(0);
  }
}

}  // namespace tarvo
