// The real TarvoUpdater program backing up, installing, undoing and rolling
// back in a sandboxed installation, and recording the product's version.
// File faults are injected into the program through its test hook
// TARVO_UPDATER_FAULTS ("pattern|op|code|count"; op numbers of
// platform::FileOp): the tests run as any user, root included, so denied
// permissions alone cannot make a copy fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Text.h"
#include "platform/system/Process.h"
#include "platform/system/Registry.h"
#include "testing/Unprivileged.h"
#include "updater/tests/UpdaterRun.h"

namespace pf = tarvo::platform;
namespace fs = std::filesystem;

namespace {

constexpr int kOpCreate = static_cast<int>(pf::FileOp::Create);
constexpr int kOpCopy = static_cast<int>(pf::FileOp::Copy);

constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Every file under a folder: its relative path, its bytes and its permission bits.
using Snapshot = std::map<std::string, std::pair<std::string, unsigned>>;

Snapshot Take(const std::string& folder) {
  Snapshot out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const std::string path = e.path().string();
    out[path.substr(folder.size())] = {pf::ReadFileBytes(path).value_or("<unreadable>"),
                                       static_cast<unsigned>(e.status().permissions()) & 07777};
  }
  return out;
}

unsigned Mode(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 07777;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kSoftFailure =
    "\"TARVO Trade \" updating failed: some of new files could not be copied, update was rolled "
    "back.\r\n\r\nTry to install this update later by running Orvanta Update with "
    "administrative privileges.";

class InstallRun : public tarvo::updater::testing::UpdaterRun {
 protected:
  void SetUp() override {
    UpdaterRun::SetUp();
    if (HasFatalFailure()) return;
    // The installed version: a.dll, a read-only ro.dll, a program gone.bin
    // the update deletes, b.dll.
    Write(install + "a.dll", "old a", 0644);
    Write(install + "ro.dll", "old ro", 0444);
    Write(install + "gone.bin", "old gone", 0755);
    Write(install + "b.dll", "old b", 0644);
    // The downloaded update: new contents, a new program in a new folder,
    // and a new version.
    update = data + "Update/";
    Write(update + "a.dll", "new a", 0644);
    Write(update + "ro.dll", "new ro", 0644);
    Write(update + "b.dll", "new b", 0644);
    Write(update + "sub/dir/new.bin", "new program", 0755);
    Stamp(update + "tvVersion.pkgx", {"--company", "Orvanta", "--file-version", "5.3.0.1"});
    List("Update", "\"" + install +
                       "TarvoTrade.exe\" \r\nU a.dll\r\nU ro.dll\r\nD gone.bin\r\n"
                       "U sub/dir/new.bin\r\nD never.dll\r\nU tvVersion.pkgx\r\nU b.dll\r\n");
    before = Take(install);
  }

  void Write(const std::string& path, const std::string& bytes, unsigned mode) {
    ASSERT_TRUE(pf::ForceDirectories(pf::ExtractFilePath(path)));
    ASSERT_TRUE(pf::WriteFileAtomic(path, bytes, mode)) << path;
  }

  void Faults(const std::string& rules) { box.SetEnv("TARVO_UPDATER_FAULTS", rules); }

  // Runs the program with a pipe as its dialog script, so that its first box
  // waits until the test writes to it: during() runs while the box waits,
  // then the answers go in. False (with a failure) when the box never came or
  // the program did not end.
  bool RunHoldingTheFirstBox(const std::string& params, const std::function<void()>& during,
                             const std::string& answers) {
    const std::string script = box.Path("script.fifo");
    if (::mkfifo(script.c_str(), 0600) != 0) {
      ADD_FAILURE() << "no pipe";
      return false;
    }
    box.SetEnv("TARVO_DIALOG_SCRIPT", script);
    auto run = pf::LaunchProcess({install + "TarvoUpdater", params, "", false});
    if (!run) {
      ADD_FAILURE() << "the updater did not start";
      return false;
    }
    int fd = -1;
    for (int i = 0; i < 3000 && fd < 0; ++i) {
      fd = ::open(script.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) {
      run->Terminate();
      ADD_FAILURE() << "the first box never came";
      return false;
    }
    during();
    const bool written =
        ::write(fd, answers.data(), answers.size()) == static_cast<ssize_t>(answers.size());
    ::close(fd);
    if (run->Wait(60000) != pf::WaitResult::Signaled) {
      run->Terminate();
      ADD_FAILURE() << "the updater did not end";
      return false;
    }
    box.SetEnv("TARVO_DIALOG_SCRIPT", box.Path("script.txt"));
    pf::DeleteFile(script);
    EXPECT_TRUE(written);
    return written;
  }

  void Register(pf::RegRoot root, const std::string& name, const std::string& location) {
    auto key = pf::RegistryKey::Create(root, std::string(kUninstall) + name);
    ASSERT_TRUE(key);
    key->WriteString("InstallLocation", location);
    key->WriteString("DisplayVersion", "5.2.0.17");
  }
  std::string Version(pf::RegRoot root, const std::string& name) {
    auto key = pf::RegistryKey::Open(root, std::string(kUninstall) + name);
    return key ? key->ReadString("DisplayVersion").value_or("") : "<no key>";
  }

  std::string update;
  Snapshot before;
};

}  // namespace

TEST_F(InstallRun, UpdateThenRollbackEndsWhereItStarted) {
  Register(pf::RegRoot::CurrentUser, "Tarvo Trade", install);
  Script("IDOK\n");
  ASSERT_EQ(Run(), 0u);

  Snapshot after = Take(install);
  EXPECT_EQ(after["a.dll"], (std::pair<std::string, unsigned>{"new a", 0644}));
  EXPECT_EQ(after["ro.dll"], (std::pair<std::string, unsigned>{"new ro", 0644}));
  EXPECT_EQ(after["sub/dir/new.bin"], (std::pair<std::string, unsigned>{"new program", 0755}));
  EXPECT_FALSE(after.contains("gone.bin"));
  // The backup keeps the bits of what it saved.
  EXPECT_EQ(Mode(data + "Rollback/gone.bin"), 0755u);
  EXPECT_EQ(Mode(data + "Rollback/ro.dll"), 0444u);
  EXPECT_EQ(box.ReadFile("common/TARVO/Trade/Rollback/FileList.$$$"),
            "\"" + install +
                "TarvoTrade.exe\" \r\nU a.dll\r\nU ro.dll\r\nU gone.bin\r\n"
                "D sub/dir/new.bin\r\nD never.dll\r\nU tvVersion.pkgx\r\nU b.dll\r\n");
  EXPECT_TRUE(Take(update).empty());  // the update's files and list are gone
  EXPECT_EQ(Version(pf::RegRoot::CurrentUser, "Tarvo Trade"), "5.3.0.1");
  EXPECT_EQ(box.ReadFile("common/TARVO/Trade/whatsnew.txt"), install + "TarvoTrade.exe\r\n");

  Script("IDYES\nIDOK\n");
  ASSERT_EQ(Run("-rollback"), 0u);
  EXPECT_EQ(Take(install), before);
  EXPECT_FALSE(pf::FileExists(data + "Rollback/FileList.$$$"));  // a second rollback finds none
  EXPECT_TRUE(pf::FileExists(data + "Update/a.dll"));            // what the rollback replaced
  EXPECT_EQ(Version(pf::RegRoot::CurrentUser, "Tarvo Trade"), "5.2.0.17");
  EXPECT_FALSE(pf::FileExists(data + "whatsnew.txt"));

  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text,
            "\"TARVO Trade \" successfully updated. Please start the program manually.");
  EXPECT_EQ(boxes[0].flags, "0x10040");
  EXPECT_NE(boxes[0].owner, "0");
  EXPECT_EQ(boxes[2].text, "Previous version of \"TARVO Trade \" successfully restored.");

  const std::string log = LogText();
  for (const std::string& line : std::vector<std::string>{
           "Backup(FileList, \"" + install + "\", \"" + data + "Rollback/\") begin",
           "Backuping file \"" + install + "a.dll\" -> \"" + data + "Rollback/a.dll\"",
           "File \"" + install + "sub/dir/new.bin\" does not exist, skipped", "Backup() exit: 1",
           "InstallFiles(FileList, \"" + data + "Update/\", \"" + install + "\") begin",
           "Copying file \"" + data + "Update/a.dll\" -> \"" + install + "a.dll\"",
           "Deleting file \"" + install + "gone.bin\"", "InstallFiles() exit: 1",
           "UpdateVersionInfo(HKEY_CURRENT_USER) found product in registry Tarvo Trade",
           "UpdateVersionInfo(HKEY_CURRENT_USER) set product version in registry to 5.3.0.1",
           "Backup file-list saved into \"" + data + "Rollback/FileList.$$$\":\r\n\"" + install,
           "CleanupFolder(\"" + data + "Update/\") begin",
           "Deleting file \"" + data + "Update/FileList.$$$\": 0",
           "Folder \"" + data + "Update/sub/dir\" cleaned", "CleanupFolder() exit"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(InstallRun, WhatsNewHoldsTheProgramOnceAfterTwoUpdates) {
  box.WriteFile("common/TARVO/Trade/whatsnew.txt", "/opt/other/Other.exe\r\n");
  Script("IDOK\n");
  ASSERT_EQ(Run(), 0u);
  Write(update + "a.dll", "newer a", 0644);
  List("Update", "\"" + install + "TarvoTrade.exe\" \r\nU a.dll\r\n");
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(box.ReadFile("install/a.dll"), "newer a");
  EXPECT_EQ(box.ReadFile("common/TARVO/Trade/whatsnew.txt"),
            "/opt/other/Other.exe\r\n" + install + "TarvoTrade.exe\r\n");
}

// The failing paths: which box answers, what the program folder and the two
// data folders hold afterwards.
TEST_F(InstallRun, CancelOnTheFirstEntryChangesNothing) {
  Faults("*/install/a.dll|" + std::to_string(kOpCopy) + "|5|-1");
  Script("IDCANCEL\nIDOK\n");
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(Take(install), before);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text,
            "Error updating \"TARVO Trade \".\r\n\r\nFailed to create file \"" + install +
                "a.dll\".\r\nError 5: Access is denied.\r\n\r\nPerhaps you don't have write "
                "permissions for specified folder.\r\nRun \"Update TARVO Trade \" utility with "
                "administrative privileges or ask your system administrator for assistance.");
  EXPECT_EQ(boxes[0].flags, "0x10035");  // warning, Retry/Cancel
  EXPECT_EQ(boxes[1].text, kSoftFailure);
  EXPECT_TRUE(pf::FileExists(data + "Update/FileList.$$$"));  // can be tried again
  EXPECT_TRUE(Take(data + "Rollback/").empty());
  EXPECT_NE(LogText().find("Rollback() exit: 1"), std::string::npos);
}

TEST_F(InstallRun, CancelAfterAppliedEntriesUndoesThem) {
  struct Case {
    const char* name;
    int code;
    const char* hint;
  } cases[] = {
      {"locked", 32, "\r\n\r\nClose all programs and try again."},
      {"disk full", 112, "\r\n\r\nFree some space on disk /: and try again."},
      {"other", 87, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pf::DeleteFile(box.Path("record.txt"));
    Faults("*/install/b.dll|" + std::to_string(kOpCopy) + "|" + std::to_string(c.code) + "|-1");
    Script("IDCANCEL\nIDOK\n");
    ASSERT_EQ(Run(), 0u);
    EXPECT_EQ(Take(install), before);  // new.bin removed, gone.bin and the rest restored
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(boxes[0].text.ends_with(".\r\nError " + std::to_string(c.code) + ": " +
                                        pf::SysErrorMessage(c.code) + "." + c.hint))
        << boxes[0].text;
    EXPECT_EQ(boxes[1].text, kSoftFailure);
    EXPECT_TRUE(Take(data + "Rollback/").empty());
    EXPECT_TRUE(pf::FileExists(data + "Update/FileList.$$$"));
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("Rolling back file \"" + install + "sub/dir/new.bin\", DELETE"),
            std::string::npos);
  EXPECT_NE(log.find("Rolling back file \"" + install + "never.dll\", DELETE"), std::string::npos);
  EXPECT_NE(log.find("Rolling back file \"" + data + "Rollback/gone.bin\" -> \"" + install +
                     "gone.bin\""),
            std::string::npos);
}

TEST_F(InstallRun, RetryAfterTheFaultClearsRepeatsOnlyThatEntry) {
  Faults("*/install/b.dll|" + std::to_string(kOpCopy) + "|32|1");
  Script("IDRETRY\nIDOK\n");
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(box.ReadFile("install/b.dll"), "new b");
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].result, "IDRETRY");
  EXPECT_EQ(boxes[1].text.rfind("\"TARVO Trade \" successfully updated", 0), 0u);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "Copying file \"" + update + "a.dll\""), 1u);
  EXPECT_EQ(Count(log, "Copying file \"" + update + "b.dll\""), 1u);  // logged once, tried twice
  EXPECT_TRUE(pf::FileExists(data + "Rollback/FileList.$$$"));
}

