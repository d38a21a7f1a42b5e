/*
 * Keeps track of security keys (a board and a code, and for resolved keys also a market) and of
 * the per-security web views that hang off each key. A client hands out keys through GetKey and
 * GetKnownKey. These look in the resolved registry (market id, board, code) or the unresolved one
 * (board, code) and reuse a match. Otherwise NewKey builds a key through the SecKeyClass factory,
 * stores its owning pointer in FlattenKeys and calls Init, which registers the key and asks
 * GetViewEx for its borders and description views. Each view joins its key's fEntities when
 * Created. ReleaseKey drops a user, and a key left with no users goes through ScheduleFreeing and
 * FreeViews, staying on the client's pending list while a worker still holds one of its views.
 * ResolveKeys moves the users of unresolved keys to resolved ones. The client's KeyGuard recursive
 * mutex covers key state, market and each view's fSecKey.
 */
#include "qds/ttQDSDataKeys.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <utility>

#include "platform/core/Format.h"
#include "platform/core/ScopedLock.h"

namespace tarvo {

namespace {

// The cast to unsigned char keeps std::toupper defined for bytes above 127, which would be
// negative as plain char.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Same unsigned char cast as Upper, for std::tolower.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Drops leading and trailing whitespace. A string that is all whitespace leaves b equal to e and
// so yields an empty string.
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Case-insensitive equality. The size test only skips the two uppercase copies when the lengths
// differ, so "abc" and "ABC" match while "abc" and "abcd" fail at once.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && Upper(a) == Upper(b);
}

// A missing column and a null cell both give an empty string, so callers cannot tell them apart
// from an empty text value.
std::string CellText(const TStructuredChunk& Chunk, std::size_t Row, const TChunkColumn* Column) {
  if (Column == nullptr || Chunk.IsNull(Row, Column)) return {};
  return VarToStr(Chunk.Value(Row, Column));
}

// A missing column or a null cell gives a default-constructed variant rather than throwing.
TQDSVariant CellValue(const TStructuredChunk& Chunk, std::size_t Row, const TChunkColumn* Column) {
  if (Column == nullptr || Chunk.IsNull(Row, Column)) return {};
  return Chunk.Value(Row, Column);
}

// Both codes mark the same basket security. FindCode falls back only from the first code to the
// second, not the other way.
constexpr const char* kBasketCodes[] = {"USDEUR_BKT", "USDEURBASKET"};

// 1900-01-01 as a day number.
constexpr double kResetDate = 2.0;

}  // namespace

// --- module functions ---------------------------------------------------------------

IQDSSubscriber* SubscriberOf(IQDSKeyOwner* User) {
  // dynamic_cast gives null for an owner that is not a subscriber, and the callers below skip such
  // owners.
  return dynamic_cast<IQDSSubscriber*>(User);
}

// Aggregate order is market, board, code. KeyExists reads these three fields back through
// VarToStr.
TSecKeyRecord SecKeyOf(const TQDSMarket& Market, const TQDSVariant& Board,
                       const TQDSVariant& Code) {
  return {Market, Board, Code};
}

// Joins id and name with no separator, so Id "12" and Name "ab" give "12ab". SplitMarket takes the
// leading digits back off.
std::string CatMarket(const TQDSMarket& Market) {
  return VarToStr(Market.Id) + VarToStr(Market.Name);
}

// Empty text gives a market whose id and name are both empty strings.
TQDSMarket SplitMarket(const std::string& Text) {
  TQDSMarket m;
  if (Text.empty()) {
    m.Id = std::string();
    m.Name = std::string();
    return m;
  }
  // The first character always goes to the id. Digits after it are added, but the loop stops
  // before the last character, so the name keeps at least one: "12ab" splits into "12" and "ab",
  // and "123" into "12" and "3".
  std::size_t n = 1;
  while (n + 1 < Text.size() && std::isdigit(static_cast<unsigned char>(Text[n]))) ++n;
  m.Id = Text.substr(0, n);
  m.Name = Text.substr(n);
  return m;
}

// Exact, case-sensitive comparison against the two basket codes.
bool BasketSec(const std::string& Code) {
  return Code == kBasketCodes[0] || Code == kBasketCodes[1];
}

// The basket test comes first, so a basket code never becomes an index even if the config names
// it. Without a config only fsBasket or fsUnknown can result, and an empty code never counts as an
// index.
TFixedSec FixedSec(const std::string& Code, const TQDSConfig* Config) {
  if (BasketSec(Code)) return TFixedSec::fsBasket;
  if (Config != nullptr && !Code.empty() &&
      (Code == Config->DefSEIndx() || Code == Config->DefTIIndx()))
    return TFixedSec::fsIndex;
  return TFixedSec::fsUnknown;
}

bool BadMarket(const TQDSMarket& Market) {
  return Market.IsBad();
}

// Builds the cache file name: the class name minus its first character, a colon, the market id,
// then a padded data-plus-board part and code, then the lowercase market name.
std::string SecViewCacheName(const std::string& ClassName, const std::string& DataAsString,
                             const TQDSMarket& Market, const std::string& Board,
                             const std::string& Code) {
  std::string part = DataAsString + Upper(Trim(Board));
  if (part.size() < 5) part.append(5 - part.size(), '_');
  part += Upper(Code);
  // Padding only lengthens the string. With empty data, board " ab " and code "xyz": "AB" becomes
  // "AB___", then "AB___XYZ", then "AB___XYZ" followed by nine underscores (17 characters in all).
  // Longer parts pass through unchanged.
  if (part.size() < 17) part.append(17 - part.size(), '_');
  return (ClassName.empty() ? std::string() : ClassName.substr(1)) + ":" + VarToStr(Market.Id) +
         part + Lower(VarToStr(Market.Name));
}

// --- registries ----------------------------------------------------------------------

bool TNoCaseLess::operator()(const std::string& a, const std::string& b) const {
  // Compares characters after uppercasing each one, so "abc" and "ABC" are equivalent and "abc"
  // sorts before "ABD".
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) <
           std::toupper(static_cast<unsigned char>(y));
  });
}

// The key's current state picks the registry. A second key at the same path overwrites the first
// entry in the map.
void TKeyRegistries::Register(TSecKey* Key) {
  if (Key->State() == TSecKeyState::sksMBSKey)
    Resolved[VarToStr(Key->Market().Id)][Key->SecBoard()][Key->SecCode()] = Key;
  else
    Unresolved[Key->SecBoard()][Key->SecCode()] = Key;
}

// Matches by pointer over every entry, so removal does not depend on the key's current state,
// market or board.
void TKeyRegistries::Unregister(TSecKey* Key) {
  // Wherever it is: a key leaves the registry it is in, and empty
  // sublists go with it.
  for (auto b = Unresolved.begin(); b != Unresolved.end();) {
    // erase returns the following iterator, so the loop advances only when nothing was erased.
    for (auto c = b->second.begin(); c != b->second.end();)
      c = c->second == Key ? b->second.erase(c) : std::next(c);
    b = b->second.empty() ? Unresolved.erase(b) : std::next(b);
  }
  for (auto m = Resolved.begin(); m != Resolved.end();) {
    for (auto b = m->second.begin(); b != m->second.end();) {
      for (auto c = b->second.begin(); c != b->second.end();)
        c = c->second == Key ? b->second.erase(c) : std::next(c);
      b = b->second.empty() ? m->second.erase(b) : std::next(b);
    }
    m = m->second.empty() ? Resolved.erase(m) : std::next(m);
  }
}

namespace {
// Exact lookup first. A miss on the first basket code retries with the second, so a key stored
// under "USDEURBASKET" also answers a request for "USDEUR_BKT".
TSecKey* FindCode(const TCodeKeys& Codes, const std::string& Code) {
  auto it = Codes.find(Code);
  if (it == Codes.end() && Code == kBasketCodes[0]) it = Codes.find(kBasketCodes[1]);
  return it == Codes.end() ? nullptr : it->second;
}
}  // namespace

// Null when the board has no entry or the code is not under it.
TSecKey* TKeyRegistries::FindUnresolved(const std::string& Board, const std::string& Code) const {
  const auto b = Unresolved.find(Board);
  return b == Unresolved.end() ? nullptr : FindCode(b->second, Code);
}

