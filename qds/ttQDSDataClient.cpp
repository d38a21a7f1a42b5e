/*
 * Keeps the process-wide interval codes and URL language, turns the service's index answer into
 * market, board-group, board and duration tables, and resolves boards to markets from them. A
 * TStructureWebView owns one TMarketStructure. TWebClient reaches it through
 * LockStructure/UnlockStructure, has CheckStructure load it from the cache or queue its download,
 * and then has StructureLoaded resolve keys. Workers do not touch the cache, the job list or
 * dialogs: they post messages that DoProcessMessageFromMainThread handles on the main thread, or
 * wait in slices in AskMainThread. URLs are built under the LastConfig lock from the view's kind
 * and its key inputs. The worker follows partial pages and reports a finished structure download.
 */
#include "qds/ttQDSDataClient.h"

#include "qds/ttQDSDataKeys.h"

#include <cctype>
#include <exception>
#include <utility>

#include "host/tvLocale.h"
#include "platform/core/Errors.h"
#include "platform/core/Format.h"
#include "platform/core/Resources.h"
#include "platform/core/ScopedLock.h"
#include "platform/system/Dialogs.h"

namespace tarvo {

// --- process-wide values -----------------------------------------------------------

TIntervalNames cIntervalNames;
TLockedText UrlLanguageParam{"en"};

// Returns a copy taken under the guard, so a caller never keeps a reference into fNames while
// another thread's Set replaces that entry.
std::string TIntervalNames::operator[](TChartInterval Interval) const {
  std::lock_guard lock(fGuard);
  return fNames[static_cast<std::size_t>(Interval)];
}

void TIntervalNames::Set(TChartInterval Interval, std::string Code) {
  std::lock_guard lock(fGuard);
  fNames[static_cast<std::size_t>(Interval)] = std::move(Code);
}

// The whole array is copied under one lock, so the reader sees the codes of one moment and never a
// mix of two Set calls.
std::array<std::string, ChartIntervalCount> TIntervalNames::Snapshot() const {
  std::lock_guard lock(fGuard);
  return fNames;
}

void TIntervalNames::Reset() {
  std::lock_guard lock(fGuard);
  // Restores the built-in codes by interval index, with an empty first entry. Parse later
  // overwrites the entries its durations table names.
  fNames = {"", "1", "5", "10", "15", "30", "60", "24", "7", "31", "4"};
}

// Maps a length in seconds to an interval. Minute to week lengths must match exactly. Months and
// quarters vary in length, so they get open ranges instead. For example, 2592000 (30 days) falls
// between 27 and 32 days and gives ciMonths. 7776000 (90 days) falls between 81 and 96 days and
// gives ciQuartal.
std::optional<TChartInterval> IntervalOfDuration(std::int64_t d) {
  switch (d) {
    case 60:
      return TChartInterval::ciMinutes;
    case 300:
      return TChartInterval::ci5Minutes;
    case 600:
      return TChartInterval::ci10Minutes;
    case 900:
      return TChartInterval::ci15Minutes;
    case 1800:
      return TChartInterval::ci30Minutes;
    case 3600:
      return TChartInterval::ciHours;
    case 86400:
      return TChartInterval::ciDays;
    case 604800:
      return TChartInterval::ciWeeks;
    default:
      break;
  }
  // Both bounds are exclusive: 2332800 itself gives nullopt, and so does any length that lies
  // between the two ranges, such as 5000000.
  if (d > 2332800 && d < 2764800) return TChartInterval::ciMonths;
  if (d > 6998400 && d < 8294400) return TChartInterval::ciQuartal;
  return std::nullopt;
}

// Both accessors of the shared text hold the guard and move or copy whole strings, so readers on
// other threads see either the old or the new value.
std::string TLockedText::Get() const {
  std::lock_guard lock(fGuard);
  return fValue;
}

void TLockedText::Set(std::string Value) {
  std::lock_guard lock(fGuard);
  fValue = std::move(Value);
}

// Lowercases at most the first two characters of the language name. "Ukrainian" gives "uk", which
// becomes "ua"; "English" gives "en"; an empty name gives "en"; a one-character name gives a
// one-letter code.
std::string UrlLanguageOf(std::string_view LanguageName) {
  std::string code;
  for (char c : LanguageName.substr(0, 2))
    code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (code.empty()) return "en";
  if (code == "uk") return "ua";
  return code;
}

// Looks for the resource "Index" followed by the language name in the ttQDS module, for example
// "IndexGerman", and falls back to "IndexEnglish". The result is nullopt when the module or both
// resources are missing.
std::optional<std::string_view> BuiltInIndex(std::string_view LanguageName) {
  const auto module = platform::FindModule("ttQDS");
  if (!module) return std::nullopt;
  if (!LanguageName.empty())
    if (auto found = platform::FindResource(*module, "Index" + std::string(LanguageName)))
      return found;
  return platform::FindResource(*module, "IndexEnglish");
}

// --- markets -----------------------------------------------------------------------

namespace {

// Case-insensitive comparison: lengths must match, then each byte is compared through
// std::toupper. The cast to unsigned char keeps bytes above 127 valid arguments for toupper.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The text of a cell; "" for a null cell or a missing column.
std::string Cell(const TStructuredChunk& Chunk, std::size_t Row, const TChunkColumn* Column) {
  // The null bit is checked first because Value ignores it: a null cell would otherwise read as
  // whatever its zero-filled bytes decode to.
  if (!Column || Chunk.IsNull(Row, Column)) return {};
  return VarToStr(Chunk.Value(Row, Column));
}

TQDSVariant CellValue(const TStructuredChunk& Chunk, std::size_t Row, const TChunkColumn* Column) {
  if (!Column || Chunk.IsNull(Row, Column)) return {};
  return Chunk.Value(Row, Column);
}

// Accepts 32-bit and 64-bit integer cells only. Null cells, missing columns, doubles and texts
// give nullopt, so callers skip such rows rather than reading a zero.
std::optional<std::int64_t> CellInt(const TStructuredChunk& Chunk, std::size_t Row,
                                    const TChunkColumn* Column) {
  const TQDSVariant v = CellValue(Chunk, Row, Column);
  if (const auto* i = std::get_if<std::int32_t>(&v)) return *i;
  if (const auto* l = std::get_if<std::int64_t>(&v)) return *l;
  return std::nullopt;
}

// LoadFromJSON may answer false and still leave a columns-only chunk in Into. The false answer
// decides, and callers build into locals that they drop on failure. The extra check on Into
// catches a true answer without a chunk. Any std::exception resets Into and reads as failure, so a
// malformed block never escapes this helper.
bool Build(TWebEntity* Owner, TJsonValue Root, const char* Name,
           std::unique_ptr<TStructuredChunk>& Into) {
  try {
    return TStructuredChunk::LoadFromJSON(Owner, Into, Root.Member(Name), true) && Into;
  } catch (const std::exception&) {
    Into.reset();
    return false;
  }
}

}  // namespace

// Bad when the id's text is empty or does not start with a digit: "12" is good, while "" and "A1"
// are bad.
bool TQDSMarket::IsBad() const {
  const std::string id = VarToStr(Id);
  return id.empty() || id[0] < '0' || id[0] > '9';
}

void TMarketStructure::Clear() {
  fMarkets.reset();
  fBoards.reset();
  fBoardGroups.reset();
  fDurations.reset();
}

// FOCM is cleared before anything else, so every failed parse hands back an empty set.
bool TMarketStructure::Parse(const IDocKeeper& Doc, std::set<std::int64_t>& FOCM) {
  FOCM.clear();
  const TJsonDocument* json = Doc.getJSON();
  if (!json) return false;
  const TJsonValue root = json->Root();

  // The three tables replace the old ones together: a document that lacks
  // one of them leaves the structure as it was rather than mixing tables of
  // two documents.
  std::unique_ptr<TStructuredChunk> markets, groups, boards;
  // The && chain short-circuits: when "markets" fails, the other two blocks are not even built.
  const bool result = Build(fOwner, root, "markets", markets) &&
                      Build(fOwner, root, "boardgroups", groups) &&
                      Build(fOwner, root, "boards", boards);
  if (result) {
    fMarkets = std::move(markets);
    fBoardGroups = std::move(groups);
    fBoards = std::move(boards);
  }

  // Durations are handled apart from the three main tables. An answer without them keeps the old
  // table and codes, and they update even when the main tables failed.
  std::unique_ptr<TStructuredChunk> durations;
  if (Build(fOwner, root, "durations", durations)) {
    fDurations = std::move(durations);
    const TChunkColumn* seconds = fDurations->FindColumn("duration");
    const TChunkColumn* code = fDurations->FindColumn("interval");
    // Each row whose duration is a known length sets that interval's code. For example, a row with
    // duration 3600 sets the ciHours code to the row's interval text. A null interval cell sets
    // the code to "". A later row for the same interval overwrites an earlier one.
    for (std::size_t row = 0; row < fDurations->RowCount(); ++row) {
      const auto d = CellInt(*fDurations, row, seconds);
      const auto interval = d ? IntervalOfDuration(*d) : std::nullopt;
      // Unknown durations are ignored: the other rows still count.
      if (!interval) continue;
      cIntervalNames.Set(*interval, Cell(*fDurations, row, code));
    }
  }

  // fMarkets is the table just stored. The loop takes the market id of the first futures-engine
  // row and of the first commodity-engine row, and stops once both have been seen. For example,
  // futures rows with ids 5 and 6 and then a commodity row with id 9 give {5, 9}. A first row with
  // a null id still marks its engine as seen, so that engine adds no id.
  if (result) {
    const TChunkColumn* engine = fMarkets->FindColumn("trade_engine_name");
    const TChunkColumn* id = fMarkets->FindColumn("market_id");
    bool futures = false, commodity = false;
    for (std::size_t row = 0; row < fMarkets->RowCount() && !(futures && commodity); ++row) {
      const std::string name = Cell(*fMarkets, row, engine);
      bool* seen = name == TEIDs[static_cast<int>(TQDSTEID::eiFutures)]     ? &futures
                   : name == TEIDs[static_cast<int>(TQDSTEID::eiCommodity)] ? &commodity
                                                                            : nullptr;
      if (!seen || *seen) continue;
      *seen = true;
      if (const auto value = CellInt(*fMarkets, row, id)) FOCM.insert(*value);
    }
  }
  return result;
}

// Compares text forms, so an integer 12 and a cell holding "12" match whatever their variant
// types. Empty ids and missing tables or columns give nullopt. The scan is linear and takes the
// first match.
std::optional<std::size_t> TMarketStructure::FindMarket(const TQDSVariant& Id) const {
  if (!fMarkets) return std::nullopt;
  const TChunkColumn* id = fMarkets->FindColumn("market_id");
  const std::string wanted = VarToStr(Id);
  if (!id || wanted.empty()) return std::nullopt;
  for (std::size_t row = 0; row < fMarkets->RowCount(); ++row)
    if (Cell(*fMarkets, row, id) == wanted) return row;
  return std::nullopt;
}

// Name is written whenever the market is found, even one of another engine. The answer is true
// only when the market's engine name equals the current trade engine's TEIDs entry. An unknown id
// leaves Name untouched.
bool TMarketStructure::CurrentMarket(const TQDSVariant& Id, TQDSVariant& Name) const {
  const auto row = FindMarket(Id);
  if (!row) return false;
  Name = Cell(*fMarkets, *row, fMarkets->FindColumn("market_name"));
  return Cell(*fMarkets, *row, fMarkets->FindColumn("trade_engine_name")) ==
         TEIDs[static_cast<int>(QDSTradeEngineID.load())];
}

// Succeeds only when every board row of a current-engine market names the same market id and,
// ignoring case, the same board. The first such row fills Board, Id and BoardGroup. Any
// disagreeing row throws, and rows of other engines are skipped. Each row calls CurrentMarket,
// which scans all markets, so the cost is rows times markets.
bool TMarketStructure::ResolveSingleBoard(TQDSVariant& Board, TQDSMarket& Market,
                                          const std::string& NonSingleBoardFormat) const {
  Board = {};
  if (!Valid()) return false;
  const TChunkColumn* market = fBoards->FindColumn("market_id");
  const TChunkColumn* board = fBoards->FindColumn("boardid");
  const TChunkColumn* group = fBoards->FindColumn("board_group_id");
  bool result = false;
  for (std::size_t row = 0; row < fBoards->RowCount(); ++row) {
    const TQDSVariant id = CellValue(*fBoards, row, market);
    // Only a row of the current engine names the market: rows of other
    // engines scanned after it must not leave their market's name behind.
    TQDSVariant name;
    if (!CurrentMarket(id, name)) continue;
    Market.Name = std::move(name);
    if (!result) {
      Market.Id = id;
      Board = Cell(*fBoards, row, board);
      Market.BoardGroup = CellValue(*fBoards, row, group);
      result = true;
    } else if (VarToStr(id) != VarToStr(Market.Id) ||
               !SameText(Cell(*fBoards, row, board), VarToStr(Board))) {
      const std::string name = VarToStr(Market.Name);
      std::string text;
      // Formatting the translated pattern may throw; the built-in English pattern then gives the
      // message instead.
      try {
        text = platform::Format(NonSingleBoardFormat, {name});
      } catch (const std::exception&) {
        text = platform::Format("\"%s\" is not a singleboard market", {name});
      }
      throw EQDSException(text);
    }
  }
  return result;
}

// The answer is rUnknown while the structure is not valid, and rCouldntResolve otherwise unless a
// match resolves. The first matching row whose market belongs to the current engine resolves at
// once; so does any match when the board is "BKT". Otherwise exactly one match, of another engine,
// resolves to that market. For example, "TQBR" listed once under a foreign market resolves; listed
// under two foreign markets, it does not. An empty board matches no row.
TResolvingResult TMarketStructure::ResolveMarketByBoard(const TQDSVariant& Board,
                                                        TQDSMarket& Market) const {
  TResolvingResult result = TResolvingResult::rUnknown;
  if (Valid()) {
    const TChunkColumn* market = fBoards->FindColumn("market_id");
    const TChunkColumn* board = fBoards->FindColumn("boardid");
    const TChunkColumn* group = fBoards->FindColumn("board_group_id");
    const std::string wanted = VarToStr(Board);
    result = TResolvingResult::rCouldntResolve;
    int count = 0;
    TQDSMarket only;
    for (std::size_t row = 0; row < fBoards->RowCount(); ++row) {
      if (wanted.empty() || !SameText(Cell(*fBoards, row, board), wanted)) continue;
      ++count;
      Market.Id = CellValue(*fBoards, row, market);
      Market.BoardGroup = CellValue(*fBoards, row, group);
      if (count == 1) only = Market;
      if (CurrentMarket(Market.Id, Market.Name) || SameText(wanted, "BKT"))
        return TResolvingResult::rResolved;
    }
    if (count == 1) {
      // A market of another engine: named by its id; its name when listed.
      Market = only;
      Market.Name = {};
      CurrentMarket(Market.Id, Market.Name);
      result = TResolvingResult::rResolved;
    }
  }
  // Every unresolved answer overwrites the fields the loop wrote with TQDSMarket::Unresolved().
  if (result != TResolvingResult::rResolved) Market = TQDSMarket::Unresolved();
  return result;
}

}  // namespace tarvo

