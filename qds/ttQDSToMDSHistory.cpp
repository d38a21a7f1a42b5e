/*
 * Loads securities history, trade history, field descriptions and lists of non-tradable securities
 * from the data service into in-memory tables. A view's Parse runs LeadForward, which moves the
 * paging "start" parameter on by the page's row count, deposits a parcel (a document or rows made
 * from one) in the host's mailbox and posts a message carrying its ticket. ProcessHistoryMessage
 * redeems the ticket and calls FeedTable, or Feed on ready rows; ReleaseHistoryMessage only
 * redeems it, so each parcel is freed exactly once. The first history page builds or reuses a
 * shared table whose columns come from the matching fields view. A process-wide row count caps the
 * rows fed against the configured history limit.
 */
#include "qds/ttQDSToMDSHistory.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

#include "host/tvDataUtils.h"
#include "host/tvLocale.h"
#include "host/tvTaskDialogs.h"
#include "platform/core/ScopedLock.h"
#include "platform/core/Text.h"

namespace tarvo {

namespace {

// The process-wide count of history rows and the dialog flag: main thread.
std::uint32_t gHistoryRowCount = 0;
// Set by Feed the first time the row limit stops a page; this file never clears it, and
// ResetHistoryRowCount leaves it alone.
bool gTooMuchHistoryShown = false;

// Clamps at zero instead of wrapping: with a count of 100, removing 150 rows leaves 0. The cast is
// exact because Rows is then below the 32-bit count.
void SubtractRows(std::uint64_t Rows) {
  gHistoryRowCount =
      Rows >= gHistoryRowCount ? 0 : gHistoryRowCount - static_cast<std::uint32_t>(Rows);
}
// The sum is taken in 64 bits and saturates at the 32-bit maximum, so a huge batch pins the count
// at the top instead of wrapping to a small value.
void AddRows(std::uint64_t Rows) {
  const std::uint64_t sum = std::uint64_t{gHistoryRowCount} + Rows;
  gHistoryRowCount = sum > std::numeric_limits<std::uint32_t>::max()
                         ? std::numeric_limits<std::uint32_t>::max()
                         : static_cast<std::uint32_t>(sum);
}

// Any exception from the translation lookup yields the built-in English text, so message and
// dialog text never fail to appear.
std::string Tr(const char* Ident, const char* Default) {
  try {
    return Translate("WebData", Ident, Default);
  } catch (const std::exception&) {
    return Default;
  }
}

// A date as the service writes it in addresses.
std::string QDSDate(double Value) {
  // Drops the time of day before formatting: 45000.75 and 45000.0 give the same date text.
  return FormatQDSDateTime(std::floor(Value));
}

// Reads integers, finite doubles, date-time values and date strings as a double; NaN, infinity,
// unparsable text and other kinds give nothing. UpdateColumn also uses it to read a precision cell
// as a plain number.
std::optional<double> DateOf(const TQDSVariant& V) {
  if (const auto* i = std::get_if<std::int32_t>(&V)) return static_cast<double>(*i);
  if (const auto* i = std::get_if<std::int64_t>(&V)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&V))
    return std::isfinite(*d) ? std::optional(*d) : std::nullopt;
  if (const auto* t = std::get_if<TQDSDateTime>(&V)) return t->value;
  if (const auto* s = std::get_if<std::string>(&V)) {
    double r = 0;
    if (TryParseQDSDate(*s, r)) return r;
  }
  return std::nullopt;
}

// The same pointer matches even without a client; otherwise both keys must be live and not
// obsolete, the second must be a market-level key, and the market ids must be equal as text. A
// null Key never matches.
bool SameMarketKeys(const TSecKey* Mine, const TSecKey* Key, TWebClient* Client) {
  if (Key == nullptr) return false;
  if (Key == Mine) return true;
  if (Mine == nullptr || Client == nullptr) return false;
  if (Client->KeyIsDead(Mine) || Client->KeyIsDead(Key)) return false;
  if (Mine->Obsolete() || Key->Obsolete() || Key->State() != TSecKeyState::sksMBSKey) return false;
  return VarToStr(Key->Market().Id) == VarToStr(Mine->Market().Id);
}

// Folds only ASCII letters; any other byte, including non-ASCII text, passes through unchanged
// whatever the locale.
std::string Upper(std::string S) {
  for (char& c : S)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return S;
}
std::string Lower(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return S;
}

// The table column name of a service column.
std::string MdsName(const std::string& Name) {
  // The service's "SECID" and "BOARDID" are stored as "SECCODE" and "SECBOARD"; every other name
  // is upper-cased, so "close" becomes "CLOSE". UpdateColumn undoes these two renames when it
  // looks a column up.
  const std::string up = Upper(Name);
  if (up == "SECID") return "SECCODE";
  if (up == "BOARDID") return "SECBOARD";
  return up;
}

// Relies on the five key specs forming one contiguous range; ColumnSpecs makes them by casting 1
// to 5 in the order tradeno, tradedate, boardid, secid, tradetime.
bool IsKeySpec(TColumnSpecs S) {
  return S >= TColumnSpecs::csTradeNo && S <= TColumnSpecs::csTradeTime;
}

// A missing column and a null cell both give an empty variant, so callers can pass optional column
// pointers without checking them.
TQDSVariant ChunkValue(const TStructuredChunk& Chunk, std::size_t Row, const TChunkColumn* Column) {
  if (Column == nullptr || Chunk.IsNull(Row, Column)) return {};
  return Chunk.Value(Row, Column);
}

// True for a true bool, the number 1 in any numeric kind, or the exact text "1"; an empty variant
// or "true" as text counts as false.
bool IsOne(const TQDSVariant& V) {
  if (const auto* b = std::get_if<bool>(&V)) return *b;
  if (const auto* i = std::get_if<std::int32_t>(&V)) return *i == 1;
  if (const auto* i = std::get_if<std::int64_t>(&V)) return *i == 1;
  if (const auto* d = std::get_if<double>(&V)) return *d == 1;
  if (const auto* s = std::get_if<std::string>(&V)) return *s == "1";
  return false;
}

// A JSON string's text, else null.
Variant TextOrNull(TJsonValue V) {
  // Any non-string JSON value, a number included, becomes null.
  if (const auto s = V.String()) return Variant(*s);
  return Variant::Null();
}

// A parcel with a document and sender id but no rows, which ProcessHistoryMessage routes to the
// view's FeedTable.
THistoryParcel DocParcel(const IDocKeeperPtr& Doc, TWebEntityId Sender) {
  THistoryParcel p;
  p.Doc = Doc;
  p.Sender = Sender;
  return p;
}

}  // namespace

// --- parcels and the mailbox ---------------------------------------------------------

THistoryParcel::THistoryParcel() = default;
THistoryParcel::THistoryParcel(THistoryParcel&&) noexcept = default;
THistoryParcel& THistoryParcel::operator=(THistoryParcel&&) noexcept = default;
THistoryParcel::~THistoryParcel() = default;

// Tickets are handed out in increasing order under the lock; the ticket travels with the posted
// message and comes back as its LParam.
std::intptr_t THistoryMailbox::Deposit(THistoryParcel Parcel) {
  std::lock_guard lock(fGuard);
  const std::intptr_t ticket = fNext++;
  fItems.emplace(ticket, std::move(Parcel));
  return ticket;
}

// Removes the parcel as it returns it, so a second Take of the same ticket gets nothing; a parcel
// is handled at most once.
std::optional<THistoryParcel> THistoryMailbox::Take(std::intptr_t Ticket) {
  std::lock_guard lock(fGuard);
  auto it = fItems.find(Ticket);
  if (it == fItems.end()) return std::nullopt;
  THistoryParcel p = std::move(it->second);
  fItems.erase(it);
  return p;
}

std::size_t THistoryMailbox::Count() const {
  std::lock_guard lock(fGuard);
  return fItems.size();
}

// Finds the store named "DYNAMIC", creating it when absent; FeedTable falls back to it when the
// host gives no store.
TMdsStore* HistoryDynaStore() {
  if (TMdsStore* s = Stores().Find("DYNAMIC")) return s;
  return TMdsStore::Create("DYNAMIC");
}

