// Security keys and the views bound to them.
//
// A security key (TSecKey) is the shared handle for one security as far as
// a window knows it: only a code (on a single-board engine), a board and a
// code, or the market as well. The web client keeps keys in three
// registries, upgrades keys when the market structure allows, and tells the
// keys' users (IQDSKeyOwner) when a key was resolved, updated, distressed or
// freed. Every view of one security shares its key.
//
// Threads: keys are created, changed, registered and freed on the main
// thread only. Views are created on the main thread and fed on workers; a
// worker reads what it needs of a key into locals (CouldBuildKeyURL,
// address building) and never changes a key.
//
// Lifetime: the client owns its keys (shared ownership through the flat key
// list). A walk that calls users holds references to the keys it visits, so
// a user that releases keys meanwhile never leaves the walk with a freed key;
// each key is checked again (obsolete, dead) before it is used.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "qds/ttQDSDataClient.h"

namespace tarvo {

class TSecKey;
class TSeccodeSpecificWebView;

// Why a key's users are told about it.
enum class TKeyUpdateReason : std::uint8_t { kurCouldntResolve, kurUpdated, kurDistress, kurFree };

// A user of security keys. Main thread.
class IQDSKeyOwner : public IQDSEventListener {
 public:
  virtual void QDSKeyUpdated(TKeyUpdateReason Reason) = 0;
  // The key was superseded: the user is already a user of NewKey and will be
  // released from the old one after this returns.
  virtual void QDSKeyResolved(TSecKey* NewKey) = 0;
  virtual bool IsCurrentlyInteractive() = 0;
  virtual TSecKey* GetCurrentKey() = 0;

 protected:
  ~IQDSKeyOwner() = default;
};

// A host that shows one view of a key at a time.
class IQDSSubscriber {
 public:
  // The view shown now, or nullptr (then the subscriber is offline).
  virtual TCachedWebView* CurrentView() = 0;

 protected:
  ~IQDSSubscriber() = default;
};

// The subscriber side of a user (the same object implementing
// IQDSSubscriber), or nullptr. A user whose CurrentView throws while a key
// pass asks it leaves that key.
IQDSSubscriber* SubscriberOf(IQDSKeyOwner* User);

enum class TSecKeyState : std::uint8_t { sksCorrupt, sksSKey, sksBSKey, sksMBSKey };
enum class TSecKeySpecs : std::uint8_t { skSimple, skFOCM, skBasket };
enum class TFixedSec : std::uint8_t { fsUnknown, fsBasket, fsIndex };

// The board of keys that know only the security code.
inline constexpr const char* SingleBoard = "Single board";

// --- module functions ---------------------------------------------------------------

TSecKeyRecord SecKeyOf(const TQDSMarket& Market, const TQDSVariant& Board, const TQDSVariant& Code);
// Market id text followed by the market name ("1shares").
std::string CatMarket(const TQDSMarket& Market);
// The reverse of CatMarket: the id is the first character and the digits
// that follow it, never the last character; the name is the rest.
TQDSMarket SplitMarket(const std::string& Text);
// "USDEUR_BKT" or "USDEURBASKET".
bool BasketSec(const std::string& Code);
// fsBasket for basket codes, fsIndex for the configured default indexes.
TFixedSec FixedSec(const std::string& Code, const TQDSConfig* Config);
bool BadMarket(const TQDSMarket& Market);
// The cache name of a security view: class name without its first letter,
// ":", market id, DataAsString + board padded with "_" to 5, the code, all
// that padded with "_" to 17, the lower-case market name.
std::string SecViewCacheName(const std::string& ClassName, const std::string& DataAsString,
                             const TQDSMarket& Market, const std::string& Board,
                             const std::string& Code);

// --- keys ------------------------------------------------------------------------------

// The users and views of one security. Main thread.
class TBaseSecKey : public TEntityGrouping {
 public:
  TBaseSecKey(TWebClient* Owner, IQDSKeyOwner* User, int Decimals);
  ~TBaseSecKey() override;

  const std::vector<IQDSKeyOwner*>& Users() const noexcept { return fUsers; }
  bool HasUser(const IQDSKeyOwner* User) const;
  void AddUser(IQDSKeyOwner* User);
  // True when User was a user.
  bool RemoveUser(const IQDSKeyOwner* User);
  TWebClient* Owner() const noexcept { return fOwner; }
  int Decimals() const noexcept { return fDecimals; }
  // Tells every user, last to first, over a copy; users that left meanwhile
  // are skipped.
  void NotifyUsers(TKeyUpdateReason Reason);

  virtual void RemoveFromLists() {}