// --- views -------------------------------------------------------------------------------

namespace tarvo {

// The qualified call runs this class's reset; a descendant's constructor runs its own reset
// afterwards, as TStructureWebView does.
TBaseWebView::TBaseWebView(IQDSViewHost* Owner, const std::vector<std::string>& Params)
    : TCachedWebView(Owner, Params) {
  TBaseWebView::ResetProperties();
}

// nullptr when the host is not a TWebClient; callers then skip the client's work.
TWebClient* TBaseWebView::Client() const {
  return dynamic_cast<TWebClient*>(fQDSViewHost);
}

// Language-specific entities get the current "lang" parameter. It is set under TqdsURL's global
// lock, which ScopeExit releases even when SetParam throws.
TqdsURL* TBaseWebView::GetURL(TRequestMethod Method) {
  TqdsURL* url = TCachedWebView::GetURL(Method);
  if (url != nullptr && EntityOriginality().Contains(TEntityOriginalityItem::oLanguageSpecific)) {
    TqdsURL::Lock();
    const platform::ScopeExit unlock([] { TqdsURL::Unlock(); });
    url->SetParam("lang", UrlLanguageParam.Get());
  }
  return url;
}

// Language-specific entities take the current URL language as the prefix of their cache file
// names; other entities get no prefix.
std::string TBaseWebView::InternalFileNamePrefix() const {
  return EntityOriginality().Contains(TEntityOriginalityItem::oLanguageSpecific)
             ? UrlLanguageParam.Get()
             : std::string();
}

// Every base view lists TStructureWebView as its precessor class, and queuing it makes the client
// check the structure.
void TBaseWebView::OnEnqueuingToDownload(bool) {
  fPrecessorClasses = {EntityClass<TStructureWebView>};
  if (TWebClient* client = Client()) client->CheckStructure("Enqueue");
}

// fData is given this view as its owner: the tables it builds belong to the structure view, which
// keeps the cache file name "QDSIndex".
TStructureWebView::TStructureWebView(IQDSViewHost* Owner, const std::vector<std::string>& Params)
    : TBaseWebView(Owner, Params), fData(this) {
  SetFileName("QDSIndex");
  TStructureWebView::ResetProperties();
}

// The structure view is language-specific, so its address carries "lang" and its cache file
// carries the language prefix.
void TStructureWebView::ResetProperties() {
  TBaseWebView::ResetProperties();
  TEntityOriginality o = EntityOriginality();
  o.Include(TEntityOriginalityItem::oLanguageSpecific);
  SetEntityOriginality(o);
}

// A cache read counts only when Feed succeeds and leaves a document behind.
bool TStructureWebView::ReadCachedData(TCacheStream& Stream) {
  return Feed(Stream) && Doc() != nullptr;
}

// The base parse runs first. The tables are rebuilt under the view's lock, and the FOCM ids go to
// the client after the lock is released. A failed parse still hands over its empty set, which
// replaces the client's ids.
bool TStructureWebView::Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) {
  TCachedWebView::Parse(Doc, Entry);
  if (!Doc) return false;
  std::set<std::int64_t> focm;
  bool result;
  {
    const platform::ScopedLock hold(*this);
    result = fData.Parse(*Doc, focm);
  }
  if (TWebClient* client = Client()) client->SetFOCMMarketIds(std::move(focm));
  return result;
}

