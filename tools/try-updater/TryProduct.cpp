// try_updater_product: a stand-in for the terminal in the sandbox installation
// that scripts/try-updater lays out. The script copies it into the install
// folder as the product's program and stamps it there; its commands play the
// parts of the terminal that the updater meets.
//
//   run <mutex> <ready-file> <stop-file> [seconds]
//       The running terminal: owns the named mutex, creates ready-file, and
//       ends when asked, i.e. once stop-file exists: it takes a short moment
//       to close (as a terminal saving its state would), releases the mutex
//       and ends with 0. It never outlives seconds (default 60, at most 600)
//       and then ends with 3, so a forgotten copy cannot linger.
//   register <subkey> <install-folder> <version>
//       The installer's uninstall record under the current user:
//       "InstallLocation" and "DisplayVersion".
//   display-version <subkey>
//       Prints the record's "DisplayVersion" (exit 1 when there is none).
//
// Every location (mutexes, registry) follows TARVO_PLATFORM_ROOT, so the
// script runs it inside its sandbox. Exit code 2 on a bad command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/system/KernelObjects.h"
#include "platform/system/Registry.h"

using namespace tarvo::platform;

namespace {

constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr auto kClosingTime = std::chrono::milliseconds(700);

int Usage() {
  std::fprintf(stderr,
               "usage: try_updater_product run <mutex> <ready-file> <stop-file> [seconds]\n"
               "       try_updater_product register <subkey> <install-folder> <version>\n"
               "       try_updater_product display-version <subkey>\n");
  return 2;
}

int Run(const std::string& mutexName, const std::string& ready, const std::string& stop,
        long seconds) {
  NamedMutex m = NamedMutex::Create(mutexName);
  if (!m.Valid() || m.Wait(5000) == WaitResult::Timeout) {
    std::fprintf(stderr, "try_updater_product: cannot own mutex \"%s\"\n", mutexName.c_str());
    return 1;
  }
  if (!WriteFileAtomic(ready, "running")) {
    std::fprintf(stderr, "try_updater_product: cannot write \"%s\"\n", ready.c_str());
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!FileExists(stop)) {
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "try_updater_product: nobody asked me to end within %ld s\n", seconds);
      (void)m.Release();
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(kClosingTime);
  return m.Release() ? 0 : 1;
}

int Register(const std::string& subkey, const std::string& folder, const std::string& version) {
  auto key = RegistryKey::Create(RegRoot::CurrentUser, kUninstall + subkey);
  if (!key) {
    std::fprintf(stderr, "try_updater_product: cannot create the record \"%s\": %s\n",
                 subkey.c_str(), SysErrorMessage(GetLastError()).c_str());
    return 1;
  }
  key->WriteString("InstallLocation", folder);
  key->WriteString("DisplayVersion", version);
  return 0;
}

int DisplayVersion(const std::string& subkey) {
  auto key = RegistryKey::Open(RegRoot::CurrentUser, kUninstall + subkey);
  const auto version = key ? key->ReadString("DisplayVersion") : std::nullopt;
  if (!version) {
    std::fprintf(stderr, "try_updater_product: no \"DisplayVersion\" in the record \"%s\"\n",
                 subkey.c_str());
    return 1;
  }
  std::printf("%s\n", version->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "run" && (argc == 5 || argc == 6)) {
      long seconds = 60;
      if (argc == 6) {
        char* end = nullptr;
        seconds = std::strtol(argv[5], &end, 10);
        if (*end != '\0' || seconds < 1 || seconds > 600) return Usage();
      }
      return Run(argv[2], argv[3], argv[4], seconds);
    }
    if (command == "register" && argc == 5) return Register(argv[2], argv[3], argv[4]);
    if (command == "display-version" && argc == 3) return DisplayVersion(argv[2]);
    return Usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "try_updater_product: %s\n", e.what());
    return 1;
  }
}