TEST_F(InstallRun, AFailedUndoKeepsTheBackup) {
  Faults("*/install/b.dll|" + std::to_string(kOpCopy) + "|32|-1;*/Rollback/a.dll|" +
         std::to_string(kOpCopy) + "|5|-1");
  Script("IDCANCEL\nIDOK\n");
  ASSERT_EQ(Run(), 0u);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text,
            "\"TARVO Trade \" updating failed: some of new files could not be copied, update "
            "could not be rolled back.\r\n\r\nWARNING: application state is inconsistent!\r\n"
            "RE-INSTALL \"TARVO Trade \".");
  // The only copies of the old files stay; the update's files are gone.
  EXPECT_EQ(box.ReadFile("common/TARVO/Trade/Rollback/a.dll"), "old a");
  EXPECT_EQ(box.ReadFile("common/TARVO/Trade/Rollback/gone.bin"), "old gone");
  EXPECT_TRUE(Take(update).empty());
  const std::string log = LogText();
  EXPECT_NE(log.find("Error 5: Access is denied"), std::string::npos);
  EXPECT_NE(log.find("Rollback() exit: 0"), std::string::npos);
  EXPECT_NE(log.find("The saved files are kept in \"" + data + "Rollback/\""), std::string::npos);
}

TEST_F(InstallRun, AMissingSourceFileFailsWithoutRetry) {
  ASSERT_TRUE(pf::DeleteFile(update + "b.dll"));
  Script("IDOK\nIDOK\n");
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(Take(install), before);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "Error updating \"TARVO Trade \".\r\n\r\nSource file \"" + update +
                               "b.dll\" not found.");
  EXPECT_EQ(boxes[0].flags, "0x10030");
  EXPECT_EQ(boxes[1].text, kSoftFailure);
}