// --- the client --------------------------------------------------------------------------

namespace {

// The default client factory ignores the time routine and the store.
std::unique_ptr<TWebClient> MakeWebClient(platform::WindowHandle MainFormHandle, bool WithoutCache,
                                          TTimeRoutine, TMdsStore*) {
  return std::make_unique<TWebClient>(MainFormHandle, WithoutCache);
}

// Falls back to the built-in pattern when formatting the given one throws.
std::string FormatOr(const std::string& Pattern, const char* Default, const std::string& Arg) {
  try {
    return platform::Format(Pattern, {Arg});
  } catch (const std::exception&) {
    return platform::Format(Default, {Arg});
  }
}

const char* const kSection = "WebData";

}  // namespace

// The factory in use is an atomic function pointer, so it can be replaced and read from different
// threads.
std::atomic<TWebClientClass> WebClientClass{&MakeWebClient};

TWebClient::TWebClient(platform::WindowHandle MainThreadFormHandle, bool WithoutCache)
    : TCachedQDSClient(MainThreadFormHandle, WithoutCache) {
  AddProductToUserAgent();
  fNonSingleBoardFormat =
      Translate(kSection, "QDSNonSingleBoard", "\"%s\" is not a singleboard market");
  fUnknownViewFormat = "Unknown View class: %s";
}

TWebClient::~TWebClient() = default;

// Appends the current engine's product id to the user agent, separated by a space; CreateConfig
// runs this again after the base class has created its configuration.
void TWebClient::AddProductToUserAgent() {
  fUserAgent = platform::Format(
      "%s %s", {fUserAgent, TTProductIDs[static_cast<int>(QDSTradeEngineID.load())]});
}

void TWebClient::CreateConfig() {
  TCachedQDSClient::CreateConfig();
  AddProductToUserAgent();
}

