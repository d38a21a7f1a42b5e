/*
 * Starts and watches child processes, with command lines split and quoted by the Windows rules and
 * errors reported as Windows codes through SetLastError. A request goes through a replaceable
 * launcher: the one installed with SetLauncher, or else RealLauncher, which resolves the program,
 * checks the working folder and spawns with posix_spawn, routing elevated requests through a hook,
 * an environment variable, root or pkexec. Each child is wrapped in a SpawnedProcess, which reaps
 * it under its own mutex and turns its wait status into an exit code. Children whose objects are
 * destroyed while running go onto a shared orphan list that later launches and destructions sweep.
 * RecordingLauncher keeps the requests it gets and answers them with queued outcomes instead of
 * starting anything.
 */
#include "platform/system/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/core/Errors.h"
#include "platform/core/Text.h"

extern char** environ;

namespace tarvo::platform {

// --- command lines ----------------------------------------------------------------------

std::vector<std::string> SplitCommandLine(std::string_view s) {
  // Spaces and tabs outside quotes separate arguments, and quotes switch quoting on and off and
  // are dropped. Backslashes are literal unless a run of them reaches a quote. For example, a "b
  // c" d\"e gives a, b c and d"e.
  std::vector<std::string> args;
  std::string cur;
  bool inQuotes = false;
  // Set by any character that is not a separator, including a quote, so "" yields one empty
  // argument even though cur stays empty.
  bool haveArg = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if ((c == ' ' || c == '\t') && !inQuotes) {
      if (haveArg) args.push_back(std::move(cur));
      cur.clear();
      haveArg = false;
      ++i;
      continue;
    }
    haveArg = true;
    if (c == '\\') {
      // Counts the whole run of backslashes. Three backslashes then a quote give one backslash and
      // a literal quote; two give one backslash, and the quote then toggles quoting.
      std::size_t n = 0;
      while (i < s.size() && s[i] == '\\') ++n, ++i;
      if (i < s.size() && s[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2 == 1) {
          cur += '"';
          ++i;
        }
        // With an even count the quote is handled as a quote next round.
      } else {
        cur.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside quotes a doubled quote is one literal quote and quoting goes on, so "a""b" gives
      // a"b.
      if (inQuotes && i + 1 < s.size() && s[i + 1] == '"') {
        cur += '"';
        i += 2;
      } else {
        inQuotes = !inQuotes;
        ++i;
      }
      continue;
    }
    cur += c;
    ++i;
  }
  if (haveArg) args.push_back(std::move(cur));
  return args;
}

std::string QuoteArgument(std::string_view arg) {
  // Returned unchanged when there is no space, tab or quote; an empty argument becomes "" so that
  // it survives splitting.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote is doubled and one more escapes the quote: a\"b becomes
      // "a\\\"b", which SplitCommandLine reads back as a\"b.
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      // Backslashes not followed by a quote are literal in SplitCommandLine, so they are copied as
      // they are.
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  // Backslashes before the closing quote must not escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

// Returns the arguments without the program name, or an empty list when /proc/self/cmdline cannot
// be read.
std::vector<std::string> ProcessArguments() {
  // The kernel keeps the arguments as NUL-terminated strings, one after
  // another, the program first.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  // Keeps a last argument that has no closing NUL.
  if (start < all.size()) args.push_back(all.substr(start));
  if (!args.empty()) args.erase(args.begin());
  return args;
}

namespace {

// --- reaping --------------------------------------------------------------------------

// Children whose Process object went away before they ended. They are reaped
// whenever the launcher is used or a process object is released, so that a
// long-running host does not collect zombies.
std::mutex gOrphansLock;
std::vector<pid_t> gOrphans;

// Polls each orphan without blocking and keeps only those still running; a pid that is no longer
// our child (ECHILD) is dropped as well.
void ReapOrphans() {
  std::lock_guard lock(gOrphansLock);
  std::erase_if(gOrphans, [](pid_t pid) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// Returns -1 with ENOSYS when the system headers have no pidfd_open; SpawnedProcess then polls by
// sleeping.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

class SpawnedProcess final : public Process {
 public:
  // A failed pidfd_open leaves fPidFd at -1, which Wait handles by sleeping instead of polling.
  explicit SpawnedProcess(pid_t pid) : fPid(pid), fPidFd(OpenPidFd(pid)) {
    // Close-on-exec keeps the pidfd out of children started later.
    if (fPidFd >= 0) ::fcntl(fPidFd, F_SETFD, FD_CLOEXEC);
  }

  ~SpawnedProcess() override {
    {
      std::lock_guard lock(fMutex);
      // A child still running is handed to the orphan list so it is reaped later, not left as a
      // zombie.
      if (!fExit && !Reap(false)) {
        std::lock_guard orphans(gOrphansLock);
        gOrphans.push_back(fPid);
      }
    }
    if (fPidFd >= 0) ::close(fPidFd);
    ReapOrphans();
  }

  std::uint32_t Id() const override { return static_cast<std::uint32_t>(fPid); }

  // Loops: reaps if the child has ended, works out the time left, then blocks on the pidfd or
  // sleeps before checking again. With timeoutMs 100 and 40 ms spent, the next block is 60 ms. A
  // time-out of 0 checks once and returns Timeout if the child still runs; EINTR only repeats the
  // loop.
  WaitResult Wait(std::uint32_t timeoutMs) override {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
      {
        std::lock_guard lock(fMutex);
        if (fExit || Reap(false)) return WaitResult::Signaled;
      }
      std::int64_t left = -1;
      if (timeoutMs != kInfinite) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        left = static_cast<std::int64_t>(timeoutMs) - spent;
        if (left <= 0) return WaitResult::Timeout;
      }
      if (fPidFd >= 0) {
        // Readable once the process has ended.
        pollfd p{fPidFd, POLLIN, 0};
        const int r =
            ::poll(&p, 1, left < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
        if (r < 0 && errno != EINTR) {
          SetLastErrorFromErrno(errno);
          return WaitResult::Failed;
        }
      } else {
        // No pidfd (old kernel): look every few milliseconds.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(left < 0 ? 5 : std::min<std::int64_t>(left, 5)));
      }
    }
  }

  // Empty while the child still runs; once reaped, the cached code is returned without another
  // waitpid.
  std::optional<std::uint32_t> ExitCode() override {
    std::lock_guard lock(fMutex);
    if (!fExit) Reap(false);
    return fExit;
  }

  // False when the child has already ended. The code asked for is remembered because SIGKILL
  // carries none; Reap reports it in place of the signal number.
  bool Terminate(std::uint32_t exitCode) override {
    std::lock_guard lock(fMutex);
    if (fExit || Reap(false)) return false;
    // The child is not reaped yet, so its pid cannot have been reused.
    if (::kill(fPid, SIGKILL) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    fTerminatedWith = exitCode;
    return true;
  }

 private:
  // Collects the exit status when the child has ended. Caller holds fMutex.
  bool Reap(bool block) {
    int status = 0;
    pid_t r;
    // Retries waitpid when a signal interrupts it.
    do {
      r = ::waitpid(fPid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // 0 (still running under WNOHANG) and errors both leave fExit unset.
    if (r != fPid) return false;
    if (WIFEXITED(status)) {
      fExit = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      // After Terminate(7), a SIGKILL death reports 7; any other signal, such as SIGTERM (15),
      // reports 128 + 15 = 143.
      fExit = (fTerminatedWith && WTERMSIG(status) == SIGKILL)
                  ? *fTerminatedWith
                  : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    } else {
      // Stopped or continued statuses do not end the child.
      return false;
    }
    return true;
  }

  const pid_t fPid;
  const int fPidFd;
  std::mutex fMutex;
  // Set once, when the child is reaped; every later query reads it.
  std::optional<std::uint32_t> fExit;
  std::optional<std::uint32_t> fTerminatedWith;
};

// --- finding and starting programs ------------------------------------------------------

std::optional<std::string> GetEnv(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

// Checks that path names a program this process may start; sets LastError.
bool CheckProgram(const std::string& path) {
  // Checks that the path exists, is not a folder and passes access(X_OK), which uses the real
  // rather than the effective user.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::uint32_t code = ErrorFromErrno(errno);
    // As CreateProcess tells them apart: a missing folder on the way is
    // "path not found", only a missing file itself is "file not found".
    if (errno == ENOTDIR) code = ERROR_PATH_NOT_FOUND;
    // For /a/b/prog with /a/b missing or not a folder the code becomes ERROR_PATH_NOT_FOUND; with
    // the folder present it stays what ErrorFromErrno gives for ENOENT.
    if (errno == ENOENT) {
      const std::size_t slash = path.rfind('/');
      // A program directly under the root, such as /prog, has / as its folder.
      const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
      struct stat parent {};
      if (slash != std::string::npos &&
          (::stat(folder.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)))
        code = ERROR_PATH_NOT_FOUND;
    }
    SetLastError(code);
    return false;
  }
  if (S_ISDIR(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// A relative path made absolute against the current folder: the child
// changes into its working folder before the program is looked up.
std::string Absolute(const std::string& path) {
  // bin/tool run from /srv becomes /srv/bin/tool. Empty and absolute paths are returned unchanged,
  // and a failing getcwd leaves the path relative.
  if (path.empty() || path.front() == '/') return path;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return path;
  std::string out(buf);
  out += '/';
  out.append(path);
  return out;
}

// The file a request names, absolute: a path as given, a bare name through PATH.
std::optional<std::string> ResolveProgram(const std::string& program) {
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  // A name with a slash is never looked up in PATH.
  if (program.find('/') != std::string::npos) {
    if (!CheckProgram(program)) return std::nullopt;
    return Absolute(program);
  }
  // The fallback list is used only when PATH is unset; an empty PATH gives one empty entry, which
  // means the current folder.
  const std::string path = GetEnv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::uint32_t error = ERROR_FILE_NOT_FOUND;
  for (const std::string& dir : SplitString(path, ':')) {
    // An empty entry means the current folder, as for the shell.
    std::string candidate = dir.empty() ? std::string(".") : dir;
    candidate += '/';
    candidate += program;
    struct stat st {};
    // Folders named like the program are skipped without changing the error.
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (CheckProgram(candidate)) return Absolute(candidate);
      error = ERROR_ACCESS_DENIED;  // found, but not startable; keep looking
    }
  }
  // ERROR_FILE_NOT_FOUND when nothing matched, ERROR_ACCESS_DENIED when a match existed but could
  // not be started.
  SetLastError(error);
  return std::nullopt;
}

std::unique_ptr<Process> Spawn(const std::string& file, const std::vector<std::string>& argv,
                               const std::string& workingFolder) {
  std::vector<char*> args;
  // The pointers borrow argv's strings, which live until posix_spawn has returned.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child changes folder before the program is loaded, which is why ResolveProgram made the
  // path absolute.
  if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  // The child starts with no blocked signals and default handlers, whatever
  // this process set up for itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // The child inherits this process's environment.
  const int err = ::posix_spawn(&pid, file.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    // ENOEXEC, a file the system cannot run, maps to ERROR_BAD_EXE_FORMAT.
    SetLastError(err == ENOEXEC ? ERROR_BAD_EXE_FORMAT : ErrorFromErrno(err));
    return nullptr;
  }
  return std::make_unique<SpawnedProcess>(pid);
}

std::mutex gHookLock;
ElevationHook gElevationHook;

class RealLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<Process> Launch(const LaunchRequest& request) override {
    // Each launch also sweeps orphans left by earlier processes.
    ReapOrphans();
    auto file = ResolveProgram(request.program);
    if (!file) return nullptr;
    if (!request.workingFolder.empty()) {
      struct stat st {};
      if (::stat(request.workingFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return nullptr;
      }
    }
    // argv[0] is the program as requested, not the resolved path.
    std::vector<std::string> argv{request.program};
    for (auto& a : SplitCommandLine(request.parameters)) argv.push_back(std::move(a));
    if (!request.elevated) return Spawn(*file, argv, request.workingFolder);
    return LaunchElevated(request, *file, argv);
  }

 private:
  std::unique_ptr<Process> LaunchElevated(const LaunchRequest& request, const std::string& file,
                                          std::vector<std::string> argv) {
    // Consent comes from the hook first, then from TARVO_ELEVATION_CONSENT ("grant" or "refuse");
    // with neither, a helper is used.
    std::optional<ElevationConsent> consent;
    ElevationHook hook;
    {
      std::lock_guard lock(gHookLock);
      hook = gElevationHook;
    }
    // A hook may return empty to leave the decision to the environment variable.
    if (hook) consent = hook(request);
    if (!consent) {
      const auto env = GetEnv("TARVO_ELEVATION_CONSENT");
      if (env == "grant") consent = ElevationConsent::Grant;
      if (env == "refuse") consent = ElevationConsent::Refuse;
    }
    if (consent == ElevationConsent::Refuse) {
      SetLastError(ERROR_CANCELLED);
      return nullptr;
    }
    if (consent == ElevationConsent::Grant) return Spawn(file, argv, request.workingFolder);

    std::string helper;
    // TARVO_PKEXEC names the helper; without it a root process spawns directly, and otherwise
    // pkexec is found through PATH.
    if (auto named = GetEnv("TARVO_PKEXEC")) {
      helper = *named;
    } else if (::geteuid() == 0) {
      return Spawn(file, argv, request.workingFolder);
    } else if (auto found = ResolveProgram("pkexec")) {
      helper = *found;
    }
    if (helper.empty() || !CheckProgram(helper)) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return nullptr;
    }
    // pkexec runs an absolute program path in a clean environment and its own
    // folder; env --chdir puts the program back into the folder asked for.
    std::vector<std::string> full{helper};
    if (!request.workingFolder.empty()) {
      if (auto env = ResolveProgram("env")) {
        // realpath gives env an absolute folder, falling back to the folder as given.
        char* real = ::realpath(request.workingFolder.c_str(), nullptr);
        const std::string folder = real ? real : request.workingFolder;
        std::free(real);
        full.push_back(*env);
        full.push_back("--chdir=" + folder);
      }
    }
    full.push_back(file);
    // argv[0] is skipped because the resolved file takes its place, giving for example pkexec,
    // /usr/bin/env, --chdir=/srv, /abs/prog and then the arguments.
    full.insert(full.end(), argv.begin() + 1, argv.end());
    return Spawn(helper, full, "");
  }
};

std::mutex gLauncherLock;
// While null, Launcher and LaunchProcess use RealLauncher.
std::shared_ptr<ProcessLauncher> gLauncher;

// --- the recording double ------------------------------------------------------------

class RecordedProcess final : public Process {
 public:
  explicit RecordedProcess(RecordingLauncher::Outcome o) : fOutcome(o) {}
  // No real process exists, so the id is 0.
  std::uint32_t Id() const override { return 0; }
  // Never blocks: a process that has not ended gives Timeout, or Failed for an infinite wait that
  // could not finish.
  WaitResult Wait(std::uint32_t timeoutMs) override {
    std::lock_guard lock(fMutex);
    if (Ended()) return WaitResult::Signaled;
    if (timeoutMs == kInfinite) {
      SetLastError(ERROR_INVALID_PARAMETER);  // would hang for ever
      return WaitResult::Failed;
    }
    return WaitResult::Timeout;
  }
  std::optional<std::uint32_t> ExitCode() override {
    std::lock_guard lock(fMutex);
    // A termination code wins over the queued outcome's code.
    if (fTerminated) return fTerminated;
    if (fOutcome.endsAtOnce) return fOutcome.exitCode;
    return std::nullopt;
  }
  bool Terminate(std::uint32_t exitCode) override {
    std::lock_guard lock(fMutex);
    if (Ended()) return false;
    fTerminated = exitCode;
    return true;
  }

 private:
  bool Ended() const { return fOutcome.endsAtOnce || fTerminated; }
  std::mutex fMutex;
  RecordingLauncher::Outcome fOutcome;
  std::optional<std::uint32_t> fTerminated;
};

}  // namespace

// The static RealLauncher is built on first call, whether or not another launcher is installed.
ProcessLauncher& Launcher() {
  static RealLauncher real;
  std::lock_guard lock(gLauncherLock);
  return gLauncher ? *gLauncher : static_cast<ProcessLauncher&>(real);
}

void SetLauncher(std::shared_ptr<ProcessLauncher> launcher) {
  std::lock_guard lock(gLauncherLock);
  gLauncher = std::move(launcher);
}

std::unique_ptr<Process> LaunchProcess(const LaunchRequest& request) {
  std::shared_ptr<ProcessLauncher> keep;
  {
    std::lock_guard lock(gLauncherLock);
    keep = gLauncher;  // stays alive even if a test swaps it meanwhile
  }
  // The shared pointer held here keeps the installed launcher alive for the call.
  return keep ? keep->Launch(request) : Launcher().Launch(request);
}

bool ShellOpen(std::string_view url, std::uint32_t waitMs) {
  // A leading '-' would reach xdg-open as an option, and an embedded NUL cannot pass through a C
  // string argument.
  if (url.empty() || url.front() == '-' || url.find('\0') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Quoting makes SplitCommandLine hand xdg-open the URL as one argument.
  std::unique_ptr<Process> p = LaunchProcess({"xdg-open", QuoteArgument(url), "", false});
  if (!p) return false;
  // With waitMs 0 this returns true unless xdg-open had already ended.
  if (p->Wait(waitMs) != WaitResult::Signaled) return true;  // still running: opened
  const std::uint32_t code = p->ExitCode().value_or(0);
  // xdg-open's exit codes: 1 bad arguments, 2 no such file, 3 no tool to
  // open it with, 4 the action failed.
  switch (code) {
    case 0:
      return true;
    case 1:
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    case 2:
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    case 3:
    case 4:
      SetLastError(ERROR_NO_ASSOCIATION);
      return false;
    default:
      SetLastError(ERROR_GEN_FAILURE);
      return false;
  }
}

void SetElevationHook(ElevationHook hook) {
  std::lock_guard lock(gHookLock);
  gElevationHook = std::move(hook);
}

// Outcomes are used first in, first out, one per Launch.
void RecordingLauncher::Push(Outcome outcome) {
  std::lock_guard lock(fMutex);
  fOutcomes.push_back(outcome);
}

std::vector<LaunchRequest> RecordingLauncher::Requests() const {
  std::lock_guard lock(fMutex);
  return fRequests;
}

std::unique_ptr<Process> RecordingLauncher::Launch(const LaunchRequest& request) {
  Outcome outcome;
  {
    std::lock_guard lock(fMutex);
    // Every request is recorded, including those that then fail.
    fRequests.push_back(request);
    if (!fOutcomes.empty()) {
      outcome = fOutcomes.front();
      fOutcomes.erase(fOutcomes.begin());
    }
  }
  // A non-zero launchError makes the launch fail with that code.
  if (outcome.launchError != 0) {
    SetLastError(outcome.launchError);
    return nullptr;
  }
  return std::make_unique<RecordedProcess>(outcome);
}

}  // namespace tarvo::platform
