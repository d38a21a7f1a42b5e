// The market-data disk cache's entries and the client built on it.
//
// Entries. // An entry is a file named GUID + ".dat" in the cache folder holding a zlib
// stream (deflate with the zlib header) of the document text. TCachedFile is
// the table's record of it; TCacheStream reads or writes it.
//
// Entries are shared by every process of the user, so an entry file is never
// trusted: a read inflates the whole file into memory under the cache lock and
// checks it against the recorded size and zlib's own checksum before anything
// is handed out, and a write builds the new contents in memory and stores them
// atomically (temporary file, rename; not flushed to the disk, the table is)
// under a fresh file name when the stream is closed. The entry's previous
// file is deleted once a saved table no longer names it (at once when no
// saved table ever named it). A file named in a table therefore never
// changes: a reader sees a whole document or a miss, never a torn one, and a
// stale record in another process can only miss.
//
// Threads: a TCachedFile belongs to its manager's table and is only touched
// under the manager's table lock. A TCacheStream belongs to the thread that
// created it.
//
// Cached views and the cached client (second half of this header): a
// TCachedWebView is a web entity that keeps the last document it received,
// parses it, tells its listeners what happened and keeps the document in the
// disk cache, so that the next start shows it before the network answers.
// TCachedQDSClient owns the cache, feeds cached views through its workers
// (TQDSCachedDownloaderThread) with conditional requests, and turns loading
// failures into error dialogs, one on screen at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/tvTaskDialogs.h"
#include "platform/core/DateTime.h"
#include "qds/ttQDSData.h"
#include "qds/ttQDSTransport.h"

namespace tarvo {

class TQDSCacheManager;

// True for names of the form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.dat" (hex
// digits of either case). The table may be written by any process of the
// user; only such names are ever opened or deleted, so a table naming
// "../x" or "/etc/passwd" cannot reach outside the cache folder.
bool IsCacheEntryFileName(const std::string& name);
// True for the temporaries an atomic write leaves when its writer dies:
// "." + an entry name, "TOC.dat", "TOC.bak" or "TOC.cleanup" + "." + 16 hex
// digits + ".tmp".
bool IsCacheTempName(const std::string& name);
// A fresh random GUID in its usual text form without braces, upper case.
std::string NewCacheGuid();

class TCachedFile {
 public:
  TCachedFile(TQDSCacheManager* owner, double ttl, std::string fileName,
              platform::TDateTime creation, std::int32_t size);

  const std::string& FileName() const noexcept { return fFileName; }  // relative
  std::string GetFileName() const;                                    // folder + name
  std::int32_t Size() const noexcept { return fSize; }
  double TTL() const noexcept { return fTTL; }
  platform::TDateTime Creation() const noexcept { return fCreation; }

  // Written by this manager since its last save: wins over the table on disk
  // when the two are merged; otherwise the table on disk is the newer record.
  bool Local() const noexcept { return fLocal; }
  void SetLocal(bool local) noexcept { fLocal = local; }
  void SetFileName(std::string name) { fFileName = std::move(name); }
  void SetSize(std::int32_t size) noexcept { fSize = size; }
  void SetCreation(platform::TDateTime creation) noexcept { fCreation = creation; }

 private:
  std::string fFileName;
  std::int32_t fSize;
  TQDSCacheManager* fOwner;
  double fTTL;
  platform::TDateTime fCreation;
  bool fLocal = false;
};

enum class TCacheStreamMode { Create, Read };

// A byte stream over one entry, created by TQDSCacheManager::FileStream.
//
// Read mode: the document is loaded and verified when the stream is created;
// Valid() is false when the entry is missing or damaged (the manager has then
// dropped it). Write mode: bytes collect in memory; Close (or the destructor)
// compresses them and stores them as described above, then records the
// size and the creation time in the table. Read and Write return -1 on a
// stream that is not valid, as a stream without a file does.
class TCacheStream {
 public:
  ~TCacheStream();
  TCacheStream(const TCacheStream&) = delete;
  TCacheStream& operator=(const TCacheStream&) = delete;

  bool Valid() const noexcept { return fValid; }
  TCacheStreamMode Mode() const noexcept { return fMode; }

