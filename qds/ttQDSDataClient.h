// The web client of the market-data service and the market structure it
// knows: trade engines, their markets, board groups and boards, and the
// candle durations, as the service's index document publishes them.
//
// TMarketStructure holds the four row tables of the index and answers the
// structure queries (which market a board belongs to, the one board of a
// single-board engine). It is not thread-safe by itself: its owner, the
// structure view, guards it with the view's lock, and every query of the
// client takes that lock.
//
// The module's process-wide values (the candle interval codes, the language
// of addresses) are read by download workers while the user-interface thread
// or a worker parsing the index rewrites them, so each sits behind its own
// lock and is read through accessors that copy.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qds/ttQDSCache.h"
#include "qds/ttQDSData.h"
#include "qds/ttQDSPrimitives.h"

namespace tarvo {

// --- process-wide values -----------------------------------------------------------

// Candle intervals, in the order their ordinals are stored.
enum class TChartInterval : std::uint8_t {
  ciAny,
  ciMinutes,
  ci5Minutes,
  ci10Minutes,
  ci15Minutes,
  ci30Minutes,
  ciHours,
  ciDays,
  ciWeeks,
  ciMonths,
  ciQuartal
};
inline constexpr std::size_t ChartIntervalCount = 11;

// The service's interval code of each candle interval. Defaults "", "1", "5",
// "10", "15", "30", "60", "24", "7", "31", "4"; the index's durations replace
// them. Any thread: every access takes the table's own lock, and readers get
// copies, so a worker parsing a new index never tears a text another worker
// is reading.
class TIntervalNames {
 public:
  TIntervalNames() { Reset(); }
  std::string operator[](TChartInterval Interval) const;
  void Set(TChartInterval Interval, std::string Code);
  std::array<std::string, ChartIntervalCount> Snapshot() const;
  // Back to the defaults.
  void Reset();

 private:
  mutable std::mutex fGuard;
  std::array<std::string, ChartIntervalCount> fNames;
};
extern TIntervalNames cIntervalNames;

// Each interval's length in days: 1 for ciAny, then 1/1440, 5/1440, 10/1440,
// 15/1440, 30/1440, 1/24, 1, 7, 31, 92. Never rewritten, so read without a
// lock.
inline constexpr std::array<double, ChartIntervalCount> cIntervalLengths = {
    1.0,      1.0 / 1440, 5.0 / 1440, 10.0 / 1440, 15.0 / 1440, 30.0 / 1440,
    1.0 / 24, 1.0,        7.0,        31.0,        92.0};
inline double IntervalLength(TChartInterval Interval) {
  return cIntervalLengths[static_cast<std::size_t>(Interval)];
}

// The candle interval of a duration in seconds: 60, 300, 600, 900, 1800,
// 3600, 86400, 604800 exactly; months strictly between 27 and 32 days,
// quarters strictly between 81 and 96 days. nullopt for anything else.
std::optional<TChartInterval> IntervalOfDuration(std::int64_t Seconds);

// A text that any thread reads while the user-interface thread may change it.
class TLockedText {
 public:
  explicit TLockedText(std::string Value) : fValue(std::move(Value)) {}
  std::string Get() const;
  void Set(std::string Value);

 private:
  mutable std::mutex fGuard;
  std::string fValue;
};

// The language language-specific addresses and cache keys carry ("lang"),
// default "en". The client sets it at start from the catalogue's language.
extern TLockedText UrlLanguageParam;
// The URL language of a catalogue language name: its first two letters in
// lower case, "uk" written "ua"; "en" for an empty name.
std::string UrlLanguageOf(std::string_view LanguageName);

// "Any date" of the security views.
inline constexpr double AnyDate = 10.0;

// --- markets -----------------------------------------------------------------------

// A market as a key knows it: the service's market id (a number, or "`" when
// unknown), its name ("shares") and its board group id (null when unknown).
struct TQDSMarket {
  TQDSVariant Id;
  TQDSVariant Name;
  TQDSVariant BoardGroup;
  // The market of a key that could not be resolved: "`", "MDS", null.
  static TQDSMarket Unresolved() { return {std::string("`"), std::string("MDS"), {}}; }
  // A market whose id text is empty or does not start with a decimal digit.
  bool IsBad() const;
};

struct TSecKeyRecord {
  TQDSMarket Market;
  TQDSVariant SecBoard;
  TQDSVariant SecCode;
};

enum class TResolvingResult : std::uint8_t { rUnknown, rCouldntResolve, rResolved };

// The structure tables of the index and the queries over them. Guarded by
// the structure view's lock; not thread-safe by itself.
class TMarketStructure {
 public:
  explicit TMarketStructure(TWebEntity* Owner = nullptr) : fOwner(Owner) {}