// Walks market id, then board, then code. A miss at any level gives null.
TSecKey* TKeyRegistries::FindResolved(const std::string& MarketId, const std::string& Board,
                                      const std::string& Code) const {
  const auto m = Resolved.find(MarketId);
  if (m == Resolved.end()) return nullptr;
  const auto b = m->second.find(Board);
  return b == m->second.end() ? nullptr : FindCode(b->second, Code);
}

// --- key list --------------------------------------------------------------------------

TSecKey* TSecKeyList::Get(int Index) const {
  if (Index < 0 || Index >= Count())
    throw EQDSException(platform::Format("Got no security key at %d", {Index}));
  return fItems[static_cast<std::size_t>(Index)].get();
}

// Null is never contained. Membership is by pointer identity.
bool TSecKeyList::Contains(const TSecKey* Key) const {
  return Key != nullptr && Find(Key) != nullptr;
}

// Drops every entry with this pointer. If the list held the last shared reference, the key is
// destroyed here.
void TSecKeyList::Remove(const TSecKey* Key) {
  std::erase_if(fItems, [&](const TSecKeyPtr& k) { return k.get() == Key; });
}

// Linear scan. Returning a shared_ptr copy lets a caller keep the key alive across later removal
// from the list.
TSecKeyPtr TSecKeyList::Find(const TSecKey* Key) const {
  for (const TSecKeyPtr& k : fItems)
    if (k.get() == Key) return k;
  return nullptr;
}

// --- keys ------------------------------------------------------------------------------

namespace {
// Default factory that SecKeyClass points at.
TSecKeyPtr MakeSecKey(TWebClient* Owner, IQDSKeyOwner* User, int Decimals, TSecKeyState State,
                      const TQDSMarket& Market, const std::string& Board, const std::string& Code) {
  return std::make_shared<TSecKey>(Owner, User, Decimals, State, Market, Board, Code);
}
}  // namespace

// NewKey loads this atomic pointer for each new key, so storing another factory changes only keys
// created after the store.
std::atomic<TSecKeyClassFn> SecKeyClass{&MakeSecKey};

// A null user is not stored, so a key can start with no users.
TBaseSecKey::TBaseSecKey(TWebClient* Owner, IQDSKeyOwner* User, int Decimals)
    : fOwner(Owner), fDecimals(Decimals) {
  if (User != nullptr) fUsers.push_back(User);
}

TBaseSecKey::~TBaseSecKey() = default;

// Linear search by pointer.
bool TBaseSecKey::HasUser(const IQDSKeyOwner* User) const {
  return std::find(fUsers.begin(), fUsers.end(), User) != fUsers.end();
}

// Refuses null and duplicates, so each owner appears at most once and a single RemoveUser undoes
// it.
void TBaseSecKey::AddUser(IQDSKeyOwner* User) {
  if (User != nullptr && !HasUser(User)) fUsers.push_back(User);
}

// Returns false for an owner that is not a user. ReleaseKey uses this to ignore a second release
// by the same owner.
bool TBaseSecKey::RemoveUser(const IQDSKeyOwner* User) {
  const auto it = std::find(fUsers.begin(), fUsers.end(), User);
  if (it == fUsers.end()) return false;
  fUsers.erase(it);
  return true;
}

// Walks a copy, newest user first. The HasUser check skips any owner that an earlier callback
// removed from the live list.
void TBaseSecKey::NotifyUsers(TKeyUpdateReason Reason) {
  const std::vector<IQDSKeyOwner*> users = fUsers;
  for (auto it = users.rbegin(); it != users.rend(); ++it)
    if (HasUser(*it)) (*it)->QDSKeyUpdated(Reason);
}

// A single-board key takes SingleBoard as its board whatever was passed, and only a
// market-board-security key keeps the given market.
TSecKey::TSecKey(TWebClient* Owner, IQDSKeyOwner* User, int Decimals, TSecKeyState State,
                 const TQDSMarket& Market, const std::string& Board, const std::string& Code)
    : TBaseSecKey(Owner, User, Decimals),
      fSecBoard(State == TSecKeyState::sksSKey ? std::string(SingleBoard) : Board),
      fSecCode(Code) {
  fMarket = State == TSecKeyState::sksMBSKey ? Market : TQDSMarket::Unresolved();
  // fState stays sksCorrupt until Init asks for the data of State.
  fInitialState = State;
  // Computed first without a config, so a key with no owner still recognises a basket code.
  TFixedSec fixed = FixedSec(Code, nullptr);
  if (Owner != nullptr) {
    // The config is locked while its index codes are read.
    const platform::ScopedLock hold(Owner->LastConfig());
    fixed = FixedSec(Code, dynamic_cast<const TQDSConfig*>(&Owner->LastConfig()));
  }
  if (fixed == TFixedSec::fsBasket) {
    fSpecs = TSecKeySpecs::skBasket;
  } else if (fixed == TFixedSec::fsIndex) {
    fSpecs = TSecKeySpecs::skSimple;
  } else if (State != TSecKeyState::sksMBSKey) {
    const TQDSTEID e = QDSTradeEngineID.load();
    if (e == TQDSTEID::eiFutures || e == TQDSTEID::eiCommodity) fSpecs = TSecKeySpecs::skFOCM;
  } else if (Owner != nullptr) {
    const std::string id = VarToStr(fMarket.Id);
    char* end = nullptr;
    // Id "12" gives 12 with end on the terminator. "12a" leaves end on 'a' and fails the check. An
    // empty id skips strtol, so end stays null and the check fails.
    const long n = id.empty() ? -1 : std::strtol(id.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && Owner->FOCMMarketIds().contains(n))
      fSpecs = TSecKeySpecs::skFOCM;
  }
}

// Frees its views in destroying mode if FreeViews has not run yet.
TSecKey::~TSecKey() {
  if (!fViewsFreed) FreeViews(true);
  // Views still processed by a worker when the key went no longer name it.
  std::unique_lock<std::recursive_mutex> hold;
  if (fOwner != nullptr) hold = std::unique_lock(fOwner->KeyGuard());
  // Views still in the list here are ones a worker kept. They are detached under KeyGuard and
  // their obsolete-user link is cleared, so they no longer refer to this key.
  for (TWebEntity* e : fEntities)
    if (auto* v = dynamic_cast<TSeccodeSpecificWebView*>(e)) {
      v->DetachKey();
      v->SetObsoleteUser(nullptr);
    }
}

// With a bad board or code nothing happens: the state is not set, the key is not registered and no
// data is requested. NewKey has already put the key into FlattenKeys by then.
void TSecKey::Init() {
  if (BadCode()) return;
  {
    // The registry is chosen by the state.
    std::unique_lock<std::recursive_mutex> hold;
    if (fOwner != nullptr) hold = std::unique_lock(fOwner->KeyGuard());
    // Set under KeyGuard before Register, because Register reads State to pick the registry.
    fState = fInitialState;
  }
  if (fOwner != nullptr) fOwner->Registries().Register(this);
  RequestData(fInitialState);
}

// Board and code must both be non-empty and begin with an ASCII letter or digit in either case.
// "a1" passes, while "-x" and "" fail.
bool TSecKey::BadCode() const {
  for (const std::string* text : {&fSecBoard, &fSecCode}) {
    if (text->empty()) return true;
    const unsigned char c =
        static_cast<unsigned char>(std::toupper(static_cast<unsigned char>((*text)[0])));
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return true;
  }
  return false;
}

// The state is always stored (under KeyGuard when there is an owner), but data is asked for only
// when the owner exists and is ready.
void TSecKey::RequestData(TSecKeyState State) {
  if (fOwner != nullptr) {
    std::lock_guard hold(fOwner->KeyGuard());
    fState = State;
  } else {
    fState = State;
  }
  if (fOwner == nullptr || !fOwner->GetReady()) return;
  UpdateKeyProperties();
  const std::string reason = CreationReason() + ": RequestData";
  // Both board-based states get the borders view. Every state except sksCorrupt gets the
  // description view, so a single-board key gets only the description.
  if (State == TSecKeyState::sksBSKey || State == TSecKeyState::sksMBSKey) GetBorders(reason);
  if (State != TSecKeyState::sksCorrupt) GetSecInfo(reason);
}

