/*
 * Implements a grid control whose rows are only a count plus optional per-row heights, and whose
 * columns live in a collection that reports width, order and layout-affecting changes back to the
 * grid. Changes are batched: an update counter and a nested layout counter defer relayout and
 * repaint until the outermost bracket closes. Row inserts, deletes and moves adjust the vertical
 * axis extent, scroll the visible band in place where they can, and move the focused cell along
 * with its row. Selection and check marks are kept in bookmark stores supplied by overridable
 * getters. Columns, header, colours and options persist as named properties, and only values that
 * differ from their defaults are written.
 */
#include "grid/TarvoGrid.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace tarvo {

// Read from the grid's desktop at the first layout.
TPoint CheckboxSize{13, 13};
TPoint ComboboxSize{17, 17};

// The persisted grid writes its Options only when they differ from this set.
const TTarvoGridOptions TCustomTarvoGrid::kDefaultOptions{tgoIndicator, tgoColLines, tgoRowLines,
                                                          tgoHideFocus, tgoDragOutHide};

// --- column -------------------------------------------------------------------------

TTarvoGridColumn::TTarvoGridColumn() {
  // Font changes made while fFontLock is clear mark the font as the column's own. The grid sets
  // that lock while it pushes its own font in.
  fFont.SetOnChange([this](TPersistent&) { FontChanged(); });
}

TTarvoGridColumn::~TTarvoGridColumn() = default;

// The column reaches the grid through its owning collection. It returns null when that collection
// is not a TTarvoGridColumns.
TCustomTarvoGrid* TTarvoGridColumn::Grid() const noexcept {
  auto* columns = dynamic_cast<TTarvoGridColumns*>(Collection());
  return columns ? columns->Grid() : nullptr;
}

// An empty caption falls back to the collection item's generic display name.
std::string TTarvoGridColumn::DisplayName() const {
  const std::string& caption = ActualCaption();
  return caption.empty() ? TCollectionItem::DisplayName() : caption;
}

void TTarvoGridColumn::SetAlignment(TColumnAlignment value) {
  if (value == fAlignment) return;
  fAlignment = value;
  Changed(false);
}

void TTarvoGridColumn::SetCaption(std::string_view value) {
  // A caption equal to DefaultCaption is stored as an empty string, so WriteProperties skips it.
  std::string stored = value == DefaultCaption ? std::string() : std::string(value);
  if (stored == fCaption) return;
  fCaption = std::move(stored);
  Changed(false);
}

void TTarvoGridColumn::SetColor(TColor value) {
  if (value == fColor) return;
  fColor = value;
  Changed(false);
}

void TTarvoGridColumn::SetHint(std::string_view value) {
  if (value == fHint) return;
  fHint = value;
  Changed(false);
}

// The flag passed to Changed is true only for a visible column. This matches SetOptions, where
// true marks a change that can alter layout.
void TTarvoGridColumn::FontChanged() {
  if (fFontLock) return;
  fOwnsFont = true;
  Changed(fOptions.Contains(tcoVisible));
}

void TTarvoGridColumn::SetMinWidth(int value) {
  // The value is clamped to the range kMinWidth to fMaxWidth. For example, if fMaxWidth is 300 and
  // the value is 500, fMinWidth becomes 300.
  value = std::min(std::max(value, kMinWidth), fMaxWidth);
  if (value == fMinWidth) return;
  fMinWidth = value;
  // A width of 0 means automatic width, so it is left alone. Only an explicit width below the new
  // minimum is raised.
  if (fWidth > 0 && fWidth < fMinWidth) SetWidth(fMinWidth);
}

void TTarvoGridColumn::SetMaxWidth(int value) {
  // The maximum never drops below the current minimum, so this setter and SetMinWidth together
  // keep fMinWidth no greater than fMaxWidth.
  value = std::max(value, fMinWidth);
  if (value == fMaxWidth) return;
  fMaxWidth = value;
  if (fWidth > fMaxWidth) SetWidth(fMaxWidth);
}

void TTarvoGridColumn::SetOptions(TTarvoColumnOptions value) {
  if (value == fOptions) return;
  const TTarvoColumnOptions layoutBits{tcoVisible, tcoFixed};
  // The `*` operator intersects the sets, so `all` is true only when tcoVisible or tcoFixed
  // changes. Other option bits only repaint the column.
  const bool all = !((value * layoutBits) == (fOptions * layoutBits));
  fOptions = value;
  Changed(all);
}

// A value of zero or less selects automatic width: fWidth becomes 0 and fPrecise takes
// DefaultWidth. A positive value is clamped first, so with limits 20 and 200 a request for 250
// stores 200. The grid is told through ColumnResized, not through Changed.
void TTarvoGridColumn::SetWidth(int value) {
  if (value <= 0) {
    if (fWidth == 0) return;
    fWidth = 0;
    fPrecise = DefaultWidth;
  } else {
    value = std::clamp(value, fMinWidth, fMaxWidth);
    if (value == fWidth) return;
    fWidth = value;
    fPrecise = value;
  }
  if (TCustomTarvoGrid* grid = Grid()) grid->ColumnResized(this);
}

// The grid is told only when the index really moved. Setting the same index, or one the base class
// adjusts back to the old index, raises nothing.
void TTarvoGridColumn::SetIndex(int index) {
  const int old = Index();
  TCollectionItem::SetIndex(index);
  if (Index() != old)
    if (TCustomTarvoGrid* grid = Grid()) grid->ColumnIndexed(this);
}

// Explicit alignments map one to one, and caDefault falls through to DefaultAlignment.
TTextAlignment TTarvoGridColumn::ActualAlignment() const noexcept {
  switch (fAlignment) {
    case caLeft:
      return taLeftJustify;
    case caRight:
      return taRightJustify;
    case caCenter:
      return taCenter;
    case caDefault:
      break;
  }
  return DefaultAlignment;
}

// The colour is resolved in order: the column's own colour, then the grid's colour, then clWindow
// for a column not attached to a grid.
TColor TTarvoGridColumn::ActualColor() const noexcept {
  if (fColor != clDefault) return fColor;
  if (TCustomTarvoGrid* grid = Grid()) return grid->Color();
  return clWindow;
}

int TTarvoGridColumn::GetSortMode() {
  return 0;
}

// The base measure is the grid's DefaultColWidth, or the class constant when the column has no
// grid. UpdateWidth clamps whatever this returns.
int TTarvoGridColumn::MeasureWidth() {
  TCustomTarvoGrid* grid = Grid();
  return grid ? grid->DefaultColWidth : TCustomTarvoGrid::kDefaultColWidth;
}

int TTarvoGridColumn::OptimalWidth(std::uint32_t) {
  return DefaultWidth;
}

// Only limits greater than zero clamp the measured width. fPrecise is set only while it is still
// zero, so a precise value from an explicit width survives.
void TTarvoGridColumn::UpdateWidth() {
  int w = MeasureWidth();
  if (fMinWidth > 0) w = std::max(w, fMinWidth);
  if (fMaxWidth > 0) w = std::min(w, fMaxWidth);
  DefaultWidth = w;
  if (fPrecise == 0) fPrecise = DefaultWidth;
}

// Fields are copied directly, not through the setters, so no per-field notices or width clamping
// run; a single Changed(true) follows. The font is copied only when the source owns its font.
void TTarvoGridColumn::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TTarvoGridColumn*>(&source);
  if (!other) return TCollectionItem::Assign(source);
  fAlignment = other->fAlignment;
  fCaption = other->fCaption;
  fColor = other->fColor;
  fHint = other->fHint;
  fMaxWidth = other->fMaxWidth;
  fMinWidth = other->fMinWidth;
  fOptions = other->fOptions;
  fTag = other->fTag;
  fWidth = other->fWidth;
  fPrecise = other->fPrecise;
  if (other->fOwnsFont) fFont.Assign(other->fFont);
  Changed(true);
}

