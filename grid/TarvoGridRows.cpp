/*
 * Keeps per-row heights in blocks of contiguous int32 values, each carrying its sum, with two
 * 1-based Fenwick trees over those blocks: one sums heights and one counts rows. Locate descends
 * the count tree to map a row index to a block and a position within it. Top and RowAt use both
 * trees and add the per-call extra for each row. Set and plain Insert or Delete patch the trees
 * through AddTree. A split, merge or removed block shifts block positions, so the trees are
 * rebuilt. Any change to the trees bumps fVersion.
 */
#include "grid/TarvoGridRows.h"

#include <algorithm>

namespace tarvo {

namespace {
// Assign fills blocks only half full (2048 rows), so a block can take 2048 inserts before it
// splits.
constexpr int kFillBlock = TRowHeightStore::kMaxBlock / 2;
}  // namespace

void TRowHeightStore::Clear() {
  ++fVersion;
  fBlocks.clear();
  // Releases the block array's memory as well as emptying it.
  fBlocks.shrink_to_fit();
  fSumTree.clear();
  fCountTree.clear();
  fCount = 0;
  fTotal = 0;
}

void TRowHeightStore::Assign(int count, const std::function<int(int)>& measure) {
  Clear();
  count = std::max(0, count);
  // Example: count 5000 gives blocks of 2048, 2048 and 904 rows; the reserve of 5000/2048+1 = 3
  // fits them exactly.
  fBlocks.reserve(static_cast<std::size_t>(count / kFillBlock + 1));
  for (int row = 0; row < count;) {
    Block b;
    const int n = std::min(kFillBlock, count - row);
    b.Heights.reserve(static_cast<std::size_t>(n));  // four bytes a row until edits come
    for (int i = 0; i < n; ++i, ++row) {
      // Negative measurements are stored as 0, matching Set and Insert.
      const int h = std::max(0, measure(row));
      b.Heights.push_back(h);
      b.Sum += h;
    }
    fBlocks.push_back(std::move(b));
  }
  // The trees are built once here, in O(blocks), not with one AddTree per block.
  Rebuild();
}

void TRowHeightStore::Rebuild() {
  ++fVersion;
  const std::size_t n = fBlocks.size();
  // Index 0 of each tree is unused; tree slot i covers block i-1.
  fSumTree.assign(n + 1, 0);
  fCountTree.assign(n + 1, 0);
  fCount = 0;
  fTotal = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    fSumTree[i] += fBlocks[i - 1].Sum;
    fCountTree[i] += static_cast<int>(fBlocks[i - 1].Heights.size());
    fCount += static_cast<int>(fBlocks[i - 1].Heights.size());
    fTotal += fBlocks[i - 1].Sum;
    // ~i+1 is the two's-complement negation, so i & (~i+1) is i's lowest set bit; e.g. i=6 hands
    // its totals up to 8. Adding each finished node to its parent builds the tree in linear time.
    const std::size_t parent = i + (i & (~i + 1));
    if (parent <= n) {
      fSumTree[parent] += fSumTree[i];
      fCountTree[parent] += fCountTree[i];
    }
  }
}

void TRowHeightStore::AddTree(int block, std::int64_t dSum, int dCount) noexcept {
  ++fVersion;
  const std::size_t n = fBlocks.size();
  // Walks block+1 and each following node that covers it. Each step moves up by the lowest set bit
  // until it passes n.
  for (std::size_t i = static_cast<std::size_t>(block) + 1; i <= n; i += i & (~i + 1)) {
    fSumTree[i] += dSum;
    fCountTree[i] += dCount;
  }
  fTotal += dSum;
  fCount += dCount;
}

void TRowHeightStore::Locate(int index, int& block, int& offset) const noexcept {
  // Fenwick descent on the counts: the last block whose prefix count is <= index.
  std::size_t pos = 0;
  int rest = index;
  std::size_t step = 1;
  while (step * 2 <= fBlocks.size()) step *= 2;
  for (; step; step /= 2) {
    const std::size_t next = pos + step;
    // Takes a node only while its row count still fits in rest, so pos ends as the number of whole
    // blocks before the row, which is the row's 0-based block.
    if (next <= fBlocks.size() && fCountTree[next] <= rest) {
      pos = next;
      rest -= fCountTree[next];
    }
  }
  block = static_cast<int>(pos);
  offset = rest;
}

int TRowHeightStore::Get(int index) const noexcept {
  if (index < 0 || index >= fCount) return 0;
  int b = 0, o = 0;
  Locate(index, b, o);
  return fBlocks[static_cast<std::size_t>(b)].Heights[static_cast<std::size_t>(o)];
}

void TRowHeightStore::Set(int index, int height) {
  if (index < 0 || index >= fCount) return;
  height = std::max(0, height);
  int b = 0, o = 0;
  Locate(index, b, o);
  Block& block = fBlocks[static_cast<std::size_t>(b)];
  std::int32_t& slot = block.Heights[static_cast<std::size_t>(o)];
  const std::int64_t d = std::int64_t{height} - slot;
  // An unchanged height returns early and leaves fVersion as it was.
  if (!d) return;
  slot = height;
  block.Sum += d;
  AddTree(b, d, 0);
}