// Reads the client's structure data for the first boards row whose boardid matches fSecBoard
// case-insensitively. No structure view, no boards chunk or no matching row leaves the key
// unchanged.
void TSecKey::UpdateKeyProperties() {
  if (fOwner == nullptr) return;
  TStructureWebView* view = fOwner->LockStructure();
  if (view == nullptr) return;
  // The unlock runs on every return below, including the early ones.
  const platform::ScopeExit unlock([&] { view->Unlock(); });
  const TStructuredChunk* boards = view->Data().Boards();
  if (boards == nullptr) return;
  const TChunkColumn* board = boards->FindColumn("boardid");
  const TChunkColumn* group = boards->FindColumn("board_group_id");
  const TChunkColumn* candles = boards->FindColumn("has_candles");
  for (std::size_t row = 0; row < boards->RowCount(); ++row) {
    if (!SameText(CellText(*boards, row, board), fSecBoard)) continue;
    // The market's board group and fNoCandles change under KeyGuard because worker threads read
    // them under it.
    std::lock_guard hold(fOwner->KeyGuard());
    fMarket.BoardGroup = CellValue(*boards, row, group);
    // Only the literal text "0" sets fNoCandles. A null cell gives "" and clears it, and a missing
    // column leaves it as it was.
    if (candles != nullptr) fNoCandles = CellText(*boards, row, candles) == "0";
    return;
  }
}

namespace {
// Reuses a view of this key only when its dynamic type is exactly T, so a subclass of T does not
// count. Otherwise it asks the owner to find or create one with CreateIfNA set. With no owner the
// result is null.
template <class T>
TSeccodeSpecificWebView* KeyView(TSecKey& Key, TWebClient* Owner, const std::string& Reason) {
  for (TWebEntity* e : Key.fEntities)
    if (typeid(*e) == typeid(T)) return static_cast<TSeccodeSpecificWebView*>(e);
  if (Owner == nullptr) return nullptr;
  return Owner->GetViewEx(Reason, &Key, true, nullptr, SecViewClassOf<T>(), nullptr);
}
}  // namespace

// Each getter finds or creates one view class for this key through KeyView, and the creation may
// queue a download in GetViewEx.
TSeccodeSpecificWebView* TSecKey::GetSecInfo(const std::string& Reason) {
  return KeyView<TSecInfo>(*this, fOwner, Reason);
}
TSeccodeSpecificWebView* TSecKey::GetBorders(const std::string& Reason) {
  return KeyView<TChartBordersDirectory>(*this, fOwner, Reason);
}
TSeccodeSpecificWebView* TSecKey::GetHistDates(const std::string& Reason) {
  return KeyView<THistDatesDirectory>(*this, fOwner, Reason);
}
TSeccodeSpecificWebView* TSecKey::GetMktDates(const std::string& Reason) {
  return KeyView<TMktHistDatesDirectory>(*this, fOwner, Reason);
}

// Users hear of the change only when the count actually differs.
void TSecKey::SetDecimals(int N) {
  if (N == fDecimals) return;
  fDecimals = N;
  NotifyUsers(TKeyUpdateReason::kurUpdated);
}

// Uses the first user's alias, or just " gets key" when the key has no users.
std::string TSecKey::CreationReason() const {
  return (fUsers.empty() ? std::string() : fUsers.front()->ListenerAlias()) + " gets key";
}

// Ignored once the key is obsolete and for views not in its list. Otherwise the event goes to
// users newest first over a copy, as in NotifyUsers.
void TSecKey::BordersChanged(TQDSEntityEvent Event, TCachedWebView* View) {
  if (fObsolete) return;
  if (std::find(fEntities.begin(), fEntities.end(), View) == fEntities.end()) return;
  const std::vector<IQDSKeyOwner*> users = fUsers;
  for (auto it = users.rbegin(); it != users.rend(); ++it)
    if (HasUser(*it)) (*it)->QDSEntityEvent(View, Event);
}

// Walks a copy because queuing can change the list. Only views the owner still treats as valid are
// queued.
void TSecKey::Refresh(bool Interactive) {
  if (fOwner == nullptr) return;
  const std::vector<TWebEntity*> views = fEntities;
  for (TWebEntity* v : views)
    if (fOwner->ValidEntity(v)) fOwner->AddDownloadJob("Key refresh", v, Interactive);
}

// fObsolete makes repeated calls do nothing. FlattenKeys is left last, and that can drop the
// list's reference to this key.
void TSecKey::RemoveFromLists() {
  if (fObsolete) return;
  // Out of the registries before the users hear of it: a user that asks for
  // a key of the same security meanwhile gets a fresh one.
  fObsolete = true;
  if (fOwner != nullptr) fOwner->Registries().Unregister(this);
  NotifyUsers(TKeyUpdateReason::kurFree);
  if (fOwner != nullptr) fOwner->FlattenKeys().Remove(this);
}

// Walks from the end so erasing entry i does not shift the entries still to be visited. The size
// check skips indexes that calls inside the loop have already removed.
void TSecKey::FreeViews(bool Destroying) {
  fViewsFreed = true;
  for (std::size_t i = fEntities.size(); i-- > 0;) {
    if (i >= fEntities.size()) continue;
    auto* view = dynamic_cast<TSeccodeSpecificWebView*>(fEntities[i]);
    // A null view is one that is not a TSeccodeSpecificWebView.
    if (view == nullptr || fOwner == nullptr || !fOwner->ValidEntity(view)) {
      // A view that is going anyway (the client's shutdown marks them): it
      // leaves the list and forgets this key, which may go first. A view
      // still in the list is alive: Free takes it out before it is deleted.
      fEntities.erase(fEntities.begin() + static_cast<std::ptrdiff_t>(i));
      if (view != nullptr) {
        std::unique_lock<std::recursive_mutex> hold;
        if (fOwner != nullptr) hold = std::unique_lock(fOwner->KeyGuard());
        view->DetachKey();
      }
      continue;
    }
    // A true result means MoveToKey has already taken the view out of this list, so nothing more
    // is done to it.
    if (view->JumpToAnotherKey()) continue;  // it left this key's views
    view->ReleaseListeners();
    fOwner->CancelJob(view, TRequestMethod::mUnknown);
    // A view without its key stores nothing, so it goes to the cache now,
    // while it still has one: a closed chart opens from the cache next time.
    const auto store = [&] {
      if (!fOwner->GetReady()) return;
      try {
        view->SaveToDisk();
      } catch (const std::exception&) {
        // Only not cached.
      }
    };
    // When the key is being destroyed the view is freed at once, after saving and then detaching
    // under KeyGuard. Saving comes first because the view still needs its key to save.
    if (Destroying) {
      fEntities.erase(fEntities.begin() + static_cast<std::ptrdiff_t>(i));
      store();
      {
        std::lock_guard hold(fOwner->KeyGuard());
        view->DetachKey();
      }
      TWebEntity::Free(view);
    } else if (!fOwner->IterateThreads(TThreadIterationReason::irCancelJob, view)) {
      fEntities.erase(fEntities.begin() + static_cast<std::ptrdiff_t>(i));
      store();
      {
        std::lock_guard hold(fOwner->KeyGuard());
        view->DetachKey();
      }
      fOwner->FreeEntityInMainThread(view);
    } else {
      // The worker frees it after processing; it keeps this key until then.
      view->SetObsoleteUser(this);
      fGotPendingProcessings = true;
    }
  }
}

// The first call removes the key from the registries and the flat list and frees its views. Any
// call after FreeViews only checks whether the worker-held views are gone, and then drops the
// pending reference, which may destroy this key, so nothing may touch it afterwards.
void TSecKey::ScheduleFreeing() {
  if (fViewsFreed) {
    // A view the worker held has gone: the key goes with the last of them.
    if (fEntities.empty() && fOwner != nullptr) fOwner->DropPendingKey(this);
    return;
  }
  // A call during the first pass returns at once.
  if (fFreeing) return;
  fFreeing = true;
  // Taken before RemoveFromLists drops the flat list's reference, so the key survives until this
  // function returns.
  TSecKeyPtr self = fOwner != nullptr ? fOwner->FlattenKeys().Find(this) : nullptr;
  RemoveFromLists();
  FreeViews(false);
  // Views left in fEntities belong to workers. The pending list keeps the key alive until
  // ScheduleFreeing sees the list empty.
  if (!fEntities.empty() && fOwner != nullptr && self) fOwner->KeepPendingKey(self);
  // self goes here: the key is destroyed unless a walk or a worker's view
  // still holds it.
}

// --- security views ------------------------------------------------------------------