namespace {
// These names are indexed by enum value. WriteProperties indexes them with fAlignment, and
// ReadProperty casts the index from LoadIdent back, so their order must match the enum.
const char* const kAlignmentNames[] = {"caLeft", "caRight", "caCenter", "caDefault"};
const char* const kColumnOptionNames[] = {"tcoVisible",   "tcoResizable", "tcoClickable",
                                          "tcoDraggable", "tcoFixed",     "tcoMultiLine",
                                          "tcoReadOnly"};
const char* const kGridOptionNames[] = {
    "tgoIndicator",  "tgoColLines",    "tgoRowLines",        "tgoVarHeight",      "tgoHideFocus",
    "tgoHideSort",   "tgoSearchable",  "tgoCheckboxes",      "tgoFitWidth",       "tgoRowHilight",
    "tgoKeepOnLast", "tgoMultiSelect", "tgoDragOutHide",     "tgoColRibbon",      "tgoDragRows",
    "tgoWantChars",  "tgoGraySpace",   "tgoHoverRedrawCell", "tgoHoverRedrawRow", "tgoLastOnTop"};
// Options equal to this set are not written, and a column read without an Options property keeps
// its current options.
const TTarvoColumnOptions kDefaultColumnOptions{tcoVisible, tcoResizable, tcoClickable,
                                                tcoDraggable};
}  // namespace

// Only values that differ from the defaults are written. The font is written only when the column
// owns it, because otherwise it follows the grid's font.
void TTarvoGridColumn::WriteProperties(TStoredObject& out) const {
  if (fAlignment != caDefault)
    out.Set("Alignment", TStoredValue::Ident(kAlignmentNames[fAlignment]));
  if (!fCaption.empty()) out.Set("Caption", TStoredValue::String(fCaption));
  if (fColor != clDefault) out.Set("Color", StoreColor(fColor));
  if (fOwnsFont) {
    TStoredObject font;
    fFont.WriteProperties(font);
    out.Set("Font", TStoredValue::Object(std::move(font)));
  }
  if (!fHint.empty()) out.Set("Hint", TStoredValue::String(fHint));
  if (fMinWidth != kMinWidth) out.Set("MinWidth", TStoredValue::Integer(fMinWidth));
  if (fMaxWidth != kMaxWidth) out.Set("MaxWidth", TStoredValue::Integer(fMaxWidth));
  if (!(fOptions == kDefaultColumnOptions))
    out.Set("Options", StoreSet(fOptions, kColumnOptionNames));
  if (fTag) out.Set("Tag", TStoredValue::Integer(fTag));
  if (fWidth) out.Set("Width", TStoredValue::Integer(fWidth));
}

// Most properties go through the setters, so clamping and grid notices apply while reading as
// well. A name not handled here is passed to the base class, whose result says whether it was
// known.
bool TTarvoGridColumn::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Alignment") {
    SetAlignment(static_cast<TColumnAlignment>(LoadIdent(value, kAlignmentNames)));
  } else if (name == "Caption") {
    SetCaption(value.AsString());
  } else if (name == "Color") {
    SetColor(LoadColor(value));
  } else if (name == "Font") {
    fFont.ReadProperties(value.AsObject());
  } else if (name == "Hint") {
    SetHint(value.AsString());
  } else if (name == "MinWidth") {
    SetMinWidth(static_cast<int>(LoadInteger(value, 0, kMaxWidth)));
  } else if (name == "MaxWidth") {
    SetMaxWidth(static_cast<int>(LoadInteger(value, 0, 1000000)));
  } else if (name == "Options") {
    SetOptions(LoadSet<TTarvoColumnOption>(value, kColumnOptionNames));
  } else if (name == "Tag") {
    // Tag is stored directly, with no change notice, and its range is the full range of intptr_t.
    fTag = static_cast<std::intptr_t>(LoadInteger(value, INTPTR_MIN, INTPTR_MAX));
  } else if (name == "Width") {
    SetWidth(static_cast<int>(LoadInteger(value, -1000000, 1000000)));
  } else {
    return TCollectionItem::ReadProperty(name, value);
  }
  return true;
}

// The grid is both the collection's owner and the grid that columns report to. fFactory makes the
// column items.
TTarvoGridColumns::TTarvoGridColumns(TCustomTarvoGrid* grid, TTarvoColumnFactory factory)
    : TExtendedCollection(grid), fGrid(grid), fFactory(std::move(factory)) {}

// --- image, combo, header, colours ----------------------------------------------------------

void TImage::Paint() {
  // The base border is painted first, then any picture is stretched over the client rectangle.
  TCustomBorderedControl::Paint();
  if (HasPicture()) Canvas().StretchDraw(ClientRect(), fPicture);
}

// The combo unregisters itself so a surviving image does not notify a destroyed combo.
TTarvoGridCombo::~TTarvoGridCombo() {
  if (fImage) fImage->RemoveFreeNotification(this);
}

// The free-notification registration moves from the old image to the new one. Notification can
// then clear fImage if the image is destroyed first.
void TTarvoGridCombo::SetImage(TImage* image) {
  if (image == fImage) return;
  if (fImage) fImage->RemoveFreeNotification(this);
  fImage = image;
  if (fImage) fImage->FreeNotification(this);
  if (fGrid) fGrid->Invalidate();
}

void TTarvoGridCombo::SetStyle(TComboButtonStyle style) {
  if (style == fStyle) return;
  fStyle = style;
  if (fGrid) fGrid->Invalidate();
}

void TTarvoGridCombo::Notification(TPersistent* sender, TOperation operation) {
  TPersistent::Notification(sender, operation);
  // This drops the pointer to an image that is being destroyed.
  if (operation == opRemove && sender == fImage) fImage = nullptr;
}

// The header font hook works like the column's: a change outside the lock makes the font the
// header's own. It relayouts only while the header is visible.
TTarvoGridHeader::TTarvoGridHeader(TCustomTarvoGrid* grid) : fGrid(grid), fCombo(grid) {
  fFont.SetOnChange([this](TPersistent&) {
    if (fFontLock) return;
    fOwnsFont = true;
    if (fOptions.Contains(thoVisible)) fGrid->UpdateLayout();
  });
}

// The header goes back to following the grid font. The lock keeps the change hook from marking the
// copied font as owned again.
void TTarvoGridHeader::FollowGridFont() {
  fOwnsFont = false;
  fFontLock = true;
  fFont.Assign(fGrid->Font());
  fFontLock = false;
  if (fOptions.Contains(thoVisible)) fGrid->UpdateLayout();
}

TTarvoGridHeader::~TTarvoGridHeader() {
  if (fPopupMenu) fPopupMenu->RemoveFreeNotification(this);
}

void TTarvoGridHeader::SetColor(TColor value) {
  if (value == fColor) return;
  fColor = value;
  fGrid->Invalidate();
}

void TTarvoGridHeader::SetOptions(TTarvoHeaderOptions value) {
  if (value == fOptions) return;
  // These three bits change the header's size or presence, so they need a relayout. Other option
  // changes only repaint.
  const TTarvoHeaderOptions layoutBits{thoVisible, thoWordWrap, thoTinySize};
  const bool relayout = !((value * layoutBits) == (fOptions * layoutBits));
  fOptions = value;
  if (relayout)
    fGrid->UpdateLayout();
  else
    fGrid->Invalidate();
}

// A menu name read from storage is resolved lazily through the owner's FindComponent. The
// const_cast lets this const getter cache the result. If no menu is found, the name stays pending
// and the current pointer is returned.
TPopupMenu* TTarvoGridHeader::PopupMenu() const {
  if (!fPendingMenu.empty() && fGrid->Owner()) {
    if (auto* menu = dynamic_cast<TPopupMenu*>(fGrid->Owner()->FindComponent(fPendingMenu)))
      const_cast<TTarvoGridHeader*>(this)->SetPopupMenu(menu);
  }
  return fPopupMenu;
}

