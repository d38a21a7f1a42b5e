#include "grid/TarvoGridRows.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tarvo {
namespace {

// A naive list of heights as the oracle.
struct Naive {
  std::vector<int> h;
  std::int64_t Top(int i, int extra) const {
    std::int64_t s = 0;
    for (int k = 0; k < i; ++k) s += h[static_cast<std::size_t>(k)] + extra;
    return s;
  }
  int RowAt(std::int64_t offset, int extra) const {
    if (offset < 0) return -1;
    std::int64_t s = 0;
    for (std::size_t k = 0; k < h.size(); ++k) {
      s += h[k] + extra;
      if (offset < s) return static_cast<int>(k);
    }
    return static_cast<int>(h.size());
  }
};

void ExpectSame(const TRowHeightStore& store, const Naive& naive, std::mt19937& rng) {
  ASSERT_EQ(store.Count(), static_cast<int>(naive.h.size()));
  std::int64_t total = 0;
  for (int v : naive.h) total += v;
  ASSERT_EQ(store.Total(), total);
  const int n = store.Count();
  for (int probe = 0; probe < 40; ++probe) {
    const int i = n ? static_cast<int>(rng() % static_cast<unsigned>(n + 1)) : 0;
    const int extra = static_cast<int>(rng() % 3);
    ASSERT_EQ(store.Top(i, extra), naive.Top(i, extra)) << "row " << i;
    if (i < n) {
      ASSERT_EQ(store.Get(i), naive.h[static_cast<std::size_t>(i)]);
    }
    const std::int64_t end = naive.Top(n, extra);
    const std::int64_t off = end ? static_cast<std::int64_t>(rng() % (end + 5)) - 2 : 0;
    ASSERT_EQ(store.RowAt(off, extra), naive.RowAt(off, extra)) << "offset " << off;
  }
}

// Random inserts, deletes and sets over enough rows to split and drop blocks,
// checked against the naive list after every batch.
TEST(RowHeightStore, MatchesNaiveListThroughRandomEdits) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    TRowHeightStore store;
    Naive naive;
    store.Assign(5000, [](int row) { return row % 7 == 0 ? 0 : 10 + row % 13; });
    for (int r = 0; r < 5000; ++r) naive.h.push_back(r % 7 == 0 ? 0 : 10 + r % 13);
    ExpectSame(store, naive, rng);
    for (int step = 0; step < 12000; ++step) {
      const int n = store.Count();
      const int op = static_cast<int>(rng() % 10);
      const int h = static_cast<int>(rng() % 60);
      if (op < 5 || n == 0) {
        const int i = static_cast<int>(rng() % static_cast<unsigned>(n + 1));
        store.Insert(i, h);
        naive.h.insert(naive.h.begin() + i, h);
      } else if (op < 8) {
        const int i = static_cast<int>(rng() % static_cast<unsigned>(n));
        store.Delete(i);
        naive.h.erase(naive.h.begin() + i);
      } else {
        const int i = static_cast<int>(rng() % static_cast<unsigned>(n));
        store.Set(i, h);
        naive.h[static_cast<std::size_t>(i)] = h;
      }
      if (step % 1000 == 0) ExpectSame(store, naive, rng);
    }
    ExpectSame(store, naive, rng);
    // Deleting everything leaves an empty store that still takes rows.
    while (store.Count()) store.Delete(store.Count() - 1);
    EXPECT_EQ(store.Total(), 0);
    store.Insert(0, 7);
    EXPECT_EQ(store.Top(1, 1), 8);
  }
}

// Deleting most rows at random places leaves few, well-filled blocks: the
// store's size follows its rows, not the most it ever held.
TEST(RowHeightStore, StaysBoundedAfterMassDeletions) {
  std::mt19937 rng(7);
  TRowHeightStore store;
  Naive naive;
  const int start = 200000;
  store.Assign(start, [](int row) { return 16 + row % 45; });
  for (int row = 0; row < start; ++row) naive.h.push_back(16 + row % 45);
  EXPECT_EQ(store.CapacityRows(), static_cast<std::size_t>(start)) << "four bytes a row";
  const auto bounded = [&] {
    const int n = store.Count();
    EXPECT_LE(store.BlockCount(), n / TRowHeightStore::kMinBlock + 1) << n << " rows";
    EXPECT_LE(store.CapacityRows(),
              8 * static_cast<std::size_t>(n) + 2 * TRowHeightStore::kMaxBlock + 2)
        << n << " rows";
  };
  while (store.Count() > 1500) {
    for (int k = 0; k < 1000 && store.Count() > 1500; ++k) {
      const int i = static_cast<int>(rng() % static_cast<unsigned>(store.Count()));
      store.Delete(i);
      naive.h.erase(naive.h.begin() + i);
      if (k % 97 == 0) {  // an insert now and then
        const int j = static_cast<int>(rng() % static_cast<unsigned>(store.Count() + 1));
        store.Insert(j, 33);
        naive.h.insert(naive.h.begin() + j, 33);
      }
    }
    bounded();
    ExpectSame(store, naive, rng);
  }
  // Down to a handful of rows: one small block.
  while (store.Count() > 5) {
    store.Delete(store.Count() / 2);
    naive.h.erase(naive.h.begin() + static_cast<std::ptrdiff_t>(naive.h.size() / 2));
  }
  EXPECT_EQ(store.BlockCount(), 1);
  ExpectSame(store, naive, rng);
}

TEST(RowHeightStore, BadInputIsBounded) {
  TRowHeightStore store;
  store.Assign(-3, [](int) { return 5; });
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(store.RowAt(0, 1), 0);  // past the end of nothing
  store.Insert(-5, -4);             // clamped index, height raised to 0
  store.Insert(100, 9);             // appended
  EXPECT_EQ(store.Count(), 2);
  EXPECT_EQ(store.Get(0), 0);
  EXPECT_EQ(store.Get(1), 9);
  EXPECT_EQ(store.Get(2), 0);
  store.Delete(2);
  store.Set(-1, 50);
  EXPECT_EQ(store.Total(), 9);
  EXPECT_EQ(store.RowAt(-1, 0), -1);
  EXPECT_EQ(store.RowAt(0, 0), 1);  // the zero-height row holds no offset
}

}  // namespace
}  // namespace tarvo