// Main-thread only. The crashed flag is cleared, and the structure view is created once and kept
// across restarts. The URL language follows the translator. The FOCM ids start from a built-in
// default, which is empty for eiDULM, until a structure parse replaces them. The session id is
// only requested here; it is answered later on the main thread. The key containers exist before
// the base Startup runs.
void TWebClient::Startup() {
  fMainThread.CalledOnValidThread("TWebClient::Startup");
  fStructureCrushed = false;
  if (fStructure == nullptr) fStructure = new TStructureWebView(this, {});
  UrlLanguageParam.Set(UrlLanguageOf(Translator().Language()));
  SetFOCMMarketIds(QDSTradeEngineID.load() == TQDSTEID::eiDULM ? std::set<std::int64_t>{}
                                                               : std::set<std::int64_t>{12});
  if (!fDummyKeyHolder) fDummyKeyHolder = std::make_unique<TDummyKeyHolder>();
  TQDSMessageManager::PostMessage(TQDSMessageParam::mpRequestSessionID, 0, 0);
  if (!fFlattenKeys) fFlattenKeys = std::make_unique<TSecKeyList>();
  if (!fKeyRegistries) fKeyRegistries = std::make_unique<TKeyRegistries>();
  TCachedQDSClient::Startup();
}

// The walk goes over a copy of the entity list, because handling a destroy can change that list.
// Each entity is locked while it is notified, and entities already being destroyed are skipped.
void TWebClient::Shutdown() {
  // Observers hear of the end of every entity before the entities go.
  for (TWebEntity* e : EntityListCopy()) {
    const platform::ScopedLock hold(*e);
    if (!e->State().Contains(TWebEntityState::wesDestroying))
      e->Handle(TWebAction::acObjectDestroy, TDataFlag::ldUnknown, 0);
  }
  // Put-aside messages are released, not processed, and the keys are released before the base
  // shuts down.
  CompleteRaces(false);
  ReleaseAllKeys();
  TCachedQDSClient::Shutdown();
  fStructure = nullptr;  // freed with the other entities
}

// The structure view is freed only when it is still in the entity list. The pointer is cleared
// either way, so the base class cannot free it a second time.
void TWebClient::FreeEntities() {
  if (fStructure != nullptr && EntityIsInList(fStructure)) TWebEntity::Free(fStructure);
  fStructure = nullptr;
  TCachedQDSClient::FreeEntities();
}

// After a restart, and only when keys have been resolved, every key that is not obsolete
// refreshes. The walk goes over a snapshot, so refreshing cannot change the list being walked.
void TWebClient::RestartCompleted() {
  TCachedQDSClient::RestartCompleted();
  fStructureCrushed = false;
  if (fStructure != nullptr) fStructure->AfterRestart();
  if (fKeyRegistries && !fKeyRegistries->Resolved.empty() && fFlattenKeys) {
    const std::vector<TSecKeyPtr> keys = fFlattenKeys->Snapshot();
    for (const TSecKeyPtr& k : keys)
      if (!k->Obsolete()) k->Refresh(true);
  }
}

// Releases happen in three stages. The dummy holder's uses are released first. Then every key
// leaves its lists, the last one first. Finally the snapshot's references are dropped one at a
// time from the back, so the views of each key are freed as its last reference goes.
void TWebClient::ReleaseAllKeys() {
  if (fFlattenKeys && fDummyKeyHolder) {
    const std::vector<TSecKeyPtr> keys = fFlattenKeys->Snapshot();
    for (const TSecKeyPtr& k : keys)
      if (k->HasUser(fDummyKeyHolder.get())) ReleaseKey(fDummyKeyHolder.get(), k.get());
  }
  // Every key goes: out of the registries, its views freed at once.
  if (fFlattenKeys) {
    std::vector<TSecKeyPtr> keys = fFlattenKeys->Snapshot();
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) (*it)->RemoveFromLists();
    // Destroying the last reference frees the views that cannot jump.
    while (!keys.empty()) keys.pop_back();
  }
  fPendingKeys.clear();
}

// Each worker the manager creates is a TQDSDownloaderThread.
TQDSDownloaderThreadClass TWebClient::QDSDownloaderThreadClass() {
  return [](TWebEntityManager& Owner) -> std::unique_ptr<TQDSDownloaderBaseThread> {
    return std::make_unique<TQDSDownloaderThread>(Owner);
  };
}

// The structure view counts as valid even when the base class does not know it.
bool TWebClient::ValidEntity(const TWebEntity* X) {
  return TCachedQDSClient::ValidEntity(X) || (X != nullptr && X == fStructure);
}

void TWebClient::ClearAllJobs(bool SendFailureNotifications) {
  TCachedQDSClient::ClearAllJobs(SendFailureNotifications);
  // A worker clears the jobs after an unexpected error; the put-aside
  // messages belong to the main thread.
  if (IsMainThread()) CompleteRaces(false);
}

// Waits in 50 ms slices until an answer, any error other than a timeout, or the terminating flag.
// The last error is reset before each slice, so an old timeout code is never read as this slice's.
std::optional<std::intptr_t> TWebClient::AskMainThread(TQDSMessageParam Param,
                                                       std::intptr_t LParam) {
  // In slices, so that a client that is stopping its workers (and may not
  // answer) ends the wait.
  while (!HasClientFlag(TWebClientFlag::wcpTerminating)) {
    platform::SetLastError(0);
    if (auto answer = SendMessageFor(Param, LParam, 50)) return answer;
    if (platform::GetLastError() != platform::ERROR_TIMEOUT) return std::nullopt;
  }
  return std::nullopt;
}

// The main thread handles the request itself; a worker asks the main thread for it. A worker that
// gets no id while the client terminates returns 0 without marking, so a later call can still ask.
// Otherwise the compare-exchange turns a 0 into -1 ("asked, none") and keeps any id stored in the
// meantime.
int TWebClient::GetSessionID() {
  if (fSessionID.load() == 0) {
    if (IsMainThread()) {
      TWebClientMessage m;
      m.WParam.Param = static_cast<std::uint8_t>(TQDSMessageParam::mpRequestSessionID);
      DoProcessMessageFromMainThread(m);
    } else {
      AskMainThread(TQDSMessageParam::mpRequestSessionID, 0);
      if (fSessionID.load() == 0 && HasClientFlag(TWebClientFlag::wcpTerminating)) return 0;
    }
    int expected = 0;
    fSessionID.compare_exchange_strong(expected, -1);
  }
  return fSessionID.load();
}

// A worker packs the session and the message code into LParam as session * 256 + code, so session
// 3 gives 768 + code. It reads 0 when the main thread does not answer.
int TWebClient::OnlineCount() {
  if (IsMainThread()) return OnlineSubscriberCount();
  const std::intptr_t session = MessageSession();
  return static_cast<int>(
      AskMainThread(TQDSMessageParam::mpCountOnliners,
                    session * 256 + static_cast<std::intptr_t>(TQDSMessageParam::mpCountOnliners))
          .value_or(0));
}