void TTarvoGridHeader::SetPopupMenu(TPopupMenu* menu) {
  // Any explicit assignment drops a pending name, even when the menu itself is unchanged.
  fPendingMenu.clear();
  if (menu == fPopupMenu) return;
  if (fPopupMenu) fPopupMenu->RemoveFreeNotification(this);
  fPopupMenu = menu;
  if (fPopupMenu) fPopupMenu->FreeNotification(this);
}

void TTarvoGridHeader::Notification(TPersistent* sender, TOperation operation) {
  TPersistent::Notification(sender, operation);
  if (operation == opRemove && sender == fPopupMenu) fPopupMenu = nullptr;
}

// fChanged runs only on a real change. The grid installs a callback that invalidates it.
void TTarvoGridColors::Set(TSlot slot, TColor value) {
  if (fColors[slot] == value) return;
  fColors[slot] = value;
  if (fChanged) fChanged();
}

void TTarvoGridColors::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TTarvoGridColors*>(&source);
  if (!other) return TPersistent::Assign(source);
  // All slots are copied first and then a single change notice is sent.
  std::copy(std::begin(other->fColors), std::end(other->fColors), std::begin(fColors));
  if (fChanged) fChanged();
}

namespace {
// Slot names and defaults are parallel arrays indexed by TSlot. Their five entries match the loop
// bound in WriteProperties and ReadProperty.
const char* const kColorSlotNames[] = {"FixedCellBack", "FocusCellBack", "FocusCellText",
                                       "SelectionBack", "SelectionText"};
const TColor kColorDefaults[] = {clBtnFace, clHighlight, clHighlightText, clInactiveCaption,
                                 clWindowText};
const char* const kHeaderOptionNames[] = {"thoVisible", "thoWordWrap", "thoTinySize", "thoCombobox",
                                          "thoAlwaysLeft"};
const char* const kComboStyleNames[] = {"cbsCombo", "cbsImage"};
}  // namespace

void TTarvoGridColors::WriteProperties(TStoredObject& out) const {
  for (int i = 0; i < 5; ++i)
    if (fColors[i] != kColorDefaults[i]) out.Set(kColorSlotNames[i], StoreColor(fColors[i]));
}

bool TTarvoGridColors::ReadProperty(std::string_view name, const TStoredValue& value) {
  for (int i = 0; i < 5; ++i)
    if (name == kColorSlotNames[i]) {
      // Each colour goes through Set, so every one read fires the change callback.
      Set(static_cast<TSlot>(i), LoadColor(value));
      return true;
    }
  return TPersistent::ReadProperty(name, value);
}

void TTarvoGridHeader::WriteProperties(TStoredObject& out) const {
  if (fColor != clBtnFace) out.Set("Color", StoreColor(fColor));
  // Only the combo's style is persisted, and only when it differs from cbsCombo.
  if (fCombo.Style() != cbsCombo) {
    TStoredObject combo;
    combo.Set("Style", TStoredValue::Ident(kComboStyleNames[fCombo.Style()]));
    out.Set("Combo", TStoredValue::Object(std::move(combo)));
  }
  if (fOwnsFont) {
    TStoredObject font;
    fFont.WriteProperties(font);
    out.Set("Font", TStoredValue::Object(std::move(font)));
  }
  if (!(fOptions == TTarvoHeaderOptions{thoVisible}))
    out.Set("Options", StoreSet(fOptions, kHeaderOptionNames));
  // The resolved menu's name is written when it has one. Otherwise a still-pending name is written
  // back, so a menu the owner has not yet provided survives a save.
  if (const TPopupMenu* menu = PopupMenu(); menu && !menu->Name().empty())
    out.Set("PopupMenu", TStoredValue::Ident(menu->Name()));
  else if (!fPendingMenu.empty())
    out.Set("PopupMenu", TStoredValue::Ident(fPendingMenu));
}

bool TTarvoGridHeader::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Color") {
    SetColor(LoadColor(value));
  } else if (name == "Combo") {
    if (const TStoredValue* style = value.AsObject().Find("Style"))
      fCombo.SetStyle(static_cast<TComboButtonStyle>(LoadIdent(*style, kComboStyleNames)));
  } else if (name == "Font") {
    fFont.ReadProperties(value.AsObject());
  } else if (name == "Options") {
    SetOptions(LoadSet<TTarvoHeaderOption>(value, kHeaderOptionNames));
  } else if (name == "PopupMenu") {
    const std::string& menu = value.AsIdent();
    // Detaching first clears any earlier menu and its free notification. The final PopupMenu call
    // then tries to resolve the name right away.
    SetPopupMenu(nullptr);
    fPendingMenu = menu;  // taken from the owner now or when it has it
    PopupMenu();
  } else {
    return TPersistent::ReadProperty(name, value);
  }
  return true;
}

// --- grid: making and ending -------------------------------------------------------------

namespace {

// The remover cursor, read from this library's resource once.
const platform::TCursorImage& RemoverCursor() {
  // The function-local static loads the cursor once, on first use, and C++ makes that
  // initialisation run only once.
  static const platform::TCursorImage cursor = platform::LoadCursorResource("TARVOGRID_REMOVER");
  return cursor;
}

}  // namespace

// The column collection is not made here. GetColumnsClass is virtual, and in a constructor it
// would not reach a derived override, so AfterConstruction creates it. Y-axis extents are 0 for
// rows outside the row count.
TCustomTarvoGrid::TCustomTarvoGrid(TComponent* owner) : TCustomBorderedControl(owner) {
  platform::ScreenCursors().Register(crTarvoGridRemover, RemoverCursor());
  AxisX.ItemExtent = [this](int i) { return ColWidth(i); };
  AxisY.ItemExtent = [this](int i) { return i >= 0 && i < fRowCount ? RowHeight(i) : 0; };
  fColors = std::make_unique<TTarvoGridColors>([this] { Invalidate(); });
  fHeader = std::make_unique<TTarvoGridHeader>(this);
  fScrollSize = std::make_unique<TLocation>(-1, -1);
  fScrollSize->SetXY(-1, -1);
  // Scroll bars are resized on every change. Realign and repaint happen only once a window handle
  // exists.
  fScrollSize->OnChange = [this](TPersistent&) {
    ResizeBars();
    if (HandleAllocated()) {
      Realign();
      Invalidate();
    }
  };
  SetBounds(0, 0, 200, 100);
  SetColor(clWindow);
  SetTabStop(true);
}

void TCustomTarvoGrid::AfterConstruction() {
  TCustomBorderedControl::AfterConstruction();
  // Here the virtual GetColumnsClass reaches a derived grid's override.
  fColumns = GetColumnsClass();
  fColumns->OnChange = nullptr;
  // Both scroll bars start hidden and out of the tab order, are parented to the grid, and forward
  // their changes to ScrollBarScrolled.
  for (TTarvoScrollBar** bar : {&fHScrollBar, &fVScrollBar}) {
    *bar =
        TComponent::Create<TTarvoScrollBar>(this, bar == &fHScrollBar ? sbHorizontal : sbVertical);
    (*bar)->SetVisible(false);
    (*bar)->SetTabStop(false);
    (*bar)->SetParent(this);
    (*bar)->OnChange = [this](TCustomBorderedControl&) { ScrollBarScrolled(); };
  }
  ResizeBars();
  // The header's starting font is copied under the lock, so it counts as following the grid font
  // rather than owned.
  fHeader->fFontLock = true;
  fHeader->fFont.Assign(Font());
  fHeader->fFontLock = false;
}

// The styler error is held until the mark stores and the base teardown have run. A failing styler
// therefore does not skip that cleanup.
void TCustomTarvoGrid::BeforeDestruction() {
  // Stylers let go while the grid is still whole.
  const std::exception_ptr stylerError = StyleTargetDestroying();
  if (fOptions.Contains(tgoMultiSelect)) DeleteSelection();
  if (fOptions.Contains(tgoCheckboxes)) DeleteCheckList();
  TCustomBorderedControl::BeforeDestruction();
  if (stylerError) std::rethrow_exception(stylerError);
}