  // Copies up to count bytes from the current position; the count copied, 0 at
  // the end, -1 when the stream is not valid or not readable.
  std::int64_t Read(void* buffer, std::int64_t count);
  // Appends/overwrites at the current position; count, or -1.
  std::int64_t Write(const void* buffer, std::int64_t count);
  // Moves the position (clamped to [0, Size()]); returns the new position.
  std::int64_t Seek(std::int64_t offset, int origin);  // origin: 0 begin, 1 current, 2 end
  std::int64_t Position() const noexcept { return fPos; }
  // Uncompressed size: the verified document when reading, the bytes written so far when writing.
  std::int64_t Size() const noexcept { return static_cast<std::int64_t>(fData.size()); }
  // The whole document (reading) or what was written (writing).
  const std::string& Data() const noexcept { return fData; }

  // Reading: hands the verified document over (the stream is empty after).
  std::string TakeData() noexcept { return std::exchange(fData, std::string()); }
  // Reading: the entry turned out useless to its reader (not a document of
  // its kind): it leaves the table, so that it is not read again. Its file
  // stays until the orphan sweep: a saved table may still name it.
  void Discard();

  // Writing: stores the entry now. False when the lock could not be taken or
  // the file could not be written (the entry is then dropped from the table).
  // Idempotent; the destructor calls it and ignores the result.
  bool Close();

 private:
  friend class TQDSCacheManager;
  TCacheStream(TQDSCacheManager* owner, std::string code, TCacheStreamMode mode,
               bool useCompression);

  TQDSCacheManager* fOwner;
  std::string fCode;
  TCacheStreamMode fMode;
  bool fUseCompression;
  double fTTL = 0;
  bool fValid = false;
  bool fClosed = false;
  std::string fData;
  std::int64_t fPos = 0;
};

// zlib helpers shared by the stream and the tests: compress at the default
// level with the zlib header; inflate expecting exactly expectedSize bytes and
// a good checksum (false otherwise). The recorded size comes from a shared
// table: a size that the packed bytes cannot hold (deflate expands at most
// 1032:1) is refused before anything is allocated, and the output grows only
// as data actually inflates. An allocation failure is a false result, never
// an exception.

std::string CacheDeflate(const std::string& data);
// Whether packed bytes of this length can hold a document of this size.
bool CachePlausibleSize(std::size_t packedSize, std::size_t expectedSize);
bool CacheInflate(const std::string& packed, std::size_t expectedSize, std::string& out);

// --- cached views and the cached client -------------------------------------------------

// What listeners of a cached view are told. The order is kept: ordinals
// travel in messages and logs.
enum class TQDSEntityEvent : std::uint8_t {
  qdseLoadingFailed,
  qdseLoadingGiveUp,
  qdseForbiddenResource,
  qdseLoadingSuccess,
  qdsePostingFailed,
  qdsePostingGiveUp,
  qdsePostingSuccess,
  qdseDeletingFailed,
  qdseDeletingGiveUp,
  qdseDeletingSuccess,
  qdseDestroyed
};

// How a view uses the disk cache: never; cached data good for the session;
// cached data good until the view's last date has passed.
enum class TCacheUse : std::uint8_t { cuNoCache, cuStatic, cuDynamic };

// Traits of a view, in bit order.
enum class TEntityOriginalityItem : std::uint8_t {
  oHistorical,
  oPartialLoading,           // loaded page by page
  oLanguageSpecific,         // address and cache key carry the language
  oParsingInMainThread,      // the freshly parsed document does not become the current one
  oSecondary,                // failures neither cancel other jobs nor raise dialogs
  oSupportsBoardGroups,      // the address may name a board through its group
  oNeverDownload,            // never queued for download
  oIfModifiedSinceDisabled,  // no conditional requests
  oReserved0,
  oReserved1
};
using TEntityOriginality = TEnumSet<TEntityOriginalityItem, std::uint16_t>;

// The validators the service gave for one request.
struct TModificationTime {
  std::string URN;  // lower-case path and query of the address as sent
  std::string LastModified;
  std::string ETag;
};

// Validators by lower-case path and query, sorted.
class TModificationTimes {
 public:
  void Set(const std::string& Key, std::string LastModified, std::string ETag);
  const TModificationTime* Find(const std::string& Key) const;
  void Remove(const std::string& Key) { fItems.erase(Key); }
  std::size_t Count() const noexcept { return fItems.size(); }

 private:
  std::map<std::string, TModificationTime> fItems;
};

// The key validators of an address are kept under: the lower-case path and
// query of the address text (host and port cut off).
std::string ValidatorKeyOf(const std::string& AddressText);

class TCachedWebView;
class TQDSCacheManager;

// Told what happens to a view; main thread.
class IQDSEventListener {
 public:
  virtual void QDSEntityEvent(TCachedWebView* View, TQDSEntityEvent Event) = 0;
  // A short name, used in job reasons and error texts.
  virtual std::string ListenerAlias() const = 0;

