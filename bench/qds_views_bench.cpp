// Opening cached views from the market-data disk cache: 1,000 views, each
// read from the cache, its document parsed and its observers told, against
// the cache's ReadEntry plus the document parse of the same 1,000 entries,
// in the same run.
//
// Run: build/default/bin/qds_views_bench
// Target: views / reference <= 1.2.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "platform/system/MessageQueue.h"
#include "platform/system/ProcessInfo.h"
#include "qds/ttQDSCache.h"
#include "qds/ttQDSCacheManager.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;

// Both benchmarks run the same 1,000 entries per iteration.
constexpr int kViews = 1000;

// A candle answer of about 8 KiB, different per view.
std::string Answer(int n) {
  // 120 rows of open, close and begin, varied by n. For example, n = 1 and i = 0 give an open of
  // 107.25 and a close of 104.5.
  std::string s = R"({"candles":{"metadata":{"open":{"type":"double"},"close":{"type":"double"},)"
                  R"("begin":{"type":"datetime","bytes":19}},"columns":["open","close","begin"],)"
                  R"("data":[)";
  for (int i = 0; i < 120; ++i) {
    if (i) s += ',';
    s += "[" + std::to_string(100 + (n * 7 + i) % 900) + ".25," +
         std::to_string(101 + (n * 3 + i) % 900) + ".5,\"2026-12-" + std::to_string(10 + i % 18) +
         " 10:" + std::to_string(10 + i % 50) + ":00\"]";
  }
  return s + "]}}";
}

// Client whose exception and login callbacks do nothing, so no failure callback can interrupt a
// measurement.
class BenchClient : public TCachedQDSClient {
 public:
  BenchClient() : TCachedQDSClient(0, false) {}
  void OnInetException(const std::exception&, TProcessingMode, bool, TJobFlags) override {}
  void OnCantLogin(const std::string&, bool) override {}
};

class BenchView : public TCachedWebView {
 public:
  using TCachedWebView::TCachedWebView;
};

// Fixture that writes kViews cache entries once, under a scratch root named per process.
struct World {
  fs::path root = fs::temp_directory_path() /
                  ("tarvo-views-bench-" + std::to_string(platform::CurrentProcessId()));
  std::unique_ptr<TQDSConfig> config;
  std::unique_ptr<BenchClient> client;
  std::vector<std::string> keys;

  World() {
    fs::create_directories(root);
    ::setenv("TARVO_PLATFORM_ROOT", root.c_str(), 1);
    platform::MessageQueue::UI().BindToCurrentThread();
    config = std::make_unique<TQDSConfig>((root / "qds.xml").string(), nullptr);
    config->SetEnabled(true);
    // Caching must be on, with a host set, for the cache manager to hold and serve these entries.
    config->SetCaching(true);
    config->SetHost("bench.host");
    QDSSettingsInstance = config.get();
    client = std::make_unique<BenchClient>();
    TQDSCacheManager* cache = client->GetQDSCacheManager();
    cache->SetSaveDelay(3600 * 1000);
    for (int i = 0; i < kViews; ++i) {
      // View i is made with the name "view" + i and must load from the cache, so this is the entry
      // it reads.
      const std::string key = "view" + std::to_string(i) + ".dat.json";
      cache->DataExists(key);
      TQDSMemoryStream form;
      StringToStream(Answer(i), form);
      cache->WriteEntry(key, form.Bytes(), 2.0);
      keys.push_back(key);
    }
  }
  // The client is prepared for destruction and freed before the settings it uses are cleared and
  // the root is removed.
  ~World() {
    client->BeforeDestruction();
    client.reset();
    QDSSettingsInstance = nullptr;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_OpenViewsFromCache(benchmark::State& state) {
  World& w = TheWorld();
  std::vector<TWebEntity*> views;
  std::vector<std::unique_ptr<TWebEntityLink>> links;
  int told = 0;
  // Each iteration opens all 1,000 views. Their freeing is excluded from the time.
  for (auto _ : state) {
    for (int i = 0; i < kViews; ++i) {
      auto* view = new BenchView(w.client.get(), {"view" + std::to_string(i)});
      auto link = std::make_unique<TWebEntityLink>();
      link->SetEntity(view);
      // Counts only status-change events. The check after the loop expects one per view per
      // iteration.
      link->SetOnHandle([&](TWebEventReason r) { told += r == TWebEventReason::wevStatusChange; });
      // TryToLoad has to succeed from the cache entry written by World, otherwise the run is
      // marked failed.
      if (!view->TryToLoad()) state.SkipWithError("not loaded from the cache");
      views.push_back(view);
      links.push_back(std::move(link));
    }
    state.PauseTiming();
    // Links are dropped before the views are freed, so no link is left pointing at a freed view.
    // The views are then freed newest first.
    links.clear();
    for (auto it = views.rbegin(); it != views.rend(); ++it) TWebEntity::Free(*it);
    views.clear();
    state.ResumeTiming();
  }
  // For example, 5 iterations must give 5 × 1,000 = 5,000 notices.
  if (told != static_cast<int>(state.iterations()) * kViews) state.SkipWithError("not told");
}
BENCHMARK(BM_OpenViewsFromCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadEntryAndParse(benchmark::State& state) {
  World& w = TheWorld();
  TQDSCacheManager* cache = w.client->GetQDSCacheManager();
  for (auto _ : state) {
    for (const std::string& key : w.keys) {
      // An empty optional means a cache miss, which ends this round early.
      std::optional<std::string> bytes = cache->ReadEntry(key);
      if (!bytes) {
        state.SkipWithError("miss");
        break;
      }
      TQDSMemoryStream stream(std::move(*bytes));
      // The same document load a view performs, so the pair isolates the cost of the view and its
      // observers.
      IDocKeeperPtr doc = LoadDocument(nullptr, true, stream, {});
      if (!doc || !doc->getValid()) state.SkipWithError("bad document");
      benchmark::DoNotOptimize(doc);
    }
  }
}
BENCHMARK(BM_ReadEntryAndParse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The benchmark names carry /real_time because both benchmarks are registered with UseRealTime.
  return tarvo::bench::RunWithRatios(
      argc, argv, {{"BM_OpenViewsFromCache/real_time", "BM_ReadEntryAndParse/real_time"}});
}