TCustomTarvoGrid::~TCustomTarvoGrid() {
  // The collection may call back while it goes: let it see an ending grid.
  fColumns.reset();
}

// The default factory makes plain TTarvoGridColumn items. A derived grid can override it to supply
// its own column type.
TTarvoColumnFactory TCustomTarvoGrid::GetColumnClass() {
  return [] { return std::make_unique<TTarvoGridColumn>(); };
}

std::unique_ptr<TTarvoGridColumns> TCustomTarvoGrid::GetColumnsClass() {
  return std::make_unique<TTarvoGridColumns>(this, GetColumnClass());
}

// Column and collection notices are ignored while loading, while destroying, and before creation
// completes, so property reads do not trigger layouts.
bool TCustomTarvoGrid::Ignoring() const noexcept {
  return IsLoading() || IsDestroying() || !IsCreated();
}

// --- settings ----------------------------------------------------------------------------

void TCustomTarvoGrid::SetLineWidth(int value) {
  // Negative widths become 0. A width change relayouts only when grid lines are drawn, since only
  // then does it shift cell positions.
  value = std::max(0, value);
  if (value == fLineWidth) return;
  fLineWidth = value;
  if (fOptions.Contains(tgoColLines) || fOptions.Contains(tgoRowLines))
    UpdateLayout();
  else
    Invalidate();
}

void TCustomTarvoGrid::SetOptions(TTarvoGridOptions value) {
  if (value == fOptions) return;
  // Option bits outside this set only repaint. Stores are deleted before any are created, and
  // tgoVarHeight toggling resets the kept heights.
  const TTarvoGridOptions layoutBits{tgoColLines,   tgoRowLines, tgoVarHeight,  tgoIndicator,
                                     tgoCheckboxes, tgoFitWidth, tgoMultiSelect};
  const TTarvoGridOptions old = fOptions;
  fOptions = value;
  if ((old * layoutBits) == (value * layoutBits)) {
    Invalidate();
    return;
  }
  if (old.Contains(tgoCheckboxes) && !value.Contains(tgoCheckboxes)) DeleteCheckList();
  if (old.Contains(tgoMultiSelect) && !value.Contains(tgoMultiSelect)) DeleteSelection();
  if (!old.Contains(tgoCheckboxes) && value.Contains(tgoCheckboxes)) CreateCheckList();
  if (!old.Contains(tgoMultiSelect) && value.Contains(tgoMultiSelect)) CreateSelection();
  if (old.Contains(tgoVarHeight) != value.Contains(tgoVarHeight)) {
    // Heights are kept only with per-row heights; rows that gain them are
    // measured at the next layout.
    fRowHeights.Clear();
    // Turning per-row heights on sets fAllMeasured to false, so RowHeight returns DefaultRowHeight
    // until MeasureAllRows runs during layout.
    fAllMeasured = !value.Contains(tgoVarHeight);
  }
  UpdateLayout();
}

void TCustomTarvoGrid::FontChanged() {
  TCustomBorderedControl::FontChanged();
  // fColumns is null until AfterConstruction, so a font change during construction stops after the
  // base call.
  if (!fColumns) return;
  // The pushes to the header and columns run inside one layout bracket, so together they cause a
  // single HandleLayout. Each push is locked so the copied font is not taken as owned. On an
  // exception the bracket is closed before the exception is rethrown.
  LaunchLayout();
  try {
    fHeader->fFontLock = true;
    if (!fHeader->fOwnsFont) fHeader->fFont.Assign(Font());
    fHeader->fFontLock = false;
    for (int i = 0; i < fColumns->Count(); ++i) {
      TTarvoGridColumn* c = fColumns->Items(i);
      if (c->fOwnsFont) continue;
      c->fFontLock = true;
      c->fFont.Assign(Font());
      c->fFontLock = false;
    }
  } catch (...) {
    FinishLayout();
    throw;
  }
  FinishLayout();
}

// --- columns -----------------------------------------------------------------------------

TTarvoGridColumn* TCustomTarvoGrid::ColumnByCell(int cell) const {
  // A cell is an index into fVisibles, the list of visible columns. An index out of range yields
  // null.
  return cell >= 0 && cell < ColCount() ? fVisibles[static_cast<std::size_t>(cell)] : nullptr;
}

// This is a linear search. It returns -1 for a column that is not among the visible ones.
int TCustomTarvoGrid::CellByColumn(const TTarvoGridColumn* column) const {
  for (std::size_t i = 0; i < fVisibles.size(); ++i)
    if (fVisibles[i] == column) return static_cast<int>(i);
  return -1;
}

void TCustomTarvoGrid::CollectionChanged(TExtendedCollection&, TCollectionItem* item) {
  if (Ignoring()) return;
  // A change to one item repaints only its column. A null item means a collection-wide change and
  // leads to a relayout.
  if (item)
    InvalidateCol(CellByColumn(static_cast<TTarvoGridColumn*>(item)));
  else
    UpdateLayout();
}

void TCustomTarvoGrid::ColumnResized(TTarvoGridColumn* column) {
  if (Ignoring()) return;
  UpdateLayout();
  // OnColumnSized fires only when no layout bracket is open, so width changes made during a layout
  // pass raise no event.
  if (!fLayoutCount) DoColumnSized(CellByColumn(column));
}

void TCustomTarvoGrid::ColumnIndexed(TTarvoGridColumn* column) {
  if (Ignoring()) return;
  // Moves are reported only outside a layout bracket, the same rule as for resizes.
  if (!fLayoutCount) DoColumnMoved(CellByColumn(column));
}

// --- triggers ------------------------------------------------------------------------------

std::string TCustomTarvoGrid::GetCellHint(TPoint) {
  return {};
}
ITarvoBookmarks* TCustomTarvoGrid::GetCheckList() {
  return nullptr;
}
ITarvoBookmarks* TCustomTarvoGrid::GetSelection() {
  return nullptr;
}
// In this base class the event handler runs and true is always returned.
bool TCustomTarvoGrid::FormatCell(TCanvas& canvas, const TRect& rect, TPoint cell,
                                  TTarvoDrawStates states) {
  DoFormatCell(canvas, rect, cell, states);
  return true;
}
void TCustomTarvoGrid::RenderCell(TCanvas& canvas, const TRect& rect, TPoint cell,
                                  TTarvoDrawStates states) {
  DoRenderCell(canvas, rect, cell, states);
}
int TCustomTarvoGrid::HandleSearch(TTarvoGridColumn*, std::string_view) {
  return -1;
}
void TCustomTarvoGrid::DoFocusCell(TPoint cell) {
  if (OnFocusCell) OnFocusCell(*this, cell);
}
void TCustomTarvoGrid::DoClickCell(TPoint cell) {
  if (OnClickCell) OnClickCell(*this, cell);
}
void TCustomTarvoGrid::DoFormatCell(TCanvas& canvas, const TRect& rect, TPoint cell,
                                    TTarvoDrawStates states) {
  if (OnFormatCell) OnFormatCell(*this, canvas, rect, cell, states);
}
void TCustomTarvoGrid::DoRenderCell(TCanvas& canvas, const TRect& rect, TPoint cell,
                                    TTarvoDrawStates states) {
  if (OnRenderCell) OnRenderCell(*this, canvas, rect, cell, states);
}
void TCustomTarvoGrid::DoColumnMoved(int cell) {
  if (OnColumnMoved) OnColumnMoved(*this, cell);
}
void TCustomTarvoGrid::DoColumnSized(int cell) {
  if (OnColumnSized) OnColumnSized(*this, cell);
}
void TCustomTarvoGrid::DoColumnCombo(int cell) {
  if (OnColumnCombo) OnColumnCombo(*this, cell);
}
bool TCustomTarvoGrid::IsColumnCombo(int cell) {
  // Combo access is allowed unless an OnCanColCombo handler clears `allow`.
  bool allow = true;
  if (OnCanColCombo) OnCanColCombo(*this, cell, allow);
  return allow;
}
void TCustomTarvoGrid::DoRowNoChange() {
  if (OnRowNoChange) OnRowNoChange(*this);
}

