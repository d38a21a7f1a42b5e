// The terminal part of a security search: the "SECURITIES" rows of one code
// among 100,000, turned into search results, against the linear SelectA by
// "SECCODE" that the same lookup costs without an ordered view (the code
// does not lead the table's key), in the same run.
//
// Run: build/default/bin/qds_search_bench
// Target: one search <= 20 us, whatever the table's size.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/RatioReporter.h"
#include "platform/system/MessageQueue.h"
#include "platform/system/ProcessInfo.h"
#include "qds/ttQDSToMDS.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;

// Each code is written for three consecutive rows, one per board, so the 100,000 rows carry codes
// S000000 to S033333. The last code has only row 99,999. kCode S016666 comes from rows 49,998,
// 49,999 and 50,000, which land on TQBR, SMAL and TQTF. That gives exactly three matches, which
// both benchmarks check.
constexpr int kSecurities = 100000;
const char* const kCode = "S016666";

// Shared fixture for both benchmarks, built once through TheWorld. The scratch root carries the
// process id, so concurrent runs do not share files.
struct World {
  fs::path root = fs::temp_directory_path() /
                  ("tarvo-search-bench-" + std::to_string(platform::CurrentProcessId()));
  std::unique_ptr<TQDSConfig> config;
  std::unique_ptr<TWebMDSClient> client;
  TMdsStore* store = nullptr;
  TMdsTable* securities = nullptr;
  TSecCodeFinder* finder = nullptr;

  World() {
    // The scratch root is created and published through TARVO_PLATFORM_ROOT before the config file
    // or the store is made under it.
    fs::create_directories(root);
    ::setenv("TARVO_PLATFORM_ROOT", root.c_str(), 1);
    // The benchmarks run on this thread, so the UI queue is bound to it before any client object
    // exists.
    platform::MessageQueue::UI().BindToCurrentThread();
    config = std::make_unique<TQDSConfig>((root / "qds.xml").string(), nullptr);
    config->SetEnabled(true);
    // Global settings point at this config until the destructor clears them, which happens before
    // the config itself is destroyed.
    QDSSettingsInstance = config.get();
    store = TMdsStore::Create("SearchBench");
    securities = store->Add("SECURITIES");
    for (const char* name : {"SECBOARD", "SECCODE", "SHORTNAME", "SECNAME", "NAME"})
      securities->GetColumns().Add(name, mtcString, 40);
    securities->GetColumns().Add("DECIMALS", mtcInt32);
    // SECCODE is the second key column, so a lookup by code alone cannot follow the key order.
    // This is why the reference SelectA has to scan.
    securities->SetPrimaryKey("SECBOARD,SECCODE");
    const char* boards[] = {"TQBR", "SMAL", "TQTF"};
    {
      // One freeze covers all 100,000 appends. It is released at the end of the block, before the
      // results table is added.
      TMdsTable::TFreezeGuard freeze(*securities);
      char code[16];
      for (int i = 0; i < kSecurities; ++i) {
        // The format turns i / 3 into the code, for example i = 50,000 gives "S016666".
        std::snprintf(code, sizeof code, "S%06d", i / 3);
        auto row = securities->NewRow();
        row->SetDataN("SECBOARD", boards[i % 3]);
        row->SetDataN("SECCODE", code);
        row->SetDataN("SHORTNAME", std::string("Short ") + code);
        row->SetDataN("DECIMALS", 2);
        securities->Append(std::move(row));
      }
    }
    // The results table is set up in the same store before the client is constructed over that
    // store.
    TMdsTable* results = store->Add("SYS_SEARCHRESULTS");
    for (const char* name : {"QDSMARKET", "SECBOARD", "SECCODE", "LOCATION", "NAME"})
      results->GetColumns().Add(name, mtcString, 40);
    results->GetColumns().Add("SEARCHID", mtcInt32);
    results->GetColumns().Add("DECIMALS", mtcInt32);
    results->GetColumns().Add("IS_TRADED", mtcBoolean);
    results->SetPrimaryKey("QDSMARKET,SECBOARD,SECCODE");
    client = std::make_unique<TWebMDSClient>(0, true, nullptr, store);
    finder = client->GetSecCodeFinder();
  }
  // Teardown runs in this order: the client is terminated, shut down and prepared for destruction,
  // then freed. Only after that is its store removed and the global settings cleared. The
  // error_code keeps a failed directory removal from throwing.
  ~World() {
    client->Terminate();
    client->Shutdown();
    client->BeforeDestruction();
    client.reset();
    Stores().Remove(store);
    QDSSettingsInstance = nullptr;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Function-local static: it is built on first use by either benchmark and destroyed after main
// returns.
World& TheWorld() {
  static World w;
  return w;
}

void BM_TerminalSearchOneCode(benchmark::State& state) {
  World& w = TheWorld();
  // Each iteration builds a search for kCode with a fresh request id from the finder, then runs it
  // against the same finder.
  for (auto _ : state) {
    (new TMDSSearch(w.finder, -1, w.finder->RequestID(), kCode))->Search(w.finder);
  }
  // After the loop, the finder's final results must hold one row per board of kCode, which is 3.
  if (w.finder->FinalSearchResTable()->GetRecordCount() != 3) state.SkipWithError("not found");
}
BENCHMARK(BM_TerminalSearchOneCode)->Unit(benchmark::kMicrosecond);

void BM_LinearSelectA(benchmark::State& state) {
  World& w = TheWorld();
  // One key value for the single column named in SelectA.
  const Variant code[1] = {Variant(kCode)};
  for (auto _ : state) {
    // Returns every row whose SECCODE equals kCode, by the linear path the terminal search is
    // compared against.
    auto rows = w.securities->SelectA("SECCODE", code);
    if (rows.size() != 3) state.SkipWithError("not found");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_LinearSelectA)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The reporter collects both results so that their time ratio can be printed after the run.
  tarvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Prints the terminal search time divided by the linear SelectA time.
  reporter.PrintRatios({{"BM_TerminalSearchOneCode", "BM_LinearSelectA"}});
  benchmark::Shutdown();
  return 0;
}
