// Four download workers fetch 200 documents of 1 MB from the service simulator
// on 127.0.0.1, each answer read, decoded, recorded in its request entry and
// announced to the UI thread, which pumps until every document has arrived.
// The reference moves the same bytes with four threads of plain libcurl
// transfers that decode the same encoding. Target: the client's throughput at
// least 0.7 of the reference (a time ratio of at most about 1.43).
//
// Two encodings are measured. gzip is what the service sends the client
// (which always accepts gzip and deflate); the request log keeps the answer
// as it came compressed over the wire. With identity answers the log packs
// every answer itself (LZ4), which the reference does not do; the same 0.7
// target holds for them.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/RatioReporter.h"
#include "platform/system/MessageQueue.h"
#include "qds/ttQDSMessaging.h"
#include "qds/ttQDSTransport.h"
#include "testing/HttpTestServer.h"
#include "testing/QdsSimulator.h"
#include "testing/Sandbox.h"

namespace {

using namespace tarvo;

constexpr int kDocs = 200;
constexpr std::size_t kDocBytes = 1 << 20;
constexpr int kWorkers = 4;

testing::QdsSimulator* gSim = nullptr;
// Per document: the outcome of its last exchange and whether it arrived, to
// say which one is missing when a round fails.
std::atomic<int> gStatus[kDocs];
std::atomic<int> gArrived[kDocs];

// The process's processor time (every thread, the simulator's too) per round,
// beside the wall time the ratios use: on a busy machine the wall time
// follows the load, the processor time mostly follows the work done.
class ProcessCpu {
 public:
  explicit ProcessCpu(benchmark::State& state) : fState(state), fStart(std::clock()) {}
  ~ProcessCpu() {
    const double ms = 1000.0 * static_cast<double>(std::clock() - fStart) / CLOCKS_PER_SEC;
    fState.counters["process_cpu_ms"] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& fState;
  std::clock_t fStart;
};

std::string DocPath(int i) {
  return "/qds/doc" + std::to_string(i) + ".json";
}

class BenchDoc : public TWebEntity {
 public:
  BenchDoc(IQDSViewHost* owner, int index) : TWebEntity(owner), Index(index) {}
  std::string ClassName() const override { return "TBenchDoc"; }
  const int Index;
};

class BenchWorker : public TQDSDownloaderBaseThread {
 public:
  using TQDSDownloaderBaseThread::TQDSDownloaderBaseThread;

 protected:
  TDownloadResult ProcessDownloading(TDownloadJob& Job, TqdsURL& URL) override {
    std::unique_ptr<TQDSEntry> entry = NewEntryByJob(Job);
    const TURLRetrieveStatus st = RetrieveUrl(URL, *entry);
    gStatus[static_cast<BenchDoc*>(Job.Entity())->Index] =
        static_cast<int>(st) * 1000 + entry->RequestStatus;
    if (st != TURLRetrieveStatus::ursOK) return TDownloadResult::drNeedsRetry;
    // The view's answer reaches the UI thread.
    Owner().TQDSMessageManager::PostMessage(SuccessMessage(TRequestMethod::mGet),
                                            static_cast<std::intptr_t>(Job.Entity()->Id()),
                                            Job.Session());
    return TDownloadResult::drProcessed;
  }
  TDownloadResult ProcessSending(TPutJob& Job, TqdsURL& URL) override {
    return ProcessDownloading(Job, URL);
  }
  void WriteDownloadedDataToView(TQDSEntry&, TWebEntity*) override {}
  void WriteSentResultDataToView(TQDSEntry&, TWebEntity*) override {}
  void Shutdown() override {}
  void LogonInfo(std::string&, std::string&) override {}
};

class BenchManager : public TWebEntityManager {
 public:
  std::atomic<int> arrived{0};
  std::uint16_t port = 0;

  void OnInetException(const std::exception&, TProcessingMode, bool, TJobFlags) override {}
  void OnCantLogin(const std::string&, bool) override {}
  TQDSDownloaderThreadClass QDSDownloaderThreadClass() override {
    return [](TWebEntityManager& m) { return std::make_unique<BenchWorker>(m); };
  }
  std::unique_ptr<TqdsURL> FindoutURL(TWebEntity* Entity, TRequestMethod) override {
    auto* doc = static_cast<BenchDoc*>(Entity);
    return std::make_unique<TqdsURL>("127.0.0.1:" + std::to_string(port) + DocPath(doc->Index), 0);
  }