std::uint32_t HistoryRowCount() {
  return gHistoryRowCount;
}
// Clears only the count; the once-only dialog flag keeps its value.
void ResetHistoryRowCount() {
  gHistoryRowCount = 0;
}
bool TooMuchHistoryShown() {
  return gTooMuchHistoryShown;
}

// --- module functions ---------------------------------------------------------------

int MdsTypeOf(TColumnType Type) {
  // Returns 0 for a column type with no table counterpart; AddFieldsToNewTable leaves such columns
  // out of the table.
  switch (Type) {
    case TColumnType::ctUnknown:
      return 0;
    case TColumnType::ctFixedString:
      return mtcChars;
    case TColumnType::ctString:
      return mtcString;
    case TColumnType::ctInt32:
      return mtcInt32;
    case TColumnType::ctInt64:
      return mtcInt64;
    case TColumnType::ctDouble:
      return mtcDouble;
    case TColumnType::ctDateOnly:
      return mtcDate;
    case TColumnType::ctDateTime:
      return mtcDateTime;
    case TColumnType::ctTimeOnly:
      return mtcTime;
  }
  return 0;
}

// Reads cell Index of a JSON row as the variant for the column type; a negative index, or a JSON
// value of the wrong kind, gives null instead of throwing.
Variant VarByType(TJsonValue Row, TColumnType Type, int Index) {
  if (Index < 0) return Variant::Null();
  const TJsonValue v = Row.At(static_cast<std::size_t>(Index));
  switch (Type) {
    // Both integer widths are read as 64-bit, so a 32-bit column holding a large value still comes
    // through.
    case TColumnType::ctInt32:
    case TColumnType::ctInt64:
      if (const auto i = v.Int64()) return Variant(static_cast<long long>(*i));
      return Variant::Null();
    case TColumnType::ctDouble:
      if (const auto d = v.Double()) return Variant(*d);
      return Variant::Null();
    default:
      break;
  }
  const auto s = v.String();
  if (!s) return Variant::Null();
  double r = 0;
  switch (Type) {
    case TColumnType::ctDateOnly:
      if (TryParseQDSDate(*s, r)) return Variant::Date(r);
      return Variant::Null();
    // A date-time column is tried as a full date-time first and then as a time alone, so a
    // time-only text still yields a value.
    case TColumnType::ctDateTime:
    case TColumnType::ctTimeOnly:
      if (TryParseQDSDateTime(*s, r)) return Variant::DateTime(r);
      if (TryParseQDSTime(*s, r)) return Variant::Time(r);
      return Variant::Null();
    default:
      return Variant(*s);
  }
}

// --- getters ----------------------------------------------------------------------------

namespace hist {
// Each getter asks the client for a view by kind name, security key and class and casts the result
// to the base type its callers use.
TSecFields* GetSecFields(TWebClient& Client, TSecKey* Key, IQDSEventListener* Listener) {
  return static_cast<TSecFields*>(
      Client.GetViewEx("SecFields", Key, true, Listener, SecViewClassOf<TSecFields>(), nullptr));
}
// TTradesFields is returned through TSecFields, as the rows and update code treat trade fields as
// one kind of fields view.
TSecFields* GetTradesFields(TWebClient& Client, TSecKey* Key, IQDSEventListener* Listener) {
  return static_cast<TSecFields*>(Client.GetViewEx("TradesFields", Key, true, Listener,
                                                   SecViewClassOf<TTradesFields>(), nullptr));
}
TBaseSecHistory* GetSecHist(TWebClient& Client, TSecKey* Key, IQDSEventListener* Listener) {
  return static_cast<TBaseSecHistory*>(
      Client.GetViewEx("SecHist", Key, true, Listener, SecViewClassOf<TSecHistory>(), nullptr));
}
TBaseSecHistory* GetTradesHist(TWebClient& Client, TSecKey* Key, IQDSEventListener* Listener) {
  return static_cast<TBaseSecHistory*>(Client.GetViewEx("TradesHist", Key, true, Listener,
                                                        SecViewClassOf<TTradesHistory>(), nullptr));
}
TMDSTableKeyedView* GetNotTradedSecs(TWebClient& Client, TSecKey* Key,
                                     IQDSEventListener* Listener) {
  return static_cast<TMDSTableKeyedView*>(
      Client.GetViewEx("Delisted", Key, true, Listener, SecViewClassOf<TDelistedSecs>(), nullptr));
}
// The date's address is the view's data: TSecHistoryByDate::InitData floors it and AcceptableData
// compares floored dates, so one view serves each day.
TBaseSecHistory* GetSecHistByDate(TWebClient& Client, TSecKey* Key, IQDSEventListener* Listener,
                                  double Date) {
  return static_cast<TBaseSecHistory*>(Client.GetViewEx(
      "HistByDate", Key, true, Listener, SecViewClassOf<TSecHistoryByDate>(), &Date));
}
TBaseSecHistory* GetHistTradesByDate(TWebClient& Client, TSecKey* Key, IQDSEventListener* Listener,
                                     double Date) {
  return static_cast<TBaseSecHistory*>(Client.GetViewEx(
      "HistTradesByDate", Key, true, Listener, SecViewClassOf<THistTradesByDate>(), &Date));
}
}  // namespace hist

// --- addresses -------------------------------------------------------------------------

std::unique_ptr<TqdsURL> FindoutHistoryURL(TWebClient& Client, TWebEntity* View,
                                           const std::string& MarketName,
                                           const std::string& EngineName, bool& Handled) {
  // Handled stays false only for a view that is not keyed; any keyed view is handled, and one of
  // an unlisted class throws.
  Handled = false;
  auto* keyed = dynamic_cast<TMDSTableKeyedView*>(View);
  if (keyed == nullptr) return nullptr;
  Handled = true;
  auto* trades = dynamic_cast<TTradesHistory*>(keyed);
  auto* history = dynamic_cast<TSecHistory*>(keyed);
  auto* tradesByDate = dynamic_cast<THistTradesByDate*>(keyed);
  auto* byDate = dynamic_cast<TSecHistoryByDate*>(keyed);
  auto* tradesFields = dynamic_cast<TTradesFields*>(keyed);
  auto* fields = dynamic_cast<TSecFields*>(keyed);
  auto* delisted = dynamic_cast<TDelistedSecs*>(keyed);
  std::string path;
  // Derived classes are tested before their bases: trade fields are fields views and trade history
  // is a history view, so the reverse order would give them the wrong address.
  if (tradesFields)
    path = "/qds/engines/#/markets/#.ext?qds.only=trades_hist";
  else if (fields)
    path = "/qds/engines/#/markets/#.ext?qds.only=history";
  else if (trades)
    path = "/qds/history/engines/#/markets/#/securities/#/trades.ext";
  else if (history)
    path = "/qds/history/engines/#/markets/#/boardgroups/#|/boards/#/securities/#.ext";
  else if (tradesByDate)
    path = "/qds/history/engines/#/markets/#/trades.ext?date=2000-01-01";
  else if (byDate)
    path = "/qds/history/engines/#/markets/#/securities.ext?date=2000-01-01";
  else if (delisted)
    path = "/qds/history/engines/#/markets/#/securities-non-tradable.ext?qds.meta=on";
  else
    throw EQDSException("Unknown MDSTableKeyedView class");

  TKeyAddressInputs inputs;
  // This also covers trade history views; when the key's address inputs cannot be worked out, no
  // address is produced.
  if (history && !Client.KeyInputsOf(history, inputs)) return nullptr;
  // The dates before the address lock: they may look at other views.
  std::string from, till;
  // Trade history asks only up to GetTill0, 300 past the first history date, while other history
  // runs to the real end date.
  if (history) {
    from = history->GetFrom();
    till = trades ? history->GetTill0() : history->GetRealTill();
  }
  std::unique_ptr<TqdsURL> url;
  {
    // The config is held locked while it makes the address; a config that is not the service's
    // kind gives no address.
    const platform::ScopedLock hold(Client.LastConfig());
    const auto* config = dynamic_cast<const TQDSConfig*>(&Client.LastConfig());
    if (config == nullptr) return nullptr;
    url = config->ProduceURL(path, keyed->Version());
  }
  url->SetCtrl(ctrlEngines, EngineName);
  url->SetCtrl(ctrlMarkets, MarketName);
  url->SetMeta(true);
  if (history) {
    // Trade addresses carry no board part; others use the board group when the view supports
    // groups and the key has one, else the board.
    if (!trades) {
      if (history->SupportsBoardGroups() && !VarToStr(inputs.Market.BoardGroup).empty())
        url->SetCtrl(ctrlBoardGroups, VarToStr(inputs.Market.BoardGroup));
      else
        url->SetCtrl(ctrlBoards, inputs.Board);
    }
    url->SetCtrl(ctrlSecurities, inputs.Code);
    url->SetParam("from", TQDSVariant(from));
    url->SetParam("till", TQDSVariant(till));
    // Each paged address starts at the view's current offset; LeadForward moves it on after every
    // page.
    url->SetParam("start", TQDSVariant(keyed->GetStart()));
  } else if (byDate) {
    url->SetParam("date", TQDSVariant(byDate->GetDate()));
    url->SetParam("start", TQDSVariant(keyed->GetStart()));
  } else if (delisted) {
    url->SetParam("start", TQDSVariant(keyed->GetStart()));
  }
  return url;
}