TEST_F(InstallRun, ABackupRefusedWithNoTouchesNothing) {
  Faults("*/Rollback/ro.dll|" + std::to_string(kOpCreate) + "|112|-1");
  Script("IDNO\nIDOK\n");
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(Take(install), before);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text,
            "Failed to backup current application version.\r\nIn case of error you won't be able "
            "to restore it. Continue anyway?\r\n\r\nCan't backup file \"" +
                install + "ro.dll\".\r\nError 112: " + pf::SysErrorMessage(112) + ".");
  EXPECT_EQ(boxes[0].flags, "0x10034");  // warning, Yes/No
  EXPECT_EQ(boxes[1].text, kSoftFailure);
  EXPECT_EQ(box.ReadFile("common/TARVO/Trade/Rollback/a.dll"), "old a");  // copies made so far
  const std::string log = LogText();
  EXPECT_NE(log.find("Backup() exit: 0"), std::string::npos);
  EXPECT_EQ(log.find("InstallFiles("), std::string::npos);
}

// After Yes the backup is incomplete: a rollback list would mark the files it
// never saved for deletion, so none is written.
TEST_F(InstallRun, ABackupAcceptedWithYesWritesNoRollbackList) {
  Faults("*/Rollback/ro.dll|" + std::to_string(kOpCreate) + "|112|-1");
  Script("IDYES\nIDOK\n");
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(box.ReadFile("install/b.dll"), "new b");
  EXPECT_FALSE(pf::FileExists(data + "Rollback/FileList.$$$"));
  EXPECT_NE(LogText().find("Error saving backup file-list: the backup is incomplete"),
            std::string::npos);
  Script("IDOK\n");
  pf::DeleteFile(box.Path("record.txt"));
  ASSERT_EQ(Run("-rollback"), 0u);
  EXPECT_EQ(box.ReadFile("install/b.dll"), "new b");  // nothing to roll back with
  EXPECT_EQ(Boxes().at(0).text.rfind("No restore information found", 0), 0u);
}

// --- the product record ----------------------------------------------------------------

TEST_F(InstallRun, OnlyTheCurrentUsersRecordChangesWhenBothHaveIt) {
  Register(pf::RegRoot::CurrentUser, "Tarvo", install);
  Register(pf::RegRoot::LocalMachine, "Tarvo", install);
  Register(pf::RegRoot::CurrentUser, "NoSeparator", pf::ExcludeTrailingPathDelimiter(install));
  Script("IDOK\n");
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(Version(pf::RegRoot::CurrentUser, "Tarvo"), "5.3.0.1");
  EXPECT_EQ(Version(pf::RegRoot::CurrentUser, "NoSeparator"), "5.2.0.17");
  EXPECT_EQ(Version(pf::RegRoot::LocalMachine, "Tarvo"), "5.2.0.17");
  EXPECT_EQ(Boxes().size(), 1u);
}

TEST_F(InstallRun, AMachineRecordIsWrittenDirectlyWhenItCanBe) {
  Register(pf::RegRoot::LocalMachine, "Tarvo", install);
  Script("IDOK\n");
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(Version(pf::RegRoot::LocalMachine, "Tarvo"), "5.3.0.1");
  const std::string log = LogText();
  EXPECT_NE(log.find("UpdateVersionInfo(HKEY_CURRENT_USER) didn't find product in registry"),
            std::string::npos);
  EXPECT_NE(log.find("UpdateVersionInfo(HKEY_LOCAL_MACHINE) set product version in registry to "
                     "5.3.0.1"),
            std::string::npos);
}

// A machine record this process cannot write (its key's lock is taken by a
// folder of that name): the elevated copy is asked for. The "elevation"
// helper stands in for pkexec: it records its arguments and frees the key, as
// administrator rights would, unless told not to.
TEST_F(InstallRun, AMachineRecordNeedsTheElevatedCopy) {
  const std::string helper =
      box.WriteFile("pkexec.sh",
                    "#!/bin/sh\n"
                    "echo \"$@\" >> \"$TARVO_TEST_ELEVATED\"\n"
                    "[ -n \"$TARVO_TEST_FREE\" ] && rmdir \"$TARVO_TEST_FREE\"\n"
                    "exec \"$@\"\n");
  fs::permissions(helper, static_cast<fs::perms>(0755));
  box.SetEnv("TARVO_PKEXEC", helper);
  const std::string elevated = box.Path("elevated.txt");
  box.SetEnv("TARVO_TEST_ELEVATED", elevated);

  struct Case {
    const char* name;
    const char* answer;   // to the ElevationNeeded box
    const char* consent;  // TARVO_ELEVATION_CONSENT, nullptr: the helper answers
    bool freed;           // the elevated copy can write
    bool started;
    const char* version;
    const char* outcome;
  } cases[] = {
      {"consented", "IDYES", nullptr, true, true, "5.3.0.1",
       "UpdateVersionInfo(HKEY_LOCAL_MACHINE) set product version in registry to 5.3.0.1"},
      {"elevated copy fails", "IDYES", nullptr, false, true, "5.2.0.17",
       "UpdateVersionInfo(HKEY_LOCAL_MACHINE) failed to update registry\r\n"},
      {"prompt refused", "IDYES", "refuse", true, false, "5.2.0.17",
       "UpdateVersionInfo(HKEY_LOCAL_MACHINE) failed to update registry\r\n"},
      {"box answered No", "IDNO", nullptr, true, false, "5.2.0.17", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pf::DeleteFile(box.Path("record.txt"));
    pf::DeleteFile(data + "update.log");
    pf::DeleteFile(elevated);
    Register(pf::RegRoot::LocalMachine, "Tarvo", install);
    std::string keyFolder;
    for (const auto& e : fs::recursive_directory_iterator(box.Path("registry/HKLM")))
      if (e.is_directory() && e.path().filename() == "Tarvo") keyFolder = e.path().string();
    ASSERT_FALSE(keyFolder.empty());
    fs::remove(keyFolder + "/.lock");
    ASSERT_TRUE(fs::create_directory(keyFolder + "/.lock"));
    box.SetEnv("TARVO_TEST_FREE",
               c.freed ? std::optional<std::string>(keyFolder + "/.lock") : std::nullopt);
    box.SetEnv("TARVO_ELEVATION_CONSENT",
               c.consent ? std::optional<std::string>(c.consent) : std::nullopt);
    ASSERT_TRUE(pf::CopyFile(update + "tvVersion.pkgx", box.Path("keep.pkgx")));
    Script(std::string(c.answer) + "\nIDOK\n");
    ASSERT_EQ(Run(), 0u);
    fs::remove(keyFolder + "/.lock");

    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text,
              "Not enough permissions to modify system registry.\r\nRun \"Update TARVO Trade \" "
              "utility with administrative privileges?");
    EXPECT_EQ(boxes[0].flags, "0x10024");
    EXPECT_EQ(boxes[0].shield, "6");
    EXPECT_EQ(boxes[1].text.rfind("\"TARVO Trade \" successfully updated", 0), 0u);
    EXPECT_EQ(Version(pf::RegRoot::LocalMachine, "Tarvo"), c.version);
    const auto args = box.ReadFile("elevated.txt");
    EXPECT_EQ(args.has_value(), c.started);
    if (args) {
      EXPECT_TRUE(args->ends_with(install + "TarvoUpdater -elevated -updatereg Tarvo\n")) << *args;
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("UpdateVersionInfo(HKEY_LOCAL_MACHINE) failed to update registry: "),
              std::string::npos);
    if (c.outcome) {
      EXPECT_NE(log.find(c.outcome), std::string::npos);
    }

    // The next round updates again from the same files.
    Write(update + "a.dll", "new a", 0644);
    ASSERT_TRUE(pf::CopyFile(box.Path("keep.pkgx"), update + "tvVersion.pkgx"));
    List("Update", "\"" + install + "TarvoTrade.exe\" \r\nU tvVersion.pkgx\r\nU a.dll\r\n");
    Write(install + "tvVersion.pkgx", "no version", 0644);
  }
}

