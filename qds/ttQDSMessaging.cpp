/*
 * Carries work results from downloader workers to the main thread and keeps the web entities those
 * results belong to. Workers call PostMessage or PostLogEntry; a message that carries an owned
 * object keeps a queued copy, and ProcessMessageFromMainThread matches each arrival to its copy,
 * drops cancelled ones, and sends it to DoProcessMessageFromMainThread when its session is current
 * or to ReleaseMessageFromMainThread otherwise. ChangeSession, run by Restart and Shutdown, is
 * what turns old messages into release-only ones. TWebEntity keeps per-method addresses, failure
 * counts and observer links; TWebEntityManager runs jobs, workers, configuration copies, problem
 * flags and the request log. Startup must run before jobs are processed, and Shutdown frees
 * workers before entities.
 */
#include "qds/ttQDSMessaging.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "host/tvLocale.h"
#include "platform/core/DateTime.h"
#include "platform/core/Format.h"
#include "platform/core/ScopedLock.h"
#include "platform/core/Text.h"
#include "platform/net/Inet.h"
#include "qds/ttQDSTransport.h"

namespace tarvo {

// --- messages --------------------------------------------------------------------------

const char* const MessageNames[QDSMessageParamCount] = {
    "Download Progress", "Handle Update",     "Altern Update",    "Free Entity",
    "Restarted",         "Passport",          "Log Entry",        "IE Offline",
    "Gone Offline",      "Feeding Exception", "Posting fail",     "Putting Exception",
    "Deleting fail",     "Feeding Success",   "Posting Success",  "Putting Success",
    "Deleting Success",  "Feeding cancel",    "Posting cancel",   "Putting cancel",
    "Deleting cancel",   "Critical Error",    "Can't Login",      "Structure Problem",
    "Structure Loaded",  "Wrong Auth Params", "Check Updates",    "Request Session ID",
    "Count subscribers", "Search Data Came",  "Not traded secs",  "Board Lookup Came",
    "SecHist Data Came", "Preparing SecHist", "Fields Data Came", "No History",
    "No Trades",         "No Security",       "Settings Changed", "something",
    "something",         "something"};

// Treats the range mpFeedingException..mpDeletingStopped as consecutive groups of four in Get,
// Post, Put, Delete order, so the offset modulo 4 picks the method: mpFeedingException + 5 gives 5
// % 4 = 1, mPost. Every other message gives mUnknown.
TRequestMethod MessageMethod(TQDSMessageParam Param) {
  const int p = static_cast<int>(Param);
  if (p < static_cast<int>(TQDSMessageParam::mpFeedingException) ||
      p > static_cast<int>(TQDSMessageParam::mpDeletingStopped))
    return TRequestMethod::mUnknown;
  static constexpr TRequestMethod kByColumn[] = {TRequestMethod::mGet, TRequestMethod::mPost,
                                                 TRequestMethod::mPut, TRequestMethod::mDelete};
  return kByColumn[(p - static_cast<int>(TQDSMessageParam::mpFeedingException)) % 4];
}

namespace {
// Adds the method's column to the family's Get member: SuccessMessage(mPut) is mpFeedingSuccess +
// 2. mGet, mUnknown and any other method fall to offset 0, the Get member.
TQDSMessageParam FamilyMessage(TQDSMessageParam Feeding, TRequestMethod Method) {
  int offset = 0;
  switch (Method) {
    case TRequestMethod::mPost:
      offset = 1;
      break;
    case TRequestMethod::mPut:
      offset = 2;
      break;
    case TRequestMethod::mDelete:
      offset = 3;
      break;
    default:
      offset = 0;
  }
  return static_cast<TQDSMessageParam>(static_cast<int>(Feeding) + offset);
}
}  // namespace

TQDSMessageParam SuccessMessage(TRequestMethod Method) {
  return FamilyMessage(TQDSMessageParam::mpFeedingSuccess, Method);
}
TQDSMessageParam ExceptionMessage(TRequestMethod Method) {
  return FamilyMessage(TQDSMessageParam::mpFeedingException, Method);
}
TQDSMessageParam StoppedMessage(TRequestMethod Method) {
  return FamilyMessage(TQDSMessageParam::mpFeedingStopped, Method);
}

// Without a form handle the manager registers its own window on the UI queue and posts to that.
// The handler answers only fMSG, wraps the raw values in a TWebClientMessage and returns the
// Result that processing leaves in it.
TQDSMessageManager::TQDSMessageManager(platform::WindowHandle aMainThreadFormHandle)
    : fMainFormHandle(aMainThreadFormHandle), fQueue(&platform::MessageQueue::UI()) {
  TQDSMessageManager::CreateConfig();
  // These messages carry an entity id or nothing in LParam, not an owned object, so NeedsCopy
  // keeps no queued copy for them and CancelMessage ignores them.
  fUnleakableParams = {TQDSMessageParam::mpDownloadProgress, TQDSMessageParam::mpHandleUpdate,
                       TQDSMessageParam::mpHandleAltUpdate, TQDSMessageParam::mpFreeEntity,
                       TQDSMessageParam::mpRequestSessionID};
  if (fMainFormHandle == 0) {
    fOwnWindow = fQueue->Register([this](std::uint32_t msg, std::uintptr_t w, std::intptr_t l) {
      if (msg != fMSG) return std::intptr_t{0};
      TWebClientMessage m;
      m.Msg = msg;
      m.WParam = TWebClientWParam::From(w);
      m.LParam = l;
      ProcessMessageFromMainThread(m);
      return static_cast<std::intptr_t>(m.Result);
    });
    fMainFormHandle = fOwnWindow;
  }
}

// The window is unregistered here only when BeforeDestruction did not run, since BeforeDestruction
// zeroes fOwnWindow.
TQDSMessageManager::~TQDSMessageManager() {
  // Window messages still pending are only notices: their objects are the
  // queued copies, released by BeforeDestruction.
  if (fOwnWindow != 0) fQueue->Unregister(fOwnWindow);
}

// A manager's own CreateConfig calls this as well, so fMSG is assigned twice there, with the same
// value.
void TQDSMessageManager::CreateConfig() {
  fMSG = QDSWindowMessage;
}

// The window goes first so that no further message is delivered while the copies are released.
// fReleased makes later calls skip the release. The copies are swapped out under the lock and
// released outside it, because releasing can free entities and merge log entries, which take other
// locks.
void TQDSMessageManager::BeforeDestruction() {
  fMainThread.CalledOnValidThread("TQDSMessageManager::BeforeDestruction");
  if (fOwnWindow != 0) {
    fQueue->Unregister(fOwnWindow);
    fOwnWindow = 0;
  }
  if (fReleased) return;
  fReleased = true;
  std::deque<TWebClientMessage> pending;
  {
    std::lock_guard lock(fQueueLock);
    pending.swap(fUnprocessedMessages);
  }
  // The first release that throws ends the loop; the copies not yet released are destroyed with
  // the local deque, their log entries included.
  for (TWebClientMessage& m : pending) {
    try {
      ReleaseMessageFromMainThread(m);
    } catch (...) {
      break;
    }
  }
}

// A log-entry message with LParam 0 is only a notice that the log changed, so it needs no copy
// either. Every other message gets one.
bool TQDSMessageManager::NeedsCopy(TQDSMessageParam Param, std::intptr_t LParam) const {
  if (fUnleakableParams.Contains(Param)) return false;
  if (Param == TQDSMessageParam::mpLogEntry && LParam == 0) return false;
  return true;
}

// A copy is queued before the post, so the main-thread handler always finds it, even when it runs
// before Post returns.
void TQDSMessageManager::PostMessage(TQDSMessageParam Param, std::intptr_t LParam,
                                     std::uint8_t Session) {
  if (Param == TQDSMessageParam::mpLogEntry && LParam != 0)
    throw std::invalid_argument("a log entry is posted as an owned object (PostLogEntry)");
  // Session 0 means the current session; ChangeSession never makes 0 a real session.
  const std::uint8_t session = Session != 0 ? Session : fSession.load();
  TWebClientWParam w{static_cast<std::uint8_t>(Param), session, 0};
  if (NeedsCopy(Param, LParam)) {
    std::lock_guard lock(fQueueLock);
    fUnprocessedMessages.push_back(TWebClientMessage{fMSG, w, LParam, 0, nullptr});
  }
  // A post that fails (the queue is shut down) leaves the copy queued: it is
  // released with the manager.
  fQueue->Post(fMainFormHandle, fMSG, w.AsWParam(), LParam);
}

// A null entry becomes a plain notice. Otherwise the entry travels only in the queued copy, and a
// ticket from fNextTicket takes the place of LParam so that ProcessMessageFromMainThread can match
// the copy by parameter, session and ticket.
std::intptr_t TQDSMessageManager::PostLogEntry(std::unique_ptr<TQDSLogEntry> Entry,
                                               std::uint8_t Session) {
  if (!Entry) {
    PostMessage(TQDSMessageParam::mpLogEntry, 0, Session);
    return 0;
  }
  const std::uint8_t session = Session != 0 ? Session : fSession.load();
  TWebClientWParam w{static_cast<std::uint8_t>(TQDSMessageParam::mpLogEntry), session, 0};
  const std::intptr_t ticket = fNextTicket.fetch_add(1);
  {
    std::lock_guard lock(fQueueLock);
    fUnprocessedMessages.push_back(TWebClientMessage{fMSG, w, ticket, 0, std::move(Entry)});
  }
  fQueue->Post(fMainFormHandle, fMSG, w.AsWParam(), ticket);
  return ticket;
}

// Synchronous and without a copy; a Send that yields no result reads as 0.
std::intptr_t TQDSMessageManager::SendMessage(TQDSMessageParam Param, std::intptr_t LParam) {
  TWebClientWParam w{static_cast<std::uint8_t>(Param), fSession.load(), 0};
  return fQueue->Send(fMainFormHandle, fMSG, w.AsWParam(), LParam).value_or(0);
}

// The queue's result is passed through unchanged, so a Send that gave no result within TimeoutMs
// stays visible to the caller as an empty optional.
std::optional<std::intptr_t> TQDSMessageManager::SendMessageFor(TQDSMessageParam Param,
                                                                std::intptr_t LParam,
                                                                std::uint32_t TimeoutMs) {
  TWebClientWParam w{static_cast<std::uint8_t>(Param), fSession.load(), 0};
  return fQueue->Send(fMainFormHandle, fMSG, w.AsWParam(), LParam, TimeoutMs);
}

// Removes matching copies of every session. When such a message arrives,
// ProcessMessageFromMainThread finds no copy and drops it, so its object is never used.
void TQDSMessageManager::CancelMessage(TQDSMessageParam Param, std::intptr_t LParam) {
  if (fUnleakableParams.Contains(Param)) return;
  std::lock_guard lock(fQueueLock);
  // The rest keep their order: copies are released in posting order.
  std::erase_if(fUnprocessedMessages, [&](const TWebClientMessage& m) {
    return m.WParam.Param == static_cast<std::uint8_t>(Param) && m.LParam == LParam;
  });
}

// A copy matches only on parameter, session and LParam together; its log entry moves into the
// message, and then the copy leaves the queue.
void TQDSMessageManager::ProcessMessageFromMainThread(TWebClientMessage& Message) {
  fMainThread.CalledOnValidThread("TQDSMessageManager::ProcessMessageFromMainThread");
  bool hadCopy = false;
  {
    std::lock_guard lock(fQueueLock);
    // Messages arrive in posting order, so the copy is usually the first.
    const auto it = std::find_if(
        fUnprocessedMessages.begin(), fUnprocessedMessages.end(), [&](const TWebClientMessage& m) {
          return m.WParam.Param == Message.WParam.Param &&
                 m.WParam.Session == Message.WParam.Session && m.LParam == Message.LParam;
        });
    if (it != fUnprocessedMessages.end()) {
      Message.LogEntry = std::move(it->LogEntry);
      fUnprocessedMessages.erase(it);
      hadCopy = true;
    }
  }
  // A message that needed a copy and has none was cancelled (or already
  // released): its object is not ours any more.
  if (NeedsCopy(Message.Param(), Message.LParam) && !hadCopy) return;
  // An old session's messages are released but not processed: a stale status update raises no
  // event, while frees and log entries are still handled. mpRestarted is processed whatever its
  // session.
  if (Message.WParam.Session == fSession.load() || Message.Param() == TQDSMessageParam::mpRestarted)
    DoProcessMessageFromMainThread(Message);
  else
    ReleaseMessageFromMainThread(Message);
}

void TQDSMessageManager::ChangeSession() {
  // Session 0 means "the current one" to PostMessage, so it is never a real
  // session: a message of an old session 0 would otherwise pass as current.
  std::uint8_t s = fSession.load();
  // A compare-exchange loop, so concurrent changes each advance the session. From 255 the next
  // value wraps to 0 and is bumped to 1.
  std::uint8_t next;
  do {
    next = static_cast<std::uint8_t>(s + 1);
    if (next == 0) next = 1;
  } while (!fSession.compare_exchange_weak(s, next));
}

int TQDSMessageManager::UnprocessedMessagesCount() const {
  std::lock_guard lock(fQueueLock);
  return static_cast<int>(fUnprocessedMessages.size());
}

// --- links and groupings ---------------------------------------------------------------------

void TWebEntityLink::SetEntity(TWebEntity* Value) {
  // Setting the same entity again raises no event. The link leaves the old entity's list before
  // observers hear of the change and joins the new one after; clearing to null raises the event
  // too.
  if (Value == fEntity) return;
  if (fEntity != nullptr) fEntity->fLinks.Remove(this);
  fEntity = Value;
  HandleEvent(TWebEventReason::wevSourceChange);
  if (fEntity != nullptr) fEntity->fLinks.Add(this);
}

// Out-of-range indexes throw rather than return null.
TWebEntityLink* TLinkList::Get(int Index) const {
  if (Index < 0 || Index >= Count())
    throw EQDSException(platform::Format("Got no link at %d", {Index}));
  return fItems[Index];
}

void TLinkList::Remove(TWebEntityLink* Link) {
  auto it = std::find(fItems.begin(), fItems.end(), Link);
  if (it != fItems.end()) fItems.erase(it);
}

// While processings are pending or freeing is already under way, nothing happens and the grouping
// stays alive.
void TEntityGrouping::ScheduleFreeing() {
  if (!fGotPendingProcessings && !fFreeing) delete this;
}

// --- web entities ---------------------------------------------------------------------------

namespace {
// The first id is 1, so no entity has id 0. Relaxed order suffices because only uniqueness is
// needed.
TWebEntityId NextEntityId() {
  static std::atomic<TWebEntityId> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

// A null owner throws before anything is registered. The failure limit comes from the host's
// settings when it has any; the entity joins the host's list under the list's lock.
TWebEntity::TWebEntity(IQDSViewHost* Owner) : fQDSViewHost(Owner), fId(NextEntityId()) {
  if (Owner == nullptr) throw EInvalidCast("Owner MUST implement IQDSViewHost");
  if (TWebServiceConfig* s = Owner->GetSettings()) fMaxFailsAllowed = s->MaxFails();
  Owner->GetEntityList().Lock()->push_back(this);
}

TWebEntity::~TWebEntity() = default;

// Main thread only. The order matters: the destroying state makes ValidEntity fail at once; jobs
// are cancelled, and the thread waits while pumping until no worker reports processing the entity;
// only then does it run BeforeDestruction and leave the list. Its links and the obsolete user
// follow. A null entity returns at once.
void TWebEntity::Free(TWebEntity* Entity) {
  if (Entity == nullptr) return;
  IQDSViewHost* host = Entity->fQDSViewHost;
  if (host != nullptr && std::this_thread::get_id() != host->MainThreadID())
    throw EQDSException("Thy shall not free entities!");
  Entity->AddState(TWebEntityState::wesDestroying);
  if (host != nullptr) {
    host->CancelJob(Entity, TRequestMethod::mUnknown);
    host->WaitPumping(
        [&] { return !host->IterateThreads(TThreadIterationReason::irCheckProcessing, Entity); });
  }
  Entity->BeforeDestruction();
  if (host != nullptr) {
    std::erase(*host->GetEntityList().Lock(), Entity);
  }
  // Each SetEntity(nullptr) removes the link from fLinks, so the list shrinks and the loop ends.
  while (Entity->fLinks.Count() > 0) {
    TWebEntityLink* link = Entity->fLinks.Get(Entity->fLinks.Count() - 1);
    link->SetEntity(nullptr);
  }
  if (Entity->fObsoleteUser != nullptr) Entity->fObsoleteUser->ScheduleFreeing();
  delete Entity;
}

// Each method has its own slot; an existing address that is not outdated is returned under the
// guard.
TqdsURL* TWebEntity::GetURL(TRequestMethod Method) {
  const std::size_t i = Index(Method);
  {
    std::lock_guard guard(fURLGuard);
    if (fURL[i] && !fURL[i]->GetOutdated()) return fURL[i].get();
  }
  // The host builds the address outside the guard: it may take locks of its
  // own or ask the UI thread, which may be waiting for this guard.
  std::unique_ptr<TqdsURL> fresh = fQDSViewHost->FindoutURL(this, Method);
  std::lock_guard guard(fURLGuard);
  // When the host returns null, an empty slot stays empty and a filled slot keeps its outdated
  // object, which is then returned.
  if (!fURL[i])
    fURL[i] = std::move(fresh);
  else if (fresh)
    fURL[i]->Assign(
        *fresh);  // a slot, once filled, keeps its object: pointers handed out stay valid
  return fURL[i].get();
}

// Observers are called last to first, so one that detaches itself from its handler skips no other.
void TWebEntity::RaiseEvent(TWebEventReason Event) {
  for (int i = fLinks.Count() - 1; i >= 0; --i) {
    if (i >= fLinks.Count()) continue;  // an observer detached others
    fLinks.Get(i)->HandleEvent(Event);
  }
}

// Outdated addresses are rebuilt by the next GetURL. Fail counts and last errors are cleared for
// every method, but crushed and forbidden flags stay as they are.
void TWebEntity::AfterRestart() {
  {
    std::lock_guard guard(fURLGuard);
    for (auto& url : fURL)
      if (url) url->SetOutdated(true);
  }
  {
    const platform::ScopedLock hold(*this);
    for (auto& p : fPropsByMethod) {
      p.fFailCount = 0;
      p.fLastError.clear();
    }
  }
  fDump.clear();
  RaiseEvent(TWebEventReason::wevSourceChange);
}

// acObjectDestroy marks the entity destroying even while the client terminates; everything else is
// ignored then. Off the main thread the entity is sent by id, so a main thread that no longer
// finds it raises nothing.
void TWebEntity::Handle(TWebAction Action, TDataFlag DataFlag, std::uint8_t Session) {
  if (Action == TWebAction::acObjectDestroy) AddState(TWebEntityState::wesDestroying);
  if (fQDSViewHost->CurrentlyFlags().Contains(TWebClientFlag::wcpTerminating)) return;
  const bool alt = DataFlag == TDataFlag::ldAlternative;
  if (std::this_thread::get_id() == fQDSViewHost->MainThreadID()) {
    RaiseEvent(alt ? TWebEventReason::wevStatusChangeAlt : TWebEventReason::wevStatusChange);
  } else {
    fQDSViewHost->PostMessage(
        alt ? TQDSMessageParam::mpHandleAltUpdate : TQDSMessageParam::mpHandleUpdate,
        static_cast<std::intptr_t>(fId), Session);
  }
}

namespace {
// "<" + optional "/" + "BODY>" compared upper-cased, at position i.
bool BodyTagAt(std::string_view t, std::size_t i, bool closing) {
  // The tag is upper-case, and the text is upper-cased character by character, so "<body>" and
  // "<Body>" match as well.
  std::string_view tag = closing ? "</BODY>" : "<BODY>";
  if (i + tag.size() > t.size()) return false;
  for (std::size_t k = 0; k < tag.size(); ++k)
    if (std::toupper(static_cast<unsigned char>(t[i + k])) != tag[k]) return false;
  return true;
}
}  // namespace

// Runs only once the download has ended, and reads at most the first 4096 bytes. Text runs between
// tags after the first <BODY> are trimmed and joined with CRLF until </BODY> or an unclosed tag.
// For "<html><body><b>Error</b> 500</body>" that yields "Error\r\n500". Without any run the whole
// sanitised text is kept; any exception leaves a fixed placeholder.
void TWebEntity::Dump(const TQDSEntry& Entry) {
  if (Entry.DownloadEndedAt() == 0) return;
  try {
    const std::string& bytes = Entry.Accumulator().Bytes();
    const std::string text = SanitizeUtf8(std::string_view(bytes).substr(0, 4096));
    std::string extracted;
    std::size_t open = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (BodyTagAt(text, i, false)) {
        // Six is the length of "<BODY>", so the scan starts just after the tag.
        open = i + 6;
        break;
      }
    if (open != std::string::npos) {
      std::size_t i = open;
      while (i < text.size()) {
        if (BodyTagAt(text, i, true)) break;
        if (text[i] == '<') {
          const auto close = text.find('>', i);
          if (close == std::string::npos) break;
          i = close + 1;
          continue;
        }
        const auto next = text.find('<', i);
        const std::string run = platform::Trim(std::string_view(text).substr(
            i, next == std::string::npos ? std::string::npos : next - i));
        if (!run.empty()) {
          if (!extracted.empty()) extracted += "\r\n";
          extracted += run;
        }
        if (next == std::string::npos) break;
        i = next;
      }
    }
    if (extracted.empty()) extracted = text;
    fDump = "@" + platform::FormatDateTime("hh:nn:ss", Entry.LocalStartTime()) + "\r\n" + extracted;
  } catch (...) {
    fDump = "no dump information";
  }
}

// Drops the first character of the class name: "TSecInfo" gives "SecInfo"; an empty name stays
// empty.
std::string TWebEntity::GetName() const {
  const std::string n = ClassName();
  return n.empty() ? n : n.substr(1);
}

// The text after the first colon, trimmed: "Chart: load" gives "load". Without a colon the caller
// is shown whole.
std::string TWebEntity::LastCallerForDisplay() const {
  const auto colon = fLastCaller.find(':');
  if (colon == std::string::npos) return fLastCaller;
  return platform::Trim(std::string_view(fLastCaller).substr(colon + 1));
}

std::string TWebEntity::LastCallerOrName() const {
  return fLastCaller.empty() ? GetName() : LastCallerForDisplay();
}

// Each per-method property is read and written under the entity's own lock, because workers update
// them in EntityCrushed.
bool TWebEntity::GetCrushed(TRequestMethod m) {
  const platform::ScopedLock hold(*this);
  return fPropsByMethod[Index(m)].fCrushed;
}
TForbiddenness TWebEntity::GetForbidden(TRequestMethod m) {
  const platform::ScopedLock hold(*this);
  return fPropsByMethod[Index(m)].fForbidden;
}
int TWebEntity::GetFailCount(TRequestMethod m) {
  const platform::ScopedLock hold(*this);
  return fPropsByMethod[Index(m)].fFailCount;
}
void TWebEntity::SetFailCount(TRequestMethod m, int Value) {
  const platform::ScopedLock hold(*this);
  fPropsByMethod[Index(m)].fFailCount = Value;
}
std::string TWebEntity::GetLastError(TRequestMethod m) {
  const platform::ScopedLock hold(*this);
  return fPropsByMethod[Index(m)].fLastError;
}
void TWebEntity::SetLastError(TRequestMethod m, std::string Value) {
  const platform::ScopedLock hold(*this);
  fPropsByMethod[Index(m)].fLastError = std::move(Value);
}

// --- the request log ---------------------------------------------------------------------------

TLogEntity::~TLogEntity() = default;

std::atomic<TLogEntityClass> LogEntityClass{
    [](IQDSViewHost* Owner) -> TLogEntity* { return new TLogEntity(Owner); }};

// fView holds entries in list order, so the oldest list entry can only be at the front of the
// view; both are trimmed together until there is room for one more.
void TLogEntity::Add(std::unique_ptr<TQDSLogEntry> aItem) {
  while (fList.size() >= MaxEntries) {
    TQDSLogEntry* oldest = fList.front().get();
    if (!fView.empty() && fView.front() == oldest) fView.pop_front();
    fList.pop_front();
  }
  TQDSLogEntry* item = aItem.get();
  fList.push_back(std::move(aItem));
  if (Accepted(*item)) fView.push_back(item);
}

TQDSLogEntry* TLogEntity::GetItem(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count())
    throw EQDSException(platform::Format("List index out of bounds (%d)", {aIndex}));
  return fList[aIndex].get();
}

TQDSLogEntry* TLogEntity::GetFilteredItem(int aIndex) const {
  if (aIndex < 0 || aIndex >= FilteredCount())
    throw EQDSException(platform::Format("List index out of bounds (%d)", {aIndex}));
  return fView[aIndex];
}

// The view's pointer is replaced in place, so the entry keeps its position in the view without the
// filter being tested against the new entry; the old entry is destroyed when its list slot is
// overwritten.
void TLogEntity::SetItem(int aIndex, std::unique_ptr<TQDSLogEntry> aValue) {
  TQDSLogEntry* old = GetItem(aIndex);
  auto inView = std::find(fView.begin(), fView.end(), old);
  if (inView != fView.end()) *inView = aValue.get();
  fList[aIndex] = std::move(aValue);
}

// An unchanged filter keeps the view; a new one rebuilds it from the whole list in list order.
void TLogEntity::SetFilterString(const std::string& Text) {
  if (Text == fFilterString) return;
  fFilterString = Text;
  fView.clear();
  for (auto& e : fList)
    if (Accepted(*e)) fView.push_back(e.get());
}

// A case-sensitive substring test on the initial URL; an empty filter accepts every entry.
bool TLogEntity::Accepted(const TQDSLogEntry& Item) const {
  return fFilterString.empty() || Item.InitialURL.find(fFilterString) != std::string::npos;
}

// --- the manager --------------------------------------------------------------------------------

TWebEntityManager::TWebEntityManager(platform::WindowHandle aMainThreadFormHandle)
    : TQDSMessageManager(aMainThreadFormHandle), fMainThreadID(std::this_thread::get_id()) {
  // The qualified call runs the manager's CreateConfig, which also sets up the base.
  // CopyLiveConfig needs the settings and the applied configuration it creates, and the job list
  // is built last because it receives the finished manager.
  TWebEntityManager::CreateConfig();
  CopyLiveConfig();
  fJobs = std::make_unique<TSmartJobList>(*this);
}

TWebEntityManager::~TWebEntityManager() {
  // Whatever BeforeDestruction did not get to: workers are only told to end
  // and joined as a last resort (freeing a running manager is a caller error).
  for (auto& t : fOwnedThreads) t->Free();
  fOwnedThreads.clear();
  fThreads.clear();
  fJobs.reset();
  if (fLogEntity != nullptr) {
    // The log entity is in no job and no worker has it.
    std::erase(*fEntityList.Lock(), fLogEntity);
  }
}

// The applied configuration starts out empty; CopyLiveConfig fills it from the live settings when
// there are any.
void TWebEntityManager::CreateConfig() {
  TQDSMessageManager::CreateConfig();
  fSettings = QDSSettingsInstance.load();
  fLastConfig = std::make_unique<TQDSConfig>(std::string(), nullptr);
  fUserAgent = "TARVO Trade";
}

// The manager's part runs once: jobs are cleared without failure notices, a working client is shut
// down, and the configuration is destroyed. The base part runs on every call and guards itself.
void TWebEntityManager::BeforeDestruction() {
  if (!fBeforeDestructionDone) {
    fBeforeDestructionDone = true;
    ClearAllJobs(false);
    if (fWebClientsWorking.load() > 0) Shutdown();
    DestroyConfig();
  }
  TQDSMessageManager::BeforeDestruction();
}

// --- jobs ---

void TWebEntityManager::AddDownloadJob(const std::string& Reason, TWebEntity* Entity,
                                       bool Interactive) {
  AddGenericJob(Reason, Entity, Interactive, TRequestMethod::mGet, nullptr);
}
void TWebEntityManager::AddPostJob(const std::string& Reason, TWebEntity* Entity,
                                   std::vector<std::uint8_t> Data) {
  AddGenericJob(Reason, Entity, true, TRequestMethod::mPost, &Data);
}
void TWebEntityManager::AddPutJob(const std::string& Reason, TWebEntity* Entity,
                                  std::vector<std::uint8_t> Data) {
  AddGenericJob(Reason, Entity, true, TRequestMethod::mPut, &Data);
}
void TWebEntityManager::AddDeleteJob(const std::string& Reason, TWebEntity* Entity,
                                     std::vector<std::uint8_t> Data) {
  AddGenericJob(Reason, Entity, true, TRequestMethod::mDelete, &Data);
}

// Main thread only. A client that is not ready adds nothing and tells the entity nothing; MakeJob
// may also decline to make a job.
void TWebEntityManager::AddGenericJob(const std::string& Reason, TWebEntity* Entity,
                                      bool Interactive, TRequestMethod Method,
                                      const std::vector<std::uint8_t>* Data) {
  fMainThread.CalledOnValidThread("TWebEntityManager::AddGenericJob");
  if (!GetReady()) return;
  if (Entity != nullptr) Entity->OnEnqueuingToDownload(Interactive);
  std::unique_ptr<TDownloadJob> job = MakeJob(Method, Entity, MessageSession(), Interactive, Data);
  if (!job) return;
  job->Reason = Reason;
  bool drop = false;
  // Under a server error a background job is dropped. An interactive job clears the problems and
  // resets authentication, so that it gets a fresh attempt.
  if (GetCriticalServerError() || GetRecoverableServerError()) {
    if (!Interactive) {
      drop = true;
    } else {
      fContext.SetProblems(TQDSProblems());
      ResetAuthenticationState();
    }
  }
  if (!drop) fJobs->AddJob(std::move(job));
  // The log notice is posted whether or not the job was added; with LParam 0 it keeps no copy.
  PostMessage(TQDSMessageParam::mpLogEntry, 0, 0);
}

// Always reports success; the cancelling itself is left to the job list.
bool TWebEntityManager::CancelJob(TWebEntity* Entity, TRequestMethod Method) {
  fJobs->CancelJobs(Entity, Method);
  return true;
}

void TWebEntityManager::ClearAllJobs(bool SendFailureNotifications) {
  if (fJobs) fJobs->ClearAllJobs(SendFailureNotifications);
}

// --- life ---

void TWebEntityManager::Startup() {
  // The log entity is made only once, by whatever LogEntityClass holds. Workers are counted by the
  // applied configuration, and all of them are created and listed before any is started.
  fMainThread.CalledOnValidThread("TWebEntityManager::Startup");
  fOnline = true;
  fContext.SetProblems(TQDSProblems());
  StartupConfig();
  if (fLogEntity == nullptr) {
    fLogEntity = LogEntityClass.load()(this);
    fLogEntity->Init();
  }
  fWebClientsWorking++;
  const int n = EffectiveThreadCnt();
  TQDSDownloaderThreadClass make = QDSDownloaderThreadClass();
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<TQDSDownloaderBaseThread> t = make(*this);
    fThreads.push_back(t.get());
    fOwnedThreads.push_back(std::move(t));
  }
  for (auto& t : fOwnedThreads) t->Start();
}

// Workers are freed before entities, so none is still processing one when it is freed. Clearing
// the restart list makes GetRestarting false, and the session change at the end turns messages
// still queued from the old workers into release-only ones.
void TWebEntityManager::Shutdown() {
  fMainThread.CalledOnValidThread("TWebEntityManager::Shutdown");
  IterateThreads(TThreadIterationReason::irFree, nullptr);
  fOwnedThreads.clear();
  fThreads.clear();
  {
    std::lock_guard lock(fRestartGuard);
    fRestartList.clear();
  }
  FreeEntities();
  fCookieStorage.Clear();
  fWebClientsWorking--;
  ChangeSession();
}

void TWebEntityManager::FreeEntities() {
  // Entities are freed from a copy, outside the list's lock: freeing cancels
  // jobs (the job list's lock), and the job list takes the entity list's lock
  // while admitting jobs.
  std::vector<TWebEntity*> copy = EntityListCopy();
  // Reverse creation order, with the log entity kept for last. An entity already freed as a side
  // effect of freeing another is no longer in the list and is skipped.
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
    if (*it == fLogEntity) continue;
    if (EntityIsInList(*it)) TWebEntity::Free(*it);
  }
  if (fLogEntity != nullptr) {
    TWebEntity::Free(fLogEntity);
    fLogEntity = nullptr;
  }
}

