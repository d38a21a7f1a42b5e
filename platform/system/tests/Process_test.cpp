/*
 * Tests the process launcher against a helper program built beside the test binary. It covers
 * splitting and quoting of Windows-style command lines, exit codes, timed waits and termination,
 * the Windows error code for each kind of launch failure, the working folder and PATH lookup, and
 * reaping of released children. It also covers elevation through a consent hook, an environment
 * variable and a pkexec program, and ShellOpen through xdg-open. Each launched Process sits in a
 * Reaper so a failed assertion still ends it. Tests that install a RecordingLauncher call
 * SetLauncher(nullptr) before they finish, and the Elevation fixture clears the hook in TearDown.
 */
#include "platform/system/Process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Text.h"
#include "testing/Sandbox.h"

using namespace tarvo::platform;
using tarvo::testing::Sandbox;
using namespace std::chrono_literals;

namespace {

// The helper program is built beside the test executable.
std::string Helper() {
  // ExecutableFolder's result is joined to the name without a separator, so it is expected to end
  // with one.
  return ExecutableFolder() + "platform_services_helper";
}

// Kills what a test started if the test ends early.
struct Reaper {
  std::unique_ptr<Process> p;
  // Terminate answers false once the program has ended (see ReportsExitCodes), so Wait runs only
  // for a live child, and the 5-second bound keeps a stuck child from hanging the run.
  ~Reaper() {
    if (p && p->Terminate()) p->Wait(5000);
  }
};

// Splits the helper's output into NUL-terminated records. Bytes after the last NUL are dropped, so
// "a\0b" gives {"a"} and an empty string gives {}. The expectations below rely on every record
// ending in a NUL.
std::vector<std::string> NulSeparated(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// Runs of spaces and tabs separate arguments. Quotes group text and may sit inside a word, so
// "a\"b c\"d" is one argument. A doubled quote inside quotes is a literal quote. Backslashes are
// literal unless a quote follows: 2n of them give n, and 2n+1 give n and a literal quote. An
// unterminated quote runs to the end of the line.
TEST(CommandLine, SplitsAsWindowsProgramsDo) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a b  c", {"a", "b", "c"}},
      {"\ta\tb ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\"", {""}},
      {"\"\" \"\"", {"", ""}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"a \"\"quoted\"\" b\"", {"a \"quoted\" b"}},
      {"-elevated -updatereg \"Tarvo \"\"Trade\"\"\"",
       {"-elevated", "-updatereg", "Tarvo \"Trade\""}},
      {"\"a\"\"\"", {"a\""}},
      {"\\\"a\\\"", {"\"a\""}},
      {"a\\\\b c\\d", {"a\\\\b", "c\\d"}},
      {"\"a\\\\\" b", {"a\\", "b"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"\"unterminated x", {"unterminated x"}},
      {"C:\\Program Files\\x", {"C:\\Program", "Files\\x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

// The arguments are the ones quoting can get wrong: empty, a trailing backslash before the closing
// quote, tabs, a UNC-style path and embedded quotes. Each must split back exactly, and a word with
// nothing special stays unquoted.
TEST(CommandLine, QuotedArgumentsSplitBackUnchanged) {
  const std::vector<std::string> args = {
      "plain",      "",          "two words",           "quote\"inside",
      "trailing\\", "tab\there", "\\\\server\\share\\", "back\\\"slash"};
  std::string line;
  for (const auto& a : args) line += QuoteArgument(a) + " ";
  EXPECT_EQ(SplitCommandLine(line), args) << line;
  EXPECT_EQ(QuoteArgument("plain"), "plain");
}

TEST(Launch, ReportsExitCodes) {
  for (int code : {0, 3, 255}) {
    // The helper reads its parameter line as a command, here "exit N".
    Reaper r{LaunchProcess({Helper(), "exit " + std::to_string(code), "", false})};
    ASSERT_TRUE(r.p) << GetLastError();
    EXPECT_GT(r.p->Id(), 0u);
    ASSERT_EQ(r.p->Wait(10000), WaitResult::Signaled);
    // 255 checks that the whole status byte comes back unsigned.
    EXPECT_EQ(r.p->ExitCode(), static_cast<std::uint32_t>(code));
    EXPECT_FALSE(r.p->Terminate()) << "already ended";
  }
}

TEST(Launch, WaitTimesOutAndTerminateSetsTheExitCode) {
  Reaper r{LaunchProcess({Helper(), "sleep 20000", "", false})};
  ASSERT_TRUE(r.p);
  const auto start = std::chrono::steady_clock::now();
  // The elapsed-time check makes sure Wait really blocks for the time-out instead of returning
  // early.
  EXPECT_EQ(r.p->Wait(100), WaitResult::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // ExitCode stays empty while the child is still running.
  EXPECT_EQ(r.p->ExitCode(), std::nullopt);
  // The code passed to Terminate is what ExitCode reports afterwards.
  EXPECT_TRUE(r.p->Terminate(7));
  ASSERT_EQ(r.p->Wait(5000), WaitResult::Signaled);
  EXPECT_EQ(r.p->ExitCode(), 7u);
}

TEST(Launch, FailuresGiveWindowsCodes) {
  Sandbox box;
  const std::string text = box.WriteFile("notes.txt", "not a program");
  // This file is executable but has no recognised format, so it gives ERROR_BAD_EXE_FORMAT.
  // notes.txt lacks execute permission and gives ERROR_ACCESS_DENIED instead.
  const std::string garbage = box.WriteFile("garbage", "\x01\x02\x03 not an executable format");
  ::chmod(garbage.c_str(), 0755);
  box.MakeDir("folder");
  // A missing file, an unknown bare name and an empty name give FILE_NOT_FOUND. A missing folder,
  // or a regular file used as a folder in the path, gives PATH_NOT_FOUND. A working folder that is
  // missing or is not a folder gives ERROR_DIRECTORY, even though the program itself exists.
  struct Case {
    LaunchRequest request;
    std::uint32_t code;
  } cases[] = {
      {{box.Path("missing"), "", "", false}, ERROR_FILE_NOT_FOUND},
      {{"tarvo-no-such-program-anywhere", "", "", false}, ERROR_FILE_NOT_FOUND},
      {{"", "", "", false}, ERROR_FILE_NOT_FOUND},
      {{box.Path("no-folder/prog"), "", "", false}, ERROR_PATH_NOT_FOUND},
      {{text + "/prog", "", "", false}, ERROR_PATH_NOT_FOUND},
      {{text, "", "", false}, ERROR_ACCESS_DENIED},
      {{box.Path("folder"), "", "", false}, ERROR_ACCESS_DENIED},
      {{garbage, "", "", false}, ERROR_BAD_EXE_FORMAT},
      {{Helper(), "exit 0", box.Path("no-such-folder"), false}, ERROR_DIRECTORY},
      {{Helper(), "exit 0", text, false}, ERROR_DIRECTORY},
  };
  for (const auto& c : cases) {
    // Cleared first so a code left by an earlier case cannot satisfy the check.
    SetLastError(0);
    Reaper r{LaunchProcess(c.request)};
    EXPECT_FALSE(r.p) << c.request.program;
    EXPECT_EQ(GetLastError(), c.code) << c.request.program;
  }
}

TEST(Launch, ParametersReachTheProgramSplitByWindowsRules) {
  Sandbox box;
  const std::string out = box.Path("args.bin");
  const std::string parameters = "args \"" + out +
                                 "\" plain \"two words\" \"say \"\"hi\"\"\" \"\" \\\"bare\\\" "
                                 "C:\\dir\\ \"end\\\\\" -updatereg \"Tarvo \"\"x\"\"\"";
  Reaper r{LaunchProcess({Helper(), parameters, "", false})};
  ASSERT_TRUE(r.p);
  ASSERT_EQ(r.p->Wait(10000), WaitResult::Signaled);
  ASSERT_EQ(r.p->ExitCode(), 0u);
  EXPECT_EQ(NulSeparated(ReadFileBytes(out).value_or("")),
            (std::vector<std::string>{"plain", "two words", "say \"hi\"", "", "\"bare\"",
                                      "C:\\dir\\", "end\\", "-updatereg", "Tarvo \"x\""}));
}

TEST(Launch, RunsInTheWorkingFolderAndFindsBareNamesOnPath) {
  Sandbox box;
  const std::string folder = box.MakeDir("work folder");
  // A relative program path means relative to the caller's folder, not to the
  // child's working folder.
  const std::string relative = std::filesystem::relative(Helper()).string();
  // Ensures the path really is relative; otherwise the case would test nothing.
  ASSERT_NE(relative.front(), '/');
  Reaper r{LaunchProcess({relative, "cwd \"" + box.Path("cwd.txt") + "\"", folder, false})};
  ASSERT_TRUE(r.p) << GetLastError();
  ASSERT_EQ(r.p->Wait(10000), WaitResult::Signaled);
  // The child reports its working folder in resolved form, so the expectation is canonicalised as
  // well.
  EXPECT_EQ(ReadFileBytes(box.Path("cwd.txt")), std::filesystem::canonical(folder).string());

  // The first PATH entry holds no helper, so the lookup must go on to the next entry rather than
  // stop at the first.
  box.SetEnv("PATH",
             box.Path("empty") + ":" + std::filesystem::path(Helper()).parent_path().string());
  Reaper bare{LaunchProcess({"platform_services_helper", "exit 4", "", false})};
  ASSERT_TRUE(bare.p) << GetLastError();
  ASSERT_EQ(bare.p->Wait(10000), WaitResult::Signaled);
  EXPECT_EQ(bare.p->ExitCode(), 4u);
}

// A released Process does not leave a zombie once its program ends.
TEST(Launch, ReleasedProcessIsReapedLater) {
  pid_t pid = 0;
  {
    auto p = LaunchProcess({Helper(), "sleep 100", "", false});
    ASSERT_TRUE(p);
    pid = static_cast<pid_t>(p->Id());
  }
  // The pause lets the 100 ms sleep finish before the next launch gives the launcher a chance to
  // reap it.
  std::this_thread::sleep_for(400ms);
  Reaper other{LaunchProcess({Helper(), "exit 0", "", false})};  // any launcher call reaps
  ASSERT_TRUE(other.p);
  errno = 0;
  // Signal 0 only checks whether the pid exists. ESRCH means it is gone entirely, so the child was
  // waited for and not left a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Every request here asks for elevation, gives the helper's args command a marker path followed by
// "elevated", and runs in the sandbox root. TearDown removes the hook so later tests launch
// without one.
class Elevation : public ::testing::Test {
 protected:
  void TearDown() override { SetElevationHook({}); }
  LaunchRequest Request(const std::string& marker) {
    return {Helper(), "args \"" + marker + "\" elevated", box.Root(), true};
  }
  Sandbox box;
};

TEST_F(Elevation, HookDecidesConsent) {
  // The variable is removed so the answer comes from the hook alone.
  box.SetEnv("TARVO_ELEVATION_CONSENT", std::nullopt);
  int asked = 0;
  SetElevationHook([&](const LaunchRequest& r) {
    ++asked;
    EXPECT_TRUE(r.elevated);
    return ElevationConsent::Refuse;
  });
  SetLastError(0);
  EXPECT_FALSE(LaunchProcess(Request(box.Path("refused"))));
  // A refusal fails the launch with ERROR_CANCELLED.
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  // Nothing was started for a refusal; a plain launch is not asked about.
  Reaper plain{LaunchProcess({Helper(), "exit 0", "", false})};
  ASSERT_TRUE(plain.p);
  EXPECT_EQ(asked, 1);

  SetElevationHook([](const LaunchRequest&) { return ElevationConsent::Grant; });
  Reaper granted{LaunchProcess(Request(box.Path("granted")))};
  ASSERT_TRUE(granted.p);
  ASSERT_EQ(granted.p->Wait(10000), WaitResult::Signaled);
  EXPECT_EQ(NulSeparated(ReadFileBytes(box.Path("granted")).value_or("")),
            std::vector<std::string>{"elevated"});
  // The refused request's marker was never written, so nothing ran for it.
  EXPECT_FALSE(PathExists(box.Path("refused")));
}

TEST_F(Elevation, ChildProcessesTakeTheAnswerFromTheEnvironment) {
  box.SetEnv("TARVO_ELEVATION_CONSENT", "refuse");
  SetLastError(0);
  EXPECT_FALSE(LaunchProcess(Request(box.Path("x"))));
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);

  box.SetEnv("TARVO_ELEVATION_CONSENT", "grant");
  // With consent granted and TARVO_PKEXEC empty the launch succeeds. In
  // WithoutAHelperItFailsClearly the same empty value without consent gives ERROR_NOT_SUPPORTED.
  box.SetEnv("TARVO_PKEXEC", "");
  Reaper r{LaunchProcess(Request(box.Path("x")))};
  ASSERT_TRUE(r.p);
  EXPECT_EQ(r.p->Wait(10000), WaitResult::Signaled);
}

TEST_F(Elevation, WithoutAHelperItFailsClearly) {
  box.SetEnv("TARVO_ELEVATION_CONSENT", std::nullopt);
  box.SetEnv("TARVO_PKEXEC", "");
  SetLastError(0);
  EXPECT_FALSE(LaunchProcess(Request(box.Path("x"))));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(PathExists(box.Path("x")));
}

// The helper gets the program's absolute path and its arguments, and a way
// back into the working folder (pkexec itself starts elsewhere).
TEST_F(Elevation, GoesThroughPkexec) {
  box.SetEnv("TARVO_ELEVATION_CONSENT", std::nullopt);
  // The fake writes one argument per line to the log and exits 126.
  const std::string fake = box.WriteFile(
      "bin/pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FAKE_PKEXEC_LOG\"\nexit 126\n");
  ::chmod(fake.c_str(), 0755);
  box.SetEnv("TARVO_PKEXEC", fake);
  box.SetEnv("FAKE_PKEXEC_LOG", box.Path("pkexec.log"));
  Reaper r{LaunchProcess({Helper(), "exit \"0\"", box.Root(), true})};
  ASSERT_TRUE(r.p) << GetLastError();
  ASSERT_EQ(r.p->Wait(10000), WaitResult::Signaled);
  EXPECT_EQ(r.p->ExitCode(), 126u) << "a refusal at the prompt is pkexec's exit code";
  const auto lines = SplitString(ReadFileBytes(box.Path("pkexec.log")).value_or(""), '\n');
  // Six pieces: the env path, --chdir, the helper, exit, 0, and an empty last piece from the
  // trailing newline. The quoted "0" arrives unquoted.
  ASSERT_EQ(lines.size(), 6u);
  // pkexec is handed env, which moves into the working folder and then runs the helper by its
  // absolute path.
  EXPECT_TRUE(lines[0].ends_with("/env")) << lines[0];
  EXPECT_EQ(lines[1], "--chdir=" + std::filesystem::canonical(box.Root()).string());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{Helper(), "exit", "0", ""}));
}

TEST(RecordingLauncher, RecordsRequestsAndPlaysOutcomes) {
  auto rec = std::make_shared<RecordingLauncher>();
  // Outcomes answer the next launches in order. A non-zero first field fails the launch with that
  // error, the second is the exit code, and the third says whether the process has already ended.
  // {0, 0, false} gives one that runs until terminated.
  rec->Push({ERROR_ACCESS_DENIED, 0, true});
  rec->Push({0, 0, false});
  SetLauncher(rec);
  SetLastError(0);
  EXPECT_FALSE(LaunchProcess({"/opt/tarvo/TarvoUpdater", "-elevated", "/opt/tarvo", true}));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  auto hanging = LaunchProcess({"/opt/tarvo/trade", "", "", false});
  ASSERT_TRUE(hanging);
  EXPECT_EQ(hanging->Wait(10), WaitResult::Timeout);
  EXPECT_TRUE(hanging->Terminate(3));
  EXPECT_EQ(hanging->ExitCode(), 3u);
  auto plain = LaunchProcess({"/opt/tarvo/trade", "", "", false});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ExitCode(), 0u);
  SetLauncher(nullptr);

  const auto requests = rec->Requests();
  // All three launches are recorded, the failed one included.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].parameters, "-elevated");
  EXPECT_TRUE(requests[0].elevated);
  EXPECT_EQ(requests[1].program, "/opt/tarvo/trade");
}

// The address reaches xdg-open as one argument whatever it holds; xdg-open's
// exit codes become the errors a shell-open caller expects.
TEST(ShellOpen, PassesTheAddressAsOneArgumentAndMapsFailures) {
  auto rec = std::make_shared<RecordingLauncher>();
  SetLauncher(rec);
  // xdg-open exit codes map as follows: 1 to ERROR_INVALID_PARAMETER, 2 to ERROR_FILE_NOT_FOUND, 3
  // and 4 to ERROR_NO_ASSOCIATION, and others such as 9 to ERROR_GEN_FAILURE. A launch error
  // passes through unchanged.
  struct Case {
    RecordingLauncher::Outcome outcome;
    bool ok;
    std::uint32_t error;
  } cases[] = {
      {{0, 0, true}, true, 0},
      {{0, 0, false}, true, 0},  // a handler still running counts as opened
      {{0, 1, true}, false, ERROR_INVALID_PARAMETER},
      {{0, 2, true}, false, ERROR_FILE_NOT_FOUND},
      {{0, 3, true}, false, ERROR_NO_ASSOCIATION},
      {{0, 4, true}, false, ERROR_NO_ASSOCIATION},
      {{0, 9, true}, false, ERROR_GEN_FAILURE},
      {{ERROR_FILE_NOT_FOUND, 0, true}, false, ERROR_FILE_NOT_FOUND},
  };
  // The address mixes spaces, quotes, shell substitution and backslashes. The request check below
  // shows it still arrives as exactly one argument.
  const std::string url = "http://host/a b?x=\"1\"&y=$(rm -rf ~);z='2' \\\\";
  for (const Case& c : cases) {
    rec->Push(c.outcome);
    SetLastError(0);
    EXPECT_EQ(ShellOpen(url, 10), c.ok) << c.outcome.exitCode;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error) << c.outcome.exitCode;
    }
  }
  // Addresses that xdg-open would misread start nothing.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("--help"), std::string_view("http://a\0b", 10)}) {
    SetLastError(0);
    // The address is empty, starts with a dash that would read as an option, or holds a NUL (kept
    // by the explicit length 10). Each fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(ShellOpen(bad, 10));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  SetLauncher(nullptr);
  const auto requests = rec->Requests();
  // Rejected addresses never reach the launcher, so only the eight cases above are recorded.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const LaunchRequest& r : requests) {
    EXPECT_EQ(r.program, "xdg-open");
    EXPECT_FALSE(r.elevated);
    EXPECT_EQ(SplitCommandLine(r.parameters), std::vector<std::string>{url});
  }
}

