// The data-bound grid: copying to the clipboard, its keys, and the stored
// settings of TMdsGrid.
#include <string>
#include <string_view>

#include "grid/MdsGrid.h"
#include "platform/core/Errors.h"
#include "platform/system/Dialogs.h"
#include "platform/ui/WindowServices.h"

namespace tarvo {

namespace {

// Quotes a field that holds the delimiter, a quote or a line break, as the
// data layer's text exporter does, so that nothing is split or lost.
// The delimiter is a tab.
void AppendField(std::string& out, const std::string& text) {
  bool plain = true;
  for (char c : text)
    if (c == '\t' || c == '"' || c == '\r' || c == '\n') {
      plain = false;
      break;
    }
  if (plain) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string TCustomMdsGrid::CopyText(bool columnNames, bool extendedContent) {
  if (!extendedContent) return GetCellText(Current());
  const char delimiter = '\t';
  std::vector<TMdsGridColumn*> columns;
  for (int i = 0; i < ColCount(); ++i) columns.push_back(ColumnByCell(i));
  std::string out;
  if (columnNames) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out += delimiter;
      const TMdsGridColumn* c = columns[i];
      AppendField(out, c->Mapping().empty() ? c->ActualCaption() : c->Mapping());
    }
    out += "\r\n";
  }
  IMdsProgress* progress = Owner() ? FindProgress(Owner()) : nullptr;
  const TMdsView* view = View();
  const std::int64_t total = view->GetRecordCount();
  std::int64_t done = 0;
  std::string text;
  // The records first, then their texts: the walk over the view's tree and
  // the reads of the records do not crowd each other out of the cache.
  std::vector<TMdsRecord*> records;
  records.reserve(static_cast<std::size_t>(total));
  for (TMdsRecord* record : view->GetRecords()) records.push_back(record);
  for (TMdsRecord* record : records) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out += delimiter;
      TMdsGridColumn* column = columns[i];
      if (!column->Binding()) continue;
      text = record->Format(column->Binding());
      if (OnGetText) OnGetText(*this, column, record, text);
      AppendField(out, text);
    }
    out += "\r\n";
    ++done;
    // Room for the rest at the size of the rows so far: the text is copied
    // far fewer times while it grows.
    // Only a hint: a wild estimate (a few huge rows first) is left alone.
    if (done == 256 && total > done) {
      const std::size_t want = out.size() / 256 * static_cast<std::size_t>(total) * 9 / 8;
      if (want <= (std::size_t{1} << 28)) out.reserve(want);
    }
    if (progress && (done & 0xFFF) == 0) {
      progress->Progress(done, total);
      if (progress->Cancelled()) break;
    }
  }
  if (progress) progress->Progress(done, total);
  return out;
}

void TCustomMdsGrid::CopyToClipboard(bool columnNames, bool extendedContent) {
  if (!ViewActive() || ColCount() == 0) return;
  if (!extendedContent && !IsCellValid(FocusedCell)) return;
  // The host formats numbers without group separators, so there is no
  // separator to switch off while copying.
  const std::string text = CopyText(columnNames, extendedContent);
  // Another program may hold the clipboard for a moment: four attempts,
  // 100, 200 and 300 ms apart.
  for (int attempt = 1;; ++attempt) {
    if (platform::Clipboard().SetText(text, kMdsClipboardLocale)) return;
    if (attempt == 4)
      throw EMdsClipboardError("Cannot open the clipboard: " +
                               platform::SysErrorMessage(platform::GetLastError()));
    Clock().Sleep(static_cast<std::uint32_t>(100 * attempt));
  }
}

void TCustomMdsGrid::KeyDown(TVirtualKey& key, TShiftState shift) {
  const TShiftState mods = shift & (platform::ssShift | platform::ssAlt | platform::ssCtrl);
  const bool copy = (mods & platform::ssCtrl) && !(mods & platform::ssAlt) &&
                    (key == 'C' || key == platform::VK_INSERT);
  if (!copy) return TCustomTarvoGrid::KeyDown(key, shift);
  key = 0;
  try {
    CopyToClipboard(true, (mods & platform::ssShift) != 0);
  } catch (const std::exception& e) {
    // No exception leaves an input handler: the user is told instead.
    platform::MessageBoxRequest box;
    box.owner = HandleAllocated() ? Handle() : 0;
    box.text = e.what();
    box.flags = platform::MB_OK | platform::MB_ICONERROR;
    platform::ShowMessageBox(box);
  }
}

// --- stored settings ---------------------------------------------------------------------

namespace {
const char* const kMdsGridOptionNames[] = {
    "tgoIndicator",  "tgoColLines",    "tgoRowLines",        "tgoVarHeight",      "tgoHideFocus",
    "tgoHideSort",   "tgoSearchable",  "tgoCheckboxes",      "tgoFitWidth",       "tgoRowHilight",
    "tgoKeepOnLast", "tgoMultiSelect", "tgoDragOutHide",     "tgoColRibbon",      "tgoDragRows",
    "tgoWantChars",  "tgoGraySpace",   "tgoHoverRedrawCell", "tgoHoverRedrawRow", "tgoLastOnTop"};
const char* const kOptionsExNames[] = {"egoShowHiddenFields", "egoSkipRendering"};
const char* const kSearchModeNames[] = {"msmGrid", "msmView"};
const char* const kBorderStyleNames[] = {"bsNone", "bsSingle"};
}  // namespace

void TMdsGrid::WriteProperties(TStoredObject& out) const {
  TCustomMdsGrid::WriteProperties(out);
  auto* self = const_cast<TMdsGrid*>(this);
  if (BorderStyle() != bsSingle) out.Set("BorderStyle", TStoredValue::Ident("bsNone"));
  if (!(Options() == kDefaultOptions)) out.Set("Options", StoreSet(Options(), kMdsGridOptionNames));
  if (!OptionsEx().Empty()) out.Set("OptionsEx", StoreSet(OptionsEx(), kOptionsExNames));
  if (SearchMode() != msmGrid)
    out.Set("SearchMode", TStoredValue::Ident(kSearchModeNames[SearchMode()]));
  // Only the user's columns: those made from the view come back with it.
  bool ownColumns = false;
  for (int i = 0; i < self->Columns().Count(); ++i)
    ownColumns = ownColumns || !self->Columns().Items(i)->Created();
  if (ownColumns) out.Set("Columns", self->Columns().StoreItems());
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

bool TMdsGrid::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "BorderStyle") {
    SetBorderStyle(static_cast<TBorderStyle>(LoadIdent(value, kBorderStyleNames)));
  } else if (name == "Options") {
    SetOptions(LoadSet<TTarvoGridOption>(value, kMdsGridOptionNames));
  } else if (name == "OptionsEx") {
    SetOptionsEx(LoadSet<TMdsGridOption>(value, kOptionsExNames));
  } else if (name == "SearchMode") {
    SetSearchMode(static_cast<TMdsSearchMode>(LoadIdent(value, kSearchModeNames)));
  } else if (name == "Columns") {
    Columns().LoadItems(value);
  } else if (name == "Colors") {
    Colors().ReadProperties(value.AsObject());
  } else if (name == "Header") {
    Header().ReadProperties(value.AsObject());
  } else if (name == "ScrollSize") {
    ScrollSize().ReadProperties(value.AsObject());
  } else {
    return TCustomMdsGrid::ReadProperty(name, value);
  }
  return true;
}

}  // namespace tarvo