// Refuses when the connection can't be brought online or a restart is already running. Otherwise
// every worker is listed once, which makes GetRestarting true until each reports back through
// ThreadRestarted. Jobs are cleared and the session changes before the workers are signalled.
bool TWebEntityManager::Restart(bool AlertIfCouldNot) {
  if (!TryBringIEOnline() || GetRestarting()) {
    if (AlertIfCouldNot) {
      EQDSException(Translate("WebData", "TryAgainLater", "Try again later, please"),
                    Translate("WebData", "AlreadyRestarting", "Connection is currently restarting"))
          .MessageBox();
    }
    return false;
  }
  {
    std::lock_guard lock(fRestartGuard);
    for (TQDSDownloaderBaseThread* t : fThreads)
      if (std::find(fRestartList.begin(), fRestartList.end(), t) == fRestartList.end())
        fRestartList.push_back(t);
  }
  ClearAllJobs(false);
  ChangeSession();
  IterateThreads(TThreadIterationReason::irRestart, nullptr);
  return true;
}

// Only the call that empties a non-empty list posts mpRestarted: with three listed workers the
// third report posts it, and a report after that posts nothing.
void TWebEntityManager::ThreadRestarted(TQDSDownloaderBaseThread* Worker) {
  bool done = false;
  {
    std::lock_guard lock(fRestartGuard);
    const auto before = fRestartList.size();
    std::erase(fRestartList, Worker);
    done = before > 0 && fRestartList.empty();
  }
  if (done) PostMessage(TQDSMessageParam::mpRestarted, 0, 0);
}