// Checks the structure first. A view already read from the cache is enough. Otherwise the built-in
// index for the translator's language, or English, is parsed under the view's lock. Text that is
// not JSON, or an empty text, gives false. StructureLoaded runs outside the lock and only on
// success.
bool TWebClient::LoadIndex() {
  CheckStructure("");
  TStructureWebView* view = fStructure;
  if (view == nullptr || fStructureCrushed) return false;
  if (view->State().Contains(TWebEntityState::wesLoadedFromCache)) return true;
  const auto text = BuiltInIndex(Translator().Language());
  if (!text) return false;
  IDocKeeperPtr doc;
  try {
    doc = LoadDocumentFromString(DocKeeperClass(), *text, "");
  } catch (const std::exception&) {
    return false;
  }
  if (!doc) return false;
  bool parsed;
  {
    const platform::ScopedLock hold(*view);
    parsed = view->Parse(doc, nullptr);
  }
  if (parsed) StructureLoaded();
  return parsed;
}

// fStructure is read once into view. A non-null answer is locked, and the caller must unlock it
// through UnlockStructure or view->Unlock. A missing or crashed structure gives nullptr.
TStructureWebView* TWebClient::LockStructure() {
  TStructureWebView* view = fStructure;
  if (view == nullptr || fStructureCrushed) return nullptr;
  view->Lock();
  return view;
}

void TWebClient::UnlockStructure() {
  if (fStructure != nullptr) fStructure->Unlock();
}

bool TWebClient::GetStructureValid() {
  TStructureWebView* view = LockStructure();
  if (view == nullptr) return false;
  const platform::ScopeExit unlock([&] { view->Unlock(); });
  return view->Data().Valid();
}

// The cache and the job list belong to the main thread, so a worker returns here without doing
// anything.
void TWebClient::CheckStructure(const std::string&) {
  TStructureWebView* view = fStructure;
  if (view == nullptr || fStructureCrushed) return;
  // The cache and the job list belong to the main thread; a worker that
  // resolves while the structure is missing answers "unknown" and the main
  // thread asks for it on its next check.
  if (!IsMainThread()) return;
  bool needed;
  bool fromCache;
  {
    const platform::ScopedLock hold(*view);
    // TryToLoad runs under the view's lock. fromCache is true only when this call newly read a
    // valid structure from the cache. needed is true while the data is invalid or was never
    // downloaded, so a valid cache load both triggers StructureLoaded and still queues a fresh
    // download.
    const bool cachedBefore = view->State().Contains(TWebEntityState::wesLoadedFromCache);
    view->TryToLoad();
    fromCache = !cachedBefore && view->State().Contains(TWebEntityState::wesLoadedFromCache) &&
                view->Data().Valid();
    needed = !view->Data().Valid() || !view->State().Contains(TWebEntityState::wesDownloaded);
  }
  // A structure read from the disk cache is a load like a download: keys
  // resolve and the client's tables follow it (outside the structure lock).
  if (fromCache) StructureLoaded();
  // Queued outside the structure lock: workers feeding the view hold it and
  // may take the job list's lock.
  if (needed && GetOnline(true)) AddDownloadJob("", view, false);
}

bool TWebClient::CurrentMarket(const TQDSVariant& Id, TQDSVariant& Name) {
  TStructureWebView* view = LockStructure();
  if (view == nullptr) return false;
  const platform::ScopeExit unlock([&] { view->Unlock(); });
  return view->Data().CurrentMarket(Id, Name);
}

// ResolveSingleBoard may throw EQDSException for a non-single-board market; ScopeExit unlocks the
// view on that path too.
bool TWebClient::ResolveSingleBoard(TQDSVariant& Board, TQDSMarket& Market) {
  CheckStructure("Singleboard resolving");
  TStructureWebView* view = LockStructure();
  if (view == nullptr) return false;
  const platform::ScopeExit unlock([&] { view->Unlock(); });
  return view->Data().ResolveSingleBoard(Board, Market, fNonSingleBoardFormat);
}

// Forbidden boards are refused before the structure is touched. The configured list is copied
// under the LastConfig lock and compared outside it, ignoring case. A missing or crashed structure
// answers rUnknown with an unresolved market.
TResolvingResult TWebClient::ResolveMarketByBoard(const TQDSVariant& Board, TQDSMarket& Market) {
  std::string upper = VarToStr(Board);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> forbidden;
  {
    const platform::ScopedLock hold(LastConfig());
    if (const auto* config = dynamic_cast<const TQDSConfig*>(&LastConfig()))
      forbidden = config->ForbiddenBoards;
  }
  for (const std::string& f : forbidden)
    if (SameText(f, upper)) {
      Market = TQDSMarket::Unresolved();
      return TResolvingResult::rCouldntResolve;
    }
  CheckStructure("Resolving");
  TStructureWebView* view = LockStructure();
  if (view == nullptr) {
    Market = TQDSMarket::Unresolved();
    return TResolvingResult::rUnknown;
  }
  const platform::ScopeExit unlock([&] { view->Unlock(); });
  return view->Data().ResolveMarketByBoard(Board, Market);
}

// Both the copy out and the replacement happen under fStateGuard, so readers get a whole set.
std::set<std::int64_t> TWebClient::FOCMMarketIds() const {
  std::lock_guard lock(fStateGuard);
  return fFOCMMarketIds;
}

void TWebClient::SetFOCMMarketIds(std::set<std::int64_t> Ids) {
  std::lock_guard lock(fStateGuard);
  fFOCMMarketIds = std::move(Ids);
}

