/*
 * Keeps a queue of download, put, post and delete jobs for web entities and runs them on worker
 * threads over HTTP(S). TSmartJobList owns each job in one of three lists: upcoming, admitted and
 * orphans. RefillLocked moves upcoming jobs into the admitted list unless a predecessor rule or
 * careful mode holds them back; workers take admitted jobs by advancing fPickIndex and hand them
 * back through EndPickedJob or JobNeedsRetry. A worker's Execute loop waits on the owner's wakeup
 * event and calls DoNextJob. DoNextJob authenticates against the passport when one is configured,
 * sends the request, decodes the answer and turns failures into TDownloadResult values. Workers
 * share the owner's authentication state and passport back-off under LockAuthentication; the job
 * list is guarded by fGuard.
 */
#include "qds/ttQDSTransport.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <string_view>
#include <system_error>

#include "crypto/ValidataError.h"
#include "platform/core/DateTime.h"
#include "platform/core/Text.h"
#include "platform/core/ThreadChecker.h"
#include "platform/net/Inet.h"
#include "platform/system/KernelObjects.h"

namespace tarvo {

// --- jobs ------------------------------------------------------------------------------

TDownloadJob::TDownloadJob(TWebEntity* _For, std::uint8_t aSession, bool Interactive)
    : fEntity(_For), fSession(aSession) {
  // TPutJob and its descendants always pass true here, so only plain download jobs built by
  // MakeJob can be non-interactive.
  if (Interactive) fFlags.Include(TJobFlag::jfInteractive);
}

// Two jobs count as the same request when they point to the same entity and resolve to the same
// method. Two jobs without an entity and with the same method also compare equal. AddJob uses this
// to drop duplicates.
bool TDownloadJob::Equals(const TDownloadJob& Job) const {
  return Job.fEntity == fEntity && DefaultMethod(&Job) == DefaultMethod(this);
}

// The body is taken by value and moved in, so a caller passing a temporary pays no copy.
TPutJob::TPutJob(TWebEntity* _For, std::uint8_t aSession, std::vector<std::uint8_t> aPutData)
    : TDownloadJob(_For, aSession, true), fPostData(std::move(aPutData)) {}

bool TPutJob::Equals(const TDownloadJob& Job) const {
  if (!TDownloadJob::Equals(Job)) return false;
  // The other job may be a plain download job without a body. In that case the base comparison
  // above decides.
  const auto* other = dynamic_cast<const TPutJob*>(&Job);
  if (other == nullptr) return true;
  // Two bodies: the same request only when they are the same bytes. A job
  // without a body stands for "any body" and matches.
  if (fPostData.empty() || other->fPostData.empty()) return true;
  return fPostData == other->fPostData;
}

// A null job yields mUnknown, which CancelJobs reads as "any method".
TRequestMethod DefaultMethod(const TDownloadJob* Job) {
  // The class order of the job classes (delete, post, put, download) decides:
  // the most derived class's method.
  return Job ? Job->Method() : TRequestMethod::mUnknown;
}

// Data is copied into the job's body; a null Data gives an empty body, and mGet ignores it.
// Interactive reaches only the mGet job. An unlisted method returns nullptr, which AddJob ignores.
std::unique_ptr<TDownloadJob> MakeJob(TRequestMethod Method, TWebEntity* Entity,
                                      std::uint8_t Session, bool Interactive,
                                      const std::vector<std::uint8_t>* Data) {
  std::vector<std::uint8_t> body = Data ? *Data : std::vector<std::uint8_t>();
  switch (Method) {
    case TRequestMethod::mGet:
      return std::make_unique<TDownloadJob>(Entity, Session, Interactive);
    case TRequestMethod::mPut:
      return std::make_unique<TPutJob>(Entity, Session, std::move(body));
    case TRequestMethod::mPost:
      return std::make_unique<TPostJob>(Entity, Session, std::move(body));
    case TRequestMethod::mDelete:
      return std::make_unique<TDeleteJob>(Entity, Session, std::move(body));
    default:
      return nullptr;
  }
}

// Forwards to the TQDSEntry constructor; NewEntryByJob and CheckAuthentication build their entries
// through it.
std::unique_ptr<TQDSEntry> MakeEntry(std::uint8_t Session, std::string ClassName, TDataFlag Flag,
                                     TJobFlags Flags) {
  return std::make_unique<TQDSEntry>(Session, std::move(ClassName), Flag, Flags);
}

// Overload used by PostLog when the answer has no compressed wire form to keep.
std::unique_ptr<TQDSLogEntry> MakeLogEntry(const TQDSEntry& Source) {
  return std::make_unique<TQDSLogEntry>(&Source);
}

std::unique_ptr<TQDSLogEntry> MakeLogEntry(const TQDSEntry& Source, std::string Packed,
                                           TQDSPackedForm Form) {
  return std::make_unique<TQDSLogEntry>(Source, std::move(Packed), Form);
}

// Describes a job as a TQDSEntry for a failure notification. With an entity, the entry takes the
// class name, the data flag (ldAlternative when the entity loads in the alternative way, otherwise
// ldWeb), the job flags, the method and the URN of the entity's URL for that method. Without an
// entity it gets a placeholder class, ldUnknown and empty flags. The reason and, for put-type
// jobs, the body are copied in both cases.
std::unique_ptr<TQDSEntry> NewEntryByJob(const TDownloadJob& Job) {
  std::unique_ptr<TQDSEntry> entry;
  if (TWebEntity* entity = Job.Entity()) {
    const TDataFlag flag =
        entity->AlternativeLoadingProcess() ? TDataFlag::ldAlternative : TDataFlag::ldWeb;
    entry = MakeEntry(Job.Session(), entity->ClassName(), flag, Job.Flags());
    entry->Method = DefaultMethod(&Job);
    if (TqdsURL* url = entity->GetURL(entry->Method)) entry->URN = url->GetURN();
  } else {
    entry = MakeEntry(Job.Session(), "Non-qds entity", TDataFlag::ldUnknown, TJobFlags());
  }
  entry->Reason = Job.Reason;
  if (const auto* put = dynamic_cast<const TPutJob*>(&Job)) entry->SetPostBody(put->GetPostData());
  return entry;
}

// --- the job list --------------------------------------------------------------------------

TSmartJobList::~TSmartJobList() {
  // The list owns every job it holds, orphans included; orphans are jobs still with a worker after
  // being cancelled.
  for (TDownloadJob* j : fJobs) delete j;
  for (TDownloadJob* j : fUpcomingJobs) delete j;
  for (TDownloadJob* j : fOrphans) delete j;
}

// Caller holds fGuard. A job that entered retry counted once toward careful mode, so disposing it
// lowers the counter once; the counter stops at zero.
void TSmartJobList::DisposeLocked(TDownloadJob* Job) {
  if (Job->fUnderRetry && fSafeJobProcessing > 0) fSafeJobProcessing--;
  Job->fUnderRetry = false;
  delete Job;
}

// Takes ownership. A job equal to one already upcoming or admitted is dropped; orphans are not
// checked.
void TSmartJobList::AddJob(std::unique_ptr<TDownloadJob> Job) {
  if (!Job) return;
  std::lock_guard lock(fGuard);
  // Equals runs on the queued job with the new one as argument, so a queued TPutJob's override
  // decides by body.
  for (TDownloadJob* j : fUpcomingJobs)
    if (j->Equals(*Job)) return;  // the duplicate is freed by unique_ptr
  for (TDownloadJob* j : fJobs)
    if (j->Equals(*Job)) return;
  fUpcomingJobs.push_back(Job.release());
  // The new job may be admitted at once and a worker woken.
  RefillLocked();
}

void TSmartJobList::Refill() {
  std::lock_guard lock(fGuard);
  RefillLocked();
}

// Moves upcoming jobs into the admitted list in order. A held job keeps its place while later ones
// may pass it. Every admitted job signals one wakeup, so one worker can run for each.
void TSmartJobList::RefillLocked() {
  // While any job is under retry (careful mode), nothing new is admitted; only the jobs already
  // admitted keep running.
  if (fSafeJobProcessing >= 1) return;
  for (auto it = fUpcomingJobs.begin(); it != fUpcomingJobs.end();) {
    TDownloadJob* job = *it;
    // A job whose entity the owner no longer knows is freed here; jobs without an entity are never
    // dropped by this test.
    if (job->fEntity != nullptr && !fOwner.ValidEntity(job->fEntity)) {
      it = fUpcomingJobs.erase(it);
      DisposeLocked(job);
      continue;
    }
    bool held = false;
    // A job waits while any admitted job, picked or not, has an entity matched by one of its
    // predecessor predicates. Example: B's entity lists a class that matches admitted job A's
    // entity, so B stays upcoming until A leaves through EndPickedJob, whose refill admits B.
    if (job->fEntity != nullptr && !job->fEntity->PrecessorClasses().empty()) {
      for (TDownloadJob* admitted : fJobs) {
        if (admitted->fEntity == nullptr) continue;
        for (TWebEntityClass cls : job->fEntity->PrecessorClasses())
          if (cls(*admitted->fEntity)) {
            held = true;
            break;
          }
        if (held) break;
      }
    }
    if (held) {
      ++it;
      continue;
    }
    it = fUpcomingJobs.erase(it);
    // fJobsCount counts admissions since the last ClearAllJobs. Only the first admission gets
    // jfFirst, which ProcessURL checks for 403 and 404 answers over TLS.
    if (fJobsCount == 0) job->Include(TJobFlag::jfFirst);
    fJobsCount++;
    fJobs.push_back(job);
    fOwner.SignalWakeup();
  }
}

// Hands out the admitted job at fPickIndex and advances the index. Jobs below the index are with
// workers and jobs at or above it still wait. Returns null when every admitted job is taken.
TDownloadJob* TSmartJobList::PeekFirst() {
  std::lock_guard lock(fGuard);
  if (fPickIndex < 0 || fPickIndex >= static_cast<int>(fJobs.size())) return nullptr;
  return fJobs[fPickIndex++];
}

// A picked job sits below fPickIndex, so removing it lowers the index by one to keep the unpicked
// jobs at the index. A job not found among admitted ones was cancelled or cleared into the
// orphans. Refilling afterwards may release jobs held for this one, or admit again once careful
// mode has ended.
void TSmartJobList::EndPickedJob(TDownloadJob* Job) {
  if (Job == nullptr) return;
  std::lock_guard lock(fGuard);
  auto it = std::find(fJobs.begin(), fJobs.end(), Job);
  if (it != fJobs.end()) {
    fJobs.erase(it);
    if (fPickIndex > 0) fPickIndex--;
  } else {
    std::erase(fOrphans, Job);
  }
  DisposeLocked(Job);
  RefillLocked();
}

// Requeues a picked job for another attempt. On its first retry the job is marked, gets
// jfGotProblem and raises the careful-mode counter. Only the first job to enter careful mode sends
// the unpicked admitted jobs back to upcoming. The job then moves to the end of the admitted list,
// above the index. Example: admitted [A,B,C,D], index 2, A retries: C and D go back to upcoming,
// admitted becomes [B,A], index 1, and the next PeekFirst returns A.
void TSmartJobList::JobNeedsRetry(TDownloadJob* Job) {
  if (Job == nullptr) return;
  std::lock_guard lock(fGuard);
  auto it = std::find(fJobs.begin(), fJobs.end(), Job);
  if (it == fJobs.end()) {
    // Cancelled or cleared while its worker had it: nobody else will end it.
    std::erase(fOrphans, Job);
    DisposeLocked(Job);
    RefillLocked();
    return;
  }
  // A job retried again does not count twice, so DisposeLocked's single decrement balances it.
  if (!Job->fUnderRetry) {
    Job->fUnderRetry = true;
    Job->Include(TJobFlag::jfGotProblem);
    if (fSafeJobProcessing == 0) {
      // Careful mode: admitted jobs that were not picked go back, in order, to
      // the front of the upcoming jobs.
      std::vector<TDownloadJob*> back(fJobs.begin() + fPickIndex, fJobs.end());
      fJobs.erase(fJobs.begin() + fPickIndex, fJobs.end());
      fUpcomingJobs.insert(fUpcomingJobs.begin(), back.begin(), back.end());
    }
    fSafeJobProcessing++;
  }
  // The job is looked up again after the admitted list may have been cut above.
  it = std::find(fJobs.begin(), fJobs.end(), Job);
  fJobs.erase(it);
  if (fPickIndex > 0) fPickIndex--;
  fJobs.push_back(Job);
  fOwner.SignalWakeup();
}

// Matches by entity; mUnknown cancels every job of the entity, while a specific method cancels
// only the first match found from the back, searching upcoming jobs before admitted ones.
void TSmartJobList::CancelJobs(TWebEntity* forEntity, TRequestMethod Method) {
  std::lock_guard lock(fGuard);
  const auto matches = [&](TDownloadJob* j) {
    return j->fEntity == forEntity &&
           (Method == TRequestMethod::mUnknown || DefaultMethod(j) == Method);
  };
  for (int i = static_cast<int>(fUpcomingJobs.size()) - 1; i >= 0; --i) {
    TDownloadJob* j = fUpcomingJobs[i];
    if (!matches(j)) continue;
    fUpcomingJobs.erase(fUpcomingJobs.begin() + i);
    DisposeLocked(j);
    // With a specific method one upcoming match ends the search, and admitted jobs are left alone.
    if (Method != TRequestMethod::mUnknown) {
      RefillLocked();
      return;
    }
  }
  for (int i = static_cast<int>(fJobs.size()) - 1; i >= 0; --i) {
    TDownloadJob* j = fJobs[i];
    if (!matches(j)) continue;
    fJobs.erase(fJobs.begin() + i);
    // A picked job is in a worker's hands, so it is parked in the orphans and the index lowered.
    // Example: index 2, match at 1: the index becomes 1 and the worker's later EndPickedJob or
    // JobNeedsRetry frees it.
    if (i < fPickIndex) {
      fPickIndex--;
      fOrphans.push_back(j);  // its worker ends it
    } else {
      DisposeLocked(j);
    }
    if (Method != TRequestMethod::mUnknown) break;
  }
  // A held-back job may be free to go now.
  RefillLocked();
}

// Drops every job. Picked jobs become orphans for their workers to end. Unpicked admitted and
// upcoming jobs are collected and freed after the lock is released, each first reported through
// HandleCrushed when asked and its entity is still valid. Counters restart, so the next admission
// gets jfFirst again.
void TSmartJobList::ClearAllJobs(bool SendFailureNotifications) {
  std::vector<TDownloadJob*> removed;
  {
    std::lock_guard lock(fGuard);
    for (int i = 0; i < fPickIndex && i < static_cast<int>(fJobs.size()); ++i) {
      TDownloadJob* j = fJobs[i];
      // Its worker still ends it; a retry mark would otherwise lower a later
      // careful mode's counter.
      j->fUnderRetry = false;
      fOrphans.push_back(j);
    }
    // Unpicked admitted jobs, from the index to the end, are removed together with the upcoming
    // ones.
    for (int i = fPickIndex; i < static_cast<int>(fJobs.size()); ++i) removed.push_back(fJobs[i]);
    for (TDownloadJob* j : fUpcomingJobs) removed.push_back(j);
    fJobs.clear();
    fUpcomingJobs.clear();
    // Without this, jobs admitted later would sit below a stale index and
    // never be picked.
    fPickIndex = 0;
    fSafeJobProcessing = 0;
    // Resetting the admission count makes the next admitted job the first again.
    fJobsCount = 0;
    for (TDownloadJob* j : removed) j->fUnderRetry = false;
  }
  // Notifications run outside the lock: the owner's HandleCrushed may reach
  // views and the entity list.
  for (TDownloadJob* j : removed) {
    if (SendFailureNotifications && j->fEntity != nullptr && fOwner.ValidEntity(j->fEntity)) {
      std::unique_ptr<TQDSEntry> entry = NewEntryByJob(*j);
      fOwner.HandleCrushed(*entry, j->fEntity, true);
    }
    // Freed directly rather than through DisposeLocked: the counters were already reset above.
    delete j;
  }
}

// Upcoming jobs plus unpicked admitted ones; picked jobs and orphans are not counted. Example: 3
// admitted with 2 picked and 4 upcoming gives 5.
int TSmartJobList::GetCount() const {
  std::lock_guard lock(fGuard);
  return static_cast<int>(fJobs.size() + fUpcomingJobs.size()) - fPickIndex;
}
// Picked jobs still in the admitted list; cancelled jobs a worker still holds are orphans and not
// counted.
int TSmartJobList::GetProcessingCount() const {
  std::lock_guard lock(fGuard);
  return fPickIndex;
}
// Execute uses this to send another wakeup when jobs are left after a worker stops.
int TSmartJobList::WaitingCount() const {
  std::lock_guard lock(fGuard);
  return static_cast<int>(fJobs.size()) - fPickIndex;
}
int TSmartJobList::UpcomingCount() const {
  std::lock_guard lock(fGuard);
  return static_cast<int>(fUpcomingJobs.size());
}
int TSmartJobList::SafeJobProcessing() const {
  std::lock_guard lock(fGuard);
  return fSafeJobProcessing;
}
std::uint32_t TSmartJobList::JobsCount() const {
  std::lock_guard lock(fGuard);
  return fJobsCount;
}
// Returns a copy of the pointers; the jobs stay owned by the list and can be freed by it once the
// lock is released.
std::vector<TDownloadJob*> TSmartJobList::AdmittedJobs() const {
  std::lock_guard lock(fGuard);
  return fJobs;
}
std::vector<TDownloadJob*> TSmartJobList::UpcomingJobs() const {
  std::lock_guard lock(fGuard);
  return {fUpcomingJobs.begin(), fUpcomingJobs.end()};
}

// --- ValidHost -------------------------------------------------------------------------

using platform::Trim;

// Splits "host[:port]" at the first colon. Without a colon, Host is the whole trimmed text and
// Port is 80. After a colon the trimmed port text may carry one sign and must then be all digits.
// Examples: "srv:8080" gives srv and 8080, "srv:" and "srv:70000" fail, "srv:-0" gives 0. On
// failure Host already holds the whole trimmed text and Port is unchanged.
bool ValidHost(const std::string& Text, std::string& Host, int& Port) {
  Host = Trim(Text);
  const auto colon = Text.find(':');
  if (colon == std::string::npos) {
    Port = 80;
    return true;
  }
  const std::string portText = Trim(std::string_view(Text).substr(colon + 1));
  if (portText.empty()) return false;
  std::size_t i = 0;
  if (portText[0] == '+' || portText[0] == '-') i = 1;
  if (i >= portText.size()) return false;
  long long v = 0;
  for (; i < portText.size(); ++i) {
    if (portText[i] < '0' || portText[i] > '9') return false;
    v = v * 10 + (portText[i] - '0');
    // Stops accumulating once past 31 bits, so a long run of digits cannot overflow v.
    if (v > 0x7FFFFFFF) return false;
  }
  // A port outside 0..65535 would wrap to another port on the way down.
  if (portText[0] == '-' ? v != 0 : v > 65535) return false;
  Port = static_cast<int>(v);
  // Host is set again to the trimmed part before the colon, replacing the whole text set at the
  // start.
  Host = Trim(std::string_view(Text).substr(0, colon));
  return true;
}

// --- workers ---------------------------------------------------------------------------

namespace {

using platform::GetTickCount;

// What a worker reads of the configuration as last applied, under its lock.
struct TWorkerSettings {
  // Passport address used by CheckAuthentication; empty means no passport exchange is made.
  std::string Passport;
  TQDSLogon Logon = TQDSLogon::lAnonymous;
  std::string SpecUser, SpecPassw;
  bool Secured = true;
  TSecurityFlags SecurityFlags;
  // Passed to ReadData. It is 0 unless the config is a TQDSConfig with LimitBand set; then it is
  // LmtValue, floored at zero, times 1024.
  std::uint32_t SpeedLimit = 0;
};

// Copies the last applied configuration under its lock, so a request works from one consistent
// snapshot. It is read again per request, so a changed setting takes effect with the next request.
TWorkerSettings ReadSettings(TWebEntityManager& Owner) {
  TWorkerSettings s;
  TWebServiceConfig& c = Owner.LastConfig();
  c.Lock();
  s.Passport = c.Passport();
  s.Logon = c.Logon();
  s.SpecUser = c.SpecUser();
  s.SpecPassw = c.SpecPassw();
  s.Secured = c.Secured();
  if (c.IgnoreCertCN()) s.SecurityFlags.Include(sfIgnoreCertCN);
  if (c.IgnoreCertDate()) s.SecurityFlags.Include(sfIgnoreCertDate);
  if (c.IgnoreCertRevocation()) s.SecurityFlags.Include(sfIgnoreCertRevocation);
  if (const auto* q = dynamic_cast<const TQDSConfig*>(&c); q != nullptr && q->LimitBand())
    s.SpeedLimit = static_cast<std::uint32_t>(std::max(0, q->LmtValue())) * 1024u;
  c.Unlock();
  return s;
}

}  // namespace

TQDSDownloaderBaseThread::TQDSDownloaderBaseThread(TWebEntityManager& Owner) : fOwner(Owner) {}

TQDSDownloaderBaseThread::~TQDSDownloaderBaseThread() {
  // Destroying a worker that was never freed is a caller error: waiting here
  // could deadlock with the main thread, and going on would leave the thread
  // running over a dead object.
  if (fThread.joinable())
    platform::AbortOnRunningThread(
        "TQDSDownloaderBaseThread destroyed while its thread runs: call Free first");
}

// Startup runs on the calling thread before the worker exists. After Execute returns, the thread
// sets fFinished and wakes the owner's queue, so the pumping wait in WaitFor re-checks the flag.
// Free must be called before destruction.
void TQDSDownloaderBaseThread::Start() {
  Startup();
  fThread = std::thread([this] {
    Execute();
    fFinished = true;
    fOwner.Queue().Wake();
  });
}

// Setting the event makes Execute's WaitAny return so the loop sees fTerminated. The handle is
// closed under fRequestGuard, the same lock SetCurrentRequest takes, so it cannot change
// meanwhile.
void TQDSDownloaderBaseThread::Terminate() {
  fTerminated = true;
  fStartStopEvent.Set();
  // A request stalled in the network would otherwise hold the worker until
  // its time-out.
  std::lock_guard lock(fRequestGuard);
  if (fCurrentRequest != nullptr && fCurrentRequest->Handle() != nullptr)
    platform::InternetCloseHandle(fCurrentRequest->Handle());
}

void TQDSDownloaderBaseThread::WaitFor() {
  // Does nothing if the thread never started or if the worker waits on itself, since a thread
  // cannot join itself.
  if (!fThread.joinable() || fThread.get_id() == std::this_thread::get_id()) return;
  // On the main thread the wait pumps sent messages: the worker may be
  // sending to it right now.
  fOwner.WaitPumping([this] { return fFinished.load(); });
  fThread.join();
}

// Required before destruction; the destructor aborts if the thread is still joinable.
void TQDSDownloaderBaseThread::Free() {
  Terminate();
  WaitFor();
}

// When Terminate already ran before the request was registered, its handle is closed here, so that
// late request does not outlive the termination either.
void TQDSDownloaderBaseThread::SetCurrentRequest(TWinInetRequest* Request) {
  std::lock_guard lock(fRequestGuard);
  fCurrentRequest = Request;
  if (Request != nullptr && fTerminated.load() && Request->Handle() != nullptr)
    platform::InternetCloseHandle(Request->Handle());
}

// True only while this worker is processing exactly that entity. Then Mark decides whether
// DoNextJob's finish step frees the entity through the main thread once the job ends. A null
// Entity never matches, because an idle worker also holds null.
bool TQDSDownloaderBaseThread::ProcessingEntity(TWebEntity* Entity, bool Mark) {
  std::lock_guard lock(fProcessedEntityGuard);
  if (fProcessedEntity == nullptr || fProcessedEntity != Entity) return false;
  fFreeAfterProcessing = Mark;
  return true;
}

void TQDSDownloaderBaseThread::Execute() {
  // The system keeps 15 bytes of it: enough to tell the workers from the
  // other threads of the process.
  platform::SetCurrentThreadName("qds-downloader (" + ClassName() + ")");
  // last changes only when the timeout fires, so wakeups in between do not stretch the period.
  std::uint32_t last = GetTickCount();
  while (!fTerminated.load()) {
    std::uint32_t timeout = platform::kInfinite;
    // Remaining wait: with fEventTimeout 1000, 300 ms gone waits 700, 1200 ms gone waits 0 and
    // runs EventTimeout at once.
    if (fEventTimeout != platform::kInfinite) {
      const std::uint32_t passed = platform::TicksBetween(last, GetTickCount());
      timeout = passed >= fEventTimeout ? 0 : fEventTimeout - passed;
    }
    // Index 0 is the owner's wakeup and 1 the worker's start/stop event; any other result, the
    // timeout, goes to EventTimeout.
    platform::Event* events[] = {&fOwner.WakeupEvent(), &fStartStopEvent};
    const int which = platform::Event::WaitAny(events, timeout);
    try {
      if (which == 0) {
        // DoNextJob returns true without taking a job while offline, so this pause of up to 100
        // ms, cut short by termination, keeps the loop from spinning.
        while (!fTerminated.load() && !fOwner.GetRestarting() && DoNextJob()) {
          if (!fOwner.GetOnline(false))
            for (int i = 0; i < 10 && !fTerminated.load(); ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One signal may have stood for several admitted jobs; a worker that
        // stops after a failure must not leave them to a signal that is gone.
        if (!fTerminated.load() && !fOwner.GetRestarting() && fOwner.JobsQueue().WaitingCount() > 0)
          fOwner.SignalWakeup();
      } else if (which == 1) {
        // Failures of Shutdown or Startup are swallowed so ThreadRestarted is always reported to
        // the owner.
        if (fOwner.GetRestarting()) {
          try {
            Shutdown();
            Startup();
          } catch (...) {
          }
          fOwner.ThreadRestarted(this);
        }
      } else {
        last = GetTickCount();
        EventTimeout();
      }
    } catch (...) {
      // An exception escaping a job clears every queued job with failure notifications; the worker
      // keeps looping.
      fOwner.ClearAllJobs(true);
    }
  }
}

// Back-off for the next passport attempt. One failure or none gives 100 ms; 2 to 9 failures double
// it from there (2 gives 200, 5 gives 1600, 9 gives 25600); 10 or more give the 30 s cap. A
// numeric Retry-After can only raise the delay: 3 failures (400 ms) with "Retry-After: 2" give
// 2000.
std::uint32_t PassportRetryDelayMs(int failures, std::string_view answerHeaders) {
  constexpr std::uint32_t kMaxMs = 30000;
  std::uint32_t delay = kMaxMs;
  if (failures <= 1)
    delay = 100;
  else if (failures < 10)
    delay = std::min<std::uint32_t>(kMaxMs, 100u << (failures - 1));
  // Retry-After as delay-seconds, found ignoring case at the start of a line.
  for (std::size_t at = 0; at < answerHeaders.size();) {
    const std::size_t end = std::min(answerHeaders.find('\n', at), answerHeaders.size());
    std::string_view line = answerHeaders.substr(at, end - at);
    at = end + 1;
    constexpr std::string_view kName = "retry-after:";
    if (line.size() < kName.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < kName.size() && same; ++i)
      same = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
    if (!same) continue;
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    std::uint64_t seconds = 0;
    const auto r = std::from_chars(line.data(), line.data() + line.size(), seconds);
    // The first Retry-After line ends the scan; an empty, non-numeric or date value leaves the
    // computed delay.
    if (line.empty() || r.ec != std::errc() || r.ptr != line.data() + line.size()) break;
    // Any number of seconds at or above the cap returns the cap, which also avoids overflow when
    // multiplying by 1000.
    if (seconds >= kMaxMs / 1000) return kMaxMs;
    delay = std::max(delay, static_cast<std::uint32_t>(seconds * 1000));
    break;
  }
  return std::min(delay, kMaxMs);
}

void TQDSDownloaderBaseThread::WaitPassportBackoff(std::uint8_t Session) {
  // Another try before the passport's back-off ends would only be refused
  // again; the wait ends early for termination, a restart or a new session.
  auto& backoff = fOwner.PassportBackoff();
  while (!fTerminated.load() && !fOwner.GetRestarting() && Session == fOwner.MessageSession() &&
         backoff.failures.load() > 0) {
    // The signed difference of tick counts stays right when the tick counter wraps around; the
    // sleep is cut into slices of at most 50 ms so the loop conditions are re-checked.
    const auto left = static_cast<std::int32_t>(backoff.retryAt.load() - GetTickCount());
    if (left <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 50)));
  }
}

// Runs one job and returns whether the worker should keep taking jobs. The entity is recorded
// under fProcessedEntityGuard as the job is picked, so ProcessingEntity sees it right away. The
// finish step runs on every path, exceptions included, before the exception goes on to Execute.
bool TQDSDownloaderBaseThread::DoNextJob() {
  if (!fOwner.GetOnline(false)) return true;
  TDownloadJob* job = nullptr;
  TWebEntity* entity = nullptr;
  {
    std::lock_guard lock(fProcessedEntityGuard);
    job = fOwner.JobsQueue().PeekFirst();
    if (job == nullptr) return false;
    fProcessedEntity = entity = job->Entity();
    fFreeAfterProcessing = false;
  }
  bool goOn = true, retry = false;
  const auto finish = [&] {
    {
      std::lock_guard lock(fProcessedEntityGuard);
      // A marked entity is freed, and a pending retry is dropped with it since the job would have
      // nothing to work on.
      if (fFreeAfterProcessing) {
        fOwner.FreeEntityInMainThread(entity);
        fFreeAfterProcessing = false;
        retry = false;
      }
    }
    // A retry first waits out the passport back-off and a further 100 ms, then requeues the job;
    // otherwise the job ends and is freed.
    if (retry) {
      WaitPassportBackoff(job->Session());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      fOwner.JobsQueue().JobNeedsRetry(job);
    } else {
      fOwner.JobsQueue().EndPickedJob(job);
    }
    std::lock_guard lock(fProcessedEntityGuard);
    fProcessedEntity = nullptr;
  };
  try {
    // A job from an old session, for an entity no longer valid or without a URL for its method is
    // simply ended, and the worker goes on.
    if (job->Session() == fOwner.MessageSession() && fOwner.ValidEntity(entity)) {
      const TRequestMethod method = DefaultMethod(job);
      if (TqdsURL* url = entity->InitUrl(method)) {
        // Jobs that carry a body are cast to TPutJob, so every body-carrying job class has to
        // derive from it.
        const TDownloadResult r = job->CarriesBody()
                                      ? ProcessSending(static_cast<TPutJob&>(*job), *url)
                                      : ProcessDownloading(*job, *url);
        switch (r) {
          case TDownloadResult::drNeedsRetry:
            // A retry is kept only for the current session outside a restart; otherwise the job
            // ends and the worker stops taking jobs.
            if (job->Session() == fOwner.MessageSession() && !fOwner.GetRestarting()) {
              retry = true;
              goOn = true;
            } else {
              goOn = false;
            }
            break;
          case TDownloadResult::drProcessed:
          case TDownloadResult::drNotModified:
            goOn = true;
            break;
          // Any other result marks the job as having a problem, ends it and stops this worker's
          // run; Execute then re-signals if admitted jobs remain.
          default:
            job->Include(TJobFlag::jfGotProblem);
            goOn = false;
        }
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return goOn;
}

// Fetches one URL for Entry. Over TLS the mode follows the entry's method. Otherwise the passport
// is checked first, and a refusal is reported to the owner only if the session is still current.
// The session is checked again after authentication, which may take long. Results map as: retry to
// ursTransportFail, processed or not modified to ursOK, anything else to ursFail.
TURLRetrieveStatus TQDSDownloaderBaseThread::RetrieveUrl(TqdsURL& URL, TQDSEntry& Entry) {
  if (Entry.Session() != fOwner.MessageSession()) return TURLRetrieveStatus::ursFail;
  std::string text;
  int port = 0;
  // The URL is read under TqdsURL's shared lock, which is released by hand on both paths.
  // Versioned and SupportedVersions are kept for ReadAnswerHeaders.
  TqdsURL::Lock();
  try {
    Versioned = URL.GetVersionIsUsed();
    SupportedVersions = URL.SupportedVer();
    text = URL.GetAsString();
    port = static_cast<int>(URL.Port());
  } catch (...) {
    TqdsURL::Unlock();
    throw;
  }
  TqdsURL::Unlock();

  TProcessingMode mode = TProcessingMode::amSimple;
  if (TLS()) {
    switch (Entry.Method) {
      case TRequestMethod::mPut:
        mode = TProcessingMode::amTLSPUT;
        break;
      case TRequestMethod::mPost:
        mode = TProcessingMode::amTLSPOST;
        break;
      case TRequestMethod::mDelete:
        mode = TProcessingMode::amTLSDELETE;
        break;
      default:
        mode = TProcessingMode::amTLSGET;
    }
  } else {
    const TDownloadResult auth = CheckAuthentication(Entry);
    switch (auth) {
      case TDownloadResult::drFailed:
      case TDownloadResult::drNotModified:
      case TDownloadResult::drMegaFailed:
        // drMegaFailed is passed on to OnCantLogin as its flag; the owner goes offline only for
        // the current session.
        if (Entry.Session() == fOwner.MessageSession()) {
          fOwner.SetAuthentication(TAuthenticationState::asDenied);
          fOwner.OnCantLogin(User, auth == TDownloadResult::drMegaFailed);
          fOwner.SetOnline(false);
        }
        Entry.Msg = "Access Denied";
        return TURLRetrieveStatus::ursFail;
      case TDownloadResult::drNeedsRetry:
        return TURLRetrieveStatus::ursTransportFail;
      // drDontCare, when no passport is used or access is already granted, changes nothing.
      case TDownloadResult::drProcessed:
        fOwner.LockAuthentication();
        fOwner.SetOnline(true);
        fOwner.SetAuthentication(TAuthenticationState::asGranted);
        fOwner.UnlockAuthentication();
        break;
      default:
        break;
    }
  }
  if (Entry.Session() != fOwner.MessageSession()) return TURLRetrieveStatus::ursFail;
  Entry.InitialURL = text;
  Entry.InitialPort = port;
  switch (ProcessURL(port, mode, Entry)) {
    case TDownloadResult::drNeedsRetry:
      return TURLRetrieveStatus::ursTransportFail;
    case TDownloadResult::drProcessed:
    case TDownloadResult::drNotModified:
      return TURLRetrieveStatus::ursOK;
    default:
      return TURLRetrieveStatus::ursFail;
  }
}

// Runs the passport exchange at most once at a time across workers. No passport, or access already
// granted, needs no exchange. Credentials are gathered, then the state is checked again under the
// authentication lock, because another worker may have decided it meanwhile. An active back-off
// returns drNeedsRetry without asking. Otherwise a placeholder entry goes to the passport on port
// 443, and the result updates the back-off and the state.
TDownloadResult TQDSDownloaderBaseThread::CheckAuthentication(TQDSEntry& Entry) {
  const TWorkerSettings s = ReadSettings(fOwner);
  if (s.Passport.empty()) return TDownloadResult::drDontCare;
  if (fOwner.Authentication() == TAuthenticationState::asGranted)
    return TDownloadResult::drDontCare;
  // The credentials are fetched before the lock: LogonInfo may need the main
  // thread, which may itself be waiting for the lock.
  fPendingUser.clear();
  fPendingPwd.clear();
  if (s.Logon == TQDSLogon::lSpecific) {
    fPendingUser = s.SpecUser;
    fPendingPwd = s.SpecPassw;
  } else if (s.Logon != TQDSLogon::lAnonymous) {
    LogonInfo(fPendingUser, fPendingPwd);
  }
  fOwner.LockAuthentication();
  // The unlocker releases the authentication lock on every return and on exceptions.
  struct Unlocker {
    TWebEntityManager& m;
    ~Unlocker() { m.UnlockAuthentication(); }
  } unlocker{fOwner};
  switch (fOwner.Authentication()) {
    case TAuthenticationState::asGranted:
      return TDownloadResult::drDontCare;
    // Another worker was refused with the same credentials just now; asking
    // again before the state is reset would only repeat the refusal.
    case TAuthenticationState::asDenied:
      // Anonymous logons are not held back by a denial and ask again.
      if (s.Logon != TQDSLogon::lAnonymous) return TDownloadResult::drFailed;
      break;
    default:
      break;
  }
  auto& backoff = fOwner.PassportBackoff();
  if (backoff.failures.load() > 0 &&
      static_cast<std::int32_t>(backoff.retryAt.load() - GetTickCount()) > 0)
    return TDownloadResult::drNeedsRetry;
  // The exchange uses its own placeholder entry, so the passport's answer never lands in the job's
  // entry.
  std::unique_ptr<TQDSEntry> auth =
      MakeEntry(Entry.Session(), "Non-qds entity", TDataFlag::ldUnknown, TJobFlags());
  TQDSEntry& authEntry = *auth;
  authEntry.Reason = "Logging in";
  authEntry.InitialURL = s.Passport;
  authEntry.InitialPort = 443;
  All.clear();  // the passport's own answer headers, not a previous request's
  const TDownloadResult r = ProcessURL(443, TProcessingMode::amAuthenticate, authEntry);
  if (r == TDownloadResult::drNeedsRetry) {
    const int failures = backoff.failures.load() + 1;
    // retryAt is stored before failures, so a reader that checks failures first, as
    // WaitPassportBackoff does, reads the new retry time.
    backoff.retryAt.store(GetTickCount() + PassportRetryDelayMs(failures, All));
    backoff.failures.store(failures);
  } else {
    // Any decided answer resets the back-off.
    backoff.failures.store(0);
  }
  // Decided inside the lock, so that the workers waiting for it see the
  // verdict instead of exchanging again.
  if (r == TDownloadResult::drProcessed) {
    fOwner.SetOnline(true);
    fOwner.SetAuthentication(TAuthenticationState::asGranted);
  } else if ((r == TDownloadResult::drFailed || r == TDownloadResult::drMegaFailed ||
              r == TDownloadResult::drNotModified) &&
             Entry.Session() == fOwner.MessageSession()) {
    fOwner.SetAuthentication(TAuthenticationState::asDenied);
  }
  return r;
}

// The encodings offered are the ones CompleteDownloading can decode.
void TQDSDownloaderBaseThread::AddHeaders(TWinInetRequest& Request) {
  Request.AddHeader("Accept", "application/xml", true);
  Request.AddHeader("Accept-Encoding", "gzip,deflate", true);
}

void TQDSDownloaderBaseThread::HandleReplyStatusCode(TQDSEntry& Entry, TWinInetRequest& Request) {
  Entry.RequestStatus = Request.StatusCode();
  Entry.StatusMessage = Request.StatusText();
}

// Capped at INT32_MAX because OnWinInetProgress compares it with an int progress value.
void TQDSDownloaderBaseThread::SetMaxAnswerBytes(std::size_t Bytes) {
  fMaxAnswerBytes = std::min<std::size_t>(Bytes, INT32_MAX);
}

// Answers the transfer layer whether to go on reading. It stops on termination or once Progress
// passes the answer limit, which CompleteDownloading then finds. Example: with a limit of 1000,
// progress 1500 stops reading, and the body is rejected as too large.
void TQDSDownloaderBaseThread::OnWinInetProgress(TWinInetRequest&, int Progress,
                                                 bool& ContinueWork) {
  ContinueWork = !fTerminated.load();
  if (!ContinueWork) return;
  // An answer past the limit stops here; CompleteDownloading sees its size.
  if (static_cast<std::uint64_t>(Progress) > fMaxAnswerBytes.load()) {
    ContinueWork = false;
    return;
  }
  fProgressLatest = Progress;
  // One message per 100 ms at most, the first 100 ms into the request; the
  // final value follows at the end of the body (FlushProgress), so the main
  // thread always sees the latest, and a short answer costs one message.
  const std::uint32_t now = GetTickCount();
  // fProgressPostedAt is set when ProcessURL starts the request, so the first message comes no
  // earlier than 100 ms in.
  if (platform::TicksBetween(fProgressPostedAt, now) >= 100) {
    fProgressPosted = Progress;
    fProgressPostedAt = now;
    fOwner.TQDSMessageManager::PostMessage(TQDSMessageParam::mpDownloadProgress, Progress, 0);
  }
}

// Posts the latest value when the throttle held it back. Final resets the state for the next
// request.
void TQDSDownloaderBaseThread::FlushProgress(bool Final) {
  if (fProgressLatest > 0 && fProgressLatest != fProgressPosted && !fTerminated.load())
    fOwner.TQDSMessageManager::PostMessage(TQDSMessageParam::mpDownloadProgress, fProgressLatest,
                                           0);
  if (Final) {
    fProgressPosted = -1;
    fProgressLatest = 0;
  }
}

// Builds and posts a log entry with this worker's last answer headers and versions. The ratio is
// wire bytes over decoded bytes: 2000 received and 8000 decoded gives 0.25. ProcessURL clears the
// headers before it posts the request log, so that first entry has none.
void TQDSDownloaderBaseThread::PostLog(const TQDSEntry& Entry, bool WithAnswer,
                                       std::uint64_t RawBytes, std::string Wire,
                                       std::optional<TQDSPackedForm> WireForm) {
  auto log = WireForm ? MakeLogEntry(Entry, std::move(Wire), *WireForm) : MakeLogEntry(Entry);
  if (WithAnswer && Entry.Accumulator().Size() > 0)
    log->SetComprK(static_cast<double>(RawBytes) / static_cast<double>(Entry.Accumulator().Size()));
  log->SetBalancer(Balancer);
  log->SetCache(Cache);
  log->SetAllHeaders(All);
  log->SetQVersion(QVersion);
  log->SetSVersion(SVersion);
  fOwner.PostLogEntry(std::move(log), Entry.Session());
}

void TQDSDownloaderBaseThread::ReadAnswerHeaders(TQDSEntry& Entry, TWinInetRequest& Request) {
  // Each header is read on its own: a missing or bad one leaves only itself
  // unread.
  try {
    // A missing or unreadable Date header leaves ServerTime at 0.
    Entry.ServerTime = Request.GetHeaderAsDateTime(platform::HTTP_QUERY_DATE);
  } catch (const std::exception&) {
    Entry.ServerTime = 0;
  }
  Entry.LastModified = Request.GetHeaderAsStr(platform::HTTP_QUERY_LAST_MODIFIED);
  Entry.ETag = Request.GetHeaderAsStr(platform::HTTP_QUERY_ETAG);
  // A present but empty marker is a denial; a missing one is no answer.
  std::string marker;
  // A marker counts as granted only when it is exactly "granted"; the verdict is posted with the
  // entry's session. Without a marker, only the state asNone turns into asSkipped.
  if (Request.FindHeader("X-TarvoPassport-Marker", 0, marker)) {
    const bool granted = marker == "granted";
    Entry.TarvoPassport =
        granted ? TTarvoPassportReply::mprGranted : TTarvoPassportReply::mprDenied;
    fOwner.TQDSMessageManager::PostMessage(TQDSMessageParam::mpPassport, granted ? 1 : 0,
                                           Entry.Session());
  } else {
    fOwner.LockAuthentication();
    if (fOwner.Authentication() == TAuthenticationState::asNone)
      fOwner.SetAuthentication(TAuthenticationState::asSkipped);
    fOwner.UnlockAuthentication();
  }
  Balancer = Request.GetHeaderAsStr("X-Tarvo-Balancer");
  Cache = Request.GetHeaderAsStr(platform::HTTP_QUERY_CACHE_CONTROL);
  try {
    // Request headers come first and answer headers second, between the arrow lines.
    All = "---->\r\n" + Trim(Request.GetHeaders(true)) + "\r\n<----\r\n" +
          Trim(Request.GetHeaders(false));
  } catch (const std::exception&) {
    All.clear();
  }
  if (Versioned) {
    QVersion = Trim(Request.GetHeaderAsStr("X-Tarvo-QDS-Query-Version"));
    SVersion = Request.GetHeaderAsStr("X-Tarvo-QDS-Statement-Version");
    // A server that sends no query version is taken as supported.
    if (QVersion.empty()) {
      Entry.Supported = true;
    } else {
      long long n = 0;
      // Only leading digits count: "7" with compatible versions 5 to 8 is supported, while "abc"
      // reads as 0. Parsing stops past 31 bits.
      for (char c : QVersion) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        if (n > 0x7FFFFFFF) break;
      }
      Entry.Supported =
          n >= SupportedVersions.LowestCompatible && n <= SupportedVersions.HighestCompatible;
    }
  }
}

// Reads the body under the speed limit and decodes it by Content-Encoding into the entry's
// accumulator; other encodings are stored as received. An answer over the limit is cleared and
// thrown as EQDSException, which ProcessURL's catch turns into drMegaFailed. Returns true for a
// decoded, uninterrupted answer with a body or a status of 201, 202, 204 or 304. Unless LogIt is
// false, the log entry keeps the compressed bytes when decoding worked.
bool TQDSDownloaderBaseThread::CompleteDownloading(TQDSEntry& Entry, TWinInetRequest& Request,
                                                   bool LogIt) {
  // ProcessURL already set the start time; this covers callers that did not.
  if (Entry.DownloadStartedAt == 0) Entry.DownloadStartedAt = GetTickCount();
  const TWorkerSettings s = ReadSettings(fOwner);
  Request.ReadData(s.SpeedLimit);
  // A worker told to end stops reading (its progress handler answers so), and
  // the layer then reports the cut body without an error: never a good answer.
  const bool interrupted = fTerminated.load();
  FlushProgress(true);
  std::string raw = Request.Data().Release();
  const std::uint64_t rawBytes = raw.size();
  const std::string encoding =
      platform::AsciiLowerCase(Request.GetHeaderAsStr(platform::HTTP_QUERY_CONTENT_ENCODING));
  const std::size_t limit = fMaxAnswerBytes.load();
  // Reading stops at the block that passes the limit.
  TAnswerDecoding decoding =
      raw.size() > limit ? TAnswerDecoding::adTooLarge : TAnswerDecoding::adDone;
  // A compressed answer is logged as it came: it decodes to the accumulator.
  std::optional<TQDSPackedForm> wireForm;
  if (decoding == TAnswerDecoding::adDone && !raw.empty()) {
    std::string body;
    bool nothing = true;
    if (encoding.find("gzip") != std::string::npos) {
      decoding = InflateAnswer(raw, WindowBitsOf(TQDSPackedForm::pfGzip), limit, body, nothing);
      wireForm = TQDSPackedForm::pfGzip;
      Entry.Write(std::move(body));
    } else if (encoding.find("deflate") != std::string::npos) {
      // "deflate" is meant to be zlib-wrapped, but servers send raw deflate too.
      decoding = InflateAnswer(raw, WindowBitsOf(TQDSPackedForm::pfZlib), limit, body, nothing);
      wireForm = TQDSPackedForm::pfZlib;
      // The raw-deflate attempt is made only when the wrapped one failed without producing any
      // output.
      if (decoding == TAnswerDecoding::adDamaged && nothing) {
        decoding =
            InflateAnswer(raw, WindowBitsOf(TQDSPackedForm::pfRawDeflate), limit, body, nothing);
        wireForm = TQDSPackedForm::pfRawDeflate;
      }
      Entry.Write(std::move(body));
    } else {
      Entry.Write(std::move(raw));
    }
  }
  if (decoding == TAnswerDecoding::adTooLarge) {
    // Asking again would bring the same answer: a hard failure, and no part
    // of it is kept.
    Entry.Accumulator().Clear();
    throw EQDSException("The answer is larger than the limit of " + std::to_string(limit) +
                        " bytes");
  }
  const bool decoded = decoding == TAnswerDecoding::adDone;
  const int status = Request.StatusCode();
  // A body that does not decode is kept for the log but the answer is not
  // used: the exchange is retried.
  const bool result = decoded && !interrupted &&
                      (Entry.Accumulator().Size() > 0 || status == 201 || status == 202 ||
                       status == 204 || status == 304);
  // Status 0 means no status was received, and the entry keeps its previous values.
  if (status > 0) HandleReplyStatusCode(Entry, Request);
  if (!decoded) Entry.Msg = "Answer could not be decoded (" + encoding + ")";
  if (!LogIt)
    Entry.ParsingEndedAt = GetTickCount();
  else
    PostLog(Entry, true, rawBytes, std::move(raw), decoded ? wireForm : std::nullopt);
  return result;
}

TDownloadResult TQDSDownloaderBaseThread::ProcessURL(int Port, TProcessingMode Mode,
                                                     TQDSEntry& Entry) {
  const TWorkerSettings s = ReadSettings(fOwner);
  // An anonymous logon has nothing to prove to the passport.
  if (Mode == TProcessingMode::amAuthenticate && s.Logon == TQDSLogon::lAnonymous)
    return TDownloadResult::drProcessed;

  std::string_view rest = Entry.InitialURL;
  if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  const auto slash = rest.find('/');
  const std::string host(rest.substr(0, slash));
  std::string path = "/";
  if (slash != std::string_view::npos) path += std::string(rest.substr(slash + 1));

  // Per-request state is cleared so logs and progress never carry a previous request's values.
  Balancer.clear();
  Cache.clear();
  All.clear();
  QVersion.clear();
  SVersion.clear();
  fProgressPosted = -1;
  fProgressLatest = 0;
  fProgressPostedAt = GetTickCount();

  TDownloadResult result = TDownloadResult::drFailed;
  std::unique_ptr<TWinInternet> inet;
  std::unique_ptr<TWinInetRequest> request;
  try {
    inet = std::make_unique<TWinInternet>(fOwner.UserAgent());
    // Only amSimple requests, or a config that turns Secured off, go unencrypted.
    const bool secure = Mode != TProcessingMode::amSimple && s.Secured;
    TWinInetSession* session =
        inet->CreateSession(host, static_cast<std::uint16_t>(Port), true, secure);
    session->SetSecurityFlags(s.SecurityFlags);
    request = session->CreateRequest(path, ProcessingModeMethods[static_cast<int>(Mode)],
                                     &fOwner.CookieStorage());
    request->OnProgress = [this](TWinInetRequest& r, int p, bool& go) {
      OnWinInetProgress(r, p, go);
    };
    AddHeaders(*request);
    // Validators the entity supplied make the request conditional.
    if (Mode != TProcessingMode::amAuthenticate) {
      if (!Entry.ETag.empty()) request->AddHeader("If-None-Match", Entry.ETag, true);
      if (!Entry.LastModified.empty())
        request->AddHeader("If-Modified-Since", Entry.LastModified, true);
    }
    // Registered before sending so Terminate can close a stalled request; it is unregistered on
    // both paths before the request is destroyed.
    SetCurrentRequest(request.get());
    Entry.DownloadStartedAt = GetTickCount();
    Entry.Secured = session->Secure();
    // The request is logged before it is sent, without an answer.
    PostLog(Entry, false, 0);

    switch (Mode) {
      case TProcessingMode::amTLSGET:
        fOwner.AddGetHeaders(*request, Entry);
        request->SendRequest(suiAlways, fOwner.MainFormHandle(), std::string_view());
        break;
      case TProcessingMode::amTLSPUT:
      case TProcessingMode::amTLSPOST:
      case TProcessingMode::amTLSDELETE:
        fOwner.AddPostHeaders(*request, Entry);
        request->SendRequest(suiAlways, fOwner.MainFormHandle(), Entry.GetPostBody());
        Entry.ParsingEndedAt = GetTickCount();
        break;
      default:
        request->SendRequest(suiNever, 0, std::string_view());
    }

    // The passport's verdict by status: granted for 2xx and 3xx, a hard
    // failure for 400, refused for 401 and 403, worth another try otherwise.
    const auto passportVerdict = [](int status) {
      if (status >= 200 && status < 400) return TDownloadResult::drProcessed;
      if (status == 400) return TDownloadResult::drMegaFailed;
      if (status == 401 || status == 403) return TDownloadResult::drFailed;
      return TDownloadResult::drNeedsRetry;
    };

    const int status = request->StatusCode();
    // In the passport exchange, a 401 is answered once more with the pending credentials, now kept
    // in User and Pwd, and the verdict follows the second status. A 401 anywhere else fails. In
    // both cases the body is read and logged.
    if (status == 401) {
      if (Mode == TProcessingMode::amAuthenticate) {
        Entry.AuthRequest = true;
        User = fPendingUser;
        Pwd = fPendingPwd;
        request->Authenticate(User, Pwd);
        request->SendRequest(suiNever, 0, std::string_view());
        result = passportVerdict(request->StatusCode());
      } else {
        result = TDownloadResult::drFailed;
      }
      ReadAnswerHeaders(Entry, *request);
      CompleteDownloading(Entry, *request, true);
    } else {
      ReadAnswerHeaders(Entry, *request);
      const bool ok = CompleteDownloading(Entry, *request, true);
      if (Mode == TProcessingMode::amAuthenticate)
        result = passportVerdict(status);
      else if (status == 304 && ok)
        result = TDownloadResult::drNotModified;
      else
        result = ok ? TDownloadResult::drProcessed : TDownloadResult::drNeedsRetry;
      // Over TLS, a 403 or 404 on the first admitted job is reported to the owner with the body
      // text, or the status text when the body is empty, and fails hard.
      if (TLS() && Entry.JobFlags().Contains(TJobFlag::jfFirst) &&
          (status == 403 || status == 404)) {
        std::string text = Entry.AccumulatorAsString();
        if (text.empty()) text = request->StatusText();
        fOwner.OnInetException(EQDSException(text), Mode, false, Entry.JobFlags());
        result = TDownloadResult::drMegaFailed;
      }
    }
  } catch (...) {
    SetCurrentRequest(nullptr);
    request.reset();
    inet.reset();
    return ClassifyFailure(std::current_exception(), Mode, Entry);
  }
  SetCurrentRequest(nullptr);
  return result;
}

// Rethrows to dispatch on the exception type. Each branch marks the entry failed, fills status and
// message and posts a log, ignoring logging errors. It returns drNeedsRetry where another attempt
// may succeed and drMegaFailed otherwise, mostly after OnInetException.
TDownloadResult TQDSDownloaderBaseThread::ClassifyFailure(const std::exception_ptr& E,
                                                          TProcessingMode Mode, TQDSEntry& Entry) {
  const TJobFlags flags = Entry.JobFlags();
  const auto logIt = [&] {
    try {
      PostLog(Entry, false, 0);
    } catch (const std::exception&) {
    }
  };
  try {
    std::rethrow_exception(E);
  } catch (const EWinInetError& e) {
    if (Mode == TProcessingMode::amAuthenticate) Entry.AuthRequest = true;
    Entry.Failed();
    const std::uint32_t code = e.ErrCode();
    Entry.RequestStatus = static_cast<int>(code);
    Entry.StatusMessage = e.what();
    // The hint text is added only for a security channel error over TLS in the current session.
    if (code == platform::ERROR_INTERNET_SECURITY_CHANNEL_ERROR && TLS() &&
        Entry.Session() == fOwner.MessageSession())
      Entry.StatusMessage += std::string("\r\n") + NoTLSSupportDefault;
    logIt();
    // A timeout is retried without any report.
    if (code == platform::ERROR_INTERNET_TIMEOUT) return TDownloadResult::drNeedsRetry;
    if (code == 2 || code == platform::ERROR_INTERNET_DISCONNECTED) {
      // The offline mode is the user's choice, not a failure of the view: its
      // status is the small code 2, which the health verdict counts as no
      // failure (the platform reports it as ERROR_INTERNET_DISCONNECTED).
      Entry.RequestStatus = 2;
      if (fOwner.MarkGlobalOffline())
        fOwner.TQDSMessageManager::PostMessage(TQDSMessageParam::mpIEOffline, 0, Entry.Session());
      return TDownloadResult::drNeedsRetry;
    }
    // Codes with these upper 16 bits are reported, with the third argument false, and fail hard.
    if ((code >> 16) == 0xE071) {
      fOwner.OnInetException(e, Mode, false, flags);
      return TDownloadResult::drMegaFailed;
    }
    // Codes in this range also record their text through SetLastAuthError and are reported with
    // the third argument true.
    if (code >= 12037 && code <= 12046) {
      fOwner.SetLastAuthError(e.what());
      fOwner.OnInetException(e, Mode, true, flags);
      return TDownloadResult::drMegaFailed;
    }
    // Other network errors are reported only for the current session and a running worker; a stale
    // or terminating one just retries.
    if (Entry.Session() == fOwner.MessageSession() && !fTerminated.load()) {
      if (code == platform::ERROR_INTERNET_SECURITY_CHANNEL_ERROR && TLS()) {
        const EWinInetError withHint(Entry.StatusMessage, code, e.ErrCodeEx(), e.FuncName());
        fOwner.OnInetException(withHint, Mode, false, flags);
      } else {
        fOwner.OnInetException(e, Mode, false, flags);
      }
      return TDownloadResult::drMegaFailed;
    }
    return TDownloadResult::drNeedsRetry;
  } catch (const EValidataError& e) {
    const std::string message = std::string(e.what()) + " [" + e.SourceName() + "]";
    Entry.Failed();
    Entry.StatusMessage = "EValidataError: " + message;
    Entry.RequestStatus = static_cast<int>(e.ErrorCode());
    logIt();
    fOwner.OnInetException(EValidataError(message, e.ErrorCode(), e.SourceName()), Mode, true,
                           flags);
    return TDownloadResult::drMegaFailed;
  } catch (const EQDSException& e) {
    Entry.Failed();
    Entry.StatusMessage = std::string("EQDSException: ") + e.what();
    // A 403 already stored from the answer is kept; any other status is reset to 0.
    if (Entry.RequestStatus != 403) Entry.RequestStatus = 0;
    logIt();
    fOwner.OnInetException(e, Mode, false, flags);
    return TDownloadResult::drMegaFailed;
  } catch (const std::system_error& e) {
    Entry.Failed();
    Entry.StatusMessage = std::string("EOSError: ") + e.what();
    Entry.RequestStatus = e.code().value();
    logIt();
    fOwner.OnInetException(e, Mode, false, flags);
    return TDownloadResult::drMegaFailed;
  } catch (const std::exception& e) {
    Entry.Failed();
    Entry.StatusMessage = std::string("Exception: ") + e.what();
    // Any other exception gets status 12004 and is retried without a report.
    Entry.RequestStatus = 12004;
    logIt();
    return TDownloadResult::drNeedsRetry;
  }
}

}  // namespace tarvo