TSeccodeSpecificWebView::TSeccodeSpecificWebView(TWebClient* Owner, void*, TSecKey* Key)
    : TBaseWebView(Owner, {}) {
  // The originality starts empty. Subclass ResetProperties overrides add their own items
  // afterwards.
  SetEntityOriginality({});
  // Remembered so GetViewEx queues a download once the client is online, even when the cache says
  // none is needed.
  fCreatedOffline = Owner != nullptr && !Owner->GetOnline(true);
  // Qualified call: a constructor reaches only this class's version anyway, and subclasses call
  // their own override in their constructors.
  TSeccodeSpecificWebView::ResetProperties();
  // The key is only stored here. The view joins the key's fEntities in Created.
  fSecKey = Key;
}

TSeccodeSpecificWebView::~TSeccodeSpecificWebView() = default;

void TSeccodeSpecificWebView::ResetProperties() {
  TBaseWebView::ResetProperties();
  // kResetDate is far below any floor(Now()), so after a reset a dynamic-cache view counts as not
  // downloaded today in GetViewEx.
  fLastDateTime = kResetDate;
}

// The cache file name is built from the key's market, board and code, and the view then joins the
// key's list. A view with no key gets neither.
void TSeccodeSpecificWebView::Created(void* Data) {
  InitData(Data);
  if (fSecKey != nullptr) {
    SetFileName(SecViewCacheName(ClassName(), DataAsString(), fSecKey->Market(),
                                 fSecKey->SecBoard(), fSecKey->SecCode()));
    fSecKey->fEntities.push_back(this);
  }
}

void TSeccodeSpecificWebView::BeforeDestruction() {
  TBaseWebView::BeforeDestruction();
  // Leaves its key's views; a key waiting for this view (fObsoleteUser) is
  // told by Free once the view has gone.
  if (fSecKey != nullptr) std::erase(fSecKey->fEntities, static_cast<TWebEntity*>(this));
}

// Returns null once destruction has begun, so code running during teardown sees no key.
TSecKey* TSeccodeSpecificWebView::GetSecKey() const {
  if (State().Contains(TWebEntityState::wesDestroying)) return nullptr;
  return fSecKey;
}

// Besides identity, any two basket keys count as the same security here. Subclasses narrow or
// widen this.
bool TSeccodeSpecificWebView::SameKey(const TSecKey* Key) const {
  if (Key == nullptr) return false;
  if (Key == fSecKey) return true;
  return fSecKey != nullptr && Key->Specs() == TSecKeySpecs::skBasket &&
         fSecKey->Specs() == TSecKeySpecs::skBasket;
}

// All of these must hold: the originality flag, a client, a live non-corrupt key and a non-empty
// board group. The key is read under KeyGuard.
bool TSeccodeSpecificWebView::SupportsBoardGroups() const {
  if (!EntityOriginality().Contains(TEntityOriginalityItem::oSupportsBoardGroups)) return false;
  TWebClient* client = Client();
  if (client == nullptr) return false;
  std::lock_guard hold(client->KeyGuard());
  const TSecKey* key = GetSecKey();
  return key != nullptr && key->State() != TSecKeyState::sksCorrupt &&
         !VarToStr(key->Market().BoardGroup).empty();
}

// Saving is prevented without a client or key, or when the key is corrupt, and the check runs
// under KeyGuard.
bool TSeccodeSpecificWebView::GetPreventSavingUnlocked() const {
  TWebClient* client = Client();
  if (client == nullptr) return true;
  std::lock_guard hold(client->KeyGuard());
  return fSecKey == nullptr || fSecKey->State() == TSecKeyState::sksCorrupt;
}

bool TSeccodeSpecificWebView::GetPreventSaving() const {
  // const_cast because HasModificationTimes is not const. Saving is prevented when the view has no
  // modification times.
  return !const_cast<TSeccodeSpecificWebView*>(this)->HasModificationTimes();
}

// Leaves the old key's list, switches fSecKey under KeyGuard and joins the new key's list. A null
// Key leaves the view with no key.
void TSeccodeSpecificWebView::MoveToKey(TSecKey* Key) {
  if (fSecKey != nullptr) std::erase(fSecKey->fEntities, static_cast<TWebEntity*>(this));
  {
    TWebClient* client = Client();
    std::unique_lock<std::recursive_mutex> hold;
    if (client != nullptr) hold = std::unique_lock(client->KeyGuard());
    fSecKey = Key;
  }
  if (Key != nullptr) Key->fEntities.push_back(this);
}

// Tries the newest keys first and takes the first other non-obsolete key that the virtual SameKey
// accepts. TSecInfo matches on the code, and TMktHistDatesDirectory matches on the market.
bool TSeccodeSpecificWebView::JumpToAnotherKey() {
  TWebClient* client = Client();
  if (client == nullptr) return false;
  const std::vector<TSecKeyPtr> keys = client->FlattenKeys().Snapshot();
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    TSecKey* k = it->get();
    if (k == fSecKey || k->Obsolete() || !SameKey(k)) continue;
    MoveToKey(k);
    return true;
  }
  return false;
}

// --- chunked views ---------------------------------------------------------------------

bool TChunkedSeccodeSpecificWebView::Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) {
  // The document is kept even when null, so a failed parse also clears what SaveCachedData would
  // write.
  TCachedWebView::Parse(Doc, Entry);
  const platform::ScopedLock hold(*this);
  fLastDoc = Doc;
  if (!Doc) return false;
  return LoadFromDoc(Doc);
}

// A chunk built from the document but fed no block-0 rows is still kept. Only a null result or an
// exception leaves fChunk empty.
bool TChunkedSeccodeSpecificWebView::LoadFromDoc(const IDocKeeperPtr& Doc) {
  // The document's first block, columns and rows; a block that cannot be
  // built leaves no chunk.
  try {
    std::unique_ptr<TStructuredChunk> chunk = TStructuredChunk::CreateFromDoc(this, *Doc);
    if (chunk) chunk->Feed(Doc->getBlock0Rows());
    fChunk = std::move(chunk);
  } catch (const std::exception&) {
    fChunk.reset();
  }
  return fChunk != nullptr;
}

// Writes the raw last document rather than the chunk, and writes nothing when there is none.
void TChunkedSeccodeSpecificWebView::SaveCachedData(TCacheStream& Stream) {
  const platform::ScopedLock hold(*this);
  if (!fLastDoc) return;
  TQDSMemoryStream bytes;
  fLastDoc->Save(bytes);
  Stream.Write(bytes.Bytes().data(), static_cast<std::int64_t>(bytes.Bytes().size()));
}

// Adds one more condition to the base class: saving also needs a last document that reports itself
// valid.
bool TChunkedSeccodeSpecificWebView::GetPreventSaving() const {
  if (TSeccodeSpecificWebView::GetPreventSaving()) return true;
  return !(fLastDoc && fLastDoc->getValid());
}

// --- description -------------------------------------------------------------------------

TSecInfo::TSecInfo(TWebClient* Owner, void* Data, TSecKey* Key)
    : TChunkedSeccodeSpecificWebView(Owner, Data, Key) {
  // Calls this class's override to add the language-specific originality on top of the base reset.
  TSecInfo::ResetProperties();
}

void TSecInfo::ResetProperties() {
  TChunkedSeccodeSpecificWebView::ResetProperties();
  TEntityOriginality o = EntityOriginality();
  o.Include(TEntityOriginalityItem::oLanguageSpecific);
  SetEntityOriginality(o);
}