 protected:
  ~IQDSEventListener() = default;
};

// What a cached view needs of its owner besides IQDSViewHost.
class ICachedViewHost {
 public:
  // A stream over a cache entry, or nullptr (client not ready, reading in
  // without-cache mode, cache broken, a miss). TTL in days.
  virtual std::unique_ptr<TCacheStream> FileStream(const std::string& FileName,
                                                   TCacheStreamMode Mode, bool UseCompression,
                                                   double TTL) = 0;
  virtual TQDSCacheManager* GetQDSCacheManager() = 0;
  // The class documents are parsed with.
  virtual TDocKeeperClass DocKeeperClass() = 0;

 protected:
  ~ICachedViewHost() = default;
};

// What feeding a view from the web came to.
enum class TFeedingResult : std::uint8_t { frParseFailed, frNoDocument, frParsed };

// A web entity that keeps its last document, parses it, tells listeners and
// caches it. Created on the main thread by a client that implements
// ICachedViewHost (else EInvalidCast "Owner MUST implement ICachedViewHost",
// and nothing was created); freed with TWebEntity::Free, which stores the
// document in the cache first.
//
// Threads: listeners are added, removed and told on the main thread. The
// document, the validators and the parsed data of derived views are guarded
// by the view's lock (Lock/Unlock): workers feed the view under it.
class TCachedWebView : public TWebEntity {
 public:
  TCachedWebView(IQDSViewHost* Owner, const std::vector<std::string>& Params);
  std::string ClassName() const override { return "TCachedWebView"; }

  // --- listeners (main thread) ---
  // Ignores nullptr; adds a listener once, then asks the workers to look at
  // the view's running job again.
  void AddEventListener(IQDSEventListener* Listener);
  void RemoveEventListener(IQDSEventListener* Listener);
  // When the client is ready, tells each listener qdseDestroyed (first to
  // last) and removes it; then forgets them all.
  void ReleaseListeners();
  // Clears the error flags, then tells every listener, last to first. A
  // listener may add or remove listeners meanwhile: the walk goes over a
  // copy and skips those that left.
  virtual void NotifyListeners(TQDSEntityEvent Event);
  // A listener's answer during a failure notification.
  virtual void ErrorHandled(TQDSEntityEvent Event, bool CouldBeSkipped);
  std::size_t ListenerCount() const noexcept { return fListenersList.size(); }
  bool ErrorWasHandled() const noexcept { return fErrorHandled; }
  bool ErrorCouldBeSkipped() const noexcept { return fErrorCouldBeSkipped; }

  // --- the disk cache (calling thread) ---
  // Loads the view from the cache once: true when it was. A missing,
  // unreadable or foreign entry is a miss (the last two leave the table).
  bool TryToLoad();
  virtual void SaveToDisk();
  // prefix + file name + ".json"
  std::string CacheKey() const;
  virtual std::string InternalFileNamePrefix() const { return {}; }
  virtual bool ReadCachedData(TCacheStream& Stream);
  virtual void SaveCachedData(TCacheStream& Stream);
  virtual TCacheUse GetUsesCache() const { return TCacheUse::cuDynamic; }
  // True unless there is a document and it came from the web. Asked under
  // the view's lock.
  virtual bool GetPreventSaving() const;
  // Asked before the view's lock is taken (so a view may consult locks that
  // rank above its own, such as its owner's): true prevents the save.
  virtual bool GetPreventSavingUnlocked() const { return false; }

  // --- feeding (worker thread, under the view's lock) ---
  // From the cache: the document into the view, then Parse(doc, nullptr).
  bool Feed(TCacheStream& Stream);
  virtual TFeedingResult Feed(TQDSEntry& Entry);
  // The answer was "not modified".
  virtual void NothingToFeed(TQDSEntry& Entry);
  // Stores the entry's validators (when it carries any) under its key;
  // derived views parse their data and extend it. Entry is nullptr for a
  // document from the cache.
  virtual bool Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry);
  // Loads a document (cache form from a stream, the answer text from an
  // entry). True when one resulted and it is valid. From a stream, Doc
  // changes only then; from an entry it holds whatever resulted (also an
  // invalid document), and nothing after an error.
  bool UpdateDoc(TCacheStream& Stream, IDocKeeperPtr& Doc);
  bool UpdateDoc(TQDSEntry& Entry, IDocKeeperPtr& Doc);
  // The entry's validators under its key, when it carries any.
  void RememberValidators(const TQDSEntry& Entry);
  // Forgets the validators of the entry's key: its answer was not used.
  void ForgetValidators(const TQDSEntry& Entry);

