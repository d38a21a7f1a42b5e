/*
 * Connects the web securities search and board lookup to the terminal's local market-data tables.
 * TSecCodeFinder sends the user's text to the web search, and TBoardsOfSeccode asks for the boards
 * of one code. Their parsed documents travel from the download side to the main thread as
 * payloads, which TWebMDSClient stores under a ticket. The main-thread handler then feeds them
 * into the finder's window table, the shared name table and the final search results table.
 * TMDSSearch adds matches from the local SECURITIES table to the same results, and TMDSSecKey
 * fills in a key's decimals from these tables or from the security's description.
 */
#include "qds/ttQDSToMDS.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <sstream>
#include <unordered_map>

#include "host/ttBase.h"
#include "host/tvLocale.h"
#include "host/tvTaskDialogs.h"
#include "platform/core/Format.h"
#include "platform/core/ScopedLock.h"
#include "platform/core/Text.h"
#include "qds/ttQDSCacheManager.h"

namespace tarvo {

namespace {

const char* const kSection = "WebData";
// Request texts are cut to this many code points, not bytes.
constexpr std::size_t kMaxRequestChars = 255;
// This value and the next are the lifetimes passed to FileStream when the search results and the
// name table are read from or written to the cache.
constexpr double kSearchResTTL = 5;
constexpr double kExtSecUniqTTL = 7;

// The first Count code points of a UTF-8 text.
std::string CutChars(const std::string& Text, std::size_t Count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    // Continuation bytes (10xxxxxx) belong to the code point already counted, so a cut never
    // splits a character.
    if ((static_cast<unsigned char>(Text[i]) & 0xC0) == 0x80) continue;
    // For example, with Count 2 the text "aéb" counts 'a' and 'é', stops at 'b' and returns "aé".
    // A text of at most Count code points comes back whole.
    if (chars == Count) return Text.substr(0, i);
    ++chars;
  }
  return Text;
}

Variant ToVariant(const TQDSVariant& V) {
  // Both integer widths become long long. The remaining alternative is taken as a date-time
  // through its value.
  return std::visit(
      [](const auto& x) -> Variant {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return Variant::Null();
        else if constexpr (std::is_same_v<T, bool>)
          return Variant(x);
        else if constexpr (std::is_same_v<T, std::int32_t>)
          return Variant(static_cast<long long>(x));
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return Variant(static_cast<long long>(x));
        else if constexpr (std::is_same_v<T, double>)
          return Variant(x);
        else if constexpr (std::is_same_v<T, std::string>)
          return Variant(x);
        else
          return Variant::DateTime(x.value);
      },
      V);
}

TQDSVariant ToQDS(const Variant& V) {
  // Empty and Null both become the empty QDS value. Anything else crosses over as its text.
  if (V.IsEmptyOrNull()) return {};
  return VarToStr(V);
}

TMdsColumn* Col(TMdsTable* Table, std::string_view Name) {
  // A missing table or column name gives nullptr. Every helper below accepts a null column.
  return Table == nullptr ? nullptr : Table->GetColumns().Find(Name);
}
TMdsColumn* ColAt(TMdsTable* Table, int Index) {
  // An index past the last column gives nullptr rather than failing.
  if (Table == nullptr || Index >= Table->GetColumns().Count()) return nullptr;
  return Table->GetColumns().GetItem(Index);
}

Variant Get(const TMdsRecord& Row, const TMdsColumn* Column) {
  if (Column == nullptr) return Variant::Null();
  return Row.GetDataC(Column);
}

// Sets a value only when it differs, so an unchanged row tells no view.
void SetIfChanged(TMdsRecord& Row, const TMdsColumn* Column, const Variant& Value) {
  if (Column == nullptr) return;
  const Variant old = Row.GetDataC(Column);
  if (VarEqual(old, Value)) return;
  // VarEqual may tell Empty from Null. This test keeps a change between the two from counting as
  // an edit.
  if (old.IsEmptyOrNull() && Value.IsEmptyOrNull()) return;
  Row.SetDataC(Column, Value);
}

// The record of a table whose first column (the key) equals Code.
TMdsRecord* FindByFirst(TMdsTable* Table, const Variant& Code) {
  if (Table == nullptr || Code.IsEmptyOrNull()) return nullptr;
  // With a primary key, the code is passed to FindKey as the only key value, and an exception
  // counts as not found. Without a key, column 0 is scanned row by row.
  if (!Table->GetPrimaryKey().empty()) {
    try {
      const Variant key[1] = {Code};
      return Table->FindKey(key);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  TMdsColumn* first = ColAt(Table, 0);
  if (first == nullptr) return nullptr;
  for (int i = 0; i < Table->GetRecordCount(); ++i) {
    TMdsRecord* r = Table->GetRecord(i);
    if (VarEqual(r->GetDataC(first), Code)) return r;
  }
  return nullptr;
}

// Appends Values to the first columns of Table (positional).
TMdsRecord* AppendRow(TMdsTable* Table, const std::vector<Variant>& Values) {
  std::unique_ptr<TMdsRecord> row = Table->NewRow();
  // Value i goes to column i. Values past the last column and Empty values are skipped, so those
  // cells keep the new row's defaults, while Null is written.
  for (std::size_t i = 0; i < Values.size(); ++i)
    if (TMdsColumn* c = ColAt(Table, static_cast<int>(i)); c && !Values[i].IsEmpty())
      row->SetDataC(c, Values[i]);
  return Table->Append(std::move(row));
}

void ShowErrorDialog(const std::string& Main, const std::string& Content) {
  TTaskDialog d;
  d.MainInstruction = Main;
  d.Content = Content;
  d.Icon = TTaskDialogIcon::tdiError;
  d.CommonButtons = tcbClose;
  ShowTaskDialog(d);
}

std::string FormatOne(const std::string& Pattern, const char* Default, const std::string& Arg) {
  try {
    return platform::Format(Pattern, {Arg});
  } catch (const std::exception&) {
    // A translated pattern that Format rejects falls back to the built-in pattern with the same
    // argument.
    return platform::Format(Default, {Arg});
  }
}

// The cell of a JSON search row as the search window takes it.
Variant SearchCell(TJsonValue V) {
  // A missing cell gives Empty, which AppendRow and UpdateRow leave unwritten, while JSON null
  // gives Null.
  if (!V.Exists()) return {};
  if (V.IsNull()) return Variant::Null();
  if (auto s = V.String()) return Variant(std::string(*s));
  if (auto b = V.Bool()) return Variant(*b);
  // An integer becomes a Boolean, so 1 gives true and 0 gives false. Other kinds, such as
  // fractional numbers or objects, give Empty.
  if (auto i = V.Int64()) return Variant(*i != 0);
  return {};
}

}  // namespace

int LocationCode(const std::string& Text) {
  if (Text.empty()) return 0;
  // Only the first character counts: "3" and "3x" give 3, while "" and "4" give 0.
  if (Text[0] >= '1' && Text[0] <= '3') return Text[0] - '0';
  return 0;
}

// --- request views -----------------------------------------------------------------------

TWebViewWithMDSTable::TWebViewWithMDSTable(TWebMDSClient* Owner,
                                           const std::vector<std::string>& Params)
    : TBaseWebView(Owner, Params), fMDSClient(Owner) {
  // Every request view loads partially, parses in the main thread and sends no If-Modified-Since.
  TEntityOriginality o = EntityOriginality();
  o.Include(TEntityOriginalityItem::oPartialLoading);
  o.Include(TEntityOriginalityItem::oParsingInMainThread);
  o.Include(TEntityOriginalityItem::oIfModifiedSinceDisabled);
  SetEntityOriginality(o);
}

void TWebViewWithMDSTable::SetTable(TMdsTable* Table) {
  // Column pointers are resolved once. A table that lacks a column leaves its pointer null.
  fTable = Table;
  fLocationColumn = Col(Table, "LOCATION");
  fSearchIDColumn = Col(Table, "SEARCHID");
  fTTSecCodeColumn = Col(Table, "SECCODE");
  fTTShortNameColumn = Col(Table, "SHORTNAME");
  fTTNameColumn = Col(Table, "NAME");
}

std::string TWebViewWithMDSTable::RequestText() const {
  // The text is copied under fRequestGuard, so a concurrent Request never hands back a
  // half-written text.
  std::lock_guard hold(fRequestGuard);
  return fRequest;
}

bool TWebViewWithMDSTable::GetWaitingForResults() {
  // Asks the owner whether any worker thread is still processing this view.
  return Owner()->IterateThreads(TThreadIterationReason::irCheckProcessing, this);
}

bool TWebViewWithMDSTable::CancelPreviousRequest() {
  const bool cancelled = Owner()->CancelJob(this, TRequestMethod::mGet);
  // A cancel that found nothing to cancel still succeeds once no thread is working on the view.
  return cancelled || !GetWaitingForResults();
}

TSearchHandle TWebViewWithMDSTable::Request(const std::string& Text) {
  const std::string text = platform::Trim(Text);
  const bool busy = GetWaitingForResults();
  // A repeat of the running request, compared case-insensitively after trimming, returns the
  // current handle and queues no new download.
  if (busy && platform::UpperCase(RequestText()) == platform::UpperCase(text)) return fRequestID;
  // -1 means the running request could not be stopped, so nothing was queued.
  if (busy && !CancelPreviousRequest()) return -1;
  {
    std::lock_guard hold(fRequestGuard);
    fRequest = CutChars(text, kMaxRequestChars);
  }
  // The handle is raised only after the new text is stored, and the job is queued after that.
  const TSearchHandle id = ++fRequestID;
  fMDSClient->AddDownloadJob("TWebViewWithMDSTable.Request", this, true);
  return id;
}

bool TWebViewWithMDSTable::Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) {
  if (!TBaseWebView::Parse(Doc, Entry)) return false;
  if (!Doc || !Doc->getValid()) return false;
  // The header chunk is built from the first valid document only and is kept for later pages.
  if (!fHeader) {
    fHeader = TStructuredChunk::CreateFromDoc(this, *Doc);
    if (!fHeader) return false;
  }
  if (TqdsURL* url = GetURL(TRequestMethod::mGet)) {
    // Changes to a TqdsURL are made under its class-wide lock, as everywhere in this file.
    TqdsURL::Lock();
    url->SetMeta(false);
    TqdsURL::Unlock();
  }
  // Without a table there is nowhere to put results, so the document is not passed on.
  if (fTable.load() != nullptr) LeadForward(Doc);
  return true;
}

// --- boards of one security --------------------------------------------------------------

TBoardsOfSeccode::TBoardsOfSeccode(TWebMDSClient* Owner, bool Standalone, TSecCodeFinder* Finder)
    : TWebViewWithMDSTable(Owner, {"boards_of_sec"}),
      fSourceProducer(Finder),
      fSingleSec(Variant::Null()),
      fStandalone(Standalone) {
  TEntityOriginality o = EntityOriginality();
  // Board lookups also depend on the interface language.
  o.Include(TEntityOriginalityItem::oLanguageSpecific);
  SetEntityOriginality(o);
}

void TBoardsOfSeccode::SetSingleSec(const Variant& SecCode) {
  fSingleSec = SecCode;
  std::string code;
  // A standalone view takes the value as the code itself. Otherwise the value is a first-column
  // key of the finder's window: the address uses that row's SECCODE, or the key itself when the
  // window has no such column. A key not found in the window leaves the code empty.
  if (fStandalone) {
    code = VarToStr(SecCode);
  } else if (fSourceProducer != nullptr && !SecCode.IsEmptyOrNull()) {
    TMdsTable* window = fSourceProducer->Table();
    if (TMdsRecord* row = FindByFirst(window, SecCode)) {
      TMdsColumn* c = Col(window, "SECCODE");
      code = c ? VarToStr(row->GetDataC(c)) : VarToStr(SecCode);
    }
  }
  std::lock_guard hold(fRequestGuard);
  fAddressCode = code;
}

std::string TBoardsOfSeccode::AddressCode() const {
  std::lock_guard hold(fRequestGuard);
  return fAddressCode;
}

TqdsURL* TBoardsOfSeccode::InitUrl(TRequestMethod Method) {
  const std::string code = AddressCode();
  // With no code there is no URL, so no request goes out.
  if (code.empty()) return nullptr;
  TqdsURL* url = TWebViewWithMDSTable::InitUrl(Method);
  if (url == nullptr) return nullptr;
  TqdsURL::Lock();
  url->SetCtrl(ctrlSecurities, code);
  TqdsURL::Unlock();
  return url;
}

bool TBoardsOfSeccode::CancelPreviousRequest() {
  const bool ok = TWebViewWithMDSTable::CancelPreviousRequest();
  // fCrushed is reset only when the cancel succeeded, and under the view's own lock.
  if (ok) {
    const platform::ScopedLock hold(*this);
    PropsByMethod(TRequestMethod::mGet).fCrushed = false;
  }
  // The code is cleared either way, so a download without a fresh SetSingleSec builds no URL.
  SetSingleSec(Variant::Null());
  return ok;
}

void TBoardsOfSeccode::LeadForward(const IDocKeeperPtr& Doc) {
  if (State().Contains(TWebEntityState::wesDestroying)) return;
  // The client later matches the document's sender against the view found by p.Sender and drops
  // any document whose sender differs.
  Doc->setSender(this);
  TMessagePayload p;
  p.Doc = Doc;
  p.Sender = Id();
  fMDSClient->PostPayload(TQDSMessageParam::mpBoardLookupCame, std::move(p));
}

void TBoardsOfSeccode::FeedTable(const IDocKeeperPtr& Doc) {
  TMdsTable* results = Table();
  if (!Doc || results == nullptr || fSourceProducer == nullptr) return;
  const TJsonValue cols = Doc->getBlock0Cols();
  // A position stays -1 when its column is missing, and cell then returns an empty value for it.
  int market = -1, board = -1, sec = -1, decimals = -1, traded = -1;
  for (std::size_t i = 0; i < cols.Size(); ++i) {
    const std::string name = platform::LowerCase(cols[i].AsText());
    const int at = static_cast<int>(i);
    if (name == "market_id") market = at;
    if (name == "boardid") board = at;
    if (name == "secid") sec = at;
    if (name == "decimals") decimals = at;
    if (name == "is_traded") traded = at;
  }
  // Recorded before the rows are walked, because the callback below runs only for a document that
  // described columns.
  const bool hasColumns = cols.Size() > 0;
  const TJsonValue rows = Doc->getBlock0Rows();
  {
    // The results table stays frozen while AddSec adds rows for this document.
    TMdsTable::TFreezeGuard freeze(*results);
    for (std::size_t r = 0; r < rows.Size(); ++r) {
      const TJsonValue row = rows[r];
      auto cell = [&](int i) { return i < 0 ? TJsonValue() : row[static_cast<std::size_t>(i)]; };
      const std::optional<std::int64_t> id = cell(market).Int64();
      if (!id) continue;
      TQDSMarket m;
      bool known = false;
      // The market must be known in the loaded structure. The structure stays locked only for the
      // lookup, and ScopeExit unlocks it even on an exception. Rows with unknown markets are
      // skipped.
      if (TStructureWebView* s = fMDSClient->LockStructure()) {
        const platform::ScopeExit unlock([&] { fMDSClient->UnlockStructure(); });
        if (const TStructuredChunk* markets = s->Data().Markets()) {
          if (auto found = markets->Find("market_id", TQDSVariant(*id))) {
            known = true;
            m.Id = *id;
            m.Name = markets->Value(*found, markets->FindColumn("market_name"));
          }
        }
      }
      if (!known) continue;
      const std::string boardId(cell(board).String().value_or(""));
      const std::string code(cell(sec).String().value_or(""));
      if (code.empty()) continue;
      // Decimals default to 4 when absent.
      const std::int64_t dec = cell(decimals).Int64().value_or(4);
      const TJsonValue t = cell(traded);
      // A Boolean cell decides. Otherwise a non-zero integer means traded, and anything else means
      // not traded.
      const bool isTraded = t.Bool().value_or(t.Int64().value_or(0) != 0);
      // FromMDS is false, so any result row created gets the web source's location mark.
      fSourceProducer->AddSec(SecKeyOf(m, boardId, code), Variant(static_cast<long long>(dec)),
                              isTraded, false);
    }
  }
  // The callback reports whether the document had any rows, even if every row was skipped above.
  if (hasColumns && fOnBoardsResolved) fOnBoardsResolved(this, rows.Size() > 0);
}

// --- the finder --------------------------------------------------------------------------

TSecCodeFinder::TSecCodeFinder(TWebMDSClient* Owner, TMdsStore* Store)
    : TWebViewWithMDSTable(Owner, {"finder"}), fStore(Store) {
  TEntityOriginality o = EntityOriginality();
  o.Include(TEntityOriginalityItem::oLanguageSpecific);
  SetEntityOriginality(o);
  // Latin languages use the short name as the display-name column, and other languages use
  // SECNAME. AddSecUniq reads names from this column.
  fSecNameColumnName = IsLatinLanguage(Translator().Language()) ? "SHORTNAME" : "SECNAME";
  if (Store == nullptr) return;
  fSecTable = Store->Find("SECURITIES");
  fFinalSearchResTable = Store->Find("SYS_SEARCHRESULTS");
  fBoardTable = Store->Find("BOARDS");
  fCodeColumn = Col(fSecTable, "SECCODE");
  fNameColumn = Col(fSecTable, "NAME");
  // When SECURITIES has no NAME column, the short name serves in its place.
  if (fNameColumn == nullptr) fNameColumn = Col(fSecTable, "SHORTNAME");
  fGosRegColumn = Col(fSecTable, "REGNUMBER");
  fISINColumn = Col(fSecTable, "ISIN");
  fDecimalsColumn = Col(fSecTable, "DECIMALS");
  fSecBoardColumn = Col(fSecTable, "SECBOARD");
  fSecShortNameColumn = Col(fSecTable, "SHORTNAME");
  fSecSecNameColumn = Col(fSecTable, "SECNAME");
  fExternalColumn = Col(fSecTable, "SYS_EXTERNALSECURITY");
  fMdsBoardsMarketColumn = Col(fBoardTable, "SYS_MARKETID");
  // When BOARDS carries SYS_MARKETID, the search results get a hidden column of that name, so
  // AddResultRow can copy a board's market id into it.
  if (fFinalSearchResTable != nullptr && fMdsBoardsMarketColumn != nullptr) {
    fExtBoardsMarketColumn = Col(fFinalSearchResTable, "SYS_MARKETID");
    if (fExtBoardsMarketColumn == nullptr) {
      fExtBoardsMarketColumn = fFinalSearchResTable->GetColumns().Add("SYS_MARKETID", mtcString, 4);
      fExtBoardsMarketColumn->SetVisible(false);
    }
  }
  if (fSecTable != nullptr && fCodeColumn != nullptr) {
    // The search asks by code alone, which need not lead the table's key.
    fSecByCode = std::make_unique<TMdsView>(fSecTable);
    fSecByCode->SetOrderBy("SECCODE");
    fSecByCode->Open();
  }
}

void TSecCodeFinder::BeforeDestruction() {
  // The view over SECURITIES is dropped before the base tears the entity down.
  fSecByCode.reset();
  TWebViewWithMDSTable::BeforeDestruction();
}

bool TSecCodeFinder::ValidRequest(const std::string& Text) {
  const std::string t = platform::Trim(Text);
  std::size_t chars = 0;
  // Code points are counted, not bytes: "ab" is refused, while "abc" and a three-letter Cyrillic
  // word pass.
  for (unsigned char c : t)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars > 2;
}

TSearchHandle TSecCodeFinder::Request(const std::string& Text) {
  // A new search starts from an empty window and from the first page.
  if (TMdsTable* window = Table()) window->Clear();
  fStart = 0;
  return TWebViewWithMDSTable::Request(Text);
}

bool TSecCodeFinder::CancelPreviousRequest() {
  const bool mine = TWebViewWithMDSTable::CancelPreviousRequest();
  // The boards view is cancelled even when this view's cancel failed. The result is true only when
  // both succeed, and a missing boards view counts as success.
  const bool boards = fBoardsOfSeccode == nullptr || fBoardsOfSeccode->CancelPreviousRequest();
  return mine && boards;
}

TqdsURL* TSecCodeFinder::InitUrl(TRequestMethod Method) {
  TqdsURL* url = TWebViewWithMDSTable::InitUrl(Method);
  if (url == nullptr) return nullptr;
  const std::string text = platform::Trim(RequestText());
  std::string q;
  // Every byte, letters included, becomes %XX in upper-case hex. For example, "ab" gives "%61%62",
  // and a two-byte UTF-8 character gives two triples. buf holds the three characters plus the NUL.
  q.reserve(text.size() * 3);
  char buf[4];
  for (unsigned char c : text) {
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    q += buf;
  }
  TqdsURL::Lock();
  url->SetParam("q", q);
  TqdsURL::Unlock();
  return url;
}

void TSecCodeFinder::LeadForward(const IDocKeeperPtr& Doc) {
  // No sender is set. The main thread feeds the finder that GetSecCodeFinder returns.
  TMessagePayload p;
  p.Doc = Doc;
  fMDSClient->PostPayload(TQDSMessageParam::mpSearchDataCame, std::move(p));
}

std::vector<TMdsRecord*> TSecCodeFinder::SecuritiesOfCode(const std::string& Code) const {
  std::vector<TMdsRecord*> out;
  if (!fSecByCode || fCodeColumn == nullptr) return out;
  const Variant key[1] = {Variant(Code)};
  // The walk starts at the index Find returns in the SECCODE-ordered view and moves forward while
  // codes match, since equal codes sit together. An index of -1 gives an empty list.
  int i = fSecByCode->Find(key, "SECCODE");
  if (i < 0) return out;
  const auto records = fSecByCode->GetRecords();
  for (const int n = records.Count(); i < n; ++i) {
    TMdsRecord* r = records.Item(i);
    if (VarToStr(r->GetDataC(fCodeColumn)) != Code) break;
    out.push_back(r);
  }
  return out;
}

void TSecCodeFinder::FeedTable(const IDocKeeperPtr& Doc) {
  if (!Doc) return;
  enum { iSecId, iShortName, iName, iGosReg, iISIN, iTraded, iCount };
  // The search columns are matched by lower-case name, and at[k] stays -1 for a column the
  // document lacks.
  static const char* const names[iCount] = {"secid",  "shortname", "name",
                                            "gosreg", "isin",      "is_traded"};
  int at[iCount] = {-1, -1, -1, -1, -1, -1};
  bool any = false;
  const TJsonValue cols = Doc->getBlock0Cols();
  for (std::size_t i = 0; i < cols.Size(); ++i) {
    std::string name = platform::LowerCase(cols[i].AsText());
    // "regnumber" is treated as another name for the gosreg column.
    if (name == "regnumber") name = "gosreg";
    for (int k = 0; k < iCount; ++k)
      if (name == names[k]) {
        at[k] = static_cast<int>(i);
        any = true;
      }
  }
  // A document with none of these columns adds nothing.
  if (!any) return;
  TMdsTable* window = Table();
  TMdsTable* uniq = fMDSClient->ExtSecUnique();
  std::optional<TMdsTable::TFreezeGuard> freeze;
  // The window is optional here, so its freeze is taken only when the window exists.
  if (window != nullptr) freeze.emplace(*window);
  const TJsonValue rows = Doc->getBlock0Rows();
  for (std::size_t r = 0; r < rows.Size(); ++r) {
    const TJsonValue row = rows[r];
    Variant v[iCount];
    for (int k = 0; k < iCount; ++k)
      if (at[k] >= 0) v[k] = SearchCell(row[static_cast<std::size_t>(at[k])]);
    // A row without a code names nothing the tables could key.
    if (VarToStr(v[iSecId]).empty()) continue;
    if (uniq != nullptr) {
      if (TMdsRecord* u = FindByFirst(uniq, v[iSecId])) {
        TMdsColumn* shortCol = ColAt(uniq, 1);
        // An existing name row is rewritten only when its short name text differs, and then both
        // names change inside one Edit/Post. Empty values are stored as Null.
        if (shortCol && VarToStr(u->GetDataC(shortCol)) != VarToStr(v[iShortName])) {
          u->Edit();
          u->SetDataC(shortCol, v[iShortName].IsEmpty() ? Variant::Null() : v[iShortName]);
          if (TMdsColumn* nameCol = ColAt(uniq, 2))
            u->SetDataC(nameCol, v[iName].IsEmpty() ? Variant::Null() : v[iName]);
          u->Post();
        }
      } else {
        std::vector<Variant> values{v[iSecId], v[iShortName], v[iName]};
        // New codes go through ValidSecuniqRecord before being appended.
        if (ValidSecuniqRecord(values)) AppendRow(uniq, values);
      }
    }
    // Only a Boolean or an integer says "traded"; anything else does not.
    const bool traded = v[iTraded].Kind() == TVarKind::Boolean && v[iTraded].BooleanValue();
    // Values are passed in UpdateRow's own order, with ISIN before GosReg.
    UpdateRow(v[iSecId], v[iShortName], traded, v[iISIN], v[iGosReg], v[iName]);
  }
}

void TSecCodeFinder::UpdateRow(const Variant& Sec, const Variant& ShortName, bool IsTraded,
                               const Variant& ISIN, const Variant& GosReg, const Variant& Name) {
  TMdsTable* window = Table();
  // The first arrival wins: a code already in the window is left as it is, not updated.
  if (window == nullptr || FindByFirst(window, Sec) != nullptr) return;
  std::unique_ptr<TMdsRecord> row = window->NewRow();
  auto set = [&](const char* Column, const Variant& V) {
    // Empty values and columns the window lacks are skipped.
    if (TMdsColumn* c = Col(window, Column); c && !V.IsEmpty()) row->SetDataC(c, V);
  };
  set("SECCODE", Sec);
  set("SHORTNAME", ShortName);
  set("NAME", Name);
  set("GOSREG", GosReg);
  set("ISIN", ISIN);
  set("IS_TRADED", Variant(IsTraded));
  window->Append(std::move(row));
}

void TSecCodeFinder::AddSecUniq(const TMdsRecord& Row) {
  TMdsTable* uniq = fMDSClient->ExtSecUnique();
  if (uniq == nullptr) return;
  TMdsTable* from = Row.GetTable();
  const bool isSec = from != nullptr && from == fSecTable;
  // A row of SECURITIES uses the finder's resolved code column. A row of any other table uses its
  // SECCODE column.
  const Variant code = isSec ? Get(Row, fCodeColumn) : Get(Row, Col(from, "SECCODE"));
  // Rows without a code are skipped, and so are codes already in the name table, so the first
  // names stored stay.
  if (VarToStr(code).empty() || FindByFirst(uniq, code) != nullptr) return;
  AppendRow(uniq,
            {code, Get(Row, Col(from, "SHORTNAME")), Get(Row, Col(from, fSecNameColumnName))});
}

void TSecCodeFinder::AddFoundInMDS(const TMdsRecord& Row) {
  AddSecUniq(Row);
  // Only rows of SECURITIES go on to the results, while AddSecUniq above ran for rows of any
  // table.
  if (Row.GetTable() != fSecTable || fSecTable == nullptr) return;
  const Variant board = Get(Row, fSecBoardColumn);
  const Variant code = Get(Row, fCodeColumn);
  const Variant name = Get(Row, fNameColumn);
  const Variant gosreg = Get(Row, fGosRegColumn);
  const Variant isin = Get(Row, fISINColumn);
  // The market stays unresolved unless the row's board resolves to one.
  TQDSMarket market = TQDSMarket::Unresolved();
  TQDSMarket found;
  if (fMDSClient->ResolveMarketByBoard(ToQDS(board), found) == TResolvingResult::rResolved)
    market = found;
  // FromMDS is true, which gives the terminal location mark and marks the security as traded.
  AddSec(SecKeyOf(market, ToQDS(board), ToQDS(code)), Get(Row, fDecimalsColumn), true, true);
  UpdateRow(code, Get(Row, fSecShortNameColumn), true, isin, gosreg, name);
}

std::string TSecCodeFinder::ResultName(const TSecKeyRecord& Record) {
  const std::string code = VarToStr(Record.SecCode);
  // Sources are tried in order: the long name in the name table, then the description's NAME, then
  // SECNAME from SECURITIES, and finally the code itself.
  if (TMdsRecord* u = FindByFirst(fMDSClient->ExtSecUnique(), Variant(code))) {
    if (TMdsColumn* c = ColAt(fMDSClient->ExtSecUnique(), 2)) {
      const std::string name = VarToStr(u->GetDataC(c));
      if (!name.empty()) return name;
    }
  }
  if (TSecKey* key = fMDSClient->KeyExists(Record)) {
    if (auto* info = dynamic_cast<TSecInfo*>(key->GetSecInfo("Finding sec name"))) {
      const TWebEntityStates s = info->State();
      // A description view's name is trusted only once it has been loaded from cache or
      // downloaded.
      if (s.Contains(TWebEntityState::wesLoadedFromCache) ||
          s.Contains(TWebEntityState::wesDownloaded)) {
        const std::string name = VarToStr(info->GetValue("NAME"));
        if (!name.empty()) return name;
      }
    }
  }
  if (fSecTable != nullptr && !fSecTable->GetPrimaryKey().empty() && fSecSecNameColumn) {
    try {
      // The key is given as board, then code. A FindKey failure falls through to the code.
      const Variant key[2] = {Variant(VarToStr(Record.SecBoard)), Variant(code)};
      if (TMdsRecord* r = fSecTable->FindKey(key)) {
        const std::string name = VarToStr(r->GetDataC(fSecSecNameColumn));
        if (!name.empty()) return name;
      }
    } catch (const std::exception&) {
    }
  }
  return code;
}

void TSecCodeFinder::AddSec(const TSecKeyRecord& Record, const Variant& Decimals, bool IsTraded,
                            bool FromMDS) {
  if (TSecKey* key = fMDSClient->KeyExists(Record)) {
    const std::string d = VarToStr(Decimals);
    // Decimals are applied to an existing key only when their text is non-empty. A value that does
    // not convert is ignored.
    if (!d.empty()) {
      try {
        key->SetDecimals(static_cast<int>(Decimals.AsInt64()));
      } catch (const std::exception&) {
      }
    }
  }
  if (fFinalSearchResTable == nullptr) return;
  const std::string code = VarToStr(Record.SecCode);
  AddResultRow(Record, code, Decimals, IsTraded, FromMDS);
  // The two spellings of the basket code mirror each other, so a result for either one also gets a
  // row under the other.
  if (code == "USDEUR_BKT")
    AddResultRow(Record, "USDEURBASKET", Decimals, IsTraded, FromMDS);
  else if (code == "USDEURBASKET")
    AddResultRow(Record, "USDEUR_BKT", Decimals, IsTraded, FromMDS);
}

void TSecCodeFinder::AddResultRow(const TSecKeyRecord& Record, const std::string& Code,
                                  const Variant& Decimals, bool IsTraded, bool FromMDS) {
  TMdsTable* t = fFinalSearchResTable;
  const Variant market(CatMarket(Record.Market));
  const Variant board(VarToStr(Record.SecBoard));
  const Variant code(Code);
  TMdsColumn* location = Col(t, "LOCATION");
  TMdsColumn* searchId = Col(t, "SEARCHID");
  TMdsColumn* traded = Col(t, "IS_TRADED");
  const Variant key[3] = {market, board, code};
  TMdsRecord* row = nullptr;
  // When the key is exactly QDSMARKET,SECBOARD,SECCODE (in any letter case), FindKey is used.
  // Otherwise the default view is searched on the same fields.
  if (platform::SameText(t->GetPrimaryKey(), "QDSMARKET,SECBOARD,SECCODE")) {
    try {
      row = t->FindKey(key);
    } catch (const std::exception&) {
      row = nullptr;
    }
  } else {
    TMdsView* v = t->GetDefaultView();
    const int i = v->Find(key, "QDSMARKET,SECBOARD,SECCODE");
    if (i >= 0) row = v->GetRecords().Item(i);
  }
  const int mine = FromMDS ? slTerminal : slQDS;
  if (row == nullptr) {
    // The name is looked up under the row's own code, which differs from Record's for the mirrored
    // basket spelling.
    TSecKeyRecord named = Record;
    named.SecCode = Code;
    std::unique_ptr<TMdsRecord> r = t->NewRow();
    auto set = [&](TMdsColumn* c, const Variant& V) {
      if (c != nullptr && !V.IsEmpty()) r->SetDataC(c, V);
    };
    set(Col(t, "QDSMARKET"), market);
    set(Col(t, "SECBOARD"), board);
    set(Col(t, "SECCODE"), code);
    set(searchId, Variant(static_cast<long long>(RequestID())));
    set(location, Variant(std::to_string(mine)));
    set(Col(t, "NAME"), Variant(ResultName(named)));
    set(Col(t, "DECIMALS"), Decimals.IsEmpty() ? Variant::Null() : Decimals);
    set(traded, Variant(IsTraded));
    // Rows found in the terminal copy their board's SYS_MARKETID from BOARDS. The lookup uses
    // FindKey when BOARDID is the key, and a row scan otherwise.
    if (FromMDS && fMdsBoardsMarketColumn != nullptr && fExtBoardsMarketColumn != nullptr) {
      const Variant b[1] = {board};
      TMdsRecord* boardRow = nullptr;
      if (platform::SameText(fBoardTable->GetPrimaryKey(), "BOARDID")) {
        try {
          boardRow = fBoardTable->FindKey(b);
        } catch (const std::exception&) {
        }
      } else if (TMdsColumn* id = Col(fBoardTable, "BOARDID")) {
        for (int i = 0; i < fBoardTable->GetRecordCount() && !boardRow; ++i)
          if (VarEqual(fBoardTable->GetRecord(i)->GetDataC(id), board))
            boardRow = fBoardTable->GetRecord(i);
      }
      if (boardRow != nullptr)
        set(fExtBoardsMarketColumn, boardRow->GetDataC(fMdsBoardsMarketColumn));
    }
    t->Append(std::move(r));
    return;
  }
  // For an existing row, the stored mark and this source's mark are combined with bitwise OR, so a
  // mark already present is kept.
  const int old = location ? LocationCode(VarToStr(row->GetDataC(location))) : 0;
  row->Edit();
  try {
    if (location) row->SetDataC(location, Variant(std::to_string(old | mine)));
    if (searchId) row->SetDataC(searchId, Variant(static_cast<long long>(RequestID())));
    // Only the terminal's own data may overwrite the traded flag of an existing row.
    if (FromMDS && traded) row->SetDataC(traded, Variant(IsTraded));
    row->Post();
  } catch (...) {
    // Any failure cancels the edit, so the row is not left in edit state, and the exception then
    // goes on.
    row->Cancel();
    throw;
  }
}

void TSecCodeFinder::UpdateFinals(const std::string& OldName, const std::string& NewName) {
  TMdsTable* t = fFinalSearchResTable;
  TMdsColumn* name = Col(t, "NAME");
  // Nothing happens without a NAME column or when the names are equal.
  if (name == nullptr || OldName == NewName) return;
  TMdsTable::TFreezeGuard freeze(*t);
  const std::vector<TMdsRecord*> rows =
      t->SelectA([&](const TMdsRecord& r) { return VarToStr(r.GetDataC(name)) == OldName; });
  for (TMdsRecord* r : rows) r->SetDataC(name, Variant(NewName));
}

void TSecCodeFinder::ResolveBoardsForSingleSecCode(const Variant& SecCode, bool SkipMDS,
                                                   TBoardsOfSeccode::TOnBoardsResolved OnDone) {
  if (fBoardsOfSeccode != nullptr) {
    // A reused view has its pending request cancelled first, which also clears its code, before
    // the callback and the code are replaced.
    fBoardsOfSeccode->CancelPreviousRequest();
  } else {
    // The view joins the client's entity list when it is made.
    fBoardsOfSeccode = new TBoardsOfSeccode(fMDSClient, false, this);
    // Its lookups land in the final search results table.
    fBoardsOfSeccode->SetTable(fFinalSearchResTable);
  }
  fBoardsOfSeccode->fOnBoardsResolved = std::move(OnDone);
  fBoardsOfSeccode->SetSingleSec(SecCode);
  if (!SkipMDS) {
    // A terminal search is allocated for each call and deletes itself inside Search.
    auto* search = new TMDSSearch(this, -1, RequestID(), VarToStr(SecCode));
    search->Search(this);
  }
  // A download is queued only when online and when SetSingleSec resolved a code.
  if (fMDSClient->GetOnline(true) && !fBoardsOfSeccode->AddressCode().empty())
    fMDSClient->AddDownloadJob("TSecCodeFinder.ResolveBoardsForSingleSecCode", fBoardsOfSeccode,
                               true);
}

// --- the terminal search -----------------------------------------------------------------

TMDSSearch::TMDSSearch(TSecCodeFinder* Finder, int SecRowIndex, TSearchHandle RequestID,
                       std::string SecCode)
    : fSecCodeFinder(Finder),
      fSecCode(std::move(SecCode)),
      fRequestID(RequestID),
      fSecRowIndex(SecRowIndex),
      fSingleSearch(SecRowIndex < 0) {}

void TMDSSearch::Search(TSecCodeFinder* Finder) {
  // The object takes ownership of itself, so every return path deletes it. It must therefore come
  // from new, and Search may be called only once.
  const std::unique_ptr<TMDSSearch> self(this);
  // A search made for another finder, or for an older request, does nothing.
  if (Finder == nullptr || Finder != fSecCodeFinder || Finder->RequestID() != fRequestID) return;
  if (fSecCode.empty() || Finder->FinalSearchResTable() == nullptr) return;
  TMdsTable::TFreezeGuard freeze(*Finder->FinalSearchResTable());
  TMdsTable* sec = Finder->SecTable();
  TMdsColumn* external = Col(sec, "SYS_EXTERNALSECURITY");
  TMdsColumn* board = Col(sec, "SECBOARD");
  TMdsColumn* decimals = Col(sec, "DECIMALS");
  for (TMdsRecord* row : Finder->SecuritiesOfCode(fSecCode)) {
    // Rows marked as external securities are passed over.
    if (external != nullptr && !row->GetIsNullC(external)) continue;
    Finder->AddFoundInMDS(*row);
    const TQDSVariant b = ToQDS(Get(*row, board));
    TQDSMarket market = TQDSMarket::Unresolved();
    TQDSMarket found;
    if (Finder->MDSClient()->ResolveMarketByBoard(b, found) == TResolvingResult::rResolved)
      market = found;
    // This second AddSec normally finds the result row that AddFoundInMDS has just added and only
    // refreshes it.
    Finder->AddSec(SecKeyOf(market, b, fSecCode), Get(*row, decimals), true, true);
  }
}

// --- keys ----------------------------------------------------------------------------------

void TMDSSecKey::RequestData(TSecKeyState State) {
  // The base first: the key takes its new state before its description view
  // is asked for, so the view is made for the key as it now is.
  TSecKey::RequestData(State);
  auto* client = dynamic_cast<TWebMDSClient*>(fOwner);
  // Decimals are looked up only when the owner is an MDS client that is ready.
  if (client != nullptr && client->GetReady()) {
    int decimals = -1;
    bool found = false;
    try {
      TSecCodeFinder* finder = client->GetSecCodeFinder();
      TMdsColumn* dec = Col(finder->SecTable(), "DECIMALS");
      auto take = [&](TMdsRecord* r, TMdsColumn* c) {
        if (r == nullptr || c == nullptr) return;
        const Variant v = r->GetDataC(c);
        // A null count of decimals is no count: the description decides.
        if (v.IsEmptyOrNull()) return;
        decimals = static_cast<int>(v.AsInt64());
        found = true;
      };
      switch (State) {
        case TSecKeyState::sksSKey: {
          const auto rows = finder->SecuritiesOfCode(fSecCode);
          // A key that has only a code takes the decimals of the first SECURITIES row with that
          // code.
          if (!rows.empty()) take(rows.front(), dec);
          break;
        }
        case TSecKeyState::sksBSKey:
          // A board-and-code key is found through the SECURITIES primary key, in board-then-code
          // order.
          if (TMdsTable* sec = finder->SecTable(); sec && !sec->GetPrimaryKey().empty()) {
            const Variant key[2] = {Variant(fSecBoard), Variant(fSecCode)};
            take(sec->FindKey(key), dec);
          }
          break;
        case TSecKeyState::sksMBSKey:
          // A key with market, board and code is found in the final search results.
          if (TMdsTable* res = finder->FinalSearchResTable()) {
            const Variant key[3] = {Variant(CatMarket(fMarket)), Variant(fSecBoard),
                                    Variant(fSecCode)};
            TMdsView* v = res->GetDefaultView();
            const int i = v->Find(key, "QDSMARKET,SECBOARD,SECCODE");
            if (i >= 0) take(v->GetRecords().Item(i), Col(res, "DECIMALS"));
          }
          break;
        default:
          break;
      }
      // The description view is the fallback. It is asked without a board for a code-only key, and
      // with a market only for a full key. A negative answer means no count.
      if (!found && State != TSecKeyState::sksCorrupt) {
        if (auto* info = dynamic_cast<TSecInfo*>(GetSecInfo(CreationReason()))) {
          const std::string board = State == TSecKeyState::sksSKey ? std::string() : fSecBoard;
          const std::string market =
              State == TSecKeyState::sksMBSKey ? VarToStr(fMarket.Id) : std::string();
          const int d = info->GetDecimals(board, market);
          if (d >= 0) {
            decimals = d;
            found = true;
          }
        }
      }
    } catch (const std::exception&) {
      // Any failure leaves the key's decimals as they were.
      found = false;
    }
    if (found) SetDecimals(decimals);
  }
}

// --- the client ----------------------------------------------------------------------------

namespace {
std::unique_ptr<TWebClient> MakeMDSClient(platform::WindowHandle MainFormHandle, bool WithoutCache,
                                          TTimeRoutine TimeRoutine, TMdsStore* Store) {
  return std::make_unique<TWebMDSClient>(MainFormHandle, WithoutCache, TimeRoutine, Store);
}
TSecKeyPtr MakeMDSSecKey(TWebClient* Owner, IQDSKeyOwner* User, int Decimals, TSecKeyState State,
                         const TQDSMarket& Market, const std::string& Board,
                         const std::string& Code) {
  return std::make_shared<TMDSSecKey>(Owner, User, Decimals, State, Market, Board, Code);
}
// The library's start makes these the classes the terminal gets.
const bool gRegistered = [] {
  WebClientClass = &MakeMDSClient;
  SecKeyClass = &MakeMDSSecKey;
  return true;
}();
}  // namespace

TWebMDSClient::TWebMDSClient(platform::WindowHandle MainFormHandle, bool WithoutCache,
                             TTimeRoutine TimeRoutine, TMdsStore* Store)
    : TVisualWebClient(MainFormHandle, WithoutCache), fStore(Store), fTimeRoutine(TimeRoutine) {
  (void)gRegistered;
  // ReleaseMessageFromMainThread drops the stored payload for any message kind in these two sets,
  // and for mpNoSec.
  fMessagesIfc = {TQDSMessageParam::mpSearchDataCame, TQDSMessageParam::mpNotTradedCame,
                  TQDSMessageParam::mpBoardLookupCame, TQDSMessageParam::mpPrepareSecHist,
                  TQDSMessageParam::mpFieldsDataCame};
  fMessagesObj = {TQDSMessageParam::mpSecHistDataCame};
}

TWebMDSClient::~TWebMDSClient() {
  // The history tables outlive the client; the next client counts afresh.
  ResetHistoryRowCount();
}

TMdsStore* TWebMDSClient::DynaStore() {
  // The history store is fetched on first use and kept.
  if (fDynaStore == nullptr) fDynaStore = HistoryDynaStore();
  return fDynaStore;
}

TBaseSecHistory* TWebMDSClient::GetSecHist(TSecKey* Key, IQDSEventListener* Listener) {
  // Each history getter passes the client itself to the matching function in hist.
  return hist::GetSecHist(*this, Key, Listener);
}
TBaseSecHistory* TWebMDSClient::GetTradesHist(TSecKey* Key, IQDSEventListener* Listener) {
  return hist::GetTradesHist(*this, Key, Listener);
}
TSecFields* TWebMDSClient::GetSecFields(TSecKey* Key, IQDSEventListener* Listener) {
  return hist::GetSecFields(*this, Key, Listener);
}
TSecFields* TWebMDSClient::GetTradesFields(TSecKey* Key, IQDSEventListener* Listener) {
  return hist::GetTradesFields(*this, Key, Listener);
}
TMDSTableKeyedView* TWebMDSClient::GetNotTradedSecs(TSecKey* Key, IQDSEventListener* Listener) {
  return hist::GetNotTradedSecs(*this, Key, Listener);
}
TBaseSecHistory* TWebMDSClient::GetSecHistByDate(TSecKey* Key, IQDSEventListener* Listener,
                                                 double Date) {
  return hist::GetSecHistByDate(*this, Key, Listener, Date);
}
TBaseSecHistory* TWebMDSClient::GetHistTradesByDate(TSecKey* Key, IQDSEventListener* Listener,
                                                    double Date) {
  return hist::GetHistTradesByDate(*this, Key, Listener, Date);
}

std::string TWebMDSClient::ExtSecUniqueKey() {
  // The language is part of the key, so each interface language has its own cached name table.
  return "SYS_EXTSECUNIQ" + UrlLanguageParam.Get();
}

void TWebMDSClient::Startup() {
  // The base starts first. The boards table is then built from the local BOARDS alone, because no
  // structure is loaded yet, and then both cached tables are read.
  TVisualWebClient::Startup();
  PlaceBoardsToMDS(nullptr);
  SetSearchRes(fStore ? fStore->Find("SYS_SEARCHRESULTS") : nullptr);
  SetExtSecUnique(fStore ? fStore->Find("SYS_EXTSECUNIQ") : nullptr);
}

void TWebMDSClient::SetSearchRes(TMdsTable* Table) {
  if (Table == nullptr || !GetReady()) return;
  // Nothing is loaded unless the client is ready and the cache holds a valid stream.
  std::unique_ptr<TCacheStream> stream =
      FileStream("SYS_SEARCHRESULTS", TCacheStreamMode::Read, false, kSearchResTTL);
  if (!stream || !stream->Valid()) return;
  Table->SetOptions(mtoLoadByName);
  fMarketColumn = Col(Table, "QDSMARKET");
  try {
    std::istringstream in(stream->TakeData());
    Table->LoadFromStream(in, [this](const TMdsRecord& r) {
      // The predicate returns false for rows whose QDSMARKET reads "MDS", and true when the column
      // is missing.
      return fMarketColumn == nullptr || VarToStr(r.GetDataC(fMarketColumn)) != "MDS";
    });
  } catch (const std::exception&) {
    // A damaged cache leaves an empty table rather than a partial one.
    Table->Clear();
  }
}

void TWebMDSClient::SetExtSecUnique(TMdsTable* Table) {
  // The table is kept even when nothing is loaded into it, because search results and lookups use
  // it.
  fExtSecUnique = Table;
  if (Table == nullptr || !GetReady()) return;
  std::unique_ptr<TCacheStream> stream =
      FileStream(ExtSecUniqueKey(), TCacheStreamMode::Read, false, kExtSecUniqTTL);
  if (!stream || !stream->Valid()) return;
  Table->SetOptions(mtoLoadByName);
  try {
    std::istringstream in(stream->TakeData());
    Table->LoadFromStream(in);
  } catch (const std::exception&) {
    Table->Clear();
  }
}

void TWebMDSClient::SaveExtSecUnique() {
  if (fExtSecUnique == nullptr || !GetReady()) return;
  bool caching = false;
  {
    // The caching setting is read under the configuration's lock.
    const platform::ScopedLock hold(LastConfig());
    caching = LastConfig().Caching();
  }
  if (!caching) return;
  try {
    std::ostringstream out;
    // The table is serialized before the cache stream is created, so a failing save creates no
    // stream.
    fExtSecUnique->SaveToStream(out, true);
    const std::string bytes = out.str();
    std::unique_ptr<TCacheStream> stream =
        FileStream(ExtSecUniqueKey(), TCacheStreamMode::Create, false, kExtSecUniqTTL);
    if (!stream || !stream->Valid()) return;
    stream->Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    stream->Close();
  } catch (const std::exception&) {
    // A lost save costs a reload of names, nothing more.
  }
}

void TWebMDSClient::FreeFinder() {
  // The exchange makes a second call find null and do nothing. The boards view is detached from
  // the finder and freed before the finder.
  TSecCodeFinder* finder = fSecCodeFinder.exchange(nullptr);
  if (finder == nullptr) return;
  if (TBoardsOfSeccode* boards = std::exchange(finder->fBoardsOfSeccode, nullptr))
    TWebEntity::Free(boards);
  TWebEntity::Free(finder);
}

void TWebMDSClient::Shutdown() {
  // Saved here: after the base's shutdown the client is no longer ready and
  // the cache manager is on its way out.
  SaveExtSecUnique();
  FreeFinder();
  // The table is emptied only after it has been saved.
  if (fExtSecUnique != nullptr) fExtSecUnique->Clear();
  TVisualWebClient::Shutdown();
}

void TWebMDSClient::Terminate() {
  FreeFinder();
  TVisualWebClient::Terminate();
}

void TWebMDSClient::FreeEntities() {
  FreeFinder();
  TVisualWebClient::FreeEntities();
}

void TWebMDSClient::RestartCompleted() {
  // The finder hears of the restart before the base does.
  if (TSecCodeFinder* finder = fSecCodeFinder.load()) finder->AfterRestart();
  TVisualWebClient::RestartCompleted();
}

void TWebMDSClient::SetHostAppVersion(const std::string& Version) {
  TVisualWebClient::SetHostAppVersion(Version);
  // The third dot splits the version: "a.b.c.d" becomes "a.b.c (build d)". A version with fewer
  // than three dots is kept as it is, and later dots stay in the build part.
  std::size_t dots = 0, third = std::string::npos;
  for (std::size_t i = 0; i < Version.size(); ++i)
    if (Version[i] == '.' && ++dots == 3) {
      third = i;
      break;
    }
  const std::string v = third == std::string::npos ? Version
                                                   : Version.substr(0, third) + " (build " +
                                                         Version.substr(third + 1) + ")";
  // Each call appends to the user agent again.
  fUserAgent = fUserAgent + " " + v;
}

bool TWebMDSClient::ValidEntity(const TWebEntity* X) {
  // The finder is not in the entity list, so the finder is recognised here before the base check.
  if (X != nullptr && X == fSecCodeFinder.load()) return true;
  return TVisualWebClient::ValidEntity(X);
}

TSecCodeFinder* TWebMDSClient::GetSecCodeFinder() {
  if (fSecCodeFinder == nullptr) {
    // The constructor puts the finder into the entity list. It is taken out at once and is held
    // only in fSecCodeFinder.
    auto* finder = new TSecCodeFinder(this, fStore);
    // The finder lives beside the entity list, not in it.
    std::erase(*GetEntityList().Lock(), static_cast<TWebEntity*>(finder));
    fSecCodeFinder = finder;
  }
  return fSecCodeFinder;
}

void TWebMDSClient::AddSec(const TSecKeyRecord& Record, int Decimals, bool IsTraded) {
  // FromMDS is false, so the result gets the web source's location mark.
  GetSecCodeFinder()->AddSec(Record, Variant(static_cast<long long>(Decimals)), IsTraded, false);
}

Variant TWebMDSClient::GetLookup(const Variant& Value, bool Board) {
  if (Board) {
    // A board name comes from SYS_EXTBOARDS first, then from the structure's board groups, and
    // otherwise the value itself is returned.
    if (TMdsRecord* r = FindByFirst(fExtBoardsTable, Value)) {
      const Variant name = Get(*r, Col(fExtBoardsTable, "BOARDNAME"));
      return VarToStr(name).empty() ? Value : name;
    }
    if (TStructureWebView* s = LockStructure()) {
      const platform::ScopeExit unlock([&] { UnlockStructure(); });
      if (const TStructuredChunk* groups = s->Data().BoardGroups()) {
        if (auto row = groups->Find("board_group_id", ToQDS(Value)))
          return ToVariant(groups->Value(*row, groups->FindColumn("title")));
      }
    }
    return Value;
  }
  if (TMdsRecord* r = FindByFirst(fExtSecUnique, Value)) {
    // For a security, column 1 of the name table (the short name) is used. A blank name returns
    // the value.
    const Variant name = Get(*r, ColAt(fExtSecUnique, 1));
    return VarToStr(name).empty() ? Value : name;
  }
  return Value;
}

void TWebMDSClient::PlaceBoardsToMDS(const TStructuredChunk* Chunk) {
  if (fStore == nullptr) return;
  fExtBoardsTable = fStore->Find("SYS_EXTBOARDS");
  TMdsTable* ext = fExtBoardsTable;
  if (ext == nullptr) return;
  TMdsTable* boards = fStore->Find("BOARDS");
  fMdsBoardsMarketColumn = Col(boards, "SYS_MARKETID");
  // When BOARDS carries SYS_MARKETID, SYS_EXTBOARDS gets a hidden column of that name.
  if (fMdsBoardsMarketColumn != nullptr && fExtBoardsMarketColumn == nullptr) {
    fExtBoardsMarketColumn = Col(ext, "SYS_MARKETID");
    if (fExtBoardsMarketColumn == nullptr) {
      fExtBoardsMarketColumn = ext->GetColumns().Add("SYS_MARKETID", mtcString, 4);
      fExtBoardsMarketColumn->SetVisible(false);
    }
  }
  // What the table should hold, in order of arrival.
  struct TWanted {
    Variant code, name, market, sysMarket;
  };
  // wanted keeps the order of arrival, and at maps each code text to its place in wanted.
  std::vector<TWanted> wanted;
  std::unordered_map<std::string, std::size_t> at;
  TMdsColumn* boardId = Col(boards, "BOARDID");
  TMdsColumn* boardName = Col(boards, "BOARDNAME");
  TMdsColumn* status = Col(boards, "SYS_USERSTATUS");
  if (boardId != nullptr && boardName != nullptr) {
    for (TMdsRecord* r : boards->GetDefaultView()->GetRecords()) {
      const Variant s = Get(*r, status);
      // Only local boards whose SYS_USERSTATUS equals true are taken. Without that column, Get
      // gives Null and no local board is taken.
      if (s.IsEmptyOrNull() || !VarEqual(s, Variant(true))) continue;
      const Variant code = r->GetDataC(boardId);
      const std::string text = VarToStr(code);
      // For duplicate codes, the first row wins.
      if (text.empty() || at.count(text) != 0) continue;
      at[text] = wanted.size();
      // Local boards carry -1 as their market until a structure row supplies one.
      wanted.push_back({code, r->GetDataC(boardName), Variant(-1),
                        fMdsBoardsMarketColumn ? r->GetDataC(fMdsBoardsMarketColumn) : Variant()});
    }
  }
  if (Chunk != nullptr) {
    const TChunkColumn* id = Chunk->FindColumn("boardid");
    const TChunkColumn* title = Chunk->FindColumn("board_title");
    const TChunkColumn* market = Chunk->FindColumn("market_id");
    for (std::size_t row = 0; id != nullptr && row < Chunk->RowCount(); ++row) {
      const std::string text = VarToStr(Chunk->Value(row, id));
      if (text.empty()) continue;
      const Variant m = market ? ToVariant(Chunk->Value(row, market)) : Variant::Null();
      // A structure row for a known board sets only its market. A new board is appended with its
      // title and no terminal market.
      if (auto it = at.find(text); it != at.end()) {
        wanted[it->second].market = m;
      } else {
        at[text] = wanted.size();
        wanted.push_back(
            {Variant(text), title ? ToVariant(Chunk->Value(row, title)) : Variant::Null(), m, {}});
      }
    }
  }
  TMdsColumn* c0 = ColAt(ext, 0);
  TMdsColumn* c1 = ColAt(ext, 1);
  TMdsColumn* c2 = ColAt(ext, 2);
  // With no column 0 in SYS_EXTBOARDS, nothing is written to it.
  if (c0 == nullptr) return;
  TMdsTable::TFreezeGuard freeze(*ext);
  // Rows that are no longer wanted go; the others are updated in place.
  std::unordered_map<std::string, TMdsRecord*> have;
  std::vector<TMdsRecord*> gone;
  for (int i = 0; i < ext->GetRecordCount(); ++i) {
    TMdsRecord* r = ext->GetRecord(i);
    const std::string text = VarToStr(r->GetDataC(c0));
    // Rows whose code is not wanted, and every copy after the first of a wanted code, are deleted.
    // The first copy is kept and updated.
    if (at.count(text) == 0 || !have.emplace(text, r).second) gone.push_back(r);
  }
  for (TMdsRecord* r : gone) ext->Delete(r);
  // For example, local boards A and B with structure rows B and C give A (market -1), B (market
  // from the structure) and C. If SYS_EXTBOARDS held A, A and D, then the second A and D go, A is
  // updated, and B and C are appended.
  for (const TWanted& w : wanted) {
    const auto it = have.find(VarToStr(w.code));
    if (it == have.end()) {
      std::unique_ptr<TMdsRecord> r = ext->NewRow();
      r->SetDataC(c0, w.code);
      if (c1 && !w.name.IsEmpty()) r->SetDataC(c1, w.name);
      if (c2 && !w.market.IsEmpty()) r->SetDataC(c2, w.market);
      if (fExtBoardsMarketColumn && !w.sysMarket.IsEmpty())
        r->SetDataC(fExtBoardsMarketColumn, w.sysMarket);
      ext->Append(std::move(r));
      continue;
    }
    TMdsRecord& r = *it->second;
    // SetIfChanged leaves unchanged rows untouched, and an Empty wanted value is written as Null.
    SetIfChanged(r, c1, w.name.IsEmpty() ? Variant::Null() : w.name);
    SetIfChanged(r, c2, w.market.IsEmpty() ? Variant::Null() : w.market);
    if (fExtBoardsMarketColumn)
      SetIfChanged(r, fExtBoardsMarketColumn,
                   w.sysMarket.IsEmpty() ? Variant::Null() : w.sysMarket);
  }
}

std::unique_ptr<TqdsURL> TWebMDSClient::FindoutURL(TWebEntity* Entity, TRequestMethod Method) {
  auto* finder = dynamic_cast<TSecCodeFinder*>(Entity);
  auto* boards = dynamic_cast<TBoardsOfSeccode*>(Entity);
  // Other entities get their URLs from the base.
  if (finder == nullptr && boards == nullptr) return TVisualWebClient::FindoutURL(Entity, Method);
  // When offline there is no URL, so the search and lookup views request nothing.
  if (!GetOnline(true)) return nullptr;
  std::unique_ptr<TqdsURL> url;
  {
    const platform::ScopedLock hold(LastConfig());
    const auto* config = dynamic_cast<const TQDSConfig*>(&LastConfig());
    if (config == nullptr) return nullptr;
    // The URL is produced under the configuration's lock, and only from a TQDSConfig.
    url = finder ? config->ProduceURL("/qds/securities.ext?q=FEWLETTERS&qds.meta=on",
                                      Entity->Version())
                 : config->ProduceURL("/qds/securities/#.ext?qds.only=boards", Entity->Version());
  }
  if (finder != nullptr) {
    // The finder's start value selects the page of results. Request resets it to 0.
    url->SetParam("start", TQDSVariant(finder->GetStart()));
  } else {
    url->SetCtrl(ctrlSecurities, boards->AddressCode());
  }
  // Metadata is asked for here. Parse switches it off after a document has been parsed.
  url->SetMeta(true);
  return url;
}

std::unique_ptr<TqdsURL> TWebMDSClient::FindoutSecCodeSpecificURL(TWebEntity* View,
                                                                  const std::string& MarketName,
                                                                  const std::string& EngineName) {
  bool handled = false;
  // History views are tried first. Only when they do not handle the view does the base decide.
  auto url = FindoutHistoryURL(*this, View, MarketName, EngineName, handled);
  if (handled) return url;
  return TVisualWebClient::FindoutSecCodeSpecificURL(View, MarketName, EngineName);
}

// --- messages --------------------------------------------------------------------------------

std::intptr_t TWebMDSClient::PostPayload(TQDSMessageParam Param, TMessagePayload Payload) {
  // Tickets come from an atomic counter, and the payload is stored before the message is posted,
  // so the handler can always find it.
  const std::intptr_t ticket = fNextPayload.fetch_add(1);
  {
    std::lock_guard hold(fPayloadGuard);
    fPayloads.emplace(ticket, std::move(Payload));
  }
  TQDSMessageManager::PostMessage(Param, ticket, 0);
  return ticket;
}

void TWebMDSClient::PostNoSec(const TMdsRecord& Row) {
  TMessagePayload p;
  // The text is the row's SECCODE, or empty when the row's table lacks that column.
  p.Text = VarToStr(Get(Row, Col(Row.GetTable(), "SECCODE")));
  PostPayload(TQDSMessageParam::mpNoSec, std::move(p));
}

std::size_t TWebMDSClient::PendingPayloads() const {
  std::lock_guard hold(fPayloadGuard);
  return fPayloads.size();
}

TMessagePayload TWebMDSClient::TakePayload(std::intptr_t Ticket) {
  std::lock_guard hold(fPayloadGuard);
  auto it = fPayloads.find(Ticket);
  // An unknown ticket yields an empty payload, so taking a payload twice does no harm.
  if (it == fPayloads.end()) return {};
  TMessagePayload p = std::move(it->second);
  fPayloads.erase(it);
  return p;
}

void TWebMDSClient::FeedDocumentToSender(
    TWebClientMessage& Message,
    const std::function<void(TWebEntity* Sender, const IDocKeeperPtr& Doc)>& Feed) {
  // Peeked first: a message put aside keeps its payload until it is handled
  // or released.
  {
    std::lock_guard hold(fPayloadGuard);
    if (fPayloads.find(Message.LParam) == fPayloads.end()) return;
  }
  // Without a valid structure, the message goes to MessageRace while its payload stays stored.
  if (!GetStructureValid()) {
    MessageRace(std::move(Message));
    return;
  }
  const TMessagePayload payload = TakePayload(Message.LParam);
  // The payload is taken even when it is then dropped, so it is never left behind.
  if (!payload.Doc || !GetReady()) return;
  TWebEntity* view = FindEntity(payload.Sender);
  // The sender must still be a valid entity and must be the view that the document names as its
  // sender.
  if (view == nullptr || !ValidEntity(view) || payload.Doc->getSender() != view) return;
  Feed(view, payload.Doc);
}

void TWebMDSClient::DoProcessMessageFromMainThread(TWebClientMessage& Message) {
  const TQDSMessageParam p = Message.Param();
  try {
    // History messages are handled first.
    if (ProcessHistoryMessage(*this, *this, Message)) return;
    switch (p) {
      case TQDSMessageParam::mpFeedingSuccess: {
        TWebEntity* e = FindEntity(static_cast<TWebEntityId>(Message.LParam));
        // A description view that finished feeding goes through DescriptionArrived, and the
        // message then also reaches the base.
        if (auto* info = dynamic_cast<TSecInfo*>(e); info && GetReady() && ValidEntity(info))
          DescriptionArrived(*info);
        TVisualWebClient::DoProcessMessageFromMainThread(Message);
        return;
      }
      case TQDSMessageParam::mpSearchDataCame: {
        TMessagePayload payload = TakePayload(Message.LParam);
        // Search data always goes to the current finder, which is created if needed.
        if (payload.Doc) GetSecCodeFinder()->FeedTable(payload.Doc);
        return;
      }
      case TQDSMessageParam::mpBoardLookupCame:
        FeedDocumentToSender(Message, [](TWebEntity* Sender, const IDocKeeperPtr& Doc) {
          if (auto* view = dynamic_cast<TBoardsOfSeccode*>(Sender)) view->FeedTable(Doc);
        });
        return;
      case TQDSMessageParam::mpNoHistory:
      case TQDSMessageParam::mpNoTrades:
        // No-history and no-trades share one dialog with different titles.
        ShowErrorDialog(
            p == TQDSMessageParam::mpNoHistory
                ? Translate("DatePicker", "NonQDSSec1", "Could not load history")
                : Translate("DatePicker", "NonQDSSec0", "Could not load trades"),
            Translate("DatePicker", "NonQDSSec2", "There is no such historical data in QDS"));
        return;
      case TQDSMessageParam::mpNoSec: {
        TMessagePayload payload = TakePayload(Message.LParam);
        NoSecDialog(payload.Text);
        return;
      }
      default:
        break;
    }
  } catch (const std::exception&) {
    // A failure of one message never stops the loop.
    return;
  }
  // Only message kinds not handled above reach the base.
  TVisualWebClient::DoProcessMessageFromMainThread(Message);
}

void TWebMDSClient::StructureLoaded() {
  // Also reached when the built-in index is loaded without a message.
  if (GetStructureValid()) {
    if (TStructureWebView* s = LockStructure()) {
      const platform::ScopeExit unlock([&] { UnlockStructure(); });
      // The boards table is rebuilt from the structure's boards as well as the local ones.
      PlaceBoardsToMDS(s->Data().Boards());
    }
  }
  TVisualWebClient::StructureLoaded();
}

void TWebMDSClient::NoSecDialog(const std::string& SecCode) {
  // The dialog is shown only in debug mode.
  if (!IsDebugMode()) return;
  constexpr auto flag = TWebClientFlags{TWebClientFlag::wcpReserved4};
  // The reserved flag marks a dialog on screen, so a second call returns while it is set.
  // ScopeExit clears the flag even when the dialog throws.
  if (CurrentlyFlags().Contains(TWebClientFlag::wcpReserved4)) return;
  fCurrently.fetch_or(flag.Bits());
  const platform::ScopeExit clear([&] { fCurrently.fetch_and(~flag.Bits()); });
  ShowErrorDialog(Translate(kSection, "NoSec1", "Could not resolve security!"),
                  FormatOne(Translate(kSection, "NoSec0", "'%s' has unknown origin"),
                            "'%s' has unknown origin", SecCode));
}

void TWebMDSClient::ReleaseMessageFromMainThread(TWebClientMessage& Message) {
  const TQDSMessageParam p = Message.Param();
  try {
    if (ReleaseHistoryMessage(*this, Message)) return;
    if (fMessagesIfc.Contains(p) || fMessagesObj.Contains(p) || p == TQDSMessageParam::mpNoSec) {
      // The stored payload is dropped for the client's own message kinds.
      TakePayload(Message.LParam);
      return;
    }
    TVisualWebClient::ReleaseMessageFromMainThread(Message);
  } catch (const std::exception&) {
  }
}

void TWebMDSClient::DescriptionArrived(TSecInfo& View) {
  const TQDSVariant secid = View.GetValue("SECID");
  if (VarIsNull(secid)) {
    // Once per description view.
    if (std::find(fProblemsShown.begin(), fProblemsShown.end(), View.Id()) != fProblemsShown.end())
      return;
    fProblemsShown.push_back(View.Id());
    TSecKey* key = View.GetSecKey();
    TTaskDialog d;
    d.MainInstruction = Translate(kSection, "QDSSecNotFound", "Security info not found!");
    d.Content = FormatOne(
        Translate(kSection, "QDSDBProblem", "There is a problem in QDS database with %s"),
        "There is a problem in QDS database with %s", key ? key->SecCode() : std::string());
    d.Icon = TaskDialogIconOfIndex(QdsErrorImage());
    d.CommonButtons = tcbClose;
    ShowTaskDialog(d);
    return;
  }
  const std::string code = VarToStr(secid);
  const std::string shortname = VarToStr(View.GetValue("SHORTNAME"));
  const std::string name = VarToStr(View.GetValue("NAME"));
  // A description without a name changes nothing.
  if (name.empty()) return;
  // A name row is added only for a code not yet in the name table, so an existing row keeps its
  // names.
  if (fExtSecUnique != nullptr && !code.empty() &&
      FindByFirst(fExtSecUnique, Variant(code)) == nullptr)
    AppendRow(fExtSecUnique, {Variant(code), Variant(shortname), Variant(name)});
  // Result rows whose name was still the bare code, as ResultName falls back to, take the real
  // name.
  GetSecCodeFinder()->UpdateFinals(code, name);
  // The basket's other spelling gets the same names when it is missing.
  if (code == "USDEUR_BKT" && fExtSecUnique != nullptr &&
      FindByFirst(fExtSecUnique, Variant("USDEURBASKET")) == nullptr)
    AppendRow(fExtSecUnique, {Variant("USDEURBASKET"), Variant(shortname), Variant(name)});
}

}  // namespace tarvo