// --- messages ------------------------------------------------------------------------------

bool ProcessHistoryMessage(TWebClient& Client, IMdsHistoryHost& Host, TWebClientMessage& Message) {
  // Returns true for all four history messages, even when the parcel has gone, so no other handler
  // sees them; any other message gives false.
  const TQDSMessageParam param = Message.Param();
  switch (param) {
    case TQDSMessageParam::mpNotTradedCame:
    case TQDSMessageParam::mpPrepareSecHist:
    case TQDSMessageParam::mpFieldsDataCame: {
      // Until the client's structure is valid the message goes back for a later try; the parcel is
      // not taken, so that try can still find it.
      if (!Client.GetStructureValid()) {
        Client.MessageRace(std::move(Message));
        return true;
      }
      std::optional<THistoryParcel> parcel = Host.HistoryMailbox().Take(Message.LParam);
      // From here the parcel is out of the mailbox: a missing document or a client that is not
      // ready simply frees it.
      if (!parcel || !parcel->Doc || !Client.GetReady()) return true;
      auto* view = dynamic_cast<TMDSTableKeyedView*>(Client.FindEntity(parcel->Sender));
      // The sender is looked up by id, not held as a pointer, so a view freed or being destroyed
      // since the post is skipped.
      if (view == nullptr || !Client.ValidEntity(view) ||
          view->State().Contains(TWebEntityState::wesDestroying))
        return true;
      try {
        // A refused page leaves the view's earlier data as it was.
        view->FeedTable(parcel->Doc);
      } catch (const std::exception&) {
        // The page is dropped; the view stays.
      }
      return true;
    }
    case TQDSMessageParam::mpSecHistDataCame: {
      std::optional<THistoryParcel> parcel = Host.HistoryMailbox().Take(Message.LParam);
      // A parcel without rows has nothing to feed here.
      if (!parcel || !parcel->Rows) return true;
      THistoryRows& rows = *parcel->Rows;
      TWebEntity* owner = Client.FindEntity(rows.OwnerId());
      // The owner must be found by its id and be the same object the rows were made for, so a new
      // entity reusing an id is not fed.
      if (owner == nullptr || owner != rows.Owner() ||
          owner->State().Contains(TWebEntityState::wesDestroying))
        return true;  // the rows are freed with the parcel
      try {
        // Feed removes whatever it appended before it rethrows, so dropping the error leaves the
        // table as it was.
        rows.Feed();
      } catch (const std::exception&) {
      }
      return true;
    }
    default:
      return false;
  }
}

// Frees the parcel of a history message that will not be processed; other messages give false and
// are left to other handlers.
bool ReleaseHistoryMessage(IMdsHistoryHost& Host, TWebClientMessage& Message) {
  switch (Message.Param()) {
    case TQDSMessageParam::mpNotTradedCame:
    case TQDSMessageParam::mpPrepareSecHist:
    case TQDSMessageParam::mpFieldsDataCame:
    case TQDSMessageParam::mpSecHistDataCame:
      Host.HistoryMailbox().Take(Message.LParam);
      return true;
    default:
      return false;
  }
}

// Pushes fresh field descriptions onto the columns of every live history table on the same market,
// while the entity list is held locked.
void UpdateMdsColumnsWith(TWebClient& Client, TSecFields& Fields) {
  auto list = Client.GetEntityList().Lock();
  for (TWebEntity* e : *list) {
    auto* view = dynamic_cast<TSecHistory*>(e);
    if (view == nullptr || view->State().Contains(TWebEntityState::wesDestroying)) continue;
    TMdsTable* table = view->Table();
    if (table == nullptr || !Fields.SameKey(view->GetSecKey())) continue;
    const bool trades = dynamic_cast<TTradesHistory*>(view) != nullptr;
    // Trade fields describe only trade history tables and plain fields only plain ones; mixing
    // them would relabel columns with the wrong descriptions.
    if (trades != (dynamic_cast<TTradesFields*>(&Fields) != nullptr)) continue;
    for (int i = 0; i < table->GetColumns().Count(); ++i)
      Fields.UpdateColumn(*table->GetColumns().GetItem(i));
  }
}

// --- TMDSTableKeyedView ------------------------------------------------------------------

TMDSTableKeyedView::TMDSTableKeyedView(TWebClient* Owner, void* Data, TSecKey* Key)
    : TSeccodeSpecificWebView(Owner, Data, Key) {
  // Marks the view to be parsed on the main thread.
  TEntityOriginality o = EntityOriginality();
  o.Include(TEntityOriginalityItem::oParsingInMainThread);
  SetEntityOriginality(o);
}

// Null when the client does not provide a history mailbox; PostParcel then drops the parcel.
IMdsHistoryHost* TMDSTableKeyedView::Host() const {
  return dynamic_cast<IMdsHistoryHost*>(Client());
}

// Without a host the parcel is destroyed here and false is returned, as no message can carry it.
bool TMDSTableKeyedView::PostParcel(TQDSMessageParam Param, THistoryParcel Parcel) {
  IMdsHistoryHost* host = Host();
  if (host == nullptr) return false;
  const std::intptr_t ticket = host->HistoryMailbox().Deposit(std::move(Parcel));
  Owner()->PostMessage(Param, ticket, 0);
  return true;
}

// Clears the metadata flag on the address under the shared address lock, so the following page
// requests ask without metadata.
void TMDSTableKeyedView::MetadataOff() {
  TqdsURL* url = GetURL(TRequestMethod::mGet);
  if (url == nullptr) return;
  TqdsURL::Lock();
  url->SetMeta(false);
  TqdsURL::Unlock();
}

// Loads the header from the first page only; a load that reports failure but still set fHeader is
// accepted. Every view but a fields view then drops metadata from later requests before the page
// is handed on.
bool TMDSTableKeyedView::Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) {
  if (!TSeccodeSpecificWebView::Parse(Doc, Entry)) return false;
  if (!Doc) return false;
  if (!fHeader) {
    if (!TStructuredChunk::LoadFromJSON(this, fHeader, Doc->getBlock0(), false) && !fHeader)
      return false;
  }
  if (dynamic_cast<TSecFields*>(this) == nullptr) MetadataOff();
  const IDocKeeperPtr keep = Doc;
  LeadForward(keep);
  return true;
}

// The base view does nothing with a parsed page; the derived views post it for feeding.
void TMDSTableKeyedView::LeadForward(const IDocKeeperPtr&) {}

// --- TSecFields --------------------------------------------------------------------------

TSecFields::TSecFields(TWebClient* Owner, void* Data, TSecKey* Key)
    : TMDSTableKeyedView(Owner, Data, Key) {
  // Marks the fields view as language-specific.
  TEntityOriginality o = EntityOriginality();
  o.Include(TEntityOriginalityItem::oLanguageSpecific);
  SetEntityOriginality(o);
}

bool TSecFields::SameKey(const TSecKey* Key) const {
  return SameMarketKeys(fSecKey, Key, Client());
}

// Writes the stored description document's bytes as they stand; with no document nothing is
// written, and GetPreventSaving then reports true.
void TSecFields::SaveCachedData(TCacheStream& Stream) {
  const platform::ScopedLock hold(*this);
  if (!fMetaDoc) return;
  TQDSMemoryStream bytes;
  fMetaDoc->Save(bytes);
  Stream.Write(bytes.Bytes().data(), static_cast<std::int64_t>(bytes.Bytes().size()));
}