void TRowHeightStore::Insert(int index, int height) {
  index = std::clamp(index, 0, fCount);
  height = std::max(0, height);
  // An empty store gets one empty block, and the trees are sized for it, so the append path below
  // has a block to write into.
  if (fBlocks.empty()) {
    fBlocks.emplace_back();
    Rebuild();
  }
  int b = 0, o = 0;
  // Locate needs index < fCount, so an append goes to the end of the last block.
  if (index == fCount) {
    b = static_cast<int>(fBlocks.size()) - 1;
    o = static_cast<int>(fBlocks.back().Heights.size());
  } else {
    Locate(index, b, o);
  }
  Block& block = fBlocks[static_cast<std::size_t>(b)];
  block.Heights.insert(block.Heights.begin() + o, height);
  block.Sum += height;
  // Example: a 4097-row block keeps its first 2048 rows and the new block takes 2049. Both sums
  // are recomputed and the trees rebuilt because block positions shift.
  if (static_cast<int>(block.Heights.size()) > kMaxBlock) {
    Block tail;
    tail.Heights.assign(block.Heights.begin() + kFillBlock, block.Heights.end());
    block.Heights.resize(static_cast<std::size_t>(kFillBlock));
    block.Heights.shrink_to_fit();
    block.Sum = 0;
    for (int h : block.Heights) block.Sum += h;
    for (int h : tail.Heights) tail.Sum += h;
    fBlocks.insert(fBlocks.begin() + b + 1, std::move(tail));
    Rebuild();
  } else {
    AddTree(b, height, 1);
  }
}

void TRowHeightStore::Delete(int index) {
  if (index < 0 || index >= fCount) return;
  int b = 0, o = 0;
  Locate(index, b, o);
  Block& block = fBlocks[static_cast<std::size_t>(b)];
  const int h = block.Heights[static_cast<std::size_t>(o)];
  block.Heights.erase(block.Heights.begin() + o);
  block.Sum -= h;
  // A block emptied by the delete is removed; only a lone block or one already under kMinBlock can
  // reach zero here.
  if (block.Heights.empty()) {
    fBlocks.erase(fBlocks.begin() + b);
    Rebuild();
  } else if (static_cast<int>(block.Heights.size()) < kMinBlock && fBlocks.size() > 1) {
    Merge(b);
  } else {
    AddTree(b, -h, -1);
  }
}

void TRowHeightStore::Merge(int b) {
  // Join the block with its right neighbour (the left one for the last).
  const std::size_t left = static_cast<std::size_t>(b + 1 < BlockCount() ? b : b - 1);
  Block& first = fBlocks[left];
  Block& second = fBlocks[left + 1];
  std::vector<std::int32_t> joined;
  joined.reserve(first.Heights.size() + second.Heights.size());
  joined.insert(joined.end(), first.Heights.begin(), first.Heights.end());
  joined.insert(joined.end(), second.Heights.begin(), second.Heights.end());
  const auto fill = [](Block& block, auto from, auto to) {
    block.Heights.assign(from, to);
    block.Heights.shrink_to_fit();
    block.Sum = 0;
    for (int h : block.Heights) block.Sum += h;
  };
  if (static_cast<int>(joined.size()) <= kMaxBlock) {
    fill(first, joined.begin(), joined.end());
    fBlocks.erase(fBlocks.begin() + static_cast<std::ptrdiff_t>(left) + 1);
  } else {
    // Too many rows for one block, so they are split evenly; e.g. 1023 + 4096 = 5119 gives 2559
    // and 2560.
    const auto half = joined.begin() + static_cast<std::ptrdiff_t>(joined.size() / 2);
    fill(first, joined.begin(), half);
    fill(second, half, joined.end());
  }
  Rebuild();
}

std::size_t TRowHeightStore::CapacityRows() const noexcept {
  std::size_t rows = 0;
  // Counts reserved slots, not stored rows, so the result shows memory held.
  for (const Block& block : fBlocks) rows += block.Heights.capacity();
  return rows;
}

std::int64_t TRowHeightStore::Top(int index, int extra) const noexcept {
  index = std::clamp(index, 0, fCount);
  // The end position is answered directly because Locate requires index < fCount.
  if (index == fCount) return fTotal + std::int64_t{fCount} * extra;
  int b = 0, o = 0;
  Locate(index, b, o);
  std::int64_t sum = 0;
  // Prefix of the sum tree over the blocks before b, then the rows before the index within b.
  // Example: heights 20 and 30 with extra 1 give Top(1,1) = 20 + 1 = 21.
  for (std::size_t i = static_cast<std::size_t>(b); i > 0; i -= i & (~i + 1)) sum += fSumTree[i];
  const auto& heights = fBlocks[static_cast<std::size_t>(b)].Heights;
  for (int i = 0; i < o; ++i) sum += heights[static_cast<std::size_t>(i)];
  return sum + std::int64_t{index} * extra;
}

int TRowHeightStore::RowAt(std::int64_t offset, int extra) const noexcept {
  if (offset < 0) return -1;
  if (offset >= fTotal + std::int64_t{fCount} * extra) return fCount;
  // Fenwick descent on height + extra per row: the last block that ends at
  // or before offset.
  std::size_t pos = 0;
  std::int64_t rest = offset;
  int rows = 0;
  std::size_t step = 1;
  while (step * 2 <= fBlocks.size()) step *= 2;
  for (; step; step /= 2) {
    const std::size_t next = pos + step;
    if (next <= fBlocks.size()) {
      // Each node's span includes extra once for every row it covers, so any line width works
      // without a second tree.
      const std::int64_t span = fSumTree[next] + std::int64_t{fCountTree[next]} * extra;
      if (span <= rest) {
        pos = next;
        rest -= span;
        rows += fCountTree[next];
      }
    }
  }
  const auto& heights = fBlocks[pos].Heights;
  for (std::size_t i = 0; i < heights.size(); ++i) {
    const std::int64_t span = std::int64_t{heights[i]} + extra;
    // Example: heights 20 and 30 with extra 1, offset 21. No node fits, row 0 spans 21 and leaves
    // rest 0, and row 1 holds it.
    if (rest < span) return rows + static_cast<int>(i);
    rest -= span;
  }
  return fCount;  // not reached: offset is inside the total
}

}  // namespace tarvo