 protected:
  std::vector<IQDSKeyOwner*> fUsers;
  TWebClient* fOwner;
  int fDecimals;
};

// A security key. The client makes keys through SecKeyClass in its GetKey
// forms and owns them; a user's pointer stays valid while it is a user (it
// hears kurFree before the key goes). Main thread, except the fields a
// worker copies under the client's KeyGuard.
class TSecKey : public TBaseSecKey {
 public:
  // A key of state sksSKey (Board is SingleBoard), sksBSKey or sksMBSKey.
  TSecKey(TWebClient* Owner, IQDSKeyOwner* User, int Decimals, TSecKeyState State,
          const TQDSMarket& Market, const std::string& Board, const std::string& Code);
  ~TSecKey() override;

  // Registers the key (unless its code is bad) and asks for its data.
  // Called by the client once the key is in its key list.
  virtual void Init();

  virtual void RequestData(TSecKeyState State);
  // Board group and "has candles" from the structure's boards row.
  void UpdateKeyProperties();
  TSeccodeSpecificWebView* GetSecInfo(const std::string& Reason);
  TSeccodeSpecificWebView* GetBorders(const std::string& Reason);
  TSeccodeSpecificWebView* GetHistDates(const std::string& Reason);
  TSeccodeSpecificWebView* GetMktDates(const std::string& Reason);
  void SetDecimals(int N);
  std::string CreationReason() const;
  bool GetFOorCMKey() const noexcept { return fSpecs == TSecKeySpecs::skFOCM; }
  void BordersChanged(TQDSEntityEvent Event, TCachedWebView* View);
  void Refresh(bool Interactive);
  void RemoveFromLists() override;
  void ScheduleFreeing() override;
  // Board or code empty, or its first character (upper-cased) is not a
  // digit or a Latin letter.
  bool BadCode() const;

  // --- what the key knows (main thread; workers read copies) ---
  TSecKeyState State() const noexcept { return fState; }
  TSecKeySpecs Specs() const noexcept { return fSpecs; }
  const TQDSMarket& Market() const noexcept { return fMarket; }
  void SetBoardGroup(const TQDSVariant& Group) { fMarket.BoardGroup = Group; }
  const std::string& SecBoard() const noexcept { return fSecBoard; }
  const std::string& SecCode() const noexcept { return fSecCode; }
  bool Obsolete() const noexcept { return fObsolete; }
  bool NoCandles() const noexcept { return fNoCandles; }
  TSecKeyRecord Record() const { return SecKeyOf(fMarket, fSecBoard, fSecCode); }
  // Views of the key whose workers still process them after it was freed.
  std::size_t PendingViewCount() const noexcept { return fEntities.size(); }

 protected:
  // Frees the views: those that jump to another key leave; the rest are
  // freed, at once (Destroying) or through the main thread or by their
  // worker.
  void FreeViews(bool Destroying);

  TQDSMarket fMarket;
  std::string fSecBoard;
  std::string fSecCode;
  TSecKeyState fState = TSecKeyState::sksCorrupt;
  TSecKeySpecs fSpecs = TSecKeySpecs::skSimple;
  bool fObsolete = false;
  bool fNoCandles = false;
  bool fViewsFreed = false;
  TSecKeyState fInitialState = TSecKeyState::sksCorrupt;
};

using TSecKeyPtr = std::shared_ptr<TSecKey>;

// Makes keys: TSecKey by default; the table feeders put their own class here.
using TSecKeyClassFn = TSecKeyPtr (*)(TWebClient* Owner, IQDSKeyOwner* User, int Decimals,
                                      TSecKeyState State, const TQDSMarket& Market,
                                      const std::string& Board, const std::string& Code);
extern std::atomic<TSecKeyClassFn> SecKeyClass;

// Every key of a client, in creation order.
class TSecKeyList {
 public:
  // EQDSException "Got no security key at %d" outside the list.
  TSecKey* Get(int Index) const;
  int Count() const noexcept { return static_cast<int>(fItems.size()); }
  bool Contains(const TSecKey* Key) const;
  void Add(TSecKeyPtr Key) { fItems.push_back(std::move(Key)); }
  void Remove(const TSecKey* Key);
  // References to every key, for walks that call users.
  std::vector<TSecKeyPtr> Snapshot() const { return fItems; }
  TSecKeyPtr Find(const TSecKey* Key) const;