TEST_F(InstallRun, AnInstallLocationThatIsNoStringEndsTheSearch) {
  auto key = pf::RegistryKey::Create(pf::RegRoot::CurrentUser, std::string(kUninstall) + "Odd");
  ASSERT_TRUE(key);
  key->WriteDWord("InstallLocation", 7);
  Register(pf::RegRoot::CurrentUser, "Tarvo", install);  // after "Odd": never reached
  Script("IDOK\n");
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(Version(pf::RegRoot::CurrentUser, "Tarvo"), "5.2.0.17");
  EXPECT_NE(LogText().find("UpdateVersionInfo(HKEY_CURRENT_USER) failed to find product in "
                           "registry: Invalid data type for 'InstallLocation'"),
            std::string::npos);
}

// --- the launch ----------------------------------------------------------------------

class LaunchRun : public InstallRun {
 protected:
  void SetUp() override {
    InstallRun::SetUp();
    if (HasFatalFailure()) return;
    // The terminal: a script that records its arguments, stamped as the product.
    Write(install + "TarvoTrade.exe",
          "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$TARVO_TEST_LAUNCHED\"\nexit 0\n", 0755);
    Stamp(install + "TarvoTrade.exe", {"--company", "Orvanta", "--internal-name", "TARVOTRADE",
                                       "--product-name", "TARVO Trade"});
    box.SetEnv("TARVO_TEST_LAUNCHED", box.Path("launched.txt"));
    List("Update", "\"" + install +
                       "TarvoTrade.exe\" -restart \"a b\"\r\nU a.dll\r\nU b.dll\r\n"
                       "U tvVersion.pkgx\r\n");
    Register(pf::RegRoot::CurrentUser, "Tarvo", install);
    before = Take(install);
  }
};

TEST_F(LaunchRun, NonElevatedStartsTheTerminalAgain) {
  Script("");
  ASSERT_EQ(Run("-nonelevated"), 0u);
  std::optional<std::string> args;
  for (int i = 0; i < 500 && !(args = box.ReadFile("launched.txt")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(args, "-restart\na b\n");
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(box.ReadFile("install/a.dll"), "new a");
  EXPECT_NE(LogText().find("Launched \"" + install + "TarvoTrade.exe\" -restart \"a b\""),
            std::string::npos);
}

TEST_F(LaunchRun, ALaunchFailureUndoesTheUpdateAndItsRecords) {
  fs::permissions(install + "TarvoTrade.exe", static_cast<fs::perms>(0644));
  before = Take(install);
  box.WriteFile("common/TARVO/Trade/whatsnew.txt", "/opt/other/Other.exe\r\n");
  Script("IDOK\nIDOK\n");
  ASSERT_EQ(Run("-nonelevated"), 0u);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text,
            "Failed to launch TARVO Trade .\r\n\r\nError 5: Access is denied.\r\n\"" + install +
                "TarvoTrade.exe\"");
  EXPECT_EQ(boxes[0].flags, "0x10030");
  EXPECT_EQ(boxes[1].text, kSoftFailure);
  EXPECT_EQ(Take(install), before);
  EXPECT_EQ(Version(pf::RegRoot::CurrentUser, "Tarvo"), "5.2.0.17");
  EXPECT_EQ(box.ReadFile("common/TARVO/Trade/whatsnew.txt"), "/opt/other/Other.exe\r\n");
  EXPECT_TRUE(pf::FileExists(data + "Update/FileList.$$$"));
}

TEST_F(InstallRun, UpdateRegModeWritesTheMachineRecordAndTellsByExitCode) {
  Script("IDOK");
  // No record: the write fails, and the parent must see it.
  EXPECT_EQ(Run("-updatereg \"{Tarvo Trade}\" -elevated"), 1u);
  Register(pf::RegRoot::LocalMachine, "{Tarvo Trade}", install);
  EXPECT_EQ(Run("-updatereg \"{Tarvo Trade}\" -elevated"), 0u);
  EXPECT_EQ(Version(pf::RegRoot::LocalMachine, "{Tarvo Trade}"), "5.2.0.17");
  Write(install + "tvVersion.pkgx", "x", 0644);
  ASSERT_TRUE(pf::CopyFile(update + "tvVersion.pkgx", install + "tvVersion.pkgx"));
  EXPECT_EQ(Run("-updatereg \"{Tarvo Trade}\" -elevated"), 0u);
  EXPECT_EQ(Version(pf::RegRoot::LocalMachine, "{Tarvo Trade}"), "5.3.0.1");
  EXPECT_TRUE(Boxes().empty());
  EXPECT_FALSE(pf::FileExists(data + "update.log"));
}

// --- one run at a time, and runs that die ------------------------------------------------

// The first updater holds the data folder while it waits for the terminal (a
// helper holding the product's mutex) to end; the second one, started
// meanwhile, must not touch anything.
TEST_F(InstallRun, TwoUpdatersOnOneDataFolderRunOneAfterTheOther) {
  const std::string ready = box.Path("ready");
  auto terminal = pf::LaunchProcess({tarvo::testing::BinaryPath("updater_test_helper"),
                                     "mutex-hold " + pf::QuoteArgument("TARVO Trade _Mtx") + " " +
                                         pf::QuoteArgument(ready) + " 2500",
                                     "", false});
  ASSERT_TRUE(terminal);
  for (int i = 0; i < 500 && !pf::FileExists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(pf::FileExists(ready));
  Script("IDOK\nIDOK\n");
  auto first = pf::LaunchProcess({install + "TarvoUpdater", "", "", false});
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Run(), 0u);  // the second one ends at once
  EXPECT_EQ(box.ReadFile("install/a.dll"), "old a");
  EXPECT_EQ(first->Wait(60000), pf::WaitResult::Signaled);
  terminal->Wait(10000);
  EXPECT_EQ(box.ReadFile("install/a.dll"), "new a");
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text,
            "An update of \"TARVO Trade \" is already running.\r\n\r\nWait until it ends.");
  EXPECT_EQ(boxes[1].text.rfind("\"TARVO Trade \" successfully updated", 0), 0u);
  EXPECT_EQ(Count(LogText(), "StartUpdate() begin"), 1u);
}