// The base class answers first. Offline or null entities give nullptr, and the structure view gets
// the index address. A single-board key needs single-board resolution, and its failure is reported
// only while the structure is valid. TSecInfo views get the securities address unless their board
// is forbidden. Other keys must be market-board keys, and any unknown entity class throws.
std::unique_ptr<TqdsURL> TWebClient::FindoutURL(TWebEntity* Entity, TRequestMethod Method) {
  if (auto url = TCachedQDSClient::FindoutURL(Entity, Method)) return url;
  if (Entity == nullptr || !GetOnline(true)) return nullptr;
  if (Entity == fStructure || dynamic_cast<TStructureWebView*>(Entity) != nullptr) {
    const platform::ScopedLock hold(LastConfig());
    const auto* config = dynamic_cast<const TQDSConfig*>(&LastConfig());
    if (config == nullptr) return nullptr;
    return config->ProduceURL("/qds/index.ext?qds.meta=on", Entity->Version());
  }
  if (auto* view = dynamic_cast<TSeccodeSpecificWebView*>(Entity)) {
    TKeyAddressInputs inputs;
    if (!KeyInputsOf(view, inputs)) return nullptr;
    if (inputs.State == TSecKeyState::sksSKey) {
      TQDSVariant board;
      TQDSMarket market;
      bool resolved = false;
      try {
        // A non-single-board market throws; that is treated here as a plain failure to resolve.
        resolved = ResolveSingleBoard(board, market);
      } catch (const std::exception&) {
        resolved = false;
      }
      if (!resolved) {
        if (GetStructureValid())
          TQDSMessageManager::PostMessage(TQDSMessageParam::mpStructureProblem,
                                          static_cast<std::intptr_t>(view->Id()), 0);
        return nullptr;
      }
    }
    if (dynamic_cast<TSecInfo*>(view) != nullptr) {
      std::vector<std::string> forbidden;
      {
        const platform::ScopedLock hold(LastConfig());
        const auto* config = dynamic_cast<const TQDSConfig*>(&LastConfig());
        if (config == nullptr) return nullptr;
        forbidden = config->ForbiddenBoards;
      }
      for (const std::string& f : forbidden)
        if (SameText(f, inputs.Board)) return nullptr;
      std::unique_ptr<TqdsURL> url;
      {
        const platform::ScopedLock hold(LastConfig());
        url = dynamic_cast<const TQDSConfig&>(LastConfig())
                  .ProduceURL("/qds/securities/#.ext", view->Version());
      }
      url->SetCtrl(ctrlSecurities, inputs.Code);
      url->SetMeta(true);
      return url;
    }
    if (inputs.State != TSecKeyState::sksMBSKey) return nullptr;
    std::string market, engine;
    // No address can be built. A problem is reported only when a market name was found for the
    // key; an empty name posts nothing.
    if (CouldBuildKeyURL(inputs, market, engine))
      return FindoutSecCodeSpecificURL(view, market, engine);
    if (!market.empty())
      TQDSMessageManager::PostMessage(TQDSMessageParam::mpStructureProblem,
                                      static_cast<std::intptr_t>(view->Id()), 0);
    return nullptr;
  }
  throw EQDSException(FormatOr(fUnknownViewFormat, "Unknown View class: %s", Entity->ClassName()));
}

// Only the three directory kinds get an address. Board groups are used when the view supports
// them, the key is not corrupt and the key's board group is not empty. With groups, a borders view
// gets ".../boardgroups/#/securities/#/candleborders.ext...". The engine and market controls come
// from the arguments, not from the names KeyURLInputs returns.
std::unique_ptr<TqdsURL> TWebClient::FindoutSecCodeSpecificURL(TWebEntity* View,
                                                               const std::string& MarketName,
                                                               const std::string& EngineName) {
  auto* view = dynamic_cast<TSeccodeSpecificWebView*>(View);
  if (view == nullptr) return nullptr;
  const bool market = dynamic_cast<TMktHistDatesDirectory*>(view) != nullptr;
  const bool borders = dynamic_cast<TChartBordersDirectory*>(view) != nullptr;
  const bool dates = dynamic_cast<THistDatesDirectory*>(view) != nullptr;
  if (!market && !borders && !dates) return nullptr;
  TKeyAddressInputs inputs;
  std::string m, e;
  if (!KeyURLInputs(view, inputs, m, e)) return nullptr;
  const bool groups =
      view->EntityOriginality().Contains(TEntityOriginalityItem::oSupportsBoardGroups) &&
      inputs.State != TSecKeyState::sksCorrupt && !VarToStr(inputs.Market.BoardGroup).empty();
  std::string path;
  if (market)
    path = "/qds/history/engines/#/markets/#/dates.ext";
  else if (borders)
    path = std::string("/qds/engines/#/markets/#/") + (groups ? "boardgroups/#" : "boards/#") +
           "/securities/#/candleborders.ext?qds.meta=on&qds.only=borders";
  else
    path = std::string("/qds/history/engines/#/markets/#/") +
           (groups ? "boardgroups/#" : "boards/#") + "/securities/#/dates.ext";
  std::unique_ptr<TqdsURL> url;
  {
    const platform::ScopedLock hold(LastConfig());
    const auto* config = dynamic_cast<const TQDSConfig*>(&LastConfig());
    if (config == nullptr) return nullptr;
    url = config->ProduceURL(path, view->Version());
  }
  url->SetCtrl(ctrlEngines, EngineName);
  url->SetCtrl(ctrlMarkets, MarketName);
  // Market dates carry only engine and market; the other kinds add the board or board group and
  // the security code.
  if (!market) {
    if (groups)
      url->SetCtrl(ctrlBoardGroups, VarToStr(inputs.Market.BoardGroup));
    else
      url->SetCtrl(ctrlBoards, inputs.Board);
    url->SetCtrl(ctrlSecurities, inputs.Code);
  }
  url->SetMeta(true);
  return url;
}

// Only the first error is kept while the critical state lasts. Bit 0 of the posted flags marks a
// recoverable error and bit 1 an authentication one; CriticalErrorDialog reads both bits.
void TWebClient::OnInetException(const std::exception& E, TProcessingMode Mode, bool Recoverable,
                                 TJobFlags) {
  if (GetCriticalServerError()) return;
  {
    std::lock_guard lock(fStateGuard);
    fCriticalError = E.what();
  }
  std::intptr_t flags = Recoverable ? 1 : 0;
  if (Mode == TProcessingMode::amAuthenticate) flags |= 2;
  TQDSMessageManager::PostMessage(TQDSMessageParam::mpCriticalError, flags, 0);
}

void TWebClient::OnCantLogin(const std::string& Source, bool AuthProblem) {
  {
    std::lock_guard lock(fStateGuard);
    fLastWrongLogin = Source;
  }
  TQDSMessageManager::PostMessage(
      AuthProblem ? TQDSMessageParam::mpAuthProblems : TQDSMessageParam::mpCantLogin, 0, 0);
}

// For the structure view, the crashed flag and the critical error are set before the base handles
// the crash, so queries find no structure from then on.
void TWebClient::HandleCrushed(TQDSEntry& Entry, TWebEntity* Entity, bool GaveUp) {
  if (Entity != nullptr && Entity == fStructure) {
    // The view stays allocated until the client frees its entities (workers
    // and queries may hold it); from now on queries find no structure.
    fStructureCrushed = true;
    SetCriticalServerError(true);
    TCachedQDSClient::HandleCrushed(Entry, Entity, GaveUp);
    // Applying the settings is main-thread work (descendants repaint on it):
    // a worker that met the crash leaves it to the main thread.
    if (IsMainThread())
      SettingsChanged();
    else
      TQDSMessageManager::PostMessage(TQDSMessageParam::mpSettingsChanged, 0, 0);
    return;
  }
  TCachedQDSClient::HandleCrushed(Entry, Entity, GaveUp);
}

void TWebClient::MessageRace(TWebClientMessage Message) {
  fRaced.push_back(std::move(Message));
}