bool TSecFields::GetPreventSaving() const {
  if (TSeccodeSpecificWebView::GetPreventSaving()) return true;
  return fMetaDoc == nullptr;
}

// A view being destroyed posts nothing; otherwise the whole document goes to the handler, which
// calls FeedTable.
void TSecFields::LeadForward(const IDocKeeperPtr& Doc) {
  if (State().Contains(TWebEntityState::wesDestroying)) return;
  Doc->setSender(this);
  PostParcel(TQDSMessageParam::mpFieldsDataCame, DocParcel(Doc, Id()));
}

// Under the lock the new document replaces the old one and every column pointer is cleared first,
// so a failed load leaves no stale pointer. A load failure keeps the document but no data; a
// lacking required column throws.
void TSecFields::FeedTable(const IDocKeeperPtr& Doc) {
  {
    const platform::ScopedLock hold(*this);
    fMetaDoc = Doc;
    fNameColumn = ftitleColumn = fshort_titleColumn = nullptr;
    fis_publishedColumn = fis_hiddenColumn = fprecisionColumn = nullptr;
    if (!Doc || !TStructuredChunk::LoadFromJSON(this, fData, Doc->getBlock0(), true)) {
      fData.reset();
      return;
    }
    fNameColumn = fData->FindColumn("name");
    ftitleColumn = fData->FindColumn("title");
    fshort_titleColumn = fData->FindColumn("short_title");
    fis_publishedColumn = fData->FindColumn("is_published");
    fis_hiddenColumn = fData->FindColumn("is_hidden");
    fprecisionColumn = fData->FindColumn("precision");
    // "is_published" alone is optional: IsPublished counts a row as published when that column is
    // absent.
    if (!fNameColumn || !ftitleColumn || !fshort_titleColumn || !fis_hiddenColumn ||
        !fprecisionColumn)
      throw EQDSException(
          Tr("LackOfFields", "Haven't got one or more neccessary fields for sec hist!"));
  }
  // Runs after the view lock is released, as it walks other views and calls back into
  // UpdateColumn.
  if (TWebClient* client = Client()) UpdateMdsColumnsWith(*client, *this);
}

bool TSecFields::HasData() {
  const platform::ScopedLock hold(*this);
  return fData != nullptr;
}

// A linear scan that returns the first row whose name equals Name exactly; callers hold the view
// lock.
std::optional<std::size_t> TSecFields::RowOf(const std::string& Name) const {
  if (!fData || !fNameColumn) return std::nullopt;
  for (std::size_t r = 0; r < fData->RowCount(); ++r)
    if (VarToStr(ChunkValue(*fData, r, fNameColumn)) == Name) return r;
  return std::nullopt;
}

// Hidden wins over published: a row with is_hidden 1 is unpublished whatever is_published says;
// with is_hidden 0 and no is_published column it is published.
bool TSecFields::IsPublished(std::size_t Row) {
  const platform::ScopedLock hold(*this);
  if (!fData) return false;
  if (IsOne(ChunkValue(*fData, Row, fis_hiddenColumn))) return false;
  if (fis_publishedColumn) return IsOne(ChunkValue(*fData, Row, fis_publishedColumn));
  return true;
}

// The five key names are recognized before the description is read and map to 1 to 5 in the listed
// order. Any other name is invisible unless its row is published, and is of fixed precision when
// its precision cell holds a value.
TColumnSpecs TSecFields::ColumnSpecs(const std::string& Name) {
  static const char* const keys[] = {"tradeno", "tradedate", "boardid", "secid", "tradetime"};
  const std::string lower = Lower(Name);
  for (int i = 0; i < 5; ++i)
    if (lower == keys[i]) return static_cast<TColumnSpecs>(i + 1);
  const platform::ScopedLock hold(*this);
  if (!fData) return TColumnSpecs::csInvisible;
  const auto row = RowOf(Name);
  if (!row || !IsPublished(*row)) return TColumnSpecs::csInvisible;
  return fprecisionColumn == nullptr || fData->IsNull(*row, fprecisionColumn)
             ? TColumnSpecs::csOtherVisible
             : TColumnSpecs::csVisibleFixedPrec;
}

// Applies a description row to one table column; a name with no row leaves the column untouched.
void TSecFields::UpdateColumn(TMdsColumn& Column) {
  const platform::ScopedLock hold(*this);
  if (!fData) return;
  // Table columns carry the mapped names; the description the service's.
  std::string name = Column.GetName();
  if (platform::SameText(name, "SECCODE")) name = "SECID";
  if (platform::SameText(name, "SECBOARD")) name = "BOARDID";
  std::optional<std::size_t> row = RowOf(name);
  // The exact name is tried first, then its lower-case form, as table columns carry upper-case
  // names and the description may not.
  if (!row) row = RowOf(Lower(name));
  if (!row) return;
  const std::string up = Upper(name);
  // Key and date columns stay visible even when unpublished, as rows are matched and shown by
  // them.
  if (!IsPublished(*row) && up != "SECID" && up != "BOARDID" && up != "TRADEDATE" &&
      up != "TRADETIME") {
    Column.SetVisible(false);
    return;
  }
  Column.SetDescription(VarToStr(ChunkValue(*fData, *row, ftitleColumn)));
  Column.SetDisplayLabel(VarToStr(ChunkValue(*fData, *row, fshort_titleColumn)));
  const TQDSVariant precision = ChunkValue(*fData, *row, fprecisionColumn);
  if (!VarIsNull(precision)) {
    const std::optional<double> p = DateOf(precision);  // any number
    // Only a precision from 0 up to the fixed-point scale limit is applied; a negative or larger
    // value leaves the column's precision as it was.
    if (p && *p >= 0 && *p <= TFixed::kMaxScale) Column.SetPrecision(static_cast<int>(*p));
  }
}

// --- TBaseSecHistory ---------------------------------------------------------------------

TBaseSecHistory::TBaseSecHistory(TWebClient* Owner, void* Data, TSecKey* Key)
    : TMDSTableKeyedView(Owner, Data, Key) {
  // Marks the view as loading in several pages.
  TEntityOriginality o = EntityOriginality();
  o.Include(TEntityOriginalityItem::oPartialLoading);
  SetEntityOriginality(o);
}

TBaseSecHistory::~TBaseSecHistory() = default;

// Trade history views override this to make trade rows, which look up trade field descriptions
// instead.
std::unique_ptr<THistoryRows> TBaseSecHistory::RowsClass() {
  return std::make_unique<THistoryRows>(this);
}

double TBaseSecHistory::LastTradeDate() {
  const platform::ScopedLock hold(*this);
  return fLastTradeDate;
}

// Only moves forward, so pages arriving out of date order cannot pull GetFrom back to an earlier
// date.
void TBaseSecHistory::NoteTradeDate(double Date) {
  const platform::ScopedLock hold(*this);
  if (Date > fLastTradeDate) fLastTradeDate = Date;
}

// With Prefix "H", engine "stock" and market "shares" on a period view this gives
// "DYN_H_STOCK_SHARES_P"; an empty name means the address inputs were unknown. Views with the same
// name share one table.
std::string TBaseSecHistory::TableName(const std::string& Prefix) {
  TWebClient* client = Client();
  if (client == nullptr) return {};
  TKeyAddressInputs inputs;
  std::string market, engine;
  if (!client->KeyURLInputs(this, inputs, market, engine)) return {};
  return "DYN_" + Prefix + "_" + Upper(engine) + "_" + Upper(market) + "_" + (ByDate() ? "D" : "P");
}

// A page's row count is capped at half the int range before it is added, so a single page cannot
// overflow the offset.
void TBaseSecHistory::LeadForward(const IDocKeeperPtr& Doc) {
  if (State().Contains(TWebEntityState::wesDestroying)) return;
  const int rows = static_cast<int>(std::min<std::size_t>(
      Doc->getBlock0Rows().Size(), static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)));
  // fetch_add returns the old offset: with start 0 and a page of 100 rows the next request starts
  // at 100.
  const int start = fStart.fetch_add(rows) + rows;
  auto* history = dynamic_cast<TSecHistory*>(this);
  const std::string till = history ? history->GetRealTill() : std::string();
  if (TqdsURL* url = GetURL(TRequestMethod::mGet)) {
    TqdsURL::Lock();
    url->SetParam("start", TQDSVariant(std::to_string(start)));
    if (history) url->SetParam("till", TQDSVariant(till));
    TqdsURL::Unlock();
  }
  Doc->setSender(this);
  // Once the table and data exist the rows are made here, off the handler's path; before that the
  // whole document is posted so FeedTable can first build the table.
  if (fTable != nullptr && fData != nullptr) {
    THistoryParcel p;
    p.Rows = PrepareRows(*Doc);
    p.Sender = Id();
    PostParcel(TQDSMessageParam::mpSecHistDataCame, std::move(p));
  } else {
    PostParcel(TQDSMessageParam::mpPrepareSecHist, DocParcel(Doc, Id()));
  }
}