// A ten-entry update killed after each of its file operations in turn: the
// next start undoes what the dead run left, then runs the update again, so
// that the program folder always ends as the old or the new set.
TEST_F(InstallRun, AnUpdateKilledAtAnyStepIsUndoneAtTheNextStart) {
  const Snapshot original = before;
  // The update applied without a crash gives the new set.
  Script("IDOK\n");
  ASSERT_EQ(Run(), 0u);
  const Snapshot updated = Take(install);
  ASSERT_NE(updated, original);
  const std::string listText = "\"" + install +
                               "TarvoTrade.exe\" \r\nU a.dll\r\nU ro.dll\r\n"
                               "D gone.bin\r\nU sub/dir/new.bin\r\nD never.dll\r\n"
                               "U tvVersion.pkgx\r\nU b.dll\r\nU c.dll\r\nU d.dll\r\nD e.dll\r\n";
  const std::string store = box.MakeDir("store") + "/";

  // Puts back the old program folder and the downloaded update.
  auto reset = [&] {
    fs::remove_all(install + "sub");
    for (const char* name : {"sub/dir/new.bin", "c.dll", "d.dll", "e.dll"})
      pf::DeleteFile(install + name);
    for (const auto& [path, file] : original) Write(install + path, file.first, file.second);
    Write(install + "e.dll", "old e", 0600);
    fs::remove_all(data + "Rollback");
    fs::remove_all(update);
    Write(update + "a.dll", "new a", 0644);
    Write(update + "ro.dll", "new ro", 0644);
    Write(update + "b.dll", "new b", 0644);
    Write(update + "c.dll", "new c", 0644);
    Write(update + "d.dll", "new d", 0755);
    Write(update + "sub/dir/new.bin", "new program", 0755);
    ASSERT_TRUE(pf::CopyFile(install + "tvVersion.pkgx", store + "old-version"));
    List("Update", listText);
  };
  reset();
  ASSERT_TRUE(pf::CopyFile(install + "tvVersion.pkgx", update + "tvVersion.pkgx"));
  const Snapshot oldSet = Take(install);
  Script("IDOK\n");
  ASSERT_EQ(Run(), 0u);
  const Snapshot newSet = Take(install);
  ASSERT_NE(oldSet, newSet);

  bool sawUndo = false;
  int kills = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed after file operation " + std::to_string(n));
    reset();
    ASSERT_TRUE(pf::CopyFile(store + "old-version", update + "tvVersion.pkgx"));
    pf::DeleteFile(box.Path("record.txt"));
    box.SetEnv("TARVO_UPDATER_KILL_AFTER", std::to_string(n));
    Script("IDOK\n");
    const std::uint32_t code = Run();
    box.SetEnv("TARVO_UPDATER_KILL_AFTER", std::nullopt);
    if (code == 0) break;  // fewer operations than n: the sweep is done
    ASSERT_EQ(code, 128u + 9u);
    ASSERT_LT(n, 60);
    ++kills;
    Script("IDOK\nIDOK\nIDOK\n");
    ASSERT_EQ(Run(), 0u);
    const Snapshot now = Take(install);
    EXPECT_TRUE(now == oldSet || now == newSet);
    EXPECT_FALSE(pf::FileExists(data + "Journal.$$$"));
    if (LogText().find("Interrupted run undone") != std::string::npos) sawUndo = true;
  }
  EXPECT_TRUE(sawUndo);
  // The six backup copies, each of the ten entries, the record, "whatsnew.txt",
  // the journal marked complete, and the eight files of the update's cleanup.
  EXPECT_EQ(kills, 6 + 10 + 3 + 8);
}

namespace {

// The state a run leaves for the user: the program folder, the version in the
// product record and "whatsnew.txt".
struct UserState {
  Snapshot files;
  std::string version;
  std::optional<std::string> whatsNew;
  bool operator==(const UserState&) const = default;
};

// Every file under a folder whose name ends in ".tmp".
std::vector<std::string> Temporaries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != end(it);
       it.increment(ec))
    if (it->path().filename().string().ends_with(".tmp")) out.push_back(it->path().string());
  return out;
}

class KillSweep : public InstallRun {
 protected:
  void SetUp() override {
    InstallRun::SetUp();
    if (HasFatalFailure()) return;
    Register(pf::RegRoot::CurrentUser, "Tarvo", install);
    box.WriteFile("common/TARVO/Trade/whatsnew.txt", "/opt/other/Other.exe\r\n");
    store = box.MakeDir("store") + "/";
    fs::copy(update, store + "update", fs::copy_options::recursive);
    original = Take(install);
    oldState = State();
  }

  UserState State() {
    return {Take(install), Version(pf::RegRoot::CurrentUser, "Tarvo"),
            box.ReadFile("common/TARVO/Trade/whatsnew.txt")};
  }

  // Puts back the installed version, its records and the downloaded update.
  void Reset() {
    for (const auto& e : fs::directory_iterator(install)) {
      const std::string name = e.path().filename().string();
      if (name != "TarvoUpdater" && name != "libtvPlatform.so" && name != "TarvoTrade.exe")
        fs::remove_all(e.path());
    }
    for (const auto& [path, file] : original) {
      if (path == "TarvoUpdater" || path == "libtvPlatform.so" || path == "TarvoTrade.exe")
        continue;
      Write(install + path, file.first, file.second);
    }
    Register(pf::RegRoot::CurrentUser, "Tarvo", install);
    box.WriteFile("common/TARVO/Trade/whatsnew.txt", "/opt/other/Other.exe\r\n");
    fs::remove_all(data + "Rollback");
    fs::remove_all(update);
    pf::DeleteFile(data + "Journal.$$$");
    fs::copy(store + "update", update, fs::copy_options::recursive);
    pf::DeleteFile(box.Path("record.txt"));
  }

