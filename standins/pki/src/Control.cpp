// The control interface ("PKISTUB_*"), call recording, failure injection, the
// error stacks and the registry of open contexts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sys/stat.h>

#include "standins/pki/src/Stub.h"

namespace pkistub {

namespace {

// A failure rule set by PKISTUB_FailCall. Enter checks every rule against each call of its entry,
// and the first matching rule in insertion order decides the status; rules stay until
// PKISTUB_Reset.
struct FailRule {
  int entry;
  // Counts are not cleared when a rule is added, so nth is measured from this snapshot rather than
  // from zero.
  std::uint32_t base;  // calls of the entry when the rule was set
  std::uint32_t nth;   // 0 = every call
  TVcertStatus status;
};

// State shared by the entries and the PKISTUB_* functions, all guarded by the one mutex; counts
// and lastCall are indexed by the value EntryIndex returns.
struct ControlState {
  std::mutex mutex;
  std::uint32_t counts[tarvo::kVcertEntryCount] = {};
  std::vector<int> trace;
  std::string lastCall[tarvo::kVcertEntryCount];
  std::vector<FailRule> rules;
  ErrorScript script;
  VerifyScript verifyScript = VerifyScript::None;
  SenderScript senderScript = SenderScript::None;
  bool encryptedInfoSenderOnly = false;
  // RecordFile stops appending at 10000 lines, so the trace is capped.
  std::vector<std::string> files;  // "<entry> <mode, octal> <path>"
};

// Created on first use, which the language makes thread-safe for a function-local static; every
// accessor then takes s.mutex before touching a field.
ControlState& State() {
  static auto* state = new ControlState;  // outlives static destruction
  return *state;
}

// Kept as atomics outside the mutex so that counting concurrent InitializeEx calls does not itself
// serialise them and hide the overlap.
std::atomic<std::uint32_t> gInside{0};
std::atomic<std::uint32_t> gMaxInside{0};
// PKISTUB_Reset does not clear this counter, because contexts that are still open stay open.
std::atomic<std::int64_t> gOpenContexts{0};
std::atomic<std::int64_t> gClosedContextCalls{0};

// Guards the set of registered context pointers, which RegisterContext and UnregisterContext
// maintain.
std::mutex gContextsMutex;
std::set<Context*>& Contexts() {
  static auto* contexts = new std::set<Context*>;
  return *contexts;
}

// Errors of calls without a context (a failed InitializeEx) are kept per thread.
struct ThreadErrors {
  // Used when a call has no context; being thread_local, it needs no mutex.
  std::deque<ErrorLine> errors;
  std::size_t scriptCursor = 0;
  // Hold the strings whose bytes NextErrorLine hands out through TMemBlk pointers; those pointers
  // stay valid until the next NextErrorLine on the same thread.
  std::string lastFile, lastExtra;
};
thread_local ThreadErrors tErrors;

// Copies at most len - 1 characters plus a terminator, and always returns the full text length so
// the caller can tell it was cut and retry. For example, 10 characters into len 4 write 3
// characters and '\0' and return 10; a null buffer or len 0 only reports the length.
std::uint32_t CopyOut(const std::string& text, char* buf, std::uint32_t len) {
  if (buf != nullptr && len > 0) {
    const std::size_t n = std::min<std::size_t>(text.size(), len - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return static_cast<std::uint32_t>(text.size());
}

// In overlong mode the text is repeated cyclically with no terminator: "ab" into len 5 gives
// "ababa", and an empty text fills the buffer with 'E'.
void CopyText(const std::string& text, char* buf, std::uint32_t len, bool overlong) {
  if (buf == nullptr || len == 0) return;
  if (overlong) {
    // Fill the whole buffer, no terminator: the caller must cut at its end.
    for (std::uint32_t i = 0; i < len; ++i) buf[i] = text.empty() ? 'E' : text[i % text.size()];
    return;
  }
  const std::size_t n = std::min<std::size_t>(text.size(), len - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

}  // namespace

// Accepts "VCERT_FindCert" and "FindCert" alike by skipping the prefix, then searches the name
// table linearly. It returns -1 for null or unknown names, which the PKISTUB_* functions turn into
// their error answers.
int EntryIndex(const char* name) {
  if (name == nullptr) return -1;
  if (std::strncmp(name, "VCERT_", 6) == 0) name += 6;
  for (int i = 0; i < tarvo::kVcertEntryCount; ++i)
    if (std::strcmp(tarvo::kVcertEntryNames[i], name) == 0) return i;
  return -1;
}

namespace {
// The entry running on this thread (the last one entered), for CountCopy.
thread_local int tCurrentEntry = -1;
// CountCopy charges bytes to the entry that Enter last set on the calling thread; copies made on a
// thread that never entered an entry are not counted.
std::atomic<std::uint64_t> gCopied[tarvo::kVcertEntryCount];
std::atomic<std::int64_t> gLargeFrees[2];  // [0] not wiped, [1] wiped
}  // namespace

void CountCopy(std::size_t bytes) {
  if (tCurrentEntry >= 0) gCopied[tCurrentEntry].fetch_add(bytes);
}

void CountLargeFree(bool wiped) {
  gLargeFrees[wiped ? 1 : 0].fetch_add(1);
}

// Runs at the start of an entry. It counts and traces the call even when a rule makes it fail, so
// CallCount includes injected failures. For a rule set at count 3 with nth 2, the fifth call gives
// 5 - 3 == 2 and fails; with nth 0 every call fails.
TVcertStatus Enter(int entry) {
  tCurrentEntry = entry;
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::uint32_t count = ++s.counts[entry];
  s.trace.push_back(entry);
  for (const FailRule& rule : s.rules)
    if (rule.entry == entry && (rule.nth == 0 || count - rule.base == rule.nth)) return rule.status;
  return 0;
}

// Replaces the previous text, so only the last call of each entry is kept.
void RecordCall(int entry, std::string text) {
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lastCall[entry] = std::move(text);
}

// fetch_add returns the old value, so adding 1 includes this call. compare_exchange_weak reloads
// seen when it fails, and the loop ends once the maximum is at least now, whichever thread stored
// it. Each call must be matched by InitializeLeft, or the count of calls inside stays raised.
void InitializeEntered() {
  const std::uint32_t now = gInside.fetch_add(1) + 1;
  std::uint32_t seen = gMaxInside.load();
  while (now > seen && !gMaxInside.compare_exchange_weak(seen, now)) {
  }
  // Linger so that callers that are not serialised overlap visibly.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
}

void InitializeLeft() {
  gInside.fetch_sub(1);
}
// RegisterContext calls this while holding gContextsMutex; ContextClosed is its counterpart
// through UnregisterContext.
void ContextOpened() {
  gOpenContexts.fetch_add(1);
  HandleCreated();
}
void ContextClosed() {
  gOpenContexts.fetch_sub(1);
  HandleReleased();
}

// Returns a copy under the lock so an entry works on one consistent value even if a script changes
// meanwhile.
VerifyScript CurrentVerifyScript() {
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.verifyScript;
}

SenderScript CurrentSenderScript() {
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.senderScript;
}

bool CurrentEncryptedInfoSenderOnly() {
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.encryptedInfoSenderOnly;
}

// lstat records a symbolic link's own mode rather than its target's. The mode is masked to the
// permission, setuid, setgid and sticky bits and printed as four octal digits, such as "0644"; "-"
// stays when the path does not exist.
void RecordFile(int entry, const std::string& path) {
  struct stat st {};
  char mode[16] = "-";
  if (::lstat(path.c_str(), &st) == 0)
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.files.size() < 10000)
    s.files.push_back(std::string("VCERT_") + tarvo::kVcertEntryNames[entry] + " " + mode + " " +
                      path);
}

// Returns a copy, which lets NextErrorLine read the script without holding s.mutex while it holds
// a context's errorMutex.
ErrorScript CurrentErrorScript() {
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.script;
}

bool OverlongErrorText() {
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.script.overlong;
}

// Looks the status up in the table; any other status is formatted in hex, so 0xE0700099 gives
// "Unknown error 0xE0700099".
std::string StatusText(TVcertStatus status) {
  struct Text {
    TVcertStatus status;
    const char* text;
  };
  static const Text texts[] = {
      {0, "Success"},
      {tarvo::VCERT_E_CONTEXT_COPY, "The library context cannot be copied"},
      {kBadParameter, "Invalid parameter"},
      {kBadContext, "Invalid context or connection handle"},
      {kNotAvailable, "The function is not available in this mode"},
      {kBadEncoding, "The data is not a DER-encoded certificate"},
      {0xE0700011, "The output buffer is too small"},
      {0xE0700013, "The message cannot be decrypted"},
      {0xE0700015, "The file cannot be read or written"},
      {0xE0700016, "The data cannot be signed"},
      {tarvo::VCERT_E_NOT_ENCRYPTED_0F, "The data is not encrypted"},
      {tarvo::VCERT_E_NO_CAPABILITY, "The certificate lacks the required key usage"},
      {tarvo::VCERT_E_BAD_SIGNATURE, "The signature is not valid"},
      {tarvo::VCERT_E_NOT_SIGNED, "The data is not signed"},
      {kWrongPassword, "The password is wrong"},
      {tarvo::VCERT_E_NOT_ENCRYPTED_22, "The data is not encrypted"},
      {tarvo::VCERT_E_INIT_CSP, "The cryptographic provider cannot be initialised"},
      {kCertExpired, "The certificate is not valid at the time of the check"},
      {kCertRevoked, "The certificate has been revoked"},
      {kCertUntrusted, "The certificate was not issued by a trusted authority"},
      {kPolicyMismatch, "The certificate does not satisfy the policy"},
      {tarvo::VCERT_E_INIT_CSP_KEY, "The key of the cryptographic provider cannot be loaded"},
      {tarvo::VCERT_E_NO_CERTIFICATE, "No certificate"},
      {kNotFound, "Certificate not found"},
      {tarvo::VCERT_E_NOT_ENCRYPTED_83, "The data is not encrypted"},
      {kStoreUnavailable, "The key store cannot be opened"},
      {tarvo::VCERT_E_NO_KEY_STORE, "No key store is configured"},
      {tarvo::VCERT_E_WINDOW_CLOSED, "The certificate window was closed"},
      {kServerUnavailable, "No crypto server can be reached"},
      {kHandshake, "The secure-connection message is not valid here"},
  };
  for (const Text& t : texts)
    if (t.status == status) return t.text;
  char buf[64];
  std::snprintf(buf, sizeof buf, "Unknown error 0x%08X", status);
  return buf;
}

// Only the pointer value is compared against the registered set; a stale or foreign handle yields
// nullptr without being dereferenced.
Context* FindContext(void* handle) {
  std::lock_guard<std::mutex> lock(gContextsMutex);
  auto* ctx = static_cast<Context*>(handle);
  return Contexts().count(ctx) != 0 ? ctx : nullptr;
}

// A null handle is not counted; only a non-null handle that is not registered raises the counter
// behind ClosedContextCalls.
Context* CheckedContext(void* handle) {
  Context* ctx = FindContext(handle);
  if (handle != nullptr && ctx == nullptr) gClosedContextCalls.fetch_add(1);
  return ctx;
}

void RegisterContext(Context* ctx) {
  std::lock_guard<std::mutex> lock(gContextsMutex);
  Contexts().insert(ctx);
  ContextOpened();
}

// Returns false and leaves the counters unchanged for a context that is not registered, so a
// repeated Uninitialize cannot lower the open count twice.
bool UnregisterContext(Context* ctx) {
  std::lock_guard<std::mutex> lock(gContextsMutex);
  if (Contexts().erase(ctx) == 0) return false;
  ContextClosed();
  return true;
}

// A null context means the calling thread's stack. The script cursor is reset too, so a scripted
// stack starts over.
void ClearErrors(Context* ctx) {
  if (ctx == nullptr) {
    tErrors.errors.clear();
    tErrors.scriptCursor = 0;
    return;
  }
  std::lock_guard<std::mutex> lock(ctx->errorMutex);
  ctx->errors.clear();
  ctx->scriptCursor = 0;
}

// Pushes to the front so reading yields the newest error first. It returns status so that an entry
// can end with return Fail(...).
TVcertStatus Fail(Context* ctx, TVcertStatus status, const char* entry, const std::string& detail,
                  int line) {
  ErrorLine e;
  e.file = "pkistub.c";
  e.line = static_cast<std::uint32_t>(line);
  e.text = std::string("VCERT_") + entry + ": " + StatusText(status);
  e.extra = detail;
  if (ctx == nullptr) {
    tErrors.errors.push_front(std::move(e));
  } else {
    std::lock_guard<std::mutex> lock(ctx->errorMutex);
    ctx->errors.push_front(std::move(e));
  }
  return status;
}

// Answers 0 with one line, or 1 when the stack is exhausted. While a script is active, the real
// errors are neither read nor consumed. Scripted lines are read by cursor; past the end, the
// cursor returns to 0 so the next read starts over, unless endless mode repeats the last line.
// Real errors are popped as they are read.
std::uint32_t NextErrorLine(Context* ctx, char* text, std::uint32_t textLen, TMemBlk* file,
                            std::uint32_t* line, TMemBlk* extra) {
  const ErrorScript script = CurrentErrorScript();
  std::unique_lock<std::mutex> lock;
  std::deque<ErrorLine>* errors = &tErrors.errors;
  std::size_t* cursor = &tErrors.scriptCursor;
  std::string* lastFile = &tErrors.lastFile;
  std::string* lastExtra = &tErrors.lastExtra;
  if (ctx != nullptr) {
    lock = std::unique_lock<std::mutex>(ctx->errorMutex);
    errors = &ctx->errors;
    cursor = &ctx->scriptCursor;
    lastFile = &ctx->lastFile;
    lastExtra = &ctx->lastExtra;
  }
  ErrorLine current;
  if (script.active) {
    if (*cursor < script.lines.size()) {
      current = script.lines[(*cursor)++];
    } else if (script.endless) {
      current = script.lines.empty() ? ErrorLine{"pkistub.c", 1, "endless error stack", ""}
                                     : script.lines.back();
    } else {
      *cursor = 0;  // read again, it starts over
      return 1;
    }
  } else {
    if (errors->empty()) return 1;
    current = std::move(errors->front());
    errors->pop_front();
  }
  *lastFile = current.file;
  *lastExtra = current.extra;
  CopyText(current.text, text, textLen, script.overlong);
  // file and extra point into lastFile and lastExtra, not into current, so they outlive this call.
  if (file != nullptr) {
    file->len = static_cast<std::uint32_t>(lastFile->size());
    file->buf = reinterpret_cast<std::uint8_t*>(lastFile->data());
  }
  if (line != nullptr) *line = current.line;
  if (extra != nullptr) {
    extra->len = static_cast<std::uint32_t>(lastExtra->size());
    extra->buf = lastExtra->empty() ? nullptr : reinterpret_cast<std::uint8_t*>(lastExtra->data());
  }
  return 0;
}

}  // namespace pkistub

using namespace pkistub;

// Unknown names give -1. The entry's current count becomes the rule's base, so nth counts from
// now.
PKI_EXPORT int PKISTUB_FailCall(const char* entry, std::uint32_t nth, std::uint32_t status) {
  const int index = EntryIndex(entry);
  if (index < 0) return -1;
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.rules.push_back({index, s.counts[index], nth, status});
  return 0;
}

// Each call appends one line, and lines are reported in the order they were appended. Marking the
// script active hides the real errors from now on.
PKI_EXPORT void PKISTUB_ScriptErrorLine(const char* file, std::uint32_t line, const char* text,
                                        const char* extra) {
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.script.active = true;
  s.script.lines.push_back({file ? file : "", line, text ? text : "", extra ? extra : ""});
}

// With no scripted lines, endless mode repeats a fixed "endless error stack" line.
PKI_EXPORT void PKISTUB_ScriptEndlessErrorStack() {
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.script.active = true;
  s.script.endless = true;
}

PKI_EXPORT void PKISTUB_ScriptOverlongErrorText() {
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.script.overlong = true;
}

PKI_EXPORT std::int64_t PKISTUB_LiveAllocations() {
  return LiveAllocationCount();
}
PKI_EXPORT std::int64_t PKISTUB_UnknownFrees() {
  return UnknownFreeCount();
}
PKI_EXPORT std::uint32_t PKISTUB_MaxConcurrentInitialize() {
  return gMaxInside.load();
}
PKI_EXPORT std::int64_t PKISTUB_OpenContexts() {
  return gOpenContexts.load();
}
PKI_EXPORT std::int64_t PKISTUB_ClosedContextCalls() {
  return gClosedContextCalls.load();
}

PKI_EXPORT std::uint32_t PKISTUB_CallCount(const char* entry) {
  const int index = EntryIndex(entry);
  if (index < 0) return 0xFFFFFFFFu;
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.counts[index];
}

// The text is built under the lock and copied out after releasing it; the return value is its full
// length.
PKI_EXPORT std::uint32_t PKISTUB_CallTrace(char* buf, std::uint32_t len) {
  ControlState& s = State();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int entry : s.trace) text += std::string("VCERT_") + tarvo::kVcertEntryNames[entry] + "\n";
  }
  return CopyOut(text, buf, len);
}

PKI_EXPORT std::uint32_t PKISTUB_LastCall(const char* entry, char* buf, std::uint32_t len) {
  const int index = EntryIndex(entry);
  if (index < 0) return 0xFFFFFFFFu;
  ControlState& s = State();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    text = s.lastCall[index];
  }
  return CopyOut(text, buf, len);
}