// moved-from vector is only valid but unspecified, so clear makes fRaced empty. With Process true
// the messages are handled; with false they are only released.
void TWebClient::CompleteRaces(bool Process) {
  // Handling may put new messages aside: the walk goes over the list taken.
  std::vector<TWebClientMessage> raced = std::move(fRaced);
  fRaced.clear();
  for (TWebClientMessage& m : raced) {
    if (Process)
      DoProcessMessageFromMainThread(m);
    else
      ReleaseMessageFromMainThread(m);
  }
}

void TWebClient::AddSec(const TSecKeyRecord&, int, bool) {}

std::string TWebClient::CriticalError() const {
  std::lock_guard lock(fStateGuard);
  return fCriticalError;
}

std::string TWebClient::LastWrongLogin() const {
  std::lock_guard lock(fStateGuard);
  return fLastWrongLogin;
}

void TWebClient::DoProcessMessageFromMainThread(TWebClientMessage& Message) {
  switch (Message.Param()) {
    case TQDSMessageParam::mpIEOffline:
      TCachedQDSClient::DoProcessMessageFromMainThread(Message);
      // Once the base has handled going online, and while workers run and the client is online, a
      // valid structure checks updates; otherwise the structure is asked for.
      if (WebClientsWorking() > 0 && GetOnline(true)) {
        if (GetStructureValid())
          CheckUpdates();
        else
          CheckStructure("Bringing IE Online");
      }
      break;
    case TQDSMessageParam::mpGoneOffline:
      NotifyAllKeyUsers(static_cast<int>(TKeyUpdateReason::kurDistress));
      break;
    case TQDSMessageParam::mpCriticalError:
      CriticalErrorDialog(Message.LParam);
      break;
    case TQDSMessageParam::mpCantLogin: {
      TQDSLogon logon;
      {
        const platform::ScopedLock hold(LastConfig());
        logon = LastConfig().Logon();
      }
      // Anonymous logon gets no login dialog.
      if (logon != TQDSLogon::lAnonymous) LoginDialog(false);
      break;
    }
    case TQDSMessageParam::mpAuthProblems:
      LoginDialog(true);
      break;
    case TQDSMessageParam::mpStructureProblem:
      StructureProblemDialog(FindEntity(static_cast<TWebEntityId>(Message.LParam)));
      break;
    case TQDSMessageParam::mpStructureLoaded:
      StructureLoaded();
      break;
    case TQDSMessageParam::mpCheckUpdates:
      CheckUpdates();
      break;
    case TQDSMessageParam::mpSettingsChanged:
      SettingsChanged();
      break;
    case TQDSMessageParam::mpCountOnliners:
      Message.Result = OnlineSubscriberCount();
      break;
    // The session comes from fSessionIDSource. A throw or a 0 becomes -1, and the compare-exchange
    // keeps any id stored in the meantime, so Result carries the stored value.
    case TQDSMessageParam::mpRequestSessionID: {
      // Asked once: the start and a worker's logon may both ask.
      int id = fSessionID.load();
      if (id == 0 && fSessionIDSource) {
        try {
          id = fSessionIDSource();
        } catch (const std::exception&) {
          id = 0;
        }
      }
      if (id == 0) id = -1;
      int expected = 0;
      fSessionID.compare_exchange_strong(expected, id);
      Message.Result = fSessionID.load();
      break;
    }
    default:
      TCachedQDSClient::DoProcessMessageFromMainThread(Message);
  }
}

// Without unresolved keys, only the key properties are updated. Unresolved keys resolve only
// against a valid structure; otherwise the put-aside messages are released.
void TWebClient::StructureLoaded() {
  ++fStructureLoadedCount;
  if (!fKeyRegistries || fKeyRegistries->Unresolved.empty())
    UpdateAllKeyProperties();
  else if (GetStructureValid())
    ResolveKeys();
  else
    CompleteRaces(false);
}

// While no valid structure exists and someone subscribes online, this asks for the structure
// instead of updating.
void TWebClient::CheckUpdates() {
  ++fCheckUpdatesCount;
  if (GetStructureValid()) {
    if (fKeyRegistries && !fKeyRegistries->Resolved.empty()) UpdateAllSubscribers();
  } else if (OnlineSubscriberCount() > 0) {
    CheckStructure("Check updates");
  }
}

// Shows nothing while another error dialog is open or either server error is already set, so a
// second error during one dialog is dropped. The error state and key users are updated before the
// dialog. Any button except Close clears both errors. Close with the box ticked disables QDS.
// Settings are applied in every case.
void TWebClient::CriticalErrorDialog(std::intptr_t Flags) {
  if (HasClientFlag(TWebClientFlag::wcpReserved0) || GetCriticalServerError() ||
      GetRecoverableServerError())
    return;
  AddClientFlag(TWebClientFlag::wcpReserved0);
  const platform::ScopeExit closed([&] { RemoveClientFlag(TWebClientFlag::wcpReserved0); });
  if (Flags & 1)
    SetRecoverableServerError(true);
  else
    SetCriticalServerError(true);
  NotifyAllKeyUsers(static_cast<int>(TKeyUpdateReason::kurUpdated));

  TTaskDialog d;
  d.Icon = TTaskDialogIcon::tdiError;
  d.MainInstruction = Translate(kSection, "QDSStopping", "Web client will stop now");
  const std::string error = CriticalError();
  d.Content = (Flags & 2) ? FormatOr(Translate(kSection, "QDSAuthError",
                                               "Could not complete authorization. Error message "
                                               "is following: \"%s\""),
                                     "Could not complete authorization. Error message is "
                                     "following: \"%s\"",
                                     error)
                          : error;
  d.CustomButtons.push_back({platform::IDCLOSE, Translate(kSection, "QDSStop", "Stop QDS")});
  d.CheckBoxText = Translate(kSection, "QDSTurnOffManually", "Turn off QDS permanently");
  const TTaskDialogResult r = ShowTaskDialog(d);
  if (r.ModalResult != platform::IDCLOSE) {
    SetCriticalServerError(false);
    SetRecoverableServerError(false);
    NotifyAllKeyUsers(static_cast<int>(TKeyUpdateReason::kurUpdated));
  } else if (r.Checked && fSettings != nullptr) {
    fSettings->SetEnabled(false);
  }
  SettingsChanged();
}