  // Runs with a kill after file operation n; false when the run ended first.
  bool RunKilledAfter(int n, const std::string& params, const std::string& answers) {
    box.SetEnv("TARVO_UPDATER_KILL_AFTER", std::to_string(n));
    Script(answers);
    const std::uint32_t code = Run(params);
    box.SetEnv("TARVO_UPDATER_KILL_AFTER", std::nullopt);
    if (code == 0) return false;
    EXPECT_EQ(code, 128u + 9u);
    return true;
  }

  bool ShowedBox(const std::string& start) {
    for (const auto& b : Boxes())
      if (b.text.rfind(start, 0) == 0) return true;
    return false;
  }

  // The next start after a kill, with the run's list taken away so that it
  // only recovers: the state must be one version, files and records alike;
  // past the point of no return it must be the new one.
  void CheckRecovery(const std::string& params, const std::string& listFolder,
                     const UserState& before, const UserState& after, bool completed) {
    pf::DeleteFile(data + listFolder + "/FileList.$$$");
    Script("IDOK\nIDOK\n");
    ASSERT_EQ(Run(params), 0u);
    const UserState now = State();
    EXPECT_TRUE(now == before || now == after);
    if (completed) {
      EXPECT_TRUE(now == after) << "a completed run was undone";
    }
    // Files and records agree.
    if (now.files == before.files) {
      EXPECT_EQ(now.version, before.version);
      EXPECT_EQ(now.whatsNew, before.whatsNew);
    }
    if (now.files == after.files) {
      EXPECT_EQ(now.version, after.version);
      EXPECT_EQ(now.whatsNew, after.whatsNew);
    }
    EXPECT_FALSE(pf::FileExists(data + "Journal.$$$"));
    EXPECT_EQ(Temporaries(install), std::vector<std::string>{});
    EXPECT_EQ(Temporaries(data), std::vector<std::string>{});
  }

  std::string store;
  Snapshot original;
  UserState oldState;
};

}  // namespace

// An update killed after each of its file operations in turn, past the
// "successfully updated" box and through the final cleanup; then a rollback
// killed the same way. After each kill the next start leaves the program
// folder, the version in the product record and "whatsnew.txt" at one
// version, with no temporary copy anywhere.
TEST_F(KillSweep, FilesAndRecordsAgreeAfterAKillAtAnyPoint) {
  Script("IDOK\n");
  ASSERT_EQ(Run(), 0u);
  const UserState newState = State();
  ASSERT_NE(newState.files, oldState.files);
  ASSERT_NE(newState.version, oldState.version);
  ASSERT_NE(newState.whatsNew, oldState.whatsNew);
  Script("IDYES\nIDOK\n");
  ASSERT_EQ(Run("-rollback"), 0u);
  ASSERT_EQ(State(), oldState);

  int updateKills = 0, completedKills = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("update killed after file operation " + std::to_string(n));
    ASSERT_LT(n, 80);
    Reset();
    if (!RunKilledAfter(n, "", "IDOK\n")) break;
    ++updateKills;
    const bool completed = ShowedBox("\"TARVO Trade \" successfully updated");
    if (completed) ++completedKills;
    CheckRecovery("", "Update", oldState, newState, completed);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(updateKills, 20);
  EXPECT_GE(completedKills, 6);  // each of the six files of the final cleanup

  int rollbackKills = 0;
  completedKills = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("rollback killed after file operation " + std::to_string(n));
    ASSERT_LT(n, 80);
    Reset();
    Script("IDOK\n");
    ASSERT_EQ(Run(), 0u);
    ASSERT_EQ(State(), newState);
    pf::DeleteFile(box.Path("record.txt"));
    if (!RunKilledAfter(n, "-rollback", "IDYES\nIDOK\n")) break;
    ++rollbackKills;
    const bool completed = ShowedBox("Previous version of \"TARVO Trade \" successfully restored");
    if (completed) ++completedKills;
    CheckRecovery("-rollback", "Rollback", newState, oldState, completed);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(rollbackKills, 15);
  EXPECT_GE(completedKills, 1);
}

