/*
 * Supports an on-disk cache for web views and the client that downloads their data. Small helpers
 * check entry and temporary file names, make random GUID names, and pack or unpack entries with
 * zlib under size checks. A view reads and writes its document through
 * TCachedQDSClient::FileStream, which hands back a TCacheStream from the cache manager. A Create
 * stream collects bytes in memory and passes them to the manager's CommitEntry when it closes.
 * Downloads go through ProcessDownloading, which attaches the stored validators, fetches the URL
 * and feeds the answer to the view under the entity lock. Results reach the main thread as posted
 * messages, which DoProcessMessageFromMainThread turns into listener events or queued error
 * dialogs.
 */
#include "qds/ttQDSCache.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>

#include "host/tvLocale.h"
#include "platform/core/DateTime.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Format.h"
#include "platform/core/ScopedLock.h"
#include "platform/core/Text.h"
#include "platform/system/Dialogs.h"
#include "qds/ttQDSCacheManager.h"

namespace tarvo {

// Accepts exactly the shape NewCacheGuid produces plus an extension: 40 characters, dashes at 8,
// 13, 18 and 23, and hex digits elsewhere in the first 36. A GUID followed by ".DAT" passes, while
// a 39-character name or one with "g" at position 0 fails.
bool IsCacheEntryFileName(const std::string& name) {
  // 8-4-4-4-12 hex digits, then ".dat" (any case, as Windows names compare).
  if (name.size() != 40) return false;
  // Only the first 36 characters are checked here; the last four are the extension.
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  // Lowercasing a copy lets ".DAT" and ".Dat" match the same as ".dat".
  std::string ext = name.substr(36);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return ext == ".dat";
}

// Recognizes "." + base + "." + 16 hex digits + ".tmp". For ".TOC.dat.0123456789abcdef.tmp" (29
// characters), base is substr(1, 29 - 1 - 21) = "TOC.dat" and suffix is the last 21 characters.
bool IsCacheTempName(const std::string& name) {
  constexpr std::size_t kSuffix = 1 + 16 + 4;  // "." + hex + ".tmp"
  // The length floor keeps the base length at zero or more, so the substr arithmetic below cannot
  // wrap.
  if (name.size() < 1 + kSuffix || name[0] != '.') return false;
  const std::string base = name.substr(1, name.size() - 1 - kSuffix);
  const std::string suffix = name.substr(name.size() - kSuffix);
  // substr(17) is the last four characters of the 21-character suffix.
  if (suffix[0] != '.' || suffix.substr(17) != ".tmp") return false;
  for (std::size_t i = 1; i <= 16; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(suffix[i]))) return false;
  // The table names must match case exactly; only entry names get the case-blind extension test.
  return base == "TOC.dat" || base == "TOC.bak" || base == "TOC.cleanup" ||
         IsCacheEntryFileName(base);
}