 protected:
  void DoProcessMessageFromMainThread(TWebClientMessage& M) override {
    if (M.Param() == TQDSMessageParam::mpFeedingSuccess) {
      auto* doc = static_cast<BenchDoc*>(FindEntity(static_cast<TWebEntityId>(M.LParam)));
      if (doc != nullptr) gArrived[doc->Index]++;
      arrived++;
      return;
    }
    TWebEntityManager::DoProcessMessageFromMainThread(M);
  }
};

void BM_ClientWorkers(benchmark::State& state, testing::QdsEncoding encoding) {
  gSim->SetEncoding(encoding);
  testing::Sandbox sandbox;
  TQDSConfig config(sandbox.Path("qds.xml"), nullptr);
  config.SetEnabled(true);
  config.SetThreads(kWorkers);
  config.SetPassport("");
  QDSSettingsInstance = &config;
  {
    BenchManager m;
    m.port = gSim->Port();
    m.Startup();
    std::vector<BenchDoc*> docs;
    for (int i = 0; i < kDocs; ++i) docs.push_back(new BenchDoc(&m, i));
    const ProcessCpu cpu(state);
    for (auto _ : state) {
      m.arrived = 0;
      for (auto& a : gArrived) a = 0;
      for (auto& a : gStatus) a = -1;
      for (BenchDoc* d : docs) m.AddDownloadJob("bench", d, true);
      // Every answer announced, and every job ended (a job still held by its
      // worker would make the next round's job for that document a duplicate).
      platform::MessageQueue::UI().PumpUntil(
          [&] {
            return m.arrived.load() == kDocs && m.JobsQueue().GetCount() == 0 &&
                   m.JobsQueue().GetProcessingCount() == 0;
          },
          60000);
      if (m.arrived.load() != kDocs) {
        std::fprintf(stderr, "arrived %d of %d, queued %d, processing %d, requests %zu\n",
                     m.arrived.load(), kDocs, m.JobsQueue().GetCount(),
                     m.JobsQueue().GetProcessingCount(), gSim->RequestCount());
        for (int i = 0; i < kDocs; ++i)
          if (gArrived[i].load() == 0)
            std::fprintf(stderr, "  missing %d: status %d\n", i, gStatus[i].load());
        state.SkipWithError("not every document arrived");
      }
    }
    m.Terminate();
    m.Shutdown();
    m.BeforeDestruction();
  }
  QDSSettingsInstance = nullptr;
  state.SetBytesProcessed(state.iterations() * kDocs * static_cast<std::int64_t>(kDocBytes));
}
BENCHMARK_CAPTURE(BM_ClientWorkers, gzip, testing::QdsEncoding::Gzip)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(BM_ClientWorkers, identity, testing::QdsEncoding::Identity)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

std::size_t Append(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_RawCurl(benchmark::State& state, testing::QdsEncoding encoding) {
  gSim->SetEncoding(encoding);
  const ProcessCpu cpu(state);
  for (auto _ : state) {
    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t)
      threads.emplace_back([&] {
        CURL* curl = curl_easy_init();
        std::string body;
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        // Asked for gzip (and decoded) only when the client gets gzip too.
        if (encoding == testing::QdsEncoding::Gzip)
          curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
        for (int i = next++; i < kDocs; i = next++) {
          body.clear();
          const std::string url = gSim->Url(DocPath(i));
          curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
          if (curl_easy_perform(curl) != CURLE_OK || body.size() != kDocBytes) failures++;
        }
        curl_easy_cleanup(curl);
      });
    for (auto& t : threads) t.join();
    if (failures.load() != 0) state.SkipWithError("a transfer failed");
  }
  state.SetBytesProcessed(state.iterations() * kDocs * static_cast<std::int64_t>(kDocBytes));
}
BENCHMARK_CAPTURE(BM_RawCurl, gzip, testing::QdsEncoding::Gzip)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(BM_RawCurl, identity, testing::QdsEncoding::Identity)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  tarvo::testing::ProxyEnvironmentCleared noProxy;
  tarvo::platform::MessageQueue::UI().BindToCurrentThread();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  tarvo::testing::QdsSimulator sim;
  // Answers shaped like the service's: the market-structure fixture's rows
  // repeated up to 1 MB, with a varying number per document.
  const std::string sample = sim.Document("/qds/index.json").value_or("{}");
  for (int i = 0; i < kDocs; ++i) {
    std::string body;
    body.reserve(kDocBytes);
    while (body.size() < kDocBytes) body += sample + std::to_string(i) + "\n";
    body.resize(kDocBytes);
    sim.SetDocument(DocPath(i), std::move(body));
    // The simulator keeps each encoded form once made: make them now, outside
    // the measurements.
    sim.EncodedDocument(DocPath(i), tarvo::testing::QdsEncoding::Gzip);
  }
  gSim = &sim;
  const int rc = tarvo::bench::RunWithRatios(argc, argv,
                                             {{"BM_ClientWorkers/gzip/min_time:3.000/real_time",
                                               "BM_RawCurl/gzip/min_time:3.000/real_time"},
                                              {"BM_ClientWorkers/identity/min_time:3.000/real_time",
                                               "BM_RawCurl/identity/min_time:3.000/real_time"}});
  gSim = nullptr;
  sim.Stop();
  curl_global_cleanup();
  return rc;
}