  void AfterRestart() override;
  void Lock() override { fViewDataCS.lock(); }
  void Unlock() override { fViewDataCS.unlock(); }
  // Releases the listeners and, when the client is ready, saves to disk.
  void BeforeDestruction() override;

  // --- state ---
  ICachedViewHost* ViewHost() const noexcept { return fViewHost; }
  IDocKeeperPtr Doc();
  double TTL() const noexcept { return fTTL; }
  const std::string& FileName() const noexcept { return fFileName; }
  void SetFileName(std::string Name) { fFileName = std::move(Name); }
  bool Changed() const noexcept { return fChanged; }
  double LastLoadingTime() const noexcept { return fLastLoadingTime.load(); }
  void SetLastLoadingTime(double Value) noexcept { fLastLoadingTime = Value; }
  TEntityOriginality EntityOriginality() const noexcept {
    return TEntityOriginality::FromBits(fEntityOriginality.load());
  }
  void SetEntityOriginality(TEntityOriginality Value) noexcept {
    fEntityOriginality = Value.Bits();
  }
  // Validators kept for a key (under the view's lock).
  std::optional<TModificationTime> ModificationTime(const std::string& Key);
  bool HasModificationTimes();
  // Workers mark what they did.
  void AddViewState(TWebEntityState State) { AddState(State); }

 protected:
  ~TCachedWebView() override;

  ICachedViewHost* fViewHost = nullptr;
  std::vector<IQDSEventListener*> fListenersList;
  std::recursive_mutex fViewDataCS;
  IDocKeeperPtr fDoc;
  double fTTL = 2.0;
  bool fErrorHandled = false;
  bool fErrorCouldBeSkipped = false;
  std::atomic<double> fLastLoadingTime{0};
  std::string fFileName;
  std::atomic<bool> fChanged{false};
  std::unique_ptr<TModificationTimes> fModificationTimes;
  std::atomic<TEntityOriginality::word_type> fEntityOriginality{0};
};

// Makes a cached view of a class (the virtual constructor of views).
using TCachedWebViewClass = TCachedWebView* (*)(IQDSViewHost* Owner,
                                                const std::vector<std::string>& Params);
template <class T>
TCachedWebView* MakeCachedView(IQDSViewHost* Owner, const std::vector<std::string>& Params) {
  return new T(Owner, Params);
}

// A dialog waiting for the one on screen to close.
struct TPendingErrorMessage {
  std::string fMain;
  std::string fText;
  std::vector<int> fButtons;          // modal results, left to right
  std::vector<std::string> fMyNames;  // their captions; empty: the common button
  bool fRestartIfRetryPressed = false;
  std::string fCheckBoxText;
  bool* fCheckBoxFlag = nullptr;  // ticked: set true (the client's own flags)
  std::unique_ptr<TTaskDialogWidget> fAVisDialogParameter;
  std::unique_ptr<TTaskDialogWidget> fDialogParameter;
};

class TCachedQDSClient;

// The worker of a cached client: feeds cached views.
class TQDSCachedDownloaderThread : public TQDSDownloaderBaseThread {
 public:
  explicit TQDSCachedDownloaderThread(TWebEntityManager& Owner);
  std::string ClassName() const override { return "TQDSCachedDownloaderThread"; }
  // The first worker of its client, decided when it first starts and kept
  // through restarts.
  bool IAmMain() const noexcept { return fIAmMain; }

 protected:
  // Posts mpCheckUpdates.
  void EventTimeout() override;
  [[nodiscard]] TDownloadResult ProcessDownloading(TDownloadJob& Job, TqdsURL& URL) override;
  [[nodiscard]] TDownloadResult ProcessSending(TPutJob& Job, TqdsURL& URL) override;
  void WriteDownloadedDataToView(TQDSEntry& Entry, TWebEntity* Entity) override;
  void WriteSentResultDataToView(TQDSEntry& Entry, TWebEntity* Entity) override;
  void Startup() override;
  void Shutdown() override {}
  void LogonInfo(std::string& User, std::string& Password) override;