// Clears every boards column pointer and the boards chunk first, so a failed load never leaves
// them pointing into an old chunk.
bool TSecInfo::LoadFromDoc(const IDocKeeperPtr& Doc) {
  const platform::ScopedLock hold(*this);
  fSecIdColumn = fBoardIdColumn = fMarketIdColumn = fMarketNameColumn = fDecimalsColumn =
      fIsTradedColumn = nullptr;
  fBoardsChunk.reset();
  const TJsonDocument* json = Doc ? Doc->getJSON() : nullptr;
  // A document without JSON fails the load before the base class sees it.
  if (json == nullptr) return false;
  const TJsonValue boards = json->Root().Member("boards");
  // A description without a boards block is still a description; a boards
  // block that cannot be built makes the whole load fail.
  if (boards.Exists()) {
    try {
      if (!TStructuredChunk::LoadFromJSON(this, fBoardsChunk, boards, true) || !fBoardsChunk) {
        fBoardsChunk.reset();
        return false;
      }
    } catch (const std::exception&) {
      fBoardsChunk.reset();
      return false;
    }
    fSecIdColumn = fBoardsChunk->FindColumn("secid");
    fBoardIdColumn = fBoardsChunk->FindColumn("boardid");
    fMarketIdColumn = fBoardsChunk->FindColumn("market_id");
    fMarketNameColumn = fBoardsChunk->FindColumn("market");
    fDecimalsColumn = fBoardsChunk->FindColumn("decimals");
    fIsTradedColumn = fBoardsChunk->FindColumn("is_traded");
    // Without secid or decimals the boards table is dropped, but the load goes on to the base
    // class, so GetDecimals then answers -1.
    if (fSecIdColumn == nullptr || fDecimalsColumn == nullptr) {
      fBoardsChunk.reset();
      fSecIdColumn = fBoardIdColumn = fMarketIdColumn = fMarketNameColumn = fDecimalsColumn =
          fIsTradedColumn = nullptr;
    }
  }
  // The result is that of building fChunk from the document's first block.
  return TChunkedSeccodeSpecificWebView::LoadFromDoc(Doc);
}

// Looks up a name/value table. The first row whose name equals Name exactly, case included, wins.
// No chunk or no match gives a default value.
TQDSVariant TSecInfo::GetValue(const std::string& Name) {
  const platform::ScopedLock hold(*this);
  if (!fChunk) return {};
  const TChunkColumn* name = fChunk->FindColumn("name");
  const TChunkColumn* value = fChunk->FindColumn("value");
  for (std::size_t row = 0; row < fChunk->RowCount(); ++row)
    if (CellText(*fChunk, row, name) == Name) return CellValue(*fChunk, row, value);
  return {};
}

// True when any row's name is exactly "FOSECTYPE".
bool TSecInfo::GetFOLike() {
  const platform::ScopedLock hold(*this);
  if (!fChunk) return false;
  const TChunkColumn* name = fChunk->FindColumn("name");
  for (std::size_t row = 0; row < fChunk->RowCount(); ++row)
    if (CellText(*fChunk, row, name) == "FOSECTYPE") return true;
  return false;
}

// -1 means unknown: no boards table, no matching row, or a value that does not parse.
int TSecInfo::GetDecimals(const std::string& SecBoard, const std::string& MarketId) {
  const platform::ScopedLock hold(*this);
  if (!fBoardsChunk) return -1;
  const auto decimals = [&](std::size_t row) {
    const TQDSVariant v = CellValue(*fBoardsChunk, row, fDecimalsColumn);
    // 32- and 64-bit integers are used directly (64-bit values narrowed by static_cast). Anything
    // else goes through its text, so "2" gives 2 and "" makes stoi throw and gives -1.
    if (const auto* i = std::get_if<std::int32_t>(&v)) return static_cast<int>(*i);
    if (const auto* l = std::get_if<std::int64_t>(&v)) return static_cast<int>(*l);
    try {
      return std::stoi(VarToStr(v));
    } catch (const std::exception&) {
      return -1;
    }
  };
  // With no board the answer comes only from a table of exactly one row.
  if (SecBoard.empty()) return fBoardsChunk->RowCount() == 1 ? decimals(0) : -1;
  for (std::size_t row = 0; row < fBoardsChunk->RowCount(); ++row) {
    // The board matches case-insensitively. The market id, when given, must match exactly. The
    // first such row wins.
    if (!SameText(CellText(*fBoardsChunk, row, fBoardIdColumn), SecBoard)) continue;
    if (!MarketId.empty() && CellText(*fBoardsChunk, row, fMarketIdColumn) != MarketId) continue;
    return decimals(row);
  }
  return -1;
}

// Beyond identity, both keys must be live in the client's flat list and not obsolete, and the
// candidate must not be corrupt. Then a matching code, or two basket keys, counts as the same
// security.
bool TSecInfo::SameKey(const TSecKey* Key) const {
  if (Key == nullptr) return false;
  if (Key == fSecKey) return true;
  TWebClient* client = Client();
  if (fSecKey == nullptr || client == nullptr) return false;
  if (client->KeyIsDead(fSecKey) || client->KeyIsDead(Key)) return false;
  if (fSecKey->Obsolete() || Key->Obsolete() || Key->State() == TSecKeyState::sksCorrupt)
    return false;
  return Key->SecCode() == fSecKey->SecCode() ||
         (Key->Specs() == TSecKeySpecs::skBasket && fSecKey->Specs() == TSecKeySpecs::skBasket);
}

// Works only on status changes of a view that is not being destroyed and still has a key and
// client.
void TSecInfo::RaiseEvent(TWebEventReason Event) {
  TChunkedSeccodeSpecificWebView::RaiseEvent(Event);
  if (Event != TWebEventReason::wevStatusChange) return;
  if (State().Contains(TWebEntityState::wesDestroying)) return;
  TWebClient* client = Client();
  TSecKey* key = GetSecKey();
  if (client == nullptr || key == nullptr) return;
  const TQDSVariant price = GetValue("PRICEVALUE");
  if (!std::holds_alternative<std::monostate>(price)) {
    char* end = nullptr;
    const std::string text = VarToStr(price);
    // end moving past the start means a number was read, so "abc" is rejected. "inf" parses but
    // fails isfinite.
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() && std::isfinite(v)) SetPriceValue(v);
  }
  // The rows are copied under the lock; AddSec runs outside it.
  std::vector<std::tuple<std::string, std::string, std::string, int, bool>> rows;
  {
    const platform::ScopedLock hold(*this);
    // The row tuple holds board, market id, market name ("-" without a market column), decimals
    // filled in below, and traded. Traded is true for any non-empty text other than "0".
    if (fBoardsChunk)
      for (std::size_t row = 0; row < fBoardsChunk->RowCount(); ++row) {
        const std::string traded = CellText(*fBoardsChunk, row, fIsTradedColumn);
        rows.emplace_back(
            CellText(*fBoardsChunk, row, fBoardIdColumn),
            CellText(*fBoardsChunk, row, fMarketIdColumn),
            fMarketNameColumn ? CellText(*fBoardsChunk, row, fMarketNameColumn) : std::string("-"),
            -1, !traded.empty() && traded != "0");
      }
  }
  for (auto& [board, id, name, decimals, traded] : rows) {
    // GetDecimals takes the view lock again for each row, and AddSec then runs with no view lock
    // held.
    decimals = GetDecimals(board, id);
    TQDSMarket m{id, name, {}};
    client->AddSec(SecKeyOf(m, board, key->SecCode()), decimals, traded);
  }
}

// Zero and an unchanged price are ignored. Otherwise the price and the supposed translation method
// are set under the view lock.
void TSecInfo::SetPriceValue(double V) {
  {
    // Workers parsing candle pages read these under the view's lock.
    const platform::ScopedLock hold(*this);
    if (V == 0 || V == fPriceValue) return;
    fPriceValue = V;
    fSupposedMethod = TVolumeTranslationMethod::vtFO;
  }
  TSecKey* key = GetSecKey();
  if (key == nullptr) return;
  // Every view of the key, this one included, gets the new price for volume translation. The walk
  // is over a copy and outside the lock.
  const std::vector<TWebEntity*> views = key->fEntities;
  for (TWebEntity* e : views)
    if (auto* v = dynamic_cast<TSeccodeSpecificWebView*>(e))
      v->TranslateVolumes(TVolumeTranslationMethod::vtFO, V);
}

// --- borders and dates -----------------------------------------------------------------

bool TAbstractBordersDirectory::Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) {
  // The base Parse has rebuilt fChunk. The column pointers are then cleared and found again, so
  // they never point into an old chunk.
  const bool result = TChunkedSeccodeSpecificWebView::Parse(Doc, Entry);
  const platform::ScopedLock hold(*this);
  fBeginEndColumns[0] = fBeginEndColumns[1] = nullptr;
  if (fChunk) {
    // "begin" is used when present, otherwise "from". Likewise "end" is used, otherwise "till".
    fBeginEndColumns[0] = fChunk->FindColumn("begin");
    if (!fBeginEndColumns[0]) fBeginEndColumns[0] = fChunk->FindColumn("from");
    fBeginEndColumns[1] = fChunk->FindColumn("end");
    if (!fBeginEndColumns[1]) fBeginEndColumns[1] = fChunk->FindColumn("till");
  }
  return result;
}