// --- batching -------------------------------------------------------------------------------

void TCustomTarvoGrid::LaunchUpdate() {
  // The nesting depth is capped at 255. The throw comes before the increment, so the counter stays
  // balanced.
  if (fUpdateCount == 255) throw EComponentError("grid updates nested too deeply");
  ++fUpdateCount;
}

void TCustomTarvoGrid::FinishUpdate() {
  // An unbalanced call is ignored. Deferred work runs only when both the update and layout
  // counters reach zero.
  if (!fUpdateCount) return;
  --fUpdateCount;
  if (fUpdateCount || fLayoutCount) return;
  // A pending layout repaints everything, so the other deferred repaint flags and region are
  // simply dropped.
  if (fLayoutPending) {
    fLayoutPending = false;
    UpdateLayout();  // repaints everything
    fMovedInUpdate = false;
    fDeferredPaint = platform::TRegion();
    return;
  }
  // If rows moved inside the batch, the whole content area is repainted. That covers mark changes
  // too, so fMarksInUpdate is cleared as well.
  if (fMovedInUpdate) {
    fMovedInUpdate = false;
    fMarksInUpdate = false;
    if (HandleAllocated()) InvalidateRect(ContentArea);
  }
  if (fMarksInUpdate) {
    // Focus and mark changes are not repainted one by one inside an update;
    // the rows they touched may have moved since, so the data is repainted.
    fMarksInUpdate = false;
    InvalidateData();
  }
  if (!fDeferredPaint.IsEmpty()) {
    // The region is moved into a local and the member reset before the rectangles are invalidated.
    const platform::TRegion deferred = std::move(fDeferredPaint);
    fDeferredPaint = platform::TRegion();
    for (const TRect& r : deferred.Rects()) InvalidateRect(r);
  }
}

void TCustomTarvoGrid::LaunchLayout() {
  // A layout is also an update. If the layout depth is already 255, the update just taken is
  // released before the throw, so both counters stay balanced.
  LaunchUpdate();
  if (fLayoutCount == 255) {
    FinishUpdate();
    throw EComponentError("grid layouts nested too deeply");
  }
  // Only the outermost layout brackets the column collection's own updates; FinishLayout pairs
  // this with EndUpdate.
  if (!fLayoutCount && fColumns) fColumns->BeginUpdate();
  ++fLayoutCount;
}

void TCustomTarvoGrid::FinishLayout() {
  if (!fLayoutCount) return;
  // Closer decrements the layout count and calls FinishUpdate on every exit, including an
  // exception from HandleLayout.
  struct Closer {
    TCustomTarvoGrid& g;
    ~Closer() {
      --g.fLayoutCount;
      g.FinishUpdate();
    }
  } closer{*this};
  // Only the outermost layout runs HandleLayout. It runs while fLayoutCount is still 1, so
  // UpdateLayout calls made during it only set fLayoutPending.
  if (fLayoutCount != 1) return;
  HandleLayout();
  if (fColumns) fColumns->EndUpdate();
  // The collection's own change notice asks for the layout that just ran.
  fLayoutPending = false;
  Invalidate();
}

bool TCustomTarvoGrid::ObtainLayout() {
  // A layout is opened only when no batch of either kind is open. A caller that gets true must
  // call FinishLayout.
  const bool free = !fUpdateCount && !fLayoutCount;
  if (free) LaunchLayout();
  return free;
}

void TCustomTarvoGrid::UpdateLayout() {
  // Inside any batch, the layout is deferred to the outermost FinishUpdate through fLayoutPending.
  if (ObtainLayout())
    FinishLayout();
  else
    fLayoutPending = true;
}

// --- painter ---------------------------------------------------------------------------------

ITarvoPainter& TCustomTarvoGrid::Painter() {
  // The painter is made on first use: first from the global TarvoGridPainterClass hook, and if
  // that is unset or returns null, from a fill painter.
  if (!fPainter) {
    fPainter = TarvoGridPainterClass ? TarvoGridPainterClass(*this) : nullptr;
    if (!fPainter) fPainter = MakeFillPainter(*this);
  }
  return *fPainter;
}

void TCustomTarvoGrid::SetPainter(TTarvoPainterRef painter) {
  // A null painter is allowed, and Painter() builds the default one again on next use.
  fPainter = std::move(painter);
  Invalidate();
}

// --- rows ---------------------------------------------------------------------------------------

int TCustomTarvoGrid::RowHeight(int index) const {
  if (index < 0 || index >= fRowCount) return 0;
  // Stored heights are used only with tgoVarHeight and once all rows are measured. Until then, for
  // example just after enabling tgoVarHeight, every row uses DefaultRowHeight.
  if (fOptions.Contains(tgoVarHeight) && fAllMeasured) return fRowHeights.Get(index);
  return DefaultRowHeight;
}

int TCustomTarvoGrid::RowSpan(int row) const {
  // A row's span includes one grid-line extent, which is the step used when rows are inserted or
  // deleted.
  return RowHeight(row) + AxisY.LineExtent;
}

int TCustomTarvoGrid::MeasureRowHeight(int index) {
  int h = DefaultRowHeight;
  // A handler may change h. A negative result is clamped to 0.
  if (OnMeasureRowHeight) OnMeasureRowHeight(*this, Canvas(), index, h);
  return std::max(0, h);
}

void TCustomTarvoGrid::UpdateRowHeight(int index) {
  // Indices outside the height store are ignored, for example when heights are not kept.
  if (index < 0 || index >= fRowHeights.Count()) return;
  fRowHeights.Set(index, MeasureRowHeight(index));
}

void TCustomTarvoGrid::MeasureAllRows(bool remeasure) {
  if (!fOptions.Contains(tgoVarHeight)) {
    fRowHeights.Clear();
    fAllMeasured = true;
    return;
  }
  // All rows are remeasured when asked to, when not all are measured yet, or when the store's
  // length differs from LayoutRowCount.
  if (remeasure || !fAllMeasured || fRowHeights.Count() != LayoutRowCount) {
    fRowHeights.Assign(LayoutRowCount, [this](int row) { return MeasureRowHeight(row); });
    fMeasuredHeight = DefaultRowHeight;
  }
  fAllMeasured = true;
}

namespace {
// This clamps a 64-bit value into int range instead of letting it wrap. For example, a total
// extent past INT32_MAX becomes INT32_MAX.
int Saturate(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}
}  // namespace

std::int64_t TCustomTarvoGrid::RowTop64(int row) const {
  // Tops come from three sources in order: the cached tops for rows in the cached window, then the
  // prefix sums of stored heights, then a fixed step. For example, with a row height of 18 and a
  // line of 1, row 10 starts at 190.
  if (ViewTopsValid() && row >= fViewTopsFirst &&
      row - fViewTopsFirst < static_cast<int>(fViewTops.size()))
    return fViewTops[static_cast<std::size_t>(row - fViewTopsFirst)];
  if (fOptions.Contains(tgoVarHeight) && fAllMeasured)
    return fRowHeights.Top(row, AxisY.LineExtent);
  return std::int64_t{std::clamp(row, 0, fRowCount)} * (DefaultRowHeight + AxisY.LineExtent);
}