  // Feeds the view: 1 when the answer gave nothing to use (asked again),
  // else the feeding result's ordinal.
  virtual int WriteDownloadedData(TQDSEntry& Entry, TCachedWebView& View);
  // The answer was 304.
  virtual void NothingNewToView(TQDSEntry& Entry, TWebEntity* Entity);
  [[nodiscard]] TDownloadResult WriteGetResultWithLock(TQDSEntry& Entry, TWebEntity* Entity);
  [[nodiscard]] TDownloadResult WriteSentResultWithLock(TQDSEntry& Entry, TWebEntity* Entity);
  // Sends to the main thread and waits for the answer, giving up when the
  // worker is told to terminate (nullopt then).
  std::optional<std::intptr_t> SendToMainThread(TQDSMessageParam Param, std::intptr_t LParam);

  bool fIAmMain = false;

 private:
  bool fStartedOnce = false;
};

// The stopping deleter of the client's cache manager.
struct TCacheManagerRelease {
  void operator()(TQDSCacheManager* Manager) const;
};

// The unit-wide cache folder the client computes (ending with "/").
std::string QDSCacheFolder();

// A web-entity manager that owns the disk cache, feeds cached views and shows
// loading failures. Main thread, as its base. Still abstract: a client says
// what to do on transport errors and failed logons (OnInetException,
// OnCantLogin).
class TCachedQDSClient : public TWebEntityManager, public ICachedViewHost {
 public:
  // WithoutCache: the cache is never read (still written).
  TCachedQDSClient(platform::WindowHandle MainThreadFormHandle, bool WithoutCache);
  ~TCachedQDSClient() override;
  // As the base, then stops and frees the cache manager.
  void BeforeDestruction() override;

  virtual std::string GetName() const { return "Web Client"; }

  // --- ICachedViewHost ---
  std::unique_ptr<TCacheStream> FileStream(const std::string& FileName, TCacheStreamMode Mode,
                                           bool UseCompression, double TTL) override;
  TQDSCacheManager* GetQDSCacheManager() override;
  TDocKeeperClass DocKeeperClass() override { return &TDocKeeper::Make; }

  virtual bool ErrorsAreUseless() { return true; }
  virtual int QdsErrorImage() { return 2; }

  // Views with oNeverDownload are never queued.
  void AddDownloadJob(const std::string& Reason, TWebEntity* Entity, bool Interactive) override;
  void HandleCrushed(TQDSEntry& Entry, TWebEntity* Entity, bool GaveUp) override;
  void FreeEntityInMainThread(TWebEntity* Entity) override;
  void Startup() override;
  void Shutdown() override;
  void RestartCompleted() override;
  TQDSDownloaderThreadClass QDSDownloaderThreadClass() override;

  // Shows the dialog, or queues it when one is on screen (one per content
  // text). Main thread.
  void ShowOrQueue(std::unique_ptr<TPendingErrorMessage> Message);

  // --- state (main thread) ---
  int FeedingExceptionCount() const noexcept { return fFeedingExceptionCount; }
  const std::string& LastFailSource() const noexcept { return fLastFailSource; }
  bool DialogPresent() const noexcept { return fTypicalTaskDialogPresent; }
  std::size_t PendingDialogCount() const noexcept { return fPendingErrorMessages.size(); }
  bool Running() const noexcept { return fRunning; }
  bool WithoutCache() const noexcept { return fWithoutCache; }
  bool IgnoreForbidden() const noexcept { return fIgnoreForbidden; }
  bool IgnoreNotSupported() const noexcept { return fIgnoreNotSupported; }

 protected:
  void FreeEntities() override;
  void DoProcessMessageFromMainThread(TWebClientMessage& Message) override;
  // mpFeedingException for a view.
  virtual void HandleFeedingException(TCachedWebView& View);
  // Shows one dialog; true when it asks for a restart (a reconnect dialog
  // answered with retry).
  bool ShowPending(TPendingErrorMessage& Message);

  int fFeedingExceptionCount = 0;
  std::string fLastFailSource = "No fails";
  std::vector<std::pair<std::string, std::unique_ptr<TPendingErrorMessage>>> fPendingErrorMessages;
  bool fTypicalTaskDialogPresent = false;
  bool fRunning = false;
  std::unique_ptr<TQDSCacheManager, TCacheManagerRelease> fQDSCacheManager;
  bool fWithoutCache = false;
  std::string fAlreadyStopped, fErrorCaption, fBadResponce, fErrorFeed2;
  // "Ignore this next time", per kind, for the life of the client.
  bool fIgnoreForbidden = false;
  bool fIgnoreNotSupported = false;
};

}  // namespace tarvo