// Runs on the main thread on mpRestarted. The configuration is applied again, problems and
// authentication are reset, and each entity still in the list recomputes its addresses and counts.
void TWebEntityManager::RestartCompleted() {
  CopyLiveConfig();
  fContext.SetProblems(TQDSProblems());
  ResetAuthenticationState();
  std::vector<TWebEntity*> copy = EntityListCopy();
  for (auto it = copy.rbegin(); it != copy.rend(); ++it)
    if (EntityIsInList(*it)) (*it)->AfterRestart();
}

// The terminating flag makes Handle ignore further updates before the workers are told to end.
void TWebEntityManager::Terminate() {
  AddFlag(TWebClientFlag::wcpTerminating);
  ClearAllJobs(false);
  IterateThreads(TThreadIterationReason::irTerminate, nullptr);
}

void TWebEntityManager::WaitFor() {
  IterateThreads(TThreadIterationReason::irWaitFor, nullptr);
}

// Polls every 10 ms while a restart runs. On the main thread it pumps sent messages between
// checks, since the workers that must report back may be sending to it.
bool TWebEntityManager::WaitFotReadiness() {
  while (GetRestarting()) {
    if (IsMainThread())
      Queue().WaitPumpingSent([] { return false; }, 10);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return GetReady();
}

// The applied configuration is always locked before the live one, here and in SettingsChanged. Its
// changed flag is cleared after copying, so a plain copy counts as no change.
void TWebEntityManager::CopyLiveConfig() {
  if (fSettings == nullptr) return;
  const platform::ScopedLock applied(*fLastConfig);
  {
    const platform::ScopedLock live(*fSettings);
    fSettings->AssignTo(*fLastConfig);
  }
  fLastConfig->SetChanged(false);
}

void TWebEntityManager::StartupConfig() {
  CopyLiveConfig();
}

// The changed flag is cleared before the assignment, so afterwards it tells only what this
// assignment marked. Authentication is reset outside the props lock, and only when something
// changed.
void TWebEntityManager::SettingsChanged() {
  bool changed = false;
  {
    LockProps();
    const platform::ScopeExit props([this] { UnlockProps(); });
    if (fSettings != nullptr) {
      const platform::ScopedLock applied(*fLastConfig);
      fLastConfig->SetChanged(false);
      {
        const platform::ScopedLock live(*fSettings);
        fSettings->AssignTo(*fLastConfig);
      }
      changed = fLastConfig->Changed();
      fLastConfig->SetChanged(false);
    }
  }
  if (changed) ResetAuthenticationState();
}

// --- state ---

bool TWebEntityManager::GetAlive() const {
  // Workers ask too: the applied configuration is read under its lock, never
  // the live one that the settings dialog edits.
  bool enabled;
  {
    const platform::ScopedLock hold(*fLastConfig);
    enabled = fLastConfig->Enabled();
  }
  return enabled && !GetRestarting();
}
// Readiness is the same test as GetAlive.
bool TWebEntityManager::GetReady() const {
  return GetAlive();
}
// The const_cast lets a const query take the guard.
bool TWebEntityManager::GetRestarting() const {
  std::lock_guard lock(const_cast<std::mutex&>(fRestartGuard));
  return !fRestartList.empty();
}

// Not ready, globally offline or in critical error means offline. Estimate returns the last known
// flag; otherwise only a denied non-anonymous logon counts as offline. The logon is copied under
// the configuration lock first, so that lock and the authentication lock are never held together.
bool TWebEntityManager::GetOnline(bool Estimate) {
  if (!GetReady()) return false;
  const TQDSProblems p = fContext.GetProblems();
  if (p.Contains(TQDSProblem::pGlobalOffline) || p.Contains(TQDSProblem::pCriticalServerError))
    return false;
  if (Estimate) return fOnline.load();
  TQDSLogon logon;
  {
    const platform::ScopedLock hold(*fLastConfig);
    logon = fLastConfig->Logon();
  }
  LockAuthentication();
  const platform::ScopeExit authentication([&] { UnlockAuthentication(); });
  return !(fAuthentication.load() == TAuthenticationState::asDenied &&
           logon != TQDSLogon::lAnonymous);
}

// The post is asynchronous, so the check after it succeeds only if the flag was cleared by then;
// the main thread clears it while handling mpIEOffline when going online works.
bool TWebEntityManager::TryBringIEOnline() {
  if (!fContext.GetProblems().Contains(TQDSProblem::pGlobalOffline)) return true;
  PostMessage(TQDSMessageParam::mpIEOffline, 0, 0);
  return !fContext.GetProblems().Contains(TQDSProblem::pGlobalOffline);
}

bool TWebEntityManager::GetCriticalServerError() const {
  return fContext.GetProblems().Contains(TQDSProblem::pCriticalServerError);
}
bool TWebEntityManager::GetRecoverableServerError() const {
  return fContext.GetProblems().Contains(TQDSProblem::pRecoverableServerError);
}

// The read-modify-write of the problem set happens under the props lock, so concurrent changes are
// not lost. Only setting a problem posts mpGoneOffline, and the post is made after the lock is
// left.
void TWebEntityManager::SetProblem(TQDSProblem p, bool On) {
  {
    LockProps();
    const platform::ScopeExit props([&] { UnlockProps(); });
    TQDSProblems s = fContext.GetProblems();
    if (On)
      s.Include(p);
    else
      s.Exclude(p);
    fContext.SetProblems(s);
  }
  if (On) WorryEntities();
}

void TWebEntityManager::SetCriticalServerError(bool On) {
  SetProblem(TQDSProblem::pCriticalServerError, On);
}
void TWebEntityManager::SetRecoverableServerError(bool On) {
  SetProblem(TQDSProblem::pRecoverableServerError, On);
}
void TWebEntityManager::WorryEntities() {
  PostMessage(TQDSMessageParam::mpGoneOffline, 0, 0);
}

// Returns true only for the caller that actually set the flag, so one offline report is handled
// once.
bool TWebEntityManager::MarkGlobalOffline() {
  LockProps();
  const platform::ScopeExit props([&] { UnlockProps(); });
  TQDSProblems s = fContext.GetProblems();
  const bool fresh = !s.Contains(TQDSProblem::pGlobalOffline);
  if (fresh) {
    s.Include(TQDSProblem::pGlobalOffline);
    fContext.SetProblems(s);
  }
  return fresh;
}

void TWebEntityManager::SetAuthentication(TAuthenticationState s) {
  {
    LockAuthentication();
    const platform::ScopeExit authentication([&] { UnlockAuthentication(); });
    fAuthentication = s;
  }
}

// The const_cast lets the const getter lock the recursive props guard.
std::string TWebEntityManager::LastAuthError() const {
  std::lock_guard lock(const_cast<std::recursive_mutex&>(fPropsGuard));
  return fLastAuthError;
}
void TWebEntityManager::SetLastAuthError(std::string v) {
  std::lock_guard lock(fPropsGuard);
  fLastAuthError = std::move(v);
}

// On the UI thread the wait pumps sent messages, so a worker blocked sending to this thread can
// finish and make done() true. Other threads poll every 10 ms.
void TWebEntityManager::WaitPumping(const std::function<bool()>& done) {
  if (IsMainThread() && Queue().IsUIThread()) {
    Queue().WaitPumpingSent(done);
  } else {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TWebEntityManager::LockAuthentication() {
  // The predicate's successful try_lock leaves the lock held; the caller must call
  // UnlockAuthentication.
  if (IsMainThread() && Queue().IsUIThread()) {
    // A worker holding the lock may be sending to this thread.
    if (!fAuthenticationGuard.try_lock())
      Queue().WaitPumpingSent([this] { return fAuthenticationGuard.try_lock(); });
  } else {
    fAuthenticationGuard.lock();
  }
}

// The same pumping wait as LockAuthentication. The props guard is recursive, so a thread that
// already holds it gets it at once.
void TWebEntityManager::LockProps() {
  if (IsMainThread() && Queue().IsUIThread()) {
    if (!fPropsGuard.try_lock()) Queue().WaitPumpingSent([this] { return fPropsGuard.try_lock(); });
  } else {
    fPropsGuard.lock();
  }
}

// --- entities ---

bool TWebEntityManager::EntityIsInList(const TWebEntity* X) {
  const auto list = fEntityList.Lock();
  return std::find(list->begin(), list->end(), X) != list->end();
}

// A linear search by id; posted ids are turned back into entities here, and one freed meanwhile
// yields null.
TWebEntity* TWebEntityManager::FindEntity(TWebEntityId Id) {
  const auto list = fEntityList.Lock();
  const auto it =
      std::find_if(list->begin(), list->end(), [Id](const TWebEntity* e) { return e->Id() == Id; });
  return it != list->end() ? *it : nullptr;
}

std::vector<TWebEntity*> TWebEntityManager::EntityListCopy() {
  return *fEntityList.Lock();
}

void TWebEntityManager::RemoveEntity(TWebEntity* Entity) {
  std::erase(*fEntityList.Lock(), Entity);
}

// An entity already listed is not added again.
void TWebEntityManager::AddEntity(TWebEntity* Entity) {
  const auto list = fEntityList.Lock();
  if (std::find(list->begin(), list->end(), Entity) == list->end()) list->push_back(Entity);
}

bool TWebEntityManager::ValidEntity(const TWebEntity* X) {
  if (X == nullptr) return false;
  const auto list = fEntityList.Lock();
  // The state is read only for an entity still in the list: one that left it
  // may be gone.
  return std::find(list->begin(), list->end(), X) != list->end() &&
         !X->State().Contains(TWebEntityState::wesDestroying);
}

// Judges a finished request for its method. A 304 resets a positive fail count. A status below 300
// crushes an unsupported entry, resets a count that is not negative, and crushes a negative count
// whose magnitude reaches the limit: with a limit of 3, a count of -3 crushes. A 403 crushes at
// once, as forbidden. Any other status, 300 to 303 included, adds a failure. A GET with a limit of
// 3 is crushed when its count goes from 2 to 3, but POST, PUT and DELETE crash on their first
// failure.
TEntityHealth TWebEntityManager::EntityCrushed(TQDSEntry& Entry, TWebEntity* Entity) {
  const TRequestMethod m = Entry.Method;
  TEntityHealth verdict = TEntityHealth::ehHealthy;
  {
    Entity->Lock();
    const platform::ScopeExit entity([&] { Entity->Unlock(); });
    TWebEntityProblemsPack& p = Entity->PropsByMethod(m);
    const int status = Entry.RequestStatus;
    if (status == 304) {
      if (p.fFailCount > 0) p.fFailCount = 0;
      verdict = TEntityHealth::ehNotModified;
    } else if (status < 300) {
      if (!Entry.Supported) {
        p.fForbidden = TForbiddenness::fNotSupported;
        p.fCrushed = true;
        verdict = TEntityHealth::ehCrushed;
      } else if (p.fFailCount >= 0) {
        p.fFailCount = 0;
      } else if (-p.fFailCount >= Entity->MaxFailsAllowed()) {
        p.fCrushed = true;
        verdict = TEntityHealth::ehCrushed;
      }
    } else if (status == 403) {
      p.fForbidden = TForbiddenness::f403;
      p.fCrushed = true;
      p.fLastError = Entry.AccumulatorAsString();
      verdict = TEntityHealth::ehCrushed;
    } else {
      p.fFailCount++;
      if (p.fFailCount >= Entity->MaxFailsAllowed() || m == TRequestMethod::mPost ||
          m == TRequestMethod::mPut || m == TRequestMethod::mDelete)
        p.fCrushed = true;
      p.fLastError = Entry.AccumulatorAsString();
      verdict = p.fCrushed ? TEntityHealth::ehCrushed : TEntityHealth::ehSick;
    }
  }
  // Any result other than healthy stamps the parsing end. HandleCrushed runs after the entity's
  // lock is released.
  if (verdict != TEntityHealth::ehHealthy) Entry.ParsingEndedAt = platform::GetTickCount();
  if (verdict == TEntityHealth::ehCrushed) HandleCrushed(Entry, Entity, false);
  return verdict;
}

// Workers are visited last to first. The two processing checks stop at the first worker that has
// the entity, irCancelJob asking it to cancel as well. Without workers the answer is false, which
// lets Free's wait end at once.
bool TWebEntityManager::IterateThreads(TThreadIterationReason Reason, TWebEntity* Entity) {
  if (fThreads.empty()) return false;
  for (auto it = fThreads.rbegin(); it != fThreads.rend(); ++it) {
    TQDSDownloaderBaseThread* t = *it;
    switch (Reason) {
      case TThreadIterationReason::irCancelJob:
        if (t->ProcessingEntity(Entity, true)) return true;
        break;
      case TThreadIterationReason::irCheckProcessing:
        if (t->ProcessingEntity(Entity, false)) return true;
        break;
      case TThreadIterationReason::irRestart:
        t->SignalStartStop();
        break;
      case TThreadIterationReason::irTerminate:
        t->Terminate();
        break;
      case TThreadIterationReason::irWaitFor:
        t->WaitFor();
        break;
      case TThreadIterationReason::irFree:
        t->Free();
        break;
    }
  }
  return false;
}

double TWebEntityManager::Now() const {
  int interval;
  {
    const platform::ScopedLock hold(*fLastConfig);
    interval = fLastConfig->Interval();
  }
  // Interval is taken as seconds on a day-based time: 3600 adds 3600/86400 ≈ 0.0417 of a day to
  // the latest server time.
  return fRespTime.load() + interval / 86400.0;
}

// The base builds no address, so GetURL leaves the slot empty or keeps its outdated object.
std::unique_ptr<TqdsURL> TWebEntityManager::FindoutURL(TWebEntity*, TRequestMethod) {
  return nullptr;
}

int TWebEntityManager::EffectiveThreadCnt() {
  const platform::ScopedLock hold(*fLastConfig);
  return fLastConfig->Threads();
}

// mpFreeEntity keeps no copy. The main thread looks the id up and frees the entity unless it is
// the log or already gone; release handles it in any session.
void TWebEntityManager::FreeEntityInMainThread(TWebEntity* Entity) {
  if (Entity == nullptr) return;
  PostMessage(TQDSMessageParam::mpFreeEntity, static_cast<std::intptr_t>(Entity->Id()), 0);
}

// Does nothing here; EntityCrushed calls it for every crushed verdict.
void TWebEntityManager::HandleCrushed(TQDSEntry&, TWebEntity*, bool) {}

// The length is the post body's size in bytes, and the body is declared as JSON.
void TWebEntityManager::AddPostHeaders(TWinInetRequest& Request, TQDSEntry& Entry) {
  Request.AddHeader("Content-Length", std::to_string(Entry.GetPostBody().size()), true);
  Request.AddHeader("Content-Type", "application/json", true);
}

void TWebEntityManager::AddGetHeaders(TWinInetRequest&, TQDSEntry&) {}

// Cookies are cleared first; the online flag and authentication state change together under the
// authentication lock.
void TWebEntityManager::ResetAuthenticationState() {
  fCookieStorage.Clear();
  {
    LockAuthentication();
    const platform::ScopeExit authentication([&] { UnlockAuthentication(); });
    fOnline = true;
    fAuthentication = TAuthenticationState::asNone;
  }
}

// --- messages on the main thread ---

void TWebEntityManager::DoProcessMessageFromMainThread(TWebClientMessage& Message) {
  switch (Message.Param()) {
    case TQDSMessageParam::mpHandleUpdate:
    case TQDSMessageParam::mpHandleAltUpdate: {
      // The entity may have been freed since the post, so a failed lookup raises nothing.
      if (TWebEntity* e = FindEntity(static_cast<TWebEntityId>(Message.LParam)))
        e->RaiseEvent(Message.Param() == TQDSMessageParam::mpHandleUpdate
                          ? TWebEventReason::wevStatusChange
                          : TWebEventReason::wevStatusChangeAlt);
      break;
    }
    case TQDSMessageParam::mpRestarted:
      RestartCompleted();
      break;
    case TQDSMessageParam::mpPassport:
      fPassportPermits = Message.LParam != 0;
      break;
    case TQDSMessageParam::mpIEOffline: {
      // wcpWantsGoOnline keeps one attempt at a time. After a success it stays set, so later
      // mpIEOffline messages are skipped; after a failure it is cleared so the next one tries
      // again.
      if (CurrentlyFlags().Contains(TWebClientFlag::wcpWantsGoOnline)) break;
      AddFlag(TWebClientFlag::wcpWantsGoOnline);
      WorryEntities();
      std::string host;
      if (fSettings != nullptr) host = fSettings->Host();
      const bool ok = platform::InternetGoOnline(host, 0);
      // The global offline problem changes only while some client is working.
      if (fWebClientsWorking.load() > 0) {
        if (ok) {
          {
            LockProps();
            const platform::ScopeExit props([&] { UnlockProps(); });
            TQDSProblems s = fContext.GetProblems();
            s.Exclude(TQDSProblem::pGlobalOffline);
            fContext.SetProblems(s);
          }
        } else {
          RemoveFlag(TWebClientFlag::wcpWantsGoOnline);
        }
      }
      break;
    }
    // Other messages have no processing of their own and are only released.
    default:
      ReleaseMessageFromMainThread(Message);
  }
}

// Releases what a message owns: an entity id is freed unless it is the log or already gone, and a
// log entry is merged. Messages of any other kind own nothing.
void TWebEntityManager::ReleaseMessageFromMainThread(TWebClientMessage& Message) {
  switch (Message.Param()) {
    case TQDSMessageParam::mpFreeEntity: {
      TWebEntity* e = FindEntity(static_cast<TWebEntityId>(Message.LParam));
      if (e != nullptr && e != fLogEntity) TWebEntity::Free(e);
      break;
    }
    case TQDSMessageParam::mpLogEntry:
      if (Message.LogEntry) MergeLogEntry(std::move(Message.LogEntry));
      break;
    default:
      break;
  }
}

// The response time only moves forward. The newest entry with the same start time, URL and reason
// is replaced when the new one has headers or the old one has none; otherwise only a later parsing
// end is copied over. With no match the entry is added, and the log raises an insert event either
// way.
void TWebEntityManager::MergeLogEntry(std::unique_ptr<TQDSLogEntry> Entry) {
  fRespTime = std::max(fRespTime.load(), Entry->ServerTime);
  if (fLogEntity == nullptr) return;
  TLogEntity& log = *fLogEntity;
  bool found = false;
  for (int i = log.Count() - 1; i >= 0; --i) {
    TQDSLogEntry* old = log.GetItem(i);
    if (old->DownloadStartedAt == Entry->DownloadStartedAt &&
        old->InitialURL == Entry->InitialURL && old->Reason == Entry->Reason) {
      found = true;
      if (!Entry->AllHeaders().empty() || old->AllHeaders().empty()) {
        log.SetItem(i, std::move(Entry));
      } else if (platform::TickAfter(Entry->ParsingEndedAt, old->ParsingEndedAt)) {
        old->ParsingEndedAt = Entry->ParsingEndedAt;
      }
      break;
    }
  }
  if (!found) log.Add(std::move(Entry));
  log.RaiseEvent(TWebEventReason::wevRecordInsert);
}

}  // namespace tarvo