void TCustomTarvoGrid::SetupRows(int count, bool updateBookmarks) {
  count = std::max(0, count);
  LaunchUpdate();
  struct Closer {
    TCustomTarvoGrid& g;
    ~Closer() { g.FinishUpdate(); }
  } closer{*this};
  // The focused row's on-screen bounds are taken before the count changes. The KeepOnLast branch
  // uses them to keep that row at the same screen height.
  const TPoint oldFocus = FocusedCell;
  const TRect oldRow = GetActualRowBounds(oldFocus.Y);
  const int oldCount = fRowCount;
  fRowCount = LayoutRowCount = AxisY.TotalCount = count;
  // The extent is BodyOffset plus the row heights plus one line per row. For example, 100 rows of
  // 18 with a line of 1 add 1900.
  std::int64_t extent = AxisY.BodyOffset;
  if (fOptions.Contains(tgoVarHeight)) {
    fAllMeasured = false;
    MeasureAllRows(true);
    extent += fRowHeights.Total() + std::int64_t{count} * AxisY.LineExtent;
  } else {
    extent += std::int64_t{count} * (DefaultRowHeight + AxisY.LineExtent);
  }
  AxisY.FullExtent = Saturate(extent);
  if (!fLayoutCount) UpdateScrollRange();
  if (updateBookmarks) {
    if (fOptions.Contains(tgoMultiSelect))
      if (ITarvoBookmarks* s = GetSelection()) s->Update();
    if (fOptions.Contains(tgoCheckboxes))
      if (ITarvoBookmarks* c = GetCheckList()) c->Update();
  }
  TSelectionModes modes;
  FocusModesAfterRows(oldCount, modes);
  const bool lastOnTop = fOptions.Contains(tgoLastOnTop);
  // Without tgoKeepOnLast, or with no rows, the focus is just repaired. If the focus was on a row
  // other than the last, it keeps its screen position, or stays on top when it was row 0.
  // Otherwise the focus goes to the last row, or to the first with tgoLastOnTop.
  if (!fOptions.Contains(tgoKeepOnLast) || count == 0) {
    UpdateFocus();
  } else if (oldCount != 0 && oldFocus.Y >= 0 && oldFocus.Y != oldCount - 1) {
    if (oldFocus.Y != 0) {
      UpdateFocus();
      const TRect now = GetActualRowBounds(FocusedCell.Y);
      // The new absolute top minus the old screen top gives the scroll position that puts the row
      // back where it was. For example, absolute top 500 and old screen top 40 give 460.
      fVScrollBar->SetPosition(now.Top + AxisY.ViewOffset - oldRow.Top);
    } else {
      MoveFocusTo({std::max(oldFocus.X, 0), 0}, oldCount == 0, modes);
      fVScrollBar->SetPosition(0);
    }
  } else {
    MoveFocusTo({std::max(oldFocus.X, 0), lastOnTop ? 0 : count - 1}, oldCount == 0, modes);
    fVScrollBar->SetPosition(lastOnTop ? 0 : fVScrollBar->GetLimit());
  }
  if (count != oldCount) DoRowNoChange();
  InvalidateData();
}

void TCustomTarvoGrid::FocusModesAfterRows(int oldCount, TSelectionModes& modes) {
  // Modes are left empty, and the selection untouched, unless multi-select is on and the grid was
  // empty or exactly one row is selected. In that case the selection follows the focus.
  modes = TSelectionModes();
  if (!fOptions.Contains(tgoMultiSelect)) return;
  ITarvoBookmarks* s = GetSelection();
  if (oldCount == 0 || (s && s->Count() == 1)) modes = {smAnchor, smClear, smSelect};
}

void TCustomTarvoGrid::InsertRow(int index) {
  // The index is clamped to the range 0 to fRowCount, so out-of-range inserts append or prepend.
  // The throw at INT32_MAX happens before any state changes.
  index = std::clamp(index, 0, fRowCount);
  if (fRowCount == INT32_MAX) throw EComponentError("too many grid rows");
  LaunchUpdate();
  int step = 0;
  {
    struct Closer {
      TCustomTarvoGrid& g;
      ~Closer() { g.FinishUpdate(); }
    } closer{*this};
    ++fRowCount;
    LayoutRowCount = fRowCount;
    // A height is inserted and measured only when the store covers every old row. Otherwise
    // fAllMeasured drops, and rows use DefaultRowHeight until the next full measure.
    if (fOptions.Contains(tgoVarHeight) && fAllMeasured && fRowHeights.Count() == fRowCount - 1) {
      fRowHeights.Insert(index, 0);
      UpdateRowHeight(index);
      step = fRowHeights.Get(index) + AxisY.LineExtent;
    } else {
      fAllMeasured = !fOptions.Contains(tgoVarHeight);
      step = DefaultRowHeight + AxisY.LineExtent;
    }
    ++AxisY.TotalCount;
    AxisY.FullExtent = Saturate(std::int64_t{AxisY.FullExtent} + step);
    if (!fLayoutCount) UpdateScrollRange();
    // The first row added gets the focus.
    if (fRowCount < 2) {
      MoveFocusTo({0, 0}, true, {});
      InvalidateRow(index, true);
    } else {
      int f = FocusedCell.Y;
      const int fx = FocusedCell.X;
      const bool hadFocus = IsCellValid({fx, f < index ? f : f}) || f >= 0;
      if (f >= index) ++f;
      const int oldY = AxisY.ViewOffset;
      // An insert above the view moves the scroll position down by one step, so the visible rows
      // stay where they are on screen.
      if (index < AxisY.FirstIndex) {
        fCompensating = true;
        fVScrollBar->SetPosition(oldY + step);
        fCompensating = false;
      } else if (index <= AxisY.FinalIndex && index < f) {
        fCompensating = true;
        fVScrollBar->SetPosition(oldY + step);
        fCompensating = false;
        const int moved = AxisY.ViewOffset - oldY;
        if (moved == step) {
          const TRect row = GetActualRowBounds(index);
          ScrollBand(-step, {ContentArea.Left, AxisY.FixedBound, ContentArea.Right,
                             std::min(row.Bottom + AxisY.LineExtent, ContentArea.Bottom)});
        } else if (moved == 0) {
          InvalidateRow(index, true);
        } else {
          InvalidateData();  // the rows above moved by part of a step
        }
      } else if (index <= AxisY.FinalIndex) {
        const TRect row = GetActualRowBounds(index);
        ScrollBand(step, {ContentArea.Left, std::max(row.Top, AxisY.FixedBound), ContentArea.Right,
                          ContentArea.Bottom});
      } else {
        InvalidateRow(index, true);
      }
      if (hadFocus) {
        // The focus follows its row, shifted by one when the insert was at or above it.
        fNeutralFocus = true;  // the same row, moved with the view
        MoveFocusTo({fx, f}, false, {});
        fNeutralFocus = false;
      }
    }
    DoRowNoChange();
  }
  // This runs after the batch has closed. With tgoKeepOnLast, a row appended right below the
  // focused last row takes the focus and is scrolled into view.
  if (fOptions.Contains(tgoKeepOnLast) && index == fRowCount - 1 && FocusedCell.Y == index - 1) {
    TSelectionModes modes;
    ITarvoBookmarks* s = fOptions.Contains(tgoMultiSelect) ? GetSelection() : nullptr;
    if (s && (fRowCount == 0 || s->Count() == 1)) modes = {smAnchor, smClear, smSelect};
    MoveFocusTo({std::max(FocusedCell.X, 0), fRowCount - 1}, true, modes);
  }
}

void TCustomTarvoGrid::ScrollBand(int dy, const TRect& band) {
  if (!HandleAllocated() || band.IsEmpty()) return;
  // The caller's own LaunchUpdate accounts for one, so a count above one means an outer batch is
  // open.
  if (fUpdateCount > 1) {  // an outer batch: the band is repainted when it closes
    InvalidateRect(band);
    return;
  }
  const TRect clip = Intersection(band, ContentArea);
  // The pixels are scrolled only inside the band clipped to the content area.
  ScrollWindow(0, dy, &clip, &clip);
}