  // Builds the tables from an index document: markets, board groups and
  // boards, in that order, stopping at the first block that cannot be built
  // (true only when all three were; they replace the old three together, so
  // a document that lacks one leaves the structure as it was); independently
  // the durations, which
  // rewrite cIntervalNames (rows of other durations are ignored). FOCM gets
  // the market id of the first futures market and of the first commodity
  // market when the result is true, and is emptied otherwise.
  bool Parse(const IDocKeeper& Doc, std::set<std::int64_t>& FOCM);

  // Markets and boards both present.
  bool Valid() const { return fMarkets && fBoards; }
  // Drops every table (a structure that can no longer be trusted).
  void Clear();

  // Finds the markets row of Id; Name gets its "market_name" when found. True
  // when found and its trade engine is the current one (QDSTradeEngineID).
  bool CurrentMarket(const TQDSVariant& Id, TQDSVariant& Name) const;
  // The one board of the current engine: false when the engine has no board;
  // throws EQDSException with NonSingleBoardFormat (one "%s": the market
  // name) when its boards name more than one market or board.
  bool ResolveSingleBoard(TQDSVariant& Board, TQDSMarket& Market,
                          const std::string& NonSingleBoardFormat) const;
  // The market of a board: the first row in a current market (or of the
  // board "BKT"), else the only row of the board; rCouldntResolve for a board
  // named in several markets of other engines or in none, rUnknown without
  // tables. Market is the unresolved market unless the result is rResolved.
  TResolvingResult ResolveMarketByBoard(const TQDSVariant& Board, TQDSMarket& Market) const;

  const TStructuredChunk* Markets() const noexcept { return fMarkets.get(); }
  const TStructuredChunk* Boards() const noexcept { return fBoards.get(); }
  const TStructuredChunk* BoardGroups() const noexcept { return fBoardGroups.get(); }
  const TStructuredChunk* Durations() const noexcept { return fDurations.get(); }

 private:
  std::optional<std::size_t> FindMarket(const TQDSVariant& Id) const;

  TWebEntity* fOwner;
  std::unique_ptr<TStructuredChunk> fMarkets;
  std::unique_ptr<TStructuredChunk> fBoards;
  std::unique_ptr<TStructuredChunk> fBoardGroups;
  std::unique_ptr<TStructuredChunk> fDurations;
};

// The built-in index of a catalogue language (resource "Index" + the
// language name; English when the library carries none for it); nullopt
// when the library carries no index at all.
std::optional<std::string_view> BuiltInIndex(std::string_view LanguageName);

// --- views -------------------------------------------------------------------------------

class TWebClient;
class TSecKey;
class IQDSKeyOwner;
class TDummyKeyHolder;
class TSecKeyList;
class TSeccodeSpecificWebView;
struct TSecViewClass;
struct TKeyRegistries;
struct TKeyAddressInputs;

// A cached view of the web client: paged requests start at fStart, and a
// language-specific view carries the language in its address ("lang") and
// in its cache key. Created and freed on the main thread like every entity.
class TBaseWebView : public TCachedWebView {
 public:
  TBaseWebView(IQDSViewHost* Owner, const std::vector<std::string>& Params);
  std::string ClassName() const override { return "TBaseWebView"; }

  // Back to the first page.
  virtual void ResetProperties() { fStart = 0; }
  // Called when a restarted paging should build its address anew; nothing here.
  virtual void RestartURL() {}
  // The paging loop of the worker has ended (also by an error); nothing here.
  virtual void SequenceLoadingDone() {}

  std::string GetStart() const { return std::to_string(fStart.load()); }
  int Start() const noexcept { return fStart.load(); }
  // The kept address; for a language-specific view with "lang" set to
  // UrlLanguageParam. Any thread.
  TqdsURL* GetURL(TRequestMethod Method) override;
  std::string InternalFileNamePrefix() const override;
  // The structure is processed first, and is asked for when missing.
  void OnEnqueuingToDownload(bool Interactive) override;