 private:
  std::vector<TSecKeyPtr> fItems;
};

// Case-insensitive ordering of registry names.
struct TNoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using TCodeKeys = std::map<std::string, TSecKey*, TNoCaseLess>;
using TBoardKeys = std::map<std::string, TCodeKeys, TNoCaseLess>;
using TMarketKeys = std::map<std::string, TBoardKeys, TNoCaseLess>;

// The registries: unresolved keys by board ("Single board" for code-only
// keys) and code; resolved keys by market id, board and code. Empty
// sublists leave when their last key leaves.
struct TKeyRegistries {
  TBoardKeys Unresolved;
  TMarketKeys Resolved;
  void Register(TSecKey* Key);
  void Unregister(TSecKey* Key);
  TSecKey* FindUnresolved(const std::string& Board, const std::string& Code) const;
  TSecKey* FindResolved(const std::string& MarketId, const std::string& Board,
                        const std::string& Code) const;
};

// The client's own key user: it does nothing and is never interactive.
class TDummyKeyHolder final : public IQDSKeyOwner {
 public:
  void QDSEntityEvent(TCachedWebView*, TQDSEntityEvent) override {}
  std::string ListenerAlias() const override { return "Dummy"; }
  void QDSKeyUpdated(TKeyUpdateReason) override {}
  void QDSKeyResolved(TSecKey*) override {}
  bool IsCurrentlyInteractive() override { return false; }
  TSecKey* GetCurrentKey() override { return nullptr; }
};

// --- security views ------------------------------------------------------------------

enum class TVolumeTranslationMethod : std::uint8_t { vtNone, vtError, vtFO };

// The class of a security view: its exact type and how to make one.
struct TSecViewClass {
  std::type_index Type;
  TSeccodeSpecificWebView* (*Create)(TWebClient* Owner, void* Data, TSecKey* Key);
};
template <class T>
TSecViewClass SecViewClassOf();

// A cached view of one security, bound to its key. Created on the main
// thread through a TSecViewClass; fed on workers under its lock.
class TSeccodeSpecificWebView : public TBaseWebView {
 public:
  TSeccodeSpecificWebView(TWebClient* Owner, void* Data, TSecKey* Key);
  std::string ClassName() const override { return "TSeccodeSpecificWebView"; }

  // Called by the view class right after construction: InitData, the cache
  // name, and the view joins its key's views.
  void Created(void* Data);

  virtual bool SameKey(const TSecKey* Key) const;
  virtual double GetLastDateTime() const { return fLastDateTime; }
  virtual std::string DataAsString() const { return {}; }
  virtual void InitData(void* /*Data*/) {}
  virtual bool AcceptableData(void* /*Data*/) const { return true; }

  // nullptr while the view is being destroyed.
  TSecKey* GetSecKey() const;
  bool SupportsBoardGroups() const;
  // No save without a usable key (asked under the client's key lock, which
  // ranks above the view's own) or without modification times.
  bool GetPreventSavingUnlocked() const override;
  bool GetPreventSaving() const override;
  // Moves the view to another key of the client that it accepts; false
  // when there is none.
  bool JumpToAnotherKey();
  bool CreatedOffline() const noexcept { return fCreatedOffline; }
  void ClearCreatedOffline() noexcept { fCreatedOffline = false; }
  void ResetProperties() override;
  // The key's view list no longer names this view (the key went).
  void DetachKey() noexcept { fSecKey = nullptr; }
  // A candle view translates its volumes (the description found the price
  // value); nothing here.
  virtual void TranslateVolumes(TVolumeTranslationMethod /*Method*/, double /*PriceValue*/) {}
  // The view's loading depends on the borders directory (candle views);
  // false here.
  virtual bool BordersUser() const { return false; }
  // Moves the view to Key's views (main thread).
  void MoveToKey(TSecKey* Key);

 protected:
  ~TSeccodeSpecificWebView() override;
  void BeforeDestruction() override;
  bool fCreatedOffline = false;
  TSecKey* fSecKey = nullptr;
  double fLastDateTime = 0;  // 1900-01-01 after reset
};

template <class T>
TSeccodeSpecificWebView* MakeSecView(TWebClient* Owner, void* Data, TSecKey* Key) {
  T* view = new T(Owner, Data, Key);
  view->Created(Data);
  return view;
}
template <class T>
TSecViewClass SecViewClassOf() {
  return {std::type_index(typeid(T)), &MakeSecView<T>};
}

// A security view whose document's blocks become chunks.
class TChunkedSeccodeSpecificWebView : public TSeccodeSpecificWebView {
 public:
  using TSeccodeSpecificWebView::TSeccodeSpecificWebView;
  std::string ClassName() const override { return "TChunkedSeccodeSpecificWebView"; }
  bool Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) override;
  void SaveCachedData(TCacheStream& Stream) override;
  bool GetPreventSaving() const override;
  // The first block into fChunk (under the view's lock).
  virtual bool LoadFromDoc(const IDocKeeperPtr& Doc);
  const TStructuredChunk* Chunk() const noexcept { return fChunk.get(); }

 protected:
  IDocKeeperPtr fLastDoc;
  std::unique_ptr<TStructuredChunk> fChunk;
};

