// The row-height store of the grid with per-row heights.
//
// Heights live in blocks of at most kMaxBlock rows, each with its sum; two
// Fenwick trees over the blocks (heights and row counts) answer the top of a
// row and the row at an offset in O(log blocks + block). Set is O(log blocks);
// Insert and Delete shift within one block. A block that outgrows kMaxBlock
// splits; one that falls below kMinBlock after a delete merges with a
// neighbour (splitting again in halves when the two are too many), so that
// every block but a lone one holds at least kMinBlock rows whatever the edits.
// Either rebuilds the trees (O(blocks), once per a thousand changes or more).
// Four bytes per row, no allocation per row.
//
// Offsets count every row as its height plus an extra amount given per call
// (the grid's line width), so that the grid keeps one store whether or not
// row lines are shown. Totals are 64-bit.
//
// Threads: not synchronised; the grid's user-interface thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tarvo {

class TRowHeightStore {
 public:
  static constexpr int kMaxBlock = 4096;
  static constexpr int kMinBlock = kMaxBlock / 4;

  int Count() const noexcept { return fCount; }
  // Sum of all heights.
  std::int64_t Total() const noexcept { return fTotal; }

  void Clear();
  // count rows whose heights come from measure(row), in order. A negative
  // count counts as 0.
  void Assign(int count, const std::function<int(int)>& measure);
  // Heights are at least 0 (a negative value is stored as 0). Index out of
  // range: Get answers 0, Set does nothing.
  int Get(int index) const noexcept;
  void Set(int index, int height);
  // index is clamped into [0, Count].
  void Insert(int index, int height);
  // Out of range: nothing.
  void Delete(int index);

  // Sum of (height + extra) of the rows before index (index clamped into
  // [0, Count]).
  std::int64_t Top(int index, int extra) const noexcept;
  // The row whose span [Top, Top + height + extra) holds offset; Count when
  // offset is at or past the end, -1 when it is negative.
  int RowAt(std::int64_t offset, int extra) const noexcept;
  // Changes with every change of the heights (for caches kept outside).
  std::uint64_t Version() const noexcept { return fVersion; }
  // What the store holds: its blocks and the heights they have room for.
  int BlockCount() const noexcept { return static_cast<int>(fBlocks.size()); }
  std::size_t CapacityRows() const noexcept;

 private:
  struct Block {
    std::vector<std::int32_t> Heights;
    std::int64_t Sum = 0;
  };
  void Rebuild();
  // Block b fell below kMinBlock: join it with a neighbour.
  void Merge(int b);
  void AddTree(int block, std::int64_t dSum, int dCount) noexcept;
  // Block holding row index (index < fCount) and the row's place in it.
  void Locate(int index, int& block, int& offset) const noexcept;

  std::vector<Block> fBlocks;
  std::vector<std::int64_t> fSumTree;  // Fenwick, 1-based
  std::vector<int> fCountTree;         // Fenwick, 1-based
  int fCount = 0;
  std::int64_t fTotal = 0;
  std::uint64_t fVersion = 0;
};

}  // namespace tarvo