 protected:
  TWebClient* Client() const;
  std::atomic<int> fStart{0};
};

// The market structure of the service: the index document, parsed into
// TMarketStructure. Version 1 to 2 of the index; language specific.
// The structure is read by the main thread and by workers, always under
// the view's lock (TWebClient::LockStructure).
class TStructureWebView : public TBaseWebView {
 public:
  TStructureWebView(IQDSViewHost* Owner, const std::vector<std::string>& Params);
  std::string ClassName() const override { return "TStructureWebView"; }

  void ResetProperties() override;
  TVers Version() const override { return {1, 2}; }
  bool ReadCachedData(TCacheStream& Stream) override;
  // The structure has no predecessor.
  void OnEnqueuingToDownload(bool) override {}
  bool Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) override;

  // Under the view's lock.
  TMarketStructure& Data() noexcept { return fData; }

 protected:
  ~TStructureWebView() override = default;
  TMarketStructure fData;
};

// --- the client --------------------------------------------------------------------------

// The QDS client the terminal creates: a cached client that knows the market
// structure, chooses the address of each view, and turns connection and
// logon failures into the dialogs the user answers. Main thread, except
// where an operation says otherwise.
class TWebClient : public TCachedQDSClient {
 public:
  TWebClient(platform::WindowHandle MainThreadFormHandle, bool WithoutCache);
  ~TWebClient() override;

  // --- life ---
  void Startup() override;
  void Shutdown() override;
  void RestartCompleted() override;
  TQDSDownloaderThreadClass QDSDownloaderThreadClass() override;
  bool ValidEntity(const TWebEntity* X) override;
  void ClearAllJobs(bool SendFailureNotifications) override;

  // The terminal's session id. The host answers it on the main thread
  // (SetSessionIDSource); 0 until asked, -1 when the host has none. Any
  // thread: a worker asks the main thread and waits, giving up (answer 0)
  // when the client is terminating.
  int GetSessionID();
  int SessionID() const noexcept { return fSessionID.load(); }
  // The host's answer to the session id question (main thread); none or an
  // answer of 0 gives -1.
  void SetSessionIDSource(std::function<int()> Source) { fSessionIDSource = std::move(Source); }
  // The count of online subscribers; a worker asks the main thread (0 when
  // the client terminates meanwhile).
  int OnlineCount();

  // Loads the built-in index of the catalogue's language, unless the
  // structure came from the cache. True when it did or the index parsed.
  virtual bool LoadIndex();

  // --- structure (any thread) ---
  // The structure view, locked (nullptr when there is no usable one: not
  // started, or discarded after it crashed); UnlockStructure releases it.
  TStructureWebView* LockStructure();
  void UnlockStructure();
  bool GetStructureValid();
  // Looks at the cache, then asks the service for the structure when it is
  // missing or not downloaded yet and the client is online. The cache and
  // the job list are used on the main thread only; elsewhere it just looks.
  void CheckStructure(const std::string& Reason);
  bool CurrentMarket(const TQDSVariant& Id, TQDSVariant& Name);
  bool ResolveSingleBoard(TQDSVariant& Board, TQDSMarket& Market);
  // A board of the configuration's ForbiddenBoards is rCouldntResolve
  // without looking at (or asking for) the structure.
  TResolvingResult ResolveMarketByBoard(const TQDSVariant& Board, TQDSMarket& Market);
  // The futures-and-options and commodity market ids.
  std::set<std::int64_t> FOCMMarketIds() const;
  void SetFOCMMarketIds(std::set<std::int64_t> Ids);

  // --- addresses (any thread) ---
  std::unique_ptr<TqdsURL> FindoutURL(TWebEntity* Entity, TRequestMethod Method) override;
  virtual std::unique_ptr<TqdsURL> FindoutSecCodeSpecificURL(TWebEntity* View,
                                                             const std::string& MarketName,
                                                             const std::string& EngineName);