// Builds the records for one page under the view lock, mapping key columns through ProcessMapping
// and the rest through the feed column roles. With no table or data the returned rows are empty,
// and Feed then does nothing.
std::unique_ptr<THistoryRows> TBaseSecHistory::PrepareRows(const IDocKeeper& Doc) {
  const platform::ScopedLock hold(*this);
  std::unique_ptr<THistoryRows> rows = RowsClass();
  rows->SetTable(fTable);
  if (fTable == nullptr || fData == nullptr) return rows;
  // On the main thread the table may be read: a row it holds already is
  // never made (a page fed again costs little).
  std::vector<const TMdsColumn*> keyColumns;
  TWebClient* client = Client();
  if (client != nullptr && client->IsMainThread()) {
    for (const std::string& name : Split(fTable->GetPrimaryKey(), ','))
      if (const TMdsColumn* c = fTable->GetColumns().Find(name)) keyColumns.push_back(c);
    // The rows keep only a pointer to this local list, so it is cleared below before the list goes
    // out of scope.
    rows->SetHeldKeys(&keyColumns);
  }
  const TJsonValue data = Doc.getBlock0Rows();
  const std::size_t n = data.Size();
  for (std::size_t i = 0; i < n; ++i) {
    const TJsonValue row = data.At(i);
    std::unique_ptr<TMdsRecord> rec = rows->ProcessMapping(row);
    if (!rec) continue;
    for (std::size_t c = 0; c < fFeedColumns.size() && c < fData->ColumnCount(); ++c) {
      const TFeedColumnInfo& f = fFeedColumns[c];
      const TChunkColumn* col = fData->Column(c);
      if (f.T == TFeedColumn::fcDecimals) {
        const auto d = row.At(static_cast<std::size_t>(col->JsonIndex())).Int64();
        // A missing, negative or too large decimals value falls back to 4.
        rec->SetPriceDecimals(d && *d >= 0 && *d <= TFixed::kMaxScale ? static_cast<int>(*d) : 4);
      } else if (f.T == TFeedColumn::fcOther && f.InMDS != nullptr) {
        try {
          rec->SetDataC(f.InMDS, VarByType(row, col->ColumnType(), col->JsonIndex()));
        } catch (const EMdsError&) {
          // A value the column cannot hold stays null.
        }
      }
    }
    rows->Add(std::move(rec));
  }
  // Rows skipped as already held still move the last trade date on, so a page the table fully
  // holds does not make GetFrom ask for it again.
  if (rows->HeldDate() > 0) NoteTradeDate(rows->HeldDate());
  rows->SetHeldKeys(nullptr);
  // The rows made were not checked (see ProcessMapping): feeding does it.
  rows->SetKeysChecked(false);
  return rows;
}

// Sets each page column's role against an existing table: decimals, one of up to five key slots in
// the order the key columns appear, a stored column, or nothing.
void TBaseSecHistory::MapColumns() {
  if (fTable == nullptr || fData == nullptr) return;
  int slot = 0;
  for (std::size_t c = 0; c < fData->ColumnCount() && c < fFeedColumns.size(); ++c) {
    const std::string& name = fData->Column(c)->Name();
    TFeedColumnInfo& f = fFeedColumns[c];
    if (Lower(name) == "decimals") {
      f.T = TFeedColumn::fcDecimals;
      f.InMDS = nullptr;
      continue;
    }
    f.InMDS = fTable->GetColumns().Find(MdsName(name));
    static const char* const keys[] = {"tradeno", "tradedate", "boardid", "secid", "tradetime"};
    bool key = false;
    // The raw name is compared in lower case, so "SECID" and "secid" both count as keys.
    for (const char* k : keys) key = key || Lower(name) == k;
    if (key && slot < 5) {
      f.T = static_cast<TFeedColumn>(static_cast<int>(TFeedColumn::fcKey0) + slot++);
    } else {
      f.T = f.InMDS ? TFeedColumn::fcOther : TFeedColumn::fcNil;
    }
  }
}

// Adds a column to the new table for each usable page column and returns the primary key text for
// the key columns seen, always in the order tradeno, tradedate, SECBOARD, SECCODE, tradetime. A
// page with secid, tradedate and boardid gives "tradedate,SECBOARD,SECCODE". The table and the
// sized feed list must already exist.
std::string TBaseSecHistory::AddFieldsToNewTable(TSecFields* Fields) {
  const TJsonValue meta = fMetaDoc ? fMetaDoc->getBlock0Meta() : TJsonValue();
  bool seen[5] = {};
  int slot = 0;
  TSecKey* key = GetSecKey();
  for (std::size_t c = 0; c < fData->ColumnCount() && c < fFeedColumns.size(); ++c) {
    const TChunkColumn* col = fData->Column(c);
    const std::string& name = col->Name();
    TFeedColumnInfo& f = fFeedColumns[c];
    if (Lower(name) == "decimals") {
      f.T = TFeedColumn::fcDecimals;
      continue;
    }
    const TColumnSpecs spec = Fields->ColumnSpecs(name);
    if (spec == TColumnSpecs::csInvisible) {
      f.T = TFeedColumn::fcNil;
      continue;
    }
    const int type = MdsTypeOf(col->ColumnType());
    if (type == 0) {
      f.T = TFeedColumn::fcNil;  // a column of no known type cannot be stored
      continue;
    }
    const std::string mdsName = MdsName(name);
    if (fTable->GetColumns().Find(mdsName) != nullptr) {
      f.T = TFeedColumn::fcNil;  // a repeated column name: the first one counts
      continue;
    }
    TMdsColumn* column = fTable->GetColumns().Add(mdsName, type, 0);
    if (IsKeySpec(spec)) {
      seen[static_cast<int>(spec) - 1] = true;
      // On a key with board "BKT" the security code column is flagged, and ProcessMapping then
      // rewrites one code text in three-key tables.
      if (spec == TColumnSpecs::csSecId) f.TranslationNeeded = key && key->SecBoard() == "BKT";
      f.T = slot < 5 ? static_cast<TFeedColumn>(static_cast<int>(TFeedColumn::fcKey0) + slot++)
                     : TFeedColumn::fcNil;
    } else {
      // A double without a fixed precision in the description gets floating decimals, and every
      // numeric non-key column shows zero as null.
      if (col->ColumnType() == TColumnType::ctDouble && spec != TColumnSpecs::csVisibleFixedPrec)
        column->SetAttribute(mcaFloatingDecimals);
      if (col->ColumnType() == TColumnType::ctInt32 || col->ColumnType() == TColumnType::ctInt64 ||
          col->ColumnType() == TColumnType::ctDouble)
        column->SetAttribute(mcaZeroIsNull);
      f.T = TFeedColumn::fcOther;
    }
    f.InMDS = column;
    Fields->UpdateColumn(*column);
    int size = col->MaxSize();
    // The metadata's max_size beats the chunk's size; only sizes from 1 below 1 << 20 are applied,
    // and others leave the default.
    if (const auto m = meta.Member(name).Member("max_size").Int32()) size = *m;
    if (size > 0 && size < (1 << 20)) column->SetSize(size);
  }
  static const char* const keyNames[] = {"tradeno", "tradedate", "SECBOARD", "SECCODE",
                                         "tradetime"};
  std::string pk;
  for (int i = 0; i < 5; ++i) {
    if (!seen[i]) continue;
    if (!pk.empty()) pk += ",";
    pk += keyNames[i];
  }
  return pk;
}