// A real child: a fake xdg-open on PATH sees exactly one argument, and its
// failure comes back as the platform's error.
TEST(ShellOpen, StartsXdgOpenFromPath) {
  Sandbox box;
  const std::string fake = box.WriteFile(
      "bin/xdg-open",
      "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$FAKE_OPEN_LOG\"\nexit $FAKE_OPEN_EXIT\n");
  ::chmod(fake.c_str(), 0755);
  box.SetEnv("PATH", box.Path("bin") + ":/usr/bin:/bin");
  box.SetEnv("FAKE_OPEN_LOG", box.Path("open.log"));
  box.SetEnv("FAKE_OPEN_EXIT", "0");
  const std::string url = "http://127.0.0.1/a b;echo x>\"$HOME/y\"";
  ASSERT_TRUE(ShellOpen(url, 10000)) << GetLastError();
  EXPECT_EQ(NulSeparated(ReadFileBytes(box.Path("open.log")).value_or("")),
            std::vector<std::string>{url});

  box.SetEnv("FAKE_OPEN_EXIT", "3");
  SetLastError(0);
  EXPECT_FALSE(ShellOpen("http://127.0.0.1/", 10000));
  EXPECT_EQ(GetLastError(), ERROR_NO_ASSOCIATION);

  // With no xdg-open on PATH, ShellOpen fails with ERROR_FILE_NOT_FOUND.
  box.SetEnv("PATH", box.Path("empty"));
  SetLastError(0);
  EXPECT_FALSE(ShellOpen("http://127.0.0.1/", 10000));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