// Cleaning the update folder removes a link that points out of it, never what
// it points to; a file of several copy blocks is saved whole.
TEST_F(InstallRun, CleanupRemovesLinksWithoutFollowingThem) {
  const std::string outside = box.MakeDir("outside") + "/";
  Write(outside + "keep.txt", "not the updater's", 0644);
  fs::create_directory_symlink(outside, update + "link");
  std::string big(5 * 1024 * 1024 / 2 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  Write(install + "big.dat", big, 0640);
  Write(update + "big.dat", "small", 0644);
  List("Update", "\"" + install + "TarvoTrade.exe\" \r\nU big.dat\r\n");
  Script("IDOK\n");
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(box.ReadFile("install/big.dat"), "small");
  EXPECT_EQ(box.ReadFile("common/TARVO/Trade/Rollback/big.dat"), big);
  EXPECT_EQ(Mode(data + "Rollback/big.dat"), 0640u);
  EXPECT_EQ(box.ReadFile("outside/keep.txt"), "not the updater's");
  EXPECT_FALSE(fs::exists(fs::symlink_status(update + "link")));
}

// The journal lies in a folder every user may write to: one that names
// another folder or climbs out is void, and undoes nothing.
TEST_F(InstallRun, AForeignOrDamagedJournalUndoesNothing) {
  const std::string victim = box.MakeDir("victim") + "/";
  const std::string journals[] = {
      "TarvoUpdater journal 1\nE " + victim + "\nB " + data + "Rollback/\nD a.dll\n",
      "TarvoUpdater journal 1\nE " + install + "\nB " + victim + "\nU a.dll\n",
      "TarvoUpdater journal 1\nE " + install + "\nB " + data + "Rollback/\nD ../victim/a.dll\n",
      "TarvoUpdater journal 1\nE " + install + "\n",
      "garbage",
  };
  for (const auto& journal : journals) {
    SCOPED_TRACE(journal);
    Write(victim + "a.dll", "victim", 0644);
    box.WriteFile("common/TARVO/Trade/Journal.$$$", journal);
    Script("IDOK\n");
    pf::DeleteFile(box.Path("record.txt"));
    List("Update", "\"" + install + "TarvoTrade.exe\" \r\nD never.dll\r\n");
    ASSERT_EQ(Run(), 0u);
    EXPECT_EQ(box.ReadFile("victim/a.dll"), "victim");
    EXPECT_EQ(box.ReadFile("install/a.dll"), "old a");
    EXPECT_FALSE(pf::FileExists(data + "Journal.$$$"));
    EXPECT_EQ(Boxes().size(), 1u);  // the update's own box only
  }
  EXPECT_NE(LogText().find("The journal is damaged or not this program's"), std::string::npos);
}

// --- a user who plants links in the shared data folder ------------------------------------

namespace {

// One attack: what the unprivileged user does to the data folder (as uid
// 65534, before the run), and the box the run must stop with (a pattern; ""
// when the run may go on: a refused courtesy file does not stop it).
struct LinkAttack {
  const char* name;
  std::function<int(const std::string& data, const std::string& victim, const std::string& install)>
      attack;
  const char* refusal;
};

void PrintTo(const LinkAttack& attack, std::ostream* os) {
  *os << attack.name;
}

int Fails(std::error_code ec) {
  return ec ? 1 : 0;
}

// The attacks on the working folders and on the files the updater reads. The
// update in the data folder and the victim folder are root's; the data folder
// itself is writable by everyone, as a folder shared by all users is.
const LinkAttack kLinkAttacks[] = {
    {"BackupFolderIsALink",
     [](const std::string& data, const std::string& victim, const std::string&) {
       std::error_code ec;
       fs::create_directory_symlink(victim, data + "Rollback", ec);
       return Fails(ec);
     },
     "\"TARVO Trade \" was not changed.*Folder \"*/Rollback/\" is a link, not a folder, or "
     "belongs to another user."},
    {"UpdateFolderIsALink",
     [](const std::string& data, const std::string& victim, const std::string&) {
       std::error_code ec;
       fs::rename(data + "Update", data + "Update.moved", ec);
       if (!ec) fs::create_directory_symlink(victim, data + "Update", ec);
       return Fails(ec);
     },
     "No updates found for \"TARVO Trade \".*Folder \"*/Update/\" is a link, not a folder, or "
     "belongs to another user."},
    {"UpdateFolderIsAnotherUsers",
     [](const std::string& data, const std::string&, const std::string& install) {
       std::error_code ec;
       fs::rename(data + "Update", data + "Update.moved", ec);
       if (!ec) fs::create_directory(data + "Update", ec);
       if (ec) return 1;
       const std::string list = "\"" + install + "TarvoTrade.exe\" \r\nU a.dll\r\n";
       return pf::WriteFileAtomic(data + "Update/FileList.$$$", list) &&
                      pf::WriteFileAtomic(data + "Update/a.dll", "planted a")
                  ? 0
                  : 1;
     },
     "No updates found for \"TARVO Trade \".*Folder \"*/Update/\" is a link, not a folder, or "
     "belongs to another user."},
    {"ListIsALink",
     [](const std::string& data, const std::string& victim, const std::string&) {
       std::error_code ec;
       fs::remove(data + "Update/FileList.$$$", ec);
       if (!ec) fs::create_symlink(victim + "private-list", data + "Update/FileList.$$$", ec);
       return Fails(ec);
     },
     "No updates found for \"TARVO Trade \".*File \"*/Update/FileList.$$$\" is a link, not a "
     "regular file, too large, or belongs to another user."},
    {"LogIsALink",
     [](const std::string& data, const std::string& victim, const std::string&) {
       std::error_code ec;
       fs::create_symlink(victim + "secret.txt", data + "update.log", ec);
       return Fails(ec);
     },
     ""},
    {"WhatsNewIsALink",
     [](const std::string& data, const std::string& victim, const std::string&) {
       std::error_code ec;
       fs::create_symlink(victim + "secret.txt", data + "whatsnew.txt", ec);
       return Fails(ec);
     },
     ""},
};

class LinkAttackRun : public InstallRun, public ::testing::WithParamInterface<LinkAttack> {
 protected:
  void SetUp() override {
    InstallRun::SetUp();
    if (HasFatalFailure()) return;
    // The way to the data folder is open to everyone, the data folder
    // writable by everyone; the update in it is root's, and so is the victim:
    // a folder with a private file, a private list that would pass, and an
    // update that would apply.
    for (const std::string& folder : {box.Root(), box.Path("common"), box.Path("common/TARVO")})
      fs::permissions(folder, static_cast<fs::perms>(0755));
    fs::permissions(data, static_cast<fs::perms>(0777));
    fs::permissions(update, static_cast<fs::perms>(0777));  // the list may be replaced
    victim = box.MakeDir("victim") + "/";
    fs::permissions(victim, static_cast<fs::perms>(0755));
    Write(victim + "secret.txt", "root's secret\r\n", 0600);
    Write(victim + "private-list",
          "\"" + install + "TarvoTrade.exe\" -private-marker\r\nU a.dll\r\n", 0600);
    Write(victim + "FileList.$$$", "\"" + install + "TarvoTrade.exe\" \r\nU a.dll\r\n", 0644);
    Write(victim + "a.dll", "victim a", 0644);
    Write(victim + "sub/inner.txt", "victim inner", 0644);
    victimBefore = Take(victim);
  }
  std::string victim;
  Snapshot victimBefore;
};

}  // namespace

TEST_P(LinkAttackRun, NothingOutsideChangesAndNothingPrivateLeaks) {
  const LinkAttack& attack = GetParam();
  const auto planted =
      tarvo::testing::RunAsUnprivileged([&] { return attack.attack(data, victim, install); });
  if (planted.unavailable) GTEST_SKIP() << planted.why;
  ASSERT_TRUE(planted.ran) << planted.why;
  ASSERT_EQ(planted.exitCode, 0) << "the attack could not be planted";

  const std::string refusal = attack.refusal;
  Script(refusal.empty() ? "IDOK\n" : "IDOK " + refusal + "\n");
  ASSERT_EQ(Run(), 0u);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].result, "IDOK") << boxes[0].text;  // the script checked the text
  if (refusal.empty()) {
    EXPECT_EQ(boxes[0].text,
              "\"TARVO Trade \" successfully updated. Please start the program manually.");
  } else {
    EXPECT_TRUE(Take(install) == before) << "the program folder changed";
  }
  EXPECT_TRUE(Take(victim) == victimBefore) << "the victim changed";
  // Nothing of the victim's private files reached a file of the data folder.
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (!fs::is_regular_file(fs::symlink_status(e.path()))) continue;
    const std::string bytes = pf::ReadFileBytes(e.path().string()).value_or("");
    EXPECT_EQ(bytes.find("root's secret"), std::string::npos) << e.path();
    EXPECT_EQ(bytes.find("private-marker"), std::string::npos) << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Attacks, LinkAttackRun, ::testing::ValuesIn(kLinkAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

// A payload entry, or a folder on its way, that another user replaced with a
// link to what only root may read is refused, not copied into the program
// folder: the copy fails as access denied and the user's Cancel undoes the run.
TEST_F(InstallRun, APayloadReachedThroughALinkIsNeverCopied) {
  for (const std::string& folder : {box.Root(), box.Path("common"), box.Path("common/TARVO")})
    fs::permissions(folder, static_cast<fs::perms>(0755));
  fs::permissions(data, static_cast<fs::perms>(0777));
  fs::permissions(update, static_cast<fs::perms>(0777));
  fs::permissions(update + "sub", static_cast<fs::perms>(0777));
  const std::string victim = box.MakeDir("victim") + "/";
  fs::permissions(victim, static_cast<fs::perms>(0700));
  Write(victim + "secret.txt", "root's secret", 0644);
  Write(victim + "dir/new.bin", "root's secret", 0755);
  struct Case {
    const char* name;
    std::string entry, link;
  } cases[] = {
      {"the entry", update + "a.dll", victim + "secret.txt"},
      {"a folder on the way", update + "sub", victim},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto planted = tarvo::testing::RunAsUnprivileged([&] {
      std::error_code ec;
      fs::rename(c.entry, c.entry + ".moved", ec);
      if (!ec) fs::create_symlink(c.link, c.entry, ec);
      return ec ? 1 : 0;
    });
    if (planted.unavailable) GTEST_SKIP() << planted.why;
    ASSERT_TRUE(planted.ran) << planted.why;
    ASSERT_EQ(planted.exitCode, 0) << "the link could not be planted";

    pf::DeleteFile(box.Path("record.txt"));
    Script("IDCANCEL\nIDOK\n");
    ASSERT_EQ(Run(), 0u);
    EXPECT_TRUE(Take(install) == before) << "the program folder changed";
    for (const auto& e : fs::recursive_directory_iterator(install)) {
      if (!fs::is_regular_file(fs::symlink_status(e.path()))) continue;
      EXPECT_EQ(pf::ReadFileBytes(e.path().string()).value_or("").find("root's secret"),
                std::string::npos)
          << e.path();
    }
    const auto boxes = Boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_NE(boxes[0].text.find("Access is denied"), std::string::npos) << boxes[0].text;
    // Put the entry back for the next case.
    fs::remove(c.entry);
    fs::rename(c.entry + ".moved", c.entry);
  }
}

// The list names the program through a folder with a link in it, and the
// link's owner points it elsewhere while the rollback question waits. The run
// works on the folder that was checked, not on the list's text.
TEST_F(InstallRun, AProgramFolderLinkSwappedWhileABoxWaitsLeadsNowhere) {
  Script("IDOK\n");
  ASSERT_EQ(Run(), 0u);  // an update, so that the rollback has work to do
  for (const std::string& folder : {box.Root(), box.Path("common"), box.Path("common/TARVO")})
    fs::permissions(folder, static_cast<fs::perms>(0755));
  const std::string shared = box.MakeDir("shared") + "/";
  fs::permissions(shared, static_cast<fs::perms>(0777));
  // Root's decoy: a folder that looks like the updated installation.
  const std::string decoy = box.MakeDir("decoy") + "/";
  for (const auto& [path, file] : Take(install)) Write(decoy + path, file.first, file.second);
  const Snapshot decoyBefore = Take(decoy);

  const auto linked = tarvo::testing::RunAsUnprivileged([&] {
    std::error_code ec;
    fs::create_directory_symlink(install, shared + "link", ec);
    return ec ? 1 : 0;
  });
  if (linked.unavailable) GTEST_SKIP() << linked.why;
  ASSERT_TRUE(linked.ran && linked.exitCode == 0) << linked.why;
  const std::string listPath = "common/TARVO/Trade/Rollback/FileList.$$$";
  std::string list = box.ReadFile(listPath).value_or("");
  ASSERT_EQ(list.rfind("\"" + install, 0), 0u);
  list.replace(1, install.size(), shared + "link/");
  box.WriteFile(listPath, list);

  // The question is up: the link now leads to the decoy.
  tarvo::testing::UnprivilegedRun swapped;
  ASSERT_TRUE(RunHoldingTheFirstBox(
      "-rollback",
      [&] {
        swapped = tarvo::testing::RunAsUnprivileged([&] {
          std::error_code ec;
          fs::remove(shared + "link", ec);
          if (!ec) fs::create_directory_symlink(decoy, shared + "link", ec);
          return ec ? 1 : 0;
        });
      },
      "IDYES\nIDOK\n"));
  ASSERT_TRUE(swapped.ran && swapped.exitCode == 0) << swapped.why;

  EXPECT_TRUE(Take(decoy) == decoyBefore) << "the run changed the folder the link leads to now";
  EXPECT_TRUE(Take(install) == before) << "the checked folder was not rolled back";
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2].text, "Previous version of \"TARVO Trade \" successfully restored.");
}