bool TAbstractBordersDirectory::ReadCachedData(TCacheStream& Stream) {
  // Feeding alone is not enough: the load also needs a document afterwards.
  return Feed(Stream) && Doc() != nullptr;
}

// Returns a chunk with the current columns and no rows. No current chunk, or a layout that fails
// to read back, gives a plain new chunk.
std::unique_ptr<TStructuredChunk> TAbstractBordersDirectory::GetEmpty() {
  auto empty = std::make_unique<TStructuredChunk>(this);
  const platform::ScopedLock hold(*this);
  if (!fChunk) return empty;
  // The saved layout carries the columns and never the rows.
  TQDSMemoryStream layout;
  fChunk->SaveCachedData(layout);
  layout.Seek(0);
  if (!empty->ReadCachedData(layout)) return std::make_unique<TStructuredChunk>(this);
  return empty;
}

void TAbstractBordersDirectory::NotifyListeners(TQDSEntityEvent Event) {
  TChunkedSeccodeSpecificWebView::NotifyListeners(Event);
  // Besides this view's listeners, the key's users also hear of the event through BordersChanged.
  if (TSecKey* key = GetSecKey()) key->BordersChanged(Event, this);
}

// Index 0 is the begin column and 1 the end column. Any other index, a row past the end, no chunk
// or a missing column gives a default value.
TQDSVariant TAbstractBordersDirectory::RowTime(std::size_t Row, int Index) const {
  if (!fChunk || Index < 0 || Index > 1 || Row >= fChunk->RowCount()) return {};
  return CellValue(*fChunk, Row, fBeginEndColumns[Index]);
}

TChartBordersDirectory::TChartBordersDirectory(TWebClient* Owner, void* Data, TSecKey* Key)
    : TAbstractBordersDirectory(Owner, Data, Key) {
  TChartBordersDirectory::ResetProperties();
}

// The board-group originality is added only when USE_BOARDGROUPS is set.
void TChartBordersDirectory::ResetProperties() {
  TAbstractBordersDirectory::ResetProperties();
  if (USE_BOARDGROUPS) {
    TEntityOriginality o = EntityOriginality();
    o.Include(TEntityOriginalityItem::oSupportsBoardGroups);
    SetEntityOriginality(o);
  }
}

// The first row whose interval text equals the interval's name from cIntervalNames supplies the
// time.
TQDSVariant TChartBordersDirectory::GetTimes(TChartInterval Interval, int Index) {
  const std::string code = cIntervalNames[Interval];
  const platform::ScopedLock hold(*this);
  if (!fChunk) return {};
  const TChunkColumn* interval = fChunk->FindColumn("interval");
  for (std::size_t row = 0; row < fChunk->RowCount(); ++row)
    if (CellText(*fChunk, row, interval) == code) return RowTime(row, Index);
  return {};
}

// Returns the first other view of the same key that is a borders user and has at least one
// listener.
TCachedWebView* TChartBordersDirectory::FirstBordersUser() {
  TSecKey* key = GetSecKey();
  if (key == nullptr) return nullptr;
  for (TWebEntity* e : key->fEntities) {
    auto* v = dynamic_cast<TSeccodeSpecificWebView*>(e);
    if (v != nullptr && v != this && v->BordersUser() && v->ListenerCount() > 0) return v;
  }
  return nullptr;
}

THistDatesDirectory::THistDatesDirectory(TWebClient* Owner, void* Data, TSecKey* Key)
    : TAbstractBordersDirectory(Owner, Data, Key) {
  THistDatesDirectory::ResetProperties();
}

void THistDatesDirectory::ResetProperties() {
  TAbstractBordersDirectory::ResetProperties();
  if (USE_BOARDGROUPS) {
    TEntityOriginality o = EntityOriginality();
    o.Include(TEntityOriginalityItem::oSupportsBoardGroups);
    SetEntityOriginality(o);
  }
}

// Only the first row is used.
TQDSVariant THistDatesDirectory::GetTimes(int Index) {
  const platform::ScopedLock hold(*this);
  return RowTime(0, Index);
}

// CreateIfNA is false, so this only finds an existing view, and one without listeners is not
// returned.
TCachedWebView* THistDatesDirectory::FirstBordersUser() {
  TSecKey* key = GetSecKey();
  TWebClient* client = Client();
  if (key == nullptr || client == nullptr) return nullptr;
  TSeccodeSpecificWebView* v = client->GetViewEx(
      "FirstBordersUser", key, false, nullptr, SecViewClassOf<TSeccodeSpecificWebView>(), nullptr);
  return v != nullptr && v->ListenerCount() > 0 ? v : nullptr;
}

TQDSVariant TMktHistDatesDirectory::GetTimes(int Index) {
  const platform::ScopedLock hold(*this);
  return RowTime(0, Index);
}

// Any live, non-obsolete, resolved key in the same market id counts, whatever its board or code.
bool TMktHistDatesDirectory::SameKey(const TSecKey* Key) const {
  if (Key == nullptr) return false;
  if (Key == fSecKey) return true;
  TWebClient* client = Client();
  if (fSecKey == nullptr || client == nullptr) return false;
  if (client->KeyIsDead(fSecKey) || client->KeyIsDead(Key)) return false;
  if (fSecKey->Obsolete() || Key->Obsolete() || Key->State() != TSecKeyState::sksMBSKey)
    return false;
  return VarToStr(Key->Market().Id) == VarToStr(fSecKey->Market().Id);
}

}  // namespace tarvo

// --- the client's key operations ---------------------------------------------------------

