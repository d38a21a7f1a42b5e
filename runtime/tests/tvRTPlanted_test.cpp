// Setup files and folders that another user could have prepared. The
// installer runs what it finds in its download folder without downloading,
// so that folder must be the user's alone: otherwise whoever planted a
// program there gets it run with the user's rights.
//
// The hostile layouts are made as root; the installation runs in a child
// that has given up root for uid 65534, so that "another user" (root, or a
// third uid) is real. Each child starts its own HTTP server on 127.0.0.1 that
// serves a genuine setup script, so a refused file shows as replaced by the
// download, and a refused folder as a failure that names the fault.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/Files.h"
#include "platform/system/MessageQueue.h"
#include "runtime/tvRTDownloader.h"
#include "runtime/tvRTManager.h"
#include "runtime/tvRTSetup.h"
#include "testing/HttpTestServer.h"
#include "testing/Sandbox.h"
#include "testing/Unprivileged.h"

using namespace tarvo;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpTestServer;
using tarvo::testing::kUnprivilegedId;
using tarvo::testing::RunAsUnprivileged;
using tarvo::testing::Sandbox;

namespace {

constexpr const char* kSetupName = "setup.sh";
constexpr const char* kSetupPath = "/pub/setup.sh";
constexpr unsigned kUser = kUnprivilegedId;  // who runs the installer
constexpr unsigned kOther = 4242;            // another user on the machine
constexpr unsigned kRoot = 0;

// A setup description whose runtime is never present: every Install tries
// to install.
class AbsentRuntimeSetup : public TRuntimeSetup {
 public:
  bool Validate() override { return false; }
};

// Ownership and mode of one path (a link itself, not what it points to).
bool Own(const std::string& path, unsigned uid, unsigned mode) {
  if (::lchown(path.c_str(), uid, uid) != 0) return false;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) return true;
  return ::chmod(path.c_str(), mode) == 0;
}

std::string Script(const std::string& log, const std::string& word) {
  return "#!/bin/sh\necho " + word + " >> '" + log + "'\nexit 0\n";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PlantedSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child must reach its files: the sandbox is the test's (0700).
    ASSERT_EQ(::chmod(box.Path("").c_str(), 0755), 0);
    ASSERT_TRUE(Own(box.MakeDir("out"), kRoot, 0777));
    log = box.Path("out/ran.log");
  }

  // Installs as the unprivileged user with the download folder `folder`
  // (below TMPDIR = base). Returns false when no unprivileged user can be
  // had; otherwise fills success and reason.
  bool InstallAsUser(const std::string& base, const std::string& folder,
                     const std::string& digest = {}) {
    box.SetEnv("TMPDIR", base);
    const std::string reasonFile = box.Path("out/reason.txt");
    std::filesystem::remove(reasonFile);
    std::filesystem::remove(log);
    const std::string served = Script(log, "served");
    const auto run = RunAsUnprivileged([&] {
      platform::MessageQueue::UI().BindToCurrentThread();
      HttpTestServer server;
      server.On(kSetupPath, HttpReply(served));
      auto setup = std::make_shared<AbsentRuntimeSetup>();
      setup->Init(server.Url(kSetupPath), folder, kSetupName, "");
      if (!digest.empty()) setup->SetSHA256(digest);
      TRuntimeManager manager(setup);
      THttpDownloadLimits limits;
      limits.totalTimeoutMs = 10000;
      manager.Init(THttpRuntimeDownloader::Class(limits));
      int result = 3;  // no outcome in time
      manager.Install([&](bool ok, const ERuntimeManagerErrorPtr& reason) {
        result = ok ? 0 : 1;
        std::ofstream(reasonFile) << (reason ? reason->Code() + "|" + reason->Message() : "");
      });
      platform::MessageQueue::UI().PumpUntil([&] { return result != 3; }, 15000);
      return result;
    });
    if (run.unavailable) return false;
    EXPECT_TRUE(run.ran) << run.why;
    success = run.ran && run.exitCode == 0;
    EXPECT_TRUE(run.ran && run.exitCode != 3) << "no outcome";
    reason = ReadAll(reasonFile);
    return true;
  }

  tarvo::testing::ProxyEnvironmentCleared noProxy;
  Sandbox box;
  std::string log;
  bool success = false;
  std::string reason;
};

}  // namespace

