// What starting the updater costs: its start-up alone (a run that finds
// nothing to do) and a whole update run of a twenty-file list (start-up,
// product discovery, backup, install, records, cleanup, every copy flushed to
// disk) against starting /bin/true and against one cp copying the same twenty
// files, measured in the same run. The updater copies files and should start like a
// small program that does, not like one that loads drawing, network and
// display libraries.
//
// Run: build/default/bin/updater_bench
// (needs TarvoUpdater and verstamp of the same build beside it)
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "platform/core/Files.h"
#include "platform/system/Process.h"
#include "testing/Sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace pf = tarvo::platform;

constexpr int kFiles = 20;

bool Launch(const std::string& program, const std::string& params) {
  auto p = pf::LaunchProcess({program, params, "", false});
  return p && p->Wait(60000) == pf::WaitResult::Signaled && p->ExitCode() == 0u;
}

// An installation with the updater, a product and a version library, and a
// downloaded update of kFiles files; Reset() puts the update back after a run.
struct Installation {
  tarvo::testing::Sandbox box;
  std::string install, data, store, cpTarget;
  std::string cpParams;
  bool ok = true;

  Installation() {
    install = box.MakeDir("install") + "/";
    data = box.Path("common/TARVO/Trade/");
    store = box.MakeDir("store") + "/";
    cpTarget = box.MakeDir("cp-target") + "/";
    for (const char* name : {"TarvoUpdater", "libtvPlatform.so"})
      ok = ok && pf::CopyFile(tarvo::testing::BinaryPath(name), install + name);

    ok = ok && pf::WriteFileAtomic(install + "TarvoTrade.exe", "program body", 0755) &&
         Launch(tarvo::testing::BinaryPath("verstamp"),
                "--company Orvanta --internal-name TARVOTRADE --product-name " +
                    pf::QuoteArgument("TARVO Trade") + " " +
                    pf::QuoteArgument(install + "TarvoTrade.exe"));
    std::string list = "\"" + install + "TarvoTrade.exe\" \r\n";
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "file" + std::to_string(i) + ".dll";
      ok = ok && pf::WriteFileAtomic(store + name, std::string(16 * 1024, char('a' + i)));
      list += "U " + name + "\r\n";
      cpParams += pf::QuoteArgument(store + name) + " ";
    }
    cpParams += pf::QuoteArgument(cpTarget);
    ok = ok && pf::WriteFileAtomic(store + "FileList.$$$", list);
    box.SetEnv("TARVO_DIALOG_SCRIPT", box.Path("script.txt"));
    box.SetEnv("TARVO_DIALOG_RECORD", std::nullopt);
    box.SetEnv("TARVO_WINDOW_LIST", std::nullopt);
    box.WriteFile("script.txt", "IDOK\nIDOK\nIDOK\n");
    Reset();
    if (!ok) std::fprintf(stderr, "the installation in %s could not be made\n", box.Root().c_str());
  }

  void Reset() {
    std::error_code ec;
    fs::remove_all(data + "Update", ec);
    fs::remove_all(data + "Rollback", ec);
    fs::create_directories(data, ec);
    if (!ec) fs::copy(store, data + "Update", fs::copy_options::recursive, ec);
    ok = ok && !ec;
    if (ec) std::fprintf(stderr, "reset: %s\n", ec.message().c_str());
  }
};

Installation& Shared() {
  static Installation installation;
  return installation;
}

void BM_UpdaterRun(benchmark::State& state) {
  Installation& in = Shared();
  if (!in.ok) {
    state.SkipWithError("the installation could not be made");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    in.Reset();
    state.ResumeTiming();
    if (!Launch(in.install + "TarvoUpdater", "")) state.SkipWithError("the updater failed");
  }
  if (!pf::FileExists(in.data + "Rollback/FileList.$$$"))
    state.SkipWithError("the update was not applied");
}
BENCHMARK(BM_UpdaterRun)->UseRealTime()->Unit(benchmark::kMillisecond);

// Start-up alone: a rollback with nothing to restore finds the product, opens
// its log, reads the missing list, answers its box and ends.
void BM_UpdaterStartOnly(benchmark::State& state) {
  Installation& in = Shared();
  std::error_code ec;
  fs::remove_all(in.data + "Rollback", ec);
  if (!in.ok || ec) {
    state.SkipWithError("the installation could not be made");
    return;
  }
  for (auto _ : state)
    if (!Launch(in.install + "TarvoUpdater", "-rollback"))
      state.SkipWithError("the updater failed");
}
BENCHMARK(BM_UpdaterStartOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CopyWithCp(benchmark::State& state) {
  Installation& in = Shared();
  for (auto _ : state)
    if (!Launch("/bin/cp", in.cpParams)) state.SkipWithError("cp failed");
}
BENCHMARK(BM_CopyWithCp)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StartTrue(benchmark::State& state) {
  for (auto _ : state)
    if (!Launch("/bin/true", "")) state.SkipWithError("/bin/true failed");
}
BENCHMARK(BM_StartTrue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tarvo::bench::RunWithRatios(argc, argv,
                                     {{"BM_UpdaterStartOnly/real_time", "BM_StartTrue/real_time"},
                                      {"BM_UpdaterRun/real_time", "BM_StartTrue/real_time"},
                                      {"BM_UpdaterRun/real_time", "BM_CopyWithCp/real_time"}});
}