// The first document loads the view's data and finds or creates the table; later documents only
// refresh the column roles. Rows are then made and fed outside the view lock.
void TBaseSecHistory::FeedTable(const IDocKeeperPtr& Doc) {
  if (!Doc) return;
  std::unique_ptr<THistoryRows> rows = RowsClass();
  {
    const platform::ScopedLock hold(*this);
    if (fData) {
      TSecFields* fields = rows->PrepareColumns();
      // Without a fields view the roles keep their old values, which still match the same page
      // columns.
      if (fields != nullptr) MapColumns();
    } else {
      fMetaDoc = Doc;
      // A load that reports failure but still produced data is accepted.
      if (!TStructuredChunk::LoadFromJSON(this, fData, Doc->getBlock0(), false) && !fData) {
        fData.reset();
        throw EQDSException(Tr("WrongSecHist", "Wrong sechist data!"));
      }
      fFeedColumns.assign(fData->ColumnCount(), TFeedColumnInfo{});
      TSecFields* fields = rows->PrepareColumns();
      // Without a fields view no table is made; fTable stays null, so this and later pages feed no
      // rows until one is available.
      if (fields != nullptr) {
        if (fTable != nullptr) {
          MapColumns();
        } else {
          const std::string name = TableName(rows->Prefix());
          if (name.empty())
            throw EQDSException("Market for which sechist was loaded is way too strange");
          IMdsHistoryHost* host = Host();
          TMdsStore* store = host ? host->DynaStore() : HistoryDynaStore();
          if (store == nullptr) store = HistoryDynaStore();
          TMdsTable* table = store->Find(name);
          if (table == nullptr) {
            table = store->Add(name);
            fTable = table;
            // Should adding columns fail, the half-built table is removed and fTable cleared, so
            // the next page tries again from scratch.
            try {
              const std::string pk = AddFieldsToNewTable(fields);
              if (!pk.empty()) table->SetPrimaryKey(pk);
            } catch (...) {
              fTable = nullptr;
              store->Remove(table);
              throw;
            }
          } else {
            fTable = table;
            MapColumns();
          }
        }
      }
    }
  }
  // PrepareRows takes the view lock itself; Feed runs without it, as it may show a dialog.
  std::unique_ptr<THistoryRows> prepared = PrepareRows(*Doc);
  prepared->Feed();
}

// Detaches the table first; it is removed from its store, and its rows taken off the process
// count, only when no other history view still uses it. When the count is already zero the table
// is left in place.
void TBaseSecHistory::BeforeDestruction() {
  TMDSTableKeyedView::BeforeDestruction();
  TMdsTable* table = fTable;
  fTable = nullptr;
  if (table == nullptr) return;
  bool shared = false;
  if (TWebClient* client = Client()) {
    auto list = client->GetEntityList().Lock();
    for (TWebEntity* e : *list) {
      if (e == this) continue;
      auto* other = dynamic_cast<TBaseSecHistory*>(e);
      if (other != nullptr && other->fTable == table) {
        shared = true;
        break;
      }
    }
  }
  if (shared || gHistoryRowCount == 0) return;
  SubtractRows(static_cast<std::uint64_t>(table->GetRecordCount()));
  if (TMdsStore* store = table->GetStore()) store->Remove(table);
}

// --- TSecHistory --------------------------------------------------------------------------

TSecHistory::TSecHistory(TWebClient* Owner, void* Data, TSecKey* Key)
    : TBaseSecHistory(Owner, Data, Key) {
  // The qualified call names the version that runs here; virtual dispatch in a constructor reaches
  // no further down in any case.
  TSecHistory::ResetProperties();
}

void TSecHistory::ResetProperties() {
  TBaseSecHistory::ResetProperties();
  // Board group support depends on USE_BOARDGROUPS; FindoutHistoryURL reads it back through
  // SupportsBoardGroups.
  if (USE_BOARDGROUPS) {
    TEntityOriginality o = EntityOriginality();
    o.Include(TEntityOriginalityItem::oSupportsBoardGroups);
    SetEntityOriginality(o);
  }
}

// Index 0 gives the first history date and 1 the last. On the main thread the key supplies its
// dates view; elsewhere only an existing live dates view for the same key is searched for, under
// the entity list lock. Anything not found or unreadable gives nothing.
std::optional<double> TSecHistory::HistDate(int Index) {
  TWebClient* client = Client();
  TSecKey* key = GetSecKey();
  if (client == nullptr || key == nullptr) return std::nullopt;
  TQDSVariant v;
  if (client->IsMainThread()) {
    auto* dates = dynamic_cast<THistDatesDirectory*>(key->GetHistDates(fLastCaller));
    if (dates == nullptr) return std::nullopt;
    v = dates->GetTimes(Index);
  } else {
    THistDatesDirectory* found = nullptr;
    auto list = client->GetEntityList().Lock();
    for (TWebEntity* e : *list) {
      auto* d = dynamic_cast<THistDatesDirectory*>(e);
      if (d == nullptr || d->State().Contains(TWebEntityState::wesDestroying)) continue;
      if (d->GetSecKey() != key) continue;
      found = d;
      break;
    }
    if (found == nullptr) return std::nullopt;
    v = found->GetTimes(Index);
  }
  return DateOf(v);
}

// Resumes from the latest trade date already fed; otherwise starts at the first history date, and
// failing that at a fixed early date value.
std::string TSecHistory::GetFrom() {
  const double last = LastTradeDate();
  if (last > 0) return QDSDate(last);
  if (const auto begin = HistDate(0)) return QDSDate(*begin);
  return QDSDate(2);
}

std::string TSecHistory::GetRealTill() {
  const auto end = HistDate(1);
  // A last date below 1 counts as none, and the client's current time is used instead.
  if (end && *end >= 1) return QDSDate(*end);
  return QDSDate(Owner()->Now());
}

std::string TSecHistory::GetTill0() {
  // Bounds trade requests to a window 300 past the first history date when that date is known.
  if (const auto begin = HistDate(0)) return QDSDate(*begin + 300);
  return GetRealTill();
}

std::unique_ptr<THistoryRows> TTradesHistory::RowsClass() {
  return std::make_unique<TTradesRows>(this);
}

// --- by-date views ----------------------------------------------------------------------

bool TSecHistoryByDate::SameKey(const TSecKey* Key) const {
  return SameMarketKeys(fSecKey, Key, Client());
}

// The date is floored, so 45000.2 and 45000.9 make the same view; no data gives 0.
void TSecHistoryByDate::InitData(void* Data) {
  fDate = Data ? std::floor(*static_cast<double*>(Data)) : 0;
}

// Null data never matches, so a by-date request without a date always gets a new view.
bool TSecHistoryByDate::AcceptableData(void* Data) const {
  return Data != nullptr && std::floor(*static_cast<double*>(Data)) == fDate;
}

std::string TSecHistoryByDate::GetDate() const {
  return QDSDate(fDate);
}

std::unique_ptr<THistoryRows> THistTradesByDate::RowsClass() {
  return std::make_unique<TTradesRows>(this);
}

// --- rows -----------------------------------------------------------------------------------

THistoryRows::THistoryRows(TBaseSecHistory* Owner)
    : fOwner(Owner), fOwnerId(Owner ? Owner->Id() : 0) {}

THistoryRows::~THistoryRows() = default;

// Plain history rows take their column descriptions from the fields view for the owner's key,
// which is null when the client is unknown.
TSecFields* THistoryRows::PrepareColumns() {
  TWebClient* client = fOwner ? dynamic_cast<TWebClient*>(fOwner->Owner()) : nullptr;
  if (client == nullptr) return nullptr;
  return hist::GetSecFields(*client, fOwner->GetSecKey(), nullptr);
}

TSecFields* TTradesRows::PrepareColumns() {
  TWebClient* client = fOwner ? dynamic_cast<TWebClient*>(fOwner->Owner()) : nullptr;
  if (client == nullptr) return nullptr;
  return hist::GetTradesFields(*client, fOwner->GetSecKey(), nullptr);
}