TEST_F(PlantedSetupTest, NothingAnotherUserCouldHavePlantedIsRun) {
  struct Case {
    const char* what;
    // Builds the layout below base (owned by root, 0755, before this) and
    // returns the download folder.
    std::function<std::string(const std::string& base)> arrange;
    // What runs: "found" (the file that was there), "served" (the download
    // that replaced it), or nothing when the run fails on the folder.
    const char* runs;
    const char* because;
    const char* at;  // the path the reason names, below base
  };
  const std::string found = Script(log, "found");
  const auto plant = [&](const std::string& folder, unsigned folderOwner, unsigned folderMode,
                         unsigned fileOwner, unsigned fileMode) {
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/" + kSetupName;
    std::ofstream(file) << found;
    EXPECT_TRUE(Own(file, fileOwner, fileMode));
    EXPECT_TRUE(Own(folder, folderOwner, folderMode));
  };
  const Case cases[] = {
      {"the user's own private folder and file: run as found",
       [&](const std::string& base) {
         Own(base, kUser, 0755);
         plant(base + "/dl", kUser, 0700, kUser, 0755);
         return base + "/dl";
       },
       "found", nullptr, nullptr},
      {"folder of another user",
       [&](const std::string& base) {
         Own(base, kUser, 0755);
         plant(base + "/dl", kOther, 0777, kOther, 0755);
         return base + "/dl";
       },
       nullptr, "belongs to another user", "/dl"},
      {"folder of root",
       [&](const std::string& base) {
         Own(base, kUser, 0755);
         plant(base + "/dl", kRoot, 0755, kRoot, 0755);
         return base + "/dl";
       },
       nullptr, "belongs to another user", "/dl"},
      {"group-writable folder",
       [&](const std::string& base) {
         Own(base, kUser, 0755);
         plant(base + "/dl", kUser, 0770, kUser, 0755);
         return base + "/dl";
       },
       nullptr, "Other users may change", "/dl"},
      {"world-writable folder above",
       [&](const std::string& base) {
         Own(base, kUser, 0755);
         plant(base + "/mid/dl", kUser, 0700, kUser, 0755);
         Own(base + "/mid", kUser, 0777);
         return base + "/mid/dl";
       },
       nullptr, "Other users may change", "/mid"},
      {"link in the path",
       [&](const std::string& base) {
         Own(base, kUser, 0755);
         plant(base + "/real/dl", kUser, 0700, kUser, 0755);
         Own(base + "/real", kUser, 0700);
         std::filesystem::create_directory_symlink(base + "/real", base + "/link");
         Own(base + "/link", kUser, 0);
         return base + "/link/dl";
       },
       nullptr, "is a symbolic link", "/link"},
      {"a link of root's in the path: followed",
       [&](const std::string& base) {
         Own(base, kUser, 0755);
         plant(base + "/real/dl", kUser, 0700, kUser, 0755);
         Own(base + "/real", kUser, 0700);
         std::filesystem::create_directory_symlink(base + "/real", base + "/link");
         Own(base + "/link", kRoot, 0);
         return base + "/link/dl";
       },
       "found", nullptr, nullptr},
      {"sticky base of another user",
       [&](const std::string& base) {
         Own(base, kOther, 01777);
         return base + "/dl";
       },
       nullptr, "belongs to another user", ""},
      {"sticky base, folder planted by another user",
       [&](const std::string& base) {
         Own(base, kRoot, 01777);
         plant(base + "/dl", kOther, 0777, kOther, 0755);
         return base + "/dl";
       },
       nullptr, "belongs to another user", "/dl"},
      {"sticky base, folder made by the installer: downloaded",
       [&](const std::string& base) {
         Own(base, kRoot, 01777);
         return base + "/dl";
       },
       "served", nullptr, nullptr},
      {"link as the file",
       [&](const std::string& base) {
         Own(base, kUser, 0755);
         plant(base + "/dl", kUser, 0700, kUser, 0755);
         std::filesystem::rename(base + "/dl/" + kSetupName, base + "/elsewhere.sh");
         std::filesystem::create_symlink(base + "/elsewhere.sh", base + "/dl/" + kSetupName);
         Own(base + "/dl/" + kSetupName, kUser, 0);
         return base + "/dl";
       },
       "served", nullptr, nullptr},
      {"file of another user",
       [&](const std::string& base) {
         Own(base, kUser, 0755);
         plant(base + "/dl", kUser, 0700, kOther, 0755);
         return base + "/dl";
       },
       "served", nullptr, nullptr},
      {"world-writable file",
       [&](const std::string& base) {
         Own(base, kUser, 0755);
         plant(base + "/dl", kUser, 0700, kUser, 0777);
         return base + "/dl";
       },
       "served", nullptr, nullptr},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = box.MakeDir("case" + std::to_string(index++) + "/tmp");
    const std::string folder = c.arrange(base);
    if (!InstallAsUser(base, folder)) GTEST_SKIP() << "no unprivileged user here";
    const std::string ran = ReadAll(log);
    if (!c.runs) {
      EXPECT_EQ(ran, "") << "a planted file ran";
      EXPECT_FALSE(success);
      EXPECT_EQ(reason.rfind("error.download|", 0), 0u) << reason;
      EXPECT_NE(reason.find(c.because), std::string::npos) << reason;
      EXPECT_NE(reason.find("\"" + base + c.at + "\""), std::string::npos) << reason;
      // Nothing in a refused folder is touched.
      EXPECT_TRUE(!std::filesystem::exists(folder) ||
                  std::filesystem::exists(folder + "/" + kSetupName));
    } else {
      EXPECT_TRUE(success) << reason;
      EXPECT_EQ(ran, std::string(c.runs) + "\n");
      EXPECT_FALSE(std::filesystem::exists(folder + "/" + kSetupName));
    }
  }
  // A link's target is not deleted with the link.
  EXPECT_TRUE(std::filesystem::exists(box.Path("case10/tmp/elsewhere.sh")));
}