  // --- failures (any thread) ---
  void OnInetException(const std::exception& E, TProcessingMode Mode, bool Recoverable,
                       TJobFlags JobFlags) override;
  void OnCantLogin(const std::string& Source, bool AuthProblem) override;
  void HandleCrushed(TQDSEntry& Entry, TWebEntity* Entity, bool GaveUp) override;

  // --- put-aside messages (main thread) ---
  void MessageRace(TWebClientMessage Message);
  void CompleteRaces(bool Process);
  virtual void AddSec(const TSecKeyRecord& Record, int Decimals, bool IsTraded);

  // --- security keys (main thread; see qds/ttQDSDataKeys.h) ---
  // The key of a code on a single-board engine: the resolved key when the
  // engine's board is known, else the unresolved "Single board" key. An
  // engine with several boards raises EQDSException.
  TSecKey* GetKey(IQDSKeyOwner* User, const std::string& aSecCode);
  TSecKey* GetKey(IQDSKeyOwner* User, const std::string& aSecBoard, const std::string& aSecCode);
  TSecKey* GetKey(IQDSKeyOwner* User, TQDSMarket aMarket, const std::string& aSecCode,
                  const std::string& aSecBoard);
  TSecKey* GetKey(IQDSKeyOwner* User, TSecKey* Key);
  // The registered key of (market, board, code), "USDEUR_BKT" also finding
  // "USDEURBASKET", with User added once; a new key when none is
  // registered; nullptr when the one found is obsolete. Without a market,
  // the unresolved key of (board, code).
  TSecKey* GetKnownKey(int Decimals, IQDSKeyOwner* User, const std::string& aSecCode,
                       const std::string& aSecBoard, const TQDSMarket* aMarket = nullptr);
  // Removes User; the key is freed when its last user left.
  void ReleaseKey(IQDSKeyOwner* User, TSecKey* Key);
  // The key is no key of this client (any more).
  bool KeyIsDead(const TSecKey* Key) const;
  TSecKey* KeyExists(const TSecKeyRecord& Record) const;
  // Finds the view of the exact class that accepts Key and Data, or creates
  // it when CreateIfNA; queues it for download when it needs loading.
  TSeccodeSpecificWebView* GetViewEx(const std::string& Reason, TSecKey* Key, bool CreateIfNA,
                                     IQDSEventListener* Listener, const TSecViewClass& ViewClass,
                                     void* Data);
  // The borders directory's begin (0) or end (1) of an interval; null when
  // unknown.
  virtual TQDSVariant GetBorders(const std::string& Reason, TSecKey* Key, TChartInterval Interval,
                                 int Index);
  // Key URL inputs: the market and engine names of the key's board, and its
  // board group into Inputs. Any thread: reads the key under the key lock.
  bool CouldBuildKeyURL(TKeyAddressInputs& Inputs, std::string& MarketName,
                        std::string& EngineName);
  // The inputs of a view's key, copied under the key lock (any thread).
  bool KeyInputsOf(TSeccodeSpecificWebView* View, TKeyAddressInputs& Inputs);

  TSecKeyList& FlattenKeys() const { return *fFlattenKeys; }
  TKeyRegistries& Registries() const { return *fKeyRegistries; }
  IQDSKeyOwner* DummyKeyHolder() const noexcept;
  // Guards what workers read of keys and of views' keys; the main thread
  // takes it while it changes them.
  std::recursive_mutex& KeyGuard() noexcept { return fKeyGuard; }
  // Key-wide passes (main thread).
  void NotifyAllKeyUsers(int Reason);
  void UpdateAllSubscribers();
  int CountOnliners();
  void UpdateAllKeyProperties();
  void ResolveKeys();
  // A freed key whose views a worker still processes stays alive here
  // until the last of them has gone.
  void KeepPendingKey(std::shared_ptr<TSecKey> Key);
  void DropPendingKey(TSecKey* Key);
  // Both address inputs of a view's key for a worker: false when the key's
  // board is not in the structure (MarketName tells whether a market was
  // found).
  bool KeyURLInputs(TSeccodeSpecificWebView* View, TKeyAddressInputs& Inputs,
                    std::string& MarketName, std::string& EngineName);

