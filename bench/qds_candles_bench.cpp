// Candle series: taking 1e6 candles in pages of 500 (newer pages appended
// with a one-row overlap, older pages prepended) against std::vector appends
// of the same records; the cost of one page on arrays of 1e4 and 1e6 candles;
// and the cache record of 1e6 candles written and read through the cache
// manager against the cache manager moving the same bytes, all in one run.
//
// Run: build/default/bin/qds_candles_bench
// Targets: paging at most 2x the vector appends; a page on 1e6 candles at
// most 1.2x a page on 1e4; the record write and read at most 1.2x the bare
// cache entry.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "platform/system/ProcessInfo.h"
#include "qds/ttQDSCacheManager.h"
#include "qds/ttQDSCharts.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;

constexpr std::size_t kCandles = 1000000;
constexpr std::size_t kPage = 500;

std::vector<TTimedHLOC> MakeSeries(std::size_t Count) {
  std::vector<TTimedHLOC> v(Count);
  const double start = 40000;
  double price = 100;
  for (std::size_t i = 0; i < Count; ++i) {
    price += static_cast<double>(static_cast<int>(i * 7919 % 21) - 10) / 4;
    v[i] = TTimedHLOC{start + (static_cast<double>(i) * 60 + 59) / 86400.0,
                      price + 2,
                      price - 3,
                      price - 1,
                      price,
                      0,
                      static_cast<double>(i % 1000),
                      price * static_cast<double>(i % 1000),
                      0,
                      0,
                      0};
  }
  return v;
}

// kCandles and, for the pages added to the largest array, a page on each side.
const std::vector<TTimedHLOC>& Series() {
  static const auto v = MakeSeries(kCandles + 2 * kPage);
  return v;
}

std::span<const TTimedHLOC> Reference() {
  return std::span(Series()).first(kCandles);
}

void BM_VectorAppend(benchmark::State& state) {
  const auto ref = Reference();
  for (auto _ : state) {
    std::vector<TTimedHLOC> v;
    for (const auto& c : ref) v.push_back(c);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_VectorAppend)->Unit(benchmark::kMillisecond);

void BM_PagesAppendNewer(benchmark::State& state) {
  const auto ref = Reference();
  for (auto _ : state) {
    TTimedHLOCArray a;
    for (std::size_t s = 0; s + 1 < ref.size(); s += kPage - 1) {
      const auto page = ref.subspan(s, std::min(kPage, ref.size() - s));
      ApplyNewerPage(a, TChartInterval::ciMinutes, a.empty() ? 0 : a.back().Time, page);
    }
    if (a.size() != ref.size()) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_PagesAppendNewer)->Unit(benchmark::kMillisecond);

void BM_PagesPrependOlder(benchmark::State& state) {
  const auto ref = Reference();
  for (auto _ : state) {
    TTimedHLOCArray a;
    std::size_t e = ref.size();
    while (e > 1) {
      const std::size_t s = e >= kPage ? e - kPage : 0;
      ApplyPreviousPage(a, TChartInterval::ciMinutes, ref.subspan(s, e - s));
      e = s + 1;  // one-row overlap with the next older page
    }
    if (a.size() != ref.size()) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_PagesPrependOlder)->Unit(benchmark::kMillisecond);

// One older page prepended and one newer page appended to an array of the
// given size, which is then cut back to that size (in constant time).
void BM_PageOnto(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::span<const TTimedHLOC> ref(Series());
  const std::size_t lo = kPage, hi = kPage + n;
  TTimedHLOCArray a(ref.subspan(lo, n));
  const auto older = ref.subspan(lo + 1 - kPage, kPage);
  const auto newer = ref.subspan(hi - 1, kPage);
  for (auto _ : state) {
    ApplyPreviousPage(a, TChartInterval::ciMinutes, older);
    a.DropFront(kPage - 1);
    ApplyNewerPage(a, TChartInterval::ciMinutes, a.back().Time, newer);
    a.Replace(a.size() - (kPage - 1), a.size(), {});
  }
  if (a.size() != n) state.SkipWithError("wrong count");
}
BENCHMARK(BM_PageOnto)->Arg(10000)->Arg(1000000);

struct Folder {
  fs::path root = fs::temp_directory_path() /
                  ("tarvo-candles-bench-" + std::to_string(tarvo::platform::CurrentProcessId()));
  Folder() {
    fs::create_directories(root / "cache");
    ::setenv("TARVO_PLATFORM_ROOT", root.c_str(), 1);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Folder& Sandbox() {
  static Folder f;
  return f;
}

TQDSCacheManagerPtr NewManager(const std::string& sub) {
  fs::create_directories(Sandbox().root / sub);
  TQDSCacheManagerPtr m(new TQDSCacheManager((Sandbox().root / sub).string(), "bench.host"));
  m->SetSaveDelay(3600 * 1000);
  m->LoadTOC(true);
  return m;
}

std::string RecordBytes() {
  TQDSMemoryStream s;
  WriteCandleRecord(s,
                    {true, TChartInterval::ciMinutes, Reference().front().Time,
                     Reference().back().Time, TVolumeTranslationMethod::vtNone, 0},
                    Reference());
  return s.Bytes();
}

void BM_CacheWriteBytes(benchmark::State& state) {
  const std::string bytes = RecordBytes();
  auto cache = NewManager("write-bytes");
  for (auto _ : state)
    if (!cache->WriteEntry("key", bytes, 7)) state.SkipWithError("write failed");
}
BENCHMARK(BM_CacheWriteBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_RecordWrite(benchmark::State& state) {
  const TTimedHLOCArray a(Reference());
  auto cache = NewManager("write-record");
  for (auto _ : state) {
    TQDSMemoryStream s;
    WriteCandleRecord(s,
                      {true, TChartInterval::ciMinutes, a.front().Time, a.back().Time,
                       TVolumeTranslationMethod::vtNone, 0},
                      a.Span());
    if (!cache->WriteEntry("key", s.Bytes(), 7)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_RecordWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_CacheReadBytes(benchmark::State& state) {
  auto cache = NewManager("read-bytes");
  cache->WriteEntry("key", RecordBytes(), 7);
  for (auto _ : state) {
    auto hit = cache->ReadEntry("key");
    if (!hit) state.SkipWithError("miss");
    benchmark::DoNotOptimize(hit->data());
  }
}
BENCHMARK(BM_CacheReadBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_RecordRead(benchmark::State& state) {
  auto cache = NewManager("read-record");
  cache->WriteEntry("key", RecordBytes(), 7);
  for (auto _ : state) {
    auto hit = cache->ReadEntry("key");
    if (!hit) {
      state.SkipWithError("miss");
      break;
    }
    // As a candle view reads its entry: from the entry's text itself.
    TCandleRecordHeader h;
    TTimedHLOCArray a;
    if (!ReadCandleRecord(std::move(*hit), h, a) || a.size() != kCandles)
      state.SkipWithError("bad record");
  }
}
BENCHMARK(BM_RecordRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  return tarvo::bench::RunWithRatios(
      argc, argv,
      {{"BM_PagesAppendNewer", "BM_VectorAppend"},
       {"BM_PagesPrependOlder", "BM_VectorAppend"},
       {"BM_PageOnto/1000000", "BM_PageOnto/10000"},
       {"BM_RecordWrite/iterations:4/real_time", "BM_CacheWriteBytes/iterations:4/real_time"},
       {"BM_RecordRead/iterations:4/real_time", "BM_CacheReadBytes/iterations:4/real_time"}});
}