// The description of a security ("description" rows of name and value) and
// the boards it is listed on ("boards").
class TSecInfo : public TChunkedSeccodeSpecificWebView {
 public:
  TSecInfo(TWebClient* Owner, void* Data, TSecKey* Key);
  std::string ClassName() const override { return "TSecInfo"; }
  std::string BlockName() const override { return "description"; }
  TCacheUse GetUsesCache() const override { return TCacheUse::cuStatic; }
  void ResetProperties() override;
  bool LoadFromDoc(const IDocKeeperPtr& Doc) override;
  bool SameKey(const TSecKey* Key) const override;
  void RaiseEvent(TWebEventReason Event) override;

  // Under the view's lock (any thread) or on the main thread.
  TQDSVariant GetValue(const std::string& Name);
  bool GetFOLike();
  int GetDecimals(const std::string& SecBoard, const std::string& MarketId);
  // Main thread; ignored for 0 or the stored value. Candle views of the key
  // are told to translate their volumes.
  void SetPriceValue(double V);
  // Under the view's lock.
  double PriceValue() const noexcept { return fPriceValue; }
  TVolumeTranslationMethod SupposedMethod() const noexcept { return fSupposedMethod; }

 protected:
  TVolumeTranslationMethod fSupposedMethod = TVolumeTranslationMethod::vtNone;
  double fPriceValue = 0;
  std::unique_ptr<TStructuredChunk> fBoardsChunk;
  const TChunkColumn* fSecIdColumn = nullptr;
  const TChunkColumn* fBoardIdColumn = nullptr;
  const TChunkColumn* fMarketIdColumn = nullptr;
  const TChunkColumn* fMarketNameColumn = nullptr;
  const TChunkColumn* fDecimalsColumn = nullptr;
  const TChunkColumn* fIsTradedColumn = nullptr;
  bool fProblemsWereShown = false;
};

// Begin and end times of a security's data.
class TAbstractBordersDirectory : public TChunkedSeccodeSpecificWebView {
 public:
  using TChunkedSeccodeSpecificWebView::TChunkedSeccodeSpecificWebView;
  std::string ClassName() const override { return "TAbstractBordersDirectory"; }
  TCacheUse GetUsesCache() const override { return TCacheUse::cuDynamic; }
  bool Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) override;
  bool LoadingNeeded() override { return FirstBordersUser() != nullptr; }
  bool ReadCachedData(TCacheStream& Stream) override;
  void NotifyListeners(TQDSEntityEvent Event) override;
  virtual TCachedWebView* FirstBordersUser() { return nullptr; }
  // A chunk with the columns of the held chunk and no rows (no columns
  // before anything was loaded), owned by the caller; the directory's own
  // rows stay. Any thread; takes the view's lock.
  std::unique_ptr<TStructuredChunk> GetEmpty();

 protected:
  // Under the view's lock: begin (0) or end (1) of a row; null when absent.
  TQDSVariant RowTime(std::size_t Row, int Index) const;
  const TChunkColumn* fBeginEndColumns[2] = {nullptr, nullptr};
};

// The first and last candle time per interval ("borders").
class TChartBordersDirectory : public TAbstractBordersDirectory {
 public:
  TChartBordersDirectory(TWebClient* Owner, void* Data, TSecKey* Key);
  std::string ClassName() const override { return "TChartBordersDirectory"; }
  std::string BlockName() const override { return "borders"; }
  void ResetProperties() override;
  TQDSVariant GetTimes(TChartInterval Interval, int Index);
  TCachedWebView* FirstBordersUser() override;
};

// The first and last history date of a security ("dates").
class THistDatesDirectory : public TAbstractBordersDirectory {
 public:
  THistDatesDirectory(TWebClient* Owner, void* Data, TSecKey* Key);
  std::string ClassName() const override { return "THistDatesDirectory"; }
  std::string BlockName() const override { return "dates"; }
  void ResetProperties() override;
  TQDSVariant GetTimes(int Index);
  TCachedWebView* FirstBordersUser() override;
};

// The history dates of a whole market; one serves every security of it.
class TMktHistDatesDirectory : public TAbstractBordersDirectory {
 public:
  using TAbstractBordersDirectory::TAbstractBordersDirectory;
  std::string ClassName() const override { return "TMktHistDatesDirectory"; }
  std::string BlockName() const override { return "dates"; }
  TQDSVariant GetTimes(int Index);
  bool LoadingNeeded() override { return true; }
  bool SameKey(const TSecKey* Key) const override;
};

// What a worker needs of a view's key to build its address: copied on the
// main thread or under the key owner's lock, never read from the key there.
struct TKeyAddressInputs {
  TSecKeyState State = TSecKeyState::sksCorrupt;
  TQDSMarket Market;
  std::string Board;
  std::string Code;
};

}  // namespace tarvo