namespace tarvo {

IQDSKeyOwner* TWebClient::DummyKeyHolder() const noexcept {
  return fDummyKeyHolder.get();
}

// A null pointer is not stored.
void TWebClient::KeepPendingKey(std::shared_ptr<TSecKey> Key) {
  if (Key) fPendingKeys.push_back(std::move(Key));
}

// Only the first matching entry is removed. The key's last reference may go when the local goes
// out of scope at return.
void TWebClient::DropPendingKey(TSecKey* Key) {
  // Taken out first: the key may be destroyed when the local goes.
  std::shared_ptr<TSecKey> last;
  for (auto it = fPendingKeys.begin(); it != fPendingKeys.end(); ++it)
    if (it->get() == Key) {
      last = std::move(*it);
      fPendingKeys.erase(it);
      break;
    }
}

namespace {
// The flat list keeps the owning reference, and the raw pointer returned stays valid while the key
// is in it.
TSecKey* NewKey(TWebClient* Client, IQDSKeyOwner* User, int Decimals, TSecKeyState State,
                const TQDSMarket& Market, const std::string& Board, const std::string& Code) {
  TSecKeyPtr key = SecKeyClass.load()(Client, User, Decimals, State, Market, Board, Code);
  Client->FlattenKeys().Add(key);
  key->Init();
  return key.get();
}
}  // namespace

// When the single board can be resolved the caller gets a resolved key. Otherwise a live
// unresolved single-board key is reused, and an obsolete one is passed over so a new key is built.
TSecKey* TWebClient::GetKey(IQDSKeyOwner* User, const std::string& aSecCode) {
  TQDSVariant board;
  TQDSMarket market = TQDSMarket::Unresolved();
  if (ResolveSingleBoard(board, market))
    return GetKnownKey(-1, User, aSecCode, VarToStr(board), &market);
  if (TSecKey* k = Registries().FindUnresolved(SingleBoard, aSecCode); k && !k->Obsolete()) {
    k->AddUser(User);
    return k;
  }
  return NewKey(this, User, -1, TSecKeyState::sksSKey, TQDSMarket::Unresolved(), SingleBoard,
                aSecCode);
}

// A board with no market always gives an unresolved board-security key.
TSecKey* TWebClient::GetKey(IQDSKeyOwner* User, const std::string& aSecBoard,
                            const std::string& aSecCode) {
  return GetKnownKey(-1, User, aSecCode, aSecBoard);
}

TSecKey* TWebClient::GetKey(IQDSKeyOwner* User, TQDSMarket aMarket, const std::string& aSecCode,
                            const std::string& aSecBoard) {
  if (aMarket.IsBad()) ResolveMarketByBoard(aSecBoard, aMarket);
  // A market that stays unknown gives the board's unresolved key rather than
  // a "resolved" key of no market.
  if (aMarket.IsBad()) return GetKnownKey(-1, User, aSecCode, aSecBoard);
  return GetKnownKey(-1, User, aSecCode, aSecBoard, &aMarket);
}

// Adds the user to a key still in the flat list. A dead key gives null.
TSecKey* TWebClient::GetKey(IQDSKeyOwner* User, TSecKey* Key) {
  if (Key == nullptr || KeyIsDead(Key)) return nullptr;
  Key->AddUser(User);
  return Key;
}

// A market picks the resolved registry and a missing market the unresolved one. A registered key
// that is obsolete gives null rather than a new key.
TSecKey* TWebClient::GetKnownKey(int Decimals, IQDSKeyOwner* User, const std::string& aSecCode,
                                 const std::string& aSecBoard, const TQDSMarket* aMarket) {
  TSecKey* found = aMarket ? Registries().FindResolved(VarToStr(aMarket->Id), aSecBoard, aSecCode)
                           : Registries().FindUnresolved(aSecBoard, aSecCode);
  if (found != nullptr) {
    if (found->Obsolete()) return nullptr;
    found->AddUser(User);
    // When the client is ready, a reused key also has its borders view found or created and queued
    // for download.
    if (GetReady()) {
      const std::string reason = (User ? User->ListenerAlias() : std::string()) + " gets key";
      if (TSeccodeSpecificWebView* borders = found->GetBorders(reason))
        AddDownloadJob(reason, borders, false);
    }
    return found;
  }
  // A new key is market-board-security when a market was given, otherwise board-security.
  return NewKey(this, User, Decimals, aMarket ? TSecKeyState::sksMBSKey : TSecKeyState::sksBSKey,
                aMarket ? *aMarket : TQDSMarket::Unresolved(), aSecBoard, aSecCode);
}

void TWebClient::ReleaseKey(IQDSKeyOwner* User, TSecKey* Key) {
  if (Key == nullptr || !fFlattenKeys) return;
  // The local reference keeps the key alive through ScheduleFreeing, which removes it from the
  // flat list.
  TSecKeyPtr hold = fFlattenKeys->Find(Key);
  if (!hold) return;  // a freed key or none of this client
  if (!Key->RemoveUser(User)) return;
  // Freeing starts only when this call removed the last user.
  if (Key->Users().empty()) Key->ScheduleFreeing();
}

bool TWebClient::KeyIsDead(const TSecKey* Key) const {
  // Without a flat list every key counts as dead, null included.
  return !fFlattenKeys || !fFlattenKeys->Contains(Key);
}

// Only the resolved registry is searched.
TSecKey* TWebClient::KeyExists(const TSecKeyRecord& Record) const {
  if (!fKeyRegistries) return nullptr;
  return fKeyRegistries->FindResolved(VarToStr(Record.Market.Id), VarToStr(Record.SecBoard),
                                      VarToStr(Record.SecCode));
}

// Finds a live view of exactly this class whose key SameKey accepts and whose data fits, or
// creates one when CreateIfNA is set. It then decides from the cache mode and the offline flag
// whether to queue a download.
TSeccodeSpecificWebView* TWebClient::GetViewEx(const std::string& Reason, TSecKey* Key,
                                               bool CreateIfNA, IQDSEventListener* Listener,
                                               const TSecViewClass& ViewClass, void* Data) {
  if (Key == nullptr) return nullptr;
  if (!CurrentlyFlags().Contains(TWebClientFlag::wcpWantsGoOnline)) TryBringIEOnline();
  TSeccodeSpecificWebView* view = nullptr;
  bool isNew = false;
  {
    auto list = fEntityList.Lock();
    for (TWebEntity* e : *list) {
      if (std::type_index(typeid(*e)) != ViewClass.Type) continue;
      auto* v = dynamic_cast<TSeccodeSpecificWebView*>(e);
      if (v == nullptr || v->State().Contains(TWebEntityState::wesDestroying)) continue;
      // A view with no key, for example while destroying, also counts as dead here, because
      // Contains is false for null.
      if (KeyIsDead(v->GetSecKey()) || !v->SameKey(Key) || !v->AcceptableData(Data)) continue;
      view = v;
      break;
    }
  }
  if (view == nullptr && CreateIfNA) {
    view = ViewClass.Create(this, Data, Key);  // enters the entity list
    isNew = true;
  }
  if (view == nullptr) return nullptr;
  if (Listener != nullptr) {
    view->AddEventListener(Listener);
    view->fLastCaller = Listener->ListenerAlias();
  } else {
    view->fLastCaller = Reason;
  }
  // A pure lookup, or a view reported as crushed, returns without any download decision.
  if (!CreateIfNA || view->GetCrushed(TRequestMethod::mGet)) return view;

  bool needs = true;
  const TWebEntityStates state = view->State();
  const bool downloaded = state.Contains(TWebEntityState::wesDownloaded);
  switch (view->GetUsesCache()) {
    case TCacheUse::cuNoCache:
      needs = true;
      break;
    // Static cache: listeners get a success event when data is already cached, loads now or was
    // downloaded. A download is needed only when nothing was downloaded.
    case TCacheUse::cuStatic:
      if (state.Contains(TWebEntityState::wesLoadedFromCache) || view->TryToLoad() || downloaded)
        view->NotifyListeners(TQDSEntityEvent::qdseLoadingSuccess);
      needs = !downloaded;
      break;
    case TCacheUse::cuDynamic:
      if (state.Contains(TWebEntityState::wesLoadedFromCache) || view->TryToLoad()) {
        // Dynamic cache: data counts as current when it was downloaded and its last time is today
        // or later. With Now() 45000.6, today is 45000, so a last time of 45000.2 with downloaded
        // set means no download.
        const double today = std::floor(Now());
        needs = !(today <= view->GetLastDateTime() && downloaded);
      } else {
        needs = true;
      }
      break;
  }
  const bool offline = view->CreatedOffline();
  if (!(needs || offline)) return view;
  // Queued when online with a listener, when the view is new, or when it was created offline.
  // Interactive comes from the listener, or else from any interactive user of the key.
  if ((GetOnline(true) && Listener != nullptr) || isNew || offline) {
    bool interactive = false;
    if (auto* owner = dynamic_cast<IQDSKeyOwner*>(Listener)) {
      interactive = owner->IsCurrentlyInteractive();
    } else {
      const std::vector<IQDSKeyOwner*> users = Key->Users();
      for (IQDSKeyOwner* u : users)
        if (u->IsCurrentlyInteractive()) {
          interactive = true;
          break;
        }
    }
    AddDownloadJob(Reason, view, interactive);
    // The offline flag is cleared once, and the key asks again for the data its current state
    // needs.
    if (offline) {
      view->ClearCreatedOffline();
      if (TSecKey* k = view->GetSecKey()) k->RequestData(k->State());
    }
  }
  return view;
}

TQDSVariant TWebClient::GetBorders(const std::string& Reason, TSecKey* Key, TChartInterval Interval,
                                   int Index) {
  if (Key == nullptr) return {};
  // May create the borders view through GetBorders. A view of another class gives a default value.
  auto* borders = dynamic_cast<TChartBordersDirectory*>(Key->GetBorders(Reason));
  return borders ? borders->GetTimes(Interval, Index) : TQDSVariant{};
}

bool TWebClient::KeyInputsOf(TSeccodeSpecificWebView* View, TKeyAddressInputs& Inputs) {
  if (View == nullptr) return false;
  // Everything is copied under KeyGuard so a worker gets one consistent set of state, market,
  // board and code.
  std::lock_guard hold(fKeyGuard);
  const TSecKey* key = View->GetSecKey();
  if (key == nullptr) return false;
  Inputs.State = key->State();
  Inputs.Market = key->Market();
  Inputs.Board = key->SecBoard();
  Inputs.Code = key->SecCode();
  return true;
}

bool TWebClient::CouldBuildKeyURL(TKeyAddressInputs& Inputs, std::string& MarketName,
                                  std::string& EngineName) {
  MarketName.clear();
  TStructureWebView* view = LockStructure();
  if (view == nullptr) return false;
  const platform::ScopeExit unlock([&] { view->Unlock(); });
  const TStructuredChunk* boards = view->Data().Boards();
  const TStructuredChunk* markets = view->Data().Markets();
  // Fails without structure data or for a corrupt key.
  if (boards == nullptr || markets == nullptr || Inputs.State == TSecKeyState::sksCorrupt)
    return false;
  const TChunkColumn* board = boards->FindColumn("boardid");
  std::optional<std::size_t> found;
  // The first boards row whose board matches case-insensitively supplies the market id. The market
  // row must match that id as exact text.
  for (std::size_t row = 0; row < boards->RowCount() && !found; ++row)
    if (SameText(CellText(*boards, row, board), Inputs.Board)) found = row;
  if (!found) return false;
  const std::string id = CellText(*boards, *found, boards->FindColumn("market_id"));
  const TChunkColumn* marketId = markets->FindColumn("market_id");
  for (std::size_t row = 0; row < markets->RowCount(); ++row) {
    if (CellText(*markets, row, marketId) != id) continue;
    MarketName = CellText(*markets, row, markets->FindColumn("market_name"));
    EngineName = CellText(*markets, row, markets->FindColumn("trade_engine_name"));
    // The board group goes into the caller's copy; the key itself is changed
    // by the main thread only (UpdateKeyProperties).
    Inputs.Market.BoardGroup = CellValue(*boards, *found, boards->FindColumn("board_group_id"));
    return true;
  }
  return false;
}

bool TWebClient::KeyURLInputs(TSeccodeSpecificWebView* View, TKeyAddressInputs& Inputs,
                              std::string& MarketName, std::string& EngineName) {
  // Copies the key's inputs first, then fills in the market and engine names from structure data.
  if (!KeyInputsOf(View, Inputs)) return false;
  return CouldBuildKeyURL(Inputs, MarketName, EngineName);
}

// --- key-wide passes ---------------------------------------------------------------------

void TWebClient::NotifyAllKeyUsers(int Reason) {
  if (!fFlattenKeys) return;
  // Walks a snapshot newest key first, so keys freed by a callback are still safe to reach.
  // Obsolete keys are skipped. The int is cast to the reason enum unchecked.
  const std::vector<TSecKeyPtr> keys = fFlattenKeys->Snapshot();
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    if (!(*it)->Obsolete()) (*it)->NotifyUsers(static_cast<TKeyUpdateReason>(Reason));
}

void TWebClient::UpdateAllSubscribers() {
  if (!fFlattenKeys) return;
  const std::vector<TSecKeyPtr> keys = fFlattenKeys->Snapshot();
  const std::string reason = std::string("Update") + " for all keys";
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    TSecKey* key = it->get();
    if (key->Obsolete()) continue;
    const std::vector<IQDSKeyOwner*> users = key->Users();
    for (auto u = users.rbegin(); u != users.rend(); ++u) {
      // A callback can make the key obsolete partway through its users, and the loop then stops.
      if (key->Obsolete()) break;
      if (!key->HasUser(*u)) continue;
      TCachedWebView* current = nullptr;
      try {
        IQDSSubscriber* sub = SubscriberOf(*u);
        if (sub == nullptr) continue;
        current = sub->CurrentView();
      } catch (const std::exception&) {
        ReleaseKey(*u, key);
        continue;
      }
      if (current == nullptr || !ValidEntity(current)) continue;
      // Partial-loading views past start 5 restart their URL unless an alternative loading process
      // takes over, in which case nothing is queued.
      if (auto* base = dynamic_cast<TBaseWebView*>(current);
          base != nullptr &&
          base->EntityOriginality().Contains(TEntityOriginalityItem::oPartialLoading) &&
          base->Start() > 5) {
        if (base->AlternativeLoadingProcess()) continue;
        base->RestartURL();
      }
      AddDownloadJob(reason, current, false);
    }
  }
}