// Fills the key slots from one JSON row and, once the last slot is reached, returns a new record
// with only its key columns set, or null. A row is null when the table already holds its key, when
// the table cannot hold a key value, or when the last slot never comes.
std::unique_ptr<TMdsRecord> THistoryRows::ProcessMapping(TJsonValue Row) {
  if (fTable == nullptr || fOwner == nullptr || fOwner->Data() == nullptr) return nullptr;
  const TStructuredChunk& data = *fOwner->Data();
  const auto& feed = fOwner->FeedColumns();
  const TFeedColumn last =
      static_cast<TFeedColumn>(static_cast<int>(TFeedColumn::fcKey0) + KeySlots() - 1);
  Variant keys[5];
  const TMdsColumn* columns[5] = {};
  for (std::size_t c = 0; c < feed.size() && c < data.ColumnCount(); ++c) {
    const TFeedColumnInfo& f = feed[c];
    if (f.T < TFeedColumn::fcKey0 || f.T > TFeedColumn::fcKey4) continue;
    const int slot = static_cast<int>(f.T) - static_cast<int>(TFeedColumn::fcKey0);
    const TChunkColumn* col = data.Column(c);
    Variant v = VarByType(Row, col->ColumnType(), col->JsonIndex());
    // The basket code is rewritten only in three-key tables whose security column was flagged for
    // a "BKT" board.
    if (f.TranslationNeeded && KeySlots() == 3 && v.AsText() == "USDEUR_BKT")
      v = Variant("USDEURBASKET");
    keys[slot] = std::move(v);
    columns[slot] = f.InMDS;
    // Slots are numbered in page order, so reaching the last one means every key value of the row
    // has been read.
    if (f.T != last) continue;
    if (fHeldKeys != nullptr && !fHeldKeys->empty()) {
      // Main thread: a row the table holds is not made at all.
      if (!fHeldMapped) {
        // The slots' columns are the same for every row of the page: where
        // each key column and "TRADEDATE" sit is worked out once.
        fHeldComplete = fHeldKeys->size() <= 5;
        // More than five held key columns, or one that no slot fills, turns the held check off for
        // the whole page.
        for (std::size_t k = 0; k < fHeldKeys->size() && fHeldComplete; ++k) {
          fHeldSlots[k] = -1;
          for (int j = 0; j <= slot && fHeldSlots[k] < 0; ++j)
            if (columns[j] == (*fHeldKeys)[k]) fHeldSlots[k] = j;
          fHeldComplete = fHeldSlots[k] >= 0;
        }
        fDateSlot = -1;
        for (int j = 0; j <= slot && fDateSlot < 0; ++j)
          if (columns[j] != nullptr && platform::SameText(columns[j]->GetName(), "TRADEDATE"))
            fDateSlot = j;
        fKeyScratch.resize(fHeldKeys->size());
        fHeldMapped = true;
      }
      bool held = false;
      if (fHeldComplete && !fHeldMissed) {
        // The key values move to the scratch and back: nothing is copied.
        for (std::size_t k = 0; k < fKeyScratch.size(); ++k)
          fKeyScratch[k] = std::move(keys[fHeldSlots[k]]);
        try {
          held = fTable->FindKey(fKeyScratch) != nullptr;
        } catch (const EMdsError&) {
          // A key the table cannot hold: refused below.
        }
        for (std::size_t k = 0; k < fKeyScratch.size(); ++k)
          keys[fHeldSlots[k]] = std::move(fKeyScratch[k]);
      }
      if (held) {
        if (fDateSlot >= 0 && keys[fDateSlot].IsDateKind())
          fHeldDate = std::max(fHeldDate, keys[fDateSlot].AsDateTime());
        return nullptr;
      }
      // A page the table holds is held from its start (a page fed again,
      // or the overlap of the next request's first date). From the first
      // row it lacks on, rows are made and checked as they are appended,
      // which touches each key's place in the table once, not twice.
      fHeldMissed = true;
    }
    // Only key columns are set here; PrepareRows fills the other columns of the record.
    std::unique_ptr<TMdsRecord> rec = fTable->NewRow();
    try {
      for (int k = 0; k <= slot; ++k)
        if (columns[k] != nullptr) rec->SetDataC(columns[k], keys[k]);
    } catch (const EMdsError&) {
      return nullptr;  // a key the table cannot hold: no row
    }
    return rec;
  }
  return nullptr;
}

// Appends the prepared rows under a table freeze, in one batch: a failure other than a refused row
// removes every row this batch added, in reverse order, and rethrows. The row limit is checked
// only before the batch, so one batch may end above it.
void THistoryRows::Feed() {
  if (fTable == nullptr || fRows.empty()) {
    fRows.clear();
    return;
  }
  // Used when the client or its config is not available.
  std::uint32_t limit = 2000000;
  if (TWebClient* client = fOwner ? dynamic_cast<TWebClient*>(fOwner->Owner()) : nullptr) {
    const platform::ScopedLock hold(client->LastConfig());
    if (const auto* config = dynamic_cast<const TQDSConfig*>(&client->LastConfig()))
      limit = config->HistLimit();
  }
  // Past the limit the whole page is dropped and the dialog shows only once; later pages are
  // dropped silently.
  if (gHistoryRowCount >= limit) {
    fRows.clear();
    if (!gTooMuchHistoryShown) {
      gTooMuchHistoryShown = true;
      TTaskDialog d;
      d.Icon = TTaskDialogIcon::tdiError;
      d.MainInstruction = Tr("TooMuchHistory1", "Can't process more historical data");
      d.Content = Tr("TooMuchHistory0",
                     "No more historical data could be downloaded to prevent "
                     "slowing down");
      d.CommonButtons = tcbClose;
      ShowTaskDialog(d);
    }
    return;
  }
  std::vector<const TMdsColumn*> keyColumns;
  for (const std::string& name : Split(fTable->GetPrimaryKey(), ','))
    if (const TMdsColumn* c = fTable->GetColumns().Find(name)) keyColumns.push_back(c);
  const TMdsColumn* tradeDate = fTable->GetColumns().Find("TRADEDATE");
  // Moving the list out leaves fRows empty even if feeding throws, so the rows are never fed
  // twice.
  std::vector<std::unique_ptr<TMdsRecord>> rows = std::move(fRows);
  fRows.clear();
  std::vector<TMdsRecord*> appended;
  appended.reserve(rows.size());
  double latest = 0;
  {
    TMdsTable::TFreezeGuard freeze(*fTable);
    try {
      FeedRows(rows, keyColumns, tradeDate, appended, latest);
    } catch (...) {
      // Something other than a refused row failed the batch: the page is
      // dropped as a whole, what it appended leaves again, and the rows not
      // reached are freed with the list.
      for (auto it = appended.rbegin(); it != appended.rend(); ++it) {
        try {
          fTable->Delete(*it);
        } catch (...) {
        }
      }
      throw;
    }
  }
  // Only rows the table kept are counted, and only once the whole batch has gone through.
  AddRows(appended.size());
  if (latest > 0 && fOwner != nullptr) fOwner->NoteTradeDate(latest);
}

// Appends each row unless the table holds its key, keeping the latest trade date seen, including
// that of rows then skipped. Appended gathers every record the table took, for the rollback in
// Feed.
void THistoryRows::FeedRows(std::vector<std::unique_ptr<TMdsRecord>>& Rows,
                            const std::vector<const TMdsColumn*>& KeyColumns,
                            const TMdsColumn* TradeDate, std::vector<TMdsRecord*>& Appended,
                            double& Latest) {
  for (auto& row : Rows) {
    {
      if (TradeDate != nullptr) {
        const Variant d = row->GetDataC(TradeDate);
        if (!d.IsEmptyOrNull()) Latest = std::max(Latest, d.AsDateTime());
      }
      // Checked right before the append, whose own key check then finds
      // the same hash slot still in the cache.
      if (!KeyColumns.empty() && !fKeysChecked && fTable->FindKeyOf(row.get()) != nullptr) {
        row.reset();  // the table holds it already
        continue;
      }
      std::unique_ptr<TMdsRecord> own = std::move(row);
      TMdsRecord* const raw = own.get();
      try {
        // Append takes ownership of the record; whether it stayed in own after a failure tells
        // whether the table kept it.
        Appended.push_back(fTable->Append(std::move(own)));
      } catch (const EMdsError&) {
        // Refused (a key the table holds): freed with own, not counted.
        if (!own) Appended.push_back(raw);
      } catch (...) {
        // The table took the record before the failure: it leaves with the
        // rest of the page.
        if (!own) Appended.push_back(raw);
        throw;
      }
    }
  }
}

// --- TDelistedSecs ------------------------------------------------------------------------