TEST_F(PlantedSetupTest, AFileThatDoesNotMatchTheDigestIsDownloadedAgain) {
  const std::string base = box.MakeDir("tmp");
  ASSERT_TRUE(Own(base, kUser, 0755));
  std::filesystem::create_directories(base + "/dl");
  std::ofstream(base + "/dl/" + kSetupName) << Script(log, "found");
  ASSERT_TRUE(Own(base + "/dl/" + kSetupName, kUser, 0755));
  ASSERT_TRUE(Own(base + "/dl", kUser, 0700));
  if (!InstallAsUser(base, base + "/dl", Sha256Hex(Script(log, "served"))))
    GTEST_SKIP() << "no unprivileged user here";
  EXPECT_TRUE(success) << reason;
  EXPECT_EQ(ReadAll(log), "served\n");
}

// What was reported: as root, a sticky temporary base with a folder and a
// script of another user in it, and no server to download from. The planted
// script must not run as root.
TEST_F(PlantedSetupTest, RootDoesNotRunAScriptPlantedInASharedTemporaryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  platform::MessageQueue::UI().BindToCurrentThread();
  const std::string base = box.MakeDir("tmp");
  ASSERT_TRUE(Own(base, kRoot, 01777));
  std::filesystem::create_directories(base + "/dl");
  std::ofstream(base + "/dl/" + kSetupName) << Script(log, "found");
  ASSERT_TRUE(Own(base + "/dl/" + kSetupName, kUser, 0755));
  ASSERT_TRUE(Own(base + "/dl", kUser, 0755));
  box.SetEnv("TMPDIR", base);

  auto setup = std::make_shared<AbsentRuntimeSetup>();
  setup->Init("http://127.0.0.1:1/pub/setup.sh", base + "/dl", kSetupName, "");
  TRuntimeManager manager(setup);
  manager.Init(THttpRuntimeDownloader::Class());
  int calls = 0;
  ERuntimeManagerErrorPtr got;
  manager.Install([&](bool ok, const ERuntimeManagerErrorPtr& reason) {
    ++calls;
    success = ok;
    got = reason;
  });
  ASSERT_TRUE(platform::MessageQueue::UI().PumpUntil([&] { return calls > 0; }, 15000));
  EXPECT_FALSE(success);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Code(), "error.download");
  EXPECT_NE(got->Message().find("\"" + base + "/dl\" belongs to another user"), std::string::npos)
      << got->Message();
  EXPECT_EQ(ReadAll(log), "") << "the planted script ran as root";
  EXPECT_TRUE(std::filesystem::exists(base + "/dl/" + kSetupName)) << "and it is left alone";
}