// Counts (key, user) pairs, so one subscriber with a current view on two keys counts twice.
// Exceptions from CurrentView are ignored.
int TWebClient::CountOnliners() {
  if (!fFlattenKeys) return 0;
  int count = 0;
  const std::vector<TSecKeyPtr> keys = fFlattenKeys->Snapshot();
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if ((*it)->Obsolete()) continue;
    const std::vector<IQDSKeyOwner*> users = (*it)->Users();
    for (IQDSKeyOwner* u : users) {
      try {
        if (IQDSSubscriber* sub = SubscriberOf(u); sub && sub->CurrentView()) ++count;
      } catch (const std::exception&) {
      }
    }
  }
  return count;
}

int TWebClient::OnlineSubscriberCount() {
  return CountOnliners();
}

void TWebClient::UpdateAllKeyProperties() {
  if (!fFlattenKeys) return;
  const std::vector<TSecKeyPtr> keys = fFlattenKeys->Snapshot();
  // Only resolved keys refresh board group and candle data.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    if (!(*it)->Obsolete() && (*it)->State() == TSecKeyState::sksMBSKey)
      (*it)->UpdateKeyProperties();
}

void TWebClient::ResolveKeys() {
  // The flag blocks a nested call while the pass runs, and the ScopeExit clears it on every exit,
  // exceptions included.
  if (HasClientFlag(TWebClientFlag::wcpReserved2) || !fKeyRegistries) return;
  AddClientFlag(TWebClientFlag::wcpReserved2);
  const platform::ScopeExit done([&] { RemoveClientFlag(TWebClientFlag::wcpReserved2); });
  // The registry changes while users are told: the walk goes over a copy
  // holding references, and checks each key again before it is used.
  std::vector<std::pair<std::string, std::vector<TSecKeyPtr>>> entries;
  for (const auto& [board, codes] : fKeyRegistries->Unresolved) {
    std::vector<TSecKeyPtr> keys;
    for (const auto& [code, key] : codes)
      if (TSecKeyPtr k = fFlattenKeys->Find(key)) keys.push_back(std::move(k));
    entries.emplace_back(board, std::move(keys));
  }
  // Boards are walked in reverse of the copied order. Only the SingleBoard entry tries
  // single-board resolution, and a throw there counts as not resolvable.
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    bool single = false;
    TQDSVariant singleBoard;
    TQDSMarket singleMarket = TQDSMarket::Unresolved();
    if (e->first == SingleBoard) {
      try {
        single = ResolveSingleBoard(singleBoard, singleMarket);
      } catch (const std::exception&) {
        single = false;
      }
    }
    for (auto k = e->second.rbegin(); k != e->second.rend(); ++k) {
      TSecKey* key = k->get();
      if (key->Obsolete() || KeyIsDead(key)) continue;
      TSecKey* target = nullptr;
      switch (key->State()) {
        // A single-board key with no resolvable single board keeps target null, and its users are
        // told it could not be resolved.
        case TSecKeyState::sksSKey:
          if (single)
            target = GetKnownKey(key->Decimals(), DummyKeyHolder(), key->SecCode(),
                                 VarToStr(singleBoard), &singleMarket);
          break;
        case TSecKeyState::sksBSKey: {
          TQDSMarket market;
          if (ResolveMarketByBoard(key->SecBoard(), market) != TResolvingResult::rResolved)
            continue;  // stays unresolved, its users hear nothing
          target = GetKnownKey(key->Decimals(), DummyKeyHolder(), key->SecCode(), key->SecBoard(),
                               &market);
          if (target == nullptr) continue;
          break;
        }
        // A resolved-state key found in the unresolved registry is looked up again by its own
        // market.
        case TSecKeyState::sksMBSKey: {
          const TQDSMarket market = key->Market();
          target = GetKnownKey(key->Decimals(), DummyKeyHolder(), key->SecCode(), key->SecBoard(),
                               &market);
          if (target == nullptr) continue;
          break;
        }
        default:
          continue;
      }
      // Keeps the target alive for the whole user loop even if a callback releases it.
      TSecKeyPtr targetHold = target ? fFlattenKeys->Find(target) : nullptr;
      const std::vector<IQDSKeyOwner*> users = key->Users();
      // The entry in entries keeps the old key object alive, so HasUser stays valid after an
      // earlier release has freed it.
      for (auto u = users.rbegin(); u != users.rend(); ++u) {
        if (!key->HasUser(*u)) continue;  // released meanwhile
        // A target that turned obsolete leaves its users on the old key without a message.
        if (target != nullptr && !target->Obsolete()) {
          target->AddUser(*u);
          (*u)->QDSKeyResolved(target);
          // Releasing the last user frees the old key. Later users then find it dead and skip the
          // release.
          if (!KeyIsDead(key)) ReleaseKey(*u, key);
        } else if (target == nullptr) {
          (*u)->QDSKeyUpdated(TKeyUpdateReason::kurCouldntResolve);
        }
      }
      if (target != nullptr) ReleaseKey(DummyKeyHolder(), target);
    }
  }
  CompleteRaces(true);
}

}  // namespace tarvo