void TWebClient::LoginDialog(bool AuthProblem) {
  if (HasClientFlag(TWebClientFlag::wcpReserved1)) return;
  AddClientFlag(TWebClientFlag::wcpReserved1);
  const platform::ScopeExit closed([&] { RemoveClientFlag(TWebClientFlag::wcpReserved1); });
  SetCriticalServerError(true);
  NotifyAllKeyUsers(static_cast<int>(TKeyUpdateReason::kurUpdated));

  const std::string wrong = LastWrongLogin();
  TQDSLogon logon;
  {
    const platform::ScopedLock hold(LastConfig());
    logon = LastConfig().Logon();
  }
  TTaskDialog d;
  d.Icon = TTaskDialogIcon::tdiError;
  d.MainInstruction = Translate(kSection, "QDSWrongLogin", "Can not Authorize");
  // With an authorization problem and no recorded login, the server's error is shown. Without one,
  // basic logon gets the engine-rejection text. Every other case names the rejected user.
  if (AuthProblem && wrong.empty()) {
    const char* def =
        "QDS authorization server error \"%s\".\r\nClick \"Continue\" to continue work with QDS "
        "as anonymous.";
    d.Content = FormatOr(Translate(kSection, "QDSBadLogin2", def), def, LastAuthError());
  } else if (!AuthProblem && logon == TQDSLogon::lBasic) {
    d.Content = Translate(kSection, "QDSBadAutoLogin",
                          "QDS rejects authorization for TE you are connected to.\r\nClick "
                          "\"Continue\" to continue work with QDS as anonymous.");
  } else {
    const char* def =
        "QDS rejects username \"%s\" or password for it.\r\nClick \"Continue\" to continue work "
        "with QDS as anonymous.";
    d.Content = FormatOr(Translate(kSection, "QDSBadLogin", def), def, wrong);
  }
  d.CustomButtons.push_back({platform::IDCONTINUE, Translate(kSection, "QDSContinue", "Continue")});
  d.CustomButtons.push_back({platform::IDCLOSE, Translate(kSection, "QDSStop", "Stop QDS")});
  d.CheckBoxText = Translate(kSection, "QDSTurnOffManually", "Turn off QDS permanently");
  const TTaskDialogResult r = ShowTaskDialog(d);
  // Continue switches to anonymous logon and posts a settings change. Any button but Close clears
  // the critical error. Close with the box ticked disables QDS.
  if (r.ModalResult == platform::IDCONTINUE && fSettings != nullptr) {
    fSettings->SetLogon(TQDSLogon::lAnonymous);
    TQDSMessageManager::PostMessage(TQDSMessageParam::mpSettingsChanged, 0, 0);
  }
  if (r.ModalResult != platform::IDCLOSE) {
    SetCriticalServerError(false);
    NotifyAllKeyUsers(static_cast<int>(TKeyUpdateReason::kurUpdated));
  } else if (r.Checked && fSettings != nullptr)
    fSettings->SetEnabled(false);
  SettingsChanged();
}

void TWebClient::StructureProblemDialog(TWebEntity* View) {
  // The flag is set and not cleared here, so later structure problems show no dialog while it
  // stays set.
  if (HasClientFlag(TWebClientFlag::wcpReserved3)) return;
  AddClientFlag(TWebClientFlag::wcpReserved3);
  // The market and board come from the view's security key.
  std::string market, board;
  // Security views name the market and board of their key; other views name themselves as the
  // board.
  if (auto* v = dynamic_cast<TSeccodeSpecificWebView*>(View)) {
    if (const TSecKey* key = v->GetSecKey()) {
      market = VarToStr(key->Market().Name);
      board = key->SecBoard();
    }
  } else if (View != nullptr) {
    board = View->GetName();
  }
  TTaskDialog d;
  d.Icon = TTaskDialogIcon::tdiError;
  try {
    d.MainInstruction = platform::Format(
        Translate(kSection, "QDSStructProblem1",
                  "Could not findout Trade Engine for \"%s\" market and \"%s\" board"),
        {market, board});
  } catch (const std::exception&) {
    d.MainInstruction = platform::Format(
        "Could not findout Trade Engine for \"%s\" market and \"%s\" board", {market, board});
  }
  d.Content = Translate(kSection, "QDSStructProblem0",
                        "The QDS cache or program itself may be outdated. Also the cache may be "
                        "corrupted. Try to clear cache if the problem persists.");
  d.CommonButtons = tcbClose;
  ShowTaskDialog(d);
}

// --- the worker ---------------------------------------------------------------------------

void TQDSDownloaderThread::Startup() {
  TQDSCachedDownloaderThread::Startup();
  // Only the main worker takes its event timeout from the configuration; the interval in seconds
  // becomes milliseconds, so 30 gives 30000.
  if (fIAmMain) {
    const platform::ScopedLock hold(fOwner.LastConfig());
    fEventTimeout = static_cast<std::uint32_t>(fOwner.LastConfig().Interval()) * 1000u;
  }
}

// The user is "__", then the engine id, "@" and the logon domain. The password is the session id
// in decimal, so -1 gives "-1". The password is cleared first, so any early return leaves it
// empty.
void TQDSDownloaderThread::LogonInfo(std::string& User, std::string& Password) {
  User =
      std::string("__") + TEIDs[static_cast<int>(QDSTradeEngineID.load())] + "@" + QDSLogonDomain;
  Password.clear();
  auto* client = dynamic_cast<TWebClient*>(&fOwner);
  if (client == nullptr) return;
  int id = client->SessionID();
  if (id == 0) {
    // Asked of the main thread; the wait ends when this worker is told to
    // terminate, so a main thread that waits for its workers never hangs.
    if (!SendToMainThread(TQDSMessageParam::mpRequestSessionID, 0)) return;
    id = client->SessionID();
  }
  Password = std::to_string(id);
}

TDownloadResult TQDSDownloaderThread::ProcessDownloading(TDownloadJob& Job, TqdsURL& URL) {
  auto* view = dynamic_cast<TBaseWebView*>(Job.Entity());
  TDownloadResult result;
  // Partial-loading views are fetched page after page. ScopeExit ends the sequence even when a
  // page throws.
  if (view != nullptr &&
      view->EntityOriginality().Contains(TEntityOriginalityItem::oPartialLoading)) {
    const platform::ScopeExit done([&] { view->SequenceLoadingDone(); });
    TqdsURL* url = &URL;
    for (;;) {
      const int start = view->Start();
      result = TQDSCachedDownloaderThread::ProcessDownloading(Job, *url);
      // The loop goes on only while a page is processed and moves the view's start. For example, a
      // start that goes from 0 to 100 fetches again, and an unchanged start ends the loop. A null
      // next address reuses the last one.
      if (result < TDownloadResult::drProcessed || view->Start() == start) break;
      if (Terminated()) break;
      // The view advanced its start while parsing the page: its address
      // names the next one.
      if (TqdsURL* next = view->GetURL(Job.Method())) url = next;
    }
  } else {
    result = TQDSCachedDownloaderThread::ProcessDownloading(Job, URL);
  }
  // Both a processed download and a not-modified answer of the structure view post
  // mpStructureLoaded with the view's id, so the main thread runs StructureLoaded.
  if (dynamic_cast<TStructureWebView*>(Job.Entity()) != nullptr &&
      (result == TDownloadResult::drProcessed || result == TDownloadResult::drNotModified))
    fOwner.TQDSMessageManager::PostMessage(TQDSMessageParam::mpStructureLoaded,
                                           static_cast<std::intptr_t>(Job.Entity()->Id()), 0);
  return result;
}

}  // namespace tarvo