// Returns 36 uppercase hex-and-dash characters that IsCacheEntryFileName accepts once ".dat" is
// added.
std::string NewCacheGuid() {
  // Names only need to be unique among the cache's files, across processes:
  // a random (version 4) GUID from a per-thread generator seeded by the OS.
  thread_local std::mt19937_64 gen{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                   std::random_device{}()};
  // Two 64-bit draws fill the 16 bytes of the GUID.
  unsigned char b[16];
  const std::uint64_t a = gen(), c = gen();
  std::memcpy(b, &a, 8);
  std::memcpy(b + 8, &c, 8);
  // Forces the high nibble of byte 6 to 4, the version-4 marker.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Forces the top two bits of byte 8 to binary 10, the standard GUID variant.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives 8-4-4-4-12 grouping: 32 hex digits plus 4 dashes,
    // so the dashes land at 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

// Produces a zlib stream (header, deflate data, Adler-32) at the default level; an empty result
// means compress2 failed.
std::string CacheDeflate(const std::string& data) {
  // compressBound is the worst-case output size, so one compress2 call always has room.
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  std::string out(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    return {};
  // compress2 rewrites bound with the real length, so this trims the spare space.
  out.resize(bound);
  return out;
}

// Rejects a recorded size that the packed bytes could not inflate to, and any size above
// INT32_MAX. For example, 10,320,000 expected bytes need at least 10,000 packed bytes, so 9,999
// fails.
bool CachePlausibleSize(std::size_t packedSize, std::size_t expectedSize) {
  // Deflate's best case is 258 bytes per 2 bits: 1032:1, plus the header.
  constexpr std::size_t kMaxRatio = 1032;
  // This is the same 32-bit signed limit TCacheStream::Write keeps.
  if (expectedSize > static_cast<std::size_t>(INT32_MAX)) return false;
  return expectedSize / kMaxRatio <= packedSize;
}

bool CacheInflate(const std::string& packed, std::size_t expectedSize, std::string& out) {
  // The recorded size bounds the output, so a hostile file cannot make us
  // write more than the table promised; a hostile table cannot make us
  // allocate what the file cannot hold; inflate checks the Adler-32 at the
  // end of the stream, and anything left over or missing is a damaged entry.
  out.clear();
  // Checked before anything is allocated, so a huge recorded size beside a tiny file never
  // reserves memory.
  if (!CachePlausibleSize(packed.size(), expectedSize)) return false;
  // avail_in is a uInt, so a larger input could not be handed to inflate in one go.
  if (packed.size() > static_cast<std::size_t>(UINT32_MAX)) return false;
  // Zero-initializing leaves zalloc, zfree and opaque null, so zlib uses its default allocators.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  bool ok = false;
  try {
    // zlib declares next_in non-const but inflate only reads through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    // Start from what a typical document compresses to and grow geometrically
    // as the data really inflates; one byte beyond the record catches a
    // longer stream.
    out.resize(std::min<std::size_t>(expectedSize + 1, packed.size() * 4 + 4096));
    std::size_t done = 0;
    int rc = Z_OK;
    for (;;) {
      // The buffer is full: either it grows or the stream is too long.
      if (done == out.size()) {
        // A buffer already at expectedSize + 1 and filled means inflate produced more than
        // recorded; rc is still Z_OK, so ok ends up false.
        if (out.size() > expectedSize) break;  // more data than recorded
        out.resize(std::min<std::size_t>(expectedSize + 1, out.size() * 2));
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + done);
      zs.avail_out = static_cast<uInt>(out.size() - done);
      rc = inflate(&zs, Z_NO_FLUSH);
      // inflate lowers avail_out by what it wrote, so this is the total produced so far.
      done = out.size() - zs.avail_out;
      if (rc == Z_STREAM_END) break;
      // Z_DATA_ERROR and the other failures end here, as does Z_BUF_ERROR when input runs out
      // before the stream end.
      if (rc != Z_OK) break;  // damaged, or truncated (Z_BUF_ERROR without input)
    }
    // All three must hold: the stream ended, its length equals the record, and no input bytes
    // trail it.
    ok = rc == Z_STREAM_END && done == expectedSize && zs.avail_in == 0;
    out.resize(ok ? done : 0);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  inflateEnd(&zs);
  // Swapping with a fresh string frees the capacity, not just the length, after a failed inflate.
  if (!ok) std::string().swap(out);
  return ok;
}

TCachedFile::TCachedFile(TQDSCacheManager* owner, double ttl, std::string fileName,
                         platform::TDateTime creation, std::int32_t size)
    : fFileName(std::move(fileName)), fSize(size), fOwner(owner), fTTL(ttl), fCreation(creation) {}

// Plain concatenation: the stored name is taken relative to the manager's Folder exactly as that
// returns it.
std::string TCachedFile::GetFileName() const {
  return fOwner->Folder() + fFileName;
}

TCacheStream::TCacheStream(TQDSCacheManager* owner, std::string code, TCacheStreamMode mode,
                           bool useCompression)
    : fOwner(owner), fCode(std::move(code)), fMode(mode), fUseCompression(useCompression) {}

// Closing here means a Create stream dropped without Close still commits what was written.
TCacheStream::~TCacheStream() {
  Close();
}

// Reads from the in-memory fData at fPos. Returns -1 when the stream is invalid, not a Read stream
// or count is negative, and 0 at the end. With Size 10, fPos 8 and count 5, it copies 2 bytes.
std::int64_t TCacheStream::Read(void* buffer, std::int64_t count) {
  if (!fValid || fMode != TCacheStreamMode::Read || count < 0) return -1;
  const std::int64_t n = std::min<std::int64_t>(count, Size() - fPos);
  if (n <= 0) return 0;
  std::memcpy(buffer, fData.data() + fPos, static_cast<std::size_t>(n));
  fPos += n;
  return n;
}

// Grows the buffer to fPos + count, overwriting in place after a backward Seek. A zero count
// returns 0 and changes nothing.
std::int64_t TCacheStream::Write(const void* buffer, std::int64_t count) {
  if (!fValid || fClosed || fMode != TCacheStreamMode::Create || count < 0) return -1;
  // The recorded size is a 32-bit signed number; refuse to grow past it
  // rather than record a wrapped size.
  if (fPos + count > INT32_MAX) return -1;
  // Seek clamps to Size, so end never leaves a gap of unwritten bytes before fPos.
  const auto end = static_cast<std::size_t>(fPos + count);
  if (end > fData.size()) fData.resize(end);
  if (count) std::memcpy(fData.data() + fPos, buffer, static_cast<std::size_t>(count));
  fPos += count;
  return count;
}

// origin 0 counts from the start, 1 from fPos, and any other value from the end. The result is
// clamped to [0, Size], so with Size 100 and fPos 40, Seek(-50, 1) gives 0.
std::int64_t TCacheStream::Seek(std::int64_t offset, int origin) {
  std::int64_t base = origin == 0 ? 0 : origin == 1 ? fPos : Size();
  fPos = std::clamp<std::int64_t>(base + offset, 0, Size());
  return fPos;
}

// Only the first call does any work. A Read stream, or a Create stream that is no longer valid,
// just reports its validity.
bool TCacheStream::Close() {
  if (fClosed) return true;
  fClosed = true;
  if (!fValid || fMode != TCacheStreamMode::Create) return fValid;
  // Only now does the manager see the buffered bytes, stored under fCode with this stream's
  // compression choice and fTTL.
  return fOwner->CommitEntry(fCode, fData, fUseCompression, fTTL);
}

}  // namespace tarvo

namespace tarvo {

// --- cached views and the cached client ---------------------------------------------------

void TCacheStream::Discard() {
  // Only a Read stream can drop its entry; a Create stream has nothing committed yet.
  if (fMode != TCacheStreamMode::Read) return;
  fOwner->DropEntry(fCode, false);
  // After this, Read returns -1 and Close reports false.
  fValid = false;
  fData.clear();
}

// --- validators ---

void TModificationTimes::Set(const std::string& Key, std::string LastModified, std::string ETag) {
  // operator[] inserts or reuses the key's record, so a later Set replaces both validators.
  TModificationTime& t = fItems[Key];
  t.URN = Key;
  t.LastModified = std::move(LastModified);
  t.ETag = std::move(ETag);
}

// The returned pointer stays usable until that key is removed or the table is destroyed.
const TModificationTime* TModificationTimes::Find(const std::string& Key) const {
  auto it = fItems.find(Key);
  return it == fItems.end() ? nullptr : &it->second;
}

std::string ValidatorKeyOf(const std::string& AddressText) {
  std::string_view rest = AddressText;
  if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  const std::size_t slash = rest.find('/');
  rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  return platform::AsciiLowerCase(rest);
}

// --- the view ---

namespace {

IQDSViewHost* CheckedViewHost(IQDSViewHost* Owner) {
  // Checked before the entity joins its owner's list: a view that cannot be
  // made must leave nothing behind there.
  if (dynamic_cast<ICachedViewHost*>(Owner) == nullptr)
    throw EInvalidCast("Owner MUST implement ICachedViewHost");
  return Owner;
}

// Parameters are joined with no separator, so {"a", "b"} gives "ab.dat" and an empty list gives
// ".dat".
std::string JoinParams(const std::vector<std::string>& Params) {
  std::string s;
  for (const auto& p : Params) s += p;
  return s + ".dat";
}

// No settings object counts as caching off.
bool CachingOn(IQDSViewHost* Host) {
  const TWebServiceConfig* s = Host->GetSettings();
  return s != nullptr && s->Caching();
}

}  // namespace

// The second dynamic_cast cannot yield null here, because CheckedViewHost has already thrown for
// such an Owner.
TCachedWebView::TCachedWebView(IQDSViewHost* Owner, const std::vector<std::string>& Params)
    : TWebEntity(CheckedViewHost(Owner)),
      fViewHost(dynamic_cast<ICachedViewHost*>(Owner)),
      fFileName(JoinParams(Params)) {}

TCachedWebView::~TCachedWebView() = default;

// Null is ignored and a listener is never listed twice. Every non-null call, even for a listener
// already listed, asks the host to iterate threads with irCheckProcessing for this view.
void TCachedWebView::AddEventListener(IQDSEventListener* Listener) {
  if (Listener == nullptr) return;
  if (std::find(fListenersList.begin(), fListenersList.end(), Listener) == fListenersList.end())
    fListenersList.push_back(Listener);
  fQDSViewHost->IterateThreads(TThreadIterationReason::irCheckProcessing, this);
}

void TCachedWebView::RemoveEventListener(IQDSEventListener* Listener) {
  // Erases every copy of the listener; once the list is empty, swapping with a new vector frees
  // its capacity.
  std::erase(fListenersList, Listener);
  if (fListenersList.empty()) std::vector<IQDSEventListener*>().swap(fListenersList);
}

// Listeners hear qdseDestroyed only while the host is ready; the list ends empty either way.
void TCachedWebView::ReleaseListeners() {
  if (fQDSViewHost->GetReady()) {
    // Bounded by the listeners there were: one that adds itself back while
    // being told cannot keep the loop going.
    for (std::size_t left = fListenersList.size(); left > 0 && !fListenersList.empty(); --left) {
      IQDSEventListener* first = fListenersList.front();
      first->QDSEntityEvent(this, TQDSEntityEvent::qdseDestroyed);
      // Erasing by value rather than popping the front stays correct even if the callback already
      // changed the list.
      std::erase(fListenersList, first);
    }
  }
  std::vector<IQDSEventListener*>().swap(fListenersList);
}

// Resets the error flags so that only ErrorHandled calls made during this round count. Walks a
// copy newest-first, skips listeners removed meanwhile, and does not tell ones added during the
// walk.
void TCachedWebView::NotifyListeners(TQDSEntityEvent Event) {
  fErrorHandled = false;
  fErrorCouldBeSkipped = false;
  const std::vector<IQDSEventListener*> snapshot = fListenersList;
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    if (std::find(fListenersList.begin(), fListenersList.end(), *it) == fListenersList.end())
      continue;  // left during the walk
    (*it)->QDSEntityEvent(this, Event);
  }
}

// Listeners call this from inside NotifyListeners; HandleFeedingException reads the flags right
// after.
void TCachedWebView::ErrorHandled(TQDSEntityEvent, bool CouldBeSkipped) {
  fErrorHandled = true;
  fErrorCouldBeSkipped = CouldBeSkipped;
}

// With params {"a"}, the key is the prefix followed by "a.dat.json".
std::string TCachedWebView::CacheKey() const {
  return InternalFileNamePrefix() + fFileName + ".json";
}

// Loads at most once per view, and returns true only when the cached bytes gave a valid document.
bool TCachedWebView::TryToLoad() {
  if (State().Contains(TWebEntityState::wesLoadedFromCache)) return false;
  if (!CachingOn(fQDSViewHost) || !fQDSViewHost->GetReady()) return false;
  const std::string key = CacheKey();
  std::unique_ptr<TCacheStream> stream;
  // Whatever goes wrong with one entry is a miss, and an entry that cannot be
  // used leaves the table; only the manager's own lock time-out breaks the
  // whole cache.
  try {
    TQDSCacheManager* manager = fViewHost->GetQDSCacheManager();
    // The existence check comes first, so a missing entry never opens a stream.
    if (manager == nullptr || !manager->DataExists(key)) return false;
    stream = fViewHost->FileStream(key, TCacheStreamMode::Read, true, fTTL);
    if (!stream || !stream->Valid()) return false;
    bool ok;
    {
      // The entity lock covers only the document swap, not opening the entry.
      const platform::ScopedLock hold(*this);
      ok = ReadCachedData(*stream);
    }
    if (!ok) {
      // An unusable entry is dropped, so the next try does not read it again.
      stream->Discard();
      return false;
    }
  } catch (const std::exception&) {
    if (stream) stream->Discard();
    return false;
  }
  // This flag makes later calls return false at once. Session 0 and ldUnknown mark a block that
  // came from the cache, not from a download.
  AddState(TWebEntityState::wesLoadedFromCache);
  Handle(TWebAction::acInsertBlock, TDataFlag::ldUnknown, 0);
  return true;
}

// Stores the document only when caching is on for this view and it has changed. Nothing is written
// unless the Create stream opened, and Close commits the result, which is ignored.
void TCachedWebView::SaveToDisk() {
  if (GetUsesCache() == TCacheUse::cuNoCache || !CachingOn(fQDSViewHost)) return;
  if (GetPreventSavingUnlocked()) return;
  const platform::ScopedLock hold(*this);
  // Checked again under the lock, since the state can change after the unlocked check.
  if (GetPreventSaving()) return;
  std::unique_ptr<TCacheStream> stream =
      fViewHost->FileStream(CacheKey(), TCacheStreamMode::Create, true, fTTL);
  if (!stream) return;
  SaveCachedData(*stream);
  stream->Close();
}

// Replaces fDoc only with a valid document. An invalid entry leaves fDoc as it was, but an
// exception while loading clears it.
bool TCachedWebView::ReadCachedData(TCacheStream& Stream) {
  return UpdateDoc(Stream, fDoc);
}

// One Write of the whole serialized document. Past the INT32_MAX limit, Write returns -1 and the
// entry commits with no bytes.
void TCachedWebView::SaveCachedData(TCacheStream& Stream) {
  if (!fDoc) return;
  TQDSMemoryStream bytes;
  fDoc->Save(bytes);
  Stream.Write(bytes.Bytes().data(), static_cast<std::int64_t>(bytes.Bytes().size()));
}

// Saving is allowed only when a document exists and fChanged is set, which Feed does on frParsed.
bool TCachedWebView::GetPreventSaving() const {
  return !(fDoc && fChanged.load());
}

// Passing no entry to Parse means nothing loaded from the cache records validators.
bool TCachedWebView::Feed(TCacheStream& Stream) {
  const platform::ScopedLock hold(*this);
  if (!UpdateDoc(Stream, fDoc)) return false;
  return Parse(fDoc, nullptr);
}

// Loads into a local first, so a failed load never reaches fDoc. The result is frNoDocument with
// no valid document, otherwise frParsed or frParseFailed from Parse.
TFeedingResult TCachedWebView::Feed(TQDSEntry& Entry) {
  IDocKeeperPtr d;
  TFeedingResult result = TFeedingResult::frNoDocument;
  if (UpdateDoc(Entry, d))
    result = Parse(d, &Entry) ? TFeedingResult::frParsed : TFeedingResult::frParseFailed;
  // An answer without a usable document leaves the current one: it is asked
  // again, and the view keeps showing what it had.
  if (result != TFeedingResult::frNoDocument &&
      !EntityOriginality().Contains(TEntityOriginalityItem::oParsingInMainThread))
    fDoc = d;
  // The parse end time is stamped whatever the result.
  Entry.ParsingEndedAt = platform::GetTickCount();
  if (result == TFeedingResult::frParsed) {
    fChanged = true;
  } else {
    // An answer the view could not use must come again in full: with its
    // validators kept, the next request would be answered "not modified".
    ForgetValidators(Entry);
    Dump(Entry);
  }
  return result;
}

// For answers with nothing to load, only the parse end time is recorded.
void TCachedWebView::NothingToFeed(TQDSEntry& Entry) {
  Entry.ParsingEndedAt = platform::GetTickCount();
}

// As written here, every parse succeeds; the only work is recording validators for network
// entries.
bool TCachedWebView::Parse(const IDocKeeperPtr&, TQDSEntry* Entry) {
  if (Entry != nullptr) RememberValidators(*Entry);
  return true;
}

namespace {
// ProcessDownloading always fills ValidatorKey with a non-empty key, so the URN fallback serves
// other entries. This must match the key ProcessDownloading looks up.
std::string KeyOfEntry(const TQDSEntry& Entry) {
  return Entry.ValidatorKey.empty() ? platform::AsciiLowerCase(Entry.URN) : Entry.ValidatorKey;
}
}  // namespace

// An answer with neither validator changes nothing. The table is made on first use and overwritten
// per key.
void TCachedWebView::RememberValidators(const TQDSEntry& Entry) {
  if (Entry.LastModified.empty() && Entry.ETag.empty()) return;
  const platform::ScopedLock hold(*this);
  if (!fModificationTimes) fModificationTimes = std::make_unique<TModificationTimes>();
  fModificationTimes->Set(KeyOfEntry(Entry), Entry.LastModified, Entry.ETag);
}

void TCachedWebView::ForgetValidators(const TQDSEntry& Entry) {
  const platform::ScopedLock hold(*this);
  if (fModificationTimes) fModificationTimes->Remove(KeyOfEntry(Entry));
}

// Takes the stream's bytes and keeps Doc only for a valid document.
bool TCachedWebView::UpdateDoc(TCacheStream& Stream, IDocKeeperPtr& Doc) {
  try {
    TQDSMemoryStream bytes(Stream.TakeData());
    // An entry that is no good document of the view leaves it as it was.
    IDocKeeperPtr loaded = LoadDocument(fViewHost->DocKeeperClass(), true, bytes, BlockName());
    if (!loaded || !loaded->getValid()) return false;
    Doc = std::move(loaded);
    return true;
  } catch (const std::exception&) {
    Doc.reset();
    return false;
  }
}

// Rewinds the accumulator before loading. Unlike the stream overload, Doc is assigned even when
// the result is invalid, so callers must rely on the return value.
bool TCachedWebView::UpdateDoc(TQDSEntry& Entry, IDocKeeperPtr& Doc) {
  try {
    Entry.Accumulator().Seek(0);
    Doc = LoadDocument(fViewHost->DocKeeperClass(), false, Entry.Accumulator(), BlockName());
    return Doc && Doc->getValid();
  } catch (const std::exception&) {
    Doc.reset();
    return false;
  }
}

// With every validator gone, each request after a restart asks for the full data.
void TCachedWebView::AfterRestart() {
  TWebEntity::AfterRestart();
  const platform::ScopedLock hold(*this);
  fModificationTimes.reset();
}

// Listeners hear of the destruction before the last save; exceptions from either step stop here.
void TCachedWebView::BeforeDestruction() {
  try {
    ReleaseListeners();
    if (fQDSViewHost->GetReady()) SaveToDisk();
  } catch (const std::exception&) {
    // The view goes anyway; a document that could not be stored is only not
    // cached.
  }
}

// Returns a copy of the pointer, taken under the lock.
IDocKeeperPtr TCachedWebView::Doc() {
  const platform::ScopedLock hold(*this);
  return fDoc;
}

// Returns a copy, so the caller needs no lock afterwards; a missing table or key gives nullopt.
std::optional<TModificationTime> TCachedWebView::ModificationTime(const std::string& Key) {
  const platform::ScopedLock hold(*this);
  if (!fModificationTimes) return std::nullopt;
  const TModificationTime* t = fModificationTimes->Find(Key);
  if (t == nullptr) return std::nullopt;
  return *t;
}

bool TCachedWebView::HasModificationTimes() {
  const platform::ScopedLock hold(*this);
  return fModificationTimes && fModificationTimes->Count() > 0;
}

// --- the worker ---

TQDSCachedDownloaderThread::TQDSCachedDownloaderThread(TWebEntityManager& Owner)
    : TQDSDownloaderBaseThread(Owner) {}

// fIAmMain is true only for the worker at index 0 of the owner's list at the first start.
void TQDSCachedDownloaderThread::Startup() {
  TQDSDownloaderBaseThread::Startup();
  // Decided once, when the client starts its workers (they are all listed
  // by then): a restart calls Startup again, and must not take the part away.
  if (!fStartedOnce) {
    fStartedOnce = true;
    fIAmMain = fOwner.ThreadCount() > 0 && fOwner.Thread(0) == this;
  }
}

// This worker sends no credentials.
void TQDSCachedDownloaderThread::LogonInfo(std::string& User, std::string& Password) {
  User.clear();
  Password.clear();
}

void TQDSCachedDownloaderThread::EventTimeout() {
  // Posts mpCheckUpdates with zero parameters to the owner's queue, so the check runs on the main
  // thread.
  fOwner.TQDSMessageManager::PostMessage(TQDSMessageParam::mpCheckUpdates, 0, 0);
}

std::optional<std::intptr_t> TQDSCachedDownloaderThread::SendToMainThread(TQDSMessageParam Param,
                                                                          std::intptr_t LParam) {
  // In slices: a message not yet handled when the slice ends is withdrawn,
  // so the worker can look at its terminate flag and ask again.
  while (!Terminated()) {
    // Cleared first, so a stale error code is not mistaken for a timeout.
    platform::SetLastError(0);
    // Each try waits 50 in SendMessageFor's timeout units; only ERROR_TIMEOUT leads to another
    // try.
    if (auto answer = fOwner.SendMessageFor(Param, LParam, 50)) return answer;
    if (platform::GetLastError() != platform::ERROR_TIMEOUT) return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// A light log copy for the end of handling: the early copy has the answer
// and its headers; this one only carries when handling ended.
std::unique_ptr<TQDSLogEntry> HandlingEndedLogEntry(const TQDSEntry& Entry) {
  TQDSEntry copy(Entry.Session(), Entry.EntityClassName(), Entry.DataFlag(), Entry.JobFlags());
  // Assigning through base references copies only the TQDSBaseEntry part, not the accumulator or
  // the other derived fields.
  static_cast<TQDSBaseEntry&>(copy) = static_cast<const TQDSBaseEntry&>(Entry);
  copy.Reason = Entry.Reason;
  copy.Method = Entry.Method;
  copy.URN = Entry.URN;
  copy.ValidatorKey = Entry.ValidatorKey;
  return MakeLogEntry(copy);
}

}  // namespace

// Builds an entry, attaches stored validators unless the view disables them, and fetches the URL.
// Transport failures become a retry or a failure, and an answer is handed on under the entity
// lock. Only handled answers post the end-of-handling log entry.
TDownloadResult TQDSCachedDownloaderThread::ProcessDownloading(TDownloadJob& Job, TqdsURL& URL) {
  auto* view = dynamic_cast<TCachedWebView*>(Job.Entity());
  if (view == nullptr) return TDownloadResult::drFailed;
  std::unique_ptr<TQDSEntry> entry = NewEntryByJob(Job);
  {
    TqdsURL::Lock();
    // ScopeExit releases the URL lock even if reading the address throws.
    const platform::ScopeExit unlock([] { TqdsURL::Unlock(); });
    entry->ValidatorKey = ValidatorKeyOf(URL.GetAsString());
  }
  if (!view->EntityOriginality().Contains(TEntityOriginalityItem::oIfModifiedSinceDisabled)) {
    if (auto t = view->ModificationTime(entry->ValidatorKey)) {
      entry->LastModified = t->LastModified;
      entry->ETag = t->ETag;
    }
  }
  // The loading time is set before the request, so it is set even when the request fails.
  view->SetLastLoadingTime(platform::Now());
  const TURLRetrieveStatus status = RetrieveUrl(URL, *entry);
  switch (status) {
    case TURLRetrieveStatus::ursFail:
      return TDownloadResult::drFailed;
    case TURLRetrieveStatus::ursTransportFail: {
      // A view that went down for good is not asked again; anything else
      // (a stall, an empty answer) is.
      if (!fOwner.ValidEntity(view)) return TDownloadResult::drFailed;
      const TEntityHealth health = fOwner.EntityCrushed(*entry, view);
      return health == TEntityHealth::ehCrushed ? TDownloadResult::drFailed
                                                : TDownloadResult::drNeedsRetry;
    }
    case TURLRetrieveStatus::ursOK:
      break;
  }
  const TDownloadResult result = WriteGetResultWithLock(*entry, view);
  fOwner.PostLogEntry(HandlingEndedLogEntry(*entry), entry->Session());
  return result;
}

TDownloadResult TQDSCachedDownloaderThread::WriteGetResultWithLock(TQDSEntry& Entry,
                                                                   TWebEntity* Entity) {
  // A view that is gone leaves nothing to deliver to, so the job counts as processed.
  if (!fOwner.ValidEntity(Entity)) return TDownloadResult::drProcessed;
  const platform::ScopedLock hold(*Entity);
  switch (fOwner.EntityCrushed(Entry, Entity)) {
    case TEntityHealth::ehCrushed:
      return Entity->GetForbidden(Entry.Method) != TForbiddenness::fNone
                 ? TDownloadResult::drForbidden
                 : TDownloadResult::drFailed;
    case TEntityHealth::ehSick:
      return TDownloadResult::drNeedsRetry;
    case TEntityHealth::ehHealthy:
      // A result of 1 (empty answer or no document) asks for another try.
      return WriteDownloadedData(Entry, static_cast<TCachedWebView&>(*Entity)) == 1
                 ? TDownloadResult::drNeedsRetry
                 : TDownloadResult::drProcessed;
    case TEntityHealth::ehNotModified:
      // Nothing changed: the job is done, and the worker goes on.
      NothingNewToView(Entry, Entity);
      return TDownloadResult::drNotModified;
  }
  return TDownloadResult::drFailed;
}

void TQDSCachedDownloaderThread::WriteDownloadedDataToView(TQDSEntry& Entry, TWebEntity* Entity) {
  if (auto* view = dynamic_cast<TCachedWebView*>(Entity)) (void)WriteDownloadedData(Entry, *view);
}

// Returns 1 when there is nothing to show (an empty answer or no document), which the caller
// treats as a retry. Otherwise it returns the feeding result as an int, or 2 after an exception.
int TQDSCachedDownloaderThread::WriteDownloadedData(TQDSEntry& Entry, TCachedWebView& View) {
  if (Entry.Accumulator().Size() == 0) return 1;
  const auto id = static_cast<std::intptr_t>(View.Id());
  int answer = 2;
  try {
    Entry.Accumulator().Seek(0);
    const TFeedingResult r = View.Feed(Entry);
    answer = static_cast<int>(r);
    switch (r) {
      case TFeedingResult::frNoDocument:
        View.SetFailCount(TRequestMethod::mGet, View.GetFailCount(TRequestMethod::mGet) - 1);
        return 1;
      case TFeedingResult::frParsed:
        fOwner.TQDSMessageManager::PostMessage(TQDSMessageParam::mpFeedingSuccess, id,
                                               Entry.Session());
        break;
      case TFeedingResult::frParseFailed:
        if (!View.EntityOriginality().Contains(TEntityOriginalityItem::oSecondary)) {
          // Failures in secondary views post nothing. A failure on the first job clears all queued
          // jobs.
          if (Entry.JobFlags().Contains(TJobFlag::jfFirst)) fOwner.ClearAllJobs(false);
          fOwner.TQDSMessageManager::PostMessage(TQDSMessageParam::mpFeedingException, id,
                                                 Entry.Session());
        }
        break;
    }
  } catch (const std::exception& e) {
    View.SetLastError(TRequestMethod::mGet, e.what());
    View.Dump(Entry);
    fOwner.TQDSMessageManager::PostMessage(TQDSMessageParam::mpFeedingException, id,
                                           Entry.Session());
    answer = 2;
  }
  // Reached after a parse success, a parse failure or an exception, but not for an empty answer or
  // no document.
  View.AddViewState(TWebEntityState::wesDownloaded);
  View.Handle(TWebAction::acInsertBlock, Entry.DataFlag(), Entry.Session());
  return answer;
}

// A 304 counts as success: listeners hear it and the block is inserted again with the data already
// held. Exceptions stop here.
void TQDSCachedDownloaderThread::NothingNewToView(TQDSEntry& Entry, TWebEntity* Entity) {
  try {
    auto* view = dynamic_cast<TCachedWebView*>(Entity);
    if (view == nullptr) return;
    // A 304 that carries validators brings them up to date.
    view->RememberValidators(Entry);
    view->NothingToFeed(Entry);
    fOwner.TQDSMessageManager::PostMessage(TQDSMessageParam::mpFeedingSuccess,
                                           static_cast<std::intptr_t>(view->Id()), Entry.Session());
    view->Handle(TWebAction::acInsertBlock, Entry.DataFlag(), Entry.Session());
  } catch (const std::exception&) {
  }
}

// Sends carry no validators and post no log entry, and every failure is final. A transport failure
// is still reported to EntityCrushed while the view is valid.
TDownloadResult TQDSCachedDownloaderThread::ProcessSending(TPutJob& Job, TqdsURL& URL) {
  auto* view = dynamic_cast<TCachedWebView*>(Job.Entity());
  if (view == nullptr) return TDownloadResult::drFailed;
  std::unique_ptr<TQDSEntry> entry = NewEntryByJob(Job);
  const TURLRetrieveStatus status = RetrieveUrl(URL, *entry);
  if (status == TURLRetrieveStatus::ursOK) return WriteSentResultWithLock(*entry, view);
  if (status == TURLRetrieveStatus::ursTransportFail && fOwner.ValidEntity(view))
    (void)fOwner.EntityCrushed(*entry, view);
  return TDownloadResult::drFailed;
}

TDownloadResult TQDSCachedDownloaderThread::WriteSentResultWithLock(TQDSEntry& Entry,
                                                                    TWebEntity* Entity) {
  if (!fOwner.ValidEntity(Entity)) return TDownloadResult::drProcessed;
  const platform::ScopedLock hold(*Entity);
  switch (fOwner.EntityCrushed(Entry, Entity)) {
    case TEntityHealth::ehCrushed:
      return Entity->GetForbidden(Entry.Method) != TForbiddenness::fNone
                 ? TDownloadResult::drForbidden
                 : TDownloadResult::drFailed;
    case TEntityHealth::ehSick:
      // Unlike a GET, where ehSick asks for a retry, a sick answer to a send is a failure.
      return TDownloadResult::drFailed;
    case TEntityHealth::ehHealthy:
    case TEntityHealth::ehNotModified:
      // ehNotModified is treated as a successful send.
      WriteSentResultDataToView(Entry, Entity);
      return TDownloadResult::drProcessed;
  }
  return TDownloadResult::drFailed;
}

void TQDSCachedDownloaderThread::WriteSentResultDataToView(TQDSEntry& Entry, TWebEntity* Entity) {
  auto* view = dynamic_cast<TCachedWebView*>(Entity);
  if (view == nullptr) return;
  // The message posted depends on the request method.
  fOwner.TQDSMessageManager::PostMessage(SuccessMessage(Entry.Method),
                                         static_cast<std::intptr_t>(view->Id()), Entry.Session());
  view->AddViewState(TWebEntityState::wesPosted);
  view->Handle(TWebAction::acPostingBlock, Entry.DataFlag(), Entry.Session());
}

// --- the client ---

namespace {
// A single folder setting is shared by all clients; each client constructor overwrites it with
// DefaultFolder.
std::mutex gCacheFolderLock;
std::string gCacheFolder;
}  // namespace

std::string QDSCacheFolder() {
  std::lock_guard lock(gCacheFolderLock);
  return gCacheFolder;
}

// The manager is stopped before it is deleted; null is ignored.
void TCacheManagerRelease::operator()(TQDSCacheManager* Manager) const {
  if (Manager == nullptr) return;
  Manager->Stop();
  delete Manager;
}

TCachedQDSClient::TCachedQDSClient(platform::WindowHandle MainThreadFormHandle, bool WithoutCache)
    : TWebEntityManager(MainThreadFormHandle), fWithoutCache(WithoutCache) {
  {
    std::lock_guard lock(gCacheFolderLock);
    gCacheFolder = TQDSCacheManager::DefaultFolder();
  }
  fAlreadyStopped = Translate("WebData", "QDSAlreadyStopped", "Interaction with QDS was stopped");
  fErrorCaption = Translate("WebData", "QDSErrorCap", "Web Client Error");
  fBadResponce = Translate("WebData", "QDSErrorBadResp", "Bad Server Response");
  fErrorFeed2 =
      Translate("WebData", "QDSErrorFeed2", "Loading goes completely wrong. Will give up now.");
  // The client's own errors are shown as the host's task dialogs.
  EQDSException::SetTaskDialogPresenter(&PresentErrorTaskDialog);
}

TCachedQDSClient::~TCachedQDSClient() = default;

void TCachedQDSClient::BeforeDestruction() {
  TWebEntityManager::BeforeDestruction();
  // The cache manager is released after the base class has done its part.
  fQDSCacheManager.reset();
}

// Returns null while the client is not ready. A client without cache never reads but still writes
// entries.
std::unique_ptr<TCacheStream> TCachedQDSClient::FileStream(const std::string& FileName,
                                                           TCacheStreamMode Mode,
                                                           bool UseCompression, double TTL) {
  if (!GetReady()) return nullptr;
  if (fWithoutCache && Mode == TCacheStreamMode::Read) return nullptr;
  TQDSCacheManager* manager = GetQDSCacheManager();
  if (manager == nullptr) return nullptr;
  manager->DataExists(FileName);  // loads the table on first use
  return manager->FileStream(FileName, Mode, UseCompression, TTL);
}

// Made on first use, with the folder current at that moment and the host from fSettings or else
// LastConfig. Later calls reuse it even if the host changes.
TQDSCacheManager* TCachedQDSClient::GetQDSCacheManager() {
  if (!fQDSCacheManager) {
    std::string host;
    if (fSettings != nullptr)
      host = fSettings->Host();
    else
      host = LastConfig().Host();
    fQDSCacheManager.reset(new TQDSCacheManager(QDSCacheFolder(), host));
  }
  return fQDSCacheManager.get();
}

void TCachedQDSClient::AddDownloadJob(const std::string& Reason, TWebEntity* Entity,
                                      bool Interactive) {
  // Views flagged oNeverDownload get no download job.
  if (auto* view = dynamic_cast<TCachedWebView*>(Entity))
    if (view->EntityOriginality().Contains(TEntityOriginalityItem::oNeverDownload)) return;
  TWebEntityManager::AddDownloadJob(Reason, Entity, Interactive);
}

// An unknown method is treated as GET. For cached views, the last error is cleared when errors are
// useless, or set to the status text for a GET that has not given up. Other views keep theirs.
void TCachedQDSClient::HandleCrushed(TQDSEntry& Entry, TWebEntity* Entity, bool GaveUp) {
  TWebEntityManager::HandleCrushed(Entry, Entity, GaveUp);
  if (Entity == nullptr) return;
  const TRequestMethod method =
      Entry.Method == TRequestMethod::mUnknown ? TRequestMethod::mGet : Entry.Method;
  if (dynamic_cast<TCachedWebView*>(Entity) != nullptr) {
    if (ErrorsAreUseless())
      Entity->SetLastError(method, {});
    else if (method == TRequestMethod::mGet && !GaveUp)
      Entity->SetLastError(method, Entry.StatusMessage);
  }
  Entity->Dump(Entry);
  TQDSMessageManager::PostMessage(GaveUp ? StoppedMessage(method) : ExceptionMessage(method),
                                  static_cast<std::intptr_t>(Entity->Id()), Entry.Session());
}

// Sends acObjectDestroy under the entity lock unless destruction has already begun, then lets the
// base class free the entity.
void TCachedQDSClient::FreeEntityInMainThread(TWebEntity* Entity) {
  if (Entity == nullptr) return;
  {
    const platform::ScopedLock hold(*Entity);
    if (!Entity->State().Contains(TWebEntityState::wesDestroying))
      Entity->Handle(TWebAction::acObjectDestroy, TDataFlag::ldUnknown, 0);
  }
  TWebEntityManager::FreeEntityInMainThread(Entity);
}

void TCachedQDSClient::FreeEntities() {
  TWebEntityManager::FreeEntities();
  fQDSCacheManager.reset();
}

// The counters are reset before the base class starts the workers. fRunning decides whether a
// Retry press may restart.
void TCachedQDSClient::Startup() {
  fFeedingExceptionCount = 0;
  fLastFailSource = "No fails";
  fRunning = true;
  TWebEntityManager::Startup();
}

void TCachedQDSClient::Shutdown() {
  fRunning = false;
  // Queued dialogs are dropped. A dialog already on screen ends its own loop, which then finds
  // fRunning false.
  fPendingErrorMessages.clear();
  fTypicalTaskDialogPresent = false;
  TWebEntityManager::Shutdown();
}

void TCachedQDSClient::RestartCompleted() {
  TWebEntityManager::RestartCompleted();
  fFeedingExceptionCount = 0;
}

TQDSDownloaderThreadClass TCachedQDSClient::QDSDownloaderThreadClass() {
  return [](TWebEntityManager& Owner) -> std::unique_ptr<TQDSDownloaderBaseThread> {
    return std::make_unique<TQDSCachedDownloaderThread>(Owner);
  };
}

void TCachedQDSClient::DoProcessMessageFromMainThread(TWebClientMessage& Message) {
  const auto p = Message.Param();
  // Relies on the enum order: only parameters from mpFeedingException to mpDeletingStopped are
  // handled here.
  if (p < TQDSMessageParam::mpFeedingException || p > TQDSMessageParam::mpDeletingStopped) {
    TWebEntityManager::DoProcessMessageFromMainThread(Message);
    return;
  }
  auto* view = dynamic_cast<TCachedWebView*>(FindEntity(static_cast<TWebEntityId>(Message.LParam)));
  if (view == nullptr || !ValidEntity(view)) return;
  if (p == TQDSMessageParam::mpFeedingException) {
    // A feeding exception is shown whenever the client is alive, even if not ready; the other
    // events below need readiness.
    if (GetAlive()) HandleFeedingException(*view);
    return;
  }
  if (!GetReady()) return;
  switch (p) {
    case TQDSMessageParam::mpFeedingSuccess:
      view->NotifyListeners(TQDSEntityEvent::qdseLoadingSuccess);
      break;
    case TQDSMessageParam::mpPostingSuccess:
    case TQDSMessageParam::mpPuttingSuccess:
      view->NotifyListeners(TQDSEntityEvent::qdsePostingSuccess);
      break;
    case TQDSMessageParam::mpDeletingSuccess:
      view->NotifyListeners(TQDSEntityEvent::qdseDeletingSuccess);
      break;
    case TQDSMessageParam::mpFeedingStopped:
      view->NotifyListeners(TQDSEntityEvent::qdseLoadingGiveUp);
      break;
    // Other parameters in the range are not acted on here.
    default:
      break;
  }
}

// Shows one of two kinds of dialog. A forbidden or unsupported resource gets a checkbox to stop
// further ones. Otherwise a failure count allows two detailed messages, then a final one, then
// none.
void TCachedQDSClient::HandleFeedingException(TCachedWebView& View) {
  // The details: the address and, when there is one, what the service said.
  std::string url;
  if (TqdsURL* u = View.GetURL(TRequestMethod::mGet)) {
    TqdsURL::Lock();
    const platform::ScopeExit unlock([] { TqdsURL::Unlock(); });
    url = u->GetAsString();
  }
  std::unique_ptr<TTaskDialogWidget> details;
  if (!View.AnswerDump().empty()) {
    auto group =
        std::make_unique<TTaskDialogGroupBox>(Translate("WebData", "QDSURLnData", " URL & Data "));
    group->Add(std::make_unique<TTaskDialogMemo>(url));
    group->Add(std::make_unique<TTaskDialogMemo>(View.AnswerDump()));
    details = std::move(group);
  } else {
    details = std::make_unique<TTaskDialogMemo>(url);
  }
  const std::string caller = View.LastCallerOrName();

  const TForbiddenness forbidden = View.GetForbidden(TRequestMethod::mGet);
  if (forbidden != TForbiddenness::fNone) {
    View.NotifyListeners(TQDSEntityEvent::qdseForbiddenResource);
    if (View.ErrorWasHandled()) return;
    // Example: if caller X fails three times in a row, the first is shown, the second is skipped,
    // and the third is shown.
    if (caller == fLastFailSource) {
      // The same caller again, at once: not shown; the next one is.
      fLastFailSource = "Does not matter";
      return;
    }
    fLastFailSource = caller;
    auto m = std::make_unique<TPendingErrorMessage>();
    m->fButtons = {platform::IDCLOSE};
    m->fMyNames = {std::string()};
    m->fCheckBoxText = Translate("WebData", "QDSIgnoreForbidden", "Ignore this next time");
    // A 403 and any other forbiddenness each have their own ignore flag, which the checkbox sets.
    if (forbidden == TForbiddenness::f403) {
      if (fIgnoreForbidden) return;
      m->fMain = Translate("WebData", "QDSCantLoadForbData", "Access is prohibited");
      m->fText = platform::Format(Translate("WebData", "QDSForbiddenMsg",
                                            "Resource \"%s\" is forbidden for the current login."),
                                  {caller});
      m->fCheckBoxFlag = &fIgnoreForbidden;
    } else {
      if (fIgnoreNotSupported) return;
      m->fMain = "Unsupported resource";
      m->fText =
          platform::Format(Translate("WebData", "QDSNotSupportedMsg",
                                     "Resource \"%s\" has unsupported version.\r\nTerminal is "
                                     "possibly out-of-date."),
                           {caller});
      m->fCheckBoxFlag = &fIgnoreNotSupported;
    }
    m->fDialogParameter = std::move(details);
    ShowOrQueue(std::move(m));
    return;
  }

  // Example over five failures: the counts before each are 0 to 4, so the event is
  // qdseLoadingFailed four times, then qdseLoadingGiveUp. The dialogs shown are detailed at counts
  // 1 and 2, fErrorFeed2 at 3, and none from 4 on.
  View.NotifyListeners(fFeedingExceptionCount > 3 ? TQDSEntityEvent::qdseLoadingGiveUp
                                                  : TQDSEntityEvent::qdseLoadingFailed);
  // A listener that handled the error and marked it skippable keeps it out of the count.
  if (View.ErrorWasHandled() && View.ErrorCouldBeSkipped()) return;
  ++fFeedingExceptionCount;
  auto m = std::make_unique<TPendingErrorMessage>();
  if (fFeedingExceptionCount < 3) {
    m->fText = platform::Format(
        Translate("WebData", "QDSErrorFeed", "Web Client failed to load data for \"%s\"."),
        {caller});
    const std::string problem = View.GetLastError(TRequestMethod::mGet);
    if (!problem.empty())
      m->fAVisDialogParameter = std::make_unique<TTaskDialogMemo>(
          platform::Format(Translate("WebData", "QDSErrorFeedWMsg", "Problem was: %s"), {problem}));
  } else if (fFeedingExceptionCount == 3) {
    m->fText = fErrorFeed2;
  } else {
    return;
  }
  m->fMain = fBadResponce;
  // After a server error, the text says interaction stopped, and a Reconnect button restarts the
  // client.
  if (GetCriticalServerError() || GetRecoverableServerError()) {
    m->fText = platform::Format("%s.\r\n%s", {fAlreadyStopped, m->fText});
    m->fButtons = {platform::IDRETRY, platform::IDCLOSE};
    m->fMyNames = {Translate("WebData", "QDSRestart", "Reconnect"), std::string()};
    m->fRestartIfRetryPressed = true;
  } else {
    m->fButtons = {platform::IDCLOSE};
    m->fMyNames = {std::string()};
  }
  m->fDialogParameter = std::move(details);
  ShowOrQueue(std::move(m));
}

// A button with a name becomes a custom button; a blank name maps to the matching common button.
// Returns true only when the message asks for a restart and Retry was pressed.
bool TCachedQDSClient::ShowPending(TPendingErrorMessage& Message) {
  TTaskDialog d;
  d.Caption = fErrorCaption;
  d.MainInstruction = Message.fMain.empty() ? fBadResponce : Message.fMain;
  d.Content = Message.fText;
  d.Icon = TaskDialogIconOfIndex(QdsErrorImage());
  for (std::size_t i = 0; i < Message.fButtons.size(); ++i) {
    const int id = Message.fButtons[i];
    const std::string name = i < Message.fMyNames.size() ? Message.fMyNames[i] : std::string();
    if (!name.empty()) {
      d.CustomButtons.push_back({id, name});
    } else if (id == platform::IDCLOSE) {
      d.CommonButtons |= tcbClose;
    } else if (id == platform::IDOK) {
      d.CommonButtons |= tcbOk;
    } else if (id == platform::IDRETRY) {
      d.CommonButtons |= tcbRetry;
    } else if (id == platform::IDCANCEL) {
      d.CommonButtons |= tcbCancel;
    }
  }
  if (Message.fCheckBoxFlag != nullptr) {
    d.CheckBoxText = Message.fCheckBoxText;
    d.CheckBoxChecked = *Message.fCheckBoxFlag;
  }
  // The widgets are moved out, so a message can be shown only once.
  if (Message.fAVisDialogParameter) d.Widgets.push_back(std::move(Message.fAVisDialogParameter));
  if (Message.fDialogParameter) d.Widgets.push_back(std::move(Message.fDialogParameter));
  const TTaskDialogResult r = ShowTaskDialog(d);
  // The checkbox can only set its flag, never clear it.
  if (Message.fCheckBoxFlag != nullptr && r.Checked) *Message.fCheckBoxFlag = true;
  return Message.fRestartIfRetryPressed && r.ModalResult == platform::IDRETRY;
}

// Runs on the main thread only. While a dialog is up, new messages are queued unless one with the
// same text is already waiting. Otherwise it shows the message and then drains the queue in order.
void TCachedQDSClient::ShowOrQueue(std::unique_ptr<TPendingErrorMessage> Message) {
  fMainThread.CalledOnValidThread("TCachedQDSClient::ShowOrQueue");
  if (!Message) return;
  if (fTypicalTaskDialogPresent) {
    const bool known = std::any_of(fPendingErrorMessages.begin(), fPendingErrorMessages.end(),
                                   [&](const auto& p) { return p.first == Message->fText; });
    if (!known) fPendingErrorMessages.emplace_back(Message->fText, std::move(Message));
    return;
  }
  fTypicalTaskDialogPresent = true;
  // The queue may grow (or be dropped by a shutdown) while a dialog is up:
  // each round takes the head out before showing it.
  bool restart = ShowPending(*Message);
  Message.reset();
  // A Retry that asks for a restart stops the draining.
  while (!restart && !fPendingErrorMessages.empty()) {
    std::unique_ptr<TPendingErrorMessage> next = std::move(fPendingErrorMessages.front().second);
    fPendingErrorMessages.erase(fPendingErrorMessages.begin());
    restart = ShowPending(*next);
  }
  fTypicalTaskDialogPresent = false;
  if (restart) {
    fPendingErrorMessages.clear();
    // Shutdown during the dialog clears fRunning, and then no restart follows.
    if (fRunning) Restart(false);
  }
}

}  // namespace tarvo