void TCustomTarvoGrid::DeleteRow(int index) {
  if (index < 0 || index >= fRowCount) return;
  LaunchUpdate();
  struct Closer {
    TCustomTarvoGrid& g;
    ~Closer() { g.FinishUpdate(); }
  } closer{*this};
  // Offsets, row bounds and span are captured before the removal, since afterwards the row can no
  // longer be measured.
  const int oldX = AxisX.ViewOffset, oldY = AxisY.ViewOffset;
  const TRect row = GetActualRowBounds(index);
  const int step = RowSpan(index);
  const bool firstVisible = index < AxisY.FirstIndex;
  const bool visible = index >= AxisY.FirstIndex && index <= AxisY.FinalIndex;
  --fRowCount;
  LayoutRowCount = fRowCount;
  if (fOptions.Contains(tgoVarHeight) && fAllMeasured) fRowHeights.Delete(index);
  --AxisY.TotalCount;
  AxisY.FullExtent = Saturate(std::int64_t{AxisY.FullExtent} - step);
  if (!fLayoutCount) UpdateScrollRange();
  if (fRowCount == 0) {
    if (HandleAllocated())
      InvalidateRect(Intersection(row.Inflate(0, 0).Offset(0, 0), ContentArea));
    MoveFocusTo({0, 0}, true, {});
  } else {
    const int f = FocusedCell.Y;
    // Scroll compensation is tried only when UpdateScrollRange left both view offsets unchanged.
    // Otherwise the whole data area is repainted.
    if (AxisX.ViewOffset == oldX && AxisY.ViewOffset == oldY) {
      if (firstVisible) {
        fCompensating = true;
        fVScrollBar->SetPosition(oldY - step);
        fCompensating = false;
      } else if (visible && index < f) {
        fCompensating = true;
        fVScrollBar->SetPosition(oldY - step);
        fCompensating = false;
        const int moved = oldY - AxisY.ViewOffset;
        if (moved == step)
          ScrollBand(step, {ContentArea.Left, AxisY.FixedBound, ContentArea.Right,
                            std::min(row.Bottom + AxisY.LineExtent, ContentArea.Bottom)});
        else if (moved == 0)
          InvalidateRow(index, true);
        else
          InvalidateData();  // the rows above moved by part of a step
      } else if (visible && index > f) {
        ScrollBand(-step, {ContentArea.Left, std::max(row.Top, AxisY.FixedBound), ContentArea.Right,
                           ContentArea.Bottom});
      } else if (index == f) {
        InvalidateRow(index, true);
      } else if (HandleAllocated()) {
        InvalidateRect(Intersection(
            {ContentArea.Left, row.Top, ContentArea.Right, ContentArea.Bottom}, ContentArea));
      }
    } else {
      InvalidateData();
    }
    // The last row deleted while it had the focus: the new last row takes it.
    const int kept = index < f ? f - 1 : f;
    const int target = std::min(kept, fRowCount - 1);
    // The move counts as neutral only when the focus simply shifted along with its row.
    fNeutralFocus = target == kept && index != f;
    MoveFocusTo({FocusedCell.X, target}, false, {});
    fNeutralFocus = false;
    if (target != kept) InvalidateRow(target, false);
  }
  DoRowNoChange();
}

void TCustomTarvoGrid::ChangeRow(int index, int newIndex) {
  // Equal indices only refresh the row. Otherwise the row is deleted, and newIndex is applied to
  // the rows that remain after the deletion.
  if (index == newIndex) return UpdateRow(index);
  const bool focused = index == FocusedCell.Y;
  const int x = FocusedCell.X;
  DeleteRow(index);
  InsertRow(newIndex);
  // A focus that sat on the moved row is put onto newIndex, clamped to the last row.
  if (focused) MoveFocusTo({x, std::clamp(newIndex, 0, fRowCount - 1)}, false, {});
}

void TCustomTarvoGrid::UpdateRow(int index) {
  if (index < 0 || index >= fRowCount) return;
  // With kept heights, the row is remeasured. A changed height shifts the total extent by the
  // difference and repaints the row the same way an insert or delete does.
  if (fOptions.Contains(tgoVarHeight) && fAllMeasured) {
    const int old = fRowHeights.Get(index);
    UpdateRowHeight(index);
    const int now = fRowHeights.Get(index);
    if (now != old) {
      AxisY.FullExtent = Saturate(std::int64_t{AxisY.FullExtent} + now - old);
      if (!fLayoutCount) UpdateScrollRange();
      InvalidateRow(index, true);
      return;
    }
  }
  InvalidateRow(index, false);
}

void TCustomTarvoGrid::ClearRows() {
  LaunchUpdate();
  struct Closer {
    TCustomTarvoGrid& g;
    ~Closer() { g.FinishUpdate(); }
  } closer{*this};
  const int old = fRowCount;
  // The extent falls back to BodyOffset alone. Both mark stores are cleared, and the focus becomes
  // INVALID_POINT with anchor, clear and select modes.
  fRowCount = LayoutRowCount = 0;
  fRowHeights.Clear();
  AxisY.TotalCount = 0;
  AxisY.FullExtent = AxisY.BodyOffset;
  if (!fLayoutCount) UpdateScrollRange();
  if (fOptions.Contains(tgoMultiSelect))
    if (ITarvoBookmarks* s = GetSelection()) s->Clear();
  if (fOptions.Contains(tgoCheckboxes))
    if (ITarvoBookmarks* c = GetCheckList()) c->Clear();
  MoveFocusTo(INVALID_POINT, true, {smAnchor, smClear, smSelect});
  // OnRowNoChange fires only when there were rows before.
  if (old != 0) DoRowNoChange();
  InvalidateData();
}

// --- focus -------------------------------------------------------------------------------------

bool TCustomTarvoGrid::IsCellValid(TPoint cell) const noexcept {
  // A cell is valid only within the visible column count and AxisY.TotalCount.
  return cell.X >= 0 && cell.X < ColCount() && cell.Y >= 0 && cell.Y < AxisY.TotalCount;
}

void TCustomTarvoGrid::MoveFocusTo(TPoint cell, bool show, TSelectionModes modes) {
  const TPoint old = FocusedCell;
  // A focus that follows its row is neutral, unless the cell turns out
  // invalid (its column went away) and the focus is lost.
  if (fUpdateCount && !(fNeutralFocus && IsCellValid(cell))) fMarksInUpdate = true;
  if (!fUpdateCount) InvalidateFocus(old);
  if (IsCellValid(cell)) {
    FocusedCell = cell;
    if (show) ScrollIntoView(cell);
    if (!fUpdateCount) InvalidateFocus(cell);
  } else {
    FocusedCell = INVALID_POINT;
  }
  // OnFocusCell fires on every call, even when the focus did not change. An invalid target leaves
  // INVALID_POINT.
  DoFocusCell(FocusedCell);
  if (!fOptions.Contains(tgoMultiSelect)) return;
  // The selection is updated only in multi-select mode and only when smToggle or smSelect is
  // given.
  if (!modes.Contains(smToggle) && !modes.Contains(smSelect)) return;
  ITarvoBookmarks* store = GetSelection();
  SelectChangeNo = 0;
  // smAnchor moves the anchor to the new focus. Otherwise the anchor stays on a selected row, or
  // falls back to the old focus.
  if (modes.Contains(smAnchor))
    RangeAnchor = FocusedCell;
  else if (!RowSelected(RangeAnchor.Y))
    RangeAnchor = old;
  if (modes.Contains(smClear) && store && store->Count() > 0) {
    ++SelectChangeNo;
    // Before clearing, only the visible rows that are selected are repainted.
    if (!fUpdateCount)
      for (int r = std::max(AxisY.FirstIndex, 0); r <= AxisY.FinalIndex && r < fRowCount; ++r)
        if (store->Contains(r)) InvalidateRow(r, false);
    store->Clear();
  }
  const int lo = std::min(RangeAnchor.Y, FocusedCell.Y);
  const int hi = std::max(RangeAnchor.Y, FocusedCell.Y);
  // Every row from anchor to focus is selected or toggled; for example, anchor 2 and focus 5 give
  // rows 2 to 5. When the focus is invalid, lo is negative and nothing is selected.
  if (lo >= 0)
    for (int r = lo; r <= hi; ++r) {
      if (modes.Contains(smToggle))
        ToggleSelected(r);
      else
        SetRowSelected(r, true);
    }
  // OnSelectionChanged fires once, and only if SelectChangeNo counted a change.
  if (SelectChangeNo > 0 && OnSelectionChanged) OnSelectionChanged(*this);
}