TDelistedSecs::TDelistedSecs(TWebClient* Owner, void* Data, TSecKey* Key)
    : TMDSTableKeyedView(Owner, Data, Key) {
  // Marks the view as language-specific and loaded in several pages.
  TEntityOriginality o = EntityOriginality();
  o.Include(TEntityOriginalityItem::oLanguageSpecific);
  o.Include(TEntityOriginalityItem::oPartialLoading);
  SetEntityOriginality(o);
}

bool TDelistedSecs::SameKey(const TSecKey* Key) const {
  return SameMarketKeys(fSecKey, Key, Client());
}

// The table comes from the host's main store; when none is found fTable stays null and FeedTable
// and UpdateRow do nothing.
void TDelistedSecs::InitData(void*) {
  if (IMdsHistoryHost* host = Host())
    if (TMdsStore* store = host->MdsStore()) fTable = store->Find("SYS_NOTTRADEDSECS");
}

// The same paging as history views, without a till date; the document itself is posted, as rows
// are only made when it is fed.
void TDelistedSecs::LeadForward(const IDocKeeperPtr& Doc) {
  if (State().Contains(TWebEntityState::wesDestroying)) return;
  const int rows = static_cast<int>(std::min<std::size_t>(
      Doc->getBlock0Rows().Size(), static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)));
  const int start = fStart.fetch_add(rows) + rows;
  if (TqdsURL* url = GetURL(TRequestMethod::mGet)) {
    TqdsURL::Lock();
    url->SetParam("start", TQDSVariant(std::to_string(start)));
    TqdsURL::Unlock();
  }
  Doc->setSender(this);
  PostParcel(TQDSMessageParam::mpNotTradedCame, DocParcel(Doc, Id()));
}

void TDelistedSecs::UpdateRow(const Variant& Board, const Variant& Sec, const Variant& Name,
                              const Variant& ShortName) {
  TSecKey* key = GetSecKey();
  if (fTable == nullptr || key == nullptr) return;
  FindColumns();
  // Cells follow the table's column order, market first, so Name and ShortName swap places
  // relative to the arguments.
  const Variant row[5] = {Variant(CatMarket(key->Market())), Board, Sec, ShortName, Name};
  UpdateRowOf(row);
}

void TDelistedSecs::FindColumns() {
  const TMdsColumns& cols = fTable->GetColumns();
  static const char* const names[] = {"QDSMARKET", "SECBOARD", "SECCODE", "SHORTNAME", "NAME"};
  for (int i = 0; i < 5; ++i) {
    fColumns[i] = cols.Find(names[i]);
    if (fColumns[i] == nullptr) MdsError("ColumnNotFound", {names[i]});
  }
  // The key lookup is used only when the primary key is exactly these three columns, ignoring
  // case; otherwise Holds falls back to a select.
  fKeyed = platform::SameText(fTable->GetPrimaryKey(), "QDSMARKET,SECBOARD,SECCODE");
}

bool TDelistedSecs::Holds(std::span<const Variant, 3> Key) {
  // The table's key answers at once when the three columns are the key.
  return fKeyed ? fTable->FindKey(Key) != nullptr
                : !fTable->SelectA("QDSMARKET,SECBOARD,SECCODE", Key).empty();
}

void TDelistedSecs::UpdateRowOf(std::span<const Variant, 5> Row) {
  // Only the first three cells form the key, so a security already held keeps its stored names.
  if (!Holds(Row.first<3>())) AddRow(Row);
}

void TDelistedSecs::AddRow(std::span<const Variant, 5> Row) {
  std::unique_ptr<TMdsRecord> rec = fTable->NewRow();
  for (int i = 0; i < 5; ++i) rec->SetDataC(fColumns[i], Row[static_cast<std::size_t>(i)]);
  fTable->Append(std::move(rec));
}

// Page columns are found by lower-case name, the first of each winning; a page with none of them
// adds nothing. The first document fed is kept for saving to cache.
void TDelistedSecs::FeedTable(const IDocKeeperPtr& Doc) {
  if (fTable == nullptr || !Doc) return;
  const TJsonValue cols = Doc->getBlock0Cols();
  static const char* const names[] = {"boardid", "secid", "shortname", "name"};
  bool any = false;
  for (int& i : fIndexes) i = -1;
  for (std::size_t c = 0; c < cols.Size(); ++c) {
    const auto s = cols.At(c).String();
    if (!s) continue;
    const std::string lower = Lower(std::string(*s));
    for (int k = 0; k < 4; ++k)
      if (lower == names[k] && fIndexes[k] < 0) {
        fIndexes[k] = static_cast<int>(c);
        any = true;
      }
  }
  if (!any) return;
  TSecKey* key = GetSecKey();
  if (key == nullptr) return;
  FindColumns();
  {
    TMdsTable::TFreezeGuard freeze(*fTable);
    const TJsonValue rows = Doc->getBlock0Rows();
    // The row in the table's column order; the market stays, the other
    // cells are refilled row by row.
    Variant v[5] = {Variant(CatMarket(key->Market()))};
    auto cell = [&](const TJsonValue& Row, int Index) {
      return fIndexes[Index] < 0 ? Variant::Null()
                                 : TextOrNull(Row.At(static_cast<std::size_t>(fIndexes[Index])));
    };
    for (std::size_t r = 0; r < rows.Size(); ++r) {
      const TJsonValue row = rows.At(r);
      v[1] = cell(row, 0);
      v[2] = cell(row, 1);
      // Empty or null codes are skipped before any lookup.
      if (v[2].IsEmptyOrNull()) continue;  // a row without a code names no security
      try {
        // The names are read only for a security the table lacks: a page
        // fed again compares the short key texts alone.
        if (Holds(std::span<const Variant, 5>(v).first<3>())) continue;
        v[3] = cell(row, 2);
        v[4] = cell(row, 3);
        AddRow(v);
      } catch (const EMdsError&) {
        // A row the table cannot hold is left out.
      }
    }
  }
  const platform::ScopedLock hold(*this);
  // Only the first document fed is kept; later pages add rows but do not replace it.
  if (!fMetaDoc) fMetaDoc = Doc;
}

// Writes a 32-bit flag, then, only when both a document and a table exist, the document followed
// by the table's text form; otherwise the flag is 0 and nothing follows.
void TDelistedSecs::SaveCachedData(TCacheStream& Stream) {
  TQDSMemoryStream bytes;
  IDocKeeperPtr doc;
  {
    const platform::ScopedLock hold(*this);
    doc = fMetaDoc;
  }
  WriteI32(bytes, doc && fTable ? 1 : 0);
  if (doc && fTable) {
    doc->Save(bytes);
    std::ostringstream table;
    fTable->SaveToStream(table, true);
    bytes.Write(table.str());
  }
  Stream.Write(bytes.Bytes().data(), static_cast<std::int64_t>(bytes.Bytes().size()));
}

// Reads what SaveCachedData wrote: the document refills the table through FeedTable, then the rest
// of the bytes are loaded by column name. Any exception, or a flag other than 1, clears the stored
// document and gives false; without a table it gives false and changes nothing.
bool TDelistedSecs::ReadCachedData(TCacheStream& Stream) {
  try {
    if (fTable == nullptr) return false;
    TQDSMemoryStream bytes(Stream.Data());
    const std::int32_t flag = ReadI32(bytes);
    if (flag != 1) {
      const platform::ScopedLock hold(*this);
      fMetaDoc.reset();
      return false;
    }
    IDocKeeperPtr doc = LoadDocument(ViewHost() ? ViewHost()->DocKeeperClass() : nullptr, true,
                                     bytes, "securities");
    if (!doc) throw EQDSException("no document");
    FeedTable(doc);
    // The table text is whatever follows the document in the same byte buffer.
    const std::string rest = bytes.Bytes().substr(static_cast<std::size_t>(bytes.Position()));
    std::istringstream in(rest);
    fTable->SetOptions(mtoLoadByName);
    fTable->LoadFromStream(in);
    {
      const platform::ScopedLock hold(*this);
      fMetaDoc = doc;
    }
    NotifyListeners(TQDSEntityEvent::qdseLoadingSuccess);
    return true;
  } catch (const std::exception&) {
    const platform::ScopedLock hold(*this);
    fMetaDoc.reset();
    return false;
  }
}

}  // namespace tarvo