  // --- state ---
  std::string CriticalError() const;
  std::string LastWrongLogin() const;
  TStructureWebView* Structure() const noexcept { return fStructure; }
  bool StructureCrushed() const noexcept { return fStructureCrushed.load(); }
  // Diagnostics for the host and tests: how often the structure was
  // announced loaded and the periodic update ran (main thread).
  int StructureLoadedCount() const noexcept { return fStructureLoadedCount; }
  int CheckUpdatesCount() const noexcept { return fCheckUpdatesCount; }

 protected:
  void CreateConfig() override;
  void FreeEntities() override;
  void DoProcessMessageFromMainThread(TWebClientMessage& Message) override;

  virtual void CriticalErrorDialog(std::intptr_t Flags);
  virtual void LoginDialog(bool AuthProblem);
  virtual void StructureProblemDialog(TWebEntity* View);
  virtual void StructureLoaded();
  virtual void CheckUpdates();
  // Subscribers of security views that are online (the keys' users).
  virtual int OnlineSubscriberCount();

  std::string fCriticalError;
  std::string fLastWrongLogin;
  TStructureWebView* fStructure = nullptr;
  std::atomic<int> fSessionID{0};
  std::set<std::int64_t> fFOCMMarketIds;
  std::vector<TWebClientMessage> fRaced;
  std::unique_ptr<TKeyRegistries> fKeyRegistries;
  std::unique_ptr<TSecKeyList> fFlattenKeys;
  std::unique_ptr<TDummyKeyHolder> fDummyKeyHolder;
  std::recursive_mutex fKeyGuard;
  std::vector<std::shared_ptr<TSecKey>> fPendingKeys;

 private:
  void AddProductToUserAgent();
  // Releases the dummy holder's keys and frees every key (Shutdown).
  void ReleaseAllKeys();
  // Sends to the main thread, giving up when the client terminates.
  std::optional<std::intptr_t> AskMainThread(TQDSMessageParam Param, std::intptr_t LParam);
  void AddClientFlag(TWebClientFlag f) { fCurrently.fetch_or(TWebClientFlags{f}.Bits()); }
  void RemoveClientFlag(TWebClientFlag f) { fCurrently.fetch_and(~TWebClientFlags{f}.Bits()); }
  bool HasClientFlag(TWebClientFlag f) const { return CurrentlyFlags().Contains(f); }
  // Texts translated on the main thread for workers.
  std::string fNonSingleBoardFormat;
  std::string fUnknownViewFormat;
  mutable std::mutex fStateGuard;  // fCriticalError, fLastWrongLogin, fFOCMMarketIds
  std::atomic<bool> fStructureCrushed{false};
  std::function<int()> fSessionIDSource;
  int fStructureLoadedCount = 0;
  int fCheckUpdatesCount = 0;
};

// The client's download worker. The first worker of a client is its main
// one for the client's life: it wakes every Interval seconds and posts
// mpCheckUpdates. Partial-loading views are fetched page by page.
class TQDSDownloaderThread : public TQDSCachedDownloaderThread {
 public:
  explicit TQDSDownloaderThread(TWebEntityManager& Owner) : TQDSCachedDownloaderThread(Owner) {}
  std::string ClassName() const override { return "TQDSDownloaderThread"; }
  // Asks the main thread, waiting until answered or told to terminate.
  std::optional<std::intptr_t> AskMainThread(TQDSMessageParam Param, std::intptr_t LParam) {
    return SendToMainThread(Param, LParam);
  }

 protected:
  void Startup() override;
  void Shutdown() override {}
  // Basic logon: "__" + engine + "@tarvo-trade.example", the session id.
  void LogonInfo(std::string& User, std::string& Password) override;
  [[nodiscard]] TDownloadResult ProcessDownloading(TDownloadJob& Job, TqdsURL& URL) override;
};

// The mail domain of the basic logon's user name.
inline constexpr const char* QDSLogonDomain = "tarvo-trade.example";

// The client class the terminal creates: a factory of the client with the
// terminal's form, cache mode, time routine and table store (the latter two
// are for descendants). Default: a TWebClient.
class TMdsStore;
using TTimeRoutine = double (*)();
using TWebClientClass = std::unique_ptr<TWebClient> (*)(platform::WindowHandle MainFormHandle,
                                                        bool WithoutCache, TTimeRoutine TimeRoutine,
                                                        TMdsStore* Store);
extern std::atomic<TWebClientClass> WebClientClass;

}  // namespace tarvo