// A kill while a big file is copied into the program folder leaves the
// temporary copy there; the next start removes it with the rest of the undo,
// so that the folder holds the old files and nothing else.
TEST_F(InstallRun, AKillDuringACopyLeavesNoTemporaryBehind) {
  Write(install + "big.dat", "old big", 0644);
  Write(update + "big.dat", std::string(64 * 1024 * 1024, 'n'), 0644);
  List("Update", "\"" + install + "TarvoTrade.exe\" \r\nU a.dll\r\nU big.dat\r\n");
  before = Take(install);
  Script("IDOK\n");
  auto run = pf::LaunchProcess({install + "TarvoUpdater", "", "", false});
  ASSERT_TRUE(run);
  const std::string temp = install + ".big.dat.tvupdate.tmp";
  bool seen = false;
  for (int i = 0; i < 30000 && !seen; ++i) {
    seen = pf::StatNoFollow(temp).has_value();
    if (!seen && run->Wait(1) == pf::WaitResult::Signaled) break;
  }
  run->Terminate();
  run->Wait(10000);
  ASSERT_TRUE(seen) << "the copy was never caught half way";
  ASSERT_TRUE(pf::StatNoFollow(temp)) << "the kill left no temporary";

  pf::DeleteFile(update + "FileList.$$$");  // the next start only recovers
  Script("IDOK\nIDOK\n");
  ASSERT_EQ(Run(), 0u);
  EXPECT_FALSE(pf::StatNoFollow(temp));
  EXPECT_TRUE(Take(install) == before);
  EXPECT_NE(LogText().find("Interrupted run undone"), std::string::npos);
}

// The user who may write the shared data folder moves the update folder away
// while the success box waits and puts a link to root's folder in its place:
// the cleanup empties the folder the run opened, never what the link leads to.
TEST_F(InstallRun, AnUpdateFolderSwappedWhileTheSuccessBoxWaitsIsCleanedWhereItWent) {
  for (const std::string& folder : {box.Root(), box.Path("common"), box.Path("common/TARVO")})
    fs::permissions(folder, static_cast<fs::perms>(0755));
  fs::permissions(data, static_cast<fs::perms>(0777));
  const std::string victim = box.MakeDir("victim") + "/";
  Write(victim + "keep.txt", "root's file", 0644);
  Write(victim + "sub/inner.txt", "root's inner file", 0600);
  const Snapshot victimBefore = Take(victim);

  tarvo::testing::UnprivilegedRun swapped;
  ASSERT_TRUE(RunHoldingTheFirstBox(
      "",
      [&] {
        swapped = tarvo::testing::RunAsUnprivileged([&] {
          std::error_code ec;
          fs::rename(data + "Update", data + "Update.moved", ec);
          if (!ec) fs::create_directory_symlink(victim, data + "Update", ec);
          return ec ? 1 : 0;
        });
      },
      "IDOK\n"));
  if (swapped.unavailable) GTEST_SKIP() << swapped.why;
  ASSERT_TRUE(swapped.ran && swapped.exitCode == 0) << swapped.why;
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text.rfind("\"TARVO Trade \" successfully updated", 0), 0u);
  EXPECT_EQ(box.ReadFile("install/a.dll"), "new a");
  EXPECT_TRUE(Take(victim) == victimBefore) << "the cleanup followed the link";
  EXPECT_TRUE(Take(data + "Update.moved/").empty()) << "the opened folder was not cleaned";
}