void TCustomTarvoGrid::UpdateFocus() {
  TPoint cell = FocusedCell;
  // Repair works like this: a row past the end clamps to the last row; a column past the end, with
  // a valid row, clamps to the last column; any other invalid cell becomes 0,0. For example, with
  // 3 columns and 10 rows, 5,4 becomes 2,4 and 1,12 becomes 1,9.
  if (!IsCellValid(cell)) {
    const int last = ColCount() - 1;
    if (cell.Y < fRowCount)
      cell = cell.X < ColCount() ? TPoint{0, 0} : TPoint{last, cell.Y};
    else
      cell = {std::min(cell.X, last), fRowCount - 1};
  }
  MoveFocusTo(cell, false, {});
}

// --- marks -------------------------------------------------------------------------------------

bool TCustomTarvoGrid::RowSelected(int index) {
  // A row counts as selected only in multi-select mode, within range, and when the store holds it.
  if (!fOptions.Contains(tgoMultiSelect) || index < 0 || index >= AxisY.TotalCount) return false;
  ITarvoBookmarks* s = GetSelection();
  return s && s->Contains(index);
}

void TCustomTarvoGrid::SetRowSelected(int index, bool value) {
  if (!fOptions.Contains(tgoMultiSelect) || index < 0 || index >= AxisY.TotalCount) return;
  ITarvoBookmarks* s = GetSelection();
  // Setting a row to the state it already has does nothing. A veto from OnRowSelecting is ignored
  // while BookmarkLocked is set.
  if (!s || s->Contains(index) == value) return;
  bool allow = true;
  if (OnRowSelecting) OnRowSelecting(*this, index, allow);
  if (!allow && !BookmarkLocked) return;
  ++SelectChangeNo;
  if (value)
    s->Append(index);
  else
    s->Remove(index);
  // Inside a batch the row's repaint is deferred, and FinishUpdate repaints the data area once.
  if (fUpdateCount) fMarksInUpdate = true;
  if (!fUpdateCount) InvalidateRow(index, false);
  if (OnRowSelected) OnRowSelected(*this, index);
}

void TCustomTarvoGrid::ToggleSelected(int index) {
  if (!fOptions.Contains(tgoMultiSelect) || index < 0 || index >= AxisY.TotalCount) return;
  SetRowSelected(index, !RowSelected(index));
}

void TCustomTarvoGrid::SelectAll() {
  if (!fOptions.Contains(tgoMultiSelect)) return;
  ITarvoBookmarks* s = GetSelection();
  if (!s) return;
  // SelectChangeNo is reset so only this call's changes are counted. The batch defers the per-row
  // repaints, and the loop ends with one event and one data repaint.
  SelectChangeNo = 0;
  LaunchUpdate();
  try {
    // Space for every row is reserved before the appends.
    s->Reserve(fRowCount);
    for (int r = 0; r < fRowCount; ++r) SetRowSelected(r, true);
  } catch (...) {
    FinishUpdate();
    throw;
  }
  FinishUpdate();
  if (SelectChangeNo > 0) {
    if (OnSelectionChanged) OnSelectionChanged(*this);
    InvalidateData();
  }
}

bool TCustomTarvoGrid::RowChecked(int index) {
  // A row counts as checked only with tgoCheckboxes on, within range, and when the check list
  // holds it.
  if (!fOptions.Contains(tgoCheckboxes) || index < 0 || index >= AxisY.TotalCount) return false;
  ITarvoBookmarks* c = GetCheckList();
  return c && c->Contains(index);
}

void TCustomTarvoGrid::SetRowChecked(int index, bool value) {
  if (!fOptions.Contains(tgoCheckboxes) || index < 0 || index >= AxisY.TotalCount) return;
  ITarvoBookmarks* c = GetCheckList();
  if (!c) return;
  bool allow = true;
  // An OnRowChecking veto works as it does for selection, and is ignored while BookmarkLocked is
  // set.
  if (OnRowChecking) OnRowChecking(*this, index, allow);
  if (!allow && !BookmarkLocked) return;
  if (value)
    c->Append(index);
  else
    c->Remove(index);
  if (fUpdateCount) fMarksInUpdate = true;
  if (!fUpdateCount) InvalidateRow(index, false);
  if (OnRowChecked) OnRowChecked(*this, index);
}

void TCustomTarvoGrid::CheckSelectedRows(int index, bool value) {
  ITarvoBookmarks* s = fOptions.Contains(tgoMultiSelect) ? GetSelection() : nullptr;
  // With more than one row selected, the check state goes to every selected row inside one batch.
  // Otherwise only the given row changes. OnChecksChanged fires in both cases.
  if (s && s->Count() > 1) {
    LaunchUpdate();
    try {
      for (int r = 0; r < fRowCount; ++r)
        if (s->Contains(r)) SetRowChecked(r, value);
    } catch (...) {
      FinishUpdate();
      throw;
    }
    FinishUpdate();
    InvalidateData();
  } else {
    SetRowChecked(index, value);
  }
  if (OnChecksChanged) OnChecksChanged(*this);
}

// --- persisted grid ----------------------------------------------------------------------------

void TTarvoGrid::WriteProperties(TStoredObject& out) const {
  TCustomTarvoGrid::WriteProperties(out);
  // The const_cast lets this method reach the non-const accessors for columns, colours, header and
  // scroll size.
  auto* self = const_cast<TTarvoGrid*>(this);
  if (BorderStyle() != bsSingle) out.Set("BorderStyle", TStoredValue::Ident("bsNone"));
  if (LineWidth() != 1) out.Set("LineWidth", TStoredValue::Integer(LineWidth()));
  if (!(Options() == kDefaultOptions)) out.Set("Options", StoreSet(Options(), kGridOptionNames));
  if (self->Columns().Count()) out.Set("Columns", self->Columns().StoreItems());
  // Colours and header are written as nested objects, and are left out when they have nothing
  // non-default to write.
  for (auto [name, part] : {std::pair<const char*, TPersistent*>{"Colors", &self->Colors()},
                            {"Header", &self->Header()}}) {
    TStoredObject object;
    part->WriteProperties(object);
    if (!object.Empty()) out.Set(name, TStoredValue::Object(std::move(object)));
  }
  TStoredObject size;
  self->ScrollSize().WriteProperties(size);
  if (!size.Empty()) out.Set("ScrollSize", TStoredValue::Object(std::move(size)));
}

bool TTarvoGrid::ReadProperty(std::string_view name, const TStoredValue& value) {
  // The order of these names matches TBorderStyle, because the index from LoadIdent is cast to it
  // directly.
  static const char* const kBorderStyleNames[] = {"bsNone", "bsSingle"};
  if (name == "BorderStyle") {
    SetBorderStyle(static_cast<TBorderStyle>(LoadIdent(value, kBorderStyleNames)));
  } else if (name == "LineWidth") {
    // On read, LineWidth is limited to the range 0 to 100, and then SetLineWidth applies its own
    // floor of 0.
    SetLineWidth(static_cast<int>(LoadInteger(value, 0, 100)));
  } else if (name == "Options") {
    SetOptions(LoadSet<TTarvoGridOption>(value, kGridOptionNames));
  } else if (name == "Columns") {
    // The collection rebuilds its column items from the stored list.
    Columns().LoadItems(value);
  } else if (name == "Colors") {
    Colors().ReadProperties(value.AsObject());
  } else if (name == "Header") {
    Header().ReadProperties(value.AsObject());
  } else if (name == "ScrollSize") {
    ScrollSize().ReadProperties(value.AsObject());
  } else {
    return TCustomTarvoGrid::ReadProperty(name, value);
  }
  return true;
}

}  // namespace tarvo