// Clearing s.script deactivates scripting. Open contexts, live allocations and errors already on
// the stacks are left as they are.
PKI_EXPORT void PKISTUB_Reset() {
  ControlState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    std::fill(std::begin(s.counts), std::end(s.counts), 0u);
    s.trace.clear();
    for (auto& text : s.lastCall) text.clear();
    s.rules.clear();
    s.script = ErrorScript{};
    s.verifyScript = VerifyScript::None;
    s.senderScript = SenderScript::None;
    s.encryptedInfoSenderOnly = false;
    s.files.clear();
  }
  gMaxInside.store(0);
  gClosedContextCalls.store(0);
  for (auto& c : gCopied) c.store(0);
  for (auto& f : gLargeFrees) f.store(0);
  ResetUnknownFrees();
}

PKI_EXPORT std::uint64_t PKISTUB_CopiedBytes(const char* entry) {
  const int index = EntryIndex(entry);
  return index < 0 ? ~std::uint64_t{0} : gCopied[index].load();
}

PKI_EXPORT std::int64_t PKISTUB_LargeFrees(std::uint32_t wiped) {
  return gLargeFrees[wiped != 0 ? 1 : 0].load();
}

// Values 0 to 2 are cast straight to VerifyScript, so its numbering has to match what callers
// pass; anything larger means None.
PKI_EXPORT void PKISTUB_ScriptVerification(std::uint32_t mode) {
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.verifyScript = mode <= 2 ? static_cast<VerifyScript>(mode) : VerifyScript::None;
}

PKI_EXPORT void PKISTUB_ScriptDecryptSender(std::uint32_t mode) {
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.senderScript = mode <= 2 ? static_cast<SenderScript>(mode) : SenderScript::None;
}

// Only mode 1 selects sender-only answers; any other value restores the real ones.
PKI_EXPORT void PKISTUB_ScriptEncryptedInfo(std::uint32_t mode) {
  ControlState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.encryptedInfoSenderOnly = mode == 1;
}

PKI_EXPORT std::uint32_t PKISTUB_FileTrace(char* buf, std::uint32_t len) {
  ControlState& s = State();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const std::string& line : s.files) text += line + "\n";
  }
  return CopyOut(text, buf, len);
}
